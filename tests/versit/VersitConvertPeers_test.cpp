// libytnef decodes the same compressed-RTF streams as we do: the format's
// published examples and random RTF packed by the test packer. Two faults
// of libytnef shape the corpus: its copy of the dictionary holds LF CR where
// the format has CR LF (so the random texts hold no line breaks, and the
// published stream that copies those two bytes is compared with them
// swapped), and it loses uncompressed ("MELA") streams, which it is not
// given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern "C" {
#include <ytnef.h>
}

#include "support/LZFuPacker.h"
#include "versit/VersitConvertUnit.h"

namespace corvane {
namespace {

std::string YtnefDecompress(const std::string& Stream) {
    std::string Copy = Stream;
    variableLength V;
    V.data = reinterpret_cast<BYTE*>(Copy.data());
    V.size = static_cast<int>(Copy.size());
    int Size = 0;
    BYTE* Out = DecompressRTF(&V, &Size);
    if (!Out) return {};
    std::string Result(reinterpret_cast<char*>(Out), static_cast<size_t>(Size));
    free(Out);
    return Result;
}

std::string Bytes(std::initializer_list<int> List) {
    std::string S;
    for (int B : List) S.push_back(static_cast<char>(B));
    return S;
}

TEST(CompressedRTFPeers, LibytnefDecodesTheSameBytes) {
    const std::string Published =
        Bytes({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7,
               0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20,
               0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f,
               0xa0});
    std::string Swapped = DecompressRTF(Published);
    ASSERT_EQ(Swapped.substr(Swapped.size() - 2), "\r\n");
    Swapped.replace(Swapped.size() - 2, 2, "\n\r");
    EXPECT_EQ(YtnefDecompress(Published), Swapped);

    std::vector<std::string> Streams = {
        Bytes({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b, 0x51,
               0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0}),
    };
    // Random RTF of growing size, words and control words drawn from a small
    // vocabulary so that references of every length and distance occur.
    static const char* const Words[] = {"\\par ", "\\b ", "\\b0 ", "{", "}", "hello ", "world ", "\\'e9",
                                        "x", "yy", "\\tab ", "Arial", "\\fs20 "};
    uint32_t Seed = 12345;
    for (size_t Length : {1, 50, 700, 5000, 12000}) {
        std::string Raw = "{\\rtf1\\ansi ";
        while (Raw.size() < Length) {
            Seed = Seed * 1103515245 + 12345;
            Raw += Words[(Seed >> 16) % (sizeof(Words) / sizeof(Words[0]))];
        }
        Raw += "}";
        Streams.push_back(testing::PackLZFu(Raw));
        EXPECT_EQ(DecompressRTF(Streams.back()), Raw) << Length;
    }
    for (size_t I = 0; I < Streams.size(); ++I) {
        const std::string Ours = DecompressRTF(Streams[I]);
        EXPECT_FALSE(Ours.empty()) << I;
        EXPECT_EQ(Ours, YtnefDecompress(Streams[I])) << I;
    }
}

}  // namespace
}  // namespace corvane
