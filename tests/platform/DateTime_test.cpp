/*
 * Pins the conversions between calendar parts and TDateTime, a double whose whole part counts days
 * from 1899-12-30 and whose fraction is the time of day. Known serials are checked in both
 * directions, then come the edges: refused parts, rounding across midnight, values before day 0
 * and values out of range. The clock tests bracket their readings or allow a tolerance, since time
 * moves on between two calls. The formatting tests run a table of format strings over fixed
 * moments built with the same encoders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "platform/DateTime.h"
#include "platform/LocalClock.h"
#include "platform/Exceptions.h"

using namespace corvane;

namespace {
// The plain sum fits dates from day 0 on. Before it -1.25 means 06:00 on day -1, so there the time
// would have to be subtracted.
TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0, uint16_t ms = 0) {
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, ms);
}
} // namespace

TEST(DateTime, EncodeAndDecodeAgreeOnKnownDays) {
    const struct {
        uint16_t Year, Month, Day;
        double Serial;
        int32_t WeekDay;
    } cases[] = {
        {1899, 12, 30, 0, 7},       {1900, 1, 1, 2, 2},         {1970, 1, 1, 25569, 5},
        {2000, 2, 29, 36585, 3},    {2024, 12, 31, 45657, 3},   {1, 1, 1, -693593, 2},
        {9999, 12, 31, 2958465, 6}, {1899, 12, 29, -1, 6},      {1600, 3, 1, -109511, 4},
    };
    for (const auto& c : cases) {
        // Exact comparison of doubles is right here, because whole day counts of this size have
        // exact representations.
        EXPECT_EQ(EncodeDate(c.Year, c.Month, c.Day), c.Serial) << c.Year << "-" << c.Month << "-" << c.Day;
        uint16_t y, m, d;
        DecodeDate(c.Serial, y, m, d);
        EXPECT_EQ(y, c.Year);
        EXPECT_EQ(m, c.Month);
        EXPECT_EQ(d, c.Day);
        // Weekdays run from 1 for Sunday to 7 for Saturday: day 0 was a Saturday, and 1900-01-01,
        // serial 2, a Monday.
        EXPECT_EQ(DayOfWeek(c.Serial), c.WeekDay) << c.Serial;
    }
}

TEST(DateTime, BadPartsAreRefused) {
    // Years 0 and 10000 lie just outside 1..9999, and 1900 is no leap year because it divides by
    // 100 but not by 400.
    const uint16_t bad[][3] = {{0, 1, 1}, {10000, 1, 1}, {2023, 2, 29}, {1900, 2, 29}, {2024, 13, 1}, {2024, 4, 31}, {2024, 1, 0}};
    for (const auto& b : bad) {
        // The preset 123 shows that a refused call leaves its output untouched.
        TDateTime r = 123;
        EXPECT_FALSE(TryEncodeDate(b[0], b[1], b[2], r));
        EXPECT_EQ(r, 123);
        EXPECT_THROW(EncodeDate(b[0], b[1], b[2]), EConvertError);
    }
    TDateTime r = 0;
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, r));
    // Each call puts one part at the first value past its range, so 24:00 is refused rather than
    // read as the next midnight.
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, r));
    EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, r));
    EXPECT_FALSE(TryEncodeTime(0, 0, 60, 0, r));
    EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, r));
    try {
        EncodeTime(25, 0, 0, 0);
        ADD_FAILURE();
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "Invalid argument to time encode");
    }
}

TEST(DateTime, DecodeTimeRoundsToTheMillisecondAndCarries) {
    uint16_t h, m, s, ms, y, mo, d;
    DecodeTime(At(2020, 5, 6, 13, 45, 30, 999), h, m, s, ms);
    // Packing the parts into one decimal number, here 134530999, checks all four with a single
    // comparison.
    EXPECT_EQ(h * 10000000 + m * 100000 + s * 1000 + ms, 13 * 10000000 + 45 * 100000 + 30 * 1000 + 999);
    // A hair below midnight rounds up into the next day.
    const TDateTime almost = EncodeDate(2020, 12, 31) + 0.99999999999;
    DecodeTime(almost, h, m, s, ms);
    // The value is under a microsecond short of midnight, so the time rounds to 00:00:00.000. The
    // date must carry as well, or the pair would read as the start of 2020-12-31, a day too early.
    DecodeDate(almost, y, mo, d);
    EXPECT_EQ(h + m + s + ms, 0);
    EXPECT_EQ(y, 2021);
    EXPECT_EQ(mo, 1);
    EXPECT_EQ(d, 1);
    // Before day 0 the fraction counts from the day's start.
    DecodeDate(-1.25, y, mo, d);
    DecodeTime(-1.25, h, m, s, ms);
    // The whole part -1 is 1899-12-29, and the fraction's size, 0.25 of 24 hours, gives 6.
    EXPECT_EQ(d, 29);
    EXPECT_EQ(h, 6);
    // Out of range and NaN decode to zeros instead of garbage.
    for (const double v : {1e300, -1e7, std::nan("")}) {
        DecodeDate(v, y, mo, d);
        // The parts are unsigned, so a zero sum means that each of them is zero.
        EXPECT_EQ(y + mo + d, 0) << v;
        EXPECT_EQ(DayOfWeek(v), 0);
    }
}

TEST(DateTime, LeapYears) {
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_FALSE(IsLeapYear(2023));
}

TEST(DateTime, NowFollowsTheLocalClock) {
    const TDateTime before = Now();
    const time_t secs = time(nullptr);
    tm local{};
    localtime_r(&secs, &local);
    const TDateTime expect = At(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
                                static_cast<uint16_t>(local.tm_mday), static_cast<uint16_t>(local.tm_hour),
                                static_cast<uint16_t>(local.tm_min), static_cast<uint16_t>(local.tm_sec));
    // The expected value has no milliseconds, and the clock may tick between the two readings, so
    // they can differ by about a second; the limit is two seconds, as a fraction of a day.
    EXPECT_LT(std::fabs(before - expect), 2.0 / 86400);
    EXPECT_EQ(Date(), std::trunc(Date()));
    EXPECT_GE(Time(), 0.0);
    EXPECT_LT(Time(), 1.0);
}

TEST(DateTime, NowOncePerSecondGivesNowsValue) {
    // Twice in a row, so the second call comes from the thread's kept second.
    for (int i = 0; i < 2; ++i) {
        const TDateTime before = Now();
        const TDateTime cached = NowOncePerSecond();
        const TDateTime after = Now();
        // Lying between two Now readings means the value still carries its part of a second; one
        // cut to the whole second would usually fall below the first reading.
        EXPECT_LE(before, cached);
        EXPECT_LE(cached, after);
    }
}

TEST(DateTime, FormatDateTimeSpecifiers) {
    const TDateTime pm = At(2024, 3, 5, 14, 7, 9, 45);   // a Tuesday afternoon
    const TDateTime am = At(2009, 11, 28, 0, 30, 0, 0);  // a Saturday after midnight
    // The rows fix how a specifier's neighbours change it. After an hour, m or mm means minutes
    // ("hh:mm" gives 14:07), but after nn it is the month again. An am/pm marker later in the
    // string turns the hours before it to the 12-hour clock, where hour 0 shows as 12, while a
    // quoted "ampm" does not. "c" leaves out the time at exact midnight, and an empty format still
    // shows a time for 00:30.
    const struct {
        const char* Format;
        TDateTime Value;
        const char* Expected;
    } cases[] = {
        {"d dd ddd dddd", pm, "5 05 Tue Tuesday"},
        {"m mm mmm mmmm", pm, "3 03 Mar March"},
        {"yy yyyy y yyy", pm, "24 2024 24 2024"},
        {"h hh n nn s ss z zzz", pm, "14 14 7 07 9 09 45 045"},
        {"hh:mm", pm, "14:07"},
        {"h:m", pm, "14:7"},
        {"hh:nn mm", pm, "14:07 03"},
        {"mm/dd/yyyy hh:nn:ss", pm, "03/05/2024 14:07:09"},
        {"yyyy\"/\"mm\"/\"dd hh\":\"nn\":\"ss", pm, "2024/03/05 14:07:09"},
        {"yyyymmddhhnn", pm, "202403051407"},
        {"hh:nn:ss.z", pm, "14:07:09.45"},
        {"h:nn am/pm", pm, "2:07 pm"},
        {"h:nn AM/PM", am, "12:30 AM"},
        {"h:nn Am/pM", pm, "2:07 pM"},
        {"hh a/p", pm, "02 p"},
        {"hh A/P", am, "12 A"},
        {"h ampm", pm, "2 PM"},
        {"h 'at' ampm", am, "12 at AM"},
        {"hh \"ampm\"", pm, "14 ampm"},
        {"ab", pm, "ab"},
        {"'dd' \"mm\" 'unterminated", pm, "dd mm unterminated"},
        {"ddddd", pm, "3/5/2024"},
        {"dddddd", pm, "Tuesday, March 5, 2024"},
        {"t|tt", pm, "14:07|14:07:09"},
        {"c", pm, "3/5/2024 14:07:09"},
        {"c", EncodeDate(2009, 11, 28), "11/28/2009"},
        {"", am, "11/28/2009 00:30:00"},
        {"dddd d", am, "Saturday 28"},
        {"Dd", pm, "55"},
        {"x-q#", pm, "x-q#"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.Format, c.Value), c.Expected) << c.Format;
}

TEST(DateTime, FormatDateTimeOfAnOutOfRangeValueIsHarmless) {
    // The date parts decode to zeros and the day and month names come out empty, which leaves just
    // the two separating spaces at the end.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd ddd mmm", std::nan("")), "0000-00-00  ");
}
