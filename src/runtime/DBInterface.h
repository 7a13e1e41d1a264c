#pragma once
// The connection and statement objects of the database access layer.
//
// TDBConnection is configured by one connection string of six fields
// separated by ";" (database, user, password, host, database type, driver),
// optionally followed by "|" and a backup string of the same form (whose
// fields may also be separated by "|"). It makes the driver's connection
// object (ODBC, MySQL, SQLite, Firebird), opens and closes it, and fails over
// once to the other string when an open fails. The password field may be in
// the stored "~#2" form; it is decrypted before it reaches the driver and
// never written to a log: every logged connection string shows "*****" in
// its place.
//
// TDBQuery carries one statement at a time on a TDBConnection: it applies
// the dialect rules of the connection's server type, runs the statement on
// the driver, reconnects and reruns once when the server connection was
// lost, maps transactions to each driver, traces to the database log and
// reads fields of the current row.
//
// Ownership: a connection owns its driver connection object; a query owns
// its driver query object and never its connection, which must outlive it.
// Thread-safety: a connection and its queries are used by one thread at a
// time; nothing here locks. The SQLite base path set by Create is
// process-wide.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/DBFields.h"
#include "runtime/DBTypes.h"

namespace corvane {

class TMySQLDatabase;
class TSQLiteDatabase;
class TFireBirdDatabase;
class THdbc;

// True when Text means that the server connection was lost: it begins with
// "08", or holds " connection to ", " gone away" or "Invalid ODBC Handle"
// (any type), "ORA-03114", "ORA-12170" or "ORA-03135" (dbtOracle), or one of
// the MS SQL texts (dbtMSSQL). Case-sensitive.
bool IsConnectionLostError(std::string_view Text, TDBType DBType);

// Connection string with the password field (and any PWD/Password
// attribute of an ODBC data source) replaced by "*****", for logs.
std::string MaskDBConnectionString(std::string_view ConnectionString);

class TDBConnection : public TObject {
public:
    // DBType starts as DefaultDBType, DBDriver as dbdODBC; BasePath becomes
    // the process-wide base path of the SQLite driver.
    TDBConnection(std::string_view BasePath, TDBType DefaultDBType);
    ~TDBConnection() override;
    TDBConnection(const TDBConnection&) = delete;
    TDBConnection& operator=(const TDBConnection&) = delete;

    // Splits and applies Value; neither opens nor closes. The driver comes
    // from the primary string's field 5 (0 keeps the current one); the
    // driver's connection object is made on the first string and kept.
    // Raises EDatabaseError for a driver number outside 1..5 or a type
    // number above 7, and for a string naming another driver than the
    // connection object was made for.
    void SetConnectionString(std::string_view Value);
    // The active string: the backup's while it is in use, else the primary.
    std::string GetConnectionString() const;
    const std::string& PrimaryConnectionString() const { return FConnectionString; }
    const std::string& BackupConnectionString() const { return FBackupConnectionString; }
    bool UsingBackup() const { return FBackup; }

    // Opens the driver's connection; with First a failure switches once to
    // the other string (logged through the error log). Raises the driver's
    // error when the open (and the switch) fails, EDatabaseError "No
    // connection string" before one was set.
    void Open(bool First);
    void Close();
    bool GetConnected() const;
    bool Connected() const { return GetConnected(); }
    // True when the pool must rebuild this connection to serve Connection:
    // other strings, or the backup in use for more than 300000 ms.
    bool ReloadNeeded(std::string_view Connection) const;
    // 1 when the last MySQL call failed with a deadlock (1213), else -1. A
    // caller may run its whole transaction again on 1.
    int32_t ErrNo() const;
    // Prepared statements run only for Oracle over ODBC.
    bool IsPrepareSupported() const { return DBType == dbtOracle && DBDriver == dbdODBC; }

    // Whether a driver-level connection object exists (none for dbdOracle).
    bool HasConnectionObject() const { return ConnectionInstance != nullptr; }
    TMySQLDatabase* MySQL() const;
    TSQLiteDatabase* SQLite() const;
    TFireBirdDatabase* FireBird() const;
    THdbc* ODBC() const;

    TDateTime OpenTime = 0;  // last successful open; 0 before
    TDBType DBType;
    TDBDetails DBDetails;
    TDBDriver DBDriver = dbdODBC;

    // Milliseconds after which a connection running on its backup is rebuilt.
    static constexpr uint32_t BackupLifetimeMs = 300000;

private:
    void SplitConnectionString(std::string_view Value, std::string& Primary, std::string& Backup) const;
    void ApplyConnectionString(bool UseBackup);
    bool SwitchConnection(bool First);
    void OpenDriver();

    bool FBackup = false;
    std::string FConnectionString;
    std::string FBackupConnectionString;
    std::unique_ptr<TObject> ConnectionInstance;
    TDBDriver FInstanceDriver = dbdODBC;  // the driver ConnectionInstance was made for
};

class TDBQuery : public TObject {
public:
    TDBQuery() = default;
    ~TDBQuery() override;
    TDBQuery(const TDBQuery&) = delete;
    TDBQuery& operator=(const TDBQuery&) = delete;

    // The driver query's SQL list (made on first access). Raises
    // EDatabaseError without a connection or for dbdOracle.
    TAnsiStringList& SQL();
    // Fields of the current row; raises like SQL().
    TFields& Fields();

    // Runs the SQL text (Open: a statement that returns rows). Unless
    // IsPrepared, applies the Oracle empty-string rule (dbtOracle) and, with
    // SQLTypesProcessing, the type placeholders first. A lost connection
    // (as the driver's error number says, never its message) on a
    // connection that was open before the run and outside a transaction is
    // reconnected (failover allowed); a statement that changes nothing
    // (SELECT, SHOW, DESCRIBE, EXPLAIN) then runs once more, any other
    // reaches the caller with the error, since the server may have applied
    // it. A lost connection that cannot be reconnected, like every other
    // error, reaches the caller.
    void ExecSQL(bool Open, bool IsPrepared = false);
    // Runs SQL, one INSERT, REPLACE, UPDATE or DELETE whose Count values
    // stand as "?", compiled once per connection and run with Values bound
    // (SQLite and MySQL drivers). It is taken only where it stores and
    // answers exactly what ExecSQL(false) would with the statement Text(
    // Context) gives (the values as literals): False, with nothing run and
    // the SQL list untouched, for other drivers, dialect rules or type
    // placeholders, database traces or performance logs, texts holding a
    // NUL or a line break, quoting that does not give back a text's own bytes, or a
    // statement the driver will not compile in this form. Errors raise as
    // ExecSQL's do, with the same texts; a lost connection is reopened for
    // the next statement as ExecSQL does for a change.
    bool ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count, TDBStatementText Text,
                   const void* Context);
    // Opens SQL, one SELECT whose Count values stand as "?", compiled once
    // per connection and run with Values bound (SQLite driver), the first row
    // current. It is taken only where it reads exactly what ExecSQL(true)
    // would with SQL's text with each "?" written as its value's literal (an
    // integer in decimal, a text quoted and escaped for the connection): the
    // conditions of ExecBound, with a SELECT for a change and no "?" among
    // its result columns (whose names are their texts). False, with
    // nothing run and the SQL list untouched, otherwise. Errors raise as
    // ExecSQL's do, quoting that text (then also put in the SQL list); a
    // lost connection is reopened and the statement run again as ExecSQL
    // does for a SELECT.
    bool OpenBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count);
    void Open() { ExecSQL(true, false); }
    void Close();
    bool Eof();
    void Next();
    void MoveBy(int32_t Index);
    TField& FieldByName(std::string_view FieldName);
    TField& FieldByIndex(int32_t Index);
    std::string FieldUTF8ByName(std::string_view FieldName);
    std::string FieldUTF8ByIndex(int32_t Index);
    // By name: the field's date-time for dbtOracle, dbtMySQL and dbtFireBird,
    // else its text through ParseDBDateTime. By index: the field's date-time
    // for the ODBC drivers, else its text through ParseDBDateTime.
    TDateTime FieldDateTimeByName(std::string_view FieldName);
    TDateTime FieldDateTimeByIndex(int32_t Index);

    // True when the transaction began / was committed; Rollback always
    // clears InTransaction.
    bool BeginTransaction();
    bool Commit();
    void Rollback();

    // Prepared statements with ":name" parameters, Oracle over ODBC only;
    // Prepare raises "Prepare is not supported" elsewhere.
    void Prepare();
    void BindString(std::string_view ParamName, std::string_view Value);
    void BindInt(std::string_view ParamName, int32_t Value);
    void BindInt64(std::string_view ParamName, int64_t Value);
    // Asks the ODBC drivers for a forward-only cursor; errors are ignored.
    void SetForwardOnlyCursorType();

    // Writes the result as CSV lines (field names first, every value
    // followed by Separator, lines ending in CR LF) to FileName. Returns
    // False in every case; an empty result writes nothing.
    bool ExportToCSV(std::string_view FileName, char Separator);

    int64_t AffectedRows() const { return FAffectedRows; }
    // The number that identifies this query in traces.
    uint32_t Id() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
    bool HasQueryInstance() const { return QueryInstance != nullptr; }

    int32_t NextCallCount = 0;
    bool NotEmpty = false;
    int32_t Tag = 0;
    TDBConnection* Connection = nullptr;  // not owned
    bool InTransaction = false;
    bool SQLTypesProcessing = false;

private:
    void CreateQueryInstance();
    TDBDataSet& Instance();
    void RunStatement(bool Open);
    bool RunTransactionStatement(const char* MySQLText, const char* SQLiteText, int Which);

    // The text of the last OpenBound run, made from its copies below.
    static std::string BoundText(const void* Context);

    std::unique_ptr<TDBDataSet> QueryInstance;
    int64_t FAffectedRows = 0;
    // Copies of the last OpenBound run's statement and values, which its
    // later rows may have to quote; kept to reuse their memory.
    struct TBoundCopy {
        bool IsText = false;
        int64_t Int = 0;
        std::string Text;
    };
    std::string FBoundSQL;
    std::vector<TBoundCopy> FBoundValues;
};

} // namespace corvane
