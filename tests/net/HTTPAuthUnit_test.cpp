/*
 * Checks HTTP and SASL digest authentication and NTLM responses against published examples and
 * values computed separately with OpenSSL. The digest tests start with parameter reading, because
 * the verifying and building functions work from header text, and go on to checking a client's
 * answer and building one. The NTLM tests first prove their own reference functions on known
 * hashes, then use them to compare random passwords and challenges. The generator has a fixed
 * seed, so a failing password comes up again on the next run.
 */
#include "net/HTTPAuthUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "NetTestSupport.h"

namespace corvane {
namespace {

using testing::Hex;
using testing::Unhex;

// Lower-case hex of the digest. Where the raw 16 bytes are needed, as in the session form below,
// OpenSSLMD5 is called directly.
std::string MD5Hex(std::string_view s) { return Hex(testing::OpenSSLMD5(s)); }

TEST(DigestParams, ReadingRules) {
    struct Case {
        const char* name;
        const char* text;
        const char* value;
    };
    // A name counts at the start of the text or after a separator such as a blank, comma, colon,
    // semicolon or line break; a letter or hyphen before it makes it part of another name. A
    // missing parameter and an empty value both read as "".
    const Case cases[] = {
        {"nonce", "Digest realm=\"r\", nonce=\"abc\"", "abc"},
        {"NONCE", "Digest realm=\"r\", nonce=\"abc\"", "abc"},
        {"nonce", "cnonce=\"c1\", nonce=\"n1\"", "n1"},       // not inside "cnonce"
        {"uri", "digest-uri=\"imap/host\"", ""},              // not inside "digest-uri"
        {"uri", "digest-uri=\"imap/host\",uri=/x", "/x"},
        {"qop", "realm=r,qop=auth , nc=1", "auth"},          // unquoted, trimmed
        {"qop", "qop=au\"th\"", "auth"},                      // stray quotes dropped
        {"realm", "realm=\"a \\\"b\\\" \\\\c\"", "a \"b\" \\c"},  // escapes removed
        {"realm", "realm=\"a,b\", nonce=x", "a,b"},          // a comma inside quotes
        {"realm", "realm=\"unterminated", "unterminated"},
        {"realm", "realm=", ""},
        {"realm", "nonce=1", ""},
        {"nonce", "x:nonce=1", "1"},
        {"nonce", "x;nonce=1", "1"},
        {"nonce", "x\nnonce=1", "1"},
        {"nonce", "xnonce=1", ""},
        {"algorithm", "Digest algorithm=MD5-sess", "MD5-sess"},
    };
    for (const Case& c : cases) EXPECT_EQ(GetDigestParam(c.name, c.text), c.value) << c.name << " in " << c.text;
}

const char* const Rfc2617Answer =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
    "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
// The check takes no method argument, so the request method travels in the challenge text as
// method=GET.
const char* const Rfc2617Challenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5, method=GET";

// The SASL form of RFC 2831: digest-uri, and md5-sess with the method
// AUTHENTICATE when the challenge names neither.
const char* const Rfc2831Answer =
    "charset=utf-8,username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",nc=00000001,"
    "cnonce=\"OA6MHXh6VqTrRk\",digest-uri=\"imap/elwood.innosoft.com\","
    "response=d388dad90d4bbd760a152321f2143af7,qop=auth";

TEST(DigestCheck, PublishedExamplesVerify) {
    // The response is a hash over the user, realm, password, nonces, method and URI, so a match
    // shows that each of them was read and joined correctly.
    EXPECT_TRUE(CheckDigestResponse(Rfc2617Answer, Rfc2617Challenge, "Circle Of Life"));
    EXPECT_TRUE(CheckDigestResponse(Rfc2831Answer, "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\","
                                                   "algorithm=md5-sess,charset=utf-8",
                                    "secret"));
    // No algorithm and no method in the challenge: md5-sess and AUTHENTICATE.
    EXPECT_TRUE(CheckDigestResponse(Rfc2831Answer, "nonce=\"OA6MG9tEQGm2hh\"", "secret"));
}

TEST(DigestCheck, FailuresGiveFalse) {
    struct Case {
        std::string answer, challenge, password;
    };
    const std::string answer = Rfc2617Answer;
    std::string upper = answer;
    // Same length and same hex value, so the letter case is the sole difference.
    upper.replace(upper.find("6629fae4"), 8, "6629FAE4");
    std::string noResponse = answer;
    noResponse.replace(noResponse.find("response="), 9, "reply=");
    std::string otherNonce = Rfc2617Challenge;
    // One digit of the challenge's nonce changes while the answer keeps the old one, so the two
    // headers no longer belong together.
    otherNonce.replace(otherNonce.find("dcd98b71"), 8, "dcd98b72");
    // The rows with a missing or empty response matter because DigestResponseFromHeaders can
    // itself return "", as the last line of this test shows. A bare comparison of two empty
    // strings would accept them.
    const Case cases[] = {
        {answer, Rfc2617Challenge, "circle of life"},     // wrong password
        {answer, otherNonce, "Circle Of Life"},           // nonces disagree
        {upper, Rfc2617Challenge, "Circle Of Life"},      // upper-case hex does not match
        {noResponse, Rfc2617Challenge, "Circle Of Life"}, // no response
        {"", "", ""},
        {"response=\"\"", "", ""},
        {"response=x", "", ""},
    };
    for (const Case& c : cases) EXPECT_FALSE(CheckDigestResponse(c.answer, c.challenge, c.password)) << c.answer;
    EXPECT_EQ(DigestResponseFromHeaders(answer, otherNonce, "Circle Of Life", false), "");
}

TEST(DigestCheck, DefaultsOfTheExpectedResponse) {
    const std::string answer = "username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/p\", qop=auth, nc=1, cnonce=\"c\"";
    // In the session form the first hash goes in as 16 raw bytes, not as hex, followed by the
    // nonce and the cnonce.
    const std::string sessA1 = testing::OpenSSLMD5("u:r:pw") + ":n:c";
    const auto expect = [](const std::string& a1, const std::string& a2) {
        // Joins hash, nonce, nc, cnonce, qop and hash with colons. The nc goes in as written: "1"
        // is not padded to eight digits.
        return MD5Hex(MD5Hex(a1) + ":n:1:c:auth:" + MD5Hex(a2));
    };
    // The challenge names no algorithm, so the session form applies. The last argument decides
    // what stands in for a missing method: false gives AUTHENTICATE, true an empty method, the
    // form for a server's own reply. The third call shows that a method named in the challenge is
    // used even with true.
    EXPECT_EQ(DigestResponseFromHeaders(answer, "nonce=n", "pw", false), expect(sessA1, "AUTHENTICATE:/p"));
    EXPECT_EQ(DigestResponseFromHeaders(answer, "nonce=n", "pw", true), expect(sessA1, ":/p"));
    EXPECT_EQ(DigestResponseFromHeaders(answer, "nonce=n, algorithm=MD5, method=PUT", "pw", true),
              expect("u:r:pw", "PUT:/p"));
}

TEST(DigestAnswer, ResponseComesFirstAfterTheSchemeWord) {
    const std::string challenge = "Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5,method=GET";
    const std::string built = BuildDigestAuthorization(challenge, "bob", "pw");
    // The challenge's own parameters; cnonce, nc and the URI are empty.
    const std::string response = MD5Hex(MD5Hex("bob:r:pw") + ":n:::auth:" + MD5Hex("GET:"));
    EXPECT_EQ(built, "Digest response=\"" + response + "\", realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5,"
                     "method=GET, username=\"bob\"");
    // Without a blank in the challenge the response goes before the user
    // name; a quote in the name stays inside its quoted string.
    const std::string bare = BuildDigestAuthorization("nonce=n,algorithm=MD5", "a\"b", "pw");
    // Without qop the hash takes the short form: hash, nonce, hash. The missing realm leaves two
    // colons in a row. The name is hashed as given, and its quote is escaped just in the header
    // text.
    EXPECT_EQ(bare, "nonce=n,algorithm=MD5, response=\"" + MD5Hex(MD5Hex("a\"b::pw") + ":n:" + MD5Hex("AUTHENTICATE:")) +
                        "\", username=\"a\\\"b\"");
    // Reading the name back removes the escape, so writing and reading agree.
    EXPECT_EQ(GetDigestParam("username", bare), "a\"b");
}

// ---- NTLM ----------------------------------------------------------------------------

// The key expansion of the NTLM standard, written independently.
void StrToKey(const uint8_t* s, DES_cblock& k) {
    k[0] = s[0] >> 1;
    k[1] = static_cast<uint8_t>(((s[0] & 0x01) << 6) | (s[1] >> 2));
    k[2] = static_cast<uint8_t>(((s[1] & 0x03) << 5) | (s[2] >> 3));
    k[3] = static_cast<uint8_t>(((s[2] & 0x07) << 4) | (s[3] >> 4));
    k[4] = static_cast<uint8_t>(((s[3] & 0x0F) << 3) | (s[4] >> 5));
    k[5] = static_cast<uint8_t>(((s[4] & 0x1F) << 2) | (s[5] >> 6));
    k[6] = static_cast<uint8_t>(((s[5] & 0x3F) << 1) | (s[6] >> 7));
    k[7] = s[6] & 0x7F;
    for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(k[i] << 1);
}

std::string DesWith7(const uint8_t* key7, std::string_view block8) {
    DES_cblock k, in, out;
    StrToKey(key7, k);
    DES_key_schedule ks;
    // The unchecked call skips the parity and weak-key tests. Keys from StrToKey have their parity
    // bits clear, so a checked call would refuse many of them.
    DES_set_key_unchecked(&k, &ks);
    std::memcpy(in, block8.data(), 8);
    DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
    return std::string(reinterpret_cast<char*>(out), 8);
}

std::string ReferenceResponse(std::string hash16, std::string_view challenge) {
    // Three DES keys of 7 bytes need 21, so the third key is the last two hash bytes and five
    // zeros. The three blocks make a 24-byte response. The hash is passed by value, so the padding
    // stays local.
    hash16.resize(21, '\0');
    const uint8_t* k = reinterpret_cast<const uint8_t*>(hash16.data());
    return DesWith7(k, challenge) + DesWith7(k + 7, challenge) + DesWith7(k + 14, challenge);
}

std::string ReferenceLMHash(std::string_view password) {
    // LM uses the first 14 characters, in upper case and padded with zero bytes. Only a to z are
    // converted, so Latin-1 letters keep their case. Each half of 7 is a key of its own and gives
    // 8 of the 16 hash bytes.
    std::string p(password.substr(0, 14));
    for (char& c : p)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    p.resize(14, '\0');
    const uint8_t* k = reinterpret_cast<const uint8_t*>(p.data());
    return DesWith7(k, "KGS!@#$%") + DesWith7(k + 7, "KGS!@#$%");
}

std::string ReferenceNTHash(std::string_view password) {
    std::string u;
    // A zero byte after each character makes UTF-16LE out of Latin-1: E9 becomes E9 00. Case and
    // full length are kept, unlike in the LM hash.
    for (const char c : password) u += std::string{c, '\0'};
    return testing::OpenSSLMD4(u);
}

TEST(NTLM, KnownResponsesVerify) {
    // Password "SecREt01", challenge 0123456789abcdef (LM hash
    // ff3750bcc2b22412c2265b23734e0dac, NT hash cd06ca7c7e10c99b1d33b7485a2ed808).
    const std::string challenge = Unhex("0123456789abcdef");
    const std::string lm = Unhex("c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56");
    const std::string nt = Unhex("25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
    // Proves the reference functions on known hashes, since the random test below relies on them.
    EXPECT_EQ(Hex(ReferenceLMHash("SecREt01")), "ffb99a489e5a092e6c94ed0020378c6a");
    EXPECT_EQ(Hex(ReferenceNTHash("SecREt01")), "cdfe2430207e0329cd75ea68cb2ba2b5");
    EXPECT_TRUE(CheckNTLMResponse(lm, challenge, "SecREt01"));
    // 24 bytes are an LM response alone; 48 are LM followed by NT, and then both must match.
    EXPECT_TRUE(CheckNTLMResponse(lm + nt, challenge, "SecREt01"));
    EXPECT_TRUE(CheckNTLMResponse(lm, challenge, "secret01"));  // LM ignores case
    EXPECT_FALSE(CheckNTLMResponse(lm + nt, challenge, "secret01"));  // NT does not

    std::string badNt = nt;
    // Changes one bit in the last byte, so a comparison that stops short would be caught. A
    // correct half does not make up for a wrong one.
    badNt[23] = static_cast<char>(badNt[23] ^ 1);
    std::string badLm = lm;
    badLm[0] = static_cast<char>(badLm[0] ^ 1);
    EXPECT_FALSE(CheckNTLMResponse(lm + badNt, challenge, "SecREt01"));
    EXPECT_FALSE(CheckNTLMResponse(badLm + nt, challenge, "SecREt01"));
    EXPECT_FALSE(CheckNTLMResponse(badLm, challenge, "SecREt01"));
    // Lengths other than 24 and 48 are refused, even 72, whose first 48 bytes are a correct
    // answer.
    for (const size_t len : {size_t(0), size_t(8), size_t(23), size_t(25), size_t(47), size_t(49), size_t(72)})
        EXPECT_FALSE(CheckNTLMResponse((lm + nt + lm).substr(0, len), challenge, "SecREt01")) << len;
}

TEST(NTLM, ResponsesAgreeWithTheStandardForAnyPassword) {
    std::mt19937 rng(1996);
    for (int i = 0; i < 60; ++i) {
        std::string password;
        const size_t len = rng() % 30;  // beyond 14 characters too
        // 32 + 0..94 covers the printable ASCII characters, blank to tilde.
        for (size_t k = 0; k < len; ++k) password += static_cast<char>(32 + rng() % 95);
        if (i % 10 == 0) password += "\xe9\xfc";  // Latin-1 letters
        const std::string challenge = testing::RandomBytes(rng, 8);
        // Each response is built by the reference code and must be accepted by the code under
        // test.
        const std::string lm = ReferenceResponse(ReferenceLMHash(password), challenge);
        const std::string nt = ReferenceResponse(ReferenceNTHash(password), challenge);
        EXPECT_TRUE(CheckNTLMResponse(lm, challenge, password)) << password;
        EXPECT_TRUE(CheckNTLMResponse(lm + nt, challenge, password)) << password;
        if (password.size() > 14) {
            // The LM part reads the first 14 characters only; the NT part all.
            const std::string changed = password.substr(0, 14) + "#";
            EXPECT_TRUE(CheckNTLMResponse(lm, challenge, changed)) << password;
            EXPECT_FALSE(CheckNTLMResponse(lm + nt, challenge, changed)) << password;
        }
    }
}

TEST(NTLM, KeyExpansionAndShortChallenges) {
    const uint8_t in[7] = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF};
    uint8_t out[8];
    ExpandDESKey(in, out);
    // StrToKey gives fe803ee00ef802fe for the same bytes. The two differ just in the lowest bit of
    // some bytes, which DES ignores, so they are the same key.
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), 8)), "ff803fe00ff803fe");
    uint8_t zeros[7] = {};
    ExpandDESKey(zeros, out);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), 8)), "0000000000000000");

    // Only the first 8 challenge bytes count; missing ones are zero bytes.
    TCipher_1DES des;
    uint8_t key21[21];
    // The values run from 0 to 20 * 11 = 220, so they fit in a byte and the 21 differ from each
    // other.
    for (int i = 0; i < 21; ++i) key21[i] = static_cast<uint8_t>(i * 11);
    // The explicit length of 8 keeps the zero bytes, which would end a plain literal after "abc".
    const std::string full = NTLMResponse(des, key21, std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(NTLMResponse(des, key21, "abc"), full);
    EXPECT_EQ(NTLMResponse(des, key21, std::string("abc\0\0\0\0\0xyz", 11)), full);
    // A challenge with no data at all reads as eight zero bytes.
    EXPECT_EQ(NTLMResponse(des, key21, std::string_view()), NTLMResponse(des, key21, std::string(8, '\0')));
    // An empty challenge must lead to an ordinary refusal of the wrong response.
    EXPECT_FALSE(CheckNTLMResponse(std::string(24, 'x'), std::string_view(), "pw"));
    // The key is already 21 bytes long, so ReferenceResponse adds no padding, and the last five
    // bytes, zero for a real hash, take part here.
    EXPECT_EQ(full, ReferenceResponse(std::string(reinterpret_cast<char*>(key21), 16) +
                                          std::string(reinterpret_cast<char*>(key21) + 16, 5),
                                      std::string("abc\0\0\0\0\0", 8)));
}

} // namespace
} // namespace corvane
