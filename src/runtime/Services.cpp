/*
 * Runs the process as one or more Windows services, or installs or removes them when the command
 * line asks for it. Run starts the control dispatcher on a thread of its own while the calling
 * thread serves messages; for a started service, ServiceMain finds its object, registers the
 * control handler and blocks in RunService. The service thread made there fires the start and
 * execute events and takes control requests from its message queue, and status changes are
 * reported to the service manager as they happen. Separate helpers look up, check and kill a
 * service's process.
 */
#include "runtime/Services.h"

#include <exception>

#include "lib/ErrorLines.h"
#include "lib/LogHooks.h"
#include "lib/ProcessUnit.h"
#include "lib/StringUnit.h"
#include "platform/EventLog.h"
#include "platform/Exceptions.h"
#include "platform/LastError.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "platform/ProcessIds.h"
#include "platform/Ticks.h"

namespace corvane::Services {

namespace {

TServiceApplication* TheApplication = nullptr;

// The executable's path as a command line: quoted when it holds blanks.
std::string ExeCommandLine() {
    const std::string exe = ExecutablePath();
    // A blank in an unquoted command line could be taken for the end of the path: C:\My App\s.exe
    // is registered in quotes, C:\App\s.exe as it stands.
    return exe.find(' ') == std::string::npos ? exe : "\"" + exe + "\"";
}

[[noreturn]] void RaiseLastOSError() {
    const uint32_t code = GetLastError();
    throw EOSError(code, SysErrorMessage(code));
}

// Rethrowing gives access to the exception behind the pointer, so a catch (...) block can still
// get its text.
std::string Message(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "Unknown exception";
    }
}

} // namespace

// ---- TEventLogger ----

TEventLogger::~TEventLogger() {
    if (FEventLog) DeregisterEventSource(FEventLog);
}

void TEventLogger::LogMessage(std::string_view Message, uint16_t EventType, uint32_t ID, uint16_t Category) {
    // If registering fails, the handle stays 0 and the next message tries again.
    if (!FEventLog) FEventLog = RegisterEventSource(FName);
    ReportEvent(FEventLog, EventType, Category, ID, Message);
}

// ---- TService ----

TService::TService(std::string_view AName) : Name(AName) {}
TService::~TService() = default;

void TService::SetOnStop(TStopEvent E) {
    FOnStop = std::move(E);
    AllowStop = true;
}
void TService::SetOnPause(TPauseEvent E) {
    FOnPause = std::move(E);
    // Pausing and continuing share one accept bit, so either handler switches on both controls.
    AllowPause = true;
}
void TService::SetOnContinue(TContinueEvent E) {
    FOnContinue = std::move(E);
    AllowPause = true;
}

std::string TService::Param(int32_t Index) const {
    return Index >= 0 && Index < ParamCount() ? FParams[Index] : std::string();
}

void TService::SetStatus(TCurrentStatus Value) {
    FStatus = Value;
    ReportStatus();
}

bool TService::Terminated() const {
    // Loaded once, so the test and the call use the same pointer even if RunService clears the
    // field in between.
    TServiceThread* t = FServiceThread.load();
    return t ? t->IsTerminated() : false;
}

void TService::LogMessage(std::string_view Message, uint16_t EventType, uint32_t ID, uint16_t Category) {
    if (!FEventLogger) FEventLogger = std::make_unique<TEventLogger>(Name);
    FEventLogger->LogMessage(Message, EventType, ID, Category);
}

uint32_t TService::GetNTServiceType() const {
    switch (ServiceType) {
    case stDevice: return SERVICE_KERNEL_DRIVER;
    case stFileSystem: return SERVICE_FILE_SYSTEM_DRIVER;
    default: break;
    }
    // The answer depends on how many services the application holds at this moment, so all of them
    // should be added before the first is installed or reports a status.
    uint32_t t = Application().ServiceCount() >= 2 ? SERVICE_WIN32_SHARE_PROCESS : SERVICE_WIN32_OWN_PROCESS;
    if (Interactive) t |= SERVICE_INTERACTIVE_PROCESS;
    return t;
}

uint32_t TService::GetNTStartType() const {
    // Boot and system starts are for drivers only.
    if ((StartType == stBoot || StartType == stSystem) && ServiceType != stDevice) return SERVICE_AUTO_START;
    return StartType;
}

uint32_t TService::GetNTErrorSeverity() const { return ErrorSeverity; }

uint32_t TService::GetNTControlsAccepted() const {
    // Shutdown is accepted even when stopping is not. With AllowStop and AllowPause both set, the
    // Windows values give 1 | 4 | 2 = 7.
    uint32_t r = AllowStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : SERVICE_ACCEPT_SHUTDOWN;
    if (AllowPause) r |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    return r;
}

void TService::ReportStatus() {
    // Indexed by the status, so the entries must keep the order of TCurrentStatus.
    static constexpr uint32_t states[] = {SERVICE_STOPPED,          SERVICE_START_PENDING, SERVICE_STOP_PENDING,
                                          SERVICE_RUNNING,          SERVICE_CONTINUE_PENDING,
                                          SERVICE_PAUSE_PENDING,    SERVICE_PAUSED};
    const TCurrentStatus status = FStatus.load();
    TServiceStatus s;
    s.dwWaitHint = WaitHint;
    s.dwServiceType = GetNTServiceType();
    s.dwControlsAccepted = status == csStartPending ? 0 : GetNTControlsAccepted();
    s.dwCheckPoint = status == csStartPending ? 1 : 0;
    s.dwCurrentState = states[status];
    // The service's own ErrCode wins over Win32ErrCode. An ErrCode of 5 is reported as the
    // service-specific code 5, so it is not mistaken for Windows error 5.
    if (ErrCode != 0) {
        s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        s.dwServiceSpecificExitCode = static_cast<uint32_t>(ErrCode);
    } else {
        s.dwWin32ExitCode = Win32ErrCode;
    }
    if (!SetServiceStatus(FStatusHandle, s)) LogMessage(SysErrorMessage(GetLastError()));
}

// Blocks until the service thread has ended. csStopped is reported last, also after a caught
// failure, so the manager does not go on seeing a service that is gone.
void TService::RunService() {
    SetStatus(csStartPending);
    try {
        TSafeThreadPtr<TServiceThread> thread = MakeSafeThread<TServiceThread>(this);
        thread->WaitFor();
        // Cleared while the local pointer still holds the thread, so Terminated finds null and not
        // a pointer to an object that is gone.
        FServiceThread = nullptr;
    } catch (const std::exception& e) {
        FServiceThread = nullptr;
        LogMessage(Format("Service failed on %s: %s", {"execute", e.what()}));
    }
    SetStatus(csStopped);
}

// The stop handler can refuse by clearing its second argument; HandleControl then puts the earlier
// status back. csStopped is not set here, as RunService reports it once the thread has really
// ended.
bool TService::HandleStop() {
    SetStatus(csStopPending);
    bool stopped = true;
    if (FOnStop) FOnStop(this, stopped);
    if (stopped)
        if (TServiceThread* t = ServiceThread()) t->Terminate();
    return stopped;
}

bool TService::HandlePause() {
    SetStatus(csPausePending);
    bool paused = true;
    if (FOnPause) FOnPause(this, paused);
    if (paused) {
        // Must come before Suspend: controls are handled on the service thread, which suspends
        // itself here and could not report anything afterwards.
        SetStatus(csPaused);
        // Until the control handler resumes it for a continue request.
        if (TServiceThread* t = ServiceThread()) t->Suspend();
    }
    return paused;
}

bool TService::HandleContinue() {
    SetStatus(csContinuePending);
    bool continued = true;
    if (FOnContinue) FOnContinue(this, continued);
    if (continued) SetStatus(csRunning);
    return continued;
}

void TService::HandleInterrogate() { ReportStatus(); }

// Unlike a stop, a shutdown cannot be refused: OnShutdown gets no flag to clear.
void TService::HandleShutdown() {
    SetStatus(csStopPending);
    try {
        if (OnShutdown) OnShutdown(this);
    } catch (const std::exception&) {
        // Shutting down goes on whatever the service says.
    }
    if (TServiceThread* t = ServiceThread()) t->Terminate();
}

bool TService::HandleCustomControl(uint32_t) { return true; }

// ---- TServiceThread ----

void TServiceThread::Execute() {
    // The queue has to exist before OnStart runs, because control requests reach the service as
    // messages posted to this thread.
    TMsg msg;
    PeekMessage(msg, false);  // makes the thread's message queue
    try {
        FService->SetStatus(csStartPending);
        bool started = true;
        if (FService->OnStart) FService->OnStart(FService, started);
        // A start handler that clears the flag ends the thread without a log entry, and RunService
        // then reports csStopped.
        if (started) {
            // The inner try keeps the failures apart: one raised here is logged as "execute", one
            // from the start handler as "start".
            try {
                FService->SetStatus(csRunning);
                if (FService->OnExecute)
                    FService->OnExecute(FService);
                else
                    ProcessRequests(true);
                // Handles what is still queued once the main work has returned, without waiting
                // for more.
                ProcessRequests(false);
            } catch (const std::exception& e) {
                FService->LogMessage(Format("Service failed on %s: %s", {"execute", e.what()}));
            }
        }
    } catch (const std::exception& e) {
        FService->LogMessage(Format("Service failed on %s: %s", {"start", e.what()}));
    }
    DestroyThreadQueue();
}

void TServiceThread::HandleControl(uint32_t Code) {
    static const char* const actions[] = {"", "stop", "pause", "continue", "interrogate", "shutdown"};
    // Kept because the stop, pause and continue handlers report a pending status before they ask
    // the service. A running service that refuses a pause goes from csRunning to csPausePending
    // and back to csRunning.
    const TCurrentStatus old = FService->Status();
    try {
        bool ok = true;
        switch (Code) {
        case SERVICE_CONTROL_STOP: ok = FService->HandleStop(); break;
        case SERVICE_CONTROL_PAUSE: ok = FService->HandlePause(); break;
        case SERVICE_CONTROL_CONTINUE: ok = FService->HandleContinue(); break;
        case SERVICE_CONTROL_INTERROGATE: FService->HandleInterrogate(); break;
        case SERVICE_CONTROL_SHUTDOWN: FService->HandleShutdown(); break;
        default: ok = FService->HandleCustomControl(Code); break;
        }
        if (!ok) FService->SetStatus(old);
    } catch (...) {
        const std::string text = Message(std::current_exception());
        if (Code != SERVICE_CONTROL_SHUTDOWN) FService->SetStatus(old);
        // The table names codes 1 to 5: code 2 is logged as "pause", code 200 as custom
        // message(200).
        if (Code >= 1 && Code <= 5)
            FService->LogMessage(Format("Service failed on %s: %s", {actions[Code], text}));
        else
            FService->LogMessage(Format("Service failed in custom message(%d): %s", {int32_t(Code), text}));
    }
}

// When waiting, the loop ends on termination or when GetMessage returns false; otherwise it ends
// as soon as the queue is empty. Termination is tested before the blocking call, since after a
// handled stop there may be no further message to wake the thread.
void TServiceThread::ProcessRequests(bool WaitForMessage) {
    TMsg msg;
    for (;;) {
        if (WaitForMessage && IsTerminated()) break;
        if (WaitForMessage) {
            if (!GetMessage(msg)) break;
        } else if (!PeekMessage(msg, true)) {
            break;
        }
        // Messages posted to the thread itself carry no window, which tells a control request from
        // a window message with the same number.
        if (msg.hwnd == 0 && msg.message == CM_SERVICE_CONTROL_CODE)
            HandleControl(static_cast<uint32_t>(msg.wParam));
        else
            DispatchMessage(msg);
    }
}

// ---- TServiceStartThread ----

void TServiceStartThread::Execute() {
    // The dispatcher call blocks while services run, hence the separate thread. The last error is
    // kept per thread, so it has to be read here and handed over in FResult.
    FResult = StartServiceCtrlDispatcher(FServiceStartTable) ? 0 : GetLastError();
}

// ---- TServiceApplication ----

TServiceApplication::TServiceApplication() : FEventLogger(std::make_unique<TEventLogger>(ExecutableFileName())) {}

TServiceApplication::~TServiceApplication() = default;

void TServiceApplication::Initialize() { corvane::Application().Initialize(); }

void TServiceApplication::LogMessage(std::string_view Message, uint16_t EventType, uint32_t ID, uint16_t Category) {
    FEventLogger->LogMessage(Message, EventType, ID, Category);
}

// Services are destroyed from the end of the list towards its start.
void TServiceApplication::DestroyServices() {
    while (!FServices.empty()) FServices.pop_back();
}

void TServiceApplication::InstallService(TService& Service, SC_HANDLE Manager) {
    if (Service.BeforeInstall) Service.BeforeInstall(&Service);
    TServiceConfig c;
    c.ServiceName = Service.Name;
    c.DisplayName = Service.DisplayName();
    c.ServiceType = Service.GetNTServiceType();
    c.StartType = Service.GetNTStartType();
    c.ErrorControl = Service.GetNTErrorSeverity();
    c.BinaryPathName = ExeCommandLine();
    c.LoadOrderGroup = Service.LoadGroup;
    // The manager takes a leading + as the mark of a load-order group: the group Base becomes
    // "+Base", the service Base stays "Base".
    for (const TDependency& d : Service.Dependencies) c.Dependencies.push_back((d.FIsGroup ? "+" : "") + d.FName);
    c.ServiceStartName = Service.ServiceStartName;
    c.Password = Service.Password;
    uint32_t tag = 0;
    const SC_HANDLE svc = CreateService(Manager, c, Service.TagID > 0, &tag);
    if (svc == 0) RaiseLastOSError();
    // A positive TagID only asks for a tag; the manager chooses the value, which replaces it.
    if (Service.TagID > 0) Service.TagID = tag;
    // The description is a courtesy: its failure does not fail the install.
    ChangeServiceDescription(svc, Service.Description);
    if (Service.RestartOnFailure) ChangeServiceFailureActions(svc, true, 0);
    try {
        // If this handler throws, the new service is deleted again, so a failed install leaves no
        // entry behind, and the exception goes on to RegisterServices.
        if (Service.AfterInstall) Service.AfterInstall(&Service);
    } catch (...) {
        DeleteService(svc);
        CloseServiceHandle(svc);
        throw;
    }
    CloseServiceHandle(svc);
}

void TServiceApplication::UninstallService(TService& Service, SC_HANDLE Manager) {
    if (Service.BeforeUninstall) Service.BeforeUninstall(&Service);
    const SC_HANDLE svc = OpenService(Manager, Service.Name, SERVICE_ALL_ACCESS);
    if (svc == 0) RaiseLastOSError();
    TServiceStatus status;
    // The result is ignored on purpose: a service that is not running cannot be stopped but must
    // still be deleted. The call does not wait for the service to end.
    ControlService(svc, SERVICE_CONTROL_STOP, status);
    if (!DeleteService(svc)) {
        // Saved before the handle is closed, as closing may change the last error.
        const uint32_t code = GetLastError();
        CloseServiceHandle(svc);
        throw EOSError(code, SysErrorMessage(code));
    }
    CloseServiceHandle(svc);
    if (Service.AfterUninstall) Service.AfterUninstall(&Service);
}

// Failures are caught per service, so the others are still tried and those already done stay as
// they are. If the manager cannot be opened, the exception leaves before any service is tried.
bool TServiceApplication::RegisterServices(bool Install, bool Silent) {
    const SC_HANDLE manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
    if (manager == 0) RaiseLastOSError();
    bool all = true;
    for (const auto& s : FServices) {
        try {
            if (Install)
                InstallService(*s, manager);
            else
                UninstallService(*s, manager);
        } catch (...) {
            all = false;
            if (!Silent)
                MessageBox(Format(Install ? "Service \"%s\" failed to install with error: \"%s\""
                                          : "Service \"%s\" failed to uninstall with error: \"%s\"",
                                  {s->DisplayName(), Message(std::current_exception())}),
                           Title, MB_ICONERROR);
        }
    }
    CloseServiceHandle(manager);
    if (all && !Silent)
        MessageBox(Install ? "Service installed successfully" : "Service uninstalled successfully", Title,
                   MB_ICONINFORMATION);
    return all;
}

// The first argument is the service's name, compared without regard to case; an unknown name
// returns without registering a handler. For a known one the call lasts as long as the service
// runs.
void TServiceApplication::ServiceMain(const std::vector<std::string>& Args) {
    if (Args.empty()) return;
    TService* service = nullptr;
    for (const auto& s : FServices)
        if (SameText(s->Name, Args[0])) service = s.get();
    if (!service) return;
    service->FParams = Args;
    // The handle must be stored before RunService, whose first status report already uses it.
    service->FStatusHandle = RegisterServiceCtrlHandler(service->Name, service->GetServiceController());
    if (service->FStatusHandle == 0)
        service->LogMessage(SysErrorMessage(GetLastError()));
    else
        service->RunService();
}

void TServiceApplication::Run() {
    std::string unused;
    FSilentMode = FindCmdLineSwitchValue("SILENT", unused);
    const bool install = FindCmdLineSwitchValue("INSTALL", unused);
    // When both switches are given, INSTALL wins. Either one ends Run before the dispatcher is
    // started.
    const bool uninstall = !install && FindCmdLineSwitchValue("UNINSTALL", unused);
    if (install || uninstall) {
        RegisterServices(install, FSilentMode);
        return;
    }
    corvane::Application().OnException = [this](const std::exception& e) { LogMessage(e.what()); };
    std::vector<TServiceTableEntry> table;
    for (const auto& s : FServices)
        table.push_back(TServiceTableEntry{s->Name, [this](const std::vector<std::string>& a) { ServiceMain(a); }});
    corvane::Application().Initialize();
    const THWnd window = corvane::Application().Handle();
    TSafeThreadPtr<TServiceStartThread> starter(new TServiceStartThread(std::move(table)));
    // This WM_QUIT ends the message loop below once the dispatcher returns. The handler is set
    // before AfterConstruction so that a dispatcher failing at once cannot end unnoticed and leave
    // the loop running.
    starter->OnTerminate = [window](TObject*) { PostMessage(window, WM_QUIT, 0, 0); };
    starter->AfterConstruction();
    corvane::Application().Run();
    // The result is read only after the thread has finished writing it.
    starter->WaitFor();
    if (starter->Result() != 0) LogMessage(SysErrorMessage(starter->Result()));
}

// Valid only between InitServicesUnit and FiniServicesUnit, as the pointer is not checked.
TServiceApplication& Application() { return *TheApplication; }

// ---- Process routines ----

uint32_t GetServiceProcessId(SC_HANDLE Service) {
    TServiceStatusProcess s;
    // Windows also gives process id 0 for a service that is not running, so a 0 from here does not
    // by itself mean a failure.
    if (!QueryServiceStatusEx(Service, s)) {
        WriteErrorLog("GetServiceProcessId failure, err=" + std::to_string(GetLastError()));
        return 0;
    }
    return s.dwProcessId;
}

bool ServiceReallyStopped(uint32_t ProcessId) {
    EnablePrivilege("SeDebugPrivilege", true);
    const uint32_t h = OpenProcessById(ProcessId);
    if (h == 0) {
        const uint32_t err = GetLastError();
        // Windows answers with this error for an id that no process has, the normal case after a
        // service has ended, so it is not logged.
        if (err != ERROR_INVALID_PARAMETER)
            WriteErrorLog(Format("ServiceReallyStopped - Error opening Process %u, err=%u", {ProcessId, err}));
        return true;
    }
    uint32_t code = 0;
    const bool read = GetProcessIdExitCode(h, code);
    // Read before CloseProcessById, which may change it.
    const uint32_t err = GetLastError();
    CloseProcessById(h);
    if (!read) {
        if (err != ERROR_INVALID_PARAMETER)
            WriteErrorLog(Format("ServiceReallyStopped - Error Getting Process Exit Code %u, err=%u", {ProcessId, err}));
        return true;
    }
    // A process that has not ended reads as STILL_ACTIVE, so an exit code of 0 gives true.
    return code != STILL_ACTIVE;
}

bool KillProcess(uint32_t ProcessId) {
    if (!EnablePrivilege("SeDebugPrivilege", true))
        WriteErrorLog(SafeFormat("kill - Setprivilege failse %d, err=%d", {ProcessId, GetLastError()}));
    const uint32_t h = OpenProcessById(ProcessId);
    if (h == 0) {
        const uint32_t err = GetLastError();
        // No such process is left, so the aim is reached and this counts as success.
        if (err == ERROR_INVALID_PARAMETER) return true;
        WriteErrorLog(SafeFormat("kill - Error opening Process %d, err=%d", {ProcessId, err}));
        return false;
    }
    bool ok = TerminateProcessById(h);
    if (!ok) {
        const uint32_t err = GetLastError();
        WriteErrorLog(SafeFormat("kill - TerminateProcess Failed %d, err=%d", {ProcessId, err}));
        // Windows can deny access to a process that is already ending, so this error gets one more
        // try after half a second; other errors are final.
        if (err == ERROR_ACCESS_DENIED) {
            Sleep(500);
            ok = TerminateProcessById(h);
            if (!ok)
                WriteErrorLog(SafeFormat("kill - TerminateProcess Failed %d, err=%d", {ProcessId, GetLastError()}));
        }
    }
    CloseProcessById(h);
    return ok;
}

void InitServicesUnit() {
    // A repeated call keeps the existing object and its services.
    if (!TheApplication) TheApplication = new TServiceApplication;
}

void FiniServicesUnit() {
    delete TheApplication;
    TheApplication = nullptr;
}

} // namespace corvane::Services
