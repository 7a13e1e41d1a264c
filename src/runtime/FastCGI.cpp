/*
 * Holds the process-wide state of a pool of FastCGI worker processes, shuts the pool down, and
 * records when threads last reported activity. InitFastCGIUnit builds the environment block and
 * creates the keep-alive service; FiniFastCGIUnit removes the service, then releases the workers
 * entry by entry. The pool and the list of started processes are shared and guarded by FastCGILock
 * during shutdown, while the keep-alive table has its own lock.
 */
#include "runtime/FastCGI.h"

#include "lib/StringUnit.h"
#include "net/SocketsUnit.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"

namespace corvane {

namespace {

// The unit's state lives on the heap and is never destroyed at exit: a
// library's shut-down may run after the process's static destructors.
template <typename T>
T& Lasting() {
    // There is one object per type T, so two accessors that ask for the same type would share it.
    static T* const value = new T();
    return *value;
}

// Null before InitFastCGIUnit and again after FiniFastCGIUnit.
TKeepAliveService* KeepAlive = nullptr;

constexpr uint32_t BusyWorkerRetryMs = 500;

} // namespace

bool FastCGIKillOnShutdown = false;

std::string& FastCGIEnvironmentExtra() {
    // Has its own static because Lasting<std::string> is already the environment block.
    static std::string* const value = new std::string("PHP_FCGI_MAX_REQUESTS=20000");
    return *value;
}

std::string& FastCGIEnvironmentBlock() { return Lasting<std::string>(); }

TFCGI_TableProcess::TFCGI_TableProcess() = default;
TFCGI_TableProcess::~TFCGI_TableProcess() = default;

TCriticalSection& FastCGILock() { return Lasting<TCriticalSection>(); }

std::vector<std::unique_ptr<TFCGI_Process>>& FastCGIProcesses() {
    return Lasting<std::vector<std::unique_ptr<TFCGI_Process>>>();
}
std::vector<TProcessInformation>& FastCGIStartedProcesses() { return Lasting<std::vector<TProcessInformation>>(); }

// Builds a list of NUL-terminated entries closed by one more NUL; extras of A=1 and B=2 on
// separate lines end it as A=1, NUL, B=2, NUL, NUL. With no extras the block stays empty. Later
// changes to the extras take effect only when this runs again.
void BuildFastCGIEnvironment() {
    std::string& result = FastCGIEnvironmentBlock();
    result.clear();
    if (FastCGIEnvironmentExtra().empty()) return;
    std::string block;
    for (const std::string& entry : GetEnvironmentStrings()) {
        block += entry;
        block += '\0';
    }
    std::string extra = Trim(FastCGIEnvironmentExtra()) + "\r\n";
    block += ReplaceString(extra, "\r\n", std::string(1, '\0'), ReplaceAllFlag);
    block += '\0';
    result = std::move(block);
}

bool IsWorkerRunning(const TFCGI_TableProcess& Entry) {
    // A wait of 0 only polls: WAIT_TIMEOUT means that the process hasn't ended.
    return Entry.PI.hProcess != 0 && WaitForProcess(Entry.PI.hProcess, 0) == WAIT_TIMEOUT;
}

// Returns false, with the entry untouched, only while it is in use and its process runs. An idle
// worker is terminated, and a used entry whose process has ended is cleaned up as well.
bool ReleaseWorkerEntry(TFCGI_TableProcess& Entry) {
    if (Entry.Used && IsWorkerRunning(Entry)) return false;
    if (Entry.Socket) {
        Entry.Socket->Close();
        Entry.Socket.reset();
    }
    // Also without a socket: a dropped entry must not leave its process
    // running or its handles open.
    if (Entry.PI.hProcess) {
        TerminateProcess(Entry.PI.hProcess, 0);
        uint32_t code = 0;
        GetExitCodeProcess(Entry.PI.hProcess, code);
        if (Entry.PI.hThread) CloseProcessHandle(Entry.PI.hThread);
        CloseProcessHandle(Entry.PI.hProcess);
    }
    Entry.Process = nullptr;
    Entry.Used = false;
    Entry.Port = 0;
    Entry.Addr.clear();
    Entry.Count = 0;
    Entry.ErrorCOunt = 0;
    Entry.RequestStart = Entry.UtilizationTime = Entry.CreateTime = 0;
    Entry.LastRequest.clear();
    Entry.Permanent = TFCGI_TablePermanent();
    Entry.SI = TProcessStart();
    Entry.PI = TProcessInformation();
    return true;
}

// Works from the back, so after stopping at a busy entry the next call resumes there with the
// later ones already gone.
bool ReleaseWorkerTable(TFCGI_Process& Process) {
    while (!Process.Table.empty()) {
        if (!ReleaseWorkerEntry(*Process.Table.back())) return false;
        Process.Table.pop_back();
    }
    return true;
}

bool StopAllFastCGIProcesses() {
    for (;;) {
        bool waiting = false;
        {
            // The lock covers one pass and is released before the sleep, so other threads can take
            // it between retries.
            TSectionGuard guard(FastCGILock());
            auto& pool = FastCGIProcesses();
            while (!pool.empty()) {
                if (!ReleaseWorkerTable(*pool.back())) {
                    waiting = true;
                    break;
                }
                pool.back()->Path.clear();
                pool.pop_back();
            }
        }
        if (!waiting) break;
        Sleep(BusyWorkerRetryMs);
    }
    if (FastCGIKillOnShutdown) {
        TSectionGuard guard(FastCGILock());
        // Only children still held and not reaped: an id whose child was
        // released above (or ended and was reaped) may belong to another
        // process by now. The handle kills under the reaping lock, so a
        // child that ends meanwhile is never mistaken for its id's next owner.
        for (const TProcessInformation& pi : FastCGIStartedProcesses())
            if (pi.hProcess != 0 && WaitForProcess(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 0);
        FastCGIStartedProcesses().clear();
    }
    return true;
}

TKeepAliveService::TKeepAliveService() = default;

TKeepAliveService::~TKeepAliveService() { Hash.ClearAndFree(); }

// The table keeps raw pointers that this class owns: Remove frees one entry, the destructor the
// rest.
void TKeepAliveService::KeepMeAlive(uint32_t ThreadId) {
    TSectionGuard guard(CS);
    const int32_t key = static_cast<int32_t>(ThreadId);
    auto* info = static_cast<TKeepAliveInfo*>(Hash.Get(key));
    if (!info) {
        auto fresh = std::make_unique<TKeepAliveInfo>();
        Hash.Add(key, fresh.get());
        // Released only after Add has returned, so an exception from Add still frees the object.
        info = fresh.release();
    }
    info->LastActivity = Now();
}

// The comparison is strict: activity exactly at LastTime doesn't count, and an unknown thread
// gives false.
bool TKeepAliveService::AmIAlive(uint32_t ThreadId, TDateTime LastTime) {
    TSectionGuard guard(CS);
    const auto* info = static_cast<TKeepAliveInfo*>(Hash.Get(static_cast<int32_t>(ThreadId)));
    return info && info->LastActivity > LastTime;
}

void TKeepAliveService::Remove(uint32_t ThreadId) {
    TSectionGuard guard(CS);
    const int32_t key = static_cast<int32_t>(ThreadId);
    std::unique_ptr<TObject> info(Hash.Get(key));
    Hash.Delete(key);
}

TKeepAliveService* KeepAliveService() { return KeepAlive; }

void InitFastCGIUnit() {
    BuildFastCGIEnvironment();
    if (!KeepAlive) KeepAlive = new TKeepAliveService();
}

void FiniFastCGIUnit() {
    delete KeepAlive;
    KeepAlive = nullptr;
    StopAllFastCGIProcesses();
    // Taken only now, because held earlier it would stay locked through the sleeps in
    // StopAllFastCGIProcesses.
    TSectionGuard guard(FastCGILock());
    FastCGIProcesses().clear();
    FastCGIStartedProcesses().clear();
    FastCGIEnvironmentBlock().clear();
}

} // namespace corvane
