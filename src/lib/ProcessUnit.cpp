/*
 * Starts child programs, either waiting for their exit code or collecting their output through a
 * pipe, and adds small helpers for command-line switches, version ranking and bandwidth limits.
 * Both launchers take the same path: PrepareLaunch splits off an optional account and converts the
 * text, the process is created, the hook is told, and the handles are closed after the wait. The
 * shared state is the hook pointer and two flags, which InitProcessUnit sets to true.
 */
#include "lib/ProcessUnit.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/NumberUnit.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/Logon.h"
#include "platform/Privileges.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"

namespace corvane {

// Null means no observer. The pointer is looked up at each launch and never deleted here, so its
// owner must keep the observer alive while it is set.
TProcessLaunchObserver* ProcessLaunchHook = nullptr;
bool IsWinNT = false;

namespace {

// Atomic, so threads may read and set it without a lock.
std::atomic<bool> MultiThreaded{false};

// Field Index of S split at Sep; empty when there are fewer fields.
std::string_view FieldView(std::string_view s, char sep, size_t index) {
    // For "a.b" split at '.', index 1 skips past the dot and returns "b"; index 2 finds no further
    // separator and returns an empty view. The result points into s, so s must outlive it.
    size_t b = 0;
    for (size_t i = 0; i < index; ++i) {
        size_t e = s.find(sep, b);
        if (e == std::string_view::npos) return {};
        b = e + 1;
    }
    size_t e = s.find(sep, b);
    return s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

std::string Field(std::string_view s, char sep, size_t index) { return std::string(FieldView(s, sep, index)); }

// The command and, after a "|", the account to run it as. False when the
// account is named but refused.
struct TLaunch {
    std::string Command;
    std::string Folder;
    bool HasToken = false;
    // Holds a logon only when HasToken is true.
    TLogonToken Token;
};

// The form is "command|user;domain;password". The first '|' ends the command, so a command cannot
// contain one itself, and a password ends at the first ';' or '|'. Missing fields are passed on as
// empty strings.
bool PrepareLaunch(const std::string& commandLine, const std::string& workFolder, bool utf8Names, TLaunch& l) {
    std::string_view cmd = commandLine;
    size_t bar = cmd.find('|');
    if (bar != std::string_view::npos) {
        std::string creds = Field(cmd, '|', 1);
        std::string user = Field(creds, ';', 0);
        std::string domain = Field(creds, ';', 1);
        std::string password = Field(creds, ';', 2);
        if (!LogonUser(user, domain, password, l.Token)) return false;
        l.HasToken = true;
        cmd = cmd.substr(0, bar);
    }
    l.Command = utf8Names ? std::string(cmd) : AnsiToUtf8(cmd);
    l.Folder = utf8Names ? workFolder : AnsiToUtf8(workFolder);
    return true;
}

void CallLaunchHook(bool callHook, const TProcessInformation& pi) {
    // Read once, so that the null test and the call use the same pointer.
    TProcessLaunchObserver* hook = ProcessLaunchHook;
    if (!callHook || !hook) return;
    try {
        hook->ProcessLaunched(pi);
    } catch (...) {
        // An observer's failure is not the launch's.
    }
}

void CloseBoth(const TProcessInformation& pi) {
    CloseProcessHandle(pi.hThread);
    CloseProcessHandle(pi.hProcess);
}

// Numeric parts a, b, c, d, e of "a.b.c-d.e" (missing parts are 0).
struct TVersionParts {
    int64_t P[5];
};

// Read in place: cards ask for their version's rank once or more each.
TVersionParts VersionParts(std::string_view word) {
    // "7.12.3-4.5" gives 7, 12, 3, 4, 5 and "7.12" gives 7, 12, 0, 0, 0. Further parts, such as a
    // fourth one before the dash, are ignored.
    const std::string_view left = FieldView(word, '-', 0);
    const std::string_view right = FieldView(word, '-', 1);
    TVersionParts v{};
    for (size_t i = 0; i < 3; ++i) v.P[i] = StrToNum(FieldView(left, '.', i));
    for (size_t i = 0; i < 2; ++i) v.P[3 + i] = StrToNum(FieldView(right, '.', i));
    return v;
}

// The first differing part decides, as a number: 1.10 ranks above 1.9 because 10 > 9.
int32_t CompareParts(const TVersionParts& a, const TVersionParts& b) {
    for (size_t i = 0; i < 5; ++i)
        if (a.P[i] != b.P[i]) return a.P[i] < b.P[i] ? -1 : 1;
    return 0;
}

bool StartsWithRc(std::string_view s) {
    return s.size() >= 2 && (s[0] == 'r' || s[0] == 'R') && (s[1] == 'c' || s[1] == 'C');
}

} // namespace

bool IsMultiThreaded() { return MultiThreaded.load(); }
void SetMultiThreaded(bool Flag) { MultiThreaded.store(Flag); }

// Returns true only when the program was started and waited for, which includes one ended at its
// time limit; ExitCode is -1 in that case.
bool RunProcess(const std::string& CommandLine, int32_t& ExitCode, uint16_t ShowWindow, uint32_t Timeout,
                bool NoWait, bool CallHook, TProcessInformation* ProcessInfo, const std::string& WorkFolder,
                bool UTF8Names) {
    (void)ShowWindow;
    ExitCode = -1;
    if (ProcessInfo) *ProcessInfo = TProcessInformation{};
    TLaunch l;
    if (!PrepareLaunch(CommandLine, WorkFolder, UTF8Names, l)) return false;
    TProcessStart start;
    start.WorkFolder = l.Folder;
    // Points into l, which must therefore live until the process is created.
    start.Token = l.HasToken ? &l.Token : nullptr;
    // A program ended at its time limit goes with the processes it started
    // (a shell wrapper's child), or they would run on unbounded.
    start.NewGroup = !NoWait && Timeout != INFINITE;
    TProcessInformation pi;
    bool created = CreateProcessFromCommandLine(l.Command, start, pi);
    // After a waited run the handles in this copy have been closed by CloseBoth; they remain open
    // for the caller only with NoWait.
    if (ProcessInfo) *ProcessInfo = pi;
    if (!created) return false;
    // Called while the handles are still open, so the observer can use them during the call.
    CallLaunchHook(CallHook, pi);
    if (NoWait) {
        // Nobody asked for the handles: they are closed, not leaked.
        if (!ProcessInfo) CloseBoth(pi);
        return false;
    }
    if (WaitForProcess(pi.hProcess, Timeout) == WAIT_TIMEOUT) {
        TerminateProcess(pi.hProcess, 0);
    } else {
        uint32_t code = 0;
        // If the code cannot be read, ExitCode keeps the -1 set at the start.
        if (GetExitCodeProcess(pi.hProcess, code)) ExitCode = static_cast<int32_t>(code);
    }
    CloseBoth(pi);
    return true;
}

// Returns false when the launch fails or the program has to be ended; in the latter case Output
// still holds what was read until then.
bool RunProcessCaptureOutput(const std::string& CommandLine, int32_t& ExitCode, uint16_t ShowWindow,
                             std::string& Output, uint32_t WaitTimeout, bool CallHook,
                             const std::string& WorkFolder, bool UTF8Names, bool PollOutput, size_t MaxOutput) {
    (void)ShowWindow;
    constexpr uint32_t LingerMs = 5000;
    Output.clear();
    ExitCode = 0;
    TLaunch l;
    if (!PrepareLaunch(CommandLine, WorkFolder, UTF8Names, l)) return false;
    int32_t readFd = -1, writeFd = -1;
    if (!CreateAnonymousPipe(readFd, writeFd)) return false;
    TProcessStart start;
    start.WorkFolder = l.Folder;
    start.OutputFd = writeFd;
    start.NoInput = true;
    start.NewGroup = true;
    start.Token = l.HasToken ? &l.Token : nullptr;
    TProcessInformation pi;
    bool created = CreateProcessFromCommandLine(l.Command, start, pi);
    // The parent's write end must be closed before reading, or the pipe would never report its end
    // once the program exits.
    PipeClose(writeFd);
    if (!created) {
        PipeClose(readFd);
        return false;
    }
    CallLaunchHook(CallHook, pi);
    const uint32_t started = GetTickCount();
    // WaitTimeout limits the reading only with PollOutput. Otherwise the reads block until the
    // output closes, however long that takes.
    const bool budget = PollOutput && WaitTimeout != INFINITE;
    bool timedOut = false;
    char buf[2048];
    for (;;) {
        if (budget) {
            bool ready = false;
            while (!ready) {
                // A negative answer leaves ready false without setting timedOut, so it is handled
                // as the end of the output.
                if (PipeBytesAvailable(readFd) < 0) break;
                // Unsigned subtraction gives the right span even when the tick counter wraps in
                // between.
                uint32_t spent = GetTickCount() - started;
                // Tested before the time limit, so output that is already waiting is still read at
                // the deadline.
                if (PipeWaitReadable(readFd, 0)) {
                    ready = true;
                } else if (spent > WaitTimeout) {
                    timedOut = true;
                    break;
                } else {
                    // The extra 1 carries the wait just past the limit: with 1000 allowed and 950
                    // spent it is 51 ms, after which spent > WaitTimeout holds. Waits are cut to
                    // 100 ms so that a closed pipe is noticed soon.
                    uint32_t left = WaitTimeout - spent + 1;
                    PipeWaitReadable(readFd, left < 100 ? left : 100);
                }
            }
            if (!ready) break;
        }
        int32_t n = PipeRead(readFd, buf, sizeof buf);
        if (n <= 0) break;
        // Past MaxOutput the pipe is still drained (the program is not
        // blocked) but nothing more is kept: memory stays bounded.
        size_t keep = static_cast<size_t>(n);
        // With MaxOutput 5000 and 4096 bytes kept, a full read of 2048 adds only 904, and later
        // reads add nothing. A MaxOutput of 0 means no limit.
        if (MaxOutput) keep = Output.size() >= MaxOutput ? 0 : std::min(keep, MaxOutput - Output.size());
        Output.append(buf, keep);
    }
    PipeClose(readFd);
    if (!timedOut) {
        // The output is closed; the program normally ends with it.
        uint32_t wait = LingerMs;
        if (budget) {
            uint32_t spent = GetTickCount() - started;
            uint32_t left = spent < WaitTimeout ? WaitTimeout - spent : 0;
            // At least 50 ms are given even when the budget is used up, since a program needs a
            // moment to exit after closing its output. 1000 allowed and 990 spent leaves 10, so 50
            // is used.
            wait = left < 50 ? 50 : left;
        }
        // A program that closes its output but keeps running past the wait counts as timed out.
        if (WaitForProcess(pi.hProcess, wait) == WAIT_TIMEOUT) timedOut = true;
    }
    if (timedOut) {
        TerminateProcess(pi.hProcess, 0);
        ExitCode = -1;
    } else {
        uint32_t code = 0;
        GetExitCodeProcess(pi.hProcess, code);
        ExitCode = static_cast<int32_t>(code);
    }
    CloseBoth(pi);
    return !timedOut;
}

bool CheckWindowsLogon(const std::string& User, const std::string& Domain, const std::string& Password) {
    TLogonToken token;
    // Only the success of the logon matters; the token is dropped on return.
    return LogonUser(User, Domain, Password, token);
}

bool EnablePrivilege(std::string_view Name, bool Enable) { return AdjustPrivilege(Name, Enable); }

// Accepts -name, /name and --name, with the value after '=' or in the next argument. "--Port=80"
// found as "port" gives "80". The first match wins, and Value is emptied when there is none.
bool FindCmdLineSwitchValue(std::string_view Name, std::string& Value, bool CaseSensitive,
                            std::optional<std::string_view> CmdLine) {
    std::string name = CaseSensitive ? std::string(Name) : LowerCase(Name);
    std::vector<std::string> args = CmdLine ? SplitCommandLine(*CmdLine) : ProcessArguments();
    // Starts at 1 because argument 0 is the program itself.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) continue;
        std::string rest = a.substr(1);
        if (!rest.empty() && (rest[0] == '-' || rest[0] == '/')) rest.erase(0, 1);
        std::string key, value;
        size_t eq = rest.find('=');
        if (eq != std::string::npos) {
            key = rest.substr(0, eq);
            value = rest.substr(eq + 1);
        } else {
            key = rest;
            // The next argument is taken whatever it starts with, and as the last argument a
            // switch yields an empty value.
            if (i + 1 < args.size()) value = args[i + 1];
        }
        if (!CaseSensitive) key = LowerCase(key);
        if (key == name) {
            Value = value;
            return true;
        }
    }
    Value.clear();
    return false;
}

// Looks at the second word only: "7.0 rc2" is one, "7.0" is not.
bool IsReleaseCandidate(std::string_view Version) { return StartsWithRc(Field(Version, ' ', 1)); }

bool IsVersionNewerOrEqual(std::string_view A, std::string_view B, bool CompareSuffix) {
    // "d.d" on both sides (the versions of cards, asked several times for
    // each card) ranks as its text does, and carries no suffix.
    const auto Short = [](std::string_view V) {
        return V.size() == 3 && V[0] >= '0' && V[0] <= '9' && V[1] == '.' && V[2] >= '0' && V[2] <= '9';
    };
    // Comparing text is right only for this fixed shape; in general "1.10" would sort before
    // "1.9".
    if (Short(A) && Short(B)) return A >= B;
    int32_t cmp = CompareParts(VersionParts(FieldView(A, ' ', 0)), VersionParts(FieldView(B, ' ', 0)));
    if (!CompareSuffix || cmp != 0) return cmp >= 0;
    auto suffix = [](std::string_view v) {
        std::string s = Field(v, ' ', 1);
        // Any other second word is treated as no suffix.
        return (StartsWithRc(s) || (!s.empty() && s[0] == '(')) ? s : std::string();
    };
    std::string sa = suffix(A), sb = suffix(B);
    // With equal numbers a version without a suffix ranks highest: "7.0" passes against "7.0 rc2",
    // but not the other way round.
    if (sa.empty()) return true;
    if (sb.empty()) return false;
    bool rcA = StartsWithRc(sa), rcB = StartsWithRc(sb);
    // A release candidate ranks above a version whose suffix starts with a parenthesis.
    if (rcA != rcB) return rcA;
    if (!rcA) return CompareStr(sa, sb) >= 0;
    // Compared as numbers after the two letters, so rc10 ranks above rc9.
    return StrToNum(sa.substr(2)) >= StrToNum(sb.substr(2));
}

uint32_t TickCount() { return GetTickCount(); }

// Waits for the time booked by the previous call, then books the time for Size bytes. 1000 bytes
// at 500 per second book 2000 ms, which the next call sits out. A limit of 0 or less turns
// throttling off.
void ThrottleBandwidth(int32_t Size, TBandwidthLimit& Limit) {
    if (Limit.BytesPerSecond <= 0) return;
    uint32_t now = GetTickCount();
    // Ticks wrap: the wait is the signed distance to the booked tick. A
    // record never booked (0) does not wait: past 2^31 ticks the distance to
    // 0 would read as a wait of up to 24.8 days.
    int32_t wait = static_cast<int32_t>(Limit.NextTick - now);
    if (Limit.NextTick != 0 && wait > 0) {
        Sleep(static_cast<uint32_t>(wait));
        // Read again, as the sleep has moved the time on and the new booking starts from here.
        now = GetTickCount();
    }
    int64_t size = Size > 0 ? Size : 0;
    int64_t ms = size * 1000 / Limit.BytesPerSecond;
    // A longer booking would come out negative as a signed distance and not be waited for.
    if (ms > INT32_MAX) ms = INT32_MAX;
    Limit.NextTick = now + static_cast<uint32_t>(ms);
}

// Until this has run, IsWinNT and the multi-threaded flag read false unless something else sets
// them.
void InitProcessUnit() {
    std::srand(static_cast<unsigned>(GetSystemTimeAsFileTime()));
    SetDefaultTextLineBreakStyle(tlbsCRLF);
    IsWinNT = true;
    SetMultiThreaded(true);
}

} // namespace corvane
