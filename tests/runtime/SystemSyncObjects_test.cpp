/*
 * Tests three kinds of lock: a folder lock kept as a file on disk, a counting pool that queues its
 * waiters and logs their waits, and a named mutex shared by objects of the same name. Contention
 * is made with a second thread. Where a test depends on that thread already being queued, it polls
 * the pool's waiting count before releasing a place, since a release made too early would go back
 * to the pool and no hand-over would take place. Several checks read members such as LockFile, CS
 * and Handle directly, so changing what those hold changes the tests too.
 */
#include "runtime/SystemSyncObjects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Ticks.h"
#include "support/ChildProcess.h"
#include "support/RunFolderTest.h"
#include "support/TempFolder.h"

using namespace corvane;
using corvane::testing::TChildProcess;
using corvane::testing::TRunFolderTest;
using corvane::testing::TTempFolder;

namespace {

// The closing separator matters because the lock appends its file name directly to the folder
// text. A path "/tmp/x" becomes "\tmp\x\", and the lock file is then "\tmp\x\dir.lock".
std::string InsideFolder(const TTempFolder& f) {
    std::string s = f.Path() + "/";
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Spins until Cond holds; the tests use it to see a thread reach its wait.
template <class F>
void Await(F Cond) {
    while (!Cond()) std::this_thread::yield();
}

// Whether another thread can enter L's critical section, i.e. L holds nothing.
bool CriticalSectionFree(TDirectoryLock& L) {
    // The attempt runs on its own thread because a section that is re-entrant for its owner would
    // let the calling thread in again and hide that it is still held.
    bool free = false;
    std::thread other([&] {
        free = L.CS.TryEnter();
        if (free) L.CS.Leave();
    });
    // The join orders the write to the plain bool before the read below.
    other.join();
    return free;
}

} // namespace

// ---- TDirectoryLock ----

TEST(TDirectoryLock, NamesTheLockFileInTheFolder) {
    // An empty file name selects "dir.lock"; a given name replaces it.
    struct {
        const char* File;
        const char* Name;
    } cases[] = {{"", "C:\\data\\dir.lock"}, {"queue.lck", "C:\\data\\queue.lck"}};
    for (const auto& c : cases) {
        TDirectoryLock l("C:\\data\\", c.File, "label");
        EXPECT_EQ(l.LockFileName, c.Name);
        EXPECT_EQ(l.LockName, "label");
        // Construction takes nothing: -1 marks that no lock file is open.
        EXPECT_EQ(l.LockFile, -1);
    }
}

TEST(TDirectoryLock, HoldsTheFileWhileEnteredAndDeletesItOnLeave) {
    TTempFolder dir;
    TDirectoryLock l(InsideFolder(dir));
    ASSERT_TRUE(l.Enter(false));
    // Zero is a valid descriptor, so held means 0 or more rather than above 0.
    EXPECT_GE(l.LockFile, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/dir.lock"));
    l.Leave();
    EXPECT_EQ(l.LockFile, -1);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/dir.lock"));
    ASSERT_TRUE(l.Enter(true)) << "free again";
    l.Leave();
}

TEST(TDirectoryLock, NoWaitFailsAtOnceWhileAnotherThreadHoldsIt) {
    TTempFolder dir;
    TDirectoryLock l(InsideFolder(dir));
    ASSERT_TRUE(l.Enter(false));
    // Starts as true so that only a refused Enter can turn it false.
    bool got = true;
    std::thread other([&] { got = l.Enter(false); });
    other.join();
    EXPECT_FALSE(got);
    // The holder's file is untouched: a second object still cannot take it.
    TDirectoryLock second(InsideFolder(dir));
    // This attempt comes from the thread that already holds l, through a different object, so
    // ownership by thread does not help it: the file in the folder decides.
    EXPECT_FALSE(second.Enter(false));
    l.Leave();
    EXPECT_TRUE(second.Enter(false));
    second.Leave();
}

TEST(TDirectoryLock, AWaitingHolderGetsTheLockWhenTheFirstLeaves) {
    TTempFolder dir;
    TDirectoryLock first(InsideFolder(dir)), second(InsideFolder(dir));
    ASSERT_TRUE(first.Enter(true));
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        // The same thread enters and leaves; the result is stored only once the wait has ended.
        entered = second.Enter(true);
        second.Leave();
    });
    // Holds whether the waiter has started or is already waiting, because first still has the
    // file. No synchronisation is needed before this check.
    EXPECT_FALSE(entered.load());
    first.Leave();
    waiter.join();
    EXPECT_TRUE(entered.load());
}

TEST(TDirectoryLock, AMissingFolderIsRefusedWithoutWait) {
    TTempFolder dir;
    TDirectoryLock l(InsideFolder(dir) + "missing\\");
    EXPECT_FALSE(l.Enter(false));
    // Nothing is held: another thread can enter the critical section.
    EXPECT_TRUE(CriticalSectionFree(l));
}

TEST(TDirectoryLock, AMissingFolderIsRefusedAlsoWhenWaiting) {
    // Nothing will ever let the file be made: the wait gives up rather than
    // hang its caller, and holds nothing.
    TTempFolder dir;
    TDirectoryLock l(InsideFolder(dir) + "missing\\");
    EXPECT_FALSE(l.Enter(true));
    EXPECT_EQ(l.LockFile, -1);
    EXPECT_TRUE(CriticalSectionFree(l));
    // The failed Enter must not create the folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/missing"));
}

// ---- TPoolSemaphore ----

TEST(TPoolSemaphore, WithoutALimitEveryEnterPasses) {
    TPoolSemaphore p;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(p.Enter(1));
    EXPECT_EQ(p.GetInsideCounter(), 5);
    // All five entries happen before the first leave, so the peak is 5.
    EXPECT_EQ(p.GetMaxConcurentCount(), 5);
    for (int i = 0; i < 5; ++i) p.Leave();
    EXPECT_EQ(p.GetInsideCounter(), 0);
    EXPECT_EQ(p.GetProcessedCounter(), 5);
    // A counter of -1 stands for no limit, while 0 means that a limited pool is full.
    EXPECT_EQ(p.GetCounter(), -1);
}

TEST(TPoolSemaphore, TheLimitIsSetOnceAndOnlyToAPositiveValue) {
    struct {
        int32_t First, Second, Counter;
    } cases[] = {{2, 5, 2}, {0, 3, 3}, {-4, 1, 1}, {0, 0, -1}};
    // With {2, 5} the second call is ignored and 2 stays. With {0, 3} the zero does not count as
    // setting a limit, so 3 is accepted. SetLimit returns true even when it changes nothing.
    for (const auto& c : cases) {
        TPoolSemaphore p;
        EXPECT_TRUE(p.SetLimit(c.First));
        EXPECT_TRUE(p.SetLimit(c.Second));
        EXPECT_EQ(p.GetCounter(), c.Counter) << c.First << "," << c.Second;
    }
}

TEST(TPoolSemaphore, AFullPoolHandsTheNextPlaceStraightToTheWaiter) {
    TPoolSemaphore p;
    p.SetLimit(2);
    ASSERT_TRUE(p.Enter(0));
    ASSERT_TRUE(p.Enter(0));
    EXPECT_EQ(p.GetCounter(), 0);
    std::atomic<bool> third{false};
    // A timeout of 0 waits without end, so this call returns only through a hand-over.
    std::thread waiter([&] { third = p.Enter(0); });
    Await([&] { return p.GetWaitingCount() == 1; });
    EXPECT_FALSE(third.load());
    p.Leave();
    waiter.join();
    EXPECT_TRUE(third.load());
    EXPECT_EQ(p.GetCounter(), 0) << "the place went to the waiter, not to the pool";
    // The peak counts callers that wait as well: two inside and one queued make 3, although the
    // limit is 2.
    EXPECT_EQ(p.GetMaxConcurentCount(), 3);
    p.Leave();
    EXPECT_EQ(p.GetCounter(), 1) << "nobody waits: the place returns";
    p.Leave();
    EXPECT_EQ(p.GetCounter(), 2);
    EXPECT_EQ(p.GetSpareEventCount(), 1) << "the waiter's event is kept for reuse";
}

TEST(TPoolSemaphore, WaitersGetPlacesInArrivalOrder) {
    TPoolSemaphore p;
    p.SetLimit(1);
    ASSERT_TRUE(p.Enter(0));
    std::vector<int> order;
    TCriticalSection orderLock;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            ASSERT_TRUE(p.Enter(0));
            {
                TSectionGuard g(orderLock);
                order.push_back(i);
            }
            p.Leave();
        });
        // Each thread must be queued before the next one starts; otherwise the scheduler would
        // choose the arrival order and the expected 0, 1, 2, 3 would not be fixed.
        Await([&] { return p.GetWaitingCount() == i + 1; });
    }
    // Starts the chain: this place goes to waiter 0, whose own leave passes it to waiter 1, and so
    // on. Each waiter records its number before leaving, so the list shows the order of entry.
    p.Leave();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(p.GetCounter(), 1);
    EXPECT_EQ(p.GetInsideCounter(), 0);
}

TEST(TPoolSemaphore, ATimedOutEnterHoldsNothingAndLeavesTheCountsAsBefore) {
    TPoolSemaphore p;
    p.SetLimit(1);
    ASSERT_TRUE(p.Enter(0));
    const int32_t inside = p.GetInsideCounter();
    // The only place is held by this very thread, so nobody can free it and the wait must run out.
    EXPECT_FALSE(p.Enter(50));
    EXPECT_EQ(p.GetInsideCounter(), inside);
    EXPECT_EQ(p.GetWaitingCount(), 0);
    EXPECT_EQ(p.GetCounter(), 0);
    EXPECT_EQ(p.GetSpareEventCount(), 1);
    p.Leave();
    EXPECT_EQ(p.GetCounter(), 1) << "the leave found no stale waiter to hand its place to";
    EXPECT_TRUE(p.Enter(50));
    p.Leave();
}

TEST(TPoolSemaphore, TheLongestWaitOfAMinuteIsKeptForThatDay) {
    TPoolSemaphore p;
    const TDateTime day = EncodeDate(2024, 3, 5);
    const TDateTime at1005 = day + EncodeTime(10, 5, 30, 0);
    p.NoteWaitingTime(20, at1005);  // not above 20 ms: not recorded
    // Two whole minutes before 10:07 are listed, oldest first, and a minute without a record reads
    // 0.
    EXPECT_EQ(p.GetWaitingTimeLog(2, day + EncodeTime(10, 7, 0, 0)), "10:05=0ms. 10:06=0ms. ");
    p.NoteWaitingTime(21, at1005);
    p.NoteWaitingTime(400, at1005 + EncodeTime(0, 0, 10, 0));
    // The smaller value comes last on purpose: 21, 400, 90 must leave 400, which a log keeping the
    // latest value would fail.
    p.NoteWaitingTime(90, at1005);
    EXPECT_EQ(p.GetWaitingTimeLog(2, day + EncodeTime(10, 7, 0, 0)), "10:05=400ms. 10:06=0ms. ");
    // The seconds of the asking time are dropped: 10:06:59 counts as 10:06, so three minutes back
    // gives 10:03 to 10:05.
    EXPECT_EQ(p.GetWaitingTimeLog(3, day + EncodeTime(10, 6, 59, 0)), "10:03=0ms. 10:04=0ms. 10:05=400ms. ");
    EXPECT_EQ(p.GetMaxWaitingTime(3, day + EncodeTime(10, 6, 59, 0)), 400);
    EXPECT_EQ(p.GetWaitingTimeLog(1, day + EncodeTime(10, 5, 59, 0)), "10:04=0ms. ") << "the current minute is not listed";
    // The same minute of the next day reads 0 until that day records its own.
    EXPECT_EQ(p.GetMaxWaitingTime(2, day + 1 + EncodeTime(10, 7, 0, 0)), 0);
    p.NoteWaitingTime(30, at1005 + 1);
    EXPECT_EQ(p.GetWaitingTimeLog(2, day + 1 + EncodeTime(10, 7, 0, 0)), "10:05=30ms. 10:06=0ms. ");
    EXPECT_EQ(p.GetMaxWaitingTime(2, day + EncodeTime(10, 7, 0, 0)), 0) << "the old day's record was replaced";
}

TEST(TPoolSemaphore, AWaitThatEndsAcrossMidnightListsTheMinutesOfBothDays) {
    TPoolSemaphore p;
    const TDateTime day = EncodeDate(2024, 12, 31);
    p.NoteWaitingTime(75, day + EncodeTime(23, 59, 10, 0));
    // Going back two minutes from 00:01 crosses the date, so 23:59 has to be matched against the
    // previous day and 00:00 against the new one.
    EXPECT_EQ(p.GetWaitingTimeLog(2, day + 1 + EncodeTime(0, 1, 0, 0)), "23:59=75ms. 00:00=0ms. ");
}

TEST(TPoolSemaphore, ARealWaitIsRecordedInTheMinuteItEnds) {
    TPoolSemaphore p;
    p.SetLimit(1);
    ASSERT_TRUE(p.Enter(0));
    std::thread waiter([&] {
        EXPECT_TRUE(p.Enter(0));
        p.Leave();
    });
    Await([&] { return p.GetWaitingCount() == 1; });
    // The tick count moves a minute on while the waiter waits.
    SetTickCountForTesting(GetTickCount() + 60000);
    // The waiter began before the tick count was moved, so its measured wait is at least 60000 ms
    // without that time really passing.
    p.Leave();
    waiter.join();
    // The tick count is shared by the whole process, so it is put back before other code reads it.
    ResetTickCountForTesting();
    // The minute the wait ended in, and the one before should the clock
    // have turned to a new minute meanwhile.
    EXPECT_GE(p.GetMaxWaitingTime(2, Now() + 1 / 1440.0), 60000);
}

// ---- TSystemProcessMutex ----

class TSystemProcessMutexTest : public TRunFolderTest {};

TEST_F(TSystemProcessMutexTest, ExcludesOtherThreadsAndIsReentrantForTheOwner) {
    TSystemProcessMutex m("CorvaneDirectoryCache");
    ASSERT_NE(m.Handle, 0u);
    m.Lock();
    m.Lock();
    std::atomic<bool> owned{false};
    std::thread other([&] {
        // A separate object with the same name, so the exclusion must come from the name and not
        // from the object.
        TSystemProcessMutex same("CorvaneDirectoryCache");
        same.Lock();
        owned = true;
        same.Unlock();
    });
    // Undoes only the inner of the two locks; the owner still holds the mutex.
    m.Unlock();
    EXPECT_FALSE(owned.load()) << "locked twice, unlocked once";
    m.Unlock();
    other.join();
    EXPECT_TRUE(owned.load());
}

TEST_F(TSystemProcessMutexTest, AMutexThatCouldNotBeMadeLocksNothing) {
    // The run folder cannot be made below a file.
    const std::string file = RunDir() + "/file";
    std::ofstream(file) << "x";
    ::setenv("CORVANE_RUN_DIR", (file + "/sub").c_str(), 1);
    TSystemProcessMutex m("Unmade");
    // A handle of 0 marks a mutex that was not made. Lock and Unlock must then return at once
    // instead of blocking or failing the caller.
    EXPECT_EQ(m.Handle, 0u);
    m.Lock();
    m.Lock();
    m.Unlock();
    m.Unlock();
}
