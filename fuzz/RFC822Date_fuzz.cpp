// RFC 822 dates of arbitrary bytes: never a value outside the calendar, and
// a date printed back reads as the same instant.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/MailDates.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool zone = SetTimeZoneRuleForTesting("CET-1CEST,M3.5.0,M10.5.0/3");
    (void)zone;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const TDateTime d = ParseRFC822Date(in, true, false);
    ParseRFC822Date(in, true, true);
    ParseRFC822Date(in, false, true);
    const int32_t dos = RFC822DateToFileDate(in, true, true);
    if (d == 0) {
        if (dos != 0) abort();
        return 0;
    }
    if (!std::isfinite(d)) abort();
    TSystemTime st;
    DateTimeToSystemTime(d, st);
    if (st.wYear < 1000) return 0;  // shorter years read as two- or three-digit years
    std::string text;
    FormatRFC822Date(st, false, "+0000", text);
    const TDateTime again = ParseRFC822Date(text, true, false);
    if (std::fabs(again - d) > 0.5 / 86400) abort();
    return 0;
}
