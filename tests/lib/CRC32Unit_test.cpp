/*
 * Checks CRC32String against known values and a slow bitwise reference, and UpdateCRC32 by cutting
 * one text at each possible position and comparing the joined result.
 */
#include "lib/CRC32Unit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace corvane {
namespace {

// Bit by bit, straight from the polynomial.
uint32_t ReferenceCRC(const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        // 0u - (c & 1u) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is mixed in without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

TEST(CRC32, KnownValuesAndThePolynomial) {
    EXPECT_EQ(CRC32String(""), 0u);
    EXPECT_EQ(CRC32String("123456789"), 0xCBF43926u);
    EXPECT_EQ(CRC32String("a"), 0xE8B7BE43u);
    std::mt19937 rng(5);
    for (size_t n = 0; n < 300; n += 7) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(rng());
        ASSERT_EQ(CRC32String(s), ReferenceCRC(s)) << n;
    }
}

TEST(CRC32, UpdateContinuesARawRegister) {
    const std::string s = "The quick brown fox jumps over the lazy dog";
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        // UpdateCRC32 neither presets nor inverts the register, so the caller does both, once per
        // text.
        uint32_t c = 0xFFFFFFFFu;
        c = UpdateCRC32(c, s.data(), cut);
        c = UpdateCRC32(c, s.data() + cut, s.size() - cut);
        ASSERT_EQ(~c, 0x414FA339u) << cut;
    }
    EXPECT_EQ(UpdateCRC32(0x12345678u, nullptr, 0), 0x12345678u);
}

} // namespace
} // namespace corvane
