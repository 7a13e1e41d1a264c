#include "lib/CRC32Unit.h"

#include <zlib.h>

namespace corvane {

uint32_t UpdateCRC32(uint32_t CRC, const void* Buffer, size_t Length) {
    // zlib's crc32 inverts on entry and on exit; undo both to continue a raw register.
    if (Length == 0) return CRC;
    return ~static_cast<uint32_t>(crc32_z(~CRC & 0xFFFFFFFFu, static_cast<const Bytef*>(Buffer), Length));
}

uint32_t CRC32String(std::string_view Data) {
    return ~UpdateCRC32(0xFFFFFFFFu, Data.data(), Data.size());
}

} // namespace corvane
