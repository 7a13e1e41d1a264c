// A 10 KB message forwarded by AccountForward to 100 remote targets in 10
// domains (each target's queue file created, written, flushed, renamed to
// ".tmp" and its folder flushed), beside the floor of the same durable
// writes: the message read once, then for each of the 100 files its queue
// lines and bytes written to a new file, fsync, rename and fsync of the
// folder. Both write into folders of the same file system.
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
#include "mail/AccountForward.h"
#include "mail/MailUnits.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace {

constexpr size_t kMessageSize = 10 * 1024;
constexpr int kTargets = 100;

struct TBenchForward {
    std::string Folder;  // OS path of the bench's folder
    std::string MessageFile;
    std::string InsideMessageFile;
    std::string Targets;  // kTargets addresses in 10 domains
};

const TBenchForward& Forward() {
    static const TBenchForward f = [] {
        TBenchForward b;
        corvane::InitMailUnits();
        b.Folder = corvane::bench::MakeBenchConfigFolder();
        const std::string inside = corvane::bench::InsidePath(b.Folder);
        corvane::MailSettings().TempPath = inside + "\\temp\\";
        corvane::MailSettings().LogPath = inside + "\\logs\\";
        corvane::SetRunningServiceKind(corvane::stSMTP);
        corvane::SetOutgoingQueuePath(inside + "\\out\\");
        corvane::bench::InstallBenchDomain("local.example");
        std::filesystem::create_directories(b.Folder + "/out");
        std::filesystem::create_directories(b.Folder + "/floor");
        std::string message = "From: <sender@far.example>\r\nTo: <owner@local.example>\r\nSubject: bench\r\n\r\n";
        while (message.size() < kMessageSize) message += std::string(76, 'x') + "\r\n";
        b.MessageFile = b.Folder + "/message.eml";
        b.InsideMessageFile = inside + "\\message.eml";
        std::ofstream(b.MessageFile, std::ios::binary) << message;
        for (int i = 0; i < kTargets; ++i)
            b.Targets += "user" + std::to_string(i) + "@domain" + std::to_string(i % 10) + ".example;";
        return b;
    }();
    return f;
}

void ClearFolder(const std::string& Folder) {
    for (const auto& f : std::filesystem::directory_iterator(Folder)) std::filesystem::remove(f.path());
}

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
            const std::string temp = folder + std::to_string(i) + ".tm$", done = folder + std::to_string(i) + ".tmp";
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()) ||
                ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0)
                state.SkipWithError("write failed");
            ::close(fd);
            if (std::rename(temp.c_str(), done.c_str()) != 0) state.SkipWithError("rename failed");
            const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::fsync(dir);
            ::close(dir);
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
