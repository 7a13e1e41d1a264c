// A list of 10,000 remote members in 100 domains distributed to queue files
// (the message copied for the list thread and the journal, the member file
// read, 100 copies handed to the delivery run, each queued and marked in
// the journal; the statistics on and off), beside the floor: the same queue files written directly
// with write, fsync, rename and a flush of the folder. Both write into
// folders of the same file system.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "QueueBench.h"
#include "accounts/AccountRecord.h"
#include "mail/MailingListThread.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"

namespace {

constexpr int kMembers = 10000, kDomains = 100;
constexpr size_t kMessageSize = 4 * 1024;

struct TListBench {
    corvane::bench::TQueueBench Queue;
    std::unique_ptr<corvane::TUserSetting> List;
    std::vector<std::string> QueueFiles;  // what one distribution queued
};

std::vector<std::string> ReadFolder(const std::string& Folder) {
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(Folder)) {
        std::ifstream in(f.path(), std::ios::binary);
        files.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return files;
}

void Distribute(const TListBench& B) {
    corvane::TSMTPConnection conn;
    conn.FileName = B.Queue.InsideMessageFile;
    conn.State = corvane::stDataDone;
    conn.Public.From = "<sender@far.example>";
    corvane::SendToMailingList(conn, *B.List, "example.com");
    corvane::WaitForListThreads();
}

const TListBench& Bench() {
    static const TListBench b = [] {
        TListBench b;
        b.Queue = corvane::bench::MakeQueueBench("list@example.com", kMessageSize);
        const std::string inside = corvane::bench::InsidePath(b.Queue.Folder);
        corvane::SetMailQueuePath(inside + "\\queue\\");
        corvane::MailSettings().MailRoot = inside + "\\mail\\";
        // One queue file takes a domain's 100 recipients.
        corvane::SharedSettings().MaxRecipientsPerMessage = 100;
        // Members sorted by domain: each copy of 100 goes to one domain.
        std::string members;
        char line[64];
        for (int i = 0; i < kMembers; ++i) {
            const int d = i / (kMembers / kDomains);
            std::snprintf(line, sizeof line, "d%02d.u%03d@d%02d.example\r\n", d, i % (kMembers / kDomains), d);
            members += line;
        }
        std::ofstream(b.Queue.Folder + "/members.txt", std::ios::binary) << members;
        b.List = std::make_unique<corvane::TUserSetting>();
        std::memset(b.List.get(), 0, sizeof(corvane::TUserSetting));
        b.List->Attribute = corvane::aaMailingList;
        b.List->Alias = "list";
        b.List->MailingListFile = inside + "\\members.txt";
        b.List->SendToSender = 1;
        Distribute(b);
        b.QueueFiles = ReadFolder(b.Queue.Folder + "/out");
        corvane::bench::ClearFolder(b.Queue.Folder + "/out");
        corvane::bench::LetFoldersSettle();
        return b;
    }();
    return b;
}

// The floor's work once: the queue files written, flushed and renamed one
// by one. The caller clears the folder outside the timing, as the
// distribution's own folder is cleared.
bool WriteFloor(const TListBench& B) {
    const std::string folder = B.Queue.Folder + "/floor/";
    int n = 0;
    bool ok = true;
    for (const std::string& data : B.QueueFiles)
        ok = corvane::bench::WriteFsyncRename(folder, std::to_string(n++), {}, data) && ok;
    return ok;
}

// Argument 1: with the per-account statistics the delivery run keeps for
// the list (userstat.dat, one flushed update for every 16 copies and one at
// the end), 0: without. Each iteration also writes the floor's files right
// after the distribution (outside the timing): on a shared disk whose flush
// times drift from one second to the next, "x_floor" (the distributions'
// time over the floor's, iteration by iteration) compares the two under the
// same disk load.
void BM_DistributeListToQueueFiles(benchmark::State& state) {
    const TListBench& b = Bench();
    corvane::SharedSettings().AccountStatistics = static_cast<uint8_t>(state.range(0));
    if (b.QueueFiles.size() != kDomains) state.SkipWithError("the distribution did not make one file per domain");
    double distributed = 0, floor = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Distribute(b);
        const auto done = std::chrono::steady_clock::now();
        state.PauseTiming();
        corvane::bench::ClearFolder(b.Queue.Folder + "/out");
        const auto floorStart = std::chrono::steady_clock::now();
        if (!WriteFloor(b)) state.SkipWithError("write failed");
        floor += std::chrono::duration<double>(std::chrono::steady_clock::now() - floorStart).count();
        corvane::bench::ClearFolder(b.Queue.Folder + "/floor/");
        distributed += std::chrono::duration<double>(done - start).count();
        state.ResumeTiming();
    }
    state.counters["queue_files"] = static_cast<double>(b.QueueFiles.size());
    if (floor > 0) state.counters["x_floor"] = distributed / floor;
}
BENCHMARK(BM_DistributeListToQueueFiles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same queue files made durable one by one.
void BM_WriteSameQueueFilesFsyncRename(benchmark::State& state) {
    const TListBench& b = Bench();
    const std::string folder = b.Queue.Folder + "/floor/";
    for (auto _ : state) {
        int n = 0;
        for (const std::string& data : b.QueueFiles)
            if (!corvane::bench::WriteFsyncRename(folder, std::to_string(n++), {}, data))
                state.SkipWithError("write failed");
        state.PauseTiming();
        corvane::bench::ClearFolder(folder);
        state.ResumeTiming();
    }
    state.counters["queue_files"] = static_cast<double>(b.QueueFiles.size());
}
BENCHMARK(BM_WriteSameQueueFilesFsyncRename)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
