// A stand-in for the Kaspersky engine library. The scanner reports result
// 1 and a name for the test text, or the value after "KAVRESULT=" in the
// file; "KAVNOEND" fills the whole name buffer without an end. Its
// initialisation is slow and notes in the journal when two initialisations
// (of any processes) overlap. Files beside the library steer it:
// "init-fails", "db-fails", "db-year0".
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "StandInEngine.h"
#include "mail/AVEngineABI.h"

namespace {

__attribute__((constructor)) void Loaded() { standin::Journal("loaded cwd=" + standin::CurrentFolder()); }

} // namespace

extern "C" {

int32_t Scanner_Load(const char* Folder) {
    standin::Journal(std::string("Scanner_Load ") + Folder);
    return 0;
}

int32_t Scanner_Unload(void) {
    standin::Journal("Scanner_Unload");
    return 0;
}

int32_t Scanner_Init(int32_t A, int32_t B, int32_t Mode, int32_t C, int32_t D, int32_t E, int32_t F, int32_t G) {
    const std::string busy = standin::Folder() + "/init.busy";
    const int fd = ::open(busy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) standin::Journal("OVERLAP");
    // The real engine takes seconds here; long enough for another process
    // to come in if nothing kept it out.
    ::usleep(20000);
    standin::Journal("Scanner_Init " + std::to_string(A) + " " + std::to_string(B) + " " + std::to_string(Mode) + " " +
                     std::to_string(C) + " " + std::to_string(D) + " " + std::to_string(E) + " " + std::to_string(F) +
                     " " + std::to_string(G) + " pid=" + std::to_string(::getpid()));
    if (fd >= 0) {
        ::close(fd);
        ::unlink(busy.c_str());
    }
    return standin::Exists("init-fails") ? 1 : 0;
}

int32_t Scanner_Uninit(void) {
    standin::Journal("Scanner_Uninit");
    return 0;
}

int32_t Scanner_ScanFile(const char* Path, int32_t A, int32_t Options, int32_t B, int32_t TimeoutMs, int32_t* Result,
                         char* Name) {
    const std::string content = standin::ReadFile(Path);
    standin::Journal("Scanner_ScanFile " + std::to_string(A) + " " + std::to_string(Options) + " " + std::to_string(B) +
                     " " + std::to_string(TimeoutMs));
    if (content.find("KAVFAIL") != std::string::npos) return 7;
    *Result = 0;
    const std::string given = standin::Marker(content, "KAVRESULT=");
    if (!given.empty()) *Result = std::atoi(given.c_str());
    if (content.find("KAVNOEND") != std::string::npos) {
        std::memset(Name, 'K', 255);
        *Result = 1;
    } else if (standin::HoldsVirus(content)) {
        std::strcpy(Name, "EICAR-Test-File");
        *Result = 1;
    }
    return 0;
}

int32_t Scanner_GetDatabaseInfo(TKavDatabaseInfo* Info) {
    standin::Journal("Scanner_GetDatabaseInfo");
    if (standin::Exists("db-fails")) return 3;
    Info->Count = 4242;
    Info->Year = standin::Exists("db-year0") ? 0 : 0x7E9 | 0xABCD0000u;  // only the low 16 bits count
    Info->Month = 12;
    Info->Day = 24;
    return 0;
}

int32_t Scanner_GetVersion(uint32_t* High, uint32_t* Low) {
    *High = (8u << 16) | 0;
    *Low = (4u << 16) | 12;
    return 0;
}

int32_t Scanner_ReloadDatabases(void) { return 0; }
int32_t Updater_Load(const char*) { return 0; }
int32_t Updater_Init(void) { return 0; }
int32_t Updater_GetCurrentVersion(char*, int32_t) { return 0; }
int32_t Updater_Unload(void) { return 0; }
int32_t Updater_Download(void) { return 0; }
int32_t Updater_Uninit(void) { return 0; }
int32_t Updater_GetUpdateDate(char*, int32_t) { return 0; }

}  // extern "C"
