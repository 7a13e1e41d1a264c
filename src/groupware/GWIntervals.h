#pragma once
// Day-minute dates and interval specs.
//
// Groupware rows hold a moment as a Julian day number and the minutes of
// that day (0..1440); negative minutes (-1 is written) mean a whole day with
// no time. An interval spec is the window text listings and reminders take:
//   "start-end;utc;vtimezone;extra days;options"
// start and end are day numbers with an optional ".fraction" of a day (a
// start of 0 is today, an end of 0 the start day); a non-empty second field
// says the window is UTC and turns it into the server's local time; the third
// is a URL-encoded VTIMEZONE (TZID "TZID" when it has none); the fourth adds
// days to the end; the fifth holds "max", "use_tzid" and "freebusy" as
// name=value pairs joined by "&".
//
// Pure functions of their arguments and the machine's zone: any thread.
#include <cstdint>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

struct TvTimeZone;

// Negative minutes are ignored (midnight).
TDateTime DayMinutesToDateTime(int32_t Day, int32_t Minutes);
// Day number of the date part; minutes = fraction of the day times 1440,
// rounded (a fraction that rounds to 1440 gives the next day's 0 from
// 1899-12-30 on, so conversions never answer 24:00).
void DateTimeToDayMinutes(TDateTime DateTime, int32_t& Day, int32_t& Minutes);
// The time of day; negative minutes, or 1440 and above, give 0.
TDateTime MinutesToTime(int32_t Minutes);

struct TIntervalOptions {
    int32_t Max = 0;
    int32_t UseTZID = 0;  // not 0: the window is shifted from the caller's zone
    int32_t FreeBusy = 0;
};

struct TInterval {
    int32_t StartDay = 0;
    int32_t EndDay = 0;
    int32_t StartMinutes = -1;
    int32_t EndMinutes = -1;
};

// Reads Spec into Interval. SessionZone (may be null) is the caller's zone,
// used when use_tzid is on and the interval text names no zone of its own; Options
// and Zone (either may be null) receive the options and the text's own zone.
// False, with Interval as {0, 0, -1, -1}, when a day of the window lies
// outside the years 1..9999 (a negative, huge or unreadable number, or extra
// days that carry the end there), so no caller walks an unbounded window.
// A reversed window is returned as it is; it meets no event.
bool ParseIntervalSpec(std::string_view Spec, const TvTimeZone* SessionZone, TIntervalOptions* Options,
                       TvTimeZone* Zone, TInterval& Interval);

// Whether an event from EventStart to EventEnd (day numbers and minutes)
// meets Window. With a day window (negative start minutes) only day numbers
// count; otherwise the event must start inside the window, or start at or
// before its start and end after it. A floating event (TimeFormat "F") is
// first moved from Zone's wall clock to the server's when Zone has a TZID.
bool EventInInterval(const TInterval& Window, int32_t EventStartDay, int32_t EventEndDay, int32_t EventStartMinutes,
                     int32_t EventEndMinutes, std::string_view TimeFormat, const TvTimeZone* Zone);

}  // namespace corvane
