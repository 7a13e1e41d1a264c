// Matching an address against a group of 1,000 lines of groups.dat, cache
// warm, beside fnmatch over the same lines.
#include <benchmark/benchmark.h>

#include <fnmatch.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AccountsBench.h"
#include "accounts/AccountsUnits.h"
#include "accounts/PatternUnit.h"
#include "runtime/StructureUnit.h"

namespace {

// Times a lookup that finds nothing: the address begins with "someone" while each pattern begins
// with "user", so the fnmatch loop runs through the whole list without its early break. Lines()
// builds the patterns once, writes them to disk for the matcher and hands the same strings to the
// fnmatch loop, which gives both benchmarks equal input.
constexpr int kLines = 1000;
const char* const kAddress = "someone@nowhere.example";

const std::vector<std::string>& Lines() {
    static const std::vector<std::string> lines = [] {
        const std::string folder = corvane::bench::MakeBenchConfigFolder();
        std::vector<std::string> result;
        std::ofstream out(folder + "/groups.dat", std::ios::binary);
        out << "[big]\n";
        for (int i = 0; i < kLines; ++i) {
            // For i = 51 this gives "user51*@domain1.example"; the domains repeat every 50 lines.
            result.push_back("user" + std::to_string(i) + "*@domain" + std::to_string(i % 50) + ".example");
            out << result.back() << "\n";
        }
        return result;
    }();
    return lines;
}

void BM_MatchGroupPatternAbsent(benchmark::State& state) {
    Lines();
    // This untimed call checks that the address stays unmatched and keeps the first use of the
    // group out of the measured loop.
    if (corvane::MatchGroupPattern(kAddress, "[big]")) state.SkipWithError("unexpected match");
    for (auto _ : state) benchmark::DoNotOptimize(corvane::MatchGroupPattern(kAddress, "[big]"));
}
BENCHMARK(BM_MatchGroupPatternAbsent)->Unit(benchmark::kMicrosecond);

void BM_FnmatchSameLines(benchmark::State& state) {
    const auto& lines = Lines();
    for (auto _ : state) {
        bool found = false;
        for (const std::string& line : lines)
            if (fnmatch(line.c_str(), kAddress, 0) == 0) {
                found = true;
                break;
            }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FnmatchSameLines)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
