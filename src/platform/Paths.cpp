#include "platform/Paths.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/CodePage.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

bool Exists(const std::string& osPath) {
    struct stat st;
    return lstat(osPath.c_str(), &st) == 0;
}

// The entry of Folder equal to Name ignoring ASCII case; empty when none.
std::string FindCaseMatch(const std::string& folder, std::string_view name) {
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return std::string();
    std::string best;
    while (const dirent* e = readdir(d)) {
        const std::string_view entry(e->d_name);
        if (entry.size() == name.size() && SameText(entry, name) && (best.empty() || entry < best))
            best = std::string(entry);
    }
    closedir(d);
    return best;
}

std::string RealPath(const char* osPath) {
    char* r = realpath(osPath, nullptr);
    if (!r) return std::string();
    std::string s(r);
    free(r);
    return s;
}

std::string OsExecutablePath() {
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n <= 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

} // namespace

std::string ToOsPath(std::string_view Path) {
    std::string s(Path);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

std::string FromOsPath(std::string_view Path) {
    std::string s(Path);
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

std::string ResolveOsPathCase(std::string_view OsPath) {
    std::string whole(OsPath);
    if (whole.empty() || Exists(whole)) return whole;
    std::string done;  // the resolved prefix, always ending in "/" or empty
    size_t pos = 0;
    while (pos < OsPath.size()) {
        const size_t slash = OsPath.find('/', pos);
        const size_t end = slash == std::string_view::npos ? OsPath.size() : slash;
        const std::string_view comp = OsPath.substr(pos, end - pos);
        std::string next = done + std::string(comp);
        if (!comp.empty() && comp != "." && comp != ".." && !Exists(next)) {
            const std::string match = FindCaseMatch(done, comp);
            if (match.empty()) return done + std::string(OsPath.substr(pos));
            next = done + match;
        }
        done = std::move(next);
        if (slash == std::string_view::npos) break;
        done += '/';
        pos = slash + 1;
    }
    return done;
}

std::string OsFileName(std::string_view Name, bool Utf8) {
    std::string p = ToOsPath(Name);
    if (!Utf8) p = AnsiToUtf8(p);
    return ResolveOsPathCase(p);
}

std::string InsideFileName(std::string_view OsName, bool Utf8) {
    return FromOsPath(Utf8 ? std::string(OsName) : Utf8ToAnsi(OsName));
}

std::string ExecutablePath() { return FromOsPath(OsExecutablePath()); }

std::string ExecutableFileName() {
    const std::string exe = ExecutablePath();
    return exe.substr(exe.rfind('\\') + 1);
}

std::string ModulePathOfAddress(const void* Address) {
    Dl_info info{};
    struct link_map* map = nullptr;
    if (!dladdr1(Address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map)
        return std::string();
    // The main program's entry has an empty name.
    if (!map->l_name || !*map->l_name) return ExecutablePath();
    if (map->l_name[0] == '/') return FromOsPath(map->l_name);
    const std::string full = RealPath(map->l_name);  // loaded by a relative name
    return FromOsPath(full.empty() ? std::string(map->l_name) : full);
}

} // namespace corvane
