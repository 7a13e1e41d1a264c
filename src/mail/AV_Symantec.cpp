#include "mail/AV_Symantec.h"

#include <algorithm>
#include <cstring>

#include "lib/SystemFiles.h"
#include "mail/AVEngineABI.h"
#include "mail/AVEngineLibrary.h"
#include "mail/AntiVirusUnit.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

struct TSymantecEntries {
    decltype(&ScanResultGetNumProblems) GetNumProblems = nullptr;
    decltype(&ScanResultGetProblem) GetProblem = nullptr;
    decltype(&ScanResultsFree) ResultsFree = nullptr;
    decltype(&ScanClientStartUp) StartUp = nullptr;
    decltype(&ScanClientShutDown) ShutDown = nullptr;
    decltype(&ScanClientScanFile) ScanFile = nullptr;
};

constexpr int32_t SymantecNameSize = 512;

HMODULE SymantecLibrary = 0;
TSymantecEntries SymantecTable;
std::string Server = SymantecDefaultServer;

} // namespace

bool SymantecInit() {
    if (SymantecLibrary) return true;
    const std::string folder = GetInstallPath() + "symcsapi\\";
    SymantecLibrary = LoadEngineLibrary(folder, "symcsapi.dll");
    if (!SymantecLibrary) return false;
    SymantecTable = {};
    ResolveEngineEntry(SymantecLibrary, "ScanResultGetNumProblems", SymantecTable.GetNumProblems);
    ResolveEngineEntry(SymantecLibrary, "ScanResultGetProblem", SymantecTable.GetProblem);
    ResolveEngineEntry(SymantecLibrary, "ScanResultsFree", SymantecTable.ResultsFree);
    ResolveEngineEntry(SymantecLibrary, "ScanClientStartUp", SymantecTable.StartUp);
    ResolveEngineEntry(SymantecLibrary, "ScanClientShutDown", SymantecTable.ShutDown);
    ResolveEngineEntry(SymantecLibrary, "ScanClientScanFile", SymantecTable.ScanFile);
    // Read beside the library: the program's own folder is the installation
    // folder of a server, and this keeps the engine's files in one place.
    std::string text;
    LoadFileToString(folder + "symcsapi.dat", false, true, false, nullptr, text);
    text = Trim(text);
    Server = text.empty() ? std::string(SymantecDefaultServer) : text;
    return true;
}

bool SymantecLoaded() { return SymantecLibrary != 0; }

std::string SymantecServer() { return Server; }

bool SymantecScanFile(const std::string& FileName, std::string& VirusName, uint32_t& Flags, std::string* NotScanned) {
    if (NotScanned) NotScanned->clear();
    if (!SymantecLibrary || !SymantecTable.StartUp || !SymantecTable.ScanFile) {
        if (NotScanned) *NotScanned = "the client library is not loaded or lacks its scan entries";
        return false;
    }
    void* client = nullptr;
    const int32_t started = SymantecTable.StartUp(&client, Server.c_str());
    // A client that did not start scanned nothing: reported as such, not as
    // a scan that found no virus.
    if (started != 0) {
        if (NotScanned) *NotScanned = "the client did not start with " + Server + " (" + std::to_string(started) + ")";
        return false;
    }
    void* results = nullptr;
    const std::string path = ToOsPath(FileName);
    const int32_t rc = SymantecTable.ScanFile(client, path.c_str(), path.c_str(), 0, "ScanOnly:1", &results);
    bool found = false;
    // -1 and -3 are the engine's verdict "infected" whether or not it hands
    // back results to name the problem by: without them the file is still
    // infected, only unnamed. Return values that are neither a clean
    // verdict (0, -2) nor an infected one say the scan did not happen.
    if (rc == -3 || rc == -1) {
        Flags |= avfVirus;
        found = true;
        VirusName = "Unknown Virus";
    } else if (rc != 0 && rc != -2 && NotScanned) {
        *NotScanned = "scan error " + std::to_string(rc);
    }
    if (results) {
        if (found) {
            int32_t count = 0;
            if (SymantecTable.GetNumProblems) SymantecTable.GetNumProblems(results, &count);
            char name[SymantecNameSize + 1] = {};
            int32_t length = SymantecNameSize;
            if (SymantecTable.GetProblem && SymantecTable.GetProblem(results, 0, 1, name, &length) == 0)
                // The length the library reports is kept within its buffer.
                VirusName = Trim(std::string_view(name, strnlen(name, size_t(std::clamp(length, 0, SymantecNameSize)))));
        }
        if (SymantecTable.ResultsFree) SymantecTable.ResultsFree(results);
    }
    if (SymantecTable.ShutDown) SymantecTable.ShutDown(client);
    return found;
}

void SymantecUninit() {
    if (!SymantecLibrary) return;
    FreeLibrary(SymantecLibrary);
    SymantecLibrary = 0;
    SymantecTable = {};
}

} // namespace corvane
