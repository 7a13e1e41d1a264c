#pragma once
// Item locks: an item of a files folder (folder type "F") may be locked by
// one owner, and only that owner may then change or delete it. The lock is
// three columns of the item row (Prefix + "LockOWN_ID", "LockAppMask",
// "LockHash", Prefix "Evn" or "Itm"); setting and clearing them is the
// attachment operations' work, this unit only reads them.
//
// The caller's lock identity: for an anonymous (ticket) session the ticket's
// issuer when the entry has one, else the group's owner; for any other
// session its OwnerID.
//
// Thread-safety: the thread serving the session.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TGWSessionObject;

// The lock columns of ItemID, an item of the entry at Index (its group and,
// for a folder entry, its folder); false when the item cannot be read.
bool GetItemLock(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, std::string& Hash,
                 int64_t& AppMask, std::string& LockOwner);
bool GetItemLockOwner(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, std::string& LockOwner);
// The same for a caller that knows the item's table (Event when Event).
bool GetItemLockOwnerOfKind(TGWSessionObject& Session, int32_t Index, std::string_view ItemID, bool Event,
                            std::string& LockOwner);
// Whether the entry at Index is a files folder.
bool IsFilesFolderEntry(const TGWSessionObject& Session, int32_t Index);
// The caller's lock identity; the session's LastError is 2 afterwards.
std::string GetLockCallerID(TGWSessionObject& Session, int32_t Index);
// Modes 0 (change) and 1 (delete): whether LockOwner is empty or the
// caller's identity; any other mode: false.
bool IsLockHolder(TGWSessionObject& Session, int32_t Index, std::string_view LockOwner, int32_t Mode);
// Whether the caller may change ItemID: false for an empty id, true outside
// a files folder, else whether it holds the item's lock (or nobody does).
bool CanModifyItem(TGWSessionObject& Session, int32_t Index, std::string_view ItemID);

} // namespace corvane
