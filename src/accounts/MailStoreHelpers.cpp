#include "accounts/MailStoreHelpers.h"

#include <mutex>

#include "lib/FileUnit.h"
#include "runtime/AccountHooks.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {
std::mutex RootsLock;
std::string ArchivePath;
TExternalDirArray ExternalDirs;

bool UnderRoot(std::string_view Root, std::string_view Path) {
    return !Root.empty() && PathStartsWith(Root, Path, false, false);
}
} // namespace

void SetArchivePath(std::string_view Path) {
    std::lock_guard<std::mutex> lock(RootsLock);
    ArchivePath = Path;
}

std::string GetArchivePath() {
    std::lock_guard<std::mutex> lock(RootsLock);
    return ArchivePath;
}

void SetExternalDirs(const TExternalDirArray& Dirs) {
    std::lock_guard<std::mutex> lock(RootsLock);
    ExternalDirs = Dirs;
}

TExternalDirArray GetExternalDirs() {
    std::lock_guard<std::mutex> lock(RootsLock);
    return ExternalDirs;
}

void SetExternalDirId(size_t Index, int32_t Id) {
    std::lock_guard<std::mutex> lock(RootsLock);
    if (Index < ExternalDirs.size()) ExternalDirs[Index].Id = Id;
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
