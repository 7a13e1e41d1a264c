/*
 * Runs the socket layer over the loopback and checks that it behaves like Winsock: Windows family
 * numbers in addresses, Winsock error codes, and SOCKET_ERROR or INVALID_SOCKET on failure.
 * Listeners and receivers bind to port 0, and WsGetSockName then tells which port the system
 * chose, so it has to come before the peer connects or sends. The error code is read straight
 * after the call that failed, before another call can replace it.
 */
#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace corvane {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one.
TSockAddrStorage Loopback(uint16_t Port) {
    TSockAddrStorage a{};
    int32_t len = 0;
    EXPECT_EQ(WsGetAddrInfoNumeric("127.0.0.1", std::to_string(Port), FAMILY_INET, false, a, len), 0);
    return a;
}

// The port is in bytes 2 and 3 with the high byte first: 0x1F and 0x90 give 0x1F90, which is 8080.
uint16_t PortOf(const TSockAddrStorage& A) { return static_cast<uint16_t>(A.Bytes[2] << 8 | A.Bytes[3]); }

TEST(WinsockTest, ErrnoValuesMapToWinsockCodes) {
    struct Case {
        int Errno;
        int32_t Code;
    } cases[] = {{0, 0},
                 {EINTR, WSAEINTR},
                 {EAGAIN, WSAEWOULDBLOCK},
                 {EINPROGRESS, WSAEINPROGRESS},
                 {ECONNREFUSED, WSAECONNREFUSED},
                 {ECONNRESET, WSAECONNRESET},
                 {EPIPE, WSAECONNRESET},
                 {ENOTCONN, WSAENOTCONN},
                 {EADDRINUSE, WSAEADDRINUSE},
                 {ETIMEDOUT, WSAETIMEDOUT},
                 {EHOSTUNREACH, WSAEHOSTUNREACH},
                 {EMSGSIZE, WSAEMSGSIZE}};
    // The mapping is not one to one: EPIPE and ECONNRESET both become WSAECONNRESET, as Winsock
    // has no code for a broken pipe.
    for (const Case& c : cases) EXPECT_EQ(ErrnoToWSAError(c.Errno), c.Code) << c.Errno;
    EXPECT_EQ(WSAErrorMessage(WSAECONNREFUSED), "No connection could be made because the target machine actively refused it.");
}

TEST(WinsockTest, AddressesUseTheWindowsFamilies) {
    const TSocket s = WsSocket(FAMILY_INET6, SOCKTYPE_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    TSockAddrStorage a{};
    int32_t len = 0;
    ASSERT_EQ(WsGetAddrInfoNumeric("::1", "0", FAMILY_INET6, false, a, len), 0);
    EXPECT_EQ(len, 28);
    // 23 is the Windows number for IPv6, unlike the system's own, so addresses have to be
    // translated on the way in and, as the check after WsGetSockName shows, on the way out.
    EXPECT_EQ(a.Bytes[0], 23);
    ASSERT_EQ(WsBind(s, a, len), 0);
    TSockAddrStorage got{};
    ASSERT_EQ(WsGetSockName(s, got, len), 0);
    EXPECT_EQ(got.Bytes[0], 23);
    EXPECT_NE(PortOf(got), 0);
    std::string text;
    EXPECT_EQ(WsGetNameInfoNumeric(got, len, text), 0);
    EXPECT_EQ(text, "::1");
    WsCloseSocket(s);
    EXPECT_EQ(WsSocket(99, SOCKTYPE_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    // The first part of the address is in the lowest byte: 10 is 0x0A, followed upwards by 1, 2
    // and 3. Text that is no address gives all bits set.
    EXPECT_EQ(WsInetAddr("10.1.2.3"), 0x0302010Au);
    EXPECT_EQ(WsInetAddr("x"), 0xFFFFFFFFu);
    EXPECT_EQ(WsInetNtoa(0x0302010Au), "10.1.2.3");
}

TEST(WinsockTest, ConnectErrorsAndTimeouts) {
    const TSocket l = WsSocket(FAMILY_INET, SOCKTYPE_STREAM, 0);
    ASSERT_EQ(WsBind(l, Loopback(0), 16), 0);
    TSockAddrStorage a{};
    int32_t len = 0;
    WsGetSockName(l, a, len);
    const uint16_t port = PortOf(a);
    // Bound but not listening: refused.
    TSocket c = WsSocket(FAMILY_INET, SOCKTYPE_STREAM, 0);
    // The socket l keeps the port taken, so no other process can be listening there and accept
    // this connection.
    EXPECT_EQ(WsConnect(c, Loopback(port), 16), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    WsCloseSocket(c);
    ASSERT_EQ(WsListen(l, 4), 0);
    // A new socket, because the state of one whose connect has failed is not specified by POSIX.
    c = WsSocket(FAMILY_INET, SOCKTYPE_STREAM, 0);
    // Succeeds without an accept, since the system completes the connection and queues it on the
    // listener. Nothing is ever sent on it, so the reads below find no data.
    ASSERT_EQ(WsConnect(c, Loopback(port), 16), 0);
    // A blocking read past its time-out reports WSAETIMEDOUT.
    ASSERT_EQ(WsSetTimeouts(c, 1), 0);
    char b[4];
    EXPECT_EQ(WsRecv(c, b, 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    // A non-blocking one reports WSAEWOULDBLOCK.
    ASSERT_EQ(WsSetNonBlocking(c, true), 0);
    EXPECT_EQ(WsRecv(c, b, 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    WsCloseSocket(c);
    WsCloseSocket(l);
}

TEST(WinsockTest, DatagramLongerThanTheBufferIsAnError) {
    const TSocket r = WsSocket(FAMILY_INET, SOCKTYPE_DGRAM, 0);
    const TSocket w = WsSocket(FAMILY_INET, SOCKTYPE_DGRAM, 0);
    ASSERT_EQ(WsBind(r, Loopback(0), 16), 0);
    TSockAddrStorage a{};
    int32_t len = 0;
    WsGetSockName(r, a, len);
    ASSERT_EQ(WsSendTo(w, "0123456789", 10, a, 16), 10);
    // Waits until the datagram is there, so that the pending count below is not read too early.
    ASSERT_GT(WsSelect(r, false, 60000), 0);
    uint32_t pending = 0;
    EXPECT_EQ(WsPendingBytes(r, pending), 0);
    EXPECT_EQ(pending, 10u);
    char b[4];
    // A plain POSIX receive would return the first 4 of the 10 bytes and drop the rest without an
    // error; Winsock reports the cut.
    EXPECT_EQ(WsRecvFrom(r, b, 4, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    WsCloseSocket(r);
    WsCloseSocket(w);
}

TEST(WinsockTest, WritingToAClosedPeerFailsWithoutASignal) {
    const TSocket l = WsSocket(FAMILY_INET, SOCKTYPE_STREAM, 0);
    ASSERT_EQ(WsBind(l, Loopback(0), 16), 0);
    ASSERT_EQ(WsListen(l, 1), 0);
    TSockAddrStorage a{};
    int32_t len = 0;
    WsGetSockName(l, a, len);
    const TSocket c = WsSocket(FAMILY_INET, SOCKTYPE_STREAM, 0);
    ASSERT_EQ(WsConnect(c, a, 16), 0);
    WsCloseSocket(WsAccept(l, nullptr, nullptr));
    // A library writing to the handle itself (as OpenSSL does) gets EPIPE
    // once the reset arrives, never a signal that ends the process.
    ssize_t r = 0;
    // The first write may still succeed, because the peer's reset comes only in answer to it; a
    // later one then fails. If SIGPIPE were raised with its default action, the process would end
    // before the check below.
    for (int i = 0; i < 100 && r >= 0; ++i) {
        r = ::write(c, "x", 1);
        if (r >= 0) WsSelect(c, false, 1000);
    }
    EXPECT_LT(r, 0);
    WsCloseSocket(c);
    WsCloseSocket(l);
}

// The wildcard address of Family with Port; its length is that of the family.
TSockAddrStorage Wildcard(uint16_t Family, uint16_t Port) {
    TSockAddrStorage a{};
    int32_t len = 0;
    EXPECT_EQ(WsGetAddrInfoNumeric("", std::to_string(Port), Family, true, a, len), 0);
    return a;
}
// The sizes of the IPv4 and IPv6 socket addresses, which bind, connect and send need to be given
// exactly.
int32_t LengthOf(uint16_t Family) { return Family == FAMILY_INET ? 16 : 28; }

// A listener on the wildcard address of each family; a connect or datagram
// to the unspecified address itself must not reach it through the loopback.
TEST(WinsockTest, TheUnspecifiedAddressIsNoDestination) {
    for (const uint16_t family : {FAMILY_INET, FAMILY_INET6}) {
        SCOPED_TRACE(family);
        const int32_t len = LengthOf(family);
        int32_t got = 0;
        const TSocket l = WsSocket(family, SOCKTYPE_STREAM, 0);
        ASSERT_NE(l, INVALID_SOCKET);
        ASSERT_EQ(WsBind(l, Wildcard(family, 0), len), 0);
        ASSERT_EQ(WsListen(l, 4), 0);
        TSockAddrStorage bound{};
        ASSERT_EQ(WsGetSockName(l, bound, got), 0);
        // The port has a live listener, so the error can only come from the address: a port
        // without one would give WSAECONNREFUSED instead.
        const TSockAddrStorage target = Wildcard(family, PortOf(bound));
        const TSocket c = WsSocket(family, SOCKTYPE_STREAM, 0);
        EXPECT_EQ(WsConnect(c, target, len), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
        WsCloseSocket(c);
        WsCloseSocket(l);

        const TSocket r = WsSocket(family, SOCKTYPE_DGRAM, 0);
        const TSocket w = WsSocket(family, SOCKTYPE_DGRAM, 0);
        ASSERT_EQ(WsBind(r, Wildcard(family, 0), len), 0);
        ASSERT_EQ(WsGetSockName(r, bound, got), 0);
        EXPECT_EQ(WsSendTo(w, "lost", 4, Wildcard(family, PortOf(bound)), len), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
        // The next datagram, sent to the loopback, is the first to arrive.
        TSockAddrStorage loop{};
        ASSERT_EQ(WsGetAddrInfoNumeric(family == FAMILY_INET ? "127.0.0.1" : "::1", std::to_string(PortOf(bound)),
                                       family, false, loop, got),
                  0);
        ASSERT_EQ(WsSendTo(w, "kept", 4, loop, len), 4);
        ASSERT_GT(WsSelect(r, false, 60000), 0);
        char b[8] = {};
        ASSERT_EQ(WsRecvFrom(r, b, sizeof(b), nullptr, nullptr), 4);
        // Both texts have 4 bytes, so only the content tells whether the first datagram got
        // through after all.
        EXPECT_EQ(std::string(b, 4), "kept");
        WsCloseSocket(r);
        WsCloseSocket(w);
    }
}

// An IPv6 listener on "::" leaves the IPv4 side of its port free: an IPv4
// peer reaches the IPv4 listener, never the IPv6 one as ::ffff:127.0.0.1.
TEST(WinsockTest, IPv6SocketsCarryIPv6Only) {
    int32_t got = 0;
    TSocket l6 = INVALID_SOCKET;
    const TSocket l4 = WsSocket(FAMILY_INET, SOCKTYPE_STREAM, 0);
    TSockAddrStorage bound{};
    // The port is free on the IPv6 side only; another process may hold its
    // IPv4 side (a listener or a connection's own end), so a few ports are
    // tried.
    int32_t bind4 = -1, tries = 0;
    // Each round drops the IPv6 listener and makes a new one to get another port. The IPv4 socket
    // is kept, as a failed bind leaves it unbound.
    for (; bind4 != 0 && tries < 20; ++tries) {
        if (l6 != INVALID_SOCKET) WsCloseSocket(l6);
        l6 = WsSocket(FAMILY_INET6, SOCKTYPE_STREAM, 0);
        ASSERT_EQ(WsBind(l6, Wildcard(FAMILY_INET6, 0), 28), 0);
        ASSERT_EQ(WsListen(l6, 4), 0);
        ASSERT_EQ(WsGetSockName(l6, bound, got), 0);
        bind4 = WsBind(l4, Wildcard(FAMILY_INET, PortOf(bound)), 16);
        if (bind4 != 0) {
            // Only a port in use is a reason to try again; a different error ends the test at
            // once.
            ASSERT_EQ(WSAGetLastError(), WSAEADDRINUSE);
        }
    }
    // If the IPv6 listener also took the IPv4 side, every round would fail with the address in use
    // and the loop would end after 20 tries.
    ASSERT_EQ(bind4, 0) << "no port of " << tries << " was free on both sides";
    ASSERT_EQ(WsListen(l4, 4), 0);
    const TSocket c = WsSocket(FAMILY_INET, SOCKTYPE_STREAM, 0);
    ASSERT_EQ(WsConnect(c, Loopback(PortOf(bound)), 16), 0);
    TSockAddrStorage peer{};
    // Goes in as the room available for the peer's address.
    int32_t peerLen = sizeof(peer);
    const TSocket a = WsAccept(l4, &peer, &peerLen);
    ASSERT_NE(a, INVALID_SOCKET);
    // The peer shows up with the plain IPv4 family, not as an IPv4 address mapped into IPv6.
    EXPECT_EQ(peer.Bytes[0], FAMILY_INET);
    WsCloseSocket(a);
    WsCloseSocket(c);
    WsCloseSocket(l4);
    WsCloseSocket(l6);
}

} // namespace
} // namespace corvane
