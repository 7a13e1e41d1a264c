/*
 * Tests Base64 encoding and decoding in memory, decoding of the uuencode alphabet, and encoding of
 * whole files into a string or a text file. Fixed examples come first; the decoder is then
 * compared with a simple reference on random text, and the file encoder with the in-memory line
 * encoder. The generators have fixed seeds, so a failure can be repeated. The file tests also
 * collect logged errors, to tell a silent failure from a reported one.
 */
#include "lib/Base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "support/FileTestSupport.h"

namespace corvane {
namespace {

using namespace std::string_literals;

// The plain reading of the decoding rules, one character at a time.
std::string ReferenceDecode(const std::string& text, bool uu) {
    auto value = [uu](unsigned char c) -> int {
        if (uu) {
            // Gives 1 to 63. The blank, which would be 0, is left out, so the back quote is the
            // one character that stands for zero.
            if (c >= '!' && c <= '_') return c - 32;
            return c == '`' ? 0 : -1;
        }
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    uint32_t acc = 0;
    int n = 0;
    for (unsigned char c : text) {
        const int v = value(c);
        if (v < 0) continue;
        // Each character adds six bits, so four fill three bytes: "YWJj" is 24, 22, 9, 35, which
        // makes 61 62 63 hex, "abc". The casts below keep the low eight bits of each shift.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++n == 4) {
            out += static_cast<char>(acc >> 16);
            out += static_cast<char>(acc >> 8);
            out += static_cast<char>(acc);
            acc = 0;
            n = 0;
        }
    }
    // Three characters left over hold 18 bits, which is two bytes with two bits dropped; two hold
    // 12, which is one byte with four dropped. A single one has too few bits for a byte and gives
    // nothing.
    if (n == 3) {
        out += static_cast<char>(acc >> 10);
        out += static_cast<char>(acc >> 2);
    } else if (n == 2) {
        out += static_cast<char>(acc >> 4);
    }
    return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    struct Case {
        std::string data, encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"foobar", "Zm9vYmFy"},
        {"\0\0\0"s, "AAAA"},
        {"\xFB\xFF\xBF", "+/+/"},
        {"\xFF", "/w=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.data), c.encoded) << c.encoded;
        EXPECT_EQ(Base64Decode(c.encoded), c.data) << c.encoded;
    }
    std::mt19937 rng(7);
    for (size_t n = 0; n < 200; ++n) {
        const std::string data = RandomBytes(rng, n);
        const std::string enc = Base64Encode(data);
        // Every started group of three bytes takes four characters: 4 bytes give 8, and none give
        // 0.
        ASSERT_EQ(enc.size(), (n + 2) / 3 * 4);
        ASSERT_EQ(Base64Decode(enc), data) << n;
    }
}

TEST(Base64, DecodingSkipsWhatIsNotInTheAlphabet) {
    struct Case {
        // In "YQ==YWJj" the six letters run together: YQYW gives 61 06 16 hex, and the leftover Jj
        // gives 26 hex, "&".
        std::string text, data;
    };
    const Case cases[] = {
        {"YW\r\nJj", "abc"},
        {"YWJ", "ab"},
        {"Y", ""},
        {"YQ==", "a"},
        {"", ""},
        {"====", ""},
        {" Y W J j ", "abc"},
        {"YW\x80\xFFJj", "abc"},
        {"YQ==YWJj", "a\x06\x16&"},  // a "=" inside is skipped, not an end
        {"Zm9v\0YmFy"s, "foobar"},
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text), c.data) << c.text;
}

TEST(Base64, DecodingMatchesThePlainReadingOnMixedText) {
    // Valid runs of every length broken by characters that are skipped, so
    // both the four-at-a-time path and the single-character path are used.
    const std::string pool = "ABCxyz019+/=`!_ \r\n\t\x7F\x80\xFF-.";
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const size_t len = rng() % 40;
        // Some of the pool counts in one alphabet and is skipped in the other: "=", "!" and "_"
        // have values in uuencode, while x, y and z have them in Base64.
        for (size_t i = 0; i < len; ++i) text += pool[rng() % pool.size()];
        for (bool uu : {false, true}) ASSERT_EQ(Base64Decode(text, uu), ReferenceDecode(text, uu)) << text;
    }
}

TEST(Base64, UuencodeAlphabet) {
    struct Case {
        // "8V%T" is 24, 54, 5, 52, which packs into "cat". In "8v%t" just 24 and 5 remain, enough
        // for the single byte 60 hex.
        std::string text, data;
    };
    const Case cases[] = {
        {"8V%T", "cat"},
        {"8V %T", "cat"},            // a blank is skipped, not read as 0
        {"````", "\0\0\0"s},         // the back quote is 0
        {"_____", "\xFF\xFF\xFF"},   // the fifth character alone gives nothing
        {"8v%t", "`"},               // lower-case letters are not uuencode characters
    };
    for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text, true), c.data) << c.text;
}

TEST(Base64, EncodeLinesCutsAt72Characters) {
    EXPECT_EQ(Base64EncodeLines(""), "");
    // 54 bytes fill one line of 72 characters, 74 with its line break. One byte more starts a
    // second line of four characters and a break, the 6 added below.
    const std::string one = Base64EncodeLines(std::string(54, 'x'));
    EXPECT_EQ(one, Base64Encode(std::string(54, 'x')) + "\r\n");
    EXPECT_EQ(one.size(), 74u);
    const std::string two = Base64EncodeLines(std::string(55, 'x'));
    ASSERT_EQ(two.size(), 74u + 6u);
    EXPECT_EQ(two.substr(72, 2), "\r\n");
    EXPECT_EQ(two.substr(74), "eA==\r\n");
}

class Base64FileTest : public testing::TempFolderTest {
protected:
    // The hook's lambda captures nothing, so the lines go to a static list. It outlives each test,
    // which is why SetUp clears it.
    static std::vector<std::string>& Errors() {
        static std::vector<std::string> lines;
        return lines;
    }
    void SetUp() override {
        TempFolderTest::SetUp();
        Errors().clear();
        SetErrorLogHook([](const char* t) {
            Errors().push_back(t);
            return true;
        });
    }
    void TearDown() override {
        // Taken out again so that errors logged by later tests don't land in this list.
        SetErrorLogHook(nullptr);
        TempFolderTest::TearDown();
    }
};

TEST_F(Base64FileTest, EncodesIntoAStringOrATextFile) {
    std::mt19937 rng(3);
    // Sizes around a line (54 bytes), a chunk (2160) and the 22-chunk write.
    for (size_t size : {0u, 1u, 54u, 55u, 2160u, 2161u, 2162u, 22u * 2160u, 22u * 2160u + 1u, 100000u}) {
        const std::string data = RandomBytes(rng, size);
        Put("in.bin", data);
        // A chunk of 2160 bytes is 40 whole lines, so chunked output can match the in-memory
        // result byte for byte, with no padding or short line at a chunk's end.
        const std::string expected = Base64EncodeLines(data);

        TTextFile unused;
        std::string text = "old";
        // With a string given, the text file may stay unassigned. The old content is replaced,
        // even when the input is empty.
        ASSERT_TRUE(Base64EncodeFile(unused, I("in.bin"), &text, true)) << size;
        EXPECT_EQ(text, expected) << size;

        TTextFile t;
        AssignTextUTF8(t, I("out.txt"), true);
        RewriteTextUTF8(t, true);
        WritelnAnsi(t, "head");  // buffered text goes out first
        // A null string pointer sends the lines to the text file, which has to be open for output
        // by now.
        ASSERT_TRUE(Base64EncodeFile(t, I("in.bin"), nullptr, true)) << size;
        CloseFile(t);
        EXPECT_EQ(Get("out.txt"), "head\r\n" + expected) << size;
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(Base64FileTest, A2161ByteFileGives41Lines) {
    // 2161 is 40 times 54 plus 1, so the last line holds a single "z", encoded as "eg==".
    Put("f", std::string(2161, 'z'));
    TTextFile unused;
    std::string text;
    ASSERT_TRUE(Base64EncodeFile(unused, I("f"), &text, true));
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find("\r\n", pos);
        // The last line must end in a break too. Stopping here also matters for the loop: npos
        // plus 2 wraps round to 1, and the scan would never end.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    ASSERT_EQ(lines.size(), 41u);
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(lines[i].size(), 72u);
    EXPECT_EQ(lines[40], "eg==");
}

TEST_F(Base64FileTest, FailuresAnswerFalse) {
    TTextFile unused;
    std::string text = "old";
    // A missing file is a quiet failure: nothing is logged and the target string keeps its
    // content.
    EXPECT_FALSE(Base64EncodeFile(unused, I("missing"), &text, true));
    EXPECT_EQ(text, "old");
    EXPECT_TRUE(Errors().empty());

    // The process's own memory file opens but its first page cannot be read:
    // the failure is reported with the file's name.
    EXPECT_FALSE(Base64EncodeFile(unused, "\\proc\\self\\mem", &text, true));
    // Stops the test before the index below could read an empty list.
    ASSERT_EQ(Errors().size(), 1u);
    // Finding the text at position 0 makes this a prefix test, so the rest of the message is left
    // open.
    EXPECT_EQ(Errors()[0].rfind("Base64 Exception  \\proc\\self\\mem ", 0), 0u) << Errors()[0];
    EXPECT_EQ(text, "old");

    // A text file that is not open for output.
    Put("in", "abc");
    TTextFile closed;
    EXPECT_FALSE(Base64EncodeFile(closed, I("in"), nullptr, true));
    EXPECT_EQ(IOResult(), 0);  // nothing left pending for the caller
}

} // namespace
} // namespace corvane
