#pragma once
// TLS over the OpenSSL binding: client and server contexts (with optional
// certificate, key and CA lists), sessions on a socket handle, the read,
// write and handshake loops with their time limits, the handshake trace,
// and the table of server contexts by service, local address and port.
//
// Contexts and sessions are opaque pointers (SSL_CTX*, SSL*). Contexts
// belong to their creators (FreeSSLContext); a session belongs to the
// socket that made it. Contexts may be shared between threads; a session is
// used by the thread that owns its socket. Nothing here raises: failures
// answer False, nil or 0.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/SocketsUnit.h"
#include "platform/Winsock.h"

namespace corvane {

// Blocking (default) or non-blocking session loops; nothing in this system
// turns it on.
extern std::atomic<bool> SSLNonBlocking;

// Method 0 SSLv2 and 2 SSLv3 (both gone: the call fails), 1 any version the
// library supports, 3 TLSv1; any other value fails. Ctx is nil unless the
// answer is True. PEMFile, when given, holds the private key and the
// certificate chain; with LoadCA the client-CA list and verify locations
// come from CAFile and CAPath, and peers must present a certificate.
bool CreateClientSSLContext(int32_t Method, TSSLContext& Ctx, std::string_view PEMFile, bool LoadCA,
                            std::string_view CAFile, std::string_view CAPath);
// The same with the server method of Method; PEMFile is required.
bool CreateServerSSLContext(int32_t Method, TSSLContext& Ctx, std::string_view PEMFile, bool LoadCA,
                            std::string_view CAFile, std::string_view CAPath);
// Makes a client context verify its servers: their chain must lead to a
// certificate of the system's trust store or of CAFile (a PEM file added to
// the store; empty: none), and sessions made with a peer name
// (SSLSetPeerName) check the certificate against it. A CAFile that cannot be
// read is logged and left out, so only the system's store counts. False
// when the library refuses.
bool SetServerVerification(TSSLContext Ctx, std::string_view CAFile);
// Requires TLS 1.2 or later on Ctx. False when the library refuses.
bool SetMinimumTLS12(TSSLContext Ctx);
void FreeSSLContext(TSSLContext Ctx);

TSSLSession SSLNewSession(TSSLContext Ctx);
// Binds the session to a socket handle.
bool SSLSetHandle(TSSLSession Session, TSocket Handle);
void SSLFreeSession(TSSLSession Session);
// The server a client session expects: sent as the server name (a host
// name only, not an address) and, on a verifying context, matched against
// the certificate's names or addresses. False when the library refuses.
bool SSLSetPeerName(TSSLSession Session, std::string_view Name);
// The library's text for the outcome of the peer's certificate check
// ("ok" when it passed or was not made).
std::string SSLVerifyResultText(TSSLSession Session);
// 1 on success, 0 or less on failure. PTrace receives "<error>\r\n" and
// one line per protocol message (">>> " sent, "<<< " received).
int32_t SSLAccept(TSSLSession Session, std::string* PTrace);
int32_t SSLConnect(TSSLSession Session, std::string* PTrace);
// Bytes moved, 0 on failure.
int32_t SSLRead(TSSLSession Session, void* Buf, int32_t Size);
int32_t SSLWrite(TSSLSession Session, const void* Buf, int32_t Size);
int32_t SSLPending(TSSLSession Session);
bool SSLWaitForData(TSSLSession Session, uint32_t MS);
// The subject line of the peer's certificate ("/CN=..."), empty when none.
std::string SSLPeerSubject(TSSLSession Session);

// Server contexts by service, local address and port; filled by a host.
struct TSSLItem {
    std::string IP;       // empty: any
    std::string Service;  // empty: any
    TSSLContext ctx = nullptr;
    uint16_t Port = 0;    // 0: any
};
extern std::vector<TSSLItem> SSLItems;
extern TSSLContext DefaultSSLContext;
TSSLContext FindSSLContext(std::string_view IP, uint16_t Port, std::string_view Service);

// Unit shut-down: frees the locking table and unloads OpenSSL.
void FiniSSLUnit();

} // namespace corvane
