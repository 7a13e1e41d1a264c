// UTF-8 decoding, encoding and the 1252 conversions on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/CodePage.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::u16string w = Utf8ToWideStrict(in);
    const std::string out = WideToUtf8(w);
    // The decoder only produces well-formed UTF-16, so encoding it gives
    // valid UTF-8 that decodes to the same text.
    if (!IsValidUtf8(out)) abort();
    if (Utf8ToWideStrict(out) != w) abort();
    // Valid input survives the round trip byte for byte.
    if (IsValidUtf8(in) && out != in) abort();
    // One 1252 byte per decoded character.
    size_t chars = 0;
    for (size_t i = 0; i < w.size(); ++i)
        if (w[i] < 0xDC00 || w[i] > 0xDFFF) ++chars;
    if (Utf8ToAnsi(in).size() != chars) abort();
    // The input read as 1252 survives a trip through UTF-8 and UTF-16.
    if (Utf8ToAnsi(AnsiToUtf8(in)) != in) abort();
    if (WideToAnsi(AnsiToWide(in)) != in) abort();
    const std::u16string lower = WideLowerCase(w), upper = WideUpperCase(w);
    if (lower.size() != w.size() || upper.size() != w.size()) abort();
    return 0;
}
