/*
 * Answers DNS queries from a background thread that polls a stop descriptor, a UDP socket and a
 * TCP listener together. The constructor binds both sockets before it starts the thread, and the
 * destructor wakes and joins the thread before it closes them. The script and BeforeUdpReply run
 * on that thread, and BeforeUdpReply and TcpPieceSize are read there without the lock, so set both
 * before sending the first query. Recorded queries pass to the test through a mutex. The free
 * functions turn text and numbers into wire bytes, and DnsReply copies the question out of the
 * query it answers.
 */
#pragma once
// A scripted DNS server on loopback for the DNS tests: UDP and TCP on the
// same port (chosen by the system), every query recorded, each reply made
// by the test's script. The helpers build replies in the wire format.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Winsock.h"

namespace corvane::testing {

struct TDnsRecord {
    uint16_t Type;
    std::string Data;   // RDATA
    uint32_t TTL = 300;
    // The two top bits mark a compression pointer and the rest, 0x0C = 12, is the offset just past
    // the header, where the question's name starts.
    std::string Name = std::string("\xC0\x0C", 2);  // the question's name
};

// High byte first, the network order. Bits above the low 16 are dropped, which is why DnsReply
// writes a TTL as two words.
inline void PutWord16(std::string& s, uint32_t v) {
    s += static_cast<char>((v >> 8) & 0xFF);
    s += static_cast<char>(v & 0xFF);
}

// The wire name of a dotted text.
inline std::string WireName(const std::string& Name) {
    std::string s;
    size_t start = 0;
    while (start < Name.size()) {
        size_t dot = Name.find('.', start);
        if (dot == std::string::npos) dot = Name.size();
        s += static_cast<char>(dot - start);
        s += Name.substr(start, dot - start);
        start = dot + 1;
    }
    return s + std::string(1, '\0');
}

inline std::string ARecordData(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

inline std::string MXRecordData(uint16_t Pref, const std::string& Exchange) {
    std::string s;
    PutWord16(s, Pref);
    return s + WireName(Exchange);
}

inline std::string TXTRecordData(const std::vector<std::string>& Parts) {
    std::string s;
    // Char plus string concatenates here, giving a length byte and then the text. One byte holds
    // the length, so a part may have at most 255 bytes.
    for (const auto& p : Parts) s += static_cast<char>(p.size()) + p;
    return s;
}

// A reply to Query: same id and question, the given code and answers.
inline std::string DnsReply(const std::string& Query, int RCode, const std::vector<TDnsRecord>& Answers,
                            bool Truncated = false, int IdDelta = 0) {
    std::string r;
    // A non-zero IdDelta makes a reply whose id does not match the query; the cast wraps 0xFFFF +
    // 1 to 0. Query must hold at least the 12-byte header, as substr(12) below throws on less.
    const uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(Query[0]) << 8 | static_cast<uint8_t>(Query[1])) + IdDelta);
    PutWord16(r, id);
    // 0x8180 sets the response, recursion desired and recursion available bits, 0x0200 is the
    // truncation bit, and the code fills the low four bits: code 3 gives 0x8183.
    PutWord16(r, 0x8180u | (Truncated ? 0x0200u : 0u) | static_cast<uint32_t>(RCode));
    PutWord16(r, 1);
    PutWord16(r, static_cast<uint32_t>(Answers.size()));
    PutWord16(r, 0);
    PutWord16(r, 0);
    // Copies what follows the header, so the query should carry one question and nothing after it
    // to agree with the counts just written.
    r += Query.substr(12);
    for (const auto& a : Answers) {
        r += a.Name;
        PutWord16(r, a.Type);
        PutWord16(r, 1);
        // The 32-bit TTL goes out high word first: 300 is 0x0000, then 0x012C.
        PutWord16(r, a.TTL >> 16);
        PutWord16(r, a.TTL & 0xFFFF);
        PutWord16(r, static_cast<uint32_t>(a.Data.size()));
        r += a.Data;
    }
    return r;
}

// The question name of a query ("www.example.com").
inline std::string QueryName(const std::string& Query) {
    std::string n;
    size_t p = 12;
    // Walks length-prefixed labels up to the zero byte and does not follow compression pointers.
    // The root name gives an empty string.
    while (p < Query.size() && Query[p] != 0) {
        const size_t len = static_cast<uint8_t>(Query[p]);
        if (!n.empty()) n += '.';
        n += Query.substr(p + 1, len);
        p += len + 1;
    }
    return n;
}

inline int QueryType(const std::string& Query) {
    // The first zero byte from offset 12 ends the name, and the type is the two bytes after it.
    // The query must be well formed, since the search result is used untested.
    const size_t p = Query.find('\0', 12);
    return static_cast<uint8_t>(Query[p + 1]) << 8 | static_cast<uint8_t>(Query[p + 2]);
}

class TDnsTestServer {
public:
    // Script: the reply for one query (empty: no reply). Tcp tells the path.
    using TScript = std::function<std::string(const std::string& Query, bool Tcp)>;

    explicit TDnsTestServer(TScript Script) : FScript(std::move(Script)) {
        // The system picks a port that is free for UDP, but TCP may have it in use already; then
        // both sockets are closed and another port is tried.
        for (int attempt = 0; attempt < 20 && !Bind(); ++attempt) Close();
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, FStop);
        FThread = std::thread([this] { Run(); });
    }
    ~TDnsTestServer() {
        // The byte makes FStop[0] readable, which ends Run. The join waits for a connection still
        // being served, and Close must follow it because the thread uses the sockets until then.
        const char b = 1;
        if (::write(FStop[1], &b, 1) < 0) {
        }
        FThread.join();
        Close();
        ::close(FStop[0]);
        ::close(FStop[1]);
    }
    // Called with the sender of each UDP query before the reply goes out
    // (a test's spoofer answers there first).
    std::function<void(const TSockAddrStorage& From, int32_t FromLen, const std::string& Query)> BeforeUdpReply;
    // TCP replies go out in pieces of this many bytes, each after the
    // client has been given time to read the one before (0: one write).
    size_t TcpPieceSize = 0;
    uint16_t Port() const { return FPort; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
    struct TQuery {
        std::string Bytes;
        bool Tcp;
    };
    std::vector<TQuery> Queries() {
        // Returns a copy taken under the lock, so the test can read it while the thread goes on
        // recording.
        std::lock_guard<std::mutex> g(FLock);
        return FQueries;
    }

private:
    bool Bind() {
        FUdp = WsSocket(FAMILY_INET, SOCKTYPE_DGRAM, 0);
        TSockAddrStorage a{};
        int32_t len = 0;
        WsGetAddrInfoNumeric("127.0.0.1", "0", FAMILY_INET, false, a, len);
        if (WsBind(FUdp, a, 16) != 0) return false;
        // Replaces port 0 in the address with the port the system chose; the TCP bind below reuses
        // that address and so gets the same number.
        WsGetSockName(FUdp, a, len);
        // Bytes 2 and 3 of an IPv4 socket address hold the port, high byte first: 0x14 0xE9 is
        // 5353.
        FPort = static_cast<uint16_t>(a.Bytes[2] << 8 | a.Bytes[3]);
        FTcp = WsSocket(FAMILY_INET, SOCKTYPE_STREAM, 0);
        WsSetReuseAddress(FTcp, true);
        return WsBind(FTcp, a, 16) == 0 && WsListen(FTcp, 16) == 0;
    }
    void Close() {
        if (FUdp >= 0) WsCloseSocket(FUdp);
        if (FTcp >= 0) WsCloseSocket(FTcp);
        // Resetting to -1 lets Close run again without closing a descriptor twice.
        FUdp = FTcp = -1;
    }
    void Record(const std::string& q, bool tcp) {
        std::lock_guard<std::mutex> g(FLock);
        FQueries.push_back({q, tcp});
    }
    void Run() {
        while (true) {
            pollfd p[3] = {{FStop[0], POLLIN, 0}, {FUdp, POLLIN, 0}, {FTcp, POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) continue;
            // Tested first, so a pending stop wins over waiting queries.
            if (p[0].revents) return;
            if (p[1].revents & POLLIN) {
                char buf[4096];
                TSockAddrStorage from{};
                int32_t fl = sizeof(from);
                const int32_t n = WsRecvFrom(FUdp, buf, sizeof(buf), &from, &fl);
                if (n > 0) {
                    const std::string q(buf, static_cast<size_t>(n));
                    // Recorded before the script runs and the reply leaves, so a test that has its
                    // answer will find the query in Queries().
                    Record(q, false);
                    const std::string r = FScript(q, false);
                    if (BeforeUdpReply) BeforeUdpReply(from, fl, q);
                    if (!r.empty()) WsSendTo(FUdp, r.data(), static_cast<int32_t>(r.size()), from, fl);
                }
            }
            if (p[2].revents & POLLIN) ServeTcp();
        }
    }
    // Serves one connection to its end, with several queries on it if the client sends them. UDP
    // queries wait meanwhile.
    void ServeTcp() {
        const TSocket c = WsAccept(FTcp, nullptr, nullptr);
        if (c < 0) return;
        WsSetTimeouts(c, 5000);
        std::string in;
        char buf[4096];
        while (true) {
            if (in.size() >= 2) {
                const size_t len = static_cast<size_t>(static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1]));
                // Each TCP message has a two-byte length in front: 00 1D announces 29 bytes, so 31
                // must have arrived. Bytes beyond that stay in the buffer for the next query.
                if (in.size() >= 2 + len) {
                    const std::string q = in.substr(2, len);
                    in.erase(0, 2 + len);
                    Record(q, true);
                    const std::string r = FScript(q, true);
                    if (r.empty()) break;
                    std::string out;
                    PutWord16(out, static_cast<uint32_t>(r.size()));
                    out += r;
                    // The reply is not empty here, so the step is at least 1 and the loop ends. A
                    // piece size of 1 splits even the length prefix.
                    const size_t piece = TcpPieceSize ? TcpPieceSize : out.size();
                    for (size_t at = 0; at < out.size(); at += piece) {
                        if (at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        WsSend(c, out.data() + at, static_cast<int32_t>(std::min(piece, out.size() - at)));
                    }
                    // Looks for another complete query in the buffer before blocking in a read.
                    continue;
                }
            }
            const int32_t n = WsRecv(c, buf, sizeof(buf));
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        WsCloseSocket(c);
    }

    TScript FScript;
    TSocket FUdp = -1, FTcp = -1;
    uint16_t FPort = 0;
    int FStop[2] = {-1, -1};
    std::thread FThread;
    std::mutex FLock;
    std::vector<TQuery> FQueries;
};

} // namespace corvane::testing
