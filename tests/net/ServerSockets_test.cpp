#include "net/ServerSockets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "net/SocketTransfer.h"
#include "support/Waiting.h"

namespace corvane {
namespace {

// Echoes length-prefixed strings until the client leaves.
class TEchoThread : public TServerClientThread {
public:
    using TServerClientThread::TServerClientThread;

protected:
    void ClientExecute() override {
        std::string s;
        while (SocketReadString(s, *ClientSocket(), 60000, 1 << 20) && SocketWriteString(s, *ClientSocket())) {
        }
    }
};

struct TEchoServer {
    TServerWinSocket Server{INVALID_SOCKET};
    TEchoServer(int32_t MaxConnections = 0) {
        Server.OnGetThread = [](TObject*, TServerClientWinSocket*, TServerClientThread*& T) {
            T = NewSafeThread<TEchoThread>(false, nullptr);
        };
        Server.SetMaxConnections(MaxConnections);
        EXPECT_EQ(Server.WinsockListen("", "127.0.0.1", 0, -1), 0);
        Server.SetServerAcceptThread(NewSafeThread<TServerAcceptThread>(false, &Server));
    }
    uint16_t Port() { return static_cast<uint16_t>(Server.GetLocalPort()); }
};

std::unique_ptr<TCustomWinSocket> Connect(uint16_t Port) {
    auto c = std::make_unique<TCustomWinSocket>(INVALID_SOCKET);
    EXPECT_EQ(c->WinsockOpen("", "127.0.0.1", Port), 0);
    return c;
}

std::string Echo(TCustomWinSocket& C, const std::string& S) {
    std::string r;
    if (!SocketWriteString(S, C) || !SocketReadString(r, C, 60000, 1 << 20)) return "<failed>";
    return r;
}

TEST(ServerSocketsTest, ClientsAreServedByThreadsThatStayCached) {
    TEchoServer e;
    {
        auto a = Connect(e.Port());
        auto b = Connect(e.Port());
        EXPECT_EQ(Echo(*a, "one"), "one");
        EXPECT_EQ(Echo(*b, "two"), "two");
        EXPECT_EQ(e.Server.ActiveThreads(), 2);
    }
    // Both threads go back to the cache once they see their client leave;
    // a third client after that is served by one of them.
    corvane::testing::WaitUntil([&] { return e.Server.ActiveThreads() == 0; });
    auto c = Connect(e.Port());
    EXPECT_EQ(Echo(*c, "three"), "three");
    EXPECT_LE(e.Server.RegisteredThreads(), 2);
    EXPECT_TRUE(e.Server.Disconnect(e.Server.SocketHandle(), true));
    EXPECT_EQ(e.Server.RegisteredThreads(), 0);
    EXPECT_EQ(e.Server.GetActiveConnections(), 0);
    EXPECT_FALSE(e.Server.Connected());
}

// Hundreds of clients come and go; every handle the server made for them is
// closed again, so the next new handle takes the same lowest free number.
// The sockets this process holds. The lowest free handle cannot tell: the
// server's threads open and close files of their own at any moment.
int OpenSockets() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.native().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

TEST(ServerSocketsTest, ManyConnectionsLeaveNoHandleBehind) {
    TEchoServer e;
    // Taken before any client: once every client has gone, the count must
    // come back to it. A client thread counts itself out just before it
    // closes its socket, so each check waits for the count (a socket left
    // behind keeps it waiting until the test's time limit).
    const int before = OpenSockets();
    const auto noClientSocketLeft = [&] {
        return e.Server.ActiveThreads() == 0 && e.Server.GetActiveConnections() == 0 && OpenSockets() == before;
    };
    {
        auto warm = Connect(e.Port());
        EXPECT_EQ(Echo(*warm, "warm"), "warm");
    }
    corvane::testing::WaitUntil(noClientSocketLeft);
    for (int i = 0; i < 300; ++i) {
        auto c = Connect(e.Port());
        ASSERT_EQ(Echo(*c, "x"), "x") << i;
    }
    corvane::testing::WaitUntil(noClientSocketLeft);
}

TEST(ServerSocketsTest, ConnectionLimitPausesAcceptingUntilOneLeaves) {
    TEchoServer e(2);
    auto a = Connect(e.Port());
    auto b = Connect(e.Port());
    EXPECT_EQ(Echo(*a, "a"), "a");
    EXPECT_EQ(Echo(*b, "b"), "b");
    // The third connects (the backlog takes it) but is not served yet.
    auto c = Connect(e.Port());
    ASSERT_TRUE(SocketWriteString("c", *c));
    EXPECT_FALSE(c->WaitForData(0));
    a->Close();
    std::string r;
    EXPECT_TRUE(SocketReadString(r, *c, 60000, 10));
    EXPECT_EQ(r, "c");
}

TEST(ServerSocketsTest, ThreadCacheSizeDecidesWhichThreadsStay) {
    TServerWinSocket server(INVALID_SOCKET);
    std::vector<TEchoThread*> threads;
    std::vector<std::unique_ptr<TServerClientWinSocket>> clients;
    for (int i = 0; i < 12; ++i) {
        auto* t = NewSafeThread<TEchoThread>(true, nullptr);
        t->SetFreeOnTerminate(false);
        threads.push_back(t);
        server.AddThread(t);
    }
    for (int i = 0; i < 12; ++i) EXPECT_EQ(threads[static_cast<size_t>(i)]->KeepInCache(), i < 10) << i;
    server.SetThreadCacheSize(20);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(threads[static_cast<size_t>(i)]->KeepInCache(), i < 10) << i;
    server.SetThreadCacheSize(5);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(threads[static_cast<size_t>(i)]->KeepInCache(), i < 5) << i;
    for (auto* t : threads) {
        server.RemoveThread(t);
        t->Terminate();
        t->Signal();
        t->Destroy();
    }
}

TEST(ServerSocketsTest, UdpDatagramWithoutThreadKeepsTheListeningHandle) {
    TServerWinSocket server(INVALID_SOCKET);
    server.SetSocketType(stUDP);
    ASSERT_EQ(server.WinsockListen("", "127.0.0.1", 0, -1), 0);
    TCustomWinSocket c(INVALID_SOCKET);
    c.SetSocketType(stUDP);
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", static_cast<uint16_t>(server.GetLocalPort())), 0);
    ASSERT_EQ(c.WriteData("d", 1), 1);
    const TSocket h = server.Accept(server.SocketHandle(), nullptr);
    EXPECT_EQ(h, server.SocketHandle());
    EXPECT_EQ(server.GetActiveConnections(), 0);
    EXPECT_TRUE(server.Connected());
    std::string data;
    ASSERT_TRUE(server.AcceptData(data, -1));
    EXPECT_EQ(data, "d");
}

TEST(ServerSocketsTest, SocketEventSignalsUntilReset) {
    TSocketEvent ev;
    EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrTimeout);
    ev.SetEvent();
    EXPECT_EQ(ev.WaitFor(60000), TWaitResult::wrSignaled);
    EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_TRUE(ev.ResetEvent());
    EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrTimeout);
    EXPECT_FALSE(ev.ResetEvent());
}

} // namespace
} // namespace corvane
