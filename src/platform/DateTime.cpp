/*
 * Converts between TDateTime day counts and calendar parts, and renders them as text from a
 * pattern. Decoding follows one path: Split rounds the value to a whole day and milliseconds,
 * CivilFromDays turns the day into a date, and Decode gathers the parts that DecodeDate,
 * DecodeTime, DayOfWeek and TDateFormatter read. Encoding goes through TryEncodeDate and
 * TryEncodeTime, which the throwing forms wrap; the clock functions reuse TryEncodeDate. A value
 * out of range decodes to zero parts rather than an error. The only state kept between calls is
 * the per-thread second cached by NowOncePerSecond.
 */
#include "platform/DateTime.h"
#include "platform/LocalClock.h"

#include <cmath>
#include <ctime>

#include "platform/Exceptions.h"

namespace corvane {

namespace {

// Day 0 is 1899-12-30; these bound the years 1..9999.
constexpr int64_t MinDay = -693593;  // 0001-01-01
constexpr int64_t MaxDay = 2958465;  // 9999-12-31
constexpr int64_t UnixEpochDay = 25569;  // 1970-01-01
// Integer twin of MSecsPerDay, so that Split can compare and subtract without going back to
// floating point.
constexpr int64_t MSecsPerDayInt = 86400000;

// Both tables are indexed [leap][month] with month 1..12; column 0 is padding that spares a
// subtraction at each use.
const uint16_t DaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};
const uint8_t DaysInMonth[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Entry 0 is empty because Decode leaves Month at 0 for a value out of range; "mmm" then prints
// nothing. The other name tables do the same.
const char* const ShortMonthNames[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const LongMonthNames[13] = {"",     "January", "February",  "March",   "April",    "May",     "June",
                                        "July", "August",  "September", "October", "November", "December"};
const char* const ShortDayNames[8] = {"", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const LongDayNames[8] = {"", "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The fixed US English settings.
constexpr std::string_view ShortDateFormat = "m/d/yyyy";
// A stock format must not itself use "c", "t" or five or more "d": expanded from a pattern it runs
// at level 1, and Append drops what would be level 2.
constexpr std::string_view LongDateFormat = "dddd, mmmm d, yyyy";
constexpr std::string_view ShortTimeFormat = "hh:nn";
constexpr std::string_view LongTimeFormat = "hh:nn:ss";
constexpr char DateSeparator = '/';
constexpr char TimeSeparator = ':';
constexpr std::string_view TimeAMString = "AM";
constexpr std::string_view TimePMString = "PM";

// A date-time split into its day number and the milliseconds of the day.
// The time of day of a value before day 0 is its distance from the day's
// start (-1.25 is 1899-12-29 06:00), as the platform counts it.
struct TSplit {
    // Day and MSec are meaningful only when this is true; Split can return with them filled in and
    // Valid still false.
    bool Valid = false;
    int64_t Day = 0;
    int64_t MSec = 0;
};

TSplit Split(TDateTime dt) {
    TSplit r;
    // Must come before the cast, since converting NaN or a huge double to an integer is undefined.
    // The day of slack on each side admits the fractions of the first and last day: -693593.5 is
    // noon on 0001-01-01.
    if (!std::isfinite(dt) || dt < static_cast<double>(MinDay - 1) || dt > static_cast<double>(MaxDay + 1)) return r;
    const double day = std::trunc(dt);
    r.Day = static_cast<int64_t>(day);
    r.MSec = std::llround(std::fabs(dt - day) * MSecsPerDay);
    // Rounding can reach a full day, which has to carry or the hour would decode as 24. The carry
    // goes away from zero: -1.9999999999 truncates to day -1, rounds to 86400000 ms and becomes
    // day -2 at 00:00, the same as -2.0.
    if (r.MSec >= MSecsPerDayInt) {
        r.MSec -= MSecsPerDayInt;
        r.Day += dt < 0 ? -1 : 1;
    }
    // Checked after the carry, because the last instant of 9999-12-31 may have rounded up into a
    // day past MaxDay.
    r.Valid = r.Day >= MinDay && r.Day <= MaxDay;
    return r;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, uint16_t& year, uint16_t& month, uint16_t& day) {
    // Moves the origin to 0000-03-01. With years starting in March the leap day falls at the end
    // of a year, so month lengths need no leap test.
    z += 719468;
    // An era is 400 years, or 146097 days; the adjustment makes the division round down for
    // negative z.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Year of the era, 0..399: the terms take out the leap days so that dividing by 365 comes out
    // exact. For 1970-01-01, z is 719468, era 4, doe 135080 and yoe 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and each five-month run from March or August has 153 days.
    // Continuing the example, doy 306 gives mp 10 and d 1, hence m 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1
    // = 1970.
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    year = static_cast<uint16_t>(y);
    month = static_cast<uint16_t>(m);
    day = static_cast<uint16_t>(d);
}

struct TParts {
    uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0;
    int32_t DayOfWeek = 0;  // 1 = Sunday, 0 when the value is out of range
};

TParts Decode(TDateTime dt) {
    TParts p;
    const TSplit s = Split(dt);
    // Returns the zero defaults, which is how callers see NaN and values outside the years
    // 1..9999.
    if (!s.Valid) return p;
    CivilFromDays(s.Day - UnixEpochDay, p.Year, p.Month, p.Day);
    p.Hour = static_cast<uint16_t>(s.MSec / 3600000);
    p.Min = static_cast<uint16_t>(s.MSec / 60000 % 60);
    p.Sec = static_cast<uint16_t>(s.MSec / 1000 % 60);
    p.MSec = static_cast<uint16_t>(s.MSec % 1000);
    // Day 0 (1899-12-30) was a Saturday.
    p.DayOfWeek = static_cast<int32_t>(((s.Day + 6) % 7 + 7) % 7) + 1;
    return p;
}

class TDateFormatter {
public:
    // The value is decoded once here, so nested stock formats print the same instant as the
    // pattern around them.
    explicit TDateFormatter(TDateTime dt) : FParts(Decode(dt)) {}

    void Append(std::string_view fmt, int32_t level) {
        if (level >= 2) return;  // the stock formats nest one level at most
        char lastToken = ' ';
        size_t i = 0;
        const size_t n = fmt.size();
        while (i < n) {
            const char starter = fmt[i++];
            char token = starter;
            if (token >= 'a' && token <= 'z') token = static_cast<char>(token - 32);
            if (token >= 'A' && token <= 'Z') {
                // "m" right after an hour means minutes.
                if (token == 'M' && lastToken == 'H') token = 'N';
                // Letters alone update this, so in "hh:mm" the colon keeps the hour in force and
                // "mm" prints minutes. It then holds N, so a further "m" is a month again.
                lastToken = token;
            }
            // A run counts repeats of the very same character ("Dd" is two runs).
            auto count = [&]() {
                size_t c = 1;
                while (i < n && fmt[i] == starter) {
                    ++c;
                    ++i;
                }
                return c;
            };
            switch (token) {
            case 'Y': {
                const size_t c = count();
                // One or two letters give the last two digits (2005 as "05"); three or more give
                // four digits.
                if (c <= 2) Number(FParts.Year % 100, 2);
                else Number(FParts.Year, 4);
                break;
            }
            case 'M': {
                const size_t c = count();
                if (c <= 2) Number(FParts.Month, c);
                else FOut += c == 3 ? ShortMonthNames[FParts.Month] : LongMonthNames[FParts.Month];
                break;
            }
            case 'D': {
                const size_t c = count();
                if (c <= 2) Number(FParts.Day, c);
                else if (c == 3) FOut += ShortDayNames[FParts.DayOfWeek];
                else if (c == 4) FOut += LongDayNames[FParts.DayOfWeek];
                else if (c == 5) Append(ShortDateFormat, level + 1);
                else Append(LongDateFormat, level + 1);
                break;
            }
            case 'H': {
                const size_t c = count();
                uint16_t h = FParts.Hour;
                // Looks only at the pattern after this run of "h". With "h:nn ampm", 13:05 becomes
                // "1:05 PM" and 00:05 becomes "12:05 AM".
                if (TwelveHourClockFollows(fmt.substr(i))) {
                    if (h == 0) h = 12;
                    else if (h > 12) h = static_cast<uint16_t>(h - 12);
                }
                Number(h, c > 2 ? 2 : c);
                break;
            }
            case 'N': {
                const size_t c = count();
                Number(FParts.Min, c > 2 ? 2 : c);
                break;
            }
            case 'S': {
                const size_t c = count();
                Number(FParts.Sec, c > 2 ? 2 : c);
                break;
            }
            case 'Z': {
                const size_t c = count();
                // The count is a minimum width, not a precision: 7 ms is "7" under "z" and "007"
                // under "zzz", while 123 ms is "123" under both.
                Number(FParts.MSec, c > 3 ? 3 : c);
                break;
            }
            case 'T': {
                const size_t c = count();
                Append(c == 1 ? ShortTimeFormat : LongTimeFormat, level + 1);
                break;
            }
            case 'C': {
                count();
                Append(ShortDateFormat, level + 1);
                // Milliseconds are not looked at, so half a second past midnight still prints the
                // date alone.
                if (FParts.Hour != 0 || FParts.Min != 0 || FParts.Sec != 0) {
                    FOut.push_back(' ');
                    Append(LongTimeFormat, level + 1);
                }
                break;
            }
            case 'A': {
                // Steps back one because the "a" has already been consumed; for the same reason
                // the skips below are one less than the marker's length.
                const std::string_view rest = fmt.substr(i - 1);
                const bool pm = FParts.Hour >= 12;
                if (StartsWithText(rest, "am/pm")) {
                    // Copies from the pattern itself, which keeps its case: "AM/PM" yields "PM"
                    // and "am/pm" yields "pm".
                    FOut.append(rest.substr(pm ? 3 : 0, 2));
                    i += 4;
                } else if (StartsWithText(rest, "a/p")) {
                    FOut.push_back(rest[pm ? 2 : 0]);
                    i += 2;
                } else if (StartsWithText(rest, "ampm")) {
                    FOut += pm ? TimePMString : TimeAMString;
                    i += 3;
                } else {
                    // Only the "a" is copied here; the letters after it are still read as
                    // specifiers.
                    FOut.push_back(starter);
                }
                break;
            }
            case '/': FOut.push_back(DateSeparator); break;
            case ':': FOut.push_back(TimeSeparator); break;
            case '"':
            case '\'': {
                const size_t close = fmt.find(starter, i);
                // An unclosed quote takes the rest of the pattern as literal text.
                if (close == std::string_view::npos) {
                    FOut.append(fmt.substr(i));
                    i = n;
                } else {
                    FOut.append(fmt.substr(i, close - i));
                    i = close + 1;
                }
                break;
            }
            default: FOut.push_back(starter); break;
            }
        }
    }

    // Moves the text out, so call it once, after the last Append.
    std::string Take() { return std::move(FOut); }

private:
    // Only s is lowered, so prefix must be given in lower case.
    static bool StartsWithText(std::string_view s, std::string_view prefix) {
        if (s.size() < prefix.size()) return false;
        for (size_t k = 0; k < prefix.size(); ++k) {
            char c = s[k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != prefix[k]) return false;
        }
        return true;
    }

    // The hour is on the 12-hour clock when the next "a" outside quotes,
    // before any further "h", starts "am/pm", "a/p" or "ampm".
    static bool TwelveHourClockFollows(std::string_view rest) {
        bool quoted = false;
        for (size_t k = 0; k < rest.size(); ++k) {
            const char c = rest[k];
            if (c == '"' || c == '\'') {
                quoted = !quoted;
            } else if (!quoted && (c == 'h' || c == 'H')) {
                return false;
            } else if (!quoted && (c == 'a' || c == 'A')) {
                // The first unquoted "a" settles the matter: if it starts no marker the hour stays
                // on the 24-hour clock, even when a marker follows later.
                const std::string_view s = rest.substr(k);
                return StartsWithText(s, "am/pm") || StartsWithText(s, "a/p") || StartsWithText(s, "ampm");
            }
        }
        return false;
    }

    void Number(uint32_t v, size_t digits) {
        std::string s = std::to_string(v);
        // Pads with zeros but never cuts a longer number.
        if (s.size() < digits) FOut.append(digits - s.size(), '0');
        FOut += s;
    }

    TParts FParts;
    std::string FOut;
};

} // namespace

bool IsLeapYear(uint16_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& result) {
    const int leap = IsLeapYear(year) ? 1 : 0;
    // The order of the tests matters: month is proved to be 1..12 before it indexes DaysInMonth.
    // On failure result is left untouched.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth[leap][month]) return false;
    const int64_t y = year - 1;
    // Days in the full years before, with their leap days, plus the days in this year. 0001-01-01
    // gives 1, and 1 - 693594 is MinDay; 1899-12-30 gives 693594, so day 0.
    const int64_t days = y * 365 + y / 4 - y / 100 + y / 400 + DaysBeforeMonth[leap][month] + day;
    result = static_cast<double>(days - 693594);
    return true;
}

bool TryEncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec, TDateTime& result) {
    // 24:00 and second 60 are refused, which keeps the result below one day; 06:00 gives 0.25.
    if (hour >= 24 || min >= 60 || sec >= 60 || msec >= 1000) return false;
    result = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
    return true;
}

TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day) {
    TDateTime r = 0;
    if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
    return r;
}

TDateTime EncodeTime(uint16_t hour, uint16_t min, uint16_t sec, uint16_t msec) {
    TDateTime r = 0;
    if (!TryEncodeTime(hour, min, sec, msec, r)) throw EConvertError("Invalid argument to time encode");
    return r;
}

void DecodeDate(TDateTime dt, uint16_t& year, uint16_t& month, uint16_t& day) {
    const TParts p = Decode(dt);
    year = p.Year;
    month = p.Month;
    day = p.Day;
}

void DecodeTime(TDateTime dt, uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& msec) {
    const TParts p = Decode(dt);
    hour = p.Hour;
    min = p.Min;
    sec = p.Sec;
    msec = p.MSec;
}

int32_t DayOfWeek(TDateTime dt) {
    return Decode(dt).DayOfWeek;
}

namespace {
// The local date and the milliseconds of the day of one second of the clock;
// false when the second lies outside the calendar's range.
bool LocalSecond(time_t Secs, TDateTime& Day, double& MSecOfDay) {
    tm local{};
    localtime_r(&Secs, &local);
    // A leap second shows as :59.
    const int sec = local.tm_sec > 59 ? 59 : local.tm_sec;
    MSecOfDay = local.tm_hour * 3600000.0 + local.tm_min * 60000.0 + sec * 1000.0;
    // TryEncodeDate does not write Day on failure, so this is what the callers, which ignore the
    // return value, then add the time to.
    Day = 0;
    return TryEncodeDate(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                         static_cast<uint16_t>(local.tm_mday), Day);
}
} // namespace

TDateTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    TDateTime d = 0;
    double ms = 0;
    LocalSecond(ts.tv_sec, d, ms);
    // Nanoseconds are cut, not rounded, to milliseconds, so the result never runs ahead of the
    // clock's second.
    return d + (ms + static_cast<double>(ts.tv_nsec / 1000000)) / MSecsPerDay;
}

TDateTime NowOncePerSecond() {
    // Cached per thread, so no lock is needed. The zone conversion runs again only when the
    // clock's second changes, in either direction; the milliseconds are added fresh on each call.
    thread_local time_t second = -1;
    thread_local TDateTime day = 0;
    thread_local double msOfDay = 0;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != second) {
        second = ts.tv_sec;
        LocalSecond(second, day, msOfDay);
    }
    return day + (msOfDay + static_cast<double>(ts.tv_nsec / 1000000)) / MSecsPerDay;
}

TDateTime Date() {
    // Date and Time each read the clock, so a pair of calls around midnight can mix two days;
    // split a single Now() where both must agree.
    return std::trunc(Now());
}

TDateTime Time() {
    const TDateTime n = Now();
    return n - std::trunc(n);
}

std::string FormatDateTime(std::string_view format, TDateTime dt) {
    // The formatter lives for this one call, so concurrent calls share no state. NaN with an empty
    // pattern gives "0/0/0000", with no time part.
    TDateFormatter f(dt);
    f.Append(format.empty() ? std::string_view("c") : format, 0);
    return f.Take();
}

} // namespace corvane
