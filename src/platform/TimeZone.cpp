#include "platform/TimeZone.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/Files.h"

namespace corvane {

namespace {

constexpr int32_t SecondsPerDay = 86400;
constexpr int32_t UnixEpochDay = 25569;  // 1970-01-01
// Larger files are not zone files; the biggest in use are a few kilobytes.
constexpr size_t MaxZoneFileSize = 1 << 20;
constexpr const char* ZoneInfoFolder = "/usr/share/zoneinfo/";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reader of one POSIX TZ rule.
class TRuleReader {
public:
    explicit TRuleReader(std::string_view s) : S(s) {}

    bool AtEnd() const { return I >= S.size(); }
    char Peek() const { return AtEnd() ? '\0' : S[I]; }
    bool Take(char c) {
        if (Peek() != c) return false;
        ++I;
        return true;
    }

    // A zone abbreviation: three or more letters, or any text in "<" ">".
    bool Name(std::string& out) {
        if (Take('<')) {
            const size_t close = S.find('>', I);
            if (close == std::string_view::npos || close == I) return false;
            out.assign(S.substr(I, close - I));
            I = close + 1;
            return true;
        }
        const size_t start = I;
        while (!AtEnd() && IsAlpha(S[I])) ++I;
        if (I - start < 3) return false;
        out.assign(S.substr(start, I - start));
        return true;
    }

    // [+|-]h[h[h]][:mm[:ss]] as seconds; hours up to MaxHours.
    bool Time(int32_t& secs, int32_t maxHours) {
        int32_t sign = 1;
        if (Take('-')) sign = -1;
        else Take('+');
        int32_t h = 0, m = 0, s = 0;
        if (!Number(h, 3) || h > maxHours) return false;
        if (Take(':')) {
            if (!Number(m, 2) || m > 59) return false;
            if (Take(':') && (!Number(s, 2) || s > 59)) return false;
        }
        secs = sign * (h * 3600 + m * 60 + s);
        return true;
    }

    // "Mm.w.d[/time]". A day-of-year form ("Jn", "n") is read but reported
    // through Julian, since the zone record cannot hold it.
    bool Transition(TSystemTime& t, bool& julian) {
        int32_t month = 0, week = 0, day = 0;
        if (Take('M')) {
            if (!Number(month, 2) || month < 1 || month > 12 || !Take('.') || !Number(week, 1) || week < 1 ||
                week > 5 || !Take('.') || !Number(day, 1) || day > 6)
                return false;
        } else {
            julian = true;
            Take('J');
            int32_t n = 0;
            if (!Number(n, 3) || n > 365) return false;
        }
        int32_t secs = 2 * 3600;
        if (Take('/') && !Time(secs, 167)) return false;
        t = TSystemTime();
        t.wMonth = static_cast<uint16_t>(month);
        t.wDay = static_cast<uint16_t>(week);
        t.wDayOfWeek = static_cast<uint16_t>(day);
        // Hours round toward minus infinity so that minutes and seconds stay positive.
        int32_t hours = secs / 3600;
        if (secs < 0 && secs % 3600 != 0) --hours;
        const int32_t rest = secs - hours * 3600;
        t.wHour = static_cast<int16_t>(hours);
        t.wMinute = static_cast<uint16_t>(rest / 60);
        t.wSecond = static_cast<uint16_t>(rest % 60);
        return true;
    }

private:
    bool Number(int32_t& v, size_t maxDigits) {
        const size_t start = I;
        v = 0;
        while (!AtEnd() && IsDigit(S[I]) && I - start < maxDigits) v = v * 10 + (S[I++] - '0');
        return I > start;
    }

    std::string_view S;
    size_t I = 0;
};

TTimeZoneInformation UTCZone() {
    TTimeZoneInformation z;
    z.StandardName = "UTC";
    return z;
}

uint32_t ReadBE32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

bool ReadWholeFile(const std::string& path, std::string& data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    data.clear();
    char buf[8192];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > MaxZoneFileSize) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

// The process's zone: built once per TZ value, or put in place by a test.
struct TZoneCache {
    std::mutex Lock;
    bool Loaded = false;
    bool Overridden = false;
    bool TZSet = false;
    std::string TZ;
    TTimeZoneInformation Zone;
};

TZoneCache& ZoneCache() {
    // Never destroyed: threads that log while the process exits read it.
    static TZoneCache& cache = *new TZoneCache;
    return cache;
}

TTimeZoneInformation CurrentZone() {
    TZoneCache& c = ZoneCache();
    const std::lock_guard<std::mutex> guard(c.Lock);
    if (!c.Overridden) {
        const char* tz = std::getenv("TZ");
        if (!c.Loaded || c.TZSet != (tz != nullptr) || (tz && c.TZ != tz)) {
            c.TZSet = tz != nullptr;
            c.TZ = tz ? tz : "";
            c.Zone = TimeZoneFromTZ(tz);
            c.Loaded = true;
        }
    }
    return c.Zone;
}

} // namespace

bool ParsePosixTimeZone(std::string_view Rule, TTimeZoneInformation& TZI) {
    TZI = UTCZone();
    TTimeZoneInformation z;
    TRuleReader r(Rule);
    int32_t stdOffset = 0;
    if (!r.Name(z.StandardName) || !r.Time(stdOffset, 24)) return false;
    z.Bias = stdOffset / 60;
    if (!r.AtEnd()) {
        if (!r.Name(z.DaylightName)) return false;
        int32_t dstOffset = stdOffset - 3600;
        const char c = r.Peek();
        if ((IsDigit(c) || c == '+' || c == '-') && !r.Time(dstOffset, 24)) return false;
        bool julian = false;
        if (r.AtEnd()) {
            // The rules POSIX systems assume when a zone names none.
            TRuleReader defaults("M3.2.0,M11.1.0");
            defaults.Transition(z.DaylightDate, julian);
            defaults.Take(',');
            defaults.Transition(z.StandardDate, julian);
        } else if (!r.Take(',') || !r.Transition(z.DaylightDate, julian) || !r.Take(',') ||
                   !r.Transition(z.StandardDate, julian) || !r.AtEnd()) {
            return false;
        }
        z.DaylightBias = (dstOffset - stdOffset) / 60;
        if (julian) {
            z.DaylightDate = TSystemTime();
            z.StandardDate = TSystemTime();
            z.DaylightBias = 0;
        }
    }
    TZI = std::move(z);
    return true;
}

bool ReadTimeZoneFileRule(const std::string& OsPath, std::string& Rule) {
    Rule.clear();
    std::string data;
    if (!ReadWholeFile(OsPath, data) || data.size() < 44 || data.compare(0, 4, "TZif") != 0) return false;
    auto block = [&](size_t at, size_t timeSize, size_t& next, uint32_t counts[6]) -> bool {
        if (at + 44 > data.size() || data.compare(at, 4, "TZif") != 0) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at + 20);
        for (int k = 0; k < 6; ++k) counts[k] = ReadBE32(p + 4 * k);
        // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
        const uint64_t size = uint64_t(counts[3]) * timeSize + counts[3] + uint64_t(counts[4]) * 6 + counts[5] +
                              uint64_t(counts[2]) * (timeSize + 4) + counts[1] + counts[0];
        if (at + 44 + size > data.size()) return false;
        next = at + 44 + static_cast<size_t>(size);
        return true;
    };
    uint32_t counts[6];
    size_t next = 0;
    if (!block(0, 4, next, counts)) return false;
    if (data[4] >= '2') {
        uint32_t counts2[6];
        size_t end = 0;
        if (block(next, 8, end, counts2) && end < data.size() && data[end] == '\n') {
            const size_t close = data.find('\n', end + 1);
            if (close != std::string::npos) {
                Rule = data.substr(end + 1, close - end - 1);
                if (!Rule.empty()) return true;
            }
        }
    }
    // No footer: the offset of the type of the last transition, or of type 0.
    const uint32_t timecnt = counts[3], typecnt = counts[4], charcnt = counts[5];
    if (typecnt == 0) return false;
    const size_t times = 44, indexes = times + size_t(timecnt) * 4, types = indexes + timecnt,
                 chars = types + size_t(typecnt) * 6;
    uint32_t type = timecnt ? static_cast<unsigned char>(data[indexes + timecnt - 1]) : 0;
    if (type >= typecnt) type = 0;
    const auto* t = reinterpret_cast<const unsigned char*>(data.data() + types + type * 6);
    const int32_t utoff = static_cast<int32_t>(ReadBE32(t));
    const uint32_t abbr = t[5];
    std::string name;
    if (abbr < charcnt) name = std::string(data.c_str() + chars + abbr);
    if (name.size() < 3) name = "LMT";
    // The rule states the offset west of Greenwich.
    const int32_t west = -utoff;
    const int32_t a = west < 0 ? -west : west;
    Rule = "<" + name + ">" + (west < 0 ? "-" : "") + std::to_string(a / 3600) + ":" + std::to_string(a / 60 % 60) +
           ":" + std::to_string(a % 60);
    return true;
}

TTimeZoneInformation TimeZoneFromTZ(const char* TZ) {
    TTimeZoneInformation z = UTCZone();
    std::string rule;
    if (!TZ) {
        if (ReadTimeZoneFileRule("/etc/localtime", rule)) ParsePosixTimeZone(rule, z);
        return z;
    }
    std::string_view tz(TZ);
    if (tz.empty()) return z;
    const bool fileOnly = tz.front() == ':';
    if (fileOnly) tz.remove_prefix(1);
    if (!tz.empty()) {
        const std::string path = tz.front() == '/' ? std::string(tz) : ZoneInfoFolder + std::string(tz);
        if (ReadTimeZoneFileRule(path, rule) && ParsePosixTimeZone(rule, z)) return z;
    }
    if (!fileOnly) ParsePosixTimeZone(tz, z);
    return z;
}

int32_t NthWeekdayOfMonthDay(int32_t Year, int32_t Month, int32_t DayOfWeek, int32_t N) {
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12) return 0;
    TDateTime first = 0;
    if (!TryEncodeDate(static_cast<uint16_t>(Year), static_cast<uint16_t>(Month), 1, first)) return 0;
    static const int32_t daysIn[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int32_t days = daysIn[Month] + (Month == 2 && IsLeapYear(static_cast<uint16_t>(Year)) ? 1 : 0);
    const int32_t firstDow = corvane::DayOfWeek(first) - 1;  // 0 = Sunday
    const int32_t dow = ((DayOfWeek % 7) + 7) % 7;
    int32_t day = 1 + (dow - firstDow + 7) % 7 + 7 * ((N < 1 ? 1 : (N > 5 ? 5 : N)) - 1);
    while (day > days) day -= 7;
    return day;
}

TDateTime ZoneTransitionDate(const TSystemTime& Transition, int32_t Year) {
    const int32_t day = NthWeekdayOfMonthDay(Year, Transition.wMonth, Transition.wDayOfWeek, Transition.wDay);
    if (day == 0) return 0;
    TDateTime d = 0;
    TryEncodeDate(static_cast<uint16_t>(Year), Transition.wMonth, static_cast<uint16_t>(day), d);
    return d + (Transition.wHour * 3600.0 + Transition.wMinute * 60.0 + Transition.wSecond) / SecondsPerDay;
}

namespace {
bool HasDaylightSaving(const TTimeZoneInformation& z) {
    return z.DaylightDate.wMonth != 0 && z.StandardDate.wMonth != 0;
}

// Daylight when T lies between the two starts (DaylightStart first within
// the year), or outside them when the daylight period spans the new year.
uint32_t StateBetween(TDateTime t, TDateTime daylightStart, TDateTime standardStart) {
    if (standardStart > daylightStart)
        return t < daylightStart || t >= standardStart ? TIME_ZONE_ID_STANDARD : TIME_ZONE_ID_DAYLIGHT;
    return t < standardStart || t >= daylightStart ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

int32_t YearOf(TDateTime t) {
    uint16_t y = 0, m = 0, d = 0;
    DecodeDate(t, y, m, d);
    return y;
}
} // namespace

uint32_t ZoneStateAtLocalTime(const TTimeZoneInformation& TZI, TDateTime Local) {
    if (!HasDaylightSaving(TZI)) return TIME_ZONE_ID_UNKNOWN;
    const int32_t year = YearOf(Local);
    if (year == 0) return TIME_ZONE_ID_STANDARD;
    return StateBetween(Local, ZoneTransitionDate(TZI.DaylightDate, year), ZoneTransitionDate(TZI.StandardDate, year));
}

uint32_t ZoneStateAtUTC(const TTimeZoneInformation& TZI, TDateTime UTC) {
    if (!HasDaylightSaving(TZI)) return TIME_ZONE_ID_UNKNOWN;
    // The year of the local standard time; the changes never fall near the new year.
    const int32_t year = YearOf(UTC - (TZI.Bias + TZI.StandardBias) / 1440.0);
    if (year == 0) return TIME_ZONE_ID_STANDARD;
    // Each change is given in the wall-clock time in force before it.
    const TDateTime daylightStart =
        ZoneTransitionDate(TZI.DaylightDate, year) + (TZI.Bias + TZI.StandardBias) / 1440.0;
    const TDateTime standardStart =
        ZoneTransitionDate(TZI.StandardDate, year) + (TZI.Bias + TZI.DaylightBias) / 1440.0;
    return StateBetween(UTC, daylightStart, standardStart);
}

int32_t ZoneBias(const TTimeZoneInformation& TZI, uint32_t State) {
    if (State == TIME_ZONE_ID_STANDARD) return TZI.Bias + TZI.StandardBias;
    if (State == TIME_ZONE_ID_DAYLIGHT) return TZI.Bias + TZI.DaylightBias;
    return TZI.Bias;
}

uint32_t GetTimeZoneInformation(TTimeZoneInformation& TZI) {
    TZI = CurrentZone();
    return ZoneStateAtUTC(TZI, NowUTC());
}

void DateTimeToSystemTime(TDateTime DateTime, TSystemTime& ST) {
    uint16_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    DecodeDate(DateTime, y, mo, d);
    DecodeTime(DateTime, h, mi, s, ms);
    ST = TSystemTime();
    if (y == 0) return;
    ST.wYear = y;
    ST.wMonth = mo;
    ST.wDay = d;
    ST.wDayOfWeek = static_cast<uint16_t>(DayOfWeek(DateTime) - 1);
    ST.wHour = static_cast<int16_t>(h);
    ST.wMinute = mi;
    ST.wSecond = s;
    ST.wMilliseconds = ms;
}

TDateTime SystemTimeToDateTime(const TSystemTime& ST) {
    TDateTime d = 0, t = 0;
    if (ST.wHour < 0 || !TryEncodeDate(ST.wYear, ST.wMonth, ST.wDay, d) ||
        !TryEncodeTime(static_cast<uint16_t>(ST.wHour), ST.wMinute, ST.wSecond, ST.wMilliseconds, t))
        return 0;
    return d + t;
}

TDateTime NowUTC() {
    const int64_t ns = FileTimeToUnixNs(GetSystemTimeAsFileTime());
    const int64_t ms = ns / 1000000;
    return UnixEpochDay + static_cast<double>(ms / 86400000) + static_cast<double>(ms % 86400000) / MSecsPerDay;
}

void GetSystemTime(TSystemTime& ST) {
    DateTimeToSystemTime(NowUTC(), ST);
}

void GetLocalTime(TSystemTime& ST) {
    const TTimeZoneInformation z = CurrentZone();
    const TDateTime utc = NowUTC();
    DateTimeToSystemTime(utc - ZoneBias(z, ZoneStateAtUTC(z, utc)) / 1440.0, ST);
}

bool SetTimeZoneRuleForTesting(std::string_view Rule) {
    TZoneCache& c = ZoneCache();
    TTimeZoneInformation z;
    if (!Rule.empty() && !ParsePosixTimeZone(Rule, z)) return false;
    const std::lock_guard<std::mutex> guard(c.Lock);
    c.Overridden = !Rule.empty();
    c.Loaded = false;
    if (c.Overridden) c.Zone = std::move(z);
    return true;
}

} // namespace corvane
