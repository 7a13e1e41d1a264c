// Header edit lines on a message file: set, add, remove (also by pattern),
// rewrite by a regular expression, encoded values, lines that do nothing;
// the file the edits began with kept (or, in place, replaced) and no copy
// left behind.
#include "mail/ContentFilterUnit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "MailboxTestSupport.h"
#include "mail/SMTPConnection.h"

namespace corvane {
namespace {

constexpr const char* Original =
    "Received: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n\r\nBody\r\n";

class HeaderEditsTest : public testing::MailboxTest {
protected:
    static std::string ReadInside(std::string Path) {
        for (char& ch : Path)
            if (ch == '\\') ch = '/';
        std::ifstream in(Path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(HeaderEditsTest, EditLinesChangeTheHeader) {
    const struct {
        const char* Edits;
        const char* Header;  // the header block afterwards
    } cases[] = {
        {"0X-New: v", "X-New: v\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0Subject:  changed  ", "Received: from far.net\r\nSubject: changed\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"1X-Old:", "Received: from far.net\r\nSubject: alpha beta\r\nX-Other: 2\r\n"},
        {"1X-*:", "Received: from far.net\r\nSubject: alpha beta\r\n"},
        {"0^Subject: (\\w+) (\\w+)||$2 $1", "Received: from far.net\r\nSubject: beta alpha\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0^Subject: alpha||fixed", "Received: from far.net\r\nSubject: fixed\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0^Subject: gamma||fixed", "Received: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0^X-Missing: .||fixed", "Received: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0X-Utf: Gr\xC3\xBC\xC3\x9F" "e",
         "X-Utf: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\n"
         "X-Other: 2\r\n"},
        {"0X-By: %%sender%%", "X-By: <s@far.net>\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0^Subject: alpha||by %%sender%%", "Received: from far.net\r\nSubject: by <s@far.net>\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"5X-Odd: v\nno colon\n\n\r\n", "Received: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0X-A: 1\r\n0X-B: 2\r\n1X-Other:",
         "X-B: 2\r\nX-A: 1\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\n"},
        {"0X-Line: a\r\nInjected: b", "X-Line: a\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
    };
    for (const auto& c : cases) {
        auto conn = Message(Original, "<ivy@example.com>");
        ApplyHeaderEdits(*conn, c.Edits, false);
        EXPECT_EQ(Get("msg.tmp"), Original) << c.Edits;  // the file the edits began with
        const std::string bytes = ReadInside(conn->FileName.Str());
        EXPECT_EQ(bytes.substr(0, bytes.find("\r\n\r\n") + 2), c.Header) << c.Edits;
        EXPECT_EQ(bytes.substr(bytes.find("\r\n\r\n")), "\r\n\r\nBody\r\n") << c.Edits;
        // Only the last copy is left.
        EXPECT_LE(TempFiles().size(), 1u) << c.Edits;
        for (const std::string& f : TempFiles()) std::filesystem::remove(f);
    }
}

// Variables are expanded in the edit lines, never in the text a rewrite
// takes from the message.
TEST_F(HeaderEditsTest, RewritesNeverExpandTheMessagesOwnText) {
    auto conn = Message("Subject: see %%sender%% now\r\n\r\nb\r\n", "<ivy@example.com>");
    ApplyHeaderEdits(*conn, "0^Subject: see (.*) now||[$1] %%sender%%", false);
    EXPECT_EQ(ReadInside(conn->FileName.Str()), "Subject: [%%sender%%] <s@far.net>\r\n\r\nb\r\n");
}

// A first line that changes nothing makes no copy, so the next change must
// still keep the file the edits began with.
TEST_F(HeaderEditsTest, TheFirstFileStaysWhenTheFirstLineChangesNothing) {
    for (const char* edits : {"0^X-Missing: .||z\n0X-New: v", "7X-Odd: v\n1X-Old:", "0^Subject: zzz||y\n0Subject: s"}) {
        auto conn = Message(Original, "<ivy@example.com>");
        ApplyHeaderEdits(*conn, edits, false);
        EXPECT_EQ(Get("msg.tmp"), Original) << edits;
        EXPECT_NE(conn->FileName.Str(), I("msg.tmp")) << edits;
        for (const std::string& f : TempFiles()) std::filesystem::remove(f);
    }
    // In place, the file the edits began with is replaced.
    auto conn = Message(Original, "<ivy@example.com>", "copy.tmp");
    ApplyHeaderEdits(*conn, "0X-New: v", true);
    EXPECT_FALSE(Has("copy.tmp"));
    EXPECT_EQ(TempFiles().size(), 1u);
}

} // namespace
} // namespace corvane
