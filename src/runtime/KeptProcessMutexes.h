#pragma once
// Named system mutexes of many names (one per file, say) that a process takes
// again and again: the handles of the names used last stay open, each keeping
// its lock file between holds (KeepLockFile of CreateNamedMutex), so that a
// hold costs an flock instead of making and removing a file in the run folder.
// Beyond the limit the least recently used handle not in use is closed, and
// its lock file goes with it; a handle in use is never closed. The exclusion
// is that of the named mutexes: across processes and threads, reentrant for
// the owning thread.
//
// Thread-safe; nothing throws but a failed allocation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SyncObjs.h"

namespace corvane {

class TKeptProcessMutexes {
public:
    explicit TKeptProcessMutexes(size_t Limit) : FLimit(Limit) {}
    // Closes every handle; none may be in use.
    ~TKeptProcessMutexes();
    TKeptProcessMutexes(const TKeptProcessMutexes&) = delete;
    TKeptProcessMutexes& operator=(const TKeptProcessMutexes&) = delete;

    // A handle of the mutex Name (not locked), to be given back by Put; 0
    // when the mutex cannot be made.
    uint32_t Take(std::string_view Name);
    void Put(uint32_t Handle);
    // Closes the handles not in use (their lock files go with them).
    void CloseUnused();

private:
    struct TEntry {
        std::string Name;
        uint32_t Handle = 0;
        uint32_t Users = 0;
    };
    void CloseUnusedBeyond(size_t Limit);

    const size_t FLimit;
    TCriticalSection FLock;
    std::vector<TEntry> FList;  // most recently taken first
};

// Holds the mutex Name of Kept, waiting without limit, from construction to
// destruction. A mutex that cannot be made locks nothing, as with
// TSystemProcessMutexHold.
class TKeptProcessMutexHold {
public:
    TKeptProcessMutexHold(TKeptProcessMutexes& Kept, std::string_view Name);
    ~TKeptProcessMutexHold();
    TKeptProcessMutexHold(const TKeptProcessMutexHold&) = delete;
    TKeptProcessMutexHold& operator=(const TKeptProcessMutexHold&) = delete;

private:
    TKeptProcessMutexes& FKept;
    uint32_t FHandle;
};

} // namespace corvane
