#include "platform/Paths.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/FolderEntries.h"
#include "platform/NewFileNames.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Queries and scans of this thread, for tests.
thread_local TPathCounts Counts;

bool Exists(const std::string& osPath) {
    ++Counts.Probes;
    struct stat st;
    return lstat(osPath.c_str(), &st) == 0;
}

// A folder's entries keyed by their ASCII-folded name, each with the
// byte-wise smallest entry of that key.
using TListing = std::unordered_map<std::string, std::string>;

std::string Folded(std::string_view name) {
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return key;
}

// ---- Settled folders -------------------------------------------------------
// A name missing in every case would otherwise cost a scan of its folder on
// each look-up. The process keeps the folded names of folders that nobody
// had changed for a while, and answers "no entry of any case" from them
// after one stat of the folder shows it unchanged. Adding, removing or
// renaming an entry sets the folder's mtime and ctime, so an unchanged stamp
// means an unchanged set of names; a folder changed within the margin is not
// kept, because a second change within the same clock tick of the file
// system would leave its stamp as it was. Only the "no match" answer comes
// from memory: a name whose folded form is kept is scanned for as before.

struct TFolderStamp {
    uint64_t Device = 0, Inode = 0, Size = 0;
    int64_t Modified = 0, Changed = 0;  // ns since the epoch
    bool operator==(const TFolderStamp&) const = default;
};

TFolderStamp StampOf(const struct stat& st) {
    TFolderStamp s;
    s.Device = st.st_dev;
    s.Inode = st.st_ino;
    s.Size = static_cast<uint64_t>(st.st_size);
    s.Modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.Changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

constexpr int64_t DefaultSettleMargin = 2000000000;  // 2 s, well above any file system's tick
constexpr size_t MaxSettledFolders = 256;
static_assert(MaxSettledFolders <= UINT16_MAX, "kept folders of one length are counted in 16 bits");
constexpr size_t MaxSettledNames = size_t(1) << 21;  // over all folders

// Whether the folder open at Fd lies on a file system where the kernel sets
// the folder's times on every entry change and stat() asks nobody else:
// local disk and memory file systems. Elsewhere the stamp proves nothing (a
// network file system serves it from an attribute cache for seconds, /proc
// and many FUSE file systems never move it), so such folders are not kept.
bool StampsEveryChange(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:  // a container's: every change goes through it
    case 0x2fc12fc1:  // zfs
        return true;
    default:
        return false;
    }
}

bool StampsEveryChange(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && StampsEveryChange(fs);
}

uint64_t NameKey(std::string_view folded) { return std::hash<std::string_view>()(folded); }

// NameKey (Folded (name)), folded on the stack when the name is short.
uint64_t FoldedNameKey(std::string_view name) {
    char buffer[256];
    if (name.size() > sizeof buffer) return NameKey(Folded(name));
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return NameKey(std::string_view(buffer, name.size()));
}

int64_t RealTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class TSettledFolders {
public:
    // Whether Folder (with its trailing "/") is kept and lacks every case of
    // the folded name Key, and its stamp is still the one its names were
    // read under. A hash collision only costs the scan.
    bool Lacks(const std::string& folder, std::string_view key) {
        const uint64_t k = NameKey(key);
        TFolderStamp kept;
        {
            const std::lock_guard lock(FLock);
            const auto f = FFolders.find(folder);
            if (f == FFolders.end() || std::binary_search(f->second.Keys.begin(), f->second.Keys.end(), k))
                return false;
            kept = f->second.Stamp;
            f->second.Used = ++FClock;
        }
        return StillLacks(folder, kept);
    }
    // The end of Lacks: whether Folder still has the stamp Kept, its names
    // dropped when it has not.
    bool StillLacks(const std::string& folder, const TFolderStamp& kept) {
        ++Counts.Probes;
        struct stat st;
        if (stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && StampOf(st) == kept)
            return true;
        const std::lock_guard lock(FLock);
        const auto f = FFolders.find(folder);
        if (f != FFolders.end() && f->second.Stamp == kept) Drop(f);
        return false;
    }
    // Whether the nearest folder above OsPath whose names are kept lacks
    // every case of the next component on the path, with its stamp still
    // the one they were read under. The walk takes the lock once, and looks
    // up in place only folders of a length some kept folder has.
    bool LacksBelowNearestKept(std::string_view OsPath) {
        size_t end = OsPath.rfind('/');
        if (end == std::string_view::npos || end + 1 == OsPath.size()) return false;
        TOsPathBuffer buffer;
        std::string& folder = buffer.Text();
        TFolderStamp kept;
        {
            const std::lock_guard lock(FLock);
            TMap::iterator f = FFolders.end();
            std::string_view name;
            // memrchr: the walk reads the whole path back to the root when no
            // folder on it is kept, the usual case.
            const auto previousSlash = [&](size_t before) {
                const void* at = memrchr(OsPath.data(), '/', before);
                return at ? static_cast<size_t>(static_cast<const char*>(at) - OsPath.data()) : std::string_view::npos;
            };
            for (size_t next = OsPath.size(); end != std::string_view::npos && end > 0;
                 next = end, end = previousSlash(end)) {
                name = OsPath.substr(end + 1, next - end - 1);
                if (name.empty() || name == "." || name == "..") return false;
                if (!MayKeep(end + 1)) continue;
                f = FFolders.find(OsPath.substr(0, end + 1));
                if (f != FFolders.end()) break;
            }
            if (f == FFolders.end() ||
                std::binary_search(f->second.Keys.begin(), f->second.Keys.end(), FoldedNameKey(name)))
                return false;
            kept = f->second.Stamp;
            f->second.Used = ++FClock;
            folder.assign(f->first);
        }
        return StillLacks(folder, kept);
    }
    // Lacks with the folder's status read by the caller.
    bool LacksUnder(const std::string& folder, std::string_view key, const struct stat& st) {
        const uint64_t k = NameKey(key);
        const std::lock_guard lock(FLock);
        const auto f = FFolders.find(folder);
        if (f == FFolders.end() || std::binary_search(f->second.Keys.begin(), f->second.Keys.end(), k))
            return false;
        if (!(StampOf(st) == f->second.Stamp)) {
            Drop(f);
            return false;
        }
        f->second.Used = ++FClock;
        return true;
    }
    // Whether a folder with this stamp may be kept: unchanged for the margin,
    // on a file system whose stamps show every change, and not kept under
    // this stamp already (a name with a case twin there is scanned for, and
    // need not be kept again).
    // Now is the clock read before the stamp was taken: read after it, a
    // pause between the two could make a folder changed just before the
    // stamp look settled.
    bool ToKeep(const std::string& folder, int fd, const struct stat& st, int64_t Now) {
        if (!Settled(st, Now)) {
            NoteChanged(folder, static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
            return false;
        }
        if (!StampsEveryChange(fd)) return false;
        const std::lock_guard lock(FLock);
        const auto f = FFolders.find(folder);
        return f == FFolders.end() || !(f->second.Stamp == StampOf(st));
    }
    // Whether a scan of Folder at Now should read its stamp: not when the
    // folder's last status change seen lies within the margin. That time only
    // grows (any entry change, and the arrival of another folder under the
    // name, sets it to the clock), so the stamp could not show it settled;
    // a folder that is changed all the time spares that query on each scan.
    bool MayBeSettled(const std::string& folder, int64_t Now) {
        const std::lock_guard lock(FLock);
        const auto f = FChanged.find(folder);
        if (f == FChanged.end()) return true;
        if (f->second > Now - FMargin.load(std::memory_order_relaxed)) return false;
        FChanged.erase(f);
        return true;
    }
    bool Settled(const struct stat& st, int64_t n) const {
        const TFolderStamp s = StampOf(st);
        const int64_t margin = FMargin.load(std::memory_order_relaxed);
        return s.Modified <= n - margin && s.Changed <= n - margin;
    }
    // Keeps the folded-name keys of Folder, read completely after its stamp
    // was taken (a change during the read leaves the stamp behind).
    void Keep(const std::string& folder, const struct stat& st, std::vector<uint64_t> keys) {
        if (keys.size() > MaxSettledNames / 4) return;
        std::sort(keys.begin(), keys.end());
        const std::lock_guard lock(FLock);
        const auto old = FFolders.find(folder);
        if (old != FFolders.end()) Drop(old);
        while (!FFolders.empty() && (FFolders.size() >= MaxSettledFolders || FNames + keys.size() > MaxSettledNames))
            Drop(std::min_element(FFolders.begin(), FFolders.end(),
                                  [](const auto& a, const auto& b) { return a.second.Used < b.second.Used; }));
        FNames += keys.size();
        if (FFolders.emplace(folder, TEntry{StampOf(st), std::move(keys), ++FClock}).second) CountLength(folder.size(), 1);
    }
    int64_t SetMargin(int64_t margin) {
        const std::lock_guard lock(FLock);
        const int64_t old = FMargin.exchange(margin);
        FFolders.clear();
        FLengths.fill(0);
        FChanged.clear();
        FNames = 0;
        return old;
    }

private:
    void NoteChanged(const std::string& folder, int64_t changed) {
        const std::lock_guard lock(FLock);
        if (FChanged.size() >= MaxSettledFolders && !FChanged.count(folder)) FChanged.clear();
        FChanged[folder] = changed;
    }
    struct TEntry {
        TFolderStamp Stamp;
        std::vector<uint64_t> Keys;  // sorted
        uint64_t Used = 0;           // for dropping the least recently used
    };
    // Looked up by a string_view as well, without a copy.
    struct TNameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    using TMap = std::unordered_map<std::string, TEntry, TNameHash, std::equal_to<>>;
    void Drop(TMap::iterator f) {
        FNames -= f->second.Keys.size();
        CountLength(f->first.size(), -1);
        FFolders.erase(f);
    }
    // How many kept folders have each length; a longer one counts as there.
    static constexpr size_t CountedLengths = 1024;
    void CountLength(size_t Length, int Change) {
        if (Length < CountedLengths) FLengths[Length] = static_cast<uint16_t>(FLengths[Length] + Change);
    }
    bool MayKeep(size_t Length) const { return Length >= CountedLengths || FLengths[Length] != 0; }
    std::mutex FLock;
    TMap FFolders;
    std::array<uint16_t, CountedLengths> FLengths{};  // MaxSettledFolders fits
    std::unordered_map<std::string, int64_t> FChanged;  // last status change seen, ns
    size_t FNames = 0;
    uint64_t FClock = 0;
    std::atomic<int64_t> FMargin{DefaultSettleMargin};
};

TSettledFolders& SettledFolders() {
    // Never destroyed: a thread still resolving paths while the process
    // exits would otherwise use it after its destructor.
    static TSettledFolders& folders = *new TSettledFolders;
    return folders;
}

// The stamp of a folder about to be scanned.
bool CountedFstat(int fd, struct stat& st) {
    ++Counts.Stamps;
    return fstat(fd, &st) == 0;
}

TListing ReadListing(const std::string& folder, bool* opened) {
    TListing listing;
    ++Counts.Scans;
    const int64_t now = RealTimeNow();
    DIR* d = opendir(folder.empty() ? "." : folder.c_str());
    if (opened) *opened = d != nullptr;
    if (!d) return listing;
    struct stat st;
    const bool settled = SettledFolders().MayBeSettled(folder, now) && CountedFstat(dirfd(d), st) &&
                         SettledFolders().ToKeep(folder, dirfd(d), st, now);
    errno = 0;
    while (const dirent* e = readdir(d)) {
        const std::string_view entry(e->d_name);
        auto [it, added] = listing.try_emplace(Folded(entry), entry);
        if (!added && entry < it->second) it->second = std::string(entry);
    }
    const bool complete = errno == 0;
    closedir(d);
    if (settled && complete) {
        std::vector<uint64_t> keys;
        keys.reserve(listing.size());
        for (const auto& [key, entry] : listing) keys.push_back(NameKey(key));
        SettledFolders().Keep(folder, st, std::move(keys));
    }
    return listing;
}

// The listings of one operation on this thread (see TFolderListingScope),
// keyed by the folder's path with its trailing "/".
struct TCachedFolder {
    TListing Names;
    bool Opened = false;  // the folder was there when it was read
};
struct TListingCache {
    std::unordered_map<std::string, TCachedFolder> Folders;
    // OS paths that resolve to themselves in this operation (TakeAsNewName):
    // new names without a letter-case twin, and the folders that hold them.
    // Looked up by a string_view as well, without a copy.
    struct TPathHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_set<std::string, TPathHash, std::equal_to<>> AsWritten;
    int32_t Depth = 0;
};
thread_local TListingCache* ActiveCache = nullptr;

bool TakenAsWritten(std::string_view OsPath) {
    return ActiveCache && !ActiveCache->AsWritten.empty() && ActiveCache->AsWritten.count(OsPath) != 0;
}

TCachedFolder ReadCachedFolder(const std::string& folder) {
    TCachedFolder f;
    f.Names = ReadListing(folder, &f.Opened);
    return f;
}

// The folder this operation has read already (it counts as there), or null.
TCachedFolder* CachedFolder(std::string_view folder) {
    if (!ActiveCache) return nullptr;
    const auto f = ActiveCache->Folders.find(std::string(folder));
    return f == ActiveCache->Folders.end() || !f->second.Opened ? nullptr : &f->second;
}

// The entry of Folder equal to Name ignoring ASCII case; empty when none.
std::string FindCaseMatch(const std::string& folder, std::string_view name) {
    if (!ActiveCache) {
        if (SettledFolders().Lacks(folder, Folded(name))) return std::string();
        const TListing listing = ReadListing(folder, nullptr);
        const auto it = listing.find(Folded(name));
        return it == listing.end() ? std::string() : it->second;
    }
    auto f = ActiveCache->Folders.find(folder);
    if (f == ActiveCache->Folders.end()) f = ActiveCache->Folders.emplace(folder, ReadCachedFolder(folder)).first;
    // A name that matches nothing is taken as made under the name given, as
    // the operation does next, so a later case variant of it reaches the
    // same file (what a listing read again would show).
    const auto [it, added] = f->second.Names.try_emplace(Folded(name), name);
    return added ? std::string() : it->second;
}

// Whether Entry folded equals Key (already folded).
bool FoldsTo(std::string_view entry, std::string_view key) {
    if (entry.size() != key.size()) return false;
    for (size_t i = 0; i < entry.size(); ++i) {
        char c = entry[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != key[i]) return false;
    }
    return true;
}

// The common miss outside an operation: only the last component is missing.
// Opening its folder answers both whether the folder exists and, read once
// without keeping a listing, which entry matches (the byte-wise smallest,
// as a listing would give). False when the folder cannot be opened: then
// the full resolution runs, so every answer stays the one it gives.
bool ResolveLastComponent(std::string_view OsPath, std::string& Result) {
    const size_t slash = OsPath.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view name = OsPath.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const std::string folder(OsPath.substr(0, slash + 1));
    const std::string key = Folded(name);
    if (SettledFolders().Lacks(folder, key)) {
        Result = std::string(OsPath);
        return true;
    }
    ++Counts.Scans;
    const int64_t now = RealTimeNow();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // The stamp before the read: a change during it makes the kept names stale.
    const bool settled = SettledFolders().MayBeSettled(folder, now) && CountedFstat(fd, st) &&
                         SettledFolders().ToKeep(folder, fd, st, now);
    std::vector<uint64_t> keys;
    std::string match;
    alignas(dirent64) char buffer[16384];
    ssize_t n;
    for (;;) {
        n = getdents64(fd, buffer, sizeof buffer);
        if (n <= 0) break;  // the end, or an error: what was read counts, as with readdir
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            const std::string_view entry(e->d_name);
            if (FoldsTo(entry, key) && (match.empty() || entry < match)) match.assign(entry);
            if (settled) keys.push_back(NameKey(Folded(entry)));
        }
    }
    ::close(fd);
    if (settled && n == 0) SettledFolders().Keep(folder, st, std::move(keys));
    Result = match.empty() ? std::string(OsPath) : folder + match;
    return true;
}

// Whether the nearest folder above OsPath whose names are kept lacks every
// case of the next component on the path and still has its stamp: then no
// case variant of the path exists and it resolves to itself, for one stat
// however many components are missing below that folder.
bool MissingUnderKeptFolder(std::string_view OsPath) { return SettledFolders().LacksBelowNearestKept(OsPath); }

// Resolves a path known not to exist exactly: the longest prefix that exists
// as given is found from the end (every prefix of an existing path exists),
// then each following component is matched in its folder's listing.
std::string ResolveMissing(std::string_view OsPath) {
    if (TakenAsWritten(OsPath)) return std::string(OsPath);
    std::string fast;
    if (!ActiveCache && MissingUnderKeptFolder(OsPath)) return std::string(OsPath);
    if (!ActiveCache && ResolveLastComponent(OsPath, fast)) return fast;
    // Component starts, and the end of the existing prefix.
    size_t known = 0;  // OsPath[0, known) exists exactly (0: nothing known)
    size_t end = OsPath.size();
    while (end > 0) {
        size_t cut = OsPath.rfind('/', end - 1);
        if (cut == std::string_view::npos) break;
        // The prefix up to (not including) this separator.
        size_t prefixEnd = cut;
        while (prefixEnd > 0 && OsPath[prefixEnd - 1] == '/') --prefixEnd;
        if (prefixEnd == 0) {
            known = cut + 1;  // "/" itself
            break;
        }
        // A folder this operation has read needs no query.
        if (CachedFolder(OsPath.substr(0, cut + 1))) {
            known = cut + 1;
            break;
        }
        if (Exists(std::string(OsPath.substr(0, prefixEnd)))) {
            NoteFoundAsWritten(OsPath.substr(0, prefixEnd));
            known = cut + 1;
            break;
        }
        end = prefixEnd;
    }
    std::string done(OsPath.substr(0, known));  // ends in "/" or is empty
    // While done is still the path as given, each longer prefix is known to
    // be missing; after a case match the next ones are asked again.
    bool asGiven = true;
    size_t pos = known;
    while (pos < OsPath.size()) {
        const size_t slash = OsPath.find('/', pos);
        const size_t stop = slash == std::string_view::npos ? OsPath.size() : slash;
        const std::string_view comp = OsPath.substr(pos, stop - pos);
        std::string next = done + std::string(comp);
        if (!comp.empty() && comp != "." && comp != ".." && (asGiven || !Exists(next))) {
            const std::string match = FindCaseMatch(done, comp);
            if (match.empty()) return done + std::string(OsPath.substr(pos));
            next = done + match;
            asGiven = false;
        }
        done = std::move(next);
        if (slash == std::string_view::npos) break;
        done += '/';
        pos = slash + 1;
    }
    return done;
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
    if (whole.empty() || TakenAsWritten(whole)) return whole;
    if (Exists(whole)) {
        NoteFoundAsWritten(whole);
        return whole;
    }
    return ResolveMissing(OsPath);
}

void AssignExactOsFileName(std::string& Os, std::string_view Name, bool Utf8) {
    // One pass for both steps: an ASCII path, the usual one, reads the same
    // in Windows-1252 and UTF-8 and needs no second copy.
    Os.clear();
    Os.append(Name);
    char* s = Os.data();
    const size_t n = Os.size();
    // Eight bytes at a time: each byte that is a backslash gets its top bit
    // set in the mask (no carry crosses bytes), and turns into "/" by one
    // xor ('\\' ^ '/' == 0x73).
    constexpr uint64_t Ones = 0x0101010101010101, Low7 = 0x7F7F7F7F7F7F7F7F, Tops = ~Low7;
    uint64_t high = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen at a time where the processor has the registers for it: the
    // same xor on every byte equal to a backslash.
    const __m128i backslash = _mm_set1_epi8('\\'), flip = _mm_set1_epi8('\\' ^ '/');
    int tops = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        tops |= _mm_movemask_epi8(w);
        w = _mm_xor_si128(w, _mm_and_si128(_mm_cmpeq_epi8(w, backslash), flip));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), w);
    }
    if (tops != 0) high = Tops;
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        high |= w;
        const uint64_t x = w ^ ('\\' * Ones);
        const uint64_t backslashes = ~(((x & Low7) + Low7) | x | Low7);
        if (backslashes) {
            w ^= (backslashes >> 7) * ('\\' ^ '/');
            std::memcpy(s + i, &w, 8);
        }
    }
    for (; i < n; ++i) {
        if (s[i] == '\\') s[i] = '/';
        high |= static_cast<unsigned char>(s[i]);
    }
    if (!Utf8 && (high & Tops) != 0) Os = AnsiToUtf8(Os);
}

std::string ExactOsFileName(std::string_view Name, bool Utf8) {
    std::string p;
    AssignExactOsFileName(p, Name, Utf8);
    return p;
}

namespace {
// The spare buffers of this thread, one per depth of nested use (calls that
// use one call others that do); longer paths than this are not kept.
constexpr size_t MaxKeptOsPathBuffer = 4096;
constexpr int32_t KeptOsPathBuffers = 4;
struct TSpareOsPathBuffers {
    std::array<std::string, KeptOsPathBuffers> Texts;
    ~TSpareOsPathBuffers();
};
thread_local TSpareOsPathBuffers SpareOsPathBuffers;
thread_local int32_t OsPathBuffersOut = 0;
// Set once the thread's buffers are gone at its end: a query made later by
// another object's destructor then uses a buffer of its own.
thread_local bool SpareOsPathBuffersGone = false;
TSpareOsPathBuffers::~TSpareOsPathBuffers() { SpareOsPathBuffersGone = true; }
} // namespace

TOsPathBuffer::TOsPathBuffer()
    : FText(OsPathBuffersOut < KeptOsPathBuffers && !SpareOsPathBuffersGone
                ? &SpareOsPathBuffers.Texts[OsPathBuffersOut]
                : &FOwn) {
    ++OsPathBuffersOut;
    FText->clear();
}

TOsPathBuffer::~TOsPathBuffer() {
    // Buffers are local objects, given back in the reverse order of lending.
    --OsPathBuffersOut;
    if (FText != &FOwn && FText->capacity() > MaxKeptOsPathBuffer) std::string().swap(*FText);
}

std::string OsFileName(std::string_view Name, bool Utf8) { return ResolveOsPathCase(ExactOsFileName(Name, Utf8)); }

bool RetryWithResolvedCase(std::string& OsPath) {
    const int err = errno;
    if ((err != ENOENT && err != ENOTDIR) || OsPath.empty()) return false;
    std::string resolved = ResolveMissing(OsPath);
    errno = err;
    if (resolved == OsPath) return false;
    OsPath = std::move(resolved);
    return true;
}

namespace {
int OpenNoIntr(const std::string& path, int flags, uint32_t mode) {
    ++Counts.Opens;
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether a name to be created is new in a folder this operation has read:
// no entry of any case. It then counts as made, as after a resolution.
bool NewInCachedFolder(std::string_view OsPath) {
    const size_t slash = OsPath.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view name = OsPath.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    if (TakenAsWritten(OsPath)) return true;
    TCachedFolder* folder = CachedFolder(OsPath.substr(0, slash + 1));
    return folder && folder->Names.try_emplace(Folded(name), name).second;
}
} // namespace

int OpenFileByName(std::string_view Name, bool Utf8, int Flags, uint32_t Mode, std::string& OsPath) {
    if ((Flags & O_CREAT) && (Flags & O_EXCL)) {
        OsPath = OsFileName(Name, Utf8);
        return OpenNoIntr(OsPath, Flags, Mode);
    }
    OsPath = ExactOsFileName(Name, Utf8);
    // No case twin to reach first: the create opens an exact name that
    // appeared meanwhile as the open without O_CREAT would.
    if ((Flags & O_CREAT) && NewInCachedFolder(OsPath)) return OpenNoIntr(OsPath, Flags, Mode);
    const int existing = Flags & ~O_CREAT;
    int fd = OpenNoIntr(OsPath, existing, Mode);
    if (fd >= 0) NoteFoundAsWritten(OsPath);
    if (fd < 0 && RetryWithResolvedCase(OsPath)) fd = OpenNoIntr(OsPath, existing, Mode);
    if (fd < 0 && (Flags & O_CREAT) && errno == ENOENT) fd = OpenNoIntr(OsPath, Flags, Mode);
    return fd;
}

TFolderListingScope::TFolderListingScope() {
    if (!ActiveCache) ActiveCache = new TListingCache;
    ++ActiveCache->Depth;
}

TFolderListingScope::~TFolderListingScope() {
    if (--ActiveCache->Depth == 0) {
        delete ActiveCache;
        ActiveCache = nullptr;
    }
}

TPathCounts PathCountsForTesting() { return Counts; }

bool FolderListingScopeActive() { return ActiveCache != nullptr; }

bool TakeAsNewName(std::string_view Name, bool Utf8) {
    if (!ActiveCache) return false;
    std::string os = ExactOsFileName(Name, Utf8);
    const size_t slash = os.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == os.size()) return false;
    const std::string_view name = std::string_view(os).substr(slash + 1);
    if (name == "." || name == "..") return false;
    std::string folder = os.substr(0, slash);
    auto& taken = ActiveCache->AsWritten;
    if (!taken.count(folder)) {
        // Through a link as well: the name lands in whatever folder this is.
        ++Counts.Probes;
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        taken.insert(folder + '/');
        taken.insert(std::move(folder));
    }
    taken.insert(std::move(os));
    return true;
}

void NoteFoundAsWritten(std::string_view OsPath) {
    if (!ActiveCache || ActiveCache->Folders.empty()) return;
    // Every folder on the way is there as written too.
    while (!OsPath.empty() && OsPath.back() == '/') OsPath.remove_suffix(1);
    for (size_t slash; (slash = OsPath.rfind('/')) != std::string_view::npos; OsPath = OsPath.substr(0, slash)) {
        const std::string_view name = OsPath.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") continue;
        // An entry of another case already listed stays: it was there as well.
        if (TCachedFolder* folder = CachedFolder(OsPath.substr(0, slash + 1)))
            folder->Names.try_emplace(Folded(name), name);
    }
}

bool FolderHoldsFile(std::string_view Folder, std::string_view Name, bool UTF8, bool& File) {
    File = false;
    TOsPathBuffer buffer;
    std::string& os = buffer.Text();
    AssignExactOsFileName(os, Folder, UTF8);
    if (!os.empty() && os.back() != '/') os += '/';
    // Below a kept folder that lacks the way there: missing in any case, for
    // one query of that folder.
    if (os.size() > 1 && !ActiveCache && MissingUnderKeptFolder(std::string_view(os).substr(0, os.size() - 1)))
        return false;
    struct stat st;
    const bool there = !os.empty() && ::stat(os.c_str(), &st) == 0;
    if (!there && (errno == ENOENT || errno == ENOTDIR) && os.size() > 1 && os[os.size() - 2] != '/') {
        // Missing as written: only another letter case can be there, which
        // the resolution finds without a second query of the name as given.
        std::string bare(os, 0, os.size() - 1);
        if (!RetryWithResolvedCase(bare) || ::stat((bare + '/').c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    } else if (!there || !S_ISDIR(st.st_mode)) {
        // Not there as written: the letter case may differ.
        const uint32_t attr = GetFileAttributes(Folder, UTF8);
        if (attr == INVALID_FILE_ATTRIBUTES || (attr & faDirectory) == 0) return false;
    } else if (!ActiveCache && SettledFolders().LacksUnder(os, Folded(Name), st)) {
        return true;
    }
    std::string file(Folder);
    if (file.empty() || (file.back() != '\\' && file.back() != '/')) file += '\\';
    file += Name;
    const uint32_t attr = GetFileAttributes(file, UTF8);
    // A link that leads nowhere carries only faSymLink.
    File = attr != INVALID_FILE_ATTRIBUTES && (attr & faDirectory) == 0 && attr != uint32_t(faSymLink);
    return true;
}

bool StampsShowEveryChange(std::string_view OsPath) {
    struct statfs fs;
    return !OsPath.empty() && statfs(std::string(OsPath).c_str(), &fs) == 0 && StampsEveryChange(fs);
}

int64_t SetSettledFolderMarginForTesting(int64_t Nanoseconds) { return SettledFolders().SetMargin(Nanoseconds); }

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
