#pragma once
// The vocabulary of the database access layer: which server a connection
// talks to (TDBType), which client driver carries it (TDBDriver), how a value
// becomes an SQL literal (TDBFieldType, TDBDetails, FormatDBValue), a row of
// name/value/kind parameters (TDBParamList), and the dialect rules that let
// one SQL text run on every supported server: quoting, the LIKE escape
// clause, the bit test, the type placeholders, the guard for SQL fragments
// taken from requests, the ORDER BY check and the stored form of database
// passwords.
//
// Every value that reaches SQL text goes through FormatDBValue or
// EscapeDBString with the connection's TDBDetails; nothing here opens a
// connection. All routines are pure functions of their arguments (the guard
// and the ORDER BY check also report through the database log hook) and may
// run on any thread; none raises on bad input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"

namespace corvane {

class TAnsiStrings;

// The layer's own error class; the drivers raise it (or a subclass) for
// every failure of their client library.
CORVANE_DECLARE_EXCEPTION(EDatabaseError, Exception);

enum TDBType : uint8_t {
    dbtDefault = 0,
    dbtMSAccess = 1,
    dbtMSSQL = 2,
    dbtMySQL = 3,
    dbtInterBase = 4,
    dbtOracle = 5,
    dbtFireBird = 6,
    dbtSQLite = 7,
};
constexpr int32_t DBTypeCount = 8;
// "default", "msaccess", ... indexed by TDBType.
extern const char* const DBTypeNames[DBTypeCount];

// In a connection string the driver is written 1-based (1 = dbdODBC).
enum TDBDriver : uint8_t {
    dbdODBC = 0,
    dbdMySQL = 1,
    dbdSQLite = 2,
    dbdFireBird = 3,
    dbdUnicodeODBC = 4,
    dbdOracle = 5,
};
constexpr int32_t DBDriverCount = 6;

enum TDBFieldType : uint8_t { ftString = 0, ftNumber = 1, ftUnknown = 2 };

struct TDBDetails {
    bool MagicQuotes = false;  // backslashes are doubled in string literals
    bool ODBCCursors = true;   // an ODBC connection uses the cursor library
};

struct TDBParam {
    std::string Field;  // column name, at most 255 characters
    std::string Value;
    TDBFieldType FieldType = ftString;
};
using TDBParamList = std::vector<TDBParam>;

// One value bound to a "?" of a statement the drivers compile
// (TDBQuery::ExecBound): a 64-bit integer, or a text the caller keeps alive
// for the call.
struct TDBBoundValue {
    bool IsText = false;
    int64_t Int = 0;
    std::string_view Text;
};
// Makes, only when asked (a failure's message), the text a bound statement
// stands for, from the caller's Context.
using TDBStatementText = std::string (*)(const void* Context);

// MagicQuotes off, ODBCCursors on.
void GetDefaultDBDetails(TDBDetails& Details);
// The defaults; for dbtMySQL MagicQuotes on and ODBCCursors off.
void GetDBDetails(TDBType DBType, TDBDetails& Details);
TDBDetails GetDBDetails(TDBType DBType);

// The literal for Value:
//  ftString: Value in single quotes through EscapeDBString; a value whose
//    last byte is 32 or less is first trimmed at both ends (bytes of 32 or
//    less), otherwise leading blanks stay;
//  ftNumber: Value when it is an optionally signed run of decimal digits,
//    else "null" (fractions, exponents, an empty text, a sign alone);
//  ftUnknown: an empty text.
std::string FormatDBValue(std::string_view Value, TDBFieldType FieldType, const TDBDetails& Details);
// Every line through FormatDBValue, joined with ", "; empty for no lines.
std::string FormatDBValueList(const TAnsiStrings& List, const TDBDetails& Details, TDBFieldType FieldType);
// Backslashes doubled when Details.MagicQuotes, then, unless KeepQuotes,
// every "'" doubled; no surrounding quotes.
std::string EscapeDBString(std::string_view Value, const TDBDetails& Details, bool KeepQuotes);
std::string DoubleSingleQuotes(std::string_view Value);

// The type's bit-test pattern with Left and Right in its two "%s".
std::string FormatDBBitTest(std::string_view Left, std::string_view Right, TDBType DBType);
// The type's LIKE escape clause; empty for dbtMySQL and out-of-range types.
std::string GetLikeEscapeClause(int32_t DBType);

// The four type placeholders ("%VARCHAR%", "%BIGINT%", "%ASCII%",
// "%DATETIME%") replaced (all occurrences, case-sensitive) for DBType.
std::string ProcessSQLTypes(std::string_view SQL, TDBType DBType);
// Oracle's empty-string rule: when SQL holds "= ''" or "<> ''", every
// "= ''" becomes "IS NULL", then every "<> ''" becomes "IS NOT NULL".
std::string ApplyOracleEmptyStringRule(std::string_view SQL);

// The literal kind of a column as CreateScript declares it: ftNumber for
// "int"/"integer", ftString for any other declared type, ftUnknown (Found
// clear) when the column is not declared.
TDBFieldType GetColumnFieldType(std::string_view ColumnName, std::string_view CreateScript, bool& Found);

// The guard for SQL fragments taken from requests (filters, sort orders).
// True when SQL may be used; on False SQL is cleared (and at database log
// level 2 the violation is logged). ProcessEscapes replaces "{ESCAPE '\'}"
// by the type's own clause and doubles backslashes under MagicQuotes;
// CheckOrderBy then applies CheckOrderByClause. Quotes are read as the
// dialect reads them (on dbtMySQL a backslash escapes the next character in
// a literal); a comment marker outside quotes ("--", "/*", and "#" on
// dbtMySQL) is a violation, as is any ";" (a stacked statement).
bool SanitizeDBSQL(std::string& SQL, TDBType DBType, const TDBDetails& Details, bool ProcessEscapes,
                   bool CheckOrderBy);
// Replaces SQL by "1" unless it is a plain ORDER BY list: column names
// (letters, digits, "$", "_"), optionally "collate <name>" or
// "convert(<name> using <name>)", each optionally "asc" or "desc", separated
// by commas; letters of either case.
void CheckOrderByClause(std::string& SQL);

// The stored form of a database password: Encrypt gives "~#2" + Base64 of
// the Blowfish encryption (default mode, keyed from the layer's fixed key
// text, so the Base64 part encodes as many bytes as the password has); not
// Encrypt turns a text that begins with "~#" (longer than 2 characters) back
// into the password and returns any other text unchanged. An empty Password
// stays empty both ways. A damaged stored form decodes to garbage, silently.
std::string CryptDBPassword(std::string_view Password, bool Encrypt);

} // namespace corvane
