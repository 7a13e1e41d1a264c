/*
 * Checks the Blowfish, CAST-256 and single DES classes behind TCipher against published vectors,
 * against OpenSSL and against a small model of the chaining modes. Keyed makes a ready object,
 * while OpenSSLBlowfish and OpenSSLDes supply a one-block encryption that ModelEncode chains into
 * whole messages. In the mode tests two states run side by side, the object's own feedback and the
 * model's F, and both move on with each call. Done puts the object back to its starting vector, so
 * in a chaining mode it has to come between encoding and decoding with one object. Random input
 * comes from generators with fixed seeds, so a failing case can be repeated.
 */
#include "net/Cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "NetTestSupport.h"
#include "lib/Base64.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::Hex;
using testing::RandomBytes;
using testing::Unhex;

// The entries are addresses of the static class records, which also carry the name, block size and
// key size the tests read. A class added here runs through the loops over AllClasses, some of
// which key it with a single byte, so it must accept short keys.
constexpr TCipherClass AllClasses[] = {&TCipher_Blowfish::Class, &TCipher_Cast256::Class, &TCipher_1DES::Class};
constexpr TCipherMode AllModes[] = {cmCTS, cmCBC, cmCFB, cmOFB, cmECB};

// A null vector selects the default one, the block of 0xFF bytes encrypted under the key. A vector
// that is given has to hold a full block, since no length goes with it.
std::unique_ptr<TCipher> Keyed(TCipherClass cls, std::string_view key, TCipherMode mode = cmCTS,
                               const void* vector = nullptr) {
    auto c = cls->Create();
    c->SetMode(mode);
    // The key goes in as raw bytes with its length, so zero bytes inside it count. This differs
    // from InitKey, which hashes its text first.
    c->Init(key.data(), static_cast<int32_t>(key.size()), vector);
    return c;
}

// One block encrypted with OpenSSL.
using TBlockFn = std::function<void(uint8_t*)>;

TBlockFn OpenSSLBlowfish(std::string_view key) {
    // The key schedule is held by a shared pointer because the returned function outlives this
    // call and std::function needs a callable that can be copied. Copies then share one schedule,
    // which encryption only reads.
    auto k = std::make_shared<BF_KEY>();
    BF_set_key(k.get(), static_cast<int>(key.size()), testing::U(key));
    return [k](uint8_t* b) { BF_ecb_encrypt(b, b, k.get(), BF_ENCRYPT); };
}

TBlockFn OpenSSLDes(std::string_view key) {
    // The key must have at least 8 bytes, as that many are copied below whatever its length.
    // Further bytes are ignored, so "TCipher_1DES" keys the schedule with "TCipher_".
    auto ks = std::make_shared<DES_key_schedule>();
    DES_cblock k;
    std::memcpy(k, key.data(), 8);
    // The unchecked call takes a key without looking at its parity bits or at the list of weak
    // keys. The checking variant would turn down most of the random keys used here.
    DES_set_key_unchecked(&k, ks.get());
    return [ks](uint8_t* b) {
        DES_cblock in, out;
        std::memcpy(in, b, 8);
        DES_ecb_encrypt(&in, &out, ks.get(), DES_ENCRYPT);
        std::memcpy(b, out, 8);
    };
}

// The encoding side of the chaining modes, written from their definitions
// over a given block encryption E: the reference for every mode but ECB.
std::string ModelEncode(const TBlockFn& E, size_t n, TCipherMode mode, std::string& F, std::string_view in) {
    // F is the feedback block and is changed in place, so a caller that passes the same F again
    // continues the chain. It must hold n bytes on entry. The output has the length of the input,
    // since no mode here pads.
    std::string out(in.size(), '\0');
    size_t pos = 0;
    std::string K(n, '\0');
    const auto encF = [&] {
        K = F;
        E(reinterpret_cast<uint8_t*>(K.data()));
    };
    // Both modes encrypt the text block xor F. They differ in what follows: cmCBC keeps the cipher
    // block as the new F, while cmCTS xors the cipher block into the old F.
    if (mode == cmCTS || mode == cmCBC) {
        for (; in.size() - pos >= n; pos += n) {
            std::string b(n, '\0');
            for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(in[pos + i] ^ F[i]);
            E(reinterpret_cast<uint8_t*>(b.data()));
            for (size_t i = 0; i < n; ++i) F[i] = mode == cmCTS ? static_cast<char>(F[i] ^ b[i]) : b[i];
            out.replace(pos, n, b);
        }
        // A short tail is xored with the encrypted feedback instead of being padded. With n = 8
        // and 13 bytes of input, one block is done above and bytes 8 to 12 use K[0] to K[4].
        if (pos < in.size()) {
            encF();
            for (size_t i = pos; i < in.size(); ++i) out[i] = static_cast<char>(in[i] ^ K[i - pos]);
            // After a tail cmCTS folds the whole of K into F, even when just a few bytes of it
            // were used. In cmCBC F stays as it was, so a following call starts from the last
            // whole cipher block.
            if (mode == cmCTS)
                for (size_t i = 0; i < n; ++i) F[i] = static_cast<char>(F[i] ^ K[i]);
        }
    } else {
        // These two modes work a byte at a time, with one block encryption for each byte, of which
        // K[0] is used. F then drops its first byte and takes in the cipher byte for cmCFB or the
        // key byte for cmOFB, so its length stays n.
        for (; pos < in.size(); ++pos) {
            encF();
            out[pos] = static_cast<char>(in[pos] ^ K[0]);
            F = F.substr(1) + (mode == cmCFB ? out[pos] : K[0]);
        }
    }
    return out;
}

TEST(Cipher, PublishedBlockVectors) {
    struct Case {
        TCipherClass cls;
        const char *key, *plain, *cipher;
    };
    const Case cases[] = {
        // Blowfish (Schneier / Eric Young's set)
        {&TCipher_Blowfish::Class, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {&TCipher_Blowfish::Class, "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {&TCipher_Blowfish::Class, "3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {&TCipher_Blowfish::Class, "0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {&TCipher_Blowfish::Class, "fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
        // DES (FIPS 46 worked examples)
        {&TCipher_1DES::Class, "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {&TCipher_1DES::Class, "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {&TCipher_1DES::Class, "0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
        {&TCipher_1DES::Class, "0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
        // The low bit of each key byte (parity) does not count.
        {&TCipher_1DES::Class, "0f339333eb6c0c72", "8787878787878787", "0000000000000000"},
        // CAST-256 (RFC 2612, Appendix B)
        {&TCipher_Cast256::Class, "2342bb9efa38542c0af75647f29f615d", "00000000000000000000000000000000",
         "c842a08972b43d20836c91d1b7530f6b"},
        {&TCipher_Cast256::Class, "2342bb9efa38542cbed0ac83940ac298bac77a7717942863",
         "00000000000000000000000000000000", "1b386c0210dcadcbdd0e41aa08a7a7e8"},
        {&TCipher_Cast256::Class, "2342bb9efa38542cbed0ac83940ac2988d7c47ce264908461cc1b5137ae6b604",
         "00000000000000000000000000000000", "4f6a2038286897b9c9870136553317fa"},
    };
    // The same object decodes right after encoding, with no Done between, because cmECB carries
    // nothing from one block to the next. The comparison is made on lower-case hex, so the table
    // must be written that way too.
    for (const Case& c : cases) {
        auto x = Keyed(c.cls, Unhex(c.key), cmECB);
        EXPECT_EQ(Hex(x->EncodeString(Unhex(c.plain))), c.cipher) << c.cls->ClassName << " " << c.key;
        EXPECT_EQ(Hex(x->DecodeString(Unhex(c.cipher))), c.plain) << c.cls->ClassName << " " << c.key;
    }
}

TEST(Cipher, BlowfishAndDesBlocksAgreeWithOpenSSL) {
    std::mt19937 rng(46);
    for (int i = 0; i < 200; ++i) {
        // The Blowfish key length runs from 1 to 56 bytes, and 56 is the size at which longer keys
        // are cut. DES gets exactly the 8 bytes that OpenSSLDes copies.
        const std::string bfKey = RandomBytes(rng, 1 + rng() % 56);
        const std::string desKey = RandomBytes(rng, 8);
        const std::string block = RandomBytes(rng, 8);
        for (const auto& [cls, key, E] : {std::tuple{&TCipher_Blowfish::Class, bfKey, OpenSSLBlowfish(bfKey)},
                                          std::tuple{&TCipher_1DES::Class, desKey, OpenSSLDes(desKey)}}) {
            std::string expected = block;
            E(reinterpret_cast<uint8_t*>(expected.data()));
            auto x = Keyed(cls, key, cmECB);
            EXPECT_EQ(Hex(x->EncodeString(block)), Hex(expected)) << cls->ClassName;
            EXPECT_EQ(x->DecodeString(expected), block) << cls->ClassName;
        }
    }
}

// The chaining modes where OpenSSL has them: CBC on whole blocks, and DES's
// 8-bit CFB and OFB.
TEST(Cipher, ModesAgreeWithOpenSSLWhereItHasThem) {
    std::mt19937 rng(81);
    for (int i = 0; i < 50; ++i) {
        const std::string key = RandomBytes(rng, 8);
        const std::string iv = RandomBytes(rng, 8);
        // The CBC input is 0 to 19 whole blocks, so the empty message is covered as well. Whole
        // blocks are needed because the tail rule of this cmCBC is not the padding OpenSSL applies
        // to a last partial block.
        const std::string whole = RandomBytes(rng, 8 * (rng() % 20));
        const std::string any = RandomBytes(rng, rng() % 100);

        BF_KEY bf;
        BF_set_key(&bf, 8, testing::U(key));
        std::string expected(whole.size(), '\0');
        // OpenSSL writes the final chain value back into the vector it is given, so it works on a
        // copy and iv stays intact for the calls below.
        std::string ivCopy = iv;
        BF_cbc_encrypt(testing::U(whole), reinterpret_cast<unsigned char*>(expected.data()),
                       static_cast<long>(whole.size()), &bf, reinterpret_cast<unsigned char*>(ivCopy.data()), BF_ENCRYPT);
        EXPECT_EQ(Keyed(&TCipher_Blowfish::Class, key, cmCBC, iv.data())->EncodeString(whole), expected);

        DES_key_schedule ks;
        DES_cblock k, v;
        std::memcpy(k, key.data(), 8);
        DES_set_key_unchecked(&k, &ks);
        std::memcpy(v, iv.data(), 8);
        // The ncbc variant is the one that updates its vector. That is why v is loaded from iv
        // again before each of the next two calls; without it they would start from the end of the
        // previous chain.
        DES_ncbc_encrypt(testing::U(whole), reinterpret_cast<unsigned char*>(expected.data()),
                         static_cast<long>(whole.size()), &ks, &v, DES_ENCRYPT);
        EXPECT_EQ(Keyed(&TCipher_1DES::Class, key, cmCBC, iv.data())->EncodeString(whole), expected);

        expected.assign(any.size(), '\0');
        std::memcpy(v, iv.data(), 8);
        // The argument 8 is the feedback width in bits. It matches the byte-wise shift of cmCFB
        // and cmOFB; another width would give different text from the second byte on.
        DES_cfb_encrypt(testing::U(any), reinterpret_cast<unsigned char*>(expected.data()), 8,
                        static_cast<long>(any.size()), &ks, &v, DES_ENCRYPT);
        EXPECT_EQ(Keyed(&TCipher_1DES::Class, key, cmCFB, iv.data())->EncodeString(any), expected);

        std::memcpy(v, iv.data(), 8);
        DES_ofb_encrypt(testing::U(any), reinterpret_cast<unsigned char*>(expected.data()), 8,
                        static_cast<long>(any.size()), &ks, &v);
        EXPECT_EQ(Keyed(&TCipher_1DES::Class, key, cmOFB, iv.data())->EncodeString(any), expected);
    }
}

// Every mode, trailing parts included, against the model over OpenSSL's
// block functions; the chain carries over between calls until Done.
TEST(Cipher, ModesFollowTheirDefinitionsAcrossCalls) {
    std::mt19937 rng(3);
    for (int i = 0; i < 40; ++i) {
        const std::string key = RandomBytes(rng, 8);
        for (const auto& [cls, E] : {std::pair{&TCipher_Blowfish::Class, OpenSSLBlowfish(key)},
                                     std::pair{&TCipher_1DES::Class, OpenSSLDes(key)}}) {
            // cmECB is left out because ModelEncode has no branch for it and would treat it as a
            // byte-wise mode.
            for (const TCipherMode mode : {cmCTS, cmCBC, cmCFB, cmOFB}) {
                auto x = Keyed(cls, key, mode);
                std::string F(8, '\xff');
                E(reinterpret_cast<uint8_t*>(F.data()));  // the default vector
                // The starting vectors are compared first and the test stops if they differ, as
                // every later comparison would then fail for the same reason.
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(x->Vector()), 8), F);
                for (int call = 0; call < 3; ++call) {
                    // Messages of 0 to 39 bytes often end in a partial block. The second and third
                    // call therefore also check what a tail leaves in the feedback, which a single
                    // call could not show.
                    const std::string msg = RandomBytes(rng, rng() % 40);
                    EXPECT_EQ(Hex(x->EncodeString(msg)), Hex(ModelEncode(E, 8, mode, F, msg)))
                        << cls->ClassName << " mode " << int(mode) << " call " << call;
                }
            }
        }
    }
}

TEST(Cipher, DecodingAfterDoneRestoresEveryLength) {
    std::mt19937 rng(99);
    for (const TCipherClass cls : AllClasses)
        for (const TCipherMode mode : AllModes) {
            auto x = Keyed(cls, "key text", mode);
            const size_t n = static_cast<size_t>(cls->BufSize);
            // For a block of 8 bytes the lengths run from 0 to 29, for 16 bytes from 0 to 53. This
            // covers the empty text, less than one block, exact multiples and tails after several
            // blocks.
            for (size_t len = 0; len <= 3 * n + 5; ++len) {
                const std::string msg = RandomBytes(rng, len);
                const std::string enc = x->EncodeString(msg);
                EXPECT_EQ(enc.size(), len);
                // Decoding must start from the feedback that encoding started from. Without this
                // call the object would go on from the end of the encoded text and the first block
                // would come out wrong in the chaining modes.
                x->Done();
                EXPECT_EQ(x->DecodeString(enc), msg) << cls->ClassName << " mode " << int(mode) << " len " << len;
                x->Done();
            }
        }
}

TEST(Cipher, BuffersMayBeTransformedInPlace) {
    std::mt19937 rng(12);
    for (const TCipherClass cls : AllClasses)
        for (const TCipherMode mode : AllModes) {
            auto x = Keyed(cls, "k", mode);
            // 53 bytes make six blocks of 8 or three blocks of 16, each with a tail of 5, so both
            // the block path and the tail path run with source and destination being the same
            // memory.
            const std::string msg = RandomBytes(rng, 53);
            const std::string expected = x->EncodeString(msg);
            x->Done();
            std::string buf = msg;
            x->EncodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size()));
            EXPECT_EQ(buf, expected);
            x->Done();
            // Decoding in place is the harder direction: in cmCBC the cipher block is the next
            // feedback, so it has to be kept before the plain text overwrites it.
            x->DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(buf.size()));
            EXPECT_EQ(buf, msg) << cls->ClassName << " mode " << int(mode);
        }
}

TEST(Cipher, ChainStateAndDone) {
    auto x = Keyed(&TCipher_Blowfish::Class, "secret");
    const std::string feedback(reinterpret_cast<const char*>(x->Feedback()), 8);
    EXPECT_EQ(x->EncodeString(""), "");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(x->Feedback()), 8), feedback);
    // "password" is exactly one 8-byte block, so the two results differ through the changed
    // feedback alone and not through a different position within a block.
    const std::string first = x->EncodeString("password");
    EXPECT_NE(x->EncodeString("password"), first);  // the chain went on
    x->Done();
    EXPECT_EQ(x->EncodeString("password"), first);
    // A new mode takes effect with the next call and keeps the chain.
    x->Done();
    // One block is encoded first so that the feedback has moved away from the starting vector.
    // Otherwise a SetMode that reset the chain would look the same as one that keeps it.
    x->EncodeString("12345678");
    const std::string kept(reinterpret_cast<const char*>(x->Feedback()), 8);
    x->SetMode(cmCBC);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(x->Feedback()), 8), kept);
}

TEST(Cipher, WholeBlocksWithoutVectorAndA13ByteText) {
    // The expected text is worked out step by step here and not through ModelEncode, so an error
    // in the model cannot hide one in the cipher. The 20 key bytes are used as they are, and Keyed
    // supplies cmCTS.
    const std::string key = "0123456789abcdef0123";
    const TBlockFn E = OpenSSLBlowfish(key);
    std::string F(8, '\xff');
    E(reinterpret_cast<uint8_t*>(F.data()));
    const std::string text = "Hello, world!";  // 13 bytes
    std::string c1 = text.substr(0, 8);
    for (size_t i = 0; i < 8; ++i) c1[i] = static_cast<char>(c1[i] ^ F[i]);
    E(reinterpret_cast<uint8_t*>(c1.data()));  // E(P xor E(all 0xFF))
    std::string K = F;
    for (size_t i = 0; i < 8; ++i) K[i] = static_cast<char>(K[i] ^ c1[i]);
    E(reinterpret_cast<uint8_t*>(K.data()));  // E(vector xor first cipher block)
    std::string tail = text.substr(8);
    for (size_t i = 0; i < 5; ++i) tail[i] = static_cast<char>(tail[i] ^ K[i]);
    EXPECT_EQ(Hex(Keyed(&TCipher_Blowfish::Class, key)->EncodeString(text)), Hex(c1 + tail));
}

TEST(Cipher, InitKeyUsesTheSha1OfTheKeyText) {
    const std::string text = "Vn4)Qe_pKz+Wu8]Rm=Jt2[Yc0";
    const std::string sha1 = testing::OpenSSLSHA1(text);
    for (const TCipherClass cls : AllClasses) {
        auto a = cls->Create();
        auto b = cls->Create();
        // SetMode is not called on these objects, so the match with Keyed further down also fixes
        // cmCTS as the mode a new object starts in.
        a->InitKey(text, nullptr);
        b->InitKey(text, nullptr);
        const std::string msg = "the same text for both objects";
        const std::string enc = a->EncodeString(msg);
        EXPECT_EQ(b->EncodeString(msg), enc);
        // KeyedFromTextFlag is a bit number and not a mask, hence the shift.
        EXPECT_TRUE(a->Flags() & (1 << TCipher::KeyedFromTextFlag));
        const int32_t n = std::min(20, cls->KeySize);  // DES takes the first 8 bytes
        auto raw = Keyed(cls, sha1.substr(0, static_cast<size_t>(n)));
        EXPECT_EQ(raw->EncodeString(msg), enc) << cls->ClassName;
        // The digest left in the hash object is no longer the plain key.
        EXPECT_NE(std::string(reinterpret_cast<const char*>(a->HashObject().DigestKey()), 20), sha1);
    }
}

TEST(Cipher, AnotherHashClassGivesAnotherKey) {
    auto x = TCipher_Blowfish::Class.Create();
    EXPECT_EQ(x->HashClass(), &THash_SHA1::Class);
    // The hash class has to be changed before InitKey, because that call turns the text into key
    // bytes. The 16-byte MD4 digest then serves whole as the Blowfish key.
    x->ChangeHashClass(&THash_MD4::Class);
    EXPECT_STREQ(x->HashObject().ClassType()->ClassName, "THash_MD4");
    x->InitKey("text", nullptr);
    EXPECT_EQ(x->EncodeString("message"), Keyed(&TCipher_Blowfish::Class, testing::OpenSSLMD4("text"))->EncodeString("message"));
}

TEST(Cipher, KeySizesAreBoundedWithoutError) {
    const std::string longKey(100, 'k');
    // A key that is too long is cut at the end without an exception: 100 bytes count as their
    // first 56 for Blowfish, and 13 bytes as their first 8 for DES.
    EXPECT_EQ(Keyed(&TCipher_Blowfish::Class, longKey)->EncodeString("abcdefgh"),
              Keyed(&TCipher_Blowfish::Class, longKey.substr(0, 56))->EncodeString("abcdefgh"));
    EXPECT_EQ(Keyed(&TCipher_1DES::Class, "12345678extra")->EncodeString("abcdefgh"),
              Keyed(&TCipher_1DES::Class, "12345678")->EncodeString("abcdefgh"));
    EXPECT_EQ(TCipher::MaxKeySize(&TCipher_Cast256::Class), 32);
    // A negative size counts as an empty key, which still keys the object.
    for (const TCipherClass cls : AllClasses) {
        auto a = cls->Create();
        a->Init("abc", -4, nullptr);
        auto b = cls->Create();
        b->Init("", 0, nullptr);
        EXPECT_TRUE(a->Initialized());
        const std::string enc = a->EncodeString("some text");
        EXPECT_EQ(b->EncodeString("some text"), enc) << cls->ClassName;
        a->Done();
        EXPECT_EQ(a->DecodeString(enc), "some text");
    }
}

TEST(Cipher, UnkeyedObjectsRaise) {
    for (const TCipherClass cls : AllClasses) {
        auto x = cls->Create();
        EXPECT_FALSE(x->Initialized());
        try {
            x->EncodeString("x");
            // Reached when EncodeString returns normally; without it the test would pass although
            // nothing was raised.
            ADD_FAILURE() << "no exception";
        } catch (const ECipherException& e) {
            EXPECT_EQ(e.ErrorCode, 3);
            EXPECT_EQ(e.Message(), std::string(cls->ClassName) + " is not initialized call Init() or InitKey() before.");
            EXPECT_STREQ(e.ClassName(), "ECipherException");
        }
        // Even an empty text raises, so the check for a key comes before the shortcut for an empty
        // length.
        EXPECT_THROW(x->DecodeString(""), ECipherException);
        char b[4] = {};
        EXPECT_THROW(x->EncodeBuffer(b, b, 4), ECipherException);
        // Protect takes a keyed object back to the unkeyed state.
        x->Init("key", 3, nullptr);
        x->Protect();
        EXPECT_THROW(x->DecodeBuffer(b, b, 4), ECipherException);
    }
}

TEST(Cipher, SelfTests) {
    for (const TCipherClass cls : AllClasses) EXPECT_TRUE(TCipher::SelfTest(cls)) << cls->ClassName;
    // The known answers follow the procedure over OpenSSL's algorithms.
    const std::string block(reinterpret_cast<const char*>(HashSelfTestBlock), 32);
    // The key is the class name itself and the mode is cmCTS from the default vector. Blowfish
    // takes the 16 characters of its name, DES the first 8 of its own. Renaming a class would
    // therefore call for a new TestVector.
    for (const auto& [cls, E] :
         {std::pair{&TCipher_Blowfish::Class, OpenSSLBlowfish("TCipher_Blowfish")},
          std::pair{&TCipher_1DES::Class, OpenSSLDes("TCipher_1DES")}}) {
        std::string F(8, '\xff');
        E(reinterpret_cast<uint8_t*>(F.data()));
        EXPECT_EQ(Hex(std::string(reinterpret_cast<const char*>(cls->TestVector), 32)),
                  Hex(ModelEncode(E, 8, cmCTS, F, block)));
    }
}

// The stored database password form: "~#2" and Base64 of the password
// encrypted in cmCTS under the fixed key text, with no vector.
TEST(Cipher, StoredPasswordForm) {
    const std::string keyText = "718096031+-=_(){}[]<>?,./|~:;!*qwv+=~";
    const std::string password = "db-Passw0rd!";
    const std::string sha1 = testing::OpenSSLSHA1(keyText);
    // The 20 digest bytes are the Blowfish key here, which is what InitKey does with the key text
    // further down. The 12-byte password then makes one block and a tail of 4.
    const TBlockFn E = OpenSSLBlowfish(sha1);
    std::string F(8, '\xff');
    E(reinterpret_cast<uint8_t*>(F.data()));
    const std::string expected = "~#2" + Base64Encode(ModelEncode(E, 8, cmCTS, F, password));

    TCipher_Blowfish c;
    c.InitKey(keyText, nullptr);
    const std::string stored = "~#2" + Base64Encode(c.EncodeString(password));
    // Without Done the decoding below would start from the feedback the password left behind.
    c.Done();
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(c.DecodeString(Base64Decode(stored.substr(3))), password);
    c.Done();
    // Truncated or damaged stored text decodes to the same length, no more.
    EXPECT_EQ(c.DecodeString(Base64Decode(stored.substr(3, 5))).size(), 3u);
}

TEST(Cipher, StreamsKeepTheirOwnPositions) {
    const std::string plain = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string enc = Keyed(&TCipher_Cast256::Class, "k")->EncodeString(plain);
    auto x = Keyed(&TCipher_Cast256::Class, "k");

    // Both streams start with two bytes that do not belong to the text. The result shows that
    // reading and writing begin at the current positions and leave what lies before them alone.
    TStringStream src("--" + plain);
    TStringStream dst("##");
    src.Seek(2, soBeginning);
    dst.Seek(2, soBeginning);
    x->EncodeStream(&src, &dst, static_cast<int64_t>(plain.size()));
    EXPECT_EQ(dst.DataString(), "##" + enc);

    // A negative size is the whole source from its start; no Dest: in place.
    x->Done();
    TStringStream inPlace(enc);
    // The position is moved to 10 to show that a negative size goes back to the start; decoding
    // from 10 on would leave the first bytes encrypted.
    inPlace.Seek(10, soBeginning);
    x->DecodeStream(&inPlace, nullptr, -1);
    EXPECT_EQ(inPlace.DataString(), plain);

    // A source that runs dry ends the work; no source does nothing.
    x->Done();
    TStringStream shortSrc(plain.substr(0, 5));
    TStringStream out;
    // 1000 bytes are asked for and 5 are there. The result equals encoding those 5 bytes alone, so
    // the missing bytes are neither invented nor reported as an error.
    x->EncodeStream(&shortSrc, &out, 1000);
    const std::string shortEnc = Keyed(&TCipher_Cast256::Class, "k")->EncodeString(plain.substr(0, 5));
    EXPECT_EQ(out.DataString(), shortEnc);
    x->EncodeStream(nullptr, &out, 10);
    EXPECT_EQ(out.DataString(), shortEnc);
}

TEST(Cipher, FilesAreTransformedIntoAnotherFileOrInPlace) {
    testing::TTempFolder folder;
    std::mt19937 rng(4);
    const std::string plain = RandomBytes(rng, 10000);
    const std::string enc = Keyed(&TCipher_Blowfish::Class, "file key")->EncodeString(plain);
    const std::string src = folder.AddFile("plain.bin", plain);
    // The old file is twice as long as the result. If it were just overwritten from the start,
    // 10000 bytes of "x" would remain and the comparison below would fail.
    const std::string dst = folder.AddFile("cipher.bin", std::string(20000, 'x'));  // longer: it is cut
    auto x = Keyed(&TCipher_Blowfish::Class, "file key");
    x->EncodeFile(src, dst);
    std::string got;
    TMemoryStream m;
    m.LoadFromFile(dst);
    got.assign(m.Memory(), static_cast<size_t>(m.Size()));
    EXPECT_EQ(got, enc);

    x->Done();
    const std::string fresh = folder.Path() + "/new.bin";  // created when missing
    x->DecodeFile(dst, fresh);
    m.LoadFromFile(fresh);
    EXPECT_EQ(std::string(m.Memory(), static_cast<size_t>(m.Size())), plain);

    // An empty destination, or the same name in another case, works in place.
    x->Done();
    // A name of blanks counts as empty, so plain.bin itself now holds the cipher text. The next
    // step needs this state.
    x->EncodeFile(src, "  ");
    m.LoadFromFile(src);
    EXPECT_EQ(std::string(m.Memory(), static_cast<size_t>(m.Size())), enc);
    x->Done();
    // The name differs from plain.bin only in case and must be taken as the same file. On a file
    // system that tells the cases apart, a plain comparison of the names would write a second file
    // and leave plain.bin encrypted.
    x->DecodeFile(src, folder.Path() + "/PLAIN.BIN");
    m.LoadFromFile(src);
    EXPECT_EQ(std::string(m.Memory(), static_cast<size_t>(m.Size())), plain);

    EXPECT_THROW(x->EncodeFile(folder.Path() + "/missing.bin", dst), EFOpenError);
}

} // namespace
} // namespace corvane
