#pragma once
// Item attachments: files attached to groupware items (events, tasks, notes,
// journal entries, contacts), kept on disk beside the owner's mailbox with a
// text index "~index.dat" per item, and the picture thumbnails of contact
// photos.
//
// Layout (inside paths, every folder ending in a backslash):
//   group folder  <owner's mailbox>~gw\attachments\<folder id>\ (in mailboxes)
//                 (GWAttachmentRoot + folder id + "\" outside mailboxes)
//   item folder   group folder + item id + "\"
//                 (+ "~rev\" + revision id + "\" for one revision)
//   index         item folder + "~index.dat"
// An item of a folder backed by a disk folder ("?" folder id "?" item id)
// has the disk folder as its attachment folder and no index.
//
// Every id that forms a path is checked first: folder, item and revision
// ids are the system's ids (letters, digits, "-" and "_", at most 127
// bytes), and attachment names never hold a separator, ":", a control byte
// or a device name, are never "." or "..", nor the index or the revision
// folder; a call given anything else fails as for a missing argument, so
// no path leaves the item's folder. Names longer than a file name may be
// are shortened as long encoded names are.
//
// Writes: one writer at a time per item index, across threads and
// processes (a named system mutex per index path, held from the index read
// to its rewrite); attachment files and the index are written to a
// temporary name, flushed and renamed, so a crash leaves the old content or
// the new. Every size change is told to the folder-size cache.
//
// The routines take the API session and the index of the group session
// they work in, rather than the group session alone, so nothing looks the
// session up again.
//
// Thread-safety: the routines taking a session run on the thread that holds
// the session's call lock (GWHelperUnit.h); the pure routines may run on any
// thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TGWSessionObject;
struct TGroupSession;

// One attachment. Texts are cut to their stored widths when put in (Name,
// Desc and Params 255 bytes, Type_ 63).
struct TAttachment {
    std::string Name;   // stored name: the file name inside the item folder
    std::string Type_;  // "F" file, "U" link (a ".url" file), "P" contact picture
    uint32_t Time = 0;  // Unix seconds (UTC)
    uint32_t Size = 0;
    std::string Desc;    // the display name
    std::string Params;  // "name=value&..." values percent-encoded; "mimetype"
    bool Delete = false;  // marked for removal; never written back
};
using TAttachments = std::vector<TAttachment>;

constexpr size_t AttachmentNameWidth = 255, AttachmentTypeWidth = 63, AttachmentDescWidth = 255,
                 AttachmentParamsWidth = 255;

// ---- The index format (pure) ------------------------------------------------------

// The index text of the entries not marked Delete: per entry Name, Type_,
// Time, Size, Desc and Params, texts percent-encoded, each followed by ";",
// the line ended by CR LF.
std::string AttachmentIndexText(const TAttachments& Attachments);
// Reads an index text: lines split at LF and trimmed, empty ones dropped,
// fields 1 to 6 by ";" (a missing one empty), texts decoded and cut to
// their widths, numbers read as unsigned decimals (anything else 0).
void ParseAttachmentIndex(std::string_view Text, TAttachments& Attachments);

// ---- Names and ids (pure) ----------------------------------------------------------

// An item id of a disk-backed folder's item: at least 2 bytes, "?" first.
bool IsFilesFolderItem(std::string_view ItemID);
// The system's ids: 1 to 127 bytes of ASCII letters, digits, "-" and "_".
bool IsAttachmentID(std::string_view ID);
// A name that may name a file inside an item folder (see above).
bool IsSafeAttachmentName(std::string_view Name);
// The stored name of a requested name (not of a files-folder item): a name
// with a byte of 128 or more is percent-encoded; a result of 128 bytes or
// more that holds an encoded byte, or of more than 255 bytes, becomes its
// first 120 bytes without the extension plus the extension (an extension
// longer than 32 bytes counts as none). Empty when the result is not a safe
// name.
std::string StoredAttachmentName(std::string_view Name);
// A name the mailbox's folder-size scan takes for one of its own files and
// removes ("size.dat" and "subdirs.dat" in any letter case, names ending in
// ".cpy"): no attachment is saved or renamed to one, else the next scan
// would delete it. Names already stored are read and deleted as before.
bool IsMailboxScanFileName(std::string_view Name);

// The decoded value of the pair Name (without regard to case) of a Params
// text; empty when absent.
std::string AttachmentParamValue(std::string_view Params, std::string_view Name);

// ---- Settings of the hosting service ----------------------------------------------

// The root of attachment folders kept outside mailboxes, ending in "\"
// (empty: relative to the working folder). Set before worker threads start.
// Its names are UTF-8, as every attachment path: the folders below it are
// written, read and moved into mailboxes in that one form.
void SetGWAttachmentRoot(std::string_view Root);
std::string GWAttachmentRoot();

// ---- Folders and paths -------------------------------------------------------------

// For a folder backed by a disk folder: ItemID becomes "?" + folder + "?" +
// ItemID and Folder the disk folder ("path" of FolderParam, ending in "\").
// Any other group session leaves both unchanged.
void ResolveFilesFolderItem(const TGroupSession& GS, std::string& Folder, std::string& ItemID);
// Whether the files of the items of the file-system folder of the group
// session Index may be written, replaced or deleted (any other group session:
// true). The root those writes must stay under is what the folder's "path"
// was set to: links in the path of a mapped folder are its administrator's,
// but a folder mirrored below its root must still lie there, by the same
// names, once links are resolved, or a disk folder replaced by a link would
// have an item's write or deletion reach a file outside the tree; one gone
// altogether may be made again inside it, as a save does
// (TSyncFilesClass::MappedWritable). Reading is left to the read paths.
// MappedRoot, when given, receives the mapped root of a mirrored folder
// (TSyncFilesClass::MappedRoot), which writes are then made below.
bool FilesDiskFolderWritable(TGWSessionObject& Session, int32_t Index, std::string* MappedRoot = nullptr);
// The group attachment folder of the session's group session Index, cached
// in it (and in its master). Empty when the folder id is no id.
std::string PrepareGroupAttachmentPath(TGWSessionObject& Session, int32_t Index);
// The item folder (a files-folder item: Folder as given); empty when an id
// is no id.
std::string GetItemAttachmentFolder(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                    std::string_view ItemID, std::string_view RevisionID);
// Item folder + stored name; empty when the name or an id is refused.
std::string GetAttachmentFilePath(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                  std::string_view ItemID, std::string_view Name, std::string_view RevisionID);
bool AttachmentIndexExists(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                           std::string_view ItemID, std::string_view RevisionID);
// Path made absolute against the server's installation folder (an
// absolute path as it is).
std::string MakeAttachmentPathAbsolute(std::string_view Path);

// ---- Reading and writing -------------------------------------------------------------

// True when at least one entry was read; a missing or unreadable index reads
// as none. A files-folder item has one entry, its file in the disk folder
// as its row's title names it (none for a link or a name leading out).
bool LoadItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder, std::string_view ItemID,
                         TAttachments& Attachments, std::string_view RevisionID);
// Writes the index of the entries not marked Delete; with none, the item
// folder goes with everything in it (told to the folder-size cache),
// unless it holds "~rev\", when an empty index stays. Callers that read the
// index first hold the index's writer lock (TAttachmentIndexLock).
bool SaveItemAttachmentIndex(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                             std::string_view ItemID, const TAttachments& Attachments, std::string_view RevisionID);
// The whole stored file (empty when missing or the name is refused).
std::string LoadAttachmentData(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                               std::string_view ItemID, std::string_view Name, std::string_view RevisionID);
// Stores Data under the stored name of the parameter text's AttName (row
// parameter text: AttName, AttType, AttTime, AttSize, AttDesc, AttParams,
// AttSkipValue; names without regard to case). Growth beyond the account's
// quota sets LastError 8 and writes nothing. A "P" entry larger than
// PictureThumbnailLimit becomes its thumbnail (a thumbnail that cannot be
// written leaves the picture and its entry as given). A write of the file or
// the index that fails, or an index that exists but cannot be read whole,
// sets LastError 4 and leaves the item as it was: the old file content
// back, or a new file and a new item folder removed (the old content is
// held in memory meanwhile). The stored name, empty on failure (LastError 5
// for a refused name or id, 4 for a files folder whose disk folder is not
// FilesDiskFolderWritable).
std::string SaveItemAttachment(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                               std::string_view ItemID, std::string_view Data, std::string_view Params);
// Deletes the entries named Name (all when empty) except those in KeepList
// (stored names separated by ";"). True when at least one entry was
// considered. The index is rewritten before the files go: when that
// rewrite fails, or the index exists but cannot be read whole while a name
// or a keep list is given, nothing is deleted and the result is false with
// LastError 4; so also for a files folder whose disk folder is not
// FilesDiskFolderWritable.
bool DeleteItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                           std::string_view ItemID, std::string_view KeepList, std::string_view Name);
void DeleteAllItemAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                              std::string_view ItemID);

// ---- Items moved or deleted in bulk ----------------------------------------------------

// The ids of ItemIDs whose items have an attachment folder in the group
// session Index's attachment folder, by the folder-size cache's tree of that
// folder (the disk when the cache has no tree of it). A file-system folder's
// items: all of ItemIDs.
std::vector<std::string> GetItemsWithAttachments(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                                                 const std::vector<std::string>& ItemIDs);
// DeleteAllItemAttachments of each item of GetItemsWithAttachments.
void DeleteAttachmentsOfItems(TGWSessionObject& Session, int32_t Index, std::string_view Folder,
                              const std::vector<std::string>& ItemIDs);
// DeleteAttachmentsOfItems with the folders found now and the files deleted
// when the work returned runs (after the items' rows are gone for good).
// A file-system folder's items are their files, which the caller names in
// DiskFileNames (a name of its disk folder each; the rows' titles are no
// index this unit reads), deleted when the work runs: each only when a file
// of exactly that name is there then as it was when the work was planned.
// Stored, when given, answers which of the items with folders still have a
// row when the work runs: their folders stay.
std::function<void()> PlanAttachmentsDeletion(
    TGWSessionObject& Session, int32_t Index, std::string_view Folder, const std::vector<std::string>& ItemIDs,
    const std::vector<std::string>& DiskFileNames = {},
    std::function<std::vector<std::string>(const std::vector<std::string>&)> Stored = {});
// Whether the group sessions SourceIndex and TargetIndex (with the folder
// ids given) keep item attachments in one folder, so that an item moved
// between them keeps its attachment folder as it is.
bool SameAttachmentFolder(TGWSessionObject& Session, int32_t SourceIndex, int32_t TargetIndex,
                          std::string_view TargetFolder, std::string_view SourceFolder);
// The entries an item needs moved file by file: when either group session
// is a file-system folder, those of the source item (the one file of a
// file-system folder's item); else none. FileName, when given, names that
// one file in place of the item's stored row (a write whose row has not
// committed yet named it anew).
void LoadAttachmentsForMove(TGWSessionObject& Session, int32_t SourceIndex, int32_t TargetIndex,
                            TAttachments& Attachments, std::string_view ItemID, std::string_view SourceFolder,
                            std::string_view FileName = {});
// Moves the source item's attachments to the target item: the whole item
// folder when neither side is a file-system folder (equal folders count as
// moved), else the files of Attachments one by one, then their entries put
// into the target's index (lines of other names kept, those of the same
// name replaced) and the source's folder removed. Either way under the
// writer locks of both places, taken in path order. Every change is told to
// the folder-size cache. False when a move failed (a target index that
// exists but cannot be read whole: before any file moved).
bool MoveItemAttachments(TGWSessionObject& Session, int32_t SourceIndex, int32_t TargetIndex,
                         const TAttachments& Attachments, std::string_view TargetItem, std::string_view SourceItem,
                         std::string_view TargetFolder, std::string_view SourceFolder);
// MoveItemAttachments with the paths found now and the files moved when the
// work returned runs (its result is MoveItemAttachments's), which needs
// neither group session open.
std::function<bool()> PlanItemAttachmentsMove(TGWSessionObject& Session, int32_t SourceIndex, int32_t TargetIndex,
                                              const TAttachments& Attachments, std::string_view TargetItem,
                                              std::string_view SourceItem, std::string_view TargetFolder,
                                              std::string_view SourceFolder);
// The item's attachment folder (of the group session's own folder id) made
// absolute; empty when an id is refused.
std::string GetAbsoluteAttachmentFolder(TGWSessionObject& Session, int32_t Index, std::string_view ItemID);

// The writer lock of one item index (or of a files folder's disk folder);
// held by the routines above for every read-change-write of the index, and
// by callers that do their own; on a group's attachment folder, by each
// session's first use of it, which may move an older folder in. Waits up to
// TimeoutMs (INFINITE: no limit); Held tells whether it got the lock. A
// thread that holds it takes it again at once. The process keeps the lock
// files of the last few indexes locked in the shared run folder until
// CloseAttachmentIndexLocks (the groupware units' end) or its exit.
class TAttachmentIndexLock {
public:
    explicit TAttachmentIndexLock(std::string_view ItemFolder, uint32_t TimeoutMs = 0xFFFFFFFFu);
    ~TAttachmentIndexLock();
    TAttachmentIndexLock(const TAttachmentIndexLock&) = delete;
    TAttachmentIndexLock& operator=(const TAttachmentIndexLock&) = delete;
    bool Held() const { return FHandle != 0; }

private:
    uint32_t FHandle = 0;
};
// Closes the kept lock handles not in use (their lock files go with them).
void CloseAttachmentIndexLocks();

// ---- Locked edits ----------------------------------------------------------------------

// The edits of attachment files locked in this process (GetAttachmentPath
// "LOCK"), whatever session holds them: what a client writes into a locked
// file reaches the folder-size cache only at its UNLOCK, so a deletion of
// the file through this unit (DeleteItemAttachments and the item and
// folder deletions built on it), or a save that writes it anew
// (SaveItemAttachment), first counts the change since the earliest pending
// LOCK of the file, then marks every edit of the file as deleted.
// Taken under the file's index lock, so an UNLOCK, which settles under it
// too, sees a deletion whole or not at all. Owner is the session holding
// the edit; Path the file's absolute path (letter case ignored).
void NoteLockedEdit(const void* Owner, std::string_view Path, int64_t MarkedSize);
// The cache now holds the file at Size (an UNLOCK settled an edit of it):
// the other edits of the file count their changes from there.
void NoteLockedFileCounted(std::string_view Path, int64_t Size);
// The size the cache holds of the locked file Path, as far as known (that
// of its earliest pending edit); Otherwise when no edit of it is pending.
int64_t LockedFileCachedSize(std::string_view Path, int64_t Otherwise);
// Whether the edit was ended by a deletion of its file.
bool LockedEditDeleted(const void* Owner, std::string_view Path);
// Drops the edit (settled); with an empty Path every edit of Owner.
void ForgetLockedEdit(const void* Owner, std::string_view Path);
// For a write that moves, replaces or removes the files of the item folder
// ItemFolder (absolute) as a whole, before it: ends the edits of its locked
// files as a deletion of each would, counting first what their clients
// wrote, so that the cache holds what the disk holds.
void EndLockedEditsIn(const std::string& ItemFolder);

// ---- Thumbnails ----------------------------------------------------------------------

// The picture of Data (by MIME type, lower-cased, "image/jpeg" when empty:
// its subtype names the format as a file extension would) scaled to fit
// MaxWidth x MaxHeight, keeping its proportions, as a JPEG of the default
// quality. True with Data the JPEG and MimeType "image/jpeg"; false, both
// unchanged, when the picture cannot be loaded (another format, broken, or
// beyond the pixel cap).
bool MakeAttachmentThumbnail(std::string& Data, std::string& MimeType, int32_t MaxWidth, int32_t MaxHeight);
// The thumbnail of a picture entry (300 x 300): Data and File (absolute)
// become the JPEG when one is made; Entry's Size and "mimetype" parameter
// follow Data either way. False when File could not be rewritten: it then
// holds what it held, and Entry and Data are as given. The caller holds
// the index's writer lock and writes the index.
bool ThumbnailAttachment(TAttachment& Entry, std::string& Data, const std::string& File);

// ---- The groupware API -----------------------------------------------------------------

// The result table of the item's attachments (only Name's when given):
// header "AttName&AttType&AttTime&AttSize&AttDesc&AttParams&", one line per
// entry, lines ended by CR LF. LastError 6 (group not open), 5 (no item id
// or a refused id) or 4.
bool GetAttachmentList(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Name,
                       std::string& Result, std::string_view RevisionID);
// The absolute path of the named attachment file (empty when it does not
// exist), or what the mode parameters ask for (GWAttachmentLinks.h:
// ResolveAttachmentPath). True when the result is not empty.
bool GetAttachmentPath(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Name,
                       std::string& Result, std::string_view ModeParams);

}  // namespace corvane
