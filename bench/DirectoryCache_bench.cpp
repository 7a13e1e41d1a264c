// The folder-size cache beside plain peers in the same run.
//
// AddFile: the cache files one added file of one of 100 folders (path
// analysed, own row and ancestor list summed in its write cache, no
// database work: the cache's clock stands still, so no timed flush comes);
// the peer splits the same path into the folder's key and its ancestor-list
// key and adds both to two std::unordered_maps under one std::mutex. Run on
// 1 and on 8 threads.
//
// ProcessWriteCache(true): 10,000 folders each with one queued file (queued
// outside the timing) written by the cache in one transaction; the peer runs
// the same UPDATEs (10,000 own rows, the parent's ancestor row, the root's
// row) through statements prepared once, in one transaction: sqlite3, and
// MariaDB's C API on a private server this program starts and stops.
//
// GetDirectoryStats: the cache reads one folder's totals from its database;
// the peer binds and steps a prepared SELECT of the same row and reads its
// numbers. SQLite and MariaDB.
#include <benchmark/benchmark.h>
#include <mariadb/mysql.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AccountsBench.h"
#include "BenchDatabases.h"
#include "accounts/AccountsUnits.h"
#include "accounts/DirectoryCache.h"
#include "accounts/MailStoreHelpers.h"
#include "platform/Paths.h"
#include "runtime/DBQueryCache.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;
using namespace corvane::bench;

constexpr int kFolders = 10000;
const char* const Schema = "dircache";

std::string Folder;    // OS path of the benchmark's files
std::string MailRoot;  // "<inside>\mail\"
TBenchMariaDB Server;

TDateTime StillClock() { return 46000.5; }

std::string SQLiteFile() { return BenchDirCacheFile(Folder); }
std::string SQLiteConn() { return BenchDirCacheConnection(Folder); }
std::string MariaConn() { return Server.ConnectionString(Schema); }

std::string FolderPath(int I) { return MailRoot + "bench.example\\f" + std::to_string(I) + "\\"; }
std::string StoredPath(int I) { return "bench.example\\f" + std::to_string(I) + "\\"; }

// A cache of its own on Conn, with the mail root, bench.example and its
// kFolders folders stored (the folders inserted directly, in one go).
std::unique_ptr<TDirectoryCache> MakeCache(const std::string& Conn) {
    SetDirectoryCacheConnection(Conn);
    auto cache = std::make_unique<TDirectoryCache>();
    if (!cache->EnsureDatabase() || !cache->AddDirectory(MailRoot, 0) ||
        !cache->AddDirectory(MailRoot + "bench.example\\", 0)) {
        std::fprintf(stderr, "cannot prepare the cache on %s\n", Conn.c_str());
        std::exit(1);
    }
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn);
    if (!q) std::exit(1);
    q->BeginTransaction();
    for (int i = 0; i < kFolders; ++i)
        TDBQueryCache::GeneralProcessQueryWithTemplate(
            "INSERT INTO DirectoryCache (root_id,search_path,dirname,depth,ownsize,owncount,childrensize,"
            "childrencount,flags) VALUES (1,%s,%s,2,0,0,0,0,1)",
            {StoredPath(i), "f" + std::to_string(i)}, *q, true);
    q->Commit();
    TDBQueryCache::CloseQueryWithoutCache(q);
    cache->ProcessWriteCache(false);  // the still clock's one timed flush
    return cache;
}

// The cache's connection string belongs to the process: a case names its
// database before it runs, or a cache made for the other database earlier
// would send it there.
void UseDatabase(TDirectoryCache& Cache, const std::string& Conn) {
    SetDirectoryCacheConnection(Conn);
    if (!Cache.EnsureDatabase()) {
        std::fprintf(stderr, "cannot use the cache on %s\n", Conn.c_str());
        std::exit(1);
    }
}

// Made on first use (once, also when the threads of a run ask together),
// freed before the server stops.
std::unique_ptr<TDirectoryCache> SQLiteCacheObject, MariaCacheObject;
std::once_flag SQLiteCacheMade, MariaCacheMade;
TDirectoryCache& SQLiteCache() {
    std::call_once(SQLiteCacheMade, [] { SQLiteCacheObject = MakeCache(SQLiteConn()); });
    return *SQLiteCacheObject;
}
TDirectoryCache& MariaCache() {
    std::call_once(MariaCacheMade, [] { MariaCacheObject = MakeCache(MariaConn()); });
    return *MariaCacheObject;
}

// ---- AddFile ----

void BM_Cache_AddFile(benchmark::State& state) {
    TDirectoryCache& cache = SQLiteCache();
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i) files.push_back(FolderPath(i + 100 * state.thread_index()) + "msg.tmp");
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(cache.AddFile(files[i++ % files.size()], 1000, false));
    state.SetItemsProcessed(state.iterations());
}

struct TPeerWriteCache {
    struct TItem {
        int64_t Size = 0, Count = 0;
    };
    std::mutex Lock;
    std::unordered_map<std::string, TItem> Own, Children;
};
TPeerWriteCache PeerCache;

void BM_Peer_AddFile(benchmark::State& state) {
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i) files.push_back(FolderPath(i + 100 * state.thread_index()) + "msg.tmp");
    size_t i = 0;
    for (auto _ : state) {
        const std::string& f = files[i++ % files.size()];
        // The folder relative to the root, and its ancestors' list.
        const std::string rel = f.substr(MailRoot.size(), f.rfind('\\') + 1 - MailRoot.size());
        std::string own = "1;" + rel, list = "1;&";
        for (size_t p = 0; (p = rel.find('\\', p)) != std::string::npos && p + 1 < rel.size(); ++p)
            list.append(rel, 0, p + 1).push_back('&');
        std::lock_guard<std::mutex> guard(PeerCache.Lock);
        auto& a = PeerCache.Own[own];
        a.Size += 1000;
        ++a.Count;
        auto& b = PeerCache.Children[list];
        b.Size += 1000;
        ++b.Count;
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- ProcessWriteCache(true) ----

void QueueEveryFolder(TDirectoryCache& Cache) {
    for (int i = 0; i < kFolders; ++i) Cache.AddFile(FolderPath(i) + "msg.tmp", 1000, false);
}

void CacheFlush(benchmark::State& state, TDirectoryCache& Cache, const std::string& Conn) {
    UseDatabase(Cache, Conn);
    Cache.ProcessWriteCache(true);
    for (auto _ : state) {
        state.PauseTiming();
        QueueEveryFolder(Cache);
        state.ResumeTiming();
        Cache.ProcessWriteCache(true);
    }
    if (!Cache.WriteCacheEmpty()) state.SkipWithError("the batch was not written");
    state.SetItemsProcessed(state.iterations() * kFolders);
}
void BM_Cache_ProcessWriteCache_SQLite(benchmark::State& state) { CacheFlush(state, SQLiteCache(), SQLiteConn()); }
void BM_Cache_ProcessWriteCache_MariaDB(benchmark::State& state) { CacheFlush(state, MariaCache(), MariaConn()); }

const char* const OwnUpdate =
    "UPDATE DirectoryCache SET ownsize=ownsize+?,owncount=owncount+? WHERE root_id=? AND search_path=?";
const char* const ChildUpdate =
    "UPDATE DirectoryCache SET childrensize=childrensize+?, childrencount=childrencount+? WHERE root_id=? AND "
    "search_path=?";

void BM_Raw_ProcessWriteCache_SQLite(benchmark::State& state) {
    SQLiteCache();
    sqlite3* db = OpenRawSQLite(SQLiteFile());
    sqlite3_stmt *own = nullptr, *child = nullptr;
    sqlite3_prepare_v2(db, OwnUpdate, -1, &own, nullptr);
    sqlite3_prepare_v2(db, ChildUpdate, -1, &child, nullptr);
    std::vector<std::string> paths;
    for (int i = 0; i < kFolders; ++i) paths.push_back(StoredPath(i));
    auto run = [](sqlite3_stmt* St, int64_t Size, int64_t Count, const std::string& Path) {
        sqlite3_bind_int64(St, 1, Size);
        sqlite3_bind_int64(St, 2, Count);
        sqlite3_bind_int(St, 3, 1);
        sqlite3_bind_text(St, 4, Path.data(), static_cast<int>(Path.size()), SQLITE_STATIC);
        if (sqlite3_step(St) != SQLITE_DONE) std::abort();
        sqlite3_reset(St);
    };
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const std::string& p : paths) run(own, 1000, 1, p);
        run(child, 1000LL * kFolders, kFolders, "bench.example\\");
        run(child, 1000LL * kFolders, kFolders, "");
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    sqlite3_finalize(own);
    sqlite3_finalize(child);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kFolders);
}

MYSQL_STMT* PrepareMaria(MYSQL* M, const char* SQL) {
    MYSQL_STMT* st = mysql_stmt_init(M);
    if (mysql_stmt_prepare(st, SQL, std::strlen(SQL)) != 0) {
        std::fprintf(stderr, "%s\n", mysql_stmt_error(st));
        std::exit(1);
    }
    return st;
}

void BM_Raw_ProcessWriteCache_MariaDB(benchmark::State& state) {
    MariaCache();
    MYSQL* m = OpenRawMariaDB(Server, Schema);
    MYSQL_STMT* own = PrepareMaria(m, OwnUpdate);
    MYSQL_STMT* child = PrepareMaria(m, ChildUpdate);
    std::vector<std::string> paths;
    for (int i = 0; i < kFolders; ++i) paths.push_back(StoredPath(i));
    auto run = [](MYSQL_STMT* St, int64_t Size, int64_t Count, const std::string& Path) {
        long long size = Size, count = Count;
        int root = 1;
        unsigned long len = Path.size();
        MYSQL_BIND b[4];
        std::memset(b, 0, sizeof b);
        b[0].buffer_type = MYSQL_TYPE_LONGLONG;
        b[0].buffer = &size;
        b[1].buffer_type = MYSQL_TYPE_LONGLONG;
        b[1].buffer = &count;
        b[2].buffer_type = MYSQL_TYPE_LONG;
        b[2].buffer = &root;
        b[3].buffer_type = MYSQL_TYPE_STRING;
        b[3].buffer = const_cast<char*>(Path.data());
        b[3].buffer_length = len;
        b[3].length = &len;
        mysql_stmt_bind_param(St, b);
        if (mysql_stmt_execute(St) != 0) std::abort();
    };
    for (auto _ : state) {
        mysql_query(m, "BEGIN");
        for (const std::string& p : paths) run(own, 1000, 1, p);
        run(child, 1000LL * kFolders, kFolders, "bench.example\\");
        run(child, 1000LL * kFolders, kFolders, "");
        if (mysql_query(m, "COMMIT") != 0) std::abort();
    }
    mysql_stmt_close(own);
    mysql_stmt_close(child);
    mysql_close(m);
    state.SetItemsProcessed(state.iterations() * kFolders);
}

// ---- GetDirectoryStats ----

void CacheStats(benchmark::State& state, TDirectoryCache& Cache, const std::string& Conn) {
    UseDatabase(Cache, Conn);
    std::vector<std::string> paths;
    for (int i = 0; i < kFolders; i += 97) paths.push_back(FolderPath(i));
    size_t i = 0;
    int64_t size = 0, count = 0;
    for (auto _ : state) {
        Cache.GetDirectoryStats(paths[i++ % paths.size()], size, count, true);
        benchmark::DoNotOptimize(size + count);
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_Cache_GetDirectoryStats_SQLite(benchmark::State& state) { CacheStats(state, SQLiteCache(), SQLiteConn()); }
void BM_Cache_GetDirectoryStats_MariaDB(benchmark::State& state) { CacheStats(state, MariaCache(), MariaConn()); }

// The row's numbers, as the cache reads them.
const char* const RowSelectNumbers =
    "SELECT ownsize,owncount,childrensize,childrencount,flags FROM DirectoryCache WHERE root_id=? AND "
    "search_path=?";

void BM_Raw_GetDirectoryStats_SQLite(benchmark::State& state) {
    SQLiteCache();
    sqlite3* db = OpenRawSQLite(SQLiteFile());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, RowSelectNumbers, -1, &st, nullptr);
    std::vector<std::string> paths;
    for (int i = 0; i < kFolders; i += 97) paths.push_back(StoredPath(i));
    size_t i = 0;
    for (auto _ : state) {
        const std::string& p = paths[i++ % paths.size()];
        sqlite3_bind_int(st, 1, 1);
        sqlite3_bind_text(st, 2, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_ROW) std::abort();
        benchmark::DoNotOptimize(sqlite3_column_int64(st, 0) + sqlite3_column_int64(st, 1) +
                                 sqlite3_column_int64(st, 2) + sqlite3_column_int64(st, 3) + sqlite3_column_int(st, 4));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations());
}

void BM_Raw_GetDirectoryStats_MariaDB(benchmark::State& state) {
    MariaCache();
    MYSQL* m = OpenRawMariaDB(Server, Schema);
    MYSQL_STMT* st = PrepareMaria(m, RowSelectNumbers);
    std::vector<std::string> paths;
    for (int i = 0; i < kFolders; i += 97) paths.push_back(StoredPath(i));
    size_t i = 0;
    int root = 1;
    unsigned long len = 0;
    MYSQL_BIND in[2];
    std::memset(in, 0, sizeof in);
    in[0].buffer_type = MYSQL_TYPE_LONG;
    in[0].buffer = &root;
    in[1].buffer_type = MYSQL_TYPE_STRING;
    in[1].length = &len;
    long long nums[4] = {};
    int flags = 0;
    MYSQL_BIND out[5];
    std::memset(out, 0, sizeof out);
    for (int c = 0; c < 4; ++c) {
        out[c].buffer_type = MYSQL_TYPE_LONGLONG;
        out[c].buffer = &nums[c];
    }
    out[4].buffer_type = MYSQL_TYPE_LONG;
    out[4].buffer = &flags;
    for (auto _ : state) {
        const std::string& p = paths[i++ % paths.size()];
        len = p.size();
        in[1].buffer = const_cast<char*>(p.data());
        in[1].buffer_length = len;
        mysql_stmt_bind_param(st, in);
        if (mysql_stmt_execute(st) != 0 || mysql_stmt_bind_result(st, out) != 0 || mysql_stmt_fetch(st) != 0) {
            state.SkipWithError(mysql_stmt_error(st));
            break;
        }
        mysql_stmt_free_result(st);
        benchmark::DoNotOptimize(nums[0] + nums[1] + nums[2] + nums[3] + flags);
    }
    mysql_stmt_close(st);
    mysql_close(m);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Peer_AddFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Cache_AddFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Raw_ProcessWriteCache_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cache_ProcessWriteCache_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_ProcessWriteCache_MariaDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cache_ProcessWriteCache_MariaDB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_GetDirectoryStats_SQLite);
BENCHMARK(BM_Cache_GetDirectoryStats_SQLite);
BENCHMARK(BM_Raw_GetDirectoryStats_MariaDB);
BENCHMARK(BM_Cache_GetDirectoryStats_MariaDB);

} // namespace

int main(int argc, char** argv) {
    Folder = bench::MakeBenchConfigFolder();
    MailRoot = bench::UseBenchMailRoot(Folder);
    std::filesystem::create_directories(Folder + "/mail/bench.example");
    SetDirectoryCacheClock(StillClock);
    if (!Server.Start(Folder, /*Quiet=*/true)) {
        std::fprintf(stderr, "the MariaDB server did not start\n");
        return 1;
    }
    {
        TDBQuery* q = TDBQueryCache::GetQueryWithoutCache("", Server.ConnectionString("mysql"));
        if (!q || !TDBQueryCache::GeneralProcessQuery(std::string("CREATE DATABASE ") + Schema, *q, true)) return 1;
        TDBQueryCache::CloseQueryWithoutCache(q);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SQLiteCacheObject.reset();
    MariaCacheObject.reset();
    SetDirectoryCacheConnection("");
    Server.Stop();
    return 0;
}
