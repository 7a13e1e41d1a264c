#pragma once
// Recurrence rule matching: whether a day is an occurrence of an event's
// rule (the EventRecurrence columns), and the day of a counted series' last
// occurrence. Whole days only: times and zones belong to the callers.
//
// Days are date-times whose integer part is the day (days since
// 1899-12-30); a series starts on its event's start date. A column of 0 is
// unused; a rule with every column 0 recurs yearly on the start's date.
//
// TRecurrenceMatcher decodes the series start once, so an expansion can ask
// it about many days cheaply, and NextCandidate lets it jump over days that
// cannot match instead of testing them one by one. Plain values: any thread.
#include <cstdint>

#include "platform/DateTime.h"

namespace corvane {

struct TRecurrenceRule {
    // With RcrMonthRepetition: the day of the month (clamped to the month's
    // last day); otherwise every N days from the series start.
    int32_t RcrDayRepetition = 0;
    // Positive: weekday bits, bit 0 Sunday ... bit 6 Saturday. Negative: one
    // weekday, -7 Sunday ... -1 Saturday.
    int32_t RcrDayOfWeekNumber = 0;
    // Every N Sunday-started weeks; an empty weekday set becomes the start's.
    int32_t RcrWeekRepetition = 0;
    // The n-th group of matching weekdays in the month; negative from its end.
    int32_t RcrWeekOfMonthNumber = 0;
    // Every N months from the start's month.
    int32_t RcrMonthRepetition = 0;
    // 1..12; negative from December (-1 December ... -12 January).
    int32_t RcrMonthOfYearNumber = 0;
    // Every N years from the start's year.
    int32_t RcrYearRepetition = 0;
};

class TRecurrenceMatcher {
public:
    TRecurrenceMatcher(const TRecurrenceRule& Rule, TDateTime SeriesStart);

    // Whether Day (its integer part) is an occurrence. Days before the
    // series start, and days outside the years 1..9999, never are.
    bool Matches(TDateTime Day) const;
    // The first day from Day (included) up to Last that passes every test
    // a whole month, the week, day and weekday steps can decide without the
    // n-th weekday walk; Last + 1 when none does. Every occurrence in
    // [Day, Last] is a candidate, so a caller that tests only candidates
    // finds the same occurrences as one that tests every day.
    int64_t NextCandidate(int64_t Day, int64_t Last) const;
    // The first occurrence in [Day, Last]; Last + 1 when there is none.
    int64_t NextOccurrence(int64_t Day, int64_t Last) const;

private:
    bool MonthPossible(int32_t Year, int32_t Month) const;

    TRecurrenceRule FRule;
    int64_t FStart = 0;
    bool FValid = false;
    int32_t FYear = 0, FMonth = 0, FDay = 0, FWeekday = 0;  // weekday 0 = Sunday
    bool FSameDay = false, FSameMonth = false;
};

// TRecurrenceMatcher(Rule, SeriesStart).Matches(Day).
bool MatchRecurrence(const TRecurrenceRule& Rule, TDateTime Day, TDateTime SeriesStart);

// The day number (Julian) of the Count-th occurrence from SeriesStart, or of
// IntervalEnd when fewer fall up to it (also when IntervalEnd is before the
// start, or Count is below 1). Jumps between candidate days, so its time
// follows the occurrences and months walked, not the days.
int32_t RecurrenceCountEndDate(int32_t Count, const TRecurrenceRule& Rule, TDateTime IntervalEnd,
                               TDateTime SeriesStart);

// The supporting tests, on a decoded day (Year, Month, Day of month).
// min(N, days of the month) = Day.
bool IsMonthDayMatch(int32_t N, int32_t Year, int32_t Month, int32_t Day);
// Day is in the N-th group (negative N: counted from the month's end, -1
// the last; 0 never) of days of WeekdaySet in its month; a group starts at
// least 7 days after the previous group's first day.
bool IsNthWeekdayMatch(int32_t N, int32_t WeekdaySet, int32_t Year, int32_t Month, int32_t Day);

}  // namespace corvane
