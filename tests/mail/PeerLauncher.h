#pragma once
// The Python peers of the mail tests, each a process of its own with its own
// ports, started as forks of one launcher (data/peer_launcher.py) that the
// test process starts once: a table that starts a peer per case then pays
// Python's start and the peers' imports once instead of per case. The
// launcher is the test's child through a socket pair; a peer's standard
// input and output are pipes of the test, handed over with the request, so
// a peer that ends shows as the end of its output, as a child's would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

extern char** environ;

namespace corvane::testing {

class TPeerLauncher {
public:
    // How long a read waits for a peer or the launcher before it gives up.
    static constexpr int LineLimitMs = 60000;

    // The launcher of the process, started at the first peer.
    static TPeerLauncher& Instance() {
        static TPeerLauncher launcher;
        return launcher;
    }

    // Starts Script (a path) with Args as a fork of the launcher whose
    // standard input is In and whose standard output and error are Out (the
    // peer's ends; the caller closes its copies). The peer's number, or -1
    // with Why set.
    pid_t Run(const std::string& Script, const std::vector<std::string>& Args, int In, int Out, std::string& Why) {
        const std::lock_guard<std::mutex> hold(FLock);
        std::string request = "run";
        request += '\0' + Script;
        for (const std::string& a : Args) request += '\0' + a;
        std::string answer;
        // A launcher that ended is started afresh, once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (FSocket < 0 && !StartLauncher()) {
                Why = "the peer launcher did not start";
                return -1;
            }
            if (Send(request, In, Out) && Receive(answer)) break;
            StopLauncher();
        }
        if (answer.rfind("pid ", 0) != 0) {
            Why = "the peer launcher did not run " + Script + (answer.empty() ? "" : ": " + answer);
            return -1;
        }
        return static_cast<pid_t>(std::stol(answer.substr(4)));
    }

    // Kills the peer Pid and waits until it is gone (its sockets closed).
    void Kill(pid_t Pid) {
        const std::lock_guard<std::mutex> hold(FLock);
        std::string answer;
        if (FSocket >= 0 && Send("kill" + std::string(1, '\0') + std::to_string(Pid), -1, -1)) Receive(answer);
    }

private:
    TPeerLauncher() = default;
    ~TPeerLauncher() { StopLauncher(); }
    TPeerLauncher(const TPeerLauncher&) = delete;
    TPeerLauncher& operator=(const TPeerLauncher&) = delete;

    bool StartLauncher() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
        // Built before the fork: only async-signal-safe calls may follow it
        // in a threaded test. The modules the peers of data/ import.
        const std::string program = "/usr/bin/python3";
        std::vector<std::string> args{program,          std::string(CORVANE_TEST_DATA) + "/peer_launcher.py",
                                      "asyncio",        "ssl",
                                      "aiosmtpd.smtp",  "zlib",
                                      "hashlib",        "threading"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(pair[1], 0);
            ::execve(program.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ::close(pair[1]);
        if (FPid < 0) {
            ::close(pair[0]);
            return false;
        }
        FSocket = pair[0];
        return true;
    }

    // Closing the socket ends the launcher and the peers it still runs.
    void StopLauncher() {
        if (FSocket >= 0) ::close(FSocket);
        FSocket = -1;
        if (FPid > 0) {
            int status = 0;
            while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        FPid = -1;
    }

    bool Send(const std::string& Request, int In, int Out) {
        struct iovec iov = {const_cast<char*>(Request.data()), Request.size()};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        if (In >= 0) {
            const int fds[2] = {In, Out};
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof fds);
            std::memcpy(CMSG_DATA(c), fds, sizeof fds);
        }
        ssize_t n;
        do n = ::sendmsg(FSocket, &msg, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(Request.size());
    }

    bool Receive(std::string& Answer) {
        struct pollfd p = {FSocket, POLLIN, 0};
        int rc;
        do rc = ::poll(&p, 1, LineLimitMs);
        while (rc < 0 && errno == EINTR);
        if (rc <= 0) return false;
        char buf[256];
        const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
        if (n <= 0) return false;
        Answer.assign(buf, static_cast<size_t>(n));
        return true;
    }

    std::mutex FLock;
    int FSocket = -1;
    pid_t FPid = -1;
};

// One peer: a fork of the launcher, talked to by lines. Reads give up after
// the launcher's limit, so a peer that hangs fails the test instead of
// blocking the run; the destructor kills a peer that still runs.
class TLaunchedPeer {
public:
    TLaunchedPeer() = default;
    ~TLaunchedPeer() {
        Kill();
        if (FIn >= 0) ::close(FIn);
        if (FOut >= 0) ::close(FOut);
    }
    TLaunchedPeer(const TLaunchedPeer&) = delete;
    TLaunchedPeer& operator=(const TLaunchedPeer&) = delete;

    // False (Why set) when the launcher could not start the script.
    bool Start(const std::string& Script, const std::vector<std::string>& Args, std::string& Why) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        FPid = TPeerLauncher::Instance().Run(Script, Args, in[0], out[1], Why);
        ::close(in[0]);
        ::close(out[1]);
        FIn = in[1];
        FOut = out[0];
        return FPid > 0;
    }

    // The next line the peer wrote (without its line end); empty when the
    // peer ended or stayed silent past the limit.
    std::string ReadLine() { return ReadLineFrom(FOut, FBuffer, TPeerLauncher::LineLimitMs); }

    bool WriteLine(const std::string& Line) { return WriteLineTo(FIn, Line); }

    // Kills the peer and waits until it is gone.
    void Kill() {
        if (FPid > 0) TPeerLauncher::Instance().Kill(FPid);
        FPid = -1;
    }

private:
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    std::string FBuffer;
};

} // namespace corvane::testing
