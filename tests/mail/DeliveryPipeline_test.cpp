// The delivery run and the local dispatch, watched through recording
// handlers: which handler each recipient reaches, the nesting count, the
// trace lines, the message file's name and fate, the dedupe record across
// a failed run and its retry, the NOTIFY suffixes of queued recipients,
// local domains delivered as remote, the delivery-agent hand-off, and the
// sending of generated messages.
#include "mail/DeliveryPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "accounts/AccountRecord.h"
#include "accounts/UserAccess.h"
#include "lib/MimeHeaders.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryHandlers.h"
#include "mail/LocalDispatch.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "platform/FileFaults.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

// What the handlers saw, and what they answer. A handler's answer is
// Answers[address] when set, else true; During runs inside each handler.
struct TRecorder {
    std::vector<std::string> Calls;
    std::map<std::string, bool> Answers;
    std::function<void(TSMTPConnection&, std::string_view)> During;
};
TRecorder* Rec = nullptr;

std::string BaseName(std::string_view Path) {
    const size_t slash = Path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? Path : Path.substr(slash + 1));
}

bool Record(const std::string& What, TSMTPConnection& Conn, std::string_view Address) {
    Rec->Calls.push_back(What + " " + std::string(Address) + " rc=" + std::to_string(Conn.Public.RecurseCount) +
                         " file=" + BaseName(Conn.FileName.View()));
    if (Rec->During) Rec->During(Conn, Address);
    const auto a = Rec->Answers.find(std::string(Address));
    return a == Rec->Answers.end() || a->second;
}

#define ACCOUNT_HANDLER(Name) \
    [](TSMTPConnection& c, const TUserSetting&, std::string_view a) { return Record(Name, c, a); }

const TDeliveryHandlers Recording = {
    [](TSMTPConnection& c, const TUserSetting&, std::string_view a, uint16_t spam) {
        return Record("User(spam " + std::to_string(spam) + ")", c, a);
    },
    ACCOUNT_HANDLER("ETRN"),
    ACCOUNT_HANDLER("List"),
    ACCOUNT_HANDLER("ListServer"),
    ACCOUNT_HANDLER("Executable"),
    ACCOUNT_HANDLER("Notification"),
    ACCOUNT_HANDLER("StaticRoute"),
    ACCOUNT_HANDLER("Catalog"),
    ACCOUNT_HANDLER("Resource"),
    [](TSMTPConnection& c, std::string_view mailbox, std::string_view domain, std::string* forwards) {
        if (forwards) *forwards = "<relayed@far.net>;";
        return Record("Unknown", c, std::string(mailbox) + "@" + std::string(domain));
    },
    [](TSMTPConnection& c, std::string_view list, std::string_view, bool, bool, bool) {
        return Record("Queue", c, list);
    },
    [](TSMTPConnection& c, bool, std::string_view, bool deleteAfter) {
        return Record(deleteAfter ? "Agent(delete)" : "Agent", c, c.Recipient);
    },
    [](TSMTPConnection& c, int32_t kind, std::string_view recipients, std::string_view) {
        Record("Report " + std::to_string(kind), c, recipients);
    },
    [](TSMTPConnection& c, std::string_view list, std::string_view, std::string_view) {
        // True: not listed.
        return Record("ListFile " + BaseName(list), c, "") && Rec->Answers.count("listed") == 0;
    },
};

class DeliveryPipelineTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        Rec = &Recorder;
        SetDeliveryHandlersForTesting(&Recording);
        TUserSetting etrn = testing::MakeUser("etrn");
        etrn.ETRN = 1;
        TUserSetting off = testing::MakeUser("off");
        off.AccountDisabled = usDisabledReceive;
        TUserSetting server = testing::MakeRecord(aaListServer, "lsrv");
        server.ListServer = 1;
        TUserSetting listServer = testing::MakeRecord(aaMailingList, "lists");
        listServer.ListServer = 1;
        Put("example.com/users.cfg",
            testing::StoredRecords({testing::MakeUser("ann;anna"), testing::MakeUser("bob"), etrn, off,
                                    testing::MakeRecord(aaMailingList, "list"), server, listServer,
                                    testing::MakeRecord(aaGroup, "grp"), testing::MakeRecord(aaExecutable, "exe"),
                                    testing::MakeRecord(aaNotification, "note"),
                                    testing::MakeRecord(aaStaticRoute, "route"),
                                    testing::MakeRecord(aaCatalog, "cat"), testing::MakeRecord(aaResource, "room"),
                                    testing::MakeRecord(9, "odd")}));
    }
    void TearDown() override {
        Rec = nullptr;
        MailDeliveryTest::TearDown();
    }

    // A connection ready for delivery of msg.tmp to List.
    std::unique_ptr<TSMTPConnection> Message(const std::string& List) {
        Put("msg.tmp", "Subject: x\r\n\r\nbody\r\n");
        auto c = std::make_unique<TSMTPConnection>();
        c->FileName = I("msg.tmp");
        c->Public.From = "<s@far.net>";
        SetConnectionRecipients(*c, List, false, {}, false);
        return c;
    }
    void SetNotify(TSMTPConnection& C, int32_t Index, const std::string& Value) {
        TAttributeValue v;
        v.Text = Value;
        SetRecipientAttribute(C, Index, akNotify, v);
    }

    TRecorder Recorder;
};

TEST_F(DeliveryPipelineTest, RecipientsReachTheHandlerOfTheirAccountKind) {
    const struct {
        const char* Recipient;
        const char* Call;  // empty: no handler runs
    } cases[] = {
        {"<ann@example.com>", "User(spam 0) <ann@example.com> rc=1 file=msg.tmp"},
        {"<etrn@example.com>", "ETRN <etrn@example.com> rc=1 file=msg.tmp"},
        {"<list@example.com>", "List <list@example.com> rc=1 file=msg.tmp"},
        {"<grp@example.com>", "List <grp@example.com> rc=1 file=msg.tmp"},
        {"<lsrv@example.com>", "ListServer <lsrv@example.com> rc=1 file=msg.tmp"},
        {"<lists@example.com>", "ListServer <lists@example.com> rc=1 file=msg.tmp"},
        {"<exe@example.com>", "Executable <exe@example.com> rc=1 file=msg.tmp"},
        {"<note@example.com>", "Notification <note@example.com> rc=1 file=msg.tmp"},
        {"<route@example.com>", "StaticRoute <route@example.com> rc=1 file=msg.tmp"},
        {"<cat@example.com>", "Catalog <cat@example.com> rc=1 file=msg.tmp"},
        {"<room@example.com>", "Resource <room@example.com> rc=1 file=msg.tmp"},
        {"<odd@example.com>", ""},
        {"<off@example.com>", "Unknown off@example.com rc=0 file=msg.tmp"},
        {"<nobody@example.com>", "Unknown nobody@example.com rc=0 file=msg.tmp"},
        {"<x@far.net>", "Queue <x@far.net>; rc=0 file=msg.tmp"},
    };
    for (const auto& t : cases) {
        for (const bool answer : {true, false}) {
            SCOPED_TRACE(std::string(t.Recipient) + (answer ? " delivered" : " failing"));
            Recorder = TRecorder();
            const std::string recipient = t.Recipient;
            Recorder.Answers[recipient] = answer;                                   // account handlers
            Recorder.Answers[recipient.substr(1, recipient.size() - 2)] = answer;  // unknown recipients
            Recorder.Answers[recipient + ";"] = answer;                             // the queue
            auto c = Message(t.Recipient);
            const bool result = FinishAll(*c, /*DeleteAfter=*/true, /*ResetAfter=*/false, {}, false, false, false);
            if (*t.Call) {
                ASSERT_EQ(Recorder.Calls.size(), 1u);
                EXPECT_EQ(Recorder.Calls[0], t.Call);
            } else {
                EXPECT_TRUE(Recorder.Calls.empty());
            }
            const bool delivered = answer || !*t.Call;
            EXPECT_EQ(result, delivered);
            EXPECT_EQ(Has("msg.tmp"), !delivered);  // deleted only when delivered
            EXPECT_EQ(int(c->Public.RecurseCount), 0);
            EXPECT_EQ(c->FileName.Str(), I("msg.tmp"));
            if (c->DedupeObject) TDedupeObject::Release(c->DedupeObject);
        }
    }
}

TEST_F(DeliveryPipelineTest, TheTraceFollowsTheSteps) {
    SharedSettings().DeliveryTrace = 1;
    auto c = Message("<ann@example.com>;<x@far.net>");
    ASSERT_TRUE(FinishAll(*c, false, /*ResetAfter=*/true, {}, false, false, /*LogDelivery=*/true));
    ExpectTrace({"FinishAll  Begin", "FinishAll - Process Recipient 1  Begin", "FinishAll - Local domain  Begin",
                 "HandleLocalMail  Begin", "HandleLocalMail  End", "FinishAll - Local Domain  End",
                 "FinishAll - Process Recipient 2  Begin", "FinishAll  End"});
    EXPECT_EQ(SMTPLogCount("Email Delivery (<s@far.net> -> <ann@example.com>;<x@far.net>;)"), 1u);
    EXPECT_EQ(c->State, stInitial);  // reset
    EXPECT_TRUE(Has("msg.tmp"));
    // Without the switch there is no trace at all.
    SharedSettings().DeliveryTrace = 0;
    c = Message("<ann@example.com>");
    ASSERT_TRUE(FinishAll(*c, false, true, {}, false, false, false));
    EXPECT_EQ(LogLines("queue").size(), 8u);
}

TEST_F(DeliveryPipelineTest, RenamedMessageEndsUnderItsNameAtEntry) {
    // A handler that moves the message to another name, as delivery steps
    // that rewrite it do.
    Recorder.During = [this](TSMTPConnection& Conn, std::string_view Address) {
        if (Address != "<ann@example.com>") return;
        std::filesystem::rename(P("msg.tmp"), P("moved.tmp"));
        Conn.FileName = I("moved.tmp");
    };
    const struct {
        bool DeleteAfter, Answer;
        bool Kept, Moved;
    } cases[] = {
        {false, true, true, false},
        {true, true, false, false},
        {false, false, true, false},
        {true, false, true, false},  // a failed run keeps the message where the caller looks for it
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::to_string(t.DeleteAfter) + std::to_string(t.Answer));
        std::filesystem::remove(P("moved.tmp"));
        Recorder.Calls.clear();
        Recorder.Answers["<ann@example.com>"] = t.Answer;
        auto c = Message("<ann@example.com>;<bob@example.com>;<x@far.net>");
        EXPECT_EQ(FinishAll(*c, t.DeleteAfter, false, {}, false, false, false), t.Answer);
        EXPECT_EQ(Has("msg.tmp"), t.Kept);
        EXPECT_FALSE(Has("moved.tmp"));
        if (t.Kept) {
            EXPECT_EQ(c->FileName.Str(), I("msg.tmp"));
        }
        if (t.Answer) {
            // Later recipients and the queue get the renamed file.
            ASSERT_EQ(Recorder.Calls.size(), 3u);
            EXPECT_EQ(Recorder.Calls[1], "User(spam 0) <bob@example.com> rc=1 file=moved.tmp");
            EXPECT_EQ(Recorder.Calls[2], "Queue <x@far.net>; rc=0 file=moved.tmp");
        } else {
            EXPECT_EQ(Recorder.Calls.size(), 1u);  // the loop stops at the first failure
        }
        if (c->DedupeObject) TDedupeObject::Release(c->DedupeObject);
    }
}

// A delivered message kept by its caller whose move back to the entry name
// fails is still found: the record names the file that holds it.
TEST_F(DeliveryPipelineTest, AKeptMessageThatCannotMoveBackIsNamedWhereItIs) {
    Recorder.During = [this](TSMTPConnection& Conn, std::string_view) {
        std::filesystem::rename(P("msg.tmp"), P("moved.tmp"));
        Conn.FileName = I("moved.tmp");
    };
    auto c = Message("<ann@example.com>");
    const TFileFaultScope faults;
    FailFileCallsOnPath("msg.tmp", EIO);
    EXPECT_TRUE(FinishAll(*c, /*DeleteAfter=*/false, false, {}, false, false, false));
    StopFileFaults();
    EXPECT_EQ(c->FileName.Str(), I("moved.tmp"));
    EXPECT_EQ(Get("moved.tmp"), "Subject: x\r\n\r\nbody\r\n");
    if (c->DedupeObject) TDedupeObject::Release(c->DedupeObject);
}

// A delivered message that cannot be deleted fails the run: its retry
// delivers nothing again and deletes it.
TEST_F(DeliveryPipelineTest, ADeliveredMessageThatCannotBeDeletedIsDeletedByTheRetry) {
    auto c = Message("<ann@example.com>;<x@far.net>");
    {
        const TFileFaultScope faults;
        FailFileCallsOnPath("msg.tmp", EIO);
        EXPECT_FALSE(FinishAll(*c, /*DeleteAfter=*/true, false, {}, false, false, false));
    }
    EXPECT_TRUE(Has("msg.tmp"));
    EXPECT_EQ(Recorder.Calls.size(), 2u);
    Recorder.Calls.clear();
    EXPECT_TRUE(FinishAll(*c, /*DeleteAfter=*/true, false, {}, false, false, false));
    EXPECT_TRUE(Recorder.Calls.empty()) << Recorder.Calls.front();
    EXPECT_FALSE(Has("msg.tmp"));
    if (c->DedupeObject) TDedupeObject::Release(c->DedupeObject);
}

TEST_F(DeliveryPipelineTest, AnExceptionInADeliveryKeepsTheMessage) {
    Recorder.During = [](TSMTPConnection&, std::string_view Address) {
        if (Address == "<bob@example.com>") throw std::runtime_error("disk gone");
    };
    auto c = Message("<bob@example.com>;<ann@example.com>;<x@far.net>");
    EXPECT_FALSE(FinishAll(*c, /*DeleteAfter=*/true, false, {}, false, false, false));
    EXPECT_TRUE(Has("msg.tmp"));
    EXPECT_EQ(int(c->Public.RecurseCount), 0);
    EXPECT_EQ(Recorder.Calls.size(), 1u);
    EXPECT_EQ(c->FileName.Str(), I("msg.tmp"));
    EXPECT_EQ(c->DedupeObject, nullptr);  // nothing was served, nothing to remember
}

// Once the remote lists are queued the message is delivered: the sender's
// count raising afterwards neither keeps the message nor reports it failed
// (a caller would then queue it a second time).
TEST_F(DeliveryPipelineTest, ACountThatRaisesAfterQueueingFailsNoDelivery) {
    SharedSettings().AccountStatistics = 1;
    struct TClockBack {
        ~TClockBack() { SetUserAccessClockForTesting(nullptr); }
    } back;
    SetUserAccessClockForTesting([]() -> TDateTime { throw std::runtime_error("clock gone"); });
    auto c = Message("<x@far.net>");
    c->Public.IsLocalUser = 1;
    c->Public.LocalUser = testing::MakeUser("s");
    c->Public.LocalUser.MailBoxPath = "example.com\\s\\";
    c->Public.LocalUserEmail = "s@example.com";
    c->Public.Forwarded = 0;  // the sender's own message, which counts
    EXPECT_TRUE(FinishAll(*c, /*DeleteAfter=*/true, false, {}, false, false, false));
    EXPECT_FALSE(Has("msg.tmp"));
    ASSERT_EQ(Recorder.Calls.size(), 1u);
    EXPECT_EQ(Recorder.Calls[0].substr(0, 18), "Queue <x@far.net>;");
}

TEST_F(DeliveryPipelineTest, NestingStopsAtTheLimit) {
    TUserSetting ann = testing::MakeUser("ann");
    const struct {
        uint16_t Count;
        bool Delivered;
    } cases[] = {{0, true}, {31, true}, {32, false}, {40, false}};
    for (const auto& t : cases) {
        Recorder.Calls.clear();
        const size_t before = SMTPLogCount("nesting limit");
        auto c = Message("<ann@example.com>");
        c->Public.RecurseCount = t.Count;
        EXPECT_TRUE(HandleLocalMail(*c, ann, "<ann@example.com>", -1)) << t.Count;
        EXPECT_EQ(Recorder.Calls.size(), t.Delivered ? 1u : 0u) << t.Count;
        EXPECT_EQ(int(c->Public.RecurseCount), t.Count);
        EXPECT_EQ(SMTPLogCount("nesting limit") - before, t.Delivered ? 0u : 1u) << t.Count;
    }
    // The spam action of a listed recipient reaches the user delivery; -1
    // gives 0.
    auto c = Message("<ann@example.com>");
    SetRecipientSpamAction(*c, 0, saSpam);
    Recorder.Calls.clear();
    HandleLocalMail(*c, ann, "<ann@example.com>", 0);
    HandleLocalMail(*c, ann, "<ann@example.com>", -1);
    ASSERT_EQ(Recorder.Calls.size(), 2u);
    EXPECT_EQ(Recorder.Calls[0].substr(0, 12), "User(spam 2)");
    EXPECT_EQ(Recorder.Calls[1].substr(0, 12), "User(spam 0)");
}

TEST_F(DeliveryPipelineTest, FailedQueueWritesCount) {
    // The ETRN account's queue write and the delivery-agent hand-off.
    Recorder.Answers["<etrn@example.com>"] = false;
    auto c = Message("<etrn@example.com>");
    EXPECT_FALSE(FinishAll(*c, true, false, {}, false, false, false));
    EXPECT_TRUE(Has("msg.tmp"));
    SharedSettings().UseDeliveryAgent = 1;
    SharedSettings().DeliveryTrace = 1;
    for (const bool answer : {false, true}) {
        Recorder = TRecorder();
        Recorder.Answers["<ann@example.com>;"] = answer;
        c = Message("<ann@example.com>");
        EXPECT_EQ(FinishAll(*c, true, true, {}, /*SkipDeliveryAgent=*/false, false, false), answer);
        ASSERT_EQ(Recorder.Calls.size(), 1u);
        EXPECT_EQ(Recorder.Calls[0], "Agent(delete) <ann@example.com>; rc=0 file=msg.tmp");
        EXPECT_EQ(c->State, stDataDone);  // the queue resets it, not the run
    }
    ExpectTrace({"FinishAll  Begin", "FinishAll - MDA  End", "FinishAll  Begin", "FinishAll - MDA  End"});
    // Skipping the agent delivers here.
    Recorder = TRecorder();
    c = Message("<ann@example.com>");
    EXPECT_TRUE(FinishAll(*c, true, true, {}, /*SkipDeliveryAgent=*/true, false, false));
    ASSERT_EQ(Recorder.Calls.size(), 1u);
    EXPECT_EQ(Recorder.Calls[0].substr(0, 4), "User");
}

TEST_F(DeliveryPipelineTest, DedupeSkipsServedRecipients) {
    SharedSettings().DedupeEnabled = 1;
    auto c = Message("<ann@example.com>;<anna@example.com>;<x@far.net>;<X@far.net>;<y@far.net>");
    ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
    ASSERT_EQ(Recorder.Calls.size(), 2u);
    EXPECT_EQ(Recorder.Calls[0], "User(spam 0) <ann@example.com> rc=1 file=msg.tmp");
    EXPECT_EQ(Recorder.Calls[1], "Queue <x@far.net>;<y@far.net>; rc=0 file=msg.tmp");
    EXPECT_EQ(c->DedupeObject, nullptr);  // the run's own record is gone
    // A record the caller holds keeps what the run served.
    c = Message("<bob@example.com>;<z@far.net>");
    c->DedupeObject = TDedupeObject::Create("sent=ann%40example.com");
    Recorder.Calls.clear();
    ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
    ASSERT_NE(c->DedupeObject, nullptr);
    EXPECT_TRUE(c->DedupeObject->IsSent("bob@example.com"));
    EXPECT_TRUE(c->DedupeObject->IsSent("z@far.net"));
    EXPECT_EQ(c->DedupeObject->RefCount(), 1);
    TDedupeObject::Release(c->DedupeObject);
    // A list run that took the run's own record keeps it after the run, and
    // the connection no longer points at it (a release through the
    // connection would free it under the list).
    c = Message("<list@example.com>");
    TDedupeObject* taken = nullptr;
    Recorder.During = [&](TSMTPConnection& conn, std::string_view) {
        taken = conn.DedupeObject;
        if (taken) taken->Retain();
    };
    ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
    Recorder.During = nullptr;
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(c->DedupeObject, nullptr);
    EXPECT_EQ(taken->RefCount(), 1);
    EXPECT_TRUE(TDedupeObject::Release(taken));
    // Off: two addresses of one account are two deliveries.
    SharedSettings().DedupeEnabled = 0;
    c = Message("<ann@example.com>;<anna@example.com>");
    Recorder.Calls.clear();
    ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
    EXPECT_EQ(Recorder.Calls.size(), 2u);
}

// A long recipient list whose every remote address comes again later in
// capitals, local ones among them: with dedupe on each is served once, as
// first written; off, every item is.
TEST_F(DeliveryPipelineTest, DedupeServesEachOfManyRepeatedRecipientsOnce) {
    for (const bool dedupe : {false, true}) {
        SCOPED_TRACE(dedupe ? "dedupe on" : "dedupe off");
        SharedSettings().DedupeEnabled = dedupe;
        Recorder = TRecorder();
        std::string recipients, first, all;
        for (int pass = 0; pass < 2; ++pass)
            for (int i = 0; i < 60; ++i) {
                std::string a = "<m" + std::to_string(i) + "@far" + std::to_string(i % 7) + ".net>";
                if (pass == 1)
                    for (char& ch : a) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                recipients += a + ";";
                all += a + ";";
                if (pass == 0) first += a + ";";
                if (i % 20 == 0) recipients += "<ann@example.com>;";
            }
        auto c = Message(recipients);
        ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
        ASSERT_EQ(Recorder.Calls.size(), dedupe ? 2u : 7u);
        EXPECT_EQ(Recorder.Calls.back(), "Queue " + (dedupe ? first : all) + " rc=0 file=msg.tmp");
    }
}

TEST_F(DeliveryPipelineTest, ARetryServesExactlyWhatTheFailedRunDidNot) {
    for (const bool dedupe : {false, true}) {
        SCOPED_TRACE(dedupe ? "dedupe on" : "dedupe off");
        SharedSettings().DedupeEnabled = dedupe;
        Recorder = TRecorder();
        // ann is served, the remote list is queued only after the loop,
        // bob fails: the run stops there.
        Recorder.Answers["<bob@example.com>"] = false;
        auto c = Message("<x@far.net>;<ann@example.com>;<bob@example.com>;<list@example.com>");
        EXPECT_FALSE(FinishAll(*c, true, false, {}, false, false, false));
        EXPECT_TRUE(Has("msg.tmp"));
        ASSERT_NE(c->DedupeObject, nullptr);
        EXPECT_TRUE(c->DedupeObject->IsSent("ann@example.com"));
        EXPECT_FALSE(c->DedupeObject->IsSent("bob@example.com"));
        EXPECT_FALSE(c->DedupeObject->IsSent("x@far.net"));  // never queued
        EXPECT_EQ(c->DedupeObject->RefCount(), 1);
        // The retry: ann is skipped, the others are served.
        Recorder.Calls.clear();
        Recorder.Answers.clear();
        EXPECT_TRUE(FinishAll(*c, true, false, {}, false, false, false));
        ASSERT_EQ(Recorder.Calls.size(), 3u);
        EXPECT_EQ(Recorder.Calls[0].substr(0, 29), "User(spam 0) <bob@example.com");
        EXPECT_EQ(Recorder.Calls[1].substr(0, 22), "List <list@example.com");
        EXPECT_EQ(Recorder.Calls[2].substr(0, 18), "Queue <x@far.net>;");
        EXPECT_FALSE(Has("msg.tmp"));
        // The reference the failed run left is the connection's to give back.
        ASSERT_NE(c->DedupeObject, nullptr);
        EXPECT_EQ(c->DedupeObject->RefCount(), 1);
        TDedupeObject::Release(c->DedupeObject);
    }
}

// What a failed run did before its failure is not done again by the retry:
// an unknown recipient's handling and the sender's outgoing copy.
TEST_F(DeliveryPipelineTest, ARetryRepeatsNoUnknownRecipientNorTheSendersCopy) {
    const auto count = [&](const std::string& Start) {
        return std::count_if(Recorder.Calls.begin(), Recorder.Calls.end(),
                             [&](const std::string& call) { return call.rfind(Start, 0) == 0; });
    };
    for (const bool dedupe : {false, true}) {
        SCOPED_TRACE(dedupe ? "dedupe on" : "dedupe off");
        SharedSettings().DedupeEnabled = dedupe;
        Recorder = TRecorder();
        Recorder.Answers["<bob@example.com>"] = false;
        auto c = Message("<nobody@example.com>;<bob@example.com>");
        c->Public.IsLocalUser = 1;
        c->Public.LocalUserEmail = "ann@example.com";
        TUserSetting ann = testing::MakeUser("ann");
        ann.Copies.MailOut = "copy@far.net";
        c->Public.LocalUser = ann;
        EXPECT_FALSE(FinishAll(*c, true, false, {}, false, false, false));
        EXPECT_EQ(count("Unknown nobody@example.com"), 1);
        EXPECT_EQ(count("Queue <copy@far.net>"), 1);
        EXPECT_EQ(count("User(spam 0) <bob@example.com>"), 1);
        Recorder.Calls.clear();
        Recorder.Answers.clear();
        EXPECT_TRUE(FinishAll(*c, true, false, {}, false, false, false));
        EXPECT_EQ(count("Unknown nobody@example.com"), 0);
        EXPECT_EQ(count("Queue <copy@far.net>"), 0);
        EXPECT_EQ(count("User(spam 0) <bob@example.com>"), 1);
        ASSERT_NE(c->DedupeObject, nullptr);
        TDedupeObject::Release(c->DedupeObject);
    }
}

TEST_F(DeliveryPipelineTest, NotifyValues) {
    auto c = Message("<ann@example.com>;<bob@example.com>;<x@far.net>;<y@far.net>;<z@far.net>");
    SetNotify(*c, 0, "Success,Failure");
    SetNotify(*c, 1, "failure");
    SetNotify(*c, 2, "failure,delay");
    SetNotify(*c, 4, "never;<evil@far.net>\r\nX");
    ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
    ASSERT_EQ(Recorder.Calls.size(), 4u);
    EXPECT_EQ(Recorder.Calls[1], "Report 0 <ann@example.com> rc=0 file=msg.tmp");
    EXPECT_EQ(Recorder.Calls[2].substr(0, 4), "User");  // bob: no report
    EXPECT_EQ(Recorder.Calls[3],
              "Queue <x@far.net> NOTIFY=FAILURE,DELAY;<y@far.net>;<z@far.net> NOTIFY=NEVER<EVIL@FAR.NET>X; rc=0 "
              "file=msg.tmp");
}

TEST_F(DeliveryPipelineTest, SpamCopiesCarryTheSubjectTag) {
    // ann's copy and the remote one are spam, bob's is not: both spam
    // copies come from one tagged copy, which goes when the run ends.
    auto c = Message("<ann@example.com>;<bob@example.com>;<x@far.net>");
    SetRecipientSpam(*c, 0, 0, 0);
    SetRecipientSpam(*c, 2, 0, 0);
    std::vector<std::string> subjects;
    Recorder.During = [&](TSMTPConnection& Conn, std::string_view) {
        subjects.push_back(GetFileHeaderValue(Conn.FileName.View(), "Subject: "));
    };
    ASSERT_TRUE(FinishAll(*c, false, false, {}, false, /*ApplyFileChanges=*/true, false));
    ASSERT_EQ(Recorder.Calls.size(), 3u);
    EXPECT_EQ(Recorder.Calls[1], "User(spam 0) <bob@example.com> rc=1 file=msg.tmp");
    EXPECT_EQ(subjects, (std::vector<std::string>{"[Spam] x", "x", "[Spam] x"}));
    EXPECT_EQ(Recorder.Calls[0].substr(Recorder.Calls[0].find("file=")),
              Recorder.Calls[2].substr(Recorder.Calls[2].find("file=")));
    EXPECT_EQ(Get("msg.tmp"), "Subject: x\r\n\r\nbody\r\n");
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(DeliveryPipelineTest, LocalDomainsDeliveredExternally) {
    SharedSettings().DeliverLocalDomainsExternally = 1;
    // Not in externalbypass.dat: local recipients are queued as remote.
    auto c = Message("<ann@example.com>;<x@far.net>");
    ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
    ASSERT_EQ(Recorder.Calls.size(), 2u);
    EXPECT_EQ(Recorder.Calls[0], "ListFile externalbypass.dat  rc=0 file=msg.tmp");
    EXPECT_EQ(Recorder.Calls[1], "Queue <ann@example.com>;<x@far.net>; rc=0 file=msg.tmp");
    // Listed: delivered here.
    Recorder = TRecorder();
    Recorder.Answers["listed"] = true;
    c = Message("<ann@example.com>");
    ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
    ASSERT_EQ(Recorder.Calls.size(), 2u);
    EXPECT_EQ(Recorder.Calls[1].substr(0, 4), "User");
    // The list-file matcher as it stands lists nobody.
    SetDeliveryHandlersForTesting(nullptr);
    TDeliveryHandlers withQueue = DefaultDeliveryHandlers();
    withQueue.HandleForwards = Recording.HandleForwards;
    SetDeliveryHandlersForTesting(&withQueue);
    Recorder = TRecorder();
    c = Message("<ann@example.com>");
    ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
    ASSERT_EQ(Recorder.Calls.size(), 1u);
    EXPECT_EQ(Recorder.Calls[0], "Queue <ann@example.com>; rc=0 file=msg.tmp");
}

// A step that changes the connection's recipient list: the recipients
// after it are read from the list as it now stands, whether the step was a
// local delivery, an unknown recipient's handling or the bypass-list check
// of a local domain delivered as remote, and whether a remote recipient
// whose steps changed nothing came before it.
TEST_F(DeliveryPipelineTest, RecipientsAfterAStepThatChangedTheListAreReadFromIt) {
    const struct {
        bool External;  // local domains delivered as remote
        const char *Before, *After;
        std::vector<std::string> Calls;
    } cases[] = {
        {true, "<ann@example.com>;<x@far.net>;<y@far.net>;", "<ann@example.com>;<q@far.net>;<r@far.net>;",
         {"ListFile externalbypass.dat  rc=0 file=msg.tmp",
          "Queue <ann@example.com>;<q@far.net>;<r@far.net>; rc=0 file=msg.tmp"}},
        {true, "<x@far.net>;<ann@example.com>;<y@far.net>;", "<x@far.net>;<ann@example.com>;<q@far.net>;",
         {"ListFile externalbypass.dat  rc=0 file=msg.tmp",
          "Queue <x@far.net>;<ann@example.com>;<q@far.net>; rc=0 file=msg.tmp"}},
        {false, "<x@far.net>;<ann@example.com>;<y@far.net>;", "<x@far.net>;<ann@example.com>;<q@far.net>;",
         {"User(spam 0) <ann@example.com> rc=1 file=msg.tmp", "Queue <x@far.net>;<q@far.net>; rc=0 file=msg.tmp"}},
        {false, "<x@far.net>;<nobody@example.com>;<y@far.net>;", "<x@far.net>;<nobody@example.com>;<q@far.net>;",
         {"Unknown nobody@example.com rc=0 file=msg.tmp",
          "Queue <x@far.net>;<q@far.net>; rc=0 file=msg.tmp"}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.Before) + (t.External ? " external" : ""));
        SharedSettings().DeliverLocalDomainsExternally = t.External;
        Recorder = TRecorder();
        const std::string after = t.After;
        Recorder.During = [&](TSMTPConnection& Conn, std::string_view) {
            if (Conn.Recipient != after) Conn.Recipient = after;
        };
        auto c = Message(t.Before);
        ASSERT_TRUE(FinishAll(*c, false, false, {}, false, false, false));
        EXPECT_EQ(Recorder.Calls, t.Calls);
    }
}

TEST_F(DeliveryPipelineTest, OnlyAMessageReadyForDeliveryIsDelivered) {
    auto c = Message("<ann@example.com>");
    c->State = stData;
    c->TRANSID = "";
    EXPECT_TRUE(FinishAll(*c, true, /*ResetAfter=*/false, {}, false, false, false));
    EXPECT_TRUE(Recorder.Calls.empty());
    EXPECT_TRUE(Has("msg.tmp"));
    EXPECT_EQ(c->DedupeObject, nullptr);
}

TEST_F(DeliveryPipelineTest, SendInternalEmail) {
    // No recipient left after the filtering: nothing runs, the file goes.
    auto c = Message("");
    EXPECT_TRUE(SendInternalEmail(*c, "<>;no-reply=15=joe@example.com", /*DeleteAfter=*/true, false, false));
    EXPECT_FALSE(Has("msg.tmp"));
    EXPECT_TRUE(Recorder.Calls.empty());
    // A recipient: the run, reset afterwards, with its log line.
    c = Message("");
    c->Public.RecurseCount = 3;
    EXPECT_TRUE(SendInternalEmail(*c, "ann@example.com", true, false, false));
    ASSERT_EQ(Recorder.Calls.size(), 1u);
    EXPECT_EQ(Recorder.Calls[0], "User(spam 0) <ann@example.com> rc=4 file=msg.tmp");
    EXPECT_FALSE(Has("msg.tmp"));
    EXPECT_EQ(c->State, stInitial);
    EXPECT_EQ(SMTPLogCount("Send Internal Email (<s@far.net> -> ann@example.com)"), 1u);
    // With the delivery agent the connection counts as local.
    SharedSettings().UseDeliveryAgent = 1;
    for (const char* remote : {"", "10.0.0.9"}) {
        c = Message("");
        c->RemoteAddress = remote;
        SendInternalEmail(*c, "ann@example.com", false, /*SkipDeliveryAgent=*/false, false);
        EXPECT_EQ(c->Public.IsLocalIP, 1);
        EXPECT_EQ(c->RemoteAddress.Str(), *remote ? remote : "127.0.0.1");
    }
    c = Message("");
    SendInternalEmail(*c, "ann@example.com", false, /*SkipDeliveryAgent=*/true, false);
    EXPECT_EQ(c->Public.IsLocalIP, 0);
    EXPECT_TRUE(c->RemoteAddress.Empty());
}

TEST_F(DeliveryPipelineTest, AFailedGeneratedMessageKeepsNoDedupeRecord) {
    // ann is served, bob fails: the run's record holds ann, but the
    // generated message's connection is reset and then freed by its
    // composer, so the record must not stay on it.
    Recorder.Answers["<bob@example.com>"] = false;
    auto c = Message("");
    EXPECT_FALSE(SendInternalEmail(*c, "ann@example.com;bob@example.com", /*DeleteAfter=*/true, false, false));
    ASSERT_EQ(Recorder.Calls.size(), 2u);
    EXPECT_EQ(c->DedupeObject, nullptr);
    if (c->DedupeObject) TDedupeObject::Release(c->DedupeObject);
    // A record the caller brought keeps the caller's reference and what
    // was served.
    c = Message("");
    c->DedupeObject = TDedupeObject::Create({});
    EXPECT_FALSE(SendInternalEmail(*c, "ann@example.com;bob@example.com", true, false, false));
    ASSERT_NE(c->DedupeObject, nullptr);
    EXPECT_EQ(c->DedupeObject->RefCount(), 1);
    EXPECT_TRUE(c->DedupeObject->IsSent("ann@example.com"));
    TDedupeObject::Release(c->DedupeObject);
}

} // namespace
} // namespace corvane
