#include <gtest/gtest.h>

#include "platform/Ticks.h"

using namespace corvane;

TEST(Ticks, TickCountAdvancesWithSleep) {
    const uint32_t a = GetTickCount();
    Sleep(30);
    const uint32_t elapsed = GetTickCount() - a;
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(Ticks, TestHookCarriesTheCountAcrossTheWrap) {
    SetTickCountForTesting(0xFFFFFFF0u);
    const uint32_t before = GetTickCount();
    EXPECT_GE(before, 0xFFFFFFF0u);
    const uint64_t before64 = GetTickCount64();
    Sleep(40);
    const uint32_t after = GetTickCount();
    EXPECT_LT(after, 0x1000u);               // wrapped
    EXPECT_GE(uint32_t(after - before), 40u); // unsigned difference still right
    EXPECT_GT(GetTickCount64(), before64);    // the wide count does not wrap
    ResetTickCountForTesting();
}
