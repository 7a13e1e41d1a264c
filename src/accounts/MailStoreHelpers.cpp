#include "accounts/MailStoreHelpers.h"

#include <atomic>
#include <mutex>

#include "lib/FileUnit.h"
#include "runtime/AccountHooks.h"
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
    if (Index < ExternalDirs.size() && ExternalDirs[Index].Id != Id) {
        ExternalDirs[Index].Id = Id;
        RootsGeneration.fetch_add(1, std::memory_order_release);
    }
}

const std::string& ThreadArchivePath() {
    thread_local uint64_t seen = 0;
    thread_local std::string path;
    if (RootsGeneration.load(std::memory_order_acquire) != seen) {
        std::lock_guard<std::mutex> lock(RootsLock);
        path = ArchivePath;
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
    for (const TExternalDirEntry& e : GetExternalDirs())
        if (UnderRoot(e.Path, Path)) return true;
    return false;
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

} // namespace corvane
