#include "lib/URLCoding.h"

#include <array>
#include <cstdint>

#include "lib/NumberUnit.h"
#include "lib/StringEncodings.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

const char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void AppendPercent(std::string& out, unsigned char b) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
}

// How many bytes Encode writes for each byte: 1 (the byte itself, or "+"
// for a blank) or 3 (its percent form), one table per choice of keepSlash
// (times 2) and spaceAsPlus.
using TEncodeWidths = std::array<uint8_t, 256>;
const std::array<TEncodeWidths, 4>& EncodeWidths() {
    static const std::array<TEncodeWidths, 4> widths = [] {
        std::array<TEncodeWidths, 4> w{};
        for (int mode = 0; mode < 4; ++mode)
            for (int b = 0; b < 256; ++b) {
                const bool single = IsAlnum(static_cast<unsigned char>(b)) || b == '-' || b == '.' || b == '_' ||
                                    (b == '/' && mode >= 2) || (b == ' ' && (mode & 1) != 0);
                w[mode][b] = single ? 1 : 3;
            }
        return w;
    }();
    return widths;
}

// Appends the encoded Text to out (Text must not lie inside out).
void Encode(std::string_view text, bool keepSlash, bool spaceAsPlus, std::string& out) {
    // Sized once and filled through a pointer, the widths read from a table
    // made for the mode: a list journal encodes a copy's hundreds of
    // addresses at a time.
    const TEncodeWidths& width = EncodeWidths()[(keepSlash ? 2 : 0) + (spaceAsPlus ? 1 : 0)];
    size_t size = 0;
    for (const char c : text) size += width[static_cast<unsigned char>(c)];
    const size_t at = out.size();
    out.resize(at + size);
    char* p = out.data() + at;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (width[b] == 3) {
            *p++ = '%';
            *p++ = kHex[b >> 4];
            *p++ = kHex[b & 0xF];
        } else {
            // A blank of width 1 is one written as "+".
            *p++ = b == ' ' ? '+' : c;
        }
    }
}

// Four hex digits at p, or -1.
int32_t Hex4(std::string_view p) {
    int32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int d = HexNibble(p[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}


} // namespace

void URLEncode(std::string_view Text, bool SpaceAsPlus, std::string& Result) {
    std::string out;
    Encode(Text, true, SpaceAsPlus, out);
    Result = std::move(out);
}

std::string URLEncode(std::string_view Text, bool SpaceAsPlus) {
    std::string out;
    Encode(Text, true, SpaceAsPlus, out);
    return out;
}

void AppendURLEncoded(std::string& Out, std::string_view Text) { Encode(Text, true, false, Out); }

void URLEncodeStrict(std::string_view Text, std::string& Result) {
    std::string out;
    Encode(Text, false, false, out);
    Result = std::move(out);
}

std::string URLEncodeStrict(std::string_view Text) {
    std::string out;
    Encode(Text, false, false, out);
    return out;
}

std::string URLDecode(std::string_view Text, bool KeepPlus) {
    std::string out;
    out.reserve(Text.size());
    const size_t n = Text.size();
    size_t i = 0;
    while (i < n) {
        const char c = Text[i];
        if (c == '+') {
            out.push_back(KeepPlus ? '+' : ' ');
            ++i;
            continue;
        }
        if (c != '%') {
            // The run up to the next escape or "+" is copied at once.
            size_t end = i + 1;
            while (end < n && Text[end] != '%' && Text[end] != '+') ++end;
            out.append(Text.data() + i, end - i);
            i = end;
            continue;
        }
        const size_t after = n - i - 1; // characters after the "%"
        if (after < 2) {
            out.push_back('%');
            ++i;
        } else if (Text[i + 1] == 'u') {
            if (after < 5) { // fewer than four after "%u": the "%" is dropped
                ++i;
                continue;
            }
            const int32_t unit = Hex4(Text.substr(i + 2, 4));
            if (unit < 0) {
                out.push_back('%');
                ++i;
                continue;
            }
            uint32_t cp = static_cast<uint32_t>(unit);
            size_t used = 6;
            if (cp >= 0xD800 && cp <= 0xDBFF && n - i >= 12 && Text[i + 6] == '%' && Text[i + 7] == 'u') {
                const int32_t low = Hex4(Text.substr(i + 8, 4));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                    used = 12;
                }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD; // a surrogate without its partner
            AppendUtf8(out, cp);
            i += used;
        } else {
            const int hi = HexNibble(Text[i + 1]);
            const int lo = HexNibble(Text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
            } else {
                out.push_back('%');
                ++i;
            }
        }
    }
    return out;
}

void URLDecode(std::string_view Text, bool KeepPlus, std::string& Result) {
    // A text without escapes or "+" reads as it is, into Result's own room.
    size_t i = 0;
    while (i < Text.size() && Text[i] != '%' && Text[i] != '+') ++i;
    if (i == Text.size())
        Result.assign(Text);
    else
        Result = URLDecode(Text, KeepPlus);
}

std::string EscapeUnicodeText(std::string_view Text) {
    const std::u16string wide = UTF8ToWide(Text);
    std::string out;
    out.reserve(wide.size() * 3);
    for (char16_t w : wide) {
        if (w < 128) {
            const auto b = static_cast<unsigned char>(w);
            if (IsAlnum(b) || b == '-' || b == '.' || b == '/' || b == '_')
                out.push_back(static_cast<char>(b));
            else
                AppendPercent(out, b);
        } else {
            out += "%u";
            out.push_back(kHex[(w >> 12) & 0xF]);
            out.push_back(kHex[(w >> 8) & 0xF]);
            out.push_back(kHex[(w >> 4) & 0xF]);
            out.push_back(kHex[w & 0xF]);
        }
    }
    return out;
}

void EscapeUnicodeText(std::string_view Text, std::string& Result) {
    Result = EscapeUnicodeText(Text);
}

void ExtractURL(std::string_view Text, std::string_view Prefix, int32_t Start,
                bool WholeURL, int32_t* EndPos, std::string& Result) {
    Result.clear();
    if (EndPos) *EndPos = Start;
    if (Prefix.empty()) Prefix = "http://";
    const size_t len = Text.size();
    size_t start; // 1-based
    if (Start <= 0) {
        const size_t at = LowerCase(Text).find(Prefix);
        if (at == std::string::npos) {
            if (EndPos) *EndPos = 0;
            return;
        }
        start = at + 1;
    } else {
        start = static_cast<size_t>(Start);
        if (start > len) return;
    }
    // Scan every byte but the last: a terminator in the last byte stays part
    // of the URL.
    size_t end = len; // 1-based last position of the URL
    for (size_t p = start + Prefix.size(); p < len; ++p) {
        const char c = Text[p - 1];
        const bool stop = WholeURL ? (c == '\n' || c == ' ' || c == '"' || c == '<')
                                   : (c == ' ' || c == '"' || c == '/');
        if (stop) {
            end = p - 1;
            break;
        }
    }
    const std::string_view url = end >= start ? Text.substr(start - 1, end - start + 1) : std::string_view();
    Result = URLDecode(Trim(url), false);
    if (EndPos) *EndPos = static_cast<int32_t>(end);
}

std::string ExtractURL(std::string_view Text, std::string_view Prefix, int32_t Start,
                       bool WholeURL, int32_t* EndPos) {
    std::string r;
    ExtractURL(Text, Prefix, Start, WholeURL, EndPos, r);
    return r;
}

} // namespace corvane
