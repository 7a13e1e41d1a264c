#pragma once
// The modular arithmetic under the big integers' exponentiation and the RSA
// operation, on 64-bit limbs (least significant first): Montgomery
// exponentiation for an odd modulus and the inverse modulo an odd number.
// Pure functions of their arguments, safe on any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane {

using TLimbs = std::vector<uint64_t>;

// One exponentiation: Result := Base^Exp mod Mod, for an odd Mod > 1 of k
// limbs, Base < Mod (k limbs) and RR = 2^(128 k) mod Mod; Exp may have any
// number of limbs.
struct TPowerJob {
    const TLimbs* Base;
    const TLimbs* Exp;
    const TLimbs* Mod;
    const TLimbs* RR;
    TLimbs* Result;
};

// Runs the jobs. The sequence of operations and memory accesses depends on
// the lengths of the exponents only, not on their bits. The multiplications
// use the processor's BMI2 and ADX instructions when it has them.
void MontgomeryPowers(const TPowerJob* Jobs, size_t Count);
TLimbs MontgomeryPower(const TLimbs& Base, const TLimbs& Exp, const TLimbs& Mod, const TLimbs& RR);

// The same for a public exponent: plain square-and-multiply, whose time
// follows Exp's bits, so Exp must be no secret (RSA's e).
TLimbs MontgomeryPublicPower(const TLimbs& Base, const TLimbs& Exp, const TLimbs& Mod, const TLimbs& RR);

// With On, the portable multiplication is used whatever the processor
// offers (for tests of that path).
void SetPortableLimbArithmetic(bool On);

// A^-1 mod Mod for an odd Mod > 1 and 0 < A < Mod (both k limbs); false
// when they have a common divisor.
bool OddModInverse(const TLimbs& A, const TLimbs& Mod, TLimbs& Inverse);

} // namespace corvane
