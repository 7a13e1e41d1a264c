#pragma once
// The local time zone as the Windows zone record (base bias, standard and
// daylight biases, the yearly transitions), built from the system's zone
// data: the POSIX rule in TZ, or the rule at the end of the TZif file that TZ
// names (":Europe/Berlin", "Europe/Berlin", an absolute path) or that
// /etc/localtime is when TZ is unset. An empty TZ, or data that cannot be
// read, gives UTC. The record is built once per TZ value and kept; a test
// puts a rule of its own in place with SetTimeZoneRuleForTesting.
//
// What the record cannot hold: a rule whose transitions are day numbers of
// the year ("J60", "59") rather than "Mm.w.d" has no Windows form, so such a
// zone keeps its standard time all year. Zone history before the current
// rule is not kept either (the Windows record has none).
//
// Every routine may run on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

// A broken-down time. wDayOfWeek: 0 = Sunday.
// In a zone transition wYear is not used, wDay is the occurrence of
// wDayOfWeek in wMonth (1..5, 5 = the last) and wHour may lie below 0 or
// past 23 (the time falls on the day before or after).
struct TSystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    int16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// Biases in minutes with UTC = local time + bias (east of Greenwich is
// negative). DaylightDate.wMonth 0: the zone has no daylight saving.
// DaylightDate is given in standard wall-clock time, StandardDate in
// daylight wall-clock time.
struct TTimeZoneInformation {
    int32_t Bias = 0;
    std::string StandardName;
    TSystemTime StandardDate;
    int32_t StandardBias = 0;
    std::string DaylightName;
    TSystemTime DaylightDate;
    int32_t DaylightBias = 0;
};

constexpr uint32_t TIME_ZONE_ID_UNKNOWN = 0;   // no daylight saving
constexpr uint32_t TIME_ZONE_ID_STANDARD = 1;
constexpr uint32_t TIME_ZONE_ID_DAYLIGHT = 2;

// The local zone and its state now (one of the TIME_ZONE_ID values).
uint32_t GetTimeZoneInformation(TTimeZoneInformation& TZI);

// The zone of a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3",
// "<+0530>-5:30", "EST5EDT" with the default rules "M3.2.0,M11.1.0").
// False for a text that is not such a rule; TZI is then UTC.
bool ParsePosixTimeZone(std::string_view Rule, TTimeZoneInformation& TZI);

// The rule at the end of a TZif file (version 2 or later). A version 1 file
// gives the fixed offset of its last transition as a rule of its own. False
// when the file cannot be read or is no TZif file. OsPath is an OS path.
bool ReadTimeZoneFileRule(const std::string& OsPath, std::string& Rule);

// The zone that a TZ value selects; TZ nullptr stands for an unset TZ (the
// system's /etc/localtime). Always gives a zone; UTC when nothing is readable.
TTimeZoneInformation TimeZoneFromTZ(const char* TZ);

// Day of the month of the N-th DayOfWeek (0 = Sunday) of the month; the last
// one when the month has fewer than N (N below 1 counts as 1). 0 for a month
// or year out of range.
int32_t NthWeekdayOfMonthDay(int32_t Year, int32_t Month, int32_t DayOfWeek, int32_t N);
// The wall-clock date-time of a transition in Year; 0 when it names no day.
TDateTime ZoneTransitionDate(const TSystemTime& Transition, int32_t Year);
// The state at a local wall-clock date-time: a time that a change of clocks
// repeats counts as standard time, one that it skips as daylight time.
uint32_t ZoneStateAtLocalTime(const TTimeZoneInformation& TZI, TDateTime Local);
// The state at a UTC date-time (exact around the changes).
uint32_t ZoneStateAtUTC(const TTimeZoneInformation& TZI, TDateTime UTC);
// The bias of the zone in a state.
int32_t ZoneBias(const TTimeZoneInformation& TZI, uint32_t State);

// The broken-down form of a date-time and back (milliseconds kept; a
// value outside the years 1..9999 gives all zeros / a refused encoding 0).
void DateTimeToSystemTime(TDateTime DateTime, TSystemTime& ST);
TDateTime SystemTimeToDateTime(const TSystemTime& ST);
// The current time as a date-time in UTC, and the current time broken down
// in UTC and in local time (under the zone of GetTimeZoneInformation).
TDateTime NowUTC();
void GetSystemTime(TSystemTime& ST);
void GetLocalTime(TSystemTime& ST);

// Test hook: the zone of Rule (a POSIX rule) replaces the system's until the
// next call; an empty Rule restores the system's. False when Rule is no
// rule (the zone is then left as it was).
bool SetTimeZoneRuleForTesting(std::string_view Rule);

} // namespace corvane
