/*
 * Holds the storage roots, tests paths against them, and wraps file operations so that the caches
 * learn of the changes. A tracked copy, move or delete does its disk step first and returns false
 * if that fails; only then are sizes reported, cached files dropped and folders queued for IMAP.
 * Sizes that the disk step would destroy are read before it or come from its own report. The
 * archive path and the external table share one lock and a generation number, by which a thread
 * knows that its own copy is stale. Either cache pointer may be null, and its reports are then
 * skipped.
 */
#include "accounts/MailStoreHelpers.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "accounts/DirectoryCache.h"
#include "accounts/IMAPUpdateQueue.h"
#include "lib/FileUnit.h"
#include "platform/CodePage.h"
#include "runtime/AccountHooks.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {
std::mutex RootsLock;
std::string ArchivePath;
TExternalDirArray ExternalDirs;
// Raised under RootsLock on every change of the archive path or the table.
std::atomic<uint64_t> RootsGeneration{1};

bool UnderRoot(std::string_view Root, std::string_view Path) {
    return !Root.empty() && PathStartsWith(Root, Path, false, false);
}
} // namespace

void SetArchivePath(std::string_view Path) {
    std::lock_guard<std::mutex> lock(RootsLock);
    ArchivePath = Path;
    // Raised once the new path is in place and still under the lock, so a thread that sees the new
    // number and then takes the lock copies the new path.
    RootsGeneration.fetch_add(1, std::memory_order_release);
}

std::string GetArchivePath() {
    std::lock_guard<std::mutex> lock(RootsLock);
    return ArchivePath;
}

void SetExternalDirs(const TExternalDirArray& Dirs) {
    std::lock_guard<std::mutex> lock(RootsLock);
    ExternalDirs = Dirs;
    RootsGeneration.fetch_add(1, std::memory_order_release);
}

TExternalDirArray GetExternalDirs() {
    std::lock_guard<std::mutex> lock(RootsLock);
    return ExternalDirs;
}

void SetExternalDirId(size_t Index, int32_t Id) {
    std::lock_guard<std::mutex> lock(RootsLock);
    // An index past a table that has since shrunk is ignored. An unchanged id does not raise the
    // generation, which would make the threads copy the table again for nothing.
    if (Index < ExternalDirs.size() && ExternalDirs[Index].Id != Id) {
        ExternalDirs[Index].Id = Id;
        RootsGeneration.fetch_add(1, std::memory_order_release);
    }
}

const std::string& ThreadArchivePath() {
    // The generation starts at 1, so 0 makes a thread's first call copy.
    thread_local uint64_t seen = 0;
    thread_local std::string path;
    if (RootsGeneration.load(std::memory_order_acquire) != seen) {
        std::lock_guard<std::mutex> lock(RootsLock);
        path = ArchivePath;
        // Read again under the lock because it may have risen since the test above. Raises happen
        // under this lock too, so number and path belong together and relaxed order is enough.
        seen = RootsGeneration.load(std::memory_order_relaxed);
    }
    return path;
}

const TExternalDirArray& ThreadExternalDirs() {
    thread_local uint64_t seen = 0;
    thread_local TExternalDirArray dirs;
    if (RootsGeneration.load(std::memory_order_acquire) != seen) {
        std::lock_guard<std::mutex> lock(RootsLock);
        dirs = ExternalDirs;
        seen = RootsGeneration.load(std::memory_order_relaxed);
    }
    return dirs;
}

bool IsInStoragePath(std::string_view Path) {
    std::string normalized;
    FormatDirectory(Path, true, false, false, true, normalized);
    if (UnderRoot(MailSettings().MailRoot.View(), normalized)) return true;
    if (MailSettings().ArchiveEnabled && UnderRoot(GetArchivePath(), Path)) return true;
    // GetExternalDirs returns a copy that lives as long as the loop, so the lock is not held while
    // paths are compared.
    for (const TExternalDirEntry& e : GetExternalDirs())
        if (UnderRoot(e.Path, Path)) return true;
    return false;
}

bool IsInStoragePathOf(std::string_view Path, bool UTF8Names) {
    // ASCII bytes are the same in UTF-8 and in the ANSI code page, so such paths skip the
    // conversion.
    if (!UTF8Names || std::all_of(Path.begin(), Path.end(), [](char c) { return (unsigned char)c < 128; }))
        return IsInStoragePath(Path);
    // A name the code page lacks becomes "?", which no root holds.
    return IsInStoragePath(Utf8ToAnsi(Path));
}

void SplitPathAndName(std::string_view Path, std::string& Folder, std::string& Name) {
    if (!Path.empty() && Path.back() == '\\') Path.remove_suffix(1);
    const size_t p = Path.rfind('\\');
    if (p == std::string_view::npos) {
        Folder.clear();
        Name = Path;
        return;
    }
    Folder = Path.substr(0, p + 1);
    Name = Path.substr(p + 1);
}

bool GetFileSizeAndState(std::string_view FileName, int64_t& Size, int64_t& Missing) {
    if (FileExistsByName(FileName, false)) {
        Size = FileSizeByName(FileName, false);
        if (Size < 0) Size = 0;
        Missing = 0;
    } else {
        Size = 0;
        Missing = 1;
    }
    return true;
}

// ---- Tracked file operations ----

namespace {
std::atomic<TSmallFilesCache*> StoreFilesCache{nullptr};

bool MailRootSet() { return !MailSettings().MailRoot.View().empty(); }

// Size of an existing file, else -1.
int64_t SizeOrMissing(std::string_view FileName, bool UTF8) {
    // The -1 keeps a missing file apart from an empty one, whose size is 0: CopyFileTracked adds a
    // new file for the first and changes a counted one for the second.
    if (!FileExistsByName(FileName, UTF8)) return -1;
    return std::max<int64_t>(0, FileSizeByName(FileName, UTF8));
}

// AddFile's last argument says that the file was there before, the reverse of NewFile.
void ReportSize(std::string_view FileName, int64_t Delta, bool NewFile, bool UTF8) {
    if (TDirectoryCache* cache = DirectoryCache()) cache->AddFile(CachePathOf(FileName, UTF8), Delta, !NewFile);
}

void ReportFolder(std::string_view Folder, bool UTF8) {
    if (TDirectoryCache* cache = DirectoryCache()) cache->AddDirectory(CachePathOf(Folder, UTF8), 0);
}
} // namespace

void SetMailStoreFilesCache(TSmallFilesCache* Cache) { StoreFilesCache = Cache; }

void InstallMailStoreHooks(bool Install) {
    SetFileSizeHook(Install ? ReportSize : nullptr);
    SetNewFolderHook(Install ? ReportFolder : nullptr);
}

bool CopyFileTracked(std::string_view Source, std::string_view Dest, bool FailIfExists, bool UTF8Names, bool ViaTemp,
                     bool NotifyIMAP) {
    std::string folder, name;
    SplitPathAndName(Dest, folder, name);
    // Read before the copy, which overwrites the old size. A copy of 1000 bytes over a file of 300
    // reports 700 more; with no old file it reports 1000 and a new file. With FailIfExists a copy
    // that succeeds had no file to replace, so no look-up is needed.
    const int64_t previous =
        FailIfExists || !IsInStoragePathOf(folder, UTF8Names) ? -1 : SizeOrMissing(Dest, UTF8Names);
    if (!CopyFileSafe(Source, Dest, FailIfExists, ViaTemp, UTF8Names)) return false;
    if (!MailRootSet()) return true;
    if (TDirectoryCache* cache = DirectoryCache()) {
        const int64_t size = std::max<int64_t>(0, FileSizeByName(Dest, UTF8Names));
        const std::string dest = CachePathOf(Dest, UTF8Names);
        if (previous < 0) cache->AddFile(dest, size, false);
        else cache->AddFile(dest, size - previous, true);
    }
    if (NotifyIMAP) QueueIMAPFolderUpdate(Dest, /*DoCheck=*/true);
    return true;
}

bool CopyDirectoryTracked(std::string_view SrcRoot, std::string_view DstRoot, std::string_view SubPath, bool Recurse,
                          bool Move, bool UTF8Names, std::string& Errors, bool NotifyIMAP) {
    if (!CopyDirTree(SrcRoot, DstRoot, SubPath, /*SkipExisting=*/false, &Errors, UTF8Names, Move, Recurse)) return false;
    if (!MailRootSet()) return true;
    const std::string source = std::string(SrcRoot) + std::string(SubPath);
    const std::string dest = std::string(DstRoot) + std::string(SubPath);
    if (IsInStoragePathOf(DstRoot, UTF8Names))
        if (TDirectoryCache* cache = DirectoryCache())
            cache->CopyDirectory(CachePathOf(source, UTF8Names), CachePathOf(dest, UTF8Names), Recurse, Move);
    // A copy leaves the source files as they were, so their cached entries stay good; a move makes
    // them stale.
    if (TSmallFilesCache* files = StoreFilesCache.load(); files && Move) files->InvalidateDirectory(source);
    // The folder that received the files, as the cache is told: DstRoot
    // alone would queue every folder of the destination root.
    if (NotifyIMAP) QueueIMAPFolderTreeUpdate(dest, Recurse, /*DoCheck=*/true);
    return true;
}

bool DeleteDirectoryTracked(std::string_view Path, std::string_view Mask, bool Recurse, bool LogFailures,
                            bool UTF8Names) {
    if (!DeleteDirRec(Path, Mask, Recurse, LogFailures, /*KeepDir=*/false, UTF8Names)) return false;
    if (!MailRootSet()) return true;
    std::string parent, name;
    SplitPathAndName(Path, parent, name);
    if (IsInStoragePathOf(parent, UTF8Names))
        if (TDirectoryCache* cache = DirectoryCache()) cache->DeleteDirectory(CachePathOf(Path, UTF8Names));
    if (TSmallFilesCache* files = StoreFilesCache.load()) files->InvalidateDirectory(Path);
    return true;
}

bool DeleteFileTracked(std::string_view Path, bool UTF8Names, bool NotifyIMAP) {
    // The size must be taken before the file is gone. The -1 of a missing file becomes 0, so the
    // cache is not handed a negative size.
    const int64_t size = std::max<int64_t>(0, SizeOrMissing(Path, UTF8Names));
    if (!DeleteFileByName(Path, UTF8Names)) return false;
    if (!MailRootSet()) return true;
    if (TDirectoryCache* cache = DirectoryCache()) cache->DeleteFile(CachePathOf(Path, UTF8Names), size);
    if (NotifyIMAP) QueueIMAPFolderUpdate(Path, /*DoCheck=*/true);
    return true;
}

void ForceDirectoriesTracked(std::string_view Path, bool UTF8Names) {
    // The runtime's folder creation reports every new level through the
    // new-folder hook, which the cache installs.
    EnsureFolderExists(Path, UTF8Names);
}

namespace {

// The counts after a move that Moved describes.
bool CountMove(std::string_view Source, std::string_view Dest, bool UTF8Names, bool NotifyIMAP,
               const TMoveReport& moved) {
    TDirectoryCache* cache = DirectoryCache();
    // The move is already done here, so the answer is true whatever there is to report; false
    // would tell the caller that the move failed.
    if (!MailRootSet()) return true;
    TSmallFilesCache* files = StoreFilesCache.load();
    if (moved.Folder) {
        if (cache)
            cache->CopyDirectory(CachePathOf(Source, UTF8Names), CachePathOf(Dest, UTF8Names), /*Recursive=*/true,
                                 /*Move=*/true);
        if (files) {
            files->InvalidateDirectory(Source);
            files->InvalidateDirectory(Dest);
        }
        return true;
    }
    if (cache) {
        // Two buffers, as each view may point into its own; they must live until the cache calls
        // below are done.
        std::string sourceBuffer, destBuffer;
        const std::string_view source = CachePathView(Source, UTF8Names, sourceBuffer),
                               dest = CachePathView(Dest, UTF8Names, destBuffer);
        // A link was never counted (a scan skips it): moving one takes no
        // file from Source's folder and adds none to Dest's; only a file it
        // replaced there is gone.
        if (moved.Link) {
            // Replaced is the size of the overwritten file, or negative when there was none. A 0
            // is an empty file that was replaced, and it still has to leave the count.
            if (moved.Replaced >= 0) cache->DeleteFile(dest, moved.Replaced);
        } else if (moved.Replaced < 0) {
            cache->MoveFile(source, dest, moved.Size, false, 0);
        } else {
            cache->MoveFile(source, dest, moved.Size, true, moved.Replaced);
        }
    }
    if (NotifyIMAP) {
        // Both paths are queued as given, in the form every other caller
        // of the queue uses; turning them into UTF-8 here would name
        // another folder wherever they hold 8-bit characters.
        QueueIMAPFolderUpdate(Dest, /*DoCheck=*/true);
        QueueIMAPFolderUpdate(Source, /*DoCheck=*/true);
    }
    if (files) {
        files->Invalidate(Source);
        files->Invalidate(Dest);
    }
    return true;
}

} // namespace

bool MoveFileTracked(std::string_view Source, std::string_view Dest, bool UTF8Names, bool NotifyIMAP, bool Replace) {
    // The sizes come from the move's own look-ups: asked again afterwards,
    // the disk may already show another process's next change.
    TMoveReport moved;
    // Without Replace the flags leave out MOVEFILE_REPLACE_EXISTING, so an existing target makes
    // the move fail; MOVEFILE_COPY_ALLOWED lets a file reach another volume by copy and delete.
    const bool done = Replace ? MoveFileReplace(Source, Dest, UTF8Names, moved)
                              : MoveFileEx(Source, Dest, MOVEFILE_COPY_ALLOWED, UTF8Names, moved);
    if (!done) return false;
    return CountMove(Source, Dest, UTF8Names, NotifyIMAP, moved);
}

TBeneathFolders MadeFoldersTracked() {
    TBeneathFolders Folders;
    Folders.MakeFolders = true;
    Folders.Made = [](std::string_view Folder, void*) { ReportNewFolder(Folder, true); };
    return Folders;
}

bool MoveFileBeneathTracked(std::string_view Root, std::string_view Rel, std::string_view ToRoot,
                            std::string_view ToRel, std::string_view Source, std::string_view Dest, bool Replace) {
    TMoveReport moved;
    // The disk step uses the roots and relative paths alone, while Source and Dest reach only the
    // counts. The caller must make both name the same files, or the sizes are booked to another
    // folder.
    if (!MoveFileBeneath(Root, Rel, ToRoot, ToRel, moved, MadeFoldersTracked(), Replace)) return false;
    return CountMove(Source, Dest, true, false, moved);
}

} // namespace corvane
