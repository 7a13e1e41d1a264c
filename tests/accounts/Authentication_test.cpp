// Authentication: login names to candidate accounts, every method against
// answers computed apart from the server's digest code, the AuthModes, the
// master password, the local password prefix, domain binding, alias groups,
// directory logins through the login driver, the delay and the log.
#include "accounts/Authentication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountUnit.h"
#include "accounts/DirectoryLogin.h"
#include "accounts/LoginPolicy.h"
#include "accounts/ServiceAccess.h"
#include "accounts/SimpleAccountCache.h"
#include "net/DigestUnit.h"
#include "platform/Modules.h"
#include "runtime/DBPlugin.h"
#include "platform/SysUtils.h"

namespace corvane {
namespace {

using testing::MakeUser;
using testing::StoredRecords;

struct TResponseRow {
    const char* Account;
    const char* Secret;
    uint8_t Method;
    const char* Response;
    const char* Challenge;
};

// Computed by data/auth_responses.py with Python's hashlib and hmac.
const TResponseRow Responses[] = {
#include "data/AuthResponses.inc"
};

// Lines of the authentication and directory logs.
using TLines = testing::TLinesCapture<struct TAuthLogTag>;

std::vector<uint32_t>& Delays() {
    static std::vector<uint32_t> d;
    return d;
}
void RecordDelay(uint32_t Ms) { Delays().push_back(Ms); }

// A directory that accepts one bind name with one password, and, like real
// directories, an empty password as an anonymous bind. Like a C client
// library it reads the password up to its first NUL.
struct TFakeDirectory {
    static std::atomic<int32_t>& Binds() {
        static std::atomic<int32_t> n{0};
        return n;
    }
    static std::string& LastHost() {
        static std::string h;
        return h;
    }
};
class TFakeDriver : public TDirectoryLoginDriver {
public:
    bool Connect(std::string_view Host, uint16_t Port, bool) override {
        TFakeDirectory::LastHost() = std::string(Host) + ":" + std::to_string(Port);
        return true;
    }
    int32_t SimpleBind(std::string_view Name, std::string_view Password) override {
        ++TFakeDirectory::Binds();
        const std::string_view seen(Password.data(), strnlen(Password.data(), Password.size()));
        if (seen.empty()) return 0;
        return Name == "dir@example.com" && seen == "dirpass" ? 0 : 49;
    }
    bool BindNTLM(std::string_view, std::string_view, std::string_view) override { return false; }
    void Unbind() override {}
    std::string ErrorText(int32_t Code) override { return Code == 49 ? "Invalid credentials" : "?"; }
};
std::unique_ptr<TDirectoryLoginDriver> MakeFakeDriver() { return std::make_unique<TFakeDriver>(); }

class AuthenticationTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        // example.com and member.com form an alias group, example.com first;
        // example.com and bound.com have bind lists.
        InstallDomains({"example.com", "other.com", "bound.com", "member.com"}, {true, false, true, false},
                       {{0, 3}});
        Put("example.com/bind.dat", "10.0.0.1\n");
        Put("bound.com/bind.dat", "10.0.0.5\n");
        Put("example.com/users.cfg", StoredRecords({User("john", "Secret1"), User("anyone", "stored", amAny),
                                                    User("mixed", "MiXed", amStandardCaseInsensitive),
                                                    User("dir", "dirpass", amAD), User("shared", "a-pass"),
                                                    User("tim", "tanstaaftanstaaf")}));
        Put("other.com/users.cfg", StoredRecords({User("shared", "b-pass", amStandard, "other.com")}));
        Put("bound.com/users.cfg", StoredRecords({User("shared", "a-pass", amStandard, "bound.com")}));
        Put("member.com/users.cfg", StoredRecords({User("mary", "m-pass", amStandard, "member.com")}));
        TmailStructure& s = MailSettings();
        s.MasterPasswordEnabled = 0;
        s.MasterPassword = std::string();
        s.LocalPasswordPrefix = std::string();
        s.FullAddressLogin = 0;
        s.AlternativeAtSigns = 0;
        s.IgnoreIPDomainBinding = 0;
        s.LoginPolicyEnabled = 0;
        s.LoginPolicyAttempts = 0;
        s.AuthLogMode = 0;
        s.DisableAccountCache = 0;
        Delays().clear();
        TLines::Clear();
        TFakeDirectory::Binds() = 0;
        SetLoginDelayHookForTesting(RecordDelay);
        SetAuthLogHook(TLines::Hook);
        SetDirectoryLogHook(TLines::Hook);
        SetDirectoryLoginFactory(MakeFakeDriver);
    }
    void TearDown() override {
        SetDirectoryLoginFactory(nullptr);
        SetAuthLogHook(nullptr);
        SetDirectoryLogHook(nullptr);
        SetLoginDelayHookForTesting(nullptr);
        FiniAccountCaches();
        AccountsTest::TearDown();
    }
    static TUserSetting User(const std::string& Name, const std::string& Password, uint8_t Mode = amStandard,
                             const std::string& Domain = "example.com") {
        TUserSetting u = MakeUser(Name, Password);
        u.MailBox = Name;
        u.MailBoxPath = Domain + "\\" + Name;
        u.AuthMode = Mode;
        return u;
    }
    // "alias@domain", or "-" when refused (the record then zero-filled).
    std::string Auth(const std::string& Name, const std::string& Password, uint8_t Method = amtPlain,
                     const std::string& Challenge = {}, const std::string& LocalIP = {}, bool Interactive = false,
                     bool NoDelay = true) {
        auto setting = std::make_unique<TUserSetting>();
        std::memset(setting.get(), 0x5A, sizeof *setting);
        std::string domain;
        if (!AuthenticateUser(Method, Name, Password, Challenge, *setting, domain, LocalIP, NoDelay, false,
                              Interactive, nullptr, -1, "test")) {
            const auto* raw = reinterpret_cast<const uint8_t*>(setting.get());
            for (size_t i = 0; i < sizeof *setting; ++i)
                if (raw[i] != 0) return "- (record not zero-filled)";
            return "-";
        }
        EXPECT_EQ(setting->TrueDomainIndex - 1, GetDomainIndex(domain, true));
        return setting->Alias.Str() + "@" + domain;
    }
    std::unique_ptr<TUserSetting> Stored(const std::string& Domain, int32_t Index) {
        auto r = std::make_unique<TUserSetting>();
        EXPECT_GT(ReadAccountRecordAt(Domain, *r, Index), Index);
        return r;
    }
};

TEST_F(AuthenticationTest, EveryMethodAgainstIndependentlyComputedAnswersByAuthMode) {
    // Which secret each account takes: its stored password, whatever for
    // amAny, and for the directory account what the directory accepts.
    const struct {
        const char* Account;
        const char* Accepted;  // nullptr: any
    } accounts[] = {{"john", "Secret1"}, {"anyone", nullptr}, {"mixed", "MiXed"}, {"dir", "dirpass"}};
    int32_t rows = 0;
    for (const auto& a : accounts) {
        for (const TResponseRow& r : Responses) {
            if (std::string(r.Account) != a.Account) continue;
            ++rows;
            SCOPED_TRACE(std::string(a.Account) + " " + r.Secret + " method " + std::to_string(r.Method));
            const bool right = !a.Accepted || std::string(r.Secret) == a.Accepted;
            EXPECT_EQ(Auth(std::string(a.Account) + "@example.com", r.Response, r.Method, r.Challenge),
                      right ? std::string(a.Account) + "@example.com" : "-");
        }
    }
    EXPECT_EQ(rows, 4 * 4 * 7);
    // The directory account asks the directory, also for a digest that
    // matched its stored copy.
    EXPECT_GT(TFakeDirectory::Binds().load(), 0);
    EXPECT_EQ(TFakeDirectory::LastHost(), "localhost:389");
}

TEST_F(AuthenticationTest, CramMD5ExampleOfTheStandardAndMethodNames) {
    EXPECT_EQ(HMACMD5("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "b913a602c7eda7a495b4e6e7334d3890");
    EXPECT_EQ(Auth("tim@example.com", "b913a602c7eda7a495b4e6e7334d3890", amtCRAMMD5,
                   "<1896.697170952@postoffice.reston.mci.net>"),
              "tim@example.com");
    EXPECT_EQ(Auth("tim@example.com", "B913A602C7EDA7A495B4E6E7334D3890", amtCRAMMD5,
                   "<1896.697170952@postoffice.reston.mci.net>"),
              "-");
    const struct {
        const char* Name;
        uint8_t Method;
    } names[] = {{"MD5", 1},        {"sha1", 5},       {"CRAM-MD5", 2}, {"digest-md5", 4},
                 {"SYNCML-MD5", 7}, {"PLAIN", 0},      {"NTLM", 0},     {"", 0},
                 {"CRAM-MD5 ", 0}};
    for (const auto& n : names) EXPECT_EQ(GetAuthMethodFromName(n.Name), n.Method) << n.Name;
}

TEST_F(AuthenticationTest, OneTimePasswordChallengesWithoutSeedOrCountRefuse) {
    const std::string right = "bfa97780d6975178";  // john, "ke1234 57"
    EXPECT_EQ(Auth("john@example.com", right, amtOTP, "ke1234 57"), "john@example.com");
    EXPECT_EQ(Auth("john@example.com", right, amtOTP, "  ke1234    57  "), "john@example.com");
    for (const char* challenge : {"", "ke1234", "ke1234 x57", "ke1234 -57", "ke1234 99999999999999999999"})
        EXPECT_EQ(Auth("john@example.com", right, amtOTP, challenge), "-") << challenge;
}

TEST_F(AuthenticationTest, LoginNamesFindTheirAccountAcrossDomainsAndBindings) {
    const struct {
        const char* Name;
        const char* Password;
        const char* LocalIP;
        const char* Expected;
    } cases[] = {
        {"shared", "a-pass", "", "shared@example.com"},     // first domain in table order
        {"shared", "b-pass", "", "shared@other.com"},       // the one whose password fits
        {"SHARED ", "b-pass", "", "shared@other.com"},      // normalised
        {"shared", "a-pass", "10.0.0.5", "shared@bound.com"},  // the bound domain first
        {"shared", "a-pass", "10.0.0.1", "shared@example.com"},
        {"john", "Secret1", "10.0.0.5", "-"},               // example.com is bound elsewhere
        {"john", "Secret1", "10.0.0.1", "john@example.com"},
        {"shared@other.com", "b-pass", "", "shared@other.com"},
        {"shared@other.com", "a-pass", "", "-"},
        {"mary@member.com", "m-pass", "", "mary@member.com"},
        {"john@nowhere.example", "Secret1", "", "-"},
        {"nobody", "x", "", "-"},
        {"", "", "", "-"},
        {"john\"", "Secret1", "", "john@example.com"},      // quotes go
        {"|john@example.com", "Secret1", "", "-"},          // no master password
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " at " + c.LocalIP);
        EXPECT_EQ(Auth(c.Name, c.Password, amtPlain, {}, c.LocalIP), c.Expected);
    }
    // Full address logins take a name without "@" in the primary domain.
    MailSettings().FullAddressLogin = 1;
    EXPECT_EQ(Auth("shared", "b-pass"), "-");
    EXPECT_EQ(Auth("shared", "a-pass", amtPlain, {}, "10.0.0.5"), "shared@example.com");
    MailSettings().FullAddressLogin = 0;
    MailSettings().IgnoreIPDomainBinding = 1;
    EXPECT_EQ(Auth("john", "Secret1", amtPlain, {}, "10.0.0.5"), "john@example.com");
}

TEST_F(AuthenticationTest, TheCachesServeTheSameAnswers) {
    CreateAccountListCache();
    CreateSimpleAccountCache();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Auth("shared", "b-pass"), "shared@other.com");
        EXPECT_EQ(Auth("shared", "a-pass", amtPlain, {}, "10.0.0.5"), "shared@bound.com");
        EXPECT_EQ(Auth("john", "wrong"), "-");
        EXPECT_EQ(Auth("john@example.com", "Secret1"), "john@example.com");
    }
}

TEST_F(AuthenticationTest, AliasGroupMembersAndBadNamesUnderInteractiveLogins) {
    // A secondary member of an alias group refuses interactive logins at once.
    EXPECT_EQ(Auth("mary@member.com", "m-pass", amtPlain, {}, {}, /*Interactive=*/true), "-");
    EXPECT_EQ(Auth("mary@member.com", "m-pass"), "mary@member.com");
    const std::string longName(300, 'a');
    for (const std::string& name : {longName, longName + "@example.com", std::string("jo\0hn", 5),
                                    std::string("john|x"), std::string("'john'@example.com")})
        EXPECT_EQ(Auth(name, "Secret1"), "-");
    MailSettings().AlternativeAtSigns = 1;
    EXPECT_EQ(Auth("john%example.com", "Secret1"), "john@example.com");
}

TEST_F(AuthenticationTest, MasterPasswordLogsInAsAFullAddressAndNeverBecomesTheAccountsPassword) {
    TmailStructure& s = MailSettings();
    s.MasterPasswordEnabled = 1;
    s.MasterPassword = std::string("Master!");
    EXPECT_EQ(Auth("|john@example.com", "Master!"), "john@example.com");
    EXPECT_EQ(Auth("|john", "Master!"), "john@example.com");
    EXPECT_EQ(Auth("|john@example.com", "Secret1"), "-");
    EXPECT_EQ(Auth("john@example.com", "Master!"), "-");
    // An account whose password is converted at its first plain login keeps
    // its own when the administrator logs in with the master password.
    EXPECT_EQ(Auth("|mixed@example.com", "Master!"), "mixed@example.com");
    auto mixed = Stored("example.com", 2);
    EXPECT_EQ(mixed->Password.Str(), "MiXed");
    EXPECT_EQ(mixed->AuthMode, amStandardCaseInsensitive);
    // Its owner's own login converts it, as always.
    EXPECT_EQ(Auth("mixed@example.com", "MIXED"), "mixed@example.com");
    mixed = Stored("example.com", 2);
    EXPECT_EQ(mixed->Password.Str(), "MIXED");
    EXPECT_EQ(mixed->AuthMode, amStandard);
    EXPECT_EQ(Auth("mixed@example.com", "MiXed"), "-");
    // A directory account: the master password is checked here and never
    // sent to the directory as the account's password.
    const std::string nonce = "<5.6@example.com>";
    EXPECT_EQ(Auth("|dir@example.com", "Master!"), "dir@example.com");
    EXPECT_EQ(Auth("|dir@example.com", HMACMD5("Master!", nonce), amtCRAMMD5, nonce), "dir@example.com");
    EXPECT_EQ(Auth("|dir@example.com", "dirpass"), "-");
    EXPECT_EQ(Auth("|dir@example.com", HMACMD5("dirpass", nonce), amtCRAMMD5, nonce), "-");
    EXPECT_EQ(TFakeDirectory::Binds().load(), 0);
    EXPECT_EQ(Stored("example.com", 3)->Password.Str(), "dirpass");
    // An unset master password lets no one in, whatever is answered.
    s.MasterPassword = std::string();
    const std::string challenge = "<3.4@example.com>";
    EXPECT_EQ(Auth("|john@example.com", ""), "-");
    EXPECT_EQ(Auth("|john@example.com", HMACMD5("", challenge), amtCRAMMD5, challenge), "-");
    EXPECT_EQ(Auth("|john@example.com", "Secret1"), "-");
}

// A log-in renews the activity marker only while the account is within its
// inactivity limit, so the services' expiry check after it still sees how
// long an idle account went unused.
TEST_F(AuthenticationTest, AnAccountIdlePastItsLimitStaysLockedAfterALogIn) {
    TUserSetting idle = User("idle", "IdlePass1");
    idle.ValidityReportDays_InactiveFor = 30u << 16;
    Put("example.com/users.cfg", StoredRecords({User("john", "Secret1"), idle}));
    const std::string marker = P("mail/example.com/idle/active.dat");
    struct TCase {
        const char* Name;
        int32_t DaysIdle;  // -1: no marker
        bool Allowed;
    } cases[] = {{"within the limit", 10, true}, {"past the limit", 100, false}, {"no marker yet", -1, true}};
    for (const TCase& c : cases) {
        std::filesystem::remove(marker);
        if (c.DaysIdle >= 0) {
            Put("mail/example.com/idle/active.dat", "");
            std::filesystem::last_write_time(
                marker, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * c.DaysIdle));
        }
        const auto before = c.DaysIdle >= 0 ? std::filesystem::last_write_time(marker)
                                            : std::filesystem::file_time_type::min();
        auto setting = std::make_unique<TUserSetting>();
        std::string domain, reason;
        ASSERT_TRUE(AuthenticateUser(amtPlain, "idle@example.com", "IdlePass1", {}, *setting, domain, {}, true,
                                     false, false, nullptr, -1, "test"))
            << c.Name;
        EXPECT_EQ(AccountExpiryCheck(*setting, reason), c.Allowed) << c.Name << ": " << reason;
        ASSERT_TRUE(std::filesystem::exists(marker)) << c.Name;
        // A refused account's marker keeps its time; an allowed one's is renewed.
        EXPECT_EQ(std::filesystem::last_write_time(marker) == before, !c.Allowed) << c.Name;
    }
}

TEST_F(AuthenticationTest, DirectoryAccountsTheLocalPrefixAndEmptyPasswords) {
    MailSettings().LocalPasswordPrefix = std::string("local:");
    SetDirectoryLoginFactory(nullptr);
    // Without a directory driver only the local password with its prefix works.
    EXPECT_EQ(Auth("dir@example.com", "dirpass"), "-");
    EXPECT_EQ(Auth("dir@example.com", "local:dirpass"), "dir@example.com");
    EXPECT_EQ(Auth("dir@example.com", "local:other"), "-");
    // A digest of the prefixed stored password passes without the directory.
    const std::string challenge = "<1.2@example.com>";
    EXPECT_EQ(Auth("dir@example.com", MD5String(challenge + "local:dirpass", true), amtMD5, challenge),
              "dir@example.com");
    EXPECT_EQ(Auth("dir@example.com", MD5String(challenge + "dirpass", true), amtMD5, challenge), "-");
    SetDirectoryLoginFactory(MakeFakeDriver);
    // An empty password would be an anonymous bind, which the directory takes.
    EXPECT_EQ(Auth("dir@example.com", ""), "-");
    // A NUL ends the password for a C client: it would bind as "" or as its
    // first part.
    EXPECT_EQ(Auth("dir@example.com", std::string("\0nope", 5)), "-");
    EXPECT_EQ(Auth("dir@example.com", std::string("dirpass\0nope", 12)), "-");
    EXPECT_EQ(TFakeDirectory::Binds().load(), 0);
    EXPECT_EQ(Auth("dir@example.com", "dirpass"), "dir@example.com");
    EXPECT_EQ(Auth("dir@example.com", "nope"), "-");
    // The directory's lines hold no password and no digest of one.
    const std::string lines = TLines::Joined();
    EXPECT_NE(lines.find("AD auth on remote server performed (user=dir@example.com, pass=*) result=1"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("pass=*) result=0 [49, Invalid credentials]"), std::string::npos) << lines;
    for (const char* secret : {"dirpass", "nope"}) {
        EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
        EXPECT_EQ(lines.find(MD5String(secret, true)), std::string::npos) << lines;
    }
    // Targets from AuthModeValue: a host and a bind name of its own.
    TUserSetting dir = User("dir", "", amAD);
    dir.AuthModeValue = std::string("ldap://dc.example.com:3389;dir@example.com");
    EXPECT_TRUE(RemoteAuthenticate(dir, "dirpass", "example.com"));
    EXPECT_EQ(TFakeDirectory::LastHost(), "dc.example.com:3389");
    dir.AuthModeValue = std::string("|dc2;someone-else");
    EXPECT_TRUE(RemoteAuthenticate(dir, "dirpass", "example.com"));  // the first, empty, target
    dir.AuthMode = amMigration;
    EXPECT_FALSE(RemoteAuthenticate(dir, "dirpass", "example.com"));
}

TEST_F(AuthenticationTest, OutsidePasswordAccountsWithNoneStoredAnswerNoChallenge) {
    // Accounts whose password lives outside the record and that have none
    // cached yet: a response computed from an empty secret, or from the
    // local prefix alone, must not let anyone in.
    Put("other.com/users.cfg",
        StoredRecords({User("nt", "", amNT, "other.com"), User("ad", "", amAD, "other.com"),
                       User("adt", "", amADTemporary, "other.com"), User("ext", "", amDLL, "other.com"),
                       User("open", "", amStandard, "other.com")}));
    MailSettings().LocalPasswordPrefix = std::string("local:");
    const std::string challenge = "<7.8@other.com>";
    const struct {
        const char* Name;
        const char* Key;
        const char* Expected;
    } rows[] = {
        {"nt@other.com", "", "-"},          {"ad@other.com", "", "-"},
        {"adt@other.com", "", "-"},         {"ext@other.com", "", "-"},
        {"ad@other.com", "local:", "-"},    {"ext@other.com", "local:", "-"},
        {"nt@other.com", "local:", "-"},    {"open@other.com", "", "open@other.com"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.Name) + " key \"" + r.Key + "\"");
        EXPECT_EQ(Auth(r.Name, HMACMD5(r.Key, challenge), amtCRAMMD5, challenge), r.Expected);
        EXPECT_EQ(Auth(r.Name, MD5String(challenge + r.Key, true), amtMD5, challenge), r.Expected);
    }
    EXPECT_EQ(TFakeDirectory::Binds().load(), 0);
}

TEST_F(AuthenticationTest, HashedAndCaseInsensitiveModes) {
    TUserSetting u = User("h", "", amStandardWideStringMD5);
    // MD5 of the UTF-16LE text of the password followed by the salt.
    std::string wide;
    for (char c : std::string("p\xe4sssalt")) {
        wide += c;
        wide += '\0';
    }
    u.Password = UpperCase(MD5String(wide, true));
    u.AuthModeValue = std::string("salt");
    EXPECT_TRUE(RemoteAuthenticate(u, "p\xe4ss", "example.com"));
    EXPECT_FALSE(RemoteAuthenticate(u, "pass", "example.com"));
    u.AuthMode = amStandardCaseInsensitive;
    u.Password = std::string("MiXed");
    EXPECT_TRUE(RemoteAuthenticate(u, "mixed", "example.com"));
    EXPECT_FALSE(RemoteAuthenticate(u, "mixe", "example.com"));
}

TEST_F(AuthenticationTest, InteractiveFailuresWaitAndAreLoggedWithoutPasswords) {
    MailSettings().AuthLogMode = 2;
    EXPECT_EQ(Auth("john", "wrong-secret", amtPlain, {}, {}, true, /*NoDelay=*/false), "-");
    EXPECT_EQ(Delays(), std::vector<uint32_t>{3000});
    EXPECT_EQ(Auth("john", "wrong-secret", amtPlain, {}, {}, true, /*NoDelay=*/true), "-");
    EXPECT_EQ(Auth("john", "Secret1", amtPlain, {}, {}, true, false), "john@example.com");
    EXPECT_EQ(Delays().size(), 1u);
    MailSettings().AuthLogMode = 1;
    EXPECT_EQ(Auth("JOHN", "Secret1", amtPlain, {}, {}, true), "john@example.com");
    const std::string lines = TLines::Joined();
    EXPECT_NE(lines.find("test: Authentication ["), std::string::npos) << lines;
    EXPECT_NE(lines.find("] - Result=0, User=john, Method=0"), std::string::npos) << lines;
    EXPECT_NE(lines.find("] - Result=1, User=john@example.com, Method=0"), std::string::npos) << lines;
    // Mode 2 logs failures only: two failures, then one success in mode 1.
    EXPECT_EQ(TLines::Lines().size(), 3u) << lines;
    EXPECT_EQ(lines.find("wrong-secret"), std::string::npos);
    EXPECT_EQ(lines.find("Secret1"), std::string::npos);
}

TEST_F(AuthenticationTest, WrongPasswordsBlockUnderThePolicyAndARefusingBlockStays) {
    TmailStructure& s = MailSettings();
    s.LoginPolicyEnabled = 1;
    s.LoginPolicyAttempts = 3;
    s.LoginPolicyBlockMinutes = 30;
    auto attempt = [](const std::string& Password, bool& LockedOut) {
        auto setting = std::make_unique<TUserSetting>();
        std::string domain;
        return AuthenticateUser(amtPlain, "john", Password, {}, *setting, domain, {}, false, false,
                                /*Interactive=*/true, &LockedOut, -1, "test");
    };
    bool locked = false;
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(attempt("wrong", locked));
        EXPECT_FALSE(locked);
    }
    EXPECT_FALSE(attempt("wrong", locked));
    EXPECT_TRUE(locked);
    EXPECT_EQ(Delays(), (std::vector<uint32_t>{3000, 3000, 20000}));
    EXPECT_TRUE(Has("mail/example.com/john/login.dat"));
    // Blocked logins let through: the right password passes after the block
    // delay and clears the count.
    Delays().clear();
    EXPECT_TRUE(attempt("Secret1", locked));
    EXPECT_EQ(Delays(), std::vector<uint32_t>{20000});
    EXPECT_FALSE(Has("mail/example.com/john/login.dat"));
    // Blocked logins refused: the right password is refused, and again.
    s.LoginPolicyRefuse = 1;
    for (int i = 0; i < 3; ++i) attempt("wrong", locked);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(attempt("Secret1", locked));
        EXPECT_TRUE(locked);
    }
    EXPECT_TRUE(Has("mail/example.com/john/login.dat"));
    // A name two accounts share counts against neither.
    EXPECT_FALSE(attempt("wrong", locked));
    auto shared = std::make_unique<TUserSetting>();
    std::string domain;
    EXPECT_FALSE(AuthenticateUser(amtPlain, "shared", "wrong", {}, *shared, domain, {}, true, false, true, &locked,
                                  -1, "test"));
    EXPECT_FALSE(Has("mail/example.com/shared/login.dat"));
    EXPECT_FALSE(Has("mail/other.com/shared/login.dat"));
}

TEST_F(AuthenticationTest, LookupOnlyMethodFindsWithoutCredentials) {
    EXPECT_EQ(Auth("john@example.com", "", amtLookup), "john@example.com");
    EXPECT_EQ(Auth("nobody@example.com", "", amtLookup), "-");
    EXPECT_EQ(Auth("john@example.com", "x", 9), "-");  // no such method
}

// Accounts kept by the database provider (storage mode 2): names without
// "@" are searched through the provider's login search, each candidate
// checked as one from a record file, and the search ended once.
class ProviderAuthenticationTest : public AuthenticationTest {
protected:
    void SetUp() override {
        AuthenticationTest::SetUp();
        SavedInstall = GetInstallPath();
        std::filesystem::create_directories(P("inst"));
        SetInstallPath(InsideDir + "\\inst\\");
        MailSettings().AccountStorageMode = 2;
    }
    void TearDown() override {
        UnloadDBPlugin();
        SetInstallPath(SavedInstall);
        AuthenticationTest::TearDown();
    }
    void PlaceProvider() {
        std::filesystem::copy_file(CORVANE_ACCOUNTS_DBPLUGIN, P("inst/db.so"));
        const std::pair<const char*, TUserSetting> records[] = {
            {"example.com", User("john", "Secret1")},
            {"example.com", User("shared", "a-pass")},
            {"example.com", User("failing", "f-pass")},
            {"other.com", User("shared", "b-pass", amStandard, "other.com")},
            {"bound.com", User("shared", "c-pass", amStandard, "bound.com")},
            {"member.com", User("mary", "m-pass", amStandard, "member.com")},
        };
        for (const auto& [domain, record] : records) {
            int32_t index = -1;
            ASSERT_TRUE(WriteAccountRecord(domain, record, index));
        }
    }
    // "<open searches> <found> <index> <domain>" of the last ended search.
    std::string SearchState() {
        const HMODULE plugin = LoadLibrary(InsideDir + "\\inst\\db.so");
        if (!plugin) return "not loaded";
        using TState = void (*)(char*, int32_t);
        const auto state = reinterpret_cast<TState>(GetProcAddress(plugin, "TestAuthenticateState"));
        char out[300] = {};
        if (state) state(out, sizeof out);
        FreeLibrary(plugin);
        return out;
    }
    std::string SavedInstall;
};

TEST_F(ProviderAuthenticationTest, NamesWithoutADomainAreSearchedThroughTheProvider) {
    EXPECT_EQ(Auth("john", "Secret1"), "-");  // no provider: nothing found, nothing breaks
    PlaceProvider();
    const struct {
        const char* Name;
        const char* Password;
        const char* LocalIP;
        const char* Expected;
        const char* Ended;  // the search's end, "" when none was started
    } cases[] = {
        {"john", "Secret1", "", "john@example.com", "0 1 0 example.com"},
        {"JOHN ", "Secret1", "", "john@example.com", "0 1 0 example.com"},
        {"shared", "b-pass", "", "shared@other.com", "0 1 0 other.com"},
        {"shared", "c-pass", "10.0.0.5", "shared@bound.com", "0 1 0 bound.com"},
        {"shared", "a-pass", "", "shared@example.com", "0 1 1 example.com"},
        // The domain's binding still holds for a provider's candidate.
        {"shared", "a-pass", "10.0.0.5", "-", "0 0 -1 "},
        {"john", "wrong", "", "-", "0 0 -1 "},
        {"nobody", "x", "", "-", "0 0 -1 "},
        {"shared@other.com", "b-pass", "", "shared@other.com", "0 0 -1 "},  // found by its address
        {"failing", "f-pass", "", "-", ""},  // the provider starts no search
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " " + c.Password);
        const std::string before = SearchState();
        EXPECT_EQ(Auth(c.Name, c.Password, amtPlain, {}, c.LocalIP), c.Expected);
        EXPECT_EQ(SearchState(), *c.Ended ? std::string(c.Ended) : before);
    }
    // Methods other than PLAIN check a provider's candidate alike.
    const std::string cram = HMACMD5("Secret1", "<1896.697170952@example.com>");
    EXPECT_EQ(Auth("john", cram, amtCRAMMD5, "<1896.697170952@example.com>"), "john@example.com");
    EXPECT_EQ(Auth("john", cram, amtCRAMMD5, "<other@example.com>"), "-");
}

TEST_F(ProviderAuthenticationTest, WrongPasswordsForAProvidersAccountCountUnderThePolicy) {
    PlaceProvider();
    MailSettings().LoginPolicyEnabled = 1;
    MailSettings().LoginPolicyAttempts = 2;
    MailSettings().LoginPolicyBlockMinutes = 60;
    MailSettings().LoginPolicyRefuse = 1;
    EXPECT_EQ(Auth("john", "Secret1"), "john@example.com");
    EXPECT_EQ(Auth("john", "wrong"), "-");
    EXPECT_EQ(Auth("john", "wrong"), "-");
    EXPECT_EQ(Auth("john", "Secret1"), "-");  // blocked
    EXPECT_EQ(Auth("shared", "b-pass"), "shared@other.com");
}

} // namespace
} // namespace corvane
