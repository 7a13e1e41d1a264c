/*
 * Checks how time zone rules become the Windows time zone record and how that record is applied to
 * dates. Rule texts, zone files built in memory and TZ values go in; the record that comes out is
 * compared by field, asked for its state at chosen moments, and held against the C library's
 * offsets. A bias is the minutes to add to local time to reach UTC, so zones east of Greenwich are
 * negative. TZ and the test rule belong to the whole process, so a test that changes them has to
 * put them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/TimeZone.h"
#include "support/TempFolder.h"

using namespace corvane;

namespace {

// A TDateTime counts days, with the time of day as the fraction: 06:00 adds 0.25. Dates can
// therefore be moved by adding parts of a day.
TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0) {
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, 0);
}

// Sets TZ for the life of the object and puts the old value back.
class TScopedTZ {
public:
    // A null Value removes TZ. The old text is copied before setenv, which may invalidate the
    // pointer getenv returned, and tzset makes the C library take up the change.
    explicit TScopedTZ(const char* Value) {
        const char* old = std::getenv("TZ");
        FHad = old != nullptr;
        if (old) FOld = old;
        if (Value) ::setenv("TZ", Value, 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ~TScopedTZ() {
        if (FHad) ::setenv("TZ", FOld.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Tells a TZ that was unset from one that was set but empty, so that each is put back as it
    // was.
    bool FHad = false;
    std::string FOld;
};

// A TZif file: a version 1 block with the given type, then (Version >= 2)
// an empty second block and the footer.
std::string ZoneFile(char Version, int32_t UtOff, const std::string& Abbr, const std::string& Footer) {
    // Numbers in a TZif file have their high byte first: 3600 is 0x0E10 and is written as 00 00 0E
    // 10.
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The header is 44 bytes: 4 of magic, 1 of version, 15 unused and six 4-byte counts. The first
    // four counts stay 0, so the block has no transitions or leap seconds.
    auto header = [&](uint32_t typecnt, uint32_t charcnt) {
        std::string h = "TZif";
        h += Version;
        h += std::string(15, '\0');
        h += be32(0) + be32(0) + be32(0) + be32(0) + be32(typecnt) + be32(charcnt);
        return h;
    };
    const std::string chars = Abbr + '\0';
    std::string f = header(1, static_cast<uint32_t>(chars.size()));
    // One type record of 6 bytes, made of the offset in seconds, the daylight flag and the index
    // of the abbreviation, followed by the abbreviation with its closing zero.
    f += be32(static_cast<uint32_t>(UtOff)) + std::string(1, '\0') + std::string(1, '\0') + chars;
    if (Version >= '2') {
        // From version 2 on, the second block holds 8-byte transition times, but with no
        // transitions it has the same bytes as the first.
        f += header(1, static_cast<uint32_t>(chars.size()));
        f += be32(static_cast<uint32_t>(UtOff)) + std::string(1, '\0') + std::string(1, '\0') + chars;
        f += "\n" + Footer + "\n";
    }
    return f;
}

} // namespace

TEST(TimeZone, PosixRulesBecomeTheWindowsRecord) {
    // Bias has the sign of the POSIX offset, positive to the west, but in minutes: CET-1 gives -60
    // and NST3:30 gives 210. DaylightBias is the daylight offset less the standard one. It is -60
    // where the rule names no daylight offset, and 0 - (-60) = 60 for IST-1GMT0.
    const struct {
        const char* Rule;
        int32_t Bias, DaylightBias;
        const char *Std, *Dst;
        // Taken from the M dates: M3.5.0 is month 3, week 5 (the last one), day 0 (Sunday).
        // EST5EDT names no dates and gets the second Sunday of March and the first of November.
        // Month 0 marks a zone without changes.
        uint16_t DstMonth, DstDow, DstWeek;
        // Signed, because a rule's time may lie before midnight or beyond 24 hours. The minute
        // stays positive: -1:30 becomes hour -2 and minute 30, as -2 * 60 + 30 = -90, while /50
        // stays 50 and is not carried into later days.
        int16_t DstHour;
        uint16_t DstMinute;
        uint16_t StdMonth, StdDow, StdWeek;
        int16_t StdHour;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, "CET", "CEST", 3, 0, 5, 2, 0, 10, 0, 5, 3},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60, "AEST", "AEDT", 10, 0, 1, 2, 0, 4, 0, 1, 3},
        {"EST5EDT", 300, -60, "EST", "EDT", 3, 0, 2, 2, 0, 11, 0, 1, 2},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", -630, -30, "+1030", "+11", 10, 0, 1, 2, 0, 4, 0, 1, 2},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 120, -60, "-02", "-01", 3, 0, 5, -1, 0, 10, 0, 5, 0},
        {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 240, -60, "-04", "-03", 9, 6, 1, 24, 0, 4, 6, 1, 24},
        {"EET-2EEST,M3.4.4/50,M10.4.4/50", -120, -60, "EET", "EEST", 3, 4, 4, 50, 0, 10, 4, 4, 50},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", -60, 60, "IST", "GMT", 10, 0, 5, 2, 0, 3, 0, 5, 1},
        {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", -765, -60, "+1245", "+1345", 9, 0, 5, 2, 45, 4, 0, 1, 3},
        {"NST3:30NDT,M3.2.0/-1:30,M11.1.0", 210, -60, "NST", "NDT", 3, 0, 2, -2, 30, 11, 0, 1, 2},
        {"<+0530>-5:30", -330, 0, "+0530", "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"JST-9", -540, 0, "JST", "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"UTC0", 0, 0, "UTC", "", 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rule);
        TTimeZoneInformation z;
        ASSERT_TRUE(ParsePosixTimeZone(c.Rule, z));
        EXPECT_EQ(z.Bias, c.Bias);
        EXPECT_EQ(z.StandardBias, 0);
        EXPECT_EQ(z.DaylightBias, c.DaylightBias);
        EXPECT_EQ(z.StandardName, c.Std);
        EXPECT_EQ(z.DaylightName, c.Dst);
        EXPECT_EQ(z.DaylightDate.wMonth, c.DstMonth);
        EXPECT_EQ(z.DaylightDate.wDayOfWeek, c.DstDow);
        EXPECT_EQ(z.DaylightDate.wDay, c.DstWeek);
        EXPECT_EQ(z.DaylightDate.wHour, c.DstHour);
        EXPECT_EQ(z.DaylightDate.wMinute, c.DstMinute);
        EXPECT_EQ(z.StandardDate.wMonth, c.StdMonth);
        EXPECT_EQ(z.StandardDate.wDayOfWeek, c.StdDow);
        EXPECT_EQ(z.StandardDate.wDay, c.StdWeek);
        EXPECT_EQ(z.StandardDate.wHour, c.StdHour);
    }
}

TEST(TimeZone, TextsThatAreNoRuleAreRefusedAsUTC) {
    // Among the refused texts are a name of two letters, a missing offset, a single date, month
    // 13, week 6, weekday 7, an unclosed bracket, an offset of 25 hours and a letter after a
    // complete rule.
    for (const char* bad : {"", "AB", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
                            "CET-1CEST,M3.5.7,M10.5.0", "<CET-1", "CET-25", "CET-1CEST,M3.5.0,M10.5.0x",
                            "Europe/Nowhere"}) {
        SCOPED_TRACE(bad);
        TTimeZoneInformation z;
        // A leftover value, to show that a refusal resets the record rather than leaving it
        // untouched.
        z.Bias = 99;
        EXPECT_FALSE(ParsePosixTimeZone(bad, z));
        EXPECT_EQ(z.Bias, 0);
        EXPECT_EQ(z.DaylightDate.wMonth, 0);
    }
    // Day-of-year transitions have no Windows form: standard time all year.
    TTimeZoneInformation z;
    ASSERT_TRUE(ParsePosixTimeZone("<+0330>-3:30<+0430>,J79/24,J263/24", z));
    EXPECT_EQ(z.Bias, -210);
    EXPECT_EQ(z.DaylightDate.wMonth, 0);
    // 1 July lies between day 79 and day 263, yet the state is unknown, since month 0 means the
    // record has no changes.
    EXPECT_EQ(ZoneStateAtUTC(z, At(2024, 7, 1)), TIME_ZONE_ID_UNKNOWN);
}

TEST(TimeZone, NthWeekdayOfMonthFallsBackToTheLastOne) {
    // In March 2024 the Sundays are 3, 10, 17, 24 and 31, so N = 5 gives 31. February 2023 has
    // only four Thursdays, so N = 5 gives the last, 23. N = 0 counts as 1, and a month or year out
    // of range gives day 0.
    const struct {
        int32_t Year, Month, Dow, N, Day;
    } cases[] = {
        {2024, 3, 0, 5, 31}, {2024, 3, 0, 1, 3},  {2024, 3, 0, 4, 24}, {2024, 2, 4, 5, 29}, {2023, 2, 4, 5, 23},
        {2024, 10, 0, 5, 27}, {2024, 9, 6, 1, 7}, {2024, 1, 1, 0, 1},  {2024, 13, 0, 1, 0}, {0, 1, 0, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NthWeekdayOfMonthDay(c.Year, c.Month, c.Dow, c.N), c.Day)
            << c.Year << "-" << c.Month << " dow " << c.Dow << " n " << c.N;
}

TEST(TimeZone, StateAtUTCChangesAtTheExactInstant) {
    const struct {
        const char* Rule;
        // A rule's time is read on the clock in force before the change: 03:00 on 27 October is
        // still summer time, two hours ahead, and so 01:00 UTC.
        TDateTime Change;  // UTC
        uint32_t Before, After;
    } cases[] = {
        // Central Europe 2024: 31 March 01:00 UTC, 27 October 01:00 UTC.
        {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 3, 31, 1), TIME_ZONE_ID_STANDARD, TIME_ZONE_ID_DAYLIGHT},
        {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 10, 27, 1), TIME_ZONE_ID_DAYLIGHT, TIME_ZONE_ID_STANDARD},
        // Sydney 2024: 7 April 03:00 AEDT, 6 October 02:00 AEST (both 16:00 UTC the day before).
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 4, 6, 16), TIME_ZONE_ID_DAYLIGHT, TIME_ZONE_ID_STANDARD},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", At(2024, 10, 5, 16), TIME_ZONE_ID_STANDARD, TIME_ZONE_ID_DAYLIGHT},
    };
    // The state is asked one second to each side, because an hour is 1/24 of a day and has no
    // exact value in a double.
    const double second = 1.0 / 86400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Rule);
        TTimeZoneInformation z;
        ASSERT_TRUE(ParsePosixTimeZone(c.Rule, z));
        EXPECT_EQ(ZoneStateAtUTC(z, c.Change - second), c.Before);
        EXPECT_EQ(ZoneStateAtUTC(z, c.Change + second), c.After);
    }
}

TEST(TimeZone, StateAtLocalTimeTreatsRepeatedTimeAsStandardAndSkippedTimeAsDaylight) {
    TTimeZoneInformation z;
    ASSERT_TRUE(ParsePosixTimeZone("CET-1CEST,M3.5.0,M10.5.0/3", z));
    EXPECT_EQ(ZoneStateAtLocalTime(z, At(2024, 3, 31, 1, 59)), TIME_ZONE_ID_STANDARD);
    // The clock jumps from 02:00 to 03:00, so 02:30 does not exist on this day; it counts as
    // daylight time.
    EXPECT_EQ(ZoneStateAtLocalTime(z, At(2024, 3, 31, 2, 30)), TIME_ZONE_ID_DAYLIGHT);
    // The clock goes back from 03:00 to 02:00, so 02:30 comes twice. It gives daylight time here,
    // and standard time begins at 03:00.
    EXPECT_EQ(ZoneStateAtLocalTime(z, At(2024, 10, 27, 2, 30)), TIME_ZONE_ID_DAYLIGHT);
    EXPECT_EQ(ZoneStateAtLocalTime(z, At(2024, 10, 27, 3, 0)), TIME_ZONE_ID_STANDARD);
    ASSERT_TRUE(ParsePosixTimeZone("AEST-10AEDT,M10.1.0,M4.1.0/3", z));
    // In the south daylight time runs across the new year, so both January and the end of December
    // lie in it, although its start month comes after its end month.
    EXPECT_EQ(ZoneStateAtLocalTime(z, At(2024, 1, 15)), TIME_ZONE_ID_DAYLIGHT);
    EXPECT_EQ(ZoneStateAtLocalTime(z, At(2024, 7, 15)), TIME_ZONE_ID_STANDARD);
    EXPECT_EQ(ZoneStateAtLocalTime(z, At(2024, 12, 31, 23)), TIME_ZONE_ID_DAYLIGHT);
    // The bias in force is Bias plus that of the state: -600 - 60 = -660, and -600 + 0 in standard
    // time.
    EXPECT_EQ(ZoneBias(z, TIME_ZONE_ID_DAYLIGHT), -660);
    EXPECT_EQ(ZoneBias(z, TIME_ZONE_ID_STANDARD), -600);
}

// The C library reads the same rules; every half hour of two years must
// agree with its offsets.
TEST(TimeZone, OffsetsAgreeWithTheCLibraryOverTwoYears) {
    for (const char* rule : {"CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3", "EST5EDT,M3.2.0,M11.1.0",
                             "<-04>4<-03>,M9.1.6/24,M4.1.6/24", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
                             "IST-1GMT0,M10.5.0,M3.5.0/1", "EET-2EEST,M3.4.4/50,M10.4.4/50",
                             "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "<+0530>-5:30"}) {
        SCOPED_TRACE(rule);
        TTimeZoneInformation z;
        ASSERT_TRUE(ParsePosixTimeZone(rule, z));
        // localtime_r need not read TZ again by itself; the tzset in this object makes it follow
        // the rule.
        TScopedTZ tz(rule);
        int32_t mismatches = 0;
        // 2024-01-01 00:07 UTC on, so that no sample sits on a change.
        for (int64_t t = 1704067620; t < 1704067620 + 2 * 366 * 86400LL && mismatches < 5; t += 1800) {
            const time_t secs = static_cast<time_t>(t);
            tm local{};
            localtime_r(&secs, &local);
            // 25569 is the TDateTime of 1 January 1970. The first sample is 19723 days and 7
            // minutes later, which gives day 45292, 1 January 2024.
            const TDateTime utc = 25569 + static_cast<double>(t) / 86400;
            const int32_t bias = ZoneBias(z, ZoneStateAtUTC(z, utc));
            // tm_gmtoff is in seconds and positive to the east, so 3600 there matches a bias of
            // -60.
            if (bias != -local.tm_gmtoff / 60) {
                ++mismatches;
                ADD_FAILURE() << "at unix " << t << ": " << bias << " vs " << -local.tm_gmtoff / 60;
            }
        }
    }
}

TEST(TimeZone, ZoneFilesGiveTheirFooterRule) {
    corvane::testing::TTempFolder dir;
    const std::string v2 = dir.AddFile("v2", ZoneFile('2', 3600, "CET", "CET-1CEST,M3.5.0,M10.5.0/3"));
    // A version 1 file has no footer, so its rule has to come from the type record: -18000 seconds
    // is five hours west, a bias of 300.
    const std::string v1 = dir.AddFile("v1", ZoneFile('\0', -18000, "EST", ""));
    const std::string other = dir.AddFile("other", "not a zone file at all, but long enough to have a header");
    // 50 bytes keep the 44-byte header and the 6-byte type record, but lose the abbreviation and
    // all that follows.
    const std::string cut = dir.AddFile("cut", ZoneFile('2', 3600, "CET", "CET-1").substr(0, 50));
    std::string rule;
    ASSERT_TRUE(ReadTimeZoneFileRule(v2, rule));
    EXPECT_EQ(rule, "CET-1CEST,M3.5.0,M10.5.0/3");
    ASSERT_TRUE(ReadTimeZoneFileRule(v1, rule));
    TTimeZoneInformation z;
    ASSERT_TRUE(ParsePosixTimeZone(rule, z)) << rule;
    EXPECT_EQ(z.Bias, 300);
    EXPECT_EQ(z.StandardName, "EST");
    EXPECT_FALSE(ReadTimeZoneFileRule(other, rule));
    EXPECT_FALSE(ReadTimeZoneFileRule(cut, rule));
    EXPECT_FALSE(ReadTimeZoneFileRule(dir.Path() + "/missing", rule));

    // TZ: a file after ":", a rule, empty (UTC), and a name that is neither.
    z = TimeZoneFromTZ((":" + v2).c_str());
    EXPECT_EQ(z.Bias, -60);
    EXPECT_EQ(z.DaylightBias, -60);
    z = TimeZoneFromTZ(v2.c_str());
    EXPECT_EQ(z.DaylightName, "CEST");
    z = TimeZoneFromTZ("AEST-10AEDT,M10.1.0,M4.1.0/3");
    EXPECT_EQ(z.Bias, -600);
    // After a colon the text is taken as a file name only, so :AEST-10 gives UTC although AEST-10
    // alone would be a rule.
    for (const char* utc : {"", ":", "Nowhere/City", ":AEST-10"}) {
        z = TimeZoneFromTZ(utc);
        EXPECT_EQ(z.Bias, 0) << utc;
        EXPECT_EQ(z.DaylightDate.wMonth, 0) << utc;
    }
}

TEST(TimeZone, TheProcessZoneFollowsTZAndTheTestRule) {
    corvane::testing::TTempFolder dir;
    const std::string file = dir.AddFile("zone", ZoneFile('3', -10800, "-03", "<-03>3"));
    // Declared after the folder, so TZ is put back before the folder object is destroyed.
    TScopedTZ tz((":" + file).c_str());
    TTimeZoneInformation z;
    EXPECT_EQ(GetTimeZoneInformation(z), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(z.Bias, 180);

    ASSERT_TRUE(SetTimeZoneRuleForTesting("CET-1CEST,M3.5.0,M10.5.0/3"));
    const uint32_t state = GetTimeZoneInformation(z);
    EXPECT_EQ(z.Bias, -60);
    EXPECT_EQ(state, ZoneStateAtUTC(z, NowUTC()));
    // A refused rule leaves the one before it in force, so the bias stays -60.
    EXPECT_FALSE(SetTimeZoneRuleForTesting("no rule"));
    GetTimeZoneInformation(z);
    EXPECT_EQ(z.Bias, -60);

    // Local time is UTC less the bias in force.
    TSystemTime utcNow, localNow;
    GetSystemTime(utcNow);
    GetLocalTime(localNow);
    // The difference is in days and 1440 makes it minutes: a local clock one hour ahead of UTC
    // gives -60, the sign of the bias.
    const double diff = (SystemTimeToDateTime(utcNow) - SystemTimeToDateTime(localNow)) * 1440;
    const int32_t bias = ZoneBias(z, ZoneStateAtUTC(z, NowUTC()));
    // The two readings of the clock may straddle a minute.
    EXPECT_NEAR(diff, bias, 1.0);

    // From here the zone comes from the TZ file again, with its bias of 180, so no test rule is
    // left for later tests.
    ASSERT_TRUE(SetTimeZoneRuleForTesting(""));
    GetTimeZoneInformation(z);
    EXPECT_EQ(z.Bias, 180);
}

TEST(TimeZone, SystemTimeRoundTrip) {
    TSystemTime st;
    DateTimeToSystemTime(At(2024, 3, 5, 9, 7, 3) + 250 / MSecsPerDay, st);
    EXPECT_EQ(st.wYear, 2024);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 5);
    EXPECT_EQ(st.wDayOfWeek, 2);  // Tuesday
    EXPECT_EQ(st.wHour, 9);
    EXPECT_EQ(st.wMinute, 7);
    EXPECT_EQ(st.wSecond, 3);
    EXPECT_EQ(st.wMilliseconds, 250);
    // 1e-9 of a day is under a tenth of a millisecond, so a lost millisecond would show.
    EXPECT_NEAR(SystemTimeToDateTime(st), At(2024, 3, 5, 9, 7, 3) + 250 / MSecsPerDay, 1e-9);
    st.wMonth = 13;
    EXPECT_EQ(SystemTimeToDateTime(st), 0);
    DateTimeToSystemTime(NAN, st);
    EXPECT_EQ(st.wYear, 0);
}

TEST(TimeZone, NamedSystemZonesReadTheirCurrentRule) {
    // The expected values come from the machine's own zone data, so without it there is nothing to
    // compare.
    if (!std::ifstream("/usr/share/zoneinfo/Australia/Sydney")) GTEST_SKIP() << "no zone data on this machine";
    const TTimeZoneInformation z = TimeZoneFromTZ("Australia/Sydney");
    EXPECT_EQ(z.Bias, -600);
    EXPECT_EQ(z.DaylightBias, -60);
    EXPECT_EQ(z.DaylightDate.wMonth, 10);
    EXPECT_EQ(z.StandardDate.wMonth, 4);
}
