/*
 * Checks the critical section, its scope guard and the events between threads. A section lets its
 * owner in again, so exclusion can only be seen from a second thread; joining that thread before
 * going on fixes the order without sleeps. A wait of 0 merely asks for the state, and 0xFFFFFFFF
 * waits without limit.
 */
#include <gtest/gtest.h>

#include <atomic>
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
        EXPECT_EQ(cs.WaitFor(50), TWaitResult::wrTimeout);
    });
    other.join();
    EXPECT_EQ(tries.load(), 1);
    cs.Leave();
    // Two entries need two leaves: after the first one the section is still held.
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

TEST(TEvent, ManualResetLetsEveryWaiterThroughUntilReset) {
    TEvent e(/*ManualReset=*/true, /*InitialState=*/false);
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
    std::atomic<int> through{0};
    std::thread a([&] { through += e.WaitFor(0xFFFFFFFFu) == TWaitResult::wrSignaled; });
    std::thread b([&] { through += e.WaitFor(0xFFFFFFFFu) == TWaitResult::wrSignaled; });
    // The event stays set until both threads are joined, so each gets through whether it began
    // waiting before or after this call.
    e.SetEvent();
    a.join();
    b.join();
    EXPECT_EQ(through.load(), 2);
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled) << "stays signalled";
    e.ResetEvent();
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(TEvent, AutoResetClearsItselfForTheWaiterItLetsThrough) {
    TEvent e(/*ManualReset=*/false, /*InitialState=*/true);
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout) << "the first wait cleared it";
    bool passed = false;
    std::thread waiter([&] { passed = e.WaitFor(0xFFFFFFFFu) == TWaitResult::wrSignaled; });
    // May run before the thread waits: the signal is kept until one wait takes it, so the thread
    // cannot hang.
    e.SetEvent();
    waiter.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout) << "the waiter took the signal";
}

TEST(TSimpleEvent, StartsClearedAndStaysSetOnceSet) {
    TSimpleEvent e;
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
    e.SetEvent();
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
}
