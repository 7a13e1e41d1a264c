// TExpireHashObjectCollection under a steady stream of adds with a count cap:
// each add of a new key evicts the oldest item once the cap is reached. All
// items carry the same stamp, so every eviction is decided by walk order (the
// hardest case for the age index). The cost per add must not grow with the
// cap. For contrast, the compaction that walks the whole collection on every
// add, at the smaller caps.
// No peer: the floor is a constant cost per add, the same at every cap.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/LibUnits.h"
#include "lib/ObjectCollection.h"
#include "lib/SystemDates.h"
#include "platform/DateTime.h"

using namespace corvane;

namespace {

struct Init {
    Init() { InitLibUnits(); }
};

std::vector<std::string> MakeKeys(size_t n) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("session-" + std::to_string(i * 2654435761u % 4294967291u));
    return keys;
}

void BM_ExpireCollection_SteadyAdds(benchmark::State& state) {
    static Init init;
    const int32_t cap = static_cast<int32_t>(state.range(0));
    const std::vector<std::string> keys = MakeKeys(static_cast<size_t>(cap) * 4);
    const int32_t stamp = DateTimeToFileDate(Now());
    TExpireHashObjectCollection c;
    c.MaxItems = cap;
    c.ExpiresIn = static_cast<int32_t>(state.range(1));
    size_t next = 0;
    for (int32_t i = 0; i < cap; ++i) c.Add(keys[next++ % keys.size()], TExpireObject::CreateCustom(stamp), true);
    for (auto _ : state) c.Add(keys[next++ % keys.size()], TExpireObject::CreateCustom(stamp), true);
    state.SetItemsProcessed(state.iterations());
    c.ClearAndFree();
}

// The compaction that walks every entry on every add, as a reference.
void BM_WalkingCompaction_SteadyAdds(benchmark::State& state) {
    static Init init;
    const int32_t cap = static_cast<int32_t>(state.range(0));
    const std::vector<std::string> keys = MakeKeys(static_cast<size_t>(cap) * 4);
    const int32_t stamp = DateTimeToFileDate(Now());
    THashObjectCollection c;
    const auto add = [&](const std::string& key) {
        uint32_t candStamp = 0;
        std::string candKey;
        bool haveCand = false;
        for (TObject* o = c.FindFirst(); o; o = c.FindNext()) {
            const uint32_t t = FileDateToUnixTimeSafe(static_cast<TExpireObject*>(o)->TimeStamp);
            if (!haveCand || t < candStamp) {
                haveCand = true;
                candStamp = t;
                candKey = c.FindKey();
            }
        }
        if (c.GetCount() >= cap && haveCand) {
            delete c.Get(candKey);
            c.Delete(candKey);
        }
        c.Add(key, TExpireObject::CreateCustom(stamp), true);
    };
    size_t next = 0;
    for (int32_t i = 0; i < cap; ++i) add(keys[next++ % keys.size()]);
    for (auto _ : state) add(keys[next++ % keys.size()]);
    state.SetItemsProcessed(state.iterations());
    c.ClearAndFree();
}

} // namespace

// Arguments: cap, ExpiresIn (seconds; 0 none).
BENCHMARK(BM_ExpireCollection_SteadyAdds)->ArgsProduct({{1000, 10000, 100000, 1000000}, {0, 3600}});
BENCHMARK(BM_WalkingCompaction_SteadyAdds)->Args({1000, 0})->Args({10000, 0});

BENCHMARK_MAIN();
