// Decoding of header texts with RFC 2047 encoded words from arbitrary bytes,
// in every output form, and the encoders' round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/MimeEncodings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    corvane::DecodeHeaderText(in, corvane::hdUTF8, size % 2 == 0, "iso-8859-1");
    corvane::DecodeHeaderText(in, corvane::hdCodePage, false, {});
    // Raw decoding never makes more bytes than it reads.
    if (corvane::DecodeHeaderText(in, corvane::hdRaw).size() > size) abort();
    // A B word carries any bytes.
    if (corvane::DecodeHeaderText(corvane::EncodeHeaderWord(in, "utf-8", corvane::teBase64), corvane::hdRaw) != in)
        abort();
    corvane::DecodeHeaderText(corvane::EncodeHeaderWord(in, "utf-8", corvane::teQuotedPrintable));
    return 0;
}
