#include "host/HostServer.h"

#include <cstring>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountListCache.h"
#include "accounts/DirectoryCache.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/SimpleAccountCache.h"
#include "groupware/CalendarDB.h"
#include "groupware/CalendarServices.h"
#include "groupware/Mikogo.h"
#include "groupware/WeatherService.h"
#include "host/HostDomains.h"
#include "lib/FileUnit.h"
#include "mail/ContentFilterUnit.h"
#include "mail/MailingListThread.h"
#include "mail/SMTPCallout.h"
#include "lib/SystemFiles.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "runtime/ConfigSave.h"
#include "runtime/DBInterface.h"
#include "runtime/SQLiteDB.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Who the configuration and account logs name for the writer's changes.
constexpr const char* WriterName = "System/Setup";

std::string WithBackslash(std::string_view Folder) {
    std::string out(Folder);
    if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
    return out;
}

} // namespace

bool LoadHostSettings() {
    TmailStructure& live = MailSettings();
    SetDefaultSettings(live);
    std::string data;
    bool incomplete = true;
    LoadFileToString(GetConfigPath() + "settings.cfg", /*DeleteAfter=*/false, /*UTF8Name=*/false,
                     /*StripBOM=*/false, &incomplete, data);
    if (incomplete) {
        SetSettingsLoaded(false);
        return false;
    }
    const size_t size = data.size() < sizeof(TmailStructure) ? data.size() : sizeof(TmailStructure);
    ScrambleConfigRecord(data.data(), static_cast<int32_t>(size), 0);
    std::memcpy(&live, data.data(), size);
    SetSettingsLoaded(true);
    return true;
}

void SetGroupwareDurability(TDBConnection& Connection) {
    // A committed import must survive a power cut before its answer goes.
    if (TSQLiteDatabase* db = Connection.SQLite()) db->ExecSQL("PRAGMA synchronous=FULL");
}

namespace {
// The folder-size cache connection this host installed; empty when the
// process had one already.
std::string InstalledDirectoryCacheConnection;
// Whether this host made the holiday store (a process's own one stays).
bool InstalledHolidayStore = false;
// Whether this host made the callout cache.
bool InstalledCalloutCache = false;
} // namespace

std::string HostDirectoryCacheConnection(std::string_view ConfigFolder) {
    const std::string named = GetEnvironmentVariable("CORVANE_DIRCACHE_DB");
    if (!named.empty()) return named;
    return WithBackslash(ConfigFolder) + "dircache.db;;;;7;3";
}

void StartHostServer(std::string_view ConfigFolder) {
    SetGroupwareConnectionOpenHook(SetGroupwareDurability);
    SetConfigPath(WithBackslash(ConfigFolder));
    LoadHostSettings();
    LoadHostDomainTable();
    if (!AccountListCache()) CreateAccountListCache();
    if (!SimpleAccountCache()) CreateSimpleAccountCache();
    if (GetDirectoryCacheConnection().empty()) {
        InstalledDirectoryCacheConnection = HostDirectoryCacheConnection(ConfigFolder);
        SetDirectoryCacheConnection(InstalledDirectoryCacheConnection);
    }
    // The calendar services' store is the host's; their data folder is set
    // with the groupware store.
    if (!HolidayStore()) {
        CreateHolidayStore();
        InstalledHolidayStore = true;
    }
    // The mail library keeps callout answers only in a cache its host makes.
    const TSharedSettings& shared = SharedSettings();
    if (!CalloutCacheTable() && shared.CalloutCacheSize > 0) {
        CreateCalloutCache(shared.CalloutCacheSize, shared.CalloutCacheExpires);
        InstalledCalloutCache = true;
    }
    // The system content filters are read once here; the mail units only
    // read the list. A missing or broken file leaves it empty.
    LoadContentFilters({}, SystemContentFilters(), /*IncludeSystem=*/true);
    // The weather service's host and key come from the environment; without
    // a key the weather calendars make no request.
    TWeatherServiceConfig weather = GetWeatherServiceConfig();
    const std::string weatherHost = GetEnvironmentVariable("CORVANE_WEATHER_HOST");
    if (!weatherHost.empty()) weather.Host = weatherHost;
    const std::string weatherKey = GetEnvironmentVariable("CORVANE_WEATHER_KEY");
    if (!weatherKey.empty()) weather.Key = weatherKey;
    SetWeatherServiceConfig(weather);
    // The meetings switch, the meeting settings that the record lacks and
    // the meeting planner's host and credentials come from the environment
    // too; without a planner host no desktop sharing is reserved.
    TMeetingConfig meetings = GetMeetingConfig();
    meetings.Enabled = GetEnvironmentVariable("CORVANE_MEETINGS") == "1";
    meetings.MeetingNumber = GetEnvironmentVariable("CORVANE_MEETING_NUMBER");
    meetings.MeetingSIPAddress = GetEnvironmentVariable("CORVANE_MEETING_SIP_ADDRESS");
    meetings.MeetingDiscoveryHost = GetEnvironmentVariable("CORVANE_MEETING_DISCOVERY_HOST");
    SetMeetingConfig(meetings);
    TMikogoConfig planner = GetMikogoConfig();
    planner.Host = GetEnvironmentVariable("CORVANE_MEETING_PLANNER_HOST");
    planner.PartnerPassword = GetEnvironmentVariable("CORVANE_MEETING_PLANNER_PARTNER_PASS");
    planner.Credentials = GetEnvironmentVariable("CORVANE_MEETING_PLANNER_CREDENTIALS");
    SetMikogoConfig(planner);
    // Mailing-list distributions that an interruption cut short go on from
    // their journals (only a process that has a mail queue has any).
    if (!GetMailQueuePath().empty()) ResumeListJournals();
}

void StopHostServer() {
    // Queued folder sizes reach the tables before the host lets go.
    if (TDirectoryCache* cache = DirectoryCache()) cache->FlushQueues();
    if (!InstalledDirectoryCacheConnection.empty() &&
        GetDirectoryCacheConnection() == InstalledDirectoryCacheConnection)
        SetDirectoryCacheConnection("");
    InstalledDirectoryCacheConnection.clear();
    if (InstalledHolidayStore) FreeHolidayStore();
    InstalledHolidayStore = false;
    ClearContentFilters(SystemContentFilters());
    if (InstalledCalloutCache) FreeCalloutCache();
    InstalledCalloutCache = false;
    SetGroupwareConnectionOpenHook(nullptr);
    FreeAccountListCache();
    FreeSimpleAccountCache();
}

THostServerWriter::THostServerWriter(std::string_view ConfigFolder, std::string_view SuperUser,
                                     std::string_view SuperPassword)
    : FSavedConfigPath(GetConfigPath()),
      FSavedLoaded(SettingsLoaded()),
      FSavedSettings(std::make_unique<TmailStructure>(MailSettings())) {
    const std::string folder = WithBackslash(ConfigFolder);
    CreateDirectoryTree(folder, /*UTF8Name=*/false);
    SetConfigPath(folder);
    ClearDomainTable();
    TmailStructure& s = MailSettings();
    SetDefaultSettings(s);
    s.ServerName = "corvane";
    s.MailRoot = folder + "mail\\";
    s.GroupwareSuperUser = SuperUser;
    s.GroupwareSuperUserPassword = SuperPassword;
    SetSettingsLoaded(true);
    Save();
}

THostServerWriter::THostServerWriter(std::string_view ConfigFolder)
    : FSavedConfigPath(GetConfigPath()),
      FSavedLoaded(SettingsLoaded()),
      FSavedSettings(std::make_unique<TmailStructure>(MailSettings())) {
    SetConfigPath(WithBackslash(ConfigFolder));
    if (!LoadHostSettings()) {
        MailSettings() = *FSavedSettings;
        SetSettingsLoaded(FSavedLoaded);
        SetConfigPath(FSavedConfigPath);
        throw Exception("Cannot read " + WithBackslash(ConfigFolder) + "settings.cfg");
    }
    int32_t count = 0;
    LoadHostDomainTable(&count);
    if (count > 0) FDomains.assign(GetDomainTable(), GetDomainTable() + count);
}

THostServerWriter::~THostServerWriter() {
    ClearDomainTable();
    MailSettings() = *FSavedSettings;
    SetSettingsLoaded(FSavedLoaded);
    SetConfigPath(FSavedConfigPath);
}

TmailStructure& THostServerWriter::Settings() { return MailSettings(); }

void THostServerWriter::Save() {
    if (!SaveConfig(/*SkipDomains=*/FDomains.empty(), /*TouchOnly=*/false, WriterName))
        throw Exception("Cannot write " + GetConfigPath() + "settings.cfg");
}

void THostServerWriter::AddDomain(std::string_view Name) {
    TDomainTableEntry entry{};
    entry.Name = Name;
    FDomains.push_back(entry);
    TDomainTableSource source;
    source.Entries = FDomains;
    source.AliasGroupOfDomain.assign(FDomains.size(), -1);
    InstallDomainTable(std::move(source));
    Save();
    TDomainConfig config;
    std::memset(&config, 0, sizeof config);
    config.DomainType = dtStandard;
    ScrambleConfigRecord(&config, DomainConfigSize, 0);
    const std::string file = GetConfigPath() + std::string(Name) + "\\domain.cfg";
    if (!SaveStringToFile(std::string_view(reinterpret_cast<const char*>(&config), sizeof config), file,
                          /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/false, /*SafeReplace=*/true))
        throw Exception("Cannot write " + file);
}

bool THostServerWriter::AddAccount(std::string_view Domain, std::string_view Aliases, uint8_t Attribute) {
    auto record = std::make_unique<TUserSetting>();
    std::memset(record.get(), 0, sizeof(TUserSetting));
    record->Attribute = Attribute;
    record->Alias = Aliases;
    int32_t index = -1;
    return SaveAccount(Domain, *record, index, WriterName, /*KeepDirectoryPassword=*/false,
                       /*StopOnDirectoryFailure=*/false);
}

bool THostServerWriter::AddAccountRecord(std::string_view Domain, const TUserSetting& Record) {
    auto record = std::make_unique<TUserSetting>(Record);
    int32_t index = -1;
    return SaveAccount(Domain, *record, index, WriterName, /*KeepDirectoryPassword=*/false,
                       /*StopOnDirectoryFailure=*/false);
}

bool THostServerWriter::AddUser(std::string_view Domain, std::string_view Aliases, std::string_view Password,
                                uint8_t State) {
    auto record = std::make_unique<TUserSetting>();
    std::memset(record.get(), 0, sizeof(TUserSetting));
    record->Attribute = aaUser;
    record->Alias = Aliases;
    record->MailBox = Aliases.substr(0, Aliases.find(';'));
    record->Password = Password;
    record->AccountDisabled = State;
    int32_t index = -1;
    return SaveAccount(Domain, *record, index, WriterName, /*KeepDirectoryPassword=*/false,
                       /*StopOnDirectoryFailure=*/false);
}

} // namespace corvane
