// Sorted string lists against std::vector with the std algorithms under the
// same comparison (AnsiCompareText); a GetToken walk against SplitToArray.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"
#include "platform/Collation.h"

using namespace corvane;

namespace {

bool Less(const std::string& a, const std::string& b) { return AnsiCompareText(a, b) < 0; }

// N random lines of 6 to 16 letters of mixed case and digits, plus a few
// accented letters; the same for every run.
const std::vector<std::string>& Words(int64_t n) {
    static std::map<int64_t, std::vector<std::string>> cache;
    auto& words = cache[n];
    if (words.empty()) {
        std::mt19937 rng(static_cast<uint32_t>(n));
        const std::string alphabet =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\xE9\xC9\xF6";
        words.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            std::string w(6 + rng() % 11, ' ');
            for (char& c : w) c = alphabet[rng() % alphabet.size()];
            words.push_back(std::move(w));
        }
    }
    return words;
}

const std::vector<std::string>& SortedWords(int64_t n) {
    static std::map<int64_t, std::vector<std::string>> cache;
    auto& sorted = cache[n];
    if (sorted.empty()) {
        sorted = Words(n);
        std::sort(sorted.begin(), sorted.end(), Less);
    }
    return sorted;
}

// Lines to look up / add: half present in the list, half not.
std::vector<std::string> Probes(int64_t n) {
    const auto& words = Words(n);
    std::mt19937 rng(99);
    std::vector<std::string> probes;
    for (int i = 0; i < 4096; ++i) {
        std::string p = words[rng() % words.size()];
        if (i % 2) p += "~";
        probes.push_back(std::move(p));
    }
    return probes;
}

void FillSorted(TAnsiStringList& list, int64_t n) {
    // Sorted order in, appended unsorted, then marked sorted (no re-sort cost).
    list.SetCapacity(static_cast<int32_t>(n) + 16);
    for (const auto& w : SortedWords(n)) list.Add(w);
    list.SetSorted(true);
}

void BM_List_Find(benchmark::State& state) {
    TAnsiStringList list;
    FillSorted(list, state.range(0));
    const auto probes = Probes(state.range(0));
    size_t i = 0;
    int32_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.Find(probes[i++ & 4095], index));
        benchmark::DoNotOptimize(index);
    }
}

void BM_Std_LowerBound(benchmark::State& state) {
    const auto& sorted = SortedWords(state.range(0));
    const auto probes = Probes(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), probes[i++ & 4095], Less);
        benchmark::DoNotOptimize(it);
    }
}

// One sorted Add and the Delete that restores the list, at size N.
void BM_List_AddDelete(benchmark::State& state) {
    TAnsiStringList list;
    FillSorted(list, state.range(0));
    list.SetDuplicates(dupAccept);
    const auto probes = Probes(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const int32_t index = list.Add(probes[i++ & 4095]);
        list.Delete(index);
    }
}

void BM_Std_InsertErase(benchmark::State& state) {
    std::vector<std::string> sorted = SortedWords(state.range(0));
    sorted.reserve(sorted.size() + 16);
    const auto probes = Probes(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const std::string& p = probes[i++ & 4095];
        auto it = sorted.insert(std::lower_bound(sorted.begin(), sorted.end(), p, Less), p);
        sorted.erase(it);
    }
}

void BM_List_Sort(benchmark::State& state) {
    TAnsiStringList master;
    for (const auto& w : Words(state.range(0))) master.Add(w);
    TAnsiStringList list;
    for (auto _ : state) {
        state.PauseTiming();
        list.Assign(master);
        state.ResumeTiming();
        list.Sort();
        benchmark::DoNotOptimize(list[0]);
    }
}

void BM_Std_Sort(benchmark::State& state) {
    const auto& words = Words(state.range(0));
    std::vector<std::string> v;
    for (auto _ : state) {
        state.PauseTiming();
        v = words;
        state.ResumeTiming();
        std::sort(v.begin(), v.end(), Less);
        benchmark::DoNotOptimize(v[0]);
    }
}

// A separator list of N short items ("item0,item1,...").
std::string TokenText(int64_t n) {
    std::string text;
    for (int64_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += "item" + std::to_string(i);
    }
    return text;
}

// Reading token 0 to N-1 one GetToken at a time: each call walks the text
// from its start again.
void BM_GetToken_Walk(benchmark::State& state) {
    const std::string text = TokenText(state.range(0));
    const int32_t n = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        size_t total = 0;
        for (int32_t i = 0; i < n; ++i) total += GetToken(text, i, ',').size();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same items from one SplitToArray.
void BM_SplitToArray_Walk(benchmark::State& state) {
    const std::string text = TokenText(state.range(0));
    TStringArray items;
    for (auto _ : state) {
        SplitToArray(text, ',', items);
        size_t total = 0;
        for (const auto& item : items) total += item.size();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_List_Find)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Std_LowerBound)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_List_AddDelete)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Std_InsertErase)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_List_Sort)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Std_Sort)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_GetToken_Walk)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SplitToArray_Walk)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

BENCHMARK_MAIN();
