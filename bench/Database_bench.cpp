// The database layer beside the raw client APIs in the same run: a pooled
// query round trip (take a query from the pool, read one row by key, give
// it back) and a single-row insert, on SQLite and on MariaDB. The MariaDB
// server is a private one that this program starts (scripts/db-servers.sh)
// and stops.
#include <benchmark/benchmark.h>
#include <mariadb/mysql.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "lib/LibUnits.h"
#include "platform/Paths.h"
#include "runtime/DBQueryCache.h"

namespace {

using namespace corvane;

std::string Folder;     // OS path of the benchmark's files
std::string StateFile;  // the private server's state
std::string Socket;     // its socket
const char* const User = "corvane";
const char* const Password = "Cv-pass.1";
const char* const Schema = "bench";
constexpr int Rows = 1000;

std::string SQLiteFile() { return Folder + "/bench.db"; }
std::string SQLiteConn() { return FromOsPath(SQLiteFile()) + ";;;;0;3"; }
std::string MariaConn() { return std::string(Schema) + ";" + User + ";" + Password + ";" + Socket + ";3;2"; }

// The same settings as the layer's connections, so both sides do the same work.
sqlite3* OpenRawSQLite() {
    sqlite3* db = nullptr;
    sqlite3_open(SQLiteFile().c_str(), &db);
    sqlite3_busy_timeout(db, 2000);
    sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA read_uncommitted = 1;"
                     "PRAGMA foreign_keys = ON;",
                 nullptr, nullptr, nullptr);
    return db;
}

MYSQL* OpenRawMaria() {
    MYSQL* m = mysql_init(nullptr);
    if (!mysql_real_connect(m, nullptr, User, Password, Schema, 0, Socket.c_str(), 0)) {
        std::fprintf(stderr, "%s\n", mysql_error(m));
        std::exit(1);
    }
    mysql_set_character_set(m, "utf8");
    return m;
}

void Prepare(TDBQueryCache& pool, const std::string& conn, const char* create) {
    TDBQuery* q = pool.GetQuery(conn);
    if (!q) {
        std::fprintf(stderr, "cannot open %s\n", conn.c_str());
        std::exit(1);
    }
    TDBQueryCache::GeneralProcessQuery("DROP TABLE IF EXISTS kv", *q, false);
    TDBQueryCache::GeneralProcessQuery("DROP TABLE IF EXISTS ins", *q, false);
    TDBQueryCache::GeneralProcessQuery(create, *q, true);
    TDBQueryCache::GeneralProcessQuery("CREATE TABLE ins (id INTEGER, v VARCHAR(40))", *q, true);
    q->BeginTransaction();
    for (int i = 0; i < Rows; ++i)
        TDBQueryCache::GeneralProcessQueryWithTemplate("INSERT INTO kv VALUES (%s, %s)",
                                                       {int32_t(i), "value " + std::to_string(i)}, *q, true);
    q->Commit();
    pool.CloseQuery(q);
}

void LayerRoundTrip(benchmark::State& state, const std::string& conn) {
    TDBQueryCache pool(4, "");
    int i = 0;
    for (auto _ : state) {
        TDBQuery* q = pool.GetQuery(conn);
        q->SQL().SetText("SELECT v FROM kv WHERE id = " + std::to_string(i++ % Rows));
        q->Open();
        benchmark::DoNotOptimize(q->FieldUTF8ByIndex(0));
        pool.CloseQuery(q);
    }
}

void LayerInsert(benchmark::State& state, const std::string& conn) {
    TDBQueryCache pool(4, "");
    int i = 0;
    for (auto _ : state) {
        TDBQuery* q = pool.GetQuery(conn);
        q->SQL().SetText("INSERT INTO ins VALUES (" + std::to_string(i++) + ", 'row value')");
        q->ExecSQL(false);
        pool.CloseQuery(q);
    }
}

void BM_Layer_SQLite_RoundTrip(benchmark::State& state) { LayerRoundTrip(state, SQLiteConn()); }
void BM_Layer_SQLite_Insert(benchmark::State& state) { LayerInsert(state, SQLiteConn()); }
void BM_Layer_MariaDB_RoundTrip(benchmark::State& state) { LayerRoundTrip(state, MariaConn()); }
void BM_Layer_MariaDB_Insert(benchmark::State& state) { LayerInsert(state, MariaConn()); }

void BM_Raw_SQLite_RoundTrip(benchmark::State& state) {
    sqlite3* db = OpenRawSQLite();
    int i = 0;
    for (auto _ : state) {
        const std::string sql = "SELECT v FROM kv WHERE id = " + std::to_string(i++ % Rows);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW)
            benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

void BM_Raw_SQLite_Insert(benchmark::State& state) {
    sqlite3* db = OpenRawSQLite();
    int i = 0;
    for (auto _ : state) {
        const std::string sql = "INSERT INTO ins VALUES (" + std::to_string(i++) + ", 'row value')";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

void BM_Raw_MariaDB_RoundTrip(benchmark::State& state) {
    MYSQL* m = OpenRawMaria();
    int i = 0;
    for (auto _ : state) {
        const std::string sql = "SELECT v FROM kv WHERE id = " + std::to_string(i++ % Rows);
        mysql_query(m, sql.c_str());
        MYSQL_RES* r = mysql_store_result(m);
        MYSQL_ROW row = mysql_fetch_row(r);
        unsigned long* len = mysql_fetch_lengths(r);
        if (row) benchmark::DoNotOptimize(std::string(row[0], len[0]));
        mysql_free_result(r);
    }
    mysql_close(m);
}

void BM_Raw_MariaDB_Insert(benchmark::State& state) {
    MYSQL* m = OpenRawMaria();
    int i = 0;
    for (auto _ : state) {
        const std::string sql = "INSERT INTO ins VALUES (" + std::to_string(i++) + ", 'row value')";
        mysql_query(m, sql.c_str());
    }
    mysql_close(m);
}

BENCHMARK(BM_Raw_SQLite_RoundTrip);
BENCHMARK(BM_Layer_SQLite_RoundTrip);
BENCHMARK(BM_Raw_SQLite_Insert);
BENCHMARK(BM_Layer_SQLite_Insert);
BENCHMARK(BM_Raw_MariaDB_RoundTrip);
BENCHMARK(BM_Layer_MariaDB_RoundTrip);
BENCHMARK(BM_Raw_MariaDB_Insert);
BENCHMARK(BM_Layer_MariaDB_Insert);

bool StartServer() {
    char folder[] = "/tmp/cvbench.XXXXXX";
    if (!mkdtemp(folder)) return false;
    Folder = folder;
    StateFile = Folder + "/servers.state";
    const std::string cmd = std::string("'") + CORVANE_SOURCE_DIR + "/scripts/db-servers.sh' start '" + StateFile + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(StateFile);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("DB_MARIADB_SOCKET=", 0) == 0) Socket = line.substr(18);
    return !Socket.empty();
}

void StopServer() {
    const std::string cmd = std::string("'") + CORVANE_SOURCE_DIR + "/scripts/db-servers.sh' stop '" + StateFile + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "db-servers: stop failed\n");
    std::remove(SQLiteFile().c_str());
    rmdir(Folder.c_str());
}

} // namespace

int main(int argc, char** argv) {
    InitLibUnits();
    if (!StartServer()) {
        std::fprintf(stderr, "the MariaDB server did not start\n");
        return 1;
    }
    {
        TDBQueryCache pool(1, "");
        Prepare(pool, SQLiteConn(), "CREATE TABLE kv (id INTEGER PRIMARY KEY, v VARCHAR(40))");
        TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(
            "", std::string("mysql;") + User + ";" + Password + ";" + Socket + ";3;2");
        if (!q || !TDBQueryCache::GeneralProcessQuery(std::string("CREATE DATABASE ") + Schema, *q, true)) return 1;
        TDBQueryCache::CloseQueryWithoutCache(q);
        Prepare(pool, MariaConn(), "CREATE TABLE kv (id INTEGER PRIMARY KEY, v VARCHAR(40)) ENGINE=InnoDB");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StopServer();
    FiniLibUnits();
    return 0;
}
