// UTF-8 decoding, validation and cutting of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/LibUnits.h"
#include "lib/StringEncodings.h"
#include "platform/CodePage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane::InitLibUnits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::u16string wide = corvane::UTF8ToWide(in);
    if (wide.size() > in.size()) abort();
    const std::string clean = corvane::SanitizedUTF8(in, '?', size % 2 == 1);
    if (clean.size() != in.size() || !corvane::IsValidUtf8(clean)) abort();
    // Well-formed text survives a decode and encode unchanged.
    if (corvane::WideToUTF8(corvane::UTF8ToWide(clean)) != clean) abort();
    const std::string trimmed = corvane::TrimIncompleteUTF8(in);
    if (trimmed.size() > in.size() || in.substr(0, trimmed.size()) != trimmed) abort();
    corvane::LowerCaseUTF8(in);
    corvane::UTF16BytesToWide(in, size % 2 == 0);
    const int32_t chunk = size == 0 ? 1 : data[0] % 8;
    corvane::SplitIntoChunks(in, "<", ">", chunk, true, true);
    return 0;
}
