/*
 * Checks big-integer arithmetic by running the same operation on OpenSSL's BIGNUM and comparing
 * both results as sign and hex text. Make builds each operand pair from one byte string, and the
 * fixture draws those strings from a generator with a fixed seed. ExpectNormalised looks at the
 * stored digits, where a fault such as a leading zero digit might not show in the text. The fixed
 * cases at the end cover parsing, single-digit operations and the results for zero and unassigned
 * numbers.
 */
#include "net/FGInt.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>

#include <memory>
#include <random>
#include <string>

#include "NetTestSupport.h"
#include "net/BigLimbs.h"

namespace corvane {
namespace {

using testing::Hex;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// A number in both worlds, built from the same sign and bytes.
struct TPair {
    TFGInt F;
    Bn B;
};

TPair Make(std::string_view bytes, bool negative) {
    TPair p;
    ParseByteString(bytes, p.F);
    p.B.reset(BN_bin2bn(testing::U(bytes), static_cast<int>(bytes.size()), nullptr));
    // Zero keeps its positive sign on both sides, since a negative zero would break the stored
    // form that ExpectNormalised demands.
    if (negative && !BN_is_zero(p.B.get())) {
        NegateSign(p.F);
        BN_set_negative(p.B.get(), 1);
    }
    return p;
}

// Gives the big-endian bytes in hex with a minus sign for negatives: -256 is "-0100" and zero is
// "00".
std::string Text(const TFGInt& x) {
    std::string bytes;
    FormatByteString(x, bytes);
    return (x.Sign == TSign::negative ? "-" : "") + Hex(bytes);
}

std::string Text(const BIGNUM* b) {
    std::string bytes(static_cast<size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(bytes.data()));
    // BN_num_bytes is 0 for zero, so one zero byte is put in to give the same "00" as the other
    // overload.
    if (bytes.empty()) bytes.assign(1, '\0');
    return (BN_is_negative(b) ? "-" : "") + Hex(bytes);
}

// The stored form: a count, that many digits below 2^31, no leading zero
// digit, zero positive.
void ExpectNormalised(const TFGInt& x) {
    // The first three checks are fatal because the later ones index Number[0] and Number[1]. A
    // fatal failure leaves this function, but the calling test goes on.
    ASSERT_FALSE(x.Number.empty());
    ASSERT_EQ(x.Number[0] + 1, x.Number.size());
    ASSERT_GE(x.Number[0], 1u);
    for (size_t i = 1; i < x.Number.size(); ++i) EXPECT_LT(x.Number[i], 0x80000000u);
    if (x.Number[0] > 1) {
        EXPECT_NE(x.Number.back(), 0u);
    } else if (x.Number[1] == 0) {
        EXPECT_EQ(x.Sign, TSign::positive);
    }
}

class FGIntRandom : public ::testing::Test {
protected:
    std::mt19937 Rng{8017};
    std::unique_ptr<BN_CTX, CtxFree> Ctx{BN_CTX_new()};

    TPair Random(size_t maxBytes, bool allowNegative = true) {
        // The length runs from 0 to maxBytes inclusive, so empty strings, and with them the value
        // zero, can come up.
        std::string bytes = testing::RandomBytes(Rng, Rng() % (maxBytes + 1));
        // Some numbers with long runs of 0xFF or 0x00 to stress the carries.
        if (Rng() % 8 == 0)
            for (char& c : bytes) c = static_cast<char>(Rng() % 2 ? 0xFF : 0x00);
        return Make(bytes, allowNegative && Rng() % 2);
    }
};

TEST_F(FGIntRandom, AddSubtractMultiplySquare) {
    for (int i = 0; i < 300; ++i) {
        TPair a = Random(80), b = Random(80);
        // The result is reused by the operations below, so each must also replace what an earlier
        // one left there.
        TFGInt r;
        Bn e(BN_new());
        BigAdd(a.F, b.F, r);
        BN_add(e.get(), a.B.get(), b.B.get());
        ExpectNormalised(r);
        EXPECT_EQ(Text(r), Text(e.get()));
        BigSubtract(a.F, b.F, r);
        BN_sub(e.get(), a.B.get(), b.B.get());
        ExpectNormalised(r);
        EXPECT_EQ(Text(r), Text(e.get()));
        BigMultiply(a.F, b.F, r);
        BN_mul(e.get(), a.B.get(), b.B.get(), Ctx.get());
        ExpectNormalised(r);
        EXPECT_EQ(Text(r), Text(e.get()));
        BigSquare(a.F, r);
        BN_sqr(e.get(), a.B.get(), Ctx.get());
        ExpectNormalised(r);
        EXPECT_EQ(Text(r), Text(e.get()));
        // Results may be written over an argument.
        TFGInt x;
        BigCopy(a.F, x);
        // Both arguments and the result are one object, so a digit overwritten too early would
        // spoil the sum.
        BigAdd(x, x, x);
        BN_add(e.get(), a.B.get(), a.B.get());
        EXPECT_EQ(Text(x), Text(e.get()));
    }
}

TEST_F(FGIntRandom, DivisionKeepsTheRemainderNonNegative) {
    for (int i = 0; i < 400; ++i) {
        // Every third divisor has at most 4 bytes. That is up to 32 bits, so it takes one or two
        // 31-bit digits and reaches the short-divisor cases.
        TPair a = Random(90), b = Random(i % 3 == 0 ? 4 : 60);
        if (BN_is_zero(b.B.get())) continue;
        TFGInt q, r;
        BigDivMod(a.F, b.F, q, r);
        ExpectNormalised(q);
        ExpectNormalised(r);
        // 0 <= R < |B| and A = Q * B + R.
        Bn absB(BN_dup(b.B.get()));
        BN_set_negative(absB.get(), 0);
        Bn expectedR(BN_new());
        // BN_nnmod gives the non-negative remainder, where BN_mod would follow the dividend's
        // sign.
        BN_nnmod(expectedR.get(), a.B.get(), absB.get(), Ctx.get());
        EXPECT_EQ(Text(r), Text(expectedR.get()));
        TFGInt back;
        // The quotient is checked by multiplying back and not against BN_div, which rounds toward
        // zero: for -7 / 3 that gives -2 and -1, while -3 and 2 are expected here.
        BigMultiply(q, b.F, back);
        BigAdd(back, r, back);
        EXPECT_EQ(Text(back), Text(a.B.get()));
        TFGInt m;
        BigMod(a.F, b.F, m);
        EXPECT_EQ(Text(m), Text(expectedR.get()));
    }
}

TEST_F(FGIntRandom, GcdInverseAndModularArithmetic) {
    for (int i = 0; i < 150; ++i) {
        TPair a = Random(40), b = Random(40), m = Random(40, false);
        if (BN_is_zero(m.B.get())) continue;
        TFGInt r;
        Bn e(BN_new());
        BigGCD(a.F, b.F, r);
        BN_gcd(e.get(), a.B.get(), b.B.get(), Ctx.get());
        EXPECT_EQ(Text(r), Text(e.get()));

        BigAddMod(a.F, b.F, m.F, r);
        BN_mod_add(e.get(), a.B.get(), b.B.get(), m.B.get(), Ctx.get());
        EXPECT_EQ(Text(r), Text(e.get()));
        BigMulMod(a.F, b.F, m.F, r);
        BN_mod_mul(e.get(), a.B.get(), b.B.get(), m.B.get(), Ctx.get());
        EXPECT_EQ(Text(r), Text(e.get()));

        TFGInt inv;
        ParseDecimalText("12345", inv);  // left as it is when there is no inverse
        BigModInverse(a.F, m.F, inv);
        // BN_mod_inverse queues an error when there is no inverse. The mark and the pop below
        // remove it, so it does not stay for later OpenSSL calls.
        ERR_set_mark();
        // Modulus 1 is left out of both branches, so neither result is demanded for it.
        if (BN_mod_inverse(e.get(), a.B.get(), m.B.get(), Ctx.get()) && !BN_is_one(m.B.get())) {
            EXPECT_EQ(Text(inv), Text(e.get()));
        } else if (!BN_is_one(m.B.get())) {
            // 0x3039 is 12345, the value put in before the call.
            EXPECT_EQ(Text(inv), "3039");
        }
        ERR_pop_to_mark();
    }
}

// Restores the processor's multiplication when a test ends, however it ends.
struct TPortableLimbs {
    explicit TPortableLimbs(bool On) { SetPortableLimbArithmetic(On); }
    // Sets false whatever was in force before, so these objects should not be nested. A fatal
    // assertion in the loop below returns early and still passes through here.
    ~TPortableLimbs() { SetPortableLimbArithmetic(false); }
};

TEST_F(FGIntRandom, PowerModuloOddAndEvenModuli) {
    for (int i = 0; i < 240; ++i) {
        // Half the cases on the portable multiplication, whatever the processor.
        const TPortableLimbs portable(i % 2 == 1);
        // Every fourth exponent may reach 70 bytes; the others have at most 8.
        TPair b = Random(70), e = Random(i % 4 == 0 ? 70 : 8, false), m = Random(70, false);
        // Moduli of exactly 16 and 32 limbs run the unrolled kernels.
        if (i % 8 >= 6) {
            std::string bytes = testing::RandomBytes(Rng, i % 8 == 6 ? 128 : 256);
            // The top bit makes the modulus fill its full 1024 or 2048 bits, and the low bit set
            // below makes it odd, which Montgomery reduction needs.
            bytes[0] = static_cast<char>(bytes[0] | 0x80);
            bytes.back() = static_cast<char>(bytes.back() | 1);
            m = Make(bytes, false);
        }
        if (BN_is_zero(m.B.get())) continue;
        TFGInt r;
        MontgomeryPowMod(b.F, e.F, m.F, r);
        ExpectNormalised(r);
        Bn expected(BN_new());
        ASSERT_TRUE(BN_mod_exp(expected.get(), b.B.get(), e.B.get(), m.B.get(), Ctx.get()));
        // OpenSSL leaves a negative base's result negative; ours is reduced.
        BN_nnmod(expected.get(), expected.get(), m.B.get(), Ctx.get());
        EXPECT_EQ(Text(r), Text(expected.get())) << "modulus " << (BN_is_odd(m.B.get()) ? "odd" : "even");
    }
    TFGInt r, x, zero;
    ParseDecimalText("5", x);
    MontgomeryPowMod(x, x, zero, r);  // no modulus: zero, no fault
    EXPECT_EQ(Text(r), "00");
}

TEST(FGInt, TextConversions) {
    TFGInt x;
    std::string s;
    // The explicit length keeps the leading zero byte, which would otherwise end the literal at
    // once. Parsing must drop it.
    ParseByteString(std::string("\x00\x01", 2), x);
    ExpectNormalised(x);
    FormatByteString(x, s);
    EXPECT_EQ(s, std::string("\x01", 1));
    ParseByteString("", x);
    FormatByteString(x, s);
    EXPECT_EQ(s, std::string("\0", 1));

    ParseBinaryText("000101", x);
    FormatBinaryText(x, s);
    EXPECT_EQ(s, "101");
    ParseBinaryText("0000", x);
    FormatBinaryText(x, s);
    EXPECT_EQ(s, "0");
    // 2^31 and 2^62 cross digit boundaries.
    ParseBinaryText("1" + std::string(62, '0'), x);
    // The first element counts the digits, and the lowest digit follows it: 62 = 2 * 31, so 2^62
    // is 1 in the third digit.
    EXPECT_EQ(x.Number, (std::vector<uint32_t>{3, 0, 0, 1}));

    struct Case {
        const char* text;
        const char* expected;  // as sign and hex bytes
    };
    // Parsing skips text before the number and stops at the first character after it that is not a
    // digit, so "12x34" is 12, or 0c. A text without digits gives zero, and a minus before zero is
    // dropped. The last value is 2^128 - 1, sixteen bytes of ff.
    const Case cases[] = {
        {"0", "00"},
        {"255", "ff"},
        {"-256", "-0100"},
        {"abc 4294967296 tail", "0100000000"},
        {"-0", "00"},
        {"-", "00"},
        {"", "00"},
        {"12x34", "0c"},
        {"340282366920938463463374607431768211455", "ffffffffffffffffffffffffffffffff"},
    };
    for (const Case& c : cases) {
        ParseDecimalText(c.text, x);
        ExpectNormalised(x);
        EXPECT_EQ(Text(x), c.expected) << c.text;
    }
}

TEST(FGInt, SmallOperationsAndSigns) {
    TFGInt a, b, q, r;
    ParseDecimalText("-7", a);
    ParseDecimalText("3", b);
    BigMod(a, b, r);
    // -7 = -3 * 3 + 2: the quotient is rounded down so that the remainder is not negative.
    EXPECT_EQ(Text(r), "02");
    BigDivMod(a, b, q, r);
    EXPECT_EQ(Text(q), "-03");
    EXPECT_EQ(Text(r), "02");

    // Signs are ignored: 7 is larger than 3 although -7 is below it.
    EXPECT_EQ(CompareMagnitude(a, b), TCompare::Larger);
    EXPECT_EQ(CompareMagnitude(b, a), TCompare::Smaller);
    MakePositive(a);
    EXPECT_EQ(Text(a), "07");
    NegateSign(a);
    EXPECT_EQ(Text(a), "-07");

    ParseDecimalText("-4294967295", a);
    MulSmall(a, 0xFFFFFFFFu);
    // (2^32 - 1)^2 = 2^64 - 2^33 + 1, and the sign is kept. The factor is wider than a 31-bit
    // digit, so the carry needs care.
    EXPECT_EQ(Text(a), "-fffffffe00000001");
    uint32_t rem = 0;
    // Divides the magnitude and keeps the sign, unlike BigDivMod: rounding down would give a
    // quotient ending in 703 here, not 702.
    DivSmall(a, 10, rem);
    EXPECT_EQ(rem, 5u);  // 18446744065119617025 = 1844674406511961702 * 10 + 5
    TFGInt expected;
    ParseDecimalText("-1844674406511961702", expected);
    EXPECT_EQ(Text(a), Text(expected));
    // A zero divisor leaves the number alone and sets the remainder to zero, replacing the 5 from
    // before.
    DivSmall(a, 0, rem);  // no fault
    EXPECT_EQ(rem, 0u);
    EXPECT_EQ(Text(a), Text(expected));

    ParseDecimalText("5", a);
    ShiftDigitUp(a);
    // One digit up multiplies by 2^31, which puts a zero digit below the 5. The first shift down
    // undoes that, and the second drops the 5 itself and must leave a proper zero.
    EXPECT_EQ(a.Number, (std::vector<uint32_t>{2, 0, 5}));
    ShiftDigitDown(a);
    ShiftDigitDown(a);
    EXPECT_EQ(Text(a), "00");

    ParseDecimalText("-100", a);
    ParseDecimalText("30", b);
    SubtractMagnitudeInPlace(a, b);
    // 100 - 30 = 70 = 0x46; the minus sign of the first number stays.
    EXPECT_EQ(Text(a), "-46");

    // Division by zero gives zero, no fault.
    TFGInt zero;
    BigDivMod(b, zero, q, r);
    EXPECT_EQ(Text(q), "00");
    EXPECT_EQ(Text(r), "00");

    // An unassigned number reads as zero; FreeFGInt makes one.
    TFGInt none;
    BigAdd(none, b, r);
    // 30 is 0x1e, so the unassigned operand added nothing.
    EXPECT_EQ(Text(r), "1e");
    FreeFGInt(r);
    EXPECT_TRUE(r.Number.empty());
}

} // namespace
} // namespace corvane
