// A cached small configuration file against reading it from disk each time,
// through the library's whole-file read and through plain open/read/close.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/SystemFiles.h"
#include "platform/Paths.h"
#include "runtime/SmallFilesCache.h"

using namespace corvane;

namespace {

// A 300-byte list file, as relay.dat or a roster usually is.
const std::string& BenchFile() {
    // Written once, on the first call, and shared by all benchmark threads. The process id in the
    // name keeps runs side by side apart, and an unset or empty TMPDIR falls back to /tmp.
    static const std::string name = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string n = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-sfc-bench-" + std::to_string(::getpid());
        SaveStringToFile(std::string(300, 'r'), FromOsPath(n), false, false, false, false);
        return n;
    }();
    return name;
}

TSmallFilesCache& Cache() {
    // One instance for all threads, so the runs with 8 threads also measure contention on the same
    // entry.
    static TSmallFilesCache cache(500000, 400, true);
    return cache;
}

void BM_CachedGetFile(benchmark::State& state) {
    const std::string name = FromOsPath(BenchFile());
    std::string data;
    // Called once before timing, so the first load from disk stays out of the measured loop.
    Cache().GetFile(name, data, false, nullptr);
    for (auto _ : state) {
        Cache().GetFile(name, data, false, nullptr);
        benchmark::DoNotOptimize(data.data());
    }
}

void BM_LoadFileToString(benchmark::State& state) {
    const std::string name = FromOsPath(BenchFile());
    for (auto _ : state) {
        // A new string per iteration, so its allocation is part of the cost, unlike the cached
        // run, which reuses one string.
        std::string data;
        LoadFileToString(name, false, false, false, nullptr, data);
        benchmark::DoNotOptimize(data.data());
    }
}

void BM_PlainRead(benchmark::State& state) {
    const std::string& name = BenchFile();
    // Larger than the 300-byte file, so one read can take it whole.
    char buffer[512];
    for (auto _ : state) {
        const int fd = ::open(name.c_str(), O_RDONLY);
        benchmark::DoNotOptimize(::read(fd, buffer, sizeof(buffer)));
        ::close(fd);
    }
}

} // namespace

BENCHMARK(BM_CachedGetFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LoadFileToString)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlainRead)->Threads(1)->Threads(8)->UseRealTime();

// Written out instead of BENCHMARK_MAIN so that the file can be removed after the last run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(BenchFile().c_str());
    return 0;
}
