#pragma once
// The query pool and the query builder of the database access layer.
//
// TDBQueryCache keeps open queries, each with its own open connection, for
// the threads of a component: GetQuery hands out a query (reused when one
// waits, else new) whose connection is open, CloseQuery closes it and gives
// it back; up to Capacity (30 by default) queries are tracked and return to
// the pool, further ones are freed on return, so a pool never refuses a
// caller. A reused query is rebuilt when its connection string changed or
// it has run on its backup for more than five minutes. The class also
// offers standalone queries and one-call operations (run, exists, integer,
// templates) and the small key/value table MetaData.
//
// TDBQueryBuilder builds one statement from template pieces in which every
// argument stands as "%s", and typed arguments (32-bit and 64-bit integers,
// texts). FormatSQL writes each text as a quoted literal escaped for the
// query's connection; for Oracle over ODBC ProcessQuery runs a prepared
// statement with named parameters instead, and a change run on SQLite or
// MySQL without a result goes with its arguments bound when the layer can
// take it so (TDBQuery::ExecBound: the same stored values, errors and
// texts), as does a SELECT opened with ProcessSelect on SQLite
// (TDBQuery::OpenBound). No value reaches SQL text unquoted.
//
// Ownership: the pool owns every query it made (given back or handed out)
// and each query's connection; CloseQuery may free the query. A builder owns
// copies of its arguments. Thread-safety: GetQuery, CloseQuery and
// CloseConnections may run on any thread (CS guards the lists; opening and
// freeing run outside it); a query belongs to one caller between GetQuery
// and CloseQuery. A builder is used by one thread.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ObjectCollection.h"
#include "platform/SyncObjs.h"
#include "runtime/DBInterface.h"

namespace corvane {

class StringBuilder;

// One argument of a builder: a 32-bit integer, a text or a 64-bit integer.
struct TDBArg {
    enum TKind : uint8_t { akInteger, akString, akInt64, akOther };
    TKind Kind;
    int64_t Int = 0;
    std::string Str;
    TDBArg(int32_t V) : Kind(akInteger), Int(V) {}
    TDBArg(int64_t V) : Kind(akInt64), Int(V) {}
    TDBArg(const std::string& V) : Kind(akString), Str(V) {}
    TDBArg(std::string_view V) : Kind(akString), Str(V) {}
    TDBArg(const char* V) : Kind(akString), Str(V ? V : "") {}
    // Any other kind (a double, a wide text) is refused by Append.
    TDBArg(double) : Kind(akOther) {}
    TDBArg(const std::u16string&) : Kind(akOther) {}
};

// A variant argument of AppendVariantArray.
struct TDBVariantArg {
    enum TType : uint8_t { vaSmallInt, vaInteger, vaShortInt, vaByte, vaWord, vaLongWord, vaInt64, vaUInt64,
                           vaString, vaOleStr, vaDouble, vaNull };
    TType Type;
    int64_t Int = 0;
    uint64_t UInt = 0;
    std::string Str;
    static TDBVariantArg Of(TType T, int64_t I = 0, uint64_t U = 0, std::string S = {}) {
        return TDBVariantArg{T, I, U, std::move(S)};
    }
};

class TDBQueryBuilder : public TObject {
public:
    TDBQueryBuilder();
    ~TDBQueryBuilder() override;
    TDBQueryBuilder(const TDBQueryBuilder&) = delete;
    TDBQueryBuilder& operator=(const TDBQueryBuilder&) = delete;

    // Stores Args in order, then appends SQLPart to the template. An
    // argument of another kind raises EDatabaseError "incorrect call to
    // querybuilder" (those before it stay stored).
    void Append(std::string_view SQLPart, std::initializer_list<TDBArg> Args = {});
    void AppendVariantArray(std::string_view SQLPart, const std::vector<TDBVariantArg>& Args);
    // Val not empty: SQLPart, then " (Name=%s) " with Val as argument;
    // empty: SQLPart + " (Name = '') ".
    void AppendStringCondition(std::string_view SQLPart, std::string_view Name, std::string_view Val);
    // Gives argument Index (from 0) a new value of its own kind (an integer
    // for either integer kind, a text for a text), the template kept: one
    // built statement serves a run of rows. Another kind or an index out of
    // range raises EDatabaseError "incorrect call to querybuilder".
    void SetArg(int32_t Index, int64_t Value);
    void SetArg(int32_t Index, std::string_view Value);
    // The statement with every argument as a literal for Query's connection.
    std::string FormatSQL(TDBQuery& Query) const;
    // Runs the statement on Query (prepared for Oracle over ODBC). True on
    // success (Open False closes the query); else Err holds the message and,
    // with Rethrow, the error is raised again. pSQL, when given, receives the
    // SQL text (and for prepared statements the bound values).
    bool ProcessQuery(TDBQuery& Query, std::string& Err, bool Open, std::string* pSQL, bool Rethrow);
    // ProcessQuery(Query, Err, true, nullptr, Rethrow) for a single SELECT,
    // with its arguments bound where the layer can take it so
    // (TDBQuery::OpenBound: the same rows, fields and error texts). Only for
    // statements whose arguments all stand for values (never a column
    // number of ORDER BY or GROUP BY, which a bound value does not name).
    bool ProcessSelect(TDBQuery& Query, std::string& Err, bool Rethrow);
    // "myvariable_" + N.
    static std::string ParamName(int32_t N);

    const std::string& Template() const;
    int32_t ArgCount() const { return static_cast<int32_t>(FArgs.size()); }

private:
    void AddArg(const TDBArg& A);
    // Runs a change with its arguments bound (TDBQuery::ExecBound) when its
    // template allows; False when the statement's text must run instead.
    bool RunBound(TDBQuery& Query);
    // The arguments as bound values (texts viewing the builder's copies);
    // False for an argument of another kind.
    bool BoundValues(TDBBoundValue* Values) const;

    std::vector<TDBArg> FArgs;
    std::unique_ptr<StringBuilder> SQLBuilder;
    mutable std::string FTemplate;
};

class TDBQueryCache : public TObject {
public:
    TDBQueryCache(int32_t Capacity_, std::string_view BasePath_);
    ~TDBQueryCache() override;
    TDBQueryCache(const TDBQueryCache&) = delete;
    TDBQueryCache& operator=(const TDBQueryCache&) = delete;

    // A query whose connection is open, or nullptr (empty Conn, or a
    // database that cannot be opened: logged through the error log).
    TDBQuery* GetQuery(std::string_view Conn);
    // Closes Query and gives it back; when it is not tracked it is freed and
    // Query set to nullptr. The caller must not use it afterwards.
    void CloseQuery(TDBQuery*& Query);
    // Closes and frees every query, given back or handed out.
    void CloseConnections();

    int32_t Capacity() const { return FCapacity; }
    int32_t AvailableCount();
    int32_t UsedCount();

    // A standalone query with its own open connection, or nullptr when it
    // cannot be opened. Errors of the connection string itself are raised.
    static TDBQuery* GetQueryWithoutCache(std::string_view BasePath_, std::string_view Conn);
    static void CloseQueryWithoutCache(TDBQuery* Query);
    // Frees a query together with its connection (errors ignored).
    static void FreeQuery(TDBQuery* Query);

    // One-call operations on a query the caller holds.
    static bool GeneralProcessQuery(std::string_view SQL, TDBQuery& Query, std::string& Err);
    static bool GeneralProcessQuery(std::string_view SQL, TDBQuery& Query, bool LogError);
    static bool GeneralProcessExistsQuery(std::string_view SQL, TDBQuery& Query, bool LogError);
    static int64_t GeneralProcessIntegerQuery(std::string_view SQL, TDBQuery& Query, std::string_view FieldName,
                                              bool LogError, bool DoThrow);
    static bool GeneralProcessQueryWithTemplate(std::string_view Template, std::initializer_list<TDBArg> Args,
                                                TDBQuery& Query, bool LogError);
    static bool GeneralProcessExistsQueryWithTemplate(std::string_view Template, std::initializer_list<TDBArg> Args,
                                                      TDBQuery& Query, bool LogError);
    static bool GeneralProcessExistsQueryWithTemplate(TDBQueryBuilder& QueryBuilder, TDBQuery& Query,
                                                      bool LogError);

    // MetaData: one row (item_key, item_value) per key; both are written as
    // escaped literals.
    static bool GeneralDBSetMetaValue(std::string_view Id, std::string_view Value, TDBQuery& Query);
    static bool GeneralDBGetMetaValue(std::string_view Id, std::string& Value, TDBQuery& Query);
    static bool GeneralDBCloneMetaValue(std::string_view Id, std::string_view BasePath_, std::string_view SourceDSN,
                                       std::string_view DestinationDSN);

private:
    TDBQuery* NewQuery(std::string_view Conn) const;
    void TrackQuery(TDBQuery* Query);
    bool UntrackQuery(TDBQuery* Query);
    static bool EnsureOpen(TDBQuery* Query, std::string_view Conn);

    int32_t FCapacity;
    TCriticalSection CS;
    std::vector<TDBQuery*> Available;  // oldest first
    THashObjectCollection Used;        // keyed by the query's number
    std::string BasePath;
};

} // namespace corvane
