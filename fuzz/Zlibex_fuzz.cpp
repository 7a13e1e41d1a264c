// zlib decompression of arbitrary bytes, one-shot (under a small cap) and
// streaming in pieces, and the round trip of the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/Zlibex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    constexpr int32_t Cap = 1 << 20;
    void* out = nullptr;
    int32_t outSize = 0;
    corvane::ZDecompressBuffer(data, static_cast<int32_t>(size), out, outSize, static_cast<int32_t>(size % 7), Cap);
    if (outSize < 0 || outSize > Cap) abort();
    std::free(out);

    // Streaming: the raw-deflate way (header fed first) in pieces, output
    // taken after each piece so the buffer stays small.
    corvane::TZStreamDecompressor d(true);
    d.DecompressPrefix();
    size_t total = 0;
    for (size_t pos = 0; pos < size && total <= Cap; pos += 97) {
        const size_t n = size - pos < 97 ? size - pos : 97;
        if (!d.Decompress(data + pos, static_cast<int32_t>(n), pos + n == size)) break;
        total += static_cast<size_t>(d.DecompressedDataSize());
        d.ClearBuffer();
    }
    d.GetCRC();

    std::string back;
    if (!corvane::ZDecompressAnsiString(corvane::ZCompressAnsiString(in, corvane::zcFastest), true, back) ||
        back != in)
        abort();
    return 0;
}
