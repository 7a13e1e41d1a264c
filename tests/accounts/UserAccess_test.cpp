// Last access: events gathered per account and stored once per pass into
// useraccess.dat (merged with what the file holds, the bytes after the
// address texts kept) or into the database provider, read back merged with
// the pending values, the ends of the flushing thread, failed stores, the
// folder-size cache's numbers, the login record of CheckLoginAllowed and two
// processes storing one account's file at once.
#include "accounts/UserAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AccountsTestSupport.h"
#include "DirectoryCacheTestSupport.h"
#include "UserAccessRace.h"
#include "accounts/AccountUnit.h"
#include "accounts/ServiceAccess.h"
#include "platform/FileOpenHook.h"
#include "platform/Modules.h"
#include "runtime/DBPlugin.h"
#include "runtime/HostLists.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

constexpr TDateTime AccessT0 = 46000.25;  // the fixed clock of a test
constexpr uint32_t AccessPassLimitMs = 60000;

std::atomic<TDateTime>& AccessClockValue() {
    static std::atomic<TDateTime> v{AccessT0};
    return v;
}
TDateTime AccessClock() { return AccessClockValue().load(); }

// Opens of useraccess.dat files, and an optional refusal of writable ones.
struct TUserAccessOpens {
    static std::atomic<int>& Count() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<bool>& RefuseWrites() {
        static std::atomic<bool> r{false};
        return r;
    }
    static int Hook(const char* Path, bool Create) {
        const std::string p(Path);
        if (p.size() < 14 || p.compare(p.size() - 14, 14, "useraccess.dat") != 0) return 0;
        ++Count();
        // Any open of a file that the store may write (reading and writing,
        // or creating) is refused; reads go through.
        (void)Create;
        return RefuseWrites() && p.find("/locked/") != std::string::npos ? EACCES : 0;
    }
};

using TUserAccessErrorLines = testing::TLinesCapture<struct TUserAccessErrorTag>;

class UserAccessTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        // Logins of earlier tests of other suites may have left values
        // pending in the process's object: they are stored (or fail) now,
        // before this test's hooks count opens and error lines.
        TUserAccess::Finalize();
        InstallDomains({"example.com"});
        AccessClockValue() = AccessT0;
        SetUserAccessClockForTesting(AccessClock);
        TUserAccessOpens::Count() = 0;
        TUserAccessOpens::RefuseWrites() = false;
        SetOpenHookForTesting(TUserAccessOpens::Hook);
        TUserAccessErrorLines::Clear();
        SetAccountsErrorLogHook(TUserAccessErrorLines::Hook);
        TUserAccess::Finalize();
    }
    void TearDown() override {
        TUserAccess::Finalize();
        SetOpenHookForTesting(nullptr);
        SetAccountsErrorLogHook(nullptr);
        SetUserAccessClockForTesting(nullptr);
        UnloadDBPlugin();
        AccountsTest::TearDown();
    }
    static std::unique_ptr<TUserSetting> Account(const std::string& Name, uint8_t Id = 7) {
        auto a = std::make_unique<TUserSetting>(testing::MakeUser(Name, "pw"));
        a->MailBox = Name;
        a->MailBoxPath = "example.com\\" + Name;
        a->TrueDomainIndex = 1;
        a->U_ID_4 = Id;
        return a;
    }
    std::string FileOf(const std::string& Name) const { return "mail/example.com/" + Name + "/useraccess.dat"; }
    TUserAccessFileData Stored(const std::string& Name) const {
        TUserAccessFileData d;
        std::memset(&d, 0, sizeof d);
        const std::string bytes = Get(FileOf(Name));
        EXPECT_EQ(bytes.size(), sizeof d) << Name;
        std::memcpy(&d, bytes.data(), std::min(bytes.size(), sizeof d));
        return d;
    }
    void PutRecord(const std::string& Name, const TUserAccessFileData& D, size_t Size = sizeof(TUserAccessFileData)) {
        Put(FileOf(Name), std::string(reinterpret_cast<const char*>(&D), Size));
    }
    // Stores what is pending now and waits for it.
    static void Pass() {
        TUserAccess* a = TUserAccess::GetInstance();
        const uint32_t done = a->StorePasses();
        a->Flush();
        ASSERT_TRUE(a->WaitForStorePasses(done + 1, AccessPassLimitMs));
    }
    static TUserAccessFileData Record(TDateTime Sent, TDateTime Received, TDateTime Login, const std::string& IP,
                                      TDateTime POPLogin, const std::string& POPIP) {
        TUserAccessFileData d;
        std::memset(&d, 0, sizeof d);
        d.LastSent = Sent;
        d.LastReceived = Received;
        d.LastLogin = Login;
        SetUserAccessField(d.LastIP, IP);
        d.LastPOPIMAPLogin = POPLogin;
        SetUserAccessField(d.LastPOPIMAPIP, POPIP);
        return d;
    }
};

TEST_F(UserAccessTest, EventsOfOnePassAreOneWriteOfEveryValue) {
    auto john = Account("john");
    PutRecord("john", Record(0, 0, 0, "", 0, ""));
    SetUserAccess(*john, uakSent, "10.0.0.9");
    AccessClockValue() = AccessT0 + 0.001;
    SetUserAccess(*john, uakSent, {});
    SetUserAccess(*john, uakLogin, "10.1.2.3");
    Pass();
    EXPECT_EQ(TUserAccessOpens::Count(), 1);  // one open: read, merge and write
    const TUserAccessFileData d = Stored("john");
    EXPECT_EQ(d.LastSent, AccessT0 + 0.001);
    EXPECT_EQ(d.LastLogin, AccessT0 + 0.001);
    EXPECT_EQ(d.LastReceived, 0);
    EXPECT_EQ(UserAccessFieldText(d.LastIP), "10.1.2.3");  // a send records no address
    EXPECT_EQ(d.LastPOPIMAPLogin, 0);
    // A pass with nothing pending writes nothing; the last one (Stop) too.
    TUserAccess::Finalize();
    EXPECT_EQ(TUserAccessOpens::Count(), 1);
}

TEST_F(UserAccessTest, StoresMergeWithTheFileAndKeepTheBytesAfterTheAddresses) {
    const std::string longIP(70, '7');
    const struct {
        const char* Name;
        int32_t Kind;
        std::string IP;
        size_t FileSize;  // of the file before the store; 0: none
        TDateTime Sent, Received, Login, POPLogin;
        std::string LastIP, POPIP;
    } cases[] = {
        // A login without an address keeps the address in the file.
        {"a", uakLogin, "", 160, 1, 2, AccessT0, 4, "192.168.100.200", "10.9.9.9"},
        {"b", uakLogin, "10.1.1.1", 160, 1, 2, AccessT0, 4, "10.1.1.1", "10.9.9.9"},
        {"c", uakPOPIMAPLogin, "10.2.2.2", 160, 1, 2, AccessT0, AccessT0, "10.2.2.2", "10.2.2.2"},
        {"d", uakReceived, "", 160, 1, AccessT0, 3, 4, "192.168.100.200", "10.9.9.9"},
        {"e", uakLogin, longIP, 160, 1, 2, AccessT0, 4, longIP.substr(0, 63), "10.9.9.9"},
        // A short file gives what it holds; the rest reads as zero.
        {"f", uakSent, "", 24, AccessT0, 2, 3, 0, "", ""},
        {"g", uakSent, "", 0, AccessT0, 0, 0, 0, "", ""},
    };
    TUserAccessFileData Before = Record(1, 2, 3, "192.168.100.200", 4, "10.9.9.9");
    // The bytes after each text hold what an earlier, longer text left.
    std::memset(Before.LastIP + 16, 0xEE, 48);
    std::memset(Before.LastPOPIMAPIP + 9, 0xDD, 55);
    for (const auto& c : cases) {
        if (c.FileSize) PutRecord(c.Name, Before, c.FileSize);
        else std::filesystem::create_directories(P(std::string("mail/example.com/") + c.Name));
        SetUserAccess(*Account(c.Name), c.Kind, c.IP);
    }
    Pass();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TUserAccessFileData d = Stored(c.Name);
        EXPECT_EQ(d.LastSent, c.Sent);
        EXPECT_EQ(d.LastReceived, c.Received);
        EXPECT_EQ(d.LastLogin, c.Login);
        EXPECT_EQ(d.LastPOPIMAPLogin, c.POPLogin);
        EXPECT_EQ(UserAccessFieldText(d.LastIP), c.LastIP);
        EXPECT_EQ(UserAccessFieldText(d.LastPOPIMAPIP), c.POPIP);
        if (c.FileSize == 160) {
            for (size_t i = 1 + c.LastIP.size(); i < 64; ++i) ASSERT_EQ(d.LastIP[i], Before.LastIP[i]) << i;
            for (size_t i = 1 + c.POPIP.size(); i < 64; ++i)
                ASSERT_EQ(d.LastPOPIMAPIP[i], Before.LastPOPIMAPIP[i]) << i;
        }
    }
}

TEST_F(UserAccessTest, ReadsMergePendingValuesOverStoredOnes) {
    auto john = Account("john");
    PutRecord("john", Record(1, 2, 3, "10.0.0.1", AccessT0 - 0.5, "10.0.0.2"));
    TUserAccess* access = TUserAccess::GetInstance();
    SetUserAccess(*john, uakSent, {});
    TUserAccessInfo info;
    ASSERT_TRUE(access->GetUserInfo(*john, info));
    EXPECT_EQ(info.LastSent, AccessT0);
    EXPECT_EQ(info.LastReceived, 2);
    EXPECT_EQ(info.LastLogin, 3);
    EXPECT_EQ(info.LastIP, "10.0.0.1");
    // Without a file and with values missing the storage fails the read,
    // pending values or not.
    auto mary = Account("mary");
    SetUserAccess(*mary, uakLogin, "10.3.3.3");
    EXPECT_FALSE(access->GetUserInfo(*mary, info));
    EXPECT_FALSE(access->WasIMAPPOPLogin(*mary, "10.3.3.3", 1));
    // A line holding every value read needs no storage.
    SetUserAccess(*mary, uakSent, {});
    SetUserAccess(*mary, uakReceived, {});
    ASSERT_TRUE(access->GetUserInfo(*mary, info));
    EXPECT_EQ(info.LastIP, "10.3.3.3");
    // POP3 and IMAP logins: the address must match exactly and the login lie
    // within the interval (a day here).
    const struct {
        const char* IP;
        TDateTime Now;
        bool Expected;
    } cases[] = {
        {"10.0.0.2", AccessT0, true},         {"10.0.0.2", AccessT0 + 0.5, true},
        {"10.0.0.2", AccessT0 + 0.51, false}, {"10.0.0.20", AccessT0, false},
        {"10.0.0.", AccessT0, false},         {"", AccessT0, false},
    };
    for (const auto& c : cases) {
        AccessClockValue() = c.Now;
        EXPECT_EQ(access->WasIMAPPOPLogin(*john, c.IP, 1.0), c.Expected) << c.IP << " at " << c.Now - AccessT0;
    }
    AccessClockValue() = AccessT0;
    SetUserAccess(*john, uakPOPIMAPLogin, "10.5.5.5");  // pending values win
    EXPECT_TRUE(access->WasIMAPPOPLogin(*john, "10.5.5.5", 0.0));
    EXPECT_FALSE(access->WasIMAPPOPLogin(*john, "10.0.0.2", 1.0));
}

TEST_F(UserAccessTest, StopStoresWhatIsPendingAndHaltDropsIt) {
    std::filesystem::create_directories(P("mail/example.com/john"));
    SetUserAccess(*Account("john"), uakReceived, {});
    TUserAccess* access = TUserAccess::GetInstance();
    access->Halt();
    access->WaitFor();
    EXPECT_FALSE(Has(FileOf("john")));
    TUserAccess::Finalize();
    EXPECT_FALSE(Has(FileOf("john")));
    // The unit's shut-down stops the object, storing first.
    SetUserAccess(*Account("john"), uakReceived, {});
    FiniUserAccessUnit();
    ASSERT_TRUE(Has(FileOf("john")));
    EXPECT_EQ(Stored("john").LastReceived, AccessT0);
    // Accounts without a mailbox path are not recorded.
    auto none = Account("none");
    none->MailBoxPath = std::string();
    SetUserAccess(*none, uakLogin, "10.0.0.1");
    TUserAccessInfo info;
    EXPECT_FALSE(TUserAccess::GetInstance()->GetUserInfo(*none, info));
}

TEST_F(UserAccessTest, AFileThatCannotBeWrittenIsLoggedAndTheThreadGoesOn) {
    auto locked = Account("locked");
    std::filesystem::create_directories(P("mail/example.com/locked"));
    TUserAccessOpens::RefuseWrites() = true;
    SetUserAccess(*locked, uakLogin, "10.0.0.1");
    Pass();
    const std::string path = I("mail\\example.com\\locked\\useraccess.dat");
    ASSERT_EQ(TUserAccessErrorLines::Lines(),
              std::vector<std::string>{"SYSTEM: UserAccess - error storing data to " + path});
    EXPECT_FALSE(Has(FileOf("locked")));
    std::filesystem::create_directories(P("mail/example.com/john"));
    SetUserAccess(*Account("john"), uakLogin, "10.0.0.2");
    Pass();
    EXPECT_EQ(UserAccessFieldText(Stored("john").LastIP), "10.0.0.2");
}

TEST_F(UserAccessTest, StoresReportTheFileToTheFolderSizeCache) {
    const std::string conn = InsideDir + "\\dircache.db;;;;7;3";
    SetDirectoryCacheConnection(conn);
    TDirectoryCache& cache = *DirectoryCache();
    cache.ClearConnections();
    ASSERT_TRUE(cache.EnsureDatabase());
    const std::string mail = MailSettings().MailRoot.Str();
    ForceDirectoriesTracked(mail + "example.com\\john\\", false);
    auto john = Account("john");
    const auto row = [&] {
        for (int i = 0; i < 1000 && !cache.WriteCacheEmpty(); ++i) cache.FlushQueues();
        const auto rows = testing::ReadCacheRows(conn);
        const auto it = rows.find({1, "example.com\\john\\"});
        return it == rows.end() ? testing::TCacheRow{-1, -1, -1, -1, -1} : it->second;
    };
    SetUserAccess(*john, uakSent, {});
    Pass();
    EXPECT_EQ(row(), (testing::TCacheRow{160, 1, 0, 0, 0}));  // a new file: its size and one file
    SetUserAccess(*john, uakLogin, "10.0.0.1");
    Pass();
    EXPECT_EQ(row(), (testing::TCacheRow{160, 1, 0, 0, 0}));  // rewritten: a change of 0, no new file
    // A short file grows to the record's size: the difference is reported.
    PutRecord("john", Record(1, 2, 3, "", 0, ""), 40);
    SetUserAccess(*john, uakSent, {});
    Pass();
    EXPECT_EQ(row(), (testing::TCacheRow{280, 1, 0, 0, 0}));
    TUserAccess::Finalize();
    cache.ClearConnections();
    SetDirectoryCacheConnection("");
}

TEST_F(UserAccessTest, LoginsAllowedAreRecordedWithTheirKindWhenTracked) {
    const struct {
        uint8_t Track, POPBeforeSMTP;
        uint8_t Service;
        const char* Name;
        bool Login, POPLogin;
    } cases[] = {
        {0, 0, catIMAP, "off", false, false},     {1, 0, catIMAP, "imap", true, true},
        {1, 0, catPOP3, "pop", true, true},       {0, 1, catSMTP, "smtp", true, false},
        {1, 0, catWebMail, "web", true, false},   {1, 0, catOther, "other", true, false},
    };
    for (const auto& c : cases) {
        MailSettings().TrackUserAccess = c.Track;
        MailSettings().POPBeforeSMTP = c.POPBeforeSMTP;
        auto a = Account(c.Name);
        a->AccountType = atIMAPPOP3;
        ASSERT_TRUE(CheckLoginAllowed(*a, c.Service, "example.com", "10.4.4.4")) << c.Name;
    }
    // A refused login records nothing.
    MailSettings().TrackUserAccess = 1;
    auto refused = Account("refused");
    refused->AccountDisabled = usDisabledReceive;
    EXPECT_FALSE(CheckLoginAllowed(*refused, catIMAP, "example.com", "10.4.4.4"));
    Pass();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Login) {
            EXPECT_FALSE(Has(FileOf(c.Name)));
            continue;
        }
        const TUserAccessFileData d = Stored(c.Name);
        EXPECT_EQ(d.LastLogin, AccessT0);
        EXPECT_EQ(UserAccessFieldText(d.LastIP), "10.4.4.4");
        EXPECT_EQ(d.LastPOPIMAPLogin, c.POPLogin ? AccessT0 : 0);
        EXPECT_EQ(UserAccessFieldText(d.LastPOPIMAPIP), c.POPLogin ? "10.4.4.4" : "");
    }
    EXPECT_FALSE(Has(FileOf("refused")));
}

TEST_F(UserAccessTest, POPAndIMAPLoginsRegisterForPOPBeforeSMTPWhenAsked) {
    MailSettings().POPBeforeSMTPMinutes = 45;
    const struct {
        uint8_t On, Register;
        int32_t Kind;
        const char* IP;
        bool Registered;
    } cases[] = {
        {1, 1, uakPOPIMAPLogin, "10.6.0.1", true}, {1, 0, uakPOPIMAPLogin, "10.6.0.2", false},
        {0, 1, uakPOPIMAPLogin, "10.6.0.3", false}, {1, 1, uakLogin, "10.6.0.4", false},
    };
    for (const auto& c : cases) {
        MailSettings().POPBeforeSMTP = c.On;
        MailSettings().POPBeforeSMTPRegister = c.Register;
        SetUserAccess(*Account("john"), c.Kind, c.IP);
        EXPECT_EQ(CheckPOPBeforeSMTP(c.IP, false), c.Registered) << c.IP;
    }
}

// Accounts kept by the database provider: the provider stores the lines,
// takes over the values still in an account's file and has the file
// removed; a store that fails (no provider yet) is logged, and the thread
// stores the next pass.
class UserAccessProviderTest : public UserAccessTest {
protected:
    void SetUp() override {
        UserAccessTest::SetUp();
        SavedInstall = GetInstallPath();
        std::filesystem::create_directories(P("inst"));
        SetInstallPath(InsideDir + "\\inst\\");
        MailSettings().AccountStorageMode = 2;
    }
    void TearDown() override {
        TUserAccess::Finalize();
        UnloadDBPlugin();
        SetInstallPath(SavedInstall);
        UserAccessTest::TearDown();
    }
    // "<store calls> <stores of the account>" of the loaded plug-in.
    std::string State(int32_t Id) {
        const HMODULE plugin = LoadLibrary(InsideDir + "\\inst\\db.so");
        if (!plugin) return "not loaded";
        using TState = void (*)(int32_t, char*, int32_t);
        const auto state = reinterpret_cast<TState>(GetProcAddress(plugin, "TestUserAccessState"));
        char out[64] = {};
        if (state) state(Id, out, sizeof out);
        FreeLibrary(plugin);
        return out;
    }
    std::string SavedInstall;
};

TEST_F(UserAccessProviderTest, TheProviderStoresLinesAndTakesOverTheFiles) {
    auto john = Account("john", 11);
    // No provider yet: the store raises, which is logged; the thread lives.
    SetUserAccess(*john, uakSent, {});
    Pass();
    EXPECT_NE(testing::TLogCapture::Joined().find("DBUserAccessStoreCache=NIL!"), std::string::npos)
        << testing::TLogCapture::Joined();
    std::filesystem::copy_file(CORVANE_ACCOUNTS_DBPLUGIN, P("inst/db.so"));
    int32_t index = -1;
    ASSERT_TRUE(WriteAccountRecord("example.com", *john, index));
    PutRecord("john", Record(0, 5, 6, "10.0.0.6", 7, "10.0.0.7"));
    AccessClockValue() = AccessT0 + 1;
    SetUserAccess(*john, uakLogin, "10.8.8.8");
    Pass();
    EXPECT_EQ(State(11), "1 1");  // one store call, one line of the account
    EXPECT_FALSE(Has(FileOf("john")));  // taken over
    TUserAccess* access = TUserAccess::GetInstance();
    TUserAccessInfo info;
    ASSERT_TRUE(access->GetUserInfo(*john, info));
    EXPECT_EQ(info.LastSent, 0);  // the first pass's line went with the failed store
    EXPECT_EQ(info.LastReceived, 5);
    EXPECT_EQ(info.LastLogin, AccessT0 + 1);
    EXPECT_EQ(info.LastIP, "10.8.8.8");
    EXPECT_TRUE(access->WasIMAPPOPLogin(*john, "10.0.0.7", AccessT0 + 2));
    EXPECT_FALSE(access->GetUserInfo(*Account("mary", 12), info));  // nothing stored for it
    // A provider that refuses a store: logged, the line goes, the thread lives.
    const HMODULE plugin = LoadLibrary(InsideDir + "\\inst\\db.so");
    ASSERT_NE(plugin, HMODULE(0));
    const auto fail = reinterpret_cast<void (*)(int32_t)>(GetProcAddress(plugin, "TestFailUserAccessStores"));
    ASSERT_NE(fail, nullptr);
    fail(1);
    SetUserAccess(*john, uakSent, {});
    Pass();
    EXPECT_NE(testing::TLogCapture::Joined().find("UserAccess - the database provider did not store 1 line(s)"),
              std::string::npos);
    fail(0);
    SetUserAccess(*john, uakReceived, {});
    Pass();
    FreeLibrary(plugin);
    EXPECT_EQ(State(11), "3 2");
    ASSERT_TRUE(access->GetUserInfo(*john, info));
    EXPECT_EQ(info.LastSent, 0);
    EXPECT_EQ(info.LastReceived, AccessT0 + 1);
}

TEST_F(UserAccessTest, TwoProcessesStoringOneAccountLoseNoValue) {
    constexpr int Passes = 300;
    std::filesystem::create_directories(P("mail/example.com/race"));
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("access " + MailSettings().MailRoot.Str() + " example.com\\race " +
                               std::to_string(Passes)));
    ASSERT_EQ(peer.ReadLine(), "going");
    const int lostHere = testing::RunUserAccessRace("example.com\\race", uakSent, 47000.0, Passes);
    const std::string answer = peer.ReadLine();
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(lostHere, 0);
    EXPECT_EQ(answer, "lost 0");
    const TUserAccessFileData d = Stored("race");
    EXPECT_EQ(d.LastSent, testing::RacePassTime(47000.0, Passes));
    EXPECT_EQ(d.LastReceived, testing::RacePassTime(46000.0, Passes));
}

} // namespace
} // namespace corvane
