// Day-minute dates, interval specs and whether an event meets a window.
#include "groupware/GWIntervals.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "support/TestZone.h"
#include "versit/VersitValues.h"

namespace corvane {
namespace {

// Checks the conversions between day-and-minute pairs and date-times, the parsing of interval
// specs, and the test of whether an event meets a window. Most cases are table rows run through
// one loop, with the row's spec or description printed on failure. A spec is text split by
// semicolons: the window, a "Z" marker for UTC, a URL-encoded time zone, a number of extra days,
// and options. Parsing turns it into days and minutes in the server's time, so each test that
// parses or matches first sets the process zone. A minute value of -1 stands for no time of day.
const char NewYorkText[] =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nDTSTART:19700308T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nDTSTART:19701101T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
// One offset all year, so a Tokyo time is 540 minutes ahead of UTC whatever the date of the case.
const char TokyoText[] =
    "BEGIN:VTIMEZONE\r\nTZID:Asia/Tokyo\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nTZNAME:JST\r\nDTSTART:19700101T000000\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n";

// The result of the read is not looked at, so a zone text that failed to parse would show only in
// the expectations that use the zone.
TvTimeZone ZoneOf(const char* Text) {
    TvTimeZone zone;
    VersitToTimeZone(Text, zone, vf8bit);
    return zone;
}

// Specs and intervals count days as Julian day numbers; this lets a case name a calendar date and
// use its number both in the spec text and in the expected result.
int32_t JDay(int Y, int M, int D) { return DateToJulianDay(EncodeDate(Y, M, D)); }

TEST(DayMinutes, ConvertBothWays) {
    const int32_t d = JDay(2024, 3, 5);
    EXPECT_DOUBLE_EQ(DayMinutesToDateTime(d, 90), EncodeDate(2024, 3, 5) + 90 / 1440.0);
    // Negative minutes mean no time of day, so the result is the start of the day and not a minute
    // before it.
    EXPECT_DOUBLE_EQ(DayMinutesToDateTime(d, -1), EncodeDate(2024, 3, 5));
    int32_t day = 0, minutes = 0;
    DateTimeToDayMinutes(EncodeDate(2024, 3, 5) + EncodeTime(13, 29, 40, 0), day, minutes);
    EXPECT_EQ(day, d);
    EXPECT_EQ(minutes, 13 * 60 + 30);  // rounded
    // Before 1899-12-30 the fraction still counts from the day's start.
    DateTimeToDayMinutes(DayMinutesToDateTime(JDay(1899, 12, 29), 360), day, minutes);
    EXPECT_EQ(day, JDay(1899, 12, 29));
    EXPECT_EQ(minutes, 360);
    EXPECT_DOUBLE_EQ(MinutesToTime(61), EncodeTime(1, 1, 0, 0));
    // Valid minutes run from 0 to 1439; 1440, a full day, is already out of range and gives 0 like
    // a negative value.
    for (int32_t bad : {-1, -500, 1440, 100000}) EXPECT_EQ(MinutesToTime(bad), 0) << bad;
}

TEST(ParseIntervalSpec, WindowsOptionsAndBadInput) {
    testing::TTestZone utc("UTC0");
    const int32_t d = JDay(2024, 3, 5);
    const std::string D = std::to_string(d);
    // Read after the zone is set, since a day of 0 in a spec means the current local day.
    const int32_t today = DateToJulianDay(Date());
    // The fraction of a day becomes minutes: .25 * 1440 = 360 and .75 * 1440 = 1080. An end
    // without a fraction takes the start's minutes, so ".5" to the next day ends at 720. Rounding
    // can reach 1440, as .9999999 * 1440 is 1439.9999. The fourth field lengthens the window, so 3
    // moves the end to d + 3. Rows that fail still expect a defined interval, 0, 0, -1, -1.
    const struct {
        std::string Spec;
        bool Ok;
        TInterval Expected;
    } cases[] = {
        {"0-0", true, {today, today, -1, -1}},
        {"", true, {today, today, -1, -1}},
        {D + ".25-" + D + ".75", true, {d, d, 360, 1080}},
        {D + ".5-" + std::to_string(d + 1), true, {d, d + 1, 720, 720}},
        {D + "-0", true, {d, d, -1, -1}},
        {D + "-" + D + ";;;3", true, {d, d + 3, -1, -1}},
        {D + ".9999999-" + D, true, {d, d, 1440, 1440}},
        {D + ".5e3-" + D, true, {d, d, 720, 720}},  // only digits count
        {std::to_string(d + 5) + "-" + D, true, {d + 5, d, -1, -1}},  // reversed: kept, meets nothing
        {"99999999999-" + D, false, {0, 0, -1, -1}},
        {D + "-99999999", false, {0, 0, -1, -1}},
        {"1-" + D, false, {0, 0, -1, -1}},
        {D + "-" + D + ";;;-99999999", false, {0, 0, -1, -1}},
        {D + "-" + D + ";;;2147483647", false, {0, 0, -1, -1}},
    };
    for (const auto& c : cases) {
        // Filled with a value no row expects, so a parse that fails without resetting the interval
        // is noticed.
        TInterval got{9, 9, 9, 9};
        EXPECT_EQ(ParseIntervalSpec(c.Spec, nullptr, nullptr, nullptr, got), c.Ok) << c.Spec;
        EXPECT_EQ(got.StartDay, c.Expected.StartDay) << c.Spec;
        EXPECT_EQ(got.EndDay, c.Expected.EndDay) << c.Spec;
        EXPECT_EQ(got.StartMinutes, c.Expected.StartMinutes) << c.Spec;
        EXPECT_EQ(got.EndMinutes, c.Expected.EndMinutes) << c.Spec;
    }
    TIntervalOptions options;
    TInterval got;
    ASSERT_TRUE(ParseIntervalSpec(D + "-" + D + ";;;;max=25&use_tzid=1&freebusy=2", nullptr, &options, nullptr, got));
    EXPECT_EQ(options.Max, 25);
    EXPECT_EQ(options.UseTZID, 1);
    EXPECT_EQ(options.FreeBusy, 2);
    // The same options object is passed again on purpose: the 25 and 1 left by the call before
    // must be cleared when the new spec has only an unknown, overlong option.
    ASSERT_TRUE(ParseIntervalSpec(D + ";;;;" + std::string(300, 'x'), nullptr, &options, nullptr, got));
    EXPECT_EQ(options.Max, 0);
    EXPECT_EQ(options.UseTZID, 0);
}

// The sum is always window time to UTC, then UTC to server time. New York noon in January is 720 +
// 300 = 1020 in UTC, and a server at +05:30 adds 330 to give 1350; the end, 1080 + 300 + 330 =
// 1710, passes midnight and becomes minute 270 of the next day.
TEST(ParseIntervalSpec, WindowsAreMovedIntoTheServersTime) {
    const int32_t jan = JDay(2024, 1, 15), jul = JDay(2024, 7, 15);
    const TvTimeZone newYork = ZoneOf(NewYorkText);
    const std::string tokyo = URLEncodeStrict(TokyoText);
    const struct {
        const char* What;
        // A POSIX zone rule, whose sign is the reverse of the usual one: CET-1 is one hour east of
        // UTC, EST5 five hours west.
        const char* ServerRule;
        std::string Spec;
        // Whether the session's New York zone is passed at all. It shifts the window only together
        // with use_tzid=1 in the spec; either one alone leaves the times as written.
        bool SessionZone;
        TInterval Expected;
    } cases[] = {
        {"UTC marker, server CET in winter", "CET-1CEST,M3.5.0,M10.5.0/3",
         std::to_string(jan) + ".5-" + std::to_string(jan) + ".75;Z", false, {jan, jan, 780, 1140}},
        {"UTC marker, server CET in summer", "CET-1CEST,M3.5.0,M10.5.0/3",
         std::to_string(jul) + ".5-" + std::to_string(jul) + ".75;Z", false, {jul, jul, 840, 1200}},
        {"UTC marker, server west of UTC, across midnight", "EST5EDT,M3.2.0,M11.1.0",
         std::to_string(jan) + ".125-" + std::to_string(jan) + ".5;Z", false, {jan - 1, jan, 1320, 420}},
        {"session zone New York, server UTC", "UTC0",
         std::to_string(jan) + ".5-" + std::to_string(jan) + ".75;;;;use_tzid=1", true, {jan, jan, 1020, 1380}},
        {"session zone in summer", "UTC0",
         std::to_string(jul) + ".5-" + std::to_string(jul) + ".75;;;;use_tzid=1", true, {jul, jul, 960, 1320}},
        {"the interval's own zone wins", "UTC0",
         std::to_string(jan) + ".5-" + std::to_string(jan) + ".75;;" + tokyo + ";;use_tzid=1", true,
         {jan, jan, 180, 540}},
        {"day window with a zone becomes whole days", "UTC0",
         std::to_string(jan) + "-" + std::to_string(jan) + ";;;;use_tzid=1", true, {jan, jan + 1, 300, 300}},
        {"use_tzid off: no shift", "UTC0", std::to_string(jan) + ".5-" + std::to_string(jan) + ".75", true,
         {jan, jan, 720, 1080}},
        {"no session zone: no shift", "UTC0",
         std::to_string(jan) + ".5-" + std::to_string(jan) + ".75;;;;use_tzid=1", false, {jan, jan, 720, 1080}},
        {"server +05:30", "IST-5:30", std::to_string(jan) + ".5-" + std::to_string(jan) + ".75;;;;use_tzid=1", true,
         {jan, jan + 1, 1350, 270}},
    };
    for (const auto& c : cases) {
        // Must be in place before the parse, which converts into the zone in force at that moment.
        testing::TTestZone server(c.ServerRule);
        TInterval got;
        ASSERT_TRUE(ParseIntervalSpec(c.Spec, c.SessionZone ? &newYork : nullptr, nullptr, nullptr, got)) << c.What;
        EXPECT_EQ(got.StartDay, c.Expected.StartDay) << c.What;
        EXPECT_EQ(got.EndDay, c.Expected.EndDay) << c.What;
        EXPECT_EQ(got.StartMinutes, c.Expected.StartMinutes) << c.What;
        EXPECT_EQ(got.EndMinutes, c.Expected.EndMinutes) << c.What;
    }
}

TEST(ParseIntervalSpec, TheIntervalsZoneIsHandedBackNamedWhenItHasNoName) {
    testing::TTestZone server("UTC0");
    const int32_t d = JDay(2024, 1, 15);
    const std::string D = std::to_string(d);
    std::string unnamed = TokyoText;
    // Takes out the whole TZID line with its line break, so the rest is still a well-formed zone
    // that merely lacks a name.
    unnamed.erase(unnamed.find("TZID:"), std::string("TZID:Asia/Tokyo\r\n").size());
    const struct {
        std::string ZoneText;
        const char* TZID;
    } cases[] = {
        {TokyoText, "Asia/Tokyo"},
        {unnamed, "TZID"},
        // Broken or endless zones are read without harm.
        {"BEGIN:VTIMEZONE\r\nBEGIN:STANDARD\r\nTZOFFSETTO:+99999\r\n", "TZID"},
        {std::string("BEGIN:VTIMEZONE\r\n") + std::string(2000, 'A'), "TZID"},
        {"", ""},
    };
    for (const auto& c : cases) {
        TvTimeZone zone;
        // An old name must not survive: the row with an empty zone field expects an empty TZID.
        zone.TZID = "stale";
        TInterval got;
        EXPECT_TRUE(ParseIntervalSpec(D + "-" + D + ";;" + URLEncodeStrict(c.ZoneText), nullptr, nullptr, &zone, got));
        EXPECT_EQ(zone.TZID, c.TZID) << c.ZoneText;
        // The day stays d although midnight in Tokyo is 15:00 UTC on the day before, because
        // without use_tzid the zone is handed back but does not shift the window.
        EXPECT_EQ(got.StartDay, d);
    }
}

// Ends are exclusive: an event ending at minute 480 misses a window starting at 480, while one
// ending at 481 meets it. An event of no length at the window's start still counts.
TEST(EventInInterval, DayAndTimedWindows) {
    testing::TTestZone server("UTC0");
    const int32_t d = JDay(2024, 3, 5);
    const TInterval days{d, d + 2, -1, -1};
    const TInterval hours{d, d, 8 * 60, 10 * 60};
    const TvTimeZone tokyo = ZoneOf(TokyoText);
    const struct {
        const char* What;
        TInterval Window;
        int32_t StartDay, EndDay, StartMinutes, EndMinutes;
        // "F" marks a floating event, whose times are read in the zone passed and converted to
        // server time: 17:00 in Tokyo is 1020 - 540 = 480, the window's first minute. "Z" times
        // are compared unshifted, even though the loop passes the Tokyo zone for them too.
        const char* Format;
        bool Meets;
    } cases[] = {
        {"starts inside the days", days, d + 1, d + 1, -1, -1, "", true},
        {"starts on the last day", days, d + 2, d + 5, 600, 60, "", true},
        {"starts after", days, d + 3, d + 3, -1, -1, "", false},
        {"ends at minute 0 of the first day", days, d - 3, d, 600, 0, "", false},
        {"ends at minute 1 of the first day", days, d - 3, d, 600, 1, "", true},
        {"spans the window", days, d - 3, d + 9, -1, -1, "", true},
        {"ended the day before", days, d - 3, d - 1, -1, 1439, "", false},
        {"inside the hours", hours, d, d, 9 * 60, 9 * 60 + 30, "Z", true},
        {"ends when the window starts", hours, d, d, 7 * 60, 8 * 60, "Z", false},
        {"starts when the window ends", hours, d, d, 10 * 60, 11 * 60, "Z", false},
        {"ends a minute into it", hours, d, d, 7 * 60, 8 * 60 + 1, "Z", true},
        {"covers it", hours, d - 1, d + 1, 0, 0, "Z", true},
        {"starts on the window's start", hours, d, d, 8 * 60, 8 * 60, "Z", true},
        {"floating 17:00 in Tokyo is 08:00 here", hours, d, d, 17 * 60, 17 * 60 + 30, "F", true},
        {"floating 09:00 in Tokyo is midnight here", hours, d, d, 9 * 60, 9 * 60 + 30, "F", false},
        {"a reversed window meets nothing", TInterval{d + 2, d, 0, 0}, d + 1, d + 1, 60, 120, "Z", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EventInInterval(c.Window, c.StartDay, c.EndDay, c.StartMinutes, c.EndMinutes, c.Format, &tokyo),
                  c.Meets)
            << c.What;
    // Without a zone a floating event is taken as it is.
    EXPECT_TRUE(EventInInterval(hours, d, d, 9 * 60, 9 * 60 + 30, "F", nullptr));
}

}  // namespace
}  // namespace corvane
