// A scan wave beside a plain walk that stores the same numbers.
//
// The tree: 1,000 folders of 100 files each (100,000 files, 64 to 1,087
// bytes) below one domain folder of the mail root, made once before the
// runs. The cache's DoWave walks the mail root with pause 0 (which a wave
// takes as its default pause of 5 ms) every 200 entries, and with no pause
// reached at all, and makes every row agree with the disk, one transaction
// per folder. The peer walks the same tree with
// nftw (links not followed), sums st_size and the file count per folder,
// then stores each folder's numbers with one prepared upsert on the same
// SQLite database and table, each in its own transaction. The first wave
// runs before the timing, so both sides find their rows in place.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "AccountsBench.h"
#include "BenchDatabases.h"
#include "accounts/AccountsUnits.h"
#include "accounts/DirectoryCache.h"
#include "accounts/IMAPUpdateQueue.h"
#include "accounts/MailStoreHelpers.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;
using namespace corvane::bench;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

std::string Folder;    // OS path of the benchmark's files
std::string MailRoot;  // "<inside>\mail\"
std::unique_ptr<TDirectoryCache> Cache;

std::string SQLiteFile() { return BenchDirCacheFile(Folder); }
std::string SQLiteConn() { return BenchDirCacheConnection(Folder); }

void MakeTree() {
    const std::string data(1100, 'x');
    for (int d = 0; d < kFolders; ++d) {
        const std::string dir = Folder + "/mail/bench.example/d" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < kFilesPerFolder; ++f) {
            std::ofstream out(dir + "/" + std::to_string(f) + ".imap", std::ios::binary);
            out.write(data.data(), 64 + (d * 7 + f * 13) % 1024);
        }
    }
}

// A pause of 0 stands for the default of 5 ms: with 200 entries between
// pauses the wave sleeps 500 times. The count argument sets how many entries
// pass between pauses; above the tree's entries none comes.
void BM_Cache_DoWave(benchmark::State& state) {
    const int32_t count = static_cast<int32_t>(state.range(0));
    for (auto _ : state)
        if (!Cache->DoWave(MailRoot, count, 0, "")) state.SkipWithError("the wave failed");
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}

struct TPeerTotals {
    int64_t Size = 0, Count = 0;
};
std::map<std::string, TPeerTotals>* PeerFolders = nullptr;

int PeerVisit(const char* Path, const struct stat* St, int Flag, struct FTW* Ftw) {
    if (Flag == FTW_D) {
        (*PeerFolders)[std::string(Path) + "/"];
    } else if (Flag == FTW_F) {
        auto& t = (*PeerFolders)[std::string(Path, Ftw->base)];
        t.Size += St->st_size;
        ++t.Count;
    }
    return 0;
}

void BM_Raw_WalkAndUpsert(benchmark::State& state) {
    sqlite3* db = OpenRawSQLite(SQLiteFile());
    sqlite3_stmt* up = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO DirectoryCache (root_id,search_path,dirname,depth,ownsize,owncount,"
                           "childrensize,childrencount,flags) VALUES (1,?,?,?,?,?,0,0,0) ON CONFLICT(root_id,"
                           "search_path) DO UPDATE SET ownsize=excluded.ownsize,owncount=excluded.owncount",
                           -1, &up, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
    }
    const std::string top = Folder + "/mail", root = top + "/";
    for (auto _ : state) {
        std::map<std::string, TPeerTotals> folders;
        PeerFolders = &folders;
        nftw(top.c_str(), PeerVisit, 32, FTW_PHYS);
        for (const auto& [path, totals] : folders) {
            // The stored form: relative to the root, backslashes.
            std::string rel = path.substr(root.size());
            for (char& c : rel)
                if (c == '/') c = '\\';
            const size_t cut = rel.size() < 2 ? std::string::npos : rel.rfind('\\', rel.size() - 2);
            const size_t start = cut == std::string::npos ? 0 : cut + 1;
            const std::string name = rel.empty() ? "" : rel.substr(start, rel.size() - 1 - start);
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_bind_text(up, 1, rel.data(), static_cast<int>(rel.size()), SQLITE_STATIC);
            sqlite3_bind_text(up, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            sqlite3_bind_int(up, 3, static_cast<int>(std::count(rel.begin(), rel.end(), '\\')));
            sqlite3_bind_int64(up, 4, totals.Size);
            sqlite3_bind_int64(up, 5, totals.Count);
            if (sqlite3_step(up) != SQLITE_DONE) std::abort();
            sqlite3_reset(up);
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        }
        if (folders.size() != kFolders + 2) state.SkipWithError("the walk missed folders");
    }
    sqlite3_finalize(up);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}

BENCHMARK(BM_Raw_WalkAndUpsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cache_DoWave)->Arg(200)->Arg(1 << 30)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    Folder = bench::MakeBenchConfigFolder();
    MailRoot = bench::UseBenchMailRoot(Folder);
    MakeTree();
    SetDirectoryCacheConnection(SQLiteConn());
    Cache = std::make_unique<TDirectoryCache>();
    if (!Cache->EnsureDatabase() || !Cache->AddDirectory(MailRoot, 0) || !Cache->DoWave(MailRoot, 200, 0, "")) {
        std::fprintf(stderr, "cannot prepare the cache\n");
        return 1;
    }
    int64_t size = 0, files = 0;
    Cache->GetDirectoryStats(MailRoot, size, files, true);
    std::fprintf(stderr, "tree: %lld files, %lld bytes\n", static_cast<long long>(files),
                 static_cast<long long>(size));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Cache.reset();
    StopIMAPUpdateQueue();
    SetDirectoryCacheConnection("");
    return 0;
}
