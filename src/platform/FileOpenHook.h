#pragma once
// Test hook, kept apart from Files.h so that few units see it: each open of
// an untyped file (Reset, Rewrite) first calls Hook with the OS path and
// whether the open creates the file; a non-zero answer fails that open with
// that errno, and an exception it throws leaves the open (nothing is held
// yet). Null, the default, removes the hook.

namespace corvane {

using TOpenHook = int (*)(const char* OsPath, bool Create);
void SetOpenHookForTesting(TOpenHook Hook);

} // namespace corvane
