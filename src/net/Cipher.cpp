/*
 * Block encryption with three ciphers behind one base class that supplies key handling, chaining
 * modes, and string, stream and file processing. Each cipher expands its key into the FUser memory
 * and transforms one block in place; Transform turns that into whole messages and carries the
 * chaining state in FFeedback from call to call. A key must be set through Init or InitKey before
 * data is processed, or an exception is thrown. Done puts FFeedback back to the start vector,
 * which is needed between encoding a message and decoding it with the same object. The class
 * records supply the sizes, factory and self-test answer that the base class works from.
 */
#include "net/Cipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "lib/FileUnit.h"
#include "net/CipherTables.h"
#include "platform/Format.h"

namespace corvane {
namespace {

// The zero case is separate because x >> 32 is undefined for a 32-bit value, and a CAST rotation
// key can well be 0.
inline uint32_t Rol(uint32_t x, uint32_t n) {
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}
// Assembles the word by shifts, so the result does not depend on the host's byte order or on p's
// alignment.
inline uint32_t LoadBE(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void StoreBE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The volatile writes keep the compiler from dropping the loop when the memory is not read again
// afterwards.
void Wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// ---- Blowfish ---------------------------------------------------------------

struct TBlowfishKey {
    // P[0] to P[15] feed the sixteen rounds, P[16] and P[17] the final XOR of the halves.
    uint32_t P[18];
    uint32_t S[4][256];
};
// 18 * 4 + 4 * 256 * 4 = 4168 bytes. The struct is laid over FUser, which is allocated from the
// class record's UserSize, so the two numbers must change together.
static_assert(sizeof(TBlowfishKey) == 4168);

// The additions wrap modulo 2^32 and do not commute with the XOR between them, so the grouping
// must stay as it is.
inline uint32_t BlowfishF(const TBlowfishKey& k, uint32_t x) {
    return ((k.S[0][x >> 24] + k.S[1][(x >> 16) & 255]) ^ k.S[2][(x >> 8) & 255]) + k.S[3][x & 255];
}

// Each pass does two rounds with the roles of l and r exchanged, which saves swapping them. The
// crossed assignment at the end puts the halves in their output places.
inline void BlowfishEncrypt(const TBlowfishKey& k, uint32_t& L, uint32_t& R) {
    uint32_t l = L, r = R;
    for (int i = 0; i < 16; i += 2) {
        l ^= k.P[i];
        r ^= BlowfishF(k, l);
        r ^= k.P[i + 1];
        l ^= BlowfishF(k, r);
    }
    L = r ^ k.P[17];
    R = l ^ k.P[16];
}

// The same network with P taken backwards: the loop uses P[17] down to P[2], and P[1] and P[0]
// remain for the final XOR.
inline void BlowfishDecrypt(const TBlowfishKey& k, uint32_t& L, uint32_t& R) {
    uint32_t l = L, r = R;
    for (int i = 17; i > 1; i -= 2) {
        l ^= k.P[i];
        r ^= BlowfishF(k, l);
        r ^= k.P[i - 1];
        l ^= BlowfishF(k, r);
    }
    L = r ^ k.P[0];
    R = l ^ k.P[1];
}

// ---- CAST-256 (RFC 2612) --------------------------------------------------------

struct TCast256Key {
    uint32_t Km[12][4];
    uint32_t Kr[12][4];
};
// 2 * 12 * 4 * 4 = 384 bytes, the UserSize in TCipher_Cast256's class record.
static_assert(sizeof(TCast256Key) == 384);

// The three round functions differ in how km enters (add, XOR, subtract) and in the order of the
// operators joining the table values. None has to be invertible, since its result is only XORed
// into another word.
inline uint32_t CastF1(uint32_t d, uint32_t kr, uint32_t km) {
    const uint32_t i = Rol(km + d, kr);
    return ((CastS[0][i >> 24] ^ CastS[1][(i >> 16) & 255]) - CastS[2][(i >> 8) & 255]) + CastS[3][i & 255];
}
inline uint32_t CastF2(uint32_t d, uint32_t kr, uint32_t km) {
    const uint32_t i = Rol(km ^ d, kr);
    return ((CastS[0][i >> 24] - CastS[1][(i >> 16) & 255]) + CastS[2][(i >> 8) & 255]) ^ CastS[3][i & 255];
}
inline uint32_t CastF3(uint32_t d, uint32_t kr, uint32_t km) {
    const uint32_t i = Rol(km - d, kr);
    return ((CastS[0][i >> 24] + CastS[1][(i >> 16) & 255]) ^ CastS[2][(i >> 8) & 255]) - CastS[3][i & 255];
}

// Forward quad-round Q and reverse quad-round QBAR over the block ABCD.
inline void CastQ(const TCast256Key& k, int i, uint32_t b[4]) {
    // Each step reads the word the step before has just changed, so the four lines cannot be
    // reordered.
    b[2] ^= CastF1(b[3], k.Kr[i][0], k.Km[i][0]);
    b[1] ^= CastF2(b[2], k.Kr[i][1], k.Km[i][1]);
    b[0] ^= CastF3(b[1], k.Kr[i][2], k.Km[i][2]);
    b[3] ^= CastF1(b[0], k.Kr[i][3], k.Km[i][3]);
}
// The steps of CastQ in reverse order. XOR cancels itself, so with the same i each of the two
// functions undoes the other.
inline void CastQBar(const TCast256Key& k, int i, uint32_t b[4]) {
    b[3] ^= CastF1(b[0], k.Kr[i][3], k.Km[i][3]);
    b[0] ^= CastF3(b[1], k.Kr[i][2], k.Km[i][2]);
    b[1] ^= CastF2(b[2], k.Kr[i][1], k.Km[i][1]);
    b[2] ^= CastF1(b[3], k.Kr[i][0], k.Km[i][0]);
}

// Size must be 0 to 32, which CheckKeySize ensures through the class record's KeySize. Shorter
// keys are filled up with zero bytes.
void Cast256Schedule(TCast256Key& k, const uint8_t* Key, int32_t Size) {
    uint8_t padded[32] = {};
    std::memcpy(padded, Key, static_cast<size_t>(Size));
    uint32_t kappa[8];  // A .. H
    for (int i = 0; i < 8; ++i) kappa[i] = LoadBE(padded + 4 * i);
    Wipe(padded, sizeof(padded));
    // The masks and rotations for the schedule's own rounds come from two running sequences that
    // do not depend on the key. The rotations stay in 0 to 31: 19, 4, 21, 6 and so on.
    uint32_t cm = 0x5A827999, cr = 19;
    uint32_t tm[24][8], tr[24][8];
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 8; ++j) {
            tm[i][j] = cm;
            cm += 0x6ED9EBA1;
            tr[i][j] = cr;
            cr = (cr + 17) & 31;
        }
    uint32_t &A = kappa[0], &B = kappa[1], &C = kappa[2], &D = kappa[3], &E = kappa[4], &F = kappa[5],
             &G = kappa[6], &H = kappa[7];
    // One pass over all eight key words. Each word is changed using its neighbour's new value, and
    // H comes last because it needs the new A.
    const auto w = [&](int i) {
        G ^= CastF1(H, tr[i][0], tm[i][0]);
        F ^= CastF2(G, tr[i][1], tm[i][1]);
        E ^= CastF3(F, tr[i][2], tm[i][2]);
        D ^= CastF1(E, tr[i][3], tm[i][3]);
        C ^= CastF2(D, tr[i][4], tm[i][4]);
        B ^= CastF3(C, tr[i][5], tm[i][5]);
        A ^= CastF1(B, tr[i][6], tm[i][6]);
        H ^= CastF2(A, tr[i][7], tm[i][7]);
    };
    // Every quad-round takes two passes, so i = 11 uses rows 22 and 23, the last of tm and tr.
    for (int i = 0; i < 12; ++i) {
        w(2 * i);
        w(2 * i + 1);
        // Rotations come from the low five bits of A, C, E and G, masks from the whole of H, F, D
        // and B.
        k.Kr[i][0] = A & 31;
        k.Kr[i][1] = C & 31;
        k.Kr[i][2] = E & 31;
        k.Kr[i][3] = G & 31;
        k.Km[i][0] = H;
        k.Km[i][1] = F;
        k.Km[i][2] = D;
        k.Km[i][3] = B;
    }
    // The words left here are the ones the last round keys were read from.
    Wipe(kappa, sizeof(kappa));
}

// ---- DES (FIPS 46-3) ------------------------------------------------------------
// Bits are numbered 1 (most significant) upwards, as in the standard.

constexpr uint8_t DesIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                               62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                               57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                               61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t DesP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                              2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Entry n names the key bit that becomes output bit n + 1; the first 28 go to C, the rest to D.
// Bits 8, 16, up to 64 (the parity bits) do not occur, so they have no effect on the schedule.
constexpr uint8_t DesPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t DesPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn of C and D.
constexpr uint8_t DesShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Each box is four rows of 16 values, stored one row after another.
constexpr uint8_t DesS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3, 14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5,  0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2, 8, 13, 7,  0,  9, 3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8, 15, 3,  0,  11, 1, 2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7, 10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1, 14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7, 4, 9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1, 10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9, 2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4, 10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// S-box i with the P permutation applied, indexed by the six input bits.
constexpr std::array<std::array<uint32_t, 64>, 8> MakeDesSP() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int i = 0; i < 8; ++i)
        for (int v = 0; v < 64; ++v) {
            // The outer two of the six bits choose the row, the inner four the column. For v = 33
            // (100001) that is row 3, column 0, which in the first box holds 15.
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 15;
            const uint32_t s = DesS[i][row * 16 + col];
            uint32_t out = 0;
            for (int j = 0; j < 32; ++j) {
                // For j = 0, DesP gives 16, so src is 15: the lowest bit of box 3 goes to the top
                // bit of the result. Every source bit has one destination, so the eight boxes fill
                // separate bits and DesF can join them with OR.
                const int src = DesP[j] - 1;  // 0-based bit of the S output
                if (src / 4 == i && ((s >> (3 - src % 4)) & 1)) out |= 1u << (31 - j);
            }
            sp[i][v] = out;
        }
    return sp;
}
constexpr auto DesSP = MakeDesSP();

// A 64-bit permutation applied byte by byte: Table[byte][value].
using TPermTable = std::array<std::array<uint64_t, 256>, 8>;
// Each output bit depends on one input bit, so the contributions of the eight bytes can be worked
// out separately and ORed. With DesIP, out = 0 has in = 57: byte 7, mask 0x40, so the values in
// t[7] with that bit set get bit 63.
constexpr TPermTable MakePermTable(const uint8_t* Perm) {
    TPermTable t{};
    for (int out = 0; out < 64; ++out) {
        const int in = Perm[out] - 1;
        for (int v = 0; v < 256; ++v)
            if ((v >> (7 - in % 8)) & 1) t[in / 8][v] |= uint64_t(1) << (63 - out);
    }
    return t;
}
// DesIP moves bit DesIP[i] to place i + 1, so the inverse takes bit i + 1 back to place DesIP[i].
// For example DesIP[39] is 1, which makes fp[0] 40.
constexpr std::array<uint8_t, 64> InverseIP() {
    std::array<uint8_t, 64> fp{};
    for (int i = 0; i < 64; ++i) fp[DesIP[i] - 1] = static_cast<uint8_t>(i + 1);
    return fp;
}
constexpr auto DesFPPerm = InverseIP();
constexpr TPermTable DesIPTable = MakePermTable(DesIP);
constexpr TPermTable DesFPTable = MakePermTable(DesFPPerm.data());

// Byte 0 of the table is the most significant byte of x, matching the bit numbering from the top.
inline uint64_t Permute(const TPermTable& t, uint64_t x) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r |= t[i][(x >> (56 - 8 * i)) & 255];
    return r;
}

// The schedule: 16 round keys of eight 6-bit pieces (one per S-box) for
// encryption, then the same in reverse order for decryption.
struct TDesKey {
    uint8_t Enc[16][8];
    uint8_t Dec[16][8];
};
// 2 * 16 * 8 = 256 bytes, the UserSize in TCipher_1DES's class record; a larger struct would run
// past FUser.
static_assert(sizeof(TDesKey) <= 256);

// Size must be 0 to 8, as CheckKeySize leaves it; missing key bytes count as zero.
void DesSchedule(TDesKey& k, const uint8_t* Key, int32_t Size) {
    uint8_t key[8] = {};
    std::memcpy(key, Key, static_cast<size_t>(Size));
    uint64_t kbits = 0;
    for (int i = 0; i < 8; ++i) kbits = (kbits << 8) | key[i];
    Wipe(key, sizeof(key));
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        // Bit n counted from the top sits at shift 64 - n, so bit 57 is fetched with a shift of 7.
        c = (c << 1) | uint32_t((kbits >> (64 - DesPC1[i])) & 1);
        d = (d << 1) | uint32_t((kbits >> (64 - DesPC1[i + 28])) & 1);
    }
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < DesShifts[round]; ++s) {
            // Rotation within 28 bits; the mask drops what moves above them. c and d carry over
            // from round to round, so the shifts accumulate.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        const uint64_t cd = (uint64_t(c) << 28) | d;  // bits 1..56 of CD in the low 56 bits
        for (int piece = 0; piece < 8; ++piece) {
            uint8_t v = 0;
            for (int b = 0; b < 6; ++b) v = static_cast<uint8_t>((v << 1) | ((cd >> (56 - DesPC2[piece * 6 + b])) & 1));
            k.Enc[round][piece] = v;
        }
    }
    // Decryption is the same network with the round keys in reverse, so DesCrypt needs no
    // direction argument.
    for (int round = 0; round < 16; ++round) std::memcpy(k.Dec[round], k.Enc[15 - round], 8);
}

inline uint32_t DesF(uint32_t r, const uint8_t* k) {
    const uint32_t x = (r >> 1) | (r << 31);  // bit 32 of R first: the E expansion reads x in 6-bit windows
    // The windows are six bits wide but start four bits apart, so neighbours share two bits. The
    // last one wraps round to bit 1 of R and would need a negative shift on x, hence its own
    // rotation.
    return DesSP[0][((x >> 26) & 63) ^ k[0]] | DesSP[1][((x >> 22) & 63) ^ k[1]] |
           DesSP[2][((x >> 18) & 63) ^ k[2]] | DesSP[3][((x >> 14) & 63) ^ k[3]] |
           DesSP[4][((x >> 10) & 63) ^ k[4]] | DesSP[5][((x >> 6) & 63) ^ k[5]] |
           DesSP[6][((x >> 2) & 63) ^ k[6]] | DesSP[7][(((r << 1) | (r >> 31)) & 63) ^ k[7]];
}

// Two rounds per pass avoid swapping the halves. Joining them with r on top gives the order the
// final permutation expects, and the choice of key list alone decides between encryption and
// decryption.
void DesCrypt(const uint8_t (*keys)[8], uint8_t* Block) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = (x << 8) | Block[i];
    x = Permute(DesIPTable, x);
    uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
    for (int round = 0; round < 16; round += 2) {
        l ^= DesF(r, keys[round]);
        r ^= DesF(l, keys[round + 1]);
    }
    x = Permute(DesFPTable, (uint64_t(r) << 32) | l);
    for (int i = 7; i >= 0; --i) {
        Block[i] = static_cast<uint8_t>(x);
        x >>= 8;
    }
}

// ---- Self-test answers ------------------------------------------------------------

// The self-test block (HashSelfTestBlock) in cmCTS, keyed with the class name.
constexpr uint8_t BlowfishTestVector[32] = {
    0xD7, 0x63, 0x71, 0xD3, 0x4C, 0xB0, 0xBE, 0x47, 0xC9, 0x3A, 0xC4, 0x36, 0x86, 0xCB, 0xE0, 0x4F,
    0x69, 0xB2, 0x19, 0xA7, 0xAB, 0x80, 0x8E, 0xE3, 0x3E, 0x1B, 0x19, 0x9D, 0xE9, 0x8D, 0x0C, 0x24};
constexpr uint8_t Cast256TestVector[32] = {
    0x16, 0x6D, 0x7D, 0x83, 0xAE, 0x39, 0x23, 0x0F, 0xA1, 0xC7, 0xA0, 0x7F, 0xF8, 0x84, 0x3F, 0x10,
    0x77, 0x07, 0x56, 0x5E, 0x83, 0x2C, 0x59, 0xC4, 0x9E, 0x95, 0xAA, 0xFF, 0x3A, 0xBE, 0x29, 0x2C};
constexpr uint8_t DesTestVector[32] = {
    0x50, 0x1D, 0xA9, 0x8A, 0x42, 0xD1, 0x49, 0x80, 0x8A, 0x33, 0xF2, 0x05, 0x2C, 0xC9, 0xD4, 0x4A,
    0xF0, 0x40, 0x8A, 0x33, 0xAE, 0x2E, 0xB3, 0xD2, 0x54, 0xF9, 0xD6, 0xBD, 0x57, 0x20, 0xAE, 0x1F};

// A plain function of one type for every cipher, so its address can stand in the class records.
template <class T>
std::unique_ptr<TCipher> CreateCipher() {
    return std::make_unique<T>();
}

} // namespace

// The numbers are block size, largest key size and size of the key memory, in bytes. SelfTest uses
// the name as its key, so renaming a class also changes the answer its test vector must hold.
const TCipherClassRec TCipher_Blowfish::Class = {"TCipher_Blowfish", 8, 56, 4168, BlowfishTestVector,
                                                 CreateCipher<TCipher_Blowfish>};
const TCipherClassRec TCipher_Cast256::Class = {"TCipher_Cast256", 16, 32, 384, Cast256TestVector,
                                                CreateCipher<TCipher_Cast256>};
const TCipherClassRec TCipher_1DES::Class = {"TCipher_1DES", 8, 8, 256, DesTestVector, CreateCipher<TCipher_1DES>};

// ---- TCipher ------------------------------------------------------------------------

TCipher::TCipher(TCipherClass Class)
    : FHashClass(&THash_SHA1::Class), FUser(new uint32_t[static_cast<size_t>(Class->UserSize) / 4]), FClass(Class) {
    // The key memory comes uninitialised from new, so it is cleared here and the chaining state
    // gets its starting value.
    Protect();
}

// The body runs before the members are destroyed, so the key memory still exists when it is wiped.
TCipher::~TCipher() { Protect(); }

// Index is a bit number, not a mask.
void TCipher::SetFlag(int32_t Index, bool Value) {
    if (Value)
        FFlags |= 1 << Index;
    else
        FFlags &= ~(1 << Index);
}

// Forgets the key and chaining state, after which data calls throw until a new key is set. The
// 0xFF fill matters: SetupVector encrypts it when no vector is given. Mode and hash class are
// kept.
void TCipher::Protect() {
    SetFlag(KeyedFromTextFlag, false);
    SetFlag(InitializedFlag, false);
    std::memset(FVector, 0xFF, sizeof(FVector));
    std::memset(FFeedback, 0xFF, sizeof(FFeedback));
    Wipe(FBuffer, sizeof(FBuffer));
    Wipe(FUser.get(), static_cast<size_t>(FClass->UserSize));
}

// Rewinds the chaining to the start of a message; the key stays usable.
void TCipher::Done() { std::memcpy(FFeedback, FVector, sizeof(FFeedback)); }

// Must run before the key schedule is written, because Protect wipes that memory. Excess key bytes
// are ignored and a negative size becomes 0: a 70-byte Blowfish key is cut to 56.
int32_t TCipher::CheckKeySize(int32_t Size) {
    SetFlag(InitializedFlag, false);
    Protect();
    return std::clamp(Size, 0, FClass->KeySize);
}

// Has to be the last step of an Init, since a null Vector makes it encrypt with the new key. A
// given Vector must supply a whole block.
void TCipher::SetupVector(const void* Vector) {
    const size_t n = static_cast<size_t>(FClass->BufSize);
    if (Vector)
        std::memcpy(FVector, Vector, n);
    else
        EncodeBlock(FVector);  // Protect left it all 0xFF
    std::memcpy(FFeedback, FVector, n);
    SetFlag(InitializedFlag, true);
}

// Only drops the hash object; HashObject makes one of the new class when it is next needed. A key
// already set up stays in force.
void TCipher::ChangeHashClass(THashClass Class) {
    if (Class == FHashClass) return;
    FHash.reset();
    FHashClass = Class;
}

THash& TCipher::HashObject() {
    if (!FHash) FHash = FHashClass->Create();
    return *FHash;
}

void TCipher::InitKey(std::string_view KeyText, const void* Vector) {
    THash& h = HashObject();
    h.Init();
    // Calc takes a 32-bit length, so longer texts are fed in pieces of 2^30 bytes.
    constexpr size_t Piece = size_t(1) << 30;
    for (size_t pos = 0; pos < KeyText.size(); pos += Piece)
        h.Calc(KeyText.data() + pos, static_cast<int32_t>(std::min(Piece, KeyText.size() - pos)));
    h.Done();
    // The digest is cut to what the cipher takes: of 20 bytes, DES uses 8 and Blowfish all 20.
    const int32_t n = std::min(h.DigestKeySize(), FClass->KeySize);
    Init(h.DigestKey(), n, Vector);
    // Leave no plain key bytes behind in the hash object.
    EncodeBuffer(h.DigestKey(), h.DigestKey(), h.DigestKeySize());
    // Encoding the digest moved the feedback on, so it is rewound for the first real message.
    Done();
    // Set last, because Init passes through Protect, which clears this flag.
    SetFlag(KeyedFromTextFlag, true);
}

void TCipher::CheckInitialized() const {
    if (!Initialized())
        throw ECipherException(3, Format("%s is not initialized call Init() or InitKey() before.",
                                         {FClass->ClassName}));
}

// Source and Dest may be the same memory. FFeedback continues from the previous call until Done or
// a new Init.
void TCipher::EncodeBuffer(const void* Source, void* Dest, int32_t Size) {
    CheckInitialized();
    Transform(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), Size, true);
}

void TCipher::DecodeBuffer(const void* Source, void* Dest, int32_t Size) {
    CheckInitialized();
    Transform(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), Size, false);
}

// Output is as long as the input in every mode. A message may be split over several calls at any
// byte in cmCFB and cmOFB, but only at block boundaries in the other modes, where a partial block
// gets separate treatment.
void TCipher::Transform(const uint8_t* s, uint8_t* d, int32_t Size, bool Encode) {
    if (Size <= 0) return;
    const size_t n = static_cast<size_t>(FClass->BufSize);
    size_t left = static_cast<size_t>(Size);
    uint8_t* F = FFeedback;
    uint8_t* B = FBuffer;
    switch (FMode) {
    case cmCTS:
    case cmCBC: {
        // Whole blocks as 64-bit words (blocks are 8 or 16 bytes).
        const size_t words = n / 8;
        const bool cts = FMode == cmCTS;
        uint64_t f[2], w[2], c2[2];
        std::memcpy(f, F, n);
        for (; left >= n; left -= n, s += n, d += n) {
            std::memcpy(w, s, n);
            if (Encode) {
                for (size_t i = 0; i < words; ++i) w[i] ^= f[i];
                std::memcpy(d, w, n);
                EncodeBlock(d);
                std::memcpy(w, d, n);
                // w now holds the ciphertext block. cmCBC feeds back just that, while cmCTS keeps
                // XORing it in: after two blocks f is the vector ^ C1 ^ C2.
                for (size_t i = 0; i < words; ++i) f[i] = cts ? f[i] ^ w[i] : w[i];
            } else {
                // Keeps the ciphertext for the feedback, as w is about to receive the decrypted
                // block and d may overwrite s.
                std::memcpy(c2, w, n);
                std::memcpy(d, w, n);
                DecodeBlock(d);
                std::memcpy(w, d, n);
                for (size_t i = 0; i < words; ++i) {
                    w[i] ^= f[i];
                    f[i] = cts ? f[i] ^ c2[i] : c2[i];
                }
                std::memcpy(d, w, n);
            }
        }
        std::memcpy(F, f, n);
        // After decoding, w holds the last plaintext block.
        Wipe(w, sizeof(w));
        Wipe(c2, sizeof(c2));
        if (left > 0) {
            // The rest is XORed with the encrypted feedback. Both directions reach this point with
            // the same F, so both use EncodeBlock and the XOR cancels.
            std::memcpy(B, F, n);
            EncodeBlock(B);
            for (size_t i = 0; i < left; ++i) d[i] = s[i] ^ B[i];
            if (FMode == cmCTS)
                for (size_t i = 0; i < n; ++i) F[i] ^= B[i];
        }
        break;
    }
    case cmCFB:
    case cmOFB:
        for (; left > 0; --left, ++s, ++d) {
            // One block encryption per byte, of which only B[0] is used. Decoding needs the same
            // keystream, so it also calls EncodeBlock.
            std::memcpy(B, F, n);
            EncodeBlock(B);
            const uint8_t in = *s;
            const uint8_t out = in ^ B[0];
            std::memmove(F, F + 1, n - 1);
            // cmOFB feeds back the keystream byte, cmCFB the ciphertext byte, which is out when
            // encoding and in when decoding. That keeps F equal on both sides.
            F[n - 1] = FMode == cmOFB ? B[0] : Encode ? out : in;
            *d = out;
        }
        break;
    case cmECB:
        // Blocks are independent here; F is neither read nor changed.
        for (; left >= n; left -= n, s += n, d += n) {
            std::memmove(d, s, n);
            if (Encode)
                EncodeBlock(d);
            else
                DecodeBlock(d);
        }
        // A trailing part is XORed with the encryption of a zero block, so
        // that decoding gives it back.
        if (left > 0) {
            std::memset(B, 0, n);
            EncodeBlock(B);
            for (size_t i = 0; i < left; ++i) d[i] = s[i] ^ B[i];
        }
        break;
    }
    // The buffer may still hold keystream bytes.
    Wipe(FBuffer, sizeof(FBuffer));
}

std::string TCipher::EncodeString(std::string_view Text) {
    CheckInitialized();
    std::string out(Text);
    constexpr size_t Piece = size_t(1) << 30;  // a whole number of blocks
    for (size_t pos = 0; pos < out.size(); pos += Piece) {
        uint8_t* p = reinterpret_cast<uint8_t*>(out.data()) + pos;
        Transform(p, p, static_cast<int32_t>(std::min(Piece, out.size() - pos)), true);
    }
    return out;
}

// Decodes from the current feedback, so call Done first if this object has just encoded the text.
std::string TCipher::DecodeString(std::string_view Text) {
    CheckInitialized();
    std::string out(Text);
    constexpr size_t Piece = size_t(1) << 30;
    for (size_t pos = 0; pos < out.size(); pos += Piece) {
        uint8_t* p = reinterpret_cast<uint8_t*>(out.data()) + pos;
        Transform(p, p, static_cast<int32_t>(std::min(Piece, out.size() - pos)), false);
    }
    return out;
}

void TCipher::TransformStream(TStream* Source, TStream* Dest, int64_t Size, bool Encode) {
    if (!Source) return;
    if (!Dest) Dest = Source;
    // A negative Size means the whole source from its beginning. Dest is not rewound unless it is
    // the same stream.
    if (Size < 0) {
        Size = Source->Size();
        Source->Seek(0, soBeginning);
    }
    // Both positions are tracked here because Source and Dest may be one stream with a single
    // position. In place, each piece is read, then written back over itself, before the next is
    // read.
    int64_t sourcePos = Source->Position();
    int64_t destPos = Dest->Position();
    // 4096 is a multiple of both block sizes, so a full piece has no partial block at its end.
    std::vector<uint8_t> buf(4096);
    while (Size > 0) {
        Source->Seek(sourcePos, soBeginning);
        const int64_t got = Source->Read(buf.data(), std::min<int64_t>(Size, 4096));
        sourcePos = Source->Position();
        // A source that ends before Size bytes stops the loop without an error.
        if (got <= 0) break;
        if (Encode)
            EncodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(got));
        else
            DecodeBuffer(buf.data(), buf.data(), static_cast<int32_t>(got));
        Dest->Seek(destPos, soBeginning);
        Dest->WriteBuffer(buf.data(), got);
        destPos = Dest->Position();
        Size -= got;
    }
    Wipe(buf.data(), buf.size());
}

void TCipher::EncodeStream(TStream* Source, TStream* Dest, int64_t Size) { TransformStream(Source, Dest, Size, true); }

void TCipher::DecodeStream(TStream* Source, TStream* Dest, int64_t Size) { TransformStream(Source, Dest, Size, false); }

void TCipher::TransformFile(std::string_view Source, std::string_view Dest, bool Utf8, bool Encode) {
    // An empty Dest, or one that CompareText finds equal to Source, means the file is transformed
    // in place.
    if (CompareText(Source, Dest) != 0 && !Trim(Dest).empty()) {
        TFileStream src(Source, fmOpenRead | fmShareDenyNone, Utf8);
        TFileStream dst(Dest, FileExistsByName(Dest, Utf8) ? fmOpenReadWrite : fmCreate, Utf8);
        TransformStream(&src, &dst, -1, Encode);
        // An existing Dest is overwritten from its start, so the old rest must be cut off: 100 new
        // bytes over a 300-byte file would otherwise keep 200 old ones.
        dst.SetSize(dst.Position());
    } else {
        TFileStream f(Source, fmOpenReadWrite, Utf8);
        TransformStream(&f, nullptr, -1, Encode);
    }
}

void TCipher::EncodeFile(std::string_view Source, std::string_view Dest, bool Utf8) {
    TransformFile(Source, Dest, Utf8, true);
}

void TCipher::DecodeFile(std::string_view Source, std::string_view Dest, bool Utf8) {
    TransformFile(Source, Dest, Utf8, false);
}

// Checks a known answer and then the way back. The 32 bytes are whole blocks for both block sizes,
// so the partial-block path is not run.
bool TCipher::SelfTest(TCipherClass Class) {
    const std::unique_ptr<TCipher> c = Class->Create();
    c->SetMode(cmCTS);
    const std::string_view name(Class->ClassName);
    c->Init(name.data(), static_cast<int32_t>(name.size()), nullptr);
    uint8_t buf[32];
    c->EncodeBuffer(HashSelfTestBlock, buf, sizeof(buf));
    bool ok = std::memcmp(buf, Class->TestVector, sizeof(buf)) == 0;
    // Without this, decoding would start from the feedback left after the last encoded block and
    // not give the text back.
    c->Done();
    c->DecodeBuffer(buf, buf, sizeof(buf));
    ok = ok && std::memcmp(buf, HashSelfTestBlock, sizeof(buf)) == 0;
    return ok;
}

// ---- Blowfish ----------------------------------------------------------------------------

void TCipher_Blowfish::Init(const void* Key, int32_t Size, const void* Vector) {
    Size = CheckKeySize(Size);
    TBlowfishKey& k = *reinterpret_cast<TBlowfishKey*>(FUser.get());
    // Works on copies, since the schedule below overwrites both tables.
    std::memcpy(k.P, BlowfishP, sizeof(k.P));
    std::memcpy(k.S, BlowfishS, sizeof(k.S));
    // An empty key leaves the P-array as it is.
    const uint8_t* key = static_cast<const uint8_t*>(Key);
    if (Size > 0) {
        int32_t j = 0;
        // The key bytes repeat until all 18 words are covered: a 3-byte key a b c gives abca, then
        // bcab. The check above also keeps Size = 0 out of the remainder.
        for (uint32_t& p : k.P) {
            uint32_t w = 0;
            for (int b = 0; b < 4; ++b) {
                w = (w << 8) | key[j];
                j = (j + 1) % Size;
            }
            p ^= w;
        }
    }
    // l and r are never reset: every encryption takes the previous result as input and uses the
    // entries replaced so far. The order, P first and then the four boxes, is therefore part of
    // the result.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        BlowfishEncrypt(k, l, r);
        k.P[i] = l;
        k.P[i + 1] = r;
    }
    for (auto& box : k.S)
        for (int i = 0; i < 256; i += 2) {
            BlowfishEncrypt(k, l, r);
            box[i] = l;
            box[i + 1] = r;
        }
    SetupVector(Vector);
}

void TCipher_Blowfish::EncodeBlock(uint8_t* Block) {
    uint32_t l = LoadBE(Block), r = LoadBE(Block + 4);
    BlowfishEncrypt(*reinterpret_cast<const TBlowfishKey*>(FUser.get()), l, r);
    StoreBE(Block, l);
    StoreBE(Block + 4, r);
}

void TCipher_Blowfish::DecodeBlock(uint8_t* Block) {
    uint32_t l = LoadBE(Block), r = LoadBE(Block + 4);
    BlowfishDecrypt(*reinterpret_cast<const TBlowfishKey*>(FUser.get()), l, r);
    StoreBE(Block, l);
    StoreBE(Block + 4, r);
}

// ---- CAST-256 ------------------------------------------------------------------------------

void TCipher_Cast256::Init(const void* Key, int32_t Size, const void* Vector) {
    Size = CheckKeySize(Size);
    Cast256Schedule(*reinterpret_cast<TCast256Key*>(FUser.get()), static_cast<const uint8_t*>(Key), Size);
    SetupVector(Vector);
}

void TCipher_Cast256::EncodeBlock(uint8_t* Block) {
    const TCast256Key& k = *reinterpret_cast<const TCast256Key*>(FUser.get());
    uint32_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = LoadBE(Block + 4 * i);
    // Six forward quad-rounds, then six reverse ones, 48 rounds in all.
    for (int i = 0; i < 6; ++i) CastQ(k, i, b);
    for (int i = 6; i < 12; ++i) CastQBar(k, i, b);
    for (int i = 0; i < 4; ++i) StoreBE(Block + 4 * i, b[i]);
}

void TCipher_Cast256::DecodeBlock(uint8_t* Block) {
    const TCast256Key& k = *reinterpret_cast<const TCast256Key*>(FUser.get());
    uint32_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = LoadBE(Block + 4 * i);
    // Undoes EncodeBlock from its last quad-round back: CastQ reverses the CastQBar steps 11 to 6,
    // then CastQBar reverses the CastQ steps 5 to 0.
    for (int i = 11; i >= 6; --i) CastQ(k, i, b);
    for (int i = 5; i >= 0; --i) CastQBar(k, i, b);
    for (int i = 0; i < 4; ++i) StoreBE(Block + 4 * i, b[i]);
}

// ---- DES --------------------------------------------------------------------------------------

void TCipher_1DES::Init(const void* Key, int32_t Size, const void* Vector) {
    // Wipes the old schedule and limits the key to the 8 bytes DesSchedule has room for.
    Size = CheckKeySize(Size);
    DesSchedule(*reinterpret_cast<TDesKey*>(FUser.get()), static_cast<const uint8_t*>(Key), Size);
    SetupVector(Vector);
}

void TCipher_1DES::EncodeBlock(uint8_t* Block) { DesCrypt(reinterpret_cast<const TDesKey*>(FUser.get())->Enc, Block); }

void TCipher_1DES::DecodeBlock(uint8_t* Block) { DesCrypt(reinterpret_cast<const TDesKey*>(FUser.get())->Dec, Block); }

} // namespace corvane
