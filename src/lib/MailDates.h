#pragma once
// Local time-zone arithmetic and the RFC 822 dates of mail headers: the bias
// valid at a local date (from the platform's zone record, TimeZone.h),
// local/UTC conversions, and writing and reading "Tue, 05 Mar 2024 09:07:03
// +0100". Date-times are the platform's day counts (DateTime.h); 0 stands
// for "no date" and stays 0 through every conversion.
//
// The offset used is always the one in force at the date concerned, never
// the one in force now: a date from July converts and prints with summer
// time in January too, and the local zone text follows a change of clocks
// in a long-running process.
//
// No routine raises; bad input gives 0. All are safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/TimeZone.h"

namespace corvane {

// ---- Zone rules ----------------------------------------------------------

// Day of the month of the N-th DayOfWeek (0 = Sunday) of the month; the
// last one when the month has fewer than N.
int32_t NthWeekdayOfMonth(int32_t Year, int32_t Month, int32_t DayOfWeek, int32_t N);
// 1 (standard time) or 2 (daylight time) at a local date-time; 1 in a zone
// without daylight saving. A local time that the change to standard time
// repeats counts as standard, one that the change to daylight time skips
// as daylight.
int32_t GetZoneStateAtDate(TDateTime DateTime);
// Bias in minutes (UTC = local + bias) valid at a local date-time; 0 means
// now.
int32_t GetTimeZoneBiasMinutes(TDateTime DateTime);
// The same as a fraction of a day.
double GetTimeZoneBiasDays(TDateTime DateTime);
// Local to UTC by the bias valid at that local date-time; UTC to local by
// the bias in force at that instant.
void LocalToUTCTime(TDateTime& DateTime);
void UTCToLocalTime(TDateTime& DateTime);

// ---- RFC 822 dates -------------------------------------------------------

// 1..12 for "Jan".."Dec" in any case; Default for anything else.
int32_t MonthNameToNumber(std::string_view Name, int32_t Default);
// The zone of a bias as "+hhmm"/"-hhmm": "+" east of Greenwich, "-" for a
// bias of 0 or more ("-0000" for UTC).
std::string ZoneOffsetText(int32_t BiasMinutes);
// ZoneOffsetText of the bias in force now.
std::string LocalZoneOffsetText();
// "Tue, 05 Mar 2024 09:07:03 +0100" from a broken-down time and a zone text
// (empty: LocalZoneOffsetText). NoZone drops the zone and the blank before
// it (everything after the last blank).
void FormatRFC822Date(const TSystemTime& SystemTime, bool NoZone, std::string_view Zone, std::string& Result);
// Now: with UTC the system time and "GMT", else local time and its zone.
void NowRFC822Date(bool NoZone, bool UTC, std::string& Result);
// A local date-time with the zone in force at that date.
void DateTimeToRFC822(TDateTime DateTime, bool NoZone, std::string& Result);
// Reads "[Day,] DD Mon YYYY hh:mm[:ss] [zone]". Fields are separated by runs
// of blanks, tabs or line breaks; an unknown month name reads as January;
// a two-digit year means 1950..2049, a three-digit one 1900 + year; second
// 60 reads as 59; the zone is "+hhmm"/"-hhmm", UT/GMT/Z or one of the
// North American names (EST .. PDT), anything else is UTC. ToUTC moves the
// result to UTC by the zone; ToLocal then moves it to local time by the
// bias in force at that instant. 0 for an empty text, a day outside 1..32,
// a date or time that does not exist.
TDateTime ParseRFC822Date(std::string_view Text, bool ToUTC, bool ToLocal);
// The same as a DOS file date; 0 when no date or one outside 1980..2107.
int32_t RFC822DateToFileDate(std::string_view Text, bool ToUTC, bool ToLocal);
// The first "Date: " field of a header text as a local DOS file date; 0
// when there is none or it gives no date.
int32_t GetHeaderDate(std::string_view HeaderText);

} // namespace corvane
