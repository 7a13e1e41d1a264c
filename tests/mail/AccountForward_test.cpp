// Account forwards: which targets are served (an address that cannot
// receive only as the last resort), how (instant messages, local accounts
// with their rules, unknown local addresses, the queue with the forward's
// sender, the delivery agent), failures reported while the other targets
// are still served, the sender fields put back, and bad target lists
// (1,000 items, groups naming themselves, accounts forwarding to each
// other, addresses without a domain). Forwarded copies are read by Python.
#include "mail/AccountForward.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ForwardTestSupport.h"
#include "PythonMessagePeer.h"
#include "QueueFilesSupport.h"
#include "accounts/AccountLookup.h"
#include "mail/DedupeObject.h"
#include "mail/MailHooks.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

using testing::ForwardRecord;
using testing::MakeUser;
using testing::RecordingForwardHandlers;
using testing::StoredRecords;

std::string IMTargets;
bool RecordIM(std::string_view, std::string_view To, std::string_view, std::string_view, std::string_view) {
    IMTargets += std::string(To) + ";";
    return false;  // an IM service that refuses: the forward does not fail for it
}

class AccountForwardTest : public testing::ForwardTest {
protected:
    void SetUp() override {
        ForwardTest::SetUp();
        IMTargets.clear();
        SetSendIMMessageHook(RecordIM);
    }
    void TearDown() override {
        SetSendIMMessageHook(nullptr);
        InstallMailHooks();
        ForwardTest::TearDown();
    }
    bool Forward(TSMTPConnection& Conn, const std::string& Targets, const std::string& Sender = {},
                 bool SkipAgent = false, const TUserSetting* Account = nullptr, bool Groups = false) {
        return AccountForward(Conn, Targets, Sender, SkipAgent, /*AgentFlag=*/false, Groups, Account,
                              /*LogLine=*/true);
    }
};

TEST_F(AccountForwardTest, TargetsThatCannotReceiveAreOnlyTheLastResort) {
    const struct {
        const char* Targets;
        const char* Expected;
    } cases[] = {
        // Neither can receive: the last is still served (queued, as nothing
        // here takes it).
        {"nobody@example.com;ghost@example.com", "queue <ghost@example.com> from <s@far.net>"},
        {"nobody@example.com;far@remote.net", "queue <far@remote.net> from <s@far.net>"},
        {"far@remote.net;nobody@example.com", "queue <far@remote.net> from <s@far.net>"},
        {"nobody@example.com", "queue <nobody@example.com> from <s@far.net>"},
        {" Desk <desk@example.com> ;;", "user <desk@example.com> rc1"},
        // An unknown address of a forwarding domain follows that policy.
        {"a@fwd.com", "user desk@example.com rc2 | queue out@far.net from <s@far.net> | "
                      "queue helpdesk@far.net from <s@far.net>"},
        // Instant messages never reach the queue or a mailbox.
        {"xmpp:desk@example.com;far@remote.net", "queue <far@remote.net> from <s@far.net>"},
        // Without a domain there is nothing to queue for.
        {"nodomain;far@remote.net", "queue <far@remote.net> from <s@far.net>"},
        {"far@remote.net;nodomain", "queue <far@remote.net> from <s@far.net>"},
        {"nodomain", ""},
        {"", ""},
        {" ; ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Targets);
        ForwardRecord() = {};
        IMTargets.clear();
        auto conn = Message();
        EXPECT_TRUE(Forward(*conn, c.Targets));
        EXPECT_EQ(Recorded(), c.Expected);
        EXPECT_EQ(int(conn->Public.RecurseCount), 0);
    }
    auto conn = Message();
    EXPECT_TRUE(Forward(*conn, "xmpp:desk@example.com"));
    EXPECT_EQ(IMTargets, "xmpp:desk@example.com;");
}

TEST_F(AccountForwardTest, TheDeliveryAgentTakesTheWholeListUnlessSkipped) {
    SharedSettings().UseDeliveryAgent = 1;
    auto conn = Message();
    EXPECT_TRUE(Forward(*conn, "desk@example.com;far@remote.net", "no-reply@example.com"));
    EXPECT_EQ(Recorded(), "agent desk@example.com;far@remote.net from no-reply@example.com");
    EXPECT_EQ(conn->Public.From.Str(), "<s@far.net>");
    ForwardRecord() = {};
    EXPECT_TRUE(Forward(*conn, "desk@example.com;far@remote.net", {}, /*SkipAgent=*/true));
    EXPECT_EQ(Recorded(), "user <desk@example.com> rc1 | queue <far@remote.net> from <s@far.net>");
    ForwardRecord() = {};
    ForwardRecord().Failing = {"desk@example.com;far@remote.net"};
    EXPECT_FALSE(Forward(*conn, "desk@example.com;far@remote.net"));
}

// A failed local delivery or queue write is reported once every target was
// tried; an instant message the IM service refuses is not.
TEST_F(AccountForwardTest, FailuresAreReportedAfterEveryTargetWasTried) {
    const struct {
        const char* Failing;
        bool Expected;
    } cases[] = {
        {"<desk@example.com>", false},
        {"<far@remote.net>", false},
        {"none", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Failing);
        ForwardRecord() = {};
        ForwardRecord().Failing = {c.Failing};
        auto conn = Message();
        EXPECT_EQ(Forward(*conn, "desk@example.com;xmpp:x@im.net;far@remote.net", "no-reply@example.com"),
                  c.Expected);
        EXPECT_EQ(Recorded(), "user <desk@example.com> rc1 | queue <far@remote.net> from no-reply@example.com");
        EXPECT_EQ(conn->Public.From.Str(), "<s@far.net>");
    }
}

// The forwarding account names itself as the sender mailbox of the
// forward's queue files only: the delivery run's later queue files carry
// what they carried before.
TEST_F(AccountForwardTest, SenderFieldsHoldForTheForwardOnly) {
    static std::string seen;
    TDeliveryHandlers h = RecordingForwardHandlers();
    h.HandleForwards = [](TSMTPConnection& c, std::string_view, std::string_view, bool, bool, bool) {
        seen = c.Public.SenderMailbox.Str() + " " + c.Public.SenderMailboxForwardTo.Str() + " " + c.Public.From.Str();
        return true;
    };
    SetDeliveryHandlersForTesting(&h);
    TUserSetting boss;
    ASSERT_TRUE(LookupAccount("boss@example.com", boss, true, nullptr, false));
    auto conn = Message();
    conn->Public.SenderMailboxForwardTo = "<x@example.com>";
    EXPECT_TRUE(Forward(*conn, "far@remote.net", "no-reply=16=s@example.com", false, &boss));
    EXPECT_EQ(seen, "boss@example.com <far@remote.net> no-reply=16=s@example.com");
    EXPECT_EQ(conn->Public.SenderMailbox.Str(), "");
    EXPECT_EQ(conn->Public.SenderMailboxForwardTo.Str(), "<x@example.com>");
    EXPECT_EQ(conn->Public.From.Str(), "<s@far.net>");
}

// With deduplication an account the message already reached is skipped;
// a failed delivery is not recorded, so a retry still serves it.
TEST_F(AccountForwardTest, TheDedupeRecordSkipsServedAccountsAndKeepsFailedOnes) {
    SharedSettings().DedupeEnabled = 1;
    auto conn = Message();
    conn->DedupeObject = TDedupeObject::Create("boss@example.com");
    ForwardRecord().Failing = {"<desk@example.com>"};
    EXPECT_FALSE(Forward(*conn, "boss@example.com;desk@example.com;catch@example.com"));
    EXPECT_EQ(Recorded(), "user <desk@example.com> rc1 | user <catch@example.com> rc1");
    ForwardRecord() = {};
    EXPECT_TRUE(Forward(*conn, "boss@example.com;desk@example.com;catch@example.com"));
    EXPECT_EQ(Recorded(), "user <desk@example.com> rc1");
    TDedupeObject::Release(conn->DedupeObject);
}

// A forward that fails for one target records the targets it served: its
// retry (a forward-only account's delivery is its forward) serves only the
// failed one. The record is per forwarding: another forwarding of the same
// message serves every target.
TEST_F(AccountForwardTest, ARetryOfAFailedForwardServesOnlyTheFailedTargets) {
    const struct {
        const char* Failing;
        const char* Retry;  // what the retry serves
    } cases[] = {
        {"<far@remote.net>", "queue <far@remote.net> from <s@far.net>"},
        {"<desk@example.com>", "user <desk@example.com> rc1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Failing);
        ForwardRecord() = {};
        ForwardRecord().Failing = {c.Failing};
        auto conn = Message();
        conn->DedupeObject = TDedupeObject::Create({});
        conn->Public.SenderMailboxForwardTo = "<only@example.com>";
        EXPECT_FALSE(Forward(*conn, "desk@example.com;far@remote.net"));
        EXPECT_EQ(Recorded(), "user <desk@example.com> rc1 | queue <far@remote.net> from <s@far.net>");
        ForwardRecord() = {};
        EXPECT_TRUE(Forward(*conn, "desk@example.com;far@remote.net"));
        EXPECT_EQ(Recorded(), c.Retry);
        ForwardRecord() = {};
        conn->Public.SenderMailboxForwardTo = "<other@example.com>";
        EXPECT_TRUE(Forward(*conn, "desk@example.com;far@remote.net"));
        EXPECT_EQ(Recorded(), "user <desk@example.com> rc1 | queue <far@remote.net> from <s@far.net>");
        TDedupeObject::Release(conn->DedupeObject);
    }
}

// A forward to a local account that its quota refuses is not delivered,
// and the sender learns of it.
TEST_F(AccountForwardTest, AForwardOverTheAccountsQuotaIsBouncedToTheSender) {
    TUserSetting desk;
    ASSERT_TRUE(LookupAccount("desk@example.com", desk, true, nullptr, false));
    desk.Properties.MaxBox = 1;
    desk.Properties.MaxBoxSize = 2;  // kilobytes
    auto conn = Message();
    conn->Public.Size = 4096;
    EXPECT_TRUE(ForwardToLocalAccount(*conn, desk, "<desk@example.com>"));
    ASSERT_EQ(ForwardRecord().Lines.size(), 1u) << Recorded();
    EXPECT_EQ(ForwardRecord().Lines[0].rfind("queue <s@far.net>", 0), 0u) << Recorded();
    EXPECT_NE(ForwardRecord().Texts[0].find("desk@example.com"), std::string::npos) << ForwardRecord().Texts[0];
    // Within the quota it is delivered.
    ForwardRecord() = {};
    desk.Properties.MaxBoxSize = 64;
    EXPECT_TRUE(ForwardToLocalAccount(*conn, desk, "<desk@example.com>"));
    EXPECT_EQ(Recorded(), "user <desk@example.com> rc1");
}

TEST_F(AccountForwardTest, LongAndSelfNamingListsEnd) {
    std::string remote, unable;
    for (int i = 0; i < 1000; ++i) {
        remote += "r" + std::to_string(i) + "@remote.net;";
        unable += "u" + std::to_string(i) + "@example.com;";
    }
    auto conn = Message();
    EXPECT_TRUE(Forward(*conn, remote));
    ASSERT_EQ(ForwardRecord().Lines.size(), 1000u);
    EXPECT_EQ(ForwardRecord().Lines.back(), "queue <r999@remote.net> from <s@far.net>");
    ForwardRecord() = {};
    EXPECT_TRUE(Forward(*conn, unable));
    EXPECT_EQ(Recorded(), "queue <u999@example.com> from <s@far.net>");

    Put("groups.dat", "[self]\nfar@remote.net\n[self]\n[other]\n\n[other]\n[self]\n");
    ForwardRecord() = {};
    EXPECT_TRUE(Forward(*conn, "[other]", {}, false, nullptr, /*Groups=*/true));
    EXPECT_EQ(Recorded(), "queue <far@remote.net> from <s@far.net>");
}

// Accounts that forward to each other store the message and forward it on
// until the forward comes back to an account it reached before; the
// stored copies read as mail.
TEST_F(AccountForwardTest, AccountsForwardingToEachOtherEndWhereTheLoopCloses) {
    TUserSetting ping = MakeUser("ping"), pong = MakeUser("pong"), desk = MakeUser("desk");
    ping.ForwardTo = "pong@example.com";
    pong.ForwardTo = "ping@example.com";
    for (TUserSetting* u : {&ping, &pong, &desk}) u->MailBoxPath = "example.com\\" + u->Alias.Str() + "\\";
    Put("example.com/users.cfg", StoredRecords({ping, pong, desk}));
    FiniAccountCaches();
    static TDeliveryHandlers h = RecordingForwardHandlers();
    h.DeliverToUser = DefaultDeliveryHandlers().DeliverToUser;
    SetDeliveryHandlersForTesting(&h);
    auto conn = Message("<x@example.com>", "From: <s@far.net>\r\nSubject: Loop\r\n\r\nbody\r\n..dot\r\n");
    Forward(*conn, "ping@example.com;desk@example.com");
    EXPECT_EQ(int(conn->Public.RecurseCount), 0);
    EXPECT_EQ(SMTPLogCount("Delivery loop: message not delivered to ping@example.com (forwarded before)"), 1u);
    size_t copies = 0;
    for (const char* box : {"ping", "pong", "desk"}) {
        const std::filesystem::path dir = P(std::string("mail/example.com/") + box);
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << box;
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            if (f.path().extension() != ".tmp" || copies++ > 3) continue;
            const auto fields = testing::ReadWithPython(f.path().string());
            EXPECT_EQ(testing::Field(fields, "ERROR"), "<none>");
            EXPECT_EQ(testing::Field(fields, "SUBJECT"), "Loop");
        }
    }
    EXPECT_EQ(copies, 3u);  // ping, pong and desk once each
}

// An account forwarding to two accounts that both forward back: with only
// the nesting limit the copies double every second level (some 65,000
// stored files). One forwarding reaches each account once.
TEST_F(AccountForwardTest, AccountsForwardingBackToABranchingForwardGetOneCopyEach) {
    TUserSetting ping = MakeUser("ping"), pong = MakeUser("pong"), pang = MakeUser("pang");
    ping.ForwardTo = "pong@example.com;pang@example.com";
    pong.ForwardTo = "ping@example.com";
    pang.ForwardTo = "PING@example.com";
    for (TUserSetting* u : {&ping, &pong, &pang}) u->MailBoxPath = "example.com\\" + u->Alias.Str() + "\\";
    Put("example.com/users.cfg", StoredRecords({ping, pong, pang}));
    FiniAccountCaches();
    static TDeliveryHandlers h = RecordingForwardHandlers();
    h.DeliverToUser = DefaultDeliveryHandlers().DeliverToUser;
    SetDeliveryHandlersForTesting(&h);
    auto conn = Message();
    EXPECT_TRUE(Forward(*conn, "ping@example.com"));
    EXPECT_EQ(int(conn->Public.RecurseCount), 0);
    for (const char* box : {"ping", "pong", "pang"}) {
        const std::filesystem::path dir = P(std::string("mail/example.com/") + box);
        size_t copies = 0;
        if (std::filesystem::is_directory(dir))
            for (const auto& f : std::filesystem::directory_iterator(dir)) copies += f.path().extension() == ".tmp";
        EXPECT_EQ(copies, 1u) << box;
    }
    EXPECT_EQ(SMTPLogCount("Delivery loop: message not delivered to ping@example.com (forwarded before)"), 2u);
}

// Remote forwards written as real queue files carry the forward's sender
// and read as the message it was.
TEST_F(AccountForwardTest, ForwardedQueueFilesReadAsTheMessage) {
    static TDeliveryHandlers h = RecordingForwardHandlers();
    h.HandleForwards = DefaultDeliveryHandlers().HandleForwards;
    SetDeliveryHandlersForTesting(&h);
    SetOutgoingQueuePath(I("out") + "\\");
    auto conn = Message("<x@example.com>", "Subject: Onwards\r\nMessage-Id: <f1@far.net>\r\n\r\nthe body\r\n");
    EXPECT_TRUE(Forward(*conn, "far@remote.net;xmpp:a@im.net;other@remote.org", "no-reply=13=s@example.com"));
    size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(P("out"))) {
        ++files;
        auto q = testing::RunQueuePeer({"queue", f.path().string()});
        EXPECT_EQ(q.count("ERROR"), 0u) << q["ERROR"];
        EXPECT_EQ(q["SUBJECT"], "Onwards");
        EXPECT_EQ(q["BODY"], "the body\r\n");
        EXPECT_EQ(q["L0"], "From: no-reply=13=s@example.com");
    }
    EXPECT_EQ(files, 2u);
    SetOutgoingQueuePath("");
}

} // namespace
} // namespace corvane
