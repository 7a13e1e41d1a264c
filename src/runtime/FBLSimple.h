#pragma once
// The Firebird driver of the database layer over the Firebird client
// library ("fbclient.dll"; libfbclient.so.2 here, opened by soname from the
// system's paths on the first connect, whose embedded engine opens a local
// database file without a server): TFireBirdDatabase, the connection;
// TFireBirdQuery, a statement that carries its own transaction; and
// TFireBirdField, the field through which a result row is read.
//
// Transactions follow the statement: every ExecSQL starts the query's
// transaction when none is open and every Close commits an open one, so
// statements run between StartTransaction and Commit stay in one
// transaction only while the query is not closed in between.
//
// A result's first row is current after ExecSQL; VARCHAR, CHAR and BLOB
// columns read as text, SMALLINT, INTEGER and BIGINT as 64-bit integers,
// TIMESTAMP, DATE and TIME as date-times, scaled numbers and floating point
// as doubles; NULL as null.
//
// Failures raise EFireBirdError with the client's status text. Thread-
// safety: the library is loaded once under a lock; a connection and its
// queries are used by one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/DBFields.h"

namespace corvane {

CORVANE_DECLARE_EXCEPTION(EFireBirdError, EDatabaseError);

// The primary status code of the last client error raised on this thread
// (isc_deadlock, isc_lock_conflict, ...); 0 before any.
int32_t LastFireBirdErrorCode();

// Loads the client library once; False (error-log line "Cannot load
// library: fbclient.dll") when it cannot be loaded; a later call tries again.
bool LoadFireBirdLibrary();

// Creates an empty database file (UTF8 default character set) owned by User.
// Raises EFireBirdError, also when the file exists.
void CreateFireBirdDatabase(std::string_view DBFile, std::string_view User, std::string_view Password);

class TFireBirdDatabase : public TObject {
public:
    TFireBirdDatabase() = default;
    ~TFireBirdDatabase() override;
    TFireBirdDatabase(const TFireBirdDatabase&) = delete;
    TFireBirdDatabase& operator=(const TFireBirdDatabase&) = delete;

    // Attaches to DBFile (inside form) with the UTF8 connection character
    // set; nothing when connected.
    void Connect();
    void Disconnect();
    bool Connected() const { return FHandle != 0; }
    uint32_t* HandlePtr() { return &FHandle; }

    std::string DBFile;
    std::string User;
    std::string Password;

private:
    uint32_t FHandle = 0;
};

// One column of a Firebird row.
class TFireBirdField : public TVariantField {
public:
    using TVariantField::TVariantField;
};

class TFireBirdQuery : public TDBDataSet {
public:
    TFireBirdQuery();
    ~TFireBirdQuery() override;

    TFireBirdDatabase* Database() const { return FDatabase; }
    void SetDatabase(TFireBirdDatabase* Value);

    void StartTransaction();
    void Commit();
    void Rollback();
    bool InTransaction() const { return FTransaction != 0; }

    // StartTransaction, then runs SQL; a statement with a result makes its
    // first row current.
    void ExecSQL() override;
    void Open() override { ExecSQL(); }
    // Commit, then release the statement.
    void Close() override;
    bool Eof() const override { return FEof; }
    void Next() override;
    // From the current row R: back to the first row unless R is 1, then
    // forward R + Index - 1 fetches when R + Index is 2 or more.
    int32_t MoveBy(int32_t Index) override;
    int64_t RowsAffected() const override { return FRowsAffected; }
    TField& FieldByName(std::string_view Name) { return FFields.FieldByName(Name); }
    int32_t RowNumber() const { return FRow; }

private:
    struct TStatement;
    void Prepare();
    void Execute();
    void FreeStatement();
    bool Fetch();

    TFireBirdDatabase* FDatabase = nullptr;
    uint32_t FTransaction = 0;
    std::unique_ptr<TStatement> FStatement;
    bool FEof = true;
    int32_t FRow = 0;
    int64_t FRowsAffected = 0;
};

} // namespace corvane
