/*
 * Opens the SQLite library at run time, fills a table of its function pointers and runs the
 * connection, statement and transaction classes through that table. Constructing a connection
 * triggers the load through Entries; statements and transactions need a connection, so they use
 * the table directly, without the lock. LoadLock guards the name, the handle and the Bound flag,
 * and the table is no longer written once Bound is set. SQLite error codes become EDatabaseError
 * carrying SQLite's message, and the destructors finalize, close or roll back.
 */
#include "host/SQLiteBinding.h"

#include <sqlite3.h>

#include <mutex>

#include "platform/Modules.h"

namespace corvane {

namespace {

// The entries the host uses, bound by name; their types come from the
// library's own header, so every call is checked against the real signature.
struct TSQLiteEntries {
    // decltype does not evaluate its operand, so naming the functions here takes only their types
    // and creates no link-time need for the library.
    decltype(&sqlite3_open_v2) open_v2;
    decltype(&sqlite3_close_v2) close_v2;
    decltype(&sqlite3_exec) exec;
    decltype(&sqlite3_prepare_v2) prepare_v2;
    decltype(&sqlite3_bind_text) bind_text;
    decltype(&sqlite3_bind_int64) bind_int64;
    decltype(&sqlite3_step) step;
    decltype(&sqlite3_reset) reset;
    decltype(&sqlite3_finalize) finalize;
    decltype(&sqlite3_column_count) column_count;
    decltype(&sqlite3_column_name) column_name;
    decltype(&sqlite3_column_text) column_text;
    decltype(&sqlite3_column_bytes) column_bytes;
    decltype(&sqlite3_column_int64) column_int64;
    decltype(&sqlite3_errmsg) errmsg;
    decltype(&sqlite3_busy_timeout) busy_timeout;
    decltype(&sqlite3_changes) changes;
    decltype(&sqlite3_free) free;
};

// The header repeats these codes so that its users need not include sqlite3.h; a differing value
// stops the build here.
static_assert(SQLITE_BUSY_CODE == SQLITE_BUSY && SQLITE_ROW_CODE == SQLITE_ROW && SQLITE_DONE_CODE == SQLITE_DONE);

std::mutex LoadLock;
// Never destroyed: a load may be tried by a thread that runs while the process ends.
std::string& LibraryName = *new std::string("libsqlite3.so.0");
HMODULE Library = 0;
TSQLiteEntries Api{};
bool Bound = false;

template <typename F>
bool BindEntry(F& slot, const char* name) {
    // A name the library lacks leaves the slot null, and LoadSQLite then refuses the whole
    // library.
    slot = reinterpret_cast<F>(GetProcAddress(Library, name));
    return slot != nullptr;
}

// The reference can be used after the lock is released, because a successful load is never undone
// or repeated.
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
    // The entries are gathered in a local table, so a library that lacks one of them never leaves
    // Api half filled.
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
        // Dropping the handle lets the next call start from nothing, possibly under a name set in
        // the meantime.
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
    // FULLMUTEX asks for SQLite's serialised mode, in which the library itself locks the
    // connection around each call.
    int rc = api.open_v2(osPath.c_str(), &FDB,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. It holds the message and must
        // still be closed, so the text is copied first; a null handle means that not even the
        // handle could be allocated.
        std::string msg = FDB ? api.errmsg(FDB) : "out of memory";
        if (FDB) api.close_v2(FDB);
        FDB = nullptr;
        throw EDatabaseError("Cannot open database " + osPath + ": " + msg);
    }
    api.busy_timeout(FDB, busyTimeoutMs);
}

TSQLiteConnection::~TSQLiteConnection() {
    // close_v2 accepts statements that are not finalized yet and puts off the real close until the
    // last of them is gone.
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
        // The message is allocated by SQLite, so it is copied and then given back through
        // sqlite3_free before the exception leaves.
        std::string msg = err ? err : "";
        if (err) Api.free(err);
        throw EDatabaseError(msg + " (" + std::to_string(rc) + ") in: " + sql);
    }
}

std::string TSQLiteConnection::QueryValue(const std::string& sql) {
    // The statement is finalized on return, which is possible because ColumnText hands out a copy.
    // No row and a NULL value both give an empty string.
    TSQLiteStatement q(*this, sql);
    return q.Step() ? q.ColumnText(0) : std::string();
}

int64_t TSQLiteConnection::Changes() const { return Api.changes(FDB); }

// ---- TSQLiteStatement -----------------------------------------------------

TSQLiteStatement::TSQLiteStatement(TSQLiteConnection& connection, const std::string& sql)
    : FConnection(connection) {
    // With no tail pointer requested, text after the first statement is ignored; Exec is the way
    // to run several.
    int rc = Api.prepare_v2(connection.Handle(), sql.c_str(), static_cast<int>(sql.size()), &FStmt, nullptr);
    if (rc != SQLITE_OK) connection.Raise(rc, "prepare");
    // Blank text or a mere comment prepares without an error but yields no statement, and the
    // other methods need one.
    if (!FStmt) throw EDatabaseError("empty statement");
}

TSQLiteStatement::~TSQLiteStatement() {
    if (FStmt) Api.finalize(FStmt);
}

void TSQLiteStatement::Bind(int32_t index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so value may go before Step
    // runs. The explicit length keeps embedded zero bytes.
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
    // Resetting ends the failed run, so the statement holds no locks while the exception travels;
    // the reset reports the same error again, which keeps the message for Raise.
    Api.reset(FStmt);
    FConnection.Raise(rc, "step");
}

// The result is ignored because it only repeats an error of the last Step, which Step has already
// raised.
void TSQLiteStatement::Reset() { Api.reset(FStmt); }

int32_t TSQLiteStatement::ColumnCount() const { return Api.column_count(FStmt); }

std::string TSQLiteStatement::ColumnName(int32_t column) const {
    const char* n = Api.column_name(FStmt, column);
    return n ? n : "";
}

std::string TSQLiteStatement::ColumnText(int32_t column) const {
    const unsigned char* t = Api.column_text(FStmt, column);
    if (!t) return std::string();
    // The length is asked for after the text, since column_text may convert the value and so
    // change its size in bytes.
    int n = Api.column_bytes(FStmt, column);
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
}

int64_t TSQLiteStatement::ColumnInt(int32_t column) const { return Api.column_int64(FStmt, column); }

// ---- TSQLiteTransaction ---------------------------------------------------

TSQLiteTransaction::TSQLiteTransaction(TSQLiteConnection& connection) : FConnection(connection) {
    // IMMEDIATE takes the write lock now, so a wait for another writer happens here and not at a
    // statement in the middle of the work.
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
    // Reached only when COMMIT succeeded; if it raises, FOpen stays true and the destructor rolls
    // back.
    FOpen = false;
}

} // namespace corvane
