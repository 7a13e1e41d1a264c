/*
 * Puts MySQL, SQLite, FireBird and ODBC behind one connection class and one query class.
 * TDBConnection cuts a connection string into fields, builds the driver object it names and opens
 * it, falling back once to the other string of a primary and backup pair. TDBQuery makes a
 * matching dataset on first use and sends it statements, either as finished text or as SQL with
 * bound values. DBDriver picks the engine, while DBType and DBDetails pick the SQL dialect. A
 * connection needs its string set before it is opened, and a query needs its Connection set before
 * its SQL or fields are touched.
 */
#include "runtime/DBInterface.h"

#include <cctype>
#include <cmath>
#include <exception>
#include <initializer_list>

#include "lib/LogHooks.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/FBLSimple.h"
#include "runtime/MySQLDB.h"
#include "runtime/ODBCDB.h"
#include "runtime/SQLiteDB.h"

namespace corvane {

namespace {

// Slots left out are -1, so LogLevelIs(1, 3) compares the level with 1, 3 and -1.
bool LogLevelIs(int32_t a, int32_t b = -1, int32_t c = -1) {
    const int32_t l = GetDatabaseLogLevel();
    return l == a || l == b || l == c;
}

// Trimmed of blanks and control characters at both ends.
std::string TrimmedPart(std::string_view s) { return Trim(s); }

// The name is trimmed and compared without regard to case, so " PWD " counts as well as "pwd".
bool IsPasswordAttribute(std::string_view Name) {
    const std::string n = Trim(Name);
    return SameText(n, "pwd") || SameText(n, "password");
}

// Field 0 of a string with the values of password attributes masked.
std::string MaskDataSource(std::string_view DataSource) {
    // Without a "?" the field holds no attributes and comes back unchanged. Otherwise
    // "dsn?uid=a&pwd=b" becomes "dsn?uid=a&pwd=*****".
    const size_t q = DataSource.find('?');
    if (q == std::string_view::npos) return std::string(DataSource);
    std::string out(DataSource.substr(0, q + 1));
    std::string_view rest = DataSource.substr(q + 1);
    bool first = true;
    while (true) {
        const size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos && IsPasswordAttribute(item.substr(0, eq)))
            out += std::string(item.substr(0, eq + 1)) + "*****";
        else
            out += item;
        // This test must come before the step below: with no "&" left, amp + 1 would wrap to 0 and
        // the same item would be read forever.
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

// One connection string (fields separated by any of Separators) with its
// password field masked.
std::string MaskOne(std::string_view Text, std::string_view Separators) {
    std::string out;
    int32_t field = 0;
    size_t start = 0;
    // The index runs one past the last character so that the final field, which has no separator
    // after it, is written too. The size test comes first and keeps Text[i] in range.
    for (size_t i = 0; i <= Text.size(); ++i) {
        if (i < Text.size() && Separators.find(Text[i]) == std::string_view::npos) continue;
        const std::string_view part = Text.substr(start, i - start);
        // Field 0 may carry a password among its attributes and field 2 is the password itself:
        // "db;ann;pw;host" gives "db;ann;*****;host". A blank password stays as it is, so the log
        // still shows that none was set.
        if (field == 0) out += MaskDataSource(part);
        else if (field == 2 && !Trim(part).empty()) out += "*****";
        else out += part;
        if (i < Text.size()) out += Text[i];
        ++field;
        start = i + 1;
    }
    return out;
}

// Whether the driver's own error number says the connection is gone. The
// message is not read: it may quote the statement, and with it user data
// ("... near 'gone away'"). MySQL client: 2006 server gone, 2013 lost
// during a query, 2055 lost at a system call, and MariaDB's client 5013 and
// 5014 (network read or write failed); ODBC: SQLSTATE class 08, or
// those MySQL numbers and Oracle's ORA-03114, ORA-03135 and ORA-12170 as
// the data source's native error. Other drivers report no lost connection.
bool DriverSaysConnectionLost(const EDatabaseError& E, TDBConnection& Connection) {
    // An ODBC error carries its own state and number. For MySQL the number comes from the
    // connection's last error instead, so it has to be read before anything else is done with that
    // connection.
    const auto mySQLLost = [](int32_t N) { return N == 2006 || N == 2013 || N == 2055 || N == 5013 || N == 5014; };
    if (auto* odbc = dynamic_cast<const EODBC*>(&E)) {
        if (odbc->State.rfind("08", 0) == 0) return true;
        const int32_t n = odbc->NativeError;
        // Native numbers mean different things to different servers, so they are read only when
        // DBType names MySQL or Oracle. For other types reached through ODBC the SQLSTATE alone
        // decides.
        if (Connection.DBType == dbtMySQL) return mySQLLost(n);
        if (Connection.DBType == dbtOracle) return n == 3114 || n == 3135 || n == 12170;
        return false;
    }
    if (TMySQLDatabase* my = Connection.MySQL()) return mySQLLost(my->ErrNo());
    return false;
}

// Whether the first word of SQL (its letters after blanks and control
// bytes) is one of Words, without regard to case.
bool FirstWordIs(std::string_view SQL, std::initializer_list<const char*> Words) {
    size_t start = 0;
    while (start < SQL.size() && static_cast<unsigned char>(SQL[start]) <= ' ') ++start;
    // A statement that starts with something other than a letter, such as "(select 1)", gives an
    // empty word that matches nothing. Callers then treat it neither as a change that can be bound
    // nor as a statement that may run again.
    size_t end = start;
    while (end < SQL.size() && std::isalpha(static_cast<unsigned char>(SQL[end]))) ++end;
    const std::string_view word = SQL.substr(start, end - start);
    for (const char* w : Words)
        if (SameText(word, w)) return true;
    return false;
}

// One pass over the bytes (find_first_of asks memchr once per byte).
bool HoldsNulOrLineBreak(std::string_view Text) {
    for (const char c : Text)
        if (c == '\0' || c == '\r' || c == '\n') return true;
    return false;
}

// Whether a "?" of SQL, a SELECT, stands in its result columns (before the
// FROM outside any parentheses, or anywhere without one): each column's name
// is its expression's text, which a parameter would change.
bool ParameterInResultColumns(std::string_view SQL) {
    // "SELECT a FROM t WHERE b = ?" gives false, since FROM is met first. "SELECT ?, a FROM t"
    // gives true, and so does "SELECT (SELECT x FROM u WHERE y = ?) FROM t", because the inner
    // FROM stands at depth 1 and does not end the scan.
    int depth = 0;
    for (size_t i = 0; i < SQL.size(); ++i) {
        const char c = SQL[i];
        if (c == '?') return true;
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t end = i;
            while (end < SQL.size() && (std::isalnum(static_cast<unsigned char>(SQL[end])) || SQL[end] == '_')) ++end;
            // Words are taken whole, digits and underscores included, so a column named from_date
            // is not mistaken for FROM.
            if (depth == 0 && SameText(SQL.substr(i, end - i), "from")) return false;
            i = end - 1;
        }
    }
    return false;
}

bool IsChange(std::string_view SQL) { return FirstWordIs(SQL, {"insert", "replace", "update", "delete"}); }

// A statement that changes nothing, and so may run again after a lost
// connection whether or not the server ran it the first time.
bool ChangesNothing(std::string_view SQL) { return FirstWordIs(SQL, {"select", "show", "describe", "explain"}); }

} // namespace

// Judges by the message text, where DriverSaysConnectionLost judges by error numbers. The search
// is case-sensitive, and " connection to " needs the blanks on both sides.
bool IsConnectionLostError(std::string_view Text, TDBType DBType) {
    auto has = [&](std::string_view part) { return Text.find(part) != std::string_view::npos; };
    if (Text.substr(0, 2) == "08") return true;
    if (DBType == dbtOracle && (has("ORA-03114") || has("ORA-12170") || has("ORA-03135"))) return true;
    // These phrases count only for dbtMSSQL. Two of them are German, so a match depends on the
    // language the message arrives in.
    if (DBType == dbtMSSQL && (has("Cannot open database requested") || has("Unable to read from file buffer") ||
                               has("Fehler bei der Anmeldung") || has("Undefinierter Fehler auf SQL Server")))
        return true;
    return has(" connection to ") || has(" gone away") || has("Invalid ODBC Handle");
}

std::string MaskDBConnectionString(std::string_view ConnectionString) {
    // The part after the first bar may use "|" as well as ";" between its fields, as
    // SplitConnectionString allows, so both are separators there. "db;u;pw|db2|u2|pw2" becomes
    // "db;u;*****|db2|u2|*****".
    const size_t bar = ConnectionString.find('|');
    if (bar == std::string_view::npos) return MaskOne(ConnectionString, ";");
    return MaskOne(ConnectionString.substr(0, bar), ";") + "|" +
           MaskOne(ConnectionString.substr(bar + 1), ";|");
}

// ---- TDBConnection -------------------------------------------------------------

TDBConnection::TDBConnection(std::string_view BasePath, TDBType DefaultDBType) : DBType(DefaultDBType) {
    // Loads the default type's details so that DBDetails is usable before a connection string is
    // set. No driver object exists yet; SetConnectionString creates it.
    GetDBDetails(DBType, DBDetails);
    SetSQLiteBasePath(BasePath);
}

TDBConnection::~TDBConnection() = default;

TMySQLDatabase* TDBConnection::MySQL() const {
    // The cast is guarded by FInstanceDriver, which records what was really created, and not by
    // DBDriver. The result is null for another driver or before an object exists, and callers use
    // that to find the engine in charge.
    return FInstanceDriver == dbdMySQL ? static_cast<TMySQLDatabase*>(ConnectionInstance.get()) : nullptr;
}
TSQLiteDatabase* TDBConnection::SQLite() const {
    return FInstanceDriver == dbdSQLite ? static_cast<TSQLiteDatabase*>(ConnectionInstance.get()) : nullptr;
}
TFireBirdDatabase* TDBConnection::FireBird() const {
    return FInstanceDriver == dbdFireBird ? static_cast<TFireBirdDatabase*>(ConnectionInstance.get()) : nullptr;
}
THdbc* TDBConnection::ODBC() const {
    // Both ODBC drivers share one THdbc, so a change between them needs no new object.
    return FInstanceDriver == dbdODBC || FInstanceDriver == dbdUnicodeODBC
               ? static_cast<THdbc*>(ConnectionInstance.get())
               : nullptr;
}

void TDBConnection::SplitConnectionString(std::string_view Value, std::string& Primary,
                                          std::string& Backup) const {
    // Only the first bar parts primary from backup; later bars are field separators of the backup.
    // "a;b|c|d" gives primary "a;b" and backup "c;d". Without a bar the backup is empty.
    const size_t bar = Value.find('|');
    Primary = TrimmedPart(Value.substr(0, bar));
    Backup = bar == std::string_view::npos ? std::string() : TrimmedPart(Value.substr(bar + 1));
    if (!Backup.empty()) Backup = ReplaceString(Backup, "|", ";", ReplaceAllFlag);
}

void TDBConnection::SetConnectionString(std::string_view Value) {
    std::string primary, backup;
    SplitConnectionString(Value, primary, backup);
    // Fields count from 0: database, user, password, host, type, driver. The checks run before a
    // member is changed, so a rejected string leaves the earlier settings in force. The driver is
    // stored one higher than its enum value, with 0 meaning that DBDriver stays as it is.
    const int32_t driver = StrToNum(GetToken(primary, 5, ';'));
    if (driver < 0 || driver > DBDriverCount)
        throw EDatabaseError(SafeFormat("Unknown database driver %d", {driver}));
    const int32_t type = StrToNum(GetToken(primary, 4, ';'));
    const int32_t backupType = StrToNum(GetToken(backup, 4, ';'));
    // The backup's type is checked here as well, so a bad one shows up when the string is set and
    // not in the middle of a switch to the backup.
    if (type < 0 || type >= DBTypeCount || backupType < 0 || backupType >= DBTypeCount)
        throw EDatabaseError(SafeFormat("Unknown database type %d", {type < 0 || type >= DBTypeCount ? type : backupType}));
    const TDBDriver newDriver = driver != 0 ? static_cast<TDBDriver>(driver - 1) : DBDriver;
    // A driver's connection object cannot serve another driver: the pool
    // rebuilds the whole connection instead.
    if (ConnectionInstance) {
        // The two ODBC drivers count as one family because both work on a THdbc.
        const bool sameFamily = newDriver == FInstanceDriver ||
                                ((newDriver == dbdODBC || newDriver == dbdUnicodeODBC) &&
                                 (FInstanceDriver == dbdODBC || FInstanceDriver == dbdUnicodeODBC));
        if (!sameFamily) throw EDatabaseError("The connection string names another database driver");
    }
    FConnectionString = primary;
    FBackupConnectionString = backup;
    DBDriver = newDriver;
    if (!ConnectionInstance) {
        switch (DBDriver) {
        case dbdMySQL:
            ConnectionInstance = std::make_unique<TMySQLDatabase>();
            break;
        case dbdSQLite:
            ConnectionInstance = std::make_unique<TSQLiteDatabase>();
            break;
        case dbdFireBird:
            ConnectionInstance = std::make_unique<TFireBirdDatabase>();
            break;
        case dbdODBC:
        case dbdUnicodeODBC: {
            auto h = std::make_unique<THdbc>();
            h->InfoPrompt = 0;
            ConnectionInstance = std::move(h);
            break;
        }
        default:
            break;
        }
        // Fixed at creation and left alone afterwards, while DBDriver may still move between the
        // two ODBC drivers. A driver without an engine gets no object here, and OpenDriver reports
        // it.
        FInstanceDriver = DBDriver;
    }
    if (TMySQLDatabase* m = MySQL()) {
        m->KeepConnection = true;
        m->LoginPrompt = false;
    }
    // Goes back to the primary string even if the backup was active. This only fills in settings;
    // connecting is left to Open.
    ApplyConnectionString(false);
}

std::string TDBConnection::GetConnectionString() const {
    return FBackup ? FBackupConnectionString : FConnectionString;
}

void TDBConnection::ApplyConnectionString(bool UseBackup) {
    // Must be set first, because GetConnectionString reads it to choose the string.
    FBackup = UseBackup;
    const std::string active = GetConnectionString();
    const std::string database = GetToken(active, 0, ';');
    const std::string user = GetToken(active, 1, ';');
    const std::string password = CryptDBPassword(GetToken(active, 2, ';'), false);
    const std::string host = GetToken(active, 3, ';');
    const int32_t type = StrToNum(GetToken(active, 4, ';'));
    // Type 0 leaves DBType as it was, so after a switch the other string inherits the type in
    // force before.
    if (type > 0 && type < DBTypeCount) DBType = static_cast<TDBType>(type);
    // A native driver implies its own server type and overrides whatever the string says. Only for
    // the remaining drivers does field 4 count.
    if (DBDriver == dbdMySQL) DBType = dbtMySQL;
    else if (DBDriver == dbdSQLite) DBType = dbtSQLite;
    else if (DBDriver == dbdFireBird) DBType = dbtFireBird;
    // Has to follow the final choice of DBType: the ODBCCursors test below and the later quoting
    // of values read these details.
    GetDBDetails(DBType, DBDetails);

    if (TMySQLDatabase* m = MySQL()) {
        m->DatabaseName = database;
        m->SetUserName(user);
        m->SetPassword(password);
        m->SetHostName(host);
    } else if (TSQLiteDatabase* s = SQLite()) {
        s->Database = ReplaceString(database, "/", "\\", ReplaceAllFlag);
    } else if (TFireBirdDatabase* f = FireBird()) {
        f->DBFile = ReplaceString(database, "/", "\\", ReplaceAllFlag);
        f->User = user;
        f->Password = password;
    } else if (THdbc* h = ODBC()) {
        if (DBDetails.ODBCCursors) h->CursorLib = 1;
        h->DataSource = database;
        h->UserName = user;
        h->Password = password;
        // Cleared first so that attributes of the string used before do not carry over when the
        // new one has none.
        h->Attributes.Clear();
        // "dsn?a=1&b=2" gives the data source "dsn" and two attribute lines, "a=1" and "b=2".
        const size_t q = database.find('?');
        if (q != std::string::npos) {
            h->DataSource = database.substr(0, q);
            // Every attribute is taken whole, the last one to its final character.
            h->Attributes.SetText(ReplaceString(database.substr(q + 1), "&", "\r\n", ReplaceAllFlag));
        }
    }
}

void TDBConnection::OpenDriver() {
    switch (DBDriver) {
    case dbdMySQL:
        if (TMySQLDatabase* m = MySQL()) m->SetConnected(true);
        break;
    case dbdSQLite:
        if (TSQLiteDatabase* s = SQLite()) s->Connect();
        break;
    case dbdFireBird:
        if (TFireBirdDatabase* f = FireBird()) f->Connect();
        break;
    case dbdODBC:
    case dbdUnicodeODBC:
        if (THdbc* h = ODBC()) {
            // Set at each opening, since DBDriver may have changed between the two ODBC drivers
            // while the THdbc stayed the same.
            h->UseUnicode = DBDriver == dbdUnicodeODBC;
            h->Connect();
        }
        break;
    default:
        // No engine carries it here; a silent success would hide that.
        throw EDatabaseError("No database engine for this driver (Oracle)");
    }
}

// First says whether the other connection string may still be tried. The reopening done by
// SwitchConnection passes false, so one call tries at most two strings and cannot bounce between
// them.
void TDBConnection::Open(bool First) {
    if (LogLevelIs(3))
        WriteDatabaseLog(SafeFormat("Opening new connection (%s)", {MaskDBConnectionString(GetConnectionString())}));
    try {
        OpenDriver();
        // ReloadNeeded measures the age of a backup connection from this moment.
        OpenTime = Now();
    } catch (const Exception&) {
        // When no switch is possible the driver's own error goes on to the caller. After a
        // successful switch the nested Open has already set OpenTime and checked the server's
        // name, so nothing is left to do here.
        if (!SwitchConnection(First)) throw;
        return;
    }
    // A MySQL or MariaDB server reached through ODBC with the default type
    // would get neither MagicQuotes nor the dialect's quoting in the SQL
    // guard, and a backslash in a literal would end it early. The server's
    // own name decides instead.
    if (DBType == dbtDefault) {
        if (THdbc* h = ODBC()) {
            const std::string dbms = LowerCase(h->DBMSName());
            if (dbms.find("mysql") != std::string::npos || dbms.find("mariadb") != std::string::npos) {
                DBType = dbtMySQL;
                GetDBDetails(DBType, DBDetails);
                if (LogLevelIs(3)) WriteDatabaseLog("ODBC data source is " + dbms + ": MySQL rules apply");
            }
        }
    }
}

// Returns false when nothing was tried. If the second attempt fails too, its error leaves from
// here in place of the first one, and FBackup stays switched, so the next Open(true) starts with
// that string.
bool TDBConnection::SwitchConnection(bool First) {
    if (!First) return false;
    const std::string& other = FBackup ? FConnectionString : FBackupConnectionString;
    if (other.empty()) return false;
    const char* msg = FBackup ? "Backup DB connection failed, trying the primary connection."
                              : "Primary DB connection failed, trying the backup connection.";
    if (LogLevelIs(3)) WriteDatabaseLog(msg);
    WriteErrorLog(msg);
    // Closed while the failed string is still active, so that the log line names the right
    // connection.
    Close();
    ApplyConnectionString(!FBackup);
    Open(false);
    return true;
}

// The settings and the driver object stay, so Open can connect again without a new
// SetConnectionString.
void TDBConnection::Close() {
    if (LogLevelIs(3))
        WriteDatabaseLog(SafeFormat("Closing connection (%s)", {MaskDBConnectionString(GetConnectionString())}));
    if (TMySQLDatabase* m = MySQL()) m->SetConnected(false);
    else if (TSQLiteDatabase* s = SQLite()) s->Disconnect();
    else if (TFireBirdDatabase* f = FireBird()) f->Disconnect();
    else if (THdbc* h = ODBC()) h->Disconnect();
}

bool TDBConnection::GetConnected() const {
    if (TMySQLDatabase* m = MySQL()) return m->Connected();
    if (TSQLiteDatabase* s = SQLite()) return s->Connected;
    if (TFireBirdDatabase* f = FireBird()) return f->Connected();
    if (THdbc* h = ODBC()) return h->Connected();
    return false;
}

bool TDBConnection::ReloadNeeded(std::string_view Connection) const {
    std::string primary, backup;
    SplitConnectionString(Connection, primary, backup);
    // The strings are compared after splitting, so outer blanks, or "|" in place of ";" within the
    // backup, do not force a reload.
    if (primary != FConnectionString || backup != FBackupConnectionString) {
        if (LogLevelIs(3))
            WriteDatabaseLog(SafeFormat("Reload is needded because (%s<>%s) or (%s<>%s)",
                                        {MaskDBConnectionString(primary), MaskDBConnectionString(FConnectionString),
                                         MaskDBConnectionString(backup),
                                         MaskDBConnectionString(FBackupConnectionString)}));
        return true;
    }
    // Now() counts in days, so the difference is turned into milliseconds: half a day is
    // 43,200,000 ms. Only a backup connection ages; one on the primary string has no time limit
    // here. A rebuilt connection starts with the primary again.
    if (FBackup && OpenTime != 0 && (Now() - OpenTime) * MSecsPerDay > BackupLifetimeMs) {
        if (LogLevelIs(3))
            WriteDatabaseLog(SafeFormat("Reload is needded because backup connection was used longer than %u ms.",
                                        {BackupLifetimeMs}));
        return true;
    }
    return false;
}

// Maps MySQL's error 1213 to 1 and everything else, other drivers included, to -1. It does not
// pass on the driver's number.
int32_t TDBConnection::ErrNo() const {
    if (DBDriver == dbdMySQL)
        if (TMySQLDatabase* m = MySQL())
            if (m->ErrNo() == 1213) return 1;
    return -1;
}

// ---- TDBQuery ------------------------------------------------------------------

TDBQuery::~TDBQuery() = default;

// The dataset points at the connection's driver object and does not own it, so the connection must
// outlive the query's use of it.
void TDBQuery::CreateQueryInstance() {
    if (!Connection) throw EDatabaseError("The query has no connection");
    switch (Connection->DBDriver) {
    case dbdMySQL: {
        auto q = std::make_unique<TMySQLDataset>();
        q->Database = Connection->MySQL();
        QueryInstance = std::move(q);
        break;
    }
    case dbdSQLite: {
        auto q = std::make_unique<TSQLiteQuery>();
        q->Connection = Connection->SQLite();
        QueryInstance = std::move(q);
        break;
    }
    case dbdFireBird: {
        auto q = std::make_unique<TFireBirdQuery>();
        q->SetDatabase(Connection->FireBird());
        QueryInstance = std::move(q);
        break;
    }
    case dbdODBC:
    case dbdUnicodeODBC: {
        auto q = std::make_unique<TOEQuery>();
        q->Hdbc = Connection->ODBC();
        QueryInstance = std::move(q);
        break;
    }
    default:
        throw EDatabaseError("No database engine for this driver (Oracle)");
    }
}

TDBDataSet& TDBQuery::Instance() {
    // Built on first use and then kept. A Connection with another driver assigned afterwards would
    // not change the dataset, although the casts elsewhere go by the connection's driver.
    if (!QueryInstance) CreateQueryInstance();
    return *QueryInstance;
}

TAnsiStringList& TDBQuery::SQL() { return Instance().SQL(); }

TFields& TDBQuery::Fields() { return Instance().Fields(); }

void TDBQuery::RunStatement(bool Open) {
    TDBDataSet& q = Instance();
    switch (Connection->DBDriver) {
    case dbdFireBird:
        // FireBird runs through ExecSQL whether or not a result set is asked for; Open makes no
        // difference here.
        q.ExecSQL();
        break;
    case dbdODBC:
    case dbdUnicodeODBC:
        // Set before each run, because the dataset outlives a change between the two ODBC drivers.
        static_cast<TOEQuery&>(q).UseUnicode = Connection->DBDriver == dbdUnicodeODBC;
        [[fallthrough]];
    default:
        if (Open) q.Open();
        else q.ExecSQL();
        break;
    }
    // Reached only when the run did not throw, so after a failure FAffectedRows still holds the
    // count of an earlier statement.
    FAffectedRows = q.RowsAffected();
}

void TDBQuery::ExecSQL(bool Open, bool IsPrepared) {
    TDBDataSet& q = Instance();
    // Prepare has already applied these rewrites to the text, so a prepared statement must skip
    // them.
    if (!IsPrepared) {
        std::string text = q.SQL().Text();
        const std::string original = text;
        if (Connection->DBType == dbtOracle) text = ApplyOracleEmptyStringRule(text);
        if (SQLTypesProcessing) text = ProcessSQLTypes(text, Connection->DBType);
        // The list is written only if a rewrite changed something. The new text replaces the
        // caller's, so a second run starts from the rewritten statement.
        if (text != original) q.SQL().SetText(text);
    }
    NextCallCount = 0;
    NotEmpty = false;
    const int32_t level = GetDatabaseLogLevel();
    const bool trace = level == 1 || level == 3;
    const uint32_t start = trace || PerformanceLogEnabled(0) ? GetTickCount() : 0;
    try {
        // Read before the run, because afterwards a failed statement could no longer tell a
        // connection that broke from one that was never open.
        const bool wasConnected = Connection->GetConnected();
        if (trace) WriteDatabaseLog(SafeFormat("(%d)->%s", {Id(), q.SQL().Text()}));
        // The error is kept so that it can be thrown again after reconnecting, and the work below
        // happens outside the inner handler. If reconnecting fails, that newer error is the one
        // logged and thrown.
        std::exception_ptr lost;
        try {
            RunStatement(Open);
        } catch (const EDatabaseError& e) {
            if (!DriverSaysConnectionLost(e, *Connection)) throw;
            // A connection that was not open before the run has nothing to
            // come back to: the failure is the caller's. Nor has an open
            // transaction: the server rolled it back, and running on over a
            // new connection would let a commit report half of it as done.
            if (!wasConnected || InTransaction) throw;
            lost = std::current_exception();
        }
        if (lost) {
            Connection->Close();
            Connection->Open(true);
            // The server may have applied a change before the connection
            // went: running it again could insert a row twice. The new
            // connection serves the caller's next statement.
            if (!ChangesNothing(q.SQL().Text())) std::rethrow_exception(lost);
            // Runs once more without the inner handler: a second loss goes straight to the caller.
            RunStatement(Open);
        }
        if (trace || PerformanceLogEnabled(0)) {
            // Unsigned subtraction stays right when the tick counter wraps once: a start of
            // 0xFFFFFFF0 and an end of 0x10 give 32 ms.
            const uint32_t elapsed = GetTickCount() - start;
            if (trace) {
                const double seconds = elapsed / 1000.0;
                // One star per second of run time, so slow statements stand out in the log: 400 ms
                // gives none, 2500 ms gives two and 3500 ms gives four. The cap keeps the line
                // short.
                int32_t stars = static_cast<int32_t>(std::nearbyint(seconds));  // halves to even
                if (stars > 100) stars = 100;
                WriteDatabaseLog(SafeFormat("%s [%u ms]", {std::string(static_cast<size_t>(stars), '*'), elapsed}));
            }
            if (PerformanceLogEnabled(0)) LogPerformance(elapsed, q.SQL().Text(), false);
        }
    } catch (const Exception& e) {
        if (level >= 1 && level <= 3) WriteDatabaseLog(std::string(e.what()) + " " + q.SQL().Text());
        throw;
    }
}

bool TDBQuery::ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count, TDBStatementText Text,
                         const void* Context) {
    // A false result asks the caller to send the statement as text through ExecSQL. The type
    // rewrites and the Oracle rule work on that text, so connections that need them cannot use
    // bound values.
    if (!Connection || SQLTypesProcessing || Connection->DBType == dbtOracle) return false;
    const int32_t level = GetDatabaseLogLevel();
    // Traces and logs quote the statement's text: that path writes them.
    if ((level >= 1 && level <= 3) || PerformanceLogEnabled(0)) return false;
    // A literal gives back a text's own bytes only where the quoting agrees
    // with the server's reading of a backslash.
    const bool mySQL = Connection->DBDriver == dbdMySQL;
    if (!mySQL && Connection->DBDriver != dbdSQLite) return false;
    // MySQL is accepted only with MagicQuotes on and SQLite only with it off.
    if (Connection->DBDetails.MagicQuotes != mySQL) return false;
    // The statement's text would cut a text at a NUL and run its line
    // breaks through the SQL list as CR LF.
    for (size_t k = 0; k < Count; ++k)
        if (Values[k].IsText && HoldsNulOrLineBreak(Values[k].Text)) return false;
    if (!IsChange(SQL)) return false;
    TDBDataSet& q = Instance();
    const bool wasConnected = Connection->GetConnected();
    NextCallCount = 0;
    NotEmpty = false;
    bool ran;
    try {
        // The driver may decline as well by returning false, which is passed on. The casts hold
        // because only these two drivers get past the checks above.
        ran = mySQL ? static_cast<TMySQLDataset&>(q).ExecBound(SQL, Values, Count)
                    : static_cast<TSQLiteQuery&>(q).ExecBound(SQL, Values, Count, Text, Context);
    } catch (const EDatabaseError& e) {
        // As ExecSQL: a change is never run twice; the connection is made
        // anew for the next statement when that is safe.
        if (DriverSaysConnectionLost(e, *Connection) && wasConnected && !InTransaction) {
            // Reconnecting serves only later statements; the error is still thrown below, so the
            // caller learns that the outcome of this change is unknown.
            Connection->Close();
            Connection->Open(true);
        }
        throw;
    }
    if (ran) FAffectedRows = q.RowsAffected();
    return ran;
}

bool TDBQuery::OpenBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count) {
    if (!Connection || SQLTypesProcessing || Connection->DBType == dbtOracle) return false;
    const int32_t level = GetDatabaseLogLevel();
    // Traces and logs quote the statement's text: that path writes them.
    if ((level >= 1 && level <= 3) || PerformanceLogEnabled(0)) return false;
    // The MySQL driver reads a bound column otherwise than a text result.
    if (Connection->DBDriver != dbdSQLite || Connection->DBDetails.MagicQuotes) return false;
    for (size_t k = 0; k < Count; ++k)
        if (Values[k].IsText && HoldsNulOrLineBreak(Values[k].Text)) return false;
    // Only plain selects without a parameter among their result columns are accepted. A query
    // starting with another word, "with" for example, goes back to the caller to be sent as text.
    if (!FirstWordIs(SQL, {"select"}) || ParameterInResultColumns(SQL)) return false;
    auto& q = static_cast<TSQLiteQuery&>(Instance());
    // The run open before may still quote the copies: it goes first.
    q.Close();
    // The SQL and values are copied into members because BoundText builds the statement's text
    // from them later, through the pointer to this query handed to the driver. They must stay
    // unchanged while this run is open.
    FBoundSQL = SQL;
    FBoundValues.resize(Count);
    for (size_t k = 0; k < Count; ++k) {
        FBoundValues[k].IsText = Values[k].IsText;
        FBoundValues[k].Int = Values[k].Int;
        // assign writes into the string already there, so repeated queries can reuse its memory.
        FBoundValues[k].Text.assign(Values[k].Text);
    }
    const bool wasConnected = Connection->GetConnected();
    NextCallCount = 0;
    NotEmpty = false;
    bool ran;
    try {
        ran = q.OpenBound(SQL, Values, Count, &TDBQuery::BoundText, this);
    } catch (const EDatabaseError& e) {
        // All three conditions have to hold for a retry: the driver reports a loss, the connection
        // was open before, and no transaction was running. The second attempt is not guarded, so
        // its error goes to the caller.
        if (!DriverSaysConnectionLost(e, *Connection) || !wasConnected || InTransaction) throw;
        // As ExecSQL: a SELECT changes nothing and runs again.
        Connection->Close();
        Connection->Open(true);
        ran = q.OpenBound(SQL, Values, Count, &TDBQuery::BoundText, this);
    }
    if (ran) FAffectedRows = q.RowsAffected();
    return ran;
}

std::string TDBQuery::BoundText(const void* Context) {
    auto* query = static_cast<TDBQuery*>(const_cast<void*>(Context));
    // A format of the statement with each "?" as "%s", so the text is made
    // as a builder's FormatSQL makes it.
    std::string templ;
    templ.reserve(query->FBoundSQL.size() + 8);
    // Each "?" becomes a slot, so their number must match the bound values. Percent signs are
    // doubled to survive formatting: "b = ? AND c % 2 = 1" becomes "b = %s AND c %% 2 = 1", and
    // the value 5 gives "b = 5 AND c % 2 = 1".
    for (const char c : query->FBoundSQL) {
        if (c == '?') templ += "%s";
        else if (c == '%') templ += "%%";
        else templ += c;
    }
    std::vector<std::string> texts;
    texts.reserve(query->FBoundValues.size());
    // Texts are quoted and escaped by the connection's dialect, numbers written bare. The list is
    // complete before args is built from it, so its strings do not move afterwards.
    for (const TBoundCopy& v : query->FBoundValues)
        texts.push_back(v.IsText ? "'" + EscapeDBString(v.Text, query->Connection->DBDetails, false) + "'"
                                 : Int64ToStrA(v.Int));
    std::vector<TVarRec> args;
    args.reserve(texts.size());
    for (const std::string& t : texts) args.emplace_back(t);
    // The text is also left in the query's SQL list, so SQL() shows the statement that was bound.
    // This is why the const of Context is cast away.
    query->SQL().SetText(SafeFormat(templ, args.data(), args.size()));
    return query->SQL().Text();
}

void TDBQuery::Close() {
    // A query that never made a dataset has nothing to close, and none is created just for that.
    if (!QueryInstance) return;
    try {
        QueryInstance->Close();
    } catch (const Exception& e) {
        // Written without looking at the log level here, unlike the normal close. The counters are
        // not reset on this path, as the error leaves first.
        WriteDatabaseLog(SafeFormat("Query.Close(%d) (EXCEPTION %s, NEXT called %d times, SurelyNotEmpty=%d ),",
                                    {Id(), std::string(e.what()), NextCallCount, NotEmpty ? 1 : 0}));
        throw;
    }
    if (LogLevelIs(3))
        WriteDatabaseLog(SafeFormat("Query.Close(%d) (NEXT called %d times, SurelyNotEmpty=%d ),",
                                    {Id(), NextCallCount, NotEmpty ? 1 : 0}));
    NextCallCount = 0;
    NotEmpty = false;
}

bool TDBQuery::Eof() {
    const bool eof = Instance().Eof();
    // Remembers that a row was seen; the flag is only reported in the log lines of Close.
    if (!eof) NotEmpty = true;
    return eof;
}

void TDBQuery::Next() {
    Instance().Next();
    ++NextCallCount;
}

void TDBQuery::MoveBy(int32_t Index) { Instance().MoveBy(Index); }

TField& TDBQuery::FieldByName(std::string_view FieldName) { return Fields().FieldByName(FieldName); }

TField& TDBQuery::FieldByIndex(int32_t Index) { return Fields().Fields(Index); }

std::string TDBQuery::FieldUTF8ByName(std::string_view FieldName) { return FieldByName(FieldName).AsString(); }

std::string TDBQuery::FieldUTF8ByIndex(int32_t Index) { return FieldByIndex(Index).AsString(); }

TDateTime TDBQuery::FieldDateTimeByName(std::string_view FieldName) {
    TField& f = FieldByName(FieldName);
    const TDBType t = Connection->DBType;
    // For these types the driver's own date conversion is used; for the others the column is read
    // as text and parsed. The choice goes by DBType, so an ODBC connection to one of these servers
    // takes the first way too.
    if (t == dbtOracle || t == dbtMySQL || t == dbtFireBird) return f.AsDateTime();
    return ParseDBDateTime(f.AsString());
}

TDateTime TDBQuery::FieldDateTimeByIndex(int32_t Index) {
    TField& f = FieldByIndex(Index);
    const TDBDriver d = Connection->DBDriver;
    // Here the driver decides and not the server type: both ODBC drivers convert the value
    // themselves, the rest go through text.
    if (d == dbdODBC || d == dbdUnicodeODBC) return f.AsDateTime();
    return ParseDBDateTime(f.AsString());
}

// Which: 0 begin, 1 commit, 2 rollback.
bool TDBQuery::RunTransactionStatement(const char* MySQLText, const char* SQLiteText, int Which) {
    // MySQL and SQLite get a statement sent through ExecSQL, FireBird and ODBC a call on their own
    // objects. In both cases the query's SQL text is overwritten or cleared, so a caller must set
    // its statement after this.
    bool result = false;
    switch (Connection->DBDriver) {
    case dbdMySQL:
        SQL().SetText(MySQLText);
        break;
    case dbdSQLite:
        SQL().SetText(SQLiteText);
        break;
    case dbdFireBird: {
        // An empty list makes the Count test below skip ExecSQL, since the call here does the
        // whole job. Errors of these calls reach the caller, while those of a text statement turn
        // into a false result.
        SQL().Clear();
        auto& fb = static_cast<TFireBirdQuery&>(Instance());
        if (Which == 0) fb.StartTransaction();
        else if (Which == 1) fb.Commit();
        else fb.Rollback();
        result = true;
        break;
    }
    case dbdODBC:
    case dbdUnicodeODBC: {
        SQL().Clear();
        THdbc* h = Connection->ODBC();
        if (Which == 0) h->StartTransact();
        else if (Which == 1) h->Commit();
        else h->Rollback();
        result = true;
        break;
    }
    default:
        return false;
    }
    if (SQL().Count() > 0) {
        try {
            ExecSQL(false);
            result = true;
        } catch (const Exception&) {
            // Reported by the result; the trace already has the error.
        }
    }
    return result;
}

bool TDBQuery::BeginTransaction() {
    const bool ok = RunTransactionStatement("START TRANSACTION", "BEGIN", 0);
    // Set only on success, because ExecSQL and the bound runs refuse to reconnect while it is
    // true. If the connection is lost during the begin itself, ExecSQL reconnects but does not
    // repeat the statement, and the result is false.
    if (ok) InTransaction = true;
    return ok;
}

bool TDBQuery::Commit() {
    const bool ok = RunTransactionStatement("COMMIT", "COMMIT", 1);
    // The flag is still true while COMMIT runs, so a connection lost at that moment is not
    // reopened. After a failure it stays true until a later Commit succeeds or Rollback is called.
    if (ok) InTransaction = false;
    return ok;
}

void TDBQuery::Rollback() {
    // Cleared first, unlike in Commit. If the connection turns out to be lost, ExecSQL may then
    // reconnect for the next statement, without sending ROLLBACK again.
    InTransaction = false;
    RunTransactionStatement("ROLLBACK", "ROLLBACK", 2);
}

void TDBQuery::Prepare() {
    TDBDataSet& q = Instance();
    std::string text = q.SQL().Text();
    // The same rewrites in the same order as in ExecSQL. Run the statement with IsPrepared set, or
    // they are applied a second time.
    if (Connection->DBType == dbtOracle) text = ApplyOracleEmptyStringRule(text);
    if (SQLTypesProcessing) text = ProcessSQLTypes(text, Connection->DBType);
    q.SQL().SetText(text);
    // This check has to come before the cast, which assumes an ODBC dataset. The SQL text has been
    // rewritten by then even if the call throws.
    if (!Connection->IsPrepareSupported()) throw EDatabaseError("Prepare is not supported");
    static_cast<TOEQuery&>(q).Prepare();
}

void TDBQuery::BindString(std::string_view ParamName, std::string_view Value) {
    // Only ODBC datasets can bind by name; the dynamic cast yields null for the others, and they
    // get an error.
    auto* q = dynamic_cast<TOEQuery*>(&Instance());
    if (!q) throw EDatabaseError("Prepare is not supported");
    q->SetParamString(ParamName, Value);
    if (LogLevelIs(1, 3))
        WriteDatabaseLog(SafeFormat("Bind(%s)->%s", {std::string(ParamName), std::string(Value)}));
}

void TDBQuery::BindInt(std::string_view ParamName, int32_t Value) {
    auto* q = dynamic_cast<TOEQuery*>(&Instance());
    if (!q) throw EDatabaseError("Prepare is not supported");
    q->SetParamInt(ParamName, Value);
    if (LogLevelIs(1, 3)) WriteDatabaseLog(SafeFormat("Bind(%s)->%d", {std::string(ParamName), Value}));
}

void TDBQuery::BindInt64(std::string_view ParamName, int64_t Value) {
    auto* q = dynamic_cast<TOEQuery*>(&Instance());
    if (!q) throw EDatabaseError("Prepare is not supported");
    // The value goes to the driver as decimal text, where BindInt hands over a number.
    q->SetParamString(ParamName, Int64ToStrA(Value));
    if (LogLevelIs(1, 3)) WriteDatabaseLog(SafeFormat("Bind(%s)->%d", {std::string(ParamName), Value}));
}

void TDBQuery::SetForwardOnlyCursorType() {
    // Has no effect until the dataset exists, so SQL() or another member that creates it must have
    // been used before.
    if (!QueryInstance) return;
    if (auto* q = dynamic_cast<TOEQuery*>(QueryInstance.get())) {
        try {
            q->SetForwardOnlyCursor();
        } catch (const Exception&) {
            // Drivers that cannot switch cursors keep their default.
        }
    }
}

bool TDBQuery::ExportToCSV(std::string_view FileName, char Separator) {
    // With no row left, no file is written, not even the header.
    if (Eof()) return false;
    TFields& fields = Fields();
    std::string out;
    // Names and values are each followed by the separator, the last one too, so columns id and
    // name give the header "id;name;" when the separator is ";".
    for (int32_t i = 0; i < fields.Count(); ++i) out += fields[i].FieldName() + Separator;
    out += "\r\n";
    // Starts at the current row, not at the first, and leaves the query at its end. The whole text
    // is gathered in memory before it is saved.
    while (!Eof()) {
        for (int32_t i = 0; i < fields.Count(); ++i) out += QuoteCSVValue(fields[i].AsString(), Separator) + Separator;
        out += "\r\n";
        Next();
    }
    SaveStringToFile(out, FileName, false, false, false, false);
    return false;
}

} // namespace corvane
