// Date-time formatting on arbitrary patterns and values: the first 8 bytes
// are the value, the rest the pattern. Nothing may crash, and the output
// stays bounded by the pattern's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/DateTime.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    double value;
    std::memcpy(&value, data, 8);
    const std::string pattern(reinterpret_cast<const char*>(data) + 8, size - 8);
    const std::string out = FormatDateTime(pattern, value);
    // The longest expansions ("dddddd" nests one level) stay far below this.
    if (out.size() > 64 * (pattern.size() + 1)) abort();
    uint16_t y, m, d, h, n, s, z;
    DecodeDate(value, y, m, d);
    DecodeTime(value, h, n, s, z);
    if (y > 9999 || m > 12 || d > 31 || h > 23 || n > 59 || s > 59 || z > 999) abort();
    return 0;
}
