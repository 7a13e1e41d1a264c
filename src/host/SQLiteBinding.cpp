#include "host/SQLiteBinding.h"

#include <mutex>

#include "platform/Modules.h"

namespace corvane {

namespace {

using sqlite3 = void;
using sqlite3_stmt = void;
using destructor_t = void (*)(void*);

// The entries the host uses, bound by name.
struct TSQLiteEntries {
    int (*open_v2)(const char*, sqlite3**, int, const char*);
    int (*close_v2)(sqlite3*);
    int (*exec)(sqlite3*, const char*, void*, void*, char**);
    int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
    int (*bind_text)(sqlite3_stmt*, int, const char*, int, destructor_t);
    int (*bind_int64)(sqlite3_stmt*, int, int64_t);
    int (*step)(sqlite3_stmt*);
    int (*reset)(sqlite3_stmt*);
    int (*finalize)(sqlite3_stmt*);
    int (*column_count)(sqlite3_stmt*);
    const char* (*column_name)(sqlite3_stmt*, int);
    const unsigned char* (*column_text)(sqlite3_stmt*, int);
    int (*column_bytes)(sqlite3_stmt*, int);
    int64_t (*column_int64)(sqlite3_stmt*, int);
    const char* (*errmsg)(sqlite3*);
    int (*busy_timeout)(sqlite3*, int);
    int (*changes)(sqlite3*);
    void (*free)(void*);
};

std::mutex LoadLock;
std::string LibraryName = "libsqlite3.so.0";
HMODULE Library = 0;
TSQLiteEntries Api{};
bool Bound = false;

constexpr int SQLITE_OK = 0;
constexpr int SQLITE_OPEN_READWRITE = 0x02;
constexpr int SQLITE_OPEN_CREATE = 0x04;
constexpr int SQLITE_OPEN_FULLMUTEX = 0x10000;
// SQLITE_TRANSIENT: SQLite copies the bound text.
const destructor_t SQLITE_TRANSIENT = reinterpret_cast<destructor_t>(-1);

template <typename F>
bool BindEntry(F& slot, const char* name) {
    slot = reinterpret_cast<F>(GetProcAddress(Library, name));
    return slot != nullptr;
}

const TSQLiteEntries& Entries() {
    if (!LoadSQLite()) throw EDatabaseError("SQLite library not loaded: " + LibraryName);
    return Api;
}

} // namespace

void SetSQLiteLibraryName(const std::string& name) {
    std::lock_guard<std::mutex> guard(LoadLock);
    if (!Bound) LibraryName = name;
}

bool LoadSQLite() {
    std::lock_guard<std::mutex> guard(LoadLock);
    if (Bound) return true;
    Library = LoadLibrary(LibraryName);
    if (Library == 0) return false;
    TSQLiteEntries e{};
    bool ok = true;
    ok &= BindEntry(e.open_v2, "sqlite3_open_v2");
    ok &= BindEntry(e.close_v2, "sqlite3_close_v2");
    ok &= BindEntry(e.exec, "sqlite3_exec");
    ok &= BindEntry(e.prepare_v2, "sqlite3_prepare_v2");
    ok &= BindEntry(e.bind_text, "sqlite3_bind_text");
    ok &= BindEntry(e.bind_int64, "sqlite3_bind_int64");
    ok &= BindEntry(e.step, "sqlite3_step");
    ok &= BindEntry(e.reset, "sqlite3_reset");
    ok &= BindEntry(e.finalize, "sqlite3_finalize");
    ok &= BindEntry(e.column_count, "sqlite3_column_count");
    ok &= BindEntry(e.column_name, "sqlite3_column_name");
    ok &= BindEntry(e.column_text, "sqlite3_column_text");
    ok &= BindEntry(e.column_bytes, "sqlite3_column_bytes");
    ok &= BindEntry(e.column_int64, "sqlite3_column_int64");
    ok &= BindEntry(e.errmsg, "sqlite3_errmsg");
    ok &= BindEntry(e.busy_timeout, "sqlite3_busy_timeout");
    ok &= BindEntry(e.changes, "sqlite3_changes");
    ok &= BindEntry(e.free, "sqlite3_free");
    if (!ok) {
        FreeLibrary(Library);
        Library = 0;
        return false;
    }
    Api = e;
    Bound = true;
    return true;
}

bool SQLiteLoaded() {
    std::lock_guard<std::mutex> guard(LoadLock);
    return Bound;
}

// ---- TSQLiteConnection ----------------------------------------------------

TSQLiteConnection::TSQLiteConnection(const std::string& osPath, int32_t busyTimeoutMs) {
    const auto& api = Entries();
    int rc = api.open_v2(osPath.c_str(), &FDB,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = FDB ? api.errmsg(FDB) : "out of memory";
        if (FDB) api.close_v2(FDB);
        FDB = nullptr;
        throw EDatabaseError("Cannot open database " + osPath + ": " + msg);
    }
    api.busy_timeout(FDB, busyTimeoutMs);
}

TSQLiteConnection::~TSQLiteConnection() {
    if (FDB) Api.close_v2(FDB);
}

void TSQLiteConnection::Raise(int32_t code, const std::string& what) const {
    throw EDatabaseError(what + ": " + ErrorMessage() + " (" + std::to_string(code) + ")");
}

std::string TSQLiteConnection::ErrorMessage() const {
    const char* m = Api.errmsg(FDB);
    return m ? m : "";
}

void TSQLiteConnection::Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = Api.exec(FDB, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : "";
        if (err) Api.free(err);
        throw EDatabaseError(msg + " (" + std::to_string(rc) + ") in: " + sql);
    }
}

std::string TSQLiteConnection::QueryValue(const std::string& sql) {
    TSQLiteStatement q(*this, sql);
    return q.Step() ? q.ColumnText(0) : std::string();
}

int64_t TSQLiteConnection::Changes() const { return Api.changes(FDB); }

// ---- TSQLiteStatement -----------------------------------------------------

TSQLiteStatement::TSQLiteStatement(TSQLiteConnection& connection, const std::string& sql)
    : FConnection(connection) {
    int rc = Api.prepare_v2(connection.Handle(), sql.c_str(), static_cast<int>(sql.size()), &FStmt,
                            nullptr);
    if (rc != SQLITE_OK) connection.Raise(rc, "prepare");
    if (!FStmt) throw EDatabaseError("empty statement");
}

TSQLiteStatement::~TSQLiteStatement() {
    if (FStmt) Api.finalize(FStmt);
}

void TSQLiteStatement::Bind(int32_t index, const std::string& value) {
    int rc = Api.bind_text(FStmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) FConnection.Raise(rc, "bind");
}

void TSQLiteStatement::Bind(int32_t index, int64_t value) {
    int rc = Api.bind_int64(FStmt, index, value);
    if (rc != SQLITE_OK) FConnection.Raise(rc, "bind");
}

bool TSQLiteStatement::Step() {
    int rc = Api.step(FStmt);
    if (rc == SQLITE_ROW_CODE) return true;
    if (rc == SQLITE_DONE_CODE) return false;
    Api.reset(FStmt);
    FConnection.Raise(rc, "step");
}

void TSQLiteStatement::Reset() { Api.reset(FStmt); }

int32_t TSQLiteStatement::ColumnCount() const { return Api.column_count(FStmt); }

std::string TSQLiteStatement::ColumnName(int32_t column) const {
    const char* n = Api.column_name(FStmt, column);
    return n ? n : "";
}

std::string TSQLiteStatement::ColumnText(int32_t column) const {
    const unsigned char* t = Api.column_text(FStmt, column);
    if (!t) return std::string();
    int n = Api.column_bytes(FStmt, column);
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
}

int64_t TSQLiteStatement::ColumnInt(int32_t column) const { return Api.column_int64(FStmt, column); }

// ---- TSQLiteTransaction ---------------------------------------------------

TSQLiteTransaction::TSQLiteTransaction(TSQLiteConnection& connection) : FConnection(connection) {
    FConnection.Exec("BEGIN IMMEDIATE");
    FOpen = true;
}

TSQLiteTransaction::~TSQLiteTransaction() {
    if (!FOpen) return;
    try {
        FConnection.Exec("ROLLBACK");
    } catch (...) {
        // A failed rollback leaves SQLite to roll back on close.
    }
}

void TSQLiteTransaction::Commit() {
    FConnection.Exec("COMMIT");
    FOpen = false;
}

} // namespace corvane
