/*
 * Converts between numbers and text without raising errors, and supplies the small integer
 * arithmetic, byte-order and comparison helpers that go with it. The integer readers funnel into
 * one parser that works on an unsigned 64-bit accumulator, and the wrappers merely choose the
 * width and reinterpret the low bits as signed. The hexadecimal readers share one digit decoder,
 * and the size formatter builds on the float formatter. Arithmetic that may overflow is done on
 * unsigned types, where wrapping is defined, and cast back at the end.
 */
#include "lib/NumberUnit.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvane {

namespace {


// The integer reading rules, for a type of `bits` bits (32 or 64). Returns
// the value as the type's bit pattern in the low bits.
uint64_t ReadInteger(std::string_view s, int bits) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n && s[i] == ' ') ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    bool hex = false;
    // The sign is already consumed here, so "-$10" is a negated hex number. A leading "0" is
    // skipped only when an x follows: "012" stays decimal and gives 12.
    if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    const uint64_t typeMask = bits == 64 ? ~uint64_t{0} : 0xFFFFFFFFull;
    // Decimal: the signed range (one more for a negative number); hex: all bits.
    const uint64_t limit = hex ? typeMask : (typeMask >> 1) + (negative ? 1 : 0);
    const uint64_t base = hex ? 16 : 10;
    uint64_t value = 0;
    for (; i < n; ++i) {
        const int d = hex ? HexNibble(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
        // Tests for overflow before multiplying, so value never exceeds limit. For 32-bit
        // "2147483648", value is 214748364 when d is 8, and (2147483647 - 8) / 10 is 214748363, so
        // reading stops and returns 214748364. With a minus sign the limit is one higher, the
        // digit fits, and the result is the lowest 32-bit integer.
        if (d < 0 || value > (limit - static_cast<uint64_t>(d)) / base)
            return value & typeMask; // stopped: the digits so far, unsigned
        value = value * base + static_cast<uint64_t>(d);
    }
    if (negative) value = ~value + 1; // two's complement, as the type holds it
    return value & typeMask;
}

int32_t Low32(uint64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Decimals <= 0: round half to even, no negative zero.
std::string RoundedIntegerText(double v) {
    // nearbyint follows the thread's current rounding mode, so the mode is forced for this one
    // call and then put back for the caller. 2.5 gives "2" and 3.5 gives "4".
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    double r = std::nearbyint(v);
    std::fesetround(saved);
    if (r == 0) r = 0; // drops the sign of -0
    // The largest finite double has 309 integer digits, so the buffer holds any of them with sign
    // and terminator. Infinities and NaN are filtered out by FloatToStrPrec before this point.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", r);
    return buf;
}

} // namespace

// The width decides where reading stops, not just what is cut off: "4294967297" gives 1 with
// AsInt64 (the low half of 2^32 + 1), but 429496729 without it, because the tenth digit no longer
// fits.
int32_t StrToNum(std::string_view S, bool AsInt64) {
    return Low32(ReadInteger(S, AsInt64 ? 64 : 32));
}

int32_t StrToNumber(std::string_view S, bool AsInt64) {
    return StrToNum(S, AsInt64);
}

int32_t StrToIntNum(std::string_view S) {
    return Low32(ReadInteger(S, 32));
}

int32_t StrToIntSafe(std::string_view S) {
    return StrToIntNum(S);
}

int64_t StrToInt64Num(std::string_view S) {
    return static_cast<int64_t>(ReadInteger(S, 64));
}

int64_t StrToInt64Safe(std::string_view S) {
    return StrToInt64Num(S);
}

double StrToFloatSafe(std::string_view S) {
    std::string t(S);
    // Commas become points before validation, so "1,5" reads as 1.5, while "1,234.5" ends up with
    // two points and gives 0.
    for (char& c : t)
        if (c == ',') c = '.';
    size_t b = 0, e = t.size();
    while (b < e && t[b] == ' ') ++b;
    while (e > b && t[e - 1] == ' ') --e;
    // Validate the form first: from_chars alone would take "inf", "nan" and
    // a prefix of a longer text.
    size_t i = b;
    if (i < e && (t[i] == '+' || t[i] == '-')) ++i;
    // from_chars accepts a leading "-" but not a "+", so only the plus is stepped over. For a
    // blank text b equals the string's size, where t[b] is the terminating null and may be read.
    const size_t numStart = t[b] == '+' ? b + 1 : b;
    size_t digits = 0;
    while (i < e && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < e && t[i] == '.') {
        ++i;
        while (i < e && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    // Digits on either side of the point are enough: ".5" and "5." pass, while "-" or "." alone
    // give 0.
    if (digits == 0) return 0;
    if (i < e && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < e && (t[i] == '+' || t[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < e && t[i] >= '0' && t[i] <= '9') ++i, ++expDigits;
        if (expDigits == 0) return 0;
    }
    if (i != e) return 0;
    double v = 0;
    auto [ptr, ec] = std::from_chars(t.data() + numStart, t.data() + e, v);
    // The form is valid by now, so what remains to catch is a value outside the double's range,
    // such as "1e999".
    if (ec != std::errc() || ptr != t.data() + e) return 0;
    return v;
}

int32_t HexToInt(std::string_view S) {
    uint32_t v = 0;
    // A byte that is no hex digit still shifts the others by one place: "1G2" gives 0x102. Past
    // eight digits the leading ones fall off the top.
    for (char c : S) v = v * 16 + static_cast<uint32_t>(HexDigitValue(c));
    return static_cast<int32_t>(v);
}

int32_t HexDigitValue(char C) {
    const int v = HexNibble(C);
    return v < 0 ? 0 : v;
}

bool IsNumeric(std::string_view S, bool AllowHex) {
    if (S.empty()) return false;
    for (size_t i = 0; i < S.size(); ++i) {
        const char c = S[i];
        if (c >= '0' && c <= '9') continue;
        if (AllowHex && HexNibble(c) >= 0) continue;
        if (i == 0 && (c == '+' || c == '-')) continue;
        return false;
    }
    return true;
}

std::string IntToHexStr(int32_t Value, bool NoPad) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", static_cast<uint32_t>(Value));
    std::string s(buf);
    if (!NoPad && s.size() % 2 == 1) s.insert(s.begin(), '0');
    return s;
}

std::string IntToHexWidth(int64_t Value) {
    const uint64_t u = static_cast<uint64_t>(Value);
    // The width steps straight from 4 to 8 to 16: 65535 gives "FFFF" and 65536 gives "00010000".
    // Testing for Value >= 0 sends negative numbers to the full 16 digits.
    const int digits = (Value >= 0 && Value <= 65535) ? 4 : (Value >= 0 && u <= 0xFFFFFFFFull) ? 8 : 16;
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = 0; i < digits; ++i) s[static_cast<size_t>(digits - 1 - i)] = kDigits[(u >> (4 * i)) & 0xF];
    return s;
}

void IntToHex8(int32_t Value, std::string& S) {
    S = IntToHexStr(Value, false);
    if (S.size() < 8) S.insert(0, 8 - S.size(), '0');
}

std::string StrToHex(std::string_view S, bool Upper) {
    const char* digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(S.size() * 2);
    for (char c : S) {
        // Without the unsigned cast, a byte of 0x80 or above could be negative where char is
        // signed and would index outside the digit table.
        const auto b = static_cast<unsigned char>(c);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::string HexToStr(std::string_view Hex, int32_t DigitsPerByte) {
    if (DigitsPerByte < 1) return {};
    const size_t per = static_cast<size_t>(DigitsPerByte);
    // Integer division drops an incomplete last group: "41424" with 2 digits per byte gives "AB".
    const size_t count = Hex.size() / per;
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>(static_cast<uint32_t>(HexToInt(Hex.substr(i * per, per))) & 0xFF);
    return out;
}

void FloatToStrPrec(int32_t Decimals, std::string& S, double Value) {
    if (std::isnan(Value)) {
        S = "NAN";
    } else if (std::isinf(Value)) {
        S = Value > 0 ? "INF" : "-INF";
    } else if (Decimals <= 0) {
        S = RoundedIntegerText(Value);
    } else {
        S = FloatToStrF(Value, Decimals);
    }
}

void FormatByteSize(bool ShowBytes, std::string& S, int64_t Value) {
    std::string num;
    // Each larger unit starts at half its size, so 786432 bytes are shown as 0.75 MB instead of
    // 768 kB.
    if (Value > 536870912) {
        FloatToStrPrec(2, num, static_cast<double>(Value) / 1073741824.0);
        S = num + " GB";
    } else if (Value > 524288) {
        FloatToStrPrec(2, num, static_cast<double>(Value) / 1048576.0);
        S = num + " MB";
    } else if (ShowBytes && Value <= 512) {
        S = std::to_string(Value) + " B";
    } else {
        // Rounding is half to even, so without ShowBytes a size of 512 gives "0 kB" and 513 gives
        // "1 kB".
        FloatToStrPrec(0, num, static_cast<double>(Value) / 1024.0);
        S = num + " kB";
    }
}

int32_t IntPow(int32_t Base, int32_t Exponent) {
    if (Exponent <= 0) return 1;
    // Squaring gives the same product modulo 2^32 as repeated multiplication.
    uint32_t result = 1, b = static_cast<uint32_t>(Base);
    uint32_t e = static_cast<uint32_t>(Exponent);
    // Each bit of the exponent decides whether the current square joins the product. For 3 to the
    // power 5 (binary 101), result becomes 3, b runs through 9 and 81, and the last bit gives 3 *
    // 81 = 243.
    while (e) {
        if (e & 1) result *= b;
        b *= b;
        e >>= 1;
    }
    return static_cast<int32_t>(result);
}

int32_t Min32(int32_t A, int32_t B) { return A < B ? A : B; }
int32_t Max32(int32_t A, int32_t B) { return A > B ? A : B; }
int64_t Min64(int64_t A, int64_t B) { return A < B ? A : B; }
int64_t Int64Min(int64_t A, int64_t B) { return A < B ? A : B; }

uint32_t RotateLeft32(uint32_t Value, int32_t N) {
    // Masking maps -1 to 31, so a negative count turns the other way. Zero is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    const unsigned s = static_cast<unsigned>(N) & 31u;
    return s == 0 ? Value : (Value << s) | (Value >> (32 - s));
}

uint32_t RotateRight32(uint32_t Value, int32_t N) {
    const unsigned s = static_cast<unsigned>(N) & 31u;
    return s == 0 ? Value : (Value >> s) | (Value << (32 - s));
}

uint32_t SwapBytes32(uint32_t Value) {
    return (Value >> 24) | ((Value >> 8) & 0xFF00u) | ((Value << 8) & 0xFF0000u) | (Value << 24);
}

// Reversing the bytes is its own inverse, so both directions use the same swap: 0x12345678 becomes
// 0x78563412 and back.
uint32_t NetToHostLong(uint32_t Value) { return SwapBytes32(Value); }
uint32_t HostToNetLong(uint32_t Value) { return SwapBytes32(Value); }

int32_t CompareExtended(const double& A, const double& B) {
    if (A > B) return 1;
    if (A < B) return -1;
    return 0;
}

int32_t CompareInt64(const int64_t& A, const int64_t& B) {
    // Compared directly: A - B overflows for values far apart.
    if (A > B) return 1;
    if (A < B) return -1;
    return 0;
}

int32_t CompareInt64Desc(const int64_t& A, const int64_t& B) {
    // Negating is safe because CompareInt64 returns only -1, 0 or 1.
    return -CompareInt64(A, B);
}

int64_t AddInt64(int64_t& Accumulator, const int64_t& Value) {
    Accumulator = static_cast<int64_t>(static_cast<uint64_t>(Accumulator) + static_cast<uint64_t>(Value));
    return Accumulator;
}

int64_t AddInt64Square(int64_t& Accumulator, const int64_t& Value) {
    const uint64_t v = static_cast<uint64_t>(Value);
    // Squaring the unsigned pattern gives the same low 64 bits as the signed square, so -3 adds 9.
    Accumulator = static_cast<int64_t>(static_cast<uint64_t>(Accumulator) + v * v);
    return Accumulator;
}

} // namespace corvane
