#pragma once
// The service control manager of this platform: a file-backed registry of
// services (one record per service in the folder named by the environment
// variable CORVANE_SERVICE_DIR, else /var/lib/corvane/services for root and
// ~/.local/share/corvane/services for other users) and the calls of the
// Windows manager over it.
//
// StartService runs the service's program as a process of its own (detached
// from the caller) with the service's name in its environment; the program's
// StartServiceCtrlDispatcher finds it there, runs the service's entry on a
// thread of its own and serves control requests, which ControlService sends
// over a pipe of the run folder and which reach the handler the service
// registered. A service reports its state with SetServiceStatus; a service
// whose process has died reads as stopped (exit code
// ERROR_PROCESS_ABORTED). Records are changed under an flock of the
// registry, so several processes may use it at once.
//
// Left out: access rights (every handle has full access), restarts after a
// failure (the failure actions are kept but nobody acts on them), and the
// shutdown control at system shutdown (ControlService may send it instead).
// Handles are 32-bit values of a table of ours. All routines are
// thread-safe and never throw; failures answer 0 or False and set the last
// error.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using SC_HANDLE = uint32_t;
using SERVICE_STATUS_HANDLE = uint32_t;

constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;

constexpr uint32_t SERVICE_KERNEL_DRIVER = 0x01;
constexpr uint32_t SERVICE_FILE_SYSTEM_DRIVER = 0x02;
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

constexpr uint32_t SERVICE_BOOT_START = 0;
constexpr uint32_t SERVICE_SYSTEM_START = 1;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;
constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;

constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

constexpr uint32_t SERVICE_ACCEPT_STOP = 0x01;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x04;

constexpr uint32_t ERROR_SERVICE_DISABLED = 1058;
constexpr uint32_t ERROR_PROCESS_ABORTED = 1067;
constexpr uint32_t ERROR_SERVICE_NOT_IN_EXE = 1083;

constexpr const char* ServiceRegistryVariable = "CORVANE_SERVICE_DIR";

struct TServiceStatus {
    uint32_t dwServiceType = 0;
    uint32_t dwCurrentState = 0;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

struct TServiceStatusProcess : TServiceStatus {
    uint32_t dwProcessId = 0;
};

struct TServiceConfig {
    std::string ServiceName;
    std::string DisplayName;
    uint32_t ServiceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t StartType = SERVICE_DEMAND_START;
    uint32_t ErrorControl = SERVICE_ERROR_NORMAL;
    // The program's command line, as a process start takes it.
    std::string BinaryPathName;
    std::string LoadOrderGroup;
    uint32_t TagId = 0;
    // Services, and load-order groups prefixed with "+".
    std::vector<std::string> Dependencies;
    std::string ServiceStartName;
    std::string Password;
    std::string Description;
    bool RestartOnFailure = false;
    uint32_t RestartDelayMs = 0;
};

// The registry's folder (OS path); created when missing.
std::string ServiceRegistryFolder();

// 0 with ERROR_ACCESS_DENIED when the registry cannot be used.
SC_HANDLE OpenSCManager(uint32_t Access);
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_MARKED_FOR_DELETE.
SC_HANDLE OpenService(SC_HANDLE Manager, std::string_view Name, uint32_t Access);
// Registers a service (stopped). With WantTag, a tag one above the highest of
// its load-order group is assigned and returned in TagId. ERROR_SERVICE_EXISTS,
// ERROR_INVALID_NAME (empty, "/" or "\", longer than 256).
SC_HANDLE CreateService(SC_HANDLE Manager, const TServiceConfig& Config, bool WantTag = false,
                        uint32_t* TagId = nullptr);
// Removes a stopped service at once; a running one is marked and goes when it stops.
bool DeleteService(SC_HANDLE Service);
bool QueryServiceConfig(SC_HANDLE Service, TServiceConfig& Config);
// SERVICE_NO_CHANGE keeps a value.
bool ChangeServiceConfig(SC_HANDLE Service, uint32_t ServiceType, uint32_t StartType, uint32_t ErrorControl);
bool ChangeServiceDescription(SC_HANDLE Service, std::string_view Description);
bool ChangeServiceFailureActions(SC_HANDLE Service, bool RestartOnFailure, uint32_t RestartDelayMs);
// Starts the service's process; Args reach the service's entry after its
// name. ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, or the error
// of the process start.
bool StartService(SC_HANDLE Service, const std::vector<std::string>& Args);
// Sends a control code (1 to 5, or 128 to 255) to the service's handler and
// answers the state as last reported. ERROR_SERVICE_NOT_ACTIVE (stopped),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (pending), ERROR_INVALID_SERVICE_CONTROL
// (not accepted), ERROR_SERVICE_REQUEST_TIMEOUT (no answer in 30 s).
bool ControlService(SC_HANDLE Service, uint32_t Control, TServiceStatus& Status);
bool QueryServiceStatus(SC_HANDLE Service, TServiceStatus& Status);
bool QueryServiceStatusEx(SC_HANDLE Service, TServiceStatusProcess& Status);
bool CloseServiceHandle(SC_HANDLE Handle);
// Waits until the service's state is State, up to TimeoutMs (INFINITE: no
// limit): True when it is. Wakes on each status report and when the
// service's process ends, as the manager's status-change notices do.
bool WaitForServiceState(SC_HANDLE Service, uint32_t State, uint32_t TimeoutMs);

// ---- The service's process ----

struct TServiceTableEntry {
    std::string ServiceName;
    // The service's entry: its name, then the start arguments.
    std::function<void(const std::vector<std::string>& Args)> ServiceMain;
};
using THandlerFunction = std::function<void(uint32_t Control)>;

// Runs the service that the manager started this process for (its entry in
// Table, names compared without case) and serves its control requests until
// its entry has returned. False with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// in a process that the manager did not start, ERROR_SERVICE_NOT_IN_EXE when
// the table lacks the service.
bool StartServiceCtrlDispatcher(const std::vector<TServiceTableEntry>& Table);
// Inside a service's entry: the handler for its control requests. 0 with
// ERROR_SERVICE_NOT_IN_EXE for a service this process does not run.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(std::string_view ServiceName, THandlerFunction Handler);
bool SetServiceStatus(SERVICE_STATUS_HANDLE Handle, const TServiceStatus& Status);

} // namespace corvane
