#pragma once
// fork(2) for tests whose process may run the IMAP update queue's worker.
#include <sys/types.h>
#include <unistd.h>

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

}  // namespace corvane::testing
