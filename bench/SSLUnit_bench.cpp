// TLS over loopback with the TLS layer on both ends beside raw OpenSSL on
// both ends: full handshakes (a new connection each), and bulk transfer of
// 1 MiB per iteration over one connection. Same certificate (RSA 2048, made
// at start), same library, default protocol (TLS 1.3). The raw side ignores
// SIGPIPE, as the layer's sockets do, so a peer that closes first ends a
// write with an error instead of the process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "net/TestCertificates.h"
#include "net/NetUnits.h"
#include "net/SSLUnit.h"
#include "net/SocketsUnit.h"
#include "platform/Paths.h"

using namespace corvane;

namespace {

// Each benchmark starts a server object whose thread accepts on a loopback port, and plays the
// client on its own thread. In the handshake runs the client sends one byte after the handshake
// and closes; in the bulk runs it sends BulkSize bytes and waits for a one-byte answer before the
// next round. Both servers use the certificate file from PemFile(). They stop the same way: the
// stop flag is set, a last connection releases the blocked accept, and the thread is joined before
// its listener and context go.
constexpr int32_t BulkSize = 1 << 20;

// Makes the key and certificate once, on the first call, and starts the net units in the same
// step. The folder is declared before the path, so it exists when the file is written into it.
const std::string& PemFile() {
    static testing::TTempFolder dir;
    static const std::string pem = [] {
        InitNetUnits();
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* cert = testing::MakeTestCert(key, "bench.test", nullptr, nullptr);
        const std::string p = testing::WriteTestPem(dir, "server.pem", key, cert);
        X509_free(cert);
        EVP_PKEY_free(key);
        return p;
    }();
    return pem;
}

// ---- the TLS layer --------------------------------------------------------------

// Accepts connections one after the other and handshakes each; with Bulk it
// reads BulkSize bytes per round and answers one byte.
class TLayerServer {
public:
    explicit TLayerServer(bool Bulk) : FBulk(Bulk) {
        CreateServerSSLContext(1, FCtx, PemFile(), false, "", "");
        // Port 0 lets the system choose a free port; Port() reads the chosen one back for the
        // clients.
        FListener.WinsockListen("", "127.0.0.1", 0, -1);
        // Started last, because Run() uses the context and the listener at once.
        FThread = std::thread([this] { Run(); });
    }
    ~TLayerServer() {
        // Must be set before the wake connection: Run() tests the flag right after the accept
        // returns, and would otherwise take that connection for a client and wait for its
        // handshake.
        FStop = true;
        // Wakes the accept with one last connection.
        TCustomWinSocket wake(INVALID_SOCKET);
        wake.WinsockOpen("", "127.0.0.1", Port());
        // Run() uses the listener and the context until it returns, so both are released only
        // after the join.
        FThread.join();
        FListener.Close();
        FreeSSLContext(FCtx);
    }
    uint16_t Port() { return static_cast<uint16_t>(FListener.GetLocalPort()); }

private:
    void Run() {
        while (!FStop) {
            TCustomWinSocket served(FListener.Accept(FListener.SocketHandle(), nullptr));
            if (FStop) return;
            // A failed handshake costs only this connection; the loop goes on to the next accept.
            if (served.AcceptSSL(FCtx, nullptr) < 1) continue;
            if (!FBulk) {
                char b;
                served.WaitForData(60000);
                served.ReadData(&b, 1);
                continue;
            }
            std::string buf(65536, '\0');
            for (;;) {
                int32_t got = 0;
                // A round ends on the byte count alone. With a 65536-byte buffer it takes at least
                // 16 reads. The client sends nothing more until it has the answer, so a read
                // cannot run into the next round.
                while (got < BulkSize) {
                    // A wait that fails ends the server thread, while a read of 0 or less only
                    // drops the connection.
                    if (!served.WaitForData(60000)) return;
                    const int32_t n = served.ReadData(buf.data(), static_cast<int32_t>(buf.size()));
                    if (n <= 0) break;
                    got += n;
                }
                // A short count means the client has gone, so the server leaves the rounds and
                // returns to the accept.
                if (got < BulkSize || served.WriteData("k", 1) != 1) break;
            }
        }
    }
    bool FBulk;
    TSSLContext FCtx = nullptr;
    TCustomWinSocket FListener{INVALID_SOCKET};
    // Atomic because the destructor's thread writes it while Run() reads it.
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

void BM_LayerHandshake(benchmark::State& state) {
    TLayerServer server(false);
    TSSLContext ctx = nullptr;
    // The server's constructor has already called PemFile(), so the net units are started before
    // this context is made.
    CreateClientSSLContext(1, ctx, "", false, "", "");
    for (auto _ : state) {
        TCustomWinSocket client(INVALID_SOCKET);
        if (client.WinsockOpen("", "127.0.0.1", server.Port()) != 0 || client.ConnectSSL(ctx, nullptr) < 1) {
            state.SkipWithError("handshake failed");
            break;
        }
        // This is the single byte the server reads before it turns to the next connection.
        client.WriteData("x", 1);
        client.Close();
    }
    FreeSSLContext(ctx);
}

// Connection and handshake are done before the timed loop, so only the transfer is measured. The
// client is declared after the server and so is destroyed first, also on the early return.
void BM_LayerBulk(benchmark::State& state) {
    TLayerServer server(true);
    TSSLContext ctx = nullptr;
    CreateClientSSLContext(1, ctx, "", false, "", "");
    TCustomWinSocket client(INVALID_SOCKET);
    if (client.WinsockOpen("", "127.0.0.1", server.Port()) != 0 || client.ConnectSSL(ctx, nullptr) < 1) {
        state.SkipWithError("handshake failed");
        FreeSSLContext(ctx);
        return;
    }
    const std::string data(BulkSize, 'd');
    for (auto _ : state) {
        int32_t sent = 0;
        while (sent < BulkSize) {
            // A write may take less than asked, so the next one starts at sent. The minimum keeps
            // the last chunk inside the data: with 1000000 bytes sent, 48576 are left to offer.
            const int32_t n = client.WriteData(data.data() + sent, std::min<int32_t>(65536, BulkSize - sent));
            if (n <= 0) break;
            sent += n;
        }
        char ack;
        // Waiting for the answer makes the iteration last until the server has read all the bytes,
        // not merely until they are in the send buffers.
        if (sent < BulkSize || !client.WaitForData(60000) || client.ReadData(&ack, 1) != 1) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BulkSize);
    client.Close();
    FreeSSLContext(ctx);
}

// ---- raw OpenSSL -----------------------------------------------------------------

int Listen(uint16_t& Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, SOMAXCONN);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    return fd;
}

// Returns a connected descriptor that the caller must close, or -1 with the socket already closed.
int Connect(uint16_t Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(Port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class TRawServer {
public:
    explicit TRawServer(bool Bulk) : FBulk(Bulk) {
        FCtx = SSL_CTX_new(TLS_server_method());
        const std::string pem = ToOsPath(PemFile());
        SSL_CTX_use_certificate_chain_file(FCtx, pem.c_str());
        SSL_CTX_use_PrivateKey_file(FCtx, pem.c_str(), SSL_FILETYPE_PEM);
        // Fills FPort before the thread starts, so Port() is valid as soon as the constructor
        // returns.
        FListen = Listen(FPort);
        FThread = std::thread([this] { Run(); });
    }
    ~TRawServer() {
        FStop = true;
        const int wake = Connect(FPort);
        FThread.join();
        if (wake >= 0) ::close(wake);
        ::close(FListen);
        SSL_CTX_free(FCtx);
    }
    uint16_t Port() const { return FPort; }

private:
    void Run() {
        while (!FStop) {
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (FStop || fd < 0) {
                if (fd >= 0) ::close(fd);
                return;
            }
            SSL* ssl = SSL_new(FCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char buf[65536];
                if (!FBulk) {
                    SSL_read(ssl, buf, 1);
                } else {
                    for (;;) {
                        int32_t got = 0;
                        while (got < BulkSize) {
                            // The socket blocks, so no separate wait is needed, but there is no
                            // time limit either: the read ends only with data, an error or the
                            // client closing. One call returns at most one TLS record, 16384
                            // bytes, so a round takes at least 64 calls.
                            const int n = SSL_read(ssl, buf, sizeof buf);
                            if (n <= 0) break;
                            got += n;
                        }
                        if (got < BulkSize || SSL_write(ssl, "k", 1) != 1) break;
                    }
                }
            }
            // SSL_set_fd does not hand over ownership of the descriptor, so it is closed
            // separately.
            SSL_free(ssl);
            ::close(fd);
        }
    }
    bool FBulk;
    SSL_CTX* FCtx = nullptr;
    int FListen = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

void BM_RawHandshake(benchmark::State& state) {
    TRawServer server(false);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    for (auto _ : state) {
        const int fd = Connect(server.Port());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // The chain stops at the first failing step, so no handshake is tried on a descriptor of
        // -1. The result is tested after the cleanup, which therefore serves both outcomes.
        const bool ok = fd >= 0 && SSL_connect(ssl) == 1 && SSL_write(ssl, "x", 1) == 1;
        SSL_free(ssl);
        if (fd >= 0) ::close(fd);
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    SSL_CTX_free(ctx);
}

void BM_RawBulk(benchmark::State& state) {
    TRawServer server(true);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int fd = Connect(server.Port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (fd < 0 || SSL_connect(ssl) != 1) {
        state.SkipWithError("handshake failed");
    } else {
        const std::string data(BulkSize, 'd');
        for (auto _ : state) {
            int32_t sent = 0;
            while (sent < BulkSize) {
                const int n = SSL_write(ssl, data.data() + sent, std::min<int32_t>(65536, BulkSize - sent));
                if (n <= 0) break;
                sent += n;
            }
            char ack;
            if (sent < BulkSize || SSL_read(ssl, &ack, 1) != 1) {
                state.SkipWithError("transfer failed");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BulkSize);
    }
    SSL_free(ssl);
    // Has to happen before the server's destructor runs at the end of the function: its thread may
    // be blocked in SSL_read on this connection, and the join would wait for it.
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(ctx);
}

} // namespace

// Real time is used because half of the work runs on the server's thread, which the CPU time of
// the benchmark's thread would leave out.
BENCHMARK(BM_LayerHandshake)->UseRealTime();
BENCHMARK(BM_RawHandshake)->UseRealTime();
BENCHMARK(BM_LayerBulk)->UseRealTime();
BENCHMARK(BM_RawBulk)->UseRealTime();

int main(int argc, char** argv) {
    // Applies to the whole process, so it is set before any benchmark starts its server thread.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
