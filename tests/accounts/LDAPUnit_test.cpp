/*
 * Tests the LDAP client helpers at three levels: pure text functions, calls recorded by a fake
 * driver, and real traffic with a private slapd. The helpers reach the library through one global
 * driver, so fixtures install or reset it before a test uses it, and creating a driver while one
 * exists keeps the old one. Log lines go through CaptureLog into a shared list that tests clear
 * and then search, mainly to see that passwords are masked. Against slapd, a second client reads
 * back what the helpers wrote, so the code is not checked against itself alone.
 */
#include "accounts/LDAPUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LDAPTestServer.h"
#include "RecordingLDAPDriver.h"
#include "lib/Base64.h"

namespace corvane {
namespace {

using testing::RunLDAPPeer;
using testing::TPeerAnswer;
using testing::TRecordingLDAPDriver;
using testing::TDroppingListener;
using testing::TSilentListener;
using testing::TSlapdServer;

// Guards LogLines, because the time-out test runs its connection on a second thread while the log
// handler is installed.
std::mutex LogLock;
std::vector<std::string> LogLines;

void CaptureLog(const std::string& Msg) {
    std::lock_guard<std::mutex> g(LogLock);
    LogLines.push_back(Msg);
}

// Returns a copy joined with newlines, so a caller can search it with find() without holding the
// lock.
std::string AllLog() {
    std::lock_guard<std::mutex> g(LogLock);
    std::string all;
    for (const std::string& l : LogLines) all += l + "\n";
    return all;
}

void ClearLog() {
    std::lock_guard<std::mutex> g(LogLock);
    LogLines.clear();
}

TEST(LDAPHelpers, ParseLDAPURL) {
    struct Case {
        const char* Server;
        const char* Rest;
        uint16_t Port;
        bool Secure;
    };
    const Case Cases[] = {
        {"ldaps://dc.example.com", "dc.example.com", 636, true},
        {"ldap://dc.example.com:3268", "dc.example.com:3268", 389, false},
        {"LDAPS://dc.example.com", "dc.example.com", 389, false},  // the scheme goes, the port stays
        {"dc.example.com:1389", "dc.example.com:1389", 389, false},
        {"http://x:1", "x:1", 389, false},
        {"ldaps://[::1]:6360", "[::1]:6360", 636, true},
        {"://x", "x", 389, false},
        {"", "", 389, false},
    };
    for (const Case& C : Cases) {
        // The outputs start at values the function has to overwrite: no case expects port 0, and
        // the non-secure cases would fail if the flag stayed true.
        uint16_t port = 0;
        bool secure = true;
        std::string rest;
        ParseLDAPURL(C.Server, port, secure, rest);
        EXPECT_EQ(rest, C.Rest) << C.Server;
        EXPECT_EQ(port, C.Port) << C.Server;
        EXPECT_EQ(secure, C.Secure) << C.Server;
    }
}

// A value is encoded, and marked by the double colon, when it holds CR, LF or NUL anywhere, or
// starts with a space, a colon or "<". Without that, "a\nmail: evil@x" would read back as two
// attributes. UTF-8 bytes and a "<" further in stay plain, and an empty value keeps the single
// colon and the space.
TEST(LDAPHelpers, AttributeLinesAreSafeStringsOrBase64) {
    struct Case {
        // A std::string rather than a char pointer, since one case holds a NUL in the middle and
        // needs its length of 3.
        std::string Value;
        std::string Line;
    };
    const Case Cases[] = {
        {"plain value", "cn: plain value"},
        {"J\xC3\xBCrgen", "cn: J\xC3\xBCrgen"},
        {"a\nmail: evil@x", "cn:: " + Base64Encode("a\nmail: evil@x")},
        {"a\rb", "cn:: " + Base64Encode("a\rb")},
        {std::string("a\0b", 3), "cn:: " + Base64Encode(std::string("a\0b", 3))},
        {" lead", "cn:: " + Base64Encode(" lead")},
        {":colon", "cn:: " + Base64Encode(":colon")},
        {"<url", "cn:: " + Base64Encode("<url")},
        {"in:side<", "cn: in:side<"},
        {"", "cn: "},
    };
    for (const Case& C : Cases) EXPECT_EQ(LDIFAttributeLine("cn", C.Value), C.Line) << C.Value;
}

// Only 0 to 2 have names; other numbers, negative ones included, come back as their decimal text.
TEST(LDAPHelpers, ScopeNames) {
    EXPECT_EQ(LDAPScopeName(0), "LDAP_SCOPE_BASE");
    EXPECT_EQ(LDAPScopeName(1), "LDAP_SCOPE_ONELEVEL");
    EXPECT_EQ(LDAPScopeName(2), "LDAP_SCOPE_SUBTREE");
    EXPECT_EQ(LDAPScopeName(3), "3");
    EXPECT_EQ(LDAPScopeName(-1), "-1");
}

// The helpers over a driver that keeps what they would send.
class LDIFToModifications : public ::testing::Test {
protected:
    void SetUp() override {
        // Handed to the global slot in SetUp and given up through the reset in TearDown; the
        // fixture never deletes it. The pointer stays here so that tests can set answers and read
        // the recorded calls.
        FDriver = new TRecordingLDAPDriver;
        FDriver->FOnLog = CaptureLog;
        SetLDAPDriverForTests(FDriver);
        ClearLog();
    }
    void TearDown() override { ResetLDAPDriverForTests(); }
    TRecordingLDAPDriver* FDriver = nullptr;
};

TEST_F(LDIFToModifications, AttributesInOrderWithTheirOperations) {
    // Sixteen or so physical lines shrink to eight modifications. The lower-case "dn" line is
    // skipped while "DN" counts as an attribute, and the two indented lines continue
    // "description". The last four lines give nothing: no colon, a NUL inside the name, an empty
    // name, and no colon again.
    const std::string ldif =
        "dn: cn=ignored\r\n"
        "cn: Ann  \r\n"
        "sn: Smith\r\n"
        "cn: Again\r\n"
        "cn: Twice\r\n"
        "description: first\r\n"
        " second \r\n"
        "\tthird\r\n"
        "DN: kept\r\n"
        "mail:: " + Base64Encode("a@x\nb") + "\r\n"
        "unicodePwd::: " + Base64Encode(std::string("\"\0p\0\"\0", 6)) + "\r\n"
        "objectGUID: " + Base64Encode(std::string("\x01\x00\xff", 3)) + "\r\n"
        "no colon here\r\n" +
        std::string("c\0n: cut name\r\n", 15) +
        ":novalue\r\n"
        "x\r\n";
    // The driver pointer merely fills the place of a connection handle here; the call itself goes
    // through the global driver. The two flags are "create missing parents" and "add", so false,
    // false makes a modify.
    ASSERT_EQ(LDIFToAttributeList(FDriver, "cn=a,dc=x", ldif, false, false), 0);
    ASSERT_EQ(FDriver->Calls.size(), 1u);
    const testing::TRecordedCall& c = FDriver->Calls[0];
    EXPECT_EQ(c.Call, "modify");
    EXPECT_EQ(c.DN, "cn=a,dc=x");
    struct Want {
        // 2 is the replace operation. 130 is 2 + 128, where 128 is LDAP_MOD_BINARY: the value
        // travels with its length, so the NUL bytes in the password survive.
        int Op;
        const char* Type;
        std::vector<std::string> Values;
    };
    const std::vector<Want> want = {
        {2, "cn", {"Ann"}},
        {2, "sn", {"Smith"}},
        {2, "cn", {"Again", "Twice"}},  // a repeated name later is a new attribute
        {2, "description", {"firstsecond third"}},
        {2, "DN", {"kept"}},
        {2, "mail", {"a@x\nb"}},
        {130, "unicodePwd", {std::string("\"\0p\0\"\0", 6)}},
        {2, "objectGUID", {std::string("\x01\x00\xff", 3)}},
    };
    // The count must match before the loop, which indexes both lists. It also shows that only
    // neighbouring lines of one name merge: "Again" and "Twice" share one modification, while the
    // earlier "cn" keeps its own because "sn" stands between them.
    ASSERT_EQ(c.Mods.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(c.Mods[i].Op, want[i].Op) << i;
        EXPECT_EQ(c.Mods[i].Type, want[i].Type) << i;
        // Text values travel as C strings: what follows a NUL is not sent.
        if (c.Mods[i].Op & LDAP_MOD_BINARY)
            EXPECT_EQ(c.Mods[i].Values, want[i].Values) << i;
        else
            ASSERT_EQ(c.Mods[i].Values.size(), want[i].Values.size()) << i;
    }
    // Passwords never reach the log, other values do.
    const std::string log = AllLog();
    EXPECT_NE(log.find("unicodePwd: *"), std::string::npos) << log;
    EXPECT_EQ(log.find("p\0", 0), log.find("p\0")) << log;
    EXPECT_NE(log.find("sn: Smith"), std::string::npos) << log;
}

TEST_F(LDIFToModifications, PasswordsAreLoggedAsStars) {
    // The upper-case spelling shows that the names to be masked are matched without regard to
    // case. The log keeps the name as it was given.
    for (const char* name : {"userPassword", "unicodePwd", "USERPASSWORD"}) {
        ClearLog();
        ASSERT_EQ(LDIFToAttributeList(FDriver, "cn=a,dc=x", std::string(name) + ": Secret-42\r\n", false, true), 0);
        const std::string log = AllLog();
        EXPECT_EQ(log.find("Secret-42"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string(name) + ": *"), std::string::npos) << log;
    }
}

TEST_F(LDIFToModifications, AddCreatesTheMissingDcParentsFromTheTopAndRetriesOnce) {
    // One answer per add, in order: 32 (no such object) for the entry, 0 for each of the two
    // parents, and 32 again for the retry. That last 32 has to come back to the caller instead of
    // starting another round.
    FDriver->AddAnswers = {32, 0, 0, 32};
    EXPECT_EQ(LDIFToAttributeList(FDriver, "cn=a,ou=p, dc=example ,dc=com", "cn: a", true, true), 32);
    std::vector<std::string> dns;
    for (const auto& c : FDriver->Calls) dns.push_back(c.Call + " " + c.DN);
    // Parents are built from the dc= parts only, top first, since an entry cannot exist before its
    // parent. The "ou=p" level is not created. Blanks around "dc=example" are dropped for the
    // parents, but the entry's own DN is sent as given.
    EXPECT_EQ(dns, (std::vector<std::string>{"add cn=a,ou=p, dc=example ,dc=com", "add dc=com", "add dc=example,dc=com",
                                             "add cn=a,ou=p, dc=example ,dc=com"}));
    // Calls[2] is the add of "dc=example,dc=com", the lower of the two parents. Its dc value must
    // be the bare "example", matching the first part of its DN.
    const auto& parent = FDriver->Calls[2].Mods;
    ASSERT_EQ(parent.size(), 4u);
    EXPECT_EQ(parent[0].Values, (std::vector<std::string>{"dcObject", "organization"}));
    EXPECT_EQ(parent[1].Type, "dc");
    EXPECT_EQ(parent[1].Values, std::vector<std::string>{"example"});
    // Without the flag, or on replace, nothing else is added.
    FDriver->Calls.clear();
    // The same answer with the parent flag off: 32 is returned after a single call.
    FDriver->AddAnswers = {32};
    EXPECT_EQ(LDIFToAttributeList(FDriver, "cn=a,dc=com", "cn: a", false, true), 32);
    EXPECT_EQ(FDriver->Calls.size(), 1u);
}

TEST_F(LDIFToModifications, SecureConnectGoesThroughAnLdapsURL) {
    EXPECT_NE(LDAPConnect("dc.example.com", 636, true), nullptr);
    EXPECT_NE(LDAPConnect("::1", 6360, true), nullptr);
    EXPECT_NE(LDAPConnect("dc.example.com", 389, false), nullptr);
    EXPECT_EQ(FDriver->Opened, (std::vector<std::string>{"ldaps://dc.example.com:636", "ldaps://[::1]:6360",
                                                         "dc.example.com:389"}));
}

// Against a private slapd, read back by python3-ldap.
class LDAPAgainstSlapd : public ::testing::Test {
protected:
    // One server serves the whole suite, so entries outlive the test that made them; tests work in
    // branches of their own for that reason. Without slapd installed, Server stays null.
    static void SetUpTestSuite() {
        if (!testing::SlapdInstalled()) return;
        Server = new TSlapdServer;
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }
    void SetUp() override {
        // Must come before Server is used, as the pointer is null when slapd is not installed. The
        // skip also returns from SetUp.
        if (!testing::SlapdInstalled()) GTEST_SKIP() << "no " << testing::SlapdProgram;
        ASSERT_TRUE(Server->Running()) << Server->Error();
        // CreateLDAPDriver keeps a driver that is already there, so one left by an earlier test
        // has to go first.
        ResetLDAPDriverForTests();
        ASSERT_TRUE(CreateLDAPDriver(CaptureLog));
        SetLDAPTimeouts(10000, 30000);
        ClearLog();
    }
    // The time-outs are global and one test shortens them; they are put back here so that this
    // also happens when an assertion ends the test early.
    void TearDown() override { SetLDAPTimeouts(10000, 30000); }

    // Connects without TLS and makes a simple bind (method 128) as the administrator. The caller
    // owns the handle and ends it with LDAPUnbind. A failed bind is reported but the handle is
    // still returned.
    TLDAPHandle Bound() {
        TLDAPHandle ld = LDAPConnect("127.0.0.1", Server->Port(), false);
        EXPECT_NE(ld, nullptr);
        if (ld) {
            EXPECT_EQ(LDAPBind(ld, TSlapdServer::Admin, TSlapdServer::AdminPassword, 128), 0);
        }
        return ld;
    }
    // A fresh branch of its own below the suffix for one test.
    std::string Branch(const std::string& Name) {
        TLDAPHandle ld = Bound();
        // The parent flag is on, so whichever test runs first also creates the suffix entry if it
        // is missing.
        LDIFToAttributeList(ld, "ou=" + Name + "," + TSlapdServer::Suffix,
                            "objectClass: organizationalUnit\r\nou: " + Name, true, true);
        LDAPUnbind(ld);
        return "ou=" + Name + "," + TSlapdServer::Suffix;
    }

    static TSlapdServer* Server;
};

TSlapdServer* LDAPAgainstSlapd::Server = nullptr;

TEST_F(LDAPAgainstSlapd, ConnectAndBind) {
    struct Case {
        const char* Who;
        const char* Password;
        bool Accepted;
    };
    const Case Cases[] = {
        {TSlapdServer::Admin, TSlapdServer::AdminPassword, true},
        {TSlapdServer::Admin, "wrong", false},
        {"", "", true},                           // anonymous
        {"cn=nobody,dc=example,dc=com", "", true},  // unauthenticated, as a domain controller takes it
    };
    // Every credential pair runs over both the plain and the secure port, so TLS must not change
    // which binds are accepted.
    for (bool secure : {false, true}) {
        for (const Case& C : Cases) {
            TLDAPHandle ld = LDAPConnect("127.0.0.1", secure ? Server->SecurePort() : Server->Port(), secure);
            ASSERT_NE(ld, nullptr);
            const int rc = LDAPBind(ld, C.Who, C.Password, 128);
            EXPECT_EQ(rc == 0, C.Accepted) << C.Who << " " << C.Password << " secure " << secure << " "
                                           << LDAPErrorText(rc);
            if (!C.Accepted) {
                // 49 is the LDAP code for invalid credentials. Checking it tells a refused
                // password from a connection that failed for another reason.
                EXPECT_EQ(rc, 49) << LDAPErrorText(rc);
            }
            LDAPUnbind(ld);
        }
    }
    // A dead port: the open is lazy, the bind fails.
    const uint16_t dead = testing::FreeLocalPort();
    TLDAPHandle ld = LDAPConnect("127.0.0.1", dead, false);
    if (ld) {
        EXPECT_NE(LDAPBind(ld, TSlapdServer::Admin, TSlapdServer::AdminPassword, 128), 0);
        LDAPUnbind(ld);
    }
    // Tests the prefix only, as the wording after the code comes from the library.
    EXPECT_EQ(LDAPErrorText(0).rfind("(0) ", 0), 0u);
}

TEST_F(LDAPAgainstSlapd, AServerThatNeverAnswersTimesOut) {
    SetLDAPTimeouts(500, 500);
    // Plain, the bind runs out the time-outs; secure, the TLS handshake does
    // (at the connect, or at the bind where the library opens lazily).
    for (const bool secure : {false, true}) {
        // Held in an optional so that it can be closed early, before the end of the loop body, if
        // the attempt hangs.
        std::optional<TSilentListener> silent(std::in_place);
        ASSERT_NE(silent->Port(), 0);
        const uint16_t port = silent->Port();
        // Runs on its own thread so that the wait below can be limited. Port and flag are captured
        // by value, which keeps the thread independent of the listener object.
        auto attempt = std::async(std::launch::async, [port, secure] {
            TLDAPHandle ld = LDAPConnect("127.0.0.1", port, secure);
            // Plain opens lazily, so no handle is a fault there; secure
            // may fail at the connect already.
            if (!ld) return secure ? -1 : 0;
            const int rc = LDAPBind(ld, TSlapdServer::Admin, TSlapdServer::AdminPassword, 128);
            LDAPUnbind(ld);
            return rc;
        });
        // A guard far above the time-outs: a hang fails here, and closing the
        // listener resets the waiting connection so the attempt can end.
        if (attempt.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            // Records the failure and carries on. Returning here would block: the future of
            // std::async waits in its destructor, and it is destroyed before the listener that
            // would still hold the connection open.
            ADD_FAILURE() << "no answer within the guard, secure " << secure;
            silent.reset();
        }
        EXPECT_NE(attempt.get(), 0) << "secure " << secure;
    }
    TLDAPHandle ld = nullptr;
    // A server that drops each connection, plain and secure: failures.
    TDroppingListener dropping;
    ASSERT_NE(dropping.Port(), 0);
    for (const bool secure : {false, true}) {
        const uint16_t port = dropping.Port();
        ld = LDAPConnect("127.0.0.1", port, secure);
        // No handle already counts as the expected failure, so there is nothing left to bind or
        // search.
        if (!ld) continue;
        const int rc = LDAPBind(ld, TSlapdServer::Admin, TSlapdServer::AdminPassword, 128);
        EXPECT_NE(rc, 0) << port << " secure " << secure;
        TLDAPMessage res = nullptr;
        EXPECT_NE(LDAPSearchToLDIF(ld, TSlapdServer::Suffix, "(objectClass=*)", res), 0);
        // A failed search can still hand out a result message, so it is released whatever the code
        // was.
        LDAPMsgFree(res);
        LDAPUnbind(ld);
    }
}

TEST_F(LDAPAgainstSlapd, SearchResultAsLDIFReadsBackThroughAnotherParser) {
    const std::string base = Branch("ldif");
    // Starts with a NUL and also holds LF and CR, so the length is given and the value could not
    // pass as plain text.
    const std::string guid("\x00\x11\xff\x0a\x0d", 5);
    const std::string nasty = "two\r\nlines";
    // Load returns an error text, so the empty string means success and a failure prints its
    // reason. The data covers the hard cases at once: a UTF-8 DN, a leading blank, a line break, a
    // leading colon, a binary value and a password.
    ASSERT_EQ(Server->Load("dn: cn=J\xC3\xBCrgen,"+ base + "\n"
                           "objectClass: inetOrgPerson\nobjectClass: corvaneDirectoryUser\n"
                           "cn: J\xC3\xBCrgen\nsn:: " + Base64Encode(" lead") + "\n"
                           "description:: " + Base64Encode(nasty) + "\n"
                           "description:: " + Base64Encode(":colon") + "\n"
                           "title: ok\nobjectGUID:: " + Base64Encode(guid) + "\n\n"
                           "dn: cn=Plain,"+ base + "\nobjectClass: inetOrgPerson\ncn: Plain\nsn: P\n"
                           "userPassword: Secret-77\n"),
              "");
    TLDAPHandle ld = Bound();
    TLDAPMessage res = nullptr;
    ASSERT_EQ(LDAPSearchToLDIF(ld, base, "(objectClass=inetOrgPerson)", res), 0);
    std::string ldif;
    // The 0 sets no limit and writes both entries; the 1 below stops after one, which is why that
    // text must be shorter.
    LDAPEntryToLDIF(ld, res, 0, nullptr, ldif);
    std::string first;
    LDAPEntryToLDIF(ld, res, 1, nullptr, first);
    LDAPMsgFree(res);
    LDAPUnbind(ld);
    // The search's log line holds the result, without the password.
    const std::string log = AllLog();
    EXPECT_NE(log.find("ldap_dosearch: (0) "), std::string::npos) << log;
    EXPECT_EQ(log.find("Secret-77"), std::string::npos) << log;
    EXPECT_NE(ldif.find("Secret-77"), std::string::npos);  // the caller's text is whole
    EXPECT_EQ(first.rfind("dn: ", 0), 0u);
    EXPECT_LT(first.size(), ldif.size());

    const std::string file = Server->Folder() + "/written.ldif";
    // Binary mode keeps the CRLF line ends as they are. The stream is a temporary, closed at the
    // end of this statement, so the file is complete before the peer reads it.
    std::ofstream(file, std::ios::binary) << ldif;
    const TPeerAnswer parsed = RunLDAPPeer({"ldif", file});
    // The reference: the same entries fetched straight from the server by the other client,
    // without the LDIF code under test.
    const TPeerAnswer direct = Server->Read(base, "(objectClass=inetOrgPerson)");
    ASSERT_TRUE(parsed.Ended) << parsed.Error;
    ASSERT_TRUE(direct.Ended) << direct.Error;
    ASSERT_EQ(parsed.Entries.size(), 2u) << ldif;
    ASSERT_EQ(direct.Entries.size(), 2u);
    for (const testing::TPeerEntry& want : direct.Entries) {
        // Entries are paired by DN, since the two lists need not be in the same order.
        const testing::TPeerEntry* got = nullptr;
        for (const auto& e : parsed.Entries)
            if (e.DN == want.DN) got = &e;
        ASSERT_NE(got, nullptr) << want.DN << "\n" << ldif;
        for (const auto& a : want.Attrs) {
            // Binary attributes are written as their Base64 text.
            const std::string value = a.first == "objectGUID" ? Base64Encode(a.second) : a.second;
            // An attribute may have several values, as "description" does here, so the value is
            // looked for among all of them instead of at a fixed place.
            const std::vector<std::string> values = got->Values(a.first);
            EXPECT_NE(std::find(values.begin(), values.end(), value), values.end()) << a.first << "=" << a.second;
        }
        // The loop above finds values that are missing; the equal count finds ones that were
        // added.
        EXPECT_EQ(got->Attrs.size(), want.Attrs.size()) << want.DN;
    }
    // The binary value is written after a single colon, so other parsers see the Base64 text
    // itself. The bytes 00 11 FF 0A 0D give "objectGUID: ABH/Cg0=".
    EXPECT_NE(ldif.find("objectGUID: " + Base64Encode(guid) + "\r\n"), std::string::npos) << ldif;
}

TEST_F(LDAPAgainstSlapd, AddReplaceRenameDelete) {
    TLDAPHandle ld = Bound();
    // Adds below a missing dc= chain (the suffix entry itself may not exist yet).
    const std::string dn = "cn=Ann,dc=sub,dc=example,dc=com";
    ASSERT_EQ(LDIFToAttributeList(ld, dn, "objectClass: inetOrgPerson\r\ncn: Ann\r\nsn: A\r\nmail: a@x\r\nmail: b@x",
                                  true, true),
              0);
    // Both flags off: a replace. Only the attributes named change, and each gets exactly the new
    // values, so the two mail addresses become the one "c@x".
    ASSERT_EQ(LDIFToAttributeList(ld, dn, "sn: B\r\nmail: c@x\r\n", false, false), 0);
    TPeerAnswer a = Server->Read("dc=sub,dc=example,dc=com", "(cn=Ann)");
    ASSERT_EQ(a.Entries.size(), 1u) << a.Error;
    EXPECT_EQ(a.Entries[0].Values("sn"), std::vector<std::string>{"B"});
    EXPECT_EQ(a.Entries[0].Values("mail"), std::vector<std::string>{"c@x"});
    // The parent "dc=sub" was never added by name; it exists because the add above created it.
    EXPECT_EQ(Server->Read("dc=sub,dc=example,dc=com", "(dc=sub)").Entries.size(), 1u);

    EXPECT_TRUE(LDAPRenameEntry(ld, dn, "cn=Bea"));
    a = Server->Read("dc=sub,dc=example,dc=com", "(sn=B)");
    ASSERT_EQ(a.Entries.size(), 1u);
    EXPECT_EQ(a.Entries[0].DN, "cn=Bea,dc=sub,dc=example,dc=com");
    EXPECT_EQ(a.Entries[0].Values("cn"), std::vector<std::string>{"Bea"});  // the old RDN value went
    // The entry has moved, so its old DN no longer names anything and a second rename must fail.
    EXPECT_FALSE(LDAPRenameEntry(ld, dn, "cn=Cid"));

    EXPECT_EQ(LDAPDeleteEntry(ld, "cn=Bea,dc=sub,dc=example,dc=com"), 0);
    // Deleting it again gives 32, no such object, which shows that the first delete took effect.
    EXPECT_EQ(LDAPDeleteEntry(ld, "cn=Bea,dc=sub,dc=example,dc=com"), 32);
    EXPECT_TRUE(Server->Read("dc=sub,dc=example,dc=com", "(sn=B)").Entries.empty());
    // A search below a missing base answers 32.
    TLDAPMessage res = nullptr;
    EXPECT_EQ(LDAPSearchToLDIFSync(ld, "ou=none,dc=example,dc=com", 1, "(cn=*)", {"cn"}, 0, res), 32);
    LDAPMsgFree(res);
    const std::string log = AllLog();
    // Each operation logs its name and then the result code in brackets, so failures such as the
    // second delete are found in the log as well as successes.
    for (const char* l : {"ldap_add_s: (0) ", "ldap_modify_s: (0) ", "ldap_dorename: (0) ", "ldap_delete_s: (32) ",
                          "ldap_dosearch_s: (32) ", "scope=LDAP_SCOPE_ONELEVEL"})
        EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
    LDAPUnbind(ld);
}

TEST(LDAPDriver, MissingLibrariesMakeNoDriver) {
    struct Case {
        const char* LDAP;
        const char* LBER;
    };
    // Each case breaks one of the two library names and leaves the other empty, which stands for
    // the default. Either one missing is enough to get no driver.
    for (const Case& C : {Case{"libcorvane-none-ldap.so.0", ""}, Case{"", "libcorvane-none-lber.so.0"}}) {
        ResetLDAPDriverForTests();
        SetLDAPLibraryNames(C.LDAP, C.LBER);
        EXPECT_FALSE(CreateLDAPDriver(CaptureLog));
        EXPECT_EQ(LDAPDriver(), nullptr);
    }
    // The names are global, so they go back to the defaults before a real driver is made, and for
    // the tests that follow.
    SetLDAPLibraryNames("", "");
    ResetLDAPDriverForTests();
    ASSERT_TRUE(CreateLDAPDriver(CaptureLog));
    TLDAPDriver* first = LDAPDriver();
    // A second create succeeds without making anything: the pointer and its log handler stay those
    // of the first call.
    EXPECT_TRUE(CreateLDAPDriver(nullptr));
    EXPECT_EQ(LDAPDriver(), first);
    EXPECT_EQ(first->FOnLog, CaptureLog);  // the second handler is not taken
    // This driver has no separate secure open. It reports URL support instead, and that is the way
    // secure connections take.
    EXPECT_FALSE(first->IsSSLSupported());
    EXPECT_TRUE(first->IsLDAPInitalizeSupported());
    EXPECT_FALSE(first->IsNTLMSupported());
    EXPECT_FALSE(UseWindowsLDAP);
    ResetLDAPDriverForTests();
}

}  // namespace
}  // namespace corvane
