// Word lists: which words of a text become tokens and how, CJK n-grams,
// URL-only texts, the word carried between encoded lines, and whole files
// read as plain text or as messages.
#include "mail/BayesianUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/AnsiStrings.h"
#include "mail/AsianTokenizer.h"
#include "runtime/SharedSettings.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {
namespace wordlists {

using testing::TTempFolder;

// Joins the tokens in list order with a bar between them, so one string comparison checks content,
// order and count together. An empty list gives an empty string.
std::string Tokens(const TWordList& L) {
    std::string r;
    for (int32_t i = 0; i < L.List->GetCount(); ++i) r += (i ? "|" : "") + L.List->Get(i);
    return r;
}

// Puts a CR before each LF, because the message texts here are written with bare LF. A text that
// already has CRLF must not go through it: its line ends would become CR CR LF.
std::string Crlf(const std::string& Text) {
    std::string r;
    for (const char c : Text) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// The settings are one global record that the readers consult while they load, so each test may
// change them freely and the fixture puts them back. TearDown also runs after a failed ASSERT,
// which keeps one failing test from changing the outcome of the next.
class WordListTest : public ::testing::Test {
protected:
    void SetUp() override { Saved = SharedSettings(); }
    void TearDown() override { SharedSettings() = Saved; }
    // A full copy by value, not a reference; a reference would follow the test's changes and
    // restore nothing.
    TSharedSettings Saved;
};

struct TTextCase {
    const char* Name;
    std::string Text;
    std::string Expected;
};

TEST_F(WordListTest, TextsBecomeTheWordsThatAreNotShortNumbersOrSkipped) {
    // Entries are separated by semicolons and compared with the whole word, ignoring case. "Spam"
    // therefore drops "SPAM" and "spam" but not "Spammer", and "fw" leaves "FWD" alone.
    SharedSettings().BayesSkippedWords = "fw;re;Spam";
    // Trimming comes before the length check: "-.-x-.-" shrinks to "x", which is under three bytes
    // and is dropped. In "x/yz" the slash separates, leaving two words that are both too short.
    // The control byte literal is split in two because the hex escape would otherwise swallow the
    // letters "def" as further digits.
    const std::vector<TTextCase> cases = {
        {"separators, number, trailing dot", "alpha, beta 2024 well-known.", "alpha|beta|well-known"},
        {"long word cut at 32 bytes", std::string(40, 'w'), std::string(32, 'w')},
        {"skipped in any case, longer kept", "SPAM spam Spammer FWD", "Spammer|FWD"},
        {"numbers of digits and dots dropped", "1.234 3.14 10.0.0.1 3.14x", "3.14x"},
        {"leading and trailing - . trimmed", "--abc-- ..ab.. -.-x-.-", "abc"},
        {"word characters", "a$b@c.d\\e foo_bar x/yz", "a$b@c.d\\e|foo|bar"},
        {"control bytes separate", std::string("abc\x1A" "def\tghi"), "abc|def|ghi"},
        {"two bytes are too short", "ab cd ef", ""},
        {"8-bit bytes are word characters", "na\xC3\xAFve caf\xE9s", "na\xC3\xAFve|caf\xE9s"},
    };
    for (const TTextCase& c : cases) {
        // A new list for each case, since loading adds to what the list holds; the returned number
        // equals the list's count only when the list started empty.
        TWordList list;
        const int32_t added = list.LoadWordList(c.Text);
        EXPECT_EQ(Tokens(list), c.Expected) << c.Name;
        EXPECT_EQ(added, list.List->GetCount()) << c.Name;
    }
}

TEST_F(WordListTest, HighCharactersAreToldPerText) {
    // One list is loaded twice on purpose: the flag describes the latest text, so the second,
    // plain text has to clear what the first one set.
    TWordList list;
    list.LoadWordList("caf\xE9 noir");
    EXPECT_TRUE(list.CharactersHigher);
    list.LoadWordList("plain");
    EXPECT_FALSE(list.CharactersHigher);
}

TEST_F(WordListTest, CJKIdeographsBecomeNGrams) {
    // The start-up table: the unified ideographs, bounds included.
    EXPECT_TRUE(IsCJKChar(0x4E00));
    EXPECT_TRUE(IsCJKChar(0x9FFF));
    EXPECT_FALSE(IsCJKChar(0x4DFF));
    EXPECT_FALSE(IsCJKChar(0xA000));
    struct TCase {
        const char* Name;
        // Bounds of the n-gram length, counted in characters and not bytes. With 1 and 2 the text
        // "中文" gives both single characters first and then the pair, so shorter lengths come out
        // before longer ones.
        int32_t Least, Most;
        std::string Text, Expected;
    };
    // A run shorter than the least length stays whole instead of vanishing. In a mixed word the
    // pieces around the ideographs are put together, "ab" and "cd" giving "abcd", and then have to
    // pass the usual length check, which a lone "a" fails. The uncut case has twelve ideographs,
    // 36 bytes in UTF-8 and so over the 32-byte word limit, yet gives all eleven pairs.
    const std::vector<TCase> cases = {
        {"three ideographs", 2, 2, "中文字", "中文|文字"},
        {"one ideograph is itself", 2, 2, "中 x", "中"},
        {"mixed word: n-grams, then the rest as one word", 2, 2, "ab中文cd", "中文|abcd"},
        {"mixed word whose rest is too short", 2, 2, "a中文字", "中文|文字"},
        {"lengths one to two", 1, 2, "中文", "中|文|中文"},
        {"shorter than the least length", 3, 3, "中文", "中文"},
        {"n-grams are not cut", 2, 2, std::string("中文字中文字中文字中文字"),
         "中文|文字|字中|中文|文字|字中|中文|文字|字中|中文|文字"},
        {"Hangul lies outside the table", 2, 2, "한국어", "한국어"},
        {"Latin-1 bytes are no ideographs", 2, 2, "caf\xE9s", "caf\xE9s"},
    };
    for (const TCase& c : cases) {
        SharedSettings().BayesCJKNGrams = 1;
        SharedSettings().BayesNGramLeast = c.Least;
        SharedSettings().BayesNGramMost = c.Most;
        TWordList list;
        list.LoadWordList(c.Text);
        EXPECT_EQ(Tokens(list), c.Expected) << c.Name;
    }
    // With the switch off the ideographs are ordinary 8-bit word characters, so the run of nine
    // bytes stays one token.
    SharedSettings().BayesCJKNGrams = 0;
    TWordList off;
    off.LoadWordList("中文字");
    EXPECT_EQ(Tokens(off), "中文字");
}

TEST_F(WordListTest, URLOnlyTakesTheFirstHttpURL) {
    // Only the scheme and the host become tokens; the path and the second URL are left out, and
    // the host keeps its case. "https" does not count as "http", so the first text gives nothing.
    // Percent escapes are decoded before the words are cut: %62 is "b", which turns "a%62c" into
    // "abc".
    const std::vector<TTextCase> cases = {
        {"no http", "secure https://bank.example.org/login only", ""},
        {"first URL, any case", "Visit HTTP://Shop.Example.com/path and http://other.org now",
         "HTTP|Shop.Example.com"},
        {"percent-decoded", "go http://a%62c.example.net", "http|abc.example.net"},
    };
    for (const TTextCase& c : cases) {
        TWordList list;
        // Set by hand here. When a file is loaded, the reader switches it on itself, depending on
        // the charset.
        list.URLOnly = true;
        list.LoadWordList(c.Text);
        EXPECT_EQ(Tokens(list), c.Expected) << c.Name;
    }
}

TEST(WordTail, TheIncompleteLastWordIsCarried) {
    struct TCase {
        std::string Text, Kept, Tail;
    };
    // The cut is at the last space, which is dropped when a tail follows it but kept when it ends
    // the text. A text without a space is not carried at all and stays where it is, so one long
    // word cannot be held back from line to line.
    const std::vector<TCase> cases = {
        {"hello wor", "hello", "wor"},
        {"hello, wor", "hello,", "wor"},
        {"hello ", "hello ", ""},
        {"onelongword", "onelongword", ""},
        {"", "", ""},
        {" x", "", "x"},
    };
    for (const TCase& c : cases) {
        // The tail starts with old content to show that it is overwritten even when there is
        // nothing to carry; otherwise a word from an earlier line would be joined to the next one.
        std::string text = c.Text, tail = "stale";
        SplitWordTail(text, tail);
        EXPECT_EQ(text, c.Kept) << c.Text;
        EXPECT_EQ(tail, c.Tail) << c.Text;
    }
}

TEST_F(WordListTest, PlainFilesStopAtTheLineAndWordLimits) {
    TTempFolder dir;
    const std::string file = dir.AddFile("plain.txt", "first line\nsecond words here\nthird line\n");
    TWordList all;
    // The second argument chooses the reader: true takes the file as plain text, false as a
    // message.
    ASSERT_TRUE(all.LoadFileWordList(file, true));
    EXPECT_EQ(Tokens(all), "first|line|second|words|here|third|line");

    SharedSettings().BayesLineLimit = 2;
    TWordList lines;
    lines.LoadFileWordList(file, true);
    EXPECT_EQ(Tokens(lines), "first|line|second|words|here");

    // The line limit is raised again so that only the word limit can stop the reading.
    SharedSettings().BayesLineLimit = 1000;
    SharedSettings().BayesWordLimit = 3;
    TWordList words;
    words.LoadFileWordList(file, true);
    // The word limit is three, yet five tokens come out: after the first line there are two, still
    // below the limit, so the second line is read in full, and only then does the reading stop.
    EXPECT_EQ(Tokens(words), "first|line|second|words|here");

    TWordList missing;
    EXPECT_FALSE(missing.LoadFileWordList(dir.Path() + "/none.txt", true));
    EXPECT_FALSE(missing.LoadFileWordList(dir.Path() + "/none.txt", false));
}

// Subject and From first, then the text parts decoded: a word split by a
// soft line break and one split between base64 lines come out whole, the
// HTML part loses its tags, a part with a file name adds nothing.
const char* const MixedMessage =
    "From: Alice Sender <alice@example.org>\n"
    "To: bob@example.org\n"
    "Subject: =?utf-8?q?Caf=C3=A9_meeting?=\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"B1\"\n"
    "\n"
    "preamble words\n"
    "--B1\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Quoted text caf=E9 spl=\n"
    "itword end\n"
    "--B1\n"
    "Content-Type: text/html\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    // "<p>bold <b>markup</b> alph" / "abet soup</p>"
    "PHA+Ym9sZCA8Yj5tYXJrdXA8L2I+IGFscGg=\n"
    "YWJldCBzb3VwPC9wPg==\n"
    "--B1\n"
    "Content-Type: application/octet-stream; name=\"data.txt\"\n"
    "\n"
    "attached words\n"
    "--B1--\n"
    "epilogue words\n";

TEST_F(WordListTest, MessagesGiveHeaderWordsThenDecodedTextParts) {
    TTempFolder dir;
    const std::string file = dir.AddFile("m.eml", Crlf(MixedMessage));
    TWordList list;
    ASSERT_TRUE(list.LoadFileWordList(file, false));
    // The subject's words lead although From stands first in the file. The To line, the preamble
    // and the epilogue add nothing. The ISO-8859-1 byte E9 arrives as the UTF-8 pair C3 A9, so the
    // same word has the same bytes whatever charset a part uses.
    EXPECT_EQ(Tokens(list),
              "Caf\xC3\xA9|meeting|Alice|Sender|alice@example.org|"
              "Quoted|text|caf\xC3\xA9|splitword|end|bold|markup|alphabet|soup");
    EXPECT_FALSE(list.MissingCharsetHigher);
    EXPECT_FALSE(list.URLOnly);

    // With this value the same file gives just the first five tokens of the list above, those from
    // the headers.
    SharedSettings().BayesFileParts = 0x02;
    TWordList headers;
    headers.LoadFileWordList(file, false);
    EXPECT_EQ(Tokens(headers), "Caf\xC3\xA9|meeting|Alice|Sender|alice@example.org");
}

TEST_F(WordListTest, TheWordCarriedFromAPartsLastLineIsKept) {
    TTempFolder dir;
    // "one two three" without a line end: "three" is carried and the part
    // ends before another line takes it.
    const std::string file = dir.AddFile(
        "tail.eml", Crlf("Subject: x\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
                         "b25lIHR3byB0aHJlZQ==\n"));
    TWordList list;
    list.LoadFileWordList(file, false);
    // The subject "x" is too short to be a token, so what is compared here comes from the body
    // alone.
    EXPECT_EQ(Tokens(list), "one|two|three");
}

TEST_F(WordListTest, MessageCharsetsSwitchToURLOnlyOrMarkMissingCharsets) {
    TTempFolder dir;
    const std::string gb = dir.AddFile(
        "gb.eml", Crlf("Subject: offer\nContent-Type: text/plain; charset=GB2312\n\n"
                       "cheap goods http://shop.example.cn/buy now\nmore text\n"));
    TWordList urlOnly;
    urlOnly.LoadFileWordList(gb, false);
    EXPECT_TRUE(urlOnly.URLOnly);
    // The subject "offer" is missing because the charset stands in the message's own header and is
    // known before any words are taken. The second body line has no URL and adds nothing.
    EXPECT_EQ(Tokens(urlOnly), "http|shop.example.cn");

    const std::string nested = dir.AddFile(
        "nested.eml", Crlf("Subject: fwd\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                           "Content-Type: message/rfc822\n\nSubject: inner\n"
                           "Content-Type: text/plain; charset=big5\n\nsee http://x.example.tw\n--b--\n"));
    TWordList inner;
    inner.LoadFileWordList(nested, false);
    EXPECT_TRUE(inner.URLOnly);
    // Here the charset is met only inside the enclosed message, after the outer subject has been
    // added, so "fwd" stays. The inner subject gives no token.
    EXPECT_EQ(Tokens(inner), "fwd|http|x.example.tw");  // the subject came first

    // No Content-Type at all and one byte above 127: that combination sets the flag.
    const std::string bare = dir.AddFile("bare.eml", Crlf("Subject: x\n\nna\xEFve words\n"));
    TWordList missing;
    missing.LoadFileWordList(bare, false);
    EXPECT_TRUE(missing.MissingCharsetHigher);
}

TEST_F(WordListTest, CJKLinesAreJoinedByThreesBeforeTheyAreCut) {
    // The n-gram lengths are not set here, so the expected pairs rely on the settings' starting
    // lengths being two and two.
    SharedSettings().BayesCJKNGrams = 1;
    TTempFolder dir;
    // Shift_JIS text of one run of ideographs broken over three lines, then
    // a fourth line that starts the next unit.
    const std::string file = dir.AddFile(
        "sjis.eml", Crlf("Subject: x\nContent-Type: text/plain; charset=shift_jis\n\n"
                         "\x92\x86\n\x95\xB6\n\x8E\x9A\n\x92\x86\n"));
    TWordList list;
    list.LoadFileWordList(file, false);
    // The first three lines join to "中文字" and give two pairs; the fourth line is a unit of its own
    // with a single ideograph. Cut line by line, the text would give four single characters and no
    // pair.
    EXPECT_EQ(Tokens(list), "中文|文字|中");
}

// The limit is checked between lines, but one line of a megabyte must not
// add a token per word: each reader, plain file, message and CJK text.
TEST_F(WordListTest, OneHugeLineAddsNoMoreThanTheWordLimit) {
    // Small beside the 200000 words and 100000 ideographs below, so a reader that ignored the
    // limit within a line would miss the bounds by far.
    SharedSettings().BayesWordLimit = 50;
    std::string words;
    for (int i = 0; i < 200000; ++i) words += "word ";
    std::string ideographs;
    for (int i = 0; i < 100000; ++i) ideographs += "中";
    struct TCase {
        const char* Name;
        bool CJK, Plain;
        std::string File;
    };
    const std::vector<TCase> cases = {
        {"plain file", false, true, words + "\n"},
        {"message line", false, false, Crlf("Subject: x\nContent-Type: text/plain\n\n" + words + "\n")},
        {"ideographs as n-grams", true, false,
         Crlf("Subject: x\nContent-Type: text/plain; charset=utf-8\n\n" + ideographs + "\n")},
    };
    TTempFolder dir;
    int n = 0;
    for (const TCase& c : cases) {
        SharedSettings().BayesCJKNGrams = c.CJK ? 1 : 0;
        TWordList list;
        ASSERT_TRUE(list.LoadFileWordList(dir.AddFile("f" + std::to_string(++n), c.File), c.Plain)) << c.Name;
        // The bounds leave room: a reader may pass the limit somewhat, but has to stop by twice
        // its value.
        EXPECT_GE(list.List->GetCount(), 50) << c.Name;
        EXPECT_LE(list.List->GetCount(), 100) << c.Name;
    }
    TWordList direct;
    // The second argument caps the tokens that one call adds. The text repeats a single word, so
    // the count of seven also shows that duplicates are kept as separate tokens.
    EXPECT_EQ(direct.LoadWordList(words, 7), 7);
    EXPECT_EQ(direct.List->GetCount(), 7);
}

} // namespace wordlists
} // namespace
} // namespace corvane
