#pragma once
// The library's HTTP/1.1 client: DownloadURL fetches an http:// or https://
// URL (through a proxy when one is given or set as DefaultProxy), answers
// Basic and Digest challenges, follows up to 32 redirects, carries cookies
// and, with a caller's TDownloadURLInfo, keeps the connection and the TLS
// context for the next call. The output (optionally with the response
// header) goes into a string or into a new temporary file.
//
// The body readers (THTTPBodyReader, SplitHTTPResponse) work on bytes only,
// so every byte a server sends can be fed to them directly.
//
// Nothing raises to the caller: a failure leaves Result empty. One call runs
// in the calling thread; a TDownloadURLInfo belongs to one thread at a time.
// DefaultProxy, AskProxyCredentials and HTTPSCAFile are set by a host before requests
// run; nothing in this system sets them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/SocketsUnit.h"

namespace corvane {

// Flags of TDownloadURLInfo.
constexpr int32_t dfKeepRequestHeader = 1;
constexpr int32_t dfKeepResponseHeader = 2;

// The limits of one DownloadURL call (its follow-ups included) unless the
// caller's TDownloadURLInfo sets others: the body bytes a 2xx answer may
// bring (a longer body fails the call) and the milliseconds the whole call
// may take, however slowly a server keeps sending.
constexpr int64_t DefaultMaxDownloadSize = int64_t(64) << 20;
constexpr uint32_t DefaultMaxDownloadTime = 600000;

// ErrorCode values of DownloadURL.
constexpr int32_t deReadTimeout = 1;
constexpr int32_t deConnectFailed = 2;
constexpr int32_t deConnectionClosed = 3;

// A caller's keep-alive state. It owns the socket and the TLS context;
// CloseDownloadConnection (or the destructor) releases both.
struct TDownloadURLInfo {
    TDownloadURLInfo() = default;
    ~TDownloadURLInfo();
    TDownloadURLInfo(const TDownloadURLInfo&) = delete;
    TDownloadURLInfo& operator=(const TDownloadURLInfo&) = delete;

    int32_t Flags = 0;
    std::unique_ptr<TCustomWinSocket> Socket;
    TSSLContext ctx_client = nullptr;
    std::string ClientCert;  // PEM file with key and chain for HTTPS
    std::string URI;         // request target of the last request
    std::string Cookie;      // cookies of the last response
    std::string CookieHost;  // the host they came from, the only one they go to
    std::string ServerID;    // host name, address, ":", port, ";", "1" for TLS or "0"
    std::string Host;        // when set, connected to and named in Host instead of the URL's host
    std::string HTTPHeaderInject;  // lines put right after the request line
    bool OK = false;
    int32_t ResponseCode = 0;
    std::string ResponseHeader;
    std::string RequestHeader;
    int64_t MaxBodySize = DefaultMaxDownloadSize;
    uint32_t MaxCallTime = DefaultMaxDownloadTime;
};

// Proxy used when a call names none ("user:pass@host:port"); empty at start.
extern std::string DefaultProxy;
// Whether a 407 with a Basic challenge may ask for proxy credentials.
extern bool AskProxyCredentials;
// HTTPS servers must present a certificate that leads to the system's trust
// store or to this PEM file of trusted certificates (empty: the system's
// store alone) and that names the host of the URL (or Info.Host). Set by a
// host before requests run; a kept context keeps the file it was made with.
extern std::string HTTPSCAFile;

// Fetches URL. Request: empty for GET, else its first line is the method
// and what follows its first LF the request body. Headers: extra lines,
// each ending in CR LF. Depth: 0 for a caller. Proxy: empty for
// DefaultProxy. Info: nullptr for a one-shot connection. ToString: Result
// is the output itself, else the name of a temporary file holding it.
// *ErrorCode (when given) receives deConnectFailed, or deReadTimeout or
// deConnectionClosed while the header is awaited; it is untouched
// otherwise. NoRetry: no second attempt when a kept connection turned out
// closed. Timeout: ms per read, 0 for 60000; the whole call is bounded by
// the Info's MaxCallTime and its 2xx body by MaxBodySize (the defaults
// above without an Info). *Header receives the first response's header
// (through its blank line). Result is empty unless the final status was 2xx
// and the whole body arrived. Cookies a response sets go only to the host
// that set them: a redirect to another host, or a later call through the
// same Info to another host, carries none.
void DownloadURL(std::string_view URL, bool IncludeHeader, std::string_view Request, std::string Headers,
                 int32_t Depth, std::string_view Proxy, TDownloadURLInfo* Info, bool ToString, int32_t* ErrorCode,
                 bool NoRetry, int32_t Timeout, std::string* Header, std::string& Result);
// DownloadURL whose Result is always the output itself (a temporary file is
// read and deleted).
void DownloadURLToString(std::string_view URL, bool IncludeHeader, std::string_view Request, std::string_view Headers,
                         int32_t Depth, std::string_view Proxy, TDownloadURLInfo* Info, bool ToString,
                         int32_t* ErrorCode, bool NoRetry, int32_t Timeout, std::string& Result);
// The body as text, trimmed: converted to UTF-8 (invalid bytes dropped) when
// the response's Content-Type names a charset, else as received.
void DownloadURLText(std::string_view URL, std::string_view Request, std::string_view Headers, int32_t Depth,
                     std::string_view Proxy, TDownloadURLInfo* Info, bool ToString, std::string& Result);
// Closes and frees Info's socket and TLS context. Never raises.
void CloseDownloadConnection(TDownloadURLInfo& Info);

// Reads from Socket into Data (cleared first) while it is connected: Mode 0
// until Data holds CR LF CR LF, Mode 1 for one read. A wait past Timeout ms
// (0: 60000) sets *pStatus to deReadTimeout, a read of nothing to
// deConnectionClosed; either closes the socket.
void ReadSocketData(TCustomWinSocket& Socket, int32_t Mode, std::string& Data, int32_t Timeout, int32_t* pStatus);

// Location resolved against BaseURI (a request target): an absolute path
// stands; otherwise it is taken relative to BaseURI's folder (BaseURI
// without its query, up to its last "/"). Dot segments are removed; the
// Location's query is kept.
std::string ResolveRelativeURL(std::string_view BaseURI, std::string_view Location);

// Splits a response at its first CR LF CR LF: Header up to and including it,
// Rest after it. False when the text holds no complete header.
bool SplitHTTPResponse(std::string_view Reply, std::string& Header, std::string& Rest);

// What the client reads from a response header (as split off by
// SplitHTTPResponse) for the request's Method.
struct THTTPResponseHead {
    std::string StatusLine;  // the first line, lower-cased
    int32_t Code = 0;        // the number after its first blank
    std::string Cookie;      // each Set-Cookie value followed by "; "
    bool HasCookies = false;
    bool Chunked = false;
    int64_t Expected = -1;   // body length; -1 up to the connection's end
    std::string Location;
    bool Close = false;      // "Connection: close"
};
void ReadResponseHead(std::string_view Header, std::string_view Method, THTTPResponseHead& Head);

// A response body as it arrives: plain bytes up to Expected (-1: until the
// connection ends) or a chunked body (sizes in hex, extensions after ";"
// ignored) up to its last chunk and trailer. A size line that is not hex,
// overflows or runs past 4096 bytes marks the body Failed.
class THTTPBodyReader {
public:
    THTTPBodyReader(bool Chunked, int64_t Expected) : FChunked(Chunked), FExpected(Expected) {}
    // Appends the body bytes in Data to Body; bytes past the body's end
    // are ignored.
    void Feed(std::string_view Data, std::string& Body);
    // Nothing more belongs to this response.
    bool Done() const;
    // The whole body arrived (for a body that ends with the connection,
    // call when the connection ended).
    bool Complete() const;
    bool Failed() const { return FState == sFailed; }
    int64_t Received() const { return FReceived; }

private:
    enum TState : uint8_t { sSize, sData, sDataEnd, sTrailer, sDone, sFailed };
    bool FChunked;
    int64_t FExpected;
    int64_t FReceived = 0;
    TState FState = sSize;
    int64_t FChunkLeft = 0;
    bool FLastChunk = false;
    std::string FLine;
};

} // namespace corvane
