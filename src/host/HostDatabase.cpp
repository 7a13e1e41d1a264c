/*
 * Runs SQL on one SQLite connection, either as finished text or as a statement whose numbered
 * parameters are replaced by literals just before it runs. Step writes the literals into the text,
 * picks execution or opening by the first word, and then moves through the rows one call at a
 * time. Errors of these runs pass through Guarded, which swaps the layer's message for SQLite's. A
 * transaction is plain BEGIN, COMMIT and ROLLBACK text sent through the same connection.
 */
#include "host/HostDatabase.h"

#include <cctype>

#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "runtime/SQLiteDB.h"

namespace corvane {

namespace {

// The SQL text as one line of the query's list, so that line breaks inside
// literals reach the library as they are.
void SetStatement(TDBQuery& q, const std::string& sql) {
    // The query object is reused, so the previous statement has to go first.
    q.SQL().Clear();
    q.SQL().Add(sql);
}

// Statements that answer rows.
bool ReturnsRows(const std::string& sql) {
    // The first word alone decides: "  select 1" counts as answering rows, while a text that opens
    // with a comment or a parenthesis does not.
    size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) word += sql[i++];
    return SameText(word, "SELECT") || SameText(word, "PRAGMA") || SameText(word, "WITH") ||
           SameText(word, "VALUES");
}

} // namespace

// The layer's errors name the statement, and with it the values bound into
// it (addresses, names); the host's callers log what they catch, so the
// error goes on with SQLite's own message alone.
template <typename F>
auto THostConnection::Guarded(F&& Body) -> decltype(Body()) {
    try {
        return Body();
    } catch (const EDatabaseError& e) {
        // "not an error" is SQLite's text for a success code; it means the failure arose in the
        // layer, so a neutral message replaces it. Exceptions of other types pass through
        // unchanged.
        TSQLiteDatabase* db = FConnection.SQLite();
        const std::string own = db ? db->ErrorMessage() : std::string();
        throw EDatabaseError(own.empty() || own == "not an error" ? std::string("Database error") : own);
    }
}

THostConnection::THostConnection(const std::string& fileName, int32_t busyTimeoutMs)
    : FConnection("", dbtSQLite) {
    FConnection.SetConnectionString(fileName + ";;;;7;3");
    FConnection.Open(false);
    FConnection.SQLite()->SetTimeout(busyTimeoutMs);
    FQuery.Connection = &FConnection;
}

THostConnection::~THostConnection() {
    // An exception leaving a destructor would end the process, so a failed close is only logged.
    try {
        FQuery.Close();
        FConnection.Close();
    } catch (const Exception& e) {
        WriteErrorLog(std::string("Closing the host database: ") + e.what());
    }
}

void THostConnection::Exec(const std::string& sql) {
    Guarded([&] {
        // Exec and QueryValue share FQuery; each THostStatement has its own, so calls here do not
        // replace the text of a statement being stepped through.
        SetStatement(FQuery, sql);
        FQuery.ExecSQL(false);
        FQuery.Close();
    });
}

std::string THostConnection::QueryValue(const std::string& sql) {
    return Guarded([&] {
        SetStatement(FQuery, sql);
        FQuery.Open();
        // The value is copied out before Close gives up the row.
        std::string v =
            FQuery.Eof() || FQuery.Fields().Count() == 0 ? std::string() : FQuery.FieldByIndex(0).AsString();
        FQuery.Close();
        return v;
    });
}

int64_t THostConnection::Changes() { return FConnection.SQLite()->AffectedRows(); }

THostStatement::THostStatement(THostConnection& connection, std::string sql)
    : FConnection(connection), FSQL(std::move(sql)) {
    FQuery.Connection = &FConnection.Connection();
}

THostStatement::~THostStatement() {
    try {
        FQuery.Close();
    } catch (const Exception& e) {
        WriteErrorLog(std::string("Closing a host statement: ") + e.what());
    }
}

void THostStatement::Bind(int32_t index, const std::string& value) {
    if (index < 1) throw EDatabaseError("Parameter number out of range");
    // Numbers skipped so far are filled with NULL: binding ?3 first leaves NULL, NULL and the
    // value. A new binding counts from the next run, since Step builds the text only when it
    // starts one.
    if (FLiterals.size() < static_cast<size_t>(index)) FLiterals.resize(static_cast<size_t>(index), "NULL");
    FLiterals[static_cast<size_t>(index - 1)] =
        "'" + EscapeDBString(value, FConnection.Connection().DBDetails, false) + "'";
}

void THostStatement::Bind(int32_t index, int64_t value) {
    if (index < 1) throw EDatabaseError("Parameter number out of range");
    if (FLiterals.size() < static_cast<size_t>(index)) FLiterals.resize(static_cast<size_t>(index), "NULL");
    // Written without quotes, so SQLite sees an integer and not a text.
    FLiterals[static_cast<size_t>(index - 1)] = Int64ToStrA(value);
}

// Makes one pass over FSQL and never rescans what it inserted, so a bound text that contains "?2"
// stays as it is. With 5 bound to ?1, "a = ?1 AND b = '?1'" becomes "a = 5 AND b = '?1'".
std::string THostStatement::BoundSQL() const {
    std::string out;
    out.reserve(FSQL.size() + 64);
    char quote = 0;
    for (size_t i = 0; i < FSQL.size(); ++i) {
        const char c = FSQL[i];
        if (quote) {
            // A doubled quote closes and at once reopens the quoted part, so 'it''s ?1' is copied
            // unchanged.
            if (c == quote) quote = 0;
            out += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            out += c;
        } else if (c == '?' && i + 1 < FSQL.size() && std::isdigit(static_cast<unsigned char>(FSQL[i + 1]))) {
            size_t j = i + 1;
            size_t n = 0;
            // Takes all the digits, so ?12 is parameter 12 and not ?1 followed by a 2; the bound
            // on n keeps a long run of digits from overflowing.
            while (j < FSQL.size() && std::isdigit(static_cast<unsigned char>(FSQL[j])) && n < 100000)
                n = n * 10 + static_cast<size_t>(FSQL[j++] - '0');
            out += n >= 1 && n <= FLiterals.size() ? FLiterals[n - 1] : std::string("NULL");
            // The loop's own increment then lands on the first character after the number.
            i = j - 1;
        } else {
            out += c;
        }
    }
    return out;
}

bool THostStatement::Step() {
    return FConnection.Guarded([&] {
        if (!FRunning) {
            const std::string sql = BoundSQL();
            SetStatement(FQuery, sql);
            // Set before the run, so a later Step does not execute the statement a second time,
            // even after an error; only Reset allows that.
            FRunning = true;
            if (!ReturnsRows(sql)) {
                FQuery.ExecSQL(false);
                return false;
            }
            FQuery.Open();
        } else {
            // Checked before Next, so calls after the last row keep returning false.
            if (FQuery.Eof()) return false;
            FQuery.Next();
        }
        return !FQuery.Eof();
    });
}

void THostStatement::Reset() {
    FQuery.Close();
    FRunning = false;
}

int32_t THostStatement::ColumnCount() { return FQuery.Fields().Count(); }

std::string THostStatement::ColumnName(int32_t column) { return FQuery.FieldByIndex(column).FieldName(); }

std::string THostStatement::ColumnText(int32_t column) { return FQuery.FieldByIndex(column).AsString(); }

int64_t THostStatement::ColumnInt(int32_t column) { return FQuery.FieldByIndex(column).AsLargeInt(); }

THostTransaction::THostTransaction(THostConnection& connection) : FConnection(connection) {
    // IMMEDIATE takes SQLite's write lock now, so a competing writer shows up here and not halfway
    // through the work. If this raises, the object was never built and no ROLLBACK follows.
    FConnection.Exec("BEGIN IMMEDIATE");
    FOpen = true;
}

THostTransaction::~THostTransaction() {
    if (!FOpen) return;
    try {
        FConnection.Exec("ROLLBACK");
    } catch (const Exception& e) {
        WriteErrorLog(std::string("Rolling back a host transaction: ") + e.what());
    }
}

void THostTransaction::Commit() {
    FConnection.Exec("COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
    FOpen = false;
}

} // namespace corvane
