#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/RunFolder.h"

namespace corvane {

namespace {

// Bumped in a forked child: a kept lock file descriptor of the parent is
// shared with it (flock belongs to the open file), so the child opens its own.
std::atomic<uint32_t> ForkGeneration{0};

void InstallForkHook() {
    static std::once_flag hook;
    std::call_once(hook, [] {
        ::pthread_atfork(nullptr, nullptr, [] { ForkGeneration.fetch_add(1, std::memory_order_relaxed); });
    });
}

struct TMutexObject {
    std::string Name;
    std::string Path;  // the lock file; it exists while a process holds the mutex
    // Open while this process holds it, and between holds while KeptHandles
    // is not 0 (then FdDev/FdIno name its file and FdGeneration its fork).
    int Fd = -1;
    dev_t FdDev = 0;
    ino_t FdIno = 0;
    uint32_t FdGeneration = 0;
    int32_t Handles = 0;  // guarded by the table lock
    std::mutex Lock;      // guards the fields below
    int32_t KeptHandles = 0;  // changed under the table lock too
    std::condition_variable Freed;
    std::thread::id Owner;
    uint32_t Count = 0;
    ~TMutexObject() {
        if (Fd >= 0) ::close(Fd);
    }
};

std::mutex& MutexTableLock() {
    static std::mutex m;
    return m;
}
// The tables are never destroyed: a thread still taking a mutex while the
// process exits would otherwise use them after their destructors.
std::map<std::string, std::shared_ptr<TMutexObject>>& ByName() {
    static auto& m = *new std::map<std::string, std::shared_ptr<TMutexObject>>;
    return m;
}
struct THandleEntry {
    std::shared_ptr<TMutexObject> Object;
    bool Kept = false;
};
std::map<uint32_t, THandleEntry>& ByHandle() {
    static auto& m = *new std::map<uint32_t, THandleEntry>;
    return m;
}
uint32_t NextMutexHandle = 1;

std::shared_ptr<TMutexObject> Lookup(uint32_t h) {
    std::lock_guard<std::mutex> g(MutexTableLock());
    auto it = ByHandle().find(h);
    return it == ByHandle().end() ? nullptr : it->second.Object;
}

std::string_view WithoutNamespace(std::string_view name) {
    for (std::string_view p : {std::string_view("Global\\"), std::string_view("Local\\")})
        if (name.substr(0, p.size()) == p) return name.substr(p.size());
    return name;
}

// Takes the flock within the time left; true when held.
bool FlockWithin(int fd, uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const int rc = ::flock(fd, timeoutMs == INFINITE ? LOCK_EX : LOCK_EX | LOCK_NB);
        if (rc == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
        // flock offers no timed wait; the owner is another process.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

enum class TAcross { Held, TimedOut, Failed };

// Cleaners of the temporary folders remove files untouched for some days,
// a held one too, and a process that then makes the file anew holds
// beside its holder. A kept file grows that old while in use, so a hold
// freshens the times of one that has not been touched for an hour.
void KeepFresh(int Fd, const struct stat& Named) {
    if (Named.st_mtime < ::time(nullptr) - 3600) ::futimens(Fd, nullptr);
}

// Holds the name across processes: the flock on the lock file that the path
// names at the moment the lock is taken. The holder removes the file when
// it lets go (unless its process keeps it), so a waiter that locked a file
// no longer at the path opens the path again; two holders never hold two
// files at once.
TAcross LockAcross(TMutexObject& o, uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
    // A kept file: locked, it is still the mutex's when the path names it.
    if (o.Fd >= 0 && o.FdGeneration != ForkGeneration.load(std::memory_order_relaxed)) {
        ::close(o.Fd);  // the parent's open file: its lock is not this process's
        o.Fd = -1;
    }
    if (o.Fd >= 0) {
        if (!FlockWithin(o.Fd, timeoutMs, deadline)) return TAcross::TimedOut;
        // The path is asked, not the kept file's link count: a file moved
        // away from the path (its folder moved by hand, say) keeps its link
        // while another process makes and locks a new one there.
        struct stat named;
        if (::stat(o.Path.c_str(), &named) == 0 && named.st_dev == o.FdDev && named.st_ino == o.FdIno) {
            KeepFresh(o.Fd, named);
            return TAcross::Held;
        }
        ::close(o.Fd);
        o.Fd = -1;
    }
    bool folderMadeAgain = false;
    for (;;) {
        // The file is mostly missing (its last holder removed it), so it is
        // made first. An existing one is opened without O_CREAT: in a sticky
        // folder open to all, a kernel that protects regular files refuses
        // O_CREAT on another user's file even when its mode lets everyone in
        // (O_EXCL reports it as existing before that check).
        int fd;
        do fd = ::open(o.Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        const bool made = fd >= 0;
        if (fd < 0 && errno == ENOENT && !folderMadeAgain) {
            // The folder went after this process last checked it.
            folderMadeAgain = true;
            if (!SharedRunFolder().empty()) continue;
            errno = ENOENT;
        }
        // An existing file is opened for reading, all that flock needs: one
        // that another user's process has just made is open to everyone for
        // reading at once, but for writing only after its maker's fchmod.
        if (fd < 0 && errno == EEXIST) {
            do fd = ::open(o.Path.c_str(), O_RDONLY | O_CLOEXEC);
            while (fd < 0 && errno == EINTR);
            if (fd < 0 && errno == ENOENT) {
                // Removed by its holder meanwhile; but a link that leads
                // nowhere stays, and trying again would never end.
                struct stat link;
                if (::lstat(o.Path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) continue;
                errno = ENOENT;
            }
        }
        if (fd < 0) {
            SetLastErrorFromErrno();
            return TAcross::Failed;
        }
        struct stat held;
        // Processes of other users open the same file (the umask would keep
        // them out); a file of another owner is left as it is. One made here
        // is this process's own.
        if (made || (::fstat(fd, &held) == 0 && held.st_uid == ::geteuid())) ::fchmod(fd, 0666);
        if (!FlockWithin(fd, timeoutMs, deadline)) {
            ::close(fd);
            return TAcross::TimedOut;
        }
        struct stat named;
        if (::fstat(fd, &held) == 0 && ::stat(o.Path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            KeepFresh(fd, named);
            o.Fd = fd;
            o.FdDev = held.st_dev;
            o.FdIno = held.st_ino;
            o.FdGeneration = ForkGeneration.load(std::memory_order_relaxed);
            return TAcross::Held;
        }
        ::close(fd);
    }
}

// Lets go across processes: the file goes first, while still held; a kept
// file is only unlocked. Called under the object's lock.
void UnlockAcross(TMutexObject& o) {
    if (o.Fd < 0) return;
    if (o.KeptHandles > 0) {
        ::flock(o.Fd, LOCK_UN);
        return;
    }
    // Only the file this hold locked: when it was cleared away meanwhile,
    // the path names another holder's file, and taking that away would let
    // a further process in beside that holder, and so on after every
    // release. Another user's file in the sticky folder stays; the next
    // holder checks the path all the same.
    struct stat named;
    if (::stat(o.Path.c_str(), &named) == 0 && named.st_dev == o.FdDev && named.st_ino == o.FdIno)
        ::unlink(o.Path.c_str());
    ::flock(o.Fd, LOCK_UN);
    ::close(o.Fd);
    o.Fd = -1;
}

// Closes a kept file that no holder uses; the file goes too when no other
// process holds it and it is still the one at the path. Called under the
// object's lock.
void DropKeptFile(TMutexObject& o) {
    if (o.Fd < 0 || o.Owner != std::thread::id()) return;
    if (o.FdGeneration == ForkGeneration.load(std::memory_order_relaxed) && ::flock(o.Fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat named;
        if (::stat(o.Path.c_str(), &named) == 0 && named.st_dev == o.FdDev && named.st_ino == o.FdIno)
            ::unlink(o.Path.c_str());
        ::flock(o.Fd, LOCK_UN);
    }
    ::close(o.Fd);
    o.Fd = -1;
}

} // namespace

uint32_t CreateNamedMutex(std::string_view Name, bool KeepLockFile) {
    if (KeepLockFile) InstallForkHook();
    const std::string name(WithoutNamespace(Name));
    std::lock_guard<std::mutex> g(MutexTableLock());
    std::shared_ptr<TMutexObject>& obj = ByName()[name];
    if (!obj) {
        // The folder is checked once; a hold that finds it gone makes it again.
        const std::string path = KnownSharedRunFolderEntry("mutex.", name);
        if (path.empty()) {
            ByName().erase(name);
            return 0;
        }
        obj = std::make_shared<TMutexObject>();
        obj->Name = name;
        obj->Path = path;
    }
    while (NextMutexHandle == 0 || ByHandle().count(NextMutexHandle)) ++NextMutexHandle;
    const uint32_t h = NextMutexHandle++;
    ByHandle()[h] = {obj, KeepLockFile};
    ++obj->Handles;
    if (KeepLockFile) {
        std::lock_guard<std::mutex> l(obj->Lock);
        ++obj->KeptHandles;
    }
    return h;
}

uint32_t WaitForNamedMutex(uint32_t Handle, uint32_t TimeoutMs) {
    std::shared_ptr<TMutexObject> o = Lookup(Handle);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const auto me = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    std::unique_lock<std::mutex> l(o->Lock);
    if (o->Owner == me) {
        ++o->Count;
        return WAIT_OBJECT_0;
    }
    const auto isFree = [&] { return o->Owner == std::thread::id(); };
    if (TimeoutMs == INFINITE)
        o->Freed.wait(l, isFree);
    else if (!o->Freed.wait_until(l, deadline, isFree))
        return WAIT_TIMEOUT;
    // The thread holds the name inside the process; now the other processes.
    o->Owner = me;
    o->Count = 1;
    l.unlock();
    const TAcross across = LockAcross(*o, TimeoutMs, deadline);
    if (across == TAcross::Held) return WAIT_OBJECT_0;
    l.lock();
    o->Owner = std::thread::id();
    o->Count = 0;
    if (o->KeptHandles == 0) DropKeptFile(*o);  // its last keeping handle closed meanwhile
    l.unlock();
    o->Freed.notify_one();
    return across == TAcross::Failed ? WAIT_FAILED : WAIT_TIMEOUT;
}

bool ReleaseNamedMutex(uint32_t Handle) {
    std::shared_ptr<TMutexObject> o = Lookup(Handle);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    {
        std::lock_guard<std::mutex> l(o->Lock);
        if (o->Owner != std::this_thread::get_id()) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--o->Count > 0) return true;
        UnlockAcross(*o);
        o->Owner = std::thread::id();
    }
    o->Freed.notify_one();
    return true;
}

bool CloseNamedMutex(uint32_t Handle) {
    std::lock_guard<std::mutex> g(MutexTableLock());
    auto it = ByHandle().find(Handle);
    if (it == ByHandle().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::shared_ptr<TMutexObject> o = std::move(it->second.Object);
    const bool kept = it->second.Kept;
    ByHandle().erase(it);
    if (kept) {
        std::lock_guard<std::mutex> l(o->Lock);
        // A holder of this process lets the file go at its release instead.
        if (--o->KeptHandles == 0) DropKeptFile(*o);
    }
    if (--o->Handles == 0) ByName().erase(o->Name);
    return true;
}

} // namespace corvane
