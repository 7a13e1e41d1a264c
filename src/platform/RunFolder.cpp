#include "platform/RunFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/LastError.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// FNV-1a: stable across builds and processes, which std::hash is not bound to be.
uint64_t NameHash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool SafeChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

} // namespace

namespace {
// The run folder's OS path (no trailing "/"); Custom: named by the variable.
std::string RunFolderName(bool& Custom) {
    std::string dir = GetEnvironmentVariable(RunFolderVariable);
    Custom = !dir.empty();
    if (!Custom) dir = "/tmp/corvane-run-" + std::to_string(::geteuid());
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}
} // namespace

std::string RunFolder() {
    bool custom = false;
    std::string dir = RunFolderName(custom);
    if (custom) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
    } else if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno();
        return std::string();
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return std::string();
    }
    // In the shared /tmp another user could have made the folder first.
    if (!S_ISDIR(st.st_mode) || (!custom && (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::string();
    }
    return dir;
}

namespace {

// The shared folder's name, unchecked: as SharedRunFolder names it.
std::string SharedRunFolderName() {
    std::string dir = GetEnvironmentVariable(RunFolderVariable);
    if (dir.empty()) return "/tmp/corvane-shared";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The shared folder that the last SharedRunFolder call found good (empty
// when it found none); kept for the process's life, as other threads may
// still ask while it exits.
std::mutex& KnownSharedLock() {
    static std::mutex m;
    return m;
}
std::string& KnownShared() {
    static auto& s = *new std::string;
    return s;
}

std::string CheckSharedRunFolder() {
    std::string dir = GetEnvironmentVariable(RunFolderVariable);
    if (!dir.empty()) return RunFolder();
    dir = "/tmp/corvane-shared";
    if (::mkdir(dir.c_str(), 01777) == 0) {
        // The mode given to mkdir passes through the umask.
        ::chmod(dir.c_str(), 01777);
    } else if (errno != EEXIST) {
        SetLastErrorFromErrno();
        return std::string();
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        SetLastErrorFromErrno();
        return std::string();
    }
    // Anyone may make it first; it is used only as a real folder that
    // everyone may write to and nobody may clear of others' files.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 01777) != 01777) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::string();
    }
    return dir;
}

} // namespace

std::string SharedRunFolder() {
    std::string dir = CheckSharedRunFolder();
    const std::lock_guard<std::mutex> g(KnownSharedLock());
    KnownShared() = dir;
    return dir;
}

std::string EscapedObjectName(std::string_view Name, size_t MaxLength) {
    static const char hex[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : Name) {
        if (SafeChar(c)) {
            r += static_cast<char>(c);
        } else {
            r += '%';
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    if (r.size() > MaxLength) {
        char tail[18];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(NameHash(Name)));
        r.resize(MaxLength > 17 ? MaxLength - 17 : 0);
        r += tail;
    }
    return r;
}

namespace {

std::string EntryIn(const std::string& Dir, std::string_view Prefix, std::string_view Name) {
    if (Dir.empty()) return Dir;
    const std::string head = Dir + "/" + std::string(Prefix);
    const size_t room = MaxRunFolderEntry > head.size() + 17 ? MaxRunFolderEntry - head.size() : 17;
    return head + EscapedObjectName(Name, room);
}

} // namespace

std::string RunFolderEntry(std::string_view Prefix, std::string_view Name) {
    return EntryIn(RunFolder(), Prefix, Name);
}

std::string UncheckedRunFolderEntry(std::string_view Prefix, std::string_view Name) {
    bool custom = false;
    return EntryIn(RunFolderName(custom), Prefix, Name);
}

std::string SharedRunFolderEntry(std::string_view Prefix, std::string_view Name) {
    return EntryIn(SharedRunFolder(), Prefix, Name);
}

std::string KnownSharedRunFolderEntry(std::string_view Prefix, std::string_view Name) {
    std::string dir = SharedRunFolderName();
    bool known;
    {
        const std::lock_guard<std::mutex> g(KnownSharedLock());
        known = !dir.empty() && KnownShared() == dir;
    }
    if (!known) dir = SharedRunFolder();
    return EntryIn(dir, Prefix, Name);
}

} // namespace corvane
