#pragma once
// Starting programs and waiting for them (optionally as another user,
// optionally capturing their output), checking an account's credentials,
// process privileges, command-line switches, product version texts, the
// millisecond tick and a bandwidth limiter.
//
// A command line may carry an account after a "|": the command, "|", then
// user, domain and password separated by ";" (user and password UTF-8; a "|"
// or ";" inside the password cannot be expressed). The command then runs as
// that user, which needs the rights to switch users; when the logon is
// refused the command is not started at all.
//
// All routines may run on any thread and never throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Process.h"

namespace corvane {

// Observer of newly started processes (the launch hook).
class TProcessLaunchObserver {
public:
    virtual ~TProcessLaunchObserver() = default;
    virtual void ProcessLaunched(const TProcessInformation& Info) = 0;
};
// Empty at start; read without a lock: install before threads start.
extern TProcessLaunchObserver* ProcessLaunchHook;

// Start-up flags, written once by the unit's start-up.
extern bool IsWinNT;
// The run time's multi-thread flag.
bool IsMultiThreaded();
void SetMultiThreaded(bool Flag);

// Starts CommandLine and, unless NoWait, waits up to Timeout ms (INFINITE:
// no limit). ExitCode is -1 until the exit code is read; a process still
// running at the time-out is ended, with the processes it started, and
// ExitCode stays -1. ShowWindow has no effect here. ProcessInfo, when
// given, receives the new process's handles; CallHook passes them to the
// launch hook. WorkFolder empty: the caller's.
// UTF8Names: CommandLine and WorkFolder are UTF-8, else the system code page.
// True when the process was started and waited for. With NoWait the result
// is False and the process runs on; its handles are the caller's through
// ProcessInfo (close them with CloseProcessHandle), or closed here without it.
bool RunProcess(const std::string& CommandLine, int32_t& ExitCode, uint16_t ShowWindow = 0,
                uint32_t Timeout = INFINITE, bool NoWait = false, bool CallHook = false,
                TProcessInformation* ProcessInfo = nullptr, const std::string& WorkFolder = std::string(),
                bool UTF8Names = false);

// Runs CommandLine with standard output and error joined into one pipe (no
// standard input) and returns what it wrote in Output. Without PollOutput
// the call reads until every writer closed the pipe. With PollOutput and a
// WaitTimeout other than INFINITE, the budget of WaitTimeout ms counts from
// the start over the whole run and is checked while no output waits; when
// it runs out the program (with its process group) is ended. MaxOutput
// other than 0: at most that many bytes are kept, the rest is read and
// dropped, so a program writing without end cannot exhaust memory.
// True with the program's exit code when it ended by itself. False when it
// could not be started (ExitCode 0) or had to be ended at the time-out or
// because it stayed alive 5 s after closing its output (ExitCode -1; the
// output read so far is kept).
bool RunProcessCaptureOutput(const std::string& CommandLine, int32_t& ExitCode, uint16_t ShowWindow,
                             std::string& Output, uint32_t WaitTimeout = INFINITE, bool CallHook = false,
                             const std::string& WorkFolder = std::string(), bool UTF8Names = false,
                             bool PollOutput = false, size_t MaxOutput = 0);

// True when the system accepts the credentials (see platform/Logon.h; the
// domain has no meaning here). False for every refusal.
bool CheckWindowsLogon(const std::string& User, const std::string& Domain, const std::string& Password);

// Raises (Enable) or drops the capability that stands for a Windows
// privilege name ("SeDebugPrivilege", ...) in the own process's effective
// set. False for an unknown name or when the system refused the change;
// raising a capability the process does not hold is accepted but changes
// nothing, as Windows does for a privilege missing from the token.
bool EnablePrivilege(std::string_view Name, bool Enable);

// Looks for the switch Name ("-name=value", "/name=value", "--name value",
// ...) among the arguments after the program name, in CmdLine (an 8-bit
// command line starting with the program name) or, without it, in the own
// process's arguments. True when present; Value is its value, empty when
// the switch is absent.
bool FindCmdLineSwitchValue(std::string_view Name, std::string& Value, bool CaseSensitive = false,
                            std::optional<std::string_view> CmdLine = std::nullopt);

// The second blank-separated word of Version begins with "rc" (any case).
bool IsReleaseCandidate(std::string_view Version);

// True when version A ("a.b.c-d.e", optionally a blank and a suffix) is the
// same as or newer than B. Parts are compared in order, each as a number.
// With CompareSuffix, equal numbers are ordered by suffix: none (a release)
// above "rc<n>" above "(...)"; "rc" by number, "(...)" by text.
bool IsVersionNewerOrEqual(std::string_view A, std::string_view B, bool CompareSuffix);

// Milliseconds of the monotonic clock, 32 bits, wrapping after 49.7 days.
uint32_t TickCount();

// Limit record: bytes per second (0 or less: no limit) and the tick before
// which the next transfer must not start.
struct TBandwidthLimit {
    int32_t BytesPerSecond = 0;
    uint32_t NextTick = 0;
};
// Waits until Limit allows the transfer, then books Size bytes: the next
// transfer may start Size / BytesPerSecond seconds from now. The first call
// (a record whose next tick is 0) never waits, whatever the tick count. Safe
// across the wrap of the tick count: the wait is the signed distance to the
// booked tick (a record left unused for more than 24.8 days is beyond what
// 32 bits can tell apart).
void ThrottleBandwidth(int32_t Size, TBandwidthLimit& Limit);

// Unit start-up: seeds the random generator, CR LF line breaks, IsWinNT,
// the multi-thread flag.
void InitProcessUnit();

} // namespace corvane
