// The scan thread: which folders it waves and in what order, the schedule
// table, its speed, one thread per process, and stopping it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>

#include "DirectoryCacheTestSupport.h"
#include "lib/FileUnit.h"
#include "platform/Process.h"
#include "platform/SyncObjs.h"
#include "platform/Ticks.h"
#include "runtime/SystemSyncObjects.h"
#include "support/Waiting.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(DirectoryCacheSpeedTest, ThrottleFollowsTheFilesKnown) {
    struct TCase {
        int64_t Files;
        int32_t Count, Pause;
    } cases[] = {
        {0, 1, 5},           {1000000, 1, 5}, {2000000, 1, 5}, {10000000, 5, 5},
        {3240000, 2, 5},     // 1.5 rounds to even
        {1000000000, 200, 5}, {-5, 1, 5},
    };
    for (const TCase& c : cases) {
        int32_t count = -1, pause = -1;
        ComputeSpeedParams(c.Files, count, pause);
        EXPECT_EQ(count, c.Count) << c.Files;
        EXPECT_EQ(pause, c.Pause) << c.Files;
    }
}

TEST(DirectoryCacheWorkListTest, CoveredPathsAreDoneBeforeScanning) {
    using L = std::vector<std::string>;
    struct TCase {
        L Paths, ToDo, Done;
    } cases[] = {
        {{"d:\\mail\\dom.com\\", "d:\\mail\\dom.com\\john\\", "d:\\mail\\other\\"},
         {"d:\\mail\\dom.com\\", "d:\\mail\\other\\"},
         {"d:\\mail\\dom.com\\john\\"}},
        // A parent after its child takes the child's place.
        {{"d:\\mail\\dom.com\\john\\", "d:\\mail\\other\\", "D:\\MAIL\\DOM.COM\\"},
         {"d:\\mail\\other\\", "D:\\MAIL\\DOM.COM\\"},
         {"d:\\mail\\dom.com\\john\\"}},
        // The empty line (every root) replaces everything.
        {{"d:\\mail\\a\\", "", "d:\\mail\\b\\"}, {""}, {"d:\\mail\\a\\", "d:\\mail\\b\\"}},
        {{"d:\\mail\\a\\", "d:\\mail\\a\\"}, {"d:\\mail\\a\\"}, {"d:\\mail\\a\\"}},
        {{}, {}, {}},
    };
    for (const TCase& c : cases) {
        L toDo, done;
        ReduceWaveWorkList(c.Paths, toDo, done);
        EXPECT_EQ(toDo, c.ToDo);
        EXPECT_EQ(done, c.Done);
    }
}

// Set by the hooks below; the hooks are plain functions.
TSimpleEvent* CheckBegun = nullptr;
TSimpleEvent* ThreadTaken = nullptr;

class DirectoryCacheScanThreadTest : public DirectoryCacheFixture,
                                     public ::testing::WithParamInterface<TCacheBackend> {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(GetParam());
        PrepareRoots();
        SetFixedWaveSpeed(1, 1000);
    }
    void TearDown() override {
        SetScanThreadStopHook(nullptr);
        SetScanCheckHook(nullptr);
        if (Cache) Cache->StopScanThread();
        SetFixedWaveSpeed(0, 0);
        SetScanWavesForbidden(false);
        SetWaveJournalInterval(20);
        DirectoryCacheFixture::TearDown();
    }
    void File(const std::string& Rel, size_t Size) { Put(Rel, std::string(Size, 'x')); }
    // The folders of the waves the journal holds, oldest first.
    std::vector<std::string> WavedFolders() {
        std::vector<std::string> out;
        for (auto& r : SelectOn(Conn, "SELECT * FROM DirectoryCacheJournal ORDER BY start_timestamp",
                                {"full_path"}))
            out.push_back(DecodeStoredPath(r["full_path"]));
        return out;
    }
    std::vector<std::string> Scheduled() {
        std::vector<std::string> list;
        EXPECT_TRUE(Cache->ReadScheduleList(list));
        std::sort(list.begin(), list.end());
        return list;
    }
    // A text literal of SQL: MariaDB reads a backslash as an escape.
    std::string Literal(const std::string& Text) {
        if (GetParam() != TCacheBackend::MariaDB) return Text;
        std::string out;
        for (char c : Text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return out;
    }
    void RunThread() {
        Cache->CheckDiskCache();
        Cache->WaitForScanThread();
        EXPECT_FALSE(Cache->IsRunning());
    }
};

TEST_P(DirectoryCacheScanThreadTest, ScheduleTableTakesFoldersOfTheStoreOnce) {
    fs::create_directories(P("mail/dom.com"));
    fs::create_directories(P("outside"));
    struct TCase {
        std::string Path;
        bool Added;
    } cases[] = {
        {Mail + "dom.com\\", true},
        {Mail + "dom.com\\", true},  // already there: one row
        {Mail + "missing\\", false},
        {InsideDir + "\\outside\\", false},
        {"", true},
    };
    for (const TCase& c : cases) EXPECT_EQ(Cache->AddScheduleRow(c.Path), c.Added) << c.Path;
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{"", Mail + "dom.com\\"}));
    ASSERT_TRUE(Cache->DeleteScheduleRows({Mail + "dom.com\\", ""}));
    EXPECT_TRUE(Scheduled().empty());
}

TEST_P(DirectoryCacheScanThreadTest, ScheduledFoldersAreWavedOnceAndLeaveTheTable) {
    File("mail/dom.com/john/m", 10);
    File("mail/other/m", 20);
    fs::create_directories(P("mail/gone"));
    for (const char* rel : {"dom.com\\john\\", "dom.com\\", "other\\", "gone\\"})
        ASSERT_TRUE(Cache->ScheduleWave(Mail + rel));
    fs::remove(P("mail/gone"));
    // No database provider plug-in is loaded here: the thread needs only the
    // cache's own database.
    RunThread();
    EXPECT_EQ(WavedFolders(), (std::vector<std::string>{Mail + "dom.com\\", Mail + "other\\"}));
    EXPECT_TRUE(Scheduled().empty());
    EXPECT_EQ(Row(1, "dom.com\\john\\"), (TCacheRow{10, 1, 0, 0, 1}));
    EXPECT_EQ(Row(1, "other\\"), (TCacheRow{20, 1, 0, 0, 1}));
}

TEST_P(DirectoryCacheScanThreadTest, EmptyLineWavesEveryRootOnce) {
    File("mail/dom.com/m", 10);
    File("archive/a/m", 1);
    File("ext/e/m", 2);
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
    ASSERT_TRUE(Cache->ScheduleWave(""));
    RunThread();
    EXPECT_EQ(WavedFolders(), (std::vector<std::string>{Mail, Archive, External}));
    EXPECT_TRUE(Scheduled().empty());
    EXPECT_EQ(Row(2, "a\\").OwnCount, 1);
    EXPECT_EQ(Row(11, "e\\").OwnSize, 2);
}

TEST_P(DirectoryCacheScanThreadTest, FirstCheckResumesTheInterruptedWaveBeforeScheduledFolders) {
    for (const char* name : {"a", "b"}) File(std::string("mail/dom.com/") + name + "/deep/m", 10);
    File("mail/other/m", 1);
    ASSERT_TRUE(RunOn(Conn, "INSERT INTO DirectoryCacheJournal (start_timestamp,full_path,last_path) VALUES (1000,'" +
                                Literal(EncodeStoredPath(Mail + "dom.com\\")) + "','" +
                                Literal(EncodeStoredPath(Mail + "dom.com\\a\\")) + "')"));
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "other\\"));
    RunThread();
    const auto waved = WavedFolders();
    ASSERT_EQ(waved.size(), 1u);
    EXPECT_EQ(waved[0], Mail + "dom.com\\");
    // a\ was completed before the interruption: not walked again.
    EXPECT_EQ(Row(1, "dom.com\\a\\deep\\").OwnCount, -1);
    EXPECT_EQ(Row(1, "dom.com\\b\\deep\\").OwnCount, 1);
    TWaveProgress unfinished;
    EXPECT_FALSE(Cache->GetCurrentProgress(unfinished));
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{Mail + "other\\"}));
    // The next check takes the schedule.
    RunThread();
    EXPECT_EQ(WavedFolders().back(), Mail + "other\\");
    EXPECT_TRUE(Scheduled().empty());
}

TEST_P(DirectoryCacheScanThreadTest, CallersAtOnceStartOneThread) {
    File("mail/dom.com/m", 10);
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
    constexpr int Callers = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < Callers; ++i)
        callers.emplace_back([&] {
            ++ready;
            while (ready < Callers) std::this_thread::yield();
            Cache->CheckDiskCache();
        });
    for (auto& t : callers) t.join();
    Cache->WaitForScanThread();
    EXPECT_EQ(WavedFolders(), (std::vector<std::string>{Mail + "dom.com\\"}));
}

// A check that was under way when the stop came starts no thread after the
// stop returns: the library may be going by then.
TEST_P(DirectoryCacheScanThreadTest, CheckUnderWayAtTheStopStartsNoThread) {
    fs::create_directories(P("mail/dom.com/u"));
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\u\\"));
    // Every backend's reads take the cross-process lock, which the test
    // holds: the check waits at its first read, past its test of the stop.
    SetDirectoryCacheLockAll(true);
    TSystemProcessMutex lock("Global\\CorvaneDirectoryCacheMutex");
    lock.Lock();
    TSimpleEvent begun;
    CheckBegun = &begun;
    SetScanCheckHook([](TDirectoryCache&) { CheckBegun->SetEvent(); });
    std::thread check([&] { Cache->CheckDiskCache(); });
    begun.WaitFor(INFINITE);
    Cache->StopScanThread();
    lock.Unlock();
    check.join();
    SetScanCheckHook(nullptr);
    Cache->WaitForScanThread();
    SetDirectoryCacheLockAll(false);
    EXPECT_FALSE(Cache->IsRunning());
    // A thread started late would have dropped the folder the other covers.
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{Mail + "dom.com\\", Mail + "dom.com\\u\\"}));
}

// A server stopped and started again in one process: the checks after the
// stop start waves again, unless a hold asked for with RequestWaveStop,
// before the stop or while it waits for the thread, keeps them off until it
// is lifted.
TEST_P(DirectoryCacheScanThreadTest, ChecksAfterAStopStartWavesAgainUnlessHeld) {
    fs::create_directories(P("mail/dom.com"));
    enum THold { NoHold, BeforeTheStop, WhileTheStopWaits };
    struct TCase {
        const char* Name;
        THold Hold;
        bool ThreadAtTheStop;
    } cases[] = {
        {"no hold, no thread", NoHold, false},
        {"no hold, a thread", NoHold, true},
        {"hold before the stop", BeforeTheStop, true},
        {"hold while the stop waits, no thread", WhileTheStopWaits, false},
        {"hold while the stop waits, a thread", WhileTheStopWaits, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
        if (c.ThreadAtTheStop) Cache->CheckDiskCache();
        if (c.Hold == BeforeTheStop) Cache->RequestWaveStop(true);
        // The hook runs in the stopping thread once the stop is in force and
        // before it waits for the thread.
        if (c.Hold == WhileTheStopWaits) SetScanThreadStopHook([](TDirectoryCache& C) { C.RequestWaveStop(true); });
        Cache->StopScanThread();
        SetScanThreadStopHook(nullptr);
        EXPECT_FALSE(Cache->IsRunning());
        ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
        if (c.Hold != NoHold) {
            Cache->CheckDiskCache();
            EXPECT_FALSE(Cache->IsRunning());
            EXPECT_EQ(Scheduled(), (std::vector<std::string>{Mail + "dom.com\\"}));
            Cache->RequestWaveStop(false);
        }
        const size_t waves = WavedFolders().size();
        RunThread();
        EXPECT_EQ(WavedFolders().size(), waves + 1);
        EXPECT_TRUE(Scheduled().empty());
    }
}

// A stop that comes before a new thread has begun its work, which the
// thread then skips, leaves no thread counted as running.
TEST_P(DirectoryCacheScanThreadTest, AStopRightAfterTheStartLeavesNoThreadRunning) {
    fs::create_directories(P("mail/dom.com"));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
        Cache->CheckDiskCache();
        Cache->StopScanThread();
        ASSERT_FALSE(Cache->IsRunning()) << i;
    }
    RunThread();
    EXPECT_TRUE(Scheduled().empty());
}

// Checks, stops and holds from several threads at once: once they are over
// and the hold is lifted, no thread is counted as running, nothing holds the
// waves off, and the next check waves.
TEST_P(DirectoryCacheScanThreadTest, ChecksStopsAndHoldsAtOnceLeaveWavesPossible) {
    fs::create_directories(P("mail/dom.com"));
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
    constexpr int Threads = 4, Rounds = 30;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < Threads) std::this_thread::yield();
            for (int i = 0; i < Rounds; ++i) {
                switch ((t + i) % 4) {
                case 0: Cache->CheckDiskCache(); break;
                case 1: Cache->StopScanThread(); break;
                case 2: Cache->RequestWaveStop(true); break;
                default: Cache->RequestWaveStop(false); break;
                }
            }
        });
    for (auto& t : threads) t.join();
    Cache->RequestWaveStop(false);
    Cache->StopScanThread();
    EXPECT_FALSE(Cache->IsRunning());
    EXPECT_FALSE(Cache->WaveStopped());
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
    const size_t waves = WavedFolders().size();
    RunThread();
    EXPECT_EQ(WavedFolders().size(), waves + 1);
    EXPECT_TRUE(Scheduled().empty());
}

TEST_P(DirectoryCacheScanThreadTest, ForbiddenWavesStartNothing) {
    fs::create_directories(P("mail/dom.com"));
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
    SetScanWavesForbidden(true);
    Cache->CheckDiskCache();
    EXPECT_FALSE(Cache->IsRunning());
    Cache->DoInitialWave(0, 1);
    EXPECT_TRUE(WavedFolders().empty());
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{Mail + "dom.com\\"}));
}

// The wave has completed u0 and written it to its journal once it lists u1,
// where it deletes a stale ".cpy" file: the first clock reading after that
// deletion announces it.
std::string StaleInSecondFolder;
TSimpleEvent* PastFirstFolder = nullptr;
TDateTime AnnouncingClock() {
    if (!FileExistsByName(StaleInSecondFolder, false)) PastFirstFolder->SetEvent();
    return Now();
}

TEST_P(DirectoryCacheScanThreadTest, StoppedThreadLeavesItsWaveToResume) {
    constexpr int Folders = 8;
    for (int i = 0; i < Folders; ++i) File("mail/dom.com/u" + std::to_string(i) + "/m", 10);
    File("mail/dom.com/u1/stale.cpy", 1);
    fs::last_write_time(P("mail/dom.com/u1/stale.cpy"), fs::file_time_type::clock::now() - std::chrono::hours(48));
    StaleInSecondFolder = Mail + "dom.com\\u1\\stale.cpy";
    TSimpleEvent pastFirst;
    PastFirstFolder = &pastFirst;
    SetDirectoryCacheClock(AnnouncingClock);
    SetFixedWaveSpeed(100, 1);
    SetWaveJournalInterval(0);
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
    Cache->CheckDiskCache();
    pastFirst.WaitFor(INFINITE);
    Cache->StopScanThread();
    SetDirectoryCacheClock(nullptr);
    EXPECT_FALSE(Cache->IsRunning());
    TWaveProgress progress;
    ASSERT_TRUE(Cache->GetCurrentProgress(progress));
    EXPECT_EQ(progress.Path, Mail + "dom.com\\");
    EXPECT_FALSE(progress.LastPath.empty());
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{Mail + "dom.com\\"}));
    // The next process resumes it.
    Cache = std::make_unique<TDirectoryCache>();
    SetFixedWaveSpeed(1, 1000);
    RunThread();
    EXPECT_FALSE(Cache->GetCurrentProgress(progress));
    for (int i = 0; i < Folders; ++i) EXPECT_EQ(Row(1, "dom.com\\u" + std::to_string(i) + "\\").OwnCount, 1) << i;
}

// Two stops at once: the one that finds the thread already taken by the
// other returns only once that thread has ended, as the other does.
TEST_P(DirectoryCacheScanThreadTest, BothOfTwoStopsAtOnceReturnOnlyOnceTheThreadHasEnded) {
    for (int i = 0; i < 30; ++i) File("mail/dom.com/u" + std::to_string(i) + "/m", 10);
    SetFixedWaveSpeed(100, 1);
    ASSERT_TRUE(Cache->ScheduleWave(Mail + "dom.com\\"));
    // Every read and write of the thread takes the cross-process lock: while
    // the test holds it, the thread cannot end.
    SetDirectoryCacheLockAll(true);
    Cache->CheckDiskCache();
    TSystemProcessMutex lock("Global\\CorvaneDirectoryCacheMutex");
    lock.Lock();
    ASSERT_TRUE(Cache->IsRunning());
    TSimpleEvent taken;
    ThreadTaken = &taken;
    SetScanThreadStopHook([](TDirectoryCache&) { ThreadTaken->SetEvent(); });
    std::thread first([&] { Cache->StopScanThread(); });
    taken.WaitFor(INFINITE);
    SetScanThreadStopHook(nullptr);
    std::atomic<pid_t> secondTid{0};
    std::atomic<bool> runningWhenSecondReturned{false};
    std::thread second([&] {
        secondTid = CurrentThreadId();
        Cache->StopScanThread();
        runningWhenSecondReturned = Cache->IsRunning();
    });
    WaitUntil([&] { return secondTid != 0; });
    WaitUntilBlockedOrGone(secondTid);
    lock.Unlock();
    first.join();
    second.join();
    SetDirectoryCacheLockAll(false);
    EXPECT_FALSE(runningWhenSecondReturned);
    EXPECT_FALSE(Cache->IsRunning());
}

// A folder change the database refuses is rolled back and its folder
// scheduled; a folder already gone from the disk is scheduled through the
// nearest folder above it that exists, whose wave drops the stale rows.
TEST_P(DirectoryCacheScanThreadTest, UnrecordedChangeOfAGoneFolderSchedulesTheNearestExistingOne) {
    const std::string refuse =
        GetParam() == TCacheBackend::SQLite
            ? "CREATE TRIGGER refuse BEFORE DELETE ON DirectoryCache BEGIN SELECT RAISE(ABORT, 'refused'); END"
            : "CREATE TRIGGER refuse BEFORE DELETE ON DirectoryCache FOR EACH ROW SIGNAL SQLSTATE '45000' SET "
              "MESSAGE_TEXT = 'refused'";
    struct TCase {
        const char* Name;
        std::function<bool(TDirectoryCache&)> Change;
        std::string Scheduled;
    } cases[] = {
        {"delete", [&](TDirectoryCache& C) { return C.DeleteDirectory(Mail + "dom.com\\gone\\"); },
         Mail + "dom.com\\"},
        {"delete below a gone folder",
         [&](TDirectoryCache& C) { return C.DeleteDirectory(Mail + "dom.com\\gone\\sub\\"); }, Mail + "dom.com\\"},
        {"move out of the store",
         [&](TDirectoryCache& C) {
             return C.CopyDirectory(Mail + "dom.com\\gone\\", InsideDir + "\\outside\\gone\\", true, true);
         },
         Mail + "dom.com\\"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::create_directories(P("mail/dom.com/kept"));
        AddFolders(Mail, "dom.com\\gone\\sub\\");
        AddFolders(Mail, "dom.com\\kept\\");
        ASSERT_TRUE(RunOn(Conn, refuse));
        EXPECT_FALSE(c.Change(*Cache));
        ASSERT_TRUE(RunOn(Conn, "DROP TRIGGER refuse"));
        EXPECT_EQ(Scheduled(), std::vector<std::string>{c.Scheduled});
        EXPECT_EQ(Row(1, "dom.com\\gone\\").OwnCount, 0);  // the rows are still there
        Cache->CheckDiskCache();
        Cache->WaitForScanThread();
        EXPECT_TRUE(Scheduled().empty());
        for (const auto& [key, row] : Rows())
            EXPECT_EQ(key.second.rfind("dom.com\\gone\\", 0), std::string::npos) << key.second;
        EXPECT_EQ(Row(1, "dom.com\\kept\\").OwnCount, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryCacheScanThreadTest,
                         ::testing::Values(TCacheBackend::SQLite, TCacheBackend::MariaDB), CacheBackendName);

} // namespace
} // namespace corvane::testing
