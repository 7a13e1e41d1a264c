/*
 * Feeds whole 64-byte blocks into SHA-1 or SHA-256 chaining state; padding and the starting state
 * are the caller's business. Each public call asks UseNative, which caches its answer in ShaMode,
 * the only state shared between calls, and then hands State, Data and Count to one implementation.
 * Per block, an implementation loads sixteen message words, expands them into the schedule, runs
 * the rounds on a working copy and adds the result to the state, so blocks must come in message
 * order. The native routines may run only after UseNative has answered true, since a processor
 * without the instructions faults on them.
 */
#include "net/ShaBlocks.h"

#include <atomic>
#include <cpuid.h>
#include <immintrin.h>

namespace corvane {
namespace {

// n must lie in 1 to 31, here and in Ror: with 0 the opposite shift would be by 32, which is
// undefined for a 32-bit value.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// Works byte by byte, so Data needs no alignment and the host's byte order does not matter: bytes
// 01 02 03 04 give 0x01020304.
inline uint32_t LoadBE(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// SHA256Native reads this table with _mm_load_si128, which faults on an address that is not a
// multiple of 16. The alignas and the step of four entries (16 bytes) per group keep that rule.
alignas(16) constexpr uint32_t K256[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

// ---- Portable code ----------------------------------------------------------

void SHA1Portable(uint32_t State[5], const uint8_t* Data, size_t Count, bool Rotate) {
    uint32_t W[80];
    for (; Count > 0; --Count, Data += 64) {
        for (int i = 0; i < 16; ++i) W[i] = LoadBE(Data + 4 * i);
        // Reaches back at most 16 words, so the loaded words are enough to start: W[16] comes from
        // W[13], W[8], W[2] and W[0].
        for (int i = 16; i < 80; ++i) {
            const uint32_t x = W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16];
            W[i] = Rotate ? Rol(x, 1) : x;
        }
        uint32_t a = State[0], b = State[1], c = State[2], d = State[3], e = State[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                // Picks c where a bit of b is set and d where it is clear: with the bit set, d ^
                // (c ^ d) leaves c; with it clear, d stays.
                f = d ^ (b & (c ^ d));
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // Needs all five old values, so it is computed before the shift below. That shift runs
            // from e up to a, so each variable is copied before it is overwritten.
            const uint32_t t = Rol(a, 5) + f + e + k + W[i];
            e = d;
            d = c;
            c = Rol(b, 30);
            b = a;
            a = t;
        }
        // The block's result is added to the state it started from, and the sum is the starting
        // state of the next block.
        State[0] += a;
        State[1] += b;
        State[2] += c;
        State[3] += d;
        State[4] += e;
    }
}

void SHA256Portable(uint32_t State[8], const uint8_t* Data, size_t Count) {
    uint32_t W[64];
    for (; Count > 0; --Count, Data += 64) {
        for (int i = 0; i < 16; ++i) W[i] = LoadBE(Data + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Ror(W[i - 15], 7) ^ Ror(W[i - 15], 18) ^ (W[i - 15] >> 3);
            const uint32_t s1 = Ror(W[i - 2], 17) ^ Ror(W[i - 2], 19) ^ (W[i - 2] >> 10);
            // For i = 16 this adds W[0], s0 of W[1], W[9] and s1 of W[14]; unsigned addition wraps
            // modulo 2^32, as the algorithm requires.
            W[i] = W[i - 16] + s0 + W[i - 7] + s1;
        }
        uint32_t a = State[0], b = State[1], c = State[2], d = State[3];
        uint32_t e = State[4], f = State[5], g = State[6], h = State[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t S1 = Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25);
            const uint32_t ch = g ^ (e & (f ^ g));
            const uint32_t t1 = h + S1 + ch + K256[i] + W[i];
            const uint32_t S0 = Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22);
            // Each bit is the majority of the three inputs: set when a and b both are, or when c
            // is and at least one of them is.
            const uint32_t maj = (a & b) | (c & (a | b));
            const uint32_t t2 = S0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        State[0] += a;
        State[1] += b;
        State[2] += c;
        State[3] += d;
        State[4] += e;
        State[5] += f;
        State[6] += g;
        State[7] += h;
    }
}

// ---- SHA instructions -------------------------------------------------------

#define CORVANE_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

CORVANE_SHA_TARGET void SHA1Native(uint32_t State[5], const uint8_t* Data, size_t Count) {
    // Reverses all 16 bytes, which turns the words big-endian and also puts the first word in the
    // top lane, where the SHA-1 instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(State)), 0x1B);
    // E sits in the top lane with zeros below, so adding x[0] in group 0 changes only the first
    // message word. Later groups use _mm_sha1nexte_epu32, which derives E from an earlier A.
    __m128i e0 = _mm_set_epi32(static_cast<int>(State[4]), 0, 0, 0);
    for (; Count > 0; --Count, Data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i e1;
        __m128i x[4];
        for (int i = 0; i < 4; ++i)
            x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * i)), mask);
        // Twenty groups of four rounds; x[] is a ring of the last four
        // schedule vectors, group g consuming x[g % 4].
#define SHA1_GROUP(g, f)                                                                     \
    do {                                                                                     \
        if ((g) % 2 == 0) {                                                                  \
            e0 = (g) == 0 ? _mm_add_epi32(e0, x[0]) : _mm_sha1nexte_epu32(e0, x[(g) % 4]);   \
            e1 = abcd;                                                                       \
            abcd = _mm_sha1rnds4_epu32(abcd, e0, f);                                         \
        } else {                                                                             \
            e1 = _mm_sha1nexte_epu32(e1, x[(g) % 4]);                                        \
            e0 = abcd;                                                                       \
            abcd = _mm_sha1rnds4_epu32(abcd, e1, f);                                         \
        }                                                                                    \
        if ((g) >= 3 && (g) <= 18) x[((g) + 1) % 4] = _mm_sha1msg2_epu32(x[((g) + 1) % 4], x[(g) % 4]); \
        if ((g) >= 1 && (g) <= 16) x[((g) + 3) % 4] = _mm_sha1msg1_epu32(x[((g) + 3) % 4], x[(g) % 4]); \
        if ((g) >= 2 && (g) <= 17) x[((g) + 2) % 4] = _mm_xor_si128(x[((g) + 2) % 4], x[(g) % 4]);      \
    } while (0)
        // The second argument selects round function and constant and changes after five groups,
        // which is 20 rounds. A new schedule vector takes three groups to build: the one for group
        // 4 gets msg1 in group 1, the xor in group 2 and msg2 in group 3.
        SHA1_GROUP(0, 0);
        SHA1_GROUP(1, 0);
        SHA1_GROUP(2, 0);
        SHA1_GROUP(3, 0);
        SHA1_GROUP(4, 0);
        SHA1_GROUP(5, 1);
        SHA1_GROUP(6, 1);
        SHA1_GROUP(7, 1);
        SHA1_GROUP(8, 1);
        SHA1_GROUP(9, 1);
        SHA1_GROUP(10, 2);
        SHA1_GROUP(11, 2);
        SHA1_GROUP(12, 2);
        SHA1_GROUP(13, 2);
        SHA1_GROUP(14, 2);
        SHA1_GROUP(15, 3);
        SHA1_GROUP(16, 3);
        SHA1_GROUP(17, 3);
        SHA1_GROUP(18, 3);
        SHA1_GROUP(19, 3);
#undef SHA1_GROUP
        // After group 19, e0 holds abcd from before the last four rounds. Its A rotated by 30 is
        // the final E, and this instruction does that rotation and adds the saved E; the low lanes
        // stay zero for the next block.
        e0 = _mm_sha1nexte_epu32(e0, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(State), _mm_shuffle_epi32(abcd, 0x1B));
    State[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

CORVANE_SHA_TARGET void SHA256Native(uint32_t State[8], const uint8_t* Data, size_t Count) {
    // Swaps the bytes inside each word but keeps the word order, unlike the SHA-1 mask: here the
    // first word belongs in the lowest lane.
    const __m128i mask = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
    // The round instruction wants the state as ABEF and CDGH rather than in array order, so it is
    // repacked once before the loop and unpacked once after it.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(State)), 0xB1);  // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(State + 4)), 0x1B);  // EFGH
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);   // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);        // CDGH
    for (; Count > 0; --Count, Data += 64) {
        const __m128i s0Save = s0;
        const __m128i s1Save = s1;
        __m128i x[4];
        for (int i = 0; i < 4; ++i)
            x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Data + 16 * i)), mask);
        // Sixteen groups of four rounds over a ring of four schedule vectors
        // (unrolled, so that the ring stays in registers).
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            const __m128i cur = x[g % 4];
            __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 4 * g)));
            // Does two rounds with the low two lanes of msg. The result is the new ABEF and the
            // old s0 serves as the new CDGH; the second call below swaps the roles back, so both
            // names fit again after four rounds.
            s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
            if (g >= 3 && g <= 14) {
                // Supplies the W[i-7] terms: in group 3, cur is W[12..15] and the vector before it
                // W[8..11], giving W[9..12] for W[16..19]. It must be read before msg1 at the end
                // of the pass overwrites that older vector.
                const __m128i w7 = _mm_alignr_epi8(cur, x[(g + 3) % 4], 4);
                x[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(x[(g + 1) % 4], w7), cur);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
            // Stops at group 12, which starts W[60..63]; group 14 finishes that vector and group
            // 15 consumes it.
            if (g >= 1 && g <= 12) x[(g + 3) % 4] = _mm_sha256msg1_epu32(x[(g + 3) % 4], cur);
        }
        s0 = _mm_add_epi32(s0, s0Save);
        s1 = _mm_add_epi32(s1, s1Save);
    }
    tmp = _mm_shuffle_epi32(s0, 0x1B);        // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);         // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);      // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);         // ABEF -> HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(State), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(State + 4), s1);
}

bool DetectSHA() {
    unsigned a, b, c, d;
    // A leaf the processor does not report counts as no support. SSSE3 and SSE4.1 are required
    // too, because the native routines use their shuffles, blends and extracts.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

// -1 unknown, 0 portable, 1 native; a race only repeats the detection.
std::atomic<int> ShaMode{-1};

// Relaxed order is enough, since the integer itself is all that threads exchange here.
bool UseNative() {
    int mode = ShaMode.load(std::memory_order_relaxed);
    if (mode < 0) {
        mode = DetectSHA() ? 1 : 0;
        ShaMode.store(mode, std::memory_order_relaxed);
    }
    return mode == 1;
}

} // namespace

bool HaveSHAInstructions() { return UseNative(); }

// A Count of 0 leaves State as it was on either path.
void SHA1CompressBlocks(uint32_t State[5], const uint8_t* Data, size_t Count) {
    if (UseNative())
        SHA1Native(State, Data, Count);
    else
        SHA1Portable(State, Data, Count, true);
}

void SHA256CompressBlocks(uint32_t State[8], const uint8_t* Data, size_t Count) {
    if (UseNative())
        SHA256Native(State, Data, Count);
    else
        SHA256Portable(State, Data, Count);
}

void SHA1CompressBlocksPortable(uint32_t State[5], const uint8_t* Data, size_t Count, bool Rotate) {
    SHA1Portable(State, Data, Count, Rotate);
}

void SHA256CompressBlocksPortable(uint32_t State[8], const uint8_t* Data, size_t Count) {
    SHA256Portable(State, Data, Count);
}

} // namespace corvane
