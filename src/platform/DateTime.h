#pragma once
// TDateTime: days since 1899-12-30 plus the fraction of the day, local time.
// Formatting uses fixed US English settings (English month and day names,
// "/" date separator, ":" time separator).
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;

// Raise EConvertError ("Invalid argument to date encode" / "Invalid argument
// to time encode") on out-of-range parts: years 1..9999, hours 0..23.
TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec);
// Non-throwing forms: false when a part is out of range.
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& result);
bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& result);
// Decoding rounds to the millisecond. The time of day of a value before day 0
// is its distance from the day's start (-1.25 is 1899-12-29 06:00). Values
// outside the years 1..9999 (and NaN) decode to all zeros.
void DecodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
// 1 = Sunday .. 7 = Saturday; 0 for a value outside the years 1..9999.
int32_t DayOfWeek(TDateTime dt);
bool IsLeapYear(uint16_t year);

// Local time now / today / the time of day now (the system's zone rules).
TDateTime Now();
TDateTime Date();
TDateTime Time();

// Date-time formatting of the Pascal kind. Specifiers, either case:
//   d dd (day), ddd dddd (day name), ddddd (short date), dddddd (long date);
//   m mm (month), mmm mmmm (month name), but minutes when the last letter
//   specifier before them was an hour; yy yyyy; h hh (12-hour when the next
//   "a" before another "h" starts am/pm, a/p or ampm); n nn; s ss; z zzz;
//   am/pm and a/p (copied in the pattern's own case), ampm ("AM"/"PM");
//   t (short time), tt (long time), c (short date, then " " and the long time
//   unless the time is 00:00:00); "/" and ":" are the separators; text in
//   "..." or '...' is copied; anything else is copied. An empty pattern is "c".
// The fixed US English settings: short date "m/d/yyyy", long date
// "dddd, mmmm d, yyyy", short time "hh:nn", long time "hh:nn:ss".
// Thread-safe.
std::string FormatDateTime(std::string_view format, TDateTime dt);

} // namespace corvane
