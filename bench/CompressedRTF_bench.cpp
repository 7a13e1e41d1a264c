// LZFu decoding of compressed-RTF streams of 0.2, 1 and 10 MB of RTF, beside
// libytnef's decoder on the same streams.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

extern "C" {
#include <ytnef.h>
}

#include "support/LZFuPacker.h"
#include "versit/VersitConvertUnit.h"

using namespace corvane;

namespace {

// Mail-like RTF without line breaks (libytnef's dictionary swaps CR and LF).
const std::string& Stream(size_t RawSize) {
    // Streams are packed once per size and shared by both decoders. The returned references stay
    // valid as further sizes are added, because std::map does not move its elements.
    static std::map<size_t, std::string> Streams;
    auto It = Streams.find(RawSize);
    if (It != Streams.end()) return It->second;
    static const char* const Words[] = {"\\par ", "Dear ", "customer ", "\\b ", "order ", "\\b0 ", "number ",
                                        "shipped ", "\\'e9t\\'e9 ", "{\\i today} ", "the ", "of "};
    std::string Raw = "{\\rtf1\\ansi\\deff0 ";
    uint32_t Seed = 1;
    while (Raw.size() < RawSize) {
        // The 32-bit seed wraps around and starts from a constant, so the text is the same in each
        // run. The word index comes from the upper bits, since the low bits of such a generator
        // repeat after short periods.
        Seed = Seed * 1103515245 + 12345;
        Raw += Words[(Seed >> 16) % 12];
        if ((Seed >> 8) % 7 == 0) Raw += std::to_string(Seed % 100000) + " ";
    }
    Raw += "}";
    return Streams.emplace(RawSize, testing::PackLZFu(Raw)).first->second;
}

void BM_LZFuDecode(benchmark::State& state) {
    const std::string& S = Stream(static_cast<size_t>(state.range(0)));
    size_t Out = 0;
    for (auto _ : state) {
        std::string R = DecompressRTF(S);
        Out = R.size();
        benchmark::DoNotOptimize(R);
    }
    // A decoder that yields nothing would otherwise show up as a very fast one.
    if (Out == 0) state.SkipWithError("nothing decoded");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Out));
}
BENCHMARK(BM_LZFuDecode)->Arg(200000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

void BM_YtnefDecompressRTF(benchmark::State& state) {
    // A copy is taken because variableLength wants a pointer to non-const bytes and the cached
    // stream is const.
    std::string S = Stream(static_cast<size_t>(state.range(0)));
    int Out = 0;
    for (auto _ : state) {
        variableLength V;
        V.data = reinterpret_cast<BYTE*>(S.data());
        V.size = static_cast<int>(S.size());
        // The argument types select libytnef's function over the one of the same name used above.
        // It returns a malloc'ed buffer that the caller must free on each pass.
        BYTE* R = DecompressRTF(&V, &Out);
        benchmark::DoNotOptimize(R);
        free(R);
    }
    if (Out == 0) state.SkipWithError("nothing decoded");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Out);
}
BENCHMARK(BM_YtnefDecompressRTF)->Arg(200000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
