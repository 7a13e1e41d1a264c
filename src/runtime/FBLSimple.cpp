/*
 * Runs SQL against Firebird through client functions looked up at run time instead of linked. A
 * connected database lends its handle to queries; ExecSQL then opens a transaction, prepares the
 * statement with one buffer per result column, executes it and fetches the first row. On each
 * fetch the client fills those buffers and the code converts them into field values. The function
 * table is shared by the whole process and must be loaded before a call goes through it. Check
 * turns a failed status into an exception and records its code for the thread.
 */
#include "runtime/FBLSimple.h"

#include <ibase.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "platform/ProcessIds.h"

namespace corvane {

// FHandle and FTransaction keep client handles as uint32_t; a platform whose handles were wider
// would fail to build here instead of losing their upper bits.
static_assert(sizeof(isc_db_handle) == sizeof(uint32_t), "handles are kept as 32-bit values");

namespace {

// Null until LoadFireBirdLibrary binds it. A new function needs a line here and a matching
// CORVANE_BIND line there; with only the first, its pointer stays null.
struct TFireBirdApi {
#define CORVANE_FB_ENTRY(name) decltype(&::name) name = nullptr;
    CORVANE_FB_ENTRY(isc_attach_database)
    CORVANE_FB_ENTRY(isc_detach_database)
    CORVANE_FB_ENTRY(isc_start_transaction)
    CORVANE_FB_ENTRY(isc_commit_transaction)
    CORVANE_FB_ENTRY(isc_rollback_transaction)
    CORVANE_FB_ENTRY(isc_dsql_allocate_statement)
    CORVANE_FB_ENTRY(isc_dsql_prepare)
    CORVANE_FB_ENTRY(isc_dsql_describe)
    CORVANE_FB_ENTRY(isc_dsql_execute)
    CORVANE_FB_ENTRY(isc_dsql_execute2)
    CORVANE_FB_ENTRY(isc_dsql_fetch)
    CORVANE_FB_ENTRY(isc_dsql_free_statement)
    CORVANE_FB_ENTRY(isc_dsql_sql_info)
    CORVANE_FB_ENTRY(isc_dsql_execute_immediate)
    CORVANE_FB_ENTRY(isc_open_blob2)
    CORVANE_FB_ENTRY(isc_get_segment)
    CORVANE_FB_ENTRY(isc_close_blob)
    CORVANE_FB_ENTRY(fb_interpret)
    CORVANE_FB_ENTRY(fb_shutdown)
#undef CORVANE_FB_ENTRY
};

std::mutex FbLoadLock;
// For a holder of FbLoadLock, nonzero means that the whole table is bound.
HMODULE FbLibrary = 0;
TFireBirdApi Api;

// Reads without the lock: callers come here after RequireLibrary, or with a connection that needed
// it, and a successful load isn't repeated.
const TFireBirdApi& Fb() { return Api; }

// The client leaves its timer and engine threads running; left to the library's own
// clean-up they end while the process is already tearing down, so they are joined here,
// before the other exit handlers run (waiting at most 10 s).
// A forked child inherits the handler but not the threads, so only the
// process that loaded the client shuts it down.
uint32_t LoadingProcess = 0;

void ShutDownClientAtExit() {
    if (Api.fb_shutdown && GetCurrentProcessId() == LoadingProcess) Api.fb_shutdown(10000, fb_shutrsn_exit_called);
}

constexpr unsigned short Dialect = 3;
// Days from the Firebird date origin (1858-11-17) to that of TDateTime.
constexpr int32_t DateShift = 15018;
// TDateTime holds the time as a fraction of a day, so noon, 432000000 units, divides to 0.5.
constexpr double TimeUnitsPerDay = 864000000.0;  // 1/10000 s

// fb_interpret writes one message per call and moves p to the next, so a status with two messages
// gives "first, second".
std::string StatusText(const ISC_STATUS* status) {
    std::string out;
    const ISC_STATUS* p = status;
    char buf[1024];
    while (Fb().fb_interpret(buf, sizeof buf, &p) > 0) {
        if (!out.empty()) out += ", ";
        out += buf;
    }
    return out.empty() ? std::string("Firebird error") : out;
}

// Written only by Check: a later success, or an error thrown without a client status such as a
// missing library, leaves the earlier code in place.
thread_local int32_t LastErrorCode = 0;

// Must run before the status array is reused, since the next client call overwrites it. A leading
// 1 with a nonzero code is an error; 1 followed by 0 is success.
void Check(const ISC_STATUS* status) {
    if (status[0] == 1 && status[1] != 0) {
        LastErrorCode = static_cast<int32_t>(status[1]);
        throw EFireBirdError(StatusText(status));
    }
}

void RequireLibrary() {
    if (!LoadFireBirdLibrary()) throw EFireBirdError("Firebird client library not found");
}

template <typename F>
bool Bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(GetProcAddress(FbLibrary, name));
    return slot != nullptr;
}

// Appends one attach parameter: tag byte, length byte, text. "UTF8" becomes the tag, 4 and four
// characters. One byte can't count past 255, so longer text is cut there; an empty value adds no
// item.
void AddDpbText(std::string& dpb, char tag, const std::string& value) {
    if (value.empty()) return;
    dpb += tag;
    dpb += static_cast<char>(value.size() > 255 ? 255 : value.size());
    dpb.append(value, 0, 255);
}

// Decodes a little-endian integer of len bytes, whatever the host's byte order. If the last byte
// has its top bit set, the missing upper bytes are filled with ones to keep the sign: FE FF gives
// 0xFFFE, then -2. A len of 8 is excluded because shifting by 64 bits is undefined; a len of 0
// gives 0.
int64_t InfoInt(const char* p, int len) {
    uint64_t v = 0;
    for (int i = 0; i < len; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    if (len > 0 && len < 8 && (static_cast<unsigned char>(p[len - 1]) & 0x80)) v |= ~uint64_t(0) << (8 * len);
    return static_cast<int64_t>(v);
}

} // namespace

int32_t LastFireBirdErrorCode() { return LastErrorCode; }

// A client that lacks even one of the listed functions counts as not loaded.
bool LoadFireBirdLibrary() {
    std::lock_guard<std::mutex> guard(FbLoadLock);
    if (FbLibrary != 0) return true;
    FbLibrary = LoadLibrary("fbclient.dll");
    bool ok = FbLibrary != 0;
    if (ok) {
        TFireBirdApi& a = Api;
#define CORVANE_BIND(name) ok &= Bind(a.name, #name);
        CORVANE_BIND(isc_attach_database)
        CORVANE_BIND(isc_detach_database)
        CORVANE_BIND(isc_start_transaction)
        CORVANE_BIND(isc_commit_transaction)
        CORVANE_BIND(isc_rollback_transaction)
        CORVANE_BIND(isc_dsql_allocate_statement)
        CORVANE_BIND(isc_dsql_prepare)
        CORVANE_BIND(isc_dsql_describe)
        CORVANE_BIND(isc_dsql_execute)
        CORVANE_BIND(isc_dsql_execute2)
        CORVANE_BIND(isc_dsql_fetch)
        CORVANE_BIND(isc_dsql_free_statement)
        CORVANE_BIND(isc_dsql_sql_info)
        CORVANE_BIND(isc_dsql_execute_immediate)
        CORVANE_BIND(isc_open_blob2)
        CORVANE_BIND(isc_get_segment)
        CORVANE_BIND(isc_close_blob)
        CORVANE_BIND(fb_interpret)
        CORVANE_BIND(fb_shutdown)
#undef CORVANE_BIND
        if (ok) {
            LoadingProcess = GetCurrentProcessId();
            // Exit handlers run in reverse order of registration, so registering after the load
            // puts this one ahead of those registered before it.
            static const bool registered = std::atexit(ShutDownClientAtExit) == 0;
            (void)registered;
        }
        if (!ok) {
            // Slots already bound point into the library being unloaded, so the table returns to
            // nulls together with the handle.
            FreeLibrary(FbLibrary);
            FbLibrary = 0;
            Api = TFireBirdApi();
        }
    }
    if (!ok) WriteErrorLog("Cannot load library: fbclient.dll");
    return ok;
}

void CreateFireBirdDatabase(std::string_view DBFile, std::string_view User, std::string_view Password) {
    RequireLibrary();
    const std::string path = ToOsPath(DBFile);
    // The values stand inside quoted SQL literals, so each single quote is doubled to remain part
    // of the text: it's becomes 'it''s'.
    const std::string sql = "CREATE DATABASE '" + ReplaceString(path, "'", "''", ReplaceAllFlag) + "' USER '" +
                            ReplaceString(User, "'", "''", ReplaceAllFlag) + "' PASSWORD '" +
                            ReplaceString(Password, "'", "''", ReplaceAllFlag) +
                            "' PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8";
    ISC_STATUS_ARRAY status;
    // There is no attachment to run under yet, so both handles go in as 0 and the client returns
    // the new database's handle in db.
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    Fb().isc_dsql_execute_immediate(status, &db, &tr, 0, sql.c_str(), Dialect, nullptr);
    Check(status);
    // Creation leaves the database attached, and db is the only copy of its handle.
    Fb().isc_detach_database(status, &db);
}

// ---- TFireBirdDatabase ---------------------------------------------------------

TFireBirdDatabase::~TFireBirdDatabase() {
    // An exception leaving a destructor would end the process, so a failed detach is only logged.
    try {
        Disconnect();
    } catch (const Exception& e) {
        WriteErrorLog(std::string("Firebird disconnect: ") + e.what());
    }
}

void TFireBirdDatabase::Connect() {
    if (FHandle) return;
    RequireLibrary();
    std::string dpb(1, static_cast<char>(isc_dpb_version1));
    AddDpbText(dpb, isc_dpb_user_name, User);
    AddDpbText(dpb, isc_dpb_password, Password);
    AddDpbText(dpb, isc_dpb_lc_ctype, "UTF8");
    const std::string path = OsFileName(DBFile, true);
    ISC_STATUS_ARRAY status;
    isc_db_handle db = 0;
    Fb().isc_attach_database(status, 0, path.c_str(), &db, static_cast<short>(dpb.size()), dpb.data());
    Check(status);
    // Stored only after Check, so a failed attach leaves the object unconnected and Connect can be
    // tried again.
    FHandle = db;
}

void TFireBirdDatabase::Disconnect() {
    if (!FHandle) return;
    ISC_STATUS_ARRAY status;
    isc_db_handle db = FHandle;
    // Cleared before the detach: if Check throws, the object already counts as disconnected and
    // the destructor won't detach the handle again.
    FHandle = 0;
    Fb().isc_detach_database(status, &db);
    Check(status);
}

// ---- TFireBirdQuery ------------------------------------------------------------

struct TFireBirdQuery::TStatement {
    isc_stmt_handle Handle = 0;
    std::vector<char> SqldaBuffer;
    // Points into SqldaBuffer and must be set again whenever that buffer is reassigned.
    XSQLDA* Out = nullptr;
    // The descriptor's sqldata pointers refer to these buffers and its sqlind pointers to Nulls,
    // so neither may be resized once Prepare has bound them.
    std::vector<std::vector<char>> Data;
    std::vector<short> Nulls;
    int32_t Type = 0;
    bool HasCursor = false;
};

TFireBirdQuery::TFireBirdQuery() = default;

TFireBirdQuery::~TFireBirdQuery() {
    try {
        FreeStatement();
        // Uncommitted work is discarded. With a transaction open, the database object must still
        // exist here.
        if (FTransaction && FDatabase && FDatabase->Connected()) Rollback();
    } catch (const Exception& e) {
        WriteErrorLog(std::string("Firebird query: ") + e.what());
    }
}

// The pointer isn't owned. Change it only while no transaction is open, or Prepare would combine
// the new database's handle with the old one's transaction.
void TFireBirdQuery::SetDatabase(TFireBirdDatabase* Value) { FDatabase = Value; }

void TFireBirdQuery::StartTransaction() {
    if (FTransaction) return;
    if (!FDatabase || !FDatabase->Connected()) throw EFireBirdError("Database not connected");
    ISC_STATUS_ARRAY status;
    isc_tr_handle tr = 0;
    isc_db_handle db = *FDatabase->HandlePtr();
    Fb().isc_start_transaction(status, &tr, 1, &db, 0, nullptr);
    Check(status);
    FTransaction = tr;
}

void TFireBirdQuery::Commit() {
    if (!FTransaction) return;
    FreeStatement();
    ISC_STATUS_ARRAY status;
    isc_tr_handle tr = FTransaction;
    Fb().isc_commit_transaction(status, &tr);
    Check(status);
    // Cleared only after success, so a transaction whose commit failed can still be rolled back.
    FTransaction = 0;
}

void TFireBirdQuery::Rollback() {
    if (!FTransaction) return;
    FreeStatement();
    ISC_STATUS_ARRAY status;
    isc_tr_handle tr = FTransaction;
    // Cleared before the call, unlike in Commit, so the destructor doesn't repeat a rollback that
    // failed.
    FTransaction = 0;
    Fb().isc_rollback_transaction(status, &tr);
    Check(status);
}

// Drops the statement with its cursor and buffers. A client error here isn't raised, so Commit and
// Rollback still go on to end the transaction.
void TFireBirdQuery::FreeStatement() {
    if (!FStatement) return;
    if (FStatement->Handle && FbLibrary) {
        ISC_STATUS_ARRAY status;
        Fb().isc_dsql_free_statement(status, &FStatement->Handle, DSQL_drop);
    }
    FStatement.reset();
    FEof = true;
}

// Relies on StartTransaction having run, which supplies the transaction used for preparing.
void TFireBirdQuery::Prepare() {
    FreeStatement();
    FFields.Clear();
    FRow = 0;
    auto st = std::make_unique<TStatement>();
    ISC_STATUS_ARRAY status;
    isc_db_handle db = *FDatabase->HandlePtr();
    Fb().isc_dsql_allocate_statement(status, &db, &st->Handle);
    Check(status);
    // Handed over once the handle exists; if a later step throws, the next FreeStatement drops it.
    FStatement = std::move(st);
    TStatement& s = *FStatement;
    // sqln tells the client how many columns fit; sqld comes back with how many the statement has.
    auto allocate = [&s](short n) {
        s.SqldaBuffer.assign(XSQLDA_LENGTH(n), 0);
        s.Out = reinterpret_cast<XSQLDA*>(s.SqldaBuffer.data());
        s.Out->version = SQLDA_VERSION1;
        s.Out->sqln = n;
    };
    allocate(16);
    const std::string sql = FSQL.Text();
    isc_tr_handle tr = FTransaction;
    Fb().isc_dsql_prepare(status, &tr, &s.Handle, 0, sql.c_str(), Dialect, s.Out);
    Check(status);
    // With 20 result columns, sqld is 20 against room for 16, so a descriptor of 20 is allocated
    // and filled by describe, without preparing again.
    if (s.Out->sqld > s.Out->sqln) {
        const short n = s.Out->sqld;
        allocate(n);
        Fb().isc_dsql_describe(status, &s.Handle, Dialect, s.Out);
        Check(status);
    }
    char item = isc_info_sql_stmt_type;
    char info[16];
    Fb().isc_dsql_sql_info(status, &s.Handle, 1, &item, sizeof info, info);
    Check(status);
    // The reply is the item byte, a two-byte length and the value, hence offsets 1 and 3. Length
    // bytes 04 00 mean that four value bytes follow.
    if (info[0] == isc_info_sql_stmt_type) {
        const int len = static_cast<int>(InfoInt(info + 1, 2));
        s.Type = static_cast<int32_t>(InfoInt(info + 3, len));
    }
    s.HasCursor = s.Type == isc_info_sql_stmt_select || s.Type == isc_info_sql_stmt_select_for_upd;
    const short n = s.Out->sqld;
    s.Data.resize(static_cast<size_t>(n));
    s.Nulls.assign(static_cast<size_t>(n), 0);
    for (short i = 0; i < n; ++i) {
        XSQLVAR& v = s.Out->sqlvar[i];
        size_t size = static_cast<size_t>(v.sqllen);
        // sqllen leaves out the two-byte length in front of VARCHAR data: a sqllen of 10 needs 12
        // bytes, and the spare one below makes 13.
        if ((v.sqltype & ~1) == SQL_VARYING) size += 2;
        s.Data[static_cast<size_t>(i)].assign(size + 1, 0);
        v.sqldata = s.Data[static_cast<size_t>(i)].data();
        v.sqlind = &s.Nulls[static_cast<size_t>(i)];
        // The low bit is the null flag, which is why type tests mask it off with ~1.
        v.sqltype |= 1;  // every column may be null
        // An alias wins over the column's own name. Fields are added in column order, so Fetch can
        // pair field i with sqlvar[i].
        const std::string name = v.aliasname_length > 0 ? std::string(v.aliasname, static_cast<size_t>(v.aliasname_length))
                                                        : std::string(v.sqlname, static_cast<size_t>(v.sqlname_length));
        FFields.Add(std::make_unique<TFireBirdField>(name));
    }
}

void TFireBirdQuery::Execute() {
    TStatement& s = *FStatement;
    ISC_STATUS_ARRAY status;
    isc_tr_handle tr = FTransaction;
    // Cursor rows arrive later through Fetch. A statement with columns but no cursor delivers its
    // row during execution, into the buffers behind s.Out.
    if (s.HasCursor || s.Out->sqld == 0)
        Fb().isc_dsql_execute(status, &tr, &s.Handle, Dialect, nullptr);
    else
        Fb().isc_dsql_execute2(status, &tr, &s.Handle, Dialect, nullptr, s.Out);
    Check(status);
    FRowsAffected = 0;
    char item = isc_info_sql_records;
    char info[64];
    Fb().isc_dsql_sql_info(status, &s.Handle, 1, &item, sizeof info, info);
    if (status[0] == 1 && status[1] == 0 && info[0] == isc_info_sql_records) {
        const char* p = info + 3;
        while (*p != isc_info_end && p < info + sizeof info - 3) {
            const char kind = *p;
            const int len = static_cast<int>(InfoInt(p + 1, 2));
            const int64_t count = InfoInt(p + 3, len);
            // Other counts, such as rows selected, are left out: 2 inserted and 3 updated rows
            // give 5.
            if (kind == isc_info_req_insert_count || kind == isc_info_req_update_count ||
                kind == isc_info_req_delete_count)
                FRowsAffected += count;
            p += 3 + len;
        }
    }
}

bool TFireBirdQuery::Fetch() {
    TStatement& s = *FStatement;
    ISC_STATUS_ARRAY status;
    const ISC_STATUS rc = Fb().isc_dsql_fetch(status, &s.Handle, Dialect, s.Out);
    // 100 marks the end of the cursor, not an error. FRow and the fields stay on the last row
    // read.
    if (rc == 100) return false;
    Check(status);
    ++FRow;
    for (short i = 0; i < s.Out->sqld; ++i) {
        XSQLVAR& v = s.Out->sqlvar[i];
        auto& field = static_cast<TFireBirdField&>(FFields.Fields(i));
        if (*v.sqlind < 0) {
            field.Clear();
            continue;
        }
        const char* d = v.sqldata;
        double scale = 1;
        // A sqlscale of -2 gives 100, so a stored 12345 becomes 123.45.
        for (int k = 0; k < -v.sqlscale; ++k) scale *= 10;
        switch (v.sqltype & ~1) {
        case SQL_VARYING: {
            short len;
            std::memcpy(&len, d, 2);
            field.SetValue(TDBVariant::FromString(std::string(d + 2, static_cast<size_t>(len))));
            break;
        }
        case SQL_TEXT: {
            std::string t(d, static_cast<size_t>(v.sqllen));
            // CHAR values come padded to their declared width.
            while (!t.empty() && t.back() == ' ') t.pop_back();
            field.SetValue(TDBVariant::FromString(std::move(t)));
            break;
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            int64_t x = 0;
            if ((v.sqltype & ~1) == SQL_SHORT) {
                int16_t t;
                std::memcpy(&t, d, 2);
                x = t;
            } else if ((v.sqltype & ~1) == SQL_LONG) {
                int32_t t;
                std::memcpy(&t, d, 4);
                x = t;
            } else {
                std::memcpy(&x, d, 8);
            }
            if (v.sqlscale < 0) field.SetValue(TDBVariant::FromFloat(static_cast<double>(x) / scale));
            else field.SetValue(TDBVariant::FromInt(x));
            break;
        }
        case SQL_FLOAT: {
            float f;
            std::memcpy(&f, d, 4);
            field.SetValue(TDBVariant::FromFloat(f));
            break;
        }
        case SQL_DOUBLE:
        case SQL_D_FLOAT: {
            double f;
            std::memcpy(&f, d, 8);
            field.SetValue(TDBVariant::FromFloat(f));
            break;
        }
        case SQL_TIMESTAMP: {
            ISC_TIMESTAMP ts;
            std::memcpy(&ts, d, sizeof ts);
            const double day = static_cast<double>(ts.timestamp_date - DateShift);
            const double time = ts.timestamp_time / TimeUnitsPerDay;
            // Before day 0 the fraction is subtracted, because TDateTime reads it as a magnitude:
            // 06:00 on day -1 is -1.25, not -0.75.
            field.SetValue(TDBVariant::FromDateTime(day >= 0 ? day + time : day - time));
            break;
        }
        case SQL_TYPE_DATE: {
            ISC_DATE date;
            std::memcpy(&date, d, sizeof date);
            field.SetValue(TDBVariant::FromDateTime(static_cast<double>(date - DateShift)));
            break;
        }
        case SQL_TYPE_TIME: {
            ISC_TIME time;
            std::memcpy(&time, d, sizeof time);
            field.SetValue(TDBVariant::FromDateTime(time / TimeUnitsPerDay));
            break;
        }
        case SQL_BOOLEAN:
            field.SetValue(TDBVariant::FromInt(*d ? 1 : 0));
            break;
        case SQL_BLOB: {
            ISC_QUAD id;
            std::memcpy(&id, d, sizeof id);
            isc_db_handle db = *FDatabase->HandlePtr();
            isc_tr_handle tr = FTransaction;
            isc_blob_handle blob = 0;
            Fb().isc_open_blob2(status, &db, &tr, &blob, &id, 0, nullptr);
            Check(status);
            std::string text;
            char buf[8192];
            for (;;) {
                unsigned short got = 0;
                const ISC_STATUS r = Fb().isc_get_segment(status, &blob, &got, sizeof buf, buf);
                // isc_segment means that the buffer filled before the segment ended: a segment of
                // 20000 bytes arrives as 8192, 8192 and 3616.
                if (r != 0 && r != isc_segment) break;
                text.append(buf, got);
            }
            ISC_STATUS_ARRAY closeStatus;
            Fb().isc_close_blob(closeStatus, &blob);
            field.SetValue(TDBVariant::FromString(std::move(text)));
            break;
        }
        default:
            // Column types without a case above read as null.
            field.Clear();
            break;
        }
    }
    return true;
}

// Preparing needs the open transaction, and executing needs the buffers and type set by Prepare. A
// transaction that is already open is reused, while the previous statement is dropped.
void TFireBirdQuery::ExecSQL() {
    StartTransaction();
    Prepare();
    Execute();
    FEof = true;
    if (FStatement->HasCursor) {
        FEof = !Fetch();
    } else if (FStatement->Out->sqld > 0) {
        // A procedure's output row is the result's one row.
        FRow = 1;
        FEof = false;
    }
}

void TFireBirdQuery::Next() {
    if (FEof || !FStatement) return;
    // A result without a cursor has a single row, so stepping past it ends the result.
    if (!FStatement->HasCursor || !Fetch()) FEof = true;
}

int32_t TFireBirdQuery::MoveBy(int32_t Index) {
    if (!FStatement || !FStatement->HasCursor) return Index;
    const int32_t r = FRow;
    const int32_t target = r + Index;
    if (r != 1) {
        // Back to the first row: run the statement again.
        ISC_STATUS_ARRAY status;
        // DSQL_close ends the cursor but keeps the prepared statement and its buffers, so Execute
        // can run again without Prepare.
        Fb().isc_dsql_free_statement(status, &FStatement->Handle, DSQL_close);
        Check(status);
        FRow = 0;
        Execute();
        FEof = !Fetch();
    }
    // From row 3 an Index of 2 gives target 5: the rerun stands on row 1 and four steps follow. An
    // Index of -2 gives target 1 and no steps.
    for (int32_t i = 1; i < target && !FEof; ++i) Next();
    return Index;
}

void TFireBirdQuery::Close() {
    Commit();
    // Commit has already dropped the statement if a transaction was open; this covers the case
    // where none was.
    FreeStatement();
    FRow = 0;
}

} // namespace corvane
