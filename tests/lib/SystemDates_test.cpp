/*
 * Checks date conversions against known numbers: local time to Unix seconds and back, packed file
 * dates, Julian day numbers and year-first text. Expected values are built with At and compared
 * exactly for whole days, with a small tolerance where a time of day is involved. Where a result
 * depends on the time zone, a TTestZone is created before the checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/SystemDates.h"
#include "support/TestZone.h"

using namespace corvane;
using corvane::testing::TTestZone;

namespace {
TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0) {
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, 0);
}
} // namespace

// Noon in July and in January have different offsets: Central Europe is at +2 in July, so 12:00 is
// 10:00 UTC, or 1721037600, and at +1 in January. Sydney has +10 in July and +11 in January. Using
// one fixed offset per zone would fail a case of each pair.
TEST(SystemDates, UnixTimesUseTheOffsetOfTheirDate) {
    const struct {
        const char* Rule;
        TDateTime Local;
        uint32_t Unix;
    } cases[] = {
        {corvane::testing::UTCZone, At(2024, 3, 5, 9, 7, 3), 1709629623u},
        {corvane::testing::UTCZone, At(1970, 1, 1, 0, 0, 1), 1u},
        {corvane::testing::UTCZone, At(1969, 12, 31, 23, 59, 59), 0xFFFFFFFFu},
        {corvane::testing::CentralEurope, At(2024, 7, 15, 12), 1721037600u},
        {corvane::testing::CentralEurope, At(2024, 1, 15, 12), 1705316400u},
        {corvane::testing::Sydney, At(2024, 7, 15, 12), 1721008800u},
        {corvane::testing::Sydney, At(2024, 1, 15, 12), 1705280400u},
    };
    for (const auto& c : cases) {
        TTestZone zone(c.Rule);
        EXPECT_EQ(DateTimeToUnixTime(c.Local), c.Unix) << c.Rule << " " << c.Unix;
        // One second before 1970 is -1, which wraps to 0xFFFFFFFF. Read back unsigned, that is a
        // time in 2106, so the round trip is left out.
        if (c.Unix != 0xFFFFFFFFu) {
            EXPECT_NEAR(UnixTimeToDateTime(c.Unix), c.Local, 1e-9) << c.Rule << " " << c.Unix;
            EXPECT_NEAR(UnixTimeToDateTimeSafe(c.Unix), c.Local, 1e-9);
        }
    }
    EXPECT_EQ(DateTimeToUnixTime(0), 0u);
    EXPECT_EQ(UnixTimeToDateTime(0), 0);
    EXPECT_EQ(DateTimeToUnixTime(1e300), 0u);
}

TEST(SystemDates, FileDates) {
    TTestZone zone(corvane::testing::UTCZone);
    // Year minus 1980 starts at bit 25, month at 21, day at 16, hour at 11, minute at 5; the low
    // five bits hold seconds halved. So 3 seconds are stored as 1 and come back as 2.
    const int32_t dos = static_cast<int32_t>((44u << 25) | (3u << 21) | (5u << 16) | (9u << 11) | (7u << 5) | 1u);
    EXPECT_EQ(DateTimeToFileDate(At(2024, 3, 5, 9, 7, 3)), dos);
    EXPECT_NEAR(FileDateToDateTimeSafe(dos), At(2024, 3, 5, 9, 7, 2), 1e-9);
    EXPECT_EQ(FileDateToUnixTime(dos), 1709629622u);
    EXPECT_EQ(FileDateToUnixTimeSafe(dos), 1709629622u);
    // The last second of a day stays on that day.
    TDateTime d = 0;
    ASSERT_TRUE(TryFileDateToDateTime(DateTimeToFileDate(At(2024, 3, 5, 23, 59, 59)), d));
    EXPECT_NEAR(d, At(2024, 3, 5, 23, 59, 58), 1e-9);
    // Seven bits of year reach from 1980 to 2107; the dates just outside give 0.
    for (const TDateTime out : {At(1979, 12, 31, 23, 59, 59), At(2108, 1, 1), 0.0})
        EXPECT_EQ(DateTimeToFileDate(out), 0) << out;
    // Month 13, day 0, hour 24, minute 60 and second 62 are no dates.
    for (const uint32_t bad : {(44u << 25) | (13u << 21) | (5u << 16), (44u << 25) | (3u << 21),
                               (44u << 25) | (3u << 21) | (5u << 16) | (24u << 11),
                               (44u << 25) | (3u << 21) | (5u << 16) | (60u << 5),
                               (44u << 25) | (3u << 21) | (5u << 16) | 31u}) {
        EXPECT_EQ(FileDateToDateTimeSafe(static_cast<int32_t>(bad)), 0) << bad;
        EXPECT_EQ(FileDateToUnixTimeSafe(static_cast<int32_t>(bad)), 0u) << bad;
        EXPECT_EQ(FileDateToUnixTime(static_cast<int32_t>(bad)), 0u) << bad;
    }
    EXPECT_EQ(FileDateToDateTimeSafe(0), 0);
    EXPECT_EQ(FileDateToUnixTime(0), 0u);
}

TEST(SystemDates, JulianDaysCountDaysAndInvert) {
    EXPECT_EQ(DateToJulianDay(At(1970, 1, 1)), 2440588);
    EXPECT_EQ(DateToJulianDay(At(2000, 1, 1, 18)), 2451545);
    EXPECT_EQ(DateToJulianDay(0), 0);
    // Consecutive days have consecutive numbers, and every number gives its day back.
    for (TDateTime day = At(1582, 10, 15); day < At(2500, 1, 1); day += 37) {
        const int32_t jd = DateToJulianDay(day);
        ASSERT_EQ(DateToJulianDay(day + 1), jd + 1) << day;
        ASSERT_EQ(JulianDayToDate(jd), day) << jd;
    }
    // One past the number of 9999-12-31, the last day that can be given back.
    EXPECT_EQ(JulianDayToDate(At(9999, 12, 31) - At(1970, 1, 1) + 2440588 + 1), 0);
    EXPECT_EQ(JulianDayToDate(0), 0);
    EXPECT_EQ(JulianDayToDate(1), 0);
    EXPECT_EQ(JulianDayToDate(-5), 0);
    EXPECT_EQ(JulianDayToDate(INT32_MAX), 0);
}

TEST(SystemDates, ParseDateYMD) {
    const struct {
        const char* Text;
        TDateTime Expected;
    } cases[] = {
        {"2024/03/05 10:00", At(2024, 3, 5)}, {"2024-03-05", At(2024, 3, 5)}, {"20240305", At(2024, 3, 5)},
        {"2024/3/5", At(2024, 3, 5)},         {"20240305 x", At(2024, 3, 5)}, {"2024/13/05", 0},
        {"05/03", 0},                         {"2024/02/30", 0},              {"0000-03-05", 0},
        {"", 0},                              {"2024", 0},                    {"2024/03/05/01", At(2024, 3, 5)},
    };
    // Text after a complete date is ignored, while a missing part or an impossible day gives 0.
    for (const auto& c : cases) EXPECT_EQ(ParseDateYMD(c.Text), c.Expected) << c.Text;
}
