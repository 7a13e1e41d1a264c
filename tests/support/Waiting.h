#pragma once
// Waits for what another thread or process does, without sleeping for a
// guessed time. WaitUntil is for states that no event announces (a process
// reaped by a thread of the code under test); it polls until the state holds
// and never gives up on its own, so a state that never comes ends the test
// at the test's own time limit instead of failing it on a slow machine.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace corvane::testing {

template <typename TPredicate>
void WaitUntil(TPredicate Done) {
    for (int spins = 0; !Done(); ++spins) {
        if (spins < 1000)
            ::sched_yield();
        else
            ::usleep(1000);
    }
}

// The kernel's state letter of a thread of this process ('R' running, 'S'
// or 'D' asleep), 0 when the thread is gone.
inline char ThreadState(pid_t Tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(Tid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    const size_t p = line.rfind(')');
    return p != std::string::npos && p + 2 < line.size() ? line[p + 2] : '?';
}

inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Returns once the thread sleeps in the kernel (blocked on a lock or a wait)
// or has ended.
inline void WaitUntilBlockedOrGone(pid_t Tid) {
    WaitUntil([&] {
        const char s = ThreadState(Tid);
        return s == 0 || s == 'S' || s == 'D';
    });
}

} // namespace corvane::testing
