#pragma once
// A number as the service pipes carry it: four bytes, least significant first.
#include <cstdint>
#include <string>

namespace corvane::testing {

inline std::string Le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    return s;
}

} // namespace corvane::testing
