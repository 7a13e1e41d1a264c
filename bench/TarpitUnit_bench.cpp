// Counting tarpit events (AddTarpitList) over 1000 addresses, at 1 and 8
// threads, beside the floor of the same work: per address six count and
// bucket pairs in a std::unordered_map under a std::mutex.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "AddressBench.h"
#include "mail/TarpitUnit.h"
#include "platform/DateTime.h"
#include "runtime/SharedSettings.h"

namespace {

using namespace corvane;
using bench::Addresses;
using bench::kAddresses;

TTarpitClass& SharedTarpit() {
    static TTarpitClass* t = [] {
        SharedSettings().TarpitPeriod = 30;
        return new TTarpitClass("/tmp/tarpit-bench.dat");
    }();
    return *t;
}

void BM_AddTarpitList(benchmark::State& State) {
    TTarpitClass& t = SharedTarpit();
    const std::vector<std::string>& ips = Addresses();
    size_t i = static_cast<size_t>(State.thread_index()) * 131;
    for (auto _ : State) {
        int32_t value = 0;
        benchmark::DoNotOptimize(t.AddTarpitList(ips[i++ % kAddresses], ttRecipient, value));
        benchmark::DoNotOptimize(value);
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_AddTarpitList)->Threads(1)->Threads(8)->UseRealTime();

void BM_AddTarpitList_UnorderedMapMutex(benchmark::State& State) {
    static bench::TLockedAddressMap<std::array<std::pair<int32_t, int32_t>, 6>> plain;
    const std::vector<std::string>& ips = Addresses();
    size_t i = static_cast<size_t>(State.thread_index()) * 131;
    for (auto _ : State) {
        // The same clock reading and bucket as the tarpit's own count.
        const int32_t bucket = static_cast<int32_t>(Now() * 1440.0 / 30);
        std::lock_guard<std::mutex> g(plain.Lock);
        auto& item = plain.Map[ips[i++ % kAddresses]][ttRecipient];
        int32_t value = item.second == bucket ? item.first : 0;
        item = {++value, bucket};
        benchmark::DoNotOptimize(value);
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_AddTarpitList_UnorderedMapMutex)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
