#pragma once
// Named mutexes shared between processes. Inside a process every handle of
// one name reaches one recursive mutex owned by a thread; across processes
// the owning process holds an flock on the name's lock file in the shared
// run folder (SharedRunFolder, where processes of every user meet), so
// ownership goes with a process that dies. The lock file exists while a
// process holds the mutex (or one died holding it): the owner removes it
// as it lets go, unless a handle of its process keeps the file (see
// CreateNamedMutex). Names compare with case, as Windows mutex names do; a
// "Global\" or "Local\" prefix is ignored (there is one namespace). A
// thread that ends while it owns a mutex leaves it owned; owners release
// before they end.
// Handles are 32-bit values of a table of ours; all routines are
// thread-safe and never throw.
#include <cstdint>
#include <string_view>

namespace corvane {

// Creates or opens the mutex Name, not owned. 0 on failure (last error set),
// as when the shared run folder fails its check: that check is made once
// per process and folder, and a hold that finds the folder gone makes it
// again.
// With KeepLockFile, this process keeps the lock file open between holds
// while it has such a handle, so that a hold costs a lock, a check of the
// path and an unlock instead of making and removing the file: the file then
// stays until the last such handle of the process closes (or the process
// ends). Handles of either kind, in any processes, exclude each other.
uint32_t CreateNamedMutex(std::string_view Name, bool KeepLockFile = false);

// Waits up to TimeoutMs (INFINITE: no limit) until the calling thread owns
// the mutex; an owner enters again at once and must release as often.
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for an unknown handle.
uint32_t WaitForNamedMutex(uint32_t Handle, uint32_t TimeoutMs);

// Leaves one level of ownership. False (ERROR_NOT_OWNER) when the calling
// thread does not own the mutex, or for an unknown handle.
bool ReleaseNamedMutex(uint32_t Handle);

// Closes a handle; the mutex itself goes with its last handle.
bool CloseNamedMutex(uint32_t Handle);

} // namespace corvane
