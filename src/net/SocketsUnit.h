#pragma once
// TCustomWinSocket, the one socket object of the library: a Winsock handle
// with its own lock, an optional TLS session that carries every read and
// write once attached, per-direction bandwidth limits, a send/receive
// time-out (60000 ms by default) and the last open/listen error. The same
// class serves TCP and UDP; for UDP the address field holds the target of
// sendto and the sender of the last datagram received.
//
// Ownership: the object owns its handle and its TLS session; Disconnect
// (and the next open or listen) frees the session. Thread-safety: the
// address getters and Disconnect hold the object's lock; reads, writes and
// waits do not (one thread reads and one writes, by the owner's
// convention), and another thread may close the socket to unblock a reader.
// Only Open and Listen raise (ESocketError); reads and writes answer 0.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ProcessUnit.h"
#include "platform/Exceptions.h"
#include "platform/SyncObjs.h"
#include "platform/Winsock.h"

namespace corvane {

CORVANE_DECLARE_EXCEPTION(ESocketError, Exception);

enum TSocketType : uint8_t { stTCP, stUDP };

// Bytes per second (0 or less: no limit) and the tick before which the next
// transfer in that direction must not start.
using TBandWidthInfo = TBandwidthLimit;

// Opaque OpenSSL handles (SSL_CTX* and SSL*).
using TSSLContext = void*;
using TSSLSession = void*;

// Process-wide switches a host may set; both off at start.
extern std::atomic<bool> SocketsTerminating;
extern std::atomic<bool> IPv6Enabled;
// How long a client connection waits for its peer's data, in milliseconds
// (the SMTP callout's replies); 300000 unless the host sets another value.
extern std::atomic<uint32_t> ClientReplyTimeout;

class TCustomWinSocket : public TObject {
public:
    // ASocket -1 makes an unopened socket; a given handle counts as
    // connected and gets the socket options at once.
    explicit TCustomWinSocket(TSocket ASocket);
    ~TCustomWinSocket() override;
    TCustomWinSocket(const TCustomWinSocket&) = delete;
    TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

    void Lock() { FSocketLock.Enter(); }
    void Unlock() { FSocketLock.Leave(); }

    // A new handle of the socket's family and type with the socket options
    // applied; -1 on failure. Not stored.
    TSocket GetSocket(bool SetTimeout);
    // 0 on success (also for a pending non-blocking connect, LastError then
    // holding 10035), -1 when already connected or no handle could be made,
    // else the Winsock error.
    int32_t WinsockOpen(std::string_view Name, std::string_view Address, uint16_t Port);
    // WinsockOpen raising ESocketError on failure.
    void Open(std::string_view Name, std::string_view Address, uint16_t Port);
    // Binds and (TCP) listens; QueueSize below 0 means SOMAXCONN.
    int32_t WinsockListen(std::string_view Name, std::string_view Address, uint16_t Port, int32_t QueueSize);
    void Listen(std::string_view Name, std::string_view Address, uint16_t Port, int32_t QueueSize);
    void Close() { Disconnect(FSocket, false); }

    virtual TSocket Accept(TSocket Socket, int32_t* pError);
    virtual void Connect(TSocket Socket) { (void)Socket; }
    // Frees the TLS session; for the socket's own handle shuts it down and
    // closes it. False when a checked failure was reported and not cured.
    virtual bool Disconnect(TSocket Socket, bool CheckErrors);
    // One read of every pending byte within SuggestedTimeout ms (negative:
    // Timeout). True with empty Data when the peer closed.
    virtual bool AcceptData(std::string& Data, int32_t SuggestedTimeout);

    // Bytes moved; 0 on any failure (and for a closed connection).
    int32_t WriteData(const void* Buf, int32_t Size);
    int32_t ReadData(void* Buf, int32_t Size);
    int32_t WriteDataTo(const void* Buf, int32_t Size, std::string_view Name, std::string_view Address,
                        uint16_t Port);
    bool WaitForData(uint32_t MS);
    int32_t SockWait(uint32_t MS);

    // TLS: a session from Ctx bound to the handle and handshaken; the
    // handshake's result (1 or more success). PTrace receives the trace.
    int32_t AcceptSSL(TSSLContext Ctx, std::string* PTrace);
    // PeerName, when given, is the server the session expects (SSLSetPeerName).
    int32_t ConnectSSL(TSSLContext Ctx, std::string* PTrace, std::string_view PeerName = {});

    std::string GetLocalAddress();
    int32_t GetLocalPort();
    std::string LocalHost();
    std::string RemoteHost() const { return {}; }
    std::string GetRemoteAddress();
    int32_t GetRemotePort();
    std::string GetSockaddrInAsString();
    void SetMaxBandWidth(int32_t Value);

    bool Connected() const { return FConnected; }
    TSocket SocketHandle() const { return FSocket; }
    void SetSocketHandle(TSocket Value) { FSocket = Value; }
    void* Data() const { return FData; }
    void SetData(void* Value) { FData = Value; }
    const std::string& Address() const { return FLocalAddress; }
    void SetAddress(std::string_view Value) { FLocalAddress = Value; }
    uint16_t Port() const { return FLocalPort; }
    void SetPort(uint16_t Value) { FLocalPort = Value; }
    bool IPv6() const { return FIPv6; }
    void SetIPv6(bool Value) { FIPv6 = Value; }
    TSSLSession SSL() const { return FSSL; }
    int32_t MaxSendBandWidth() const { return FSendBandWidth.BytesPerSecond; }
    void SetMaxSendBandWidth(int32_t Value) { FSendBandWidth.BytesPerSecond = Value; }
    int32_t MaxRecvBandWidth() const { return FRecvBandWidth.BytesPerSecond; }
    void SetMaxRecvBandWidth(int32_t Value) { FRecvBandWidth.BytesPerSecond = Value; }
    uint32_t Timeout() const { return FTimeout; }
    void SetTimeout(uint32_t Value) { FTimeout = Value; }
    TSocketType SocketType() const { return FSocketType; }
    void SetSocketType(TSocketType Value) { FSocketType = Value; }
    int32_t LastError() const { return FLastError; }
    bool Blocking() const { return FBlocking; }
    void SetBlocking(bool Value) { FBlocking = Value; }
    // UDP: set before the open, the socket takes datagrams from the open's
    // target only and keeps sending to it (the sender of a datagram then
    // never replaces the target). Off by default.
    bool UDPPeerOnly() const { return FUDPPeerOnly; }
    void SetUDPPeerOnly(bool Value) { FUDPPeerOnly = Value; }

protected:
    void ApplySocketOptions(TSocket Handle);
    void FreeSSL();
    int32_t AddrLen() const { return FIPv6 ? 28 : 16; }

    TSocket FSocket;
    TSocketType FSocketType = stTCP;
    bool FConnected;
    TCriticalSection FSocketLock;
    void* FData = nullptr;
    std::string FLocalAddress;
    uint16_t FLocalPort = 0;
    bool FIPv6 = false;
    TSSLSession FSSL = nullptr;
    TBandWidthInfo FSendBandWidth;
    TBandWidthInfo FRecvBandWidth;
    uint32_t FTimeout = 60000;
    bool FUDPPeerOnly = false;
    int32_t FLastError = 0;
    bool FBlocking = true;
    bool FFileSocket = false;
    TSockAddrStorage FAddr{};
};

} // namespace corvane
