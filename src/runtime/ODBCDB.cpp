/*
 * Reaches data sources through the ODBC driver manager, which is loaded at run time, and turns
 * result rows into variant fields. THdbc opens the environment and connection handles; TOEQuery
 * runs statements on that connection, either directly or prepared with named parameters. A run
 * executes, records the row count and, for a result, describes the columns and fetches the first
 * row; Next then overwrites the same fields row by row. Every entry point comes from one shared
 * table, so a connection has to be opened before a query can run. ODBC failures surface as EODBC
 * with an SQLSTATE.
 */
#include "runtime/ODBCDB.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <mutex>

#include "lib/LogHooks.h"
#include "lib/StringEncodings.h"
#include "lib/StringUnit.h"
#include "platform/Modules.h"

namespace corvane {

namespace {

// Each slot takes its type from the ODBC header's own declaration, so a call through the table is
// checked like a direct call. Slots start as null, and an entry added here also needs binding in
// LoadODBCLibrary.
struct TODBCApi {
#define CORVANE_ODBC_ENTRY(name) decltype(&::name) name = nullptr;
    CORVANE_ODBC_ENTRY(SQLAllocHandle)
    CORVANE_ODBC_ENTRY(SQLFreeHandle)
    CORVANE_ODBC_ENTRY(SQLSetEnvAttr)
    CORVANE_ODBC_ENTRY(SQLSetConnectAttr)
    CORVANE_ODBC_ENTRY(SQLDriverConnect)
    CORVANE_ODBC_ENTRY(SQLDriverConnectW)
    CORVANE_ODBC_ENTRY(SQLDisconnect)
    CORVANE_ODBC_ENTRY(SQLEndTran)
    CORVANE_ODBC_ENTRY(SQLExecDirect)
    CORVANE_ODBC_ENTRY(SQLExecDirectW)
    CORVANE_ODBC_ENTRY(SQLPrepare)
    CORVANE_ODBC_ENTRY(SQLPrepareW)
    CORVANE_ODBC_ENTRY(SQLExecute)
    CORVANE_ODBC_ENTRY(SQLBindParameter)
    CORVANE_ODBC_ENTRY(SQLNumResultCols)
    CORVANE_ODBC_ENTRY(SQLDescribeCol)
    CORVANE_ODBC_ENTRY(SQLFetch)
    CORVANE_ODBC_ENTRY(SQLGetData)
    CORVANE_ODBC_ENTRY(SQLRowCount)
    CORVANE_ODBC_ENTRY(SQLGetDiagRec)
    CORVANE_ODBC_ENTRY(SQLSetStmtAttr)
    CORVANE_ODBC_ENTRY(SQLFreeStmt)
    CORVANE_ODBC_ENTRY(SQLGetInfo)
#undef CORVANE_ODBC_ENTRY
};

// Guards loading: the library handle and the table are filled together under it. Reads through Od
// take no lock, so they belong after a successful LoadODBCLibrary.
std::mutex ODBCLoadLock;
HMODULE ODBCLibrary = 0;
TODBCApi ODBCApi;

const TODBCApi& Od() { return ODBCApi; }

// Seconds a connect waits for a data source that does not answer.
constexpr SQLULEN LoginTimeoutSeconds = 15;

// Success with info counts as success: the call did its work and only left a warning, such as a
// shortened column name or a value that has more pieces to come.
bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The first diagnostic record of a handle as an exception.
[[noreturn]] void Raise(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    // An SQLSTATE has five characters, plus the terminating null.
    SQLCHAR state[6] = {0};
    SQLCHAR msg[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    // The record has to be read before another call on the same handle, since ODBC clears a
    // handle's diagnostics when a new call starts. With no handle, no entry point or no record,
    // the general state HY000 and the caller's text are used instead.
    if (handle && Od().SQLGetDiagRec &&
        Ok(Od().SQLGetDiagRec(type, handle, 1, state, &native, msg, sizeof msg, &len)))
        throw EODBC(reinterpret_cast<char*>(state), reinterpret_cast<char*>(msg), static_cast<int32_t>(native));
    throw EODBC("HY000", what);
}

// SQL_NO_DATA passes because an ODBC 3 driver returns it for an UPDATE or DELETE that matched no
// rows, which is no failure. Callers for which it means the end of data test for it themselves
// before calling this.
void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    if (!Ok(rc) && rc != SQL_NO_DATA) Raise(type, handle, what);
}

std::u16string Wide(const std::string& s) { return UTF8ToWide(s); }
// The pointer leads into s itself, so s must be a named string that stays alive and unchanged
// until the ODBC call returns.
SQLWCHAR* W(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// A missing entry leaves the slot null and gives False; the caller decides whether that matters.
template <typename F>
bool BindODBC(F& slot, const char* name) {
    slot = reinterpret_cast<F>(GetProcAddress(ODBCLibrary, name));
    return slot != nullptr;
}

void RequireLibrary() {
    if (!LoadODBCLibrary()) throw EODBC("IM001", "ODBC driver manager not found");
}

// A value in a connection text: braced when it could be read as more.
std::string ConnectValue(const std::string& v) {
    // Semicolons and braces have a meaning in a connection text, and spaces at either end could be
    // dropped. Inside braces only the closing brace needs doubling: a;b}c becomes {a;b}}c}. An
    // empty value stays unbraced.
    if (v.find_first_of(";{}") == std::string::npos && (v.empty() || (v.front() != ' ' && v.back() != ' ')))
        return v;
    return "{" + ReplaceString(v, "}", "}}", ReplaceAllFlag) + "}";
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }

} // namespace

// Loads once and then answers True at once. After a failure the handle is 0 again, so a later call
// makes a new attempt and logs again if that fails too.
bool LoadODBCLibrary() {
    std::lock_guard<std::mutex> guard(ODBCLoadLock);
    if (ODBCLibrary != 0) return true;
    ODBCLibrary = LoadLibrary("odbc32.dll");
    bool ok = ODBCLibrary != 0;
    if (ok) {
        TODBCApi& a = ODBCApi;
// The &= does not short-circuit, so binding goes on after a miss, and one missing entry is enough
// to make ok False.
#define CORVANE_BIND(name) ok &= BindODBC(a.name, #name);
        CORVANE_BIND(SQLAllocHandle)
        CORVANE_BIND(SQLFreeHandle)
        CORVANE_BIND(SQLSetEnvAttr)
        CORVANE_BIND(SQLSetConnectAttr)
        CORVANE_BIND(SQLDriverConnect)
        CORVANE_BIND(SQLDriverConnectW)
        CORVANE_BIND(SQLDisconnect)
        CORVANE_BIND(SQLEndTran)
        CORVANE_BIND(SQLExecDirect)
        CORVANE_BIND(SQLExecDirectW)
        CORVANE_BIND(SQLPrepare)
        CORVANE_BIND(SQLPrepareW)
        CORVANE_BIND(SQLExecute)
        CORVANE_BIND(SQLBindParameter)
        CORVANE_BIND(SQLNumResultCols)
        CORVANE_BIND(SQLDescribeCol)
        CORVANE_BIND(SQLFetch)
        CORVANE_BIND(SQLGetData)
        CORVANE_BIND(SQLRowCount)
        CORVANE_BIND(SQLGetDiagRec)
        CORVANE_BIND(SQLSetStmtAttr)
        CORVANE_BIND(SQLFreeStmt)
#undef CORVANE_BIND
        // Optional: only the server's name is asked with it.
        BindODBC(a.SQLGetInfo, "SQLGetInfo");
        if (!ok) {
            FreeLibrary(ODBCLibrary);
            ODBCLibrary = 0;
            // Clears the slots already bound, which would otherwise point into the unloaded
            // library.
            ODBCApi = TODBCApi();
        }
    }
    if (!ok) WriteErrorLog("Cannot load library: odbc32.dll");
    return ok;
}

// ---- THdbc ---------------------------------------------------------------------

THdbc::~THdbc() {
    // An exception that left a destructor would end the program, so it is logged instead.
    try {
        Disconnect();
    } catch (const Exception& e) {
        WriteErrorLog(std::string("ODBC disconnect: ") + e.what());
    }
}

// Builds the text for the driver from the data source, the login and the extra attributes. An
// empty user name or password is left out rather than sent as an empty value. The result holds the
// password in plain form, so it should not be logged.
std::string THdbc::ConnectionText() const {
    std::string s = "DSN=" + ConnectValue(DataSource) + ";";
    if (!UserName.empty()) s += "UID=" + ConnectValue(UserName) + ";";
    if (!Password.empty()) s += "PWD=" + ConnectValue(Password) + ";";
    for (int32_t i = 0; i < Attributes.Count(); ++i) {
        const std::string& line = Attributes[i];
        // Splits at the first equals sign, so a value may contain more of them: "Opt=a=b" gives
        // the key Opt and the value a=b. Lines without one are skipped. Only the key is trimmed.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        s += Trim(line.substr(0, eq)) + "=" + ConnectValue(line.substr(eq + 1)) + ";";
    }
    return s;
}

// Does nothing when already connected. FHdbc is set only after the driver has accepted the login,
// so a non-null handle means an open connection; the failure paths that follow free what was
// allocated and reset FHenv.
void THdbc::Connect() {
    if (FHdbc) return;
    RequireLibrary();
    SQLHENV env = nullptr;
    if (!Ok(Od().SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) throw EODBC("HY001", "Cannot allocate an ODBC environment");
    FHenv = env;
    // The version must be declared before a connection handle is allocated from the environment;
    // without it the driver manager refuses that allocation. It also selects ODBC 3 type codes and
    // SQLSTATEs.
    Od().SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = nullptr;
    if (!Ok(Od().SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        Od().SQLFreeHandle(SQL_HANDLE_ENV, env);
        FHenv = nullptr;
        throw EODBC("HY001", "Cannot allocate an ODBC connection");
    }
    // The login timeout and the cursor library choice only count when set before the connect.
    Od().SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(LoginTimeoutSeconds), 0);
    if (CursorLib == 1)
        Od().SQLSetConnectAttr(dbc, SQL_ATTR_ODBC_CURSORS, reinterpret_cast<SQLPOINTER>(SQL_CUR_USE_IF_NEEDED), 0);
    const std::string text = ConnectionText();
    SQLRETURN rc;
    if (UseUnicode) {
        std::u16string w = Wide(text);
        // The length is in UTF-16 units, not bytes. SQL_DRIVER_NOPROMPT keeps the driver from
        // opening a dialog, so an incomplete text fails instead of waiting for a user.
        rc = Od().SQLDriverConnectW(dbc, nullptr, W(w), static_cast<SQLSMALLINT>(w.size()), nullptr, 0, nullptr,
                                    SQL_DRIVER_NOPROMPT);
    } else {
        std::string t = text;
        rc = Od().SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(t.data()), static_cast<SQLSMALLINT>(t.size()),
                                   nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    }
    if (!Ok(rc)) {
        // Raise reads the message from the connection handle, so the handles can be freed only
        // after the exception has been built; it is then thrown on.
        try {
            Raise(SQL_HANDLE_DBC, dbc, "Cannot connect to the data source");
        } catch (...) {
            Od().SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            Od().SQLFreeHandle(SQL_HANDLE_ENV, env);
            FHenv = nullptr;
            throw;
        }
    }
    FHdbc = dbc;
}

// The order is fixed by ODBC: disconnect, then free the connection, then the environment it was
// allocated from. Both handles are nulled, so a second call does nothing and Connect can start
// afresh.
void THdbc::Disconnect() {
    if (!FHdbc) return;
    Od().SQLDisconnect(FHdbc);
    Od().SQLFreeHandle(SQL_HANDLE_DBC, FHdbc);
    Od().SQLFreeHandle(SQL_HANDLE_ENV, FHenv);
    FHdbc = nullptr;
    FHenv = nullptr;
}

// ODBC has no begin call: turning autocommit off makes the next statement open a transaction,
// which lasts until Commit or Rollback.
void THdbc::StartTransact() {
    if (!FHdbc) throw EODBC("08003", "Connection not open");
    Check(Od().SQLSetConnectAttr(FHdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
          SQL_HANDLE_DBC, FHdbc, "Cannot start a transaction");
}

void THdbc::Commit() {
    if (!FHdbc) throw EODBC("08003", "Connection not open");
    // A failed commit throws here, before autocommit is turned on again, so the connection stays
    // in manual mode and Rollback can still be called.
    Check(Od().SQLEndTran(SQL_HANDLE_DBC, FHdbc, SQL_COMMIT), SQL_HANDLE_DBC, FHdbc, "Commit failed");
    Od().SQLSetConnectAttr(FHdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
}

// Gives an empty string when not connected, when the optional entry is missing or when the driver
// does not answer, so callers need no exception handling for it.
std::string THdbc::DBMSName() const {
    if (!FHdbc || !Od().SQLGetInfo) return std::string();
    SQLCHAR name[256] = {0};
    SQLSMALLINT len = 0;
    if (!Ok(Od().SQLGetInfo(FHdbc, SQL_DBMS_NAME, name, sizeof name, &len))) return std::string();
    return reinterpret_cast<char*>(name);
}

void THdbc::Rollback() {
    if (!FHdbc) throw EODBC("08003", "Connection not open");
    Check(Od().SQLEndTran(SQL_HANDLE_DBC, FHdbc, SQL_ROLLBACK), SQL_HANDLE_DBC, FHdbc, "Rollback failed");
    Od().SQLSetConnectAttr(FHdbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
}

// ---- TOEQuery ------------------------------------------------------------------

TOEQuery::~TOEQuery() { FreeStatement(); }

// Keeps an existing handle, so callers that need a new one call Close first. An allocation failure
// is read from the connection handle, since no statement handle exists yet.
void TOEQuery::AllocStatement() {
    if (FHstmt) return;
    if (!Hdbc || !Hdbc->Handle()) throw EODBC("08003", "Connection not open");
    SQLHSTMT stmt = nullptr;
    Check(Od().SQLAllocHandle(SQL_HANDLE_STMT, Hdbc->Handle(), &stmt), SQL_HANDLE_DBC, Hdbc->Handle(),
          "Cannot allocate a statement");
    FHstmt = stmt;
    // The cursor type must be set before the statement is prepared or executed. It is applied
    // again here because each new handle starts with the driver's defaults.
    if (FForwardOnly)
        Od().SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0);
}

void TOEQuery::FreeStatement() {
    // With the library gone the table holds no entry to call, so the handle is then just
    // forgotten. Freeing a statement also discards its prepared form, hence FPrepared becomes
    // False.
    if (FHstmt && ODBCLibrary) Od().SQLFreeHandle(SQL_HANDLE_STMT, FHstmt);
    FHstmt = nullptr;
    FPrepared = false;
    FEof = true;
}

// The flag covers handles allocated later; an existing handle is changed at once, and a refusal by
// the driver is raised only in that case.
void TOEQuery::SetForwardOnlyCursor() {
    FForwardOnly = true;
    if (FHstmt)
        Check(Od().SQLSetStmtAttr(FHstmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_FORWARD_ONLY), 0),
              SQL_HANDLE_STMT, FHstmt, "Cannot set the cursor type");
}

void TOEQuery::Close() {
    FEof = true;
    FFields.Clear();
    FColTypes.clear();
    // A statement handle belongs to its connection: after a reconnect the
    // old one is invalid, so each run starts from a new handle.
    FreeStatement();
}

// Runs SQL directly on a new handle. The Close at the start also drops an earlier Prepare. Without
// Open, no fields are made and Eof stays True.
void TOEQuery::Execute(const std::string& SQL, bool Open) {
    Close();
    AllocStatement();
    SQLRETURN rc;
    if (UseUnicode) {
        std::u16string w = Wide(SQL);
        rc = Od().SQLExecDirectW(FHstmt, W(w), static_cast<SQLINTEGER>(w.size()));
    } else {
        std::string t = SQL;
        rc = Od().SQLExecDirect(FHstmt, reinterpret_cast<SQLCHAR*>(t.data()), static_cast<SQLINTEGER>(t.size()));
    }
    Check(rc, SQL_HANDLE_STMT, FHstmt, "Statement failed");
    SQLLEN rows = 0;
    // A driver may report -1 rows for a SELECT, and that number is kept as it is.
    FRowsAffected = Ok(Od().SQLRowCount(FHstmt, &rows)) ? rows : 0;
    if (Open) DescribeResult();
}

// Makes one field per result column and loads the first row. FColTypes and FFields run in
// parallel, and Fetch relies on their equal length and order. A statement without columns leaves
// both empty, so Fetch gives False and Eof becomes True.
void TOEQuery::DescribeResult() {
    FFields.Clear();
    FColTypes.clear();
    SQLSMALLINT cols = 0;
    Check(Od().SQLNumResultCols(FHstmt, &cols), SQL_HANDLE_STMT, FHstmt, "Cannot describe the result");
    for (SQLSMALLINT i = 1; i <= cols; ++i) {
        SQLCHAR name[256] = {0};
        SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        Check(Od().SQLDescribeCol(FHstmt, i, name, sizeof name, &nameLen, &type, &size, &digits, &nullable),
              SQL_HANDLE_STMT, FHstmt, "Cannot describe the result");
        FColTypes.push_back(type);
        FFields.Add(std::make_unique<TVariantField>(reinterpret_cast<char*>(name)));
    }
    FEof = !Fetch();
}

// Moves to the next row and writes its values into the existing fields, so the previous row's
// values are gone afterwards. False means no row: no statement, no columns or the end of the
// result. Columns are read in ascending order, which many drivers require of SQLGetData.
bool TOEQuery::Fetch() {
    if (!FHstmt || FColTypes.empty()) return false;
    const SQLRETURN rc = Od().SQLFetch(FHstmt);
    if (rc == SQL_NO_DATA) return false;
    Check(rc, SQL_HANDLE_STMT, FHstmt, "Fetch failed");
    for (size_t i = 0; i < FColTypes.size(); ++i) {
        auto& field = static_cast<TVariantField&>(FFields.Fields(static_cast<int32_t>(i)));
        const SQLUSMALLINT col = static_cast<SQLUSMALLINT>(i + 1);
        SQLLEN ind = 0;
        switch (FColTypes[i]) {
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT:
        // Integer types and bits are all read as 64-bit values, so the driver does the widening
        // and BIGINT fits.
        case SQL_BIT: {
            SQLBIGINT v = 0;
            Check(Od().SQLGetData(FHstmt, col, SQL_C_SBIGINT, &v, sizeof v, &ind), SQL_HANDLE_STMT, FHstmt,
                  "Cannot read a value");
            // For NULL the driver sets only the indicator and leaves the buffer alone, so the
            // indicator decides before the value is used.
            if (ind == SQL_NULL_DATA) field.Clear();
            else field.SetValue(TDBVariant::FromInt(v));
            break;
        }
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE: {
            double v = 0;
            Check(Od().SQLGetData(FHstmt, col, SQL_C_DOUBLE, &v, sizeof v, &ind), SQL_HANDLE_STMT, FHstmt,
                  "Cannot read a value");
            if (ind == SQL_NULL_DATA) field.Clear();
            else field.SetValue(TDBVariant::FromFloat(v));
            break;
        }
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIMESTAMP:
        case SQL_TYPE_TIME:
        // These are the older ODBC 2 codes for the same three types, which some drivers still
        // report.
        case SQL_DATE:
        case SQL_TIMESTAMP:
        case SQL_TIME: {
            SQL_TIMESTAMP_STRUCT ts{};
            Check(Od().SQLGetData(FHstmt, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind), SQL_HANDLE_STMT, FHstmt,
                  "Cannot read a value");
            if (ind == SQL_NULL_DATA) {
                field.Clear();
                break;
            }
            TDateTime d = 0, t = 0;
            if (ts.year != 0 && ts.month != 0 && ts.day != 0) TryEncodeDate(ts.year, ts.month, ts.day, d);
            // The fraction is in nanoseconds and the encoder takes milliseconds: 250000000 becomes
            // 250.
            TryEncodeTime(ts.hour, ts.minute, ts.second, static_cast<uint16_t>(ts.fraction / 1000000), t);
            // In a date-time before day zero the time part still counts by its size, so it is
            // subtracted: day -2 at 06:00 is -2.25, not -1.75.
            field.SetValue(TDBVariant::FromDateTime(d >= 0 ? d + t : d - t));
            break;
        }
        // Everything else is read as text or raw bytes, including DECIMAL and NUMERIC, whose
        // digits a double could not hold exactly.
        default: {
            const bool binary = FColTypes[i] == SQL_BINARY || FColTypes[i] == SQL_VARBINARY ||
                                FColTypes[i] == SQL_LONGVARBINARY;
            const bool wide = UseUnicode && !binary;
            const SQLSMALLINT ctype = binary ? SQL_C_BINARY : wide ? SQL_C_WCHAR : SQL_C_CHAR;
            const size_t unit = wide ? sizeof(SQLWCHAR) : binary ? 0 : 1;  // terminator size
            std::string value;
            char buf[4096];
            bool isNull = false;
            // Reads a long value in pieces, each call continuing where the last one stopped. A
            // narrow text of 10000 bytes comes as 4095, 4095 and 1810, because each full piece
            // gives up one byte to the terminator.
            for (;;) {
                const SQLRETURN r = Od().SQLGetData(FHstmt, col, ctype, buf, sizeof buf, &ind);
                if (r == SQL_NO_DATA) break;
                Check(r, SQL_HANDLE_STMT, FHstmt, "Cannot read a value");
                if (ind == SQL_NULL_DATA) {
                    isNull = true;
                    break;
                }
                size_t got;
                // The indicator tells what was left before this call, not what was copied, and may
                // be unknown. When it reaches the usable size, the buffer was filled up to its
                // terminator.
                if (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf - unit))
                    got = sizeof buf - unit;
                else
                    got = static_cast<size_t>(ind);
                if (wide) got -= got % sizeof(SQLWCHAR);
                value.append(buf, got);
                // Plain success marks the last piece; success with info means the value was cut
                // and the loop goes on. An empty text ends here too, as an empty value and not as
                // NULL.
                if (r == SQL_SUCCESS) break;
            }
            if (isNull) {
                field.Clear();
            } else if (wide) {
                std::u16string w(value.size() / 2, u'\0');
                // Copied rather than cast, since the byte string's storage is not typed or aligned
                // as UTF-16.
                std::memcpy(w.data(), value.data(), w.size() * 2);
                field.SetValue(TDBVariant::FromString(WideToUTF8(w)));
            } else {
                field.SetValue(TDBVariant::FromString(std::move(value)));
            }
            break;
        }
        }
    }
    return true;
}

void TOEQuery::Open() {
    // The prepared form is used only while the SQL list still reads as it did at Prepare. After a
    // change, the new text is run directly and the preparation is dropped.
    if (FPrepared && FSQL.Text() == FPreparedSource) ExecPrepared(true);
    else Execute(FSQL.Text(), true);
}

void TOEQuery::ExecSQL() {
    if (FPrepared && FSQL.Text() == FPreparedSource) ExecPrepared(false);
    else Execute(FSQL.Text(), false);
}

void TOEQuery::Next() {
    if (FEof) return;
    FEof = !Fetch();
}

int32_t TOEQuery::MoveBy(int32_t Distance) {
    // A negative distance runs the SQL list again as written and leaves its first row current,
    // whatever the distance.
    if (Distance < 0) {
        const std::string sql = FSQL.Text();
        Execute(sql, true);
        return Distance;
    }
    for (int32_t i = 0; i < Distance && !FEof; ++i) Next();
    return Distance;
}

// Replaces each :name outside quotes with a question mark and records the names in order, so that
// parameter n belongs to FParams[n - 1]. For example, "a = :id AND b = ':x'" becomes "a = ? AND b
// = ':x'" with the single parameter id. A name used twice gets two entries.
void TOEQuery::Prepare() {
    Close();
    FParams.clear();
    const std::string sql = FSQL.Text();
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote) {
            // A doubled quote inside a literal closes it and opens it again at once, so the text
            // after it still counts as quoted.
            if (c == quote) quote = 0;
            out += c;
        } else if (IsQuote(c)) {
            quote = c;
            // A name starts with a letter or underscore, so the colon in 12:30 stays. The cast to
            // unsigned char matters because isalpha is undefined for negative values, which bytes
            // of UTF-8 text can have.
            out += c;
        } else if (c == ':' && i + 1 < sql.size() &&
                   (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
            size_t j = i + 1;
            while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
            TParam p;
            p.Name = sql.substr(i + 1, j - i - 1);
            FParams.push_back(p);
            out += '?';
            // The loop's own increment then lands on the first character after the name.
            i = j - 1;
        } else {
            out += c;
        }
    }
    FPreparedSQL = out;
    FPreparedSource = sql;
    AllocStatement();
    SQLRETURN rc;
    if (UseUnicode) {
        std::u16string w = Wide(out);
        rc = Od().SQLPrepareW(FHstmt, W(w), static_cast<SQLINTEGER>(w.size()));
    } else {
        rc = Od().SQLPrepare(FHstmt, reinterpret_cast<SQLCHAR*>(out.data()), static_cast<SQLINTEGER>(out.size()));
    }
    Check(rc, SQL_HANDLE_STMT, FHstmt, "Prepare failed");
    // Set only once the driver has accepted the text; after a failed prepare it stays False from
    // the Close above.
    FPrepared = true;
}

// Sets every entry with this name, ignoring case, so a parameter used several times is given once.
// The text is copied, and the caller's view need not outlive the call. An unknown name raises
// 07009.
void TOEQuery::SetParamString(std::string_view Name, std::string_view Value) {
    bool found = false;
    for (auto& p : FParams)
        if (SameText(p.Name, Name)) {
            p.IsInt = false;
            p.Text.assign(Value);
            found = true;
        }
    if (!found) throw EODBC("07009", "Parameter " + std::string(Name) + " not found");
}

void TOEQuery::SetParamInt(std::string_view Name, int32_t Value) {
    bool found = false;
    for (auto& p : FParams)
        if (SameText(p.Name, Name)) {
            p.IsInt = true;
            p.Int = Value;
            found = true;
        }
    if (!found) throw EODBC("07009", "Parameter " + std::string(Name) + " not found");
}

// Runs the prepared handle again with the current parameter values. It does not call Close, which
// would free that handle and the preparation with it.
void TOEQuery::ExecPrepared(bool Open) {
    if (!FPrepared || !FHstmt) throw EODBC("HY010", "Statement not prepared");
    // Ends the cursor of the previous run but keeps the prepared statement; executing with a
    // cursor still open would fail. With no open cursor it does nothing.
    Od().SQLFreeStmt(FHstmt, SQL_CLOSE);
    FFields.Clear();
    FColTypes.clear();
    for (size_t i = 0; i < FParams.size(); ++i) {
        // A reference, because binding stores only addresses: the driver reads the value and the
        // indicator during SQLExecute. FParams must therefore not be resized or changed between
        // this loop and that call.
        TParam& p = FParams[i];
        const SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN rc;
        if (p.IsInt) {
            p.Indicator = 0;
            rc = Od().SQLBindParameter(FHstmt, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &p.Int, 0,
                                       reinterpret_cast<SQLLEN*>(&p.Indicator));
        } else {
            p.Indicator = static_cast<long long>(p.Text.size());
            rc = Od().SQLBindParameter(FHstmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                       p.Text.size() ? p.Text.size() : 1, 0, p.Text.data(),
                                       static_cast<SQLLEN>(p.Text.size()), reinterpret_cast<SQLLEN*>(&p.Indicator));
        }
        Check(rc, SQL_HANDLE_STMT, FHstmt, "Cannot bind a parameter");
    }
    Check(Od().SQLExecute(FHstmt), SQL_HANDLE_STMT, FHstmt, "Statement failed");
    SQLLEN rows = 0;
    FRowsAffected = Ok(Od().SQLRowCount(FHstmt, &rows)) ? rows : 0;
    if (Open) DescribeResult();
    else FEof = true;
}

} // namespace corvane
