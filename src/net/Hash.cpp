#include "net/Hash.h"

#include <bit>
#include <cstring>
#include <vector>

#include "lib/Base64.h"
#include "net/ShaBlocks.h"

namespace corvane {
namespace {

inline uint32_t LoadLE(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// ---- MD4 (RFC 1320) ---------------------------------------------------------

void MD4Blocks(uint32_t S[5], const uint8_t* Data, size_t Count) {
    for (; Count > 0; --Count, Data += 64) {
        uint32_t X[16];
        for (int i = 0; i < 16; ++i) X[i] = LoadLE(Data + 4 * i);
        uint32_t a = S[0], b = S[1], c = S[2], d = S[3];
        static constexpr int R1[4] = {3, 7, 11, 19}, R2[4] = {3, 5, 9, 13}, R3[4] = {3, 9, 11, 15};
        for (int i = 0; i < 16; ++i) {
            const uint32_t t = std::rotl(a + (d ^ (b & (c ^ d))) + X[i], R1[i % 4]);
            a = d; d = c; c = b; b = t;
        }
        for (int i = 0; i < 16; ++i) {
            const int k = (i % 4) * 4 + i / 4;
            const uint32_t t = std::rotl(a + ((b & c) | (d & (b | c))) + X[k] + 0x5A827999, R2[i % 4]);
            a = d; d = c; c = b; b = t;
        }
        static constexpr int Order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
        for (int i = 0; i < 16; ++i) {
            const uint32_t t = std::rotl(a + (b ^ c ^ d) + X[Order3[i]] + 0x6ED9EBA1, R3[i % 4]);
            a = d; d = c; c = b; b = t;
        }
        S[0] += a;
        S[1] += b;
        S[2] += c;
        S[3] += d;
    }
}

// ---- RIPEMD-160 -------------------------------------------------------------

constexpr uint8_t RmdR[80] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15, 7,  4,  13, 1,  10, 6,  15, 3,  12, 0, 9,
    5, 2, 14, 11, 8,  3,  10, 14, 4, 9, 15, 8,  1,  2,  7,  0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0, 8,
    12, 4, 13, 3, 7,  15, 14, 5,  6, 2, 4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
constexpr uint8_t RmdR2[80] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3,  7,  0,  13, 5,  10, 14, 15, 8,
    12, 4,  9,  1, 2, 15, 5,  1,  3,  7,  14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13, 8,  6,  4,  1,  3,  11,
    15, 0,  5,  12, 2, 13, 9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr uint8_t RmdS[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9, 8,  7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15,
    9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8, 13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15,
    9,  8,  9,  14, 5,  6,  8,  6,  5,  12, 9,  15, 5,  11, 6, 8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t RmdS2[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6, 9,  13, 15, 7,  12, 8,  9,  11, 7,  7, 12,
    7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5, 14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14,
    6,  14, 6,  9,  12, 9,  12, 5,  15, 8,  8,  5,  12, 9,  12, 5, 14, 6,  8,  13, 6,  5,  15, 13, 11, 11};

inline uint32_t RmdF(int j, uint32_t x, uint32_t y, uint32_t z) {
    switch (j / 16) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
    }
}

void RipeMD160Blocks(uint32_t S[5], const uint8_t* Data, size_t Count) {
    static constexpr uint32_t K[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
    static constexpr uint32_t K2[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};
    for (; Count > 0; --Count, Data += 64) {
        uint32_t X[16];
        for (int i = 0; i < 16; ++i) X[i] = LoadLE(Data + 4 * i);
        uint32_t a = S[0], b = S[1], c = S[2], d = S[3], e = S[4];
        uint32_t a2 = a, b2 = b, c2 = c, d2 = d, e2 = e;
        for (int j = 0; j < 80; ++j) {
            uint32_t t = std::rotl(a + RmdF(j, b, c, d) + X[RmdR[j]] + K[j / 16], RmdS[j]) + e;
            a = e; e = d; d = std::rotl(c, 10); c = b; b = t;
            t = std::rotl(a2 + RmdF(79 - j, b2, c2, d2) + X[RmdR2[j]] + K2[j / 16], RmdS2[j]) + e2;
            a2 = e2; e2 = d2; d2 = std::rotl(c2, 10); c2 = b2; b2 = t;
        }
        const uint32_t t = S[1] + c + d2;
        S[1] = S[2] + d + e2;
        S[2] = S[3] + e + a2;
        S[3] = S[4] + a + b2;
        S[4] = S[0] + b + c2;
        S[0] = t;
    }
}

// Digests of HashSelfTestBlock.
constexpr uint8_t MD4TestVector[16] = {0x69, 0x45, 0x09, 0xB8, 0x16, 0x66, 0x09, 0xE2,
                                       0xDB, 0xA3, 0x7F, 0x10, 0xF7, 0x61, 0xAD, 0x88};
constexpr uint8_t RipeMD160TestVector[20] = {0xAF, 0xE5, 0xD0, 0xE9, 0xF3, 0x75, 0x5B, 0x6C, 0x3D, 0xEC,
                                             0xC4, 0x96, 0xFE, 0x00, 0xD3, 0x18, 0xAC, 0x84, 0x1A, 0xB6};
constexpr uint8_t SHATestVector[20] = {0xF4, 0x83, 0x4E, 0x06, 0x00, 0x77, 0x06, 0x46, 0xD7, 0x51,
                                       0x9D, 0xD4, 0x9D, 0xE9, 0xD7, 0x26, 0xF6, 0xE2, 0x60, 0x3F};
constexpr uint8_t SHA1TestVector[20] = {0x12, 0x06, 0xE0, 0xC0, 0x23, 0xDC, 0x4B, 0x25, 0x5B, 0x24,
                                        0xC6, 0x80, 0xF1, 0x79, 0x49, 0x52, 0x6D, 0xF2, 0x8E, 0xD9};

template <class T>
std::unique_ptr<THash> CreateHash() {
    return std::make_unique<T>();
}

std::string HashInput(THashClass Class, void* Digest, const void* Buffer, int32_t Size) {
    const std::unique_ptr<THash> h = Class->Create();
    h->Init();
    h->Calc(Buffer, Size);
    h->Done();
    if (Digest) std::memcpy(Digest, h->DigestKey(), static_cast<size_t>(h->DigestKeySize()));
    return h->DigestText();
}

} // namespace

const uint8_t HashSelfTestBlock[32] = {
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
    0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56};

const THashClassRec THash_MD4::Class = {"THash_MD4", 16, MD4TestVector, CreateHash<THash_MD4>};
const THashClassRec THash_RipeMD160::Class = {"THash_RipeMD160", 20, RipeMD160TestVector,
                                              CreateHash<THash_RipeMD160>};
const THashClassRec THash_SHA::Class = {"THash_SHA", 20, SHATestVector, CreateHash<THash_SHA>};
const THashClassRec THash_SHA1::Class = {"THash_SHA1", 20, SHA1TestVector, CreateHash<THash_SHA1>};

// ---- THash ------------------------------------------------------------------

std::string THash::DigestText(int32_t Format) {
    const std::string_view raw(reinterpret_cast<const char*>(DigestKey()), static_cast<size_t>(DigestKeySize()));
    if (Format == 16) {
        static constexpr char Digits[] = "0123456789ABCDEF";
        std::string s;
        s.reserve(raw.size() * 2);
        for (const unsigned char c : raw) {
            s += Digits[c >> 4];
            s += Digits[c & 15];
        }
        return s;
    }
    if (Format == 0 || Format == 64) {
        std::string s;
        Base64Encode(raw, s);
        return s;
    }
    return std::string(raw);
}

std::string THash::CalcBuffer(THashClass Class, void* Digest, const void* Buffer, int32_t Size) {
    return HashInput(Class, Digest, Buffer, Size);
}

std::string THash::CalcString(THashClass Class, void* Digest, std::string_view Text) {
    const std::unique_ptr<THash> h = Class->Create();
    h->Init();
    // Calc takes a 32-bit count; longer texts go in pieces.
    constexpr size_t Piece = size_t(1) << 30;
    for (size_t pos = 0; pos < Text.size(); pos += Piece) {
        const size_t n = std::min(Piece, Text.size() - pos);
        h->Calc(Text.data() + pos, static_cast<int32_t>(n));
    }
    h->Done();
    if (Digest) std::memcpy(Digest, h->DigestKey(), static_cast<size_t>(h->DigestKeySize()));
    return h->DigestText();
}

std::string THash::CalcStream(THashClass Class, void* Digest, TStream& Stream, int64_t Size) {
    const std::unique_ptr<THash> h = Class->Create();
    h->Init();
    if (Size < 0) {
        Stream.Seek(0, soBeginning);
        Size = Stream.Size();
    }
    std::vector<uint8_t> buf(65536);
    while (Size > 0) {
        const int64_t want = std::min<int64_t>(Size, static_cast<int64_t>(buf.size()));
        const int64_t got = Stream.Read(buf.data(), want);
        if (got <= 0) break;
        h->Calc(buf.data(), static_cast<int32_t>(got));
        Size -= got;
    }
    h->Done();
    if (Digest) std::memcpy(Digest, h->DigestKey(), static_cast<size_t>(h->DigestKeySize()));
    return h->DigestText();
}

std::string THash::CalcFile(THashClass Class, void* Digest, std::string_view FileName, bool Utf8) {
    TFileStream f(FileName, fmOpenRead | fmShareDenyNone, Utf8);
    return CalcStream(Class, Digest, f, -1);
}

bool THash::SelfTest(THashClass Class) {
    uint8_t digest[20];
    CalcBuffer(Class, digest, HashSelfTestBlock, sizeof(HashSelfTestBlock));
    return std::memcmp(digest, Class->TestVector, static_cast<size_t>(Class->DigestKeySize)) == 0;
}

// ---- THash_MD4 and the shared frame ------------------------------------------

THash_MD4::~THash_MD4() {
    volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(FChain);
    for (size_t i = 0; i < sizeof(FChain); ++i) p[i] = 0;
}

void THash_MD4::Init() {
    std::memset(FBlock, 0, sizeof(FBlock));
    FByteCount = 0;
    FChain[0] = 0x67452301;
    FChain[1] = 0xEFCDAB89;
    FChain[2] = 0x98BADCFE;
    FChain[3] = 0x10325476;
    FChain[4] = 0xC3D2E1F0;
}

void THash_MD4::Calc(const void* Data, int32_t Size) {
    if (Size <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(Data);
    size_t n = static_cast<size_t>(Size);
    const size_t i = static_cast<size_t>(FByteCount % 64);
    FByteCount += n;
    if (i != 0) {
        if (n < 64 - i) {
            std::memcpy(FBlock + i, p, n);
            return;
        }
        std::memcpy(FBlock + i, p, 64 - i);
        CompressBlocks(FBlock, 1);
        p += 64 - i;
        n -= 64 - i;
    }
    if (n >= 64) {
        CompressBlocks(p, n / 64);
        p += n / 64 * 64;
        n %= 64;
    }
    if (n > 0) std::memcpy(FBlock, p, n);
}

void THash_MD4::Finish(bool BigEndianLength) {
    size_t i = static_cast<size_t>(FByteCount % 64);
    FBlock[i++] = 0x80;
    if (i > 56) {
        std::memset(FBlock + i, 0, 64 - i);
        CompressBlocks(FBlock, 1);
        i = 0;
    }
    std::memset(FBlock + i, 0, 56 - i);
    const uint64_t bits = FByteCount * 8;
    for (int k = 0; k < 8; ++k)
        FBlock[56 + k] = static_cast<uint8_t>(bits >> (BigEndianLength ? 56 - 8 * k : 8 * k));
    CompressBlocks(FBlock, 1);
    std::memset(FBlock, 0, sizeof(FBlock));
}

void THash_MD4::Done() { Finish(false); }

void THash_MD4::CompressBlocks(const uint8_t* Data, size_t Count) { MD4Blocks(FChain, Data, Count); }

void THash_RipeMD160::CompressBlocks(const uint8_t* Data, size_t Count) { RipeMD160Blocks(FChain, Data, Count); }

void THash_SHA::Done() {
    Finish(true);
    for (uint32_t& w : FChain) w = __builtin_bswap32(w);
}

void THash_SHA::CompressBlocks(const uint8_t* Data, size_t Count) {
    if (FSHA1Rotate)
        SHA1CompressBlocks(FChain, Data, Count);
    else
        SHA1CompressBlocksPortable(FChain, Data, Count, false);
}

} // namespace corvane
