// The groupware's database access beside the raw client APIs in the same
// run, on the same tables with the same journal and synchronous settings:
// - a one-row write transaction: row text built into an INSERT by
//   BuildInsertOrUpdateSQL (with a new item id) and run by ExecDBSQL on a
//   pooled query, against a prepared INSERT bound and stepped by the raw API;
// - a result request: QueryToResult of a 50-row SELECT against the raw API
//   running the same SELECT and writing the same result text.
// Both on SQLite, and on MariaDB when the private server of
// scripts/db-servers.sh starts (else those are skipped with a message).
#include <benchmark/benchmark.h>
#include <mariadb/mysql.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "lib/URLCoding.h"
#include "BenchDatabases.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "runtime/RuntimeUnits.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;
using namespace corvane::bench;

// Filled in by main once the temporary directory exists. SQLiteFile, and through it both SQLite
// sides, read it, so nothing may open the database before then.
std::string Folder;     // OS path of the benchmark's files
TBenchMariaDB Server;  // the private MariaDB server
const char* const Schema = "gwbench";
constexpr int ResultRows = 50;

std::string SQLiteFile() { return Folder + "/gw.db"; }
std::string SQLiteConn() { return FromOsPath(SQLiteFile()) + ";;;;7;3"; }
// The string carries the server's socket path, so it is only usable after Server.Start has
// returned true.
std::string MariaConn() { return Server.ConnectionString(Schema); }

const char* const Columns[] = {"ItmTitle", "ItmCompany", "ItmSurname", "ItmFirstName", "ItmJobTitle"};
const char* const Values[] = {"Board meeting notes", "O'Brien & Sons", "O'Brien", "Se\xC3\xA1n", "Director"};

// The row text an API caller sends.
std::string RowText() {
    // The values hold apostrophes, an ampersand and a two-byte UTF-8 letter, so that SQL quoting
    // and URL encoding have real work to do.
    std::string row;
    for (size_t i = 0; i < std::size(Columns); ++i) AppendParam(row, Columns[i], Values[i]);
    return row;
}

// Calls that pass no connection, such as GetDefaultDBQuery and the one-argument ExecDBSQL, depend
// on this global setting. The pool and the database type found for the old connection are dropped
// first, so that nothing kept from one database serves the next.
void UseConnection(const std::string& Conn) {
    CloseDBQueryPool();
    ResetGroupwareDBType();
    MailSettings().GroupwareConnectionString = Conn;
}

// Raw rows get ids of their own, unique across the benchmark's repeated runs.
int64_t RawRows = 0;
// Sixteen padded hex digits give a fixed length of 19 characters: 26 becomes raw000000000000001a.
// That fits both the 32-byte buffer here and the one the MariaDB benchmark copies ids into.
std::string RawId(int64_t n) {
    char id[32];
    std::snprintf(id, sizeof id, "raw%016llx", static_cast<unsigned long long>(n));
    return id;
}

// ---- One-row transactions ----

void LayerInsert(benchmark::State& state, const std::string& conn) {
    UseConnection(conn);
    const std::string row = RowText();
    for (auto _ : state) {
        TDBQuery* q = GetDefaultDBQuery();
        q->BeginTransaction();
        // The id starts empty on each pass so that the row gets a new one. ITM_ID is the primary
        // key, and a repeated id could not be inserted again.
        std::string id;
        const std::string sql = BuildInsertOrUpdateSQL(row, id, "ContactItem", "ITM_ID", "", false, "");
        // SkipWithError marks the run as failed but does not leave the scope, so the query is
        // still released below.
        if (!ExecDBSQL(sql, q)) state.SkipWithError("insert failed");
        q->Commit();
        ReleaseDBQuery(q);
    }
}

void BM_Layer_SQLite_OneRowTransaction(benchmark::State& state) { LayerInsert(state, SQLiteConn()); }
void BM_Layer_MariaDB_OneRowTransaction(benchmark::State& state) {
    // An empty socket is the sign that main has no prepared MariaDB server; returning here avoids
    // any connection attempt.
    if (Server.Socket().empty()) return state.SkipWithError("no MariaDB server");
    LayerInsert(state, MariaConn());
}

void BM_Raw_SQLite_OneRowTransaction(benchmark::State& state) {
    sqlite3* db = OpenRawSQLite(SQLiteFile());
    // One statement is prepared outside the timed loop and reused, so the loop measures binding,
    // stepping and the transaction, not SQL parsing.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO ContactItem (ItmTitle,ItmCompany,ItmSurname,ItmFirstName,ItmJobTitle,ITM_ID) "
                       "VALUES (?,?,?,?,?,?)",
                       -1, &st, nullptr);
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < 5; ++i) sqlite3_bind_text(st, i + 1, Values[i], -1, SQLITE_STATIC);
        const std::string id = RawId(RawRows++);
        // The id dies at the end of the pass while the statement keeps its binding, so SQLite must
        // take a copy. The Values above are constants that outlive the statement and are bound
        // without one.
        sqlite3_bind_text(st, 6, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
        // A stepped statement refuses new bindings until it is reset, so the next pass depends on
        // this.
        sqlite3_reset(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // The statement has to go first: sqlite3_close refuses to close a connection with unfinalized
    // statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

void BM_Raw_MariaDB_OneRowTransaction(benchmark::State& state) {
    if (Server.Socket().empty()) return state.SkipWithError("no MariaDB server");
    MYSQL* m = OpenRawMariaDB(Server, Schema);
    // With autocommit off, each INSERT opens a transaction by itself and mysql_commit ends it, so
    // no BEGIN is sent.
    mysql_autocommit(m, 0);
    MYSQL_STMT* st = mysql_stmt_init(m);
    const char* sql = "INSERT INTO ContactItem (ItmTitle,ItmCompany,ItmSurname,ItmFirstName,ItmJobTitle,ITM_ID) "
                      "VALUES (?,?,?,?,?,?)";
    mysql_stmt_prepare(st, sql, std::strlen(sql));
    MYSQL_BIND bind[6];
    // Members left unset below, such as the null indicator pointer, must be zero, or the client
    // library would read garbage from them.
    std::memset(bind, 0, sizeof bind);
    unsigned long lengths[6];
    char idBuffer[32];
    for (int i = 0; i < 6; ++i) {
        bind[i].buffer_type = MYSQL_TYPE_STRING;
        // The library reads the length through this pointer at execution, so the loop has to
        // update only lengths[5] and the bytes in idBuffer.
        bind[i].length = &lengths[i];
        if (i < 5) {
            bind[i].buffer = const_cast<char*>(Values[i]);
            lengths[i] = std::strlen(Values[i]);
        } else {
            bind[i].buffer = idBuffer;
        }
    }
    for (auto _ : state) {
        const std::string id = RawId(RawRows++);
        // The terminating null is not copied; lengths[5] tells the server where the id ends.
        std::memcpy(idBuffer, id.data(), id.size());
        lengths[5] = id.size();
        mysql_stmt_bind_param(st, bind);
        if (mysql_stmt_execute(st) != 0) state.SkipWithError(mysql_stmt_error(st));
        mysql_commit(m);
    }
    mysql_stmt_close(st);
    mysql_close(m);
}

// ---- Result text ----

const char* const ResultSQL =
    "SELECT ITM_ID, ItmTitle, ItmCompany, ItmSurname, ItmFirstName, ItmJobTitle FROM ResultItems";

void LayerResult(benchmark::State& state, const std::string& conn) {
    UseConnection(conn);
    std::string result;
    for (auto _ : state) {
        if (!QueryToResult(ResultSQL, nullptr, false, result)) state.SkipWithError("select failed");
        benchmark::DoNotOptimize(result.data());
    }
}

void BM_Layer_SQLite_QueryToResult(benchmark::State& state) { LayerResult(state, SQLiteConn()); }
void BM_Layer_MariaDB_QueryToResult(benchmark::State& state) {
    if (Server.Socket().empty()) return state.SkipWithError("no MariaDB server");
    LayerResult(state, MariaConn());
}

// The result text as QueryToResult writes it, from raw column texts.
void AppendField(std::string& Line, const char* Text, size_t Length, std::string& Encoded) {
    // A NULL column arrives as a null pointer and is written as an empty field. Encoding comes
    // before the separator is added, so the ampersand in "O'Brien & Sons" cannot be taken for a
    // field end. Encoded is the caller's scratch string, kept between fields to save allocations.
    URLEncode(std::string_view(Text ? Text : "", Text ? Length : 0), false, Encoded);
    Line += Encoded;
    Line += '&';
}

void BM_Raw_SQLite_QueryToResult(benchmark::State& state) {
    sqlite3* db = OpenRawSQLite(SQLiteFile());
    std::string result, encoded;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        // Preparing inside the loop is deliberate work: a request arrives as SQL text, and the raw
        // MariaDB side also sends its text on each pass.
        sqlite3_prepare_v2(db, ResultSQL, -1, &st, nullptr);
        const int n = sqlite3_column_count(st);
        result.clear();
        // The first line lists the column names, each followed by an ampersand:
        // ITM_ID&ItmTitle&ItmCompany& and so on, ended by CR LF like the rows.
        for (int i = 0; i < n; ++i) {
            result += sqlite3_column_name(st, i);
            result += '&';
        }
        result += "\r\n";
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < n; ++i)
                AppendField(result, reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                            size_t(sqlite3_column_bytes(st, i)), encoded);
            result += "\r\n";
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(result.data());
    }
    sqlite3_close(db);
}

void BM_Raw_MariaDB_QueryToResult(benchmark::State& state) {
    if (Server.Socket().empty()) return state.SkipWithError("no MariaDB server");
    MYSQL* m = OpenRawMariaDB(Server, Schema);
    std::string result, encoded;
    for (auto _ : state) {
        mysql_query(m, ResultSQL);
        // The whole result is fetched to the client here, so the row loop needs no more server
        // round trips. It must be freed before the next pass replaces the pointer.
        MYSQL_RES* r = mysql_store_result(m);
        const unsigned n = mysql_num_fields(r);
        MYSQL_FIELD* fields = mysql_fetch_fields(r);
        result.clear();
        for (unsigned i = 0; i < n; ++i) {
            result += fields[i].name;
            result += '&';
        }
        result += "\r\n";
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
            // These lengths belong to the row just fetched and must be asked for again after each
            // mysql_fetch_row.
            const unsigned long* len = mysql_fetch_lengths(r);
            for (unsigned i = 0; i < n; ++i) AppendField(result, row[i], len[i], encoded);
            result += "\r\n";
        }
        mysql_free_result(r);
        benchmark::DoNotOptimize(result.data());
    }
    mysql_close(m);
}

// Registration order is run order, which puts each raw benchmark directly before its layer
// counterpart. The transaction benchmarks of one database add to the same ContactItem table, so it
// grows during the run.
BENCHMARK(BM_Raw_SQLite_OneRowTransaction);
BENCHMARK(BM_Layer_SQLite_OneRowTransaction);
BENCHMARK(BM_Raw_SQLite_QueryToResult);
BENCHMARK(BM_Layer_SQLite_QueryToResult);
BENCHMARK(BM_Raw_MariaDB_OneRowTransaction);
BENCHMARK(BM_Layer_MariaDB_OneRowTransaction);
BENCHMARK(BM_Raw_MariaDB_QueryToResult);
BENCHMARK(BM_Layer_MariaDB_QueryToResult);

// Makes the two tables on the connection: the write target and the 50 rows
// the result request reads.
bool Prepare(const std::string& conn, const char* tableOptions) {
    // From here on the one-argument ExecDBSQL works on this database. The checks below stop at the
    // first failing statement, which leaves its message for main to print.
    UseConnection(conn);
    const std::string columns =
        " (ITM_ID varchar(64) NOT NULL PRIMARY KEY, ItmTitle varchar(255), ItmCompany varchar(255), "
        "ItmSurname varchar(255), ItmFirstName varchar(255), ItmJobTitle varchar(255))";
    if (!ExecDBSQL("DROP TABLE IF EXISTS ContactItem") || !ExecDBSQL("DROP TABLE IF EXISTS ResultItems") ||
        !ExecDBSQL("CREATE TABLE ContactItem" + columns + tableOptions) ||
        !ExecDBSQL("CREATE TABLE ResultItems" + columns + tableOptions))
        return false;
    // All 50 rows carry the same text and differ only in the id made for each.
    const std::string row = RowText();
    for (int i = 0; i < ResultRows; ++i) {
        std::string id;
        if (!ExecDBSQL(BuildInsertOrUpdateSQL(row, id, "ResultItems", "ITM_ID", "", false, ""))) return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    InitRuntimeUnits();
    // The array must be writable, because mkdtemp replaces the six X characters in place.
    char folder[] = "/tmp/cvgwbench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    Folder = folder;
    SetConfigPath(FromOsPath(Folder) + "\\");
    MailSettings().LogPath = FromOsPath(Folder) + "\\logs\\";
    // Without SQLite there is nothing to compare, so the program ends; a MariaDB failure further
    // down only skips that half.
    if (!Prepare(SQLiteConn(), "")) {
        std::fprintf(stderr, "cannot prepare SQLite: %s\n", GetLastDBError().c_str());
        return 1;
    }
    if (!Server.Start(Folder, /*Quiet=*/true)) {
        std::fprintf(stderr, "no MariaDB server could be started: the MariaDB benchmarks are skipped\n");
        // Clearing the socket makes the MariaDB benchmarks skip themselves. The state file name
        // stays set, so the Stop at the end still runs the script.
        Server.Forget();
    } else {
        // The benchmark's own schema does not exist yet, so the first connection goes to the
        // server's mysql schema to create it.
        TDBQuery* q = GetDBQuery(true, Server.ConnectionString("mysql"));
        const bool made = q && ExecDBSQL(std::string("CREATE DATABASE ") + Schema, q);
        ReleaseDBQuery(q);
        if (!made || !Prepare(MariaConn(), " ENGINE=InnoDB")) {
            std::fprintf(stderr, "cannot prepare MariaDB (%s): its benchmarks are skipped\n", GetLastDBError().c_str());
            // Stop works from the state file, not the socket, and clears its name, which turns the
            // second Stop at the end into a no-op.
            Server.Stop();
            Server.Forget();
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Pooled connections are closed while the server still runs and the database file still
    // exists. The server is stopped before the folder goes, since its state file lies in there.
    CloseDBQueryPool();
    Server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
    FiniRuntimeUnits();
    return 0;
}
