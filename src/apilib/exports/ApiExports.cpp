// The two exports of the server's API library. Everything else in the
// library is hidden (version script), so its copy of the core library never
// clashes with the caller's. Nothing raises across these entries.
//
// Lifetime: the server object is made by the first call and freed when the
// library's end has begun (the process ends; the library is never unmapped,
// see CMakeLists.txt) and no call is inside it any more: the end itself
// frees it when no call runs, else the last call to leave does. A call that
// comes after the end began answers empty without touching the server.
#include "apilib/exports/ApiExports.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "apilib/ApiServer.h"
#include "host/HostStore.h"
#include "lib/FileUnit.h"
#include "platform/Paths.h"
#include "accounts/AccountsUnits.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace {

// Constant-initialised and trivially destructible, so the state outlives
// every static destructor of the process: a call may come at any time.
struct TServerState {
    std::mutex Lock;
    corvane::TApiServer* Server = nullptr;
    int32_t Calls = 0;       // calls inside the server now
    bool Stopping = false;   // the library's end has begun
};
static_assert(std::is_trivially_destructible_v<TServerState>);
constinit TServerState State;

void FreeServer(corvane::TApiServer* server) {
    delete server;
    corvane::InstallErrorLogHook(false);
    corvane::FiniAccountsUnits();
}

void StopServer();

// The server for one call, made on first use; nullptr once the end began.
corvane::TApiServer* EnterServer() {
    std::lock_guard<std::mutex> guard(State.Lock);
    if (State.Stopping) return nullptr;
    if (!State.Server) {
        corvane::InitAccountsUnits();
        try {
            // api.conf lies beside this library.
            const std::string config = corvane::FindConfigFolder(
                corvane::FolderOfPath(corvane::ModulePathOfAddress(reinterpret_cast<const void*>(&EnterServer))));
            // The server log's relative logs root lies below this folder.
            if (!config.empty())
                corvane::SetConfigPath(config.back() == '\\' || config.back() == '/' ? config : config + "\\");
            corvane::InstallErrorLogHook(!config.empty());
            State.Server = new corvane::TApiServer(config);
            // Registered after the library's static objects were made, so the
            // server and the units end before their destructors run.
            static const bool registered = std::atexit(StopServer) == 0;
            (void)registered;
        } catch (...) {
            corvane::InstallErrorLogHook(false);
            corvane::FiniAccountsUnits();
            throw;
        }
    }
    ++State.Calls;
    return State.Server;
}

void LeaveServer() {
    corvane::TApiServer* last = nullptr;
    {
        std::lock_guard<std::mutex> guard(State.Lock);
        if (--State.Calls == 0 && State.Stopping) std::swap(last, State.Server);
    }
    if (last) FreeServer(last);
}

// Runs when the process ends (first from the exit handler the first call
// registers, else as the library's destructor): closes the database, now or
// after the last call. A second run finds nothing to do.
__attribute__((destructor)) void StopServer() {
    corvane::TApiServer* idle = nullptr;
    {
        std::lock_guard<std::mutex> guard(State.Lock);
        State.Stopping = true;
        if (State.Calls == 0) std::swap(idle, State.Server);
    }
    if (idle) FreeServer(idle);
}

struct TCallScope {
    corvane::TApiServer* Server = EnterServer();
    ~TCallScope() {
        if (Server) LeaveServer();
    }
};

const char* Text(const char* p) { return p ? p : ""; }

char* CopyAnswer(const std::string& answer) {
    char* out = static_cast<char*>(std::malloc(answer.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, answer.data(), answer.size());
    out[answer.size()] = '\0';
    return out;
}

} // namespace

extern "C" {

char* corvane_apiobjectcall(const char* handle, const char* method, const char* name, const char* p1,
                            const char* p2, const char* p3, const char* p4) noexcept {
    try {
        TCallScope scope;
        if (!scope.Server) return CopyAnswer(std::string());
        return CopyAnswer(
            scope.Server->Call(Text(handle), Text(method), Text(name), Text(p1), Text(p2), Text(p3), Text(p4)));
    } catch (...) {
        return nullptr;
    }
}

void corvane_freeresult(char* result) noexcept { std::free(result); }

} // extern "C"
