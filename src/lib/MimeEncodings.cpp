#include "lib/MimeEncodings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lib/Base64.h"
#include "lib/CharsetUnit.h"
#include "lib/NumberUnit.h"
#include "lib/StringEncodings.h"
#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

constexpr size_t MaxLine = 76;


bool HasHighByte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
}

// Cuts one line (without its line end) into pieces of at most 76
// characters with the soft breaks, appending to Out.
void WrapLine(std::string_view Line, bool DotStuff, std::string& Out) {
    size_t pos = 0;
    do {
        const bool stuff = DotStuff && pos < Line.size() && Line[pos] == '.';
        const size_t room = MaxLine - (stuff ? 1 : 0);
        size_t take = Line.size() - pos;
        if (take > room) {
            take = room - 1;  // leave room for the soft break "="
            // Never end inside an "=XX" escape.
            if (take > 2 && Line[pos + take - 1] == '=')
                take -= 1;
            else if (take > 2 && Line[pos + take - 2] == '=')
                take -= 2;
        }
        if (stuff) Out += '.';
        Out.append(Line.data() + pos, take);
        pos += take;
        if (pos < Line.size()) Out += "=\r\n";
    } while (pos < Line.size());
}

// The charset of an encoded word without an RFC 2231 language ("utf-8*en").
std::string_view WordCharset(std::string_view cs) {
    const size_t star = cs.find('*');
    return star == std::string_view::npos ? cs : cs.substr(0, star);
}

void ConvertDecoded(std::string_view Charset, int32_t Mode, std::string& Text) {
    if (Mode == hdRaw || Charset.empty()) return;
    Text = IconvConvert(Charset, "utf-8//ignore", Text);
    if (Mode == hdCodePage) Text = Utf8ToAnsi(Text);
}

void AppendPlain(std::string_view Plain, int32_t Mode, bool ConvertPlain, std::string_view DefaultCharset,
                 std::string& Out) {
    if (ConvertPlain && HasHighByte(Plain)) {
        std::string s(Plain);
        ConvertDecoded(DefaultCharset, Mode, s);
        Out += s;
    } else {
        Out.append(Plain.data(), Plain.size());
    }
}

bool IsLinearWhite(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

} // namespace

void EncodeQuotedPrintable(std::string_view Text, bool QMode, bool KeepLineBreaks, bool LowerHex,
                           std::string& Result) {
    // 0 keeps the byte, 1 writes "_", 2 escapes it.
    uint8_t action[256];
    for (int c = 0; c < 256; ++c) action[c] = (c < 32 || c >= 127 || c == '=' || c == '?') ? 2 : 0;
    if (QMode) {
        action[static_cast<uint8_t>(' ')] = 1;
        action[static_cast<uint8_t>('_')] = 2;
    }
    if (KeepLineBreaks) action[static_cast<uint8_t>('\r')] = action[static_cast<uint8_t>('\n')] = 0;
    size_t size = Text.size();
    for (char ch : Text) size += action[static_cast<uint8_t>(ch)] == 2 ? 2 : 0;

    const char* digits = LowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out(size, '\0');
    char* o = out.data();
    for (char ch : Text) {
        const auto c = static_cast<uint8_t>(ch);
        switch (action[c]) {
        case 0: *o++ = ch; break;
        case 1: *o++ = '_'; break;
        default:
            o[0] = '=';
            o[1] = digits[c >> 4];
            o[2] = digits[c & 15];
            o += 3;
        }
    }
    Result = std::move(out);
}

std::string EncodeQuotedPrintable(std::string_view Text, bool QMode, bool KeepLineBreaks, bool LowerHex) {
    std::string r;
    EncodeQuotedPrintable(Text, QMode, KeepLineBreaks, LowerHex, r);
    return r;
}

void DecodeQuotedPrintable(std::string_view Text, bool QMode, std::string& Result) {
    // Nothing grows: the result is at most the text and the CR LF added.
    std::string out(Text.size() + 2, '\0');
    char* o = out.data();
    const char* p = Text.data();
    const char* const end = p + Text.size();
    bool softEnd = false;  // the text ended with a soft break
    while (p < end) {
        const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        const char* stop = eq ? eq : end;
        if (QMode) {
            for (; p < stop; ++p) *o++ = *p == '_' ? ' ' : *p;
        } else {
            std::memcpy(o, p, static_cast<size_t>(stop - p));
            o += stop - p;
            p = stop;
        }
        if (!eq) break;
        // A soft break: "=", optional transport blanks, a line end or the end.
        const char* j = eq + 1;
        while (j < end && (*j == ' ' || *j == '\t')) ++j;
        if (j == end) {
            softEnd = true;
            p = end;
            break;
        }
        if (*j == '\r' || *j == '\n') {
            if (*j == '\r' && j + 1 < end && j[1] == '\n') ++j;
            p = j + 1;
            if (p == end) softEnd = true;
            continue;
        }
        int hi, lo;
        if (end - eq > 2 && (hi = HexNibble(eq[1])) >= 0 && (lo = HexNibble(eq[2])) >= 0) {
            *o++ = static_cast<char>(hi * 16 + lo);
            p = eq + 3;
            continue;
        }
        *o++ = '=';  // not an escape: kept, and what follows is text
        p = eq + 1;
    }
    if (!softEnd) {
        *o++ = '\r';
        *o++ = '\n';
    }
    out.resize(static_cast<size_t>(o - out.data()));
    if (QMode) std::replace(out.begin(), out.end(), '\0', ' ');
    Result = std::move(out);
}

std::string DecodeQuotedPrintable(std::string_view Text, bool QMode) {
    std::string r;
    DecodeQuotedPrintable(Text, QMode, r);
    return r;
}

void WrapQuotedPrintable(std::string_view Text, bool DotStuff, std::string& Result) {
    std::string out;
    out.reserve(Text.size() + Text.size() / 24 + 8);
    size_t pos = 0;
    while (pos < Text.size()) {
        const size_t lf = Text.find('\n', pos);
        if (lf == std::string_view::npos) {
            WrapLine(Text.substr(pos), DotStuff, out);
            break;
        }
        const size_t end = (lf > pos && Text[lf - 1] == '\r') ? lf - 1 : lf;
        WrapLine(Text.substr(pos, end - pos), DotStuff, out);
        out.append(Text.data() + end, lf + 1 - end);
        pos = lf + 1;
    }
    Result = std::move(out);
}

std::string WrapQuotedPrintable(std::string_view Text, bool DotStuff) {
    std::string r;
    WrapQuotedPrintable(Text, DotStuff, r);
    return r;
}

void DecodeTransferData(int32_t Encoding, std::string_view Data, std::string& Result) {
    switch (Encoding) {
    case teBase64:
        Base64Decode(Data, false, Result);
        return;
    case teUUEncode: {
        // The first character counts the line's bytes; the padding the
        // encoder adds beyond them is cut off. Every character stands for
        // its code less 32 (six bits): classic encoders write a blank for
        // 0, so a blank is data, not something to skip (skipping it would
        // shift the rest of the line); characters missing at the end
        // (trailing blanks cut off in transit) count as 0.
        Result.clear();
        if (Data.empty()) return;
        size_t count = static_cast<size_t>((static_cast<unsigned char>(Data[0]) - 32) & 63);
        Result.reserve(count);
        for (size_t at = 1; count > 0; at += 4) {
            uint32_t v[4];
            for (size_t k = 0; k < 4; ++k)
                v[k] = at + k < Data.size() ? (static_cast<unsigned char>(Data[at + k]) - 32u) & 63u : 0u;
            const char b[3] = {static_cast<char>((v[0] << 2) | (v[1] >> 4)),
                               static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)),
                               static_cast<char>(((v[2] & 3) << 6) | v[3])};
            const size_t take = std::min<size_t>(count, 3);
            Result.append(b, take);
            count -= take;
        }
        return;
    }
    case teQuotedPrintable:
        DecodeQuotedPrintable(Data, false, Result);
        return;
    default: {
        std::string out;
        out.reserve(Data.size() + 2);
        out.append(Data.data(), Data.size());
        out += "\r\n";
        Result = std::move(out);
    }
    }
}

std::string DecodeTransferData(int32_t Encoding, std::string_view Data) {
    std::string r;
    DecodeTransferData(Encoding, Data, r);
    return r;
}

void EncodeTransferData(int32_t Encoding, std::string_view Data, std::string& Result) {
    if (Encoding == teBase64)
        Base64Encode(Data, Result);
    else if (Encoding == teQuotedPrintable)
        EncodeQuotedPrintable(Data, false, false, false, Result);
    else
        Result.assign(Data.data(), Data.size());
}

std::string EncodeTransferData(int32_t Encoding, std::string_view Data) {
    std::string r;
    EncodeTransferData(Encoding, Data, r);
    return r;
}

void EncodeHeaderWord(std::string_view Text, std::string_view Charset, int32_t Encoding, std::string& Result) {
    std::string out = "=?";
    out += Charset.empty() ? std::string_view("utf-8") : Charset;
    out += '?';
    if (Encoding == teBase64) {
        out += "B?";
        out += Base64Encode(Text);
    } else if (Encoding == teQuotedPrintable) {
        out += "Q?";
        out += EncodeQuotedPrintable(Text, true, false, false);
    } else {
        out += '?';
        out.append(Text.data(), Text.size());
    }
    out += "?=";
    Result = std::move(out);
}

std::string EncodeHeaderWord(std::string_view Text, std::string_view Charset, int32_t Encoding) {
    std::string r;
    EncodeHeaderWord(Text, Charset, Encoding, r);
    return r;
}

void EncodeHeaderIfNeeded(std::string_view Text, std::string_view Charset, int32_t Encoding, std::string& Result) {
    if (HasHighByte(Text))
        EncodeHeaderWord(Text, Charset, Encoding, Result);
    else
        Result.assign(Text.data(), Text.size());
}

std::string EncodeHeaderIfNeeded(std::string_view Text, std::string_view Charset, int32_t Encoding) {
    std::string r;
    EncodeHeaderIfNeeded(Text, Charset, Encoding, r);
    return r;
}

void DecodeHeaderText(std::string_view Text, int32_t Mode, bool ConvertPlain, std::string_view DefaultCharset,
                      std::string& Result) {
    size_t len = Text.size();
    while (len > 0 && (Text[len - 1] == ' ' || Text[len - 1] == '\t' || Text[len - 1] == '\r' ||
                       Text[len - 1] == '\n'))
        --len;
    const std::string_view work = Text.substr(0, len);

    std::string out;
    out.reserve(work.size());
    size_t plainStart = 0;  // start of the text not yet written out
    size_t search = 0;      // where to look for the next "=?"
    bool afterWord = false; // the last thing written was an encoded word
    for (;;) {
        const size_t start = work.find("=?", search);
        if (start == std::string_view::npos) break;
        // "=?" charset "?" letter "?" text "?=". Each "=?" holds a "?" of its
        // own and the scan ends at the third "?" after it, so no byte is
        // looked at by more than a few candidates: linear time.
        const size_t q1 = work.find('?', start + 2);
        const size_t q2 = q1 == std::string_view::npos ? q1 : work.find('?', q1 + 1);
        const size_t q3 = q2 == std::string_view::npos ? q2 : work.find('?', q2 + 1);
        if (q3 == std::string_view::npos || q3 + 1 >= work.size() || work[q3 + 1] != '=') {
            search = start + 2;  // not a word: it stays as text
            continue;
        }
        const std::string_view prefix = work.substr(plainStart, start - plainStart);
        const std::string_view charset = WordCharset(work.substr(start + 2, q1 - start - 2));
        const std::string_view letter = work.substr(q1 + 1, q2 - q1 - 1);
        const std::string_view encoded = work.substr(q2 + 1, q3 - q2 - 1);

        std::string decoded;
        if (letter == "Q" || letter == "q") {
            DecodeQuotedPrintable(encoded, true, decoded);
            // Drop the line end the decoder adds and any encoded control bytes
            // at the end; encoded blanks are part of the text.
            size_t keep = decoded.size();
            while (keep > 0 && static_cast<unsigned char>(decoded[keep - 1]) < 32) --keep;
            decoded.resize(keep);
        } else if (letter == "B" || letter == "b") {
            Base64Decode(encoded, false, decoded);
        } else {
            decoded.assign(encoded.data(), encoded.size());
        }
        ConvertDecoded(charset, Mode, decoded);

        // White space between two encoded words is not part of the text.
        if (!(afterWord && IsLinearWhite(prefix))) AppendPlain(prefix, Mode, ConvertPlain, DefaultCharset, out);
        out += decoded;
        afterWord = true;
        plainStart = search = q3 + 2;
    }
    AppendPlain(work.substr(plainStart), Mode, ConvertPlain, DefaultCharset, out);
    if (Mode == hdUTF8) SanitizeUTF8(out, ' ', false);
    Result = std::move(out);
}

std::string DecodeHeaderText(std::string_view Text, int32_t Mode, bool ConvertPlain, std::string_view DefaultCharset) {
    std::string r;
    DecodeHeaderText(Text, Mode, ConvertPlain, DefaultCharset, r);
    return r;
}

} // namespace corvane
