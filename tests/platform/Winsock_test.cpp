#include "platform/Winsock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace corvane {
namespace {

TSockAddrStorage Loopback(uint16_t Port) {
    TSockAddrStorage a{};
    int32_t len = 0;
    EXPECT_EQ(WsGetAddrInfoNumeric("127.0.0.1", std::to_string(Port), FAMILY_INET, false, a, len), 0);
    return a;
}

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
    EXPECT_EQ(WsConnect(c, Loopback(port), 16), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    WsCloseSocket(c);
    ASSERT_EQ(WsListen(l, 4), 0);
    c = WsSocket(FAMILY_INET, SOCKTYPE_STREAM, 0);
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
    ASSERT_GT(WsSelect(r, false, 60000), 0);
    uint32_t pending = 0;
    EXPECT_EQ(WsPendingBytes(r, pending), 0);
    EXPECT_EQ(pending, 10u);
    char b[4];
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
    for (int i = 0; i < 100 && r >= 0; ++i) {
        r = ::write(c, "x", 1);
        if (r >= 0) WsSelect(c, false, 1000);
    }
    EXPECT_LT(r, 0);
    WsCloseSocket(c);
    WsCloseSocket(l);
}

} // namespace
} // namespace corvane
