#include "net/SSLUnit.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <thread>

#include "net/SSLUseUnit.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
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
        X509* other = MakeCert(clientKey, "other CA", nullptr, nullptr);
        ServerPem = Write("server.pem", serverKey, server);
        ClientPem = Write("client.pem", clientKey, client);
        MismatchPem = Write("mismatch.pem", clientKey, server);
        CAFile = Write("ca.pem", nullptr, ca);
        Dir->AddFolder("cas");
        Write("cas/one.pem", nullptr, ca);
        Write("cas/two.pem", nullptr, other);
        for (X509* x : {ca, server, client, other}) X509_free(x);
        for (EVP_PKEY* k : {caKey, serverKey, clientKey}) EVP_PKEY_free(k);
    }
    static void TearDownTestSuite() {
        delete Dir;
        Dir = nullptr;
    }

    static X509* MakeCert(EVP_PKEY* Key, const char* CN, X509* Issuer, EVP_PKEY* IssuerKey) {
        X509* x = X509_new();
        // Version 1: a self-signed certificate without extensions counts
        // as a CA only in that version.
        X509_set_version(x, 0);
        static long serial = 1;
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, Key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(CN), -1, -1, 0);
        X509_set_issuer_name(x, Issuer ? X509_get_subject_name(Issuer) : name);
        X509_sign(x, IssuerKey ? IssuerKey : Key, EVP_sha256());
        return x;
    }
    // Inside path of a PEM file with the key (when given) and the certificate.
    static std::string Write(const std::string& Rel, EVP_PKEY* Key, X509* Cert) {
        const std::string path = Dir->Path() + "/" + Rel;
        BIO* b = BIO_new_file(path.c_str(), "w");
        if (Key) PEM_write_bio_PrivateKey(b, Key, nullptr, nullptr, 0, nullptr, nullptr);
        PEM_write_bio_X509(b, Cert);
        BIO_free(b);
        return FromOsPath(path);
    }

    static testing::TTempFolder* Dir;
    static std::string ServerPem, ClientPem, MismatchPem, CAFile;
};
testing::TTempFolder* SSLUnitTest::Dir = nullptr;
std::string SSLUnitTest::ServerPem, SSLUnitTest::ClientPem, SSLUnitTest::MismatchPem, SSLUnitTest::CAFile;

struct TTLSPair {
    TCustomWinSocket Listener{INVALID_SOCKET};
    std::unique_ptr<TCustomWinSocket> Server;
    TCustomWinSocket Client{INVALID_SOCKET};
    int32_t ServerResult = 0, ClientResult = 0;
    std::string ServerTrace, ClientTrace;

    // Connects over loopback and runs both handshakes.
    void Handshake(TSSLContext ServerCtx, TSSLContext ClientCtx) {
        EXPECT_EQ(Listener.WinsockListen("", "127.0.0.1", 0, -1), 0);
        EXPECT_EQ(Client.WinsockOpen("", "127.0.0.1", static_cast<uint16_t>(Listener.GetLocalPort())), 0);
        Server = std::make_unique<TCustomWinSocket>(Listener.Accept(Listener.SocketHandle(), nullptr));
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
        TTLSPair p;
        p.Handshake(server, client);
        ASSERT_EQ(p.ClientResult, 1);
        ASSERT_EQ(p.ServerResult, 1);
        EXPECT_EQ(SSLPeerSubject(p.Client.SSL()), "/CN=server.test");
        EXPECT_EQ(p.ClientTrace.rfind("0\r\n>>> (", 0), 0u) << p.ClientTrace.substr(0, 80);
        EXPECT_NE(p.ClientTrace.find("\r\n<<< ("), std::string::npos);
        EXPECT_EQ(p.ServerTrace.rfind("0\r\n<<< (", 0), 0u) << p.ServerTrace.substr(0, 80);

        const std::string big(100000, 'z');
        std::thread writer([&] { EXPECT_EQ(p.Client.WriteData(big.data(), static_cast<int32_t>(big.size())), 100000); });
        std::string got;
        while (got.size() < big.size()) {
            std::string part;
            ASSERT_TRUE(p.Server->AcceptData(part, -1));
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
    FiniSSLUnit();
    SetLibraryAlias("ssleay32.dll", "libssl-missing.so.3");
    TSSLContext ctx = nullptr;
    EXPECT_FALSE(CreateClientSSLContext(1, ctx, "", false, "", ""));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_FALSE(OpenSSLLoaded());
    ResetLibraryAliases();
    EXPECT_TRUE(CreateClientSSLContext(1, ctx, "", false, "", ""));
    FreeSSLContext(ctx);
}

} // namespace
} // namespace corvane
