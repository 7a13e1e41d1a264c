#pragma once
// Child processes the Windows way: a command line, handles, a wait with a
// time-out, a forced end and an exit code. Handles are 32-bit values from a
// table of ours; a process record lives until both of its handles (process
// and thread) are closed. A closed process that has not ended yet is reaped
// in the background, so no child is left behind as a zombie.
// All routines are thread-safe and never throw.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct TLogonToken;

// The record that process creation fills: four 32-bit values.
struct TProcessInformation {
    uint32_t hProcess = 0;
    uint32_t hThread = 0;
    uint32_t dwProcessId = 0;
    uint32_t dwThreadId = 0;
};

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 258;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
// GetExitCodeProcess's answer while the process runs.
constexpr uint32_t STILL_ACTIVE = 259;

// Splits a command line into arguments: blanks and control characters
// separate them, an empty pair of double quotes ahead of an argument is
// skipped, a double quote inside an argument opens a run up to the next one
// (or the end) that may hold blanks; the quotes are dropped.
std::vector<std::string> SplitCommandLine(std::string_view cmdLine);

// The arguments the own process was started with, program name first.
std::vector<std::string> ProcessArguments();

struct TProcessStart {
    // Start folder in the inside path form ("\" separators); empty: the caller's.
    std::string WorkFolder;
    // Descriptor for standard output and standard error; -1: inherit the caller's.
    int32_t OutputFd = -1;
    // Standard input from /dev/null instead of the caller's.
    bool NoInput = false;
    // The child leads a process group of its own (a console of its own), and
    // TerminateProcess ends the whole group.
    bool NewGroup = false;
    // Run under this account (needs the rights to switch to it); null: the caller's.
    const TLogonToken* Token = nullptr;
};

// Starts the program of a UTF-8 command line. The program (first argument)
// is a path ("\" or "/" separators) or a name searched in PATH; a name ending
// in ".exe" that does not exist is also tried without it. Arguments are passed
// as split, with the caller's environment. False when the program cannot be
// found or started, the start folder is unusable or the account switch fails;
// then Info is left zero and ErrorCode holds the errno.
bool CreateProcessFromCommandLine(std::string_view cmdLine, const TProcessStart& start,
                                  TProcessInformation& info, int32_t* errorCode = nullptr);

// Waits until the process has ended or Timeout ms passed (INFINITE: no limit).
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for an unknown handle.
uint32_t WaitForProcess(uint32_t hProcess, uint32_t timeoutMs);

// Ends a process that still runs (SIGKILL; its group with NewGroup) and waits
// for it; ExitCode becomes the code that GetExitCodeProcess reports. True
// when it has ended, also when it had ended already.
bool TerminateProcess(uint32_t hProcess, uint32_t exitCode);

// The exit code of an ended process (a process killed by signal N: 128 + N,
// unless TerminateProcess set one), STILL_ACTIVE while it runs. False for an
// unknown handle.
bool GetExitCodeProcess(uint32_t hProcess, uint32_t& exitCode);

// Closes a process or thread handle; False for an unknown handle.
bool CloseProcessHandle(uint32_t handle);

// Anonymous pipe (close-on-exec on both ends). False on failure.
bool CreateAnonymousPipe(int32_t& readFd, int32_t& writeFd);
// Bytes that can be read without blocking; -1 when the query fails.
int32_t PipeBytesAvailable(int32_t fd);
// Waits up to Timeout ms for bytes or the writers' end; True when a read
// would not block.
bool PipeWaitReadable(int32_t fd, uint32_t timeoutMs);
// Reads up to Size bytes, blocking; the count, 0 when every writer closed,
// -1 on error.
int32_t PipeRead(int32_t fd, void* buffer, int32_t size);
void PipeClose(int32_t fd);

// Test hook: when set, waits poll the process state instead of using a
// process descriptor (as on kernels without pidfd_open).
void SetProcessDescriptorsDisabled(bool disabled);

} // namespace corvane
