// Accounts and domain records kept by the database provider plug-in
// (storage mode 2): the same operations reach the plug-in, records pass
// unscrambled with their passwords as they are, and without the plug-in
// every operation answers as for nothing found.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "AccountsTestSupport.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainConfig.h"
#include "runtime/DBPlugin.h"

namespace corvane {
namespace {

using testing::AccountsTest;
using testing::MakeUser;

// Runs the account and domain record calls against a plug-in copied into a private install folder,
// with the storage mode switched to the provider for each test. The plug-in is not placed by
// SetUp, so a test that wants it calls PlacePlugin before its first record call. TearDown unloads
// it while the install path still points at that folder, then restores the saved path.
class ProviderTest : public AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        SavedInstall = GetInstallPath();
        std::filesystem::create_directories(P("inst"));
        SetInstallPath(InsideDir + "\\inst\\");
        MailSettings().AccountStorageMode = 2;
    }
    void TearDown() override {
        UnloadDBPlugin();
        SetInstallPath(SavedInstall);
        AccountsTest::TearDown();
    }
    void PlacePlugin() { std::filesystem::copy_file(CORVANE_ACCOUNTS_DBPLUGIN, P("inst/db.so")); }
    std::string SavedInstall;
};

TEST_F(ProviderTest, RecordsLiveWithTheProviderAsTheyAre) {
    PlacePlugin();
    MailSettings().EncryptPasswords = 1;
    // The process id in the name keeps records left by another run from shifting the indexes
    // expected below.
    const std::string domain = "Provider-" + std::to_string(::getpid()) + ".example";
    for (const char* aliases : {"john;jd", "mary"}) {
        int32_t index = -1;
        ASSERT_TRUE(WriteAccountRecord(domain, MakeUser(aliases, "secret"), index));
    }
    // Index -1 appended john at 0 and mary at 1; a write with index 0 replaces john's record in
    // place.
    int32_t index = 0;
    TUserSetting changed = MakeUser("john;jd;johnny", "new");
    ASSERT_TRUE(WriteAccountRecord(domain, changed, index));
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(Has(domain + "/users.cfg"));  // nothing on disk
    TUserSetting r;
    EXPECT_EQ(ReadAccountRecordAt(domain, r, 1), 2);
    EXPECT_EQ(r.Alias.Str(), "mary");
    EXPECT_EQ(r.Password.Str(), "secret");  // no stored form on this road
    EXPECT_EQ(LoadAccountByIndex(domain, r, 0), 2);
    EXPECT_EQ(r.Alias.Str(), "john;jd;johnny");
    // One matching alias in the list is enough, whatever its case: x matches nothing, JOHNNY
    // matches the alias added by the rewrite.
    EXPECT_EQ(FindAccountIndex(domain, "x;JOHNNY"), 0);
    EXPECT_EQ(FindAccountIndex(domain, "nobody"), -1);
}

TEST_F(ProviderTest, DomainRecordsComeFromTheProviderOrElseTheFile) {
    PlacePlugin();
    auto config = std::make_unique<TDomainConfig>();
    ASSERT_TRUE(LoadDomainConfig("provider.example", *config, nullptr, false));
    EXPECT_EQ(config->Description.Str(), "from the provider");
    TDomainConfig file;
    std::memset(&file, 0, sizeof file);
    file.Description = "from the file";
    // A domain.cfg on disk is held scrambled, so the record must be scrambled before it is put
    // there.
    ScrambleConfigRecord(&file, sizeof file, 0);
    Put("other.example/domain.cfg", std::string(reinterpret_cast<const char*>(&file), sizeof file));
    ASSERT_TRUE(LoadDomainConfig("other.example", *config, nullptr, false));
    EXPECT_EQ(config->Description.Str(), "from the file");
}

TEST_F(ProviderTest, WithoutThePluginNothingIsFound) {
    // The file does hold john, so a fallback to disk would show in the results; account records
    // have none, unlike domain records.
    Put("example.com/users.cfg", testing::StoredRecords({MakeUser("john")}));
    TUserSetting r = MakeUser("untouched");
    EXPECT_EQ(ReadAccountRecordAt("example.com", r, 0), 0);
    EXPECT_EQ(r.Alias.Str(), "untouched");
    EXPECT_EQ(LoadAccountByIndex("example.com", r, 0), -1);
    EXPECT_EQ(FindAccountIndex("example.com", "john"), -1);
    int32_t index = -1;
    EXPECT_FALSE(WriteAccountRecord("example.com", MakeUser("x"), index));
}

} // namespace
} // namespace corvane
