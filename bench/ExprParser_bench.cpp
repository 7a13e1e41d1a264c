// Content-filter rules: AND/OR chains of 10, 100 and 1,000 conditions,
// parsed, evaluated from a parsed tree, and both, beside the same outcome
// computed directly from the conditions as a floor.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/ExprParser.h"

namespace {

// Conditions alternate TRUE/FALSE; every third join is OR, as a filter
// with a few alternative groups writes them.
std::vector<bool> Conditions(int64_t n) {
    std::vector<bool> c;
    for (int64_t i = 0; i < n; ++i) c.push_back(i % 2 == 0);
    return c;
}
bool IsOr(int64_t i) { return i % 3 == 0; }

std::string RuleText(int64_t n) {
    const std::vector<bool> c = Conditions(n);
    std::string text;
    for (int64_t i = 0; i < n; ++i) {
        if (i > 0) text += IsOr(i) ? "  OR  " : "  AND  ";
        text += c[static_cast<size_t>(i)] ? "TRUE" : "FALSE";
    }
    return text;
}

void BM_ParseRule(benchmark::State& state) {
    const std::string text = RuleText(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(corvane::ParseExpression(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseRule)->Arg(10)->Arg(100)->Arg(1000);

void BM_EvaluateRule(benchmark::State& state) {
    const corvane::IValuePtr root = corvane::ParseExpression(RuleText(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(root->AsInteger());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvaluateRule)->Arg(10)->Arg(100)->Arg(1000);

void BM_ParseAndEvaluateRule(benchmark::State& state) {
    const std::string text = RuleText(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(corvane::ParseExpression(text)->AsInteger() > 0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseAndEvaluateRule)->Arg(10)->Arg(100)->Arg(1000);

// The floor: the same AND-before-OR outcome from the conditions themselves.
void BM_DirectRule(benchmark::State& state) {
    const std::vector<bool> c = Conditions(state.range(0));
    const int64_t n = state.range(0);
    for (auto _ : state) {
        bool any = false;
        bool group = true;
        for (int64_t i = 0; i < n; ++i) {
            if (i > 0 && IsOr(i)) {
                any = any || group;
                group = true;
            }
            group = group && c[static_cast<size_t>(i)];
        }
        benchmark::DoNotOptimize(any || group);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectRule)->Arg(10)->Arg(100)->Arg(1000);

} // namespace
BENCHMARK_MAIN();
