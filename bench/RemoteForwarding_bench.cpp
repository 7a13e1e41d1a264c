// A 10 KB message queued for one remote recipient by HandleForwards (the
// queue file created, written, flushed, renamed to ".tmp" and its folder
// flushed), beside the floor of the same durable write: the message read,
// its bytes written to a new file, fsync, rename and fsync of the folder.
// Both write into folders of the same file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "AccountsBench.h"
#include "mail/MailUnits.h"
#include "mail/RemoteForwarding.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace {

constexpr size_t kMessageSize = 10 * 1024;

struct TBenchQueue {
    std::string Folder;       // OS path of the bench's folder
    std::string MessageFile;  // OS path
    std::string InsideMessageFile;
};

const TBenchQueue& Queue() {
    static const TBenchQueue q = [] {
        TBenchQueue b;
        corvane::InitMailUnits();
        b.Folder = corvane::bench::MakeBenchConfigFolder();
        const std::string inside = corvane::bench::InsidePath(b.Folder);
        corvane::MailSettings().TempPath = inside + "\\temp\\";
        corvane::MailSettings().LogPath = inside + "\\logs\\";
        corvane::SetRunningServiceKind(corvane::stSMTP);
        corvane::SetOutgoingQueuePath(inside + "\\out\\");
        std::filesystem::create_directories(b.Folder + "/out");
        std::filesystem::create_directories(b.Folder + "/floor");
        std::string message = "From: <sender@far.example>\r\nTo: <rcpt@remote.example>\r\nSubject: bench\r\n\r\n";
        while (message.size() < kMessageSize) message += std::string(76, 'x') + "\r\n";
        b.MessageFile = b.Folder + "/message.eml";
        b.InsideMessageFile = inside + "\\message.eml";
        std::ofstream(b.MessageFile, std::ios::binary) << message;
        return b;
    }();
    return q;
}

void ClearFolder(const std::string& Folder) {
    for (const auto& f : std::filesystem::directory_iterator(Folder)) std::filesystem::remove(f.path());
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
        const std::string temp = folder + std::to_string(n) + ".tm$", done = folder + std::to_string(n) + ".tmp";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0)
            state.SkipWithError("write failed");
        ::close(fd);
        if (std::rename(temp.c_str(), done.c_str()) != 0) state.SkipWithError("rename failed");
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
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
