#include "groupware/CalendarDB.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "groupware/CalendarCore.h"
#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/Threads.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBInterface.h"
#include "runtime/DBPlugin.h"
#include "runtime/DBQueryCache.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// A query's Tag holds its slot number; a dedicated query's is this.
constexpr int32_t DedicatedTag = -1;

struct TPoolSlot {
    TDBQuery* Query = nullptr;  // owned, with its connection
    bool InUse = false;
};

// Guarded by named lock 0.
TPoolSlot Slots[DBQueryPoolSlots];

std::mutex& LastErrorLock() {
    static std::mutex m;
    return m;
}
// Never destroyed: a library's end may close the pool after the static
// objects made since its start have gone.
std::string& LastError() {
    static std::string& s = *new std::string;
    return s;
}

std::atomic<TGroupwareConnectionOpenHook> ConnectionOpenHook{nullptr};

int32_t PoolSize() {
    const int32_t n = MailSettings().GroupwareQueryPoolSize;
    return n < 0 ? 0 : n > DBQueryPoolSlots ? DBQueryPoolSlots : n;
}

std::string ConfiguredConnectionString() { return MailSettings().GroupwareConnectionString.Str(); }

// A new query with a new connection on Connection (not opened); nullptr
// when the string cannot be applied.
TDBQuery* NewGroupwareQuery(std::string_view Connection, int32_t Tag) {
    try {
        auto connection = std::make_unique<TDBConnection>(GetConfigPath(), GroupwareDBType());
        connection->DBDetails = GroupwareDBDetails();
        connection->SetConnectionString(Connection);
        auto query = std::make_unique<TDBQuery>();
        query->Connection = connection.release();
        query->Tag = Tag;
        return query.release();
    } catch (const std::exception& e) {
        LogDBError(e.what());
        return nullptr;
    }
}

void FreeSlot(int32_t Slot, std::string_view Tag) {
    TNamedLockGuard lock(0, Tag);
    Slots[Slot].InUse = false;
}

// The statement as one line of the query's SQL list: setting it as text
// would cut it at line breaks, and the lines would be joined again with
// CR LF, changing a value that holds a bare CR or LF.
void SetQuerySQL(TDBQuery& Query, std::string_view SQL) {
    TAnsiStringList& list = Query.SQL();
    list.Clear();
    list.Add(std::string(SQL));
}

} // namespace

TDBQuery* GetDBQuery(bool Dedicated, std::string_view ConnectionString) {
    const std::string connection =
        ConnectionString.empty() ? ConfiguredConnectionString() : std::string(ConnectionString);
    if (connection.empty()) return nullptr;

    int32_t slot = -1;
    if (!Dedicated) {
        const int32_t n = PoolSize();
        TNamedLockGuard lock(0, "CalendarDB_119");
        for (int32_t i = 0; i < n; ++i)
            if (!Slots[i].InUse) {
                Slots[i].InUse = true;
                slot = i;
                break;
            }
    }

    TDBQuery* query = nullptr;
    if (slot >= 0) {
        query = Slots[slot].Query;
        if (query && query->Connection->ReloadNeeded(connection)) {
            {
                TNamedLockGuard lock(0, "CalendarDB_159");
                Slots[slot].Query = nullptr;
            }
            TDBQueryCache::FreeQuery(query);
            query = nullptr;
        }
        if (!query) {
            query = NewGroupwareQuery(connection, slot);
            if (!query) {
                FreeSlot(slot, "CalendarDB_167");
                return nullptr;
            }
            TNamedLockGuard lock(0, "CalendarDB_170");
            Slots[slot].Query = query;
        }
    } else {
        query = NewGroupwareQuery(connection, DedicatedTag);
        if (!query) return nullptr;
    }

    if (!query->Connection->Connected()) {
        try {
            query->Connection->Open(true);
            if (const TGroupwareConnectionOpenHook hook = ConnectionOpenHook.load()) {
                try {
                    hook(*query->Connection);
                } catch (const std::exception&) {
                    // Not used without the host's settings: opened afresh next time.
                    try {
                        query->Connection->Close();
                    } catch (const std::exception&) {
                    }
                    throw;
                }
            }
        } catch (const std::exception& e) {
            LogDBError(e.what());
            // The slot keeps its query object; its connection opens again
            // for the next user.
            if (slot >= 0) FreeSlot(slot, "CalendarDB_181");
            else TDBQueryCache::FreeQuery(query);
            return nullptr;
        }
        if (connection == ConfiguredConnectionString())
            SetGroupwareDBType(query->Connection->DBType, query->Connection->DBDetails);
    }
    return query;
}

void SetGroupwareConnectionOpenHook(TGroupwareConnectionOpenHook Hook) { ConnectionOpenHook.store(Hook); }

TDBQuery* GetDefaultDBQuery() { return GetDBQuery(false, {}); }

void ReleaseDBQuery(TDBQuery*& Query) {
    if (!Query) return;
    const int32_t slot = Query->Tag;
    try {
        Query->Close();
    } catch (const std::exception&) {
        // A connection in an unknown state: the next user of the slot
        // rebuilds it.
        if (slot != DedicatedTag && Query->Connection) {
            try {
                Query->Connection->SetConnectionString("");
            } catch (const std::exception&) {
                // Rebuilt all the same: the strings no longer match.
            }
        }
    }
    bool kept = false;
    {
        TNamedLockGuard lock(0, "CalendarDB_207");
        if (slot >= 0 && slot < DBQueryPoolSlots && Slots[slot].Query == Query && Query->Connection) {
            Slots[slot].InUse = false;
            kept = true;
        }
    }
    if (!kept) TDBQueryCache::FreeQuery(Query);
    Query = nullptr;
}

TDBQuery* OpenDBQuery(std::string_view SQL, TDBQuery* Query) {
    TDBQuery* query = Query ? Query : GetDefaultDBQuery();
    if (!query) return nullptr;
    bool rows = false;
    try {
        SetQuerySQL(*query, SQL);
        query->Open();
        rows = !query->Eof();
    } catch (const std::exception& e) {
        LogDBError(e.what(), SQL);
    }
    if (Query || rows) return query;
    ReleaseDBQuery(query);
    return nullptr;
}

namespace {

// Runs a change on Query, or on a query taken for it (pooled, or dedicated
// to ConnectionString), inside the thread's database session. Run raises
// the database's error; Text gives the statement for its log line.
template <typename TRun, typename TText>
bool RunDBChange(TDBQuery* Query, std::string_view ConnectionString, const TRun& Run, const TText& Text) {
    TDBThreadSessionGuard session;
    TDBQuery* query = Query;
    bool taken = false;
    bool ok = false;
    try {
        if (!query) {
            query = ConnectionString.empty() ? GetDefaultDBQuery()
                                             : GetDBQuery(true, ConnectionString.substr(0, 255));
            taken = true;
        }
        if (query) {
            try {
                Run(*query);
                ok = true;
            } catch (const std::exception& e) {
                LogDBError(e.what(), Text(*query));
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (taken) ReleaseDBQuery(query);
    return ok;
}

} // namespace

bool ExecDBSQL(std::string_view SQL, TDBQuery* Query, std::string_view ConnectionString) {
    return RunDBChange(
        Query, ConnectionString,
        [SQL](TDBQuery& Q) {
            SetQuerySQL(Q, SQL);
            Q.ExecSQL(/*Open=*/false);
        },
        [SQL](TDBQuery&) { return SQL; });
}

bool ExecDBInsert(const TRowInsert& Insert, TDBQuery* Query) {
    return RunDBChange(
        Query, {},
        [&Insert](TDBQuery& Q) {
            // A failure's message quotes the statement as the SQL list gives
            // it back, as it would had the text run.
            const TDBStatementText text = [](const void* Context) {
                const auto* c = static_cast<const std::pair<const TRowInsert*, TDBQuery*>*>(Context);
                SetQuerySQL(*c->second, c->first->Text());
                return c->second->SQL().Text();
            };
            const std::pair<const TRowInsert*, TDBQuery*> context{&Insert, &Q};
            if (Q.ExecBound(Insert.BoundSQL, Insert.Bound.data(), Insert.Bound.size(), text, &context)) return;
            SetQuerySQL(Q, Insert.Text());
            Q.ExecSQL(/*Open=*/false);
        },
        [&Insert](TDBQuery&) { return Insert.Text(); });
}

namespace {

// The header line: each field name and "&".
bool FormatResultHeader(TDBQuery& Query, int32_t& Count, std::string& Line) {
    TFields& fields = Query.Fields();
    Count = fields.Count();
    Line.clear();
    // Sized once: a table's header runs to some hundreds of bytes, which
    // grown by appends would be allocated anew several times per query.
    size_t size = 0;
    for (int32_t i = 0; i < Count; ++i) size += fields[i].FieldName().size() + 1;
    Line.reserve(size);
    for (int32_t i = 0; i < Count; ++i) {
        Line += fields[i].FieldName();
        Line += '&';
    }
    return Count > 0;
}

// The current row: each value URL-encoded and "&", then the hook.
void FormatResultRow(TDBQuery& Query, int32_t FieldCount, TResultRowContext* Context, std::string& Line,
                     std::string& Encoded) {
    Line.clear();
    for (int32_t i = 0; i < FieldCount; ++i) {
        URLEncode(Query.FieldUTF8ByIndex(i), /*SpaceAsPlus=*/false, Encoded);
        Line += Encoded;
        Line += '&';
    }
    if (Context && Context->Callback) Context->Callback(*Context, Query, Line);
}

// Where result lines go: the caller's list, or straight into the text.
class TResultWriter {
public:
    TResultWriter(TAnsiStrings* List, std::string& Text) : FList(List), FText(Text) {}
    // False when DropRepeated and Line equals the last line.
    bool Add(std::string& Line, bool DropRepeated) {
        if (FList) {
            const int32_t count = FList->Count();
            if (DropRepeated && count > 0 && FList->Get(count - 1) == Line) return false;
            FList->Add(Line);
            return true;
        }
        if (DropRepeated && FHasLast && FLast == Line) return false;
        FText += Line;
        FText += "\r\n";
        if (DropRepeated) {
            FLast = Line;
            FHasLast = true;
        }
        return true;
    }

private:
    TAnsiStrings* FList;
    std::string& FText;
    std::string FLast;
    bool FHasLast = false;
};

} // namespace

int32_t WriteResultHeader(TDBQuery& Query, TAnsiStrings& List) {
    int32_t count = 0;
    std::string line;
    if (FormatResultHeader(Query, count, line)) List.Add(std::move(line));
    return count;
}

void WriteResultRow(TDBQuery& Query, TAnsiStrings* List, int32_t FieldCount, TResultRowContext* Context,
                    std::string* Row, bool DropRepeated) {
    if (Row) Row->clear();
    if (FieldCount <= 0) return;
    std::string line, encoded;
    FormatResultRow(Query, FieldCount, Context, line, encoded);
    if (List) {
        const int32_t count = List->Count();
        if (DropRepeated && count > 0 && List->Get(count - 1) == line) return;
        if (Row) *Row = line;
        List->Add(std::move(line));
        return;
    }
    if (Row) *Row = std::move(line);
}

namespace {

// A SELECT with its values bound, and the text it stands for (made only
// when the statement runs as text or fails).
struct TBoundSelect {
    const std::string& SQL;
    const TDBBoundValue* Values;
    size_t Count;
    const std::function<std::string()>& Text;
};

bool RunQueryToResult(std::string_view SQL, const TBoundSelect* Bound, const TResultAttributes* Attributes,
                      bool DropRepeated, std::string& Result, TResultRowContext* Context) {
    TAnsiStrings* const list = Context ? Context->List : nullptr;
    std::string text;
    TResultWriter writer(list, text);
    bool ok = false;
    {
        TDBThreadSessionGuard session;
        TDBQuery* query = GetDefaultDBQuery();
        if (query) {
            const TResultAttributes* attributes = Attributes;
            std::string sql;
            if (!Bound) {
                sql = SQL;
                if (attributes && !attributes->Order.empty()) {
                    sql += " ORDER BY ";
                    sql += attributes->Order;
                }
                const TDBType type = query->Connection->DBType;
                if (attributes && attributes->Limit != 0 && (type == dbtMySQL || type == dbtSQLite)) {
                    sql += " LIMIT " + std::to_string(attributes->Index) + "," + std::to_string(attributes->Limit);
                    attributes = nullptr;  // the database pages
                }
            }
            try {
                if (!Bound || !query->OpenBound(Bound->SQL, Bound->Values, Bound->Count)) {
                    if (Bound) sql = Bound->Text();
                    SetQuerySQL(*query, sql);
                    query->Open();
                }
                int32_t fieldCount = 0;
                std::string line, encoded;
                if (FormatResultHeader(*query, fieldCount, line)) writer.Add(line, /*DropRepeated=*/false);
                uint64_t seen = 0, written = 0;
                while (!query->Eof()) {
                    const bool take = !attributes || seen >= attributes->Index;
                    if (take && attributes && attributes->Limit != 0 && written >= attributes->Limit) break;
                    if (take && fieldCount > 0) {
                        FormatResultRow(*query, fieldCount, Context, line, encoded);
                        writer.Add(line, DropRepeated);
                        ++written;
                    }
                    ++seen;
                    query->Next();
                }
                ok = true;
            } catch (const std::exception& e) {
                if (Bound && sql.empty()) sql = Bound->Text();
                // The message and the statement only: C++ exceptions carry
                // no stack trace to log.
                LogDBError(e.what(), sql);
            }
            ReleaseDBQuery(query);
        }
    }
    Result = list ? list->Text() : std::move(text);
    return ok;
}

} // namespace

bool QueryToResult(std::string_view SQL, const TResultAttributes* Attributes, bool DropRepeated,
                   std::string& Result, TResultRowContext* Context) {
    return RunQueryToResult(SQL, nullptr, Attributes, DropRepeated, Result, Context);
}

bool QueryBoundToResult(const std::string& SQL, const TDBBoundValue* Values, size_t Count,
                        const std::function<std::string()>& Text, std::string& Result) {
    const TBoundSelect bound{SQL, Values, Count, Text};
    return RunQueryToResult({}, &bound, nullptr, false, Result, nullptr);
}

void LogDBError(std::string_view Message, std::string_view SQL) {
    if (Message.empty()) return;
    std::string text = "DB groupware ";
    text += Message;
    if (!SQL.empty()) {
        text += ", SQL: ";
        text += SQL;
    }
    {
        std::lock_guard<std::mutex> g(LastErrorLock());
        LastError() = text;
    }
    FileLog(GetCurrentThreadId(), ltError, "SYSTEM", text, 1, lfWholeText);
}

std::string GetLastDBError() {
    std::lock_guard<std::mutex> g(LastErrorLock());
    return LastError();
}

void CloseDBQueryPool() {
    {
        TNamedLockGuard lock(0, "CalendarDB_241");
        for (TPoolSlot& slot : Slots) {
            // FreeQuery swallows the errors of one slot.
            TDBQueryCache::FreeQuery(slot.Query);
            slot = TPoolSlot();
        }
    }
    std::lock_guard<std::mutex> g(LastErrorLock());
    LastError().clear();
}

} // namespace corvane
