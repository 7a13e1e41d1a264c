#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Collation.h"
#include "platform/SysUtils.h"

using namespace corvane;

namespace {

int Sign(int32_t v) { return (v > 0) - (v < 0); }

std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }

// Short texts over all bytes, weighted towards letters, digits and ligatures.
std::vector<std::string> SampleTexts(size_t count, uint32_t seed) {
    static const std::string favoured = "aAbBeEsSzZ09 -\xE0\xC0\xE6\xC6\xDF\x9C\x8C\xFF\x9F\xE9\xC9\xB9";
    std::mt19937 rng(seed);
    std::vector<std::string> r;
    for (int b = 0; b < 256; ++b) r.push_back(Byte(b));
    r.push_back("");
    while (r.size() < count) {
        std::string s;
        const size_t len = rng() % 5;
        for (size_t i = 0; i < len; ++i)
            s += (rng() % 3) ? favoured[rng() % favoured.size()] : static_cast<char>(rng() % 256);
        r.push_back(s);
    }
    return r;
}

} // namespace

TEST(Collation, OrderedPairs) {
    struct Case {
        std::string Less, More;
        bool CaseOnly;  // equal ignoring case: only AnsiCompareStr orders them
    };
    const Case cases[] = {
        {"", "a", false},
        {"ab", "abc", false},
        {"a", "\xE0", false},          // a < à
        {"\xE0", "b", false},          // à < b
        {"\xE0" "a", "ab", false},     // accents weigh less than letters further on
        {"ae", "\xE1" "e", false},
        {"\xE1" "e", "\xE6", false},   // ligature after its accented pairs
        {"\xE6", "af", false},
        {"\x9C", "of", false},
        {"ss", "\xDF", false},
        {"\xDF", "st", false},
        {"e", "\xE9", false},
        {"\xE9", "f", false},
        {"\xE4", "Z", false},
        {"\xFF", "z", false},
        {"\x9F", "z", false},
        {"\x9A", "t", false},
        {"z", "\xFE", false},
        {"\x01", "\t", false},         // control codes before white space
        {"\t", " ", false},
        {" ", "'", false},             // white space before punctuation
        {"-", "!", false},
        {"~", "+", false},
        {"!", "0", false},             // punctuation before digits
        {"\x80", "0", false},
        {"1", "\xB9", false},
        {"\xB9", "2", false},
        {"9", "\xBD", false},
        {"\xBD", "a", false},          // digits before letters
        {"a10", "a9", false},
        {"a", "A", true},              // lower case first
        {"aB", "Ab", true},            // case counts only after the whole text
        {"\xE9", "\xC9", true},
        {"\xFF", "\x9F", true},
        {"\x9C", "\x8C", true},
    };
    for (const auto& c : cases) {
        EXPECT_LT(AnsiCompareStr(c.Less, c.More), 0) << c.Less << " | " << c.More;
        EXPECT_GT(AnsiCompareStr(c.More, c.Less), 0) << c.Less << " | " << c.More;
        if (c.CaseOnly) {
            EXPECT_EQ(AnsiCompareText(c.Less, c.More), 0) << c.Less << " | " << c.More;
            EXPECT_TRUE(AnsiSameText(c.Less, c.More));
        } else {
            EXPECT_LT(AnsiCompareText(c.Less, c.More), 0) << c.Less << " | " << c.More;
            EXPECT_LT(AnsiCompareText(AnsiUpperCase(c.Less), c.More), 0) << c.Less << " | " << c.More;
        }
    }
}

TEST(Collation, CaseMapping) {
    EXPECT_EQ(AnsiUpperCase("abz \xE0\xE9\xFE\x9A\x9C\x9E\xFF \xDF\xB5\xAA\xBA\x83\xF7"),
              "ABZ \xC0\xC9\xDE\x8A\x8C\x8E\x9F \xDF\xB5\xAA\xBA\x83\xF7");
    EXPECT_EQ(AnsiLowerCase("ABZ \xC0\xC9\xDE\x8A\x8C\x8E\x9F \xD7"),
              "abz \xE0\xE9\xFE\x9A\x9C\x9E\xFF \xD7");
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const char lo = AnsiLowerChar(c), up = AnsiUpperChar(c);
        EXPECT_TRUE(lo == c || up == c) << b;  // no byte is changed both ways
        if (lo != c) {
            EXPECT_EQ(AnsiUpperChar(lo), c) << b;
        }
        if (up != c) {
            EXPECT_EQ(AnsiLowerChar(up), c) << b;
        }
        if (b < 128) {
            EXPECT_EQ(std::string(1, up), UpperCase(std::string(1, c))) << b;
        }
    }
}

// Texts are lowered eight bytes at a time: every byte, at every place of a
// word and in the tail after the last whole word, among ASCII neighbours
// (the word-wise road) and with a byte of 0x80 and up in its word (the
// table's road), lowers as it does alone.
TEST(Collation, LoweringWholeTextsMatchesEachByteAlone) {
    for (const char filler : {'a', 'Q', '\xC9'}) {
        for (size_t length : {1u, 7u, 8u, 9u, 13u, 16u, 19u}) {
            for (size_t at = 0; at < length; ++at) {
                for (int b = 0; b < 256; ++b) {
                    std::string text(length, filler);
                    text[at] = static_cast<char>(b);
                    std::string ansi, ascii = text;
                    for (const char c : text) ansi += AnsiLowerChar(c);
                    for (char& c : ascii)
                        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                    ASSERT_EQ(AnsiLowerCase(text), ansi) << b << " at " << at << " of " << length;
                    std::string assigned = "kept room";
                    AssignAnsiLowerCase(assigned, text);
                    ASSERT_EQ(assigned, ansi) << b << " at " << at << " of " << length;
                    std::string inPlace = text;
                    LowerAsciiInPlace(inPlace.data(), inPlace.size());
                    ASSERT_EQ(inPlace, ascii) << b << " at " << at << " of " << length;
                }
            }
        }
    }
}

TEST(Collation, IgnoringCaseEqualityIsEqualityOfLowerCase) {
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const std::string x = Byte(a), y = Byte(b);
            ASSERT_EQ(AnsiCompareText(x, y) == 0, AnsiLowerCase(x) == AnsiLowerCase(y)) << a << " " << b;
            ASSERT_EQ(AnsiCompareStr(x, y) == 0, a == b) << a << " " << b;
        }
    const auto texts = SampleTexts(3000, 7);
    std::mt19937 rng(11);
    for (int i = 0; i < 200000; ++i) {
        const auto& x = texts[rng() % texts.size()];
        const auto& y = texts[rng() % texts.size()];
        ASSERT_EQ(AnsiCompareText(x, y) == 0, AnsiLowerCase(x) == AnsiLowerCase(y)) << x << " | " << y;
        ASSERT_EQ(AnsiSameText(x, y), AnsiLowerCase(x) == AnsiLowerCase(y)) << x << " | " << y;
        ASSERT_EQ(AnsiCompareStr(x, y) == 0, x == y) << x << " | " << y;
    }
    EXPECT_TRUE(AnsiSameText("\xC6" "SOP \x8C" "UVRE", "\xE6sop \x9Cuvre"));
    EXPECT_FALSE(AnsiSameText("\xDF", "ss"));
    EXPECT_FALSE(AnsiSameText("\xE6", "ae"));
}

TEST(Collation, IsAStrictWeakOrder) {
    using Compare = int32_t (*)(std::string_view, std::string_view);
    const auto texts = SampleTexts(2000, 3);
    for (Compare cmp : {&AnsiCompareText, &AnsiCompareStr}) {
        // Every pair of bytes and of sample texts: antisymmetric and reflexive.
        for (const auto& x : texts)
            for (const auto& y : texts)
                ASSERT_EQ(Sign(cmp(x, y)), -Sign(cmp(y, x))) << x << " | " << y;
        // Transitivity of both "less" and "equal" on random triples.
        std::mt19937 rng(5);
        for (int i = 0; i < 300000; ++i) {
            const auto& a = texts[rng() % texts.size()];
            const auto& b = texts[rng() % texts.size()];
            const auto& c = texts[rng() % texts.size()];
            const int ab = Sign(cmp(a, b)), bc = Sign(cmp(b, c)), ac = Sign(cmp(a, c));
            if (ab <= 0 && bc <= 0) {
                ASSERT_LE(ac, 0) << a << " | " << b << " | " << c;
            }
            if (ab == 0 && bc == 0) {
                ASSERT_EQ(ac, 0) << a << " | " << b << " | " << c;
            }
        }
    }
}

TEST(Collation, SortingAllTwoByteTextsGivesAConsistentOrder) {
    std::vector<std::string> all;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) all.push_back(Byte(a) + Byte(b));
    std::sort(all.begin(), all.end(),
              [](const std::string& x, const std::string& y) { return AnsiCompareStr(x, y) < 0; });
    for (size_t i = 1; i < all.size(); ++i) ASSERT_LT(AnsiCompareStr(all[i - 1], all[i]), 0) << i;
    std::mt19937 rng(9);
    for (int n = 0; n < 100000; ++n) {
        size_t i = rng() % all.size(), j = rng() % all.size();
        if (i > j) std::swap(i, j);
        if (i != j) {
            ASSERT_LT(AnsiCompareStr(all[i], all[j]), 0) << all[i] << " | " << all[j];
        }
    }
}

// Everything the locale could sway: byte case mapping, the byte order and
// the wide case mapping of every BMP unit.
std::string LocaleSensitiveResults() {
    std::string r;
    for (int a = 0; a < 256; ++a) {
        r += AnsiLowerChar(static_cast<char>(a));
        r += AnsiUpperChar(static_cast<char>(a));
        for (int b = 0; b < 256; ++b) {
            r += static_cast<char>('1' + Sign(AnsiCompareStr(Byte(a), Byte(b))));
            r += static_cast<char>('1' + Sign(AnsiCompareText(Byte(a), Byte(b))));
        }
    }
    for (char32_t c = 0; c < 0x10000; ++c) {
        const std::u16string w(1, static_cast<char16_t>(c));
        r += WideToUtf8(WideLowerCase(w)) + WideToUtf8(WideUpperCase(w));
    }
    return r;
}

TEST(Collation, TheEnvironmentLocaleChangesNothing) {
    std::setlocale(LC_ALL, "C");
    const std::string inC = LocaleSensitiveResults();
    EXPECT_EQ(AnsiCompareText("\xE9", "F"), -1);  // é with e, whatever the locale
    struct TSaved {
        const char* Name;
        bool Set;
        std::string Value;
    } saved[] = {{"LC_ALL", false, ""}, {"LANG", false, ""}};
    for (auto& v : saved)
        if (const char* e = std::getenv(v.Name)) v.Set = true, v.Value = e;
    for (const char* name : {"C.UTF-8", "POSIX", "C.utf8"}) {
        setenv("LC_ALL", name, 1);
        setenv("LANG", name, 1);
        std::setlocale(LC_ALL, "");
        EXPECT_EQ(LocaleSensitiveResults(), inC) << name;
        std::setlocale(LC_ALL, name);
        EXPECT_EQ(LocaleSensitiveResults(), inC) << name;
    }
    for (const auto& v : saved)
        if (v.Set) setenv(v.Name, v.Value.c_str(), 1);
        else unsetenv(v.Name);
    std::setlocale(LC_ALL, "C");
}
