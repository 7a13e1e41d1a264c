#pragma once
// Session transactions: while a session has a transaction open, its writes
// and their follow-up work (change notices, publishing contacts to LDAP,
// reminder updates) are queued in its transaction store; closing the
// outermost level runs the queued SQL in one database transaction on a
// pooled query, retried from the start when the server picks it as a
// deadlock victim (at most 10 retries, 200 ms apart), and then the
// follow-up work. Outside a transaction every write and follow-up runs at
// once. Also the record stamps (group, owner, creation and modification
// time, edit counter) that item writes carry.
//
// Follow-up work belongs to a transaction's outcome: when the SQL part fails
// and is rolled back, the queued notices, LDAP publishing and reminder
// updates of that transaction are dropped, not run, since they would
// announce changes that never happened; the session's cached tags are
// dropped too (the tags hook), as they may name rows that were rolled back.
//
// Locking: the session's CS guards its store; every queueing call and the
// whole outermost run hold it (it is re-entrant). Two sessions never share
// a store. Database work runs inside the thread's database thread session.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/CalendarCore.h"
#include "groupware/NotificationMessagesUnit.h"

namespace corvane {

class TGWSessionObject;
class TDBQuery;
struct TRowInsert;
class TAnsiStrings;

enum TLDAPSyncType : uint8_t { lstAdd, lstModify, lstDelete };

// The kind of a queued entry.
enum TTransactionEntryKind : uint8_t {
    tekSQL = 0,
    tekNotice = 1,
    tekLDAP = 2,
    tekReminder = 3,
    tekWork = 4,
    tekUndo = 5
};

// One queued entry; the line formats (values enc() URL-encoded):
//   tekSQL      the statement as it is, or empty with an insert in
//               Insert (run bound where the layer can, see ExecDBInsert)
//   tekNotice   service type ";" enc(account) ";" action ";" notice type ";" enc(parameters)
//   tekLDAP     group index ";" enc(contact id) ";" LDAP action
//   tekReminder enc(group id) ";" enc(item id) ";" enc(reminder address) ";"
//               enc(owner id) ";" enc(folder name) ";" "1" or "0" (delete only)
//   tekWork     no line; Work runs (see RunAfterCommit)
//   tekUndo     no line; Work runs only when the run is rolled back (see
//               RunAfterRollback)
struct TTransactionEntry {
    TTransactionEntryKind Kind = tekSQL;
    std::string Line;
    std::shared_ptr<const TRowInsert> Insert;
    std::function<void()> Work;
    // tekSQL: told the rows the statement changed each time it ran
    // (ExecSessionSQLCounted); may be empty.
    std::function<void(int64_t)> Rows;
};

// The store of one session, owned by it.
class TTransactionStore {
public:
    explicit TTransactionStore(TGWSessionObject& Session) : FSession(Session) {}

    // One level deeper.
    void Lock() { ++Index; }
    // To depth 0 when forced, else one level up (never below 0).
    void Unlock(bool ForceCommit);
    void AddSQL(std::string_view QueryStr);
    void AddInsert(std::shared_ptr<const TRowInsert> Insert);
    // Each of these is dropped when the session's Flags forbid its kind
    // (2 notices, 4 LDAP publishing, 1 reminder updates).
    void AddNotification(TServiceType ST, std::string_view Account, TNotificationAction NA, TNotificationType NT,
                         std::string_view Params);
    void AddLDAP(int32_t GroupIndex, std::string_view ContactID, TLDAPSyncType Action);
    void AddReminder(std::string_view GroupID, std::string_view ItemID, std::string_view Email,
                     std::string_view OwnerID, std::string_view FolderName, bool DeleteOnly);

    std::vector<TTransactionEntry> List;
    int32_t Index = 0;  // nesting depth; 0: none open

private:
    TGWSessionObject& FSession;
};

// One level deeper; true.
bool BeginSessionTransaction(TGWSessionObject& Session);
// One level up (to 0 when ForceCommit); reaching 0 runs the queue. False
// only when the outermost run failed (the SQL was rolled back), or when no
// query could be had (nothing ran, and the queue waits for the next
// outermost close).
bool EndSessionTransaction(TGWSessionObject& Session, bool ForceCommit);
// The session goes (its last reference freed) with its transaction still
// open: the queued statements never ran, so, as after a rollback, the undo
// work runs, the latest first, and the rest of the queue is dropped unrun.
// Never throws.
void AbandonSessionTransaction(TGWSessionObject& Session) noexcept;
// How many entries the session's store holds, and taking out those after
// its first From: how a caller that queued part of a unit of work and then
// failed takes its part back before the outermost close.
size_t QueuedEntryCount(TGWSessionObject& Session);
void TakeBackQueued(TGWSessionObject& Session, size_t From);
// Runs SQL at once (no transaction open) or queues it; with CommitNow the
// whole transaction is closed at once (forced). True when it ran or was
// queued.
bool ExecSessionSQL(TGWSessionObject& Session, std::string_view SQL, bool CommitNow);
// As ExecSessionSQL (without CommitNow), and Rows is told how many rows the
// statement changed once it ran: at once, or in the outermost run (again on
// each deadlock retry, the last call counting, before any follow-up work).
// A statement that fails tells nothing. For work after the commit that must
// know whether this statement, not another writer's, changed a row.
bool ExecSessionSQLCounted(TGWSessionObject& Session, std::string_view SQL, std::function<void(int64_t)> Rows);
// As ExecSessionSQL (without CommitNow) for Insert (ExecDBInsert); false
// for no insert.
bool ExecSessionInsert(TGWSessionObject& Session, std::shared_ptr<const TRowInsert> Insert);
// Sends a change notice at once, or queues it.
void SendItemNotice(TGWSessionObject& Session, TServiceType ST, std::string_view Account, TNotificationAction NA,
                    TNotificationType NT, std::string_view Params);
// One notice per line of List with the parameters line ";" Suffix, inside
// one session transaction.
void SendItemNotices(TGWSessionObject& Session, TServiceType ST, std::string_view Account, const TAnsiStrings& List,
                     std::string_view Suffix, TNotificationType NT, TNotificationAction NA);
// Publishes the contact at once (its result) or queues it (true).
bool PublishContactDeferred(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID,
                            TLDAPSyncType Action);
// Updates or queues the reminders of an item of the group session; nothing
// when that group session has reminders disabled.
void UpdateItemReminders(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ItemID, bool DeleteOnly,
                         std::string_view FolderName);
// Runs Work at once when no transaction is open, else once the outermost
// close has committed; dropped with the rest when that run is rolled back.
// For work outside the database that must follow the rows (files of
// items deleted or moved): Work must not depend on group-session indexes,
// which may be closed by then.
void RunAfterCommit(TGWSessionObject& Session, std::function<void()> Work);
// With a transaction open, Work runs when the outermost run is rolled back
// (or dropped for want of a query), when TakeBackQueued takes it back
// with the part it belongs to, or when the session is freed with the
// transaction open, the latest registered first; a commit drops it. With
// none open, nothing runs: the caller's work stands. For work outside the database done at once
// that must go with rows that never were (files written for new items).
// Work must not depend on group-session indexes.
void RunAfterRollback(TGWSessionObject& Session, std::function<void()> Work);
// The record stamps of a row of the group session at Index, with the upper
// prefix U and mixed prefix L of its table, at Unix time T. New row: row
// text "UGRP_ID=G&UOWN_ID=O&LModifiedOWN_ID=O&L_EditCounter=0&L_Created=T&
// L_Modified=T" (and "&LFolder=" enc(F) for a folder group session); else a
// SET fragment "LModifiedOWN_ID='O',L_EditCounter=L_EditCounter+1,
// L_Modified=T" (and ",LFolder='F'" for a folder group session). An index
// outside the session's group sessions gives empty group and folder values.
std::string MakeRecordStamps(const TGWSessionObject& Session, int32_t GroupIndex, std::string_view UpperPrefix,
                             std::string_view MixedPrefix, int64_t Time, bool NewRow);
// The pairs of MakeRecordStamps' new-row text, in its order, as AppendParam
// would be given them; false (and no pairs) when the group or owner id,
// written there without encoding, is not plain (IsPlainParamValue) and so
// could read back otherwise. Pairs point into the struct.
// The pairs point into the record's own strings: it is neither copied nor
// moved.
struct TRecordStampPairs {
    TRecordStampPairs() = default;
    TRecordStampPairs(const TRecordStampPairs&) = delete;
    TRecordStampPairs& operator=(const TRecordStampPairs&) = delete;
    std::string Names[7];
    std::string Time;
    TParamPair Pairs[7];
    size_t Count = 0;
};
bool NewRecordStampPairs(const TGWSessionObject& Session, int32_t GroupIndex, std::string_view UpperPrefix,
                         std::string_view MixedPrefix, int64_t Time, TRecordStampPairs& Stamps);

// ---- Follow-up work of units built later ----------------------------------------------

// Publishing a contact to LDAP and updating an item's reminders. Until the
// units that do that work install theirs, publishing answers false and
// reminder updates do nothing. Change notices go to SendChangeNotification
// unless a hook is installed in its place.
struct TGroupwareFollowUpHooks {
    void (*SendNotice)(TServiceType ST, std::string_view Account, TNotificationAction NA, TNotificationType NT,
                       std::string_view Params) = nullptr;
    bool (*PublishContact)(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID,
                           TLDAPSyncType Action) = nullptr;
    void (*UpdateReminders)(std::string_view GroupID, std::string_view ItemID, std::string_view Email,
                            bool DeleteOnly, std::string_view FolderName, std::string_view OwnerID) = nullptr;
};
void SetGroupwareFollowUpHooks(const TGroupwareFollowUpHooks& Hooks);
// The hooks installed now, so that a unit can set its own one and keep the rest.
TGroupwareFollowUpHooks GetGroupwareFollowUpHooks();

// Called after each queued statement ran in the outermost run, with the
// run number (0 first, one more per deadlock retry), the statement's index
// among the queued statements and the query running them. For tests that
// must act between two statements; nullptr (the default) for none.
using TSessionStatementHook = void (*)(TGWSessionObject& Session, int32_t Run, int32_t Statement,
                                       TDBQuery& Query);
void SetSessionStatementHook(TSessionStatementHook Hook);

} // namespace corvane
