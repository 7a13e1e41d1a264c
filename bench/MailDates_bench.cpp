// Cost of one RFC 822 date read (as the mail code reads every Date header)
// and one date written, with and without the turn to local time.
// No peer: the floor is one pass over the 31 bytes of the date read or
// written and, for the turn to local time, one localtime_r.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/MailDates.h"

using namespace corvane;

namespace {

void BM_ParseRFC822Date(benchmark::State& state) {
    SetTimeZoneRuleForTesting("CET-1CEST,M3.5.0,M10.5.0/3");
    const bool toLocal = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseRFC822Date("Tue, 05 Mar 2024 09:07:03 +0100", true, toLocal));
    SetTimeZoneRuleForTesting("");
}
BENCHMARK(BM_ParseRFC822Date)->ArgName("ToLocal")->Arg(0)->Arg(1);

void BM_DateTimeToRFC822(benchmark::State& state) {
    SetTimeZoneRuleForTesting("CET-1CEST,M3.5.0,M10.5.0/3");
    std::string s;
    const TDateTime d = EncodeDate(2024, 3, 5) + EncodeTime(9, 7, 3, 0);
    for (auto _ : state) {
        DateTimeToRFC822(d, false, s);
        benchmark::DoNotOptimize(s.data());
    }
    SetTimeZoneRuleForTesting("");
}
BENCHMARK(BM_DateTimeToRFC822);

} // namespace

BENCHMARK_MAIN();
