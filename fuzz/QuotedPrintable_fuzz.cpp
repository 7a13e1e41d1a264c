// Quoted-printable decoding of arbitrary bytes, and encoding, wrapping and
// decoding back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/MimeEncodings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (bool q : {false, true}) {
        // Escapes only shrink; at most the CR LF is added.
        if (corvane::DecodeQuotedPrintable(in, q).size() > size + 2) abort();
    }
    const std::string whole = std::string(in) + "\r\n";
    const std::string encoded = corvane::EncodeQuotedPrintable(in);
    if (corvane::DecodeQuotedPrintable(encoded) != whole) abort();
    if (corvane::DecodeQuotedPrintable(corvane::WrapQuotedPrintable(encoded)) != whole) abort();
    // Line breaks kept: the text comes back too.
    const std::string kept = corvane::EncodeQuotedPrintable(in, false, true, true);
    if (corvane::DecodeQuotedPrintable(corvane::WrapQuotedPrintable(kept)) != whole) abort();
    // Q mode gives blanks for byte 0.
    std::string blanks = whole;
    std::replace(blanks.begin(), blanks.end(), '\0', ' ');
    if (corvane::DecodeQuotedPrintable(corvane::EncodeQuotedPrintable(in, true), true) != blanks) abort();
    return 0;
}
