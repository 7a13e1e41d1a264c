// domain.cfg and the answers drawn from it: loading (short files, subdomains,
// alias targets and chains), disk quotas with diskquot.dat, expiry and the
// domain-alias relations.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "AccountsTestSupport.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountLookup.h"
#include "accounts/DomainConfig.h"
#include "platform/DateTime.h"

namespace corvane {
namespace {

using testing::AccountsTest;
using testing::CheckLayout;
using testing::TLayoutRow;

// The rows follow the stored record byte by byte: each field begins where the one before it ends.
// Administrator at 128 with 770 bytes ends at 898, where Expires starts, and its own members are
// checked again inside that span. The last row ends at 1443 + 1024 = 2467. Moving or widening a
// field shifts those after it and makes existing domain.cfg files read wrongly.
TEST(StoredLayouts, EveryDomainRecordFieldSitsAtItsFileOffset) {
    using TRecord = TDomainConfig;
    const std::vector<TLayoutRow<TRecord>> rows = {
    LAYOUT_ROW(Description, 0, 57),
    LAYOUT_ROW(DiskQuota, 57, 4),
    LAYOUT_ROW(OtherAccess, 61, 1),
    LAYOUT_ROW(AccountNumber, 62, 2),
    LAYOUT_ROW(DomainType, 64, 1),
    LAYOUT_ROW(DomainTo_old, 65, 63),
    LAYOUT_ROW(Administrator, 128, 770),
    LAYOUT_ROW(Administrator.PostMaster, 128, 256),
    LAYOUT_ROW(Administrator.AdminEmail, 384, 256),
    LAYOUT_ROW(Administrator.UnknownUsersForward, 640, 1),
    LAYOUT_ROW(Administrator.UnknownUsersForwardTo, 641, 234),
    LAYOUT_ROW(Administrator.VerifyType, 875, 1),
    LAYOUT_ROW(Administrator.IM, 876, 1),
    LAYOUT_ROW(Administrator.GW, 877, 1),
    LAYOUT_ROW(Administrator.CR, 878, 1),
    LAYOUT_ROW(Administrator.AS_, 879, 1),
    LAYOUT_ROW(Administrator.DisableAllUsers, 880, 1),
    LAYOUT_ROW(Administrator.UserMailbox, 881, 4),
    LAYOUT_ROW(Administrator.UserMB, 885, 4),
    LAYOUT_ROW(Administrator.UserNumber, 889, 4),
    LAYOUT_ROW(Administrator.UserMsg, 893, 4),
    LAYOUT_ROW(Administrator.InfoToAdmin, 897, 1),
    LAYOUT_ROW(Expires, 898, 1),
    LAYOUT_ROW(ExpiresOn, 899, 8),
    LAYOUT_ROW(NotifyExpire, 907, 1),
    LAYOUT_ROW(NotifyBeforeExpires, 908, 4),
    LAYOUT_ROW(DeleteExpires, 912, 1),
    LAYOUT_ROW(HostName, 913, 128),
    LAYOUT_ROW(FolderPath, 1041, 128),
    LAYOUT_ROW(VolumeLimit, 1169, 4),
    LAYOUT_ROW(NumberLimit, 1173, 4),
    LAYOUT_ROW(Flags, 1177, 2),
    LAYOUT_ROW(ZaroviPassword, 1179, 256),
    LAYOUT_ROW(EditCounter, 1435, 8),
    LAYOUT_ROW(Domainto_Long, 1443, 1024),
    };
    CheckLayout(rows);
}

// Gives a record whose bytes are all zero, whatever its constructors set. The tests compare whole
// records with memcmp, so a stray byte in a field nobody looks at would count as a difference.
std::unique_ptr<TDomainConfig> NewConfig() {
    auto c = std::make_unique<TDomainConfig>();
    std::memset(c.get(), 0, sizeof *c);
    return c;
}

class DomainConfigTest : public AccountsTest {
protected:
    // Writes a record the way the loader expects to find it on disk. Size cuts the file short for
    // the tests of short files and must not exceed the record, since the bytes come straight from
    // the copy.
    void PutConfig(const std::string& Domain, const TDomainConfig& Config, size_t Size = DomainConfigSize) {
        TDomainConfig copy = Config;
        // The scramble works in place, so it is done on the copy and the caller can go on changing
        // its plain record. It covers the full record before the cut, which makes a short file the
        // exact beginning of a full one.
        ScrambleConfigRecord(&copy, DomainConfigSize, 0);
        Put(Domain + "/domain.cfg", std::string(reinterpret_cast<const char*>(&copy), Size));
    }
    // Only the long target field is filled; DomainTo_old stays empty. strncpy pads the rest of the
    // field with zeros, but a target of 1024 characters or more would be stored without a
    // terminator.
    void PutAlias(const std::string& Domain, const std::string& Target) {
        auto c = NewConfig();
        c->DomainType = dtAlias;
        std::strncpy(c->Domainto_Long, Target.c_str(), sizeof c->Domainto_Long);
        PutConfig(Domain, *c);
    }
    // Static because the folder size source is a plain function with no access to the fixture
    // object. It keeps its value from one test to the next, so a test sets it before asking for a
    // quota.
    static int64_t UsedBytes;
    // Stands in for measuring a folder: it ignores which folder is asked for and reports
    // UsedBytes, so quota tests need no files of that size.
    static bool SizeOf(std::string_view, int64_t& Bytes) {
        Bytes = UsedBytes;
        return true;
    }
    void TearDown() override {
        // The process's source (the folder-size cache's) serves the tests after.
        SetFolderSizeSource(SavedSource);
        AccountsTest::TearDown();
    }
    // Taken while the fixture object is built, thus before any test body can install its own
    // source; TearDown puts this one back.
    TFolderSizeSource SavedSource = GetFolderSizeSource();
};
int64_t DomainConfigTest::UsedBytes = 0;

TEST_F(DomainConfigTest, ShortAndEmptyFilesLoadWithTheRestZero) {
    auto c = NewConfig();
    c->Description = "Short";
    c->DiskQuota = 500;
    // AdminEmail starts at offset 384, so the cut file holds nothing of it, while Description (0
    // to 56) and DiskQuota (57 to 60) lie wholly inside the 100 bytes.
    c->Administrator.AdminEmail = "admin@example.com";  // beyond the first 100 bytes
    PutConfig("short.com", *c, 100);
    Put("empty.com/domain.cfg", "");
    auto read = NewConfig();
    // The record is filled with a non-zero pattern so that any byte the loader leaves untouched
    // shows up. A short or empty file must still overwrite the whole record.
    std::memset(read.get(), 0xEE, sizeof *read);
    ASSERT_TRUE(LoadDomainConfig("SHORT.com", *read, nullptr, false));
    EXPECT_EQ(read->Description.Str(), "Short");
    // The unary plus hands the macro a value. EXPECT_EQ takes its arguments by reference, and this
    // four-byte field sits at the unaligned offset 57.
    EXPECT_EQ(+read->DiskQuota, 500u);
    EXPECT_EQ(read->Administrator.AdminEmail.Str(), "");
    ASSERT_TRUE(LoadDomainConfig("empty.com", *read, nullptr, false));
    const auto zero = NewConfig();
    EXPECT_EQ(std::memcmp(read.get(), zero.get(), sizeof *read), 0);
    // A failed load returns false and also clears the record. LoadFinalDomainConfig's result for
    // an alias with a lost target depends on those zeros.
    std::memset(read.get(), 0xEE, sizeof *read);
    EXPECT_FALSE(LoadDomainConfig("missing.com", *read, nullptr, false));
    EXPECT_EQ(std::memcmp(read.get(), zero.get(), sizeof *read), 0);
    // These names are refused for their form. The third one leads back to the existing short.com
    // folder, so its failure cannot be put down to a missing file.
    for (const char* unsafe : {"..", "../short.com", "short.com\\..\\short.com", "c:short.com"})
        EXPECT_FALSE(LoadDomainConfig(unsafe, *read, nullptr, false)) << unsafe;
}

TEST_F(DomainConfigTest, SubdomainsReadTheirTargetAndAliasesReportTheirOwnTarget) {
    Put("subdomains.dat", "*.example.com=example.com\n*.alias.org=alias.org\n");
    InstallDomains({"example.com", "alias.org"}, {}, {}, /*Subdomains=*/true);
    auto c = NewConfig();
    c->Description = "Main";
    PutConfig("example.com", *c);
    PutAlias("alias.org", "example.com");
    auto read = NewConfig();
    std::string target;
    ASSERT_TRUE(LoadDomainConfig("mail.example.com", *read, &target, false));
    EXPECT_EQ(read->Description.Str(), "Main");
    EXPECT_EQ(target, "example.com");
    // Both loads expect the same target, so the string is emptied in between; otherwise the second
    // check could pass on what the first load left there.
    target.clear();
    // The name matches the rule for alias.org, whose record is itself an alias of example.com. The
    // caller gets example.com, the end of both steps, and not the alias.org that the subdomain
    // rule names.
    ASSERT_TRUE(LoadDomainConfig("www.alias.org", *read, &target, false));
    EXPECT_EQ(target, "example.com");  // the alias's own target wins over the subdomain's
    EXPECT_EQ(ResolveDomainAlias("alias.org"), "example.com");
    // An empty answer covers both a standard domain and one without a file, so the result alone
    // does not tell a caller which of the two it has.
    EXPECT_EQ(ResolveDomainAlias("example.com"), "");
    EXPECT_EQ(ResolveDomainAlias("missing.net"), "");
}

// The shared loader reads what LoadDomainConfig reads, on the file road and
// through the account list cache: a short file with the rest zero, a mapped
// subdomain's target, other letters; nothing for a missing or unsafe name.
TEST_F(DomainConfigTest, TheSharedRecordIsTheRecordLoadDomainConfigReads) {
    Put("subdomains.dat", "*.example.com=example.com\n");
    InstallDomains({"example.com", "short.com"}, {}, {}, /*Subdomains=*/true);
    auto c = NewConfig();
    c->Description = "Main";
    c->Administrator.AdminEmail = "admin@example.com";
    PutConfig("example.com", *c);
    // The same record is reused with AdminEmail still set. The file is cut at 100 bytes, so the
    // empty AdminEmail checked for short.com below proves that the missing part was zeroed.
    c->Description = "Short";
    PutConfig("short.com", *c, 100);
    for (const bool cached : {false, true}) {
        // Dropping the caches at the start of each round makes the first round run without one and
        // the second begin with a new, empty one.
        FiniAccountCaches();
        if (cached) CreateAccountListCache();
        for (const char* domain : {"example.com", "EXAMPLE.com", "mail.example.com", "short.com", "missing.com", "..",
                                   "c:short.com"}) {
            SCOPED_TRACE(::testing::Message() << "cached " << cached << ", " << domain);
            auto loaded = NewConfig();
            // LoadDomainConfig gives the reference answer. The shared loader must agree with it
            // both on whether the domain is found and on each byte of the record.
            const bool found = LoadDomainConfig(domain, *loaded, nullptr, true);
            const std::shared_ptr<const TDomainConfig> shared = LoadSharedDomainConfig(domain);
            // An ASSERT, because the comparison below dereferences shared as soon as found is
            // true.
            ASSERT_EQ(shared != nullptr, found);
            if (found) {
                EXPECT_EQ(std::memcmp(shared.get(), loaded.get(), sizeof *loaded), 0);
            }
        }
        EXPECT_EQ(LoadSharedDomainConfig("mail.example.com")->Description.Str(), "Main");
        EXPECT_EQ(LoadSharedDomainConfig("short.com")->Administrator.AdminEmail.Str(), "");
    }
    // The cache made in the second round must not outlive the test, or later tests would run with
    // it.
    FiniAccountCaches();
}

TEST(DomainTarget, LongTargetWinsAndIsBoundedByItsField) {
    auto c = NewConfig();
    c->DomainTo_old = "old.example";
    EXPECT_EQ(GetDomainTo(*c), "old.example");
    std::strcpy(c->Domainto_Long, "long.example");
    EXPECT_EQ(GetDomainTo(*c), "long.example");
    // With all 1024 bytes used there is no terminating zero, so the reader has to stop at the end
    // of the field instead of running on into whatever follows the record.
    std::memset(c->Domainto_Long, 'x', sizeof c->Domainto_Long);  // no terminator
    EXPECT_EQ(GetDomainTo(*c), std::string(1024, 'x'));
    // The field is 63 bytes: one for the length and 62 for characters. A stored length of 250 must
    // therefore be held to 62. Zeroing the first byte of the long target makes it count as empty,
    // although its other 1023 bytes are still set, so the old field is the one read.
    c->DomainTo_old.Len = 250;  // beyond its 62 characters
    c->Domainto_Long[0] = 0;
    EXPECT_EQ(GetDomainTo(*c).size(), 62u);
}

TEST_F(DomainConfigTest, AliasChainsEndAtAStandardDomainOrFailOnALoop) {
    PutAlias("a.com", "b.com");
    PutAlias("b.com", "c.com");
    auto c = NewConfig();
    c->Description = "End";
    PutConfig("c.com", *c);
    // x.com and y.com point at each other, so following the chain never meets a standard domain;
    // the loader has to notice this and return false.
    PutAlias("x.com", "y.com");
    PutAlias("y.com", "x.com");
    PutAlias("lost.com", "nowhere.com");
    auto read = NewConfig();
    ASSERT_TRUE(LoadFinalDomainConfig("a.com", *read));
    EXPECT_EQ(read->Description.Str(), "End");
    EXPECT_FALSE(LoadFinalDomainConfig("x.com", *read));
    // The result depends on the first record. lost.com has a file, so the call succeeds even
    // though its target has none, and the caller receives a zeroed record. missing.com already
    // fails at the first step and gives false.
    EXPECT_TRUE(LoadFinalDomainConfig("lost.com", *read));
    EXPECT_EQ(+read->DomainType, dtStandard);  // the failed load left zeros
    EXPECT_FALSE(LoadFinalDomainConfig("missing.com", *read));
}

TEST_F(DomainConfigTest, KeyedListsTakeTheFirstLineForTheKeyOrAll) {
    // Lines are tried from the top, and "*" matches any key. other.com finds its own line first
    // and gets 7; d.com meets "*=100" before "D.com=500" and gets 100. A line for one domain
    // therefore has an effect only above the "*" line.
    Put("diskquot.dat", "# quotas\r\nother.com=7\r\n*=100\r\nD.com=500\r\nbad.com=x\r\n");
    // A second list without a "*" line, so that lookups can reach the value that is no number, the
    // padded value and the key that is not listed.
    Put("keys.dat", "Bad.com=x // none\nspaced.com= 42 \n");
    const std::string quotas = I("diskquot.dat");
    EXPECT_EQ(ReadKeyedNumber(quotas, "other.com"), 7);
    EXPECT_EQ(ReadKeyedNumber(quotas, "d.com"), 100);  // "*=" comes first
    // Text that is no number reads as 0, the same answer as for a missing file. ReadKeyedValue
    // still returns the text itself, with the comment cut off.
    EXPECT_EQ(ReadKeyedNumber(I("keys.dat"), "BAD.com"), 0);
    EXPECT_EQ(ReadKeyedValue(I("keys.dat"), "bad.com"), "x");
    EXPECT_EQ(ReadKeyedNumber(I("keys.dat"), "spaced.com"), 42);
    EXPECT_EQ(ReadKeyedValue(I("keys.dat"), "unknown.com"), "");
    EXPECT_EQ(ReadKeyedNumber(I("missing.dat"), "d.com"), 0);
}

TEST_F(DomainConfigTest, DiskQuotaHoldsWhileTheKilobytesUsedAreBelowIt) {
    InstallDomains({"example.com", "free.com"});
    auto c = NewConfig();
    c->DiskQuota = 1000;
    PutConfig("example.com", *c);
    Put("diskquot.dat", "free.com=0\n");
    SetFolderSizeSource(SizeOf);
    // The quota is in kilobytes and the usage in bytes: 1000 * 1024 = 1024000. One byte less is
    // still below the quota, exactly 1024000 no longer is. The low 32 bits of 5 << 32 are all
    // zero, so a plain cut to 32 bits would report an overfull domain as using nothing.
    struct Case {
        const char* Domain;
        int64_t Used;
        bool Below;
        uint32_t Reported;
    } cases[] = {
        {"example.com", 1023999, true, 1023999},
        {"example.com", 1024000, false, 1024000},
        {"example.com", int64_t(5) << 32, false, 0xFFFFFFFFu},  // clamped, not cut to the low bits
        {"free.com", int64_t(1) << 40, true, 0},                // no quota: not even measured
        {"", int64_t(1) << 40, true, 0},
    };
    for (const Case& q : cases) {
        SCOPED_TRACE(q.Domain + std::to_string(q.Used));
        UsedBytes = q.Used;
        // Starts at zero in each round, so the 0 expected for domains without a quota means only
        // that no usage was reported.
        uint32_t used = 0;
        EXPECT_EQ(CheckDomainDiskQuota(q.Domain, nullptr, &used), q.Below);
        EXPECT_EQ(used, q.Reported);
    }
    // A record handed in replaces the stored one: the same 1024000 bytes that reached the stored
    // quota of 1000 are below the given 2000.
    auto given = NewConfig();
    given->DiskQuota = 2000;
    UsedBytes = 1024000;
    EXPECT_TRUE(CheckDomainDiskQuota("example.com", given.get()));
    // With the file rewritten, free.com falls under "*" and gets one kilobyte, far less than the
    // 1024000 bytes still set in UsedBytes. The new line counts at the very next call.
    Put("diskquot.dat", "*=1\n");
    EXPECT_FALSE(CheckDomainDiskQuota("free.com"));
}

TEST_F(DomainConfigTest, EnabledAndValidReadTheRecordOrItsPrimary) {
    // The first name installed is the primary domain, whose record answers for domains that are
    // not known.
    InstallDomains({"primary.com", "open.com", "old.com", "new.com"});
    auto c = NewConfig();
    c->Administrator.DisableAllUsers = 1;
    c->Administrator.AdminEmail = " admin@primary.com";
    PutConfig("primary.com", *c);
    PutConfig("open.com", *NewConfig());
    // One record serves two domains: it is written for old.com with yesterday's date, then changed
    // to today's and written for new.com. PutConfig works on a copy, so the first file is
    // unaffected.
    c = NewConfig();
    c->Expires = 1;
    c->ExpiresOn = Date() - 1;
    c->Administrator.AdminEmail = "   ";
    PutConfig("old.com", *c);
    c->ExpiresOn = Date();  // expires at the end of today
    PutConfig("new.com", *c);
    EXPECT_FALSE(IsDomainEnabled("primary.com"));
    EXPECT_FALSE(IsDomainEnabled("unknown.org"));  // an unknown domain reads the primary's record
    EXPECT_TRUE(IsDomainEnabled("open.com"));
    EXPECT_FALSE(IsDomainValid("old.com"));
    EXPECT_TRUE(IsDomainValid("new.com"));
    // unknown.org is valid for the same reason that it is disabled: it reads the record of
    // primary.com, where Expires is zero.
    EXPECT_TRUE(IsDomainValid("unknown.org"));
    // The address comes back as stored, leading space included, but one made of blanks alone is
    // returned as empty.
    EXPECT_EQ(GetDomainAdminEmail("primary.com"), " admin@primary.com");
    EXPECT_EQ(GetDomainAdminEmail("old.com"), "");
    EXPECT_EQ(GetDomainFolderPath("missing.org"), "");
}

TEST_F(DomainConfigTest, RelationsCollectEveryDomainPointingAtATarget) {
    InstallDomains({"main.com", "a.com", "b.com", "c.com", "d.com"});
    PutConfig("main.com", *NewConfig());
    PutAlias("a.com", "main.com");
    PutAlias("b.com", "a.com");
    PutAlias("c.com", "d.com");
    PutAlias("d.com", "c.com");  // a loop
    // The first line names one host and ends up among the sources of main.com; the wildcard line
    // names no single domain and is left out.
    Put("subdomains.dat", "www.main.com = main.com\n*.main.com=main.com\n");
    TDomainAliasRelationCache cache;
    // Indirect aliases count as well: b.com points at a.com, which points at main.com. The target
    // may be asked for in other letters.
    EXPECT_EQ(cache.GetSourceDomains("MAIN.com"), "a.com\r\nb.com\r\nwww.main.com");
    // In the loop c.com and d.com each lead to the other. The search ends, and the domain asked
    // about is not listed as its own source.
    EXPECT_EQ(cache.GetSourceDomains("c.com"), "d.com");
    EXPECT_EQ(cache.GetSourceDomains("b.com"), "");
    // Changing a domain's file does not reach relations that are already loaded. Until Invalidate
    // is called, the cache answers from the earlier state, so code that edits aliases has to call
    // it.
    PutAlias("b.com", "c.com");
    EXPECT_EQ(cache.GetSourceDomains("c.com"), "d.com");  // loaded once
    cache.Invalidate();
    EXPECT_EQ(cache.GetSourceDomains("c.com"), "b.com\r\nd.com");
}

TEST_F(DomainConfigTest, AccountAliasesListEveryAliasAtEveryRelatedDomain) {
    // The domains are taken from last to first, and for each one the aliases in their given order.
    // That puts the account's own domain, passed last, at the front.
    EXPECT_EQ(JoinAccountAliases({"john", "sales"}, {"a.com", "d.com"}),
              "john@d.com;sales@d.com;john@a.com;sales@a.com");
    EXPECT_EQ(JoinAccountAliases({}, {"d.com"}), "");
    Put("groups.dat", "[team]\nx\ny\n");
    // No control service runs here: the account's own domain alone.
    EXPECT_EQ(TDomainAliasRelationCache::GetAllAccountAliases(" john ; [team];", "d.com"),
              "john@d.com;x@d.com;y@d.com");
    InstallDomains({"d.com"});
    TUserSetting user = testing::MakeUser("john;jd");
    // TrueDomainIndex counts from one, unlike the domain table: 1 stands for d.com, which is at
    // table index 0.
    user.TrueDomainIndex = 1;
    EXPECT_EQ(TDomainAliasRelationCache::GetAllAccountAliases(user), "john@d.com;jd@d.com");
}

TEST_F(DomainConfigTest, StoredDomainFixtureReadsBackEveryField) {
    // The dump goes to disk as it is, without PutConfig. Tests that write through PutConfig could
    // still pass if scrambling and loading changed together; this one pins the stored bytes
    // themselves.
    Put("example.com/domain.cfg", testing::ParseHexDump(testing::ReadTestData("domain.cfg.hex")));
    auto config = std::make_unique<TDomainConfig>();
    ASSERT_TRUE(LoadDomainConfig("example.com", *config, nullptr, false));
    EXPECT_EQ(config->Description.Str(), "Example domain");
    EXPECT_EQ(+config->DiskQuota, 1000u);
    EXPECT_EQ(+config->DomainType, dtAlias);
    EXPECT_EQ(config->DomainTo_old.Str(), "old.example");
    EXPECT_EQ(config->Administrator.AdminEmail.Str(), "admin@example.com");
    EXPECT_EQ(+config->Administrator.DisableAllUsers, 1);
    EXPECT_EQ(+config->Administrator.UserMailbox, 51200u);
    EXPECT_EQ(+config->Expires, 1);
    // The fraction .25 is exact in binary, so a plain equality check is enough here.
    EXPECT_EQ(+config->ExpiresOn, 46000.25);
    EXPECT_EQ(config->FolderPath.Str(), "d:\\domains\\example");
    EXPECT_EQ(+config->Flags, 5);
    EXPECT_EQ(+config->EditCounter, int64_t(1) << 40);
    // Both target fields are filled in the fixture, and the long one wins over old.example.
    EXPECT_EQ(GetDomainTo(*config), "target.example");
}

// A moved account's paths: only those that begin with the old domain's
// folder, compared exactly, take the new domain.
TEST_F(DomainConfigTest, MovedAccountsRebaseOnlyPathsInTheOldDomainsFolder) {
    InstallDomains({"d.test", "e.test", "D.test"});
    // Only a leading folder counts, and letter case matters, so "D.TEST" is not the folder of
    // "d.test". Equal domains change nothing, nor do new names that would leave the domain
    // folders. A change in the sub-list alone is enough for true, as the mailing list row shows. A
    // group's sub-list comes back with a closing ";", the mailing list's without one.
    const struct {
        uint8_t Kind;
        const char* From;
        const char* To;
        const char* Path;      // MailBoxPath of users, else the kind's first file
        const char* SubList;   // lists only
        bool Changed;
        const char* PathAfter;
        const char* SubListAfter;
    } cases[] = {
        {aaUser, "d.test", "e.test", "d.test\\john\\", "", true, "e.test\\john\\", ""},
        {aaUser, "d.test", "e.test", "mail\\d.test\\john\\", "", false, "mail\\d.test\\john\\", ""},
        {aaUser, "d.test", "e.test", "D.TEST\\john\\", "", false, "D.TEST\\john\\", ""},
        {aaUser, "d.test", "D.test", "d.test\\john\\", "", true, "D.test\\john\\", ""},
        {aaUser, "d.test", "d.test", "d.test\\john\\", "", false, "d.test\\john\\", ""},
        {aaGroup, "d.test", "e.test", "d.test\\m.txt", "d.test\\s.txt", true, "e.test\\m.txt", "e.test\\s.txt;"},
        {aaMailingList, "d.test", "e.test", "x\\m.txt", "d.test\\a;x\\d.test\\b", true, "x\\m.txt",
         "e.test\\a;x\\d.test\\b"},
        {aaCatalog, "d.test", "e.test", "d.test\\cat.dat", "", true, "e.test\\cat.dat", ""},
        {aaExecutable, "d.test", "e.test", "", "", false, "", ""},
        {aaUser, "d.test", "..", "d.test\\john\\", "", false, "d.test\\john\\", ""},
        {aaUser, "d.test", "e.test\\..\\..", "d.test\\john\\", "", false, "d.test\\john\\", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Path) + " " + c.From + "->" + c.To);
        TUserSetting r = testing::MakeRecord(c.Kind, "john");
        // Captures the record by reference, so it reads the path as it stands after the rebase,
        // from the field that this kind of account uses.
        auto path = [&]() -> std::string {
            if (c.Kind == aaUser) return r.MailBoxPath.Str();
            if (c.Kind == aaCatalog) return r.CatalogFile.Str();
            if (c.Kind == aaExecutable) return std::string();
            return r.MailingListFile.Str();
        };
        if (c.Kind == aaUser) r.MailBoxPath = c.Path;
        if (c.Kind == aaCatalog) r.CatalogFile = c.Path;
        if (c.Kind == aaGroup || c.Kind == aaMailingList) {
            r.MailingListFile = c.Path;
            r.SubListFile = c.SubList;
        }
        // With false as the last argument only the record is changed, and no files are needed. The
        // next test passes true and checks the disk as well.
        EXPECT_EQ(RebaseAccountPaths(r, c.From, c.To, false), c.Changed);
        EXPECT_EQ(path(), c.PathAfter);
        if (c.Kind == aaGroup || c.Kind == aaMailingList) {
            EXPECT_EQ(r.SubListFile.Str(), c.SubListAfter);
        }
    }
}

TEST_F(DomainConfigTest, AMovedAccountIsSavedInItsNewDomainWithItsFilesMoved) {
    InstallDomains({"d.test", "e.test"});
    Put("d.test/staff.txt", "ann@d.test\r\n");
    // The new domain begins without accounts, so the one looked up at the end can only have come
    // from the rebase.
    Put("e.test/users.cfg", "");
    TUserSetting group = testing::MakeRecord(aaGroup, "staff;team");
    group.MailingListFile = "d.test\\staff.txt";
    // With true the call does three things: it rewrites the path in the record, moves the member
    // file and saves the account in e.test. The text of the file is left alone, so the member in
    // it keeps the old domain.
    ASSERT_TRUE(RebaseAccountPaths(group, "d.test", "e.test", true));
    EXPECT_EQ(Get("e.test/staff.txt"), "ann@d.test\r\n");
    EXPECT_FALSE(Has("d.test/staff.txt"));
    auto found = std::make_unique<TUserSetting>();
    // Looks the account up by its second alias, which shows that the whole alias list was saved
    // and not just the first name.
    ASSERT_TRUE(LookupAccount("team@e.test", *found, false, nullptr, false));
    EXPECT_EQ(found->MailingListFile.Str(), "e.test\\staff.txt");
}

} // namespace
} // namespace corvane
