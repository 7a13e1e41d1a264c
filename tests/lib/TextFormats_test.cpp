#include <gtest/gtest.h>

#include <string>

#include "lib/TextFormats.h"

using namespace corvane;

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
