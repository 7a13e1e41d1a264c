// Account lookup: an address to the account that receives it, through the
// caches, the record files or the provider, following postmaster aliases,
// alias groups, alias domains and the unknown-user forward on request.
#include "accounts/AccountLookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "AccountsJournal.h"
#include "AccountsTestSupport.h"
#include "accounts/AccountEnumeration.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainConfig.h"
#include "accounts/SimpleAccountCache.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "platform/FileOpenHook.h"
#include "runtime/DBPlugin.h"

namespace corvane {
namespace {

using testing::MakeRecord;
using testing::MakeUser;
using testing::StoredRecords;

TDomainConfig Record(uint8_t Type, const std::string& Target = {}) {
    TDomainConfig c;
    std::memset(&c, 0, sizeof c);
    c.DomainType = Type;
    c.DomainTo_old = Target;
    return c;
}

class LookupTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        // example.com and member.com form an alias group, example.com first.
        InstallDomains({"example.com", "alias.com", "member.com", "loop-a.com", "loop-b.com", "self.com"}, {},
                       {{0, 2}});
        TDomainConfig main = Record(dtStandard);
        main.Administrator.PostMaster = "postmaster; Abuse";
        main.Administrator.AdminEmail = "john@example.com";
        main.Administrator.UnknownUsersForward = uutForward;
        main.Administrator.UnknownUsersForwardTo = "desk@member.com;other@example.com";
        PutDomain("example.com", main);
        PutDomain("alias.com", Record(dtAlias, "example.com"));
        PutDomain("member.com", Record(dtStandard));
        PutDomain("loop-a.com", Record(dtAlias, "loop-b.com"));
        PutDomain("loop-b.com", Record(dtAlias, "loop-a.com"));
        PutDomain("self.com", Record(dtAlias, "self.com"));
        Put("groups.dat", "[staff]\nann\nbob\n");
        TUserSetting john = MakeUser("john;JD", "pw");
        john.MailBoxPath = "example.com\\john";
        Put("example.com/users.cfg", StoredRecords({john, MakeRecord(aaGroup, "[staff]")}));
        Put("member.com/users.cfg", StoredRecords({MakeUser("mary"), MakeUser("desk")}));
    }
    void TearDown() override {
        FiniAccountCaches();
        AccountsTest::TearDown();
    }
    void PutDomain(const std::string& Name, TDomainConfig C) {
        ScrambleConfigRecord(&C, sizeof C, 0);
        Put(Name + "/domain.cfg", std::string(reinterpret_cast<const char*>(&C), sizeof C));
    }
    // "alias list@domain out (index)", or "-" when not found.
    std::string Look(const std::string& Address, bool Follow = true, bool ForwardUnknown = false) {
        auto r = std::make_unique<TUserSetting>();
        std::string domain = "untouched";
        if (!LookupAccount(Address, *r, Follow, &domain, ForwardUnknown)) {
            EXPECT_EQ(domain, "untouched");
            return "-";
        }
        return r->Alias.Str() + "@" + domain + " (" + std::to_string(r->TrueDomainIndex) + ")";
    }
};

TEST_F(LookupTest, AddressesFindTheirAccounts) {
    const struct {
        const char* Address;
        bool Follow, ForwardUnknown;
        const char* Expected;
    } cases[] = {
        {"john@example.com", false, false, "john;JD@example.com (1)"},
        {"\"Jd\" <JD@Example.COM>", false, false, "john;JD@example.com (1)"},
        {"bob@example.com", false, false, "[staff]@example.com (1)"},
        {"john@unknown.org", true, true, "-"},
        {"@example.com", true, true, "-"},
        {"", true, true, "-"},
        {"abuse@example.com", false, false, "-"},
        {"ABUSE@example.com", true, false, "john;JD@example.com (1)"},
        {"abuse@example.com", false, true, "john;JD@example.com (1)"},
        // Alias group: the other member's accounts, only with Follow.
        {"mary@example.com", true, false, "mary@member.com (3)"},
        {"mary@example.com", false, false, "-"},
        {"john@member.com", true, false, "-"},  // only the primary's members are tried
        // Alias domains lead to their target.
        {"jd@alias.com", true, false, "john;JD@example.com (1)"},
        {"jd@alias.com", false, false, "-"},
        {"x@self.com", true, true, "-"},
        // The unknown-user forward: the forward's first address.
        {"nobody@example.com", false, true, "desk@member.com (3)"},
        {"nobody@example.com", true, false, "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(Look(c.Address, c.Follow, c.ForwardUnknown), c.Expected) << c.Address;
    EXPECT_EQ(Look(std::string(250, 'a') + "@example.com"), "-");
    EXPECT_EQ(Look("john@" + std::string(300, 'e') + ".com"), "-");
}

TEST_F(LookupTest, SubAddressesAreCutOnlyWithASeparator) {
    EXPECT_EQ(Look("john+news@example.com"), "-");
    MailSettings().SubAddressSeparator = '+';
    EXPECT_EQ(Look("john+news@example.com"), "john;JD@example.com (1)");
    EXPECT_EQ(Look("+news@example.com"), "-");
    // Nothing left of the local part: the unknown-user forward still answers.
    EXPECT_EQ(Look("+news@example.com", false, true), "desk@member.com (3)");
    EXPECT_EQ(Look("+@example.com", true, true), "desk@member.com (3)");
    // ... and an empty entry of the postmaster list does not claim it.
    TDomainConfig main = Record(dtStandard);
    main.Administrator.PostMaster = "postmaster;;";
    main.Administrator.AdminEmail = "john@example.com";
    main.Administrator.UnknownUsersForward = uutForward;
    main.Administrator.UnknownUsersForwardTo = "desk@member.com";
    PutDomain("example.com", main);
    EXPECT_EQ(Look("+news@example.com", true, true), "desk@member.com (3)");
    EXPECT_EQ(Look("postmaster+news@example.com", true, true), "john;JD@example.com (1)");
}

// A local part that is all sub-address names no account on any road, not
// even one whose alias list has an empty entry or a bare wildcard.
TEST_F(LookupTest, AnEmptyLocalPartFindsNoAccount) {
    MailSettings().SubAddressSeparator = '+';
    Put("member.com/users.cfg", StoredRecords({MakeUser("mary;;"), MakeUser("*"), MakeUser("desk")}));
    enum { NoCache, Simple, List };
    for (int road : {NoCache, Simple, List}) {
        SCOPED_TRACE(road);
        FiniAccountCaches();
        if (road == Simple) CreateSimpleAccountCache();
        if (road == List) CreateAccountListCache();
        EXPECT_EQ(Look("+news@member.com"), "-");
        EXPECT_EQ(Look("+news@example.com", true, true), "desk@member.com (3)");
        EXPECT_EQ(Look("mary+news@member.com"), "mary;;@member.com (3)");
    }
}

// Windows-1252 letters fold alike on every road: the record files, the
// simple cache and the account list cache.
TEST_F(LookupTest, NonAsciiAliasesAreFoundAlikeWithAndWithoutTheCaches) {
    Put("member.com/users.cfg", StoredRecords({MakeUser("mary"), MakeUser("J\xD6RG;\x8A\xC9" "F")}));
    enum { NoCache, Simple, List };
    for (int road : {NoCache, Simple, List}) {
        SCOPED_TRACE(road);
        FiniAccountCaches();
        if (road == Simple) CreateSimpleAccountCache();
        if (road == List) CreateAccountListCache();
        for (const char* address : {"J\xD6RG@member.com", "j\xF6rg@member.com", "J\xF6Rg@member.com",
                                    "\x9A\xE9" "f@member.com"})
            EXPECT_EQ(Look(address), "J\xD6RG;\x8A\xC9" "F@member.com (3)") << address;
        EXPECT_EQ(Look("jorg@member.com"), "-");
    }
}

namespace {
// Opens of member.com's users.cfg; from the second on, the file is saved
// anew with its records in the other order, as a save between two reads
// would leave it.
int RecordOpens = 0;
std::string SwappedRecords, SwappedPath;
int SwapOnSecondOpen(const char* OsPath, bool) {
    const std::string path(OsPath);
    if (path.size() < 20 || path.compare(path.size() - 20, 20, "member.com/users.cfg") != 0) return 0;
    if (++RecordOpens >= 2) std::ofstream(SwappedPath, std::ios::binary) << SwappedRecords;
    return 0;
}
// Opens of a domain's domain.cfg raise, as a failing disk layer would.
int RaiseOnDomainRecord(const char* OsPath, bool) {
    if (std::string_view(OsPath).ends_with("/domain.cfg")) throw std::runtime_error("disk gone");
    return 0;
}
// Opens of member.com's users.cfg publish a table with member.com first,
// as a domain change while the records are read would.
int MoveMemberFirstOnRecordOpen(const char* OsPath, bool) {
    if (!std::string_view(OsPath).ends_with("/member.com/users.cfg")) return 0;
    TDomainTableSource source;
    for (const char* name : {"member.com", "example.com", "alias.com"}) {
        TDomainTableEntry e{};
        e.Name = name;
        source.Entries.push_back(e);
    }
    source.AliasGroupOfDomain.assign(source.Entries.size(), -1);
    InstallDomainTable(std::move(source));
    return 0;
}
struct THookGuard {
    explicit THookGuard(TOpenHook Hook) { SetOpenHookForTesting(Hook); }
    ~THookGuard() { SetOpenHookForTesting(nullptr); }
};
} // namespace

// The index and the record of a match come from one read of users.cfg: a
// save in between cannot hand back another account's record.
TEST_F(LookupTest, TheFoundRecordIsTheOneThatMatched) {
    SwappedRecords = StoredRecords({MakeUser("desk"), MakeUser("mary")});
    SwappedPath = P("member.com/users.cfg");
    RecordOpens = 0;
    THookGuard hook(SwapOnSecondOpen);
    EXPECT_EQ(Look("mary@member.com"), "mary@member.com (3)");
    EXPECT_EQ(RecordOpens, 1);
    EXPECT_EQ(Look("mary@member.com"), "mary@member.com (3)");  // now the second record
}

// The domain index of a found account is read once its record is found: a
// table published while the records are read gives the index its domain
// has there, not the one it had before.
TEST_F(LookupTest, TheDomainIndexIsTheOneOfTheTableWhenTheRecordIsFound) {
    THookGuard hook(MoveMemberFirstOnRecordOpen);
    EXPECT_EQ(Look("mary@member.com", /*Follow=*/false), "mary@member.com (1)");
}

// Loading the domain record for the all-domain scan may raise: the lookup
// logs it and answers not found.
TEST_F(LookupTest, AnExceptionLoadingTheDomainRecordIsLogged) {
    MailSettings().LookupInAllDomains = 1;
    THookGuard hook(RaiseOnDomainRecord);
    for (bool follow : {false, true}) {
        testing::TLogCapture::Clear();
        bool found = true;
        EXPECT_NO_THROW(found = LookupAccount("nobody@example.com", *std::make_unique<TUserSetting>(), follow,
                                              nullptr, false));
        EXPECT_FALSE(found);
        EXPECT_NE(testing::TLogCapture::Joined().find("disk gone"), std::string::npos)
            << testing::TLogCapture::Joined();
    }
    EXPECT_EQ(Look("john@example.com", false), "john;JD@example.com (1)");  // records need no domain record
}

// Two alias domains naming each other used to be followed without end.
TEST_F(LookupTest, AliasDomainsThatNameEachOtherEndTheLookup) {
    EXPECT_EQ(Look("x@loop-a.com", true, true), "-");
    EXPECT_NE(testing::TLogCapture::Joined().find("loop-b.com leads back to loop-a.com"), std::string::npos)
        << testing::TLogCapture::Joined();
    Put("loop-a.com/users.cfg", StoredRecords({MakeUser("x")}));
    EXPECT_EQ(Look("x@loop-b.com"), "x@loop-a.com (4)");
}

TEST_F(LookupTest, EveryDomainIsScannedWhenAskedToAndRecordsAreUsed) {
    MailSettings().LookupInAllDomains = 1;
    EXPECT_EQ(Look("mary@example.com", false), "mary@member.com (3)");
    EXPECT_EQ(Look("nobody@example.com", false), "-");
    MailSettings().AccountStorageMode = 2;  // the scan is a record-file matter
    EXPECT_EQ(Look("mary@example.com", false), "-");
}

TEST_F(LookupTest, KindsAndPathsOfFoundAccounts) {
    auto r = std::make_unique<TUserSetting>();
    EXPECT_TRUE(AccountExists("jd@example.com"));
    EXPECT_FALSE(AccountExists("nobody@example.com"));
    EXPECT_TRUE(IsAccountOfType("bob@example.com", *r, aaGroup));
    EXPECT_FALSE(IsAccountOfType("john@example.com", *r, aaGroup));
    EXPECT_EQ(r->Alias.Str(), "john;JD");  // the found record either way
    EXPECT_EQ(r->Password.Str(), "pw");
    std::string text;
    GetCanonicalAddress("JD@alias.com", "", text);
    EXPECT_EQ(text, "john@example.com");
    GetCanonicalAddress("Someone <nobody@example.com>", "", text);
    EXPECT_EQ(text, "nobody@example.com");
    GetMailboxPathOfAddress("jd@example.com", false, text);
    EXPECT_EQ(text, MailSettings().MailRoot.Str() + "example.com\\john\\");
    GetMailboxPathOfAddress("jd@example.com", true, text);
    EXPECT_EQ(text, "example.com\\john");
    GetMailboxPathOfAddress("bob@example.com", true, text);
    EXPECT_EQ(text, "");
    GetMailboxPathOfAddress("nobody@example.com", false, text);
    EXPECT_EQ(text, "");
    // The alias group keeps an account's folder under the domain that holds it.
    EXPECT_EQ(FindAccountDomainInAliasGroup("example.com", "mary@example.com"), "member.com");
    EXPECT_EQ(FindAccountDomainInAliasGroup("member.com", "mary@member.com"), "member.com");
    AddressToMailboxPath("mary@example.com", true, text);
    EXPECT_EQ(text, "member.com\\mary\\");
}

TEST_F(LookupTest, AHeldDomainIsNeverReadFromItsRecords) {
    CreateAccountListCache();
    CreateSimpleAccountCache();
    EXPECT_EQ(Look("john@example.com"), "john;JD@example.com (1)");
    // Written behind the cache's back: a held domain does not see it ...
    Put("example.com/users.cfg", StoredRecords({MakeUser("john;JD"), MakeUser("late")}));
    EXPECT_EQ(Look("late@example.com"), "-");
    // ... until the domain's stamp moves.
    AccountNotification()->AccountChanged("example.com", "late", accAdded);
    EXPECT_EQ(Look("late@example.com"), "late@example.com (1)");
    // Without the caches the records answer at once.
    Put("member.com/users.cfg", StoredRecords({MakeUser("mary"), MakeUser("desk"), MakeUser("new")}));
    MailSettings().DisableAccountCache = 1;
    EXPECT_EQ(Look("new@member.com"), "new@member.com (3)");
}

TEST_F(LookupTest, RecordsFoundOnDiskAreKeptInTheSimpleCacheUntilTheStampMoves) {
    CreateSimpleAccountCache();
    EXPECT_EQ(Look("mary@member.com"), "mary@member.com (3)");
    Put("member.com/users.cfg", StoredRecords({MakeUser("desk")}));
    EXPECT_EQ(Look("mary@member.com"), "mary@member.com (3)");  // from memory
    AccountNotification()->AccountChanged("member.com", "mary", AccDeleted);
    EXPECT_EQ(Look("mary@member.com"), "-");
}

// A thread that saves an account while it keeps one reading of each domain's
// stamp finds the saved record at its next lookup, whichever cache held the
// old one.
TEST_F(LookupTest, AnAccountSavedInsideAStampScopeIsFoundAsSaved) {
    const struct {
        const char* Cache;
        void (*Create)();
    } cases[] = {{"account list cache", CreateAccountListCache}, {"simple account cache", CreateSimpleAccountCache}};
    for (const auto& c : cases) {
        Put("member.com/users.cfg", StoredRecords({MakeUser("mary"), MakeUser("desk")}));
        c.Create();
        {
            TDomainStampScope scope;
            EXPECT_EQ(Look("mary@member.com"), "mary@member.com (3)") << c.Cache;  // now held in memory
            TUserSetting mary = MakeUser("mary;Mia");
            int32_t index = 0;
            ASSERT_TRUE(SaveAccount("member.com", mary, index, "admin", false, false)) << c.Cache;
            EXPECT_EQ(Look("mary@member.com"), "mary;Mia@member.com (3)") << c.Cache;
        }
        FiniAccountCaches();
    }
}

TEST_F(LookupTest, DomainRecordsComeFromTheListCacheWhenItExists) {
    TDomainConfig config;
    ASSERT_TRUE(LoadDomainConfig("member.com", config, nullptr, true));
    CreateAccountListCache();
    TDomainConfig changed = Record(dtStandard);
    changed.Description = "changed";
    const int32_t stamp = AccountNotification()->GetDomainLastModified("member.com");
    ASSERT_TRUE(LoadDomainConfig("member.com", config, nullptr, true));  // builds the domain
    PutDomain("member.com", changed);
    ASSERT_TRUE(SetFileDateByName(InsideDir + "\\member.com\\domain.cfg", stamp, false));
    ASSERT_TRUE(LoadDomainConfig("member.com", config, nullptr, true));
    EXPECT_EQ(config.Description.Str(), "");  // the cached record
    ASSERT_TRUE(LoadDomainConfig("member.com", config, nullptr, false));
    EXPECT_EQ(config.Description.Str(), "changed");
    AccountNotification()->DomainChanged("member.com", stamp);
    ASSERT_TRUE(LoadDomainConfig("member.com", config, nullptr, true));
    EXPECT_EQ(config.Description.Str(), "changed");
    EXPECT_FALSE(LoadDomainConfig("unknown.org", config, nullptr, true));
    EXPECT_EQ(GetAccountListDomain(AccountListCache(), "unknown.org", true), nullptr);
}

TEST_F(LookupTest, TheProviderAnswersWithStorageModeTwo) {
    const std::string saved = GetInstallPath();
    std::filesystem::create_directories(P("inst"));
    std::filesystem::copy_file(CORVANE_ACCOUNTS_DBPLUGIN, P("inst/db.so"));
    SetInstallPath(InsideDir + "\\inst\\");
    MailSettings().AccountStorageMode = 2;
    EXPECT_EQ(Look("john@example.com"), "-");  // not the record files
    int32_t index = -1;
    TUserSetting r = MakeUser("Pat;p2");
    ASSERT_TRUE(WriteAccountRecord("example.com", r, index));
    EXPECT_EQ(Look("P2@example.com"), "Pat;p2@example.com (1)");
    UnloadDBPlugin();
    SetInstallPath(saved);
    EXPECT_EQ(Look("p2@example.com"), "-");  // no provider: nothing found
}


// Bare is the bare address the split starts from: the delivery run takes it
// as a recipient's dedupe key in place of a second ExtractEmailAddress, so
// it must match that, into buffers that held a longer address before.
TEST(SplitEmailAddress, GivesTheBareAddressItSplit) {
    const struct {
        const char *Address, *Mailbox, *Domain;
    } cases[] = {
        {"John <John.Smith@Example.COM>", "John.Smith", "example.com"},
        {"<a@B@c.>", "a", "b@c"},
        {" x@Y.example ", " x", "y.example "},
        {"no-at-sign", "no-at-sign", ""},
    };
    std::string mailbox(40, '#'), domain(40, '#'), bare(40, '#');
    for (const auto& c : cases) {
        SplitEmailAddress(c.Address, mailbox, domain, /*NoDefaultDomain=*/true, bare);
        EXPECT_EQ(mailbox, c.Mailbox) << c.Address;
        EXPECT_EQ(domain, c.Domain) << c.Address;
        EXPECT_EQ(bare, ExtractEmailAddress(c.Address)) << c.Address;
        std::string m, d;
        SplitEmailAddress(c.Address, m, d, /*NoDefaultDomain=*/true);
        EXPECT_EQ(m, mailbox) << c.Address;
        EXPECT_EQ(d, domain) << c.Address;
    }
}

} // namespace
} // namespace corvane
