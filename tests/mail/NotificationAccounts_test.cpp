// Notification accounts: notices split into parts, the items and templates
// of their text, the filter that decides, the senders, notices that reach
// a notification account again, the forward copy, and the notices as
// Python's email package and GMime read them.
#include "mail/NotificationAccounts.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ForwardTestSupport.h"
#include "GMimeMessagePeer.h"
#include "PythonMessagePeer.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountRecord.h"
#include "mail/MailHooks.h"
#include "mail/SMTPConnection.h"

namespace corvane {
namespace {

using testing::ForwardRecord;

// "abcdefghij" repeated to N characters.
std::string Letters(size_t N) {
    std::string s;
    for (size_t i = 0; i < N; ++i) s += static_cast<char>('a' + i % 10);
    return s;
}

class NotificationAccountsTest : public testing::ForwardTest {
protected:
    void SetUp() override {
        ForwardTest::SetUp();
        Account = testing::MakeRecord(aaNotification, "note");
        Account.MailAddress = "pager@far.net";
        Account.Size = 160;
        Account.SendBody = 1;
        Account.Filter.FilterType = ftAll;
    }

    // Delivers Text, sent by <s@far.net>, to <note@example.com>.
    bool Deliver(const std::string& Text, const std::string& EnvelopeFrom = "<s@far.net>") {
        Conn = Message("<note@example.com>", Text);
        Conn->Public.From = EnvelopeFrom;
        return DeliverToNotification(*Conn, Account, "<note@example.com>");
    }
    // The notices queued for the pager, in order.
    static std::vector<std::string> Notices() {
        std::vector<std::string> texts;
        const testing::TForwardRecord& r = ForwardRecord();
        for (size_t i = 0; i < r.Lines.size(); ++i)
            if (r.Lines[i].rfind("queue <pager@far.net>;", 0) == 0) texts.push_back(r.Texts[i]);
        return texts;
    }
    static std::string HeaderOf(const std::string& Text) { return Text.substr(0, Text.find("\r\n\r\n") + 2); }
    static std::string BodyOf(const std::string& Text) {
        const size_t end = Text.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : Text.substr(end + 4);
    }
    // The first line of Field in a header block, or "<none>".
    static std::string FieldOf(const std::string& Text, const std::string& Field) {
        const std::string block = "\r\n" + HeaderOf(Text);
        const size_t at = block.find("\r\n" + Field + ": ");
        if (at == std::string::npos) return "<none>";
        const size_t start = at + Field.size() + 4;
        return block.substr(start, block.find("\r\n", start) - start);
    }

    TUserSetting Account{};
    std::unique_ptr<TSMTPConnection> Conn;
};

TEST_F(NotificationAccountsTest, NoticesSplitIntoParts) {
    const struct {
        const char* Name;
        uint8_t Count;
        int32_t Size;
        uint8_t SendBody;
        size_t BodyLength;
        std::vector<std::string> Subjects;
        std::vector<std::string> Bodies;
    } cases[] = {
        {"three parts", 3, 160, 1, 400, {"Hello 1/3", "Hello 2/3", "Hello 3/3"},
         {Letters(400).substr(0, 160), Letters(400).substr(160, 160), Letters(400).substr(320)}},
        {"a short body is one notice without a marker", 3, 160, 1, 100, {"Hello"}, {Letters(100)}},
        {"more text than notices", 2, 160, 1, 400, {"Hello 1/2", "Hello 2/2"},
         {Letters(160), Letters(400).substr(160, 160)}},
        {"one notice", 1, 160, 1, 400, {"Hello"}, {Letters(160)}},
        {"a count of 0 means one", 0, 160, 1, 400, {"Hello"}, {Letters(160)}},
        {"no body text", 3, 160, 1, 0, {"Hello"}, {""}},
        {"body not sent", 3, 160, 0, 400, {"Hello"}, {""}},
        {"no size", 3, 0, 1, 400, {"Hello"}, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ForwardRecord() = {};
        Account.SMSCount = c.Count;
        Account.Size = c.Size;
        Account.SendBody = c.SendBody;
        EXPECT_TRUE(Deliver("From: Ann <s@far.net>\r\nSubject: Hello\r\n\r\n" + Letters(c.BodyLength) + "\r\n"));
        const std::vector<std::string> notices = Notices();
        ASSERT_EQ(notices.size(), c.Subjects.size()) << Recorded();
        for (size_t i = 0; i < notices.size(); ++i) {
            EXPECT_EQ(FieldOf(notices[i], "Subject"), c.Subjects[i]);
            EXPECT_EQ(BodyOf(notices[i]), c.Bodies[i] + "\r\n\r\n");
        }
        EXPECT_TRUE(TempFiles().empty());
    }
}

// Line breaks count as one character each, UTF-8 characters as one, and
// neither is ever cut in two.
TEST(NoticeTextTest, PartsCutAtCharacters) {
    const struct {
        const char* Name;
        std::string Text;
        int32_t Size, MaxParts;
        std::vector<std::string> Parts;
    } cases[] = {
        {"ASCII", "abcdefg", 3, 5, {"abc", "def", "g"}},
        {"at most MaxParts", "abcdefg", 3, 2, {"abc", "def"}},
        {"CR LF is one character", "ab\r\ncd", 3, 5, {"ab\r\n", "cd"}},
        {"a lone LF is one", "ab\ncd", 3, 5, {"ab\n", "cd"}},
        {"UTF-8 sequences", "\xC3\xA4\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80x", 2, 5,
         {"\xC3\xA4\xC3\xB6", "\xE2\x82\xAC\xF0\x9F\x98\x80", "x"}},
        {"a broken sequence", "\xC3x\xE2\x82", 1, 5, {"\xC3", "x", "\xE2\x82"}},
        {"empty", "", 3, 5, {}},
        {"size 0", "abc", 0, 5, {}},
        {"negative size", "abc", -4, 5, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitNoticeText(c.Text, c.Size, c.MaxParts), c.Parts) << c.Name;
}

// The items in their order, each followed by a blank, with SMSBody and the
// lines of SMSFile in front; the templates replace sender and subject.
TEST_F(NotificationAccountsTest, TheTextOfANotice) {
    Put("note-head.txt", "first line\nsecond line\n");
    const std::string message = "From: Ann <s@far.net>\r\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n\r\nbody text\r\n";
    const struct {
        const char* Name;
        uint8_t From, To, Subject, Date;
        const char* SMSBody;
        const char* SMSFile;
        const char* SMSSubject;
        const char* SMSFrom;
        std::string Body;  // "D" stands for the date and time
    } cases[] = {
        {"every item", 1, 1, 1, 1, "", "", "", "",
         "F: <s@far.net> T: note@example.com S: Gr\xC3\xBC\xC3\x9F" "e D: D body text"},
        {"templates", 1, 0, 1, 0, "To %%recipient%%", "note-head.txt", "About %%subject%%", "owner@example.com",
         "To <note@example.com>;\r\nfirst line\r\nsecond line\r\nF: owner@example.com S: About Gr\xC3\xBC\xC3\x9F"
         "e body text"},
        {"a missing file adds nothing", 0, 0, 0, 0, "", "missing.txt", "", "", "body text"},
    };
    const std::regex date("D: [0-9]{1,2}/[0-9]{1,2}/[0-9]{4}( [0-9]{2}:[0-9]{2}:[0-9]{2})? ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ForwardRecord() = {};
        Account.SendFrom = c.From;
        Account.SendTo = c.To;
        Account.SendSubject = c.Subject;
        Account.SendDateTime = c.Date;
        Account.SMSBody = c.SMSBody;
        Account.SMSFile = c.SMSFile;
        Account.SMSSubject = c.SMSSubject;
        Account.SMSFrom = c.SMSFrom;
        EXPECT_TRUE(Deliver(message));
        const std::vector<std::string> notices = Notices();
        ASSERT_EQ(notices.size(), 1u) << Recorded();
        EXPECT_EQ(std::regex_replace(BodyOf(notices[0]), date, "D: D "), c.Body + "\r\n\r\n");
    }
}

TEST_F(NotificationAccountsTest, TheFilterDecides) {
    Put("notify.xml", "<CONTENTFILTER><F><CONDITION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
                      "<CONTAIN>urgent</CONTAIN></CONDITION></F><F><CONDITION><EXPRESSION>3</EXPRESSION>"
                      "</CONDITION></F></CONTENTFILTER>");
    Put("nofilters.xml", "<CONTENTFILTER></CONTENTFILTER>");
    const std::string urgent = "Subject: urgent call\r\n\r\nthe alarm rang\r\n";
    const std::string calm = "Subject: lunch\r\n\r\nnothing\r\n";
    const struct {
        const char* Name;
        uint8_t Type;
        bool Send;
        uint8_t HeaderType;
        uint8_t ContainType;
        const char* Contain;
        const char* File;
        bool ForUrgent, ForCalm;  // a notice sent
    } cases[] = {
        {"all", ftAll, false, htSubject, ctContain, "urgent", "", true, true},
        {"none", ftNone, true, htSubject, ctContain, "urgent", "", false, false},
        {"header condition", ftFilter, true, htSubject, ctContain, "urgent", "", true, false},
        {"header condition, sent when it fails", ftFilter, false, htSubject, ctContain, "urgent", "", false, true},
        {"body condition", ftFilter, true, htBody, ctContain, "alarm", "", true, false},
        {"body condition, sent when it fails", ftFilter, false, htBody, ctContain, "alarm", "", false, true},
        {"the file's first filter", ftFilter, true, htBody, ctContain, "lunch", "notify.xml", true, false},
        {"a file without filters", ftFilter, true, htBody, ctContain, "alarm", "nofilters.xml", false, false},
        {"a missing file: the account's condition", ftFilter, true, htSubject, ctContain, "lunch", "missing.xml",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Account.Filter.FilterType = c.Type;
        Account.Filter.Send = c.Send;
        Account.Filter.HeaderType = c.HeaderType;
        Account.Filter.ContainType = c.ContainType;
        Account.Filter.Contain = c.Contain;
        Account.SMSFilterFile = c.File;
        for (const bool isUrgent : {true, false}) {
            ForwardRecord() = {};
            EXPECT_TRUE(Deliver(isUrgent ? urgent : calm));
            EXPECT_EQ(Notices().size(), (isUrgent ? c.ForUrgent : c.ForCalm) ? 1u : 0u)
                << (isUrgent ? "urgent" : "calm") << ": " << Recorded();
        }
    }
}

TEST_F(NotificationAccountsTest, TheEnvelopeSenderOfANotice) {
    const struct {
        const char* Name;
        uint8_t Sender;
        const char* SMSFrom;
        const char* Expected;
    } cases[] = {
        {"empty", lsEmpty, "owner@example.com", "<>"},
        {"the message's sender", lsSender, "owner@example.com", "<s@far.net>"},
        {"the owner", lsOwner, "Owner <owner@example.com>", "<owner@example.com>"},
        // The sender goes into queue files line by line.
        {"an owner with a line break", lsOwner, "owner@example.com\r\nRCPT TO:<x@far.net>", "<x@far.net>"},
    };
    for (const auto& c : cases) {
        ForwardRecord() = {};
        Account.SMSSender = c.Sender;
        Account.SMSFrom = c.SMSFrom;
        EXPECT_TRUE(Deliver("Subject: hi\r\n\r\nbody\r\n"));
        ASSERT_EQ(ForwardRecord().Lines.size(), 1u) << c.Name << ": " << Recorded();
        const std::string& line = ForwardRecord().Lines[0];
        EXPECT_EQ(line.substr(0, line.find(" from ") + 6), "queue <pager@far.net>; from ") << c.Name;
        EXPECT_EQ(line.substr(line.find(" from ") + 6).rfind(c.Expected, 0), 0u) << c.Name << ": " << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << c.Name;
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.Name;
    }
}

// The forward copy goes with the no-reply sender, never for a null sender;
// one that could not be queued keeps the message.
TEST_F(NotificationAccountsTest, TheForwardCopy) {
    Account.Filter.FilterType = ftNone;
    Account.SMSForwardCopy = " keep@far.net ";
    EXPECT_TRUE(Deliver("Subject: hi\r\n\r\nbody\r\n"));
    EXPECT_EQ(Recorded(), "queue <keep@far.net> from no-reply=13=s@example.com");
    ForwardRecord() = {};
    EXPECT_TRUE(Deliver("Subject: hi\r\n\r\nbody\r\n", "<>"));
    EXPECT_EQ(Recorded(), "");
    ForwardRecord() = {};
    ForwardRecord().Failing = {"<keep@far.net>"};
    EXPECT_FALSE(Deliver("Subject: hi\r\n\r\nbody\r\n"));
    EXPECT_EQ(Recorded(), "queue <keep@far.net> from no-reply=13=s@example.com");
}

std::vector<std::string> IMSent;
bool RecordIM(std::string_view, std::string_view To, std::string_view, std::string_view Text, std::string_view) {
    IMSent.push_back(std::string(To) + "|" + std::string(Text));
    return true;
}

// With IMNotify the notices go to the IM service instead of the mail.
TEST_F(NotificationAccountsTest, NoticesByInstantMessage) {
    IMSent.clear();
    SetSendIMMessageHook(RecordIM);
    Account.IMNotify = 1;
    Account.SMSCount = 2;
    EXPECT_TRUE(Deliver("Subject: Hello\r\n\r\n" + Letters(200) + "\r\n"));
    SetSendIMMessageHook(nullptr);
    InstallMailHooks();
    EXPECT_EQ(Recorded(), "");
    ASSERT_EQ(IMSent.size(), 2u);
    EXPECT_EQ(IMSent[0].substr(0, IMSent[0].find('|')), "pager@far.net");
    EXPECT_NE(IMSent[0].find("Hello 1/2"), std::string::npos) << IMSent[0];
    EXPECT_NE(IMSent[0].find(Letters(160)), std::string::npos) << IMSent[0];
    EXPECT_NE(IMSent[1].find("Hello 2/2"), std::string::npos) << IMSent[1];
    EXPECT_EQ(IMSent[1].substr(IMSent[1].size() - 40), Letters(200).substr(160)) << IMSent[1];
    EXPECT_TRUE(TempFiles().empty());
}

// A notification account that is its own target: every notice comes back
// to it. The notice count applies once, at the top; the notices' own
// deliveries send one each, down to the nesting limit.
TEST_F(NotificationAccountsTest, NoticesThatComeBackAreNotMultiplied) {
    Account.SMSCount = 3;
    Account.MailAddress = "note@example.com";
    // Each notice's text is longer than three parts of its own.
    Account.Size = 100;
    Account.SMSBody = std::string(200, 'p');
    Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("boss"), Account}));
    FiniAccountCaches();
    Conn = Message("<note@example.com>", "Subject: hi\r\n\r\n" + Letters(300) + "\r\n");
    // Two levels below the limit: 3 notices, each delivered once more
    // (one notice), whose notice is delivered once more (one notice).
    Conn->Public.RecurseCount = 30;
    EXPECT_TRUE(DeliverToNotification(*Conn, Account, "<note@example.com>"));
    EXPECT_EQ(SMTPLogCount("Notification sent to note@example.com"), 9u);
    EXPECT_TRUE(TempFiles().empty());
}

// Bad input: a message file that is gone, an empty record, and a message
// far larger than the notices.
TEST_F(NotificationAccountsTest, BadInputGivesNoticesOrNothing) {
    Account.SMSCount = 2;
    Conn = Message("<note@example.com>");
    Conn->FileName = I("gone.tmp");
    EXPECT_TRUE(DeliverToNotification(*Conn, Account, "<note@example.com>"));
    ASSERT_EQ(Notices().size(), 1u) << Recorded();
    EXPECT_EQ(BodyOf(Notices()[0]), "\r\n\r\n");

    ForwardRecord() = {};
    const TUserSetting empty = testing::MakeRecord(aaNotification, "note");
    Conn = Message("<note@example.com>");
    EXPECT_TRUE(DeliverToNotification(*Conn, empty, "<note@example.com>"));
    EXPECT_EQ(Recorded(), "");

    ForwardRecord() = {};
    std::string huge(8 << 20, 'x');
    for (size_t i = 1000; i < huge.size(); i += 1000) huge[i] = '\n';
    EXPECT_TRUE(Deliver("Subject: big\r\n\r\n" + huge));
    const std::vector<std::string> notices = Notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(BodyOf(notices[1]).size(), 160u + 4);
    EXPECT_TRUE(TempFiles().empty());
}

// Notices in the subject and in the text, with characters beyond ASCII
// and a dot at a line start, as Python's email package and GMime read them.
TEST_F(NotificationAccountsTest, NoticesAsPythonAndGMimeReadThem) {
    // 16 characters in 19 bytes, 60 letters, a line break and a line
    // starting with a dot: the first part of 100 characters ends 13 letters
    // into the last line.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, " + Letters(60) + "\r\n.dot line\r\n" +
                             std::string(80, 'z');
    const std::string parts[] = {text.substr(0, 105), std::string(67, 'z')};
    std::string stuffed = text;
    stuffed.replace(stuffed.find("\n.dot"), 5, "\n..dot");
    for (const uint8_t intoSubject : {uint8_t(0), uint8_t(1)}) {
        SCOPED_TRACE(intoSubject ? "text in the subject" : "text in the body");
        ForwardRecord() = {};
        Account.SMSIntoSubject = intoSubject;
        Account.SMSCount = 2;
        Account.Size = 100;
        Account.SendSubject = 1;
        EXPECT_TRUE(Deliver("From: =?utf-8?Q?J=C3=B6rg?= <s@far.net>\r\nSubject: =?utf-8?Q?=C3=9Cber?=\r\n"
                            "Content-Type: text/plain; charset=utf-8\r\n\r\n" + stuffed + "\r\n"));
        const std::vector<std::string> notices = Notices();
        ASSERT_EQ(notices.size(), 2u) << Recorded();
        // The file carries the dot doubled, as message files do.
        EXPECT_NE(notices[0].find("\r\n..dot line\r\n"), std::string::npos) << notices[0];
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            Put("notice.eml", notices[i]);
            const auto py = testing::ReadWithPython(P("notice.eml"));
            ASSERT_EQ(testing::Field(py, "ERROR"), "<none>");
            EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
            EXPECT_EQ(testing::Field(py, "TO_0_ADDRESS"), "pager@far.net");
            EXPECT_EQ(testing::Field(py, "FROM_0_ADDRESS"), "s@far.net");
            EXPECT_EQ(testing::Field(py, "CHARSET"), "utf-8");
            const testing::TGMimeReading gm = testing::ReadWithGMime(P("notice.eml"));
            ASSERT_TRUE(gm.Parsed);
            EXPECT_TRUE(gm.Warnings.empty()) << gm.Warnings.size();
            const std::string marker = std::to_string(i + 1) + "/2";
            if (!intoSubject) {
                EXPECT_EQ(testing::Field(py, "SUBJECT"), "\xC3\x9C" "ber " + marker);
                EXPECT_EQ(gm.Subject, "\xC3\x9C" "ber " + marker);
                continue;
            }
            // One blank for each line break.
            std::string oneLine = marker + " S: \xC3\x9C" "ber " + parts[i];
            for (size_t at = oneLine.find("\r\n"); at != std::string::npos; at = oneLine.find("\r\n"))
                oneLine.replace(at, 2, " ");
            EXPECT_EQ(testing::Field(py, "SUBJECT"), oneLine);
            EXPECT_EQ(gm.Subject, oneLine);
            // Encoded words of at most 75 characters, one to a line.
            const std::string header = HeaderOf(notices[i]);
            size_t at = header.find("\r\nSubject: ") + 2;
            do {
                const size_t end = header.find("\r\n", at);
                const std::string line = header.substr(at, end - at);
                EXPECT_LE(line.size() - line.rfind(' ') - 1, 75u) << line;
                at = end + 2;
            } while (at < header.size() && header[at] == ' ');
        }
    }
}

// A long ASCII subject (folded in the message, one line in the notice) or
// a long text in the subject stays within the 998 characters of a line
// and reads back as it was.
TEST_F(NotificationAccountsTest, LongSubjectsKeepTheirLinesShort) {
    std::string subject, folded;
    for (int i = 0; i < 150; ++i) {
        subject += (i ? " " : "") + Letters(9);
        folded += (i == 0 ? "" : i % 7 == 0 ? "\r\n " : " ") + Letters(9);
    }
    const std::string message = "Subject: " + folded + "\r\n\r\n" + Letters(1200) + "\r\n";
    const struct {
        const char* Name;
        uint8_t IntoSubject;
        std::string Subject;
    } cases[] = {
        {"the message's subject", 0, subject},
        {"the text in the subject", 1, "S: " + subject + " " + Letters(1200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ForwardRecord() = {};
        Account.SMSIntoSubject = c.IntoSubject;
        Account.SendSubject = 1;
        Account.Size = 1200;
        EXPECT_TRUE(Deliver(message));
        const std::vector<std::string> notices = Notices();
        ASSERT_EQ(notices.size(), 1u) << Recorded();
        const std::string header = HeaderOf(notices[0]);
        for (size_t at = 0, end; (end = header.find("\r\n", at)) != std::string::npos; at = end + 2)
            EXPECT_LE(end - at, 998u) << header.substr(at, 40);
        Put("notice.eml", notices[0]);
        const auto py = testing::ReadWithPython(P("notice.eml"));
        ASSERT_EQ(testing::Field(py, "ERROR"), "<none>");
        EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
        EXPECT_EQ(testing::Field(py, "SUBJECT"), c.Subject);
        const testing::TGMimeReading gm = testing::ReadWithGMime(P("notice.eml"));
        ASSERT_TRUE(gm.Parsed);
        EXPECT_EQ(gm.Subject, c.Subject);
    }
}

// A notice of a report (null sender) names the account as its sender.
TEST_F(NotificationAccountsTest, ANoticeOfANullSenderMessageIsFromTheAccount) {
    Account.SendFrom = 1;
    EXPECT_TRUE(Deliver("Subject: report\r\n\r\nbody\r\n", "<>"));
    const std::vector<std::string> notices = Notices();
    ASSERT_EQ(notices.size(), 1u) << Recorded();
    EXPECT_EQ(BodyOf(notices[0]), "F: <> body\r\n\r\n");
    Put("notice.eml", notices[0]);
    const auto py = testing::ReadWithPython(P("notice.eml"));
    ASSERT_EQ(testing::Field(py, "ERROR"), "<none>");
    EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
    EXPECT_EQ(testing::Field(py, "FROM_0_ADDRESS"), "note@example.com");
}

} // namespace
} // namespace corvane
