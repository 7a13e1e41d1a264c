#pragma once
// Steps of tests whose process may run the IMAP update queue's worker,
// which writes into mail folders after a delivery has returned.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

#include "accounts/IMAPUpdateQueue.h"

namespace corvane::testing {

// A child forked while another thread of the test holds a lock (of the
// memory allocator or of a table) would wait on it for ever. The IMAP
// update queue's worker is the long-lived thread of these tests and is busy
// right after a delivery, so it is ended first (the next update starts it
// again).
inline pid_t ForkWithoutQueueWorker() {
    StopIMAPUpdateQueue();
    return ::fork();
}

// Removes a folder the worker may still be writing into (it makes a
// missing folder again for the names it was given).
inline void RemoveAllWithoutQueueWorker(const std::filesystem::path& Folder) {
    StopIMAPUpdateQueue();
    std::filesystem::remove_all(Folder);
}

}  // namespace corvane::testing
