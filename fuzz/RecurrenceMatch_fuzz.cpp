// Rule columns, a series start, a window and a count from the input: the
// matcher's jumps find exactly the days a test of every day finds, and the
// count end over a window up to the year 9999 returns in bounded time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "groupware/GWRecurrence.h"
#include "lib/SystemDates.h"

using namespace corvane;

namespace {

int32_t Take(const uint8_t*& Data, size_t& Size) {
    int32_t v = 0;
    const size_t n = Size < 4 ? Size : 4;
    std::memcpy(&v, Data, n);
    Data += n;
    Size -= n;
    return v;
}

void CheckMatch(bool Ok, const char* What) {
    if (Ok) return;
    std::fprintf(stderr, "%s\n", What);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TRecurrenceRule rule;
    rule.RcrDayRepetition = Take(Data, Size);
    rule.RcrDayOfWeekNumber = Take(Data, Size);
    rule.RcrWeekRepetition = Take(Data, Size);
    rule.RcrWeekOfMonthNumber = Take(Data, Size);
    rule.RcrMonthRepetition = Take(Data, Size);
    rule.RcrMonthOfYearNumber = Take(Data, Size);
    rule.RcrYearRepetition = Take(Data, Size);
    // Series start and window within the dates a day count holds; the
    // columns are taken as they come.
    const TDateTime start = Take(Data, Size) % 2900000;
    const int64_t first = static_cast<int64_t>(start) + Take(Data, Size) % 4000;
    const int64_t length = static_cast<uint32_t>(Take(Data, Size)) % 800;
    const int32_t count = Take(Data, Size);

    const TRecurrenceMatcher matcher(rule, start);
    std::vector<int64_t> byJumps, byDays;
    for (int64_t t = matcher.NextOccurrence(first, first + length); t <= first + length;
         t = matcher.NextOccurrence(t + 1, first + length))
        byJumps.push_back(t);
    for (int64_t t = first; t <= first + length; ++t)
        if (MatchRecurrence(rule, static_cast<TDateTime>(t), start)) byDays.push_back(t);
    CheckMatch(byJumps == byDays, "the jumps and the day-by-day walk disagree");

    const int32_t end = RecurrenceCountEndDate(count, rule, 2958465, start);
    CheckMatch(end == 0 || end >= DateToJulianDay(start) || count < 1, "a count ends before its series starts");
    return 0;
}
