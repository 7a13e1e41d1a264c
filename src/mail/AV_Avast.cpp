#include "mail/AV_Avast.h"

#include <charconv>
#include <cstring>

#include "mail/AVEngineABI.h"
#include "mail/AVEngineLibrary.h"
#include "mail/AntiVirusUnit.h"
#include "lib/StringUnit.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr int32_t ItemPasswordProtected = 42056;
constexpr int64_t LargestScannedItem = 16777216;

struct TAvastEntries {
    decltype(&avworkInitialize) Initialize = nullptr;
    decltype(&avworkClose) Close = nullptr;
    decltype(&avworkCleanup) Cleanup = nullptr;
    decltype(&avfilesScanReal) ScanReal = nullptr;
    decltype(&avscanGetVirusID) GetVirusID = nullptr;
    decltype(&avscanGetVirusDetails) GetVirusDetails = nullptr;
    decltype(&avscanGetVirusCount) GetVirusCount = nullptr;
    decltype(&avscanGetVpsInformation) GetVpsInformation = nullptr;
    decltype(&avscanRepair) Repair = nullptr;
    decltype(&fsSetAvastDataPath) SetDataPath = nullptr;
    decltype(&fsGetAvastDataPath) GetDataPath = nullptr;
};

HMODULE AvastLibrary = 0;
TAvastEntries AvastTable;
// The work context of the process's first scan; claimed under the dispatcher lock.
bool WorkClaimed = false;
void* KeptWork = nullptr;

extern "C" int32_t AvastResultCallback(void*, int32_t VirusID, int32_t ItemCode, uint8_t Flag,
                                       TAvastScanResult* Result, uint8_t* Stop) {
    if (!Result) return 0;
    if (ItemCode == ItemPasswordProtected) Result->Flags |= avfPasswordProtected;
    if (Flag == 0 && VirusID != 0) {
        if (Stop) *Stop = 1;
        Result->Flags |= avfVirus;
        Result->VirusID = VirusID;
    }
    return 0;
}

extern "C" int32_t AvastSizeCallback(uint8_t Flag, int64_t Size) {
    return Flag != 0 && Size > LargestScannedItem ? 0 : 1;
}

std::string Hex(uint32_t Value) { return IntToHexA(Value, 1); }

// A whole decimal number; -1 for anything else.
int32_t Number(std::string_view S) {
    int32_t v = -1;
    const auto r = std::from_chars(S.data(), S.data() + S.size(), v);
    return r.ec == std::errc() && r.ptr == S.data() + S.size() ? v : -1;
}

} // namespace

bool AvastInit(const std::string& Folder) {
    if (AvastLibrary) return true;
    const std::string folder = Folder.empty() ? GetInstallPath() + "avast\\" : Folder;
    // Loaded by its full path: the process's current folder stays as it is
    // (every thread's relative paths depend on it) and is never searched.
    AvastLibrary = LoadEngineLibrary(folder, "aswengin.dll");
    if (!AvastLibrary) return false;
    AvastTable = {};
    ResolveEngineEntry(AvastLibrary, "avworkInitialize", AvastTable.Initialize);
    ResolveEngineEntry(AvastLibrary, "avworkClose", AvastTable.Close);
    ResolveEngineEntry(AvastLibrary, "avworkCleanup", AvastTable.Cleanup);
    ResolveEngineEntry(AvastLibrary, "avfilesScanReal", AvastTable.ScanReal);
    ResolveEngineEntry(AvastLibrary, "avscanGetVirusID", AvastTable.GetVirusID);
    ResolveEngineEntry(AvastLibrary, "avscanGetVirusDetails", AvastTable.GetVirusDetails);
    ResolveEngineEntry(AvastLibrary, "avscanGetVirusCount", AvastTable.GetVirusCount);
    ResolveEngineEntry(AvastLibrary, "avscanGetVpsInformation", AvastTable.GetVpsInformation);
    ResolveEngineEntry(AvastLibrary, "avscanRepair", AvastTable.Repair);
    ResolveEngineEntry(AvastLibrary, "fsSetAvastDataPath", AvastTable.SetDataPath);
    ResolveEngineEntry(AvastLibrary, "fsGetAvastDataPath", AvastTable.GetDataPath);
    return true;
}

bool AvastLoaded() { return AvastLibrary != 0; }

bool AvastScanFile(const std::string& FileName, std::string& VirusName, uint32_t& Flags, std::string* NotScanned) {
    if (NotScanned) NotScanned->clear();
    if (!AvastLibrary || !AvastTable.Initialize || !AvastTable.ScanReal) {
        if (NotScanned) *NotScanned = "the engine library is not loaded or lacks its scan entries";
        return false;
    }
    bool keep = false;
    {
        TSectionGuard guard(AVDispatcherLock());
        if (!WorkClaimed) WorkClaimed = keep = true;
    }
    void* work = nullptr;
    const int32_t rc =
        AvastTable.Initialize(0, -1, 33021, 0x820000, 32, AvastResultCallback, AvastSizeCallback, nullptr, &work);
    if (rc != 0) {
        // No work context, no scan: the file was never looked at, and is
        // reported so rather than as an engine error that finds nothing.
        if (NotScanned) *NotScanned = "no work context (" + std::to_string(rc) + ")";
        if (keep) {
            // Nothing to keep: a later scan may keep its own.
            TSectionGuard guard(AVDispatcherLock());
            WorkClaimed = false;
        }
        return false;
    }
    if (keep) KeptWork = work;
    TAvastScanResult result{};
    // Engines are handed OS paths.
    AvastTable.ScanReal(work, ToOsPath(FileName).c_str(), &result, 0);
    bool found = false;
    if (result.Flags & avfVirus) {
        Flags |= avfVirus;
        char name[37] = {};
        if (AvastTable.GetVirusDetails) AvastTable.GetVirusDetails(work, result.VirusID, name);
        name[36] = 0;
        VirusName = Trim(std::string_view(name, strnlen(name, 30)));
        if (VirusName.empty()) VirusName = "Unknown Virus";
        found = true;
    } else if (result.Flags & avfPasswordProtected) {
        Flags |= avfPasswordProtected;
        if (SharedSettings().AVPasswordArchivesInfected) {
            VirusName = "Password Protected";
            found = true;
        }
    }
    if (!keep && AvastTable.Close) AvastTable.Close(work);
    return found;
}

bool AvastGetDBInfo(TAVDBInfo& Info) {
    std::memset(&Info, 0, sizeof Info);
    if (!AvastLibrary) return false;
    TAvastVpsInfo vps;
    std::memset(&vps, 0, sizeof vps);
    if (AvastTable.GetVpsInformation) AvastTable.GetVpsInformation(&vps);
    const std::string date = Trim(std::string_view(vps.Date, strnlen(vps.Date, sizeof vps.Date)));
    std::string shortDate;
    const size_t d1 = date.find('.'), d2 = d1 == std::string::npos ? d1 : date.find('.', d1 + 1);
    if (d2 != std::string::npos &&
        AVShortDate(Number(std::string_view(date).substr(d2 + 1)), Number(std::string_view(date).substr(d1 + 1, d2 - d1 - 1)),
                    Number(std::string_view(date).substr(0, d1)), shortDate))
        Info.Date = shortDate;
    else
        Info.Date = date;
    Info.Version = Hex(vps.Version >> 8) + "-" + Hex(vps.Version & 0xFF);
    Info.Count = vps.Count;
    return true;
}

void AvastUninit() {
    if (!AvastLibrary) return;
    if (KeptWork && AvastTable.Close) AvastTable.Close(KeptWork);
    KeptWork = nullptr;
    WorkClaimed = false;
    if (AvastTable.Cleanup) AvastTable.Cleanup();
    FreeLibrary(AvastLibrary);
    AvastLibrary = 0;
    AvastTable = {};
}

} // namespace corvane
