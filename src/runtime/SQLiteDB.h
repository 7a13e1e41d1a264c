#pragma once
// The SQLite driver of the database layer: the run-time binding of the
// SQLite 3 library ("sqlite3.dll", libsqlite3.so.0 here, opened by soname
// from the system's paths on first use), the connection TSQLiteDatabase and
// the forward-reading statement TSQLiteQuery, whose rows arrive in
// TVariantField objects.
//
// A connection opens its file with the PRAGMAs synchronous = OFF,
// temp_store = MEMORY, read_uncommitted = 1 and foreign_keys = ON and waits
// up to 2000 ms for a locked database; a relative file name is completed
// with the process-wide base path (or the program's folder). Shared-cache
// mode is on for the whole process. A statement that still finds the
// database locked when the wait is over raises "Database is busy".
//
// A connection keeps up to 32 compiled statements for reuse: a single
// SELECT, INSERT, REPLACE, UPDATE or DELETE whose text holds string literals
// in its value clauses (after WHERE, VALUES or SET) is compiled with those
// literals as parameters (ParameteriseSQL) and bound, so statements that
// differ only in their values are compiled once. Anything else, and a text
// that does not compile in that form, runs as written; errors read the same
// either way.
//
// Failures raise ESQLiteException. Thread-safety: the library is bound once
// under a lock; a connection and its queries are used by one thread at a
// time. The base path is process-wide (set by TDBConnection).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileStream.h"
#include "runtime/DBFields.h"

namespace corvane {

CORVANE_DECLARE_EXCEPTION(ESQLiteException, EDatabaseError);

// Loads and binds the library once; False (with the error-log line "Cannot
// load library: sqlite3.dll") when it cannot be loaded. A failed attempt is
// tried again on the next call.
bool LoadSQLiteLibrary();
bool SQLiteLibraryLoaded();
// Unbinds the library; only while no connection is open (tests use it to
// reach the load path again).
void UnloadSQLiteLibrary();

// The base path relative database files are completed with.
void SetSQLiteBasePath(std::string_view Path);
std::string GetSQLiteBasePath();

// Step result codes of the library.
constexpr int32_t SQLiteBusy = 5;
constexpr int32_t SQLiteLocked = 6;
constexpr int32_t SQLiteRow = 100;
constexpr int32_t SQLiteDone = 101;

// Key := SQL with each string literal of its value clauses (after WHERE,
// VALUES or SET and before RETURNING; not after AS, COLLATE, ESCAPE or
// INDEXED, not a blob)
// replaced by "?", and Literals := their values, unquoted, in order. False
// (nothing to gain, or not safe to rewrite) for other statements, several
// statements, texts with parameters of their own or unclosed quotes and
// comments, and texts without such a literal.
// With MySQLQuoting the text is read as MySQL reads it: a backslash escapes
// the next character of a quoted text (the literal's value is what the
// server makes of it: "\n" a line feed, "\%" and "\_" kept whole, ...),
// double quotes enclose texts, a literal right after a word (X'..', _utf8'..',
// N'..') stays, and a text with a comment is not rewritten.
bool ParameteriseSQL(std::string_view SQL, std::string& Key, std::vector<std::string>& Literals,
                     bool MySQLQuoting = false);

class TSQLiteDatabase : public TObject {
public:
    // Loads the library when it is not loaded yet (a failure shows at Connect).
    TSQLiteDatabase();
    ~TSQLiteDatabase() override;
    TSQLiteDatabase(const TSQLiteDatabase&) = delete;
    TSQLiteDatabase& operator=(const TSQLiteDatabase&) = delete;

    // Opens Database (completed to an absolute path, its folder created when
    // missing); nothing when already open.
    void Connect();
    // Rolls back a transaction begun with BeginTransaction, then closes; a
    // query still open keeps the file open until it is closed.
    void Disconnect();
    // Runs one or more statements separated by ";".
    void ExecSQL(const std::string& SQL);
    // Runs SQL, which holds one "?" parameter, bound to the stream's bytes
    // (all Size of them: a stream that reads short raises, nothing stored).
    void UpdateBlob(const std::string& SQL, TStream& BlobData);
    void BeginTransaction();  // raises "Transaction already open" when one is
    void Commit();
    void Rollback();
    void SetTimeout(int32_t Value);
    std::string Version();

    bool IsTransactionOpen() const { return fInTrans; }
    int32_t AffectedRows() const { return FAffectedRows; }
    void* Handle() const { return fDB; }
    // The library's last error text for this connection.
    std::string ErrorMessage() const;
    // Raises ESQLiteException with Msg + " \"SQL\" : <last error>" when the
    // connection has an error code, else Msg formatted with SQL and "No message".
    [[noreturn]] void RaiseSQLiteError(const std::string& Msg, const std::string& SQL) const;

    std::string Database;  // inside form; completed by Connect
    bool Connected = false;

    // A compiled statement of SQL with its literals bound (see above), or
    // nullptr when SQL is to run as written. Cached: the statement is the
    // connection's, handed back with ReleaseStatement.
    void* AcquireStatement(const std::string& SQL, bool& Cached);
    void ReleaseStatement(void* Stmt, bool Cached);
    // A number given to a kept statement when it was compiled, never given
    // again in the process; 0 for a statement that is not kept.
    uint64_t KeptStatementSerial(void* Stmt) const;
    // Runs SQL, a change whose Count values stand as "?", compiled once and
    // kept like the statements above, with Values bound (integers as
    // integers, texts as texts). False, with nothing run, when SQL does not
    // compile or has another number of parameters. A failed step raises what
    // ExecSQL raises for the statement Text(Context) gives.
    bool ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count, TDBStatementText Text,
                   const void* Context);
    // SQL, whose Count values stand as "?", compiled once and kept like the
    // statements above, with Values bound (copied); nullptr, with nothing
    // kept in use, when SQL does not compile or has another number of
    // parameters. Handed back with ReleaseStatement.
    void* AcquireBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count, bool& Cached);

private:
    struct TCachedStatement {
        std::string Key;
        void* Stmt;
        bool InUse;
        uint64_t LastUse;
        uint64_t Serial;
    };
    // Finalises the kept statements not in use and forgets the rest.
    void DropStatements();
    // The kept statement compiled from Key, marked in use (Kept), or a new
    // one; nullptr when Key does not compile.
    void* CompiledStatement(const std::string& Key, bool& Kept);
    // Steps Stmt to its end and hands it back (ReleaseStatement); a failed
    // step raises what ExecSQL raises for the statement Text(Context) gives.
    void StepToEnd(void* Stmt, bool Kept, TDBStatementText Text, const void* Context);

    std::vector<TCachedStatement> FStatements;
    uint64_t FStatementClock = 0;
    void* fDB = nullptr;
    bool fInTrans = false;
    int32_t FAffectedRows = 0;
};

class TSQLiteQuery : public TDBDataSet {
public:
    TSQLiteQuery() = default;
    ~TSQLiteQuery() override;

    void ExecSQL() override;
    // Runs a bound change through the connection's ExecBound (the SQL list
    // is not used); False when it did not run.
    bool ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count, TDBStatementText Text,
                   const void* Context);
    // Compiles SQL and fetches the first row.
    void Open() override;
    // Opens SQL, a SELECT whose Count values stand as "?", with Values bound
    // (AcquireBound; the SQL list is not used) and fetches the first row;
    // False, with nothing run, when it cannot be compiled so. A failed step,
    // now or on a later row, raises what Open raises, quoting the statement
    // Text(Context) gives: Context must stay valid until the query is
    // closed or opened again.
    bool OpenBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count, TDBStatementText Text,
                   const void* Context);
    // True when a row was fetched.
    bool NextRow();
    // Past the end SQLite would start the statement over.
    void Next() override {
        if (!Eof()) NextRow();
    }
    // Runs the statement again from its start up to row fRowCount + Index
    // (row 1 at least); returns Index.
    int32_t MoveBy(int32_t Index) override;
    void Close() override;
    bool Eof() const override { return iStepResult == SQLiteDone; }
    int64_t RowsAffected() const override { return FAffectedRows; }
    TField& FieldByName(std::string_view Name) { return FFields.FieldByName(Name); }

    TSQLiteDatabase* Connection = nullptr;  // not owned

private:
    // Steps to the first row, then builds the fields and reads the row.
    void FirstRow();
    void BuildFields();
    // One step; True at a row (counted). Raises on a failed step.
    bool Step();
    // The current row's values into the fields.
    void ReadRow();
    // The statement failures quote: the bound run's text, else the SQL list's.
    std::string SQLText() const { return FText ? FText(FTextContext) : FSQL.Text(); }

    void* Stmt = nullptr;
    bool FCached = false;  // Stmt is the connection's kept statement
    TDBStatementText FText = nullptr;  // set while a bound run is open
    const void* FTextContext = nullptr;
    // The kept statement the fields were last built for, and how often the
    // library had compiled it again by then (its columns may change so).
    uint64_t FFieldsSerial = 0;
    int FFieldsReprepares = -1;
    int32_t fRowCount = 0;
    int32_t iStepResult = 0;
    int32_t FAffectedRows = 0;
    std::vector<int32_t> ColTypes;
};

} // namespace corvane
