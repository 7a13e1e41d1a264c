/*
 * Exercises named pipes, which rest on Unix domain sockets, with client and server both inside the
 * test process. A server is created for a name and an instance count, a client opens that name,
 * and ConnectNamedPipe then returns the server's end of the waiting connection. Because opening
 * succeeds before the server connects, one thread can play both parts, provided it opens first.
 * Failures show as an invalid handle or false, with the reason in GetLastError.
 */
#include "platform/NamedPipes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/LastError.h"
#include "platform/Process.h"
#include "support/RunFolderTest.h"

using namespace corvane;
using corvane::testing::TRunFolderTest;

namespace {

class NamedPipesTest : public TRunFolderTest {};

// A partial write counts as a failure: the result is true when the whole string went out.
bool Send(TPipeHandle p, const std::string& s) {
    uint32_t done = 0;
    return WritePipe(p, s.data(), static_cast<uint32_t>(s.size()), done, INFINITE) && done == s.size();
}

// The size is an upper limit: asking for 16 bytes when "ping" was sent gives back 4. ReadPipe must
// therefore return with what has arrived, or an endless wait would hang the test. The "<failed>"
// text keeps a failed read apart from an empty one.
std::string Receive(TPipeHandle p, uint32_t size, uint32_t timeout = INFINITE) {
    std::string s(size, '\0');
    uint32_t done = 0;
    if (!ReadPipe(p, s.data(), size, done, timeout)) return "<failed>";
    s.resize(done);
    return s;
}

} // namespace

TEST_F(NamedPipesTest, AClientAndTheServerTalkBothWays) {
    const TPipeHandle server = CreateNamedPipeServer("\\\\.\\pipe\\CorvaneSMTP", 4);
    ASSERT_NE(server, INVALID_PIPE_HANDLE);
    // Pipe names ignore letter case; the prefix may be left out.
    for (const char* name : {"\\\\.\\pipe\\CorvaneSMTP", "\\\\.\\pipe\\corvanesmtp", "CORVANESMTP"}) {
        const TPipeHandle client = OpenNamedPipe(name);
        ASSERT_NE(client, INVALID_PIPE_HANDLE) << name;
        // The client is already waiting here; with the two calls swapped, the endless wait would
        // block the one thread that could open the pipe.
        const TPipeHandle conn = ConnectNamedPipe(server, INFINITE);
        ASSERT_NE(conn, INVALID_PIPE_HANDLE);
        EXPECT_TRUE(Send(client, "ping"));
        EXPECT_EQ(Receive(conn, 16), "ping");
        EXPECT_TRUE(Send(conn, "pong"));
        EXPECT_EQ(Receive(client, 16), "pong");
        ClosePipe(client);
        ClosePipe(conn);
    }
    EXPECT_TRUE(CloseNamedPipeServer(server));
}

TEST_F(NamedPipesTest, APeerThatClosedEndsReadsAndWrites) {
    const TPipeHandle server = CreateNamedPipeServer("Ends", 1);
    const TPipeHandle client = OpenNamedPipe("Ends");
    const TPipeHandle conn = ConnectNamedPipe(server, INFINITE);
    ASSERT_NE(conn, INVALID_PIPE_HANDLE);
    EXPECT_TRUE(Send(client, "last words"));
    ClosePipe(client);
    EXPECT_EQ(Receive(conn, 64), "last words") << "what was sent before the close still arrives";
    // Starts at a value other than 0, so the check below proves that a failed read sets the count.
    uint32_t done = 7;
    char c;
    EXPECT_FALSE(ReadPipe(conn, &c, 1, done, INFINITE));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(done, 0u);
    // Reading from a closed peer gives ERROR_BROKEN_PIPE, writing to it ERROR_NO_DATA. A write to
    // a closed socket can raise SIGPIPE, which by default ends the process, so the call also has
    // to return normally here.
    EXPECT_FALSE(WritePipe(conn, "x", 1, done, INFINITE));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    ClosePipe(conn);
    CloseNamedPipeServer(server);
}

TEST_F(NamedPipesTest, WithoutAServerThePipeIsNotFound) {
    SetLastError(0);
    EXPECT_EQ(OpenNamedPipe("Nobody"), INVALID_PIPE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SetLastError(0);
    // The time-out covers waiting for a free instance, not for a server to appear: a missing
    // server is reported as not found rather than as a time-out.
    EXPECT_FALSE(WaitNamedPipe("Nobody", 1000));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    const TPipeHandle server = CreateNamedPipeServer("Gone", 1);
    EXPECT_TRUE(WaitNamedPipe("Gone", 1000));
    EXPECT_TRUE(CloseNamedPipeServer(server));
    EXPECT_EQ(OpenNamedPipe("Gone"), INVALID_PIPE_HANDLE) << "the closed server's socket is removed";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedPipesTest, ClientsBeyondTheInstancesFindThePipeBusy) {
    const TPipeHandle server = CreateNamedPipeServer("Busy", 1);
    const TPipeHandle first = OpenNamedPipe("Busy");
    ASSERT_NE(first, INVALID_PIPE_HANDLE);
    SetLastError(0);
    EXPECT_EQ(OpenNamedPipe("Busy"), INVALID_PIPE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    const TPipeHandle conn = ConnectNamedPipe(server, INFINITE);
    ASSERT_NE(conn, INVALID_PIPE_HANDLE);
    // Both ends of the first connection are still open at this point, so the limit of 1 counts
    // clients the server has yet to take, not connections in use.
    const TPipeHandle second = OpenNamedPipe("Busy");
    EXPECT_NE(second, INVALID_PIPE_HANDLE) << "the server took the first: an instance is free again";
    ClosePipe(second);
    ClosePipe(conn);
    ClosePipe(first);
    CloseNamedPipeServer(server);
}

TEST_F(NamedPipesTest, WaitsEndAtTheirTimeOut) {
    const TPipeHandle server = CreateNamedPipeServer("Quiet", 2);
    SetLastError(0);
    EXPECT_EQ(ConnectNamedPipe(server, 30), INVALID_PIPE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    const TPipeHandle client = OpenNamedPipe("Quiet");
    // The same 30 ms limit that just ran out is enough now, since a client is already waiting.
    const TPipeHandle conn = ConnectNamedPipe(server, 30);
    ASSERT_NE(conn, INVALID_PIPE_HANDLE);
    SetLastError(0);
    EXPECT_EQ(Receive(conn, 4, 30), "<failed>");
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    // A reader that never reads: the writer fills the buffers, then gives up.
    const std::string block(64 * 1024, 'b');
    uint32_t done = 0;
    bool ok = true;
    // The loop stops at the first failed write. Its bound of 1000 blocks, 64,000 KiB in all, ends
    // the test even if the writes were never held up. The count in done belongs to the last call,
    // not to the sum.
    for (int i = 0; i < 1000 && ok; ++i) ok = WritePipe(client, block.data(), block.size(), done, 30);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(done, 0u);
    ClosePipe(conn);
    ClosePipe(client);
    CloseNamedPipeServer(server);
}

TEST_F(NamedPipesTest, ALeftOverSocketIsReplacedButALiveServerKeepsItsName) {
    // The socket of a server that ended without removing it.
    const std::string path = PipeSocketPath("Stale");
    // Binding creates the socket's file and closing the descriptor leaves it behind. Since listen
    // is never called, a connection to it is refused, as after a server that died.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
    SetLastError(0);
    EXPECT_FALSE(WaitNamedPipe("Stale", 1000)) << "nobody listens on a left-over socket";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A bind fails while a file exists at its path, so creating the server has to clear the
    // left-over one first.
    const TPipeHandle server = CreateNamedPipeServer("Stale", 4);
    EXPECT_TRUE(WaitNamedPipe("Stale", 1000));
    ASSERT_NE(server, INVALID_PIPE_HANDLE);
    SetLastError(0);
    // The lower-case spelling means the same pipe. This attempt must fail without removing the
    // live server's socket, which the client opened next confirms.
    EXPECT_EQ(CreateNamedPipeServer("stale", 1), INVALID_PIPE_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    const TPipeHandle client = OpenNamedPipe("Stale");
    EXPECT_NE(client, INVALID_PIPE_HANDLE) << "the first server still serves";
    ClosePipe(client);
    CloseNamedPipeServer(server);
}
