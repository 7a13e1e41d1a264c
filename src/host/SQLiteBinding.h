#pragma once
// A small run-time binding of the SQLite 3 library for the hosting duties:
// the library is opened on first use (by default "libsqlite3.so.0"), the
// handful of entries the host needs are bound by name, and two RAII classes
// wrap a connection and a prepared statement. Failures raise EDatabaseError
// with SQLite's own message. The database layer replaces this binding later.
//
// Thread-safety: LoadSQLite/SQLiteLoaded may be called from any thread. A
// TSQLiteConnection and its statements belong to one thread at a time.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Exceptions.h"

// The library's own handle types (sqlite3.h).
struct sqlite3;
struct sqlite3_stmt;

namespace corvane {

CORVANE_DECLARE_EXCEPTION(EDatabaseError, Exception);

// Name of the library LoadSQLite opens; settable so that tests can reach the
// "library missing" path. Takes effect on the next load attempt, and only
// while the library is not loaded yet.
void SetSQLiteLibraryName(const std::string& name);

// Loads and binds the library once; true when every entry is bound. A failed
// attempt is retried on the next call.
bool LoadSQLite();
bool SQLiteLoaded();

// Result codes the callers test for.
constexpr int32_t SQLITE_BUSY_CODE = 5;
constexpr int32_t SQLITE_ROW_CODE = 100;
constexpr int32_t SQLITE_DONE_CODE = 101;

class TSQLiteConnection;

// A prepared statement. Parameters are 1-based, columns 0-based, as in SQLite.
// Bind keeps its own copy of a text. Step returns true while a row is current.
class TSQLiteStatement {
public:
    TSQLiteStatement(TSQLiteConnection& connection, const std::string& sql);
    ~TSQLiteStatement();
    TSQLiteStatement(const TSQLiteStatement&) = delete;
    TSQLiteStatement& operator=(const TSQLiteStatement&) = delete;

    void Bind(int32_t index, const std::string& value);
    void Bind(int32_t index, int64_t value);
    bool Step();                    // raises on an error
    void Reset();                   // ready to run again; bindings are kept
    int32_t ColumnCount() const;
    std::string ColumnName(int32_t column) const;
    std::string ColumnText(int32_t column) const;   // NULL reads as empty
    int64_t ColumnInt(int32_t column) const;

private:
    TSQLiteConnection& FConnection;
    sqlite3_stmt* FStmt = nullptr;
};

// One open database file. The constructor opens (creating the file when
// missing), sets a busy time-out, and raises when the file cannot be opened.
class TSQLiteConnection {
public:
    TSQLiteConnection(const std::string& osPath, int32_t busyTimeoutMs);
    ~TSQLiteConnection();
    TSQLiteConnection(const TSQLiteConnection&) = delete;
    TSQLiteConnection& operator=(const TSQLiteConnection&) = delete;

    void Exec(const std::string& sql);              // one or more statements
    std::string QueryValue(const std::string& sql); // first column of the first row, or empty
    int64_t Changes() const;                        // rows changed by the last statement
    std::string ErrorMessage() const;
    [[noreturn]] void Raise(int32_t code, const std::string& what) const;
    sqlite3* Handle() const { return FDB; }

private:
    sqlite3* FDB = nullptr;
};

// Runs BEGIN IMMEDIATE on construction and ROLLBACK on destruction unless
// Commit succeeded, so an exception between them leaves nothing written.
class TSQLiteTransaction {
public:
    explicit TSQLiteTransaction(TSQLiteConnection& connection);
    ~TSQLiteTransaction();
    void Commit();

private:
    TSQLiteConnection& FConnection;
    bool FOpen = false;
};

} // namespace corvane
