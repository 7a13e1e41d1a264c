#include "net/FGIntRSA.h"

#include <cstring>

#include "net/BigLimbs.h"

namespace corvane {

// The limb forms of a key's numbers and what each exponentiation needs
// besides its base, made once per key. Wiped when the last copy of the key
// lets go of it.
struct TRSAPrepared {
    bool Usable = false;  // n is odd and above 1
    TLimbs N, RRN, D, E;
    bool Crt = false;  // the Chinese-remainder form may be tried
    TLimbs P, Q, DP, DQ, RRP, RRQ;
    TFGInt p, q, qInv;  // for the recombination

    ~TRSAPrepared() {
        for (TLimbs* l : {&N, &RRN, &D, &E, &P, &Q, &DP, &DQ, &RRP, &RRQ}) {
            volatile uint64_t* v = l->data();
            for (size_t i = 0; i < l->size(); ++i) v[i] = 0;
        }
        for (TFGInt* x : {&p, &q, &qInv}) FreeFGInt(*x);
    }
};

namespace {

// Clears a text that held key material when it goes.
struct TWipeText {
    std::string Text;
    ~TWipeText() {
        volatile char* v = Text.data();
        for (size_t i = 0; i < Text.size(); ++i) v[i] = 0;
    }
};

bool HasValue(const TFGInt& X) { return !X.Number.empty(); }

bool IsZero(const TFGInt& X) { return CompareMagnitude(X, TFGInt{}) == TCompare::Equal; }

TFGInt One() {
    TFGInt one;
    ParseByteString("\x01", one);
    return one;
}

bool IsGreaterThanOne(const TFGInt& X) { return CompareMagnitude(X, One()) == TCompare::Larger; }

bool Equal(const TFGInt& A, const TFGInt& B) { return CompareMagnitude(A, B) == TCompare::Equal; }

// Big-endian bytes to k limbs (the bytes beyond k limbs are dropped).
TLimbs LimbsOfBytes(std::string_view Bytes, size_t k) {
    TLimbs l(k, 0);
    for (size_t i = 0; i < Bytes.size() && i / 8 < k; ++i)
        l[i / 8] |= uint64_t(static_cast<uint8_t>(Bytes[Bytes.size() - 1 - i])) << (8 * (i % 8));
    return l;
}

// |X| as k limbs; k = 0 takes as many as X needs.
TLimbs Limbs(const TFGInt& X, size_t k = 0) {
    TWipeText bytes;
    FormatByteString(X, bytes.Text);
    return LimbsOfBytes(bytes.Text, k ? k : (bytes.Text.size() + 7) / 8);
}

void FromLimbs(const TLimbs& l, TFGInt& X) {
    TWipeText bytes;
    bytes.Text.assign(l.size() * 8, '\0');
    for (size_t i = 0; i < bytes.Text.size(); ++i)
        bytes.Text[bytes.Text.size() - 1 - i] = static_cast<char>(l[i / 8] >> (8 * (i % 8)));
    ParseByteString(bytes.Text, X);
}

bool IsOdd(const TFGInt& X) { return HasValue(X) && X.Number.size() > 1 && (X.Number[1] & 1) != 0; }

// 2^(128 k) mod M, the square of the Montgomery radix.
TLimbs RadixSquared(const TFGInt& M, size_t k) {
    TFGInt power, rr;
    ParseBinaryText("1" + std::string(128 * k, '0'), power);
    BigMod(power, M, rr);
    return Limbs(rr, k);
}

// Whether the Chinese-remainder numbers fit together and agree with d
// (when the key has one); q^-1 mod p on success.
bool CrtNumbersAgree(const TRSAKey& Key, TFGInt& QInv) {
    if (!HasValue(Key.e) || IsZero(Key.e) || !IsGreaterThanOne(Key.p) || !IsGreaterThanOne(Key.q) ||
        !IsOdd(Key.p) || !IsOdd(Key.q) || !HasValue(Key.dp) || !HasValue(Key.dq) || IsZero(Key.dp) || IsZero(Key.dq))
        return false;
    TFGInt pq;
    BigMultiply(Key.p, Key.q, pq);
    if (!Equal(pq, Key.n)) return false;
    const TFGInt one = One();
    if (HasValue(Key.d)) {
        TFGInt pm1, qm1, r;
        BigSubtract(Key.p, one, pm1);
        BigSubtract(Key.q, one, qm1);
        BigMod(Key.d, pm1, r);
        if (!Equal(r, Key.dp)) return false;
        BigMod(Key.d, qm1, r);
        if (!Equal(r, Key.dq)) return false;
    }
    TFGInt qModP;
    BigMod(Key.q, Key.p, qModP);
    const size_t kp = Limbs(Key.p).size();
    TLimbs inv;
    if (!OddModInverse(Limbs(qModP, kp), Limbs(Key.p, kp), inv)) return false;
    FromLimbs(inv, QInv);
    return !HasValue(Key.qp) || Equal(Key.qp, QInv);
}

// Miller-Rabin with the bases 2 to 37 for an odd P > 1 of PL's limbs (RRP
// its radix square). The recombination gives m^d mod n only for prime p
// and q: with a composite one, m^dp mod p is not m^d mod p, and a result
// can even pass the check with e. A guard against faulty keys, not against
// numbers built to pass these bases.
bool ProbablyPrime(const TFGInt& P, const TLimbs& PL, const TLimbs& RRP) {
    const size_t k = PL.size();
    TFGInt pm1, t;
    BigSubtract(P, One(), pm1);
    BigCopy(pm1, t);
    int s = 0;
    for (uint32_t rem = 0; !IsOdd(t); ++s) DivSmall(t, 2, rem);
    const TLimbs one = LimbsOfBytes("\x01", k), pm1L = Limbs(pm1, k), tL = Limbs(t), two = {2};
    FreeFGInt(pm1);
    FreeFGInt(t);
    for (const char b : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
        TLimbs x = LimbsOfBytes(std::string_view(&b, 1), k);
        if (x >= PL && k == 1) break;  // the bases left are not below P
        x = MontgomeryPower(x, tL, PL, RRP);
        if (x == one || x == pm1L) continue;
        bool passed = false;
        for (int i = 1; i < s && !passed; ++i) {
            x = MontgomeryPower(x, two, PL, RRP);
            passed = x == pm1L;
        }
        if (!passed) return false;
    }
    return true;
}

std::shared_ptr<TRSAPrepared> Prepare(const TRSAKey& Key) {
    auto r = std::make_shared<TRSAPrepared>();
    if (!IsGreaterThanOne(Key.n) || !IsOdd(Key.n)) return r;
    r->Usable = true;
    r->N = Limbs(Key.n);
    r->RRN = RadixSquared(Key.n, r->N.size());
    if (HasValue(Key.d) && !IsZero(Key.d)) r->D = Limbs(Key.d);
    if (HasValue(Key.e) && !IsZero(Key.e)) r->E = Limbs(Key.e);
    if (CrtNumbersAgree(Key, r->qInv)) {
        r->P = Limbs(Key.p);
        r->Q = Limbs(Key.q);
        r->RRP = RadixSquared(Key.p, r->P.size());
        r->RRQ = RadixSquared(Key.q, r->Q.size());
        r->Crt = ProbablyPrime(Key.p, r->P, r->RRP) && ProbablyPrime(Key.q, r->Q, r->RRQ);
    }
    if (r->Crt) {
        BigCopy(Key.p, r->p);
        BigCopy(Key.q, r->q);
        r->DP = Limbs(Key.dp);
        r->DQ = Limbs(Key.dq);
    } else {
        r->P.clear();
        r->Q.clear();
        r->RRP.clear();
        r->RRQ.clear();
    }
    return r;
}

// Garner's recombination of m^dp mod p and m^dq mod q; the two half
// exponentiations run side by side.
void CrtPower(const TRSAPrepared& K, const TFGInt& m, TLimbs& Result) {
    TFGInt mp, mq;
    BigMod(m, K.p, mp);
    BigMod(m, K.q, mq);
    const TLimbs baseP = Limbs(mp, K.P.size()), baseQ = Limbs(mq, K.Q.size());
    TLimbs m1Limbs, m2Limbs;
    const TPowerJob jobs[2] = {{&baseP, &K.DP, &K.P, &K.RRP, &m1Limbs}, {&baseQ, &K.DQ, &K.Q, &K.RRQ, &m2Limbs}};
    MontgomeryPowers(jobs, 2);
    TFGInt m1, m2, h, r;
    FromLimbs(m1Limbs, m1);
    FromLimbs(m2Limbs, m2);
    BigSubtract(m1, m2, h);
    BigMulMod(h, K.qInv, K.p, h);
    BigMultiply(h, K.q, h);
    BigAdd(m2, h, r);
    Result = Limbs(r, K.N.size());
    for (TFGInt* x : {&mp, &mq, &m1, &m2, &h, &r}) FreeFGInt(*x);
}

void FormatLimbs(const TLimbs& l, std::string& Output) {
    TFGInt x;
    FromLimbs(l, x);
    FormatByteString(x, Output);
    FreeFGInt(x);
}

} // namespace

void PrepareRSAKey(TRSAKey& Key) { Key.Prepared = Prepare(Key); }

void RSAPrivateKeyOperation(std::string_view Input, const TFGInt& d, const TFGInt& n, const TFGInt& dp,
                            const TFGInt& dq, const TFGInt& p, const TFGInt& q, std::string& Output) {
    Output.clear();
    if (Input.empty() || !IsGreaterThanOne(n)) return;
    TFGInt m, result;
    ParseByteString(Input, m);
    if (CompareMagnitude(m, n) != TCompare::Smaller) return;
    if (HasValue(d) && !IsZero(d)) {
        MontgomeryPowMod(m, d, n, result);
    } else {
        // Without d only the numbers are checked (p * q = n, p and q prime),
        // never the result.
        TRSAKey key;
        BigCopy(n, key.n);
        BigCopy(p, key.p);
        BigCopy(q, key.q);
        BigCopy(dp, key.dp);
        BigCopy(dq, key.dq);
        ParseByteString("\x01", key.e);  // passes CrtNumbersAgree; the result is not raised to it
        const std::shared_ptr<TRSAPrepared> k = Prepare(key);
        if (!k->Crt) return;
        TLimbs r;
        CrtPower(*k, m, r);
        FromLimbs(r, result);
    }
    FormatByteString(result, Output);
}

void RSAPrivateKeyOperation(std::string_view Input, const TRSAKey& Key, std::string& Output) {
    Output.clear();
    std::shared_ptr<const TRSAPrepared> held = Key.Prepared;
    if (!held) held = Prepare(Key);
    const TRSAPrepared& k = *held;
    if (!k.Usable) {
        // An even modulus: only the plain exponent serves.
        RSAPrivateKeyOperation(Input, Key.d, Key.n, TFGInt{}, TFGInt{}, TFGInt{}, TFGInt{}, Output);
        return;
    }
    if (Input.empty()) return;
    TFGInt m;
    ParseByteString(Input, m);
    if (CompareMagnitude(m, Key.n) != TCompare::Smaller) return;
    const TLimbs mLimbs = Limbs(m, k.N.size());
    if (k.Crt) {
        TLimbs r;
        CrtPower(k, m, r);
        // A fault in the arithmetic or an e that does not undo d shows
        // here; such a result never leaves.
        if (MontgomeryPublicPower(r, k.E, k.N, k.RRN) == mLimbs) {
            FormatLimbs(r, Output);
            return;
        }
    }
    if (k.D.empty()) return;
    FormatLimbs(MontgomeryPower(mLimbs, k.D, k.N, k.RRN), Output);
}

} // namespace corvane
