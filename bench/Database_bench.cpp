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
#include "BenchDatabases.h"
#include "platform/Paths.h"
#include "runtime/DBQueryCache.h"

namespace {

using namespace corvane;
using namespace corvane::bench;

std::string Folder;     // OS path of the benchmark's files
TBenchMariaDB Server;  // the private MariaDB server
const char* const Schema = "bench";
constexpr int Rows = 1000;

std::string SQLiteFile() { return Folder + "/bench.db"; }
std::string SQLiteConn() { return FromOsPath(SQLiteFile()) + ";;;;0;3"; }
std::string MariaConn() { return Server.ConnectionString(Schema); }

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
    sqlite3* db = OpenRawSQLite(SQLiteFile());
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
    sqlite3* db = OpenRawSQLite(SQLiteFile());
    int i = 0;
    for (auto _ : state) {
        const std::string sql = "INSERT INTO ins VALUES (" + std::to_string(i++) + ", 'row value')";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

void BM_Raw_MariaDB_RoundTrip(benchmark::State& state) {
    MYSQL* m = OpenRawMariaDB(Server, Schema);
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
    MYSQL* m = OpenRawMariaDB(Server, Schema);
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

} // namespace

int main(int argc, char** argv) {
    InitLibUnits();
    char folder[] = "/tmp/cvbench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    Folder = folder;
    if (!Server.Start(Folder, /*Quiet=*/false)) {
        std::fprintf(stderr, "the MariaDB server did not start\n");
        return 1;
    }
    {
        TDBQueryCache pool(1, "");
        Prepare(pool, SQLiteConn(), "CREATE TABLE kv (id INTEGER PRIMARY KEY, v VARCHAR(40))");
        TDBQuery* q = TDBQueryCache::GetQueryWithoutCache("", Server.ConnectionString("mysql"));
        if (!q || !TDBQueryCache::GeneralProcessQuery(std::string("CREATE DATABASE ") + Schema, *q, true)) return 1;
        TDBQueryCache::CloseQueryWithoutCache(q);
        Prepare(pool, MariaConn(), "CREATE TABLE kv (id INTEGER PRIMARY KEY, v VARCHAR(40)) ENGINE=InnoDB");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Server.Stop();
    std::remove(SQLiteFile().c_str());
    rmdir(Folder.c_str());
    FiniLibUnits();
    return 0;
}
