#include "runtime/MySQLDB.h"

#include <mariadb/mysql.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "lib/LogHooks.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/SQLiteDB.h"

namespace corvane {

namespace {

struct TMySQLApi {
#define CORVANE_MYSQL_ENTRY(name) decltype(&::name) name = nullptr;
    CORVANE_MYSQL_ENTRY(mysql_init)
    CORVANE_MYSQL_ENTRY(mysql_options)
    CORVANE_MYSQL_ENTRY(mysql_real_connect)
    CORVANE_MYSQL_ENTRY(mysql_select_db)
    CORVANE_MYSQL_ENTRY(mysql_set_character_set)
    CORVANE_MYSQL_ENTRY(mysql_get_server_info)
    CORVANE_MYSQL_ENTRY(mysql_get_host_info)
    CORVANE_MYSQL_ENTRY(mysql_get_client_info)
    CORVANE_MYSQL_ENTRY(mysql_stat)
    CORVANE_MYSQL_ENTRY(mysql_close)
    CORVANE_MYSQL_ENTRY(mysql_query)
    CORVANE_MYSQL_ENTRY(mysql_affected_rows)
    CORVANE_MYSQL_ENTRY(mysql_insert_id)
    CORVANE_MYSQL_ENTRY(mysql_store_result)
    CORVANE_MYSQL_ENTRY(mysql_num_rows)
    CORVANE_MYSQL_ENTRY(mysql_num_fields)
    CORVANE_MYSQL_ENTRY(mysql_fetch_field_direct)
    CORVANE_MYSQL_ENTRY(mysql_data_seek)
    CORVANE_MYSQL_ENTRY(mysql_fetch_row)
    CORVANE_MYSQL_ENTRY(mysql_fetch_lengths)
    CORVANE_MYSQL_ENTRY(mysql_free_result)
    CORVANE_MYSQL_ENTRY(mysql_errno)
    CORVANE_MYSQL_ENTRY(mysql_error)
    CORVANE_MYSQL_ENTRY(mysql_thread_id)
    CORVANE_MYSQL_ENTRY(mysql_server_end)
    CORVANE_MYSQL_ENTRY(mysql_stmt_init)
    CORVANE_MYSQL_ENTRY(mysql_stmt_prepare)
    CORVANE_MYSQL_ENTRY(mysql_stmt_param_count)
    CORVANE_MYSQL_ENTRY(mysql_stmt_field_count)
    CORVANE_MYSQL_ENTRY(mysql_stmt_bind_param)
    CORVANE_MYSQL_ENTRY(mysql_stmt_execute)
    CORVANE_MYSQL_ENTRY(mysql_stmt_affected_rows)
    CORVANE_MYSQL_ENTRY(mysql_stmt_insert_id)
    CORVANE_MYSQL_ENTRY(mysql_stmt_errno)
    CORVANE_MYSQL_ENTRY(mysql_stmt_error)
    CORVANE_MYSQL_ENTRY(mysql_stmt_close)
#undef CORVANE_MYSQL_ENTRY
};

std::mutex LoadLock;
HMODULE Library = 0;
TMySQLApi Api;
// Set on every new connection. "utf8mb4" rather than the 3-byte "utf8":
// characters beyond the Basic Multilingual Plane (emoji in a contact's name)
// would otherwise be refused or stored as "?".
const char* const CharacterSet = "utf8mb4";
// Seconds a connect waits for a server that does not answer.
const unsigned int ConnectTimeoutSeconds = 15;

const TMySQLApi& My() { return Api; }
MYSQL* H(void* p) { return static_cast<MYSQL*>(p); }
MYSQL_RES* R(void* p) { return static_cast<MYSQL_RES*>(p); }
MYSQL_STMT* StmtOf(void* p) { return static_cast<MYSQL_STMT*>(p); }

// How many prepared statements a connection keeps.
constexpr size_t StatementCacheSize = 32;

// Whether the library offers everything a prepared run needs.
bool HasPreparedStatements() {
    const TMySQLApi& a = My();
    return a.mysql_stmt_init && a.mysql_stmt_prepare && a.mysql_stmt_param_count && a.mysql_stmt_field_count &&
           a.mysql_stmt_bind_param && a.mysql_stmt_execute && a.mysql_stmt_affected_rows && a.mysql_stmt_insert_id &&
           a.mysql_stmt_errno && a.mysql_stmt_error && a.mysql_stmt_close;
}

// A change without a result: only these run prepared.
bool IsPreparedChange(std::string_view Key) {
    size_t end = 0;
    while (end < Key.size() && ((Key[end] >= 'a' && Key[end] <= 'z') || (Key[end] >= 'A' && Key[end] <= 'Z'))) ++end;
    const std::string_view word = Key.substr(0, end);
    for (const char* w : {"insert", "replace", "update", "delete"})
        if (SameText(word, w)) return true;
    return false;
}

// Client error numbers (2000 and up, MariaDB's 5000 and up) are the
// client's own: the connection itself is in doubt.
bool IsClientError(unsigned int ErrNo) { return ErrNo >= 2000; }

// Field kinds of a result column.
enum TMySQLKind : int32_t { mkNone, mkFloat, mkInt, mkDateTime, mkInt64, mkDate, mkTime, mkString };

TMySQLKind KindOf(int type) {
    switch (type) {
    case 0: case 4: case 5: return mkFloat;
    case 1: case 2: case 3: case 9: return mkInt;
    case 7: case 12: return mkDateTime;
    case 8: case 246: return mkInt64;
    case 10: return mkDate;
    case 11: return mkTime;
    case 247: case 248: case 252: case 253: case 254: return mkString;
    default: return mkNone;
    }
}

int64_t SlotSize(TMySQLKind k, unsigned long maxLength) {
    switch (k) {
    case mkInt: return 4;
    case mkString: return static_cast<int64_t>(maxLength) + 1;
    case mkNone: return 0;
    default: return 8;
    }
}

int32_t Digits(const std::string& s, size_t from, size_t count) {
    return StrToNum(CopyA(s, static_cast<int32_t>(from), static_cast<int32_t>(count)));
}

TDateTime DatePart(const std::string& s) {
    const int32_t y = Digits(s, 1, 4), m = Digits(s, 6, 2), d = Digits(s, 9, 2);
    TDateTime r = 0;
    if (y != 0 && m != 0 && d != 0 && TryEncodeDate(uint16_t(y), uint16_t(m), uint16_t(d), r)) return r;
    return 0;
}

TDateTime TimePart(const std::string& s, size_t from) {
    TDateTime r = 0;
    TryEncodeTime(uint16_t(Digits(s, from, 2)), uint16_t(Digits(s, from + 3, 2)), uint16_t(Digits(s, from + 6, 2)), 0,
                  r);
    return r;
}

TDBVariant Convert(TMySQLKind k, bool isUnsigned, const char* p, unsigned long len, unsigned long maxLength) {
    if (!p) return TDBVariant::Null();
    const std::string s(p, len);
    switch (k) {
    case mkFloat: {
        if (s.empty()) return TDBVariant::FromFloat(0);
        std::string t = s;
        for (char& c : t)
            if (!(c == '+' || c == '-' || (c >= '0' && c <= '9') || c == 'E' || c == 'e')) c = '.';
        return TDBVariant::FromFloat(StrToFloatSafe(t));
    }
    case mkInt:
        if (isUnsigned) return TDBVariant::FromInt(static_cast<uint32_t>(StrToInt64Num(s)));
        return TDBVariant::FromInt(StrToNum(s));
    case mkInt64:
        if (isUnsigned) {
            // The number reading rule stops at the signed maximum: the
            // server's text of an unsigned column is plain digits, read whole
            // (Int keeps the value's bits, the text and float forms its value).
            uint64_t v = 0;
            const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (error == std::errc() && end == s.data() + s.size()) return TDBVariant::FromUnsigned(v);
        }
        return TDBVariant::FromInt(StrToInt64Num(s));
    case mkDateTime: {
        if (s.empty()) return TDBVariant::FromDateTime(0);
        const TDateTime d = DatePart(s), t = TimePart(s, 12);
        return TDBVariant::FromDateTime(d >= 0 ? d + t : d - t);
    }
    case mkDate:
        return TDBVariant::FromDateTime(s.empty() ? 0 : DatePart(s));
    case mkTime:
        return TDBVariant::FromDateTime(s.empty() ? 0 : TimePart(s, 1));
    case mkString:
        if (s.empty()) {
            TDBVariant v;
            v.EmptyText = true;
            return v;
        }
        return TDBVariant::FromString(s.substr(0, maxLength));
    default:
        return TDBVariant::Null();
    }
}

template <typename F>
bool Bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(GetProcAddress(Library, name));
    return slot != nullptr;
}

// B as Text, a text in the connection's character set; Length holds its
// length for the run.
void BindMySQLText(MYSQL_BIND& B, std::string_view Text, unsigned long& Length) {
    std::memset(&B, 0, sizeof B);
    Length = static_cast<unsigned long>(Text.size());
    B.buffer_type = MYSQL_TYPE_STRING;
    B.buffer = const_cast<char*>(Text.data());
    B.buffer_length = Length;
    B.length = &Length;
}

} // namespace

bool LoadMySQLLibrary() {
    std::lock_guard<std::mutex> guard(LoadLock);
    if (Library != 0) return true;
    Library = LoadLibrary("libmysql.dll");
    if (Library == 0) {
        WriteErrorLog("Cannot load one of libraries: libmysql.dll/libmysql.dll/libmysql.dll");
        return false;
    }
    TMySQLApi& a = Api;
#define CORVANE_BIND(name) Bind(a.name, #name);
    CORVANE_BIND(mysql_init)
    CORVANE_BIND(mysql_options)
    CORVANE_BIND(mysql_real_connect)
    CORVANE_BIND(mysql_select_db)
    CORVANE_BIND(mysql_set_character_set)
    CORVANE_BIND(mysql_get_server_info)
    CORVANE_BIND(mysql_get_host_info)
    CORVANE_BIND(mysql_get_client_info)
    CORVANE_BIND(mysql_stat)
    CORVANE_BIND(mysql_close)
    CORVANE_BIND(mysql_query)
    CORVANE_BIND(mysql_affected_rows)
    CORVANE_BIND(mysql_insert_id)
    CORVANE_BIND(mysql_store_result)
    CORVANE_BIND(mysql_num_rows)
    CORVANE_BIND(mysql_num_fields)
    CORVANE_BIND(mysql_fetch_field_direct)
    CORVANE_BIND(mysql_data_seek)
    CORVANE_BIND(mysql_fetch_row)
    CORVANE_BIND(mysql_fetch_lengths)
    CORVANE_BIND(mysql_free_result)
    CORVANE_BIND(mysql_errno)
    CORVANE_BIND(mysql_error)
    CORVANE_BIND(mysql_thread_id)
    CORVANE_BIND(mysql_server_end)
    CORVANE_BIND(mysql_stmt_init)
    CORVANE_BIND(mysql_stmt_prepare)
    CORVANE_BIND(mysql_stmt_param_count)
    CORVANE_BIND(mysql_stmt_field_count)
    CORVANE_BIND(mysql_stmt_bind_param)
    CORVANE_BIND(mysql_stmt_execute)
    CORVANE_BIND(mysql_stmt_affected_rows)
    CORVANE_BIND(mysql_stmt_insert_id)
    CORVANE_BIND(mysql_stmt_errno)
    CORVANE_BIND(mysql_stmt_error)
    CORVANE_BIND(mysql_stmt_close)
#undef CORVANE_BIND
    // A library that lacks an entry the driver calls is as good as missing.
    if (!a.mysql_init || !a.mysql_real_connect || !a.mysql_select_db || !a.mysql_close || !a.mysql_query ||
        !a.mysql_store_result || !a.mysql_fetch_row || !a.mysql_fetch_lengths || !a.mysql_free_result ||
        !a.mysql_errno || !a.mysql_error || !a.mysql_num_rows || !a.mysql_num_fields ||
        !a.mysql_fetch_field_direct || !a.mysql_data_seek || !a.mysql_affected_rows || !a.mysql_insert_id ||
        !a.mysql_get_server_info || !a.mysql_get_host_info) {
        WriteErrorLog("Cannot load one of libraries: libmysql.dll/libmysql.dll/libmysql.dll");
        FreeLibrary(Library);
        Library = 0;
        Api = TMySQLApi();
        return false;
    }
    return true;
}

void UnloadMySQLLibrary() {
    std::lock_guard<std::mutex> guard(LoadLock);
    if (Library == 0) return;
    if (Api.mysql_server_end) Api.mysql_server_end();
    FreeLibrary(Library);
    Library = 0;
    Api = TMySQLApi();
}

// ---- TDatabase ---------------------------------------------------------------

void TDatabase::SetConnected(bool Value) {
    if (Value == FConnected) return;
    if (Value) {
        FConnected = false;
        DoConnect();
    } else {
        DoDisconnect();
    }
    FConnected = Value;
}

// ---- TMySQLDatabase ----------------------------------------------------------

TMySQLDatabase::~TMySQLDatabase() { DoDisconnect(); }

std::string TMySQLDatabase::ClientInfo() const {
    if (!LoadMySQLLibrary() || !My().mysql_get_client_info) return std::string();
    return My().mysql_get_client_info();
}

std::string TMySQLDatabase::ServerStatus() const {
    if (!FMYSQL || !My().mysql_stat) return std::string();
    const char* s = My().mysql_stat(H(FMYSQL));
    return s ? s : "";
}

int32_t TMySQLDatabase::ErrNo() const {
    if (!FMYSQL) return -1;
    if (FStatementErrNo != 0) return FStatementErrNo;
    return static_cast<int32_t>(My().mysql_errno(H(FMYSQL)));
}

uint64_t TMySQLDatabase::ThreadId() const {
    if (!FMYSQL || !My().mysql_thread_id) return 0;
    return My().mysql_thread_id(H(FMYSQL));
}

void TMySQLDatabase::RaiseMySQLError(const std::string& Pattern) const {
    if (!FMYSQL) throw EDatabaseError(Pattern);
    throw EDatabaseError(SafeFormat(Pattern, {std::string(My().mysql_error(H(FMYSQL)))}));
}

TMySQLDatabase::TConnectTarget TMySQLDatabase::ConnectTarget(std::string_view HostName) {
    TConnectTarget t;
    const std::string host(HostName);
    // A socket (or pipe) is a path: a name with a backslash or one that
    // starts with "/"; it carries no port.
    if (host.find('\\') != std::string::npos || (!host.empty() && host[0] == '/')) {
        t.Socket = ToOsPath(host);
        return t;
    }
    const size_t colon = host.find(':');
    if (colon == std::string::npos) {
        t.Host = host;
    } else if (host.find(':', colon + 1) != std::string::npos && host[0] != '[') {
        t.Host = host;  // a bare IPv6 address
    } else {
        t.Host = host.substr(0, colon);
        if (t.Host.size() >= 2 && t.Host.front() == '[' && t.Host.back() == ']')
            t.Host = t.Host.substr(1, t.Host.size() - 2);
        t.Port = static_cast<uint32_t>(StrToNum(host.substr(colon + 1)));
        if (host[0] == '[') {
            const size_t close = host.find(']');
            t.Host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            const size_t pc = close == std::string::npos ? std::string::npos : host.find(':', close);
            t.Port = pc == std::string::npos ? 0 : static_cast<uint32_t>(StrToNum(host.substr(pc + 1)));
        }
    }
    return t;
}

void TMySQLDatabase::DoConnect() {
    if (FMYSQL) DoDisconnect();
    InternalConnect();
    SelectDatabase();
}

void TMySQLDatabase::InternalConnect() {
    const std::string hostName = HostName(), user = UserName();
    if (GetDatabaseLogLevel() == 3)
        WriteDatabaseLog(SafeFormat("Mysql Internal Connect (%s,%s,%s)", {hostName, user, std::string("*****")}));
    if (!LoadMySQLLibrary()) throw EDatabaseError("MySQL client library not found");
    const TConnectTarget target = ConnectTarget(hostName);
    if (!FMYSQL) FMYSQL = My().mysql_init(nullptr);
    if (!FMYSQL) throw EDatabaseError("Server connect failed: out of memory");
    if (My().mysql_options) My().mysql_options(H(FMYSQL), MYSQL_OPT_CONNECT_TIMEOUT, &ConnectTimeoutSeconds);
    const std::string password = Password();
    if (!My().mysql_real_connect(H(FMYSQL), target.Host.empty() ? nullptr : target.Host.c_str(), user.c_str(),
                                 password.c_str(), nullptr, target.Port,
                                 target.Socket.empty() ? nullptr : target.Socket.c_str(), 0)) {
        const std::string msg = My().mysql_error(H(FMYSQL));
        My().mysql_close(H(FMYSQL));
        FMYSQL = nullptr;
        throw EDatabaseError(SafeFormat("Server connect failed: %s", {msg}));
    }
    FServerInfo = My().mysql_get_server_info(H(FMYSQL));
    FHostInfo = My().mysql_get_host_info(H(FMYSQL));
    // A connection left on another character set would store what it cannot
    // carry as "?": it fails instead.
    if (My().mysql_set_character_set && My().mysql_set_character_set(H(FMYSQL), CharacterSet) != 0) {
        const std::string msg = My().mysql_error(H(FMYSQL));
        DoDisconnect();
        throw EDatabaseError(SafeFormat("Server connect failed: character set %s: %s", {std::string(CharacterSet), msg}));
    }
}

void TMySQLDatabase::SelectDatabase() {
    if (!FMYSQL) return;
    if (My().mysql_select_db(H(FMYSQL), DatabaseName.c_str()) != 0) {
        const std::string msg = My().mysql_error(H(FMYSQL));
        DoDisconnect();
        throw EDatabaseError(SafeFormat("failed to select database: %s", {msg}));
    }
}

void TMySQLDatabase::DropStatements() {
    for (TCachedStatement& e : FStatements) My().mysql_stmt_close(StmtOf(e.Stmt));
    FStatements.clear();
}

size_t TMySQLDatabase::KeptStatement(std::string Key, size_t ParamCount) {
    for (size_t k = 0; k < FStatements.size(); ++k)
        if (FStatements[k].Key == Key) return k;
    MYSQL_STMT* stmt = My().mysql_stmt_init(H(FMYSQL));
    if (!stmt) return FStatements.size();
    if (My().mysql_stmt_prepare(stmt, Key.data(), static_cast<unsigned long>(Key.size())) != 0 ||
        My().mysql_stmt_param_count(stmt) != ParamCount || My().mysql_stmt_field_count(stmt) != 0) {
        // Not preparable in this form (or the connection is in doubt):
        // the text runs as written and reports its own error.
        const unsigned int err = My().mysql_stmt_errno(stmt);
        My().mysql_stmt_close(stmt);
        if (IsClientError(err)) DropStatements();
        return FStatements.size();
    }
    if (FStatements.size() >= StatementCacheSize) {
        // The least recently used statement makes room.
        size_t victim = 0;
        for (size_t k = 1; k < FStatements.size(); ++k)
            if (FStatements[k].LastUse < FStatements[victim].LastUse) victim = k;
        My().mysql_stmt_close(StmtOf(FStatements[victim].Stmt));
        FStatements.erase(FStatements.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    FStatements.push_back({std::move(Key), stmt, 0});
    return FStatements.size() - 1;
}

void TMySQLDatabase::RunKeptStatement(size_t At, void* Binds, int64_t& AffectedRows, uint64_t& InsertID) {
    TCachedStatement& entry = FStatements[At];
    entry.LastUse = ++FStatementClock;
    MYSQL_STMT* stmt = StmtOf(entry.Stmt);
    const auto fail = [&](const char* Pattern) {
        // A statement that failed is prepared afresh next time; a lost
        // connection takes every kept statement with it.
        const unsigned int err = My().mysql_stmt_errno(stmt);
        const std::string msg = My().mysql_stmt_error(stmt);
        My().mysql_stmt_close(stmt);
        FStatements.erase(FStatements.begin() + static_cast<std::ptrdiff_t>(At));
        if (IsClientError(err)) DropStatements();
        FStatementErrNo = static_cast<int32_t>(err);
        throw EDatabaseError(SafeFormat(Pattern, {msg}));
    };
    if (My().mysql_stmt_bind_param(stmt, static_cast<MYSQL_BIND*>(Binds)) != 0) fail("Error executing query: %s");
    if (My().mysql_stmt_execute(stmt) != 0) fail("Error executing query: %s");
    AffectedRows = static_cast<int64_t>(My().mysql_stmt_affected_rows(stmt));
    InsertID = My().mysql_stmt_insert_id(stmt);
}

bool TMySQLDatabase::ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count,
                               int64_t& AffectedRows, uint64_t& InsertID) {
    FStatementErrNo = 0;
    if (!FMYSQL || !HasPreparedStatements() || !IsPreparedChange(SQL)) return false;
    // In NO_BACKSLASH_ESCAPES mode the statement's text would store a
    // value's backslashes doubled: that text runs instead.
    if ((H(FMYSQL)->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0) return false;
    const size_t at = KeptStatement(SQL, Count);
    if (at == FStatements.size()) return false;
    // Integers go as integers (a text would make the sum a double), texts
    // as texts in the connection's character set, as their literals would.
    std::vector<MYSQL_BIND> binds(Count);
    std::vector<unsigned long> lengths(Count);
    for (size_t k = 0; k < Count; ++k) {
        MYSQL_BIND& b = binds[k];
        if (Values[k].IsText) {
            BindMySQLText(b, Values[k].Text, lengths[k]);
        } else {
            std::memset(&b, 0, sizeof b);
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<int64_t*>(&Values[k].Int);
        }
    }
    RunKeptStatement(at, binds.data(), AffectedRows, InsertID);
    return true;
}

bool TMySQLDatabase::ExecPrepared(const std::string& SQL, int64_t& AffectedRows, uint64_t& InsertID) {
    FStatementErrNo = 0;
    if (!FMYSQL || !HasPreparedStatements()) return false;
    // In NO_BACKSLASH_ESCAPES mode a backslash is a text's own byte, and a
    // raw NUL cuts the text short: both run as written.
    if ((H(FMYSQL)->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0 || SQL.find('\0') != std::string::npos)
        return false;
    std::string key;
    std::vector<std::string> literals;
    if (!ParameteriseSQL(SQL, key, literals, /*MySQLQuoting=*/true) || !IsPreparedChange(key)) return false;
    const size_t at = KeptStatement(std::move(key), literals.size());
    if (at == FStatements.size()) return false;
    // Every value goes as a text in the connection's character set, as the
    // literal it stands for would.
    std::vector<MYSQL_BIND> binds(literals.size());
    std::vector<unsigned long> lengths(literals.size());
    for (size_t k = 0; k < literals.size(); ++k) BindMySQLText(binds[k], literals[k], lengths[k]);
    RunKeptStatement(at, binds.data(), AffectedRows, InsertID);
    return true;
}

void TMySQLDatabase::DoDisconnect() {
    FStatementErrNo = 0;
    // Statements belong to the server's session: a new connection prepares
    // its own.
    DropStatements();
    if (FMYSQL) {
        if (GetDatabaseLogLevel() == 3)
            WriteDatabaseLog(
                SafeFormat("Mysql Internal Disconnect (%s,%s,%s)", {HostName(), UserName(), std::string("*****")}));
        My().mysql_close(H(FMYSQL));
        FMYSQL = nullptr;
    }
    FServerInfo.clear();
    FHostInfo.clear();
}

// ---- TMySQLDataset -------------------------------------------------------------

TMySQLDataset::~TMySQLDataset() { Close(); }

void TMySQLDataset::ExecuteQuery() {
    if (!Database) throw EDatabaseError("Error database not attached");
    if (!Database->Handle()) throw EDatabaseError("Error executing query: not connected");
    Database->ClearStatementError();
    const std::string sql = FSQL.Text();
    if (My().mysql_query(H(Database->Handle()), sql.c_str()) != 0) Database->RaiseMySQLError("Error executing query: %s");
    FAffectedRows = static_cast<int64_t>(My().mysql_affected_rows(H(Database->Handle())));
    FLastInsertID = My().mysql_insert_id(H(Database->Handle()));
}

void TMySQLDataset::ExecSQL() {
    Close();
    // A change with texts in it runs prepared where it can (see the header).
    if (Database && Database->Handle() && Database->ExecPrepared(FSQL.Text(), FAffectedRows, FLastInsertID)) return;
    ExecuteQuery();
}

bool TMySQLDataset::ExecBound(const std::string& SQL, const TDBBoundValue* Values, size_t Count) {
    Close();
    if (!Database || !Database->Handle()) return false;
    return Database->ExecBound(SQL, Values, Count, FAffectedRows, FLastInsertID);
}

void TMySQLDataset::Open() {
    Close();
    if (!Database) throw EDatabaseError("Error database not attached");
    ExecuteQuery();
    MYSQL_RES* res = My().mysql_store_result(H(Database->Handle()));
    if (!res) Database->RaiseMySQLError("Error getting result set: %s");
    FMYSQLRES = res;
    try {
        FAffectedRows = static_cast<int64_t>(My().mysql_affected_rows(H(Database->Handle())));
        FCurrentRecord = -1;
        FLastGetRecord = -1;
        FSeekCount = 0;
        const unsigned int n = My().mysql_num_fields(res);
        int64_t size = 0;
        std::vector<std::unique_ptr<TField>> spare = std::move(FSpareFields);
        FSpareFields.clear();
        for (unsigned int i = 0; i < n; ++i) {
            const MYSQL_FIELD* f = My().mysql_fetch_field_direct(res, i);
            const TMySQLKind k = KindOf(f->type);
            size += SlotSize(k, f->max_length);
            if (size > 2147483647)
                throw EMySQLError(SafeFormat("SQL Record size too high (%d)! (Max. is 65535)", {size}));
            if (k == mkNone) continue;
            const std::string_view name = f->name ? std::string_view(f->name) : std::string_view();
            // The field in this place of the last result, when it has this
            // name: emptied by Close, it is what a new one would be.
            const size_t place = FColumnOfField.size();
            if (place < spare.size() && spare[place] && spare[place]->FieldName() == name) {
                FFields.Add(std::move(spare[place]));
            } else {
                FFields.Add(std::make_unique<TVariantField>(std::string(name)));
            }
            FColumnOfField.push_back(static_cast<int32_t>(i));
            FFieldTypes.push_back(k);
            FUnsigned.push_back((f->flags & UNSIGNED_FLAG) != 0);
        }
        FRecordSize = size;
        if (RecordCount() > 0) {
            FetchRow(0);
            FEof = false;
            FBof = true;
        } else {
            FEof = true;
            FBof = true;
        }
    } catch (...) {
        Close();
        throw;
    }
}

void TMySQLDataset::Close() {
    FCurrentRecord = -1;
    FLastGetRecord = -1;
    if (FMYSQLRES) My().mysql_free_result(R(FMYSQLRES));
    FMYSQLRES = nullptr;
    // The fields leave the data set as before, but are kept for the next
    // Open rather than destroyed; a second Close (Open closes first) keeps
    // those already kept.
    if (FFields.Count() > 0) {
        FSpareFields = FFields.TakeAll();
        // Their values go with the result, room and all: a pooled query
        // lies idle after Close, and a text column may hold megabytes.
        for (const std::unique_ptr<TField>& f : FSpareFields) static_cast<TVariantField&>(*f).Release();
    }
    FColumnOfField.clear();
    FFieldTypes.clear();
    FUnsigned.clear();
    FEof = true;
    FBof = true;
}

int32_t TMySQLDataset::RecordCount() const {
    if (!FMYSQLRES) return 0;
    return static_cast<int32_t>(My().mysql_num_rows(R(FMYSQLRES)));
}

void TMySQLDataset::FetchRow(int32_t Row) {
    MYSQL_RES* res = R(FMYSQLRES);
    if (Row != FLastGetRecord + 1) {
        My().mysql_data_seek(res, static_cast<my_ulonglong>(Row));
        ++FSeekCount;
    }
    MYSQL_ROW row = My().mysql_fetch_row(res);
    unsigned long* lengths = row ? My().mysql_fetch_lengths(res) : nullptr;
    if (!row || !lengths) Database->RaiseMySQLError("Error fetching row data: %s");
    for (size_t i = 0; i < FColumnOfField.size(); ++i) {
        const int32_t col = FColumnOfField[i];
        const MYSQL_FIELD* f = My().mysql_fetch_field_direct(res, static_cast<unsigned int>(col));
        static_cast<TVariantField&>(FFields.Fields(static_cast<int32_t>(i)))
            .SetValue(Convert(static_cast<TMySQLKind>(FFieldTypes[i]), FUnsigned[i], row[col], lengths[col],
                              f->max_length));
    }
    FLastGetRecord = Row;
    FCurrentRecord = Row;
}

void TMySQLDataset::Next() {
    if (!FMYSQLRES || FEof) return;
    if (FCurrentRecord < RecordCount() - 1) {
        FetchRow(FCurrentRecord + 1);
        FBof = false;
    } else {
        FEof = true;
    }
}

void TMySQLDataset::Prior() {
    if (!FMYSQLRES) return;
    if (FCurrentRecord > 0) {
        FetchRow(FCurrentRecord - 1);
        FEof = false;
    } else {
        FBof = true;
    }
}

void TMySQLDataset::First() {
    if (RecordCount() == 0) return;
    FetchRow(0);
    FEof = false;
    FBof = true;
}

void TMySQLDataset::Last() {
    const int32_t n = RecordCount();
    if (n == 0) return;
    FetchRow(n - 1);
    FEof = false;
}

int32_t TMySQLDataset::MoveBy(int32_t Distance) {
    const int32_t n = RecordCount();
    if (n == 0) return 0;
    int64_t target = int64_t(FCurrentRecord) + Distance;
    if (target >= n) {
        if (FCurrentRecord != n - 1) FetchRow(n - 1);
        FEof = true;
        return Distance;
    }
    if (target < 0) target = 0;
    if (target != FCurrentRecord) FetchRow(static_cast<int32_t>(target));
    FEof = false;
    return Distance;
}

int32_t TMySQLDataset::RecNo() const { return FMYSQLRES ? FCurrentRecord + 1 : 0; }

void TMySQLDataset::SetRecNo(int32_t Value) {
    if (Value < 1 || Value > RecordCount()) return;
    FetchRow(Value - 1);
    FEof = false;
}

} // namespace corvane
