#pragma once
// Steps of tests whose process may run the IMAP update queue's worker,
// which writes into mail folders after a delivery has returned.
#include <filesystem>

#include "accounts/IMAPUpdateQueue.h"

namespace corvane::testing {

// Removes a folder the worker may still be writing into (it makes a
// missing folder again for the names it was given).
inline void RemoveAllWithoutQueueWorker(const std::filesystem::path& Folder) {
    StopIMAPUpdateQueue();
    std::filesystem::remove_all(Folder);
}

}  // namespace corvane::testing
