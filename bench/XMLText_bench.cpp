// Entity decoding of entity-dense text ("&amp;&#233;x" repeated) from 4 K to
// 2 M entities: the time per byte stays flat (a walk that rescans the text
// for each entity would grow with its length).
// No peer: the floor is that flat time per byte, one pass over the text.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/XMLText.h"

using namespace corvane;

namespace {

void BM_DecodeXMLEntities_Dense(benchmark::State& state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += "&amp;&#233;x";
    for (auto _ : state) {
        std::string out = DecodeXMLEntities(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeXMLEntities_Dense)->RangeMultiplier(8)->Range(1 << 12, 1 << 21)->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
