/*
 * Turns the window text of a listing into start and end days and minutes, and tests events against
 * the result. ParseIntervalSpec splits the text, reads the ends with ReadWindowEnd, fills in
 * missing parts and then shifts both ends at most once, for UTC or for a time zone.
 * EventInInterval compares bare day numbers, or TDateTime values when the window has a start time.
 * Negative minutes carry that choice, so setting them to 0 changes how events are matched.
 */
#include "groupware/GWIntervals.h"

#include <cmath>

#include "lib/MailDates.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "lib/URLParts.h"
#include "versit/VersitValues.h"

namespace corvane {

namespace {

// Day numbers of 0001-01-01 and 9999-12-31: the dates a date-time can hold.
constexpr int64_t IntervalFirstDay = 1721426;
constexpr int64_t IntervalLastDay = 5373484;

bool IsIntervalDay(int64_t Day) { return Day >= IntervalFirstDay && Day <= IntervalLastDay; }

// One end of the window: "day" or "day.fraction". False for a day that no
// date-time can hold; Day 0 stays 0 for the caller to fill.
bool ReadWindowEnd(std::string_view Text, int64_t& Day, int32_t& Minutes) {
    // Minutes is written only when the text has a dot, so the caller's -1 stays for a plain day.
    // "2451545.25" gives day 2451545 and 0.25 * 1440 = 360 minutes, or 06:00.
    const size_t dot = Text.find('.');
    Day = StrToInt64Num(Text.substr(0, dot));
    if (Day != 0 && !IsIntervalDay(Day)) return false;
    if (dot == std::string_view::npos) return true;
    // Only the digits count, so the fraction stays below one day and an
    // exponent cannot carry the time elsewhere.
    double fraction = 0;
    double scale = 0.1;
    for (size_t i = dot + 1; i < Text.size() && Text[i] >= '0' && Text[i] <= '9' && scale > 1e-12; ++i) {
        fraction += (Text[i] - '0') * scale;
        scale /= 10;
    }
    Minutes = static_cast<int32_t>(std::lround(fraction * 1440));
    return true;
}

// Day and minutes moved by -Bias(moment), Bias in days.
template <typename TBias>
bool ShiftDayMinutes(int32_t& Day, int32_t& Minutes, TBias Bias) {
    // The bias is taken at the unshifted moment. At day 2451545, minute 1410, a bias of -1/24 adds
    // an hour and gives day 2451546, minute 30. Minutes come back as 0 or more even from -1.
    TDateTime dt = DayMinutesToDateTime(Day, Minutes);
    dt -= Bias(dt);
    DateTimeToDayMinutes(dt, Day, Minutes);
    return IsIntervalDay(Day);
}

}  // namespace

TDateTime DayMinutesToDateTime(int32_t Day, int32_t Minutes) {
    const TDateTime date = JulianDayToDate(Day);
    if (Minutes <= 0) return date;
    // Before 1899-12-30 the time is the distance from the day's start, away
    // from zero (-1.25 is 1899-12-29 06:00).
    return date < 0 ? date - Minutes / 1440.0 : date + Minutes / 1440.0;
}

void DateTimeToDayMinutes(TDateTime DateTime, int32_t& Day, int32_t& Minutes) {
    // Truncation goes toward zero, so -1.25 splits into day -1 and a distance of 0.25, which is
    // 360 minutes.
    const double whole = std::trunc(DateTime);
    Day = DateToJulianDay(whole);
    Minutes = static_cast<int32_t>(std::lround(std::fabs(DateTime - whole) * 1440));
    // A moment a rounding error short of midnight is the next day's 00:00,
    // not 24:00 of its own day.
    if (Minutes == 1440 && DateTime > 0) {
        Day = DateToJulianDay(whole + 1);
        Minutes = 0;
    }
}

TDateTime MinutesToTime(int32_t Minutes) {
    if (Minutes < 0 || Minutes >= 1440) return 0;
    return (Minutes / 60) / 24.0 + (Minutes % 60) / 1440.0;
}

bool ParseIntervalSpec(std::string_view Spec, const TvTimeZone* SessionZone, TIntervalOptions* Options,
                       TvTimeZone* Zone, TInterval& Interval) {
    Interval = TInterval();
    const std::string window = GetToken(Spec, 0, ';');
    const std::string utc = GetToken(Spec, 1, ';');
    // Decoded after the split, so a semicolon written as %3B inside the VTIMEZONE does not end the
    // field.
    const std::string zoneText = URLDecode(GetToken(Spec, 2, ';'));
    const std::string extraText = GetToken(Spec, 3, ';');
    const std::string optionText = GetToken(Spec, 4, ';');

    TIntervalOptions options;
    options.Max = StrToNum(QueryParameter("max", optionText));
    options.UseTZID = StrToNum(QueryParameter("use_tzid", optionText));
    options.FreeBusy = StrToNum(QueryParameter("freebusy", optionText));
    if (Options) *Options = options;

    TvTimeZone specZone;
    const bool hasSpecZone = !zoneText.empty();
    if (hasSpecZone) {
        VersitToTimeZone(zoneText, specZone, vf8bit);
        // EventInInterval passes over a zone whose TZID is empty, so an unnamed one needs some
        // name to take effect there.
        if (specZone.TZID.empty()) specZone.TZID = "TZID";
    }
    if (Zone) *Zone = hasSpecZone ? specZone : TvTimeZone();

    const int64_t extra = StrToNum(extraText);
    const size_t dash = window.find('-');
    int64_t start = 0;
    int64_t end = 0;
    int32_t startMinutes = -1;
    int32_t endMinutes = -1;
    if (!ReadWindowEnd(std::string_view(window).substr(0, dash), start, startMinutes)) return false;
    if (dash != std::string::npos &&
        !ReadWindowEnd(std::string_view(window).substr(dash + 1), end, endMinutes))
        return false;
    // Today must be filled in before the end copies the start. "2451545;;;7" has no end, so end
    // becomes 2451545 and then 2451552 with the extra days.
    if (start == 0) start = DateToJulianDay(Date());
    if (end == 0) end = start;
    if (startMinutes >= 0 && endMinutes < 0) endMinutes = startMinutes;
    end += extra;
    // The sum is checked as a 64-bit value, before the casts to int32_t below could cut it.
    if (!IsIntervalDay(end)) return false;

    TInterval result{static_cast<int32_t>(start), static_cast<int32_t>(end), startMinutes, endMinutes};
    if (!utc.empty()) {
        const auto serverBias = [](TDateTime dt) { return GetTimeZoneBiasDays(dt); };
        if (!ShiftDayMinutes(result.StartDay, result.StartMinutes, serverBias) ||
            !ShiftDayMinutes(result.EndDay, result.EndMinutes, serverBias))
            return false;
    } else if (SessionZone && options.UseTZID != 0) {
        // Whole days run to the midnight after the last one: days 2451545 to 2451546 become
        // 2451545 00:00 up to 2451547 00:00 before the shift.
        if (result.StartMinutes < 0 || result.EndMinutes < 0) {
            result.StartMinutes = 0;
            result.EndMinutes = 1440;
        }
        const TvTimeZone& zone = hasSpecZone ? specZone : *SessionZone;
        const auto zoneBias = [&zone](TDateTime dt) { return GetVersitTimeZoneBias(zone, false, dt); };
        if (!ShiftDayMinutes(result.StartDay, result.StartMinutes, zoneBias) ||
            !ShiftDayMinutes(result.EndDay, result.EndMinutes, zoneBias))
            return false;
    }
    Interval = result;
    return true;
}

bool EventInInterval(const TInterval& Window, int32_t EventStartDay, int32_t EventEndDay, int32_t EventStartMinutes,
                     int32_t EventEndMinutes, std::string_view TimeFormat, const TvTimeZone* Zone) {
    if (Window.StartMinutes < 0) {
        if (EventStartDay >= Window.StartDay && EventStartDay <= Window.EndDay) return true;
        // An event that began earlier must reach into the first day. One ending on that day at
        // minute 0, or with no time, does not; one ending at minute 30 does.
        return EventStartDay <= Window.StartDay &&
               (EventEndDay > Window.StartDay || (EventEndDay == Window.StartDay && EventEndMinutes > 0));
    }
    TDateTime eventStart = DayMinutesToDateTime(EventStartDay, EventStartMinutes);
    TDateTime eventEnd = DayMinutesToDateTime(EventEndDay, EventEndMinutes);
    if (TimeFormat == "F" && Zone && !Zone->TZID.empty()) {
        eventStart -= GetVersitTimeZoneBias(*Zone, false, eventStart);
        eventEnd -= GetVersitTimeZoneBias(*Zone, false, eventEnd);
    }
    const TDateTime windowStart = DayMinutesToDateTime(Window.StartDay, Window.StartMinutes);
    const TDateTime windowEnd = DayMinutesToDateTime(Window.EndDay, Window.EndMinutes);
    // The window's end is exclusive and so is the event's: for 09:00 to 10:00, an event from 08:30
    // to 09:00 misses, and so does one starting at 10:00.
    if (eventStart >= windowStart && eventStart < windowEnd) return true;
    return eventStart <= windowStart && eventEnd > windowStart;
}

}  // namespace corvane
