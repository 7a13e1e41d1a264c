#include "lib/XMLUnit.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "lib/CharsetUnit.h"
#include "lib/NumberUnit.h"
#include "lib/SystemFiles.h"

namespace corvane {


namespace {

bool IsXMLBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A set of byte values, built at compile time.
struct TByteSet {
    uint64_t Bits[4] = {};
    constexpr bool Test(unsigned char c) const { return (Bits[c >> 6] >> (c & 63)) & 1; }
};

// Bytes of an attribute or element name in a plain tag: all but blanks,
// "=", ">", "/", quotes and "<".
constexpr TByteSet MakePlainNameBytes() {
    TByteSet set;
    for (int c = 0; c < 256; ++c) {
        const bool excluded = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '=' ||
                              c == '>' || c == '/' || c == '"' || c == '\'' || c == '<';
        if (!excluded) set.Bits[c >> 6] |= uint64_t(1) << (c & 63);
    }
    return set;
}
constexpr TByteSet PlainNameBytes = MakePlainNameBytes();

bool AllBlank(std::string_view s) {
    for (const char c : s)
        if (!IsXMLBlank(c)) return false;
    return true;
}

// Bytes of an element name as the parser reads it. Bytes of 128 and more
// are taken too, so that UTF-8 names stay whole.
bool IsTagNameByte(unsigned char c) {
    return c == '-' || c == '.' || c == ':' || c == '_' || (c >= '0' && c <= '9') ||
           (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
}

bool NameMatches(const TXMLObject& node, std::string_view TagName) {
    if (node.XMLTagName == TagName) return true;
    if (!node.XMLNSTag) return false;
    const size_t colon = node.XMLTagName.find(':');
    return colon != std::string::npos &&
           std::string_view(node.XMLTagName).substr(colon + 1) == TagName;
}

// A parsed "[child][@attr]=value" condition.
struct TXPathCond {
    bool Present = false;
    std::string ChildName;
    std::string AttrName;
    std::string Value;
};

TXPathCond ParseCond(std::string_view cond) {
    TXPathCond c;
    if (cond.empty()) return c;
    c.Present = true;
    const size_t eq = cond.find('=');
    std::string_view namePart = cond.substr(0, eq);
    if (eq != std::string_view::npos) {
        for (const char ch : Trim(cond.substr(eq + 1)))
            if (ch != '"') c.Value += ch;
    }
    const size_t at = namePart.find('@');
    if (at != std::string_view::npos) {
        c.AttrName = Trim(namePart.substr(at + 1));
        namePart = namePart.substr(0, at);
    }
    c.ChildName = Trim(namePart);
    return c;
}

bool MeetsCond(const TXMLObject& child, const TXPathCond& c) {
    const TXMLObject* tested = &child;
    if (!c.ChildName.empty()) {
        tested = child.Child(c.ChildName);
        if (!tested) return false;
    }
    if (c.AttrName.empty()) return tested->XMLValue == c.Value;
    return tested->Attribute(c.AttrName, xetXML, false) == c.Value;
}

void AppendIndent(std::string& out, int32_t level) {
    if (level > 1) out.append(static_cast<size_t>(2) * (level - 1), ' ');
}

// Character data inside a section; "]]>" in the data is split over two.
void AppendCData(std::string& out, std::string_view data) {
    out += "<![CDATA[";
    size_t from = 0;
    for (size_t p; (p = data.find("]]>", from)) != std::string_view::npos; from = p + 2) {
        out.append(data.substr(from, p + 2 - from));
        out += "]]><![CDATA[";
    }
    out.append(data.substr(from));
    out += "]]>";
}

void AppendAttribute(std::string& out, const TXMLAttribute& a) {
    out += ' ';
    out += a.Item;
    const std::string& v = a.Value;
    if (v.find('"') == std::string::npos) {
        out += "=\"";
        out += v;
        out += '"';
    } else if (v.find('\'') == std::string::npos) {
        out += "='";
        out += v;
        out += '\'';
    } else {
        out += "=\"";
        for (const char c : v) {
            if (c == '"') out += "&quot;";
            else out += c;
        }
        out += '"';
    }
}

// Frees a subtree level by level, so that deep trees do not recurse.
void FreeChildren(TXMLChildren& kids) {
    if (kids.empty()) return;
    TXMLChildren work = std::move(kids);
    kids.clear();
    while (!work.empty()) {
        std::unique_ptr<TXMLObject> n = std::move(work.back());
        work.pop_back();
        for (auto& c : n->Children) work.push_back(std::move(c));
        n->Children.clear();
    }
}

// Nesting of the frees running on this thread. Up to a bound children are
// freed by plain recursion (no work list); deeper levels go level by level.
thread_local int32_t FreeDepth = 0;
constexpr int32_t MaxFreeDepth = 256;

void ReleaseChildren(TXMLChildren& kids) {
    if (kids.empty()) return;
    if (FreeDepth >= MaxFreeDepth) {
        FreeChildren(kids);
        return;
    }
    ++FreeDepth;
    kids.clear();
    --FreeDepth;
}

void CopyFields(TXMLObject& dst, const TXMLObject& src) {
    dst.Attributes = src.Attributes;
    dst.XMLValue = src.XMLValue;
    dst.XMLTagName = src.XMLTagName;
    dst.XMLNSTag = src.XMLNSTag;
    dst.XMLType = src.XMLType;
    dst.XMLDataType = src.XMLDataType;
}

bool NodeIsValid(const TXMLObject& n) {
    if (n.XMLTagName.empty()) return true;
    if (n.XMLType != xtXMLDeclaration && !IsValidXMLName(n.XMLTagName)) return false;
    for (const auto& a : n.Attributes)
        if (a.Value.empty() || !IsValidXMLName(a.Item)) return false;
    return true;
}

// The parser. Open elements live on an explicit stack; the text gathered for
// the innermost one runs from TextStart to the next "<".
class TXMLParser {
public:
    TXMLParser(TXMLObject& root, std::string_view text, bool keepDecl)
        : FRoot(root), FText(text), FKeepDecl(keepDecl) {}

    // True when the text was read to its end with every element closed by
    // its own end tag.
    bool Run();

private:
    TXMLObject& FRoot;
    std::string_view FText;
    std::string FConverted;  // the text after a conversion to UTF-8
    bool FKeepDecl;
    bool FConvertedOnce = false;
    bool FFaulty = false;  // truncated construct or mismatched end tag
    std::vector<TXMLObject*> FOpen;

    void GatherText(TXMLObject& node, std::string_view text, bool cdata);
    void FlushText(TXMLObject& node);
    // Byte ranges of one attribute's name and value in the text.
    struct TSpan {
        size_t Name, NameLen, Value, ValueLen;
    };
    std::vector<TSpan> FSpans;  // attributes of the tag being read

    size_t FindTagEnd(size_t lt) const;
    bool ScanPlainTag(size_t lt, size_t& gt);
    void ReadAttributes(size_t lt, size_t gt);
    void AddAttributes(TXMLObject& node) const;
};

// Text read for a node is appended to what it already gathered (text around
// a comment stays together). A node holding character data keeps it raw, so
// escaped text joining it is decoded first.
void TXMLParser::GatherText(TXMLObject& node, std::string_view text, bool cdata) {
    if (text.empty()) return;
    if (cdata) {
        if (node.XMLDataType != xdtCDATA) {
            if (!node.XMLValue.empty()) node.XMLValue = DecodeXMLText(node.XMLValue);
            node.XMLDataType = xdtCDATA;
        }
        node.XMLValue.append(text);
        return;
    }
    if (node.XMLDataType == xdtCDATA) {
        if (node.XMLValue.empty()) {
            node.XMLDataType = xdtPCDATA;
            node.XMLValue.assign(text);
        } else {
            node.XMLValue += DecodeXMLText(text);
        }
        return;
    }
    node.XMLValue.append(text);
}

// Gathered text of a node with children moves into a tag-less child.
void TXMLParser::FlushText(TXMLObject& node) {
    if (node.XMLValue.empty()) return;
    auto text = std::make_unique<TXMLObject>();
    text->XMLValue = std::move(node.XMLValue);
    text->XMLDataType = node.XMLDataType;
    node.XMLValue.clear();
    node.XMLDataType = xdtPCDATA;
    node.Children.push_back(std::move(text));
}

// The ">" that ends the tag at lt, skipping quoted attribute values (a ">"
// is legal inside them). A quote without its closing partner is not skipped.
size_t TXMLParser::FindTagEnd(size_t lt) const {
    const char* s = FText.data();
    const size_t n = FText.size();
    char prev = 0;  // last byte that was not a blank
    for (size_t i = lt + 1; i < n; ++i) {
        const char c = s[i];
        if (c == '>') return i;
        if ((c == '"' || c == '\'') && prev == '=') {
            const void* q = std::memchr(s + i + 1, c, n - i - 1);
            if (!q) {
                const void* gt = std::memchr(s + i + 1, '>', n - i - 1);
                return gt ? static_cast<const char*>(gt) - s : std::string_view::npos;
            }
            i = static_cast<const char*>(q) - s;
            prev = c;
            continue;
        }
        if (!IsXMLBlank(c)) prev = c;
    }
    return std::string_view::npos;
}

// Reads a tag of the plain form: name, then blank-separated name="value"
// pairs (either quote), then ">" or "/>". For such a tag the end found by
// FindTagEnd and the attributes found by ReadAttributes are exactly these,
// so both come from one pass. False for any other form (nothing is kept).
bool TXMLParser::ScanPlainTag(size_t lt, size_t& gt) {
    const char* s = FText.data();
    const size_t n = FText.size();
    FSpans.clear();
    auto plainNameByte = [](char c) { return PlainNameBytes.Test(static_cast<unsigned char>(c)); };
    size_t i = lt + 1;
    while (i < n && plainNameByte(s[i])) ++i;
    if (i == lt + 1) return false;
    for (;;) {
        while (i < n && IsXMLBlank(s[i])) ++i;
        if (i >= n) return false;
        if (s[i] == '>') {
            gt = i;
            return true;
        }
        if (s[i] == '/') {
            if (i + 1 < n && s[i + 1] == '>') {
                gt = i + 1;
                return true;
            }
            return false;
        }
        if (!IsXMLBlank(s[i - 1])) return false;  // attributes are separated by blanks
        const size_t name = i;
        while (i < n && plainNameByte(s[i])) ++i;
        if (i == name || i >= n) return false;
        const size_t nameLen = i - name;
        while (i < n && IsXMLBlank(s[i])) ++i;
        if (i >= n || s[i] != '=') return false;
        ++i;
        while (i < n && IsXMLBlank(s[i])) ++i;
        if (i >= n || (s[i] != '"' && s[i] != '\'')) return false;
        const void* q = std::memchr(s + i + 1, s[i], n - i - 1);
        if (!q) return false;
        const size_t close = static_cast<const char*>(q) - s;
        if (close > i + 1) {
            TSpan& sp = FSpans.emplace_back();
            sp.Name = name;
            sp.NameLen = nameLen;
            sp.Value = i + 1;
            sp.ValueLen = close - i - 1;
        }
        i = close + 1;
    }
}

// The attribute reader of ParseTagAttributes over the tag [lt, gt], values
// kept raw, attributes with an empty value left out.
void TXMLParser::ReadAttributes(size_t lt, size_t gt) {
    const char* s = FText.data();
    FSpans.clear();
    int state = 1;
    size_t nameStart = 0, nameEnd = 0;
    for (size_t i = lt + 1; i <= gt; ++i) {
        const char c = s[i];
        switch (state) {
        case 1:
            if (IsXMLBlank(c)) state = 2;
            else if (c == '/' || c == '>') i = gt;
            break;
        case 2:
            if (c == '/' || c == '>') {
                i = gt;
                break;
            }
            state = 3;
            nameStart = i;
            break;
        case 3:
            if (c == '=') {
                state = 4;
                nameEnd = i;
            }
            break;
        case 4:
            if (c == '"' || c == '\'') {
                // The value runs to the same quote; none before the tag end
                // leaves the attribute out.
                const void* q = std::memchr(s + i + 1, c, gt - i);
                if (!q) {
                    i = gt;
                    break;
                }
                const size_t end = static_cast<const char*>(q) - s;
                if (end > i + 1) {
                    while (nameStart < nameEnd && static_cast<unsigned char>(s[nameStart]) <= 32)
                        ++nameStart;
                    while (nameEnd > nameStart && static_cast<unsigned char>(s[nameEnd - 1]) <= 32)
                        --nameEnd;
                    FSpans.push_back({nameStart, nameEnd - nameStart, i + 1, end - i - 1});
                }
                i = end;
                state = 2;
            }
            break;
        }
    }
}

// The gathered attributes, the array allocated once at its final size.
void TXMLParser::AddAttributes(TXMLObject& node) const {
    if (FSpans.empty()) return;
    const char* s = FText.data();
    node.Attributes.reserve(node.Attributes.size() + FSpans.size());
    for (const TSpan& sp : FSpans)
        node.Attributes.emplace_back(std::string_view(s + sp.Name, sp.NameLen),
                                     std::string_view(s + sp.Value, sp.ValueLen));
}

bool TXMLParser::Run() {
    FOpen.push_back(&FRoot);
    size_t pos = 0, textStart = 0;
    bool stray = false;
    while (pos < FText.size()) {
        const char* s = FText.data();
        const size_t n = FText.size();
        const void* ltp = std::memchr(s + pos, '<', n - pos);
        if (!ltp) break;
        const size_t lt = static_cast<const char*>(ltp) - s;
        TXMLObject* cur = FOpen.back();
        if (lt > textStart) {
            const std::string_view text = FText.substr(textStart, lt - textStart);
            if (!AllBlank(text)) GatherText(*cur, text, false);
        }
        // Character data section.
        if (n - lt >= 10 && s[lt + 1] == '!' && FText.compare(lt, 9, "<![CDATA[") == 0) {
            const size_t end = FText.find("]]>", lt + 9);
            if (end != std::string_view::npos) {
                GatherText(*cur, FText.substr(lt + 9, end - lt - 9), true);
                pos = textStart = end + 3;
                continue;
            }
            FFaulty = true;  // unterminated: read as a tag
        }
        size_t gt = 0;
        const bool plain = lt + 1 < n && s[lt + 1] != '/' && s[lt + 1] != '!' &&
                           ScanPlainTag(lt, gt);
        if (!plain) gt = FindTagEnd(lt);
        if (gt == std::string_view::npos) {
            FFaulty = true;  // truncated tag ends every open element
            break;
        }
        pos = textStart = gt + 1;
        if (s[lt + 1] == '/') {
            std::string_view name = FText.substr(lt + 2, gt - lt - 2);
            while (!name.empty() && IsXMLBlank(name.back())) name.remove_suffix(1);
            if (FOpen.size() == 1) {
                stray = true;  // an end tag at the top ends the parse
                break;
            }
            if (name != cur->XMLTagName) FFaulty = true;
            if (!cur->Children.empty()) FlushText(*cur);
            FOpen.pop_back();
            continue;
        }
        std::string_view content = FText.substr(lt + 1, gt - lt - 1);
        if (content.size() > 2 && content.compare(0, 3, "!--") == 0) {
            if (content.size() > 4 && content.compare(content.size() - 2, 2, "--") == 0) continue;
            const size_t close = FText.find("-->", gt);
            if (close != std::string_view::npos) {
                pos = textStart = close + 3;
                continue;
            }
            FFaulty = true;  // unterminated comment
        }
        bool decl = false;
        if (content.size() > 2 && content.front() == '?' && content.back() == '?') {
            decl = true;
            content = content.substr(1, content.size() - 2);
        }
        size_t nameLen = 0;
        while (nameLen < content.size() &&
               IsTagNameByte(static_cast<unsigned char>(content[nameLen])))
            ++nameLen;
        if (nameLen == 0) continue;
        auto node = std::make_unique<TXMLObject>();
        node->XMLTagName = std::string(content.data(), nameLen);
        node->XMLNSTag = node->XMLTagName.find(':') != std::string::npos;
        bool closed = s[gt - 1] == '/';
        const bool keep = !decl || (FKeepDecl && FOpen.size() == 1);
        if (decl) {
            node->XMLType = xtXMLDeclaration;
            closed = true;
        }
        if (!plain) ReadAttributes(lt, gt);
        AddAttributes(*node);
        if (decl && !FConvertedOnce) {
            if (const std::string* enc = node->GetAttribute("encoding")) {
                const std::string charset = LowerCase(DecodeXMLText(*enc));
                if (charset != "utf-8") {
                    FConvertedOnce = true;
                    const std::string rest(FText.substr(gt + 1));
                    std::string converted = IconvConvert(charset, "utf-8//ignore", rest);
                    if (converted != rest) {
                        // The tree now holds UTF-8: a kept declaration says so.
                        *node->GetAttribute("encoding") = "UTF-8";
                        converted.insert(0, FText.substr(0, gt + 1));
                        FConverted = std::move(converted);
                        FText = FConverted;
                    }
                }
            }
        }
        if (!keep) continue;
        if (!cur->XMLValue.empty()) FlushText(*cur);
        TXMLObject* raw = node.get();
        if (cur->Children.empty()) cur->Children.reserve(4);
        cur->Children.push_back(std::move(node));
        if (!closed) FOpen.push_back(raw);
    }
    // The text ended (or a stray end tag ended it): every open element ends.
    const bool allClosed = FOpen.size() == 1;
    while (!FOpen.empty()) {
        TXMLObject* cur = FOpen.back();
        if (!cur->Children.empty()) FlushText(*cur);
        FOpen.pop_back();
    }
    return allClosed && !stray && !FFaulty;
}

} // namespace

TXMLObject::TXMLObject(const TXMLObject& XML) : TObject() {
    CopyFields(*this, XML);
    FComplete = XML.FComplete;
    std::vector<std::pair<const TXMLObject*, TXMLObject*>> work{{&XML, this}};
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        dst->Children.reserve(src->Children.size());
        for (const auto& c : src->Children) {
            auto copy = std::make_unique<TXMLObject>();
            CopyFields(*copy, *c);
            work.emplace_back(c.get(), copy.get());
            dst->Children.push_back(std::move(copy));
        }
    }
}

TXMLObject::~TXMLObject() { ReleaseChildren(Children); }

void TXMLObject::Reset() {
    ReleaseChildren(Children);
    Attributes.clear();
    XMLValue.clear();
    XMLTagName.clear();
}

TXMLObject* TXMLObject::AddChild(std::string_view TagName, std::string_view Value,
                                 TXMLEncodeType Encode, TXMLDataType ValueDataType) {
    auto child = std::make_unique<TXMLObject>();
    child->XMLTagName = TagName;
    child->XMLNSTag = TagName.find(':') != std::string_view::npos;
    child->XMLDataType = ValueDataType;
    if (!Value.empty()) child->SetValue(Value, Encode, ValueDataType);
    return AddChild(std::move(child));
}

TXMLObject* TXMLObject::AddChild(std::string_view TagName, const char* Value,
                                 TXMLEncodeType Encode, TXMLDataType ValueDataType) {
    return AddChild(TagName, std::string_view(Value ? Value : ""), Encode, ValueDataType);
}

TXMLObject* TXMLObject::AddChild(std::string_view TagName, int32_t Value) {
    return AddChild(TagName, std::string_view(std::to_string(Value)), xetXML, xdtPCDATA);
}

TXMLObject* TXMLObject::AddChild(std::string_view TagName, bool Value) {
    return AddChild(TagName, std::string_view(Value ? "1" : "0"), xetXML, xdtPCDATA);
}

TXMLObject* TXMLObject::AddChild(std::unique_ptr<TXMLObject> Value) {
    TXMLObject* raw = Value.get();
    if (raw) Children.push_back(std::move(Value));
    return raw;
}

TXMLObject* TXMLObject::AddChildIfNotEmpty(std::string_view TagName, std::string_view Value,
                                           TXMLEncodeType Encode) {
    if (Value.empty()) return nullptr;
    return AddChild(TagName, Value, Encode, xdtPCDATA);
}

void TXMLObject::AddChilds(std::string_view TagName, std::string_view Value,
                           TXMLEncodeType Encode, TXMLDataType ValueDataType) {
    size_t from = 0;
    while (from <= Value.size()) {
        size_t sep = Value.find(";;", from);
        if (sep == std::string_view::npos) sep = Value.size();
        const std::string item = Trim(Value.substr(from, sep - from));
        if (!item.empty()) AddChild(TagName, std::string_view(item), Encode, ValueDataType);
        from = sep + 2;
    }
}

TXMLObject* TXMLObject::SetChild(std::string_view TagName, std::string_view Value,
                                 TXMLEncodeType Encode, TXMLDataType ValueDataType) {
    TXMLObject* child = Child(TagName);
    if (!child) child = AddChild(std::make_unique<TXMLObject>());
    child->XMLTagName = TagName;
    child->XMLNSTag = TagName.find(':') != std::string_view::npos;
    child->SetValue(Value, Encode, ValueDataType);
    return child;
}

void TXMLObject::SetValue(std::string_view Value, TXMLEncodeType Encode,
                          TXMLDataType ValueDataType) {
    XMLDataType = ValueDataType;
    if (ValueDataType == xdtCDATA) XMLValue = Value;
    else XMLValue = EncodeXMLText(Value, Encode);
}

std::string TXMLObject::Value(TXMLEncodeType Decode) const {
    if (XMLDataType == xdtCDATA) return XMLValue;
    return DecodeXMLText(XMLValue, Decode);
}

int32_t TXMLObject::AsInteger() const { return StrToNum(Value(xetXML)); }

bool TXMLObject::AsBoolean() const { return AsInteger() != 0; }

void TXMLObject::AddAttribute(std::string_view Attribute, std::string_view Value,
                              TXMLEncodeType Encode, bool Find, bool CaseInsensitive) {
    if (Value.empty() && !Find) return;
    size_t index = Attributes.size();
    if (Find) {
        for (size_t i = 0; i < Attributes.size(); ++i)
            if (CaseInsensitive ? SameText(Attributes[i].Item, Attribute)
                                : Attributes[i].Item == Attribute) {
                index = i;
                break;
            }
    }
    const bool found = index < Attributes.size();
    if (!Value.empty() || !found) {
        if (!found) Attributes.push_back({std::string(Attribute), {}});
        Attributes[index].Value = EncodeXMLText(Value, Encode);
        return;
    }
    // Empty value, attribute found: the last attribute takes its place.
    if (index + 1 != Attributes.size()) Attributes[index] = std::move(Attributes.back());
    Attributes.pop_back();
}

std::string* TXMLObject::GetAttribute(std::string_view Attribute, bool CaseInsensitive) {
    for (auto& a : Attributes)
        if (CaseInsensitive ? SameText(a.Item, Attribute) : a.Item == Attribute) return &a.Value;
    return nullptr;
}

const std::string* TXMLObject::GetAttribute(std::string_view Attribute,
                                            bool CaseInsensitive) const {
    return const_cast<TXMLObject*>(this)->GetAttribute(Attribute, CaseInsensitive);
}

std::string TXMLObject::Attribute(std::string_view Attribute, TXMLEncodeType Decode,
                                  bool CaseInsensitive) const {
    const std::string* v = GetAttribute(Attribute, CaseInsensitive);
    return v ? DecodeXMLText(*v, Decode) : std::string();
}

TXMLObject* TXMLObject::Child(std::string_view TagName, std::string_view XPathCond) const {
    const TXPathCond cond = ParseCond(XPathCond);
    for (const auto& c : Children)
        if (NameMatches(*c, TagName) && (!cond.Present || MeetsCond(*c, cond))) return c.get();
    return nullptr;
}

std::string TXMLObject::ChildValue(std::string_view TagName, TXMLEncodeType Decode,
                                   std::string_view Default, bool DefaultIfEmpty) const {
    return ChildValueOf(this, TagName, Decode, Default, DefaultIfEmpty);
}

std::string TXMLObject::ChildValueOf(const TXMLObject* XML, std::string_view TagName,
                                     TXMLEncodeType Decode, std::string_view Default,
                                     bool DefaultIfEmpty) {
    const TXMLObject* child = XML ? XML->Child(TagName) : nullptr;
    if (!child) return std::string(Default);
    std::string v = child->Value(Decode);
    if (DefaultIfEmpty && v.empty()) return std::string(Default);
    return v;
}

std::string TXMLObject::XPath(std::string_view Path, TXMLEncodeType Decode, PXMLObject PXML,
                              bool Create_) {
    if (PXML) *PXML = nullptr;
    TXMLObject* node = this;
    std::string attr;
    bool any = false;
    size_t from = 0;
    while (from <= Path.size()) {
        size_t slash = Path.find('/', from);
        if (slash == std::string_view::npos) slash = Path.size();
        const std::string step = Trim(Path.substr(from, slash - from));
        from = slash + 1;
        if (step.empty()) continue;
        any = true;
        std::string rest = step, cond;
        const size_t lb = step.find('[');
        if (lb != std::string::npos) {
            const size_t rb = step.rfind(']');
            if (rb != std::string::npos && rb > lb) {
                cond = step.substr(lb + 1, rb - lb - 1);
                rest = step.substr(0, lb) + step.substr(rb + 1);
            } else {
                cond = step.substr(lb + 1, step.size() > lb + 2 ? step.size() - lb - 2 : 0);
                rest = step.substr(0, lb);
            }
        }
        attr.clear();
        const size_t at = rest.find('@');
        if (at != std::string::npos) {
            attr = Trim(std::string_view(rest).substr(at + 1));
            rest.resize(at);
        }
        const std::string name = Trim(rest);
        TXMLObject* next = node->Child(name, cond);
        if (!next) {
            if (!Create_) return {};
            next = node->AddChild(name);
            const TXPathCond c = ParseCond(cond);
            if (c.Present) {
                if (!c.ChildName.empty()) {
                    TXMLObject* sub = next->AddChild(c.ChildName);
                    if (c.AttrName.empty()) sub->SetValue(c.Value);
                    else sub->AddAttribute(c.AttrName, c.Value);
                } else if (!c.AttrName.empty()) {
                    next->AddAttribute(c.AttrName, c.Value);
                } else {
                    next->SetValue(c.Value);
                }
            }
        }
        node = next;
    }
    if (!any) return {};
    if (PXML) *PXML = node;
    return attr.empty() ? node->Value(Decode) : node->Attribute(attr, Decode);
}

TXMLObject* TXMLObject::SetXPath(std::string_view Path, std::string_view Val) {
    TXMLObject* node = nullptr;
    XPath(Path, xetXML, &node, true);
    if (node) node->SetValue(Val, xetXML, xdtPCDATA);
    return node;
}

std::string TXMLObject::XML(bool Format, bool ID, int32_t level) const {
    std::string out;
    if (ID) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    // Each frame is a node whose start has been written; Next is the index
    // of the next child to write.
    struct TFrame {
        const TXMLObject* Node;
        int32_t Level;
        size_t Next;
    };
    std::vector<TFrame> stack;
    auto open = [&](const TXMLObject* n, int32_t lvl) {
        if (Format && lvl > 0) AppendIndent(out, lvl);
        if (n->XMLTagName.empty()) {
            if (n->XMLDataType == xdtCDATA && !n->XMLValue.empty()) AppendCData(out, n->XMLValue);
            else out += n->XMLValue;
            stack.push_back({n, lvl, 0});
            return;
        }
        out += '<';
        if (n->XMLType == xtEndTag) out += '/';
        else if (n->XMLType == xtXMLDeclaration) out += '?';
        out += n->XMLTagName;
        for (const auto& a : n->Attributes) AppendAttribute(out, a);
        if (n->Children.empty() && n->XMLValue.empty()) {
            if (n->XMLType == xtNone) out += "/>";
            else if (n->XMLType == xtXMLDeclaration) out += "?>";
            else out += '>';
            if (Format) out += "\r\n";
            return;
        }
        out += '>';
        if (n->XMLDataType == xdtCDATA) AppendCData(out, n->XMLValue);
        else out += n->XMLValue;
        if (Format && !n->Children.empty()) out += "\r\n";
        stack.push_back({n, lvl, 0});
    };
    open(this, level);
    while (!stack.empty()) {
        TFrame& f = stack.back();
        if (f.Next < f.Node->Children.size()) {
            const TXMLObject* child = f.Node->Children[f.Next++].get();
            open(child, f.Level + 1);  // may grow the stack: f is not used after
            continue;
        }
        const TXMLObject* n = f.Node;
        const int32_t lvl = f.Level;
        stack.pop_back();
        if (n->XMLTagName.empty()) continue;
        if (Format && !n->Children.empty() && lvl > 0) AppendIndent(out, lvl);
        out += "</";
        out += n->XMLTagName;
        out += '>';
        if (Format) out += "\r\n";
    }
    return out;
}

bool TXMLObject::SaveToFile(const std::string& FileName, bool Format, bool ID, bool Safe,
                            bool UTF8) const {
    const std::string text = XML(Format, ID, 0);
    if (text.empty()) return false;
    return SaveStringToFile(text, FileName, false, false, UTF8, Safe);
}

void TXMLObject::ParseXML(std::string_view XML, bool ParseXMLDeclaration) {
    TXMLParser parser(*this, XML, ParseXMLDeclaration);
    FComplete = parser.Run();
}

bool TXMLObject::ParseXMLFile(const std::string& FileName, bool ParseXMLDeclaration, bool UTF8) {
    FComplete = false;
    std::string data;
    bool incomplete = true;
    LoadFileToString(FileName, false, UTF8, true, &incomplete, data);
    if (incomplete || data.empty()) return false;
    ParseXML(data, ParseXMLDeclaration);
    return true;
}

bool TXMLObject::Sanitize(bool bFix) {
    if (!NodeIsValid(*this)) return false;
    std::vector<TXMLObject*> work{this};
    while (!work.empty()) {
        TXMLObject* n = work.back();
        work.pop_back();
        auto& kids = n->Children;
        for (size_t i = 0; i < kids.size();) {
            if (NodeIsValid(*kids[i])) {
                work.push_back(kids[i].get());
                ++i;
            } else if (bFix) {
                kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                return false;
            }
        }
    }
    return true;
}

} // namespace corvane
