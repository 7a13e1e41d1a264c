#include <gtest/gtest.h>

#include <clocale>

#include "platform/CodePage.h"

using namespace corvane;

TEST(CodePage, EveryAnsiByteRoundTripsThroughUtf16AndUtf8) {
    for (int b = 0; b < 256; ++b) {
        const std::string s(1, static_cast<char>(b));
        const std::u16string w = AnsiToWide(s);
        ASSERT_EQ(w.size(), 1u) << b;
        EXPECT_EQ(WideToAnsi(w), s) << b;
        EXPECT_TRUE(IsValidUtf8(AnsiToUtf8(s))) << b;
        EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(s)), s) << b;
        EXPECT_EQ(Utf8ToWideStrict(AnsiToUtf8(s)), w) << b;
    }
}

TEST(CodePage, HighBlockMapsToItsUnicodeCharacters) {
    struct Case {
        unsigned char Byte;
        char16_t Wide;
    };
    const Case cases[] = {
        {0x80, 0x20AC}, {0x82, 0x201A}, {0x83, 0x0192}, {0x8A, 0x0160}, {0x8C, 0x0152},
        {0x8E, 0x017D}, {0x91, 0x2018}, {0x96, 0x2013}, {0x99, 0x2122}, {0x9F, 0x0178},
        // The five undefined bytes keep their value.
        {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x9D, 0x009D},
        {0x7F, 0x007F}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnsiToWide(std::string(1, static_cast<char>(c.Byte)))[0], c.Wide) << int(c.Byte);
        EXPECT_EQ(WideToAnsi(std::u16string(1, c.Wide)), std::string(1, static_cast<char>(c.Byte)));
    }
    EXPECT_EQ(AnsiToUtf8("\x80 \xE9"), "\xE2\x82\xAC \xC3\xA9");
}

TEST(CodePage, CharactersOutsideTheCodePageBecomeQuestionMarks) {
    EXPECT_EQ(WideToAnsi(u"a\u0100b\u4E2D"), "a?b?");
    EXPECT_EQ(WideToAnsi(u"\U0001F600"), "?");         // one character, one mark
    EXPECT_EQ(WideToAnsi(std::u16string{0xD800, u'x'}), "?x");  // lone surrogate
    EXPECT_EQ(Utf8ToAnsi("\xC4\x80\xE2\x82\xAC\xFF"), "?\x80?");
}

TEST(CodePage, Utf8DecodingResynchronisesAfterInvalidBytes) {
    constexpr char16_t R = 0xFFFD;
    struct Case {
        const char* Name;
        std::string In;
        std::u16string Out;
        bool Valid;
    };
    const Case cases[] = {
        {"empty", "", u"", true},
        {"ascii", "Az", u"Az", true},
        {"two-byte", "\xC3\xA9", u"\u00E9", true},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC", true},
        {"last BMP", "\xEF\xBF\xBF", u"\uFFFF", true},
        {"four-byte", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, true},
        {"highest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, true},
        {"overlong NUL", std::string("\xC0\x80"), {R, R}, false},
        {"overlong two-byte", "\xC1\xBF", {R, R}, false},
        {"overlong three-byte", "\xE0\x80\xAF", {R, R, R}, false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", {R, R, R, R}, false},
        {"encoded surrogate", "\xED\xA0\x80", {R, R, R}, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}, false},
        {"lead F5", "\xF5\x80\x80\x80", {R, R, R, R}, false},
        {"lone continuation", "a\x80z", {u'a', R, u'z'}, false},
        {"byte FF", "\xFF", {R}, false},
        {"truncated at end", "a\xE2\x82", {u'a', R, R}, false},
        {"truncated before ascii", "\xE2\x82" "A", {R, R, u'A'}, false},
        {"truncated four-byte", "\xF0\x9F\x98" "\xC3\xA9", {R, R, R, 0xE9}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWideStrict(c.In), c.Out) << c.Name;
        EXPECT_EQ(IsValidUtf8(c.In), c.Valid) << c.Name;
    }
}

TEST(CodePage, Utf8EncodingOfSurrogates) {
    EXPECT_EQ(WideToUtf8(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(WideToUtf8(std::u16string{0xD83D}), "\xEF\xBF\xBD");
    EXPECT_EQ(WideToUtf8(std::u16string{0xDE00, 0xD83D, u'a'}), "\xEF\xBF\xBD\xEF\xBF\xBD" "a");
    EXPECT_EQ(WideToUtf8(std::u16string{0xD83D, u'a'}), "\xEF\xBF\xBD" "a");
}

TEST(CodePage, AppendUtf8WritesOnlyWellFormedSequences) {
    struct Case {
        char32_t Cp;
        std::string Out;
    };
    const Case cases[] = {
        {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        // Not encodable: a surrogate or a value beyond the last code point.
        {0xD800, "\xEF\xBF\xBD"}, {0xDFFF, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"},
        {0x7FFFFFFF, "\xEF\xBF\xBD"}, {0xFFFFFFFF, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        AppendUtf8(out, c.Cp);
        EXPECT_EQ(out, "x" + c.Out) << std::hex << uint32_t(c.Cp);
        EXPECT_TRUE(IsValidUtf8(out)) << std::hex << uint32_t(c.Cp);
    }
}

TEST(CodePage, EveryCodePointRoundTripsThroughUtf8) {
    std::u16string w;
    for (char32_t c = 1; c < 0x10000; ++c)
        if (c < 0xD800 || c > 0xDFFF) w += static_cast<char16_t>(c);
    for (char32_t c = 0x10000; c <= 0x10FFFF; c += 0x3FF) {
        w += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        w += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    const std::string u = WideToUtf8(w);
    EXPECT_TRUE(IsValidUtf8(u));
    EXPECT_EQ(Utf8ToWideStrict(u), w);
}

TEST(CodePage, WideCaseIgnoresTheEnvironmentLocale) {
    // The process locale stays "C", where towlower knows only ASCII.
    std::setlocale(LC_ALL, "C");
    struct Case {
        char16_t Lower, Upper;
    };
    const Case pairs[] = {
        {u'a', u'A'}, {0xE4, 0xC4}, {0xFF, 0x178}, {0x161, 0x160}, {0x3C3, 0x3A3}, {0x436, 0x416},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(WideLowerChar(p.Upper), p.Lower) << int(p.Upper);
        EXPECT_EQ(WideUpperChar(p.Lower), p.Upper) << int(p.Lower);
    }
    EXPECT_EQ(WideUpperCase(u"stra\u00DFe 1\u20AC"), u"STRA\u00DFE 1\u20AC");
    EXPECT_EQ(WideLowerCase(u"\u00C9T\u00C9"), u"\u00E9t\u00E9");
    // Surrogate halves are never mapped on their own.
    const std::u16string pair{0xD801, 0xDC00};
    EXPECT_EQ(WideLowerCase(pair), pair);
    EXPECT_EQ(WideUpperCase(pair), pair);
}
