// The formatter on arbitrary patterns over a fixed mix of arguments: it may
// only raise EConvertError, and the wide formatter must agree with it (same
// outcome, same text once widened).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string pattern(reinterpret_cast<const char*>(data), size);
    const std::string text = "t\xe9xt";
    const std::u16string wide = u"w\u00e9";
    const TVarRec args[] = {int32_t(7),  int64_t(-1234567890123), 3.25,  text, "pc", 'c',
                            wide,        static_cast<const void*>(nullptr), true, int32_t(-3), -1e300};
    const size_t count = sizeof args / sizeof args[0];
    std::string narrow;
    bool narrowFailed = false;
    try {
        narrow = Format(pattern, args, count);
    } catch (const EConvertError&) {
        narrowFailed = true;
    }
    std::u16string widened;
    bool wideFailed = false;
    try {
        widened = WideFormat(AnsiToWide(pattern), args, count);
    } catch (const EConvertError&) {
        wideFailed = true;
    }
    if (narrowFailed != wideFailed) abort();
    // Text arguments are 1252 on both sides except the wide one, which only
    // round-trips when it is 1252-representable (it is).
    if (!narrowFailed && AnsiToWide(narrow) != widened) abort();
    return 0;
}
