/*
 * Reads, writes and deletes the folder rows of a group and builds the SQL conditions that limit
 * item queries to what a session's entry may show. ReadFolderRow returns a row as "&"-separated,
 * URL-encoded fields, which ApplyFolderRow spreads over an open group entry; WriteFolderRow turns
 * "name=value&" text into an insert or update. DeleteFolderTree removes a subtree from the leaves
 * up inside one session transaction, through the item hooks where they are set and by plain SQL
 * otherwise. BuildFolderFilter chooses between the condition of a folder, a virtual folder and a
 * whole group. The hooks are shared by all threads, so a mutex guards them.
 */
#include "groupware/GWFolderStorage.h"

#include <exception>
#include <mutex>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"
#include "groupware/GWTransactions.h"
#include "lib/AnsiStrings.h"
#include "lib/SystemDates.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "runtime/DBInterface.h"
#include "runtime/DBPlugin.h"
#include "runtime/DBTypes.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

// Mixed-case and upper-case column prefixes of contacts (0) and events (1).
constexpr std::string_view ItemPrefixes[4] = {"Itm", "ITM", "Evn", "EVN"};

// Statement templates; "%s" receives an escaped literal unless noted.
// A folder row: the requested columns (a code-made list ending in ","), then FDR_ID.
constexpr const char* FolderSQL = "SELECT %sFDR_ID FROM Folders WHERE FDRGRP_ID = '%s' AND FDR_ID = '%s'";
// Gives one level only, by the parent column; DeleteFolderRecursive reaches deeper levels by
// calling itself for each id returned.
constexpr const char* ChildFoldersSQL = "SELECT FDR_ID FROM Folders WHERE FDRGRP_ID = '%s' AND FDR_PARENT = '%s'";
// Whether a folder holds any item.
constexpr const char* FolderEventsSQL = "SELECT EVN_ID FROM Event WHERE EVNGRP_ID = '%s' AND EvnFolder = '%s'";
constexpr const char* FolderContactsSQL =
    "SELECT ITM_ID FROM ContactItem WHERE ITMGRP_ID = '%s' AND ItmFolder = '%s'";
// The items of a folder that could not be opened.
constexpr const char* DeleteFolderEventsSQL = "DELETE FROM Event WHERE EVNGRP_ID = '%s' AND EvnFolder = '%s'";
constexpr const char* DeleteFolderContactsSQL =
    "DELETE FROM ContactItem WHERE ITMGRP_ID = '%s' AND ItmFolder = '%s'";
// Their child rows, which the schema does not cascade: the table, its item
// column, then the item selection (FolderEventsSQL, FolderContactsSQL, or the
// recurrence ids of the folder's events).
constexpr const char* DeleteChildRowsSQL = "DELETE FROM %s WHERE %s IN (%s)";
// Events without a recurrence have an empty EVNRCR_ID; leaving them out keeps the empty id from
// selecting rows in the recurrence and exception tables.
constexpr const char* FolderRecurrencesSQL =
    "SELECT EVNRCR_ID FROM Event WHERE EVNGRP_ID = '%s' AND EvnFolder = '%s' AND EVNRCR_ID <> ''";
// Clean-up: the access entries (skipped by FolderDeleteKeepRights), the
// row and the subscriptions of the folder (both skipped by FolderDeleteKeepRow).
constexpr const char* DeleteFolderRightsSQL = "DELETE FROM FolderRights WHERE FRTGRP_ID = '%s' AND FRTFDR_ID = '%s'";
constexpr const char* DeleteFolderRowSQL = "DELETE FROM Folders WHERE FDRGRP_ID = '%s' AND FDR_ID = '%s'";
constexpr const char* DeleteFolderLinksSQL = "DELETE FROM EventGroup WHERE GrpLink = '%s' AND GrpLinkFolder = '%s'";
// Item class conditions of an ordinary folder: events of the folder's type
// (prefix, type letter); contacts and distribution lists (prefix, two classes).
constexpr const char* EventTypeConditionSQL = "And %sClass = '%s'";
constexpr const char* ContactClassConditionSQL = "And %sClass IN ('%s', '%s')";

// Held only while ItemHooks is copied in or out, never while a hook runs.
std::mutex FolderHookLock;
TFolderItemHooks ItemHooks;

// The "&"-separated fields of a line, each as it stands.
std::vector<std::string> SplitFields(std::string_view Line) {
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.remove_suffix(1);
    std::vector<std::string> fields;
    // An empty field between two "&" is kept, but nothing is added after a final "&": "a&&b&"
    // gives "a", "" and "b". Callers rely on the position of a field, so empty ones must not be
    // dropped.
    size_t start = 0;
    while (start <= Line.size()) {
        const size_t amp = Line.find('&', start);
        if (amp == std::string_view::npos) {
            if (start < Line.size()) fields.emplace_back(Line.substr(start));
            break;
        }
        fields.emplace_back(Line.substr(start, amp - start));
        start = amp + 1;
    }
    return fields;
}

// The URL-decoded value of Name (ASCII case ignored) in "name=value&..." text.
std::string FolderParamText(std::string_view Params, std::string_view Name) {
    // The first pair with the name wins and a pair without "=" is passed over. With
    // "path=C%3A%5Cdata&sync=1", the name "PATH" gives "C:\data". A missing name and an empty
    // value both give an empty string.
    for (const std::string& pair : SplitFields(Params)) {
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && LowerCaseA(pair.substr(0, eq)) == LowerCaseA(Name))
            return URLDecode(pair.substr(eq + 1));
    }
    return {};
}

// RowText without its pairs named Name (ASCII case ignored).
std::string DropParam(std::string_view RowText, std::string_view Name) {
    std::string out;
    for (const std::string& pair : SplitFields(RowText)) {
        // Without "=", find returns npos and the whole pair is taken as the name, so a bare name
        // is dropped too. Each kept pair gets its own "&", so further pairs can be appended
        // directly: dropping "b" from "a=1&b=2&c=3" leaves "a=1&c=3&".
        const std::string name = Trim(pair.substr(0, pair.find('=')));
        if (LowerCaseA(name) == LowerCaseA(Name)) continue;
        out += pair;
        out += '&';
    }
    return out;
}

// The first column of each row; false when the query failed.
bool FirstColumn(const std::string& SQL, std::vector<std::string>& Values) {
    Values.clear();
    TAnsiStringList lines;
    TResultRowContext context;
    context.List = &lines;
    std::string ignored;
    if (!QueryToResult(SQL, nullptr, false, ignored, &context)) return false;
    for (int32_t i = 1; i < lines.Count(); ++i) {
        const std::vector<std::string> fields = SplitFields(lines[i]);
        Values.push_back(fields.empty() ? std::string() : URLDecode(fields[0]));
    }
    return true;
}

// Leaves the statement in the session's open transaction, so that EndSessionTransaction in
// DeleteFolderTree decides about the whole tree at once.
bool ExecFolderSQL(TGWSessionObject& Session, const std::string& SQL) {
    return ExecSessionSQL(Session, SQL, /*CommitNow=*/false);
}

// The work of DeleteFolderTree; false when the folder (or one below it)
// could not be removed, so its parent must stay too.
struct TFolderDeletion {
    TGWSessionObject& Session;
    int32_t EntryIndex;
    // A copy rather than a reference into the session's group list, so it stays valid whatever
    // opening and closing folders does to that list.
    std::string GroupID;
    int32_t Flags;
    // Settled once before the walk starts, so every folder of the tree is treated alike even if
    // the setting changes meanwhile.
    bool Recovery;
    TFolderItemHooks Hooks;
    bool Result = false;

    // Works depth first: the subfolders, then the folder's items, then its access entries, row and
    // subscriptions. The return value tells the caller one level up whether its own folder may go.
    // An empty path, which stands for the top of the group, does nothing, so the group as a whole
    // cannot be removed this way.
    bool DeleteFolderRecursive(const std::string& Path) {
        if (Path.empty()) return true;
        try {
            std::vector<std::string> children;
            if (!FirstColumn(Format(ChildFoldersSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)}), children)) {
                Result = false;
                return false;
            }
            // A child must be the path, a backslash and at least one more character: under "A\B"
            // the id "A\B\C" is followed, while "A\BC" and "A\B" itself are not. Each call
            // therefore gets a longer path than the one before, which is what makes the recursion
            // end. After one child fails the others are still tried.
            bool childrenGone = true;
            // Only true sub-paths: a row whose parent column disagrees with its
            // path must not lead the walk in a circle.
            for (const std::string& child : children)
                if (child.size() > Path.size() + 1 && child.compare(0, Path.size(), Path) == 0 &&
                    child[Path.size()] == '\\' && !DeleteFolderRecursive(child))
                    childrenGone = false;
            if (!childrenGone) return false;
            // Items go first, and a failure returns before the access entries and the row are
            // touched, so items that could not be moved or deleted keep the folder they belong to.
            if (!DeleteItems(Path)) {
                Result = false;
                return false;
            }
            if (!(Flags & FolderDeleteKeepRights))
                Result = ExecFolderSQL(
                    Session, Format(DeleteFolderRightsSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)}));
            // The subscriptions go together with the row, since they name this group and folder in
            // GrpLink and GrpLinkFolder and would otherwise point at a folder that is gone.
            if (!(Flags & FolderDeleteKeepRow)) {
                Result = ExecFolderSQL(Session,
                                       Format(DeleteFolderRowSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)}));
                Result = ExecFolderSQL(Session,
                                       Format(DeleteFolderLinksSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)}));
            }
            return true;
        } catch (const std::exception& e) {
            // Caught at every level rather than passed up, so that DeleteFolderTree still gets to
            // end the transaction it began.
            LogException("DeleteFolderTree", e);
            Result = false;
            return false;
        }
    }

    // The rows that hang on the folder's items: their locations, attendees,
    // reminders, recurrence rules and exceptions, attributes and tag links.
    bool DeleteChildRows(const std::string& Path) {
        // These selections are nested into the deletes below and read Event and ContactItem at
        // that moment, so this method has to run before the items themselves are deleted. The
        // reminders, for example, go with "DELETE FROM EventReminder WHERE RMNEVN_ID IN (SELECT
        // EVN_ID FROM Event WHERE ...)".
        const std::string events = Format(FolderEventsSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)});
        const std::string contacts = Format(FolderContactsSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)});
        const std::string recurrences = Format(FolderRecurrencesSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)});
        struct TChild {
            const char* Table;
            const char* Column;
            const std::string& Items;
        };
        const TChild children[] = {
            {"ContactLocation", "LCTITM_ID", contacts}, {"EventContact", "CNTEVN_ID", events},
            {"EventReminder", "RMNEVN_ID", events},     {"EventException", "EXPRCR_ID", recurrences},
            {"EventRecurrence", "RCR_ID", recurrences},
        };
        // The call stands before "&& ok" in each step below, so one failure does not skip the
        // remaining tables but is still reported at the end.
        bool ok = true;
        for (const TChild& c : children)
            ok = ExecFolderSQL(Session, Format(DeleteChildRowsSQL, {c.Table, c.Column, c.Items})) && ok;
        for (const bool isEvent : {true, false}) {
            ok = RemoveAttributesOfItems(Session, GroupID, Path, isEvent, {}) && ok;
            ok = RemoveTagLinksOfItems(Session, GroupID, Path, isEvent, {}) && ok;
        }
        return ok;
    }

    // False when items that belong in the trash could not be moved there.
    bool DeleteItems(const std::string& Path) {
        // The trash is used only when the caller did not forbid it and recovery is on. The trash
        // folder's own items are deleted for good, since moving them there would leave them where
        // they are.
        const bool toTrash = !(Flags & FolderDeleteNoTrash) && Recovery && Path != TrashFolderName;
        // Stays -1 when there is no hook to open the folder; a negative index leads to the plain
        // SQL ways below and leaves nothing to close at the end.
        int32_t opened = -1;
        if (Hooks.OpenFolder) opened = Hooks.OpenFolder(Session, GetGroupFolderPath(Session, EntryIndex, Path));
        bool ok = true;
        if (toTrash) {
            if (opened >= 0 && Hooks.MoveItemsToTrash) {
                ok = Hooks.MoveItemsToTrash(Session, opened);
            } else {
                // Nothing to lose when the folder holds no item.
                std::vector<std::string> events, contacts;
                // Without an open folder nothing can be moved, so the folder may go only if both
                // queries succeed and find nothing. A failed query counts as "may hold items" and
                // keeps the folder.
                ok = FirstColumn(Format(FolderEventsSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)}), events) &&
                     FirstColumn(Format(FolderContactsSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)}),
                                 contacts) &&
                     events.empty() && contacts.empty();
            }
        } else if (opened >= 0 && Hooks.DeleteItems) {
            ok = Hooks.DeleteItems(Session, opened);
        } else {
            // The child rows are found through the items, so they must go before the two deletes
            // that follow; afterwards the selections would match nothing and the child rows would
            // stay behind.
            ok = DeleteChildRows(Path);
            Result = ExecFolderSQL(Session,
                                   Format(DeleteFolderEventsSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)}));
            Result = ExecFolderSQL(Session,
                                   Format(DeleteFolderContactsSQL, {EscapeSQLString(GroupID), EscapeSQLString(Path)}));
            ok = ok && Result;
        }
        // Reached on the normal way through each branch, so the entry opened for this folder does
        // not stay in the session's list while the walk goes on.
        if (opened >= 0) CloseGroupSession(Session, opened);
        return ok;
    }
};

// Joins one parenthesised term per open member with Or, each bound to the member's own group
// because the same folder name can exist in several groups. Members in G1 and G2 give "(EVNGRP_ID
// = 'G1' And (...)) Or (EVNGRP_ID = 'G2' And (...))". Members whose group session is no longer
// open are skipped.
std::string BuildVirtualFolderCondition(const TGWSessionObject& Session, const TGroupSession& Entry,
                                        int32_t ItemKind, int32_t Flags) {
    const std::string upper(ItemPrefix(ItemKind, true));
    std::string cond;
    for (const TVirtualFolder& m : Entry.Folders) {
        int32_t index = -1;
        if (!Session.FindGroup(m.GroupSessionID, index)) continue;
        const TGroupSession& member = Session.GroupSessions[static_cast<size_t>(index)];
        if (!cond.empty()) cond += " Or ";
        cond += "(" + upper + "GRP_ID = '" + EscapeSQLString(m.GroupID) + "' And (" +
                BuildItemFolderCondition(Session, member, ItemKind, Flags) + ")";
        // Ties the tag rows to the same group as the items. The flag may be set only for a query
        // that has a TAGGRP_ID column to test.
        if (Flags & FolderFilterTagGroup) cond += " And TAGGRP_ID = '" + EscapeSQLString(m.GroupID) + "'";
        cond += ")";
    }
    // A virtual folder without an open member shows nothing.
    return cond.empty() ? "1=0" : cond;
}

} // namespace

std::string FolderParamValue(std::string_view Params, std::string_view Name) { return FolderParamText(Params, Name); }

std::string DropRowParam(std::string_view RowText, std::string_view Name) { return DropParam(RowText, Name); }

// ---- Names -------------------------------------------------------------------------

std::string_view ItemPrefix(int32_t ItemKind, bool Upper) {
    // Any kind other than ItemKindEvents counts as contacts. Events in upper case give 1 * 2 + 1 =
    // 3, which is "EVN". The returned view points at a constant, so it may be kept.
    const int32_t kind = ItemKind == ItemKindEvents ? 1 : 0;
    return ItemPrefixes[kind * 2 + (Upper ? 1 : 0)];
}

// "A\B\C" gives "C", a path without a backslash comes back whole, and a path ending in a backslash
// gives an empty name.
std::string LeafName(std::string_view Path) {
    const size_t slash = Path.rfind('\\');
    return std::string(slash == std::string_view::npos ? Path : Path.substr(slash + 1));
}

// "A\B\C" gives "A\B". A top-level folder gives an empty string, and that is also what
// WriteFolderRow stores as its FDR_PARENT.
std::string ParentPath(std::string_view Path) {
    const size_t slash = Path.rfind('\\');
    return slash == std::string_view::npos ? std::string() : std::string(Path.substr(0, slash));
}

// Turns the two special spellings of a folder name into the stored form: "." becomes the empty
// name and the alias becomes TrashFolderName. The comparison is exact, and other names are left as
// they are.
void NormalizeTrashName(std::string& Name) {
    if (Name == ".")
        Name.clear();
    else if (Name == TrashFolderAlias)
        Name = std::string(TrashFolderName);
}

// Names starting with "@@" are reserved. Names shorter than two characters, the empty one
// included, count as custom.
bool IsCustomFolderName(std::string_view Name) { return Name.substr(0, 2) != "@@"; }

// ---- Rows --------------------------------------------------------------------------

bool ReadFolderRow(std::string_view GroupID, std::string_view Path, std::string_view Columns, std::string& Row) {
    Row.clear();
    // The trash and the folder below exist without a database row, so a fixed one is returned
    // whatever Columns asks for. "&&U&&" splits into "", "", "U" and "", which puts the type
    // third, where ApplyFolderRow reads it.
    if (Path == TrashFolderName) {
        Row = "&&U&&\r\n";
        return true;
    }
    if (Path == MyCardFolderName) {
        Row = "&&C&&\r\n";
        return true;
    }
    std::string columns(Columns);
    if (!columns.empty()) columns += ",";
    TAnsiStringList lines;
    TResultRowContext context;
    context.List = &lines;
    std::string ignored;
    if (!QueryToResult(Format(FolderSQL, {columns, EscapeSQLString(GroupID), EscapeSQLString(Path)}), nullptr, false,
                       ignored, &context))
        return false;
    // FDR_ID is selected last, so the last field is the id. It must equal Path exactly, because a
    // database may compare text more loosely, for instance ignoring case. With empty Columns the
    // call is a mere existence test: it returns true and leaves Row empty.
    for (int32_t i = 1; i < lines.Count(); ++i) {
        const std::vector<std::string> fields = SplitFields(lines[i]);
        if (fields.empty() || URLDecode(fields.back()) != Path) continue;
        if (!Columns.empty()) Row = lines[i] + "\r\n";
        return true;
    }
    return false;
}

bool WriteFolderRow(TGWSessionObject* Session, std::string_view GroupID, std::string_view Path, bool MakeDefault,
                    std::string_view RowText, std::string_view FolderType) {
    try {
        if (Path.empty()) return false;
        std::string rowText(RowText);
        // FdrParam holds the file-system path and sync setting that ApplyFolderRow reads, so an
        // ordinary session's value is dropped before the write. Admin and super sessions, and
        // calls without a session, may set it.
        if (Session && !Session->Admin && !Session->Super) rowText = DropParam(rowText, "FdrParam");
        const std::string parent = ParentPath(Path);
        TDBThreadSessionGuard dbSession;
        std::string ignored;
        const bool isNew = !ReadFolderRow(GroupID, Path, {}, ignored);
        // A subfolder is refused while its parent does not exist, so trees have to be written from
        // the top down. Top-level folders skip the test, as their parent is empty.
        if (!parent.empty() && !ReadFolderRow(GroupID, parent, {}, ignored)) return false;
        std::string extra;
        // Group, parent, creation time and type are added only for a new row; an update leaves
        // them out of the extra values. A new folder without a type is refused.
        if (isNew) {
            if (FolderType.empty()) return false;
            AppendParam(extra, "FDRGRP_ID", GroupID);
            AppendParam(extra, "FDR_PARENT", parent);
            AppendParam(extra, "Fdr_Created", std::to_string(DateTimeToUnixTime(Now())));
            AppendParam(extra, "FdrType", FolderType);
        }
        // Only sets the flag. Without MakeDefault nothing is added, so an existing default stays
        // one unless RowText says otherwise.
        if (MakeDefault) extra += "Fdr_Default=1&";
        std::string id(Path);
        // FDR_ID is just the path and repeats from group to group, so the added group condition is
        // needed to keep an update from changing the folder of the same name elsewhere.
        const std::string sql = BuildInsertOrUpdateSQL(rowText, id, "Folders", "FDR_ID", extra, isNew,
                                                       " And FDRGRP_ID = '" + EscapeSQLString(GroupID) + "'");
        if (sql.empty()) return false;
        // With a session the statement waits for that session's transaction to commit; without one
        // it is run directly.
        return Session ? ExecSessionSQL(*Session, sql, /*CommitNow=*/false) : ExecDBSQL(sql);
    } catch (const std::exception& e) {
        LogException("WriteFolderRow", e);
        return false;
    }
}

// Returns true only if both the walk and the commit succeeded. The hooks are copied once, so the
// whole tree is deleted with the same set. Result starts as false and an empty path leaves it so,
// which makes that call return false.
bool DeleteFolderTree(TGWSessionObject& Session, int32_t EntryIndex, std::string_view Path, int32_t Flags) {
    if (EntryIndex < 0 || static_cast<size_t>(EntryIndex) >= Session.GroupSessions.size()) return false;
    const TFolderItemHooks hooks = GetFolderItemHooks();
    TFolderDeletion deletion{Session, EntryIndex, Session.GroupSessions[static_cast<size_t>(EntryIndex)].GroupID,
                             Flags, hooks.RecoveryOn ? hooks.RecoveryOn() : SharedSettings().GroupwareRecovery != 0, hooks};
    TDBThreadSessionGuard dbSession;
    BeginSessionTransaction(Session);
    deletion.DeleteFolderRecursive(std::string(Path));
    // A tree whose commit failed was rolled back whole.
    const bool committed = EndSessionTransaction(Session, /*ForceCommit=*/false);
    return deletion.Result && committed;
}

// Expects the columns in the order creation time, default flag, type, parameters, GAL flag, HAB
// flag. Fields past the end of a shorter row, such as the fixed ones from ReadFolderRow, read as
// empty.
void ApplyFolderRow(TGroupSession& Entry, std::string_view Row) {
    const std::vector<std::string> f = SplitFields(Row);
    auto field = [&f](size_t i) { return i < f.size() ? URLDecode(f[i]) : std::string(); };
    Entry.FolderCreated = static_cast<int32_t>(ParseDBInteger(field(0)));
    Entry.FolderDefault = ParseDBInteger(field(1)) == 1;
    Entry.FolderType = field(2).substr(0, 31);
    Entry.FolderParam = field(3);
    Entry.IsGAL = ParseDBInteger(field(4)) == 1;
    Entry.IsHAB = ParseDBInteger(field(5)) == 1;
    // Reset first, since the entry may have held a file-system folder before and other types do
    // not set these fields.
    Entry.FolderFilesFullPath.clear();
    Entry.FolderFilesPath = false;
    Entry.FolderFilesSync = 0;
    if (Entry.FolderType == "F") {
        std::string path = FolderParamValue(Entry.FolderParam, "path");
        // Brings the path to one form, with backslashes and one at the end: "D:/files/team"
        // becomes "D:\files\team\". An empty path stays empty instead of becoming "\", so
        // FolderFilesPath can tell that none was given.
        for (char& c : path)
            if (c == '/') c = '\\';
        if (!path.empty() && path.back() != '\\') path += '\\';
        Entry.FolderFilesFullPath = path;
        Entry.FolderFilesPath = !path.empty();
        Entry.FolderFilesSync = static_cast<int32_t>(ParseDBInteger(FolderParamValue(Entry.FolderParam, "sync")));
    }
    // Has to come after the row was read, because it overrides the row's default flag.
    if (Entry.GroupType == gtFolder && Entry.GroupFolderMaster != 0) Entry.FolderDefault = false;
}

// For a group titled "Sales", "Calendar" becomes "Sales\Calendar" and an empty path gives "Sales".
// Every resource group shares the prefix "Resources", whatever its title. The primary entry, an
// empty title and an index out of range give the path unchanged.
std::string GetGroupFolderPath(const TGWSessionObject& Session, int32_t EntryIndex, std::string_view Path) {
    std::string prefix;
    if (EntryIndex >= 0 && static_cast<size_t>(EntryIndex) < Session.GroupSessions.size()) {
        const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(EntryIndex)];
        if (g.GroupType == gtResource)
            prefix = "Resources";
        else if (g.GroupType != gtPrimary)
            prefix = g.GroupTitle;
    }
    if (prefix.empty()) return std::string(Path);
    if (Path.empty()) return prefix;
    return prefix + "\\" + std::string(Path);
}

bool OwnerFolderExists(std::string_view OwnerPath) {
    // The first backslash separates the owner from the folder: "bob\Calendar\Work" looks up
    // "Calendar\Work" in bob's own group. A text naming no folder returns true without a lookup;
    // an owner without a group gives false.
    const size_t slash = OwnerPath.find('\\');
    if (slash == std::string_view::npos || slash + 1 == OwnerPath.size()) return true;
    const std::string group = GetOwnGroupID({}, OwnerPath.substr(0, slash));
    if (group.empty()) return false;
    std::string row;
    return ReadFolderRow(group, OwnerPath.substr(slash + 1), {}, row);
}

// ---- Item conditions ---------------------------------------------------------------

std::string BuildItemFolderCondition(const TGWSessionObject& Session, const TGroupSession& Entry,
                                     int32_t ItemKind, int32_t Flags) {
    // The text names no group, although folder names repeat between groups, so the group test has
    // to come from the surrounding query, as BuildVirtualFolderCondition does for each member.
    const std::string mixed(ItemPrefix(ItemKind, false));
    const std::string upper(ItemPrefix(ItemKind, true));
    std::string cond = mixed + "Folder='" + EscapeSQLString(Entry.GroupFolder) + "'";
    // Reserved "@@" folders get no class condition and so may show items of mixed classes.
    if (IsCustomFolderName(Entry.GroupFolder)) {
        if (ItemKind == ItemKindEvents) {
            if (!Entry.FolderType.empty())
                cond += " " + Format(EventTypeConditionSQL, {std::string("Evn"), EscapeSQLString(Entry.FolderType)});
        } else {
            cond += " " + Format(ContactClassConditionSQL, {std::string("Itm"), std::string("C"), std::string("L")});
        }
    }
    // Admin rights or FolderFilterAnyOwner lift the restriction to visible items. Otherwise the
    // session sees its own items, and with FolderRead also those of others whose share type is
    // neither 'P' nor 'C'.
    if (!Entry.Rights.Admin && !(Flags & FolderFilterAnyOwner)) {
        std::string own = "(" + upper + "OWN_ID = '" + EscapeSQLString(Session.OwnerID) + "')";
        if (Entry.Rights.FolderRead)
            own = "(" + mixed + "ShareType <> 'P' And " + mixed + "ShareType <> 'C') Or " + own;
        // Adds the 'P' events of other owners as well, except those that have bit 4 set in
        // EvnFlags.
        if (ItemKind == ItemKindEvents && (Flags & FolderFilterPrivateEvents))
            own = Format("%s Or ( EvnShareType = 'P' And  Not (%s) )",
                         {own, FormatDBBitTest("EvnFlags", "4", GroupwareDBType())});
        // Both halves need their parentheses: the second can contain Or, which binds weaker than
        // And and would otherwise let items of other folders through.
        cond = "(" + cond + ") And (" + own + ")";
    }
    return cond;
}

namespace {

// The items an entry of a whole group reaches when the session does not own
// the group: those of the folders whose own rights let it read them (a
// group entry of a lower level than some folders have, or none of theirs,
// must not reach every folder), and of those only what a folder entry of the
// same rights would show; and the session's own items.
std::string ReadableFoldersCondition(const TGWSessionObject& Session, const TGroupSession& Entry, int32_t ItemKind,
                                     int32_t Flags) {
    const std::string mixed(ItemPrefix(ItemKind, false));
    const std::string upper(ItemPrefix(ItemKind, true));
    const std::string column = mixed + "Folder";
    std::string result, folders;
    bool readAll = true;
    // Only folders that hold items are asked for, since others could match nothing. If the query
    // fails the list stays empty and only the session's own items remain.
    if (QueryToResult("SELECT DISTINCT " + column + " FROM " + (ItemKind == ItemKindEvents ? "Event" : "ContactItem") +
                          " WHERE " + upper + "GRP_ID = '" + EscapeSQLString(Entry.GroupID) + "'",
                      nullptr, false, result)) {
        // GetFolderRights only reads the session.
        TGWSessionObject& reader = const_cast<TGWSessionObject&>(Session);
        for (const TContactColumns& row : ReadContactRows(result)) {
            const auto it = row.find(LowerCase(column));
            const std::string folder = it == row.end() ? std::string() : it->second;
            TGroupRights rights;
            if (!GetFolderRights(reader, Entry.GroupID, folder, rights) || !rights.FolderRead) continue;
            folders += (folders.empty() ? "'" : ", '") + EscapeSQLString(folder) + "'";
            // One folder without admin rights is enough to apply the share type test to the whole
            // list, so mixed rights lead to the narrower result.
            if (!rights.Admin) readAll = false;
        }
    }
    // The session's own items count wherever they lie, as in a folder entry.
    const std::string own = upper + "OWN_ID = '" + EscapeSQLString(Session.OwnerID) + "'";
    if (folders.empty()) return own;
    std::string cond = column + " IN (" + folders + ")";
    if (!readAll && !(Flags & FolderFilterAnyOwner))
        cond += " And (" + mixed + "ShareType <> 'P' And " + mixed + "ShareType <> 'C')";
    // With readable folders "A" and "B" and no admin rights, events give "(EvnFolder IN ('A', 'B')
    // And (EvnShareType <> 'P' And EvnShareType <> 'C')) Or EVNOWN_ID = 'u1'". The Or is at the
    // top level, so the caller has to put parentheses around it.
    return "(" + cond + ") Or " + own;
}

}  // namespace

bool BuildFolderFilter(const TGWSessionObject& Session, int32_t EntryIndex, int32_t ItemKind, int32_t Flags,
                       std::string& Condition) {
    // Condition is both input and output. The return value only tells whether the entry is a
    // folder; Condition can change when it is false too, so callers must use it in either case.
    const bool valid = EntryIndex >= 0 && static_cast<size_t>(EntryIndex) < Session.GroupSessions.size();
    if (!valid || Session.GroupSessions[static_cast<size_t>(EntryIndex)].GroupType != gtFolder) {
        // An entry that is no folder adds no folder condition, unless it is
        // an entry of a group the session does not own (neither its own
        // group, the first entry's, nor the super user's): then only the
        // folders it may read count, which every listing through such an
        // entry must keep to.
        const TGroupSession* entry = valid ? &Session.GroupSessions[static_cast<size_t>(EntryIndex)] : nullptr;
        if (entry && !entry->Rights.Owner && entry->GroupType != gtPrimary && !Session.Super &&
            entry->GroupID != Session.GroupSessions.front().GroupID) {
            const std::string readable = "(" + ReadableFoldersCondition(Session, *entry, ItemKind, Flags) + ")";
            // The caller's condition gets parentheses of its own, so an Or inside it cannot bypass
            // the limit to readable folders.
            Condition = Condition.empty() ? readable : readable + " And (" + Condition + ")";
            return false;
        }
        if (!Condition.empty()) Condition = "(" + Condition + ")";
        return false;
    }
    const TGroupSession& entry = Session.GroupSessions[static_cast<size_t>(EntryIndex)];
    const std::string cond =
        "(" +
        (entry.VirtualFolder ? BuildVirtualFolderCondition(Session, entry, ItemKind, Flags)
                             : BuildItemFolderCondition(Session, entry, ItemKind, Flags)) +
        ")";
    Condition = Condition.empty() ? cond : cond + " And (" + Condition + ")";
    // "(1=0) Or" does not change which items the text matches by itself. And binds tighter than
    // Or, however, so a test put in front with And and no parentheses would apply to 1=0 alone and
    // leave the choice to the members' own group tests.
    if (entry.VirtualFolder) Condition = "(1=0) Or (" + Condition + ")";
    return true;
}

// ---- Hooks -------------------------------------------------------------------------

void SetFolderItemHooks(const TFolderItemHooks& Hooks) {
    std::lock_guard<std::mutex> lock(FolderHookLock);
    ItemHooks = Hooks;
}

// Returns a copy, so the caller can run the hooks without holding the lock and is not affected by
// a later SetFolderItemHooks.
TFolderItemHooks GetFolderItemHooks() {
    std::lock_guard<std::mutex> lock(FolderHookLock);
    return ItemHooks;
}

} // namespace corvane
