/*
 * Tells whether an item belongs to the session's owner, and puts the session's folder paths into
 * result rows. IsSessionOwnerItem answers from a row already read, while IsOwnItem runs a filtered
 * listing and keeps its last answer in the group entry. Both count an item as own when its owner
 * is the session's OwnerID or its group is that of the first entry in GroupSessions. Event
 * listings go through a function that SetOwnEventQuery must register first.
 */
#include "groupware/GWItemOwnership.h"

#include <atomic>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWContacts.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWHelperUnit.h"
#include "lib/StringUnit.h"
#include "runtime/DBFields.h"
#include "runtime/DBInterface.h"

namespace corvane {

namespace {

std::atomic<TOwnEventQuery> GOwnEventQuery{nullptr};

// Contact folders, and entries without a folder type (a whole group, whose
// item operations are the contact ones), list ContactItem; the other folder
// types list events.
bool IsContactEntry(const TGroupSession& Entry) {
    return Entry.FolderType.empty() || Entry.FolderType[0] == 'C' || Entry.FolderType[0] == 'c';
}

const std::string& OwnGroupID(const TGWSessionObject& Session) {
    // Never destroyed: a host's threads may still ask while the process exits.
    static const std::string* const none = new std::string;
    return Session.GroupSessions.empty() ? *none : Session.GroupSessions.front().GroupID;
}

bool HasField(const THeaderIndexList& Header, std::string_view Name) {
    for (const THeaderIndex& h : Header)
        if (h.FieldName == Name) return true;
    return false;
}

// Flags of the hook's context.
constexpr int32_t HookUnset = -1;

} // namespace

bool IsSessionOwnerItem(const TGWSessionObject& Session, int32_t Index, const std::string& Row,
                        const THeaderIndexList& Header) {
    if (Session.Anonymous || Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return false;
    const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(Index)];
    std::string prefix = "evn";
    // An entry without a folder type can come with either kind of row, so the header decides: with
    // itmown_id the prefix is "itm", else "evn".
    if (IsContactEntry(g) && (!g.FolderType.empty() || HasField(Header, "itmown_id"))) prefix = "itm";
    const std::string owner = GetResultField(Row, prefix + "own_id", Header);
    // The empty tests here and below keep a row without an owner or group from matching a session
    // that has none either.
    if (!owner.empty() && owner == Session.OwnerID) return true;
    const std::string group = GetResultField(Row, prefix + "grp_id", Header);
    return !group.empty() && group == OwnGroupID(Session);
}

bool IsOwnItem(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    if (Session.Anonymous || Index < 0 || static_cast<size_t>(Index) >= Session.GroupSessions.size()) return false;
    TGroupSession& g = Session.GroupSessions[static_cast<size_t>(Index)];
    // One answer is kept per entry. An empty ItemID asks for that last answer, and a repeated ID
    // is answered without a query.
    if (ItemID.empty() || ItemID == g.OwnerItemCacheID) return g.OwnerItem;
    const bool contacts = IsContactEntry(g);
    const std::string_view prefix = ItemPrefix(contacts ? ItemKindContacts : ItemKindEvents, true);
    // And binds tighter than Or, so without the parentheses each item of the owner would match,
    // whatever its ID.
    const std::string filter = "(" + std::string(prefix) + "OWN_ID = " + QuoteSQLString(Session.OwnerID) + " Or " +
                               std::string(prefix) + "GRP_ID = " + QuoteSQLString(OwnGroupID(Session)) + ") And " +
                               std::string(prefix) + "_ID = " + QuoteSQLString(ItemID);
    // The listing is a helper here: the caller's LastError tells its own step.
    const int32_t lastError = Session.LastError;
    std::string result;
    bool ran = false;
    // With no event query registered, ran stays false and so does the answer, but it is not
    // cached, so a later call asks again.
    if (contacts) {
        ran = QueryContactList(Session, Index, filter, {}, {}, false, result);
    } else if (const TOwnEventQuery query = GOwnEventQuery.load()) {
        ran = query(Session, Index, filter, result);
    }
    Session.LastError = lastError;
    const bool own = ran && !ResultIsEmpty(result);
    // A listing that could not run says nothing of the item: not cached.
    if (ran) {
        g.OwnerItemCacheID = std::string(ItemID);
        g.OwnerItem = own;
    }
    return own;
}

// Context carries the two column numbers from the first row to the later ones, so the field names
// are searched once per context.
void RewriteFolderColumn(TResultRowContext& Context, TDBQuery& Query, std::string& Row) {
    // Flag1: the columns were looked for; Flag2: the hook is off.
    if (Context.Flag2) return;
    if (!Context.Flag1) {
        Context.Flag1 = true;
        Context.Value1 = Context.Value2 = HookUnset;
        TFields& fields = Query.Fields();
        for (int32_t i = 0; i < fields.Count(); ++i) {
            const std::string name = LowerCaseA(fields[i].FieldName());
            if (name == "evnfolder" || name == "itmfolder") Context.Value1 = i;
            else if (name == "evngrp_id" || name == "itmgrp_id") Context.Value2 = i;
        }
        if (Context.Value1 == HookUnset || Context.Value2 == HookUnset || !Context.Session) {
            Context.Flag2 = true;
            return;
        }
    }
    const TGWSessionObject& s = *Context.Session;
    const std::string group = Query.FieldUTF8ByIndex(Context.Value2);
    if (group.empty() || group == OwnGroupID(s)) return;
    // Entry 0 is the own group, already passed over above, so the search starts at 1. The first
    // entry with the row's group wins; a group the session lacks leaves the row as it is.
    for (size_t i = 1; i < s.GroupSessions.size(); ++i) {
        if (s.GroupSessions[i].GroupID != group) continue;
        const std::string folder = Query.FieldUTF8ByIndex(Context.Value1);
        // The field number serves as the token number, so Row must hold its tokens in the query's
        // field order.
        ReplaceResultToken(Row, Context.Value1, GetGroupFolderPath(s, static_cast<int32_t>(i), folder));
        return;
    }
}

void SetOwnEventQuery(TOwnEventQuery Query) { GOwnEventQuery.store(Query); }

} // namespace corvane
