/*
 * Checks the text layer below the XML tree: escaping and unescaping, a scanner that walks through
 * a document item by item or tag by tag, attribute reading, HTML tag stripping, and the rules for
 * names and booleans. The scanner keeps its place in a TXMLType, which XMLTypeInit must set up
 * with a document and a name before the first call. Most readers unescape what they return unless
 * xetNone is passed.
 */
#include <gtest/gtest.h>

#include "lib/XMLText.h"

using namespace corvane;

// Tabs and line ends become numeric references, so they survive being read back; other control
// bytes such as form feed and NUL become blanks. The third argument leaves apostrophes alone.
TEST(XMLText, EncodeEscapesMarkupAndControlBytes) {
    EXPECT_EQ(EncodeXMLText("a\"b&c'd<e>f"), "a&quot;b&amp;c&apos;d&lt;e&gt;f");
    EXPECT_EQ(EncodeXMLText("it's", xetXML, true), "it's");
    EXPECT_EQ(EncodeXMLText("a\tb\fc\r\n"), "a&#9;b c&#13;&#10;");
    EXPECT_EQ(EncodeXMLText("<raw>&", xetNone), "<raw>&");
    EXPECT_EQ(EncodeXMLText(std::string("x\0y", 3)), "x y");
    EXPECT_EQ(EncodeXMLText("caf\xc3\xa9"), "caf\xc3\xa9");  // high bytes untouched
}

// The markup names match in any case, but accented letters need the exact name, since case tells
// &Eacute; from &eacute;. Numbers may be decimal, or hexadecimal after x, X, $ or 0x: &#$44; is
// 68, the letter D.
TEST(XMLText, DecodeEntitiesTable) {
    struct Case {
        const char* In;
        const char* Out;
    };
    const Case cases[] = {
        {"&amp;lt;", "&lt;"},              // output of a replacement is not decoded again
        {"&AMP; &Lt; &gT; &QUOT; &Apos;", "& < > \" '"},
        {"&nbsp;x&NBSP;", " x "},
        {"&#65;&#x42;&#X43;&#$44;&#0x45;", "ABCDE"},
        {"&Eacute;&eacute;&EACUTE;", "\xc3\x89\xc3\xa9&EACUTE;"},
        {"&iexcl;&yuml;&frac14;&times;", "\xc2\xa1\xc3\xbf\xc2\xbc\xc3\x97"},
        {"&abcdefgh;", "&abcdefgh;"},      // name longer than 7 bytes
        {"&abcdefg;", "&abcdefg;"},        // unknown name stays
        {"&unknown", "&unknown"},
        {"a & b; c", "a & b; c"},
        {"&;lt;", "&;lt;"},                // name ";lt" is not known
        {"&&amp;", "&&"},
        {"x&", "x&"},
        {"&#128512;", "\xf0\x9f\x98\x80"}, // beyond U+FFFF: the whole code point
        {"&#xE9;", "\xc3\xa9"},
        {"&#0;", "\xef\xbf\xbd"},          // forbidden characters become U+FFFD
        {"&#1;&#xD800;&#xFFFF;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"&#9;&#10;&#13;", "\t\n\r"},
        {"&#;", "\xef\xbf\xbd"},           // unreadable number reads as 0
        {"&#65x;", "A"},                   // digits before a stray byte count
        {"&lt&#59;", "<"},                 // the ";" of a replacement ends an earlier name
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeXMLEntities(c.In), c.Out) << c.In;
}

TEST(XMLText, DecodeTextPassesThroughWithoutAmpersandOrWithNone) {
    EXPECT_EQ(DecodeXMLText("&lt;", xetNone), "&lt;");
    EXPECT_EQ(DecodeXMLText("plain"), "plain");
    EXPECT_EQ(DecodeXMLText("&lt;b&gt;"), "<b>");
}

// The time it takes grows linearly with the text: bench/XMLText_bench.cpp.
TEST(XMLText, DecodeOfEntityDenseTextReplacesEveryEntity) {
    std::string text;
    for (int i = 0; i < 400000; ++i) text += "&amp;&#233;x";
    const std::string out = DecodeXMLEntities(text);
    // One round of the input decodes to four bytes: "&", the two bytes of U+00E9, and "x".
    EXPECT_EQ(out.size(), 400000u * 4);
    EXPECT_EQ(out.substr(0, 8), "&\xc3\xa9x&\xc3\xa9x");
    EXPECT_EQ(out.substr(out.size() - 4), "&\xc3\xa9x");
}

TEST(XMLText, EncodeThenDecodeGivesTheText) {
    const std::string samples[] = {"a<b>&c\"d'e", "\t\r\n", "&amp;", "]]>", "caf\xc3\xa9 &#"};
    for (const auto& s : samples) EXPECT_EQ(DecodeXMLText(EncodeXMLText(s)), s);
}

TEST(XMLText, ScannerFindsItemsOfOneName) {
    TXMLType sc;
    std::string v;
    // The name has to match whole, so <ab> is passed over, while the tab after the last "a" still
    // ends its name.
    XMLTypeInit(sc, "<r><a>x</a><ab>no</ab><a/><a\tk='1'>y&amp;z</a></r>", "a");
    ASSERT_TRUE(XMLTypeNextItem(sc, v));
    EXPECT_EQ(v, "x");
    ASSERT_TRUE(XMLTypeNextItem(sc, v));
    EXPECT_EQ(v, "");
    ASSERT_TRUE(XMLTypeNextItem(sc, v));
    EXPECT_EQ(v, "y&z");
    EXPECT_FALSE(XMLTypeNextItem(sc, v));

    // XMLTypeFindItem starts again from the beginning, even though the scan above has run out. The
    // flag asks for the item with its tags.
    ASSERT_TRUE(XMLTypeFindItem(sc, "a", v, true));
    EXPECT_EQ(v, "<a>x</a>");
    ASSERT_TRUE(XMLTypeNextItem(sc, v, true));
    EXPECT_EQ(v, "<a/>");
    ASSERT_TRUE(XMLTypeNextItem(sc, v, true, xetNone));
    EXPECT_EQ(v, "<a\tk='1'>y&amp;z</a>");
    EXPECT_FALSE(XMLTypeFindItem(sc, "zz", v));

    // An item without an end tag is not returned.
    XMLTypeInit(sc, "<a>unterminated", "a");
    EXPECT_FALSE(XMLTypeNextItem(sc, v));
}

TEST(XMLText, GetXMLItemAndItems) {
    const char* doc = "<l><i>1</i><i>2&lt;</i><i/></l>";
    EXPECT_EQ(GetXMLItem(doc, "i"), "1");
    EXPECT_EQ(GetXMLItem(doc, "x"), "");
    // Each item is followed by ";;", the empty last one included, hence the four semicolons at the
    // end. With the last argument true the empty item is left out.
    EXPECT_EQ(GetXMLItems(doc, "i"), "1;;2<;;;;");
    EXPECT_EQ(GetXMLItems(doc, "i", false, xetNone, true), "1;;2&lt;;;");
}

TEST(XMLText, TagScannerAndFirstTagName) {
    TXMLType sc;
    XMLTypeInit(sc, "<a x='1'><b/>t</a>", "");
    std::string tag;
    std::vector<std::string> tags;
    for (bool ok = XMLTypeFirstTag(sc, tag); ok; ok = XMLTypeNextTag(sc, tag)) tags.push_back(tag);
    // The end tag is reported too, with an empty name; the text "t" is not.
    EXPECT_EQ(tags, (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(GetFirstTagName("  <Contact name='x'>"), "Contact");
    EXPECT_EQ(GetFirstTagName("<br/>"), "br");
    EXPECT_EQ(GetFirstTagName("no tag"), "");
}

TEST(XMLText, TagAttributes) {
    EXPECT_EQ(GetTagAttribute("<a name=\"two words\">", "name"), "two words");
    EXPECT_EQ(GetTagAttribute("<a name=bare>", "name"), "");
    EXPECT_EQ(GetTagAttribute("<a v='x&amp;y'>", "v"), "x&y");
    EXPECT_EQ(GetTagAttribute("<a v='x&amp;y'>", "v", xetNone), "x&amp;y");
    EXPECT_EQ(GetTagAttribute("<a\nv='1'>", "v"), "1");  // a line break after the name
    // A quoted value may hold the other kind of quote, and a ">" inside quotes does not end the
    // tag.
    EXPECT_EQ(GetTagAttribute("<a v='q\"' w=\"p'>\"/>", "w"), "p'>");

    TXMLAttributes attrs{{"keep", "me"}};
    ParseTagAttributes("<>", attrs);
    EXPECT_EQ(attrs.size(), 1u);  // too short: untouched
    // A readable tag replaces what the list held, so "keep" is gone. The unquoted z=3 is skipped.
    ParseTagAttributes("<a  x = '1'\ty=\"2\" z=3 />", attrs);
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0].Item, "x");
    EXPECT_EQ(attrs[1].Item, "y");
    EXPECT_EQ(attrs[1].Value, "2");
    ParseTagAttributes("<a x='1' y='2'>", attrs, xetXML, "y");
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].Value, "2");
}

TEST(XMLText, StripHTMLTags) {
    EXPECT_EQ(StripHTMLTags("a<br>b", false, true), "a b");
    EXPECT_EQ(StripHTMLTags("a<BR/>b", false, true), "a b");
    EXPECT_EQ(StripHTMLTags("a<p>b"), "ab");
    EXPECT_EQ(StripHTMLTags("a<br>b"), "ab");
    EXPECT_EQ(StripHTMLTags("x < y <b>z</b>"), "x < y z");  // the later "<" starts the tag
    EXPECT_EQ(StripHTMLTags("keep <this"), "keep <this");
    // Tags are stripped before entities are decoded, so the "<i>" that comes out of the decoding
    // stays as text.
    EXPECT_EQ(StripHTMLTags("&lt;i&gt;<i>x</i>", false, false, true), "<i>x");
    EXPECT_EQ(StripHTMLTags("see <a href=\"HTTP://h.example/p%20q\">here</a>", true),
              "see here HTTP://h.example");
}

// A name that is valid UTF-8 is judged by its code points, any other by its bytes as Latin-1. Some
// characters may follow but not start a name, such as U+203F and the byte B7. The empty name
// passes.
TEST(XMLText, NamesAndBooleans) {
    struct Case {
        const char* Name;
        bool Valid;
    };
    const Case names[] = {
        {"", true}, {"a", true}, {"_a:b-c.d9", true}, {"9a", false}, {"-a", false},
        {"a b", false}, {"a&", false},
        {"caf\xc3\xa9", true},        // UTF-8
        {"\xc3\xa9t\xc3\xa9", true},
        {"a\xc3\x97", false},         // U+00D7 multiplication sign
        {"\xe2\x80\xbf", false},      // U+203F may not start a name
        {"a\xe2\x80\xbf", true},
        {"caf\xe9", true},            // Latin-1 byte rule
        {"a\xd7", false}, {"a\xb7", true}, {"\xb7", false},
    };
    for (const auto& c : names) EXPECT_EQ(IsValidXMLName(c.Name), c.Valid) << c.Name;

    EXPECT_EQ(BoolToStrA(true), "1");
    EXPECT_EQ(BoolToStrA(false), "0");
    // Besides the words in any case, a number other than zero counts as true, with leading blanks
    // or in hexadecimal after "$".
    for (const char* t : {"YES", "True", "2", " 7", "$1"}) EXPECT_TRUE(StrToBoolean(t)) << t;
    for (const char* t : {"no", "0", "", "false", "abc"}) EXPECT_FALSE(StrToBoolean(t)) << t;
}
