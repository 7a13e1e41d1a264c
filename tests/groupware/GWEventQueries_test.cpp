// Interval listings of event folders: occurrences of the stored rules
// against libical's iterator, exceptions and replacements, long events that
// began before the window, privacy of occurrences, the row limit and
// holidays, hostile windows, and the next start of an event.
#include "groupware/GWEventQueries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "GWSessionHelpers.h"
#include "IcalZones.h"
#include "ResultColumns.h"
#include "RecurrenceOracle.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWEvents.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWIntervals.h"
#include "lib/SystemDates.h"
#include "platform/DateTime.h"
#include "support/TestZone.h"

namespace corvane {
namespace {

using testing::MakeSession;
using testing::Open;
using testing::TGWBackend;
using testing::Day;
using testing::Rule;

int32_t J(TDateTime D) { return DateToJulianDay(D); }
std::string N(int64_t Value) { return std::to_string(Value); }
std::string Window(int32_t First, int32_t Last, const std::string& Options = {}) {
    return N(First) + "-" + N(Last) + (Options.empty() ? "" : ";;;;" + Options);
}

// The rule as the columns a client writes.
std::string RuleParams(const TRecurrenceRule& R) {
    return "RcrDayRepetition=" + N(R.RcrDayRepetition) + "&RcrDayOfWeekNumber=" + N(R.RcrDayOfWeekNumber) +
           "&RcrWeekRepetition=" + N(R.RcrWeekRepetition) + "&RcrWeekOfMonthNumber=" + N(R.RcrWeekOfMonthNumber) +
           "&RcrMonthRepetition=" + N(R.RcrMonthRepetition) + "&RcrMonthOfYearNumber=" +
           N(R.RcrMonthOfYearNumber) + "&RcrYearRepetition=" + N(R.RcrYearRepetition) + "&";
}

// Jo (o1, own group g1) and Al (o2, own group g2), each a session with the
// own group as its first entry.
class GWEventQueriesTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        InitGWEventsUnit();
        Jo = MakeSession("o1", "jo@example.com", "g1");
        Al = MakeSession("o2", "al@example.com", "g2");
        ASSERT_TRUE(Jo && Al);
        Cal = Open(*Jo, "g1", "Calendar", 2, "E", true);
    }
    void TearDown() override {
        SetIntervalHolidaysHook(nullptr);
        FiniGWEventsUnit();
        Jo.Reset();
        Al.Reset();
        TearDownDatabase();
    }
    static std::string AddEvent(const std::string& Entry, const std::string& Params, const std::string& Rule = {}) {
        const std::string id = AddEventInfo(Entry, Params, "", "", Rule);
        EXPECT_FALSE(id.empty()) << Params << " " << GetLastDBError();
        return id;
    }
    // A whole-day event from day First to day Last.
    static std::string AddWholeDays(const std::string& Entry, const std::string& Title, int32_t First, int32_t Last) {
        return AddEvent(Entry, "EvnTitle=" + Title + "&EvnStartDate=" + N(First) + "&EvnStartTime=-1&EvnEndDate=" +
                                   N(Last) + "&EvnEndTime=-1&");
    }
    // An event from Start (minutes) to End on the days given, recurring by
    // RuleText (rule columns); its rule id in RuleID.
    static std::string AddSeries(const std::string& Entry, const std::string& Title, int32_t StartDay,
                                 int32_t EndDay, const std::string& RuleText, std::string* RuleID = nullptr,
                                 const std::string& Extra = {}) {
        const std::string id = AddEvent(Entry, "EvnTitle=" + Title + "&EvnStartDate=" + N(StartDay) +
                                                   "&EvnStartTime=540&EvnEndDate=" + N(EndDay) +
                                                   "&EvnEndTime=600&" + Extra);
        const std::string rule = SetEventRecurrence(Entry, id, RuleText, "");
        EXPECT_FALSE(rule.empty()) << RuleText << " " << GetLastDBError();
        if (RuleID) *RuleID = rule;
        return id;
    }

    TGWSessionRef Jo, Al;
    std::string Cal;
};

// ---- Occurrences against libical ---------------------------------------------------------

TEST_P(GWEventQueriesTest, OccurrenceDaysEqualLibicalOverAWeekAMonthAndAYear) {
    struct TListed {
        std::string RRule;
        TRecurrenceRule R;
        TDateTime Start;
        int32_t Count;
        TDateTime Until;
    };
    std::vector<TListed> rules;
    for (const auto& c : testing::OracleCases) rules.push_back({c.RRule, c.R, c.Start, 0, 0});
    using testing::Tu;
    using testing::Th;
    const std::vector<TListed> bounded = {
        // Counted from ten years back: the count runs from the series
        // start, not from the window.
        {"FREQ=DAILY;INTERVAL=3;COUNT=1230", Rule(3, 0, 0, 0, 0, 0, 0), Day(2014, 2, 3), 1230, 0},
        {"FREQ=WEEKLY;BYDAY=TU,TH;WKST=SU;COUNT=1060", Rule(0, Tu | Th, 1, 0, 0, 0, 0), Day(2014, 1, 2), 1060, 0},
        {"FREQ=MONTHLY;BYDAY=2TU;COUNT=123", Rule(0, Tu, 0, 2, 1, 0, 0), Day(2014, 1, 14), 123, 0},
        {"FREQ=YEARLY;COUNT=11", Rule(0, 0, 0, 0, 0, 0, 0), Day(2014, 6, 30), 11, 0},
        {"FREQ=YEARLY;COUNT=10", Rule(0, 0, 0, 0, 0, 0, 0), Day(2014, 6, 30), 10, 0},
        // End dates.
        {"FREQ=DAILY;UNTIL=20240220T235959", Rule(1, 0, 0, 0, 0, 0, 0), Day(2023, 11, 20), 0, Day(2024, 2, 20)},
        {"FREQ=WEEKLY;INTERVAL=2;WKST=SU;UNTIL=20240710T235959", Rule(0, 0, 2, 0, 0, 0, 0), Day(2023, 11, 22), 0,
         Day(2024, 7, 10)},
        {"FREQ=MONTHLY;BYMONTHDAY=15;UNTIL=20240101T235959", Rule(15, 0, 0, 0, 1, 0, 0), Day(2014, 5, 15), 0,
         Day(2024, 1, 1)},
    };
    rules.insert(rules.end(), bounded.begin(), bounded.end());
    std::map<std::string, const TListed*> byEvent;
    for (const TListed& r : rules) {
        std::string params = RuleParams(r.R);
        if (r.Count) params += "RcrCount=" + N(r.Count) + "&";
        if (r.Until != 0) params += "RcrEndDate=" + N(J(r.Until)) + "&";
        byEvent[AddSeries(Cal, "r", J(r.Start), J(r.Start), params)] = &r;
    }
    const struct {
        const char* Name;
        TDateTime First;
        TDateTime Last;
    } windows[] = {
        {"week", Day(2024, 2, 25), Day(2024, 3, 2)},
        {"month", Day(2024, 2, 1), Day(2024, 2, 29)},
        {"year", Day(2024, 1, 1), Day(2024, 12, 31)},
    };
    for (const auto& w : windows) {
        const std::string result = GetEventListInterval(Cal, Window(J(w.First), J(w.Last)), "", "");
        ASSERT_FALSE(result.empty()) << w.Name << " " << GetLastDBError();
        std::map<std::string, std::vector<int64_t>> listed;
        for (const TContactColumns& row : ReadContactRows(result)) {
            EXPECT_EQ(row.at("evnenddate"), row.at("evnstartdate"));
            EXPECT_EQ(row.at("evnstarttime") + "-" + row.at("evnendtime"), "540-600");
            listed[row.at("evn_id")].push_back(std::stoll(row.at("evnstartdate")));
        }
        for (const auto& [id, r] : byEvent) {
            std::vector<int64_t> days = listed[id];
            std::sort(days.begin(), days.end());
            std::vector<int64_t> expected;
            for (int64_t d : testing::IcalDays(r->RRule, r->Start, static_cast<int64_t>(w.First),
                                               static_cast<int64_t>(w.Last)))
                expected.push_back(J(static_cast<TDateTime>(d)));
            EXPECT_EQ(days, expected) << r->RRule << " over a " << w.Name;
        }
    }
}

// ---- The listing's ceiling ------------------------------------------------------------------

// A window over every year a series can reach: without "max", and with a
// "max" above the ceiling, the rows and the text the expansion builds stop
// at the ceiling, as a "max" would stop them; the rows come from the start.
// The ceilings are lowered for the test; the defaults work alike.
TEST_P(GWEventQueriesTest, ListingsStopAtTheRowAndTextCeilingWithOrWithoutMax) {
    struct TCeilings {
        TCeilings(int32_t Rows, int64_t Text) { SetIntervalCeilingsForTesting(Rows, Text); }
        ~TCeilings() { SetIntervalCeilingsForTesting(0, 0); }
    };
    const int32_t first = J(Day(1, 1, 1)), last = J(Day(9999, 12, 31)), start = J(Day(1900, 1, 1));
    const std::string daily = AddSeries(Cal, "Daily", start, start, "RcrDayRepetition=1&");
    {
        const TCeilings ceilings(300, 1 << 20);
        for (const std::string& options : {std::string(), std::string("max=1000")}) {
            const std::vector<TContactColumns> rows = ReadContactRows(
                GetEventListInterval(Cal, Window(first, last, options), "EVN_ID = '" + daily + "'", ""));
            ASSERT_EQ(rows.size(), 300u) << options;
            EXPECT_EQ(rows.front().at("evnstartdate"), N(start));
            EXPECT_EQ(rows.back().at("evnstartdate"), N(start + 299));
        }
        // A smaller "max" still cuts first.
        EXPECT_EQ(ReadContactRows(GetEventListInterval(Cal, Window(first, last, "max=10"), "", "")).size(), 10u);
    }
    // Long rows stop at the text ceiling before the row ceiling.
    const TCeilings ceilings(0, 16 * 1024);
    const std::string title(200, 'x');
    const std::string wide = AddSeries(Cal, title, start, start, "RcrDayRepetition=1&");
    const std::string result = GetEventListInterval(Cal, Window(first, last), "EVN_ID = '" + wide + "'", "");
    EXPECT_LE(result.size(), 17u * 1024);
    EXPECT_GT(result.size(), 8u * 1024);
}

// ---- Exceptions, replacements, long events ------------------------------------------------

TEST_P(GWEventQueriesTest, ExceptionsRemoveOccurrencesAndReplacementsAreTheirOwnRows) {
    // The window: Sunday 2024-03-03 to Saturday 2024-03-09.
    const int32_t sun = J(Day(2024, 3, 3)), sat = sun + 6;
    std::string daily, weekend, long4;
    // Daily from a fortnight back; the Tuesday removed, Thursday's moved to
    // the afternoon by a replacement event.
    AddSeries(Cal, "Daily", sun - 12, sun - 12, "RcrDayRepetition=1&", &daily);
    ASSERT_FALSE(AddRecurrenceException(Cal, daily, "ExpDate=" + N(sun + 2) + "&", "").empty());
    const std::string moved = AddEvent(Cal,
                                       "EvnTitle=Moved&EvnStartDate=" + N(sun + 4) + "&EvnStartTime=840&EvnEndDate=" +
                                           N(sun + 4) + "&EvnEndTime=900&",
                                       daily);
    ASSERT_FALSE(AddRecurrenceException(Cal, daily, "ExpDate=" + N(sun + 4) + "&ExpEvnID=" + moved + "&", "").empty());
    // Saturday to Sunday weekly: the occurrence that began the day before
    // the window shows.
    AddSeries(Cal, "Weekend", sun - 8, sun - 7, "RcrWeekRepetition=1&", &weekend);
    // Thursday to Sunday weekly, the occurrence that began three days before
    // the window removed by its exception.
    AddSeries(Cal, "Long", sun - 10, sun - 7, "RcrWeekRepetition=1&", &long4);
    ASSERT_FALSE(AddRecurrenceException(Cal, long4, "ExpDate=" + N(sun - 3) + "&", "").empty());

    const std::vector<std::string> names = {"evntitle", "evnstartdate", "evnstarttime", "evnenddate"};
    const auto row = [](const char* Title, int32_t Start, int32_t Minutes, int32_t End) {
        return std::string(Title) + "|" + N(Start) + "|" + N(Minutes) + "|" + N(End);
    };
    std::vector<std::string> expected = {
        row("Daily", sun, 540, sun),         row("Daily", sun + 1, 540, sun + 1), row("Daily", sun + 3, 540, sun + 3),
        row("Daily", sun + 5, 540, sun + 5), row("Daily", sun + 6, 540, sun + 6), row("Moved", sun + 4, 840, sun + 4),
        row("Weekend", sun - 1, 540, sun),   row("Weekend", sat, 540, sat + 1),   row("Long", sun + 4, 540, sat + 1),
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Columns(GetEventListInterval(Cal, Window(sun, sat), "", ""), names), expected);
    // The replacement carries its series' link but is no series itself.
    EXPECT_EQ(Columns(GetEventListInterval(Cal, Window(sun, sat), "EvnTitle = 'Moved'", ""), names),
              std::vector<std::string>{row("Moved", sun + 4, 840, sun + 4)});
    // On the window's first day alone: the weekend that began the day
    // before; the long event's removed occurrence stays away.
    EXPECT_EQ(Columns(GetEventListInterval(Cal, Window(sun, sun), "EvnTitle <> 'Daily'", ""), names),
              std::vector<std::string>{row("Weekend", sun - 1, 540, sun)});
}

TEST_P(GWEventQueriesTest, TheWindowsTimesAndTheCallersFilterNarrowTheOccurrences) {
    const int32_t d = J(Day(2024, 3, 4));
    AddSeries(Cal, "Morning", d - 3, d - 3, "RcrDayRepetition=1&");
    AddSeries(Cal, "Other", d - 3, d - 3, "RcrDayRepetition=1&");
    const std::vector<std::string> names = {"evntitle", "evnstartdate"};
    const struct {
        const char* What;
        std::string Spec;
        const char* Filter;
        std::vector<std::string> Rows;
    } cases[] = {
        {"whole days", Window(d, d + 1), "EvnTitle = 'Morning'", {"Morning|" + N(d), "Morning|" + N(d + 1)}},
        // From 12:00 on the first day to 12:00 on the second: the second
        // morning only.
        {"a timed window", N(d) + ".5-" + N(d + 1) + ".5", "EvnTitle = 'Morning'", {"Morning|" + N(d + 1)}},
        {"no filter", Window(d, d), "", {"Morning|" + N(d), "Other|" + N(d)}},
        {"a filter matching nothing", Window(d, d), "EvnTitle = 'None'", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Columns(GetEventListInterval(Cal, c.Spec, c.Filter, ""), names), c.Rows) << c.What;
}

// Asked for, the rows come in the session's zone, each occurrence at the
// offset of its own day; the window is the session's day.
TEST_P(GWEventQueriesTest, TimedRowsComeInTheSessionsZoneWhenAskedFor) {
    testing::TIcalZoneTable zones({"America/New_York"});
    testing::TTestZone server("UTC0");
    const int32_t winter = J(Day(2024, 1, 15)), summer = J(Day(2024, 7, 15));
    AddSeries(Cal, "Daily", winter - 3, winter - 3, "RcrDayRepetition=1&");
    AddEvent(Cal, "EvnTitle=Plain&EvnStartDate=" + N(winter) + "&EvnStartTime=540&EvnEndDate=" + N(winter) +
                      "&EvnEndTime=600&");
    // A whole day ends at the next midnight.
    AddEvent(Cal, "EvnTitle=Whole&EvnStartDate=" + N(winter) + "&EvnStartTime=-1&EvnEndDate=" + N(winter + 1) +
                      "&EvnEndTime=-1&");
    const std::vector<std::string> names = {"evntitle", "evnstartdate", "evnstarttime", "evnendtime"};
    const std::string w = N(winter), s = N(summer);
    const struct {
        const char* What;
        std::string Spec;
        bool SessionZone;
        std::vector<std::string> Rows;
    } cases[] = {
        {"not asked", Window(winter, winter), true, {"Daily|" + w + "|540|600", "Plain|" + w + "|540|600", "Whole|" + w + "|-1|-1"}},
        // New York is five hours behind in January, four in July.
        {"winter", Window(winter, winter, "use_tzid=1"), true,
         {"Daily|" + w + "|240|300", "Plain|" + w + "|240|300", "Whole|" + w + "|-1|-1"}},
        {"summer", Window(summer, summer, "use_tzid=1"), true, {"Daily|" + s + "|300|360"}},
        {"no session zone", Window(winter, winter, "use_tzid=1"), false,
         {"Daily|" + w + "|540|600", "Plain|" + w + "|540|600", "Whole|" + w + "|-1|-1"}},
    };
    for (const auto& c : cases) {
        Jo->TZ = testing::TIcalZoneTable::Zone("America/New_York");
        Jo->IsTZ = c.SessionZone;
        EXPECT_EQ(Columns(GetEventListInterval(Cal, c.Spec, "", ""), names), c.Rows) << c.What;
    }
}

// ---- Privacy ---------------------------------------------------------------------------

TEST_P(GWEventQueriesTest, OthersPrivateOccurrencesAreMaskedAndConfidentialOnesHidden) {
    const std::string al = Open(*Al, "g2", "Calendar", 2, "E", true);
    const std::string joReader = Open(*Jo, "g2", "Calendar", 1, "E", false);
    const std::string joAdmin = Open(*Jo, "g2", "Calendar", 2, "E", false);
    const int32_t d = J(Day(2024, 3, 4));
    const auto series = [&](const char* Title, const char* Share, int Flags) {
        AddSeries(al, Title, d - 2, d - 2, "RcrDayRepetition=1&", nullptr,
                  std::string("EvnNote=n&EvnShareType=") + Share + "&EvnFlags=" + N(Flags) + "&");
    };
    series("Open", "U", 0);
    series("Private", "P", 0);
    series("Busy", "P", 4);
    series("Secret", "C", 0);
    AddEvent(al, "EvnTitle=Plain&EvnNote=n&EvnShareType=C&EvnStartDate=" + N(d) + "&EvnEndDate=" + N(d) + "&");
    const std::string day = N(d);
    const std::vector<std::string> all = {"Busy|n|" + day, "Open|n|" + day, "Plain|n|" + day, "Private|n|" + day,
                                          "Secret|n|" + day};
    const struct {
        const char* What;
        const std::string* Entry;
        const char* Options;
        std::vector<std::string> Rows;  // title|note|start day
    } cases[] = {
        // Private occurrences keep their busy time only.
        {"reader", &joReader, "", {"Open|n|" + day, "||" + day, "||" + day}},
        {"reader, free/busy", &joReader, "freebusy=1", {"Open|n|" + day, "||" + day}},
        {"administrator", &joAdmin, "freebusy=1", all},
        {"owner", &al, "freebusy=1", all},
    };
    for (const auto& c : cases) {
        std::vector<std::string> rows = Columns(
            GetEventListInterval(*c.Entry, Window(d, d, c.Options), "", "EvnNote"), {"evntitle", "evnnote", "evnstartdate"});
        std::vector<std::string> expected = c.Rows;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rows, expected) << c.What;
    }
}

// A group entry of another owner's group that is no folder lists only the
// events of the folders whose own rights let the session read them: not
// those of a folder shared with nobody, whatever the entry's level.
TEST_P(GWEventQueriesTest, AGroupEntryListsOnlyTheFoldersItsSessionMayRead) {
    const std::string alCal = Open(*Al, "g2", "Calendar", 2, "E", true);
    const std::string alShared = Open(*Al, "g2", "Shared", 2, "E", true);
    Exec("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('r1', 'g2', 'Shared', "
         "'jo@example.com', 0)");
    const int32_t d = J(Day(2024, 3, 4));
    const std::string when = "&EvnStartDate=" + N(d) + "&EvnEndDate=" + N(d) + "&";
    AddEvent(alCal, "EvnTitle=Unshared" + when);
    AddEvent(alShared, "EvnTitle=Shared" + when);
    AddEvent(alShared, "EvnTitle=Private&EvnShareType=P" + when);
    for (const uint32_t level : {0u, 2u}) {
        SCOPED_TRACE("group entry of level " + N(level));
        TGroupRights rights;
        SetGroupRights(rights, level, false);
        const int32_t i = AddGroupSession(*Jo, "g2", "o2", rights);
        Jo->GroupSessions[static_cast<size_t>(i)].GroupType = gtGroup;
        const std::string entry = Jo->GroupSessions[static_cast<size_t>(i)].GroupSessionID;
        // The interval listing keeps others' private rows as busy time, or
        // whole for an entry with administrator rights; the plain listing
        // leaves them out.
        std::vector<std::string> interval = Columns(GetEventListInterval(entry, Window(d, d), "", ""), {"evntitle"});
        std::sort(interval.begin(), interval.end());
        EXPECT_EQ(interval, (std::vector<std::string>{level == 0 ? "" : "Private", "Shared"}));
        EXPECT_EQ(Columns(GetEventList(entry, "", "", "", 0), {"evntitle"}), std::vector<std::string>{"Shared"});
    }
    // The owner's own entry still lists every folder of the group.
    const std::vector<std::string> all = {"Private", "Shared", "Unshared"};
    std::vector<std::string> own = Columns(GetEventList(Al->GroupSessions[0].GroupSessionID, "", "", "", 0), {"evntitle"});
    std::sort(own.begin(), own.end());
    EXPECT_EQ(own, all);
}

// ---- The row limit and holidays ------------------------------------------------------------

const int32_t HolidayDay = 2460374;  // 2024-03-04

void TwoHolidays(TGWSessionObject&, int32_t First, int32_t Last, std::vector<TIntervalHoliday>& Holidays) {
    for (int32_t d : {HolidayDay, HolidayDay + 1})
        if (d >= First && d <= Last) Holidays.push_back({d, 2, "de", "Feiertag", "Holiday", "Berlin"});
}

TEST_P(GWEventQueriesTest, TheRowLimitBoundsOccurrencesAndHolidaysComeOnTop) {
    const int32_t d = HolidayDay;
    ASSERT_EQ(d, J(Day(2024, 3, 4)));
    AddEvent(Cal, "EvnTitle=P1&EvnStartDate=" + N(d) + "&EvnEndDate=" + N(d) + "&EvnStartTime=-1&EvnEndTime=-1&");
    AddEvent(Cal, "EvnTitle=P2&EvnStartDate=" + N(d + 1) + "&EvnEndDate=" + N(d + 1) + "&");
    AddSeries(Cal, "S", d - 5, d - 5, "RcrDayRepetition=1&");
    const struct {
        const char* What;
        std::string Options;
        bool Hook;
        bool NoHolidays;
        const char* Email;
        size_t Events;
        size_t Holidays;
    } cases[] = {
        {"no limit", "", false, false, "jo@example.com", 2 + 7, 0},
        // Occurrences are added while the list holds fewer rows than the
        // limit; plain rows are never cut.
        {"limit 3", "max=3", false, false, "jo@example.com", 3, 0},
        {"limit 1", "max=1", false, false, "jo@example.com", 2, 0},
        {"holidays", "max=3", true, false, "jo@example.com", 3, 2},
        {"holidays left out", "", true, true, "jo@example.com", 9, 0},
        {"the calendar services get none", "", true, false, "calendarservices", 9, 0},
    };
    for (const auto& c : cases) {
        SetIntervalHolidaysHook(c.Hook ? TwoHolidays : nullptr);
        Jo->Email = c.Email;
        const std::string spec = Window(d, d + 6, c.Options);
        const std::string result = c.NoHolidays ? GetEventListIntervalNoHolidays(Cal, spec, "", "")
                                                : GetEventListInterval(Cal, spec, "", "");
        size_t events = 0;
        std::vector<std::string> holidays;
        for (const TContactColumns& r : ReadContactRows(result)) {
            if (r.at("evnclass") != "H") {
                ++events;
                continue;
            }
            holidays.push_back(r.at("evn_id") + "|" + r.at("evntitle") + "|" + r.at("evnstartdate") + "|" +
                               r.at("evnenddate") + "|" + r.at("evnstarttime") + "|" + r.at("evnfolder"));
        }
        EXPECT_EQ(events, c.Events) << c.What;
        ASSERT_EQ(holidays.size(), c.Holidays) << c.What;
        if (c.Holidays) {
            EXPECT_EQ(holidays.front(), "2" + N(d) + "|Feiertag|" + N(d) + "|" + N(d + 1) + "|-1|de") << c.What;
        }
    }
    Jo->Email = "jo@example.com";
}

// Whole days are dates: asked for in the session's zone, the listing of a
// day holds that day's whole-day events, plain, recurring and holidays, and
// none of the day before or after, whether the zone lies west or east of
// the server's.
TEST_P(GWEventQueriesTest, WholeDaysAreTheSessionsOwnDaysInItsZone) {
    testing::TIcalZoneTable zones({"America/New_York", "Australia/Sydney"});
    testing::TTestZone server("UTC0");
    const int32_t d = HolidayDay;
    // Whole days stored both ways: ending on their own day, or at the next
    // midnight.
    AddWholeDays(Cal, "Same", d, d);
    AddWholeDays(Cal, "Before", d - 1, d);
    AddWholeDays(Cal, "After", d + 1, d + 2);
    AddWholeDays(Cal, "AfterSame", d + 1, d + 1);
    AddWholeDays(Cal, "BeforeSame", d - 1, d - 1);
    const std::string daily = AddEvent(Cal, "EvnTitle=Daily&EvnStartDate=" + N(d - 3) +
                                                "&EvnStartTime=-1&EvnEndDate=" + N(d - 3) + "&EvnEndTime=-1&");
    ASSERT_FALSE(SetEventRecurrence(Cal, daily, "RcrDayRepetition=1&", "").empty());
    AddEvent(Cal, "EvnTitle=Timed&EvnStartDate=" + N(d) + "&EvnStartTime=540&EvnEndDate=" + N(d) +
                      "&EvnEndTime=600&");
    SetIntervalHolidaysHook(TwoHolidays);
    const std::vector<std::string> names = {"evntitle", "evnstartdate"};
    const std::vector<std::string> day = {"Daily|" + N(d), "Feiertag|" + N(d), "Same|" + N(d), "Timed|" + N(d)};
    const struct {
        const char* Zone;
        std::string Spec;
        std::vector<std::string> Rows;
    } cases[] = {
        {"America/New_York", Window(d, d, "use_tzid=1"), day},
        {"Australia/Sydney", Window(d, d, "use_tzid=1"), day},
        // The timed event at 09:00 UTC is 04:00 in New York and 20:00 in
        // Sydney, on the same day.
        {"America/New_York", Window(d, d + 1, "use_tzid=1"),
         {"AfterSame|" + N(d + 1), "After|" + N(d + 1), "Daily|" + N(d), "Daily|" + N(d + 1),
          "Feiertag|" + N(d), "Feiertag|" + N(d + 1), "Same|" + N(d), "Timed|" + N(d)}},
    };
    for (const auto& c : cases) {
        Jo->TZ = testing::TIcalZoneTable::Zone(c.Zone);
        Jo->IsTZ = true;
        EXPECT_EQ(Columns(GetEventListInterval(Cal, c.Spec, "", ""), names), c.Rows) << c.Zone << " " << c.Spec;
    }
}

// A whole day that runs over the window's edge and timed rows near the
// server's midnight, for one day and for several, in zones either side.
TEST_P(GWEventQueriesTest, WholeDaysOverTheEdgeAndTimedRowsNearMidnightInTheSessionsZone) {
    testing::TIcalZoneTable zones({"America/New_York", "Australia/Sydney"});
    testing::TTestZone server("UTC0");
    const int32_t d = HolidayDay;
    AddWholeDays(Cal, "Span", d - 1, d + 1);  // the day before and the day itself
    const auto timed = [&](const std::string& Title, int32_t Day, int32_t S, int32_t E) {
        AddEvent(Cal, "EvnTitle=" + Title + "&EvnStartDate=" + N(Day) + "&EvnStartTime=" + N(S) + "&EvnEndDate=" +
                          N(Day) + "&EvnEndTime=" + N(E) + "&");
    };
    timed("LateNY", d + 1, 180, 200);      // 22:00 the day before in New York
    timed("EarlySyd", d - 1, 1380, 1400);  // 10:00 the day after in Sydney
    const std::vector<std::string> names = {"evntitle", "evnstartdate"};
    const struct {
        const char* Zone;
        std::string Spec;
        std::vector<std::string> Rows;
    } cases[] = {
        {"America/New_York", Window(d, d, "use_tzid=1"), {"LateNY|" + N(d), "Span|" + N(d - 1)}},
        {"Australia/Sydney", Window(d, d, "use_tzid=1"), {"EarlySyd|" + N(d), "Span|" + N(d - 1)}},
        {"America/New_York", Window(d + 1, d + 1, "use_tzid=1"), {}},
        {"Australia/Sydney", Window(d + 1, d + 3, "use_tzid=1"), {"LateNY|" + N(d + 1)}},
        {"Australia/Sydney", Window(d - 2, d - 1, "use_tzid=1"), {"Span|" + N(d - 1)}},
        {"America/New_York", Window(d - 3, d + 3, "use_tzid=1"),
         {"EarlySyd|" + N(d - 1), "LateNY|" + N(d), "Span|" + N(d - 1)}},
    };
    for (const auto& c : cases) {
        Jo->TZ = testing::TIcalZoneTable::Zone(c.Zone);
        Jo->IsTZ = true;
        EXPECT_EQ(Columns(GetEventListIntervalNoHolidays(Cal, c.Spec, "", ""), names), c.Rows)
            << c.Zone << " " << c.Spec;
    }
}

// ---- Hostile windows and filters --------------------------------------------------------

TEST_P(GWEventQueriesTest, HostileWindowsAndFiltersAnswerWithoutRunningAway) {
    const int32_t start = J(Day(2000, 1, 1));
    AddSeries(Cal, "Yearly", start, start, "RcrYearRepetition=1&");
    AddSeries(Cal, "Counted", start, start, "RcrYearRepetition=1&RcrCount=2147483647&");
    AddSeries(Cal, "Month13", start, start, "RcrDayRepetition=1&RcrMonthOfYearNumber=13&");
    AddSeries(Cal, "Rare", start, start, "RcrDayRepetition=2147483647&");
    // Every year from 2000 to 9999 once, the rare rule on its start only.
    const std::string whole = GetEventListInterval(Cal, Window(J(Day(1, 1, 1)), J(Day(9999, 12, 31))), "", "");
    std::map<std::string, size_t> counts;
    for (const TContactColumns& r : ReadContactRows(whole)) ++counts[r.at("evntitle")];
    EXPECT_EQ(counts, (std::map<std::string, size_t>{{"Counted", 8000}, {"Rare", 1}, {"Yearly", 8000}}));
    const struct {
        const char* What;
        std::string Spec;
        const char* Filter;
    } refused[] = {
        {"a million years", "1-365250000", ""},
        {"extra days past 9999", Window(start, start) + ";;;999999999", ""},
        {"a stacked statement", Window(start, start), "1=1; DELETE FROM Event"},
        {"another table", Window(start, start), "EVN_ID IN (SELECT EVN_ID FROM Event)"},
    };
    for (const auto& c : refused) EXPECT_EQ(GetEventListInterval(Cal, c.Spec, c.Filter, ""), "") << c.What;
    // A reversed window meets nothing.
    EXPECT_TRUE(ReadContactRows(GetEventListInterval(Cal, Window(start + 5, start), "", "")).empty());
    EXPECT_EQ(static_cast<int>(Rows("SELECT EVN_ID FROM Event").size()), 4);
    // A group session that is not open answers nothing.
    EXPECT_EQ(GetEventListInterval("nosuchsession", Window(start, start), "", ""), "");
}

// ---- Next start -------------------------------------------------------------------------

TEST_P(GWEventQueriesTest, TheNextStartIsTheFirstFromTomorrowWithinAYear) {
    const int32_t today = DateToJulianDay(Date());
    const auto plain = [&](int32_t Day, int32_t Minutes) {
        return AddEvent(Cal, "EvnStartDate=" + N(Day) + "&EvnStartTime=" + N(Minutes) + "&EvnEndDate=" + N(Day) +
                                 "&EvnEndTime=" + N(Minutes < 0 ? -1 : Minutes + 60) + "&");
    };
    std::string ruleID;
    const struct {
        const char* What;
        std::string Event;
        TDateTime Next;
    } cases[] = {
        {"in ten days", plain(today + 10, 540), DayMinutesToDateTime(today + 10, 540)},
        {"a whole day starts at midnight", plain(today + 3, -1), DayMinutesToDateTime(today + 3, -1)},
        {"yesterday", plain(today - 1, 540), 0},
        {"beyond a year", plain(today + 400, 540), 0},
        {"daily from a year back", AddSeries(Cal, "d", today - 400, today - 400, "RcrDayRepetition=1&"),
         DayMinutesToDateTime(today + 1, 540)},
        {"weekly, counted out", AddSeries(Cal, "c", today - 400, today - 400, "RcrWeekRepetition=1&RcrCount=5&"), 0},
        {"no such event", "nosuchevent", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(NextEventStart(c.Event, Cal), c.Next) << c.What;
    EXPECT_EQ(NextEventStart(cases[0].Event, "nosuchsession"), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, GWEventQueriesTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

}  // namespace
}  // namespace corvane
