#pragma once
// Test hooks, kept apart from Files.h so that few units see them: each open
// of an untyped file (Reset, Rewrite) first calls the open hook with the OS
// path and whether the open creates the file; a non-zero answer fails that
// open with that errno, and an exception it throws leaves the open (nothing
// is held yet). Null, the default, removes a hook.
#include <cstddef>
#include <cstdint>

namespace corvane {

using TOpenHook = int (*)(const char* OsPath, bool Create);
void SetOpenHookForTesting(TOpenHook Hook);

// Each read(2) of an untyped file (BlockRead, BlockReadOnce) or a text
// file (Readln, Eof) first calls
// the read hook with the OS path, the file offset and the byte count; a
// non-zero answer fails that read with that errno, and a hook that lowers
// Bytes makes the read stop short there (as the system does for a read
// that reaches a bad part of the disk after good bytes).
using TReadHook = int (*)(const char* OsPath, int64_t Offset, size_t& Bytes);
void SetReadHookForTesting(TReadHook Hook);

// Each step of a folder's listing by a search (FindFirstFile, FindNextFile)
// first calls the listing hook with the OS folder (ending in "/") and the
// step: 0 for opening the folder, then 1, 2, ... for each entry read; a
// non-zero answer fails that step with that errno, as an unreadable folder
// or a disk error does (also for the process's owner, whom no permission
// stops).
using TListHook = int (*)(const char* OsFolder, size_t Step);
void SetListHookForTesting(TListHook Hook);

} // namespace corvane
