// The delivery-agent queue's files: the information file against a Python
// reader and writer and against broken files, the hand-over with its
// nesting limit, refused recipient texts and its wake-up, scheduled names
// and folders, the count of waiting files and the forwarding-files cache.
#include "mail/MailQueueUnit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "QueueFilesSupport.h"
#include "lib/ObjectCollection.h"
#include "lib/SystemDates.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryAgentQueue.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServerHelpers.h"
#include "runtime/SharedSettings.h"
#include "support/RecordingService.h"
#include "support/TestZone.h"
#include "support/Waiting.h"
#include "platform/Files.h"
#include "runtime/ServerPaths.h"
#include "lib/StringUnit.h"

namespace corvane {
namespace {

using testing::RunQueuePeer;

// Paths come in two forms here: P() gives what std::filesystem and the Python peer take, I() gives
// what the code under test takes, with backslashes between folders. Message() prepares a record
// that can be handed over, and QueuedBases() shows what the hand-over left behind.
class MailQueueTest : public testing::QueueFilesTest {
protected:
    // A record whose message file Name holds Body.
    TSMTPConnection Message(const std::string& Name, const std::string& Recipients,
                            const std::string& Body = "Subject: hi\r\n\r\nbody\r\n") {
        // Calling this again with the same Name writes the file anew, which the looping tests need
        // once a hand-over has moved or deleted it. Attributes, DynamicHost and DedupeObject stay
        // unset; a test that needs them fills them in itself.
        Put(Name, Body);
        TSMTPConnection c;
        c.FileName = I(Name);
        c.State = stDataDone;
        c.Public.From = "<sender@far.net>";
        c.Recipient = Recipients;
        c.RemoteAddress = "192.0.2.7";
        return c;
    }
    // The queued pairs' base names (without extension).
    std::vector<std::string> QueuedBases() const {
        std::vector<std::string> bases;
        // A lone .dat does not show up in this list, so tests that must rule one out look at
        // Files("queue") as well.
        for (const std::string& f : Files("queue"))
            if (f.size() > 4 && f.substr(f.size() - 4) == ".tmp") bases.push_back(f.substr(0, f.size() - 4));
        return bases;
    }
};

TEST_F(MailQueueTest, PythonFindsEveryPublicFieldAtItsOffsetAndWritesARecordWeRead) {
    TSMTPConnection c = Message("m.eml", "<a@far.net>;<b@far.net>;");
    TSMTPPublicBlock& p = c.Public;
    p.Host = "mx.example.com";
    p.Auth = 1;
    p.IsLocalIP = 1;
    // A negative Size and an ESMTPSize above 2147483647 pin the signedness of both fields: read as
    // a signed 32-bit number, 4000000000 would come back as -294967296.
    p.Size = -1234567;
    p.ESMTPSize = 4000000000u;
    // Three different bytes show the byte order: 1 * 65536 + 2 * 256 + 3 = 66051, the value Python
    // has to report.
    p.Flags = 0x10203;
    p.MsgID = "id-31-characters-long-xxxxxxxxx";
    p.BayesianProb = 77;
    p.SpamAction = 3;
    p.RecurseCount = 5;
    p.LocalUserEmail = "ann@example.com";
    p.MIMEFrom = "Ann <ann@example.com>";
    // A quarter of a day is exact in binary, so the value can be compared as text without
    // rounding.
    p.DateTime = 46000.25;
    // 255 characters is the most a one-byte length can describe, so this value tests the upper end
    // of the field.
    p.SenderMailboxForwardTo = std::string(255, 'z');
    c.Attributes.resize(2);
    c.Attributes[0].Notify = "SUCCESS,FAILURE";
    // The semicolon ends an attribute item and the comma divides its fields, so inside a value
    // they have to be escaped: this one is written as Inbox/Sub%3Bx, and the comma in Notify above
    // as %2C. The slash stays as it is.
    c.Attributes[0].Folder = "Inbox/Sub;x";
    c.Attributes[0].Action = 2;
    c.Attributes[1].Distributivity = 1;
    c.DynamicHost = "relay.far.net";
    c.DedupeObject = TDedupeObject::Create("x@y.z");
    // The last argument sets the direction: false writes the record to the file, true fills the
    // record from it.
    ASSERT_TRUE(QueueInfoFile(c, I("q.dat"), false));
    // The record does not give up its dedupe object by itself. It is released by hand here, and
    // again after each successful read, because reading puts an object into the record too.
    TDedupeObject::Release(c.DedupeObject);

    const auto f = RunQueuePeer({"dat", P("q.dat")});
    // The streamed part is evaluated only when the assertion fails, so at() is not called while
    // the key is missing.
    ASSERT_EQ(f.count("ERROR"), 0u) << f.at("ERROR");
    // The six lines are, in order: the block (zlib data in Base64), the remote address, the
    // recipients, the attributes, the dedupe object and the dynamic host. BLOCK_SIZE and the named
    // fields pin the block's layout, so a changed type or order in TSMTPPublicBlock shows up here
    // as a mismatch with the other reader.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"BLOCK_SIZE", "4788"}, {"Host", "mx.example.com"}, {"From", "<sender@far.net>"}, {"Auth", "1"},
        {"SSL", "0"}, {"IsLocalIP", "1"}, {"Size", "-1234567"}, {"ESMTPSize", "4000000000"}, {"Flags", "66051"},
        {"MsgID", "id-31-characters-long-xxxxxxxxx"}, {"BayesianProb", "77"}, {"SpamAction", "3"},
        {"RecurseCount", "5"}, {"LocalUserEmail", "ann@example.com"}, {"MIMEFrom", "Ann <ann@example.com>"},
        {"DateTime", "46000.25"}, {"SenderMailboxForwardTo", std::string(255, 'z')}, {"LINES", "6"},
        {"IP", "192.0.2.7"}, {"RCPT", "<a@far.net>;<b@far.net>;"},
        {"ATTR", "SUCCESS%2CFAILURE,Inbox/Sub%3Bx,2,0,0,0,0,0,0;,,0,1,0,0,0,0,0;"}, {"DYNHOST", "relay.far.net"}};
    for (const auto& [name, value] : expected) EXPECT_EQ(f.at(name), value) << name;
    // Just the escaped name is looked for, so the rest of the dedupe line may change without
    // breaking this test.
    EXPECT_NE(f.at("DEDUPE").find("x%40y.z"), std::string::npos) << f.at("DEDUPE");

    // The other way: a file Python wrote reads into the same record.
    const auto w = RunQueuePeer({"write", P("py.dat"), "Host=mx.other.org", "From=<x@y.z>", "Size=4096",
                                 "RecurseCount=31", "Forwarded=1", "DateTime=45123.5", "MatchingFilter=rule 7",
                                 "IP=198.51.100.1", "RCPT=<r@s.t>;", "ATTR=NEVER,Junk%20Mail,1,1;", "DEDUPE=",
                                 "DYNHOST="});
    ASSERT_EQ(w.count("ERROR"), 0u) << w.at("ERROR");
    TSMTPConnection r;
    ASSERT_TRUE(QueueInfoFile(r, I("py.dat"), true));
    EXPECT_EQ(r.Public.Host.Str(), "mx.other.org");
    EXPECT_EQ(r.Public.From.Str(), "<x@y.z>");
    EXPECT_EQ(int32_t{r.Public.Size}, 4096);
    EXPECT_EQ(uint16_t{r.Public.RecurseCount}, 31);
    EXPECT_EQ(uint8_t{r.Public.Forwarded}, 1);
    EXPECT_EQ(double{r.Public.DateTime}, 45123.5);
    EXPECT_EQ(r.Public.MatchingFilter.Str(), "rule 7");
    EXPECT_EQ(r.RemoteAddress.Str(), "198.51.100.1");
    EXPECT_EQ(r.Recipient, "<r@s.t>;");
    ASSERT_EQ(r.Attributes.size(), 1u);
    EXPECT_EQ(r.Attributes[0].Notify, "NEVER");
    EXPECT_EQ(r.Attributes[0].Folder, "Junk Mail");
    EXPECT_EQ(r.Attributes[0].Action, 1);
    EXPECT_EQ(r.Attributes[0].Distributivity, 1);
    // An empty sixth line: the record's host.
    EXPECT_EQ(r.DynamicHost, "mx.other.org");
    // The DEDUPE line was written empty, and the read still gives the record an object that has to
    // be released.
    ASSERT_NE(r.DedupeObject, nullptr);
    TDedupeObject::Release(r.DedupeObject);
}

// Each recipient's spam marks come back from the file when they differ
// from the message's; an item of an older writer reads them as 0.
TEST_F(MailQueueTest, RecipientSpamMarksSurviveTheInformationFile) {
    TSMTPConnection c = Message("m.eml", "<a@far.net>;<b@far.net>;<c@far.net>;");
    // The record starts without attributes, and these three calls give each recipient a different
    // mark, so marks that slipped to a neighbouring recipient would be noticed.
    SetRecipientDelete(c, 0, srContentFilter, 0);
    SetRecipientSpam(c, 1, srContentFilter, sbNotLocal);
    SetRecipientAccept(c, 2, 0, 0, /*Whitelist=*/true);
    ASSERT_TRUE(QueueInfoFile(c, I("q.dat"), false));
    TSMTPConnection r;
    ASSERT_TRUE(QueueInfoFile(r, I("q.dat"), true));
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(IsRecipientTrash(r, i), IsRecipientTrash(c, i));
        EXPECT_EQ(IsRecipientSpam(r, i), IsRecipientSpam(c, i));
        EXPECT_EQ(IsRecipientWhitelisted(r, i), IsRecipientWhitelisted(c, i));
        EXPECT_EQ(GetRecipientSpamReason(r, i), GetRecipientSpamReason(c, i));
        EXPECT_EQ(GetRecipientSpamBypass(r, i), GetRecipientSpamBypass(c, i));
    }
    // The loop would also pass if both records had lost their marks; these three checks make sure
    // that the marks were set at all.
    EXPECT_TRUE(IsRecipientTrash(r, 0));
    EXPECT_TRUE(IsRecipientSpam(r, 1));
    EXPECT_TRUE(IsRecipientWhitelisted(r, 2));
    TDedupeObject::Release(r.DedupeObject);

    // An older writer's four fields: the marks read as 0, the rest as written.
    std::string text = Get("q.dat");
    // Each inner find ends one line and the + 2 steps over its CR LF. Three of them skip the
    // block, the address and the recipients, so line4 is the start of the attributes, and end4
    // stops before that line's own CR LF, which the replacement keeps.
    const size_t line4 = text.find("\r\n", text.find("\r\n", text.find("\r\n") + 2) + 2) + 2;
    const size_t end4 = text.find("\r\n", line4);
    text.replace(line4, end4 - line4, "NEVER,Junk,1,1;");
    Put("old.dat", text);
    TSMTPConnection o;
    ASSERT_TRUE(QueueInfoFile(o, I("old.dat"), true));
    // The file still names three recipients but holds one attribute item: the number of attributes
    // comes from the fourth line, not from the recipients.
    ASSERT_EQ(o.Attributes.size(), 1u);
    EXPECT_EQ(o.Attributes[0].Notify, "NEVER");
    EXPECT_EQ(o.Attributes[0].Action, 1);
    EXPECT_EQ(o.Attributes[0].Distributivity, 1);
    EXPECT_EQ(o.Attributes[0].Trash, 0);
    EXPECT_EQ(o.Attributes[0].IsSpam, 0);
    TDedupeObject::Release(o.DedupeObject);
}

TEST_F(MailQueueTest, ARecordWithoutAttributesHasAnEmptyFourthLineAndReadsBackWithNone) {
    TSMTPConnection c = Message("m.eml", "<a@far.net>;");
    c.DynamicHost = "h.far.net";
    ASSERT_TRUE(QueueInfoFile(c, I("q.dat"), false));
    const std::string text = Get("q.dat");
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        // This check also ends the loop on a file without a final CR LF: npos + 2 wraps round to
        // 1, and the scan would start over without end.
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "");
    TSMTPConnection r;
    ASSERT_TRUE(QueueInfoFile(r, I("q.dat"), true));
    EXPECT_TRUE(r.Attributes.empty());
    EXPECT_EQ(r.DynamicHost, "h.far.net");
    TDedupeObject::Release(r.DedupeObject);
}

TEST_F(MailQueueTest, BrokenInformationFilesReadWithoutHarm) {
    TSMTPConnection c = Message("m.eml", "<a@far.net>;");
    c.Public.Host = "mx.example.com";
    ASSERT_TRUE(QueueInfoFile(c, I("good.dat"), false));
    const std::string good = Get("good.dat");
    std::string big;
    // The temporary string lives until the call has returned, so the pointer from data() stays
    // valid. 10,000 bytes are more than twice the block's 4788.
    CompressToBase64(std::string(10000, 'A').data(), 10000, big);
    std::string manyAttributes;
    for (int i = 0; i < 10000; ++i) manyAttributes += "N,F,1,0;";
    struct {
        // Result is false just for the file without content. A damaged block or missing lines
        // still give true, so a caller cannot take true to mean that the fields were filled.
        const char* Name;
        std::string Data;
        bool Result;
        size_t Attributes;
    } cases[] = {
        {"empty", "", false, 0},
        {"cut in the block", good.substr(0, 40), true, 0},
        {"cut after the block", good.substr(0, good.find("\r\n") + 2), true, 0},
        {"not Base64", "!!!*** not base64 ***\r\n1.2.3.4\r\n<a@b.c>;\r\n\r\n\r\n\r\n", true, 0},
        {"not zlib", "QUJDREVGR0g=\r\n\r\n\r\n\r\n\r\n\r\n", true, 0},
        {"inflating past the block", big + "\r\n\r\n\r\n\r\n\r\n\r\n", true, 0},
        {"10,000 attributes", good.substr(0, good.find("\r\n") + 2) + "\r\n<a@b.c>;\r\n" + manyAttributes +
                                  "\r\n\r\n\r\n",
         true, 10000},
    };
    for (const auto& k : cases) {
        Put("bad.dat", k.Data);
        TSMTPConnection r;
        EXPECT_EQ(QueueInfoFile(r, I("bad.dat"), true), k.Result) << k.Name;
        EXPECT_EQ(r.Attributes.size(), k.Attributes) << k.Name;
        // The check allows for a read that returned false and left the record without an object.
        if (r.DedupeObject) TDedupeObject::Release(r.DedupeObject);
    }
    // The inflated block is cut at its size: its bytes stand in the block.
    Put("bad.dat", big + "\r\n\r\n\r\n\r\n\r\n\r\n");
    TSMTPConnection r;
    ASSERT_TRUE(QueueInfoFile(r, I("bad.dat"), true));
    // The letter A is 0x41, so a block filled with it has 0x41 in the string's length byte as
    // well, and the string reports 65 characters.
    EXPECT_EQ(r.Public.SenderMailboxForwardTo.Length(), 0x41u);
    TDedupeObject::Release(r.DedupeObject);
}

TEST_F(MailQueueTest, TheHandOverStopsAtTheNestingLimit) {
    // The count is raised for the hand-over: 31 reaches the limit, and so
    // does everything above it (a record past it would loop for good).
    struct {
        // A count of 30 is raised to 31 and passes; 31 is raised to 32 and is refused. The values
        // from 32 up would slip through a test for equality with the limit.
        uint16_t Count;
        bool Queued;
    } cases[] = {{0, true}, {30, true}, {31, false}, {32, false}, {33, false}, {500, false}};
    for (const auto& k : cases) {
        TSMTPConnection c = Message("m.eml", "<a@far.net>;");
        c.Public.RecurseCount = k.Count;
        // The queue is not emptied between the cases, so each one is measured against the number
        // of pairs before it.
        const size_t before = QueuedBases().size();
        EXPECT_EQ(QueueForDeliveryAgent(c, false, {}, /*DeleteAfter=*/false), k.Queued) << k.Count;
        EXPECT_EQ(QueuedBases().size(), before + (k.Queued ? 1 : 0)) << k.Count;
        // The raised count belongs in the information file, not in the caller's record. If it
        // stayed raised here, repeated attempts with one record would use up the limit without any
        // nesting.
        EXPECT_EQ(uint16_t{c.Public.RecurseCount}, k.Count) << "the count is lowered again";
        EXPECT_EQ(c.MDAHandled, k.Queued ? 1 : 0) << k.Count;
    }
    // Refused with DeleteAfter: the message file goes.
    TSMTPConnection c = Message("m.eml", "<a@far.net>;");
    c.Public.RecurseCount = 40;
    // A refusal at the limit still honours DeleteAfter. A failed flush does not: there the caller
    // keeps its message, as the flush test below checks.
    EXPECT_FALSE(QueueForDeliveryAgent(c, false, {}, /*DeleteAfter=*/true));
    EXPECT_FALSE(std::filesystem::exists(P("m.eml")));
    // Every information file has its message.
    for (const std::string& f : Files("queue"))
        if (f.substr(f.size() - 4) == ".dat") {
            EXPECT_TRUE(std::filesystem::exists(P("queue/" + f.substr(0, f.size() - 4) + ".tmp"))) << f;
        }
}

TEST_F(MailQueueTest, MovedOrCopiedTheMessageLiesBesideItsInformationFileAndTheQueueIsWoken) {
    // The service has to be listening before the first hand-over, since that call already sends a
    // wake-up.
    testing::TRecordingService smtp(stSMTP);
    ASSERT_TRUE(smtp.Started());
    const std::string body = "Subject: hi\r\nMessage-Id: <1@x>\r\n\r\nbody\r\n";
    TSMTPConnection c = Message("m.eml", "<a@far.net>;", body);
    ASSERT_TRUE(QueueForDeliveryAgent(c, false, {}, /*DeleteAfter=*/false));
    EXPECT_TRUE(std::filesystem::exists(P("m.eml"))) << "a copy keeps its source";
    // The wake-up may arrive after the hand-over has returned, so the test waits for it before
    // reading the first entry.
    testing::WaitUntil([&] { return smtp.Messages().size() == 1; });
    EXPECT_EQ(smtp.Messages()[0], "1443 0 0");

    // A recipient list makes a copy of the record for that list.
    TSMTPConnection d = Message("n.eml", "<mine@example.com>;", body);
    ASSERT_TRUE(QueueForDeliveryAgent(d, /*ResetAfter=*/false, "<x@far.net>; <y@far.net>", /*DeleteAfter=*/true));
    EXPECT_FALSE(std::filesystem::exists(P("n.eml"))) << "moved";
    EXPECT_EQ(d.Recipient, "<mine@example.com>;") << "the caller's record keeps its recipients";
    testing::WaitUntil([&] { return smtp.Messages().size() == 2; });

    const std::vector<std::string> bases = QueuedBases();
    ASSERT_EQ(bases.size(), 2u);
    std::vector<std::string> recipients;
    for (const std::string& b : bases) {
        EXPECT_EQ(Get("queue/" + b + ".tmp"), body);
        const auto f = RunQueuePeer({"dat", P("queue/" + b + ".dat")});
        ASSERT_EQ(f.count("ERROR"), 0u) << f.at("ERROR");
        recipients.push_back(f.at("RCPT"));
        EXPECT_EQ(f.at("RecurseCount"), "1") << "the hand-over counts as one nesting";
    }
    // The order of the queue's names says nothing about which message came first, so the
    // recipients are sorted before the comparison.
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{"<a@far.net>;", "<x@far.net>;<y@far.net>;"}));
}

TEST_F(MailQueueTest, RecipientTextsWithLineBreaksNeverReachTheInformationFile) {
    // The second recipient holds CR LF and the third a bare LF inside the address. The information
    // file is read by line, so either would push the later values onto the wrong lines. Such a
    // recipient is dropped whole, not shortened to its first part.
    TSMTPConnection c = Message("m.eml", "<a@far.net>;<b@far.net>\r\nX-Evil: 1;<c@far.net\n>;");
    c.Attributes.resize(3);
    c.Attributes[0].Notify = "A";
    c.Attributes[1].Notify = "B";
    c.Attributes[2].Notify = "C";
    ASSERT_TRUE(QueueForDeliveryAgent(c, false, {}, false));
    const std::vector<std::string> bases = QueuedBases();
    ASSERT_EQ(bases.size(), 1u);
    TSMTPConnection r;
    ASSERT_TRUE(QueueInfoFile(r, I("queue/" + bases[0] + ".dat"), true));
    EXPECT_EQ(r.Recipient, "<a@far.net>;");
    ASSERT_EQ(r.Attributes.size(), 1u);
    EXPECT_EQ(r.Attributes[0].Notify, "A") << "the attributes follow their recipients";
    TDedupeObject::Release(r.DedupeObject);

    // Nothing left to queue: refused, and nothing written.
    TSMTPConnection d = Message("n.eml", "<b@far.net>\rX: 1;");
    // A bare CR counts as a line break too. It was the sole recipient, so nobody is left to
    // deliver to.
    EXPECT_FALSE(QueueForDeliveryAgent(d, false, {}, false));
    // Another value with a line break: the information file is refused.
    TSMTPConnection e = Message("o.eml", "<a@far.net>;");
    // Unlike the recipients, this is a single value with no list item to leave out, so the write
    // as a whole fails.
    e.DynamicHost = "h\nX-Evil: 1";
    EXPECT_FALSE(QueueInfoFile(e, I("e.dat"), false));
    EXPECT_FALSE(std::filesystem::exists(P("e.dat")));
    EXPECT_FALSE(QueueForDeliveryAgent(e, false, {}, false));
    EXPECT_EQ(Files("queue").size(), 2u) << "one pair only; a refused message leaves no information file";
}

TEST_F(MailQueueTest, AMessageThatCannotBePlacedLeavesNoInformationFile) {
    TSMTPConnection c = Message("m.eml", "<a@far.net>;");
    // The record now names a file that does not exist. The information file is placed before the
    // message, so the hand-over has to take it away again when the message cannot follow.
    c.FileName = I("missing.eml");
    EXPECT_FALSE(QueueForDeliveryAgent(c, false, {}, /*DeleteAfter=*/true));
    EXPECT_TRUE(Files("queue").empty());
}

// Fails the Nth flush of a folder's entries (that flush follows a rename
// that took place): the first is the information file's, the second the
// message's.
class TFolderFlushFails {
public:
    explicit TFolderFlushFails(int N) {
        Left = N;
        // Folder is tested first, so flushes of plain files do not count. With N = 2 the first
        // folder flush lowers Left to 1 and succeeds, the second lowers it to 0 and gets EIO, and
        // later ones go below 0 and succeed.
        SetFlushHookForTesting([](const char*, bool Folder) { return Folder && --Left == 0 ? EIO : 0; });
    }
    // Taking the hook out here lets the retry after the inner block run with real flushes.
    ~TFolderFlushFails() { SetFlushHookForTesting(nullptr); }

private:
    // Static because the hook is a lambda without captures. Two of these objects alive at once
    // would share the count.
    static inline int Left = 0;
};

TEST_F(MailQueueTest, AHandOverWhoseFlushFailsLeavesTheMessageWithItsCallerAndNothingInTheQueue) {
    for (const int failed : {1, 2})
        for (const bool move : {true, false}) {
            SCOPED_TRACE(std::string(move ? "moved" : "copied") + ", flush " + std::to_string(failed) + " fails");
            // A fresh queue folder for each of the four combinations keeps the pair queued by one
            // retry out of the next one's counts.
            std::filesystem::remove_all(P("queue"));
            std::filesystem::create_directories(P("queue"));
            const std::string body = "Subject: kept\r\n\r\nbody\r\n";
            TSMTPConnection c = Message("m.eml", "<a@far.net>;", body);
            {
                const TFolderFlushFails fails(failed);
                EXPECT_FALSE(QueueForDeliveryAgent(c, false, {}, /*DeleteAfter=*/move));
            }
            // The hardest case is a move whose second flush fails: the message has already been
            // renamed into the queue, so it has to come back under its old name with its text
            // unchanged.
            EXPECT_EQ(Get("m.eml"), body) << "the caller keeps its message";
            EXPECT_TRUE(Files("queue").empty()) << "no file waits without its pair";
            // The retry without the failure queues it once.
            ASSERT_TRUE(QueueForDeliveryAgent(c, false, {}, /*DeleteAfter=*/move));
            ASSERT_EQ(QueuedBases().size(), 1u);
            EXPECT_EQ(Files("queue").size(), 2u);
            EXPECT_EQ(Get("queue/" + QueuedBases()[0] + ".tmp"), body);
        }
}

TEST_F(MailQueueTest, AHandOverNeverReplacesAWaitingPairUnderTheNameItWouldTake) {
    // The names the next hand-overs would take (this second and the next
    // few, the counter's next values) are held by waiting pairs.
    std::string probe;
    // Taking one name shows where the counter stands; the following hand-over continues from
    // there.
    GetUniqueFileName(I("queue") + "\\", "", false, "", probe);
    const std::string name = probe.substr(probe.find_last_of('\\') + 1);
    const size_t dash = name.find('-');
    // A unique name is 14 digits of date and time, 4 digits of counter, then a dash and the
    // process id. In 202612171200000001-4242 the counter is 0001 and the dash stands at index 18.
    ASSERT_EQ(dash, 18u) << name;
    const int32_t counter = std::stoi(name.substr(14, 4));
    TDateTime stamp = 0;
    ASSERT_TRUE(TryEncodeDate(uint16_t(std::stoi(name.substr(0, 4))), uint16_t(std::stoi(name.substr(4, 2))),
                              uint16_t(std::stoi(name.substr(6, 2))), stamp));
    stamp += EncodeTime(uint16_t(std::stoi(name.substr(8, 2))), uint16_t(std::stoi(name.substr(10, 2))),
                        uint16_t(std::stoi(name.substr(12, 2))), 0);
    std::vector<std::string> held;
    // 4 seconds times 20 counter values make 80 waiting pairs, enough to cover the next name even
    // if the clock moves on while they are written.
    for (int32_t second = 0; second < 4; ++second)
        for (int32_t n = 1; n <= 20; ++n) {
            char digits[8];
            // The counter has four digits, so 9999 is followed by 0000.
            std::snprintf(digits, sizeof digits, "%.4d", (counter + n) % 10000);
            // The half second keeps the time away from the edge of a second, where rounding in the
            // floating-point date could format the second before.
            const std::string base =
                FormatDateTimeA("yyyymmddhhnnss", stamp + (second + 0.5) / 86400.0) + digits + name.substr(dash);
            // Each file holds its own name, so an overwritten or exchanged file is noticed by its
            // text.
            Put("queue/" + base + ".dat", "waiting " + base);
            Put("queue/" + base + ".tmp", "waiting " + base);
            held.push_back(base);
        }
    TSMTPConnection c = Message("m.eml", "<a@far.net>;", "Subject: new\r\n\r\nbody\r\n");
    // DeleteAfter lets the message be moved, and a plain rename replaces an existing target
    // without an error, so a free name has to be found first.
    ASSERT_TRUE(QueueForDeliveryAgent(c, false, {}, /*DeleteAfter=*/true));
    for (const std::string& base : held) {
        EXPECT_EQ(Get("queue/" + base + ".dat"), "waiting " + base);
        EXPECT_EQ(Get("queue/" + base + ".tmp"), "waiting " + base);
    }
    EXPECT_EQ(QueuedBases().size(), held.size() + 1);
}

TEST_F(MailQueueTest, ScheduledNamesKeepOneStampAndFoldersFollowUTC) {
    // An earlier stamp is replaced, not added to.
    std::string name = I("out") + "\\base-1234_1.tmp";
    const TDateTime due = EncodeDate(2030, 5, 6) + EncodeTime(7, 8, 10, 0);
    MakeScheduledFileName(name, 2, /*KeepFolder=*/true, due);
    EXPECT_EQ(name, I("out") + "\\base-" + std::to_string(DateTimeToFileDate(due)) + "_2.tmp");

    // A fixed zone, one hour ahead of UTC in winter and two in summer, makes the expected folders
    // independent of the machine.
    const testing::TTestZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct {
        // 00:30 on 1 January is 23:30 UTC of the old year, while 01:59 on 1 July is 23:59 UTC of
        // the day before: the summer hour and the change of day both have to be applied.
        TDateTime Local;
        const char* Folder;
    } slots[] = {
        {EncodeDate(2031, 1, 1) + EncodeTime(0, 30, 0, 0), "2030-12-31_23-30\\"},
        {EncodeDate(2031, 7, 1) + EncodeTime(1, 59, 0, 0), "2031-06-30_23-59\\"},
        {EncodeDate(2031, 7, 1) + EncodeTime(23, 59, 0, 0), "2031-07-01_21-59\\"},
    };
    for (const auto& s : slots) {
        std::string folder;
        // With true the folder comes back relative, with false it is placed under the schedule
        // folder.
        GetRetryFolder(true, s.Local, folder);
        EXPECT_EQ(folder, s.Folder);
        GetRetryFolder(false, s.Local, folder);
        EXPECT_EQ(folder, I("sched") + "\\" + s.Folder);
    }
    // The retry interval of the retry number (the last beyond the list)
    // moves the folder; the name carries the due time given.
    SetRetryIntervals({1.0, 2.0});
    const TDateTime start = EncodeDate(2031, 1, 10) + EncodeTime(12, 0, 0, 0);
    struct {
        // The intervals are days. 12:00 local time on 10 January is 11:00 UTC, so retry 1 lands on
        // the 11th and retry 2 on the 12th; retry 7 has no interval of its own and uses the last
        // one, 2.0.
        int32_t Retry;
        const char* Folder;
    } retries[] = {{1, "2031-01-11_11-00\\"}, {2, "2031-01-12_11-00\\"}, {7, "2031-01-12_11-00\\"}};
    for (const auto& r : retries) {
        std::string n = "q.tmp";
        MakeScheduledFileName(n, r.Retry, false, start);
        EXPECT_EQ(n, I("sched") + "\\" + r.Folder + "q-" + std::to_string(DateTimeToFileDate(start)) + "_" +
                         std::to_string(r.Retry) + ".tmp");
        // Making the name also creates its folder. The first 16 characters of the expected text
        // are the folder without its closing backslash.
        EXPECT_TRUE(std::filesystem::is_directory(P("sched/" + std::string(r.Folder, 16)))) << r.Folder;
    }
}

TEST_F(MailQueueTest, ScheduledNamesKeepTheProcessIdOfTheUniqueName) {
    const TDateTime due = EncodeDate(2030, 5, 6) + EncodeTime(7, 8, 10, 0);
    const std::string f = std::to_string(DateTimeToFileDate(due));
    const struct {
        // An earlier stamp is a dash and a number followed by an underscore and a number, right
        // before the extension. A dash and a number without the underscore part, such as -4242, is
        // kept, because it tells which process made the name.
        const char* In;
        const char* Out;  // "F" stands for the file date
    } cases[] = {
        {"202612171200000001-4242.tm$", "202612171200000001-4242-F_3.tm$"},
        {"202612171200000001-4243.tm$", "202612171200000001-4243-F_3.tm$"},
        // Scheduled again: the earlier stamp goes, the process id stays.
        {"202612171200000001-4242-1234567_1.tmp", "202612171200000001-4242-F_3.tmp"},
        {"ip_given_202612171200000001-4242.tm$", "ip_given_202612171200000001-4242-F_3.tm$"},
        {"base-1234_1.tmp", "base-F_3.tmp"},
        {"base.tmp", "base-F_3.tmp"},
        {"base", "base-F_3"},
    };
    for (const auto& c : cases) {
        std::string name = I("out") + "\\" + c.In;
        MakeScheduledFileName(name, 3, /*KeepFolder=*/true, due);
        std::string expected = c.Out;
        expected.replace(expected.find('F'), 1, f);
        EXPECT_EQ(name, I("out") + "\\" + expected) << c.In;
    }
}

TEST_F(MailQueueTest, DueTimesWithoutAFileDateAreNow) {
    // Without intervals nothing is added to the due time, so the folder follows the time itself.
    SetRetryIntervals({});
    for (const TDateTime due : {EncodeDate(1900, 1, 1), EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 0, 0), 0.0}) {
        const TDateTime before = Now();
        std::string n = "q.tmp";
        MakeScheduledFileName(n, 1, false, due);
        const TDateTime after = Now();
        // The searches run from the end because the folder's name contains dashes and an
        // underscore too. From a name ending in q-1234_1.tmp this takes 1234.
        const size_t dash = n.rfind('-'), under = n.rfind('_');
        ASSERT_NE(dash, std::string::npos) << n;
        const int32_t stamp = std::stoi(n.substr(dash + 1, under - dash - 1));
        TDateTime t = 0;
        ASSERT_TRUE(TryFileDateToDateTime(stamp, t)) << n;
        // The slack of three seconds on either side allows for a stamp that is coarser than Now().
        EXPECT_GE(t, before - 3.0 / 86400) << n;
        EXPECT_LE(t, after + 3.0 / 86400) << n;
        std::string slot;
        GetRetryFolder(false, t, slot);
        EXPECT_EQ(n.substr(0, n.rfind('\\') + 1).size(), slot.size()) << "a folder of this minute: " << n;
    }
}

// A process ended between an information file and its message leaves the
// information file alone; start-up removes it unless its writer runs.
TEST_F(MailQueueTest, StartUpRemovesInformationFilesWithoutTheirMessage) {
    const std::string running = "202612171200000001-1";  // process 1 always runs
    // Linux process ids stay below 4194304, so no running process can have this one.
    const std::string gone = "202612171200000002-4194999";
    for (const std::string& f : {std::string("pair.dat"), std::string("pair.tmp"), std::string("lone.dat"),
                                 running + ".dat", gone + ".dat", std::string("message.tmp")})
        Put("queue/" + f, "x");
    // The test environment has already started the unit, so it is stopped and started again to
    // make start-up look at the files just written. This also leaves it running for the tests that
    // follow.
    FiniMailQueueUnit();
    InitMailQueueUnit();
    EXPECT_EQ(Files("queue"),
              (std::vector<std::string>{running + ".dat", "message.tmp", "pair.dat", "pair.tmp"}));
}

TEST_F(MailQueueTest, CountsOnlyTmpFiles) {
    for (const char* f : {"a.tmp", "b.tmp", "c.dat", "d.tmp.dat", "e.tm$", "f.tmp"}) Put(std::string("w/") + f, "x");
    std::filesystem::create_directories(P("w/sub.tmp"));
    // a.tmp, b.tmp and f.tmp count. d.tmp.dat ends in another extension, and sub.tmp is a folder.
    EXPECT_EQ(CountQueueFiles(I("w"), false), 3);
    // With true the answer is 1 although three files wait, so it tells whether there are any, not
    // how many. A closing backslash on the folder makes no difference.
    EXPECT_EQ(CountQueueFiles(I("w") + "\\", true), 1);
    EXPECT_EQ(CountQueueFiles(I("nowhere"), false), 0);
}

struct TCountedEntry : TObject {
    // Counting living objects shows that an entry was really destroyed, which a lookup that finds
    // nothing would not prove.
    explicit TCountedEntry(int& Alive) : FAlive(Alive) { ++FAlive; }
    ~TCountedEntry() override { --FAlive; }
    int& FAlive;
};

TEST(ForwardingFilesCache, ProcessDeleteDropsTheQueuedEntriesOnly) {
    ASSERT_NE(ForwardingFilesCache(), nullptr) << "made at start-up";
    TForwardingFilesCache cache;
    int alive = 0;
    cache.Cache->Add("a\\forward.dat", new TCountedEntry(alive));
    cache.Cache->Add("b\\forward.dat", new TCountedEntry(alive));
    // This just notes the name; the entry stays in the cache until ProcessDelete() runs.
    cache.AAddDelete("a\\forward.dat");
    // A name that was not cached must pass through without harm and still leave the queue.
    cache.AAddDelete("never\\cached.dat");
    cache.ProcessDelete();
    EXPECT_EQ(alive, 1);
    EXPECT_TRUE(cache.DeleteQueue.empty());
    EXPECT_EQ(cache.Cache->Get("a\\forward.dat"), nullptr);
    EXPECT_NE(cache.Cache->Get("b\\forward.dat"), nullptr);
}

} // namespace
} // namespace corvane
