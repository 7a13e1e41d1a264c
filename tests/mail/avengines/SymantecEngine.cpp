// A stand-in for the Symantec scan client library: reports a problem (-1)
// for the test text, answers the scan with the value after "SYMRET=" when
// the file holds one, claims a name of 10,000 bytes for "SYMLONG", hands
// back no results for "SYMNORESULTS", refuses to start for a server text
// holding "refuse", and journals each call.
#include <cstdlib>
#include <cstring>

#include "StandInEngine.h"
#include "mail/AVEngineABI.h"

namespace {

struct TResults {
    bool LongName;
};

} // namespace

extern "C" {

int32_t ScanClientStartUp(void** Client, const char* Server) {
    standin::Journal(std::string("ScanClientStartUp ") + Server);
    if (std::strstr(Server, "refuse")) return 2;
    static int client;
    *Client = &client;
    return 0;
}

int32_t ScanClientShutDown(void*) {
    standin::Journal("ScanClientShutDown");
    return 0;
}

int32_t ScanClientScanFile(void*, const char* Path, const char* OriginalName, int32_t Reserved, const char* Policy,
                           void** Results) {
    const std::string content = standin::ReadFile(Path);
    standin::Journal(std::string("ScanClientScanFile ") + Path + " " + OriginalName + " " + std::to_string(Reserved) +
                     " " + Policy + (*Results ? " results-set" : ""));
    if (content.find("SYMNORESULTS") == std::string::npos)
        *Results = new TResults{content.find("SYMLONG") != std::string::npos};
    const std::string given = standin::Marker(content, "SYMRET=");
    if (!given.empty()) return std::atoi(given.c_str());
    return standin::HoldsVirus(content) || content.find("SYMLONG") != std::string::npos ? -1 : 0;
}

int32_t ScanResultGetNumProblems(void*, int32_t* Count) {
    *Count = 1;
    return 0;
}

int32_t ScanResultGetProblem(void* Results, int32_t Index, int32_t Attribute, char* Buffer, int32_t* Length) {
    standin::Journal("ScanResultGetProblem " + std::to_string(Index) + " " + std::to_string(Attribute) + " " +
                     std::to_string(*Length));
    if (static_cast<TResults*>(Results)->LongName) {
        std::memset(Buffer, 'V', size_t(*Length));
        *Length = 10000;
        return 0;
    }
    const char name[] = "  EICAR Test String  ";
    std::memcpy(Buffer, name, sizeof name - 1);
    *Length = int32_t(sizeof name - 1);
    return 0;
}

int32_t ScanResultsFree(void* Results) {
    standin::Journal("ScanResultsFree");
    delete static_cast<TResults*>(Results);
    return 0;
}

}  // extern "C"
