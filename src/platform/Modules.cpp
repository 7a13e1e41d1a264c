#include "platform/Modules.h"

#include <dlfcn.h>
#include <link.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

std::mutex LoaderLock;
std::string DllDirectory;  // inside form
std::map<std::string, std::string> Aliases;  // lower-case dll name -> soname
bool AliasesReady = false;
thread_local std::string LoadErrorText;

void FillDefaultAliases() {
    Aliases = {
        {"ssleay32.dll", "libssl.so.3"},     {"libssl32.dll", "libssl.so.3"},
        {"libeay32.dll", "libcrypto.so.3"},  {"sqlite3.dll", "libsqlite3.so.0"},
        {"libmysql.dll", "libmariadb.so.3"}, {"fbclient.dll", "libfbclient.so.2"},
        {"gds32.dll", "libfbclient.so.2"},   {"wldap32.dll", "libldap-2.5.so.0"},
        {"libldap.dll", "libldap-2.5.so.0"}, {"liblber.dll", "liblber-2.5.so.0"},
        {"ws2_32.dll", "libc.so.6"},         {"wship6.dll", "libc.so.6"},
        {"libiconv.dll", "libc.so.6"},       {"libiconv2.dll", "libc.so.6"},
        {"iconv.dll", "libc.so.6"},          {"regex.dll", "libpcre2-8.so.0"},
    };
    AliasesReady = true;
}

// The folder part of an OS path, with its trailing "/"; empty without one.
std::string FolderOf(const std::string& osPath) {
    const size_t p = osPath.rfind('/');
    return p == std::string::npos ? std::string() : osPath.substr(0, p + 1);
}

// The current folder in the OS form, with a trailing "/".
std::string OsCurrentFolder() {
    std::string cwd = ToOsPath(GetCurrentDirectory(true));
    if (!cwd.empty() && cwd.back() != '/') cwd += '/';
    return cwd;
}

bool EndsWithText(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && SameText(s.substr(s.size() - tail.size()), tail);
}

void* TryOpen(const std::string& osName) {
    // A name with a folder is a file: resolve its letter case like any other,
    // and load it by its full path so that the module keeps a full name.
    std::string name = osName;
    if (name.find('/') != std::string::npos) {
        if (name[0] != '/') name = OsCurrentFolder() + name;
        name = ResolveOsPathCase(name);
    }
    void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        if (LoadErrorText.empty() && e) LoadErrorText = e;
    }
    return h;
}

// The names tried for one file: as given, ".dll" -> ".so", "lib<stem>.so".
std::vector<std::string> Variants(const std::string& osName) {
    std::vector<std::string> out{osName};
    const size_t slash = osName.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : osName.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? osName : osName.substr(slash + 1);
    std::string stem = EndsWithText(file, ".dll") ? file.substr(0, file.size() - 4) : file;
    if (!EndsWithText(file, ".so")) out.push_back(folder + stem + ".so");
    if (stem.compare(0, 3, "lib") != 0) out.push_back(folder + "lib" + stem + ".so");
    return out;
}

} // namespace

HMODULE LoadLibrary(std::string_view FileName) {
    LoadErrorText.clear();
    if (FileName.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::string osName = ToOsPath(FileName);
    const bool hasFolder = osName.find('/') != std::string::npos;
    std::string alias, searchDir;
    {
        std::lock_guard<std::mutex> guard(LoaderLock);
        if (!AliasesReady) FillDefaultAliases();
        if (!hasFolder) {
            auto it = Aliases.find(LowerCase(osName));
            if (it != Aliases.end()) alias = it->second;
        }
        searchDir = ToOsPath(DllDirectory);
    }
    void* h = nullptr;
    if (!alias.empty()) {
        h = TryOpen(alias);
    } else if (hasFolder) {
        for (const auto& v : Variants(osName))
            if ((h = TryOpen(v))) break;
    } else {
        std::vector<std::string> folders;
        if (!searchDir.empty()) folders.push_back(searchDir.back() == '/' ? searchDir : searchDir + "/");
        folders.push_back(FolderOf(ToOsPath(ExecutablePath())));
        folders.push_back(OsCurrentFolder());
        folders.push_back(std::string());  // the system's search
        for (const auto& f : folders) {
            if (f.empty() && &f != &folders.back()) continue;
            for (const auto& v : Variants(f + osName)) {
                // dlopen searches the system path only for names without "/".
                if ((h = TryOpen(v))) break;
            }
            if (h) break;
        }
    }
    if (!h) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    LoadErrorText.clear();
    return reinterpret_cast<HMODULE>(h);
}

void* GetProcAddress(HMODULE Module, const char* Name) {
    if (Module == 0 || Name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    dlerror();
    void* p = dlsym(reinterpret_cast<void*>(Module), Name);
    if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}

bool FreeLibrary(HMODULE Module) {
    if (Module == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return dlclose(reinterpret_cast<void*>(Module)) == 0;
}

bool SetDllDirectory(std::string_view Folder) {
    std::lock_guard<std::mutex> guard(LoaderLock);
    DllDirectory.assign(Folder);
    return true;
}

std::string GetDllDirectory() {
    std::lock_guard<std::mutex> guard(LoaderLock);
    return DllDirectory;
}

std::string GetLoadLibraryErrorText() { return LoadErrorText; }

void SetLibraryAlias(std::string_view DllName, std::string_view SoName) {
    std::lock_guard<std::mutex> guard(LoaderLock);
    if (!AliasesReady) FillDefaultAliases();
    const std::string key = LowerCase(DllName);
    if (SoName.empty())
        Aliases.erase(key);
    else
        Aliases[key] = std::string(SoName);
}

void ResetLibraryAliases() {
    std::lock_guard<std::mutex> guard(LoaderLock);
    FillDefaultAliases();
}

std::string GetModuleFileName(HMODULE Module) {
    if (Module == 0) return ExecutablePath();
    struct link_map* map = nullptr;
    if (dlinfo(reinterpret_cast<void*>(Module), RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return std::string();
    if (!*map->l_name) return ExecutablePath();
    // The module's dynamic section lies inside it.
    const std::string name = ModulePathOfAddress(map->l_ld);
    return name.empty() ? FromOsPath(map->l_name) : name;
}

} // namespace corvane
