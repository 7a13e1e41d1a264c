// One-shot compression and decompression of 4 MiB of mail-like text,
// beside zlib's compress2/uncompress at the same (default) level.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "lib/Zlibex.h"

using namespace corvane;

namespace {

// The text is built on the first call and shared by the four benchmarks here. Each of them calls
// this before its timing loop, so the build is never timed.
const std::string& Text() {
    static const std::string text = [] {
        std::string s;
        // Whole lines are added until the size reaches 4 MiB, so the text may run over by part of
        // a line. The host number i * 7919 % 1000 goes 0, 919, 838 and repeats only after 1000
        // lines, while the id differs on every line.
        for (int i = 0; s.size() < (4u << 20); ++i)
            s += "Received: from host" + std::to_string(i * 7919 % 1000) + ".example.com by mx.example.org; id " +
                 std::to_string(i) + "\r\n";
        return s;
    }();
    return text;
}

void BM_ZCompressBuffer(benchmark::State& state) {
    const std::string& text = Text();
    for (auto _ : state) {
        void* out = nullptr;
        int32_t size = 0;
        ZCompressBuffer(text.data(), static_cast<int32_t>(text.size()), out, size, zcDefault);
        // The output buffer is new on each pass and must be freed here, so its allocation and
        // release count in the time; BM_Compress2 reuses one buffer.
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ZCompressBuffer)->Unit(benchmark::kMillisecond);

void BM_Compress2(benchmark::State& state) {
    const std::string& text = Text();
    // compressBound gives the worst-case compressed size, so compress2 cannot run out of room.
    std::string out(compressBound(text.size()), '\0');
    for (auto _ : state) {
        // len carries the capacity in and the compressed size out, so it is set again on each
        // pass.
        uLongf len = out.size();
        compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(text.data()),
                  text.size(), Z_DEFAULT_COMPRESSION);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Compress2)->Unit(benchmark::kMillisecond);

void BM_ZDecompressBuffer(benchmark::State& state) {
    const std::string& text = Text();
    const std::string z = ZCompressAnsiString(text);
    for (auto _ : state) {
        void* out = nullptr;
        int32_t size = 0;
        ZDecompressBuffer(z.data(), static_cast<int32_t>(z.size()), out, size, 0);
        std::free(out);
    }
    // The rate counts decompressed bytes, not z.size(), which keeps it comparable with the
    // compression figures.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ZDecompressBuffer)->Unit(benchmark::kMillisecond);

// uncompress is told the exact size; ZDecompressBuffer has to find it.
void BM_Uncompress(benchmark::State& state) {
    const std::string& text = Text();
    // This is the same stream BM_ZDecompressBuffer reads, made once outside the timing.
    const std::string z = ZCompressAnsiString(text);
    std::string out(text.size(), '\0');
    for (auto _ : state) {
        uLongf len = out.size();
        uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(z.data()), z.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Uncompress)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
