#include "platform/Modules.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <glob.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Never destroyed: libraries may be loaded from other units' shut-down, and
// from threads that still run while the process ends.
std::mutex& LoaderLock = *new std::mutex;
std::string& DllDirectory = *new std::string;  // inside form
std::map<std::string, std::string>& Aliases = *new std::map<std::string, std::string>;  // lower-case dll -> soname
bool AliasesReady = false;
thread_local std::string LoadErrorText;

// Where the dynamic linker looks when no configuration names a folder.
const char* const DefaultSystemFolders[] = {
    "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64", "/lib", "/usr/lib",
};
constexpr int MaxConfigIncludeDepth = 8;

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
        {"odbc32.dll", "libodbc.so.2"},
    };
    AliasesReady = true;
}

bool EndsWithText(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && SameText(s.substr(s.size() - tail.size()), tail);
}

// The folder part of an OS path, with its trailing "/"; empty without one.
std::string FolderOf(const std::string& osPath) {
    const size_t p = osPath.rfind('/');
    return p == std::string::npos ? std::string() : osPath.substr(0, p + 1);
}

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

// The folder lines of one ld.so.conf file, following its includes.
void ReadLinkerConfig(const std::string& file, int depth, std::vector<std::string>& out) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (line.compare(0, 8, "include ") == 0 || line.compare(0, 8, "include\t") == 0) {
            if (depth >= MaxConfigIncludeDepth) continue;
            std::string pattern = Trim(line.substr(8));
            if (pattern.empty()) continue;
            // A relative include is taken from the including file's folder.
            if (pattern[0] != '/') pattern = FolderOf(file) + pattern;
            glob_t g{};
            if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
                for (size_t i = 0; i < g.gl_pathc; ++i) ReadLinkerConfig(g.gl_pathv[i], depth + 1, out);
            globfree(&g);
            continue;
        }
        if (line.compare(0, 6, "hwcap ") == 0) continue;
        // Folders may share a line, separated by blanks, ":" or ","; a
        // "=type" suffix of old configurations is ignored.
        size_t start = 0;
        while (start < line.size()) {
            size_t end = line.find_first_of(" \t:,", start);
            if (end == std::string::npos) end = line.size();
            std::string folder = line.substr(start, end - start);
            folder = folder.substr(0, folder.find('='));
            if (!folder.empty()) out.push_back(folder);
            start = end + 1;
        }
    }
}

void AddAbsoluteFolder(std::string folder, std::vector<std::string>& out) {
    // An empty or relative entry would mean the current folder.
    if (folder.empty() || folder[0] != '/') return;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (const auto& f : out)
        if (f == folder) return;
    out.push_back(std::move(folder));
}

// True when the file is a whole x86-64 ELF shared object: every segment the
// loader maps lies inside the file. The system loader maps a cut-short file
// without asking and faults on the missing pages, so this is checked first.
bool IsWholeSharedObject(const std::string& osPath, std::string& why) {
    const int fd = open(osPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = osPath + ": cannot be opened";
        return false;
    }
    struct stat st {};
    Elf64_Ehdr eh{};
    bool ok = fstat(fd, &st) == 0 && pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) &&
              std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
              eh.e_ident[EI_DATA] == ELFDATA2LSB && eh.e_type == ET_DYN && eh.e_machine == EM_X86_64 &&
              eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum > 0 && eh.e_phnum < PN_XNUM;
    const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
    std::vector<Elf64_Phdr> ph;
    if (ok) {
        const uint64_t bytes = uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr);
        ok = eh.e_phoff <= size && bytes <= size - eh.e_phoff;
        if (ok) {
            ph.resize(eh.e_phnum);
            ok = pread(fd, ph.data(), bytes, static_cast<off_t>(eh.e_phoff)) == static_cast<ssize_t>(bytes);
        }
    }
    close(fd);
    for (size_t i = 0; ok && i < ph.size(); ++i) {
        if (ph[i].p_type != PT_LOAD && ph[i].p_type != PT_DYNAMIC) continue;
        ok = ph[i].p_offset <= size && ph[i].p_filesz <= size - ph[i].p_offset && ph[i].p_filesz <= ph[i].p_memsz;
    }
    if (!ok) why = osPath + ": not a whole x86-64 shared library";
    return ok;
}

// One attempt to load the file at an absolute OS path. A file that exists
// but does not load is noted in badFormat.
void* TryOpen(const std::string& osPath, bool& badFormat) {
    const std::string name = ResolveOsPathCase(osPath);
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) return nullptr;
    std::string why;
    void* h = nullptr;
    if (S_ISDIR(st.st_mode))
        why = name + ": is a folder";
    else if (IsWholeSharedObject(name, why) && !(h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL))) {
        const char* e = dlerror();
        why = e ? e : name + ": cannot be loaded";
    }
    if (!h) {
        badFormat = true;
        if (LoadErrorText.empty()) LoadErrorText = why;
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

// Tries each folder (OS form, with a trailing "/", or empty for an absolute
// name) in order, each with the variants of name or only the name itself.
void* SearchFolders(const std::vector<std::string>& folders, const std::string& name, bool variants,
                    bool& badFormat) {
    for (const auto& folder : folders) {
        const std::string path = folder + name;
        if (path.empty() || path[0] != '/') continue;
        if (!variants) {
            if (void* h = TryOpen(path, badFormat)) return h;
            continue;
        }
        for (const auto& v : Variants(path))
            if (void* h = TryOpen(v, badFormat)) return h;
    }
    return nullptr;
}

} // namespace

std::vector<std::string> SystemLibraryFolders() {
    std::vector<std::string> out;
    const std::string env = GetEnvironmentVariable("LD_LIBRARY_PATH");
    size_t start = 0;
    while (start <= env.size() && !env.empty()) {
        size_t end = env.find_first_of(":;", start);
        if (end == std::string::npos) end = env.size();
        AddAbsoluteFolder(env.substr(start, end - start), out);
        start = end + 1;
    }
    std::vector<std::string> configured;
    ReadLinkerConfig("/etc/ld.so.conf", 0, configured);
    for (auto& f : configured) AddAbsoluteFolder(std::move(f), out);
    for (const char* f : DefaultSystemFolders) AddAbsoluteFolder(f, out);
    return out;
}

HMODULE LoadLibrary(std::string_view FileName) {
    LoadErrorText.clear();
    if (FileName.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::string osName = ToOsPath(FileName);
    const bool hasFolder = osName.find('/') != std::string::npos;
    std::string soname, searchDir;
    {
        std::lock_guard<std::mutex> guard(LoaderLock);
        if (!AliasesReady) FillDefaultAliases();
        if (!hasFolder) {
            auto it = Aliases.find(LowerCase(osName));
            if (it != Aliases.end()) soname = it->second;
            else if (osName.find(".so.") != std::string::npos) soname = osName;
        }
        searchDir = WithSlash(ToOsPath(DllDirectory));
    }
    bool badFormat = false;
    void* h = nullptr;
    std::vector<std::string> folders;
    if (!soname.empty()) {
        for (auto& f : SystemLibraryFolders()) folders.push_back(WithSlash(std::move(f)));
        h = SearchFolders(folders, soname, false, badFormat);
    } else if (osName[0] == '/') {
        h = SearchFolders({std::string()}, osName, true, badFormat);
    } else {
        if (!searchDir.empty() && searchDir[0] == '/') folders.push_back(searchDir);
        folders.push_back(FolderOf(ToOsPath(ExecutablePath())));
        if (!hasFolder)
            for (auto& f : SystemLibraryFolders()) folders.push_back(WithSlash(std::move(f)));
        h = SearchFolders(folders, osName, true, badFormat);
    }
    if (!h) {
        if (LoadErrorText.empty()) LoadErrorText = osName + ": not found";
        SetLastError(badFormat ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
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
    // dlsym also searches the module's dependencies; only the module's own
    // exports count, as with the Windows loader.
    struct link_map* own = nullptr;
    struct link_map* found = nullptr;
    Dl_info info{};
    if (p && (dlinfo(reinterpret_cast<void*>(Module), RTLD_DI_LINKMAP, &own) != 0 ||
              dladdr1(p, &info, reinterpret_cast<void**>(&found), RTLD_DL_LINKMAP) == 0 || found != own))
        p = nullptr;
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
