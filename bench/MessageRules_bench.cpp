// A rules file of 1,000 sender entries (domain patterns with "*" and "?",
// addresses, plain domains) run for a sender none of them names, so every
// line is read and tested, beside fnmatch testing the same sender (its
// domain, or the address for address patterns) against the same 1,000
// patterns: once with the patterns already in memory, once reading them
// from the same file on each run as the rules do. The rules run once for an
// unchanged file (its lines parsed before) and once for a file run for the
// first time.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mail/MailUnits.h"
#include "mail/MessageRules.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace {

constexpr int kEntries = 1000;
const std::string kSender = "someone@nomatch.example";

// More files than the runner keeps parsed, so each run reads its file anew.
constexpr int kColdFiles = 65;

struct TBench {
    std::string File;    // OS path
    std::string Inside;  // the system's path
    std::vector<std::string> Patterns;
    std::vector<std::string> ColdInside;
};

// Line I of the file: the action prefix the rules read, and the pattern as
// it is matched (lower case, no leading "@").
std::string EntryPattern(int I) {
    switch (I % 4) {
    case 0: return "*.spam" + std::to_string(I) + ".test";
    case 1: return "user" + std::to_string(I) + "@mail" + std::to_string(I) + ".test";
    case 2: return "bulk" + std::to_string(I) + ".t?st";
    default: return "domain" + std::to_string(I) + ".test";
    }
}

const TBench& Bench() {
    static const TBench b = [] {
        using namespace corvane;
        TBench t;
        InitMailUnits();
        std::string folder = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!mkdtemp(folder.data())) std::abort();
        std::string inside = folder;
        for (char& c : inside)
            if (c == '/') c = '\\';
        SetConfigPath(inside + "\\");
        MailSettings().TempPath = inside + "\\temp\\";
        SetRunningServiceKind(stSMTP);
        std::string text = "# senders refused\n0\n";
        for (int i = 0; i < kEntries; ++i) {
            t.Patterns.push_back(EntryPattern(i));
            text += (i % 4 == 3 ? "@" : "") + t.Patterns.back() + "\n";
        }
        t.File = folder + "/filter.dat";
        t.Inside = inside + "\\filter.dat";
        std::ofstream(t.File, std::ios::binary) << text;
        for (int i = 0; i < kColdFiles; ++i) {
            const std::string name = "/cold" + std::to_string(i) + ".dat";
            std::ofstream(folder + name, std::ios::binary) << text;
            t.ColdInside.push_back(inside + "\\" + name.substr(1));
        }
        return t;
    }();
    return b;
}

void BM_RulesFileThousandSenders(benchmark::State& state) {
    using namespace corvane;
    const TBench& b = Bench();
    TSMTPConnection conn;
    conn.Public.From = "<" + kSender + ">";
    conn.Recipient = "<bob@example.com>;";
    for (auto _ : state) {
        const int32_t r = RunRuleFile(conn, b.Inside, RuleMessageWide, {}, {}, true);
        if (r != 0) state.SkipWithError("an entry matched");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_RulesFileThousandSenders)->Unit(benchmark::kMicrosecond);

// The same file under 65 names in turn: every run parses its lines.
void BM_RulesFileThousandSendersFirstRun(benchmark::State& state) {
    using namespace corvane;
    const TBench& b = Bench();
    TSMTPConnection conn;
    conn.Public.From = "<" + kSender + ">";
    conn.Recipient = "<bob@example.com>;";
    size_t next = 0;
    for (auto _ : state) {
        const int32_t r = RunRuleFile(conn, b.ColdInside[next], RuleMessageWide, {}, {}, true);
        next = (next + 1) % b.ColdInside.size();
        if (r != 0) state.SkipWithError("an entry matched");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_RulesFileThousandSendersFirstRun)->Unit(benchmark::kMicrosecond);

int MatchAll(const std::vector<std::string>& Patterns) {
    const std::string domain = kSender.substr(kSender.find('@') + 1);
    int hits = 0;
    for (const std::string& p : Patterns) {
        const std::string& text = p.find('@') != std::string::npos ? kSender : domain;
        hits += fnmatch(p.c_str(), text.c_str(), FNM_CASEFOLD) == 0;
    }
    return hits;
}

void BM_FnmatchThousandPatterns(benchmark::State& state) {
    const TBench& b = Bench();
    for (auto _ : state) {
        const int hits = MatchAll(b.Patterns);
        if (hits != 0) state.SkipWithError("a pattern matched");
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_FnmatchThousandPatterns)->Unit(benchmark::kMicrosecond);

void BM_FnmatchThousandPatternsFromTheFile(benchmark::State& state) {
    const TBench& b = Bench();
    for (auto _ : state) {
        std::ifstream in(b.File, std::ios::binary);
        std::vector<std::string> patterns;
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#' || line == "0") continue;
            if (line[0] == '@') line.erase(0, 1);
            patterns.push_back(line);
        }
        const int hits = MatchAll(patterns);
        if (hits != 0) state.SkipWithError("a pattern matched");
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}
BENCHMARK(BM_FnmatchThousandPatternsFromTheFile)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
