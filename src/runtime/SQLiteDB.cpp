#include "runtime/SQLiteDB.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/Modules.h"
#include "platform/Paths.h"

namespace corvane {

namespace {

// Entry points, typed from the library's own declarations.
struct TSQLiteApi {
#define CORVANE_SQLITE_ENTRY(name) decltype(&::name) name = nullptr;
    CORVANE_SQLITE_ENTRY(sqlite3_open)
    CORVANE_SQLITE_ENTRY(sqlite3_close)
    CORVANE_SQLITE_ENTRY(sqlite3_close_v2)
    CORVANE_SQLITE_ENTRY(sqlite3_exec)
    CORVANE_SQLITE_ENTRY(sqlite3_changes)
    CORVANE_SQLITE_ENTRY(sqlite3_errcode)
    CORVANE_SQLITE_ENTRY(sqlite3_errmsg)
    CORVANE_SQLITE_ENTRY(sqlite3_free)
    CORVANE_SQLITE_ENTRY(sqlite3_busy_timeout)
    CORVANE_SQLITE_ENTRY(sqlite3_prepare_v2)
    CORVANE_SQLITE_ENTRY(sqlite3_step)
    CORVANE_SQLITE_ENTRY(sqlite3_reset)
    CORVANE_SQLITE_ENTRY(sqlite3_finalize)
    CORVANE_SQLITE_ENTRY(sqlite3_column_count)
    CORVANE_SQLITE_ENTRY(sqlite3_column_name)
    CORVANE_SQLITE_ENTRY(sqlite3_column_decltype)
    CORVANE_SQLITE_ENTRY(sqlite3_column_type)
    CORVANE_SQLITE_ENTRY(sqlite3_column_int64)
    CORVANE_SQLITE_ENTRY(sqlite3_column_double)
    CORVANE_SQLITE_ENTRY(sqlite3_column_text)
    CORVANE_SQLITE_ENTRY(sqlite3_column_blob)
    CORVANE_SQLITE_ENTRY(sqlite3_column_bytes)
    CORVANE_SQLITE_ENTRY(sqlite3_bind_blob)
    CORVANE_SQLITE_ENTRY(sqlite3_bind_text)
    CORVANE_SQLITE_ENTRY(sqlite3_bind_int64)
    CORVANE_SQLITE_ENTRY(sqlite3_bind_parameter_count)
    CORVANE_SQLITE_ENTRY(sqlite3_clear_bindings)
    CORVANE_SQLITE_ENTRY(sqlite3_libversion)
    CORVANE_SQLITE_ENTRY(sqlite3_enable_shared_cache)
    CORVANE_SQLITE_ENTRY(sqlite3_stmt_status)
#undef CORVANE_SQLITE_ENTRY
};

std::mutex SQLiteLoadLock;
HMODULE SQLiteLibrary = 0;
TSQLiteApi SQLiteApi;
std::mutex BasePathLock;
std::string BasePath;

template <typename F>
bool BindSQLite(F& slot, const char* name) {
    slot = reinterpret_cast<F>(GetProcAddress(SQLiteLibrary, name));
    return slot != nullptr;
}

const TSQLiteApi& Sql() { return SQLiteApi; }

sqlite3* Db(void* h) { return static_cast<sqlite3*>(h); }
sqlite3_stmt* St(void* h) { return static_cast<sqlite3_stmt*>(h); }

// Column kinds by declared type (exact, case-sensitive).
constexpr int32_t ColInteger = 1, ColFloat = 2, ColText = 3, ColBlob = 4;

int32_t ColumnKind(const char* declared) {
    if (!declared) return ColText;
    const std::string_view d(declared);
    if (d == "INTEGER" || d == "BOOLEAN") return ColInteger;
    if (d == "NUMERIC" || d == "FLOAT" || d == "DOUBLE" || d == "REAL") return ColFloat;
    if (d == "BLOB") return ColBlob;
    return ColText;
}

// How many compiled statements a connection keeps for reuse.
constexpr size_t SQLiteStatementCacheSize = 32;
// The serial of the last statement kept by any connection.
std::atomic<uint64_t> KeptStatementSerials{0};

// What ParameteriseSQL makes of a byte: part of a word, a byte that may
// start something it reads (a quote, a comment, a parameter, the end), or
// plain text that is copied as it is. A table: every byte of every statement
// text passes here.
enum : unsigned char { bcPlain, bcWord, bcSpecial };
constexpr std::array<unsigned char, 256> SQLByteClasses = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                            c == '_' || c >= 0x80
                                        ? bcWord
                                        : bcPlain;
    for (const char c : {'#', '-', '/', '"', '[', '`', '\'', '?', ':', '@', '$', ';'})
        t[static_cast<unsigned char>(c)] = bcSpecial;
    return t;
}();

unsigned char SQLByteClass(char C) { return SQLByteClasses[static_cast<unsigned char>(C)]; }

bool IsWordChar(char C) { return SQLByteClass(C) == bcWord; }

// The pattern of a failed statement's message for the library's Text; "%"
// of that text must stay literal.
std::string ExecErrorMessage(int Code, const std::string& Text) {
    const std::string msg =
        "Error '" + ReplaceString(Text, "%", "%%", ReplaceAllFlag) + "' occured while executing SQL statement";
    return Code == SQLITE_BUSY || Code == SQLITE_LOCKED ? "Database is busy: " + msg : msg;
}

} // namespace

namespace {

// What MySQL makes of the byte after a backslash in a quoted text.
void AppendMySQLEscape(std::string& Out, char C) {
    switch (C) {
    case 'n': Out += '\n'; break;
    case 't': Out += '\t'; break;
    case 'r': Out += '\r'; break;
    case 'b': Out += '\b'; break;
    case '0': Out += '\0'; break;
    case 'Z': Out += '\x1a'; break;
    // LIKE's wildcards keep their escape.
    case '%': case '_': Out += '\\'; Out += C; break;
    default: Out += C; break;
    }
}

// Finds the Close that ends the quoted text opening at Open (a doubled
// Close stands for one, except "]"; with Backslashes a backslash takes the
// next byte, as MySQL reads it). Value, when given, receives the text as the
// server reads it. False when the text never closes.
bool ScanQuoted(std::string_view SQL, size_t Open, char Close, bool Backslashes, size_t& End,
                std::string* Value) {
    const size_t n = SQL.size();
    const char stops[] = {Close, '\\', 0};
    for (size_t from = Open + 1;;) {
        const size_t stop = Backslashes ? SQL.find_first_of(stops, from) : SQL.find(Close, from);
        if (stop == std::string_view::npos) return false;
        if (Value) Value->append(SQL.substr(from, stop - from));
        if (SQL[stop] != Close) {  // a backslash
            if (stop + 1 >= n) return false;
            if (Value) AppendMySQLEscape(*Value, SQL[stop + 1]);
            from = stop + 2;
            continue;
        }
        if (Close != ']' && stop + 1 < n && SQL[stop + 1] == Close) {
            if (Value) *Value += Close;
            from = stop + 2;
            continue;
        }
        End = stop;
        return true;
    }
}

} // namespace

bool ParameteriseSQL(std::string_view SQL, std::string& Key, std::vector<std::string>& Literals, bool MySQLQuoting) {
    Key.clear();
    Literals.clear();
    enum { None, Select, Insert, Update, Delete } kind = None;
    // From the clause keyword on, a string literal is a value of an
    // expression; before it (a select list, a table name) it may name
    // something, and stays.
    bool inValues = false;
    bool afterAs = false;   // the literal would be an alias or a collation
    size_t i = 0;
    const size_t n = SQL.size();
    Key.reserve(n);
    while (i < n) {
        const char c = SQL[i];
        if (MySQLQuoting) {
            // "--", "#" and "/*" (which may hold code the server runs) are
            // not worth reading the way the server does: the text stays.
            if (c == '#' || (c == '-' && i + 1 < n && SQL[i + 1] == '-') ||
                (c == '/' && i + 1 < n && SQL[i + 1] == '*'))
                return false;
            if (c == '"') {
                size_t end;
                if (!ScanQuoted(SQL, i, '"', true, end, nullptr)) return false;
                Key.append(SQL.substr(i, end + 1 - i));
                i = end + 1;
                afterAs = false;
                continue;
            }
            if (c == '\'') {
                std::string value;
                size_t end;
                if (!ScanQuoted(SQL, i, '\'', true, end, &value)) return false;
                // A literal right after a word has an introducer or a kind
                // of its own (X'..', _binary'..'): it stays as written.
                const bool introduced = i > 0 && IsWordChar(SQL[i - 1]);
                if (inValues && !afterAs && !introduced) {
                    Key += '?';
                    Literals.push_back(std::move(value));
                } else {
                    Key.append(SQL.substr(i, end + 1 - i));
                }
                i = end + 1;
                afterAs = false;
                continue;
            }
        }
        if (c == '-' && i + 1 < n && SQL[i + 1] == '-') {
            const size_t end = SQL.find('\n', i);
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        if (c == '/' && i + 1 < n && SQL[i + 1] == '*') {
            const size_t end = SQL.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            Key += ' ';
            i = end + 2;
            continue;
        }
        if (c == '"' || (c == '[' && !MySQLQuoting) || c == '`') {
            size_t end;
            if (!ScanQuoted(SQL, i, c == '[' ? ']' : c, false, end, nullptr)) return false;
            Key.append(SQL.substr(i, end + 1 - i));
            i = end + 1;
            afterAs = false;
            continue;
        }
        if (c == '\'') {
            std::string value;
            size_t end;
            if (!ScanQuoted(SQL, i, '\'', false, end, &value)) return false;
            // X'..' is a blob literal; it stays as written.
            const bool blob = i > 0 && (SQL[i - 1] == 'x' || SQL[i - 1] == 'X') && (i < 2 || !IsWordChar(SQL[i - 2]));
            if (inValues && !afterAs && !blob && value.find('\0') == std::string::npos) {
                Key += '?';
                Literals.push_back(std::move(value));
            } else {
                Key.append(SQL.substr(i, end + 1 - i));
            }
            i = end + 1;
            afterAs = false;
            continue;
        }
        if (c == '?' || c == ':' || c == '@' || c == '$') {
            // The caller's own parameters: its text is not ours to rewrite.
            if (c != ':' || (i + 1 < n && IsWordChar(SQL[i + 1]))) return false;
        }
        if (c == ';') {
            for (size_t k = i + 1; k < n; ++k)
                if (static_cast<unsigned char>(SQL[k]) > ' ' && SQL[k] != ';') return false;
            break;
        }
        if (IsWordChar(c)) {
            size_t end = i;
            while (end < n && IsWordChar(SQL[end])) ++end;
            // Compared in place: every column name of a statement is a word.
            const std::string_view raw = SQL.substr(i, end - i);
            const auto word = [&raw](std::string_view Keyword) {
                if (raw.size() != Keyword.size()) return false;
                for (size_t k = 0; k < raw.size(); ++k) {
                    const char ch = raw[k] >= 'a' && raw[k] <= 'z' ? static_cast<char>(raw[k] - 'a' + 'A') : raw[k];
                    if (ch != Keyword[k]) return false;
                }
                return true;
            };
            if (kind == None) {
                if (word("SELECT")) kind = Select;
                else if (word("INSERT") || word("REPLACE")) kind = Insert;
                else if (word("UPDATE")) kind = Update;
                else if (word("DELETE")) kind = Delete;
                else return false;
            } else if ((kind == Insert && word("VALUES")) || (kind == Update && word("SET")) || word("WHERE")) {
                inValues = true;
            } else if (MySQLQuoting && (word("LIMIT") || word("OFFSET"))) {
                // MySQL takes no text as a row count, but binds one to a
                // parameter there: the text stays, to fail as written.
                inValues = false;
            } else if (word("RETURNING")) {
                // What follows names result columns: a literal there is a
                // column's value and its name, which a parameter would rename.
                inValues = false;
            }
            afterAs = word("AS") || word("COLLATE") || word("ESCAPE") || word("INDEXED");
            Key.append(raw);
            i = end;
            continue;
        }
        // A run of plain bytes (blanks, operators, brackets) is copied at
        // once; none of them starts anything read above.
        size_t end = i + 1;
        while (end < n && SQLByteClass(SQL[end]) == bcPlain) ++end;
        for (size_t k = i; k < end && afterAs; ++k)
            if (static_cast<unsigned char>(SQL[k]) > ' ') afterAs = false;
        Key.append(SQL.substr(i, end - i));
        i = end;
    }
    if (kind == None || Literals.empty() || Literals.size() > 999) return false;
    return true;
}

void* TSQLiteDatabase::CompiledStatement(const std::string& Key, bool& Kept) {
    Kept = false;
    TCachedStatement* entry = nullptr;
    for (TCachedStatement& e : FStatements)
        if (!e.InUse && e.Key == Key) {
            entry = &e;
            break;
        }
    sqlite3_stmt* stmt = nullptr;
    if (entry) {
        stmt = St(entry->Stmt);
    } else {
        const char* tail = nullptr;
        if (Sql().sqlite3_prepare_v2(Db(fDB), Key.c_str(), static_cast<int>(Key.size() + 1), &stmt, &tail) !=
                SQLITE_OK ||
            !stmt) {
            // Not compilable in this form: the text runs as it was written.
            if (stmt) Sql().sqlite3_finalize(stmt);
            return nullptr;
        }
        if (FStatements.size() >= SQLiteStatementCacheSize) {
            // The least recently used statement not in use makes room.
            auto victim = FStatements.end();
            for (auto it = FStatements.begin(); it != FStatements.end(); ++it)
                if (!it->InUse && (victim == FStatements.end() || it->LastUse < victim->LastUse)) victim = it;
            if (victim != FStatements.end()) {
                Sql().sqlite3_finalize(St(victim->Stmt));
                FStatements.erase(victim);
            }
        }
        if (FStatements.size() < SQLiteStatementCacheSize) {
            FStatements.push_back({Key, stmt, false, 0, ++KeptStatementSerials});
            entry = &FStatements.back();
        }
    }
    if (entry) {
        entry->InUse = true;
        entry->LastUse = ++FStatementClock;
        Kept = true;
    }
    return stmt;
}

uint64_t TSQLiteDatabase::KeptStatementSerial(void* Stmt) const {
    for (const TCachedStatement& e : FStatements)
        if (e.Stmt == Stmt) return e.Serial;
    return 0;
}

void* TSQLiteDatabase::AcquireStatement(const std::string& SQL, bool& Cached) {
    Cached = false;
    std::string key;
    std::vector<std::string> literals;
    if (!fDB || !Sql().sqlite3_bind_text || !ParameteriseSQL(SQL, key, literals)) return nullptr;
    sqlite3_stmt* stmt = St(CompiledStatement(key, Cached));
    if (!stmt) return nullptr;
    for (size_t k = 0; k < literals.size(); ++k) {
        const std::string& v = literals[k];
        if (Sql().sqlite3_bind_text(stmt, static_cast<int>(k + 1), v.data(), static_cast<int>(v.size()),
                                    SQLITE_TRANSIENT) != SQLITE_OK) {
            ReleaseStatement(stmt, Cached);
            Cached = false;
            return nullptr;
        }
    }
    return stmt;
}

namespace {

// Binds Values to Stmt's Count parameters; False when it has another number
// of them or a value is refused. Texts are copied unless Static.
bool BindValues(sqlite3_stmt* Stmt, const TDBBoundValue* Values, size_t Count, bool Static) {
    if (Sql().sqlite3_bind_parameter_count(Stmt) != static_cast<int>(Count)) return false;
    for (size_t k = 0; k < Count; ++k) {
        const TDBBoundValue& v = Values[k];
        const int rc = v.IsText ? Sql().sqlite3_bind_text(Stmt, static_cast<int>(k + 1), v.Text.data(),
                                                          static_cast<int>(v.Text.size()),
                                                          Static ? SQLITE_STATIC : SQLITE_TRANSIENT)
                                : Sql().sqlite3_bind_int64(Stmt, static_cast<int>(k + 1), v.Int);
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

} // namespace

bool TSQLiteDatabase::ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count,
                                TDBStatementText Text, const void* Context) {
    if (!fDB) return false;
    bool kept = false;
    sqlite3_stmt* stmt = St(CompiledStatement(SQL, kept));
    if (!stmt) return false;
    // The values outlive the step; the release clears them.
    if (!BindValues(stmt, Values, Count, true)) {
        ReleaseStatement(stmt, kept);
        return false;
    }
    StepToEnd(stmt, kept, Text, Context);
    return true;
}

void* TSQLiteDatabase::AcquireBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count,
                                    bool& Cached) {
    Cached = false;
    if (!fDB) return nullptr;
    sqlite3_stmt* stmt = St(CompiledStatement(SQL, Cached));
    if (!stmt) return nullptr;
    // Rows are read after the caller's values may be gone: copied.
    if (!BindValues(stmt, Values, Count, false)) {
        ReleaseStatement(stmt, Cached);
        Cached = false;
        return nullptr;
    }
    return stmt;
}

void TSQLiteDatabase::StepToEnd(void* Stmt, bool Kept, TDBStatementText Text, const void* Context) {
    int rc;
    while ((rc = Sql().sqlite3_step(St(Stmt))) == SQLITE_ROW) {
    }
    FAffectedRows = Sql().sqlite3_changes(Db(fDB));
    if (rc != SQLITE_DONE) {
        // As the text run as written reports it; read before the reset.
        const std::string text = ErrorMessage();
        ReleaseStatement(Stmt, Kept);
        throw ESQLiteException(SafeFormat(ExecErrorMessage(rc, text) + " \"%s\" : %s", {Text(Context), text}));
    }
    ReleaseStatement(Stmt, Kept);
}

void TSQLiteDatabase::ReleaseStatement(void* Stmt, bool Cached) {
    if (!Stmt) return;
    if (Cached)
        for (TCachedStatement& e : FStatements)
            if (e.Stmt == Stmt) {
                Sql().sqlite3_reset(St(Stmt));
                Sql().sqlite3_clear_bindings(St(Stmt));
                e.InUse = false;
                return;
            }
    // Not kept (or no longer: the connection let it go while in use).
    Sql().sqlite3_finalize(St(Stmt));
}

void TSQLiteDatabase::DropStatements() {
    for (TCachedStatement& e : FStatements)
        if (!e.InUse) Sql().sqlite3_finalize(St(e.Stmt));
    // A statement in use belongs to its query from now on; it finalises it.
    FStatements.clear();
}

bool LoadSQLiteLibrary() {
    std::lock_guard<std::mutex> guard(SQLiteLoadLock);
    if (SQLiteLibrary != 0) return true;
    SQLiteLibrary = LoadLibrary("sqlite3.dll");
    if (SQLiteLibrary == 0) {
        WriteErrorLog("Cannot load library: sqlite3.dll");
        return false;
    }
    TSQLiteApi& a = SQLiteApi;
    bool ok = true;
#define CORVANE_BIND(name) ok &= BindSQLite(a.name, #name);
    CORVANE_BIND(sqlite3_open)
    CORVANE_BIND(sqlite3_close)
    CORVANE_BIND(sqlite3_close_v2)
    CORVANE_BIND(sqlite3_exec)
    CORVANE_BIND(sqlite3_changes)
    CORVANE_BIND(sqlite3_errcode)
    CORVANE_BIND(sqlite3_errmsg)
    CORVANE_BIND(sqlite3_free)
    CORVANE_BIND(sqlite3_busy_timeout)
    CORVANE_BIND(sqlite3_prepare_v2)
    CORVANE_BIND(sqlite3_step)
    CORVANE_BIND(sqlite3_reset)
    CORVANE_BIND(sqlite3_finalize)
    CORVANE_BIND(sqlite3_column_count)
    CORVANE_BIND(sqlite3_column_name)
    CORVANE_BIND(sqlite3_column_decltype)
    CORVANE_BIND(sqlite3_column_type)
    CORVANE_BIND(sqlite3_column_int64)
    CORVANE_BIND(sqlite3_column_double)
    CORVANE_BIND(sqlite3_column_text)
    CORVANE_BIND(sqlite3_column_blob)
    CORVANE_BIND(sqlite3_column_bytes)
    CORVANE_BIND(sqlite3_bind_blob)
    CORVANE_BIND(sqlite3_bind_text)
    CORVANE_BIND(sqlite3_bind_int64)
    CORVANE_BIND(sqlite3_bind_parameter_count)
    CORVANE_BIND(sqlite3_clear_bindings)
    CORVANE_BIND(sqlite3_libversion)
#undef CORVANE_BIND
    // Shared-cache mode is optional in a build of the library.
    BindSQLite(a.sqlite3_enable_shared_cache, "sqlite3_enable_shared_cache");
    // Without statement counters a query's fields are built for every run.
    BindSQLite(a.sqlite3_stmt_status, "sqlite3_stmt_status");
    if (!ok) {
        WriteErrorLog("Cannot load library: sqlite3.dll");
        FreeLibrary(SQLiteLibrary);
        SQLiteLibrary = 0;
        SQLiteApi = TSQLiteApi();
        return false;
    }
    if (a.sqlite3_enable_shared_cache) a.sqlite3_enable_shared_cache(1);
    return true;
}

bool SQLiteLibraryLoaded() {
    std::lock_guard<std::mutex> guard(SQLiteLoadLock);
    return SQLiteLibrary != 0;
}

void UnloadSQLiteLibrary() {
    std::lock_guard<std::mutex> guard(SQLiteLoadLock);
    if (SQLiteLibrary == 0) return;
    FreeLibrary(SQLiteLibrary);
    SQLiteLibrary = 0;
    SQLiteApi = TSQLiteApi();
}

void SetSQLiteBasePath(std::string_view Path) {
    std::lock_guard<std::mutex> guard(BasePathLock);
    BasePath.assign(Path);
}

std::string GetSQLiteBasePath() {
    std::lock_guard<std::mutex> guard(BasePathLock);
    return BasePath;
}

// ---- TSQLiteDatabase ---------------------------------------------------------

TSQLiteDatabase::TSQLiteDatabase() { LoadSQLiteLibrary(); }

TSQLiteDatabase::~TSQLiteDatabase() {
    try {
        Disconnect();
    } catch (const Exception& e) {
        WriteErrorLog(std::string("SQLite disconnect: ") + e.what());
    }
}

std::string TSQLiteDatabase::ErrorMessage() const {
    if (!fDB || !Sql().sqlite3_errmsg) return std::string();
    return Sql().sqlite3_errmsg(Db(fDB));
}

void TSQLiteDatabase::RaiseSQLiteError(const std::string& Msg, const std::string& SQL) const {
    if (fDB && Sql().sqlite3_errcode(Db(fDB)) != 0)
        throw ESQLiteException(SafeFormat(Msg + " \"%s\" : %s", {SQL, ErrorMessage()}));
    throw ESQLiteException(SafeFormat(Msg, {SQL, "No message"}));
}

void TSQLiteDatabase::Connect() {
    if (fDB) return;
    if (GetDatabaseLogLevel() == 3) WriteDatabaseLog(SafeFormat("SQLite Internal Connect (%s)", {Database}));
    if (!LoadSQLiteLibrary()) throw ESQLiteException("Failed to load SQLite3 library");
    if (!IsAbsolutePath(Database)) {
        std::string base = GetSQLiteBasePath();
        if (base.empty()) {
            const std::string exe = ExecutablePath();
            base = exe.substr(0, exe.rfind('\\') + 1);
        }
        if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
        Database = base + Database;
    }
    if (!FileExistsByName(Database, true)) {
        const size_t p = Database.find_last_of("\\/");
        if (p != std::string::npos && p > 0) CreateDirectoryTree(Database.substr(0, p), true);
    }
    const std::string osPath = OsFileName(Database, true);
    sqlite3* db = nullptr;
    const int rc = Sql().sqlite3_open(osPath.c_str(), &db);
    if (rc != SQLITE_OK) {
        if (!db) throw ESQLiteException(SafeFormat("Failed to open database \"%s\" : unknown error", {Database}));
        const std::string msg = Sql().sqlite3_errmsg(db);
        Sql().sqlite3_close(db);
        throw ESQLiteException(SafeFormat("Failed to open database \"%s\" : %s", {Database, msg}));
    }
    fDB = db;
    Sql().sqlite3_busy_timeout(db, 2000);
    try {
        ExecSQL("PRAGMA synchronous = OFF;");
        ExecSQL("PRAGMA temp_store = MEMORY;");
        ExecSQL("PRAGMA read_uncommitted = 1;");
        ExecSQL("PRAGMA foreign_keys = ON;");
    } catch (...) {
        Sql().sqlite3_close(db);
        fDB = nullptr;
        throw;
    }
    Connected = true;
}

void TSQLiteDatabase::Disconnect() {
    if (fInTrans && fDB) {
        fInTrans = false;
        ExecSQL("ROLLBACK;");
    }
    fInTrans = false;
    if (!fDB) return;
    if (GetDatabaseLogLevel() == 3) WriteDatabaseLog(SafeFormat("SQLite Internal Disconnect (%s)", {Database}));
    DropStatements();
    // A statement still open in a query would keep a plain close busy and
    // the file open for good once the handle is forgotten; close_v2 closes
    // the file when the query finalises its statement.
    Sql().sqlite3_close_v2(Db(fDB));
    Connected = false;
    fDB = nullptr;
}

namespace {

// "BEGIN", "COMMIT" or "ROLLBACK" when SQL is that word alone (any case,
// blanks and line ends around); else empty.
std::string_view TransactionWord(std::string_view SQL) {
    while (!SQL.empty() && static_cast<unsigned char>(SQL.front()) <= ' ') SQL.remove_prefix(1);
    while (!SQL.empty() && static_cast<unsigned char>(SQL.back()) <= ' ') SQL.remove_suffix(1);
    for (const std::string_view word : {std::string_view("BEGIN"), std::string_view("COMMIT"),
                                        std::string_view("ROLLBACK")})
        if (SameText(SQL, word)) return word;
    return {};
}

} // namespace

void TSQLiteDatabase::ExecSQL(const std::string& SQL) {
    if (!fDB) throw ESQLiteException("Database is not open");
    const TDBStatementText text = [](const void* Context) { return *static_cast<const std::string*>(Context); };
    bool cached = false;
    if (void* stmt = AcquireStatement(SQL, cached)) {
        StepToEnd(stmt, cached, text, &SQL);
        return;
    }
    // Every transaction begins and ends with one of these: kept compiled
    // too, keyed by the word (no key of a rewritten statement is one word).
    if (const std::string_view word = TransactionWord(SQL); !word.empty()) {
        if (void* stmt = CompiledStatement(std::string(word), cached)) {
            StepToEnd(stmt, cached, text, &SQL);
            return;
        }
    }
    char* err = nullptr;
    const int rc = Sql().sqlite3_exec(Db(fDB), SQL.c_str(), nullptr, nullptr, &err);
    FAffectedRows = Sql().sqlite3_changes(Db(fDB));
    if (rc != SQLITE_OK) {
        const std::string text = err ? err : "";
        if (err) Sql().sqlite3_free(err);
        RaiseSQLiteError(ExecErrorMessage(rc, text), SQL);
    }
}

void TSQLiteDatabase::UpdateBlob(const std::string& SQL, TStream& BlobData) {
    // The checks of the call itself name the statement whatever an earlier
    // call left in the connection's error state.
    const auto refuse = [&SQL](const char* Msg) { throw ESQLiteException(SafeFormat("%s \"%s\"", {std::string(Msg), SQL})); };
    if (SQL.find('?') == std::string::npos) refuse("SQL must include a ? parameter");
    if (!fDB) throw ESQLiteException("Database is not open");
    sqlite3_stmt* stmt = nullptr;
    if (Sql().sqlite3_prepare_v2(Db(fDB), SQL.c_str(), -1, &stmt, nullptr) != SQLITE_OK || !stmt) {
        if (stmt) Sql().sqlite3_finalize(stmt);
        RaiseSQLiteError("Could not prepare SQL statement", SQL);
    }
    struct TFinalize {
        sqlite3_stmt* S;
        ~TFinalize() { Sql().sqlite3_finalize(S); }
    } finalize{stmt};
    const int64_t size = BlobData.Size();
    if (size > 2147483647) refuse("Error, blob too large");
    std::unique_ptr<void, void (*)(void*)> buffer(std::malloc(size > 0 ? static_cast<size_t>(size) : 1), &std::free);
    if (!buffer) throw ESQLiteException("Error getting memory to save blob");
    BlobData.Seek(0, TSeekOrigin::soBeginning);
    int64_t got = 0;
    while (got < size) {
        const int64_t n = BlobData.Read(static_cast<char*>(buffer.get()) + got, size - got);
        if (n <= 0) break;
        got += n;
    }
    // A stream that ends early would store a cut blob as if it were whole.
    if (got != size) refuse("Error reading blob data from its stream");
    // The library frees the buffer through the release function, also on failure.
    if (Sql().sqlite3_bind_blob(stmt, 1, buffer.release(), static_cast<int>(got), &std::free) != SQLITE_OK)
        RaiseSQLiteError("Error binding blob to database", SQL);
    const int rc = Sql().sqlite3_step(stmt);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) RaiseSQLiteError("Database is busy", SQL);
    if (rc != SQLITE_DONE) RaiseSQLiteError("Error executing SQL statement", SQL);
    FAffectedRows = Sql().sqlite3_changes(Db(fDB));
}

void TSQLiteDatabase::BeginTransaction() {
    if (fInTrans) throw ESQLiteException("Transaction already open");
    ExecSQL("BEGIN TRANSACTION;");
    fInTrans = true;
}

void TSQLiteDatabase::Commit() {
    ExecSQL("COMMIT;");
    fInTrans = false;
}

void TSQLiteDatabase::Rollback() {
    ExecSQL("ROLLBACK;");
    fInTrans = false;
}

void TSQLiteDatabase::SetTimeout(int32_t Value) {
    if (fDB) Sql().sqlite3_busy_timeout(Db(fDB), Value);
}

std::string TSQLiteDatabase::Version() {
    if (!LoadSQLiteLibrary()) return std::string();
    return Sql().sqlite3_libversion();
}

// ---- TSQLiteQuery ------------------------------------------------------------

TSQLiteQuery::~TSQLiteQuery() { Close(); }

void TSQLiteQuery::ExecSQL() {
    if (!Connection) return;
    Connection->ExecSQL(FSQL.Text());
    FAffectedRows = Connection->AffectedRows();
}

bool TSQLiteQuery::ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count,
                             TDBStatementText Text, const void* Context) {
    if (!Connection || !Connection->ExecBound(SQL, Values, Count, Text, Context)) return false;
    FAffectedRows = Connection->AffectedRows();
    return true;
}

bool TSQLiteQuery::OpenBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count,
                             TDBStatementText Text, const void* Context) {
    Close();
    fRowCount = 0;
    iStepResult = 0;
    if (!Connection || !Connection->Handle()) return false;
    bool cached = false;
    sqlite3_stmt* stmt = St(Connection->AcquireBound(SQL, Values, Count, cached));
    if (!stmt) return false;
    Stmt = stmt;
    FCached = cached;
    FText = Text;
    FTextContext = Context;
    FirstRow();
    return true;
}

void TSQLiteQuery::Open() {
    Close();
    fRowCount = 0;
    iStepResult = 0;
    if (!Connection) return;
    if (!Connection->Handle()) throw ESQLiteException("Database is not open");
    const std::string sql = FSQL.Text();
    if (sqlite3_stmt* cached = static_cast<sqlite3_stmt*>(Connection->AcquireStatement(sql, FCached))) {
        Stmt = cached;
        FirstRow();
        return;
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = Sql().sqlite3_prepare_v2(Db(Connection->Handle()), sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) Sql().sqlite3_finalize(stmt);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) Connection->RaiseSQLiteError("Database is busy", sql);
        Connection->RaiseSQLiteError("Error executing SQL", sql);
    }
    if (!stmt) Connection->RaiseSQLiteError("Could not prepare SQL statement", sql);
    Stmt = stmt;
    FirstRow();
}

void TSQLiteQuery::FirstRow() {
    // A kept statement whose tables changed since it was compiled is
    // compiled again by its first step: until then it still names the old
    // columns, and fields built before the step would read the new columns
    // under the old names.
    bool row = false;
    try {
        row = Step();
    } catch (...) {
        BuildFields();  // a failed run leaves no earlier run's values
        throw;
    }
    BuildFields();
    if (row) ReadRow();
}

void TSQLiteQuery::BuildFields() {
    // A pooled query runs the same few kept statements over and over: while
    // the statement is the one the fields were built for and the library has
    // not compiled it again since, its columns are the same, and the fields
    // are only emptied, as new ones would be.
    const uint64_t serial = Stmt && FCached ? Connection->KeptStatementSerial(Stmt) : 0;
    const int reprepares = serial != 0 && Sql().sqlite3_stmt_status
                               ? Sql().sqlite3_stmt_status(St(Stmt), SQLITE_STMTSTATUS_REPREPARE, 0)
                               : -1;
    if (serial != 0 && reprepares >= 0 && serial == FFieldsSerial && reprepares == FFieldsReprepares &&
        static_cast<size_t>(FFields.Count()) == ColTypes.size()) {
        for (int i = 0; i < FFields.Count(); ++i) static_cast<TVariantField&>(FFields.Fields(i)).Clear();
        return;
    }
    FFieldsSerial = 0;
    ColTypes.clear();
    const int n = Stmt ? Sql().sqlite3_column_count(St(Stmt)) : 0;
    // Fields of another statement are kept when they have these names in
    // this order.
    bool same = FFields.Count() == n;
    for (int i = 0; i < n; ++i) {
        ColTypes.push_back(ColumnKind(Sql().sqlite3_column_decltype(St(Stmt), i)));
        if (!same) continue;
        const char* name = Sql().sqlite3_column_name(St(Stmt), i);
        same = FFields.Fields(i).FieldName() == (name ? std::string_view(name) : std::string_view());
    }
    if (same) {
        for (int i = 0; i < n; ++i) static_cast<TVariantField&>(FFields.Fields(i)).Clear();
    } else {
        FFields.Clear();
        for (int i = 0; i < n; ++i) {
            const char* name = Sql().sqlite3_column_name(St(Stmt), i);
            FFields.Add(std::make_unique<TVariantField>(name ? name : ""));
        }
    }
    FFieldsSerial = serial;
    FFieldsReprepares = reprepares;
}

bool TSQLiteQuery::NextRow() {
    if (!Step()) return false;
    ReadRow();
    return true;
}

bool TSQLiteQuery::Step() {
    if (!Stmt) return false;
    iStepResult = Sql().sqlite3_step(St(Stmt));
    if (iStepResult == SQLITE_DONE) return false;
    if (iStepResult == SQLITE_BUSY || iStepResult == SQLITE_LOCKED)
        Connection->RaiseSQLiteError("Database is busy", SQLText());
    if (iStepResult != SQLITE_ROW) Connection->RaiseSQLiteError("Could not retrieve data", SQLText());
    ++fRowCount;
    return true;
}

void TSQLiteQuery::ReadRow() {
    for (int32_t i = 0; i < static_cast<int32_t>(ColTypes.size()); ++i) {
        auto& field = static_cast<TVariantField&>(FFields.Fields(i));
        sqlite3_stmt* s = St(Stmt);
        // NULL stays null whatever the declared type (not 0 or an empty
        // text for an INTEGER or REAL column), so a copy keeps it.
        const int type = Sql().sqlite3_column_type(s, i);
        if (type == SQLITE_NULL) {
            field.Clear();
            continue;
        }
        switch (ColTypes[static_cast<size_t>(i)]) {
        case ColInteger:
            field.SetValue(TDBVariant::FromInt(Sql().sqlite3_column_int64(s, i)));
            break;
        case ColFloat:
            field.SetValue(TDBVariant::FromFloat(Sql().sqlite3_column_double(s, i)));
            break;
        case ColBlob: {
            const int n = Sql().sqlite3_column_bytes(s, i);
            const void* p = Sql().sqlite3_column_blob(s, i);
            field.SetValue(TDBVariant::FromString(n > 0 && p ? std::string(static_cast<const char*>(p), n)
                                                             : std::string()));
            break;
        }
        default: {
            if (type == SQLITE_INTEGER) {
                // The library's text of an integer is its decimal form; made
                // here, without the library converting and keeping a copy.
                char digits[24];
                const auto made = std::to_chars(digits, digits + sizeof digits, Sql().sqlite3_column_int64(s, i));
                field.SetValue(TDBVariant::FromString(std::string(digits, made.ptr)));
                break;
            }
            const unsigned char* p = Sql().sqlite3_column_text(s, i);
            const int n = Sql().sqlite3_column_bytes(s, i);
            field.SetValue(TDBVariant::FromString(p ? std::string(reinterpret_cast<const char*>(p), n)
                                                    : std::string()));
            break;
        }
        }
    }
}

int32_t TSQLiteQuery::MoveBy(int32_t Index) {
    if (!Stmt) return Index;
    const int32_t target = fRowCount + Index;
    Sql().sqlite3_reset(St(Stmt));
    fRowCount = 0;
    iStepResult = 0;
    // A target past the last row stops at the end (Eof) rather than
    // stepping a finished statement, which would start it over.
    for (int32_t i = 1; i < target; ++i)
        if (!NextRow()) return Index;
    NextRow();
    return Index;
}

void TSQLiteQuery::Close() {
    if (Stmt) {
        if (FCached && Connection)
            Connection->ReleaseStatement(Stmt, true);
        else
            Sql().sqlite3_finalize(St(Stmt));
    }
    Stmt = nullptr;
    FCached = false;
    FText = nullptr;
    FTextContext = nullptr;
}

} // namespace corvane
