// Charset conversion: one converter per call, so short texts measure the
// open/close cost and long ones the conversion itself.
// No peer: the work is iconv's own (IconvConvert wraps it), so its floor is
// iconv_open, one iconv pass and iconv_close on the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/CharsetUnit.h"
#include "lib/LibUnits.h"

namespace {

struct Init {
    Init() { corvane::InitLibUnits(); }
};

std::string Latin1Text(size_t n) {
    std::string s;
    while (s.size() < n) s += "Gr\xFC\xDF" "e aus K\xF6ln, caf\xE9 cr\xE8me. ";
    s.resize(n);
    return s;
}

void BM_IconvLatin1ToUtf8(benchmark::State& state) {
    static Init init;
    const std::string text = Latin1Text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(corvane::IconvConvert("iso-8859-1", "utf-8//ignore", text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IconvLatin1ToUtf8)->Arg(16)->Arg(1024)->Arg(1 << 20);

void BM_IconvSkipsInvalidUtf8(benchmark::State& state) {
    static Init init;
    std::string text;
    while (text.size() < static_cast<size_t>(state.range(0))) text += "abc\xFF\xE2\x82\xAC";
    for (auto _ : state) benchmark::DoNotOptimize(corvane::IconvConvert("utf-8", "utf-8//ignore", text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_IconvSkipsInvalidUtf8)->Arg(1024)->Arg(1 << 20);

} // namespace
BENCHMARK_MAIN();
