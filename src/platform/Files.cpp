#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/CodePage.h"
#include "platform/FileAppend.h"
#include "platform/FileFaults.h"
#include "platform/FileOpenHook.h"
#include "platform/FileStream.h"
#include "platform/Exceptions.h"
#include "platform/LastError.h"
#include "platform/NewFileNames.h"
#include "platform/Paths.h"

namespace corvane {

namespace {

// ---- Names ----

// The OS path of an inside name (case resolved), and an OS name in the
// caller's form.
std::string OsPath(std::string_view name, bool utf8) { return OsFileName(name, utf8); }
std::string InsideName(std::string_view osName, bool utf8) { return InsideFileName(osName, utf8); }

bool Fail() {
    SetLastErrorFromErrno();
    return false;
}

// lstat of an inside name: the name as written first, the case-resolved one
// only when that is missing; Os receives the path. False with errno set.
bool LstatByName(std::string_view Name, bool utf8, std::string& Os, struct stat& St) {
    Os = ExactOsFileName(Name, utf8);
    if (::lstat(Os.c_str(), &St) == 0) {
        NoteFoundAsWritten(Os);
        return true;
    }
    return RetryWithResolvedCase(Os) && ::lstat(Os.c_str(), &St) == 0;
}

int OpenNoIntr(const char* path, int flags, mode_t mode = 0666) {
    if (const int e = FileCallCheck(TFileCall::Open, path)) {
        errno = e;
        return -1;
    }
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes all of n bytes; false with errno set on failure.
bool WriteAll(int fd, const char* p, size_t n, size_t* done = nullptr) {
    size_t total = 0;
    while (total < n) {
        const int fault = FileCallCheck(TFileCall::Write, nullptr);
        if (fault) errno = fault;
        const ssize_t w = fault ? -1 : ::write(fd, p + total, n - total);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (done) *done = total;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            if (done) *done = total;
            return false;
        }
        total += static_cast<size_t>(w);
    }
    if (done) *done = total;
    return true;
}

std::atomic<TReadHook> ReadHook{nullptr};
std::atomic<TListHook> ListHook{nullptr};

// The listing hook's answer for a step of a folder's listing (0: go on).
int ListStep(const std::string& osFolder, size_t Step) {
    const TListHook hook = ListHook.load();
    return hook ? hook(osFolder.c_str(), Step) : 0;
}

// One read(2); for an untyped file F through the test hook.
ssize_t ReadOnce(const TFile* F, int fd, char* p, size_t n) {
    if (F) {
        if (const TReadHook hook = ReadHook.load()) {
            const off_t at = ::lseek(fd, 0, SEEK_CUR);
            if (const int e = hook(OsPath(F->Name, F->UTF8).c_str(), static_cast<int64_t>(at), n)) {
                errno = e;
                return -1;
            }
        }
    }
    if (const int e = FileCallCheck(TFileCall::Read, F ? F->Name.c_str() : nullptr)) {
        errno = e;
        return -1;
    }
    return ::read(fd, p, n);
}

// Reads up to n bytes (fewer only at the end of the file); -1 on error.
ssize_t ReadAll(int fd, char* p, size_t n, const TFile* F = nullptr) {
    size_t total = 0;
    while (total < n) {
        const ssize_t r = ReadOnce(F, fd, p + total, n - total);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(total);
}

std::string ParentOf(const std::string& osPath) {
    size_t end = osPath.size();
    while (end > 1 && osPath[end - 1] == '/') --end;
    const size_t p = osPath.rfind('/', end - 1);
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return osPath.substr(0, p);
}

std::atomic<TFlushHook> FlushHook{nullptr};
std::atomic<TOpenHook> OpenHook{nullptr};

// fsync of an open file or folder, through the test hook; false with errno set.
bool SyncDescriptor(int fd, const std::string& osPath, bool directory) {
    if (const TFlushHook hook = FlushHook.load()) {
        if (const int e = hook(osPath.c_str(), directory)) {
            errno = e;
            return false;
        }
    }
    if (const int e = FileCallCheck(TFileCall::Flush, osPath.c_str())) {
        errno = e;
        return false;
    }
    return ::fsync(fd) == 0;
}

// Flushes a file's data or a folder's entries to the disk; false with errno set.
bool SyncPath(const std::string& osPath, bool directory) {
    const int fd = OpenNoIntr(osPath.c_str(), directory ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
    if (fd < 0) return false;
    const bool ok = SyncDescriptor(fd, osPath, directory);
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

bool Exists(const std::string& osPath) {
    struct stat st;
    return ::lstat(osPath.c_str(), &st) == 0;
}

// rename(), or without Replace one that refuses an existing target in the
// same step (where the file system cannot, after a check).
bool RenameFile(const std::string& from, const std::string& to, bool replace) {
    if (const int e = FileCallCheck(TFileCall::Rename, to.c_str())) {
        errno = e;
        return false;
    }
    if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (Exists(to)) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// renameat(), or without Replace one that refuses an existing target, as
// RenameFile does.
bool RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to, bool replace) {
    if (replace) return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st;
    if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

bool IsWriteFull(int e) { return e == ENOSPC || e == EFBIG || e == EDQUOT; }

// Copies the content, mode and times of an open file to a new descriptor.
bool CopyData(int in, int out, const struct stat& st) {
    // The kernel copies a regular file without passing it through this
    // process where it can. Whatever it leaves (a file system that cannot,
    // a file that reports no size, an error) goes through a buffer from the
    // offsets where it stopped: a write that fails there fails the copy.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        for (;;) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    }
    // A first read into a small buffer: after the kernel's copy it finds
    // the end at once, without taking a large buffer from the heap.
    char first[4096];
    const ssize_t r0 = ReadAll(in, first, sizeof first);
    if (r0 < 0) return false;
    if (r0 > 0 && !WriteAll(out, first, static_cast<size_t>(r0))) return false;
    if (static_cast<size_t>(r0) == sizeof first) {
        const std::unique_ptr<char[]> buf(new char[1 << 17]);
        for (;;) {
            const ssize_t r = ReadAll(in, buf.get(), 1 << 17);
            if (r < 0) return false;
            if (r == 0) break;
            if (!WriteAll(out, buf.get(), static_cast<size_t>(r))) return false;
            if (r < (1 << 17)) break;
        }
    }
    ::fchmod(out, st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    return true;
}

// Copies osSrc to a new file osDst (which must not exist), flushed to disk.
// On failure nothing is left at osDst; errno is set.
bool CopyToNewFile(const std::string& osSrc, const std::string& osDst) {
    const int in = OpenNoIntr(osSrc.c_str(), O_RDONLY);
    if (in < 0) return false;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    const int out = OpenNoIntr(osDst.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    bool ok = CopyData(in, out, st) && SyncDescriptor(out, osDst, false);
    const int e = errno;
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok) {
        ::unlink(osDst.c_str());
        errno = e ? e : EIO;
    }
    return ok;
}

constexpr int64_t FileTimeUnixOffset = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
constexpr int64_t UnixEpochSeconds = 11644473600LL;             // 1601 -> 1970 in seconds
constexpr int64_t FileTimeTicksPerSecond = 10000000;

TFileTime FromTimespec(const struct timespec& ts) { return UnixTimeToFileTime(ts.tv_sec, ts.tv_nsec); }

// The seconds and nanoseconds since 1970 of a FILETIME; every FILETIME has them.
void FileTimeToUnixTime(TFileTime T, int64_t& seconds, int64_t& nanoseconds) {
    seconds = static_cast<int64_t>(T / FileTimeTicksPerSecond) - UnixEpochSeconds;
    nanoseconds = static_cast<int64_t>(T % FileTimeTicksPerSecond) * 100;
}

// False when the entry is gone (then only the name is filled).
bool FillFindData(const std::string& osFolder, const char* name, bool utf8, TWin32FindData& d) {
    d = TWin32FindData();
    d.cFileName = InsideName(name, utf8);
    const std::string full = osFolder + name;
    struct stat lst;
    if (::lstat(full.c_str(), &lst) != 0) return false;
    struct stat st = lst;
    uint32_t attr = 0;
    if (S_ISLNK(lst.st_mode)) {
        attr |= faSymLink;
        if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) attr |= faDirectory;
        st = lst;
        st.st_size = 0;
    } else if (S_ISDIR(lst.st_mode)) {
        attr |= faDirectory;
    } else {
        attr |= faArchive;
    }
    if ((lst.st_mode & S_IWUSR) == 0 && !S_ISLNK(lst.st_mode)) attr |= faReadOnly;
    d.dwFileAttributes = attr;
    d.ftCreationTime = FromTimespec(st.st_ctim);
    d.ftLastAccessTime = FromTimespec(st.st_atim);
    d.ftLastWriteTime = FromTimespec(st.st_mtim);
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    d.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    d.nFileSizeLow = static_cast<uint32_t>(size);
    return true;
}

// Wildcard match of a UTF-8 name: "*" any run, "?" one character, ASCII
// letters without regard to case.
bool MaskMatches(std::string_view mask, std::string_view name) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    auto charLen = [](std::string_view s, size_t i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        for (size_t k = 1; k < n; ++k)
            if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return size_t{1};
        return n;
    };
    size_t m = 0, n = 0, starM = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starN = n;
        } else if (m < mask.size() && mask[m] == '?') {
            ++m;
            n += charLen(name, n);
        } else if (m < mask.size() && lower(mask[m]) == lower(name[n])) {
            ++m;
            ++n;
        } else if (starM != std::string_view::npos) {
            m = starM + 1;
            starN += charLen(name, starN);
            n = starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

struct TFindState {
    DIR* Dir = nullptr;
    std::string Folder;  // OS folder with trailing "/"
    std::string Mask;    // OS form
    bool UTF8 = false;
    size_t Reads = 0;    // entries read so far, for the listing hook
};

bool NextMatch(TFindState& s, TWin32FindData& d) {
    if (!s.Dir) {  // a search for one name: it came first
        SetLastError(ERROR_NO_MORE_FILES);
        return false;
    }
    for (;;) {
        if (const int failed = ListStep(s.Folder, ++s.Reads)) {
            SetLastError(ErrnoToWinError(failed));
            return false;
        }
        errno = FileCallCheck(TFileCall::Find, s.Folder.c_str());
        const struct dirent* e = errno ? nullptr : ::readdir(s.Dir);
        if (!e) {
            SetLastError(errno ? ErrnoToWinError(errno) : ERROR_NO_MORE_FILES);
            return false;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!MaskMatches(s.Mask, e->d_name)) continue;
        FillFindData(s.Folder, e->d_name, s.UTF8, d);
        return true;
    }
}

// ---- Special folders ----

std::mutex SpecialLock;
std::map<std::pair<int32_t, int32_t>, std::string> SpecialRoots;

thread_local int32_t InOutRes = 0;

std::string WithTrailingBackslash(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    if (!s.empty() && s.back() != '\\') s += '\\';
    return s;
}

bool CheckOpen(TFileState mode) {
    if (mode == TFileState::Closed) {
        InOutRes = ioFileNotOpen;
        return false;
    }
    return true;
}

void SetResFromErrno() { InOutRes = static_cast<int32_t>(SetLastErrorFromErrno()); }

} // namespace

void InitFilesUnit() {
    struct sigaction old;
    if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGXFSZ, SIG_IGN);
}

// ---- Attributes and times ----

uint32_t GetFileAttributes(std::string_view Name, bool UTF8) {
    // The name as written first: one query when it exists.
    TOsPathBuffer buffer;
    std::string& os = buffer.Text();
    AssignExactOsFileName(os, Name, UTF8);
    struct stat lst, st;
    const auto query = [&] { return ::lstat(os.c_str(), &lst) == 0; };
    const bool asWritten = !Name.empty() && query();
    if (asWritten) NoteFoundAsWritten(os);
    if (!asWritten && (Name.empty() || !(RetryWithResolvedCase(os) && query()))) {
        if (Name.empty()) errno = ENOENT;
        SetLastErrorFromErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    uint32_t attr = 0;
    st = lst;
    if (S_ISLNK(lst.st_mode)) {
        attr |= faSymLink;
        if (::stat(os.c_str(), &st) != 0) return attr;
    }
    if (S_ISDIR(st.st_mode))
        attr |= faDirectory;
    else
        attr |= faArchive;
    if ((st.st_mode & S_IWUSR) == 0) attr |= faReadOnly;
    return attr;
}

namespace {

// The status of the file Name (not a folder); false with the last error set
// when there is none, and Tried (when given) set to the OS path last asked.
bool StatFileByName(std::string_view Name, bool UTF8, struct stat& st, std::string* Tried = nullptr) {
    // The name as given first: one query when its letter case is right,
    // which the callers that ask on every request rely on.
    TOsPathBuffer buffer;
    std::string& exact = buffer.Text();
    AssignExactOsFileName(exact, Name, UTF8);
    const bool direct = !Name.empty() && ::stat(exact.c_str(), &st) == 0;
    if (direct) NoteFoundAsWritten(exact);
    // Missing as written: only another letter case can be there, which the
    // resolution finds without asking again for the name as given.
    if (!direct && (Name.empty() || !RetryWithResolvedCase(exact) || ::stat(exact.c_str(), &st) != 0)) {
        if (Name.empty()) errno = ENOENT;
        SetLastErrorFromErrno();
        if (Tried) *Tried = exact;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        if (Tried) *Tried = exact;
        return false;
    }
    return true;
}

} // namespace

bool GetFileLastWriteTime(std::string_view Name, bool UTF8, TFileTime& LastWrite) {
    struct stat st;
    if (!StatFileByName(Name, UTF8, st)) return false;
    LastWrite = FromTimespec(st.st_mtim);
    return true;
}

namespace {
TFileChangeStamp StampOf(const struct stat& st) {
    TFileChangeStamp s;
    s.Device = static_cast<uint64_t>(st.st_dev);
    s.Inode = static_cast<uint64_t>(st.st_ino);
    s.Size = static_cast<uint64_t>(st.st_size);
    s.LastWrite = FromTimespec(st.st_mtim);
    s.Changed = FromTimespec(st.st_ctim);
    return s;
}
} // namespace

bool GetFileChangeStamp(std::string_view Name, bool UTF8, TFileChangeStamp& Stamp) {
    struct stat st;
    std::string os;
    if (!StatFileByName(Name, UTF8, st, &os)) {
        // A link to nothing (or to a folder) is not a missing name: what it
        // points to can turn into a file while its own folder stays as it is.
        struct stat lst;
        const uint32_t error = GetLastError();
        if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && !os.empty() &&
            ::lstat(os.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
            SetLastError(ERROR_CANT_RESOLVE_FILENAME);
        return false;
    }
    Stamp = StampOf(st);
    return true;
}

bool GetFolderChangeStamp(std::string_view Name, bool UTF8, TFileChangeStamp& Stamp) {
    TOsPathBuffer buffer;
    std::string& os = buffer.Text();
    AssignExactOsFileName(os, Name, UTF8);
    while (os.size() > 1 && os.back() == '/') os.pop_back();
    struct stat st;
    if (os.empty() || ::stat(os.c_str(), &st) != 0) return Fail();
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    Stamp = StampOf(st);
    return true;
}

bool FileStampShowsEveryChange(std::string_view Name, bool UTF8) {
    const std::string exact = ExactOsFileName(Name, UTF8);
    return StampsShowEveryChange(exact) || (!Name.empty() && StampsShowEveryChange(OsPath(Name, UTF8)));
}

bool StampProvesText(const TFileChangeStamp& Stamp, TFileTime Now, TFileTime Margin, std::string_view Name,
                     bool UTF8) {
    return Now >= Margin && Stamp.LastWrite <= Now - Margin && Stamp.Changed <= Now - Margin &&
           FileStampShowsEveryChange(Name, UTF8);
}

TFileTime GetSystemTimeAsFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return FromTimespec(ts);
}

TFileTime UnixNsToFileTime(int64_t UnixNs) {
    // INT64_MIN / 100 lies after 1601, so the sum stays positive.
    int64_t ticks = UnixNs / 100;
    if (UnixNs % 100 < 0) --ticks;
    return static_cast<TFileTime>(ticks + FileTimeUnixOffset);
}

int64_t FileTimeToUnixNs(TFileTime T) {
    const __int128 ns = (static_cast<__int128>(T) - FileTimeUnixOffset) * 100;
    if (ns > INT64_MAX) return INT64_MAX;
    if (ns < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(ns);
}

TFileTime UnixTimeToFileTime(int64_t Seconds, int64_t Nanoseconds) {
    constexpr __int128 MaxFileTime = INT64_MAX;
    __int128 ticks = (static_cast<__int128>(Seconds) + UnixEpochSeconds) * FileTimeTicksPerSecond;
    // Rounded down, like UnixNsToFileTime.
    ticks += Nanoseconds / 100 - (Nanoseconds % 100 < 0 ? 1 : 0);
    if (ticks < 0) return 0;
    if (ticks > MaxFileTime) return static_cast<TFileTime>(MaxFileTime);
    return static_cast<TFileTime>(ticks);
}

namespace {
// FileTimeToDosDateTime of a time in whole seconds since 1970.
int32_t UnixSecondsToDosDateTime(int64_t seconds) {
    const time_t secs = static_cast<time_t>(seconds);
    struct tm tm;
    if (!::localtime_r(&secs, &tm)) return -1;
    const int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return -1;
    const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) | (static_cast<uint32_t>(tm.tm_mon + 1) << 5) |
                          static_cast<uint32_t>(tm.tm_mday);
    // A leap second (:60, zones that count them) shows as :58.
    const uint32_t time = (static_cast<uint32_t>(tm.tm_hour) << 11) | (static_cast<uint32_t>(tm.tm_min) << 5) |
                          static_cast<uint32_t>(std::min(tm.tm_sec, 59) / 2);
    return static_cast<int32_t>((date << 16) | time);
}
} // namespace

int32_t FileTimeToDosDateTime(TFileTime T) {
    int64_t seconds = 0, nanoseconds = 0;
    FileTimeToUnixTime(T, seconds, nanoseconds);
    return UnixSecondsToDosDateTime(seconds);
}

bool GetFileLastWriteDosDateTime(std::string_view Name, bool UTF8, int32_t& DosDateTime) {
    struct stat st;
    if (!StatFileByName(Name, UTF8, st)) return false;
    // Within the FILETIME range a write time's whole seconds come back from
    // its FILETIME unchanged, and are converted without the round trip;
    // outside it the FILETIME, clamped, is converted as it stands.
    constexpr int64_t first = -UnixEpochSeconds;
    constexpr int64_t last = INT64_MAX / FileTimeTicksPerSecond - UnixEpochSeconds - 1;
    const int64_t seconds = st.st_mtim.tv_sec;
    DosDateTime = seconds >= first && seconds <= last ? UnixSecondsToDosDateTime(seconds)
                                                      : FileTimeToDosDateTime(FromTimespec(st.st_mtim));
    return true;
}

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);

// The wall clock's lead over T in seconds at the instant T; false when the
// C library cannot convert it. Taken from the fields, not tm_gmtoff, which
// leaves out the leap seconds a zone with them counts in T; a leap second
// (:60) reads as :59, so the wall time after it has one instant.
bool LocalOffsetAt(time_t T, int64_t& Offset) {
    struct tm tm;
    if (!::localtime_r(&T, &tm)) return false;
    const int64_t wall = DaysFromCivil(int64_t(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                         tm.tm_hour * 3600 + tm.tm_min * 60 + std::min(tm.tm_sec, 59);
    Offset = wall - static_cast<int64_t>(T);
    return true;
}

// localtime_r reads the zone once; mktime looked at TZ on every call, so a
// changed TZ is put in force here. With TZ set, tzset compares it with the
// zone in force and reads nothing while they agree (whoever put that zone
// in force); only an unset TZ makes it look at the zone's file each time,
// so that is done once until TZ is set again: a zone file replaced while
// the process runs is not noticed (localtime_r never noticed it either).
void FollowTZ() {
    static std::atomic<bool> unsetInForce{false};
    const bool set = std::getenv("TZ") != nullptr;
    if (!set && unsetInForce.load(std::memory_order_relaxed)) return;
    ::tzset();
    unsetInForce.store(!set, std::memory_order_relaxed);
}
} // namespace

bool DosDateTimeToFileTime(int32_t Dos, TFileTime& T) {
    const uint32_t v = static_cast<uint32_t>(Dos);
    const int day = v >> 16 & 31, month = v >> 21 & 15, year = static_cast<int>(v >> 25) + 1980;
    const int sec = (v & 31) * 2, min = v >> 5 & 63, hour = v >> 11 & 31;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    // The wall time read with the offsets in force around it, instead of
    // mktime, which looks at the zone's file on every call. Offsets lie
    // within a day of UTC, so any change of clocks that can touch this wall
    // time falls between the two instants a day and a quarter either side.
    // A time the change repeats takes the earlier instant, and a time it
    // skips is read with the offset before it: what mktime (tm_isdst -1)
    // gives after reading a time before the change. mktime's own answer for
    // those times followed the offset of its previous call.
    FollowTZ();
    const int64_t wall = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec;
    constexpr int64_t Reach = 30 * 3600;
    int64_t before = 0, after = 0;
    if (!LocalOffsetAt(static_cast<time_t>(wall - Reach), before) ||
        !LocalOffsetAt(static_cast<time_t>(wall + Reach), after))
        return false;
    int64_t t = wall - before, offset = 0;
    if (!LocalOffsetAt(static_cast<time_t>(t), offset)) return false;
    if (offset != before) {
        // Past the change, unless the change skips this time.
        const int64_t later = wall - after;
        if (!LocalOffsetAt(static_cast<time_t>(later), offset)) return false;
        if (offset == after) t = later;
    }
    T = UnixTimeToFileTime(t, 0);
    return true;
}

bool DosDateTimeExists(int32_t Dos) {
    TFileTime t = 0;
    return DosDateTimeToFileTime(Dos, t) && FileTimeToDosDateTime(t) == Dos;
}

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y = yoe + era * 400 + (m <= 2);
}
// Wall-clock seconds of a DOS date-time counted from 1970 as if no clock
// ever changed; false for an invalid value.
bool DosToWallSeconds(int32_t Dos, int64_t& Seconds) {
    TFileTime ignored = 0;
    if (!DosDateTimeToFileTime(Dos, ignored)) return false;
    const uint32_t v = static_cast<uint32_t>(Dos);
    const int64_t days = DaysFromCivil((v >> 25) + 1980, v >> 21 & 15, v >> 16 & 31);
    Seconds = days * 86400 + (v >> 11 & 31) * 3600 + (v >> 5 & 63) * 60 + (v & 31) * 2;
    return true;
}
int32_t WallSecondsToDos(int64_t Seconds) {
    int64_t y = 0, m = 0, d = 0;
    CivilFromDays(Seconds >= 0 ? Seconds / 86400 : (Seconds - 86399) / 86400, y, m, d);
    if (y < 1980 || y > 2107) return -1;
    const int64_t s = Seconds - DaysFromCivil(y, m, d) * 86400;
    const uint32_t date = static_cast<uint32_t>(((y - 1980) << 9) | (m << 5) | d);
    const uint32_t time = static_cast<uint32_t>(((s / 3600) << 11) | ((s / 60 % 60) << 5) | (s % 60 / 2));
    return static_cast<int32_t>((date << 16) | time);
}
} // namespace

int32_t AddDosDateTimeSeconds(int32_t Dos, int32_t Seconds) {
    int64_t wall = 0;
    if (!DosToWallSeconds(Dos, wall)) return -1;
    const int64_t step = Seconds < 2 ? 2 : Seconds / 2 * 2;
    // A change of clocks skips at most a day; beyond that the zone is broken.
    for (int64_t next = wall + step; next <= wall + step + 86400; next += 2) {
        const int32_t dos = WallSecondsToDos(next);
        if (dos == -1) return -1;
        if (DosDateTimeExists(dos)) return dos;
    }
    return -1;
}

namespace {
bool SetDescriptorWriteTime(int fd, TFileTime LastWrite) {
    int64_t seconds = 0, nanoseconds = 0;
    FileTimeToUnixTime(LastWrite, seconds, nanoseconds);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(nanoseconds);  // NOLINT: timespec's own type
    return ::futimens(fd, times) == 0 || Fail();
}
} // namespace

bool SetFileLastWriteTime(std::string_view Name, bool UTF8, TFileTime LastWrite) {
    std::string os;
    const int fd = OpenFileByName(Name, UTF8, O_RDWR, 0, os);
    if (fd < 0) return Fail();
    const bool ok = SetDescriptorWriteTime(fd, LastWrite);
    ::close(fd);
    return ok;
}

bool SetFileLastWriteTime(TFile& F, TFileTime LastWrite) {
    if (F.Handle < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return SetDescriptorWriteTime(F.Handle, LastWrite);
}

// ---- Searches ----

TFindHandle FindFirstFile(std::string_view Path, bool UTF8, TWin32FindData& Data) {
    // A name without wildcards that exists as written is the one entry it
    // names: one query instead of reading its folder.
    const std::string exact = ExactOsFileName(Path, UTF8);
    const size_t exactSlash = exact.rfind('/');
    const std::string exactName = exact.substr(exactSlash == std::string::npos ? 0 : exactSlash + 1);
    if (!exactName.empty() && exactName.find_first_of("*?") == std::string::npos && exactName != "." &&
        exactName != "..") {
        auto single = std::make_unique<TFindState>();
        single->Folder = exact.substr(0, exact.size() - exactName.size());
        single->UTF8 = UTF8;
        if (FillFindData(single->Folder, exactName.c_str(), UTF8, Data))
            return reinterpret_cast<TFindHandle>(single.release());
    }
    const std::string os = OsPath(Path, UTF8);
    const size_t slash = os.rfind('/');
    auto state = std::make_unique<TFindState>();
    state->Folder = slash == std::string::npos ? std::string() : os.substr(0, slash + 1);
    state->Mask = slash == std::string::npos ? os : os.substr(slash + 1);
    state->UTF8 = UTF8;
    if (state->Mask == "*.*") state->Mask = "*";
    if (state->Mask.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // The same for a name found in another case: the entry as on disk.
    if (state->Mask.find_first_of("*?") == std::string::npos && state->Mask != "." && state->Mask != ".." &&
        FillFindData(state->Folder, state->Mask.c_str(), UTF8, Data))
        return reinterpret_cast<TFindHandle>(state.release());
    int refused = ListStep(state->Folder, 0);
    if (!refused) refused = FileCallCheck(TFileCall::Find, state->Folder.c_str());
    if (refused) errno = refused;
    state->Dir = refused ? nullptr : ::opendir(state->Folder.empty() ? "." : state->Folder.c_str());
    if (!state->Dir) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWinError(errno));
        return 0;
    }
    if (!NextMatch(*state, Data)) {
        if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
        ::closedir(state->Dir);
        return 0;
    }
    return reinterpret_cast<TFindHandle>(state.release());
}

bool FindNextFile(TFindHandle Handle, TWin32FindData& Data) {
    if (Handle == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return NextMatch(*reinterpret_cast<TFindState*>(Handle), Data);
}

bool FindClose(TFindHandle Handle) {
    if (Handle == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    auto* state = reinterpret_cast<TFindState*>(Handle);
    if (state->Dir) ::closedir(state->Dir);
    delete state;
    return true;
}

namespace {
void FillSearchRec(TSearchRec& F) {
    const TWin32FindData& d = F.FindData;
    F.Attr = static_cast<int32_t>(d.dwFileAttributes);
    F.Size = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
    F.Time = FileTimeToDosDateTime(d.ftLastWriteTime);
    F.Name = d.cFileName;
}

// Skips entries that meet ExcludeAttr; 0 or the error code.
int32_t SkipExcluded(TSearchRec& F) {
    while ((static_cast<int32_t>(F.FindData.dwFileAttributes) & F.ExcludeAttr) != 0) {
        if (!FindNextFile(F.FindHandle, F.FindData)) return static_cast<int32_t>(GetLastError());
    }
    FillSearchRec(F);
    return 0;
}
} // namespace

int32_t FindFirst(std::string_view Path, int32_t Attr, TSearchRec& F, bool UTF8) {
    F.ExcludeAttr = ~Attr & (faHidden | faSysFile | faVolumeID | faDirectory);
    F.FindHandle = FindFirstFile(Path, UTF8, F.FindData);
    if (F.FindHandle == 0) return static_cast<int32_t>(GetLastError());
    const int32_t r = SkipExcluded(F);
    if (r != 0) {
        FindClose(F);
        return r == static_cast<int32_t>(ERROR_NO_MORE_FILES) ? static_cast<int32_t>(ERROR_FILE_NOT_FOUND) : r;
    }
    return 0;
}

int32_t FindNext(TSearchRec& F) {
    if (!FindNextFile(F.FindHandle, F.FindData)) return static_cast<int32_t>(GetLastError());
    return SkipExcluded(F);
}

void FindClose(TSearchRec& F) {
    if (F.FindHandle != 0) {
        FindClose(F.FindHandle);
        F.FindHandle = 0;
    }
}

// ---- File and folder operations ----

bool DeleteFile(std::string_view Name, bool UTF8) {
    const std::string os = OsPath(Name, UTF8);
    struct stat st;
    if (::lstat(os.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (const int e = FileCallCheck(TFileCall::Delete, os.c_str())) {
        errno = e;
        return Fail();
    }
    return ::unlink(os.c_str()) == 0 || Fail();
}

bool CreateDirectory(std::string_view Name, bool UTF8) {
    const std::string os = OsPath(Name, UTF8);
    if (const int e = FileCallCheck(TFileCall::MakeFolder, os.c_str())) {
        errno = e;
        return Fail();
    }
    return ::mkdir(os.c_str(), 0777) == 0 || Fail();
}

bool FlushFolder(std::string_view Name, bool UTF8) {
    std::string os = OsPath(Name, UTF8);
    while (os.size() > 1 && os.back() == '/') os.pop_back();
    return SyncPath(os, /*directory=*/true) || Fail();
}

bool RemoveDirectory(std::string_view Name, bool UTF8) {
    std::string os = OsPath(Name, UTF8);
    while (os.size() > 1 && os.back() == '/') os.pop_back();
    struct stat st;
    if (::lstat(os.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    return ::rmdir(os.c_str()) == 0 || Fail();
}

namespace {
std::atomic<TRenameHook> RenameHook{nullptr};

// The size a caller counts for an entry found by lstat: a file's length;
// -1 for a folder or a link. A link to a file once counted as a file of
// size 0, which no scan of the folder ever counted, so counts kept from
// the report drifted from the scan's by one file per link replaced.
int64_t CountedSize(const struct stat& lst) {
    if (S_ISDIR(lst.st_mode) || S_ISLNK(lst.st_mode)) return -1;
    return static_cast<int64_t>(lst.st_size);
}
} // namespace

bool MoveFileEx(std::string_view Source, std::string_view Dest, uint32_t Flags, bool UTF8) {
    TMoveReport report;
    return MoveFileEx(Source, Dest, Flags, UTF8, report);
}

bool MoveFileEx(std::string_view Source, std::string_view Dest, uint32_t Flags, bool UTF8, TMoveReport& Report) {
    Report = TMoveReport();
    if (Source.empty() || Dest.empty()) {
        errno = ENOENT;
        return Fail();
    }
    std::string src, dst;
    struct stat sst, dstLst;
    if (!LstatByName(Source, UTF8, src, sst)) return Fail();
    const bool replace = (Flags & MOVEFILE_REPLACE_EXISTING) != 0;
    const bool writeThrough = (Flags & MOVEFILE_WRITE_THROUGH) != 0;
    // The data reaches the disk before the name does: a power cut between
    // the two must not leave an empty file under the new name.
    if (writeThrough && S_ISREG(sst.st_mode) && !SyncPath(src, false)) return Fail();
    Report.Size = S_ISREG(sst.st_mode) ? static_cast<int64_t>(sst.st_size) : 0;
    bool dstThere = false, keepMode = false, renamed = false, modeChanged = false;
    struct stat dstSt;
    // A target found missing is taken only while it still is: one that
    // another process makes in between is looked up again, so the size
    // reported as replaced is the one this move replaced. The last try
    // replaces whatever is there, as a replacing move always did: a target
    // that keeps coming and going must not make the move fail, though one
    // made at that last moment goes uncounted.
    constexpr int Tries = 3;
    for (int attempt = 0; attempt < Tries && !renamed; ++attempt) {
        dstThere = attempt == 0 ? LstatByName(Dest, UTF8, dst, dstLst) : ::lstat(dst.c_str(), &dstLst) == 0;
        if (!replace && dstThere) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        Report.Replaced = dstThere ? CountedSize(dstLst) : -1;
        // A file that replaces another takes over its permissions, so a safe
        // save of a private file does not open it to others.
        dstSt = dstLst;
        keepMode = replace && S_ISREG(sst.st_mode) && dstThere &&
                   (!S_ISLNK(dstLst.st_mode) || ::stat(dst.c_str(), &dstSt) == 0) && S_ISREG(dstSt.st_mode) &&
                   (dstSt.st_mode & 07777) != (sst.st_mode & 07777);
        if (keepMode) modeChanged = ::chmod(src.c_str(), dstSt.st_mode & 07777) == 0 || modeChanged;
        if (const TRenameHook hook = RenameHook.load()) hook(src.c_str(), dst.c_str());
        renamed = RenameFile(src, dst, replace && (dstThere || attempt == Tries - 1));
        if (!renamed && !(replace && !dstThere && errno == EEXIST)) break;
    }
    if (renamed) {
        if (S_ISLNK(sst.st_mode)) {
            // A link counts as the folder it leads to, from where it now is.
            struct stat st;
            Report.Folder = ::stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            Report.Link = !Report.Folder;
        } else {
            Report.Folder = S_ISDIR(sst.st_mode);
        }
        if (writeThrough) {
            if (!SyncPath(ParentOf(dst), true)) return Fail();
            if (ParentOf(src) != ParentOf(dst) && !SyncPath(ParentOf(src), true)) return Fail();
        }
        return true;
    }
    // A source that stays keeps its own permissions: a private file whose
    // move failed is not left open to others.
    if (modeChanged) {
        const int e = errno;
        ::chmod(src.c_str(), sst.st_mode & 07777);
        errno = e;
    }
    if (errno != EXDEV || !(Flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(sst.st_mode)) return Fail();

    // Across file systems: a flushed copy beside the target, renamed over it
    // in one step, then the source goes. The copy's name is new to this call
    // (process and call number; O_EXCL refuses one that exists), so a move to
    // the same target on another thread or in another process never
    // deletes it or renames it away.
    static std::atomic<uint32_t> moveCount{0};
    std::string tmp;
    bool copied = false;
    for (int attempt = 0; attempt < 100 && !copied; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".~mv%d-%u", static_cast<int>(::getpid()),
                      static_cast<unsigned>(moveCount.fetch_add(1)));
        tmp = dst + suffix;
        copied = CopyToNewFile(src, tmp);
        if (!copied && errno != EEXIST) return Fail();
    }
    if (!copied) return Fail();
    // The target is looked at again once the copy is made: during the copy
    // it may have been made, removed, rewritten or turned into a link or a
    // folder, and the size reported as replaced and the permissions the
    // copy takes over are those of what it replaces now. A target found
    // missing is taken only while it still is, as above.
    bool placed = false;
    for (int attempt = 0; attempt < Tries && !placed; ++attempt) {
        dstThere = ::lstat(dst.c_str(), &dstLst) == 0;
        if (!replace && dstThere) {
            ::unlink(tmp.c_str());
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        Report.Replaced = dstThere ? CountedSize(dstLst) : -1;
        dstSt = dstLst;
        const bool keep = replace && dstThere &&
                          (!S_ISLNK(dstLst.st_mode) || ::stat(dst.c_str(), &dstSt) == 0) && S_ISREG(dstSt.st_mode);
        ::chmod(tmp.c_str(), (keep ? dstSt.st_mode : sst.st_mode) & 07777);
        placed = RenameFile(tmp, dst, replace && (dstThere || attempt == Tries - 1));
        if (placed || !(replace && !dstThere && errno == EEXIST)) break;
    }
    if (!placed) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return Fail();
    }
    // The source goes only once the target's new entry is on the disk.
    if (!SyncPath(ParentOf(dst), true)) return Fail();
    if (::unlink(src.c_str()) != 0) return Fail();
    if (writeThrough && !SyncPath(ParentOf(src), true)) return Fail();
    return true;
}

bool RenameToNewName(std::string_view Source, std::string_view Dest, bool UTF8) {
    if (Source.empty() || Dest.empty()) {
        errno = ENOENT;
        return Fail();
    }
    const std::string src = ExactOsFileName(Source, UTF8), dst = ExactOsFileName(Dest, UTF8);
    if (const TRenameHook hook = RenameHook.load()) hook(src.c_str(), dst.c_str());
    return RenameFile(src, dst, /*replace=*/false) || Fail();
}

void SetFlushHookForTesting(TFlushHook Hook) { FlushHook.store(Hook); }
void SetRenameHookForTesting(TRenameHook Hook) { RenameHook.store(Hook); }
void SetOpenHookForTesting(TOpenHook Hook) { OpenHook.store(Hook); }
void SetReadHookForTesting(TReadHook Hook) { ReadHook.store(Hook); }
void SetListHookForTesting(TListHook Hook) { ListHook.store(Hook); }

namespace {

// Creates the temporary file beside dst: dst + suffix, or, when that name is
// taken (a save in progress, a stale file, a planted link), a name made new
// with the process id and a call number. Never follows a link, never opens a
// file that exists. -1 with errno set on failure.
int CreateTemporary(const std::string& dst, std::string_view suffix, mode_t mode, std::string& tmp,
                    int dir = AT_FDCWD) {
    static std::atomic<uint32_t> tempCount{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = dst + std::string(suffix);
        if (attempt > 0)
            tmp += "." + std::to_string(::getpid()) + "." + std::to_string(tempCount.fetch_add(1));
        int fd;
        if (const int e = FileCallCheck(TFileCall::Open, tmp.c_str())) {
            errno = e;
            return -1;
        }
        do fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The one road of every safe write: a new temporary file beside Dest with
// the permissions the target will have, filled, flushed and closed, then
// renamed over Dest, then the folder flushed. The permissions are the
// target's when it exists, else Fallback's, else the default for new files.
// Without FlushFolder the folder is left to the caller's next flush of it.
template <typename TFill>
TSafeWriteResult SafeWrite(std::string_view Dest, std::string_view TempSuffix, bool UTF8, const struct stat* Fallback,
                           TFill&& Fill, bool FlushFolder = true) {
    // The target's stat tells as well that the name is there as written,
    // the usual case; only a name not found so is resolved as OsPath would.
    std::string dst = ExactOsFileName(Dest, UTF8);
    struct stat dstSt;
    bool dstThere = ::stat(dst.c_str(), &dstSt) == 0;
    if (dstThere) {
        NoteFoundAsWritten(dst);
    } else {
        dst = ResolveOsPathCase(dst);
        dstThere = ::stat(dst.c_str(), &dstSt) == 0;
    }
    const struct stat* modeFrom = nullptr;
    if (dstThere) {
        if (S_ISDIR(dstSt.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return TSafeWriteResult::Failed;
        }
        modeFrom = &dstSt;
    } else if (Fallback) {
        modeFrom = Fallback;
    }
    // Created no wider than the target will be; widened to exactly its
    // permissions only where the umask took bits away.
    const mode_t mode = modeFrom ? (modeFrom->st_mode & 07777) : 0666;
    std::string tmp;
    const int fd = CreateTemporary(dst, TempSuffix, mode & 0777, tmp);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return TSafeWriteResult::Failed;
        }
        Fail();
        return TSafeWriteResult::Failed;
    }
    bool ok = (!modeFrom || ::fchmod(fd, mode) == 0) && Fill(fd) && SyncDescriptor(fd, tmp, false);
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && (errno = FileCallCheck(TFileCall::Rename, dst.c_str())) != 0) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(tmp.c_str(), dst.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = e ? e : EIO;
        Fail();
        return TSafeWriteResult::Failed;
    }
    if (FlushFolder && !SyncPath(ParentOf(dst), true)) {
        Fail();
        return TSafeWriteResult::NotFlushed;
    }
    return TSafeWriteResult::Done;
}

} // namespace

TSafeWriteResult SafeReplaceFile(std::string_view Dest, std::string_view TempSuffix, std::string_view Data,
                                 bool UTF8, bool FlushFolder) {
    return SafeWrite(
        Dest, TempSuffix, UTF8, nullptr, [&](int fd) { return WriteAll(fd, Data.data(), Data.size()); }, FlushFolder);
}

TSafeWriteResult SafeReplaceFiles(const TSafeWritePart* Parts, size_t Count, std::string_view TempSuffix, bool UTF8,
                                  size_t& Renamed) {
    Renamed = 0;
    struct TPending {
        std::string Dst, Tmp;
        int Fd = -1;
    };
    std::vector<TPending> Files(Count);
    // Removes the temporary files not renamed yet; errno as the failure set it.
    const auto Abandon = [&](int e) {
        for (size_t i = Renamed; i < Count; ++i) {
            if (Files[i].Fd >= 0) ::close(Files[i].Fd);
            if (!Files[i].Tmp.empty()) ::unlink(Files[i].Tmp.c_str());
        }
        errno = e ? e : EIO;
        if (e == ENOENT || e == ENOTDIR)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            Fail();
        return TSafeWriteResult::Failed;
    };
    // Every file is written before any is flushed, so that the flushes find
    // the data of all of them on its way to the disk.
    for (size_t i = 0; i < Count; ++i) {
        TPending& F = Files[i];
        if (Parts[i].Dest.empty()) return Abandon(ENOENT);
        F.Dst = OsPath(Parts[i].Dest, UTF8);
        struct stat dstSt;
        const bool existing = ::stat(F.Dst.c_str(), &dstSt) == 0;
        if (existing && S_ISDIR(dstSt.st_mode)) {
            Abandon(0);
            SetLastError(ERROR_ACCESS_DENIED);
            return TSafeWriteResult::Failed;
        }
        const mode_t mode = existing ? (dstSt.st_mode & 07777) : 0666;
        F.Fd = CreateTemporary(F.Dst, TempSuffix, mode & 0777, F.Tmp);
        if (F.Fd < 0) {
            const int e = errno;
            F.Tmp.clear();
            return Abandon(e);
        }
        if ((existing && ::fchmod(F.Fd, mode) != 0) || !WriteAll(F.Fd, Parts[i].Data.data(), Parts[i].Data.size()))
            return Abandon(errno);
    }
    for (TPending& F : Files)
        if (!SyncDescriptor(F.Fd, F.Tmp, false)) return Abandon(errno);
    for (TPending& F : Files) {
        const int fd = F.Fd;
        F.Fd = -1;
        if (::close(fd) != 0) return Abandon(errno);
    }
    for (; Renamed < Count; ++Renamed)
        if ((errno = FileCallCheck(TFileCall::Rename, Files[Renamed].Dst.c_str())) != 0 ||
            ::rename(Files[Renamed].Tmp.c_str(), Files[Renamed].Dst.c_str()) != 0)
            return Abandon(errno);
    std::vector<std::string> Flushed;
    for (const TPending& F : Files) {
        const std::string parent = ParentOf(F.Dst);
        if (std::find(Flushed.begin(), Flushed.end(), parent) != Flushed.end()) continue;
        if (!SyncPath(parent, true)) {
            Fail();
            return TSafeWriteResult::NotFlushed;
        }
        Flushed.push_back(parent);
    }
    return TSafeWriteResult::Done;
}

TSafeWriteResult SafeCopyFile(std::string_view Source, std::string_view Dest, std::string_view TempSuffix,
                              bool UTF8) {
    const std::string src = OsPath(Source, UTF8);
    const int in = OpenNoIntr(src.c_str(), O_RDONLY);
    if (in < 0) {
        Fail();
        return TSafeWriteResult::Failed;
    }
    struct stat sst;
    if (::fstat(in, &sst) != 0 || S_ISDIR(sst.st_mode)) {
        if (S_ISDIR(sst.st_mode)) errno = EACCES;
        Fail();
        ::close(in);
        return TSafeWriteResult::Failed;
    }
    const TSafeWriteResult r = SafeWrite(Dest, TempSuffix, UTF8, &sst, [&](int fd) {
        std::vector<char> buf(1 << 17);
        for (;;) {
            const ssize_t n = ReadAll(in, buf.data(), buf.size());
            if (n < 0) return false;
            if (n == 0) break;
            if (!WriteAll(fd, buf.data(), static_cast<size_t>(n))) return false;
        }
        const struct timespec times[2] = {sst.st_atim, sst.st_mtim};
        return ::futimens(fd, times) == 0;
    });
    const uint32_t code = GetLastError();
    ::close(in);
    SetLastError(code);
    return r;
}

namespace {

// Mode 0 gives the permissions of any new file.
bool CreateExclusiveFile(std::string_view Dest, std::string_view Data, bool UTF8, mode_t Mode) {
    const std::string dst = OsPath(Dest, UTF8);
    std::string tmp;
    const int fd = CreateTemporary(dst, ".tmpnew", Mode ? Mode : 0666, tmp);
    if (fd < 0) return Fail();
    bool ok = (!Mode || ::fchmod(fd, Mode) == 0) && WriteAll(fd, Data.data(), Data.size()) &&
              SyncDescriptor(fd, tmp, false);
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    // link() never replaces: of two processes making the file at once, one wins.
    if (ok && (errno = FileCallCheck(TFileCall::Rename, dst.c_str())) != 0) {
        ok = false;
        e = errno;
    }
    if (ok && ::link(tmp.c_str(), dst.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    ::unlink(tmp.c_str());
    if (!ok) {
        if (e == EEXIST) {
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        errno = e ? e : EIO;
        return Fail();
    }
    if (!SyncPath(ParentOf(dst), true)) return Fail();
    return true;
}

} // namespace

bool CreatePrivateFile(std::string_view Dest, std::string_view Data, bool UTF8) {
    return CreateExclusiveFile(Dest, Data, UTF8, 0600);
}

bool CreateNewFile(std::string_view Dest, std::string_view Data, bool UTF8) {
    return CreateExclusiveFile(Dest, Data, UTF8, 0);
}

bool AppendToFileFlushed(std::string_view Name, std::string_view Data, int64_t Size, bool UTF8) {
    std::string os;
    const int fd = OpenFileByName(Name, UTF8, O_WRONLY | O_NOFOLLOW, 0, os);
    if (fd < 0) return Fail();
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (!S_ISREG(st.st_mode) || st.st_size != Size)) {
        ok = false;
        errno = EAGAIN;  // another writer got there first
    }
    // A file under another name too (a backup made of links) would change
    // there as well: only a rewrite under the one name leaves that alone.
    if (ok && st.st_nlink != 1) {
        ok = false;
        errno = EMLINK;
    }
    bool written = false;
    if (ok) {
        size_t done = 0;
        while (ok && done < Data.size()) {
            const int fault = FileCallCheck(TFileCall::Write, nullptr);
            if (fault) errno = fault;
            const ssize_t w =
                fault ? -1 : ::pwrite(fd, Data.data() + done, Data.size() - done, static_cast<off_t>(Size) + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                ok = false;
            } else {
                written = true;
                done += static_cast<size_t>(w);
            }
        }
        ok = ok && SyncDescriptor(fd, os, false);
    }
    int e = errno;
    // What reached the file of a failed append goes, so that no reader takes
    // a cut end for content.
    if (!ok && written && ::ftruncate(fd, static_cast<off_t>(Size)) == 0) SyncDescriptor(fd, os, false);
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok) return true;
    errno = e ? e : EIO;
    return Fail();
}

bool CopyFile(std::string_view Source, std::string_view Dest, bool FailIfExists, bool UTF8) {
    const std::string src = OsPath(Source, UTF8);
    const std::string dst = OsPath(Dest, UTF8);
    const int in = OpenNoIntr(src.c_str(), O_RDONLY);
    if (in < 0) return Fail();
    struct stat sst, dstSt;
    const bool statOk = ::fstat(in, &sst) == 0;
    if (!statOk || S_ISDIR(sst.st_mode)) {
        if (statOk) errno = EACCES;
        const int e = errno;
        ::close(in);
        errno = e;
        return Fail();
    }
    if (::stat(dst.c_str(), &dstSt) == 0) {
        if (FailIfExists) {
            ::close(in);
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
        if (dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino) {
            ::close(in);
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
    }
    const int out = OpenNoIntr(dst.c_str(), O_WRONLY | O_CREAT | (FailIfExists ? O_EXCL : O_TRUNC), 0666);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        errno = e;
        return Fail();
    }
    bool ok = CopyData(in, out, sst);
    int e = errno;
    if (::close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    ::close(in);
    if (!ok) {
        ::unlink(dst.c_str());
        errno = e;
        return Fail();
    }
    return true;
}

std::string GetFinalPathName(std::string_view Name, bool UTF8) {
    char* r = ::realpath(OsPath(Name, UTF8).c_str(), nullptr);
    if (!r) {
        SetLastErrorFromErrno();
        return std::string();
    }
    std::string final = InsideName(r, UTF8);
    std::free(r);
    return final;
}

bool IsSameFile(std::string_view A, std::string_view B, bool UTF8) {
    struct stat a, b;
    return ::stat(OsPath(A, UTF8).c_str(), &a) == 0 && ::stat(OsPath(B, UTF8).c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- Folders and volumes ----

std::string GetCurrentDirectory(bool UTF8) {
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) {
            SetLastErrorFromErrno();
            return std::string();
        }
        buf.resize(buf.size() * 2);
    }
    std::string s = InsideName(buf.data(), UTF8);
    while (s.size() > 1 && s.back() == '\\') s.pop_back();
    return s;
}

bool SetCurrentDirectory(std::string_view Name, bool UTF8) {
    const std::string os = OsPath(Name, UTF8);
    return (!os.empty() && ::chdir(os.c_str()) == 0) || Fail();
}

bool GetDiskFreeSpaceEx(std::string_view Path, bool UTF8, int64_t& FreeAvailable, int64_t& Total, int64_t& Free) {
    FreeAvailable = Total = Free = 0;
    const std::string os = OsPath(Path, UTF8);
    struct statvfs v;
    if (os.empty() || ::statvfs(os.c_str(), &v) != 0) {
        if (os.empty()) errno = ENOENT;
        return Fail();
    }
    const int64_t unit = static_cast<int64_t>(v.f_frsize ? v.f_frsize : v.f_bsize);
    Total = static_cast<int64_t>(v.f_blocks) * unit;
    Free = static_cast<int64_t>(v.f_bfree) * unit;
    FreeAvailable = static_cast<int64_t>(v.f_bavail) * unit;
    return true;
}

std::string GetSpecialFolderPath(int32_t Kind, int32_t FolderId, bool UTF8) {
    std::string root;
    {
        std::lock_guard<std::mutex> guard(SpecialLock);
        auto it = SpecialRoots.find({Kind, Kind == 3 ? FolderId : 0});
        if (it != SpecialRoots.end()) root = it->second;
    }
    if (root.empty() && Kind == 0) {
        const char* env = std::getenv("TMPDIR");
        root = (env && *env) ? env : "/tmp";
    }
    if (root.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::string();
    }
    return WithTrailingBackslash(UTF8 ? root : Utf8ToAnsi(root));
}

void SetSpecialFolderRoot(int32_t Kind, int32_t FolderId, std::string_view Path) {
    std::lock_guard<std::mutex> guard(SpecialLock);
    const auto key = std::make_pair(Kind, Kind == 3 ? FolderId : 0);
    if (Path.empty())
        SpecialRoots.erase(key);
    else
        SpecialRoots[key] = std::string(Path);
}

// ---- In/out result ----

int32_t IOResult() {
    const int32_t r = InOutRes;
    InOutRes = 0;
    return r;
}

int32_t PeekInOutRes() { return InOutRes; }
void SetInOutRes(int32_t Code) { InOutRes = Code; }

std::string InOutErrorText(int32_t Code) {
    switch (Code) {
    case ioReadBeyondEnd: return "Read beyond end of file";
    case ioDiskFull: return "Disk full";
    case ioFileNotAssigned: return "File not assigned";
    case ioFileNotOpen: return "File not open";
    case ioNotOpenForInput: return "File not open for input";
    case ioNotOpenForOutput: return "File not open for output";
    default: return SysErrorMessage(static_cast<uint32_t>(Code));
    }
}

void RaiseInOutError(int32_t Code) { throw EInOutError(Code, InOutErrorText(Code)); }

void InOutCheck() {
    const int32_t r = InOutRes;
    if (r != 0) {
        InOutRes = 0;
        RaiseInOutError(r);
    }
}

// ---- Untyped files ----

namespace {

void ResetReadAhead(TFile& F) {
    F.Ahead.reset();
    F.AheadCapacity = F.AheadLength = F.AheadAt = 0;
    F.AheadOffset = 0;
}

// Drops what was read ahead and puts the file's offset back at the position;
// false, with the in/out result set, when that fails.
bool LeaveReadAhead(TFile& F) {
    if (F.AheadAt == F.AheadLength) {
        F.AheadOffset += F.AheadLength;
        F.AheadLength = F.AheadAt = 0;
        return true;
    }
    const int64_t pos = F.AheadOffset + F.AheadAt;
    F.AheadOffset = pos;
    F.AheadLength = F.AheadAt = 0;
    if (::lseek(F.Handle, static_cast<off_t>(pos), SEEK_SET) < 0) {
        SetResFromErrno();
        return false;
    }
    return true;
}

// BlockRead's byte transfer through the read-ahead: the bytes moved, -1 on
// failure (errno set).
ssize_t ReadThroughAhead(TFile& F, char* Buffer, size_t Bytes) {
    size_t done = 0;
    for (;;) {
        const size_t have = static_cast<size_t>(F.AheadLength - F.AheadAt);
        const size_t take = std::min(have, Bytes - done);
        if (take > 0) {
            std::memcpy(Buffer + done, F.Ahead.get() + F.AheadAt, take);
            F.AheadAt += static_cast<int32_t>(take);
            done += take;
        }
        if (done == Bytes) return static_cast<ssize_t>(done);
        // Empty now: its bytes lie behind the offset.
        F.AheadOffset += F.AheadLength;
        F.AheadLength = F.AheadAt = 0;
        const size_t rest = Bytes - done;
        if (rest >= static_cast<size_t>(F.AheadCapacity)) {
            const ssize_t r = ReadAll(F.Handle, Buffer + done, rest, &F);
            if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
            F.AheadOffset += r;
            return static_cast<ssize_t>(done + static_cast<size_t>(r));
        }
        const ssize_t r = ReadAll(F.Handle, F.Ahead.get(), static_cast<size_t>(F.AheadCapacity), &F);
        if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (r == 0) return static_cast<ssize_t>(done);
        F.AheadLength = static_cast<int32_t>(r);
    }
}

} // namespace


TFile::~TFile() {
    if (Handle >= 0) ::close(Handle);
}

void AssignFile(TFile& F, std::string_view Name, bool UTF8) {
    if (F.Handle >= 0) ::close(F.Handle);
    F.Handle = -1;
    F.Mode = TFileState::Closed;
    F.SizeAtOpen = -1;
    ResetReadAhead(F);
    F.Name.assign(Name);
    F.UTF8 = UTF8;
}

namespace {
void OpenUntyped(TFile& F, int32_t RecSize, int flags, TFileState state, bool query = true) {
    ResetReadAhead(F);
    if (F.Handle >= 0) {
        ::close(F.Handle);
        F.Handle = -1;
        F.Mode = TFileState::Closed;
        F.SizeAtOpen = -1;
    }
    if (RecSize <= 0) {
        InOutRes = static_cast<int32_t>(ERROR_INVALID_PARAMETER);
        return;
    }
    if (F.Name.empty()) {
        InOutRes = static_cast<int32_t>(ERROR_FILE_NOT_FOUND);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return;
    }
    if (const TOpenHook hook = OpenHook.load()) {
        if (const int e = hook(OsPath(F.Name, F.UTF8).c_str(), (flags & O_CREAT) != 0)) {
            errno = e;
            SetResFromErrno();
            return;
        }
    }
    std::string os;
    const int fd = OpenFileByName(F.Name, F.UTF8, flags, 0666, os);
    if (fd < 0) {
        SetResFromErrno();
        return;
    }
    F.Handle = fd;
    F.RecSize = RecSize;
    F.Mode = state;
    // A folder opens only read-only; a file just truncated is empty. Only
    // other opens need the query.
    if ((flags & O_ACCMODE) != O_RDONLY && (flags & O_TRUNC)) {
        F.SizeAtOpen = 0;
        return;
    }
    if (!query) return;
    struct stat st;
    const bool statOk = ::fstat(fd, &st) == 0;
    if (statOk && S_ISDIR(st.st_mode)) {
        ::close(fd);
        F.Handle = -1;
        F.Mode = TFileState::Closed;
        SetLastError(ERROR_ACCESS_DENIED);
        InOutRes = static_cast<int32_t>(ERROR_ACCESS_DENIED);
        return;
    }
    F.SizeAtOpen = statOk ? static_cast<int64_t>(st.st_size) : -1;
}
} // namespace

void Reset(TFile& F, int32_t RecSize, int32_t Mode) {
    switch (Mode & 3) {
    case 0: OpenUntyped(F, RecSize, O_RDONLY, TFileState::Input); break;
    case 1: OpenUntyped(F, RecSize, O_WRONLY, TFileState::Output); break;
    default: OpenUntyped(F, RecSize, O_RDWR, TFileState::InOut); break;
    }
}

void ResetUnqueried(TFile& F, int32_t RecSize) { OpenUntyped(F, RecSize, O_RDONLY, TFileState::Input, false); }

void Rewrite(TFile& F, int32_t RecSize) {
    OpenUntyped(F, RecSize, O_RDWR | O_CREAT | O_TRUNC, TFileState::InOut);
}

void ResetForAppend(TFile& F, int32_t RecSize) {
    OpenUntyped(F, RecSize, O_WRONLY | O_CREAT | O_APPEND, TFileState::Output);
}

void BlockRead(TFile& F, void* Buffer, int32_t Count, int32_t* Done) {
    if (Done) *Done = 0;
    if (!CheckOpen(F.Mode)) return;
    if (F.Mode == TFileState::Output) {
        InOutRes = static_cast<int32_t>(ERROR_ACCESS_DENIED);
        return;
    }
    if (Count <= 0) return;
    const size_t bytes = static_cast<size_t>(Count) * static_cast<size_t>(F.RecSize);
    const ssize_t r = F.Ahead ? ReadThroughAhead(F, static_cast<char*>(Buffer), bytes)
                              : ReadAll(F.Handle, static_cast<char*>(Buffer), bytes, &F);
    if (r < 0) {
        SetResFromErrno();
        return;
    }
    const int32_t recs = static_cast<int32_t>(static_cast<size_t>(r) / static_cast<size_t>(F.RecSize));
    if (Done)
        *Done = recs;
    else if (recs < Count)
        InOutRes = ioReadBeyondEnd;
}

int32_t BlockReadOnce(TFile& F, void* Buffer, int32_t Count) {
    if (!CheckOpen(F.Mode)) return -1;
    if (F.Mode == TFileState::Output) {
        InOutRes = static_cast<int32_t>(ERROR_ACCESS_DENIED);
        return -1;
    }
    if (Count <= 0) return 0;
    if (F.Ahead && !LeaveReadAhead(F)) return -1;
    const size_t bytes = static_cast<size_t>(Count) * static_cast<size_t>(F.RecSize);
    ssize_t r;
    do {
        r = ReadOnce(&F, F.Handle, static_cast<char*>(Buffer), bytes);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        SetResFromErrno();
        return -1;
    }
    if (F.Ahead) F.AheadOffset += r;
    return static_cast<int32_t>(static_cast<size_t>(r) / static_cast<size_t>(F.RecSize));
}

void BlockWrite(TFile& F, const void* Buffer, int32_t Count, int32_t* Done) {
    if (Done) *Done = 0;
    if (!CheckOpen(F.Mode)) return;
    if (F.Mode == TFileState::Input) {
        InOutRes = static_cast<int32_t>(ERROR_ACCESS_DENIED);
        return;
    }
    if (Count <= 0) return;
    if (F.Ahead && !LeaveReadAhead(F)) return;
    const size_t bytes = static_cast<size_t>(Count) * static_cast<size_t>(F.RecSize);
    size_t written = 0;
    const bool allWritten = WriteAll(F.Handle, static_cast<const char*>(Buffer), bytes, &written);
    if (F.Ahead) F.AheadOffset += static_cast<int64_t>(written);
    if (!allWritten) {
        if (IsWriteFull(errno)) {
            SetLastError(ERROR_DISK_FULL);
            if (written == 0 || !Done) InOutRes = ioDiskFull;
        } else {
            SetResFromErrno();
        }
        if (written == 0) return;
    }
    const int32_t recs = static_cast<int32_t>(written / static_cast<size_t>(F.RecSize));
    if (Done)
        *Done = recs;
    else if (recs < Count)
        InOutRes = ioDiskFull;
}

int64_t FileSize(TFile& F) {
    if (!CheckOpen(F.Mode)) return -1;
    struct stat st;
    if (::fstat(F.Handle, &st) != 0) {
        SetResFromErrno();
        return -1;
    }
    return static_cast<int64_t>(st.st_size) / F.RecSize;
}

void SetReadAhead(TFile& F, int32_t Bytes) {
    if (!CheckOpen(F.Mode)) return;
    int64_t pos;
    if (F.Ahead) {
        if (!LeaveReadAhead(F)) return;
        pos = F.AheadOffset;
    } else {
        const off_t p = ::lseek(F.Handle, 0, SEEK_CUR);
        if (p < 0) {
            SetResFromErrno();
            return;
        }
        pos = static_cast<int64_t>(p);
    }
    ResetReadAhead(F);
    // A file opened to append writes at the end wherever its offset stands.
    if (Bytes <= 0 || F.Mode == TFileState::Output) return;
    F.Ahead.reset(new char[static_cast<size_t>(Bytes)]);
    F.AheadCapacity = Bytes;
    F.AheadOffset = pos;
}

int64_t FilePos(TFile& F) {
    if (!CheckOpen(F.Mode)) return -1;
    if (F.Ahead) return (F.AheadOffset + F.AheadAt) / F.RecSize;
    const off_t p = ::lseek(F.Handle, 0, SEEK_CUR);
    if (p < 0) {
        SetResFromErrno();
        return -1;
    }
    return static_cast<int64_t>(p) / F.RecSize;
}

void Seek(TFile& F, int64_t RecNo) {
    if (!CheckOpen(F.Mode)) return;
    if (RecNo < 0 || RecNo > INT64_MAX / F.RecSize) {
        InOutRes = 131;  // ERROR_NEGATIVE_SEEK
        return;
    }
    const int64_t to = RecNo * F.RecSize;
    if (F.Ahead && to >= F.AheadOffset && to <= F.AheadOffset + F.AheadLength) {
        F.AheadAt = static_cast<int32_t>(to - F.AheadOffset);
        return;
    }
    if (::lseek(F.Handle, static_cast<off_t>(to), SEEK_SET) < 0) {
        SetResFromErrno();
        return;
    }
    if (F.Ahead) {
        F.AheadOffset = to;
        F.AheadLength = F.AheadAt = 0;
    }
}

bool Eof(TFile& F) {
    const int64_t pos = FilePos(F);
    if (pos < 0) return true;
    const int64_t size = FileSize(F);
    return size < 0 || pos >= size;
}

void Truncate(TFile& F) {
    if (!CheckOpen(F.Mode)) return;
    if (F.Ahead && !LeaveReadAhead(F)) return;
    const off_t p = ::lseek(F.Handle, 0, SEEK_CUR);
    if (p < 0 || ::ftruncate(F.Handle, p) != 0) SetResFromErrno();
}

bool FlushFileBuffers(TFile& F) {
    if (F.Handle < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (const int e = FileCallCheck(TFileCall::Flush, F.Name.c_str())) {
        errno = e;
        return Fail();
    }
    return ::fsync(F.Handle) == 0 || Fail();
}

bool FlushFileBuffers(TFileStream& Stream) {
    if (Stream.Handle() < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return SyncDescriptor(Stream.Handle(), Stream.OsPath(), /*directory=*/false) || Fail();
}

void CloseFile(TFile& F) {
    if (F.Mode == TFileState::Closed || F.Handle < 0) {
        InOutRes = ioFileNotOpen;
        return;
    }
    const int r = ::close(F.Handle);
    F.Handle = -1;
    F.Mode = TFileState::Closed;
    F.SizeAtOpen = -1;
    ResetReadAhead(F);
    if (r != 0) SetResFromErrno();
}

// ---- Text files ----

namespace {
constexpr size_t TextBufSize = 4096;

bool FlushText(TTextFile& T) {
    if (T.Mode != TFileState::Output || T.Buffer.empty()) return true;
    size_t done = 0;
    const bool ok = WriteAll(T.Handle, T.Buffer.data(), T.Buffer.size(), &done);
    if (!ok) {
        if (IsWriteFull(errno)) {
            SetLastError(ERROR_DISK_FULL);
            InOutRes = ioDiskFull;
        } else {
            SetResFromErrno();
        }
    }
    T.Buffer.clear();
    return ok;
}

bool OpenText(TTextFile& T, int flags, TFileState state) {
    if (T.Handle >= 0) CloseFile(T);
    if (T.Name.empty()) {
        InOutRes = static_cast<int32_t>(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const std::string os = OsPath(T.Name, T.UTF8);
    const int fd = OpenNoIntr(os.c_str(), flags);
    if (fd < 0) {
        SetResFromErrno();
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        InOutRes = static_cast<int32_t>(ERROR_ACCESS_DENIED);
        return false;
    }
    T.Handle = fd;
    T.Mode = state;
    T.Buffer.clear();
    T.BufPos = 0;
    return true;
}

// Makes at least one unread byte available; false at the end or on error.
bool FillText(TTextFile& T) {
    if (T.BufPos < T.Buffer.size()) return true;
    T.Buffer.resize(TextBufSize);
    T.BufPos = 0;
    size_t bytes = TextBufSize;
    int hookError = FileCallCheck(TFileCall::Read, nullptr);
    if (const TReadHook hook = ReadHook.load(); hook && hookError == 0) {
        const off_t at = ::lseek(T.Handle, 0, SEEK_CUR);
        hookError = hook(OsPath(T.Name, T.UTF8).c_str(), static_cast<int64_t>(at), bytes);
        bytes = std::min(bytes, TextBufSize);
    }
    ssize_t r = -1;
    if (hookError != 0) {
        errno = hookError;
    } else {
        do r = ::read(T.Handle, T.Buffer.data(), bytes);
        while (r < 0 && errno == EINTR);
    }
    if (r < 0) {
        SetResFromErrno();
        r = 0;
    }
    T.Buffer.resize(static_cast<size_t>(r));
    return r > 0;
}
} // namespace

TTextFile::TTextFile() = default;

TTextFile::~TTextFile() {
    if (Handle >= 0) {
        if (Mode == TFileState::Output && !Buffer.empty()) WriteAll(Handle, Buffer.data(), Buffer.size());
        ::close(Handle);
    }
}

void AssignFile(TTextFile& T, std::string_view Name, bool UTF8) {
    if (T.Handle >= 0) ::close(T.Handle);
    T.Handle = -1;
    T.Mode = TFileState::Closed;
    T.Buffer.clear();
    T.BufPos = 0;
    T.Name.assign(Name);
    T.UTF8 = UTF8;
}

void Reset(TTextFile& T) { OpenText(T, O_RDONLY, TFileState::Input); }

void Rewrite(TTextFile& T) { OpenText(T, O_WRONLY | O_CREAT | O_TRUNC, TFileState::Output); }

void Append(TTextFile& T, bool CutCtrlZ) {
    if (!OpenText(T, O_RDWR, TFileState::Output)) return;
    off_t end = ::lseek(T.Handle, 0, SEEK_END);
    if (end > 0 && CutCtrlZ) {
        const off_t from = end > 128 ? end - 128 : 0;
        char tail[128];
        const ssize_t n = ::pread(T.Handle, tail, static_cast<size_t>(end - from), from);
        for (ssize_t i = 0; i < n; ++i) {
            if (tail[i] == 26) {
                end = from + i;
                if (::ftruncate(T.Handle, end) != 0) SetResFromErrno();
                break;
            }
        }
    }
    if (::lseek(T.Handle, end, SEEK_SET) < 0) SetResFromErrno();
}

void Write(TTextFile& T, std::string_view S) {
    if (!CheckOpen(T.Mode)) return;
    if (T.Mode != TFileState::Output) {
        InOutRes = ioNotOpenForOutput;
        return;
    }
    T.Buffer.append(S);
    if (T.Buffer.size() >= TextBufSize) FlushText(T);
}

void Writeln(TTextFile& T, std::string_view S) {
    Write(T, S);
    Write(T, "\r\n");
}

bool WriteDirect(TTextFile& T, std::string_view S) {
    if (!CheckOpen(T.Mode)) return false;
    if (T.Mode != TFileState::Output) {
        InOutRes = ioNotOpenForOutput;
        return false;
    }
    if (WriteAll(T.Handle, S.data(), S.size())) return true;
    SetLastErrorFromErrno();
    return false;
}

void Readln(TTextFile& T, std::string& S) {
    S.clear();
    if (!CheckOpen(T.Mode)) return;
    if (T.Mode != TFileState::Input) {
        InOutRes = ioNotOpenForInput;
        return;
    }
    while (FillText(T)) {
        const size_t start = T.BufPos;
        size_t i = start;
        while (i < T.Buffer.size() && T.Buffer[i] != '\r' && T.Buffer[i] != '\n') ++i;
        S.append(T.Buffer, start, i - start);
        T.BufPos = i;
        if (i < T.Buffer.size()) {
            const char c = T.Buffer[T.BufPos++];
            if (c == '\r' && FillText(T) && T.Buffer[T.BufPos] == '\n') ++T.BufPos;
            return;
        }
    }
}

bool Eof(TTextFile& T) {
    if (T.Mode == TFileState::Closed) {
        InOutRes = ioFileNotOpen;
        return true;
    }
    if (T.Mode != TFileState::Input) return true;
    return !FillText(T);
}

void Flush(TTextFile& T) {
    if (!CheckOpen(T.Mode)) return;
    if (T.Mode != TFileState::Output) {
        InOutRes = ioNotOpenForOutput;
        return;
    }
    FlushText(T);
}

void CloseFile(TTextFile& T) {
    if (T.Mode == TFileState::Closed || T.Handle < 0) {
        InOutRes = ioFileNotOpen;
        return;
    }
    FlushText(T);
    const int r = ::close(T.Handle);
    T.Handle = -1;
    T.Mode = TFileState::Closed;
    T.Buffer.clear();
    T.BufPos = 0;
    if (r != 0) SetResFromErrno();
}

// ---- Files below a root ----

namespace {

std::atomic<TBeneathHook> BeneathHook{nullptr};

// A descriptor, closed when it goes.
struct TFd {
    int Fd = -1;
    explicit TFd(int fd = -1) : Fd(fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    void Reset(int fd) {
        if (Fd >= 0) ::close(Fd);
        Fd = fd;
    }
};

int OpenAtNoIntr(int dir, const char* name, int flags, mode_t mode = 0) {
    if (const int e = FileCallCheck(TFileCall::Open, name)) {
        errno = e;
        return -1;
    }
    int fd;
    do fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Rel's names; false for an absolute Rel or an empty, "." or ".." part, or
// one holding a NUL.
bool SplitBeneath(std::string_view Rel, std::vector<std::string>& Names) {
    Names.clear();
    if (Rel.empty() || Rel[0] == '\\' || Rel[0] == '/' || (Rel.size() >= 2 && Rel[1] == ':')) return false;
    for (size_t start = 0; start <= Rel.size();) {
        size_t end = Rel.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = Rel.size();
        const std::string_view part = Rel.substr(start, end - start);
        // A NUL would end the name the OS is given early.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        Names.emplace_back(part);
        start = end + 1;
    }
    return true;
}

// The entry of the open folder Dir named Name, else one named so in another
// ASCII letter case, else Name.
std::string NameAt(int Dir, const std::string& Name) {
    struct stat st;
    if (::fstatat(Dir, Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return Name;
    const int d = OpenAtNoIntr(Dir, ".", O_RDONLY | O_DIRECTORY);
    if (d < 0) return Name;
    DIR* listing = ::fdopendir(d);
    if (!listing) {
        ::close(d);
        return Name;
    }
    std::string found = Name;
    while (const dirent* e = ::readdir(listing))
        if (::strcasecmp(e->d_name, Name.c_str()) == 0) {
            found = e->d_name;
            break;
        }
    ::closedir(listing);
    return found;
}

// A failed call below a root: a missing folder answers as a safe write's
// does, anything else by its errno (ELOOP: a link on the way).
void FailBeneath() {
    if (errno == ENOENT || errno == ENOTDIR)
        SetLastError(ERROR_PATH_NOT_FOUND);
    else
        SetLastErrorFromErrno();
}

// An open root and the folder of a file below it.
struct TBeneathPlace {
    TFd Root, Dir;
    std::string Name;    // the file's entry in Dir
    std::string OsDir;   // Dir's OS path, for the hooks
};

// Opens Root and the folder of Rel below it (Rel itself with Whole, Name
// then empty), never following a link below Root; false with the last error
// set.
bool OpenBeneath(std::string_view Root, std::string_view Rel, const TBeneathFolders& Folders,
                 TBeneathPlace& Place, bool Whole = false) {
    std::vector<std::string> names;
    if (!SplitBeneath(Rel, names)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::string osRoot = OsPath(Root, true);
    while (osRoot.size() > 1 && osRoot.back() == '/') osRoot.pop_back();
    Place.Root.Reset(OpenNoIntr(osRoot.c_str(), O_RDONLY | O_DIRECTORY));
    if (Place.Root.Fd < 0) {
        FailBeneath();
        return false;
    }
    if (const TBeneathHook hook = BeneathHook.load()) hook(Rel);
    const size_t count = Whole ? names.size() : names.size() - 1;
    Place.OsDir = osRoot;
    std::string joined;
    for (size_t i = 0; i < count; ++i) joined += (i ? "/" : "") + names[i];
    // The kernel walks the names itself where it can; a missing name (of
    // another letter case, or to be made) is left to the walk below, as is
    // a kernel without openat2 or a system-call filter refusing it (EPERM:
    // a container's, which opening a folder to read never answers
    // otherwise) and a last folder that is no folder (a link there answers
    // ENOTDIR, which the walk tells apart).
    int fd = -1;
    if (count == 0) {
        fd = ::fcntl(Place.Root.Fd, F_DUPFD_CLOEXEC, 0);
    } else {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        do fd = static_cast<int>(::syscall(SYS_openat2, Place.Root.Fd, joined.c_str(), &how, sizeof how));
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != ENOSYS && errno != EPERM && errno != ENOENT && errno != ENOTDIR && errno != EAGAIN) {
            FailBeneath();
            return false;
        }
    }
    if (fd >= 0) {
        Place.Dir.Reset(fd);
        if (count > 0) Place.OsDir += "/" + joined;
    } else {
        // Name by name, each opened without following a link.
        Place.Dir.Reset(::fcntl(Place.Root.Fd, F_DUPFD_CLOEXEC, 0));
        std::string inside(Root);
        while (!inside.empty() && (inside.back() == '\\' || inside.back() == '/')) inside.pop_back();
        for (size_t i = 0; i < count && Place.Dir.Fd >= 0; ++i) {
            const std::string name = NameAt(Place.Dir.Fd, names[i]);
            int next = OpenAtNoIntr(Place.Dir.Fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (next < 0 && errno == ENOENT && Folders.MakeFolders) {
                if ((errno = FileCallCheck(TFileCall::MakeFolder, name.c_str())) == 0 &&
                    ::mkdirat(Place.Dir.Fd, name.c_str(), 0777) == 0) {
                    if (Folders.Made) Folders.Made(inside + "\\" + name, Folders.Context);
                } else if (errno != EEXIST) {
                    FailBeneath();
                    return false;
                }
                next = OpenAtNoIntr(Place.Dir.Fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            }
            if (next < 0) {
                struct stat st;
                if (errno == ENOTDIR && ::fstatat(Place.Dir.Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    errno = ELOOP;
                FailBeneath();
                return false;
            }
            Place.Dir.Reset(next);
            inside += "\\" + name;
            Place.OsDir += "/" + name;
        }
        if (Place.Dir.Fd < 0) {
            FailBeneath();
            return false;
        }
    }
    if (!Whole) Place.Name = NameAt(Place.Dir.Fd, names.back());
    return true;
}

// SafeWrite in the open folder Place.Dir.
// Without Replace, the file takes its name only while nothing holds it.
template <typename TFill>
TSafeWriteResult SafeWriteBeneath(TBeneathPlace& Place, std::string_view TempSuffix, const struct stat* Fallback,
                                  TFill&& Fill, bool Replace = true) {
    const int dir = Place.Dir.Fd;
    struct stat dstSt;
    const bool dstThere = ::fstatat(dir, Place.Name.c_str(), &dstSt, AT_SYMLINK_NOFOLLOW) == 0;
    if (dstThere && S_ISDIR(dstSt.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return TSafeWriteResult::Failed;
    }
    const struct stat* modeFrom = dstThere && S_ISREG(dstSt.st_mode) ? &dstSt : Fallback;
    const mode_t mode = modeFrom ? (modeFrom->st_mode & 07777) : 0666;
    std::string tmp;
    const int fd = CreateTemporary(Place.Name, TempSuffix, mode & 0777, tmp, dir);
    if (fd < 0) {
        FailBeneath();
        return TSafeWriteResult::Failed;
    }
    bool ok = (!modeFrom || ::fchmod(fd, mode) == 0) && Fill(fd) && SyncDescriptor(fd, Place.OsDir + "/" + tmp, false);
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && (errno = FileCallCheck(TFileCall::Rename, Place.Name.c_str())) != 0) {
        ok = false;
        e = errno;
    }
    if (ok && !RenameAt(dir, tmp, dir, Place.Name, Replace)) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlinkat(dir, tmp.c_str(), 0);
        errno = e ? e : EIO;
        Fail();
        return TSafeWriteResult::Failed;
    }
    if (!SyncDescriptor(dir, Place.OsDir, true)) {
        Fail();
        return TSafeWriteResult::NotFlushed;
    }
    return TSafeWriteResult::Done;
}

} // namespace

void SetBeneathHookForTesting(TBeneathHook Hook) { BeneathHook.store(Hook); }

TSafeWriteResult SafeReplaceFileBeneath(std::string_view Root, std::string_view Rel, std::string_view TempSuffix,
                                        std::string_view Data, const TBeneathFolders& Folders) {
    TBeneathPlace place;
    if (!OpenBeneath(Root, Rel, Folders, place)) return TSafeWriteResult::Failed;
    return SafeWriteBeneath(place, TempSuffix, nullptr, [&](int fd) { return WriteAll(fd, Data.data(), Data.size()); });
}

bool ForceFoldersBeneath(std::string_view Root, std::string_view Rel, const TBeneathFolders& Folders) {
    TBeneathPlace place;
    return OpenBeneath(Root, Rel, Folders, place, /*Whole=*/true);
}

bool DeleteFileBeneath(std::string_view Root, std::string_view Rel, int64_t& Size) {
    Size = -1;
    TBeneathPlace place;
    if (!OpenBeneath(Root, Rel, {}, place)) return false;
    struct stat st;
    if (::fstatat(place.Dir.Fd, place.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if ((errno = FileCallCheck(TFileCall::Delete, place.Name.c_str())) != 0 ||
        ::unlinkat(place.Dir.Fd, place.Name.c_str(), 0) != 0)
        return Fail();
    if (S_ISREG(st.st_mode)) Size = st.st_size;
    return true;
}

bool MoveFileBeneath(std::string_view Root, std::string_view Rel, std::string_view ToRoot, std::string_view ToRel,
                     TMoveReport& Report, const TBeneathFolders& Folders, bool Replace) {
    Report = TMoveReport{};
    TBeneathPlace from, to;
    if (!OpenBeneath(Root, Rel, {}, from) || !OpenBeneath(ToRoot, ToRel, Folders, to)) return false;
    struct stat sst, dst;
    if (::fstatat(from.Dir.Fd, from.Name.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    Report.Folder = S_ISDIR(sst.st_mode);
    Report.Link = S_ISLNK(sst.st_mode);
    Report.Size = S_ISREG(sst.st_mode) ? sst.st_size : 0;
    const bool dstThere = ::fstatat(to.Dir.Fd, to.Name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
    if (!Replace && dstThere) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    const bool dstFile = dstThere && S_ISREG(dst.st_mode);
    if (dstFile) Report.Replaced = dst.st_size;
    // A file that replaces another takes over its permissions, as MoveFileEx
    // has it: a private file is not opened to others by a move over it.
    // Changed through a descriptor: fchmodat would follow a link swapped in
    // at the source's name.
    TFd source;
    if (dstFile && S_ISREG(sst.st_mode) && (dst.st_mode & 07777) != (sst.st_mode & 07777)) {
        struct stat ost;
        source.Reset(OpenAtNoIntr(from.Dir.Fd, from.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        if (source.Fd >= 0 && (::fstat(source.Fd, &ost) != 0 || ost.st_ino != sst.st_ino || ost.st_dev != sst.st_dev))
            source.Reset(-1);
    }
    const bool modeChanged = source.Fd >= 0 && ::fchmod(source.Fd, dst.st_mode & 07777) == 0;
    if (const TRenameHook hook = RenameHook.load())
        hook((from.OsDir + "/" + from.Name).c_str(), (to.OsDir + "/" + to.Name).c_str());
    if ((errno = FileCallCheck(TFileCall::Rename, to.Name.c_str())) == 0 &&
        RenameAt(from.Dir.Fd, from.Name, to.Dir.Fd, to.Name, Replace))
        return true;
    if (!Replace && errno == EEXIST) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
    }
    if (modeChanged) {
        const int e = errno;
        ::fchmod(source.Fd, sst.st_mode & 07777);
        errno = e;
    }
    if (errno != EXDEV || !S_ISREG(sst.st_mode)) return Fail();
    // Across file systems: a flushed copy renamed over the target, then the
    // source goes, as MoveFileEx does.
    TFd in(OpenAtNoIntr(from.Dir.Fd, from.Name.c_str(), O_RDONLY | O_NOFOLLOW));
    if (in.Fd < 0 || ::fstat(in.Fd, &sst) != 0) return Fail();
    if (SafeWriteBeneath(to, ".~mv", &sst, [&](int fd) { return CopyData(in.Fd, fd, sst); }, Replace) !=
        TSafeWriteResult::Done)
        return false;
    if (const int e = FileCallCheck(TFileCall::Delete, from.Name.c_str())) {
        errno = e;
        return Fail();
    }
    return ::unlinkat(from.Dir.Fd, from.Name.c_str(), 0) == 0 || Fail();
}

} // namespace corvane
