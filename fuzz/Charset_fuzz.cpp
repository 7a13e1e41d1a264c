// Charset conversion of arbitrary bytes between a few charsets, with and
// without skipping invalid input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/CharsetUnit.h"
#include "lib/LibUnits.h"
#include "platform/CodePage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvane::InitLibUnits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const Charsets[] = {"utf-8",   "iso-8859-1", "windows-1252", "gb2312", "big5",
                                           "unicode", "utf-16",     "iso-2022-jp",  "euc-kr", "x-unknown"};
    constexpr size_t N = sizeof Charsets / sizeof Charsets[0];
    if (size < 2) return 0;
    const std::string from = Charsets[data[0] % N];
    std::string to = Charsets[data[1] % N];
    if (data[1] & 0x80) to += "//ignore";
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    corvane::IconvConvert(from, to, text);
    // UTF-8 to UTF-8 with skipping never grows the text, and well-formed
    // input comes through unchanged.
    const std::string clean = corvane::IconvConvert("utf-8", "utf-8//ignore", text);
    if (clean.size() > text.size()) abort();
    if (corvane::IsValidUtf8(text) && clean != text) abort();
    return 0;
}
