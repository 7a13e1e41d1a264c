/*
 * Drives a dynamically loaded virus scanner through a table of function pointers. Loading fills
 * the table and gives the engine its folder, while the slow scanner start is left to the first
 * scan, a database query or a background thread, which all go through EnsureInitialized. Scans
 * read the shared library handle, table and ready flag without a lock, whereas starting,
 * restarting and unloading the scanner take the dispatcher lock. A scan verdict or a failed
 * database query can trigger a restart, limited by a time interval. Loading must come first, and
 * no scan may be running during unload.
 */
#include "mail/AV_Kaspersky.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/ThreadTools.h"
#include "mail/AVEngineABI.h"
#include "mail/AVEngineLibrary.h"
#include "mail/AntiVirusUnit.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Types come from the engine's declarations, so a changed signature there reaches every call here.
// A null entry is a function that cannot be called, hence the test before each use.
struct TKasperskyEntries {
    decltype(&Updater_Load) UpdaterLoad = nullptr;
    decltype(&Updater_Init) UpdaterInit = nullptr;
    decltype(&Updater_GetCurrentVersion) UpdaterGetCurrentVersion = nullptr;
    decltype(&Updater_Unload) UpdaterUnload = nullptr;
    decltype(&Updater_Download) UpdaterDownload = nullptr;
    decltype(&Updater_Uninit) UpdaterUninit = nullptr;
    decltype(&Updater_GetUpdateDate) UpdaterGetUpdateDate = nullptr;
    decltype(&Scanner_Load) Load = nullptr;
    decltype(&Scanner_Unload) Unload = nullptr;
    decltype(&Scanner_Init) Init = nullptr;
    decltype(&Scanner_Uninit) Uninit = nullptr;
    decltype(&Scanner_ScanFile) ScanFile = nullptr;
    decltype(&Scanner_GetDatabaseInfo) GetDatabaseInfo = nullptr;
    decltype(&Scanner_GetVersion) GetVersion = nullptr;
    decltype(&Scanner_ReloadDatabases) ReloadDatabases = nullptr;
};

constexpr uint64_t ReinitializeIntervalMs = 15 * 60 * 1000;
constexpr uint32_t DefaultBudgetMs = 30000;
constexpr size_t KasperskyNameSize = 255;

HMODULE KasperskyLibrary = 0;
TKasperskyEntries KasperskyTable;
// Set by a successful load and kept after unload, so the cached database information can still be
// read then.
std::string EngineFolder;
// Atomic because scans test it without the lock; every write happens with the dispatcher lock
// held.
std::atomic<bool> ScannerInitialized{false};
bool Reinitialized = false;
uint64_t LastReinitialization = 0;

// Before the first load the folder is empty and this would be a relative path, so the cache reader
// checks EngineFolder first.
std::string CacheFileName() { return EngineFolder + "bases\\avdbinfo.dat"; }

// One attempt, serialised with every other process by the named mutex.
void InitializeScanner() {
    // The "Global\" prefix makes the name visible across Windows sessions, so a service and a
    // desktop program wait for each other. If no mutex is obtained, the initialisation goes ahead
    // without it.
    const uint32_t mutex = CreateNamedMutex("Global\\KasperskyMutex");
    if (mutex) WaitForNamedMutex(mutex, INFINITE);
    const int32_t mode = SharedSettings().AVKasperskyScanMode ? 4 : 6;
    // Only a return of 0 counts as success. A missing entry or any other value leaves the flag
    // false, and the next scan tries again.
    ScannerInitialized = KasperskyTable.Init && KasperskyTable.Init(0, 0, mode, 0, 8, 0, 0, 1) == 0;
    if (mutex) {
        ReleaseNamedMutex(mutex);
        CloseNamedMutex(mutex);
    }
}

void EnsureInitialized() {
    TSectionGuard guard(AVDispatcherLock());
    // Checked again under the lock: several scans can see the flag unset at once, and those that
    // waited find the work already done.
    if (!KasperskyLibrary || ScannerInitialized) return;
    try {
        InitializeScanner();
    } catch (const std::exception& E) {
        // The exception ends here, so callers learn of a failure only by reading
        // ScannerInitialized afterwards.
        WriteErrorLog(std::string("AntiVirus Initialization Error ") + E.what());
    }
}

class TBackgroundInitThread : public TSafeThread {
public:
    TBackgroundInitThread() : TSafeThread(false) { SetFreeOnTerminate(true); }

protected:
    void Execute() override { EnsureInitialized(); }
};

} // namespace

bool KasperskyInit(const std::string& Folder) {
    // Once loaded, a different Folder has no effect until KasperskyUninit has run.
    if (KasperskyLibrary) return true;
    const std::string folder = NormalizeEngineFolder(Folder.empty() ? GetInstallPath() + "kaspersky\\bin\\" : Folder);
    // Loaded by its full path: the process's current folder stays as it is
    // (every thread's relative paths depend on it) and is never searched.
    KasperskyLibrary = LoadEngineLibrary(folder, "kavi32.dll");
    if (!KasperskyLibrary) return false;
    EngineFolder = folder;
    KasperskyTable = {};
    ResolveEngineEntry(KasperskyLibrary, "Updater_Load", KasperskyTable.UpdaterLoad);
    ResolveEngineEntry(KasperskyLibrary, "Updater_Init", KasperskyTable.UpdaterInit);
    ResolveEngineEntry(KasperskyLibrary, "Updater_GetCurrentVersion", KasperskyTable.UpdaterGetCurrentVersion);
    ResolveEngineEntry(KasperskyLibrary, "Updater_Unload", KasperskyTable.UpdaterUnload);
    ResolveEngineEntry(KasperskyLibrary, "Updater_Download", KasperskyTable.UpdaterDownload);
    ResolveEngineEntry(KasperskyLibrary, "Updater_Uninit", KasperskyTable.UpdaterUninit);
    ResolveEngineEntry(KasperskyLibrary, "Updater_GetUpdateDate", KasperskyTable.UpdaterGetUpdateDate);
    ResolveEngineEntry(KasperskyLibrary, "Scanner_Load", KasperskyTable.Load);
    ResolveEngineEntry(KasperskyLibrary, "Scanner_Unload", KasperskyTable.Unload);
    ResolveEngineEntry(KasperskyLibrary, "Scanner_Init", KasperskyTable.Init);
    ResolveEngineEntry(KasperskyLibrary, "Scanner_Uninit", KasperskyTable.Uninit);
    ResolveEngineEntry(KasperskyLibrary, "Scanner_ScanFile", KasperskyTable.ScanFile);
    ResolveEngineEntry(KasperskyLibrary, "Scanner_GetDatabaseInfo", KasperskyTable.GetDatabaseInfo);
    ResolveEngineEntry(KasperskyLibrary, "Scanner_GetVersion", KasperskyTable.GetVersion);
    ResolveEngineEntry(KasperskyLibrary, "Scanner_ReloadDatabases", KasperskyTable.ReloadDatabases);
    if (KasperskyTable.Load) KasperskyTable.Load(ToOsPath(folder).c_str());
    return true;
}

bool KasperskyLoaded() { return KasperskyLibrary != 0; }

bool KasperskyScannerReady() { return ScannerInitialized; }

void KasperskyReinitialize() {
    TSectionGuard guard(AVDispatcherLock());
    if (!KasperskyLibrary) return;
    // With the last run at tick 1,000,000, a request at 1,900,000 is exactly 900,000 ms later and
    // is refused; one at 1,900,001 is served.
    const uint64_t now = GetTickCount64();
    // The first request of the process is always served.
    if (Reinitialized && now - LastReinitialization <= ReinitializeIntervalMs) return;
    try {
        // Cleared before the engine is taken down, so a scan starting now waits for the lock in
        // EnsureInitialized. If a step throws, the flag stays false and the next scan initialises
        // again.
        ScannerInitialized = false;
        if (KasperskyTable.Uninit) KasperskyTable.Uninit();
        InitializeScanner();
        // Reached whenever no exception was thrown, even if the scanner did not come up. The
        // interval limits only this function; EnsureInitialized may retry at once.
        Reinitialized = true;
        LastReinitialization = now;
        LogLine(ltAV, "SYSTEM", "Kaspersky reinitialization performed");
    } catch (const std::exception&) {
    }
}

bool KasperskyScanFile(const std::string& FileName, uint32_t BudgetMs, std::string& VirusName, uint32_t& Flags,
                       int32_t& Code, std::string* NotScanned) {
    if (NotScanned) NotScanned->clear();
    // Flags is only added to and VirusName is written only for an infection, so the caller must
    // pass both in cleared.
    if (!KasperskyLibrary || !KasperskyTable.ScanFile) {
        Code = avcNotChecked;
        if (NotScanned) *NotScanned = "the engine library is not loaded or lacks its scan entry";
        return false;
    }
    if (!ScannerInitialized) EnsureInitialized();
    if (!ScannerInitialized) {
        Code = avcNotChecked;
        if (NotScanned) *NotScanned = "the scanner is not initialised";
        return false;
    }
    char name[KasperskyNameSize + 1];
    std::memset(name, ' ', KasperskyNameSize);
    name[KasperskyNameSize] = 0;  // an engine that writes no end still ends here
    // Capped so that the signed budget cannot turn negative: 3,000,000,000 becomes 2,147,483,647.
    const int32_t budget = BudgetMs == 0 ? int32_t(DefaultBudgetMs) : int32_t(std::min<uint32_t>(BudgetMs, INT32_MAX));
    int32_t result = 0;
    // The return value tells whether the scan ran; the verdict arrives separately in result.
    const int32_t rc = KasperskyTable.ScanFile(ToOsPath(FileName).c_str(), 4, 12355, 1, budget, &result, name);
    if (rc != 0) {
        Code = avcNotChecked;
        if (NotScanned) *NotScanned = "scan error " + std::to_string(rc);
        return false;
    }
    bool found = false;
    if (result == kavInfected || result == kavInfectedToo) {
        Flags |= avfVirus;
        // The blanks the buffer was prepared with are no part of the name.
        VirusName = TrimRight(std::string_view(name, strnlen(name, KasperskyNameSize)));
        found = true;
    }
    // Result 3 gives Code 3, the virus flag and true; result 10 gives Code 10 and the password
    // flag but returns false. Values outside 0 to 10 leave Code as the caller passed it.
    if (result >= 0 && result <= 9)
        Code = result;
    else if (result == kavPasswordProtected) {
        Flags |= avfPasswordProtected;
        Code = result;
    }
    // The file is not scanned again after the restart: the caller gets false with Code 4.
    if (result == kavReinitialize) KasperskyReinitialize();
    return found;
}

bool KasperskyGetDBInfo(TAVDBInfo& Info, bool UseCache) {
    // Zeroing and the raw copies below require TAVDBInfo to hold plain bytes, with no pointers or
    // owning members.
    std::memset(&Info, 0, sizeof Info);
    if (UseCache && !EngineFolder.empty()) {
        std::string cached;
        LoadFileToString(CacheFileName(), false, true, false, nullptr, cached);
        if (!cached.empty()) {
            // A longer file is cut to the structure's size; a shorter one leaves the remaining
            // fields zero.
            std::memcpy(&Info, cached.data(), std::min(cached.size(), sizeof Info));
            return true;
        }
    }
    if (!KasperskyLibrary) return false;
    EnsureInitialized();
    if (!ScannerInitialized) return false;
    try {
        // Deleted before the engine is asked, so a failed query leaves no outdated cache and the
        // next call asks again.
        DeleteFileByName(CacheFileName(), true);
        TKavDatabaseInfo db;
        std::memset(&db, 0, sizeof db);
        uint32_t high = 0, low = 0;
        const int32_t status = KasperskyTable.GetDatabaseInfo ? KasperskyTable.GetDatabaseInfo(&db) : -1;
        if (KasperskyTable.GetVersion) KasperskyTable.GetVersion(&high, &low);
        if (status != 0) {
            KasperskyReinitialize();
            return true;
        }
        Info.Version = std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
                       std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
        Info.Count = db.Count;
        const int32_t year = int32_t(db.Year & 0xFFFF), month = int32_t(db.Month & 0xFFFF), day = int32_t(db.Day & 0xFFFF);
        std::string date;
        // A zero year or an invalid date is logged and leaves Date empty; the version and count
        // are still cached.
        if (year == 0)
            LogLine(ltError, "SYSTEM",
                    "Control Anti-Virus DBInfo date error: " +
                        SafeFormat("year=%d, month=%d, day=%d", {year, month, day}));
        else if (AVShortDate(year, month, day, date))
            Info.Date = date;
        else
            LogLine(ltError, "SYSTEM", "Control Anti-Virus Date conversion exception " +
                                           SafeFormat("%d-%d-%d is not a valid date", {year, month, day}));
        // The cache is the structure's memory image, so changing the layout of TAVDBInfo makes
        // existing cache files unreadable as intended.
        SaveStringToFile(std::string_view(reinterpret_cast<const char*>(&Info), sizeof Info), CacheFileName(), false,
                         false, true, true);
    } catch (const std::exception& E) {
        LogLine(ltError, "SYSTEM", std::string("Control Anti-Virus DBInfo ") + E.what());
    }
    return true;
}

void KasperskyUninit() {
    TSectionGuard guard(AVDispatcherLock());
    if (!KasperskyLibrary) return;
    if (ScannerInitialized) {
        LogLine(ltAV, "SYSTEM", "AV uninitialization called from " + FileNamePart(GetModuleFileName(0)));
        if (KasperskyTable.Uninit) KasperskyTable.Uninit();
    }
    // Engine calls must precede FreeLibrary, since the table points into the library. Unload runs
    // even if the scanner never started, as it pairs with the load step.
    if (KasperskyTable.Unload) KasperskyTable.Unload();
    FreeLibrary(KasperskyLibrary);
    KasperskyLibrary = 0;
    KasperskyTable = {};
    ScannerInitialized = false;
    // Lets the first restart request after a new load through without waiting for the interval.
    Reinitialized = false;
}

void StartKasperskyBackgroundInit() { NewSafeThread<TBackgroundInitThread>(); }

} // namespace corvane
