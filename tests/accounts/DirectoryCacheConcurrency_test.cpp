// Several threads and two processes changing one tree, and the cache as the
// account change journal between processes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AccountsJournal.h"
#include "DirectoryCacheTestSupport.h"
#include "accounts/AccountNotificationUnit.h"
#include "support/ChildProcess.h"

namespace corvane::testing {
namespace {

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
        for (int i = 0; i < 1000 && !C.WriteCacheEmpty(); ++i) C.FlushQueues();
        ASSERT_TRUE(C.WriteCacheEmpty());
    }
};

TEST_P(DirectoryCacheConcurrencyTest, ThreadsChangingOneTreeAddUp) {
    constexpr int Threads = 6, Files = 60;
    for (int t = 0; t < Threads; ++t) AddFolders(Mail, "dom.com\\t" + std::to_string(t) + "\\");
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            const std::string own = Mail + "dom.com\\t" + std::to_string(t) + "\\";
            for (int i = 0; i < Files; ++i) {
                EXPECT_TRUE(Cache->AddFile(own + "f" + std::to_string(i), 10, false));
                EXPECT_TRUE(Cache->AddFile(Mail + "dom.com\\shared\\s" + std::to_string(t * Files + i), 1, false));
                if (i % 3 == 0) {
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
    const int64_t moved = Threads * (Files / 3);
    EXPECT_EQ(rows.at({1, "dom.com\\shared\\"}),
              (TCacheRow{Threads * Files + moved * 10, Threads * Files + moved, 0, 0, 0}));
    EXPECT_EQ(rows.at({1, "dom.com\\t0\\"}), (TCacheRow{(Files - Files / 3) * 10, Files - Files / 3, 0, 0, 0}));
    EXPECT_EQ(rows.at({1, ""}), (TCacheRow{0, 0, Threads * Files * 11, Threads * Files * 2, 0}));
}

TEST_P(DirectoryCacheConcurrencyTest, TwoProcessesChangingOneTreeAddUp) {
    TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("dircache " + Conn + " " + Mail));
    ASSERT_EQ(peer.ReadLine(), "ok");
    constexpr int Files = 200;
    ASSERT_TRUE(peer.WriteLine("addfiles " + Mail + "dom.com\\shared\\ " + std::to_string(Files)));
    for (int i = 0; i < Files; ++i) {
        ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\shared\\q" + std::to_string(i), 1000, false));
        if (i % 25 == 0) Cache->ProcessWriteCache(true);
    }
    FlushAll(*Cache);
    EXPECT_EQ(peer.ReadLine(), "done");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    const int64_t peerBytes = int64_t(Files) * (Files + 1) / 2;
    EXPECT_EQ(Rows().at({1, ""}), (TCacheRow{0, 0, Files * 1000 + peerBytes, 2 * Files, 0}));
}

TEST_P(DirectoryCacheConcurrencyTest, JournalOfAnotherProcessIsReadHere) {
    // The process's own cache object is the journal of its change notices.
    SetDirectoryCacheConnection(Conn);
    InstallDomains({"example.com"});
    Put("example.com/domain.cfg", std::string(16, '\0'));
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
    EXPECT_EQ(list[0].TimeStamp, after);
}

INSTANTIATE_TEST_SUITE_P(Backends, DirectoryCacheConcurrencyTest,
                         ::testing::Values(TCacheBackend::SQLite, TCacheBackend::MariaDB), CacheBackendName);

} // namespace
} // namespace corvane::testing
