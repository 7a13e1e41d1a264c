#include "accounts/AccountLimits.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DirectoryCache.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/LoginPolicy.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "platform/Files.h"
#include "platform/Ticks.h"
#include "runtime/HostLists.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"
#include "runtime/TimestampFiles.h"

namespace corvane {

namespace {

std::atomic<TQuotaWarningSender> QuotaWarningSenderHook{nullptr};
std::atomic<TDateTime (*)()> LimitsClock{nullptr};

TDateTime LimitsNow() {
    TDateTime (*clock)() = LimitsClock.load();
    return clock ? clock() : Now();
}

std::string LimitsMailboxFolder(const TUserSetting& Setting) {
    std::string folder;
    GetMailboxFolderPath(Setting.MailBoxPath.View(), false, {}, folder);
    return folder;
}

// Size and message count of a folder as the folder-size cache knows them;
// zero without a cache.
void LimitsFolderStats(const std::string& Folder, int64_t& Size, int64_t& Count) {
    Size = Count = 0;
    if (TDirectoryCache* cache = DirectoryCache())
        cache->GetDirectoryStats(CachePathOf(Folder, false), Size, Count, false);
}

TSendLimitsRecord ReadSendLimitsOf(const std::string& FileName, TDateTime Today) {
    TSendLimitsRecord record;
    std::memset(&record, 0, sizeof record);
    std::string data;
    LoadFileToString(FileName, false, false, false, nullptr, data);
    std::memcpy(&record, data.data(), std::min(data.size(), sizeof record));
    // A NaN day compares unequal, so it reads as another day too.
    if (record.Day != Today) std::memset(&record, 0, sizeof record);
    return record;
}

uint32_t AddClampedCounter(uint32_t Value, uint64_t Add) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t(Value) + Add, UINT32_MAX));
}

// One read-update-write of a counter file; the caller holds the state-files
// mutex.
void AddToSendLimits(const std::string& FileName, TDateTime Today, int32_t Count, uint32_t Size) {
    TSendLimitsRecord record = ReadSendLimitsOf(FileName, Today);
    record.Day = Today;
    // A negative count would wrap the unsigned counters: only messages sent
    // are added.
    if (Count > 0) {
        record.Messages = AddClampedCounter(record.Messages, static_cast<uint64_t>(Count));
        // Summed in 64 bits: Count × Size passes 4 GB long before the
        // kilobytes reach their top.
        record.Kilobytes = AddClampedCounter(record.Kilobytes, (static_cast<uint64_t>(Count) * Size) >> 10);
    }
    // Replaced through a temporary file, so a reader without the lock never
    // sees half a record; SaveStringToFile makes a missing folder itself,
    // which is the retry after a failed first write.
    SaveStringToFile(std::string_view(reinterpret_cast<const char*>(&record), sizeof record), FileName, false, false,
                     false, /*SafeReplace=*/true);
}

// A domain folder names one folder below the mail root.
bool IsPlainDomainFolder(std::string_view Name) {
    return Name != "." && Name.find("..") == std::string_view::npos &&
           Name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

} // namespace

void SetQuotaWarningSender(TQuotaWarningSender Sender) { QuotaWarningSenderHook.store(Sender); }
void SetAccountLimitsClockForTesting(TDateTime (*Clock)()) { LimitsClock.store(Clock); }

TSendLimitsRecord ReadSendLimits(std::string_view FileName) {
    return ReadSendLimitsOf(std::string(FileName), std::floor(LimitsNow()));
}

void UpdateSendLimits(const TUserSetting& Setting, std::string_view DomainFolder, int32_t Count, uint32_t Size) {
    const std::string folder = LimitsMailboxFolder(Setting);
    // The domain folder is a name from the caller; one that climbs or names
    // another place would put the counters outside the mail root.
    const bool domain = MailSettings().ApplyDomainLimits && !DomainFolder.empty() && IsPlainDomainFolder(DomainFolder);
    if (folder.empty() && !domain) return;
    const TDateTime today = std::floor(LimitsNow());
    // Two deliveries at once would otherwise both add to the same count.
    TSystemProcessMutex lock(AccountStateFilesMutex);
    lock.Lock();
    try {
        if (!folder.empty()) AddToSendLimits(folder + "limits.dat", today, Count, Size);
        if (domain)
            AddToSendLimits(MailSettings().MailRoot.Str() + std::string(DomainFolder) + "\\limits.dat", today, Count,
                            Size);
    } catch (const std::exception& E) {
        LogMaintenanceException("SYSTEM", E);
    }
    lock.Unlock();
}

bool CheckAccountQuota(const TUserSetting& Setting, std::string_view Address, std::string_view Domain,
                       int64_t MessageSize) {
    const TmailStructure& settings = MailSettings();
    bool result = true;
    try {
        std::string domain(Domain);
        if (Setting.TrueDomainIndex > 0) GetDomainName(Setting.TrueDomainIndex - 1, domain);
        if (!Setting.Properties.MaxBox && !settings.DomainDiskQuota && Setting.MaxMessageSize == 0 &&
            !settings.UseDomainMailboxLimit)
            return true;
        // The domain's record is read only for its mailbox limit; the disk
        // quota check reads it itself when it was not.
        TDomainConfig config;
        std::memset(&config, 0, sizeof config);
        bool loaded = false;
        int64_t limit = 0;
        if (Setting.Properties.MaxBox) {
            limit = Setting.Properties.MaxBoxSize;
        } else if (settings.UseDomainMailboxLimit) {
            loaded = LoadDomainConfigByIndex(config, GetDomainIndexOrDefault(domain, false, false));
            if (loaded) limit = config.Administrator.UserMailbox;
        }
        int32_t usage = 0;
        if (limit != 0) {
            int64_t size = 0, count = 0;
            LimitsFolderStats(LimitsMailboxFolder(Setting), size, count);
            const int64_t total = size + MessageSize;
            if (total / 1024 > limit) result = false;
            if (settings.QuotaWarningPercent > 0) {
                const double percent = std::trunc(double(total) / 1024 * 100 / double(limit));
                usage = static_cast<int32_t>(std::clamp(percent, -1e9, 1e9));
            }
        }
        if (result && settings.DomainDiskQuota) result = CheckDomainDiskQuota(domain, loaded ? &config : nullptr);
        if (result && settings.QuotaWarningPercent > 0 && usage != 0)
            QuotaWarning(Setting, settings.QuotaWarningPercent, usage, Address);
    } catch (const std::exception& E) {
        LogMaintenanceException("SYSTEM", E);
    }
    return result;
}

void QuotaWarning(const TUserSetting& Setting, int32_t Threshold, int32_t Usage, std::string_view Address) {
    const std::string folder = LimitsMailboxFolder(Setting);
    if (folder.empty()) return;
    if (Threshold > 100) Threshold = 100;
    const std::string stamp = folder + "ts_flags.dat";
    const int32_t interval = MailSettings().QuotaWarningInterval;
    const TQuotaWarningSender sender = QuotaWarningSenderHook.load();
    bool send = false;
    // The decision and its stamp under one lock: two deliveries at once send
    // one warning.
    TSystemProcessMutex lock(AccountStateFilesMutex);
    lock.Lock();
    try {
        const TDateTime last = ReadTimestampFile(stamp);
        if (Usage >= Threshold) {
            send = (interval == 0 && last == 0) || (interval > 0 && LimitsNow() - last > interval / 24.0);
            // Without a sender nothing goes out, so nothing is stamped.
            if (!sender) send = false;
            if (send) WriteTimestampFile(stamp, false);
        } else if (last != 0) {
            WriteTimestampFile(stamp, true);
        }
    } catch (const std::exception& E) {
        LogMaintenanceException("SYSTEM", E);
        send = false;
    }
    lock.Unlock();
    if (!send) return;
    std::string recipients(Address);
    if (!Setting.AlternateEmail.Empty()) recipients += ";" + Setting.AlternateEmail.Str();
    sender(recipients, Address);
}

bool CheckInboxCountLimit(const TUserSetting& Setting) {
    if (Setting.InboxCountLimit == 0) return true;
    std::string inbox;
    GetMailboxFolderPath(Setting.MailBoxPath.View(), true, {}, inbox);
    int64_t size = 0, count = 0;
    if (!inbox.empty()) LimitsFolderStats(inbox, size, count);
    return count <= Setting.InboxCountLimit;
}

double FileAgeDays(std::string_view Path, bool Touch, const std::string* Content) {
    if (Touch) {
        // SaveStringToFile makes a missing folder itself, which is the retry
        // after a failed first attempt.
        SaveStringToFile(Content ? std::string_view(*Content) : std::string_view(), Path, false, false, false,
                         false);
        return 0;
    }
    const int32_t stamp = FileAgeByName(Path, false);
    TDateTime when = 0;
    if (stamp == -1 || !TryFileDateToDateTime(stamp, when)) return 0;
    return LimitsNow() - when;
}

bool TouchPasswordChange(const TUserSetting& Setting, bool Test, int32_t* DaysLeft, bool ForceChange) {
    const TmailStructure& settings = MailSettings();
    if (!settings.PasswordExpiry || Setting.AuthMode != amStandard) return false;
    // Without a mailbox folder there is no file to keep the age in.
    const std::string folder = LimitsMailboxFolder(Setting);
    if (folder.empty()) return false;
    const std::string file = folder + "passchg.dat";
    if (!Test) {
        FileAgeDays(file, /*Touch=*/true, nullptr);
        if (ForceChange) SetFileDateByName(file, ForcedPasswordChangeFileDate, false);
        return true;
    }
    int32_t time = FileAgeByName(file, false);
    const int32_t days = settings.PasswordExpiryDays;
    if (days <= 0) return time == ForcedPasswordChangeFileDate;
    if (time <= 0) {
        FileAgeDays(file, /*Touch=*/true, nullptr);
        // Dated like the mailbox's first file, so the age counts from when
        // the mailbox was in use. The new file itself is passed over: the
        // folder's listing order would otherwise decide whether it counts.
        TSearchRec sr;
        if (FindFirst(folder + "*.*", 0, sr) == 0) {
            do {
                if (LowerCaseA(sr.Name) != "passchg.dat") {
                    SetFileDateByName(file, sr.Time, false);
                    break;
                }
            } while (FindNext(sr) == 0);
            FindClose(sr);
        }
        time = FileAgeByName(file, false);
    }
    TDateTime when = 0;
    if (time <= 0 || !TryFileDateToDateTime(time, when)) return false;
    const int64_t date = static_cast<int64_t>(std::floor(when));
    const int64_t today = static_cast<int64_t>(std::floor(LimitsNow()));
    if (DaysLeft) *DaysLeft = static_cast<int32_t>(std::clamp<int64_t>(days + date - today, INT32_MIN, INT32_MAX));
    return today > date + days;
}

} // namespace corvane
