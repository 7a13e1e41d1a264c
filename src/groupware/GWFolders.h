#pragma once
// The folders API: opening folders of an open group as folder entries
// (gtFolder) of the session's group sessions, virtual folders that join
// several folders, routing an item of a virtual folder to the member that
// holds it, a folder's settings, and adding and deleting folders with their
// rights checks. Folder rows are GWFolderStorage.h; the folder list is
// GWFolderList.h.
//
// Paths. A plain path is a folder's FDR_ID in the primary group, or a group
// title, "\" and the path in that group; "~" + address (+ "\" + path) names
// an owner's own group. Special names (exact case): "@@GAL@@" (all global
// address list folders, read-only), "@@DEFAULT@@#t", "@@ALL@@#t",
// "@@PERSONAL@@#t", "@@PUBLIC@@#t" (from the folder list of the group
// session opened from; t a folder type letter, required), "@@TRASH@@", and
// for sessions with resource groups "Resources" (their default Contacts
// folders, read-only) and "Resources\" + name (the resource group whose
// default calendar is name). Several paths joined by line feeds open one
// virtual folder.
//
// Every entry opened gets a new group-session id; entries are not reused.
// A virtual entry has the rights of its first member without Admin and
// Owner. Operations never raise; they set the session's LastError in steps
// (5 bad path or nothing found, 4 failure during the work, 3 missing folder
// right, 2 no access entry for the folder, 6 group session not open) and
// answer empty or false. They run on the caller's thread and session.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TGWSessionObject;

// Opens Path from the open group session GroupSessionID. FolderSessionID :=
// the new entry's id; "1" for an owner path that names only the owner's
// group; empty when nothing was opened, and for an unknown group session.
// OpenOwnerGroups lets an owner path open that owner's group first.
bool OpenFolder(std::string_view GroupSessionID, std::string_view Path, bool OpenOwnerGroups,
                std::string& FolderSessionID);
// Closes a folder entry (and a virtual folder's members); false when it is
// not open.
bool CloseFolder(std::string_view FolderSessionID);
// "FDR_ID&FDR_PARENT&Fdr_Created&Fdr_Default&FdrType&FdrParam&FdrShared&
// FdrOwner&" and one row for the entry: its display path and parent,
// settings, 0 own / 1 global / 2 shared, and the group owner's address.
// Reread reads the folder row again first. Empty for an unknown entry.
std::string GetGroupFolderInfo(std::string_view FolderSessionID, bool Reread);
// Adds the folder Path (its parent must exist) of FolderType with RowText
// (row parameter text) in the group the path names; needs FolderWrite on
// the parent unless the group is the session owner's. An owner path whose
// folder exists subscribes to it instead. "Resources" in the primary group
// and a last segment that is a reserved device name are refused. A files
// folder ("F") below a mapped one gets its disk folder (the parent's disk
// path and the last segment, made now) as its "path" with "sync" 2; a last
// segment of "." or "..", or with "/" or control bytes, is then refused
// (LastError 5). False when nothing was written (an existing folder given
// no new value included).
bool AddFolder(std::string_view GroupSessionID, std::string_view Path, std::string_view FolderType,
               std::string_view RowText);
// Bits of DeleteGroupFolder's Flags; 1, 2 and 4 are DeleteFolderTree's.
constexpr int32_t FolderDeleteKeepDisk = 8;
// Deletes Path and its sub-folders with their items (to the trash unless
// Flags bit 2), or ends the subscription that Path names; needs
// FolderDelete unless the group is the session owner's. The mapped root of
// a file-system folder is not deleted; a folder mirrored below one ("sync"
// 2) takes its disk folder along unless Flags has FolderDeleteKeepDisk.
bool DeleteGroupFolder(std::string_view GroupSessionID, std::string_view Path, int32_t Flags);

// For a virtual entry at Index and a non-empty ItemID: Index := the member
// entry that holds the item (cached per entry); false when the entry is
// not virtual or no member holds it.
bool ResolveVirtualItemGroup(TGWSessionObject& Session, int32_t& Index, std::string_view ItemID);
// Forgets ItemID in every entry's item cache.
void ClearItemCache(TGWSessionObject& Session, std::string_view ItemID);

// Whether Path is a special name (see above) rather than a plain path.
bool IsVirtualFolderPath(const TGWSessionObject& Session, std::string_view Path);
// Whether a folder type holds events: every type but "C" and "L".
bool IsEventFolderType(std::string_view FolderType);
// "Event" or "ContactItem".
std::string_view ItemTableName(bool Events);
// Whether the item is an event: by the folder type, or for the trash ("U")
// by the item's class in ContactItem (an item missing there is an event).
bool IsEventItem(std::string_view FolderType, std::string_view GroupID, std::string_view ItemID);

// Work of another unit. SyncFilesFolder synchronises the items of a
// file-system folder entry when it is opened; none: nothing is read from
// disk. Any thread may set it.
struct TFolderFilesHooks {
    void (*SyncFilesFolder)(TGWSessionObject& Session, int32_t Index) = nullptr;
};
void SetFolderFilesHooks(const TFolderFilesHooks& Hooks);

// Installs the folder opening that folder storage needs; from the
// groupware start-up registry.
void InitGWFoldersUnit();
void FiniGWFoldersUnit();

} // namespace corvane
