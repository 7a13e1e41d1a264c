#pragma once
// The C interfaces of the anti-virus engine libraries the engine clients load
// at run time (the Avast engine, the Symantec scan client, the Kaspersky
// engine). The clients' function-pointer tables take their types from these
// declarations (decltype), and the stand-in engines of the tests are built
// against the same header, so both sides are checked by the compiler.
// Every entry uses the C calling convention. Handles are opaque pointers.
#include <stdint.h>

extern "C" {

// ---- Avast engine ("aswengin") ----

// Filled by the engine's result callback: the virus id and the result flags
// (1 virus, 2 password-protected archive).
struct TAvastScanResult {
    int32_t VirusID;
    uint32_t Flags;
};
static_assert(sizeof(TAvastScanResult) == 8, "the engine's result record is 8 bytes");

// The engine's database record: offset 4 the version value, offset 8 the
// record count, offset 12 the date text "d.m.yyyy" (11 bytes).
#pragma pack(push, 1)
struct TAvastVpsInfo {
    uint32_t Reserved;
    uint32_t Version;
    uint32_t Count;
    char Date[11];
};
#pragma pack(pop)
static_assert(sizeof(TAvastVpsInfo) == 23, "the engine's database record is 23 bytes");

// Result callback: (not read, virus id, item code, flag byte, result record,
// stop byte); returns 0.
typedef int32_t (*TAvastResultCallback)(void* Unused, int32_t VirusID, int32_t ItemCode, uint8_t Flag,
                                        TAvastScanResult* Result, uint8_t* Stop);
// Size callback: (flag byte, size); 0 skips the item, 1 scans it.
typedef int32_t (*TAvastSizeCallback)(uint8_t Flag, int64_t Size);

int32_t avworkInitialize(int32_t A, int32_t B, int32_t C, uint32_t Options, int32_t D, TAvastResultCallback OnResult,
                         TAvastSizeCallback OnSize, void* Reserved, void** Work);
int32_t avworkClose(void* Work);
int32_t avworkCleanup(void);
int32_t avfilesScanReal(void* Work, const char* Path, TAvastScanResult* Result, int32_t Reserved);
int32_t avscanGetVirusID(void* Work, const char* Name, int32_t* VirusID);
int32_t avscanGetVirusDetails(void* Work, int32_t VirusID, char* Name36);
int32_t avscanGetVirusCount(int32_t* Count);
int32_t avscanGetVpsInformation(TAvastVpsInfo* Info);
int32_t avscanRepair(void* Work, const char* Path);
int32_t fsSetAvastDataPath(const char* Folder);
int32_t fsGetAvastDataPath(char* Folder, int32_t Size);

// ---- Symantec scan engine client ("symcsapi") ----

int32_t ScanClientStartUp(void** Client, const char* Server);
int32_t ScanClientShutDown(void* Client);
int32_t ScanClientScanFile(void* Client, const char* Path, const char* OriginalName, int32_t Reserved,
                           const char* Policy, void** Results);
int32_t ScanResultGetNumProblems(void* Results, int32_t* Count);
int32_t ScanResultGetProblem(void* Results, int32_t Index, int32_t Attribute, char* Buffer, int32_t* Length);
int32_t ScanResultsFree(void* Results);

// ---- Kaspersky engine ("kavi32") ----

// The engine's database record: the record count, then year, month and day
// (only their low 16 bits count), then space the engine keeps.
struct TKavDatabaseInfo {
    uint32_t Count;
    uint32_t Year;
    uint32_t Month;
    uint32_t Day;
    uint8_t Reserved[12];
};
static_assert(sizeof(TKavDatabaseInfo) == 28, "the engine's database record is 28 bytes");

int32_t Scanner_Load(const char* Folder);
int32_t Scanner_Unload(void);
int32_t Scanner_Init(int32_t A, int32_t B, int32_t Mode, int32_t C, int32_t D, int32_t E, int32_t F, int32_t G);
int32_t Scanner_Uninit(void);
int32_t Scanner_ScanFile(const char* Path, int32_t A, int32_t Options, int32_t B, int32_t TimeoutMs, int32_t* Result,
                         char* Name);
int32_t Scanner_GetDatabaseInfo(TKavDatabaseInfo* Info);
int32_t Scanner_GetVersion(uint32_t* High, uint32_t* Low);
int32_t Scanner_ReloadDatabases(void);
int32_t Updater_Load(const char* Folder);
int32_t Updater_Init(void);
int32_t Updater_GetCurrentVersion(char* Version, int32_t Size);
int32_t Updater_Unload(void);
int32_t Updater_Download(void);
int32_t Updater_Uninit(void);
int32_t Updater_GetUpdateDate(char* Date, int32_t Size);

}  // extern "C"
