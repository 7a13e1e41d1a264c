// Mask matching on ordinary and adversarial masks, and UTF-8 decoding.
// No peer: the floor is one pass over the name per mask segment, so the
// many-stars case must stay linear in the text (its complexity is fitted);
// UTF-8 decoding's floor is one pass over the bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/StringEncodings.h"
#include "lib/Wildcards.h"

namespace {

void BM_MatchMaskFileName(benchmark::State& state) {
    const std::string text = "Quarterly Report 2024 (final).TXT";
    for (auto _ : state) benchmark::DoNotOptimize(corvane::MatchMask(text.c_str(), "*report*.txt", false));
}
BENCHMARK(BM_MatchMaskFileName);

// "*a" repeated, then "*b", against a text of "a" only: no match, worst case.
void BM_MatchMaskManyStars(benchmark::State& state) {
    std::string mask;
    for (int i = 0; i < 20; ++i) mask += "*a";
    mask += "*b";
    const std::string text(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(corvane::MatchMask(text.c_str(), mask.c_str(), true));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MatchMaskManyStars)->RangeMultiplier(4)->Range(256, 65536)->Complexity();

void BM_UTF8ToWide(benchmark::State& state) {
    std::string text;
    while (text.size() < 64 * 1024) text += "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80 plain ascii ";
    for (auto _ : state) benchmark::DoNotOptimize(corvane::UTF8ToWide(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_UTF8ToWide);

} // namespace
BENCHMARK_MAIN();
