#pragma once
// Lock files: a file in a folder that one holder at a time keeps open, the
// way a Windows file opened without write sharing keeps out every other
// writer. Here the holder keeps an exclusive flock on the open file, so the
// lock goes with the holder's process when it dies; a newcomer that opened a
// file the holder is just deleting sees the changed inode and tries again.
// Thread-safe; a handle is used by one thread at a time.
#include <cstdint>
#include <string_view>

namespace corvane {

// Opens Name (inside path; created when missing, truncated) and takes it.
// Returns the handle, or -1 with the last error: ERROR_SHARING_VIOLATION
// while another holder (in this or another process) has it, else the open's
// error (a missing folder gives ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND).
int32_t CreateLockFile(std::string_view Name, bool UTF8);

// Deletes the lock file while still holding it, so that no newcomer can take
// the old file in between, then closes it. False for an unknown handle.
bool ReleaseLockFile(int32_t Handle);

} // namespace corvane
