#include "lib/SystemDates.h"

#include <cmath>

#include "lib/MailDates.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"

namespace corvane {

namespace {
constexpr double UnixEpochDay = 25569;
}

uint32_t DateTimeToUnixTime(TDateTime DateTime) {
    if (DateTime == 0) return 0;
    LocalToUTCTime(DateTime);
    const double secs = std::nearbyint((DateTime - UnixEpochDay) * 86400.0);
    // Outside the years 1..9999 (or NaN) there is no time to give.
    if (!(secs > -4e11 && secs < 4e11)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(secs));
}

TDateTime UnixTimeToDateTime(uint32_t Unix) {
    if (Unix == 0) return 0;
    TDateTime d = Unix / 86400.0 + UnixEpochDay;
    UTCToLocalTime(d);
    return d;
}

TDateTime UnixTimeToDateTimeSafe(uint32_t Unix) {
    return UnixTimeToDateTime(Unix);
}

int32_t DateTimeToFileDate(TDateTime DateTime) {
    uint16_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    DecodeDate(DateTime, y, mo, d);
    DecodeTime(DateTime, h, mi, s, ms);
    if (DateTime == 0 || y < 1980 || y > 2107) return 0;
    const uint32_t date = static_cast<uint32_t>(y - 1980) << 9 | static_cast<uint32_t>(mo) << 5 | d;
    const uint32_t time = static_cast<uint32_t>(h) << 11 | static_cast<uint32_t>(mi) << 5 | s / 2u;
    return static_cast<int32_t>(date << 16 | time);
}

bool TryFileDateToDateTime(int32_t FileDate, TDateTime& Result) {
    const uint32_t v = static_cast<uint32_t>(FileDate);
    const uint16_t day = v >> 16 & 31, month = v >> 21 & 15, year = static_cast<uint16_t>((v >> 25) + 1980);
    const uint16_t sec = static_cast<uint16_t>((v & 31) * 2), min = v >> 5 & 63, hour = v >> 11 & 31;
    TDateTime d = 0, t = 0;
    if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, min, sec, 0, t)) return false;
    Result = d + t;
    return true;
}

uint32_t FileDateToUnixTime(int32_t FileDate) {
    TDateTime d = 0;
    if (FileDate == 0 || !TryFileDateToDateTime(FileDate, d)) return 0;
    return DateTimeToUnixTime(d);
}

uint32_t FileDateToUnixTimeSafe(int32_t FileDate) {
    return FileDateToUnixTime(FileDate);
}

TDateTime FileDateToDateTimeSafe(int32_t FileDate) {
    TDateTime d = 0;
    if (FileDate == 0 || !TryFileDateToDateTime(FileDate, d)) return 0;
    return d;
}

int32_t DateToJulianDay(TDateTime Date) {
    if (Date == 0) return 0;
    uint16_t year = 0, month = 0, day = 0;
    DecodeDate(Date, year, month, day);
    if (year == 0) return 0;
    const int32_t a = (14 - month) / 12;
    const int32_t y = year + 4800 - a;
    const int32_t m = month + 12 * a - 3;
    return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

TDateTime JulianDayToDate(int32_t JulianDay) {
    if (JulianDay == 0) return 0;
    const int64_t a = static_cast<int64_t>(JulianDay) + 32044;
    const int64_t b = (4 * a + 3) / 146097;
    const int64_t c = a - 146097 * b / 4;
    const int64_t d = (4 * c + 3) / 1461;
    const int64_t e = c - 1461 * d / 4;
    const int64_t m = (5 * e + 2) / 153;
    const int64_t day = e - (153 * m + 2) / 5 + 1;
    const int64_t month = m + 3 - 12 * (m / 10);
    const int64_t year = 100 * b + d - 4800 + m / 10;
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return 0;
    TDateTime r = 0;
    if (!TryEncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day), r))
        return 0;
    return r;
}

TDateTime ParseDateYMD(std::string_view Text) {
    int32_t year = 0, month = 0, day = 0;
    bool read = false;
    std::string text(Text);
    if (text.find('/') != std::string::npos) {
        TStringArray parts;
        SplitToArray(GetToken(text, 0, ' '), '/', parts);
        if (parts.size() == 3) {
            year = StrToNum(parts[0]);
            month = StrToNum(parts[1]);
            day = StrToNum(parts[2]);
            read = true;
        } else {
            text = ReplaceString(text, "/", "", ReplaceAllFlag);
        }
    }
    if (!read) {
        const std::string word = ReplaceString(GetToken(text, 0, ' '), "-", "", ReplaceAllFlag);
        year = StrToNum(CopyA(word, 1, 4));
        month = StrToNum(CopyA(word, 5, 2));
        day = StrToNum(CopyA(word, 7, 2));
    }
    if (year <= 0 || year > 9999 || month <= 0 || month > 12 || day <= 0 || day > 31) return 0;
    TDateTime r = 0;
    if (!TryEncodeDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day), r))
        return 0;
    return r;
}

} // namespace corvane
