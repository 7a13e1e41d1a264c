#include "accounts/IMAPTools.h"

#include <atomic>
#include <string>

#include "accounts/DirectoryCache.h"
#include "lib/FileUnit.h"
#include "runtime/SmallFilesCache.h"

namespace corvane {

namespace {
std::atomic<TSmallFilesCache*> FilesCache{nullptr};

std::string WithSlash(std::string_view Path) {
    std::string p(Path);
    if (p.empty() || p.back() != '\\') p += '\\';
    return p;
}

bool WrapperFileExists(std::string_view Path) {
    const std::string file = WithSlash(Path) + "wrapper.dat";
    if (TSmallFilesCache* c = FilesCache.load()) return c->GetFileTime(file) > 0;
    return FileExistsByName(file, false);
}
} // namespace

void SetIMAPToolsFilesCache(TSmallFilesCache* Cache) { FilesCache = Cache; }

bool IMAPFolderExists(std::string_view Path) {
    if (TSmallFilesCache* c = FilesCache.load()) {
        const std::string folder = WithSlash(Path);
        if (c->GetFileTime(folder + "imapindex.dat") > 0 || c->GetFileTime(folder + "acl.dat") > 0) return true;
    }
    return DirExistsByName(Path, false);
}

bool IsWrapperFolder(std::string_view Path, TDirectoryNode* Node) {
    if (Node && (Node->FolderFlags & ffWrapperKnown)) return (Node->FolderFlags & ffWrapper) != 0;
    const bool answer = WrapperFileExists(Path);
    if (Node) {
        if (TDirectoryCache* c = DirectoryCache()) c->SetDirectoryWrapper(Path, answer, false);
        Node->FolderFlags |= answer ? (ffWrapperKnown | ffWrapper) : ffWrapperKnown;
    }
    return answer;
}

bool IsWrapperFolderByFlags(std::string_view Path, int32_t Flags) {
    if (Flags & ffWrapperKnown) return (Flags & ffWrapper) != 0;
    return WrapperFileExists(Path);
}

} // namespace corvane
