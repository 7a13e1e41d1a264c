// StringBuilder appends against std::string, 1 MB of text per iteration in
// pieces of 1, 4, 64 and 4096 bytes; the builder's text is read once at the
// end (ToString), as its users do.
#include <benchmark/benchmark.h>

#include <string>

#include "lib/StringBuilder.h"

using namespace corvane;

namespace {

// A multiple of the four piece sizes, so the append loops end at exactly this length: 4096-byte
// pieces take 256 appends, 64-byte pieces 16384.
constexpr size_t Total = size_t(1) << 20;

// Returns a reference to a static string, so the views taken by the benchmarks stay valid. A size
// other than 1, 4 or 64 gives the 4096-byte piece, so a new Arg needs its own entry here.
const std::string& Piece(size_t size) {
    static std::string pieces[4] = {std::string(1, 'a'), std::string(4, 'b'),
                                    std::string(64, 'c'), std::string(4096, 'd')};
    return pieces[size == 1 ? 0 : size == 4 ? 1 : size == 64 ? 2 : 3];
}

// The baseline: a string reserved for the whole text.
void BM_Std_ReservedAppend(benchmark::State& state) {
    const std::string_view piece = Piece(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string s;
        // Reserved up front, so the appends do not reallocate; what remains is the one allocation
        // and the copying.
        s.reserve(Total);
        for (size_t n = 0; n < Total; n += piece.size()) s.append(piece);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}

// A string that grows by itself (no size known in advance).
void BM_Std_GrowingAppend(benchmark::State& state) {
    const std::string_view piece = Piece(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string s;
        // The same loop without the reserve, so the difference from the reserved run is the cost
        // of reallocating and moving the text as it grows.
        for (size_t n = 0; n < Total; n += piece.size()) s.append(piece);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}

// The builder told the size, as the reserved string is.
void BM_Builder_SizedAppend(benchmark::State& state) {
    const std::string_view piece = Piece(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Total is 1048576, which fits the int32_t the cast asks for.
        StringBuilder sb(static_cast<int32_t>(Total));
        for (size_t n = 0; n < Total; n += piece.size()) sb.Append(piece);
        // ToString is inside the timed loop, so whatever it costs to hand over the finished text
        // counts against the builder.
        benchmark::DoNotOptimize(sb.ToString().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}

// The builder without a size hint.
void BM_Builder_Append(benchmark::State& state) {
    const std::string_view piece = Piece(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Built anew in each iteration, so growth from the default starting size is measured again
        // each time.
        StringBuilder sb;
        for (size_t n = 0; n < Total; n += piece.size()) sb.Append(piece);
        benchmark::DoNotOptimize(sb.ToString().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}

// Single characters: push_back against Append(char).
void BM_Std_ReservedPushBack(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        s.reserve(Total);
        // n & 15 runs through 'a' to 'p' and starts over: n = 15 gives 'p', n = 16 gives 'a'
        // again. The changing value keeps the loop from being a plain fill with one character.
        for (size_t n = 0; n < Total; ++n) s.push_back(static_cast<char>('a' + (n & 15)));
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}

// The counterpart of the reserved push_back: same characters, same count, with the size told in
// advance.
void BM_Builder_SizedAppendChar(benchmark::State& state) {
    for (auto _ : state) {
        StringBuilder sb(static_cast<int32_t>(Total));
        for (size_t n = 0; n < Total; ++n) sb.Append(static_cast<char>('a' + (n & 15)));
        benchmark::DoNotOptimize(sb.ToString().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}

// The same appends with no size given, so comparing it with the sized run shows what growth costs
// when text arrives by single characters.
void BM_Builder_AppendChar(benchmark::State& state) {
    for (auto _ : state) {
        StringBuilder sb;
        for (size_t n = 0; n < Total; ++n) sb.Append(static_cast<char>('a' + (n & 15)));
        benchmark::DoNotOptimize(sb.ToString().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Total));
}

} // namespace

// The four append runs take the same piece sizes, so their rows can be compared argument by
// argument.
BENCHMARK(BM_Std_ReservedAppend)->Arg(1)->Arg(4)->Arg(64)->Arg(4096);
BENCHMARK(BM_Builder_SizedAppend)->Arg(1)->Arg(4)->Arg(64)->Arg(4096);
BENCHMARK(BM_Builder_Append)->Arg(1)->Arg(4)->Arg(64)->Arg(4096);
BENCHMARK(BM_Std_GrowingAppend)->Arg(1)->Arg(4)->Arg(64)->Arg(4096);
BENCHMARK(BM_Std_ReservedPushBack);
BENCHMARK(BM_Builder_SizedAppendChar);
BENCHMARK(BM_Builder_AppendChar);

BENCHMARK_MAIN();
