// Filter lists run over one message: the verdicts, reply texts and matching
// filter of matching filters in their order, scores that re-decide every
// recipient, folder flags and folder copies, appended lines and extracted
// attachments that stay inside their folders whatever a variable inserts,
// forwards and copies whose inserted values add no recipient, notices and
// replies to the sender, archive copies, the tarpit, repaired line ends,
// header edits, header and footer and stripped attachments read
// back by Python's email package and GMime, the trace, filter files run on
// their own, copies through the system list, and bad input.
#include "mail/ContentFilterApply.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "MailboxTestSupport.h"
#include "accounts/DomainConfig.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "MimePartsPeers.h"
#include "PythonMessagePeer.h"
#include "SentMessagesSupport.h"
#include "lib/MimeEncodings.h"
#include "lib/MailAddresses.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/XMLUnit.h"
#include "lib/Zlibex.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/EmailCopies.h"
#include "mail/NotificationMessages.h"
#include "mail/SMTPConnection.h"
#include "mail/TarpitUnit.h"
#include "runtime/DataUnit.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

using TCfSetup = std::function<void(TContentFilterActions&)>;

// An active filter whose one condition always holds (or never, Matches
// false).
TContentFilterItem CfFilter(const std::string& Title, const TCfSetup& Setup = {}, bool Matches = true) {
    TContentFilterItem f;
    f.Active = true;
    f.Title = Title;
    TContentFilterCondition c;
    // sreAll gives the condition that holds and sreObsolete the one that does not, so a test
    // chooses a match without depending on the message's content.
    c.Expression = Matches ? sreAll : sreObsolete;
    f.Conditions.push_back(c);
    // Setup runs here, before CfFilter returns, so a closure may capture the caller's locals by
    // reference. The check is needed because calling an empty std::function throws.
    if (Setup) Setup(f.Action);
    return f;
}

constexpr const char* CfPlain =
    "From: Pat <pat@example.com>\r\nTo: ivy@example.com\r\nSubject: hello\r\n"
    "Message-ID: <m1@example.com>\r\n\r\nBody line\r\n";

// Tests build a message with Message(), pass it with a filter list to Run(), then look at the
// connection, the files below the test folder and the messages caught in SentMessages(). Settings,
// the system list and the caught messages are shared by the whole process, so set-up and tear-down
// reset them around each test.
class ContentFilterApplyTest : public testing::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        MailSettings().ServerName = "mx.example.com";
        testing::SentMessages().clear();
        // With these handlers, what a filter sends ends up in SentMessages(), where the tests read
        // its sender, recipient and text.
        SetDeliveryHandlersForTesting(&testing::CatchingHandlers());
        // Kept because one test replaces the system list, which is shared by the process; TearDown
        // puts it back.
        SavedSystem = SystemContentFilters();
    }
    void TearDown() override {
        // Folder moves queue notices for the IMAP service: its writes end
        // here, while this test's folders are still there.
        StopIMAPUpdateQueue();
        SetArchivePath("");
        SystemContentFilters() = SavedSystem;
        testing::SentMessages().clear();
        MailboxTest::TearDown();
    }

    int32_t Run(TSMTPConnection& Conn, const TContentFilters& Filters, bool* Matched = nullptr) {
        // Both outputs start with values that most cases do not expect, so a call that leaves them
        // alone is noticed: a run without a match must turn "unset" into an empty reply.
        Reply = "unset";
        ReplyIsSMTP = true;
        return ApplyContentFilters(Conn, Reply, ReplyIsSMTP, Filters, nullptr, Matched, nullptr);
    }
    // Connections hold paths with backslashes, while the Python and GMime readers open the file by
    // its path in the operating system, with slashes.
    static std::string OsPath(std::string Inside) {
        for (char& ch : Inside)
            if (ch == '\\') ch = '/';
        return Inside;
    }
    // Every regular file below the test folder whose name ends with Ext,
    // relative to it.
    std::set<std::string> FilesEndingWith(const std::string& Ext) const {
        // Paths come back relative to Dir and with forward slashes, such as "box/logs/ivy.log". An
        // empty Ext matches every file, which one test uses to take a snapshot of the folder.
        std::set<std::string> found;
        for (const auto& f : std::filesystem::recursive_directory_iterator(Dir)) {
            const std::string name = f.path().string();
            // The length is compared first, because for a name shorter than Ext the unsigned
            // subtraction would wrap round to a huge position and compare would throw.
            if (f.is_regular_file() && name.size() >= Ext.size() &&
                name.compare(name.size() - Ext.size(), Ext.size(), Ext) == 0)
                found.insert(std::filesystem::relative(f.path(), Dir).generic_string());
        }
        return found;
    }
    // Who the caught messages went to, each address bare and lower-cased.
    static std::multiset<std::string> SentTo() {
        // A multiset keeps duplicates, so an address that was sent two messages counts as 2 and
        // does not pass for one.
        std::multiset<std::string> to;
        for (const auto& m : testing::SentMessages()) to.insert(LowerCaseA(ExtractEmailAddress(m.To)));
        return to;
    }

    TContentFilters SavedSystem;
    // The outputs of the latest Run; the next call overwrites them.
    std::string Reply;
    bool ReplyIsSMTP = false;
};

TEST_F(ContentFilterApplyTest, VerdictsAndReplyTextsFollowTheActionsInTheirOrder) {
    // 80 characters: the reply gives the title in full, while the message's record of the matching
    // filter holds its first 63.
    const std::string longTitle(80, 't');
    const struct {
        const char* Name;
        TContentFilters Filters;
        // 0 lets the message through, 1 deletes it and 2 rejects it. A filter that sets delete and
        // reject gives 2, and one that sets reject and accept gives 0.
        int32_t Result;
        std::string Reply;
        bool ReplyIsSMTP, Matched;
        std::string MatchingFilter;
        // This can differ from the result: when a first filter rejects and goes on and a second
        // one deletes, the result stays 2 but the recorded action ends as saDelete.
        uint16_t Action;  // the message's spam action afterwards
    } cases[] = {
        {"delete", {CfFilter("del", [](auto& a) { a.Delete = true; })}, 1, "del", false, true, "del", saDelete},
        {"delete and reject", {CfFilter("both", [](auto& a) { a.Delete = a.Reject = true; })}, 2, "both", false, true,
         "both", saReject},
        {"reject then accept", {CfFilter("ra", [](auto& a) { a.Reject = a.Accept = true; })}, 0, "ra", false, true,
         "ra", saAccept},
        {"a later delete keeps a reject",
         {CfFilter("first", [](auto& a) { a.Reject = a.NextFilter = true; }),
          CfFilter("second", [](auto& a) { a.Delete = true; })},
         2, "second", false, true, "second", saDelete},
        {"a stop ends the run",
         {CfFilter("first", [](auto& a) { a.Reject = true; }), CfFilter("second", [](auto& a) { a.Accept = true; })},
         2, "first", false, true, "first", saReject},
        {"the configured response",
         {CfFilter("t", [](auto& a) {
             a.Reject = a.SMTPResponse = true;
             // The blanks round the configured text are trimmed, and ReplyIsSMTP becomes true
             // because the reply is then a complete SMTP response and not a filter title.
             a.SMTPMessage = "  550 not here  ";
         })},
         2, "550 not here", true, true, "t", saReject},
        {"spam", {CfFilter(" padded ", [](auto& a) { a.Spam = 1; })}, 0, "padded", false, true, "padded", saSpam},
        {"quarantine", {CfFilter("q", [](auto& a) { a.Spam = 2; })}, 0, "q", false, true, "q", saQuarantine},
        {"a long title is cut for the record", {CfFilter(longTitle, [](auto& a) { a.Delete = true; })}, 1, longTitle,
         false, true, longTitle.substr(0, 63), saDelete},
        {"no condition holds", {CfFilter("no", [](auto& a) { a.Delete = true; }, false)}, 0, "", false, false, "",
         saAccept},
        {"the reply names the last match",
         {CfFilter("one", [](auto& a) { a.NextFilter = true; }), CfFilter("two", {}, false)}, 0, "one", false, true,
         "", saAccept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto conn = Message(CfPlain, "<ivy@example.com>;<pat@example.com>");
        // Starts as the opposite of the expected value, so a flag the call never writes fails the
        // check.
        bool matched = !c.Matched;
        EXPECT_EQ(Run(*conn, c.Filters, &matched), c.Result);
        EXPECT_EQ(Reply, c.Reply);
        EXPECT_EQ(ReplyIsSMTP, c.ReplyIsSMTP);
        EXPECT_EQ(matched, c.Matched);
        // When "one" matches and the following "two" does not, the reply still says "one" but this
        // record is empty again. The two must not be taken for the same value.
        EXPECT_EQ(conn->Public.MatchingFilter.Str(), c.MatchingFilter);
        EXPECT_EQ(GetMessageSpamAction(*conn), c.Action);
        // Leaves out the case just described, where a filter matched but the record of it ended
        // empty; the reason bit is asserted only when a filter name is recorded.
        if (c.Matched && !c.MatchingFilter.empty()) {
            EXPECT_TRUE(GetMessageSpamReason(*conn) & srContentFilter);
        }
    }
    // An inactive filter does nothing at all.
    auto conn = Message(CfPlain, "<ivy@example.com>");
    TContentFilters inactive = {CfFilter("off", [](auto& a) { a.Reject = true; })};
    // CfFilter makes active filters, so this one is switched off afterwards. Its condition would
    // hold and its action would reject, which leaves the flag as the sole reason for the result 0.
    inactive[0].Active = false;
    bool matched = true;
    EXPECT_EQ(Run(*conn, inactive, &matched), 0);
    EXPECT_FALSE(matched);
    // Empty and not "unset": the reply is cleared even when no filter takes part.
    EXPECT_EQ(Reply, "");
}

TEST_F(ContentFilterApplyTest, ScoresReDecideEveryRecipient) {
    TSharedSettings& s = SharedSettings();
    s.SpamThresholdOn = 1;
    // Hits count in hundredths of this value, so 5.0 stands for 500 hits. The threshold itself is
    // already spam: 700 - 200 = 500 stays spam, and 600 - 200 = 400 is accepted.
    s.SpamThreshold = 5.0;
    // With the delete threshold and quarantine off, a score can lead to just two outcomes here,
    // spam or accept.
    s.DeleteThresholdOn = 0;
    s.QuarantineOn = 0;
    s.OutgoingSpamMode = 0;
    const struct {
        int32_t StartHits;
        bool StartSpam;
        int32_t Score;
        // The sum stops at the ends of the 32-bit range: INT32_MAX - 10 plus 100 gives INT32_MAX.
        // Wrapping round would make a very high score negative and so accept the message.
        int32_t Hits;
        uint16_t Action;  // of each recipient afterwards
    } cases[] = {
        {0, false, 600, 600, saSpam},
        {700, true, -200, 500, saSpam},
        {600, true, -200, 400, saAccept},  // a lowered score accepts again
        {INT32_MAX - 10, false, 100, INT32_MAX, saSpam},
        {INT32_MIN + 10, false, -100, INT32_MIN, saAccept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.StartHits) + " " + std::to_string(c.Score));
        auto conn = Message(CfPlain, "<far@remote.net>;<near@other.net>");
        conn->Public.SpamHits = c.StartHits;
        conn->Public.OtherScore = 7;
        // Marks the message as spam before the run, so a score that falls below the threshold has
        // to take an earlier decision back.
        if (c.StartSpam) SetMessageSpam(*conn, 0, 0);
        const int32_t score = c.Score;
        EXPECT_EQ(Run(*conn, {CfFilter("score", [score](auto& a) { a.Score = score; })}), 0);
        EXPECT_EQ(int32_t{conn->Public.SpamHits}, c.Hits);
        // The filter's score is also added to this second counter, which starts at 7 to show that
        // it is added to and not replaced: -200 gives -193.
        EXPECT_EQ(int32_t{conn->Public.OtherScore}, 7 + c.Score);
        for (int32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(GetRecipientSpamAction(*conn, i), c.Action) << i;
            // The reason bit is set for an accepted recipient too, as the filter's score took part
            // in that decision.
            EXPECT_TRUE(GetRecipientSpamReason(*conn, i) & srContentFilter) << i;
        }
        EXPECT_EQ(conn->Public.MatchingFilter.Str(), "score");
    }
}

TEST_F(ContentFilterApplyTest, FolderActionsSetEveryRecipientsFlagsAndFolder) {
    const struct {
        bool Encrypt;
        int32_t Priority, MessageFlags;
        // Encrypt gives 0x01, a priority gives 0x02 with its value shifted left by 2, and message
        // flags give 0x20 with their value shifted left by 6. Priority 3 is thus 0x02 + 0x0C =
        // 0x0E, and message flags 2 are 0x20 + 0x80 = 0xA0. Zero or negative values add nothing.
        int32_t Flags;
    } cases[] = {
        {false, 0, 0, 0},
        {true, 0, 0, 0x01},
        {false, 3, 0, 0x02 | (3 << 2)},
        {false, 0, 2, 0x20 | (2 << 6)},
        {true, 1, 1, 0x01 | 0x02 | 0x04 | 0x20 | 0x40},
        {false, -4, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Priority) + " " + std::to_string(c.MessageFlags));
        auto conn = Message(CfPlain, "<ivy@example.com>;<pat@example.com>");
        TAttributeValue old;
        // Only recipient 1 starts with a flags word. The new word replaces it and is not combined
        // with it, so 0x5000 remains just in the cases whose computed word is 0.
        old.Int = 0x5000;
        SetRecipientAttribute(*conn, 1, akFlags, old);
        Run(*conn, {CfFilter("f", [&c](auto& a) {
                a.Encrypt = c.Encrypt;
                a.Priority = c.Priority;
                a.MessageFlags = c.MessageFlags;
                a.Folder = true;
                a.FolderText = "Projects";
            })});
        // Both recipients are read by index below, so their number is checked first.
        ASSERT_EQ(conn->Attributes.size(), 2u);
        EXPECT_EQ(conn->Attributes[0].Flags, c.Flags);
        EXPECT_EQ(conn->Attributes[1].Flags, c.Flags ? c.Flags : 0x5000) << "a flags word of 0 is not set";
        EXPECT_EQ(conn->Attributes[0].Folder, "Projects");
        EXPECT_EQ(conn->Attributes[1].Folder, "Projects");
    }
}

TEST_F(ContentFilterApplyTest, FolderCopiesKeepOrRemoveTheMessage) {
    // The copying pass comes first and its result stays in the folder for the moving pass, which
    // is why the count below goes from 1 to 2.
    for (bool move : {false, true}) {
        SCOPED_TRACE(move);
        auto conn = Message(CfPlain, "<ivy@example.com>");
        Run(*conn, {CfFilter("f", [move](auto& a) {
                (move ? a.MoveToFolder : a.CopyToFolder) = true;
                (move ? a.MoveToFolderText : a.CopyToFolderText) = "Projects";
            })});
        // Counts the files that hold the message's body, so other files the mail store may keep in
        // the folder do not matter.
        size_t copies = 0;
        for (const auto& [name, text] : Files("mail/example.com/ivy/Projects"))
            copies += text.find("Body line") != std::string::npos;
        EXPECT_EQ(copies, move ? 2u : 1u) << "one copy each";
        // Copying leaves the message's file for the rest of the delivery; moving takes it away.
        EXPECT_EQ(Has("msg.tmp"), !move);
    }
}

TEST_F(ContentFilterApplyTest, ArchiveCopiesKeepOrRemoveTheMessage) {
    TDomainConfig archiving;
    // The record is written to disk as raw bytes, so the fields not set here have to be zero and
    // not whatever the stack held.
    std::memset(&archiving, 0, sizeof archiving);
    archiving.DomainType = dtStandard;
    archiving.OtherAccess = 128;  // the archive service
    // The configuration file holds the record in scrambled form, so it is scrambled in place
    // before its bytes are written. After this call the fields of archiving can no longer be read
    // directly.
    ScrambleConfigRecord(&archiving, sizeof archiving, 0);
    Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&archiving), sizeof archiving));
    // Drops what the account caches hold, so that the domain's configuration is read again from
    // the file just written and the archive service counts as switched on.
    FiniAccountCaches();
    SetArchivePath(InsideDir + "\\archive\\");
    MailSettings().ArchiveEnabled = 1;
    for (bool move : {false, true}) {
        SCOPED_TRACE(move);
        // Unlike the folder test, each pass starts with an empty archive, so both expect exactly
        // one copy.
        std::filesystem::remove_all(P("archive"));
        auto conn = Message(std::string("Date: Tue, 3 Mar 2026 10:00:00 +0000\r\n") + CfPlain, "<pat@example.com>");
        // A sender in the local domain: the copy is looked for below a folder named ivy. The
        // recipient is somebody else, so a copy filed under the recipient alone would not be
        // counted.
        conn->Public.From = "<ivy@example.com>";
        Run(*conn, {CfFilter("a", [move](auto& a) { (move ? a.MoveToArchive : a.CopyToArchive) = true; })});
        size_t copies = 0;
        // Iterating over a folder that does not exist throws, so the check turns a missing archive
        // into a count of 0 and a plain test failure.
        if (std::filesystem::exists(P("archive")))
            for (const auto& f : std::filesystem::recursive_directory_iterator(P("archive")))
                if (f.is_regular_file() && f.path().generic_string().find("/ivy/") != std::string::npos)
                    copies += Get(std::filesystem::relative(f.path(), Dir).generic_string()).find("Body line") !=
                              std::string::npos;
        EXPECT_EQ(copies, 1u) << "one copy in the sender's archive";
        EXPECT_EQ(Has("msg.tmp"), !move);
    }
    SetArchivePath("");
}

TEST_F(ContentFilterApplyTest, ATarpittingFilterTarpitsTheRemoteAddress) {
    SharedSettings().TarpitPeriod = 30;
    SharedSettings().TarpitAddDisabled = 0;
    // The process's table keeps its entries: each run takes a new address.
    static int run = 0;
    const std::string ip = "198.51.100." + std::to_string(1 + run++ % 250);
    auto conn = Message(CfPlain, "<ivy@example.com>");
    conn->RemoteAddress = ip;
    char reason = 0;
    // The address must not be in the table beforehand, or the check after the run would prove
    // nothing about the filter.
    ASSERT_FALSE(Tarpit()->IsTarpit(ip, reason));
    Run(*conn, {CfFilter("t", [](auto& a) { a.TarpitIP = true; })});
    EXPECT_TRUE(Tarpit()->IsTarpit(ip, reason));
    // The code this expects for an entry made by a content filter.
    EXPECT_EQ(reason, 'C');
}

// The path of an appended line names a file below its folder whatever the
// sender's local part holds.
TEST_F(ContentFilterApplyTest, AppendedLinesStayInTheirFolder) {
    const struct {
        // Separators, colons and the dots at the ends are gone from what the variable inserts, and
        // what is left is joined into one name: "a/../../z" becomes "az" and "c:w" becomes "cw". A
        // local part of dots alone leaves nothing, so the file is called ".log".
        const char* Sender;
        const char* File;  // below the test folder
    } cases[] = {
        {"<ivy@example.com>", "box/logs/ivy.log"},
        {"<../../x@example.com>", "box/logs/x.log"},
        {"<..\\..\\y@example.com>", "box/logs/y.log"},
        {"<a/../../z@example.com>", "box/logs/az.log"},
        {"<c:w@example.com>", "box/logs/cw.log"},
        {"<..@example.com>", "box/logs/.log"},
        {"<.hidden.@example.com>", "box/logs/hidden.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sender);
        // Each case starts without the folder, so the run also has to create "box" and "logs"
        // before it can write.
        std::filesystem::remove_all(P("box"));
        auto conn = Message(CfPlain, "<ivy@example.com>");
        conn->Public.From = c.Sender;
        const TContentFilters filters = {CfFilter("a", [this](auto& a) {
            a.Append = true;
            // The backslashes written in the setting are kept and do lead into folders; the
            // cleaning applies to the value put in for the variable.
            a.AppendFile = I("box\\logs\\%%sender_alias%%.log");
            a.AppendText = "hit %%subject%%";
        })};
        Run(*conn, filters);
        // The second run adds to the file the first one made, which is why two lines are expected.
        Run(*conn, filters);
        // The search covers the whole test folder and wants exactly one log, so a file that landed
        // beside "box" would show up as an extra or different path.
        EXPECT_EQ(FilesEndingWith(".log"), std::set<std::string>{c.File});
        EXPECT_EQ(Get(c.File), "hit hello\r\nhit hello\r\n");
    }
    // The install folder a path starts from keeps its separators; what the
    // sender inserts after it still names one step.
    {
        // The install path is shared by the process; it is put back before the check below, so a
        // failing check cannot leave the changed path behind.
        const std::string savedInstall = GetInstallPath();
        SetInstallPath(I("box\\"));
        std::filesystem::remove_all(P("box"));
        auto conn = Message(CfPlain, "<ivy@example.com>");
        conn->Public.From = "<../../x@example.com>";
        Run(*conn, {CfFilter("a", [](auto& a) {
                a.Append = true;
                // No separator follows the variable because the install path set above already
                // ends with one. Were that one removed as well, the file would not land in
                // "box/inst".
                a.AppendFile = "%%installpath%%inst\\%%sender_alias%%.log";
                a.AppendText = "hit";
            })});
        SetInstallPath(savedInstall);
        EXPECT_EQ(Get("box/inst/x.log"), "hit\r\n");
    }
    // A rewriting filter starts the file afresh each time.
    auto conn = Message(CfPlain, "<ivy@example.com>");
    const TContentFilters rewrite = {CfFilter("a", [this](auto& a) {
        // With AppendRewrite the second of the two runs replaces the first one's line, so a single
        // line is left.
        a.Append = a.AppendRewrite = true;
        a.AppendFile = I("box\\fresh.log");
        a.AppendText = "only";
    })};
    Run(*conn, rewrite);
    Run(*conn, rewrite);
    EXPECT_EQ(Get("box/fresh.log"), "only\r\n");
}

TEST_F(ContentFilterApplyTest, ExtractedAttachmentsStayInTheirFolder) {
    // The archive is made by the program's own packer from a real file and then kept only as a
    // string. The packed file is removed because the search for ".zip" files would find it, while
    // in/inner.txt stays and is left out of the comparison by name.
    Put("in/inner.txt", "inner text");
    ASSERT_TRUE(PackFilesToZip(I("pack.zip"), {{I("in\\inner.txt"), "inner.txt"}}, zcDefault));
    const std::string zip = Get("pack.zip");
    std::filesystem::remove(P("pack.zip"));
    // A text body followed by two attachments. The body part has no file name and is not among the
    // files expected from the extraction.
    const std::string message =
        "From: pat@example.com\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--b1\r\nContent-Type: text/plain; name=\"a.txt\"\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" + EncodeTransferData(teBase64, "alpha") + "\r\n"
        "--b1\r\nContent-Type: application/zip; name=\"pack.zip\"\r\n"
        "Content-Disposition: attachment; filename=\"pack.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        EncodeTransferData(teBase64, zip) + "\r\n--b1--\r\n";
    const struct {
        const char* Sender;
        // With 1 an attached archive is unpacked: inner.txt appears in place of pack.zip. With 0
        // the archive is saved as it is.
        uint8_t Flags;
        std::set<std::string> Files;  // below the test folder, the source files left out
    } cases[] = {
        {"<ivy@example.com>", 0, {"att/ivy/a.txt", "att/ivy/pack.zip"}},
        {"<../../x@example.com>", 0, {"att/x/a.txt", "att/x/pack.zip"}},
        {"<ivy@example.com>", 1, {"att/ivy/a.txt", "att/ivy/inner.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Sender) + " " + std::to_string(c.Flags));
        std::filesystem::remove_all(P("att"));
        auto conn = Message(message, "<ivy@example.com>");
        conn->Public.From = c.Sender;
        const uint8_t flags = c.Flags;
        // The closure copies flags; this is needed for I(), which turns a name into a path inside
        // the test folder.
        Run(*conn, {CfFilter("x", [this, flags](auto& a) {
                a.ExtractAttachments = true;
                a.ExtractTo = I("att\\%%sender_alias%%");
                a.ExtractFlags = flags;
            })});
        std::set<std::string> files;
        for (const char* ext : {".txt", ".zip"})
            for (const std::string& f : FilesEndingWith(ext))
                if (f != "in/inner.txt") files.insert(f);
        // Whole sets are compared, so a missing file fails as well as one saved in another folder.
        EXPECT_EQ(files, c.Files);
        EXPECT_EQ(Get("msg.tmp"), message) << "extracting leaves the message as it is";
    }
    // Relies on the last case in the table, the one that unpacks for ivy: its files are still in
    // the folder after the loop.
    EXPECT_EQ(Get("att/ivy/inner.txt"), "inner text");
}

// Names the message gives its attachments, and the names inside an
// attached archive, never lead out of the extraction folder.
TEST_F(ContentFilterApplyTest, ExtractedNamesOfTheMessageStayInTheFolder) {
    Put("in/up.txt", "climbed");
    // Archive entries with a climbing and an absolute name. The text for both is the same small
    // file, which is removed afterwards together with the packed archive.
    ASSERT_TRUE(PackFilesToZip(I("evil.zip"), {{I("in\\up.txt"), "../../up.txt"}, {I("in\\up.txt"), "/abs.txt"}},
                               zcDefault));
    const std::string zip = Get("evil.zip");
    std::filesystem::remove_all(P("in"));
    std::filesystem::remove(P("evil.zip"));
    std::string message = "From: pat@example.com\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                          "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n";
    // Climbing names with either separator, an absolute path and a drive letter. The content of
    // each attachment is its own name.
    for (const char* name : {"../../a.txt", "..\\..\\b.txt", "/c.txt", "c:\\d.txt"})
        message += std::string("--b1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"") +
                   name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + EncodeTransferData(teBase64, name) +
                   "\r\n";
    message += "--b1\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; filename=\"evil.zip\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" + EncodeTransferData(teBase64, zip) + "\r\n--b1--\r\n";
    auto conn = Message(message, "<ivy@example.com>");
    // Taken after Message() has written the message's file, so that file counts as known and the
    // loop below looks at what the filter added.
    const std::set<std::string> before = FilesEndingWith("");
    Run(*conn, {CfFilter("x", [this](auto& a) {
            a.ExtractAttachments = true;
            a.ExtractTo = I("box\\att");
            a.ExtractFlags = 1;
        })});
    size_t extracted = 0;
    for (const std::string& rel : FilesEndingWith("")) {
        if (before.count(rel)) continue;
        // rfind with position 0 finds the text only at the very start, so a path that merely
        // contains "box/att/" further on does not pass.
        EXPECT_EQ(rel.rfind("box/att/", 0), 0u) << rel;
        ++extracted;
    }
    // A lower bound, because the test leaves open whether the entries of the archive are saved
    // under a cleaned name or left out.
    EXPECT_GE(extracted, 4u) << "the four named attachments are saved";
    // From "box/att" the entry name "../../up.txt" would lead exactly here, to the top of the test
    // folder.
    EXPECT_FALSE(std::filesystem::exists(P("up.txt")));
    EXPECT_FALSE(std::filesystem::exists("/abs.txt"));
}

// Forward and copy lists: a header value a variable inserts stays one
// address, however many separators it holds.
TEST_F(ContentFilterApplyTest, ForwardsAndCopiesReachTheirListOnly) {
    const struct {
        const char* From;  // the message's From header
        bool Copy;
    } cases[] = {
        {"mary@example.com;pat@example.com", false},
        {"mary@example.com, pat@example.com", false},
        {"mary@example.com;pat@example.com", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.From) + (c.Copy ? " copy" : " forward"));
        testing::SentMessages().clear();
        auto conn = Message("From: " + std::string(c.From) + "\r\nSubject: fw\r\n\r\nforwarded body\r\n",
                            "<nosp@example.com>");
        // Starts above 0 to show that the count is carried into the messages the filter sends: 2
        // here becomes 3 in the caught message. A count that began again would no longer bound a
        // loop of forwards.
        conn->Public.RecurseCount = 2;
        const bool copy = c.Copy;
        Run(*conn, {CfFilter("fw", [copy](auto& a) {
                if (copy) {
                    a.CopyMessage = true;
                    // Both lists have the same form: a fixed address, a separator that belongs to
                    // the list, and a variable whose own separators must not add to it.
                    a.CopyMessageTo = "ivy@example.com;%%from%%";
                } else {
                    a.ForwardMessageTo = "ivy@example.com;%%from%%";
                }
            })});
        // The inserted value may still name one address, never two.
        const auto to = SentTo();
        EXPECT_EQ(to.count("ivy@example.com"), 1u);
        EXPECT_LE(to.count("mary@example.com") + to.count("pat@example.com"), 1u);
        // ivy and at most one address from the header. If the inserted text were split at its
        // separator, three recipients would come out.
        EXPECT_LE(to.size(), 2u);
        for (const auto& m : testing::SentMessages()) {
            // The envelope sender of the original message is kept on what is passed on.
            EXPECT_EQ(m.From, "<s@far.net>");
            EXPECT_EQ(m.RecurseCount, 3) << "the count carried, and the local dispatch's own level";
            EXPECT_NE(m.Text.find("forwarded body"), std::string::npos);
        }
        EXPECT_TRUE(Has("msg.tmp")) << "the message file stays the transaction's";
        // Forwards and copies are messages of their own, so the recipient list of the message
        // being filtered is unchanged. The list form ends its entry with a semicolon.
        EXPECT_EQ(conn->Recipient, "<nosp@example.com>;");
    }
}

// A variable that is a whole address on purpose still gives a working
// target in forwards, copies and notices, a display name or not.
TEST_F(ContentFilterApplyTest, ForwardsToTheMessagesOwnAddressesReachThem) {
    // The quoted name holds a comma that is part of the name and separates nothing, and the
    // envelope sender comes both with and without angle brackets.
    const struct {
        const char* From;    // the message's From header
        const char* Sender;  // the envelope sender
        const char* List;
    } cases[] = {
        {"Pat Doe <pat@example.com>", "<s@far.net>", "%%from%%"},
        {"\"Doe, Pat\" <pat@example.com>", "<s@far.net>", "%%from%%"},
        {"pat@example.com", "<s@far.net>", "%%from%%"},
        {"Sam <s@far.net>", "<pat@example.com>", "%%sender%%"},
        {"Sam <s@far.net>", "pat@example.com", "%%sender%%"},
    };
    for (const auto& c : cases) {
        // Each case runs as a forward, as a copy and as a notice, so the three kinds of list must
        // agree on how they take an inserted address.
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(std::string(c.From) + " " + c.Sender + " kind " + std::to_string(kind));
            testing::SentMessages().clear();
            auto conn = Message("From: " + std::string(c.From) + "\r\nSubject: fw\r\n\r\nbody\r\n",
                                "<nosp@example.com>");
            conn->Public.From = c.Sender;
            const std::string list = c.List;
            Run(*conn, {CfFilter("fw", [&](auto& a) {
                    if (kind == 0) {
                        a.ForwardMessageTo = list;
                    } else if (kind == 1) {
                        a.CopyMessage = true;
                        a.CopyMessageTo = list;
                    } else {
                        a.SendMessage = true;
                        a.SendMessageFrom = "filter@example.com";
                        a.SendMessageTo = list;
                        a.SendMessageMsg = "held";
                        a.SendSendType = sstEmail;
                    }
                })});
            // Comparing the whole multiset wants one message to one address: a second copy would
            // fail as well as a wrong target.
            EXPECT_EQ(SentTo(), (std::multiset<std::string>{"pat@example.com"}));
        }
    }
}

TEST_F(ContentFilterApplyTest, RepliesGoToTheSenderWithTheRightSubject) {
    const struct {
        const char* Sender;
        const char* Header;  // extra header lines of the message
        // Placed between the From and Subject fields, so a value must end with its own CRLF; an
        // empty one adds no line.
        const char* Subject;
        // Empty means that the subject is made from the message's own, with "Re: " in front unless
        // it already begins with that. The prefix is recognized in any case and without a blank,
        // so "rE:hello" stays as it is. A configured subject is a template and has its variables
        // filled in.
        const char* RespondSubject;
        const char* To;            // the reply's recipient
        // Each decoded CR or LF becomes one blank, so the pair =0D=0A leaves two blanks before
        // "end" and no new header field can begin inside the subject.
        const char* ReplySubject;  // decoded
    } cases[] = {
        {"<ivy@example.com>", "", "hello", "", "ivy@example.com", "Re: hello"},
        {"<ivy@example.com>", "", "Re: hello", "", "ivy@example.com", "Re: hello"},
        {"<ivy@example.com>", "", "rE:hello", "", "ivy@example.com", "rE:hello"},
        {"<ivy@example.com>", "", "hello", "Thanks %%sender%%", "ivy@example.com", "Thanks <ivy@example.com>"},
        {"<ivy@example.com>", "", "=?utf-8?Q?Gr=C3=BC=C3=9Fe?=", "", "ivy@example.com",
         "Re: Gr\xC3\xBC\xC3\x9F" "e"},
        // The message's own subject is no template.
        {"<ivy@example.com>", "", "see %%sender%% and %%include x%%", "", "ivy@example.com",
         "Re: see %%sender%% and %%include x%%"},
        // Encoded line breaks stay inside the one Subject field.
        {"<ivy@example.com>", "", "=?utf-8?Q?hi=0DX-Injected:_1=0D=0Aend?=", "", "ivy@example.com",
         "Re: hi X-Injected: 1  end"},
        // A null sender: Reply-To, else the header's From, one address.
        {"<>", "Reply-To: Mary <mary@example.com>\r\n", "hello", "", "mary@example.com", "Re: hello"},
        {"<>", "", "hello", "", "pat@example.com", "Re: hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Sender) + " " + c.Subject);
        testing::SentMessages().clear();
        auto conn = Message(std::string("From: Pat <pat@example.com>\r\n") + c.Header + "Subject: " + c.Subject +
                                "\r\n\r\nBody line\r\n",
                            "<nosp@example.com>");
        conn->Public.From = c.Sender;
        const std::string respondSubject = c.RespondSubject;
        Run(*conn, {CfFilter("r", [&respondSubject](auto& a) {
                a.RespondWith = true;
                a.RespondFrom = "filter@example.com";
                a.RespondSubject = respondSubject;
                a.RespondMsg = "Your message was held.";
            })});
        // Exactly one reply, checked fatally because its text is read by index next.
        ASSERT_EQ(testing::SentMessages().size(), 1u);
        const auto& m = testing::SentMessages()[0];
        EXPECT_EQ(LowerCaseA(ExtractEmailAddress(m.To)), c.To);
        // Two more characters keep the CRLF of the last header line, so the cut ends with a
        // complete line and body text cannot be taken for a header field.
        const std::string header = m.Text.substr(0, m.Text.find("\r\n\r\n") + 2);
        EXPECT_EQ(DecodeHeaderText(GetHeaderValue(header, "Subject: ")), c.ReplySubject);
        EXPECT_NE(m.Text.find("Your message was held."), std::string::npos);
    }
}

TEST_F(ContentFilterApplyTest, NoticesGoToTheirListWithTheMessagesVariables) {
    auto conn = Message(CfPlain, "<nosp@example.com>");
    Run(*conn, {CfFilter("n", [](auto& a) {
            a.SendMessage = true;
            a.SendMessageFrom = "filter@example.com";
            // Written in the setting itself, this semicolon does separate: two addresses give two
            // messages.
            a.SendMessageTo = "mary@example.com;pat@example.com";
            a.SendMessageSubject = "Held: %%subject%%";
            a.SendMessageMsg = "From %%sender%%";
            a.SendSendType = sstEmail;
        })});
    EXPECT_EQ(SentTo(), (std::multiset<std::string>{"mary@example.com", "pat@example.com"}));
    for (const auto& m : testing::SentMessages()) {
        const std::string header = m.Text.substr(0, m.Text.find("\r\n\r\n") + 2);
        EXPECT_EQ(DecodeHeaderText(GetHeaderValue(header, "Subject: ")), "Held: hello");
        // %%sender%% is the envelope sender with its angle brackets, not the Pat of the From
        // header.
        EXPECT_NE(m.Text.find("From <s@far.net>"), std::string::npos);
    }
}

// A notice's list takes what a variable inserts as one address, as
// forwards and copies do.
TEST_F(ContentFilterApplyTest, NoticeListsReachTheirListOnly) {
    // The same value with either separator; each must count as one entry of the list.
    for (const char* from : {"mary@example.com;pat@example.com", "mary@example.com, pat@example.com"}) {
        SCOPED_TRACE(from);
        testing::SentMessages().clear();
        auto conn = Message("From: " + std::string(from) + "\r\nSubject: n\r\n\r\nbody\r\n", "<nosp@example.com>");
        Run(*conn, {CfFilter("n", [](auto& a) {
                a.SendMessage = true;
                a.SendMessageFrom = "filter@example.com";
                a.SendMessageTo = "ivy@example.com;%%from%%";
                a.SendMessageMsg = "held";
                a.SendSendType = sstEmail;
            })});
        const auto to = SentTo();
        EXPECT_EQ(to.count("ivy@example.com"), 1u);
        EXPECT_LE(to.count("mary@example.com") + to.count("pat@example.com"), 1u);
        EXPECT_LE(to.size(), 2u);
    }
}

TEST_F(ContentFilterApplyTest, ARepairedMessageReplacesTheFile) {
    // The line ends are bare LF throughout. The file has a name of its own because the run is
    // expected to remove it.
    auto conn = Message("From: pat@example.com\nSubject: bare\n\nline one\nline two\n", "<ivy@example.com>",
                        "copy.tmp");
    Run(*conn, {CfFilter("fix", [](auto& a) { a.FixRFC822 = true; })});
    // The repaired text goes to a new file and the connection is pointed at it. Code that kept the
    // old name across the run would look for a file that is gone.
    EXPECT_NE(conn->FileName.Str(), I("copy.tmp"));
    EXPECT_FALSE(Has("copy.tmp"));
    std::string text;
    LoadFileToString(conn->FileName.View(), false, false, false, nullptr, text);
    // Each LF has become CRLF, the blank line after the header included, and no other byte
    // differs.
    EXPECT_EQ(text, "From: pat@example.com\r\nSubject: bare\r\n\r\nline one\r\nline two\r\n");
}

// What an action changed is a message Python's email package and GMime
// read without complaint.
TEST_F(ContentFilterApplyTest, ChangedMessagesParseInBothReaders) {
    const std::string plain = "From: Pat <pat@example.com>\r\nTo: ivy@example.com\r\n"
                              "Subject: [T-42] broken printer\r\nX-Junk: 1\r\n\r\nplain body\r\n";
    // A mixed message that holds an alternative with a text and an HTML body, and after it a
    // three-byte attachment: three parts with content for the readers to count.
    const std::string alternative =
        "From: Pat <pat@example.com>\r\nTo: ivy@example.com\r\nSubject: [T-42] broken printer\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n"
        "--m1\r\nContent-Type: multipart/alternative; boundary=\"a1\"\r\n\r\n"
        "--a1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain body\r\n"
        "--a1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html body</p>\r\n--a1--\r\n"
        "--m1\r\nContent-Type: application/octet-stream; name=\"d.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"d.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        EncodeTransferData(teBase64, std::string("\x01\x02\x03", 3)) + "\r\n--m1--\r\n";
    using TCfCheck = std::function<void(const std::map<std::string, std::string>&, const testing::TGMimeParts&,
                                        const std::map<std::string, std::string>&)>;
    const struct {
        const char* Name;
        bool Plain;  // on a plain message (else on the multipart one)
        TCfSetup Setup;
        TCfCheck Check;  // message peer (plain only), GMime parts, Python parts
    } cases[] = {
        {"header edits", true,
         [](auto& a) {
             a.EditHeader = true;
             // The first line rewrites a field by a pattern: $1 is T-42 and $2 is "broken
             // printer", which gives "broken printer (ticket T-42)". The line starting with 1
             // removes X-Junk, and the last one adds a field. Its literal is split before the e so
             // that the hex escape ends there.
             a.EditHeaders = "0^Subject: \\[(T-\\d+)\\] (.*)||$2 (ticket $1)\n1X-Junk:\n0X-Filtered: Gr\xC3\xBC\xC3\x9F" "e";
         },
         [](const auto& msg, const auto& gm, const auto& py) {
             EXPECT_EQ(testing::Field(msg, "SUBJECT"), "broken printer (ticket T-42)");
             // The added field stands first, X-Junk is gone and the others keep their order.
             EXPECT_EQ(testing::Field(msg, "FIELDS"), "X-Filtered,From,To,Subject");
             EXPECT_EQ(testing::Field(msg, "BODY"), "plain body\n");
             EXPECT_EQ(gm.Parts.size(), 1u);
             EXPECT_EQ(testing::Field(py, "COUNT"), "1");
         }},
        {"header and footer", false,
         [](auto& a) {
             a.HeaderFooter = true;
             // Two data: values separated by a semicolon, the first added to the text body and the
             // second to the HTML body. They are percent-encoded, so %20 is a blank and %3C an
             // opening angle bracket.
             a.FooterFile = "data:Footer%20text;data:%3Cp%3EFooter%3C%2Fp%3E";
         },
         [](const auto&, const auto& gm, const auto& py) {
             EXPECT_NE(testing::PythonPart(py, 0, "TEXT").find("Footer text"), std::string::npos);
             EXPECT_NE(testing::PythonPart(py, 1, "TEXT").find("<p>Footer</p>"), std::string::npos);
             // The peer gives binary content as hex digits, so these are the three bytes of the
             // original attachment.
             EXPECT_EQ(testing::PythonPart(py, 2, "TEXT"), "010203") << "the attachment is untouched";
             ASSERT_EQ(gm.Parts.size(), 3u);
             EXPECT_NE(gm.Parts[0].Content.find("Footer text"), std::string::npos);
         }},
        {"strip all", false,
         [](auto& a) { a.StripAll = true; },
         [](const auto&, const auto& gm, const auto& py) {
             // The text and HTML bodies are left; the attachment is the part that was stripped.
             EXPECT_EQ(testing::Field(py, "COUNT"), "2");
             EXPECT_EQ(gm.Parts.size(), 2u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears what an earlier case left, so the count at the end of the loop concerns this case
        // alone.
        for (const std::string& f : TempFiles()) std::filesystem::remove(f);
        auto conn = Message(c.Plain ? plain : alternative, "<ivy@example.com>", "copy.tmp");
        Run(*conn, {CfFilter("p", c.Setup)});
        // Read from the connection after the run, because an action that changes the message may
        // give it a new file.
        const std::string path = OsPath(conn->FileName.Str());
        std::map<std::string, std::string> msg;
        // The message peer is used for the plain message only; the header and footer and strip
        // checks ignore msg, which is empty for them.
        if (c.Plain) {
            msg = testing::ReadWithPython(path);
            ASSERT_EQ(testing::Field(msg, "ERROR"), "<none>");
            EXPECT_EQ(testing::Field(msg, "DEFECTS"), "");
        }
        const auto py = testing::PartsWithPython(path);
        // Both readers must accept the changed file without a complaint before the case's own
        // check looks at its content.
        EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
        const auto gm = testing::PartsWithGMime(path);
        ASSERT_TRUE(gm.Parsed);
        EXPECT_EQ(gm.Warnings, 0);
        c.Check(msg, gm, py);
        // One file may remain, the changed message that the connection now uses.
        EXPECT_LE(TempFiles().size(), 1u) << "no copy is left behind";
    }
}

// The trace names an untitled filter by its position, and a stopping
// filter writes no end line.
TEST_F(ContentFilterApplyTest, TheTraceFollowsTheRun) {
    // Tracing is switched on before the run, as the lines are written while the filters are being
    // applied.
    SharedSettings().DeliveryTrace = 1;
    auto conn = Message(CfPlain, "<ivy@example.com>");
    // An untitled filter that does not match, an untitled one that matches and goes on, and a
    // titled one that matches and stops. Counting starts at 0, so the untitled ones appear as "0"
    // and "1".
    Run(*conn, {CfFilter("", [](auto& a) { a.NextFilter = true; }, false), CfFilter("", [](auto& a) {
                    a.NextFilter = true;
                }),
                CfFilter("last", [](auto& a) { a.Reject = true; })});
    // Nine lines in this order. The last filter has "begin" and "match" but no "end", because its
    // match stopped the run.
    ExpectTrace({"Content filters begin " + conn->FileName.Str(), "Content filter 0 begin", "Content filter no match",
                 "Content filter end", "Content filter 1 begin", "Content filter match", "Content filter end",
                 "Content filter last begin", "Content filter match"});
}

TEST_F(ContentFilterApplyTest, AFilterFileRunsOnItsOwn) {
    const struct {
        // Expression 3 stands for a condition that holds here and 1 for one that does not, so the
        // last two cases differ in whether their filter matches.
        const char* File;  // null: no file
        int32_t Result;
        // Loaded tells whether any filter was found: a file with an empty root element gives
        // false, just as no file does. A filter that does not match still gives true.
        bool Loaded, Matched;
    } cases[] = {
        {nullptr, 0, false, false},
        {"<CONTENTFILTER/>", 0, false, false},
        {"<CONTENTFILTER><F><ACTIVE>1</ACTIVE><TITLE>r</TITLE><REJECT>1</REJECT><STOP>1</STOP>"
         "<CONDITION><EXPRESSION>3</EXPRESSION></CONDITION></F></CONTENTFILTER>",
         2, true, true},
        {"<CONTENTFILTER><F><ACTIVE>1</ACTIVE><TITLE>r</TITLE><REJECT>1</REJECT>"
         "<CONDITION><EXPRESSION>1</EXPRESSION></CONDITION></F></CONTENTFILTER>",
         0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File ? c.File : "no file");
        // Removes the file of the previous case, so the case without a file cannot read an older
        // one.
        std::filesystem::remove(P("own.xml"));
        if (c.File) Put("own.xml", c.File);
        auto conn = Message(CfPlain, "<ivy@example.com>");
        // Both start as the opposite of what is expected, so each must be written by the call,
        // also when there is nothing to load.
        bool loaded = !c.Loaded, matched = !c.Matched;
        EXPECT_EQ(RunContentFilterFile(*conn, I("own.xml"), nullptr, loaded, matched), c.Result);
        EXPECT_EQ(loaded, c.Loaded);
        EXPECT_EQ(matched, c.Matched);
        EXPECT_EQ(GetMessageSpamAction(*conn), c.Result == 2 ? saReject : saAccept);
    }
    // A parsed tree is used in place of the file.
    TXMLObject tree;
    tree.ParseXML("<CONTENTFILTER><F><ACTIVE>1</ACTIVE><DELETE>1</DELETE>"
                  "<CONDITION><EXPRESSION>3</EXPRESSION></CONDITION></F></CONTENTFILTER>");
    auto conn = Message(CfPlain, "<ivy@example.com>");
    bool loaded = false, matched = false;
    // The file named here does not exist, so the result 1 for the delete action can only come from
    // the tree.
    EXPECT_EQ(RunContentFilterFile(*conn, I("missing.xml"), &tree, loaded, matched), 1);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(matched);
}

// Copies made through the content filters meet the system list.
TEST_F(ContentFilterApplyTest, CopiesThroughTheFiltersMeetTheSystemList) {
    // Switches the system list on for copies; the call below asks for filtering as well, through
    // UseFilters.
    SharedSettings().CopyContentFilters = 1;
    const struct {
        bool Reject;
        // How many copies go out: a system filter that rejects holds the copy back, and no message
        // is sent in its place.
        size_t Sent;
    } cases[] = {{false, 1}, {true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Reject);
        testing::SentMessages().clear();
        const bool reject = c.Reject;
        SystemContentFilters() = {CfFilter("sys", [reject](auto& a) {
            a.Reject = reject;
            // The edit is set in both cases; where the filter accepts, the added field shows that
            // the filter really ran on the copy.
            a.EditHeader = true;
            a.EditHeaders = "0X-System: seen";
        })};
        auto conn = Message(CfPlain, "<nosp@example.com>");
        EmailCopy(*conn, conn->FileName.View(), "ivy@example.com", atIMAP, /*UseFilters=*/true, {}, false);
        ASSERT_EQ(testing::SentMessages().size(), c.Sent);
        if (c.Sent) {
            const std::string& text = testing::SentMessages()[0].Text;
            EXPECT_EQ(GetHeaderValue(text.substr(0, text.find("\r\n\r\n") + 2), "X-System: "), "seen");
        }
        // The original must keep its exact bytes, as the delivery to its own recipients still goes
        // on from this file.
        EXPECT_EQ(Get("msg.tmp"), CfPlain) << "the copy's edits are its own";
        // The copy's working file is removed whether the copy was sent or rejected.
        EXPECT_TRUE(TempFiles().empty());
    }
}

// Bad input gives the filters' results in bounded time: a rewrite pattern
// that backtracks without end, an edit line of 1 MB, thousands of filters.
TEST_F(ContentFilterApplyTest, BadInputGivesTheResultsWithoutRunningAway) {
    // The final "!" makes the pattern below fail, but only after the nested repeats have tried the
    // many ways to divide the 30000 letters, a number that grows exponentially with the length.
    auto conn = Message("Subject: " + std::string(30000, 'a') + "!\r\n\r\nb\r\n", "<ivy@example.com>");
    Run(*conn, {CfFilter("re", [](auto& a) {
            a.EditHeader = true;
            // The second edit does not depend on the first: the new field must be added although
            // the pattern before it gave up.
            a.EditHeaders = "0^Subject: ^(a+)+$||x$1\n0X-After: done";
        })});
    std::string text;
    LoadFileToString(conn->FileName.View(), false, false, false, nullptr, text);
    // 30000 letters and the "!", so the subject is unchanged.
    EXPECT_EQ(GetHeaderValue(text, "Subject: ").size(), 30001u) << "a pattern that runs out matches nothing";
    EXPECT_EQ(GetHeaderValue(text, "X-After: "), "done");

    // 1 << 20 is 1,048,576 characters; the added field must come back whole, neither cut nor
    // folded into something else.
    const std::string big(1 << 20, 'v');
    conn = Message(CfPlain, "<ivy@example.com>", "big.tmp");
    Run(*conn, {CfFilter("big", [&big](auto& a) {
            a.EditHeader = true;
            a.EditHeaders = "0X-Big: " + big;
        })});
    LoadFileToString(conn->FileName.View(), false, false, false, nullptr, text);
    EXPECT_EQ(GetHeaderValue(text.substr(0, text.find("\r\n\r\n") + 2), "X-Big: "), big);

    TContentFilters many;
    for (int i = 0; i < 5000; ++i)
        many.push_back(CfFilter("f" + std::to_string(i), [i](auto& a) {
            a.NextFilter = true;
            // One point from each of 5000 filters, so the total of 5000 shows that every filter
            // was run.
            a.Score = 1;
            // Values 0 to 4 in turn. The last filter, 4999, has priority 4, and the ones with 0
            // leave the flags as an earlier filter set them.
            a.Priority = i % 5;
            // A single reject in the middle. NextFilter lets the run go on, and the 999 filters
            // after it must not lose the result 2.
            a.Reject = i == 4000;
            a.Append = true;
            // Append without a file name: there is nothing to write to, and the run must go on
            // regardless.
            a.AppendFile = "";
        }));
    conn = Message(CfPlain, "<far@remote.net>");
    bool matched = false;
    EXPECT_EQ(Run(*conn, many, &matched), 2);
    EXPECT_TRUE(matched);
    EXPECT_EQ(int32_t{conn->Public.SpamHits}, 5000);
    // The reply names the last filter that matched, not the one at 4000 that rejected.
    EXPECT_EQ(Reply, "f4999");
    // 0x02 | (4 << 2) is 0x12. Each priority replaces the one before; combining them would mix the
    // bits of several values.
    EXPECT_EQ(conn->Attributes[0].Flags, 0x02 | (4 << 2)) << "the last filter with a priority";
}

} // namespace
} // namespace corvane
