#include "runtime/CommandUnit.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/LogHooks.h"
#include "runtime/StructureUnit.h"

using namespace corvane;

namespace {

// Every performance line while it lives, with every operation counted as
// slow; the debug and performance settings as the test sets them. Restores
// both when it goes.
class NamedLocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        SavedDebug = MailSettings().DebugLevel;
        SavedPerf = MailSettings().PerformanceLogLevel;
        Captured().clear();
        SetPerformanceLogHook([](const char* t) {
            std::lock_guard<std::mutex> g(CaptureLock());
            Captured().push_back(t);
            return true;
        });
        SetPerformanceLogLevel(6);
        SetPerformanceThreshold(-1);
    }
    void TearDown() override {
        SetPerformanceLogHook(nullptr);
        SetPerformanceLogLevel(0);
        SetPerformanceThreshold(0);
        MailSettings().DebugLevel = SavedDebug;
        MailSettings().PerformanceLogLevel = SavedPerf;
    }
    static void Settings(int32_t Debug, int32_t Perf) {
        MailSettings().DebugLevel = Debug;
        MailSettings().PerformanceLogLevel = Perf;
    }
    static std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(CaptureLock());
        return Captured();
    }
    static std::vector<std::string> LinesWith(const std::string& Part) {
        std::vector<std::string> r;
        for (const std::string& l : Lines())
            if (l.find(Part) != std::string::npos) r.push_back(l);
        return r;
    }
    static std::mutex& CaptureLock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Captured() {
        static std::vector<std::string> v;
        return v;
    }
    int32_t SavedDebug = 0, SavedPerf = 0;
};

// What another thread gets when it tries the named lock without waiting.
bool FreeForOthers(uint8_t Index) {
    bool entered = false;
    std::thread t([&] {
        entered = NamedLockSection(Index)->TryEnter();
        if (entered) NamedLockSection(Index)->Leave();
    });
    t.join();
    return entered;
}

// Waits until the thread is asleep in the kernel: for the threads below,
// that is inside the named lock they wait for.
void AwaitAsleep(pid_t Tid) {
    const std::string path = "/proc/self/task/" + std::to_string(Tid) + "/stat";
    for (;;) {
        std::ifstream f(path);
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t p = stat.rfind(')');
        if (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'S') return;
        std::this_thread::yield();
    }
}

} // namespace

TEST_F(NamedLocksTest, EighteenRecursiveLocksAndNothingBeyond) {
    for (uint8_t i = 0; i < NamedLockCount; ++i) {
        ASSERT_NE(NamedLockSection(i), nullptr) << int(i);
        ThreadLock(i, "CommandUnit_1");
        ThreadLock(i, "CommandUnit_2");
        EXPECT_FALSE(FreeForOthers(i)) << int(i);
        ThreadUnlock(i);
        EXPECT_FALSE(FreeForOthers(i)) << "entered twice, left once: " << int(i);
        ThreadUnlock(i);
        EXPECT_TRUE(FreeForOthers(i)) << int(i);
    }
    EXPECT_EQ(NamedLockSection(NamedLockCount), nullptr);
    // Index 18 and above take nothing and leave nothing.
    for (uint8_t i : {uint8_t(18), uint8_t(200), uint8_t(255)}) {
        ThreadLock(i, "X_1");
        ThreadUnlock(i);
    }
}

TEST_F(NamedLocksTest, TheLocksAreIndependent) {
    ThreadLock(3, "A_1");
    for (uint8_t i = 0; i < NamedLockCount; ++i) {
        if (i == 3) continue;
        EXPECT_TRUE(FreeForOthers(i)) << int(i);
    }
    ThreadUnlock(3);
}

TEST_F(NamedLocksTest, NothingIsTimedBelowDebugLevelFiveOrWithoutPerformanceLevel) {
    struct {
        int32_t Debug, Perf;
    } cases[] = {{4, 9}, {0, 1}, {5, 0}, {45, 0}};
    for (const auto& c : cases) {
        Settings(c.Debug, c.Perf);
        ThreadLock(2, "Quiet_1");
        ThreadUnlock(2);
        EXPECT_EQ(Lines(), std::vector<std::string>{}) << c.Debug << "," << c.Perf;
    }
}

TEST_F(NamedLocksTest, TheLogWritersLockIsNeverTimed) {
    Settings(INT32_MAX, INT32_MAX);
    ThreadLock(LogWriterLock, "CommandUnit_9");
    ThreadUnlock(LogWriterLock);
    EXPECT_EQ(Lines(), std::vector<std::string>{});
    ThreadLock(8, "CommandUnit_8");
    ThreadUnlock(8);
    EXPECT_EQ(LinesWith("ThreadLock(8) CommandUnit_8").size(), 2u) << "its neighbour is";
}

TEST_F(NamedLocksTest, ATimedHoldIsReportedWithTheHoldersTag) {
    Settings(5, 1);
    ThreadLock(6, "GWFolders_77");
    ThreadUnlock(6);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("waiting for ThreadLock(6) GWFolders_77, waited for 0 instances"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1].substr(lines[1].size() - std::string("ThreadLock(6) GWFolders_77").size()),
              "ThreadLock(6) GWFolders_77");
}

TEST_F(NamedLocksTest, AnEntryMadeUntimedIsNotReportedWhenLeftTimed) {
    Settings(0, 0);
    ThreadLock(11, "Late_1");
    Settings(5, 1);
    ThreadUnlock(11);
    EXPECT_EQ(Lines(), std::vector<std::string>{});
}

TEST_F(NamedLocksTest, AWaitReportsHowManyTimedEntriesOthersMadeMeanwhile) {
    Settings(5, 1);
    ThreadLock(3, "Holder_1");
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        ThreadLock(3, "CalendarDB_119");
        ThreadUnlock(3);
    });
    while (tid.load() == 0) std::this_thread::yield();
    AwaitAsleep(tid.load());
    // Two more timed entries while the waiter waits (the holder re-enters).
    ThreadLock(3, "Holder_2");
    ThreadLock(3, "Holder_3");
    ThreadUnlock(3);
    ThreadUnlock(3);
    ThreadUnlock(3);
    waiter.join();
    const std::vector<std::string> waits = LinesWith("CalendarDB_119, waited");
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_NE(waits[0].find("waiting for ThreadLock(3) CalendarDB_119, waited for 2 instances"), std::string::npos)
        << waits[0];
}

// ---- Thread sessions ----

TEST(ThreadSessions, TheFivePoolsHaveTheirNamesAndTheDatabasePoolUsesLock5) {
    struct {
        TThreadSession* Pool;
        const char* Name;
    } cases[] = {{&AVThreadSessions, "AVThreadSession"},
                 {&ASThreadSessions, "ASThreadSession"},
                 {&FilterThreadSessions, "FilterThreadSession"},
                 {&WebThreadSessions, "WebThreadSession"},
                 {&DBThreadSessions, "DBThreadSession"}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetThreadSessionName(*c.Pool), c.Name);
        ASSERT_NE(c.Pool->Semaphore, nullptr);
        ASSERT_NE(c.Pool->CS, nullptr);
        EXPECT_EQ(c.Pool->CS == NamedLockSection(5), c.Pool == &DBThreadSessions) << c.Name;
    }
    TThreadSession other;
    EXPECT_EQ(GetThreadSessionName(other), "");
}

TEST(ThreadSessions, WebPoolsAndTheNamedPoolListHaveTheirNames) {
    struct {
        TThreadSession* Pool;
        const char* Name;
    } cases[] = {{&ISAPIThreadSessions, "ISAPISession"},
                 {&FastISAPIThreadSessions, "FastISAPISession"},
                 {&FastCGIThreadSessions, "FastCGISession"}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetThreadSessionName(*c.Pool), c.Name);
        EXPECT_NE(c.Pool->Semaphore, nullptr) << c.Name;
    }
    // The list: entries not in use are skipped and do not count towards the
    // first 100.
    std::deque<TNamedThreadSession>& list = WebNamedThreadSessions();
    ASSERT_TRUE(list.empty());
    const auto add = [&](const std::string& Name, int32_t Number, bool Initialized) -> TThreadSession& {
        TNamedThreadSession& e = list.emplace_back();
        e.Name = Name;
        e.Number = Number;
        e.Session.Initialized = Initialized;
        return e.Session;
    };
    TThreadSession& unused = add("unused", -1, true);
    TThreadSession& unsized = add("unsized", 3, false);
    for (int i = 0; i < 99; ++i) add("pool" + std::to_string(i), i, true);
    TThreadSession& hundredth = add("php", 200, true);
    TThreadSession& beyond = add("late", 201, true);
    EXPECT_EQ(GetThreadSessionName(unused), "");
    EXPECT_EQ(GetThreadSessionName(unsized), "");
    EXPECT_EQ(GetThreadSessionName(list[2].Session), "pool0");
    EXPECT_EQ(GetThreadSessionName(hundredth), "php");
    EXPECT_EQ(GetThreadSessionName(beyond), "");
    list.clear();
}

TEST(ThreadSessions, AThreadHoldingASlotDoesNotWaitForASecond) {
    TThreadSession pool;
    pool.Semaphore = std::make_unique<TPoolSemaphore>();
    pool.Semaphore->SetLimit(1);
    int32_t nesting = 0;
    ASSERT_TRUE(ThreadSession(pool, true, nesting, {}, 0));
    ASSERT_TRUE(ThreadSession(pool, true, nesting, {}, 10)) << "nested: no second slot needed";
    EXPECT_EQ(nesting, 2);
    const auto otherThreadEnters = [&] {
        bool r = false;
        std::thread t([&] {
            int32_t n = 0;
            r = ThreadSession(pool, true, n, {}, 10);
            if (r) ThreadSession(pool, false, n, {}, 0);
            EXPECT_EQ(n, 0);
        });
        t.join();
        return r;
    };
    EXPECT_FALSE(otherThreadEnters());
    EXPECT_TRUE(ThreadSession(pool, false, nesting, {}, 0));
    EXPECT_EQ(nesting, 1);
    EXPECT_FALSE(otherThreadEnters()) << "one leave of two: the slot is still held";
    EXPECT_TRUE(ThreadSession(pool, false, nesting, {}, 0));
    EXPECT_EQ(nesting, 0);
    EXPECT_TRUE(otherThreadEnters());
}

TEST(ThreadSessions, InfoIsTheLastNonEmptyTextGiven) {
    TThreadSession pool;
    pool.Semaphore = std::make_unique<TPoolSemaphore>();
    pool.OwnCS = std::make_unique<TCriticalSection>();
    pool.CS = pool.OwnCS.get();
    int32_t nesting = 0;
    ThreadSession(pool, true, nesting, "scanning a.eml", 0);
    EXPECT_EQ(pool.Info, "scanning a.eml");
    ThreadSession(pool, true, nesting, "", 0);
    EXPECT_EQ(pool.Info, "scanning a.eml");
    ThreadSession(pool, false, nesting, "", 0);
    ThreadSession(pool, false, nesting, "", 0);
    EXPECT_EQ(pool.Info, "scanning a.eml") << "leaving keeps it";
    const std::string before = DBThreadSessions.Info;
    ASSERT_TRUE(DBThreadSession(true));
    EXPECT_EQ(DBThreadSessions.Info, before) << "the database form gives no info";
    DBThreadSession(false);
}

TEST(ThreadSessions, TheDatabaseNestingCounterBelongsToEachThread) {
    TPoolSemaphore& slots = *DBThreadSessions.Semaphore;
    const int32_t inside = slots.GetInsideCounter();
    ASSERT_TRUE(DBThreadSession(true));
    ASSERT_TRUE(DBThreadSession(true));
    EXPECT_EQ(DBThreadSessionNesting(), 2);
    EXPECT_EQ(slots.GetInsideCounter(), inside + 1) << "one slot for both entries";
    std::thread other([&] {
        EXPECT_EQ(DBThreadSessionNesting(), 0);
        ASSERT_TRUE(DBThreadSession(true));
        EXPECT_EQ(slots.GetInsideCounter(), inside + 2) << "another thread takes a slot of its own";
        DBThreadSession(false);
    });
    other.join();
    DBThreadSession(false);
    EXPECT_EQ(slots.GetInsideCounter(), inside + 1);
    DBThreadSession(false);
    EXPECT_EQ(DBThreadSessionNesting(), 0);
    EXPECT_EQ(slots.GetInsideCounter(), inside);
}

TEST_F(NamedLocksTest, AnEntryThatTimesOutIsReportedWithThePoolsNameAndChangesNoNesting) {
    Settings(0, 1);  // pool waits are timed whenever the performance level is on
    // Nothing else in these tests uses the anti-spam pool; its limit stays 1.
    ASThreadSessions.Semaphore->SetLimit(1);
    int32_t holder = 0;
    ASSERT_TRUE(ThreadSession(ASThreadSessions, true, holder, {}, 0));
    std::thread t([&] {
        int32_t n = 0;
        EXPECT_FALSE(ThreadSession(ASThreadSessions, true, n, {}, 20));
        EXPECT_EQ(n, 0);
    });
    t.join();
    EXPECT_EQ(LinesWith("timeout waiting for ThreadSession(ASThreadSession)").size(), 1u);
    ThreadSession(ASThreadSessions, false, holder, {}, 0);
    EXPECT_EQ(ASThreadSessions.Semaphore->GetCounter(), 1);
}
