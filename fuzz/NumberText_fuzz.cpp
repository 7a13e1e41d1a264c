// Text to number conversions of arbitrary bytes, and their round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/NumberUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // These results are dropped; the calls only have to survive any bytes.
    corvane::StrToNum(in, false);
    corvane::StrToNum(in, true);
    corvane::StrToInt64Num(in);
    corvane::StrToFloatSafe(in);
    corvane::HexToInt(in);
    corvane::IsNumeric(in, true);
    // The parity of the size switches the flag, so both settings get tried.
    if (corvane::HexToStr(corvane::StrToHex(in, size % 2 == 0), 2) != in) abort();
    // Eight bytes fill either the int64_t or the double; memcpy avoids an unaligned read.
    if (size >= 8) {
        int64_t x;
        std::memcpy(&x, data, sizeof x);
        if (corvane::StrToInt64Num(std::to_string(x)) != x) abort();
        if (corvane::StrToInt64Num("$" + corvane::IntToHexWidth(x)) != x) abort();
        const int32_t y = static_cast<int32_t>(x);
        if (corvane::StrToNum(std::to_string(y)) != y) abort();
        if (corvane::StrToNum("$" + corvane::IntToHexStr(y, false)) != y) abort();
        // The right side is exactly -1, 0 or 1, so a result with merely the right sign is not
        // enough.
        if (corvane::CompareInt64(x, 0) != (x > 0) - (x < 0)) abort();
        std::string s;
        corvane::FormatByteSize(true, s, x);
        double d;
        std::memcpy(&d, data, sizeof d);
        // The precision runs from -2 to 17, and d may be a NaN or an infinity.
        corvane::FloatToStrPrec(static_cast<int32_t>(data[0] % 20) - 2, s, d);
    }
    return 0;
}
