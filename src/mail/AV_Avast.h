#pragma once
// The client of the Avast engine library ("aswengin.dll", loaded by its full
// path from the engine folder on first use): load, scan one file, database
// information, unload. The engine's first scan keeps its work context open
// until unload; every later scan opens and closes its own.
//
// Thread-safety: scans may run on several threads at once; load and unload
// run under the dispatcher lock (AntiVirusUnit.h), never during a scan.
#include <cstdint>
#include <string>

namespace corvane {

struct TAVDBInfo;

// Loads Folder + "aswengin.dll" (empty Folder: the installation folder,
// "avast\"); true when loaded, also when it already was.
bool AvastInit(const std::string& Folder);
bool AvastLoaded();
// True when the engine found a virus (VirusName, Flags bit 1), or a
// password-protected archive (Flags bit 2) while such archives count as
// infected (VirusName "Password Protected"). NotScanned (when given) gets
// why the engine could not scan the file (not loaded, no work context), and
// is emptied when it did.
bool AvastScanFile(const std::string& FileName, std::string& VirusName, uint32_t& Flags,
                   std::string* NotScanned = nullptr);
// Fills Info from the engine; true when the library is loaded.
bool AvastGetDBInfo(TAVDBInfo& Info);
// Closes the kept work context, cleans the engine up and unloads it.
void AvastUninit();

} // namespace corvane
