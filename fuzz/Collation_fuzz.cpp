// The 1252 collation on arbitrary pairs of texts: the input is split at its
// first NUL (or in the middle) into two texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Collation.h"

using namespace corvane;

namespace {
int Sign(int32_t v) { return (v > 0) - (v < 0); }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    size_t cut = in.find('\0');
    const std::string a = in.substr(0, cut == std::string::npos ? size / 2 : cut);
    const std::string b = in.substr(cut == std::string::npos ? size / 2 : cut + 1);
    const int text = Sign(AnsiCompareText(a, b)), str = Sign(AnsiCompareStr(a, b));
    if (text != -Sign(AnsiCompareText(b, a)) || str != -Sign(AnsiCompareStr(b, a))) abort();
    if ((text == 0) != (AnsiLowerCase(a) == AnsiLowerCase(b))) abort();
    if ((str == 0) != (a == b)) abort();
    // Case only breaks ties that ignoring case leaves.
    if (text != 0 && str != text) abort();
    if (AnsiCompareText(AnsiUpperCase(a), AnsiLowerCase(a)) != 0) abort();
    return 0;
}
