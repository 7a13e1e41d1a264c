/*
 * Starts child processes and tracks them through numeric handles until they are reaped.
 * CreateProcessFromCommandLine splits the line, resolves the program, starts it with posix_spawn,
 * or with fork and ChildExec when a Token is given, and enters one TProcRecord in the table under
 * two handles. The later calls find that record with Lookup and learn of the child's end through
 * TryReap, which fixes the exit code once. TableLock guards the table, the handle counter and
 * Refs, while a record's own Lock guards its reaping state; the two are not held at the same time.
 * The pipe routines are independent of the table and work on plain descriptors that the caller
 * closes.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/Logon.h"
#include "platform/Paths.h"

extern char** environ;

namespace corvane {

namespace {

// Held through shared_ptr, so a thread that is still waiting keeps the record and its descriptor
// alive while another thread closes both handles.
struct TProcRecord {
    pid_t Pid = 0;
    int PidFd = -1;
    bool Group = false;
    // Counted down by CloseProcessHandle under TableLock, not under Lock.
    int32_t Refs = 2;  // the process handle and the thread handle
    std::mutex Lock;   // guards reaping and the fields below
    bool Reaped = false;
    uint32_t ExitCode = STILL_ACTIVE;
    // Set by TerminateProcess before it kills; TryReap then stores ForcedCode in place of the
    // decoded status, which for SIGKILL would be 137.
    bool CodeForced = false;
    uint32_t ForcedCode = 0;
    ~TProcRecord() {
        if (PidFd >= 0) close(PidFd);
    }
};

// Never destroyed: processes may be ended from other units' shut-down,
// after static destructors.
std::mutex& TableLock = *new std::mutex;
auto& Handles = *new std::unordered_map<uint32_t, std::shared_ptr<TProcRecord>>;
uint32_t NextHandle = 0x100;
std::atomic<bool> PidFdDisabled{false};

// The caller must hold TableLock. Handles go up in steps of 4 (0x100, 0x104, ...) and start again
// at 0x100 near the top of the positive 32-bit range; after that, values still in the table are
// skipped.
uint32_t NewHandleLocked(const std::shared_ptr<TProcRecord>& rec) {
    for (;;) {
        uint32_t h = NextHandle;
        NextHandle = NextHandle >= 0x7FFFFFF0u ? 0x100 : NextHandle + 4;
        if (h != 0 && Handles.find(h) == Handles.end()) {
            Handles.emplace(h, rec);
            return h;
        }
    }
}

std::shared_ptr<TProcRecord> Lookup(uint32_t h) {
    std::lock_guard<std::mutex> guard(TableLock);
    auto it = Handles.find(h);
    return it == Handles.end() ? nullptr : it->second;
}

// An exit status is 0 to 255 and a signal end is 128 plus its number (SIGTERM, 15, gives 143), so
// a decoded end cannot be mistaken for STILL_ACTIVE, 259.
uint32_t DecodeStatus(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return 0xFFFFFFFFu;
}

// Reaps the child when it has ended, without blocking. True when reaped.
bool TryReap(TProcRecord& rec) {
    std::lock_guard<std::mutex> guard(rec.Lock);
    // A second waitpid on a reaped pid would fail or could hit a newer child with the same number,
    // so the first result is kept.
    if (rec.Reaped) return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(rec.Pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG waitpid returns 0 while the child runs; that falls through to the final false.
    if (r == rec.Pid) {
        rec.Reaped = true;
        rec.ExitCode = rec.CodeForced ? rec.ForcedCode : DecodeStatus(status);
        return true;
    }
    if (r < 0) {  // reaped elsewhere: nothing left to wait for
        rec.Reaped = true;
        rec.ExitCode = rec.CodeForced ? rec.ForcedCode : 0xFFFFFFFFu;
        return true;
    }
    return false;
}

// A result of -1 is no error for the caller: WaitEnded then polls with short sleeps.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    if (PidFdDisabled.load()) return -1;
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Waits for the end of the child. Timeout in ms, INFINITE for none.
bool WaitEnded(TProcRecord& rec, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        // The child is checked before the clock, so a time-out of 0 still notices one that has
        // already ended.
        if (TryReap(rec)) return true;
        int64_t left = INT32_MAX;
        if (timeoutMs != INFINITE) {
            int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            left = static_cast<int64_t>(timeoutMs) - spent;
            if (left <= 0) return false;
        }
        if (rec.PidFd >= 0 && !PidFdDisabled.load()) {
            pollfd p{rec.PidFd, POLLIN, 0};
            // Long waits are cut into slices of 1,000,000 ms, which also keeps the value within
            // poll's int. With 2,500,000 ms left, the rounds wait up to 1,000,000, 1,000,000 and
            // about 500,000. The result of poll is not needed, as TryReap decides at the top of
            // the loop.
            int chunk = static_cast<int>(left > 1000000 ? 1000000 : left);
            poll(&p, 1, chunk);
        } else {
            // Without a descriptor the end is noticed at most about 5 ms late; a time-out of 12 ms
            // sleeps roughly 5, 5 and 2.
            int64_t chunk = left < 5 ? left : 5;
            std::this_thread::sleep_for(std::chrono::milliseconds(chunk));
        }
    }
}

bool EndsWithExe(const std::string& s) {
    // Without this check the subtraction below would wrap around and substr would throw.
    if (s.size() < 4) return false;
    std::string tail = s.substr(s.size() - 4);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return tail == ".exe";
}

// The regular-file test matters because folders usually carry execute permission as well and would
// pass access alone.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The file to execute for the program argument, or empty when none is found.
std::string ResolveProgram(const std::string& program) {
    std::string p = ToOsPath(program);
    if (p.empty()) return {};
    // The name as given wins; only then is the ending cut, so "tool.exe" finds "tool" when no
    // executable "tool.exe" exists in that place. In a PATH search both forms are tried in one
    // folder before the next folder is looked at.
    auto tryBoth = [](const std::string& candidate) -> std::string {
        if (IsExecutableFile(candidate)) return candidate;
        if (EndsWithExe(candidate)) {
            std::string bare = candidate.substr(0, candidate.size() - 4);
            if (IsExecutableFile(bare)) return bare;
        }
        return {};
    };
    // A slash means a path, so PATH is not searched. The spelling from ResolveOsPathCase is tried
    // first, then the path as it was written.
    if (p.find('/') != std::string::npos) {
        std::string found = tryBoth(ResolveOsPathCase(p));
        return found.empty() ? tryBoth(p) : found;
    }
    const char* envPath = getenv("PATH");
    std::string path = envPath && *envPath ? envPath : "/usr/local/bin:/usr/bin:/bin";
    size_t b = 0;
    // For "/bin:" the first round takes "/bin"; the second starts at the end of the string, finds
    // no colon, tries the current folder and leaves the loop.
    for (;;) {
        size_t e = path.find(':', b);
        // An empty entry is the current folder.
        const std::string dir = e == b || b == path.size()
                                    ? std::string(1, '.')
                                    : path.substr(b, e == std::string::npos ? std::string::npos : e - b);
        std::string found = tryBoth(dir + "/" + p);
        if (!found.empty()) return found;
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return {};
}

// Child side of a start under another account; only async-signal-safe calls.
[[noreturn]] void ChildExec(const char* file, char* const* argv, const char* folder, int outFd, bool noInput,
                            bool newGroup, const TLogonToken* token, const gid_t* groups, size_t groupCount,
                            int errFd) {
    // The first failure is kept in err and the later steps are skipped, so the parent receives the
    // errno of the step that failed.
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Signals that the parent ignores would stay ignored across execve, so they are all set back
    // to their defaults. SIGKILL and SIGSTOP cannot be changed.
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
    if (newGroup && setpgid(0, 0) != 0) err = errno;
    if (!err && outFd >= 0) {
        if (dup2(outFd, 1) < 0 || dup2(outFd, 2) < 0) err = errno;
    }
    if (!err && noInput) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) err = errno ? errno : EIO;
        // If the caller had descriptor 0 closed, open may return 0 itself, and that one has to
        // stay open.
        if (fd > 0) close(fd);
    }
    if (!err && token) {
        // The order matters: after setuid to an ordinary account the process no longer has the
        // right to change its groups or its gid.
        if (setgroups(groupCount, groups) != 0 || setgid(token->Gid) != 0 || setuid(token->Uid) != 0)
            err = errno;
    }
    // The start folder is entered as the new account, so its rights apply.
    if (!err && folder && chdir(folder) != 0) err = errno;
    if (!err) {
        execve(file, argv, environ);
        err = errno;
    }
    // Reached only on failure. When execve succeeds, the close-on-exec pipe end closes with
    // nothing written, and the parent reads that as success.
    ssize_t w = write(errFd, &err, sizeof err);
    (void)w;
    // _exit leaves out the exit handlers and stream flushing that belong to the parent's copy of
    // the program.
    _exit(127);
}

} // namespace

std::vector<std::string> SplitCommandLine(std::string_view cmdLine) {
    std::vector<std::string> args;
    size_t i = 0, n = cmdLine.size();
    // Reads past the end give 0, so looking one character ahead needs no bounds check. The
    // unsigned type keeps UTF-8 bytes from 0x80 up above the blank, where a signed char would make
    // them separators.
    auto at = [&](size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(cmdLine[k]) : 0; };
    for (;;) {
        for (;;) {
            while (i < n && at(i) <= ' ') ++i;
            // Blanks may follow a skipped pair, and then another pair, hence the outer loop.
            if (at(i) == '"' && at(i + 1) == '"')
                i += 2;
            else
                break;
        }
        if (i >= n) break;
        std::string arg;
        // Quotes do not end an argument, they only protect blanks: a"b c"d e gives the two
        // arguments "ab cd" and "e". An unclosed quote runs to the end of the line.
        while (i < n && at(i) > ' ') {
            if (at(i) == '"') {
                ++i;
                while (i < n && at(i) != '"') arg += cmdLine[i++];
                if (i < n) ++i;
            } else {
                arg += cmdLine[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

namespace {
// The kernel ends each argument with a NUL, so two NULs in a row yield an empty argument, which is
// kept. The list is empty when the file cannot be read.
std::vector<std::string> ReadProcessArguments() {
    std::vector<std::string> args;
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t b = 0;
    while (b < all.size()) {
        size_t e = all.find('\0', b);
        if (e == std::string::npos) e = all.size();
        args.push_back(all.substr(b, e - b));
        b = e + 1;
    }
    return args;
}
} // namespace

std::vector<std::string> ProcessArguments() {
    // A process's arguments do not change, and start-up asks for several
    // switches: the file is read once.
    static const std::vector<std::string> args = ReadProcessArguments();
    return args;
}

bool CreateProcessFromCommandLine(std::string_view cmdLine, const TProcessStart& start,
                                  TProcessInformation& info, int32_t* errorCode) {
    info = TProcessInformation{};
    // info was zeroed above and is filled only after a successful start, so each failing return
    // leaves it zero.
    auto fail = [&](int err) {
        if (errorCode) *errorCode = err;
        return false;
    };
    std::vector<std::string> args = SplitCommandLine(cmdLine);
    if (args.empty()) return fail(EINVAL);
    std::string file = ResolveProgram(args[0]);
    if (file.empty()) return fail(ENOENT);
    // The program sees its name as the caller gave it, put through ToOsPath, not the file that was
    // found; a cut ".exe" is still there in argv[0].
    args[0] = ToOsPath(args[0]);
    std::vector<char*> argv;
    // These pointers go into the strings of args, so args must not be changed from here until the
    // child has started.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string folder = start.WorkFolder.empty() ? std::string() : OsFileName(start.WorkFolder, true);

    pid_t pid = -1;
    if (!start.Token) {
        posix_spawn_file_actions_t fa;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
        if (start.OutputFd >= 0) {
            posix_spawn_file_actions_adddup2(&fa, start.OutputFd, 1);
            posix_spawn_file_actions_adddup2(&fa, start.OutputFd, 2);
        }
        if (start.NoInput) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (start.NewGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            // Group 0 makes the child's own pid the group id, which is what lets TerminateProcess
            // signal the group through the negated pid.
            posix_spawnattr_setpgroup(&attr, 0);
        }
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // The child starts with no signal blocked and default handling, whatever the calling
        // thread had set. The two signal attributes take effect only through the flags above.
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, flags);
        int rc = posix_spawn(&pid, file.c_str(), &fa, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns the error number itself and does not report it through errno.
        if (rc != 0) return fail(rc);
    } else {
        // Built before the fork because the child may not allocate: another thread could have held
        // the heap lock at that moment.
        std::vector<gid_t> groups(start.Token->Groups.begin(), start.Token->Groups.end());
        int errPipe[2];
        if (pipe2(errPipe, O_CLOEXEC) != 0) return fail(errno);
        pid = fork();
        if (pid == 0)
            ChildExec(file.c_str(), argv.data(), folder.empty() ? nullptr : folder.c_str(), start.OutputFd,
                      start.NoInput, start.NewGroup, start.Token, groups.data(), groups.size(), errPipe[1]);
        // Saved at once, as the close calls below may overwrite errno.
        int forkErr = errno;
        // The parent has to give up its writing end, or the read below would never see the end of
        // the pipe.
        close(errPipe[1]);
        if (pid < 0) {
            close(errPipe[0]);
            return fail(forkErr);
        }
        int childErr = 0;
        ssize_t r;
        do {
            r = read(errPipe[0], &childErr, sizeof childErr);
        } while (r < 0 && errno == EINTR);
        close(errPipe[0]);
        // A whole int means that the child failed before or in execve. It is about to exit and has
        // no record yet, so it is reaped here; no bytes mean that the program is running.
        if (r == static_cast<ssize_t>(sizeof childErr)) {
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            return fail(childErr ? childErr : EIO);
        }
    }

    auto rec = std::make_shared<TProcRecord>();
    rec->Pid = pid;
    rec->Group = start.NewGroup;
    rec->PidFd = OpenPidFd(pid);
    {
        std::lock_guard<std::mutex> guard(TableLock);
        // Both handles lead to the same record, matching its initial Refs of 2, so either one
        // works for waiting, ending or asking for the exit code.
        info.hProcess = NewHandleLocked(rec);
        info.hThread = NewHandleLocked(rec);
    }
    info.dwProcessId = static_cast<uint32_t>(pid);
    info.dwThreadId = static_cast<uint32_t>(pid);
    if (errorCode) *errorCode = 0;
    return true;
}

uint32_t WaitForProcess(uint32_t hProcess, uint32_t timeoutMs) {
    auto rec = Lookup(hProcess);
    if (!rec) return WAIT_FAILED;
    return WaitEnded(*rec, timeoutMs) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

bool TerminateProcess(uint32_t hProcess, uint32_t exitCode) {
    auto rec = Lookup(hProcess);
    if (!rec) return false;
    {
        // Holding the lock across the kill stops a TryReap in another thread from reaping in
        // between, which would free the pid for an unrelated process.
        std::lock_guard<std::mutex> guard(rec->Lock);
        if (rec->Reaped) return true;
        // Not reaped yet, so the pid (and the group led by it) is still ours.
        rec->CodeForced = true;
        rec->ForcedCode = exitCode;
        if (rec->Group) kill(-rec->Pid, SIGKILL);
        kill(rec->Pid, SIGKILL);
    }
    // Called after the block has released the lock, because TryReap takes the same non-recursive
    // mutex.
    return WaitEnded(*rec, INFINITE);
}

bool GetExitCodeProcess(uint32_t hProcess, uint32_t& exitCode) {
    auto rec = Lookup(hProcess);
    if (!rec) return false;
    // Notices an end since the last call, so a caller may poll with this routine alone. It
    // releases the lock before the guard below takes it.
    TryReap(*rec);
    std::lock_guard<std::mutex> guard(rec->Lock);
    exitCode = rec->Reaped ? rec->ExitCode : STILL_ACTIVE;
    return true;
}

bool CloseProcessHandle(uint32_t handle) {
    // Declared outside the block so that, if this is the last reference, the record and its
    // descriptor are released after TableLock is.
    std::shared_ptr<TProcRecord> rec;
    {
        std::lock_guard<std::mutex> guard(TableLock);
        auto it = Handles.find(handle);
        if (it == Handles.end()) return false;
        rec = it->second;
        Handles.erase(it);
        if (--rec->Refs > 0) return true;
    }
    if (!TryReap(*rec)) {
        // Still running and nobody holds it any more: reap it when it ends.
        pid_t pid = rec->Pid;
        // The thread gets the pid by value, since the record may be gone long before the child
        // ends.
        std::thread([pid] {
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    return true;
}

bool CreateAnonymousPipe(int32_t& readFd, int32_t& writeFd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readFd = fds[0];
    writeFd = fds[1];
    return true;
}

// An empty pipe gives 0 whether or not writers remain; PipeWaitReadable followed by PipeRead tells
// the two apart.
int32_t PipeBytesAvailable(int32_t fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
}

bool PipeWaitReadable(int32_t fd, uint32_t timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // poll takes a negative time-out as no limit, so larger values are clamped; INFINITE becomes
    // INT32_MAX ms, about 24.8 days.
    int t = timeoutMs > INT32_MAX ? INT32_MAX : static_cast<int>(timeoutMs);
    int r;
    do {
        r = poll(&p, 1, t);
    } while (r < 0 && errno == EINTR);
    // A hang-up counts as ready too: the following PipeRead then returns 0 without blocking.
    return r > 0;
}

int32_t PipeRead(int32_t fd, void* buffer, int32_t size) {
    ssize_t r;
    do {
        r = read(fd, buffer, static_cast<size_t>(size));
    } while (r < 0 && errno == EINTR);
    return static_cast<int32_t>(r);
}

void PipeClose(int32_t fd) {
    if (fd >= 0) close(fd);
}

// WaitEnded checks the flag in each round, so setting it also affects processes that already have
// a descriptor.
void SetProcessDescriptorsDisabled(bool disabled) { PidFdDisabled.store(disabled); }

} // namespace corvane
