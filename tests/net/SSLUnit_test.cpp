/*
 * Exercises the SSL unit end to end: building client and server contexts from PEM files, shaking
 * hands over loopback, moving data through the encrypted sockets and picking a context by address,
 * port and service. The suite fixture writes the PEM files into a temporary folder, and the tests
 * hand only their paths to the context calls. TTLSPair joins both ends in one process, with the
 * server side on a second thread, while two further tests put the openssl command-line tool at the
 * other end. Some tests change process-wide state (context list, default context, library aliases,
 * log hook) and put it back, because later tests share it.
 */
#include "net/SSLUnit.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "TestCertificates.h"
#include "lib/LogHooks.h"
#include "net/SSLUseUnit.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

// Keys and certificates made once for the suite: a CA, a server and a
// client certificate signed by it, and a self-signed one.
class SSLUnitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Dir = new testing::TTempFolder;
        EVP_PKEY* caKey = EVP_RSA_gen(2048);
        EVP_PKEY* serverKey = EVP_RSA_gen(2048);
        EVP_PKEY* clientKey = EVP_RSA_gen(2048);
        X509* ca = MakeCert(caKey, "Test CA", nullptr, nullptr);
        X509* server = MakeCert(serverKey, "server.test", ca, caKey);
        X509* client = MakeCert(clientKey, "client.test", ca, caKey);
        // Reuses the client's key, because only the name of this certificate matters: it becomes
        // the second entry in the list of accepted CAs.
        X509* other = MakeCert(clientKey, "other CA", nullptr, nullptr);
        ServerPem = Write("server.pem", serverKey, server);
        ClientPem = Write("client.pem", clientKey, client);
        // The server's certificate stored with the client's key. Each half is valid alone, so a
        // context built from this file can fail only on the comparison of the two.
        MismatchPem = Write("mismatch.pem", clientKey, server);
        CAFile = Write("ca.pem", nullptr, ca);
        Dir->AddFolder("cas");
        Write("cas/one.pem", nullptr, ca);
        Write("cas/two.pem", nullptr, other);
        // The PEM files are all that the tests need, so the objects can go as soon as they are
        // written.
        for (X509* x : {ca, server, client, other}) X509_free(x);
        for (EVP_PKEY* k : {caKey, serverKey, clientKey}) EVP_PKEY_free(k);
    }
    static void TearDownTestSuite() {
        delete Dir;
        Dir = nullptr;
    }

    static X509* MakeCert(EVP_PKEY* Key, const char* CN, X509* Issuer, EVP_PKEY* IssuerKey) {
        return testing::MakeTestCert(Key, CN, Issuer, IssuerKey);
    }
    static std::string Write(const std::string& Rel, EVP_PKEY* Key, X509* Cert) {
        return testing::WriteTestPem(*Dir, Rel, Key, Cert);
    }

    static testing::TTempFolder* Dir;
    static std::string ServerPem, ClientPem, MismatchPem, CAFile;
};
testing::TTempFolder* SSLUnitTest::Dir = nullptr;
std::string SSLUnitTest::ServerPem, SSLUnitTest::ClientPem, SSLUnitTest::MismatchPem, SSLUnitTest::CAFile;

// Both ends of one TLS connection. A result of 1 means that side's handshake succeeded and
// anything lower that it failed; the traces hold what each side recorded. The results and traces
// are settled only once Handshake has returned.
struct TTLSPair {
    TCustomWinSocket Listener{INVALID_SOCKET};
    std::unique_ptr<TCustomWinSocket> Server;
    TCustomWinSocket Client{INVALID_SOCKET};
    int32_t ServerResult = 0, ClientResult = 0;
    std::string ServerTrace, ClientTrace;

    // Connects over loopback and runs both handshakes.
    void Handshake(TSSLContext ServerCtx, TSSLContext ClientCtx) {
        // Port 0 lets the system pick a free port, which GetLocalPort then reports, so parallel
        // runs do not collide.
        EXPECT_EQ(Listener.WinsockListen("", "127.0.0.1", 0, -1), 0);
        EXPECT_EQ(Client.WinsockOpen("", "127.0.0.1", static_cast<uint16_t>(Listener.GetLocalPort())), 0);
        // Accepting after the client has connected works on one thread because the system
        // completes a loopback connection from the listen backlog, before anyone accepts it.
        Server = std::make_unique<TCustomWinSocket>(Listener.Accept(Listener.SocketHandle(), nullptr));
        // Each side of a handshake waits for messages from the other, so running both on one
        // thread would block for good. The thread writes ServerResult and ServerTrace, which may
        // be read only after the join below.
        std::thread t([&] { ServerResult = Server->AcceptSSL(ServerCtx, &ServerTrace); });
        ClientResult = Client.ConnectSSL(ClientCtx, &ClientTrace);
        // A refused client never reads the server's alert; closing it lets
        // the server's handshake end too.
        if (ClientResult < 1) Client.Close();
        t.join();
    }
};

TEST_F(SSLUnitTest, MethodsThatNoLongerExistFail) {
    for (int32_t method : {0, 2, 4, -1}) {
        // Starts as a non-null dummy, so the null check after the call proves that a failed
        // creation overwrites the handle and does not merely leave it alone.
        TSSLContext ctx = reinterpret_cast<TSSLContext>(1);
        EXPECT_FALSE(CreateClientSSLContext(method, ctx, "", false, "", "")) << method;
        EXPECT_EQ(ctx, nullptr);
    }
    TSSLContext ctx = nullptr;
    ASSERT_TRUE(CreateClientSSLContext(1, ctx, "", false, "", ""));
    EXPECT_NE(ctx, nullptr);
    EXPECT_TRUE(SetMinimumTLS12(ctx));
    FreeSSLContext(ctx);
}

TEST_F(SSLUnitTest, KeyAndCertificateMustMatch) {
    TSSLContext ctx = nullptr;
    EXPECT_FALSE(CreateServerSSLContext(1, ctx, MismatchPem, false, "", ""));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(CreateClientSSLContext(1, ctx, FromOsPath(Dir->Path() + "/missing.pem"), false, "", ""));
    ASSERT_TRUE(CreateServerSSLContext(1, ctx, ServerPem, false, "", ""));
    FreeSSLContext(ctx);
}

TEST_F(SSLUnitTest, HandshakeTransferAndTrace) {
    TSSLContext server = nullptr, client = nullptr;
    ASSERT_TRUE(CreateServerSSLContext(1, server, ServerPem, false, "", ""));
    ASSERT_TRUE(CreateClientSSLContext(1, client, "", false, "", ""));
    ASSERT_TRUE(SetMinimumTLS12(client));
    {
        // The pair lives in its own block so that both sockets are gone before the contexts they
        // use are freed.
        TTLSPair p;
        p.Handshake(server, client);
        ASSERT_EQ(p.ClientResult, 1);
        ASSERT_EQ(p.ServerResult, 1);
        EXPECT_EQ(SSLPeerSubject(p.Client.SSL()), "/CN=server.test");
        // A search from the end limited to position 0 is a "starts with" test. The client speaks
        // first in TLS, so its trace opens with a sent message (>>>) and the server's with a
        // received one (<<<).
        EXPECT_EQ(p.ClientTrace.rfind("0\r\n>>> (", 0), 0u) << p.ClientTrace.substr(0, 80);
        EXPECT_NE(p.ClientTrace.find("\r\n<<< ("), std::string::npos);
        EXPECT_EQ(p.ServerTrace.rfind("0\r\n<<< (", 0), 0u) << p.ServerTrace.substr(0, 80);

        const std::string big(100000, 'z');
        // A TLS record carries at most 16384 bytes, so 100000 bytes need at least seven. The write
        // runs on its own thread because it may block until the loop below has drained the
        // connection.
        std::thread writer([&] { EXPECT_EQ(p.Client.WriteData(big.data(), static_cast<int32_t>(big.size())), 100000); });
        std::string got;
        while (got.size() < big.size()) {
            std::string part;
            ASSERT_TRUE(p.Server->AcceptData(part, -1));
            // AcceptData also returns true when the peer has closed, with an empty string; without
            // this check the loop would then spin forever.
            ASSERT_FALSE(part.empty());
            got += part;
        }
        writer.join();
        EXPECT_EQ(got, big);
        // Decrypted bytes already held by the session count as data.
        EXPECT_EQ(p.Server->WriteData("ab", 2), 2);
        char c;
        ASSERT_TRUE(p.Client.WaitForData(60000));
        EXPECT_EQ(p.Client.ReadData(&c, 1), 1);
        // The first read took only 'a' from a two-byte message, so 'b' is inside the session and
        // the socket itself may have nothing left to report. With a wait of 0 the answer must come
        // from the session.
        EXPECT_TRUE(p.Client.WaitForData(0));
        EXPECT_EQ(p.Client.ReadData(&c, 1), 1);
        EXPECT_EQ(c, 'b');
    }
    FreeSSLContext(server);
    FreeSSLContext(client);
}

TEST_F(SSLUnitTest, ClientCertificatesAreRequiredWithCALists) {
    TSSLContext server = nullptr, withCert = nullptr, without = nullptr;
    // Verification reads CAFile; the folder (not hashed) only adds names.
    ASSERT_TRUE(CreateServerSSLContext(1, server, ServerPem, true, CAFile, FromOsPath(Dir->Path() + "/cas")));
    ASSERT_TRUE(CreateClientSSLContext(1, withCert, ClientPem, false, "", ""));
    ASSERT_TRUE(CreateClientSSLContext(1, without, "", false, "", ""));
    // The list the server sends holds the names of both certificates of the
    // folder (the CA file's name is one of them).
    std::set<std::string> names;
    const STACK_OF(X509_NAME)* list = SSL_CTX_get_client_CA_list(static_cast<SSL_CTX*>(server));
    // The names go into a set, so a name that stands in both the CA file and the folder counts
    // once, and the order of the list does not matter.
    for (int i = 0; i < sk_X509_NAME_num(list); ++i) {
        char line[256];
        X509_NAME_oneline(sk_X509_NAME_value(list, i), line, sizeof line);
        names.insert(line);
    }
    EXPECT_EQ(names, (std::set<std::string>{"/CN=Test CA", "/CN=other CA"}));
    {
        TTLSPair p;
        p.Handshake(server, withCert);
        EXPECT_EQ(p.ClientResult, 1);
        EXPECT_EQ(p.ServerResult, 1);
        EXPECT_EQ(SSLPeerSubject(p.Server->SSL()), "/CN=client.test");
    }
    {
        TTLSPair p;
        p.Handshake(server, without);
        // Only the server's result is checked: under TLS 1.3 a client can complete its side before
        // the server has judged the missing certificate, so its result may still be 1.
        EXPECT_LT(p.ServerResult, 1);
        // The trace of a failed handshake starts with the library's error code.
        EXPECT_NE(p.ServerTrace.rfind("0\r\n", 0), 0u);
    }
    // The combined CA file made from the folder is gone.
    std::string temp;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        EXPECT_EQ(e.path().string().find("$temp.cer"), std::string::npos) << e.path();
    for (TSSLContext c : {server, withCert, without}) FreeSSLContext(c);
}

TEST_F(SSLUnitTest, ServerContextsByServicePortAndAddress) {
    int a, b, d;
    // The addresses of three locals serve as distinct handles that are only compared. The list and
    // the default must be cleared at the end, or they would keep pointing into this dead stack
    // frame.
    const TSSLContext ctxA = &a, ctxB = &b, def = &d;
    SSLItems = {{"", "SIPSSL", ctxA, 5061}, {"10.0.0.1", "", ctxB, 0}};
    DefaultSSLContext = def;
    EXPECT_EQ(FindSSLContext("127.0.0.1", 5061, "SIPSSL"), ctxA);
    EXPECT_EQ(FindSSLContext("127.0.0.1", 5060, "SIPSSL"), def);
    EXPECT_EQ(FindSSLContext("10.0.0.1", 5060, "SIPSSL"), ctxB);
    EXPECT_EQ(FindSSLContext("10.0.0.2", 443, ""), def);
    SSLItems.clear();
    DefaultSSLContext = nullptr;
}

TEST_F(SSLUnitTest, MissingLibraryFailsTheContext) {
    // The alias only matters when the library is loaded, so the unit is shut down first; otherwise
    // a library loaded by an earlier test would still serve the call.
    FiniSSLUnit();
    SetLibraryAlias("ssleay32.dll", "libssl-missing.so.3");
    // A lambda without captures cannot reach locals, so the lines and their lock are static. The
    // hook and the check below both take the lock.
    static std::mutex lock;
    static std::vector<std::string> lines;
    SetErrorLogHook([](const char* Text) {
        std::lock_guard<std::mutex> g(lock);
        lines.emplace_back(Text);
        return true;
    });
    TSSLContext ctx = nullptr;
    EXPECT_FALSE(CreateClientSSLContext(1, ctx, "", false, "", ""));
    SetErrorLogHook(nullptr);
    {
        std::lock_guard<std::mutex> g(lock);
        const auto logged = [&](const std::string& Part) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(Part) != std::string::npos; });
        };
        EXPECT_TRUE(logged("Cannot load library: ssleay32.dll")) << (lines.empty() ? "no line" : lines.front());
        // The crypto library itself loads.
        EXPECT_FALSE(logged("Cannot load library: libeay32.dll"));
    }
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(OpenSSLLoaded());
    ResetLibraryAliases();
    // Once the alias is gone the same call succeeds, so a failed load is not remembered and can be
    // tried again.
    EXPECT_TRUE(CreateClientSSLContext(1, ctx, "", false, "", ""));
    FreeSSLContext(ctx);
}


// OpenSSL's own command-line peers, run as child processes on loopback.
// Each waits on the child's output; the child is killed when the test ends.
constexpr const char* OpenSSLTool = "/usr/bin/openssl";

// The first line of Child that starts with Prefix (whole); empty when the
// child ended or fell silent first.
std::string WaitForLine(testing::TChildProcess& Child, const std::string& Prefix) {
    // Gives up after five empty reads in a row. Text that does not match sets the count back to 0,
    // so a child that keeps talking is read on, however many blank lines it prints in between.
    for (int blanks = 0; blanks < 5;) {
        const std::string line = Child.ReadLine();
        if (!line.empty() && line.rfind(Prefix, 0) == 0) return line;
        blanks = line.empty() ? blanks + 1 : 0;
    }
    return std::string();
}

// "ACCEPT 127.0.0.1:<port>" tells where s_server listens.
uint16_t StartServer(testing::TChildProcess& Server, std::vector<std::string> Args) {
    // The common arguments go in front of the caller's. The server takes a single connection and
    // sends each line back reversed; port 0 leaves the choice of port to the system.
    Args.insert(Args.begin(), {"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-rev"});
    if (!Server.Start(OpenSSLTool, Args)) return 0;
    const std::string where = WaitForLine(Server, "ACCEPT ");
    if (where.empty()) return 0;
    return static_cast<uint16_t>(std::atoi(where.substr(where.rfind(':') + 1).c_str()));
}

// Our client against s_server in its reversing mode: one line out, the
// reversed line back.
std::string TalkTo(uint16_t Port, TSSLContext Ctx, int32_t& Handshake) {
    TCustomWinSocket client(INVALID_SOCKET);
    // This text differs from the empty string of a failed handshake, so a test that expects a
    // refusal cannot pass because the connection was never made. Handshake keeps the caller's
    // value here.
    if (client.WinsockOpen("", "127.0.0.1", Port) != 0) return "no connection";
    Handshake = client.ConnectSSL(Ctx, nullptr);
    if (Handshake < 1) return std::string();
    const std::string line = "hello peer\n";
    client.WriteData(line.data(), static_cast<int32_t>(line.size()));
    std::string got;
    // The answer may arrive in several pieces, so reading goes on to the newline. If the peer
    // closes early, the part received so far is returned and fails the caller's comparison.
    while (got.find('\n') == std::string::npos) {
        std::string part;
        if (!client.AcceptData(part, -1) || part.empty()) break;
        got += part;
    }
    return got;
}

TEST_F(SSLUnitTest, ClientTalksToOpenSSLServerAtTLS12AndAbove) {
    if (::access(OpenSSLTool, X_OK) != 0) GTEST_SKIP() << "openssl tool not installed";
    TSSLContext ctx = nullptr;
    ASSERT_TRUE(CreateClientSSLContext(1, ctx, ClientPem, false, "", ""));
    ASSERT_TRUE(SetMinimumTLS12(ctx));
    const struct {
        const char* Version;
        const char* Protocol;
    } cases[] = {{"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Version);
        testing::TChildProcess server;
        const std::string pem = ToOsPath(ServerPem);
        // With -Verify the server insists on a client certificate, so this also proves that the
        // context presents the one from ClientPem.
        const uint16_t port = StartServer(server, {"-cert", pem, "-key", pem, c.Version, "-Verify", "1", "-CAfile",
                                                   ToOsPath(CAFile)});
        ASSERT_NE(port, 0);
        int32_t handshake = 0;
        EXPECT_EQ(TalkTo(port, ctx, handshake), "reep olleh\n");
        EXPECT_EQ(handshake, 1);
        EXPECT_EQ(WaitForLine(server, "Protocol version: "), std::string("Protocol version: ") + c.Protocol);
    }
    {
        // A server that stops at TLS 1.1 finds no common version.
        testing::TChildProcess server;
        const std::string pem = ToOsPath(ServerPem);
        // OpenSSL's default security level can rule out TLS 1.1 by itself. Level 0 keeps the
        // server willing to speak it, so the refusal comes from the client's minimum version.
        const uint16_t port = StartServer(server, {"-cert", pem, "-key", pem, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
        ASSERT_NE(port, 0);
        // Starts at 1, the value that would fail the check below, so the test passes only if
        // ConnectSSL really ran and reported a failure.
        int32_t handshake = 1;
        EXPECT_EQ(TalkTo(port, ctx, handshake), "");
        EXPECT_LT(handshake, 1);
    }
    FreeSSLContext(ctx);
}

TEST_F(SSLUnitTest, ServerAnswersOpenSSLClientAndReadsItsCertificate) {
    if (::access(OpenSSLTool, X_OK) != 0) GTEST_SKIP() << "openssl tool not installed";
    TSSLContext ctx = nullptr;
    ASSERT_TRUE(CreateServerSSLContext(1, ctx, ServerPem, true, CAFile, ""));
    TCustomWinSocket listener(INVALID_SOCKET);
    ASSERT_EQ(listener.WinsockListen("", "127.0.0.1", 0, -1), 0);
    testing::TChildProcess client;
    // The client checks our chain against the CA and stops on any error.
    ASSERT_TRUE(client.Start(OpenSSLTool, {"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.GetLocalPort()),
                                           "-CAfile", ToOsPath(CAFile), "-verify_return_error", "-cert",
                                           ToOsPath(ClientPem), "-key", ToOsPath(ClientPem), "-quiet"}));
    // The listener was open before the child started, so the child can connect at any moment and
    // wait in the backlog. The handshake needs no second thread here, because the peer is another
    // process.
    TCustomWinSocket served(listener.Accept(listener.SocketHandle(), nullptr));
    std::string trace;
    ASSERT_EQ(served.AcceptSSL(ctx, &trace), 1) << trace;
    EXPECT_EQ(SSLPeerSubject(served.SSL()), "/CN=client.test");
    ASSERT_TRUE(client.WriteLine("ping"));
    std::string got;
    while (got.find('\n') == std::string::npos) {
        std::string part;
        ASSERT_TRUE(served.AcceptData(part, -1));
        ASSERT_FALSE(part.empty());
        got += part;
    }
    EXPECT_EQ(got, "ping\n");
    const std::string answer = "pong\n";
    ASSERT_EQ(served.WriteData(answer.data(), static_cast<int32_t>(answer.size())), 5);
    EXPECT_EQ(WaitForLine(client, "pong"), "pong");
    served.Close();
    client.Kill();
    FreeSSLContext(ctx);
}

} // namespace
} // namespace corvane
