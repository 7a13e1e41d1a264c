#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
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

struct TMutexObject {
    std::string Name;
    std::string Path;  // the lock file; it exists while a process holds the mutex
    int Fd = -1;       // open while this process holds it
    int32_t Handles = 0;  // guarded by the table lock
    std::mutex Lock;      // guards the fields below
    std::condition_variable Freed;
    std::thread::id Owner;
    uint32_t Count = 0;
    ~TMutexObject() {
        if (Fd >= 0) ::close(Fd);
    }
};

std::mutex& TableLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::shared_ptr<TMutexObject>>& ByName() {
    static std::map<std::string, std::shared_ptr<TMutexObject>> m;
    return m;
}
std::map<uint32_t, std::shared_ptr<TMutexObject>>& ByHandle() {
    static std::map<uint32_t, std::shared_ptr<TMutexObject>> m;
    return m;
}
uint32_t NextHandle = 1;

std::shared_ptr<TMutexObject> Lookup(uint32_t h) {
    std::lock_guard<std::mutex> g(TableLock());
    auto it = ByHandle().find(h);
    return it == ByHandle().end() ? nullptr : it->second;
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

// Holds the name across processes: the flock on the lock file that the path
// names at the moment the lock is taken. The holder removes the file when
// it lets go, so a waiter that locked a file no longer at the path opens
// the path again; two holders never hold two files at once.
TAcross LockAcross(TMutexObject& o, uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // An existing file is opened without O_CREAT: in a sticky folder
        // open to all, a kernel that protects regular files refuses O_CREAT
        // on another user's file even when its mode lets everyone in.
        int fd;
        do fd = ::open(o.Path.c_str(), O_RDWR | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno == ENOENT) {
            do fd = ::open(o.Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            while (fd < 0 && errno == EINTR);
            if (fd < 0 && errno == EEXIST) continue;  // made by another meanwhile
        }
        if (fd < 0) {
            SetLastErrorFromErrno();
            return TAcross::Failed;
        }
        struct stat held;
        // Processes of other users open the same file (the umask would keep
        // them out); a file of another owner is left as it is.
        if (::fstat(fd, &held) == 0 && held.st_uid == ::geteuid()) ::fchmod(fd, 0666);
        if (!FlockWithin(fd, timeoutMs, deadline)) {
            ::close(fd);
            return TAcross::TimedOut;
        }
        struct stat named;
        if (::fstat(fd, &held) == 0 && ::stat(o.Path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            o.Fd = fd;
            return TAcross::Held;
        }
        ::close(fd);
    }
}

// Lets go across processes: the file goes first, while still held.
void UnlockAcross(TMutexObject& o) {
    if (o.Fd < 0) return;
    // Another user's file in the sticky folder stays; the next holder checks
    // the path all the same.
    ::unlink(o.Path.c_str());
    ::flock(o.Fd, LOCK_UN);
    ::close(o.Fd);
    o.Fd = -1;
}

} // namespace

uint32_t CreateNamedMutex(std::string_view Name) {
    const std::string name(WithoutNamespace(Name));
    std::lock_guard<std::mutex> g(TableLock());
    std::shared_ptr<TMutexObject>& obj = ByName()[name];
    if (!obj) {
        const std::string path = SharedRunFolderEntry("mutex.", name);
        if (path.empty()) {
            ByName().erase(name);
            return 0;
        }
        obj = std::make_shared<TMutexObject>();
        obj->Name = name;
        obj->Path = path;
    }
    while (NextHandle == 0 || ByHandle().count(NextHandle)) ++NextHandle;
    const uint32_t h = NextHandle++;
    ByHandle()[h] = obj;
    ++obj->Handles;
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
    std::lock_guard<std::mutex> g(TableLock());
    auto it = ByHandle().find(Handle);
    if (it == ByHandle().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::shared_ptr<TMutexObject> o = std::move(it->second);
    ByHandle().erase(it);
    if (--o->Handles == 0) ByName().erase(o->Name);
    return true;
}

} // namespace corvane
