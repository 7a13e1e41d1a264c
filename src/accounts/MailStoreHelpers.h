#pragma once
// The storage roots of the mail store and the small path helpers that test
// them: the mail folder of the settings, the archive folder (while archiving
// is on) and the external folders, each a root of the folder-size cache.
//
// The archive folder and the external folder table are process-wide values
// beside the settings record, set by the host and by tests. The folder-size
// cache writes the root ids it gives external folders back into the table.
// Every routine may run on any thread; the table is copied under a lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"

namespace corvane {

// One external storage folder: Path with its trailing "\", Id its root id in
// the folder-size cache (0 until the cache gives it one).
struct TExternalDirEntry {
    std::string Path;
    int32_t Id = 0;
};
using TExternalDirArray = std::vector<TExternalDirEntry>;

// The archive root folder (with its trailing "\"); tested only while the
// settings' ArchiveEnabled is on.
void SetArchivePath(std::string_view Path);
std::string GetArchivePath();

// The external folder table, in table order.
void SetExternalDirs(const TExternalDirArray& Dirs);
TExternalDirArray GetExternalDirs();
// Sets the Id of the entry at Index when the table still has it.
void SetExternalDirId(size_t Index, int32_t Id);
// This thread's copies of the archive path and of the table, current at the
// call and copied again only after a change: for paths tested on every file
// change. Each stays valid until this thread calls the same routine again,
// so a loop over the table must not call it.
const std::string& ThreadArchivePath();
const TExternalDirArray& ThreadExternalDirs();

// True when Path lies below the mail folder (Path taken with one trailing
// "\" and no doubled backslashes), else below the archive folder while
// archiving is on, else below an external folder; prefixes compared without
// regard to case. An empty root matches nothing.
bool IsInStoragePath(std::string_view Path);
// The same for a Path that holds UTF-8 names (UTF8Names) or ANSI ones: the
// roots are configured in ANSI.
bool IsInStoragePathOf(std::string_view Path, bool UTF8Names);
// One trailing "\" of Path dropped; Folder is the text up to and including
// the last "\", Name the rest; without a "\" Folder is empty.
void SplitPathAndName(std::string_view Path, std::string& Folder, std::string& Name);
// Size of an existing file and Missing 0; else 0 and 1. Always true.
bool GetFileSizeAndState(std::string_view FileName, int64_t& Size, int64_t& Missing);

// ---- Tracked file operations ----
//
// File operations of the mail store that keep the folder-size cache current
// (only while the mail folder is set, except the folder and text writes,
// which always report) and drop stale entries of the small-files cache set
// below. The result is the file step's; nothing else happens when it fails.
// With NotifyIMAP, the files (or the folder tree) changed are queued for
// the IMAP service's flagsext.dat (IMAPUpdateQueue.h), with the check for
// flags.dat; a folder moved as a whole is not queued. UTF8Names: the paths
// hold UTF-8 names, else ANSI ones; the folder-size cache is told in UTF-8.

class TSmallFilesCache;
// The small-files cache the operations invalidate; nullptr (the default):
// none.
void SetMailStoreFilesCache(TSmallFilesCache* Cache);

bool CopyFileTracked(std::string_view Source, std::string_view Dest, bool FailIfExists, bool UTF8Names, bool ViaTemp,
                     bool NotifyIMAP);
// Copies (or moves) SrcRoot + SubPath to DstRoot + SubPath; the cache is
// told of DstRoot + SubPath, the folder that received the files.
bool CopyDirectoryTracked(std::string_view SrcRoot, std::string_view DstRoot, std::string_view SubPath, bool Recurse,
                          bool Move, bool UTF8Names, std::string& Errors, bool NotifyIMAP);
// True when the folder itself could be removed. UTF8Names: Path holds UTF-8
// names (the groupware's folders) rather than ANSI ones; no default, as a
// forgotten flag removed nothing of a folder with an 8-bit name.
bool DeleteDirectoryTracked(std::string_view Path, std::string_view Mask, bool Recurse, bool LogFailures,
                            bool UTF8Names);
bool DeleteFileTracked(std::string_view Path, bool UTF8Names, bool NotifyIMAP);
// Creates a folder and its missing parents, each new one reported to the
// folder-size cache.
void ForceDirectoriesTracked(std::string_view Path, bool UTF8Names);
// Moves a file or a folder, replacing an existing file; without Replace a
// target that is there is left alone and the move fails (ERROR_ALREADY_EXISTS).
bool MoveFileTracked(std::string_view Source, std::string_view Dest, bool UTF8Names, bool NotifyIMAP,
                     bool Replace = true);
// Folders made on the way by the platform's calls below a root, each
// reported as ForceDirectoriesTracked reports its own.
TBeneathFolders MadeFoldersTracked();
// MoveFileTracked (UTF-8 names, no IMAP notice) of the file Rel below Root
// to ToRel below ToRoot, never through a link below either root
// (MoveFileBeneath); Source and Dest are the two files' full paths, by
// which the counts know them.
bool MoveFileBeneathTracked(std::string_view Root, std::string_view Rel, std::string_view ToRoot,
                            std::string_view ToRel, std::string_view Source, std::string_view Dest,
                            bool Replace = true);

// The runtime's size and new-folder hooks, reporting to the process's
// folder-size cache; installed by the cache's start-up.
void InstallMailStoreHooks(bool Install);

} // namespace corvane
