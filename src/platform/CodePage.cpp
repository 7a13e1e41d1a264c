#include "platform/CodePage.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace corvane {

namespace {

// Unicode characters of the bytes 0x80..0x9F; the undefined five keep their value.
constexpr char16_t High1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80..87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88..8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90..97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98..9F
};

inline char16_t AnsiCharToWide(unsigned char b) {
    return (b >= 0x80 && b <= 0x9F) ? High1252[b - 0x80] : static_cast<char16_t>(b);
}

// Code point to 1252 byte, or -1 when the code page lacks it.
int WideCharToAnsi(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
    for (int i = 0; i < 32; ++i)
        if (High1252[i] == c) return 0x80 + i;
    return -1;
}

inline bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes one UTF-8 sequence at s[i]. Returns the code point and advances i
// past it, or returns -1 and advances i by one byte when the sequence there
// is invalid (bad lead, truncated, overlong, surrogate, above U+10FFFF).
int32_t DecodeUtf8(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    char32_t cp, min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2; cp = b0 & 0x1F; min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3; cp = b0 & 0x0F; min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4; cp = b0 & 0x07; min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    if (s.size() - i < static_cast<size_t>(len)) {
        ++i;
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += len;
    return static_cast<int32_t>(cp);
}


void AppendWide(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

// Reads one code point from UTF-16 at w[i]; a lone surrogate gives U+FFFD.
char32_t NextWide(std::u16string_view w, size_t& i) {
    const char32_t c = w[i++];
    if (IsHighSurrogate(c)) {
        if (i < w.size() && IsLowSurrogate(w[i]))
            return 0x10000 + ((c - 0xD800) << 10) + (w[i++] - 0xDC00);
        return 0xFFFD;
    }
    if (IsLowSurrogate(c)) return 0xFFFD;
    return c;
}

// The fixed locale for wide case mapping; created once, never freed (it
// lives as long as the process and is only read afterwards).
locale_t CaseLocale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

char16_t MapWide(char16_t c, bool upper) {
    if (IsHighSurrogate(c) || IsLowSurrogate(c)) return c;
    const locale_t loc = CaseLocale();
    wint_t r;
    if (loc) {
        r = upper ? towupper_l(c, loc) : towlower_l(c, loc);
    } else {  // no UTF-8 locale on this system: ASCII only
        r = c;
        if (upper && c >= u'a' && c <= u'z') r = c - 32;
        if (!upper && c >= u'A' && c <= u'Z') r = c + 32;
    }
    // A mapping that leaves the BMP or lands on a surrogate is not representable in one unit.
    if (r > 0xFFFF || (r >= 0xD800 && r <= 0xDFFF)) return c;
    return static_cast<char16_t>(r);
}

} // namespace

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;  // not encodable
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u16string AnsiToWide(std::string_view s) {
    std::u16string r;
    r.reserve(s.size());
    for (char c : s) r += AnsiCharToWide(static_cast<unsigned char>(c));
    return r;
}

std::string WideToAnsi(std::u16string_view w) {
    std::string r;
    r.reserve(w.size());
    for (size_t i = 0; i < w.size();) {
        const int b = WideCharToAnsi(NextWide(w, i));
        r += b < 0 ? '?' : static_cast<char>(b);
    }
    return r;
}

std::string WideToUtf8(std::u16string_view w) {
    std::string r;
    r.reserve(w.size());
    for (size_t i = 0; i < w.size();) AppendUtf8(r, NextWide(w, i));
    return r;
}

std::u16string Utf8ToWideStrict(std::string_view s) {
    std::u16string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const int32_t cp = DecodeUtf8(s, i);
        AppendWide(r, cp < 0 ? 0xFFFD : static_cast<char32_t>(cp));
    }
    return r;
}

std::string AnsiToUtf8(std::string_view s) {
    // The ASCII run at the start (often all of a path) is the same in both.
    size_t ascii = 0;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    std::string r(s.substr(0, ascii));
    if (ascii == s.size()) return r;
    r.reserve(s.size() + (s.size() - ascii) * 2);
    for (char c : s.substr(ascii)) AppendUtf8(r, AnsiCharToWide(static_cast<unsigned char>(c)));
    return r;
}

std::string Utf8ToAnsi(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const int32_t cp = DecodeUtf8(s, i);
        const int b = cp < 0 ? -1 : WideCharToAnsi(static_cast<char32_t>(cp));
        r += b < 0 ? '?' : static_cast<char>(b);
    }
    return r;
}

bool IsValidUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (DecodeUtf8(s, i) < 0) return false;
    return true;
}

char16_t WideLowerChar(char16_t c) { return MapWide(c, false); }
char16_t WideUpperChar(char16_t c) { return MapWide(c, true); }

std::u16string WideLowerCase(std::u16string_view w) {
    std::u16string r(w);
    for (auto& c : r) c = MapWide(c, false);
    return r;
}

std::u16string WideUpperCase(std::u16string_view w) {
    std::u16string r(w);
    for (auto& c : r) c = MapWide(c, true);
    return r;
}

} // namespace corvane
