// Raw-format checks and the line-end repair of message files: the faults
// each flag finds, across the 2048-byte blocks too, the repair as a table,
// repaired files read by Python's email package, and a repair that fails
// leaving the caller its message.
#include "mail/RFC822Checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "MailDeliveryTestSupport.h"
#include "PythonMessagePeer.h"
#include "mail/SMTPConnection.h"
#include "platform/Paths.h"

namespace corvane {
namespace {

using namespace std::string_literals;

// Every CR is followed by an LF and every LF follows a CR.
bool OnlyCRLF(const std::string& S) {
    for (size_t i = 0; i < S.size(); ++i) {
        if (S[i] == '\r' && (i + 1 == S.size() || S[i + 1] != '\n')) return false;
        if (S[i] == '\n' && (i == 0 || S[i - 1] != '\r')) return false;
    }
    return true;
}

TEST(RFC822Checks, EachFlagFindsItsFault) {
    const std::string filler(3000, 'x');
    // A block of 2048 bytes that ends with a CR whose LF opens the next one.
    const std::string crAtBlockEnd = std::string(2047, 'x') + "\r\n" + filler + "\r\n";
    // The terminator split by the block boundary, with more after it.
    const std::string splitTerminator = std::string(2046, 'x') + "\r\n.\r\nmore\r\n";
    const struct {
        const char* Label;
        std::string Text;
        int32_t Flags;
        bool Result;
    } cases[] = {
        {"clean", "Subject: a\r\n\r\nbody\r\n", 15, false},
        {"no flags", "a\nb\x1A\0"s, 0, false},
        {"bare LF", "Subject: a\n\r\nbody\r\n", rfcBareLineEnds, true},
        {"bare LF, other flags", "Subject: a\n\r\nbody\r\n", rfcLoneDotLine | rfcCtrlZ | rfcNul, false},
        {"bare CR", "a\rb\r\n", rfcBareLineEnds, true},
        {"CR at a block end", crAtBlockEnd, rfcBareLineEnds, false},
        {"terminator at the end", "a\r\n.\r\n", rfcLoneDotLine, false},
        {"terminator inside", "a\r\n.\r\nb\r\n", rfcLoneDotLine, true},
        {"terminator inside a long file", filler + "\r\n.\r\n" + filler, rfcLoneDotLine, true},
        {"terminator across blocks", splitTerminator, rfcLoneDotLine, true},
        {"dot stuffed", "a\r\n..\r\nb\r\n", rfcLoneDotLine, false},
        {"Ctrl-Z", "a\x1A\r\n", rfcCtrlZ, true},
        {"Ctrl-Z, NUL asked", "a\x1A\r\n", rfcNul, false},
        {"NUL", "a\0\r\n"s, rfcNul, true},
        {"NUL, Ctrl-Z asked", "a\0\r\n"s, rfcCtrlZ, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckRFC822TextViolations(c.Text, c.Flags), c.Result) << c.Label;
    }
}

TEST(RFC822Checks, TheRepairTable) {
    const std::string line(1 << 20, 'y');  // a megabyte line
    const std::string middle = std::string(3000, 'x') + "\r\n.\r\n" + std::string(3000, 'x');
    const struct {
        const char* Label;
        std::string In, Out;
    } cases[] = {
        {"LF line ends", "Subject: a\nTo: b\n\nbody\n", "Subject: a\r\nTo: b\r\n\r\nbody\r\n"},
        {"CR line ends go", "Subject: a\rTo: b\r", "Subject: aTo: b"},
        {"CR LF stays", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"CR CR LF", "a\r\r\nb", "a\r\nb"},
        {"LF CR", "a\n\rb", "a\r\nb"},
        {"Ctrl-Z becomes a blank", "a\x1A" "b\n", "a b\r\n"},
        {"NUL stays", "a\0b\n"s, "a\0b\r\n"s},
        {"a trailing CR goes", "a\r", "a"},
        {"terminator at the end stays", "a\n.\n", "a\r\n.\r\n"},
        {"lone dot inside doubles", "a\n.\nb\n", "a\r\n..\r\nb\r\n"},
        {"two lone dots", "a\r\n.\r\n.\r\nb", "a\r\n..\r\n..\r\nb"},
        {"lone dot in a long file", middle, std::string(3000, 'x') + "\r\n..\r\n" + std::string(3000, 'x')},
        {"a megabyte line", line + "\n" + line, line + "\r\n" + line},
        {"CR before the block end, LF after", std::string(2047, 'x') + "\r\nz", std::string(2047, 'x') + "\r\nz"},
        {"CR before the block end, no LF", std::string(2047, 'x') + "\rz", std::string(2047, 'x') + "z"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        const std::string out = FixRFC822Text(c.In);
        EXPECT_TRUE(out == c.Out) << c.Label << ": " << out.substr(0, 80);
        EXPECT_TRUE(OnlyCRLF(out)) << c.Label;
        EXPECT_FALSE(CheckRFC822TextViolations(out, rfcBareLineEnds | rfcLoneDotLine | rfcCtrlZ)) << c.Label;
    }
}

class RFC822FileTest : public testing::MailDeliveryTest {};

TEST_F(RFC822FileTest, RepairedFilesParseInPythonWithCRLFOnly) {
    const struct {
        const char* Label;
        std::string Text;
        const char* Subject;
        const char* Body;
    } cases[] = {
        {"LF", "Subject: Hello\nFrom: a@example.com\n\nline one\nline two\n", "Hello", "line one\nline two\n"},
        {"mixed", "Subject: Mixed\r\nFrom: a@example.com\n\r\nx\ry\r\n.\r\nz\n", "Mixed", "xy\n..\nz\n"},
        {"no header end", "Subject: Only headers\nFrom: a@example.com\n", "Only headers", ""},
        {"Ctrl-Z", "Subject: Z\x1A\n\nend\x1A\n", "Z ", "end \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        Put("msg.tmp", c.Text);
        auto conn = std::make_unique<TSMTPConnection>();
        conn->FileName = I("msg.tmp");
        EXPECT_TRUE(CheckRFC822Violations(*conn, rfcBareLineEnds | rfcCtrlZ));
        std::string name = I("msg.tmp");
        ASSERT_TRUE(FixRFC822LineEnds(name));
        EXPECT_NE(name, I("msg.tmp"));
        EXPECT_FALSE(Has("msg.tmp"));
        const std::string os = ToOsPath(name);
        std::ifstream in(os, std::ios::binary);
        const std::string repaired((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(OnlyCRLF(repaired));
        EXPECT_EQ(repaired, FixRFC822Text(c.Text));
        conn->FileName = name;
        EXPECT_FALSE(CheckRFC822Violations(*conn, rfcBareLineEnds | rfcLoneDotLine | rfcCtrlZ));
        const auto fields = testing::ReadWithPython(os);
        ASSERT_EQ(fields.count("ERROR"), 0u) << fields.at("ERROR");
        EXPECT_EQ(testing::Field(fields, "DEFECTS"), "");
        EXPECT_EQ(testing::Field(fields, "SUBJECT"), c.Subject);
        EXPECT_EQ(testing::Field(fields, "BODY"), c.Body);
        std::filesystem::remove(os);
    }
}

// The file repair writes through a buffer that keeps its last bytes back:
// dot lines and line ends that fall on the borders of its blocks come out
// as in the text repair, with no terminator before the end.
TEST_F(RFC822FileTest, BlockBordersOfTheFileRepair) {
    for (const size_t at : {2040u, 2044u, 2046u, 2047u, 2048u, 4090u, 4093u, 4095u}) {
        SCOPED_TRACE(at);
        std::string text = "Subject: a\n\n";
        text += std::string(at - text.size(), 'x');
        text += "\n.\n\r.\r\n.\n";
        text += std::string(3000, 'y') + "\r\n.\r\n";
        Put("msg.tmp", text);
        std::string name = I("msg.tmp");
        ASSERT_TRUE(FixRFC822LineEnds(name));
        const std::string os = ToOsPath(name);
        std::ifstream in(os, std::ios::binary);
        const std::string repaired((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(repaired == FixRFC822Text(text));
        EXPECT_TRUE(OnlyCRLF(repaired));
        EXPECT_EQ(repaired.find("\r\n.\r\n"), repaired.size() - 5);
        std::filesystem::remove(os);
    }
}

TEST_F(RFC822FileTest, AFailedRepairLeavesTheMessageAndItsName) {
    Put("msg.tmp", "Subject: a\nb\n");
    // The temporary folder cannot be made: a file stands where its parent
    // would be.
    Put("blocked", "");
    MailSettings().TempPath = I("blocked") + "\\";
    std::string name = I("msg.tmp");
    EXPECT_FALSE(FixRFC822LineEnds(name));
    EXPECT_EQ(name, I("msg.tmp"));
    EXPECT_EQ(Get("msg.tmp"), "Subject: a\nb\n");

    // A message that cannot be read: nothing is made.
    MailSettings().TempPath = I("temp") + "\\";
    name = I("missing.tmp");
    EXPECT_FALSE(FixRFC822LineEnds(name));
    EXPECT_EQ(name, I("missing.tmp"));
    EXPECT_TRUE(TempFiles().empty());
    auto conn = std::make_unique<TSMTPConnection>();
    conn->FileName = I("missing.tmp");
    EXPECT_FALSE(CheckRFC822Violations(*conn, 15));
}

}  // namespace
}  // namespace corvane
