/*
 * Checks the MD5, SHA-1, SHA-256 and HMAC routines, and the SyncML and HTTP Digest credentials
 * built on them. Known digests are checked first, then seeded random inputs are compared with
 * OpenSSL. The SyncML test and the session and integrity forms rebuild their expected values from
 * OpenSSL's MD5 instead of calling the routines under test. Results come in different forms, raw
 * bytes from some functions and hexadecimal or Base64 text from others, so a comparison has to
 * bring both sides to the same form first.
 */
#include "net/DigestUnit.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NetTestSupport.h"

namespace corvane {
namespace {

using testing::Hex;
using testing::RandomBytes;
using testing::Unhex;

TEST(DigestRoutines, PublishedVectorsInRawAndHexForm) {
    // At 56 bytes the padding byte and the 8-byte length no longer fit in the same 64-byte block
    // (56 + 1 + 8 = 65), so a second block is needed.
    const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    struct Case {
        // The flag picks the form of the result: false for raw bytes, true for lowercase
        // hexadecimal text.
        std::string (*fn)(std::string_view, bool);
        std::string text;
        const char* hex;
    };
    const Case cases[] = {
        // RFC 1321
        {MD5String, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {MD5String, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {MD5String, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {MD5String, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {MD5String, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {MD5String, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {MD5String, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180
        {SHA1String, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {SHA1String, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {SHA1String, abc448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {SHA256String, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {SHA256String, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {SHA256String, abc448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {SHA256String, std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        const std::string raw = c.fn(c.text, false);
        EXPECT_EQ(raw.size() * 2, std::string(c.hex).size()) << c.text;
        EXPECT_EQ(Hex(raw), c.hex) << c.text;
        EXPECT_EQ(c.fn(c.text, true), c.hex) << c.text;
    }
    // A null pointer is accepted when the length is 0 and gives the digest of the empty text.
    EXPECT_EQ(MD5Buffer(nullptr, 0, true), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MD5Buffer("abc", 3, true), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DigestRoutines, AgreeWithOpenSSLOnRandomInputs) {
    // The fixed seed gives the same inputs on every run, so a failing length can be reproduced.
    std::mt19937 rng(1321);
    std::vector<size_t> lengths;
    // Lengths 0 to 130 cross the 64-byte block twice, along with the points where padding spills
    // into another block, 55 to 56 and 119 to 120.
    for (size_t n = 0; n <= 130; ++n) lengths.push_back(n);
    for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 100000);
    for (const size_t n : lengths) {
        const std::string msg = RandomBytes(rng, n);
        EXPECT_EQ(MD5String(msg, false), testing::OpenSSLMD5(msg)) << n;
        EXPECT_EQ(MD5Buffer(msg.data(), static_cast<uint32_t>(n), false), testing::OpenSSLMD5(msg)) << n;
        EXPECT_EQ(SHA1String(msg, false), testing::OpenSSLSHA1(msg)) << n;
        EXPECT_EQ(SHA256String(msg, false), testing::OpenSSLSHA256(msg)) << n;
        EXPECT_EQ(SHA256String(msg, true), Hex(testing::OpenSSLSHA256(msg))) << n;
    }
}

TEST(DigestRoutines, StepwiseContextsEqualOneShotDigests) {
    std::mt19937 rng(5);
    const std::string msg = RandomBytes(rng, 3000);
    // Pieces below, at and above the 64-byte block make the contexts carry partial blocks between
    // calls; 1000 also covers several blocks in one call.
    for (const size_t piece : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65), size_t(1000)}) {
        TMD5Context md5;
        MD5Init(md5);
        TSHA256Context sha;
        SHA256Init(sha);
        for (size_t pos = 0; pos < msg.size(); pos += piece) {
            // The last piece may be short: with 65, 46 pieces cover 2990 bytes and 10 remain.
            const size_t n = std::min(piece, msg.size() - pos);
            MD5Update(md5, msg.data() + pos, static_cast<uint32_t>(n));
            SHA256Update(sha, msg.data() + pos, n);
        }
        uint8_t d[16];
        MD5Final(md5, d);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 16), testing::OpenSSLMD5(msg)) << piece;
        EXPECT_EQ(SHA256Final(sha), testing::OpenSSLSHA256(msg)) << piece;
        // MD5Final leaves nothing of the message behind.
        const TMD5Context zero{};
        // Compares the whole struct, so every field must be zero, not just the digest state.
        EXPECT_EQ(0, std::memcmp(&md5, &zero, sizeof(zero)));
    }
}

TEST(DigestRoutines, HmacPublishedVectors) {
    // Both keys are longer than the 64-byte block, so HMAC uses their digest as the key.
    const std::string aa80(80, '\xaa'), aa131(131, '\xaa');
    std::string key25;
    for (int i = 1; i <= 25; ++i) key25 += static_cast<char>(i);
    struct Case {
        std::string key, data;
        const char* md5;     // RFC 2202
        const char* sha256;  // RFC 4231 (empty: no such case there)
    };
    const Case cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d", ""},
        {std::string(20, '\x0b'), "Hi There", "",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6", ""},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "",
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79",
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {aa80, "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", ""},
        {aa80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e", ""},
        {aa131, "Test Using Larger Than Block-Size Key - Hash Key First", "",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {aa131,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
         "to be hashed before being used by the HMAC algorithm.",
         "", "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        if (*c.md5) {
            EXPECT_EQ(HMACMD5(c.key, c.data), c.md5) << c.data;
        }
        if (*c.sha256) {
            // HMACSHA256 returns raw bytes and needs Hex, whereas HMACMD5 already returns
            // hexadecimal text.
            EXPECT_EQ(Hex(HMACSHA256(c.key, c.data)), c.sha256) << c.data;
        }
    }
}

// Returns raw bytes. The 64-byte buffer holds the longest digest OpenSSL produces, and len gives
// the part used, 16 for MD5 or 32 for SHA-256. The length goes to the string because a digest may
// contain zero bytes.
std::string OpenSSLHmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[64];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), testing::U(data), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

// Keys of every length around the 64-byte block, where the key is used as it
// is up to 64 bytes and by its digest beyond.
TEST(DigestRoutines, HmacAgreesWithOpenSSLForEveryKeyLength) {
    std::mt19937 rng(2104);
    for (size_t keyLen = 0; keyLen <= 140; ++keyLen) {
        const std::string key = RandomBytes(rng, keyLen);
        const std::string msg = RandomBytes(rng, rng() % 300);
        EXPECT_EQ(HMACMD5(key, msg), Hex(OpenSSLHmac(EVP_md5(), key, msg))) << keyLen;
        EXPECT_EQ(HMACSHA256(key, msg), OpenSSLHmac(EVP_sha256(), key, msg)) << keyLen;
    }
    // A 64-character hexadecimal key counts as 64 key bytes.
    const std::string hexKey = Hex(RandomBytes(rng, 32));
    ASSERT_EQ(hexKey.size(), 64u);
    // Decoding the text would give a 32-byte key and another result; taken as it is, it exactly
    // fills the block and is not hashed first.
    EXPECT_EQ(HMACSHA256(hexKey, "example.org"), OpenSSLHmac(EVP_sha256(), hexKey, "example.org"));
}

TEST(DigestRoutines, SyncMLCredential) {
    // b = Base64(MD5("Bruce2:OhBehave")), then MD5(b ":" nonce).
    unsigned char b64[32];
    const std::string inner = testing::OpenSSLMD5("Bruce2:OhBehave");
    // 16 bytes encode to 24 characters plus the terminating zero that EVP_EncodeBlock writes; n
    // excludes that zero.
    const int n = EVP_EncodeBlock(b64, testing::U(inner), static_cast<int>(inner.size()));
    const std::string expected =
        testing::OpenSSLMD5(std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + ":Nonce");
    EXPECT_EQ(SyncMLMD5Digest("Bruce2", "Nonce", "OhBehave", false), expected);
    const std::string text = SyncMLMD5Digest("Bruce2", "Nonce", "OhBehave", true);
    ASSERT_EQ(text.size(), 24u);
    // 16 bytes are five groups of three and one byte over, so the last group ends in two padding
    // signs.
    EXPECT_EQ(text.substr(22), "==");
    unsigned char decoded[24];
    EXPECT_EQ(EVP_DecodeBlock(decoded, testing::U(text), 24), 18);  // 16 bytes plus the padding
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), 16), expected);
}

// The digest as hexadecimal text, the form in which the formulas below nest one hash inside
// another.
std::string H(std::string_view s) { return Hex(testing::OpenSSLMD5(s)); }

TEST(DigestRoutines, DigestResponseOfRfc2617) {
    // The password comes first, before user and realm; the last argument is the request body,
    // empty for this GET.
    EXPECT_EQ(CalcDigestResponse("Circle Of Life", "Mufasa", "testrealm@host.com",
                                 "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001", "auth",
                                 "/dir/index.html", "MD5", "GET", ""),
              "6629fae49393a05397450978507c4ef1");
}

// md5-sess and auth-int, in any letter case, against the RFC 2617 formulas.
TEST(DigestRoutines, DigestResponseSessionAndIntegrityForms) {
    const std::string user = "u", realm = "r", pass = "p", nonce = "n0", cnonce = "c0", nc = "00000002";
    const std::string uri = "/x", method = "POST", body = "payload";
    // The inner digest goes in as raw bytes, not through H(); with hexadecimal text here the
    // session results would differ.
    const std::string sessA1 = testing::OpenSSLMD5(user + ":" + realm + ":" + pass) + ":" + nonce + ":" + cnonce;
    const std::string plainA1 = user + ":" + realm + ":" + pass;
    const std::string intA2 = method + ":" + uri + ":" + H(body);
    const std::string authA2 = method + ":" + uri;
    // qop enters the hash as the caller wrote it, so AUTH-INT selects the same form as auth-int
    // but yields another digest.
    const auto full = [&](const std::string& a1, const std::string& qop, const std::string& a2) {
        return H(H(a1) + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + H(a2));
    };
    struct Case {
        const char* algorithm;
        const char* qop;
        std::string expected;
    };
    // The row with an empty algorithm expects the plain MD5 form.
    const Case cases[] = {
        {"md5-sess", "auth", full(sessA1, "auth", authA2)},
        {"MD5-Sess", "auth", full(sessA1, "auth", authA2)},
        {"MD5", "auth-int", full(plainA1, "auth-int", intA2)},
        {"", "AUTH-INT", full(plainA1, "AUTH-INT", intA2)},
        {"md5-SESS", "Auth-Int", full(sessA1, "Auth-Int", intA2)},
        // An empty qop gives the RFC 2069 form.
        {"MD5", "", H(H(plainA1) + ":" + nonce + ":" + H(authA2))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CalcDigestResponse(pass, user, realm, nonce, cnonce, nc, c.qop, uri, c.algorithm, method, body),
                  c.expected)
            << c.algorithm << " " << c.qop;
}

TEST(DigestRoutines, SecretsEqualComparesWholeTexts) {
    EXPECT_TRUE(SecretsEqual("", ""));
    // The explicit length keeps the zero byte and what follows; without it the string would stop
    // at a.
    EXPECT_TRUE(SecretsEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(SecretsEqual("abc", "abd"));
    EXPECT_FALSE(SecretsEqual("abc", "ab"));
    EXPECT_FALSE(SecretsEqual("", "a"));
    // The texts differ only after the zero byte, so a comparison that stopped there would wrongly
    // call them equal.
    EXPECT_FALSE(SecretsEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

} // namespace
} // namespace corvane
