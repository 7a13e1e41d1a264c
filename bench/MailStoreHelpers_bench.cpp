// Tracked file operations of the mail store beside the plain system calls.
//
// MoveFileTracked: one 500-byte message moved between two folders of the
// mail store and back, the process's folder-size cache (SQLite) told of
// each move; its clock stands still, so the moves are summed in its write
// cache and no timed flush comes (a flush writes the sums of many moves at
// once). The peer: stat(2) of the source, rename(2), stat(2) of the
// destination. Both sides work in the same two folders of one file system.
// The tracked move must also make sure the target has no twin in another
// letter case: both folders change on every move, so the process can never
// answer that from names it keeps (a folder changed within the last 2 s is
// not kept), and each move lists its target folder (open, two reads of the
// entries, close) beside the two look-ups and the rename. A folder left
// alone that long is listed once, and then answers for one stat of it.
//
// CopyFileTracked: a 1 MB message copied over the same destination, the
// cache told of the size change. The peer: open both files, copy with
// copy_file_range(2) until the source is exhausted, close both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "AccountsBench.h"
#include "accounts/AccountsUnits.h"
#include "accounts/DirectoryCache.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;

std::string Folder;    // OS path of the benchmark's files
std::string MailRoot;  // "<inside>\mail\"

TDateTime StillClock() { return 46000.5; }

void Write(const std::string& OsPath, size_t Size) {
    std::ofstream out(OsPath, std::ios::binary);
    const std::string data(Size, 'm');
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void BM_Tracked_MoveFile(benchmark::State& state) {
    const std::string a = MailRoot + "bench.example\\a\\move.imap", b = MailRoot + "bench.example\\b\\move.imap";
    bool there = false;
    for (auto _ : state) {
        if (!(there ? MoveFileTracked(b, a, false, false) : MoveFileTracked(a, b, false, false)))
            state.SkipWithError("the move failed");
        there = !there;
    }
    if (there) MoveFileTracked(b, a, false, false);
    state.SetItemsProcessed(state.iterations());
}

void BM_Raw_RenameAndStat(benchmark::State& state) {
    const std::string a = Folder + "/mail/bench.example/a/move.imap",
                      b = Folder + "/mail/bench.example/b/move.imap";
    bool there = false;
    struct stat st;
    for (auto _ : state) {
        const std::string& from = there ? b : a;
        const std::string& to = there ? a : b;
        if (stat(from.c_str(), &st) != 0 || rename(from.c_str(), to.c_str()) != 0 || stat(to.c_str(), &st) != 0)
            state.SkipWithError("the move failed");
        benchmark::DoNotOptimize(st.st_size);
        there = !there;
    }
    if (there) rename(b.c_str(), a.c_str());
    state.SetItemsProcessed(state.iterations());
}

void BM_Tracked_CopyFile(benchmark::State& state) {
    const std::string src = MailRoot + "bench.example\\a\\big.imap", dst = MailRoot + "bench.example\\b\\copy.imap";
    for (auto _ : state)
        if (!CopyFileTracked(src, dst, false, false, false, false)) state.SkipWithError("the copy failed");
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}

void BM_Raw_CopyFileRange(benchmark::State& state) {
    const std::string src = Folder + "/mail/bench.example/a/big.imap",
                      dst = Folder + "/mail/bench.example/b/raw.imap";
    for (auto _ : state) {
        const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0) state.SkipWithError("cannot open");
        while (copy_file_range(in, nullptr, out, nullptr, 1 << 20, 0) > 0) {
        }
        close(in);
        close(out);
    }
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}

BENCHMARK(BM_Raw_RenameAndStat);
BENCHMARK(BM_Tracked_MoveFile);
BENCHMARK(BM_Raw_CopyFileRange);
BENCHMARK(BM_Tracked_CopyFile);

} // namespace

int main(int argc, char** argv) {
    Folder = bench::MakeBenchConfigFolder();
    MailRoot = bench::UseBenchMailRoot(Folder);
    std::filesystem::create_directories(Folder + "/mail/bench.example/a");
    std::filesystem::create_directories(Folder + "/mail/bench.example/b");
    Write(Folder + "/mail/bench.example/a/move.imap", 500);
    Write(Folder + "/mail/bench.example/a/big.imap", 1 << 20);
    SetDirectoryCacheClock(StillClock);
    SetDirectoryCacheConnection(bench::BenchDirCacheConnection(Folder));
    TDirectoryCache* cache = DirectoryCache();
    if (!cache || !cache->EnsureDatabase() || !cache->DoWave(MailRoot, 200, 0, "")) {
        std::fprintf(stderr, "cannot prepare the cache\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The sums of the runs reach the database, and the tracked numbers must
    // still agree with the disk.
    cache->FlushQueues();
    int64_t size = 0, files = 0;
    cache->GetDirectoryStats(MailRoot, size, files, true);
    std::fprintf(stderr, "cache after the runs: %lld files, %lld bytes\n", static_cast<long long>(files),
                 static_cast<long long>(size));
    StopIMAPUpdateQueue();
    SetDirectoryCacheConnection("");
    return 0;
}
