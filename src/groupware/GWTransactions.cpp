/*
 * Collects a session's SQL statements, notices, contact publishing, reminder updates and callback
 * work in one ordered list while a session transaction is open, and carries them out when the
 * outermost level closes. Levels nest by a counter, and no database transaction is begun until
 * that counter is back at zero. Then the statements run together, repeated after a deadlock;
 * follow-up entries run after the commit, undo entries after a rollback. With no level open,
 * statements, notices and updates go out at once. The session's CS guards both the counter and the
 * list.
 */
#include "groupware/GWTransactions.h"

#include <exception>
#include <iterator>
#include <vector>
#include <atomic>
#include <mutex>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWHelperUnit.h"
#include "lib/AnsiStrings.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/Ticks.h"
#include "runtime/DBInterface.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerLog.h"
#include "runtime/ServiceCommands.h"

namespace corvane {

namespace {

// Counts the repeats, not the runs: run 0 plus ten repeats makes at most 11 runs, with ten waits
// of 200 ms, so about 2 seconds of waiting. The session's CS is held throughout.
constexpr int32_t DeadlockRetries = 10;
constexpr uint32_t DeadlockWaitMs = 200;

// Guards FollowUpHooks, which is copied as a whole; StatementHook is atomic and needs no lock.
std::mutex TransactionHookLock;
TGroupwareFollowUpHooks FollowUpHooks;
std::atomic<TSessionStatementHook> StatementHook{nullptr};

TGroupwareFollowUpHooks CurrentHooks() {
    // Callers work on the copy after the lock is gone, so a hook may itself read or replace the
    // hooks without blocking. It also means a replaced hook can still be running on another thread
    // after the setter has returned.
    std::lock_guard<std::mutex> lock(TransactionHookLock);
    return FollowUpHooks;
}

void SendNoticeNow(TServiceType ST, std::string_view Account, TNotificationAction NA, TNotificationType NT,
                   std::string_view Params) {
    const TGroupwareFollowUpHooks hooks = CurrentHooks();
    if (hooks.SendNotice)
        hooks.SendNotice(ST, Account, NA, NT, Params);
    else
        SendChangeNotification(ST, Account, NA, NT, Params);
}

bool PublishNow(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID, TLDAPSyncType Action) {
    const TGroupwareFollowUpHooks hooks = CurrentHooks();
    // Without an installed hook the result is false: nothing was published.
    return hooks.PublishContact && hooks.PublishContact(Session, GroupIndex, ContactID, Action);
}

void UpdateRemindersNow(std::string_view GroupID, std::string_view ItemID, std::string_view Email, bool DeleteOnly,
                        std::string_view FolderName, std::string_view OwnerID) {
    const TGroupwareFollowUpHooks hooks = CurrentHooks();
    if (hooks.UpdateReminders) hooks.UpdateReminders(GroupID, ItemID, Email, DeleteOnly, FolderName, OwnerID);
}

// Token i of a queued line, URL-decoded.
std::string Field(const std::string& Line, int32_t I) {
    // Splitting comes before decoding, so a ";" that was encoded inside a value cannot be taken
    // for a field separator.
    return URLDecode(GetToken(Line, I, ';', false, true, true));
}
int32_t NumberField(const std::string& Line, int32_t I) {
    return static_cast<int32_t>(StrToNum(GetToken(Line, I, ';', false, true, true)));
}

// One run of the queued statements in one database transaction. Deadlock
// tells the caller to run again.
bool RunQueuedSQL(TGWSessionObject& Session, const std::vector<TTransactionEntry>& List, TDBQuery& Query,
                  int32_t Run, bool& Deadlock) {
    // Cleared first because the caller reads it after every failure; it may become true only on
    // the failure path below.
    Deadlock = false;
    bool ok = false;
    try {
        ok = Query.BeginTransaction();
        // A failed begin does not return here: the loop stops at its first entry and the common
        // failure path decides about a repeat.
        if (!ok) LogDBError("could not begin a transaction");
        int32_t statement = 0;
        for (const TTransactionEntry& e : List) {
            if (!ok) break;
            // Follow-up and undo entries share the list with the statements and are passed over;
            // they wait for the outcome of the whole transaction.
            if (e.Kind != tekSQL) continue;
            ok = e.Insert ? ExecDBInsert(*e.Insert, &Query) : ExecDBSQL(e.Line, &Query);
            if (!ok) break;
            // Called before the commit, and again in each repeat, so a callback must overwrite its
            // earlier count rather than add to it. Neither it nor the hook below may add entries
            // to this session's list, which is being walked here. An exception from either rolls
            // the transaction back.
            if (e.Rows) e.Rows(Query.AffectedRows());
            if (const TSessionStatementHook hook = StatementHook.load(std::memory_order_acquire))
                hook(Session, Run, statement, Query);
            // Numbers the statements that succeeded in this run from 0; other entry kinds do not
            // count, so for a statement, a notice and a statement the hook sees 0 and 1.
            ++statement;
        }
        if (ok) {
            ok = Query.Commit();
            if (!ok) LogDBError("could not commit the transaction");
        }
    } catch (const std::exception& e) {
        LogDBError(e.what());
        ok = false;
    }
    if (!ok) {
        // Read before Rollback, whose own database call could replace the error number. A commit
        // that fails with this number is repeated as well; without a connection there is no
        // repeat.
        Deadlock = Query.Connection && Query.Connection->ErrNo() == 1;
        try {
            Query.Rollback();
        } catch (const std::exception& e) {
            // A lost connection took its transaction with it.
            LogDBError(e.what());
        }
    }
    return ok;
}

// The undo work of the entries, for rows that never were: the latest first,
// as work done later over the same files is undone before that of earlier.
void RunUndoWork(const std::vector<TTransactionEntry>& List) {
    for (auto it = List.rbegin(); it != List.rend(); ++it) {
        const TTransactionEntry& e = *it;
        // Entries of the other kinds are dropped without a trace here, since they describe changes
        // that did not happen.
        if (e.Kind != tekUndo || !e.Work) continue;
        try {
            // Each piece of undo work is caught on its own, so one that throws does not keep the
            // earlier ones from being undone.
            e.Work();
        } catch (const std::exception& ex) {
            LogException("Groupware transaction rollback", ex);
        }
    }
}

// The outermost run; the caller holds the session's CS.
bool RunTransactionStore(TGWSessionObject& Session) {
    // Expects the counter to be zero already, so that session calls made by the callbacks act at
    // once instead of joining the list. The result tells whether the statements were committed; a
    // failing follow-up is logged and does not change it.
    TTransactionStore& store = *Session.Transaction;
    bool ok = false;
    {
        TDBThreadSessionGuard dbSession;
        bool hasSQL = false;
        // A list of notices or callbacks alone needs no database, so it succeeds even when no
        // connection can be had.
        for (const TTransactionEntry& e : store.List) hasSQL = hasSQL || e.Kind == tekSQL;
        if (hasSQL) {
            for (int32_t run = 0;; ++run) {
                // Each run takes its own query and gives it back before the wait, so none is held
                // while sleeping.
                TDBQuery* query = GetDefaultDBQuery();
                if (!query) {
                    // Kept, the lines would be committed by a later, unrelated
                    // close and counted as its own: they are dropped and logged.
                    int32_t statements = 0;
                    for (const TTransactionEntry& e : store.List) statements += e.Kind == tekSQL ? 1 : 0;
                    LogDBError("no database connection: " + std::to_string(statements) +
                               " queued statements and their follow-up work dropped");
                    std::vector<TTransactionEntry> dropped;
                    // The list is emptied before the undo work runs, so that work meets an empty
                    // store and the entries cannot run twice.
                    dropped.swap(store.List);
                    RunUndoWork(dropped);
                    ForgetSessionTags(Session, {});
                    return false;
                }
                bool deadlock = false;
                ok = RunQueuedSQL(Session, store.List, *query, run, deadlock);
                ReleaseDBQuery(query);
                // Only a deadlock is worth repeating, as another error would most likely come
                // back. The list is left untouched between runs, so each repeat executes the same
                // statements in the same order.
                if (ok || !deadlock || run >= DeadlockRetries) break;
                Sleep(DeadlockWaitMs);
            }
        } else {
            ok = true;
        }
    }
    std::vector<TTransactionEntry> list;
    // Taken out before any callback runs: a callback may open a session transaction of its own,
    // which would otherwise add to the vector walked below and run these entries again.
    list.swap(store.List);
    if (!ok) {
        // The follow-up work would announce changes that were rolled back.
        RunUndoWork(list);
        ForgetSessionTags(Session, {});
        return false;
    }
    for (const TTransactionEntry& e : list) {
        try {
            switch (e.Kind) {
            case tekSQL:
                break;
            case tekNotice:
                // Indexes follow the order AddNotification writes: service type, account, action,
                // notice type, parameters. A change there must be made here too.
                SendNoticeNow(static_cast<TServiceType>(NumberField(e.Line, 0)), Field(e.Line, 1),
                              static_cast<TNotificationAction>(NumberField(e.Line, 2)),
                              static_cast<TNotificationType>(NumberField(e.Line, 3)), Field(e.Line, 4));
                break;
            case tekLDAP:
                // The decoded contact id is cut to its first 255 bytes. The result is ignored,
                // since the caller that queued the entry has long had its answer.
                PublishNow(Session, NumberField(e.Line, 0), Field(e.Line, 1).substr(0, 255),
                           static_cast<TLDAPSyncType>(NumberField(e.Line, 2)));
                break;
            case tekWork:
                if (e.Work) e.Work();
                break;
            case tekUndo:
                break;
            case tekReminder:
                // The line's order differs from the call's: for "g1;i2;m;7;Box;1", field 5 gives
                // DeleteOnly true, field 4 the folder "Box" and field 3 the owner "7".
                UpdateRemindersNow(Field(e.Line, 0), Field(e.Line, 1), Field(e.Line, 2),
                                   GetToken(e.Line, 5, ';', false, true, true) == "1", Field(e.Line, 4),
                                   Field(e.Line, 3));
                break;
            }
        } catch (const std::exception& ex) {
            // One follow-up's failure does not stop the others.
            LogException("Groupware transaction follow-up", ex);
        }
    }
    return true;
}

void AppendEncoded(std::string& Line, std::string_view Value) {
    Line += URLEncode(Value);
}

} // namespace

// ---- The store ------------------------------------------------------------------------

void TTransactionStore::Unlock(bool ForceCommit) {
    // A forced commit closes all levels at once. The ends of outer levels that still follow find
    // the counter at 0 and leave it there, so it cannot go negative.
    if (ForceCommit)
        Index = 0;
    else if (Index > 0)
        --Index;
}

void TTransactionStore::AddSQL(std::string_view QueryStr) {
    List.push_back({tekSQL, std::string(QueryStr), nullptr, {}, {}});
}

void TTransactionStore::AddInsert(std::shared_ptr<const TRowInsert> Insert) {
    List.push_back({tekSQL, std::string(), std::move(Insert), {}, {}});
}

void TTransactionStore::AddNotification(TServiceType ST, std::string_view Account, TNotificationAction NA,
                                        TNotificationType NT, std::string_view Params) {
    // The flag is read when the notice is queued; changing it later does not affect entries
    // already in the list.
    if (FSession.Flags & SessionFlagNoNotices) return;
    std::string line = std::to_string(static_cast<int32_t>(ST)) + ";";
    AppendEncoded(line, Account);
    line += ";" + std::to_string(static_cast<int32_t>(NA)) + ";" + std::to_string(static_cast<int32_t>(NT)) + ";";
    AppendEncoded(line, Params);
    List.push_back({tekNotice, std::move(line), nullptr, {}, {}});
}

void TTransactionStore::AddLDAP(int32_t GroupIndex, std::string_view ContactID, TLDAPSyncType Action) {
    if (FSession.Flags & SessionFlagNoLDAP) return;
    // The line keeps the group's index, not its id, so that index must still mean the same group
    // when the transaction commits.
    std::string line = std::to_string(GroupIndex) + ";";
    AppendEncoded(line, ContactID);
    line += ";" + std::to_string(static_cast<int32_t>(Action));
    List.push_back({tekLDAP, std::move(line), nullptr, {}, {}});
}

void TTransactionStore::AddReminder(std::string_view GroupID, std::string_view ItemID, std::string_view Email,
                                    std::string_view OwnerID, std::string_view FolderName, bool DeleteOnly) {
    if (FSession.Flags & SessionFlagNoReminders) return;
    std::string line;
    // Five encoded values, each closed by ";", then the flag as field 5. An empty value still
    // keeps its place, so the later indexes stay right.
    for (std::string_view v : {GroupID, ItemID, Email, OwnerID, FolderName}) {
        AppendEncoded(line, v);
        line += ';';
    }
    line += DeleteOnly ? "1" : "0";
    List.push_back({tekReminder, std::move(line), nullptr, {}, {}});
}

// ---- Session transactions ---------------------------------------------------------------

bool BeginSessionTransaction(TGWSessionObject& Session) {
    TSectionGuard lock(Session.CS);
    // Opens a level in the session only; the database is not touched before the outermost end.
    // Each call needs a matching EndSessionTransaction, or later writes stay queued.
    Session.Transaction->Lock();
    return true;
}

bool EndSessionTransaction(TGWSessionObject& Session, bool ForceCommit) {
    TSectionGuard lock(Session.CS);
    TTransactionStore& store = *Session.Transaction;
    store.Unlock(ForceCommit);
    // True here means only that an inner level was closed. Whether the rows were written is known
    // to the call that brings the counter to zero.
    if (store.Index > 0) return true;
    if (store.List.empty()) return true;
    // Runs with the CS held, so callbacks run under it too and must not wait for another thread
    // that needs this session.
    return RunTransactionStore(Session);
}

// Discards what is still queued, without committing, and runs the undo work. Nothing may escape:
// an exception leaving a noexcept function ends the process.
void AbandonSessionTransaction(TGWSessionObject& Session) noexcept {
    try {
        if (!Session.Transaction) return;
        TSectionGuard lock(Session.CS);
        TTransactionStore& store = *Session.Transaction;
        // Set to zero before the undo work, so that session calls made by that work act at once
        // instead of queuing into a session that is ending.
        store.Index = 0;
        std::vector<TTransactionEntry> dropped;
        dropped.swap(store.List);
        if (dropped.empty()) return;
        int32_t statements = 0;
        for (const TTransactionEntry& e : dropped) statements += e.Kind == tekSQL ? 1 : 0;
        if (statements > 0)
            LogDBError("session ended inside its transaction: " + std::to_string(statements) +
                       " queued statements and their follow-up work dropped");
        // The session's tag cache goes with it: nothing to forget.
        RunUndoWork(dropped);
    } catch (...) {
        // Called from the session's destructor.
    }
}

size_t QueuedEntryCount(TGWSessionObject& Session) {
    TSectionGuard guard(Session.CS);
    return Session.Transaction ? Session.Transaction->List.size() : 0;
}

void TakeBackQueued(TGWSessionObject& Session, size_t From) {
    TSectionGuard guard(Session.CS);
    if (!Session.Transaction) return;
    auto& list = Session.Transaction->List;
    // From is a count taken earlier with QueuedEntryCount. If the list has been committed or
    // dropped since, it can be shorter than that, and there is nothing to take back.
    if (list.size() <= From) return;
    // With 3 entries counted before and 5 now, entries 3 and 4 are moved out, and the undo work of
    // 4 runs before that of 3. The first three stay queued and the level stays open.
    std::vector<TTransactionEntry> taken(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(From)),
                                         std::make_move_iterator(list.end()));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(From), list.end());
    RunUndoWork(taken);
}

bool ExecSessionSQL(TGWSessionObject& Session, std::string_view SQL, bool CommitNow) {
    TSectionGuard lock(Session.CS);
    // With no level open the statement runs directly and CommitNow has no effect. Otherwise true
    // means queued, and a database error shows up only in the result of the closing call.
    if (Session.Transaction->Index == 0) return ExecDBSQL(SQL);
    Session.Transaction->AddSQL(SQL);
    // Ends outer levels too, so statements their owners issue afterwards run directly. The CS is
    // taken a second time inside this call and must allow that for the thread holding it.
    if (CommitNow) return EndSessionTransaction(Session, /*ForceCommit=*/true);
    return true;
}

bool ExecSessionSQLCounted(TGWSessionObject& Session, std::string_view SQL, std::function<void(int64_t)> Rows) {
    TSectionGuard lock(Session.CS);
    if (Session.Transaction->Index > 0) {
        // Rows runs at the closing call, perhaps after the caller has returned, so whatever it
        // refers to must live until then. It is not called if the statement fails or is dropped.
        Session.Transaction->List.push_back({tekSQL, std::string(SQL), nullptr, {}, std::move(Rows)});
        return true;
    }
    TDBThreadSessionGuard dbSession;
    TDBQuery* query = GetDefaultDBQuery();
    if (!query) return false;
    const bool ok = ExecDBSQL(SQL, query);
    if (ok && Rows) Rows(query->AffectedRows());
    ReleaseDBQuery(query);
    return ok;
}

bool ExecSessionInsert(TGWSessionObject& Session, std::shared_ptr<const TRowInsert> Insert) {
    if (!Insert) return false;
    TSectionGuard lock(Session.CS);
    if (Session.Transaction->Index == 0) return ExecDBInsert(*Insert);
    // The row is shared, not rendered to text, and must stay unchanged until the transaction
    // closes, as a repeat after a deadlock inserts it again.
    Session.Transaction->AddInsert(std::move(Insert));
    return true;
}

void SendItemNotice(TGWSessionObject& Session, TServiceType ST, std::string_view Account, TNotificationAction NA,
                    TNotificationType NT, std::string_view Params) {
    {
        TSectionGuard lock(Session.CS);
        if (Session.Transaction->Index > 0) {
            Session.Transaction->AddNotification(ST, Account, NA, NT, Params);
            return;
        }
    }
    // Reached after the lock's block has ended, so this routine does not hold the CS while the
    // notice is sent.
    SendNoticeNow(ST, Account, NA, NT, Params);
}

void SendItemNotices(TGWSessionObject& Session, TServiceType ST, std::string_view Account, const TAnsiStrings& List,
                     std::string_view Suffix, TNotificationType NT, TNotificationAction NA) {
    // The level groups the notices, which go out together at the end. Inside an outer transaction
    // they wait for its commit and vanish with its rollback.
    BeginSessionTransaction(Session);
    for (const std::string& line : List) {
        std::string params = line;
        params += ';';
        params += Suffix;
        SendItemNotice(Session, ST, Account, NA, NT, params);
    }
    EndSessionTransaction(Session, /*ForceCommit=*/false);
}

bool PublishContactDeferred(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID,
                            TLDAPSyncType Action) {
    {
        TSectionGuard lock(Session.CS);
        if (Session.Transaction->Index > 0) {
            Session.Transaction->AddLDAP(GroupIndex, ContactID, Action);
            // True means accepted for later; a failure to publish after the commit is not reported
            // back.
            return true;
        }
    }
    return PublishNow(Session, GroupIndex, ContactID, Action);
}

void UpdateItemReminders(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ItemID, bool DeleteOnly,
                         std::string_view FolderName) {
    // An index outside the group sessions is ignored, as is a group whose reminders are disabled.
    if (GroupIndex < 0 || static_cast<size_t>(GroupIndex) >= Session.GroupSessions.size()) return;
    const TGroupSession& group = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
    if (group.GroupRemindersDisabled) return;
    {
        TSectionGuard lock(Session.CS);
        if (Session.Transaction->Index > 0) {
            // The group's ids and address are copied into the line now, so later changes to the
            // group session do not reach this entry.
            Session.Transaction->AddReminder(group.GroupID, ItemID, group.ReminderEmail, group.GroupOwner,
                                             FolderName, DeleteOnly);
            return;
        }
    }
    UpdateRemindersNow(group.GroupID, ItemID, group.ReminderEmail, DeleteOnly, FolderName, group.GroupOwner);
}

void RunAfterCommit(TGWSessionObject& Session, std::function<void()> Work) {
    if (!Work) return;
    {
        TSectionGuard lock(Session.CS);
        if (Session.Transaction->Index > 0) {
            // The work runs on the thread that closes the transaction, and an exception from it is
            // logged there. When run directly below, an exception reaches the caller instead.
            Session.Transaction->List.push_back({tekWork, std::string(), nullptr, std::move(Work), {}});
            return;
        }
    }
    Work();
}

void RunAfterRollback(TGWSessionObject& Session, std::function<void()> Work) {
    if (!Work) return;
    TSectionGuard lock(Session.CS);
    // With no transaction open the work is discarded and does not run, so a caller whose direct
    // write fails must undo its own side effects.
    if (Session.Transaction->Index > 0)
        Session.Transaction->List.push_back({tekUndo, std::string(), nullptr, std::move(Work), {}});
}

std::string MakeRecordStamps(const TGWSessionObject& Session, int32_t GroupIndex, std::string_view UpperPrefix,
                             std::string_view MixedPrefix, int64_t Time, bool NewRow) {
    const TGroupSession* group = nullptr;
    if (GroupIndex >= 0 && static_cast<size_t>(GroupIndex) < Session.GroupSessions.size())
        group = &Session.GroupSessions[static_cast<size_t>(GroupIndex)];
    // For prefixes "X_" and "x", owner 7 and time 100, a new row gives
    // "X_GRP_ID=...&X_OWN_ID=7&xModifiedOWN_ID=7&x_EditCounter=0&x_Created=100&x_Modified=100".
    const std::string u(UpperPrefix), l(MixedPrefix), t = std::to_string(Time);
    const bool folder = group && group->GroupType == gtFolder;
    std::string result;
    if (NewRow) {
        result = u + "GRP_ID=" + (group ? group->GroupID : std::string()) + "&" + u + "OWN_ID=" + Session.OwnerID +
                 "&" + l + "ModifiedOWN_ID=" + Session.OwnerID + "&" + l + "_EditCounter=0&" + l + "_Created=" + t +
                 "&" + l + "_Modified=" + t;
        if (folder) result += "&" + l + "Folder=" + URLEncode(group->GroupFolder);
    } else {
        // The other form is a list of SQL assignments. The counter is raised from the row's own
        // stored value, so no earlier read is needed; group, owner and creation time stay as they
        // were.
        result = l + "ModifiedOWN_ID=" + QuoteSQLString(Session.OwnerID) + "," + l + "_EditCounter=" + l +
                 "_EditCounter+1," + l + "_Modified=" + t;
        if (folder) result += "," + l + "Folder=" + QuoteSQLString(group->GroupFolder);
    }
    return result;
}

bool NewRecordStampPairs(const TGWSessionObject& Session, int32_t GroupIndex, std::string_view UpperPrefix,
                         std::string_view MixedPrefix, int64_t Time, TRecordStampPairs& Stamps) {
    // Gives the new-row stamps of MakeRecordStamps as separate pairs, in the same order. False,
    // with Count 0, when the group or owner id is not a plain parameter value.
    Stamps.Count = 0;
    const TGroupSession* group = nullptr;
    if (GroupIndex >= 0 && static_cast<size_t>(GroupIndex) < Session.GroupSessions.size())
        group = &Session.GroupSessions[static_cast<size_t>(GroupIndex)];
    const std::string_view groupID = group ? std::string_view(group->GroupID) : std::string_view();
    if (!IsPlainParamValue(groupID) || !IsPlainParamValue(Session.OwnerID)) return false;
    // The time's text is kept in Stamps rather than in a local, so it lasts as long as the pairs
    // that use it.
    Stamps.Time = std::to_string(Time);
    const auto add = [&Stamps](std::string_view Prefix, std::string_view Name, std::string_view Value) {
        std::string& name = Stamps.Names[Stamps.Count];
        name.assign(Prefix);
        name += Name;
        Stamps.Pairs[Stamps.Count++] = {name, Value};
    };
    // Six pairs are added, and a seventh for a folder group, so Names and Pairs need room for
    // seven.
    add(UpperPrefix, "GRP_ID", groupID);
    add(UpperPrefix, "OWN_ID", Session.OwnerID);
    add(MixedPrefix, "ModifiedOWN_ID", Session.OwnerID);
    add(MixedPrefix, "_EditCounter", "0");
    add(MixedPrefix, "_Created", Stamps.Time);
    add(MixedPrefix, "_Modified", Stamps.Time);
    // The folder is encoded in the text as AppendParam encodes it.
    if (group && group->GroupType == gtFolder) add(MixedPrefix, "Folder", group->GroupFolder);
    return true;
}

// ---- Hooks --------------------------------------------------------------------------------

void SetGroupwareFollowUpHooks(const TGroupwareFollowUpHooks& Hooks) {
    // Replaces the whole set; to change one hook, take the current set, alter it and set it again.
    std::lock_guard<std::mutex> lock(TransactionHookLock);
    FollowUpHooks = Hooks;
}

TGroupwareFollowUpHooks GetGroupwareFollowUpHooks() { return CurrentHooks(); }

// Release here pairs with the acquire at the call: data the host prepared before installing the
// hook is visible to the thread that runs it.
void SetSessionStatementHook(TSessionStatementHook Hook) { StatementHook.store(Hook, std::memory_order_release); }

} // namespace corvane
