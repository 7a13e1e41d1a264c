// Throughput of the hot text helpers: token reading on a protocol-like line,
// search and replace in a 64 KiB text, joining many items, and formatting.
// No peer: each helper's floor is one pass over its input and one copy of
// its output.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/StringUnit.h"
#include "platform/Format.h"

using namespace corvane;

namespace {

std::string Line() {
    std::string s;
    for (int k = 0; k < 20; ++k) s += " field" + std::to_string(k) + " ,";
    return s;
}

std::string Body() {
    std::string s;
    while (s.size() < 65536) s += "The quick brown fox jumps over the lazy dog. ";
    return s + "needle";
}

void BM_GetToken(benchmark::State& state) {
    const std::string line = Line();
    for (auto _ : state) benchmark::DoNotOptimize(GetToken(line, 15, ','));
}
BENCHMARK(BM_GetToken);

void BM_SearchString(benchmark::State& state) {
    const std::string body = Body();
    const bool ignoreCase = state.range(0) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(SearchString("needle", body, 0, 0, false, ignoreCase));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_SearchString)->Arg(0)->Arg(1);

void BM_ReplaceAll(benchmark::State& state) {
    const std::string body = Body();
    for (auto _ : state) benchmark::DoNotOptimize(ReplaceString(body, "fox", "cat", ReplaceAllFlag));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReplaceAll);

void BM_JoinArray(benchmark::State& state) {
    TStringArray items;
    for (int k = 0; k < 1000; ++k) items.push_back("item" + std::to_string(k));
    for (auto _ : state) benchmark::DoNotOptimize(JoinArray(items, "\r\n", true));
}
BENCHMARK(BM_JoinArray);

void BM_Format(benchmark::State& state) {
    const std::string user = "someone@example.com";
    for (auto _ : state)
        benchmark::DoNotOptimize(Format("%s: %d messages, %.2f MB, id %x", {user, int32_t(42), 12.345, int32_t(48879)}));
}
BENCHMARK(BM_Format);

} // namespace

BENCHMARK_MAIN();
