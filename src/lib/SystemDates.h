#pragma once
// Date conversions of the system's own formats: Unix seconds (unsigned
// 32-bit, UTC), DOS file dates (packed 32-bit local date-time, 1980..2107,
// two-second steps), Julian day numbers, and a plain year-month-day reader.
// Local/UTC steps use the bias valid at the date concerned (MailDates.h).
// 0 stands for "no date" in and out. No routine raises; all are pure
// functions of their arguments and the zone, safe on any thread.
#include <cstdint>
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

// Local date-time to Unix seconds, rounded to the nearest second (halves to
// even), the low 32 bits kept; 0 for 0.
uint32_t DateTimeToUnixTime(TDateTime DateTime);
// Unix seconds to local date-time; 0 for 0. The safe form is the same (no
// step here can fail); it stays for callers that read untrusted files.
TDateTime UnixTimeToDateTime(uint32_t Unix);
TDateTime UnixTimeToDateTimeSafe(uint32_t Unix);

// Local date-time to DOS file date; 0 outside 1980..2107 (and for 0).
// Seconds are truncated to the two-second step.
int32_t DateTimeToFileDate(TDateTime DateTime);
// False when FileDate is no valid DOS date-time.
bool TryFileDateToDateTime(int32_t FileDate, TDateTime& Result);
// DOS file date to Unix seconds; 0 for 0 and for an invalid file date (both
// forms).
uint32_t FileDateToUnixTime(int32_t FileDate);
uint32_t FileDateToUnixTimeSafe(int32_t FileDate);
// 0 for 0 and for an invalid file date.
TDateTime FileDateToDateTimeSafe(int32_t FileDate);

// The Julian Day Number of the Gregorian date (1970-01-01 is 2440588);
// 0 for 0.
int32_t DateToJulianDay(TDateTime Date);
// The date of a Julian Day Number; 0 for 0 and for a number that gives no
// date of the years 1..9999.
TDateTime JulianDayToDate(int32_t JulianDay);

// "2024/03/05 10:00" (three "/"-separated numbers in the first word),
// "2024-03-05" or "20240305" (year in characters 1-4, month in 5-6, day in
// 7-8 of the first word once "-" and "/" are removed). 0 for year 0 or a
// date that does not exist.
TDateTime ParseDateYMD(std::string_view Text);

} // namespace corvane
