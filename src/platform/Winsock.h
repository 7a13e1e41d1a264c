#pragma once
// The Winsock services the networking layer calls, over BSD sockets.
//
// Handles are signed 32-bit numbers, -1 (INVALID_SOCKET) when there is none.
// Socket addresses are passed in the Windows layout: family 2 (IPv4, 16
// bytes used) or 23 (IPv6, 28 bytes), port and address in network order; the
// layer translates the family number at the OS boundary. Errors are the
// Winsock codes (WSAECONNREFUSED 10061 ...), mapped from errno and kept per
// thread (WSAGetLastError); a non-blocking connect in progress reports
// WSAEWOULDBLOCK, and a blocking read or write that ran out its time-out
// WSAETIMEDOUT, as Winsock does. No write to a socket raises SIGPIPE: the
// layer ignores the signal once the first socket is made (unless the host
// handles it), since libraries such as OpenSSL write to handles directly.
// As under Winsock, IPv6 sockets carry IPv6 only (IPV6_V6ONLY), and a
// connect or send to the unspecified address (0.0.0.0, ::) fails with
// WSAEADDRNOTAVAIL instead of reaching the loopback.
//
// The resolver configuration lives here too: the hosts file, the name
// servers of /etc/resolv.conf and the machine's IPv4 addresses; tests point
// the first two at files of their own. All routines are thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using TSocket = int32_t;
constexpr TSocket INVALID_SOCKET = -1;
constexpr int32_t SOCKET_ERROR = -1;

// Address families, socket types and shutdown directions, Windows values.
constexpr uint16_t FAMILY_UNIX = 1;
constexpr uint16_t FAMILY_INET = 2;
constexpr uint16_t FAMILY_INET6 = 23;
constexpr int32_t SOCKTYPE_STREAM = 1;
constexpr int32_t SOCKTYPE_DGRAM = 2;
constexpr int32_t SD_RECEIVE = 0;
constexpr int32_t SD_SEND = 1;
constexpr int32_t SD_BOTH = 2;
constexpr int32_t SOMAXCONN_W = 0x7FFFFFFF;

// Winsock error codes.
constexpr int32_t WSAEINTR = 10004;
constexpr int32_t WSAEBADF = 10009;
constexpr int32_t WSAEACCES = 10013;
constexpr int32_t WSAEFAULT = 10014;
constexpr int32_t WSAEINVAL = 10022;
constexpr int32_t WSAEMFILE = 10024;
constexpr int32_t WSAEWOULDBLOCK = 10035;
constexpr int32_t WSAEINPROGRESS = 10036;
constexpr int32_t WSAEALREADY = 10037;
constexpr int32_t WSAENOTSOCK = 10038;
constexpr int32_t WSAEDESTADDRREQ = 10039;
constexpr int32_t WSAEMSGSIZE = 10040;
constexpr int32_t WSAEPROTOTYPE = 10041;
constexpr int32_t WSAENOPROTOOPT = 10042;
constexpr int32_t WSAEPROTONOSUPPORT = 10043;
constexpr int32_t WSAESOCKTNOSUPPORT = 10044;
constexpr int32_t WSAEOPNOTSUPP = 10045;
constexpr int32_t WSAEPFNOSUPPORT = 10046;
constexpr int32_t WSAEAFNOSUPPORT = 10047;
constexpr int32_t WSAEADDRINUSE = 10048;
constexpr int32_t WSAEADDRNOTAVAIL = 10049;
constexpr int32_t WSAENETDOWN = 10050;
constexpr int32_t WSAENETUNREACH = 10051;
constexpr int32_t WSAENETRESET = 10052;
constexpr int32_t WSAECONNABORTED = 10053;
constexpr int32_t WSAECONNRESET = 10054;
constexpr int32_t WSAENOBUFS = 10055;
constexpr int32_t WSAEISCONN = 10056;
constexpr int32_t WSAENOTCONN = 10057;
constexpr int32_t WSAESHUTDOWN = 10058;
constexpr int32_t WSAETIMEDOUT = 10060;
constexpr int32_t WSAECONNREFUSED = 10061;
constexpr int32_t WSAEHOSTDOWN = 10064;
constexpr int32_t WSAEHOSTUNREACH = 10065;
constexpr int32_t WSAHOST_NOT_FOUND = 11001;
constexpr int32_t WSANO_DATA = 11004;

// The Windows socket-address storage.
struct TSockAddrStorage {
    uint8_t Bytes[28];
};
static_assert(sizeof(TSockAddrStorage) == 28);

int32_t WSAGetLastError();
void WSASetLastError(int32_t Code);
// The Winsock code for an errno value (0 for 0).
int32_t ErrnoToWSAError(int Errno);
// Winsock's text for a socket error code ("No connection could be made
// because the target machine actively refused it."); other codes go to
// SysErrorMessage.
std::string WSAErrorMessage(int32_t Code);

// Start-up and clean-up of the socket services (nothing to do here); 0.
int32_t WSAStartup(uint16_t Version);
int32_t WSACleanup();

// Each call answers as its Winsock twin: a handle, a byte count or 0 on
// success, and -1 (SOCKET_ERROR / INVALID_SOCKET) with WSAGetLastError set.
TSocket WsSocket(uint16_t Family, int32_t Type, int32_t Protocol);
int32_t WsCloseSocket(TSocket S);
int32_t WsShutdown(TSocket S, int32_t How);
int32_t WsBind(TSocket S, const TSockAddrStorage& Addr, int32_t Len);
int32_t WsListen(TSocket S, int32_t Backlog);
// Addr (when given) receives the peer; Len is in and out.
TSocket WsAccept(TSocket S, TSockAddrStorage* Addr, int32_t* Len);
int32_t WsConnect(TSocket S, const TSockAddrStorage& Addr, int32_t Len);
int32_t WsSend(TSocket S, const void* Buf, int32_t Len);
int32_t WsRecv(TSocket S, void* Buf, int32_t Len);
int32_t WsSendTo(TSocket S, const void* Buf, int32_t Len, const TSockAddrStorage& Addr, int32_t AddrLen);
int32_t WsRecvFrom(TSocket S, void* Buf, int32_t Len, TSockAddrStorage* Addr, int32_t* AddrLen);
int32_t WsGetSockName(TSocket S, TSockAddrStorage& Addr, int32_t& Len);
int32_t WsGetPeerName(TSocket S, TSockAddrStorage& Addr, int32_t& Len);
// ioctlsocket FIONBIO: NonBlocking on or off.
int32_t WsSetNonBlocking(TSocket S, bool NonBlocking);
// Whether the handle is in non-blocking mode.
int32_t WsGetNonBlocking(TSocket S, bool& NonBlocking);
// ioctlsocket FIONREAD: the bytes (or the next datagram's size) waiting.
int32_t WsPendingBytes(TSocket S, uint32_t& Count);
// SO_RCVTIMEO and SO_SNDTIMEO in milliseconds (0: no limit).
int32_t WsSetTimeouts(TSocket S, uint32_t Milliseconds);
int32_t WsSetReuseAddress(TSocket S, bool On);
// select on one handle for reading (or writing) within MS milliseconds:
// greater than 0 ready, 0 time-out, negative error.
int32_t WsSelect(TSocket S, bool ForWrite, uint32_t Milliseconds);

// The machine's host name; -1 on failure.
int32_t WsGetHostName(std::string& Name);
// gethostbyname: the first IPv4 address of Name (network order), 0 when
// nothing is found. Numeric texts answer themselves.
uint32_t WsGetHostByName(std::string_view Name);
// inet_addr: the dotted text as a network-order address, 0xFFFFFFFF
// (INADDR_NONE) for a text that is no address.
uint32_t WsInetAddr(std::string_view Text);
// inet_ntoa of a network-order address.
std::string WsInetNtoa(uint32_t Address);
// getaddrinfo with numeric host only (no name is resolved): the first
// address of Family for Node and the decimal Service. Passive gives the
// wildcard address for an empty Node. 0 and the address, or a Winsock error.
int32_t WsGetAddrInfoNumeric(std::string_view Node, std::string_view Service, uint16_t Family, bool Passive,
                             TSockAddrStorage& Addr, int32_t& Len);
// getnameinfo with numeric host output; 0 and the text, or a Winsock error.
int32_t WsGetNameInfoNumeric(const TSockAddrStorage& Addr, int32_t Len, std::string& Host);

// ---- Resolver configuration ----
// The hosts file (inside path); "\etc\hosts" unless a test set another.
std::string GetHostsFileName();
void SetHostsFileNameForTesting(std::string_view FileName);
// The name servers of the resolver configuration ("nameserver" lines of
// "\etc\resolv.conf", IPv4 ones), in order. False when it cannot be read.
bool GetResolverNameServers(std::vector<std::string>& Servers);
void SetResolverConfigForTesting(std::string_view FileName);
// The IPv4 addresses of the machine's interfaces that are up, dotted text.
bool GetLocalIPv4Addresses(std::vector<std::string>& Addresses);

} // namespace corvane
