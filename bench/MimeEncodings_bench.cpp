// Quoted-printable encoding and decoding of 10 MB of mail-like text (mostly
// ASCII with some 8-bit bytes and line breaks), and wrapping into 76-column
// lines. All three are single passes, so MB/s stays flat as the text grows.
// No peer: the floor is one pass over the 10 MB, a flat MB/s.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "lib/MimeEncodings.h"

using namespace corvane;

namespace {

std::string MailText(size_t size) {
    std::mt19937 rng(2);
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        s += "Gr\xC3\xBC\xC3\x9F""e aus K\xC3\xB6ln, a=b? ";
        if (rng() % 4 == 0) s += "\r\n";
    }
    s.resize(size);
    return s;
}

void BM_EncodeQuotedPrintable(benchmark::State& state) {
    const std::string text = MailText(static_cast<size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        EncodeQuotedPrintable(text, false, true, false, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeQuotedPrintable)->Arg(1 << 20)->Arg(10 << 20);

void BM_DecodeQuotedPrintable(benchmark::State& state) {
    const std::string encoded =
        WrapQuotedPrintable(EncodeQuotedPrintable(MailText(static_cast<size_t>(state.range(0))), false, true, false));
    std::string out;
    for (auto _ : state) {
        DecodeQuotedPrintable(encoded, false, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(encoded.size()));
}
BENCHMARK(BM_DecodeQuotedPrintable)->Arg(1 << 20)->Arg(10 << 20);

void BM_WrapQuotedPrintable(benchmark::State& state) {
    const std::string encoded = EncodeQuotedPrintable(MailText(static_cast<size_t>(state.range(0))));
    std::string out;
    for (auto _ : state) {
        WrapQuotedPrintable(encoded, true, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(encoded.size()));
}
BENCHMARK(BM_WrapQuotedPrintable)->Arg(10 << 20);

} // namespace

BENCHMARK_MAIN();
