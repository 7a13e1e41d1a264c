#include "platform/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <memory>

namespace corvane {
namespace {

TEST(Random, FillsEveryByteOfSmallOddAndLargeBuffers) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{17}, size_t{8192}}) {
        SCOPED_TRACE(size);
        std::unique_ptr<unsigned char[]> a(new unsigned char[size + 1]), b(new unsigned char[size]);
        a[size] = 0xA5;
        ASSERT_TRUE(GetSystemRandom(a.get(), size));
        ASSERT_TRUE(GetSystemRandom(b.get(), size));
        EXPECT_EQ(a[size], 0xA5) << "nothing is written past the end";
        // Two draws of 16 bytes or more agree only by a chance of 2^-128.
        if (size >= 16) {
            EXPECT_FALSE(std::equal(a.get(), a.get() + size, b.get()));
        }
    }
    // getrandom gives at most 32 MiB - 1 bytes per call: this needs a second
    // one, and its end is written too. Every byte value turns up.
    const size_t size = (size_t{32} << 20) + 8192;
    std::unique_ptr<unsigned char[]> big(new unsigned char[size]());
    ASSERT_TRUE(GetSystemRandom(big.get(), size));
    for (const unsigned char* part : {big.get(), big.get() + size - 8192}) {
        std::bitset<256> seen;
        for (size_t i = 0; i < 8192; ++i) seen.set(part[i]);
        EXPECT_TRUE(seen.all());
    }
}

} // namespace
} // namespace corvane
