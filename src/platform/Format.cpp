#include "platform/Format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/CodePage.h"
#include "platform/Exceptions.h"

namespace corvane {

namespace {

// Widths and integer precisions beyond this are refused rather than padded,
// so a damaged pattern cannot ask for gigabytes.
constexpr int64_t MaxPadding = 1 << 20;
// Significant digits the fixed forms keep (the platform's extended precision).
constexpr int32_t FixedPrecision = 18;
constexpr int32_t MaxDecimals = 18;
constexpr int32_t DefaultFloatPrecision = 15;

// A finite number as decimal digits: value = 0.Digits * 10^Exponent.
// Digits carries no trailing zeros; empty Digits is zero.
struct TFloatRec {
    bool Negative = false;
    int32_t Exponent = 0;
    std::string Digits;
};

void StripTrailingZeros(TFloatRec& r) {
    while (!r.Digits.empty() && r.Digits.back() == '0') r.Digits.pop_back();
    if (r.Digits.empty()) r.Exponent = 0;
}

// 17 significant digits identify every double; the rounding below works on
// those decimal digits, halves away from zero as the platform does.
TFloatRec FloatToDecimal(double v) {
    TFloatRec r;
    r.Negative = std::signbit(v);
    if (v == 0) return r;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.16e", std::fabs(v));
    // buf: d.dddddddddddddddde[+-]xxx
    r.Digits.push_back(buf[0]);
    const char* p = buf + 2;
    while (*p >= '0' && *p <= '9') r.Digits.push_back(*p++);
    if (*p == 'e') r.Exponent = static_cast<int32_t>(std::strtol(p + 1, nullptr, 10)) + 1;
    StripTrailingZeros(r);
    return r;
}

// Keeps the first `count` digits (count may be zero or negative), rounding
// half away from zero.
void RoundDigits(TFloatRec& r, int64_t count) {
    if (count < 0) {
        r.Digits.clear();
        r.Exponent = 0;
        return;
    }
    if (count >= static_cast<int64_t>(r.Digits.size())) return;
    const bool up = r.Digits[static_cast<size_t>(count)] >= '5';
    r.Digits.resize(static_cast<size_t>(count));
    if (up) {
        size_t i = r.Digits.size();
        while (i > 0 && r.Digits[i - 1] == '9') --i;
        if (i == 0) {
            r.Digits.assign(1, '1');
            ++r.Exponent;
        } else {
            r.Digits.resize(i);
            ++r.Digits[i - 1];
        }
    }
    StripTrailingZeros(r);
}

char DigitAt(const TFloatRec& r, int64_t i) {
    return i >= 0 && i < static_cast<int64_t>(r.Digits.size()) ? r.Digits[static_cast<size_t>(i)] : '0';
}

bool SpecialValue(double v, std::string& out) {
    if (std::isnan(v)) {
        out = "NAN";
        return true;
    }
    if (std::isinf(v)) {
        out = v < 0 ? "-INF" : "INF";
        return true;
    }
    return false;
}

void AppendExponent(std::string& out, int32_t exp, bool plus, int32_t minDigits) {
    out.push_back('E');
    if (exp < 0) {
        out.push_back('-');
        exp = -exp;
    } else if (plus) {
        out.push_back('+');
    }
    std::string d = std::to_string(exp);
    if (static_cast<int32_t>(d.size()) < minDigits) out.append(static_cast<size_t>(minDigits) - d.size(), '0');
    out += d;
}

// "-d.ddd...E+ddd" with `precision` digits in all.
std::string FormatExponentForm(double v, int32_t precision, int32_t minExpDigits) {
    std::string out;
    if (SpecialValue(v, out)) return out;
    if (precision < 1) precision = 1;
    if (precision > FixedPrecision) precision = FixedPrecision;
    TFloatRec r = FloatToDecimal(v);
    RoundDigits(r, precision);
    if (r.Negative && !r.Digits.empty()) out.push_back('-');
    out.push_back(r.Digits.empty() ? '0' : r.Digits[0]);
    if (precision > 1) {
        out.push_back('.');
        for (int32_t i = 1; i < precision; ++i) out.push_back(DigitAt(r, i));
    }
    AppendExponent(out, r.Digits.empty() ? 0 : r.Exponent - 1, true, minExpDigits);
    return out;
}

// Shortest of fixed and scientific with at most `precision` significant
// digits; scientific when the integer part has more digits than the
// precision or the value is below 0.0001.
std::string FormatGeneralForm(double v, int32_t precision, int32_t minExpDigits) {
    std::string out;
    if (SpecialValue(v, out)) return out;
    if (precision < 1) precision = 1;
    if (precision > FixedPrecision) precision = FixedPrecision;
    TFloatRec r = FloatToDecimal(v);
    RoundDigits(r, precision);
    if (r.Digits.empty()) return "0";
    if (r.Negative) out.push_back('-');
    const int32_t n = static_cast<int32_t>(r.Digits.size());
    if (r.Exponent > precision || r.Exponent < -3) {
        out.push_back(r.Digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(r.Digits, 1, std::string::npos);
        }
        AppendExponent(out, r.Exponent - 1, false, minExpDigits);
    } else if (r.Exponent <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-r.Exponent), '0');
        out += r.Digits;
    } else {
        for (int32_t i = 0; i < r.Exponent; ++i) out.push_back(DigitAt(r, i));
        if (n > r.Exponent) {
            out.push_back('.');
            out.append(r.Digits, static_cast<size_t>(r.Exponent), std::string::npos);
        }
    }
    return out;
}

// Fixed form with `decimals` decimals, optionally with "," thousands groups.
// The sign is left to the caller (currency puts it in brackets).
std::string FormatFixedDigits(const TFloatRec& r, int32_t decimals, bool thousands) {
    std::string out;
    const int32_t intDigits = r.Exponent > 0 ? r.Exponent : 0;
    if (intDigits == 0) {
        out.push_back('0');
    } else {
        for (int32_t i = 0; i < intDigits; ++i) {
            if (thousands && i > 0 && (intDigits - i) % 3 == 0) out.push_back(',');
            out.push_back(DigitAt(r, i));
        }
    }
    if (decimals > 0) {
        out.push_back('.');
        for (int32_t i = 0; i < decimals; ++i) out.push_back(DigitAt(r, static_cast<int64_t>(r.Exponent) + i));
    }
    return out;
}

// Rounds for the fixed forms; false when the integer part is too long for
// them (the caller then falls back to the general form).
bool RoundFixed(double v, int32_t& decimals, TFloatRec& r) {
    if (decimals < 0) decimals = 0;
    if (decimals > MaxDecimals) decimals = MaxDecimals;
    r = FloatToDecimal(v);
    if (r.Exponent > FixedPrecision) return false;
    const int64_t keep = static_cast<int64_t>(r.Exponent) + decimals;
    RoundDigits(r, keep < FixedPrecision ? keep : FixedPrecision);
    return true;
}

std::string FormatFixedForm(double v, int32_t decimals, bool thousands) {
    std::string out;
    if (SpecialValue(v, out)) return out;
    TFloatRec r;
    if (!RoundFixed(v, decimals, r)) return FormatGeneralForm(v, DefaultFloatPrecision, 0);
    if (r.Negative && !r.Digits.empty()) out.push_back('-');
    out += FormatFixedDigits(r, decimals, thousands);
    return out;
}

// US currency: "$1,234.50", negative "($1,234.50)".
std::string FormatCurrencyForm(double v, int32_t decimals) {
    std::string out;
    if (SpecialValue(v, out)) return out;
    TFloatRec r;
    if (!RoundFixed(v, decimals, r)) return FormatGeneralForm(v, DefaultFloatPrecision, 0);
    const bool negative = r.Negative && !r.Digits.empty();
    out.assign(negative ? "($" : "$");
    out += FormatFixedDigits(r, decimals, true);
    if (negative) out += ')';
    return out;
}

std::string UnsignedToText(uint64_t v, unsigned base) {
    char buf[24];
    size_t n = 0;
    do {
        const unsigned d = static_cast<unsigned>(v % base);
        buf[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        v /= base;
    } while (v != 0);
    std::string out;
    out.reserve(n);
    while (n > 0) out.push_back(buf[--n]);
    return out;
}

// The conversions are the same for both widths; only literal text and the
// text arguments differ.
template <typename CharT>
struct TTextOps;

template <>
struct TTextOps<char> {
    using String = std::string;
    static String Text(const TVarRec& a) {
        switch (a.VType) {
        case TVarRec::Kind::String: return *a.VString;
        case TVarRec::Kind::PChar: return a.VPChar ? String(a.VPChar) : String();
        case TVarRec::Kind::Char: return String(1, a.VChar);
        case TVarRec::Kind::WideString: return WideToAnsi(*a.VWideString);
        default: return String();
        }
    }
    static String Widen(const std::string& s) { return s; }
    static std::string PatternText(std::string_view p) { return std::string(p); }
};

template <>
struct TTextOps<char16_t> {
    using String = std::u16string;
    static String Text(const TVarRec& a) {
        switch (a.VType) {
        case TVarRec::Kind::String: return AnsiToWide(*a.VString);
        case TVarRec::Kind::PChar: return a.VPChar ? AnsiToWide(a.VPChar) : String();
        case TVarRec::Kind::Char: return AnsiToWide(std::string_view(&a.VChar, 1));
        case TVarRec::Kind::WideString: return *a.VWideString;
        default: return String();
        }
    }
    // Number texts are ASCII.
    static String Widen(const std::string& s) { return String(s.begin(), s.end()); }
    static std::string PatternText(std::u16string_view p) { return WideToAnsi(p); }
};

template <typename CharT>
class TFormatter {
public:
    using Ops = TTextOps<CharT>;
    using String = typename Ops::String;
    using View = std::basic_string_view<CharT>;

    TFormatter(View pattern, const TVarRec* args, size_t count)
        : FPattern(pattern), FArgs(args), FCount(args ? count : 0) {}

    String Run() {
        String out;
        out.reserve(FPattern.size() + 16);
        const size_t len = FPattern.size();
        size_t i = 0;
        while (i < len) {
            const size_t pct = FPattern.find(CharT('%'), i);
            if (pct == View::npos) {
                out.append(FPattern.substr(i));
                break;
            }
            out.append(FPattern.substr(i, pct - i));
            FPos = pct + 1;
            if (FPos < len && FPattern[FPos] == CharT('%')) {
                out.push_back(CharT('%'));
                i = FPos + 1;
                continue;
            }
            Specifier(out);
            i = FPos;
        }
        return out;
    }

private:
    [[noreturn]] void Fail() const {
        throw EConvertError("Format '" + Ops::PatternText(FPattern) + "' invalid or incompatible with argument");
    }

    CharT Peek() const { return FPos < FPattern.size() ? FPattern[FPos] : CharT(0); }
    bool AtEnd() const { return FPos >= FPattern.size(); }

    const TVarRec& NextArg() {
        if (FArgIndex >= FCount) Fail();
        return FArgs[FArgIndex++];
    }

    // A decimal number or "*" (the next argument, which must be an integer);
    // -1 when neither is there.
    int64_t Number() {
        if (!AtEnd() && Peek() == CharT('*')) {
            ++FPos;
            const TVarRec& a = NextArg();
            if (a.VType == TVarRec::Kind::Integer) return a.VInteger < 0 ? -1 : a.VInteger;
            if (a.VType == TVarRec::Kind::Int64) {
                if (a.VInt64 > INT32_MAX) Fail();
                return a.VInt64 < 0 ? -1 : a.VInt64;
            }
            Fail();
        }
        if (AtEnd() || Peek() < CharT('0') || Peek() > CharT('9')) return -1;
        int64_t n = 0;
        while (!AtEnd() && Peek() >= CharT('0') && Peek() <= CharT('9')) {
            n = n * 10 + (Peek() - CharT('0'));
            if (n > INT32_MAX) Fail();
            ++FPos;
        }
        return n;
    }

    void Specifier(String& out) {
        bool left = false;
        if (Peek() == CharT('-')) {
            left = true;
            ++FPos;
        }
        int64_t width = Number();
        if (Peek() == CharT(':')) {
            // Zero-based argument index; later specifiers continue after it.
            if (left || width < 0) Fail();
            ++FPos;
            FArgIndex = static_cast<size_t>(width);
            if (Peek() == CharT('-')) {
                left = true;
                ++FPos;
            }
            width = Number();
        }
        int64_t prec = -1;
        if (Peek() == CharT('.')) {
            ++FPos;
            prec = Number();
            if (prec < 0) prec = 0;
        }
        if (AtEnd()) Fail();
        CharT type = FPattern[FPos++];
        if (type >= CharT('a') && type <= CharT('z')) type = CharT(type - ('a' - 'A'));
        if (width > MaxPadding) Fail();

        String text;
        switch (type) {
        case CharT('D'): text = Ops::Widen(IntegerText(NextArg(), prec, 'D')); break;
        case CharT('U'): text = Ops::Widen(IntegerText(NextArg(), prec, 'U')); break;
        case CharT('X'): text = Ops::Widen(IntegerText(NextArg(), prec, 'X')); break;
        case CharT('E'):
        case CharT('F'):
        case CharT('G'):
        case CharT('N'):
        case CharT('M'): text = Ops::Widen(FloatText(NextArg(), prec, static_cast<char>(type))); break;
        case CharT('P'): {
            const TVarRec& a = NextArg();
            const void* p = nullptr;
            if (a.VType == TVarRec::Kind::Pointer) p = a.VPointer;
            else if (a.VType == TVarRec::Kind::PChar) p = a.VPChar;
            else Fail();
            std::string h = UnsignedToText(reinterpret_cast<uintptr_t>(p), 16);
            if (h.size() < 8) h.insert(0, 8 - h.size(), '0');
            text = Ops::Widen(h);
            break;
        }
        case CharT('S'): {
            const TVarRec& a = NextArg();
            switch (a.VType) {
            case TVarRec::Kind::String:
            case TVarRec::Kind::PChar:
            case TVarRec::Kind::Char:
            case TVarRec::Kind::WideString: break;
            default: Fail();
            }
            text = Ops::Text(a);
            if (prec >= 0 && static_cast<size_t>(prec) < text.size()) text.resize(static_cast<size_t>(prec));
            break;
        }
        default: Fail();
        }
        if (width > static_cast<int64_t>(text.size())) {
            const size_t pad = static_cast<size_t>(width) - text.size();
            if (left) text.append(pad, CharT(' '));
            else text.insert(0, pad, CharT(' '));
        }
        out += text;
    }

    std::string IntegerText(const TVarRec& a, int64_t prec, char type) {
        bool negative = false;
        uint64_t magnitude = 0;
        if (a.VType == TVarRec::Kind::Integer) {
            if (type == 'D') {
                negative = a.VInteger < 0;
                magnitude = negative ? 0u - static_cast<uint64_t>(static_cast<int64_t>(a.VInteger))
                                     : static_cast<uint64_t>(a.VInteger);
            } else {
                magnitude = static_cast<uint32_t>(a.VInteger);
            }
        } else if (a.VType == TVarRec::Kind::Int64) {
            if (type == 'D') {
                negative = a.VInt64 < 0;
                magnitude = negative ? 0u - static_cast<uint64_t>(a.VInt64) : static_cast<uint64_t>(a.VInt64);
            } else {
                magnitude = static_cast<uint64_t>(a.VInt64);
            }
        } else {
            Fail();
        }
        if (prec > MaxPadding) Fail();
        std::string digits = UnsignedToText(magnitude, type == 'X' ? 16 : 10);
        if (prec > static_cast<int64_t>(digits.size())) digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
        if (negative) digits.insert(0, 1, '-');
        return digits;
    }

    std::string FloatText(const TVarRec& a, int64_t prec, char type) {
        if (a.VType != TVarRec::Kind::Extended) Fail();
        const double v = a.VExtended;
        const int32_t p = prec > 1000 ? 1000 : static_cast<int32_t>(prec);
        switch (type) {
        case 'E': return FormatExponentForm(v, p < 0 ? DefaultFloatPrecision : p, 3);
        case 'F': return FormatFixedForm(v, p < 0 ? 2 : p, false);
        case 'G': return FormatGeneralForm(v, p < 0 ? DefaultFloatPrecision : p, 0);
        case 'N': return FormatFixedForm(v, p < 0 ? 2 : p, true);
        default: return FormatCurrencyForm(v, p < 0 ? 2 : p);
        }
    }

    View FPattern;
    const TVarRec* FArgs;
    size_t FCount;
    size_t FArgIndex = 0;
    size_t FPos = 0;
};

} // namespace

std::string Format(std::string_view pattern, const TVarRec* args, size_t count) {
    return TFormatter<char>(pattern, args, count).Run();
}

std::u16string WideFormat(std::u16string_view pattern, const TVarRec* args, size_t count) {
    return TFormatter<char16_t>(pattern, args, count).Run();
}

std::string FloatToStr(double v) {
    return FormatGeneralForm(v, DefaultFloatPrecision, 0);
}

std::string FloatToStrF(double v, int32_t digits) {
    return FormatFixedForm(v, digits, false);
}

} // namespace corvane
