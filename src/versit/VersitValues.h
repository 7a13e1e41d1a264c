#pragma once
// The values of versit text: dates, date-times, durations and UTC offsets
// read into the platform's day counts and written back, and the calendar
// time zone (VTIMEZONE) as a record asked for its offset at a moment.
//
// Date values are local day counts with three conventions: 0 is "not set"
// and is never written; an all-day date (VALUE=DATE) is held negated; a
// magnitude of at most 3650 days is a duration or relative offset, a larger
// one a date. Zones are the machine's (platform TimeZone, injectable in
// tests). Readers never fail: undecodable text reads as 0.
//
// Thread-safety: every routine may run on any thread; records are plain
// values owned by their holder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "versit/VersitTypes.h"

namespace corvane {

// How the date-times of a calendar component are written.
enum TvTimeFormat : uint8_t { tfUTC, tfFloating, tfTZ };

enum TRecurrenceType : uint8_t {
    rtNone,
    rtDaily,
    rtWeekly,
    rtMonthPosition,
    rtMonthDaily,
    rtYearMonthly,
    rtYearDaily
};

// A recurrence rule; a zeroed record (rtNone) means none. Day holds weekday
// bits (Sunday 1, Monday 2 ... Saturday 64); Week is 1..4, 5 for the last.
struct TvRecurrence {
    TRecurrenceType Type_ = rtNone;
    int32_t DayRepeat = 0;
    int32_t Day = 0;
    int32_t WeekRepeat = 0;
    int32_t Week = 0;
    int32_t MonthRepeat = 0;
    int32_t Month = 0;
    int32_t YearRepeat = 0;
    TDateTime Until_ = 0;
    int32_t Occurences = 0;
};

// One observance of a zone. Offsets are fractions of a day, east positive.
struct TvTimeZoneData {
    bool Active = false;
    double TZOffsetFrom = 0;
    double TZOffsetTo = 0;
    std::string TZName;
    TDateTime DTStart = 0;  // its time of day is the transition time
    TvRecurrence Recurrence;
};

struct TvTimeZone {
    std::string TZID;
    std::string TZURL;
    TvTimeZoneData Standard;
    TvTimeZoneData Daylight;
};
using TvTimeZones = std::vector<TvTimeZone>;

bool IsDateSet(TDateTime Value);
// The whole part is below 0: a date without time.
bool IsAllDayNumber(TDateTime Value);
bool IsTimedDayNumber(int32_t WholeDays);
// A magnitude of at most 3650 days: a duration, not a date.
bool IsWithinTenYears(TDateTime Value);

// Mode 0 reads a date (dashes ignored, yyyymmdd, "--mmdd" in 1904; years
// below 1900 mapped into the 1900s), always positive. Mode 1 reads a
// date-time: a date alone comes back negated; "Z" moves UTC to local time,
// otherwise Zone (when given) is the zone the time is local to. Mode 2 reads
// a duration starting with "+", "-" or "P" (W, D, H, M, S; 16-bit fields)
// and anything else as a mode 1 date-time. TimeFormat receives the form
// found in mode 1. 0 for an empty or undecodable text.
TDateTime ParseVersitDateTime(std::string_view Text, int32_t Mode, TvTimeFormat* TimeFormat = nullptr,
                              const TvTimeZone* Zone = nullptr);
// The text of Value in Mode (0 date, 1 date-time, 2 duration or trigger);
// empty for 0 outside mode 2. With Name and Parser the item is also added
// (with VALUE=DATE, DURATION or DATE-TIME where the form needs it) and
// stored in pItem. FormatStr replaces the UTC pattern of mode 1. Mode 2
// writes a value beyond ten years as a UTC date-time, an all-day one as its
// day's local midnight, since a trigger has no date form.
std::string FormatVersitDateTime(int32_t Mode, TvTimeFormat TimeFormat, const TvTimeZone* Zone, TDateTime Value,
                                 const std::string& Name = {}, TVersitParser* Parser = nullptr,
                                 PVersitItem* pItem = nullptr, const std::string& FormatStr = {});

// "+hhmm" / "-hhmm" to the nearest minute.
std::string FormatUTCOffset(double Offset);
// "+hh", "+hhmm", "+hhmmss" (or "-", or with colons), read by position
// after trimming; no sign is east. 0 for a text that is no offset: another
// number of digits, anything after them, or minutes or seconds of 60 or more.
double ParseUTCOffset(std::string_view Text);

// 0..6 (Sunday 0) of the lowest weekday bit; 0 when none is set.
int32_t WeekdayMaskToIndex(int32_t Day);
// The zone's offset at a local DateTime by its yearly rules (month, week
// and lowest weekday bit of each observance); unless ZoneOnly, less the
// machine's own offset, so the result is the zone's local time minus the
// machine's.
double GetVersitTimeZoneBias(const TvTimeZone& Zone, bool ZoneOnly, TDateTime DateTime);

}  // namespace corvane
