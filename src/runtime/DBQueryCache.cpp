/*
 * Builds SQL statements from a template and typed arguments, runs them on a query, and keeps a
 * pool of queries that each own a connection. A caller takes a query with GetQuery, runs
 * statements on it through a TDBQueryBuilder or the General helpers, and gives it back with
 * CloseQuery; GetQueryWithoutCache and CloseQueryWithoutCache do the same without the pool. A
 * pooled query is listed in Available or in Used, both guarded by CS. The builder sends values
 * apart from the SQL where connection and template permit, and otherwise writes them into the text
 * as escaped literals.
 */
#include "runtime/DBQueryCache.h"

#include <algorithm>

#include "lib/LogHooks.h"
#include "lib/NumberUnit.h"
#include "lib/StringBuilder.h"
#include "lib/StringUnit.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Tested before a message is built, so that masking and formatting are skipped at the other
// levels.
bool Level3() { return GetDatabaseLogLevel() == 3; }

// Used is keyed by text, so an Id of 17 is filed under "17"; adding, finding and deleting must all
// go through this form.
std::string Key(const TDBQuery* Query) { return Int64ToStrA(Query->Id()); }

// A closed query that owns a new connection of the default type to Conn.
TDBQuery* NewQueryOn(std::string_view BasePath, std::string_view Conn) {
    // The two smart pointers free what exists so far if a later step throws; release comes last.
    // From then on the query holds a plain pointer, and FreeQuery deletes both objects.
    auto connection = std::make_unique<TDBConnection>(BasePath, dbtDefault);
    connection->SetConnectionString(Conn);
    auto query = std::make_unique<TDBQuery>();
    query->Connection = connection.release();
    return query.release();
}

} // namespace

// ---- TDBQueryBuilder -----------------------------------------------------------

TDBQueryBuilder::TDBQueryBuilder() : SQLBuilder(std::make_unique<StringBuilder>()) {}

// Defined here, where StringBuilder is a complete type, as the unique_ptr needs it to delete the
// object.
TDBQueryBuilder::~TDBQueryBuilder() = default;

// Numbers start at 1: the first argument is "myvariable_1". The colon belongs only to the SQL text
// and is added by ProcessQuery.
std::string TDBQueryBuilder::ParamName(int32_t N) { return SafeFormat("myvariable_%d", {N}); }

const std::string& TDBQueryBuilder::Template() const { return SQLBuilder->ToString(); }

// Refusing the kind here reports a bad argument where it is added, before any SQL reaches the
// database.
void TDBQueryBuilder::AddArg(const TDBArg& A) {
    if (A.Kind == TDBArg::akOther) throw EDatabaseError("incorrect call to querybuilder");
    FArgs.push_back(A);
}

// Arguments and places are matched by position over all calls together: Append("a=%s", {x}) and
// then Append(" AND b=%s", {y}) make x the first and y the second. The counts are not compared
// here. A refused argument throws before the text is added.
void TDBQueryBuilder::Append(std::string_view SQLPart, std::initializer_list<TDBArg> Args) {
    for (const TDBArg& a : Args) AddArg(a);
    SQLBuilder->Append(SQLPart);
}

// Each variant is reduced to a 32-bit, 64-bit or string argument, and other types throw. As in
// Append, the text follows only after all arguments were accepted.
void TDBQueryBuilder::AppendVariantArray(std::string_view SQLPart, const std::vector<TDBVariantArg>& Args) {
    for (const TDBVariantArg& v : Args) {
        switch (v.Type) {
        case TDBVariantArg::vaSmallInt:
        case TDBVariantArg::vaInteger:
        case TDBVariantArg::vaShortInt:
        case TDBVariantArg::vaByte:
        case TDBVariantArg::vaWord:
        case TDBVariantArg::vaLongWord:
            AddArg(TDBArg(static_cast<int32_t>(v.Int)));
            break;
        case TDBVariantArg::vaInt64:
            AddArg(TDBArg(v.Int));
            break;
        case TDBVariantArg::vaUInt64:
            AddArg(TDBArg(static_cast<int64_t>(v.UInt)));
            break;
        case TDBVariantArg::vaString:
            AddArg(TDBArg(v.Str));
            break;
        default:
            throw EDatabaseError("incorrect call to querybuilder");
        }
    }
    SQLBuilder->Append(SQLPart);
}

// Name becomes part of the template and not an argument, so it must be a plain column name; a "%"
// in it would be read as a place. Only Val is escaped or bound later. With Name "alias" and Val
// "bob" the text gains " (alias=%s) " and one argument.
void TDBQueryBuilder::AppendStringCondition(std::string_view SQLPart, std::string_view Name, std::string_view Val) {
    if (!Val.empty()) {
        Append(SQLPart);
        Append(" (" + std::string(Name) + "=" + "%s" + ")" + " ", {TDBArg(Val)});
    } else {
        // An empty value adds no argument, so the numbering of later ones does not shift. The
        // quotes make MakeBoundForm refuse the whole template, which then runs with named
        // parameters or as text.
        Append(std::string(SQLPart) + " (" + std::string(Name) + " = '') ");
    }
}

// Replaces a value in place, so that one template can run again with new values. Index counts from
// 0 in the order the arguments were added, and the kind of an argument cannot change.
void TDBQueryBuilder::SetArg(int32_t Index, int64_t Value) {
    if (Index < 0 || static_cast<size_t>(Index) >= FArgs.size()) throw EDatabaseError("incorrect call to querybuilder");
    TDBArg& a = FArgs[static_cast<size_t>(Index)];
    // For a 32-bit argument the range is tested, for the others the kind: 2147483648 throws on an
    // akInteger and is accepted on an akInt64, while a string argument throws for any number.
    if (a.Kind == TDBArg::akInteger ? Value < INT32_MIN || Value > INT32_MAX : a.Kind != TDBArg::akInt64)
        throw EDatabaseError("incorrect call to querybuilder");
    a.Int = Value;
}

void TDBQueryBuilder::SetArg(int32_t Index, std::string_view Value) {
    if (Index < 0 || static_cast<size_t>(Index) >= FArgs.size() ||
        FArgs[static_cast<size_t>(Index)].Kind != TDBArg::akString)
        throw EDatabaseError("incorrect call to querybuilder");
    FArgs[static_cast<size_t>(Index)].Str.assign(Value);
}

// Every argument is turned into text first, so the template uses %s for numbers as well: "a=%s AND
// b=%s" with 5 and "x" gives "a=5 AND b='x'". Escaping depends on the database behind the query,
// so Query must have its connection set.
std::string TDBQueryBuilder::FormatSQL(TDBQuery& Query) const {
    std::vector<std::string> texts;
    texts.reserve(FArgs.size());
    for (const TDBArg& a : FArgs) {
        switch (a.Kind) {
        case TDBArg::akInteger:
        case TDBArg::akInt64:
            texts.push_back(Int64ToStrA(a.Int));
            break;
        case TDBArg::akString:
            texts.push_back("'" + EscapeDBString(a.Str, Query.Connection->DBDetails, false) + "'");
            break;
        default:
            throw EDatabaseError("Invalid arguments to FormatSQL");
        }
    }
    // All texts are in place before the first TVarRec is made, so none of them moves while args
    // may refer to it.
    std::vector<TVarRec> args;
    args.reserve(texts.size());
    for (const std::string& t : texts) args.emplace_back(t);
    return SafeFormat(Template(), args.data(), args.size());
}

namespace {

// Template with each "%s" as "?", for a template whose places are all "%s"
// and whose text has nothing else a driver could read as a parameter, a
// quote or a comment; False otherwise. Whether it is a change is
// TDBQuery::ExecBound's to judge.
bool MakeBoundForm(std::string_view Template, size_t ArgCount, std::string& SQL) {
    SQL.clear();
    SQL.reserve(Template.size());
    size_t places = 0;
    for (size_t i = 0; i < Template.size(); ++i) {
        const char c = Template[i];
        const char next = i + 1 < Template.size() ? Template[i + 1] : '\0';
        switch (c) {
        case '%':
            // Also refuses "%d", "%%" and a "%" at the very end, where next is the zero byte.
            if (next != 's') return false;
            SQL += '?';
            ++places;
            // Steps over the "s"; the continue then skips the copying below, so "a=%s" becomes
            // "a=?".
            ++i;
            continue;
        case '?': case '\'': case '"': case '`': case ':': case '@': case '$': case '#': case ';': case '[':
            return false;
        // A single minus or slash is ordinary arithmetic and is copied; only the pairs that open a
        // comment are refused.
        case '-':
            if (next == '-') return false;
            break;
        case '/':
            if (next == '*') return false;
            break;
        default:
            break;
        }
        SQL += c;
    }
    // With more or fewer arguments than places the values could not be matched to the question
    // marks.
    return places == ArgCount;
}

// The bound form of Template, or nullptr; the last one made on this thread
// is kept (and valid until the thread asks again), as a batch runs one
// template many times.
const std::string* BoundForm(const std::string& Template, size_t ArgCount) {
    // One set per thread needs no lock. A refusal is remembered too, so an unsuitable template is
    // not scanned again on each run. The count is part of the comparison because the same template
    // can fit one number of arguments and not another.
    thread_local std::string lastTemplate, lastSQL;
    thread_local size_t lastCount = 0;
    thread_local bool lastResult = false;
    if (Template != lastTemplate || ArgCount != lastCount) {
        lastResult = MakeBoundForm(Template, ArgCount, lastSQL);
        lastTemplate = Template;
        lastCount = ArgCount;
    }
    return lastResult ? &lastSQL : nullptr;
}

} // namespace

// Tries the ways to run in order: RunBound, named parameters, then text with literals. With Open
// the result set stays open for the caller to read and close. A failure is put in Err and answered
// with False, or thrown on when Rethrow is set.
bool TDBQueryBuilder::ProcessQuery(TDBQuery& Query, std::string& Err, bool Open, std::string* pSQL, bool Rethrow) {
    Err.clear();
    try {
        // Only for a caller that wants neither rows nor the SQL text back. False lets the text
        // form run next, so RunBound must not have executed anything when it answers False, or the
        // statement would run twice.
        if (!Open && !pSQL && !Query.Connection->IsPrepareSupported() && RunBound(Query)) return true;
        if (Query.Connection->IsPrepareSupported()) {
            // The places are filled with parameter names instead of values: "a=%s AND b=%s"
            // becomes "a=:myvariable_1 AND b=:myvariable_2".
            std::vector<std::string> names;
            for (int32_t i = 1; i <= ArgCount(); ++i) names.push_back(":" + ParamName(i));
            std::vector<TVarRec> args;
            for (const std::string& n : names) args.emplace_back(n);
            Query.SQL().SetText(SafeFormat(Template(), args.data(), args.size()));
            if (pSQL) *pSQL = Query.SQL().Text();
            Query.Prepare();
            for (int32_t i = 0; i < ArgCount(); ++i) {
                const TDBArg& a = FArgs[static_cast<size_t>(i)];
                const std::string name = ParamName(i + 1);
                switch (a.Kind) {
                case TDBArg::akInteger:
                    Query.BindInt(name, static_cast<int32_t>(a.Int));
                    // The values follow the statement, each with a comma, as in "5,bob,". Strings
                    // are not quoted here, so this text is for reading and cannot be run.
                    if (pSQL) *pSQL += Int64ToStrA(a.Int) + ",";
                    break;
                case TDBArg::akString:
                    Query.BindString(name, a.Str);
                    if (pSQL) *pSQL += a.Str + ",";
                    break;
                case TDBArg::akInt64:
                    Query.BindInt64(name, a.Int);
                    if (pSQL) *pSQL += Int64ToStrA(a.Int) + ",";
                    break;
                default:
                    throw EDatabaseError("Invalid arguments to ProcessQuery");
                }
            }
            Query.ExecSQL(Open, true);
        } else {
            Query.SQL().SetText(FormatSQL(Query));
            if (pSQL) *pSQL = Query.SQL().Text();
            Query.ExecSQL(Open, false);
        }
        if (!Open) Query.Close();
        return true;
    } catch (const Exception& e) {
        // Set before the rethrow, so the caller finds the message in Err either way.
        Err = e.what();
        if (Rethrow) throw;
        return false;
    }
}

namespace {
// Room for a statement's bound values: most have a few, which need no
// allocation.
struct TBoundBuffer {
    // Up to 8 values use the array inside the object, and the ninth moves all of them to the
    // vector. The pointer from For is valid only while the buffer lives.
    TDBBoundValue Few[8];
    std::vector<TDBBoundValue> Many;
    TDBBoundValue* For(size_t Count) {
        if (Count <= std::size(Few)) return Few;
        Many.resize(Count);
        return Many.data();
    }
};
} // namespace

// Each unmet condition answers False and leaves the statement to the text form. An exception is
// not caught here; it reaches ProcessQuery, which reports it as it does the others.
bool TDBQueryBuilder::RunBound(TDBQuery& Query) {
    if (Query.Connection->DBDriver != dbdSQLite && Query.Connection->DBDriver != dbdMySQL) return false;
    const std::string* sql = BoundForm(Template(), FArgs.size());
    if (!sql) return false;
    TBoundBuffer buffer;
    TDBBoundValue* values = buffer.For(FArgs.size());
    if (!BoundValues(values)) return false;
    // The lambda below captures nothing, so the builder and the query travel through its untyped
    // Context. The struct lies on this stack frame, and its address must not be used after
    // ExecBound returns.
    struct TSource {
        const TDBQueryBuilder* Builder;
        TDBQuery* Query;
    } source{this, &Query};
    // A failure's message quotes the statement as the query's SQL list
    // gives it back, as it would had the text run.
    const TDBStatementText text = [](const void* Context) {
        const auto* s = static_cast<const TSource*>(Context);
        s->Query->SQL().SetText(s->Builder->FormatSQL(*s->Query));
        return s->Query->SQL().Text();
    };
    // The SQL still lies in the thread's own copy inside BoundForm; nothing since that call has
    // asked BoundForm again.
    if (!Query.ExecBound(*sql, values, FArgs.size(), text, &source)) return false;
    Query.Close();
    return true;
}

// Values needs room for every argument. The integer branch leaves IsText untouched and so relies
// on newly made entries, which both callers supply from a fresh TBoundBuffer.
bool TDBQueryBuilder::BoundValues(TDBBoundValue* Values) const {
    for (size_t k = 0; k < FArgs.size(); ++k) {
        const TDBArg& a = FArgs[k];
        if (a.Kind == TDBArg::akString) {
            Values[k].IsText = true;
            Values[k].Text = a.Str;
        } else if (a.Kind == TDBArg::akInteger || a.Kind == TDBArg::akInt64) {
            Values[k].Int = a.Int;
        } else {
            return false;
        }
    }
    return true;
}

// On True the result set is open, and the caller reads and closes it. A refused binding falls
// through to ProcessQuery, whereas an error ends the call at once, so a failing statement is not
// tried a second time as text.
bool TDBQueryBuilder::ProcessSelect(TDBQuery& Query, std::string& Err, bool Rethrow) {
    Err.clear();
    try {
        if (Query.Connection->DBDriver == dbdSQLite && !Query.Connection->IsPrepareSupported()) {
            if (const std::string* sql = BoundForm(Template(), FArgs.size())) {
                TBoundBuffer buffer;
                TDBBoundValue* values = buffer.For(FArgs.size());
                // The buffer ends with this scope although the result set stays open, so OpenBound
                // must be finished with the array when it returns.
                if (BoundValues(values) && Query.OpenBound(*sql, values, FArgs.size())) return true;
            }
        }
    } catch (const Exception& e) {
        Err = e.what();
        if (Rethrow) throw;
        return false;
    }
    // As Open is true, ProcessQuery passes over RunBound and uses named parameters or escaped
    // text.
    return ProcessQuery(Query, Err, true, nullptr, Rethrow);
}

// ---- TDBQueryCache -------------------------------------------------------------

TDBQueryCache::TDBQueryCache(int32_t Capacity_, std::string_view BasePath_)
    : FCapacity(Capacity_ > 0 ? Capacity_ : 30), BasePath(BasePath_) {}

// Queries still listed in Used are freed as well, so their holders must be finished before the
// cache is destroyed.
TDBQueryCache::~TDBQueryCache() { CloseConnections(); }

// A snapshot: other threads may change the number as soon as the lock is released. The same holds
// for UsedCount.
int32_t TDBQueryCache::AvailableCount() {
    TSectionGuard g(CS);
    return static_cast<int32_t>(Available.size());
}

int32_t TDBQueryCache::UsedCount() {
    TSectionGuard g(CS);
    return Used.GetCount();
}

TDBQuery* TDBQueryCache::NewQuery(std::string_view Conn) const { return NewQueryOn(BasePath, Conn); }

void TDBQueryCache::FreeQuery(TDBQuery* Query) {
    if (!Query) return;
    // Read now, because the query that holds this pointer is deleted before the connection.
    TDBConnection* connection = Query->Connection;
    try {
        Query->Close();
    } catch (const Exception&) {
        // Freed all the same.
    }
    // The statement goes before the connection it runs on.
    delete Query;
    if (connection) {
        try {
            connection->Close();
        } catch (const Exception&) {
            // Freed all the same.
        }
        delete connection;
    }
}

// Call with CS held, like UntrackQuery. Used only refers to the query and does not own it: a query
// taken off the list lives on and goes to Available or to FreeQuery.
void TDBQueryCache::TrackQuery(TDBQuery* Query) { Used.Add(Key(Query), Query); }

// False means that the query was handed out beyond the capacity or is not in Used for another
// reason; CloseQuery frees such a query instead of pooling it.
bool TDBQueryCache::UntrackQuery(TDBQuery* Query) {
    if (!Used.Get(Key(Query))) return false;
    Used.Delete(Key(Query));
    return true;
}

// GetQuery calls this outside CS, so a slow connection does not hold up other threads. A failure
// is logged and answered with False; Conn serves only the masked message.
bool TDBQueryCache::EnsureOpen(TDBQuery* Query, std::string_view Conn) {
    if (Query->Connection->GetConnected()) return true;
    if (Level3()) WriteDatabaseLog("Opening Connection");
    try {
        Query->Connection->Open(true);
        return true;
    } catch (const Exception& e) {
        WriteErrorLog(e.what());
        if (Level3())
            WriteDatabaseLog(SafeFormat("Error opening connection (%s)", {MaskDBConnectionString(Conn)}));
        return false;
    }
}

// Answers nullptr for an empty connection text or when no open connection can be had; otherwise
// the query is open and belongs to the caller until CloseQuery.
TDBQuery* TDBQueryCache::GetQuery(std::string_view Conn) {
    if (Conn.empty()) return nullptr;
    if (Level3()) WriteDatabaseLog(SafeFormat("GetQuery(%s),", {MaskDBConnectionString(Conn)}));
    TDBQuery* query = nullptr;
    bool reused = false;
    int32_t available = 0, used = 0;
    {
        TSectionGuard g(CS);
        // Both counts are taken before the lists change, so the log line shows the state the
        // request met: with capacity 30 and 3 used it reports a free capacity of 27.
        available = static_cast<int32_t>(Available.size());
        used = Used.GetCount();
        try {
            if (Available.empty()) {
                query = NewQuery(Conn);
            } else {
                // Taken from the front while CloseQuery appends at the back, so the query that has
                // rested longest goes first. Its connection text is not looked at yet.
                query = Available.front();
                Available.erase(Available.begin());
                reused = true;
            }
            // The capacity limits tracking, not the number handed out. With capacity 30 and 30
            // queries in use, the next caller still gets one, but it is untracked and CloseQuery
            // will free it.
            if (Used.GetCount() < FCapacity) TrackQuery(query);
        } catch (const Exception& e) {
            // If NewQuery failed, query is still null and the call ends below. If only the
            // tracking failed, the query remains usable and is treated like one beyond the
            // capacity.
            WriteErrorLog(e.what());
        }
    }
    if (Level3())
        WriteDatabaseLog(SafeFormat("Found = %d (available =%d, Used=%d, Free Capacity=%d, Result=%u)",
                                    {reused ? 1 : 0, available, used, FCapacity - used,
                                     query ? query->Id() : 0u}));
    if (!query) return nullptr;
    // The pooled query may have been set up for another connection text, or had its text cleared
    // by CloseQuery. It is then freed and a new one is built for Conn.
    if (reused && query->Connection->ReloadNeeded(Conn)) {
        if (Level3()) WriteDatabaseLog("Reload Needed");
        bool tracked;
        {
            TSectionGuard g(CS);
            // Taken off the list before it is freed, so that CloseConnections cannot find a dead
            // pointer. The replacement is entered under its own Id, and only if the old query was
            // tracked.
            tracked = UntrackQuery(query);
        }
        FreeQuery(query);
        try {
            query = NewQuery(Conn);
        } catch (const Exception& e) {
            WriteErrorLog(e.what());
            return nullptr;
        }
        if (tracked) {
            TSectionGuard g(CS);
            TrackQuery(query);
        }
    }
    if (!EnsureOpen(query, Conn)) {
        {
            TSectionGuard g(CS);
            // Harmless for an untracked query, which is simply not found; a tracked one must leave
            // the list before it is freed.
            UntrackQuery(query);
        }
        FreeQuery(query);
        return nullptr;
    }
    if (Level3()) WriteDatabaseLog(SafeFormat("GetQuery - Finished ( result= %d)", {query->Id()}));
    return query;
}

// The caller must not use the query afterwards, even when the pointer still has its value: it is
// set to null only when the query was freed, not when it went back to the pool.
void TDBQueryCache::CloseQuery(TDBQuery*& Query) {
    if (!Query) return;
    if (Level3()) WriteDatabaseLog(SafeFormat("CloseQuery(%d),", {Query->Id()}));
    bool broken = false;
    try {
        Query->Close();
        // A transaction left open would pass to the next taker: its
        // statements would join it and its commit commit the rows of this
        // holder. Take it back before the query returns to the pool.
        if (Query->InTransaction) Query->Rollback();
    } catch (const Exception&) {
        broken = true;
    }
    // After a failed close or rollback the connection's state is unknown, so its text is cleared
    // to make the next taker replace it. An untracked query needs no mark, as it is freed below.
    if (broken) {
        TSectionGuard g(CS);
        // Rebuilt by the next GetQuery that takes it.
        if (Used.Get(Key(Query))) {
            try {
                Query->Connection->SetConnectionString("");
            } catch (const Exception&) {
                // An empty string names no driver; it cannot fail.
            }
        }
    }
    {
        TSectionGuard g(CS);
        // Leaving Used and joining Available happen under one lock, so CloseConnections cannot run
        // in between and miss the query.
        if (UntrackQuery(Query)) {
            Available.push_back(Query);
            return;
        }
    }
    FreeQuery(Query);
    Query = nullptr;
}

// Also frees tracked queries that callers still hold. Those handed out beyond the capacity are in
// neither list and remain for CloseQuery to free.
void TDBQueryCache::CloseConnections() {
    TSectionGuard g(CS);
    for (TDBQuery* q : Available) FreeQuery(q);
    Available.clear();
    // The pointers are copied out and the list emptied first, so that nothing is freed while
    // FindFirst and FindNext walk over it.
    std::vector<TDBQuery*> used;
    for (TObject* o = Used.FindFirst(); o; o = Used.FindNext()) used.push_back(static_cast<TDBQuery*>(o));
    Used.Clear();
    for (TDBQuery* q : used) FreeQuery(q);
}

// A connection that does not open gives nullptr, but an exception while the query is being built
// reaches the caller. The result must go to CloseQueryWithoutCache.
TDBQuery* TDBQueryCache::GetQueryWithoutCache(std::string_view BasePath_, std::string_view Conn) {
    if (Level3()) WriteDatabaseLog(SafeFormat("GetQueryWithoutCache(%s),", {MaskDBConnectionString(Conn)}));
    TDBQuery* query = NewQueryOn(BasePath_, Conn);
    if (!EnsureOpen(query, Conn)) {
        FreeQuery(query);
        return nullptr;
    }
    if (Level3()) WriteDatabaseLog(SafeFormat("GetQueryWithoutCache - Finished ( result= %d),", {query->Id()}));
    return query;
}

// Not for a query from GetQuery: freeing a tracked one here would leave its pointer in Used.
void TDBQueryCache::CloseQueryWithoutCache(TDBQuery* Query) {
    if (!Query) return;
    if (Level3()) WriteDatabaseLog(SafeFormat("CloseQueryWithoutCache(%d),", {Query->Id()}));
    FreeQuery(Query);
}

// The SQL runs as given, so values in it must already be escaped by the caller.
bool TDBQueryCache::GeneralProcessQuery(std::string_view SQL, TDBQuery& Query, std::string& Err) {
    Err.clear();
    try {
        Query.SQL().SetText(SQL);
        Query.ExecSQL(false);
        Query.Close();
        return true;
    } catch (const Exception& e) {
        Err = e.what();
        return false;
    }
}

bool TDBQueryCache::GeneralProcessQuery(std::string_view SQL, TDBQuery& Query, bool LogError) {
    std::string err;
    const bool ok = GeneralProcessQuery(SQL, Query, err);
    if (!ok && LogError) WriteErrorLog(err + " " + std::string(SQL));
    return ok;
}

// False stands for no row as well as for a failed statement; only the error log tells them apart.
bool TDBQueryCache::GeneralProcessExistsQuery(std::string_view SQL, TDBQuery& Query, bool LogError) {
    bool result = false;
    try {
        Query.SQL().SetText(SQL);
        Query.Open();
        result = !Query.Eof();
        Query.Close();
    } catch (const Exception& e) {
        if (LogError) WriteErrorLog(std::string(e.what()) + " " + std::string(SQL));
    }
    return result;
}

// Reads the named field of the first row as text and converts it. No row gives 0, and so does an
// error unless DoThrow is set, so 0 alone does not prove that a value was read.
int64_t TDBQueryCache::GeneralProcessIntegerQuery(std::string_view SQL, TDBQuery& Query, std::string_view FieldName,
                                                  bool LogError, bool DoThrow) {
    int64_t result = 0;
    try {
        Query.SQL().SetText(SQL);
        Query.Open();
        if (!Query.Eof()) result = StrToInt64Safe(Query.FieldByName(FieldName).AsString());
        Query.Close();
    } catch (const Exception& e) {
        if (LogError) WriteErrorLog(std::string(e.what()) + " " + std::string(SQL));
        if (DoThrow) throw;
    }
    return result;
}

bool TDBQueryCache::GeneralProcessQueryWithTemplate(std::string_view Template, std::initializer_list<TDBArg> Args,
                                                    TDBQuery& Query, bool LogError) {
    TDBQueryBuilder builder;
    builder.Append(Template, Args);
    std::string err;
    const bool ok = builder.ProcessQuery(Query, err, false, nullptr, false);
    // The template is logged with its places unfilled, unlike in the exists form below, which
    // tries to log the filled statement.
    if (!ok && LogError) WriteErrorLog(err + " " + std::string(Template));
    return ok;
}

bool TDBQueryCache::GeneralProcessExistsQueryWithTemplate(std::string_view Template,
                                                          std::initializer_list<TDBArg> Args, TDBQuery& Query,
                                                          bool LogError) {
    TDBQueryBuilder builder;
    builder.Append(Template, Args);
    return GeneralProcessExistsQueryWithTemplate(builder, Query, LogError);
}

bool TDBQueryCache::GeneralProcessExistsQueryWithTemplate(TDBQueryBuilder& QueryBuilder, TDBQuery& Query,
                                                          bool LogError) {
    bool result = false;
    try {
        std::string err;
        // Rethrow is set so that a failure arrives in the handler below; err itself is not read.
        QueryBuilder.ProcessQuery(Query, err, true, nullptr, true);
        result = !Query.Eof();
        Query.Close();
    } catch (const Exception& e) {
        if (LogError) {
            std::string sql;
            // FormatSQL can throw as well, for instance on an argument kind it does not know; the
            // bare template is logged then.
            try {
                sql = QueryBuilder.FormatSQL(Query);
            } catch (const Exception&) {
                sql = QueryBuilder.Template();
            }
            WriteErrorLog(std::string(e.what()) + " " + sql);
        }
    }
    return result;
}

// Replaces a value by deleting the key's row and inserting a new one. If either step fails, the
// table is taken to be missing: it is created and the insert is repeated.
bool TDBQueryCache::GeneralDBSetMetaValue(std::string_view Id, std::string_view Value, TDBQuery& Query) {
    const TDBDetails& d = Query.Connection->DBDetails;
    // Key and value are escaped like every literal: a quote in either
    // would otherwise end it and let the rest run as SQL.
    const std::string id = EscapeDBString(Id, d, false), value = EscapeDBString(Value, d, false);
    const std::string insert =
        SafeFormat("INSERT INTO MetaData (item_key, item_value) VALUES ('%s','%s')", {id, value});
    // The DELETE fails quietly, since a missing table is expected on first use, and the && then
    // skips the insert.
    if (GeneralProcessQuery(SafeFormat("DELETE FROM MetaData WHERE item_key='%s'", {id}), Query, false) &&
        GeneralProcessQuery(insert, Query, true))
        return true;
    // The answer is ignored: if the table already exists this fails and is logged, and the insert
    // after it decides the result.
    GeneralProcessQuery("CREATE TABLE MetaData (item_key VARCHAR(128), item_value VARCHAR(128))", Query, true);
    return GeneralProcessQuery(insert, Query, true);
}

// True with an empty Value means that the row exists and holds an empty text; False means that
// nothing could be read.
bool TDBQueryCache::GeneralDBGetMetaValue(std::string_view Id, std::string& Value, TDBQuery& Query) {
    Value.clear();
    bool result = false;
    try {
        const std::string id = EscapeDBString(Id, Query.Connection->DBDetails, false);
        Query.SQL().SetText(SafeFormat("SELECT item_value FROM MetaData WHERE item_key ='%s'", {id}));
        Query.Open();
        if (!Query.Eof()) {
            Value = Query.FieldByIndex(0).AsString();
            result = true;
        }
        Query.Close();
    } catch (const Exception&) {
        // A missing table or key reads as no value.
    }
    return result;
}

// The source connection is closed before the destination is opened, so the two are not held
// together.
bool TDBQueryCache::GeneralDBCloneMetaValue(std::string_view Id, std::string_view BasePath_,
                                            std::string_view SourceDSN, std::string_view DestinationDSN) {
    std::string value;
    try {
        TDBQuery* source = GetQueryWithoutCache(BasePath_, SourceDSN);
        if (!source) return false;
        GeneralDBGetMetaValue(Id, value, *source);
        CloseQueryWithoutCache(source);
        // A missing key and a stored empty text both end here, before the destination is touched.
        if (value.empty()) return false;
        TDBQuery* dest = GetQueryWithoutCache(BasePath_, DestinationDSN);
        if (!dest) return false;
        const bool ok = GeneralDBSetMetaValue(Id, value, *dest);
        CloseQueryWithoutCache(dest);
        return ok;
    } catch (const Exception& e) {
        WriteErrorLog(e.what());
        return false;
    }
}

} // namespace corvane
