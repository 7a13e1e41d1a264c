// The folder-size cache under failure: locked and deadlocked databases,
// changes that cannot complete, journal pruning, hostile legacy files, and
// the timers of the memory cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "AccountsJournal.h"
#include "DirectoryCacheTestSupport.h"
#include "accounts/AccountNotificationUnit.h"
#include "lib/LogHooks.h"
#include "lib/SystemDates.h"
#include "platform/Ticks.h"
#include "runtime/DBQueryCache.h"

namespace corvane::testing {
namespace {

class DirectoryCacheFaultTest : public DirectoryCacheFixture {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(TCacheBackend::SQLite);
    }
    void TearDown() override {
        ResetTickCountForTesting();
        DirectoryCacheFixture::TearDown();
    }
    std::vector<std::string> Scheduled() {
        std::vector<std::string> out;
        for (auto& r : SelectOn(Conn, "SELECT * FROM DirectoryCacheSchedule", {"full_path"}))
            out.push_back(DecodeStoredPath(r["full_path"]));
        return out;
    }
};

// A second connection in the middle of a write transaction, which the cache
// cannot get past until it ends.
class TBlocker {
public:
    explicit TBlocker(const std::string& Conn) : Q(TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn)) {
        EXPECT_NE(Q, nullptr);
        EXPECT_TRUE(Q->BeginTransaction());
        EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery("UPDATE DirectoryCache SET flags=flags WHERE root_id=1", *Q,
                                                       true));
    }
    void Release() {
        if (!Q) return;
        EXPECT_TRUE(Q->Commit());
        TDBQueryCache::CloseQueryWithoutCache(Q);
        Q = nullptr;
    }
    ~TBlocker() { Release(); }

private:
    TDBQuery* Q;
};

TEST_F(DirectoryCacheFaultTest, LockedDatabaseKeepsEveryChangeAndItsOrder) {
    PrepareRoots();
    AddFolders(Mail, "dom.com\\a\\");
    std::filesystem::create_directories(P("mail/dom.com/a"));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\f", 100, false));
    ASSERT_EQ(Row(1, "").ChildSize, 100);
    {
        TBlocker blocker(Conn);
        ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\g", 40, false));
        Cache->ProcessWriteCache(true);
        EXPECT_FALSE(Cache->WriteCacheEmpty());
        // Two statements that only make sense in their order: the row is
        // added, then taken away again.
        EXPECT_FALSE(Cache->AddScheduleRow(Mail + "dom.com\\a\\"));
        EXPECT_FALSE(Cache->DeleteScheduleRows({Mail + "dom.com\\a\\"}));
        EXPECT_EQ(Cache->FailedSQLCount(), 2u);
        // A retry while the database is still locked keeps them all.
        Cache->FlushQueues();
        EXPECT_EQ(Cache->FailedSQLCount(), 2u);
        EXPECT_FALSE(Cache->WriteCacheEmpty());
        blocker.Release();
    }
    Cache->FlushQueues();
    EXPECT_EQ(Cache->FailedSQLCount(), 0u);
    EXPECT_TRUE(Cache->WriteCacheEmpty());
    EXPECT_EQ(Row(1, "dom.com\\a\\"), (TCacheRow{140, 2, 0, 0, 0}));
    EXPECT_EQ(Row(1, ""), (TCacheRow{0, 0, 140, 2, 0}));
    EXPECT_TRUE(Scheduled().empty());
}

// A statement the database refuses for good (not a lock) must not hold
// back the rest of the batch for ever: it is dropped and logged, the others
// are written.
TEST_F(DirectoryCacheFaultTest, RefusedStatementDoesNotHoldBackTheBatch) {
    PrepareRoots();
    AddFolders(Mail, "dom.com\\bad\\");
    AddFolders(Mail, "dom.com\\good\\");
    ASSERT_TRUE(RunOn(Conn, "CREATE TRIGGER refuse BEFORE UPDATE OF ownsize ON DirectoryCache "
                            "WHEN NEW.search_path = 'dom.com\\bad\\' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\bad\\f", 10, false));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\good\\g", 100, false));
    Cache->ProcessWriteCache(true);
    EXPECT_TRUE(Cache->WriteCacheEmpty());
    EXPECT_EQ(Row(1, "dom.com\\good\\"), (TCacheRow{100, 1, 0, 0, 0}));
    EXPECT_EQ(Row(1, "dom.com\\bad\\"), (TCacheRow{0, 0, 0, 0, 0}));
    // The ancestors' statements were not refused: they hold both files.
    EXPECT_EQ(Row(1, "dom.com\\"), (TCacheRow{0, 0, 110, 2, 0}));
    EXPECT_EQ(Row(1, ""), (TCacheRow{0, 0, 110, 2, 0}));
    // Nothing waits for a retry, and later changes are written.
    EXPECT_EQ(Cache->FailedSQLCount(), 0u);
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\good\\h", 5, false));
    Cache->ProcessWriteCache(true);
    EXPECT_EQ(Row(1, "dom.com\\good\\"), (TCacheRow{105, 2, 0, 0, 0}));
    // A database that refuses every statement keeps the whole batch.
    ASSERT_TRUE(RunOn(Conn, "CREATE TRIGGER refuseall BEFORE UPDATE ON DirectoryCache "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\good\\i", 7, false));
    Cache->ProcessWriteCache(true);
    EXPECT_FALSE(Cache->WriteCacheEmpty());
    ASSERT_TRUE(RunOn(Conn, "DROP TRIGGER refuseall"));
    Cache->ProcessWriteCache(true);
    EXPECT_TRUE(Cache->WriteCacheEmpty());
    EXPECT_EQ(Row(1, "dom.com\\good\\"), (TCacheRow{112, 3, 0, 0, 0}));
    EXPECT_EQ(Row(1, ""), (TCacheRow{0, 0, 122, 4, 0}));
}

TEST_F(DirectoryCacheFaultTest, FolderChangeThatCannotCompleteIsRolledBackWhole) {
    PrepareRoots();
    AddFolders(Mail, "dom.com\\a\\x\\");
    AddFolders(Mail, "dom.com\\b\\");
    std::filesystem::create_directories(P("mail/dom.com/a/x"));
    std::filesystem::create_directories(P("mail/dom.com/b/x"));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\x\\f", 100, false));
    const TCacheRows before = Rows();
    // The ancestor update of the moved folder's new parent fails after its
    // rows have been moved.
    ASSERT_TRUE(RunOn(Conn, "CREATE TRIGGER refuse BEFORE UPDATE OF childrensize ON DirectoryCache "
                            "WHEN NEW.search_path = 'dom.com\\b\\' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_FALSE(Cache->CopyDirectory(Mail + "dom.com\\a\\x\\", Mail + "dom.com\\b\\x\\", true, true));
    EXPECT_EQ(ReadCacheRows(Conn), before);
    const std::vector<std::string> scheduled = Scheduled();
    EXPECT_NE(std::find(scheduled.begin(), scheduled.end(), Mail + "dom.com\\a\\x\\"), scheduled.end());
    EXPECT_NE(std::find(scheduled.begin(), scheduled.end(), Mail + "dom.com\\b\\x\\"), scheduled.end());
    ASSERT_TRUE(RunOn(Conn, "DROP TRIGGER refuse"));
    EXPECT_TRUE(Cache->CopyDirectory(Mail + "dom.com\\a\\x\\", Mail + "dom.com\\b\\x\\", true, true));
    EXPECT_EQ(Row(1, "dom.com\\b\\"), (TCacheRow{0, 0, 100, 1, 0}));
    EXPECT_EQ(Row(1, "dom.com\\a\\"), (TCacheRow{0, 0, 0, 0, 0}));
}

// A folder moved onto a folder the table holds already: renaming its row
// meets the unique key. Taken as done, the moved row would stay under its
// old path while both parents' numbers moved; the change is refused whole
// and both folders wait for a scan.
TEST_F(DirectoryCacheFaultTest, MoveOntoAnExistingRowIsRolledBackAndScanned) {
    PrepareRoots();
    AddFolders(Mail, "dom.com\\a\\x\\");
    AddFolders(Mail, "dom.com\\b\\x\\");
    std::filesystem::create_directories(P("mail/dom.com/a/x"));
    std::filesystem::create_directories(P("mail/dom.com/b/x"));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\x\\f", 100, false));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\b\\x\\g", 7, false));
    Cache->ProcessWriteCache(true);
    const TCacheRows before = Rows();
    ASSERT_EQ(before.at({1, "dom.com\\b\\x\\"}), (TCacheRow{7, 1, 0, 0, 0}));
    EXPECT_FALSE(Cache->CopyDirectory(Mail + "dom.com\\a\\x\\", Mail + "dom.com\\b\\x\\", true, true));
    EXPECT_EQ(Rows(), before);
    const std::vector<std::string> scheduled = Scheduled();
    EXPECT_NE(std::find(scheduled.begin(), scheduled.end(), Mail + "dom.com\\a\\x\\"), scheduled.end());
    EXPECT_NE(std::find(scheduled.begin(), scheduled.end(), Mail + "dom.com\\b\\x\\"), scheduled.end());
}

TEST_F(DirectoryCacheFaultTest, JournalPrunedPastTenHoursRefusesReadersBeforeItsBound) {
    ASSERT_TRUE(Cache->EnsureDatabase());
    auto change = [](uint32_t Day, const char* Alias) {
        TAccountChangeInfo i;
        i.ChangeType = accAdded;
        i.Alias = Alias;
        i.TimeStamp = DosStamp(2026, 1, Day, 12, 0, 0);
        return i;
    };
    ASSERT_TRUE(Cache->InsertIntoAccountCacheJournal("Dom.com", {change(1, "a"), change(5, "b"), change(9, "c")}));
    ASSERT_TRUE(Cache->InsertIntoAccountCacheJournal("other.com", {change(1, "z")}));
    const int32_t jan2 = DosStamp(2026, 1, 2, 0, 0, 0), jan6 = DosStamp(2026, 1, 6, 0, 0, 0);
    const int32_t jan8 = DosStamp(2026, 1, 8, 0, 0, 0), jan10 = DosStamp(2026, 1, 10, 0, 0, 0);
    std::vector<TAccountChangeInfo> list;
    FreezeTickCountForTesting(1000);
    // The first read of a domain never prunes.
    ASSERT_TRUE(Cache->GetAccountCacheJournal("dom.com", jan8, jan10, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Alias, "c");
    EXPECT_EQ(list[0].TimeStamp, DosStamp(2026, 1, 9, 12, 0, 0));
    FreezeTickCountForTesting(1000 + 36000000);
    ASSERT_TRUE(Cache->GetAccountCacheJournal("dom.com", jan8, jan10, list));
    EXPECT_EQ(SelectOn(Conn, "SELECT * FROM AccountCacheJournals", {"alias"}).size(), 4u);
    // Past ten hours: rows more than three days before the old stamp go.
    FreezeTickCountForTesting(1001 + 36000000 + 36000000);
    ASSERT_TRUE(Cache->GetAccountCacheJournal("dom.com", jan8, jan10, list));
    const auto rows = SelectOn(Conn, "SELECT * FROM AccountCacheJournals ORDER BY alias", {"alias"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("alias"), "b");
    EXPECT_EQ(rows[2].at("alias"), "z");  // another domain's rows stay
    // A reader whose stamp is older than the bound would miss rows: it fails
    // and rebuilds; one after the bound reads on.
    EXPECT_FALSE(Cache->GetAccountCacheJournal("dom.com", jan2, jan10, list));
    EXPECT_TRUE(list.empty());
    ASSERT_TRUE(Cache->GetAccountCacheJournal("dom.com", jan6, jan10, list));
    EXPECT_EQ(list.size(), 1u);
    ASSERT_TRUE(Cache->GetAccountCacheJournal("other.com", DosStamp(2025, 12, 1, 0, 0, 0), jan10, list));
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(DirectoryCacheFaultTest, LegacyFilesCannotLeadOutOfTheFolder) {
    Put("mail/dom.com/u/size.dat", "1000\r\n10\r\n");
    Put("mail/dom.com/u/subdirs.dat",
        "a\r\n..\\x\r\n..\r\n.\r\n\r\nb/../..\r\nc:\r\nloop\r\nup\r\nA\r\n" + std::string(1 << 20, 'q') + "\r\nb\r\n" +
            std::string("\0\r\na\0x\r\n", 7));
    Put("mail/dom.com/u/a/size.dat", "300\n3\n");
    Put("mail/dom.com/u/b/size.dat", "garbage\n-\n");
    Put("mail/dom.com/x/size.dat", "999999\n999\n");
    std::filesystem::create_directory_symlink(P("mail/dom.com/u"), P("mail/dom.com/u/loop"));
    std::filesystem::create_directory_symlink(P("mail/dom.com"), P("mail/dom.com/u/up"));
    TDirectoryNode node("u");
    ASSERT_TRUE(ScanFolderFromFiles(node, Mail + "dom.com\\u"));
    std::vector<std::string> children;
    for (const auto& [key, child] : node.SubDirs) children.push_back(key);
    EXPECT_EQ(children, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(node.ChildSize, 300);
    EXPECT_EQ(node.CHildCount, 3);
    EXPECT_EQ(node.OwnSize, 700);
    EXPECT_EQ(node.OwnCount, 7);
    EXPECT_EQ(node.FindChild("b")->OwnSize, 0);
    EXPECT_EQ(node.FolderFlags, ffWrapperKnown);
}

// A legacy size file's lines are numbers of 64 bits or read as 0: digits
// beyond the range, signs alone or doubled, blanks and other bytes.
TEST_F(DirectoryCacheFaultTest, LegacySizeLinesOutsideTheRangeReadAsZero) {
    const struct {
        const char* Line;
        int64_t Value;
    } cases[] = {
        {"9223372036854775807", INT64_MAX},   {"-922337203685477580", -922337203685477580},
        {"9223372036854775808", 0},           {"9999999999999999999", 0},
        {"-9999999999999999999", 0},          {"+999999999999999999", 999999999999999999},
        {"+9999999999999999999", 0},          {"  42  ", 42},
        {"+", 0},                             {"+-5", 0},
        {"12a", 0},                           {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        Put("mail/dom.com/n/size.dat", std::string(c.Line) + "\r\n" + c.Line + "\r\n");
        int64_t size = -1, count = -1;
        ASSERT_TRUE(ReadSizeFile(Mail + "dom.com\\n", size, count));
        EXPECT_EQ(size, c.Value);
        EXPECT_EQ(count, c.Value);
    }
}

TEST_F(DirectoryCacheFaultTest, LegacyScanOfADeepTreeStops) {
    std::string rel = "mail/deep";
    for (int i = 0; i < MaxLegacyScanDepth + 10; ++i) rel += "/d";
    std::filesystem::create_directories(P(rel));
    TDirectoryNode node("deep");
    ASSERT_TRUE(ScanFolderFromFiles(node, Mail + "deep"));
    int depth = 0;
    for (TDirectoryNode* n = &node; !n->SubDirs.empty(); n = n->SubDirs.begin()->second.get()) ++depth;
    EXPECT_EQ(depth, MaxLegacyScanDepth);
}

TEST_F(DirectoryCacheFaultTest, RootTableFollowsTheExternalFolders) {
    SetExternalDirs({{External, 0}, {InsideDir + "\\old\\", 0}});
    ASSERT_TRUE(Cache->EnsureDatabase());
    EXPECT_EQ(GetExternalDirs()[1].Id, 12);
    ASSERT_TRUE(Cache->AddDirectory(InsideDir + "\\old\\", 0));
    ASSERT_TRUE(Cache->AddDirectory(InsideDir + "\\old\\x\\", 0));
    ASSERT_TRUE(Cache->AddDirectory(External + "e\\", 0));
    // The next process is configured without "old" and with a new folder.
    Cache.reset();
    SetExternalDirs({{InsideDir + "\\new\\", 0}, {External, 0}});
    Cache = std::make_unique<TDirectoryCache>();
    ASSERT_TRUE(Cache->EnsureDatabase());
    EXPECT_EQ(GetExternalDirs()[0].Id, 13);
    EXPECT_EQ(GetExternalDirs()[1].Id, 11);
    std::map<std::string, std::string> roots;
    for (auto& r : SelectOn(Conn, "SELECT * FROM DirectoryCacheRoots", {"root_id", "root_path"}))
        roots[r["root_id"]] = DecodeStoredPath(r["root_path"]);
    EXPECT_EQ(roots, (std::map<std::string, std::string>{{"1", "Mail Dir"},
                                                          {"2", "Archive Dir"},
                                                          {"11", External},
                                                          {"13", InsideDir + "\\new\\"}}));
    const TCacheRows rows = ReadCacheRows(Conn);
    EXPECT_EQ(rows.count({12, ""}) + rows.count({12, "x\\"}), 0u);
    EXPECT_EQ(rows.count({11, "e\\"}), 1u);
}

TDateTime FakeNow = 46000.0;
TDateTime ReadFakeNow() { return FakeNow; }

TEST_F(DirectoryCacheFaultTest, MemoryCacheEntriesExpireAfterAMinuteAndWithTheirFolder) {
    SetDirectoryCacheClock(ReadFakeNow);
    TMemoryCache cache;
    const std::vector<std::string> paths = {Mail, Mail + "dom.com\\", Mail + "dom.com\\john\\",
                                            Mail + "dom.com\\john\\inbox\\", Mail + "other\\"};
    for (const std::string& p : paths) {
        auto* t = new TDirectoryTree("", 1, "");
        cache.SetItem(p, t);
        TDirectoryCache::ReleaseDirectoryTree(t);
    }
    cache.Invalidate(Mail + "DOM.com\\John\\Inbox");
    EXPECT_EQ(cache.Count(), 1u);
    TDirectoryTree* t = cache.GetItem(Mail + "other");
    ASSERT_NE(t, nullptr);
    TDirectoryCache::ReleaseDirectoryTree(t);
    EXPECT_EQ(t, nullptr);
    FakeNow += 59.0 / 86400;
    t = cache.GetItem(Mail + "other\\");
    EXPECT_NE(t, nullptr);
    TDirectoryCache::ReleaseDirectoryTree(t);
    FakeNow += 1.5 / 86400;
    EXPECT_EQ(cache.GetItem(Mail + "other\\"), nullptr);
    EXPECT_EQ(cache.Count(), 0u);
}

// Without a connection string there is no database, asked again and again;
// once a string is set the database is prepared, and once it is emptied
// again there is none.
TEST_F(DirectoryCacheFaultTest, ADatabaseFollowsTheConnectionStringBothWays) {
    bool exists = true, sub = true;
    int32_t flags = 7;
    PrepareRoots();
    for (const std::string& conn : {std::string(), Conn, std::string(), Conn}) {
        SCOPED_TRACE(conn.empty() ? "no connection" : "connection");
        SetDirectoryCacheConnection(conn);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Cache->EnsureDatabase(), !conn.empty());
            EXPECT_EQ(Cache->GetFolderInfo(Mail + "dom.com\\", false, exists, flags, sub), !conn.empty());
        }
    }
}

TEST_F(DirectoryCacheFaultTest, ReadsOfUnknownFolders) {
    bool exists = true, sub = true;
    int32_t flags = 7;
    ASSERT_TRUE(Cache->EnsureDatabase());
    // An empty database cannot answer.
    EXPECT_FALSE(Cache->GetFolderInfo(Mail + "dom.com\\", false, exists, flags, sub));
    PrepareRoots();
    EXPECT_TRUE(Cache->GetFolderInfo(Mail + "dom.com\\", false, exists, flags, sub));
    EXPECT_FALSE(exists);
    ASSERT_TRUE(Cache->AddDirectory(Mail + "dom.com\\", 3));
    ASSERT_TRUE(Cache->AddDirectory(Mail + "dom.com\\u\\", 0));
    EXPECT_TRUE(Cache->GetFolderInfo(Mail + "dom.com\\", false, exists, flags, sub));
    EXPECT_TRUE(exists);
    EXPECT_EQ(flags, 3);
    EXPECT_TRUE(sub);
    EXPECT_FALSE(Cache->GetFolderInfo(InsideDir + "\\elsewhere\\", false, exists, flags, sub));

    Put("mail/dom.com/v/size.dat", "123\r\n45\r\n");
    int64_t size = -1, count = -1;
    EXPECT_TRUE(Cache->GetDirectoryStats(Mail + "dom.com\\v", size, count, true));
    EXPECT_EQ(size, 123);
    EXPECT_EQ(count, 45);
    EXPECT_TRUE(Scheduled().empty());
    EXPECT_TRUE(Cache->GetDirectoryStats(Mail + "dom.com\\v", size, count, false));
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{Mail + "dom.com\\v\\"}));
    // A path outside every root is ignored by the change operations.
    EXPECT_TRUE(Cache->AddFile(InsideDir + "\\elsewhere\\f", 10, false));
    EXPECT_TRUE(Cache->DeleteDirectory(InsideDir + "\\elsewhere\\"));
    EXPECT_TRUE(Cache->AddFile(Mail + std::string(450, 'x') + "\\f", 10, false));
    EXPECT_EQ(Row(1, ""), (TCacheRow{0, 0, 10, 1, 0}));
}

TEST_F(DirectoryCacheFaultTest, TreeOfAFolderUnknownToTheTablesIsReadFromDiskOnce) {
    PrepareRoots();
    Put("mail/dom.com/u/size.dat", "500\r\n5\r\n");
    Put("mail/dom.com/u/inbox/size.dat", "200\r\n2\r\n");
    Put("mail/dom.com/u/inbox/wrapper.dat", "");
    ASSERT_TRUE(Cache->AddDirectory(Mail + "dom.com\\", 0));
    TDirectoryTree* t = Cache->GetDirectoryTree(Mail + "dom.com\\u\\");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->BaseNode->OwnSize, 300);
    EXPECT_EQ(t->BaseNode->ChildSize, 200);
    ASSERT_NE(t->BaseNode->FindChild("inbox"), nullptr);
    EXPECT_EQ(t->BaseNode->FindChild("inbox")->FolderFlags, 3);
    TDirectoryCache::ReleaseDirectoryTree(t);
    EXPECT_EQ(Row(1, "dom.com\\u\\"), (TCacheRow{300, 3, 200, 2, 1}));
    EXPECT_EQ(Row(1, "dom.com\\u\\inbox\\"), (TCacheRow{200, 2, 0, 0, 3}));
    EXPECT_EQ(Scheduled(), (std::vector<std::string>{Mail + "dom.com\\u\\"}));
    bool exists = false, sub = false;
    int32_t flags = 0;
    EXPECT_TRUE(Cache->GetFolderInfo(Mail + "dom.com\\u\\inbox\\", true, exists, flags, sub));
    EXPECT_TRUE(exists);
    EXPECT_EQ(flags, 3);
}

// A real deadlock on MariaDB: the cache's batch holds a's row and waits for
// b's, held by another connection, which then asks for a's. The server
// rolls one of them back; the other connection has changed more rows, so the
// batch is the victim. Its deltas wait in the write cache and the next flush
// writes them. The test moves on only when the server shows the batch
// waiting on the other connection (the server's lock wait time-out, 20 s,
// bounds the wait). The other connection locks its rows by
// their unique key one at a time: a statement over several rows may scan
// the small table and lock a's row too, and the batch would then wait
// holding nothing, with no deadlock to come.
class DirectoryCacheDeadlockTest : public DirectoryCacheFixture {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(TCacheBackend::MariaDB);
        // A still clock: no timed flush writes a delta before the batch.
        SetDirectoryCacheClock(StillClock);
    }
    static TDateTime StillClock() { return 46000.5; }
    // A row's numbers alone: the other connection changed its flags.
    static TCacheRow Numbers(const TCacheRows& Rows, const std::string& Path) {
        TCacheRow r = Rows.at({1, Path});
        r.Flags = 0;
        return r;
    }
};

TEST_F(DirectoryCacheDeadlockTest, DeadlockedBatchIsWrittenByTheNextFlush) {
    PrepareRoots();
    for (const char* f : {"a", "b", "c", "d"}) AddFolders(Mail, std::string("dom.com\\") + f + "\\");
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\x", 5, false));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\b\\x", 7, false));
    TDBQuery* other = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn);
    ASSERT_NE(other, nullptr);
    const int64_t otherId = TDBQueryCache::GeneralProcessIntegerQuery("SELECT CONNECTION_ID() AS n", *other, "n",
                                                                      true, false);
    ASSERT_GT(otherId, 0);
    ASSERT_TRUE(other->BeginTransaction());
    // Every row but a's, one by its unique key at a time so that no other
    // row is locked on the way: the heavier transaction.
    for (const char* row : {"", "dom.com\\\\", "dom.com\\\\b\\\\", "dom.com\\\\c\\\\", "dom.com\\\\d\\\\"})
        ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(
            std::string("UPDATE DirectoryCache SET flags=flags+1 WHERE root_id=1 AND search_path = '") + row + "'",
            *other, true))
            << row;
    std::atomic<bool> flushed{false};
    std::thread flush([&] {
        Cache->ProcessWriteCache(true);
        flushed = true;
    });
    // The batch (holding a's row) waits for a lock of the other connection.
    // The server refreshes its lock tables only when they were not read for
    // 100 ms, so the polls are spaced wider than that.
    TDBQuery* watch = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn);
    ASSERT_NE(watch, nullptr);
    const std::string waiting =
        "SELECT COUNT(*) AS n FROM information_schema.innodb_lock_waits w JOIN information_schema.innodb_trx t "
        "ON t.trx_id = w.blocking_trx_id WHERE t.trx_mysql_thread_id = " +
        std::to_string(otherId);
    bool seen = false;
    while (!seen && !flushed) {
        Sleep(150);
        seen = TDBQueryCache::GeneralProcessIntegerQuery(waiting, *watch, "n", true, false) > 0;
    }
    TDBQueryCache::CloseQueryWithoutCache(watch);
    EXPECT_TRUE(seen) << "the batch ended without waiting";
    // Now the other connection wants a's row: a deadlock, the batch its victim.
    EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery(
        "UPDATE DirectoryCache SET flags=flags+1 WHERE root_id=1 AND search_path = 'dom.com\\\\a\\\\'", *other,
        true));
    flush.join();
    EXPECT_TRUE(other->Commit());
    TDBQueryCache::CloseQueryWithoutCache(other);
    EXPECT_FALSE(Cache->WriteCacheEmpty());
    EXPECT_EQ(Cache->FailedSQLCount(), 0u);
    Cache->FlushQueues();
    EXPECT_TRUE(Cache->WriteCacheEmpty());
    const TCacheRows rows = ReadCacheRows(Conn);
    EXPECT_EQ(Numbers(rows, "dom.com\\a\\"), (TCacheRow{5, 1, 0, 0, 0}));
    EXPECT_EQ(Numbers(rows, "dom.com\\b\\"), (TCacheRow{7, 1, 0, 0, 0}));
    EXPECT_EQ(Numbers(rows, "dom.com\\"), (TCacheRow{0, 0, 12, 2, 0}));
    EXPECT_EQ(Numbers(rows, ""), (TCacheRow{0, 0, 12, 2, 0}));
}


// The server drops the batch's connection while the batch waits for a row
// another connection holds: nothing of the batch is lost, and the next flush
// writes it on a new connection.
TEST_F(DirectoryCacheDeadlockTest, BatchWhoseConnectionIsDroppedIsWrittenByTheNextFlush) {
    PrepareRoots();
    for (const char* f : {"a", "b"}) AddFolders(Mail, std::string("dom.com\\") + f + "\\");
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\x", 5, false));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\b\\x", 7, false));
    Cache->ProcessWriteCache(true);
    ASSERT_TRUE(Cache->WriteCacheEmpty());
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a\\y", 3, false));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\b\\y", 4, false));
    TDBQuery* other = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn);
    ASSERT_NE(other, nullptr);
    const int64_t otherId = TDBQueryCache::GeneralProcessIntegerQuery("SELECT CONNECTION_ID() AS n", *other, "n",
                                                                      true, false);
    ASSERT_GT(otherId, 0);
    ASSERT_TRUE(other->BeginTransaction());
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(
        "UPDATE DirectoryCache SET flags=flags+1 WHERE root_id=1 AND search_path = 'dom.com\\\\b\\\\'", *other, true));
    std::atomic<bool> flushed{false};
    std::thread flush([&] {
        Cache->ProcessWriteCache(true);
        flushed = true;
    });
    TDBQuery* watch = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn);
    ASSERT_NE(watch, nullptr);
    // The connection that waits for the other's row, and no other: the
    // server may serve other tests too, and the one killed must be the batch's.
    const std::string waiter =
        "SELECT MAX(t.trx_mysql_thread_id) AS n FROM information_schema.innodb_lock_waits w JOIN "
        "information_schema.innodb_trx t ON t.trx_id = w.requesting_trx_id JOIN information_schema.innodb_trx b "
        "ON b.trx_id = w.blocking_trx_id WHERE b.trx_mysql_thread_id = " +
        std::to_string(otherId);
    int64_t batch = 0;
    while (batch <= 0 && !flushed) {
        Sleep(150);
        batch = TDBQueryCache::GeneralProcessIntegerQuery(waiter, *watch, "n", true, false);
    }
    ASSERT_GT(batch, 0) << "the batch ended without waiting";
    EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery("KILL " + std::to_string(batch), *watch, true));
    TDBQueryCache::CloseQueryWithoutCache(watch);
    EXPECT_TRUE(other->Commit());
    TDBQueryCache::CloseQueryWithoutCache(other);
    flush.join();
    Cache->FlushQueues();
    EXPECT_TRUE(Cache->WriteCacheEmpty());
    EXPECT_EQ(Cache->FailedSQLCount(), 0u);
    const TCacheRows rows = ReadCacheRows(Conn);
    EXPECT_EQ(Numbers(rows, "dom.com\\a\\"), (TCacheRow{8, 2, 0, 0, 0}));
    EXPECT_EQ(Numbers(rows, "dom.com\\b\\"), (TCacheRow{11, 2, 0, 0, 0}));
    EXPECT_EQ(Numbers(rows, "dom.com\\"), (TCacheRow{0, 0, 19, 4, 0}));
    EXPECT_EQ(Numbers(rows, ""), (TCacheRow{0, 0, 19, 4, 0}));
}

// On MariaDB nothing holds another process's pruner off while a reader
// reads the journal. Here a prune (its bound stored, then its rows deleted,
// on another connection) lands right before the reader's SELECT runs, timed
// by the database trace of that SELECT: the reader must not take the rows
// that are left for the whole story.
class DirectoryCacheJournalRaceTest : public DirectoryCacheFixture {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(TCacheBackend::MariaDB);
    }
    void TearDown() override {
        SetDatabaseLogHook(nullptr);
        SetDatabaseLogLevel(0);
        if (Pruner) TDBQueryCache::CloseQueryWithoutCache(Pruner);
        Pruner = nullptr;
        DirectoryCacheFixture::TearDown();
    }
    // Runs the prune once, when the reader's SELECT of the journal is traced.
    static bool OnTrace(const char* Text) {
        if (Pruned || !Pruner || !std::strstr(Text, "SELECT * FROM AccountCacheJournals")) return true;
        Pruned = true;
        const std::string bound = std::to_string(PruneBound);
        EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("accountjournal_bound_dom.com", bound, *Pruner));
        EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery(
            "DELETE FROM AccountCacheJournals WHERE domain='dom.com' AND change_timestamp < " + bound, *Pruner, true));
        return true;
    }
    static inline TDBQuery* Pruner = nullptr;
    static inline bool Pruned = false;
    static inline int64_t PruneBound = 0;
};

TEST_F(DirectoryCacheJournalRaceTest, PruneBetweenBoundAndRowsIsSeen) {
    ASSERT_TRUE(Cache->EnsureDatabase());
    auto change = [](uint32_t Day, const char* Alias) {
        TAccountChangeInfo i;
        i.ChangeType = accAdded;
        i.Alias = Alias;
        i.TimeStamp = DosStamp(2026, 1, Day, 12, 0, 0);
        return i;
    };
    ASSERT_TRUE(Cache->InsertIntoAccountCacheJournal("dom.com", {change(1, "a"), change(5, "b"), change(9, "c")}));
    const int32_t jan2 = DosStamp(2026, 1, 2, 0, 0, 0), jan6 = DosStamp(2026, 1, 6, 0, 0, 0);
    const int32_t jan10 = DosStamp(2026, 1, 10, 0, 0, 0);
    Pruner = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), Conn);
    ASSERT_NE(Pruner, nullptr);
    Pruned = false;
    PruneBound = FileDateToUnixTimeSafe(jan6);
    SetDatabaseLogHook(&OnTrace);
    SetDatabaseLogLevel(1);
    std::vector<TAccountChangeInfo> list;
    // The reader started before the bound: "b" is gone from under it.
    EXPECT_FALSE(Cache->GetAccountCacheJournal("dom.com", jan2, jan10, list));
    SetDatabaseLogLevel(0);
    EXPECT_TRUE(Pruned);
    EXPECT_TRUE(list.empty());
    // A reader after the bound misses nothing and reads on.
    ASSERT_TRUE(Cache->GetAccountCacheJournal("dom.com", jan6, jan10, list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Alias, "c");
}

} // namespace
} // namespace corvane::testing
