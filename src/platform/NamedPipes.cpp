/*
 * Serves and reaches named pipes as listening Unix stream sockets, with a socket file in the run
 * folder standing for each pipe name. Both sides turn the name into the same path; the server
 * binds and accepts on it, the client connects to it, and the resulting descriptors go through the
 * same read, write and close routines. Sockets are non-blocking, so each wait with a time limit is
 * a poll in one shared helper, followed by another try of the call. The one shared state is a
 * locked table of this process's servers, which lets a closing server recognise its own socket
 * file.
 */
#include "platform/NamedPipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/RunFolder.h"

namespace corvane {

namespace {

// What a server must remember to remove its socket file later: the path, and the inode that tells
// its own file from a successor's under the same name.
struct TServerRecord {
    std::string Path;
    ino_t Inode = 0;
};

std::mutex& ServersLock() {
    static std::mutex m;
    return m;
}
std::map<int32_t, TServerRecord>& Servers() {
    static std::map<int32_t, TServerRecord> m;
    return m;
}

// Fills the address for bind or connect. The path must be shorter than sun_path, because the
// zeroed byte after it ends the string; an empty path, the sign of a run folder that could not be
// made, is refused here for the callers.
bool MakeAddress(const std::string& path, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    std::memcpy(a.sun_path, path.data(), path.size());
    return true;
}

// Connects without blocking; the descriptor, or -1 with errno set.
int ConnectTo(const sockaddr_un& a) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc;
    do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // close may overwrite errno, and callers tell a busy server from an absent one by it.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Waits for Events on Fd; 1 ready, 0 time-out, -1 error (errno set).
int WaitFor(int fd, short events, uint32_t timeoutMs) {
    // The deadline is fixed once, so waits restarted after a signal do not add up to more than the
    // time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs != INFINITE) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast drops part milliseconds, so one is added: with 2.4 ms left, poll gets 3
            // rather than 2 and does not wake early to spin. Time already past gives 0, and very
            // long time-outs are capped at what poll's int holds.
            wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count() + 1, INT32_MAX)));
        }
        struct pollfd p = {fd, events, 0};
        const int rc = ::poll(&p, 1, wait);
        // A hang-up or socket error also counts as ready; the caller's next call on the descriptor
        // reports which it is.
        if (rc > 0) return 1;
        if (rc == 0) {
            // A zero from poll before the deadline, as after a capped wait, is no time-out yet.
            if (timeoutMs == INFINITE || std::chrono::steady_clock::now() >= deadline) return 0;
            continue;
        }
        if (errno != EINTR) return -1;
    }
}

// True when a socket listens on Path: the system's table of Unix sockets
// lists it with the accepting flag. Asking the table, rather than trying a
// connection, leaves the server's instances alone.
bool Listening(const std::string& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // The path ends its line, so it is compared from the back. The space before it makes the
        // match whole: a search for "/a/pipe.x" does not accept "/b/a/pipe.x". The length test
        // comes first to keep both indexes in range.
        if (line.size() <= path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0 ||
            line[line.size() - path.size() - 1] != ' ')
            continue;
        std::istringstream fields(line);
        std::string num, refs, protocol, flags;
        fields >> num >> refs >> protocol >> flags;
        // __SO_ACCEPTCON: the socket listens.
        if (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) return true;
    }
    return false;
}

} // namespace

namespace {
// The pipe's name as its socket is named: without the prefix, lower case.
std::string SocketName(std::string_view PipeName) {
    // "\\.\pipe\Foo" and a bare "FOO" both become "foo". Only ASCII letters are folded; other
    // bytes stay as given.
    if (PipeName.substr(0, PipeNamePrefix.size()) == PipeNamePrefix) PipeName.remove_prefix(PipeNamePrefix.size());
    std::string lower(PipeName);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}
} // namespace

std::string PipeSocketPath(std::string_view PipeName) { return RunFolderEntry("pipe.", SocketName(PipeName)); }

TPipeHandle CreateNamedPipeServer(std::string_view PipeName, int32_t Instances) {
    sockaddr_un a;
    const std::string path = PipeSocketPath(PipeName);
    if (!MakeAddress(path, a)) return INVALID_PIPE_HANDLE;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return INVALID_PIPE_HANDLE;
    }
    // At most two binds: the second follows the removal of a dead socket. If the name is taken
    // again by then, the call fails instead of removing another file.
    for (int attempt = 0;; ++attempt) {
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) break;
        if (errno != EADDRINUSE || attempt > 0) {
            SetLastErrorFromErrno();
            ::close(fd);
            return INVALID_PIPE_HANDLE;
        }
        // The name is taken: by a live server, or by the socket of one that ended.
        const int probe = ConnectTo(a);
        // EAGAIN means the waiting queue is full, which only a listening server can have, so it
        // proves a live one just as a connection does.
        if (probe >= 0 || errno == EAGAIN) {
            if (probe >= 0) ::close(probe);
            ::close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_PIPE_HANDLE;
        }
        ::unlink(path.c_str());
    }
    // Linux lets one more connection wait than the backlog says.
    if (::listen(fd, std::max(Instances, 1) - 1) != 0) {
        // Read errno first, since the clean-up calls below may change it.
        SetLastErrorFromErrno();
        ::unlink(path.c_str());
        ::close(fd);
        return INVALID_PIPE_HANDLE;
    }
    struct stat st;
    TServerRecord rec;
    rec.Path = path;
    if (::stat(path.c_str(), &st) == 0) rec.Inode = st.st_ino;
    std::lock_guard<std::mutex> g(ServersLock());
    Servers()[fd] = rec;
    return fd;
}

TPipeHandle ConnectNamedPipe(TPipeHandle Server, uint32_t TimeoutMs) {
    for (;;) {
        const int w = WaitFor(Server, POLLIN, TimeoutMs);
        if (w == 0) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return INVALID_PIPE_HANDLE;
        }
        if (w < 0) {
            SetLastErrorFromErrno();
            return INVALID_PIPE_HANDLE;
        }
        // The flags are asked for again because Linux does not pass them on from the listening
        // socket. That socket is itself non-blocking, so accept cannot hang when the client has
        // gone since the poll.
        const int fd = ::accept4(Server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return fd;
        // A client that gave up before we took it: wait for the next.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        SetLastErrorFromErrno();
        return INVALID_PIPE_HANDLE;
    }
}

bool CloseNamedPipeServer(TPipeHandle Server) {
    TServerRecord rec;
    {
        std::lock_guard<std::mutex> g(ServersLock());
        auto it = Servers().find(Server);
        if (it == Servers().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        rec = it->second;
        // The record goes before the descriptor is closed: once closed, its number can be given to
        // a new server, whose record would then be erased. A second close of the same handle finds
        // no record and fails.
        Servers().erase(it);
    }
    // Only our own socket goes: a newer server may have taken the name.
    struct stat st;
    if (::stat(rec.Path.c_str(), &st) == 0 && st.st_ino == rec.Inode) ::unlink(rec.Path.c_str());
    ::close(Server);
    return true;
}

TPipeHandle OpenNamedPipe(std::string_view PipeName) {
    sockaddr_un a;
    if (!MakeAddress(PipeSocketPath(PipeName), a)) return INVALID_PIPE_HANDLE;
    const int fd = ConnectTo(a);
    if (fd >= 0) return fd;
    // A full queue is a busy pipe. ECONNREFUSED comes from a socket file nobody listens on, so it
    // counts as no server, like a missing file.
    if (errno == EAGAIN)
        SetLastError(ERROR_PIPE_BUSY);
    else if (errno == ENOENT || errno == ECONNREFUSED)
        SetLastError(ERROR_FILE_NOT_FOUND);
    else
        SetLastErrorFromErrno();
    return INVALID_PIPE_HANDLE;
}

bool WaitNamedPipe(std::string_view PipeName, uint32_t TimeoutMs) {
    struct stat st;
    // A pipe nobody serves (the common answer, asked on every wake-up of a
    // service) costs one look; the run folder is made and checked only for
    // a socket that is there.
    const std::string seen = UncheckedRunFolderEntry("pipe.", SocketName(PipeName));
    if (seen.empty() || ::stat(seen.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const std::string path = PipeSocketPath(PipeName);
    // The cheap checks run first; Listening reads the system's whole socket table.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !Listening(path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // The pause keeps a caller that alternates this call with failing opens from spinning. A
    // TimeoutMs of 2 sleeps 2 ms, 1000 sleeps 5 ms, and 0 does not pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(TimeoutMs, 5)));
    return true;
}

bool ReadPipe(TPipeHandle Pipe, void* Buffer, uint32_t Size, uint32_t& Done, uint32_t TimeoutMs) {
    Done = 0;
    // Without this, recv would return 0 for the empty request and be taken for a closed peer.
    if (Size == 0) return true;
    for (;;) {
        // Reading is tried before waiting, so bytes already there are returned even with a
        // TimeoutMs of 0.
        const ssize_t n = ::recv(Pipe, Buffer, Size, MSG_DONTWAIT);
        if (n > 0) {
            Done = static_cast<uint32_t>(n);
            return true;
        }
        if (n == 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            SetLastError(errno == ECONNRESET ? ERROR_BROKEN_PIPE : ErrnoToWinError(errno));
            return false;
        }
        const int w = WaitFor(Pipe, POLLIN, TimeoutMs);
        if (w == 0) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return false;
        }
        if (w < 0) {
            SetLastErrorFromErrno();
            return false;
        }
    }
}

bool WritePipe(TPipeHandle Pipe, const void* Buffer, uint32_t Size, uint32_t& Done, uint32_t TimeoutMs) {
    Done = 0;
    if (Size == 0) return true;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; the default SIGPIPE would end
        // the process. One successful send ends the call, so a caller with more to write continues
        // from Done.
        const ssize_t n = ::send(Pipe, Buffer, Size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            Done = static_cast<uint32_t>(n);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            SetLastError(errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : ErrnoToWinError(errno));
            return false;
        }
        const int w = WaitFor(Pipe, POLLOUT, TimeoutMs);
        if (w == 0) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return false;
        }
        if (w < 0) {
            SetLastErrorFromErrno();
            return false;
        }
    }
}

// For connections only: a server handle closed here would leave its record in the table and its
// socket file in the folder.
bool ClosePipe(TPipeHandle Pipe) {
    if (Pipe < 0 || ::close(Pipe) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

} // namespace corvane
