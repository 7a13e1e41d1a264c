#pragma once
// The ODBC driver of the database layer: a run-time binding of the ODBC
// driver manager (unixODBC's libodbc.so.2, opened by soname from the
// system's paths on the first connect), the connection handle THdbc and the
// statement TOEQuery.
//
// THdbc connects to a data source with a user and a password, plus extra
// connection attributes (name=value lines) that are handed to the driver
// with the data source; it offers the cursor-library choice, an 8-bit or
// Unicode mode, and transactions on the connection (manual commit between
// StartTransact and Commit or Rollback). TOEQuery runs statements with and
// without a result, reads rows forward, binds named ":name" parameters of
// prepared statements, and can ask for a forward-only cursor.
//
// Text is 8-bit throughout; in Unicode mode the driver is spoken to through
// its wide entry points and the bytes are taken as UTF-8. Failures raise
// EODBC with the diagnostic's five-character state and message. Thread-
// safety: the driver manager is loaded once under a lock; a connection and
// its queries are used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/DBFields.h"

namespace corvane {

class EODBC : public EDatabaseError {
public:
    EODBC(std::string State, std::string Message, int32_t NativeError = 0)
        : EDatabaseError(std::move(Message)), State(std::move(State)), NativeError(NativeError) {}
    const char* ClassName() const noexcept override { return "EODBC"; }
    std::string State;
    int32_t NativeError;  // the data source's own error number, 0 when none
};

// Loads the driver manager once; False (error-log line "Cannot load
// library: odbc32.dll") when it cannot be loaded; a later call tries again.
bool LoadODBCLibrary();

class THdbc : public TObject {
public:
    THdbc() = default;
    ~THdbc() override;
    THdbc(const THdbc&) = delete;
    THdbc& operator=(const THdbc&) = delete;

    void Connect();
    void Disconnect();
    bool Connected() const { return FHdbc != nullptr; }
    // Manual commit until Commit or Rollback, which return to auto-commit.
    void StartTransact();
    void Commit();
    void Rollback();
    void* Handle() const { return FHdbc; }
    // The server product the data source reports ("MariaDB", "MySQL",
    // ...); empty when not connected or not told.
    std::string DBMSName() const;

    std::string DataSource;
    std::string UserName;
    std::string Password;
    TAnsiStringList Attributes;  // name=value lines
    int32_t CursorLib = 0;       // 1: use the cursor library where the manager has one
    int32_t InfoPrompt = 0;      // 0: never prompt
    bool UseUnicode = false;

    // The connection text handed to the driver manager: DSN, UID, PWD and
    // every attribute, each value braced when it holds ";" or braces.
    std::string ConnectionText() const;

private:
    void* FHenv = nullptr;
    void* FHdbc = nullptr;
};

class TOEQuery : public TDBDataSet {
public:
    TOEQuery() = default;
    ~TOEQuery() override;

    THdbc* Hdbc = nullptr;  // not owned
    bool UseUnicode = false;

    void Open() override;
    void ExecSQL() override;
    void Close() override;
    bool Eof() const override { return FEof; }
    void Next() override;
    // Forward only: a negative distance restarts the statement.
    int32_t MoveBy(int32_t Distance) override;
    int64_t RowsAffected() const override { return FRowsAffected; }

    // Parses ":name" parameters out of SQL and prepares the statement.
    void Prepare();
    void SetParamString(std::string_view Name, std::string_view Value);
    void SetParamInt(std::string_view Name, int32_t Value);
    // Executes the prepared statement with the bound values; Open and
    // ExecSQL do the same while SQL still holds the prepared text.
    void ExecPrepared(bool Open);
    void SetForwardOnlyCursor();

private:
    struct TParam {
        std::string Name;
        bool IsInt = false;
        int32_t Int = 0;
        std::string Text;
        long long Indicator = 0;
    };
    void AllocStatement();
    void FreeStatement();
    void Execute(const std::string& SQL, bool Open);
    void DescribeResult();
    bool Fetch();

    void* FHstmt = nullptr;
    bool FEof = true;
    int64_t FRowsAffected = 0;
    bool FForwardOnly = false;
    bool FPrepared = false;
    std::string FPreparedSQL;
    std::string FPreparedSource;  // the SQL text Prepare was given
    std::vector<TParam> FParams;  // in the order of their markers
    std::vector<int16_t> FColTypes;
};

} // namespace corvane
