// Any text read as an interval spec (a VTIMEZONE in its third field
// included): a window it accepts lies within the dates a date-time holds,
// its minutes are a time of day or none, and testing events against it
// never fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "groupware/GWIntervals.h"
#include "versit/VersitValues.h"

#include "FuzzFiles.h"

using namespace corvane;
using fuzzing::Check;

namespace {

bool IsDay(int32_t Day) { return Day >= 1721426 && Day <= 5373484; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string Spec(reinterpret_cast<const char*>(Data), Size);
    TvTimeZone session;
    session.TZID = "America/New_York";
    session.Standard.Active = true;
    session.Standard.TZOffsetTo = -5.0 / 24;
    const TvTimeZone* zones[] = {nullptr, &session};
    for (const TvTimeZone* zone : zones) {
        TIntervalOptions options;
        TvTimeZone specZone;
        TInterval window;
        if (!ParseIntervalSpec(Spec, zone, &options, &specZone, window)) {
            Check(window.StartDay == 0 && window.EndDay == 0, "a refused interval left a window", Spec);
            continue;
        }
        Check(IsDay(window.StartDay) && IsDay(window.EndDay), "a window day beyond the dates", Spec);
        Check(window.StartMinutes >= -1 && window.StartMinutes <= 1440, "start minutes out of range", Spec);
        Check(window.EndMinutes >= -1 && window.EndMinutes <= 1440, "end minutes out of range", Spec);
        for (const char* format : {"", "Z", "F"}) {
            EventInInterval(window, window.StartDay, window.EndDay, 0, 60, format, &specZone);
            EventInInterval(window, window.StartDay - 1, window.EndDay + 1, -1, -1, format, &specZone);
        }
    }
    return 0;
}
