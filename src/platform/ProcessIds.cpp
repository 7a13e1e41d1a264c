/*
 * Looks after processes by number. OpenProcessById turns an id into a process descriptor, kept in
 * a locked table under a 32-bit handle; the query and terminate calls look that handle up through
 * Find and act on the descriptor, and CloseProcessById drops both. The own process id is cached
 * apart from this, in an atomic that a fork handler resets.
 */
#include "platform/ProcessIds.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "platform/LastError.h"
#include "platform/Process.h"

namespace corvane {

namespace {
// The id asked once per process: a fork's child clears it, so it asks again.
std::atomic<uint32_t> KeptProcessId{0};
} // namespace

uint32_t GetCurrentProcessId() {
    static const bool hooked =
        ::pthread_atfork(nullptr, nullptr, [] { KeptProcessId.store(0, std::memory_order_relaxed); }) == 0;
    // Without the fork handler a child would go on seeing its parent's cached id, so nothing is
    // cached then.
    if (!hooked) return static_cast<uint32_t>(::getpid());
    uint32_t id = KeptProcessId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<uint32_t>(::getpid());
        KeptProcessId.store(id, std::memory_order_relaxed);
    }
    return id;
}

namespace {

struct TOpened {
    pid_t Pid = 0;
    int Fd = -1;
};

std::mutex& IdTableLock() {
    static std::mutex m;
    return m;
}
// Never destroyed: a service's threads may still use their handles while the
// process exits.
std::map<uint32_t, TOpened>& Table() {
    static auto& m = *new std::map<uint32_t, TOpened>;
    return m;
}
// Next handle to try, used only under IdTableLock. After a wrap the search passes over 0, the
// failure result, and values still in the table.
uint32_t NextIdHandle = 0x1000;

bool Find(uint32_t h, TOpened& o) {
    std::lock_guard<std::mutex> g(IdTableLock());
    auto it = Table().find(h);
    if (it == Table().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    o = it->second;
    return true;
}

} // namespace

uint32_t OpenProcessById(uint32_t ProcessId) {
    const pid_t pid = static_cast<pid_t>(ProcessId);
    // Ids above INT32_MAX turn negative in the cast and are refused here together with 0.
    if (pid <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : ErrnoToWinError(errno));
        return 0;
    }
    std::lock_guard<std::mutex> g(IdTableLock());
    while (NextIdHandle == 0 || Table().count(NextIdHandle)) ++NextIdHandle;
    const uint32_t h = NextIdHandle++;
    Table()[h] = TOpened{pid, fd};
    return h;
}

bool GetProcessIdExitCode(uint32_t Handle, uint32_t& ExitCode) {
    TOpened o;
    if (!Find(Handle, o)) return false;
    // The descriptor turns readable once the process has ended.
    struct pollfd p = {o.Fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) {
        ExitCode = STILL_ACTIVE;
        return true;
    }
    ExitCode = 0;
    // Only a child of ours can be read; for others waitid fails and the 0 stays. WNOWAIT leaves
    // the child unreaped, so the query can be repeated. exit(3) gives 3, a death by SIGKILL 128 +
    // 9 = 137.
    siginfo_t info = {};
    if (::waitid(P_PIDFD, static_cast<id_t>(o.Fd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
        ExitCode = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status)
                                              : 128u + static_cast<uint32_t>(info.si_status);
    return true;
}

bool TerminateProcessById(uint32_t Handle) {
    TOpened o;
    if (!Find(Handle, o)) return false;
    if (::syscall(SYS_pidfd_send_signal, o.Fd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return true;
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ErrnoToWinError(errno));
    return false;
}

bool CloseProcessById(uint32_t Handle) {
    TOpened o;
    {
        std::lock_guard<std::mutex> g(IdTableLock());
        auto it = Table().find(Handle);
        if (it == Table().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // Copied and erased under one lock, so of two concurrent closes just one gets the
        // descriptor.
        o = it->second;
        Table().erase(it);
    }
    ::close(o.Fd);
    return true;
}

} // namespace corvane
