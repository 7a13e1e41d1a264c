/*
 * Decides whether a day belongs to a recurring series and finds the next day that does. A matcher
 * decodes the series start once, works out which parts of that date the rule leaves to be
 * inherited, and keeps this as state its const methods read. Matches is the full test;
 * NextCandidate turns the cheaper parts of it into jumps and leaves the n-th weekday count to
 * Matches, and NextOccurrence alternates the two. NextCandidate must accept whatever Matches
 * accepts, so a condition loosened in Matches has to be loosened there too, or occurrences are
 * skipped.
 */
#include "groupware/GWRecurrence.h"

#include <algorithm>
#include <cmath>

#include "lib/SystemDates.h"

namespace corvane {

namespace {

// Day counts of 0001-01-01 and 9999-12-31.
constexpr int64_t RecurrenceFirstDay = -693593;
constexpr int64_t RecurrenceLastDay = 2958465;

struct TRecurrenceDate {
    int32_t Year = 0, Month = 0, Day = 0, Weekday = 0;  // weekday 0 = Sunday
};

bool DecodeRecurrenceDay(int64_t Day, TRecurrenceDate& Date) {
    if (Day < RecurrenceFirstDay || Day > RecurrenceLastDay) return false;
    uint16_t y = 0, m = 0, d = 0;
    DecodeDate(static_cast<TDateTime>(Day), y, m, d);
    if (y == 0) return false;
    Date.Year = y;
    Date.Month = m;
    Date.Day = d;
    Date.Weekday = DayOfWeek(static_cast<TDateTime>(Day)) - 1;
    return true;
}

int32_t DaysOfMonth(int32_t Year, int32_t Month) {
    static const int32_t Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (Month == 2 && IsLeapYear(static_cast<uint16_t>(Year))) return 29;
    return Days[(Month - 1) % 12];
}

// A positive set is tested by bit: 34 (bits 1 and 5) holds Monday and Friday. A negative one names
// a single day: Friday is 5 - 7 = -2. A set of 0 holds no day.
bool InWeekdaySet(int32_t Set, int32_t Weekday) {
    if (Set > 0) return ((Set >> Weekday) & 1) != 0;
    return Set < 0 && Set == Weekday - 7;
}

// The remainder takes the sign of A. NextCandidate subtracts it from the step, which works because
// its days start no earlier than FStart, so the differences are not negative.
int64_t Mod(int64_t A, int64_t N) { return A % N; }

// The groups of matching days seen so far on one walk through a month.
struct TWeekGroupCount {
    int64_t Count = 0;
    int32_t First = 0;
    bool NewGroup = true;

    // A group is a seven-day span opened by its first matching day, not a calendar week. With
    // Monday to Friday in a month starting on a Wednesday, days 1, 2, 3, 6 and 7 form group 1, and
    // day 8 (8 - 1 > 6) opens group 2. The absolute difference serves the walk backwards as well.
    void Feed(int32_t Day) {
        if (!NewGroup && std::abs(Day - First) > 6) NewGroup = true;
        if (NewGroup) {
            ++Count;
            NewGroup = false;
            First = Day;
        }
    }
};

}  // namespace

bool IsMonthDayMatch(int32_t N, int32_t Year, int32_t Month, int32_t Day) {
    return std::min(N, DaysOfMonth(Year, Month)) == Day;
}

bool IsNthWeekdayMatch(int32_t N, int32_t WeekdaySet, int32_t Year, int32_t Month, int32_t Day) {
    const int32_t last = DaysOfMonth(Year, Month);
    if (Day < 1 || Day > last) return false;
    TDateTime first = 0;
    if (!TryEncodeDate(static_cast<uint16_t>(Year), static_cast<uint16_t>(Month), 1, first)) return false;
    const int32_t firstWeekday = DayOfWeek(first) - 1;
    const auto inSet = [&](int32_t i) { return InWeekdaySet(WeekdaySet, (firstWeekday + i - 1) % 7); };
    // The tested day must itself be fed, so it must be in the set.
    if (!inSet(Day)) return false;
    // Widened before abs, since the lowest 32-bit value has no positive counterpart. N = 0 cannot
    // match: Day itself is fed, so the count is at least 1.
    const int64_t wanted = std::abs(static_cast<int64_t>(N));
    TWeekGroupCount groups;
    if (N > 0) {
        for (int32_t i = 1; i <= Day; ++i)
            if (inSet(i)) groups.Feed(i);
    } else {
        // The walk stops at Day, so Count is the number of Day's own group. With Mondays on 4, 11,
        // 18 and 25, the 18th gives 2 and answers N = -2.
        for (int32_t i = last; i >= Day; --i)
            if (inSet(i)) groups.Feed(i);
    }
    return groups.Count == wanted;
}

TRecurrenceMatcher::TRecurrenceMatcher(const TRecurrenceRule& Rule, TDateTime SeriesStart) : FRule(Rule) {
    if (!std::isfinite(SeriesStart)) return;
    // Clamped to one day past either end: the cast stays defined for huge values, while a start
    // out of range still fails to decode and leaves FValid false.
    FStart = static_cast<int64_t>(std::trunc(std::clamp<double>(SeriesStart, RecurrenceFirstDay - 1.0,
                                                                RecurrenceLastDay + 1.0)));
    TRecurrenceDate s;
    if (!DecodeRecurrenceDay(FStart, s)) return;
    FValid = true;
    FYear = s.Year;
    FMonth = s.Month;
    FDay = s.Day;
    FWeekday = s.Weekday;
    // Must come before the flags below, which depend on the set: a weekly rule from a Wednesday
    // gets 1 << 3 = 8, so FSameDay is false.
    if (FRule.RcrWeekRepetition > 0 && FRule.RcrDayOfWeekNumber == 0) FRule.RcrDayOfWeekNumber = 1 << FWeekday;
    const bool weekdays = FRule.RcrDayOfWeekNumber != 0;
    const bool nth = FRule.RcrWeekOfMonthNumber != 0;
    const bool dayRepeat = FRule.RcrDayRepetition > 0;
    // What the rule does not choose comes from the start. RcrMonthRepetition alone keeps the
    // start's day but frees the month; RcrYearRepetition alone keeps both.
    FSameDay = !(nth || dayRepeat || weekdays);
    FSameMonth = !(FRule.RcrMonthRepetition > 0 || FRule.RcrMonthOfYearNumber != 0 ||
                   FRule.RcrWeekRepetition > 0 || nth || dayRepeat || weekdays);
}

bool TRecurrenceMatcher::MonthPossible(int32_t Year, int32_t Month) const {
    const TRecurrenceRule& r = FRule;
    if (r.RcrYearRepetition > 0 && Mod(Year - FYear, r.RcrYearRepetition) != 0) return false;
    // Months are counted across years: from November 2023, February 2024 is 2 + 12 - 11 = 3 months
    // on and fits a step of 3.
    if (r.RcrMonthRepetition > 0 &&
        Mod(Month + 12 * static_cast<int64_t>(Year - FYear) - FMonth, r.RcrMonthRepetition) != 0)
        return false;
    if (r.RcrMonthOfYearNumber > 0 && r.RcrMonthOfYearNumber != Month) return false;
    if (r.RcrMonthOfYearNumber < 0 && r.RcrMonthOfYearNumber != Month - 13) return false;
    if (FSameMonth && Month != FMonth) return false;
    // A day the month lacks is skipped, not clamped: a monthly series from the 31st has no
    // occurrence in April.
    if (FSameDay && FDay > DaysOfMonth(Year, Month)) return false;
    return true;
}

bool TRecurrenceMatcher::Matches(TDateTime Day) const {
    if (!FValid || !std::isfinite(Day)) return false;
    const double whole = std::trunc(Day);
    if (whole < FStart || whole > RecurrenceLastDay) return false;
    const int64_t t = static_cast<int64_t>(whole);
    TRecurrenceDate d;
    if (!DecodeRecurrenceDay(t, d)) return false;
    const TRecurrenceRule& r = FRule;
    if (!MonthPossible(d.Year, d.Month)) return false;
    if (r.RcrWeekRepetition > 0) {
        // The distance between the Sundays of both weeks, so the division is exact. From Wednesday
        // day 100, Monday day 105 gives (105 - 100 - 1 + 3) / 7 = 1, which a step of 2 refuses.
        const int64_t weeks = (t - FStart - d.Weekday + FWeekday) / 7;
        if (Mod(weeks, r.RcrWeekRepetition) != 0) return false;
    }
    if (r.RcrWeekOfMonthNumber != 0 &&
        !IsNthWeekdayMatch(r.RcrWeekOfMonthNumber, r.RcrDayOfWeekNumber, d.Year, d.Month, d.Day))
        return false;
    if (r.RcrDayRepetition > 0) {
        if (r.RcrMonthRepetition != 0) {
            if (!IsMonthDayMatch(r.RcrDayRepetition, d.Year, d.Month, d.Day)) return false;
        } else if (Mod(t - FStart, r.RcrDayRepetition) != 0) {
            return false;
        }
    }
    if (r.RcrDayOfWeekNumber != 0 && r.RcrWeekOfMonthNumber == 0 && !InWeekdaySet(r.RcrDayOfWeekNumber, d.Weekday))
        return false;
    if (FSameDay && d.Day != FDay) return false;
    return true;
}

// A failed test moves t to the first later day that could pass that test and starts over, since
// the new day may fail an earlier one. Thus no jump passes over a match, and t grows until it
// exceeds the limit.
int64_t TRecurrenceMatcher::NextCandidate(int64_t Day, int64_t Last) const {
    const int64_t none = Last + 1;
    if (!FValid) return none;
    const TRecurrenceRule& r = FRule;
    // An n-th weekday walk feeds only days of the set: an empty set has none.
    if (r.RcrWeekOfMonthNumber != 0 && r.RcrDayOfWeekNumber == 0) return none;
    // Groups start at least 7 days apart, so a month holds at most five.
    if (r.RcrWeekOfMonthNumber > 5 || r.RcrWeekOfMonthNumber < -5) return none;
    const int64_t last = std::min(Last, RecurrenceLastDay);
    int64_t t = std::max(Day, FStart);
    while (t <= last) {
        TRecurrenceDate d;
        if (!DecodeRecurrenceDay(t, d)) return none;
        const int32_t monthDays = DaysOfMonth(d.Year, d.Month);
        const int64_t nextMonth = t - d.Day + 1 + monthDays;
        if (r.RcrYearRepetition > 0) {
            const int64_t off = Mod(d.Year - FYear, r.RcrYearRepetition);
            if (off != 0) {
                const int64_t year = d.Year + (r.RcrYearRepetition - off);
                TDateTime jan = 0;
                // With FYear 2020 and a step of 3, 2021 jumps to 1 January 2023. The limit is
                // tested before the cast, which would wrap a large year.
                if (year > 9999 || !TryEncodeDate(static_cast<uint16_t>(year), 1, 1, jan)) return none;
                t = static_cast<int64_t>(jan);
                continue;
            }
        }
        if (!MonthPossible(d.Year, d.Month)) {
            t = nextMonth;
            continue;
        }
        int32_t target = 0;
        if (FSameDay) target = FDay;
        else if (r.RcrDayRepetition > 0 && r.RcrMonthRepetition != 0) target = std::min(r.RcrDayRepetition, monthDays);
        if (target != 0) {
            if (d.Day > target) {
                t = nextMonth;
                continue;
            }
            if (d.Day < target) {
                t += target - d.Day;
                continue;
            }
        }
        if (r.RcrWeekRepetition > 0) {
            const int64_t weeks = (t - FStart - d.Weekday + FWeekday) / 7;
            const int64_t off = Mod(weeks, r.RcrWeekRepetition);
            if (off != 0) {
                t = t - d.Weekday + 7 * (r.RcrWeekRepetition - off);
                continue;
            }
        }
        if (r.RcrDayRepetition > 0 && r.RcrMonthRepetition == 0) {
            const int64_t off = Mod(t - FStart, r.RcrDayRepetition);
            if (off != 0) {
                t += r.RcrDayRepetition - off;
                continue;
            }
        }
        if (r.RcrDayOfWeekNumber != 0 && !InWeekdaySet(r.RcrDayOfWeekNumber, d.Weekday)) {
            int32_t step = 1;
            while (step <= 7 && !InWeekdaySet(r.RcrDayOfWeekNumber, (d.Weekday + step) % 7)) ++step;
            if (step > 7) return none;  // bits above Saturday only: no weekday is in the set
            t += step;
            continue;
        }
        return t;
    }
    return none;
}

int64_t TRecurrenceMatcher::NextOccurrence(int64_t Day, int64_t Last) const {
    for (int64_t t = Day;;) {
        const int64_t c = NextCandidate(t, Last);
        if (c > Last) return Last + 1;
        if (Matches(static_cast<TDateTime>(c))) return c;
        t = c + 1;
    }
}

bool MatchRecurrence(const TRecurrenceRule& Rule, TDateTime Day, TDateTime SeriesStart) {
    return TRecurrenceMatcher(Rule, SeriesStart).Matches(Day);
}

int32_t RecurrenceCountEndDate(int32_t Count, const TRecurrenceRule& Rule, TDateTime IntervalEnd,
                               TDateTime SeriesStart) {
    const double s = std::trunc(SeriesStart);
    const double e = std::trunc(IntervalEnd);
    if (!(e >= s) || Count < 1) return DateToJulianDay(e);
    const TRecurrenceMatcher matcher(Rule, s);
    const int64_t last = static_cast<int64_t>(std::min<double>(e, RecurrenceLastDay));
    int64_t t = static_cast<int64_t>(std::max<double>(s, RecurrenceFirstDay));
    for (int32_t found = 0;;) {
        t = matcher.NextOccurrence(t, last);
        if (t > last) break;
        // With a step of 2 days and Count 3, the hits are s, s + 2 and s + 4, and the last is
        // returned.
        if (++found == Count) return DateToJulianDay(static_cast<TDateTime>(t));
        ++t;
    }
    return DateToJulianDay(e);
}

}  // namespace corvane
