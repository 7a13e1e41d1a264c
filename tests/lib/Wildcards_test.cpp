/*
 * Checks the mask matcher, the whole-text comparison used when a mask has no wildcard, and the
 * table of reserved device names. The matcher is held against a plain recursive definition over
 * short texts and masks, then against named cases, long inputs and texts with a NUL inside. The
 * reserved-name tests share one table, which FiniWildcardsUnit takes away and InitWildcardsUnit
 * brings back, so a test that ends the unit must start it again for the tests after it.
 */
#include "lib/Wildcards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// The matcher as stored masks define it, walked literally (exponential, so
// only for short inputs): the oracle for the iterative matcher.
bool ReferenceMatch(const char* t, const char* m, bool cs) {
    // This comes before the end-of-text test because it is the only way an exhausted text can
    // match a star. So "" matches "*" but not "**", and "a" matches "a*" but not "a**".
    if (m[0] == '*' && m[1] == '\0') return true;
    if (*t == '\0') return *m == '\0';
    // The star either stands for nothing, and the mask moves on, or takes one character, and the
    // text moves on.
    if (*m == '*') return ReferenceMatch(t, m + 1, cs) || ReferenceMatch(t + 1, m, cs);
    if (*m == '?') return ReferenceMatch(t + 1, m + 1, cs);
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    const bool same = cs ? *m == *t : fold(*m) == fold(*t);
    return same && ReferenceMatch(t + 1, m + 1, cs);
}

// Every string over the alphabet of length 0..maxLen.
std::vector<std::string> AllStrings(const std::string& alphabet, size_t maxLen) {
    std::vector<std::string> out{""};
    size_t from = 0;
    for (size_t len = 1; len <= maxLen; ++len) {
        // The strings from "from" up to "to" are those of length len - 1. The end is fixed before
        // the loop because out grows inside it.
        const size_t to = out.size();
        for (size_t i = from; i < to; ++i)
            for (char c : alphabet) out.push_back(out[i] + c);
        from = to;
    }
    return out;
}

TEST(MatchMask, AgreesWithTheRecursiveDefinitionOnAllShortInputs) {
    // Four mask characters up to length 5 give 1365 masks, and three text characters up to length
    // 4 give 121 texts, so both case modes together make 330330 comparisons. Letters of both cases
    // are there so that folding is tried too.
    const auto masks = AllStrings("a*?B", 5);
    const auto texts = AllStrings("abA", 4);
    for (bool cs : {false, true})
        for (const auto& m : masks)
            for (const auto& t : texts)
                ASSERT_EQ(MatchMask(t.c_str(), m.c_str(), cs), ReferenceMatch(t.c_str(), m.c_str(), cs))
                    << "text '" << t << "' mask '" << m << "' case " << cs;
}

TEST(MatchMask, NamedCases) {
    struct Case {
        const char* text;
        const char* mask;
        bool caseSensitive;
        bool expected;
    };
    const Case cases[] = {
        {"", "*", false, true},
        {"", "**", false, false},
        {"", "", false, true},
        {"a", "", false, false},
        {"", "?", false, false},
        {"Report.TXT", "*.txt", false, true},
        {"Report.TXT", "*.txt", true, false},
        {"MAIL.Txt", "m*.TXT", false, true},
        {"ab", "a**", false, true},
        {"a", "a**", false, false},
        {"abc", "a?c", true, true},
        {"abcd", "a?c", true, false},
        {"user@example.com", "*@*.com", false, true},
        {"user@example.org", "*@*.com", false, false},
        {"\xC9t\xE9", "\xC9*", true, true}, // bytes of 128 and more match as themselves
        {"\xE9", "\xC9", false, false},     // only ASCII letters fold
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchMask(c.text, c.mask, c.caseSensitive), c.expected)
            << "text '" << c.text << "' mask '" << c.mask << "'";
}

// The text holds no "b", so the match can fail only at the last star. Trying each way to place the
// 40 stars before it would not end in any useful time.
TEST(MatchMask, ManyStarsAgainstALongTextFinish) {
    std::string mask;
    for (int i = 0; i < 40; ++i) mask += "*a";
    mask += "*b";
    const std::string text(20000, 'a');
    EXPECT_FALSE(MatchMask(text.c_str(), mask.c_str(), true));
    EXPECT_TRUE(MatchMask((text + "b").c_str(), mask.c_str(), true));
    EXPECT_TRUE(MatchMask((text + "B").c_str(), mask.c_str(), false));
}

TEST(MatchMask, TextsEndAtTheFirstNul) {
    using namespace std::string_view_literals;
    // The view literals carry the bytes after the NUL, so the matcher has to cut them off itself,
    // in the text and in the mask. A null pointer counts as an empty text.
    EXPECT_TRUE(MatchMask("abc\0xyz"sv, "abc"sv, true));
    EXPECT_FALSE(MatchMask("abc\0xyz"sv, "*z"sv, true));
    EXPECT_TRUE(MatchMask("abc"sv, "a*\0zzz"sv, true));
    EXPECT_TRUE(MatchMask(nullptr, "*", true));
    EXPECT_TRUE(MatchMask(nullptr, nullptr, true));
    EXPECT_FALSE(MatchMask("a", nullptr, true));
}

// This path differs from MatchMask in two ways: bytes after a NUL count, so "a\0b" and "a\0c" are
// unequal, and accented letters fold as well as ASCII ones.
TEST(MatchWildcard, WithoutWildcardsComparesWholeTexts) {
    struct Case {
        std::string text, mask;
        bool caseSensitive, expected;
    };
    const Case cases[] = {
        {"Inbox", "inbox", false, true},
        {"Inbox", "inbox", true, false},
        {"Inbox", "Inbox", true, true},
        {"\xC9" "cole", "\xE9" "COLE", false, true}, // "École" and "éCOLE" by the locale
        {"\xE9" "cole", "ecole", false, false},        // an accent is not a case
        {std::string("a\0b", 3), std::string("a\0c", 3), true, false},
        {"", "", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchWildcard(c.text, c.mask, c.caseSensitive), c.expected)
            << "text '" << c.text << "' mask '" << c.mask << "'";
}

TEST(MatchWildcard, WithWildcardsUsesTheMaskMatcher) {
    EXPECT_TRUE(MatchWildcard("Notes.TXT", "*.txt", false));
    EXPECT_FALSE(MatchWildcard("Notes.TXT", "*.txt", true));
    EXPECT_TRUE(MatchWildcard("x", "?", true));
    EXPECT_FALSE(MatchWildcard("", "**", false));
}

TEST(HasWildcards, FindsStarOrQuestionMark) {
    EXPECT_TRUE(HasWildcards("a*"));
    EXPECT_TRUE(HasWildcards("?"));
    EXPECT_FALSE(HasWildcards("abc"));
    EXPECT_FALSE(HasWildcards(""));
}

// Only the bare name is reserved, in either case. The number must be one digit from 1 to 9, so
// COM10, LPT0 and COM stay as they are, and so does CON.txt with its extension.
TEST(ReservedNames, EscapeAndTest) {
    struct Case {
        const char* name;
        const char* escaped;
        bool reserved;
    };
    const Case cases[] = {
        {"com1", "com1@", true},  {"COM10", "COM10", false}, {"Nul", "Nul@", true},
        {"lpt9", "lpt9@", true},  {"LPT0", "LPT0", false},   {"CON.txt", "CON.txt", false},
        {"aux", "aux@", true},    {"prn", "prn@", true},     {"", "", false},
        {"CO", "CO", false},      {"COM", "COM", false},
    };
    for (const auto& c : cases) {
        std::string n = c.name;
        EscapeReservedName(n);
        EXPECT_EQ(n, c.escaped);
        EXPECT_EQ(IsReservedName(c.name), c.reserved) << c.name;
    }
}

TEST(ReservedNames, TableLivesFromUnitStartToEnd) {
    ASSERT_TRUE(IsReservedName("CON"));
    FiniWildcardsUnit();
    // With the table gone nothing is reserved, and escaping leaves the name alone.
    EXPECT_FALSE(IsReservedName("CON"));
    std::string n = "con";
    EscapeReservedName(n);
    EXPECT_EQ(n, "con");
    InitWildcardsUnit();
    EXPECT_TRUE(IsReservedName("CON"));
}

TEST(ReservedNames, ReadersOnOtherThreadsNeverSeeTheTableFreedByTheUnitsEnd) {
    std::atomic<bool> stop{false}, wrong{false};
    std::atomic<int64_t> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // "LPT10" is not reserved whether the table is there or not, so a true answer means a
            // bad read. The answer for "lpt9" depends on the moment and is ignored.
            if (IsReservedName("LPT10")) wrong = true;
            IsReservedName("lpt9");
            reads.fetch_add(1);
            reads.notify_all();
        }
    });
    // Blocks until the reader has finished at least one lookup, so that the rounds below run
    // against a live reader.
    reads.wait(0);
    for (int i = 0; i < 3000; ++i) {
        FiniWildcardsUnit();
        InitWildcardsUnit();
    }
    stop = true;
    reader.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_TRUE(IsReservedName("CON"));
}

} // namespace
} // namespace corvane
