#include <gtest/gtest.h>

#include <chrono>

#include "platform/Ticks.h"

using namespace corvane;

namespace {
int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

TEST(Ticks, TickCountIsTheMonotonicClockInMilliseconds) {
    // Read between two readings of the monotonic clock, it lies between them.
    for (int i = 0; i < 3; ++i) {
        const int64_t before = SteadyMs();
        const uint64_t ticks = GetTickCount64();
        const uint32_t low = GetTickCount();
        const int64_t after = SteadyMs();
        EXPECT_GE(static_cast<int64_t>(ticks), before);
        EXPECT_LE(static_cast<int64_t>(ticks), after);
        EXPECT_LE(uint32_t(low - static_cast<uint32_t>(ticks)), uint32_t(after - before));
    }
}

TEST(Ticks, TestHooksCarryTheCountAcrossTheWrap) {
    FreezeTickCountForTesting(0xFFFFFFF0u);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    const uint64_t before64 = GetTickCount64();
    EXPECT_EQ(GetTickCount64(), before64) << "frozen";
    FreezeTickCountForTesting(0x10u);
    EXPECT_EQ(GetTickCount(), 0x10u);
    EXPECT_EQ(GetTickCount() - 0xFFFFFFF0u, 0x20u);  // the unsigned difference is still right
    EXPECT_EQ(GetTickCount64() - before64, 0x20u);    // the wide count does not wrap

    // A running count starts at the value and runs on from there.
    const int64_t before = SteadyMs();
    SetTickCountForTesting(0xFFFFFF00u);
    const uint32_t set = GetTickCount();
    const int64_t after = SteadyMs();
    EXPECT_LE(uint32_t(set - 0xFFFFFF00u), uint32_t(after - before));
    ResetTickCountForTesting();
    const int64_t steady = SteadyMs();
    EXPECT_GE(static_cast<int64_t>(GetTickCount64()), steady);
}
