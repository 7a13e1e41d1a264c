#pragma once
// The groupware's one road to its SQL database: a pool of open queries, the
// running of statements and SELECTs, the logging of database errors with
// the SQL that caused them, and the writing of SELECT rows as API result
// text ("name&" header line, then one line of URL-encoded "value&" per row,
// every line ending in CR LF), with optional ordering and paging.
//
// The pool has 1024 slots of which the first N serve (N: the pool-size
// setting, at most 1024); each slot keeps its query and the query's open
// connection between uses. A caller that finds every slot in use, or asks
// for a dedicated query, gets a query of its own that is opened for this
// use and freed when released. A connection that cannot be opened gives no
// query and frees its slot at once. Each connection opened on the
// configured groupware connection string also sets the groupware's database
// type and details (SetGroupwareDBType), so literals are escaped for the
// server actually in use.
//
// Ownership: the pool owns its slot queries and their connections; a query
// handed out belongs to the calling thread until ReleaseDBQuery, which every
// caller must call (also after an error). A dedicated query (and its
// connection) is freed by ReleaseDBQuery.
//
// Thread-safety: any thread may call every operation. Named lock 0 guards
// the slot table and is held only while slots are picked or given back,
// never during database work. Statements and result requests run inside
// the calling thread's database thread session. Database errors never raise
// out of this unit: they are logged ("DB groupware <message>, SQL: <sql>"
// to the error log) and kept as the last database error text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

class TAnsiStrings;
class TDBConnection;
class TDBQuery;
struct TDBBoundValue;
struct TRowInsert;
class TGWSessionObject;

// Paging and order of a result.
struct TResultAttributes {
    uint32_t Index = 0;   // rows to skip
    uint32_t Limit = 0;   // rows to return; 0: no limit
    std::string Order;    // ORDER BY list; empty: none
    bool TZHandling = false;   // read by the callers, not here
    bool PrivateBusy = false;  // read by the callers, not here
};

struct TResultRowContext;
// Called for each row written, with the row's text, which it may rewrite.
using TResultRowHook = void (*)(TResultRowContext& Context, TDBQuery& Query, std::string& Row);

// What a caller passes along with a result request.
struct TResultRowContext {
    TAnsiStrings* List = nullptr;  // receives the lines; none: a list of the call's own
    TGWSessionObject* Session = nullptr;
    int32_t GroupIndex = 0;
    TResultRowHook Callback = nullptr;
    // Kept for the hook's own use.
    bool Flag1 = false;
    bool Flag2 = false;
    int32_t Value1 = 0;
    int32_t Value2 = 0;
};

// Slots the pool can hold; the pool-size setting is capped here.
constexpr int32_t DBQueryPoolSlots = 1024;

// An open query: a free slot's (unless Dedicated or every slot is in use),
// else a dedicated one. An empty ConnectionString means the configured
// groupware connection string; with that empty too, or when the connection
// cannot be made or opened (logged), the answer is nullptr.
TDBQuery* GetDBQuery(bool Dedicated, std::string_view ConnectionString);
// Runs on each connection GetDBQuery opens (pooled or dedicated), after the
// open and before its first statement: the hosting service's settings of a
// connection, such as the durability of its commits. A hook that raises
// fails the open (logged; the connection is closed, so the next user opens
// it again). Null removes it; any thread may set it, and an open uses the
// hook it read.
using TGroupwareConnectionOpenHook = void (*)(TDBConnection& Connection);
void SetGroupwareConnectionOpenHook(TGroupwareConnectionOpenHook Hook);

// GetDBQuery(false, configured string).
TDBQuery* GetDefaultDBQuery();
// Closes Query and gives it back to its slot, or frees it (a dedicated
// query, or one whose slot has lost it); Query becomes nullptr either way.
// A query whose close fails has its connection rebuilt by the next user.
void ReleaseDBQuery(TDBQuery*& Query);

// Runs the SELECT on Query, or on a pooled query when Query is nullptr. A
// given query is always handed back (rows or not); a pooled one only when
// the SELECT gave a row, else it is released and the answer is nullptr.
// An error is logged and counts as no rows.
TDBQuery* OpenDBQuery(std::string_view SQL, TDBQuery* Query = nullptr);
// Runs a statement without result set on Query, else on a pooled query
// (empty ConnectionString) or on a dedicated query of that connection
// string (first 255 characters). True when the statement ran; an error is
// logged and gives false.
bool ExecDBSQL(std::string_view SQL, TDBQuery* Query = nullptr, std::string_view ConnectionString = {});
// Runs Insert as ExecDBSQL runs its Text() (on Query, else on a pooled
// query), with its values bound where the layer stores and reports exactly
// what the text would (TDBQuery::ExecBound), else as that text.
bool ExecDBInsert(const TRowInsert& Insert, TDBQuery* Query = nullptr);

// Runs the SELECT on a pooled query and writes its rows as result text into
// Result (the lines of Context->List when given, all of them, else the
// call's own). With Attributes: a non-empty Order appends " ORDER BY "
// and it; a Limit on MySQL and SQLite appends " LIMIT Index,Limit", on other
// databases the first Index rows are skipped and at most Limit written.
// DropRepeated drops a row equal to the line before it. True when the
// query ran to its end; false when no query could be had or the query
// failed (logged), and then Result holds what was written before the
// failure, so a caller can tell "no row" from "failed".
bool QueryToResult(std::string_view SQL, const TResultAttributes* Attributes, bool DropRepeated,
                   std::string& Result, TResultRowContext* Context = nullptr);
// QueryToResult of Text(), a SELECT that SQL stands for with each "?" one of
// the Count Values: run with them bound where the connection reads exactly
// what the text would (TDBQuery::OpenBound), else as that text, which is
// then made, as it is for a failure's log.
bool QueryBoundToResult(const std::string& SQL, const TDBBoundValue* Values, size_t Count,
                        const std::function<std::string()>& Text, std::string& Result);
// Adds the header line (each field name and "&") of an open query to List;
// the field count (nothing added for 0).
int32_t WriteResultHeader(TDBQuery& Query, TAnsiStrings& List);
// The current row as one line: each of the first FieldCount values as UTF-8
// text, URL-encoded, and "&"; then Context's hook may rewrite it. With List
// the line is added, unless DropRepeated and it equals List's last line (it
// is then dropped: neither added nor returned). Row, when given, receives
// the line. Nothing for a FieldCount of 0.
void WriteResultRow(TDBQuery& Query, TAnsiStrings* List, int32_t FieldCount, TResultRowContext* Context,
                    std::string* Row, bool DropRepeated);

// "DB groupware " + Message, plus ", SQL: " + SQL when SQL is not empty,
// becomes the last database error text and an error-log line. An empty
// Message does nothing.
void LogDBError(std::string_view Message, std::string_view SQL = {});
std::string GetLastDBError();

// At shut-down: closes and frees every slot's query and connection, empties
// the table and clears the last database error text. Nothing may hold a
// pooled query then.
void CloseDBQueryPool();

} // namespace corvane
