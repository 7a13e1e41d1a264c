#pragma once
// The hosting side's view of its SQLite database, through the database
// layer (TDBConnection and TDBQuery over the layer's SQLite driver):
// THostConnection opens one database file, THostStatement runs one
// statement whose "?N" parameters are bound to values, and THostTransaction
// brackets a write transaction.
//
// Bound values reach the SQL text only as literals written by the layer's
// quoting (texts quoted and escaped, unchanged otherwise: no trimming, line
// breaks kept), so no value can end its literal. Failures raise
// EDatabaseError with SQLite's own message only: never the statement, whose
// values (addresses, names) must not reach a log.
//
// Ownership and threads: a connection owns its layer connection; statements
// refer to it and must go before it. One thread at a time uses a connection
// and its statements.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/DBInterface.h"

namespace corvane {

class THostConnection {
public:
    // Opens (creating when missing) the file, inside form, and sets the busy
    // time-out. Raises EDatabaseError when SQLite is missing or the file
    // cannot be opened.
    THostConnection(const std::string& fileName, int32_t busyTimeoutMs);
    ~THostConnection();
    THostConnection(const THostConnection&) = delete;
    THostConnection& operator=(const THostConnection&) = delete;

    void Exec(const std::string& sql);               // one or more statements
    std::string QueryValue(const std::string& sql);  // first column of the first row, or empty
    int64_t Changes();                               // rows changed by the last statement
    TDBConnection& Connection() { return FConnection; }

private:
    friend class THostStatement;
    // Runs Body; a layer error goes on as EDatabaseError with SQLite's own text.
    template <typename F>
    auto Guarded(F&& Body) -> decltype(Body());

    TDBConnection FConnection;
    TDBQuery FQuery;
};

// A statement with parameters "?1".."?N" (outside quoted parts). Parameters
// are 1-based, columns 0-based. Step returns true while a row is current.
class THostStatement {
public:
    THostStatement(THostConnection& connection, std::string sql);
    ~THostStatement();
    THostStatement(const THostStatement&) = delete;
    THostStatement& operator=(const THostStatement&) = delete;

    void Bind(int32_t index, const std::string& value);
    void Bind(int32_t index, int64_t value);
    bool Step();   // raises on an error
    void Reset();  // ready to run again; bindings are kept
    int32_t ColumnCount();
    std::string ColumnName(int32_t column);
    std::string ColumnText(int32_t column);  // NULL reads as empty
    int64_t ColumnInt(int32_t column);
    // The statement with its parameters written as literals.
    std::string BoundSQL() const;

private:
    THostConnection& FConnection;
    std::string FSQL;
    std::vector<std::string> FLiterals;  // by parameter number - 1
    TDBQuery FQuery;
    bool FRunning = false;
};

// Runs BEGIN IMMEDIATE on construction and ROLLBACK on destruction unless
// Commit succeeded, so an exception between them leaves nothing written.
class THostTransaction {
public:
    explicit THostTransaction(THostConnection& connection);
    ~THostTransaction();
    void Commit();

private:
    THostConnection& FConnection;
    bool FOpen = false;
};

} // namespace corvane
