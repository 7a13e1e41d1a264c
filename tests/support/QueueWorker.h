#pragma once
// Steps of tests whose process may run the IMAP update queue's worker,
// which writes into mail folders after a delivery has returned.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <thread>

#include "accounts/IMAPUpdateQueue.h"
#include "mail/MailingListThread.h"

namespace corvane::testing {

// The threads of this process, as the kernel counts them.
inline size_t ThreadsOfThisProcess() {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// A child forked while another thread of the test holds a lock (of the
// memory allocator or of a table) would wait on it for ever. The IMAP
// update queue's worker is the long-lived thread of these tests and is busy
// right after a delivery, so it is ended first (the next update starts it
// again). Threads are detached and tell their end before the thread library
// and the sanitizer's allocator have let go of them, so the fork also waits
// until the kernel's count of threads stops falling: one thread, or no
// change for 100 ms (a thread that lives on), at most 5 s.
inline pid_t ForkWithoutQueueWorker() {
    StopIMAPUpdateQueue();
    WaitForListThreads();
    size_t last = ThreadsOfThisProcess();
    for (int waited = 0, still = 0; last > 1 && still < 100 && waited < 5000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const size_t now = ThreadsOfThisProcess();
        still = now < last ? 0 : still + 1;
        last = now;
    }
    return ::fork();
}

// Removes a folder the worker may still be writing into (it makes a
// missing folder again for the names it was given).
inline void RemoveAllWithoutQueueWorker(const std::filesystem::path& Folder) {
    StopIMAPUpdateQueue();
    std::filesystem::remove_all(Folder);
}

}  // namespace corvane::testing
