// The simple account cache: single records per domain, found by alias or
// user name, bounded with eviction of idle records, and emptied whenever the
// domain's stamp moves.
#include "accounts/SimpleAccountCache.h"

#include <gtest/gtest.h>

#include <thread>

#include "AccountsJournal.h"
#include "AccountsTestSupport.h"
#include "accounts/AccountNotificationUnit.h"
#include "lib/FileUnit.h"

namespace corvane {
namespace {

using testing::MakeUser;

TDateTime TestNow = 45000.5;
TDateTime TestClock() { return TestNow; }
constexpr TDateTime Minute = 1.0 / 1440;

TUserSetting MakeMailbox(const std::string& Aliases, const std::string& MailBox) {
    TUserSetting r = MakeUser(Aliases);
    r.MailBox = MailBox;
    return r;
}

class SimpleCacheTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        TestNow = 45000.5;
        SetAccountCacheClockForTesting(TestClock);
        SavedCapacity = GetAccountCacheCapacity();
        Put("example.com/domain.cfg", "x");
        ASSERT_TRUE(SetFileDateByName(InsideDir + "\\example.com\\domain.cfg", testing::DosStamp(2021, 6, 15, 12, 0, 0),
                                      false));
    }
    void TearDown() override {
        SetAccountCacheCapacity(SavedCapacity);
        SetAccountCacheClockForTesting(nullptr);
        AccountsTest::TearDown();
    }
    bool Alias(const std::string& A, std::string* Found = nullptr) {
        TUserSetting r;
        if (!SimpleCacheGetByAlias(&Cache, A, "example.com", r)) return false;
        if (Found) *Found = r.Alias.Str();
        return true;
    }

    TSimpleAccountCache Cache;
    int32_t SavedCapacity = 0;
};

TEST_F(SimpleCacheTest, RecordsAreFoundByEveryAliasAndByUserName) {
    SimpleCacheAddAccount(&Cache, "Example.COM", MakeMailbox("John; JD ;;", "john"));
    SimpleCacheAddAccount(&Cache, "example.com", MakeUser("a;b"));
    std::string found;
    EXPECT_TRUE(Alias("jd", &found));
    EXPECT_EQ(found, "John; JD ;;");
    EXPECT_TRUE(Alias("JOHN"));
    EXPECT_FALSE(Alias(""));
    TUserSetting r;
    EXPECT_TRUE(SimpleCacheGetByUserName(&Cache, "John", "example.com", r));
    EXPECT_TRUE(SimpleCacheGetByUserName(&Cache, ";a;b", "example.com", r));  // no mailbox: ";" and the aliases
    EXPECT_EQ(r.Alias.Str(), "a;b");
    EXPECT_FALSE(SimpleCacheGetByAlias(&Cache, "john", "other.com", r));
    EXPECT_EQ(SimpleCacheGetDomain(&Cache, "other.com", false), nullptr);  // lookups never make a domain
    EXPECT_FALSE(SimpleCacheGetByAlias(nullptr, "john", "example.com", r));
}

TEST_F(SimpleCacheTest, GroupEntriesAreCachedUnderTheirMembers) {
    Put("groups.dat", "[sales]\nann\nbob\n");
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("[sales];desk", "desk"));
    EXPECT_TRUE(Alias("bob"));
    EXPECT_TRUE(Alias("desk"));
    EXPECT_FALSE(Alias("[sales]"));
}

TEST_F(SimpleCacheTest, ASecondAddOfOneUserNameReplacesTheFirstWithItsAliases) {
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("john;jd", "john"));
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("john;johnny", "JOHN"));
    EXPECT_FALSE(Alias("jd"));
    EXPECT_TRUE(Alias("johnny"));
    EXPECT_TRUE(Alias("john"));
    EXPECT_EQ(SimpleCacheGetDomain(&Cache, "example.com", false)->Count(), 1);
}

TEST_F(SimpleCacheTest, AFullDomainEvictsIdleRecordsOnlyOnceAMinute) {
    SetAccountCacheCapacity(10);
    for (int i = 0; i < 10; ++i)
        SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("u" + std::to_string(i), "u" + std::to_string(i)));
    TSimpleAccountCacheDomain* d = SimpleCacheGetDomain(&Cache, "example.com", false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Capacity, 10);
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("new1", "new1"));
    EXPECT_FALSE(Alias("new1"));  // all in use
    // Two minutes on, every record used again just now: nothing is idle.
    TestNow += 2 * Minute;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(Alias("u" + std::to_string(i)));
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("new1", "new1"));
    EXPECT_FALSE(Alias("new1"));
    EXPECT_EQ(d->Count(), 10);
    // Idle for over a minute, but the last pass was under a minute ago.
    TestNow += 1.5 * Minute;
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("new1", "new1"));
    EXPECT_TRUE(Alias("new1"));  // 10 div 10 + 1 = 2 evicted, one taken
    EXPECT_EQ(d->Count(), 9);
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("new2", "new2"));
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("new3", "new3"));
    EXPECT_TRUE(Alias("new2"));
    EXPECT_FALSE(Alias("new3"));  // full again; the next pass is a minute away
}

TEST_F(SimpleCacheTest, AnAccountChangeEmptiesTheDomainOnItsNextAccess) {
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("john", "john"));
    SimpleCacheAddAccount(&Cache, "other.com", MakeMailbox("mary", "mary"));  // no domain.cfg
    ASSERT_TRUE(Alias("john"));
    AccountNotification()->AccountChanged("example.com", "mary", accAdded);
    EXPECT_FALSE(Alias("john"));
    TUserSetting r;
    EXPECT_TRUE(SimpleCacheGetByAlias(&Cache, "mary", "other.com", r));
}

// A record read before a change must not be cached after it: it would stay
// until the next change.
TEST_F(SimpleCacheTest, ARecordReadUnderAnOlderStampIsNotCached) {
    const int32_t read = AccountNotification()->GetDomainLastModified("example.com");
    SimpleCacheGetDomain(&Cache, "example.com", true);
    AccountNotification()->AccountChanged("example.com", "john", AccDeleted);
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("john", "john"), read);
    EXPECT_FALSE(Alias("john"));
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("john", "john"),
                          AccountNotification()->GetDomainLastModified("example.com"));
    EXPECT_TRUE(Alias("john"));
    // Without domain.cfg no change would ever empty the cache.
    SimpleCacheAddAccount(&Cache, "other.com", MakeMailbox("mary", "mary"), -1);
    TUserSetting r;
    EXPECT_FALSE(SimpleCacheGetByAlias(&Cache, "mary", "other.com", r));
}

// A thread that keeps its domain stamps for one operation read a record,
// then another process changed the domain and another thread cached the new
// record and checked the domain's stamp for a lookup. The kept, older stamp
// must not take the domain back: the other lookup would then read the record
// from before the change.
TEST_F(SimpleCacheTest, AStampKeptForAnOperationNeverTakesTheDomainBack) {
    TAccountNotification& notices = *AccountNotification();
    TDomainStampScope scope;
    const int32_t read = notices.GetDomainLastModified("example.com");
    ASSERT_TRUE(SetFileDateByName(InsideDir + "\\example.com\\domain.cfg", testing::DosStamp(2021, 6, 15, 12, 0, 2),
                                  false));
    TSimpleAccountCacheDomain* checked = nullptr;
    std::thread([&] {
        SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("john;new", "john"),
                              notices.GetDomainLastModified("example.com"));
        checked = SimpleCacheGetDomain(&Cache, "example.com", false);
    }).join();
    ASSERT_NE(checked, nullptr);
    SimpleCacheAddAccount(&Cache, "example.com", MakeMailbox("john;old", "john"), read);
    TUserSetting r;
    ASSERT_TRUE(checked->GetAccountByAlias("john", r));
    EXPECT_EQ(r.Alias.Str(), "john;new");
    // The thread's own lookups go on from the newer stamp.
    std::string found;
    EXPECT_TRUE(Alias("john", &found));
    EXPECT_EQ(found, "john;new");
}

} // namespace
} // namespace corvane
