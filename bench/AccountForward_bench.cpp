// A 10 KB message forwarded by AccountForward to 100 remote targets in 10
// domains (each target's queue file created, written, flushed, renamed to
// ".tmp" and its folder flushed), beside the floor of the same durable
// writes: the message read once, then for each of the 100 files its queue
// lines and bytes written to a new file, fsync, rename and fsync of the
// folder. Both write into folders of the same file system.
#include <benchmark/benchmark.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "QueueBench.h"
#include "mail/AccountForward.h"
#include "mail/SMTPConnection.h"

namespace {

constexpr size_t kMessageSize = 10 * 1024;
constexpr int kTargets = 100;

struct TBenchForward : corvane::bench::TQueueBench {
    std::string Targets;  // kTargets addresses in 10 domains
};

const TBenchForward& Forward() {
    static const TBenchForward f = [] {
        TBenchForward b;
        static_cast<corvane::bench::TQueueBench&>(b) =
            corvane::bench::MakeQueueBench("<owner@local.example>", kMessageSize);
        corvane::bench::InstallBenchDomain("local.example");
        for (int i = 0; i < kTargets; ++i)
            b.Targets += "user" + std::to_string(i) + "@domain" + std::to_string(i % 10) + ".example;";
        return b;
    }();
    return f;
}

using corvane::bench::ClearFolder;

void BM_AccountForwardToHundredRemoteTargets(benchmark::State& state) {
    const TBenchForward& f = Forward();
    auto conn = std::make_unique<corvane::TSMTPConnection>();
    conn->FileName = f.InsideMessageFile;
    conn->State = corvane::stDataDone;
    conn->Public.From = "<sender@far.example>";
    for (auto _ : state) {
        if (!corvane::AccountForward(*conn, f.Targets, "no-reply=20=owner@local.example", false, false, false,
                                     nullptr, false))
            state.SkipWithError("the message was not queued");
        state.PauseTiming();
        ClearFolder(f.Folder + "/out");
        state.ResumeTiming();
    }
    ClearFolder(f.Folder + "/out");
    state.SetItemsProcessed(state.iterations() * kTargets);
}
BENCHMARK(BM_AccountForwardToHundredRemoteTargets)->Unit(benchmark::kMillisecond);

// The floor: the same hundred files made durable under new names.
void BM_WriteFsyncRenameHundredFiles(benchmark::State& state) {
    const TBenchForward& f = Forward();
    const std::string folder = f.Folder + "/floor/";
    for (auto _ : state) {
        std::ifstream in(f.MessageFile, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (int i = 0; i < kTargets; ++i) {
            const std::string lines = "From: no-reply=20=owner@local.example\r\nTo: <user" + std::to_string(i) +
                                      "@domain" + std::to_string(i % 10) + ".example>\r\n";
            if (!corvane::bench::WriteFsyncRename(folder, std::to_string(i), lines, data))
                state.SkipWithError("write failed");
        }
        state.PauseTiming();
        ClearFolder(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTargets);
}
BENCHMARK(BM_WriteFsyncRenameHundredFiles)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
