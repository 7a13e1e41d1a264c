#include "net/HTTPUnit.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

#include "HttpTestServer.h"
#include "TestCertificates.h"
#include "TestListener.h"
#include "lib/Base64.h"
#include "net/HTTPAuthUnit.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::HttpOk;
using testing::THttpAnswer;
using testing::THttpRequest;
using testing::THttpTestServer;
using testing::TListener;

// GET of URL into a string; Result empty on failure.
std::string Get(const std::string& URL, TDownloadURLInfo* Info = nullptr, int32_t* ErrorCode = nullptr,
                const std::string& Headers = std::string(), std::string* Header = nullptr, bool NoRetry = false,
                int32_t Timeout = 0) {
    std::string result;
    DownloadURL(URL, false, "", Headers, 0, "", Info, true, ErrorCode, NoRetry, Timeout, Header, result);
    return result;
}

std::string Md5Hex(const std::string& S) {
    unsigned char d[16];
    MD5(reinterpret_cast<const unsigned char*>(S.data()), S.size(), d);
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : d) h += {digits[c >> 4], digits[c & 15]};
    return h;
}

TEST(HTTPUnitTest, RequestCarriesTargetHostAndDecodedCredentials) {
    THttpTestServer server([](const THttpRequest&) { return HttpOk("hi"); });
    const std::string port = std::to_string(server.Port());
    TDownloadURLInfo info;
    info.Flags = dfKeepRequestHeader | dfKeepResponseHeader;
    info.HTTPHeaderInject = "X-First: 1\r\n";
    EXPECT_EQ(Get("http://me%40home:p%3Ass@127.0.0.1:" + port, &info), "hi");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Line, "GET / HTTP/1.1");
    EXPECT_EQ(requests[0].Field("Host"), "127.0.0.1:" + port);
    EXPECT_EQ(requests[0].Field("Authorization"), "Basic " + Base64Encode("me@home:p:ss"));
    // The injected line comes right after the request line.
    EXPECT_EQ(requests[0].Header.rfind("X-First: 1\r\n", 0), 0u);
    EXPECT_EQ(info.RequestHeader.rfind("GET / HTTP/1.1\r\nX-First: 1\r\n", 0), 0u);
    EXPECT_EQ(info.ResponseHeader, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    EXPECT_TRUE(info.OK);
    EXPECT_EQ(info.ResponseCode, 200);
}

TEST(HTTPUnitTest, PostSendsTheBodyWithItsLength) {
    THttpTestServer server([](const THttpRequest& r) { return HttpOk(r.Body); });
    std::string result, header;
    DownloadURL(server.Base() + "/form", true, "POST\na=1&b=2", "Content-Type: text/plain\r\n", 0, "", nullptr,
                true, nullptr, false, 0, &header, result);
    EXPECT_EQ(result, header + "a=1&b=2");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Line, "POST /form HTTP/1.1");
    EXPECT_EQ(requests[0].Field("Content-Type"), "text/plain");
}

struct TBodyCase {
    const char* Name;
    std::vector<std::string> Pieces;
    bool CloseAfter;
    bool Head;
    bool OK;
    std::string Body;
};

TEST(HTTPUnitTest, BodiesEndByLengthChunksOrClose) {
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const TBodyCase cases[] = {
        {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"}, false, false, true, "hello"},
        {"chunks split", {chunkedHead + "5\r\nhel", "lo\r", "\n3;ext=1\r\nabc\r\n0\r\n\r\n"}, false, false, true,
         "helloabc"},
        {"chunk size split", {chunkedHead + "5\r", "\nhello\r\n", "3\r\nabc\r\n0\r\n", "\r\n"}, false, false, true,
         "helloabc"},
        {"until close", {"HTTP/1.1 200 OK\r\n\r\npart one ", "part two"}, true, false, true, "part one part two"},
        {"short length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, true, false, false, ""},
        {"chunks cut off", {chunkedHead + "5\r\nhello\r\n3\r\nab"}, true, false, false, ""},
        {"bad chunk size", {chunkedHead + "zz\r\nhello\r\n0\r\n\r\n"}, true, false, false, ""},
        // The length of a HEAD answer names a body that never comes.
        {"head", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, false, true, true, ""},
    };
    for (const TBodyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpTestServer server([&](const THttpRequest&) { return THttpAnswer{c.Pieces, c.CloseAfter}; });
        std::string result;
        TDownloadURLInfo info;
        DownloadURL(server.Base() + "/x", true, c.Head ? "HEAD" : "", "", 0, "", &info, true, nullptr, false, 0,
                    nullptr, result);
        std::string wire;
        for (const std::string& piece : c.Pieces) wire += piece;
        const std::string head = wire.substr(0, wire.find("\r\n\r\n") + 4);
        EXPECT_EQ(result, c.OK ? head + c.Body : std::string());
        if (c.Head) {
            EXPECT_EQ(server.Requests()[0].Line, "HEAD /x HTTP/1.1");
            EXPECT_TRUE(info.Socket->Connected());
        }
    }
}

TEST(HTTPUnitTest, FileOutputHoldsHeaderAndBodyAndFailuresLeaveNoFile) {
    THttpTestServer server([](const THttpRequest& r) {
        if (r.Target() == "/short") return THttpAnswer{{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, true};
        return HttpOk("file body");
    });
    std::string file;
    DownloadURL(server.Base() + "/ok", true, "", "", 0, "", nullptr, false, nullptr, false, 0, nullptr, file);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.substr(file.size() - 4), ".tmp");
    std::ifstream in(ToOsPath(file), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    in.close();
    EXPECT_EQ(content.str(), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nfile body");
    std::filesystem::remove(ToOsPath(file));

    // The short body's file is made in the same folder and deleted again.
    const std::filesystem::path folder = std::filesystem::path(ToOsPath(file)).parent_path();
    const auto tmpFiles = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().extension() == ".tmp") ++n;
        return n;
    };
    const size_t before = tmpFiles();
    std::string failed = "x";
    DownloadURL(server.Base() + "/short", false, "", "", 0, "", nullptr, false, nullptr, false, 0, nullptr, failed);
    EXPECT_EQ(failed, "");
    EXPECT_LE(tmpFiles(), before);

    // The string wrapper reads the file and deletes it.
    std::string text;
    DownloadURLToString(server.Base() + "/ok", false, "", "", 0, "", nullptr, false, nullptr, false, 0, text);
    EXPECT_EQ(text, "file body");
    EXPECT_LE(tmpFiles(), before);
}

TEST(HTTPUnitTest, RedirectsResolveAgainstTheRequest) {
    THttpTestServer other([](const THttpRequest& r) { return HttpOk("other " + r.Target()); });
    THttpTestServer server([&](const THttpRequest& r) {
        const std::string t = r.Target();
        if (t == "/dir/page1?q=1") return THttpAnswer{{"HTTP/1.1 302 Found\r\nLocation: page2\r\nContent-Length: 4\r\n\r\nmove"}};
        if (t == "/dir/page2") return HttpOk("page two");
        if (t == "/x/up") return THttpAnswer{{"HTTP/1.1 301 Moved\r\nLocation: ../a/b?z=2\r\nContent-Length: 0\r\n\r\n"}};
        if (t == "/away") return THttpAnswer{{"HTTP/1.1 302 Found\r\nLocation: " + other.Base() + "/there\r\n\r\n"}, true};
        if (t == "/nowhere") return THttpAnswer{{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}};
        return THttpAnswer{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}};
    });
    TDownloadURLInfo info;
    EXPECT_EQ(Get(server.Base() + "/dir/page1?q=1", &info), "page two");
    // The 302's own body was skipped, so the kept connection served page2.
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(Get(server.Base() + "/x/up"), "");
    EXPECT_EQ(server.Requests().back().Target(), "/a/b?z=2");
    EXPECT_EQ(Get(server.Base() + "/away"), "other /there");
    EXPECT_EQ(Get(server.Base() + "/nowhere", &info), "");
    EXPECT_EQ(info.ResponseCode, 302);
}

TEST(HTTPUnitTest, RedirectChainStopsAfterThirtyThreeRequests) {
    std::atomic<int> n{0};
    THttpTestServer server([&](const THttpRequest&) {
        return THttpAnswer{{"HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(++n) + "\r\nContent-Length: 0\r\n\r\n"}};
    });
    std::string header;
    EXPECT_EQ(Get(server.Base() + "/r0", nullptr, nullptr, "", &header), "");
    EXPECT_EQ(server.Requests().size(), 33u);
    // The caller's header is the first answer's.
    EXPECT_NE(header.find("Location: /r1\r\n"), std::string::npos);
}

TEST(HTTPUnitTest, CookiesFollowRedirectsAndKeptRecords) {
    THttpTestServer server([](const THttpRequest& r) {
        if (r.Target() == "/login")
            return THttpAnswer{{"HTTP/1.1 302 Found\r\nSet-Cookie: sid=42; Path=/\r\nSet-Cookie: lang=en\r\n"
                                "Location: /home\r\nContent-Length: 0\r\n\r\n"}};
        return HttpOk("cookie=" + r.Field("Cookie"), r.Target() == "/home" ? "Set-Cookie: seen=1\r\n" : "");
    });
    TDownloadURLInfo info;
    EXPECT_EQ(Get(server.Base() + "/login", &info), "cookie=sid=42; Path=/; lang=en; ");
    EXPECT_EQ(info.Cookie, "seen=1; ");
    EXPECT_EQ(Get(server.Base() + "/next", &info), "cookie=seen=1; ");
    // Without a caller's record nothing is remembered between calls.
    EXPECT_EQ(Get(server.Base() + "/next"), "cookie=");
    for (const THttpRequest& r : server.Requests())
        EXPECT_EQ(r.Header.find("Cookie:"), r.Header.rfind("Cookie:")) << "one Cookie line in " << r.Header;
}

// Cookies go back only to the host that set them: not to the host a
// redirect names, nor, through a kept record, to another host later.
TEST(HTTPUnitTest, CookiesStayWithTheirOwnHost) {
    THttpTestServer other([](const THttpRequest& r) { return HttpOk("cookie=" + r.Field("Cookie")); });
    const std::string away = other.Base() + "/away";
    THttpTestServer server([&](const THttpRequest& r) {
        if (r.Target() == "/login")
            return THttpAnswer{{"HTTP/1.1 302 Found\r\nSet-Cookie: sid=42\r\nLocation: " + away +
                                "\r\nContent-Length: 0\r\n\r\n"}};
        return HttpOk("cookie=" + r.Field("Cookie"), r.Target() == "/set" ? "Set-Cookie: sid=7\r\n" : "");
    });
    EXPECT_EQ(Get(server.Base() + "/login"), "cookie=");
    EXPECT_EQ(Get(server.Base() + "/login", nullptr, nullptr, "Cookie: mine=1\r\n"), "cookie=");
    TDownloadURLInfo info;
    EXPECT_EQ(Get(server.Base() + "/set", &info), "cookie=");
    EXPECT_EQ(Get(other.Base() + "/", &info), "cookie=");
    EXPECT_EQ(Get(server.Base() + "/set", &info), "cookie=");  // the other host's answer set none
    EXPECT_EQ(Get(server.Base() + "/again", &info), "cookie=sid=7; ");
    for (const THttpRequest& r : other.Requests()) EXPECT_EQ(r.Field("Cookie"), "") << r.Line;
}

// Credentials go only to the server they were given for: a redirect to
// another origin gets neither the URL's user and password nor the caller's
// Authorization line, and a request with a body is not carried over there.
TEST(HTTPUnitTest, CredentialsAndBodiesDoNotFollowARedirectToAnotherOrigin) {
    THttpTestServer other([](const THttpRequest& r) { return HttpOk("other " + r.Field("Authorization") + r.Body); });
    THttpTestServer server([&](const THttpRequest& r) {
        if (r.Target() == "/away")
            return THttpAnswer{{"HTTP/1.1 302 Found\r\nLocation: " + other.Base() + "/there\r\nContent-Length: 0\r\n\r\n"}};
        if (r.Target() == "/self")
            return THttpAnswer{{"HTTP/1.1 301 Moved\r\nLocation: " + r.Field("Host").insert(0, "http://") +
                                "/here\r\nContent-Length: 0\r\n\r\n"}};
        return HttpOk("same " + r.Field("Authorization") + r.Body);
    });
    const std::string withUser = "http://me:secret@127.0.0.1:" + std::to_string(server.Port());
    struct TCase {
        const char* Name;
        std::string URL, Request, Headers, Result;
        size_t OtherRequests;
    } cases[] = {
        {"URL credentials", withUser + "/away", "", "", "other ", 1},
        {"caller's line", server.Base() + "/away", "", "Authorization: Bearer t0k\r\nauthorization: x\r\n",
         "other ", 1},
        {"form with a password", server.Base() + "/away", "POST\npassword=secret", "", "", 0},
        {"post without a body", server.Base() + "/away", "POST\n", "", "", 0},
        {"same origin keeps them", server.Base() + "/self", "POST\npassword=secret", "Authorization: Bearer t0k\r\n",
         "same Bearer t0kpassword=secret", 0},
    };
    for (const TCase& c : cases) {
        const size_t before = other.Requests().size();
        std::string result;
        DownloadURL(c.URL, false, c.Request, c.Headers, 0, "", nullptr, true, nullptr, false, 0, nullptr, result);
        EXPECT_EQ(result, c.Result) << c.Name;
        EXPECT_EQ(other.Requests().size() - before, c.OtherRequests) << c.Name;
    }
    for (const THttpRequest& r : other.Requests()) {
        EXPECT_EQ(r.Header.find("uthorization"), std::string::npos) << r.Header;
        EXPECT_EQ(r.Body, "");
    }
}

// A Digest server as RFC 2617 describes it, checked with OpenSSL's MD5.
THttpAnswer DigestServer(const THttpRequest& r, const std::string& Password) {
    const std::string auth = r.Field("Authorization");
    const std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"test realm\", "
                                  "nonce=\"dcd98b7102dd2f0e\", qop=\"auth,auth-int\", opaque=\"5ccc069c\"\r\n"
                                  "Content-Length: 6\r\n\r\ndenied";
    if (auth.rfind("Digest ", 0) != 0) return {{challenge}};
    const auto p = [&](const char* n) { return GetDigestParam(n, auth); };
    const std::string method = r.Line.substr(0, r.Line.find(' '));
    const std::string ha1 = Md5Hex(p("username") + ":test realm:" + Password);
    const std::string ha2 = Md5Hex(method + ":" + r.Target());
    const std::string expected =
        Md5Hex(ha1 + ":dcd98b7102dd2f0e:" + p("nc") + ":" + p("cnonce") + ":" + p("qop") + ":" + ha2);
    const bool ok = p("uri") == r.Target() && p("qop") == "auth" && !p("cnonce").empty() && p("opaque") == "5ccc069c" &&
                    p("response") == expected && p("realm") == "test realm";
    return ok ? HttpOk("welcome " + p("username")) : THttpAnswer{{challenge}};
}

TEST(HTTPUnitTest, DigestChallengeIsAnsweredAsAStandardServerChecksIt) {
    THttpTestServer server([](const THttpRequest& r) { return DigestServer(r, "Circle Of Life"); });
    const std::string port = std::to_string(server.Port());
    TDownloadURLInfo info;
    EXPECT_EQ(Get("http://Mufasa:Circle%20Of%20Life@127.0.0.1:" + port + "/dir/index.html?x=1", &info),
              "welcome Mufasa");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The answer replaces the Basic line of the first request.
    EXPECT_EQ(requests[1].Header.find("Basic"), std::string::npos);
    EXPECT_EQ(server.Connections(), 1);

    // A wrong password ends after the one answered challenge.
    EXPECT_EQ(Get("http://Mufasa:wrong@127.0.0.1:" + port + "/dir/index.html", &info), "");
    EXPECT_EQ(info.ResponseCode, 401);
    EXPECT_EQ(server.Requests().size(), 4u);
    // Without a password there is nothing to answer with.
    EXPECT_EQ(Get("http://Mufasa@127.0.0.1:" + port + "/"), "");
    EXPECT_EQ(server.Requests().size(), 5u);
}

TEST(HTTPUnitTest, KeptConnectionIsReusedPerTargetAndReopenedWhenClosed) {
    int closeNext = 0;
    std::mutex lock;
    THttpTestServer a([&](const THttpRequest& r) {
        std::lock_guard<std::mutex> g(lock);
        THttpAnswer answer = HttpOk(r.Target() + "@" + std::to_string(r.Connection));
        // Closed without a word, as an idle connection is dropped.
        answer.Close = closeNext-- > 0;
        return answer;
    });
    THttpTestServer b([](const THttpRequest& r) { return HttpOk("b" + r.Target()); });
    TDownloadURLInfo info;
    EXPECT_EQ(Get(a.Base() + "/1", &info), "/1@1");
    EXPECT_EQ(Get(a.Base() + "/2", &info), "/2@1");
    EXPECT_EQ(Get(b.Base() + "/3", &info), "b/3");
    EXPECT_EQ(Get(a.Base() + "/4", &info), "/4@2");
    EXPECT_EQ(a.Connections(), 2);
    EXPECT_EQ(b.Connections(), 1);
    {
        std::lock_guard<std::mutex> g(lock);
        closeNext = 1;
    }
    EXPECT_EQ(Get(a.Base() + "/5", &info), "/5@2");
    // The server dropped the connection: the next call opens a new one.
    EXPECT_EQ(Get(a.Base() + "/6", &info), "/6@3");
    CloseDownloadConnection(info);
    EXPECT_EQ(info.Socket, nullptr);
}

TEST(HTTPUnitTest, ConnectionCloseAnswerClosesTheKeptSocket) {
    THttpTestServer server([](const THttpRequest&) { return HttpOk("bye", "Connection: close\r\n"); });
    TDownloadURLInfo info;
    EXPECT_EQ(Get(server.Base() + "/", &info), "bye");
    ASSERT_NE(info.Socket, nullptr);
    EXPECT_FALSE(info.Socket->Connected());
}

TEST(HTTPUnitTest, FailuresReportTheirCause) {
    // A port that was just free: nobody listens there.
    uint16_t freePort;
    {
        THttpTestServer gone([](const THttpRequest&) { return HttpOk(""); });
        freePort = gone.Port();
    }
    int32_t code = 0;
    EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(freePort) + "/", nullptr, &code), "");
    EXPECT_EQ(code, deConnectFailed);
    {
        // A URL without host reaches no server of this machine.
        THttpTestServer local([](const THttpRequest&) { return HttpOk("local"); });
        code = 0;
        EXPECT_EQ(Get("http://:" + std::to_string(local.Port()) + "/", nullptr, &code), "");
        EXPECT_EQ(code, deConnectFailed);
        EXPECT_TRUE(local.Requests().empty());
    }

    THttpTestServer closing([](const THttpRequest&) { return THttpAnswer{{}, true}; });
    code = 0;
    EXPECT_EQ(Get(closing.Base() + "/", nullptr, &code), "");
    EXPECT_EQ(code, deConnectionClosed);
    // The closed connection is tried once more unless NoRetry.
    EXPECT_EQ(closing.Requests().size(), 2u);
    EXPECT_EQ(Get(closing.Base() + "/", nullptr, &code, "", nullptr, true), "");
    EXPECT_EQ(closing.Requests().size(), 3u);

    THttpTestServer silent([](const THttpRequest&) { return THttpAnswer{{}, false, true}; });
    code = 0;
    EXPECT_EQ(Get(silent.Base() + "/", nullptr, &code, "", nullptr, true, 50), "");
    EXPECT_EQ(code, deReadTimeout);

    THttpTestServer notFound([](const THttpRequest&) {
        return THttpAnswer{{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"}};
    });
    TDownloadURLInfo info;
    std::string header;
    code = 0;
    EXPECT_EQ(Get(notFound.Base() + "/", &info, &code, "", &header), "");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(info.ResponseCode, 404);
    EXPECT_FALSE(info.OK);
    EXPECT_EQ(header, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n");

    THttpTestServer garbage([](const THttpRequest&) { return THttpAnswer{{"no header at all"}, true}; });
    EXPECT_EQ(Get(garbage.Base() + "/"), "");
}

// A 2xx body beyond the caller's size limit, and a server that sends a
// byte now and then so that no single read times out, both end the call
// without output once their limit is reached.
TEST(HTTPUnitTest, BodySizeAndCallTimeAreBounded) {
    const std::string big(100000, 'b');
    THttpTestServer server([&](const THttpRequest& r) {
        if (r.Target() == "/sized") return HttpOk(big);
        return THttpAnswer{{"HTTP/1.1 200 OK\r\n\r\n", big}, true};  // ends with the connection
    });
    for (const char* target : {"/sized", "/open"}) {
        SCOPED_TRACE(target);
        TDownloadURLInfo info;
        info.MaxBodySize = 10000;
        EXPECT_EQ(Get(server.Base() + target, &info), "");
        info.MaxBodySize = 100000;
        EXPECT_EQ(Get(server.Base() + target, &info), big);
    }

    // The slow server: a header, then one byte each 20 ms until released
    // or 250 bytes are out (then the body ends with the connection).
    TListener l;
    std::mutex lock;
    std::condition_variable released;
    bool done = false;
    std::thread peer([&] {
        auto c = l.AcceptOne();
        std::string request;
        ReadSocketData(*c, 0, request, 60000, nullptr);
        const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
        c->WriteData(head.data(), int32_t(head.size()));
        std::unique_lock<std::mutex> g(lock);
        for (int sent = 0; sent < 250 && !released.wait_for(g, std::chrono::milliseconds(20), [&] { return done; });
             ++sent)
            if (c->WriteData("x", 1) != 1) break;
        c->Close();
    });
    TDownloadURLInfo info;
    info.MaxCallTime = 300;
    EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(l.Port()) + "/", &info), "");
    {
        std::lock_guard<std::mutex> g(lock);
        done = true;
    }
    released.notify_all();
    peer.join();
}

TEST(HTTPUnitTest, ProxyGetsTheAbsoluteURLAndItsOwnCredentials) {
    const std::string expected = "Basic " + Base64Encode("proxy user:secret");
    THttpTestServer proxy([&](const THttpRequest& r) {
        if (r.Field("Proxy-Authorization") != expected)
            return THttpAnswer{{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                                "realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n"}};
        return HttpOk("via proxy " + r.Target() + " host " + r.Field("Host"));
    });
    const std::string port = std::to_string(proxy.Port());
    std::string result;
    DownloadURL("http://www.example.test/page?a=1", false, "", "", 0, "proxy%20user:secret@127.0.0.1:" + port,
                nullptr, true, nullptr, false, 0, nullptr, result);
    EXPECT_EQ(result, "via proxy http://www.example.test/page?a=1 host www.example.test");

    for (const bool ask : {false, true}) {
        SCOPED_TRACE(ask);
        AskProxyCredentials = ask;
        TDownloadURLInfo info;
        const size_t before = proxy.Requests().size();
        DownloadURL("http://www.example.test/", false, "", "", 0, "127.0.0.1:" + port, &info, true, nullptr, false,
                    0, nullptr, result);
        // No one can be asked here: the 407 stands.
        EXPECT_EQ(result, "");
        EXPECT_EQ(info.ResponseCode, 407);
        EXPECT_EQ(proxy.Requests().size(), before + 1);
    }
    AskProxyCredentials = false;

    DefaultProxy = "proxy user:secret@127.0.0.1:" + port;
    EXPECT_EQ(Get("http://other.test/"), "via proxy http://other.test/ host other.test");
    DefaultProxy.clear();
}

TEST(HTTPUnitTest, TextIsConvertedFromTheNamedCharset) {
    THttpTestServer server([](const THttpRequest& r) {
        if (r.Target() == "/latin1")
            return HttpOk("  caf\xE9 \r\n", "Content-Type: text/plain; charset=iso-8859-1\r\n");
        return HttpOk(" raw \xE9 ", "Content-Type: text/plain\r\n");
    });
    std::string text;
    DownloadURLText(server.Base() + "/latin1", "", "", 0, "", nullptr, true, text);
    EXPECT_EQ(text, "caf\xC3\xA9");
    DownloadURLText(server.Base() + "/plain", "", "", 0, "", nullptr, false, text);
    EXPECT_EQ(text, "raw \xE9");
}

class HTTPSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Dir = new testing::TTempFolder;
        Pem = testing::WriteLoopbackServerPem(*Dir);
    }
    static void TearDownTestSuite() {
        delete Dir;
        Dir = nullptr;
    }
    // The test servers' certificate is trusted as a configured CA file.
    void SetUp() override { HTTPSCAFile = FromOsPath(Pem); }
    void TearDown() override { HTTPSCAFile.clear(); }
    static testing::TTempFolder* Dir;
    static std::string Pem;
};
testing::TTempFolder* HTTPSTest::Dir = nullptr;
std::string HTTPSTest::Pem;

// A server is trusted when its certificate leads to the system's store or to
// the configured CA file and names the host that was asked for; anything
// else ends the call before a request is sent.
TEST_F(HTTPSTest, ServersAreVerifiedAgainstTheTrustStoreAndTheHostName) {
    EVP_PKEY* caKey = EVP_RSA_gen(2048);
    X509* ca = testing::MakeTestCert(caKey, "Test CA", nullptr, nullptr);
    const std::string caFile = testing::WriteTestPem(*Dir, "ca.pem", nullptr, ca);
    EVP_PKEY* leafKey = EVP_RSA_gen(2048);
    X509* leaf = testing::MakeServerCert(leafKey, "IP:127.0.0.1", ca, caKey);
    const std::string issued = ToOsPath(testing::WriteTestPem(*Dir, "issued.pem", leafKey, leaf));
    X509_free(leaf);
    EVP_PKEY_free(leafKey);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    const std::string otherName = testing::WriteSelfSignedServerPem(*Dir, "named.pem", "DNS:server.test");
    const std::string selfSigned = FromOsPath(Pem);

    struct TCase {
        const char* Name;
        std::string ServerPem, CAFile;
        bool Trusted;
    } cases[] = {
        {"self-signed, system store only", Pem, "", false},
        {"self-signed, its own file configured", Pem, selfSigned, true},
        {"issued by the configured CA", issued, caFile, true},
        {"issued by a CA nobody configured", issued, selfSigned, false},
        {"trusted but for another name", otherName, FromOsPath(otherName), false},
        {"configured file missing", Pem, FromOsPath(Dir->Path() + "/missing.pem"), false},
    };
    for (const TCase& c : cases) {
        THttpTestServer tls([](const THttpRequest& r) { return HttpOk("secure " + r.Target()); }, c.ServerPem);
        HTTPSCAFile = c.CAFile;
        int32_t code = 0;
        std::string result;
        DownloadURL(tls.Base() + "/form", false, "POST\npassword=secret", "Authorization: Basic c2VjcmV0\r\n", 0, "",
                    nullptr, true, &code, false, 0, nullptr, result);
        EXPECT_EQ(result, c.Trusted ? "secure /form" : "") << c.Name;
        EXPECT_EQ(tls.Requests().size(), c.Trusted ? 1u : 0u) << c.Name;
        EXPECT_EQ(code, c.Trusted ? 0 : deConnectFailed) << c.Name;
    }
}

TEST_F(HTTPSTest, SchemeAloneChoosesTLSAndTheContextIsKept) {
    THttpTestServer tls([](const THttpRequest& r) { return HttpOk("secure " + r.Target()); }, Pem);
    TDownloadURLInfo info;
    EXPECT_EQ(Get(tls.Base() + "/a", &info), "secure /a");
    const TSSLContext ctx = info.ctx_client;
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Get(tls.Base() + "/b", &info), "secure /b");
    EXPECT_EQ(info.ctx_client, ctx);
    EXPECT_EQ(tls.Connections(), 1);
    EXPECT_EQ(info.ServerID, "127.0.0.1:" + std::to_string(tls.Port()) + ";1");

    // "https://" in the query of a plain URL is no reason for TLS.
    THttpTestServer plain([](const THttpRequest& r) { return HttpOk("plain " + r.Target()); });
    EXPECT_EQ(Get(plain.Base() + "/go?to=https://x.test/"), "plain /go?to=https://x.test/");
    EXPECT_EQ(Get("HTTPS://127.0.0.1:" + std::to_string(tls.Port()) + "/c"), "secure /c");
}

// A TLS server that completes the handshake and then sends no answer: its
// session tickets make the socket readable without any answer data, and the
// call must still end at its Timeout. The bound below is only a bound on a
// hang; on failure the server's end releases the waiting call.
TEST_F(HTTPSTest, SilentServerAfterTheHandshakeEndsAtTheTimeout) {
    auto silent = std::make_unique<THttpTestServer>([](const THttpRequest&) { return THttpAnswer{{}, false, true}; },
                                                    Pem);
    const std::string url = silent->Base() + "/";
    std::future<int32_t> call = std::async(std::launch::async, [url] {
        int32_t code = 0;
        EXPECT_EQ(Get(url, nullptr, &code, "", nullptr, true, 1000), "");
        return code;
    });
    const bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    silent.reset();
    EXPECT_TRUE(returned) << "DownloadURL held past its Timeout";
    EXPECT_EQ(call.get(), deReadTimeout);
}

TEST_F(HTTPSTest, ServersBelowTLS12AreRefused) {
    THttpTestServer old([](const THttpRequest&) { return HttpOk("old"); }, Pem, TLS1_1_VERSION);
    int32_t code = 0;
    EXPECT_EQ(Get(old.Base() + "/", nullptr, &code), "");
    EXPECT_EQ(code, deConnectFailed);
    EXPECT_TRUE(old.Requests().empty());
}

TEST(HTTPBodyReaderTest, EverySplitOfAChunkedBodyGivesTheSameBytes) {
    const std::string wire = "5;name=value\r\nhello\r\n3\r\nabc\r\n00A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nNEXT";
    for (size_t cut1 = 0; cut1 <= wire.size(); ++cut1)
        for (size_t cut2 = cut1; cut2 <= wire.size(); cut2 += 3) {
            THTTPBodyReader reader(true, -1);
            std::string body;
            reader.Feed(std::string_view(wire).substr(0, cut1), body);
            reader.Feed(std::string_view(wire).substr(cut1, cut2 - cut1), body);
            reader.Feed(std::string_view(wire).substr(cut2), body);
            ASSERT_EQ(body, "helloabc0123456789") << cut1 << " " << cut2;
            ASSERT_TRUE(reader.Done());
            ASSERT_TRUE(reader.Complete());
            ASSERT_EQ(reader.Received(), 18);
        }
}

// Chunked bodies of sizes around the client's read buffer, cut into chunks
// of every kind of size, arrive whole through a real connection; a chunk
// that claims more than a 2xx body may hold fails the call.
TEST(HTTPUnitTest, ChunkedBodiesOfEverySizeArriveWhole) {
    const auto chunked = [](const std::string& Body, size_t Chunk) {
        std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t p = 0; p < Body.size(); p += Chunk) {
            const std::string part = Body.substr(p, Chunk);
            char size[32];
            std::snprintf(size, sizeof size, "%zX\r\n", part.size());
            wire += size + part + "\r\n";
        }
        return wire + "0\r\n\r\n";
    };
    std::string body;
    size_t chunk = 1;
    THttpTestServer server([&](const THttpRequest& r) {
        if (r.Target() == "/huge")
            return THttpAnswer{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFFFFFFFFFF\r\nabc"}, true};
        return THttpAnswer{{chunked(body, chunk)}};
    });
    TDownloadURLInfo info;
    for (const size_t size : {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{70001}})
        for (const size_t c : {size_t{1}, size_t{1000}, size_t{2048}, size_t{65536}}) {
            SCOPED_TRACE(std::to_string(size) + " in chunks of " + std::to_string(c));
            body.assign(size, 'c');
            for (size_t i = 0; i < size; i += 7) body[i] = char('a' + i % 26);
            chunk = c;
            EXPECT_EQ(Get(server.Base() + "/", &info), body);
        }
    EXPECT_EQ(Get(server.Base() + "/huge"), "");
}

TEST(HTTPBodyReaderTest, MalformedOrOpenBodiesAreNotComplete) {
    struct TCase {
        const char* Wire;
        bool Chunked;
        int64_t Expected;
        bool Done, Complete;
        const char* Body;
    } cases[] = {
        {"5\r\nhel", true, -1, false, false, "hel"},
        {"5\r\nhelloX3\r\nabc", true, -1, true, false, "hello"},
        {"-5\r\nhello", true, -1, true, false, ""},
        {"fffffffffffffffff\r\n", true, -1, true, false, ""},
        {"\r\n", true, -1, true, false, ""},
        {"0\r\n", true, -1, false, true, ""},
        {"abcdef", false, 4, true, true, "abcd"},
        {"ab", false, 4, false, false, "ab"},
        {"anything", false, -1, false, true, "anything"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Wire);
        THTTPBodyReader reader(c.Chunked, c.Expected);
        std::string body;
        reader.Feed(c.Wire, body);
        EXPECT_EQ(body, c.Body);
        EXPECT_EQ(reader.Done(), c.Done);
        EXPECT_EQ(reader.Complete(), c.Complete);
    }
    // A size line never ends: the reader gives up instead of growing.
    THTTPBodyReader reader(true, -1);
    std::string body;
    reader.Feed(std::string(5000, '1'), body);
    EXPECT_TRUE(reader.Failed());
}

TEST(HTTPUnitTest, RelativeLocationsResolveAgainstTheRequestPath) {
    const struct {
        const char *Base, *Location, *Result;
    } cases[] = {
        {"/dir/page1?q=1", "page2", "/dir/page2"},
        {"/dir/page1", "/root?x=1", "/root?x=1"},
        {"/a/b/c", "../d?e=../f", "/a/d?e=../f"},
        {"/", "x", "/x"},
        {"/dir/", "", "/dir/"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveRelativeURL(c.Base, c.Location), c.Result) << c.Location;
}

} // namespace
} // namespace corvane
