#pragma once
// The server's message digests as plain routines over 8-bit strings: MD5
// (RFC 1321) of a text or a memory block, SHA-1 and SHA-256 (FIPS 180) of a
// text, HMAC-MD5 and HMAC-SHA256 (RFC 2104), the SyncML MD5 credential and
// the HTTP Digest request-digest of RFC 2617. Texts are taken byte for byte;
// nothing here converts character sets, raises or fails.
//
// A digest comes back raw (one character per digest byte) or, with Hex, as
// two lower-case hex digits per byte. Every routine keeps its state in local
// contexts, so all may run on any number of threads at once.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The state of one MD5 computation.
struct TMD5Context {
    uint32_t State[4];
    uint32_t Count[2];  // message bits so far, low word first (mod 2^64)
    uint8_t Buffer[64];
};

// The state of one SHA-256 computation.
struct TSHA256Context {
    uint32_t State[8];
    uint64_t BitLength;   // bits of the blocks compressed so far
    uint64_t BufferFill;  // bytes waiting in Buffer (0..63)
    uint8_t Buffer[64];
};

void MD5Init(TMD5Context& Context);
void MD5Update(TMD5Context& Context, const void* Data, uint32_t Size);
// Writes the 16 digest bytes and wipes the context.
void MD5Final(TMD5Context& Context, uint8_t Digest[16]);

void SHA256Init(TSHA256Context& Context);
void SHA256Update(TSHA256Context& Context, const void* Data, uint64_t Size);
// The 32 digest bytes.
std::string SHA256Final(TSHA256Context& Context);

// MD5 of Size bytes at Buffer (Size 0 or more).
std::string MD5Buffer(const void* Buffer, uint32_t Size, bool Hex);
std::string MD5String(std::string_view Text, bool Hex);
std::string SHA1String(std::string_view Text, bool Hex);
std::string SHA256String(std::string_view Text, bool Hex);

// HMAC-MD5 of Message under Key, always 32 hex digits.
std::string HMACMD5(std::string_view Key, std::string_view Message);
// HMAC-SHA256 of Message under Key, always 32 raw bytes.
std::string HMACSHA256(std::string_view Key, std::string_view Message);

// The SyncML MD5 credential: MD5 of Base64(MD5(UserName ":" Password)) ":"
// Nonce; 16 raw bytes, or their Base64 text (24 characters) with AsBase64.
std::string SyncMLMD5Digest(std::string_view UserName, std::string_view Nonce, std::string_view Password,
                            bool AsBase64);

// The RFC 2617 request-digest as 32 hex digits. Algorithm "md5-sess" and Qop
// "auth-int" are recognised in any letter case; an empty Qop gives the
// RFC 2069 form H(H(A1) ":" Nonce ":" H(A2)).
std::string CalcDigestResponse(std::string_view Password, std::string_view UserName, std::string_view Realm,
                               std::string_view Nonce, std::string_view CNonce, std::string_view NonceCount,
                               std::string_view Qop, std::string_view DigestURI, std::string_view Algorithm,
                               std::string_view Method, std::string_view EntityBody);

// Compares two secrets (digests, responses) in a time that depends on their
// lengths only, not on where they differ.
bool SecretsEqual(std::string_view A, std::string_view B);

} // namespace corvane
