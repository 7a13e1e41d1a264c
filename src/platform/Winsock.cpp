/*
 * Provides Winsock-style socket calls on top of Linux sockets, keeping Windows family numbers,
 * error codes and return conventions at the interface. An address passes through ToOs on its way
 * into a system call and through FromOs on its way back. A failing call usually ends in Fail or
 * FailTransfer, which turn errno into a WSA code for WSAGetLastError; the two numeric address
 * routines return the code itself instead. The hosts and resolver file names are shared between
 * threads under ConfigLock.
 */
#include "platform/Winsock.h"

#include <arpa/inet.h>
#include <strings.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/LastError.h"
#include "platform/Paths.h"

namespace corvane {

namespace {

// One slot per thread, so a failure in one thread cannot overwrite the code another is about to
// read. Successful calls do not clear it: it means something only straight after a call that
// reported failure.
thread_local int32_t LastSocketError = 0;

// Guards the two names below. Readers copy the string out under the lock and work on the copy, so
// no file is opened while it is held.
std::mutex ConfigLock;
// Written in Windows form like other paths at this level; ToOsPath converts such a name just
// before a file is opened.
std::string HostsFileName = "\\etc\\hosts";
std::string ResolverConfig = "\\etc\\resolv.conf";

// Sockets never raise SIGPIPE under Winsock. Our own sends pass
// MSG_NOSIGNAL, but libraries that write to a handle (OpenSSL) use plain
// write: the signal is ignored once the first socket is made, unless the
// host installed a handler of its own.
void IgnoreBrokenPipe() {
    // The signal disposition belongs to the whole process, so it is examined once, however many
    // threads create sockets at the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    });
}

// Must run directly after the failing system call, because any call in between may change errno.
// It returns SOCKET_ERROR so that callers can record and report the failure in one return
// statement.
int32_t Fail() {
    LastSocketError = ErrnoToWSAError(errno);
    return SOCKET_ERROR;
}

// Gives -1 for a family with no counterpart. WsSocket tests for that itself; elsewhere the value
// goes on to the system, which rejects it.
int OsFamily(uint16_t Family) {
    switch (Family) {
    case FAMILY_INET: return AF_INET;
    case FAMILY_INET6: return AF_INET6;
    case FAMILY_UNIX: return AF_UNIX;
    default: return -1;
    }
}

uint16_t WinFamily(int Family) {
    switch (Family) {
    case AF_INET: return FAMILY_INET;
    case AF_INET6: return FAMILY_INET6;
    case AF_UNIX: return FAMILY_UNIX;
    // A family without a Windows counterpart keeps its Linux number, so an address can still be
    // handed back.
    default: return static_cast<uint16_t>(Family);
    }
}

// The Windows and Linux layouts differ only in the family number (both start
// with a 16-bit family on little-endian x86), so a copy with the family
// swapped is the whole translation.
socklen_t ToOs(const TSockAddrStorage& Addr, int32_t Len, sockaddr_storage& Os) {
    // Clearing first matters for short input: an IPv4 address passed with Len 8 still yields
    // sizeof(sockaddr_in), 16, and the 8 bytes that were not supplied read as zero.
    std::memset(&Os, 0, sizeof(Os));
    // Below two bytes there is not even a family to read. The zero length then leaves it to the
    // system call to refuse the address.
    if (Len < 2) return 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(Len), sizeof(TSockAddrStorage));
    std::memcpy(&Os, Addr.Bytes, n);
    uint16_t family;
    std::memcpy(&family, Addr.Bytes, 2);
    Os.ss_family = static_cast<sa_family_t>(OsFamily(family));
    // The internet families get their exact structure size whatever Len said, so a caller may pass
    // the size of its whole storage. Other families keep the given length, since for a Unix socket
    // the length marks where the path ends.
    if (Os.ss_family == AF_INET) return sizeof(sockaddr_in);
    if (Os.ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return static_cast<socklen_t>(n);
}

// The reverse of ToOs: copies what the system filled in, then overwrites the first two bytes with
// the Windows family. Returns the number of bytes that are valid in Addr, at most its full size;
// the rest is zero.
int32_t FromOs(const sockaddr_storage& Os, socklen_t OsLen, TSockAddrStorage& Addr) {
    std::memset(Addr.Bytes, 0, sizeof(Addr.Bytes));
    const size_t n = std::min<size_t>(OsLen, sizeof(TSockAddrStorage));
    std::memcpy(Addr.Bytes, &Os, n);
    const uint16_t family = WinFamily(Os.ss_family);
    std::memcpy(Addr.Bytes, &family, 2);
    return static_cast<int32_t>(n);
}

// Winsock refuses to connect or send to the unspecified address (0.0.0.0,
// ::); Linux would take it for the loopback and reach a local service.
bool IsUnspecified(const sockaddr_storage& Os) {
    if (Os.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(Os).sin_addr.s_addr == 0;
    if (Os.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(Os).sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&a);
    }
    return false;
}

// Asks the system each time instead of remembering the mode, so a change made directly on the
// handle is seen too. A handle that cannot be queried counts as blocking.
bool IsNonBlocking(TSocket S) {
    const int flags = fcntl(S, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// A blocking transfer that ran into SO_RCVTIMEO/SO_SNDTIMEO reports EAGAIN
// here; Winsock reports a time-out.
int32_t FailTransfer(TSocket S) {
    // Saved before IsNonBlocking, whose fcntl call may itself fail and replace errno.
    const int e = errno;
    // The same errno has two meanings: on a non-blocking socket it is the ordinary "would block",
    // on a blocking one it means the limit set by WsSetTimeouts ran out.
    if ((e == EAGAIN || e == EWOULDBLOCK) && !IsNonBlocking(S)) {
        LastSocketError = WSAETIMEDOUT;
        return SOCKET_ERROR;
    }
    LastSocketError = ErrnoToWSAError(e);
    return SOCKET_ERROR;
}

} // namespace

int32_t WSAGetLastError() { return LastSocketError; }
void WSASetLastError(int32_t Code) { LastSocketError = Code; }

// Maps by meaning, not by number. It touches no state, so it can also translate an errno value
// obtained elsewhere, such as a pending socket error.
int32_t ErrnoToWSAError(int Errno) {
    switch (Errno) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    // A Winsock handle is not a file descriptor, so a closed or bogus descriptor is reported as
    // "not a socket", the same as ENOTSOCK.
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // On Linux both names have the same value, and a second case label with that value would not
    // compile; hence the preprocessor test.
    case EWOULDBLOCK:
#endif
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    // Writing after the peer has gone gives EPIPE on Linux. Callers written for Winsock look for a
    // connection reset, so both share one code.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // Errors that are not specific to sockets get the general Windows error code.
    default: return static_cast<int32_t>(ErrnoToWinError(Errno));
    }
}

// Fixed English texts for the socket codes listed here; any other code is passed to
// SysErrorMessage, so general Windows errors coming from ErrnoToWSAError's default branch get a
// text there.
std::string WSAErrorMessage(int32_t Code) {
    switch (Code) {
    case WSAEINTR: return "A blocking operation was interrupted by a call to WSACancelBlockingCall.";
    case WSAEACCES: return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case WSAEINVAL: return "An invalid argument was supplied.";
    case WSAEWOULDBLOCK: return "A non-blocking socket operation could not be completed immediately.";
    case WSAEINPROGRESS: return "A blocking operation is currently executing.";
    case WSAENOTSOCK: return "An operation was attempted on something that is not a socket.";
    case WSAEMSGSIZE:
        return "A message sent on a datagram socket was larger than the internal message buffer or some other "
               "network limit, or the buffer used to receive a datagram into was smaller than the datagram itself.";
    case WSAEAFNOSUPPORT: return "An address incompatible with the requested protocol was used.";
    case WSAEADDRINUSE: return "Only one usage of each socket address (protocol/network address/port) is normally permitted.";
    case WSAEADDRNOTAVAIL: return "The requested address is not valid in its context.";
    case WSAENETUNREACH: return "A socket operation was attempted to an unreachable network.";
    case WSAECONNABORTED: return "An established connection was aborted by the software in your host machine.";
    case WSAECONNRESET: return "An existing connection was forcibly closed by the remote host.";
    case WSAENOTCONN:
        return "A request to send or receive data was disallowed because the socket is not connected and (when "
               "sending on a datagram socket using a sendto call) no address was supplied.";
    case WSAETIMEDOUT:
        return "A connection attempt failed because the connected party did not properly respond after a period of "
               "time, or established connection failed because connected host has failed to respond.";
    case WSAECONNREFUSED: return "No connection could be made because the target machine actively refused it.";
    case WSAEHOSTUNREACH: return "A socket operation was attempted to an unreachable host.";
    case WSAHOST_NOT_FOUND: return "No such host is known.";
    default: return SysErrorMessage(static_cast<uint32_t>(Code));
    }
}

// Linux sockets need no library start-up, so both calls just report success. They keep no count,
// and sockets stay open after WSACleanup.
int32_t WSAStartup(uint16_t) { return 0; }
int32_t WSACleanup() { return 0; }

TSocket WsSocket(uint16_t Family, int32_t Type, int32_t Protocol) {
    const int family = OsFamily(Family);
    if (family < 0) {
        LastSocketError = WSAEAFNOSUPPORT;
        return INVALID_SOCKET;
    }
    // Only stream and datagram sockets are offered; any other type becomes -1 and is refused
    // below, before a descriptor exists.
    const int type = Type == SOCKTYPE_DGRAM ? SOCK_DGRAM : Type == SOCKTYPE_STREAM ? SOCK_STREAM : -1;
    if (type < 0) {
        LastSocketError = WSAESOCKTNOSUPPORT;
        return INVALID_SOCKET;
    }
    IgnoreBrokenPipe();
    // SOCK_CLOEXEC is set as part of the creation, so a process started by another thread at that
    // moment cannot inherit the socket. WsAccept does the same through accept4.
    const int s = ::socket(family, type | SOCK_CLOEXEC, Protocol);
    if (s < 0) return Fail();
    // Winsock's IPv6 sockets carry IPv6 only; a dual-stack listener would
    // show IPv4 peers as ::ffff:a.b.c.d, out of reach of IPv4 address rules.
    if (family == AF_INET6) {
        const int on = 1;
        if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
            // The error is recorded before close, which could overwrite errno. Without the close
            // the descriptor would leak, as the caller never gets to see it.
            const int32_t e = Fail();
            ::close(s);
            return e;
        }
    }
    return s;
}

int32_t WsCloseSocket(TSocket S) {
    // closesocket wakes every call blocked on the socket in other threads
    // (accept, recv); close alone does not on Linux, a shutdown does.
    ::shutdown(S, SHUT_RDWR);
    // Just the result of close counts. The shutdown before it fails harmlessly on a socket that
    // was never connected, and that must not turn a good close into an error. Shutdown acts on the
    // connection itself, so a duplicate of the handle is cut off as well.
    return ::close(S) == 0 ? 0 : Fail();
}

int32_t WsShutdown(TSocket S, int32_t How) {
    // Any value other than SD_RECEIVE and SD_SEND closes both directions.
    const int how = How == SD_RECEIVE ? SHUT_RD : How == SD_SEND ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(S, how) == 0 ? 0 : Fail();
}

int32_t WsBind(TSocket S, const TSockAddrStorage& Addr, int32_t Len) {
    sockaddr_storage os;
    const socklen_t n = ToOs(Addr, Len, os);
    return ::bind(S, reinterpret_cast<sockaddr*>(&os), n) == 0 ? 0 : Fail();
}

int32_t WsListen(TSocket S, int32_t Backlog) {
    // The Winsock "as many as possible" constant and negative values both become the Linux
    // maximum.
    if (Backlog == SOMAXCONN_W || Backlog < 0) Backlog = SOMAXCONN;
    return ::listen(S, Backlog) == 0 ? 0 : Fail();
}

TSocket WsAccept(TSocket S, TSockAddrStorage* Addr, int32_t* Len) {
    sockaddr_storage os;
    socklen_t n = sizeof(os);
    int c;
    // A signal that arrives during the wait is not a failure for the caller, so the call is
    // repeated. The transfer routines below do the same.
    do c = ::accept4(S, reinterpret_cast<sockaddr*>(&os), &n, SOCK_CLOEXEC);
    while (c < 0 && errno == EINTR);
    if (c < 0) return Fail();
    if (Addr) {
        TSockAddrStorage w;
        const int32_t wl = FromOs(os, n, w);
        // Copies no more than the caller has room for but reports the full length: with *Len 8 and
        // an IPv4 peer, 8 bytes are copied and *Len becomes 16, which tells the caller that the
        // address was cut. When Len is null, Addr must have room for the whole address.
        const int32_t room = Len ? std::min(*Len, wl) : wl;
        std::memcpy(Addr->Bytes, w.Bytes, static_cast<size_t>(std::max(room, 0)));
        if (Len) *Len = wl;
    }
    return c;
}

int32_t WsConnect(TSocket S, const TSockAddrStorage& Addr, int32_t Len) {
    sockaddr_storage os;
    const socklen_t n = ToOs(Addr, Len, os);
    if (IsUnspecified(os)) {
        LastSocketError = WSAEADDRNOTAVAIL;
        return SOCKET_ERROR;
    }
    if (::connect(S, reinterpret_cast<sockaddr*>(&os), n) == 0) return 0;
    // Winsock reports a non-blocking connect in progress as "would block".
    if (errno == EINPROGRESS) {
        // The connection attempt goes on in the background; a caller waits for its end with
        // WsSelect for writing.
        LastSocketError = WSAEWOULDBLOCK;
        return SOCKET_ERROR;
    }
    if (errno == EAGAIN && !IsNonBlocking(S)) {
        LastSocketError = WSAETIMEDOUT;
        return SOCKET_ERROR;
    }
    return Fail();
}

// May send fewer bytes than asked for; the result is the count accepted, and the caller has to
// send the rest. A negative Len is treated as 0, since the cast to size_t would otherwise make it
// a huge length.
int32_t WsSend(TSocket S, const void* Buf, int32_t Len) {
    ssize_t r;
    do r = ::send(S, Buf, static_cast<size_t>(std::max(Len, 0)), MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r < 0 ? FailTransfer(S) : static_cast<int32_t>(r);
}

// On a stream socket a result of 0 for a non-zero Len means that the peer has finished sending,
// not that there was an error.
int32_t WsRecv(TSocket S, void* Buf, int32_t Len) {
    ssize_t r;
    do r = ::recv(S, Buf, static_cast<size_t>(std::max(Len, 0)), 0);
    while (r < 0 && errno == EINTR);
    return r < 0 ? FailTransfer(S) : static_cast<int32_t>(r);
}

int32_t WsSendTo(TSocket S, const void* Buf, int32_t Len, const TSockAddrStorage& Addr, int32_t AddrLen) {
    sockaddr_storage os;
    const socklen_t n = ToOs(Addr, AddrLen, os);
    // Tested on the translated address, because IsUnspecified compares Linux family numbers. The
    // check comes before the send, so nothing leaves the machine.
    if (IsUnspecified(os)) {
        LastSocketError = WSAEADDRNOTAVAIL;
        return SOCKET_ERROR;
    }
    ssize_t r;
    do r = ::sendto(S, Buf, static_cast<size_t>(std::max(Len, 0)), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&os), n);
    while (r < 0 && errno == EINTR);
    return r < 0 ? FailTransfer(S) : static_cast<int32_t>(r);
}

int32_t WsRecvFrom(TSocket S, void* Buf, int32_t Len, TSockAddrStorage* Addr, int32_t* AddrLen) {
    sockaddr_storage os;
    socklen_t n = sizeof(os);
    ssize_t r;
    // Winsock reports a datagram longer than the buffer as an error; keep
    // that, so a caller never takes a cut datagram for a whole one.
    do r = ::recvfrom(S, Buf, static_cast<size_t>(std::max(Len, 0)), MSG_TRUNC, reinterpret_cast<sockaddr*>(&os), &n);
    while (r < 0 && errno == EINTR);
    if (r < 0) return FailTransfer(S);
    // The sender is stored before the size check below, so it is known even when the datagram
    // turns out too long. AddrLen is output only here, unlike in WsAccept: Addr is always filled
    // as a whole structure.
    if (Addr) {
        const int32_t wl = FromOs(os, n, *Addr);
        if (AddrLen) *AddrLen = wl;
    }
    int type = 0;
    socklen_t tl = sizeof(type);
    // MSG_TRUNC makes the call return the datagram's real length. A 1500-byte datagram read into
    // 512 bytes gives r = 1500, which exceeds Len, so the caller gets WSAEMSGSIZE; the first 512
    // bytes are in Buf and the rest is gone.
    if (r > Len && ::getsockopt(S, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_DGRAM) {
        LastSocketError = WSAEMSGSIZE;
        return SOCKET_ERROR;
    }
    return static_cast<int32_t>(std::min<ssize_t>(r, Len));
}

// Len is output only: Addr is a complete storage structure, so no capacity is needed. On failure
// both are left untouched.
int32_t WsGetSockName(TSocket S, TSockAddrStorage& Addr, int32_t& Len) {
    sockaddr_storage os;
    socklen_t n = sizeof(os);
    if (::getsockname(S, reinterpret_cast<sockaddr*>(&os), &n) != 0) return Fail();
    Len = FromOs(os, n, Addr);
    return 0;
}

int32_t WsGetPeerName(TSocket S, TSockAddrStorage& Addr, int32_t& Len) {
    sockaddr_storage os;
    socklen_t n = sizeof(os);
    if (::getpeername(S, reinterpret_cast<sockaddr*>(&os), &n) != 0) return Fail();
    Len = FromOs(os, n, Addr);
    return 0;
}

int32_t WsSetNonBlocking(TSocket S, bool NonBlocking) {
    const int flags = fcntl(S, F_GETFL);
    if (flags == -1) return Fail();
    // Changes the one bit and writes the other status flags back as they were. FailTransfer reads
    // this bit to tell a time-out from "would block".
    const int want = NonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(S, F_SETFL, want) == 0 ? 0 : Fail();
}

int32_t WsGetNonBlocking(TSocket S, bool& NonBlocking) {
    const int flags = fcntl(S, F_GETFL);
    if (flags == -1) return Fail();
    NonBlocking = (flags & O_NONBLOCK) != 0;
    return 0;
}

// The count is a snapshot that may grow as soon as more data arrives. Count is not written on
// failure.
int32_t WsPendingBytes(TSocket S, uint32_t& Count) {
    int n = 0;
    if (::ioctl(S, FIONREAD, &n) != 0) return Fail();
    Count = static_cast<uint32_t>(n);
    return 0;
}

int32_t WsSetTimeouts(TSocket S, uint32_t Milliseconds) {
    timeval tv{};
    // Split into whole seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000. Zero
    // milliseconds gives a zero timeval, which the system takes as no limit at all.
    tv.tv_sec = Milliseconds / 1000;
    tv.tv_usec = static_cast<suseconds_t>(Milliseconds % 1000) * 1000;
    // Receiving and sending are set one after the other; if the second call fails, the new receive
    // limit stays in force.
    if (::setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return Fail();
    if (::setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return Fail();
    return 0;
}

int32_t WsSetReuseAddress(TSocket S, bool On) {
    const int v = On ? 1 : 0;
    return ::setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)) == 0 ? 0 : Fail();
}

int32_t WsSelect(TSocket S, bool ForWrite, uint32_t Milliseconds) {
    // Needed because poll skips negative descriptors: it would wait out the full time and report a
    // time-out instead of a bad handle.
    if (S < 0) {
        LastSocketError = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    pollfd p{};
    p.fd = S;
    p.events = ForWrite ? POLLOUT : POLLIN;
    // poll takes a signed int, where a negative value waits without end. Anything above
    // 0x7FFFFFFF, such as 0xFFFFFFFF, is therefore passed as -1.
    const int timeout = Milliseconds > 0x7FFFFFFFu ? -1 : static_cast<int>(Milliseconds);
    const int r = ::poll(&p, 1, timeout);
    if (r < 0) return Fail();
    if (r > 0 && (p.revents & POLLNVAL)) {
        LastSocketError = WSAENOTSOCK;
        return SOCKET_ERROR;
    }
    // 1 when something is to be reported, 0 on time-out. poll also wakes for errors and hang-ups
    // that were not asked for, so 1 means that the next call will not block, not that it will
    // succeed.
    return r;
}

int32_t WsGetHostName(std::string& Name) {
    char buf[256];
    if (::gethostname(buf, sizeof(buf)) != 0) return Fail();
    // gethostname need not terminate a name that it had to cut, so the last byte is forced to
    // zero.
    buf[sizeof(buf) - 1] = 0;
    Name = buf;
    return 0;
}

// Returns the first IPv4 address found, in network byte order, or 0 for none. An empty name
// returns 0 without setting an error code. The lookup may ask a name server and so block for a
// while.
uint32_t WsGetHostByName(std::string_view Name) {
    if (Name.empty()) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A string_view need not end in a zero byte, which the C functions require; hence the copy.
    const std::string name(Name);
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) {
        // Windows answers "localhost" itself, hosts file or not; a bare
        // container may have no hosts file at all.
        if (strcasecmp(name.c_str(), "localhost") == 0 || strcasecmp(name.c_str(), "localhost.") == 0)
            return htonl(INADDR_LOOPBACK);
        LastSocketError = WSAHOST_NOT_FOUND;
        return 0;
    }
    uint32_t a = 0;
    for (addrinfo* p = list; p; p = p->ai_next)
        if (p->ai_family == AF_INET) {
            a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            break;
        }
    ::freeaddrinfo(list);
    return a;
}

uint32_t WsInetAddr(std::string_view Text) {
    const std::string t(Text);
    in_addr a{};
    // inet_addr's own forms (octal, fewer parts) as Winsock accepts them.
    if (::inet_aton(t.c_str(), &a) == 0) return 0xFFFFFFFFu;
    return a.s_addr;
}

// Takes the address in network byte order, as WsInetAddr and WsGetHostByName return it.
std::string WsInetNtoa(uint32_t Address) {
    char buf[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = Address;
    return ::inet_ntop(AF_INET, &a, buf, sizeof(buf)) ? std::string(buf) : std::string();
}

// Returns 0 or the WSA code directly and leaves the thread's last error alone, so the caller must
// use the result rather than WSAGetLastError.
int32_t WsGetAddrInfoNumeric(std::string_view Node, std::string_view Service, uint16_t Family, bool Passive,
                             TSockAddrStorage& Addr, int32_t& Len) {
    addrinfo hints{};
    hints.ai_family = OsFamily(Family);
    // AI_NUMERICHOST rules out a name lookup, so a host name fails at once instead of blocking.
    // With an empty Node, Passive selects the wildcard address for a listener; otherwise the
    // result is the loopback address.
    hints.ai_flags = AI_NUMERICHOST | (Passive ? AI_PASSIVE : 0);
    hints.ai_socktype = SOCK_STREAM;
    const std::string node(Node), service(Service);
    addrinfo* list = nullptr;
    const int r = ::getaddrinfo(node.empty() ? nullptr : node.c_str(), service.empty() ? nullptr : service.c_str(),
                                &hints, &list);
    if (r != 0 || !list) {
        if (list) ::freeaddrinfo(list);
        // An unknown Family reaches getaddrinfo as -1 and comes back as EAI_FAMILY. Other
        // failures, including an empty Node together with an empty Service, are reported as host
        // not found.
        return r == EAI_FAMILY ? WSAEAFNOSUPPORT : WSAHOST_NOT_FOUND;
    }
    sockaddr_storage os{};
    // Copied into a full, zeroed storage structure because the list entry may be shorter than the
    // sockaddr_storage that FromOs expects.
    std::memcpy(&os, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof(os)));
    Len = FromOs(os, list->ai_addrlen, Addr);
    ::freeaddrinfo(list);
    return 0;
}

int32_t WsGetNameInfoNumeric(const TSockAddrStorage& Addr, int32_t Len, std::string& Host) {
    sockaddr_storage os;
    const socklen_t n = ToOs(Addr, Len, os);
    char buf[1025];
    // NI_NUMERICHOST formats the address without a reverse lookup. As in WsGetAddrInfoNumeric, the
    // error code is the return value.
    const int r = ::getnameinfo(reinterpret_cast<sockaddr*>(&os), n, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST);
    if (r != 0) return WSAEINVAL;
    Host = buf;
    return 0;
}

std::string GetHostsFileName() {
    std::lock_guard<std::mutex> g(ConfigLock);
    return HostsFileName;
}

void SetHostsFileNameForTesting(std::string_view FileName) {
    std::lock_guard<std::mutex> g(ConfigLock);
    // An empty name puts the default back, so a test can undo its change without knowing the
    // default.
    HostsFileName = FileName.empty() ? std::string("\\etc\\hosts") : std::string(FileName);
}

void SetResolverConfigForTesting(std::string_view FileName) {
    std::lock_guard<std::mutex> g(ConfigLock);
    ResolverConfig = FileName.empty() ? std::string("\\etc\\resolv.conf") : std::string(FileName);
}

// False means that the file could not be opened; a readable file without usable entries gives true
// and an empty list. The file is read anew on each call, so edits take effect without a restart.
bool GetResolverNameServers(std::vector<std::string>& Servers) {
    Servers.clear();
    std::string name;
    {
        std::lock_guard<std::mutex> g(ConfigLock);
        name = ResolverConfig;
    }
    std::ifstream in(ToOsPath(name));
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key != "nameserver") continue;
        in_addr a{};
        // Accepts plain dotted IPv4 only; IPv6 servers are left out. File order is kept, as it is
        // the order of preference.
        if (::inet_pton(AF_INET, value.c_str(), &a) == 1) Servers.push_back(value);
    }
    return true;
}

bool GetLocalIPv4Addresses(std::vector<std::string>& Addresses) {
    Addresses.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        // An interface may have no address at all, so the null test must come before the family is
        // read. Interfaces that are down are skipped; the loopback address is kept.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !(p->ifa_flags & IFF_UP)) continue;
        const uint32_t a = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        if (a != 0) Addresses.push_back(WsInetNtoa(a));
    }
    ::freeifaddrs(list);
    return true;
}

} // namespace corvane
