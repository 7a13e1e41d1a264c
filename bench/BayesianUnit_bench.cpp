// Tokenising the same 1 MB text of mail words into a word list, beside a
// plain split of it into std::string tokens at every byte that is not a
// letter or digit: tokens per second. Both sides start from the text in
// memory and end with their tokens in a fresh container.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/AnsiStrings.h"
#include "mail/BayesianUnit.h"

using namespace corvane;

namespace {

const std::string& Text() {
    static const std::string text = [] {
        const char* const words[] = {"Hello", "meeting", "tomorrow,", "invoice", "2024", "the", "re:", "offer.",
                                     "well-known", "alice@example.org", "$100", "please", "unsubscribe", "a",
                                     "Newsletter", "details:", "cheap", "of", "services", "v1.2.3"};
        std::string t;
        unsigned seed = 1;
        while (t.size() < (1u << 20)) {
            seed = seed * 1103515245u + 12345u;
            t += words[(seed >> 16) % (sizeof(words) / sizeof(words[0]))];
            t += (seed >> 8) % 9 == 0 ? "\r\n" : " ";
        }
        return t;
    }();
    return text;
}

bool IsAlnum(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9'); }

void BM_LoadWordList(benchmark::State& state) {
    int64_t tokens = 0;
    for (auto _ : state) {
        TWordList list;
        list.LoadWordList(Text());
        tokens += list.List->GetCount();
        benchmark::DoNotOptimize(list.List->GetCount());
    }
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BM_PlainSplit(benchmark::State& state) {
    int64_t tokens = 0;
    const std::string& text = Text();
    for (auto _ : state) {
        std::vector<std::string> list;
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && !IsAlnum(text[i])) ++i;
            const size_t start = i;
            while (i < text.size() && IsAlnum(text[i])) ++i;
            if (i > start) list.emplace_back(text, start, i - start);
        }
        tokens += static_cast<int64_t>(list.size());
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_LoadWordList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSplit)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
