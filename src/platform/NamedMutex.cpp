#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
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
    int Fd = -1;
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
bool LockAcross(int fd, uint32_t timeoutMs, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const int rc = ::flock(fd, timeoutMs == INFINITE ? LOCK_EX : LOCK_EX | LOCK_NB);
        if (rc == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
        // flock offers no timed wait; the owner is another process.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

uint32_t CreateNamedMutex(std::string_view Name) {
    const std::string name(WithoutNamespace(Name));
    std::lock_guard<std::mutex> g(TableLock());
    std::shared_ptr<TMutexObject>& obj = ByName()[name];
    if (!obj) {
        const std::string path = RunFolderEntry("mutex.", name);
        int fd = -1;
        if (!path.empty()) {
            do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            while (fd < 0 && errno == EINTR);
            if (fd < 0) SetLastErrorFromErrno();
        }
        if (fd < 0) {
            ByName().erase(name);
            return 0;
        }
        obj = std::make_shared<TMutexObject>();
        obj->Name = name;
        obj->Fd = fd;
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
    if (LockAcross(o->Fd, TimeoutMs, deadline)) return WAIT_OBJECT_0;
    l.lock();
    o->Owner = std::thread::id();
    o->Count = 0;
    l.unlock();
    o->Freed.notify_one();
    return WAIT_TIMEOUT;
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
        ::flock(o->Fd, LOCK_UN);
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
