#pragma once
// Helpers shared by the networking and security tests: hex texts, seeded
// random bytes, and OpenSSL's low-level digests and ciphers as references.
#include <openssl/blowfish.h>
#include <openssl/des.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace corvane::testing {

inline std::string Hex(std::string_view s) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string h;
    for (const unsigned char c : s) {
        h += Digits[c >> 4];
        h += Digits[c & 15];
    }
    return h;
}

inline std::string Unhex(std::string_view h) {
    std::string s;
    const auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(v(h[i]) * 16 + v(h[i + 1]));
    return s;
}

inline std::string RandomBytes(std::mt19937& Rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Rng() & 0xFF);
    return s;
}

inline const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

inline std::string OpenSSLMD5(std::string_view s) {
    unsigned char d[16];
    MD5(U(s), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), 16);
}
inline std::string OpenSSLMD4(std::string_view s) {
    unsigned char d[16];
    MD4(U(s), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), 16);
}
inline std::string OpenSSLSHA1(std::string_view s) {
    unsigned char d[20];
    SHA1(U(s), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), 20);
}
inline std::string OpenSSLSHA256(std::string_view s) {
    unsigned char d[32];
    SHA256(U(s), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), 32);
}
inline std::string OpenSSLRipeMD160(std::string_view s) {
    unsigned char d[20];
    RIPEMD160(U(s), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), 20);
}

} // namespace corvane::testing
