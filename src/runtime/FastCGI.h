#pragma once
// The state of the FastCGI process pool: one TFCGI_Process per interpreter
// command line, each with a table of worker entries; the environment block
// for new workers; the list of every started process; and the keep-alive
// registry of worker threads. Starting workers and passing requests to them
// is the web service's business; this unit releases finished workers and
// stops the whole pool at shut-down.
//
// Ownership: the pool list owns its records, a record owns its worker
// entries, an entry owns its socket and its process and thread handles.
// Thread-safety: the pool's lists and entries are changed only under
// FastCGILock(); the keep-alive registry guards itself.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/ObjectCollection.h"
#include "platform/DateTime.h"
#include "platform/Process.h"
#include "platform/SyncObjs.h"

namespace corvane {

class TCustomWinSocket;
struct TFCGI_Process;

struct TFCGI_TablePermanent {
    int32_t Retired = 0;
    int32_t Broken = 0;
    int32_t Total = 0;
    int32_t TotalErr = 0;
};

// One worker.
struct TFCGI_TableProcess {
    TFCGI_TableProcess();
    ~TFCGI_TableProcess();
    TFCGI_TableProcess(const TFCGI_TableProcess&) = delete;
    TFCGI_TableProcess& operator=(const TFCGI_TableProcess&) = delete;

    TFCGI_Process* Process = nullptr;
    bool Used = false;  // a request is being served
    uint16_t Port = 0;
    std::string Addr;
    int32_t Count = 0;
    int32_t ErrorCOunt = 0;
    std::unique_ptr<TCustomWinSocket> Socket;
    TDateTime RequestStart = 0;
    TDateTime UtilizationTime = 0;
    TDateTime CreateTime = 0;
    std::string LastRequest;
    TFCGI_TablePermanent Permanent;
    // How the worker was started, and its process and thread handles.
    TProcessStart SI;
    TProcessInformation PI;
};

// One interpreter.
struct TFCGI_Process {
    std::string Path;  // the interpreter command line
    intptr_t Next = 0;
    std::vector<std::unique_ptr<TFCGI_TableProcess>> Table;
    TDateTime StartTime = 0;
    int32_t ActiveCount = 0;
    // Peak of busy workers per minute of the day, and the day each belongs to.
    int32_t MaxActiveCount[1441] = {};
    int32_t MaxActiveDay[1441] = {};
    TDateTime LastWorkerOptimizationTime = 0;
};

// ---- Pool globals ----

TCriticalSection& FastCGILock();
// The pool; change it only under FastCGILock().
std::vector<std::unique_ptr<TFCGI_Process>>& FastCGIProcesses();
// Every process the web service started; kept under FastCGILock().
std::vector<TProcessInformation>& FastCGIStartedProcesses();
// Extra variables for workers, one name=value per line (CR LF); initially
// "PHP_FCGI_MAX_REQUESTS=20000". Set before start-up.
std::string& FastCGIEnvironmentExtra();
// Shut-down kills every started process. Initially off.
extern bool FastCGIKillOnShutdown;
// The environment block for new workers: "name=value\0" entries ending with
// one more "\0"; empty (absent) when there are no extra variables, so that
// workers inherit the environment unchanged.
std::string& FastCGIEnvironmentBlock();

// Builds FastCGIEnvironmentBlock(): the process's environment, then the
// trimmed lines of FastCGIEnvironmentExtra.
void BuildFastCGIEnvironment();
// The entry has a process that has not ended.
bool IsWorkerRunning(const TFCGI_TableProcess& Entry);
// True when the entry can go (not in use, or its process ended); it is then
// cleared: socket closed and freed, a process still running terminated
// (exit code 0), both handles closed. An entry in use whose process runs
// stays as it is (False).
bool ReleaseWorkerEntry(TFCGI_TableProcess& Entry);
// Releases and drops the entries from the last to the first; False at the
// first that cannot go.
bool ReleaseWorkerTable(TFCGI_Process& Process);
// Drops every record once all its workers could go, waiting in 500 ms steps
// for busy ones without limit; then, with FastCGIKillOnShutdown, kills every
// started process whose handle is still held and that has not ended (by its
// handle, never by a process id that may have been reused) and empties that
// list. True when done.
bool StopAllFastCGIProcesses();

// ---- Keep-alive registry ----

class TKeepAliveInfo : public TObject {
public:
    TDateTime LastActivity = 0;
};

// Worker threads' last signs of life by thread id; any thread may call.
class TKeepAliveService : public TObject {
public:
    TKeepAliveService();
    ~TKeepAliveService() override;
    TKeepAliveService(const TKeepAliveService&) = delete;
    TKeepAliveService& operator=(const TKeepAliveService&) = delete;

    // Now becomes the thread's last activity.
    void KeepMeAlive(uint32_t ThreadId);
    // The thread is registered and was active after LastTime.
    bool AmIAlive(uint32_t ThreadId, TDateTime LastTime);
    void Remove(uint32_t ThreadId);

    TIntHashObjectCollection Hash;  // owns its TKeepAliveInfo objects
    TCriticalSection CS;
};

// The unit's instance; nullptr outside start-up and shut-down.
TKeepAliveService* KeepAliveService();

// Unit start-up and shut-down, from the runtime's ordered unit list.
void InitFastCGIUnit();
void FiniFastCGIUnit();

} // namespace corvane
