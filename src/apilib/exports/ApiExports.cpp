// The two exports of the server's API library. Everything else in the
// library is hidden (version script), so its copy of the core library never
// clashes with the caller's. Nothing raises across these entries.
//
// Lifetime: the server object is made by the first call and freed when the
// library's end has begun (the process ends; the library is never unmapped,
// see CMakeLists.txt): the end waits until no call is inside the server any
// more, since the library's own static objects (the runtime's thread
// sessions and locks) go right after it, then stops the groupware's queue
// and frees the server. A call that comes after the end began answers empty
// without touching the server.
#include "apilib/exports/ApiExports.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "apilib/ApiServer.h"
#include "host/HostStore.h"
#include "lib/FileUnit.h"
#include "platform/Paths.h"
#include "groupware/GWQueue.h"
#include "groupware/GroupwareUnits.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace {

// Constant-initialised and trivially destructible, so the state outlives
// every static destructor of the process: a call may come at any time.
struct TServerState {
    std::mutex Lock;
    corvane::TApiServer* Server = nullptr;
    std::atomic<int32_t> Calls{0};  // calls inside the server now
    bool Stopping = false;   // the library's end has begun
};
static_assert(std::is_trivially_destructible_v<TServerState>);
constinit TServerState State;

void FreeServer(corvane::TApiServer* server) {
    // The queue's worker ends now, its pause cut short, before the code it
    // runs goes away.
    corvane::StopGroupwareQueue();
    delete server;
    corvane::FiniGroupwareUnits();
    corvane::InstallErrorLogHook(false);
}

void StopServer();

// The server for one call, made on first use; nullptr once the end began.
corvane::TApiServer* EnterServer() {
    std::lock_guard<std::mutex> guard(State.Lock);
    if (State.Stopping) return nullptr;
    if (!State.Server) {
        corvane::InitGroupwareUnits();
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
            corvane::StopGroupwareQueue();
            corvane::FiniGroupwareUnits();
            corvane::InstallErrorLogHook(false);
            throw;
        }
    }
    State.Calls.fetch_add(1);
    return State.Server;
}

void LeaveServer() {
    if (State.Calls.fetch_sub(1) == 1) State.Calls.notify_all();
}

// Runs when the process ends (first from the exit handler the first call
// registers, else as the library's destructor). A second run finds nothing
// to do.
__attribute__((destructor)) void StopServer() {
    {
        std::lock_guard<std::mutex> guard(State.Lock);
        State.Stopping = true;
    }
    // No call enters any more; those inside run to their end.
    for (int32_t n = State.Calls.load(); n != 0; n = State.Calls.load()) State.Calls.wait(n);
    corvane::TApiServer* idle = nullptr;
    {
        std::lock_guard<std::mutex> guard(State.Lock);
        std::swap(idle, State.Server);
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
