// Scan waves over real trees in the test's folder: the rows they write
// against a reference walk of the same tree, resuming, their journal, the
// faults of links and of waves started in one second, and the measuring of
// a folder copied in from outside the store.
#include <gtest/gtest.h>

#include <functional>

#include <array>
#include <chrono>
#include <stdexcept>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "DirectoryCacheTestSupport.h"
#include "accounts/AccountsUnits.h"
#include "accounts/IMAPUpdateQueue.h"
#include "lib/FileUnit.h"
#include "lib/StringUnit.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Ticks.h"
#include "runtime/AccountHooks.h"
#include "runtime/SystemSyncObjects.h"
#include "TrackedOpsRandom.h"
#include "support/ChildProcess.h"
#include "support/FolderWalk.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Writes out what the cache holds queued, then compares its numbers for
// every folder below Root with a walk of the disk at OsRoot.
void ExpectTheWalksNumbers(TDirectoryCache& Cache, const std::string& OsRoot, const std::string& Root) {
    for (int i = 0; i < 1000 && !Cache.WriteCacheEmpty(); ++i) Cache.FlushQueues();
    for (const auto& [rel, n] : ReferenceWalk(OsRoot)) {
        int64_t size = -1, count = -1;
        ASSERT_TRUE(Cache.GetDirectoryStats(Root + rel, size, count, true));
        EXPECT_EQ(size, n.Size) << rel;
        EXPECT_EQ(count, n.Count) << rel;
    }
}

class DirectoryCacheWaveTest : public DirectoryCacheFixture, public ::testing::WithParamInterface<TCacheBackend> {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(GetParam());
        PrepareRoots();
    }
    void TearDown() override {
        SetWaveJournalInterval(20);
        SetDirectoryCacheLockAll(false);
        DirectoryCacheFixture::TearDown();
    }
    void File(const std::string& Rel, size_t Size) { Put(Rel, std::string(Size, 'x')); }
    // Every folder the reference walk finds below the mail root has the
    // walk's totals in the cache.
    void ExpectStatsAgreeWithTheDisk() {
        Cache->FlushQueues();
        const auto walk = ReferenceWalk(P("mail"));
        ASSERT_FALSE(walk.empty());
        for (const auto& [rel, n] : walk) {
            int64_t size = -1, count = -1;
            ASSERT_TRUE(Cache->GetDirectoryStats(Mail + rel, size, count, true));
            EXPECT_EQ(size, n.Size) << rel;
            EXPECT_EQ(count, n.Count) << rel;
        }
    }
    std::vector<std::map<std::string, std::string>> Journal() {
        return SelectOn(Conn, "SELECT * FROM DirectoryCacheJournal ORDER BY start_timestamp",
                        {"start_timestamp", "end_timestamp", "full_path", "last_path", "totaldirs"});
    }
};

TEST_P(DirectoryCacheWaveTest, WaveMakesEveryRowAgreeWithTheDisk) {
    File("mail/dom.com/a/1", 100);
    File("mail/dom.com/a/2", 20);
    File("mail/dom.com/a/deep/x/3", 7);
    File("mail/dom.com/b/4", 1);
    File("mail/dom.com/c/5", 3000);
    File("mail/dom.com/6", 11);
    File("mail/dom.com/fresh.cpy", 500);
    File("mail/dom.com/a/stale.cpy", 500);
    fs::last_write_time(P("mail/dom.com/a/stale.cpy"), fs::file_time_type::clock::now() - std::chrono::hours(48));
    File("ext/other/9", 50);
    // Legacy number files are removed by the wave, so they are not counted.
    Put("mail/dom.com/b/size.dat", "999\n9\n");
    // Links are neither counted nor followed: one to an ancestor would loop
    // until the path guard failed the wave, one into another tree would
    // count that tree twice.
    fs::create_directory_symlink(P("mail/dom.com"), P("mail/dom.com/a/up"));
    fs::create_directory_symlink(P("ext/other"), P("mail/dom.com/c/other"));
    fs::create_symlink(P("mail/dom.com/6"), P("mail/dom.com/link6"));
    // Rows of a folder gone from the disk go when its parent is written.
    AddFolders(Mail, "dom.com\\gone\\sub\\");
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\gone\\sub\\f", 5, false));
    Cache->FlushQueues();

    ASSERT_TRUE(Cache->DoWave(Mail, 0, 1, ""));
    ExpectStatsAgreeWithTheDisk();
    const TCacheRows rows = Rows();
    EXPECT_EQ(rows.count({1, "dom.com\\gone\\"}), 0u);
    EXPECT_EQ(rows.count({1, "dom.com\\gone\\sub\\"}), 0u);
    EXPECT_EQ(rows.count({1, "dom.com\\a\\up\\"}), 0u);
    EXPECT_EQ(rows.at({1, "dom.com\\a\\"}), (TCacheRow{120, 2, 7, 1, 1}));
    EXPECT_FALSE(fs::exists(P("mail/dom.com/a/stale.cpy")));
    EXPECT_TRUE(fs::exists(P("mail/dom.com/fresh.cpy")));
    EXPECT_FALSE(fs::exists(P("mail/dom.com/b/size.dat")));
    // The journal row is finished and the next wave changes nothing.
    auto journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_NE(journal[0]["end_timestamp"], "");
    EXPECT_NE(journal[0]["end_timestamp"], "0");
    ASSERT_TRUE(Cache->DoWave(Mail, 0, 1, ""));
    EXPECT_EQ(Rows(), rows);
}

TEST_P(DirectoryCacheWaveTest, BlackHoleFoldersKeepRowsWithNothingInThem) {
    File("mail/dom.com/u/~webmail/~upload/f", 40);
    File("mail/dom.com/u/~webmail/~upload/in/g", 40);
    File("mail/dom.com/u/h", 2);
    ASSERT_TRUE(Cache->DoWave(Mail + "dom.com\\", 0, 1, ""));
    const TCacheRows rows = Rows();
    EXPECT_EQ(rows.at({1, "dom.com\\u\\~webmail\\~upload\\"}), (TCacheRow{0, 0, 0, 0, 1}));
    EXPECT_EQ(rows.at({1, "dom.com\\u\\~webmail\\~upload\\in\\"}), (TCacheRow{0, 0, 0, 0, 1}));
    EXPECT_EQ(rows.at({1, "dom.com\\u\\"}), (TCacheRow{2, 1, 0, 0, 1}));
}

// Each folder a wave lists is queued whole for the IMAP service where it
// keeps an index (flags.dat); the flagsext.dat written reaches the cache.
TEST_P(DirectoryCacheWaveTest, WaveQueuesItsIndexedFoldersForTheIMAPService) {
    // The queue's writes report to the process's cache.
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    File("mail/dom.com/u/flags.dat", 7);
    File("mail/dom.com/u/inbox/m", 5);
    File("mail/dom.com/v/m", 5);
    ASSERT_TRUE(cache.DoWave(Mail, 0, 1, ""));
    StopIMAPUpdateQueue();
    EXPECT_EQ(Get("mail/dom.com/u/flagsext.dat"), "*\r\n");
    for (const char* rel : {"", "dom.com", "dom.com/u/inbox", "dom.com/v"})
        EXPECT_FALSE(Has("mail/" + std::string(rel) + "/flagsext.dat")) << rel;
    ExpectTheWalksNumbers(cache, P("mail"), Mail);
}

// A clock more than a minute on at each reading: every tracked change is
// written to the database at once.
std::atomic<int64_t> RunningClockReadings{0};
TDateTime RunningCacheClock() { return 40000.0 + static_cast<double>(++RunningClockReadings); }

// The queue takes each folder as soon as the wave queues it, and the
// flagsext.dat it writes reaches the rows at once: neither counted by the
// listing and again by the change, nor overwritten by the folder's row.
TEST_P(DirectoryCacheWaveTest, IndexRefreshesWrittenDuringTheWaveAreCountedOnce) {
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    constexpr int Folders = 30;
    for (int i = 0; i < Folders; ++i) {
        const std::string u = "mail/dom.com/u" + std::to_string(10 + i) + "/";
        File(u + "flags.dat", 7);
        File(u + "m", 5);
        File(u + "sub/m", 1);
    }
    SetDirectoryCacheClock(RunningCacheClock);
    std::atomic<bool> waved{false};
    std::thread waker([&] {
        while (!waved) {
            if (TIMAPUpdateQueue* queue = IMAPUpdateQueue()) queue->Wake();
            std::this_thread::yield();
        }
    });
    // A pause after every entry holds each folder's listing and its row
    // apart long enough for the queue to come in between.
    const bool ok = cache.DoWave(Mail, 1, 5, "");
    waved = true;
    waker.join();
    ASSERT_TRUE(ok);
    StopIMAPUpdateQueue();
    SetDirectoryCacheClock(nullptr);
    for (int i = 0; i < Folders; ++i)
        EXPECT_EQ(Get("mail/dom.com/u" + std::to_string(10 + i) + "/flagsext.dat"), "*\r\n") << i;
    ExpectTheWalksNumbers(cache, P("mail"), Mail);
}

// A clock that throws once on the test's thread, at its first reading after
// the stale ".cpy" file of a deep folder is gone: an exception in the middle
// of a wave, with folders listed at every level above it.
std::string ThrowOnceGone;
std::thread::id ThrowOnThread;
TDateTime ThrowingClock() {
    if (!ThrowOnceGone.empty() && std::this_thread::get_id() == ThrowOnThread &&
        !FileExistsByName(ThrowOnceGone, false)) {
        ThrowOnceGone.clear();
        throw std::runtime_error("clock failed");
    }
    return Now();
}

// The wave an exception ends fails and is scheduled again, and every folder
// it had listed, at every level, is queued for the IMAP service all the same.
TEST_P(DirectoryCacheWaveTest, AnExceptionInsideAWaveStillQueuesTheFoldersItListed) {
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    const std::vector<std::string> indexed = {"dom.com/a", "dom.com/b", "dom.com/b/c", "dom.com/b/c/d"};
    for (const std::string& rel : indexed) File("mail/" + rel + "/flags.dat", 7);
    File("mail/dom.com/b/c/d/stale.cpy", 1);
    fs::last_write_time(P("mail/dom.com/b/c/d/stale.cpy"), fs::file_time_type::clock::now() - std::chrono::hours(48));
    ThrowOnceGone = Mail + "dom.com\\b\\c\\d\\stale.cpy";
    ThrowOnThread = std::this_thread::get_id();
    SetDirectoryCacheClock(ThrowingClock);
    EXPECT_FALSE(cache.DoWave(Mail, 0, 1, ""));
    SetDirectoryCacheClock(nullptr);
    ASSERT_TRUE(ThrowOnceGone.empty());
    StopIMAPUpdateQueue();
    for (const std::string& rel : indexed) EXPECT_EQ(Get("mail/" + rel + "/flagsext.dat"), "*\r\n") << rel;
    std::vector<std::string> scheduled;
    EXPECT_TRUE(cache.ReadScheduleList(scheduled));
    EXPECT_EQ(scheduled, std::vector<std::string>{Mail});
}

// A wave interrupted before a folder's list was written never queued the
// subfolders it had completed there (they are queued once their rows hold
// their numbers); resumed, the wave skips them, and queues them all the same
// once it has written their rows, so each is refreshed once and counted once.
TEST_P(DirectoryCacheWaveTest, AResumedWaveQueuesTheFoldersItSkips) {
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    const std::vector<std::string> users = {"u10", "u11", "u12", "u13"};
    for (const std::string& u : users) {
        File("mail/dom.com/" + u + "/m", 5);
        File("mail/dom.com/" + u + "/sub/m", 1);
    }
    ASSERT_TRUE(cache.DoWave(Mail, 0, 1, ""));
    // That wave's refreshes are done (none, as no folder has an index yet).
    StopIMAPUpdateQueue();
    // Indexes the IMAP service made since: the folders completed before the
    // interruption (up to u11) wait for their refresh.
    for (const std::string& u : users) File("mail/dom.com/" + u + "/flags.dat", 7);
    ASSERT_TRUE(cache.DoWave(Mail, 0, 1, Mail + "dom.com\\u11\\"));
    StopIMAPUpdateQueue();
    for (const std::string& u : users) EXPECT_EQ(Get("mail/dom.com/" + u + "/flagsext.dat"), "*\r\n") << u;
    ExpectTheWalksNumbers(cache, P("mail"), Mail);
}

TEST_P(DirectoryCacheWaveTest, ResumeSkipsTheCompletedFoldersAndScansTheRest) {
    // "a-" sorts after "a" as a name; compared as whole paths "a-\" would
    // come before "a\" and a resumed wave would skip it.
    for (const char* name : {"a", "a-", "b", "c"}) {
        File(std::string("mail/dom.com/") + name + "/m", 10);
        File(std::string("mail/dom.com/") + name + "/deep/m", 1);
    }
    ASSERT_TRUE(Cache->DoWave(Mail + "dom.com\\", 0, 1, Mail + "dom.com\\a\\"));
    const TCacheRows rows = Rows();
    // The completed folder is not walked again; only its own files are
    // counted, as its row had never been written.
    EXPECT_EQ(rows.count({1, "dom.com\\a\\deep\\"}), 0u);
    EXPECT_EQ(rows.at({1, "dom.com\\a\\"}), (TCacheRow{10, 1, 0, 0, 1}));
    for (const char* name : {"a-", "b", "c"}) {
        EXPECT_EQ(rows.at({1, "dom.com\\" + std::string(name) + "\\"}), (TCacheRow{10, 1, 1, 1, 1})) << name;
        EXPECT_EQ(rows.at({1, "dom.com\\" + std::string(name) + "\\deep\\"}).OwnCount, 1) << name;
    }
    // A resume point outside the folder is dropped.
    ASSERT_TRUE(Cache->DoWave(Mail + "dom.com\\", 0, 1, External + "x\\"));
    EXPECT_EQ(Row(1, "dom.com\\a\\deep\\").OwnCount, 1);
}

TEST_P(DirectoryCacheWaveTest, WavesStartedInOneSecondKeepTheirOwnJournalRows) {
    static TDateTime fixed;
    fixed = Now();
    SetDirectoryCacheClock([] { return fixed; });
    File("mail/dom.com/a/1", 1);
    ASSERT_TRUE(Cache->DoWave(Mail + "dom.com\\a\\", 0, 1, ""));
    ASSERT_TRUE(Cache->DoWave(Mail + "dom.com\\", 0, 1, ""));
    auto journal = Journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_NE(journal[0]["start_timestamp"], journal[1]["start_timestamp"]);
    EXPECT_EQ(DecodeStoredPath(journal[0]["full_path"]), Mail + "dom.com\\a\\");
    EXPECT_EQ(DecodeStoredPath(journal[1]["full_path"]), Mail + "dom.com\\");
    EXPECT_EQ(journal[1]["totaldirs"], "1");
    for (auto& row : journal) EXPECT_NE(row["end_timestamp"], "");
}

TEST_P(DirectoryCacheWaveTest, PathOverTheLoopGuardFailsTheWaveAndSchedulesIt) {
    std::string rel = "mail/dom.com";
    while (Mail.size() + rel.size() - 5 <= 400) rel += "/dddddddddd";
    fs::create_directories(P(rel));
    EXPECT_FALSE(Cache->DoWave(Mail + "dom.com\\", 0, 1, ""));
    std::vector<std::string> scheduled;
    ASSERT_TRUE(Cache->ReadScheduleList(scheduled));
    EXPECT_EQ(scheduled, (std::vector<std::string>{Mail + "dom.com\\"}));
    // No ancestor was written on incomplete data.
    EXPECT_EQ(Rows().count({1, "dom.com\\"}), 0u);
}

// Runs Body on a thread of its own without the capabilities that let root
// read any folder, so a folder without permissions is unreadable to it as
// to any other account (capabilities belong to the thread).
template <class F>
void RunWithoutReadOverride(F Body) {
    std::thread t([&] {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &hdr, data) == 0) {
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            ::syscall(SYS_capset, &hdr, data);
        }
        Body();
    });
    t.join();
}

// A folder that exists but cannot be listed is not an empty folder: its rows
// and those below it stay, and the wave fails and is scheduled again.
TEST_P(DirectoryCacheWaveTest, UnreadableFolderFailsTheWaveAndKeepsItsRows) {
    File("mail/dom.com/u/locked/in/m", 10);
    File("mail/dom.com/u/locked/n", 3);
    File("mail/dom.com/u/o", 2);
    ASSERT_TRUE(Cache->DoWave(Mail + "dom.com\\", 0, 1, ""));
    const TCacheRows before = Rows();
    ASSERT_EQ(before.at({1, "dom.com\\u\\locked\\in\\"}).OwnCount, 1);
    fs::permissions(P("mail/dom.com/u/locked"), fs::perms::none);
    int32_t listed = 0;
    bool waved = true;
    RunWithoutReadOverride([&] {
        TSearchRec sr;
        listed = FindFirst(Mail + "dom.com\\u\\locked\\*.*", faAnyFile | faDirectory, sr);
        if (listed == 0) FindClose(sr);
        waved = Cache->DoWave(Mail + "dom.com\\", 0, 1, "");
    });
    fs::permissions(P("mail/dom.com/u/locked"), fs::perms::owner_all);
    ASSERT_EQ(listed, static_cast<int32_t>(ERROR_ACCESS_DENIED)) << "the folder stayed readable";
    EXPECT_FALSE(waved);
    EXPECT_EQ(Rows(), before);
    std::vector<std::string> scheduled;
    ASSERT_TRUE(Cache->ReadScheduleList(scheduled));
    EXPECT_EQ(scheduled, (std::vector<std::string>{Mail + "dom.com\\"}));
}

TEST_P(DirectoryCacheWaveTest, StoppedWaveLeavesItsRowForTheNextInitialWave) {
    for (const char* name : {"a", "b"}) File(std::string("mail/dom.com/") + name + "/m", 10);
    Cache->RequestWaveStop(true);
    EXPECT_FALSE(Cache->DoWave(Mail, 0, 1, ""));
    Cache->RequestWaveStop(false);
    TWaveProgress progress;
    ASSERT_TRUE(Cache->GetCurrentProgress(progress));
    EXPECT_EQ(progress.Path, Mail);
    std::vector<std::string> scheduled;
    ASSERT_TRUE(Cache->ReadScheduleList(scheduled));
    EXPECT_TRUE(scheduled.empty());
    Cache->DoInitialWave(0, 1);
    EXPECT_FALSE(Cache->GetCurrentProgress(progress));
    EXPECT_EQ(Row(1, "dom.com\\b\\").OwnCount, 1);
    std::vector<std::unique_ptr<TWaveProgress>> list;
    ASSERT_TRUE(Cache->GetJournalList(list));
    for (const auto& p : list) EXPECT_NE(p->EndTimeStamp, 0) << p->Path;
}

TEST_P(DirectoryCacheWaveTest, FolderCopiedInFromOutsideIsMeasured) {
    File("outside/new/a/1", 100);
    File("outside/new/2", 10);
    File("mail/dom.com/u/old", 5);
    ASSERT_TRUE(Cache->DoWave(Mail, 0, 1, ""));
    // Copied over an existing folder: its earlier content is not counted
    // again.
    fs::copy(P("outside/new"), P("mail/dom.com/u"), fs::copy_options::recursive);
    ASSERT_TRUE(Cache->CopyDirectory(InsideDir + "\\outside\\new\\", Mail + "dom.com\\u\\", true, false));
    ExpectStatsAgreeWithTheDisk();
}

// A tree copied inside the store over a folder that has rows: files of the
// same name are replaced, others added, and the ancestors grow by what the
// destination grew by, not by the source's totals.
TEST_P(DirectoryCacheWaveTest, TreeCopiedOverAnExistingFolderIsMeasured) {
    File("mail/dom.com/src/a/1", 100);
    File("mail/dom.com/src/2", 10);
    File("mail/dom.com/u/old", 5);
    File("mail/dom.com/u/2", 3);
    File("mail/dom.com/u/a/x", 7);
    ASSERT_TRUE(Cache->DoWave(Mail, 0, 1, ""));
    fs::copy(P("mail/dom.com/src"), P("mail/dom.com/u"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_TRUE(Cache->CopyDirectory(Mail + "dom.com\\src\\", Mail + "dom.com\\u\\", true, false));
    ExpectStatsAgreeWithTheDisk();
    // A copy to a new folder still takes the source's rows.
    fs::copy(P("mail/dom.com/src"), P("mail/dom.com/v"), fs::copy_options::recursive);
    ASSERT_TRUE(Cache->CopyDirectory(Mail + "dom.com\\src\\", Mail + "dom.com\\v\\", true, false));
    ExpectStatsAgreeWithTheDisk();
}

TEST_P(DirectoryCacheWaveTest, KilledWaveResumesAfterItsLastCompletedFolder) {
    constexpr int Folders = 12;
    auto sub = [](int i) { return "mail/dom.com/u" + std::to_string(10 + i) + "/s/t/"; };
    for (int i = 0; i < Folders; ++i) File(sub(i) + "m", 10);
    ASSERT_TRUE(Cache->DoWave(Mail, 0, 1, ""));
    for (int i = 0; i < Folders; ++i) File(sub(i) + "n", 1);
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("dircache " + Conn + " " + Mail));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("wave " + Mail + "dom.com\\ 1"));
    ASSERT_EQ(peer.ReadLine(), "started");
    // Killed once it has completed a folder with a folder below it, and
    // before it ends.
    std::string last;
    for (int i = 0; i < 6000 && last.empty(); ++i) {
        for (auto& row : Journal()) {
            const std::string p = DecodeStoredPath(row["last_path"]);
            if (row["end_timestamp"].empty() && p.size() > Mail.size() &&
                std::count(p.begin() + Mail.size(), p.end(), '\\') <= 3)
                last = p;
        }
        if (last.empty()) Sleep(10);
    }
    ASSERT_FALSE(last.empty());
    peer.Kill();
    TWaveProgress progress;
    ASSERT_TRUE(Cache->GetCurrentProgress(progress));
    last = progress.LastPath;
    ASSERT_LT(last, Mail + "dom.com\\u" + std::to_string(10 + Folders - 1) + "\\") << "the wave ended first";
    // A file more in every folder tells the folders walked again apart.
    for (int i = 0; i < Folders; ++i) File(sub(i) + "o", 1);
    Cache->DoInitialWave(0, 1);
    EXPECT_FALSE(Cache->GetCurrentProgress(progress));
    const TCacheRows rows = Rows();
    // A folder up to the resume point that the resume point is not below
    // was completed by the killed wave: it is not walked again, so the
    // folders below it keep what the killed wave wrote.
    auto completed = [&](const std::string& Folder) {
        return !PathStartsWith(Mail + Folder, last, true, false) && Mail + Folder <= last;
    };
    int stale = 0;
    for (int i = 0; i < Folders; ++i) {
        const std::string u = "dom.com\\u" + std::to_string(10 + i) + "\\";
        const bool old = completed(u) || completed(u + "s\\");
        stale += old;
        EXPECT_EQ(rows.at({1, u + "s\\t\\"}).OwnCount, old ? 2 : 3) << u << " resume point " << last;
        EXPECT_EQ(rows.at({1, u}).ChildCount, old ? 2 : 3) << u;
    }
    EXPECT_GE(stale, 1);
    EXPECT_EQ(rows.at({1, "dom.com\\"}).ChildCount, 3 * Folders - stale);
}

// A clock that stands still: no timed flush comes while a change is held.
TDateTime FixedCacheClock() { return 40000.0; }

// A folder renamed, moved, deleted or copied by a tracked operation while
// counts of its files are queued: one counted before the change, and one in
// it and one in its subfolder whose counts come in while the change waits
// for the database (written before it, reported after it). Afterwards the
// numbers of the folder, of its copy or new place and of the parents of
// both agree with the disk.
TEST_P(DirectoryCacheWaveTest, FolderRenamedWhileItsFileCountsAreQueuedKeepsThem) {
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    ForceDirectoriesTracked(External, false);
    // The change waits for the lock this test holds, on either database.
    SetDirectoryCacheLockAll(true);
    enum TOp { Move, Delete, Copy, CopyOwnFiles };
    struct TCase {
        const char* Name;
        TOp Op;
        std::string From, ToParent;
        const char* ToName;
    };
    const std::vector<TCase> cases = {
        {"renamed in its folder", Move, "dom.com\\u\\x\\", "dom.com\\u\\", "y"},
        {"moved to another parent", Move, "dom.com\\u\\x\\", "dom.com\\v\\w\\", "x"},
        {"moved into its sibling", Move, "dom.com\\u\\x\\", "dom.com\\u\\s\\", "x"},
        {"moved up", Move, "dom.com\\u\\v\\x\\", "dom.com\\", "x"},
        {"moved to another root", Move, "dom.com\\u\\x\\", "ext:e\\", "x"},
        {"moved out of the store", Move, "dom.com\\u\\x\\", "out:", "x"},
        {"deleted", Delete, "dom.com\\u\\x\\", "dom.com\\u\\", ""},
        {"copied with its subfolders", Copy, "dom.com\\u\\x\\", "dom.com\\v\\", "x"},
        {"its own files copied", CopyOwnFiles, "dom.com\\u\\x\\", "dom.com\\v\\", "x"},
        {"moved into a folder whose files are not counted", Move, "dom.com\\u\\x\\",
         "dom.com\\u\\~webmail\\~upload\\", "x"},
        {"moved into a sibling named after it", Move, "dom.com\\U\\A b%&;\\", "dom.com\\U\\A b%&;2\\", "Z"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.Name);
        const std::string tag = "n" + std::to_string(i) + "\\";
        const auto full = [&](const std::string& Rel) {
            if (Rel.rfind("ext:", 0) == 0) return External + tag + Rel.substr(4);
            if (Rel.rfind("out:", 0) == 0) return InsideDir + "\\outside\\" + tag + Rel.substr(4);
            return Mail + tag + Rel;
        };
        const std::string from = full(c.From);
        ForceDirectoriesTracked(from + "sub\\", false);
        ForceDirectoriesTracked(full(c.ToParent), false);
        ASSERT_TRUE(
            SaveStringToFileTracked(std::string(30, 'x'), full(c.ToParent) + "keep", false, false, false, false));
        ASSERT_TRUE(cache.DoWave(Mail, 0, 1, ""));
        ASSERT_TRUE(cache.DoWave(External, 0, 1, ""));
        // From here on no timed flush may empty the queue: in a long-lived
        // process a minute has often passed since the last one.
        SetDirectoryCacheClock(FixedCacheClock);
        ASSERT_TRUE(SaveStringToFileTracked(std::string(100, 'x'), from + "a", false, false, false, false));
        File("mail/" + ToOsPath(tag + c.From) + "late", 5);
        File("mail/" + ToOsPath(tag + c.From) + "sub/late", 7);
        ASSERT_FALSE(cache.WriteCacheEmpty());
        {
            TSystemProcessMutex lock("Global\\CorvaneDirectoryCacheMutex");
            lock.Lock();
            SetDirectoryCacheClock(FixedCacheClock);
            std::thread move([&] {
                std::string errors;
                switch (c.Op) {
                case Move:
                    EXPECT_TRUE(MoveFileTracked(from.substr(0, from.size() - 1), full(c.ToParent) + c.ToName, false,
                                                false));
                    break;
                case Delete: EXPECT_TRUE(DeleteDirectoryTracked(from, "*", true, false, false)); break;
                case Copy:
                case CopyOwnFiles:
                    // The copy keeps the folder's name: the source's parent
                    // and the destination's are the two roots of the copy.
                    EXPECT_TRUE(CopyDirectoryTracked(full("dom.com\\u\\"), full(c.ToParent), "x\\",
                                                     c.Op == Copy, false, false, errors, false))
                        << errors;
                    break;
                }
            });
            // The change has taken the queue for its own first write, which
            // now waits for the lock.
            for (int n = 0; n < 10000000 && !cache.WriteCacheEmpty(); ++n) std::this_thread::yield();
            // Not an ASSERT: the change's thread must still be let go.
            EXPECT_TRUE(cache.WriteCacheEmpty());
            EXPECT_TRUE(cache.AddFile(from + "late", 5, false));
            EXPECT_TRUE(cache.AddFile(from + "sub\\late", 7, false));
            lock.Unlock();
            move.join();
            SetDirectoryCacheClock(nullptr);
        }
        cache.FlushQueues();
        for (const auto& [inside, os] : {std::pair{Mail, P("mail")}, std::pair{External, P("ext")}}) {
            for (const auto& [rel, n] : ReferenceWalk(os)) {
                int64_t size = -1, count = -1;
                ASSERT_TRUE(cache.GetDirectoryStats(inside + rel, size, count, true));
                EXPECT_EQ(size, n.Size) << inside + rel;
                EXPECT_EQ(count, n.Count) << inside + rel;
            }
        }
    }
}

// Changes reported while a wave runs, in the wave's own process: one written
// after the wave listed its folder and flushed before the wave wrote the
// folder's row, and one queued before the wave listed its folder and flushed
// only after the row was written. Each is counted once.
struct TChangesDuringAWave {
    TDirectoryCache* Cache;
    std::string Mail;
    std::function<void(const std::string&, size_t)> Write;  // a file on the disk
};
TChangesDuringAWave* ChangesDuringAWave = nullptr;

void ChangeWhileTheWaveRuns(const std::string& Folder) {
    TChangesDuringAWave& c = *ChangesDuringAWave;
    if (Folder != c.Mail + "dom.com\\a\\") return;
    // "a" is listed: a file is added there and flushed at once.
    c.Write("mail/dom.com/a/4", 40);
    EXPECT_TRUE(c.Cache->AddFile(c.Mail + "dom.com\\a\\4", 40, false));
    c.Cache->FlushQueues();
    // "b" is not listed yet: a file added there stays queued.
    c.Write("mail/dom.com/b/3", 30);
    EXPECT_TRUE(c.Cache->AddFile(c.Mail + "dom.com\\b\\3", 30, false));
    EXPECT_FALSE(c.Cache->WriteCacheEmpty());
}

TEST_P(DirectoryCacheWaveTest, ChangesReportedWhileAWaveRunsAreCountedOnce) {
    File("mail/dom.com/a/1", 10);
    File("mail/dom.com/b/2", 20);
    ASSERT_TRUE(Cache->DoWave(Mail, 0, 1, ""));
    // No timed flush: the test decides when counts are written.
    SetDirectoryCacheClock(FixedCacheClock);
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\none", 0, false));
    TChangesDuringAWave changes{Cache.get(), Mail, [this](const std::string& Rel, size_t Size) { File(Rel, Size); }};
    ChangesDuringAWave = &changes;
    SetWaveListedHookForTesting(ChangeWhileTheWaveRuns);
    const bool waved = Cache->DoWave(Mail, 0, 1, "");
    SetWaveListedHookForTesting(nullptr);
    ChangesDuringAWave = nullptr;
    SetDirectoryCacheClock(nullptr);
    ASSERT_TRUE(waved);
    ExpectStatsAgreeWithTheDisk();
}

// Counts queued in another process cannot follow a folder that this process
// renames: that process's write finds the folder's rows gone and schedules a
// wave of the nearest folder still on the disk, which, for a folder renamed
// in its own parent, makes every number agree with the disk again.
TEST_P(DirectoryCacheWaveTest, CountsQueuedElsewhereForARenamedFolderScheduleItsParent) {
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    const std::string parent = Mail + "dom.com\\u\\";
    ForceDirectoriesTracked(parent + "x\\sub\\", false);
    File("mail/dom.com/u/x/a", 10);
    File("mail/dom.com/u/b", 20);
    ASSERT_TRUE(cache.DoWave(Mail, 0, 1, ""));
    std::vector<std::string> scheduled;
    ASSERT_TRUE(cache.ReadScheduleList(scheduled));
    ASSERT_TRUE(cache.DeleteScheduleRows(scheduled));
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("dircache " + Conn + " " + Mail));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("writefiles " + parent + "x\\ 3"));
    ASSERT_EQ(peer.ReadLine(), "queued");
    ASSERT_TRUE(peer.WriteLine("writefiles " + parent + "x\\sub\\ 2"));
    ASSERT_EQ(peer.ReadLine(), "queued");
    ASSERT_TRUE(MoveFileTracked(parent + "x", parent + "y", false, false));
    ASSERT_TRUE(peer.WriteLine("flush"));
    EXPECT_EQ(peer.ReadLine(), "flushed");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    scheduled.clear();
    ASSERT_TRUE(cache.ReadScheduleList(scheduled));
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(LowerCaseA(NormalizeCachePath(scheduled[0])), LowerCaseA(parent));
    ASSERT_TRUE(cache.DoWave(scheduled[0], 0, 1, ""));
    ExpectStatsAgreeWithTheDisk();
}

namespace {
// Another process's tracked save of a 7-byte file at the move's target,
// once, right before the move renames its file there.
struct TTrackedTargetAppears {
    static inline int Calls = 0;
    static void Hook(const char*, const char* to) {
        if (Calls++ != 0) return;
        std::ofstream(to) << "1234567";
        DirectoryCache()->AddFile(InsideFileName(to, false), 7, false);
    }
    explicit TTrackedTargetAppears(bool On) {
        Calls = 0;
        if (On) SetRenameHookForTesting(Hook);
    }
    ~TTrackedTargetAppears() { SetRenameHookForTesting(nullptr); }
};
} // namespace

// A tracked move counts what the move's own look-ups found: the file moved,
// the file it replaced (also one another process saved at the target while
// the move ran) and a folder; a link, which a scan skips, counts as nothing.
// A file's target missing in every case costs one scan of its folder, one
// there as named none.
TEST_P(DirectoryCacheWaveTest, TrackedMovesCountWhatTheyMovedAndReplaced) {
    struct TCase {
        const char* What;
        std::vector<std::pair<std::string, size_t>> Files;  // below the case's folder
        const char* From;
        const char* To;
        bool Appears;   // TTrackedTargetAppears
        int64_t Scans;  // -1: not counted
        std::vector<std::pair<std::string, std::string>> Links = {};  // link, its target; below the case's folder
    } cases[] = {
        {"a file to a new name", {{"a/m", 10}, {"b/o", 1}}, "a\\m", "b\\m", false, 1},
        {"a file over a file", {{"a/m", 10}, {"b/m", 3}}, "a\\m", "b\\m", false, 0},
        {"a file over a case twin", {{"a/m", 10}, {"b/M", 3}}, "a\\m", "b\\m", false, 1},
        {"a file over one saved meanwhile", {{"a/m", 10}, {"b/o", 1}}, "a\\m", "b\\m", true, 1},
        {"a folder", {{"a/f/x", 4}, {"a/f/y/z", 5}, {"b/o", 1}}, "a\\f", "b\\f", false, -1},
        {"a link to a file", {{"a/f", 4}, {"b/o", 1}}, "a\\l", "b\\l", false, -1, {{"a/l", "a/f"}}},
        {"a link that leads nowhere", {{"a/f", 4}, {"b/o", 1}}, "a\\l", "b\\l", false, -1, {{"a/l", "a/gone"}}},
        {"a link over a file", {{"a/f", 4}, {"b/l", 3}}, "a\\l", "b\\l", false, -1, {{"a/l", "a/f"}}},
        {"a link over a file saved meanwhile", {{"a/f", 4}, {"b/o", 1}}, "a\\l", "b\\l", true, -1, {{"a/l", "a/f"}}},
        {"a file over a link to a file", {{"a/m", 10}, {"b/f", 2}}, "a\\m", "b\\m", false, -1, {{"b/m", "b/f"}}},
    };
    // The tracked operations report to the process's cache.
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.What);
        const std::string tag = "dom.com/n" + std::to_string(i) + "/";
        for (const auto& [rel, size] : c.Files) File("mail/" + tag + rel, size);
        for (const auto& [link, target] : c.Links) fs::create_symlink(P("mail/" + tag + target), P("mail/" + tag + link));
        ASSERT_TRUE(cache.DoWave(Mail, 0, 1, ""));
        ExpectTheWalksNumbers(cache, P("mail"), Mail);
        const std::string base = Mail + FromOsPath(tag);
        const TTrackedTargetAppears appears(c.Appears);
        const TPathCounts before = PathCountsForTesting();
        ASSERT_TRUE(MoveFileTracked(base + c.From, base + c.To, false, false));
        const TPathCounts after = PathCountsForTesting();
        if (c.Scans >= 0) {
            EXPECT_EQ(after.Scans - before.Scans, static_cast<uint64_t>(c.Scans));
        }
        EXPECT_EQ(TTrackedTargetAppears::Calls, c.Appears ? 2 : 0);
        ExpectTheWalksNumbers(cache, P("mail"), Mail);
    }
}

// Numbers of the rows only: a wave also records the wrapper flags of
// folders that change operations created without them.
std::map<std::pair<int32_t, std::string>, std::array<int64_t, 4>> RowNumbers(const TCacheRows& Rows) {
    std::map<std::pair<int32_t, std::string>, std::array<int64_t, 4>> out;
    for (const auto& [key, r] : Rows) out[key] = {r.OwnSize, r.OwnCount, r.ChildSize, r.ChildCount};
    return out;
}

TEST_P(DirectoryCacheWaveTest, RandomTrackedChangesAgreeWithTheDiskAndAWaveChangesNothing) {
    // The tracked operations report to the process's cache.
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    const std::string hole = Mail + "dom.com\\u\\~webmail\\~upload\\";
    ForceDirectoriesTracked(hole, false);
    // On MariaDB the changes are not serialised across processes: their
    // transactions meet in deadlocks, which must lose nothing.
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("dircache " + Conn + " " + Mail));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("randomops 99 150 p " + Mail + " " + Archive + " " + External + " " + hole));
    constexpr int Threads = 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            TRandomTrackedOps ops(static_cast<uint32_t>(t + 1), {Mail, Archive, External}, hole,
                                  "t" + std::to_string(t));
            EXPECT_TRUE(ops.Run(150));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(peer.ReadLine(), "done");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    for (int i = 0; i < 1000 && !cache.WriteCacheEmpty(); ++i) cache.FlushQueues();
    ASSERT_TRUE(cache.WriteCacheEmpty());
    struct TRoot {
        std::string Inside, Os;
    } roots[] = {{Mail, P("mail")}, {Archive, P("archive")}, {External, P("ext")}};
    for (const TRoot& root : roots) {
        const auto walk = ReferenceWalk(root.Os);
        ASSERT_GT(walk.size(), 3u) << root.Inside;
        for (const auto& [rel, n] : walk) {
            int64_t size = -1, count = -1;
            ASSERT_TRUE(cache.GetDirectoryStats(root.Inside + rel, size, count, true));
            EXPECT_EQ(size, n.Size) << root.Inside + rel;
            EXPECT_EQ(count, n.Count) << root.Inside + rel;
        }
    }
    const auto before = RowNumbers(ReadCacheRows(Conn));
    for (const TRoot& root : roots) ASSERT_TRUE(cache.DoWave(root.Inside, 0, 1, "")) << root.Inside;
    const auto after = RowNumbers(ReadCacheRows(Conn));
    for (const auto& [key, numbers] : after) {
        const auto it = before.find(key);
        if (it == before.end()) {
            // Only an empty folder the changes did not report may be new.
            EXPECT_EQ(numbers, (std::array<int64_t, 4>{0, 0, 0, 0})) << key.second;
        } else {
            EXPECT_EQ(numbers, it->second) << key.second;
        }
    }
    for (const auto& [key, numbers] : before) EXPECT_EQ(after.count(key), 1u) << "row of a folder gone: " << key.first << " " << key.second;
}

// Folder names beyond ASCII keep one row whoever reports them: the
// groupware's UTF-8 paths, the mail code's ANSI ones and the wave's listing
// all name the same folder, and two names the ANSI code page lacks (which
// it would give as "??" both) keep a row each.
TEST_P(DirectoryCacheWaveTest, NamesBeyondAsciiKeepOneRowAcrossTrackedChangesAndWaves) {
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    const std::string files = Mail + "dom.com\\u\\Files\\";
    const std::string cafe = "caf\xc3\xa9", cafeAnsi = "caf\xe9";
    const std::string nihon = "\xe6\x97\xa5\xe6\x9c\xac", chuwen = "\xe4\xb8\xad\xe6\x96\x87";
    ForceDirectoriesTracked(files + cafe + "\\", true);
    ASSERT_TRUE(SaveStringToFileTracked("12345", files + cafe + "\\a.txt", false, false, true, false));
    ForceDirectoriesTracked(files + nihon + "\\", true);
    ForceDirectoriesTracked(files + chuwen + "\\", true);
    ASSERT_TRUE(SaveStringToFileTracked("1", files + nihon + "\\x", false, false, true, false));
    ASSERT_TRUE(SaveStringToFileTracked("22", files + chuwen + "\\y", false, false, true, false));
    // The mail code names the same folder in ANSI.
    ASSERT_TRUE(SaveStringToFileTracked("123", files + cafeAnsi + "\\b.txt", false, false, false, false));
    const auto stats = [&](const std::string& Folder) {
        for (int i = 0; i < 1000 && !cache.WriteCacheEmpty(); ++i) cache.FlushQueues();
        int64_t size = -1, count = -1;
        EXPECT_TRUE(cache.GetDirectoryStats(Folder, size, count, true));
        return std::make_pair(size, count);
    };
    const std::string rows[] = {"dom.com\\u\\files\\" + cafe + "\\", "dom.com\\u\\files\\" + nihon + "\\",
                                "dom.com\\u\\files\\" + chuwen + "\\"};
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "tracked changes" : "after a wave");
        ExpectTheWalksNumbers(cache, P("mail"), Mail);
        EXPECT_EQ(stats(files + cafe + "\\"), std::make_pair(int64_t(8), int64_t(2)));
        EXPECT_EQ(stats(files + nihon + "\\"), std::make_pair(int64_t(1), int64_t(1)));
        EXPECT_EQ(stats(files + chuwen + "\\"), std::make_pair(int64_t(2), int64_t(1)));
        // One row each, none under an ANSI or "?" name.
        const TCacheRows stored = ReadCacheRows(Conn);
        for (const std::string& r : rows) EXPECT_EQ(stored.count({1, r}), 1u) << r;
        size_t below = 0;
        for (const auto& [key, row] : stored)
            if (key.second.rfind("dom.com\\u\\files\\", 0) == 0 && key.second != "dom.com\\u\\files\\") ++below;
        EXPECT_EQ(below, 3u);
        if (pass == 0) {
            ASSERT_TRUE(cache.DoWave(Mail, 0, 1, ""));
        }
    }
    // Deleted through its UTF-8 path, the folder's numbers leave its parents.
    ASSERT_TRUE(DeleteDirectoryTracked(files + cafe + "\\", "*", true, false, true));
    EXPECT_FALSE(DirExistsByName(files + cafe, true));
    ExpectTheWalksNumbers(cache, P("mail"), Mail);
    EXPECT_EQ(stats(files), std::make_pair(int64_t(3), int64_t(2)));
    EXPECT_EQ(ReadCacheRows(Conn).count({1, rows[0]}), 0u);
}

// Rows stored under an ANSI name before paths were UTF-8: the next wave
// drops them and writes the folder's row under its UTF-8 name.
TEST_P(DirectoryCacheWaveTest, AWaveReplacesRowsStoredUnderAnsiNames) {
    File("mail/dom.com/caf\xc3\xa9/sub/f", 7);
    File("mail/dom.com/caf\xc3\xa9/g", 4);
    AddFolders(Mail, "dom.com\\caf\xe9\\sub\\");
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\caf\xe9\\sub\\f", 7, false));
    ASSERT_EQ(Rows().count({1, "dom.com\\caf\xe9\\sub\\"}), 1u);
    ASSERT_TRUE(Cache->DoWave(Mail, 0, 1, ""));
    const TCacheRows rows = Rows();
    EXPECT_EQ(rows.count({1, "dom.com\\caf\xe9\\"}), 0u);
    EXPECT_EQ(rows.count({1, "dom.com\\caf\xe9\\sub\\"}), 0u);
    ASSERT_EQ(rows.count({1, "dom.com\\caf\xc3\xa9\\"}), 1u);
    EXPECT_EQ(rows.at({1, "dom.com\\caf\xc3\xa9\\"}), (TCacheRow{4, 1, 7, 1, 1}));
    ExpectStatsAgreeWithTheDisk();
}

// A mailbox whose rows were stored under its ANSI name: read by its UTF-8
// name before any wave, it still gives its numbers (a quota would read as
// empty), and the wave its read schedules drops the old rows.
TEST_P(DirectoryCacheWaveTest, AMailboxStoredUnderItsAnsiNameAnswersUntilTheWaveReplacesIt) {
    File("mail/dom.com/jos\xc3\xa9/f", 7);
    File("mail/dom.com/jos\xc3\xa9/sub/g", 4);
    File("mail/dom.com/ann/h", 2);
    AddFolders(Mail, "dom.com\\jos\xe9\\sub\\");
    AddFolders(Mail, "dom.com\\ann\\");
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\jos\xe9\\f", 7, false));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\jos\xe9\\sub\\g", 4, false));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\ann\\h", 2, false));
    Cache->FlushQueues();
    const std::string box = Mail + "dom.com\\jos\xc3\xa9\\";
    int64_t size = -1, count = -1;
    ASSERT_TRUE(Cache->GetDirectoryStats(box, size, count, false));
    EXPECT_EQ(std::make_pair(size, count), std::make_pair(int64_t(11), int64_t(2)));
    std::vector<std::string> scheduled;
    ASSERT_TRUE(Cache->ReadScheduleList(scheduled));
    ASSERT_EQ(scheduled, std::vector<std::string>{Mail + "dom.com\\"});
    ASSERT_TRUE(Cache->DoWave(scheduled[0], 0, 1, ""));
    ExpectStatsAgreeWithTheDisk();
    const TCacheRows rows = Rows();
    EXPECT_EQ(rows.count({1, "dom.com\\jos\xe9\\"}), 0u);
    EXPECT_EQ(rows.count({1, "dom.com\\jos\xe9\\sub\\"}), 0u);
    // Read again, the row of its own name answers.
    ASSERT_TRUE(Cache->GetDirectoryStats(box, size, count, false));
    EXPECT_EQ(std::make_pair(size, count), std::make_pair(int64_t(11), int64_t(2)));
}

// Names on the disk that are no UTF-8 (made by another program): counted
// by the wave under their bytes, and a second wave changes nothing.
TEST_P(DirectoryCacheWaveTest, NamesThatAreNoUtf8AreCountedByTheirBytes) {
    File("mail/dom.com/bad\xff/f", 3);
    File("mail/dom.com/bad\xff/\xc3(sub/g", 4);
    File("mail/dom.com/ok/h", 5);
    ASSERT_TRUE(Cache->DoWave(Mail, 0, 1, ""));
    ExpectStatsAgreeWithTheDisk();
    const TCacheRows first = Rows();
    EXPECT_EQ(first.count({1, "dom.com\\bad\xff\\\xc3(sub\\"}), 1u);
    ASSERT_TRUE(Cache->DoWave(Mail, 0, 1, ""));
    EXPECT_EQ(Rows(), first);
}

// A mail root configured with a name beyond ASCII: the groupware's tracked
// changes, named in UTF-8, reach the cache as the mail code's ANSI ones do
// (a folder deleted, a tree copied, a file copied over another).
TEST_P(DirectoryCacheWaveTest, AMailRootNamedBeyondAsciiTakesTrackedChangesInBothForms) {
    TDirectoryCache& cache = *DirectoryCache();
    ASSERT_TRUE(cache.EnsureDatabase());
    const std::string ansi = InsideDir + "\\m\xe9l\\", utf8 = InsideDir + "\\m\xc3\xa9l\\";
    MailSettings().MailRoot = ansi;
    ASSERT_TRUE(CreateDirByName(ansi, false));
    ASSERT_TRUE(cache.DoWave(utf8, 0, 1, ""));
    const std::string box = utf8 + "dom.com\\u\\";
    ForceDirectoriesTracked(box + "gw\\a\\", true);
    ASSERT_TRUE(SaveStringToFileTracked("12345", box + "gw\\a\\x.txt", false, false, true, false));
    ASSERT_TRUE(SaveStringToFileTracked("1234567", box + "gw\\y.txt", false, false, true, false));
    ASSERT_TRUE(SaveStringToFileTracked("123", ansi + "dom.com\\u\\b.txt", false, false, false, false));
    ExpectTheWalksNumbers(cache, P("m\xc3\xa9l"), utf8);
    std::string errors;
    ASSERT_TRUE(CopyDirectoryTracked(box + "gw\\", box + "copy\\", "", true, false, true, errors, false));
    ExpectTheWalksNumbers(cache, P("m\xc3\xa9l"), utf8);
    // Over an existing file: counted as the change of its size.
    ASSERT_TRUE(CopyFileTracked(box + "gw\\a\\x.txt", box + "copy\\y.txt", false, true, false, false));
    ExpectTheWalksNumbers(cache, P("m\xc3\xa9l"), utf8);
    ASSERT_TRUE(DeleteDirectoryTracked(box + "gw\\", "*", true, false, true));
    ASSERT_FALSE(DirExistsByName(box + "gw", true));
    ExpectTheWalksNumbers(cache, P("m\xc3\xa9l"), utf8);
    EXPECT_EQ(ReadCacheRows(Conn).count({1, "dom.com\\u\\gw\\"}), 0u);
    int64_t size = -1, count = -1;
    ASSERT_TRUE(cache.GetDirectoryStats(box, size, count, true));
    EXPECT_EQ(std::make_pair(size, count), std::make_pair(int64_t(3 + 5 + 5), int64_t(3)));
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryCacheWaveTest,
                         ::testing::Values(TCacheBackend::SQLite, TCacheBackend::MariaDB), CacheBackendName);

// Thousandths after a completed folder: Index * 1000 / CurrentDepth plus the
// base, halves to even.
TEST(DirectoryCacheWaveProgressTest, PercentageOfCompletedFolders) {
    struct TCase {
        int64_t Depth;
        int32_t Base, Index, Expected;
    } cases[] = {
        {4, 0, 2, 500},        // second of four top-level folders
        {8, 250, 1, 375},      // first of two below the second of four
        {3, 0, 1, 333},        // 333.33
        {3, 0, 2, 667},        // 666.67
        {400, 0, 1, 2},        // 2.5 to even
        {400, 0, 3, 8},        // 7.5 to even
        {1, 0, 1, 1000},
    };
    for (const TCase& c : cases) {
        TWaveProgress p;
        p.CurrentDepth = c.Depth;
        p.AddDir(c.Base, c.Index, "x\\");
        EXPECT_EQ(p.Percentage, c.Expected) << c.Depth << " " << c.Base << " " << c.Index;
        EXPECT_EQ(p.LastPath, "x\\");
        EXPECT_EQ(p.TotalDirs, 1);
    }
}

} // namespace
} // namespace corvane::testing
