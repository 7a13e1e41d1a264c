// Compressed-RTF streams from arbitrary bytes: whatever the header claims,
// the output stays within what the input can expand to; packed input
// decodes back to itself; the Base64 and RTF-to-text path never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/Base64.h"
#include "support/LZFuPacker.h"
#include "versit/VersitConvertUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // Two input bytes give at most 17 output bytes.
    if (corvane::DecompressRTF(in).size() > size * 9) abort();
    corvane::DecodeCompressedRTF(corvane::Base64Encode(in));
    if (size >= 16) {
        // The same bytes behind a header that agrees with their length.
        std::string stream = corvane::testing::CompressedRTFStream(in.substr(16), 0xFFFFFFFF, 0x75465A4C);
        if (corvane::DecompressRTF(stream).size() > size * 9) abort();
    }
    if (corvane::DecompressRTF(corvane::testing::PackLZFu(in)) != in) abort();
    return 0;
}
