/*
 * Does signed integer arithmetic on numbers of many 31-bit digits, up to modular powers and
 * inverses, and converts them to and from byte, binary and decimal text. The public routines copy
 * a TFGInt into a bare magnitude with MagOf, work on magnitudes, and write back through Store,
 * which settles digit count and sign. Because operands are read before the result is stored, a
 * result may be the same object as an operand. Remainders by a large number rest on DivMod, and an
 * odd modulus sends the power to MontgomeryPower on 64-bit limbs.
 */
#include "net/FGInt.h"

#include <algorithm>

#include "net/BigLimbs.h"

namespace corvane {
namespace {

// The spare top bit lets two digits and a carry add up in 32 bits, and a product of two digits
// plus two more digits stay below 2^62.
constexpr uint32_t DigitBits = 31;
constexpr uint32_t DigitMask = 0x7FFFFFFF;
constexpr uint64_t Base = uint64_t(1) << DigitBits;

// A magnitude: digits least significant first, no leading zero digits;
// zero is the empty vector.
using TMag = std::vector<uint32_t>;

// Restores the rule that the top digit is not zero; Cmp, BitLength and DivMod give wrong results
// without it.
void DropHighZeros(TMag& m) {
    while (!m.empty() && m.back() == 0) m.pop_back();
}

// Number[0] holds the digit count and the digits follow, lowest first. The count is limited to
// what the vector really holds, and each digit is cut to 31 bits. An empty Number reads as zero.
TMag MagOf(const TFGInt& X) {
    if (X.Number.empty()) return TMag();
    const size_t k = std::min<size_t>(X.Number[0], X.Number.size() - 1);
    TMag m(X.Number.begin() + 1, X.Number.begin() + 1 + static_cast<std::ptrdiff_t>(k));
    for (uint32_t& d : m) d &= DigitMask;
    DropHighZeros(m);
    return m;
}

bool IsNegative(const TFGInt& X) { return X.Sign == TSign::negative; }

// Writes the count and then the digits: 5 * 2^31 + 7 becomes {2, 7, 5}. Zero is stored as one zero
// digit with a positive sign, so no negative zero arises here.
void Store(TFGInt& R, bool Negative, const TMag& m) {
    std::vector<uint32_t> n;
    n.reserve(m.size() + 1);
    n.push_back(static_cast<uint32_t>(std::max<size_t>(m.size(), 1)));
    if (m.empty())
        n.push_back(0);
    else
        n.insert(n.end(), m.begin(), m.end());
    R.Number = std::move(n);
    R.Sign = (Negative && !m.empty()) ? TSign::negative : TSign::positive;
}

// A longer magnitude is larger, which holds because neither has leading zeros; at equal length the
// highest differing digit decides.
int Cmp(const TMag& a, const TMag& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

TMag Add(const TMag& a, const TMag& b) {
    const TMag& x = a.size() >= b.size() ? a : b;
    const TMag& y = a.size() >= b.size() ? b : a;
    TMag r(x.size() + 1);
    uint32_t carry = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // At most 2 * (2^31 - 1) + 1 = 2^32 - 1, so the sum cannot wrap.
        const uint32_t s = x[i] + (i < y.size() ? y[i] : 0) + carry;
        r[i] = s & DigitMask;
        carry = s >> DigitBits;
    }
    r[x.size()] = carry;
    DropHighZeros(r);
    return r;
}

// a - b for a >= b.
TMag Sub(const TMag& a, const TMag& b) {
    TMag r(a.size());
    int32_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int64_t d = int64_t(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        borrow = d < 0;
        if (d < 0) d += Base;
        r[i] = static_cast<uint32_t>(d);
    }
    DropHighZeros(r);
    return r;
}

// Schoolbook multiplication, one row for each digit of a. The result has room for the digits of
// both factors, so the carry loop after a row stays inside r.
TMag Mul(const TMag& a, const TMag& b) {
    if (a.empty() || b.empty()) return TMag();
    TMag r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
        uint64_t carry = 0;
        const uint64_t ai = a[i];
        for (size_t j = 0; j < b.size(); ++j) {
            const uint64_t t = ai * b[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint32_t>(t & DigitMask);
            carry = t >> DigitBits;
        }
        size_t k = i + b.size();
        while (carry) {
            const uint64_t t = r[k] + carry;
            r[k++] = static_cast<uint32_t>(t & DigitMask);
            carry = t >> DigitBits;
        }
    }
    DropHighZeros(r);
    return r;
}

// Each cross product once, doubled, then the squares.
TMag Square(const TMag& a) {
    if (a.empty()) return TMag();
    const size_t n = a.size();
    std::vector<uint64_t> acc(2 * n + 1, 0);
    // Holds the sum of a[i] * a[j] for i < j, not yet doubled.
    TMag cross(2 * n, 0);
    for (size_t i = 0; i < n; ++i) {
        uint64_t carry = 0;
        for (size_t j = i + 1; j < n; ++j) {
            const uint64_t t = uint64_t(a[i]) * a[j] + cross[i + j] + carry;
            cross[i + j] = static_cast<uint32_t>(t & DigitMask);
            carry = t >> DigitBits;
        }
        size_t k = i + n;
        while (carry) {
            const uint64_t t = cross[k] + carry;
            cross[k++] = static_cast<uint32_t>(t & DigitMask);
            carry = t >> DigitBits;
        }
    }
    TMag r(2 * n + 1, 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < 2 * n; ++i) {
        // Doubling happens together with the squares. The square of digit i/2 has weight 2^(31 *
        // i), so it is added at even positions, and its upper part travels on in the 64-bit carry.
        uint64_t t = uint64_t(cross[i]) * 2 + carry;
        if (i % 2 == 0) t += uint64_t(a[i / 2]) * a[i / 2];
        r[i] = static_cast<uint32_t>(t & DigitMask);
        carry = t >> DigitBits;
    }
    r[2 * n] = static_cast<uint32_t>(carry);
    DropHighZeros(r);
    return r;
}

// Divides a in place and returns the remainder; f must not be zero. Since rem stays below f, each
// quotient digit fits 31 bits.
uint32_t DivSmallMag(TMag& a, uint32_t f) {
    uint64_t rem = 0;
    for (size_t i = a.size(); i-- > 0;) {
        const uint64_t cur = (rem << DigitBits) | a[i];
        a[i] = static_cast<uint32_t>(cur / f);
        rem = cur % f;
    }
    DropHighZeros(a);
    return static_cast<uint32_t>(rem);
}

// Multiplies a in place. The factor may use all 32 bits, so the last carry can exceed one digit
// and is split over as many as it needs. A factor of zero leaves the empty magnitude.
void MulSmallMag(TMag& a, uint32_t f) {
    uint64_t carry = 0;
    for (uint32_t& d : a) {
        const uint64_t t = uint64_t(d) * f + carry;
        d = static_cast<uint32_t>(t & DigitMask);
        carry = t >> DigitBits;
    }
    while (carry) {
        a.push_back(static_cast<uint32_t>(carry & DigitMask));
        carry >>= DigitBits;
    }
    DropHighZeros(a);
}

// Long division (Knuth, algorithm D) in base 2^31; b not zero.
void DivMod(const TMag& a, const TMag& b, TMag& q, TMag& r) {
    if (Cmp(a, b) < 0) {
        q.clear();
        r = a;
        return;
    }
    if (b.size() == 1) {
        q = a;
        const uint32_t rem = DivSmallMag(q, b[0]);
        r = rem ? TMag{rem} : TMag();
        return;
    }
    const size_t n = b.size(), m = a.size() - n;
    // The top digit of b is not zero, so the count of leading zeros is defined. Shifting both
    // numbers by s keeps the quotient and makes the estimate below close to the true digit; the
    // remainder is shifted back at the end.
    const int s = __builtin_clz(b.back()) - 1;  // brings the top divisor digit to bit 30
    TMag vn(n), un(a.size() + 1);
    for (size_t i = n; i-- > 0;)
        vn[i] = ((b[i] << s) | (i > 0 && s > 0 ? b[i - 1] >> (DigitBits - s) : 0)) & DigitMask;
    un[a.size()] = s > 0 ? a.back() >> (DigitBits - s) : 0;
    for (size_t i = a.size(); i-- > 0;)
        un[i] = ((a[i] << s) | (i > 0 && s > 0 ? a[i - 1] >> (DigitBits - s) : 0)) & DigitMask;
    q.assign(m + 1, 0);
    for (size_t j = m + 1; j-- > 0;) {
        // Estimates a quotient digit from the top two digits of the running remainder and the top
        // digit of the divisor.
        const uint64_t num = (uint64_t(un[j + n]) << DigitBits) | un[j + n - 1];
        uint64_t qhat = num / vn[n - 1];
        uint64_t rhat = num % vn[n - 1];
        // The estimate can be too large, and the second divisor digit corrects nearly all such
        // cases. Once rhat reaches the base the test can no longer succeed, and stopping there
        // also keeps the shift of rhat in range.
        while (qhat >= Base || qhat * vn[n - 2] > ((rhat << DigitBits) | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= Base) break;
        }
        int64_t k = 0, t = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t p = qhat * vn[i];
            t = int64_t(un[i + j]) - k - int64_t(p & DigitMask);
            un[i + j] = static_cast<uint32_t>(t & DigitMask);
            // k takes the high part of the product and the borrow together; t >> DigitBits is
            // negative when the subtraction went below zero.
            k = int64_t(p >> DigitBits) - (t >> DigitBits);
        }
        t = int64_t(un[j + n]) - k;
        un[j + n] = static_cast<uint32_t>(t & DigitMask);
        // The estimate was still one too large: the divisor is added back once, and the carry out
        // of the top digit cancels the borrow.
        if (t < 0) {
            --qhat;
            uint64_t c = 0;
            for (size_t i = 0; i < n; ++i) {
                const uint64_t sum = uint64_t(un[i + j]) + vn[i] + c;
                un[i + j] = static_cast<uint32_t>(sum & DigitMask);
                c = sum >> DigitBits;
            }
            un[j + n] = static_cast<uint32_t>((un[j + n] + c) & DigitMask);
        }
        q[j] = static_cast<uint32_t>(qhat);
    }
    r.assign(n, 0);
    for (size_t i = 0; i < n; ++i)
        r[i] = ((un[i] >> s) | (s > 0 ? un[i + 1] << (DigitBits - s) : 0)) & DigitMask;
    DropHighZeros(q);
    DropHighZeros(r);
}

TMag ModMag(const TMag& a, const TMag& m) {
    TMag q, r;
    DivMod(a, m, q, r);
    return r;
}

// The top digit counts just its used bits: a magnitude of {0, 1}, which is 2^31, has 31 + 1 = 32
// bits.
size_t BitLength(const TMag& m) {
    if (m.empty()) return 0;
    return (m.size() - 1) * DigitBits + (32 - static_cast<size_t>(__builtin_clz(m.back())));
}

bool Bit(const TMag& m, size_t i) {
    const size_t d = i / DigitBits;
    return d < m.size() && ((m[d] >> (i % DigitBits)) & 1);
}

// For 40 bits this gives two digits with bit 9 set in the upper one, as 40 = 31 + 9.
TMag PowerOfTwo(size_t bits) {
    TMag m(bits / DigitBits + 1, 0);
    m.back() = uint32_t(1) << (bits % DigitBits);
    return m;
}

// Repacks 31-bit digits into k limbs of 64 bits, one bit at a time; bits beyond 64 * k are
// dropped, so k must cover the number.
TLimbs ToLimbs(const TMag& m, size_t k) {
    TLimbs l(k, 0);
    size_t bit = 0;
    for (const uint32_t d : m) {
        for (uint32_t b = 0; b < DigitBits; ++b, ++bit)
            if (((d >> b) & 1) && bit / 64 < k) l[bit / 64] |= uint64_t(1) << (bit % 64);
    }
    return l;
}

// The accumulator holds at most 30 leftover bits plus a new limb of 64, which is why it must be
// wider than 64 bits.
TMag FromLimbs(const TLimbs& l) {
    TMag m;
    m.reserve(l.size() * 64 / DigitBits + 1);
    unsigned __int128 acc = 0;
    uint32_t bits = 0;
    for (const uint64_t w : l) {
        acc |= static_cast<unsigned __int128>(w) << bits;
        bits += 64;
        while (bits >= DigitBits) {
            m.push_back(static_cast<uint32_t>(acc & DigitMask));
            acc >>= DigitBits;
            bits -= DigitBits;
        }
    }
    if (bits > 0) m.push_back(static_cast<uint32_t>(acc));
    DropHighZeros(m);
    return m;
}

// b^e mod m for m > 1, b < m.
TMag PowMod(const TMag& b, const TMag& e, const TMag& m) {
    // Tested before the base, so 0^0 gives 1.
    if (e.empty()) return TMag{1};
    if (b.empty()) return TMag();
    if (m[0] & 1) {
        const size_t k = (BitLength(m) + 63) / 64;
        // With k limbs, 2^(128k) mod m is the square of the Montgomery radix 2^(64k), the usual
        // constant for bringing a number into Montgomery form.
        const TMag rr = ModMag(PowerOfTwo(128 * k), m);
        const size_t ek = (BitLength(e) + 63) / 64;
        return FromLimbs(MontgomeryPower(ToLimbs(b, k), ToLimbs(e, ek), ToLimbs(m, k), ToLimbs(rr, k)));
    }
    // Montgomery reduction needs an odd modulus; square and multiply.
    TMag result{1};
    for (size_t i = BitLength(e); i-- > 0;) {
        result = ModMag(Square(result), m);
        if (Bit(e, i)) result = ModMag(Mul(result, b), m);
    }
    return result;
}

} // namespace

void FreeFGInt(TFGInt& X) {
    // Key numbers pass through here: wipe the digits before they go back
    // to the heap.
    volatile uint32_t* v = X.Number.data();
    // The wipe must come before clear, while the elements still exist. Afterwards the number reads
    // as zero and can be used again.
    for (size_t i = 0; i < X.Number.size(); ++i) v[i] = 0;
    X.Number.clear();
    X.Number.shrink_to_fit();
    X.Sign = TSign::positive;
}

// ---- Conversions ---------------------------------------------------------------

void ParseByteString(std::string_view Bytes, TFGInt& X) {
    TMag m;
    m.reserve(Bytes.size() * 8 / DigitBits + 1);
    uint64_t acc = 0;
    uint32_t bits = 0;
    // Collects bytes from the last one, which is the lowest, and cuts off a digit whenever 31 bits
    // are ready. An empty text gives zero, and leading zero bytes vanish.
    for (size_t i = Bytes.size(); i-- > 0;) {
        acc |= uint64_t(static_cast<uint8_t>(Bytes[i])) << bits;
        bits += 8;
        if (bits >= DigitBits) {
            m.push_back(static_cast<uint32_t>(acc & DigitMask));
            acc >>= DigitBits;
            bits -= DigitBits;
        }
    }
    if (bits > 0) m.push_back(static_cast<uint32_t>(acc));
    DropHighZeros(m);
    Store(X, false, m);
}

// Writes the magnitude highest byte first in as few bytes as it needs: 256 has 9 bits and gives
// two bytes. Zero gives one zero byte, and the sign is not written.
void FormatByteString(const TFGInt& X, std::string& Bytes) {
    const TMag m = MagOf(X);
    const size_t n = std::max<size_t>((BitLength(m) + 7) / 8, 1);
    std::string out(n, '\0');
    uint64_t acc = 0;
    uint32_t bits = 0;
    size_t pos = n;
    for (const uint32_t d : m) {
        acc |= uint64_t(d) << bits;
        bits += DigitBits;
        while (bits >= 8 && pos > 0) {
            out[--pos] = static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    }
    while (pos > 0 && acc) {
        out[--pos] = static_cast<char>(acc & 0xFF);
        acc >>= 8;
    }
    Bytes = std::move(out);
}

// The last character is bit 0. Any character other than '1' counts as a zero bit but still takes
// up its place, so "1x1" gives 5.
void ParseBinaryText(std::string_view Text, TFGInt& X) {
    TMag m((Text.size() + DigitBits - 1) / DigitBits, 0);
    for (size_t i = 0; i < Text.size(); ++i) {
        const size_t bit = Text.size() - 1 - i;
        if (Text[i] == '1') m[bit / DigitBits] |= uint32_t(1) << (bit % DigitBits);
    }
    DropHighZeros(m);
    Store(X, false, m);
}

void FormatBinaryText(const TFGInt& X, std::string& Text) {
    const TMag m = MagOf(X);
    const size_t bits = BitLength(m);
    if (bits == 0) {
        Text.assign(1, '0');
        return;
    }
    std::string out(bits, '0');
    for (size_t i = 0; i < bits; ++i)
        if (Bit(m, i)) out[bits - 1 - i] = '1';
    Text = std::move(out);
}

// Skips everything before the first minus sign or digit and stops at the first character after the
// digits: "ab-12c3" gives -12. No digits give zero.
void ParseDecimalText(std::string_view Text, TFGInt& X) {
    size_t i = 0;
    while (i < Text.size() && Text[i] != '-' && (Text[i] < '0' || Text[i] > '9')) ++i;
    bool negative = false;
    if (i < Text.size() && Text[i] == '-') {
        negative = true;
        ++i;
    }
    TMag m;
    while (i < Text.size() && Text[i] >= '0' && Text[i] <= '9') {
        uint32_t chunk = 0, scale = 1;
        // Up to nine digits are gathered at a time, because 999999999 fits one 31-bit digit and a
        // scale of 10^9 fits 32 bits. A last chunk of "0123" scales by 10000, so its leading zero
        // still counts.
        for (int n = 0; n < 9 && i < Text.size() && Text[i] >= '0' && Text[i] <= '9'; ++n, ++i) {
            chunk = chunk * 10 + static_cast<uint32_t>(Text[i] - '0');
            scale *= 10;
        }
        MulSmallMag(m, scale);
        m = Add(m, chunk ? TMag{chunk & DigitMask} : TMag());
    }
    Store(X, negative, m);
}

// ---- Signs, copies, comparisons ------------------------------------------------------

TCompare CompareMagnitude(const TFGInt& A, const TFGInt& B) {
    const int c = Cmp(MagOf(A), MagOf(B));
    return c < 0 ? TCompare::Smaller : c > 0 ? TCompare::Larger : TCompare::Equal;
}

void NegateSign(TFGInt& A) { Store(A, !IsNegative(A), MagOf(A)); }

void MakePositive(TFGInt& A) { Store(A, false, MagOf(A)); }

void BigCopy(const TFGInt& A, TFGInt& R) {
    if (&A != &R) Store(R, IsNegative(A), MagOf(A));
}

// ---- Arithmetic -------------------------------------------------------------------------

namespace {

// Signed addition of (negA, a) and (negB, b).
void SignedAdd(bool negA, const TMag& a, bool negB, const TMag& b, TFGInt& R) {
    // Equal signs add the magnitudes. Otherwise the smaller is taken from the larger, whose sign
    // wins: -3 and 5 give 2.
    if (negA == negB) {
        Store(R, negA, Add(a, b));
    } else if (Cmp(a, b) >= 0) {
        Store(R, negA, Sub(a, b));
    } else {
        Store(R, negB, Sub(b, a));
    }
}

} // namespace

void BigAdd(const TFGInt& A, const TFGInt& B, TFGInt& R) {
    SignedAdd(IsNegative(A), MagOf(A), IsNegative(B), MagOf(B), R);
}

void BigSubtract(const TFGInt& A, const TFGInt& B, TFGInt& R) {
    // Adds B with its sign turned round.
    SignedAdd(IsNegative(A), MagOf(A), !IsNegative(B), MagOf(B), R);
}

void MulSmall(TFGInt& A, uint32_t F) {
    TMag m = MagOf(A);
    MulSmallMag(m, F);
    Store(A, IsNegative(A), m);
}

void DivSmall(TFGInt& A, uint32_t F, uint32_t& Rem) {
    // A zero divisor leaves A as it was and reports a remainder of zero.
    if (F == 0) {
        Rem = 0;
        return;
    }
    TMag m = MagOf(A);
    // Works on the magnitude, so the quotient is cut towards zero: -7 by 2 gives -3 with Rem 1,
    // where BigDivMod gives -4.
    Rem = DivSmallMag(m, F);
    Store(A, IsNegative(A), m);
}

void ShiftDigitUp(TFGInt& A) {
    TMag m = MagOf(A);
    // A new lowest digit multiplies by 2^31. Zero is left alone, since inserting would give it a
    // leading zero digit.
    if (!m.empty()) m.insert(m.begin(), 0);
    Store(A, IsNegative(A), m);
}

void ShiftDigitDown(TFGInt& A) {
    TMag m = MagOf(A);
    if (!m.empty()) m.erase(m.begin());
    Store(A, IsNegative(A), m);
}

void SubtractMagnitudeInPlace(TFGInt& A, const TFGInt& B) {
    const TMag a = MagOf(A), b = MagOf(B);
    // Sub needs its first operand to be the larger, hence the swap. The result keeps A's sign in
    // both cases, so 3 and 5 give 2.
    Store(A, IsNegative(A), Cmp(a, b) >= 0 ? Sub(a, b) : Sub(b, a));
}

void BigMultiply(const TFGInt& A, const TFGInt& B, TFGInt& R) {
    Store(R, IsNegative(A) != IsNegative(B), Mul(MagOf(A), MagOf(B)));
}

void BigSquare(const TFGInt& A, TFGInt& R) { Store(R, false, Square(MagOf(A))); }

void BigDivMod(const TFGInt& A, const TFGInt& B, TFGInt& Q, TFGInt& R) {
    const TMag a = MagOf(A), b = MagOf(B);
    // A zero divisor gives zero for both results; DivMod cannot take one.
    if (b.empty()) {
        Store(Q, false, TMag());
        Store(R, false, TMag());
        return;
    }
    TMag q, r;
    DivMod(a, b, q, r);
    const bool negA = IsNegative(A) && !a.empty();
    // Keeps the remainder in 0..|B|-1 for a negative A. For -7 by 2, DivMod yields 3 and 1; these
    // become 4 and 2 - 1 = 1, and the sign makes it -4, as -4 * 2 + 1 = -7.
    if (negA && !r.empty()) {
        q = Add(q, TMag{1});
        r = Sub(b, r);
    }
    const bool negQ = negA != IsNegative(B);
    Store(Q, negQ, q);
    Store(R, false, r);
}

void BigMod(const TFGInt& A, const TFGInt& M, TFGInt& R) {
    TFGInt q;
    BigDivMod(A, M, q, R);
}

void BigAddMod(const TFGInt& A, const TFGInt& B, const TFGInt& M, TFGInt& R) {
    TFGInt s;
    BigAdd(A, B, s);
    BigMod(s, M, R);
}

void BigMulMod(const TFGInt& A, const TFGInt& B, const TFGInt& M, TFGInt& R) {
    TFGInt p;
    BigMultiply(A, B, p);
    BigMod(p, M, R);
}

// Euclid's algorithm on the magnitudes. If A is the smaller, the first pass just swaps the two.
// With one operand zero the result is the other's magnitude.
void BigGCD(const TFGInt& A, const TFGInt& B, TFGInt& R) {
    TMag a = MagOf(A), b = MagOf(B);
    while (!b.empty()) {
        TMag r = ModMag(a, b);
        a = std::move(b);
        b = std::move(r);
    }
    Store(R, false, a);
}

// Extended Euclid that tracks the factor of A alone: oldR equals oldS * A modulo |M| throughout.
// For A = 3 and M = 7 it ends with oldS = -2, which BigMod turns into 5, and 3 * 5 = 15 leaves 1.
void BigModInverse(const TFGInt& A, const TFGInt& M, TFGInt& R) {
    const TMag m = MagOf(M);
    if (m.empty()) return;
    TFGInt mm;
    Store(mm, false, m);
    TFGInt oldR, r = mm, oldS, s, q, rem, t;
    BigMod(A, mm, oldR);
    Store(oldS, false, TMag{1});
    Store(s, false, TMag());
    while (!MagOf(r).empty()) {
        BigDivMod(oldR, r, q, rem);
        oldR = std::move(r);
        r = std::move(rem);
        BigMultiply(q, s, t);
        BigSubtract(oldS, t, t);
        oldS = std::move(s);
        s = std::move(t);
    }
    // A common divisor other than 1 means there is no inverse; R then keeps its earlier value, as
    // it does for a zero M.
    if (Cmp(MagOf(oldR), TMag{1}) != 0) return;
    BigMod(oldS, mm, R);
}

void MontgomeryPowMod(const TFGInt& B, const TFGInt& E, const TFGInt& M, TFGInt& R) {
    const TMag m = MagOf(M);
    // Everything is zero modulo 1, and a zero modulus is given the same answer. PowMod relies on m
    // > 1.
    if (m.empty() || Cmp(m, TMag{1}) == 0) {
        Store(R, false, TMag());
        return;
    }
    TFGInt b;
    // Brings the base into 0..|M|-1, as PowMod requires, also when B is negative. The exponent
    // goes in by magnitude, without its sign.
    BigMod(B, M, b);
    Store(R, false, PowMod(MagOf(b), MagOf(E), m));
}

} // namespace corvane
