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

// Raise EConvertError on out-of-range parts.
TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec);
// Non-throwing forms: false when a part is out of range.
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& result);
bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& result);
void DecodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec);
// 1 = Sunday .. 7 = Saturday.
int32_t DayOfWeek(TDateTime dt);
bool IsLeapYear(uint16_t year);

// Local time now / today / the time of day now.
TDateTime Now();
TDateTime Date();
TDateTime Time();

// Date-time formatting of the Pascal kind: d dd ddd dddd m mm mmm mmmm yy yyyy
// h hh n nn s ss z zzz am/pm a/p ampm, / and : separators, "..." and '...'
// quoted text, c (short date + long time), t, tt, ddddd, dddddd.
std::string FormatDateTime(std::string_view format, TDateTime dt);

} // namespace corvane
