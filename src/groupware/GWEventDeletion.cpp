#include "groupware/GWEventDeletion.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContacts.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWItemLocks.h"
#include "groupware/GWItemOwnership.h"
#include "groupware/GWLookups.h"
#include "groupware/GWQueryOptions.h"
#include "groupware/GWTransactions.h"
#include "groupware/GWVersitAttachments.h"
#include "groupware/GWVersitOptions.h"
#include "lib/AnsiStrings.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/SyncObjs.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Only this much of an options text is read.
constexpr size_t DelOptionsExamined = 255;

// The move of the rows of one item table: (escaped target folder, source
// group id, escaped source folder, extra assignments, condition).
constexpr const char* DelMoveEventsSQL =
    "UPDATE Event SET EvnFolder = '%0:s'%3:s WHERE EVNGRP_ID = '%1:s' AND EvnFolder = '%2:s' %4:s";
constexpr const char* DelMoveContactsSQL =
    "UPDATE ContactItem SET ItmFolder = '%0:s'%3:s WHERE ITMGRP_ID = '%1:s' AND ItmFolder = '%2:s' %4:s";
// The event of one id, and the events of a folder: (group id, escaped
// folder, "And " condition or empty).
constexpr const char* DelDeleteEventSQL = "DELETE FROM Event WHERE EVN_ID = '%s'";
constexpr const char* DelDeleteFolderEventsSQL = "DELETE FROM Event WHERE EVNGRP_ID = '%s' AND EvnFolder = '%s' %s";

std::string_view DelOptions(std::string_view Options) {
    return Options.substr(0, std::min(Options.size(), DelOptionsExamined));
}

TGroupSession& DelEntry(TGWSessionObject& Session, int32_t Index) {
    return Session.GroupSessions[static_cast<size_t>(Index)];
}

bool DelNoticesOn() { return MailSettings().GroupwareNotifications != 0; }

bool DelRecoveryOn() { return SharedSettings().GroupwareRecovery != 0; }

std::string DelTypeLetter(const TGroupSession& Entry) {
    return Entry.FolderType.empty() ? std::string() : Entry.FolderType.substr(0, 1);
}

// The group session of GroupSessionID, or for an item of a virtual folder
// that of the member folder holding it (LastError 5 when none does).
bool DelItemGroupSession(std::string_view GroupSessionID, std::string_view ItemID, TGWSessionRef& Session,
                         int32_t& Index) {
    if (!GetGroupSession(GroupSessionID, Session, Index)) return false;
    if (!ItemID.empty() && DelEntry(*Session, Index).VirtualFolder &&
        !ResolveVirtualItemGroup(*Session, Index, ItemID)) {
        Session->LastError = 5;
        return false;
    }
    return true;
}

// The values of Column of the rows of Table (prefix Upper/Mixed) in the
// entry's group and Folder that Condition selects; empty also when the
// query failed.
std::vector<std::string> DelFolderColumn(const TGroupSession& Entry, bool Events, std::string_view Folder,
                                         std::string_view Column, std::string_view Condition) {
    const std::string upper = Events ? "EVN" : "ITM", mixed = Events ? "Evn" : "Itm";
    const std::string sql = "SELECT " + std::string(Column) + " FROM " + std::string(ItemTableName(Events)) +
                            " WHERE " + upper + "GRP_ID = " + QuoteSQLString(Entry.GroupID) + " AND " + mixed +
                            "Folder = " + QuoteSQLString(Folder) + " " + MakeAndClause(Condition, false);
    std::vector<std::string> values;
    std::string result;
    if (!QueryToResult(sql, nullptr, false, result)) return values;
    const std::string key = LowerCase(std::string(Column));
    for (const TContactColumns& row : ReadContactRows(result)) {
        const auto it = row.find(key);
        if (it != row.end() && !it->second.empty()) values.push_back(it->second);
    }
    return values;
}

// The files on the disk of the rows of a file-system folder that Folder
// and Condition select, each named as the disk has it now: by the name a
// note's write waiting in the session's open transaction stored (its row
// not committed yet), else by the row's title. None for another folder
// than the entry's own, whose files lie elsewhere. ItemID (one item's
// deletion): an item made in the open transaction has no committed row yet,
// but its write's file is on the disk already and goes with it.
std::vector<std::string> DelDiskFileNames(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                          std::string_view Condition, std::string_view ItemID = {}) {
    std::vector<std::string> names;
    const TGroupSession& entry = DelEntry(Session, Index);
    if (entry.GroupType != gtFolder || !entry.FolderFilesPath || entry.GroupFolder != Folder) return names;
    const std::string sql = "SELECT EVN_ID, EvnTitle FROM Event WHERE EVNGRP_ID = " + QuoteSQLString(entry.GroupID) +
                            " AND EvnFolder = " + QuoteSQLString(Folder) + " " + MakeAndClause(Condition, false);
    std::string result;
    if (!QueryToResult(sql, nullptr, false, result)) return names;
    const std::vector<TContactColumns> rows = ReadContactRows(result);
    for (const TContactColumns& row : rows) {
        const auto id = row.find("evn_id");
        const auto title = row.find("evntitle");
        if (id == row.end()) continue;
        std::string name = PendingNoteFileName(Session, entry.GroupID, id->second);
        if (name.empty() && title != row.end()) name = title->second;
        if (!name.empty()) names.push_back(std::move(name));
    }
    if (rows.empty() && !ItemID.empty()) {
        std::string name = PendingNoteFileName(Session, entry.GroupID, ItemID);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

// Of the items IDs of Group (events or contacts), those that still have a
// row; all of them when the query fails, so that no files go on a guess.
std::vector<std::string> DelStoredItems(bool Events, const std::string& Group, const std::vector<std::string>& IDs) {
    const std::string upper = Events ? "EVN" : "ITM";
    std::vector<std::string> stored;
    constexpr size_t batch = 500;
    for (size_t from = 0; from < IDs.size(); from += batch) {
        const size_t to = std::min(IDs.size(), from + batch);
        std::string list;
        for (size_t i = from; i < to; ++i) list += (i > from ? "," : "") + QuoteSQLString(IDs[i]);
        std::string result;
        if (!QueryToResult("SELECT " + upper + "_ID FROM " + std::string(ItemTableName(Events)) + " WHERE " + upper +
                               "GRP_ID = " + QuoteSQLString(Group) + " AND " + upper + "_ID IN (" + list + ")",
                           nullptr, false, result)) {
            stored.insert(stored.end(), IDs.begin() + static_cast<std::ptrdiff_t>(from),
                          IDs.begin() + static_cast<std::ptrdiff_t>(to));
            continue;
        }
        for (const TContactColumns& row : ReadContactRows(result)) {
            const auto it = row.find(LowerCase(upper) + "_id");
            if (it != row.end()) stored.push_back(it->second);
        }
    }
    return stored;
}

// The plans of Made (item id, its files' deletion) as one, run after the
// commit: each item's files go only when its row is gone then (a failed
// query keeps them, as DelStoredItems does).
using TMadeItemPlans = std::vector<std::pair<std::string, std::function<void()>>>;
std::function<void()> DelRunMadePlans(bool Events, const std::string& Group, TMadeItemPlans Made) {
    if (Made.empty()) return {};
    return [Events, Group, Made]() {
        for (const auto& [id, plan] : Made)
            if (DelStoredItems(Events, Group, {id}).empty()) plan();
    };
}

// The attachment folders of the items Made (events or contacts) of the
// entry's group that have any and no committed row.
TMadeItemPlans DelPlanMadeFolders(TGWSessionObject& Session, int32_t Index, bool Events,
                                  const std::vector<std::string>& Made) {
    const std::string group = DelEntry(Session, Index).GroupID;
    TMadeItemPlans plans;
    // Only items with an attachment folder cost a query: a transaction may
    // have made many.
    for (const std::string& id : GetItemsWithAttachments(Session, Index, group, Made))
        if (DelStoredItems(Events, group, {id}).empty())
            plans.emplace_back(id, PlanAttachmentsDeletion(Session, Index, group, {id}));
    return plans;
}

// The files of items made in the session's open transaction (no committed
// row yet, so the rows that Folder's deletion selects now do not name
// them): of a file-system folder the files its notes' writes stored (only
// with DiskFiles), of any other folder the items' attachment folders. Each
// goes once the deletion's rows are committed, and only when its item's row
// is gone then, as the deletion's condition decided; a rollback keeps them.
// Nothing for another folder than the entry's own.
std::function<void()> DelPlanMadeItemFiles(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                           bool DiskFiles) {
    const TGroupSession& entry = DelEntry(Session, Index);
    if (entry.GroupType != gtFolder || entry.GroupFolder != Folder) return {};
    if (entry.FolderFilesPath && !DiskFiles) return {};
    const std::string group = entry.GroupID;
    if (!entry.FolderFilesPath) {
        const std::vector<std::string> made = QueuedEventsOfEntry(Session, Index);
        return DelRunMadePlans(true, group, DelPlanMadeFolders(Session, Index, true, made));
    }
    // Only an item inserted into this folder: another folder's file of the
    // name lies elsewhere.
    TMadeItemPlans plans;
    for (const auto& [id, name] : PendingNoteFileNames(Session, group))
        if (!name.empty() && DelStoredItems(true, group, {id}).empty() && IsEventOfEntry(Session, Index, id))
            plans.emplace_back(id, PlanAttachmentsDeletion(Session, Index, group, {}, {name}));
    return DelRunMadePlans(true, group, std::move(plans));
}

// The attachment folders of contacts the session's open transaction inserts
// into the entry's Folder, as DelPlanMadeItemFiles plans those of events:
// each goes after the commit when its row is gone then.
std::function<void()> DelPlanMadeContactFiles(TGWSessionObject& Session, int32_t Index, std::string_view Folder) {
    const TGroupSession& entry = DelEntry(Session, Index);
    if (entry.GroupType != gtFolder || entry.GroupFolder != Folder) return {};
    const std::string group = entry.GroupID;
    std::vector<std::string> made;
    {
        TSectionGuard lock(Session.CS);
        if (!Session.Transaction || Session.Transaction->Index == 0) return {};
        for (const TTransactionEntry& e : Session.Transaction->List) {
            if (e.Kind != tekSQL || !e.Insert || !SameText(e.Insert->Table, "ContactItem")) continue;
            bool found = false;
            std::string id = FindDBParam(e.Insert->List, "ITM_ID", found);
            if (id.empty() || FindDBParam(e.Insert->List, "ITMGRP_ID", found) != group ||
                FindDBParam(e.Insert->List, "ItmFolder", found) != Folder)
                continue;
            made.push_back(std::move(id));
        }
    }
    return DelRunMadePlans(false, group, DelPlanMadeFolders(Session, Index, false, made));
}

std::string DelAnd(const std::string& First, const std::string& Second) {
    if (First.empty()) return Second;
    if (Second.empty()) return First;
    return First + " And " + Second;
}

// Deletes the meeting of an event removed for good; the meeting store's
// refusal leaves the deletion as it is.
void DelDeleteMeeting(TGWSessionObject& Session, const std::string& MeetingID) {
    if (MeetingID.empty()) return;
    const auto remove = GetEventHooks().DeleteMeeting;
    int32_t error = 0;
    if (remove) remove(Session, MeetingID, error);
}

// The meetings of events removed for good, once their rows are (a caller's
// transaction may still roll them back).
void DelDeleteMeetingsAfterCommit(TGWSessionObject& Session, const std::vector<std::string>& MeetingIDs) {
    if (MeetingIDs.empty()) return;
    RunAfterCommit(Session, [&Session, MeetingIDs]() {
        for (const std::string& m : MeetingIDs) DelDeleteMeeting(Session, m);
    });
}

// The suffix of an item notice: folder type, display path and ";NOTIF=".
std::string DelNoticeSuffix(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                            std::string_view Options) {
    const TGroupSession& g = DelEntry(Session, Index);
    return DelTypeLetter(g) + ";" + GetGroupFolderPath(Session, Index, Folder) + ";" +
           GetOptionValue(Options, ";NOTIF=", false);
}

} // namespace

bool IsRecoveryDelete(const TGWSessionObject& Session, int32_t Index, std::string_view Options) {
    if (Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return false;
    const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(Index)];
    return FindOptionWord(DelOptions(Options), ";NORECOVERY") == 0 && DelRecoveryOn() &&
           g.GroupFolder != TrashFolderName && !g.FolderFilesPath;
}

namespace {

// DiskFiles: a file-system folder's item takes its file along (not when its
// folder goes, which keeps or removes the disk folder itself).
bool DelDeleteEventItem(std::string_view GroupSessionID, std::string_view ItemID, bool KeepRelated,
                        std::string_view OptionText, bool DiskFiles) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!DelItemGroupSession(GroupSessionID, ItemID, session, index)) return false;
    TGWSessionObject& s = *session;
    const std::string_view Options = DelOptions(OptionText);
    bool ok = false;
    bool open = false;
    try {
        s.LastError = 5;
        if (ItemID.empty()) return false;
        s.LastError = 3;
        if (!DelEntry(s, index).Rights.Delete && !IsOwnItem(s, index, ItemID)) return false;
        if (IsFilesFolderEntry(s, index)) {
            std::string owner;
            GetItemLockOwnerOfKind(s, index, ItemID, true, owner);
            if (!IsLockHolder(s, index, owner, 1)) {
                s.LastError = 12;
                return false;
            }
        }
        s.LastError = 4;
        // Only an event of this folder: the statements below name the item by
        // its id alone, and a stale id must not pass for a deletion.
        if (!IsEventOfEntry(s, index, ItemID)) return false;
        const std::vector<std::string> classes = DelFolderColumn(
            DelEntry(s, index), true, DelEntry(s, index).GroupFolder, "EvnClass", "EVN_ID = " + QuoteSQLString(ItemID));
        const std::vector<std::string> meetings =
            DelFolderColumn(DelEntry(s, index), true, DelEntry(s, index).GroupFolder, "EvnMeetingId",
                            "EVN_ID = " + QuoteSQLString(ItemID));
        const std::string itemClass = classes.empty() ? std::string() : classes.front();
        const std::string meetingID = meetings.empty() ? std::string() : meetings.front();
        if (IsRecoveryDelete(s, index, Options) && itemClass != "O") {
            // The meeting stays with the event in the trash, so that the
            // event restored from there still has it.
            const std::string id = DelEntry(s, index).GroupSessionID;
            return MoveFolderItems(id, ItemID, TrashFolderAlias, {}, {}, true);
        }
        const std::string groupID = DelEntry(s, index).GroupID;
        const std::string folder = DelEntry(s, index).GroupFolder;
        const std::string itemFilter = "EVN_ID = " + QuoteSQLString(ItemID);
        const std::vector<std::string> diskFiles =
            KeepRelated || !DiskFiles ? std::vector<std::string>()
                                      : DelDiskFileNames(s, index, folder, itemFilter, ItemID);
        open = BeginSessionTransaction(s);
        ok = true;
        if (!KeepRelated) {
            ok = DeleteFolderEventRecurrences(s, index, groupID, itemFilter, folder) && ok;
            ok = DeleteFolderEventReminders(s, index, groupID, itemFilter, folder) && ok;
            ok = DeleteFolderEventAttendees(s, index, groupID, itemFilter, folder) && ok;
            ok = DeleteItemAttributes(s, ItemID, {}, {}) && ok;
            ok = RemoveItemTagLinks(s, ItemID) && ok;
        }
        ok = ok && ExecSessionSQL(s, Format(DelDeleteEventSQL, {EscapeSQLString(ItemID)}), false);
        open = false;
        s.LastError = 4;
        if (!EndSessionTransaction(s, false)) ok = false;
        if (!ok) return false;
        // Files and the meeting go once the rows are gone, so a deletion that
        // did not commit leaves the event whole; inside a caller's
        // transaction that is when the caller's commit succeeds.
        if (!KeepRelated)
            RunAfterCommit(s, PlanAttachmentsDeletion(s, index, groupID, {std::string(ItemID)}, diskFiles));
        if (!meetingID.empty()) RunAfterCommit(s, [&s, meetingID]() { DelDeleteMeeting(s, meetingID); });
        if (DelNoticesOn()) {
            const TGroupSession& g = DelEntry(s, index);
            SendItemNotice(s, stCalendar, GetOwnerEmail(&s, g.GroupOwner), naDelete, ntItem,
                           std::string(ItemID) + ";" + DelNoticeSuffix(s, index, folder, Options));
        }
        UpdateItemReminders(s, index, ItemID, true, folder);
    } catch (const std::exception&) {
        ok = false;
    }
    if (open) EndSessionTransaction(s, false);
    return ok;
}

} // namespace

bool DeleteEventItem(std::string_view GroupSessionID, std::string_view ItemID, bool KeepRelated,
                     std::string_view OptionText) {
    return DelDeleteEventItem(GroupSessionID, ItemID, KeepRelated, OptionText, true);
}

namespace {

bool DelDeleteFolderEvents(std::string_view GroupSessionID, std::string_view Folder,
                           const std::vector<std::string>& ItemIDs, bool Force, std::string_view Filter,
                           std::string_view OptionText, bool KeepRelated, bool DiskFiles) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return false;
    TGWSessionObject& s = *session;
    const std::string_view Options = DelOptions(OptionText);
    bool ok = false;
    bool open = false;
    try {
        s.LastError = 4;
        if (!IsRecoveryDelete(s, index, Options) || Force) {
            const std::string groupID = DelEntry(s, index).GroupID;
            const std::string folder(Folder);
            std::string filter(Filter);
            if (!GuardItemFilter(s, index, QueryPrefixEvents, filter, {"Event"})) return false;
            const std::vector<std::string> diskFiles =
                KeepRelated || !DiskFiles ? std::vector<std::string>() : DelDiskFileNames(s, index, folder, filter);
            const std::function<void()> madeFiles =
                KeepRelated ? std::function<void()>() : DelPlanMadeItemFiles(s, index, folder, DiskFiles);
            open = BeginSessionTransaction(s);
            ok = true;
            if (!KeepRelated) {
                ok = DeleteFolderEventRecurrences(s, index, groupID, filter, folder) && ok;
                ok = DeleteFolderEventReminders(s, index, groupID, filter, folder) && ok;
                ok = DeleteFolderEventAttendees(s, index, groupID, filter, folder) && ok;
                ok = RemoveAttributesOfItems(s, groupID, folder, true, filter) && ok;
                ok = RemoveTagLinksOfItems(s, groupID, folder, true, filter) && ok;
            }
            // Bracketed, so an "Or" of the filter stays inside the folder.
            ok = ok && ExecSessionSQL(s,
                                      Format(DelDeleteFolderEventsSQL, {EscapeSQLString(groupID),
                                                                        EscapeSQLString(folder),
                                                                        MakeAndClause(filter, false)}),
                                      false);
            open = false;
            s.LastError = 4;
            if (!EndSessionTransaction(s, false)) ok = false;
            if (!ok) return false;
            // Files go once the rows are gone: a deletion that did not commit
            // (here or in a caller's transaction) leaves the events with
            // their attachments.
            // Only of the rows the commit took: an item listed but moved
            // out of the folder before the statement ran (in this
            // transaction, or by another writer) keeps its files.
            if (!KeepRelated)
                RunAfterCommit(s, PlanAttachmentsDeletion(s, index, groupID, ItemIDs, diskFiles,
                                                          [groupID](const std::vector<std::string>& IDs) {
                                                              return DelStoredItems(true, groupID, IDs);
                                                          }));
            if (madeFiles) RunAfterCommit(s, madeFiles);
            if (DelNoticesOn() && !ItemIDs.empty()) {
                TAnsiStringList ids;
                for (const std::string& id : ItemIDs) ids.Add(id);
                SendItemNotices(s, stCalendar, GetOwnerEmail(&s, DelEntry(s, index).GroupOwner), ids,
                                DelNoticeSuffix(s, index, folder, Options), ntItem, naDelete);
            }
            UpdateItemReminders(s, index, {}, true, folder);
            return true;
        }
        const std::string id = DelEntry(s, index).GroupSessionID;
        ok = MoveFolderItems(id, {}, TrashFolderAlias, Filter, ItemIDs, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (open) EndSessionTransaction(s, false);
    return ok;
}

} // namespace

bool DeleteFolderEvents(std::string_view GroupSessionID, std::string_view Folder,
                        const std::vector<std::string>& ItemIDs, bool Force, std::string_view Filter,
                        std::string_view OptionText, bool KeepRelated) {
    return DelDeleteFolderEvents(GroupSessionID, Folder, ItemIDs, Force, Filter, OptionText, KeepRelated, true);
}

namespace {

bool DelDeleteEvent(std::string_view GroupSessionID, std::string_view ItemID, bool KeepRelated,
                    std::string_view OptionText, bool DiskFiles) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return false;
    TGWSessionObject& s = *session;
    const std::string_view Options = DelOptions(OptionText);
    try {
        s.LastError = 5;
        if (DelEntry(s, index).GroupType != gtFolder) return false;
        if (!ItemID.empty()) {
            const TGroupSession& g = DelEntry(s, index);
            const bool event = IsEventItem(g.FolderType, g.GroupID, ItemID);
            return event ? DelDeleteEventItem(GroupSessionID, ItemID, KeepRelated, Options, DiskFiles)
                         : DeleteContact(GroupSessionID, ItemID, KeepRelated, Options);
        }
        if (DelEntry(s, index).VirtualFolder) return false;
        s.LastError = 3;
        if (!DelEntry(s, index).Rights.Delete) return false;
        s.LastError = 4;
        const std::string folderType = DelEntry(s, index).FolderType;
        const std::string folder = DelEntry(s, index).GroupFolder;
        const std::string gsid = DelEntry(s, index).GroupSessionID;
        const bool trash = folderType == "U";
        const bool eventFolder = IsEventFolderType(folderType);
        bool ok = true;
        // Tables: events, contacts, or both in the trash.
        for (const bool events : {true, false}) {
            if (!trash && events != eventFolder) continue;
            const std::string mixed = events ? "Evn" : "Itm";
            std::string lockFilter;
            if (IsFilesFolderEntry(s, index)) {
                // Locked items one by one, each meeting the lock test; the
                // others together.
                const std::string lockColumn = mixed + "LockOWN_ID";
                for (const std::string& id :
                     DelFolderColumn(DelEntry(s, index), events, folder, events ? "EVN_ID" : "ITM_ID",
                                     Format("%s<>''", {lockColumn}))) {
                    if (events)
                        DelDeleteEventItem(gsid, id, KeepRelated, Options, DiskFiles);
                    else
                        DeleteContact(gsid, id, KeepRelated, Options);
                }
                lockFilter = Format("((%s = '') Or (%s Is Null))", {lockColumn, lockColumn});
                s.LastError = 4;
            }
            const std::string idColumn = events ? "EVN_ID" : "ITM_ID";
            if (!events) {
                const std::vector<std::string> ids =
                    DelFolderColumn(DelEntry(s, index), false, folder, idColumn, lockFilter);
                // Contacts the open transaction made are no committed rows
                // to list, but their rows go with the folder's.
                const std::function<void()> made =
                    KeepRelated ? std::function<void()>() : DelPlanMadeContactFiles(s, index, folder);
                const bool deleted = DeleteContacts(gsid, folder, ids, lockFilter, Options, KeepRelated);
                if (deleted && made) RunAfterCommit(s, made);
                ok = deleted && ok;
                continue;
            }
            if (IsRecoveryDelete(s, index, Options)) {
                // "O" items are removed for good, the others go to the trash.
                // A row without a class is no "O" item: it goes with the
                // others rather than stay behind in the folder.
                const std::string classO = DelAnd(lockFilter, "(EvnClass= 'O')");
                const std::string others = DelAnd(lockFilter, "((EvnClass<> 'O') Or (EvnClass Is Null))");
                const std::vector<std::string> oIDs = DelFolderColumn(DelEntry(s, index), true, folder, idColumn, classO);
                bool result = true;
                if (!oIDs.empty()) {
                    // The meetings of the items removed for good go with them.
                    const std::vector<std::string> meetings = DelFolderColumn(
                        DelEntry(s, index), true, folder, "EvnMeetingId", DelAnd(classO, "EvnMeetingId<>''"));
                    result = DelDeleteFolderEvents(gsid, folder, oIDs, true, classO, Options, KeepRelated, DiskFiles);
                    if (result) DelDeleteMeetingsAfterCommit(s, meetings);
                }
                const std::vector<std::string> otherIDs =
                    DelFolderColumn(DelEntry(s, index), true, folder, idColumn, others);
                ok = result &&
                     DelDeleteFolderEvents(gsid, folder, otherIDs, false, others, Options, KeepRelated, DiskFiles) &&
                     ok;
                continue;
            }
            const std::vector<std::string> meetings = DelFolderColumn(DelEntry(s, index), true, folder,
                                                                      "EvnMeetingId", DelAnd(lockFilter, "EvnMeetingId<>''"));
            const std::vector<std::string> ids = DelFolderColumn(DelEntry(s, index), true, folder, idColumn, lockFilter);
            const bool result =
                DelDeleteFolderEvents(gsid, folder, ids, false, lockFilter, Options, KeepRelated, DiskFiles);
            // After the rows: a deletion that failed keeps the meetings.
            if (result) DelDeleteMeetingsAfterCommit(s, meetings);
            ok = result && ok;
        }
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

bool DeleteEvent(std::string_view GroupSessionID, std::string_view ItemID, bool KeepRelated,
                 std::string_view OptionText) {
    return DelDeleteEvent(GroupSessionID, ItemID, KeepRelated, OptionText, true);
}

bool MoveFolderItems(std::string_view GroupSessionID, std::string_view ItemID, std::string_view TargetFolder,
                     std::string_view Filter, const std::vector<std::string>& ItemIDs, bool ToTrash) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!DelItemGroupSession(GroupSessionID, ItemID, session, index)) return false;
    TGWSessionObject& s = *session;
    std::string openedID;
    bool ok = false, open = false;
    size_t queuedFrom = 0;
    try {
        s.LastError = 5;
        if (DelEntry(s, index).GroupType != gtFolder || DelEntry(s, index).VirtualFolder) return false;
        if (TargetFolder.empty()) return false;
        std::string target(TargetFolder);
        s.LastError = 3;
        if (!DelEntry(s, index).Rights.Delete && (ItemID.empty() || !IsOwnItem(s, index, ItemID))) return false;
        const std::string sourceGSID = DelEntry(s, index).GroupSessionID;
        // The target opened from the source, closed again at the end; a
        // target that does not open names a folder of the user's own group.
        int32_t targetIndex = 0;
        if (OpenFolder(sourceGSID, target, false, openedID) && !openedID.empty() && openedID != "1") {
            int32_t opened = -1;
            if (s.FindGroup(openedID, opened)) {
                targetIndex = opened;
                target = DelEntry(s, opened).GroupFolder;
            }
        } else {
            openedID.clear();
            NormalizeTrashName(target);
        }
        // Found again: opening may have changed nothing before it, but the
        // entry is read by index only from here on.
        if (!s.FindGroup(sourceGSID, index)) return false;
        const std::string targetGroup = DelEntry(s, targetIndex).GroupID;
        if (!DelEntry(s, targetIndex).Rights.Owner && !ToTrash) {
            TGroupRights rights;
            s.LastError = 3;
            if (!GetFolderRights(s, targetGroup, target, rights) || !rights.Write) {
                if (!openedID.empty()) CloseFolder(openedID);
                return false;
            }
        }
        s.LastError = 7;
        std::string row;
        if (!ReadFolderRow(targetGroup, target, {}, row)) {
            if (!openedID.empty()) CloseFolder(openedID);
            return false;
        }
        const TGroupSession& source = DelEntry(s, index);
        const std::string sourceGroup = source.GroupID;
        const std::string sourceFolder = source.GroupFolder;
        const std::string sourceType = DelTypeLetter(source);
        const std::string sourceOwner = source.GroupOwner;
        const bool events = IsEventItem(source.FolderType, sourceGroup, ItemID);
        const std::string upper = events ? "EVN" : "ITM", mixed = events ? "Evn" : "Itm";
        s.LastError = 5;
        std::string filter(Filter);
        if (!GuardItemFilter(s, index, events ? QueryPrefixEvents : QueryPrefixContacts, filter,
                             {std::string(ItemTableName(events))})) {
            if (!openedID.empty()) CloseFolder(openedID);
            return false;
        }
        // The condition of the rows that move: one item, or the listed items
        // (a list without a filter would otherwise move the whole folder),
        // narrowed by the filter, bracketed so that an "Or" of it cannot
        // reach past the source folder.
        std::string condition, idSelection;
        if (!ItemID.empty()) {
            condition = "And " + upper + "_ID='" + EscapeSQLString(ItemID) + "'";
            idSelection = upper + "_ID = " + QuoteSQLString(ItemID);
        } else if (!ItemIDs.empty()) {
            std::string list;
            for (const std::string& id : ItemIDs) list += (list.empty() ? "" : ", ") + QuoteSQLString(id);
            condition = "And " + upper + "_ID IN (" + list + ")";
            idSelection = upper + "_ID IN (" + list + ")";
        }
        if (!filter.empty()) condition += (condition.empty() ? "And (" : " And (") + filter + ")";
        // The items are the rows the statement moves, read with its
        // condition: an id of another folder (of the same group, whose
        // attachment folder is the same) or one the filter leaves out must
        // not have its files moved away or be announced.
        const std::vector<std::string> items =
            DelFolderColumn(source, events, sourceFolder, upper + "_ID",
                            DelAnd(idSelection.empty() ? std::string() : "(" + idSelection + ")",
                                   filter.empty() ? std::string() : "(" + filter + ")"));
        s.LastError = 4;
        // A stale id moves nothing, and says so rather than report a move.
        if (!ItemID.empty() && items.empty()) {
            if (!openedID.empty()) CloseFolder(openedID);
            return false;
        }
        // Attachments follow their items when the target keeps them elsewhere.
        std::map<std::string, TAttachments> withAttachments;
        if (!SameAttachmentFolder(s, index, targetIndex, targetGroup, sourceGroup)) {
            const bool filesFolder = IsFilesFolderEntry(s, index);
            for (const std::string& id : GetItemsWithAttachments(s, index, sourceGroup, items))
                // A note rewritten earlier in a caller's transaction is on the
                // disk under the name its waiting row gives, not the stored one.
                LoadAttachmentsForMove(s, index, targetIndex, withAttachments[id], id, sourceGroup,
                                       filesFolder ? PendingNoteFileName(s, sourceGroup, id) : std::string());
        }
        s.LastError = 4;
        std::string extra = ", " + mixed + "OriginalFolder='" +
                            EscapeSQLString(GetGroupFolderPath(s, index, sourceFolder)) + "'";
        if (ToTrash) extra += ", " + mixed + "_Deleted=" + std::to_string(DateTimeToUnixTime(Now()));
        if (targetGroup != sourceGroup) extra += ", " + upper + "GRP_ID='" + EscapeSQLString(targetGroup) + "'";
        const auto moveSQL = [&](const std::string& Condition) {
            return Format(events ? DelMoveEventsSQL : DelMoveContactsSQL,
                          {EscapeSQLString(target), EscapeSQLString(sourceGroup), EscapeSQLString(sourceFolder),
                           extra, Condition});
        };
        // An item whose files follow it moves by a statement of its own, whose
        // changed rows tell whether this call moved it: another writer may
        // have moved it since its files were listed, and then they are no
        // longer this call's to move. With notices on, every listed item
        // does, so that only the items this call moved are announced. Items
        // moved into the folder they are in change no folder and are not
        // announced: a row whose other columns stay as they were counts as
        // unchanged on some databases and as changed on others.
        const bool sameFolder = targetGroup == sourceGroup && target == sourceFolder;
        const bool notices = DelNoticesOn() && !items.empty() && !sameFolder;
        std::vector<std::string> counted;
        for (const auto& entry : withAttachments) counted.push_back(entry.first);
        if (notices)
            for (const std::string& id : items)
                if (withAttachments.find(id) == withAttachments.end()) counted.push_back(id);
        // The statements commit together, as one statement would: a refused
        // one leaves no item moved (and none moved unannounced), and they
        // cost one commit.
        queuedFrom = QueuedEntryCount(s);
        open = BeginSessionTransaction(s);
        ok = true;
        auto rowsMoved = std::make_shared<std::vector<int64_t>>(counted.size(), 0);
        for (size_t k = 0; k < counted.size(); ++k) {
            std::string one = "And " + upper + "_ID='" + EscapeSQLString(counted[k]) + "'";
            if (!filter.empty()) one += " And (" + filter + ")";
            ok = ok && ExecSessionSQLCounted(s, moveSQL(one), [rowsMoved, k](int64_t n) { (*rowsMoved)[k] = n; });
        }
        // The rest in one statement (one item alone has just moved).
        if (ok && (ItemID.empty() || counted.empty())) ok = ExecSessionSQL(s, moveSQL(condition), false);
        // The files follow once the rows have moved, when the commit
        // succeeds (here, or a caller's: a rollback would otherwise leave
        // the items without their files). Planned now, while the target
        // entry is open.
        std::vector<std::function<bool()>> plans;
        for (auto& [id, attachments] : withAttachments)
            plans.push_back(
                PlanItemAttachmentsMove(s, index, targetIndex, attachments, id, id, targetGroup, sourceGroup));
        auto moved = std::make_shared<bool>(true);
        const bool single = !ItemID.empty();
        RunAfterCommit(s, [plans, moved, rowsMoved, single]() {
            for (size_t i = 0; i < plans.size(); ++i) {
                // Moved by another call: its one item is stale, as above.
                if ((*rowsMoved)[i] == 0) {
                    if (single) *moved = false;
                    continue;
                }
                if (!plans[i]()) *moved = false;
            }
        });
        if (ok) {
            if (notices) {
                // Told once the statements ran, in the order listed: an item
                // another writer moved meanwhile was not moved by this call.
                std::map<std::string, size_t> place;
                for (size_t k = 0; k < counted.size(); ++k) place.emplace(counted[k], k);
                std::vector<std::pair<std::string, size_t>> listed;
                for (const std::string& id : items) listed.emplace_back(id, place[id]);
                RunAfterCommit(s, [&s, listed, rowsMoved, sourceAccount = GetOwnerEmail(&s, sourceOwner),
                                   sourceSuffix = sourceType + ";" + GetGroupFolderPath(s, index, sourceFolder),
                                   targetAccount = GetOwnerEmail(&s, DelEntry(s, targetIndex).GroupOwner),
                                   targetSuffix = sourceType + ";" + GetGroupFolderPath(s, targetIndex, target)]() {
                    TAnsiStringList ids;
                    for (const auto& [id, k] : listed)
                        if ((*rowsMoved)[k] > 0) ids.Add(id);
                    if (ids.Count() == 0) return;
                    SendItemNotices(s, stCalendar, sourceAccount, ids, sourceSuffix, ntItem, naDelete);
                    SendItemNotices(s, stCalendar, targetAccount, ids, targetSuffix, ntItem, naAdd);
                });
            }
            for (const std::string& id : items) {
                if (events && ToTrash) UpdateItemReminders(s, index, id, true, sourceFolder);
                ClearItemCache(s, id);
            }
        } else {
            TakeBackQueued(s, queuedFrom);
        }
        open = false;
        s.LastError = 4;
        if (!EndSessionTransaction(s, false)) ok = false;
        if (ok && !*moved) {
            // The rows moved (or were gone already); the item's files did
            // not follow.
            ok = false;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (open) {
        TakeBackQueued(s, queuedFrom);
        EndSessionTransaction(s, false);
    }
    if (!openedID.empty()) CloseFolder(openedID);
    return ok;
}

// ---- Start-up ------------------------------------------------------------------------

namespace {

bool DelMoveContactToTrash(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    const std::string id = DelEntry(Session, Index).GroupSessionID;
    return MoveFolderItems(id, ItemID, TrashFolderAlias, {}, {}, true);
}

// Called inside the contact deletion's transaction, before its rows go: the
// files go only once that commits, so a deletion rolled back keeps them, as
// does a contact moved out of the folder before the statement ran.
bool DelDeleteContactAttachments(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    const std::string group = DelEntry(Session, Index).GroupID;
    RunAfterCommit(Session, PlanAttachmentsDeletion(Session, Index, group, {std::string(ItemID)}, {},
                                                    [group](const std::vector<std::string>& IDs) {
                                                        return DelStoredItems(false, group, IDs);
                                                    }));
    return true;
}

bool DelMoveFolderToTrash(TGWSessionObject& Session, int32_t Index) {
    const std::string id = DelEntry(Session, Index).GroupSessionID;
    return MoveFolderItems(id, {}, TrashFolderAlias, {}, {}, true);
}

bool DelDeleteFolderItems(TGWSessionObject& Session, int32_t Index) {
    const std::string id = DelEntry(Session, Index).GroupSessionID;
    // The folder's deletion keeps or removes its disk folder itself, files
    // and all (a mapped folder, or one deleted by the synchronisation, keeps
    // them; a mirrored one goes whole): the item deletion leaves the disk
    // alone here, and a disk folder that vanished may lead elsewhere now.
    return DelDeleteEvent(id, {}, false, ";NORECOVERY", /*DiskFiles=*/false);
}

} // namespace

void InitGWEventDeletionUnit() {
    TContactItemHooks contacts = GetContactItemHooks();
    contacts.MoveToTrash = DelMoveContactToTrash;
    contacts.DeleteAttachments = DelDeleteContactAttachments;
    SetContactItemHooks(contacts);
    TFolderItemHooks folders = GetFolderItemHooks();
    folders.MoveItemsToTrash = DelMoveFolderToTrash;
    folders.DeleteItems = DelDeleteFolderItems;
    SetFolderItemHooks(folders);
}

void FiniGWEventDeletionUnit() {
    TContactItemHooks contacts = GetContactItemHooks();
    contacts.MoveToTrash = nullptr;
    contacts.DeleteAttachments = nullptr;
    SetContactItemHooks(contacts);
    TFolderItemHooks folders = GetFolderItemHooks();
    folders.MoveItemsToTrash = nullptr;
    folders.DeleteItems = nullptr;
    SetFolderItemHooks(folders);
}

} // namespace corvane
