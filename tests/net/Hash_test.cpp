#include "net/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "lib/Base64.h"
#include "net/ShaBlocks.h"
#include "platform/Exceptions.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::Hex;
using testing::RandomBytes;

std::string RawDigest(THashClass Class, std::string_view Text) {
    std::string d(static_cast<size_t>(Class->DigestKeySize), '\0');
    THash::CalcString(Class, d.data(), Text);
    return d;
}

TEST(Hash, PublishedVectors) {
    const std::string million(1000000, 'a');
    const std::string digits80 =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    struct Case {
        THashClass cls;
        std::string text;
        const char* hex;
    };
    const Case cases[] = {
        // RFC 1320
        {&THash_MD4::Class, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {&THash_MD4::Class, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {&THash_MD4::Class, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {&THash_MD4::Class, "message digest", "d9130a8164549fe818874806e1c7014b"},
        {&THash_MD4::Class, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {&THash_MD4::Class, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {&THash_MD4::Class, digits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
        // RIPEMD-160 (Dobbertin, Bosselaers, Preneel)
        {&THash_RipeMD160::Class, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {&THash_RipeMD160::Class, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {&THash_RipeMD160::Class, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {&THash_RipeMD160::Class, abc448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
        {&THash_RipeMD160::Class, digits80, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
        {&THash_RipeMD160::Class, million, "52783243c1697bdbe16d37f97f68f08325dc1528"},
        // FIPS 180 (the original SHA)
        {&THash_SHA::Class, "abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {&THash_SHA::Class, abc448, "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        // FIPS 180-1
        {&THash_SHA1::Class, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {&THash_SHA1::Class, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&THash_SHA1::Class, abc448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {&THash_SHA1::Class, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) EXPECT_EQ(Hex(RawDigest(c.cls, c.text)), c.hex) << c.cls->ClassName << " " << c.text.size();
}

TEST(Hash, AgreesWithOpenSSLOnEveryPaddingPathAndRandomLengths) {
    std::mt19937 rng(1320);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 20000);
    for (const size_t n : lengths) {
        const std::string msg = RandomBytes(rng, n);
        EXPECT_EQ(Hex(RawDigest(&THash_MD4::Class, msg)), Hex(testing::OpenSSLMD4(msg))) << n;
        EXPECT_EQ(Hex(RawDigest(&THash_RipeMD160::Class, msg)), Hex(testing::OpenSSLRipeMD160(msg))) << n;
        EXPECT_EQ(Hex(RawDigest(&THash_SHA1::Class, msg)), Hex(testing::OpenSSLSHA1(msg))) << n;
    }
}

TEST(Hash, PiecewiseCalcEqualsOneCall) {
    std::mt19937 rng(7);
    const std::string msg = RandomBytes(rng, 1000);
    for (THashClass cls : {&THash_MD4::Class, &THash_RipeMD160::Class, &THash_SHA::Class, &THash_SHA1::Class}) {
        const std::string whole = RawDigest(cls, msg);
        for (const int piece : {1, 63, 64, 65, 200}) {
            auto h = cls->Create();
            h->Init();
            for (size_t pos = 0; pos < msg.size(); pos += static_cast<size_t>(piece))
                h->Calc(msg.data() + pos, static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(piece), msg.size() - pos)));
            h->Calc(msg.data(), 0);   // nothing
            h->Calc(msg.data(), -5);  // nothing
            h->Done();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(h->DigestKey()), whole.size()), whole)
                << cls->ClassName << " piece " << piece;
        }
    }
}

TEST(Hash, ShaAndSha1DifferOnlyByTheirClass) {
    const std::string msg = "The quick brown fox";
    EXPECT_NE(RawDigest(&THash_SHA::Class, msg), RawDigest(&THash_SHA1::Class, msg));
    auto sha = THash_SHA::Class.Create();
    auto sha1 = THash_SHA1::Class.Create();
    EXPECT_STREQ(sha->ClassType()->ClassName, "THash_SHA");
    EXPECT_STREQ(sha1->ClassType()->ClassName, "THash_SHA1");
    EXPECT_EQ(THash_SHA1::Class.DigestKeySize, 20);
    EXPECT_EQ(THash_RipeMD160::Class.DigestKeySize, 20);
    EXPECT_EQ(THash_MD4::Class.DigestKeySize, 16);
}

TEST(Hash, DigestTextFormats) {
    auto md4 = THash_MD4::Class.Create();
    md4->Init();
    md4->Calc("abc", 3);
    md4->Done();
    EXPECT_EQ(md4->DigestText(16), "A448017AAF21D8525FC10AE87AA6729D");
    const std::string b64 = md4->DigestText(64);
    EXPECT_EQ(b64.size(), 24u);
    EXPECT_EQ(b64.substr(22), "==");
    EXPECT_EQ(md4->DigestText(0), b64);
    EXPECT_EQ(md4->DigestText(), b64);
    EXPECT_EQ(Base64Decode(b64), testing::Unhex("a448017aaf21d8525fc10ae87aa6729d"));
    EXPECT_EQ(Hex(md4->DigestText(2)), "a448017aaf21d8525fc10ae87aa6729d");

    const std::string sha1 = THash::CalcString(&THash_SHA1::Class, nullptr, "abc");
    EXPECT_EQ(sha1.size(), 28u);
    EXPECT_EQ(sha1.back(), '=');
    EXPECT_EQ(Base64Decode(sha1), testing::Unhex("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

TEST(Hash, ClassOperationsHashBuffersStreamsAndFiles) {
    const std::string text = "message digest";
    uint8_t digest[16] = {};
    const std::string b64 = THash::CalcBuffer(&THash_MD4::Class, digest, text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(digest), 16)), "d9130a8164549fe818874806e1c7014b");
    EXPECT_EQ(THash::CalcString(&THash_MD4::Class, nullptr, text), b64);

    TStringStream stream("xx" + text);
    stream.Seek(2, soBeginning);
    EXPECT_EQ(THash::CalcStream(&THash_MD4::Class, nullptr, stream, static_cast<int64_t>(text.size())), b64);
    stream.Seek(5, soBeginning);  // a negative size starts from the beginning
    EXPECT_EQ(THash::CalcStream(&THash_MD4::Class, nullptr, stream, -1),
              THash::CalcString(&THash_MD4::Class, nullptr, "xx" + text));
    stream.Seek(2, soBeginning);  // a size beyond the end hashes what is there
    EXPECT_EQ(THash::CalcStream(&THash_MD4::Class, nullptr, stream, 1000), b64);

    testing::TTempFolder folder;
    const std::string file = folder.AddFile("data.bin", text);
    std::memset(digest, 0, sizeof(digest));
    EXPECT_EQ(THash::CalcFile(&THash_MD4::Class, digest, file), b64);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(digest), 16)), "d9130a8164549fe818874806e1c7014b");
    EXPECT_THROW(THash::CalcFile(&THash_MD4::Class, nullptr, folder.Path() + "/missing.bin"), EFOpenError);
}

TEST(Hash, SelfTestsPassWithTheDigestsOfTheTestBlock) {
    const std::string block(reinterpret_cast<const char*>(HashSelfTestBlock), 32);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(THash_MD4::Class.TestVector), 16)),
              Hex(testing::OpenSSLMD4(block)));
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(THash_RipeMD160::Class.TestVector), 20)),
              Hex(testing::OpenSSLRipeMD160(block)));
    EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(THash_SHA1::Class.TestVector), 20)),
              Hex(testing::OpenSSLSHA1(block)));
    for (THashClass cls : {&THash_MD4::Class, &THash_RipeMD160::Class, &THash_SHA::Class, &THash_SHA1::Class})
        EXPECT_TRUE(THash::SelfTest(cls)) << cls->ClassName;
}

// The portable compression must match the one chosen for this processor,
// whichever it is.
TEST(Hash, PortableAndProcessorCompressionAgree) {
    std::mt19937 rng(180);
    const std::string data = RandomBytes(rng, 64 * 37);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    uint32_t a1[5] = {1, 2, 3, 4, 5}, b1[5] = {1, 2, 3, 4, 5};
    SHA1CompressBlocks(a1, p, 37);
    SHA1CompressBlocksPortable(b1, p, 37, true);
    EXPECT_EQ(0, std::memcmp(a1, b1, sizeof(a1)));
    uint32_t a2[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b2[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SHA256CompressBlocks(a2, p, 37);
    SHA256CompressBlocksPortable(b2, p, 37);
    EXPECT_EQ(0, std::memcmp(a2, b2, sizeof(a2)));
}

// The byte count is 64-bit: past 512 MiB the digest stays the standard one.
TEST(Hash, MessagesBeyond512MiBKeepTheStandardDigest) {
    const size_t chunk = size_t(1) << 20;
    const size_t chunks = 513;  // 2^29 + 1 MiB
    const std::string zeros(chunk, '\0');
    THash_SHA1 h;
    h.Init();
    SHA_CTX ref;
    SHA1_Init(&ref);
    for (size_t i = 0; i < chunks; ++i) {
        h.Calc(zeros.data(), static_cast<int32_t>(chunk));
        SHA1_Update(&ref, zeros.data(), chunk);
    }
    h.Calc("x", 1);
    SHA1_Update(&ref, "x", 1);
    h.Done();
    unsigned char expected[20];
    SHA1_Final(expected, &ref);
    EXPECT_EQ(0, std::memcmp(h.DigestKey(), expected, 20));
}

} // namespace
} // namespace corvane
