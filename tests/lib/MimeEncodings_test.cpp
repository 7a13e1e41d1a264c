#include "lib/MimeEncodings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace corvane {
namespace {

using namespace std::string_literals;

TEST(QuotedPrintable, Encoding) {
    struct Case {
        std::string text;
        bool q, keepBreaks, lowerHex;
        std::string expected;
    };
    const Case cases[] = {
        {"a=b?c", false, false, false, "a=3Db=3Fc"},
        {"x y_z", true, false, false, "x_y=5Fz"},
        {"x y_z", false, false, false, "x y_z"},
        {"a\tb \r\n", false, false, false, "a=09b =0D=0A"},
        {"a\tb \r\n", false, true, false, "a=09b \r\n"},
        {"caf\xC3\xA9", false, false, false, "caf=C3=A9"},
        {"caf\xC3\xA9", false, false, true, "caf=c3=a9"},
        {"\x7F\x00~"s, false, false, false, "=7F=00~"},
        {"", false, false, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeQuotedPrintable(c.text, c.q, c.keepBreaks, c.lowerHex), c.expected) << c.text;
}

TEST(QuotedPrintable, DecodingReadsEachEscapeOnce) {
    struct Case {
        std::string text;
        bool q;
        std::string expected;
    };
    const Case cases[] = {
        {"caf=C3=A9=", false, "caf\xC3\xA9"},        // a soft break at the end: no line end
        {"abc", false, "abc\r\n"},
        {"ab=\r\ncd", false, "abcd\r\n"},
        {"ab=\ncd", false, "abcd\r\n"},             // LF-only soft break keeps the next line whole
        {"ab= \t\r\ncd", false, "abcd\r\n"},        // blanks a transport added after the "="
        {"ab= \t", false, "ab"},
        {"==41", false, "=A\r\n"},                   // each escape once
        {"=3D41", false, "=41\r\n"},                 // decoded text is not decoded again
        {"=G1x", false, "=G1x\r\n"},                 // not hex: kept as text, no byte 0
        {"a=4", false, "a=4\r\n"},
        {"a = b", false, "a = b\r\n"},
        {"=c3=a9", false, "\xC3\xA9\r\n"},           // lower-case hex
        {"=00", false, "\0\r\n"s},
        {"a_b=5F", true, "a b_\r\n"},
        {"=00_", true, "  \r\n"},
        {"a_b", false, "a_b\r\n"},
        {"", false, "\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeQuotedPrintable(c.text, c.q), c.expected) << c.text;
}

// Splits at LF; each piece keeps a CR before the LF.
std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        const size_t end = s.find('\n', pos);
        out.push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

TEST(QuotedPrintable, WrappingKeepsLinesAt76AndEscapesWhole) {
    const std::string x77(77, 'x');
    EXPECT_EQ(WrapQuotedPrintable(x77), std::string(75, 'x') + "=\r\nxx");
    EXPECT_EQ(WrapQuotedPrintable(std::string(76, 'x')), std::string(76, 'x'));
    // A line never ends inside "=41".
    EXPECT_EQ(WrapQuotedPrintable(std::string(74, 'a') + "=41bb"), std::string(74, 'a') + "=\r\n=41bb");
    EXPECT_EQ(WrapQuotedPrintable(std::string(73, 'a') + "=41bbb"), std::string(73, 'a') + "=\r\n=41bbb");
    EXPECT_EQ(WrapQuotedPrintable(".abc", true), "..abc");
    EXPECT_EQ(WrapQuotedPrintable("ab\r\n.cd\nef", true), "ab\r\n..cd\nef");  // line ends are kept
    EXPECT_EQ(WrapQuotedPrintable(""), "");

    // Any encoded text: lines of at most 76, and removing the soft breaks
    // (and the stuffed dots) gives the text back.
    std::mt19937 rng(9);
    for (int round = 0; round < 300; ++round) {
        std::string data(rng() % 400, '\0');
        for (char& c : data) c = "ab.=\r\n\xE9 "[rng() % 8];
        const std::string encoded = EncodeQuotedPrintable(data, false, rng() % 2 == 0, false);
        for (bool stuff : {false, true}) {
            const std::string wrapped = WrapQuotedPrintable(encoded, stuff);
            std::string unstuffed;
            const std::vector<std::string> lines = Lines(wrapped);
            for (size_t k = 0; k < lines.size(); ++k) {
                const std::string& line = lines[k];
                const size_t len = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
                ASSERT_LE(len, 76u) << encoded;
                if (k > 0) unstuffed += '\n';
                if (stuff && !line.empty() && line[0] == '.') {
                    ASSERT_EQ(line.substr(0, 2), "..");
                    unstuffed += line.substr(1);
                } else {
                    unstuffed += line;
                }
            }
            // Escapes are never cut, so "=" CR LF can only be a soft break.
            std::string joined;
            for (size_t i = 0; i < unstuffed.size();) {
                if (unstuffed.compare(i, 3, "=\r\n") == 0) {
                    i += 3;
                } else {
                    joined += unstuffed[i++];
                }
            }
            ASSERT_EQ(joined, encoded);
            if (!stuff) {
                ASSERT_EQ(DecodeQuotedPrintable(wrapped), DecodeQuotedPrintable(encoded));
            }
        }
    }
}

TEST(TransferData, DecodingAndEncoding) {
    struct Case {
        int32_t encoding;
        std::string data, decoded;
    };
    const Case decodeCases[] = {
        {teBase64, "YWJj", "abc"},
        {teUUEncode, "#8V%T", "cat"},
        {teUUEncode, "\"8V%T", "ca"},   // the count cuts the padding
        {teUUEncode, "`", ""},
        {teUUEncode, "", ""},
        // Classic encoders write a blank for 0: it is data, not a gap.
        {teUUEncode, "&86)C    ", "abc\0\0\0"s},
        {teUUEncode, "&    86)C", "\0\0\0abc"s},
        {teUUEncode, "&86)C", "abc\0\0\0"s},   // trailing blanks lost in transit still count
        {teAsIs, "line", "line\r\n"},
        {teQuotedPrintable, "a=3D", "a=\r\n"},
        {7, "x", "x\r\n"},
    };
    for (const auto& c : decodeCases) EXPECT_EQ(DecodeTransferData(c.encoding, c.data), c.decoded) << c.data;

    const Case encodeCases[] = {
        {teBase64, "ab", "YWI="},      // padded as Base64 pads, the data untouched
        {teBase64, "\xFF", "/w=="},
        {teQuotedPrintable, "a=\r\n", "a=3D=0D=0A"},
        {teAsIs, "x\r\n", "x\r\n"},
    };
    for (const auto& c : encodeCases) EXPECT_EQ(EncodeTransferData(c.encoding, c.data), c.decoded) << c.data;
}

TEST(HeaderWords, Encoding) {
    EXPECT_EQ(EncodeHeaderWord("\xC3\xA9", "", teBase64), "=?utf-8?B?w6k=?=");
    EXPECT_EQ(EncodeHeaderWord("a b?", "iso-8859-1", teQuotedPrintable), "=?iso-8859-1?Q?a_b=3F?=");
    EXPECT_EQ(EncodeHeaderWord("x", "", 5), "=?utf-8??x?=");
    EXPECT_EQ(EncodeHeaderIfNeeded("plain text", "", teBase64), "plain text");
    EXPECT_EQ(EncodeHeaderIfNeeded("\xE9", "iso-8859-1", teQuotedPrintable), "=?iso-8859-1?Q?=E9?=");
}

TEST(HeaderWords, Decoding) {
    struct Case {
        std::string text;
        int32_t mode;
        std::string expected;
    };
    const Case cases[] = {
        {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", hdUTF8, "ab"},
        {"=?utf-8?Q?a?=\r\n =?utf-8?q?b?=", hdUTF8, "ab"},
        {"=?utf-8?Q?a?=\r\n\t=?utf-8?Q?b?=", hdUTF8, "ab"},
        {"=?utf-8?Q?a?= and =?utf-8?Q?b?=", hdUTF8, "a and b"},
        {"x =?iso-8859-1?Q?=E9?=", hdUTF8, "x \xC3\xA9"},
        {"=?utf-8?Q?Hello_?= =?utf-8?Q?World?=", hdUTF8, "Hello World"},  // the encoded blank stays
        {"=?utf-8?Q?Hello_?=", hdUTF8, "Hello "},
        {"=?utf-8?Q?a=0D=0A?=", hdUTF8, "a"},
        {"=?utf-8?B?w6k=?= x", hdUTF8, "\xC3\xA9 x"},
        {"=?utf-8?b?w6k=?=", hdUTF8, "\xC3\xA9"},
        {"=?utf-8*en?Q?a?=", hdUTF8, "a"},
        {"=?utf-8?X?a_b?=", hdUTF8, "a_b"},
        {"Price =? =?utf-8?B?w6k=?=", hdUTF8, "Price =? \xC3\xA9"},  // a "=?" that starts no word stays
        {"=?utf-8?Q?unterminated", hdUTF8, "=?utf-8?Q?unterminated"},
        {"plain  \r\n", hdUTF8, "plain"},
        {"=?utf-8?B?w6k=?=", hdCodePage, "\xE9"},
        {"=?iso-8859-1?Q?=E9?=", hdRaw, "\xE9"},
        {"=??Q?=E9?=", hdRaw, "\xE9"},       // no charset: nothing converted
        {"=??Q?=E9?=", hdUTF8, " "},         // and in UTF-8 form what is not UTF-8 becomes a blank
        {"", hdUTF8, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeHeaderText(c.text, c.mode), c.expected) << c.text;

    // Plain text in the default charset, before and after the words.
    EXPECT_EQ(DecodeHeaderText("Caf\xE9 =?utf-8?Q?x?= \xE9t\xE9", hdUTF8, true, "iso-8859-1"),
              "Caf\xC3\xA9 x \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(DecodeHeaderText("Caf\xE9", hdCodePage, true, "iso-8859-1"), "Caf\xE9");
    EXPECT_EQ(DecodeHeaderText("Caf\xE9", hdUTF8, false, "iso-8859-1"), "Caf ");
}

} // namespace
} // namespace corvane
