#pragma once
// Processes known only by their id, as the service routines meet them: is
// the process still there, and ending it. Opening a process pins it (a
// process descriptor), so a later call never reaches another process that
// took over the id. Handles are 32-bit values of a table of ours; all
// routines are thread-safe and never throw.
#include <cstdint>

namespace corvane {

// The id of the calling process, asked of the system once per process (a
// forked child asks again).
uint32_t GetCurrentProcessId();
// Opens the process ProcessId. 0 with ERROR_INVALID_PARAMETER when no such
// process exists, or with the system's error.
uint32_t OpenProcessById(uint32_t ProcessId);
// STILL_ACTIVE while the process runs; otherwise its exit code when it was a
// child of ours that we could read, else 0. False for an unknown handle.
bool GetProcessIdExitCode(uint32_t Handle, uint32_t& ExitCode);
// Ends the process (SIGKILL). False with ERROR_ACCESS_DENIED when the system
// refuses; True when it was ended or had ended already.
bool TerminateProcessById(uint32_t Handle);
bool CloseProcessById(uint32_t Handle);

} // namespace corvane
