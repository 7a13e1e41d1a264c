#pragma once
// The anti-virus engine dispatcher: up to four engines (the Avast engine
// library, the Symantec scan client library, the Kaspersky engine library
// and an AVG daemon over TCP) behind one initialisation, one scan of a file
// within a time budget and one query of the virus-database information.
//
// Engines come up lazily, on the first scan or database query, in the order
// Avast, Symantec, AVG, Kaspersky, each only when its enable setting is on;
// an engine that is missing is simply not used (no engine at all: code 8).
// Scans take a slot of the AVThreadSession pool, so only a bounded number
// of threads scan at once; a thread that already holds a slot takes no
// second one.
//
// Thread-safety: every routine may be called from any thread. AVInit uses
// double-checked locking with the dispatcher lock (AVDispatcherLock), which
// the engine clients share for their own one-time steps.
#include <cstdint>
#include <string>

#include "lib/ShortString.h"
#include "platform/SyncObjs.h"

namespace corvane {

// The virus-database information, 100 bytes; also the content of the
// Kaspersky engine's cache file "avdbinfo.dat".
#pragma pack(push, 1)
struct TAVDBInfo {
    TShortString<31> Date;     // the database date in the short date format (or the engine's text)
    TShortString<63> Version;  // the database or engine version
    uint32_t Count;            // records in the database; 0 when the engine gives none
};
#pragma pack(pop)
static_assert(sizeof(TAVDBInfo) == 100, "the database record is 100 bytes");

// Anti-virus flag bits.
constexpr uint32_t avfVirus = 1;
constexpr uint32_t avfPasswordProtected = 2;

// Result codes the dispatcher writes.
constexpr int32_t avcNotChecked = 8;   // no file name, no engine came up, an engine could not scan, or the scan broke off
constexpr int32_t avcNoSlot = 99;      // the budget ran out before a scan slot was free

// The dispatcher lock, made once and never freed.
TCriticalSection& AVDispatcherLock();

// Brings up the enabled engines once; true when at least one is ready. When
// none came up, the next call tries them all again. StartKasperskyInBackground
// starts the Kaspersky scanner's initialisation on a thread of its own.
bool AVInit(bool StartKasperskyInBackground);

// Scans FileName with the loaded engines, within BudgetMs (0: no budget).
// VirusName and Flags are cleared first. Code (when given) gets 8 or 99 as
// above, or the Kaspersky engine's own value; WaitedMs (when given) the
// time spent waiting for a scan slot. True when a virus (or a refused
// password-protected archive) was found. Without a finding, an engine that
// could not scan the file makes the code 8 (with an anti-virus log line
// naming the engine and the reason), even when the others found it clean.
bool AVScanFile(const std::string& FileName, uint32_t BudgetMs, std::string& VirusName, uint32_t& Flags,
                int32_t* Code = nullptr, uint32_t* WaitedMs = nullptr);

// Fills Info from the loaded engines (Avast, AVG, Kaspersky; the last that
// runs decides); UseCache lets the Kaspersky engine answer from its cache
// file. True when an engine filled it.
bool AVGetDBInfo(TAVDBInfo& Info, bool UseCache);

// Unloads every engine; the next scan brings them up again.
void AVUninit();

// The date text of the virus-database information for "%%virusdbdate%%"
// (AVGetDBInfo from the cache); false when no engine reports one.
bool GetVirusDBDate(std::string& Date);

// "m/d/yyyy" of a valid date; false otherwise. Shared by the engine clients.
bool AVShortDate(int32_t Year, int32_t Month, int32_t Day, std::string& Text);

} // namespace corvane
