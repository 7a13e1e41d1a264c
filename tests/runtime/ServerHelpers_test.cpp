/*
 * Checks the server helpers that decide whether a schedule is due, evaluate condition strings,
 * build URLs and sender addresses, pack data as Base64 text, split message texts and hand SMS
 * requests to the control service. Many tests loop over a table of inputs and expected results and
 * print the failing row's name or input. The schedule tests pass the current time in as an
 * argument, built on one fixed date, so weekday and day-of-month expectations depend on that date
 * staying Monday the 14th. The URL and sender tests work through shared mail settings, which the
 * fixture sets again before each test. In the SMS tests the one-shot service has to exist before
 * the request is sent and be joined before its frames are read.
 */
#include "runtime/ServerHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ConfigFolderTest.h"
#include "OneShotService.h"
#include "lib/Base64.h"
#include "lib/URLCoding.h"
#include "lib/Zlibex.h"
#include "support/RunFolderTest.h"

using namespace corvane;
using corvane::testing::TConfigFolderTest;
using corvane::testing::TOneShotService;
using corvane::testing::TRunFolderTest;

namespace {

// Monday 14 December 2026 at the given time.
TDateTime Monday(int H, int M, int S = 0) { return EncodeDate(2026, 12, 14) + EncodeTime(H, M, S, 0); }

// Starts from all zero bytes, then allows all seven weekdays and the whole day, so a test only has
// to narrow what it is about. For the monthly types the same bytes are read as a day mask, so
// those tests must call SetDayMask afterwards.
TItemSchedule Item(TScheduleType Type) {
    TItemSchedule item;
    std::memset(&item, 0, sizeof(item));
    item.ScheduleType = Type;
    for (uint8_t& d : item.WeekDays) d = 1;
    item.WholeDay = 1;
    return item;
}

// Monthly types keep a 32-bit mask in the first four WeekDays bytes, lowest byte first, where bit
// n stands for day n of the month. For the 14th, 1 << 14 is 0x4000, so byte 1 becomes 0x40 and the
// others stay 0. All seven bytes are cleared first so that no weekday flags remain.
void SetDayMask(TItemSchedule& Item, uint32_t Mask) {
    for (int i = 0; i < 7; ++i) Item.WeekDays[i] = 0;
    for (int i = 0; i < 4; ++i) Item.WeekDays[i] = uint8_t(Mask >> (8 * i));
}

} // namespace

// Pins the byte offsets, because a field that is reordered, resized or padded differently would
// shift the ones after it and stored records would be misread.
TEST(ScheduleRecords, HaveTheirStoredLayout) {
    EXPECT_EQ(offsetof(TItemSchedule, ScheduleType), 7u);
    EXPECT_EQ(offsetof(TItemSchedule, OnceAt), 8u);
    EXPECT_EQ(offsetof(TItemSchedule, Every), 16u);
    EXPECT_EQ(offsetof(TItemSchedule, WholeDay), 20u);
    EXPECT_EQ(offsetof(TItemSchedule, Between), 24u);
    EXPECT_EQ(offsetof(TSchedule, Item), 4u);
}

TEST(IsScheduleItemDue, EveryTypesRunOnAllowedDaysInsideTheWindowOnceTheIntervalPassed) {
    TItemSchedule every = Item(stEvery);
    // The interval is in seconds: with a last run at 9:00:00 the item is due at 9:10:00 but not at
    // 9:09:59.
    every.Every = 600;
    TItemSchedule tuesdays = every;
    for (uint8_t& d : tuesdays.WeekDays) d = 0;
    // Index 2 is the only day left allowed and Monday must be refused, so a numbering that puts
    // Monday at 2 fails here.
    tuesdays.WeekDays[2] = 1;
    TItemSchedule office = every;
    office.WholeDay = 0;
    office.Between[0] = EncodeTime(8, 0, 0, 0);
    office.Between[1] = EncodeTime(17, 0, 0, 0);
    TItemSchedule night = office;
    // A start later than the end means the window runs over midnight: 23:00 and 3:00 are inside,
    // 12:00 is outside.
    night.Between[0] = EncodeTime(22, 0, 0, 0);
    night.Between[1] = EncodeTime(6, 0, 0, 0);
    TItemSchedule monthly = Item(stMonthlyEvery);
    monthly.Every = 600;
    // Bit 14 matches the fixed date, while bit 15 in the next item allows only the day after it.
    SetDayMask(monthly, 1u << 14);
    TItemSchedule otherDay = monthly;
    SetDayMask(otherDay, 1u << 15);
    // Far enough back that the 600 seconds have passed in each row using it, so the day or the
    // window alone decides. It must not be zero, because a zero last run starts the count instead
    // of being due.
    const TDateTime longAgo = Monday(0, 1);
    struct {
        const char* Case;
        const TItemSchedule& Item;
        TDateTime LastRun, Now;
        bool Due;
    } cases[] = {
        {"interval passed", every, Monday(9, 0), Monday(9, 10), true},
        {"interval not yet passed", every, Monday(9, 0), Monday(9, 9, 59), false},
        {"day not allowed", tuesdays, longAgo, Monday(9, 0), false},
        {"inside the window", office, longAgo, Monday(12, 0), true},
        {"after the window", office, longAgo, Monday(18, 0), false},
        {"before the window", office, longAgo, Monday(7, 59), false},
        {"window over midnight, late", night, longAgo, Monday(23, 0), true},
        {"window over midnight, early", night, longAgo, Monday(3, 0), true},
        {"window over midnight, midday", night, longAgo, Monday(12, 0), false},
        {"day of month allowed", monthly, longAgo, Monday(12, 0), true},
        {"day of month not allowed", otherDay, longAgo, Monday(12, 0), false},
    };
    for (const auto& c : cases) {
        // The function takes the last run by reference and can write to it, so each row works on a
        // copy that is then compared with the original.
        TDateTime last = c.LastRun;
        EXPECT_EQ(IsScheduleItemDueAt(last, c.Item, c.Now), c.Due) << c.Case;
        EXPECT_EQ(last, c.LastRun) << c.Case;  // the caller records runs
    }
}

TEST(IsScheduleItemDue, TheFirstCallOfAnEveryItemStartsTheCount) {
    TItemSchedule every = Item(stEvery);
    every.Every = 60;
    // Zero means no run is known. The first call stores the current time here and answers false,
    // so the item becomes due one full interval later, at 9:01, and not at once.
    TDateTime last = 0;
    EXPECT_FALSE(IsScheduleItemDueAt(last, every, Monday(9, 0)));
    EXPECT_EQ(last, Monday(9, 0));
    EXPECT_TRUE(IsScheduleItemDueAt(last, every, Monday(9, 1)));
}

// The time is matched by the minute: 8:30:20 is due for 8:30, while 8:29:59 and 8:31:00 are not. A
// recorded run within that minute stops a second one at 8:30:50. Unlike an interval item, a zero
// last run does not hold it back.
TEST(IsScheduleItemDue, AOnceItemIsDueInItsMinuteOnlyOnce) {
    TItemSchedule once = Item(stOnce);
    once.OnceAt = EncodeTime(8, 30, 0, 0);
    TDateTime last = 0;
    EXPECT_FALSE(IsScheduleItemDueAt(last, once, Monday(8, 29, 59)));
    EXPECT_TRUE(IsScheduleItemDueAt(last, once, Monday(8, 30, 20)));
    last = Monday(8, 30, 20);  // the caller ran it
    EXPECT_FALSE(IsScheduleItemDueAt(last, once, Monday(8, 30, 50)));
    EXPECT_FALSE(IsScheduleItemDueAt(last, once, Monday(8, 31)));

    TItemSchedule disabled = once;
    disabled.ScheduleType = stDisabled;
    // Clears the recorded run, so that the refusal comes from the disabled type and not from an
    // earlier run.
    last = 0;
    EXPECT_FALSE(IsScheduleItemDueAt(last, disabled, Monday(8, 30)));
    TItemSchedule monthly = once;
    monthly.ScheduleType = stMonthlyOnce;
    SetDayMask(monthly, 1u << 14);
    EXPECT_TRUE(IsScheduleItemDueAt(last, monthly, Monday(8, 30)));
    // Only the mask changes, to the 13th, so the same minute is now refused because of the day.
    SetDayMask(monthly, 1u << 13);
    EXPECT_FALSE(IsScheduleItemDueAt(last, monthly, Monday(8, 30)));
}

TEST(IsScheduleDue, LooksAtTheFirstCountItemsOnly) {
    TSchedule s;
    std::memset(&s, 0, sizeof(s));
    s.Item[0] = Item(stDisabled);
    s.Item[1] = Item(stOnce);
    s.Item[1].OnceAt = EncodeTime(8, 30, 0, 0);
    TDateTime last = 0;
    // The due item sits at index 1, just past the count, and must be ignored until the count
    // becomes 2.
    s.Count = 1;
    EXPECT_FALSE(IsScheduleDueAt(last, s, Monday(8, 30)));
    s.Count = 2;
    EXPECT_TRUE(IsScheduleDueAt(last, s, Monday(8, 30)));
}

TEST(UnpackDayBits, ReadsDaysOneToThirtyOne) {
    TItemSchedule item = Item(stMonthlyOnce);
    // Day n comes from bit n and lands in days[n - 1]. Bit 31 is the top bit of the fourth byte,
    // so this also covers the end of the mask.
    SetDayMask(item, (1u << 1) | (1u << 31) | 1u);  // bit 0 is no day
    bool days[31];
    UnpackDayBits(item, days);
    for (int d = 1; d <= 31; ++d) EXPECT_EQ(days[d - 1], d == 1 || d == 31) << d;
}

// Operands are raw bytes 1 and 0, not digits, so strings holding a zero byte need an explicit
// length or they would end there. Both operators rank equally, brackets group, empty text is
// false, and a bracket left open is closed by the end of the text.
TEST(EvaluateConditionString, AppliesOperatorsFromLeftToRight) {
    struct {
        std::string Text;
        bool Expected;
    } cases[] = {
        {std::string("\x01&(\x00|\x01)", 7), true},
        {std::string("\x01&\x00|\x01", 5), true},   // (1 & 0) | 1
        {std::string("\x00|\x01&\x00", 5), false},  // (0 | 1) & 0
        {std::string("\x01", 1), true},
        {std::string("\x00", 1), false},
        {"", false},
        {std::string("((\x01))", 5), true},
        {std::string("\x01)\x00", 3), true},  // a stray ")" ends the text
        {std::string("\x01&", 2), false},     // a missing operand is false
        {std::string("\x00|(\x01&\x01", 6), true},
    };
    for (const auto& c : cases) EXPECT_EQ(EvaluateConditionString(c.Text), c.Expected) << ::testing::PrintToString(c.Text);
}

TEST(EvaluateConditionString, DeepNestingIsAFaultNotACrash) {
    const std::string deep = std::string(100, '(') + "\x01" + std::string(100, ')');
    // A hundred levels must still be evaluated; only far deeper nesting is answered with false.
    EXPECT_TRUE(EvaluateConditionString(deep));
    EXPECT_FALSE(EvaluateConditionString(std::string(200000, '(') + "\x01"));
    // A long run of operators without operands between them. Each missing operand counts as false,
    // so the 1 at the end cannot make the result true.
    EXPECT_FALSE(EvaluateConditionString("\x01" + std::string(200000, '&') + "\x01"));
}

// The arguments are the truth value, whether the operator is "&" or "|", the opening and closing
// bracket counts, and whether to write the operator at all. The last call passes false for the
// second argument and still yields byte 1, as the truth value comes first. The string is replaced
// by each call, so the caller has to join the tokens.
TEST(AppendConditionToken, BuildsOperatorBracketsAndTruthByte) {
    std::string t;
    AppendConditionToken(1, true, 2, 1, true, t);
    EXPECT_EQ(t, std::string("&((\x01)", 5));
    AppendConditionToken(0, false, 0, 0, true, t);
    EXPECT_EQ(t, std::string("|\x00", 2));
    AppendConditionToken(1, false, 0, 3, false, t);
    EXPECT_EQ(t, std::string("\x01)))", 4));
}

class ServerURLTest : public TConfigFolderTest {
protected:
    void SetUp() override {
        // The base set-up runs first so that it cannot overwrite the values set here.
        TConfigFolderTest::SetUp();
        MailSettings().ServerName = "mail.example.com";
        MailSettings().WebHTTPPort = 80;
        MailSettings().WebHTTPSPort = 443;
    }
};

// A port is left out when it is 0 or the scheme's default, 80 for http and 443 for https. A host
// passed in replaces the configured name, and its own port wins: with 8443 configured,
// "web.example.com:443" over https gives no port. Colons inside IPv6 brackets must not be taken
// for the port separator.
TEST_F(ServerURLTest, BuildServerURLLeavesOutDefaultPorts) {
    struct {
        const char* Case;
        uint16_t HTTP, HTTPS;
        bool Secure;
        const char* Host;
        const char* User;
        const char* Expected;
    } cases[] = {
        {"secure default", 80, 443, true, "", "", "https://mail.example.com/webmail/"},
        {"secure own port", 80, 8443, true, "", "", "https://mail.example.com:8443/webmail/"},
        {"plain default", 80, 443, false, "", "", "http://mail.example.com/webmail/"},
        {"plain own port", 8080, 443, false, "", "", "http://mail.example.com:8080/webmail/"},
        {"no port at all", 0, 0, true, "", "", "https://mail.example.com/webmail/"},
        {"host with port", 80, 443, false, "10.0.0.5:81", "", "http://10.0.0.5:81/webmail/"},
        {"host port 443 over https", 80, 8443, true, "web.example.com:443", "", "https://web.example.com/webmail/"},
        {"user", 80, 443, false, "", "bob", "http://bob@mail.example.com/webmail/"},
        {"IPv6 host", 80, 443, true, "[2001:db8::1]:4443", "", "https://[2001:db8::1]:4443/webmail/"},
    };
    for (const auto& c : cases) {
        MailSettings().WebHTTPPort = c.HTTP;
        MailSettings().WebHTTPSPort = c.HTTPS;
        std::string url;
        BuildServerURL("/webmail/", c.Secure, c.Host, c.User, url);
        EXPECT_EQ(url, c.Expected) << c.Case;
    }
}

// A configured address wins over the path and the secure flag. The fourth argument asks for a
// closing slash, which is added only if missing. With no configured address the URL is built from
// the server name, here as plain http on the default port 80.
TEST_F(ServerURLTest, GetBaseURLPrefersTheConfiguredOne) {
    std::string url;
    GetBaseURL("https://web.example.com/app", "/x/", true, true, url);
    EXPECT_EQ(url, "https://web.example.com/app/");
    GetBaseURL("https://web.example.com/app/", "/x/", true, true, url);
    EXPECT_EQ(url, "https://web.example.com/app/");
    GetBaseURL("https://web.example.com/app", "/x/", true, false, url);
    EXPECT_EQ(url, "https://web.example.com/app");
    GetBaseURL("", "/x/", false, true, url);
    EXPECT_EQ(url, "http://mail.example.com/x/");
}

// With AddSlash the path is kept and ends in exactly one slash; otherwise everything after the
// host and port is cut. Text without a scheme is returned unchanged even when the scheme is to be
// dropped, and empty text never gains a slash.
TEST(NormalizeURL, CutsToSchemeAndHostOrAddsASlash) {
    struct {
        const char* URL;
        bool AddSlash, DropScheme;
        const char* Expected;
    } cases[] = {
        {"https://host:8443/path/x", false, true, "host:8443"},
        {"https://host:8443/path/x", false, false, "https://host:8443"},
        {"https://host", false, false, "https://host"},
        {"http://a/b", true, false, "http://a/b/"},
        {"http://a/b/", true, false, "http://a/b/"},
        {"", true, true, ""},
        {"host/path", false, true, "host/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeURL(c.URL, c.AddSlash, c.DropScheme), c.Expected) << c.URL;
}

TEST_F(ServerURLTest, TheSystemSenderUsesTheGivenOrThePrimaryDomain) {
    TDomainTableEntry table[1] = {};
    table[0].Name = "example.com";
    SetDomainTable(table);
    // An empty domain argument falls back to the first table entry, so the table and its count are
    // both set before the call.
    MailSettings().DomainCount = 1;
    std::string from;
    GetMailerDaemonAddress("", from);
    EXPECT_EQ(from, "Mail Delivery Subsystem <MAILER-DAEMON@example.com>");
    GetMailerDaemonAddress("other.org", from);
    EXPECT_EQ(from, "Mail Delivery Subsystem <MAILER-DAEMON@other.org>");
    // A configured name replaces the default one. Its non-ASCII byte forces the name into a Base64
    // encoded word, while the address after it stays plain.
    MailSettings().SystemSenderName = "Po\xA8ta";
    GetMailerDaemonAddress("x.org", from);
    EXPECT_EQ(from, "=?utf-8?B?" + Base64Encode("Po\xA8ta") + "?= <MAILER-DAEMON@x.org>");
}

TEST(CompressToBase64, RoundTripsAndTakesPlainDataAsItIs) {
    const std::string data(300, 'z');
    std::string text;
    CompressToBase64(data.data(), int32_t(data.size()), text);
    EXPECT_LT(text.size(), data.size());
    std::string back(300, '\0');
    EXPECT_TRUE(DecompressFromBase64(text, back.data(), int32_t(back.size())));
    EXPECT_EQ(back, data);

    // A buffer smaller than the data is not an error: it receives the first 10 of the 300 bytes
    // and the call still returns true.
    std::string small(10, '\0');
    EXPECT_TRUE(DecompressFromBase64(text, small.data(), int32_t(small.size())));
    EXPECT_EQ(small, std::string(10, 'z'));

    // Base64 text whose content was never compressed is accepted too, and the decoded bytes are
    // copied as they are.
    std::string plain(5, '\0');
    EXPECT_TRUE(DecompressFromBase64(Base64Encode("hello"), plain.data(), 5));
    EXPECT_EQ(plain, "hello");
}

TEST(TextSplitters, ReplyLinesAliasesAndSubjects) {
    // A dash as the fourth character marks a continued reply, of which only the last line is kept.
    // With a space there, or fewer than four characters, the text is left alone.
    struct {
        const char* In;
        const char* Out;
    } replies[] = {{"250-a\r\n250-b\r\n250 c", "250 c"}, {"250 ok\r\nx", "250 ok\r\nx"}, {"ab", "ab"}, {"", ""}};
    for (const auto& c : replies) {
        std::string t = c.In;
        StripReplyContinuationLines(t);
        EXPECT_EQ(t, c.Out) << c.In;
    }
    EXPECT_EQ(GetPrimaryAlias("a;b;c"), "a");
    EXPECT_EQ(GetPrimaryAlias("alone"), "alone");

    // A "Subject:" line is taken out of the body. Without that prefix the first line serves as the
    // subject and also stays in the body. Both results are trimmed.
    struct {
        const char* In;
        const char* Subject;
        const char* Body;
    } texts[] = {
        {"Subject: Hello \r\n body text \r\n", "Hello", "body text"},
        {"Subject: only", "only", ""},
        {" First line\nsecond\n", "First line", "First line\nsecond"},
    };
    for (const auto& c : texts) {
        std::string subject, body;
        EXPECT_TRUE(SplitSubjectAndBody(c.In, subject, body));
        EXPECT_EQ(subject, c.Subject) << c.In;
        EXPECT_EQ(body, c.Body) << c.In;
    }
}

TEST(BuildSMSRequest, CarriesTheTextNumberSenderAndTheGatewaysParameters) {
    // Parameters for the gateway follow the number after "?", and only the part before it is sent
    // as the number. Line breaks and repeated spaces in the text shrink to one space, and the
    // sender is cut to the bare address.
    const std::string r = BuildSMSRequest("+420123?x=1?x=2", "Hi\r\nthere  you", "Bob <bob@x.com>", "", "", "");
    const std::string head = "data=" + URLEncode("Hi there you") + "&number=" + URLEncode("+420123") +
                             "&sender=" + URLEncode("bob@x.com") + "&";
    ASSERT_EQ(r.substr(0, head.size()), head);
    const std::string query = r.substr(head.size());
    // Position 0 means the default message limit comes directly after the sender. A limit given
    // with the number, as in the next request, replaces it.
    EXPECT_EQ(query.find("maxmsgs=1&"), 0u);
    EXPECT_NE(query.find("x=2"), std::string::npos);
    EXPECT_EQ(query.find("x=1"), std::string::npos);  // the last occurrence wins

    const std::string own = BuildSMSRequest("123?maxmsgs=3", "t", "a@b.c", "user1", "id 7", "Ann");
    EXPECT_EQ(own.find("maxmsgs=1"), std::string::npos);
    EXPECT_NE(own.find("maxmsgs=3"), std::string::npos);
    EXPECT_NE(own.find("&name=" + URLEncode("Ann") + "&msgid=" + URLEncode("id 7") + "&authenticated=1&"),
              std::string::npos);
    EXPECT_NE(own.find("user=user1"), std::string::npos);
}

class SMSHandOverTest : public TRunFolderTest {};

TEST_F(SMSHandOverTest, TheRequestGoesToTheControlService) {
    EXPECT_FALSE(SendSMSThroughControlService("123", "", "a@b.c", "", "", ""));  // nothing to send, nobody asked
    // The service is created only now and answers "OK", which the call reports as success.
    TOneShotService control(stControl, "OK");
    EXPECT_TRUE(SendSMSThroughControlService("123", "hello", "a@b.c", "", "", ""));
    // Waits for the service to finish, so that the frames are complete when they are read below.
    control.Join();
    ASSERT_EQ(control.Frames.size(), 1u);
    EXPECT_EQ(control.Frames[0].Code, cmdControlCall);
    EXPECT_EQ(control.Fields(0)[0], "SMSHTTP");
    // The second field must equal what the builder returns for the same arguments, so the request
    // has to reach the service unaltered.
    EXPECT_EQ(control.Fields(0)[1], BuildSMSRequest("123", "hello", "a@b.c", "", "", ""));
}

TEST_F(SMSHandOverTest, WithoutTheControlServiceTheHandOverFails) {
    // The arguments are those that succeed in the test above, so the absent service is the only
    // reason for the failure.
    EXPECT_FALSE(SendSMSThroughControlService("123", "hello", "a@b.c", "", "", ""));
}
