// Account change notices: each change moves domain.cfg's date on by two
// seconds and writes a journal line with that stamp; readers get the
// journal's changes between two stamps reduced to one per alias.
#include "accounts/AccountNotificationUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "AccountsJournal.h"
#include "AccountsTestSupport.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/SimpleAccountCache.h"
#include "lib/FileUnit.h"
#include "runtime/SmallFilesCache.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::DosStamp;
using testing::TJournalInstall;

class NotificationTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        SetDisableAccountJournal(false);
        Put("example.com/domain.cfg", std::string(100, 'x'));
        ASSERT_TRUE(SetFileDateByName(DomainFile(), Start, false));
    }
    void TearDown() override {
        SetNotificationFilesCache(nullptr);
        SetDisableAccountJournal(false);
        AccountsTest::TearDown();
    }
    std::string DomainFile() const { return InsideDir + "\\example.com\\domain.cfg"; }
    int32_t FileDate() const { return FileAgeByName(DomainFile(), false); }

    TAccountNotification& N = *AccountNotification();
    const int32_t Start = DosStamp(2021, 6, 15, 12, 0, 0);
};

TEST_F(NotificationTest, EachChangeMovesTheStampTwoSecondsAndJournalsIt) {
    TJournalInstall j;
    N.AccountChanged("example.com", "John", accAdded);
    N.AccountChanged("example.com", "mary", accPropertyChanged);
    N.DomainChanged("example.com", 0);
    const int32_t expected[] = {DosStamp(2021, 6, 15, 12, 0, 2), DosStamp(2021, 6, 15, 12, 0, 4),
                                DosStamp(2021, 6, 15, 12, 0, 6)};
    EXPECT_EQ(FileDate(), expected[2]);
    EXPECT_EQ(N.GetDomainLastModified("example.com"), expected[2]);
    const auto lines = j.Journal->Lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::pair<uint8_t, const char*> kinds[] = {
        {accAdded, "John"}, {accPropertyChanged, "mary"}, {accDomainConfigChanged, ""}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].Domain, "example.com");
        EXPECT_EQ(lines[i].Info.ChangeType, kinds[i].first);
        EXPECT_EQ(lines[i].Info.Alias, kinds[i].second);
        EXPECT_EQ(lines[i].Info.TimeStamp, expected[i]);
    }
}

TEST_F(NotificationTest, DomainChangedCountsFromTheStampTheCallerRead) {
    TJournalInstall j;
    const int32_t read = DosStamp(2021, 6, 15, 11, 0, 0);  // before the file's own date
    N.DomainChanged("example.com", read);
    EXPECT_EQ(FileDate(), DosStamp(2021, 6, 15, 11, 0, 2));
    ASSERT_EQ(j.Journal->Lines().size(), 1u);
    EXPECT_EQ(j.Journal->Lines()[0].Info.TimeStamp, DosStamp(2021, 6, 15, 11, 0, 2));
}

TEST_F(NotificationTest, WithTheJournalOffOnlyTheDateMoves) {
    TJournalInstall j;
    SetDisableAccountJournal(true);
    N.AccountChanged("example.com", "john", accPropertyChanged);
    EXPECT_EQ(FileDate(), DosStamp(2021, 6, 15, 12, 0, 2));
    EXPECT_TRUE(j.Journal->Lines().empty());
}

TEST_F(NotificationTest, WithoutAJournalRecordingAndReadingFailButTheDateMoves) {
    EXPECT_FALSE(N.RecordChange("example.com", "john", Start, accAdded));
    N.AccountChanged("example.com", "john", accAdded);
    EXPECT_EQ(FileDate(), DosStamp(2021, 6, 15, 12, 0, 2));
    std::vector<TAccountChangeInfo> list(1);
    bool config = true, dangerous = true;
    EXPECT_FALSE(N.GetDomainChanges("example.com", 0, FileDate(), list, config, dangerous));
    EXPECT_TRUE(list.empty());
    TJournalInstall j;
    j.Journal->Fail = true;
    EXPECT_FALSE(N.RecordChange("example.com", "john", Start, accAdded));
    EXPECT_FALSE(N.GetDomainChanges("example.com", 0, FileDate(), list, config, dangerous));
}

TEST_F(NotificationTest, AMissingDomainFileIsNotTouchedButTheChangeIsJournalled) {
    TJournalInstall j;
    int32_t stamp = 77;
    EXPECT_FALSE(TAccountNotification::TouchFile(InsideDir + "\\other.com\\domain.cfg", stamp, 0));
    EXPECT_EQ(stamp, 77);
    EXPECT_EQ(N.GetDomainLastModified("other.com"), -1);
    EXPECT_EQ(N.GetDomainLastModified(".."), -1);
    N.AccountChanged("other.com", "john", accAdded);
    EXPECT_FALSE(Has("other.com/domain.cfg"));
    ASSERT_EQ(j.Journal->Lines().size(), 1u);
    EXPECT_GT(j.Journal->Lines()[0].Info.TimeStamp, 0);  // the current time
    EXPECT_FALSE(N.TouchDomain("../example.com", stamp, 0));
}

// Inside a stamp scope each domain's date is read once: a change by another
// process (the date set behind this one's back) shows after the scope, a
// touch by the thread itself at once, and other threads read the disk.
TEST_F(NotificationTest, AStampScopeReadsEachDomainOnceForItsThread) {
    const int32_t other = DosStamp(2021, 6, 15, 12, 0, 10);
    {
        TDomainStampScope scope;
        EXPECT_EQ(N.GetDomainLastModified("example.com"), Start);
        ASSERT_TRUE(SetFileDateByName(DomainFile(), other, false));
        {
            TDomainStampScope nested;
            EXPECT_EQ(N.GetDomainLastModified("example.com"), Start);
        }
        EXPECT_EQ(N.GetDomainLastModified("example.com"), Start);
        int32_t elsewhere = 0;
        std::thread([&] { elsewhere = N.GetDomainLastModified("example.com"); }).join();
        EXPECT_EQ(elsewhere, other);
    }
    EXPECT_EQ(N.GetDomainLastModified("example.com"), other);

    TDomainStampScope scope;
    EXPECT_EQ(N.GetDomainLastModified("example.com"), other);
    int32_t touched = 0;
    ASSERT_TRUE(N.TouchDomain("example.com", touched, 0));
    EXPECT_EQ(touched, DosStamp(2021, 6, 15, 12, 0, 12));
    EXPECT_EQ(N.GetDomainLastModified("example.com"), touched);
}

// A writer of domain.cfg inside a stamp scope reads its old stamp under the
// touch lock: it must count from the date on disk, or its stamp could be the
// one another process's change has already set, and readers holding that
// stamp would never see the new record.
TEST_F(NotificationTest, AWriterInsideAStampScopeCountsFromTheDateOnDisk) {
    TJournalInstall j;
    TDomainStampScope scope;
    EXPECT_EQ(N.GetDomainLastModified("example.com"), Start);
    const int32_t others = DosStamp(2021, 6, 15, 12, 0, 2);  // another process's touch
    ASSERT_TRUE(SetFileDateByName(DomainFile(), others, false));
    {
        TDomainTouchLock lock(TDomainTouchLock::ForDomain("example.com"));
        const int32_t old = N.GetDomainLastModified("example.com");
        EXPECT_EQ(old, others);
        N.DomainChanged("example.com", old);
    }
    EXPECT_EQ(FileDate(), DosStamp(2021, 6, 15, 12, 0, 4));
    EXPECT_EQ(N.GetDomainLastModified("example.com"), FileDate());
}

// With a small-files cache set by the host, dates are set through it, so
// the disk and the cache agree on every stamp; stamps are read from the
// disk, where another process's touch lands behind this cache.
TEST_F(NotificationTest, AHostsSmallFilesCacheCarriesTheStamps) {
    TSmallFilesCache cache(100000, 400, true);
    SetNotificationFilesCache(&cache);
    N.AccountChanged("example.com", "john", accAdded);
    const int32_t expected = DosStamp(2021, 6, 15, 12, 0, 2);
    EXPECT_EQ(cache.GetFileTime(DomainFile()), expected);
    EXPECT_EQ(FileDate(), expected);
    EXPECT_EQ(N.GetDomainLastModified("example.com"), expected);
    // Another process touches the file: its date counts, not the cache's.
    const int32_t other = DosStamp(2021, 6, 15, 12, 0, 10);
    ASSERT_TRUE(SetFileDateByName(DomainFile(), other, false));
    EXPECT_EQ(N.GetDomainLastModified("example.com"), other);
    int32_t stamp = 0;
    ASSERT_TRUE(N.TouchDomain("example.com", stamp, 0));
    EXPECT_EQ(stamp, DosStamp(2021, 6, 15, 12, 0, 12));
    EXPECT_EQ(FileDate(), stamp);
    EXPECT_EQ(cache.GetFileTime(DomainFile()), stamp);
}

// Concurrent touches of one domain never compute the same stamp: every
// stamp handed out is distinct and the file ends at the last of them.
TEST_F(NotificationTest, ConcurrentTouchesGiveDistinctRisingStamps) {
    constexpr int Threads = 4, PerThread = 25;
    std::vector<std::vector<int32_t>> stamps(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                int32_t s = 0;
                if (N.TouchDomain("example.com", s, 0)) stamps[t].push_back(s);
            }
        });
    for (auto& w : workers) w.join();
    std::set<uint32_t> all;
    for (const auto& list : stamps) {
        ASSERT_EQ(list.size(), size_t(PerThread));
        for (size_t i = 1; i < list.size(); ++i) EXPECT_TRUE(StampIsLater(list[i], list[i - 1]));
        for (int32_t s : list) all.insert(static_cast<uint32_t>(s));
    }
    EXPECT_EQ(all.size(), size_t(Threads * PerThread));
    EXPECT_EQ(static_cast<uint32_t>(FileDate()), *all.rbegin());
    EXPECT_EQ(FileDate(), DosStamp(2021, 6, 15, 12, 3, 20));  // 100 steps of two seconds
}

TEST_F(NotificationTest, ChangesAreReducedToOnePerAliasInStampOrder) {
    struct TEntry {
        uint8_t Type;
        const char* Alias;
        int Second;
    };
    struct TCase {
        const char* Name;
        std::vector<TEntry> Journal;  // in the order written
        std::vector<std::pair<uint8_t, int>> Expected;  // type and second of each kept entry
        bool Config;
        bool Dangerous;
    };
    const TCase cases[] = {
        {"added then changed", {{accAdded, "a", 2}, {accPropertyChanged, "A", 4}}, {{accAdded, 2}}, false, false},
        {"changed twice keeps the newer", {{accPropertyChanged, "a", 2}, {accPropertyChanged, "a", 4}},
         {{accPropertyChanged, 4}}, false, false},
        {"alias change over property", {{accAliasChanged, "a", 2}, {accPropertyChanged, "a", 4}},
         {{accAliasChanged, 2}}, false, false},
        {"deleted then added again", {{AccDeleted, "a", 2}, {accAdded, "a", 4}}, {{accAdded, 4}}, false, true},
        {"added then deleted", {{accAdded, "a", 2}, {AccDeleted, "a", 4}}, {{AccDeleted, 4}}, false, true},
        {"primary alias", {{accPrimaryAliasChanged, "a", 2}}, {{accPrimaryAliasChanged, 2}}, false, true},
        {"domain record only", {{accDomainConfigChanged, "", 2}, {accDomainConfigChanged, "", 4}}, {}, true, false},
        {"two aliases in stamp order",
         {{accPropertyChanged, "b", 6}, {accDomainConfigChanged, "", 4}, {AccDeleted, "a", 2}},
         {{AccDeleted, 2}, {accPropertyChanged, 6}}, true, false},
        {"outside the range", {{accAdded, "a", 0}, {accAdded, "b", 10}}, {}, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TJournalInstall j;
        for (const TEntry& e : c.Journal)
            j.Journal->Add("example.com", e.Type, e.Alias, DosStamp(2021, 6, 15, 12, 0, e.Second));
        j.Journal->Add("other.com", AccDeleted, "b", DosStamp(2021, 6, 15, 12, 0, 4));
        std::vector<TAccountChangeInfo> list;
        bool config = false, dangerous = false;
        ASSERT_TRUE(N.GetDomainChanges("example.com", Start, DosStamp(2021, 6, 15, 12, 0, 8), list, config,
                                       dangerous));
        EXPECT_EQ(config, c.Config);
        EXPECT_EQ(dangerous, c.Dangerous);
        ASSERT_EQ(list.size(), c.Expected.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].ChangeType, c.Expected[i].first) << i;
            EXPECT_EQ(list[i].TimeStamp, DosStamp(2021, 6, 15, 12, 0, c.Expected[i].second)) << i;
        }
    }
}

// Another server process: its touches and this one's never meet on a stamp,
// and what it saves this process's next lookup sees.
class NotificationPeerTest : public NotificationTest {
protected:
    void SetUp() override {
        NotificationTest::SetUp();
        ASSERT_TRUE(Peer.Start(CORVANE_ACCOUNTS_PEER, {}));
        ASSERT_TRUE(Peer.WriteLine("config " + InsideDir));
        ASSERT_EQ(Peer.ReadLine(), "ok");
    }
    void TearDown() override {
        Peer.WriteLine("quit");
        EXPECT_EQ(Peer.Wait(), 0);
        FiniAccountCaches();
        NotificationTest::TearDown();
    }
    testing::TChildProcess Peer;
};

TEST_F(NotificationPeerTest, TouchesOfTwoProcessesGiveDistinctStamps) {
    constexpr int Count = 40;
    ASSERT_TRUE(Peer.WriteLine("touch example.com " + std::to_string(Count)));
    std::set<uint32_t> all;
    for (int i = 0; i < Count; ++i) {
        int32_t s = 0;
        ASSERT_TRUE(N.TouchDomain("example.com", s, 0));
        all.insert(static_cast<uint32_t>(s));
    }
    for (int i = 0; i < Count; ++i) {
        const std::string line = Peer.ReadLine();
        ASSERT_NE(line, "0");
        ASSERT_FALSE(line.empty());
        all.insert(static_cast<uint32_t>(std::stol(line)));
    }
    EXPECT_EQ(Peer.ReadLine(), "done");
    EXPECT_EQ(all.size(), size_t(2 * Count));
    EXPECT_EQ(static_cast<uint32_t>(FileDate()), *all.rbegin());
}

TEST_F(NotificationPeerTest, AnAccountSavedByAnotherProcessIsFoundByTheNextLookup) {
    InstallDomains({"example.com"});
    Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("john")}));
    CreateAccountListCache();
    CreateSimpleAccountCache();
    auto r = std::make_unique<TUserSetting>();
    ASSERT_TRUE(LookupAccount("john@example.com", *r, true, nullptr, false));
    EXPECT_FALSE(LookupAccount("newbie@example.com", *r, true, nullptr, false));
    ASSERT_TRUE(Peer.WriteLine("save example.com newbie"));
    ASSERT_EQ(Peer.ReadLine(), "saved 1");
    EXPECT_TRUE(LookupAccount("newbie@example.com", *r, true, nullptr, false));
}

} // namespace
} // namespace corvane
