/*
 * Computes modular powers and inverses for odd moduli held as arrays of 64-bit limbs, lowest limb
 * first. MontgomeryPowers runs its jobs through Power, which uses fixed 5-bit windows, while
 * MontgomeryPublicPower squares and multiplies bit by bit. Both work through TMontgomery, which
 * chooses between portable and BMI2/ADX row routines when it is constructed. With k limbs in the
 * modulus and R = 2^(64 k), callers must supply RR = R^2 mod Mod, which carries values into
 * Montgomery form. OddModInverse stands apart: it is a binary extended Euclid on the portable
 * helpers and needs no RR.
 */
#include "net/BigLimbs.h"

#include <atomic>
#include <cpuid.h>
#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <x86intrin.h>

namespace corvane {
namespace {

using u128 = unsigned __int128;

// -Mod^-1 mod 2^64 for an odd Mod, by Newton's iteration.
uint64_t NegInverse64(uint64_t m0) {
    // The square of an odd number is 1 mod 8, so m0 is its own inverse in the low three bits. An
    // even m0 has no inverse and breaks this start.
    uint64_t x = m0;  // right to 3 bits
    // A step doubles the number of correct low bits: 3, 6, 12, 24, 48, 96, so five steps cover 64.
    // For m0 = 3, the first step gives 3 * (2 - 9) = -21, and 3 * -21 = -63, which is 1 mod 64.
    for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
    // Two's complement negation, turning the inverse into the negative inverse that the reduction
    // needs.
    return ~x + 1;
}

// ---- Montgomery products ------------------------------------------------------

// P[0..k) += a * B[0..k) + Carry; returns the word to add at P[k].
uint64_t MulAddRowPortable(uint64_t* P, const uint64_t* B, uint64_t a, size_t k, uint64_t Carry) {
    uint64_t c = Carry;
    for (size_t j = 0; j < k; ++j) {
        // The sum cannot overflow 128 bits: (2^64 - 1)^2 + 2 (2^64 - 1) is exactly 2^128 - 1.
        const u128 t = static_cast<u128>(a) * B[j] + P[j] + c;
        P[j] = static_cast<uint64_t>(t);
        c = static_cast<uint64_t>(t >> 64);
    }
    return c;
}

// The same with the processor's flag-free multiply and two independent
// carry chains (BMI2 and ADX). Only mov, lea and jrcxz run between the
// additions, as they leave the flags alone.
#define CORVANE_MULADD_LIMB(off)                 \
    "mulx " #off "(%[b]), %[lo], %[hi]\n\t"      \
    "adcx " #off "(%[p]), %[lo]\n\t"             \
    "adox %[carry], %[lo]\n\t"                   \
    "mov %[lo], " #off "(%[p])\n\t"              \
    "mov %[hi], %[carry]\n\t"

// Any k of at least 1: blocks of four limbs, then single limbs.
uint64_t MulAddRowAdxLoop(uint64_t* P, const uint64_t* B, uint64_t a, size_t k, uint64_t Carry) {
    // In the limb macro, mulx puts a * B[j] in hi:lo, adcx adds the old P[j] on the CF chain, and
    // adox adds the previous high word on the OF chain. The new high word then becomes carry for
    // the next limb, so both flags must survive from limb to limb.
    uint64_t carry = Carry, lo, hi, zero;
    // For k = 18 this gives 4 blocks and 2 singles. The count sits in rcx because jrcxz tests that
    // register for zero without touching the flags.
    size_t blocks = k / 4, singles = k % 4;
    // At label 4 both chains may still hold a carry, and the two additions of zero fold them into
    // the last high word. That word cannot overflow, since a * B + P + Carry is at most 2^(64 (k +
    // 1)) - 1. An instruction that writes CF or OF inside the loops would corrupt the sum.
    asm volatile(
        "xor %k[zero], %k[zero]\n\t"  // clears CF and OF
        "jrcxz 2f\n"
        "1:\n\t"
        CORVANE_MULADD_LIMB(0)
        CORVANE_MULADD_LIMB(8)
        CORVANE_MULADD_LIMB(16)
        CORVANE_MULADD_LIMB(24)
        "lea 32(%[b]), %[b]\n\t"
        "lea 32(%[p]), %[p]\n\t"
        "lea -1(%[n]), %[n]\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n"
        "2:\n\t"
        "mov %[s], %[n]\n\t"
        "jrcxz 4f\n"
        "3:\n\t"
        CORVANE_MULADD_LIMB(0)
        "lea 8(%[b]), %[b]\n\t"
        "lea 8(%[p]), %[p]\n\t"
        "lea -1(%[n]), %[n]\n\t"
        "jrcxz 4f\n\t"
        "jmp 3b\n"
        "4:\n\t"
        "adcx %[zero], %[carry]\n\t"
        "adox %[zero], %[carry]\n\t"
        : [p] "+r"(P), [b] "+r"(B), [n] "+c"(blocks), [carry] "+r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi),
          [zero] "=&r"(zero)
        : "d"(a), [s] "r"(singles)
        : "cc", "memory");
    return carry;
}

// Exactly 16 limbs (the halves of a 2048-bit modulus), without a loop.
uint64_t MulAddRowAdx16(uint64_t* P, const uint64_t* B, uint64_t a, uint64_t Carry) {
    uint64_t carry = Carry, lo, hi, zero;
    // The pointers stay fixed here, as the offsets 0 to 120 reach all 16 limbs, so they are plain
    // inputs. The "memory" clobber is what tells the compiler that the limbs behind P change.
    asm volatile(
        "xor %k[zero], %k[zero]\n\t"
        CORVANE_MULADD_LIMB(0) CORVANE_MULADD_LIMB(8) CORVANE_MULADD_LIMB(16) CORVANE_MULADD_LIMB(24)
        CORVANE_MULADD_LIMB(32) CORVANE_MULADD_LIMB(40) CORVANE_MULADD_LIMB(48) CORVANE_MULADD_LIMB(56)
        CORVANE_MULADD_LIMB(64) CORVANE_MULADD_LIMB(72) CORVANE_MULADD_LIMB(80) CORVANE_MULADD_LIMB(88)
        CORVANE_MULADD_LIMB(96) CORVANE_MULADD_LIMB(104) CORVANE_MULADD_LIMB(112) CORVANE_MULADD_LIMB(120)
        "adcx %[zero], %[carry]\n\t"
        "adox %[zero], %[carry]\n\t"
        : [carry] "+r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi), [zero] "=&r"(zero)
        : [p] "r"(P), [b] "r"(B), "d"(a)
        : "cc", "memory");
    return carry;
}

// The whole Montgomery product for 16 and 32 limbs (2048- and 4096-bit RSA
// halves) in two loops of unrolled rows: P := A * B, then the reduction of
// P row by row. P has 2K + 1 zeroed limbs; the result is P[K..2K) with the
// returned word (0 or 1) on top.
#define CORVANE_LIMBS8(b) \
    CORVANE_MULADD_LIMB(b##0) CORVANE_MULADD_LIMB(b##8) CORVANE_MULADD_LIMB(b##16) CORVANE_MULADD_LIMB(b##24) \
    CORVANE_MULADD_LIMB(b##32) CORVANE_MULADD_LIMB(b##40) CORVANE_MULADD_LIMB(b##48) CORVANE_MULADD_LIMB(b##56)
// The empty argument makes the token pasting yield the bare offsets 0 to 56; the other eight limbs
// follow up to 120, which is 15 * 8.
#define CORVANE_LIMBS16 CORVANE_LIMBS8() CORVANE_MULADD_LIMB(64) CORVANE_MULADD_LIMB(72) CORVANE_MULADD_LIMB(80) \
    CORVANE_MULADD_LIMB(88) CORVANE_MULADD_LIMB(96) CORVANE_MULADD_LIMB(104) CORVANE_MULADD_LIMB(112)        \
    CORVANE_MULADD_LIMB(120)
// Extends the 16-limb run with byte offsets 128 to 248, the last being 31 * 8.
#define CORVANE_LIMBS32 CORVANE_LIMBS16 CORVANE_MULADD_LIMB(128) CORVANE_MULADD_LIMB(136)                     \
    CORVANE_MULADD_LIMB(144) CORVANE_MULADD_LIMB(152) CORVANE_MULADD_LIMB(160) CORVANE_MULADD_LIMB(168)     \
    CORVANE_MULADD_LIMB(176) CORVANE_MULADD_LIMB(184) CORVANE_MULADD_LIMB(192) CORVANE_MULADD_LIMB(200)     \
    CORVANE_MULADD_LIMB(208) CORVANE_MULADD_LIMB(216) CORVANE_MULADD_LIMB(224) CORVANE_MULADD_LIMB(232)     \
    CORVANE_MULADD_LIMB(240) CORVANE_MULADD_LIMB(248)

// The product loads one limb of A per row and stores the row's carry word at P[K] with a plain
// mov, as no earlier row has reached that limb. The reduction picks the multiplier P[0] * n0, so
// that adding that multiple of N clears P[0]. Its carry word must be added to a limb already in
// use, and the overflow waits in extra for the next row's top limb. P moves up one limb per row
// while the other operand stays put. The plain add and adc are allowed there because both chains
// are closed by then.
#define CORVANE_DEFINE_MONTMUL(K, LIMBS, TOP)                                                               \
    void MontProductAdx##K(uint64_t* P, const uint64_t* A, const uint64_t* B) {                               \
        uint64_t lo, hi, zero, carry, mult;                                                                   \
        size_t rows = K;                                                                                      \
        asm volatile(                                                                                         \
            "1:\n\t"                                                                                          \
            "mov (%[a]), %%rdx\n\t"                                                                           \
            "xor %k[carry], %k[carry]\n\t"                                                                    \
            "xor %k[zero], %k[zero]\n\t"                                                                      \
            LIMBS                                                                                             \
            "adcx %[zero], %[carry]\n\t"                                                                      \
            "adox %[zero], %[carry]\n\t"                                                                      \
            "mov %[carry], " TOP "(%[p])\n\t"                                                                 \
            "lea 8(%[p]), %[p]\n\t"                                                                           \
            "lea 8(%[a]), %[a]\n\t"                                                                           \
            "lea -1(%[n]), %[n]\n\t"                                                                          \
            "jrcxz 2f\n\t"                                                                                    \
            "jmp 1b\n"                                                                                        \
            "2:\n\t"                                                                                          \
            : [p] "+r"(P), [a] "+r"(A), [n] "+c"(rows), [carry] "=&r"(carry), [lo] "=&r"(lo),               \
              [hi] "=&r"(hi), [zero] "=&r"(zero), "=&d"(mult)                                                 \
            : [b] "r"(B)                                                                                      \
            : "cc", "memory");                                                                                \
    }                                                                                                         \
    uint64_t MontReduceAdx##K(uint64_t* P, const uint64_t* N, uint64_t n0) {                                  \
        uint64_t lo, hi, zero, carry, t, mult, extra = 0;                                                     \
        size_t rows = K;                                                                                      \
        asm volatile(                                                                                         \
            "1:\n\t"                                                                                          \
            "mov (%[p]), %%rdx\n\t"                                                                           \
            "imul %[n0], %%rdx\n\t"                                                                           \
            "xor %k[carry], %k[carry]\n\t"                                                                    \
            "xor %k[zero], %k[zero]\n\t"                                                                      \
            LIMBS                                                                                             \
            "adcx %[zero], %[carry]\n\t"                                                                      \
            "adox %[zero], %[carry]\n\t"                                                                      \
            "xor %k[t], %k[t]\n\t"                                                                            \
            "add %[carry], " TOP "(%[p])\n\t"                                                                 \
            "adc $0, %[t]\n\t"                                                                                \
            "add %[extra], " TOP "(%[p])\n\t"                                                                 \
            "adc $0, %[t]\n\t"                                                                                \
            "mov %[t], %[extra]\n\t"                                                                          \
            "lea 8(%[p]), %[p]\n\t"                                                                           \
            "lea -1(%[n]), %[n]\n\t"                                                                          \
            "jrcxz 2f\n\t"                                                                                    \
            "jmp 1b\n"                                                                                        \
            "2:\n\t"                                                                                          \
            : [p] "+r"(P), [n] "+c"(rows), [carry] "=&r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi),            \
              [zero] "=&r"(zero), [t] "=&r"(t), [extra] "+r"(extra), "=&d"(mult)                              \
            : [b] "r"(N), [n0] "r"(n0)                                                                        \
            : "cc", "memory");                                                                                \
        return extra;                                                                                         \
    }

// The third argument is the byte offset of limb K as asm text: 16 * 8 = 128 and 32 * 8 = 256. It
// must agree with K and with the limb run, or the carry word lands on the wrong limb.
CORVANE_DEFINE_MONTMUL(16, CORVANE_LIMBS16, "128")
CORVANE_DEFINE_MONTMUL(32, CORVANE_LIMBS32, "256")

#undef CORVANE_DEFINE_MONTMUL

// The cross products A[i] A[j] (i < j) of a 16-limb square into P, in
// straight-line rows of falling length.
#define CORVANE_SQR_LIMB(po, bo)                 \
    "mulx " #bo "(%[b]), %[lo], %[hi]\n\t"      \
    "adcx " #po "(%[p]), %[lo]\n\t"             \
    "adox %[carry], %[lo]\n\t"                  \
    "mov %[lo], " #po "(%[p])\n\t"              \
    "mov %[hi], %[carry]\n\t"

void SquareCrossAdx16(uint64_t* P, const uint64_t* A) {
    // Row i multiplies A[i] by A[i+1..15] and adds from P[2i+1] on, as limb i times limb j belongs
    // at i + j. Its carry word goes to P[16+i]. Row 0 fills P[1..15] and P[16]; row 14 has the
    // single product A[14] A[15] at P[29] and its carry at P[30].
    uint64_t lo, hi, zero, carry, mult;
    // That is 15 + 14 + ... + 1 = 120 products, half of the 240 off-diagonal ones in a full
    // multiplication. The carry words are stored, not added, because no earlier row reaches that
    // limb. P must be zero on entry, since the rows add to it and P[0] and P[31] are not written.
    asm volatile(
    "mov 0(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(8, 8)
    CORVANE_SQR_LIMB(16, 16)
    CORVANE_SQR_LIMB(24, 24)
    CORVANE_SQR_LIMB(32, 32)
    CORVANE_SQR_LIMB(40, 40)
    CORVANE_SQR_LIMB(48, 48)
    CORVANE_SQR_LIMB(56, 56)
    CORVANE_SQR_LIMB(64, 64)
    CORVANE_SQR_LIMB(72, 72)
    CORVANE_SQR_LIMB(80, 80)
    CORVANE_SQR_LIMB(88, 88)
    CORVANE_SQR_LIMB(96, 96)
    CORVANE_SQR_LIMB(104, 104)
    CORVANE_SQR_LIMB(112, 112)
    CORVANE_SQR_LIMB(120, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 128(%[p])\n\t"
    "mov 8(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(24, 16)
    CORVANE_SQR_LIMB(32, 24)
    CORVANE_SQR_LIMB(40, 32)
    CORVANE_SQR_LIMB(48, 40)
    CORVANE_SQR_LIMB(56, 48)
    CORVANE_SQR_LIMB(64, 56)
    CORVANE_SQR_LIMB(72, 64)
    CORVANE_SQR_LIMB(80, 72)
    CORVANE_SQR_LIMB(88, 80)
    CORVANE_SQR_LIMB(96, 88)
    CORVANE_SQR_LIMB(104, 96)
    CORVANE_SQR_LIMB(112, 104)
    CORVANE_SQR_LIMB(120, 112)
    CORVANE_SQR_LIMB(128, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 136(%[p])\n\t"
    "mov 16(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(40, 24)
    CORVANE_SQR_LIMB(48, 32)
    CORVANE_SQR_LIMB(56, 40)
    CORVANE_SQR_LIMB(64, 48)
    CORVANE_SQR_LIMB(72, 56)
    CORVANE_SQR_LIMB(80, 64)
    CORVANE_SQR_LIMB(88, 72)
    CORVANE_SQR_LIMB(96, 80)
    CORVANE_SQR_LIMB(104, 88)
    CORVANE_SQR_LIMB(112, 96)
    CORVANE_SQR_LIMB(120, 104)
    CORVANE_SQR_LIMB(128, 112)
    CORVANE_SQR_LIMB(136, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 144(%[p])\n\t"
    "mov 24(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(56, 32)
    CORVANE_SQR_LIMB(64, 40)
    CORVANE_SQR_LIMB(72, 48)
    CORVANE_SQR_LIMB(80, 56)
    CORVANE_SQR_LIMB(88, 64)
    CORVANE_SQR_LIMB(96, 72)
    CORVANE_SQR_LIMB(104, 80)
    CORVANE_SQR_LIMB(112, 88)
    CORVANE_SQR_LIMB(120, 96)
    CORVANE_SQR_LIMB(128, 104)
    CORVANE_SQR_LIMB(136, 112)
    CORVANE_SQR_LIMB(144, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 152(%[p])\n\t"
    "mov 32(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(72, 40)
    CORVANE_SQR_LIMB(80, 48)
    CORVANE_SQR_LIMB(88, 56)
    CORVANE_SQR_LIMB(96, 64)
    CORVANE_SQR_LIMB(104, 72)
    CORVANE_SQR_LIMB(112, 80)
    CORVANE_SQR_LIMB(120, 88)
    CORVANE_SQR_LIMB(128, 96)
    CORVANE_SQR_LIMB(136, 104)
    CORVANE_SQR_LIMB(144, 112)
    CORVANE_SQR_LIMB(152, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 160(%[p])\n\t"
    "mov 40(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(88, 48)
    CORVANE_SQR_LIMB(96, 56)
    CORVANE_SQR_LIMB(104, 64)
    CORVANE_SQR_LIMB(112, 72)
    CORVANE_SQR_LIMB(120, 80)
    CORVANE_SQR_LIMB(128, 88)
    CORVANE_SQR_LIMB(136, 96)
    CORVANE_SQR_LIMB(144, 104)
    CORVANE_SQR_LIMB(152, 112)
    CORVANE_SQR_LIMB(160, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 168(%[p])\n\t"
    "mov 48(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(104, 56)
    CORVANE_SQR_LIMB(112, 64)
    CORVANE_SQR_LIMB(120, 72)
    CORVANE_SQR_LIMB(128, 80)
    CORVANE_SQR_LIMB(136, 88)
    CORVANE_SQR_LIMB(144, 96)
    CORVANE_SQR_LIMB(152, 104)
    CORVANE_SQR_LIMB(160, 112)
    CORVANE_SQR_LIMB(168, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 176(%[p])\n\t"
    "mov 56(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(120, 64)
    CORVANE_SQR_LIMB(128, 72)
    CORVANE_SQR_LIMB(136, 80)
    CORVANE_SQR_LIMB(144, 88)
    CORVANE_SQR_LIMB(152, 96)
    CORVANE_SQR_LIMB(160, 104)
    CORVANE_SQR_LIMB(168, 112)
    CORVANE_SQR_LIMB(176, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 184(%[p])\n\t"
    "mov 64(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(136, 72)
    CORVANE_SQR_LIMB(144, 80)
    CORVANE_SQR_LIMB(152, 88)
    CORVANE_SQR_LIMB(160, 96)
    CORVANE_SQR_LIMB(168, 104)
    CORVANE_SQR_LIMB(176, 112)
    CORVANE_SQR_LIMB(184, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 192(%[p])\n\t"
    "mov 72(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(152, 80)
    CORVANE_SQR_LIMB(160, 88)
    CORVANE_SQR_LIMB(168, 96)
    CORVANE_SQR_LIMB(176, 104)
    CORVANE_SQR_LIMB(184, 112)
    CORVANE_SQR_LIMB(192, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 200(%[p])\n\t"
    "mov 80(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(168, 88)
    CORVANE_SQR_LIMB(176, 96)
    CORVANE_SQR_LIMB(184, 104)
    CORVANE_SQR_LIMB(192, 112)
    CORVANE_SQR_LIMB(200, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 208(%[p])\n\t"
    "mov 88(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(184, 96)
    CORVANE_SQR_LIMB(192, 104)
    CORVANE_SQR_LIMB(200, 112)
    CORVANE_SQR_LIMB(208, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 216(%[p])\n\t"
    "mov 96(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(200, 104)
    CORVANE_SQR_LIMB(208, 112)
    CORVANE_SQR_LIMB(216, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 224(%[p])\n\t"
    "mov 104(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(216, 112)
    CORVANE_SQR_LIMB(224, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 232(%[p])\n\t"
    "mov 112(%[b]), %%rdx\n\t"
    "xor %k[carry], %k[carry]\n\t"
    "xor %k[zero], %k[zero]\n\t"
    CORVANE_SQR_LIMB(232, 120)
    "adcx %[zero], %[carry]\n\t"
    "adox %[zero], %[carry]\n\t"
    "mov %[carry], 240(%[p])\n\t"
        : [carry] "=&r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi), [zero] "=&r"(zero), "=&d"(mult)
        : [p] "r"(P), [b] "r"(A)
        : "cc", "memory");
}
#undef CORVANE_SQR_LIMB

// P := 2 P + the squares A[i]^2 at limbs 2i, 2i+1: the doubling on the CF
// chain, the squares on the OF chain.
void SquareDiagonalAdx16(uint64_t* P, const uint64_t* A) {
    // Needs the cross products of SquareCrossAdx16 in P already. The same scheme in decimal for
    // 23: the cross product 2 * 3 stands in the tens as 60, doubles to 120, and with 9 and 400
    // added gives 529.
    uint64_t lo, hi, t, mult;
    // Adding t to itself with CF doubles a limb and takes in the bit pushed out of the one below.
    // OF separately carries the sum with the square's low or high half. The opening xor clears
    // both flags, and mov and mulx leave them alone. Nothing is left to carry after limb 31,
    // because the square of 16 limbs fits in 32.
    asm volatile(
        "xor %k[t], %k[t]\n\t"
        "mov 0(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 0(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 0(%[p])\n\t"
        "mov 8(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 8(%[p])\n\t"
        "mov 8(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 16(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 16(%[p])\n\t"
        "mov 24(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 24(%[p])\n\t"
        "mov 16(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 32(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 32(%[p])\n\t"
        "mov 40(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 40(%[p])\n\t"
        "mov 24(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 48(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 48(%[p])\n\t"
        "mov 56(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 56(%[p])\n\t"
        "mov 32(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 64(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 64(%[p])\n\t"
        "mov 72(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 72(%[p])\n\t"
        "mov 40(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 80(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 80(%[p])\n\t"
        "mov 88(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 88(%[p])\n\t"
        "mov 48(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 96(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 96(%[p])\n\t"
        "mov 104(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 104(%[p])\n\t"
        "mov 56(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 112(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 112(%[p])\n\t"
        "mov 120(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 120(%[p])\n\t"
        "mov 64(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 128(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 128(%[p])\n\t"
        "mov 136(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 136(%[p])\n\t"
        "mov 72(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 144(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 144(%[p])\n\t"
        "mov 152(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 152(%[p])\n\t"
        "mov 80(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 160(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 160(%[p])\n\t"
        "mov 168(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 168(%[p])\n\t"
        "mov 88(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 176(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 176(%[p])\n\t"
        "mov 184(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 184(%[p])\n\t"
        "mov 96(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 192(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 192(%[p])\n\t"
        "mov 200(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 200(%[p])\n\t"
        "mov 104(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 208(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 208(%[p])\n\t"
        "mov 216(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 216(%[p])\n\t"
        "mov 112(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 224(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 224(%[p])\n\t"
        "mov 232(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 232(%[p])\n\t"
        "mov 120(%[b]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov 240(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[lo], %[t]\n\t"
        "mov %[t], 240(%[p])\n\t"
        "mov 248(%[p]), %[t]\n\t"
        "adcx %[t], %[t]\n\t"
        "adox %[hi], %[t]\n\t"
        "mov %[t], 248(%[p])\n\t"
        : [lo] "=&r"(lo), [hi] "=&r"(hi), [t] "=&r"(t), "=&d"(mult)
        : [p] "r"(P), [b] "r"(A)
        : "cc", "memory");
}
#undef CORVANE_LIMBS32
#undef CORVANE_LIMBS16
#undef CORVANE_LIMBS8
#undef CORVANE_MULADD_LIMB

// Has the same signature as MulAddRowPortable so that either can sit in FRow. Rows of other
// lengths, such as the shortening rows of Sqr, take the loop, which covers any k from 1 up.
uint64_t MulAddRowAdx(uint64_t* P, const uint64_t* B, uint64_t a, size_t k, uint64_t Carry) {
    return k == 16 ? MulAddRowAdx16(P, B, a, Carry) : MulAddRowAdxLoop(P, B, a, k, Carry);
}

bool DetectAdx() {
    unsigned a, b, c, d;
    // The call returns 0 when the processor does not offer leaf 7, and the portable code is then
    // used.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 8)) && (b & (1u << 19));  // BMI2 and ADX
}

// -1 unknown, 0 portable, 1 BMI2 and ADX; a race only repeats the detection.
std::atomic<int> AdxMode{-1};
// Set through SetPortableLimbArithmetic. It is kept apart from AdxMode so that switching it off
// again brings back the detected mode.
std::atomic<bool> ForcePortable{false};

bool UseAdx() {
    if (ForcePortable.load(std::memory_order_relaxed)) return false;
    // Relaxed order is enough, since the flag publishes no other data and concurrent callers
    // compute the same value.
    int mode = AdxMode.load(std::memory_order_relaxed);
    if (mode < 0) {
        mode = DetectAdx() ? 1 : 0;
        AdxMode.store(mode, std::memory_order_relaxed);
    }
    return mode == 1;
}

// The Montgomery product R := A * B / 2^(64 k) mod N for A, B < N, and the
// square; R may be A or B.
class TMontgomery {
public:
    // N must be odd with k at least 1, and it is kept by pointer, so the modulus has to outlive
    // the object. UseAdx is asked once here; a later SetPortableLimbArithmetic does not change an
    // existing object.
    TMontgomery(const uint64_t* N, size_t k)
        : FN(N), Fk(k), Fn0(NegInverse64(N[0])), FP(2 * k + 1), FD(k), FAdx(UseAdx()),
          FRow(FAdx ? MulAddRowAdx : MulAddRowPortable) {}
    ~TMontgomery() { std::memset(FP.data(), 0, FP.size() * sizeof(uint64_t)); }

    // R is written only in the final Subtract, after the last read of A and B, which is why it may
    // be the same array as either.
    void Mul(uint64_t* R, const uint64_t* A, const uint64_t* B) {
        uint64_t* P = FP.data();
        // The rows add into P, so the previous call's product must be gone first.
        std::memset(P, 0, FP.size() * sizeof(uint64_t));
        // The two unrolled sizes need both the processor support and an exact limb count; other
        // sizes go through FRow.
        if (FAdx && Fk == 16) {
            MontProductAdx16(P, A, B);
            return Subtract(R, MontReduceAdx16(P, FN, Fn0));
        }
        if (FAdx && Fk == 32) {
            MontProductAdx32(P, A, B);
            return Subtract(R, MontReduceAdx32(P, FN, Fn0));
        }
        // Row i adds A[i] * B at P[i] and sets the still unused limb P[i+k] to its carry word.
        // With k = 2, row 0 fills P[0..1] and sets P[2]; row 1 adds to P[1..2] and sets P[3].
        for (size_t i = 0; i < Fk; ++i) P[i + Fk] = FRow(P + i, B, A[i], Fk, 0);
        Reduce(R);
    }

    // Each cross product once, doubled, then the squares.
    void Sqr(uint64_t* R, const uint64_t* A) {
        // Only the 16-limb size has a straight-line square, so 32 limbs use the unrolled product
        // with both operands equal.
        if (FAdx && Fk == 32) return Mul(R, A, A);
        const size_t k = Fk;
        uint64_t* P = FP.data();
        std::memset(P, 0, FP.size() * sizeof(uint64_t));
        if (FAdx && k == 16) {
            SquareCrossAdx16(P, A);
            SquareDiagonalAdx16(P, A);
            return Subtract(R, MontReduceAdx16(P, FN, Fn0));
        }
        // Row i starts at limb i + (i + 1) and is k - 1 - i limbs long. With k = 3, row 0 adds
        // A[0]A[1] and A[0]A[2] at P[1..2] with its carry in P[3]; row 1 adds A[1]A[2] at P[3]
        // with its carry in P[4]. For k = 1 there is no row.
        for (size_t i = 0; i + 1 < k; ++i) P[i + k] = FRow(P + 2 * i + 1, A + i + 1, A[i], k - 1 - i, 0);
        // Doubles P by a one-bit left shift, top being the bit handed to the next limb. The final
        // top is 0, because twice the cross products is at most A^2, which fits 2k limbs.
        uint64_t top = 0;
        for (size_t i = 0; i < 2 * k; ++i) {
            const uint64_t v = P[i];
            P[i] = (v << 1) | top;
            top = v >> 63;
        }
        // The square of A[i] covers limbs 2i and 2i+1. The high part of the first sum goes
        // straight into the second, and c, 0 or 1, links one pair of limbs to the next.
        uint64_t c = 0;
        for (size_t i = 0; i < k; ++i) {
            const u128 sq = static_cast<u128>(A[i]) * A[i];
            u128 t = static_cast<u128>(P[2 * i]) + static_cast<uint64_t>(sq) + c;
            P[2 * i] = static_cast<uint64_t>(t);
            t = static_cast<u128>(P[2 * i + 1]) + static_cast<uint64_t>(sq >> 64) + static_cast<uint64_t>(t >> 64);
            P[2 * i + 1] = static_cast<uint64_t>(t);
            c = static_cast<uint64_t>(t >> 64);
        }
        Reduce(R);
    }

private:
    // R := P / 2^(64 k) mod N for the product P < N 2^(64 k).
    void Reduce(uint64_t* R) {
        // A decimal picture with N = 7 and R = 10: the negative inverse of 7 mod 10 is 7. For P =
        // 15 the multiplier is 5 * 7 mod 10 = 5, and 15 + 5 * 7 = 50 ends in zero, so dropping
        // that digit leaves 5. Indeed 5 * 10 = 50 and 15 are equal mod 7.
        const size_t k = Fk;
        uint64_t* P = FP.data();
        uint64_t extra = 0;
        for (size_t i = 0; i < k; ++i) {
            // The multiplier P[i] * Fn0 wraps mod 2^64 on purpose: it makes limb i zero after the
            // row. Once the low k limbs are zero, reading from P[k] is an exact division by 2^(64
            // k).
            const uint64_t c = FRow(P + i, FN, P[i] * Fn0, k, 0);
            // Limb i + k already holds part of the product, so the carry word is added to it. Two
            // words plus a bit stay below 2^65, so extra is again 0 or 1 and belongs to the next
            // limb up.
            const u128 t = static_cast<u128>(P[i + k]) + c + extra;
            P[i + k] = static_cast<uint64_t>(t);
            extra = static_cast<uint64_t>(t >> 64);
        }
        Subtract(R, extra);
    }

    // R := P[k..2k) (with Extra on top, below 2N), less N when it is not
    // below N; chosen by mask.
    void Subtract(uint64_t* R, uint64_t Extra) {
        // N is subtracted whether or not that is needed, and the difference waits in FD until the
        // final borrow tells which value is right.
        const size_t k = Fk;
        const uint64_t* P = FP.data();
        unsigned char borrow = 0;
        for (size_t j = 0; j < k; ++j) {
            unsigned long long d;
            borrow = _subborrow_u64(borrow, P[k + j], FN[j], &d);
            FD[j] = d;
        }
        // The value was below N only if the subtraction borrowed and no Extra word stood on top to
        // pay for it: Extra 0, borrow 1 keeps P. Extra 0, borrow 0 takes the difference, and so
        // does Extra 1, borrow 1. Extra 1 without a borrow would mean a value of at least 2N,
        // which the bound excludes.
        const uint64_t keep = 0 - static_cast<uint64_t>(Extra < borrow);
        // keep is all ones or all zeros, so both candidates are read and no branch depends on the
        // data.
        for (size_t j = 0; j < k; ++j) R[j] = (P[k + j] & keep) | (FD[j] & ~keep);
    }

    // Borrowed from the caller and not freed here.
    const uint64_t* FN;
    size_t Fk;
    // -N^-1 mod 2^64, which turns a low limb into the multiple of N that clears it.
    uint64_t Fn0;
    // FP is the double-length product and FD the trial difference. Both are reused from call to
    // call, so one object must not serve two threads at once.
    std::vector<uint64_t> FP, FD;
    // Declared before FRow because members are initialised in declaration order and FRow's choice
    // reads it.
    bool FAdx;
    uint64_t (*FRow)(uint64_t*, const uint64_t*, uint64_t, size_t, uint64_t);
};

constexpr int Window = 5;
// 32 entries, one for each 5-bit value; with 16 limbs the table takes 32 * 16 * 8 = 4096 bytes.
constexpr size_t TableSize = size_t(1) << Window;

// The exponent bits of window w (5 bits from bit 5 w), 0 beyond the end.
uint64_t WindowBits(const TLimbs& Exp, size_t w) {
    // Bits are fetched one at a time, highest first, because a window may straddle two limbs.
    // Window 12 covers bits 60 to 64, so its top bit is bit 0 of Exp[1], or 0 when the exponent
    // has a single limb.
    uint64_t index = 0;
    for (int b = Window - 1; b >= 0; --b) {
        const size_t bit = w * Window + static_cast<size_t>(b);
        index = (index << 1) | (bit < Exp.size() * 64 ? (Exp[bit / 64] >> (bit % 64)) & 1 : 0);
    }
    return index;
}

// Sel := table entry Index. Every entry is read, so the memory accesses do
// not depend on the exponent's bits; two limbs at a time.
void SelectEntry(uint64_t* Sel, const uint64_t* Table, size_t k, uint64_t Index) {
    // Works in stretches of at most 16 limbs, matching the eight two-limb accumulators. k = 20
    // takes 8 pairs and then 2; k = 17 takes 8 pairs and then none, leaving its last limb to the
    // odd case below.
    for (size_t j0 = 0; j0 < k; j0 += 16) {
        const size_t pairs = std::min<size_t>(16, k - j0) / 2;
        __m128i acc[8];
        for (size_t j = 0; j < pairs; ++j) acc[j] = _mm_setzero_si128();
        for (size_t i = 0; i < TableSize; ++i) {
            // All ones for the wanted entry and zero for the other 31, so the OR over the whole
            // table leaves just that entry. Index must be below TableSize, or Sel comes out as
            // zero.
            const __m128i mask = _mm_set1_epi64x(-static_cast<long long>(i == Index));
            const uint64_t* entry = Table + i * k + j0;
            for (size_t j = 0; j < pairs; ++j)
                acc[j] = _mm_or_si128(acc[j],
                                      _mm_and_si128(mask, _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + 2 * j))));
        }
        for (size_t j = 0; j < pairs; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(Sel + j0 + 2 * j), acc[j]);
    }
    // An odd k leaves one limb without a partner; it is selected by the same masking in a plain
    // register.
    if (k % 2) {
        uint64_t last = 0;
        for (size_t i = 0; i < TableSize; ++i) last |= Table[i * k + k - 1] & (0 - static_cast<uint64_t>(i == Index));
        Sel[k - 1] = last;
    }
}

void Power(const TPowerJob& Job) {
    // The modulus sets the working length: Base and RR must have at least k limbs, as Mul reads k
    // of them whatever their own size. The exponent may have any length.
    const size_t k = Job.Mod->size();
    TMontgomery mont(Job.Mod->data(), k);
    std::vector<uint64_t> table(TableSize * k), acc(k), sel(k), one(k, 0);
    one[0] = 1;
    // table[i] = Base^i in Montgomery form: table[0] = R mod Mod.
    mont.Mul(&table[0], Job.RR->data(), one.data());
    // Base * RR / R is Base * R, the Montgomery form of Base. The entries after it are each the
    // one before times this one.
    mont.Mul(&table[k], Job.Base->data(), Job.RR->data());
    for (size_t i = 2; i < TableSize; ++i) mont.Mul(&table[i * k], &table[(i - 1) * k], &table[k]);
    // Starts from 1 in Montgomery form, so the squarings ahead of the first window change nothing.
    std::memcpy(acc.data(), &table[0], k * sizeof(uint64_t));
    // The window count is rounded up: a one-limb exponent gives (64 + 4) / 5 = 13 windows. Leading
    // zero windows are worked through as well, so the number of products follows the exponent's
    // limb count, not its value.
    for (size_t w = (Job.Exp->size() * 64 + Window - 1) / Window; w-- > 0;) {
        // Five squarings raise acc to the 32nd power and make room for the next window. Exponent
        // 37 is 1 * 32 + 5: acc becomes Base, then Base^32, and the entry for 5 makes it Base^37.
        for (int s = 0; s < Window; ++s) mont.Sqr(acc.data(), acc.data());
        SelectEntry(sel.data(), table.data(), k, WindowBits(*Job.Exp, w));
        // A window of 0 multiplies by table[0], which is 1 in Montgomery form, instead of being
        // skipped.
        mont.Mul(acc.data(), acc.data(), sel.data());
    }
    // Base and Exp are no longer needed at this point, but the modulus is still read by the next
    // product, so Result must not be the same object as Mod.
    Job.Result->assign(k, 0);
    // A product with plain 1 divides by R once and so leaves Montgomery form. The result keeps all
    // k limbs, leading zeros included.
    mont.Mul(Job.Result->data(), acc.data(), one.data());
    std::memset(table.data(), 0, table.size() * sizeof(uint64_t));
}

// ---- Helpers of the inverse ------------------------------------------------------

// The significant length of a (at most n limbs).
size_t Length(const uint64_t* a, size_t n) {
    while (n > 0 && a[n - 1] == 0) --n;
    return n;
}

// a[0..n) >>= s for 0 < s < 64.
void ShiftRightBits(uint64_t* a, size_t n, unsigned s, uint64_t top) {
    // s = 0 would shift by 64 bits, which is undefined, so callers must rule it out. The bits of
    // top enter the highest limb from above.
    for (size_t i = 0; i + 1 < n; ++i) a[i] = (a[i] >> s) | (a[i + 1] << (64 - s));
    if (n > 0) a[n - 1] = (a[n - 1] >> s) | (top << (64 - s));
}

// Divides the odd-free part out of a (not zero, n limbs); returns the new
// length and the number of bits removed.
size_t MakeOdd(uint64_t* a, size_t n, size_t& shifted) {
    // Whole zero limbs are dropped first, then the remaining bits. For a = {0, 12} one limb and
    // two bits go, leaving {3, 0} with shifted = 66 and length 1. A zero value must be ruled out
    // by the caller, as the scan for a nonzero limb has no other end.
    size_t limbs = 0;
    while (a[limbs] == 0) ++limbs;
    if (limbs) {
        std::memmove(a, a + limbs, (n - limbs) * sizeof(uint64_t));
        // The vacated limbs are cleared because OddModInverse compares and subtracts over the
        // longer of two lengths and may read above this value's own length.
        std::memset(a + n - limbs, 0, limbs * sizeof(uint64_t));
        n -= limbs;
    }
    const unsigned bits = static_cast<unsigned>(__builtin_ctzll(a[0]));
    if (bits) ShiftRightBits(a, n, bits, 0);
    shifted = limbs * 64 + bits;
    return Length(a, n);
}

// x := x / 2^Count mod m (m odd, k limbs, x < m), up to 63 bits a step:
// adding t m with t = x (-m^-1) mod 2^s makes x divisible by 2^s.
void DivPow2Mod(uint64_t* x, const uint64_t* m, size_t k, uint64_t n0, size_t Count) {
    while (Count > 0) {
        // Steps stop at 63 bits since neither ShiftRightBits nor the mask can take a shift of 64.
        // A Count of 130 runs as 63, 63 and 4.
        const unsigned s = static_cast<unsigned>(std::min<size_t>(Count, 63));
        // With m = 7, x = 3 and s = 2, n0 is 1 mod 4 and t = 3: 3 + 3 * 7 = 24, and 24 / 4 = 6.
        // Check: 6 * 4 = 24, which is 3 mod 7.
        const uint64_t t = (x[0] * n0) & ((uint64_t(1) << s) - 1);
        const uint64_t carry = MulAddRowPortable(x, m, t, k, 0);
        // The carry word of the addition supplies the bits shifted in on top. The result stays
        // below m, because x + t m is less than m + (2^s - 1) m = 2^s m.
        ShiftRightBits(x, k, s, carry);
        Count -= s;
    }
}

// a -= b over n limbs; returns the borrow.
unsigned char SubLimbs(uint64_t* a, const uint64_t* b, size_t n) {
    // On a borrow the limbs hold the difference plus 2^(64 n). The callers that can meet this
    // repair it with AddLimbs.
    unsigned char borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned long long d;
        borrow = _subborrow_u64(borrow, a[i], b[i], &d);
        a[i] = d;
    }
    return borrow;
}

void AddLimbs(uint64_t* a, const uint64_t* b, size_t n) {
    // The carry out of the top limb is dropped on purpose: it cancels the borrow left by the
    // SubLimbs call before it.
    unsigned char carry = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned long long s;
        carry = _addcarry_u64(carry, a[i], b[i], &s);
        a[i] = s;
    }
}

// Compares a and b, both of n limbs.
int CompareLimbs(const uint64_t* a, const uint64_t* b, size_t n) {
    // Limbs are compared from the highest down, so the first difference decides. Both arrays need
    // n readable limbs, with zeros above a shorter value.
    for (size_t i = n; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

} // namespace

void MontgomeryPowers(const TPowerJob* Jobs, size_t Count) {
    // Jobs run one after another in array order, and each builds its own TMontgomery. A Count of 0
    // does nothing.
    for (size_t i = 0; i < Count; ++i) Power(Jobs[i]);
}

// Takes effect for power calculations that start afterwards. OddModInverse uses the portable row
// in either case.
void SetPortableLimbArithmetic(bool On) { ForcePortable.store(On, std::memory_order_relaxed); }

TLimbs MontgomeryPower(const TLimbs& Base, const TLimbs& Exp, const TLimbs& Mod, const TLimbs& RR) {
    TLimbs result;
    // The job only points at the arguments and the local result, which is enough because
    // MontgomeryPowers finishes its work before it returns.
    const TPowerJob job{&Base, &Exp, &Mod, &RR, &result};
    MontgomeryPowers(&job, 1);
    return result;
}

// Multiplies only for the set bits, so the work done follows the exponent's value, unlike Power
// with its fixed pattern. It needs no table, which suits short exponents: 65537 costs 17 squarings
// and 2 multiplications inside the loop. Base and RR must have at least as many limbs as Mod.
TLimbs MontgomeryPublicPower(const TLimbs& Base, const TLimbs& Exp, const TLimbs& Mod, const TLimbs& RR) {
    const size_t k = Mod.size();
    TMontgomery mont(Mod.data(), k);
    TLimbs one(k, 0), base(k), acc(k);
    one[0] = 1;
    mont.Mul(base.data(), Base.data(), RR.data());
    // RR * 1 / R is R mod Mod, the Montgomery form of 1.
    mont.Mul(acc.data(), RR.data(), one.data());
    // Finds the position just above the highest set bit, so leading zeros cost no squarings. For a
    // zero exponent top ends at 0, the loop is skipped and acc stays 1.
    size_t top = Exp.size() * 64;
    while (top > 0 && !((Exp[(top - 1) / 64] >> ((top - 1) % 64)) & 1)) --top;
    for (size_t bit = top; bit-- > 0;) {
        mont.Sqr(acc.data(), acc.data());
        // Bits are taken from the highest down: squaring doubles the exponent gathered so far, and
        // a set bit adds one to it.
        if ((Exp[bit / 64] >> (bit % 64)) & 1) mont.Mul(acc.data(), acc.data(), base.data());
    }
    // Takes the result out of Montgomery form.
    mont.Mul(acc.data(), acc.data(), one.data());
    return acc;
}

// Returns false when A is zero or shares a divisor with Mod, and then leaves Inverse untouched.
// For A = 3 and Mod = 7: u = 3 is below v = 7, so v becomes 4 and x2 becomes 0 - 1 + 7 = 6.
// Halving twice gives v = 1 and x2 = 6 / 4 mod 7 = 5. The next round returns 5, and 3 * 5 = 15 is
// 1 mod 7.
bool OddModInverse(const TLimbs& A, const TLimbs& Mod, TLimbs& Inverse) {
    const size_t k = Mod.size();
    const uint64_t n0 = NegInverse64(Mod[0]);
    // The starting values satisfy the invariants: 1 * A = u, and 0 * A = 0, which equals Mod
    // modulo itself.
    TLimbs u = A, v = Mod, x1(k, 0), x2(k, 0);
    // Pads A with zeros to the length of Mod; limbs of A beyond k would be cut off.
    u.resize(k, 0);
    x1[0] = 1;
    size_t nu = Length(u.data(), k), nv = Length(v.data(), k), shifted = 0;
    // Zero has no inverse, and MakeOdd requires a nonzero value.
    if (nu == 0) return false;
    // Invariants: x1 A = u and x2 A = v (mod Mod); v stays odd.
    for (;;) {
        nu = MakeOdd(u.data(), nu, shifted);
        // x1 is divided by the same power of two that was taken out of u, which keeps x1 A = u. On
        // the first round this also handles an even A.
        DivPow2Mod(x1.data(), Mod.data(), k, n0, shifted);
        // Once u is 1 the invariant reads x1 A = 1, so x1 is the inverse; the test on v works the
        // same way for x2.
        if (nu == 1 && u[0] == 1) {
            Inverse = x1;
            return true;
        }
        if (nv == 1 && v[0] == 1) {
            Inverse = x2;
            return true;
        }
        // The longer length covers both values, as the limbs above the shorter one are zero.
        const size_t n = std::max(nu, nv);
        if (CompareLimbs(u.data(), v.data(), n) >= 0) {
            // Both numbers are odd here, so their difference is even and the next MakeOdd removes
            // at least one bit. That guarantees progress.
            SubLimbs(u.data(), v.data(), n);
            // A borrow means x1 - x2 went negative, and adding Mod brings it back into range: with
            // Mod = 7, 2 - 5 becomes 4.
            if (SubLimbs(x1.data(), x2.data(), k)) AddLimbs(x1.data(), Mod.data(), k);
            nu = Length(u.data(), n);
            if (nu == 0) return false;  // u was v: a common divisor
        } else {
            // u is strictly smaller in this branch, so v - u is not zero and may be passed to
            // MakeOdd.
            SubLimbs(v.data(), u.data(), n);
            if (SubLimbs(x2.data(), x1.data(), k)) AddLimbs(x2.data(), Mod.data(), k);
            // v is made odd again at once, because the top of the loop does this only for u.
            nv = MakeOdd(v.data(), Length(v.data(), n), shifted);
            DivPow2Mod(x2.data(), Mod.data(), k, n0, shifted);
        }
    }
}

} // namespace corvane
