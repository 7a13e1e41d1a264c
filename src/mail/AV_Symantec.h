#pragma once
// The client of the Symantec scan engine's client library ("symcsapi.dll",
// loaded by its full path from the folder "symcsapi\" of the installation
// folder on first use). The library talks to a scan server; every file gets
// a client handle of its own, started and shut down around its scan.
//
// Thread-safety: scans may run on several threads at once; load and unload
// run under the dispatcher lock (AntiVirusUnit.h), never during a scan.
#include <cstdint>
#include <string>

namespace corvane {

// The scan server the library is told to use unless "symcsapi.dat" says otherwise.
constexpr const char* SymantecDefaultServer = "server:127.0.0.1:1344";

// Loads the library and reads the scan-server text (the trimmed content of
// "symcsapi\symcsapi.dat" when it holds any); true when loaded, also when
// it already was.
bool SymantecInit();
bool SymantecLoaded();
// The scan-server text read at load.
std::string SymantecServer();
// True when the engine reported a problem with the file (Flags bit 1):
// the scan's return value -1 or -3, named from the results when they came
// back ("Unknown Virus" otherwise). 0 and -2 are clean. Any other return
// value, or a client that did not start, leaves the file not scanned, and
// NotScanned (when given) gets the reason; it is emptied otherwise.
bool SymantecScanFile(const std::string& FileName, std::string& VirusName, uint32_t& Flags,
                      std::string* NotScanned = nullptr);
void SymantecUninit();

} // namespace corvane
