/*
 * Counts failed logins per account in a small file and decides from it whether the account is
 * blocked. A run works out the file's path first, then loads, ages, changes and saves or deletes
 * the record under one named mutex, so the decision and the stored count belong together. The
 * delay-only run touches no file and takes no lock. The clock and the wait go through two atomic,
 * process-wide function pointers that may be swapped while logins run.
 */
#include "accounts/LoginPolicy.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "lib/FileUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/Ticks.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

namespace corvane {

namespace {

std::atomic<TLoginDelayHook> DelayHook{nullptr};
std::atomic<TDateTime (*)()> ClockHook{nullptr};

TDateTime PolicyNow() {
    // Loaded once, so a hook cleared by another thread between the test and the call cannot lead
    // to a null call.
    TDateTime (*clock)() = ClockHook.load();
    return clock ? clock() : Now();
}

} // namespace

std::string LoginServiceName(int32_t Service) {
    const TServiceType kind = Service < 0 ? RunningServiceKind() : static_cast<TServiceType>(Service);
    return GetServiceName(kind, /*Short=*/true);
}

void AccountLoginDelay(uint32_t Milliseconds) {
    if (TLoginDelayHook hook = DelayHook.load())
        hook(Milliseconds);
    else
        Sleep(Milliseconds);
}

void SetLoginDelayHookForTesting(TLoginDelayHook Hook) { DelayHook.store(Hook); }
void SetLoginPolicyClockForTesting(TDateTime (*Clock)()) { ClockHook.store(Clock); }

bool LoginPolicy(const TUserSetting& Setting, bool DelayOnly, bool& Failed, std::string_view LogSource,
                 int32_t Service, bool ForceClear) {
    const TmailStructure& settings = MailSettings();
    if (DelayOnly) {
        if (!settings.LoginPolicyRefuse) AccountLoginDelay(LoginBlockDelayMs);
        return false;
    }
    const int32_t attempts = settings.LoginPolicyAttempts;
    if (attempts <= 0 || Setting.MailBoxPath.Length() == 0) return false;
    std::string folder;
    GetMailboxFolderPath(Setting.MailBoxPath.View(), false, {}, folder);
    if (folder.empty()) return false;
    const std::string file = folder + "login.dat";
    // Kept because the refusal below may turn Failed on, while the clearing step needs to know
    // whether the password itself was right.
    const bool failedOnEntry = Failed;
    std::string address;
    GetAccountPrimaryAddress(Setting, {}, address);

    TSystemProcessMutex lock(AccountStateFilesMutex);
    lock.Lock();
    bool blocked = false;
    try {
        const bool existed = FileExistsByName(file, false);
        TLoginPolicyRecord record;
        std::memset(&record, 0, sizeof record);
        std::string data;
        if (existed) LoadFileToString(file, false, false, false, nullptr, data);
        // A longer file is cut at 24 bytes and empty data copies nothing, so a missing file leaves
        // the zeroed record.
        std::memcpy(&record, data.data(), std::min(data.size(), sizeof record));
        const TDateTime now = PolicyNow();
        // A garbage time (NaN, infinite) would keep a block for ever: such a
        // record is read as expired.
        const double until = record.Time + settings.LoginPolicyBlockMinutes / 1440.0;
        if (!std::isfinite(record.Time) || !(now <= until)) std::memset(&record, 0, sizeof record);
        bool save = true;
        if (Failed) {
            // A damaged file's count may sit at the top: it must not wrap to 0.
            if (record.Count < UINT32_MAX) ++record.Count;
            if (attempts <= 3 || record.Count > 2)
                LogAuthLine(LogSourceOrSystem(LogSource), "Login policy [" + LoginServiceName(Service) +
                                                           "] - increased failed login count to " +
                                                           std::to_string(record.Count) + ", user=" + address);
        } else {
            save = false;
        }
        blocked = record.Count >= static_cast<uint32_t>(attempts);
        // With 5 attempts, the fifth failure is saved with its time and starts the block. A sixth
        // makes the count 6 in memory only, so the file keeps 5 and the block still runs from the
        // fifth failure instead of growing with each try.
        if (record.Count > static_cast<uint32_t>(attempts)) save = false;
        if (save) {
            record.Time = now;
            const std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
            // SaveStringToFile makes a missing folder itself, which is the
            // retry after a failed first write.
            SaveStringToFile(bytes, file, false, false, false, /*SafeReplace=*/true);
        }
        if (blocked && settings.LoginPolicyRefuse) Failed = true;
        // With ForceClear a correct login removes the file even while the account is blocked, yet
        // this run still returns true.
        if (!failedOnEntry && (!blocked || ForceClear) && FileExistsByName(file, false)) {
            LogAuthLine(LogSourceOrSystem(LogSource), "Login policy [" + LoginServiceName(Service) +
                                                       "] - cleared failed login count, user=" + address);
            DeleteFileByName(file, false);
        }
    } catch (const std::exception& E) {
        LogMaintenanceException(LogSourceOrSystem(LogSource), E);
    }
    // Reached after the catch as well, so a file error does not leave the mutex held.
    lock.Unlock();
    return blocked;
}

} // namespace corvane
