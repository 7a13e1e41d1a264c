/*
 * Hashes data in 64-byte blocks with MD5 and SHA-256 and builds the keyed and credential digests
 * on top. MD5 has two paths that share MD5Blocks: MD5Of takes a text held whole in memory, while
 * MD5Init, MD5Update and MD5Final carry a caller's context from piece to piece. SHA-256 has the
 * context path, which SHA256Of wraps for whole texts, and SHA-1 is handed to THash. The public
 * text routines pick raw or hex form through Finish, and Hmac receives its hash as a function
 * pointer. A context needs its Init first, then its Updates in message order, then one Final.
 */
#include "net/DigestUnit.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/Base64.h"
#include "lib/NumberUnit.h"
#include "net/Hash.h"
#include "net/ShaBlocks.h"
#include "platform/SysUtils.h"

namespace corvane {
namespace {

// ---- MD5 compression (RFC 1321) ---------------------------------------------

#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);         \
    a = std::rotl(a, s) + b
// A bitwise choice without a branch: where x has a 1 the result takes y's bit, where x has a 0 it
// takes z's. MD5_G makes the same choice with z as the selector.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Folds Count blocks of 64 bytes into S. The four working words swap roles from step to step
// through the argument order (a,b,c,d then d,a,b,c and so on), so no values need shifting between
// variables. Data may be unaligned, because each block is copied into X first.
void MD5Blocks(uint32_t S[4], const uint8_t* Data, size_t Count) {
    for (; Count > 0; --Count, Data += 64) {
        uint32_t X[16];
        std::memcpy(X, Data, 64);  // little-endian host
        uint32_t a = S[0], b = S[1], c = S[2], d = S[3];
        MD5_STEP(MD5_F, a, b, c, d, X[0], 0xD76AA478, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[1], 0xE8C7B756, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[2], 0x242070DB, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[3], 0xC1BDCEEE, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[4], 0xF57C0FAF, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[5], 0x4787C62A, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[6], 0xA8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[7], 0xFD469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[8], 0x698098D8, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[9], 0x8B44F7AF, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[10], 0xFFFF5BB1, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[11], 0x895CD7BE, 22);
        MD5_STEP(MD5_F, a, b, c, d, X[12], 0x6B901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, X[13], 0xFD987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, X[14], 0xA679438E, 17);
        MD5_STEP(MD5_F, b, c, d, a, X[15], 0x49B40821, 22);

        // The second round reads the words in steps of five modulo 16, starting at 1: 1, 6, 11, 0,
        // 5 and so on. The third starts at 5 with steps of three, the fourth at 0 with steps of
        // seven.
        MD5_STEP(MD5_G, a, b, c, d, X[1], 0xF61E2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[6], 0xC040B340, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[11], 0x265E5A51, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[0], 0xE9B6C7AA, 20);
        MD5_STEP(MD5_G, a, b, c, d, X[5], 0xD62F105D, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[15], 0xD8A1E681, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[4], 0xE7D3FBC8, 20);
        MD5_STEP(MD5_G, a, b, c, d, X[9], 0x21E1CDE6, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[14], 0xC33707D6, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[3], 0xF4D50D87, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[8], 0x455A14ED, 20);
        MD5_STEP(MD5_G, a, b, c, d, X[13], 0xA9E3E905, 5);
        MD5_STEP(MD5_G, d, a, b, c, X[2], 0xFCEFA3F8, 9);
        MD5_STEP(MD5_G, c, d, a, b, X[7], 0x676F02D9, 14);
        MD5_STEP(MD5_G, b, c, d, a, X[12], 0x8D2A4C8A, 20);

        MD5_STEP(MD5_H, a, b, c, d, X[5], 0xFFFA3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[8], 0x8771F681, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[11], 0x6D9D6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[14], 0xFDE5380C, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[1], 0xA4BEEA44, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[4], 0x4BDECFA9, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[7], 0xF6BB4B60, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[10], 0xBEBFBC70, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[13], 0x289B7EC6, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[0], 0xEAA127FA, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[3], 0xD4EF3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[6], 0x04881D05, 23);
        MD5_STEP(MD5_H, a, b, c, d, X[9], 0xD9D4D039, 4);
        MD5_STEP(MD5_H, d, a, b, c, X[12], 0xE6DB99E5, 11);
        MD5_STEP(MD5_H, c, d, a, b, X[15], 0x1FA27CF8, 16);
        MD5_STEP(MD5_H, b, c, d, a, X[2], 0xC4AC5665, 23);

        MD5_STEP(MD5_I, a, b, c, d, X[0], 0xF4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[7], 0x432AFF97, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[14], 0xAB9423A7, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[5], 0xFC93A039, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[12], 0x655B59C3, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[3], 0x8F0CCC92, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[10], 0xFFEFF47D, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[1], 0x85845DD1, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[8], 0x6FA87E4F, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[15], 0xFE2CE6E0, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[6], 0xA3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[13], 0x4E0811A1, 21);
        MD5_STEP(MD5_I, a, b, c, d, X[4], 0xF7537E82, 6);
        MD5_STEP(MD5_I, d, a, b, c, X[11], 0xBD3AF235, 10);
        MD5_STEP(MD5_I, c, d, a, b, X[2], 0x2AD7D2BB, 15);
        MD5_STEP(MD5_I, b, c, d, a, X[9], 0xEB86D391, 21);
        // Adding the block's result to the state it started from chains the blocks; S then serves
        // as the input of the next one.
        S[0] += a;
        S[1] += b;
        S[2] += c;
        S[3] += d;
    }
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

std::string Raw(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string Finish(std::string Digest, bool Hex) { return Hex ? StrToHex(Digest, false) : Digest; }

// MD5 of a whole message in one pass: the whole blocks straight from the
// input, then the padded tail in one or two blocks.
std::string MD5Of(std::string_view Text) {
    uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(Text.data());
    // Whole blocks are hashed in place, so just the remainder is copied. A text of 150 bytes gives
    // two whole blocks and a rest of 22.
    const size_t whole = Text.size() / 64;
    if (whole) MD5Blocks(state, p, whole);
    const size_t rest = Text.size() % 64;
    uint8_t tail[128] = {};
    if (rest) std::memcpy(tail, p + whole * 64, rest);
    tail[rest] = 0x80;
    // The 0x80 marker and the 8 length bytes need 9 bytes after the rest. A rest of 55 just fits
    // one block (55 + 1 + 8 = 64), while 56 needs a second. The bytes between are already zero
    // from the initialiser.
    const size_t tailLen = rest < 56 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(Text.size()) * 8;
    // MD5 stores the bit length low byte first, in the last 8 bytes of the final block.
    for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    MD5Blocks(state, tail, tailLen / 64);
    std::string out(16, '\0');
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<char>(state[i] >> (8 * k));
    return out;
}

std::string MD5Hex(std::string_view Text) { return StrToHex(MD5Of(Text), false); }

std::string SHA256Of(std::string_view Text) {
    TSHA256Context c;
    SHA256Init(c);
    SHA256Update(c, Text.data(), Text.size());
    return SHA256Final(c);
}

// HMAC for a hash with 64-byte blocks, which holds for both MD5Of and SHA256Of; a hash with
// another block size would need other pad lengths. H must return raw bytes, since its result is
// hashed again.
std::string Hmac(std::string_view Key, std::string_view Message, std::string (*H)(std::string_view)) {
    // A key over 64 bytes is replaced by its hash, and the result or a shorter key is then filled
    // up with zero bytes to one block. A key of exactly 64 bytes is used as it is.
    std::string key(Key.size() > 64 ? H(Key) : std::string(Key));
    key.resize(64, '\0');
    std::string inner(64, '\0'), outer(64, '\0');
    for (size_t i = 0; i < 64; ++i) {
        inner[i] = static_cast<char>(key[i] ^ 0x36);
        outer[i] = static_cast<char>(key[i] ^ 0x5C);
    }
    // The inner hash covers the first pad and the message; the outer one covers the second pad and
    // the raw inner digest.
    inner.append(Message);
    outer += H(inner);
    return H(outer);
}

} // namespace

// ---- MD5 ----------------------------------------------------------------------

void MD5Init(TMD5Context& Context) {
    std::memset(&Context, 0, sizeof(Context));
    Context.State[0] = 0x67452301;
    Context.State[1] = 0xEFCDAB89;
    Context.State[2] = 0x98BADCFE;
    Context.State[3] = 0x10325476;
}

// Count alone tells how full Buffer is, so there is no separate fill field. With 80 bits counted,
// 10 bytes are waiting and 54 more complete the block. Whole blocks after that are hashed straight
// from Data, and the rest waits in Buffer.
void MD5Update(TMD5Context& Context, const void* Data, uint32_t Size) {
    const uint8_t* p = static_cast<const uint8_t*>(Data);
    const size_t used = (Context.Count[0] >> 3) & 63;
    // Both halves are joined to 64 bits before adding, so that a carry out of the low word reaches
    // the high one.
    const uint64_t bits = (uint64_t(Context.Count[1]) << 32 | Context.Count[0]) + uint64_t(Size) * 8;
    Context.Count[0] = static_cast<uint32_t>(bits);
    Context.Count[1] = static_cast<uint32_t>(bits >> 32);
    size_t n = Size;
    if (used != 0) {
        const size_t room = 64 - used;
        // Too little to fill the block: the bytes are kept behind the waiting ones and nothing is
        // compressed.
        if (n < room) {
            std::memcpy(Context.Buffer + used, p, n);
            return;
        }
        std::memcpy(Context.Buffer + used, p, room);
        MD5Blocks(Context.State, Context.Buffer, 1);
        p += room;
        n -= room;
    }
    if (n >= 64) {
        MD5Blocks(Context.State, p, n / 64);
        p += n / 64 * 64;
        n %= 64;
    }
    if (n > 0) std::memcpy(Context.Buffer, p, n);
}

void MD5Final(TMD5Context& Context, uint8_t Digest[16]) {
    // The length must be saved before padding, because MD5Update counts the padding bytes as
    // message too.
    uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = static_cast<uint8_t>(Context.Count[0] >> (8 * i));
        length[4 + i] = static_cast<uint8_t>(Context.Count[1] >> (8 * i));
    }
    const size_t used = (Context.Count[0] >> 3) & 63;
    static const uint8_t Padding[64] = {0x80};
    // Pads up to 56 bytes modulo 64, with at least one byte so that the 0x80 marker is always
    // written. With 60 bytes waiting, 60 padding bytes reach 120, and the 8 length bytes then end
    // the second block at 128.
    MD5Update(Context, Padding, static_cast<uint32_t>(used < 56 ? 56 - used : 120 - used));
    MD5Update(Context, length, 8);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) Digest[4 * i + k] = static_cast<uint8_t>(Context.State[i] >> (8 * k));
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as a store to
    // memory that is no longer read.
    volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(&Context);
    for (size_t i = 0; i < sizeof(Context); ++i) wipe[i] = 0;
}

// ---- SHA-256 ------------------------------------------------------------------

void SHA256Init(TSHA256Context& Context) {
    static constexpr uint32_t H0[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
    std::memcpy(Context.State, H0, sizeof(H0));
    Context.BitLength = 0;
    Context.BufferFill = 0;
    std::memset(Context.Buffer, 0, sizeof(Context.Buffer));
}

// First tops up a part-filled buffer, then compresses whole blocks directly from Data, then keeps
// the rest. With 10 bytes waiting and 100 arriving, 54 complete a block and 46 are left in Buffer.
void SHA256Update(TSHA256Context& Context, const void* Data, uint64_t Size) {
    const uint8_t* p = static_cast<const uint8_t*>(Data);
    if (Context.BufferFill > 0) {
        const uint64_t take = std::min<uint64_t>(64 - Context.BufferFill, Size);
        std::memcpy(Context.Buffer + Context.BufferFill, p, take);
        Context.BufferFill += take;
        p += take;
        Size -= take;
        if (Context.BufferFill < 64) return;
        SHA256CompressBlocks(Context.State, Context.Buffer, 1);
        // BitLength counts compressed blocks, not waiting bytes; SHA256Final adds those once at
        // the end.
        Context.BitLength += 512;
        Context.BufferFill = 0;
    }
    if (Size >= 64) {
        const uint64_t blocks = Size / 64;
        SHA256CompressBlocks(Context.State, p, blocks);
        Context.BitLength += blocks * 512;
        p += blocks * 64;
        Size %= 64;
    }
    if (Size > 0) {
        std::memcpy(Context.Buffer, p, Size);
        Context.BufferFill = Size;
    }
}

// Pads inside the context's own buffer and leaves State changed, so the context must go through
// SHA256Init before another message.
std::string SHA256Final(TSHA256Context& Context) {
    Context.BitLength += Context.BufferFill * 8;
    uint64_t i = Context.BufferFill;
    Context.Buffer[i++] = 0x80;
    // With 56 or more bytes waiting, the marker leaves no room for the 8 length bytes. That block
    // is filled with zeros and compressed, and the length goes into a further block that is
    // otherwise zero.
    if (i > 56) {
        std::memset(Context.Buffer + i, 0, 64 - i);
        SHA256CompressBlocks(Context.State, Context.Buffer, 1);
        i = 0;
    }
    std::memset(Context.Buffer + i, 0, 56 - i);
    // SHA-256 writes the length and the state words high byte first, the reverse of MD5.
    for (int k = 0; k < 8; ++k) Context.Buffer[56 + k] = static_cast<uint8_t>(Context.BitLength >> (56 - 8 * k));
    SHA256CompressBlocks(Context.State, Context.Buffer, 1);
    std::string out(32, '\0');
    for (int w = 0; w < 8; ++w)
        for (int k = 0; k < 4; ++k) out[4 * w + k] = static_cast<char>(Context.State[w] >> (24 - 8 * k));
    return out;
}

// ---- Text routines --------------------------------------------------------------

std::string MD5Buffer(const void* Buffer, uint32_t Size, bool Hex) {
    return Finish(MD5Of(std::string_view(static_cast<const char*>(Buffer), Size)), Hex);
}

std::string MD5String(std::string_view Text, bool Hex) { return Finish(MD5Of(Text), Hex); }

std::string SHA1String(std::string_view Text, bool Hex) {
    uint8_t d[20];
    THash::CalcString(&THash_SHA1::Class, d, Text);
    return Finish(Raw(d, 20), Hex);
}

std::string SHA256String(std::string_view Text, bool Hex) { return Finish(SHA256Of(Text), Hex); }

std::string HMACMD5(std::string_view Key, std::string_view Message) {
    return StrToHex(Hmac(Key, Message, MD5Of), false);
}

std::string HMACSHA256(std::string_view Key, std::string_view Message) { return Hmac(Key, Message, SHA256Of); }

std::string SyncMLMD5Digest(std::string_view UserName, std::string_view Nonce, std::string_view Password,
                            bool AsBase64) {
    std::string b;
    // The inner MD5 goes into Base64 as 16 raw bytes, not as hex text.
    Base64Encode(MD5Of(std::string(UserName) + ":" + std::string(Password)), b);
    const std::string d = MD5Of(b + ":" + std::string(Nonce));
    if (!AsBase64) return d;
    std::string s;
    Base64Encode(d, s);
    return s;
}

std::string CalcDigestResponse(std::string_view Password, std::string_view UserName, std::string_view Realm,
                               std::string_view Nonce, std::string_view CNonce, std::string_view NonceCount,
                               std::string_view Qop, std::string_view DigestURI, std::string_view Algorithm,
                               std::string_view Method, std::string_view EntityBody) {
    const auto cat = [](std::initializer_list<std::string_view> parts) {
        std::string s;
        for (const std::string_view p : parts) s.append(p);
        return s;
    };
    std::string a1 = cat({UserName, ":", Realm, ":", Password});
    // The session form puts the 16 raw digest bytes into A1, not their hex text, unlike the hashes
    // joined below.
    if (SameText(Algorithm, "md5-sess")) a1 = cat({MD5Of(a1), ":", Nonce, ":", CNonce});
    std::string a2 = cat({Method, ":", DigestURI});
    // With auth-int the body's hash becomes part of A2, so the response also depends on
    // EntityBody; otherwise the body is ignored.
    if (SameText(Qop, "auth-int")) a2 += ":" + MD5Hex(EntityBody);
    if (Qop.empty()) return MD5Hex(cat({MD5Hex(a1), ":", Nonce, ":", MD5Hex(a2)}));
    // Qop and NonceCount enter the hash exactly as passed, letter case included, so they must
    // match the text the other side hashed.
    return MD5Hex(cat({MD5Hex(a1), ":", Nonce, ":", NonceCount, ":", CNonce, ":", Qop, ":", MD5Hex(a2)}));
}

bool SecretsEqual(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    // Differences are gathered with OR over the full length instead of stopping at the first one;
    // volatile keeps the compiler from adding an early exit.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < A.size(); ++i) diff = diff | static_cast<uint8_t>(A[i] ^ B[i]);
    return diff == 0;
}

} // namespace corvane
