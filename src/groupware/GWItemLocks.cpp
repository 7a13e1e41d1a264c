/*
 * Reads the lock columns of an item's row and decides from them whether the session's caller may
 * change the item. CanModifyItem runs the whole path: it lets entries other than files folders
 * through, has the row queried by ReadItemLock, then gives the lock owner to IsLockHolder, which
 * compares it with the identity from GetLockCallerID. These steps share the session's LastError,
 * and the identity lookup overwrites it with 2, so the order of saving and restoring it matters.
 */
#include "groupware/GWItemLocks.h"

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLookups.h"

namespace corvane {

namespace {

bool LockEntryValid(const TGWSessionObject& Session, int32_t Index) {
    return Index >= 0 && static_cast<size_t>(Index) < Session.GroupSessions.size();
}

bool ReadItemLock(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, bool event,
                  std::string& Hash, int64_t& AppMask, std::string& LockOwner) {
    // Cleared first, so that each false return below leaves no owner, hash or mask from an earlier
    // item.
    Hash.clear();
    LockOwner.clear();
    AppMask = 0;
    if (ItemID.empty() || !LockEntryValid(Session, Index)) return false;
    const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(Index)];
    const std::string mixed(ItemPrefix(event ? ItemKindEvents : ItemKindContacts, false));
    const std::string upper(ItemPrefix(event ? ItemKindEvents : ItemKindContacts, true));
    // The lock columns are read straight from the row of the entry's folder,
    // not through the item reading: its privacy rule would make a hidden
    // item look unlocked, and its steps would leave their LastError behind.
    std::string scope = upper + "GRP_ID = " + QuoteSQLString(g.GroupID);
    // A folder entry that is not virtual narrows the search to its folder, on top of the group.
    // The parentheses keep an OR inside the condition from loosening the group and item tests.
    if (g.GroupType == gtFolder && !g.VirtualFolder)
        scope += " AND (" +
                 BuildItemFolderCondition(Session, g, event ? ItemKindEvents : ItemKindContacts,
                                          FolderFilterAnyOwner) +
                 ")";
    std::string result;
    if (!QueryToResult("SELECT " + mixed + "LockOWN_ID, " + mixed + "LockAppMask, " + mixed + "LockHash FROM " +
                           std::string(ItemTableName(event)) + " WHERE " + upper +
                           "_ID = " + QuoteSQLString(ItemID) + " AND " + scope,
                       nullptr, false, result))
        return false;
    const std::vector<TContactColumns> rows = ReadContactRows(result);
    if (rows.empty()) return false;
    const std::string lower = event ? "evn" : "itm";
    const TContactColumns& row = rows.front();
    // A column absent from the row reads as empty text, the same as an empty column.
    const auto field = [&row](const std::string& Name) {
        const auto it = row.find(Name);
        return it == row.end() ? std::string() : it->second;
    };
    LockOwner = field(lower + "lockown_id");
    Hash = field(lower + "lockhash");
    try {
        const std::string mask = field(lower + "lockappmask");
        // std::stoll throws on text that does not start with a number or is too large for the
        // type; the mask is then 0, while the owner and hash are still returned.
        AppMask = mask.empty() ? 0 : std::stoll(mask);
    } catch (const std::exception&) {
        AppMask = 0;
    }
    return true;
}

} // namespace

bool GetItemLock(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, std::string& Hash,
                 int64_t& AppMask, std::string& LockOwner) {
    bool event = false;
    // The item's kind selects the table, so it is looked up first. With an invalid index the
    // lookup is skipped, and ReadItemLock clears the outputs and returns false.
    if (LockEntryValid(Session, Index)) {
        const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(Index)];
        event = IsEventItem(g.FolderType, g.GroupID, ItemID);
    }
    return ReadItemLock(Session, Index, ItemID, event, Hash, AppMask, LockOwner);
}

bool GetItemLockOwner(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, std::string& LockOwner) {
    std::string hash;
    int64_t mask = 0;
    return GetItemLock(Session, Index, ItemID, hash, mask, LockOwner);
}

bool GetItemLockOwnerOfKind(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, bool Event,
                            std::string& LockOwner) {
    std::string hash;
    int64_t mask = 0;
    return ReadItemLock(Session, Index, ItemID, Event, hash, mask, LockOwner);
}

bool IsFilesFolderEntry(const TGWSessionObject& Session, int32_t Index) {
    return LockEntryValid(Session, Index) && Session.GroupSessions[static_cast<size_t>(Index)].FolderType == "F";
}

std::string GetLockCallerID(TGWSessionObject& Session, int32_t Index) {
    Session.LastError = 2;
    if (Session.Anonymous && LockEntryValid(Session, Index)) {
        const TGroupSession& g = Session.GroupSessions[static_cast<size_t>(Index)];
        if (!g.TicketIssuer.empty()) return g.TicketIssuer;
        return GetGroupOwnerID(g.GroupID);
    }
    return Session.OwnerID;
}

bool IsLockHolder(TGWSessionObject& Session, int32_t Index, std::string_view LockOwner, int32_t Mode) {
    // Asked before the mode check, so LastError becomes 2 even for a mode that is refused.
    const std::string caller = GetLockCallerID(Session, Index);
    if (Mode != 0 && Mode != 1) return false;
    // An unlocked item passes for any caller, even one with an empty identity; a locked one needs
    // an equal ID.
    return LockOwner.empty() || (!caller.empty() && LockOwner == caller);
}

bool CanModifyItem(TGWSessionObject& Session, int32_t Index, std::string_view ItemID) {
    if (ItemID.empty()) return false;
    if (!IsFilesFolderEntry(Session, Index)) return true;
    // An item that cannot be read has no lock to hold.
    std::string owner;
    GetItemLockOwner(Session, Index, ItemID, owner);
    // Taken after the read, so an error set by that step is kept and only the 2 from IsLockHolder
    // is undone.
    const int32_t lastError = Session.LastError;
    const bool holder = IsLockHolder(Session, Index, owner, 0);
    // The caller's LastError names its own step, not the identity lookup.
    Session.LastError = lastError;
    return holder;
}

} // namespace corvane
