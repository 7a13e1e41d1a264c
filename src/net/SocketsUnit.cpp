/*
 * Opens, listens on, reads, writes and closes one socket handle, plain or through a TLS session.
 * WinsockOpen and WinsockListen pick the address family, make a handle, fill FAddr and set
 * FConnected only on success; a connect or bind that fails goes through Disconnect, the one place
 * that closes the handle. AcceptSSL and ConnectSSL attach FSSL to an open handle, and from then on
 * WriteData, ReadData and WaitForData go through the session. Socket type, blocking mode and
 * time-out must be set before opening, because they are applied when the handle is made.
 */
#include "net/SocketsUnit.h"

#include <cstring>

#include "lib/LogHooks.h"
#include "lib/StringEncodings.h"
#include "lib/StringUnit.h"
#include "net/IPv6Unit.h"
#include "net/SSLUnit.h"
#include "net/WinsockExtras.h"
#include "platform/CodePage.h"
#include "platform/Modules.h"
#include "platform/Ticks.h"

namespace corvane {

std::atomic<bool> SocketsTerminating{false};
std::atomic<uint32_t> ClientReplyTimeout{300000};
std::atomic<bool> IPv6Enabled{false};

namespace {

std::string ExeNameUTF8() { return GetModuleFileName(0); }

// The first two bytes hold the family. An IPv4 address lies in bytes 4 to 7 and is passed on in
// network order, without a swap.
std::string AddrText(const TSockAddrStorage& A) {
    uint16_t family;
    std::memcpy(&family, A.Bytes, 2);
    if (family == FAMILY_INET6) {
        std::string s;
        IPv6SockAddrToString(A, s);
        return s;
    }
    uint32_t a;
    std::memcpy(&a, A.Bytes + 4, 4);
    return WsInetNtoa(a);
}

// IPv4 and IPv6 socket addresses both keep the port big-endian in bytes 2 and 3: 0x1F 0x90 gives
// 31 * 256 + 144 = 8080.
uint16_t AddrPort(const TSockAddrStorage& A) { return static_cast<uint16_t>(A.Bytes[2] << 8 | A.Bytes[3]); }

[[noreturn]] void RaiseSocketError(int32_t Code, const char* Api) {
    throw ESocketError(SafeFormat("Socket error: %s (%d), on API '%s'",
                                  {TVarRec(WSAErrorMessage(Code)), TVarRec(Code), TVarRec(Api)}));
}

} // namespace

// No setter can have run yet, so a handle passed in gets the default options: TCP, blocking, 60000
// ms.
TCustomWinSocket::TCustomWinSocket(TSocket ASocket) : FSocket(ASocket), FConnected(ASocket != INVALID_SOCKET) {
    if (ASocket != INVALID_SOCKET) ApplySocketOptions(ASocket);
}

TCustomWinSocket::~TCustomWinSocket() {
    // Disconnect is virtual; a derived part is gone by now, so the base
    // class's own is the one that may run here.
    if (FConnected && FSocket != INVALID_SOCKET) TCustomWinSocket::Disconnect(FSocket, false);
    else FreeSSL();
}

// Takes the handle as an argument because GetSocket calls it before the handle is stored in
// FSocket. Changing FTimeout or FBlocking later does not touch an existing handle.
void TCustomWinSocket::ApplySocketOptions(TSocket Handle) {
    if (FSocketType == stTCP) {
        WsSetNonBlocking(Handle, !FBlocking);
        WsSetTimeouts(Handle, FTimeout);
    }
    WsSetReuseAddress(Handle, true);
}

TSocket TCustomWinSocket::GetSocket(bool) {
    const uint16_t family = FFileSocket ? FAMILY_UNIX : FIPv6 ? FAMILY_INET6 : FAMILY_INET;
    const TSocket s = WsSocket(family, FSocketType == stUDP ? SOCKTYPE_DGRAM : SOCKTYPE_STREAM, 0);
    if (s != INVALID_SOCKET) ApplySocketOptions(s);
    return s;
}

// The field is cleared before the session is freed, so a later call finds null and cannot free it
// twice.
void TCustomWinSocket::FreeSSL() {
    if (FSSL) {
        TSSLSession s = FSSL;
        FSSL = nullptr;
        SSLFreeSession(s);
    }
}

namespace {
// IPv6 choice: only while the process allows IPv6 name resolution.
void ChooseIPv6(bool& IPv6, std::string& Name, std::string& Address) {
    // With the switch off, IPv6 keeps whatever SetIPv6 stored. With it on, a given address decides
    // by its form and wins over the name.
    if (!IPv6Enabled) return;
    if (!Address.empty()) {
        IPv6 = IsIPv6Address(Address);
    } else if (!Name.empty()) {
        std::string v6;
        ResolveHostToIPv6(Name, v6);
        // The name is swapped for the address found, so that FillSockAddr does not resolve it
        // again.
        if (!v6.empty()) {
            Address = v6;
            Name.clear();
            IPv6 = true;
        } else {
            IPv6 = false;
        }
    }
}
} // namespace

int32_t TCustomWinSocket::WinsockOpen(std::string_view AName, std::string_view AAddress, uint16_t Port) {
    if (FConnected) return -1;
    FreeSSL();
    // Kept because ChooseIPv6 may clear name, while the IPv4 retry below needs it.
    const std::string givenName(AName);
    std::string name(AName), address(AAddress);
    int32_t result = -1;
    if (!FFileSocket) {
        ChooseIPv6(FIPv6, name, address);
        FSocket = GetSocket(true);
        if (FSocket == INVALID_SOCKET) return -1;
        if (!FLocalAddress.empty() || FLocalPort != 0) {
            FillSockAddr("", FLocalAddress, FLocalPort, false, FIPv6, FAddr, nullptr);
            WsBind(FSocket, FAddr, AddrLen());
        }
        // At most two attempts. If a host name led to an IPv6 address and the connect is refused,
        // round 0 closes that socket and makes an IPv4 one, and round 1 connects to the name over
        // IPv4. A pending connect (WSAEWOULDBLOCK) counts as started and is not retried, and UDP
        // leaves the loop in round 0.
        for (int round = 0; round < 2; ++round) {
            bool ok = false;
            FillSockAddr(name, address, Port, true, FIPv6, FAddr, &ok);
            if (FSocketType == stUDP) {
                // A connected datagram socket: the system drops what others send.
                result = FUDPPeerOnly && WsConnect(FSocket, FAddr, AddrLen()) != 0 ? WSAGetLastError() : 0;
                break;
            }
            result = WsConnect(FSocket, FAddr, AddrLen()) == 0 ? 0 : WSAGetLastError();
            if (!(FIPv6 && !givenName.empty() && ((result != 0 && result != WSAEWOULDBLOCK) || FSocket == -1))) break;
            if (round == 1) break;
            // The IPv6 attempt by name failed: once more over IPv4.
            address.clear();
            name = givenName;
            // Must come before GetSocket replaces FSocket: Disconnect closes only the handle that
            // FSocket still holds.
            Disconnect(FSocket, false);
            FIPv6 = false;
            FSocket = GetSocket(true);
        }
    }
    // Stored before the next line turns a pending connect into 0, so the pending code remains
    // visible to the caller.
    FLastError = result;
    if (result == WSAEWOULDBLOCK) result = 0;
    if (result != 0) Disconnect(FSocket, false);
    else FConnected = FSocket != INVALID_SOCKET;
    return result;
}

void TCustomWinSocket::Open(std::string_view Name, std::string_view Address, uint16_t Port) {
    const int32_t r = WinsockOpen(Name, Address, Port);
    // Also records the -1 of an early return, for which WinsockOpen leaves FLastError alone.
    FLastError = r;
    if (r != 0) RaiseSocketError(r, "open");
}

int32_t TCustomWinSocket::WinsockListen(std::string_view AName, std::string_view AAddress, uint16_t Port,
                                        int32_t QueueSize) {
    if (FConnected) return -1;
    FreeSSL();
    if (FFileSocket) return -1;
    std::string name(AName), address(AAddress);
    ChooseIPv6(FIPv6, name, address);
    FSocket = GetSocket(true);
    if (FSocket == INVALID_SOCKET) return -1;
    FillSockAddr(name, address, Port, false, FIPv6, FAddr, nullptr);
    int32_t result = WsBind(FSocket, FAddr, AddrLen()) == 0 ? 0 : WSAGetLastError();
    // UDP has no listen step, so a successful bind is enough. FConnected then means that the
    // socket is in use, not that it has a peer.
    if (result == 0 && FSocketType == stTCP)
        result = WsListen(FSocket, QueueSize < 0 ? SOMAXCONN_W : QueueSize) == 0 ? 0 : WSAGetLastError();
    FLastError = result;
    if (result != 0) Disconnect(FSocket, false);
    else FConnected = FSocket != INVALID_SOCKET;
    return result;
}

void TCustomWinSocket::Listen(std::string_view Name, std::string_view Address, uint16_t Port, int32_t QueueSize) {
    const int32_t r = WinsockListen(Name, Address, Port, QueueSize);
    FLastError = r;
    if (r != 0) RaiseSocketError(r, "listen");
}

// Uses FIPv6 only to size the address buffer and leaves this object's own handle alone. The caller
// owns the returned handle; the peer's address is dropped.
TSocket TCustomWinSocket::Accept(TSocket Socket, int32_t* pError) {
    TSockAddrStorage addr{};
    int32_t len = FIPv6 ? 28 : 16;
    const TSocket s = WsAccept(Socket, &addr, &len);
    if (pError) *pError = s == INVALID_SOCKET ? WSAGetLastError() : 0;
    return s;
}

bool TCustomWinSocket::Disconnect(TSocket Socket, bool CheckErrors) {
    // Held to the end, including the 100 ms pauses before a retry, so the address getters on other
    // threads wait that long.
    TSectionGuard guard(FSocketLock);
    bool result = true;
    FreeSSL();
    // Compared under the lock: when two threads close the same handle, the second finds FSocket
    // already reset and does not close a number the system may have given to another socket. The
    // TLS session is freed even when the handle does not match.
    if (Socket == INVALID_SOCKET || Socket != FSocket) return result;
    // Without CheckErrors a failure is neither logged nor retried, and the result stays true. A
    // cured failure restores the earlier result rather than true: if the shutdown failed for good
    // and the close succeeded on its retry, Disconnect still returns false.
    const auto report = [&](bool Failed, const char* What, auto Retry) {
        if (!Failed || !CheckErrors) return;
        const int32_t e = WSAGetLastError();
        if (e == WSAENOTCONN) return;
        const bool before = result;
        result = false;
        std::string line = SafeFormat(std::string("%s ") + What + " %d", {TVarRec(ExeNameUTF8()), TVarRec(e)});
        if (e == WSAEINPROGRESS || e == WSAEINTR) {
            Sleep(100);
            if (Retry()) {
                result = before;
                line += " (retry suceeded)";
            }
        }
        WriteErrorLog(line);
    };
    if (FSocketType == stTCP) {
        const bool failed = WsShutdown(Socket, SD_SEND) != 0;
        report(failed, "SocketShutdownFailure", [&] { return WsShutdown(Socket, SD_SEND) == 0; });
    }
    const bool failed = WsCloseSocket(Socket) != 0;
    report(failed, "CloseSocketFailure", [&] { return WsCloseSocket(Socket) == 0; });
    FSocket = INVALID_SOCKET;
    FConnected = false;
    return result;
}

// The session is tested first, so nothing goes out in plain form while FSSL is set. Errors become
// 0, which lets callers add up results without a sign check, but a would-block looks the same as a
// failure.
int32_t TCustomWinSocket::WriteData(const void* Buf, int32_t Size) {
    if (FSendBandWidth.BytesPerSecond > 0) ThrottleBandwidth(Size, FSendBandWidth);
    int32_t r;
    if (FSSL) r = SSLWrite(FSSL, Buf, Size);
    else if (FSocketType == stUDP) r = WsSendTo(FSocket, Buf, Size, FAddr, AddrLen());
    else r = WsSend(FSocket, Buf, Size);
    return r < 0 ? 0 : r;
}

int32_t TCustomWinSocket::ReadData(void* Buf, int32_t Size) {
    // Charges the size asked for, not the size received, since the wait comes before the read.
    if (FRecvBandWidth.BytesPerSecond > 0) ThrottleBandwidth(Size, FRecvBandWidth);
    int32_t r;
    if (FSSL) {
        r = SSLRead(FSSL, Buf, Size);
    } else if (FSocketType == stUDP) {
        int32_t len = sizeof(FAddr);
        TSockAddrStorage from{};
        r = WsRecvFrom(FSocket, Buf, Size, &from, &len);
        // Makes the sender the target of the next WriteData, so a UDP server answers by simply
        // writing. A failed read keeps the old target.
        if (r >= 0) FAddr = from;
    } else {
        r = WsRecv(FSocket, Buf, Size);
    }
    return r < 0 ? 0 : r;
}

// The target stays in FAddr, so later WriteData calls on a UDP socket go there too. A target that
// cannot be filled in sends nothing and returns 0.
int32_t TCustomWinSocket::WriteDataTo(const void* Buf, int32_t Size, std::string_view Name, std::string_view Address,
                                      uint16_t Port) {
    bool ok = false;
    FillSockAddr(Name, Address, Port, true, FIPv6, FAddr, &ok);
    return ok ? WriteData(Buf, Size) : 0;
}

bool TCustomWinSocket::WaitForData(uint32_t MS) {
    if (FSSL) return SSLWaitForData(FSSL, MS);
    return WaitSocketReadable(FSocket, MS) > 0;
}

// Asks the socket itself even when a session is attached, and returns the raw result where
// WaitForData returns only yes or no.
int32_t TCustomWinSocket::SockWait(uint32_t MS) { return WaitSocketReadable(FSocket, MS); }

bool TCustomWinSocket::AcceptData(std::string& Data, int32_t SuggestedTimeout) {
    Data.clear();
    const uint32_t timeout = SuggestedTimeout < 0 ? FTimeout : static_cast<uint32_t>(SuggestedTimeout);
    if (!WaitForData(timeout)) return false;
    // With TLS the larger of two counts is used, not their sum: 300 bytes waiting in the socket
    // and 1000 already decrypted give a buffer of 1000.
    uint32_t pending = 0;
    if (WsPendingBytes(FSocket, pending) != 0) return false;
    // Bytes already decrypted by the TLS session are not in the socket.
    if (FSSL) pending = std::max<uint32_t>(pending, static_cast<uint32_t>(SSLPending(FSSL)));
    if (pending == 0) {
        // A datagram of length 0, or the peer's close: one read consumes it.
        if (FSocketType == stUDP) {
            char b;
            ReadData(&b, 0);
        }
        return true;
    }
    Data.resize(pending);
    const int32_t r = ReadData(Data.data(), static_cast<int32_t>(pending));
    // ReadData does not return a negative number, so the cast cannot wrap. A failed read therefore
    // gives true with empty Data.
    Data.resize(static_cast<size_t>(r));
    return true;
}

// When the handshake fails, FSSL stays set and reads and writes still go to the session until
// FreeSSL runs through Disconnect or a new open.
int32_t TCustomWinSocket::AcceptSSL(TSSLContext Ctx, std::string* PTrace) {
    FreeSSL();
    FSSL = SSLNewSession(Ctx);
    if (!FSSL) return 0;
    SSLSetHandle(FSSL, FSocket);
    return SSLAccept(FSSL, PTrace);
}

int32_t TCustomWinSocket::ConnectSSL(TSSLContext Ctx, std::string* PTrace, std::string_view PeerName) {
    FreeSSL();
    FSSL = SSLNewSession(Ctx);
    if (!FSSL) return 0;
    // The expected name must be in place before the handshake. If it cannot be set, the call
    // returns 0 without starting one.
    if (!PeerName.empty() && !SSLSetPeerName(FSSL, PeerName)) return 0;
    SSLSetHandle(FSSL, FSocket);
    return SSLConnect(FSSL, PTrace);
}

std::string TCustomWinSocket::GetLocalAddress() {
    TSectionGuard guard(FSocketLock);
    if (FSocket == INVALID_SOCKET) return {};
    TSockAddrStorage a{};
    int32_t len = 0;
    if (WsGetSockName(FSocket, a, len) != 0) return {};
    return AddrText(a);
}

// Failure is -1 here, while GetRemotePort answers 0; callers must not test both the same way.
int32_t TCustomWinSocket::GetLocalPort() {
    TSectionGuard guard(FSocketLock);
    if (FSocket == INVALID_SOCKET) return -1;
    TSockAddrStorage a{};
    int32_t len = 0;
    if (WsGetSockName(FSocket, a, len) != 0) return -1;
    return AddrPort(a);
}

std::string TCustomWinSocket::LocalHost() {
    TSectionGuard guard(FSocketLock);
    std::string name;
    if (FSocket == INVALID_SOCKET || WsGetHostName(name) != 0) return {};
    return name;
}

std::string TCustomWinSocket::GetRemoteAddress() {
    TSectionGuard guard(FSocketLock);
    if (!FConnected) return {};
    // A UDP socket may have no connected peer to ask about, so the answer is FAddr: the last
    // sender, or the target if nothing has arrived since it was set.
    if (FSocketType == stUDP) return AddrText(FAddr);
    TSockAddrStorage a{};
    int32_t len = 0;
    if (WsGetPeerName(FSocket, a, len) != 0) return {};
    return AddrText(a);
}

int32_t TCustomWinSocket::GetRemotePort() {
    TSectionGuard guard(FSocketLock);
    if (FSocket == INVALID_SOCKET || !FConnected || FFileSocket) return 0;
    if (FSocketType == stUDP) return AddrPort(FAddr);
    TSockAddrStorage a{};
    int32_t len = 0;
    if (WsGetPeerName(FSocket, a, len) != 0) return 0;
    return AddrPort(a);
}

std::string TCustomWinSocket::GetSockaddrInAsString() {
    TSectionGuard guard(FSocketLock);
    return AddrText(FAddr);
}

// The directions are limited separately, so a Value of 1000 allows 1000 bytes per second out and
// another 1000 in.
void TCustomWinSocket::SetMaxBandWidth(int32_t Value) {
    FSendBandWidth.BytesPerSecond = Value;
    FRecvBandWidth.BytesPerSecond = Value;
}

} // namespace corvane
