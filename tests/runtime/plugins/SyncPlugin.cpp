// A synchronisation plug-in for the tests. It accepts a password that is
// "pw:" followed by the value it is asked about, lists "<config>|<start>|
// <size>|<*full>" (null for a negative start), accepts configuration files
// ending in ".cfg", and logs its start with the install path. Built once
// whole and once without "DestroyString".
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/SyncPluginAbi.h"

namespace {
std::atomic<int32_t> Live{0};
std::atomic<int32_t> Inits{0};
}

extern "C" {

__attribute__((visibility("default"))) int32_t Initialize(TSyncLogProc LogProc, const char* InstallPath) {
    ++Inits;
    LogProc((std::string("plug-in started in ") + InstallPath).c_str(), 3);
    return 0;
}

__attribute__((visibility("default"))) uint8_t Authenticate(const char* AuthModeValue, const char* Pass) {
    return std::string(Pass) == std::string("pw:") + AuthModeValue ? 1 : 0;
}

__attribute__((visibility("default"))) uint8_t EditConfiguration(const char* ConfigFile) {
    const std::string f = ConfigFile;
    return f.size() > 4 && f.compare(f.size() - 4, 4, ".cfg") == 0 ? 1 : 0;
}

__attribute__((visibility("default"))) const char* GetAccountList(const char* ConfigFile, int32_t StartIndex,
                                                                  int32_t PageSize, void* pFull) {
    if (StartIndex < 0) return nullptr;
    const std::string s = std::string(ConfigFile) + "|" + std::to_string(StartIndex) + "|" +
                          std::to_string(PageSize) + "|" + std::to_string(pFull ? *static_cast<int*>(pFull) : -1);
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(out, s.c_str(), s.size() + 1);
    ++Live;
    return out;
}

#ifndef SYNC_PLUGIN_WITHOUT_DESTROY
__attribute__((visibility("default"))) void DestroyString(const char* Str) {
    std::free(const_cast<char*>(Str));
    --Live;
}
#endif

// For the tests only: texts not yet given back, and Initialize calls.
__attribute__((visibility("default"))) int32_t PluginLiveStrings() { return Live; }
__attribute__((visibility("default"))) int32_t PluginInitCount() { return Inits; }

} // extern "C"
