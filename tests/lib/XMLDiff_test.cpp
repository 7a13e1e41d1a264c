// Reads a small corpus of well-formed documents with the XML tree and with
// libxml2 and compares them element by element: names with their prefix,
// attributes (namespace declarations included) with their unescaped values,
// and the text between elements. Comments and processing instructions are
// left out on both sides; text that a comment splits counts as one piece, and
// a piece of only blanks is not counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "lib/XMLUnit.h"

using namespace corvane;

namespace {

using TEvents = std::vector<std::string>;

bool IsBlankText(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

void AddAttributes(TEvents& out, std::vector<std::string> attrs) {
    std::sort(attrs.begin(), attrs.end());
    for (auto& a : attrs) out.push_back("A " + a);
}

// Our tree. Attribute values are normalised as XML requires (a raw TAB, LF or
// CR reads as a blank) before they are unescaped.
void Walk(const TXMLObject& e, TEvents& out) {
    out.push_back("E " + e.XMLTagName);
    std::vector<std::string> attrs;
    for (const auto& a : e.Attributes) {
        std::string raw = a.Value;
        std::replace_if(raw.begin(), raw.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
        attrs.push_back(a.Item + "=" + DecodeXMLText(raw));
    }
    AddAttributes(out, attrs);
    if (e.Children.empty()) {
        if (!e.Value().empty()) out.push_back("T " + e.Value());
    }
    for (const auto& c : e.Children) {
        if (c->XMLTagName.empty()) {
            if (!IsBlankText(c->Value())) out.push_back("T " + c->Value());
        } else {
            Walk(*c, out);
        }
    }
    out.push_back("/E " + e.XMLTagName);
}

std::string QualifiedName(const xmlChar* name, xmlNsPtr ns) {
    std::string n = reinterpret_cast<const char*>(name);
    if (ns && ns->prefix) n = std::string(reinterpret_cast<const char*>(ns->prefix)) + ":" + n;
    return n;
}

void Walk(xmlDocPtr doc, xmlNodePtr e, TEvents& out) {
    const std::string name = QualifiedName(e->name, e->ns);
    out.push_back("E " + name);
    std::vector<std::string> attrs;
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next) {
        std::string n = "xmlns";
        if (ns->prefix) n += ":" + std::string(reinterpret_cast<const char*>(ns->prefix));
        attrs.push_back(n + "=" + reinterpret_cast<const char*>(ns->href));
    }
    for (xmlAttrPtr a = e->properties; a; a = a->next) {
        xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
        attrs.push_back(QualifiedName(a->name, a->ns) + "=" +
                        (v ? reinterpret_cast<const char*>(v) : ""));
        xmlFree(v);
    }
    AddAttributes(out, attrs);
    std::string text;
    auto flush = [&] {
        if (!text.empty() && !IsBlankText(text)) out.push_back("T " + text);
        text.clear();
    };
    for (xmlNodePtr c = e->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            text += reinterpret_cast<const char*>(c->content);
        } else if (c->type == XML_ELEMENT_NODE) {
            flush();
            Walk(doc, c, out);
        }
    }
    flush();
    out.push_back("/E " + name);
}

class XMLDiff : public ::testing::TestWithParam<const char*> {};

} // namespace

TEST_P(XMLDiff, TreeMatchesLibxml2) {
    const std::string path = std::string(CORVANE_TEST_DATA) + "/xml/" + GetParam();

    xmlDocPtr ref = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(ref, nullptr) << "libxml2 cannot read " << path;
    TEvents expected;
    for (xmlNodePtr c = ref->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) Walk(ref, c, expected);
    xmlFreeDoc(ref);

    TXMLObject doc;
    ASSERT_TRUE(doc.ParseXMLFile(path));
    EXPECT_TRUE(doc.Complete());
    TEvents actual;
    for (const auto& c : doc.Children) {
        ASSERT_FALSE(c->XMLTagName.empty()) << "text at the top level: " << c->XMLValue;
        Walk(*c, actual);
    }
    EXPECT_EQ(actual, expected);

    // The written tree reads back to the same elements (unformatted: the
    // formatted layout indents inside mixed content).
    TXMLObject back;
    back.ParseXML(doc.XML(false, true));
    TEvents again;
    for (const auto& c : back.Children) Walk(*c, again);
    EXPECT_EQ(again, expected);
}

INSTANTIATE_TEST_SUITE_P(Corpus, XMLDiff,
                         ::testing::Values("namespaces.xml", "cdata.xml", "comments.xml",
                                           "entities.xml", "utf8.xml", "latin1.xml", "book.vab",
                                           "doctype.xml"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });
