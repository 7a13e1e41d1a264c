/*
 * Records the exact behaviour of a library of byte-string functions: tokens, searches,
 * replacement, splitting and joining lists, trimming, quoting, number and time texts, and
 * formatting. Character positions count from 1 with 0 for "not found", while token and occurrence
 * indexes count from 0. Most tests are tables with one input per row, chosen around limits and
 * empty input. Two tests change state shared by the process, the unit's start and end and the
 * error log hook, and put it back before they finish.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"

using namespace corvane;

namespace {
using Strs = std::vector<std::string>;
} // namespace

TEST(StringUnit, GetTokenReadsTheIndexedToken) {
    // The three flags return the rest of the text from the token on, keep the blanks around the
    // whole text, and keep the blanks around the token. They act separately: for " a , b " keeping
    // only the token's blanks gives "a ", because the leading blank went with the trim of the
    // whole text. An index out of range gives an empty text, just as an empty token does, so a
    // caller cannot tell the two apart.
    const struct {
        const char* Text;
        int32_t Index;
        bool Rest, KeepText, KeepToken;
        uint32_t Extra;
        const char* Expected;
    } cases[] = {
        {"a,b,c", 0, false, false, false, 0, "a"},
        {"a,b,c", 1, false, false, false, 0, "b"},
        {"a,b,c", 2, false, false, false, 0, "c"},
        {"a,b,c", 3, false, false, false, 0, ""},
        {"a,b,c", -1, false, false, false, 0, ""},
        {" a , b ", 1, false, false, false, 0, "b"},
        {" a , b ", 0, false, false, true, 0, "a "},
        {" a , b ", 0, false, true, true, 0, " a "},
        {" a , b ", 1, false, true, false, 0, "b"},
        {"a,b,c", 1, true, false, false, 0, "b,c"},
        {" a,b,c ", 0, true, false, false, 0, "a,b,c"},
        {"a,,b", 1, false, false, false, 0, ""},
        {"a,,b", 2, false, false, false, 0, "b"},
        {"a,b,", 2, false, false, false, 0, ""},
        {"a,b,", 3, false, false, false, 0, ""},
        {"", 0, false, false, false, 0, ""},
        {"   ", 0, false, false, false, 0, ""},
        {"abc", 0, false, false, false, 0, "abc"},
        {",a", 0, false, false, false, 0, ""},
        // A doubled separator still ends the token before it; what follows is unreachable.
        {"a,,b", 1, false, false, false, TokenSkipDoubled, ""},
        {"a,,b", 2, false, false, false, TokenSkipDoubled, ""},
        {"a,b,,c,d", 2, false, false, false, TokenSkipDoubled, ""},
        {"a,,b", 1, false, false, false, TokenCollapse, "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetToken(c.Text, c.Index, ',', c.Rest, c.KeepText, c.KeepToken, c.Extra), c.Expected)
            << c.Text << " #" << c.Index << " extra " << c.Extra;
}

TEST(StringUnit, GetTokenCollapsedCountsRunsAsOne) {
    EXPECT_EQ(GetTokenCollapsed("a,,b", 1, ','), "b");
    EXPECT_EQ(GetTokenCollapsed("a,,,b,,c", 2, ','), "c");
    // When the rest is asked for, the runs inside it are collapsed too, so "b,,c" comes back as
    // "b,c".
    EXPECT_EQ(GetTokenCollapsed("a,,,b,,c", 1, ',', true), "b,c");
    EXPECT_EQ(GetTokenCollapsed("x  y   z", 2, ' '), "z");
    // Embedded NUL bytes are ordinary bytes, also as the separator.
    const std::string nul("p\0q\0\0r", 6);
    // The six bytes split at zero into "p", "q", an empty token and "r". Index 2 is therefore the
    // empty token here, and "r" once runs count as one separator.
    EXPECT_EQ(GetToken(nul, 2, '\0', false, true), "");
    EXPECT_EQ(GetTokenCollapsed(nul, 2, '\0', false, true), "r");
}

TEST(StringUnit, SearchStringForward) {
    // A start below 1 means the first character and an end limit of 0 means no limit. A whole-word
    // search goes on after a candidate that fails: in "abab ab" the match at 1 is followed by a
    // letter and the one at 3 is preceded by one, so the answer is 6. The result is a position in
    // the full text, not one relative to the start.
    const struct {
        const char* Sub;
        const char* Text;
        int32_t Start, EndLimit;
        bool WholeWord, IgnoreCase;
        int32_t Expected;
    } cases[] = {
        {"b", "abcb", 0, 0, false, false, 2},
        {"b", "abcb", 3, 0, false, false, 4},
        {"b", "abcb", -5, 0, false, false, 2},
        {"cb", "abcb", 0, 3, false, false, 0},  // would end past EndLimit
        {"cb", "abcb", 0, 4, false, false, 3},
        {"bc", "abcb", 0, 99, false, false, 2},
        {"x", "abcb", 0, 0, false, false, 0},
        {"", "abc", 0, 0, false, false, 0},
        {"a", "", 0, 0, false, false, 0},
        {"abc", "ab", 0, 0, false, false, 0},
        {"b", "abc", 3, 2, false, false, 0},  // EndLimit below Start
        {"B", "abc", 0, 0, false, false, 0},
        {"B", "abc", 0, 0, false, true, 2},
        {"hELLo", "say Hello", 0, 0, false, true, 5},
        {"\xe9", "\xc9\xe9", 0, 0, false, true, 2},  // only ASCII folds
        {"cat", "the cat.", 0, 0, true, false, 5},
        {"cat", "cats cat", 0, 0, true, false, 6},
        {"cat", "cats", 0, 0, true, false, 0},
        {"cat", "concat", 4, 0, true, false, 4},  // a match at Start is a word start
        {"cat", "concat", 1, 0, true, false, 0},
        {"cat", "cat", 0, 0, true, false, 1},
        {"cat", "a cats", 0, 5, true, false, 3},   // ends exactly at EndLimit: boundary
        {"cat", "a cat", 0, 4, true, false, 0},    // would run past EndLimit
        {"a_b", "x a_b_y", 0, 0, true, false, 3},  // "_" is not a word character
        {"ab", "abab ab", 0, 0, true, false, 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SearchString(c.Sub, c.Text, c.Start, c.EndLimit, c.WholeWord, c.IgnoreCase), c.Expected)
            << c.Sub << " in " << c.Text << " from " << c.Start << " to " << c.EndLimit;
    EXPECT_EQ(PosNoCase("WORLD", "hello world"), 7);
}

TEST(StringUnit, SearchStringBackward) {
    // StartPos is the highest position at which a match may begin; 0 or a value past the end means
    // the whole text. LowLimit is the lowest one, so with 2 the "ab" at position 1 is not found.
    // Searching "cat cats" for a whole word passes over the candidate at 5 and goes back to 1. The
    // lower limit does not count as a word start, unlike the start of a forward search.
    const struct {
        const char* Sub;
        const char* Text;
        int32_t StartPos, LowLimit;
        bool WholeWord, IgnoreCase;
        int32_t Expected;
    } cases[] = {
        {"ab", "abxab", 0, 0, false, false, 4},
        {"ab", "abxab", 3, 0, false, false, 1},
        {"ab", "abxab", 4, 0, false, false, 4},  // a match may start at StartPos
        {"ab", "abxab", 99, 0, false, false, 4},
        {"ab", "abxab", 3, 2, false, false, 0},
        {"AB", "abxab", 0, 0, false, true, 4},
        {"abc", "ab", 0, 0, false, false, 0},
        {"", "ab", 0, 0, false, false, 0},
        {"cat", "cat cats", 0, 0, true, false, 1},
        {"cat", "cat scat", 0, 0, true, false, 1},
        {"cat", "a cat", 0, 0, true, false, 3},
        {"cat", "concat", 0, 4, true, false, 0},  // LowLimit is no word boundary
        {"aa", "aaa", 0, 0, false, false, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SearchStringBack(c.Sub, c.Text, c.StartPos, c.LowLimit, c.WholeWord, c.IgnoreCase), c.Expected)
            << c.Sub << " in " << c.Text << " from " << c.StartPos;
}

TEST(StringUnit, CharacterPositions) {
    // Overlapping matches count: the last "aa" in "aaaa" begins at 3.
    EXPECT_EQ(LastPos("aa", "aaaa"), 3);
    EXPECT_EQ(LastPos("x", "aaaa"), 0);
    EXPECT_EQ(LastPos("", "aaaa"), 0);
    EXPECT_EQ(LastCharPos('/', "a/b/c"), 4);
    // The third argument is the last position looked at, so the slash at 4 is left out. Values
    // past the end or below zero search the whole text.
    EXPECT_EQ(LastCharPos('/', "a/b/c", 3), 2);
    EXPECT_EQ(LastCharPos('/', "a/b/c", 99), 4);
    EXPECT_EQ(LastCharPos('/', "a/b/c", -1), 4);
    EXPECT_EQ(LastCharPos('/', ""), 0);
    EXPECT_EQ(NthCharPos(',', "a,b,c", 0), 2);
    EXPECT_EQ(NthCharPos(',', "a,b,c", 1), 4);
    // An index beyond the last occurrence gives the position of the last one, so 0 comes back only
    // for a negative index or a character that does not occur.
    EXPECT_EQ(NthCharPos(',', "a,b,c", 5), 4);
    EXPECT_EQ(NthCharPos(',', "a,b,c", -1), 0);
    EXPECT_EQ(NthCharPos(';', "a,b,c", 0), 0);
    EXPECT_EQ(CountChar(std::string("a\0b\0", 4), '\0'), 2);
    // Both ends are positions and both are included, so 2 to 4 gives three characters. A start of
    // 0 means 1, and an end before the start gives an empty text.
    EXPECT_EQ(CopyRange("abcdef", 2, 4), "bcd");
    EXPECT_EQ(CopyRange("abcdef", 4, 3), "");
    EXPECT_EQ(CopyRange("abcdef", 0, 2), "ab");
    EXPECT_EQ(CopyRange("abcdef", 5, 99), "ef");
    EXPECT_EQ(CopyRange("abcdef", 9, 12), "");
}

TEST(StringUnit, ReplaceString) {
    const struct {
        const char* Text;
        const char* Old;
        const char* New;
        uint32_t Flags;
        const char* Expected;
    } cases[] = {
        {"a.b.c", ".", "::", 0, "a::b.c"},
        {"a.b.c", ".", "::", ReplaceAllFlag, "a::b::c"},
        {"aaa", "a", "aa", ReplaceAllFlag, "aaaaaa"},  // replacements are not searched again
        {"Hello hello", "HELLO", "bye", ReplaceAllFlag | ReplaceIgnoreCase, "bye bye"},
        {"Hello hello", "HELLO", "bye", ReplaceAllFlag, "Hello hello"},
        {"xAbCx", "abc", "-", ReplaceIgnoreCase, "x-x"},
        {"abc", "", "x", ReplaceAllFlag, "abc"},
        {"", "a", "x", ReplaceAllFlag, ""},
        {"abab", "ab", "", ReplaceAllFlag, ""},
        {"aXbxc", "x", "_", ReplaceIgnoreCase | ReplaceAllFlag, "a_b_c"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplaceString(c.Text, c.Old, c.New, c.Flags), c.Expected) << c.Text;
    std::string s = "One one ONE";
    // The first flag asks for an exact case match and the second for all matches. The case flag is
    // thus the reverse of ReplaceIgnoreCase above: false ignores case.
    StrReplace(s, "one", "1", false, true);
    EXPECT_EQ(s, "1 1 1");
    s = "One one ONE";
    StrReplace(s, "one", "1", true, true);
    EXPECT_EQ(s, "One 1 ONE");
    s = "One one ONE";
    StrReplace(s, "one", "1", false, false);
    EXPECT_EQ(s, "1 one ONE");
}

TEST(StringUnit, SplitToArray) {
    // A separator ends an item, so a trailing one adds no empty item while a leading one does.
    // Trimming also drops the items that are empty afterwards, which leaves nothing of ";"
    // although the call still returns true. The result is false for an empty text.
    const struct {
        const char* Text;
        bool Trim;
        bool Result;
        Strs Expected;
    } cases[] = {
        {"a;b;", false, true, {"a", "b"}},
        {"a;;b", false, true, {"a", "", "b"}},
        {"a;;b", true, true, {"a", "b"}},
        {";a", false, true, {"", "a"}},
        {";", false, true, {""}},
        {";", true, true, {}},
        {" a ; b ;  ", true, true, {"a", "b"}},
        {" a ; b ;  ", false, true, {" a ", " b ", "  "}},
        {"abc", false, true, {"abc"}},
        {"", false, false, {}},
    };
    for (const auto& c : cases) {
        // The old item shows that the array is emptied first, even when the text is empty and the
        // call returns false.
        TStringArray items{"stale"};
        EXPECT_EQ(SplitToArray(c.Text, ';', items, c.Trim), c.Result) << c.Text;
        EXPECT_EQ(items, c.Expected) << c.Text;
    }
    TStringArray items;
    EXPECT_TRUE(SplitWideToArray(u"caf\u00e9,\u20ac", ',', items));
    // The items come back as single bytes of the Windows-1252 code page, where "é" is E9 and the
    // euro sign is 80.
    EXPECT_EQ(items, (Strs{"caf\xe9", "\x80"}));
}

TEST(StringUnit, SplitToListCreatesOrClearsTheList) {
    // A null pointer asks the function to create the list, which then belongs to the caller.
    TAnsiStringList* created = nullptr;
    EXPECT_TRUE(SplitToList("x, y,,z", ',', created, true));
    ASSERT_NE(created, nullptr);
    std::unique_ptr<TAnsiStringList> owner(created);
    // The empty item between the two commas was dropped by the trim flag. JoinList writes the
    // separator after every item, the last one included, unless told otherwise.
    EXPECT_EQ(JoinList(*created, "|"), "x|y|z|");

    // A list passed in is reused and not replaced, so the pointer stays the same and owner still
    // frees it once. The list is cleared even though the call returns false.
    TAnsiStringList* existing = created;
    EXPECT_FALSE(SplitToList("", ',', existing));
    EXPECT_EQ(existing, created);
    EXPECT_EQ(created->Count(), 0);

    TAnsiStringList list;
    list.Add("old");
    EXPECT_TRUE(SplitToList("1;2", ';', list));
    EXPECT_EQ(JoinList(list, ", ", true), "1, 2");
}

TEST(StringUnit, JoinArrayAndList) {
    EXPECT_EQ(JoinArray({"a", "b", "c"}, ","), "a,b,c,");
    EXPECT_EQ(JoinArray({"a", "b", "c"}, ", ", true), "a, b, c");
    EXPECT_EQ(JoinArray({}, ",", true), "");
    EXPECT_EQ(JoinArray({}, ","), "");
    // One empty item still writes its separator, and the final flag must remove both of its
    // characters, not just one.
    EXPECT_EQ(JoinArray({""}, "--", true), "");
    EXPECT_EQ(JoinArray({"a", "b"}, ""), "ab");
    TAnsiStringList empty;
    EXPECT_EQ(JoinList(empty, ",", true), "");
    const std::string big(100000, 'q');
    // Two items of 100000 bytes and two separators of 2 bytes, the last one kept, make 200004.
    EXPECT_EQ(JoinArray({big, big}, "\r\n").size(), 200004u);
}

TEST(StringUnit, ListsIntersect) {
    // An item longer than 255 bytes has to be compared in full: the complete item matches itself,
    // but its first 255 bytes do not match all 300.
    const std::string longItem(300, 'k');
    const struct {
        std::string A, B;
        bool Expected;
    } cases[] = {
        {"a;B", "c;b", true},
        {" a ; b ", "x;  B", true},
        {"a;b", "c;d", false},
        {"Hello", "hello", true},
        {"hello ", "hello", false},  // without separators blanks count
        {"a", "a;b", true},
        {"", "a", false},
        {"  ", "a;", false},
        {"a;;b", ";x", true},  // two empty items match
        {longItem + ";x", "y;" + longItem, true},
        {longItem.substr(0, 255) + ";x", "y;" + longItem, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ListsIntersect(c.A, c.B, ';'), c.Expected) << c.A << " / " << c.B;
}

TEST(StringUnit, ContainsAnyListItem) {
    const struct {
        const char* List;
        const char* Text;
        bool CaseSensitive, WholeWord;
        bool Expected;
    } cases[] = {
        {"spam;viagra", "Buy VIAGRA now", false, false, true},
        {"spam;viagra", "Buy VIAGRA now", true, false, false},
        {"cat", "concatenate", false, false, true},
        {"cat", "concatenate", false, true, false},
        {"dog; cat ", "a cat.", false, true, true},
        {";;", "anything", false, false, false},  // empty items never match
        {"", "anything", false, false, false},
        {"x;", "", false, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ContainsAnyListItem(c.List, c.Text, c.CaseSensitive, c.WholeWord, ';'), c.Expected) << c.List;
    EXPECT_TRUE(IsEmptyListValue(""));
    // A lone separator counts as an empty list, but two separators or a blank do not.
    EXPECT_TRUE(IsEmptyListValue(";"));
    EXPECT_FALSE(IsEmptyListValue(";;"));
    EXPECT_FALSE(IsEmptyListValue(" "));
}

TEST(StringUnit, TrimmingAndPadding) {
    EXPECT_EQ(TrimWhitespace("\t\r\n a b \n"), "a b");
    EXPECT_EQ(TrimWhitespace(std::string("\x01 a \x01", 5)), "\x01 a \x01");  // only TAB, LF, CR, blank
    EXPECT_EQ(TrimRightWhitespace(" a \r\n"), " a");
    EXPECT_EQ(TrimCharSet("xxaxbxx", TCharSet{'x'}), "axb");
    EXPECT_EQ(TrimRightCharSet("xxaxbxx", TCharSet{'x'}), "xxaxb");
    // The explicit length brings the zero bytes in, and the set has to treat zero as an ordinary
    // member.
    EXPECT_EQ(TrimCharSet(std::string("\0\0a\0", 4), TCharSet{'\0'}), "a");
    EXPECT_EQ(TrimCharSet("xx", TCharSet{'x'}), "");
    // Where char is signed, FF is negative, so the lookup in the set must not use it directly as
    // an index.
    EXPECT_EQ(TrimCharSet("\xff" "a\xff", TCharSet{'\xff'}), "a");
    EXPECT_EQ(FirstLineTrimmed(" first \r\nsecond\n"), "first");
    EXPECT_EQ(FirstLineTrimmed("\x01only\t"), "only");  // every byte of 32 or less
    EXPECT_EQ(FirstLineTrimmed("\nsecond"), "");

    // PadLeft puts the fill before the text and PadRight after it. Truncation keeps the front of
    // the text in both, so "12345" cut to 3 is "123" either way. A negative width counts as 0: it
    // gives an empty text with truncation and the unchanged text without.
    const struct {
        const char* Text;
        int32_t Width;
        bool Truncate;
        const char* Left;
        const char* Right;
    } cases[] = {
        {"7", 3, false, "007", "700"},
        {"12345", 3, true, "123", "123"},
        {"12345", 3, false, "12345", "12345"},
        {"abc", 3, true, "abc", "abc"},
        {"", 2, false, "00", "00"},
        {"ab", -4, true, "", ""},
        {"ab", -4, false, "ab", "ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PadLeft(c.Text, c.Width, '0', c.Truncate), c.Left) << c.Text << " " << c.Width;
        EXPECT_EQ(PadRight(c.Text, c.Width, '0', c.Truncate), c.Right) << c.Text << " " << c.Width;
    }
}

TEST(StringUnit, StripComments) {
    // Each Keep flag switches off one kind of marker and leaves the others working, so "v // n #
    // m" with slashes kept is still cut at "#". A "//" at the very end of the text counts without
    // its blank. In "###" the first two give one "#" and the third starts a comment, which leaves
    // "#". Blanks left before a cut are removed.
    const struct {
        const char* Text;
        uint32_t Keep;
        const char* Expected;
    } cases[] = {
        {"value // note", 0, "value"},
        {"value //note", 0, "value //note"},  // the marker is "// " with its blank
        {"//", 0, ""},
        {"// // x", 0, "// x"},  // an escaped marker loses one "// " and stops the cut
        {"host # comment", 0, "host"},
        {"a##b", 0, "a#b"},  // "##" keeps one "#" and is not cut there
        {"a##b # c", 0, "a#b"},
        {"###", 0, "#"},
        {"x #", 0, "x"},
        {"a /* b */ c", 0, "a  c"},
        {" a /* b", 0, "a /* b"},         // no "*/": nothing deleted, still trimmed
        {"a */ b /* c", 0, "a */ b /* c"},  // "*/" before "/*": nothing deleted
        {"value // note", KeepSlashComments, "value // note"},
        {"a # b", KeepHashComments, "a # b"},
        {"a /* b */", KeepBlockComments, "a /* b */"},
        {"v // n # m", KeepSlashComments, "v // n"},
        {" plain ", 0, " plain "},  // no comment: untouched, not trimmed
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(StripComments(c.Text, c.Keep), c.Expected) << c.Text;
}

TEST(StringUnit, QuotingAndBrackets) {
    // A value is put in quotes when it holds a quote, a comma, the given separator or a line
    // break. The comma counts even when the separator is ";". Quotes inside the value are doubled.
    const struct {
        const char* Text;
        const char* Expected;
    } csv[] = {
        {"plain", "plain"},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a,b", "\"a,b\""},
        {"a;b", "\"a;b\""},
        {"line\r\nnext", "\"line\r\nnext\""},
        {"", ""},
    };
    for (const auto& c : csv) EXPECT_EQ(QuoteCSVValue(c.Text, ';'), c.Expected) << c.Text;
    EXPECT_EQ(QuoteCSVValue("a|b", '|'), "\"a|b\"");

    EXPECT_EQ(UnquoteString("\"abc\""), "abc");
    EXPECT_EQ(UnquoteString("\"\"x\"\""), "\"x\"");
    // Removing a pair takes two characters, so a single quote is not treated as both the opening
    // and the closing one.
    EXPECT_EQ(UnquoteString("\""), "\"");
    EXPECT_EQ(UnquoteString("\"abc"), "\"abc");

    // The brackets are judged as a pair: if either is missing, both are added, and the one already
    // there stays as part of the text.
    EXPECT_EQ(EnsureAngleBrackets("<a@b"), "<<a@b>");
    EXPECT_EQ(EnsureAngleBrackets("<a@b>"), "<a@b>");
    EXPECT_EQ(EnsureAngleBrackets("a@b"), "<a@b>");
    EXPECT_EQ(EnsureAngleBrackets(""), "<>");
    EXPECT_EQ(EnsureAngleBrackets("<"), "<<>");
}

TEST(StringUnit, SmallHelpers) {
    const char buf[] = "HELO example";
    EXPECT_TRUE(BufferStartsWith("HELO", buf, 12));
    // The length argument bounds the comparison: only three bytes count here, although the fourth
    // in memory would complete "HELO".
    EXPECT_FALSE(BufferStartsWith("HELO", buf, 3));
    EXPECT_TRUE(BufferEndsWith("ple", buf, 12));
    EXPECT_TRUE(BufferEndsWith("HELO", buf, 4));
    EXPECT_FALSE(BufferEndsWith("ple", buf, 2));
    EXPECT_FALSE(BufferEndsWith("x", buf, -1));
    // An empty suffix matches even a null buffer of length 0, whereas StartsWithA below answers
    // false for an empty prefix.
    EXPECT_TRUE(BufferEndsWith("", nullptr, 0));
    EXPECT_TRUE(StartsWithA("abc", "ab"));
    EXPECT_FALSE(StartsWithA("abc", ""));
    EXPECT_FALSE(StartsWithA("ab", "abc"));
    EXPECT_FALSE(StartsWithA("abc", "AB"));
    EXPECT_EQ(LeftStrA("abcdef", 2), "ab");
    EXPECT_EQ(LeftStrA("ab", 9), "ab");
    EXPECT_EQ(LeftStrA("ab", -1), "");
    EXPECT_EQ(RightStrA("abcdef", 2), "ef");
    EXPECT_EQ(RightStrA("ab", 9), "ab");
    EXPECT_EQ(RightStrA("ab", 0), "");
    EXPECT_EQ(CopyA("abcdef", 2, 3), "bcd");
    // A start of 0 is moved to 1 without shortening the count, so three characters still come
    // back.
    EXPECT_EQ(CopyA("abcdef", 0, 3), "abc");
    EXPECT_EQ(CopyA("abcdef", 5, 99), "ef");
    EXPECT_EQ(CopyA("abcdef", 7, 1), "");
    EXPECT_EQ(CopyA("abcdef", 1, -1), "");
    EXPECT_EQ(TextBeforeChar("user@host", '@'), "user");
    EXPECT_EQ(TextBeforeChar("user", '@'), "user");
    EXPECT_EQ(LastChar("ab"), 'b');
    // An empty text gives a zero byte, which looks the same as a text whose last byte is zero.
    EXPECT_EQ(LastChar(""), '\0');
    EXPECT_EQ(LowerChar('Q'), 'q');
    EXPECT_EQ(LowerChar('\xc9'), '\xc9');
    EXPECT_EQ(LowerCaseA("MiXeD \xc9"), "mixed \xc9");
}

TEST(StringUnit, NextLineCutsAtLFAndCRLF) {
    const struct {
        const char* Text;
        std::vector<std::string> Lines;
    } Cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\n\nc", {"a", "b", "", "c"}},
        {"\r\n\r", {"", ""}},
        {"a\rb\n", {"a\rb"}},  // a CR inside a line stays
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Text);
        std::vector<std::string> Got;
        // Pos carries the progress from one call to the next and must start at 0. Line is only a
        // view, so each line is copied before the next call.
        size_t Pos = 0;
        std::string_view Line;
        while (NextLine(C.Text, Pos, Line)) Got.emplace_back(Line);
        EXPECT_EQ(Got, C.Lines);
    }
}

TEST(StringUnit, NumberTexts) {
    EXPECT_EQ(IntToStrA(INT32_MIN), "-2147483648");
    EXPECT_EQ(NumToStrA(42), "42");
    EXPECT_EQ(Int64ToStrA(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(LongToStrA(-1), "-1");
    EXPECT_EQ(Int64ToTextA(10000000000LL), "10000000000");
    // The second argument is the least number of digits, not a limit: 255 in four digits is 00FF.
    // Negative values are written at the full width of their type, 8 digits for 32 bits and 16 for
    // 64.
    EXPECT_EQ(IntToHexA(255, 4), "00FF");
    EXPECT_EQ(IntToHexA(255, 0), "FF");
    EXPECT_EQ(IntToHexA(-1, 2), "FFFFFFFF");
    EXPECT_EQ(IntToHexA(int64_t(-1), 2), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(IntToHexA(uint32_t(0x80000000u), 1), "80000000");
    // The requested width is capped at 32 digits.
    EXPECT_EQ(IntToHexA(1, 1000).size(), 32u);
}

TEST(StringUnit, DateTimeTexts) {
    // A TDateTime is a count of days whose fraction is the time of day, so a date and a time can
    // simply be added.
    const TDateTime noon = EncodeDate(2024, 1, 2) + EncodeTime(12, 0, 0, 0);
    const TDateTime late = EncodeDate(2024, 1, 2) + EncodeTime(23, 59, 58, 7);
    const struct {
        TDateTime Value;
        bool WithMs;
        const char* Expected;
    } cases[] = {
        {noon, false, "12:00:00"},
        {noon, true, "12:00:00:000"},
        {late, true, "23:59:58:007"},
        {0.0, true, "00:00:00:000"},
        {-1.25, false, "06:00:00"},  // before day 0: counted from the day's start
        {std::nan(""), true, "00:00:00:000"},
    };
    for (const auto& c : cases) {
        char buf[16];
        std::fill(std::begin(buf), std::end(buf), '#');
        FastTimeToStr(buf, c.WithMs, c.Value);
        // The "#" left behind the text proves that just 8 or 12 characters are written and no
        // terminating zero, so callers must supply the length themselves.
        EXPECT_EQ(std::string(buf, 16), std::string(c.Expected) + std::string(16 - strlen(c.Expected), '#'));
    }
    // Every encoded millisecond comes back as it was encoded, on a day far from day 0.
    int32_t wrong = 0;
    // The step 997 shares no factor with 1000, so the millisecond part runs through all its values
    // while the loop makes fewer than 90000 steps.
    for (uint32_t ms = 0; ms < 86400000u; ms += 997) {
        const TDateTime t = EncodeDate(2024, 1, 2) + EncodeTime(static_cast<uint16_t>(ms / 3600000),
                                                                static_cast<uint16_t>(ms / 60000 % 60),
                                                                static_cast<uint16_t>(ms / 1000 % 60),
                                                                static_cast<uint16_t>(ms % 1000));
        char buf[12];
        FastTimeToStr(buf, true, t);
        // Mismatches are only counted, so a general error shows up as one failure and not as
        // thousands.
        wrong += std::string(buf, 12) != FormatDateTimeA("hh:nn:ss:zzz", t);
    }
    EXPECT_EQ(wrong, 0);
    char buf[8];
    // This moment lies less than a microsecond before midnight. It rounds up to the full day,
    // which has to be written as 00:00:00 and not as 24:00:00.
    FastTimeToStr(buf, false, EncodeDate(2024, 1, 2) + 0.99999999999);
    EXPECT_EQ(std::string(buf, 8), "00:00:00");
    EXPECT_EQ(FormatDateTimeA("yyyymmddhhnn", late), "202401022359");
    // "mm" is the month in a date, but right after the hour it means minutes, as "nn" does
    // everywhere.
    EXPECT_EQ(FormatDateTimeA("hh:mm", late), "23:59");
}

TEST(StringUnit, FastTimeToStrDoesNothingOnceTheUnitEnded) {
    char buf[12];
    std::fill(std::begin(buf), std::end(buf), '#');
    StringUnitFini();
    FastTimeToStr(buf, true, 0.5);
    // The unit must be started again here, since tests that run later in the same process depend
    // on it.
    StringUnitInit();
    EXPECT_EQ(std::string(buf, 12), std::string(12, '#'));
    FastTimeToStr(buf, true, 0.5);
    EXPECT_EQ(std::string(buf, 12), "12:00:00:000");
}

namespace {
// The hook is a plain function that cannot capture a local variable, so the messages are gathered
// here.
std::vector<std::string> Logged;
bool CaptureLog(const char* t) {
    Logged.emplace_back(t);
    return true;
}
} // namespace

TEST(StringUnit, SafeFormatNeverFails) {
    // Messages from an earlier run would spoil the counts below.
    Logged.clear();
    SetErrorLogHook(CaptureLog);
    EXPECT_EQ(SafeFormat("%d items in %s", {int32_t(3), "Inbox"}), "3 items in Inbox");
    EXPECT_TRUE(Logged.empty());
    // A number pattern with a text: both formatters refuse, the pattern comes back.
    EXPECT_EQ(SafeFormat("%d items", {"three"}), "%d items");
    // Two placeholders with a single argument fail as well, and again the bare pattern is returned
    // instead of an exception.
    EXPECT_EQ(SafeFormat("%s and %s", {"one"}), "%s and %s");
    // The hook is removed before the ASSERT, which can leave the test early and would otherwise
    // keep it installed for later tests. The failing call at the end is therefore not recorded.
    SetErrorLogHook(nullptr);
    ASSERT_EQ(Logged.size(), 2u);
    // The pattern appears twice: inside the formatter's own message and again directly behind it.
    EXPECT_EQ(Logged[0], "Invalid variable in strings.dat -Format '%d items' invalid or incompatible with argument%d items");
    // High bytes of the pattern survive the wide attempt unchanged.
    EXPECT_EQ(SafeFormat("caf\xe9 %d", {int32_t(1)}), "caf\xe9 1");
    EXPECT_EQ(SafeFormat("caf\xe9 %q", {int32_t(1)}), "caf\xe9 %q");
}

TEST(StringUnit, NonEmptyItemsDropEmptyAndOptionallyBlankItems) {
    using Items = std::vector<std::string>;
    // Without trimming, an item of one blank is not empty and stays. With trimming it becomes
    // empty and is dropped, so " a ; ;b" gives two items instead of three.
    const struct {
        const char* Text;
        bool TrimItems;
        Items Want;
    } cases[] = {
        {"", false, {}},
        {";;", false, {}},
        {"a;;b;", false, {"a", "b"}},
        {" a ; ;b", false, {" a ", " ", "b"}},
        {" a ; ;b", true, {"a", "b"}},
        {"x", true, {"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(NonEmptyItems(c.Text, ';', c.TrimItems), c.Want) << c.Text;
}
