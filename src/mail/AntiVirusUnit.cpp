#include "mail/AntiVirusUnit.h"

#include <atomic>
#include <cstring>
#include <exception>

#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "mail/AV_AVG.h"
#include "mail/AV_Avast.h"
#include "mail/AV_Kaspersky.h"
#include "mail/AV_Symantec.h"
#include "platform/DateTime.h"
#include "platform/Ticks.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

std::atomic<bool> Initialized{false};

// The calling thread's hold on the AVThreadSession pool.
thread_local int32_t AVNesting = 0;

// Leaves the pool however the scan ends.
class TAVSlot {
public:
    ~TAVSlot() {
        if (FHeld) ThreadSession(AVThreadSessions, false, AVNesting, {}, 0);
    }
    bool Enter(uint32_t TimeOut, std::string_view Tag) {
        FHeld = ThreadSession(AVThreadSessions, true, AVNesting, Tag, TimeOut);
        return FHeld;
    }

private:
    bool FHeld = false;
};

} // namespace

TCriticalSection& AVDispatcherLock() {
    // Never freed: engine threads may still run while the process ends.
    static TCriticalSection& Lock = *new TCriticalSection;
    return Lock;
}

bool AVInit(bool StartKasperskyInBackground) {
    if (Initialized.load()) return true;
    TSectionGuard guard(AVDispatcherLock());
    if (!Initialized.load()) {
        const TSharedSettings& S = SharedSettings();
        // Published only once every engine was tried: a scan on another
        // thread must not see the flag while a later engine's library
        // handle and entries are still being written.
        bool any = false;
        try {
            if (S.AVAvastEnabled && AvastInit("")) any = true;
            if (S.AVSymantecEnabled && SymantecInit()) any = true;
            if (S.AVAVGEnabled && AVGInit()) any = true;
            if (S.AVKasperskyEnabled && KasperskyInit("")) {
                any = true;
                if (StartKasperskyInBackground) StartKasperskyBackgroundInit();
            }
        } catch (const std::exception& E) {
            LogLine(ltAV, "SYSTEM", std::string("Exception: ") + E.what());
        }
        if (any) Initialized = true;
    }
    return Initialized.load();
}

bool AVScanFile(const std::string& FileName, uint32_t BudgetMs, std::string& VirusName, uint32_t& Flags,
                int32_t* Code, uint32_t* WaitedMs) {
    VirusName.clear();
    Flags = 0;
    const uint32_t start = BudgetMs ? GetTickCount() : 0;
    if (WaitedMs) *WaitedMs = 0;
    if (FileName.empty() || !AVInit(false)) {
        if (Code) *Code = avcNotChecked;
        return false;
    }
    TAVSlot slot;
    if (!slot.Enter(BudgetMs, "AVThreadSession")) {
        if (Code) *Code = avcNoSlot;
        if (WaitedMs) *WaitedMs = BudgetMs;
        return false;
    }
    int32_t remaining = 0;
    if (BudgetMs) {
        const uint32_t waited = GetTickCount() - start;
        if (WaitedMs) *WaitedMs = waited;
        const int64_t left = int64_t(BudgetMs) - int64_t(waited);
        // A budget used up exactly leaves nothing for the engines.
        if (left <= 0) {
            if (Code) *Code = avcNoSlot;
            return false;
        }
        remaining = left > INT32_MAX ? INT32_MAX : int32_t(left);
    }
    bool found = false;
    bool unchecked = false;
    // An engine that could not look at the file says so, and the file is
    // not passed as clean on the others' word: the scan ends with code 8,
    // not checked, unless a virus was found. (An engine's error would
    // otherwise count as "no virus".)
    std::string reason;
    auto note = [&](const char* Engine) {
        if (reason.empty()) return;
        unchecked = true;
        LogLine(ltAV, "SYSTEM",
                SafeFormat("Antivirus - %s could not scan '%s': %s", {std::string(Engine), FileName, reason}), 1);
    };
    try {
        const uint32_t scanStart = GetTickCount();
        if (!found && AvastLoaded()) {
            found = AvastScanFile(FileName, VirusName, Flags, &reason);
            note("Avast");
        }
        if (!found && SymantecLoaded()) {
            found = SymantecScanFile(FileName, VirusName, Flags, &reason);
            note("Symantec");
        }
        if (!found && AVGEnabled()) {
            found = AVGScanFile(FileName, VirusName, Flags, &reason);
            note("AVG");
        }
        if (!found && KasperskyLoaded()) {
            int32_t own = Code ? *Code : 0;
            found = KasperskyScanFile(FileName, uint32_t(remaining), VirusName, Flags, own, &reason);
            note("Kaspersky");
            if (Code) *Code = own;
        }
        if (!found && unchecked && Code) *Code = avcNotChecked;
        LogPerformance(GetTickCount() - scanStart, "AVSCANFILE:" + FileName, false);
    } catch (const std::exception& E) {
        LogLine(ltAV, "SYSTEM", std::string("Exception: ") + E.what());
        LogLine(ltAV, "SYSTEM", SafeFormat("Antivirus - the scan of '%s' broke off", {FileName}), 1);
        // A scan that broke off must not leave the caller's code saying the
        // engines looked and found nothing: 8, not checked.
        if (!found && Code) *Code = avcNotChecked;
    }
    return found;
}

bool AVGetDBInfo(TAVDBInfo& Info, bool UseCache) {
    std::memset(&Info, 0, sizeof Info);
    if (!AVInit(false)) return false;
    TAVSlot slot;
    slot.Enter(0, {});
    bool result = false;
    try {
        const uint32_t start = GetTickCount();
        if (AvastLoaded()) result = AvastGetDBInfo(Info);
        if (AVGEnabled()) result = AVGGetDBInfo(Info);
        if (KasperskyLoaded()) result = KasperskyGetDBInfo(Info, UseCache);
        LogPerformance(GetTickCount() - start, "AVGetDBInfo", false);
    } catch (const std::exception& E) {
        LogLine(ltAV, "SYSTEM", std::string("Exception: ") + E.what());
    }
    return result;
}

void AVUninit() {
    TSectionGuard guard(AVDispatcherLock());
    try {
        if (AvastLoaded()) AvastUninit();
        if (SymantecLoaded()) SymantecUninit();
        if (AVGEnabled()) AVGUninit();
        if (KasperskyLoaded()) KasperskyUninit();
    } catch (const std::exception& E) {
        LogLine(ltAV, "SYSTEM", std::string("Exception: ") + E.what());
    }
    Initialized = false;
}

bool GetVirusDBDate(std::string& Date) {
    TAVDBInfo info;
    if (!AVGetDBInfo(info, true)) return false;
    Date = info.Date.Str();
    return true;
}

bool AVShortDate(int32_t Year, int32_t Month, int32_t Day, std::string& Text) {
    TDateTime d = 0;
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > 31) return false;
    if (!TryEncodeDate(uint16_t(Year), uint16_t(Month), uint16_t(Day), d)) return false;
    Text = FormatDateTime("ddddd", d);
    return true;
}

} // namespace corvane
