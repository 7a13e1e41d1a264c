// Walking a domain's accounts (record files, the account list cache, the
// provider) and saving an account: the record, its mailbox path, the files
// that follow a rename, and the change notice every cache acts on.
#include "accounts/AccountEnumeration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>
#include <unistd.h>

#include "AccountsJournal.h"
#include "AccountsTestSupport.h"
#include "accounts/AccountLimits.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainConfig.h"
#include "accounts/SimpleAccountCache.h"
#include "lib/FileUnit.h"
#include "platform/FileOpenHook.h"
#include "platform/Modules.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"

namespace corvane {
namespace {

using testing::MakeRecord;
using testing::MakeUser;
using testing::StoredRecords;

class EnumerationTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com", "other.com"});
        PutDomain("example.com");
        PutDomain("other.com");
    }
    void TearDown() override {
        SetAccountFilterHook(nullptr);
        FiniAccountCaches();
        UnloadDBPlugin();
        if (!SavedInstall.empty()) SetInstallPath(SavedInstall);
        AccountsTest::TearDown();
    }
    void PutDomain(const std::string& Name) {
        TDomainConfig c;
        std::memset(&c, 0, sizeof c);
        ScrambleConfigRecord(&c, sizeof c, 0);
        Put(Name + "/domain.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
    }
    void UseProvider() {
        SavedInstall = GetInstallPath();
        std::filesystem::create_directories(P("inst"));
        std::filesystem::copy_file(CORVANE_ACCOUNTS_DBPLUGIN, P("inst/db.so"));
        SetInstallPath(InsideDir + "\\inst\\");
        MailSettings().AccountStorageMode = 2;
    }
    // "alias#index/domain index" of every record the walk returns, or "fail".
    static std::string Walk(const std::string& Domain, int32_t Skip, int32_t MaxCount, bool UseCache,
                            const std::string& Filter = {}) {
        auto search = std::make_unique<TAccountSearch>();
        if (!AccountFindInit(Domain, *search, Filter, Skip, false, MaxCount, UseCache)) return "fail";
        std::string seen;
        for (int guard = 0; guard < 1000 && !AccountFindNext(*search); ++guard)
            seen += search->Setting.Alias.Str() + "#" + std::to_string(search->Index) + "/" +
                    std::to_string(search->Setting.TrueDomainIndex) + " ";
        AccountFindDone(*search);
        EXPECT_EQ(search->Active, 0);
        AccountFindDone(*search);  // harmless once closed
        return seen;
    }
    static std::string Look(const std::string& Address) {
        auto r = std::make_unique<TUserSetting>();
        return LookupAccount(Address, *r, true, nullptr, false) ? r->Alias.Str() : "-";
    }
    std::string SavedInstall;
};

const struct {
    int32_t Skip, MaxCount;
    const char* Filter;
    const char* Expected;
} WalkCases[] = {
    {0, 0, "", "john;jd#0/1 [staff]#1/1 mary#2/1 "},
    {0, 1, "", "john;jd#0/1 "},
    {1, 1, "", "[staff]#1/1 "},
    {2, 0, "", "mary#2/1 "},
    {3, 0, "", ""},
    {9, 0, "", ""},
    {0, 0, "U_Type = 7", "john;jd#0/1 [staff]#1/1 mary#2/1 "},  // no filter hook: every record
};

TEST_F(EnumerationTest, WalksReturnRecordsInStoreOrderOnEveryRoad) {
    TUserSetting john = MakeUser("john;jd", "secret");
    Put("example.com/users.cfg", StoredRecords({john, MakeRecord(aaGroup, "[staff]"), MakeUser("mary")}));
    for (const bool cached : {false, true}) {
        if (cached) CreateAccountListCache();
        for (const auto& c : WalkCases)
            EXPECT_EQ(Walk("example.com", c.Skip, c.MaxCount, cached, c.Filter), c.Expected)
                << "cache " << cached << " skip " << c.Skip << " max " << c.MaxCount;
        // A domain without users.cfg walks empty, without error.
        EXPECT_EQ(Walk("other.com", 0, 0, cached), "");
    }
    MailSettings().DisableAccountCache = 1;
    Put("example.com/users.cfg", StoredRecords({MakeUser("only")}));
    EXPECT_EQ(Walk("example.com", 0, 0, true), "only#0/1 ");  // the cache is off: the file
    EXPECT_EQ(Walk("../example.com", 0, 0, false), "fail");
}

TEST_F(EnumerationTest, AFilterHookDecidesOnTheFileRoadAndInTheCache) {
    Put("example.com/users.cfg", StoredRecords({MakeUser("john"), MakeRecord(aaGroup, "[staff]"), MakeUser("mary")}));
    SetAccountFilterHook([](std::string_view Filter, const TAccountSearch& Search) {
        return Filter == "U_Type = 7" && Search.Setting.Attribute == aaGroup;
    });
    EXPECT_EQ(Walk("example.com", 0, 0, false, "U_Type = 7"), "[staff]#1/1 ");
    EXPECT_EQ(Walk("example.com", 0, 0, false), "john#0/1 [staff]#1/1 mary#2/1 ");  // no filter text
    CreateAccountListCache();
    EXPECT_EQ(Walk("example.com", 0, 0, true, "U_Type = 7"), "[staff]#1/1 ");
}

TEST_F(EnumerationTest, ACachedWalkKeepsItsListWhileTheDomainChanges) {
    Put("example.com/users.cfg", StoredRecords({MakeUser("a"), MakeUser("b")}));
    CreateAccountListCache();
    auto search = std::make_unique<TAccountSearch>();
    ASSERT_TRUE(AccountFindInit("example.com", *search, "", 0, false, 0, true));
    EXPECT_EQ(search->FromCache, 1);
    ASSERT_FALSE(AccountFindNext(*search));
    EXPECT_EQ(search->Setting.Alias.Str(), "a");
    int32_t index = -1;
    TUserSetting c = MakeUser("c");
    ASSERT_TRUE(SaveAccount("example.com", c, index, "admin", false, false));
    EXPECT_EQ(Walk("example.com", 0, 0, true), "a#0/1 b#1/1 c#2/1 ");  // a new walk sees the save
    ASSERT_FALSE(AccountFindNext(*search));  // the open one goes on over its own list
    EXPECT_EQ(search->Setting.Alias.Str(), "b");
    EXPECT_TRUE(AccountFindNext(*search));
    AccountFindDone(*search);
}

TEST_F(EnumerationTest, TheProviderWalksAndSavesWithStorageModeTwo) {
    UseProvider();
    const std::string domain = "walk-" + std::to_string(::getpid()) + ".example";
    EXPECT_EQ(Walk(domain, 0, 0, false), "");
    for (const char* alias : {"ann", "bob", "cy"}) {
        int32_t index = -1;
        TUserSetting r = MakeUser(alias);
        ASSERT_TRUE(SaveAccount(domain, r, index, "admin", false, false));
    }
    EXPECT_EQ(Walk(domain, 0, 0, false), "ann#0/0 bob#1/0 cy#2/0 ");
    EXPECT_EQ(Walk(domain, 1, 1, false), "bob#1/0 ");
    TUserSetting r = MakeUser("bob;robert");
    ASSERT_TRUE(SaveAccountByAddress("bob@" + domain, r, "admin"));
    EXPECT_EQ(Walk(domain, 1, 1, false), "bob;robert#1/0 ");
    // No plug-in: the walk cannot open and the save fails with its reason.
    UnloadDBPlugin();
    std::filesystem::remove(P("inst/db.so"));
    EXPECT_EQ(Walk(domain, 0, 0, false), "fail");
    int32_t index = -1;
    EXPECT_FALSE(SaveAccount(domain, r, index, "admin", false, false));
    EXPECT_NE(testing::TLogCapture::Joined().find("Error saving account: Can not save user bob;robert into database"),
              std::string::npos)
        << testing::TLogCapture::Joined();
}

// The list cache fills from the domain's own walk, not from a second reader
// of its own: a provider that walks but fails reads by index still fills it.
TEST_F(EnumerationTest, TheListCacheFillsFromTheDomainsOwnWalk) {
    UseProvider();
    const std::string domain = "unindexed-" + std::to_string(::getpid()) + ".example";
    PutDomain(domain);
    for (const char* alias : {"ann", "bob"}) {
        int32_t index = -1;
        TUserSetting r = MakeUser(alias);
        ASSERT_TRUE(SaveAccount(domain, r, index, "admin", false, false));
    }
    CreateAccountListCache();
    auto search = std::make_unique<TAccountSearch>();
    ASSERT_TRUE(AccountFindInit(domain, *search, "", 0, false, 0, true));
    EXPECT_EQ(search->FromCache, 1);
    std::string seen;
    while (!AccountFindNext(*search)) seen += search->Setting.Alias.Str() + "#" + std::to_string(search->Index) + " ";
    AccountFindDone(*search);
    EXPECT_EQ(seen, "ann#0 bob#1 ");
}

// ---- Saving ----

// Whether another thread could take named lock 0 while the provider saved.
std::atomic<int> LockFreeDuringSave{-1};
void ProbeLockZero() {
    std::thread probe([] {
        TCriticalSection* section = NamedLockSection(0);
        const bool free = section && section->TryEnter();
        if (free) section->Leave();
        LockFreeDuringSave = free ? 1 : 0;
    });
    probe.join();
}

// Named lock 0 guards the record file; a provider's save runs outside it.
TEST_F(EnumerationTest, TheProvidersSaveRunsOutsideTheRecordFileLock) {
    UseProvider();
    ASSERT_TRUE(InitDBPlugin(false));
    // The loaded plug-in itself: a second load of its file answers its handle.
    const HMODULE plugin = LoadLibrary(InsideDir + "\\inst\\db.so");
    ASSERT_NE(plugin, HMODULE(0));
    const auto setHook = reinterpret_cast<void (*)(void (*)())>(GetProcAddress(plugin, "TestSetSaveHook"));
    ASSERT_NE(setHook, nullptr);
    setHook(&ProbeLockZero);
    LockFreeDuringSave = -1;
    TUserSetting r = MakeUser("ann");
    int32_t index = -1;
    const bool saved = SaveAccount("lock-" + std::to_string(::getpid()) + ".example", r, index, "admin", false, false);
    setHook(nullptr);
    FreeLibrary(plugin);
    ASSERT_TRUE(saved);
    EXPECT_EQ(LockFreeDuringSave.load(), 1);
}

// Reads of users.cfg as the read hook sees them: their count, and a bad
// part of the disk from byte BadAt on (-1: none), reached by a read as the
// system reaches one: the good bytes before it come first, then the error.
std::atomic<int32_t> UsersReads{0};
std::atomic<int64_t> UsersBadAt{-1};
int CountUsersReads(const char* OsPath, int64_t Offset, size_t& Bytes) {
    const std::string_view path(OsPath);
    if (path.size() < 9 || path.substr(path.size() - 9) != "users.cfg") return 0;
    ++UsersReads;
    const int64_t bad = UsersBadAt.load();
    if (bad < 0 || bad >= Offset + static_cast<int64_t>(Bytes)) return 0;
    if (bad <= Offset) return EIO;
    Bytes = static_cast<size_t>(bad - Offset);
    return 0;
}

class WalkReadTest : public EnumerationTest {
protected:
    static constexpr int32_t Records = 150;
    void SetUp() override {
        EnumerationTest::SetUp();
        std::vector<TUserSetting> records;
        for (int32_t i = 0; i < Records; ++i) records.push_back(MakeUser("u" + std::to_string(i)));
        Put("example.com/users.cfg", StoredRecords(records));
        UsersReads = 0;
        UsersBadAt = -1;
        SetReadHookForTesting(CountUsersReads);
    }
    void TearDown() override {
        SetReadHookForTesting(nullptr);
        EnumerationTest::TearDown();
    }
    // What a walk of the first Count records returns.
    static std::string FirstRecords(int32_t Count) {
        std::string seen;
        for (int32_t i = 0; i < Count; ++i) seen += "u" + std::to_string(i) + "#" + std::to_string(i) + "/1 ";
        return seen;
    }
};

// A large domain is read in blocks, not with a read per record.
TEST_F(WalkReadTest, AWholeWalkReadsTheFileInBlocks) {
    ASSERT_EQ(Walk("example.com", 0, 0, false), FirstRecords(Records));
    EXPECT_LE(UsersReads.load(), Records / 10) << "reads for " << Records << " records";
}

// A read fault ends the walk right before the record it lies in, wherever
// that record falls in the blocks read ahead, and is logged; every record
// before it still comes. A walk that stops early is unchanged by the
// fault beyond it.
TEST_F(WalkReadTest, AReadFaultEndsTheWalkAtTheRecordItLiesIn) {
    const struct {
        int32_t Record;  // the record holding the fault
        int32_t Byte;  // where in that record
        int32_t MaxCount;
    } cases[] = {
        {0, 0, 0},    {0, 100, 0},   {1, 0, 0},    {3, 2847, 0}, {4, 0, 0},  {5, 7, 0},    {11, 0, 0},
        {12, 1, 0},   {27, 0, 0},    {29, 5, 0},   {60, 0, 0},   {90, 9, 0}, {124, 0, 0},  {149, 2000, 0},
        {100, 0, 40}, {100, 0, 100},
    };
    for (const auto& c : cases) {
        UsersBadAt = static_cast<int64_t>(c.Record) * UserSettingSize + c.Byte;
        testing::TLogCapture::Clear();
        const int32_t returned = c.MaxCount > 0 ? std::min(c.Record, c.MaxCount) : c.Record;
        EXPECT_EQ(Walk("example.com", 0, c.MaxCount, false), FirstRecords(returned))
            << "fault in record " << c.Record << " at byte " << c.Byte << ", at most " << c.MaxCount;
        // Only a walk that reaches the fault logs it.
        EXPECT_EQ(testing::TLogCapture::Joined().empty(), c.MaxCount > 0) << "fault in record " << c.Record;
    }
}

// A record still being written when a block read reached it (the last
// bytes of the file) is read whole once its writer has ended it: the walk
// goes on from where that record begins, not from the end of its first
// bytes, wherever the record falls in the blocks.
TEST_F(EnumerationTest, ARecordEndedDuringAWalkIsReadWhole) {
    const std::string usersPath = P("example.com/users.cfg");
    for (const int32_t whole : {1, 3, 5, 11, 13, 30}) {
        for (const int32_t cut : {1, UserSettingSize - 1}) {
            std::vector<TUserSetting> records;
            for (int32_t i = 0; i < whole + 2; ++i) records.push_back(MakeUser("u" + std::to_string(i)));
            const std::string stored = StoredRecords(records);
            const size_t firstPart = static_cast<size_t>(whole) * UserSettingSize + static_cast<size_t>(cut);
            Put("example.com/users.cfg", stored.substr(0, firstPart));
            auto search = std::make_unique<TAccountSearch>();
            ASSERT_TRUE(AccountFindInit("example.com", *search, "", 0, false, 0, false));
            std::string seen;
            for (int32_t i = 0; i < whole && !AccountFindNext(*search); ++i) seen += search->Setting.Alias.Str() + " ";
            {
                std::ofstream rest(usersPath, std::ios::binary | std::ios::app);
                rest << stored.substr(firstPart);
            }
            for (int guard = 0; guard < 100 && !AccountFindNext(*search); ++guard)
                seen += search->Setting.Alias.Str() + " ";
            AccountFindDone(*search);
            std::string expected;
            for (int32_t i = 0; i < whole + 2; ++i) expected += "u" + std::to_string(i) + " ";
            EXPECT_EQ(seen, expected) << whole << " whole records and " << cut << " bytes before the walk";
        }
    }
}

// A save of a stored account whose record cannot be read fails: taken for an
// append, it stored a second record with the same aliases and announced an
// added account.
TEST_F(EnumerationTest, AStoreThatCannotBeReadFailsTheSave) {
    testing::TJournalInstall journal;
    UseProvider();
    const std::string domain = "unreadable-" + std::to_string(::getpid()) + ".example";
    TUserSetting r = MakeUser("ann");
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, r, index, "admin", false, false));
    ASSERT_EQ(index, 0);
    const size_t notices = journal.Journal->Lines().size();
    testing::TLogCapture::Clear();
    r.Alias = "ann;anna";
    EXPECT_FALSE(SaveAccount(domain, r, index, "admin", false, false));
    EXPECT_EQ(index, 0);
    EXPECT_NE(testing::TLogCapture::Joined().find("Error saving account: Can not read user ann;anna"), std::string::npos)
        << testing::TLogCapture::Joined();
    auto stored = std::make_unique<TUserSetting>();
    EXPECT_EQ(LoadAccountByIndex(domain, *stored, 0), 1);  // no second record
    EXPECT_EQ(stored->Alias.Str(), "ann");
    EXPECT_EQ(journal.Journal->Lines().size(), notices);
}

// On the record file the read is told apart too: a users.cfg that cannot
// be read fails the save at the read, with no write, notice or change log.
// (The write opens the same file, so a lasting fault fails it as well; what
// the read check stops is the fault that passes before the write.)
TEST_F(EnumerationTest, AUsersFileThatCannotBeReadFailsTheSaveAtTheRead) {
    testing::TJournalInstall journal;
    TUserSetting r = MakeUser("ann");
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.com", r, index, "admin", false, false));
    ASSERT_EQ(index, 0);
    const size_t notices = journal.Journal->Lines().size();
    std::filesystem::remove(P("example.com/users.cfg"));
    std::filesystem::create_directory(P("example.com/users.cfg"));
    testing::TLogCapture::Clear();
    r.Alias = "ann;anna";
    EXPECT_FALSE(SaveAccount("example.com", r, index, "admin", false, false));
    EXPECT_EQ(index, 0);
    const std::string log = testing::TLogCapture::Joined();
    EXPECT_NE(log.find("Error saving account: Can not read user ann;anna from file"), std::string::npos) << log;
    EXPECT_EQ(journal.Journal->Lines().size(), notices);
    EXPECT_TRUE(std::filesystem::is_empty(P("example.com/users.cfg")));
}

TEST_F(EnumerationTest, SavesRaiseTheNoticeThatFitsTheChange) {
    testing::TJournalInstall journal;
    int32_t index = -1;
    TUserSetting john = MakeUser("John;jd", "pw");
    ASSERT_TRUE(SaveAccount("example.com", john, index, "admin", false, false));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(john.MailBoxPath.Str(), "example.com\\John\\");  // filled before the write
    const struct {
        const char* Aliases;
        const char* MailBoxPath;  // nullptr: keep the stored one
        uint8_t Change;
        const char* Name;
        const char* ExpectedPath;
    } cases[] = {
        {"John;jd", nullptr, accPropertyChanged, "John", "example.com\\John\\"},
        {"John;jd;johnny", nullptr, accAliasChanged, "John", "example.com\\John\\"},
        // A rename takes the path of the new alias: the mail moves along.
        {"Jon;jd", nullptr, accPrimaryAliasChanged, "John", "example.com\\Jon\\"},
        {"Jack", "elsewhere\\mine\\", accPrimaryAliasChanged, "Jon", "elsewhere\\mine\\"},  // unless changed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Aliases);
        TUserSetting stored;
        ASSERT_EQ(ReadAccountRecordAt("example.com", stored, 0), 1);
        stored.Alias = c.Aliases;
        if (c.MailBoxPath) stored.MailBoxPath = c.MailBoxPath;
        index = 0;
        ASSERT_TRUE(SaveAccount("example.com", stored, index, "admin", false, false));
        EXPECT_EQ(index, 0);
        const auto lines = journal.Journal->Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().Info.ChangeType, c.Change);
        EXPECT_EQ(lines.back().Info.Alias, c.Name);
        ASSERT_EQ(ReadAccountRecordAt("example.com", stored, 0), 1);
        EXPECT_EQ(stored.MailBoxPath.Str(), c.ExpectedPath);
        EXPECT_EQ(stored.Password.Str(), "pw");
    }
    const auto lines = journal.Journal->Lines();
    EXPECT_EQ(lines.front().Info.ChangeType, accAdded);
    EXPECT_EQ(lines.front().Info.Alias, "John");
    const std::string renamed = Get("example.com/renamed.dat");
    EXPECT_NE(renamed.find("@John@Jon\r\n"), std::string::npos) << renamed;
    EXPECT_NE(renamed.find("@Jon@Jack\r\n"), std::string::npos) << renamed;
    // An index at the end is an append, so a creation.
    TUserSetting mary = MakeUser("mary");
    index = 1;
    ASSERT_TRUE(SaveAccount("example.com", mary, index, "admin", false, false));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(journal.Journal->Lines().back().Info.ChangeType, accAdded);
    EXPECT_EQ(journal.Journal->Lines().back().Info.Alias, "mary");
}

// Aliases that climb out of or name another folder used to be saved, and
// the mailbox folder and member files built from them landed outside the
// domain.
TEST_F(EnumerationTest, UnsafeOrEmptyAliasesAreRefusedWithTheirReason) {
    const struct {
        uint8_t Attribute;
        const char* Aliases;
        const char* Reason;
    } cases[] = {
        {aaUser, "", "Error saving account: User alias is empty"},
        {aaUser, "..", "holds"},
        {aaUser, "john;../../etc", "holds"},
        {aaUser, "a/b", "holds"},
        {aaUser, "a\\b", "holds"},
        {aaUser, "c:x", "holds"},
        {aaGroup, "sales;x..y", "holds"},
        {aaResource, "room/1", "holds"},
        // A line break would start a line of its own in member files,
        // acl.dat and sharedimap.dat.
        {aaUser, "new\r\n[admins@example.com]", "holds"},
        {aaGroup, "sales\n", "holds"},
        {aaUser, "tab\tname", "holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Aliases);
        testing::TLogCapture::Clear();
        TUserSetting r = MakeRecord(c.Attribute, c.Aliases);
        int32_t index = -1;
        EXPECT_FALSE(SaveAccount("example.com", r, index, "admin", false, false));
        EXPECT_NE(testing::TLogCapture::Joined().find(c.Reason), std::string::npos) << testing::TLogCapture::Joined();
    }
    EXPECT_FALSE(Has("example.com/users.cfg"));
    // A stored account cannot be renamed to such an alias either.
    TUserSetting r = MakeRecord(aaGroup, "sales");
    r.MailingListFile = "example.com\\sales.txt";
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.com", r, index, "admin", false, false));
    Put("example.com/sales.txt", "ann@example.com\r\n");
    for (const char* alias : {"..\\..\\sales", "sales\r\nx"}) {
        r.Alias = alias;
        EXPECT_FALSE(SaveAccount("example.com", r, index, "admin", false, false));
        EXPECT_TRUE(Has("example.com/sales.txt"));
    }
    EXPECT_TRUE(IsSafeAliasList("john;jd;*.sales;[staff];a.b"));
}

TEST_F(EnumerationTest, RenamedListsAndResourcesTakeTheirFilesAlong) {
    TUserSetting list = MakeRecord(aaGroup, "sales;team");
    list.MailingListFile = "example.com\\sales.txt;owner@example.com";
    TUserSetting room = MakeRecord(aaResource, "room1");
    room.ResourceOrganizersFile = "example.com\\room1.txt";
    TUserSetting odbc = MakeRecord(aaMailingList, "db");
    odbc.MailingListFile = "example.com\\db.txt";
    odbc.SendAllLists = alODBC;
    int32_t li = -1, ri = -1, oi = -1;
    ASSERT_TRUE(SaveAccount("example.com", list, li, "admin", false, false));
    ASSERT_TRUE(SaveAccount("example.com", room, ri, "admin", false, false));
    ASSERT_TRUE(SaveAccount("example.com", odbc, oi, "admin", false, false));
    Put("example.com/sales.txt", "ann@example.com\r\n");
    Put("example.com/room1.txt", "bob@example.com\r\n");
    Put("example.com/db.txt", "x\r\n");
    list.Alias = "Sales2;team";
    room.Alias = "room2";
    odbc.Alias = "db2";
    ASSERT_TRUE(SaveAccount("example.com", list, li, "admin", false, false));
    ASSERT_TRUE(SaveAccount("example.com", room, ri, "admin", false, false));
    ASSERT_TRUE(SaveAccount("example.com", odbc, oi, "admin", false, false));
    EXPECT_EQ(list.MailingListFile.Str(), "example.com\\Sales2.txt;owner@example.com");
    EXPECT_EQ(Get("example.com/Sales2.txt"), "ann@example.com\r\n");
    EXPECT_FALSE(Has("example.com/sales.txt"));
    EXPECT_EQ(room.ResourceOrganizersFile.Str(), "example.com\\room2.txt");
    EXPECT_EQ(Get("example.com/room2.txt"), "bob@example.com\r\n");
    EXPECT_EQ(odbc.MailingListFile.Str(), "example.com\\db.txt");  // a database list keeps its file
    EXPECT_TRUE(Has("example.com/db.txt"));
    // An organizers field follows the member file's rule: its file is the
    // text before ";", and what follows stays.
    TUserSetting hall = MakeRecord(aaResource, "hall");
    hall.ResourceOrganizersFile = "example.com\\hall.txt;kept";
    int32_t hi = -1;
    ASSERT_TRUE(SaveAccount("example.com", hall, hi, "admin", false, false));
    Put("example.com/hall.txt", "cy@example.com\r\n");
    hall.Alias = "hall2";
    ASSERT_TRUE(SaveAccount("example.com", hall, hi, "admin", false, false));
    EXPECT_EQ(hall.ResourceOrganizersFile.Str(), "example.com\\hall2.txt;kept");
    EXPECT_EQ(Get("example.com/hall2.txt"), "cy@example.com\r\n");
    EXPECT_FALSE(Has("example.com/hall.txt"));
    TUserSetting stored;
    ASSERT_EQ(ReadAccountRecordAt("example.com", stored, li), 4);
    EXPECT_EQ(stored.MailingListFile.Str(), "example.com\\Sales2.txt;owner@example.com");
}

TEST_F(EnumerationTest, AUsersSaveTendsItsMailboxFiles) {
    MailSettings().DisableAccountCache = 1;
    TUserSetting john = MakeUser("john");
    john.Properties.Respond = rOnce;
    john.ValidityReportDays_InactiveFor = 30u << 16;
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.com", john, index, "admin", false, false));
    EXPECT_TRUE(Has("mail/example.com/john/active.dat"));
    Put("mail/example.com/john/respond.dat", "x");
    ASSERT_TRUE(SaveAccount("example.com", john, index, "admin", false, false));
    EXPECT_TRUE(Has("mail/example.com/john/respond.dat"));  // still responding
    john.Properties.Respond = rNone;
    ASSERT_TRUE(SaveAccount("example.com", john, index, "admin", false, false));
    EXPECT_FALSE(Has("mail/example.com/john/respond.dat"));
}

// Only a change of the password of an existing account restarts its age,
// and only while passwords expire.
TEST_F(EnumerationTest, AChangedPasswordRestartsThePasswordAge) {
    MailSettings().DisableAccountCache = 1;
    MailSettings().PasswordExpiry = 1;
    const std::string file = "mail/example.com/john/passchg.dat";
    TUserSetting john = MakeUser("john", "old");
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount("example.com", john, index, "admin", false, false));
    EXPECT_FALSE(Has(file));  // a creation
    ASSERT_TRUE(SaveAccount("example.com", john, index, "admin", false, false));
    EXPECT_FALSE(Has(file));  // the same password
    john.Password = "new";
    ASSERT_TRUE(SaveAccount("example.com", john, index, "admin", false, false));
    ASSERT_TRUE(Has(file));
    // A forced change is ended by the next change of the password.
    ASSERT_TRUE(SetFileDateByName(InsideDir + "\\mail\\example.com\\john\\passchg.dat",
                                  ForcedPasswordChangeFileDate, false));
    john.Password = "newer";
    ASSERT_TRUE(SaveAccount("example.com", john, index, "admin", false, false));
    EXPECT_NE(FileAgeByName(InsideDir + "\\mail\\example.com\\john\\passchg.dat", false),
              ForcedPasswordChangeFileDate);
    std::filesystem::remove(P(file));
    MailSettings().PasswordExpiry = 0;
    john.Password = "newest";
    ASSERT_TRUE(SaveAccount("example.com", john, index, "admin", false, false));
    EXPECT_FALSE(Has(file));
}

TEST_F(EnumerationTest, EveryCacheSeesASave) {
    testing::TJournalInstall journal;
    Put("example.com/users.cfg", StoredRecords({MakeUser("john")}));
    CreateAccountListCache();
    CreateSimpleAccountCache();
    for (const bool listCache : {true, false}) {
        SCOPED_TRACE(listCache);
        MailSettings().DisableAccountCache = listCache ? 0 : 1;
        const std::string name = listCache ? "listed" : "simple";
        EXPECT_EQ(Look("john@example.com"), "john");
        EXPECT_EQ(Look(name + "@example.com"), "-");
        int32_t index = -1;
        TUserSetting added = MakeUser(name);
        ASSERT_TRUE(SaveAccount("example.com", added, index, "admin", false, false));
        EXPECT_EQ(Look(name + "@example.com"), name);
        TUserSetting renamed = added;
        renamed.Alias = name + "2";
        ASSERT_TRUE(SaveAccount("example.com", renamed, index, "admin", false, false));
        EXPECT_EQ(Look(name + "@example.com"), "-");
        EXPECT_EQ(Look(name + "2@example.com"), name + "2");
    }
}

TEST_F(EnumerationTest, SavingByAddressRewritesTheAccountOrAppends) {
    TUserSetting r = MakeUser("john;jd");
    EXPECT_FALSE(SaveAccountByAddress("", r, "admin"));
    ASSERT_TRUE(SaveAccountByAddress("jd@Example.com", r, "admin"));
    r.Alias = "john;jd;johnny";
    ASSERT_TRUE(SaveAccountByAddress("JD@example.com", r, "admin"));
    TUserSetting other = MakeUser("mary");
    ASSERT_TRUE(SaveAccountByAddress("mary@example.com", other, "admin"));
    EXPECT_EQ(Walk("example.com", 0, 0, false), "john;jd;johnny#0/1 mary#1/1 ");
}

} // namespace
} // namespace corvane
