/*
 * Checks TCustomWinSocket and the transfer helpers built on it against real loopback sockets:
 * opening and failing, TCP and UDP traffic, bandwidth limits, closing, IPv6 fallback and
 * length-prefixed messages. Most tests follow one path: a TListener supplies a port, a client
 * opens it, AcceptOne yields the server end, and the two exchange data. Writes usually come before
 * the matching reads on the same thread, which works while the system's socket buffers can hold
 * the data. The IPv6 test alone changes process-wide DNS settings and restores them.
 */
#include "net/SocketsUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DnsTestServer.h"
#include "TestListener.h"
#include "net/DNSQueryUnit.h"
#include "net/IPv6Unit.h"
#include "net/SocketTransfer.h"
#include "net/WinsockExtras.h"
#include "platform/Ticks.h"

namespace corvane {
namespace {

using testing::TListener;

TEST(SocketsUnitTest, NewSocketDefaults) {
    TCustomWinSocket s(INVALID_SOCKET);
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(s.SocketHandle(), -1);
    EXPECT_EQ(s.Timeout(), 60000u);
    EXPECT_TRUE(s.Blocking());
    // Without a connection the local port reads -1 but the remote port 0, so code that tests for
    // "no port" cannot treat the two alike.
    EXPECT_EQ(s.GetLocalPort(), -1);
    EXPECT_EQ(s.GetRemotePort(), 0);
    EXPECT_EQ(s.GetLocalAddress(), "");
    EXPECT_EQ(s.GetRemoteAddress(), "");
    EXPECT_EQ(s.LocalHost(), "");
    EXPECT_EQ(s.SocketType(), stTCP);
}

TEST(SocketsUnitTest, TcpConnectionCarriesDataBothWays) {
    TListener l;
    TCustomWinSocket c(INVALID_SOCKET);
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", l.Port()), 0);
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(c.LastError(), 0);
    auto server = l.AcceptOne();
    EXPECT_EQ(c.GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(c.GetRemotePort(), l.Port());
    EXPECT_EQ(server->GetRemotePort(), c.GetLocalPort());
    EXPECT_FALSE(c.LocalHost().empty());
    // Opening a connected socket changes nothing.
    const TSocket h = c.SocketHandle();
    // The refusal is -1, not a Winsock error code, and the existing connection keeps its handle.
    EXPECT_EQ(c.WinsockOpen("", "127.0.0.1", l.Port()), -1);
    EXPECT_EQ(c.SocketHandle(), h);

    EXPECT_EQ(c.WriteData("hello", 5), 5);
    std::string data;
    ASSERT_TRUE(server->AcceptData(data, -1));
    EXPECT_EQ(data, "hello");
    EXPECT_EQ(server->WriteData("ok", 2), 2);
    char buf[8];
    ASSERT_TRUE(c.WaitForData(60000));
    // A read returns what has arrived, here 2 bytes for a buffer of 8, and does not wait for the
    // buffer to fill.
    EXPECT_EQ(c.ReadData(buf, sizeof(buf)), 2);
    // The peer's close: readable, nothing pending.
    c.Close();
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.SocketHandle(), -1);
    // The string still holds "hello", so the empty result shows that AcceptData clears it. It
    // returns true at the peer's close, which means callers must look for an empty string to
    // notice the end.
    ASSERT_TRUE(server->AcceptData(data, -1));
    EXPECT_EQ(data, "");
    EXPECT_EQ(server->ReadData(buf, sizeof(buf)), 0);
}

TEST(SocketsUnitTest, FailedOpenReportsTheWinsockError) {
    uint16_t port;
    {
        // The listener goes out of scope before its port is used, which leaves a port number where
        // nobody listens and the connection is refused.
        TListener l;
        port = l.Port();
    }
    TCustomWinSocket c(INVALID_SOCKET);
    EXPECT_EQ(c.WinsockOpen("", "127.0.0.1", port), WSAECONNREFUSED);
    EXPECT_EQ(c.LastError(), WSAECONNREFUSED);
    EXPECT_FALSE(c.Connected());
    EXPECT_EQ(c.SocketHandle(), -1);
    try {
        // The same failure through the throwing call: WinsockOpen returns the code, while Open
        // turns it into an ESocketError whose text names the code and the operation.
        c.Open("", "127.0.0.1", port);
        FAIL() << "no exception";
    } catch (const ESocketError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Socket error: No connection could be made because the target machine actively refused it. (10061), "
                  "on API 'open'");
    }
    TListener taken;
    TCustomWinSocket second(INVALID_SOCKET);
    EXPECT_THROW(second.Listen("", "127.0.0.1", taken.Port(), -1), ESocketError);
    // The error code stays readable on the socket after the exception.
    EXPECT_EQ(second.LastError(), WSAEADDRINUSE);
}

TEST(SocketsUnitTest, NonBlockingConnectCountsAsOpen) {
    TListener l;
    TCustomWinSocket c(INVALID_SOCKET);
    c.SetBlocking(false);
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", l.Port()), 0);
    // In non-blocking mode a return of 0 may mean only that the connect has started, so Connected
    // is already true before the peer has answered. Wait until the socket is writable before
    // relying on the connection.
    EXPECT_TRUE(c.Connected());
    // Loopback may finish at once; when it does not, the pending code stands.
    EXPECT_TRUE(c.LastError() == 0 || c.LastError() == WSAEWOULDBLOCK) << c.LastError();
    EXPECT_GT(WaitSocketWritable(c.SocketHandle(), 60000), 0);
}

TEST(SocketsUnitTest, UdpSocketTracksTargetAndSender) {
    TCustomWinSocket server(INVALID_SOCKET);
    server.SetSocketType(stUDP);
    ASSERT_EQ(server.WinsockListen("", "127.0.0.1", 0, -1), 0);
    const uint16_t port = static_cast<uint16_t>(server.GetLocalPort());
    TCustomWinSocket c(INVALID_SOCKET);
    c.SetSocketType(stUDP);
    // UDP has no handshake, so opening only fixes the target; the server learns of this client
    // from its first datagram.
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", port), 0);
    EXPECT_EQ(c.GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(c.GetRemotePort(), port);
    EXPECT_EQ(c.WriteData("ping", 4), 4);
    std::string data;
    ASSERT_TRUE(server.AcceptData(data, -1));
    EXPECT_EQ(data, "ping");
    // Receiving a datagram makes its sender the server's remote address, and WriteData then
    // answers that sender without any open call.
    EXPECT_EQ(server.GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(server.GetRemotePort(), c.GetLocalPort());
    // Answer the sender; a second target by WriteDataTo.
    EXPECT_EQ(server.WriteData("pong", 4), 4);
    ASSERT_TRUE(c.AcceptData(data, -1));
    EXPECT_EQ(data, "pong");
    EXPECT_EQ(c.WriteDataTo("x", 1, "", "127.0.0.1", port), 1);
    ASSERT_TRUE(server.AcceptData(data, -1));
    EXPECT_EQ(data, "x");
}

// A limit of 1000 bytes per second: the second 500-byte transfer in a row,
// in either direction, starts no earlier than half a second after the first.
TEST(SocketsUnitTest, BandwidthLimitSpacesTransfers) {
    TListener l;
    TCustomWinSocket c(INVALID_SOCKET);
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", l.Port()), 0);
    auto server = l.AcceptOne();
    c.SetMaxBandWidth(1000);
    server->SetMaxRecvBandWidth(1000);
    EXPECT_EQ(c.MaxSendBandWidth(), 1000);
    const std::string half(500, 'h');
    std::string got(500, '\0');
    for (bool sending : {true, false}) {
        SCOPED_TRACE(sending);
        // The unsigned difference of two tick counts stays right even if the counter wraps in
        // between. Only a lower bound is checked, so a slow machine cannot fail the test.
        const uint32_t start = GetTickCount();
        for (int i = 0; i < 2; ++i) {
            if (sending) ASSERT_EQ(c.WriteData(half.data(), 500), 500);
            else ASSERT_TRUE(SocketReadExact(got.data(), 500, *server, 60000, nullptr));
        }
        EXPECT_GE(GetTickCount() - start, 500u);
        if (sending) {
            // Prepares the receiving pass: the 1000 bytes just sent are drained, the send limit is
            // lifted with 0, and 1000 fresh bytes are queued. The next pass then finds its data
            // waiting, and only the receive limit can slow it down.
            ASSERT_TRUE(SocketReadExact(got.data(), 500, *server, 60000, nullptr));
            ASSERT_TRUE(SocketReadExact(got.data(), 500, *server, 60000, nullptr));
            c.SetMaxBandWidth(0);
            ASSERT_TRUE(SendAllData(c, half.data(), 500, 0));
            ASSERT_TRUE(SendAllData(c, half.data(), 500, 0));
        }
    }
}

TEST(SocketsUnitTest, DisconnectOfAnotherHandleChangesNothing) {
    TListener l;
    TCustomWinSocket c(INVALID_SOCKET);
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", l.Port()), 0);
    // A true result does not mean that anything was closed: a handle that is not the socket's own
    // is ignored and still reported as success.
    EXPECT_TRUE(c.Disconnect(c.SocketHandle() + 1000, true));
    EXPECT_TRUE(c.Connected());
    EXPECT_TRUE(c.Disconnect(c.SocketHandle(), true));
    EXPECT_FALSE(c.Connected());
}

TEST(SocketsUnitTest, CloseFromAnotherThreadUnblocksAReader) {
    TListener l;
    TCustomWinSocket c(INVALID_SOCKET);
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", l.Port()), 0);
    auto server = l.AcceptOne();
    std::thread reader([&] {
        char b[4];
        // The client stays open and sends nothing, so only the Close on this same socket can end
        // the read.
        EXPECT_EQ(server->ReadData(b, 4), 0);
    });
    // The reader may not have entered recv yet; either way it returns 0.
    server->Close();
    reader.join();
}

TEST(SocketsUnitTest, IPv6ByNameFallsBackToIPv4) {
    // The name has an AAAA (::1) and an A (127.0.0.1) record; only IPv4 listens.
    testing::TDnsTestServer dns([](const std::string& q, bool) {
        // Query type 28 is AAAA and type 1 is A. Fifteen zero bytes and a final 1 form the 16-byte
        // address ::1.
        if (testing::QueryType(q) == 28)
            return testing::DnsReply(q, 0, {{28, std::string(15, '\0') + "\x01"}});
        return testing::DnsReply(q, 0, {{1, testing::ARecordData(127, 0, 0, 1)}});
    });
    TDNSQueryProperties props;
    props.Retry = 1;
    props.Timeout = 5;
    props.Server[0] = dns.Address();
    props.ServerCount = 1;
    DNSProperties = &props;
    SetIPv6DNSServers(dns.Address());
    IPv6Enabled = true;
    TListener l;
    TCustomWinSocket c(INVALID_SOCKET);
    const int32_t r = c.WinsockOpen("dual.test", "", l.Port());
    TCustomWinSocket numeric(INVALID_SOCKET);
    const int32_t r6 = numeric.WinsockOpen("", "::1", l.Port());
    // The settings are restored before the results are checked. DNSProperties points to a local,
    // so it must be reset before the test returns.
    IPv6Enabled = false;
    SetIPv6DNSServers("");
    DNSProperties = nullptr;
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(c.IPv6());
    EXPECT_EQ(c.GetRemoteAddress(), "127.0.0.1");
    // A numeric IPv6 address is not retried.
    EXPECT_EQ(r6, WSAECONNREFUSED);
    EXPECT_TRUE(numeric.IPv6());
}

// TCP keeps no message borders, so the reads must follow the writes in the same order and with the
// same types. A string travels as an integer length followed by its bytes, which lets
// SocketWriteInt forge a length further down.
TEST(SocketTransferTest, LengthPrefixedStringsAndInts) {
    TListener l;
    TCustomWinSocket c(INVALID_SOCKET);
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", l.Port()), 0);
    auto server = l.AcceptOne();
    EXPECT_TRUE(SocketWriteString("", c));
    EXPECT_TRUE(SocketWriteString("payload", c));
    EXPECT_TRUE(SocketWriteInt(-7, c));
    const std::string big(2500, 'b');
    EXPECT_TRUE(SendAllData(c, big.data(), 2500, 1000));
    // Starts non-empty to show that a received empty string replaces the old value, unlike a
    // refused one, which leaves it alone.
    std::string s = "old";
    EXPECT_TRUE(SocketReadString(s, *server, 60000, 100));
    EXPECT_EQ(s, "");
    EXPECT_TRUE(SocketReadString(s, *server, 60000, 100));
    EXPECT_EQ(s, "payload");
    int32_t v = 0;
    EXPECT_TRUE(SocketReadInt(v, *server, 60000));
    EXPECT_EQ(v, -7);
    std::string got(2500, '\0');
    EXPECT_TRUE(SocketReadExact(got.data(), 2500, *server, 60000, nullptr));
    EXPECT_EQ(got, big);
    // Strings on both sides of the size that leaves in one write.
    for (const size_t size : {size_t{65536}, size_t{65537}}) {
        std::string text(size, 'x');
        // A different last byte exposes a tail that was lost or replaced by filler, which
        // identical bytes would hide.
        text.back() = 'z';
        EXPECT_TRUE(SocketWriteString(text, c));
        EXPECT_TRUE(SocketReadString(s, *server, 60000, 1 << 20));
        EXPECT_EQ(s, text);
    }

    // A negative length or one above MaxLen is refused before any more bytes.
    EXPECT_TRUE(SocketWriteInt(-1, c));
    s = "kept";
    EXPECT_FALSE(SocketReadString(s, *server, 60000, 100));
    EXPECT_EQ(s, "kept");
    // One above the limit of 100, the smallest length that must be refused.
    EXPECT_TRUE(SocketWriteInt(101, c));
    EXPECT_FALSE(SocketReadString(s, *server, 60000, 100));
    // A short message ends in a closed socket.
    EXPECT_TRUE(SocketWriteInt(10, c));
    // Ten bytes are promised but only three follow before the close, so the reader meets the end
    // in the middle of the message.
    EXPECT_TRUE(SendAllData(c, "abc", 3, 0));
    c.Close();
    EXPECT_FALSE(SocketReadString(s, *server, 60000, 100));
    EXPECT_FALSE(server->Connected());
    EXPECT_FALSE(SocketReadInt(v, *server, 60000));
}

// A peer that claims a long string and sends it a byte at a time cannot
// hold a read beyond its total time, though no single wait runs out; a
// string longer than one buffer piece arrives whole.
TEST(SocketTransferTest, ReadsAreBoundedInTimeAndGrowWithTheData) {
    TListener l;
    TCustomWinSocket c(INVALID_SOCKET);
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", l.Port()), 0);
    auto server = l.AcceptOne();
    std::string text(200000, 'p');
    text.back() = 'q';
    ASSERT_TRUE(SocketWriteString(text, c));
    std::string s;
    // The limit lies far above the 200000 bytes sent, so a read under a large limit has to work
    // with far less data than the limit allows.
    EXPECT_TRUE(SocketReadString(s, *server, 60000, 300000000));
    EXPECT_EQ(s, text);

    std::mutex lock;
    std::condition_variable released;
    bool done = false;
    std::thread peer([&] {
        SocketWriteInt(100, c);
        std::unique_lock<std::mutex> g(lock);
        // One byte every 20 ms would take about 2 seconds for 100 bytes, while the read below may
        // last 300 ms in total. Each gap is far below the 60000 ms allowed for a single wait, so
        // only the total time can stop the read.
        for (int sent = 0; sent < 100 && !released.wait_for(g, std::chrono::milliseconds(20), [&] { return done; });
             ++sent)
            c.WriteData("x", 1);
    });
    s = "kept";
    EXPECT_FALSE(SocketReadString(s, *server, 60000, 300000000, /*TotalTime=*/300));
    EXPECT_EQ(s, "kept");
    // Part of the message has been consumed, so the next length could no longer be found in the
    // stream; the socket is closed rather than left out of step.
    EXPECT_FALSE(server->Connected());
    {
        // The flag is set under the lock, so the peer cannot miss the notification between testing
        // it and going to sleep. The join must come before the locals it uses are gone.
        std::lock_guard<std::mutex> g(lock);
        done = true;
    }
    released.notify_all();
    peer.join();
}

TEST(SocketTransferTest, ExactReadTimesOutAndCloses) {
    TListener l;
    TCustomWinSocket c(INVALID_SOCKET);
    ASSERT_EQ(c.WinsockOpen("", "127.0.0.1", l.Port()), 0);
    auto server = l.AcceptOne();
    char b[4];
    // With a timeout of 0 and nothing sent, the read fails at once and also closes the socket.
    EXPECT_FALSE(SocketReadExact(b, 4, *server, 0, nullptr));
    EXPECT_FALSE(server->Connected());
    int32_t got = -1;
    // A request for no bytes succeeds without waiting, and the count is still written: it goes
    // from -1 to 0.
    EXPECT_TRUE(SocketReadExact(b, 0, c, 0, &got));
    EXPECT_EQ(got, 0);
}

} // namespace
} // namespace corvane
