/*
 * Holds the process-wide settings record, the configuration and installation folders and the
 * address of the domain table, and scrambles configuration records. InitStructureUnit fills the
 * settings with defaults; callers then change that same record through MailSettings and set the
 * loaded flag themselves. The folders are copied in and out under one mutex. A second one keeps
 * the table's address and the domain count together for GetDomainTableSnapshot, while
 * GetDomainName looks up single names unless a hook takes over.
 */
#include "runtime/StructureUnit.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "lib/URLParts.h"
#include "platform/SysUtils.h"

namespace corvane {

// The stored layout is a file format: every named field sits at its file offset.
static_assert(offsetof(TmailStructure, ServerName) == 0);
// Each assertion stops the build when an edit moves its field. TempPath, MailRoot and LogPath, for
// example, start 256 bytes apart; making the first one longer would shift what follows, and stored
// settings would be read into the wrong fields.
static_assert(offsetof(TmailStructure, CalendarLogMode) == 153);
static_assert(offsetof(TmailStructure, IMLogMode) == 227);
static_assert(offsetof(TmailStructure, HostListsLocalDomains) == 232);
static_assert(offsetof(TmailStructure, TempPath) == 256);
static_assert(offsetof(TmailStructure, MailRoot) == 512);
static_assert(offsetof(TmailStructure, LogPath) == 768);
static_assert(offsetof(TmailStructure, WebHTTPPort) == 1036);
static_assert(offsetof(TmailStructure, WebHTTPSPort) == 1040);
static_assert(offsetof(TmailStructure, HostName) == 1176);
static_assert(offsetof(TmailStructure, SystemSenderMailbox) == 1477);
static_assert(offsetof(TmailStructure, SystemSenderName) == 1509);
static_assert(offsetof(TmailStructure, SMTPIPAccessMode) == 1841);
static_assert(offsetof(TmailStructure, SMTPIPAccessList) == 1842);
static_assert(offsetof(TmailStructure, POP3IPAccessMode) == 2098);
static_assert(offsetof(TmailStructure, POP3IPAccessList) == 2099);
static_assert(offsetof(TmailStructure, DBConnection) == 2356);
static_assert(offsetof(TmailStructure, ControlIPAccessMode) == 2612);
static_assert(offsetof(TmailStructure, ControlIPAccessList) == 2613);
static_assert(offsetof(TmailStructure, SMTPLogMode) == 2869);
static_assert(offsetof(TmailStructure, LogBufferSize) == 2878);
static_assert(offsetof(TmailStructure, POP3LogMode) == 3126);
static_assert(offsetof(TmailStructure, DBLogTarget) == 3255);
static_assert(offsetof(TmailStructure, DBLogging) == 3381);
static_assert(offsetof(TmailStructure, ControlLogMode) == 3383);
static_assert(offsetof(TmailStructure, AVLogMode) == 3635);
static_assert(offsetof(TmailStructure, DebuggerOutput) == 3640);
static_assert(offsetof(TmailStructure, POPBeforeSMTPMinutes) == 7010);
static_assert(offsetof(TmailStructure, DomainCount) == 7020);
static_assert(offsetof(TmailStructure, IMIPAccessMode) == 20858);
static_assert(offsetof(TmailStructure, IMIPAccessList) == 20859);
static_assert(offsetof(TmailStructure, GWIPAccessMode) == 21115);
static_assert(offsetof(TmailStructure, GWIPAccessList) == 21116);
static_assert(offsetof(TmailStructure, FTPLogMode) == 21389);
static_assert(offsetof(TmailStructure, IMAPLogMode) == 21390);
static_assert(offsetof(TmailStructure, FTPIPAccessList) == 21493);
static_assert(offsetof(TmailStructure, FTPIPAccessMode) == 21749);
static_assert(offsetof(TmailStructure, IMAPIPAccessList) == 21864);
static_assert(offsetof(TmailStructure, IMAPIPAccessMode) == 22120);
static_assert(offsetof(TmailStructure, PathDelimiter) == 22121);
static_assert(offsetof(TmailStructure, PathStyle) == 22122);
static_assert(offsetof(TmailStructure, LogFileSizeLimit) == 22132);
static_assert(offsetof(TmailStructure, MailboxPrefixFolders) == 22140);
static_assert(offsetof(TmailStructure, MailboxPrefixChars) == 22141);
static_assert(offsetof(TmailStructure, LocalAntiVirus) == 22205);
static_assert(offsetof(TmailStructure, ASLogMode) == 22839);
static_assert(offsetof(TmailStructure, SIPLogMode) == 25403);
static_assert(offsetof(TmailStructure, FileLoggingOff) == 25811);
static_assert(offsetof(TmailStructure, SyslogOn) == 25812);
static_assert(offsetof(TmailStructure, SyslogServers) == 25813);
static_assert(offsetof(TmailStructure, SIPIPAccessList) == 27790);
static_assert(offsetof(TmailStructure, SIPIPAccessMode) == 28046);
static_assert(offsetof(TmailStructure, LogTimeStyle) == 28057);
static_assert(offsetof(TmailStructure, MaintenanceLogMode) == 28067);
static_assert(offsetof(TmailStructure, MailQueueLog) == 29453);
static_assert(offsetof(TmailStructure, SMSLogMode) == 30200);
static_assert(offsetof(TmailStructure, SyncPushLogMode) == 30234);
static_assert(offsetof(TmailStructure, SQLLogLevel) == 30784);
static_assert(offsetof(TmailStructure, WebServerURL) == 30788);
static_assert(offsetof(TmailStructure, FreeBusyURL) == 31044);
static_assert(offsetof(TmailStructure, ServiceStartTypes) == 31625);
static_assert(offsetof(TmailStructure, MeetingURL) == 33064);
static_assert(offsetof(TmailStructure, AVUpdatesReceived) == 34103);
static_assert(offsetof(TmailStructure, APILog) == 34107);
static_assert(offsetof(TmailStructure, DNSLog) == 34624);
static_assert(offsetof(TmailStructure, SOCKSIPAccessMode) == 34625);
static_assert(offsetof(TmailStructure, SOCKSIPAccessList) == 34626);
static_assert(offsetof(TmailStructure, SOCKSLogMode) == 34886);
static_assert(offsetof(TmailStructure, PrefixFolderChars) == 35728);
static_assert(offsetof(TmailStructure, ZaroviLogMode) == 36000);
static_assert(offsetof(TmailStructure, ZaroviIPAccessMode) == 36001);
static_assert(offsetof(TmailStructure, ZaroviIPAccessList) == 36002);
static_assert(offsetof(TmailStructure, PerformanceLogLevel) == 36268);
static_assert(offsetof(TmailStructure, ADsyncLogMode) == 45595);
static_assert(offsetof(TmailStructure, DebugLevel) == 45604);
static_assert(offsetof(TmailStructure, SecondAntiVirus) == 45612);
static_assert(offsetof(TmailStructure, KerberosLogMode) == 45614);
static_assert(offsetof(TmailStructure, HostNameSuffix) == 45880);
static_assert(offsetof(TmailStructure, DirectoryCacheLogMode) == 47818);
static_assert(offsetof(TmailStructure, FastLogger) == 50679);
static_assert(offsetof(TmailStructure, RemoteChangeNotices) == 50681);
static_assert(offsetof(TmailStructure, UniqueNameNodeSuffix) == 50699);
static_assert(offsetof(TmailStructure, MeetingLogMode) == 51084);
static_assert(offsetof(TmailStructure, DefaultLanguage) == 51086);
static_assert(offsetof(TmailStructure, ISAPILogMode) == 54078);
static_assert(offsetof(TmailStructure, AuthLogMode) == 54726);
static_assert(offsetof(TmailStructure, MaxLogTextLength) == 54990);
static_assert(offsetof(TmailStructure, VersionStamp) == 54994);
static_assert(offsetof(TmailStructure, LDAPSyncPrimaryAliasOnly) == 55250);

namespace {

TmailStructure LiveSettings;
std::atomic<bool> Loaded{false};
// Borrowed: the setters store the address and free nothing, so the entries must outlive their use
// here.
std::atomic<const TDomainTableEntry*> DomainTable{nullptr};
std::atomic<TDomainNameHook> DomainNameHook{nullptr};

// Guards both folder strings. As a local static the mutex is built on first use, so even a call
// during another unit's static initialisation finds it ready.
std::mutex& FoldersLock() {
    static std::mutex m;
    return m;
}
TShortString<255> ConfigFolder;
TShortString<255> InstallFolder;

// The scramble table: any 16 values do, as long as writers and readers of
// settings.cfg, users.cfg and domain.cfg agree.
constexpr uint8_t ScrambleTable[16] = {0x3A, 0x91, 0x5C, 0xE7, 0x0D, 0xB4, 0x68, 0x2F,
                                       0xC1, 0x76, 0x9E, 0x43, 0xD8, 0x15, 0xAB, 0x50};

} // namespace

TmailStructure& MailSettings() { return LiveSettings; }

// Zeroes the whole record first, so whatever is not set below starts as 0 or empty: DomainCount is
// 0, and an all-zero RemoteChangeNotices keeps RemoteInvalidationOn false. The clearing must stay
// ahead of the assignments, and the record must remain plain data that memset may overwrite.
void SetDefaultSettings(TmailStructure& S) {
    std::memset(&S, 0, sizeof(S));
    S.ServerName = "localhost";
    S.TempPath = "temp\\";
    S.MailRoot = "mail\\";
    S.LogPath = "logs\\";
    S.SystemSenderMailbox = "MAILER-DAEMON";
    S.SystemSenderName = "Mail Delivery Subsystem";
    S.SMTPLogMode = 3;
    S.POP3LogMode = 2;
    S.AVLogMode = 2;
    S.POPBeforeSMTPMinutes = 45;
    // A NUL delimiter would join mailbox path parts with a zero byte.
    S.PathDelimiter = '\\';
    S.LocalAntiVirus = 1;
    S.MaintenanceLogMode = 2;
    S.MaxLogTextLength = 512000;
    S.GroupwareConnectionString = "calendar\\groupware.db;;;;7;3";
    S.GroupwareQueryPoolSize = 64;
    S.GroupwareNotifyLocal = 1;
}

bool SettingsLoaded() { return Loaded.load(); }
void SetSettingsLoaded(bool Value) { Loaded.store(Value); }

std::string GetConfigPath() {
    std::lock_guard<std::mutex> g(FoldersLock());
    return ConfigFolder.Str();
}
std::string GetConfigFilePath(std::string_view Name, std::string_view Tail) {
    std::string path;
    GetConfigFilePath(Name, Tail, path);
    return path;
}
void GetConfigFilePath(std::string_view Name, std::string_view Tail, std::string& Path) {
    std::lock_guard<std::mutex> g(FoldersLock());
    const std::string_view folder = ConfigFolder.View();
    Path.clear();
    Path.reserve(folder.size() + Name.size() + Tail.size());
    Path.append(folder).append(Name).append(Tail);
}
void SetConfigPath(std::string_view Path) {
    std::lock_guard<std::mutex> g(FoldersLock());
    ConfigFolder = Path;
}
std::string GetInstallPath() {
    std::lock_guard<std::mutex> g(FoldersLock());
    return InstallFolder.Str();
}
void SetInstallPath(std::string_view Path) {
    std::lock_guard<std::mutex> g(FoldersLock());
    InstallFolder = Path;
}

// XORs the buffer in place with the repeating table, so the same call with the same Start both
// scrambles and restores. Start sets the table position of the first byte, which lets data be
// handled in pieces: bytes 0 to 9 with Start 0, the next ones with Start 10. A Length of 0 or less
// changes nothing.
void ScrambleConfigRecord(void* Buffer, int32_t Length, int32_t Start) {
    auto* p = static_cast<uint8_t*>(Buffer);
    // 64-bit sum: a start near the 32-bit limit must not overflow.
    int64_t k = static_cast<int64_t>(Start) % 16;
    // The remainder keeps the sign of Start: -3 gives -3, which becomes index 13.
    if (k < 0) k += 16;
    int32_t i = 0;
    // Single bytes until the table is back at its beginning. With Start 20 and Length 40, k is 4,
    // so 12 bytes go here, 16 in the block loop and the last 12 in the tail loop.
    for (; i < Length && k != 0; ++i) {
        p[i] ^= ScrambleTable[k];
        k = (k + 1) & 15;
    }
    // Whole turns of the table eight bytes at a time: every account listed
    // is read through here, and byte by byte it cost more than the rest of
    // the listing.
    uint64_t low, high;
    std::memcpy(&low, ScrambleTable, 8);
    std::memcpy(&high, ScrambleTable + 8, 8);
    for (; Length - i >= 16; i += 16) {
        // Copying through memcpy allows a buffer at any alignment. Data and table are loaded
        // alike, so the result does not depend on the machine's byte order.
        uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        a ^= low;
        b ^= high;
        std::memcpy(p + i, &a, 8);
        std::memcpy(p + i + 8, &b, 8);
    }
    // When bytes remain here k is still 0, since the block loop covers whole turns of the table.
    for (; i < Length; ++i) {
        p[i] ^= ScrambleTable[k];
        k = (k + 1) & 15;
    }
}

std::string GetHostNameSetting() {
    const TmailStructure& S = MailSettings();
    std::string r = S.HostName.Str();
    // A completely filled array has no terminating NUL, so the search for the end is bounded by
    // the array's size.
    const size_t n = strnlen(S.HostNameSuffix, sizeof(S.HostNameSuffix));
    r.append(S.HostNameSuffix, n);
    return r;
}

// The setting may list several names separated by ";" and the first one counts: "mail.one;
// mail.two" gives "mail.one". Without a ";" find returns npos and substr takes the whole text. An
// empty first name, as in ";mail.two", ends as "localhost".
void GetPrimaryHostName(std::string& Name) {
    const std::string hosts = GetHostNameSetting();
    Name = Trim(std::string_view(hosts).substr(0, hosts.find(';')));
    if (Name.empty()) Name = "localhost";
}

std::string GetMeetingURLHost() { return ExtractURLHost(MailSettings().MeetingURL.Str()); }

namespace {
// Pairs the table with the settings' domain count for whole-table readers.
std::mutex& DomainTableLock() {
    static std::mutex m;
    return m;
}
} // namespace

// Changes the address and leaves DomainCount alone, so the new table must have at least that many
// entries.
void SetDomainTable(const TDomainTableEntry* Entries) {
    std::lock_guard<std::mutex> g(DomainTableLock());
    DomainTable.store(Entries);
}

// Count and address change under one lock; otherwise a snapshot could pair a larger new count with
// the old table and lead its reader past the end.
void SetDomainTable(const TDomainTableEntry* Entries, int32_t Count) {
    std::lock_guard<std::mutex> g(DomainTableLock());
    MailSettings().DomainCount = Count;
    DomainTable.store(Entries);
}

// Meant for walking the whole table. The lock is released on return, so the entries stay readable
// only as long as their owner keeps them.
void GetDomainTableSnapshot(const TDomainTableEntry*& Entries, int32_t& Count) {
    std::lock_guard<std::mutex> g(DomainTableLock());
    Entries = DomainTable.load();
    Count = MailSettings().DomainCount;
}
const TDomainTableEntry* GetDomainTable() { return DomainTable.load(); }

void SetDomainNameHook(TDomainNameHook Hook) { DomainNameHook.store(Hook); }

// An installed hook gets the request with Index unchecked, so it has to do its own range test.
// Without a hook, a missing table or an Index outside 0 to DomainCount - 1 leaves Name empty: with
// 3 domains, index 3 does.
void GetDomainName(int32_t Index, std::string& Name) {
    if (TDomainNameHook hook = DomainNameHook.load()) {
        hook(Index, Name);
        return;
    }
    Name.clear();
    const TDomainTableEntry* t = DomainTable.load();
    if (!t || Index < 0 || Index >= MailSettings().DomainCount) return;
    Name = t[Index].Name.Str();
}

// Folders, table address and hook stay as they are, but DomainCount becomes 0 again, so
// GetDomainName without a hook gives empty names until a count is set.
void InitStructureUnit() {
    SetDefaultSettings(LiveSettings);
    Loaded.store(false);
}

} // namespace corvane
