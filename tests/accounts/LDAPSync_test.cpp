#include "accounts/LDAPSyncUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"
#include "LDAPTestServer.h"
#include "LastBlankNameSplit.h"
#include "accounts/AccountEnumeration.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/Authentication.h"
#include "lib/Base64.h"
#include "lib/LDAPNames.h"
#include "lib/StringUnit.h"
#include "runtime/CommandUnit.h"

namespace corvane {
namespace {

using testing::TPeerAnswer;
using testing::TSilentListener;
using testing::TSlapdServer;
using TDirLines = testing::TLinesCapture<struct TDirectoryLogTag>;

std::string UTF16LE(const std::u16string& S) {
    std::string r;
    for (char16_t c : S) {
        r += static_cast<char>(c & 0xFF);
        r += static_cast<char>(c >> 8);
    }
    return r;
}

TEST(LDAPSyncPure, FilterValuesDNTemplatesAndRDNs) {
    EXPECT_EQ(EscapeLDAPFilterValue("support-*@x(y)\\"), "support-\\2a@x\\28y\\29\\5c");
    EXPECT_EQ(EscapeLDAPFilterValue(std::string("a\0b", 3)), "a\\00b");
    EXPECT_EQ(ExpandDomainTemplate("ou=p,%domain_dc%", "", "example.com"), "ou=p,dc=example,dc=com");
    EXPECT_EQ(ExpandDomainTemplate("%domain_dc%", "", ""), "dc=");
    EXPECT_EQ(ExpandDomainTemplate("o=%domain%,%domain%", "", "a.b"), "o=a.b,a.b");
    EXPECT_EQ(GetAccountLDAPRDN("ann;anna", "example.com", "Ann Smith;x"), "cn=Ann Smith+mail=ann@example.com");
    // A name holding "+" or "," keeps the two-valued RDN.
    EXPECT_EQ(GetAccountLDAPRDN("a", "x.com", "Ann+mail=b, Bob"), "cn=Ann\\+mail\\=b\\, Bob+mail=a@x.com");
    TADDomain none;
    EXPECT_EQ(GetADUsersBaseDN(none, "example.com"), "cn=Users,dc=example,dc=com");
    none.DN = "ou=Staff,dc=corp";
    EXPECT_EQ(GetADUsersBaseDN(none, "example.com"), "ou=Staff,dc=corp");
}

class LDAPSyncFiles : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com", "other.com"});
    }
};

TEST_F(LDAPSyncFiles, SyncADFileAsATable) {
    Put("syncad.dat",
        "<DOMAINS>"
        "<D><DOMAIN>example.com</DOMAIN><ACTIVE>0</ACTIVE><HOST>ldaps://dc1:6360</HOST><USER>admin@corp.local</USER>"
        "<PASS>p&amp;w</PASS><DN>ou=x</DN><OBJECTS> ; ;</OBJECTS><SSOSERVICENAME>HTTP/sso.example.com</SSOSERVICENAME>"
        "<SSOMATCHING>7x</SSOMATCHING><USERNAMEFROMCN>1</USERNAMEFROMCN><ALLDATADELETION>yes</ALLDATADELETION></D>"
        "<E><DOMAIN>elsewhere.com</DOMAIN><OBJECTS>User; OU ;</OBJECTS><SSOMATCHING>12</SSOMATCHING></E>"
        "<F><DOMAIN>Other.com</DOMAIN></F>"
        "</DOMAINS>");
    ASSERT_TRUE(LoadADSyncSettings(""));
    EXPECT_FALSE(LoadADSyncSettings(""));  // unchanged
    const TADDomains list = ADDomainList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Domain, "example.com");
    EXPECT_FALSE(list[0].Active);
    EXPECT_EQ(list[0].Host, "ldaps://dc1:6360");
    EXPECT_EQ(list[0].Pass, "p&w");
    EXPECT_EQ(list[0].Objects, (std::vector<std::string>{"User", "Group"}));
    EXPECT_EQ(list[0].SSOServiceName, "sso.example.com");
    EXPECT_EQ(list[0].SSOAccountMatching, 0);
    EXPECT_TRUE(list[0].UserNameFromCN);
    EXPECT_FALSE(list[0].AllDataDeletion);
    EXPECT_EQ(list[1].Domain, "");  // not served here
    EXPECT_EQ(list[1].Objects, (std::vector<std::string>{"User", "OU"}));
    EXPECT_EQ(list[1].SSOAccountMatching, 12);
    EXPECT_EQ(list[2].Domain, "Other.com");  // kept as written, so never found
    TADDomain found;
    EXPECT_EQ(FindADDomain("EXAMPLE.com", found), 0);
    EXPECT_EQ(found.User, "admin@corp.local");
    EXPECT_EQ(FindADDomain("other.com", found), -1);
    EXPECT_EQ(FindADDomain("", found), -1);  // the cleared entry is never found
    EXPECT_TRUE(found.Host.empty());

    // Not XML, an empty file, a missing file: no entries, no crash.
    for (const char* text : {"not xml at all <<<", "", "<DOMAINS><D><DOMAIN>example.com"}) {
        Put("syncad2.dat", text);
        LoadADSyncSettings(P("syncad2.dat"));
        EXPECT_LE(ADDomainList().size(), 1u) << text;
    }
    LoadADSyncSettings(P("missing.dat"));
    EXPECT_TRUE(ADDomainList().empty());
    EXPECT_FALSE(ChangeADPassword("example.com", "ann@example.com", "x"));
}

// Holds the first reload of syncad.dat between reading the file and
// publishing the list, until released.
struct TReloadGate {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Entered = false;
    bool Released = false;
    int Calls = 0;
};
TReloadGate* Gate = nullptr;

void HoldFirstReload() {
    std::unique_lock<std::mutex> l(Gate->Lock);
    if (Gate->Calls++ > 0) return;
    Gate->Entered = true;
    Gate->Wake.notify_all();
    Gate->Wake.wait(l, [] { return Gate->Released; });
}

// A caller arriving while another thread reloads the file waits for that
// reload and searches the new list, never the old one under the new stamp.
TEST_F(LDAPSyncFiles, ACallerDuringAReloadSearchesTheNewList) {
    Put("empty.dat", "<DOMAINS></DOMAINS>");
    LoadADSyncSettings(P("empty.dat"));
    ASSERT_TRUE(ADDomainList().empty());
    Put("syncad.dat", "<DOMAINS><D><DOMAIN>example.com</DOMAIN><HOST>dc1</HOST></D></DOMAINS>");
    TReloadGate gate;
    Gate = &gate;
    SetADSyncLoadHookForTests(HoldFirstReload);
    std::thread first([] { LoadADSyncSettings(""); });
    {
        std::unique_lock<std::mutex> l(gate.Lock);
        gate.Wake.wait(l, [&] { return gate.Entered; });
    }
    auto second = std::async(std::launch::async, [] {
        LoadADSyncSettings("");
        TADDomain found;
        return FindADDomain("example.com", found);
    });
    // Time for the second caller to search while the reload is held, were it
    // not to wait; it waits, so this passes without an answer.
    second.wait_for(std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> l(gate.Lock);
        gate.Released = true;
    }
    gate.Wake.notify_all();
    first.join();
    EXPECT_EQ(second.get(), 0);
    EXPECT_EQ(gate.Calls, 1);  // the second caller loaded nothing itself
    SetADSyncLoadHookForTests(nullptr);
    Gate = nullptr;
}

// A second edit of syncad.dat is read, rather than the first one's list kept
// until the next edit: within the two seconds of one DOS date-time, and
// within one clock tick (the same time stamp, another size: an editor that
// empties the file, then writes it).
TEST_F(LDAPSyncFiles, AnEditWithinTwoSecondsIsRead) {
    const std::string path = P("syncad.dat");
    // 1,700,000,000 is even, so both times share one two-second slot.
    const TFileTime first = UnixTimeToFileTime(1700000000, 100000000);
    struct Case {
        TFileTime Second;
        const char* Host;  // of the second edit: "dc222" keeps the file's size
    };
    for (const Case& c : {Case{first + 10000000, "dc222"}, Case{first, "dc22"}}) {
        SCOPED_TRACE(c.Host);
        ASSERT_EQ(FileTimeToDosDateTime(first), FileTimeToDosDateTime(c.Second));
        Put("syncad.dat", "<DOMAINS><D><DOMAIN>example.com</DOMAIN><HOST>dc1</HOST></D></DOMAINS>");
        ASSERT_TRUE(SetFileLastWriteTime(path, false, first));
        EXPECT_TRUE(LoadADSyncSettings(""));
        EXPECT_FALSE(LoadADSyncSettings(""));
        Put("syncad.dat", std::string("<DOMAINS><D><DOMAIN>other.com</DOMAIN><HOST>") + c.Host + "</HOST></D></DOMAINS>");
        ASSERT_TRUE(SetFileLastWriteTime(path, false, c.Second));
        EXPECT_TRUE(LoadADSyncSettings(""));
        TADDomain found;
        EXPECT_EQ(FindADDomain("other.com", found), 0);
        EXPECT_EQ(found.Host, c.Host);
        EXPECT_EQ(FindADDomain("example.com", found), -1);
    }
}

TEST_F(LDAPSyncFiles, SlapdConfAsATable) {
    struct Case {
        std::string Text;
        std::string Base, User, Pass;
    };
    const std::string longValue(400, 'v');
    const Case Cases[] = {
        {"suffix \"dc=example,dc=com\"\nrootdn\t\"cn=admin,dc=example,dc=com\"\nrootpw  secret \n",
         "dc=example,dc=com", "cn=admin,dc=example,dc=com", "secret"},
        {"SUFFIX dc=a\nsuffix dc=b\n\n  # rootdn x\nrootpw \"\"\n", "dc=b", "", ""},
        {"suffix \" spaced \" \nrootdn \"half\n", "spaced", "half", ""},
        {"suffix " + longValue + "\n", std::string(255, 'v'), "", ""},
        {"suffix\nrootdn\n", "", "", ""},
    };
    int n = 0;
    for (const Case& C : Cases) {
        const std::string name = "slapd" + std::to_string(++n) + ".conf";
        Put(name, C.Text);
        TLDAPInfo info;
        EXPECT_TRUE(ReadSlapdConf(P(name), info)) << C.Text;
        EXPECT_EQ(info.Base, C.Base) << C.Text;
        EXPECT_EQ(info.User, C.User) << C.Text;
        EXPECT_EQ(info.Pass, C.Pass) << C.Text;
        EXPECT_FALSE(info.Server.empty());
        // Read again unchanged: the kept values.
        TLDAPInfo again;
        EXPECT_FALSE(ReadSlapdConf(P(name), again));
        EXPECT_EQ(again.Base, C.Base);
    }
    TLDAPInfo none;
    EXPECT_FALSE(ReadSlapdConf(P("nothing.conf"), none));
    EXPECT_TRUE(none.Base.empty());
}

// Against a private slapd.
class LDAPSyncAgainstSlapd : public testing::AccountsTest {
protected:
    static void SetUpTestSuite() {
        if (testing::SlapdInstalled()) Server = new TSlapdServer;
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        AccountsTest::SetUp();
        if (!testing::SlapdInstalled()) GTEST_SKIP() << "no " << testing::SlapdProgram;
        ASSERT_TRUE(Server->Running()) << Server->Error();
        InstallDomains({"example.com"});
        InitLDAPSyncUnit();
        SetFullNameSplitHook(testing::SplitAtLastBlank);
        TDirLines::Clear();
        SetDirectoryLogHook(TDirLines::Hook);
        SetLDAPTimeouts(10000, 30000);
    }
    void TearDown() override {
        SetDirectoryLogHook(nullptr);
        SetFullNameSplitHook(nullptr);
        SetListFileMatchHook(nullptr);
        SetLDAPTimeouts(10000, 30000);
        AccountsTest::TearDown();
    }
    void WriteSyncAD(const std::string& Base, const std::string& Pass = TSlapdServer::AdminPassword) {
        Put("syncad.dat", "<DOMAINS><X><DOMAIN>example.com</DOMAIN><HOST>" + Server->URL() + "</HOST><USER>" +
                              TSlapdServer::Admin + "</USER><PASS>" + Pass + "</PASS><DN>" + Base +
                              "</DN></X></DOMAINS>");
    }
    void UseSyncServer(const std::string& Base) {
        TmailStructure& s = MailSettings();
        s.LDAPSyncServer = Server->URL();
        s.LDAPSyncBaseDN = Base;
        s.LDAPSyncBindDN = std::string(TSlapdServer::Admin);
        s.LDAPSyncPassword = std::string(TSlapdServer::AdminPassword);
    }
    static TUserSetting Account(const std::string& Aliases, const std::string& Name) {
        TUserSetting u = testing::MakeUser(Aliases, "pw");
        u.Name = Name;
        return u;
    }
    // Users below a branch of their own, each with mail and a unicodePwd to overwrite.
    std::string LoadUsers(const std::string& Branch, const std::vector<std::pair<std::string, std::string>>& Users) {
        Server->Load(std::string("dn: ") + TSlapdServer::Suffix +
                     "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n");
        std::string ldif = "dn: ou=" + Branch + "," + TSlapdServer::Suffix + "\nobjectClass: organizationalUnit\nou: " +
                           Branch + "\n\n";
        for (const auto& [cn, mail] : Users)
            ldif += "dn: cn=" + cn + ",ou=" + Branch + "," + TSlapdServer::Suffix +
                    "\nobjectClass: inetOrgPerson\nobjectClass: corvaneDirectoryUser\ncn: " + cn + "\nsn: " + cn +
                    "\nmail: " + mail + "\nunicodePwd: old\n\n";
        EXPECT_EQ(Server->Load(ldif), "");
        return "ou=" + Branch + "," + TSlapdServer::Suffix;
    }
    std::string PasswordOf(const std::string& Base, const std::string& CN) {
        const TPeerAnswer a = Server->Read(Base, "(cn=" + CN + ")");
        if (a.Entries.size() != 1) return "<" + std::to_string(a.Entries.size()) + " entries>";
        const auto v = a.Entries[0].Values("unicodePwd");
        return v.empty() ? "" : v[0];
    }

    static TSlapdServer* Server;
};

TSlapdServer* LDAPSyncAgainstSlapd::Server = nullptr;

TEST_F(LDAPSyncAgainstSlapd, ChangeADPasswordWritesTheQuotedUTF16Password) {
    const std::string base = LoadUsers("pw1", {{"ann", "ann@example.com"}, {"sup", "support-desk@example.com"},
                                               {"twin1", "twin@example.com"}, {"twin2", "twin@example.com"}});
    WriteSyncAD(base);
    const std::string password = "N\xC3\xABw-P\xE2\x82\xAC";  // Nëw-P€
    ASSERT_TRUE(ChangeADPassword("example.com", "ann@example.com", password)) << TDirLines::Joined();
    EXPECT_EQ(PasswordOf(base, "ann"), UTF16LE(u"\"N\u00EBw-P\u20AC\""));
    // The password never reaches the log.
    const std::string lines = TDirLines::Joined();
    EXPECT_EQ(lines.find("w-P"), std::string::npos) << lines;
    EXPECT_NE(lines.find("unicodePwd::*) = 0"), std::string::npos) << lines;

    // A pattern in the address finds no one; two entries of one address are
    // not told apart; no entry, no change.
    EXPECT_FALSE(ChangeADPassword("example.com", "support-*@example.com", "x"));
    EXPECT_EQ(PasswordOf(base, "sup"), "old");
    EXPECT_FALSE(ChangeADPassword("example.com", "twin@example.com", "x"));
    EXPECT_EQ(PasswordOf(base, "twin1"), "old");
    EXPECT_EQ(PasswordOf(base, "twin2"), "old");
    EXPECT_FALSE(ChangeADPassword("example.com", "nobody@example.com", "x"));
    EXPECT_FALSE(ChangeADPassword("other.com", "ann@example.com", "x"));
    // A wrong bind password.
    WriteSyncAD(base, "wrong");
    Put("syncad.dat", Get("syncad.dat") + " ");  // a new size; the stamp may be the same second
    LoadADSyncSettings(P("x-none"));              // forget the last load
    EXPECT_FALSE(ChangeADPassword("example.com", "ann@example.com", "again"));
    EXPECT_EQ(PasswordOf(base, "ann"), UTF16LE(u"\"N\u00EBw-P\u20AC\""));
    EXPECT_NE(TDirLines::Joined().find("Could not connect/authenticate"), std::string::npos);
}

// The directory keeps passwords as UTF-16: a password that is not UTF-8
// cannot be stored as it is typed, so it is refused and the old one stays.
TEST_F(LDAPSyncAgainstSlapd, ChangeADPasswordRefusesAPasswordThatIsNotUTF8) {
    const std::string base = LoadUsers("pw2", {{"ann", "ann@example.com"}});
    WriteSyncAD(base);
    const struct {
        const char* Name;
        std::string Password;
    } cases[] = {
        {"Latin-1 letter", "caf\xE9"},
        {"cut sequence", "ab\xE2\x82"},
        {"overlong slash", "a\xC0\xAF"},
        {"surrogate", "\xED\xA0\x80x"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"lone continuation", "\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ChangeADPassword("example.com", "ann@example.com", c.Password)) << c.Name;
        EXPECT_EQ(PasswordOf(base, "ann"), "old") << c.Name;
    }
    EXPECT_NE(TDirLines::Joined().find("is not valid UTF-8"), std::string::npos) << TDirLines::Joined();
    // The largest code point and a four-byte letter are well formed.
    ASSERT_TRUE(ChangeADPassword("example.com", "ann@example.com", "\xF0\x9F\x94\x91\xF4\x8F\xBF\xBF"));
    EXPECT_EQ(PasswordOf(base, "ann"), UTF16LE(u"\"\U0001F511\U0010FFFF\""));
}

// A rename whose fallback add cannot be written (its branch does not exist
// and is no dc= parent that could be made) leaves nothing in the directory
// and is reported as not performed.
TEST_F(LDAPSyncAgainstSlapd, ARenameWhoseAddFailsIsNoSuccess) {
    UseSyncServer("ou=nowhere,dc=m9,%domain_dc%");
    const TUserSetting bob = Account("bob", "Bob Brown"), bobby = Account("bobby", "Bob Brown");
    testing::TLogCapture::Clear();
    EXPECT_FALSE(SyncAccountToLDAP(bob, bobby, "example.com", 1));
    EXPECT_TRUE(Server->Read(TSlapdServer::Suffix, "(mail=bobby@example.com)").Entries.empty());
    const std::string log = testing::TLogCapture::Joined();
    EXPECT_NE(log.find("AD synchronization of bobby was not performed"), std::string::npos) << log;
    EXPECT_EQ(log.find("suceeded"), std::string::npos) << log;
}

TEST_F(LDAPSyncAgainstSlapd, AccountsMirroredInEveryMode) {
    UseSyncServer("dc=m0,%domain_dc%");
    const std::string base = "dc=m0,dc=example,dc=com";
    const TUserSetting ann = Account("ann;anna", "Ann Smith");
    // Mode 0 adds, creating the missing dc= parent.
    ASSERT_TRUE(SyncAccountToLDAP(ann, ann, "example.com", 0)) << testing::TLogCapture::Joined();
    TPeerAnswer a = Server->Read(base, "(objectClass=inetOrgPerson)");
    ASSERT_EQ(a.Entries.size(), 1u) << a.Error;
    EXPECT_EQ(a.Entries[0].Values("cn"), std::vector<std::string>{"Ann Smith"});
    EXPECT_EQ(a.Entries[0].Values("sn"), std::vector<std::string>{"Smith"});
    EXPECT_EQ(a.Entries[0].Values("givenName"), std::vector<std::string>{"Ann"});
    EXPECT_EQ(a.Entries[0].Values("mail"), (std::vector<std::string>{"ann@example.com", "anna@example.com"}));

    // Mode 1, same RDN: the listed attributes are replaced.
    TUserSetting changed = Account("ann;annie", "Ann Smith");
    ASSERT_TRUE(SyncAccountToLDAP(ann, changed, "example.com", 1));
    a = Server->Read(base, "(objectClass=inetOrgPerson)");
    ASSERT_EQ(a.Entries.size(), 1u);
    EXPECT_EQ(a.Entries[0].Values("mail"), (std::vector<std::string>{"ann@example.com", "annie@example.com"}));

    // Mode 1, new name: renamed.
    const TUserSetting renamed = Account("ann", "Ann Jones");
    ASSERT_TRUE(SyncAccountToLDAP(changed, renamed, "example.com", 1));
    a = Server->Read(base, "(objectClass=inetOrgPerson)");
    ASSERT_EQ(a.Entries.size(), 1u);
    EXPECT_EQ(a.Entries[0].Values("cn"), std::vector<std::string>{"Ann Jones"});
    EXPECT_EQ(a.Entries[0].Values("sn"), std::vector<std::string>{"Jones"});

    // Mode 1 when the old entry is gone: the rename falls back to an add.
    const TUserSetting bob = Account("bob", "Bob Brown"), bobby = Account("bobby", "Bob Brown");
    ASSERT_TRUE(SyncAccountToLDAP(bob, bobby, "example.com", 1));
    EXPECT_EQ(Server->Read(base, "(mail=bobby@example.com)").Entries.size(), 1u);
    // Same RDN and the entry missing: added.
    const TUserSetting cid = Account("cid", "Cid");
    ASSERT_TRUE(SyncAccountToLDAP(cid, cid, "example.com", 1));
    a = Server->Read(base, "(mail=cid@example.com)");
    ASSERT_EQ(a.Entries.size(), 1u);
    EXPECT_TRUE(a.Entries[0].Values("givenName").empty());

    // Mode 2 deletes; a second delete fails.
    ASSERT_TRUE(SyncAccountToLDAP(renamed, renamed, "example.com", 2));
    EXPECT_FALSE(SyncAccountToLDAP(renamed, renamed, "example.com", 2));
    EXPECT_TRUE(Server->Read(base, "(cn=Ann Jones)").Entries.empty());
    const std::string log = testing::TLogCapture::Joined();
    EXPECT_NE(log.find("AD synchronization of ann suceeded."), std::string::npos) << log;
    EXPECT_NE(log.find("AD synchronization of ann was not performed"), std::string::npos) << log;

    // Not a user, or no name: nothing, not logged.
    testing::TLogCapture::Clear();
    TUserSetting list = testing::MakeRecord(aaMailingList, "list");
    list.Name = std::string("List");
    EXPECT_FALSE(SyncAccountToLDAP(list, list, "example.com", 0));
    const TUserSetting nameless = Account("n", ";x");
    EXPECT_FALSE(SyncAccountToLDAP(nameless, nameless, "example.com", 0));
    EXPECT_TRUE(testing::TLogCapture::Lines().empty());
}

TEST_F(LDAPSyncAgainstSlapd, NamesCannotReshapeTheEntry) {
    UseSyncServer("dc=m1,%domain_dc%");
    const std::string base = "dc=m1,dc=example,dc=com";
    struct Case {
        const char* Alias;
        std::string Name;
    };
    const Case Cases[] = {
        {"plus", "Ann+mail=boss@example.com"},
        {"lf", "Eve\r\nmail: boss@example.com"},
        {"lead", " #Lead; Sp "},
        {"quote", "\"Q\" <q>"},
    };
    for (const Case& C : Cases) {
        const TUserSetting u = Account(C.Alias, C.Name);
        ASSERT_TRUE(SyncAccountToLDAP(u, u, "example.com", 0)) << C.Name << testing::TLogCapture::Joined();
        const TPeerAnswer a = Server->Read(base, std::string("(mail=") + C.Alias + "@example.com)");
        ASSERT_EQ(a.Entries.size(), 1u) << C.Name;
        const std::string cn = GetToken(C.Name, 0, ';');
        EXPECT_EQ(a.Entries[0].Values("cn"), std::vector<std::string>{cn}) << C.Name;
        EXPECT_EQ(a.Entries[0].Values("mail"), std::vector<std::string>{std::string(C.Alias) + "@example.com"});
        EXPECT_EQ(GetDNAttributeValue(a.Entries[0].DN, "cn"), cn) << a.Entries[0].DN;
    }
    EXPECT_TRUE(Server->Read(base, "(mail=boss@example.com)").Entries.empty());
}

bool ListsEverything(const std::string&, const std::string&) { return true; }
bool ListsNothing(const std::string&, const std::string&) { return false; }

TEST_F(LDAPSyncAgainstSlapd, BypassListSilentServerAndNoDirectory) {
    UseSyncServer("dc=m2,%domain_dc%");
    const std::string base = "dc=m2,dc=example,dc=com";
    const TUserSetting u = Account("dan", "Dan");
    Put("ldapbypass.dat", "dan@example.com\n");
    EXPECT_FALSE(SyncAccountToLDAP(u, u, "example.com", 0));  // no matcher: no mirroring at all
    EXPECT_NE(testing::TLogCapture::Joined().find("ldapbypass.dat"), std::string::npos);
    SetListFileMatchHook(ListsEverything);
    EXPECT_FALSE(SyncAccountToLDAP(u, u, "example.com", 0));
    EXPECT_TRUE(Server->Read(base, "(mail=dan@example.com)").Entries.empty());
    SetListFileMatchHook(ListsNothing);
    EXPECT_TRUE(SyncAccountToLDAP(u, u, "example.com", 0));

    // A server that accepts and never answers: the save gives up, and lock 1
    // is free again for the next one.
    TSilentListener silent;
    SetLDAPTimeouts(500, 500);
    MailSettings().LDAPSyncServer = "127.0.0.1:" + std::to_string(silent.Port());
    EXPECT_FALSE(SyncAccountToLDAP(u, u, "example.com", 0));
    std::atomic<bool> done{false};
    std::thread other([&] {
        TNamedLockGuard lock(1, "test");
        done = true;
    });
    other.join();
    EXPECT_TRUE(done);
    // No directory configured at all.
    MailSettings().LDAPSyncServer = std::string();
    SetInstallPath(InsideDir + "\\none\\");
    EXPECT_FALSE(SyncAccountToLDAP(u, u, "example.com", 0));
}

TEST_F(LDAPSyncAgainstSlapd, DirectoryAccountLogsIn) {
    const std::string base = LoadUsers("login", {{"dora", "dora@example.com"}});
    ASSERT_EQ(Server->Load("dn: cn=erin," + base + "\nobjectClass: inetOrgPerson\ncn: erin\nsn: e\n"
                           "userPassword: Erin-Pass1\n"),
              "");
    TUserSetting erin = testing::MakeUser("erin", "");
    erin.AuthMode = amAD;
    erin.AuthModeValue = Server->URL() + ";cn=erin," + base;
    EXPECT_TRUE(RemoteAuthenticate(erin, "Erin-Pass1", "example.com")) << TDirLines::Joined();
    EXPECT_FALSE(RemoteAuthenticate(erin, "wrong", "example.com"));
    erin.AuthModeValue = Server->SecureURL() + ";cn=erin," + base;
    EXPECT_TRUE(RemoteAuthenticate(erin, "Erin-Pass1", "example.com")) << TDirLines::Joined();
    // A whole log-in of the stored account.
    erin.MailBox = std::string("erin");
    erin.MailBoxPath = std::string("example.com\\erin");
    Put("example.com/users.cfg", testing::StoredRecords({erin}));
    for (const auto& [password, accepted] : {std::pair<const char*, bool>{"Erin-Pass1", true}, {"nope", false}}) {
        TUserSetting found{};
        std::string domain;
        EXPECT_EQ(AuthenticateUser(amtPlain, "erin@example.com", password, "", found, domain, "", true, false, false,
                                   nullptr, -1, "test"),
                  accepted)
            << password;
        if (accepted) {
            EXPECT_EQ(domain, "example.com");
        }
    }
    FiniAccountCaches();
    const std::string lines = TDirLines::Joined();
    EXPECT_EQ(lines.find("Erin-Pass1"), std::string::npos) << lines;
    EXPECT_NE(lines.find("result=0 [49, "), std::string::npos) << lines;
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Saving accounts: the directory password of an amAD user, and the mirror.
TEST_F(LDAPSyncAgainstSlapd, SavingAccountsReachesTheDirectory) {
    const std::string base = LoadUsers("save", {{"gil", "gil@example.com"}});
    WriteSyncAD(base);
    TUserSetting gil = Account("gil", "Gil Gray");
    gil.AuthMode = amAD;
    gil.Password = std::string("first");
    Put("example.com/users.cfg", testing::StoredRecords({gil}));
    struct Case {
        const char* Password;
        bool Keep, Skip, Stop, NoDirectory;
        bool Saved;
        const char* InDirectory;  // the directory's password afterwards
    };
    const Case Cases[] = {
        {"second", false, false, true, false, true, "second"},
        {"kept", true, false, true, false, true, "second"},     // KeepDirectoryPassword
        {"skipped", false, true, true, false, true, "second"},  // SkipADPasswordChange
        {"refused", false, false, true, true, false, "second"}, // no directory, stop: not saved
        {"warned", false, false, false, true, true, "second"},  // no directory, go on
    };
    for (const Case& C : Cases) {
        MailSettings().SkipADPasswordChange = C.Skip;
        if (C.NoDirectory) {
            Put("syncad.dat", "<DOMAINS/>");
            LoadADSyncSettings(P("x-none"));  // the rewrite may keep the time stamp
        }
        TUserSetting changed = gil;
        changed.Password = std::string(C.Password);
        int32_t index = 0;
        testing::TLogCapture::Clear();
        EXPECT_EQ(SaveAccount("example.com", changed, index, "test", C.Keep, C.Stop), C.Saved) << C.Password;
        TUserSetting stored{};
        ReadAccountRecordAt("example.com", stored, 0);
        EXPECT_EQ(stored.Password.Str() == C.Password, C.Saved) << C.Password;
        EXPECT_EQ(PasswordOf(base, "gil"), UTF16LE(std::u16string(u"\"") +
                                                   std::u16string(C.InDirectory, C.InDirectory + std::strlen(C.InDirectory)) +
                                                   u"\""))
            << C.Password;
        if (C.NoDirectory) {
            EXPECT_NE(testing::TLogCapture::Joined().find("Can not change user password in AD"), std::string::npos);
        }
        if (C.Saved) gil = stored;
    }
    MailSettings().SkipADPasswordChange = 0;

    // With LDAPSyncAccounts a saved user is mirrored.
    UseSyncServer("dc=save,%domain_dc%");
    MailSettings().LDAPSyncAccounts = 1;
    TUserSetting hal = Account("hal", "Hal Hill");
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.com", hal, index, "test", false, false));
    const TPeerAnswer a = Server->Read("dc=save,dc=example,dc=com", "(mail=hal@example.com)");
    ASSERT_EQ(a.Entries.size(), 1u) << testing::TLogCapture::Joined();
    EXPECT_EQ(a.Entries[0].Values("sn"), std::vector<std::string>{"Hill"});
}

}  // namespace
}  // namespace corvane
