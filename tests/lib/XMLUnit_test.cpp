/*
 * Checks the XML tree from end to end: parsing text or files into nodes, looking nodes up and
 * changing them, writing them out, and how long their memory lives. The object that parses is
 * itself a node without a tag, so the root element of a document is its first child. Values and
 * attributes are stored escaped and unescaped on reading, which is why tests look at both the raw
 * field and the reading method. Many results are checked by writing the tree and comparing or
 * parsing that text. Nodes of one tree share memory, yet may be taken out and outlive it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "lib/XMLUnit.h"

using namespace corvane;

namespace {

// Callers pass temporary strings, as in Parse(text + "</r>"), which are gone once the statement
// ends, so the tree must hold its own copy of what it needs. The pointer lets a test free the tree
// at a chosen moment, or on another thread.
std::unique_ptr<TXMLObject> Parse(std::string_view text, bool decl = false) {
    auto doc = std::make_unique<TXMLObject>();
    doc->ParseXML(text, decl);
    return doc;
}

std::string TempPath(const char* name) {
    return std::string(CORVANE_BINARY_DIR) + "/xmlunit_" + name;
}

} // namespace

// The second argument of ParseXML keeps the declaration as a child of its own type. The comment
// goes in both cases, and so do the line breaks between the top-level items, which is why the text
// written back has none.
TEST(XMLParse, DeclarationAndCommentsAreDroppedUnlessAsked) {
    const char* text = "<?xml version=\"1.0\"?>\r\n<!-- note -->\r\n<a x=\"1\"/>";
    auto doc = Parse(text);
    ASSERT_EQ(doc->Children.size(), 1u);
    EXPECT_EQ(doc->Children[0]->XMLTagName, "a");
    EXPECT_TRUE(doc->Complete());

    doc = Parse(text, true);
    ASSERT_EQ(doc->Children.size(), 2u);
    EXPECT_EQ(doc->Children[0]->XMLType, xtXMLDeclaration);
    EXPECT_EQ(doc->Children[0]->XMLTagName, "xml");
    EXPECT_EQ(doc->Children[0]->Attribute("version"), "1.0");
    EXPECT_EQ(doc->XML(), "<?xml version=\"1.0\"?><a x=\"1\"/>");

    doc = Parse("<?xml version=\"1.0\"?><b>v</b>");
    ASSERT_EQ(doc->Children.size(), 1u);
    EXPECT_EQ(doc->Children[0]->XMLTagName, "b");
    EXPECT_EQ(doc->Children[0]->Value(), "v");
}

// Once an element has child elements its text lives in children without a tag name, in document
// order, and its own XMLValue stays empty. A run of only blanks is dropped, but the blanks around
// "three" belong to a real text and are kept.
TEST(XMLParse, MixedContentKeepsTextChildrenInOrder) {
    auto doc = Parse("<p>one<b>two</b> three <i/>\r\n  <u/>four</p>");
    const TXMLObject& p = *doc->Children[0];
    ASSERT_EQ(p.Children.size(), 6u);
    EXPECT_EQ(p.Children[0]->XMLValue, "one");
    EXPECT_EQ(p.Children[1]->XMLTagName, "b");
    EXPECT_EQ(p.Children[2]->XMLValue, " three ");
    EXPECT_EQ(p.Children[3]->XMLTagName, "i");
    EXPECT_EQ(p.Children[4]->XMLTagName, "u");  // blanks alone are not kept
    EXPECT_EQ(p.Children[5]->XMLValue, "four");
    EXPECT_EQ(p.XMLValue, "");
    EXPECT_EQ(doc->XML(), "<p>one<b>two</b> three <i/><u/>four</p>");
}

TEST(XMLParse, ValuesStayEscapedUntilRead) {
    auto doc = Parse("<a t='x &amp; &quot;y&quot;'>1 &lt; 2 &#x1F600;</a>");
    const TXMLObject& a = *doc->Children[0];
    EXPECT_EQ(a.XMLValue, "1 &lt; 2 &#x1F600;");
    EXPECT_EQ(a.Value(), "1 < 2 \xf0\x9f\x98\x80");
    EXPECT_EQ(a.Value(xetNone), "1 &lt; 2 &#x1F600;");
    // GetAttribute points at the stored, still escaped value and is null when the name is missing.
    // Attribute returns a decoded copy; its third argument makes the name match in any case.
    EXPECT_EQ(*a.GetAttribute("t"), "x &amp; &quot;y&quot;");
    EXPECT_EQ(a.Attribute("t"), "x & \"y\"");
    EXPECT_EQ(a.Attribute("T", xetXML, true), "x & \"y\"");
    EXPECT_EQ(a.GetAttribute("T"), nullptr);
}

TEST(XMLParse, CharacterDataIsKeptExactly) {
    const char* text = "<a><![CDATA[x & y < z &amp; ]]></a>";
    auto doc = Parse(text);
    const TXMLObject& a = *doc->Children[0];
    EXPECT_EQ(a.XMLDataType, xdtCDATA);
    // "&amp;" inside a section is plain data, so reading must not decode it and writing must not
    // escape it again.
    EXPECT_EQ(a.Value(), "x & y < z &amp; ");
    EXPECT_EQ(doc->XML(), text);

    // Text around a section joins it; a "]]>" inside the data is split on writing.
    doc = Parse("<a>p&amp;q<![CDATA[r]]>s&lt;</a>");
    // Only the parts outside the section are decoded: "p&amp;q" gives "p&q", the section gives "r"
    // and "s&lt;" gives "s<".
    EXPECT_EQ(doc->Children[0]->Value(), "p&qrs<");
    TXMLObject built;
    built.AddChild("c", "1]]>2", xetXML, xdtCDATA);
    // The cut falls between "]]" and ">": the first section holds "1]]" and the second ">2", so
    // neither contains the end mark. Read back, the two join into one value.
    EXPECT_EQ(built.XML(), "<c><![CDATA[1]]]]><![CDATA[>2]]></c>");
    auto back = Parse(built.XML());
    EXPECT_EQ(back->Children[0]->Value(), "1]]>2");

    // Character data beside an element stays in its own text child.
    doc = Parse("<a><![CDATA[<x>]]><b/></a>");
    const TXMLObject& a2 = *doc->Children[0];
    ASSERT_EQ(a2.Children.size(), 2u);
    EXPECT_EQ(a2.Children[0]->XMLDataType, xdtCDATA);
    EXPECT_EQ(a2.Children[0]->Value(), "<x>");
    // The section's type goes to the text child together with its text, and the element is left
    // with the ordinary type.
    EXPECT_EQ(a2.XMLDataType, xdtPCDATA);
    EXPECT_EQ(doc->XML(), "<a><![CDATA[<x>]]><b/></a>");
}

TEST(XMLParse, CommentsDoNotLeakIntoText) {
    auto doc = Parse("<a>x<!-- a > b -->y<!---->z</a>");
    // The pieces around the comments join without a gap. The ">" inside the first comment does not
    // end it, and "<!---->" is a whole, empty comment.
    EXPECT_EQ(doc->Children[0]->XMLValue, "xyz");
    // A quote inside a comment or document type opens no attribute value:
    // the tags after it are read.
    for (const char* text : {"<r><!-- name='x --><a b='1'>t</a></r>",
                             "<r><!DOCTYPE x='y><a b='1'>t</a></r>"}) {
        doc = Parse(text);
        EXPECT_EQ(doc->XML(), "<r><a b=\"1\">t</a></r>") << text;
        EXPECT_TRUE(doc->Complete()) << text;
    }
    EXPECT_TRUE(doc->Complete());
    // Text on both sides of a dropped instruction stays one text child.
    doc = Parse("<a>x<?pi?>y<b/></a>");
    ASSERT_EQ(doc->Children[0]->Children.size(), 2u);
    EXPECT_EQ(doc->Children[0]->Children[0]->XMLValue, "xy");
}

TEST(XMLParse, TagsAndAttributesOfWellFormedDocuments) {
    // Attributes may be parted by line breaks as well as blanks, a ">" inside quotes belongs to
    // the value, and a colon in the tag name sets XMLNSTag.
    auto doc = Parse("<caf\xc3\xa9 v='a>b'\n  w=\"2\"\nx='3'><n:m/></caf\xc3\xa9>");
    const TXMLObject& e = *doc->Children[0];
    EXPECT_EQ(e.XMLTagName, "caf\xc3\xa9");
    EXPECT_EQ(e.Attribute("v"), "a>b");
    EXPECT_EQ(e.Attribute("w"), "2");
    EXPECT_EQ(e.Attribute("x"), "3");
    ASSERT_EQ(e.Children.size(), 1u);
    EXPECT_TRUE(e.Children[0]->XMLNSTag);
    EXPECT_TRUE(doc->Complete());
}

TEST(XMLParse, AttributesAreThoseOfTheTagReader) {
    // The parser reads plain tags in one pass; its attributes must be those
    // that ParseTagAttributes finds in the same tag (raw, empty values left out).
    const char* tags[] = {
        "<a x=\"1\" y='2'>",        "<a x = \"1\"\r\n y=\"2\"/>", "<a x=\"1\"y=\"2\">",
        "<a x=\"a>b\" z='&amp;'>",  "<a x=1 y=\"2\">",            "<a x=\"\" y=\"2\">",
        "<a\tx=\"1\">",             "<a x=\"1\" / >",              "<a x=\"q'\" y='q\"'>",
        "<a x=\"1\" x=\"2\">",       "<a =\"1\" b=\"2\">",         "<a b==\"1\">",
        "<a b=\"1\"c=\"2\" d=\"3\">",
    };
    for (const char* tag : tags) {
        // The end tag closes the rows that leave the element open. Where a tag closes itself, the
        // added end tag is a stray one and ends the parse, with the one child already in the tree.
        auto doc = Parse(std::string(tag) + "</a>");
        ASSERT_EQ(doc->Children.size(), 1u) << tag;
        TXMLAttributes expected;
        ParseTagAttributes(tag, expected, xetNone);
        // ParseTagAttributes reports empty values and the parser does not store them, so they are
        // taken out before the comparison. For x="" y="2" only y is left.
        std::erase_if(expected, [](const TXMLAttribute& a) { return a.Value.empty(); });
        const TXMLAttributes& got = doc->Children[0]->Attributes;
        ASSERT_EQ(got.size(), expected.size()) << tag;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Item, expected[i].Item) << tag;
            EXPECT_EQ(got[i].Value, expected[i].Value) << tag;
        }
    }
}

// The writer uses double quotes unless the value holds one, and then single quotes. When a value
// holds both kinds it stays with double quotes and writes those inside as &quot;, so the text can
// be parsed again.
TEST(XMLParse, AttributeWithDoubleQuoteIsWrittenWellFormed) {
    auto doc = Parse("<a t='say \"hi\"' u=\"it's\"/>");
    const std::string out = doc->XML();
    EXPECT_EQ(out, "<a t='say \"hi\"' u=\"it's\"/>");
    auto back = Parse(out);
    EXPECT_EQ(back->Children[0]->Attribute("t"), "say \"hi\"");
    EXPECT_EQ(back->Children[0]->Attribute("u"), "it's");

    TXMLObject built;
    built.XMLTagName = "b";
    built.AddAttribute("q", "a\"b'c", xetNone);  // both quotes raw
    EXPECT_EQ(built.XML(), "<b q=\"a&quot;b'c\"/>");
    EXPECT_EQ(Parse(built.XML())->Children[0]->Attribute("q"), "a\"b'c");
}

// Complete is false after an unclosed element, comment or section, and after an end tag that does
// not fit. The nodes read before the trouble stay in the tree, which TopLevel counts: in
// "<a/></b><c/>" the stray end tag stops the parse, so c is not read.
TEST(XMLParse, CompleteTellsWhetherEveryElementWasClosed) {
    struct Case {
        const char* Text;
        bool Complete;
        size_t TopLevel;
    };
    const Case cases[] = {
        {"<a><b/></a>", true, 1},
        {"<a><b>x</b></a>\r\n", true, 1},
        {"<a><b/>", false, 1},                       // open element at the end
        {"<a><b x='1", false, 1},                    // truncated inside a tag
        {"<a><b></a></b>", false, 1},                // mismatched end tags
        {"<a/></b><c/>", false, 1},                  // stray end tag ends the parse
        {"<a><!-- open </a>", false, 1},
        {"<a><![CDATA[open</a>", false, 1},
        {"<a></a ><b/>", true, 2},
        {"", true, 0},
        {"just text", true, 0},
        {"<!DOCTYPE a><a/>", true, 1},
        {"<?pi?><a/>", true, 1},
        {"<a-1.x:y></a-1.x:y\t\r\n>", true, 1},  // blanks before the end tag's ">"
        {"<a></ab>", false, 1},                  // a longer name is another name
        {"<ab></a>", false, 1},                  // and so is a shorter one
        {"<ab></ba>", false, 1},                 // or one of the same length
        {"<a:b></b>", false, 1},                 // nor does the local part alone close it
        {"<a></a x='>'>", false, 1},             // a quoted ">" does not end the tag
    };
    for (const auto& c : cases) {
        auto doc = Parse(c.Text);
        EXPECT_EQ(doc->Complete(), c.Complete) << c.Text;
        EXPECT_EQ(doc->Children.size(), c.TopLevel) << c.Text;
    }
    // An object that has parsed nothing is not complete, although parsing an empty text makes it
    // so.
    EXPECT_FALSE(TXMLObject().Complete());
}

// ParseXML adds to the node it is called on and clears nothing. After the second call the children
// are x, the text "t", y and z, so z has index 3.
TEST(XMLParse, ParsingAgainAppendsAfterTheChildrenThere) {
    TXMLObject doc;
    doc.ParseXML("<x>1</x>");
    doc.ParseXML("t<y/><z>2<w/>u</z>");
    EXPECT_EQ(doc.XML(), "<x>1</x>t<y/><z>2<w/>u</z>");
    ASSERT_EQ(doc.Children.size(), 4u);
    ASSERT_EQ(doc.Children[3]->Children.size(), 3u);
    EXPECT_EQ(doc.Children[3]->Children[2]->XMLValue, "u");
    TXMLObject* z = doc.Children[3].get();
    // The same holds for a node inside a tree: z already has "2", w and "u", so v becomes its
    // fourth child.
    z->ParseXML("<v/>");
    EXPECT_EQ(z->Children.size(), 4u);
    EXPECT_EQ(z->Children[3]->XMLTagName, "v");
}

// An end tag closes the innermost open element whatever its name. Here "</a>" closes b, so c lands
// inside a, and "</b>" then closes a.
TEST(XMLParse, MismatchedEndTagClosesTheCurrentElement) {
    auto doc = Parse("<a><b>x</a><c/></b>");
    ASSERT_EQ(doc->Children.size(), 1u);
    const TXMLObject& a = *doc->Children[0];
    ASSERT_EQ(a.Children.size(), 2u);
    EXPECT_EQ(a.Children[0]->Value(), "x");
    EXPECT_EQ(a.Children[1]->XMLTagName, "c");
}

// Names and values are stored as UTF-8, so the single byte E9 of ISO-8859-1 becomes C3 A9, and 80
// of windows-1252, the euro sign, becomes three bytes.
TEST(XMLParse, DeclaredEncodingIsConvertedToUtf8) {
    auto doc = Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><n v=\"\xe9\">\xe0</n>");
    ASSERT_EQ(doc->Children.size(), 1u);
    EXPECT_EQ(doc->Children[0]->Attribute("v"), "\xc3\xa9");
    EXPECT_EQ(doc->Children[0]->Value(), "\xc3\xa0");
    // A kept declaration is relabelled, so the written text reads back the same.
    doc = Parse("<?xml version=\"1.0\" encoding=\"windows-1252\"?><n>\x80</n>", true);
    EXPECT_EQ(doc->XML(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><n>\xe2\x82\xac</n>");
    // If the kept declaration still named the old charset, this second parse would convert text
    // that is UTF-8 already.
    EXPECT_EQ(Parse(doc->XML(), true)->XML(), doc->XML());
    doc = Parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?><n>\xc3\xa0</n>");
    EXPECT_EQ(doc->Children[0]->Value(), "\xc3\xa0");
    doc = Parse("<?xml version=\"1.0\" encoding=\"no-such-charset\"?><n>\xe0</n>");
    EXPECT_EQ(doc->Children[0]->Value(), "\xe0");  // unknown charset: unchanged
}

// The text is converted once; a later kept declaration naming a charset
// would convert it again when the written text is read back.
TEST(XMLParse, LaterDeclarationsAfterConversionSayUtf8) {
    auto doc = Parse("<?a encoding=\"ISO-8859-1\"?><?b encoding=\"ISO-8859-1\"?><n>\xe9</n>", true);
    const std::string written = doc->XML();
    // Both labels change, although the text is converted only once.
    EXPECT_EQ(written, "<?a encoding=\"UTF-8\"?><?b encoding=\"UTF-8\"?><n>\xc3\xa9</n>");
    EXPECT_EQ(Parse(written, true)->XML(), written);
    // Nothing converted (plain ASCII after it): every declaration keeps its name.
    doc = Parse("<?a encoding=\"ISO-8859-1\"?><?b encoding=\"ISO-8859-1\"?><n>e</n>", true);
    EXPECT_EQ(doc->XML(), "<?a encoding=\"ISO-8859-1\"?><?b encoding=\"ISO-8859-1\"?><n>e</n>");
}

// A million levels would overflow the stack if parsing, writing, copying, freeing or checking
// called itself once per level. Any of these steps changed to recursion crashes here.
TEST(XMLParse, DeepNestingNeedsNoStack) {
    const size_t depth = 1000000;
    std::string text;
    // One level takes seven bytes, three for "<d>" and four for "</d>".
    text.reserve(depth * 7);
    for (size_t i = 0; i < depth; ++i) text += "<d>";
    text += "x";
    for (size_t i = 0; i < depth; ++i) text += "</d>";
    auto doc = Parse(text);
    EXPECT_TRUE(doc->Complete());
    const TXMLObject* n = doc.get();
    size_t levels = 0;
    // The walk down is a loop for the same reason. It stops at the innermost element, which has no
    // children because a lone text is kept as the element's own value.
    while (!n->Children.empty()) {
        n = n->Children[0].get();
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(n->Value(), "x");
    EXPECT_EQ(doc->XML(), text);
    TXMLObject copy(*doc);
    EXPECT_EQ(copy.XML().size(), text.size());
    copy.Reset();
    EXPECT_TRUE(copy.Children.empty());
    EXPECT_TRUE(doc->Sanitize(false));
}

TEST(XMLParse, HostileInputStaysBounded) {
    // Entity declarations are not expanded: a billion-laughs document is read
    // as the few nodes it has.
    std::string lol = "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
    for (int i = 1; i < 10; ++i)
        lol += "<!ENTITY a" + std::to_string(i) + " \"&a" + std::to_string(i - 1) + ";&a" +
               std::to_string(i - 1) + ";\">";
    lol += "]><l>&a9;</l>";
    auto doc = Parse(lol);
    const TXMLObject* l = doc->Child("l");
    ASSERT_NE(l, nullptr);
    // The entity is declared but unknown to the decoder, so the reference stays as the four
    // characters written.
    EXPECT_EQ(l->Value(), "&a9;");

    // A single value of 4 MiB, then 100000 attributes in one tag: neither may be cut short or
    // refused.
    const std::string big(4 << 20, 'v');
    doc = Parse("<a v=\"" + big + "\"/>");
    EXPECT_EQ(doc->Children[0]->GetAttribute("v")->size(), big.size());

    std::string many = "<a";
    for (int i = 0; i < 100000; ++i) many += " a" + std::to_string(i) + "='1'";
    many += "/>";
    doc = Parse(many);
    EXPECT_EQ(doc->Children[0]->Attributes.size(), 100000u);

    // Neither the value nor the tag name of the second element is valid UTF-8, and the bytes of
    // the value must come through unchanged.
    doc = Parse("<a>\xff\xfe\xc3</a><\xc3\xff/>");  // invalid UTF-8 passes as bytes
    EXPECT_EQ(doc->Children[0]->XMLValue, "\xff\xfe\xc3");
}

// The first argument of XML turns on the layout: two blanks for each level and CR LF after each
// line, with a value kept on the line of its tags. The second puts the declaration in front,
// followed by a line break even without the layout.
TEST(XMLWrite, FormatLayout) {
    TXMLObject doc;
    TXMLObject* a = doc.AddChild("a");
    a->AddChild("b");
    a->AddChild("c", "v&w");
    // AddChild returns the new node, so calls can be chained to build downwards.
    a->AddChild("d")->AddChild("e", int32_t(5));
    EXPECT_EQ(doc.XML(true),
              "<a>\r\n  <b/>\r\n  <c>v&amp;w</c>\r\n  <d>\r\n    <e>5</e>\r\n  </d>\r\n</a>\r\n");
    EXPECT_EQ(doc.XML(), "<a><b/><c>v&amp;w</c><d><e>5</e></d></a>");
    EXPECT_EQ(doc.XML(false, true),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a><b/><c>v&amp;w</c><d><e>5</e></d></a>");

    // The node type decides which single tag is written: an end tag alone, a start tag left open,
    // or a declaration. No closing tag follows for any of them.
    TXMLObject kinds;
    kinds.AddChild("end")->XMLType = xtEndTag;
    kinds.AddChild("part")->XMLType = xtPartTag;
    TXMLObject* decl = kinds.AddChild("xml");
    decl->XMLType = xtXMLDeclaration;
    decl->AddAttribute("version", "1.0");
    EXPECT_EQ(kinds.XML(), "</end><part><?xml version=\"1.0\"?>");
}

// Namespace declarations are ordinary attributes and keep their order. An element read as "/>" is
// written with a start and an end tag once it has children, while a child with an empty value is
// written as "/>".
TEST(XMLWrite, ContactItemLayout) {
    TXMLObject item;
    item.ParseXML("<ApplicationData xmlns:Contacts=\"urn:Contacts\" "
                  "xmlns:Contacts2=\"urn:Contacts2\" xmlns:AirSyncBase=\"urn:AirSyncBase\" />");
    TXMLObject* app = item.Children[0].get();
    app->AddChild("Contacts:FileAs", "Smith & Co");
    app->AddChild("Contacts:HomeAddressState", "");
    EXPECT_EQ(item.XML(true),
              "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
              "xmlns:AirSyncBase=\"urn:AirSyncBase\">\r\n"
              "  <Contacts:FileAs>Smith &amp; Co</Contacts:FileAs>\r\n"
              "  <Contacts:HomeAddressState/>\r\n"
              "</ApplicationData>\r\n");
}

// AddChild escapes the text it is given unless xetNone says it is ready to store. True is stored
// as "1", and the cast to int32_t selects the overload for numbers.
TEST(XMLModel, BuildingChildren) {
    TXMLObject n;
    EXPECT_EQ(n.AddChild("flag", true)->XMLValue, "1");
    EXPECT_EQ(n.AddChild("num", int32_t(-42))->AsInteger(), -42);
    EXPECT_EQ(n.AddChild("raw", "<b>", xetNone)->XMLValue, "<b>");
    EXPECT_EQ(n.AddChild("esc", "<b>")->XMLValue, "&lt;b&gt;");
    EXPECT_TRUE(n.AddChild("ns:x")->XMLNSTag);
    // An empty value adds no node, so the caller gets null and must test the pointer before using
    // it.
    EXPECT_EQ(n.AddChildIfNotEmpty("none", ""), nullptr);
    EXPECT_NE(n.AddChildIfNotEmpty("some", "1"), nullptr);
    // The list is split at ";;", the pieces are trimmed and empty ones skipped. The five pieces "
    // a ", "", " b", " " and "c&d" thus leave three children, the last one escaped.
    n.AddChilds("item", " a ;;;; b;; ;;c&d");
    std::vector<std::string> items;
    for (const auto& c : n.Children)
        if (c->XMLTagName == "item") items.push_back(c->XMLValue);
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c&amp;d"}));
    EXPECT_TRUE(n.Child("flag")->AsBoolean());

    // SetChild changes the child that is there, even to an empty value, and adds one at the end
    // only when the name is missing.
    TXMLObject* s = n.SetChild("num", "");
    EXPECT_EQ(s, n.Child("num"));
    EXPECT_EQ(s->XMLValue, "");
    TXMLObject* fresh = n.SetChild("fresh", "v");
    EXPECT_EQ(n.Children.back().get(), fresh);

    auto own = std::make_unique<TXMLObject>();
    own->XMLTagName = "owned";
    TXMLObject* raw = own.get();
    // The tree takes over ownership but keeps the same object, so the raw pointer stays good for
    // as long as the node does.
    EXPECT_EQ(n.AddChild(std::move(own)), raw);
    EXPECT_EQ(n.Child("owned"), raw);
}

// A name without a prefix finds a child with any prefix, while a name with one must match in full.
// A condition tests an attribute of the child ("@name"), the value of a grandchild ("k"), or an
// attribute of a grandchild ("s@id"). Quotes around the wanted value are optional.
TEST(XMLModel, ChildLookupWithPrefixAndConditions) {
    auto doc = Parse(
        "<c><Contacts:FileAs>F</Contacts:FileAs>"
        "<node name=\"PHONE\" value=\"1\"/><node name=\"NAME\" value=\"N &amp; M\"/>"
        "<p><k>a</k></p><p><k>b&amp;c</k><s id='7'/></p></c>");
    const TXMLObject& c = *doc->Children[0];
    ASSERT_NE(c.Child("FileAs"), nullptr);
    EXPECT_EQ(c.Child("FileAs")->Value(), "F");
    EXPECT_EQ(c.Child("Contacts:FileAs"), c.Child("FileAs"));
    EXPECT_EQ(c.Child("Other:FileAs"), nullptr);
    EXPECT_EQ(c.Child("node", "@name=\"NAME\"")->Attribute("value"), "N & M");
    EXPECT_EQ(c.Child("node", "@name=NAME"), c.Child("node", "@name=\"NAME\""));
    EXPECT_EQ(c.Child("node", "@name=\"nope\""), nullptr);
    EXPECT_EQ(c.Child("p", "k=b&amp;c"), c.Children[4].get());  // stored (escaped) value
    EXPECT_EQ(c.Child("p", "k=b&c"), nullptr);
    EXPECT_EQ(c.Child("p", "s@id=7"), c.Children[4].get());
    EXPECT_EQ(c.ChildValue("FileAs"), "F");
    EXPECT_EQ(c.ChildValue("missing", xetXML, "def"), "def");
    // The first node exists but has no text, so the default is not used. The last argument makes
    // an empty value count as missing.
    EXPECT_EQ(c.ChildValue("node", xetXML, "def"), "");
    EXPECT_EQ(c.ChildValue("node", xetXML, "def", true), "def");
    // The static form accepts a null node and returns the default, so a failed lookup can be
    // passed straight on.
    EXPECT_EQ(TXMLObject::ChildValueOf(nullptr, "x", xetXML, "d"), "d");
}

TEST(XMLModel, XPathReadsAndCreates) {
    auto doc = Parse("<r><a><b k=\"v&amp;w\">t&lt;</b></a><a><b name=\"x\">u</b></a></r>");
    EXPECT_EQ(doc->XPath("r/a/b"), "t<");
    EXPECT_EQ(doc->XPath(" /r/ a /b@k"), "v&w");
    EXPECT_EQ(doc->XPath("r/a/b@k", xetNone), "v&amp;w");
    EXPECT_EQ(doc->XPath("r/a/b[@name=x]"), "");  // first a has no such b
    // A step settles on the first node that fits it and does not go back to try the next. The
    // condition therefore has to stand at "a" to reach the second one.
    EXPECT_EQ(doc->XPath("r/a[b@name=x]/b[@name=\"x\"]"), "u");
    // The pointer starts at the document, so finding null afterwards shows that a failed search
    // clears it.
    TXMLObject* node = doc.get();
    EXPECT_EQ(doc->XPath("r/none", xetXML, &node), "");
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(doc->XPath(""), "");

    TXMLObject cfg;
    // Missing steps are created, along with what their conditions ask for: [@id=2] becomes the
    // attribute id="2". The new step then satisfies its own condition, so the next call finds the
    // same server and replaces its port.
    TXMLObject* leaf = cfg.SetXPath("config/server[@id=2]/port", "25 & 587");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(cfg.XML(), "<config><server id=\"2\"><port>25 &amp; 587</port></server></config>");
    EXPECT_EQ(cfg.XPath("config/server[@id=2]/port"), "25 & 587");
    cfg.SetXPath("config/server[@id=2]/port", "26");
    EXPECT_EQ(cfg.XPath("config/server/port"), "26");
    // With the last argument true, reading creates the path as well. A condition without "@" turns
    // into a child element holding the value.
    cfg.XPath("config/user[name=bob]", xetXML, nullptr, true);
    EXPECT_EQ(cfg.XPath("config/user/name"), "bob");
}

TEST(XMLModel, AddAttributeAddsReplacesAndRemoves) {
    TXMLObject n;
    n.AddAttribute("a", "1");
    n.AddAttribute("b", "x<y");
    n.AddAttribute("c", "3");
    EXPECT_EQ(*n.GetAttribute("b"), "x&lt;y");
    // The last two arguments look for an existing attribute and ignore case while doing so. The
    // value is replaced and the stored name stays "a".
    n.AddAttribute("A", "9", xetXML, true, true);
    EXPECT_EQ(n.Attribute("a"), "9");
    // Without the search the attribute is appended even though the name exists. The list is now
    // a=9, b, c and a=dup.
    n.AddAttribute("a", "dup", xetXML, false);
    EXPECT_EQ(n.Attributes.size(), 4u);
    n.AddAttribute("b", "", xetXML, false);  // no Find: nothing
    EXPECT_EQ(n.Attributes.size(), 4u);
    // The order of attributes is not kept by a removal: a=9 goes, and a=dup takes its place in
    // front of b and c.
    n.AddAttribute("a", "");  // found: removed, the last moves into its place
    ASSERT_EQ(n.Attributes.size(), 3u);
    EXPECT_EQ(n.Attributes[0].Item, "a");
    EXPECT_EQ(n.Attributes[0].Value, "dup");
    EXPECT_EQ(n.Attributes[1].Item, "b");
    EXPECT_EQ(n.Attributes[2].Item, "c");
    n.AddAttribute("d", "");  // Find, not found: appended with its empty value
    ASSERT_EQ(n.Attributes.size(), 4u);
    EXPECT_EQ(n.Attributes[3].Item, "d");
    EXPECT_EQ(n.Attributes[3].Value, "");
}

TEST(XMLModel, SanitizeRemovesInvalidChildren) {
    auto doc = Parse("<r><ok/><x/><y/><z a='1'/><w/></r>");
    TXMLObject& r = *doc->Children[0];
    r.Children[1]->XMLTagName = "1bad";
    r.Children[2]->XMLTagName = "bad name";
    r.Children[3]->Children.emplace_back(std::make_unique<TXMLObject>());
    r.Children[3]->Children[0]->XMLTagName = "a b";
    // With false the tree is only checked and stays whole. With true the children with invalid
    // names are removed, at lower levels too: x and y go, and z stays but loses its child.
    EXPECT_FALSE(doc->Sanitize(false));
    EXPECT_EQ(r.Children.size(), 5u);
    EXPECT_TRUE(doc->Sanitize(true));
    ASSERT_EQ(r.Children.size(), 3u);
    EXPECT_EQ(r.Children[0]->XMLTagName, "ok");
    EXPECT_EQ(r.Children[1]->XMLTagName, "z");
    EXPECT_TRUE(r.Children[1]->Children.empty());
    EXPECT_EQ(r.Children[2]->XMLTagName, "w");

    TXMLObject emptyAttr;
    emptyAttr.XMLTagName = "e";
    emptyAttr.Attributes.push_back({"k", ""});
    // An attribute with an empty value on the node itself makes even the removing call return
    // false.
    EXPECT_FALSE(emptyAttr.Sanitize(true));
}

// The copy goes down to the lowest level, so changes to its nodes and attributes do not show in
// the original, and freeing it leaves the original whole.
TEST(XMLModel, CopyIsIndependent) {
    auto doc = Parse("<a k='1'><b>t</b><![CDATA[c]]></a>");
    auto copy = std::make_unique<TXMLObject>(*doc);
    EXPECT_EQ(copy->XML(), doc->XML());
    copy->Children[0]->Children[0]->SetValue("changed");
    copy->Children[0]->AddAttribute("k", "2");
    EXPECT_EQ(doc->XPath("a/b"), "t");
    EXPECT_EQ(doc->Children[0]->Attribute("k"), "1");
    copy.reset();
    EXPECT_EQ(doc->XML(), "<a k=\"1\"><b>t</b><![CDATA[c]]></a>");
}

TEST(XMLModel, NodesOutliveTheTreeTheyCameFrom) {
    // Nodes of a parse or copy share memory; one kept after its tree is freed
    // (or freed on another thread) stays valid until it is freed itself.
    std::string text = "<r>";
    for (int i = 0; i < 100; ++i) text += "<n i='" + std::to_string(i) + "'>t</n>";
    text += "</r>";
    auto doc = Parse(text);
    auto copy = std::make_unique<TXMLObject>(*doc);
    auto take = [](TXMLObject& parent, size_t i) {
        // Moving the pointer out leaves an empty slot among the children, so the slot is erased
        // before the parent is used again.
        std::unique_ptr<TXMLObject> node = std::move(parent.Children[i]);
        parent.Children.erase(parent.Children.begin() + static_cast<std::ptrdiff_t>(i));
        return node;
    };
    std::unique_ptr<TXMLObject> kept = take(*doc->Children[0], 50);
    std::unique_ptr<TXMLObject> keptCopy = take(*copy->Children[0], 99);
    doc.reset();
    // Joining at once means the two threads do not overlap: this checks that nodes can be freed on
    // a thread that did not create them, not that they can be freed at the same moment.
    std::thread([&] { copy.reset(); }).join();
    TXMLObject other;
    other.AddChild(std::move(kept));
    EXPECT_EQ(other.XML(), "<n i=\"50\">t</n>");
    EXPECT_EQ(keptCopy->Value(), "t");
    std::thread([&] { keptCopy.reset(); }).join();
    EXPECT_EQ(other.Children[0]->Attribute("i"), "50");
}

TEST(XMLModel, NodesOfLargeTreesOutliveTheirTree) {
    // Large trees live in large blocks; a block given back serves the next
    // parse, but never while a node of it is still held.
    auto makeText = [](const char* tag, int count) {
        std::string text = "<r>";
        for (int i = 0; i < count; ++i)
            text += std::string("<") + tag + " name='" + std::to_string(i) + "' value='v" +
                    std::to_string(i) + " &amp; more text than fits in place'/>";
        return text + "</r>";
    };
    const int count = 60000;
    auto first = Parse(makeText("a", count));
    ASSERT_EQ(first->Children[0]->Children.size(), static_cast<size_t>(count));
    std::vector<std::unique_ptr<TXMLObject>> kept;
    // The nodes come from the middle and the end of the tree, so they need not share one block.
    // Their slots are left empty here, and freeing the tree has to cope with that.
    for (const int i : {count / 2, count - 100, count - 1})
        kept.push_back(std::move(first->Children[0]->Children[i]));
    std::thread([&] { first.reset(); }).join();
    // A new parse of the same size, and a copy of it, are the likeliest to take over freed blocks.
    // Had a block with a held node been reused, the checks below would find "b" or wrong values in
    // it.
    auto second = Parse(makeText("b", count));
    auto third = std::make_unique<TXMLObject>(*second);
    second.reset();
    const int indexes[] = {count / 2, count - 100, count - 1};
    for (size_t k = 0; k < kept.size(); ++k) {
        EXPECT_EQ(kept[k]->XMLTagName, "a");
        EXPECT_EQ(kept[k]->Attribute("name"), std::to_string(indexes[k]));
        EXPECT_EQ(kept[k]->Attribute("value"),
                  "v" + std::to_string(indexes[k]) + " & more text than fits in place");
    }
    const TXMLObject& last = *third->Children[0]->Children[count - 1];
    EXPECT_EQ(last.XMLTagName, "b");
    EXPECT_EQ(last.Attribute("name"), std::to_string(count - 1));
    // Now the last holders of the first tree's blocks go, and the later tree must not notice.
    kept.clear();
    EXPECT_EQ(third->Children[0]->Children[count / 2]->Attribute("name"),
              std::to_string(count / 2));
}

TEST(XMLModel, ArraysOfAParsedNodeOutliveItsTree) {
    // A parsed node's attribute and child arrays share memory with the tree;
    // taken out, grown or moved after the tree is gone they stay valid.
    auto doc = Parse("<r><n a='1' b='2'><c>x</c><d/></n><m k='v'/></r>");
    std::unique_ptr<TXMLObject> n = std::move(doc->Children[0]->Children[0]);
    TXMLAttributes taken = std::move(doc->Children[0]->Children[1]->Attributes);
    TXMLChildren kids;
    // The children leave with their array, and the node is left with an empty one of its own.
    kids.swap(n->Children);
    std::thread([&] { doc.reset(); }).join();
    // Twenty more attributes on top of two make the array grow, which moves entries out of the
    // memory shared with the tree after that tree is gone.
    for (int i = 0; i < 20; ++i) n->AddAttribute("x" + std::to_string(i), "y");
    EXPECT_EQ(n->Attribute("a"), "1");
    EXPECT_EQ(n->Attribute("x19"), "y");
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0]->Value(), "x");
    // The pointer in the old array is empty from here on, and clearing that array later frees only
    // the first child.
    n->AddChild(std::move(kids[1]));
    n->AddChild("e", "z");
    EXPECT_EQ(n->Children[0]->XMLTagName, "d");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].Value, "v");
    TXMLObject copy(*n);
    // The node and the array go first, so the sizes read from the copy show that it leans on
    // neither.
    n.reset();
    kids.clear();
    EXPECT_EQ(copy.Children.size(), 2u);
    EXPECT_EQ(copy.Attributes.size(), 22u);
    EXPECT_EQ(taken[0].Item, "k");
}

#if defined(__SANITIZE_ADDRESS__)
namespace {
// Being kept out of line holds the read behind a call, where the optimiser cannot fold it away
// with what it knows about the node.
[[gnu::noinline]] size_t ReadTagSize(const TXMLObject* node) { return node->XMLTagName.size(); }
[[gnu::noinline]] size_t ReadFirstItemSize(const TXMLAttribute* items) { return items[0].Item.size(); }
} // namespace
#endif

TEST(XMLModel, AddressCheckerSeesUseOfFreedNodesAndArrays) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the address checker";
#else
    // In this style the test program is started afresh for each death test instead of only being
    // forked, which matters because earlier tests have run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Either report will do. Memory inside a block that is still in use can only be marked as
    // poisoned, while a block given back shows up as freed.
    const char* const freed = "use-after-poison|use-after-free";
    // A node freed while the rest of its small tree lives on.
    EXPECT_DEATH(
        {
            auto doc = Parse("<r><a x='1'/><b/></r>");
            const TXMLObject* a = doc->Children[0]->Children[0].get();
            doc->Children[0]->Children.erase(doc->Children[0]->Children.begin());
            std::fprintf(stderr, "%zu\n", ReadTagSize(a));
        },
        freed);
    // An attribute array given up by its node while the tree lives on.
    EXPECT_DEATH(
        {
            auto doc = Parse("<r><a x='1' y='2'/><b/></r>");
            TXMLAttributes& attrs = doc->Children[0]->Children[0]->Attributes;
            const TXMLAttribute* items = attrs.data();
            TXMLAttributes().swap(attrs);
            std::fprintf(stderr, "%zu\n", ReadFirstItemSize(items));
        },
        freed);
    // A node of a large tree, whose blocks are whole pages, after the tree is gone.
    EXPECT_DEATH(
        {
            std::string text = "<r>";
            for (int i = 0; i < 60000; ++i) text += "<a name='" + std::to_string(i) + "'/>";
            auto doc = Parse(text + "</r>");
            const TXMLObject* last = doc->Children[0]->Children.back().get();
            doc.reset();
            std::fprintf(stderr, "%zu\n", ReadTagSize(last));
        },
        freed);
#endif
}

TEST(XMLFile, ParseFileAndSave) {
    const std::string path = TempPath("book.vab");
    {
        std::ofstream f(path, std::ios::binary);
        // The file opens with the UTF-8 byte order mark. If it were not skipped it would count as
        // text before the root, and there would be two children instead of one.
        f << "\xEF\xBB\xBF<book><c value=\"x@y\"/></book>";
    }
    TXMLObject doc;
    ASSERT_TRUE(doc.ParseXMLFile(path));
    EXPECT_TRUE(doc.Complete());
    ASSERT_EQ(doc.Children.size(), 1u);
    EXPECT_EQ(doc.Children[0]->XMLTagName, "book");

    const std::string out = TempPath("saved.xml");
    ASSERT_TRUE(doc.SaveToFile(out, true, true, true));
    TXMLObject again;
    ASSERT_TRUE(again.ParseXMLFile(out));
    // Only the unformatted texts are compared, so the layout of the saved file does not matter.
    EXPECT_EQ(again.XML(), doc.XML());
    // A tree without content is refused and reported as a failure.
    EXPECT_FALSE(TXMLObject().SaveToFile(TempPath("empty.xml")));

    { std::ofstream f(path, std::ios::binary | std::ios::trunc); }
    TXMLObject none;
    // The file was emptied just above: reading it fails like reading a missing one, although
    // parsing an empty string counts as complete.
    EXPECT_FALSE(none.ParseXMLFile(path));
    EXPECT_FALSE(none.ParseXMLFile(TempPath("missing.xml")));
    std::remove(path.c_str());
    std::remove(out.c_str());
}
