/*
 * Checks that HTML and RTF are reduced to plain UTF-8 text with CR LF line ends. Tables of input
 * and expected output pass through HTMLToText and RTFToText row by row, and a failing row prints
 * its input. The last test builds its RTF from single bytes instead and encodes the expected
 * characters with a small UTF-8 writer of its own, so the expectation does not lean on the
 * converter.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/TextFormats.h"

using namespace corvane;

// Line ends come from br tags and closing tr tags. Paragraph tags and the CR LF of the source add
// nothing, which is why One and Two join.
TEST(TextFormats, HTMLToText) {
    const struct {
        const char *Html, *Text;
    } cases[] = {
        {"Hello<br>World&nbsp;&amp;  more", "Hello\r\nWorld & more"},
        {"<p>One</p>\r\n<p>Two<BR/>Three<br />Four</p>", "OneTwo\r\nThree\r\nFour"},
        {"<table><tr><td>a</td></tr><tr><td>b</td></TR></table>", "a\r\nb\r\n"},
        {"x &lt;y&gt; &eacute; &#233;", "x <y> \xC3\xA9 \xC3\xA9"},
        {"a    b", "a b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HTMLToText(c.Html), c.Text) << c.Html;
    // A charset converts the text to UTF-8 before entities are decoded.
    EXPECT_EQ(HTMLToText("<b>caf\xE9</b> &amp;", "iso-8859-1"), "caf\xC3\xA9 &");
}

TEST(TextFormats, RTFToText) {
    const struct {
        const char *Rtf, *Text;
    } cases[] = {
        {"plain text {\\b not rtf}", "plain text {\\b not rtf}"},
        {"{\\rtf1\\ansi Hello\\par World}", "Hello\r\nWorld"},
        {"{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}{\\colortbl ;\\red255\\green0\\blue0;}"
         "{\\*\\generator Riched20 10.0.19041}\\viewkind4\\uc1\\pard\\f0\\fs20 First line\\par\r\n"
         "{\\b bold} and \\cf1 red\\cf0 .\\par\r\n}",
         "First line\r\nbold and red.\r\n"},
        {"{\\rtf1 caf\\'e9 \\'80uro}", "caf\xC3\xA9 \xE2\x82\xACuro"},
        {"{\\rtf1 caf\\u233?s \\u-3913\\'3f}", "caf\xC3\xA9s \xEF\x82\xB7"},
        {"{\\rtf1\\uc0 x\\u233 y}", "x\xC3\xA9y"},
        {"{\\rtf1 \\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
        {"{\\rtf1 a\\tab b\\line c\\{d\\}e\\\\f\\~g}", "a\tb\r\nc{d}e\\f g"},
        {"{\\rtf1 semi;colon text;}", "semi;colon text;"},
        {"{\\rtf1 \\pard\\plain after}tail", "aftertail"},
        {"{\\rtf1 cut\\'4", "cut"},
        {"{\\rtf1 end\\", "end"},
    };
    for (const auto& c : cases) EXPECT_EQ(RTFToText(c.Rtf), c.Text) << c.Rtf;
    // Deep nesting and a long text are read without recursion.
    const std::string deep = "{\\rtf1 " + std::string(100000, '{') + "x" + std::string(100000, '}') + "}";
    EXPECT_EQ(RTFToText(deep), "x");
}

// The bytes 0x80 to 0x9F of RTF text are Windows-1252 characters, escaped
// or written as they are; the five the code page leaves free stay C1 codes.
TEST(TextFormats, RTFBytesOfTheUpperHalfAreWindows1252) {
    static const char16_t Upper[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    // Two bytes below 0x800, three from there on: 0x20AC gives E2 82 AC. A one-byte form is not
    // needed, as the smallest table entry is 0x0081.
    auto Utf8 = [](char16_t c) {
        std::string r;
        if (c < 0x800) {
            r += static_cast<char>(0xC0 | (c >> 6));
        } else {
            r += static_cast<char>(0xE0 | (c >> 12));
            r += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        r += static_cast<char>(0x80 | (c & 0x3F));
        return r;
    };
    static const char Hex[] = "0123456789abcdef";
    for (int b = 0x80; b <= 0x9F; ++b) {
        const std::string expected = "<" + Utf8(Upper[b - 0x80]) + ">";
        // High digit first: 0x93 is written \'93 and must give Upper[19], which is 0x201C.
        const std::string escaped = std::string("{\\rtf1\\ansi\\ansicpg1252 <\\'") + Hex[b >> 4] + Hex[b & 15] + ">}";
        EXPECT_EQ(RTFToText(escaped), expected) << escaped;
        // No code page is named here, so Windows-1252 must also hold by default.
        const std::string raw = std::string("{\\rtf1 <") + static_cast<char>(b) + ">}";
        EXPECT_EQ(RTFToText(raw), expected) << b;
    }
}
