// Whole-file reading and writing against plain read()/write() of the same
// file: LoadFileToString (open, read, close; the size is asked only of a file
// that its first read does not end) beside open, read of the known size,
// close, and beside open, fstat, read, close (a reader that asks the size); SaveStringToFile beside open, write,
// close. A 1 KB file shows what the path layer adds to one small file, 1 MB
// and 64 MB the copy.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/SystemFiles.h"

using namespace corvane;

namespace {

std::string BenchFile(int64_t size) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-bench-" + std::to_string(::getpid()) + "-" +
           std::to_string(size);
}

void Prepare(const std::string& name, int64_t size) {
    SaveStringToFile(std::string(static_cast<size_t>(size), 'b'), name, false, false, true, false);
}

void BM_LoadFileToString(benchmark::State& state) {
    const std::string name = BenchFile(state.range(0));
    Prepare(name, state.range(0));
    for (auto _ : state) {
        std::string data;  // a fresh result each time, as callers use it
        LoadFileToString(name, false, true, false, nullptr, data);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    std::remove(name.c_str());
}

void BM_PlainRead(benchmark::State& state) {
    const std::string name = BenchFile(state.range(0));
    Prepare(name, state.range(0));
    for (auto _ : state) {
        const int fd = ::open(name.c_str(), O_RDONLY);
        std::string data(static_cast<size_t>(state.range(0)), '\0');
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t r = ::read(fd, data.data() + done, data.size() - done);
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        ::close(fd);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    std::remove(name.c_str());
}

// The size asked of the open file first.
void BM_PlainReadSized(benchmark::State& state) {
    const std::string name = BenchFile(state.range(0));
    Prepare(name, state.range(0));
    for (auto _ : state) {
        const int fd = ::open(name.c_str(), O_RDONLY);
        struct stat st;
        if (::fstat(fd, &st) != 0) st.st_size = 0;
        std::string data(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t r = ::read(fd, data.data() + done, data.size() - done);
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        ::close(fd);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    std::remove(name.c_str());
}

void BM_SaveStringToFile(benchmark::State& state) {
    const std::string name = BenchFile(state.range(0));
    const std::string data(static_cast<size_t>(state.range(0)), 's');
    for (auto _ : state) benchmark::DoNotOptimize(SaveStringToFile(data, name, false, false, true, false));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    std::remove(name.c_str());
}

// The safe save: temporary file, rename and flush to the disk.
void BM_SaveStringToFileSafe(benchmark::State& state) {
    const std::string name = BenchFile(state.range(0));
    const std::string data(static_cast<size_t>(state.range(0)), 's');
    for (auto _ : state) benchmark::DoNotOptimize(SaveStringToFile(data, name, false, false, true, true));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    std::remove(name.c_str());
}

void BM_PlainWrite(benchmark::State& state) {
    const std::string name = BenchFile(state.range(0));
    const std::string data(static_cast<size_t>(state.range(0)), 's');
    for (auto _ : state) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(fd);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    std::remove(name.c_str());
}

constexpr int64_t MB = 1 << 20;

} // namespace

BENCHMARK(BM_LoadFileToString)->Arg(1024)->Arg(MB)->Arg(64 * MB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Arg(1024)->Arg(MB)->Arg(64 * MB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainReadSized)->Arg(1024)->Arg(MB)->Arg(64 * MB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SaveStringToFile)->Arg(MB)->Arg(64 * MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Arg(MB)->Arg(64 * MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveStringToFileSafe)->Arg(MB)->Arg(64 * MB)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
