/*
 * Checks small values guarded by a lock and a table that locks by name. The values share one
 * pattern: TestSet compares and stores in one step and tells its caller whether anything changed.
 * The name table is tested for waiting, for repeated locking by its owner and for mutual
 * exclusion, with threads started and joined inside each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/GuardedValues.h"
#include "support/Waiting.h"

using namespace corvane;

// Eight threads spin on one flag, so thread start-up doesn't spread them out and they reach
// TestSet nearly together. TestSet returns true only to the thread that turned false into true;
// twenty rounds, each with a new object, give the race more chances.
TEST(TCSBoolean, ExactlyOneRacingThreadWinsTestSet) {
    for (int round = 0; round < 20; ++round) {
        TCSBoolean flag;
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                if (flag.TestSet()) ++winners;
            });
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_TRUE(flag.Value());
    }
}

TEST(TCSVar, CreationAndValueAccess) {
    TCSBoolean b;
    TCSAnsiString s;
    TCSinteger i;
    EXPECT_FALSE(b.Value());
    EXPECT_EQ(s.Value(), "");
    EXPECT_EQ(i.Value(), 0);
    TCSAnsiString v(std::string("x"));
    EXPECT_EQ(v.Value(), "x");
    v.SetValue("y");
    EXPECT_EQ(v.Value(), "y");
    TCSBoolean t(true);
    // It was created true, so there is no change to win.
    EXPECT_FALSE(t.TestSet());
}

TEST(TCSAnsiString, TestSetStoresOnlyADifferentText) {
    TCSAnsiString s(std::string("utf-8/gbk"));
    EXPECT_FALSE(s.TestSet("utf-8/gbk"));
    EXPECT_TRUE(s.TestSet("UTF-8/gbk"));  // case counts
    EXPECT_EQ(s.Value(), "UTF-8/gbk");
    EXPECT_FALSE(s.TestSet("UTF-8/gbk"));
}

TEST(TCSinteger, TestSetReportsTheNewValue) {
    TCSinteger n(3);
    std::vector<std::u16string> notes;
    TObject* sender = nullptr;
    n.SetOnLog([&](TObject* s, const std::u16string& msg) {
        sender = s;
        notes.push_back(msg);
    });
    // Storing the same value changes nothing and therefore must not call the handler.
    EXPECT_FALSE(n.TestSet(3));
    EXPECT_TRUE(notes.empty());
    EXPECT_TRUE(n.TestSet(-5));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], u"Critical section (TCSinteger), new integer value: -5");
    EXPECT_EQ(sender, &n);
    EXPECT_EQ(n.Value(), -5);
    TCSinteger quiet;
    EXPECT_TRUE(quiet.TestSet(1));  // no handler: still stored
    EXPECT_EQ(quiet.Value(), 1);
}

TEST(TCSAnsiStringList, NamesLockWithoutRegardToCase) {
    TCSAnsiStringList table;
    std::atomic<bool> secondHolds{false};
    std::atomic<pid_t> secondTid{0};
    table.Lock("Alpha");
    EXPECT_TRUE(table.Locked("aLPHA"));
    std::thread second([&] {
        // Published before the lock attempt, because this thread cannot report anything once it is
        // blocked.
        secondTid = corvane::testing::CurrentThreadId();
        table.Lock("ALPHA");
        secondHolds = true;
        table.Unlock("alpha");
    });
    corvane::testing::WaitUntil([&] { return secondTid.load() != 0; });
    // Asleep in the kernel: the second thread waits for the name.
    corvane::testing::WaitUntilBlockedOrGone(secondTid.load());
    EXPECT_FALSE(secondHolds.load()) << "the second thread must wait";
    // Another name is free meanwhile, and the table itself is not blocked.
    table.Lock("Beta");
    EXPECT_TRUE(table.Locked("beta"));
    table.Unlock("BETA");
    EXPECT_FALSE(table.Locked("beta"));
    table.Unlock("alpha");
    // Joined first, so the second thread's own unlock has happened before the name is tested as
    // free.
    second.join();
    EXPECT_TRUE(secondHolds.load());
    EXPECT_FALSE(table.Locked("Alpha"));
    EXPECT_FALSE(table.Locked("ALPHA"));
}

// Unlocking an unknown name neither fails nor leaves it locked. The owner's locks are counted
// across spellings, so two locks need two unlocks.
TEST(TCSAnsiStringList, ReentrantForTheOwnerAndUnknownUnlockIgnored) {
    TCSAnsiStringList table;
    table.Unlock("never");
    EXPECT_FALSE(table.Locked("never"));
    table.Lock("gamma");
    table.Lock("Gamma");
    table.Unlock("GAMMA");
    EXPECT_TRUE(table.Locked("gamma")) << "locked twice, unlocked once";
    table.Unlock("gamma");
    EXPECT_FALSE(table.Locked("gamma"));
}

TEST(TCSAnsiStringList, ManyThreadsSerializeOnOneName) {
    TCSAnsiStringList table;
    int counter = 0;  // guarded by the name only
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                table.Lock(t % 2 ? "Shared" : "SHARED");
                // Read and write are separate steps on a plain int. If two threads overlapped, an
                // increment would be lost and the total would fall short of 6 * 500 = 3000.
                int seen = counter;
                counter = seen + 1;
                table.Unlock("shared");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 3000);
    EXPECT_FALSE(table.Locked("shared"));
}
