// Condition evaluation: the comparisons as a table of values and operands
// (also against PCRE2 called directly), every header kind and every
// expression as tables over a few small messages, condition lists with
// their early stop, negation and brackets, time records against an
// injected clock, block lists and PTR names from a scripted DNS server, the
// database condition through the test plug-in over SQLite, external
// programs, folder targets, and input that must not crash or hang.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "mail/FilterConditions.h"

#include <pcre2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MailboxTestSupport.h"
#include "accounts/IMAPTools.h"
#include "lib/Base64.h"
#include "lib/RegEx.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "net/DNSQueryUnit.h"
#include "net/DNSUnit.h"
#include "net/DnsTestServer.h"
#include "platform/Paths.h"
#include "runtime/DBPlugin.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

// The time the tests pretend it is. FilterTestClock reads it on each call, so a test sets it
// before it evaluates a condition that depends on time.
TDateTime FilterClockValue = 0;
TDateTime FilterTestClock() { return FilterClockValue; }

// Installs the fake clock for each test of the fixture and offers short builders for conditions. A
// test makes its message with the base class, builds a condition with Header or Expr and asks Eval
// for the answer.
class FilterConditionsTest : public testing::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        SetFilterConditionsClock(&FilterTestClock);
    }
    void TearDown() override {
        // Passing null takes the fake clock out again, so tests outside this fixture do not run on
        // a frozen time.
        SetFilterConditionsClock(nullptr);
        MailboxTest::TearDown();
    }

    // One sreHeader condition.
    static TContentFilterCondition Header(uint8_t Kind, uint8_t Contain, std::string Operand, uint8_t Options = 0) {
        // Header conditions keep the kind of datum, the comparison and the operand in separate
        // fields. Options carries the comparison flags, but for htAVChecked the same field is the
        // mask of anti-virus bits.
        TContentFilterCondition c;
        c.Expression = sreHeader;
        c.HeaderType = Kind;
        c.ContainType = Contain;
        c.Contain = std::move(Operand);
        c.StringAttrib = Options;
        return c;
    }
    // The same three fields mean different things per expression. Value holds the block-list zone,
    // owner, folder target, SQL text or number of days; Contain holds the answer pattern, time
    // record, command or database path; MessageSize holds a size, a score, a probability or the
    // kind of external program.
    static TContentFilterCondition Expr(uint8_t Expression, std::string Contain = {}, std::string Value = {},
                                        int32_t Size = 0, bool Smaller = false) {
        TContentFilterCondition c;
        c.Expression = Expression;
        c.Contain = std::move(Contain);
        c.Value = std::move(Value);
        c.MessageSize = Size;
        c.MessageSizeSmaller = Smaller;
        return c;
    }
    // Evaluates one condition with a record of its own, which is cleared before it goes out of
    // scope. Recipient is an index into the message's recipients; -1 asks about the message as a
    // whole.
    bool Eval(TSMTPConnection& Conn, const TContentFilterCondition& C, int32_t Recipient = -1) {
        TContentFilterRecord record;
        const bool r = EvaluateFilterCondition(Conn, C, record, Recipient);
        ClearContentFilterRecord(record);
        return r;
    }
};

// Shared by most tests, and its details matter to the tables: the subject is encoded, X-Tag occurs
// twice, To has two addresses, one of them with a display name, and the charset is not the usual
// one. Changing a line here changes expected answers below.
constexpr const char* FilterMessage =
    "From: \"Ann Far\" <ann@far.net>\r\n"
    "To: Ivy <ivy@example.com>, pat@example.com\r\n"
    "Cc: bob@other.org\r\n"
    "Reply-To: back@far.net\r\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\n"
    "X-Priority: 1\r\n"
    "X-Tag: first\r\n"
    "X-Tag: second\r\n"
    "Content-Type: text/plain; charset=iso-8859-2\r\n"
    "\r\n"
    "Hello world\r\n";

// One row per rule of the comparison. An empty operand matches nothing with ctContain or ctEnd,
// list items are trimmed and empty ones skipped, and unknown comparison types answer false. An
// expression that does not compile, or one that would backtrack without end, is false too; the
// latter has to give up for the test to finish.
TEST(CompareConditionTextTest, EachTypeAndOption) {
    const struct {
        uint8_t Type;
        const char* Operand;
        // Held as a std::string because the backtracking row builds its value at run time: forty
        // times "a" and then a "b" that spoils the match at the end.
        std::string Value;
        uint8_t Options;
        bool Expected;
    } cases[] = {
        {ctIs, "Abc", "aBC", 0, true},
        {ctIs, "Abc", "aBC", saMatchCase, false},
        {ctIs, "\xC3\x84rger", "\xC3\xA4RGER", 0, true},  // lower-cased as UTF-8, not only ASCII
        {ctIsNot, "abc", "abcd", 0, true},
        {ctStart, "he", "Hello", 0, true},
        {ctStart, "ll", "Hello", 0, false},
        {ctStart, "he", "hello", saWholeWords, false},
        {ctNoStart, "ll", "Hello", 0, true},
        {ctEnd, "lo", "Hello", 0, true},
        {ctEnd, "lo", "Hellolo", 0, true},
        {ctEnd, "hello!", "lo", 0, false},  // a value shorter than the operand
        {ctEnd, "", "Hello", 0, false},
        {ctNoEnd, "he", "Hello", 0, true},
        {ctContain, "WORLD", "hello world!", 0, true},
        {ctContain, "wor", "hello world", saWholeWords, false},
        {ctContain, "world", "hello world", saWholeWords, true},
        {ctContain, "", "hello", 0, false},
        {ctNoContain, "x", "hello", 0, true},
        {ctContain, "bold text", "<b>bold</b> text", saStripHTML, true},
        {ctContain, "bold text", "<b>bold</b> text", 0, false},
        {ctContain, "a & b", "a &amp; b <br>", saStripHTML, true},
        {ctContainList, "zz; World ;yy", "hello world", 0, true},
        {ctContainList, "zz;;yy", "hello world", 0, false},
        {ctNoContainList, "zz;yy", "hello world", 0, true},
        {ctContainList, "World", "hello world", saMatchCase, false},
        {ctRegEx, "^h.llo\\s+W", "Hello world", saMatchCase, true},  // always caseless
        {ctRegEx, "a.b", "a\nb", 0, true},  // "." passes line ends
        {ctRegEx, "([", "([", 0, false},  // does not compile
        {ctNoRegEx, "^x", "hello", 0, true},
        {ctRegEx, "(a+)+$", std::string(40, 'a') + "b", 0, false},  // backtracks without end
        {14, "a", "a", 0, false},
        {255, "a", "a", 0, false},
    };
    // The row for "Hellolo" guards the ending test: "lo" occurs twice, and a search that stopped
    // at the first place would wrongly say that the value does not end there.
    for (const auto& c : cases)
        EXPECT_EQ(CompareConditionText(c.Type, c.Operand, c.Value, true, c.Options), c.Expected)
            << int(c.Type) << " '" << c.Operand << "' '" << c.Value << "' " << int(c.Options);
}

// The compiled expressions a thread keeps do not outlive the engine: once
// it is unloaded (and loaded again on next use) the same expressions still
// answer as before.
TEST(CompareConditionTextTest, ExpressionsAnswerAlikeAfterTheEngineIsReloaded) {
    // These two calls make the thread compile and keep the expression. They are ASSERTs because
    // the comparison after the reload would prove nothing if the expression did not work before
    // it.
    ASSERT_TRUE(CompareConditionText(ctRegEx, "^h.llo", "hello", true, 0));
    ASSERT_FALSE(CompareConditionText(ctNoRegEx, "^h.llo", "hello", true, 0));
    // From here on a kept expression would point into an engine that is gone. The calls below must
    // compile it again and not use the old one.
    UnloadRegExLibrary();
    EXPECT_TRUE(CompareConditionText(ctRegEx, "^h.llo", "hello", true, 0));
    EXPECT_FALSE(CompareConditionText(ctNoRegEx, "^h.llo", "hello", true, 0));
}

// The regular-expression comparison answers as PCRE2 itself does with
// caseless and dot-all matching.
TEST(CompareConditionTextTest, RegularExpressionsAgreeWithPCRE2) {
    // The patterns try anchors, word boundaries, classes, counted repeats and an inline option.
    // Each one is run against each text, so most pairs are expected not to match.
    const char* patterns[] = {"^sub", "w[o0]rld$", "\\bfree\\b", "v.?i.?a.?g.?r.?a", "[[:digit:]]{3}-\\d{4}",
                              "(?i)CASH", "^$", "a|b|c", "(\\w+)@(\\w+)\\.com", "x{2,3}y", "line1.line2"};
    // Some texts are near misses. "freedom" must fail "\bfree\b", and "line1\r\nline2" must fail
    // "line1.line2" because the single dot covers one character and the line end has two.
    const char* texts[] = {"Subject line",    "hello w0rld",   "get it FREE now", "V-I-A-G-R-A", "call 555-1234",
                           "",                "no match here", "abc@def.com",     "xxxy",        "line1\r\nline2",
                           "freedom"};
    for (const char* p : patterns) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // These two options are the rule being tested: if the comparison were compiled with
        // others, the answers would differ for texts such as "get it FREE now".
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED,
                                         PCRE2_CASELESS | PCRE2_DOTALL, &error, &offset, nullptr);
        // A null pattern must not reach the calls below, so the test stops here instead of only
        // noting the failure.
        ASSERT_NE(code, nullptr) << p;
        pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
        for (const char* t : texts) {
            // pcre2_match returns a negative number for no match as well as for an error, and zero
            // or more for a match, hence the comparison with 0.
            const bool direct =
                pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(t), std::strlen(t), 0, 0, data, nullptr) >= 0;
            EXPECT_EQ(CompareConditionText(ctRegEx, p, t, true, 0), direct) << p << " on " << t;
            EXPECT_EQ(CompareConditionText(ctNoRegEx, p, t, true, 0), !direct) << p << " on " << t;
        }
        // The match data was sized for this one pattern and reused for all its texts, so it is
        // released together with the pattern.
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
}

// Shows which text each header kind compares. To and Cc are one text unless saAnyItem or
// saAllItems splits them into addresses. Recipient lists the envelope, and ctIs has something to
// compare there only if there is a single recipient.
TEST_F(FilterConditionsTest, HeaderKindsReadTheirDatum) {
    // The subject literal is split after \x9F because "e" is a hex digit and would otherwise be
    // read as part of the escape.
    const struct {
        const char* Name;
        uint8_t Kind;
        uint8_t Type;
        const char* Operand;
        uint8_t Options;
        bool Expected;
    } cases[] = {
        {"From", htFrom, ctContain, "ann@far.net", 0, true},
        {"From is the whole field", htFrom, ctIs, "ann@far.net", 0, false},
        {"Subject decoded", htSubject, ctIs, "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", 0, true},
        {"Date", htDate, ctStart, "Mon, 14 Dec", 0, true},
        {"Reply-To", htReplyTo, ctIs, "back@far.net", 0, true},
        {"X-Priority", htPriority, ctIs, "1", 0, true},
        {"To as text", htTo, ctContain, "pat@example.com", 0, true},
        {"To: one address (0x10)", htTo, ctIs, "pat@example.com", saAnyItem, true},
        {"To: every address (0x08)", htTo, ctEnd, "@example.com", saAllItems, true},
        {"To: not every address", htTo, ctIs, "pat@example.com", saAllItems, false},
        {"Cc: every address", htCc, ctEnd, "@example.com", saAllItems, false},
        {"Cc: one address", htCc, ctIs, "bob@other.org", saAnyItem, true},
        {"Bcc: the envelope", htBcc, ctContain, "ivy@example.com", 0, true},
        {"Recipient: two make ctIs compare nothing", htRecipient, ctIs, "ivy@example.com", 0, false},
        {"Recipient: ctIsNot then holds", htRecipient, ctIsNot, "ivy@example.com", 0, true},
        {"Recipient: the list", htRecipient, ctContain, "mary@example.com", 0, true},
        {"Recipient: one of them", htRecipient, ctIs, "<mary@example.com>", saAnyItem, true},
        {"Recipient: all of them", htRecipient, ctEnd, "@example.com>", saAllItems, true},
        {"Recipient: a single one", htRecipient, ctIs, "mary@example.com", 0, false},
        {"Sender: operand reduced to its address", htSender, ctIs, "Someone <S@far.net>", 0, true},
        {"Custom: first value", htCustom, ctIs, "X-Tag: first", 0, true},
        {"Custom: all values joined", htCustom, ctContain, "X-Tag: second", 0, true},
        {"Custom: missing header", htCustom, ctIs, "X-None: ", 0, true},
        {"Any: the whole header", htAny, ctRegEx, "(?m)^X-Tag: second\\s*$", 0, true},
        {"IP in a host list", htIP, ctIs, "10.0.0.1;192.0.2.*", 0, true},
        {"IP not in it", htIP, ctIs, "10.0.0.*", 0, false},
        {"IP as text", htIP, ctStart, "192.0.", 0, true},
        {"host name", htHostName, ctIs, "mx.far.net", 0, true},
        {"charset", htHasCharset, ctIs, "ISO-8859-2", 0, true},
        {"IP sender compares the empty text", htIPSender, ctIs, "", 0, true},
        {"kind out of range", 99, ctIsNot, "x", 0, false},
    };
    // The two envelope recipients are not the addresses of the To header, so the rows can tell
    // which of the two sources was read.
    auto conn = Message(FilterMessage, "<ivy@example.com>;<mary@example.com>");
    // The host name and the envelope sender come from fields of the connection and not from the
    // message text, so they are set here for the htHostName and htSender rows.
    conn->DynamicHost = "mx.far.net";
    conn->Public.From = "<s@far.net>";
    for (const auto& c : cases)
        EXPECT_EQ(Eval(*conn, Header(c.Kind, c.Type, c.Operand, c.Options)), c.Expected) << c.Name;
    // Variables are expanded in the operand.
    conn->Public.From = "<ann@far.net>";
    // The envelope sender was just changed to the address in the From header. The operand matches
    // only if the variable is replaced before the comparison.
    EXPECT_TRUE(Eval(*conn, Header(htFrom, ctContain, "%%sender%%")));

    // Before the message file exists the recipient being received counts.
    auto early = Message(FilterMessage, "<ivy@example.com>");
    // An empty file name stands for the stage where recipients are still arriving. LastRecipient
    // is the one being received and is not yet in the list, which holds ivy alone.
    early->FileName = "";
    early->LastRecipient = "<new@example.com>";
    EXPECT_TRUE(Eval(*early, Header(htRecipient, ctContain, "new@example.com")));
    EXPECT_TRUE(Eval(*early, Header(htBcc, ctEnd, "<new@example.com>")));
    // One recipient: ctIs compares it with the operand in the kept form.
    EXPECT_TRUE(Eval(*early, Header(htRecipient, ctIs, "Ivy <ivy@example.com>")));
}

// These kinds answer yes or no by themselves, so the comparison type only says whether the answer
// is turned round. ctIs takes it as it is and ctNoContain inverts it, apart from the kinds named
// in the loop.
TEST_F(FilterConditionsTest, KindsWithADirectAnswerAndTheirNegation) {
    auto conn = Message(FilterMessage, "<ivy@example.com>");
    // The numbers sit on the borders used in the table: size 5000 against 4999, 5000 and 5001, and
    // a score of 250 against 200, 250 and 300.
    conn->Public.Size = 5000;
    conn->Public.SpamHits = 250;
    conn->Public.Auth = 1;
    // Bit 1 says the message was checked; bit 4 is what the mask 0x04 in the last row asks for.
    conn->AVChecked = 1 | 4;
    // Both size kinds include the border. "-1" is read as unsigned and becomes a huge limit, so
    // 5000 is lower. A negative score operand means "at most": -300 holds for 250 and -200 does
    // not. In the sender and recipient kind the number before ";" selects the question and the
    // rest may list members; 5 asks for no account, and adding 8 turns it into 13, which asks for
    // one.
    const struct {
        const char* Name;
        uint8_t Kind;
        const char* Operand;
        uint8_t Options;
        bool Expected;  // with ctIs; ctIsNot inverts all but the last three kinds
    } cases[] = {
        {"size lower", htSizeLower, "5000", 0, true},
        {"size lower, too small", htSizeLower, "4999", 0, false},
        {"size lower, unsigned", htSizeLower, "-1", 0, true},
        {"size greater", htSizeGreater, "5000", 0, true},
        {"size greater, too big", htSizeGreater, "5001", 0, false},
        {"score at most 300", htScore, "-300", 0, true},
        {"score at most 200", htScore, "-200", 0, false},
        {"score at least 250", htScore, "250", 0, true},
        {"SMTP AUTH", htSMTPAuth, "", 0, true},
        {"local IP", htLocalIP, "", 0, false},
        {"spam", htIsSpam, "", 0, false},
        {"sender is local", htSenderRecipient, "0;", 0, false},
        {"sender is not local", htSenderRecipient, "2;", 0, true},
        {"a recipient is local", htSenderRecipient, "1;", 0, true},
        {"not every recipient is local", htSenderRecipient, "3;", 0, false},
        {"the recipient has an account (0x08)", htSenderRecipient, "13;", 0, true},
        {"the recipient has no account", htSenderRecipient, "5;", 0, false},
        {"the recipient is in a member list", htSenderRecipient, "13;ivy@example.com;x@y", 0, true},
        {"the recipient is not in it", htSenderRecipient, "13;x@y", 0, false},
        {"all", htAll, "", 0, true},
        {"anti-virus bits", htAVChecked, "", 0x04, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Eval(*conn, Header(c.Kind, ctIs, c.Operand, c.Options)), c.Expected) << c.Name;
        // htAll and htAVChecked answer the same with a negative comparison. The third such kind,
        // htHasAttachment, needs an attachment name and is called directly after the loop.
        const bool inverted = c.Kind != htAll && c.Kind != htAVChecked;
        EXPECT_EQ(Eval(*conn, Header(c.Kind, ctNoContain, c.Operand, c.Options)), inverted ? !c.Expected : c.Expected)
            << c.Name << " (negative comparison)";
    }
    // The scan asks for attachments that exist only, with either comparison.
    EXPECT_TRUE(EvaluateHeaderCondition(*conn, htHasAttachment, ctIs, -1, 0, "a.txt", ""));
    EXPECT_TRUE(EvaluateHeaderCondition(*conn, htHasAttachment, ctNoContain, -1, 0, "a.txt", ""));
    // The flag set here belongs to the message and is seen with recipient -1. The next step gives
    // recipient 0 a flag of its own, which wins when that recipient is asked about.
    SetMessageIsSpam(*conn, true);
    EXPECT_TRUE(Eval(*conn, Header(htIsSpam, ctIs, "")));
    SetRecipientIsSpam(*conn, 0, false);
    EXPECT_FALSE(Eval(*conn, Header(htIsSpam, ctIs, ""), 0)) << "a recipient's own flag";
    // The anti-virus state needs its checked bit; mask 0 then matches.
    const struct {
        // The last row is the one to keep: state 8 holds the bit that mask 8 asks for but lacks
        // the checked bit, so it does not match.
        uint8_t State, Mask;
        bool Match;
    } av[] = {{0, 0, false}, {1, 0, true}, {1, 2, false}, {1 | 8, 8, true}, {8, 8, false}};
    for (const auto& a : av) {
        conn->AVChecked = a.State;
        EXPECT_EQ(Eval(*conn, Header(htAVChecked, ctIs, "", a.Mask)), a.Match) << int(a.State) << "/" << int(a.Mask);
    }
}

// One row per expression, with the borders of the numeric ones. Unlike the header kinds for size,
// the comparisons here are strict: a size of 1000 is neither greater nor smaller than 1000.
TEST_F(FilterConditionsTest, ExpressionsByKind) {
    auto conn = Message(FilterMessage, "<ivy@example.com>");
    conn->Public.Size = 1000;
    // 9050 divided by 100 gives 90, so the limit 89 is exceeded, 91 is not reached, and 90 itself
    // satisfies neither direction.
    conn->Public.BayesianProb = 9050;  // 90 after the integer division
    conn->Public.SpamHits = 700;
    conn->Public.From = "s@far.net";
    const struct {
        const char* Name;
        TContentFilterCondition C;
        bool Expected;
    } cases[] = {
        {"obsolete", Expr(sreObsolete), false},
        {"all", Expr(sreAll), true},
        {"size greater", Expr(sreMessageSize, {}, {}, 999), true},
        {"size greater, equal", Expr(sreMessageSize, {}, {}, 1000), false},
        {"size smaller", Expr(sreMessageSize, {}, {}, 1001, true), true},
        {"size smaller, equal", Expr(sreMessageSize, {}, {}, 1000, true), false},
        {"spam probability", Expr(sreSpamProb, {}, {}, 89), true},
        {"spam probability below", Expr(sreSpamProb, {}, {}, 91, true), true},
        {"spam probability, equal", Expr(sreSpamProb, {}, {}, 90), false},
        {"spam score", Expr(sreSpamScore, {}, {}, 699), true},
        {"owner", Expr(sreOwner, {}, "s@far.net"), true},
        {"owner, other case", Expr(sreOwner, {}, "S@far.net"), false},
        {"sender/recipient", Expr(sreSenderRecipient, {}, {}, 1), true},
        {"block list without a remote IP answer", Expr(sreRBL, {}, "bl.test"), false},
        {"time record switched off", Expr(sreTime, Base64Encode(std::string(42, '\0'))), true},
        {"expression out of range", Expr(15), false},
        {"expression 255", Expr(255), false},
    };
    // Without a remote address there is nothing to look up, so the block-list row must be false;
    // no DNS server is set up in this test.
    conn->RemoteAddress = "";
    for (const auto& c : cases) EXPECT_EQ(Eval(*conn, c.C), c.Expected) << c.Name;
}

// The raw-format condition asks the file for the faults its option bits
// select.
TEST_F(FilterConditionsTest, RawFormatFaultsBySelectedBits) {
    // Bit 1 selects bare line feeds and bit 4 Ctrl-Z, and a fault counts only if its bit is set.
    // The Ctrl-Z literal is split before "dy" because "d" is a hex digit and would lengthen the
    // escape.
    const struct {
        const char* Name;
        const char* Text;
        uint8_t Bits;
        bool Expected;
    } cases[] = {
        {"clean, every bit", "Subject: a\r\n\r\nbody\r\n", 15, false},
        {"bare LF", "Subject: a\n\r\nbody\r\n", 1, true},
        {"bare LF, other bits", "Subject: a\n\r\nbody\r\n", 2 | 4 | 8, false},
        {"Ctrl-Z", "Subject: a\r\n\r\nbo\x1a" "dy\r\n", 4, true},
        {"no bits", "Subject: a\n\r\nbody\r\n", 0, false},
    };
    for (const auto& c : cases) {
        auto conn = Message(c.Text, "<ivy@example.com>");
        TContentFilterCondition cond = Expr(sreRFC822);
        // This expression uses the options field as its set of fault bits and not as comparison
        // flags.
        cond.StringAttrib = c.Bits;
        EXPECT_EQ(Eval(*conn, cond), c.Expected) << c.Name;
    }
}

// Body and attachment kinds are answered by the message scan.
TEST_F(FilterConditionsTest, BodyAndAttachmentKindsAskTheScan) {
    // The text part hides its words on purpose: the umlaut is quoted-printable, and "see=" at the
    // line end is a soft break that disappears on decoding, which leaves "see the report". A
    // search of the raw file would miss both. The second part is a named base64 attachment.
    const std::string withAttachment =
        "From: a@far.net\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "Hello w=C3=B6rld, see=\r\n the report\r\n"
        "--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
        "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "JVBERi0xLjQK\r\n--b1--\r\n";
    // A std::string copy, so that the table can point at either message through the same type.
    const std::string plain = FilterMessage;
    const struct {
        const char* Name;
        const std::string* Message;
        TContentFilterCondition C;
        bool Expected;
    } cases[] = {
        {"body holds", &withAttachment, Header(htBody, ctContain, "w\xC3\xB6rld"), true},
        {"body lacks", &withAttachment, Header(htBody, ctNoContain, "w\xC3\xB6rld"), false},
        {"phrase over a soft line break", &withAttachment, Header(htBody, ctContain, "see the report"), true},
        {"body expression", &withAttachment, Header(htBody, ctRegEx, "hello\\s+w.+rld"), true},
        {"absent word", &withAttachment, Header(htBody, ctContain, "absent"), false},
        {"attachment name", &withAttachment, Header(htAttachment, ctIs, "report.pdf"), true},
        {"attachment pattern", &withAttachment, Header(htAttachment, ctEnd, ".exe"), false},
        {"has attachment", &withAttachment, Header(htHasAttachment, ctIs, ""), true},
        {"no attachment", &plain, Header(htHasAttachment, ctIs, ""), false},
        {"a negative body test without matches", &plain, Header(htBody, ctNoContain, "zzz"), true},
    };
    for (const auto& c : cases) {
        auto conn = Message(*c.Message, "<ivy@example.com>");
        // The condition is evaluated as a list of one, the way a filter runs it, and not through
        // Eval.
        const TContentFilterConditions list = {c.C};
        TContentFilterRecord record;
        EXPECT_EQ(EvaluateFilterConditions(*conn, list, record), c.Expected) << c.Name;
        ClearContentFilterRecord(record);
    }
}

// The message's age counts from its checkpoint (a DOS date-time).
TEST_F(FilterConditionsTest, AgeCountsDaysFromTheCheckpoint) {
    auto conn = Message(FilterMessage, "<ivy@example.com>");
    // The shifts put the year since 1980 at bit 25, the month at 21, the day at 16 and the hour at
    // 11, which is the DOS layout.
    conn->CHECKPOINT = ((2026u - 1980u) << 25) | (12u << 21) | (10u << 16) | (12u << 11);  // 2026-12-10 12:00
    // From the 10th at 12:00 to the 14th at 11:00 are three days and 23 hours. Only whole days
    // count, so "3" holds and "4" does not until the clock reaches 12:00.
    FilterClockValue = EncodeDate(2026, 12, 14) + EncodeTime(11, 0, 0, 0);
    EXPECT_TRUE(Eval(*conn, Expr(sreAge, {}, "3")));
    EXPECT_FALSE(Eval(*conn, Expr(sreAge, {}, "4")));
    FilterClockValue = EncodeDate(2026, 12, 14) + EncodeTime(12, 0, 0, 0);
    EXPECT_TRUE(Eval(*conn, Expr(sreAge, {}, "4")));
    // Zero, all bits set, and a month of 13 are no dates. The limit is "0", which any valid past
    // date would meet, so false shows that an invalid date has no age at all.
    for (uint32_t invalid : {0u, 0xFFFFFFFFu, (46u << 25) | (13u << 21) | (1u << 16)}) {
        conn->CHECKPOINT = invalid;
        EXPECT_FALSE(Eval(*conn, Expr(sreAge, {}, "0"))) << invalid;
    }
}

// A time record: weekday switch and seven day bytes (Sunday first), a time
// range and a date range, each with its switch.
std::string FilterTimeRecord(const std::string& Days, double From, double To, double FromDate = 0, double ToDate = 0) {
    // The record is 42 bytes: the weekday switch at 0, the days at 1 to 7, the time switch at 8
    // with two doubles at 9 and 17, and the date switch at 25 with two doubles at 26 and 34. Bytes
    // left at zero mean that a test is switched off.
    std::string r(42, '\0');
    if (!Days.empty()) {
        r[0] = 1;
        // Days is text such as "0100000" for Monday alone; the comparison turns the character into
        // the 0 or 1 the record stores.
        for (size_t i = 0; i < 7 && i < Days.size(); ++i) r[1 + i] = Days[i] == '1';
    }
    // Equal times leave this test off, so callers pass 0, 0 when they want no time range. A range
    // from 0 to 0 that is switched on has to be built by hand, as one row below does.
    if (From != To) {
        r[8] = 1;
        // Copied bytewise because offset 9 is not aligned for a double.
        std::memcpy(&r[9], &From, 8);
        std::memcpy(&r[17], &To, 8);
    }
    // A first date of 0 means no date range and leaves the switch off.
    if (FromDate != 0) {
        r[25] = 1;
        std::memcpy(&r[26], &FromDate, 8);
        std::memcpy(&r[34], &ToDate, 8);
    }
    return Base64Encode(r);
}

TEST_F(FilterConditionsTest, TimeConditionsFollowTheInjectedClock) {
    // Times of day are fractions of a day, so 22:00 is 22/24 and noon is 0.5.
    const double h22 = 22.0 / 24, h6 = 6.0 / 24, h9 = 9.0 / 24, h17 = 17.0 / 24;
    const TDateTime monday = EncodeDate(2026, 12, 14);  // a Monday
    // A start later than the end means a range over midnight: 22:00 to 6:00 holds at 23:30 and at
    // 5:00 but not at noon. A date range includes its last day in full, since Monday to Monday
    // still holds at Monday noon. Records that are too short read as if filled with zeros, extra
    // bytes are ignored, and one without readable content restricts nothing.
    const struct {
        const char* Name;
        std::string Record;
        TDateTime At;
        bool Expected;
    } cases[] = {
        {"over midnight, late", FilterTimeRecord({}, h22, h6), monday + 23.5 / 24, true},
        {"over midnight, early", FilterTimeRecord({}, h22, h6), monday + 5.0 / 24, true},
        {"over midnight, noon", FilterTimeRecord({}, h22, h6), monday + 0.5, false},
        {"office hours", FilterTimeRecord({}, h9, h17), monday + 0.5, true},
        {"office hours, evening", FilterTimeRecord({}, h9, h17), monday + 18.0 / 24, false},
        {"Monday allowed", FilterTimeRecord("0100000", 0, 0), monday + 0.5, true},
        {"Monday not allowed", FilterTimeRecord("1011111", 0, 0), monday + 0.5, false},
        {"date range", FilterTimeRecord({}, 0, 0, monday - 1, monday + 1), monday + 0.5, true},
        {"date range passed", FilterTimeRecord({}, 0, 0, monday - 3, monday - 1), monday + 0.5, false},
        {"all three", FilterTimeRecord("0100000", h9, h17, monday, monday), monday + 0.5, true},
        {"empty record", "", monday, true},
        {"one byte: weekday test on, no day allowed", Base64Encode(std::string(1, '\1')), monday, false},
        {"short record: time test on, the missing range reads as 0 to 0", Base64Encode(std::string(8, '\0') + '\1'),
         monday + 0.5, true},
        {"longer than 42 bytes", Base64Encode(std::string(42, '\0') + std::string(100, '\1')), monday, true},
        {"not Base64", "***", monday, true},
    };
    auto conn = Message(FilterMessage, "<ivy@example.com>");
    for (const auto& c : cases) {
        // The clock has to be set before the three checks below, as each of them reads it.
        FilterClockValue = c.At;
        // The same record is asked in three ways: by the function itself, by the expression, and
        // by the header kind with a negative comparison, which must give the opposite answer.
        EXPECT_EQ(CheckTimeCondition(c.Record), c.Expected) << c.Name;
        EXPECT_EQ(Eval(*conn, Expr(sreTime, c.Record)), c.Expected) << c.Name;
        EXPECT_EQ(Eval(*conn, Header(htTimeCondition, ctIsNot, c.Record)), !c.Expected) << c.Name;
    }
}

// Known truths: sreAll holds, sreObsolete does not.
TContentFilterCondition KnownTruth(bool Value, bool And, uint16_t Left = 0, uint16_t Right = 0, bool Not = false) {
    // Builds a condition with a fixed answer, so the tests of list logic do not depend on any
    // message. And is the operator that joins this condition to what stands before it; Left and
    // Right are the numbers of brackets that open before it and close after it.
    TContentFilterCondition c;
    c.Expression = Value ? sreAll : sreObsolete;
    c.OperatorAnd = And;
    c.BracketsLeft = Left;
    c.BracketsRight = Right;
    c.LogicalNot = Not;
    return c;
}

// Lists have no precedence: without brackets each result is joined to the next from left to right.
// An empty list is false, so a filter without conditions holds for nothing.
TEST_F(FilterConditionsTest, ListsJoinLeftToRightWithNegationAndBrackets) {
    const bool T = true, F = false, AND = true, OR = false;
    // "F and (T or T)" shows that brackets count: read flat, F and T is false, and false or T
    // would be true, but the bracket makes it false. The row with 65,535 brackets would be true by
    // logic; its expected answer is false, so such a depth is not evaluated as usual.
    const struct {
        const char* Name;
        TContentFilterConditions List;
        bool Expected;
    } cases[] = {
        {"one", {KnownTruth(T, OR)}, true},
        {"negated", {KnownTruth(T, OR, 0, 0, true)}, false},
        {"the first operator is ignored", {KnownTruth(F, AND, 0, 0, true)}, true},
        {"A and B", {KnownTruth(T, OR), KnownTruth(F, AND)}, false},
        {"A or B", {KnownTruth(F, OR), KnownTruth(T, OR)}, true},
        {"no precedence: (T or F) and F", {KnownTruth(F, OR), KnownTruth(T, OR), KnownTruth(F, AND)}, false},
        {"F and (T or T)", {KnownTruth(F, OR), KnownTruth(T, AND, 1), KnownTruth(T, OR, 0, 1)}, false},
        {"T and (F or T)", {KnownTruth(T, OR), KnownTruth(F, AND, 1), KnownTruth(T, OR, 0, 1)}, true},
        {"(T and F) or (T and T)", {KnownTruth(T, OR, 1), KnownTruth(F, AND, 0, 1), KnownTruth(T, OR, 1), KnownTruth(T, AND, 0, 1)}, true},
        {"(F or T) and not (T)", {KnownTruth(F, OR, 1), KnownTruth(T, OR, 0, 1), KnownTruth(T, AND, 1, 1, true)}, false},
        {"nested ((T and F) or T) and T",
         {KnownTruth(T, OR, 2), KnownTruth(F, AND, 0, 1), KnownTruth(T, OR, 0, 1), KnownTruth(T, AND)}, true},
        {"65,535 brackets", {KnownTruth(T, OR, 65535), KnownTruth(T, AND, 0, 65535)}, false},
        {"empty list", {}, false},
    };
    auto conn = Message(FilterMessage, "<ivy@example.com>");
    for (const auto& c : cases) {
        TContentFilterRecord record;
        EXPECT_EQ(EvaluateFilterConditions(*conn, c.List, record), c.Expected) << c.Name;
        // The record keeps a pointer to the list and not a copy, so the list must live as long as
        // the record is used.
        EXPECT_EQ(record.Conditions, &c.List) << c.Name;
    }
}

// Without brackets the list stops as soon as the next operator cannot
// change the answer; with brackets every condition is evaluated. A program
// that leaves a mark shows which ran.
TEST_F(FilterConditionsTest, TheEarlyStopEndsWithoutBracketsOnly) {
    auto conn = Message(FilterMessage, "<ivy@example.com>");
    // A condition that leaves a file when it runs. The bar at the end keeps the message file name
    // off the command, otherwise touch would also touch the message. touch exits with 0, so a
    // marker that ran answers false.
    auto marker = [&](const char* Name) {
        TContentFilterCondition c = Expr(sreExecutable, "/usr/bin/touch \"" + P(Name) + "\" |");
        c.MessageSize = eftExecutable;
        c.OperatorAnd = false;
        return c;
    };
    TContentFilterCondition b = marker("b");
    // The list now reads: false AND b OR c. The AND after a false result ends the list at once, so
    // c is not reached either, although an OR stands before it.
    b.OperatorAnd = true;
    TContentFilterConditions flat = {KnownTruth(false, false), b, marker("c")};
    TContentFilterRecord record;
    EXPECT_FALSE(EvaluateFilterConditions(*conn, flat, record));
    EXPECT_FALSE(Has("b"));
    EXPECT_FALSE(Has("c")) << "A false ends the list before C";

    // The mirror case: a true result followed by OR is already decided, so the marker is not run.
    TContentFilterConditions orStop = {KnownTruth(true, false), marker("c")};
    EXPECT_TRUE(EvaluateFilterConditions(*conn, orStop, record));
    EXPECT_FALSE(Has("c")) << "a true result is not changed by OR";

    // The list becomes: true AND (b OR c). The brackets switch the early stop off, so both markers
    // must run; since both answer false, the bracket and the whole list are false.
    flat[1].BracketsLeft = 1;
    flat[2].BracketsRight = 1;
    flat[0] = KnownTruth(true, false);
    EXPECT_FALSE(EvaluateFilterConditions(*conn, flat, record)) << "touch exits 0: both false";
    EXPECT_TRUE(Has("b"));
    EXPECT_TRUE(Has("c"));
}

TEST_F(FilterConditionsTest, FolderTargetsInTheirThreeForms) {
    // The spam folder's name is process-wide. It is set to a name other than the folder on disk,
    // "~spam", so the rows can show that the shown name is translated, and it is set again at the
    // end for later tests.
    SetSpamFolderName("Junk");
    const std::string projects = I("mail/example.com/ivy/Projects/m.tmp");
    const std::string spam = I("mail/example.com/ivy/~spam/m.tmp");
    // The first two forms, account with folder and absolute path, are compared with the folder of
    // the message file, ignoring case. A path must name that very folder: the parent of Projects
    // does not match. A bare name is compared with LastRecipient instead, which is why the last
    // rows keep the same file and change only the recipient.
    const struct {
        const char* Name;
        std::string Target;
        std::string File;
        std::string LastRecipient;
        bool Expected;
    } cases[] = {
        {"account and folder", "ivy@example.com:Projects", projects, {}, true},
        {"account and folder, other file", "ivy@example.com:Projects", spam, {}, false},
        {"account and the spam folder's name", "ivy@example.com:junk", spam, {}, true},
        {"absolute path", I("mail/example.com/ivy/Projects"), projects, {}, true},
        {"absolute path, other case and a trailing slash", I("MAIL/example.com/ivy/projects") + "\\", projects, {},
         true},
        {"absolute path, other folder", I("mail/example.com/ivy"), projects, {}, false},
        {"unknown account with a colon is a path", "nobody@example.com:Projects", projects, {}, false},
        {"bare name", "Projects", projects, "projects", true},
        {"bare spam name", "JUNK", projects, "~spam", true},
        {"bare name, other recipient folder", "Projects", projects, "inbox", false},
    };
    for (const auto& c : cases) {
        auto conn = Message(FilterMessage, "<ivy@example.com>");
        conn->FileName = c.File;
        conn->LastRecipient = c.LastRecipient;
        EXPECT_EQ(Eval(*conn, Expr(sreFolder, {}, c.Target)), c.Expected) << c.Name;
    }
    SetSpamFolderName("Spam");
}

// The folder target is resolved per evaluation: one condition shared by
// several delivery threads is read, never written, and answers each
// message by its own file.
TEST_F(FilterConditionsTest, ASharedFolderConditionIsNeverWritten) {
    // A single condition for all threads. If evaluation wrote the resolved path back into it, the
    // threads would race on the string and the check of Value at the end would fail.
    const TContentFilterCondition shared = Expr(sreFolder, {}, "ivy@example.com:Projects");
    const TContentFilterConditions list = {shared};
    // The threads only count wrong answers, 4 times 200 evaluations in all, and the test judges
    // the sum after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The number t is captured by value because the loop goes on while the thread runs. The
        // other names are captured by reference, which holds because the threads are joined before
        // they go out of scope.
        threads.emplace_back([&, t] {
            TSMTPConnection conn;
            const bool inside = t % 2 == 0;
            // Even threads use a file inside the folder and odd ones a file beside it, so the
            // right answer differs between threads that run at the same time.
            conn.FileName = inside ? I("mail/example.com/ivy/Projects/m.tmp") : I("mail/example.com/ivy/m.tmp");
            for (int i = 0; i < 200; ++i) {
                TContentFilterRecord record;
                if (EvaluateFilterConditions(conn, list, record) != inside) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(list[0].Value, "ivy@example.com:Projects");
}

// The DNS client pointed at the scripted server while it lives.
class TFilterDNSSettings {
public:
    // Makes the given server the only one, with the cache off so that an answer is not taken from
    // an earlier lookup.
    explicit TFilterDNSSettings(const std::string& Server) {
        FProps.Retry = 1;
        FProps.Timeout = 5;
        FProps.UseCache = false;
        FProps.CacheObject = new TDNSQueryCacheObject;
        FProps.Server[FProps.ServerCount++] = Server;
        // The global pointer refers to a member of this object, so the object must live as long as
        // lookups may run.
        DNSProperties = &FProps;
        RecordDNSSuccess();
    }
    ~TFilterDNSSettings() {
        // Cleared before the member it points to is destroyed.
        DNSProperties = nullptr;
        RecordDNSSuccess();
    }

private:
    TDNSQueryProperties FProps;
};

TEST_F(FilterConditionsTest, BlockListsAndPTRNamesFromDNS) {
    testing::TDnsTestServer dns([](const std::string& q, bool) {
        const std::string n = testing::QueryName(q);
        if (n == "7.2.0.192.bl.test") return testing::DnsReply(q, 0, {{1, testing::ARecordData(127, 0, 0, 2)}});
        if (n == "7.2.0.192.in-addr.arpa") return testing::DnsReply(q, 0, {{12, testing::WireName("mx.far.net")}});
        return testing::DnsReply(q, 3, {});
    });
    // Declared after the server and therefore destroyed before it, so the client is switched off
    // while the server still runs.
    TFilterDNSSettings settings(dns.Address());
    const struct {
        const char* Name;
        const char* IP;
        TContentFilterCondition C;
        bool Expected;
    } cases[] = {
        {"listed", "192.0.2.7", Expr(sreRBL, {}, "bl.test"), true},
        {"listed, answer pattern matches", "192.0.2.7", Expr(sreRBL, "^127\\.0\\.0\\.2$", "bl.test"), true},
        {"listed, answer pattern differs", "192.0.2.7", Expr(sreRBL, "^127\\.0\\.0\\.9$", "bl.test"), false},
        {"not listed", "192.0.2.8", Expr(sreRBL, {}, "bl.test"), false},
        {"zones of rbl.dat", "192.0.2.7", Expr(sreRBL), true},
        {"header kind: zone and pattern", "192.0.2.7", Header(htRBL, ctIs, "bl.test;"), true},
        {"header kind, negated", "192.0.2.7", Header(htRBL, ctIsNot, "bl.test;"), false},
        {"PTR name", "192.0.2.7", Header(htPTRRecord, ctIs, "mx.far.net"), true},
        {"no PTR name", "192.0.2.8", Header(htPTRRecord, ctIs, ""), true},
    };
    // Read by the row that names no zone, which takes its zones from this file.
    Put("rbl.dat", "bl.test\r\n");
    for (const auto& c : cases) {
        auto conn = Message(FilterMessage, "<ivy@example.com>");
        conn->RemoteAddress = c.IP;
        EXPECT_EQ(Eval(*conn, c.C), c.Expected) << c.Name;
    }
}

// Adds a private install folder holding the test plug-in and an empty database, so that the
// plug-in is loaded from there and not from an installed copy.
class FilterDBConditionTest : public FilterConditionsTest {
protected:
    void SetUp() override {
        FilterConditionsTest::SetUp();
        std::filesystem::create_directories(P("inst"));
        std::filesystem::copy_file(CORVANE_TEST_DBPLUGIN, P("inst/db.so"));
        // The install path is process-wide. It is kept here so that TearDown can put it back.
        SavedInstall = GetInstallPath();
        SetInstallPath(FromOsPath(P("inst/")));
        Put("f.db", "");  // an empty file is an empty SQLite database
    }
    void TearDown() override {
        // Unloaded while the install path still points at the test's copy, and before the base
        // class takes down the folder that holds the library.
        UnloadDBPlugin();
        SetInstallPath(SavedInstall);
        FilterConditionsTest::TearDown();
    }
    std::string SavedInstall;
};

TEST_F(FilterDBConditionTest, QueriesRunThroughThePlugin) {
    auto conn = Message("Subject: report\r\n\r\nb\r\n", "<ivy@example.com>");
    const std::string db = P("f.db");
    // These are ASSERTs because the rows below make sense only with the table and its one entry in
    // place. With false as the last argument a statement that returns no rows still counts as
    // success.
    ASSERT_TRUE(RunFilterDBQuery(*conn, db, "create table seen(subject text)", false));
    // The variable is replaced by the subject, so the row stored is "report". That makes the first
    // two queries of the table equal.
    ASSERT_TRUE(RunFilterDBQuery(*conn, db, "insert into seen values('%%subject%%')", false));
    const struct {
        const char* SQL;
        bool Expected;
    } cases[] = {
        {"select 1 from seen where subject = 'report'", true},
        {"select 1 from seen where subject = '%%subject%%'", true},
        {"select 1 from seen where subject = 'other'", false},
        {"not sql", false},
    };
    for (const auto& c : cases) {
        // The condition holds when the query returns a row. A query without rows and a statement
        // the database rejects both answer false, so a broken filter does not match everything.
        TContentFilterCondition cond = Expr(sreDB, db, c.SQL);
        EXPECT_EQ(Eval(*conn, cond), c.Expected) << c.SQL;
    }
    EXPECT_FALSE(Eval(*conn, Expr(sreDB, P("missing.db"), "select 1"))) << "a database that cannot be opened";
}

// A value that a variable puts into the statement is escaped: a subject
// holding a quote cannot end the literal and rewrite the statement.
TEST_F(FilterDBConditionTest, InsertedValuesAreEscaped) {
    // Put in as it stands, this subject would turn the query into subject = 'x' or '1'='1', which
    // is true for any row.
    auto conn = Message("Subject: x' or '1'='1\r\n\r\nb\r\n", "<ivy@example.com>");
    const std::string db = P("f.db");
    ASSERT_TRUE(RunFilterDBQuery(*conn, db, "create table seen(subject text)", false));
    ASSERT_TRUE(RunFilterDBQuery(*conn, db, "insert into seen values('harmless')", false));
    // The table holds the row "harmless" alone. A true answer would mean that the quote ended the
    // literal; escaped, the whole subject is compared as text and nothing matches.
    EXPECT_FALSE(Eval(*conn, Expr(sreDB, db, "select 1 from seen where subject = '%%subject%%'")));
    ASSERT_TRUE(RunFilterDBQuery(*conn, db, "insert into seen values('%%subject%%')", false));
    EXPECT_TRUE(Eval(*conn, Expr(sreDB, db, "select 1 from seen where subject = '%%subject%%'")))
        << "the value is stored and found as written";
    // The plug-in's journal shows the statement as it arrived, with each quote of the subject
    // doubled as SQL requires inside a literal.
    EXPECT_NE(Get(std::string("inst/") + "dbjournal.txt").find("subject = 'x'' or ''1''=''1'"), std::string::npos);
}

TEST_F(FilterConditionsTest, WithoutThePluginTheDatabaseConditionFails) {
    auto conn = Message(FilterMessage, "<ivy@example.com>");
    // The folder holds no plug-in. The condition must then answer false and not stop the
    // evaluation.
    SetInstallPath(FromOsPath(P("none/")));
    EXPECT_FALSE(Eval(*conn, Expr(sreDB, P("f.db"), "select 1")));
}

// Runs real programs through a small script that writes the arguments it received, one per line,
// and exits with the first of them. The tests can so check both the answer and the exact command
// line.
class FilterProgramTest : public FilterConditionsTest {
protected:
    void TearDown() override {
        // A limit lowered by one test must not shorten the programs of the next one.
        SetCommandTimeLimitForTesting(0);
        FilterConditionsTest::TearDown();
    }
    // A program condition running the argument-writing peer, which exits
    // with Code.
    TContentFilterCondition Program(const std::string& Args) {
        // The paths are quoted so that blanks in them do not split the command; Args stays
        // unquoted and is split on purpose.
        TContentFilterCondition c = Expr(sreExecutable, "/usr/bin/python3 \"" + std::string(CORVANE_TEST_DATA) +
                                                            "/filter_program.py\" \"" + P("args.txt") + "\" " + Args);
        // The extra bit 0x100 makes sure that the kind is taken from the low byte: if the whole
        // number were compared, no test that uses this helper would start a program.
        c.MessageSize = 0x100 | eftExecutable;  // only the low byte is the kind
        return c;
    }
};

// A non-zero exit code is true and 0 is false, the opposite of shell usage. A program that cannot
// be started also answers false.
TEST_F(FilterProgramTest, TheExitCodeAnswersAndTheMessageFileIsTheLastArgument) {
    auto conn = Message("Subject: s\r\n\r\nb\r\n", "<ivy@example.com>");
    EXPECT_TRUE(Eval(*conn, Program("3")));
    // The first line is the exit code handed over as an argument, and the message file follows
    // because the command neither names a variable nor has a bar.
    EXPECT_EQ(Get("args.txt"), "3\n" + conn->FileName.Str() + "\n");
    EXPECT_FALSE(Eval(*conn, Program("0")));
    EXPECT_TRUE(Eval(*conn, Program("1 | only before the bar")));
    EXPECT_EQ(Get("args.txt"), "1\n") << "the text after \"|\" is dropped, and no file name added";
    TContentFilterCondition missing = Program("1");
    // Only the command is replaced; the kind set by the helper stays, so the false answer comes
    // from the missing program.
    missing.Contain = "/nonexistent/program";
    EXPECT_FALSE(Eval(*conn, missing));
}

// A command longer than a template line is run whole: the message file
// name appended at its end reaches the program uncut.
TEST_F(FilterProgramTest, ALongCommandKeepsTheMessageFileName) {
    auto conn = Message("Subject: s\r\n\r\nb\r\n", "<ivy@example.com>");
    // 300 characters in one argument. The file name follows it, so a command cut at a fixed length
    // would lose the name first, and the comparison below would show it.
    const std::string padding(300, 'x');
    EXPECT_TRUE(Eval(*conn, Program("7 " + padding)));
    EXPECT_EQ(Get("args.txt"), "7\n" + padding + "\n" + conn->FileName.Str() + "\n");
}

// Variables are expanded inside each argument after the command is split:
// a subject with quotes and blanks stays one argument, and no shell sees it.
TEST_F(FilterProgramTest, MessageValuesNeverAddArguments) {
    // The subject tries two things at once: quotes that would split the argument in two, and a $(
    // ) that a shell would run.
    auto conn = Message("Subject: a\" \"--evil $(touch pwned) ; b\r\n\r\nb\r\n", "<ivy@example.com>");
    EXPECT_TRUE(Eval(*conn, Program("5 %%subject%%")));
    // Two lines mean two arguments. The value stayed in one piece, its double quotes are gone, and
    // no file name was added, since this command already takes a value from the message.
    EXPECT_EQ(Get("args.txt"), "5\na --evil $(touch pwned) ; b\n");
    // The file would exist if the command had passed through a shell.
    EXPECT_FALSE(Has("pwned"));
}

// A program that does not end is stopped at the limit and answers false.
TEST_F(FilterProgramTest, AHungProgramIsEndedAndAnswersFalse) {
    SetCommandTimeLimitForTesting(300);
    auto conn = Message("Subject: s\r\n\r\nb\r\n", "<ivy@example.com>");
    // The bar matters here: with the message file as a second argument sleep would reject its
    // arguments and exit at once with an error, which counts as true, and the limit would never be
    // tried.
    TContentFilterCondition c = Expr(sreExecutable, "/bin/sleep 600 |");
    c.MessageSize = eftExecutable;
    EXPECT_FALSE(Eval(*conn, c));
}

TEST_F(FilterConditionsTest, ExternalFilterKindsWithoutTheirTarget) {
    auto conn = Message(FilterMessage, "<ivy@example.com>");
    // Library and URL kinds get a file that does not exist, and 4 and 255 are no known kinds. Each
    // must answer false without ending the process.
    for (uint8_t kind : {uint8_t(eftStdCall), uint8_t(eftCdecl), uint8_t(eftURL), uint8_t(4), uint8_t(255)})
        EXPECT_FALSE(ExecuteExternalFilter(*conn, kind, "/nonexistent/filter.so")) << int(kind);
}

// Spamassassin's two sample messages through a small filter set of header
// conditions: each filter holds for the message it was written for.
TEST_F(FilterConditionsTest, SpamAssassinSamplesThroughAHeaderFilterSet) {
    // The samples belong to an installed package and are not part of the test data, so the test is
    // skipped where they are missing.
    const std::string dir = "/usr/share/doc/spamassassin/examples/";
    if (!std::filesystem::exists(dir + "sample-spam.txt")) GTEST_SKIP() << "spamassassin's examples are missing";
    // The set is loaded from XML to cover the way from file to answer. The second condition of
    // "junk" carries AND, so both of its conditions must hold, while "relayed by std.com" has
    // none. The entity &gt; stands for ">", so that condition looks for a From line ending in
    // "example.net>".
    Put("filters.xml",
        "<CONTENTFILTER>"
        "<F><TITLE>gtube</TITLE><CONDITION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
        "<CONTAIN>gtube</CONTAIN></CONDITION></F>"
        "<F><TITLE>junk</TITLE><CONDITION><HEADERTYPE>11</HEADERTYPE><CONTAINTYPE>0</CONTAINTYPE>"
        "<CONTAIN>Precedence: junk</CONTAIN></CONDITION>"
        "<CONDITION><AND>1</AND><HEADERTYPE>0</HEADERTYPE><CONTAINTYPE>3</CONTAINTYPE>"
        "<CONTAIN>example.net&gt;</CONTAIN></CONDITION></F>"
        "<F><TITLE>relayed by std.com</TITLE><CONDITION><HEADERTYPE>12</HEADERTYPE><CONTAINTYPE>10</CONTAINTYPE>"
        "<CONTAIN>(?m)^Received: from \\S+\\.std\\.com </CONTAIN></CONDITION>"
        "<CONDITION><HEADERTYPE>11</HEADERTYPE><CONTAINTYPE>8</CONTAINTYPE>"
        "<CONTAIN>Delivered-To: nobody;foo@</CONTAIN></CONDITION></F>"
        "<F><TITLE>not to example.net</TITLE><CONDITION><HEADERTYPE>1</HEADERTYPE><CONTAINTYPE>5</CONTAINTYPE>"
        "<CASE>1</CASE><CONTAIN>example.net</CONTAIN></CONDITION></F>"
        "</CONTENTFILTER>");
    TContentFilters filters;
    // Without the loaded filters the loop below would have nothing to evaluate, so the test stops
    // here if loading fails.
    ASSERT_TRUE(LoadContentFilters(I("filters.xml"), filters, false));
    const struct {
        const char* File;
        const char* Holding;  // titles of the filters that hold, "|" after each
    } cases[] = {
        {"sample-spam.txt", "gtube|junk|"},
        {"sample-nonspam.txt", "relayed by std.com|not to example.net|"},
    };
    for (const auto& c : cases) {
        auto conn = Message("", "<ivy@example.com>");
        // The connection is made with an empty message and then pointed at the sample, so the
        // header is read from that file.
        conn->FileName = FromOsPath(dir + c.File);
        std::string holding;
        for (const TContentFilterItem& f : filters) {
            TContentFilterRecord record;
            // Titles are collected in the order of the filter file. Comparing the joined text
            // therefore checks that the right filters hold and that no other one does.
            if (EvaluateFilterConditions(*conn, f.Conditions, record)) holding += f.Title + "|";
        }
        EXPECT_EQ(holding, c.Holding) << c.File;
    }
}

} // namespace
} // namespace corvane
