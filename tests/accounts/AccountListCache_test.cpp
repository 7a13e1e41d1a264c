// The account list cache on the record-file road: whole domains with their
// alias, wildcard and user-name indexes, rebuilt whenever the domain's stamp
// moves; domains over capacity or without domain.cfg are not held; a
// replaced list lives until its last enumeration lets go.
#include "accounts/AccountListCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <unistd.h>

#include "AccountsJournal.h"
#include "AccountsTestSupport.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/SimpleAccountCache.h"
#include "lib/FileUnit.h"
#include "runtime/DBPlugin.h"

namespace corvane {
namespace {

using testing::MakeUser;
using testing::StoredRecords;

// The user name is set apart from the alias list because the user-name index is keyed by MailBox:
// "mary" and "[staff]" share the mailbox "shared" below and must come back together under it.
TUserSetting MakeMailbox(const std::string& Aliases, const std::string& MailBox) {
    TUserSetting r = MakeUser(Aliases);
    r.MailBox = MailBox;
    return r;
}

// Two domains are installed, but example.com alone gets a domain.cfg and records; other.com starts
// bare so that a test can add its files one at a time.
class ListCacheTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        // The capacity is process-wide, so the value found here is put back in TearDown; otherwise
        // a test that lowers it to 4 would change what later tests hold.
        SavedCapacity = GetAccountCacheCapacity();
        InstallDomains({"example.com", "other.com"});
        TDomainConfig config;
        // The record is written out as raw bytes, so it is cleared first; fields left unset would
        // otherwise put indeterminate bytes into domain.cfg.
        std::memset(&config, 0, sizeof config);
        config.Description = "first";
        PutDomainConfig(config);
        Put("groups.dat", "[staff]\nann\nbob\n");
        // Order and number both matter. "support-*" stands before "s*", so a name matching both
        // shows which pattern wins, and the five records (indexes 0 to 4) are just over a capacity
        // of 4 and just within 5.
        Put("example.com/users.cfg",
            StoredRecords({MakeMailbox("john;JD", "john"), MakeMailbox("mary", "shared"), MakeUser("support-*"),
                           MakeUser("s*"), MakeMailbox("[staff]", "shared")}));
    }
    void TearDown() override {
        SetAccountCacheCapacity(SavedCapacity);
        AccountsTest::TearDown();
    }
    // Config is taken by value because scrambling works in place; the caller's copy stays
    // readable. The file date is fixed, so a second save ends on the same date as the first, and
    // the tests announce the change through AccountNotification themselves.
    void PutDomainConfig(TDomainConfig Config) {
        ScrambleConfigRecord(&Config, sizeof Config, 0);
        Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&Config), sizeof Config));
        ASSERT_TRUE(SetFileDateByName(InsideDir + "\\example.com\\domain.cfg",
                                      testing::DosStamp(2021, 6, 15, 12, 0, 0), false));
    }
    // The alias list of the account Alias finds, or "-" when not found;
    // "(not held)" when the cache does not hold the domain.
    std::string Find(const std::string& Alias, const std::string& Domain = "example.com") {
        TUserSetting r;
        // Starts as true, so "(not held)" can come out only if the lookup itself cleared the flag.
        bool held = true;
        const bool found = LookupCachedAccount(&Cache, Alias, Domain, held, r);
        if (!held) return "(not held)";
        return found ? r.Alias.Str() : "-";
    }

    // A cache of the test's own, empty at the start of each test, so the first lookup of a domain
    // is what loads it.
    TAccountListCache Cache;
    int32_t SavedCapacity = 0;
};

TEST_F(ListCacheTest, AliasesWildcardsAndGroupsFindTheirAccounts) {
    // "jd" finds "JD" because case is folded. "support-desk" fits both patterns and gets the one
    // stored first, while "sam" fits "s*" alone. "bob" and "ann" reach the group account through
    // groups.dat, yet the group's own bracketed name finds nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"jd", "john;JD"},          {"john", "john;JD"},   {"support-desk", "support-*"},  // first pattern wins
        {"sam", "s*"},              {"bob", "[staff]"},    {"ann", "[staff]"},
        {"nobody", "-"},            {"[staff]", "-"},
    };
    for (const auto& [alias, expected] : cases) EXPECT_EQ(Find(alias), expected) << alias;
    TDomainConfig config;
    ASSERT_TRUE(GetCachedDomainConfig(&Cache, "EXAMPLE.com", config));
    EXPECT_EQ(config.Description.Str(), "first");
    TAccountListDomain* d = GetAccountListDomain(&Cache, "example.com", true);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->CacheIsActual());
    // Acquire must be paired with a Release, since the list may be replaced while it is being
    // read; Release also takes the pointer by reference and nulls it, so it cannot be used by
    // accident afterwards.
    TAccountListHandle* h = d->Acquire();
    std::vector<TUserSetting> shared;
    // The key differs in case from the stored "shared", and both accounts come back in record
    // order.
    h->UserNameHash.GetList("SHARED", shared);
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[0].Alias.Str(), "mary");
    EXPECT_EQ(shared[1].Alias.Str(), "[staff]");
    EXPECT_EQ(h->List.size(), 5u);
    EXPECT_EQ(h->List[4]->Index, 4);
    const std::string report = h->GetTextReport();
    EXPECT_NE(report.find("Account List:\r\njohn@example.com\r\nmary@example.com\r\n"), std::string::npos) << report;
    // "ann" standing directly under the heading shows that group members are indexed under their
    // own names. In the user-name section below, accounts sharing a key are written one after
    // another with no separator.
    EXPECT_NE(report.find("Alias Hash:\r\nann->[staff]@example.com\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Username Hash:\r\njohn->john@example.com\r\nshared->mary@example.com[staff]@example.com\r\n"),
              std::string::npos)
        << report;
    d->Release(h);
    EXPECT_EQ(h, nullptr);
}

TEST_F(ListCacheTest, EveryStampChangeRebuildsTheDomainFromItsRecords) {
    ASSERT_EQ(Find("newbie"), "-");
    // An index of -1 adds a record. Setting it to 0 further down overwrites the first one,
    // "john;JD".
    int32_t index = -1;
    ASSERT_TRUE(WriteAccountRecord("example.com", MakeUser("newbie"), index));
    EXPECT_EQ(Find("newbie"), "-");  // nobody told the cache
    AccountNotification()->AccountChanged("example.com", "newbie", accAdded);
    EXPECT_EQ(Find("newbie"), "newbie");
    index = 0;
    ASSERT_TRUE(WriteAccountRecord("example.com", MakeUser("johnny"), index));
    AccountNotification()->AccountChanged("example.com", "johnny", accPrimaryAliasChanged);
    // The old record's second alias has to go as well, although the notification names just
    // "johnny": the indexes are rebuilt from the records, not patched with the reported name.
    EXPECT_EQ(Find("jd"), "-");
    EXPECT_EQ(Find("johnny"), "johnny");
}

TEST_F(ListCacheTest, DomainsOverCapacityOrWithoutDomainFileAreNotHeld) {
    SetAccountCacheCapacity(4);
    EXPECT_EQ(Find("john"), "(not held)");
    EXPECT_FALSE(GetAccountListDomain(&Cache, "example.com", true)->IsCache);
    // Five would now fit the five records, but the domain object made its decision at capacity 4
    // and keeps it.
    SetAccountCacheCapacity(5);
    EXPECT_EQ(Find("john"), "(not held)");  // for the object's life
    Put("other.com/users.cfg", StoredRecords({MakeUser("x")}));
    EXPECT_EQ(Find("x", "other.com"), "(not held)");
    // A ten-byte domain.cfg is enough for the accounts to be held. The earlier refusal for want of
    // this file does not stick, unlike the one for capacity above.
    Put("other.com/domain.cfg", std::string(10, '\0'));
    EXPECT_EQ(Find("x", "other.com"), "x");
}

TEST_F(ListCacheTest, ADomainOverCapacityStillServesItsCurrentDomainRecord) {
    SetAccountCacheCapacity(4);
    TDomainConfig config;
    ASSERT_TRUE(GetCachedDomainConfig(&Cache, "example.com", config));
    EXPECT_EQ(config.Description.Str(), "first");
    EXPECT_FALSE(GetAccountListDomain(&Cache, "example.com", true)->IsCache);
    // Another process saves the domain record and moves its stamp on.
    std::memset(&config, 0, sizeof config);
    config.Description = "second";
    PutDomainConfig(config);
    AccountNotification()->DomainChanged("example.com", 0);
    ASSERT_TRUE(GetCachedDomainConfig(&Cache, "example.com", config));
    EXPECT_EQ(config.Description.Str(), "second");
    // Reloading the domain record does not bring the accounts in: the two are served
    // independently.
    EXPECT_EQ(Find("john"), "(not held)");
}

// The record is handed out without a copy: a reload must replace it, never
// write into the one a reader still holds.
TEST_F(ListCacheTest, AHandedOutDomainRecordKeepsItsContentWhenTheDomainReloads) {
    const std::shared_ptr<const TDomainConfig> first = GetCachedDomainConfigShared(&Cache, "EXAMPLE.com");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Description.Str(), "first");
    TDomainConfig config;
    std::memset(&config, 0, sizeof config);
    config.Description = "second";
    PutDomainConfig(config);
    AccountNotification()->DomainChanged("example.com", 0);
    // This second read is what makes the cache reload, so the check of the first record has to
    // come after it.
    const std::shared_ptr<const TDomainConfig> second = GetCachedDomainConfigShared(&Cache, "example.com");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Description.Str(), "second");
    EXPECT_EQ(first->Description.Str(), "first");
}

TEST_F(ListCacheTest, AReplacedListLivesUntilItsLastEnumerationEnds) {
    ASSERT_EQ(Find("john"), "john;JD");
    TAccountListDomain* d = GetAccountListDomain(&Cache, "example.com", true);
    // Holding the handle across the change is the point of the test: it keeps the five-account
    // list alive while the lookup of "late" builds a new one.
    TAccountListHandle* held = d->Acquire();
    int32_t index = -1;
    ASSERT_TRUE(WriteAccountRecord("example.com", MakeUser("late"), index));
    AccountNotification()->AccountChanged("example.com", "late", accAdded);
    EXPECT_EQ(Find("late"), "late");
    // The enumeration still walks the list it started with.
    ASSERT_EQ(held->List.size(), 5u);
    EXPECT_EQ(held->List[0]->Data.Alias.Str(), "john;JD");
    // The flag marks a list that has been replaced but is still in use, leaving it to the last
    // Release to delete it.
    EXPECT_TRUE(held->FreeObject);
    d->Release(held);  // frees it (the sanitizer would report a leak or a second free)
    // A fresh Acquire gets the replacement, with the five original accounts plus "late".
    TAccountListHandle* current = d->Acquire();
    EXPECT_EQ(current->List.size(), 6u);
    d->Release(current);
}

TEST_F(ListCacheTest, AFailedRebuildKeepsTheListAndTriesAgain) {
    ASSERT_EQ(Find("john"), "john;JD");
    const std::string records = Get("example.com/users.cfg");
    std::filesystem::remove(P("example.com/users.cfg"));
    std::filesystem::create_directory(P("example.com/users.cfg"));  // cannot be opened as a file
    AccountNotification()->AccountChanged("example.com", "john", accPropertyChanged);
    // The lookup attempts the rebuild, fails to open the records and answers from the list it
    // already had, rather than emptying the domain.
    EXPECT_EQ(Find("john"), "john;JD");
    TAccountListDomain* d = GetAccountListDomain(&Cache, "example.com", true);
    // The domain stays marked as out of date, which is why the lookup of "back" below retries
    // without a further notification.
    EXPECT_FALSE(d->CacheIsActual());
    std::filesystem::remove(P("example.com/users.cfg"));
    // Stored records can be joined byte for byte, so appending one to the saved contents adds an
    // account.
    Put("example.com/users.cfg", records + StoredRecords({MakeUser("back")}));
    EXPECT_EQ(Find("back"), "back");
    EXPECT_TRUE(d->CacheIsActual());
}

// The provider road (storage mode 2): changes described by the journal are
// applied to the list in place; whatever the journal cannot describe safely
// rebuilds it. A record the provider got without a journal line ("silent")
// shows which of the two happened.
class ProviderListCacheTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        SavedInstall = GetInstallPath();
        std::filesystem::create_directories(P("inst"));
        std::filesystem::copy_file(CORVANE_ACCOUNTS_DBPLUGIN, P("inst/db.so"));
        SetInstallPath(InsideDir + "\\inst\\");
        MailSettings().AccountStorageMode = 2;
        SetDisableAccountJournal(false);
        // Process id and counter together give each test its own domain name, for example
        // "p4711-1.example", so accounts left in the provider by one test do not turn up in
        // another.
        static int serial = 0;
        Domain = "p" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".example";
        InstallDomains({"example.com", Domain});
        Put(Domain + "/domain.cfg", "x");
        ASSERT_TRUE(SetFileDateByName(InsideDir + "\\" + Domain + "\\domain.cfg",
                                      testing::DosStamp(2021, 6, 15, 12, 0, 0), false));
        // These take provider indexes 0 to 5 in this order; later tests overwrite "john" as 0,
        // "mary" as 1 and "a" as 2. The whole alias list doubles as the mailbox, so the first user
        // name is "john;jd".
        for (const char* aliases : {"john;jd", "mary", "a", "b", "c", "d"}) Save(-1, MakeMailbox(aliases, aliases));
    }
    void TearDown() override {
        SetDisableAccountJournal(false);
        // The plugin was copied into the test's own folder, so it is unloaded before the install
        // path changes back and the base class cleans up.
        UnloadDBPlugin();
        SetInstallPath(SavedInstall);
        AccountsTest::TearDown();
    }
public:
    // The helpers are public because the lambdas in the rebuild test reach them through a
    // ProviderListCacheTest reference, which protected access would not allow. A negative Index
    // adds a record, and the index it received is returned. Saving tells the cache nothing; that
    // takes a call to Changed.
    int32_t Save(int32_t Index, const TUserSetting& Record) {
        EXPECT_TRUE(WriteAccountRecord(Domain, Record, Index));
        return Index;
    }
    void Changed(const std::string& Alias, TAccountChangeType Type) {
        AccountNotification()->AccountChanged(Domain, Alias, Type);
    }
    std::string Find(const std::string& Alias) {
        TUserSetting r;
        // Starts as false, so "-" proves that the lookup reported the domain as held. A hit reads
        // "aliases/mailbox/domain index", the last being 2 since Domain is installed second and
        // the index counts from one.
        bool held = false;
        if (!LookupCachedAccount(&Cache, Alias, Domain, held, r)) return held ? "-" : "(not held)";
        return r.Alias.Str() + "/" + r.MailBox.Str() + "/" + std::to_string(r.TrueDomainIndex);
    }
    // Meaningful only if "silent" was saved after the list was built and without a call to
    // Changed: then just a full read of the provider can have found it. The lookup can itself set
    // off the pending refresh.
    bool Rebuilt() { return Find("silent").rfind("silent/", 0) == 0; }

    std::string SavedInstall;
    std::string Domain;
    TAccountListCache Cache;
    testing::TJournalInstall Journal;
};

TEST_F(ProviderListCacheTest, JournalledChangesAreAppliedInPlace) {
    ASSERT_EQ(Find("jd"), "john;jd/john;jd/2");
    Save(-1, MakeUser("silent"));
    Save(-1, MakeMailbox("newbie;nb", "newbie"));
    Changed("newbie", accAdded);
    EXPECT_EQ(Find("nb"), "newbie;nb/newbie/2");
    EXPECT_FALSE(Rebuilt());
    // Two changes are left pending before the next lookup, so one refresh has to apply both: an
    // alias change that drops "jd" for "johnny", and a property change. Two of seven accounts stay
    // below the share that would force a rebuild.
    Save(0, MakeMailbox("john;johnny", "jmail"));
    Changed("john", accAliasChanged);
    Save(1, MakeMailbox("mary", "mmail"));
    Changed("mary", accPropertyChanged);
    EXPECT_EQ(Find("jd"), "-");
    EXPECT_EQ(Find("johnny"), "john;johnny/jmail/2");
    EXPECT_EQ(Find("mary"), "mary/mmail/2");
    Changed("a", AccDeleted);
    EXPECT_EQ(Find("a"), "-");
    EXPECT_FALSE(Rebuilt());
    TAccountListDomain* d = GetAccountListDomain(&Cache, Domain, true);
    TAccountListHandle* h = d->Acquire();
    std::vector<TUserSetting> users;
    h->UserNameHash.GetList("jmail", users);
    EXPECT_EQ(users.size(), 1u);
    // The vector still holds the "jmail" account here, so finding it empty also shows that GetList
    // clears it on a miss.
    h->UserNameHash.GetList("john;jd", users);
    EXPECT_TRUE(users.empty());
    h->UserNameHash.GetList("a", users);
    EXPECT_TRUE(users.empty());
    EXPECT_EQ(h->List.size(), 6u);  // six, less a, plus newbie
    // Index is the provider's record number, not the position in the list: "silent" took 6
    // unannounced, so "newbie" has 7 although it stands at position 5.
    EXPECT_EQ(h->List.back()->Index, 7);
    d->Release(h);
}

// The journal's lines come back in no order; reduced newest first with the
// deletion winning, an account deleted and added again left the cache.
TEST_F(ProviderListCacheTest, AnAccountDeletedAndAddedAgainStaysInTheCache) {
    ASSERT_EQ(Find("b"), "b/b/2");
    Save(-1, MakeUser("silent"));
    Changed("b", AccDeleted);
    // The provider still has "b", since just the notifications are sent. With a deletion and an
    // addition pending for one account, the cache reads the whole domain again instead of choosing
    // between them.
    Changed("b", accAdded);
    EXPECT_EQ(Find("b"), "b/b/2");
    EXPECT_TRUE(Rebuilt());
}

// A deleted account leaves neither index: a wildcard entry indexed under
// aliases the record no longer lists, or the pattern that is the account's
// own name, pointed at the freed account or kept it findable.
TEST_F(ProviderListCacheTest, DeletionsOnTheJournalSweepWildcardAliases) {
    // Saved before the first lookup, so the pattern is part of the initial list and not a
    // journalled addition.
    Save(-1, MakeMailbox("q*", "q"));
    ASSERT_EQ(Find("qq"), "q*/q/2");
    Save(2, MakeMailbox("a;x*", "a"));
    Changed("a", accAliasChanged);
    ASSERT_EQ(Find("xyz"), "a;x*/a/2");
    Save(2, MakeMailbox("a", "a"));  // reported as a property change: x* stays indexed
    Changed("a", accPropertyChanged);
    ASSERT_EQ(Find("a"), "a/a/2");
    Changed("a", AccDeleted);
    // The record fetched last lists just "a", so removing the aliases it names would leave "x*"
    // behind; the deletion has to clear wildcard entries by the account they point to.
    EXPECT_EQ(Find("xyz"), "-");
    EXPECT_EQ(Find("a"), "-");
    Changed("q*", AccDeleted);
    EXPECT_EQ(Find("qq"), "-");  // a rebuild would find it: the provider still holds it
    TAccountListDomain* d = GetAccountListDomain(&Cache, Domain, true);
    TAccountListHandle* h = d->Acquire();
    EXPECT_TRUE(h->WildList.empty());
    // Six accounts plus "q*", less "a" and "q*", leaves five.
    EXPECT_EQ(h->List.size(), 5u);
    d->Release(h);
}

// A domain that grew over capacity keeps no list: the journal's account
// changes fetch nothing and touch nothing of the list it had before.
TEST_F(ProviderListCacheTest, ADomainGrownOverCapacityFetchesNoJournalledAccount) {
    // This fixture does not save the capacity, so a guard does; its destructor runs even when a
    // failed ASSERT leaves the test early.
    struct TCapacity {
        int32_t Saved = GetAccountCacheCapacity();
        ~TCapacity() { SetAccountCacheCapacity(Saved); }
    } capacity;
    SetAccountCacheCapacity(6);
    ASSERT_EQ(Find("mary"), "mary/mary/2");
    Save(-1, MakeUser("seventh"));
    // With the journal off, the addition forces a full rebuild, which meets seven accounts at a
    // capacity of six and gives up holding the domain.
    SetDisableAccountJournal(true);
    Changed("seventh", accAdded);
    EXPECT_EQ(Find("mary"), "(not held)");
    SetDisableAccountJournal(false);
    Save(1, MakeMailbox("mary", "mmail"));
    Changed("mary", accPropertyChanged);
    TAccountListDomain* d = GetAccountListDomain(&Cache, Domain, false);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->IsCache);
    EXPECT_TRUE(d->CacheIsActual());  // the refresh ran
    TAccountListHandle* h = d->Acquire();
    // The new mailbox name appearing anywhere in the list would show that the change had been
    // fetched and applied. The check holds whether the old list was kept or emptied.
    for (const auto& account : h->List) EXPECT_NE(account->Data.MailBox.Str(), "mmail");
    d->Release(h);
}

TEST_F(ProviderListCacheTest, WhatTheJournalCannotDescribeRebuilds) {
    const struct {
        const char* Name;
        std::function<void(ProviderListCacheTest&)> Change;
    } cases[] = {
        {"more than a third changed",
         [](ProviderListCacheTest& t) {
             // Three of the six accounts change before the next lookup, so patching gives way to a
             // rebuild.
             t.Changed("a", accPropertyChanged);
             t.Changed("b", accPropertyChanged);
             t.Changed("c", accPropertyChanged);
         }},
        {"primary alias changed", [](ProviderListCacheTest& t) { t.Changed("a", accPrimaryAliasChanged); }},
        {"journal unreadable",
         [](ProviderListCacheTest& t) {
             t.Journal.Journal->Fail = true;
             t.Changed("a", accPropertyChanged);
         }},
        {"journal off",
         [](ProviderListCacheTest& t) {
             SetDisableAccountJournal(true);
             t.Changed("a", accPropertyChanged);
         }},
        {"a touch without a journal line",
         [](ProviderListCacheTest& t) {
             // The stamp moves, but nothing in the journal explains why, so the cache cannot tell
             // what changed.
             int32_t stamp = 0;
             AccountNotification()->TouchDomain(t.Domain, stamp, 0);
         }},
        {"an account the provider does not know",
         [](ProviderListCacheTest& t) { t.Changed("ghost", accPropertyChanged); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases share one fixture, and two of them leave the journal failing or switched off,
        // so both settings are reset before each round.
        Journal.Journal->Fail = false;
        SetDisableAccountJournal(false);
        // Dropping the domains makes the next lookup build a new list, which must happen before
        // "silent" is saved; built afterwards, the list would contain it and the check would prove
        // nothing.
        Cache.Domains.clear();
        ASSERT_EQ(Find("a"), "a/a/2");
        const int32_t silent = Save(-1, MakeUser("silent"));
        c.Change(*this);
        EXPECT_TRUE(Rebuilt());
        // Renaming the record keeps "silent" out of the next round's first build. The record
        // itself remains, so the domain grows by one account a round and the first case is the one
        // that counts against six.
        Save(silent, MakeUser("silent-was-here"));
    }
}

// Entries that merely move are not reported: from "a;b;c" to "c;a;d" just "b" goes and "d" comes.
// Case and spaces count, so " b" and "b" differ. An empty list is one empty entry, and the gap in
// "a;;b" is an entry too, which is why it shows up as removed.
TEST(DiffAliasLists, ComparesEntriesExactlyAndKeepsTheirOrder) {
    const struct {
        const char* Old;
        const char* New;
        std::vector<std::string> Removed, Added;
    } cases[] = {
        {"a;b;c", "c;a;d", {"b"}, {"d"}},
        {"a; b", "a;b", {" b"}, {"b"}},
        {"A", "a", {"A"}, {"a"}},
        {"", "x", {""}, {"x"}},
        {"a;;b", "a;b", {""}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> removed, added;
        DiffAliasLists(c.Old, c.New, removed, added);
        EXPECT_EQ(removed, c.Removed) << c.Old << " -> " << c.New;
        EXPECT_EQ(added, c.Added) << c.Old << " -> " << c.New;
    }
}

} // namespace
} // namespace corvane
