#pragma once
// CRC-32 of ISO 3309 / ITU-T V.42 as zlib and ZIP use it: the reflected
// polynomial 0xEDB88320, start value 0xFFFFFFFF, final inversion. Pure
// functions over zlib's implementation; safe on any thread.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane {

// Continues a running CRC over Length bytes without the inversions: start
// with 0xFFFFFFFF and invert the final value yourself.
uint32_t UpdateCRC32(uint32_t CRC, const void* Buffer, size_t Length);

// The finished CRC-32 of Data; 0 for an empty string, 0xCBF43926 for
// "123456789".
uint32_t CRC32String(std::string_view Data);

} // namespace corvane
