// A session transaction of four statements (an item and its location
// inserted, then both updated) queued in a session's store and run at the
// outermost close, beside one raw SQLite transaction stepping the same four
// statements prepared once, on the same file with the same journal and
// synchronous settings. The session side builds each statement's text as the
// API code does; the ids are the same counters on both sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "BenchDatabases.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTransactions.h"
#include "groupware/GroupwareUnits.h"
#include "platform/Paths.h"
#include "runtime/StructureUnit.h"

namespace {

using namespace corvane;
using namespace corvane::bench;

// Set in main before any benchmark runs; the database path and the connection string are both
// derived from it.
std::string Folder;
std::string SQLiteFile() { return Folder + "/gwtx.db"; }
// Leads the session side to the same file that the raw side opens directly through SQLiteFile().
std::string SQLiteConn() { return FromOsPath(SQLiteFile()) + ";;;;7;3"; }

// Shared by both benchmarks and never set back. The library may call a benchmark function several
// times with different iteration counts, and a reused number would collide with a primary key
// already in the tables.
int64_t Rows = 0;
// Id("itm", 26) gives "itm000000000000001a": the prefix and 16 hexadecimal digits, 19 characters,
// well within the buffer.
std::string Id(const char* Prefix, int64_t N) {
    char id[40];
    std::snprintf(id, sizeof id, "%s%016llx", Prefix, static_cast<unsigned long long>(N));
    return id;
}

void BM_Session_SQLite_FourStatementTransaction(benchmark::State& state) {
    TGWSessionRef session = CreateGWSession();
    if (!session) return state.SkipWithError("no session");
    session->OwnerID = "o1";
    for (auto _ : state) {
        const int64_t n = Rows++;
        // Both ids are quoted once here and then pasted into the statements as they are. The
        // literals go through QuoteSQLString too; the apostrophe in "O'Brien & Sons" would
        // otherwise end its string early.
        const std::string item = QuoteSQLString(Id("itm", n)), location = QuoteSQLString(Id("lct", n));
        BeginSessionTransaction(*session);
        ExecSessionSQL(*session,
                       "INSERT INTO Item (ITM_ID, ItmTitle, ItmCompany) VALUES (" + item + ", " +
                           QuoteSQLString("Board meeting notes") + ", " + QuoteSQLString("O'Brien & Sons") + ")",
                       false);
        ExecSessionSQL(*session,
                       "INSERT INTO Location (LCT_ID, LCTITM_ID, LctCity) VALUES (" + location + ", " + item + ", " +
                           QuoteSQLString("Dublin") + ")",
                       false);
        ExecSessionSQL(*session, "UPDATE Item SET ItmTitle = " + QuoteSQLString("Board notes") + " WHERE ITM_ID = " + item,
                       false);
        ExecSessionSQL(*session,
                       "UPDATE Location SET LctCity = " + QuoteSQLString("Cork") + " WHERE LCT_ID = " + location,
                       false);
        // The results of the four calls above are not looked at, so a failed statement is noticed
        // only through the value returned here.
        if (!EndSessionTransaction(*session, false)) state.SkipWithError("transaction failed");
    }
}

void BM_Raw_SQLite_FourStatementTransaction(benchmark::State& state) {
    sqlite3* db = OpenRawSQLite(SQLiteFile());
    sqlite3_stmt* st[4] = {};
    const char* const sql[4] = {
        "INSERT INTO Item (ITM_ID, ItmTitle, ItmCompany) VALUES (?, ?, ?)",
        "INSERT INTO Location (LCT_ID, LCTITM_ID, LctCity) VALUES (?, ?, ?)",
        "UPDATE Item SET ItmTitle = ? WHERE ITM_ID = ?",
        "UPDATE Location SET LctCity = ? WHERE LCT_ID = ?",
    };
    // Prepared once, outside the timed loop, so parsing SQL is not part of the raw figure. The
    // tables must already exist, which main sees to.
    for (int i = 0; i < 4; ++i) sqlite3_prepare_v2(db, sql[i], -1, &st[i], nullptr);
    for (auto _ : state) {
        const int64_t n = Rows++;
        const std::string item = Id("itm", n), location = Id("lct", n);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text. That holds
        // because item and location live until the end of the iteration, after the last step, and
        // the next iteration binds anew before stepping.
        sqlite3_bind_text(st[0], 1, item.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st[0], 2, "Board meeting notes", -1, SQLITE_STATIC);
        sqlite3_bind_text(st[0], 3, "O'Brien & Sons", -1, SQLITE_STATIC);
        sqlite3_bind_text(st[1], 1, location.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st[1], 2, item.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st[1], 3, "Dublin", -1, SQLITE_STATIC);
        sqlite3_bind_text(st[2], 1, "Board notes", -1, SQLITE_STATIC);
        sqlite3_bind_text(st[2], 2, item.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st[3], 1, "Cork", -1, SQLITE_STATIC);
        sqlite3_bind_text(st[3], 2, location.c_str(), -1, SQLITE_STATIC);
        // Array order is execution order: the inserts must come before the updates that look for
        // their rows. Each statement is reset after its step, because SQLite rejects new bindings
        // on a statement that has been stepped and not reset.
        for (sqlite3_stmt* s : st) {
            if (sqlite3_step(s) != SQLITE_DONE) state.SkipWithError("statement failed");
            sqlite3_reset(s);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Statements are finalized first, since sqlite3_close refuses to close a connection that still
    // has any.
    for (sqlite3_stmt* s : st) sqlite3_finalize(s);
    sqlite3_close(db);
}

BENCHMARK(BM_Raw_SQLite_FourStatementTransaction);
BENCHMARK(BM_Session_SQLite_FourStatementTransaction);

} // namespace

int main(int argc, char** argv) {
    InitGroupwareUnits();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/cvgwtxbench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    Folder = folder;
    SetConfigPath(FromOsPath(Folder) + "\\");
    MailSettings().LogPath = FromOsPath(Folder) + "\\logs\\";
    // The connection string and pool size are set before ExecDBSQL below first needs the database.
    MailSettings().GroupwareConnectionString = SQLiteConn();
    MailSettings().GroupwareQueryPoolSize = 8;
    // The second table is attempted only if the first was created; either failure ends the program
    // before a benchmark runs.
    if (!ExecDBSQL("CREATE TABLE Item (ITM_ID varchar(64) NOT NULL PRIMARY KEY, ItmTitle varchar(255), "
                   "ItmCompany varchar(255))") ||
        !ExecDBSQL("CREATE TABLE Location (LCT_ID varchar(64) NOT NULL PRIMARY KEY, LCTITM_ID varchar(64), "
                   "LctCity varchar(255))")) {
        std::fprintf(stderr, "cannot prepare SQLite: %s\n", GetLastDBError().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The units are shut down before the folder holding their database is removed. With the
    // error_code overload a failed removal does not throw, and the program still returns 0.
    FiniGroupwareUnits();
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
    return 0;
}
