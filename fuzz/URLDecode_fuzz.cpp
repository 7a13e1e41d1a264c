// Percent-decoding of arbitrary bytes, and the encoders' round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/URLCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (bool keepPlus : {false, true}) {
        // No escape yields more bytes than it consumes.
        if (corvane::URLDecode(in, keepPlus).size() > in.size()) abort();
    }
    if (corvane::URLDecode(corvane::URLEncode(in, false)) != in) abort();
    if (corvane::URLDecode(corvane::URLEncode(in, true)) != in) abort();
    if (corvane::URLDecode(corvane::URLEncodeStrict(in), true) != in) abort();
    corvane::EscapeUnicodeText(in);
    int32_t end = 0;
    corvane::ExtractURL(in, "", 0, size % 2 == 0, &end);
    if (end < 0 || static_cast<size_t>(end) > size) abort();
    return 0;
}
