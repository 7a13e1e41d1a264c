#pragma once
// File-system folders: a folder of type "F" whose FdrParam carries "path"
// (a disk folder) is kept in step with that disk folder. Every disk
// sub-folder of a mapped root ("sync" 1) gets a folder row ("sync" 2), rows
// whose disk folder is gone are deleted (the disk is not touched), and every
// file of a folder with a path is an Event row of class "F" carrying its
// name, size and time.
//
// Synchronisation starts when a mapped folder is opened, before its items
// are listed when its disk time stamp changed, from the groupware queue (job
// 3 with a folder list and the owner's address, job 4 for every group that
// is due) and from the folder listings. Its writes run in a session of the
// groupware super user acting for the folder's owner; such sessions carry
// SessionFlagNoFilesSync, so they never start a synchronisation themselves.
//
// The disk walk follows no symbolic link (a link is neither listed nor
// descended into, so a link loop cannot keep it going) and stops at
// FolderListMaxDepth levels and FolderListMaxFolders folders; a walk that
// stopped early counts as not complete, and then no row is deleted. A name
// holding "\" (a Linux name can) cannot be reached through the system's
// paths and is skipped. Names on disk are taken in UTF-8.
//
// Threads: the schedule (TFilesSynchronizationInfo) is shared by all
// threads under its critical section and never calls out while holding it;
// the synchronisations themselves run on the calling thread.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

namespace corvane {

class TGWSessionObject;

// The class letter of a file item.
constexpr const char* FileItemClass = "F";
// How deep and how wide one disk walk goes.
constexpr int32_t FolderListMaxDepth = 32;
constexpr int32_t FolderListMaxFolders = 10000;

// One disk folder of a walk: its folder id inside the group, its disk path
// (ending in "\") and the FdrParam of its row (empty for a folder found).
struct TSyncFolderObject {
    std::string FDRID;
    std::string FPath;
    std::string FParam;
};
using TSyncFolderList = std::vector<TSyncFolderObject>;

// One file of a disk folder.
struct TSyncFileInfo {
    std::string FileName;
    int64_t FileSize = 0;
    uint32_t FileTime = 0;  // Unix seconds of the last write
    bool Found = false;
};
// File name to file.
using TSyncFileHash = std::map<std::string, TSyncFileInfo>;

class TSyncFilesClass {
public:
    // Creates the disk folder and its missing parents.
    static bool CreateFolder(std::string_view Path);
    // Deletes the disk folder tree (links are removed, never followed).
    static bool DeleteFolder(std::string_view Path);
    // Moves a disk folder, replacing the target.
    static bool RenameFolder(std::string_view OldPath, std::string_view NewPath);
    // Appends Path itself (FDRID FolderID) and every disk folder below it
    // (FDRID parent's + "\" + name, FPath parent's + name + "\"), parents
    // first. False when Path is not an accessible folder (nothing appended)
    // or the walk stopped at a limit or at a folder it could not list whole
    // (what was found is appended).
    static bool FolderList(std::string_view Path, std::string_view FolderID, TSyncFolderList& List);
    // The DOS date-time of the folder itself; 0 when it is not found.
    static int32_t FolderTimeStamp(std::string_view Path);
    // Reads the folder row FolderPath of GroupID: true when it has a disk
    // path; then Path (ending in "\"), Sync and the row's FdrParam.
    static bool IsFilesPathFolder(std::string_view GroupID, std::string& Param, int32_t& Sync, std::string& Path,
                                  std::string_view FolderPath);
    // Adds one entry per file of Path to Hash (keyed by name; also a name
    // that is no UTF-8, for which the synchronisation makes no new item).
    // For each disk sub-folder written after the session's LastSyncFolders,
    // clears LastSyncFolders and raises FolderRefresh, so that the session's
    // next listing mirrors it. False when Path is not an accessible folder
    // or could not be listed whole (Hash then holds no reason to delete).
    static bool ItemList(std::string_view Path, TGWSessionObject& Session, TSyncFileHash& Hash);
    // Whether DiskPath, the disk folder of the row FolderPath of GroupID
    // with "sync" Sync, may be read or deleted: a mirrored folder (Sync 2)
    // must exist and lie where its text says below its mapped root (the
    // nearest "sync" 1 row above it; none: its own parent) with no link on
    // the way, as a disk folder replaced by a link between runs would lead
    // out of the root. Other mappings are the administrator's: true.
    static bool MappedInside(std::string_view GroupID, std::string_view FolderPath, int32_t Sync,
                             std::string_view DiskPath);
    // MappedInside, or a mirrored folder whose disk folder is gone with
    // nothing left at its name, while the nearest folder of its path that
    // is there is the root or lies inside it: a write may make it again.
    // Root, when given, receives a mirrored folder's MappedRoot.
    static bool MappedWritable(std::string_view GroupID, std::string_view FolderPath, int32_t Sync,
                               std::string_view DiskPath, std::string* Root = nullptr);
    // The disk folder of the mapped root of a mirrored folder (Sync 2;
    // ending in "\"), which its items' files are written below without
    // following a link below it: its disk folder may be swapped for a link
    // after MappedWritable has answered. Empty for other mappings.
    static std::string MappedRoot(std::string_view GroupID, std::string_view FolderPath, int32_t Sync,
                                  std::string_view DiskPath);
};

// The schedule of one group.
struct TFilesSynchronizationRecord {
    TDateTime LastSync = 0;
    std::string OwnerEmail;
    // True, and LastSync := Now, when Now lies more than 30 minutes after
    // LastSync.
    bool ShouldSync(TDateTime Now);
};

// The schedules of all groups; one instance per process, made by the
// unit's start-up and freed at shut-down. The class-level calls do nothing
// (false, no work) when it is absent.
class TFilesSynchronizationInfo {
public:
    // Whether GroupID is due (a group asked about for the first time is);
    // stamps it when it is.
    static bool ShouldSync(std::string_view GroupID, std::string_view OwnerEmail);
    static bool ShouldSync(std::string_view GroupID, std::string_view OwnerEmail, TDateTime Now);
    // Fetches the folder list of every due group's owner, which queues its
    // synchronisation (job 4 of the groupware queue).
    static void ResyncAllNeeded();
    // The same at Now; answers the owners it fetched, in order.
    static std::vector<std::string> ResyncAll(TDateTime Now);
    // The owner's folder list as the owner's first listing sees it, read in
    // a super-user session acting for the owner; empty when a step fails.
    static std::string GetOwnerFolderList(std::string_view OwnerEmail);

private:
    std::map<std::string, TFilesSynchronizationRecord> FHash;
};

// Mirrors the disk folders of FolderList's mapped roots (rows of type "F"
// with a "sync" and a "path") into rows of the group those rows belong to
// (the first such row's group; without a group column, the own group of
// OwnerEmail), written as OwnerEmail;
// RewriteParams writes the FdrParam of rows that exist again. False when
// the list holds no such row or a root could not be listed completely.
bool SyncFilesFolders(std::string_view FolderList, std::string_view OwnerEmail, bool RewriteParams);
// Mirrors the files of the file-system folder entry at EntryIndex into its
// file items and notes the folder's time stamp in the entry. The items are
// written by the group's owner in the entry's own group (which need not be
// the owner's own group); nothing is written when that group cannot be
// opened for the owner.
bool SyncFilesFolderItems(TGWSessionObject& Session, int32_t EntryIndex);
// Before the items of the entry at EntryIndex are listed: a file-system
// folder whose disk time stamp changed is synchronised; an entry opened by
// a special name whose refresh counter is behind the session's is opened
// again under the same group-session id, EntryIndex following it (0 when
// that failed).
void RefreshFilesFolder(TGWSessionObject& Session, int32_t& EntryIndex);

// Makes the schedule and installs the hooks and queue jobs; from the
// groupware start-up registry. Fini takes them back and frees the schedule.
void InitGWFileFoldersUnit();
void FiniGWFileFoldersUnit();

} // namespace corvane
