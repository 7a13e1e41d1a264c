// Base64 decoding of arbitrary bytes in both alphabets, and the encoders'
// round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (bool uu : {false, true}) {
        // Four characters give at most three bytes.
        if (corvane::Base64Decode(in, uu).size() > size / 4 * 3 + 2) abort();
    }
    const std::string encoded = corvane::Base64Encode(in);
    if (encoded.size() != (size + 2) / 3 * 4) abort();
    if (corvane::Base64Decode(encoded) != in) abort();
    if (corvane::Base64Decode(corvane::Base64EncodeLines(in)) != in) abort();
    return 0;
}
