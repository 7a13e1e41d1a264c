// Sorting word lists with the 1252 collation against the ASCII comparison,
// and UTF-8 decoding throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Collation.h"
#include "platform/SysUtils.h"

using namespace corvane;

namespace {

std::vector<std::string> Words(size_t n) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\xE9\xE0\xFC\xDF";
    // The fixed seed gives each comparison function the same list to sort.
    std::mt19937 rng(1);
    std::vector<std::string> r;
    for (size_t i = 0; i < n; ++i) {
        // The shared prefix forces comparisons past four equal letters. With 4 to 13 random
        // letters added, words are 8 to 17 bytes long.
        std::string w = "user";
        const size_t len = 4 + rng() % 10;
        // Subtracting 1 leaves out the terminating null; the last four entries are single-byte
        // accented letters of code page 1252.
        for (size_t k = 0; k < len; ++k) w += letters[rng() % (sizeof letters - 1)];
        r.push_back(w);
    }
    return r;
}

template <int32_t (*Cmp)(std::string_view, std::string_view)>
void SortWords(benchmark::State& state) {
    const auto words = Words(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Each pass needs unsorted input again. The copy is timed too, but costs the same for each
        // comparison.
        auto v = words;
        std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return Cmp(a, b) < 0; });
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void DecodeUtf8(benchmark::State& state) {
    // Only whole phrases are appended, so the text never ends inside a multi-byte sequence.
    std::string text;
    while (text.size() < 1 << 20) text += "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x82\xAC 42 plain ascii text; ";
    for (auto _ : state) benchmark::DoNotOptimize(Utf8ToWideStrict(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

} // namespace

BENCHMARK_TEMPLATE(SortWords, AnsiCompareText)->Arg(10000);
BENCHMARK_TEMPLATE(SortWords, AnsiCompareStr)->Arg(10000);
BENCHMARK_TEMPLATE(SortWords, CompareText)->Arg(10000);
BENCHMARK(DecodeUtf8);
BENCHMARK_MAIN();
