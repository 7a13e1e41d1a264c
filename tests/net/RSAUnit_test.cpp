#include "net/RSAUnit.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "NetTestSupport.h"
#include "lib/Base64.h"
#include "net/BigLimbs.h"
#include "net/FGIntRSA.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::Hex;

struct RsaFree {
    void operator()(RSA* r) const { RSA_free(r); }
};
using Rsa = std::unique_ptr<RSA, RsaFree>;

// Generated keys of a few sizes, moduli that are not whole multiples of 64
// bits among them; made once for the whole suite.
class RSAKeys : public ::testing::Test {
protected:
    static std::map<int, Rsa>& Keys() {
        static std::map<int, Rsa> keys;
        return keys;
    }
    static void SetUpTestSuite() {
        for (const int bits : {512, 1000, 1030, 2048}) {
            Rsa rsa(RSA_new());
            BIGNUM* e = BN_new();
            BN_set_word(e, 65537);
            ASSERT_EQ(RSA_generate_key_ex(rsa.get(), bits, e, nullptr), 1);
            BN_free(e);
            Keys()[bits] = std::move(rsa);
        }
    }
    static RSA* Key(int bits) { return Keys().at(bits).get(); }

    static std::string Pem(RSA* rsa) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_RSAPrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<size_t>(len));
        BIO_free(bio);
        return pem;
    }
    static std::string Der(RSA* rsa) {
        unsigned char* der = nullptr;
        const int len = i2d_RSAPrivateKey(rsa, &der);
        std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        return s;
    }
    static std::string Bytes(const BIGNUM* b) {
        std::string s(static_cast<size_t>(BN_num_bytes(b)), '\0');
        BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
        return s;
    }
    static std::string Bytes(const TFGInt& x) {
        std::string s;
        FormatByteString(x, s);
        return s;
    }
    // The raw private operation of OpenSSL without its leading zero bytes.
    static std::string Reference(RSA* rsa, const std::string& input) {
        const size_t n = static_cast<size_t>(RSA_size(rsa));
        std::string padded(n - input.size(), '\0');
        padded += input;
        std::string out(n, '\0');
        EXPECT_EQ(RSA_private_encrypt(static_cast<int>(n), testing::U(padded),
                                      reinterpret_cast<unsigned char*>(out.data()), rsa, RSA_NO_PADDING),
                  static_cast<int>(n));
        const size_t first = out.find_first_not_of('\0');
        return first == std::string::npos ? std::string(1, '\0') : out.substr(first);
    }
};

TEST_F(RSAKeys, LoadsEveryFieldAndTheBitSizeOfTheModulus) {
    for (const int bits : {512, 1000, 1030, 2048}) {
        RSA* rsa = Key(bits);
        TRSAKey key;
        ASSERT_TRUE(LoadRSAPrivateKey(Pem(rsa), key, true, false)) << bits;
        EXPECT_EQ(key.Bits, RSA_bits(rsa)) << bits;
        EXPECT_EQ(key.Bits, bits);
        EXPECT_EQ(Bytes(key.n), Bytes(RSA_get0_n(rsa)));
        EXPECT_EQ(Bytes(key.e), Bytes(RSA_get0_e(rsa)));
        EXPECT_EQ(Bytes(key.d), Bytes(RSA_get0_d(rsa)));
        EXPECT_EQ(Bytes(key.p), Bytes(RSA_get0_p(rsa)));
        EXPECT_EQ(Bytes(key.q), Bytes(RSA_get0_q(rsa)));
        EXPECT_EQ(Bytes(key.dp), Bytes(RSA_get0_dmp1(rsa)));
        EXPECT_EQ(Bytes(key.dq), Bytes(RSA_get0_dmq1(rsa)));
        EXPECT_EQ(Bytes(key.qp), Bytes(RSA_get0_iqmp(rsa)));
        EXPECT_TRUE(ClearRSAKey(key));
        EXPECT_TRUE(key.n.Number.empty());
        EXPECT_EQ(key.Bits, 0);
    }
}

TEST_F(RSAKeys, PrivateOperationAgreesWithOpenSSLInBothForms) {
    std::mt19937 rng(8017);
    for (const int bits : {512, 1000, 1030, 2048}) {
        RSA* rsa = Key(bits);
        TRSAKey key;
        ASSERT_TRUE(LoadRSAPrivateKey(Pem(rsa), key, true, false));
        const TFGInt none;
        for (int i = 0; i < 6; ++i) {
            // Random inputs below the modulus, short ones among them.
            std::string input = testing::RandomBytes(rng, i == 0 ? 1 : static_cast<size_t>(bits / 8 - 1));
            if (i == 1) input = std::string(1, '\0');
            const std::string expected = Reference(rsa, input);
            std::string both, withD, crt, whole;
            RSAPrivateKeyOperation(input, key.d, key.n, key.dp, key.dq, key.p, key.q, both);
            RSAPrivateKeyOperation(input, key.d, key.n, none, none, none, none, withD);
            RSAPrivateKeyOperation(input, none, key.n, key.dp, key.dq, key.p, key.q, crt);
            RSAPrivateKeyOperation(input, key, whole);
            EXPECT_EQ(Hex(both), Hex(expected)) << bits;
            EXPECT_EQ(Hex(whole), Hex(expected)) << bits;
            EXPECT_EQ(Hex(withD), Hex(expected)) << bits;
            EXPECT_EQ(Hex(crt), Hex(expected)) << bits;
        }
        // p and q in either order.
        const std::string input = testing::RandomBytes(rng, 20);
        std::string swapped;
        RSAPrivateKeyOperation(input, none, key.n, key.dq, key.dp, key.q, key.p, swapped);
        EXPECT_EQ(Hex(swapped), Hex(Reference(rsa, input)));
    }
}

// The multiplication without BMI2 and ADX gives the same results.
TEST_F(RSAKeys, PortableMultiplicationAgrees) {
    struct TPortable {
        TPortable() { SetPortableLimbArithmetic(true); }
        ~TPortable() { SetPortableLimbArithmetic(false); }
    } portable;
    std::mt19937 rng(17);
    const TFGInt none;
    for (const int bits : {1030, 2048}) {
        TRSAKey key;
        ASSERT_TRUE(LoadRSAPrivateKey(Pem(Key(bits)), key, true, false));
        const std::string input = testing::RandomBytes(rng, static_cast<size_t>(bits / 8 - 1));
        std::string crt, withD, whole;
        RSAPrivateKeyOperation(input, none, key.n, key.dp, key.dq, key.p, key.q, crt);
        RSAPrivateKeyOperation(input, key.d, key.n, none, none, none, none, withD);
        RSAPrivateKeyOperation(input, key, whole);
        const std::string expected = Reference(Key(bits), input);
        EXPECT_EQ(Hex(crt), Hex(expected)) << bits;
        EXPECT_EQ(Hex(whole), Hex(expected)) << bits;
        EXPECT_EQ(Hex(withD), Hex(expected)) << bits;
    }
}

// A key whose Chinese-remainder numbers do not agree with d or e gives
// m^d mod n all the same, or nothing when no d is left to fall back on.
TEST_F(RSAKeys, InconsistentKeyNumbersNeverGiveAnotherResult) {
    TFGInt two;
    ParseByteString("\x02", two);
    struct Case {
        const char* what;
        void (*spoil)(TRSAKey&, const TFGInt&);
        bool answers;  // false: the key form gives nothing
    };
    const Case cases[] = {
        {"dp off by two", [](TRSAKey& k, const TFGInt& t) { BigAdd(k.dp, t, k.dp); }, true},
        {"dq off by two", [](TRSAKey& k, const TFGInt& t) { BigAdd(k.dq, t, k.dq); }, true},
        {"qp off by two", [](TRSAKey& k, const TFGInt& t) { BigAdd(k.qp, t, k.qp); }, true},
        {"e that is not d's inverse", [](TRSAKey& k, const TFGInt& t) { BigAdd(k.e, t, k.e); }, true},
        {"no d and a wrong dp", [](TRSAKey& k, const TFGInt& t) { FreeFGInt(k.d); BigAdd(k.dp, t, k.dp); }, false},
        {"no d and a wrong e", [](TRSAKey& k, const TFGInt& t) { FreeFGInt(k.d); BigAdd(k.e, t, k.e); }, false},
    };
    std::mt19937 rng(31);
    for (const Case& c : cases) {
        TRSAKey key;
        ASSERT_TRUE(LoadRSAPrivateKey(Pem(Key(1030)), key, true, false));
        c.spoil(key, two);
        PrepareRSAKey(key);
        const std::string input = testing::RandomBytes(rng, 100);
        const std::string expected = Reference(Key(1030), input);
        std::string whole = "x", parts = "x";
        RSAPrivateKeyOperation(input, key, whole);
        EXPECT_EQ(Hex(whole), c.answers ? Hex(expected) : "") << c.what;
        // With d among the numbers, the numbers' form answers m^d mod n.
        if (!key.d.Number.empty()) {
            RSAPrivateKeyOperation(input, key.d, key.n, key.dp, key.dq, key.p, key.q, parts);
            EXPECT_EQ(Hex(parts), Hex(expected)) << c.what;
        }
    }
}

// The set-up a key carries goes with its numbers.
TEST_F(RSAKeys, ClearingAKeyDropsItsSetUpAndCopiesShareIt) {
    TRSAKey key;
    ASSERT_TRUE(LoadRSAPrivateKey(Pem(Key(512)), key, true, false));
    ASSERT_NE(key.Prepared, nullptr);
    const TRSAKey copy = key;
    EXPECT_EQ(copy.Prepared, key.Prepared);
    ClearRSAKey(key);
    EXPECT_EQ(key.Prepared, nullptr);
    std::string out;
    RSAPrivateKeyOperation("abc", copy, out);
    EXPECT_EQ(Hex(out), Hex(Reference(Key(512), "abc")));
    RSAPrivateKeyOperation("abc", key, out);
    EXPECT_EQ(out, "");
}

TEST_F(RSAKeys, PrivateOperationRefusesWhatItCannotDo) {
    TRSAKey key;
    ASSERT_TRUE(LoadRSAPrivateKey(Pem(Key(512)), key, true, false));
    const TFGInt none;
    std::string out = "x";
    // An input not below the modulus.
    RSAPrivateKeyOperation(Bytes(key.n), key.d, key.n, key.dp, key.dq, key.p, key.q, out);
    EXPECT_EQ(out, "");
    RSAPrivateKeyOperation(std::string(65, '\xff'), key.d, key.n, key.dp, key.dq, key.p, key.q, out);
    EXPECT_EQ(out, "");
    RSAPrivateKeyOperation("", key.d, key.n, key.dp, key.dq, key.p, key.q, out);
    EXPECT_EQ(out, "");
    // No modulus, or neither d nor usable primes.
    RSAPrivateKeyOperation("abc", key.d, none, key.dp, key.dq, key.p, key.q, out);
    EXPECT_EQ(out, "");
    RSAPrivateKeyOperation("abc", none, key.n, none, none, none, none, out);
    EXPECT_EQ(out, "");
    RSAPrivateKeyOperation("abc", none, key.n, key.dp, key.dq, key.p, key.p, out);  // p * p is not n
    EXPECT_EQ(out, "");
    // Primes that do not multiply to n: d answers.
    RSAPrivateKeyOperation("abc", key.d, key.n, key.dp, key.dq, key.p, key.p, out);
    EXPECT_EQ(Hex(out), Hex(Reference(Key(512), "abc")));
}

TEST_F(RSAKeys, KeyTextForms) {
    const std::string pem = Pem(Key(1030));
    TRSAKey expected, key;
    ASSERT_TRUE(LoadRSAPrivateKey(pem, expected, true, false));

    std::string crlf;
    for (const char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_TRUE(LoadRSAPrivateKey(crlf, key, true, false));
    EXPECT_EQ(Bytes(key.d), Bytes(expected.d));

    ASSERT_TRUE(LoadRSAPrivateKey("some text before\n" + pem + "and after", key, true, false));
    EXPECT_EQ(Bytes(key.qp), Bytes(expected.qp));

    const std::string bare = Base64EncodeLines(Der(Key(1030)));
    EXPECT_FALSE(LoadRSAPrivateKey(bare, key, true, false));
    ASSERT_TRUE(LoadRSAPrivateKey(bare, key, true, true));
    EXPECT_EQ(Bytes(key.n), Bytes(expected.n));
    EXPECT_EQ(key.Bits, 1030);

    ::corvane::testing::TTempFolder folder;
    const std::string file = folder.AddFile("domain.key", pem);
    ASSERT_TRUE(LoadRSAPrivateKey(file, key, false, false));
    EXPECT_EQ(Bytes(key.p), Bytes(expected.p));
    EXPECT_FALSE(LoadRSAPrivateKey(folder.Path() + "/missing.key", key, false, true));
    EXPECT_TRUE(key.n.Number.empty());
}

TEST_F(RSAKeys, MalformedKeysFailWithoutReadingPastTheData) {
    const std::string der = Der(Key(512));
    const std::string pem = Pem(Key(512));
    TRSAKey key;
    // Every truncation of the structure: n is read only when it is whole.
    for (size_t len = 0; len < der.size(); ++len) {
        const std::string cut = der.substr(0, len);
        const bool ok = LoadRSAPrivateKey(Base64Encode(cut), key, true, true);
        EXPECT_FALSE(ok) << len;  // the outer length runs past the data
    }
    // The same structure with a corrected outer length keeps what it read.
    std::string body = der.substr(4);  // after 30 82 xx xx
    // (version: 3 bytes; n: 02 41 00 and 64 bytes, ending at 70)
    for (const size_t keep : {size_t(10), size_t(69), size_t(70), body.size() - 3}) {
        std::string cut = body.substr(0, keep);
        std::string outer = "\x30\x82";
        outer += static_cast<char>(cut.size() >> 8);
        outer += static_cast<char>(cut.size() & 0xFF);
        const bool ok = LoadRSAPrivateKey(Base64Encode(outer + cut), key, true, true);
        EXPECT_EQ(ok, keep >= 70) << keep;
        if (ok) {
            EXPECT_EQ(key.Bits, 512);
        }
    }

    struct Case {
        const char* what;
        std::string text;
        bool allowBare;
    };
    std::string noEnd = pem.substr(0, pem.find("-----END"));
    std::string pkcs8;  // a PKCS#8 body: the item after the version is a SEQUENCE
    {
        EVP_PKEY* pkey = EVP_PKEY_new();
        EVP_PKEY_set1_RSA(pkey, Key(512));
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        pkcs8.assign(data, static_cast<size_t>(len));
        BIO_free(bio);
        EVP_PKEY_free(pkey);
    }
    const Case cases[] = {
        {"empty", "", true},
        {"no markers", "MIIBOgIBAAJBAK", false},
        {"no end marker", noEnd, false},
        {"markers, nothing between", "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n", false},
        {"PKCS#8", pkcs8, true},
        {"not a sequence", Base64Encode(std::string("\x02\x01\x00", 3)), true},
        {"indefinite length", Base64Encode(std::string("\x30\x80\x02\x01\x00\x02\x01\x05\x00\x00", 10)), true},
        {"length of length too long",
         Base64Encode(std::string("\x30\x89\x01\x00\x00\x00\x00\x00\x00\x00\x00", 11)), true},
        {"huge item length", Base64Encode(std::string("\x30\x08\x02\x01\x00\x02\x84\xff\xff\xff\xff", 11)), true},
        {"version only", Base64Encode(std::string("\x30\x03\x02\x01\x00", 5)), true},
        {"empty modulus", Base64Encode(std::string("\x30\x05\x02\x01\x00\x02\x00", 7)), true},
        {"not base64 at all", "%%%%", true},
    };
    for (const Case& c : cases) EXPECT_FALSE(LoadRSAPrivateKey(c.text, key, true, c.allowBare)) << c.what;

    // A minimal structure: version and modulus only.
    ASSERT_TRUE(LoadRSAPrivateKey(Base64Encode(std::string("\x30\x06\x02\x01\x00\x02\x01\x05", 8)), key, true, true));
    EXPECT_EQ(key.Bits, 3);
    EXPECT_TRUE(key.e.Number.empty());
}

// Small keys, with factors prime or not, whose dp and dq agree with d: every
// result of the key form is m^d mod n (d is there to fall back on), whatever e is (a composite
// factor makes the recombination give another number, which can pass e).
TEST_F(RSAKeys, SmallKeysGiveOnlyTheirPowerOrNothing) {
    auto num = [](uint64_t v) {
        std::string b;
        for (; v; v >>= 8) b.insert(b.begin(), static_cast<char>(v & 0xff));
        TFGInt x;
        ParseByteString(b, x);
        return x;
    };
    auto powmod = [](uint64_t b, uint64_t e, uint64_t m) {
        uint64_t r = 1 % m;
        for (b %= m; e; e >>= 1, b = b * b % m)
            if (e & 1) r = r * b % m;
        return r;
    };
    auto inv = [](int64_t a, int64_t m) -> int64_t {
        for (int64_t x = 1; x < m; ++x)
            if (a * x % m == 1) return x;
        return -1;
    };
    int wrong = 0, checked = 0;
    const uint64_t factors[] = {9, 25, 15, 7, 11, 13};
    for (uint64_t p : factors)
        for (uint64_t q : factors) {
            if (p == q) continue;
            const int64_t qi = inv(static_cast<int64_t>(q % p), static_cast<int64_t>(p));
            if (qi < 0) continue;
            const uint64_t n = p * q;
            for (uint64_t d : {5u, 13u})
                for (uint64_t e : {1u, 5u, 7u}) {
                    TRSAKey key;
                    key.n = num(n); key.e = num(e); key.d = num(d); key.p = num(p); key.q = num(q);
                    key.dp = num(d % (p - 1)); key.dq = num(d % (q - 1)); key.qp = num(static_cast<uint64_t>(qi));
                    if (d % (p - 1) == 0 || d % (q - 1) == 0) continue;
                    PrepareRSAKey(key);
                    for (uint64_t m = 1; m < n; ++m) {
                        std::string in, out;
                        FormatByteString(num(m), in);
                        RSAPrivateKeyOperation(in, key, out);
                        std::string want;
                        FormatByteString(num(powmod(m, d, n)), want);
                        ++checked;
                        if (out != want && ++wrong < 5)
                            ADD_FAILURE() << "p=" << p << " q=" << q << " d=" << d << " e=" << e << " m=" << m;
                        // Without d the numbers' form has nothing to fall back on.
                        RSAPrivateKeyOperation(in, TFGInt{}, key.n, key.dp, key.dq, key.p, key.q, out);
                        if (!out.empty() && out != want && ++wrong < 5)
                            ADD_FAILURE() << "no d: p=" << p << " q=" << q << " d=" << d << " m=" << m;
                    }
                }
        }
    EXPECT_EQ(wrong, 0) << checked;
}

} // namespace
} // namespace corvane
