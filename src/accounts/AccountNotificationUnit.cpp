#include "accounts/AccountNotificationUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/AccountsLog.h"
#include "lib/FileUnit.h"
#include "lib/SystemDates.h"
#include "platform/Collation.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

// The thread's open TDomainStampScopes and their readings (domain name as
// asked, stamp; the few domains of one operation). Outside a scope the
// readings are empty and never touched: the depth alone, which needs no
// destruction, is asked then, also at the process's end.
thread_local int32_t StampScopeDepth = 0;
thread_local std::vector<std::pair<std::string, int32_t>> StampReadings;
// The TDomainTouchLocks the thread holds: a writer reads its old stamp under
// one, and that must be the date on disk, not a scope's earlier reading.
thread_local int32_t TouchLocksHeld = 0;

// Two seconds, the resolution of a DOS date-time.
constexpr int32_t StampStep = 2;

// Unit state outlives the process's static destructors: a library's
// shut-down may run after them.
std::mutex& JournalLock = *new std::mutex;
std::shared_ptr<TAccountChangeJournal>& Journal = *new std::shared_ptr<TAccountChangeJournal>;
std::atomic<bool> DisableAccountJournal{false};
std::atomic<TSmallFilesCache*> FilesCache{nullptr};
TAccountNotification* Instance = nullptr;

// The signed 64-bit remote-invalidation value of the settings.
int64_t RemoteInvalidationValue() {
    int64_t value = 0;
    std::memcpy(&value, MailSettings().RemoteChangeNotices, sizeof value);
    return value;
}

// Of an add and a delete of one alias, the later tells whether it exists.
bool IsAddOrDelete(uint8_t Type) { return Type == accAdded || Type == AccDeleted; }

int32_t CurrentStamp() { return DateTimeToFileDate(Now()); }

// Always the disk's date, never a cache's remembered one: another process
// touches the file behind this process's cache, and a stamp computed from a
// stale date would repeat one it already handed out.
int32_t FileStamp(std::string_view FileName) {
    // Every lookup asks: one query of the file alone, not a folder search.
    int32_t stamp = -1;
    if (!GetFileLastWriteDosDateTime(FileName, false, stamp)) return -1;
    return stamp;
}

// FileStamp of the domain's domain.cfg. The path is only read by the
// query: it is built in the thread's buffer, not made and thrown away for
// every stamp.
int32_t DomainFileStamp(std::string_view Domain) {
    thread_local std::string path;
    GetConfigFilePath(Domain, "\\domain.cfg", path);
    return FileStamp(path);
}

bool SetFileStamp(std::string_view FileName, int32_t Stamp) {
    if (TSmallFilesCache* cache = FilesCache.load()) return cache->SetFileTime(FileName, Stamp);
    return SetFileDateByName(FileName, Stamp, false);
}

} // namespace

void SetAccountChangeJournal(std::shared_ptr<TAccountChangeJournal> NewJournal) {
    std::lock_guard<std::mutex> lock(JournalLock);
    Journal = std::move(NewJournal);
}

std::shared_ptr<TAccountChangeJournal> GetAccountChangeJournal() {
    std::lock_guard<std::mutex> lock(JournalLock);
    return Journal;
}

void SetDisableAccountJournal(bool On) { DisableAccountJournal.store(On); }
bool GetDisableAccountJournal() { return DisableAccountJournal.load(); }
void SetNotificationFilesCache(TSmallFilesCache* Cache) { FilesCache.store(Cache); }

std::string GetDomainConfigPath(std::string_view Domain) { return GetConfigFilePath(Domain, "\\domain.cfg"); }

// ---- TDomainTouchLock ----

TDomainTouchLock::TDomainTouchLock(std::string_view FileName)
    : FMutex(std::make_unique<TSystemProcessMutex>("CorvaneTouch-" + AnsiLowerCase(FileName))) {
    FMutex->Lock();
    ++TouchLocksHeld;
}

TDomainTouchLock::~TDomainTouchLock() {
    --TouchLocksHeld;
    FMutex->Unlock();
}

std::string TDomainTouchLock::ForDomain(std::string_view Domain) { return GetDomainConfigPath(Domain); }

// ---- TAccountNotification ----

bool TAccountNotification::TouchFile(std::string_view FileName, int32_t& NewTimeStamp, int32_t OldTimeStamp) {
    // The thread's own change must show in its next reading.
    if (StampScopeDepth > 0) StampReadings.clear();
    int32_t stamp = 0;
    {
        // Touches of one file never run at once, so each starts from the
        // date the previous one set and no two compute the same stamp.
        TDomainTouchLock lock(FileName);
        const int32_t base = OldTimeStamp != 0 ? OldTimeStamp : FileStamp(FileName);
        stamp = AddDosDateTimeSeconds(base, StampStep);
        if (stamp == -1) stamp = CurrentStamp();
        if (!SetFileStamp(FileName, stamp)) return false;
    }
    NewTimeStamp = stamp;
    if (RemoteInvalidationValue() > 0) {
        TSmallFilesCache* cache = FilesCache.load();
        if (!cache) cache = SmallFilesCache();
        if (cache) cache->RemoteInvalidate(stPOP3, FileName);
    }
    return true;
}

bool TAccountNotification::TouchDomain(std::string_view DomainStr, int32_t& NewTimeStamp, int32_t OldTimeStamp) {
    // A name that climbs or names another folder touches no file: its
    // domain.cfg would lie outside the configuration folder.
    const bool touched = IsSafeDomainFolder(DomainStr) &&
                         TouchFile(GetDomainConfigPath(DomainStr), NewTimeStamp, OldTimeStamp);
    if (MailSettings().AccountStorageMode == 2) {
        try {
            if (InitDBPlugin(false)) {
                if (const corvane_DBTouchDomain touch = DBPlugin().DBTouchDomain) {
                    const corvane_shortstring domain = MakeShortString(DomainStr);
                    TDBThreadSessionGuard session;
                    touch(&domain);
                }
            }
        } catch (const std::exception& E) {
            LogMaintenanceException(SystemLogSource, E);
        }
    }
    return touched;
}

bool TAccountNotification::RecordChange(std::string_view DomainStr, std::string_view Alias, int32_t TimeStamp,
                                        TAccountChangeType ChangeType) {
    const std::shared_ptr<TAccountChangeJournal> journal = GetAccountChangeJournal();
    if (!journal) return false;
    try {
        std::vector<TAccountChangeInfo> list(1);
        list[0].ChangeType = ChangeType;
        list[0].Alias = Alias;
        list[0].TimeStamp = TimeStamp;
        return journal->InsertIntoAccountCacheJournal(DomainStr, list);
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return false;
    }
}

void TAccountNotification::AccountChanged(std::string_view DomainStr, std::string_view Alias,
                                          TAccountChangeType Operation) {
    int32_t stamp = 0;
    if (!TouchDomain(DomainStr, stamp, 0)) stamp = CurrentStamp();
    if (!GetDisableAccountJournal()) RecordChange(DomainStr, Alias, stamp, Operation);
}

void TAccountNotification::DomainChanged(std::string_view DomainStr, int32_t OldTimeStamp) {
    int32_t stamp = 0;
    if (!TouchDomain(DomainStr, stamp, OldTimeStamp)) stamp = CurrentStamp();
    if (!GetDisableAccountJournal()) RecordChange(DomainStr, {}, stamp, accDomainConfigChanged);
}

int32_t TAccountNotification::GetDomainLastModified(std::string_view DomainStr) {
    // A writer under the touch lock moves the date on from the stamp it
    // reads here: an older reading would give a stamp another process has
    // already set, and its change would go unseen.
    const bool scoped = StampScopeDepth > 0 && TouchLocksHeld == 0;
    // Inside a scope the date is not asked again for every cache the
    // operation consults: the scope's first reading stands until it ends.
    // A name is read, and so kept, only once found safe: a kept one needs
    // no second check.
    if (scoped)
        for (const auto& [domain, stamp] : StampReadings)
            if (domain == DomainStr) return stamp;
    if (!IsSafeDomainFolder(DomainStr)) return -1;
    const int32_t stamp = DomainFileStamp(DomainStr);
    if (scoped) StampReadings.emplace_back(DomainStr, stamp);
    return stamp;
}

int32_t TAccountNotification::ReadDomainLastModified(std::string_view DomainStr) {
    if (!IsSafeDomainFolder(DomainStr)) return -1;
    const int32_t stamp = DomainFileStamp(DomainStr);
    if (StampScopeDepth > 0)
        for (auto& [domain, kept] : StampReadings)
            if (domain == DomainStr) kept = stamp;
    return stamp;
}

TDomainStampScope::TDomainStampScope() { ++StampScopeDepth; }

bool TDomainStampScope::Open() { return StampScopeDepth > 0; }

TDomainStampScope::~TDomainStampScope() {
    if (--StampScopeDepth == 0) StampReadings.clear();
}

bool TAccountNotification::GetDomainChanges(std::string_view DomainStr, int32_t OldTimeStamp, int32_t NewTimeStamp,
                                            std::vector<TAccountChangeInfo>& List, bool& ConfigChanged,
                                            bool& DangerousChanges) {
    List.clear();
    ConfigChanged = false;
    DangerousChanges = false;
    const std::shared_ptr<TAccountChangeJournal> journal = GetAccountChangeJournal();
    if (!journal) return false;
    std::vector<TAccountChangeInfo> entries;
    try {
        if (!journal->GetAccountCacheJournal(DomainStr, OldTimeStamp, NewTimeStamp, entries)) return false;
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return false;
    }
    // The journal keeps no order; the changes count in the order they were
    // made, so that an account deleted and added again is not reduced to
    // its deletion.
    std::stable_sort(entries.begin(), entries.end(), [](const TAccountChangeInfo& A, const TAccountChangeInfo& B) {
        return StampIsLater(B.TimeStamp, A.TimeStamp);
    });
    struct TKept {
        size_t Entry;
        bool Added = false;
        bool Deleted = false;
    };
    std::map<std::string, TKept> kept;
    std::vector<std::string> order;  // aliases in the order first met
    for (size_t i = 0; i < entries.size(); ++i) {
        const TAccountChangeInfo& e = entries[i];
        if (e.ChangeType == accDomainConfigChanged) {
            ConfigChanged = true;
            continue;
        }
        if (e.ChangeType == accPrimaryAliasChanged) DangerousChanges = true;
        const std::string key = AnsiLowerCase(e.Alias);
        auto [it, fresh] = kept.try_emplace(key, TKept{i});
        if (fresh) order.push_back(key);
        else if (e.ChangeType >= entries[it->second.Entry].ChangeType || IsAddOrDelete(e.ChangeType))
            it->second.Entry = i;
        if (e.ChangeType == accAdded) it->second.Added = true;
        if (e.ChangeType == AccDeleted) it->second.Deleted = true;
        // Whether the account exists now depends on the order of the two;
        // only a rebuild reads that right.
        if (it->second.Added && it->second.Deleted) DangerousChanges = true;
    }
    std::vector<size_t> chosen;
    chosen.reserve(order.size());
    for (const std::string& key : order) chosen.push_back(kept[key].Entry);
    std::sort(chosen.begin(), chosen.end());
    List.reserve(chosen.size());
    for (size_t i : chosen) List.push_back(std::move(entries[i]));
    return true;
}

TAccountNotification* AccountNotification() { return Instance; }

void InitAccountNotificationUnit() {
    if (!Instance) Instance = new TAccountNotification();
}

void FiniAccountNotificationUnit() {
    delete Instance;
    Instance = nullptr;
}

} // namespace corvane
