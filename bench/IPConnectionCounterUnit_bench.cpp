// One connection counted and released (RequireConnection with
// ReleaseConnection) over 1000 addresses, at 1 and 8 threads, beside the
// floor of the same work: a count per address in a std::unordered_map under
// a std::mutex.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "AddressBench.h"
#include "mail/IPConnectionCounterUnit.h"

namespace {

using namespace corvane;
using bench::Addresses;
using bench::kAddresses;

// Built once, on first use, and shared by every thread and run, since C++ makes the first call
// initialise a function's static just once even when threads race. The counter is held by pointer
// and not deleted, so no destructor runs at exit.
TIPConnectionCounter& SharedCounter() {
    static TIPConnectionCounter* c = [] {
        auto* counter = new TIPConnectionCounter;
        // A few exception ranges, as a server keeps them.
        counter->LoadBypassText("192.168.*.*;10\n172.16.0.0/12;5\n10.200.0.1-10.200.0.9;1\n");
        return counter;
    }();
    return *c;
}

void BM_RequireReleaseConnection(benchmark::State& State) {
    TIPConnectionCounter& c = SharedCounter();
    const std::vector<std::string>& ips = Addresses();
    // Threads start 131 addresses apart, thread 1 at 131 and thread 7 at 917, so they do not walk
    // the list in step on the same address. The modulo below wraps the index.
    size_t i = static_cast<size_t>(State.thread_index()) * 131;
    for (auto _ : State) {
        const std::string& ip = ips[i++ % kAddresses];
        benchmark::DoNotOptimize(c.RequireConnection(ip, 100));
        c.ReleaseConnection(ip);
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_RequireReleaseConnection)->Threads(1)->Threads(8)->UseRealTime();

void BM_RequireReleaseConnection_UnorderedMapMutex(benchmark::State& State) {
    // Static, so all threads meet on one map and one lock. Entries stay after their count returns
    // to zero, so later passes only look addresses up.
    static bench::TLockedAddressMap<int32_t> plain;
    const std::vector<std::string>& ips = Addresses();
    size_t i = static_cast<size_t>(State.thread_index()) * 131;
    for (auto _ : State) {
        const std::string& ip = ips[i++ % kAddresses];
        bool allowed;
        {
            std::lock_guard<std::mutex> g(plain.Lock);
            int32_t& count = plain.Map[ip];
            // Compared before counting: 99 is allowed and becomes 100, while 100 is refused yet
            // still becomes 101.
            allowed = count < 100;
            ++count;
        }
        benchmark::DoNotOptimize(allowed);
        {
            std::lock_guard<std::mutex> g(plain.Lock);
            auto it = plain.Map.find(ip);
            if (it != plain.Map.end() && it->second > 0) --it->second;
        }
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_RequireReleaseConnection_UnorderedMapMutex)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
