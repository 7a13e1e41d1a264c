// The two exports of the server's API library. Everything else in the
// library is hidden (version script), so its copy of the core library never
// clashes with the caller's. Nothing raises across these entries.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "apilib/ApiServer.h"
#include "lib/LibUnits.h"
#include "platform/Paths.h"

namespace {

std::mutex StartLock;
corvane::TApiServer* Server = nullptr;

// The folder part (with its last backslash) of an inside path.
std::string FolderOf(const std::string& path) {
    auto p = path.rfind('\\');
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

corvane::TApiServer* StartServer() {
    std::lock_guard<std::mutex> guard(StartLock);
    if (!Server) {
        corvane::InitLibUnits();
        // api.conf lies beside this library.
        std::string folder = FolderOf(corvane::ModulePathOfAddress(reinterpret_cast<const void*>(&StartServer)));
        Server = new corvane::TApiServer(corvane::FindConfigFolder(folder));
    }
    return Server;
}

// Runs when the library is unloaded or the process ends: closes the database.
__attribute__((destructor)) void StopServer() {
    std::lock_guard<std::mutex> guard(StartLock);
    if (!Server) return;
    delete Server;
    Server = nullptr;
    corvane::FiniLibUnits();
}

const char* Text(const char* p) { return p ? p : ""; }

} // namespace

extern "C" {

// Object call: handle, method, name and four parameters, all NUL-terminated
// (a null pointer reads as an empty text). The answer is a NUL-terminated
// text that the caller hands back to corvane_freeresult; null only when no
// memory could be had.
__attribute__((visibility("default"))) char* corvane_apiobjectcall(const char* handle, const char* method,
                                                                   const char* name, const char* p1,
                                                                   const char* p2, const char* p3,
                                                                   const char* p4) noexcept {
    try {
        std::string answer =
            StartServer()->Call(Text(handle), Text(method), Text(name), Text(p1), Text(p2), Text(p3), Text(p4));
        char* out = static_cast<char*>(std::malloc(answer.size() + 1));
        if (!out) return nullptr;
        std::memcpy(out, answer.data(), answer.size());
        out[answer.size()] = '\0';
        return out;
    } catch (...) {
        return nullptr;
    }
}

// Frees an answer of corvane_apiobjectcall; null is ignored.
__attribute__((visibility("default"))) void corvane_freeresult(char* result) noexcept { std::free(result); }

} // extern "C"
