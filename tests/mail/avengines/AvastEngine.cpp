// A stand-in for the Avast engine library: reports a virus for the test
// text, a password-protected archive for a file holding "AVTEST-PASSWORD",
// raises for one holding "AVTEST-RAISE" (an engine that breaks off), and
// journals each call. Built without the work entries
// (AVTEST_WITHOUT_WORK) it stands for a library that lacks entries.
#include <cstring>
#include <stdexcept>

#include "StandInEngine.h"
#include "mail/AVEngineABI.h"

namespace {

struct TWork {
    TAvastResultCallback OnResult;
    TAvastSizeCallback OnSize;
};

__attribute__((constructor)) void Loaded() { standin::Journal("loaded cwd=" + standin::CurrentFolder()); }

} // namespace

extern "C" {

#ifndef AVTEST_WITHOUT_WORK
int32_t avworkInitialize(int32_t A, int32_t B, int32_t C, uint32_t Options, int32_t D, TAvastResultCallback OnResult,
                         TAvastSizeCallback OnSize, void* Reserved, void** Work) {
    standin::Journal("avworkInitialize " + std::to_string(A) + " " + std::to_string(B) + " " + std::to_string(C) +
                     " " + std::to_string(Options) + " " + std::to_string(D) + (Reserved ? " reserved" : ""));
    if (standin::Exists("work-fails")) return 5;
    *Work = new TWork{OnResult, OnSize};
    return 0;
}

int32_t avworkClose(void* Work) {
    standin::Journal("avworkClose");
    delete static_cast<TWork*>(Work);
    return 0;
}

int32_t avfilesScanReal(void* Work, const char* Path, TAvastScanResult* Result, int32_t Reserved) {
    const std::string content = standin::ReadFile(Path);
    standin::Journal(std::string("avfilesScanReal ") + Path + " " + std::to_string(Reserved));
    TWork* w = static_cast<TWork*>(Work);
    if (!w->OnSize(1, int64_t(content.size()))) return 0;
    if (content.find("AVTEST-RAISE") != std::string::npos) throw std::runtime_error("engine broke off");
    uint8_t stop = 0;
    if (content.find("AVTEST-PASSWORD") != std::string::npos) w->OnResult(nullptr, 0, 42056, 0, Result, &stop);
    if (standin::HoldsVirus(content)) w->OnResult(nullptr, 77, 1, 0, Result, &stop);
    return 0;
}
#endif

int32_t avworkCleanup(void) {
    standin::Journal("avworkCleanup");
    return 0;
}

int32_t avscanGetVirusID(void*, const char*, int32_t* VirusID) {
    *VirusID = 77;
    return 0;
}

// 36 bytes without an end: the client keeps the first 30.
int32_t avscanGetVirusDetails(void*, int32_t VirusID, char* Name36) {
    standin::Journal("avscanGetVirusDetails " + std::to_string(VirusID));
    std::memcpy(Name36, "EICAR-Test-File (not a virus)  +Tail", 36);
    return 0;
}

int32_t avscanGetVirusCount(int32_t* Count) {
    *Count = 1;
    return 0;
}

int32_t avscanGetVpsInformation(TAvastVpsInfo* Info) {
    Info->Version = 0x00070A05;
    Info->Count = 123456;
    std::memcpy(Info->Date, standin::Exists("bad-date") ? " 31.2.2025 " : "24.12.2025 ", 11);
    return 0;
}

int32_t avscanRepair(void*, const char*) { return 1; }
int32_t fsSetAvastDataPath(const char*) { return 0; }
int32_t fsGetAvastDataPath(char* Folder, int32_t Size) {
    if (Size > 0) Folder[0] = 0;
    return 0;
}

}  // extern "C"
