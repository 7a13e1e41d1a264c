#include "mail/AVEngineLibrary.h"

#include "lib/FileUnit.h"
#include "runtime/ServerLog.h"

namespace corvane {

std::string NormalizeEngineFolder(std::string_view Folder) {
    std::string f(Folder);
    for (char& c : f)
        if (c == '/') c = '\\';
    while (f.size() > 1 && f.back() == '\\' && f[f.size() - 2] == '\\') f.pop_back();
    if (!f.empty() && f.back() != '\\') f += '\\';
    return f;
}

std::string FileNamePart(std::string_view Path) {
    const size_t p = Path.find_last_of("\\/");
    return std::string(p == std::string_view::npos ? Path : Path.substr(p + 1));
}

HMODULE LoadEngineLibrary(const std::string& Folder, std::string_view LibraryName) {
    const std::string folder = NormalizeEngineFolder(Folder);
    // A library name without a folder would be searched for; an engine is
    // only ever taken from its own folder.
    if (folder.empty()) return 0;
    const std::string path = folder + std::string(LibraryName);
    const HMODULE library = LoadLibrary(path);
    if (!library && DirExistsByName(folder, true)) LogFunctionError("LoadLibrary", path, false, 0);
    return library;
}

} // namespace corvane
