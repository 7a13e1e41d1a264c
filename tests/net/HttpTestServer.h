#pragma once
// A scripted HTTP server on loopback for the HTTP client's tests: a port
// chosen by the system, one thread per connection, every request recorded,
// each answer made by the test's script. An answer is a list of pieces sent
// one by one (so the client sees them split where the test wants), and may
// close the connection after it. With a PEM file the server speaks TLS
// through OpenSSL directly.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct THttpRequest {
    std::string Line;    // the request line
    std::string Header;  // the lines after it, through the blank line
    std::string Body;
    int Connection = 0;  // the connection's number, from 1

    // The value of a header line Name ("Host"), or empty; blanks after the
    // colon are optional, as HTTP has them.
    std::string Field(const std::string& Name) const {
        const std::string key = "\r\n" + Name + ":";
        const std::string text = "\r\n" + Header;
        const size_t p = text.find(key);
        if (p == std::string::npos) return std::string();
        size_t start = p + key.size();
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        return text.substr(start, text.find("\r\n", start) - start);
    }
    // The request target of the request line.
    std::string Target() const {
        const size_t a = Line.find(' ');
        const size_t b = Line.find(' ', a + 1);
        return Line.substr(a + 1, b - a - 1);
    }
};

struct THttpAnswer {
    std::vector<std::string> Pieces;
    bool Close = false;  // close the connection once the pieces are sent
    bool Silent = false; // send nothing and keep the connection open
};

inline THttpAnswer HttpOk(const std::string& Body, const std::string& Extra = std::string()) {
    return {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n" + Extra + "\r\n" + Body}};
}

class THttpTestServer {
public:
    using TScript = std::function<THttpAnswer(const THttpRequest&)>;

    explicit THttpTestServer(TScript Script, const std::string& PemFile = std::string(), int MaxTLSVersion = 0)
        : FScript(std::move(Script)) {
        if (!PemFile.empty()) {
            FCtx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(FCtx, PemFile.c_str());
            SSL_CTX_use_PrivateKey_file(FCtx, PemFile.c_str(), SSL_FILETYPE_PEM);
            if (MaxTLSVersion) {
                SSL_CTX_set_min_proto_version(FCtx, TLS1_VERSION);
                SSL_CTX_set_max_proto_version(FCtx, MaxTLSVersion);
                SSL_CTX_set_cipher_list(FCtx, "DEFAULT:@SECLEVEL=0");
            }
        }
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(FListen, 64);
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        if (::pipe2(FStop, O_CLOEXEC) != 0) FStop[0] = FStop[1] = -1;
        FAcceptor = std::thread([this] { AcceptLoop(); });
    }
    ~THttpTestServer() {
        FStopping = true;
        (void)!::write(FStop[1], "x", 1);
        FAcceptor.join();
        {
            std::lock_guard<std::mutex> g(FLock);
            for (int fd : FOpen) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : FWorkers) t.join();
        for (int fd : FOpen) ::close(fd);
        ::close(FListen);
        ::close(FStop[0]);
        ::close(FStop[1]);
        if (FCtx) SSL_CTX_free(FCtx);
    }
    THttpTestServer(const THttpTestServer&) = delete;
    THttpTestServer& operator=(const THttpTestServer&) = delete;

    uint16_t Port() const { return FPort; }
    std::string Base() const { return std::string(FCtx ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort); }
    std::vector<THttpRequest> Requests() {
        std::lock_guard<std::mutex> g(FLock);
        return FRequests;
    }
    int Connections() {
        std::lock_guard<std::mutex> g(FLock);
        return FConnections;
    }
    // Connections the client has closed (the server saw their end).
    int ClosedByClient() {
        std::lock_guard<std::mutex> g(FLock);
        return FClosedByClient;
    }

private:
    struct TConn {
        int Fd;
        SSL* Ssl = nullptr;
        int Number;
        std::string Buffer;
        // Bytes read; 0 at the end of the connection.
        ssize_t Read(char* Buf, size_t Size) {
            if (Ssl) {
                const int n = SSL_read(Ssl, Buf, static_cast<int>(Size));
                return n > 0 ? n : 0;
            }
            const ssize_t n = ::recv(Fd, Buf, Size, 0);
            return n > 0 ? n : 0;
        }
        bool Write(const std::string& S) {
            if (S.empty()) return true;
            if (Ssl) return SSL_write(Ssl, S.data(), static_cast<int>(S.size())) == static_cast<int>(S.size());
            return ::send(Fd, S.data(), S.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(S.size());
        }
    };

    void AcceptLoop() {
        while (!FStopping) {
            pollfd p[2] = {{FListen, POLLIN, 0}, {FStop[0], POLLIN, 0}};
            if (::poll(p, 2, -1) <= 0) continue;
            if (p[1].revents) return;
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> g(FLock);
            FOpen.push_back(fd);
            const int number = ++FConnections;
            FWorkers.emplace_back([this, fd, number] { Serve(fd, number); });
        }
    }

    // One request from the connection; false at its end.
    bool ReadRequest(TConn& C, THttpRequest& R) {
        char buf[4096];
        size_t end;
        while ((end = C.Buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = C.Read(buf, sizeof buf);
            if (n <= 0) return false;
            C.Buffer.append(buf, static_cast<size_t>(n));
        }
        const size_t lineEnd = C.Buffer.find("\r\n");
        R.Line = C.Buffer.substr(0, lineEnd);
        R.Header = C.Buffer.substr(lineEnd + 2, end + 4 - lineEnd - 2);
        C.Buffer.erase(0, end + 4);
        const std::string length = R.Field("Content-Length");
        const size_t want = length.empty() ? 0 : std::stoul(length);
        while (C.Buffer.size() < want) {
            const ssize_t n = C.Read(buf, sizeof buf);
            if (n <= 0) return false;
            C.Buffer.append(buf, static_cast<size_t>(n));
        }
        R.Body = C.Buffer.substr(0, want);
        C.Buffer.erase(0, want);
        R.Connection = C.Number;
        return true;
    }

    void Serve(int Fd, int Number) {
        TConn c{Fd, nullptr, Number, {}};
        bool ok = true;
        if (FCtx) {
            c.Ssl = SSL_new(FCtx);
            SSL_set_fd(c.Ssl, Fd);
            ok = SSL_accept(c.Ssl) == 1;
        }
        THttpRequest r;
        bool byClient = false;
        while (ok) {
            if (!ReadRequest(c, r)) {
                byClient = true;
                break;
            }
            {
                std::lock_guard<std::mutex> g(FLock);
                FRequests.push_back(r);
            }
            const THttpAnswer a = FScript(r);
            if (a.Silent) {
                // Hold the connection until the client or the end closes it.
                char b;
                while (c.Read(&b, 1) > 0) {
                }
                break;
            }
            for (const std::string& piece : a.Pieces)
                if (!c.Write(piece)) ok = false;
            if (a.Close) break;
        }
        if (c.Ssl) {
            if (ok && !byClient) SSL_shutdown(c.Ssl);
            SSL_free(c.Ssl);
        }
        std::lock_guard<std::mutex> g(FLock);
        if (byClient) ++FClosedByClient;
        ::shutdown(Fd, SHUT_RDWR);
    }

    TScript FScript;
    SSL_CTX* FCtx = nullptr;
    int FListen = -1;
    int FStop[2] = {-1, -1};
    uint16_t FPort = 0;
    std::atomic<bool> FStopping{false};
    std::thread FAcceptor;
    std::mutex FLock;
    std::vector<std::thread> FWorkers;
    std::vector<int> FOpen;
    std::vector<THttpRequest> FRequests;
    int FConnections = 0;
    int FClosedByClient = 0;
};

} // namespace corvane::testing
