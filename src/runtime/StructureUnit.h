#pragma once
// The global settings record that every server process shares, its stored
// image (settings.cfg), the scramble of stored configuration records, the
// small getters built on the settings, and the in-memory domain table.
//
// TmailStructure is a packed record whose memory image is the content of
// settings.cfg: every field offset is also the file offset. Only the fields
// the server runtime reads are named; the reserved gaps belong to other
// components, which name them as they need them. Short strings have their
// stored capacity; Booleans and enumerations are bytes.
//
// The live record (MailSettings) is filled with the defaults by the unit's
// start-up; the hosting service loads settings.cfg into it and then sets the
// settings-loaded flag. Readers take fields without a lock, as every service
// does: the host writes the record before worker threads start and changes
// single fields afterwards. The configuration folder, the installation
// folder and the domain table are set by the host at start-up as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ShortString.h"

namespace corvane {

#pragma pack(push, 1)
struct TmailStructure {
    TShortString<152> ServerName;  // server name; a save needs it non-empty
    uint8_t CalendarLogMode;  // ltCalendar log mode
    uint8_t Reserved154[8];
    uint8_t GroupwareMode;  // 0 normal, 1 groupware log-ins refused, other: log-ins without sharing
    uint8_t Reserved163[24];
    uint8_t EncryptPasswords;  // account passwords are stored enciphered
    uint8_t Reserved188[16];
    uint8_t QuotaWarningPercent;  // mailbox fill level in percent that triggers the quota warning (0: none)
    uint8_t Reserved205[2];
    uint8_t LDAPSyncAccounts;  // saving a user account mirrors it into the account directory
    uint8_t Reserved208[19];
    uint8_t IMLogMode;  // IM and ltPurple log mode
    uint8_t Reserved228[4];
    uint8_t HostListsLocalDomains;  // host lists may name local domains (domain shield)
    uint8_t Reserved233[23];
    TShortString<255> TempPath;  // temp root folder
    TShortString<255> MailRoot;  // mail root folder
    TShortString<255> LogPath;  // logs root folder
    uint8_t Reserved1024[12];
    uint16_t WebHTTPPort;  // web server HTTP port
    uint8_t Reserved1038[2];
    uint16_t WebHTTPSPort;  // web server HTTPS port
    uint8_t Reserved1042[134];
    TShortString<255> HostName;  // host name list, ";"-separated
    uint8_t Reserved1432[34];
    uint8_t DomainDiskQuota;  // the domain disk quota is checked at delivery
    uint8_t Reserved1467[6];
    uint8_t WelcomeMessage;  // new user accounts get the welcome message (messages.dat)
    uint8_t Reserved1474[3];
    TShortString<31> SystemSenderMailbox;  // mailbox of the system sender
    TShortString<70> SystemSenderName;  // display name of the system sender
    uint8_t LookupInAllDomains;  // an address not found in its domain is looked for in every domain
    uint8_t Reserved1581[260];
    uint8_t SMTPIPAccessMode;
    TShortString<255> SMTPIPAccessList;
    uint8_t POP3IPAccessMode;
    TShortString<255> POP3IPAccessList;
    uint8_t Reserved2355[1];
    uint8_t DBConnection[256];  // database connection settings handed to the plug-in
    uint8_t ControlIPAccessMode;
    TShortString<255> ControlIPAccessList;
    uint8_t SMTPLogMode;
    uint8_t Reserved2870[8];
    int32_t LogBufferSize;  // log buffer size in bytes (0: no buffering)
    uint8_t Reserved2882[244];
    uint8_t POP3LogMode;
    uint8_t Reserved3127[128];
    TShortString<125> DBLogTarget;  // database-log target (empty: no database log)
    uint8_t DBLogging;  // database logging on
    uint8_t Reserved3382[1];
    uint8_t ControlLogMode;
    uint8_t Reserved3384[243];
    uint8_t ArchiveEnabled;  // message archiving is on (the archive is a storage root)
    uint8_t Reserved3628[3];
    uint8_t FullAddressLogin;  // login names are taken as full addresses
    uint8_t TrackUserAccess;  // last-access records are kept
    uint8_t AccountStorageMode;  // 0 and 1: record files; 2: the database provider plug-in
    uint8_t Reserved3634[1];
    uint8_t AVLogMode;
    uint8_t Reserved3636[2];
    uint8_t AlternativeAtSigns;  // alternative at-signs in login names become "@"
    uint8_t Reserved3639[1];
    uint8_t DebuggerOutput;  // copy log lines to the debugger output
    uint8_t Reserved3641[3353];
    uint8_t UseDomainMailboxLimit;  // the domain's per-user mailbox limit applies
    uint8_t Reserved6995[10];
    uint8_t POPBeforeSMTP;  // POP-before-SMTP is on: logins are recorded
    uint8_t Reserved7006[4];
    uint16_t POPBeforeSMTPMinutes;  // POP-before-SMTP validity in minutes
    uint8_t Reserved7012[8];
    int32_t DomainCount;  // entries of the domain table
    uint8_t Reserved7024[13408];
    uint8_t CheckDomainExpiry;  // logins to expired domains are refused
    uint8_t LoginPolicyEnabled;  // the failed-login policy (login.dat) is on
    uint8_t Reserved20434[2];
    int32_t LoginPolicyAttempts;  // failed attempts before blocking (0: no policy)
    int32_t LoginPolicyBlockMinutes;  // length of a block
    uint8_t Reserved20444[406];
    uint8_t PasswordExpiry;  // passwords expire
    uint8_t Reserved20851[1];
    int32_t PasswordExpiryDays;  // password lifetime in days
    uint8_t Reserved20856[2];
    uint8_t IMIPAccessMode;
    TShortString<255> IMIPAccessList;
    uint8_t GWIPAccessMode;
    TShortString<255> GWIPAccessList;
    uint8_t Reserved21372[17];
    uint8_t FTPLogMode;
    uint8_t IMAPLogMode;
    uint8_t Reserved21391[102];
    TShortString<255> FTPIPAccessList;
    uint8_t FTPIPAccessMode;
    uint8_t Reserved21750[114];
    TShortString<255> IMAPIPAccessList;
    uint8_t IMAPIPAccessMode;
    char PathDelimiter;  // path delimiter of mailbox paths
    uint8_t PathStyle;  // 0 backslash, 1 slash
    uint8_t Reserved22123[9];
    int32_t LogFileSizeLimit;  // daily log file size limit in KB (0: none)
    uint8_t Reserved22136[4];
    uint8_t MailboxPrefixFolders;  // mailbox prefix folders on
    uint8_t MailboxPrefixChars;  // leading mailbox characters used for prefix folders
    uint8_t Reserved22142[61];
    uint8_t IPRestrictionEnabled;  // the login IP restriction (iplogin.dat) is on
    uint8_t Reserved22204[1];
    uint8_t LocalAntiVirus;  // local anti-virus engine in use
    uint8_t Reserved22206[633];
    uint8_t ASLogMode;
    uint8_t Reserved22840[1346];
    char SubAddressSeparator;  // separator of sub-addresses in local parts, 0 for none
    uint8_t Reserved24187[1216];
    uint8_t SIPLogMode;  // ltSIP and VoIP log mode
    uint8_t Reserved25404[407];
    uint8_t FileLoggingOff;
    uint8_t SyslogOn;
    TShortString<127> SyslogServers;  // ";"-separated hosts, each with an optional ":port"
    // Allowed-user lists of the services: ";"-lists of addresses and groups.
    TShortString<127> AntiVirusUserList;
    uint8_t Reserved26069[256];
    TShortString<127> IMUserList;
    TShortString<127> VoIPUserList;
    TShortString<127> GroupWareUserList;
    uint8_t Reserved26709[1];
    TShortString<127> GroupwareSuperUser;  // account under which groupware calls log in ("C_GW_SuperUser")
    TShortString<127> GroupwareSuperUserPassword;  // its password ("C_GW_SuperPass")
    uint8_t DisableAccountCache;  // the account caches are off
    uint8_t Reserved26967[823];
    TShortString<255> SIPIPAccessList;
    uint8_t SIPIPAccessMode;
    uint8_t Reserved28047[10];
    uint8_t LogTimeStyle;
    uint8_t Reserved28058[9];
    uint8_t MaintenanceLogMode;
    uint8_t Reserved28068[17];
    TShortString<127> LDAPSyncServer;  // server of the account directory, empty for the local one
    TShortString<255> LDAPSyncBaseDN;  // base DN template of that server
    TShortString<255> LDAPSyncBindDN;
    TShortString<255> LDAPSyncPassword;
    uint8_t Reserved28981[8];
    uint8_t POPBeforeSMTPRegister;  // with POPBeforeSMTP, POP3 and IMAP logins register the client address
    uint8_t Reserved28990[463];
    uint8_t MailQueueLog;  // ltMailQueue log on
    uint8_t Reserved29454[131];
    uint8_t MasterPasswordEnabled;  // "|" before a login name logs in with the master password
    // 64 bytes: the next field starts at 29650, so the master password
    // holds 63 characters, not 127.
    TShortString<63> MasterPassword;
    uint8_t ApplyDomainLimits;  // domain limits and the domain's disable-all-users switch apply
    uint8_t Reserved29651[4];
    TShortString<127> SyncMLUserList;  // allowed-user list of the service
    uint8_t Reserved29783[266];
    uint8_t LoginPolicyRefuse;  // blocked logins are refused even with the right password
    uint8_t Reserved30050[8];
    uint8_t IgnoreIPDomainBinding;  // IP-bound domains are not preferred at login
    uint8_t Reserved30059[141];
    uint8_t SMSLogMode;
    uint8_t Reserved30201[33];
    uint8_t SyncPushLogMode;
    uint8_t Reserved30235[549];
    int32_t SQLLogLevel;
    TShortString<255> WebServerURL;  // the web server's public URL (WebDAV links)
    TShortString<255> FreeBusyURL;  // free/busy base URL; empty: the web server URL
    uint8_t Reserved31300[325];
    uint8_t ServiceStartTypes[5];  // start types of the SMTP, POP3, Control, IM and groupware services
    uint8_t Reserved31630[8];
    TShortString<127> ActiveSyncUserList;
    uint8_t Reserved31766[5];
    TShortString<127> WebDAVUserList;
    uint8_t Reserved31899[4];
    TShortString<127> SMSUserList;
    uint8_t Reserved32031[4];
    TShortString<127> FTPUserList;
    uint8_t Reserved32163[901];
    TShortString<255> MeetingURL;  // meeting service URL
    uint8_t Reserved33320[783];
    int32_t AVUpdatesReceived;  // anti-virus active updates received
    uint8_t APILog;  // ltAPI log on
    uint8_t Reserved34108[516];
    uint8_t DNSLog;  // ltDNS log on
    uint8_t SOCKSIPAccessMode;
    TShortString<255> SOCKSIPAccessList;
    uint8_t Reserved34882[4];
    uint8_t SOCKSLogMode;
    uint8_t Reserved34887[841];
    uint8_t PrefixFolderChars;  // characters per prefix folder level
    uint8_t Reserved35729[9];
    uint8_t ADNTLMForLogin;  // directory logins use NTLM
    uint8_t Reserved35739[261];
    uint8_t ZaroviLogMode;
    uint8_t ZaroviIPAccessMode;
    TShortString<255> ZaroviIPAccessList;
    uint8_t Reserved36258[10];
    int32_t PerformanceLogLevel;  // above 0: performance lines on
    int32_t GroupwareNotifications;  // not 0: groupware change notices are sent
    TShortString<255> GroupwareNotificationHosts;  // notice endpoints, ";"-separated host:port entries
    uint8_t GroupwareNotifyLocal;  // notices also go to the server's own addresses
    uint16_t GroupwareNotifyLocalPort;  // port of those local endpoints
    uint8_t Reserved36535[9060];
    uint8_t ADsyncLogMode;
    uint8_t Reserved45596[8];
    int32_t DebugLevel;
    uint8_t Reserved45608[4];
    uint8_t SecondAntiVirus;  // second anti-virus engine switch
    uint8_t SkipADPasswordChange;  // saving does not change Active Directory passwords
    uint8_t KerberosLogMode;
    uint8_t Reserved45615[1];
    TShortString<255> LocalPasswordPrefix;  // marks a local password on remotely checked accounts
    uint8_t Reserved45872[8];
    char HostNameSuffix[256];  // zero-terminated host name suffix
    TShortString<255> GroupwareConnectionString;  // groupware database connection string
    int32_t GroupwareQueryPoolSize;  // pooled groupware queries (at most 1024)
    uint8_t Reserved46396[1417];
    uint8_t ADBindNTLM;  // bind to the directory with NTLM
    uint8_t Reserved47814[4];
    uint8_t DirectoryCacheLogMode;
    uint8_t Reserved47819[1791];
    TShortString<127> ArchiveUserList;
    uint8_t Reserved49738[941];
    uint8_t FastLogger;  // fast logger on
    uint8_t Reserved50680[1];
    uint8_t RemoteChangeNotices[8];  // all zero: other services are not told of changed files
    uint8_t Reserved50689[10];
    uint8_t UniqueNameNodeSuffix;  // node suffix after the counter in unique names
    uint8_t Reserved50700[256];
    TShortString<127> ConferencingUserList;
    uint8_t MeetingLogMode;
    uint8_t Reserved51085[1];
    TShortString<255> DefaultLanguage;  // default language of server texts
    uint8_t Reserved51342[2726];
    int32_t QuotaWarningInterval;  // hours between quota warnings; 0: one until the usage drops again
    uint8_t Reserved54072[6];
    uint8_t ISAPILogMode;
    uint8_t Reserved54079[647];
    uint8_t AuthLogMode;
    uint8_t Reserved54727[263];
    int32_t MaxLogTextLength;  // maximum log text length (0: none)
    TShortString<21> VersionStamp;  // written by every save
    uint8_t Reserved55016[234];
    uint8_t LDAPSyncPrimaryAliasOnly;  // the last byte of the record
};
#pragma pack(pop)

static_assert(sizeof(TmailStructure) == 55251, "WARNING! TmailStructure record structure error!!!");
static_assert(offsetof(TmailStructure, EncryptPasswords) == 187);
static_assert(offsetof(TmailStructure, FullAddressLogin) == 3631);
static_assert(offsetof(TmailStructure, TrackUserAccess) == 3632);
static_assert(offsetof(TmailStructure, AlternativeAtSigns) == 3638);
static_assert(offsetof(TmailStructure, CheckDomainExpiry) == 20432);
static_assert(offsetof(TmailStructure, LoginPolicyEnabled) == 20433);
static_assert(offsetof(TmailStructure, LoginPolicyAttempts) == 20436);
static_assert(offsetof(TmailStructure, LoginPolicyBlockMinutes) == 20440);
static_assert(offsetof(TmailStructure, IPRestrictionEnabled) == 22203);
static_assert(offsetof(TmailStructure, MasterPasswordEnabled) == 29585);
static_assert(offsetof(TmailStructure, MasterPassword) == 29586);
static_assert(offsetof(TmailStructure, ApplyDomainLimits) == 29650);
static_assert(offsetof(TmailStructure, SyncMLUserList) == 29655);
static_assert(offsetof(TmailStructure, LoginPolicyRefuse) == 30049);
static_assert(offsetof(TmailStructure, IgnoreIPDomainBinding) == 30058);
static_assert(offsetof(TmailStructure, ADNTLMForLogin) == 35738);
static_assert(offsetof(TmailStructure, LocalPasswordPrefix) == 45616);
static_assert(offsetof(TmailStructure, ADBindNTLM) == 47813);
static_assert(offsetof(TmailStructure, LDAPSyncAccounts) == 207);
static_assert(offsetof(TmailStructure, SkipADPasswordChange) == 45613);
static_assert(offsetof(TmailStructure, LDAPSyncServer) == 28085);
static_assert(offsetof(TmailStructure, LDAPSyncBaseDN) == 28213);
static_assert(offsetof(TmailStructure, LDAPSyncBindDN) == 28469);
static_assert(offsetof(TmailStructure, LDAPSyncPassword) == 28725);
static_assert(offsetof(TmailStructure, AntiVirusUserList) == 25941);
static_assert(offsetof(TmailStructure, IMUserList) == 26325);
static_assert(offsetof(TmailStructure, VoIPUserList) == 26453);
static_assert(offsetof(TmailStructure, GroupWareUserList) == 26581);
static_assert(offsetof(TmailStructure, ActiveSyncUserList) == 31638);
static_assert(offsetof(TmailStructure, WebDAVUserList) == 31771);
static_assert(offsetof(TmailStructure, SMSUserList) == 31903);
static_assert(offsetof(TmailStructure, FTPUserList) == 32035);
static_assert(offsetof(TmailStructure, ArchiveUserList) == 49610);
static_assert(offsetof(TmailStructure, ConferencingUserList) == 50956);
static_assert(offsetof(TmailStructure, PerformanceLogLevel) == 36268);
static_assert(offsetof(TmailStructure, LookupInAllDomains) == 1580);
static_assert(offsetof(TmailStructure, AccountStorageMode) == 3633);
static_assert(offsetof(TmailStructure, ArchiveEnabled) == 3627);
static_assert(offsetof(TmailStructure, SubAddressSeparator) == 24186);
static_assert(offsetof(TmailStructure, DisableAccountCache) == 26966);
static_assert(offsetof(TmailStructure, GroupwareConnectionString) == 46136);
static_assert(offsetof(TmailStructure, GroupwareQueryPoolSize) == 46392);
static_assert(offsetof(TmailStructure, GroupwareMode) == 162);
static_assert(offsetof(TmailStructure, GroupwareSuperUser) == 26710);
static_assert(offsetof(TmailStructure, GroupwareSuperUserPassword) == 26838);
static_assert(offsetof(TmailStructure, GroupwareNotifications) == 36272);
static_assert(offsetof(TmailStructure, GroupwareNotificationHosts) == 36276);
static_assert(offsetof(TmailStructure, GroupwareNotifyLocal) == 36532);
static_assert(offsetof(TmailStructure, GroupwareNotifyLocalPort) == 36533);
static_assert(offsetof(TmailStructure, ADsyncLogMode) == 45595);
static_assert(offsetof(TmailStructure, QuotaWarningPercent) == 204);
static_assert(offsetof(TmailStructure, DomainDiskQuota) == 1466);
static_assert(offsetof(TmailStructure, WelcomeMessage) == 1473);
static_assert(offsetof(TmailStructure, UseDomainMailboxLimit) == 6994);
static_assert(offsetof(TmailStructure, POPBeforeSMTP) == 7005);
static_assert(offsetof(TmailStructure, POPBeforeSMTPMinutes) == 7010);
static_assert(offsetof(TmailStructure, PasswordExpiry) == 20850);
static_assert(offsetof(TmailStructure, PasswordExpiryDays) == 20852);
static_assert(offsetof(TmailStructure, POPBeforeSMTPRegister) == 28989);
static_assert(offsetof(TmailStructure, QuotaWarningInterval) == 54068);

// Values of TmailStructure::PathStyle.
constexpr uint8_t psBackslash = 0;
constexpr uint8_t psSlash = 1;

// The version stamp every save writes.
constexpr std::string_view SettingsVersionStamp = "11.0.0.0 (2013-11-21)";

// The process's live settings record.
TmailStructure& MailSettings();
// Zero-fills Settings and sets the defaults.
void SetDefaultSettings(TmailStructure& Settings);

// Whether settings.cfg has been loaded into the live record; saves are
// refused until it is. Atomic.
bool SettingsLoaded();
void SetSettingsLoaded(bool Loaded);

// The configuration folder (settings.cfg, domains.cfg, the small lists) and
// the installation folder, each with a trailing "\". Set at start-up.
std::string GetConfigPath();
// GetConfigPath() + Name + Tail, made in one allocation.
std::string GetConfigFilePath(std::string_view Name, std::string_view Tail);
// The same into Path, whose room is reused; Name and Tail must not lie in it.
void GetConfigFilePath(std::string_view Name, std::string_view Tail, std::string& Path);
void SetConfigPath(std::string_view Path);
std::string GetInstallPath();
void SetInstallPath(std::string_view Path);

// XORs Length bytes of Buffer in place with a fixed 16-byte table: byte i
// with entry (i + Start) mod 16, the remainder taken non-negative. The same
// call scrambles and unscrambles. settings.cfg, users.cfg and domain.cfg
// records are scrambled with Start 0. Length below 1 does nothing.
void ScrambleConfigRecord(void* Buffer, int32_t Length, int32_t Start);

// The host name list followed by the host name suffix when that is set.
std::string GetHostNameSetting();
// The first entry of GetHostNameSetting (the text before the first ";"),
// trimmed; "localhost" when that is empty.
void GetPrimaryHostName(std::string& Name);

// The host (and port) of the meeting service URL: the text after "://" (from
// the start when there is none) up to the next "/".
std::string GetMeetingURLHost();

// The account number of an account record: U_ID_1 is bits 24 to 31, then
// U_ID_2, U_ID_3 and U_ID_4 (bits 0 to 7).
template <class TAccount>
uint32_t GetUserID(const TAccount& Account) {
    return (uint32_t(Account.U_ID_1) << 24) | (uint32_t(Account.U_ID_2) << 16) | (uint32_t(Account.U_ID_3) << 8) |
           uint32_t(Account.U_ID_4);
}

// ---- Domain table ----

// One 96-byte entry of the in-memory domain table, the stored form of
// domains.cfg.
#pragma pack(push, 1)
struct TDomainTableEntry {
    TShortString<94> Name;
    uint8_t Bind;  // the domain has its own bind.dat list
};
#pragma pack(pop)
static_assert(sizeof(TDomainTableEntry) == 96);

// The host's domain table: DomainCount entries of the settings, in table
// order, index 0 the primary domain. The host owns the entries and keeps the
// count and the table in step; nullptr: no table.
void SetDomainTable(const TDomainTableEntry* Entries);
// Installs the table and sets the settings' DomainCount in one step, under
// the lock GetDomainTableSnapshot takes.
void SetDomainTable(const TDomainTableEntry* Entries, int32_t Count);
const TDomainTableEntry* GetDomainTable();
// The table and the domain count as they stand together; a writer of the
// whole table takes both this way, never a table and a later count.
void GetDomainTableSnapshot(const TDomainTableEntry*& Entries, int32_t& Count);
// The name of the entry at Index; empty for a negative Index, one not below
// the domain count, or without a table. Once the domain store installs its
// lookup, that answers instead.
void GetDomainName(int32_t Index, std::string& Name);
// The domain store's name lookup; nullptr restores the table reader above.
using TDomainNameHook = void (*)(int32_t Index, std::string& Name);
void SetDomainNameHook(TDomainNameHook Hook);

// Unit start-up: the live record gets its defaults.
void InitStructureUnit();

} // namespace corvane
