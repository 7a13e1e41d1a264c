// Server sockets accepting connections and echoing length-prefixed
// messages, beside a plain single-threaded epoll echo loop on loopback. The
// client side is the same socket object for both, so the difference is the
// server: a thread per client from the server socket's cache against one
// epoll loop.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "net/NetUnits.h"
#include "net/ServerSockets.h"
#include "net/SocketTransfer.h"

using namespace corvane;

namespace {

class TEchoThread : public TServerClientThread {
public:
    using TServerClientThread::TServerClientThread;

protected:
    // Serves one client for the life of its connection. The && skips the write once a read has
    // failed, so a leftover string is not echoed, and a failed write ends the loop as well;
    // returning from here ends the service of this client.
    void ClientExecute() override {
        std::string s;
        while (SocketReadString(s, *ClientSocket(), 60000, 1 << 20) && SocketWriteString(s, *ClientSocket())) {
        }
    }
};

class TServerSocketsEcho {
public:
    // The callback is set first and the accept thread started last, so the first client accepted
    // already gets a TEchoThread and the thread finds a socket that is listening.
    TServerSocketsEcho() {
        FServer.OnGetThread = [](TObject*, TServerClientWinSocket*, TServerClientThread*& T) {
            T = NewSafeThread<TEchoThread>(false, nullptr);
        };
        // Port 0 lets the system choose a free port, so runs side by side do not collide; Port()
        // reads back the one chosen.
        FServer.WinsockListen("", "127.0.0.1", 0, -1);
        FServer.SetServerAcceptThread(NewSafeThread<TServerAcceptThread>(false, &FServer));
    }
    // Disconnects the listening socket while FServer is still whole, before its own destructor
    // runs.
    ~TServerSocketsEcho() { FServer.Disconnect(FServer.SocketHandle(), true); }
    uint16_t Port() { return static_cast<uint16_t>(FServer.GetLocalPort()); }

private:
    TServerWinSocket FServer{INVALID_SOCKET};
};

// One thread, one epoll set: every byte read is written back.
class TEpollEcho {
public:
    // Listener, port and pipe are made before the thread starts. Run() reads them without a lock,
    // which holds because they do not change until the thread has been joined.
    TEpollEcho() {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, SOMAXCONN);
        // The address was bound with port 0, so it is read back here to learn the port the system
        // gave.
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        ::pipe2(FStop, O_CLOEXEC);
        FThread = std::thread([this] { Run(); });
    }
    // The byte written to the pipe wakes epoll_wait, which has no timeout. The descriptors are
    // closed only after the join, since the loop uses them until it returns.
    ~TEpollEcho() {
        (void)!::write(FStop[1], "x", 1);
        FThread.join();
        ::close(FListen);
        ::close(FStop[0]);
        ::close(FStop[1]);
    }
    uint16_t Port() const { return FPort; }

private:
    // The set is level-triggered (no EPOLLET): one accept or one recv per event is enough, because
    // whatever is left over is reported again by the next wait.
    void Run() {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = FListen;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, FListen, &e);
        e.data.fd = FStop[0];
        ::epoll_ctl(ep, EPOLL_CTL_ADD, FStop[0], &e);
        epoll_event events[64];
        char buf[65536];
        for (;;) {
            // A wait that fails, as when a signal interrupts it, gives -1; the inner loop is then
            // skipped and the wait starts again.
            const int n = ::epoll_wait(ep, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == FStop[0]) {
                    ::close(ep);
                    return;
                }
                if (fd == FListen) {
                    const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    epoll_event ce{};
                    ce.events = EPOLLIN;
                    ce.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                    continue;
                }
                const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                // Zero means the peer has closed and a negative value is an error; both end this
                // client only, and the loop goes on with the next event.
                if (r <= 0) {
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    continue;
                }
                // send may take fewer bytes than asked. With r = 16388 and a first send of 10000,
                // the next one starts at buf + 10000 with 6388 bytes left.
                for (ssize_t sent = 0; sent < r;) {
                    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of
                    // a SIGPIPE that would end the process.
                    const ssize_t w = ::send(fd, buf + sent, static_cast<size_t>(r - sent), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    sent += w;
                }
            }
        }
    }
    int FListen = -1;
    int FStop[2] = {-1, -1};
    uint16_t FPort = 0;
    std::thread FThread;
};

void NetUp() {
    // A function-local static is initialized once, even with concurrent callers, so each benchmark
    // can call this first.
    static const bool started = [] {
        InitNetUnits();
        return true;
    }();
    (void)started;
}

// One round trip of a message of state.range(0) bytes per iteration over
// one kept connection.
template <class TServer>
void BM_EchoRoundTrip(benchmark::State& state) {
    NetUp();
    TServer server;
    // Declared after the server, so it is destroyed before it and the server shuts down with this
    // client already gone.
    TCustomWinSocket client(INVALID_SOCKET);
    if (client.WinsockOpen("", "127.0.0.1", server.Port()) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::string message(static_cast<size_t>(state.range(0)), 'm');
    std::string back;
    for (auto _ : state) {
        // The length is compared but not the content; a reply of the wrong size stops the run
        // rather than giving a misleading figure.
        if (!SocketWriteString(message, client) || !SocketReadString(back, client, 60000, 1 << 20) ||
            back.size() != message.size()) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    // Twice the message size, since the bytes travel both ways: 64 bytes count as 128 per
    // iteration. The length prefix is not counted.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

// A new connection per iteration: connect, one 64-byte echo, close.
template <class TServer>
void BM_AcceptEchoClose(benchmark::State& state) {
    NetUp();
    TServer server;
    const std::string message(64, 'a');
    std::string back;
    for (auto _ : state) {
        // Built inside the loop so that connecting and closing are part of the measured time; the
        // server stays up across iterations.
        TCustomWinSocket client(INVALID_SOCKET);
        if (client.WinsockOpen("", "127.0.0.1", server.Port()) != 0 || !SocketWriteString(message, client) ||
            !SocketReadString(back, client, 60000, 1 << 20)) {
            state.SkipWithError("echo failed");
            break;
        }
        client.Close();
    }
}

} // namespace

// Real time is used because the echo runs on other threads, whose work the CPU time of the
// benchmark thread would leave out.
BENCHMARK_TEMPLATE(BM_EchoRoundTrip, TServerSocketsEcho)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK_TEMPLATE(BM_EchoRoundTrip, TEpollEcho)->Arg(64)->Arg(16384)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AcceptEchoClose, TServerSocketsEcho)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AcceptEchoClose, TEpollEcho)->UseRealTime();

BENCHMARK_MAIN();
