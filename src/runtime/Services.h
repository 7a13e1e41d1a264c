#pragma once
// The framework with which a server executable runs as one or more services
// of the system's service control manager, and three process routines used
// when services are stopped.
//
// A host places TService descendants on the service application
// (Services::Application().CreateForm), gives them their events and their
// control handler (GetServiceController) and calls Initialize and Run; run
// with the switch "INSTALL" or "UNINSTALL" (marked by "-" or "/", any case;
// "SILENT" suppresses the message boxes) the executable registers or removes
// its services instead.
//
// Threads: the platform application's main thread runs the message loop;
// the dispatcher thread (TServiceStartThread) serves the manager and runs
// each service's entry and RunService; each running service has a
// TServiceThread, which runs OnStart and OnExecute and handles every control
// request through its message queue. The control handler that the host
// supplies must only pass the code to the service thread as thread message
// 1025 (CM_SERVICE_CONTROL_CODE), and resume the service thread before it
// passes on a continue request, because a pause leaves that thread
// suspended.
//
// The names of this unit live in the namespace Services: TServiceType here
// is the kind of a service process (Win32, device, file system), not the
// server's service kinds of ServiceCommands.h, and Services::
// TServiceApplication is not the ServicesUnit one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/ThreadTools.h"
#include "platform/Application.h"
#include "platform/ServiceManager.h"
#include "platform/SysUtils.h"

namespace corvane::Services {

enum TServiceType : uint8_t { stWin32, stDevice, stFileSystem };
enum TCurrentStatus : uint8_t {
    csStopped,
    csStartPending,
    csStopPending,
    csRunning,
    csContinuePending,
    csPausePending,
    csPaused
};
enum TErrorSeverity : uint8_t { esIgnore, esNormal, esSevere, esCritical };
enum TStartType : uint8_t { stBoot, stSystem, stAuto, stManual, stDisabled };

// The thread message that carries a control code in its wParam.
constexpr uint32_t CM_SERVICE_CONTROL_CODE = 1025;

class TService;
class TServiceThread;
using TServiceEvent = std::function<void(TService* Sender)>;
using TStartEvent = std::function<void(TService* Sender, bool& Started)>;
using TStopEvent = std::function<void(TService* Sender, bool& Stopped)>;
using TPauseEvent = std::function<void(TService* Sender, bool& Paused)>;
using TContinueEvent = std::function<void(TService* Sender, bool& Continued)>;
using TServiceController = THandlerFunction;

// Reports to the system's event log under one source, registered on first use.
class TEventLogger : public TObject {
public:
    explicit TEventLogger(std::string_view Name) : FName(Name) {}
    ~TEventLogger() override;
    TEventLogger(const TEventLogger&) = delete;
    TEventLogger& operator=(const TEventLogger&) = delete;
    // One event with Message as its only string.
    void LogMessage(std::string_view Message, uint16_t EventType = 1, uint32_t ID = 0, uint16_t Category = 0);

private:
    std::string FName;
    uint32_t FEventLog = 0;
};

struct TDependency {
    std::string FName;
    bool FIsGroup = false;  // a load-order group rather than a service
};

class TDependencies : public std::vector<TDependency> {
public:
    explicit TDependencies(TService* Owner) : FOwner(Owner) {}
    TService* FOwner;
};

// One service. Made by the service application, which owns it; its events
// are set by the host before Run. Status may be read from any thread; the
// handlers run on the service thread.
class TService : public TObject {
public:
    explicit TService(std::string_view Name);
    ~TService() override;
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    // The component's name: the service's name for the manager.
    std::string Name;
    bool RestartOnFailure = true;
    bool AllowStop = true;
    bool AllowPause = true;
    TDependencies Dependencies{this};
    std::string Description;
    TErrorSeverity ErrorSeverity = esNormal;
    bool Interactive = false;
    std::string LoadGroup;
    std::string Password;
    std::string ServiceStartName;
    TServiceType ServiceType = stWin32;
    TStartType StartType = stAuto;
    uint32_t TagID = 0;
    uint32_t WaitHint = 5000;

    // The display name, or the component name when none is set.
    std::string DisplayName() const { return FDisplayName.empty() ? Name : FDisplayName; }
    void SetDisplayName(std::string_view Value) { FDisplayName = Value; }

    TServiceEvent BeforeInstall, AfterInstall, BeforeUninstall, AfterUninstall, OnExecute, OnShutdown;
    TStartEvent OnStart;
    const TStopEvent& OnStop() const { return FOnStop; }
    const TPauseEvent& OnPause() const { return FOnPause; }
    const TContinueEvent& OnContinue() const { return FOnContinue; }
    // Assigning them allows stopping, and pausing and continuing.
    void SetOnStop(TStopEvent E);
    void SetOnPause(TPauseEvent E);
    void SetOnContinue(TContinueEvent E);

    // The start arguments; the first is the service's name.
    std::string Param(int32_t Index) const;
    int32_t ParamCount() const { return static_cast<int32_t>(FParams.size()); }
    // A service-specific exit code (reported with ERROR_SERVICE_SPECIFIC_ERROR
    // when not 0) and the Win32 exit code.
    int32_t ErrCode = 0;
    uint32_t Win32ErrCode = 0;
    TServiceThread* ServiceThread() const { return FServiceThread.load(); }
    TCurrentStatus Status() const { return FStatus.load(); }
    // Stores and reports the status.
    void SetStatus(TCurrentStatus Value);
    // The service thread's terminated flag; False without a thread.
    bool Terminated() const;

    // An event in the service's own log (named after the service).
    void LogMessage(std::string_view Message, uint16_t EventType = 1, uint32_t ID = 0, uint16_t Category = 0);
    // Reports the status to the manager; a failed report is logged.
    void ReportStatus();
    // The status handle the manager gave the service's entry.
    SERVICE_STATUS_HANDLE StatusHandle() const { return FStatusHandle; }

    // The service type the manager is told (own or shared process, etc.).
    uint32_t GetNTServiceType() const;
    uint32_t GetNTStartType() const;
    uint32_t GetNTErrorSeverity() const;
    uint32_t GetNTControlsAccepted() const;

    // Runs the service: status csStartPending, the service thread made and
    // waited for, status csStopped.
    virtual void RunService();
    virtual bool HandleStop();
    virtual bool HandlePause();
    virtual bool HandleContinue();
    virtual void HandleInterrogate();
    virtual void HandleShutdown();
    // Other control codes; True.
    virtual bool HandleCustomControl(uint32_t CtrlCode);
    // The handler the manager calls with each control code.
    virtual TServiceController GetServiceController() = 0;

private:
    friend class TServiceThread;
    friend class TServiceApplication;
    std::string FDisplayName;
    TStopEvent FOnStop;
    TPauseEvent FOnPause;
    TContinueEvent FOnContinue;
    std::vector<std::string> FParams;
    std::atomic<TCurrentStatus> FStatus{csStopped};
    SERVICE_STATUS_HANDLE FStatusHandle = 0;
    std::atomic<TServiceThread*> FServiceThread{nullptr};
    std::unique_ptr<TEventLogger> FEventLogger;
};

// The thread of one running service.
class TServiceThread : public TSafeThread {
public:
    // Known to its service before it can run, so that no control request
    // finds the service without its thread.
    explicit TServiceThread(TService* Service) : TSafeThread(false), FService(Service) {
        Service->FServiceThread = this;
    }
    // Takes messages (waiting for them with WaitForMessage, else only those
    // already queued) until the thread is terminated; control codes go to
    // the service's handlers, other messages are dispatched.
    void ProcessRequests(bool WaitForMessage);

protected:
    void Execute() override;

private:
    void HandleControl(uint32_t Code);
    TService* FService;
};

// Calls the manager's dispatcher with the services' table.
class TServiceStartThread : public TSafeThread {
public:
    explicit TServiceStartThread(std::vector<TServiceTableEntry> Table)
        : TSafeThread(false), FServiceStartTable(std::move(Table)) {}
    // 0, or the system error of the dispatcher.
    uint32_t Result() const { return FResult; }

protected:
    void Execute() override;

private:
    std::vector<TServiceTableEntry> FServiceStartTable;
    std::atomic<uint32_t> FResult{0};
};

class TServiceApplication : public TObject {
public:
    TServiceApplication();
    ~TServiceApplication() override;
    TServiceApplication(const TServiceApplication&) = delete;
    TServiceApplication& operator=(const TServiceApplication&) = delete;

    // The platform application, without a main form.
    void Initialize();
    // TService descendants are owned here; anything else by the platform
    // application.
    template <class T>
    void CreateForm(T*& Reference) {
        if constexpr (std::is_base_of_v<TService, T>) {
            auto p = std::make_unique<T>();
            Reference = p.get();
            FServices.push_back(std::move(p));
        } else {
            corvane::Application().CreateForm(Reference);
        }
    }
    // Installs or uninstalls (switches), or hands the services to the
    // manager's dispatcher and runs the message loop until it returns.
    void Run();
    // Installs (or removes) every service; a failing one is reported and the
    // others are still processed. True when all succeeded. Raises EOSError
    // when the manager cannot be opened.
    bool RegisterServices(bool Install, bool Silent);

    int32_t ServiceCount() const { return static_cast<int32_t>(FServices.size()); }
    TService* Service(int32_t Index) const { return FServices[Index].get(); }
    std::string Title;
    void LogMessage(std::string_view Message, uint16_t EventType = 1, uint32_t ID = 0, uint16_t Category = 0);
    void DestroyServices();

private:
    void InstallService(TService& Service, SC_HANDLE Manager);
    void UninstallService(TService& Service, SC_HANDLE Manager);
    void ServiceMain(const std::vector<std::string>& Args);
    bool FSilentMode = false;
    std::unique_ptr<TEventLogger> FEventLogger;
    std::vector<std::unique_ptr<TService>> FServices;
};

// The program's service application, made by the unit's start-up.
TServiceApplication& Application();

// The process id of a service from its status; 0 (logged) on failure.
uint32_t GetServiceProcessId(SC_HANDLE Service);
// True when the process has ended, or cannot be opened or read (logged,
// except when no such process exists); False while it runs.
bool ServiceReallyStopped(uint32_t ProcessId);
// Ends the process; a refusal (ERROR_ACCESS_DENIED) is tried once more
// 500 ms later. True when ended or already gone.
bool KillProcess(uint32_t ProcessId);

void InitServicesUnit();
void FiniServicesUnit();

} // namespace corvane::Services
