#include "groupware/CalendarDB.h"

#include <exception>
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
std::string& LastError() {
    static std::string s;
    return s;
}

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

bool ExecDBSQL(std::string_view SQL, TDBQuery* Query, std::string_view ConnectionString) {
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
                SetQuerySQL(*query, SQL);
                query->ExecSQL(/*Open=*/false);
                ok = true;
            } catch (const std::exception& e) {
                LogDBError(e.what(), SQL);
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (taken) ReleaseDBQuery(query);
    return ok;
}

int32_t WriteResultHeader(TDBQuery& Query, TAnsiStrings& List) {
    TFields& fields = Query.Fields();
    const int32_t count = fields.Count();
    if (count == 0) return count;
    std::string line;
    for (int32_t i = 0; i < count; ++i) {
        line += fields[i].FieldName();
        line += '&';
    }
    List.Add(std::move(line));
    return count;
}

void WriteResultRow(TDBQuery& Query, TAnsiStrings* List, int32_t FieldCount, TResultRowContext* Context,
                    std::string* Row, bool DropRepeated) {
    if (Row) Row->clear();
    if (FieldCount <= 0) return;
    std::string line;
    std::string encoded;
    for (int32_t i = 0; i < FieldCount; ++i) {
        URLEncode(Query.FieldUTF8ByIndex(i), /*SpaceAsPlus=*/false, encoded);
        line += encoded;
        line += '&';
    }
    if (Context && Context->Callback) Context->Callback(*Context, Query, line);
    if (List) {
        const int32_t count = List->Count();
        if (DropRepeated && count > 0 && List->Get(count - 1) == line) return;
        if (Row) *Row = line;
        List->Add(std::move(line));
        return;
    }
    if (Row) *Row = std::move(line);
}

bool QueryToResult(std::string_view SQL, const TResultAttributes* Attributes, bool DropRepeated,
                   std::string& Result, TResultRowContext* Context) {
    TAnsiStringList own;
    TAnsiStrings& list = Context && Context->List ? *Context->List : own;
    bool ok = false;
    {
        TDBThreadSessionGuard session;
        TDBQuery* query = GetDefaultDBQuery();
        if (query) {
            const TResultAttributes* attributes = Attributes;
            std::string sql(SQL);
            if (attributes && !attributes->Order.empty()) {
                sql += " ORDER BY ";
                sql += attributes->Order;
            }
            const TDBType type = query->Connection->DBType;
            if (attributes && attributes->Limit != 0 && (type == dbtMySQL || type == dbtSQLite)) {
                sql += " LIMIT " + std::to_string(attributes->Index) + "," + std::to_string(attributes->Limit);
                attributes = nullptr;  // the database pages
            }
            try {
                SetQuerySQL(*query, sql);
                query->Open();
                const int32_t fieldCount = WriteResultHeader(*query, list);
                uint64_t seen = 0, written = 0;
                while (!query->Eof()) {
                    const bool take = !attributes || seen >= attributes->Index;
                    if (take && attributes && attributes->Limit != 0 && written >= attributes->Limit) break;
                    if (take) {
                        WriteResultRow(*query, &list, fieldCount, Context, nullptr, DropRepeated);
                        ++written;
                    }
                    ++seen;
                    query->Next();
                }
                ok = true;
            } catch (const std::exception& e) {
                LogDBError(e.what(), sql);
            }
            ReleaseDBQuery(query);
        }
    }
    Result = list.Text();
    return ok;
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
