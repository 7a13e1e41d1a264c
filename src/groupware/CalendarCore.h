#pragma once
// Row parameter text and the SQL text built from it, and the fresh
// identifiers of the groupware.
//
// Every groupware write is first a row text: "Name=value&" pairs, values
// URL-encoded (ASCII letters, digits, "-", ".", "/" and "_" stay, every other
// byte "%XX"). The builders here turn one row text into one INSERT or UPDATE;
// other helpers join conditions, widen SELECT lists and quote literals.
//
// What reaches SQL text from a row text:
// - only columns that a groupware schema script declares, and only names
//   made of ASCII letters, digits and "_"; anything else is dropped;
// - one value per column: inside one text the first pair of a name wins; the
//   code's own extra text wins over the row text it is merged with, so an API
//   caller cannot override what the code sets;
// - code-only columns (key and link columns holding "_", folder columns such
//   as ItmFolder, record stamps such as Itm_Modified, lock columns such as
//   EvnLockOWN_ID) only from the extra text. A caller that must set one of
//   them (a group subscription's GrpLinkFolder, say) passes it there.
// Every literal is escaped by EscapeDBString under the groupware's database
// details, which come from the connection (see GroupwareDBDetails).
//
// Numbers: an integer column's value is kept as a 64-bit number. Only a
// rights-mask column (FrtRight) holds a 32-bit pattern, so a mask written as
// 2^31 to 2^32-1 is stored as the negative 32-bit integer with those bits.
//
// All routines are pure functions of their arguments and of the (constant)
// schema scripts, safe on any thread, except the id makers, which read the
// system's random source, and the database kind, which sits behind its own
// lock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "runtime/DBTypes.h"

namespace corvane {

// ---- Database type and details ------------------------------------------------
// The kind of database the groupware writes to, for quoting and dialect
// choices. Until a connection has reported, both follow the type and driver
// fields of the configured groupware connection string (an empty or unknown
// string gives dbtDefault and the default details); from then on they are
// those of the last connection the groupware opened. Thread-safe.
TDBType GroupwareDBType();
TDBDetails GroupwareDBDetails();
// Called by the database access for each connection it opens, and by a
// host that knows better. Thread-safe.
void SetGroupwareDBType(TDBType DBType, const TDBDetails& Details);
// Forgets what connections reported, so the configured string counts again.
void ResetGroupwareDBType();

// ---- Fresh identifiers ----------------------------------------------------------
// A new item id: 28 lower-case hex digits. The first twelve are the DOS
// date-time of now and a 16-bit value made of 4 random bits and a 12-bit
// counter (the counter, under named lock 0, tells ids of one process apart
// in one two-second tick); the last sixteen come from the system's random
// source, so ids of other processes, and ids past 4096 in one tick, differ
// too.
std::string GenerateItemID();
// A new unique hash (session ids and other one-off keys): 128 bits from the
// system's random source as 32 lower-case hex digits.
std::string GenerateUniqueHash();
// The clock GenerateItemID reads (local time); nullptr restores Now. For
// tests that need ids of one tick.
using TItemIDClock = TDateTime (*)();
void SetItemIDClock(TItemIDClock Clock);

// ---- Row text ----------------------------------------------------------------------
// Appends Name, "=", URLEncode(Value) and "&".
void AppendParam(std::string& RowText, std::string_view Name, std::string_view Value);
// The row text of the first record of an API result text (header names are
// lower-cased, as the result readers give them); empty without a record.
std::string ResultToParamText(std::string_view Result);
// Reads RowText (pairs cut at "&"; a last pair without "&" counts) into
// List, after emptying it when ClearFirst. A pair is the name before the
// first "=" and the value up to the second "=", both trimmed of bytes of 32
// or less, the value then URL-decoded with "+" as a blank. Dropped: pairs
// without "=", empty names, names of other bytes than letters, digits and
// "_", code-only columns unless AllowKeyColumns, undeclared columns unless
// Untyped, and a name the list already holds (ASCII case ignored). Untyped
// entries are ftString; typed ones take GetSchemaColumnType, and an
// integer value is written in its plain decimal form (a rights mask as its
// 32-bit pattern).
void ParseDBParams(std::string_view RowText, TDBParamList& List, bool ClearFirst, bool AllowKeyColumns,
                   bool Untyped);
// Adds the pairs of Columns (names and plain values) to List as
// ParseDBParams, typed, reads the row text that AppendParam writes for them
// in order, without encoding and decoding the values; Columns' values are
// taken.
void AddDBParams(TDBParamList&& Columns, TDBParamList& List, bool AllowKeyColumns);
// The row text of Columns: AppendParam of each pair in order.
std::string ParamText(const TDBParamList& Columns);
// A text column's value as the database keeps it: a value that ends in a
// blank is trimmed at both ends when it is written (FormatDBValue's rule).
std::string_view StoredTextForm(std::string_view Value);
// The type of the column in the first schema script that declares it;
// ftUnknown when none does (and for names that are no plain identifier).
TDBFieldType GetSchemaColumnType(std::string_view ColumnName);
// Whether only the code's extra text may set the column: a name holding "_",
// a folder column, a record stamp or a lock column.
bool IsCodeOnlyColumn(std::string_view ColumnName);
// Whether the column holds a 32-bit rights mask.
bool IsRightsMaskColumn(std::string_view ColumnName);
// The value of the first entry named Name (ASCII case ignored); empty and
// Found false when there is none.
std::string FindDBParam(const TDBParamList& List, std::string_view Name, bool& Found);
// A whole-number column value read as text: the first line, blanks around
// and a leading "+" allowed; 0 for an empty text (a NULL) and anything else.
int64_t ParseDBInteger(std::string_view Text);

// ---- SQL text ----------------------------------------------------------------------
// "Field=literal" for each entry, joined by ","; literals by FormatDBValue
// under GroupwareDBDetails.
std::string BuildSetClause(const TDBParamList& List);
// "(f1,f2) VALUES (v1,v2)"; empty for an empty list.
std::string BuildValuesClause(const TDBParamList& List);
// One statement for RowText plus the code's ExtraText:
// - insert when ID is empty or ForceInsert: with an IDColumn, an empty ID
//   is set to GenerateItemID (the caller's variable gets it) and the id
//   pair joins the extra text; "Insert Into <Table> <values clause>";
// - else update: "Update <Table> Set <set clause> Where <IDColumn> =
//   '<escaped ID>'" followed by WhereSuffix as given; empty when no declared
//   column is left to write.
std::string BuildInsertOrUpdateSQL(std::string_view RowText, std::string& ID, std::string_view Table,
                                   std::string_view IDColumn, std::string_view ExtraText, bool ForceInsert,
                                   std::string_view WhereSuffix);
// The insert BuildInsertOrUpdateSQL makes for an empty ID, with its values
// apart, so that it can run bound: BoundSQL has "?" where Bound holds a
// value (a text, trimmed as FormatDBValue trims it, or a whole number in
// its plain form; Bound's texts point into List, so an insert is not
// copied); null and numbers too long for 64 bits stay literal. Text() is the
// statement as BuildInsertOrUpdateSQL writes it.
struct TRowInsert {
    TRowInsert() = default;
    TRowInsert(const TRowInsert&) = delete;
    TRowInsert& operator=(const TRowInsert&) = delete;
    std::string Table;
    TDBParamList List;
    std::string BoundSQL;
    std::vector<TDBBoundValue> Bound;
    std::string Text() const;
};
// The insert of RowText and ExtraText into Table (with IDColumn, an empty
// ID gets the new id, as BuildInsertOrUpdateSQL gives it); nullptr when no
// declared column is left.
std::unique_ptr<TRowInsert> BuildRowInsert(std::string_view RowText, std::string& ID, std::string_view Table,
                                           std::string_view IDColumn, std::string_view ExtraText);
// The same for the columns of a row already read (ParseDBParams or
// AddDBParams, key columns not allowed, typed) in place of RowText.
std::unique_ptr<TRowInsert> BuildRowInsert(TDBParamList Columns, std::string& ID, std::string_view Table,
                                           std::string_view IDColumn, std::string_view ExtraText);
// A name and a value as AppendParam is given them.
struct TParamPair {
    std::string_view Name;
    std::string_view Value;
};
// Whether Value is ASCII letters, digits, "-", "." and "_" alone: in a row
// text it stands as it is, encoded or not, and reads back unchanged.
bool IsPlainParamValue(std::string_view Value);
// The same for extra columns given as the pairs that AppendParam would
// write into ExtraText, in that order: the same insert without the text.
std::unique_ptr<TRowInsert> BuildRowInsert(TDBParamList Columns, std::string& ID, std::string_view Table,
                                           std::string_view IDColumn, const TParamPair* Extra, size_t Count);
// An UPDATE (first word, any case) with Assignment and "," put right after
// its first " Set " (any case); any other statement unchanged.
std::string AddToSetClause(std::string_view SQL, std::string_view Assignment);
// ", <column>" for each column of the comma list Columns that the select
// list of SelectSQL (from its first blank to " from ", or to a line feed
// and "from ") lacks; names compared lower-cased, a "%s" placeholder being
// an item of its own. Empty for an empty list.
std::string GetMissingSelectColumns(std::string_view Columns, std::string_view SelectSQL);
// Value as an SQL string literal in single quotes, escaped by EscapeDBString
// under GroupwareDBDetails (quotes doubled; backslashes doubled too where the
// server reads them as escapes).
std::string QuoteSQLString(std::string_view Value);
// The same without the quotes around it.
std::string EscapeSQLString(std::string_view Value);
// "" for an empty condition; else "And <condition>" (Bare) or
// "And (<condition>)".
std::string MakeAndClause(std::string_view Condition, bool Bare);
// True for an empty text and for a header line alone (its line feed is the
// last byte); false as soon as a record line follows, and for a text
// without a line feed.
bool ResultIsEmpty(std::string_view Result);

} // namespace corvane
