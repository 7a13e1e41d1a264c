// Recurrence rules as peers write them, imported through the calendar
// import and listed through the interval listing over several years, each
// listed day against libical's expansion of the same object (RRULE, EXDATE,
// RDATE, zones). A rule the stored record cannot hold must be named by a
// warning of the import; a rule imported without one must list exactly
// libical's days, also after our own export and libical's rewrite of it are
// imported again.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "GWCalendarFixture.h"
#include "IcalZones.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWEventQueries.h"
#include "lib/LogHooks.h"
#include "lib/SystemDates.h"
#include "support/TestZone.h"

namespace corvane {
namespace {

using testing::Open;
using testing::TGWBackend;

// The error log's lines while a test runs.
std::mutex GWarningsLock;
// Shared between the log hook and the test. The hook is a plain function without a context
// argument, so the list has to be global, and each access takes GWarningsLock.
std::vector<std::string> GWarnings;

// Copies the text into a string of its own, so nothing depends on how long the logger keeps its
// buffer.
bool CaptureWarning(const char* Text) {
    std::lock_guard<std::mutex> g(GWarningsLock);
    GWarnings.emplace_back(Text);
    return true;
}

// Swapping hands over the collected lines and leaves the list empty in one step under the lock.
// Callers also use it just to clear the list and drop the result.
std::vector<std::string> TakeWarnings() {
    std::lock_guard<std::mutex> g(GWarningsLock);
    std::vector<std::string> out;
    out.swap(GWarnings);
    return out;
}

// One peer's rule: the DTSTART line's parameters and value, the RRULE, more
// lines of the object (EXDATE, RDATE), and whether the record holds it.
struct TPeerRule {
    // Pasted directly behind the word DTSTART, so it has to begin with ":" or, when it has
    // parameters, with ";".
    const char* Start;
    const char* RRule;
    // Complete content lines, each with its own line end, because END:VEVENT follows immediately.
    const char* Extra;
    // True if the import must stay silent and the listed days must match; false if a warning must
    // name the rule.
    bool Held;
};

// Near-identical rules can differ in Held. From Sunday 7 January 2024, every second week on SU,MO
// with the default Monday week start gives 7, 15 and 21 January, because Monday the 8th opens a
// skipped week. With WKST=SU the 7th and 8th share a week, and 21 and 22 January follow. Likewise,
// BYMONTHDAY=31 skips the shorter months, whereas -1 falls on the last day of each month.
const TPeerRule PeerRules[] = {
    // Last and n-th weekdays.
    {":20240126T090000Z", "FREQ=MONTHLY;BYDAY=-1FR", "", true},
    {";TZID=Europe/Berlin:20240129T090000", "FREQ=MONTHLY;BYDAY=-1MO", "", true},
    {":20240108T090000Z", "FREQ=MONTHLY;BYDAY=2MO", "", true},
    {":20240122T090000Z", "FREQ=MONTHLY;BYDAY=-2MO", "", true},
    {":20240131T090000Z", "FREQ=MONTHLY;BYDAY=5WE", "", false},
    {":20240126T090000Z", "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1", "", true},
    {":20240109T090000Z", "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU;BYSETPOS=2", "", true},
    {":20240101T090000Z", "FREQ=MONTHLY;BYDAY=1MO,1FR", "", true},
    {":20240101T090000Z", "FREQ=MONTHLY;BYDAY=1MO,3WE", "", false},
    {":20240131T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "", false},
    {":20240101T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1", "", false},
    // Month days.
    {":20240115T090000Z", "FREQ=MONTHLY;BYMONTHDAY=15", "", true},
    {":20240131T090000Z", "FREQ=MONTHLY;BYMONTHDAY=-1", "", true},
    {":20240130T090000Z", "FREQ=MONTHLY;BYMONTHDAY=-2", "", false},
    {":20240131T090000Z", "FREQ=MONTHLY;BYMONTHDAY=31", "", false},
    {":20240131T090000Z", "FREQ=MONTHLY;BYMONTHDAY=28,29,30,31;BYSETPOS=-1", "", true},
    {":20240101T090000Z", "FREQ=MONTHLY;BYMONTHDAY=1,15", "", false},
    {":20240913T090000Z", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", "", false},
    {":20240108T090000Z", "FREQ=MONTHLY;BYDAY=MO;BYMONTHDAY=8,9,10,11,12,13,14", "", true},
    // Yearly.
    {":20240704T090000Z", "FREQ=YEARLY;BYMONTH=7;BYMONTHDAY=4", "", true},
    {";VALUE=DATE:20241225", "FREQ=YEARLY;BYMONTHDAY=25", "", true},
    {":20241128T170000Z", "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", "", true},
    {":20241027T010000Z", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "", true},
    {":20240229T090000Z", "FREQ=YEARLY", "", true},
    {":20240229T090000Z", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "", false},
    {":20241105T090000Z", "FREQ=YEARLY;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8", "", false},
    {":20240101T090000Z", "FREQ=YEARLY;BYYEARDAY=1,100", "", false},
    {":20240101T090000Z", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "", false},
    {":20240115T090000Z", "FREQ=YEARLY;BYDAY=20MO", "", false},
    {":20240101T090000Z", "FREQ=YEARLY;BYMONTH=1,7", "", false},
    {":20240702T090000Z", "FREQ=YEARLY;INTERVAL=2;BYMONTH=7;BYDAY=TU", "", true},
    // Weekly and the start of the week.
    {":20240107T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO", "", false},
    {":20240107T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=SU", "", true},
    {":20240108T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR", "", true},
    {":20240108T090000Z", "FREQ=WEEKLY;INTERVAL=3;BYDAY=MO,SA;WKST=MO", "", true},
    {":20240107T090000Z", "FREQ=WEEKLY;BYDAY=SU,TU;WKST=MO", "", true},
    {":20240109T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA,TU;WKST=WE", "", false},
    {":20240102T090000Z", "FREQ=WEEKLY;BYDAY=TU,TH;COUNT=20", "", true},
    {":20240102T090000Z", "FREQ=WEEKLY;UNTIL=20250101T000000Z", "", true},
    {":20240103T090000Z", "FREQ=WEEKLY;INTERVAL=2", "", true},
    // Daily.
    {":20240101T090000Z", "FREQ=DAILY;INTERVAL=10", "", true},
    {":20240101T090000Z", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", "", true},
    {":20240701T090000Z", "FREQ=DAILY;BYMONTH=7", "", true},
    {":20240101T090000Z", "FREQ=DAILY;BYMONTHDAY=1", "", false},
    {":20240101T090000Z", "FREQ=DAILY;COUNT=5", "EXDATE:20240103T090000Z\r\n", true},
    {":20240101T090000Z", "FREQ=HOURLY;INTERVAL=12", "", false},
    {":20240101T090000Z", "FREQ=DAILY;BYHOUR=9,17", "", false},
    {":20240101T090000Z", "FREQ=MONTHLY;COUNT=6", "RDATE:20240315T090000Z\r\n", false},
    {":20240603T090000Z", "FREQ=MONTHLY;BYMONTH=6;BYDAY=MO", "", true},
    {":20240101T090000Z", "FREQ=WEEKLY;BYDAY=MO;BYMONTH=1,2", "", false},
    {":20240106T090000Z", "FREQ=DAILY;INTERVAL=2;BYDAY=SA,SU", "", true},
    {":20240131T090000Z", "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=12", "", true},
    {":20231130T090000Z", "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=28,29,30;BYSETPOS=-1", "", true},
    {":20240331T010000Z", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "", true},
    {":20240310T070000Z", "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU", "", true},
    // Zones across their changes, north and south; the start's own day is
    // the server's, later ones move across midnight with the change.
    {";TZID=America/New_York:20240705T193000", "FREQ=WEEKLY;BYDAY=FR", "", true},
    {";TZID=America/New_York:20240705T193000", "FREQ=DAILY;UNTIL=20240710T003000Z", "", true},
    {";TZID=Australia/Sydney:20240710T103000", "FREQ=MONTHLY;BYDAY=2WE", "", true},
    {";TZID=Pacific/Auckland:20240407T123000", "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU", "", true},
    {";TZID=Europe/London:20240331T003000", "FREQ=MONTHLY;BYDAY=-1SU", "", true},
    {";TZID=America/Sao_Paulo:20240115T200000", "FREQ=MONTHLY;BYMONTHDAY=15", "", true},
    {";TZID=Europe/Berlin:20240101T100000", "FREQ=DAILY;COUNT=30",
     "EXDATE;TZID=Europe/Berlin:20240105T100000,20240110T100000\r\n", true},
    // Whole days and floating times.
    {";VALUE=DATE:20240101", "FREQ=MONTHLY;BYDAY=1MO", "", true},
    {";VALUE=DATE:20240229", "FREQ=MONTHLY;BYMONTHDAY=-1", "", true},
    {";VALUE=DATE:20240106", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA,SU;WKST=SU", "", true},
    {";VALUE=DATE:20240101", "FREQ=DAILY;INTERVAL=3;UNTIL=20240301", "", true},
    {";VALUE=DATE:20240101", "FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=1", "EXDATE;VALUE=DATE:20250101\r\n", true},
    {":20240103T090000", "FREQ=WEEKLY;BYDAY=WE;COUNT=10", "", true},
    {":20240131T090000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=8", "", false},
    // As common clients write them.
    {":20240101T090000Z", "FREQ=WEEKLY;WKST=SU;BYDAY=MO,WE", "", true},
    {":20240118T090000Z", "FREQ=MONTHLY;BYDAY=3TH", "", true},
    {":20240109T090000Z", "FREQ=MONTHLY;COUNT=10;BYDAY=2TU", "", true},
    {":20240315T090000Z", "FREQ=YEARLY;BYMONTHDAY=15;BYMONTH=3", "", true},
    {":20240101T090000Z", "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR;WKST=SU", "", true},
    {":20240131T090000Z", "FREQ=MONTHLY;BYSETPOS=-1;BYDAY=MO,TU,WE,TH,FR;INTERVAL=1", "", false},
    {":20240127T090000Z", "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1SA", "", true},
    {":20240512T090000Z", "FREQ=YEARLY;INTERVAL=1;BYMONTH=5;BYDAY=2SU", "", true},
    {":20240104T090000Z", "FREQ=WEEKLY;INTERVAL=2;UNTIL=20250630T215959Z;BYDAY=TH", "", true},
    {":20240104T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TH,SU;WKST=MO", "", false},
};

// The zone a DTSTART line names, empty for none.
std::string StartZone(const std::string& Start) {
    const size_t at = Start.find("TZID=");
    if (at == std::string::npos) return {};
    // In ";TZID=Europe/Berlin:20240129T090000" at is 1 and the colon is at 19, so 19 - 1 - 5 = 13
    // characters from position 6 give Europe/Berlin. The value must therefore have a colon after
    // the zone name.
    return Start.substr(at + 5, Start.find(':', at) - at - 5);
}

// Builds the calendar text that both the import and libical read, so the two sides start from the
// same bytes. A named zone brings its VTIMEZONE along, placed before the event that refers to it.
std::string PeerObject(const TPeerRule& R, const std::string& UID) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//peer//EN\r\n";
    const std::string zone = StartZone(R.Start);
    if (!zone.empty()) {
        const std::string zones = testing::IcalZoneCalendar({zone});
        const size_t from = zones.find("BEGIN:VTIMEZONE");
        const size_t to = zones.rfind("END:VTIMEZONE\r\n");
        // Takes only the zone definition out of a whole calendar, because its BEGIN:VCALENDAR
        // wrapper would nest a second calendar here. The 15 is the length of "END:VTIMEZONE" with
        // its line end, so the cut includes that line.
        text += zones.substr(from, to + 15 - from);
    }
    // A start that is a date needs a duration in whole days, so these get P1D and timed ones PT1H.
    // The colon in the search text keeps VALUE=DATE-TIME from matching.
    const bool date = std::string(R.Start).find("VALUE=DATE:") != std::string::npos;
    text += "BEGIN:VEVENT\r\nUID:" + UID + "\r\nSUMMARY:r\r\nDTSTART" + R.Start + "\r\n" +
            (date ? "DURATION:P1D\r\n" : "DURATION:PT1H\r\n") + "RRULE:" + R.RRule + "\r\n" + R.Extra +
            "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return text;
}

// The years compared. libical's days and the listing's days are both cut to them, and changing one
// side alone would make the results differ at the edges.
constexpr int FirstYear = 2024, LastYear = 2026;

// Called by libical once per occurrence, with the caller's set in Data. For 1 January 2024, 09:00
// UTC, the seconds divided by 86400 give 19723, and adding 2440588, the Julian day of 1 January
// 1970, gives 2460311. Two starts on one day become a single entry.
void AddSpanDay(icalcomponent*, icaltime_span* Span, void* Data) {
    // A start in UTC, the listing's own time in these tests.
    const int64_t day = static_cast<int64_t>(Span->start / 86400) + DateToJulianDay(EncodeDate(1970, 1, 1));
    static_cast<std::set<int64_t>*>(Data)->insert(day);
}

// libical's occurrence start days of the object's first VEVENT, in UTC.
std::vector<int64_t> IcalStartDays(const std::string& Text) {
    // Days are those of the UTC start, not of the zone's clock. 19:30 on a Friday in New York is
    // 23:30 UTC in July, still Friday, but 00:30 UTC on Saturday in winter. The set also puts the
    // days in ascending order, which the later comparison of vectors needs.
    std::set<int64_t> days;
    icalcomponent* cal = icalparser_parse_string(Text.c_str());
    // Text that does not parse gives no days. The test asserts that the expected days are not
    // empty, so this cannot pass as a match.
    if (!cal) return {};
    icalcomponent* event = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
    if (event) {
        // The expansion reaches some days beyond the compared years at both ends, so an occurrence
        // that a zone shifts across New Year is still generated. The surplus is removed below.
        icaltimetype from = icaltime_from_string("20231225T000000Z");
        icaltimetype to = icaltime_from_string("20270105T000000Z");
        icalcomponent_foreach_recurrence(event, from, to, AddSpanDay, &days);
    }
    // Frees the event too, since it is a part of the calendar and was not copied. The days are
    // already in the set by then.
    icalcomponent_free(cal);
    const int64_t first = DateToJulianDay(EncodeDate(FirstYear, 1, 1));
    const int64_t last = DateToJulianDay(EncodeDate(LastYear, 12, 31));
    std::vector<int64_t> out;
    for (int64_t d : days)
        if (d >= first && d <= last) out.push_back(d);
    return out;
}

class GWEventImportRecurrenceTest : public testing::TGWCalendarFixture {
protected:
    // The order matters: the hook is set last, so lines logged while the fixture is being prepared
    // are not collected, and anything left from an earlier test is cleared first.
    void SetUp() override {
        testing::TGWCalendarFixture::SetUp();
        TakeWarnings();
        SetErrorLogHook(&CaptureWarning);
    }
    void TearDown() override {
        // Taken out before the fixture is torn down, so lines logged by that do not land in the
        // list.
        SetErrorLogHook(nullptr);
        testing::TGWCalendarFixture::TearDown();
    }
    // The start days the listing gives for the event ID over the years.
    static std::vector<int64_t> ListedStartDays(const std::string& Entry, const std::string& ID) {
        const int32_t first = DateToJulianDay(EncodeDate(FirstYear, 1, 1));
        const int32_t last = DateToJulianDay(EncodeDate(LastYear, 12, 31));
        // The interval is written as two Julian days, here 2460311-2461406, and the condition
        // narrows the listing to the one event.
        const std::string result = GetEventListInterval(Entry, std::to_string(first) + "-" + std::to_string(last),
                                                        "EVN_ID = '" + ID + "'", "");
        std::vector<int64_t> days;
        for (const TContactColumns& row : ReadContactRows(result)) {
            // Each row is one listed occurrence with its own start day. A row without that column
            // makes at() throw, which fails the test instead of skipping the day.
            const int64_t d = std::stoll(row.at("evnstartdate"));
            if (d >= first && d <= last) days.push_back(d);
        }
        // Sorted to match libical's ascending days. Duplicates are kept, unlike in the set on the
        // other side, so an occurrence listed twice fails the comparison.
        std::sort(days.begin(), days.end());
        return days;
    }

    // A member, so it is in place before SetUp and until after TearDown. The comparison relies on
    // it, as libical's days are counted in UTC.
    testing::TTestZone Utc{"UTC0"};
};

TEST_P(GWEventImportRecurrenceTest, EveryPeerRuleListsLibicalsDaysOrIsNamedAsNotHeld) {
    // Up to three versions of each object are imported: the peer's, our export and libical's
    // rewrite. Each goes to its own folder, so every listing shows the result of its own import.
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string again = Open(*Jo, "g1", "Again", 2);
    const std::string rewritten = Open(*Jo, "g1", "Rewritten", 2);
    int held = 0, notHeld = 0, n = 0;
    for (const TPeerRule& r : PeerRules) {
        SCOPED_TRACE(std::string(r.Start) + " " + r.RRule);
        // The running number gives each object its own UID, since all rules are imported into the
        // same folder.
        const std::string text = PeerObject(r, "peer-" + std::to_string(++n));
        const std::vector<int64_t> expected = IcalStartDays(text);
        ASSERT_FALSE(expected.empty()) << text;
        // Clears the list so that the warnings taken after the import belong to this rule alone.
        TakeWarnings();
        const std::string id = Import(cal, text);
        ASSERT_FALSE(id.empty()) << text;
        const std::vector<std::string> warnings = TakeWarnings();
        bool named = false;
        // The rule has to appear in the warning exactly as the peer wrote it, in the same order of
        // parts. One such warning among several is enough.
        for (const std::string& w : warnings) named = named || w.find(r.RRule) != std::string::npos;
        EXPECT_EQ(named, !warnings.empty()) << "a warning that does not name the rule";
        // Checks both directions: a rule marked as held must not be warned about, and one marked
        // as not held must be.
        EXPECT_EQ(named, !r.Held) << (warnings.empty() ? std::string("no warning") : warnings.front());
        // The branch follows what the import said, not the table. Once a rule is reported as not
        // held, its listed days are allowed to differ from libical's and are not compared.
        if (named) {
            ++notHeld;
            continue;
        }
        ++held;
        EXPECT_EQ(ListedStartDays(cal, id), expected) << text;
        // Our export, and libical's rewrite of it, imported again.
        const std::string ours = Export(cal, id);
        ASSERT_FALSE(ours.empty());
        const std::string back = Import(again, ours);
        ASSERT_FALSE(back.empty()) << ours;
        EXPECT_EQ(ListedStartDays(again, back), expected) << ours;
        icalcomponent* parsed = icalparser_parse_string(ours.c_str());
        ASSERT_NE(parsed, nullptr) << ours;
        // The text is copied into a string at once, because libical keeps the returned buffer for
        // itself and may reuse it. The parsed object can then be freed.
        const std::string theirs = icalcomponent_as_ical_string(parsed);
        icalcomponent_free(parsed);
        // Checked before the next import to separate two causes: a failure here lies in the
        // exported text, while one in the last listing alone lies in reading libical's way of
        // writing it.
        EXPECT_EQ(IcalStartDays(theirs), expected) << "libical reads our export otherwise\n" << ours;
        const std::string third = Import(rewritten, theirs);
        ASSERT_FALSE(third.empty()) << theirs;
        EXPECT_EQ(ListedStartDays(rewritten, third), expected) << theirs;
        // The list was emptied after the first import, so this covers the export and both later
        // imports. A rule once accepted must not be refused when it comes back.
        EXPECT_TRUE(TakeWarnings().empty()) << ours;
    }
    // The two counts add up to the length of the table when the loop runs to its end, as each rule
    // is counted once.
    std::cout << "[ rules    ] held " << held << ", not held " << notHeld << "\n";
}

// Runs on SQLite alone, unlike a suite that lists several backends; another one would be added to
// these values.
INSTANTIATE_TEST_SUITE_P(Databases, GWEventImportRecurrenceTest, ::testing::Values(TGWBackend::SQLite),
                         testing::GWBackendName);

}  // namespace
}  // namespace corvane
