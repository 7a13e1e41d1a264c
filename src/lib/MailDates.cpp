/*
 * Converts between mail header dates and TDateTime values, and shifts them between local time and
 * UTC. A bias is the number of minutes to add to local time to get UTC, so it is positive west of
 * Greenwich. Formatting ends in FormatRFC822Date; parsing works on a straight count of days that
 * LinearToDateTime turns into the final form. A TDateTime of 0 doubles as "no date":
 * ParseRFC822Date returns it for text it rejects, the in-place conversions leave it alone, and
 * GetTimeZoneBiasMinutes takes it as the present.
 */
#include "lib/MailDates.h"

#include <cmath>

#include "lib/MimeHeaders.h"
#include "lib/NumberUnit.h"
#include "lib/SystemDates.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

const char* const DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MonthNames[13] = {"", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gives 2 for daylight time and 1 for everything else, an unknown state included.
int32_t StateOrStandard(uint32_t State) {
    return State == TIME_ZONE_ID_DAYLIGHT ? 2 : 1;
}

void AppendTwoDigits(std::string& s, int32_t v) {
    if (v < 0) {
        s += '-';
        v = -v;
    }
    if (v < 10) s += '0';
    s += std::to_string(v);
}

bool IsFieldBreak(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The zones RFC 822 names besides numeric offsets, as "hhmm" numbers.
bool NamedZone(std::string_view Name, int32_t& Zone) {
    static const struct {
        const char* Name;
        int32_t Zone;
    } zones[] = {{"UT", 0},     {"GMT", 0},    {"Z", 0},      {"EST", -500}, {"EDT", -400},
                 {"CST", -600}, {"CDT", -500}, {"MST", -700}, {"MDT", -600}, {"PST", -800}, {"PDT", -700}};
    for (const auto& z : zones)
        if (SameText(Name, z.Name)) {
            Zone = z.Zone;
            return true;
        }
    return false;
}

// Date-times before day 0 count their time of day away from the day's
// start (-1.25 is 1899-12-29 06:00); arithmetic on days and fractions is
// done on the straight time line and turned into that form at the end.
TDateTime LinearToDateTime(double Linear) {
    if (Linear >= 0) return Linear;
    // For -0.75, floor gives day -1 and the time of day is 0.25, so the result is -1.25.
    const double day = std::floor(Linear);
    return day - (Linear - day);
}

} // namespace

int32_t NthWeekdayOfMonth(int32_t Year, int32_t Month, int32_t DayOfWeek, int32_t N) {
    return NthWeekdayOfMonthDay(Year, Month, DayOfWeek, N);
}

int32_t GetZoneStateAtDate(TDateTime DateTime) {
    TTimeZoneInformation z;
    GetTimeZoneInformation(z);
    return StateOrStandard(ZoneStateAtLocalTime(z, DateTime));
}

int32_t GetTimeZoneBiasMinutes(TDateTime DateTime) {
    TTimeZoneInformation z;
    uint32_t state = GetTimeZoneInformation(z);
    // With a DateTime of 0 the state just reported by the system stands, which is the one in force
    // now.
    if (DateTime != 0 && state != TIME_ZONE_ID_UNKNOWN) state = ZoneStateAtLocalTime(z, DateTime);
    return ZoneBias(z, state);
}

double GetTimeZoneBiasDays(TDateTime DateTime) {
    const int32_t bias = GetTimeZoneBiasMinutes(DateTime);
    // Integer division truncates toward zero, so hours and minutes share the sign: a bias of -330
    // splits into -5 hours and -30 minutes.
    return (bias / 60) / 24.0 + (bias % 60) / 1440.0;
}

void LocalToUTCTime(TDateTime& DateTime) {
    if (DateTime == 0) return;
    DateTime += GetTimeZoneBiasDays(DateTime);
}

void UTCToLocalTime(TDateTime& DateTime) {
    if (DateTime == 0) return;
    TTimeZoneInformation z;
    GetTimeZoneInformation(z);
    // The value is still UTC here, so the daylight state must be looked up by UTC; a lookup by
    // local time would be off around the changeovers.
    const int32_t bias = ZoneBias(z, ZoneStateAtUTC(z, DateTime));
    DateTime -= (bias / 60) / 24.0 + (bias % 60) / 1440.0;
}

int32_t MonthNameToNumber(std::string_view Name, int32_t Default) {
    for (int32_t m = 1; m <= 12; ++m)
        if (SameText(Name, MonthNames[m])) return m;
    return Default;
}

std::string ZoneOffsetText(int32_t BiasMinutes) {
    // The written offset has the opposite sign of the bias: 300 becomes "-0500" and -330 becomes
    // "+0530".
    std::string s(1, BiasMinutes < 0 ? '+' : '-');
    const int32_t a = BiasMinutes < 0 ? -BiasMinutes : BiasMinutes;
    AppendTwoDigits(s, a / 60);
    AppendTwoDigits(s, a % 60);
    return s;
}

// Asked per call: the offset moves with daylight saving while a process runs.
std::string LocalZoneOffsetText() {
    return ZoneOffsetText(GetTimeZoneBiasMinutes(0));
}

void FormatRFC822Date(const TSystemTime& SystemTime, bool NoZone, std::string_view Zone, std::string& Result) {
    std::string zone(Zone);
    if (!NoZone && zone.empty()) zone = LocalZoneOffsetText();
    Result.clear();
    // An out-of-range weekday or month leaves its place empty instead of indexing past the table.
    Result += SystemTime.wDayOfWeek < 7 ? DayNames[SystemTime.wDayOfWeek] : "";
    Result += ", ";
    AppendTwoDigits(Result, SystemTime.wDay);
    Result += ' ';
    Result += SystemTime.wMonth >= 1 && SystemTime.wMonth <= 12 ? MonthNames[SystemTime.wMonth] : "";
    Result += ' ';
    Result += std::to_string(SystemTime.wYear);
    Result += ' ';
    AppendTwoDigits(Result, SystemTime.wHour);
    Result += ':';
    AppendTwoDigits(Result, SystemTime.wMinute);
    Result += ':';
    AppendTwoDigits(Result, SystemTime.wSecond);
    Result += ' ';
    Result += zone;
    // The zone was appended in any case; cutting at the last blank removes it with its separator.
    // This relies on a zone text without blanks.
    if (NoZone) Result.erase(Result.rfind(' '));
}

void NowRFC822Date(bool NoZone, bool UTC, std::string& Result) {
    TSystemTime st;
    if (UTC) {
        GetSystemTime(st);
        FormatRFC822Date(st, NoZone, "GMT", Result);
        return;
    }
    // One reading of the clock for both the time and its zone.
    TTimeZoneInformation z;
    GetTimeZoneInformation(z);
    const TDateTime utc = NowUTC();
    const int32_t bias = ZoneBias(z, ZoneStateAtUTC(z, utc));
    DateTimeToSystemTime(utc - bias / 1440.0, st);
    FormatRFC822Date(st, NoZone, ZoneOffsetText(bias), Result);
}

void DateTimeToRFC822(TDateTime DateTime, bool NoZone, std::string& Result) {
    TSystemTime st;
    DateTimeToSystemTime(DateTime, st);
    // The zone in force on that date, not today's: a winter date printed in
    // summer keeps its winter offset.
    FormatRFC822Date(st, NoZone, ZoneOffsetText(GetTimeZoneBiasMinutes(DateTime)), Result);
}

TDateTime ParseRFC822Date(std::string_view Text, bool ToUTC, bool ToLocal) {
    if (Text.empty()) return 0;
    const size_t comma = Text.find(',');
    if (comma != std::string_view::npos) Text.remove_prefix(comma + 1);
    // Day, month, year, time and zone, in that order; missing ones stay empty. Runs of blanks and
    // line breaks count as one separator, so folded headers work, and anything after the fifth
    // field, such as a "(CEST)" comment, is ignored.
    std::string_view fields[5];
    size_t count = 0, i = 0;
    while (count < 5) {
        while (i < Text.size() && IsFieldBreak(Text[i])) ++i;
        if (i >= Text.size()) break;
        const size_t start = i;
        while (i < Text.size() && !IsFieldBreak(Text[i])) ++i;
        fields[count++] = Text.substr(start, i - start);
    }
    const int32_t day = StrToNum(fields[0]);
    if (day < 1 || day > 32) return 0;
    // An unrecognised month name counts as January and does not fail the parse.
    const int32_t month = MonthNameToNumber(fields[1], 1);
    int32_t year = StrToNum(fields[2]);
    // Two- and three-digit years as RFC 5322 reads them.
    const size_t yearDigits = fields[2].size();
    // The number of characters decides, not the value: "49" is 2049, "50" is 1950 and "124" is
    // 2024, while "0050" stays the year 50.
    if (yearDigits == 2 && year >= 0) year += year < 50 ? 2000 : 1900;
    else if (yearDigits == 3 && year >= 0) year += 1900;
    if (year < 1 || year > 9999) return 0;
    TDateTime date = 0;
    // The range checks above must come first: the casts to uint16_t would wrap a negative or large
    // number into one that looks valid.
    if (!TryEncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day), date))
        return 0;

    std::string_view time = fields[3];
    int32_t parts[3] = {0, 0, 0};
    // Parts that are not given stay 0, so "8:30" reads as 8, 30, 0 and an empty time as midnight.
    for (int k = 0; k < 3 && !time.empty(); ++k) {
        const size_t colon = time.find(':');
        parts[k] = StrToNum(time.substr(0, colon));
        time = colon == std::string_view::npos ? std::string_view() : time.substr(colon + 1);
    }
    if (parts[0] < 0 || parts[0] > 23 || parts[1] < 0 || parts[1] > 59 || parts[2] < 0 || parts[2] > 60) return 0;
    // A leap second is kept inside its minute.
    if (parts[2] == 60) parts[2] = 59;
    double linear = date + (parts[0] * 3600.0 + parts[1] * 60.0 + parts[2]) / 86400.0;
    if (ToUTC) {
        int32_t zone = 0;
        if (!NamedZone(fields[4], zone)) zone = StrToNum(fields[4]);
        // The zone is an "hhmm" number, split at 100 rather than 60: -330 is -3 hours and -30
        // minutes. Subtracting leads to UTC, so 12:00 EST (-500) becomes 17:00.
        linear -= (zone / 100) / 24.0 + (zone % 100) / 1440.0;
    }
    if (ToLocal) {
        TTimeZoneInformation z;
        GetTimeZoneInformation(z);
        // Takes linear as UTC, which holds after the ToUTC step; with ToLocal alone the written
        // time itself is treated as UTC and the zone field is never read.
        const int32_t bias = ZoneBias(z, ZoneStateAtUTC(z, linear));
        linear -= (bias / 60) / 24.0 + (bias % 60) / 1440.0;
    }
    return LinearToDateTime(linear);
}

int32_t RFC822DateToFileDate(std::string_view Text, bool ToUTC, bool ToLocal) {
    return DateTimeToFileDate(ParseRFC822Date(Text, ToUTC, ToLocal));
}

int32_t GetHeaderDate(std::string_view HeaderText) {
    std::string value;
    GetHeaderValueEx(HeaderText, "Date: ", hvFirst, {}, {}, value);
    // Going through UTC to local time takes out the sender's zone, so dates from different zones
    // can be compared.
    return RFC822DateToFileDate(value, true, true);
}

} // namespace corvane
