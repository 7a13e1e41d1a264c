/*
 * Answers domain, group and path questions for the runtime and writes files while reporting how
 * folder contents change. Four process-wide hook pointers are the shared state; the routines that
 * use one fall back to a plain answer or to silence while it is null. A tracked save measures the
 * old file, creates the folder tree, writes, and only then reports the difference. Folder creation
 * works from the top down, so a parent is reported before its child.
 */
#include "runtime/AccountHooks.h"

#include <atomic>

#include "lib/FileUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/SysUtils.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {
// Callers load a pointer once into a local and test and call that copy, so a setter running on
// another thread cannot turn it null between the test and the call.
std::atomic<TDomainIndexHook> DomainIndexHook{nullptr};
std::atomic<TGroupPatternHook> GroupPatternHook{nullptr};
std::atomic<TFileSizeHook> FileSizeHook{nullptr};
std::atomic<TNewFolderHook> NewFolderHook{nullptr};

int32_t DomainTableIndex(std::string_view Domain) {
    const TDomainTableEntry* t = GetDomainTable();
    const int32_t n = MailSettings().DomainCount;
    if (!t) return -1;
    for (int32_t i = 0; i < n; ++i)
        if (SameText(t[i].Name.View(), Domain)) return i;
    return -1;
}

// The parent of Folder without its trailing "\"; empty at the top.
std::string ParentOf(std::string_view Folder) {
    // "\a\b" gives "\a", while "\a" gives "\", which is trimmed to empty and ends the climb in
    // CreateTree.
    std::string parent;
    ExtractParentFolder(Folder, parent);
    while (!parent.empty() && (parent.back() == '\\' || parent.back() == '/')) parent.pop_back();
    return parent;
}

bool CreateTree(const std::string& Folder, bool UTF8, TNewFolderHook Hook) {
    if (Folder.empty()) return false;
    if (DirExistsByName(Folder, UTF8)) return true;
    const std::string parent = ParentOf(Folder);
    // The parent's result is ignored, since a failure there shows up when this folder is created.
    // Each parent is shorter than its folder, so the recursion ends.
    if (!parent.empty() && parent != Folder) CreateTree(parent, UTF8, Hook);
    // Another thread may create the folder after the check above; finding it there now still
    // counts as success.
    if (!CreateDirByName(Folder, UTF8) && !DirExistsByName(Folder, UTF8)) return false;
    if (Hook) Hook(Folder, UTF8);
    return true;
}
} // namespace

void SetDomainIndexHook(TDomainIndexHook Hook) { DomainIndexHook.store(Hook); }
void SetGroupPatternHook(TGroupPatternHook Hook) { GroupPatternHook.store(Hook); }
void SetFileSizeHook(TFileSizeHook Hook) { FileSizeHook.store(Hook); }
void SetNewFolderHook(TNewFolderHook Hook) { NewFolderHook.store(Hook); }

bool IsLocalDomain(std::string_view DomainOrAddress, bool NoFallback) {
    std::string domain = LowerCaseA(DomainOrAddress);
    const size_t at = domain.find('@');
    if (at != std::string::npos && domain.find(':') == std::string::npos) domain.erase(0, at + 1);
    if (domain.empty()) return false;
    const TDomainIndexHook hook = DomainIndexHook.load();
    // The table fallback takes no NoFallback, so the flag matters only to an installed hook.
    return (hook ? hook(domain, NoFallback) : DomainTableIndex(domain)) >= 0;
}

bool IsGroupReference(std::string_view Text) {
    if (Text.size() < 3 || Text.front() != '[' || Text.back() != ']') return false;
    const char c = Text[1];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool MatchGroupPattern(std::string_view Value, std::string_view Pattern) {
    const TGroupPatternHook hook = GroupPatternHook.load();
    return hook && hook(Value, Pattern);
}

bool EnsureFolderExists(std::string_view Folder, bool UTF8) {
    std::string f(Folder);
    while (f.size() > 1 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
    // The flag was once ignored, so UTF-8 names made folders named by their
    // bytes read as ANSI.
    return CreateTree(f, UTF8, NewFolderHook.load());
}

void ReportNewFolder(std::string_view Folder, bool UTF8) {
    if (const TNewFolderHook Hook = NewFolderHook.load()) Hook(Folder, UTF8);
}

void ExtractParentFolder(std::string_view Path, std::string& Folder) {
    std::string_view p = Path;
    if (!p.empty() && p.back() == '\\') p.remove_suffix(1);
    const size_t pos = p.rfind('\\');
    Folder = pos == std::string_view::npos ? std::string() : std::string(p.substr(0, pos + 1));
}

namespace {
// Bytes outside A to Z stay as they are, so non-ASCII letters must match exactly, whatever the
// locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
} // namespace

bool PathStartsWith(std::string_view Prefix, std::string_view Path, bool Strict, bool DotMatchesAll) {
    // Compared in place: every folder resolution asks this of two paths.
    if (DotMatchesAll && Prefix == ".") return !Strict || Path != ".";
    if (Strict) {
        while (Path.size() >= 2 && Path[Path.size() - 1] == '\\' && Path[Path.size() - 2] == '\\') Path.remove_suffix(1);
        // A path is not below itself: with prefix "C:\m\", the path "C:\M\\" shrinks to the same
        // five characters and fails.
        if (Path.size() <= Prefix.size()) return false;
    } else if (Path.size() < Prefix.size()) {
        return false;
    }
    // The usual answer, the same bytes, in one comparison of the block.
    if (Path.substr(0, Prefix.size()) == Prefix) return true;
    for (size_t i = 0; i < Prefix.size(); ++i)
        if (AsciiLower(Prefix[i]) != AsciiLower(Path[i])) return false;
    return true;
}

bool SaveStringToFileTracked(std::string_view Data, std::string_view FileName, bool DeleteIfEmpty, bool Append,
                             bool UTF8Name, bool SafeReplace) {
    // Must be read before the write, which changes it; a negative size is taken below as no
    // earlier file.
    const int64_t oldSize = FileSizeByName(FileName, UTF8Name);
    std::string folder;
    ExtractParentFolder(FileName, folder);
    // The folder in the name's own form: an ANSI one would be another folder.
    if (!folder.empty()) EnsureFolderExists(folder, UTF8Name);
    if (!SaveStringToFile(Data, FileName, DeleteIfEmpty, Append, UTF8Name, SafeReplace)) return false;
    if (const TFileSizeHook hook = FileSizeHook.load()) {
        int64_t delta = int64_t(Data.size());
        // Replacing 100 bytes with 30 reports -70, and appending 30 reports +30. An overwrite of
        // equal length gives 0 and is not reported.
        if (oldSize >= 0 && !Append) delta -= oldSize;
        // A new file counts even when it is empty.
        if (delta != 0 || oldSize < 0) hook(FileName, delta, oldSize < 0, UTF8Name);
    }
    return true;
}

} // namespace corvane
