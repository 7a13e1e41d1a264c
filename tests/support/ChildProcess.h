#pragma once
// A helper program run as a child process that the test talks to by lines:
// the child's standard input is a pipe of the test, and its standard output
// and standard error go to one pipe that the test reads. Reads give up
// after a generous limit, so a child that hangs fails the test instead of
// blocking the run; the destructor kills a child that still runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::testing {

// The next line read from Fd (without its line end), Buffer holding what
// came after it; empty when the writer ended or stayed silent past LimitMs.
inline std::string ReadLineFrom(int Fd, std::string& Buffer, int LimitMs) {
    for (;;) {
        const size_t nl = Buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = Buffer.substr(0, nl);
            Buffer.erase(0, nl + 1);
            return line;
        }
        struct pollfd p = {Fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, LimitMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::string();
        char buf[512];
        const ssize_t n = ::read(Fd, buf, sizeof buf);
        if (n <= 0) return std::string();
        Buffer.append(buf, static_cast<size_t>(n));
    }
}

inline bool WriteLineTo(int Fd, const std::string& Line) {
    const std::string s = Line + "\n";
    return ::write(Fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

class TChildProcess {
public:
    // How long a read waits for the child before it gives up.
    static constexpr int LineLimitMs = 60000;

    TChildProcess() = default;
    ~TChildProcess() {
        Kill();
        Close();
    }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Starts Program with Args (Program is also the first argument). Extra
    // environment entries ("NAME=value") are added to the test's own.
    bool Start(const std::string& Program, const std::vector<std::string>& Args,
               const std::vector<std::string>& Env = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(Program.c_str()));
        for (const std::string& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : Env) envp.push_back(const_cast<char*>(e.c_str()));
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        // Spawned rather than forked: a fork copies the page tables of the
        // whole (sanitized, large) test process, only to drop them at the
        // exec. A program that cannot be run makes no process (Pid() is -1)
        // but Wait gives 127, as after the failed exec; a process that cannot
        // be made fails the start, as the fork's failure did.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, Program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        const bool made = rc != EAGAIN && rc != ENOMEM;
        FPid = rc == 0 ? pid : -1;
        if (rc != 0 && made) FStatus = 127;
        ::close(in[0]);
        ::close(out[1]);
        FIn = in[1];
        FOut = out[0];
        return made;
    }

    // The next line the child wrote (without its line end); empty when the
    // child ended or stayed silent past the limit.
    std::string ReadLine() { return ReadLineFrom(FOut, FBuffer, LineLimitMs); }

    bool WriteLine(const std::string& Line) { return WriteLineTo(FIn, Line); }

    // Closes the child's standard input (a child that reads it sees the end).
    void CloseInput() {
        if (FIn >= 0) ::close(FIn);
        FIn = -1;
    }

    // Waits for the child's end: its exit code, 128 + the signal when a
    // signal ended it, -1 when it was not started.
    int Wait() {
        if (FPid <= 0) return FStatus;
        int status = 0;
        while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        FPid = -1;
        FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return FStatus;
    }

    // Waits at most LimitMs for the child's end: its code as Wait gives it,
    // or -2 when it still runs. What the child writes meanwhile is kept for
    // ReadLine, so a child that writes much never blocks on a full pipe.
    int WaitWithin(int LimitMs) {
        if (FPid <= 0) return FStatus;
        // Without a process descriptor (an old kernel) the end is looked for
        // every 10 ms.
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, FPid, 0));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
        bool outputOpen = FOut >= 0;
        for (;;) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                if (ended >= 0) ::close(ended);
                FPid = -1;
                FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return FStatus;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            struct pollfd p[2] = {{outputOpen ? FOut : -1, POLLIN, 0}, {ended, POLLIN, 0}};
            const int rc = ::poll(p, 2, ended >= 0 ? static_cast<int>(left.count()) : 10);
            if (rc > 0 && (p[0].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                const ssize_t n = ::read(FOut, buf, sizeof buf);
                if (n > 0) FBuffer.append(buf, static_cast<size_t>(n));
                else outputOpen = false;
            }
        }
        if (ended >= 0) ::close(ended);
        return -2;
    }

    // What the child wrote that no ReadLine took yet, up to the end of its
    // output or LimitMs of silence.
    std::string RestOfOutput(int LimitMs) {
        while (FOut >= 0) {
            struct pollfd p = {FOut, POLLIN, 0};
            const int rc = ::poll(&p, 1, LimitMs);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(FOut, buf, sizeof buf);
            if (n <= 0) break;
            FBuffer.append(buf, static_cast<size_t>(n));
        }
        std::string all;
        all.swap(FBuffer);
        return all;
    }

    void Kill() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            Wait();
        }
    }

    pid_t Pid() const { return FPid; }

private:
    void Close() {
        CloseInput();
        if (FOut >= 0) ::close(FOut);
        FOut = -1;
    }
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    int FStatus = -1;
    std::string FBuffer;
};

// Empty when /usr/bin/python3 imports Module; else why not, for a test to
// skip with.
inline std::string PythonModuleMissing(const std::string& Module) {
    TChildProcess Python;
    if (!Python.Start("/usr/bin/python3", {"-c", "import " + Module})) return "python3 is not installed";
    return Python.Wait() == 0 ? std::string() : "python3 cannot import " + Module;
}

} // namespace corvane::testing
