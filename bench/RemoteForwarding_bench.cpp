// A 10 KB message queued for one remote recipient by HandleForwards (the
// queue file created, written, flushed, renamed to ".tmp" and its folder
// flushed), beside the floor of the same durable write: the message read,
// its bytes written to a new file, fsync, rename and fsync of the folder.
// Both write into folders of the same file system.
#include <benchmark/benchmark.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "QueueBench.h"
#include "mail/RemoteForwarding.h"
#include "mail/SMTPConnection.h"

namespace {

constexpr size_t kMessageSize = 10 * 1024;

using TBenchQueue = corvane::bench::TQueueBench;
using corvane::bench::ClearFolder;

const TBenchQueue& Queue() {
    static const TBenchQueue q = corvane::bench::MakeQueueBench("<rcpt@remote.example>", kMessageSize);
    return q;
}

void BM_HandleForwardsOneRemoteRecipient(benchmark::State& state) {
    const TBenchQueue& q = Queue();
    auto conn = std::make_unique<corvane::TSMTPConnection>();
    conn->FileName = q.InsideMessageFile;
    conn->State = corvane::stDataDone;
    conn->Public.From = "<sender@far.example>";
    int n = 0;
    for (auto _ : state) {
        if (!corvane::HandleForwards(*conn, "<rcpt@remote.example>;", {}, false, false, false))
            state.SkipWithError("the message was not queued");
        if (++n % 256 == 0) {
            state.PauseTiming();
            ClearFolder(q.Folder + "/out");
            state.ResumeTiming();
        }
    }
    ClearFolder(q.Folder + "/out");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessageSize));
}
BENCHMARK(BM_HandleForwardsOneRemoteRecipient)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes made durable under a new name.
void BM_WriteFsyncRename(benchmark::State& state) {
    const TBenchQueue& q = Queue();
    const std::string folder = q.Folder + "/floor/";
    int n = 0;
    for (auto _ : state) {
        std::ifstream in(q.MessageFile, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!corvane::bench::WriteFsyncRename(folder, std::to_string(n), {}, data)) state.SkipWithError("write failed");
        if (++n % 256 == 0) {
            state.PauseTiming();
            ClearFolder(folder);
            state.ResumeTiming();
        }
    }
    ClearFolder(folder);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessageSize));
}
BENCHMARK(BM_WriteFsyncRename)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
