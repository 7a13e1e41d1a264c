/*
 * Escapes, unescapes and scans XML and HTML held as flat text, finding tags by searching for angle
 * brackets instead of building a tree. The scanner routines share one TXMLType record: it owns a
 * copy of the text, and Pos tells where the next call resumes, so a scan starts with Pos at 0 and
 * each hit moves it on. GetXMLItem and GetXMLItems wrap a private scanner, and GetTagAttribute
 * wraps the attribute parser. Element and attribute values run through the entity decoder unless
 * raw text is asked for.
 */
#include "lib/XMLText.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "lib/NumberUnit.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace corvane {


namespace {



// A code point that XML 1.0 does not allow in a document.
bool IsForbiddenXMLChar(int64_t cp) {
    // The parameter is signed, so a negative number falls under this first test and counts as
    // forbidden.
    if (cp < 0x20) return cp != 0x9 && cp != 0xA && cp != 0xD;
    if (cp >= 0xD800 && cp <= 0xDFFF) return true;
    return cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF;
}

// HTML 4 Latin-1 entities U+00A1..U+00FF, in code order.
const char* const Latin1Entities[] = {
    "iexcl", "cent", "pound", "curren", "yen", "brvbar", "sect", "uml", "copy", "ordf",
    "laquo", "not", "shy", "reg", "macr", "deg", "plusmn", "sup2", "sup3", "acute",
    "micro", "para", "middot", "cedil", "sup1", "ordm", "raquo", "frac14", "frac12", "frac34",
    "iquest", "Agrave", "Aacute", "Acirc", "Atilde", "Auml", "Aring", "AElig", "Ccedil", "Egrave",
    "Eacute", "Ecirc", "Euml", "Igrave", "Iacute", "Icirc", "Iuml", "ETH", "Ntilde", "Ograve",
    "Oacute", "Ocirc", "Otilde", "Ouml", "times", "Oslash", "Ugrave", "Uacute", "Ucirc", "Uuml",
    "Yacute", "THORN", "szlig", "agrave", "aacute", "acirc", "atilde", "auml", "aring", "aelig",
    "ccedil", "egrave", "eacute", "ecirc", "euml", "igrave", "iacute", "icirc", "iuml", "eth",
    "ntilde", "ograve", "oacute", "ocirc", "otilde", "ouml", "divide", "oslash", "ugrave", "uacute",
    "ucirc", "uuml", "yacute", "thorn", "yuml",
};
// The position in the table gives the code: entry 8, "copy", is 0xA1 + 8 = 0xA9. A name added or
// dropped would shift every later one, which this count of 95 catches; a changed order it does
// not.
static_assert(std::size(Latin1Entities) == 0xFF - 0xA1 + 1);

// The replacement of an entity name (without "&" and ";"); False when the
// name is not known.
bool EntityReplacement(std::string_view name, std::string& out) {
    out.clear();
    // The name must not be empty here; DecodeXMLEntities ensures that by looking for the ";" only
    // from the second byte after the "&".
    if (name[0] == '#') {
        const int32_t code = StrToNum(name.substr(1));
        AppendUtf8(out, IsForbiddenXMLChar(code) ? 0xFFFD : static_cast<uint32_t>(code));
        return true;
    }
    switch (name.size()) {
    case 2:
        if (SameText(name, "lt")) { out.assign(1, '<'); return true; }
        if (SameText(name, "gt")) { out.assign(1, '>'); return true; }
        break;
    case 3:
        if (SameText(name, "amp")) { out.assign(1, '&'); return true; }
        break;
    case 4:
        if (SameText(name, "quot")) { out.assign(1, '"'); return true; }
        if (SameText(name, "apos")) { out.assign(1, '\''); return true; }
        if (SameText(name, "nbsp")) { out.assign(1, ' '); return true; }
        break;
    default:
        break;
    }
    // The longest names in the table have six letters. Their case must match, as "Agrave" and
    // "agrave" are different letters.
    if (name.size() > 6) return false;
    for (size_t i = 0; i < std::size(Latin1Entities); ++i)
        if (name == Latin1Entities[i]) {
            AppendUtf8(out, static_cast<uint32_t>(0xA1 + i));
            return true;
        }
    return false;
}

} // namespace

std::string EncodeXMLText(std::string_view Text, TXMLEncodeType Encode, bool KeepApostrophe) {
    std::string out;
    AppendXMLText(out, Text, Encode, KeepApostrophe);
    return out;
}

void AppendXMLText(std::string& Out, std::string_view Text, TXMLEncodeType Encode, bool KeepApostrophe) {
    if (Encode == xetNone) {
        Out.append(Text);
        return;
    }
    Out.reserve(Out.size() + Text.size() + Text.size() / 8);
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < Text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(Text[i]);
        const char* rep;
        switch (c) {
        case '"': rep = "&quot;"; break;
        case '&': rep = "&amp;"; break;
        // This continue acts on the loop, not the switch: the byte stays in the pending run and is
        // copied later with its neighbours.
        case '\'': if (KeepApostrophe) continue; rep = "&apos;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        // An XML parser turns a literal tab or line break in an attribute value into a blank; a
        // numeric reference survives.
        case '\t': rep = "&#9;"; break;
        case '\n': rep = "&#10;"; break;
        case '\r': rep = "&#13;"; break;
        default:
            if (c >= 32) continue;
            rep = " ";
        }
        // For "a<b" this copies "a", adds "&lt;" and sets run to 2; the "b" follows after the
        // loop.
        Out.append(Text.data() + run, i - run);
        Out += rep;
        run = i + 1;
    }
    Out.append(Text.data() + run, Text.size() - run);
}

std::string DecodeXMLText(std::string_view Text, TXMLEncodeType Decode) {
    if (Decode == xetNone || Text.find('&') == std::string_view::npos) return std::string(Text);
    return DecodeXMLEntities(Text);
}

std::string DecodeXMLEntities(std::string_view Text) {
    // The text is rebuilt from its end into a buffer filled backwards, so the
    // bytes after an "&" are those of the already decoded rest, as the
    // backward walk sees them. No replacement is longer than its entity.
    const size_t n = Text.size();
    std::string buf(n, '\0');
    size_t w = n;  // buf[w, n) holds the decoded rest
    std::string rep;
    size_t i = n;
    while (i > 0) {
        // Copy the run of bytes from the previous "&" on in one move.
        size_t start = i;
        while (start > 0 && Text[start - 1] != '&') --start;
        const bool amp = start > 0;
        if (amp) --start;
        const size_t len = i - start;
        // w never falls below i: both drop by len here, and a replacement, being no longer than
        // its entity, never moves w down. The backward write therefore cannot pass the front of
        // buf.
        w -= len;
        std::memcpy(&buf[w], Text.data() + start, len);
        i = start;
        if (!amp) break;
        // buf[w] is the "&": find the first ";" within 8 bytes that leaves a
        // non-empty name.
        const size_t limit = std::min(n, w + 9);
        size_t semi = 0;
        // Starting at w + 2 keeps the name non-empty, and ending at w + 8 limits it to seven
        // bytes. No hit can be at index 0, so semi uses 0 for "not found".
        for (size_t k = w + 2; k < limit; ++k)
            if (buf[k] == ';') { semi = k; break; }
        if (semi == 0) continue;
        if (!EntityReplacement(std::string_view(buf.data() + w + 1, semi - w - 1), rep) ||
            rep.size() > semi + 1 - w)
            continue;
        // In "x&lt;y" the first pass leaves w at 1 with the ";" at 4. The "<" goes to index 4, the
        // "x" then to 3, and the final erase drops the three unused bytes in front.
        w = semi + 1 - rep.size();
        std::memcpy(&buf[w], rep.data(), rep.size());
    }
    buf.erase(0, w);
    return buf;
}

void XMLTypeInit(TXMLType& Scanner, std::string_view Source, std::string_view Item) {
    Scanner.Source = Source;
    Scanner.Item = Item;
    Scanner.Pos = 0;
}

void XMLTypeSetItem(TXMLType& Scanner, std::string_view Item) {
    Scanner.Item = Item;
    Scanner.Pos = 0;
}

bool XMLTypeLoadFile(TXMLType& Scanner, const std::string& FileName) {
    // This empties Item too, so the element name has to be set after loading. It leaves Pos alone,
    // hence the separate reset.
    XMLTypeClear(Scanner);
    Scanner.Pos = 0;
    // Preset to true, so a load that does not touch the flag counts as failed.
    bool incomplete = true;
    LoadFileToString(FileName, false, false, false, &incomplete, Scanner.Source);
    return !incomplete;
}

void XMLTypeClear(TXMLType& Scanner) {
    Scanner.Source.clear();
    Scanner.Item.clear();
}

bool XMLTypeFirstTag(TXMLType& Scanner, std::string& Tag) {
    Scanner.Pos = 0;
    Scanner.Item.clear();
    return XMLTypeNextTag(Scanner, Tag);
}

bool XMLTypeNextTag(TXMLType& Scanner, std::string& Tag) {
    Tag.clear();
    const std::string_view s = Scanner.Source;
    // After an earlier call Pos is two above the index of the byte that ended the name, so the
    // search resumes just behind that byte: in "<a><b>" the name ends at index 2, Pos becomes 4
    // and the next search starts at 3.
    const size_t from = Scanner.Pos > 0 ? static_cast<size_t>(Scanner.Pos) - 1 : 0;
    if (from >= s.size()) return false;
    const size_t lt = s.find('<', from);
    if (lt == std::string_view::npos) return false;
    size_t end = s.find_first_of(" />", lt + 1);
    if (end == std::string_view::npos) end = s.size();
    Tag.assign(s.substr(lt + 1, end - lt - 1));
    Scanner.Pos = static_cast<int64_t>(end) + 2;
    return true;
}

bool XMLTypeFindItem(TXMLType& Scanner, std::string_view Name, std::string& Value,
                     bool WholeElement, TXMLEncodeType Decode) {
    Scanner.Pos = 0;
    Scanner.Item = Name;
    return XMLTypeNextItem(Scanner, Value, WholeElement, Decode);
}

bool XMLTypeNextItem(TXMLType& Scanner, std::string& Value, bool WholeElement,
                     TXMLEncodeType Decode) {
    Value.clear();
    const std::string_view s = Scanner.Source;
    const std::string_view item = Scanner.Item;
    // 0-based index where the search for the start tag begins.
    size_t from = Scanner.Pos > 0 ? static_cast<size_t>(Scanner.Pos) : 0;
    size_t lt = std::string_view::npos;
    while (from < s.size()) {
        const size_t p = s.find('<', from);
        // The byte after the name is read below and must exist. If it does not for this "<", it
        // cannot for a later one, so the search ends.
        if (p == std::string_view::npos || p + item.size() + 1 >= s.size()) break;
        if (s.compare(p + 1, item.size(), item) == 0) {
            // Without this test "item" would also match "<items>".
            const char after = s[p + 1 + item.size()];
            if (IsXMLBlank(after) || after == '/' || after == '>') {
                lt = p;
                break;
            }
        }
        from = p + 1;
    }
    if (lt == std::string_view::npos) return false;
    const size_t gt = s.find('>', lt + 1 + item.size());
    if (gt == std::string_view::npos) return false;
    // Pos advances before the end tag is looked for. A start tag without an end tag gives False
    // but is already passed, so another call continues behind it.
    Scanner.Pos = static_cast<int64_t>(gt) + 1;
    if (s[gt - 1] == '/') {
        if (WholeElement) Value.assign(s.substr(lt, gt - lt + 1));
        return true;
    }
    std::string endTag = "</";
    endTag.append(item);
    endTag += '>';
    const size_t et = s.find(endTag, gt + 1);
    if (et == std::string_view::npos) return false;
    // For "<a>x</a>", gt is 2, et is 4 and etEnd is 7: the content is the one byte at index 3, and
    // Pos becomes 8, the index where the next search starts.
    const size_t etEnd = et + endTag.size() - 1;
    if (WholeElement) Value.assign(s.substr(lt, etEnd - lt + 1));
    else Value.assign(s.substr(gt + 1, et - gt - 1));
    Scanner.Pos = static_cast<int64_t>(etEnd) + 1;
    // With WholeElement the markup is decoded as well, so an escaped "<" in the content turns into
    // a real one. Pass xetNone when the result will be scanned again.
    if (Decode != xetNone && !Value.empty()) Value = DecodeXMLText(Value, Decode);
    return true;
}

std::string GetXMLItem(std::string_view XMLText, std::string_view Name, bool WholeElement,
                       TXMLEncodeType Decode) {
    TXMLType scanner;
    XMLTypeInit(scanner, XMLText, Name);
    std::string value;
    XMLTypeNextItem(scanner, value, WholeElement, Decode);
    return value;
}

std::string GetXMLItems(std::string_view XMLText, std::string_view Name, bool WholeElement,
                        TXMLEncodeType Decode, bool WithoutLast) {
    TXMLType scanner;
    XMLTypeInit(scanner, XMLText, Name);
    std::string result, value;
    // The loop also stops at an element without its end tag. An empty element still adds a bare
    // ";;", so "<a/><a>1</a>" gives ";;1;;".
    while (XMLTypeNextItem(scanner, value, WholeElement, Decode)) {
        result += value;
        result += ";;";
    }
    if (WithoutLast && !result.empty()) result.resize(result.size() - 2);
    return result;
}

std::string GetFirstTagName(std::string_view Text) {
    const size_t lt = Text.find('<');
    if (lt == std::string_view::npos) return {};
    size_t end = Text.find_first_of(" />", lt + 1);
    if (end == std::string_view::npos) end = Text.size();
    return std::string(Text.substr(lt + 1, end - lt - 1));
}

bool ParseTagAttributes(std::string_view TagText, TXMLAttributes& Attributes,
                        TXMLEncodeType Decode, std::string_view OnlyName) {
    if (TagText.size() <= 2) return true;
    Attributes.clear();
    // State 0 waits for "<", 1 passes the tag name, 2 is between attributes, 3 reads a name up to
    // "=", 4 waits for the opening quote and 5 reads the value. The tag <a x="1"> runs from 0 to 5
    // and back to 2, where ">" ends the parse.
    int state = 0;
    size_t nameStart = 0, valueStart = 0;
    std::string_view name;
    char quote = 0;
    for (size_t i = 0; i < TagText.size(); ++i) {
        const char c = TagText[i];
        switch (state) {
        case 0:
            if (c == '<') state = 1;
            break;
        case 1:
            if (IsXMLBlank(c)) state = 2;
            else if (c == '/' || c == '>') return true;
            break;
        case 2:
            if (c == '/' || c == '>') return true;
            state = 3;
            nameStart = i;
            break;
        case 3:
            if (c == '=') {
                state = 4;
                name = TagText.substr(nameStart, i - nameStart);
            }
            break;
        case 4:
            if (c == '"' || c == '\'') {
                state = 5;
                quote = c;
                valueStart = i + 1;
            }
            break;
        case 5:
            if (c == quote) {
                // State 2 accepts a blank as the first byte of a name, so the slice may carry
                // blanks that must go before the comparison.
                std::string trimmed = Trim(name);
                if (OnlyName.empty() || trimmed == OnlyName)
                    Attributes.push_back(
                        {std::move(trimmed),
                         DecodeXMLText(TagText.substr(valueStart, i - valueStart), Decode)});
                state = 2;
            }
            break;
        }
    }
    return true;
}

std::string GetTagAttribute(std::string_view TagText, std::string_view Name,
                            TXMLEncodeType Decode) {
    TXMLAttributes attrs;
    ParseTagAttributes(TagText, attrs, Decode, Name);
    // The parser goes on after a match, so of repeated attributes the first one counts. An empty
    // Name filters nothing and gives the value of the tag's first attribute.
    return attrs.empty() ? std::string() : attrs.front().Value;
}

namespace {

} // namespace

std::string StripHTMLTags(std::string_view Text, bool AppendLinks, bool BrAsBlank,
                          bool DecodeEntities) {
    std::string src(Text);
    if (AppendLinks && LowerCase(src).find("http://") != std::string::npos) {
        src += ' ';
        src += ExtractURL(Text);
    }
    const std::string_view s = src;
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t lt = s.find('<', pos);
        if (lt == std::string_view::npos) break;
        const size_t gt = s.find('>', lt + 1);
        if (gt == std::string_view::npos) break;
        // In "a<b<i>c" the first "<" is at 1 but the tag starts at 3, so "a<b" is kept and only
        // "<i>" is cut.
        const size_t tagStart = s.rfind('<', gt);  // a later "<" restarts the tag
        out.append(s.substr(pos, tagStart - pos));
        if (BrAsBlank) {
            const std::string content = LowerCase(s.substr(tagStart + 1, gt - tagStart - 1));
            if (content == "br" || content == "br/") out += ' ';
        }
        pos = gt + 1;
    }
    out.append(s.substr(pos));
    // Decoding comes last, so "&lt;b&gt;" ends up as the visible text "<b>" and is not taken for a
    // tag.
    if (DecodeEntities && out.find('&') != std::string::npos) out = DecodeXMLEntities(out);
    return out;
}

namespace {

bool IsLatin1NameByte(unsigned char c, bool first) {
    if (c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    if (c >= 192 && c != 215 && c != 247) return true;
    if (first) return false;
    return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 183;
}

bool IsNameCodePoint(uint32_t c, bool first) {
    if (c < 0x80) return IsLatin1NameByte(static_cast<unsigned char>(c), first);
    if ((c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
        (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
        (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
        (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
        (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
        (c >= 0x10000 && c <= 0xEFFFF))
        return true;
    if (first) return false;
    return c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Decodes Name as UTF-8 into code points; False when it is not valid UTF-8.
bool DecodeUtf8(std::string_view s, std::vector<uint32_t>& cps) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t len;
        // The lead byte gives the length and the top bits: C3 A9 starts with 3, then (3 << 6) |
        // 0x29 gives 0xE9. C0 and C1 are refused, as they could only begin overlong forms.
        if (c < 0x80) { cp = c; len = 1; }
        else if (c >= 0xC2 && c <= 0xDF) { cp = c & 0x1F; len = 2; }
        else if (c >= 0xE0 && c <= 0xEF) { cp = c & 0x0F; len = 3; }
        else if (c >= 0xF0 && c <= 0xF4) { cp = c & 0x07; len = 4; }
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past 0x10FFFF are refused, so each code point has
        // one accepted spelling.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        cps.push_back(cp);
        i += len;
    }
    return true;
}

} // namespace

bool IsValidXMLName(std::string_view Name) {
    bool ascii = true;
    for (const char c : Name)
        if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
    if (!ascii) {
        std::vector<uint32_t> cps;
        // A failed decode falls through to the byte test: a lone E9 is not UTF-8 but passes as a
        // Latin-1 letter. A name that does decode is judged by its code points alone.
        if (DecodeUtf8(Name, cps)) {
            for (size_t i = 0; i < cps.size(); ++i)
                if (!IsNameCodePoint(cps[i], i == 0)) return false;
            return true;
        }
    }
    for (size_t i = 0; i < Name.size(); ++i)
        if (!IsLatin1NameByte(static_cast<unsigned char>(Name[i]), i == 0)) return false;
    return true;
}

std::string BoolToStrA(bool Value) { return Value ? "1" : "0"; }

bool StrToBoolean(std::string_view Text) {
    if (SameText(Text, "true") || SameText(Text, "yes")) return true;
    // Any other word, "false" included, is left to StrToNum; the "1" and "0" of BoolToStrA are
    // read back here.
    return StrToNum(Text) != 0;
}

} // namespace corvane
