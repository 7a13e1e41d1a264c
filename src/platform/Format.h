#pragma once
// The platform formatter: Pascal-style format strings over typed arguments.
//   %[index:][-][width][.precision]type, type one of d u x e f g n m p s
//   (either case), "*" for width or precision takes the next argument (an
//   integer; a negative one counts as absent), "%%" is a percent. The index
//   is zero-based and later specifiers continue after it.
//   d: precision = minimum digits (zero-padded after the sign); u, x: the
//   32-bit pattern of an Integer, the 64-bit one of an Int64 (x upper case);
//   e: "-d.dddE+ddd", precision = digits in all (default 15); f: precision
//   decimals (default 2); g: shortest form, 15 significant digits; n: f with
//   "," thousands groups; m: US currency "$1,234.50", negative "($1.00)";
//   p: a Pointer (or PChar) as at least 8 upper-case hex digits; s: String,
//   PChar, Char or WideString, precision cuts it. NaN and infinities come out
//   as "NAN", "INF", "-INF". Halves round away from zero. Boolean arguments
//   suit no type. Widths or integer precisions above 1048576 are refused.
// A specifier whose argument is missing or of the wrong kind raises
// EConvertError("Format '<pattern>' invalid or incompatible with argument").
// A format text is never handed to printf. Thread-safe. Default settings are US English
// ("." decimal separator, "," thousands separator).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane {

// One argument of an "array of const". Holds texts by pointer: the referenced
// text must outlive the call (temporaries in the argument list do).
struct TVarRec {
    enum class Kind : uint8_t { Integer, Int64, Extended, String, PChar, Char, Pointer, WideString, Boolean };
    Kind VType;
    union {
        int32_t VInteger;
        int64_t VInt64;
        double VExtended;
        const std::string* VString;
        const char* VPChar;
        char VChar;
        const void* VPointer;
        const std::u16string* VWideString;
        bool VBoolean;
    };

    TVarRec(int32_t v) : VType(Kind::Integer), VInteger(v) {}
    TVarRec(uint32_t v) : VType(Kind::Int64), VInt64(v) {}
    TVarRec(int64_t v) : VType(Kind::Int64), VInt64(v) {}
    TVarRec(uint64_t v) : VType(Kind::Int64), VInt64(static_cast<int64_t>(v)) {}
    TVarRec(double v) : VType(Kind::Extended), VExtended(v) {}
    TVarRec(const std::string& v) : VType(Kind::String), VString(&v) {}
    TVarRec(const char* v) : VType(Kind::PChar), VPChar(v) {}
    TVarRec(char v) : VType(Kind::Char), VChar(v) {}
    TVarRec(const void* v) : VType(Kind::Pointer), VPointer(v) {}
    TVarRec(const std::u16string& v) : VType(Kind::WideString), VWideString(&v) {}
    TVarRec(bool v) : VType(Kind::Boolean), VBoolean(v) {}
};

// The 8-bit formatter. Raises EConvertError on a bad pattern or argument.
std::string Format(std::string_view pattern, const TVarRec* args, size_t count);
inline std::string Format(std::string_view pattern, std::initializer_list<TVarRec> args) {
    return Format(pattern, args.begin(), args.size());
}

// The wide formatter (same rules over UTF-16 text; 8-bit text arguments are
// Windows-1252, precision counts UTF-16 code units; the error message shows
// the pattern in Windows-1252).
std::u16string WideFormat(std::u16string_view pattern, const TVarRec* args, size_t count);
inline std::u16string WideFormat(std::u16string_view pattern, std::initializer_list<TVarRec> args) {
    return WideFormat(pattern, args.begin(), args.size());
}

// Float to text as the platform's FloatToStr: 15 significant digits, no
// trailing zeros, scientific ("1E20", "2.5E-7") when the integer part has
// more than 15 digits or the value is below 0.0001. FloatToStrF is the "%f"
// form with Digits decimals (0..18; values of 1E18 and more fall back to the
// FloatToStr form).
std::string FloatToStr(double v);
std::string FloatToStrF(double v, int32_t digits);

} // namespace corvane
