// Several threads and two processes changing one tree, and the cache as the
// account change journal between processes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AccountsJournal.h"
#include "DirectoryCacheTestSupport.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountUnit.h"
#include "lib/FileUnit.h"
#include "runtime/DBPlugin.h"
#include "support/ChildProcess.h"

namespace corvane::testing {
namespace {

// Checks that folder sizes and counts stay exact when several writers change one tree, and that
// account changes saved by one process reach another through the cache's database. The fixture
// prepares the roots and a shared folder on the backend under test. The size tests queue file
// changes from threads or from a peer process, drain the queue, then compare the stored rows with
// totals worked out by hand. The peer is driven by text lines, and its replies fix the order of
// steps between the two processes. The journal tests let the peer save an account and then look
// for it here.
class DirectoryCacheConcurrencyTest : public DirectoryCacheFixture,
                                      public ::testing::WithParamInterface<TCacheBackend> {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(GetParam());
        PrepareRoots();
        AddFolders(Mail, "dom.com\\shared\\");
    }
    // Flushes until every queued delta is written (a batch that met a lock
    // waits for the next flush).
    void FlushAll(TDirectoryCache& C) {
        // The limit of 1000 passes turns a queue that never drains into a failed assertion instead
        // of a hang. A failure here leaves only this helper, so the calling test still goes on to
        // its row checks.
        for (int i = 0; i < 1000 && !C.WriteCacheEmpty(); ++i) C.FlushQueues();
        ASSERT_TRUE(C.WriteCacheEmpty());
    }
};

TEST_P(DirectoryCacheConcurrencyTest, ThreadsChangingOneTreeAddUp) {
    constexpr int Threads = 6, Files = 60;
    for (int t = 0; t < Threads; ++t) AddFolders(Mail, "dom.com\\t" + std::to_string(t) + "\\");
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the thread runs. The other
    // locals are captured by reference, which holds because the threads are joined before the test
    // reads its results.
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            const std::string own = Mail + "dom.com\\t" + std::to_string(t) + "\\";
            for (int i = 0; i < Files; ++i) {
                EXPECT_TRUE(Cache->AddFile(own + "f" + std::to_string(i), 10, false));
                // t * Files + i keeps the names apart across threads: thread 2 at i = 5 adds s125.
                EXPECT_TRUE(Cache->AddFile(Mail + "dom.com\\shared\\s" + std::to_string(t * Files + i), 1, false));
                if (i % 3 == 0) {
                    // Every move ends at the same name, yet the totals below count each one as a
                    // file of its own: the cache adds up reported changes and does not compare
                    // file names.
                    EXPECT_TRUE(Cache->MoveFile(own + "f" + std::to_string(i), Mail + "dom.com\\shared\\m", 10, false,
                                                0));
                }
                if (i % 20 == 0) {
                    // Folder-level changes force the queue out between the
                    // others' file changes.
                    EXPECT_TRUE(Cache->AddDirectory(own + "sub" + std::to_string(i) + "\\", 0));
                    Cache->ProcessWriteCache(true);
                }
            }
        });
    for (auto& t : threads) t.join();
    FlushAll(*Cache);
    const TCacheRows rows = Rows();
    // Files must be a multiple of 3 for this to match the i % 3 test above. Here each thread moves
    // 20 files, 120 in all.
    const int64_t moved = Threads * (Files / 3);
    // The shared folder gets 360 files of 1 byte and 120 moved files of 10 bytes: 1560 bytes in
    // 480 files.
    EXPECT_EQ(rows.at({1, "dom.com\\shared\\"}),
              (TCacheRow{Threads * Files + moved * 10, Threads * Files + moved, 0, 0, 0}));
    EXPECT_EQ(rows.at({1, "dom.com\\t0\\"}), (TCacheRow{(Files - Files / 3) * 10, Files - Files / 3, 0, 0, 0}));
    // A move inside the tree leaves the root's sums alone, so they hold just the added files: 360
    // * 11 = 3960 bytes in 720 files. The added subfolders do not count as files.
    EXPECT_EQ(rows.at({1, ""}), (TCacheRow{0, 0, Threads * Files * 11, Threads * Files * 2, 0}));
}

TEST_P(DirectoryCacheConcurrencyTest, TwoProcessesChangingOneTreeAddUp) {
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("dircache " + Conn + " " + Mail));
    ASSERT_EQ(peer.ReadLine(), "ok");
    constexpr int Files = 200;
    // The reply is not read until the loop below is over, so that both processes can write during
    // the same period.
    ASSERT_TRUE(peer.WriteLine("addfiles " + Mail + "dom.com\\shared\\ " + std::to_string(Files)));
    for (int i = 0; i < Files; ++i) {
        ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\shared\\q" + std::to_string(i), 1000, false));
        if (i % 25 == 0) Cache->ProcessWriteCache(true);
    }
    FlushAll(*Cache);
    EXPECT_EQ(peer.ReadLine(), "done");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    // The peer's files are expected to total 1 + 2 + ... + 200 = 20100 bytes. With 200 files of
    // 1000 bytes from here, the root holds 220100 bytes in 400 files.
    const int64_t peerBytes = int64_t(Files) * (Files + 1) / 2;
    EXPECT_EQ(Rows().at({1, ""}), (TCacheRow{0, 0, Files * 1000 + peerBytes, 2 * Files, 0}));
}

// A process killed in the middle of its writes: what it committed is whole
// (every own number is in its ancestors' sums), what it had not committed is
// gone, and the other process goes on without waiting for it.
TEST_P(DirectoryCacheConcurrencyTest, ProcessKilledWhileWritingLeavesWholeBatches) {
    AddFolders(Mail, "dom.com\\shared\\a\\");
    AddFolders(Mail, "dom.com\\shared\\b\\");
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("dircache " + Conn + " " + Mail));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("churn " + Mail + "dom.com\\shared\\ 100000"));
    // Waiting for this reply makes sure the peer has taken up the command before this process
    // starts its own writes and later kills it.
    ASSERT_EQ(peer.ReadLine(), "going");
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\shared\\q" + std::to_string(i), 1000, false));
        Cache->ProcessWriteCache(true);
    }
    peer.Kill();
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\shared\\a\\r", 1000, false));
    FlushAll(*Cache);
    const TCacheRows rows = Rows();
    const TCacheRow a = rows.at({1, "dom.com\\shared\\a\\"}), b = rows.at({1, "dom.com\\shared\\b\\"});
    const TCacheRow shared = rows.at({1, "dom.com\\shared\\"});
    // One file in this folder is the 1000-byte one added after the kill, so a count of 2 or more
    // proves that the peer had committed something. Without that the sums below would show little.
    EXPECT_GE(a.OwnCount, 2);
    // The peer's files count 1 byte each. If 5 of them were committed here, the count is 6 and the
    // size 6 - 1 + 1000 = 1005.
    EXPECT_EQ(a.OwnSize, a.OwnCount - 1 + 1000);
    EXPECT_EQ(b.OwnSize, b.OwnCount);
    // How far the peer got differs from run to run, so the parent's sums are checked against the
    // children's rows and not against fixed totals. Its own numbers are the 20 files of 1000 bytes
    // added above.
    EXPECT_EQ(shared, (TCacheRow{20000, 20, a.OwnSize + b.OwnSize, a.OwnCount + b.OwnCount, 0}));
    EXPECT_EQ(rows.at({1, "dom.com\\"}), (TCacheRow{0, 0, 20000 + shared.ChildSize, 20 + shared.ChildCount, 0}));
    EXPECT_EQ(rows.at({1, ""}), (TCacheRow{0, 0, 20000 + shared.ChildSize, 20 + shared.ChildCount, 0}));
}

TEST_P(DirectoryCacheConcurrencyTest, JournalOfAnotherProcessIsReadHere) {
    // The process's own cache object is the journal of its change notices.
    SetDirectoryCacheConnection(Conn);
    InstallDomains({"example.com"});
    Put("example.com/domain.cfg", std::string(16, '\0'));
    // Taken before the peer saves, as this stamp is the lower end of the range of changes asked
    // for below.
    const int32_t before = AccountNotification()->GetDomainLastModified("example.com");
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("dircache " + Conn + " " + Mail));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("save example.com newbie"));
    ASSERT_EQ(peer.ReadLine(), "saved 0");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    const int32_t after = AccountNotification()->GetDomainLastModified("example.com");
    ASSERT_TRUE(StampIsLater(after, before));
    std::vector<TAccountChangeInfo> list;
    bool config = false, dangerous = false;
    ASSERT_TRUE(AccountNotification()->GetDomainChanges("example.com", before, after, list, config, dangerous));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Alias, "newbie");
    EXPECT_EQ(list[0].ChangeType, accAdded);
    // The domain's stamp is that of its newest change, so the single entry must carry exactly the
    // upper end of the range.
    EXPECT_EQ(list[0].TimeStamp, after);
}

// Storage mode 2 with the provider plug-in sharing its records between the
// two processes: an account the other process saves reaches this process's
// list cache through the journal in the cache's database. A record saved
// here without a journal line ("silent") shows whether the list was
// replayed (it stays unknown) or rebuilt (it is found).
TEST_P(DirectoryCacheConcurrencyTest, AccountSavedByAnotherProcessIsReplayedWithoutARebuild) {
    SetDirectoryCacheConnection(Conn);
    SetDisableAccountJournal(false);
    const std::string savedInstall = GetInstallPath();
    std::filesystem::create_directories(P("inst"));
    std::filesystem::copy_file(CORVANE_ACCOUNTS_DBPLUGIN, P("inst/db.so"));
    std::ofstream(P("inst/records.shared"), std::ios::binary).flush();
    SetInstallPath(InsideDir + "\\inst\\");
    MailSettings().AccountStorageMode = 2;
    // Restores on every way out, a failed ASSERT included. The plug-in is unloaded while the
    // install path still names the test's folder, and only then is the old path put back.
    struct TRestore {
        std::string Install;
        ~TRestore() {
            UnloadDBPlugin();
            SetInstallPath(Install);
        }
    } restore{savedInstall};
    const std::string domain = "replay.example";
    InstallDomains({"example.com", domain});
    Put(domain + "/domain.cfg", "x");
    ASSERT_TRUE(SetFileDateByName(InsideDir + "\\" + domain + "\\domain.cfg", DosStamp(2021, 6, 15, 12, 0, 0), false));
    for (const char* aliases : {"john;jd", "mary", "a", "b", "c", "d"}) {
        int32_t index = -1;
        ASSERT_TRUE(WriteAccountRecord(domain, MakeUser(aliases), index));
    }
    TAccountListCache cache;
    // Tells a held list without the alias ("-") from a domain the cache does not hold ("(not
    // held)"), so the check for "silent" cannot pass merely because the list was dropped.
    auto find = [&](const std::string& Alias) {
        TUserSetting r;
        bool held = false;
        if (!LookupCachedAccount(&cache, Alias, domain, held, r)) return std::string(held ? "-" : "(not held)");
        return r.Alias.Str();
    };
    // This first lookup loads the list and must come before "silent" is written; otherwise the
    // load itself would pick that record up. A match on the second alias returns the whole alias
    // string.
    ASSERT_EQ(find("jd"), "john;jd");
    int32_t index = -1;
    ASSERT_TRUE(WriteAccountRecord(domain, MakeUser("silent"), index));

    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("config " + InsideDir));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("provider " + InsideDir + "\\inst"));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("dircache " + Conn + " " + Mail));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("save " + domain + " newbie"));
    // Records count from 0: six accounts and "silent" take 0 to 6, so the index 7 also shows that
    // the peer sees the records written here.
    ASSERT_EQ(peer.ReadLine(), "saved 7");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);

    EXPECT_EQ(find("newbie"), "newbie");
    EXPECT_EQ(find("silent"), "-");  // a rebuild would have read it from the provider
    // An account from the first load is still found, so the replay added to the list without
    // replacing it.
    EXPECT_EQ(find("mary"), "mary");
}

// Runs each test of the suite once on SQLite and once on MariaDB.
INSTANTIATE_TEST_SUITE_P(Backends, DirectoryCacheConcurrencyTest,
                         ::testing::Values(TCacheBackend::SQLite, TCacheBackend::MariaDB), CacheBackendName);

} // namespace
} // namespace corvane::testing
