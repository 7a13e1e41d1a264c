/*
 * Checks percent encoding and decoding of URLs, the script-style %uXXXX escape, and the search for
 * a URL inside a text. Fixed tables pin down the edge cases; a second encoder test compares all
 * 256 byte values with a rule written out in the test itself, and a round trip then feeds the
 * encoders' output to URLDecode. Functions that also come with an output string are called in both
 * forms, with old text in the string to show that it is replaced.
 */
#include "lib/URLCoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace corvane {
namespace {

using namespace std::string_literals;

TEST(URLEncode, KeepsOnlySafeCharacters) {
    // The fields are std::string and the row with a zero byte uses the s suffix, because a plain
    // literal would end at that byte.
    struct Case {
        std::string text, plain, plus, strict;
    };
    const Case cases[] = {
        {"a b/c", "a%20b/c", "a+b/c", "a%20b%2Fc"},
        {"A-z.0_9", "A-z.0_9", "A-z.0_9", "A-z.0_9"},
        {"~+%&=?", "%7E%2B%25%26%3D%3F", "%7E%2B%25%26%3D%3F", "%7E%2B%25%26%3D%3F"},
        {"\xC3\xA9\xFF", "%C3%A9%FF", "%C3%A9%FF", "%C3%A9%FF"},
        {"a\0b"s, "a%00b", "a%00b", "a%00b"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(URLEncode(c.text, false), c.plain);
        EXPECT_EQ(URLEncode(c.text, true), c.plus);
        EXPECT_EQ(URLEncodeStrict(c.text), c.strict);
        // Appended after what the text already holds, as URLEncode gives it.
        std::string appended = "k=a%20b;";
        // The text already there must not be encoded again, or its %20 would turn into %2520.
        AppendURLEncoded(appended, c.text);
        EXPECT_EQ(appended, "k=a%20b;" + c.plain);
    }
    std::string r = "old";
    URLEncode("a b", true, r);
    EXPECT_EQ(r, "a+b");
    URLEncodeStrict("a/b", r);
    EXPECT_EQ(r, "a%2Fb");
}

// Incomplete or invalid escapes are kept as text, except that a %u with one to three characters
// after it loses its percent sign. The pair D83D and DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 =
// U+1F600, while a surrogate without its partner becomes U+FFFD and what follows it is still
// decoded.
TEST(URLDecode, EscapesAndWhatIsNotOne) {
    struct Case {
        std::string text;
        bool keepPlus;
        std::string expected;
    };
    const Case cases[] = {
        {"%41%zz%u00e9+", false, "A%zz\xC3\xA9 "},
        {"%41%zz%u00e9+", true, "A%zz\xC3\xA9+"},
        {"%", false, "%"},
        {"%4", false, "%4"},
        {"ab%", false, "ab%"},
        {"%4g", false, "%4g"},
        {"%g4", false, "%g4"},
        {"%2B", false, "+"},                       // an encoded plus stays a plus
        {"%00", false, "\0"s},
        {"%u", false, "%u"},                       // fewer than two after "%"
        {"%u12", false, "u12"},                    // fewer than four after "%u": "%" dropped
        {"%u123", false, "u123"},
        {"%u20AC", false, "\xE2\x82\xAC"},
        {"%u0041", false, "A"},
        {"%uZZZZ", false, "%uZZZZ"},
        {"%u12G4x", false, "%u12G4x"},
        {"%uD83D%uDE00", false, "\xF0\x9F\x98\x80"}, // a surrogate pair
        {"%uD83D", false, "\xEF\xBF\xBD"},          // a lone surrogate
        {"%uD83Dx", false, "\xEF\xBF\xBDx"},
        {"%uDE00%uD83D", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%uD83D%u0041", false, "\xEF\xBF\xBD" "A"},
        {"%U0041", false, "%U0041"},                // only a lower-case "u" starts a wide escape
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(URLDecode(c.text, c.keepPlus), c.expected) << c.text;
        std::string r = "old";
        URLDecode(c.text, c.keepPlus, r);
        EXPECT_EQ(r, c.expected);
    }
}

TEST(URLEncode, EveryByteAsTheRuleSays) {
    // The rule byte by byte: letters, digits and "-._" as they are, "/"
    // except in the strict form, a blank as "+" when asked, the rest as
    // "%" and two upper-case hex digits.
    const auto expected = [](unsigned char B, bool Plus, bool Strict) -> std::string {
        if ((B >= '0' && B <= '9') || (B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || B == '-' || B == '.' ||
            B == '_' || (B == '/' && !Strict))
            return std::string(1, static_cast<char>(B));
        if (B == ' ' && Plus) return "+";
        // Room for the percent sign, two digits and the closing zero: byte 0x0A gives %0A.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", B);
        return hex;
    };
    std::string all, plain, plus, strict;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        const std::string one(1, static_cast<char>(c));
        EXPECT_EQ(URLEncode(one, false), expected(c, false, false)) << b;
        EXPECT_EQ(URLEncode(one, true), expected(c, true, false)) << b;
        EXPECT_EQ(URLEncodeStrict(one), expected(c, false, true)) << b;
        all += one;
        plain += expected(c, false, false);
        plus += expected(c, true, false);
        strict += expected(c, false, true);
    }
    // A text of mixed bytes: the sizes of kept and encoded bytes add up.
    EXPECT_EQ(URLEncode(all, false), plain);
    // Plain form keeps 66 bytes and triples 190, which makes 636 characters. Here the blank
    // shrinks from three to one, giving 634; the strict form also encodes the slash and has 638.
    EXPECT_EQ(URLEncode(all, true), plus);
    EXPECT_EQ(URLEncodeStrict(all), strict);
}

TEST(URLDecode, UndoesBothEncodersForEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(URLDecode(URLEncode(all, false)), all);
    // This works with the default of turning a plus into a blank, since a real plus was encoded as
    // %2B and cannot be mistaken for one.
    EXPECT_EQ(URLDecode(URLEncode(all, true)), all);
    EXPECT_EQ(URLDecode(URLEncodeStrict(all)), all);
}

// Characters beyond ASCII are written as UTF-16 units and not as UTF-8 bytes: C3 A9 becomes
// %u00E9, where URLEncode gives %C3%A9. A character above U+FFFF takes two escapes, and an invalid
// byte becomes %uFFFD.
TEST(EscapeUnicodeText, ScriptEscapeForm) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"\xC3\xA9!", "%u00E9%21"},
        {"a/b c-d.e_f", "a/b%20c-d.e_f"},
        {"\xF0\x9F\x98\x80", "%uD83D%uDE00"},
        {"\xE2\x82\xAC", "%u20AC"},
        {"a\xFF", "a%uFFFD"},
        {"\x7F\x01", "%7F%01"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeUnicodeText(c.text), c.expected) << c.text;
}

TEST(ExtractURL, FindsTheFirstURL) {
    struct Case {
        std::string text, prefix;
        int32_t start;
        bool whole;
        std::string expected;
        int32_t endPos;
    };
    const std::string mail = "see http://www.example.com/path?q=1 now";
    const Case cases[] = {
        {mail, "", 0, false, "http://www.example.com", 26},
        {mail, "", 0, true, "http://www.example.com/path?q=1", 35},
        {"Go to HTTP://Example.COM/x", "", 0, false, "HTTP://Example.COM", 24},
        {"<a href=\"http://a.b/c%20d\">", "", 0, true, "http://a.b/c d", 25},
        {"line http://a.b/x\nnext", "", 0, true, "http://a.b/x", 17},
        {"go http://a.b/", "", 0, false, "http://a.b/", 14}, // terminator in the last byte
        {"x http://", "", 0, false, "http://", 9},
        {"only https://s.example/x", "https://", 0, false, "https://s.example", 22},
        {"only https://s.example/x", "", 0, false, "", 0},
        {"no link here", "", 0, false, "", 0},
        {"", "", 0, false, "", 0},
        {"  http://a.b/c", "", 3, false, "http://a.b", 12},  // Start given: not searched
        {"http://a.b/c\r\nx", "", 0, true, "http://a.b/c", 13}, // the URL is trimmed
        {"http://a.b", "", 99, false, "", 99},
    };
    for (const auto& c : cases) {
        // No row expects -1, so a call that leaves the end position unset fails.
        int32_t end = -1;
        EXPECT_EQ(ExtractURL(c.text, c.prefix, c.start, c.whole, &end), c.expected) << c.text;
        EXPECT_EQ(end, c.endPos) << c.text;
    }
    std::string r = "old";
    // The end position is optional and may be null.
    ExtractURL(mail, "", 0, false, nullptr, r);
    EXPECT_EQ(r, "http://www.example.com");
}

} // namespace
} // namespace corvane
