/*
 * Sends HTTP/1.1 requests, directly or through a proxy, and follows redirects and login challenges
 * until an answer can be delivered as a string or a temporary file. DownloadURL fixes the deadline
 * and the size limit, then enters Chain, which guards Download against exceptions; Download makes
 * one exchange and calls Chain again for a follow-up. A caller's TDownloadURLInfo carries the
 * socket, TLS context and cookie along the chain, while without one each step has its own. Replies
 * go through ReadSocketDataUntil, SplitHTTPResponse and ReadResponseHead to THTTPBodyReader, which
 * decides where the body ends.
 */
#include "net/HTTPUnit.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "lib/Base64.h"
#include "lib/CharsetUnit.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/MimeHeaders.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "lib/URLParts.h"
#include "net/DigestUnit.h"
#include "net/HTTPAuthUnit.h"
#include "net/LogonDlg.h"
#include "net/SSLUnit.h"
#include "net/SocketTransfer.h"
#include "net/WinsockExtras.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/FileStream.h"
#include "platform/Files.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"

namespace corvane {

std::string DefaultProxy;
bool AskProxyCredentials = false;
std::string HTTPSCAFile;

namespace {

// Milliseconds for one wait, used when the caller's Timeout is zero or negative.
constexpr int32_t DefaultReadTimeout = 60000;
// A follow-up is made while the depth is at most this: 33 requests a chain.
constexpr int32_t MaxDepth = 32;
// A header that has not ended by then is no HTTP response.
constexpr size_t MaxHeaderSize = 1 << 20;
// Bounds the text a chunked body may pile up in FLine while its line feed has not come.
constexpr size_t MaxSizeLine = 4096;
// Bodies of answers that lead to a follow-up are skipped up to this size
// so the connection can serve the follow-up; a longer one closes it.
constexpr int64_t MaxSkippedBody = 1 << 20;
const std::string CRLF = "\r\n";

// ReadSocketData whose waits end at Deadline (GetTickCount64; UINT64_MAX:
// none) as well, which counts as a time-out.
void ReadSocketDataUntil(TCustomWinSocket& Socket, int32_t Mode, std::string& Data, int32_t Timeout, int32_t* pStatus,
                         uint64_t Deadline);

// A limit of a whole call, follow-ups included.
struct TCallLimits {
    // A point in time, not a duration, so handing the struct on to a follow-up does not restart
    // the clock.
    uint64_t Deadline = UINT64_MAX;
    int64_t MaxBody = DefaultMaxDownloadSize;
};

// The host part of an absolute URL, without credentials, lower-cased.
std::string HostOfURL(std::string_view URL) {
    std::string rest(URL);
    const size_t slashes = rest.find("//");
    if (slashes != std::string::npos) rest.erase(0, slashes + 2);
    rest = rest.substr(0, rest.find('/'));
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) rest.erase(0, at + 1);
    return LowerCase(rest);
}

// Scheme, host and port of an absolute URL, lower-cased, the default port
// filled in: two URLs with the same origin reach the same server.
std::string OriginOfURL(std::string_view URL) {
    const bool https = URL.size() >= 8 && LowerCase(URL.substr(0, 8)) == "https://";
    std::string host = HostOfURL(URL);
    std::string address, name;
    uint16_t port = 0;
    ParseHostAddressPort(host, https ? 443 : 80, address, name, port);
    return std::string(https ? "https://" : "http://") + LowerCase(name.empty() ? address : name) + ":" +
           std::to_string(port);
}

// Shared by all threads; the atomic increment gives simultaneous downloads different numbers in
// their file names.
std::atomic<uint32_t> TempFileCounter{0};

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

// Position of the line of Headers that starts with Name (case ignored), or
// npos.
size_t FindHeaderLine(std::string_view Headers, std::string_view Name) {
    // Tests line starts alone, so a name that turns up inside another header's value is not found.
    // Name is compared as given, with its colon and any blank.
    size_t p = 0;
    while (p < Headers.size()) {
        if (StartsWithNoCase(Headers.substr(p), Name)) return p;
        const size_t nl = Headers.find('\n', p);
        if (nl == std::string_view::npos) break;
        p = nl + 1;
    }
    return std::string_view::npos;
}

void RemoveHeaderLine(std::string& Headers, std::string_view Name) {
    // Takes out the first matching line and its line feed; further lines of that name stay.
    const size_t p = FindHeaderLine(Headers, Name);
    if (p == std::string::npos) return;
    const size_t nl = Headers.find('\n', p);
    Headers.erase(p, nl == std::string::npos ? std::string::npos : nl + 1 - p);
}

// The values of every header line named Name (with its colon), in order.
std::vector<std::string> HeaderValues(std::string_view Header, std::string_view Name) {
    std::vector<std::string> values;
    size_t p = 0;
    while (p < Header.size()) {
        size_t nl = Header.find('\n', p);
        // A last line without a line feed runs to the end, and p then steps past the size, which
        // ends the loop.
        if (nl == std::string_view::npos) nl = Header.size();
        const std::string_view line = Header.substr(p, nl - p);
        if (StartsWithNoCase(line, Name)) values.push_back(Trim(line.substr(Name.size())));
        p = nl + 1;
    }
    return values;
}

std::string Quoted(std::string_view Value) {
    std::string q = "\"";
    for (const char c : Value) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

bool HasToken(std::string_view List, std::string_view Token) {
    // Whole list items are compared, so a server that offers "auth-int" alone does not count as
    // offering "auth".
    TStringArray Items;
    SplitToArray(List, ',', Items, /*TrimAndSkipEmpty=*/true);
    for (const auto& Item : Items)
        if (SameText(Item, Token)) return true;
    return false;
}

// The answer to a Digest challenge as RFC 2617 and 7616 servers check it:
// the request URI, and with qop "auth" offered also a client nonce and the
// nonce count, so the server can verify the response.
std::string DigestAnswer(std::string_view Challenge, std::string_view User, std::string_view Password,
                         std::string_view Method, std::string_view URI) {
    const std::string realm = GetDigestParam("realm", Challenge);
    const std::string nonce = GetDigestParam("nonce", Challenge);
    const std::string opaque = GetDigestParam("opaque", Challenge);
    const std::string algorithm = GetDigestParam("algorithm", Challenge);
    const bool auth = HasToken(GetDigestParam("qop", Challenge), "auth");
    std::string cnonce, nc, qop;
    if (auth) {
        uint8_t r[8] = {};
        GetSystemRandom(r, sizeof r);
        cnonce = StrToHex(std::string(reinterpret_cast<const char*>(r), sizeof r), false);
        // The count tells how often this nonce was used. Each answer replies to the challenge just
        // received, so it is the first use.
        nc = "00000001";
        qop = "auth";
    }
    const std::string response = CalcDigestResponse(Password, User, realm, nonce, cnonce, nc, qop, URI,
                                                    algorithm.empty() ? "MD5" : algorithm, Method, "");
    std::string answer = "Digest username=" + Quoted(User) + ", realm=" + Quoted(realm) + ", nonce=" +
                         Quoted(nonce) + ", uri=" + Quoted(URI);
    // A challenge without an algorithm is hashed as MD5, but the answer then leaves the parameter
    // out, just as the server did.
    if (!algorithm.empty()) answer += ", algorithm=" + algorithm;
    answer += ", response=\"" + response + "\"";
    if (auth) answer += ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"";
    if (!opaque.empty()) answer += ", opaque=" + Quoted(opaque);
    return answer;
}

// The place a connection goes to. Address and HostName serve as alternatives: the code falls back
// to one where the other is empty.
struct TTarget {
    std::string Address;
    std::string HostName;
    uint16_t Port = 0;
    bool HTTPS = false;

    // "host:port" or "[v6]:port" as it goes into a URL.
    std::string Origin() const {
        std::string host = Address.empty() ? HostName : Address;
        // The port is kept apart, so a colon in the host means an IPv6 address, which needs
        // brackets in a URL: "::1" with port 8080 becomes "[::1]:8080".
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        return host + ":" + std::to_string(Port);
    }
};

// Opens (or keeps) Info's connection to HostPart, or to Info.Host when set.
bool ConnectTarget(TDownloadURLInfo& Info, std::string_view HostPart, bool HTTPS, TTarget& Target) {
    Target.HTTPS = HTTPS;
    ParseHostAddressPort(HostPart, HTTPS ? 443 : 80, Target.Address, Target.HostName, Target.Port);
    if (!Info.Host.empty()) {
        // Info.Host replaces the host of the URL, while the port found so far stays the default
        // for a Host that names none.
        const uint16_t port = Target.Port;
        ParseHostAddressPort(Info.Host, port, Target.Address, Target.HostName, Target.Port);
    }
    // The last part separates TLS from plain connections, so a kept plain socket is not reused for
    // an https request to the same host and port.
    const std::string key =
        Target.HostName + Target.Address + ":" + std::to_string(Target.Port) + ";" + (HTTPS ? "1" : "0");
    if (Info.Socket && Info.Socket->Connected() && key == Info.ServerID) return true;
    if (Info.Socket && Info.Socket->Connected()) Info.Socket->Close();
    Info.Socket = std::make_unique<TCustomWinSocket>(INVALID_SOCKET);
    // Cleared before the attempt and set after it succeeded, so ServerID does not name a server
    // that was not reached.
    Info.ServerID.clear();
    if (Info.Socket->WinsockOpen(Target.HostName, Target.Address, Target.Port) != 0) return false;
    Info.ServerID = key;
    if (!HTTPS) return true;
    // The context is made once per Info and reused by later connections. Until it is stored in
    // Info.ctx_client the local ctx is its sole owner and must be freed on failure; afterwards
    // CloseDownloadConnection frees it.
    if (!Info.ctx_client) {
        TSSLContext ctx = nullptr;
        if (!CreateClientSSLContext(1, ctx, Info.ClientCert, false, "", "")) {
            Info.Socket->Close();
            return false;
        }
        // The server is verified against the system's trust store (and the
        // configured CA file) rather than accepted unchecked: without it any
        // host on the way could pose as the server and read the request's
        // credentials. A context that cannot verify is not used.
        if (!SetServerVerification(ctx, HTTPSCAFile)) {
            FreeSSLContext(ctx);
            Info.Socket->Close();
            return false;
        }
        Info.ctx_client = ctx;
        SetMinimumTLS12(ctx);
    }
    // The name handed to the TLS connection as the expected peer; the address stands in where the
    // target has no name.
    const std::string peer = Target.HostName.empty() ? Target.Address : Target.HostName;
    if (Info.Socket->ConnectSSL(Info.ctx_client, nullptr, peer) < 1) {
        // Fetched before Close, while the socket still has its SSL object.
        const std::string why = Info.Socket->SSL() ? SSLVerifyResultText(Info.Socket->SSL()) : std::string();
        if (!why.empty() && why != "ok") WriteErrorLog("HTTPS server " + peer + " not trusted: " + why);
        Info.Socket->Close();
        return false;
    }
    return true;
}

// Reads the rest of the body into Sink (nullptr: discarded) until the body
// is done, the connection ends or Limit body bytes passed. False when a
// wait ran out (the socket is closed then): a body that ends with the
// connection did not end.
bool ReceiveBody(TCustomWinSocket& Socket, THTTPBodyReader& Reader, std::string_view First, int32_t Timeout,
                 TStream* Sink, std::string* Out, int64_t Limit, uint64_t Deadline) {
    std::string body;
    // Hands on the decoded bytes after each read, so a large file does not gather in memory.
    const auto flush = [&] {
        if (Sink && !body.empty()) Sink->WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
        if (Out) Out->append(body);
        body.clear();
    };
    // First holds the body bytes that arrived together with the header. They must be fed before
    // any read, and may already complete the body, in which case waiting for more would run into
    // the time-out.
    Reader.Feed(First, body);
    flush();
    std::string data;
    int32_t status = 0;
    // The limit is tested between reads, so Received can pass it by what the last one brought.
    // Callers recognise an oversized body by Received being above the limit.
    while (!Reader.Done() && Socket.Connected() && Reader.Received() <= Limit) {
        ReadSocketDataUntil(Socket, 1, data, Timeout, &status, Deadline);
        // No data means a time-out or a closed connection. Only the first makes the result false;
        // whether a closed connection cut the body short is for Reader.Complete to say.
        if (data.empty()) break;
        Reader.Feed(data, body);
        flush();
    }
    return status != deReadTimeout;
}

std::string TempFileName(uint32_t Counter) {
    std::string folder;
    GetTempFolder(false, false, folder);
    CreateDirectoryTree(folder, false);
    // Time, counter and random number together keep names apart, also between processes that start
    // a download in the same second with the same counter.
    uint16_t random = 0;
    GetSystemRandom(&random, sizeof random);
    return folder + FormatDateTime("yyyymmddhhnnss", Now()) +
           PadLeft(IntToHexStr(static_cast<int32_t>(Counter), false), 4, '0', true) +
           PadLeft(IntToHexStr(random % 65535, false), 4, '0', true) + ".tmp";
}

// One request and what follows from its answer.
void Chain(std::string_view URL, bool IncludeHeader, std::string_view Request, std::string Headers, int32_t Depth,
           std::string_view Proxy, TDownloadURLInfo* Info, bool ToString, int32_t* ErrorCode, bool NoRetry,
           int32_t Timeout, std::string* Header, std::string& Result, const TCallLimits& Limits);

// Makes one exchange: choose the route, connect, send, read the head, then store a 2xx body or
// derive the next URL. Unless ToString is set, Result is the name of the output file. Ordinary
// exits go through the finish lambda; exceptions are left to Chain. Headers is a copy that
// collects what the follow-up must send, whereas lines valid for this request alone go into
// sendHeaders.
void Download(std::string_view URL, bool IncludeHeader, std::string_view Request, std::string Headers, int32_t Depth,
              std::string Proxy, TDownloadURLInfo& Info, bool CallersInfo, bool ToString, int32_t* ErrorCode,
              bool NoRetry, int32_t Timeout, std::string* Header, std::string& Result, const TCallLimits& Limits) {
    const uint32_t counter = ++TempFileCounter;
    // Set before the file exists, so that Chain knows what to delete if writing fails halfway.
    if (!ToString) Result = TempFileName(counter);
    Info.OK = false;

    if (Proxy.empty()) Proxy = DefaultProxy;
    // Must come after the default is filled in: a one-character Proxy such as "-" is not empty, so
    // it keeps DefaultProxy out and then means a direct connection.
    if (Proxy.size() < 2) Proxy.clear();

    bool https = false;
    std::string hostPart, user, password, proxyUser, proxyPassword;
    std::string path;  // the request's path, for resolving a relative Location
    // Splits at the last "@" and the first colon before it: "joe:a:b@host" gives user "joe",
    // password "a:b" and leaves "host".
    const auto splitCredentials = [](std::string& Text, std::string& User, std::string& Password) {
        const size_t at = Text.rfind('@');
        if (at == std::string::npos) return;
        const std::string credentials = Text.substr(0, at);
        const size_t colon = credentials.find(':');
        User = credentials.substr(0, colon);
        Password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
        Text.erase(0, at + 1);
    };
    std::string rest(URL);
    const size_t slashes = rest.find("//");
    if (slashes != std::string::npos) rest.erase(0, slashes + 2);
    // A URL without a path asks for "/", as a request line cannot have an empty target.
    if (rest.find('/') == std::string::npos) rest += '/';
    path = rest.substr(rest.find('/'));
    if (Proxy.empty()) {
        // Only the scheme decides: "https://" inside a query is no reason for TLS.
        https = StartsWithNoCase(URL, "https://");
        Info.URI = path;
        hostPart = rest.substr(0, rest.find('/'));
        splitCredentials(hostPart, user, password);
    } else {
        hostPart = Proxy;
        // A proxy learns the server from the request line, so it gets the absolute URL where a
        // server gets the path.
        Info.URI = std::string(URL);
        splitCredentials(hostPart, proxyUser, proxyPassword);
    }
    // Decoded after the split, so that an escaped "%40" or "%3A" in a name or password is not
    // taken for a separator.
    for (std::string* s : {&user, &password, &proxyUser, &proxyPassword, &hostPart})
        if (s->find('%') != std::string::npos) *s = URLDecode(*s);

    TTarget target;
    int32_t status = 0;
    std::string reply;
    std::string header, first;
    // Request is the method on its first line and the body after the line feed: "POST\na=1" posts
    // "a=1", and an empty text means GET.
    const std::string method = Request.empty() ? std::string("GET") : Trim(GetToken(Request, 0, '\n'));
    std::string body;
    if (const size_t lf = Request.find('\n'); lf != std::string_view::npos) body = Request.substr(lf + 1);

    // May run more than once per call, as after a skipped body. It reports whatever header holds
    // at that moment, and closes a connection that the server announced it will not keep.
    const auto finish = [&](bool Failed) {
        if (Failed) Result.clear();
        if (Header) *Header = header;
        if (Info.Socket && Info.Socket->Connected() && SameText(GetHeaderValue(header, "Connection:"), "close"))
            Info.Socket->Close();
    };

    if (!ConnectTarget(Info, hostPart, https, target)) {
        if (ErrorCode) *ErrorCode = deConnectFailed;
        return finish(true);
    }

    // Names the server the request is meant for, not the proxy. The cookie test below and
    // Info.CookieHost depend on the same name.
    std::string hostName = Info.Host;
    if (hostName.empty()) hostName = Proxy.empty() ? hostPart : URLHostPart(URL);
    if (hostName.empty()) hostName = target.Address;

    // Lines of this request only: a follow-up makes its own from its URL.
    std::string sendHeaders = Headers;
    // A remembered cookie goes back to the host that set it and to no other, and a Cookie line in
    // Headers takes precedence.
    if (CallersInfo && !Info.Cookie.empty() && SameText(Info.CookieHost, hostName) &&
        FindHeaderLine(sendHeaders, "Cookie: ") == std::string::npos)
        sendHeaders += "Cookie: " + Info.Cookie + CRLF;
    // An Authorization line already in Headers wins, so Basic is not added beside it.
    if (!user.empty() && FindHeaderLine(sendHeaders, "Authorization: ") == std::string::npos)
        sendHeaders += "Authorization: Basic " + Base64Encode(user + ":" + password) + CRLF;
    if (!proxyUser.empty() && FindHeaderLine(sendHeaders, "Proxy-Authorization: ") == std::string::npos)
        sendHeaders += "Proxy-Authorization: Basic " + Base64Encode(proxyUser + ":" + proxyPassword) + CRLF;
    // Without a length the server could not tell where the body ends.
    if (!body.empty() && FindHeaderLine(sendHeaders, "Content-Length:") == std::string::npos &&
        FindHeaderLine(sendHeaders, "Transfer-Encoding:") == std::string::npos)
        sendHeaders += "Content-Length: " + std::to_string(body.size()) + CRLF;

    std::string text = method + " " + Info.URI + " HTTP/1.1" + CRLF;
    if (FindHeaderLine(Headers, "Host: ") == std::string::npos) text += "Host: " + hostName + CRLF;
    text += sendHeaders + CRLF;
    // Placed directly after the request line, ahead of the Host line.
    if (!Info.HTTPHeaderInject.empty()) text.insert(text.find('\n') + 1, Info.HTTPHeaderInject);
    // Recorded before the body is appended, so the kept text is the request's head alone.
    if (Info.Flags & dfKeepRequestHeader) Info.RequestHeader = text;
    text += body;

    // Can run twice for one request, so it drops the status and reply of the first attempt.
    const auto exchange = [&] {
        status = 0;
        reply.clear();
        if (!Info.Socket->Connected()) return;
        SendAllData(*Info.Socket, text.data(), static_cast<int32_t>(text.size()), 0);
        ReadSocketDataUntil(*Info.Socket, 0, reply, Timeout, &status, Limits.Deadline);
    };
    exchange();
    // Entered when not one byte came back. ReadSocketDataUntil closes the socket on a time-out
    // too, so that case also leads here. The whole request is sent a second time, which NoRetry
    // prevents.
    if (reply.empty() && !Info.Socket->Connected() && !NoRetry) {
        // A kept connection the server had closed meanwhile.
        Info.Socket->Close();
        if (!ConnectTarget(Info, hostPart, https, target)) {
            if (ErrorCode) *ErrorCode = deConnectFailed;
            return finish(true);
        }
        exchange();
    }
    // Fails when the connection ended, time ran out or MaxHeaderSize was passed before the blank
    // line. In the last case status is still 0 and ErrorCode keeps its value.
    if (!SplitHTTPResponse(reply, header, first)) {
        if (ErrorCode && status != 0) *ErrorCode = status;
        header.clear();
        if (Info.Socket->Connected()) Info.Socket->Close();
        return finish(true);
    }
    if (Info.Flags & dfKeepResponseHeader) Info.ResponseHeader = header;
    THTTPResponseHead head;
    ReadResponseHead(header, method, head);
    const std::string& statusLine = head.StatusLine;
    Info.Cookie = head.Cookie;
    Info.CookieHost = hostName;
    // The follow-up gets the new cookies through Headers, which also works without a caller's
    // Info. The old line is removed first so that there is one Cookie line.
    if (head.HasCookies) {
        RemoveHeaderLine(Headers, "Cookie: ");
        Headers += "Cookie: " + Info.Cookie + CRLF;
    }
    const int32_t code = head.Code;
    Info.ResponseCode = code;
    const bool chunked = head.Chunked;
    const int64_t expected = head.Expected;

    if (code >= 200 && code <= 299) {
        std::unique_ptr<TFileStream> file;
        Info.OK = true;
        if (!ToString) {
            // Caught here rather than in Chain, so Result is emptied and nobody tries to delete a
            // file that could not be created.
            try {
                file = std::make_unique<TFileStream>(Result, fmCreate);
            } catch (const std::exception&) {
                Info.OK = false;
                return finish(true);
            }
        } else {
            Result.clear();
        }
        if (IncludeHeader) {
            if (file) file->WriteBuffer(header.data(), static_cast<int64_t>(header.size()));
            else Result += header;
        }
        THTTPBodyReader reader(chunked, expected);
        const bool ended = ReceiveBody(*Info.Socket, reader, first, Timeout, file.get(), file ? nullptr : &Result,
                                       Limits.MaxBody, Limits.Deadline);
        // Closes the file before it may be deleted below or opened by the caller.
        file.reset();
        // An unfinished body on an open connection would leave bytes that the next request takes
        // for the start of its answer.
        if (!reader.Done() && Info.Socket->Connected()) Info.Socket->Close();
        // Refuses a body that timed out, one that broke off (500 of 800 announced bytes) and one
        // above the size limit; a partial file is removed.
        if (!ended || !reader.Complete() || reader.Received() > Limits.MaxBody) {
            if (reader.Complete() && Info.Socket->Connected()) Info.Socket->Close();
            if (!ToString) DeleteFile(Result, false);
            return finish(true);
        }
        return finish(false);
    }

    // The answer's own body is skipped, so a kept connection serves the
    // follow-up from the start of its answer.
    {
        THTTPBodyReader reader(chunked, expected);
        // With neither a length nor chunks the body ends with the connection, so there is nothing
        // to gain from reading it.
        if (expected < 0 && !chunked) Info.Socket->Close();
        else ReceiveBody(*Info.Socket, reader, first, Timeout, nullptr, nullptr, MaxSkippedBody, Limits.Deadline);
        if (!reader.Done() && Info.Socket->Connected()) Info.Socket->Close();
    }
    // Delivers the header now. The follow-up below is called without Header, so the caller of a
    // redirected download receives the header of the first answer.
    finish(false);

    std::string next;
    const std::string scheme = https ? "https://" : "http://";
    // The blank before the number keeps it from matching inside a longer one. Other redirect
    // codes, such as 303 or 307, end as failures in the last branch.
    if (statusLine.find(" 302") != std::string::npos || statusLine.find(" 301") != std::string::npos) {
        const std::string& location = head.Location;
        if (location.empty()) return finish(true);
        if (location.find("://") != std::string::npos) {
            next = location;
            // Cookies, the caller's among them, stay with their own host.
            if (HostOfURL(next) != LowerCase(Proxy.empty() ? hostPart : URLHostPart(URL)))
                RemoveHeaderLine(Headers, "Cookie: ");
            // Credentials stay with the server they were meant for: a redirect
            // to another scheme, host or port (plain http above all) gets no
            // Authorization line, and a request with a body (a form with a
            // password in it) is not sent there at all but fails, rather than
            // arriving as a GET that would pass for the answer to the POST.
            const std::string origin =
                Proxy.empty() ? (https ? "https://" : "http://") + hostPart : std::string(URL);
            if (OriginOfURL(next) != OriginOfURL(origin)) {
                if (!body.empty() || !(SameText(method, "GET") || SameText(method, "HEAD"))) return finish(true);
                // RemoveHeaderLine takes one line at a time, hence the loop.
                while (FindHeaderLine(Headers, "Authorization:") != std::string::npos)
                    RemoveHeaderLine(Headers, "Authorization:");
            }
        } else {
            // Through a proxy the origin is the URL's, not the proxy's.
            const std::string origin = Proxy.empty() ? target.Origin() : URLHostPart(URL);
            // The path is the one requested, so "c" in an answer to "/a/b?x=1" leads to "/a/c".
            // The line below supplies the slash after the origin, so a leading one is cut from the
            // result.
            const std::string resolved = ResolveRelativeURL(path, location);
            next = (Proxy.empty() ? scheme : (StartsWithNoCase(URL, "https://") ? "https://" : "http://")) + origin +
                   "/" + (resolved.empty() || resolved[0] != '/' ? resolved : resolved.substr(1));
        }
    } else if (statusLine.find(" 407") != std::string::npos) {
        const std::string challenge = GetHeaderValue(header, "Proxy-Authenticate:");
        // The dialog appears solely when asking is enabled, a proxy is in use and it wants Basic;
        // other schemes fail.
        if (!AskProxyCredentials || Proxy.empty() || !SameText(GetToken(challenge, 0, ' '), "Basic"))
            return finish(true);
        TLogonDlg dialog(nullptr);
        dialog.UserName = AnsiToWide(proxyUser);
        dialog.Password = AnsiToWide(proxyPassword);
        if (!dialog.Execute()) return finish(true);
        // The login travels inside the proxy text. The follow-up splits it off at the last "@" and
        // makes its Proxy-Authorization line from it.
        Proxy = WideToAnsi(dialog.UserName) + ":" + WideToAnsi(dialog.Password) + "@" + hostPart;
        next = Info.URI;
    } else if (statusLine.find(" 401") != std::string::npos) {
        const std::string challenge = GetHeaderValue(header, "WWW-Authenticate:");
        if (challenge.empty() || !SameText(GetToken(challenge, 0, ' '), "Digest") || user.empty() ||
            password.empty())
            return finish(true);
        // The new URL carries no credentials, so a second 401 finds user empty and ends the chain
        // instead of repeating a refused login.
        next = Proxy.empty() ? scheme + target.Origin() + Info.URI : Info.URI;
        RemoveHeaderLine(Headers, "Authorization: ");
        // The hash covers Info.URI, so the follow-up must request exactly this URI for the server
        // to accept the answer.
        Headers += "Authorization: " + DigestAnswer(challenge, user, password, method, Info.URI) + CRLF;
    } else {
        return finish(true);
    }
    // Chain adds one before each Download, so a caller's Depth of 0 arrives as 1 for the first
    // request, and the answer at depth 33 is not followed.
    if (Depth > MaxDepth) return finish(true);

    // Without ToString this drops a file name that was never used, as only a 2xx answer creates
    // the file.
    Result.clear();
    // A caller's per-read limit, call time and body size hold for the
    // whole chain.
    Chain(next, IncludeHeader, Request, Headers, Depth, Proxy, CallersInfo ? &Info : nullptr, ToString, ErrorCode,
          NoRetry, Timeout, nullptr, Result, Limits);
}

// Runs one Download, one level deeper, and turns any standard exception into an empty Result.
// Follow-ups come back through here, so an exception is handled at the step where it arose and the
// outer steps return normally.
void Chain(std::string_view URL, bool IncludeHeader, std::string_view Request, std::string Headers, int32_t Depth,
           std::string_view Proxy, TDownloadURLInfo* Info, bool ToString, int32_t* ErrorCode, bool NoRetry,
           int32_t Timeout, std::string* Header, std::string& Result, const TCallLimits& Limits) {
    Result.clear();
    // Used when the caller gave no Info. Its destructor closes the connection, which in a chain
    // happens as the calls return.
    TDownloadURLInfo local;
    TDownloadURLInfo& info = Info ? *Info : local;
    try {
        Download(URL, IncludeHeader, Request, std::move(Headers), Depth + 1, std::string(Proxy), info,
                 Info != nullptr, ToString, ErrorCode, NoRetry, Timeout, Header, Result, Limits);
    } catch (const std::exception& e) {
        WriteExceptionLog("DownloadURL", e);
        // A file written in part (a full disk) is no output.
        if (!ToString && !Result.empty()) DeleteFile(Result, false);
        Result.clear();
    }
}

} // namespace

TDownloadURLInfo::~TDownloadURLInfo() { CloseDownloadConnection(*this); }

void DownloadURL(std::string_view URL, bool IncludeHeader, std::string_view Request, std::string Headers,
                 int32_t Depth, std::string_view Proxy, TDownloadURLInfo* Info, bool ToString, int32_t* ErrorCode,
                 bool NoRetry, int32_t Timeout, std::string* Header, std::string& Result) {
    TCallLimits limits;
    // A MaxCallTime of 0 means the default time, not an unlimited one.
    const uint32_t time = Info ? Info->MaxCallTime : DefaultMaxDownloadTime;
    limits.Deadline = GetTickCount64() + (time > 0 ? time : DefaultMaxDownloadTime);
    // A negative MaxBodySize selects the default, while 0 is a real limit that lets only empty
    // bodies pass.
    limits.MaxBody = Info && Info->MaxBodySize >= 0 ? Info->MaxBodySize : DefaultMaxDownloadSize;
    Chain(URL, IncludeHeader, Request, std::move(Headers), Depth, Proxy, Info, ToString, ErrorCode, NoRetry, Timeout,
          Header, Result, limits);
}

void DownloadURLToString(std::string_view URL, bool IncludeHeader, std::string_view Request, std::string_view Headers,
                         int32_t Depth, std::string_view Proxy, TDownloadURLInfo* Info, bool ToString,
                         int32_t* ErrorCode, bool NoRetry, int32_t Timeout, std::string& Result) {
    DownloadURL(URL, IncludeHeader, Request, std::string(Headers), Depth, Proxy, Info, ToString, ErrorCode, NoRetry,
                Timeout, nullptr, Result);
    // Result turns from the file's name into its contents. The name is copied first because Result
    // is also the output of the load.
    if (!ToString && !Result.empty()) {
        const std::string file = Result;
        LoadFileToString(file, /*DeleteAfter=*/true, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, Result);
    }
}

void DownloadURLText(std::string_view URL, std::string_view Request, std::string_view Headers, int32_t Depth,
                     std::string_view Proxy, TDownloadURLInfo* Info, bool ToString, std::string& Result) {
    std::string output;
    // The header is requested along with the body because its Content-Type names the charset to
    // convert from.
    DownloadURLToString(URL, /*IncludeHeader=*/true, Request, Headers, Depth, Proxy, Info, ToString, nullptr,
                        /*NoRetry=*/false, 0, output);
    // Without a blank line the whole output counts as header and the text is empty; a failed
    // download, whose output is empty, ends the same way.
    const size_t end = output.find("\r\n\r\n");
    const std::string header = end == std::string::npos ? output : output.substr(0, end + 4);
    std::string body = end == std::string::npos ? std::string() : output.substr(end + 4);
    const std::string charset = GetHeaderParam("charset", GetHeaderValue(header, "Content-Type:"));
    if (!charset.empty()) body = IconvConvert(charset, "utf-8//ignore", body);
    Result = Trim(body);
}

void CloseDownloadConnection(TDownloadURLInfo& Info) {
    // Exceptions must stop here because the destructor calls this. The socket goes before the
    // context its TLS session was made from, and both members are reset, so a second call finds
    // nothing to do.
    try {
        if (Info.Socket) {
            if (Info.Socket->Connected()) Info.Socket->Close();
            Info.Socket.reset();
        }
        if (Info.ctx_client) {
            FreeSSLContext(Info.ctx_client);
            Info.ctx_client = nullptr;
        }
    } catch (const std::exception& e) {
        WriteExceptionLog("CloseDownloadConnection", e);
    }
}

void ReadSocketData(TCustomWinSocket& Socket, int32_t Mode, std::string& Data, int32_t Timeout, int32_t* pStatus) {
    ReadSocketDataUntil(Socket, Mode, Data, Timeout, pStatus, UINT64_MAX);
}

namespace {
void ReadSocketDataUntil(TCustomWinSocket& Socket, int32_t Mode, std::string& Data, int32_t Timeout, int32_t* pStatus,
                         uint64_t Deadline) {
    Data.clear();
    const uint32_t perRead = Timeout <= 0 ? DefaultReadTimeout : static_cast<uint32_t>(Timeout);
    char buffer[2048];
    while (Socket.Connected()) {
        // Without a deadline the clock is not read, and 0 stays below UINT64_MAX.
        const uint64_t now = Deadline == UINT64_MAX ? 0 : GetTickCount64();
        // The first test also protects the subtraction from wrapping. With 60000 ms per read and
        // 5000 ms left the wait is 5000 ms.
        if (now >= Deadline ||
            !Socket.WaitForData(static_cast<uint32_t>(std::min<uint64_t>(perRead, Deadline - now)))) {
            if (pStatus) *pStatus = deReadTimeout;
            Socket.Close();
            return;
        }
        const int32_t n = Socket.ReadData(buffer, sizeof buffer);
        // Data keeps what earlier rounds read, so a reply whose header broke off is still handed
        // back.
        if (n <= 0) {
            if (pStatus) *pStatus = deConnectionClosed;
            Socket.Close();
            return;
        }
        const size_t before = Data.size();
        Data.append(buffer, static_cast<size_t>(n));
        // Mode 0 goes on until the header's blank line is in; any other mode returns what a single
        // read brought.
        if (Mode != 0) return;
        // The blank line may be split between two reads, so the search starts three bytes before
        // the new data: "\r\n\r" followed by "\n" is found.
        if (Data.find("\r\n\r\n", before >= 3 ? before - 3 : 0) != std::string::npos) return;
        if (Data.size() > MaxHeaderSize) return;
    }
}
} // namespace

std::string ResolveRelativeURL(std::string_view BaseURI, std::string_view Location) {
    // The query goes first, since a "/" inside it would be mistaken for the end of the folder.
    std::string base(BaseURI.substr(0, BaseURI.find('?')));
    // Keeps the folder with its slash: "/a/b" becomes "/a/", and a base without a slash becomes
    // empty.
    base.erase(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
    std::string location(Location), query;
    const size_t q = location.find('?');
    const bool hasQuery = q != std::string::npos;
    // Set aside so that dots in the query are not resolved as path segments. The flag, unlike an
    // empty query, preserves a bare "?" at the end.
    if (hasQuery) {
        query = location.substr(q + 1);
        location.erase(q);
    }
    const std::string joined = !location.empty() && location[0] == '/' ? location : base + location;
    std::string result;
    ResolveURLDotSegments(joined, result);
    if (hasQuery) result += "?" + query;
    return result;
}

void ReadResponseHead(std::string_view Header, std::string_view Method, THTTPResponseHead& Head) {
    Head = THTTPResponseHead();
    // Lower-cased for the comparisons here and in Download; "HTTP/1.1 200 OK" gives 200 as its
    // second word.
    Head.StatusLine = LowerCase(GetToken(Header, 0, '\n'));
    Head.Code = StrToIntSafe(Trim(GetToken(Head.StatusLine, 1, ' ')));
    for (const std::string& c : HeaderValues(Header, "Set-Cookie:")) {
        // Two lines "a=1" and "b=2" become "a=1; b=2; ", ready to follow "Cookie: ".
        Head.Cookie += c + "; ";
        Head.HasCookies = true;
    }
    Head.Chunked = SameText(GetHeaderValue(Header, "Transfer-Encoding:"), "chunked");
    const std::string length = GetHeaderValue(Header, "Content-Length:");
    // A signed or otherwise non-numeric length is ignored, and Expected keeps its default.
    if (IsNumeric(length, false) && length[0] != '-' && length[0] != '+') Head.Expected = StrToInt64Safe(length);
    // Neither a HEAD answer nor these statuses carry a body.
    if (SameText(Method, "HEAD") || Head.Code == 204 || Head.Code == 304) {
        // An expected length of 0 makes the body reader Done at once, so nobody waits for a body
        // that will not come.
        Head.Chunked = false;
        Head.Expected = 0;
    }
    Head.Location = GetHeaderValue(Header, "Location:");
    // Header values such as "close" compare without case, as HTTP defines.
    Head.Close = SameText(GetHeaderValue(Header, "Connection:"), "close");
}

bool SplitHTTPResponse(std::string_view Reply, std::string& Header, std::string& Rest) {
    const size_t end = Reply.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    // The blank line stays with the header, so Rest starts at the first body byte.
    Header.assign(Reply.substr(0, end + 4));
    Rest.assign(Reply.substr(end + 4));
    return true;
}

// ---- THTTPBodyReader ---------------------------------------------------------------

void THTTPBodyReader::Feed(std::string_view Data, std::string& Body) {
    if (!FChunked) {
        // Bytes beyond the announced length are dropped: with 10 expected and 8 received, 2 of the
        // next 5 are taken. A negative length takes everything.
        if (FExpected >= 0) Data = Data.substr(0, static_cast<size_t>(std::max<int64_t>(0, FExpected - FReceived)));
        Body.append(Data);
        FReceived += static_cast<int64_t>(Data.size());
        return;
    }
    // Data may be cut anywhere, so the state, the partial line and the rest of the chunk live in
    // members between calls. The states run from size to data to data end and back to size; a size
    // of 0 leads to the trailer and then to done.
    size_t p = 0;
    while (p < Data.size()) {
        switch (FState) {
        case sSize:
        case sTrailer: {
            const size_t nl = Data.find('\n', p);
            const size_t end = nl == std::string_view::npos ? Data.size() : nl;
            FLine.append(Data.substr(p, end - p));
            if (FLine.size() > MaxSizeLine) {
                FState = sFailed;
                return;
            }
            // The line continues in the next call, and FLine holds its beginning until then.
            if (nl == std::string_view::npos) return;
            p = nl + 1;
            // Cuts off a chunk extension: "1A;x=y" leaves "1A".
            const std::string line = Trim(FLine.substr(0, FLine.find(';')));
            FLine.clear();
            if (FState == sTrailer) {
                // An empty line ends the trailer; other trailer lines are read and discarded.
                if (Trim(line).empty()) FState = sDone;
                break;
            }
            int64_t size = 0;
            bool ok = !line.empty();
            for (const char c : line) {
                const bool digit = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
                // Past 2^40 a size is no length any server means.
                if (!digit || size >= (int64_t{1} << 36)) {
                    ok = false;
                    break;
                }
                // The test above leaves size below 2^36, so it ends at 2^40 - 1 at most and cannot
                // overflow. "1A" goes from 1 to 1 * 16 + 10 = 26.
                size = size * 16 + HexDigitValue(c);
            }
            if (!ok) {
                FState = sFailed;
                return;
            }
            if (size == 0) {
                FLastChunk = true;
                FState = sTrailer;
            } else {
                FChunkLeft = size;
                FState = sData;
            }
            break;
        }
        case sData: {
            // Takes the smaller of what the chunk still lacks and what this call brought, so the
            // following size line is not copied into the body.
            const size_t n = static_cast<size_t>(std::min<int64_t>(FChunkLeft, static_cast<int64_t>(Data.size() - p)));
            Body.append(Data.substr(p, n));
            FReceived += static_cast<int64_t>(n);
            FChunkLeft -= static_cast<int64_t>(n);
            p += n;
            if (FChunkLeft == 0) FState = sDataEnd;
            break;
        }
        case sDataEnd: {
            const char c = Data[p++];
            // A chunk's data must be followed by its line end. Anything but CR or LF here means
            // that the size and the data disagree, and the body fails.
            if (c == '\n') FState = sSize;
            else if (c != '\r') {
                FState = sFailed;
                return;
            }
            break;
        }
        case sDone:
        case sFailed:
            return;
        }
    }
}

bool THTTPBodyReader::Done() const {
    // A body without a length or chunks is not done by itself; its end is the end of the
    // connection.
    if (!FChunked) return FExpected >= 0 && FReceived >= FExpected;
    // A failed body counts as done too, which stops the read loop; Complete tells the two apart.
    return FState == sDone || FState == sFailed;
}

bool THTTPBodyReader::Complete() const {
    // Asked once reading has stopped: without a length the closed connection was the proper end,
    // otherwise all announced bytes must be there.
    if (!FChunked) return FExpected < 0 || FReceived >= FExpected;
    // The chunk of size 0 is enough, so a connection that ends within the trailer still yields a
    // complete body.
    return FLastChunk && FState != sFailed;
}

} // namespace corvane
