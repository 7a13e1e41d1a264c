/*
 * Reads, writes and deletes the rows that hang on a calendar event: reminders, attendees, its
 * recurrence rule and that rule's exceptions. A public call resolves the group session to a
 * session and an entry index, tests that the event or rule belongs to that entry (and, for a
 * change, the rights), then runs SQL built from a table description. The whole-folder deletions
 * skip the lookup and select their events by group, folder and guarded filter. LastError is set
 * before a step is tried, so a failure leaves the code of the step that stopped. Rules are removed
 * inside a session transaction, exceptions first and the event's link last, because the deletes
 * find the rule through that link.
 */
#include "groupware/GWEventRecords.h"

#include <exception>
#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWItemOwnership.h"
#include "groupware/GWQueryOptions.h"
#include "groupware/GWTransactions.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"

namespace corvane {

namespace {

// A sub-record table tied to its event by a link column.
struct TEventSubTable {
    // The three names go into the SQL text unquoted, so they must be fixed names from the code and
    // never come from a caller.
    const char* Table;
    const char* Key;
    // The column that holds the owner's id. The owner is the event for reminders and attendees,
    // but the rule for exceptions.
    const char* Link;
};
constexpr TEventSubTable RecReminders{"EventReminder", "RMN_ID", "RMNEVN_ID"};
constexpr TEventSubTable RecAttendees{"EventContact", "CNT_ID", "CNTEVN_ID"};

std::string RecQuoted(std::string_view Value) { return QuoteSQLString(Value); }

// Index is not range-checked here, so it must be one that the session lookup has already accepted.
const TGroupRights& RecRightsOf(const TGWSessionObject& Session, int32_t Index) {
    return Session.GroupSessions[static_cast<size_t>(Index)].Rights;
}

// Reads the transaction state under the session's lock. An open transaction means that rows
// written earlier may still be waiting in it, so a plain query may not see them yet.
bool RecInTransaction(TGWSessionObject& Session) {
    TSectionGuard lock(Session.CS);
    return Session.Transaction && Session.Transaction->Index > 0;
}

// The group session of the id, mapped to the member folder holding EventID
// for a virtual entry when Mapped.
bool RecFindEntry(std::string_view GroupSessionID, std::string_view EventID, bool Mapped, TGWSessionRef& Session,
               int32_t& Index) {
    if (!GetGroupSession(GroupSessionID, Session, Index)) return false;
    // An empty EventID skips the mapping and still succeeds, so a caller that changes rows reports
    // the missing id itself, in RecMayChange. An event that no member folder can be found for ends
    // here with LastError 5.
    if (Mapped && !EventID.empty() && Session->GroupSessions[static_cast<size_t>(Index)].VirtualFolder &&
        !ResolveVirtualItemGroup(*Session, Index, EventID)) {
        Session->LastError = 5;
        return false;
    }
    return true;
}

// The steps before a change of EventID's rows: an id given (LastError 5),
// the right or the event being the user's own (3), and the event being one
// of the entry (4).
bool RecMayChange(TGWSessionObject& Session, int32_t Index, std::string_view EventID, bool Right) {
    // Each code is set before its test, so the first test that fails leaves its own number behind.
    // After all three pass, LastError stays at 4 and thus already names the work that follows.
    Session.LastError = 5;
    if (EventID.empty()) return false;
    Session.LastError = 3;
    // Ownership is looked up only when the right is missing. With neither, the call stops at 3
    // before the event's place in the entry is tested, so a user without rights gets 3 for a
    // foreign event too.
    if (!Right && !IsOwnItem(Session, Index, EventID)) return false;
    Session.LastError = 4;
    return IsEventOfEntry(Session, Index, EventID);
}

std::string RecListRows(std::string_view GroupSessionID, std::string_view EventID, const TEventSubTable& Rows,
                     bool SetWorkStep) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!RecFindEntry(GroupSessionID, EventID, true, session, index)) return {};
    std::string result;
    try {
        if (SetWorkStep) session->LastError = 4;
        // The membership test comes before the query because the query itself selects by event id
        // alone and would return the rows of an event in another folder.
        if (!IsEventOfEntry(*session, index, EventID)) return {};
        // Ordering by the key keeps the rows in the same order from one call to the next. A failed
        // query gives an empty text rather than whatever was collected up to then.
        if (!QueryToResult(std::string("SELECT * FROM ") + Rows.Table + " WHERE " + Rows.Link + " = " +
                               RecQuoted(EventID) + " ORDER BY " + Rows.Key,
                           nullptr, false, result))
            result.clear();
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

// Inserts or updates a row of Rows tied to OwnerID; updates reach only a row
// already tied to it. The key, empty on failure.
std::string RecWriteRow(TGWSessionObject& Session, const TEventSubTable& Rows, std::string_view OwnerID,
                     std::string_view Params, std::string_view Key) {
    // The link is the row's event (or, for exceptions, rule), so that the
    // event's own listings read it back.
    const std::string link = std::string(Rows.Link) + "=" + URLEncode(OwnerID);
    // An empty key means a new row: BuildRowInsert puts the new key into id, which is why id is a
    // local copy and is returned after the insert.
    std::string id(Key);
    if (id.empty()) {
        if (!ExecSessionInsert(Session, BuildRowInsert(Params, id, Rows.Table, Rows.Key, link))) return {};
        return id;
    }
    // A key of another event's row would change nothing and still answer.
    const std::string owned = std::string(" AND ") + Rows.Link + " = " + RecQuoted(OwnerID);
    // Looks for the row under both its key and its owner before updating. For instance, reminder
    // R7 tied to event B, asked for with owner A, matches nothing, and the caller gets an empty
    // key instead of R7 back.
    std::string found;
    if (!QueryToResult(std::string("SELECT ") + Rows.Key + " FROM " + Rows.Table + " WHERE " + Rows.Key + " = " +
                           RecQuoted(id) + owned,
                       nullptr, false, found) ||
        ResultIsEmpty(found))
        return {};
    // The owner condition is repeated in the update itself, so the statement keeps to the owner's
    // row even if the row was tied elsewhere after the check. An empty statement counts as a
    // failure.
    const std::string sql = BuildInsertOrUpdateSQL(Params, id, Rows.Table, Rows.Key, link, false, owned);
    if (sql.empty() || !ExecSessionSQL(Session, sql, false)) return {};
    return id;
}

std::string RecAddRow(std::string_view GroupSessionID, std::string_view EventID, std::string_view Params,
                   std::string_view Key, const TEventSubTable& Rows) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!RecFindEntry(GroupSessionID, EventID, true, session, index)) return {};
    TGWSessionObject& s = *session;
    try {
        // The Write right covers both a new row and a change to an existing one, while the
        // deletions ask for Modify.
        if (!RecMayChange(s, index, EventID, RecRightsOf(s, index).Write)) return {};
        return RecWriteRow(s, Rows, EventID, Params, Key);
    } catch (const std::exception&) {
        return {};
    }
}

bool RecDeleteRows(std::string_view GroupSessionID, std::string_view EventID, std::string_view Key,
                const TEventSubTable& Rows) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!RecFindEntry(GroupSessionID, EventID, true, session, index)) return false;
    TGWSessionObject& s = *session;
    try {
        if (!RecMayChange(s, index, EventID, RecRightsOf(s, index).Modify)) return false;
        // The owner condition is always part of the statement and the key only narrows it. An
        // empty Key therefore deletes all rows of this event, and a key belonging to another event
        // matches none.
        std::string sql = std::string("DELETE FROM ") + Rows.Table + " WHERE " + Rows.Link + " = " + RecQuoted(EventID);
        if (!Key.empty()) sql += std::string(" AND ") + Rows.Key + " = " + RecQuoted(Key);
        return ExecSessionSQL(s, sql, false);
    } catch (const std::exception&) {
        return false;
    }
}

// The event's rule id as a sub-select of the rows that hold it.
std::string RecRuleOfEvent(std::string_view EventID) {
    // The parentheses let the text follow IN directly. Events without a rule hold an empty id, and
    // leaving those out makes the set empty, so a delete built on it removes nothing instead of
    // matching rows whose rule id is empty.
    return "(SELECT EVNRCR_ID FROM Event WHERE EVN_ID = " + RecQuoted(EventID) + " AND EVNRCR_ID <> '')";
}

// Removes the rule of EventID (an event of the entry) with its exceptions,
// inside a session transaction. Events that replaced occurrences are kept:
// they are items of the folder in their own right.
bool RecRemoveRecurrence(TGWSessionObject& Session, std::string_view EventID, bool KeepLink) {
    // The order matters: both deletes read the rule id from the event row, so clearing the link
    // first would leave the rule and its exceptions behind with nothing pointing to them. With "&&
    // ok" placed last, a later statement still runs after an earlier one failed, and the failure
    // is remembered.
    BeginSessionTransaction(Session);
    bool ok = ExecSessionSQL(Session, "DELETE FROM EventException WHERE EXPRCR_ID IN " + RecRuleOfEvent(EventID), false);
    ok = ExecSessionSQL(Session, "DELETE FROM EventRecurrence WHERE RCR_ID IN " + RecRuleOfEvent(EventID), false) && ok;
    // KeepLink suits a caller that writes a new rule id over the old one straight afterwards, as
    // SetEventRecurrence does.
    if (!KeepLink)
        ok = ExecSessionSQL(Session, EventRuleLinkSQL({}, EventID), false) && ok;
    // The transaction is ended before ok is looked at, so it is closed on failure too.
    return EndSessionTransaction(Session, false) && ok;
}

// The events of GroupID's Folder that Filter selects, as a condition on
// Event; false when the guard refuses the filter.
bool RecFolderSelection(TGWSessionObject& Session, int32_t Index, std::string_view GroupID, std::string_view Filter,
                     std::string_view Folder, std::string& Selection) {
    // The guard works on this copy, and the copy, not the caller's text, goes into the condition.
    std::string filter(Filter);
    if (!GuardItemFilter(Session, Index, QueryPrefixEvents, filter, {"Event"})) return false;
    Selection = "EVNGRP_ID = " + RecQuoted(GroupID) + " AND EvnFolder = " + RecQuoted(Folder) + " " +
                MakeAndClause(filter, false);
    return true;
}

bool RecDeleteFolderRows(TGWSessionObject& Session, int32_t Index, std::string_view GroupID, std::string_view Filter,
                      std::string_view Folder, const TEventSubTable& Rows) {
    try {
        Session.LastError = 4;
        std::string selection;
        // A refused filter ends the call before any statement is built, so it never widens the
        // deletion to the whole folder.
        if (!RecFolderSelection(Session, Index, GroupID, Filter, Folder, selection)) return false;
        // The rows are found through the Event table, so this has to run while the events still
        // exist. Once they are deleted the sub-select is empty and their rows would stay.
        return ExecSessionSQL(Session,
                              std::string("DELETE FROM ") + Rows.Table + " WHERE " + Rows.Link +
                                  " IN (SELECT EVN_ID FROM Event WHERE " + selection + ")",
                              false);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string GetEventReminders(std::string_view GroupSessionID, std::string_view EventID) {
    // The last argument sets LastError to 4 before the work; the attendee listing passes false and
    // leaves LastError as the lookup left it.
    return RecListRows(GroupSessionID, EventID, RecReminders, true);
}

std::string GetEventAttendees(std::string_view GroupSessionID, std::string_view EventID) {
    return RecListRows(GroupSessionID, EventID, RecAttendees, false);
}

std::string GetEventRecurrence(std::string_view GroupSessionID, std::string_view EventID) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!RecFindEntry(GroupSessionID, EventID, true, session, index)) return {};
    std::string result;
    try {
        session->LastError = 4;
        // Only the rule id is read here. Nothing is returned to the caller until the event has
        // passed the entry test below.
        if (!QueryToResult("SELECT EVNRCR_ID FROM Event WHERE EVN_ID = " + RecQuoted(EventID), nullptr, false, result))
            return {};
        const std::vector<TContactColumns> rows = ReadContactRows(result);
        result.clear();
        // Three cases end with an empty text: no such event, an event without a rule, and an event
        // outside this entry. The column is looked up by its lower-case name.
        if (rows.empty() || rows.front().at("evnrcr_id").empty() || !IsEventOfEntry(*session, index, EventID))
            return {};
        if (!QueryToResult("SELECT * FROM EventRecurrence WHERE RCR_ID = " + RecQuoted(rows.front().at("evnrcr_id")),
                           nullptr, false, result))
            result.clear();
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

std::string GetRecurrenceExceptions(std::string_view GroupSessionID, std::string_view RecurrenceID) {
    TGWSessionRef session;
    int32_t index = 0;
    // Without an event id there is nothing to map a virtual entry by, so the rule is tested
    // against the entry as it was opened.
    if (!RecFindEntry(GroupSessionID, {}, false, session, index)) return {};
    std::string result;
    try {
        session->LastError = 4;
        // Only the rule of an event of the entry is read.
        if (EventOfRecurrence(*session, index, RecurrenceID, {}).empty()) return {};
        // Exceptions come by date, and EXP_ID settles the order of two on the same date.
        if (!QueryToResult("SELECT * FROM EventException WHERE EXPRCR_ID = " + RecQuoted(RecurrenceID) +
                               " ORDER BY ExpDate, EXP_ID",
                           nullptr, false, result))
            result.clear();
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

std::string AddEventReminder(std::string_view GroupSessionID, std::string_view EventID, std::string_view Params,
                             std::string_view ReminderID) {
    return RecAddRow(GroupSessionID, EventID, Params, ReminderID, RecReminders);
}

std::string AddEventAttendee(std::string_view GroupSessionID, std::string_view EventID, std::string_view Params,
                             std::string_view AttendeeID) {
    return RecAddRow(GroupSessionID, EventID, Params, AttendeeID, RecAttendees);
}

std::string SetEventRecurrence(std::string_view GroupSessionID, std::string_view EventID, std::string_view Params,
                               std::string_view RecurrenceID) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!RecFindEntry(GroupSessionID, EventID, true, session, index)) return {};
    TGWSessionObject& s = *session;
    bool open = false;
    std::string id;
    try {
        if (!RecMayChange(s, index, EventID, RecRightsOf(s, index).Write)) return {};
        id = RecurrenceID;
        // The old rule, its replacement and the link go together.
        open = BeginSessionTransaction(s);
        bool ok = true;
        if (id.empty()) {
            // Replacing rule R1 of an event by R2 runs in this order: R1's exceptions, R1 itself,
            // the insert of R2, then the link from R1 to R2. The link is kept during the removal
            // because the last step overwrites it. From here on a failed step skips the rest, so
            // the event is not linked to a rule that was not inserted.
            ok = RecRemoveRecurrence(s, EventID, true);
            ok = ok && ExecSessionInsert(s, BuildRowInsert(Params, id, "EventRecurrence", "RCR_ID", {}));
            // Needs the id that the insert above has filled in, so the two cannot change places.
            ok = ok && ExecSessionSQL(s, EventRuleLinkSQL(id, EventID), false);
        } else {
            // Only the event's own rule is changed.
            if (EventOfRecurrence(s, index, id, EventID).empty()) ok = false;
            // The condition ties the update to the rule the event currently names, so a rule id of
            // another event changes no row even apart from the test above.
            const std::string sql = BuildInsertOrUpdateSQL(Params, id, "EventRecurrence", "RCR_ID", {}, false,
                                                           " AND RCR_ID IN " + RecRuleOfEvent(EventID));
            ok = ok && !sql.empty() && ExecSessionSQL(s, sql, false);
        }
        // Cleared before the call, so that an exception thrown while ending the transaction does
        // not lead to a second end below.
        open = false;
        // Ending comes first in the condition so that it happens whether or not the steps
        // succeeded; a failure of either gives an empty key.
        if (!EndSessionTransaction(s, false) || !ok) id.clear();
    } catch (const std::exception&) {
        id.clear();
    }
    // Still open only when an exception cut the steps short.
    if (open) EndSessionTransaction(s, false);
    return id;
}

std::string AddRecurrenceException(std::string_view GroupSessionID, std::string_view RecurrenceID,
                                   std::string_view Params, std::string_view ExceptionID) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!RecFindEntry(GroupSessionID, {}, false, session, index)) return {};
    TGWSessionObject& s = *session;
    try {
        s.LastError = 5;
        if (RecurrenceID.empty()) return {};
        s.LastError = 3;
        const TGroupRights& r = RecRightsOf(s, index);
        const bool right = HasParamPair(Params, "expEvnID") ? r.Modify : r.Delete;
        // Ownership is that of the rule's own event, not of whatever item was
        // asked about last.
        const std::string event = EventOfRecurrence(s, index, RecurrenceID, {});
        // For a rule that is not found here, a user holding the right passes this line and gets
        // LastError 4 below, while one without it gets 3, since there is no event whose ownership
        // could stand in for the right.
        if (!right && (event.empty() || !IsOwnItem(s, index, event))) return {};
        s.LastError = 4;
        if (event.empty()) return {};
        // Here the owner handed to RecWriteRow is the rule's id, so an update reaches only
        // exceptions of this rule.
        const TEventSubTable exceptions{"EventException", "EXP_ID", "EXPRCR_ID"};
        const std::string id = RecWriteRow(s, exceptions, RecurrenceID, Params, ExceptionID);
        // Another process may have replaced the rule since it was found: an
        // exception written after that would belong to no rule, so it is
        // taken back. Inside a transaction the rule may still wait there.
        if (!id.empty() && ExceptionID.empty() && !RecInTransaction(s)) {
            std::string rule;
            // Only a query that succeeds and finds no rule takes the exception back; if the query
            // fails, the new row stays and its key is returned.
            if (QueryToResult("SELECT RCR_ID FROM EventRecurrence WHERE RCR_ID = " + RecQuoted(RecurrenceID), nullptr,
                              false, rule) &&
                ResultIsEmpty(rule)) {
                // Deletes by the key just created, so the exceptions written earlier are not
                // touched.
                ExecSessionSQL(s, "DELETE FROM EventException WHERE EXP_ID = " + RecQuoted(id), false);
                return {};
            }
        }
        return id;
    } catch (const std::exception&) {
        return {};
    }
}

bool DeleteEventReminders(std::string_view GroupSessionID, std::string_view EventID, std::string_view ReminderID) {
    return RecDeleteRows(GroupSessionID, EventID, ReminderID, RecReminders);
}

bool DeleteEventAttendees(std::string_view GroupSessionID, std::string_view EventID, std::string_view AttendeeID) {
    return RecDeleteRows(GroupSessionID, EventID, AttendeeID, RecAttendees);
}

bool DeleteEventRecurrence(std::string_view GroupSessionID, std::string_view EventID, bool KeepLink) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!RecFindEntry(GroupSessionID, EventID, true, session, index)) return false;
    TGWSessionObject& s = *session;
    try {
        if (!RecMayChange(s, index, EventID, RecRightsOf(s, index).Modify)) return false;
        return RecRemoveRecurrence(s, EventID, KeepLink);
    } catch (const std::exception&) {
        return false;
    }
}

bool DeleteFolderEventReminders(TGWSessionObject& Session, int32_t Index, std::string_view GroupID,
                                std::string_view Filter, std::string_view Folder) {
    return RecDeleteFolderRows(Session, Index, GroupID, Filter, Folder, RecReminders);
}

bool DeleteFolderEventAttendees(TGWSessionObject& Session, int32_t Index, std::string_view GroupID,
                                std::string_view Filter, std::string_view Folder) {
    return RecDeleteFolderRows(Session, Index, GroupID, Filter, Folder, RecAttendees);
}

bool DeleteFolderEventRecurrences(TGWSessionObject& Session, int32_t Index, std::string_view GroupID,
                                  std::string_view Filter, std::string_view Folder) {
    bool open = false;
    bool ok = false;
    try {
        std::string selection;
        // Returns before the transaction is begun, so there is nothing to close.
        if (!RecFolderSelection(Session, Index, GroupID, Filter, Folder, selection)) return false;
        // Evaluated anew by each delete below, which is why the links are cleared only after both
        // have run. Events without a rule are left out, as in RecRuleOfEvent.
        const std::string rules = "(SELECT EVNRCR_ID FROM Event WHERE " + selection + " AND EVNRCR_ID <> '')";
        open = BeginSessionTransaction(Session);
        ok = ExecSessionSQL(Session, "DELETE FROM EventException WHERE EXPRCR_ID IN " + rules, false);
        ok = ExecSessionSQL(Session, "DELETE FROM EventRecurrence WHERE RCR_ID IN " + rules, false) && ok;
        // Selects by the same condition as the deletes, so the events that lose their link are
        // those whose rules were just removed.
        ok = ExecSessionSQL(Session, "UPDATE Event SET EVNRCR_ID = '' WHERE " + selection, false) && ok;
        open = false;
        ok = EndSessionTransaction(Session, false) && ok;
    } catch (const std::exception&) {
        ok = false;
    }
    // Reached with open still set only after an exception between the begin and the end, and ok is
    // already false then.
    if (open) EndSessionTransaction(Session, false);
    return ok;
}

} // namespace corvane
