#include "net/FGIntRSA.h"

#include "net/BigLimbs.h"

namespace corvane {
namespace {

bool IsZero(const TFGInt& X) { return CompareMagnitude(X, TFGInt{}) == TCompare::Equal; }

bool IsGreaterThanOne(const TFGInt& X) {
    TFGInt one;
    ParseByteString("\x01", one);
    return CompareMagnitude(X, one) == TCompare::Larger;
}

TLimbs Limbs(const TFGInt& X, size_t k) {
    std::string bytes;
    FormatByteString(X, bytes);
    TLimbs l(k, 0);
    for (size_t i = 0; i < bytes.size() && i / 8 < k; ++i)
        l[i / 8] |= uint64_t(static_cast<uint8_t>(bytes[bytes.size() - 1 - i])) << (8 * (i % 8));
    return l;
}

void FromLimbs(const TLimbs& l, TFGInt& X) {
    std::string bytes(l.size() * 8, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[bytes.size() - 1 - i] = static_cast<char>(l[i / 8] >> (8 * (i % 8)));
    ParseByteString(bytes, X);
}

size_t LimbCount(const TFGInt& X) {
    std::string bytes;
    FormatByteString(X, bytes);
    return (bytes.size() + 7) / 8;
}

// 2^(128 k) mod M, the square of the Montgomery radix.
TLimbs RadixSquared(const TFGInt& M, size_t k) {
    TFGInt power, rr;
    ParseBinaryText("1" + std::string(128 * k, '0'), power);
    BigMod(power, M, rr);
    return Limbs(rr, k);
}

bool IsOdd(const TFGInt& X) {
    std::string bytes;
    FormatByteString(X, bytes);
    return (bytes.back() & 1) != 0;
}

// The Chinese-remainder form (Garner's recombination); false when p and q
// do not fit it. The two half exponentiations run side by side.
bool CrtOperation(const TFGInt& m, const TFGInt& n, const TFGInt& dp, const TFGInt& dq, const TFGInt& p,
                  const TFGInt& q, TFGInt& Result) {
    if (!IsGreaterThanOne(p) || !IsGreaterThanOne(q) || !IsOdd(p) || !IsOdd(q) || dp.Number.empty() ||
        dq.Number.empty())
        return false;
    TFGInt pq;
    BigMultiply(p, q, pq);
    if (CompareMagnitude(pq, n) != TCompare::Equal) return false;
    const size_t kp = LimbCount(p), kq = LimbCount(q);
    // q^-1 mod p
    TFGInt qModP;
    BigMod(q, p, qModP);
    TLimbs qInv;
    if (!OddModInverse(Limbs(qModP, kp), Limbs(p, kp), qInv)) return false;
    TFGInt mp, mq;
    BigMod(m, p, mp);
    BigMod(m, q, mq);
    const TLimbs baseP = Limbs(mp, kp), baseQ = Limbs(mq, kq);
    const TLimbs expP = Limbs(dp, LimbCount(dp)), expQ = Limbs(dq, LimbCount(dq));
    const TLimbs modP = Limbs(p, kp), modQ = Limbs(q, kq);
    const TLimbs rrP = RadixSquared(p, kp), rrQ = RadixSquared(q, kq);
    TLimbs m1Limbs, m2Limbs;
    const TPowerJob jobs[2] = {{&baseP, &expP, &modP, &rrP, &m1Limbs}, {&baseQ, &expQ, &modQ, &rrQ, &m2Limbs}};
    MontgomeryPowers(jobs, 2);
    TFGInt qinv, m1, m2, h;
    FromLimbs(qInv, qinv);
    FromLimbs(m1Limbs, m1);
    FromLimbs(m2Limbs, m2);
    BigSubtract(m1, m2, h);
    BigMulMod(h, qinv, p, h);
    BigMultiply(h, q, h);
    BigAdd(m2, h, Result);
    return true;
}

} // namespace

void RSAPrivateKeyOperation(std::string_view Input, const TFGInt& d, const TFGInt& n, const TFGInt& dp,
                            const TFGInt& dq, const TFGInt& p, const TFGInt& q, std::string& Output) {
    Output.clear();
    if (Input.empty() || !IsGreaterThanOne(n)) return;
    TFGInt m, result;
    ParseByteString(Input, m);
    if (CompareMagnitude(m, n) != TCompare::Smaller) return;
    if (!CrtOperation(m, n, dp, dq, p, q, result)) {
        if (d.Number.empty() || IsZero(d)) return;
        MontgomeryPowMod(m, d, n, result);
    }
    FormatByteString(result, Output);
}

} // namespace corvane
