// Recurrence rule matching: the rule's own edge cases, libical's iterator as
// an oracle for the rules the columns can hold, and the candidate jumps
// against a plain day-by-day walk.
#include "groupware/GWRecurrence.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "RecurrenceOracle.h"
#include "lib/SystemDates.h"

namespace corvane {
namespace {

using namespace testing;  // the recurrence oracle

// The occurrence days in [First, Last] by testing every day, as the rule
// reads without any jumping.
std::vector<int64_t> DayByDay(const TRecurrenceRule& R, TDateTime Start, int64_t First, int64_t Last) {
    // Both ends of the range are tested, so First == Last checks a single day and First > Last
    // gives an empty list. Each day goes in as a whole number, that is, at midnight.
    std::vector<int64_t> days;
    for (int64_t t = First; t <= Last; ++t)
        if (MatchRecurrence(R, static_cast<TDateTime>(t), Start)) days.push_back(t);
    return days;
}

// The same list as DayByDay, but built from the matcher's own jumps, so any difference between the
// two points at the jumping and not at the rule.
std::vector<int64_t> ByJumps(const TRecurrenceRule& R, TDateTime Start, int64_t First, int64_t Last) {
    const TRecurrenceMatcher m(R, Start);
    std::vector<int64_t> days;
    // NextOccurrence answers with the first occurrence at or after the day it is given, and with a
    // day past Last when there is none, which ends the loop. The search resumes at t + 1 because
    // resuming at t would find the same day forever.
    for (int64_t t = m.NextOccurrence(First, Last); t <= Last; t = m.NextOccurrence(t + 1, Last)) days.push_back(t);
    return days;
}

// The count-th occurrence by the plain walk the count end is defined by.
int32_t CountEndDayByDay(int32_t Count, const TRecurrenceRule& R, TDateTime End, TDateTime Start) {
    // The casts drop the time of day, so start and end are compared as whole days.
    const int64_t s = static_cast<int64_t>(Start), e = static_cast<int64_t>(End);
    // With the end before the start there is no day to walk, and the end's own day number is the
    // answer whatever Count is.
    if (e < s) return DateToJulianDay(End);
    int32_t found = 0;
    // The && counts only days that match. A Count of 0 is never equal to found, which is already 1
    // at the first match, so the walk runs out and the end day is returned, just as for a count
    // the rule cannot reach in time.
    for (int64_t t = s; t <= e; ++t)
        if (MatchRecurrence(R, static_cast<TDateTime>(t), Start) && ++found == Count)
            return DateToJulianDay(static_cast<TDateTime>(t));
    return DateToJulianDay(End);
}

TEST(MatchRecurrence, EdgeCasesOfTheColumns) {
    const struct {
        const char* What;
        // The columns in order: day repetition, weekdays, week repetition, week of month, month
        // repetition, month of year, year repetition. Their meaning depends on each other: a first
        // column of 2 alone is a distance of two days, while 31 beside a month repetition of 1 is
        // a day of the month, cut to the month's last day. Weekdays are a set of bits, or one
        // weekday as a negative number, with -7 for Sunday.
        TRecurrenceRule R;
        TDateTime Start;
        TDateTime Tested;
        bool Match;
    } cases[] = {
        {"monthly on day 31 in April", Rule(31, 0, 0, 0, 1, 0, 0), Day(2024, 1, 31), Day(2024, 4, 30), true},
        {"monthly on day 31 in a leap February", Rule(31, 0, 0, 0, 1, 0, 0), Day(2024, 1, 31), Day(2024, 2, 29), true},
        {"monthly on day 31 in February", Rule(31, 0, 0, 0, 1, 0, 0), Day(2023, 1, 31), Day(2023, 2, 28), true},
        {"monthly on day 31, not the 30th of a long month", Rule(31, 0, 0, 0, 1, 0, 0), Day(2024, 1, 31),
         Day(2024, 3, 30), false},
        {"every second day", Rule(2, 0, 0, 0, 0, 0, 0), Day(2024, 3, 1), Day(2024, 3, 5), true},
        {"every second day, an odd distance", Rule(2, 0, 0, 0, 0, 0, 0), Day(2024, 3, 1), Day(2024, 3, 4), false},
        {"fortnightly on the start's weekday", Rule(0, 0, 2, 0, 0, 0, 0), Day(2024, 3, 6), Day(2024, 3, 20), true},
        {"fortnightly, the week between", Rule(0, 0, 2, 0, 0, 0, 0), Day(2024, 3, 6), Day(2024, 3, 13), false},
        {"fortnightly, another weekday", Rule(0, 0, 2, 0, 0, 0, 0), Day(2024, 3, 6), Day(2024, 3, 21), false},
        // Weeks begin on Sunday: a Saturday start and the next Sunday lie in
        // different weeks though one day apart.
        {"fortnightly Sa+Su, the Sunday after a Saturday start", Rule(0, Sa | Su, 2, 0, 0, 0, 0), Day(2024, 3, 9),
         Day(2024, 3, 10), false},
        {"fortnightly Sa+Su, the Sunday a week later", Rule(0, Sa | Su, 2, 0, 0, 0, 0), Day(2024, 3, 9),
         Day(2024, 3, 17), true},
        {"last Friday", Rule(0, Fr, 0, -1, 1, 0, 0), Day(2024, 1, 26), Day(2024, 3, 29), true},
        {"last Friday, the one before", Rule(0, Fr, 0, -1, 1, 0, 0), Day(2024, 1, 26), Day(2024, 3, 22), false},
        {"second Tuesday", Rule(0, Tu, 0, 2, 1, 0, 0), Day(2024, 1, 9), Day(2024, 4, 9), true},
        {"second Tuesday, the first", Rule(0, Tu, 0, 2, 1, 0, 0), Day(2024, 1, 9), Day(2024, 4, 2), false},
        {"Sundays as -7", Rule(0, -7, 0, 0, 0, 0, 0), Day(2024, 3, 1), Day(2024, 3, 3), true},
        {"Sundays as -7, a Saturday", Rule(0, -7, 0, 0, 0, 0, 0), Day(2024, 3, 1), Day(2024, 3, 2), false},
        {"a day before the start", Rule(1, 0, 0, 0, 0, 0, 0), Day(2024, 3, 1), Day(2024, 2, 29), false},
        {"the start itself", Rule(1, 0, 0, 0, 0, 0, 0), Day(2024, 3, 1), Day(2024, 3, 1), true},
        {"all columns 0: yearly", Rule(0, 0, 0, 0, 0, 0, 0), Day(2020, 5, 17), Day(2031, 5, 17), true},
        {"all columns 0, another day", Rule(0, 0, 0, 0, 0, 0, 0), Day(2020, 5, 17), Day(2031, 5, 18), false},
        {"every 3 years", Rule(0, 0, 0, 0, 0, 0, 3), Day(2020, 5, 17), Day(2026, 5, 17), true},
        {"every 3 years, off year", Rule(0, 0, 0, 0, 0, 0, 3), Day(2020, 5, 17), Day(2025, 5, 17), false},
        {"yearly from Feb 29 skips common years", Rule(0, 0, 0, 0, 0, 0, 1), Day(2024, 2, 29), Day(2025, 2, 28),
         false},
        {"December as -1", Rule(0, Mo, 0, 1, 0, -1, 1), Day(2024, 12, 2), Day(2025, 12, 1), true},
        {"December as -1, November", Rule(0, Mo, 0, 1, 0, -1, 1), Day(2024, 12, 2), Day(2025, 11, 3), false},
        // Bad columns: nothing matches that should not, nothing overflows.
        {"day repetition 2^31-1", Rule(INT32_MAX, 0, 0, 0, 0, 0, 0), Day(2024, 1, 1), Day(2024, 1, 2), false},
        {"week repetition 2^31-1", Rule(0, 0, INT32_MAX, 0, 0, 0, 0), Day(2024, 1, 1), Day(2024, 1, 8), false},
        {"month of year 13", Rule(1, 0, 0, 0, 0, 13, 0), Day(2024, 1, 1), Day(2024, 1, 2), false},
        {"week of month INT32_MIN", Rule(0, Mo, 0, INT32_MIN, 1, 0, 0), Day(2024, 1, 1), Day(2024, 1, 29), false},
        {"negative day repetition is unused", Rule(-5, 0, 0, 0, 0, 0, 0), Day(2024, 1, 1), Day(2025, 1, 1), true},
        {"a day beyond the year 9999", Rule(1, 0, 0, 0, 0, 0, 0), Day(2024, 1, 1), 3e6, false},
    };
    // The tested day is passed before the start, the reverse of their order in the table. Both are
    // TDateTime, so the compiler would not notice a swap.
    for (const auto& c : cases)
        EXPECT_EQ(MatchRecurrence(c.R, c.Tested, c.Start), c.Match) << c.What;
}

TEST(MatchRecurrence, NthWeekdayGroupsCountFromEitherEnd) {
    // March 2024 starts on a Friday: Fridays 1, 8, 15, 22, 29.
    EXPECT_TRUE(IsNthWeekdayMatch(1, Fr, 2024, 3, 1));
    // The 29th is the fifth Friday and also the last, so 5 and -1 both name it. Counting from the
    // end, -5 reaches back to the 1st.
    EXPECT_TRUE(IsNthWeekdayMatch(5, Fr, 2024, 3, 29));
    EXPECT_TRUE(IsNthWeekdayMatch(-1, Fr, 2024, 3, 29));
    EXPECT_TRUE(IsNthWeekdayMatch(-5, Fr, 2024, 3, 1));
    // In a month with five Fridays the fourth is the 22nd, so 4 must not be taken to mean the last
    // one.
    EXPECT_FALSE(IsNthWeekdayMatch(4, Fr, 2024, 3, 29));
    EXPECT_FALSE(IsNthWeekdayMatch(1, Fr, 2024, 3, 2));  // not a Friday
    EXPECT_FALSE(IsNthWeekdayMatch(0, Fr, 2024, 3, 29));
    // Weekdays Mo-Fr: a group is a run that starts 7 days after the last
    // one's first day, so the 2nd group begins on Friday the 8th.
    const int32_t workdays = Mo | Tu | We | Th | Fr;
    // The first group runs from Friday the 1st to Thursday the 7th, across a weekend, and not to
    // the end of the calendar week. The 8th to the 14th are then the second group and the 15th
    // opens the third.
    EXPECT_TRUE(IsNthWeekdayMatch(1, workdays, 2024, 3, 7));
    EXPECT_TRUE(IsNthWeekdayMatch(2, workdays, 2024, 3, 8));
    EXPECT_TRUE(IsNthWeekdayMatch(2, workdays, 2024, 3, 14));
    EXPECT_TRUE(IsNthWeekdayMatch(3, workdays, 2024, 3, 15));
    // Day 31 falls back to the last day of a shorter month: the 28th in 2023, but the 29th in
    // 2024, where the 28th must fail.
    EXPECT_TRUE(IsMonthDayMatch(31, 2023, 2, 28));
    EXPECT_FALSE(IsMonthDayMatch(31, 2024, 2, 28));
}

TEST(MatchRecurrence, OccurrencesEqualLibicalOverAWeekAMonthAndAYear) {
    const struct {
        const char* Name;
        TDateTime First;
        TDateTime Last;
    } windows[] = {
        {"week", Day(2024, 2, 25), Day(2024, 3, 2)},
        {"month", Day(2024, 2, 1), Day(2024, 2, 29)},
        {"year", Day(2024, 1, 1), Day(2024, 12, 31)},
        {"ten years", Day(2014, 1, 1), Day(2023, 12, 31)},
    };
    // Both walks are held against one expected list. If only ByJumps fails, the matcher is right
    // and a jump skipped or added a day; if both fail, look at the rule's reading first.
    for (const auto& c : OracleCases) {
        for (const auto& w : windows) {
            const int64_t first = static_cast<int64_t>(w.First), last = static_cast<int64_t>(w.Last);
            const std::vector<int64_t> expected = IcalDays(c.RRule, c.Start, first, last);
            EXPECT_EQ(DayByDay(c.R, c.Start, first, last), expected) << c.RRule << " over a " << w.Name;
            EXPECT_EQ(ByJumps(c.R, c.Start, first, last), expected) << c.RRule << " over a " << w.Name;
        }
    }
}

TEST(RecurrenceCountEndDate, CountsStartedTenYearsBackAndEndDatesEqualLibical) {
    const TDateTime farEnd = Day(2040, 12, 31);
    for (const auto& c : OracleCases) {
        for (int32_t count : {1, 2, 7, 40, 130}) {
            const std::string text = std::string(c.RRule) + ";COUNT=" + std::to_string(count);
            const std::vector<int64_t> ical =
                IcalDays(text, c.Start, static_cast<int64_t>(c.Start), static_cast<int64_t>(farEnd));
            // An empty list from the oracle would look like a rule that runs out early, and the
            // expected value would quietly become farEnd.
            ASSERT_FALSE(ical.empty()) << text;
            // Only a full list has a count-th occurrence to end on. With fewer than count up to
            // farEnd, the end date itself is expected.
            const int32_t expected =
                ical.size() == static_cast<size_t>(count) ? DateToJulianDay(static_cast<TDateTime>(ical.back()))
                                                          : DateToJulianDay(farEnd);
            EXPECT_EQ(RecurrenceCountEndDate(count, c.R, farEnd, c.Start), expected) << text;
        }
        // An end date: the last occurrence up to it is libical's with UNTIL.
        const TDateTime until = Day(2024, 6, 15);
        uint16_t y, m, d;
        DecodeDate(until, y, m, d);
        char untilText[32];
        // The last second of the day keeps an occurrence on the until day itself inside libical's
        // list, as ByJumps includes its last day.
        std::snprintf(untilText, sizeof untilText, ";UNTIL=%04u%02u%02uT235959", y, m, d);
        // The window reaches on to farEnd, so it is UNTIL that ends this list and not the window.
        const std::vector<int64_t> ical = IcalDays(std::string(c.RRule) + untilText, c.Start,
                                                   static_cast<int64_t>(c.Start), static_cast<int64_t>(farEnd));
        EXPECT_EQ(ByJumps(c.R, c.Start, static_cast<int64_t>(c.Start), static_cast<int64_t>(until)), ical)
            << c.RRule << untilText;
    }
}

TEST(RecurrenceCountEndDate, EqualsTheDayByDayWalkOnEveryKindOfRule) {
    const TRecurrenceRule rules[] = {
        Rule(1, 0, 0, 0, 0, 0, 0),  Rule(5, 0, 0, 0, 0, 0, 0),   Rule(0, 0, 3, 0, 0, 0, 0),
        Rule(0, Mo | Fr, 2, 0, 0, 0, 0), Rule(31, 0, 0, 0, 4, 0, 0), Rule(0, We, 0, -1, 2, 0, 0),
        Rule(0, 0, 0, 0, 0, 0, 0),  Rule(0, 0, 0, 0, 0, 0, 4),   Rule(0, Sa, 0, 3, 0, 2, 1),
        // Columns read together the way the matcher reads them, though no
        // client writes them so.
        Rule(7, Tu, 0, 0, 0, 0, 0), Rule(2, Mo | Tu, 3, 0, 0, 5, 0), Rule(0, -3, 0, 0, 0, -12, 0),
        Rule(10, 0, 0, 2, 0, 0, 0), Rule(0, Th, 0, 5, 1, 0, 0),   Rule(0, 0, 0, 0, 6, 0, 0),
        Rule(-3, 0, -1, 0, -2, 0, -4),
    };
    // A month's last day, a leap day and a day just before the year's end: starts from which month
    // and year steps meet short months, common years and a change of year.
    const TDateTime starts[] = {Day(2014, 1, 31), Day(2016, 2, 29), Day(2019, 12, 28)};
    for (const auto& r : rules) {
        for (TDateTime start : starts) {
            // 0 is never reached, and 1000 separates the rules: the daily one gets there within
            // 3700 days, while every 5 days gives only 3700 / 5 + 1 = 741 occurrences and must
            // fall back to the end.
            for (int32_t count : {0, 1, 3, 25, 1000}) {
                const TDateTime end = start + 3700;
                EXPECT_EQ(RecurrenceCountEndDate(count, r, end, start), CountEndDayByDay(count, r, end, start))
                    << r.RcrDayRepetition << "/" << r.RcrDayOfWeekNumber << "/" << r.RcrWeekRepetition << "/"
                    << r.RcrWeekOfMonthNumber << "/" << r.RcrMonthRepetition << "/" << r.RcrMonthOfYearNumber
                    << "/" << r.RcrYearRepetition << " from " << start << " count " << count;
            }
            // Starting 17 days in makes the jumps find the rule's rhythm from a day that need not
            // be an occurrence: with every 5 days, the first hit is 20 days after the start.
            const int64_t first = static_cast<int64_t>(start) + 17, last = first + 800;
            EXPECT_EQ(ByJumps(r, start, first, last), DayByDay(r, start, first, last));
        }
    }
    // The end lies four days before the start, so even a daily rule has no occurrence and the
    // end's day comes back.
    EXPECT_EQ(RecurrenceCountEndDate(3, rules[0], Day(2020, 1, 1), Day(2020, 1, 5)),
              DateToJulianDay(Day(2020, 1, 1)));
}

TEST(RecurrenceCountEndDate, RareRulesAreWalkedByCandidatesNotByDays) {
    // Rules that never match, or match once in centuries, over a window to
    // the year 9999: a walk over every day takes millions of steps per call.
    const struct {
        const char* What;
        TRecurrenceRule R;
        // The exact number of days the jumps may stop at, whether or not they then match. Every
        // 400 years from 2024 gives 2024, 2424 and so on to 9624, which is 20; a step of 2^31-1
        // days leaves only the start.
        size_t Candidates;
    } cases[] = {
        {"every 7 days from a Tuesday, Mondays only", Rule(7, Mo, 0, 0, 0, 0, 0), 0},
        {"month 13", Rule(1, 0, 0, 0, 0, 13, 0), 0},
        {"sixth Friday", Rule(0, Fr, 0, 6, 1, 0, 0), 0},
        {"weekday bits above Saturday only", Rule(0, 128, 1, 0, 0, 0, 0), 0},
        {"every 2^31-1 days", Rule(INT32_MAX, 0, 0, 0, 0, 0, 0), 1},
        {"every 400 years", Rule(0, 0, 0, 0, 0, 0, 400), 20},
    };
    // This has to stay a Tuesday: the first rule steps by 7 days from it and can then never land
    // on a Monday.
    const TDateTime start = Day(2024, 1, 2);
    const TDateTime end = Day(9999, 12, 31);
    for (const auto& c : cases) {
        const TRecurrenceMatcher m(c.R, start);
        size_t candidates = 0;
        for (int64_t t = m.NextCandidate(static_cast<int64_t>(start), static_cast<int64_t>(end));
             t <= static_cast<int64_t>(end); t = m.NextCandidate(t + 1, static_cast<int64_t>(end)))
            ++candidates;
        // Equality, not an upper limit, so a change that makes the jumps stop at needless days
        // fails here even though the dates found stay right.
        EXPECT_EQ(candidates, c.Candidates) << c.What;
        // 50 is more than any of these rules can reach by the year 9999, so the search has to use
        // up the whole window before it answers with the end.
        EXPECT_EQ(RecurrenceCountEndDate(50, c.R, end, start), DateToJulianDay(end)) << c.What;
    }
    // The start counts as the first occurrence, so the second is one step of 400 years later.
    EXPECT_EQ(RecurrenceCountEndDate(2, Rule(0, 0, 0, 0, 0, 0, 400), end, start), DateToJulianDay(Day(2424, 1, 2)));
    // A window beyond what a date can hold ends at its last day's number.
    EXPECT_EQ(RecurrenceCountEndDate(5, Rule(7, Mo, 0, 0, 0, 0, 0), 1e12, start), DateToJulianDay(1e12));
}

}  // namespace
}  // namespace corvane
