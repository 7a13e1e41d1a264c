// tStringHash and THashObjectCollection against std::unordered_map with the
// same keys: inserting N keys into an empty table, finding every key (hit),
// looking up N absent keys (miss) and walking every entry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/HashTable.h"
#include "lib/ObjectCollection.h"

using namespace corvane;

namespace {

// Mail-address-like keys, longer than the small-string buffer, shuffled.
const std::vector<std::string>& Keys(size_t n, bool absent = false) {
    // One cache for present and one for absent keys, indexed by the bool. References to the values
    // of an unordered_map survive rehashing, so a list handed out earlier stays valid when another
    // size is added.
    static std::unordered_map<size_t, std::vector<std::string>> cache[2];
    auto& v = cache[absent][n];
    if (v.empty()) {
        for (size_t i = 0; i < n; ++i)
            v.push_back(std::string(absent ? "absent" : "user") + std::to_string(i * 7919 % 1000003) +
                        "@mail.example.com");
        // The fixed seed gives every table the same keys in the same order on each run.
        std::shuffle(v.begin(), v.end(), std::mt19937(42));
    }
    return v;
}

// Every entry in every table points to this one object, so creating values adds nothing to the
// timings.
TObject Value;

// ---- insert ----

void BM_StringHash_Insert(benchmark::State& state) {
    // The keys are fetched before the loop, so building and shuffling them is not timed.
    const auto& keys = Keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The table is created and destroyed within each iteration, so growing from its starting
        // size and freeing the entries are part of the measured cost.
        tStringHash h(false, 10);
        for (const auto& k : keys) h.setValue(k, &Value, false);
        benchmark::DoNotOptimize(h.getCount());
    }
    // Counted per key, so that the rates for the two table sizes can be compared.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashObjectCollection_Insert(benchmark::State& state) {
    const auto& keys = Keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        THashObjectCollection c;
        for (const auto& k : keys) c.Add(k, &Value);
        benchmark::DoNotOptimize(c.GetCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMap_Insert(benchmark::State& state) {
    const auto& keys = Keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // No space is reserved, so the rehashing done while the map grows is measured as well.
        std::unordered_map<std::string, TObject*> m;
        for (const auto& k : keys) m.emplace(k, &Value);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- hit and miss ----

template <typename F>
void Lookups(benchmark::State& state, bool absent, F&& find) {
    const auto& probes = Keys(static_cast<size_t>(state.range(0)), absent);
    size_t found = 0;
    for (auto _ : state)
        for (const auto& k : probes) found += find(k);
    // Using the sum of hits keeps the compiler from dropping lookups whose results would otherwise
    // be unused.
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StringHash_Find(benchmark::State& state) {
    tStringHash h(false, 10);
    // The table is filled with the present keys in both cases; the second argument changes only
    // which keys are probed.
    for (const auto& k : Keys(static_cast<size_t>(state.range(0)))) h.setValue(k, &Value, false);
    Lookups(state, state.range(1) != 0, [&](const std::string& k) { return h.getValue(k) != nullptr; });
}

void BM_HashObjectCollection_Find(benchmark::State& state) {
    THashObjectCollection c;
    for (const auto& k : Keys(static_cast<size_t>(state.range(0)))) c.Add(k, &Value);
    Lookups(state, state.range(1) != 0, [&](const std::string& k) { return c.Get(k) != nullptr; });
}

void BM_UnorderedMap_Find(benchmark::State& state) {
    std::unordered_map<std::string, TObject*> m;
    for (const auto& k : Keys(static_cast<size_t>(state.range(0)))) m.emplace(k, &Value);
    Lookups(state, state.range(1) != 0, [&](const std::string& k) { return m.find(k) != m.end(); });
}

// ---- walk ----

void BM_StringHash_Walk(benchmark::State& state) {
    tStringHash h(false, 10);
    for (const auto& k : Keys(static_cast<size_t>(state.range(0)))) h.setValue(k, &Value, false);
    for (auto _ : state) {
        size_t n = 0;
        auto it = h.getIterator();
        // validEntry covers an empty table, and hasNext is asked before next so that the walk
        // stops on the last entry. Three entries are counted with two calls of next.
        while (it->validEntry()) {
            n += it->getValue() != nullptr;
            if (!it->hasNext()) break;
            it->next();
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashObjectCollection_Walk(benchmark::State& state) {
    THashObjectCollection c;
    for (const auto& k : Keys(static_cast<size_t>(state.range(0)))) c.Add(k, &Value);
    for (auto _ : state) {
        size_t n = 0;
        // FindNext takes no position, so the collection itself remembers where the walk stands. A
        // null ends the loop, which works here because each stored pointer is &Value.
        for (TObject* o = c.FindFirst(); o; o = c.FindNext()) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMap_Walk(benchmark::State& state) {
    std::unordered_map<std::string, TObject*> m;
    for (const auto& k : Keys(static_cast<size_t>(state.range(0)))) m.emplace(k, &Value);
    for (auto _ : state) {
        size_t n = 0;
        for (const auto& e : m) n += e.second != nullptr;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// These are 1,024 and 131,072 keys. The larger must stay below 1000003, or Keys would begin to
// repeat itself.
constexpr int64_t Small = 1 << 10, Large = 1 << 17;

} // namespace

BENCHMARK(BM_StringHash_Insert)->Arg(Small)->Arg(Large);
BENCHMARK(BM_HashObjectCollection_Insert)->Arg(Small)->Arg(Large);
BENCHMARK(BM_UnorderedMap_Insert)->Arg(Small)->Arg(Large);
// Second argument: 0 hit, 1 miss.
BENCHMARK(BM_StringHash_Find)->ArgsProduct({{Small, Large}, {0, 1}});
// The product gives four runs: each table size once with hits and once with misses.
BENCHMARK(BM_HashObjectCollection_Find)->ArgsProduct({{Small, Large}, {0, 1}});
BENCHMARK(BM_UnorderedMap_Find)->ArgsProduct({{Small, Large}, {0, 1}});
BENCHMARK(BM_StringHash_Walk)->Arg(Small)->Arg(Large);
BENCHMARK(BM_HashObjectCollection_Walk)->Arg(Small)->Arg(Large);
BENCHMARK(BM_UnorderedMap_Walk)->Arg(Small)->Arg(Large);

BENCHMARK_MAIN();
