// Parses arbitrary bytes into the XML tree, reads it through the lookups,
// and checks that a completely read document survives a write and a re-read:
// the tree read back equals the first (names, kinds, stored values and
// attributes) and writes the same text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/XMLUnit.h"

using namespace corvane;

namespace {

bool SameTree(const TXMLObject& a, const TXMLObject& b) {
    std::vector<std::pair<const TXMLObject*, const TXMLObject*>> work{{&a, &b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        if (x->XMLTagName != y->XMLTagName || x->XMLValue != y->XMLValue ||
            x->XMLType != y->XMLType || x->XMLDataType != y->XMLDataType ||
            x->XMLNSTag != y->XMLNSTag || x->Children.size() != y->Children.size() ||
            x->Attributes.size() != y->Attributes.size())
            return false;
        for (size_t i = 0; i < x->Attributes.size(); ++i)
            if (x->Attributes[i].Item != y->Attributes[i].Item ||
                x->Attributes[i].Value != y->Attributes[i].Value)
                return false;
        for (size_t i = 0; i < x->Children.size(); ++i)
            work.emplace_back(x->Children[i].get(), y->Children[i].get());
    }
    return true;
}

// An attribute name that a tag can carry unambiguously. The attribute reader
// takes any bytes up to "=" as a name; names with blanks, quotes or "=" in
// them cannot be written back as the same attribute.
bool WritableNames(const TXMLObject& root) {
    std::vector<const TXMLObject*> work{&root};
    while (!work.empty()) {
        const TXMLObject* n = work.back();
        work.pop_back();
        for (const auto& a : n->Attributes) {
            if (a.Item.empty() || a.Item[0] == '/' || a.Item[0] == '>') return false;
            for (const char c : a.Item)
                if (static_cast<unsigned char>(c) <= 32 || c == '=' || c == '"' || c == '\'' ||
                    c == '<' || c == '>')
                    return false;
        }
        for (const auto& c : n->Children) work.push_back(c.get());
    }
    return true;
}

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s\n--- text (%zu bytes) ---\n%s\n", what, text.size(), text.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool keepDecl = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    TXMLObject doc;
    doc.ParseXML(text, keepDecl);

    // Lookups over whatever was read.
    std::vector<const TXMLObject*> work{&doc};
    size_t seen = 0;
    while (!work.empty() && seen < 10000) {
        const TXMLObject* n = work.back();
        work.pop_back();
        ++seen;
        (void)n->Value();
        for (const auto& a : n->Attributes) (void)n->Attribute(a.Item);
        if (!n->Children.empty()) {
            const std::string& name = n->Children.front()->XMLTagName;
            (void)n->Child(name, "@" + name + "=x");
            (void)n->ChildValue(name);
        }
        for (const auto& c : n->Children) work.push_back(c.get());
    }
    (void)doc.XPath("a/b[@c=d]/e@f");
    (void)doc.XML(true, true);
    TXMLObject copy(doc);
    copy.Sanitize(true);

    // Text after the last element of a document is not read back (the
    // parser keeps text only when a tag follows it), so such trees are left out.
    const bool trailingText =
        !doc.XMLValue.empty() ||
        (!doc.Children.empty() && doc.Children.back()->XMLTagName.empty());
    if (doc.Complete() && !trailingText && WritableNames(doc)) {
        const std::string written = doc.XML();
        TXMLObject back;
        back.ParseXML(written, keepDecl);
        if (!back.Complete()) Fail("written text is not complete", written);
        if (!SameTree(doc, back)) Fail("tree read back differs", written);
        if (back.XML() != written) Fail("second write differs", written);
    }

    // Text escaping round trip (bytes below 32 but TAB, LF, CR become blanks).
    std::string plain = text;
    for (char& c : plain)
        if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\n' && c != '\r') c = ' ';
    if (DecodeXMLText(EncodeXMLText(plain)) != plain) Fail("escape round trip", plain);
    (void)DecodeXMLEntities(text);
    (void)StripHTMLTags(text, true, true, true);
    (void)GetXMLItems(text, "a", data[0] & 2);
    return 0;
}
