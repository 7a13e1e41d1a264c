#pragma once
// The platform formatter: Pascal-style format strings over typed arguments.
//   %[index:][-][width][.precision]type, type one of d u x e f g n m p s,
//   "*" for width or precision takes the next argument, "%%" is a percent.
// A specifier whose argument is missing or of the wrong kind raises
// EConvertError("Format '<pattern>' invalid or incompatible with argument").
// A format text is never handed to printf. Default settings are US English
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

// The wide formatter (same rules over UTF-16 text).
std::u16string WideFormat(std::u16string_view pattern, const TVarRec* args, size_t count);
inline std::u16string WideFormat(std::u16string_view pattern, std::initializer_list<TVarRec> args) {
    return WideFormat(pattern, args.begin(), args.size());
}

// Float to text as the platform's FloatToStr (15 significant digits, "."),
// and the "%f"-style fixed form with Digits decimals.
std::string FloatToStr(double v);
std::string FloatToStrF(double v, int32_t digits);

} // namespace corvane
