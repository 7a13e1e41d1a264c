// Event times moved between the server's, the session's and the item's own
// zone, checked against libical's zone offsets under injected server zones.
#include "groupware/GWEventTimeZones.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "IcalZones.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWIntervals.h"
#include "groupware/GWTimeZones.h"
#include "lib/SystemDates.h"
#include "lib/URLParts.h"
#include "support/TempFolder.h"
#include "support/TestZone.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitValues.h"

namespace corvane {
namespace {

const std::vector<std::string> ZonePlaces = {"Europe/Berlin", "America/New_York", "Australia/Sydney",
                                             "Asia/Kolkata", "America/Los_Angeles", "Africa/Abidjan"};

class GWEventTimeZonesTest : public ::testing::Test {
protected:
    static TvTimeZone Zone(const char* TZID) { return testing::TIcalZoneTable::Zone(TZID); }
    testing::TIcalZoneTable Zones{ZonePlaces};
};

int32_t JDay(int Y, int M, int D) { return DateToJulianDay(EncodeDate(Y, M, D)); }

using testing::IcalConvert;

TEventResultRow EventRow(const char* ID, int32_t StartDay, int32_t StartMinutes, int32_t EndDay,
                         int32_t EndMinutes) {
    return {{"EVN_ID", "EvnStartDate", "EvnStartTime", "EvnEndDate", "EvnEndTime"},
            {ID, std::to_string(StartDay), std::to_string(StartMinutes), std::to_string(EndDay),
             std::to_string(EndMinutes)}};
}

std::string TZOnly(std::string_view) { return {}; }

TEST_F(GWEventTimeZonesTest, ServerTimesReachEachSessionZoneAsLibicalConvertsThem) {
    const struct {
        const char* What;
        const char* Rule;
        const char* Place;  // the server zone's twin among libical's zones
    } servers[] = {
        {"east", "CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"},
        {"west", "PST8PDT,M3.2.0,M11.1.0", "America/Los_Angeles"},
        {"southern", "AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney"},
        {"+05:30", "IST-5:30", "Asia/Kolkata"},
    };
    const struct {
        int M, D, H, Mi;
    } moments[] = {{1, 15, 12, 0}, {7, 15, 12, 0}, {3, 20, 23, 45}, {11, 3, 0, 30}, {10, 1, 9, 15}};
    for (const auto& s : servers) {
        testing::TTestZone server(s.Rule);
        for (const char* session : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata"}) {
            const TvTimeZone sessionZone = Zone(session);
            for (const auto& m : moments) {
                const int32_t day = JDay(2024, m.M, m.D);
                const int32_t minutes = m.H * 60 + m.Mi;
                int32_t expectedDay = 0, expectedMinutes = 0;
                IcalConvert(s.Place, session, 2024, m.M, m.D, m.H, m.Mi, expectedDay, expectedMinutes);
                TItemZoneCache cache(TZOnly);
                TEventResultRow row = EventRow("e1", day, minutes, day, minutes);
                ShiftOutgoingEventTimes(row, "Z", 0, false, sessionZone, cache);
                const std::string where = std::string(s.What) + " to " + session + " at " + std::to_string(m.M) +
                                          "/" + std::to_string(m.D) + " " + std::to_string(minutes);
                EXPECT_EQ(row.Fields[1], std::to_string(expectedDay)) << where;
                EXPECT_EQ(row.Fields[2], std::to_string(expectedMinutes)) << where;
                // Sent back by that session, the time is stored as it was.
                std::string params = "EvnStartDate=" + row.Fields[1] + "&EvnStartTime=" + row.Fields[2] + "&";
                ShiftIncomingEventTimes(params, "Z", sessionZone);
                EXPECT_EQ(QueryParameter("EvnStartDate", params), std::to_string(day)) << where;
                EXPECT_EQ(QueryParameter("EvnStartTime", params), std::to_string(minutes)) << where;
            }
        }
    }
}

// Whether wall-clock Y-M-D H:Mi of Place is skipped or comes twice when
// the clocks change: which instant such a time means is a choice, not a
// fault, so the sweep below leaves it out.
bool IcalSkippedOrRepeated(const char* Place, int Y, int M, int D, int H, int Mi) {
    icaltimezone* zone = icaltimezone_get_builtin_timezone(Place);
    const int before = testing::IcalOffsetAtLocal(Place, Y, M, D, H - 1, Mi);
    const int after = testing::IcalOffsetAtLocal(Place, Y, M, D, H + 1, Mi);
    if (before == after) return false;
    int found = 0;
    for (const int offset : {before, after}) {
        icaltimetype t = testing::IcalWallTime(Y, M, D, H, Mi);
        icaltime_adjust(&t, 0, 0, 0, -offset);
        icaltimezone_convert_time(&t, icaltimezone_get_utc_timezone(), zone);
        if (t.hour == H && t.minute == Mi) ++found;
    }
    return found != 1;
}

TEST_F(GWEventTimeZonesTest, EveryQuarterHourOfTheChangeDaysReachesTheSessionAsLibicalConvertsIt) {
    // The days on which one of the zones changes, and the days before:
    // within hours of a change the target's offset must be the one in force
    // at the instant, and a time exactly at midnight is the next day's 00:00.
    const struct {
        const char* Rule;
        const char* Place;
    } servers[] = {{"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin"},
                   {"PST8PDT,M3.2.0,M11.1.0", "America/Los_Angeles"},
                   {"AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney"},
                   {"IST-5:30", "Asia/Kolkata"}};
    const int days[][2] = {{3, 9}, {3, 10}, {3, 31}, {4, 6}, {4, 7}, {10, 6}, {10, 26}, {10, 27}, {11, 2}, {11, 3}};
    for (const auto& s : servers) {
        testing::TTestZone server(s.Rule);
        TvTimeZone local;
        GetLocalVersitTimeZone(local);
        for (const char* session : {"Europe/Berlin", "America/Los_Angeles", "Australia/Sydney", "Asia/Kolkata",
                                    "America/New_York"}) {
            const TvTimeZone sessionZone = Zone(session);
            int wrong = 0;
            std::string first;
            for (const auto& d : days) {
                for (int m = 0; m < 1440; m += 15) {
                    if (IcalSkippedOrRepeated(s.Place, 2024, d[0], d[1], m / 60, m % 60)) continue;
                    int32_t expectedDay = 0, expectedMinutes = 0;
                    IcalConvert(s.Place, session, 2024, d[0], d[1], m / 60, m % 60, expectedDay, expectedMinutes);
                    int32_t day = JDay(2024, d[0], d[1]), minutes = m;
                    ConvertZoneDayMinutes(day, minutes, local, sessionZone);
                    if (day == expectedDay && minutes == expectedMinutes) continue;
                    if (wrong++ == 0)
                        first = std::to_string(d[0]) + "/" + std::to_string(d[1]) + " " + std::to_string(m) + " gave " +
                                std::to_string(day) + " " + std::to_string(minutes) + " for " +
                                std::to_string(expectedDay) + " " + std::to_string(expectedMinutes);
                }
            }
            EXPECT_EQ(wrong, 0) << s.Place << " to " << session << ", first " << first;
        }
    }
}

TEST_F(GWEventTimeZonesTest, ATimeTheChangeSkipsStaysAsItIsBetweenZonesOfTheSameRules) {
    // The server's zone and the same place's zone from the table, both ways;
    // the time lies in the hour that the change to daylight time skips.
    const struct {
        const char* Rule;
        const char* Place;
        int M, D;
    } cases[] = {{"CET-1CEST,M3.5.0,M10.5.0/3", "Europe/Berlin", 3, 31},
                 {"PST8PDT,M3.2.0,M11.1.0", "America/Los_Angeles", 3, 10},
                 {"AEST-10AEDT,M10.1.0,M4.1.0/3", "Australia/Sydney", 10, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Place);
        testing::TTestZone server(c.Rule);
        TvTimeZone local;
        GetLocalVersitTimeZone(local);
        ASSERT_TRUE(IcalSkippedOrRepeated(c.Place, 2024, c.M, c.D, 2, 30));
        for (const bool toServer : {true, false}) {
            int32_t day = JDay(2024, c.M, c.D), minutes = 150;
            ConvertZoneDayMinutes(day, minutes, toServer ? Zone(c.Place) : local, toServer ? local : Zone(c.Place));
            EXPECT_EQ(std::to_string(day) + " " + std::to_string(minutes),
                      std::to_string(JDay(2024, c.M, c.D)) + " 150");
        }
    }
}

TEST_F(GWEventTimeZonesTest, ZonesChangingAtAnotherTimeOfDayAreNotTakenForTheSame) {
    // New York's rules changed at midnight instead of 02:00: the same offsets
    // and days, so 01:00 on the change day is already daylight time there.
    const TvTimeZone newYork = Zone("America/New_York");
    TvTimeZone midnight = newYork;
    midnight.Standard.DTStart = std::trunc(midnight.Standard.DTStart);
    midnight.Daylight.DTStart = std::trunc(midnight.Daylight.DTStart);
    int32_t day = JDay(2024, 3, 10), minutes = 60;
    ConvertZoneDayMinutes(day, minutes, newYork, midnight);
    EXPECT_EQ(std::to_string(day) + " " + std::to_string(minutes), std::to_string(JDay(2024, 3, 10)) + " 120");
}

TEST_F(GWEventTimeZonesTest, AddedColumnsReportTheItemsOwnZone) {
    testing::TTestZone server("CET-1CEST,M3.5.0,M10.5.0/3");
    const int32_t day = JDay(2024, 1, 15);
    TvTimeZone local;
    GetLocalVersitTimeZone(local);
    {
        // A "Z" item read by a session in the server's zone: nothing moves.
        TItemZoneCache cache(TZOnly);
        TEventResultRow row = EventRow("e1", day, 600, day, 660);
        ShiftOutgoingEventTimes(row, "Z", 0, true, local, cache);
        // The server's zone has no listed name; the listed zone of the same
        // rules names it.
        const std::vector<std::string> expected = {"e1",  std::to_string(day), "600", std::to_string(day),
                                                   "660", std::to_string(day), "600", std::to_string(day),
                                                   "660", "Europe%2FBerlin"};
        EXPECT_EQ(row.Fields, expected);
        const std::vector<std::string> header = {"EVN_ID",         "EvnStartDate",   "EvnStartTime",
                                                 "EvnEndDate",     "EvnEndTime",     "_TZEvnStartDate",
                                                 "_TZEvnStartTime", "_TZEvnEndDate", "_TZEvnEndTime",
                                                 "_TZID"};
        EXPECT_EQ(row.Header, header);
    }
    {
        // An "L" item kept in New York, read from Kolkata: the main columns
        // in the session's zone, the added ones in the item's.
        TItemZoneCache cache(TZOnly);
        cache.Put("e2", TimeZoneToVersit(Zone("America/New_York"), vf8bit));
        TEventResultRow row = EventRow("e2", day, 600, day, 660);  // 10:00 CET
        ShiftOutgoingEventTimes(row, "L", 0, true, Zone("Asia/Kolkata"), cache);
        ASSERT_EQ(row.Fields.size(), 10u);
        EXPECT_EQ(row.Fields[2], std::to_string(14 * 60 + 30));  // 14:30 IST
        EXPECT_EQ(row.Fields[6], std::to_string(4 * 60));        // 04:00 EST
        EXPECT_EQ(row.Fields[8], std::to_string(5 * 60));
        EXPECT_EQ(row.Fields[9], "America%2FNew_York");
    }
    {
        // A zone given only by rules takes the name of the listed zone with
        // the same rules.
        TvTimeZone imported = Zone("Europe/Berlin");
        imported.TZID = "W. Europe Standard Time";
        TItemZoneCache cache(TZOnly);
        cache.Put("e3", TimeZoneToVersit(imported, vf8bit));
        TEventResultRow row = EventRow("e3", day, 600, day, 660);
        ShiftOutgoingEventTimes(row, "L", 0, true, local, cache);
        EXPECT_EQ(row.Fields.back(), "Europe%2FBerlin");
    }
}

TEST_F(GWEventTimeZonesTest, OccurrencesKeepTheSeriesWallClockTimeAcrossADaylightChange) {
    // Server without daylight saving; a weekly series defined in New York at
    // 09:00 EST, stored as 14:00 server time.
    testing::TTestZone server("UTC0");
    const TvTimeZone newYork = Zone("America/New_York");
    const std::string zoneText = TimeZoneToVersit(newYork, vf8bit);
    const int32_t start = JDay(2024, 1, 10), summer = JDay(2024, 7, 10);
    TItemZoneCache cache(TZOnly);
    cache.Put("w1", zoneText);

    int32_t startDay = summer, startMinutes = 14 * 60, endDay = summer, endMinutes = 15 * 60;
    ShiftOccurrenceTimes("w1", start, 14 * 60, start, 15 * 60, cache, startDay, startMinutes, endDay, endMinutes);
    EXPECT_EQ(startDay, summer);
    EXPECT_EQ(startMinutes, 13 * 60);  // 09:00 EDT
    EXPECT_EQ(endMinutes, 14 * 60);
    int32_t expectedDay = 0, expectedMinutes = 0;
    IcalConvert("America/New_York", "Africa/Abidjan", 2024, 7, 10, 9, 0, expectedDay, expectedMinutes);
    EXPECT_EQ(startMinutes, expectedMinutes);

    // On the series' own day, or for an item in the server's rules, nothing
    // moves.
    startDay = start;
    startMinutes = 14 * 60;
    ShiftOccurrenceTimes("w1", start, 14 * 60, start, 15 * 60, cache, startDay, startMinutes, endDay, endMinutes);
    EXPECT_EQ(startMinutes, 14 * 60);
    cache.Put("w2", "");
    startDay = summer;
    ShiftOccurrenceTimes("w2", start, 14 * 60, start, 15 * 60, cache, startDay, startMinutes, endDay, endMinutes);
    EXPECT_EQ(startMinutes, 14 * 60);

    // Listed with the occurrence's day, the added columns hold the series'
    // wall-clock time in the item's zone.
    TEventResultRow row = EventRow("w1", start, 14 * 60, start, 15 * 60);
    ShiftOutgoingEventTimes(row, "L", summer, true, newYork, cache);
    ASSERT_EQ(row.Header.size(), 9u);
    EXPECT_EQ(row.Header[5], "_TZExpEvnStartDate");
    EXPECT_EQ(row.Fields[5], std::to_string(summer));
    EXPECT_EQ(row.Fields[6], std::to_string(9 * 60));
    EXPECT_EQ(row.Fields[8], std::to_string(10 * 60));
}

TEST_F(GWEventTimeZonesTest, OccurrencesNearMidnightKeepTheirDayAcrossADaylightChange) {
    // Seen in the item's zone, the occurrence's time may fall on the other
    // side of midnight from the series' time: the correction is the short
    // way round, never most of a day.
    const struct {
        const char* ServerRule;
        const char* ServerPlace;
        const char* Item;
        int SeriesMonth, SeriesDay, OccurrenceMonth, OccurrenceDay;
        int H, Mi;  // the series' wall-clock start in the item's zone
    } cases[] = {
        {"UTC0", "Africa/Abidjan", "America/New_York", 7, 10, 12, 11, 0, 30},
        {"UTC0", "Africa/Abidjan", "America/New_York", 1, 10, 7, 10, 23, 30},
        {"UTC0", "Africa/Abidjan", "Australia/Sydney", 1, 10, 7, 10, 0, 15},
        {"UTC0", "Africa/Abidjan", "Australia/Sydney", 7, 10, 1, 8, 23, 45},
        {"IST-5:30", "Asia/Kolkata", "Europe/Berlin", 1, 10, 7, 10, 23, 30},
        {"IST-5:30", "Asia/Kolkata", "Europe/Berlin", 7, 10, 12, 11, 0, 30},
    };
    for (const auto& c : cases) {
        testing::TTestZone server(c.ServerRule);
        const std::string where = std::string(c.Item) + " from " + c.ServerPlace + " " +
                                  std::to_string(c.SeriesMonth) + "/" + std::to_string(c.SeriesDay) + " " +
                                  std::to_string(c.H) + ":" + std::to_string(c.Mi);
        TItemZoneCache cache(TZOnly);
        cache.Put("n1", TimeZoneToVersit(Zone(c.Item), vf8bit));
        int32_t seriesDay = 0, seriesMinutes = 0;
        IcalConvert(c.Item, c.ServerPlace, 2024, c.SeriesMonth, c.SeriesDay, c.H, c.Mi, seriesDay, seriesMinutes);
        // The expansion hands over the occurrence at the series' stored
        // server time on the day that rule step gives.
        const int32_t step = JDay(2024, c.OccurrenceMonth, c.OccurrenceDay) - JDay(2024, c.SeriesMonth, c.SeriesDay);
        int32_t startDay = seriesDay + step, startMinutes = seriesMinutes;
        int32_t endDay = startDay, endMinutes = startMinutes;
        ShiftOccurrenceTimes("n1", seriesDay, seriesMinutes, seriesDay, seriesMinutes, cache, startDay, startMinutes,
                             endDay, endMinutes);
        int32_t expectedDay = 0, expectedMinutes = 0;
        IcalConvert(c.Item, c.ServerPlace, 2024, c.OccurrenceMonth, c.OccurrenceDay, c.H, c.Mi, expectedDay,
                    expectedMinutes);
        EXPECT_EQ(startDay, expectedDay) << where;
        EXPECT_EQ(startMinutes, expectedMinutes) << where;
        EXPECT_EQ(endDay, expectedDay) << where;
        EXPECT_EQ(endMinutes, expectedMinutes) << where;
    }
}

TEST_F(GWEventTimeZonesTest, IncomingTimesPreferTheZoneColumnsAndTheNamedZone) {
    testing::TTestZone server("UTC0");
    const int32_t day = JDay(2024, 1, 15);
    const std::string D = std::to_string(day);
    const struct {
        const char* What;
        std::string Params;
        const char* Format;
        int32_t StartMinutes;
        int32_t EndMinutes;
    } cases[] = {
        {"plain values in the session's zone (New York)",
         "EvnStartDate=" + D + "&EvnStartTime=600&EvnEndDate=" + D + "&EvnEndTime=660&", "", 900, 960},
        {"the _TZ values win over the plain ones",
         "EvnStartDate=" + D + "&EvnStartTime=1&_TZEvnStartDate=" + D + "&_TZEvnStartTime=600&EvnEndDate=" + D +
             "&EvnEndTime=660&",
         "L", 900, 960},
        {"_TZID names the caller's zone", "_TZID=Asia%2FKolkata&EvnStartDate=" + D + "&EvnStartTime=600&EvnEndDate=" +
                                              D + "&EvnEndTime=660&",
         "L", 270, 330},
        {"format Z ignores _TZID", "_TZID=Asia%2FKolkata&EvnStartDate=" + D + "&EvnStartTime=600&EvnEndDate=" + D +
                                       "&EvnEndTime=660&",
         "Z", 900, 960},
        {"an unknown _TZID leaves the session's zone",
         "_TZID=Mars%2FOlympus&EvnStartDate=" + D + "&EvnStartTime=600&EvnEndDate=" + D + "&EvnEndTime=660&", "",
         900, 960},
    };
    for (const auto& c : cases) {
        std::string params = c.Params;
        ShiftIncomingEventTimes(params, c.Format, Zone("America/New_York"));
        EXPECT_EQ(QueryParameter("EvnStartDate", params), D) << c.What;
        EXPECT_EQ(QueryParameter("EvnStartTime", params), std::to_string(c.StartMinutes)) << c.What;
        EXPECT_EQ(QueryParameter("EvnEndTime", params), std::to_string(c.EndMinutes)) << c.What;
    }
    // Without times nothing is added.
    std::string params = "EvnTitle=x&";
    ShiftIncomingEventTimes(params, "", Zone("America/New_York"));
    EXPECT_EQ(params, "EvnTitle=x&");
}

int ZoneReads = 0;
std::string CountingReader(std::string_view ItemID) {
    ++ZoneReads;
    return ItemID == "with" ? "BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n" : "";
}

TEST_F(GWEventTimeZonesTest, TheZoneCacheReadsEachItemOnceAlsoWhenItHasNoZone) {
    ZoneReads = 0;
    TItemZoneCache cache(CountingReader);
    EXPECT_NE(GetItemTimeZoneText("with", cache), "");
    EXPECT_EQ(GetItemTimeZoneText("without", cache), "");
    EXPECT_NE(GetItemTimeZoneText("with", cache), "");
    EXPECT_EQ(GetItemTimeZoneText("without", cache), "");
    EXPECT_EQ(ZoneReads, 2);
}

// The item's zone comes from its "tz" attribute, whatever others it has.
class ItemZoneAttributeTest : public ::testing::TestWithParam<testing::TGWBackend>,
                              protected testing::TGWSessionFixture {
protected:
    void SetUp() override { SetUpDatabase(GetParam()); }
    void TearDown() override { TearDownDatabase(); }
};

TEST_P(ItemZoneAttributeTest, TheTzAttributeIsReadOncePerItem) {
    TGWSessionRef session = CreateGWSession();
    ASSERT_TRUE(session);
    session->OwnerID = "o1";
    const std::string zone = testing::IcalZoneCalendar({"America/New_York"});  // several chunks long
    std::string id;
    WriteItemAttribute(*session, "e1", "x", id, {}, "X-OTHER", "not a zone");
    ASSERT_FALSE(id.empty());
    WriteItemAttribute(*session, "e1", "tz", id, {}, "", zone);
    ASSERT_FALSE(id.empty());
    TItemZoneCache cache;
    EXPECT_EQ(GetItemTimeZoneText("e1", cache), zone);
    EXPECT_EQ(GetItemTimeZoneText("e2", cache), "");
    // Cached: a zone written afterwards is not seen by this listing.
    WriteItemAttribute(*session, "e2", "tz", id, {}, "", zone);
    EXPECT_EQ(GetItemTimeZoneText("e2", cache), "");
    TItemZoneCache fresh;
    EXPECT_EQ(GetItemTimeZoneText("e2", fresh), zone);
}

INSTANTIATE_TEST_SUITE_P(Databases, ItemZoneAttributeTest,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

TEST(ResultLine, SplitsAndJoins) {
    EXPECT_EQ(SplitResultLine("a&b%26c&&d&"), (std::vector<std::string>{"a", "b%26c", "", "d"}));
    EXPECT_EQ(SplitResultLine("a&b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(SplitResultLine("").empty());
    EXPECT_EQ(JoinResultLine({"a", "", "b"}), "a&&b&");
}

}  // namespace
}  // namespace corvane
