#pragma once
// The MySQL driver of the database layer: the run-time binding of the MySQL
// client library ("libmysql.dll"; the MariaDB client libmariadb.so.3 here,
// opened by soname from the system's paths on the first connect), the
// connection TMySQLDatabase and the read-only result set TMySQLDataset,
// which keeps a statement's whole result in client memory.
//
// Column types become typed fields: DECIMAL, FLOAT and DOUBLE a double;
// TINY, SHORT, LONG and INT24 a 32-bit integer (unsigned with the column's
// unsigned flag); TIMESTAMP and DATETIME a date-time (the date only when
// year, month and day are all set); LONGLONG and NEWDECIMAL a 64-bit
// integer; DATE a date; TIME a time; ENUM, SET, BLOB, VAR_STRING and STRING
// text; other types (YEAR, BIT, ...) get no field. NULL and empty values of
// number columns read 0; of text columns as null (empty text).
//
// Failures raise EDatabaseError with the client's message ("Server connect
// failed: %s", "Error executing query: %s", ...); the password is never
// written to a log. Every connection sets the character set "utf8mb4".
//
// A statement run without a result (ExecSQL) that is a single INSERT,
// REPLACE, UPDATE or DELETE with string literals in its value clauses is
// prepared on the server with those literals as parameters (ParameteriseSQL
// read the MySQL way) and run with them bound as texts, so statements that
// differ only in their texts are parsed once per connection. A connection
// keeps up to 32 such statements; they go with a disconnect and with a
// lost connection. A text the server will not prepare in that form runs as
// written; errors carry the same numbers and texts either way.
//
// Thread-safety: the library is loaded once under a lock; a connection and
// its data sets are used by one thread at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/DBFields.h"

namespace corvane {

CORVANE_DECLARE_EXCEPTION(EMySQLError, EDatabaseError);

// Loads the client library and resolves its entry points once; False (with
// the error-log line "Cannot load one of libraries: libmysql.dll/...") when
// it cannot be loaded; a later call tries again.
bool LoadMySQLLibrary();
// Unloads it (after mysql_server_end); the next connect loads it again.
void UnloadMySQLLibrary();

// A connection whose Connected property connects and disconnects.
class TDatabase : public TObject {
public:
    TDatabase() = default;
    ~TDatabase() override = default;
    TDatabase(const TDatabase&) = delete;
    TDatabase& operator=(const TDatabase&) = delete;

    bool Connected() const { return FConnected; }
    // Connects (True) or disconnects when Value differs; a failing connect
    // raises and leaves Connected False.
    void SetConnected(bool Value);

    bool LoginPrompt = false;
    bool KeepConnection = false;
    std::string DatabaseName;
    TAnsiStringList Params;

protected:
    virtual void DoConnect() = 0;
    virtual void DoDisconnect() = 0;
    bool FConnected = false;
};

class TMySQLDatabase : public TDatabase {
public:
    TMySQLDatabase() = default;
    ~TMySQLDatabase() override;

    // Stored as the values "UserName", "HostName" and "Password" of Params.
    // HostName is "host", "host:port" or the path of a Unix socket (a name
    // holding "\" or starting with "/").
    std::string UserName() const { return Params.Values("UserName"); }
    std::string HostName() const { return Params.Values("HostName"); }
    std::string Password() const { return Params.Values("Password"); }
    void SetUserName(std::string_view V) { Params.SetValue("UserName", std::string(V)); }
    void SetHostName(std::string_view V) { Params.SetValue("HostName", std::string(V)); }
    void SetPassword(std::string_view V) { Params.SetValue("Password", std::string(V)); }

    const std::string& ServerInfo() const { return FServerInfo; }
    const std::string& HostInfo() const { return FHostInfo; }
    std::string ClientInfo() const;
    std::string ServerStatus() const;
    // mysql_errno of the handle; -1 without one.
    int32_t ErrNo() const;
    // The server's id of this connection (0 without a handle).
    uint64_t ThreadId() const;
    void* Handle() const { return FMYSQL; }
    // Transactions run as statements (TDBQuery); these do nothing.
    void StartTransaction() {}
    void EndTransaction() {}

    // The connect arguments InternalConnect derives from HostName.
    struct TConnectTarget {
        std::string Host;    // empty when Socket is used
        uint32_t Port = 0;   // 0: the client's default
        std::string Socket;  // OS path of a Unix socket, or empty
    };
    static TConnectTarget ConnectTarget(std::string_view HostName);

    [[noreturn]] void RaiseMySQLError(const std::string& Pattern) const;

    // Runs SQL as a kept prepared statement with its literals bound (see
    // above): True when it ran (AffectedRows and InsertID set), False when
    // SQL is to run as written. A failed run raises "Error executing query: %s".
    bool ExecPrepared(const std::string& SQL, int64_t& AffectedRows, uint64_t& InsertID);
    // Runs SQL, a change whose Count values stand as "?", as a kept prepared
    // statement with Values bound (integers as 64-bit integers, texts as
    // texts): True when it ran, False, with nothing run, when the server
    // will not prepare it in this form or is in NO_BACKSLASH_ESCAPES mode. A
    // failed run raises like ExecPrepared.
    bool ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count, int64_t& AffectedRows,
                   uint64_t& InsertID);
    // Prepared statements the connection keeps.
    size_t StatementCount() const { return FStatements.size(); }
    // Forgets the error of the last prepared run (a new statement starts).
    void ClearStatementError() { FStatementErrNo = 0; }

protected:
    void DoConnect() override;
    void DoDisconnect() override;

private:
    void InternalConnect();
    void SelectDatabase();
    // Closes the kept statements.
    void DropStatements();
    // The index of the kept statement prepared from Key with ParamCount
    // parameters and no result, prepared now when missing; the statement
    // count when the server will not prepare it.
    size_t KeptStatement(std::string Key, size_t ParamCount);
    // Runs the kept statement At with Binds (an array of MYSQL_BIND); a
    // failure closes it, raises "Error executing query: %s" and leaves its
    // error number for ErrNo.
    void RunKeptStatement(size_t At, void* Binds, int64_t& AffectedRows, uint64_t& InsertID);

    struct TCachedStatement {
        std::string Key;
        void* Stmt;
        uint64_t LastUse;
    };
    std::vector<TCachedStatement> FStatements;
    uint64_t FStatementClock = 0;
    // The error number of the last prepared run, which ErrNo reports: the
    // handle's own may be cleared by the statement's close.
    int32_t FStatementErrNo = 0;
    void* FMYSQL = nullptr;
    std::string FServerInfo;
    std::string FHostInfo;
};

class TMySQLDataset : public TDBDataSet {
public:
    TMySQLDataset() = default;
    ~TMySQLDataset() override;

    TMySQLDatabase* Database = nullptr;  // not owned

    // Runs SQL without keeping a result.
    void ExecSQL() override;
    // Runs a bound change through the database's ExecBound (the SQL list is
    // not used); False when it did not run.
    bool ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count);
    // Runs SQL and keeps its whole result; the first row is current.
    void Open() override;
    void Close() override;
    bool Active() const { return FMYSQLRES != nullptr; }
    bool Eof() const override { return FEof; }
    bool Bof() const { return FBof; }
    void Next() override;
    void Prior();
    void First();
    void Last();
    int32_t MoveBy(int32_t Distance) override;
    int64_t RowsAffected() const override { return FAffectedRows; }
    int64_t AffectedRows() const { return FAffectedRows; }
    uint64_t LastInsertID() const { return FLastInsertID; }
    // 1-based number of the current row (0 for none); setting a number
    // outside 1..RecordCount is ignored.
    int32_t RecNo() const;
    void SetRecNo(int32_t Value);
    int32_t RecordCount() const;
    // Rows fetched with a seek since Open (walking forward needs none).
    int32_t SeekCount() const { return FSeekCount; }

private:
    void ExecuteQuery();
    void FetchRow(int32_t Row);

    void* FMYSQLRES = nullptr;
    int32_t FCurrentRecord = -1;
    int32_t FLastGetRecord = -1;
    int64_t FAffectedRows = 0;
    uint64_t FLastInsertID = ~uint64_t(0);
    int64_t FRecordSize = 0;
    bool FEof = true;
    bool FBof = true;
    int32_t FSeekCount = 0;
    std::vector<int32_t> FColumnOfField;  // result column of each field
    std::vector<int32_t> FFieldTypes;
    std::vector<bool> FUnsigned;
    // The fields of the last result, kept by Close for the next one: a
    // statement run again (one query per imported item) has the same
    // columns, whose fields are then cleared and taken, not made anew.
    std::vector<std::unique_ptr<TField>> FSpareFields;
};

} // namespace corvane
