// The URL shortener: the request as the service sees it and its answers
// with and without "short_url", against a Python HTTP server, and the JSON
// reading of answers.
#include "mail/URLShortener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/SharedSettings.h"
#include "support/ChildProcess.h"
#include "support/PeerText.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

TEST(ReadShortURL, TakesTheTopLevelStringMemberOfAJSONObject) {
    const struct {
        const char* Reply;
        const char* ShortURL;
    } cases[] = {
        {"{\"short_url\":\"http://s.example/a\"}", "http://s.example/a"},
        {" \r\n{ \"status\" : 200, \"data\" : {\"short_url\":\"nested\"}, \"short_url\" : \"http://s/b\" }\n",
         "http://s/b"},
        {"{\"short_url\":\"http:\\/\\/s\\/\\u00e9\\ud83d\\ude00\\n\"}", "http://s/\xC3\xA9\xF0\x9F\x98\x80\n"},
        {"{\"short_url\":\"\\ud800x\"}", "\xEF\xBF\xBDx"},
        {"{\"short_url\":\"first\",\"short_url\":\"last\"}", "last"},
        {"{\"short_url\":\"first\",\"short_url\":null}", ""},
        {"{\"short_url\":42}", ""},
        {"{\"short_url\":[\"http://s/c\"]}", ""},
        {"{\"url\":\"http://s/d\"}", ""},
        {"[{\"short_url\":\"http://s/e\"}]", ""},
        {"\"http://s/f\"", ""},
        {"", ""},
        {"<html>Bad gateway</html>", ""},
        {"{\"short_url\":\"http://s/g\"", ""},
        {"{\"short_url\":\"http://s/g\"} trailing", ""},
        {"{\"short_url\":\"http://s/g\",}", ""},
        {"{\"short_url\":\"a\tb\"}", ""},
        {"{\"a\":01,\"short_url\":\"x\"}", ""},
        {"{\"a\":-1.5e+3,\"b\":[true,false,null,{}],\"short_url\":\"x\"}", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadShortURL(c.Reply), c.ShortURL) << c.Reply;
}

TEST(ReadShortURL, DeepNestingIsReadWithoutRecursion) {
    // One call frame for each of 200000 levels could exhaust the stack, which would end the whole
    // test program rather than fail one check.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(ReadShortURL("{\"x\":" + deep + ",\"short_url\":\"http://s/h\"}"), "http://s/h");
    // Here the brace arrives while 200000 arrays are still open; the call must still return, with
    // an empty string.
    EXPECT_EQ(ReadShortURL("{\"x\":" + std::string(200000, '[') + "}"), "");
}

// The Python service, answering each long link with the text Answers gives
// for it (a 404 for any other).
class ShortenerTest : public ::testing::Test {
protected:
    // SharedSettings() hands out one object that the tests write to, so a full copy is kept and
    // put back in TearDown, which runs even after a failed ASSERT.
    void SetUp() override { Saved = std::make_unique<TSharedSettings>(SharedSettings()); }
    void TearDown() override { SharedSettings() = *Saved; }

    bool StartService(const std::string& AnswersJSON) {
        const std::string answers = Folder.Path() + "/answers.json";
        FILE* f = std::fopen(answers.c_str(), "wb");
        if (!f) return false;
        std::fwrite(AnswersJSON.data(), 1, AnswersJSON.size(), f);
        // Closing flushes the buffered text, so it has to come before the service starts and is
        // given the path.
        std::fclose(f);
        if (!Service.Start("/usr/bin/python3", {std::string(CORVANE_TEST_DATA) + "/shortener_peer.py", answers}))
            return false;
        const std::string line = Service.ReadLine();
        if (line.rfind("PORT=", 0) != 0) return false;
        SharedSettings().URLShortenerHost = "127.0.0.1:" + line.substr(5);
        return true;
    }
    // What the service saw of the last request.
    std::string Request() {
        // Each call takes one more line of the service's output, so call it once per request, in
        // order; a line without the prefix comes back marked, and the failed comparison shows it.
        const std::string line = Service.ReadLine();
        return line.rfind("REQUEST=", 0) == 0 ? testing::UnescapePeerText(line.substr(8)) : "no request: " + line;
    }

    std::unique_ptr<TSharedSettings> Saved;
    testing::TTempFolder Folder;
    // Declared after Folder, so it is destroyed first, while the folder with the answers still
    // exists.
    testing::TChildProcess Service;
};

TEST_F(ShortenerTest, TheServiceAnswerDecidesTheLink) {
    // The replies are JSON text inside JSON strings, hence the double escaping: the inject reply
    // reaches ReadShortURL with \r\n still escaped, and only decoding it makes a real line break.
    ASSERT_TRUE(StartService(
        "{\"http://files.example/d?id=1&name=a b\": \"{\\\"short_url\\\": \\\"http://s.example/Xy\\\"}\","
        " \"http://files.example/missing\": \"{\\\"status\\\": \\\"ok\\\"}\","
        " \"http://files.example/broken\": \"short_url=http://s.example/Z\","
        " \"http://files.example/inject\": \"{\\\"short_url\\\": \\\"http://s/a\\\\r\\\\nBcc: x@y\\\"}\","
        " \"http://files.example/script\": \"{\\\"short_url\\\": \\\"javascript:alert(1)\\\"}\","
        " \"\": \"{\\\"short_url\\\": \\\"https://s.example/empty\\\"}\"}"));
    // KeepEmpty matters only when there is no usable answer: false gives back the long link, true
    // an empty string. An empty URL is still sent and can be shortened.
    const struct {
        const char* URL;
        bool KeepEmpty;
        const char* Result;
    } cases[] = {
        {"http://files.example/d?id=1&name=a b", false, "http://s.example/Xy"},
        {"http://files.example/d?id=1&name=a b", true, "http://s.example/Xy"},
        {"http://files.example/missing", false, "http://files.example/missing"},
        {"http://files.example/missing", true, ""},
        {"http://files.example/broken", false, "http://files.example/broken"},
        {"http://files.example/unknown", true, ""},
        // An answer that is not one plain link is no answer.
        {"http://files.example/inject", false, "http://files.example/inject"},
        {"http://files.example/script", true, ""},
        {"", false, "https://s.example/empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortenURL(c.URL, c.KeepEmpty), c.Result) << c.URL << " " << c.KeepEmpty;
        const std::string body = ShortenerRequestBody(c.URL);
        // The request is read for failing rows too, which keeps later rows matched with their own
        // lines. The expected body comes from ShortenerRequestBody itself, so the literals after
        // the loop are what pin the encoding.
        EXPECT_EQ(Request(), "POST /api/shorten|application/x-www-form-urlencoded;charset=utf-8|" +
                                 std::to_string(body.size()) + "|" + body)
            << c.URL;
    }
    // Escaping & as %26 keeps the link's own parameters from splitting into form fields; slashes
    // stay as they are.
    EXPECT_EQ(ShortenerRequestBody("http://files.example/d?id=1&name=a b"),
              "url=http%3A//files.example/d%3Fid%3D1%26name%3Da%20b&security_token");
    EXPECT_EQ(ShortenerRequestBody(""), "url=&security_token");
}

TEST_F(ShortenerTest, WithoutAServiceTheLinkStays) {
    SharedSettings().URLShortenerHost = "";
    EXPECT_EQ(ShortenURL("http://files.example/a", false), "http://files.example/a");
    EXPECT_EQ(ShortenURL("http://files.example/a", true), "");
    // A host that refuses the connection.
    SharedSettings().URLShortenerHost = "127.0.0.1:1";
    EXPECT_EQ(ShortenURL("http://files.example/a", false), "http://files.example/a");
    // With no service the empty link comes back unchanged, unlike the empty row above, where the
    // service supplies one.
    EXPECT_EQ(ShortenURL("", false), "");
}

}  // namespace
}  // namespace corvane
