// Expansion of 10,000 recurring series over one year: the recurrence
// matcher jumping between candidate days (as the interval listing walks a
// series) beside libical's recurrence iterator over the same rules from the
// same starts, in the same run. Each series starts within the first four
// weeks of 2024 and is expanded to the year's end; both sides count the
// occurrences, which must agree.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "groupware/GWRecurrence.h"
#include "lib/SystemDates.h"

namespace {

using namespace corvane;

constexpr int SeriesCount = 10000;

struct TBenchRule {
    const char* RRule;
    TRecurrenceRule Columns;
};

// Rules both sides read alike (weeks starting on Sunday).
const TBenchRule Rules[] = {
    {"FREQ=DAILY", {1, 0, 0, 0, 0, 0, 0}},
    {"FREQ=DAILY;INTERVAL=3", {3, 0, 0, 0, 0, 0, 0}},
    {"FREQ=WEEKLY;BYDAY=MO,WE,FR;WKST=SU", {0, 2 | 8 | 32, 1, 0, 0, 0, 0}},
    {"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;WKST=SU", {0, 4 | 16, 2, 0, 0, 0, 0}},
    {"FREQ=MONTHLY;BYMONTHDAY=15", {15, 0, 0, 0, 1, 0, 0}},
    {"FREQ=MONTHLY;BYDAY=-1FR", {0, 32, 0, -1, 1, 0, 0}},
    {"FREQ=MONTHLY;BYDAY=2TU", {0, 4, 0, 2, 1, 0, 0}},
    {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", {0, 16, 0, 4, 0, 11, 1}},
};
constexpr int RuleCount = static_cast<int>(sizeof Rules / sizeof Rules[0]);

const int64_t YearStart = static_cast<int64_t>(EncodeDate(2024, 1, 1));
const int64_t YearEnd = static_cast<int64_t>(EncodeDate(2024, 12, 31));

int64_t SeriesStart(int i) { return YearStart + i % 28; }

int64_t OurOccurrences() {
    int64_t total = 0;
    for (int i = 0; i < SeriesCount; ++i) {
        const TRecurrenceMatcher matcher(Rules[i % RuleCount].Columns, static_cast<TDateTime>(SeriesStart(i)));
        for (int64_t t = matcher.NextOccurrence(SeriesStart(i), YearEnd); t <= YearEnd;
             t = matcher.NextOccurrence(t + 1, YearEnd))
            ++total;
    }
    return total;
}

std::vector<icalrecurrencetype> ParsedRules() {
    std::vector<icalrecurrencetype> out;
    for (const TBenchRule& r : Rules) out.push_back(icalrecurrencetype_from_string(r.RRule));
    return out;
}

icaltimetype IcalStart(int64_t Day) {
    uint16_t y = 0, m = 0, d = 0;
    DecodeDate(static_cast<TDateTime>(Day), y, m, d);
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02uT090000", y, m, d);
    return icaltime_from_string(text);
}

int64_t IcalOccurrences(std::vector<icalrecurrencetype>& Parsed) {
    int64_t total = 0;
    const icaltimetype end = icaltime_from_string("20241231T235959");
    for (int i = 0; i < SeriesCount; ++i) {
        icalrecur_iterator* it = icalrecur_iterator_new(Parsed[static_cast<size_t>(i % RuleCount)],
                                                        IcalStart(SeriesStart(i)));
        if (!it) continue;
        for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && icaltime_compare(t, end) <= 0;
             t = icalrecur_iterator_next(it))
            ++total;
        icalrecur_iterator_free(it);
    }
    return total;
}

void BM_MatcherExpansion(benchmark::State& State) {
    int64_t total = 0;
    for (auto _ : State) {
        total = OurOccurrences();
        benchmark::DoNotOptimize(total);
    }
    State.counters["occurrences"] = static_cast<double>(total);
}
BENCHMARK(BM_MatcherExpansion)->Unit(benchmark::kMillisecond);

void BM_LibicalIterator(benchmark::State& State) {
    std::vector<icalrecurrencetype> parsed = ParsedRules();
    int64_t total = 0;
    for (auto _ : State) {
        total = IcalOccurrences(parsed);
        benchmark::DoNotOptimize(total);
    }
    State.counters["occurrences"] = static_cast<double>(total);
    if (total != OurOccurrences()) State.SkipWithError("the two expansions disagree");
}
BENCHMARK(BM_LibicalIterator)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
