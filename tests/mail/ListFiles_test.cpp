// The list-file matcher: every line form as a table of cases over one
// message, includes with their cycles and depth, the ".local.dat" marker,
// sub-addresses, "a:" and "w:" lines answered by a scripted DNS server, the
// port of a real socket, and the address test the directory sync uses.
#include "mail/ListFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "accounts/LDAPSyncUnit.h"
#include "mail/MailHooks.h"
#include "mail/SMTPConnection.h"
#include "net/DNSQueryUnit.h"
#include "net/DNSUnit.h"
#include "net/DnsTestServer.h"
#include "net/SocketsUnit.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

// The DNS client pointed at the scripted server while it lives.
class TDNSSettings {
public:
    // The global DNSProperties points into this object's own FProps, so every lookup of a test has
    // to happen while the object lives. The destructor sets the pointer back to null before FProps
    // goes away.
    explicit TDNSSettings(const std::string& Server) {
        FProps.Retry = 1;
        FProps.Timeout = 5;
        // Without the cache each lookup goes to the scripted server, so an answer kept from
        // elsewhere cannot decide a case.
        FProps.UseCache = false;
        FProps.CacheObject = new TDNSQueryCacheObject;
        FProps.Server[FProps.ServerCount++] = Server;
        DNSProperties = &FProps;
        RecordDNSSuccess();
    }
    ~TDNSSettings() {
        DNSProperties = nullptr;
        RecordDNSSuccess();
    }

private:
    TDNSQueryProperties FProps;
};

// The message a case looks at.
struct TMessage {
    std::string From = "<ann@far.net>";
    std::string Recipients = "<bob@example.com>";
    std::string IP = "192.0.2.7";
    bool Auth = false, LocalIP = false;
};

// One row of a table test. Listed is the expected answer in plain sense, the opposite of what
// CheckListFile returns.
struct TListCase {
    const char* Name;
    std::string List;
    TMessage Message;
    bool Listed;
};

// Writes each list into a file of its own, builds a connection from a TMessage and asks
// CheckListFile about the two. GoogleTest makes a new fixture for each test, so Lists starts at 0
// and Marker at false every time.
class ListFilesTest : public testing::MailDeliveryTest {
protected:
    // ClientSocket is left alone here, which is why the "p:25" case counts as a port without a
    // socket. A test that needs a port sets the socket on the returned connection itself.
    std::unique_ptr<TSMTPConnection> Connection(const TMessage& M) {
        auto c = std::make_unique<TSMTPConnection>();
        c->Public.From = M.From;
        c->Recipient = M.Recipients;
        c->RemoteAddress = M.IP;
        c->Public.Auth = M.Auth;
        c->Public.IsLocalIP = M.LocalIP;
        return c;
    }
    // True when the message is listed in List, written as a list file of
    // its own (the process's small-files cache keeps what it has read).
    bool Listed(const std::string& List, const TMessage& M, const std::string& Address = {}) {
        const std::string name = NextList();
        Put(name, List);
        // The marker's name is the whole list name with the suffix added, for example
        // "list1.dat.local.dat". Its presence is what counts, as the file is written empty.
        if (Marker) Put(name + ".local.dat", "");
        auto c = Connection(M);
        // CheckListFile answers false for a listed message and true for one that may pass, so the
        // result is turned round.
        return !CheckListFile(*c, I(name), Address, {});
    }
    // Counts up before it builds the name, so the first list of a test is list1.dat. The Includes
    // test works out one of these names in advance and depends on this numbering.
    std::string NextList() { return "list" + std::to_string(++Lists) + ".dat"; }
    void RunCases(const std::vector<TListCase>& Cases) {
        for (const TListCase& c : Cases) {
            SCOPED_TRACE(c.Name);
            EXPECT_EQ(Listed(c.List, c.Message), c.Listed);
        }
    }
    static TMessage From(const std::string& F, const std::string& To = "<bob@example.com>") {
        TMessage m;
        m.From = F;
        m.Recipients = To;
        return m;
    }
    int Lists = 0;
    bool Marker = false;
};

TEST_F(ListFilesTest, EveryLineForm) {
    TMessage authenticated, localIP, otherIP;
    // Each variant differs from the default message in one field, so the result of its case hangs
    // on that field alone.
    authenticated.Auth = true;
    localIP.LocalIP = true;
    otherIP.IP = "198.51.100.1";
    // Both long cases use this tail. In the comment case the pattern and its "#" stand in the
    // first 255 bytes, so "far.net" still matches after the cut.
    const std::string longTail(4000, 'x');
    RunCases({
        {"a domain with its at sign: the sender's", "@far.net\n", {}, true},
        {"a domain with its at sign: a recipient's", "@example.com\n", {}, true},
        {"sender only, matching", "s:@far.net\n", {}, true},
        {"sender only, a recipient's domain", "s:@example.com\n", {}, false},
        {"recipients only, matching", "r:example.com\n", {}, true},
        {"recipients only, the sender's domain", "r:far.net\n", {}, false},
        {"an address pattern", "*@FAR.net\n", {}, true},
        {"an address pattern of nobody", "carol@far.net\n", {}, false},
        {"a recipient address, second of two", "r:carol@example.com\n",
         From("<ann@far.net>", "<bob@example.com>;<carol@example.com>"), true},
        {"a domain wildcard", "*.net\n", {}, true},
        {"an IP", "192.0.2.7\n", {}, true},
        {"an IP range", "192.0.2.1-9\n", {}, true},
        {"an IP net", "192.0.2.0/24\n", {}, true},
        {"an IP mask of another net", "198.51.100.*\n", {}, false},
        {"an IP mask", "192.0.2.*\n", {}, true},
        {"another letter: an IP pattern", "x:192.0.2.*\n", {}, true},
        {"another letter on another IP", "x:192.0.2.*\n", otherIP, false},
        {"trusted: authenticated", "t:\n", authenticated, true},
        {"trusted: a local IP", "t:\n", localIP, true},
        {"trusted: neither", "t:\n", {}, false},
        {"trusted, then its rest as an IP", "t:192.0.2.7\n", {}, true},
        {"local sender", "l:\n", From("<ann@example.com>"), true},
        {"local sender: a foreign one", "l:\n", {}, false},
        {"local sender, then its rest as an IP", "l:192.0.2.*\n", {}, true},
        {"port without a socket", "p:25\n", {}, false},
        {"an empty list", "", {}, false},
        {"only a comment", "# far.net\n", {}, false},
        {"only a block comment", "/* far.net */\n", {}, false},
        {"a comment after the pattern", "far.net # the sender\n", {}, true},
        {"a slash comment after the pattern", "far.net // the sender\n", {}, true},
        {"blank and empty lines", "\n   \n\t\nfar.net\n", {}, true},
        {"CR LF lines", "nobody.test\r\nfar.net\r\n", {}, true},
        {"a 4,000-byte line is cut to 255", "far.net #" + longTail + "\n", {}, true},
        {"a 4,000-byte pattern", "*" + longTail + "\n", {}, false},
        {"the null sender", "s:*@*\n", From("<>", "<bob@far.org>"), false},
    });
}

TEST_F(ListFilesTest, TheOnlyRecipientGivenIsTheOneLookedAt) {
    Put("only.dat", "r:carol@far.org\n");
    auto c = Connection(From("<ann@far.net>", "<bob@example.com>"));
    // The message itself goes to bob, so only the address argument can match carol here. It takes
    // the place of the message's recipients and may carry a display name.
    EXPECT_FALSE(CheckListFile(*c, I("only.dat"), "Carol <carol@far.org>", {}));
    EXPECT_TRUE(CheckListFile(*c, I("only.dat"), "dave@far.org", {}));
    // Without one, the recipient being handled counts as well.
    EXPECT_TRUE(CheckListFile(*c, I("only.dat"), {}, {}));
    // Recipient still names bob. The same call passed just above, so the changed answer comes from
    // LastRecipient alone.
    c->LastRecipient = "<carol@far.org>";
    EXPECT_FALSE(CheckListFile(*c, I("only.dat"), {}, {}));
    // A missing list lists nobody.
    EXPECT_TRUE(CheckListFile(*c, I("missing.dat"), {}, {}));
}

TEST_F(ListFilesTest, SubAddressesMatchTheirPlainAddress) {
    MailSettings().SubAddressSeparator = '+';
    EXPECT_TRUE(Listed("r:bob@example.com\n", From("<ann@far.net>", "<bob+news@example.com>")));
    // The sender keeps its sub-address; so does a recipient without a
    // separator configured.
    EXPECT_FALSE(Listed("s:ann@far.net\n", From("<ann+x@far.net>")));
    // A separator of 0 turns the stripping off: "bob+news" is then a different address from "bob".
    MailSettings().SubAddressSeparator = 0;
    EXPECT_FALSE(Listed("r:bob@example.com\n", From("<ann@far.net>", "<bob+news@example.com>")));
}

TEST_F(ListFilesTest, Includes) {
    // Relative names lie in the configuration folder.
    Put("match.dat", "far.net\n");
    Put("none.dat", "nobody.test\n");
    // The files that form a cycle also hold a line matching nobody, so a correct run has to come
    // back from the cycle, read on and answer "not listed".
    Put("self.dat", "{self.dat}\nnobody.test\n");
    // The two files point at each other through both include forms, braces here and "f:" in
    // pong.dat, so the cycle has to be noticed across the forms.
    Put("ping.dat", "{pong.dat}\n");
    Put("pong.dat", "f:ping.dat\nnobody.test\n");
    Put("chain.dat", "{" + I("match.dat") + "}\n");
    // The table is built before RunCases writes any list, so Lists is still 0 in it. "The list
    // itself" is the eighth row and will be written as list8.dat, hence Lists + 8. A row added or
    // removed above it must change that number, or the case includes some other file and no longer
    // tests a list naming itself.
    RunCases({
        {"braces", "{match.dat}\n", {}, true},
        {"f:", "f:match.dat\n", {}, true},
        {"absolute name", "{" + I("match.dat") + "}\n", {}, true},
        {"a list that does not match", "{none.dat}\n", {}, false},
        {"a missing file, then a match", "{missing.dat}\n{}\nfar.net\n", {}, true},
        {"a file that includes itself", "{self.dat}\n", {}, false},
        {"a pair that include each other", "{ping.dat}\n", {}, false},
        {"the list itself", "{list" + std::to_string(Lists + 8) + ".dat}\nnobody.test\n", {}, false},
        {"an include of an include", "f:chain.dat\n", {}, true},
    });
}

TEST_F(ListFilesTest, IncludesStopAtTheirDepthLimit) {
    // f0 includes f1, ... ; only the last one lists the sender.
    const int32_t files = MaxListFileDepth + 4;
    for (int32_t i = 0; i < files; ++i)
        Put("f" + std::to_string(i) + ".dat", i + 1 < files ? "{f" + std::to_string(i + 1) + ".dat}\n" : "far.net\n");
    EXPECT_FALSE(Listed("{f0.dat}\n", {}));
    // Each file has a single include, so the chain is cut at one place and logged once.
    EXPECT_EQ(SMTPLogCount("is included too deep; skipped"), 1u);
    // Starts far enough down the chain to fit. With a limit of 32 there are 36 files, f0 to f35;
    // starting at f5 leaves 31 nested includes, and f35 with the match is reached.
    EXPECT_TRUE(Listed("{f" + std::to_string(files - MaxListFileDepth + 1) + ".dat}\n", {}));
}

// Guards against work that doubles on every level. It also checks that remembering a file as read
// does not hide a match: the last list names h30 directly after h0, and from there h32 is only
// three includes deep.
TEST_F(ListFilesTest, AFileIncludedTwiceOnEveryLevelIsReadOnce) {
    // h0 .. h20 include the next once, h21 .. h31 twice (both forms); h31's
    // includes lie past the depth limit, logged each time h31 is read, so
    // the sender listed in h32 is never reached from h0.
    const int32_t last = MaxListFileDepth - 1;
    for (int32_t i = 0; i <= last + 1; ++i) {
        const std::string next = "h" + std::to_string(i + 1) + ".dat";
        Put("h" + std::to_string(i) + ".dat",
            i > last ? "far.net\n" : "{" + next + "}\n" + (i > 20 ? "f:" + next + "\n" : std::string()));
    }
    EXPECT_FALSE(Listed("{h0.dat}\n", {}));
    // h31 is read once and its two includes of h32 are refused, which makes two entries. Reading a
    // file again for each include would double at h21 to h30, giving 1,024 reads of h31 and 2,048
    // entries.
    EXPECT_EQ(SMTPLogCount("is included too deep; skipped"), 2u);
    // Met again nearer the top, a file follows the includes it could not
    // follow deeper down.
    EXPECT_TRUE(Listed("{h0.dat}\n{h" + std::to_string(last - 1) + ".dat}\n", {}));
}

TEST_F(ListFilesTest, MailInsideOneLocalDomainWithTheMarker) {
    // No line of this list can match, so a listed result can only come from the marker.
    const std::string onlyComments = "# nothing listed\n";
    Marker = true;
    RunCases({
        {"two accounts of one local domain", onlyComments, From("<ann@example.com>", "<bob@example.com>"), true},
        {"another local domain", onlyComments, From("<ann@other.org>", "<bob@example.com>"), false},
        {"a foreign sender", onlyComments, From("<ann@far.net>", "<bob@far.net>"), false},
        {"the null sender", onlyComments, From("<>", "<bob@example.com>"), false},
        {"the last recipient decides", onlyComments,
         From("<ann@example.com>", "<x@far.net>;<bob@example.com>"), true},
    });
    Marker = false;
    // The same mail as in the first case, now without the marker file: the addresses alone do not
    // list it.
    EXPECT_FALSE(Listed(onlyComments, From("<ann@example.com>", "<bob@example.com>")));
}

TEST_F(ListFilesTest, HostsAndBlockListsFromTheDNS) {
    // host.test has 192.0.2.7; 192.0.2.7 is on bl.test; nothing else exists.
    testing::TDnsTestServer dns([](const std::string& q, bool) {
        const std::string n = testing::QueryName(q);
        if (n == "host.test") return testing::DnsReply(q, 0, {{1, testing::ARecordData(192, 0, 2, 7)}});
        if (n == "7.2.0.192.bl.test") return testing::DnsReply(q, 0, {{1, testing::ARecordData(127, 0, 0, 2)}});
        return testing::DnsReply(q, 3, {});
    });
    // Declared after the server so that it is destroyed first: DNSProperties is cleared while the
    // server still exists.
    TDNSSettings settings(dns.Address());
    TMessage other;
    other.IP = "198.51.100.1";
    RunCases({
        {"a: the client's host", "a:host.test\n", {}, true},
        {"a: another client", "a:host.test\n", other, false},
        {"a: an unresolvable host", "a:nowhere.test\n", {}, false},
        {"a: an unresolvable host, then a match", "a:nowhere.test\nfar.net\n", {}, true},
        {"w: a listed client", "w:bl.test\n", {}, true},
        {"w: an unlisted client", "w:bl.test\n", other, false},
        {"w: no zone", "w:\n", {}, false},
    });
}

TEST_F(ListFilesTest, ThePortOfTheConnection) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is zero, so the system picks a free one and getsockname reads it
    // back. Binding is enough to give the socket a local port; nothing listens or connects.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    TCustomWinSocket socket(fd);
    for (const auto& [list, listed] : std::vector<std::pair<std::string, bool>>{
             {"p:" + port + "\n", true}, {"p:1\n", false}, {"p:\n", false}}) {
        SCOPED_TRACE(list);
        // Listed() builds its own connection, without a socket, so its steps are repeated here.
        const std::string name = NextList();
        Put(name, list);
        auto c = Connection({});
        c->ClientSocket = &socket;
        EXPECT_EQ(!CheckListFile(*c, I(name), {}, {}), listed);
        // The socket belongs to the test and serves all three cases, so it is detached before the
        // connection is destroyed.
        c->ClientSocket = nullptr;
    }
}

TEST_F(ListFilesTest, AnAddressAloneAndTheDirectorySyncHook) {
    Put("ldapbypass.dat", "s:hidden@example.com\n@far.net\n");
    // Like CheckListFile, IsAddressInListFile returns false for a listed address. The "s:" line
    // matches, so an address given alone is looked at as a sender.
    EXPECT_FALSE(IsAddressInListFile("hidden@example.com", I("ldapbypass.dat")));
    EXPECT_FALSE(IsAddressInListFile("<x@far.net>", I("ldapbypass.dat")));
    EXPECT_TRUE(IsAddressInListFile("shown@example.com", I("ldapbypass.dat")));
    EXPECT_TRUE(IsAddressInListFile("shown@example.com", I("missing.dat")));
}

TEST_F(ListFilesTest, TheDirectorySyncAsksThisMatcherAboutLdapbypass) {
    TmailStructure& s = MailSettings();
    s.LDAPSyncServer = "127.0.0.1:1";
    s.LDAPSyncBaseDN = "dc=example,dc=com";
    Put("ldapbypass.dat", "dan@example.com\n");
    TUserSetting dan = testing::MakeUser("dan", "pw");
    dan.Name = "Dan";
    // Listed: not mirrored, and no word of a missing matcher.
    InstallMailHooks();
    EXPECT_FALSE(SyncAccountToLDAP(dan, dan, "example.com", 0));
    // The sync returns false with and without the hooks, so only the log tells the two apart. This
    // check has to come before the second sync, which puts that very text into the log.
    EXPECT_EQ(testing::TLogCapture::Joined().find("cannot be read here"), std::string::npos)
        << testing::TLogCapture::Joined();
    RemoveMailHooks();
    EXPECT_FALSE(SyncAccountToLDAP(dan, dan, "example.com", 0));
    EXPECT_NE(testing::TLogCapture::Joined().find("cannot be read here"), std::string::npos);
    // The hooks are shared by the whole process, so they are put back for the tests that run
    // later.
    InstallMailHooks();
}

} // namespace
} // namespace corvane
