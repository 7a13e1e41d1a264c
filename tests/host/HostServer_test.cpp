// The host's start on a configuration folder, and the writer that makes one.
#include "host/HostServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AccountsUnits.h"
#include "accounts/DirectoryCache.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "groupware/CalendarDB.h"
#include "groupware/CalendarServices.h"
#include "groupware/WeatherService.h"
#include "mail/ContentFilterUnit.h"
#include "mail/SMTPCallout.h"
#include "runtime/DBQueryCache.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "support/FileTestSupport.h"

namespace corvane {
namespace {

// Starting a host and writing a configuration folder change process-wide state: the configuration
// path, the mail settings and their loaded flag, and the domain table. The fixture copies the
// first three before each test and puts them back afterwards, so the tests can run in any order.
class HostServerTest : public testing::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        SavedConfig = GetConfigPath();
        SavedSettings = std::make_unique<TmailStructure>(MailSettings());
        SavedLoaded = SettingsLoaded();
    }
    // The host is stopped first, while the path and settings it ran with are still in place. This
    // also covers a test that left early through a failed ASSERT; tests that stopped their host
    // themselves simply stop it a second time here.
    void TearDown() override {
        StopHostServer();
        ClearDomainTable();
        MailSettings() = *SavedSettings;
        SetSettingsLoaded(SavedLoaded);
        SetConfigPath(SavedConfig);
        TempFolderTest::TearDown();
    }
    // The "alias#kind" of each record of Domain's walk, in store order.
    static std::string Walk(const std::string& Domain) {
        auto search = std::make_unique<TAccountSearch>();
        // Each entry is written as alias, "#" and the attribute's number, then a blank, so a user
        // "bob" gives "bob#0 ". A walk that cannot start returns "fail", which no expected text
        // equals.
        if (!AccountFindInit(Domain, *search, {}, 0, false, 0, true)) return "fail";
        std::string seen;
        // The guard ends a walk that never reports its end after 100 records, so such a fault
        // shows as a wrong text and not as a hanging test.
        for (int guard = 0; guard < 100 && !AccountFindNext(*search); ++guard)
            seen += search->Setting.Alias.Str() + "#" + std::to_string(search->Setting.Attribute) + " ";
        AccountFindDone(*search);
        return seen;
    }
    std::string SavedConfig;
    std::unique_ptr<TmailStructure> SavedSettings;
    bool SavedLoaded = false;
};

TEST_F(HostServerTest, AWrittenServerStartsWithItsSettingsDomainsAndAccounts) {
    const std::string config = I("config");
    {
        // The writer lives in its own block because the checks after it need its destructor to
        // have run. The "&" in the password must come back unchanged from the stored settings.
        THostServerWriter server(config, "gwadmin", "pw&1");
        server.AddDomain("alpha.test");
        server.AddDomain("beta.test");
        ASSERT_TRUE(server.AddAccount("alpha.test", "ann;ann.other", aaUser));
        ASSERT_TRUE(server.AddAccount("alpha.test", "staff", aaGroup));
        ASSERT_TRUE(server.AddAccount("beta.test", "bob", aaUser));
        // An alias that would lead out of the domain's folder is refused with false. The walk of
        // beta.test further down shows that it left no record behind.
        EXPECT_FALSE(server.AddAccount("beta.test", "../escape", aaUser));
    }
    // The writer put this process back as it found it.
    EXPECT_EQ(GetConfigPath(), SavedConfig);
    EXPECT_EQ(GetDomainTableCount(), 0);

    // From here on the expected values can come only from the folder, since the domain table was
    // empty just before.
    StartHostServer(config);
    EXPECT_TRUE(SettingsLoaded());
    EXPECT_EQ(MailSettings().GroupwareSuperUser.Str(), "gwadmin");
    EXPECT_EQ(MailSettings().GroupwareSuperUserPassword.Str(), "pw&1");
    EXPECT_EQ(MailSettings().MailRoot.Str(), config + "\\mail\\");
    // An ASSERT, because the next two lines read entries 0 and 1. The domains stand in the order
    // in which they were added.
    ASSERT_EQ(GetDomainTableCount(), 2);
    EXPECT_EQ(GetDomainName(0), "alpha.test");
    EXPECT_EQ(GetDomainName(1), "beta.test");
    // Both names of ann belong to one record, so the walk shows one entry for them. The attribute
    // is 0 for aaUser and 7 for aaGroup.
    EXPECT_EQ(Walk("alpha.test"), "ann;ann.other#0 staff#7 ");
    EXPECT_EQ(Walk("beta.test"), "bob#0 ");

    auto found = std::make_unique<TUserSetting>();
    std::string domain;
    // The lookup uses the second name of the alias list in another case. It still finds the
    // record, whose mailbox path is built from the first name, "ann", and it gives the domain back
    // as stored, in lower case.
    ASSERT_TRUE(LookupAccount("ANN.OTHER@Alpha.Test", *found, true, &domain, false));
    EXPECT_EQ(found->Alias.Str(), "ann;ann.other");
    EXPECT_EQ(found->MailBoxPath.Str(), "alpha.test\\ann\\");
    EXPECT_EQ(domain, "alpha.test");
    // The account ann exists in alpha.test alone, so a lookup must not cross over to another
    // domain. The null shows that the domain output is optional.
    EXPECT_FALSE(LookupAccount("ann@beta.test", *found, true, nullptr, false));
    // Each domain has its default record.
    auto record = std::make_unique<TDomainConfig>();
    for (const char* d : {"alpha.test", "beta.test"}) {
        EXPECT_EQ(Get(std::string("config/") + d + "/domain.cfg").size(), size_t(DomainConfigSize)) << d;
        EXPECT_TRUE(LoadDomainConfig(d, *record, nullptr, false)) << d;
        EXPECT_EQ(record->DomainType, dtStandard);
    }
}

// The runtime opens SQLite with synchronous OFF; the started host's groupware
// connections commit to disk (FULL, 2) until it stops.
TEST_F(HostServerTest, AStartedHostsGroupwareConnectionsCommitToDisk) {
    const std::string config = I("config");
    { THostServerWriter server(config, "gwadmin", "pw"); }
    // A connection keeps the synchronous mode it was opened with. Emptying the pool before the
    // start makes the query below open a new one under the host's mode.
    CloseDBQueryPool();
    StartHostServer(config);
    std::string result;
    ASSERT_TRUE(QueryToResult("PRAGMA synchronous", nullptr, false, result)) << GetLastDBError();
    // The result text is a header line with the column name followed by one line per row, each
    // field ended by "&" and each line by CRLF.
    EXPECT_EQ(result, "synchronous&\r\n2&\r\n");
    StopHostServer();
    // Without emptying the pool again, the next query could get a connection opened while the host
    // ran and still report 2 where 0 is expected.
    CloseDBQueryPool();
    ASSERT_TRUE(QueryToResult("PRAGMA synchronous", nullptr, false, result)) << GetLastDBError();
    EXPECT_EQ(result, "synchronous&\r\n0&\r\n");
    CloseDBQueryPool();
}

TEST_F(HostServerTest, AStartedHostsFolderSizesGoToItsOwnDatabaseAndAreWrittenAtStop) {
    InitAccountsUnits();  // the cache object is made by the accounts' start-up
    const std::string config = I("config");
    { THostServerWriter server(config, "gwadmin", "pw"); }
    StartHostServer(config);
    // Copied now because the stop clears the connection text, and the test needs it afterwards to
    // open the same database.
    const std::string conn = GetDirectoryCacheConnection();
    EXPECT_EQ(conn, config + "\\dircache.db;;;;7;3");
    const std::string root = MailSettings().MailRoot.Str();
    ASSERT_NE(DirectoryCache(), nullptr);
    ASSERT_TRUE(DirectoryCache()->AddDirectory(root, 0));
    // The file lies one folder below the root. Its 42 bytes must be added up to the root's own
    // row, the one with an empty search_path, which is read after the stop.
    ASSERT_TRUE(DirectoryCache()->AddFile(root + "dom.com\\f", 42, false));
    StopHostServer();
    EXPECT_EQ(GetDirectoryCacheConnection(), "");
    // Opened past the query cache, so the value comes from the database file the host left. A
    // query obtained this way has to be closed by its caller, as done below.
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(GetInstallPath(), conn);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT childrensize FROM DirectoryCache WHERE root_id=1 "
                                                        "AND search_path=''",
                                                        *q, "childrensize", true, false),
              42);
    TDBQueryCache::CloseQueryWithoutCache(q);
    // A connection the process set itself stays.
    SetDirectoryCacheConnection(conn + "x");
    StartHostServer(config);
    // The added "x" makes the text differ from the one the host would set, so a host that
    // overwrote or cleared it would be noticed.
    EXPECT_EQ(GetDirectoryCacheConnection(), conn + "x");
    StopHostServer();
    EXPECT_EQ(GetDirectoryCacheConnection(), conn + "x");
    SetDirectoryCacheConnection("");
    FiniAccountsUnits();
}

// The started host makes the calendar services' store and takes the weather
// service's host and key from the environment; it frees only a store it made.
TEST_F(HostServerTest, AStartedHostOwnsTheHolidayStoreAndTheWeatherKey) {
    const std::string config = I("config");
    { THostServerWriter server(config, "gwadmin", "pw"); }
    // The stop does not put the weather configuration back, so the test keeps a copy and restores
    // it itself.
    const TWeatherServiceConfig saved = GetWeatherServiceConfig();
    setenv("CORVANE_WEATHER_HOST", "weather.example.test:8443", 1);
    setenv("CORVANE_WEATHER_KEY", "k3y", 1);
    // The host frees a store only if it made it, so this part is meaningful only when none exists
    // beforehand.
    ASSERT_EQ(HolidayStore(), nullptr);
    StartHostServer(config);
    // The variables are needed during the start alone. They must be gone before the second start
    // below, which has to leave the configuration as it is.
    unsetenv("CORVANE_WEATHER_HOST");
    unsetenv("CORVANE_WEATHER_KEY");
    EXPECT_NE(HolidayStore(), nullptr);
    EXPECT_EQ(GetWeatherServiceConfig().Host, "weather.example.test:8443");
    EXPECT_EQ(GetWeatherServiceConfig().Key, "k3y");
    StopHostServer();
    EXPECT_EQ(HolidayStore(), nullptr);
    SetWeatherServiceConfig(saved);

    CreateHolidayStore();
    // The pointer is kept to show that the host neither replaces nor frees a store that was there
    // first; the test frees it at the end.
    THolidayStore* own = HolidayStore();
    StartHostServer(config);
    EXPECT_EQ(HolidayStore(), own);
    EXPECT_EQ(GetWeatherServiceConfig().Key, saved.Key);
    StopHostServer();
    EXPECT_EQ(HolidayStore(), own);
    FreeHolidayStore();
    CloseDBQueryPool();
}

TEST_F(HostServerTest, AStartedHostMakesTheCalloutCacheFromTheMailSettings) {
    const std::string config = I("config");
    { THostServerWriter server(config, "gwadmin", "pw"); }
    const TSharedSettings saved = SharedSettings();
    // A size of 250 gives a table with that limit and an expiry of 900. A size of 0 means no table
    // at all, whatever the expiry.
    struct TCase {
        int32_t Size, Expires;
        bool Made;
    } cases[] = {{250, 900, true}, {0, 900, false}};
    for (const TCase& c : cases) {
        SharedSettings().CalloutCacheSize = c.Size;
        SharedSettings().CalloutCacheExpires = c.Expires;
        // A table left from the round before would be taken for the process's own and kept, so
        // each round must start without one.
        ASSERT_EQ(CalloutCacheTable(), nullptr);
        StartHostServer(config);
        ASSERT_EQ(CalloutCacheTable() != nullptr, c.Made) << c.Size;
        if (c.Made) {
            EXPECT_EQ(CalloutCacheTable()->MaxItems, c.Size);
            EXPECT_EQ(CalloutCacheTable()->ExpiresIn, c.Expires);
        }
        StopHostServer();
        EXPECT_EQ(CalloutCacheTable(), nullptr);
    }
    // A cache the process made itself stays.
    CreateCalloutCache(5, 60);
    TExpireHashObjectCollection* own = CalloutCacheTable();
    // With 100 set, the host would make a table of its own if none existed. The unchanged pointer
    // shows that the existing one, made with 5 and 60, wins.
    SharedSettings().CalloutCacheSize = 100;
    StartHostServer(config);
    EXPECT_EQ(CalloutCacheTable(), own);
    StopHostServer();
    EXPECT_EQ(CalloutCacheTable(), own);
    FreeCalloutCache();
    SharedSettings() = saved;
    CloseDBQueryPool();
}

// The mail units apply the system filters the host read at its start; a
// folder without the file, or with a broken one, has none.
TEST_F(HostServerTest, AStartedHostReadsTheSystemContentFilters) {
    const std::string config = I("config");
    { THostServerWriter server(config, "gwadmin", "pw"); }
    // The valid file comes first, so titles wrongly kept from it would show in the two rounds that
    // expect none. Its second filter has no ACTIVE element and is still listed.
    const struct {
        const char* File;  // content-system.xml, or null for none
        std::vector<std::string> Titles;
    } cases[] = {
        {"<CONTENTFILTER><F><ACTIVE>1</ACTIVE><TITLE>first</TITLE></F><F><TITLE>second</TITLE></F></CONTENTFILTER>",
         {"first", "second"}},
        {nullptr, {}},
        {"not xml at all", {}},
    };
    for (const auto& c : cases) {
        // Removing a file that does not exist is no error, so this also works in the first round.
        // It gives the null case a folder without the file.
        std::filesystem::remove(P("config/content-system.xml"));
        if (c.File) Put("config/content-system.xml", c.File);
        StartHostServer(config);
        std::vector<std::string> titles;
        for (const TContentFilterItem& f : SystemContentFilters()) titles.push_back(f.Title);
        EXPECT_EQ(titles, c.Titles) << (c.File ? c.File : "no file");
        StopHostServer();
        EXPECT_TRUE(SystemContentFilters().empty());
    }
    CloseDBQueryPool();
}

TEST_F(HostServerTest, SettingsLoadOverTheDefaultsAndOnlyFromAReadableFile) {
    SetConfigPath(InsideDir + "\\");
    auto stored = std::make_unique<TmailStructure>();
    SetDefaultSettings(*stored);
    stored->ServerName = "mx.example";
    stored->MailRoot = "D:\\mail\\";  // beyond the short file's end: the default stays
    // The record is scrambled in place, so from here on it is the image of a settings file and its
    // fields can no longer be read directly.
    ScrambleConfigRecord(stored.get(), sizeof(TmailStructure), 0);
    const std::string image(reinterpret_cast<const char*>(stored.get()), sizeof(TmailStructure));

    const struct {
        const char* What;
        bool Present;
        size_t Size;
        bool Loaded;
        const char* ServerName;
        const char* MailRoot;
    } cases[] = {
        {"whole record", true, sizeof(TmailStructure), true, "mx.example", "D:\\mail\\"},
        {"longer file", true, sizeof(TmailStructure) + 7, true, "mx.example", "D:\\mail\\"},
        {"older, shorter record", true, 200, true, "mx.example", "mail\\"},
        {"empty file", true, 0, true, "localhost", "mail\\"},
        {"no file", false, 0, false, "localhost", "mail\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        std::remove(P("settings.cfg").c_str());
        // Seven extra bytes are appended and the text is then cut to Size: sizeof + 7 keeps them
        // all, 200 keeps the start of the record, 0 gives an empty file.
        if (c.Present) Put("settings.cfg", (image + std::string(7, 'x')).substr(0, c.Size));
        // A value from neither the file nor the defaults. It must vanish even when no file exists,
        // because loading sets the defaults first.
        MailSettings().ServerName = "left over";
        // An empty file counts as loaded although it changes no default; a missing file does not.
        // At 200 bytes the server name is already covered, while MailRoot lies further on and
        // stays at "mail\".
        EXPECT_EQ(LoadHostSettings(), c.Loaded);
        EXPECT_EQ(SettingsLoaded(), c.Loaded);
        EXPECT_EQ(MailSettings().ServerName.Str(), c.ServerName);
        EXPECT_EQ(MailSettings().MailRoot.Str(), c.MailRoot);
    }
}

} // namespace
} // namespace corvane
