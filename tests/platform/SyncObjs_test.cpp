#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/SyncObjs.h"

using namespace corvane;

TEST(TCriticalSection, RecursiveForTheOwnerExclusiveForOthers) {
    TCriticalSection cs;
    cs.Enter();
    cs.Enter();  // the owner may enter again
    std::atomic<int> tries{0};
    std::thread other([&] {
        if (!cs.TryEnter()) ++tries;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(cs.WaitFor(50), TWaitResult::wrTimeout);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    });
    other.join();
    EXPECT_EQ(tries.load(), 1);
    cs.Leave();
    std::thread stillHeld([&] { EXPECT_FALSE(cs.TryEnter()); });
    stillHeld.join();
    cs.Leave();
    std::thread free([&] {
        EXPECT_EQ(cs.WaitFor(0xFFFFFFFFu), TWaitResult::wrSignaled);
        cs.Release();
    });
    free.join();
}

TEST(TSectionGuard, LeavesOnScopeExit) {
    TCriticalSection cs;
    {
        TSectionGuard g(cs);
        std::thread t([&] { EXPECT_FALSE(cs.TryEnter()); });
        t.join();
    }
    std::thread t([&] {
        EXPECT_TRUE(cs.TryEnter());
        cs.Leave();
    });
    t.join();
}
