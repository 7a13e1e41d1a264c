// The Zarovi client against the answering side written in Python: the
// credentials at five-minute steps, the address check over UDP with several
// responders at once, the member-list request over TLS, and the account and
// group checks of distributed domains built on them.
#include "mail/ZaroviUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZaroviTestSupport.h"
#include "groupware/GWMailHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

using testing::TErrorLogCapture;
using testing::TScriptPeer;

// The credentials the Python side computes for the same inputs.
std::pair<std::string, std::string> PeerCredentials(const std::string& Mailbox, const std::string& Password,
                                                    int64_t Unix) {
    // Runs the Python peer in its "dext" mode and picks the two values out of its output. Both
    // strings stay empty when the child does not start, so a caller must check for empty before
    // comparing.
    testing::TChildProcess py;
    std::pair<std::string, std::string> r;
    if (!py.Start("/usr/bin/python3", {std::string(CORVANE_TEST_DATA) + "/zarovi_peer.py", "dext", Mailbox, Password,
                                       std::to_string(Unix)}))
        return r;
    for (std::string line = py.ReadLine(); !line.empty(); line = py.ReadLine()) {
        // The two prefixes cannot be confused: a line starting "dext=" has "e" where this test
        // wants "=".
        if (line.rfind("d=", 0) == 0) r.first = line.substr(2);
        if (line.rfind("dext=", 0) == 0) r.second = line.substr(5);
    }
    py.Wait();
    return r;
}

// The clock handed to SetZaroviClock takes no arguments, so the time it returns lives in this
// global. A test sets it before each call that should see a new time.
int64_t ZaroviTestNow = 0;
int64_t ZaroviTestClock() { return ZaroviTestNow; }

// Compares digest, time-dependent part and whole query with an independent computation. 0 and 299
// fall in the same step (both divide by 300 to 0). 1800000000 / 300 = 6000000, whose square
// 36000000000000 has the low 32 bits 3879092224, which is -415875072 as a signed number.
// 4102444800 is itself past 2^31, so the time must be carried in 64 bits.
TEST(ZaroviCredentials, AgreeWithTheAnsweringSide) {
    struct TCase {
        const char* Mailbox;
        const char* Password;
        int64_t Unix;
    } cases[] = {
        {"ann@dist.test", "secret", 0},
        {"ann@dist.test", "secret", 299},
        // The square of the step passes 2^31: the low word reads negative.
        {"ann@dist.test", "secret", 1800000000},
        {"Bob.Smith@Dist.Test", "p:w d", 1700000123},
        {"x@y", "", 4102444800},
    };
    for (const TCase& c : cases) {
        const auto expected = PeerCredentials(c.Mailbox, c.Password, c.Unix);
        // Without this stop a failed Python run would show up as wrong credentials instead of as a
        // missing peer.
        ASSERT_FALSE(expected.second.empty()) << "python3 failed";
        EXPECT_EQ(ZaroviDigest(c.Mailbox, c.Password), expected.first) << c.Mailbox;
        EXPECT_EQ(ZaroviDext(c.Mailbox, c.Password, c.Unix), expected.second) << c.Mailbox << " " << c.Unix;
        // The query is the mailbox with its case kept, then " d=" and " dext=", separated by
        // single blanks.
        EXPECT_EQ(BuildZaroviQuery(c.Mailbox, c.Password, c.Unix),
                  std::string(c.Mailbox) + " d=" + expected.first + " dext=" + expected.second);
    }
}

// Steps are whole multiples of 300 seconds since the epoch, not five minutes from the first use.
// 1700000399 / 300 is still 5666667, while 1700000400 / 300 is 5666668, so one second can change
// the query and 299 seconds can leave it alone.
TEST(ZaroviCredentials, ChangeAtEachFiveMinuteStep) {
    SetZaroviClock(ZaroviTestClock);
    struct TCase {
        int64_t First, Second;
        bool Same;
    } cases[] = {
        {1700000100, 1700000399, true},   // one step: 1700000100 / 300 = 5666667
        {1700000399, 1700000400, false},  // the next step starts
        {1700000400, 1700000699, true},
        {1700000100, 1700000700, false},
    };
    for (const TCase& c : cases) {
        ZaroviTestNow = c.First;
        const std::string first = BuildZaroviQuery("ann@dist.test", "secret", ZaroviNow());
        ZaroviTestNow = c.Second;
        const std::string second = BuildZaroviQuery("ann@dist.test", "secret", ZaroviNow());
        EXPECT_EQ(first == second, c.Same) << c.First << " " << c.Second;
    }
    // The clock is shared by the whole process; passing nullptr takes the test clock out again so
    // that later tests do not run at a frozen time.
    SetZaroviClock(nullptr);
}

// A reply counts when it starts with the asked mailbox in exactly the same case, with nothing
// before it. The word after it is the code, and further words or a line end are ignored. A code
// that is missing, not a number or too large for 32 bits reads as 0, yet the reply still counts as
// an answer.
TEST(ZaroviReplies, OnlyTheAskedMailboxCounts) {
    struct TCase {
        const char* Datagram;
        bool Used;
        int32_t Code;
    } cases[] = {
        {"ann@dist.test 5", true, 5},
        {"ann@dist.test 3 extra words", true, 3},
        {"ann@dist.test 2", true, 2},
        {"ann@dist.test 5\r\n", true, 5},
        {"ann@dist.test abc", true, 0},
        {"ann@dist.test", true, 0},
        {"ann@dist.test 99999999999999", true, 0},
        {"ANN@dist.test 5", false, 0},
        {"bob@dist.test 5", false, 0},
        {" ann@dist.test 5", false, 0},
        {"", false, 0},
    };
    for (const TCase& c : cases) {
        // Starting from -1 shows that a counted reply without a usable number really stores 0. For
        // a reply that is not counted, the code is not checked.
        int32_t code = -1;
        EXPECT_EQ(ReadZaroviReply(c.Datagram, "ann@dist.test", code), c.Used) << c.Datagram;
        if (c.Used) {
            EXPECT_EQ(code, c.Code) << c.Datagram;
        }
    }
}

class ZaroviClientTest : public testing::ZaroviTest {};

// QueryMultiple returns the entry of the server that answers 5, or an empty string. Permanent
// comes back true when all servers answered and none said 5; one silent server keeps it false even
// though another answered 3. The cases with a 60 second timeout are settled by the replies; those
// with 1 second contain a server that gives no usable answer, so they wait the time out.
TEST_F(ZaroviClientTest, AddressCheckAgainstSeveralResponders) {
    struct TCase {
        std::vector<std::string> Behaviours;
        int Timeout;          // seconds
        int Found;            // index of the server that answers 5, -1 none
        bool Permanent;
        int32_t QResult;      // -1: left as it was
    } cases[] = {
        {{"unknown", "exists"}, 60, 1, false, 5},
        {{"exists", "unknown"}, 60, 0, false, 5},
        {{"unknown", "unknown", "unknown"}, 60, -1, true, 3},
        {{"silent"}, 1, -1, false, -1},
        {{"unknown", "silent"}, 1, -1, false, 3},
        // A reply about another mailbox is no answer of its server.
        {{"other"}, 1, -1, false, -1},
        {{"other", "unknown"}, 1, -1, false, 3},
        // An empty datagram is only logged; the answer after it counts.
        {{"empty"}, 60, -1, true, 3},
        // A reply from another address is not the queried server's.
        {{"foreign"}, 1, -1, false, -1},
        {{"code:7", "code:7"}, 60, -1, true, 7},
        // "Not found" only when every server said so, whatever came last.
        {{"code:2", "after:0:3"}, 60, -1, true, 2},
        {{"code:0", "after:0:3"}, 60, -1, true, 0},
        {{"unknown", "after:0:3"}, 60, -1, true, 3},
        {{"code:3", "after:0:2"}, 60, -1, true, 2},
        {{"code:x1"}, 60, -1, true, 0},
    };
    for (const TCase& c : cases) {
        TScriptPeer peer;
        std::vector<std::string> args{"udp", "secret"};
        args.insert(args.end(), c.Behaviours.begin(), c.Behaviours.end());
        ASSERT_TRUE(peer.Start("zarovi_peer.py", args)) << peer.Why;
        SharedSettings().ZaroviTimeout = c.Timeout;
        // Seeded with the opposite of what is expected, so a call that forgets to set it fails the
        // check below.
        bool permanent = !c.Permanent;
        int32_t qresult = -1;
        const std::string found =
            TZaroviClient::QueryMultiple(peer.Servers(), "Ann <ann@dist.test>", "secret", permanent, qresult);
        const std::string label = c.Behaviours.front() + "/" + std::to_string(c.Behaviours.size());
        EXPECT_EQ(found, c.Found < 0 ? "" : peer.Server(std::to_string(c.Found))) << label;
        // Once a server is found the flag has no meaning for the caller, so it is compared only
        // for the cases without one.
        if (c.Found < 0) {
            EXPECT_EQ(permanent, c.Permanent) << label;
        }
        EXPECT_EQ(qresult, c.QResult) << label;
    }
}

TEST_F(ZaroviClientTest, EachServerGetsTheDatagramTwice) {
    TScriptPeer peer;
    ASSERT_TRUE(peer.Start("zarovi_peer.py", {"udp", "secret", "silent", "silent"})) << peer.Why;
    // With no waiting time at all, both sends to each server must still happen; the repeat does
    // not depend on a timeout passing.
    SharedSettings().ZaroviTimeout = 0;
    bool permanent = true;
    int32_t qresult = 0;
    // The blank entries after the real servers must be skipped. Permanent starts true and must
    // turn false, since neither server answered.
    TZaroviClient::QueryMultiple(peer.Servers() + "; ;", "ann@dist.test", "secret", permanent, qresult);
    EXPECT_FALSE(permanent);
    int got[2] = {0, 0};
    std::string text;
    // Lines look like "GOT 0 text": the server's index is the single digit at position 4 and the
    // datagram starts at position 6. The loop counts per server rather than expecting an order,
    // because UDP arrivals from two sockets may interleave. This parsing holds for up to ten
    // servers.
    while (got[0] + got[1] < 4) {
        const std::string line = peer.ReadLine();
        ASSERT_FALSE(line.empty()) << "the peer stopped hearing";
        ASSERT_EQ(line.rfind("GOT ", 0), 0u) << line;
        ++got[line[4] - '0'];
        text = line.substr(6);
    }
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(text.rfind("ann@dist.test d=", 0), 0u) << text;
    EXPECT_NE(text.find(" dext="), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST_F(ZaroviClientTest, TraceNamesTheServersThatDidNotAnswer) {
    TScriptPeer peer;
    ASSERT_TRUE(peer.Start("zarovi_peer.py", {"udp", "secret", "unknown", "silent"})) << peer.Why;
    MailSettings().ZaroviLogMode = 4;
    SharedSettings().ZaroviLogLevel = 1;
    SharedSettings().ZaroviTimeout = 1;
    bool permanent = true;
    int32_t qresult = 0;
    TZaroviClient::QueryMultiple(peer.Servers(), "ann@dist.test", "secret", permanent, qresult);
    // Written with lfFlush ahead of reading the log back, so that the lines of the query are
    // looked for after the flush.
    LogLine(ltZarovi, {}, {}, 1, lfFlush);
    const std::vector<std::string> lines = LogLines("zarovi");
    const std::string joined = Joined(lines);
    EXPECT_NE(joined.find("SYSTEM"), std::string::npos) << joined;
    EXPECT_NE(joined.find("Client Session ann@dist.test ->(3)"), std::string::npos) << joined;
    // A second passed: one star, then the summary and the silent server.
    const std::string summary = "* RemoteCheck ann@dist.test ->(), ";
    const std::string timeouted = " ms (Timeouted: " + peer.Server("1") + "(127.0.0.1),)";
    bool found = false;
    // The elapsed milliseconds between the two fragments vary from run to run, so the start is
    // searched for and the end compared separately. The length check must come first: on a shorter
    // line the unsigned subtraction would wrap and compare would throw out_of_range.
    for (const std::string& l : lines)
        found = found || (l.find(summary) != std::string::npos && l.size() >= timeouted.size() &&
                          l.compare(l.size() - timeouted.size(), timeouted.size(), timeouted) == 0);
    EXPECT_TRUE(found) << joined;
}

TEST_F(ZaroviClientTest, BadCredentialsAreReportedOncePerProcess) {
    // Credentials of another time step: the responders answer 2.
    ZaroviTestNow = ZaroviNow() - 3600;
    // The test clock goes in after the time was taken from ZaroviNow; installed earlier, ZaroviNow
    // would return the test's own variable. 3600 seconds are 12 steps, far enough back that the
    // credentials cannot match the responders' current step.
    SetZaroviClock(ZaroviTestClock);
    // The report is kept for the life of the process, so an earlier test that met the answer 2
    // would otherwise have used it up.
    ResetZaroviCredentialsReport();
    TScriptPeer peer;
    ASSERT_TRUE(peer.Start("zarovi_peer.py", {"udp", "secret", "exists", "exists"})) << peer.Why;
    SharedSettings().ZaroviTimeout = 60;
    // Two queries to two responders bring several answers of 2, but one log line is expected from
    // all of them.
    for (int i = 0; i < 2; ++i) {
        bool permanent = false;
        int32_t qresult = 0;
        EXPECT_EQ(TZaroviClient::QueryMultiple(peer.Servers(), "ann@dist.test", "secret", permanent, qresult), "");
        EXPECT_TRUE(permanent);
        EXPECT_EQ(qresult, 2);
    }
    SetZaroviClock(nullptr);
    const std::vector<std::string> lines = TErrorLogCapture::Lines();
    ASSERT_EQ(lines.size(), 1u) << TErrorLogCapture::Joined();
    // The "error: " in front comes from the name the fixture's hook passes to the capture, not
    // from the logged text.
    EXPECT_EQ(lines[0], "error: Zarovi (127.0.0.1): bad or missing credentials");
}

// The results are 0 for an address that is not in a distributed domain or has no mailbox part, 1
// for an account stored here, 2 for one that another server confirmed, 3 when all servers denied
// it and 4 when that could not be settled. Only 3 justifies refusing an address, so a doubtful
// answer must never turn into it.
TEST_F(ZaroviClientTest, DistributedAccountChecks) {
    struct TCase {
        const char* Address;
        std::vector<std::string> Behaviours;  // empty: the domain is standard
        int Timeout;
        int32_t Result;
        int Server;  // index whose entry comes back, -1 none
    } cases[] = {
        {"here@dist.test", {"exists"}, 60, 1, -1},
        {"ann@dist.test", {"unknown", "exists"}, 60, 2, 1},
        {"ann@dist.test", {"unknown", "unknown"}, 60, 3, -1},
        {"ann@dist.test", {"unknown", "silent"}, 1, 4, -1},
        // Another server could not tell (bad credentials, 0, another
        // mailbox): the account may exist, it is not refused.
        {"ann@dist.test", {"code:2", "after:0:3"}, 60, 4, -1},
        {"ann@dist.test", {"code:0", "after:0:3"}, 60, 4, -1},
        {"ann@dist.test", {"other", "after:0:3"}, 1, 4, -1},
        {"ann@example.com", {}, 60, 0, -1},
        {"ann@nowhere.test", {"exists"}, 60, 0, -1},
        {"dist.test", {"exists"}, 60, 0, -1},
    };
    for (const TCase& c : cases) {
        TScriptPeer peer;
        std::vector<std::string> args{"udp", "secret"};
        args.insert(args.end(), c.Behaviours.begin(), c.Behaviours.end());
        ASSERT_TRUE(peer.Start("zarovi_peer.py", args)) << peer.Why;
        // The record has to be written after the peer is up, because it holds the ports the peer
        // reported. PutDomain also drops the account caches, so the next check reads this record
        // and not the previous case's.
        PutDomain("dist.test", c.Behaviours.empty() ? dtStandard : dtDistributed, dvtZarovi, peer.Servers());
        SharedSettings().ZaroviTimeout = c.Timeout;
        std::string server;
        EXPECT_EQ(VerifyDistributedAccount(c.Address, server), c.Result) << c.Address;
        // The server entry is filled for result 2 alone. An account found here, such as "here"
        // from the fixture's user file, leaves it empty although the peer would have answered
        // "exists".
        EXPECT_EQ(server, c.Server < 0 ? "" : peer.Server(std::to_string(c.Server))) << c.Address;
    }
}

TEST_F(ZaroviClientTest, LocalDomainAddresses) {
    TScriptPeer peer;
    ASSERT_TRUE(peer.Start("zarovi_peer.py", {"udp", "secret", "exists"})) << peer.Why;
    PutDomain("dist.test", dtDistributed, dvtZarovi, peer.Servers());
    struct TCase {
        const char* Text;
        bool Local;
    } cases[] = {
        {"example.com", true},
        {"nowhere.test", false},
        {"ann@example.com", true},
        {"here@dist.test", true},
        // A distributed domain's address is local only with its account here.
        {"ann@dist.test", false},
        {"ann@nowhere.test", false},
    };
    for (const TCase& c : cases) EXPECT_EQ(IsLocalDomainAddress(c.Text), c.Local) << c.Text;
}

class ZaroviMemberListTest : public testing::ZaroviTest {};

// Servers are asked in list order until one delivers the members. The permanent error needs a
// clear "unknown" from all of them; a dropped connection, a truncated or damaged reply or one
// about another mailbox makes the outcome temporary, so {"close", "unknown"} is temporary too.
TEST_F(ZaroviMemberListTest, FirstServerWithTheGroupAnswers) {
    const std::string list = "BEGIN:VCARD\r\nEMAIL:carl@dist.test\r\nEND:VCARD\r\n";
    struct TCase {
        std::vector<std::string> Behaviours;
        TZaroviResultType Result;
        bool Members;
    } cases[] = {
        {{"members:" + list}, mNoError, true},
        {{"unknown", "members:" + list}, mNoError, true},
        {{"unknown"}, mPermError, false},
        {{"unknown", "unknown"}, mPermError, false},
        {{"close", "unknown"}, mTempError, false},
        // A reply that claims more bytes than it sends, then ends.
        {{"lie"}, mTempError, false},
        {{"other"}, mTempError, false},
        {{"badzlib"}, mTempError, false},
        {{"close", "members:" + list}, mNoError, true},
        // A reply inflating past the zlib reader's cap is that server's
        // failure; the next server is asked.
        {{"bomb:300", "members:" + list}, mNoError, true},
        {{"bomb:300"}, mTempError, false},
    };
    for (const TCase& c : cases) {
        TScriptPeer peer;
        std::vector<std::string> args{"gal", CertificatePem(), "secret"};
        args.insert(args.end(), c.Behaviours.begin(), c.Behaviours.end());
        ASSERT_TRUE(peer.Start("zarovi_peer.py", args)) << peer.Why;
        // The marker text proves that a failed request leaves the caller's string as it was, with
        // no partial list in it.
        std::string members = "untouched";
        // Cut to 12 characters because a behaviour may carry the whole vCard list, line breaks
        // included.
        const std::string label = c.Behaviours.front().substr(0, 12) + "/" + std::to_string(c.Behaviours.size());
        EXPECT_EQ(TZaroviClient::QueryGALMembers(peer.Servers(), "sales@dist.test", "secret", members), c.Result)
            << label;
        EXPECT_EQ(members, c.Members ? list : "untouched") << label;
    }
}

TEST_F(ZaroviMemberListTest, UnreachableServerIsSkipped) {
    TScriptPeer peer;
    ASSERT_TRUE(peer.Start("zarovi_peer.py", {"gal", CertificatePem(), "secret", "members:m1"})) << peer.Why;
    // A loopback port on which no server is expected to listen, so connecting fails. In front of a
    // working server that costs nothing; alone it gives a temporary error, since nobody denied the
    // group.
    const std::string closedPort = "127.0.0.1:1";
    std::string members;
    EXPECT_EQ(TZaroviClient::QueryGALMembers(closedPort + ";" + peer.Servers(), "sales@dist.test", "secret", members),
              mNoError);
    EXPECT_EQ(members, "m1");
    EXPECT_EQ(TZaroviClient::QueryGALMembers(closedPort, "sales@dist.test", "secret", members), mTempError);
}

TEST_F(ZaroviMemberListTest, RemoteGroupsOfADistributedDomain) {
    // "team" lives here; its member "[sales@dist.test]" lives on another
    // server, "[staff@dist.test]" here.
    Put("dist.test/users.cfg",
        testing::StoredRecords({testing::MakeUser("here"), [] {
                                    // The records are built in lambdas called on the spot, because
                                    // the list file must be set before StoredRecords serialises
                                    // them. The backslash paths name the files written below with
                                    // "/".
                                    TUserSetting g = testing::MakeRecord(aaGroup, "team");
                                    g.MailingListFile = "dist.test\\team.txt";
                                    return g;
                                }(),
                                [] {
                                    TUserSetting g = testing::MakeRecord(aaGroup, "staff");
                                    g.MailingListFile = "dist.test\\staff.txt";
                                    return g;
                                }()}));
    Put("dist.test/team.txt", "here@dist.test\n[sales@dist.test]\n[Staff@dist.test]\n[sales@dist.test]\n");
    Put("dist.test/staff.txt", "here@dist.test\n");
    struct TCase {
        std::string Behaviour;
        TDomainVerifyType Verify;
        bool Result;
        const char* Members;
    } cases[] = {
        {"members:remote-list", dvtZarovi, true, "remote-list"},
        {"unknown", dvtZarovi, false, ""},
        {"close", dvtZarovi, false, ""},
        // Without Zarovi verification nothing is fetched.
        {"members:remote-list", dvtRCPT, true, ""},
    };
    // A group that cannot be fetched makes the whole expansion fail, whether the server denied it
    // or dropped the connection. With dvtRCPT the same list succeeds and adds nothing.
    for (const TCase& c : cases) {
        TScriptPeer peer;
        ASSERT_TRUE(peer.Start("zarovi_peer.py", {"gal", CertificatePem(), "secret", c.Behaviour})) << peer.Why;
        PutDomain("dist.test", dtDistributed, c.Verify, peer.Servers());
        std::string members;
        EXPECT_EQ(ExpandRemoteGroupMembers("team@dist.test", members), c.Result) << c.Behaviour;
        EXPECT_EQ(members, c.Members) << c.Behaviour;
        // The groupware reaches the same expansion through its hook.
        std::string viaHook;
        // The hook takes the group in the bracketed form used in member lists, while the direct
        // call above takes the bare address.
        EXPECT_EQ(FetchRemoteGroupMembers("[team@dist.test]", viaHook), c.Result) << c.Behaviour;
        EXPECT_EQ(viaHook, c.Members) << c.Behaviour;
    }
}

// The numbers follow VerifyDistributedAccount: 1 for an account stored here, 3 for a group the
// server denies, 0 outside a distributed domain or without a mailbox, 4 when no server could tell.
TEST_F(ZaroviMemberListTest, RemoteGroupMemberResults) {
    TScriptPeer peer;
    ASSERT_TRUE(peer.Start("zarovi_peer.py", {"gal", CertificatePem(), "secret", "unknown"})) << peer.Why;
    PutDomain("dist.test", dtDistributed, dvtZarovi, peer.Servers());
    std::string members;
    EXPECT_EQ(GetRemoteGroupMembers("here@dist.test", members), 1);
    EXPECT_EQ(GetRemoteGroupMembers("sales@dist.test", members), 3);
    EXPECT_EQ(GetRemoteGroupMembers("sales@example.com", members), 0);
    EXPECT_EQ(GetRemoteGroupMembers("dist.test", members), 0);
    // Stop returns with the servers already closed, so the same request that gave 3 now cannot
    // connect and must give 4: an unreachable server is no denial.
    peer.Stop();
    EXPECT_EQ(GetRemoteGroupMembers("sales@dist.test", members), 4);
}

} // namespace
} // namespace corvane
