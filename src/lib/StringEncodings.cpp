/*
 * Checks and converts text between UTF-8 and UTF-16 and cuts it into wrapped pieces. Two helpers
 * judge UTF-8: SequenceLength tests a sequence byte by byte from its start and serves decoding and
 * sanitizing, while CompleteLength scans backwards and relies on the length a lead byte announces,
 * which is enough to find a cut point. Decoding accepts a little more than sanitizing, as the
 * forDecode flag decides. Both of those loops advance by a whole sequence or a single byte, so
 * malformed input can't stall them. No state is kept between calls.
 */
#include "lib/StringEncodings.h"

#include "lib/Wildcards.h"
#include "platform/CodePage.h"

namespace corvane {

namespace {

constexpr int kTruncated = -1;

inline bool InRange(unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
}

// Length (2..4) of the well-formed RFC 3629 sequence at p[0..n), 0 when the
// lead byte or a following byte is wrong, kTruncated when the bytes present
// are right but the text ends before the sequence does. p[0] >= 0x80.
// Decoding (forDecode) also takes EF BF BE / EF BF BF (U+FFFE, U+FFFF) and
// 3-byte encoded surrogates (ED A0..BF xx): encoders that write each UTF-16
// unit on its own store a character beyond U+FFFF as two such sequences.
int SequenceLength(const unsigned char* p, size_t n, bool forDecode) {
    const unsigned char lead = p[0];
    int len;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (InRange(lead, 0xC2, 0xDF)) {
        len = 2;
    } else if (lead == 0xE0) {
        // After E0 a second byte below A0 would encode a value under U+0800, which fits in two
        // bytes: E0 80 AF is an overlong slash.
        len = 3; lo = 0xA0;
    } else if (InRange(lead, 0xE1, 0xEC) || InRange(lead, 0xEE, 0xEF)) {
        len = 3;
    } else if (lead == 0xED) {
        len = 3;
        // ED A0 and above would encode U+D800 to U+DFFF, the surrogates, so strict checking ends
        // the second byte at 9F.
        if (!forDecode) hi = 0x9F;
    } else if (lead == 0xF0) {
        // F0 80 to F0 8F would be overlong forms of values below U+10000.
        len = 4; lo = 0x90;
    } else if (InRange(lead, 0xF1, 0xF3)) {
        len = 4;
    } else if (lead == 0xF4) {
        // F4 90 would already be U+110000, past the last Unicode code point.
        len = 4; hi = 0x8F;
    } else {
        // Continuation bytes 80 to BF, the overlong leads C0 and C1, and F5 and up can't start a
        // sequence.
        return 0;
    }
    for (int k = 1; k < len; ++k) {
        // The bytes before this one have passed, so E2 82 at the end of the text is truncated,
        // while E2 41 is wrong.
        if (static_cast<size_t>(k) >= n) return kTruncated;
        const unsigned char b = p[k];
        if (k == 1 ? !InRange(b, lo, hi) : !InRange(b, 0x80, 0xBF)) return 0;
    }
    if (!forDecode && lead == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;
    return len;
}

bool IsSpecial(uint32_t c, int32_t kind) {
    switch (kind) {
    case 0: return c >= 128;
    case 1: return c < 32;
    case 2: return c >= 128 || c < 32;
    default: return false;
    }
}

// Number of leading one bits of a byte.
int LeadingOnes(unsigned char b) {
    int n = 0;
    while (n < 8 && (b & (0x80 >> n))) ++n;
    return n;
}

// Walks back from len to the nearest ASCII byte or complete sequence. For 61 E2 82 the byte 82
// makes k 1, E2 announces 3 bytes where only 2 are there, so k restarts and 61 gives 1. For 61 C3
// A9 the lead C3 announces 2, k is 1, and the result is 2 + 1 = 3.
size_t CompleteLength(std::string_view text, size_t len) {
    if (len > text.size()) len = text.size();
    size_t k = 0; // continuation bytes seen since the last restart
    for (size_t i = len; i >= 1; --i) {
        const unsigned char b = static_cast<unsigned char>(text[i - 1]);
        if (b < 0x80) return i;
        if ((b & 0xC0) == 0x80) {
            ++k;
            continue;
        }
        // A lead byte: complete when it announces exactly k + 1 bytes.
        if (k <= 5 && static_cast<size_t>(LeadingOnes(b)) == k + 1) return i + k;
        k = 0;
    }
    return 0;
}

} // namespace

std::u16string UTF8ToWide(std::string_view Text) {
    std::u16string out;
    // No input byte yields more than one UTF-16 unit (4 bytes give at most 2), so this one
    // reservation is enough.
    out.reserve(Text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
    const size_t n = Text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char16_t>(b));
            ++i;
            continue;
        }
        const int len = SequenceLength(p + i, n - i, true);
        if (len == kTruncated) break; // an unfinished last character is dropped
        if (len == 0) {
            out.push_back(u'\xFFFD');
            ++i;
            continue;
        }
        uint32_t cp;
        if (len == 2) {
            cp = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
        } else if (len == 3) {
            cp = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
        } else {
            cp = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                 (p[i + 3] & 0x3Fu);
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // U+1F600 becomes 0xF600 after the subtraction; its upper ten bits, 0x3D, give D83D
            // and its lower ten, 0x200, give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += static_cast<size_t>(len);
    }
    return out;
}

std::string WideToUTF8(std::u16string_view WideText) {
    return WideToUtf8(WideText);
}

std::string LowerCaseUTF8(std::string_view Text) {
    return WideToUtf8(WideLowerCase(UTF8ToWide(Text)));
}

int32_t UTF8CompleteLength(std::string_view Text, int32_t Len) {
    // Tested before the cast, since a negative Len would turn into a huge size_t and mean the
    // whole text.
    if (Len <= 0) return 0;
    return static_cast<int32_t>(CompleteLength(Text, static_cast<size_t>(Len)));
}

std::string TrimIncompleteUTF8(std::string_view Text) {
    return std::string(Text.substr(0, CompleteLength(Text, Text.size())));
}

void SanitizeUTF8(std::string& Text, char ReplaceChar, bool ControlsToo) {
    auto* p = reinterpret_cast<unsigned char*>(Text.data());
    const size_t n = Text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            if (ControlsToo && b <= 32 && b != '\n' && b != '\r') Text[i] = ReplaceChar;
            ++i;
            continue;
        }
        const int len = SequenceLength(p + i, n - i, false);
        if (len > 0) {
            i += static_cast<size_t>(len);
        } else {
            Text[i] = ReplaceChar;
            ++i;
        }
    }
}

std::string SanitizedUTF8(std::string_view Text, char ReplaceChar, bool ControlsToo) {
    std::string s(Text);
    SanitizeUTF8(s, ReplaceChar, ControlsToo);
    return s;
}

std::u16string UTF16BytesToWide(std::string_view Bytes, bool BigEndian) {
    const size_t count = Bytes.size() / 2;
    std::u16string out(count, u'\0');
    for (size_t i = 0; i < count; ++i) {
        const auto b0 = static_cast<unsigned char>(Bytes[2 * i]);
        const auto b1 = static_cast<unsigned char>(Bytes[2 * i + 1]);
        out[i] = BigEndian ? static_cast<char16_t>((b0 << 8) | b1)
                           : static_cast<char16_t>((b1 << 8) | b0);
    }
    return out;
}

std::string WideToUTF16Bytes(std::u16string_view WideText, bool BigEndian) {
    std::string out(WideText.size() * 2, '\0');
    for (size_t i = 0; i < WideText.size(); ++i) {
        const char hi = static_cast<char>(WideText[i] >> 8);
        const char lo = static_cast<char>(WideText[i] & 0xFF);
        out[2 * i] = BigEndian ? hi : lo;
        out[2 * i + 1] = BigEndian ? lo : hi;
    }
    return out;
}

bool ContainsSpecialChars(std::string_view Text, int32_t Kind) {
    for (char c : Text)
        if (IsSpecial(static_cast<unsigned char>(c), Kind)) return true;
    return false;
}

bool ContainsSpecialCharsW(std::u16string_view WideText, int32_t Kind) {
    for (char16_t c : WideText)
        if (IsSpecial(c, Kind)) return true;
    return false;
}

const char* LastCharPtr(std::string_view Text) {
    return Text.empty() ? nullptr : Text.data() + Text.size() - 1;
}

std::string SplitIntoChunks(std::string_view Text, std::string_view Prefix,
                            std::string_view Suffix, int32_t ChunkSize,
                            bool UTF8Boundaries, bool EscapeReserved) {
    std::string result;
    if (Text.empty()) return result;
    auto append = [&](std::string_view piece) {
        result.append(Prefix);
        result.append(piece);
        result.append(Suffix);
    };
    if (ChunkSize < 1) {
        append(Text);
        return result;
    }
    const size_t size = static_cast<size_t>(ChunkSize);
    const size_t count = Text.size() / size;
    size_t from = 0; // 0-based start of the next piece
    for (size_t c = 0; c < count; ++c) {
        // from is at most c * ChunkSize, so end can't pass the text. Cutting abcéfgh (8 bytes) by
        // 4 would split é, so the first piece shrinks to abc, the second is éfg, and h is left
        // over.
        size_t end = from + size; // one past the piece
        if (UTF8Boundaries) {
            const size_t complete = CompleteLength(Text, end);
            // No complete sequence inside the piece: cut at ChunkSize bytes
            // rather than emit nothing and never move on.
            if (complete > from) end = complete;
        }
        std::string piece(Text.substr(from, end - from));
        if (EscapeReserved) EscapeReservedName(piece);
        append(piece);
        from = end;
    }
    if (from < Text.size()) append(Text.substr(from));
    return result;
}

} // namespace corvane
