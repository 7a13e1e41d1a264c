#pragma once
// The client of the Kaspersky engine library ("kavi32.dll", loaded by its
// full path from the engine folder on first use). Loading the library and
// initialising its scanner are separate steps: the scanner's initialisation
// is slow, serialised across all processes by the named mutex
// "Global\KasperskyMutex", may run on a background thread, and is repeated
// (at most every 15 minutes) when the engine asks for it. The engine's
// database information is cached in "bases\avdbinfo.dat" of the engine
// folder.
//
// Thread-safety: scans may run on several threads at once; the scanner's
// one-time steps run under the dispatcher lock (AntiVirusUnit.h).
#include <cstdint>
#include <string>

namespace corvane {

struct TAVDBInfo;

// Engine result values with a meaning for the client.
constexpr int32_t kavInfected = 1;
constexpr int32_t kavInfectedToo = 3;
constexpr int32_t kavReinitialize = 4;
constexpr int32_t kavPasswordProtected = 10;

// Loads Folder + "kavi32.dll" (empty Folder: the installation folder and
// "kaspersky\bin\") and hands the engine its folder; the scanner is not
// initialised here. True when loaded, also when it already was.
bool KasperskyInit(const std::string& Folder);
bool KasperskyLoaded();
// Whether the scanner is initialised.
bool KasperskyScannerReady();
// Scans within BudgetMs (0: 30000). Code gets 8 when the engine could not
// scan, else its result value (0 to 10). True when infected (Flags bit 1);
// a password-protected archive sets Flags bit 2 and Code 10. NotScanned
// (when given) gets why the engine could not scan (with Code 8), and is
// emptied otherwise.
bool KasperskyScanFile(const std::string& FileName, uint32_t BudgetMs, std::string& VirusName, uint32_t& Flags,
                       int32_t& Code, std::string* NotScanned = nullptr);
// Fills Info from the cache file (UseCache, when it holds data) or from the
// engine, which then rewrites the cache; true when filled.
bool KasperskyGetDBInfo(TAVDBInfo& Info, bool UseCache);
// Uninitialises the scanner and unloads the library.
void KasperskyUninit();
// Starts the scanner's initialisation on a thread that frees itself.
void StartKasperskyBackgroundInit();
// Runs the reinitialisation the engine asks for with result 4: at most once
// per 15 minutes of the process.
void KasperskyReinitialize();

} // namespace corvane
