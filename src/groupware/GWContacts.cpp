/*
 * Reads, writes and deletes contacts with their locations, attributes and tags for an open group
 * session. A call turns its group session id into a session object and an entry index, exchanges a
 * virtual folder's entry for the member folder that holds the named item, and then builds SQL
 * limited to that entry. The reason for a failure is put in LastError before the step that may
 * fail, so an early return or a caught exception leaves it in place and answers an empty string or
 * false. Storing a contact takes two steps: the rows are written first, and a later call with the
 * id but no row text publishes the contact and sends the notices. Locking, trash, attachments and
 * LDAP publishing are reached through a replaceable set of hooks shared by all threads.
 */
#include "groupware/GWContacts.h"

#include <exception>
#include <mutex>
#include <string>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContactImport.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWItemOwnership.h"
#include "groupware/GWLookups.h"
#include "groupware/GWQueryOptions.h"
#include "groupware/GWQueue.h"
#include "groupware/GWTags.h"
#include "groupware/GWTransactions.h"
#include "groupware/GWVersitOptions.h"
#include "lib/AnsiStrings.h"
#include "lib/ApiResultTable.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "runtime/DBTypes.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Set at start-up (and by tests); read by every operation.
std::mutex HookLock;
// Guarded by HookLock. A hook may be unset, so code that uses one tests it first: an unset lock
// hook means no lock test, an unset attachment hook means that step is left out, and an unset
// trash hook makes a delete with recovery fail.
TContactItemHooks GHooks;

// Returns a copy, so a hook runs after HookLock is released. Calling one under the lock would
// deadlock as soon as it read or replaced the hooks itself, because std::mutex is not recursive.
TContactItemHooks Hooks() {
    std::lock_guard<std::mutex> lock(HookLock);
    return GHooks;
}

// Every ContactItem column, so that the lists and the export read one set.
const char* const ContactColumns =
    "ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClass, ItmShareType, ItmCategory, ItmDescription, "
    "ItmDescFormat, ItmClassifyAs, ItmSortString, ItmInternetFreeBusy, ItmGender, ItmNickName, "
    "ItmAssistantName, ItmManagerName, ItmSpouse, ItmOfficeLocation, ItmTitle, ItmSuffix, ItmSurname, "
    "ItmFirstName, ItmMiddleName, ItmBDate, ItmAnniversary, ItmJobTitle, ItmProfession, ItmCompany, "
    "ItmDepartment, ItmUID, ItmModifiedOWN_ID, Itm_EditCounter, Itm_Created, Itm_Modified, ITMLOCKOWN_ID";

std::string Quoted(std::string_view Value) { return QuoteSQLString(Value); }

bool HasOption(std::string_view Options, std::string_view Word) { return FindOptionWord(Options, Word) > 0; }

// The hook, when set, overrides the shared setting in both directions. The parameter hides the
// function Hooks() here, so the answer belongs to the copy the caller already holds and cannot
// change halfway through one operation.
bool RecoveryOn(const TContactItemHooks& Hooks) {
    return Hooks.RecoveryOn ? Hooks.RecoveryOn() : SharedSettings().GroupwareRecovery != 0;
}

// The write right of a new item, or Modify (or ownership) of an existing one,
// with LastError 2 and then 3 set before the test.
bool CheckWriteRights(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    // On success LastError still reads 3, so a caller that goes on to the database sets its own
    // code afterwards.
    Session.LastError = 2;
    const TGroupRights& r = Session.GroupSessions[static_cast<size_t>(Index)].Rights;
    Session.LastError = 3;
    // An empty id means a new contact, for which Write alone decides. With an id, Write does not
    // help: an entry with Write but not Modify can add contacts and change its own, but not those
    // of others.
    if (ItemID.empty()) return r.Write;
    return r.Modify || IsOwnItem(Session, Index, ItemID);
}

std::string FolderTypeLetterOf(const TGroupSession& Entry) {
    return Entry.FolderType.empty() ? std::string() : Entry.FolderType.substr(0, 1);
}

// The notice text is positional: item id, folder type letter, folder path and the ;NOTIF= value,
// joined by semicolons. Item A1 in a folder of type C with path Contacts gives "A1;C;Contacts;"
// followed by the option value. DeleteContacts builds the same text without the id, as it hands
// over its ids as a list.
void SendContactNotice(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, TNotificationAction NA,
                       std::string_view Options) {
    if (MailSettings().GroupwareNotifications == 0) return;
    const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(Index)];
    const std::string data = std::string(ItemID) + ";" + FolderTypeLetterOf(g) + ";" +
                             GetGroupFolderPath(Session, Index, g.GroupFolder) + ";" +
                             GetOptionValue(Options, ";NOTIF=", false);
    // GroupOwner is the owner's id; notices name the owner's address.
    SendItemNotice(Session, stCalendar, GetOwnerEmail(&Session, g.GroupOwner), NA, ntItem, data);
}

// Callers run this after the delete or the trash move has succeeded, since neither the LDAP
// removal nor the notice is taken back here. DeleteContacts does the same work itself for a whole
// list.
void NotifyContactDeleted(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                          std::string_view Options) {
    if (const auto publishes = Hooks().PublishesToLDAP; publishes && publishes(Session, Index))
        PublishContactDeferred(Session, Index, ItemID, lstDelete);
    SendContactNotice(Session, Index, ItemID, naDelete, Options);
}

// Unix time in seconds for the record stamps, from ;NOW= when given. Zero stands for "not given",
// so ";NOW=0", a text without leading digits and a number too large for the type all end at the
// current clock time. std::stoll stops at the first character that is not a digit, so "12abc"
// counts as 12.
int64_t NowOption(std::string_view Options) {
    const std::string v = GetOptionValue(Options, ";NOW=", false);
    int64_t t = 0;
    try {
        if (!v.empty()) t = std::stoll(v);
    } catch (const std::exception&) {
        t = 0;
    }
    return t != 0 ? t : static_cast<int64_t>(DateTimeToUnixTime(Now()));
}

// Finds a name=value pair by name, ignoring case; the first match wins and the value is returned
// still encoded. For AtrParam in "AtrType=x&AtrParam=a%20b" the first pair ends at position 9 and
// does not match, the second starts at 10 and gives "a%20b". Only the first equals sign splits a
// pair, so a value may contain more of them. A missing name and an empty value both answer empty.
std::string RawParamValue(std::string_view Params, std::string_view Name) {
    size_t start = 0;
    while (start <= Params.size()) {
        size_t amp = Params.find('&', start);
        if (amp == std::string_view::npos) amp = Params.size();
        const std::string_view pair = Params.substr(start, amp - start);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && SameText(pair.substr(0, eq), Name))
            return std::string(pair.substr(eq + 1));
        start = amp + 1;
    }
    return {};
}

// The group session of GroupSessionID, or for an item of a virtual folder
// that of the member folder holding it.
bool GetItemGroupSession(std::string_view GroupSessionID, std::string_view ItemID, TGWSessionRef& Session,
                         int32_t& Index) {
    if (!GetGroupSession(GroupSessionID, Session, Index)) return false;
    // Only a call that names an item is redirected. With an empty ItemID the index stays on the
    // virtual entry. Callers must go on with Index as it stands after this call, for the rights as
    // well as for the SQL.
    if (!ItemID.empty() && Session->GroupSessions[static_cast<size_t>(Index)].VirtualFolder &&
        !ResolveVirtualItemGroup(*Session, Index, ItemID)) {
        // The virtual entry itself is scoped by group only: carrying on with
        // it would reach items of folders its members do not cover.
        Session->LastError = 5;
        return false;
    }
    return true;
}

// Needed where a function takes an id instead of an index: after GetItemGroupSession the index may
// point to a member folder, while the caller's own id would lead back to the virtual entry.
std::string GroupSessionIDOf(const TGWSessionObject& Session, int32_t Index) {
    return Session.GroupSessions[static_cast<size_t>(Index)].GroupSessionID;
}

// The condition of the contacts of the entry at Index: its group and, for a
// folder entry, its folder, so an id cannot reach a contact of a folder the
// entry's rights do not cover.
std::string ContactScope(const TGWSessionObject& Session, int32_t Index) {
    const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(Index)];
    std::string scope = "ITMGRP_ID = " + Quoted(g.GroupID);
    // The brackets keep any Or of the folder condition from escaping the group test when callers
    // add further conditions with AND. An entry that is not a folder, or is a virtual one, is
    // limited by its group alone.
    if (g.GroupType == gtFolder && !g.VirtualFolder)
        scope += " AND (" + BuildItemFolderCondition(Session, g, ItemKindContacts, FolderFilterAnyOwner) + ")";
    return scope;
}

} // namespace

// A query that fails counts as "not of this entry", so callers refuse rather than carry on.
// LastError is left alone; callers set it beforehand.
bool IsContactOfEntry(const TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    std::string result;
    if (!QueryToResult("SELECT ITM_ID FROM ContactItem WHERE ITM_ID = " + Quoted(ItemID) + " AND " +
                           ContactScope(Session, Index),
                       nullptr, false, result))
        return false;
    return !ResultIsEmpty(result);
}

// Inserts a location when LocationID is empty and updates that row otherwise, answering the row's
// id or empty on failure. The owning contact is passed as an extra column, apart from the caller's
// row text. Rights and the contact's folder are not tested here; AddContactLocation does both
// before it calls.
std::string WriteContactLocation(TGWSessionObject& Session, std::string_view ItemID, std::string_view RowText,
                                 std::string_view LocationID) {
    std::string id(LocationID);
    std::string extra;
    AppendParam(extra, "LCTITM_ID", ItemID);
    if (id.empty()) {
        if (!ExecSessionInsert(Session, BuildRowInsert(RowText, id, "ContactLocation", "LCT_ID", extra))) return {};
        return id;
    }
    // A location id is bound to its contact: an id of another contact's row
    // (another owner's, seen through a shared folder) is refused, and the
    // update names the contact too, so it can never move that row here.
    std::string owner;
    if (!QueryToResult("SELECT LCTITM_ID FROM ContactLocation WHERE LCT_ID = " + Quoted(id), nullptr, false, owner))
        return {};
    for (const TContactColumns& row : ReadContactRows(owner))
        if (row.count("lctitm_id") && row.at("lctitm_id") != ItemID) return {};
    const std::string sql = BuildInsertOrUpdateSQL(RowText, id, "ContactLocation", "LCT_ID", extra, false,
                                                   " AND LCTITM_ID = " + Quoted(ItemID));
    // An empty statement means the row text could not be turned into SQL, and counts as a failure
    // like a refused execution.
    if (sql.empty() || !ExecSessionSQL(Session, sql, false)) return {};
    return id;
}

// Insert-only form for columns that are already separated, so no row text has to be built and read
// back. Columns is consumed by the call.
std::string WriteContactLocation(TGWSessionObject& Session, std::string_view ItemID, TDBParamList Columns) {
    std::string id;
    const TParamPair extra{"LCTITM_ID", ItemID};
    if (!ExecSessionInsert(Session, BuildRowInsert(std::move(Columns), id, "ContactLocation", "LCT_ID", &extra, 1)))
        return {};
    return id;
}

// Replaces the whole set at once. To change one hook, take the present set with
// GetContactItemHooks, change that member and pass the set back, or the others are lost.
void SetContactItemHooks(const TContactItemHooks& NewHooks) {
    std::lock_guard<std::mutex> lock(HookLock);
    GHooks = NewHooks;
}

TContactItemHooks GetContactItemHooks() { return Hooks(); }

namespace {

// The list query; FieldsOnly selects ITM_ID and Fields alone instead of
// every column.
bool RunContactQuery(TGWSessionObject& Session, int32_t Index, std::string_view Filter, std::string_view Fields,
                     std::string_view Options, bool WithLocations, bool FieldsOnly, std::string& Result) {
    Result.clear();
    Session.LastError = 4;
    // Both texts are copied because the guard takes them by reference and may rewrite them.
    std::string filter(Filter), fields(Fields);
    // The field list is read by the same guard (without macros: group index
    // -1), so a sub-select there cannot read another group's rows either.
    if (!GuardItemFilter(Session, Index, QueryPrefixContacts, filter, {"ContactItem", "ContactLocation"}) ||
        !GuardItemFilter(Session, -1, QueryPrefixContacts, fields, {"ContactItem", "ContactLocation"}))
        return false;
    // The folder condition and the options are added after the guard has run, so the guard judges
    // the caller's text alone and not the conditions put in here.
    BuildFolderFilter(Session, Index, ItemKindContacts, 0, filter);
    TResultAttributes attributes;
    ApplyQueryOptions(Session, Index, QueryPrefixContacts, true, attributes, Options, filter);
    std::string sql = std::string("SELECT ") + (FieldsOnly ? "ITM_ID" : ContactColumns);
    if (WithLocations && !FieldsOnly) sql += ", ContactLocation.*";
    sql += " FROM ContactItem";
    // The left join keeps contacts that have no location. A contact with three locations comes
    // back as three rows that repeat its item columns, so callers cannot take rows for contacts.
    if (WithLocations) sql += " LEFT JOIN ContactLocation ON LCTITM_ID = ITM_ID";
    if (!fields.empty()) {
        // Adds just those requested columns that the statement does not select yet. They go in
        // before the first " FROM ", which is the main one because the fixed column list holds no
        // sub-select. They follow the last column directly, so the inserted text has to bring its
        // own leading comma.
        const std::string missing = GetMissingSelectColumns(fields, sql);
        sql.insert(sql.find(" FROM "), missing);
    }
    // By now filter holds the caller's conditions, the folder condition and whatever the options
    // added. It follows the group test with just a blank between them, so it must be empty or
    // begin with its own connective or clause.
    sql += " WHERE ITMGRP_ID = " + Quoted(Session.GroupSessions[static_cast<size_t>(Index)].GroupID) + " " + filter;
    // Contacts of other open groups show their folder as the display path.
    TResultRowContext context;
    context.Session = &Session;
    context.GroupIndex = Index;
    context.Callback = RewriteFolderColumn;
    return QueryToResult(sql, &attributes, false, Result, &context);
}

// Shared frame of the list calls. A failed query and an exception both clear the result, so a
// caller never receives part of a table.
std::string ContactList(std::string_view GroupSessionID, std::string_view Filter, std::string_view Fields,
                        std::string_view Options, bool WithLocations, bool FieldsOnly) {
    std::string result;
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return result;
    try {
        if (!RunContactQuery(*session, index, Filter, Fields, Options, WithLocations, FieldsOnly, result))
            result.clear();
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

} // namespace

// For code that already holds the session and the index. Unlike ContactList it neither catches
// exceptions nor clears the result on failure, so the caller must test the return value before
// reading Result.
bool QueryContactList(TGWSessionObject& Session, int32_t Index, std::string_view Filter, std::string_view Fields,
                      std::string_view Options, bool WithLocations, std::string& Result) {
    return RunContactQuery(Session, Index, Filter, Fields, Options, WithLocations, false, Result);
}

std::string GetContactList(std::string_view GroupSessionID, std::string_view Filter, std::string_view Fields,
                           std::string_view Options) {
    return ContactList(GroupSessionID, Filter, Fields, Options, false, false);
}

std::string GetContactListWithLocations(std::string_view GroupSessionID, std::string_view Filter,
                                        std::string_view Fields, std::string_view Options) {
    return ContactList(GroupSessionID, Filter, Fields, Options, true, false);
}

// Selects ITM_ID and the requested fields instead of the full column set, which keeps the rows
// small when few columns are wanted. The join still applies, so a contact repeats once per
// location.
std::string GetContactFieldsWithLocations(std::string_view GroupSessionID, std::string_view Filter,
                                          std::string_view Fields) {
    return ContactList(GroupSessionID, Filter, Fields, {}, true, true);
}

std::string GetContactInfo(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options) {
    std::string result;
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return result;
    TGWSessionObject& s = *session;
    try {
        s.LastError = 4;
        const TGroupSession& g = s.GroupSessions[static_cast<size_t>(index)];
        // The scope is part of the statement, so the id of a contact outside the entry gives a
        // table without rows rather than an error.
        const std::string sql = std::string("SELECT ") + ContactColumns + " FROM ContactItem WHERE ITM_ID = " +
                                Quoted(ItemID) + " AND " + ContactScope(s, index);
        if (!QueryToResult(sql, nullptr, false, result)) return {};
        std::vector<TContactColumns> rows = ReadContactRows(result);
        if (!g.Rights.Admin) {
            s.LastError = 3;
            if (!rows.empty()) {
                // Share types P and C hide a contact from everybody but its owner and an entry
                // with the Admin right; others get an empty answer with LastError 3. The header is
                // parsed from a copy, so result stays whole for the return.
                const std::string share = rows.front()["itmsharetype"];
                if (share == "P" || share == "C") {
                    std::string text = result;
                    THeaderIndexList header;
                    ParseResultHeader(text, header);
                    if (!IsSessionOwnerItem(s, index, text.substr(0, text.find('\n')), header)) return {};
                }
            }
        }
        // Appends the lock owner's address as one more column, at the end of both the header line
        // and the row. The row gets its separator even when nobody holds a lock, so that header
        // and row keep the same number of fields.
        if (!rows.empty() && RawParamValue(Options, "revision_extended") == "1") {
            const std::string lockOwner = rows.front()["itmlockown_id"];
            std::string email;
            if (!lockOwner.empty()) {
                s.OwnerEmailCache.AddOwnerID(lockOwner);
                email = s.OwnerEmailCache.GetEmail(lockOwner);
            }
            const size_t headerEnd = result.find("\r\n");
            result.insert(headerEnd, "itmlockown_email&");
            // The search must start behind the lengthened header, or it would find the header's
            // own line break again. With "itm_id&" as header and "7&" as row, headerEnd is 7, the
            // inserted name is 17 characters long and the search starts at 26, the first character
            // of the row. It finds the row's end at 28, where the address goes.
            const size_t rowEnd = result.find("\r\n", headerEnd + 2 + std::string("itmlockown_email&").size());
            result.insert(rowEnd, URLEncode(email) + "&");
        }
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

namespace {

// The follow-up of a write whose rows are stored, after the rights test.
std::string ContactWritten(TGWSessionObject& s, int32_t index, std::string_view ItemID, std::string_view Options) {
    const TGroupSession& g = s.GroupSessions[static_cast<size_t>(index)];
    if (const auto publishes = Hooks().PublishesToLDAP; publishes && publishes(s, index))
        PublishContactDeferred(s, index, ItemID, lstAdd);
    SendContactNotice(s, index, ItemID, naAdd, Options);
    // The user's own card feeds the global address lists.
    if (g.GroupFolder == MyCardFolderName && !HasOption(Options, ";NOGAL"))
        if (TGroupwareQueue* queue = GroupwareQueue()) {
            // The card of a group or resource account queues a job for its own address in addition
            // to the general one. Without a running queue neither job is made and the write still
            // counts as done.
            if (s.User.Attribute == aaGroup || s.User.Attribute == aaResource)
                QueueGroupwareJob(*queue, gjtSyncGAL, s.Email, {});
            QueueGroupwareJob(*queue, gjtSyncAllGALs, {}, {});
        }
    return std::string(ItemID);
}

} // namespace

// Three calls in one: without ItemID it inserts a contact, with ItemID and a row text it updates
// that contact, and with ItemID but no row text it runs the follow-up in ContactWritten. The first
// two send no notice and publish nothing, so a caller can write locations and attributes in
// between and announce the contact once it is complete.
std::string AddContactInfo(std::string_view GroupSessionID, std::string_view RowText, std::string_view ItemID,
                           std::string_view Options) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return {};
    TGWSessionObject& s = *session;
    try {
        if (!CheckWriteRights(s, index, ItemID)) return {};
        if (RowText.empty() && !ItemID.empty()) return ContactWritten(s, index, ItemID, Options);
        s.LastError = 4;
        // An update of a contact the folder does not hold would change nothing
        // and still answer its id.
        if (!ItemID.empty() && !IsContactOfEntry(s, index, ItemID)) return {};
        const int64_t now = NowOption(Options);
        std::string id(ItemID);
        if (id.empty()) {
            const std::string stamps = MakeRecordStamps(s, index, "ITM", "Itm", now, true);
            // id goes in empty and comes back as the new contact's id, which is the answer of the
            // call.
            if (!ExecSessionInsert(s, BuildRowInsert(RowText, id, "ContactItem", "ITM_ID", stamps))) return {};
            return id;
        }
        const std::string extra = GetOptionValue(Options, ";XPARAMS=", true);
        // An update reaches only a contact of the open folder.
        const std::string where = " AND " + ContactScope(s, index);
        std::string sql = BuildInsertOrUpdateSQL(RowText, id, "ContactItem", "ITM_ID", extra, false, where);
        // The edit stamps are added only when the caller brings no columns of its own through
        // ;XPARAMS= and does not ask for ;NOEDITCOUNTER. Either one therefore stores a change
        // without marking the contact as newly edited by this session.
        if (!ItemID.empty() && GetOptionValue(Options, ";XPARAMS=", false).empty() &&
            !HasOption(Options, ";NOEDITCOUNTER") && !sql.empty())
            sql = AddToSetClause(sql, MakeRecordStamps(s, index, "ITM", "Itm", now, false));
        if (sql.empty() || !ExecSessionSQL(s, sql, false)) return {};
        return id;
    } catch (const std::exception&) {
        return {};
    }
}

// Follow-up step for a caller that already has the session at hand, equal to AddContactInfo with
// an empty row text. ItemID must name a stored contact: an empty one would be tested as a new item
// and then announced without an id. The caller's own index is not changed.
std::string AddContactWritten(TGWSessionObject& Session, int32_t Index, std::string_view ItemID,
                              std::string_view Options) {
    // The entry's item as AddContactInfo resolves it, from the caller's
    // look-up of this call.
    int32_t index = Index;
    if (Session.GroupSessions[static_cast<size_t>(index)].VirtualFolder &&
        !ResolveVirtualItemGroup(Session, index, ItemID)) {
        Session.LastError = 5;
        return {};
    }
    try {
        if (!CheckWriteRights(Session, index, ItemID)) return {};
        return ContactWritten(Session, index, ItemID, Options);
    } catch (const std::exception&) {
        return {};
    }
}

// Inserts a new contact from separated columns; it has no update form, and so tests the Write
// right alone. The follow-up is left to the caller, through AddContactWritten.
std::string AddContactColumns(TGWSessionObject& s, int32_t index, TDBParamList Columns) {
    try {
        if (!CheckWriteRights(s, index, {})) return {};
        s.LastError = 4;
        std::string id;
        const int64_t now = NowOption({});
        // The stamp columns as pairs, without a text to read back, where
        // they read back unchanged.
        TRecordStampPairs stamps;
        // The condition runs first and fills stamps, which the first branch then reads. Only one
        // branch is evaluated, so Columns is moved once. When the stamps cannot be given as pairs,
        // the text form used by AddContactInfo takes over.
        std::unique_ptr<TRowInsert> insert =
            NewRecordStampPairs(s, index, "ITM", "Itm", now, stamps)
                ? BuildRowInsert(std::move(Columns), id, "ContactItem", "ITM_ID", stamps.Pairs, stamps.Count)
                : BuildRowInsert(std::move(Columns), id, "ContactItem", "ITM_ID",
                                 MakeRecordStamps(s, index, "ITM", "Itm", now, true));
        if (!ExecSessionInsert(s, std::move(insert))) return {};
        return id;
    } catch (const std::exception&) {
        return {};
    }
}

std::string GetContactVCard(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Options) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return {};
    std::string text;
    try {
        session->LastError = 4;
        ContactToVCard(GroupSessionIDOf(*session, index), ItemID, Options, text);
    } catch (const std::exception&) {
        text.clear();
    }
    return text;
}

// Rights are tested on the resolved entry, and the import then gets the id of that same entry.
// ImportVCardData returns nothing itself, so an empty result is the sign of failure.
std::string AddVCard(std::string_view GroupSessionID, std::string_view Text, std::string_view ItemID,
                     std::string_view Options) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return {};
    std::string result;
    try {
        if (!CheckWriteRights(*session, index, ItemID)) return {};
        session->LastError = 4;
        ImportVCardData(GroupSessionIDOf(*session, index), ItemID, Text, result, Options);
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

std::string GetContactLocations(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Filter) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return {};
    std::string result;
    try {
        session->LastError = 4;
        std::string filter(Filter);
        if (!GuardItemFilter(*session, index, QueryPrefixContacts, filter, {"ContactLocation"})) return {};
        // The location query below names only the contact, not its group or folder, so this test
        // is what ties the rows to the entry.
        if (!IsContactOfEntry(*session, index, ItemID)) return {};
        const std::string sql =
            "SELECT * FROM ContactLocation WHERE LCTITM_ID = " + Quoted(ItemID) + " " + MakeAndClause(filter, false);
        if (!QueryToResult(sql, nullptr, false, result)) result.clear();
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

std::string AddContactLocation(std::string_view GroupSessionID, std::string_view ItemID, std::string_view RowText,
                               std::string_view LocationID) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return {};
    TGWSessionObject& s = *session;
    try {
        s.LastError = 2;
        s.LastError = 3;
        if (!s.GroupSessions[static_cast<size_t>(index)].Rights.Write && !IsOwnItem(s, index, ItemID)) return {};
        s.LastError = 4;
        // WriteContactLocation checks that a location belongs to the contact, but not that the
        // contact belongs to the entry, so that has to be settled here.
        if (!IsContactOfEntry(s, index, ItemID)) return {};
        return WriteContactLocation(s, ItemID, RowText, LocationID);
    } catch (const std::exception&) {
        return {};
    }
}

bool DeleteContactLocations(std::string_view GroupSessionID, std::string_view ItemID, std::string_view LocationID) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return false;
    TGWSessionObject& s = *session;
    try {
        s.LastError = 5;
        if (ItemID.empty()) return false;
        s.LastError = 2;
        s.LastError = 3;
        if (!s.GroupSessions[static_cast<size_t>(index)].Rights.Modify && !IsOwnItem(s, index, ItemID)) return false;
        s.LastError = 4;
        if (!IsContactOfEntry(s, index, ItemID)) return false;
        std::string sql = "DELETE FROM ContactLocation WHERE LCTITM_ID = " + Quoted(ItemID);
        // An empty LocationID removes all locations of the contact. A given one only narrows the
        // statement: the contact condition stays, so the id of another contact's location deletes
        // nothing.
        if (!LocationID.empty()) sql += " " + MakeAndClause("LCT_ID = " + Quoted(LocationID), true);
        return ExecSessionSQL(s, sql, false);
    } catch (const std::exception&) {
        return false;
    }
}

std::string GetItemAttributes(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Filter,
                              bool NamesOnly) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return {};
    std::string result;
    try {
        session->LastError = 5;
        if (ItemID.empty()) return {};
        session->LastError = 4;
        std::string filter(Filter);
        if (!GuardItemFilter(*session, index, QueryPrefixContacts, filter, {})) return {};
        // ReadItemAttributes is given the item id but no group or folder, so the scope has to be
        // tested before it is called.
        if (!IsContactOfEntry(*session, index, ItemID)) return {};
        if (!ReadItemAttributes(ItemID, filter, !NamesOnly, result, false)) result.clear();
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

// Stores one attribute and answers its id, which stays empty when nothing was written. Only
// AtrParam is decoded: "AtrType=x&AtrParam=a%20b" stores type x with the name "a b". An ampersand
// in the name must therefore arrive encoded, while Value is passed on as it is.
std::string SetItemAttribute(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Value,
                             std::string_view Params) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return {};
    TGWSessionObject& s = *session;
    std::string id;
    try {
        s.LastError = 5;
        if (ItemID.empty()) return {};
        s.LastError = 3;
        if (!s.GroupSessions[static_cast<size_t>(index)].Rights.Write && !IsOwnItem(s, index, ItemID)) return {};
        s.LastError = 4;
        if (!IsContactOfEntry(s, index, ItemID)) return {};
        WriteItemAttribute(s, ItemID, RawParamValue(Params, "AtrType"), id, RawParamValue(Params, "AtrID"),
                           URLDecode(RawParamValue(Params, "AtrParam")), Value);
    } catch (const std::exception&) {
        id.clear();
    }
    return id;
}

bool DeleteContact(std::string_view GroupSessionID, std::string_view ItemID, bool KeepRelated,
                   std::string_view Options) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetItemGroupSession(GroupSessionID, ItemID, session, index)) return false;
    TGWSessionObject& s = *session;
    bool ok = false;
    // Tells the end of the function whether an exception left the transaction open.
    bool open = false;
    try {
        s.LastError = 5;
        if (ItemID.empty()) return false;
        s.LastError = 2;
        s.LastError = 3;
        const TGroupSession& g = s.GroupSessions[static_cast<size_t>(index)];
        if (!g.Rights.Delete && !IsOwnItem(s, index, ItemID)) return false;
        const TContactItemHooks hooks = Hooks();
        if (hooks.IsLockedByOther && hooks.IsLockedByOther(s, index, ItemID)) {
            s.LastError = 12;
            return false;
        }
        s.LastError = 4;
        // Recovery turns the delete into a move to the trash folder. A contact already in the
        // trash is deleted for good, as is one deleted with ;NORECOVERY; moving it again would
        // make the trash impossible to empty.
        if (!HasOption(Options, ";NORECOVERY") && RecoveryOn(hooks) && g.GroupFolder != TrashFolderName) {
            // Without the trash move the contact stays rather than being lost,
            // and the call fails as a move to an unusable folder does.
            if (!hooks.MoveToTrash) s.LastError = 7;
            ok = hooks.MoveToTrash && hooks.MoveToTrash(s, index, ItemID);
            if (ok) NotifyContactDeleted(s, index, ItemID, Options);
            return ok;
        }
        if (!IsContactOfEntry(s, index, ItemID)) return false;
        const std::string scope = ContactScope(s, index);
        open = BeginSessionTransaction(s);
        ok = true;
        // Dependent rows go first and the contact last, each step running only if those before it
        // succeeded. With KeepRelated only the contact row is removed and its locations,
        // attributes and tag links stay.
        if (!KeepRelated) {
            if (hooks.DeleteAttachments) ok = hooks.DeleteAttachments(s, index, ItemID);
            ok = ok && ExecSessionSQL(s, "DELETE FROM ContactLocation WHERE LCTITM_ID = " + Quoted(ItemID), false);
            ok = ok && DeleteItemAttributes(s, ItemID, {}, {});
            ok = ok && RemoveItemTagLinks(s, ItemID);
        }
        ok = ok && ExecSessionSQL(s,
                                  "DELETE FROM ContactItem WHERE ITM_ID = " + Quoted(ItemID) + " AND " + scope,
                                  false);
        // Cleared before the close, so that an exception thrown by the close itself does not make
        // the last lines close the transaction a second time. The notice waits until the close has
        // succeeded, as nobody should hear of a delete that was not committed.
        open = false;
        if (!EndSessionTransaction(s, false)) ok = false;
        if (ok) NotifyContactDeleted(s, index, ItemID, Options);
    } catch (const std::exception&) {
        ok = false;
    }
    if (open) EndSessionTransaction(s, false);
    return ok;
}

// The two routes choose their contacts differently. The trash route moves the contacts in ItemIDs,
// while the direct route deletes what Filter selects in the folder and uses ItemIDs for
// attachments, LDAP and notices. Callers must therefore pass a list and a filter that describe the
// same contacts.
bool DeleteContacts(std::string_view GroupSessionID, std::string_view FolderName,
                    const std::vector<std::string>& ItemIDs, std::string_view Filter, std::string_view Options,
                    bool KeepRelated) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return false;
    TGWSessionObject& s = *session;
    bool ok = false;
    bool open = false;
    try {
        s.LastError = 4;
        const TContactItemHooks hooks = Hooks();
        const TGroupSession& g = s.GroupSessions[static_cast<size_t>(index)];
        const std::string folder(FolderName);
        if (!HasOption(Options, ";NORECOVERY") && RecoveryOn(hooks) && folder != TrashFolderName) {
            // Without the trash move the contacts stay rather than being lost.
            if (!hooks.MoveToTrash) s.LastError = 7;
            ok = hooks.MoveToTrash != nullptr;
            // The first failure ends the moves: if the second of three ids fails, the third is not
            // tried, and this loop does not bring the first one back. The test of ok also keeps an
            // unset hook from being called.
            for (const std::string& id : ItemIDs) ok = ok && hooks.MoveToTrash(s, index, id);
        } else {
            const std::string groupID = g.GroupID;
            std::string filter(Filter);
            if (!GuardItemFilter(s, index, QueryPrefixContacts, filter, {"ContactItem"})) return false;
            // Bracketed, so an Or of the filter stays inside the group and folder.
            const std::string selection = "ITMGRP_ID = " + Quoted(groupID) + " AND ItmFolder = " + Quoted(folder) +
                                          " " + MakeAndClause(filter, false);
            open = BeginSessionTransaction(s);
            ok = true;
            if (!KeepRelated) {
                if (hooks.DeleteAttachments)
                    for (const std::string& id : ItemIDs) ok = ok && hooks.DeleteAttachments(s, index, id);
                // The locations, attributes and tag links are found through the contact rows, so
                // this must come before those rows are deleted. Afterwards the sub-select would
                // find nothing and the locations would be left behind.
                ok = ok && ExecSessionSQL(s,
                                          "DELETE FROM ContactLocation WHERE LCTITM_ID IN (SELECT ITM_ID FROM "
                                          "ContactItem WHERE " +
                                              selection + ")",
                                          false);
                ok = ok && RemoveAttributesOfItems(s, groupID, folder, false, filter);
                ok = ok && RemoveTagLinksOfItems(s, groupID, folder, false, filter);
            }
            ok = ok && ExecSessionSQL(s, "DELETE FROM ContactItem WHERE " + selection, false);
            open = false;
            if (!EndSessionTransaction(s, false)) ok = false;
        }
        if (ok) {
            TAnsiStringList ids;
            // Asked once for the whole list, since the answer depends on the entry and not on the
            // single contact. The notices are likewise sent in one call with all ids.
            const bool publishes = hooks.PublishesToLDAP && hooks.PublishesToLDAP(s, index);
            for (const std::string& id : ItemIDs) {
                ids.Add(id);
                if (publishes) PublishContactDeferred(s, index, id, lstDelete);
            }
            if (MailSettings().GroupwareNotifications != 0)
                SendItemNotices(s, stCalendar, GetOwnerEmail(&s, g.GroupOwner), ids,
                                FolderTypeLetterOf(g) + ";" + GetGroupFolderPath(s, index, g.GroupFolder) + ";" +
                                    GetOptionValue(Options, ";NOTIF=", false),
                                ntItem, naDelete);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (open) EndSessionTransaction(s, false);
    return ok;
}

namespace {

// SaveTag; CheckRights off for a tag made while an item is tagged, whose
// rights the tagging has checked (the item's owner may tag it).
std::string SaveTagChecked(std::string_view GroupSessionID, std::string_view TagName, std::string_view PreviousName,
                           std::string_view Parameters, bool CheckRights) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return {};
    TGWSessionObject& s = *session;
    std::string id;
    try {
        s.LastError = 4;
        if (TagName.empty()) return {};
        // Item tag texts list the names joined by ",": a name holding one
        // would read back as two tags.
        s.LastError = 5;
        if (TagName.find(',') != std::string_view::npos) return {};
        s.LastError = 4;
        // Init has to run before s.Tags is read. The local shared pointer keeps the tag list alive
        // for as long as the raw tag pointers taken from it are in use.
        TTags::Init(s);
        std::shared_ptr<TTags> tags = s.Tags;
        TTag* tag = tags->GetTag(s, index, TagName);
        // The new name is looked up first and the previous one only if that finds nothing. Saving
        // Red with Blue as the previous name renames Blue when no Red exists; when Red does exist,
        // Red is the tag that is saved.
        if (!tag && !PreviousName.empty()) tag = tags->GetTag(s, index, PreviousName);
        // Copied before the save, because UpdateTag needs the name the tag had until then to find
        // its cached entry.
        const std::string oldName = tag ? tag->TagName : std::string();
        // A tag belongs to the whole group and a rename rewrites the tag text
        // of every item: a new tag needs the write right, a change of one the
        // modify right, rather than none.
        const TGroupRights& rights = s.GroupSessions[static_cast<size_t>(index)].Rights;
        if (CheckRights && !(tag ? rights.Modify : rights.Write)) {
            s.LastError = 3;
            return {};
        }
        id = TTag::Save(s, index, tag, TagName, Parameters);
        if (id.empty()) return {};
        // The row is stored first, then the cached list is brought up to date, and only then are
        // the items touched and the other sessions' tags notified. A failed save returns before
        // any of that, leaving the cache as it was.
        if (TTag* cached = tags->UpdateTag(s, index, TagName, id, oldName)) cached->TouchItems(s);
        NotifyTagsChanged(s, s.GroupSessions[static_cast<size_t>(index)].GroupID);
    } catch (const std::exception&) {
        id.clear();
    }
    return id;
}

}  // namespace

std::string SaveTag(std::string_view GroupSessionID, std::string_view TagName, std::string_view PreviousName,
                    std::string_view Parameters) {
    return SaveTagChecked(GroupSessionID, TagName, PreviousName, Parameters, /*CheckRights=*/true);
}

std::string GetTagList(std::string_view GroupSessionID, std::string_view Filter, std::string_view Options,
                       bool AllGroups) {
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return {};
    TGWSessionObject& s = *session;
    std::string result;
    try {
        s.LastError = 4;
        std::string filter(Filter);
        if (!GuardItemFilter(s, index, QueryPrefixContacts, filter, {"Tags"})) return {};
        const TGroupSession& g = s.GroupSessions[static_cast<size_t>(index)];
        TResultAttributes attributes;
        std::string sql;
        // Group entries, and any entry with AllGroups, list tags by the group that owns them,
        // whether or not an item uses them. A folder entry otherwise lists only tags linked to its
        // own items.
        if (g.GroupType != gtFolder || AllGroups) {
            ApplyQueryOptions(s, index, QueryPrefixContacts, true, attributes, Options, filter);
            std::string condition = "TAGGRP_ID = " + Quoted(g.GroupID);
            // Without the Owner right, the tags of the session's first entry are offered as well.
            // The Or this adds is why the condition is bracketed in the statement below.
            if (!g.Rights.Owner && !s.GroupSessions.empty())
                condition += " OR TAGGRP_ID = " + Quoted(s.GroupSessions.front().GroupID);
            sql = "SELECT TAG_ID, TagName, TAGGRP_ID FROM Tags WHERE (" + condition + ") " + filter;
        } else {
            // The tags linked to the folder's items.
            const bool events = IsEventFolderType(g.FolderType);
            const std::string table(ItemTableName(events));
            const std::string prefix = events ? "EVN" : "ITM";
            std::string condition;
            BuildFolderFilter(s, index, events ? ItemKindEvents : ItemKindContacts, 0, condition);
            ApplyQueryOptions(s, index, events ? QueryPrefixEvents : QueryPrefixContacts, true, attributes, Options,
                              filter);
            // DISTINCT folds the links together: a tag set on three items of the folder appears
            // once. The prefix fits the join to the item table, so a contact folder compares
            // TGLITM_ID with ITM_ID and limits ITMGRP_ID, and an event folder uses the EVN columns
            // instead.
            sql = "SELECT DISTINCT TAG_ID, TagName, TAGGRP_ID FROM Tags, TagLinks, " + table +
                  " WHERE TGLTAG_ID = TAG_ID AND TGLITM_ID = " + prefix + "_ID AND " + prefix +
                  "GRP_ID = " + Quoted(g.GroupID) + " " + MakeAndClause(condition, false) + " " + filter;
        }
        if (!QueryToResult(sql, &attributes, false, result)) result.clear();
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

// Connects the tag code to this unit. The present hooks are read first and written back, so
// members set elsewhere survive; it must run before a tag operation relies on these three.
void InitGWContactsUnit() {
    // The tag text of a contact is written as any other contact write.
    TTagItemHooks hooks = GetTagItemHooks();
    hooks.AddContactInfo = AddContactInfo;
    hooks.SaveTag = [](std::string_view GroupSessionID, std::string_view Name) {
        return SaveTagChecked(GroupSessionID, Name, {}, {}, /*CheckRights=*/false);
    };
    hooks.IsEventItem = IsEventItem;
    SetTagItemHooks(hooks);
}

// Takes back just the three hooks set by InitGWContactsUnit and leaves the others in place.
void FiniGWContactsUnit() {
    TTagItemHooks hooks = GetTagItemHooks();
    hooks.AddContactInfo = nullptr;
    hooks.SaveTag = nullptr;
    hooks.IsEventItem = nullptr;
    SetTagItemHooks(hooks);
}

} // namespace corvane
