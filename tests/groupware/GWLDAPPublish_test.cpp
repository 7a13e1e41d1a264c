#include "groupware/GWLDAPPublish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "GWFolderFixture.h"
#include "accounts/LDAPTestServer.h"
#include "accounts/LDAPUnit.h"
#include "groupware/GWContacts.h"
#include "lib/Base64.h"
#include "lib/LDAPNames.h"
#include "lib/StringUnit.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "platform/FileOpenHook.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::TGWBackend;
using testing::TSlapdServer;

constexpr const char* PublishBase = "ou=Groups,dc=example,dc=com";
// A title with every character a DN must escape.
constexpr const char* OddTitle = "#1 \"Sales\", East+West; <x>";

TEST(GWLDAPPublishNames, DNValuesAreEscapedAndLDIFValuesSafe) {
    EXPECT_EQ(LDAPGroupContainerDN(OddTitle, "dc=x"), "cn=\\#1 \\\"Sales\\\"\\, East\\+West\\; \\<x\\>,dc=x");
    EXPECT_EQ(LDAPGroupContainerDN("", "dc=x"), "dc=x");
    // "+" in a name must not start a second RDN value.
    EXPECT_EQ(LDAPContactDN("A+mail=b", "a@x.test", "dc=x"), "cn=A\\+mail\\=b+mail=a@x.test,dc=x");
    EXPECT_EQ(LDAPContactDN("Solo", "", "dc=x"), "cn=Solo,dc=x");
    // A line break in a title would add an attribute of its own.
    const std::string title = "Team\r\nmail: evil@x.test";
    EXPECT_EQ(LDAPGroupContainerLDIF(title), "objectClass: inetOrgPerson\r\ncn:: " + Base64Encode(title) +
                                                 "\r\nsn:: " + Base64Encode(title) + "\r\n");
    EXPECT_EQ(LDAPGroupContainerLDIF("Plain"), "objectClass: inetOrgPerson\r\ncn: Plain\r\nsn: Plain\r\n");
}

// The real driver with faults put in: the FailWrite-th write (add, modify,
// rename or delete; counted from 1) answers "server is unavailable" without
// reaching the server, and with CutOneLevel every one-level search answers
// "size limit exceeded" with no entry, as a server with a size limit of 0.
// An add of RefuseAdd (any case) answers "insufficient access" every time.
// AfterEmptyOneLevel is called with the base of each one-level search that
// found nothing, before its answer is given.
class TFaultyLDAPDriver : public TLDAPDriver {
public:
    explicit TFaultyLDAPDriver(TLDAPDriver& Real) : R(Real) {}
    int FailWrite = 0;
    int Writes = 0;
    bool CutOneLevel = false;
    std::string RefuseAdd;
    std::function<void(const std::string& Base)> AfterEmptyOneLevel;
    std::function<void(const std::string& DN)> BeforeAdd, BeforeDelete;

    TLDAPHandle ldap_init(const std::string& Host, int Port) override { return R.ldap_init(Host, Port); }
    int ldap_inititalize(TLDAPHandle& LD, const std::string& URL) override { return R.ldap_inititalize(LD, URL); }
    TLDAPHandle ldap_sslinit(const std::string& Host, int Port, int Secure) override {
        return R.ldap_sslinit(Host, Port, Secure);
    }
    int ldap_set_option(TLDAPHandle LD, int Option, const void* Value) override {
        return R.ldap_set_option(LD, Option, Value);
    }
    int ldap_get_option(TLDAPHandle LD, int Option, void* Value) override {
        return R.ldap_get_option(LD, Option, Value);
    }
    int ldap_bind_s(TLDAPHandle LD, const std::string& Who, const std::string& Cred, int Method) override {
        return R.ldap_bind_s(LD, Who, Cred, Method);
    }
    int ldap_unbind_s(TLDAPHandle LD) override { return R.ldap_unbind_s(LD); }
    int ldap_add_s(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) override {
        if (Fails()) return Unavailable;
        if (!RefuseAdd.empty() && LowerCaseA(DN) == LowerCaseA(RefuseAdd)) return InsufficientAccess;
        if (const auto hook = BeforeAdd) hook(DN);
        return R.ldap_add_s(LD, DN, Mods);
    }
    int ldap_modify_s(TLDAPHandle LD, const std::string& DN, PLDAPMod* Mods) override {
        return Fails() ? Unavailable : R.ldap_modify_s(LD, DN, Mods);
    }
    int ldap_delete_s(TLDAPHandle LD, const std::string& DN) override {
        if (Fails()) return Unavailable;
        if (const auto hook = BeforeDelete) hook(DN);
        return R.ldap_delete_s(LD, DN);
    }
    int ldap_search_s(TLDAPHandle LD, const std::string& Base, int Scope, const std::string& Filter,
                      const std::vector<std::string>& Attrs, int AttrsOnly, TLDAPMessage& Res) override {
        if (CutOneLevel && Scope == 1) {
            Res = nullptr;
            return 4;
        }
        const int rc = R.ldap_search_s(LD, Base, Scope, Filter, Attrs, AttrsOnly, Res);
        // A copy: the hook may clear itself.
        if (const auto hook = AfterEmptyOneLevel; hook && Scope == 1 && rc == 0 && R.ldap_count_entries(LD, Res) == 0)
            hook(Base);
        return rc;
    }
    int ldap_rename_s(TLDAPHandle LD, const std::string& DN, const std::string& NewRDN, const char* NewParent,
                      int DeleteOldRDN) override {
        return Fails() ? Unavailable : R.ldap_rename_s(LD, DN, NewRDN, NewParent, DeleteOldRDN);
    }
    int ldap_count_entries(TLDAPHandle LD, TLDAPMessage Res) override { return R.ldap_count_entries(LD, Res); }
    TLDAPMessage ldap_first_entry(TLDAPHandle LD, TLDAPMessage Res) override { return R.ldap_first_entry(LD, Res); }
    TLDAPMessage ldap_next_entry(TLDAPHandle LD, TLDAPMessage Entry) override {
        return R.ldap_next_entry(LD, Entry);
    }
    void ldap_first_attribute(TLDAPHandle LD, TLDAPMessage Entry, std::string& Name, TLDAPBer& Ber) override {
        R.ldap_first_attribute(LD, Entry, Name, Ber);
    }
    void ldap_next_attribute(TLDAPHandle LD, TLDAPMessage Entry, std::string& Name, TLDAPBer Ber) override {
        R.ldap_next_attribute(LD, Entry, Name, Ber);
    }
    void ldap_get_dn(TLDAPHandle LD, TLDAPMessage Entry, std::string& DN) override { R.ldap_get_dn(LD, Entry, DN); }
    void ldap_get_values(TLDAPHandle LD, TLDAPMessage Entry, const std::string& Attr,
                         std::vector<std::string>& Values) override {
        R.ldap_get_values(LD, Entry, Attr, Values);
    }
    BerVal** ldap_get_values_len(TLDAPHandle LD, TLDAPMessage Entry, const std::string& Attr) override {
        return R.ldap_get_values_len(LD, Entry, Attr);
    }
    int ldap_msgfree(TLDAPMessage Res) override { return R.ldap_msgfree(Res); }
    void ldap_value_free_len(BerVal** Values) override { R.ldap_value_free_len(Values); }
    void ber_free(TLDAPBer Ber, int FreeBuf) override { R.ber_free(Ber, FreeBuf); }
    void ber_bvfree(BerVal* Value) override { R.ber_bvfree(Value); }
    std::string ldap_err2string(int Code) override { return R.ldap_err2string(Code); }
    int bind_ntlm(TLDAPHandle LD, const std::string& User, const std::string& Domain,
                  const std::string& Password) override {
        return R.bind_ntlm(LD, User, Domain, Password);
    }
    bool IsSSLSupported() override { return R.IsSSLSupported(); }
    bool IsLDAPInitalizeSupported() override { return R.IsLDAPInitalizeSupported(); }
    bool IsNTLMSupported() override { return R.IsNTLMSupported(); }
    void SetOptReferrals(TLDAPHandle LD, bool On) override { R.SetOptReferrals(LD, On); }
    int ldap_init_fd(int32_t Socket, const std::string& URL, TLDAPHandle& LD) override {
        return R.ldap_init_fd(Socket, URL, LD);
    }
    int ldap_install_tls(TLDAPHandle LD) override { return R.ldap_install_tls(LD); }
    bool IsInitFdSupported() override { return R.IsInitFdSupported(); }
    bool IsPagingSupported() override { return R.IsPagingSupported(); }

private:
    static constexpr int Unavailable = 52;
    static constexpr int InsufficientAccess = 50;
    bool Fails() { return ++Writes == FailWrite; }
    TLDAPDriver& R;
};

// The folder fixture's database, a slapd of the test's own holding the
// base entries, publishing set up to it, and the hooks installed as the
// groupware start-up installs them.
class GWLDAPPublishTest : public testing::GWFolderFixture {
protected:
    void SetUp() override {
        GWFolderFixture::SetUp();
        if (HasFatalFailure()) return;
        if (!testing::SlapdInstalled()) GTEST_SKIP() << "slapd is not installed";
        FServer = std::make_unique<TSlapdServer>(true);  // the cases read after nearly every step
        ASSERT_TRUE(FServer->Running()) << FServer->Error();
        ASSERT_EQ(FServer->Load("dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
                                "o: Example\ndc: example\n\n"
                                "dn: ou=Groups,dc=example,dc=com\nobjectClass: organizationalUnit\nou: Groups\n"),
                  "");
        TSharedSettings& s = SharedSettings();
        s.PublishContactsToLDAP = 1;
        s.ContactsLDAPServer = FServer->URL();
        s.ContactsLDAPBindDN = TSlapdServer::Admin;
        s.ContactsLDAPBindPassword = TSlapdServer::AdminPassword;
        s.ContactsLDAPBaseDN = PublishBase;
        MailSettings().ADsyncLogMode = 4;
        FSavedItemHooks = GetContactItemHooks();
        InitGWLDAPPublish();
    }
    void TearDown() override {
        FiniGWLDAPPublish();
        SetContactItemHooks(FSavedItemHooks);
        if (FFaulty) ResetLDAPDriverForTests();
        FServer.reset();
        GWFolderFixture::TearDown();
    }

    // A session of sales@example.com whose own group is published as Title.
    TGWSessionRef GroupSession(const std::string& Title) {
        TGWSessionRef s = Login("sales@example.com");
        TGroupSession& g = s->GroupSessions[0];
        g.GroupRealGlobal = true;
        g.GroupGlobal = true;
        g.GroupTitle = Title;
        return s;
    }
    std::string Add(TGWSessionObject& S, const std::string& Card, const std::string& ID = {}) {
        const std::string id = AddVCard(S.GroupSessions[0].GroupSessionID, Card, ID, ";NOGAL");
        EXPECT_FALSE(id.empty()) << S.LastError << " " << GetLastDBError();
        return id;
    }
    // "dn|uid|cn|sn|mail" of every person entry below Base, sorted; the DN
    // unescaped, as the server writes its escapes its own way (hex).
    std::vector<std::string> Published(const std::string& Base) {
        const testing::TPeerAnswer a = FServer->Read(Base, "(uid=*)");
        EXPECT_TRUE(a.Ended) << a.Error;
        std::vector<std::string> rows;
        for (const testing::TPeerEntry& e : a.Entries) {
            std::string row = UnescapeDNValue(e.DN);
            for (const char* name : {"uid", "cn", "sn", "mail"}) {
                std::vector<std::string> v = e.Values(name);
                std::sort(v.begin(), v.end());
                row += "|";
                for (size_t i = 0; i < v.size(); ++i) row += (i ? "," : "") + v[i];
            }
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Everything the server log files hold.
    std::string LogText() const {
        std::string all;
        const std::filesystem::path logs = std::filesystem::path(Dir.Path()) / "logs";
        if (!std::filesystem::exists(logs)) return all;
        for (const auto& f : std::filesystem::recursive_directory_iterator(logs)) {
            if (!f.is_regular_file()) continue;
            std::ifstream in(f.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    // The faulty driver in place of the real one until the test ends.
    TFaultyLDAPDriver& Faulty() {
        if (!FFaulty) {
            EXPECT_TRUE(CreateLDAPDriver(nullptr));
            FFaulty = new TFaultyLDAPDriver(*LDAPDriver());
            SetLDAPDriverForTests(FFaulty);  // the unit keeps both
        }
        return *FFaulty;
    }
    // The LDIF of a container Title below the base with Count contacts, the
    // first of them with a child of its own.
    static std::string ContainerLDIF(const std::string& Title, int Count) {
        const std::string dn = LDAPGroupContainerDN(Title, PublishBase);
        std::string ldif = "dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + Title + "\nsn: " + Title + "\n";
        for (int i = 0; i < Count; ++i) {
            const std::string n = std::to_string(i);
            ldif += "\ndn: cn=M" + n + "," + dn + "\nobjectClass: inetOrgPerson\ncn: M" + n + "\nsn: M\nuid: m" + n +
                    "\nmail: m" + n + "@example.com\n";
        }
        return ldif + "\ndn: cn=Sub,cn=M0," + dn + "\nobjectClass: inetOrgPerson\ncn: Sub\nsn: Sub\nuid: sub\n\n";
    }
    void LoadContainer(const std::string& Title, int Count) { ASSERT_EQ(FServer->Load(ContainerLDIF(Title, Count)), ""); }
    // The rows of Published below the container Title, its DN taken out.
    std::vector<std::string> Relative(const std::string& Title) {
        const std::string dn = LDAPGroupContainerDN(Title, PublishBase);
        std::vector<std::string> rows = Published(dn);
        const std::string tail = "," + UnescapeDNValue(dn);
        for (std::string& r : rows) {
            const size_t at = r.find(tail);
            if (at != std::string::npos) r.erase(at, tail.size());
        }
        return rows;
    }

    // The values of Attribute of the container Title itself, which must be
    // there once ("<no container>" otherwise).
    std::vector<std::string> ContainerValues(const std::string& Title, const char* Attribute) {
        const testing::TPeerAnswer top = FServer->Read(LDAPGroupContainerDN(Title, PublishBase), "(!(uid=*))");
        EXPECT_EQ(top.Entries.size(), 1u) << top.Error;
        if (top.Entries.size() != 1) return {"<no container>"};
        return top.Entries[0].Values(Attribute);
    }

    // In one read, each entry at or below the containers From and To: which
    // of them, its DN relative to it, its uid, mail and seeAlso.
    std::vector<std::string> Entries(const std::string& From, const std::string& To) {
        const testing::TPeerAnswer a = FServer->Read(PublishBase);
        EXPECT_TRUE(a.Ended) << a.Error;
        std::vector<std::string> rows;
        for (const testing::TPeerEntry& e : a.Entries) {
            const std::string dn = UnescapeDNValue(e.DN);
            for (const auto& [tag, title] : {std::pair{"from", From}, std::pair{"to", To}}) {
                const std::string c = UnescapeDNValue(LDAPGroupContainerDN(title, PublishBase));
                if (dn != c && (dn.size() <= c.size() || dn.compare(dn.size() - c.size() - 1, std::string::npos,
                                                                    "," + c) != 0))
                    continue;
                std::string row = tag + (":" + dn.substr(0, dn.size() - c.size()));
                for (const char* name : {"uid", "mail", "seeAlso"})
                    for (const std::string& v : e.Values(name)) row += "|" + std::string(name) + "=" + v;
                rows.push_back(row);
            }
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    std::unique_ptr<TSlapdServer> FServer;

private:
    TFaultyLDAPDriver* FFaulty = nullptr;
    TContactItemHooks FSavedItemHooks;
};

// Contacts written before publishing was on reach the directory with the
// first one published after (the container is made then); writes and
// deletions follow through the contact hooks; what is read back equals the
// contacts. A contact without a name is never published.
TEST_P(GWLDAPPublishTest, ContactsFollowTheirGroupIntoTheDirectory) {
    TGWSessionRef s = GroupSession(OddTitle);
    const std::string container = UnescapeDNValue(LDAPGroupContainerDN(OddTitle, PublishBase));
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string ann = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nN:Archer;Ann\r\n"
                                    "EMAIL:ann@example.com\r\nEND:VCARD\r\n");
    const std::string bob = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob + Co\r\nEND:VCARD\r\n");
    Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL:nobody@example.com\r\nEND:VCARD\r\n");
    EXPECT_TRUE(Published(PublishBase).empty()) << "publishing is off";

    SharedSettings().PublishContactsToLDAP = 1;
    const std::string eve = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Eve \"E\" Evans\r\nN:Evans;Eve\r\n"
                                    "EMAIL:eve@example.com\r\nEND:VCARD\r\n");
    EXPECT_EQ(Published(PublishBase),
              (std::vector<std::string>{
                  "cn=Ann Archer+mail=ann@example.com," + container + "|" + ann + "|Ann Archer|Archer|ann@example.com",
                  "cn=Bob + Co," + container + "|" + bob + "|Bob + Co|Co|",
                  "cn=Eve \"E\" Evans+mail=eve@example.com," + container + "|" + eve + "|Eve \"E\" Evans|Evans|" +
                      "eve@example.com",
              }));
    const testing::TPeerAnswer top = FServer->Read(LDAPGroupContainerDN(OddTitle, PublishBase), "(!(uid=*))");
    ASSERT_EQ(top.Entries.size(), 1u) << top.Error;
    EXPECT_EQ(top.Entries[0].Values("cn"), std::vector<std::string>{OddTitle});

    // A new name moves the entry; a deletion removes it.
    Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Bowman\r\nN:Bowman;Ann\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n",
        ann);
    ASSERT_TRUE(DeleteContact(s->GroupSessions[0].GroupSessionID, bob, false, ""));
    EXPECT_EQ(Published(PublishBase),
              (std::vector<std::string>{
                  "cn=Ann Bowman+mail=ann@example.com," + container + "|" + ann + "|Ann Bowman|Bowman|ann@example.com",
                  "cn=Eve \"E\" Evans+mail=eve@example.com," + container + "|" + eve + "|Eve \"E\" Evans|Evans|" +
                      "eve@example.com",
              }));
    EXPECT_FALSE(PublishContactToLDAP(*s, 0, bob, lstDelete)) << "no entry to remove";

    // The rename hook moves the container with its entries.
    const std::string renamed = LDAPGroupContainerDN("Renamed", PublishBase);
    ASSERT_TRUE(RenameLDAPGroupEntry(*s, 0, "Renamed"));
    EXPECT_EQ(Published(PublishBase),
              (std::vector<std::string>{
                  "cn=Ann Bowman+mail=ann@example.com," + renamed + "|" + ann + "|Ann Bowman|Bowman|ann@example.com",
                  "cn=Eve \"E\" Evans+mail=eve@example.com," + renamed + "|" + eve + "|Eve \"E\" Evans|Evans|" +
                      "eve@example.com",
              }));
    EXPECT_TRUE(FServer->Read(LDAPGroupContainerDN(OddTitle, PublishBase)).Entries.empty())
        << "the old container is gone";
}

// A contact's note reaches the directory as its description, which the
// stock schema's inetOrgPerson allows (its note attribute would have the
// server refuse the whole entry); a private or confidential contact is not
// published, and one that becomes private leaves the directory.
TEST_P(GWLDAPPublishTest, NotesArePublishedAndPrivateContactsAreNot) {
    TGWSessionRef s = GroupSession("Sales");
    const std::string container = UnescapeDNValue(LDAPGroupContainerDN("Sales", PublishBase));
    const std::string ann = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nN:Archer;Ann\r\n"
                                    "NOTE:Call after ten\r\nEND:VCARD\r\n");
    Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Pat Private\r\nCLASS:PRIVATE\r\nEND:VCARD\r\n");
    Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cy Confidential\r\nCLASS:CONFIDENTIAL\r\nEND:VCARD\r\n");
    EXPECT_EQ(Published(PublishBase),
              std::vector<std::string>{"cn=Ann Archer," + container + "|" + ann + "|Ann Archer|Archer|"});
    const testing::TPeerAnswer a = FServer->Read(PublishBase, "(uid=" + ann + ")");
    ASSERT_EQ(a.Entries.size(), 1u) << a.Error;
    EXPECT_EQ(a.Entries[0].Values("description"), std::vector<std::string>{"Call after ten"});

    Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nN:Archer;Ann\r\nCLASS:PRIVATE\r\nEND:VCARD\r\n",
        ann);
    EXPECT_TRUE(Published(PublishBase).empty());
}

// A rename copies entries whose values travel as Base64 (a name outside
// ASCII) and whose names the server writes with escapes, unchanged.
TEST_P(GWLDAPPublishTest, ARenameKeepsOddEntriesWhole) {
    TGWSessionRef s = GroupSession("Sales");
    const std::string zoe = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zo\xC3\xAB \xC3\x9Cnal\r\n"
                                    "N:\xC3\x9Cnal;Zo\xC3\xAB\r\nEMAIL:zoe@example.com\r\nEND:VCARD\r\n");
    const std::string bob = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob + Co\\, Ltd\r\nEND:VCARD\r\n");
    const auto rows = [&](const std::string& Container) {
        return std::vector<std::string>{
            "cn=Bob + Co, Ltd," + Container + "|" + bob + "|Bob + Co, Ltd|Bob + Co|",
            "cn=Zo\xC3\xAB \xC3\x9Cnal+mail=zoe@example.com," + Container + "|" + zoe +
                "|Zo\xC3\xAB \xC3\x9Cnal|\xC3\x9Cnal|zoe@example.com"};
    };
    ASSERT_EQ(Published(PublishBase), rows(UnescapeDNValue(LDAPGroupContainerDN("Sales", PublishBase))));
    ASSERT_TRUE(RenameLDAPGroupEntry(*s, 0, "Sales, \xC3\x9Cnited"));
    EXPECT_EQ(Published(PublishBase),
              rows(UnescapeDNValue(LDAPGroupContainerDN("Sales, \xC3\x9Cnited", PublishBase))));
}

// A bind user under the server's search size limit keeps publishing past
// that many contacts: the container check reads the container alone.
TEST_P(GWLDAPPublishTest, PublishingGoesOnPastTheServersSizeLimit) {
    ASSERT_EQ(FServer->Load(TSlapdServer::LimitedUserLDIF), "");
    SharedSettings().ContactsLDAPBindDN = TSlapdServer::LimitedUser;
    SharedSettings().ContactsLDAPBindPassword = "limited";
    TGWSessionRef s = GroupSession("Sales");
    const int count = TSlapdServer::LimitedSize + 3;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Member " + n + "\r\nEMAIL:m" + n + "@example.com\r\nEND:VCARD\r\n");
    }
    EXPECT_EQ(Published(PublishBase).size(), static_cast<size_t>(count));
}

// So does a rename: the container holds more entries than the limit, and
// one of them more children than the limit; all of them move, nested as
// they were, and the old container goes.
TEST_P(GWLDAPPublishTest, ARenameGoesOnPastTheServersSizeLimit) {
    ASSERT_EQ(FServer->Load(TSlapdServer::LimitedUserLDIF), "");
    SharedSettings().ContactsLDAPBindDN = TSlapdServer::LimitedUser;
    SharedSettings().ContactsLDAPBindPassword = "limited";
    TGWSessionRef s = GroupSession("Sales");
    const int count = TSlapdServer::LimitedSize + 3;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Member " + n + "\r\nEMAIL:m" + n + "@example.com\r\nEND:VCARD\r\n");
    }
    const std::string team = "cn=Team," + LDAPGroupContainerDN("Sales", PublishBase);
    std::string nested = "dn: " + team + "\nobjectClass: inetOrgPerson\ncn: Team\nsn: Team\nuid: team\n";
    for (int i = 0; i <= TSlapdServer::LimitedSize; ++i) {
        const std::string n = std::to_string(i);
        nested += "\ndn: cn=Sub " + n + "," + team + "\nobjectClass: inetOrgPerson\ncn: Sub " + n + "\nsn: Sub\n" +
                  "uid: sub" + n + "\n";
    }
    ASSERT_EQ(FServer->Load(nested), "");
    // Every row with its container's name taken out.
    const auto relative = [&](const std::string& Container) {
        std::vector<std::string> rows = Published(PublishBase);
        const std::string tail = "," + UnescapeDNValue(Container);
        for (std::string& r : rows) {
            const size_t at = r.find(tail);
            if (at != std::string::npos) r.erase(at, tail.size());
        }
        return rows;
    };
    const std::vector<std::string> before = relative(LDAPGroupContainerDN("Sales", PublishBase));
    ASSERT_EQ(before.size(), static_cast<size_t>(count + TSlapdServer::LimitedSize + 2));

    EXPECT_TRUE(RenameLDAPGroupEntry(*s, 0, "Renamed")) << LogText();
    EXPECT_EQ(relative(LDAPGroupContainerDN("Renamed", PublishBase)), before);
    EXPECT_TRUE(FServer->Read(LDAPGroupContainerDN("Sales", PublishBase)).Entries.empty())
        << "the old container is gone";
}

// A rename that stops at any of its writes goes on with the next call and
// ends as one that never stopped: every entry once below the new container,
// none left below the old one, the container without a trace of the move.
TEST_P(GWLDAPPublishTest, ARenameStoppedAtAnyWriteFinishesOnTheNextCall) {
    LoadContainer("Whole", 3);
    TGWSessionRef s = GroupSession("Whole");
    Faulty();
    ASSERT_TRUE(RenameLDAPGroupEntry(*s, 0, "Whole moved"));
    const std::vector<std::string> want = Entries("Whole", "Whole moved");
    ASSERT_EQ(want.size(), 5u);
    const int writes = Faulty().Writes;  // a whole rename's writes
    ASSERT_GT(writes, 8);
    std::string ldif;
    for (int k = 1; k <= writes; ++k) ldif += ContainerLDIF("From " + std::to_string(k), 3);
    ASSERT_EQ(FServer->Load(ldif), "");
    for (int k = 1; k <= writes; ++k) {
        const std::string from = "From " + std::to_string(k), to = "To " + std::to_string(k);
        s = GroupSession(from);
        Faulty().Writes = 0;
        Faulty().FailWrite = k;
        EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, to)) << "stopped at write " << k;
        Faulty().FailWrite = 0;
        EXPECT_TRUE(RenameLDAPGroupEntry(*s, 0, to)) << "after a stop at write " << k << "\n" << LogText();
        EXPECT_EQ(Entries(from, to), want) << "after a stop at write " << k;
    }
}

// In the running server nothing calls a stopped rename again: the group
// already has its new title. Publishing a contact into the new container
// finishes the move first, so every entry ends there once and no trace of
// the old container or the move is left.
TEST_P(GWLDAPPublishTest, PublishingFinishesARenameStoppedAtAnyWrite) {
    LoadContainer("Whole", 3);
    TGWSessionRef s = GroupSession("Whole");
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string ann = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nEMAIL:ann@example.com\r\n"
                                    "END:VCARD\r\n");
    SharedSettings().PublishContactsToLDAP = 1;
    Faulty();
    ASSERT_TRUE(RenameLDAPGroupEntry(*s, 0, "Whole moved"));
    s->GroupSessions[0].GroupTitle = "Whole moved";
    ASSERT_TRUE(PublishContactToLDAP(*s, 0, ann, lstAdd)) << LogText();
    const std::vector<std::string> want = Entries("Whole", "Whole moved");
    ASSERT_EQ(want.size(), 6u);
    const int writes = Faulty().Writes;  // a whole rename's writes and the contact's add
    // Each old container also holds the contact under the name it had
    // before: it must end as the one new entry, not beside it.
    std::string ldif;
    for (int k = 1; k < writes; ++k)
        ldif += ContainerLDIF("From " + std::to_string(k), 3) + "dn: cn=Ann Old+mail=ann@example.com," +
                LDAPGroupContainerDN("From " + std::to_string(k), PublishBase) +
                "\nobjectClass: inetOrgPerson\ncn: Ann Old\nsn: Old\nmail: ann@example.com\nuid: " + ann + "\n\n";
    ASSERT_EQ(FServer->Load(ldif), "");
    // A stop at the first write, the new container's add, leaves no trace in
    // the directory: the move is known from the note it made before.
    for (int k = 1; k < writes; ++k) {
        const std::string from = "From " + std::to_string(k), to = "To " + std::to_string(k);
        s = GroupSession(from);
        Faulty().Writes = 0;
        Faulty().FailWrite = k;
        EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, to)) << "stopped at write " << k;
        Faulty().FailWrite = 0;
        s->GroupSessions[0].GroupTitle = to;
        EXPECT_TRUE(PublishContactToLDAP(*s, 0, ann, lstAdd)) << "after a stop at write " << k << "\n" << LogText();
        EXPECT_EQ(Entries(from, to), want) << "after a stop at write " << k;
    }
}

// A marker value no rename of this group could have written (the base, the
// container itself, an entry inside another container, the directory's
// root, in any case) is not acted on: publishing must neither pour other
// entries into the container nor delete them.
TEST_P(GWLDAPPublishTest, PublishingLeavesAlonePlacesAMarkerCannotName) {
    TGWSessionRef s = GroupSession("Victim");
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string ann = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nEMAIL:ann@example.com\r\n"
                                    "END:VCARD\r\n");
    SharedSettings().PublishContactsToLDAP = 1;
    const std::string marker = "cn=corvane rename source,";
    const struct {
        const char* Name;
        std::string Source;  // what the marker names, given the victim's container
    } cases[] = {
        {"base", PublishBase},
        {"base in other case", "OU=GROUPS,DC=Example,dc=com"},
        {"root", "dc=example,dc=com"},
        {"itself", "(self)"},
        {"an entry of another container", "cn=M1," + LDAPGroupContainerDN("Other", PublishBase)},
        {"below another container's entry", "cn=Sub,cn=M0," + LDAPGroupContainerDN("Other", PublishBase)},
    };
    LoadContainer("Other", 3);
    int n = 0;
    for (const auto& c : cases) {
        const std::string title = "Victim " + std::to_string(++n);
        const std::string dn = LDAPGroupContainerDN(title, PublishBase);
        const std::string source = c.Source == "(self)" ? dn : c.Source;
        ASSERT_EQ(FServer->Load("dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + title + "\nsn: " + title +
                                "\nseeAlso: " + marker + source + "\n\n"),
                  "")
            << c.Name;
        const std::vector<std::string> before = Published(PublishBase);
        s->GroupSessions[0].GroupTitle = title;
        EXPECT_TRUE(PublishContactToLDAP(*s, 0, ann, lstAdd)) << c.Name << "\n" << LogText();
        std::vector<std::string> after = Published(PublishBase), mine;
        const std::string tail = "," + UnescapeDNValue(dn) + "|";
        for (auto it = after.begin(); it != after.end();)
            if (it->find(tail) != std::string::npos) {
                mine.push_back(*it);
                it = after.erase(it);
            } else {
                ++it;
            }
        EXPECT_EQ(after, before) << c.Name;
        EXPECT_EQ(mine.size(), 1u) << c.Name;
        EXPECT_EQ(Relative("Other").size(), 4u) << c.Name;
    }
}

// Two contacts published at once after a stopped rename: both finish the
// move, neither may fail because the other got there first, and every entry
// ends once below the new container.
TEST_P(GWLDAPPublishTest, TwoPublishesAtOnceFinishAStoppedRenameOnce) {
    LoadContainer("Pair", 40);
    TGWSessionRef s1 = GroupSession("Pair"), s2 = GroupSession("Pair");
    const std::vector<std::string> before = Relative("Pair");
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string ann = Add(*s1, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nEND:VCARD\r\n");
    const std::string bob = Add(*s1, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob Baker\r\nEND:VCARD\r\n");
    SharedSettings().PublishContactsToLDAP = 1;
    Faulty().Writes = 0;
    Faulty().FailWrite = 4;
    ASSERT_FALSE(RenameLDAPGroupEntry(*s1, 0, "Pair moved"));
    Faulty().FailWrite = 0;
    s1->GroupSessions[0].GroupTitle = s2->GroupSessions[0].GroupTitle = "Pair moved";
    bool ok1 = false, ok2 = false;
    std::thread other([&] { ok2 = PublishContactToLDAP(*s2, 0, bob, lstAdd); });
    ok1 = PublishContactToLDAP(*s1, 0, ann, lstAdd);
    other.join();
    EXPECT_TRUE(ok1 && ok2) << LogText();
    std::vector<std::string> after = Relative("Pair moved");
    ASSERT_EQ(after.size(), before.size() + 2);
    after.erase(std::remove_if(after.begin(), after.end(),
                               [&](const std::string& r) { return r.find("|" + ann + "|") != std::string::npos ||
                                                                  r.find("|" + bob + "|") != std::string::npos; }),
                after.end());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(FServer->Read(LDAPGroupContainerDN("Pair", PublishBase)).Entries.empty());
    EXPECT_TRUE(ContainerValues("Pair moved", "seeAlso").empty());
}

// So do two server processes, each publishing one contact: the move is
// finished by one of them while the other waits, and neither fails.
TEST_P(GWLDAPPublishTest, TwoProcessesFinishAStoppedRenameOnce) {
    LoadContainer("Pair", 40);
    TGWSessionRef s = GroupSession("Pair");
    const std::vector<std::string> before = Relative("Pair");
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string ann = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nEND:VCARD\r\n");
    const std::string bob = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob Baker\r\nEND:VCARD\r\n");
    SharedSettings().PublishContactsToLDAP = 1;
    Faulty().Writes = 0;
    Faulty().FailWrite = 4;
    ASSERT_FALSE(RenameLDAPGroupEntry(*s, 0, "Pair moved"));
    Faulty().FailWrite = 0;
    s->GroupSessions[0].GroupTitle = "Pair moved";

    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_LDAP_PUBLISH_PEER, {}));
    std::string config = GetConfigPath();
    config.pop_back();
    ASSERT_TRUE(peer.WriteLine("config " + config));
    ASSERT_TRUE(peer.WriteLine("conn " + MailSettings().GroupwareConnectionString.Str()));
    ASSERT_EQ(peer.ReadLine(), "open");
    ASSERT_TRUE(peer.WriteLine("ldap " + FServer->URL() + " " + TSlapdServer::Admin + " " +
                               TSlapdServer::AdminPassword + " " + PublishBase));
    ASSERT_EQ(peer.ReadLine(), "ready");
    ASSERT_TRUE(peer.WriteLine("group " + s->OwnerID + " " + s->GroupSessions[0].GroupID + " Pair moved"));
    ASSERT_TRUE(peer.WriteLine("publish " + bob));
    const bool mine = PublishContactToLDAP(*s, 0, ann, lstAdd);
    EXPECT_EQ(peer.ReadLine(), "ok") << LogText();
    EXPECT_TRUE(mine) << LogText();
    ASSERT_TRUE(peer.WriteLine("quit"));
    EXPECT_EQ(peer.Wait(), 0);

    std::vector<std::string> after = Relative("Pair moved");
    ASSERT_EQ(after.size(), before.size() + 2);
    after.erase(std::remove_if(after.begin(), after.end(),
                               [&](const std::string& r) { return r.find("|" + ann + "|") != std::string::npos ||
                                                                  r.find("|" + bob + "|") != std::string::npos; }),
                after.end());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(FServer->Read(LDAPGroupContainerDN("Pair", PublishBase)).Entries.empty());
    EXPECT_TRUE(ContainerValues("Pair moved", "seeAlso").empty());
}

// Opens for reading of the list of unended moves fail while set.
std::atomic<bool> MovesUnreadable{false};
int FailMovesRead(const char* OsPath, bool Create) {
    const std::string_view path(OsPath);
    const std::string_view name = "ldapmoves.dat";
    return MovesUnreadable && !Create && path.size() >= name.size() &&
                   path.substr(path.size() - name.size()) == name
               ? EIO
               : 0;
}

// A rename whose move cannot be noted (the list of moves cannot be read)
// does not begin: it would otherwise write the list anew with its own move
// alone, and a move stopped earlier, known from its note only, would never
// end.
TEST_P(GWLDAPPublishTest, ARenameThatCannotNoteItsMoveKeepsTheOtherNotes) {
    LoadContainer("Kept", 2);
    LoadContainer("Other", 2);
    TGWSessionRef kept = GroupSession("Kept");
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string ann = Add(*kept, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nEND:VCARD\r\n");
    SharedSettings().PublishContactsToLDAP = 1;
    const std::vector<std::string> keptBefore = Relative("Kept"), otherBefore = Relative("Other");
    // Stopped at its first write: only its note tells of it.
    Faulty().Writes = 0;
    Faulty().FailWrite = 1;
    ASSERT_FALSE(RenameLDAPGroupEntry(*kept, 0, "Kept moved"));
    Faulty().FailWrite = 0;
    kept->GroupSessions[0].GroupTitle = "Kept moved";

    TGWSessionRef other = GroupSession("Other");
    MovesUnreadable = true;
    SetOpenHookForTesting(FailMovesRead);
    const bool renamed = RenameLDAPGroupEntry(*other, 0, "Other moved");
    SetOpenHookForTesting(nullptr);
    MovesUnreadable = false;
    EXPECT_FALSE(renamed);
    EXPECT_EQ(Relative("Other"), otherBefore);
    EXPECT_TRUE(Relative("Other moved").empty());

    ASSERT_TRUE(PublishContactToLDAP(*kept, 0, ann, lstAdd)) << LogText();
    EXPECT_TRUE(FServer->Read(LDAPGroupContainerDN("Kept", PublishBase)).Entries.empty());
    std::vector<std::string> after = Relative("Kept moved");
    ASSERT_EQ(after.size(), keptBefore.size() + 1);
    std::erase_if(after, [&](const std::string& r) { return r.find("|" + ann + "|") != std::string::npos; });
    EXPECT_EQ(after, keptBefore);
}

// A new title that differs in letter case only names the same entry: the
// container is renamed in place with its entries, and takes the new case.
TEST_P(GWLDAPPublishTest, ARenameOfLetterCaseOnlyKeepsTheEntries) {
    LoadContainer("Sales", 2);
    TGWSessionRef s = GroupSession("Sales");
    const std::vector<std::string> before = Relative("Sales");
    ASSERT_TRUE(RenameLDAPGroupEntry(*s, 0, "SALES")) << LogText();
    EXPECT_EQ(Relative("SALES"), before);
    const testing::TPeerAnswer top = FServer->Read(PublishBase, "(&(cn=sales)(!(uid=*)))");
    ASSERT_EQ(top.Entries.size(), 1u) << top.Error;
    EXPECT_EQ(top.Entries[0].DN, "cn=SALES," + std::string(PublishBase));
    EXPECT_EQ(top.Entries[0].Values("cn"), std::vector<std::string>{"SALES"});
    EXPECT_EQ(top.Entries[0].Values("sn"), std::vector<std::string>{"SALES"});
}

// Links a user keeps in a container's seeAlso are theirs: one that points
// at the old container does not make a rename pour into another's
// container, and one added while a rename was stopped survives its end.
TEST_P(GWLDAPPublishTest, ARenameLeavesAUsersOwnSeeAlsoAlone) {
    const std::string from = LDAPGroupContainerDN("From", PublishBase);
    const std::string to = LDAPGroupContainerDN("To", PublishBase);
    const std::string link = "cn=Elsewhere,dc=example,dc=com";
    const auto seeAlso = [&](const std::string& DN) {
        const testing::TPeerAnswer a = FServer->Read(DN, "(!(uid=*))");
        EXPECT_EQ(a.Entries.size(), 1u) << a.Error;
        return a.Entries.empty() ? std::vector<std::string>{} : a.Entries[0].Values("seeAlso");
    };

    // Another group's container that links to the old one.
    LoadContainer("From", 2);
    ASSERT_EQ(FServer->Load("dn: " + to + "\nobjectClass: inetOrgPerson\ncn: To\nsn: To\nseeAlso: " + from + "\n\n"),
              "");
    const std::vector<std::string> before = Published(PublishBase);
    TGWSessionRef s = GroupSession("From");
    EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, "To"));
    EXPECT_EQ(Published(PublishBase), before) << "nothing moved into another's container";
    EXPECT_EQ(seeAlso(to), std::vector<std::string>{from});

    // A rename stopped at its last write; a link added before the next call.
    LoadContainer("Twin", 1);
    s = GroupSession("Twin");
    Faulty();
    ASSERT_TRUE(RenameLDAPGroupEntry(*s, 0, "Twin moved"));
    const int writes = Faulty().Writes;
    LoadContainer("Again", 1);
    s = GroupSession("Again");
    Faulty().Writes = 0;
    Faulty().FailWrite = writes;
    EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, "Again moved"));
    Faulty().FailWrite = 0;
    const std::string moved = LDAPGroupContainerDN("Again moved", PublishBase);
    {
        TLDAPHandle ld = LDAPConnect("127.0.0.1", static_cast<uint16_t>(std::stoi(FServer->URL().substr(17))), false);
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(LDAPBind(ld, TSlapdServer::Admin, TSlapdServer::AdminPassword, LDAP_AUTH_SIMPLE_METHOD), 0);
        std::string type = "seeAlso", value = link;
        char* values[] = {value.data(), nullptr};
        TLDAPMod mod{LDAP_MOD_ADD_OP, type.data(), values};
        PLDAPMod mods[] = {&mod, nullptr};
        EXPECT_EQ(LDAPModifyEntry(ld, moved, mods), 0);
        LDAPUnbind(ld);
    }
    EXPECT_TRUE(RenameLDAPGroupEntry(*s, 0, "Again moved")) << LogText();
    EXPECT_EQ(seeAlso(moved), std::vector<std::string>{link});
}

// A rename of letter case only, in names with DN special characters and
// letters beyond ASCII, and a rename to the very same title, keep every
// entry; one stopped at either of its writes ends on the next call.
TEST_P(GWLDAPPublishTest, ARenameOfCaseOnlyFinishesAfterAStop) {
    const struct {
        const char* From;
        const char* To;
    } cases[] = {{"\xC3\x84pfel", "\xC3\xA4pfel"}, {"a,b=c+d", "A,B=C+D"}, {"Same", "Same"}};
    Faulty();
    int n = 0;
    for (const auto& c : cases)
        for (int stop = 0; stop <= 2; ++stop) {
            const std::string from = c.From + std::string(" ") + std::to_string(++n);
            const std::string to = c.To + std::string(" ") + std::to_string(n);
            LoadContainer(from, 2);
            TGWSessionRef s = GroupSession(from);
            const std::vector<std::string> before = Relative(from);
            ASSERT_EQ(before.size(), 3u) << from;
            if (stop) {
                Faulty().Writes = 0;
                Faulty().FailWrite = stop;
                EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, to)) << to << " stopped at " << stop;
                Faulty().FailWrite = 0;
            }
            EXPECT_TRUE(RenameLDAPGroupEntry(*s, 0, to)) << to << " stopped at " << stop << "\n" << LogText();
            EXPECT_EQ(Relative(to), before) << to;
            EXPECT_EQ(ContainerValues(to, "cn"), std::vector<std::string>{to}) << to << " stopped at " << stop;
            EXPECT_EQ(ContainerValues(to, "sn"), std::vector<std::string>{to}) << to << " stopped at " << stop;
        }
}

// Titles with DN special characters, leading and trailing blanks and
// letters beyond ASCII: a rename stopped after the new container was made
// ends on the next call with the entries moved and no marker left.
TEST_P(GWLDAPPublishTest, ARenameOfHostileTitlesFinishesAfterAStop) {
    const struct {
        const char* From;
        const char* To;
    } cases[] = {{"a\\b,c=d", "#x+y<z>;w "}, {" \xC3\x9C\"q\"", "r\\,s\xC3\xA9"}};
    Faulty();
    for (const auto& c : cases) {
        LoadContainer(c.From, 2);
        TGWSessionRef s = GroupSession(c.From);
        const std::vector<std::string> before = Relative(c.From);
        ASSERT_EQ(before.size(), 3u) << c.From;
        Faulty().Writes = 0;
        Faulty().FailWrite = 3;
        EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, c.To)) << c.To;
        Faulty().FailWrite = 0;
        EXPECT_TRUE(RenameLDAPGroupEntry(*s, 0, c.To)) << c.To << "\n" << LogText();
        EXPECT_EQ(Relative(c.To), before) << c.To;
        EXPECT_TRUE(Relative(c.From).empty()) << c.From;
        EXPECT_EQ(ContainerValues(c.To, "cn"), std::vector<std::string>{c.To});
        EXPECT_TRUE(ContainerValues(c.To, "seeAlso").empty()) << c.To;
    }
}

// Two renames of one container at once: one of them ends well or a further
// call finishes what is left, and every entry is below the new container
// once.
TEST_P(GWLDAPPublishTest, TwoRenamesAtOnceLoseNothing) {
    LoadContainer("Both", 40);
    TGWSessionRef s1 = GroupSession("Both");
    TGWSessionRef s2 = GroupSession("Both");
    const std::vector<std::string> before = Relative("Both");
    ASSERT_EQ(before.size(), 41u);
    bool ok1 = false, ok2 = false;
    std::thread other([&] { ok2 = RenameLDAPGroupEntry(*s2, 0, "Both moved"); });
    ok1 = RenameLDAPGroupEntry(*s1, 0, "Both moved");
    other.join();
    EXPECT_TRUE(ok1 || ok2) << LogText();
    // The one that lost may have left the other's move unfinished only when
    // the old container is still there.
    if (!FServer->Read(LDAPGroupContainerDN("Both", PublishBase)).Entries.empty()) {
        EXPECT_TRUE(RenameLDAPGroupEntry(*s1, 0, "Both moved")) << LogText();
    }
    EXPECT_EQ(Relative("Both moved"), before);
    EXPECT_TRUE(FServer->Read(LDAPGroupContainerDN("Both", PublishBase)).Entries.empty());
    EXPECT_TRUE(ContainerValues("Both moved", "seeAlso").empty());
}

// A session still holding the old title publishes into the old container
// while a rename runs, right after the rename found it empty (once, or on
// and on): the contact must end below the new container, not be deleted
// with the old one. Publishes that never stop make the rename give up; the
// next call ends it.
TEST_P(GWLDAPPublishTest, AContactPublishedIntoTheOldContainerMidRenameIsMoved) {
    const struct {
        const char* Title;
        int Publishes;
        bool EndsAtOnce;
    } cases[] = {{"Busy once", 1, true}, {"Busy always", 1000, false}};
    TGWSessionRef s = GroupSession("Busy");
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string ann = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nEMAIL:ann@example.com\r\n"
                                    "END:VCARD\r\n");
    SharedSettings().PublishContactsToLDAP = 1;
    for (const auto& c : cases) {
        const std::string title = c.Title, moved = title + " moved";
        LoadContainer(title, 3);
        const std::vector<std::string> before = Relative(title);
        s = GroupSession(title);
        TGWSessionRef stale = GroupSession(title);
        const std::string oldDN = LDAPGroupContainerDN(title, PublishBase);
        int left = c.Publishes;
        bool published = true;
        Faulty().AfterEmptyOneLevel = [&](const std::string& Base) {
            if (Base != oldDN || left <= 0) return;
            --left;
            published = PublishContactToLDAP(*stale, 0, ann, lstAdd) && published;
        };
        const bool renamed = RenameLDAPGroupEntry(*s, 0, moved);
        Faulty().AfterEmptyOneLevel = nullptr;
        EXPECT_TRUE(published) << title << "\n" << LogText();
        EXPECT_EQ(renamed, c.EndsAtOnce) << title << "\n" << LogText();
        if (!renamed) {
            EXPECT_TRUE(RenameLDAPGroupEntry(*s, 0, moved)) << title << "\n" << LogText();
        }
        EXPECT_TRUE(FServer->Read(oldDN).Entries.empty()) << title;
        std::vector<std::string> after = Relative(moved);
        ASSERT_EQ(after.size(), before.size() + 1) << title;
        EXPECT_EQ(std::erase_if(after, [&](const std::string& r) { return r.find("|" + ann + "|") != std::string::npos; }),
                  1u)
            << title;
        EXPECT_EQ(after, before) << title;
        EXPECT_TRUE(ContainerValues(moved, "seeAlso").empty()) << title;
    }
}

// A copy found in the new container when a stopped rename goes on (an
// entry published there earlier under that name, with other values and an
// attribute of its own) is made equal to the entry moved, whether the
// rename call or a publish goes on with it.
TEST_P(GWLDAPPublishTest, AStaleCopyInTheNewContainerTakesTheMovedValues) {
    TGWSessionRef s = GroupSession("Stale");
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string ann = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nEND:VCARD\r\n");
    SharedSettings().PublishContactsToLDAP = 1;
    for (const bool byPublish : {false, true}) {
        const std::string from = byPublish ? "Stale 2" : "Stale 1", to = from + " moved";
        LoadContainer(from, 3);
        const std::string oldDN = LDAPGroupContainerDN(from, PublishBase), dn = LDAPGroupContainerDN(to, PublishBase);
        // The new container as a rename leaves it when it stops: its marker,
        // and a copy of M0 and Sub; M1 is an older entry of that name.
        ASSERT_EQ(FServer->Load("dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + to + "\nsn: " + to +
                                "\nseeAlso: cn=corvane rename source," + oldDN + "\n\n" +
                                "dn: cn=M0," + dn + "\nobjectClass: inetOrgPerson\ncn: M0\nsn: M\nuid: m0\n"
                                "mail: m0@example.com\n\n" +
                                "dn: cn=Sub,cn=M0," + dn + "\nobjectClass: inetOrgPerson\ncn: Sub\nsn: Sub\nuid: sub\n\n" +
                                "dn: cn=M1," + dn + "\nobjectClass: inetOrgPerson\ncn: M1\nsn: Stale\nuid: m1\n"
                                "mail: old@example.com\ntitle: Former\n"),
                  "")
            << from;
        const std::vector<std::string> before = Relative(from);
        ASSERT_EQ(before.size(), 4u);
        s = GroupSession(from);
        if (byPublish) {
            s->GroupSessions[0].GroupTitle = to;
            EXPECT_TRUE(PublishContactToLDAP(*s, 0, ann, lstAdd)) << LogText();
        } else {
            EXPECT_TRUE(RenameLDAPGroupEntry(*s, 0, to)) << LogText();
        }
        std::vector<std::string> after = Relative(to);
        std::erase_if(after, [&](const std::string& r) { return r.find("|" + ann + "|") != std::string::npos; });
        EXPECT_EQ(after, before) << from;
        const testing::TPeerAnswer m1 = FServer->Read("cn=M1," + dn);
        ASSERT_EQ(m1.Entries.size(), 1u) << from << " " << m1.Error;
        EXPECT_TRUE(m1.Entries[0].Values("title").empty()) << from;
        EXPECT_TRUE(FServer->Read(oldDN).Entries.empty()) << from;
        EXPECT_TRUE(ContainerValues(to, "seeAlso").empty()) << from;
    }
}

// A move the directory keeps refusing (one entry may not be added to the
// new container) does not stop publishing into the new container. The
// contacts' older entries in the old container go, so that when the move
// ends later neither an older entry nor a removed contact comes back.
TEST_P(GWLDAPPublishTest, AMoveTheDirectoryRefusesDoesNotStopPublishing) {
    LoadContainer("Refused", 3);
    TGWSessionRef s = GroupSession("Refused");
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string ann = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Archer\r\nEMAIL:ann@example.com\r\n"
                                    "END:VCARD\r\n");
    const std::string bob = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob Baker\r\nEND:VCARD\r\n");
    SharedSettings().PublishContactsToLDAP = 1;
    const std::string oldDN = LDAPGroupContainerDN("Refused", PublishBase),
                      newDN = LDAPGroupContainerDN("Refused moved", PublishBase);
    const std::vector<std::string> before = Relative("Refused");
    ASSERT_EQ(FServer->Load("dn: cn=Ann Old+mail=ann@example.com," + oldDN +
                            "\nobjectClass: inetOrgPerson\ncn: Ann Old\nsn: Old\nmail: ann@example.com\nuid: " + ann +
                            "\n\ndn: cn=Bob Old," + oldDN + "\nobjectClass: inetOrgPerson\ncn: Bob Old\nsn: Old\nuid: " +
                            bob + "\n"),
              "");
    Faulty().RefuseAdd = "cn=M1," + newDN;
    EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, "Refused moved"));
    s->GroupSessions[0].GroupTitle = "Refused moved";
    // While the move has not ended, a move in another process could copy
    // the contact's older entry over or beside the new one: the contact is
    // published under the move lock.
    // The removals of the contacts' older entries count as much as the add.
    int addsOfAnn = 0, deletesOfContacts = 0, writesUnlocked = 0;
    const auto probe = [&] {
        std::thread([&] {
            const uint32_t h = CreateNamedMutex("CorvaneLDAPContainerMove");
            if (WaitForNamedMutex(h, 0) == WAIT_OBJECT_0) {
                ++writesUnlocked;
                ReleaseNamedMutex(h);
            }
            CloseNamedMutex(h);
        }).join();
    };
    Faulty().BeforeAdd = [&](const std::string& DN) {
        if (DN.rfind("cn=Ann Archer", 0) != 0) return;
        ++addsOfAnn;
        probe();
    };
    Faulty().BeforeDelete = [&](const std::string& DN) {
        if (DN.rfind("cn=Ann ", 0) != 0 && DN.rfind("cn=Bob ", 0) != 0) return;
        ++deletesOfContacts;
        probe();
    };
    for (int round = 0; round < 2; ++round)
        EXPECT_TRUE(PublishContactToLDAP(*s, 0, ann, lstAdd)) << round << "\n" << LogText();
    EXPECT_TRUE(PublishContactToLDAP(*s, 0, bob, lstDelete)) << LogText();
    Faulty().BeforeAdd = nullptr;
    Faulty().BeforeDelete = nullptr;
    EXPECT_EQ(addsOfAnn, 2);
    // Ann's older entry, her entry of the first round, Bob's older entry.
    EXPECT_GE(deletesOfContacts, 3);
    EXPECT_EQ(writesUnlocked, 0);
    EXPECT_NE(LogText().find("has not ended; published all the same', dn='" + newDN + "', from='" + oldDN + "'"),
              std::string::npos)
        << LogText();
    EXPECT_FALSE(FServer->Read(oldDN).Entries.empty());
    // Once the directory takes the entry, the next publish ends the move.
    Faulty().RefuseAdd.clear();
    EXPECT_TRUE(PublishContactToLDAP(*s, 0, ann, lstAdd)) << LogText();
    EXPECT_TRUE(FServer->Read(oldDN).Entries.empty());
    EXPECT_TRUE(ContainerValues("Refused moved", "seeAlso").empty());
    std::vector<std::string> after = Relative("Refused moved");
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [&](const std::string& r) { return r.find("|" + bob + "|") != std::string::npos; }),
              0);
    std::vector<std::string> anns;
    for (const std::string& r : after)
        if (r.find("|" + ann + "|") != std::string::npos) anns.push_back(r.substr(0, r.find('|')));
    EXPECT_EQ(anns, std::vector<std::string>{"cn=Ann Archer+mail=ann@example.com"});
    std::erase_if(after, [&](const std::string& r) { return r.find("|" + ann + "|") != std::string::npos; });
    EXPECT_EQ(after, before);
}

// While a move has not ended, a contact published into the new container
// may take a name another contact still holds in the old one. Going on with
// the move must not overwrite it with the other contact's values.
TEST_P(GWLDAPPublishTest, AMoveLeavesAnotherContactsEntryOfTheSameName) {
    const std::string from = "Twins", to = "Twins moved";
    const std::string oldDN = LDAPGroupContainerDN(from, PublishBase), dn = LDAPGroupContainerDN(to, PublishBase);
    ASSERT_EQ(FServer->Load("dn: " + oldDN + "\nobjectClass: inetOrgPerson\ncn: " + from + "\nsn: " + from + "\n\n" +
                            "dn: cn=Ann Archer," + oldDN + "\nobjectClass: inetOrgPerson\ncn: Ann Archer\nsn: Other\n"
                            "uid: other\ntitle: Other\n\n" +
                            "dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + to + "\nsn: " + to +
                            "\nseeAlso: cn=corvane rename source," + oldDN + "\n\n" +
                            "dn: cn=Ann Archer," + dn + "\nobjectClass: inetOrgPerson\ncn: Ann Archer\nsn: Archer\n"
                            "uid: ann\nmail: ann@example.com\n"),
              "");
    TGWSessionRef s = GroupSession(from);
    EXPECT_TRUE(RenameLDAPGroupEntry(*s, 0, to)) << LogText();
    EXPECT_EQ(Relative(to), std::vector<std::string>{"cn=Ann Archer|ann|Ann Archer|Archer|ann@example.com"});
    const testing::TPeerAnswer ann = FServer->Read("cn=Ann Archer," + dn);
    ASSERT_EQ(ann.Entries.size(), 1u) << ann.Error;
    EXPECT_TRUE(ann.Entries[0].Values("title").empty());
    EXPECT_NE(LogText().find("the name is taken by another contact"), std::string::npos) << LogText();
    EXPECT_TRUE(FServer->Read(oldDN).Entries.empty());
    EXPECT_TRUE(ContainerValues(to, "seeAlso").empty());
}

// A move that goes on after a session still holding the old title
// published a contact anew under another name (its older entry moved
// already) leaves the contact one entry, the one published last; an entry
// of another contact whose uid differs in case only stays.
TEST_P(GWLDAPPublishTest, AMoveLeavesAContactOneEntry) {
    const std::string from = "Renamed twice", to = "Renamed twice moved";
    const std::string oldDN = LDAPGroupContainerDN(from, PublishBase), dn = LDAPGroupContainerDN(to, PublishBase);
    ASSERT_EQ(FServer->Load("dn: " + oldDN + "\nobjectClass: inetOrgPerson\ncn: " + from + "\nsn: " + from + "\n\n" +
                            "dn: cn=Ann New," + oldDN + "\nobjectClass: inetOrgPerson\ncn: Ann New\nsn: New\nuid: ann\n\n" +
                            "dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + to + "\nsn: " + to +
                            "\nseeAlso: cn=corvane rename source," + oldDN + "\n\n" +
                            "dn: cn=Ann Old," + dn + "\nobjectClass: inetOrgPerson\ncn: Ann Old\nsn: Old\nuid: ann\n\n" +
                            "dn: cn=Andy," + dn + "\nobjectClass: inetOrgPerson\ncn: Andy\nsn: Other\nuid: ANN\n"),
              "");
    TGWSessionRef s = GroupSession(from);
    EXPECT_TRUE(RenameLDAPGroupEntry(*s, 0, to)) << LogText();
    EXPECT_EQ(Relative(to), (std::vector<std::string>{"cn=Andy|ANN|Andy|Other|", "cn=Ann New|ann|Ann New|New|"}));
    EXPECT_TRUE(FServer->Read(oldDN).Entries.empty());
}

// Removing a contact leaves the entry of another contact whose id differs
// in case only, in the group's container or, while a move has not ended,
// in the old one.
TEST_P(GWLDAPPublishTest, RemovingAContactLeavesAnotherOfTheSameIdInAnotherCase) {
    for (const bool moving : {false, true}) {
        const std::string title = moving ? "Cased 2" : "Cased 1";
        LoadContainer(title, 3);
        TGWSessionRef s = GroupSession(title);
        const std::string oldDN = LDAPGroupContainerDN(title, PublishBase),
                          newDN = LDAPGroupContainerDN(title + " moved", PublishBase);
        if (moving) {
            Faulty().RefuseAdd = "cn=M1," + newDN;
            EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, title + " moved"));
            s->GroupSessions[0].GroupTitle = title + " moved";
        }
        EXPECT_FALSE(PublishContactToLDAP(*s, 0, "M1", lstDelete)) << title;
        EXPECT_EQ(FServer->Read("cn=M1," + oldDN).Entries.size(), 1u) << title;
    }
}

// A contact that is not published (its card has no name) keeps its entry
// in the old container of a move the directory refuses to end: it is only
// replaced, never just deleted.
TEST_P(GWLDAPPublishTest, AnUnpublishedContactKeepsItsEntryInAnUnendedMove) {
    LoadContainer("Kept", 3);
    TGWSessionRef s = GroupSession("Kept");
    SharedSettings().PublishContactsToLDAP = 0;
    const std::string nameless = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL:nn@example.com\r\nEND:VCARD\r\n");
    SharedSettings().PublishContactsToLDAP = 1;
    const std::string oldDN = LDAPGroupContainerDN("Kept", PublishBase),
                      newDN = LDAPGroupContainerDN("Kept moved", PublishBase);
    ASSERT_EQ(FServer->Load("dn: cn=Nina Named," + oldDN +
                            "\nobjectClass: inetOrgPerson\ncn: Nina Named\nsn: Named\nuid: " + nameless + "\n"),
              "");
    Faulty().RefuseAdd = "cn=Nina Named," + newDN;
    EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, "Kept moved"));
    s->GroupSessions[0].GroupTitle = "Kept moved";
    EXPECT_FALSE(PublishContactToLDAP(*s, 0, nameless, lstAdd));
    EXPECT_EQ(FServer->Read(oldDN, "(uid=" + nameless + ")").Entries.size(), 1u);
    // Once the directory takes it, the move ends and the entry is below the
    // new container.
    Faulty().RefuseAdd.clear();
    EXPECT_FALSE(PublishContactToLDAP(*s, 0, nameless, lstAdd));
    EXPECT_TRUE(FServer->Read(oldDN).Entries.empty());
    EXPECT_EQ(FServer->Read(newDN, "(uid=" + nameless + ")").Entries.size(), 1u);
}

// An answer cut short with no entry in it ends the move with false and a
// log line, and leaves the old container as it was.
TEST_P(GWLDAPPublishTest, AnAnswerCutShortWithNoEntryIsLogged) {
    LoadContainer("Sales", 2);
    TGWSessionRef s = GroupSession("Sales");
    const std::vector<std::string> before = Published(PublishBase);
    Faulty().CutOneLevel = true;
    EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, "Renamed"));
    EXPECT_EQ(Published(PublishBase), before);
    EXPECT_NE(LogText().find("ldap search error: '" + LDAPErrorText(4) + "', dn='" +
                             LDAPGroupContainerDN("Sales", PublishBase) + "', scope='1', filter='(cn=*)' "),
              std::string::npos)
        << LogText();
}

// A group without a title publishes right below the base; renaming it
// would move the base itself, so nothing moves and nothing is deleted.
TEST_P(GWLDAPPublishTest, AGroupWithoutATitleLeavesTheBaseOnRename) {
    TGWSessionRef s = GroupSession("");
    const std::string ann = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n");
    const std::vector<std::string> before = Published(PublishBase);
    ASSERT_EQ(before, std::vector<std::string>{"cn=Ann+mail=ann@example.com," + std::string(PublishBase) + "|" + ann +
                                               "|Ann|Ann|ann@example.com"});
    EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, "Renamed"));
    EXPECT_EQ(Published(PublishBase), before);
    EXPECT_TRUE(FServer->Read(LDAPGroupContainerDN("Renamed", PublishBase)).Entries.empty());
}

// A rename onto a title whose container is there already (another group's)
// moves nothing and deletes nothing: neither group's entries are lost or
// mixed.
TEST_P(GWLDAPPublishTest, ARenameOntoAnotherGroupsContainerMovesNothing) {
    TGWSessionRef s = GroupSession("Sales");
    Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n");
    const std::string support = LDAPGroupContainerDN("Support", PublishBase);
    ASSERT_EQ(FServer->Load("dn: " + support + "\nobjectClass: inetOrgPerson\ncn: Support\nsn: Support\n\n" +
                            "dn: cn=Sam," + support + "\nobjectClass: inetOrgPerson\ncn: Sam\nsn: Sam\nuid: sam\n"),
              "");
    const std::vector<std::string> before = Published(PublishBase);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, "Support"));
    EXPECT_EQ(Published(PublishBase), before);
}

// Outside a real global group, or for another folder, nothing is published.
TEST_P(GWLDAPPublishTest, OnlyGlobalGroupsContactFoldersPublish) {
    TGWSessionRef s = GroupSession("Sales");
    const struct {
        const char* Name;
        bool RealGlobal;
        const char* Folder;
        bool GAL;
        bool Publishes;
    } cases[] = {
        {"the group", true, "", false, true},
        {"its contacts", true, "Contacts", false, true},
        {"its GAL folder", true, "Staff", true, true},
        {"another folder", true, "Other", false, false},
        {"a private group", false, "", false, false},
    };
    for (const auto& c : cases) {
        TGroupSession& g = s->GroupSessions[0];
        g.GroupRealGlobal = c.RealGlobal;
        g.GroupFolder = c.Folder;
        g.IsGAL = c.GAL;
        EXPECT_EQ(ShouldPublishContactsToLDAP(*s, 0), c.Publishes) << c.Name;
    }
    SharedSettings().PublishContactsToLDAP = 0;
    s->GroupSessions[0].GroupFolder.clear();
    s->GroupSessions[0].GroupRealGlobal = true;
    EXPECT_FALSE(ShouldPublishContactsToLDAP(*s, 0)) << "the switch is off";
}

// A directory that refuses the bind, or goes away, gives false and a log
// line; the contact write itself stands.
TEST_P(GWLDAPPublishTest, ARefusedOrMissingDirectoryIsLogged) {
    TGWSessionRef s = GroupSession("Sales");
    SharedSettings().ContactsLDAPBindPassword = "wrong";
    const std::string id = Add(*s, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEMAIL:ann@example.com\r\nEND:VCARD\r\n");
    EXPECT_FALSE(PublishContactToLDAP(*s, 0, id, lstAdd));
    EXPECT_NE(LogText().find("ldap bind error: '"), std::string::npos) << LogText();
    EXPECT_NE(LogText().find("user='cn=admin,dc=example,dc=com'"), std::string::npos);
    EXPECT_EQ(Rows("SELECT ITM_ID FROM ContactItem"), std::vector<std::string>{id});

    testing::TDroppingListener gone;
    SharedSettings().ContactsLDAPServer = "ldap://127.0.0.1:" + std::to_string(gone.Port());
    SharedSettings().ContactsLDAPBindPassword = TSlapdServer::AdminPassword;
    EXPECT_FALSE(PublishContactToLDAP(*s, 0, id, lstAdd));
    EXPECT_FALSE(RenameLDAPGroupEntry(*s, 0, "Other"));
}

INSTANTIATE_TEST_SUITE_P(Backends, GWLDAPPublishTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane

