// Service access: the access table of every service for an account and its
// domain, the allowed-user lists, expiry, and every refusal of
// CheckLoginAllowed with its log line.
#include "accounts/ServiceAccess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "AccountsJournal.h"
#include "AccountsTestSupport.h"
#include "accounts/AccountListCache.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "lib/FileUnit.h"
#include "platform/DateTime.h"

namespace corvane {
namespace {

using testing::MakeUser;
using testing::TLogCapture;

// Starts from zeroed bytes because the record is later written to disk as raw memory. The polarity
// differs by field: GW, IM and the OtherAccess bits let a service through when set, while the
// Flags bits, left at zero here, refuse one.
TDomainConfig OpenDomain() {
    TDomainConfig c;
    std::memset(&c, 0, sizeof c);
    c.Administrator.IM = 1;
    c.Administrator.GW = 1;
    c.OtherAccess = 0xFF;
    return c;
}

// Sets up one domain with a record, example.com, and one without, nofile.com, plus an account that
// the tests copy and then change for the case at hand.
class ServiceAccessTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com", "nofile.com"});
        PutDomain(OpenDomain());
        Account = MakeUser("john", "pw");
        Account.MailBoxPath = "example.com\\john";
        // Counted from one: 1 means entry 0 of the installed table, example.com. Zero means no
        // domain.
        Account.TrueDomainIndex = 1;
        Account.AccountType = atIMAPPOP3;
        TmailStructure& s = MailSettings();
        // Limits and expiry start switched off, so a test sees their effect only after turning
        // them on itself.
        s.IPRestrictionEnabled = 0;
        s.ApplyDomainLimits = 0;
        s.CheckDomainExpiry = 0;
        s.PerformanceLogLevel = 0;
        // Empties the allowed-user lists through member pointers. An entry left in one would
        // override a refusal that a test expects.
        for (auto list : {&TmailStructure::IMUserList, &TmailStructure::GroupWareUserList,
                          &TmailStructure::FTPUserList, &TmailStructure::VoIPUserList,
                          &TmailStructure::SyncMLUserList, &TmailStructure::AntiVirusUserList,
                          &TmailStructure::ActiveSyncUserList, &TmailStructure::WebDAVUserList,
                          &TmailStructure::SMSUserList, &TmailStructure::ArchiveUserList,
                          &TmailStructure::ConferencingUserList})
            s.*list = std::string();
    }
    // Takes the record by value because the scrambling works in place: the caller's copy stays
    // plain and can still be handed directly to CheckDomainServiceAccess.
    void PutDomain(TDomainConfig C) {
        ScrambleConfigRecord(&C, sizeof C, 0);
        Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&C), sizeof C));
    }
    TUserSetting Account;
};

// Runs each row twice, once with the domain record passed in memory and once with the same record
// read back from domain.cfg, and expects the same answer from both.
TEST_F(ServiceAccessTest, AccessTableByServiceAccountAndDomain) {
    struct TCase {
        uint8_t Service;
        std::function<void(TUserSetting&)> Account;
        std::function<void(TDomainConfig&)> Domain;
        bool Expected;
    };
    // A generic lambda, so the same object fits both the account and the domain column.
    auto none = [](auto&) {};
    // A row changes at most one side, so a refusal can be traced to the account or to the domain.
    // For service 7, account bit 32 refuses, and so does a domain whose OtherAccess is 0xFF & ~32
    // = 223, which lacks that bit. Service 11 is the reverse on the account side: bit 1 has to be
    // set to grant it.
    const TCase cases[] = {
        {3, none, none, true},
        {3, [](TUserSetting& u) { u.Properties.ServicesAccess = 8; }, none, false},
        {3, none, [](TDomainConfig& d) { d.Administrator.IM = 0; }, false},
        {5, [](TUserSetting& u) { u.Properties.ServicesAccess = 64; }, none, false},
        {5, none, [](TDomainConfig& d) { d.Administrator.GW = 0; }, false},
        {7, [](TUserSetting& u) { u.OtherAccess = 32; }, none, false},
        {7, none, [](TDomainConfig& d) { d.OtherAccess = 0xFF & ~32; }, false},
        {8, [](TUserSetting& u) { u.OtherAccess = 2; }, none, false},
        {10, none, none, true},
        {10, [](TUserSetting& u) { u.AccountType = atPOP3; }, none, false},
        {11, none, none, false},  // the anti-virus bit must be set
        {11, [](TUserSetting& u) { u.OtherAccess = 1; }, none, true},
        {12, [](TUserSetting& u) { u.AccountType = atPOP3; }, none, false},
        {12, [](TUserSetting& u) { u.OtherAccess = 8; }, none, false},
        {13, [](TUserSetting& u) { u.OtherAccess = 64; }, none, false},
        {14, none, [](TDomainConfig& d) { d.OtherAccess = 0; }, false},
        {15, none, none, true},
        {15, none, [](TDomainConfig& d) { d.Flags = 1; }, false},
        {15, [](TUserSetting& u) { u.AccountType = atPOP3; }, none, false},
        {16, none, [](TDomainConfig& d) { d.Flags = 2; }, false},
        {17, [](TUserSetting& u) { u.OtherAccess = 128; }, none, false},
        {18, none, none, true},
        {18, [](TUserSetting& u) { u.UserFlags = 4; }, none, false},
        {18, none, [](TDomainConfig& d) { d.Flags = 4; }, false},
        {0, none, none, false},  // codes outside the table: the domain never passes
        {9, none, none, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Service));
        // Fresh copies for each row, so that a change made by one row does not leak into the next.
        TUserSetting u = Account;
        TDomainConfig d = OpenDomain();
        c.Account(u);
        c.Domain(d);
        EXPECT_EQ(CheckDomainServiceAccess(&u, "example.com", c.Service, &d), c.Expected);
        // Has to come before the second check, which gets no record and depends on the file.
        PutDomain(d);
        EXPECT_EQ(CheckAccountServiceAccess(u, "example.com", c.Service), c.Expected);
    }
    // Without a record only the domain part counts.
    TDomainConfig d = OpenDomain();
    EXPECT_TRUE(CheckDomainServiceAccess(nullptr, "example.com", 12, &d));
}

// The check of the account's own domain answers as the check by the name
// the table holds at its TrueDomainIndex - 1, on the file road and through
// the account list cache: for a domain given in other letters than its first
// entry, one without a record (the cache serves it a zero record), a name
// the local test cuts at its "@" to a domain that is not local (no record on
// either road), an index outside the table, and either part refusing.
TEST_F(ServiceAccessTest, OwnDomainCheckAnswersAsTheCheckByTheDomainsName) {
    InstallDomains({"example.com", "nofile.com", "EXAMPLE.com", "desk@nowhere.org"});
    struct TCase {
        int32_t TrueDomainIndex;
        uint16_t ServicesAccess;  // 64 refuses the groupware
        uint8_t DomainGW;
        bool Expected;
        bool ExpectedCached;
    };
    // Index 2 is nofile.com, where the two roads differ: without a cache the missing record lets
    // the account through, while the cached zero record has GW 0 and refuses. Index 3 is
    // EXAMPLE.com, which follows example.com's record, so GW 0 refuses there on both roads.
    // Indexes 0 and 9 name no domain, so GW 0 in the file has no effect and only the account's bit
    // 64 refuses.
    const TCase cases[] = {
        {1, 0, 1, true, true},   {1, 64, 1, false, false}, {1, 0, 0, false, false}, {3, 0, 1, true, true},
        {3, 0, 0, false, false}, {2, 0, 1, true, false},   {2, 64, 1, false, false}, {0, 0, 0, true, true},
        {0, 64, 1, false, false}, {9, 0, 0, true, true},   {4, 0, 1, true, true},    {4, 64, 1, false, false},
    };
    // Declared outside both loops so the stamps keep rising from the uncached pass into the cached
    // one. Twelve rows in two passes with a step of 2 run from 2 to 48 seconds. The step is 2
    // because DOS times count in two-second units.
    int32_t second = 0;
    for (const bool cached : {false, true}) {
        // Drops any cache first, so the first pass really reads the file and the second starts
        // with an empty cache.
        FiniAccountCaches();
        if (cached) CreateAccountListCache();
        for (const TCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << "cached " << cached << ", index " << c.TrueDomainIndex << ", access "
                                              << c.ServicesAccess << ", GW " << int(c.DomainGW));
            TDomainConfig d = OpenDomain();
            d.Administrator.GW = c.DomainGW;
            PutDomain(d);
            // A stamp of its own for every record: the cache follows the file by it.
            second += 2;
            ASSERT_TRUE(SetFileDateByName(InsideDir + "\\example.com\\domain.cfg",
                                          testing::DosStamp(2021, 6, 15, 12, second / 60, second % 60), false));
            TUserSetting u = Account;
            u.TrueDomainIndex = c.TrueDomainIndex;
            u.Properties.ServicesAccess = c.ServicesAccess;
            const bool expected = cached ? c.ExpectedCached : c.Expected;
            // The two calls must agree with each other as well as with the table. For index 0 this
            // asks for the name at -1, which is outside the table.
            EXPECT_EQ(CheckAccountServiceAccess(u, GetDomainName(c.TrueDomainIndex - 1), 5), expected);
            EXPECT_EQ(CheckOwnDomainServiceAccess(u, 5), expected);
        }
    }
    // Leaves no account list cache behind for the tests that follow.
    FiniAccountCaches();
}

// The POP3-only account type is what refuses service 12 here; the domain itself allows it.
TEST_F(ServiceAccessTest, AllowedUserListsOverrideARefusal) {
    TUserSetting u = Account;
    u.AccountType = atPOP3;
    TDomainConfig d = OpenDomain();
    EXPECT_FALSE(CheckDomainServiceAccess(&u, "example.com", 12, &d));
    // The account is listed second, so the match has to look past the first entry of the
    // semicolon-separated list.
    MailSettings().ActiveSyncUserList = std::string("mary@example.com;john@example.com");
    EXPECT_TRUE(CheckDomainServiceAccess(&u, "example.com", 12, &d));
    MailSettings().ActiveSyncUserList = std::string("mary@example.com");
    EXPECT_FALSE(CheckDomainServiceAccess(&u, "example.com", 12, &d));
}

// A domain without a record once let every account through, whatever the
// account's own bits said.
TEST_F(ServiceAccessTest, WithoutADomainRecordTheAccountsRefusalStands) {
    TUserSetting u = Account;
    u.Properties.ServicesAccess = 64;
    // No index, an empty name and a null record together leave the domain with no say, so the
    // refusal can come only from the account's bit 64.
    u.TrueDomainIndex = 0;
    EXPECT_FALSE(CheckDomainServiceAccess(&u, "", 5, nullptr));
    EXPECT_FALSE(CheckAccountServiceAccess(u, "nofile.com", 5));
    u.Properties.ServicesAccess = 0;
    EXPECT_TRUE(CheckAccountServiceAccess(u, "nofile.com", 5));
}

TEST_F(ServiceAccessTest, LoginRefusalsAreLoggedWithTheirReason) {
    struct TCase {
        uint8_t Service;
        std::function<void(TUserSetting&)> Change;
        std::function<void()> Settings;
        const char* Line;  // nullptr: allowed
    };
    auto none = [](auto&) {};
    auto nothing = [] {};
    // The Settings column is not undone between rows, so the row that turns on ApplyDomainLimits
    // stands last. The expiry text puts the month first: EncodeDate(2001, 2, 3) appears as
    // 2/3/2001. An account valid until tomorrow still passes, and service 6 passes even with all
    // eight low access bits set.
    const TCase cases[] = {
        {1, none, nothing, nullptr},
        {1, [](TUserSetting& u) { u.AccountDisabled = usDisabledReceive; }, nothing,
         "john@example.com could not login because account is disabled"},
        {1, [](TUserSetting& u) { u.AccountValid = 1; u.AccountValidTill = EncodeDate(2001, 2, 3); }, nothing,
         "john@example.com could not login because account expired (account expired on 2/3/2001)"},
        {1, [](TUserSetting& u) { u.AccountValid = 1; u.AccountValidTill = Date() + 1; }, nothing, nullptr},
        {0, [](TUserSetting& u) { u.Properties.ServicesAccess = 2; }, nothing,
         "john@example.com could not login because of SMTP access mode"},
        {2, [](TUserSetting& u) { u.Properties.ServicesAccess = 4; }, nothing,
         "john@example.com could not login because of POP/IMAP access mode"},
        {1, [](TUserSetting& u) { u.AccountType = atIMAP; }, nothing,
         "john@example.com could not login because account is IMAP only"},
        {2, [](TUserSetting& u) { u.AccountType = atPOP3; }, nothing,
         "john@example.com could not login because account is POP3 only"},
        {4, [](TUserSetting& u) { u.Properties.ServicesAccess = 16; }, nothing,
         "john@example.com could not login because account has not access rights to Webclient"},
        {5, [](TUserSetting& u) { u.Properties.ServicesAccess = 64; }, nothing,
         "john@example.com could not login to GroupWare because of access mode"},
        {18, [](TUserSetting& u) { u.UserFlags = 4; }, nothing,
         "john@example.com could not login to Conferencing because of access mode"},
        {11, none, nothing, nullptr},  // never checked at login
        {6, [](TUserSetting& u) { u.Properties.ServicesAccess = 0xFF; }, nothing, nullptr},
        {1, none, [] { MailSettings().ApplyDomainLimits = 1; }, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line ? c.Line : "allowed");
        TUserSetting u = Account;
        c.Change(u);
        c.Settings();
        // Cleared for each row, so the exact comparison below sees the output of this login alone.
        TLogCapture::Clear();
        // A null Line doubles as the expected result: no log line means the login is allowed.
        EXPECT_EQ(CheckLoginAllowed(u, c.Service, "example.com", "10.1.2.3"), c.Line == nullptr);
        if (c.Line)
            EXPECT_EQ(TLogCapture::Joined(), std::string("10.1.2.3: ") + c.Line + "\n");
        else
            EXPECT_EQ(TLogCapture::Joined(), "");
    }
    // The domain switches.
    TDomainConfig d = OpenDomain();
    // The record is both disabled and expired. The two settings below choose which of these is
    // looked at, so a single file serves both checks.
    d.Administrator.DisableAllUsers = 1;
    d.Expires = 1;
    d.ExpiresOn = EncodeDate(2001, 1, 1);
    PutDomain(d);
    MailSettings().ApplyDomainLimits = 1;
    TLogCapture::Clear();
    EXPECT_FALSE(CheckLoginAllowed(Account, 1, "example.com", "ip"));
    EXPECT_EQ(TLogCapture::Joined(), "ip: john@example.com could not login because login to this domain is disabled\n");
    // Turned off so that the disabled switch no longer answers first and the expiry check is the
    // one to refuse.
    MailSettings().ApplyDomainLimits = 0;
    MailSettings().CheckDomainExpiry = 1;
    EXPECT_FALSE(CheckLoginAllowed(Account, 1, "example.com", "ip"));
    // A search rather than an exact match, because the log was not cleared and still holds the
    // line of the previous refusal.
    EXPECT_NE(TLogCapture::Joined().find("could not login because domain expired"), std::string::npos);
    // Records that are not users pass whatever they hold.
    TUserSetting list = testing::MakeRecord(aaMailingList, "list");
    // The same bits would refuse a user record several services.
    list.Properties.ServicesAccess = 0xFF;
    EXPECT_TRUE(CheckLoginAllowed(list, 1, "example.com", "ip"));
}

// The folder is made as a side effect of a successful check. Its place comes from MailBoxPath,
// example.com\john, below the mail folder.
TEST_F(ServiceAccessTest, AllowedLoginMakesTheMailboxFolder) {
    EXPECT_FALSE(Has("mail/example.com/john"));
    EXPECT_TRUE(CheckLoginAllowed(Account, 2, "example.com", "ip"));
    EXPECT_TRUE(Has("mail/example.com/john"));
}

TEST_F(ServiceAccessTest, InactivityCountsOnlyWithAnActiveFile) {
    TUserSetting u = Account;
    // The limit sits in the upper 16 bits of the combined field: 30 << 16 is 1966080, which leaves
    // the lower half at zero.
    u.ValidityReportDays_InactiveFor = 30u << 16;
    std::string reason;
    // With no active.dat there is no date to count from, so the account passes and the reason
    // stays empty.
    EXPECT_TRUE(AccountExpiryCheck(u, reason));
    EXPECT_EQ(reason, "");
    Put("mail/example.com/john/active.dat", "");
    // The file's write time is what counts as the last activity. Set 24 * 40 = 960 hours back, it
    // gives 40 days against the limit of 30.
    std::filesystem::last_write_time(P("mail/example.com/john/active.dat"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 40));
    EXPECT_FALSE(AccountExpiryCheck(u, reason));
    // rfind with position 0 tests for a prefix, so further text may follow the two day counts.
    EXPECT_EQ(reason.rfind("account inactive for 40 days, limit 30 days", 0), 0u) << reason;
    std::string name;
    ServiceAccessName(5, name);
    EXPECT_EQ(name, "GroupWare");
    // The string still holds "GroupWare" at this point, so an unnamed code has to clear it rather
    // than leave it alone. Code 200 checks the same for a value far beyond the named ones.
    ServiceAccessName(9, name);
    EXPECT_EQ(name, "");
    ServiceAccessName(200, name);
    EXPECT_EQ(name, "");
}

} // namespace
} // namespace corvane
