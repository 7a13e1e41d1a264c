#include "runtime/Services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/LogHooks.h"
#include "platform/LastError.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "platform/ServiceManager.h"
#include "runtime/ServiceCommands.h"
#include "support/ChildProcess.h"
#include "support/FileWatch.h"
#include "support/RunFolderTest.h"
#include "support/TempFolder.h"

using namespace corvane;
using corvane::testing::AwaitFileText;
using corvane::testing::CountOf;
using corvane::testing::ReadWholeFile;
using corvane::testing::TChildProcess;
using corvane::testing::TRunFolderTest;
using corvane::testing::TTempFolder;

namespace {

constexpr uint32_t Patience = 60000;

// A run folder, a service registry and an event log of the test's own; the
// test services are named in CORVANE_TEST_SERVICES. Services still running
// at the end are killed.
class ServiceHostTest : public TRunFolderTest {
protected:
    void SetUp() override {
        TRunFolderTest::SetUp();
        ::setenv("CORVANE_SERVICE_DIR", (FData.Path() + "/services").c_str(), 1);
        EventLog = FData.Path() + "/events.log";
        ::setenv("CORVANE_EVENT_LOG", EventLog.c_str(), 1);
        Services("CorvaneSMTP");
        Manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(Manager, 0u);
    }
    void TearDown() override {
        for (const char* name : {"CorvaneSMTP", "CorvanePOP3"}) {
            const SC_HANDLE s = OpenService(Manager, name, SERVICE_ALL_ACCESS);
            if (!s) continue;
            TServiceStatusProcess st;
            if (QueryServiceStatusEx(s, st) && st.dwProcessId) Services::KillProcess(st.dwProcessId);
            WaitForServiceState(s, SERVICE_STOPPED, Patience);
            CloseServiceHandle(s);
        }
        CloseServiceHandle(Manager);
        for (const char* v : {"CORVANE_SERVICE_DIR", "CORVANE_EVENT_LOG", "CORVANE_TEST_SERVICES"}) ::unsetenv(v);
        TRunFolderTest::TearDown();
    }
    static void Services(const char* Names) { ::setenv("CORVANE_TEST_SERVICES", Names, 1); }

    // Runs the host with Args to its end: its output lines and exit code.
    static std::vector<std::string> RunHost(const std::vector<std::string>& Args, int* ExitCode = nullptr) {
        TChildProcess host;
        EXPECT_TRUE(host.Start(CORVANE_RUNTIME_PEER, Args));
        host.CloseInput();
        std::vector<std::string> lines;
        for (std::string l = host.ReadLine(); !l.empty(); l = host.ReadLine()) lines.push_back(l);
        const int rc = host.Wait();
        if (ExitCode) *ExitCode = rc;
        return lines;
    }

    SC_HANDLE Open(const char* Name) {
        const SC_HANDLE s = OpenService(Manager, Name, SERVICE_ALL_ACCESS);
        EXPECT_NE(s, 0u) << Name;
        return s;
    }
    uint32_t State(SC_HANDLE s) {
        TServiceStatus st;
        return QueryServiceStatus(s, st) ? st.dwCurrentState : 0;
    }
    // Sends a control code and answers the manager's verdict.
    bool Control(SC_HANDLE s, uint32_t Code) {
        TServiceStatus st;
        return ControlService(s, Code, st);
    }
    bool Logged(const std::string& Text, int Count = 1) { return AwaitFileText(EventLog, Text, Count); }

    TTempFolder FData;
    std::string EventLog;
    SC_HANDLE Manager = 0;
};

} // namespace

TEST_F(ServiceHostTest, InstallRegistersEveryServiceAndUninstallRemovesThem) {
    Services("CorvaneSMTP,CorvanePOP3");
    int rc = -1;
    EXPECT_EQ(RunHost({"/INSTALL"}, &rc), std::vector<std::string>{"Runtime peer: Service installed successfully"});
    EXPECT_EQ(rc, 0);
    for (const char* name : {"CorvaneSMTP", "CorvanePOP3"}) {
        const SC_HANDLE s = Open(name);
        TServiceConfig c;
        ASSERT_TRUE(QueryServiceConfig(s, c));
        EXPECT_EQ(c.ServiceName, name);
        EXPECT_EQ(c.DisplayName, name) << "no display name: the component's name";
        EXPECT_EQ(c.ServiceType, SERVICE_WIN32_SHARE_PROCESS) << "two services share the process";
        EXPECT_EQ(c.StartType, SERVICE_AUTO_START);
        EXPECT_EQ(c.ErrorControl, SERVICE_ERROR_NORMAL);
        EXPECT_EQ(c.Description, "A service of the runtime's tests");
        EXPECT_TRUE(c.RestartOnFailure);
        EXPECT_EQ(ToOsPath(c.BinaryPathName), CORVANE_RUNTIME_PEER);
        EXPECT_EQ(State(s), SERVICE_STOPPED);
        CloseServiceHandle(s);
    }
    EXPECT_EQ(RunHost({"-uninstall", "-silent"}, &rc), std::vector<std::string>{});
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(ServiceExists("CorvaneSMTP"));
    EXPECT_FALSE(ServiceExists("CorvanePOP3"));
}

TEST_F(ServiceHostTest, AFailingInstallIsReportedAndTheOthersStillInstall) {
    Services("CorvaneSMTP,CorvanePOP3");
    TServiceConfig taken;
    taken.ServiceName = "CorvaneSMTP";
    taken.BinaryPathName = "/bin/true";
    CloseServiceHandle(CreateService(Manager, taken));
    EXPECT_EQ(RunHost({"/INSTALL"}),
              std::vector<std::string>{"Runtime peer: Service \"CorvaneSMTP\" failed to install with error: "
                                       "\"The specified service already exists.\""});
    EXPECT_TRUE(ServiceExists("CorvanePOP3"));
    // Silent: the same outcome without a word.
    EXPECT_EQ(RunHost({"/UNINSTALL", "/SILENT"}), std::vector<std::string>{});
    CloseServiceHandle(CreateService(Manager, taken));
    EXPECT_EQ(RunHost({"/INSTALL", "/SILENT"}), std::vector<std::string>{});
    EXPECT_TRUE(ServiceExists("CorvanePOP3"));
    TServiceConfig c;
    const SC_HANDLE s = Open("CorvaneSMTP");
    QueryServiceConfig(s, c);
    EXPECT_EQ(c.BinaryPathName, "/bin/true") << "the service that was there is untouched";
    CloseServiceHandle(s);
}

TEST_F(ServiceHostTest, AServiceStartsServesItsPipeFollowsItsControlCodesAndStops) {
    RunHost({"/INSTALL", "/SILENT"});
    const SC_HANDLE s = Open("CorvaneSMTP");
    ASSERT_TRUE(StartService(s, {"alpha", "beta"}));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_RUNNING, Patience));
    ASSERT_TRUE(Logged("CorvaneSMTP|1|0|0|started"));
    TServiceStatusProcess st;
    ASSERT_TRUE(QueryServiceStatusEx(s, st));
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE);
    EXPECT_NE(st.dwProcessId, 0u);
    EXPECT_NE(st.dwProcessId, static_cast<uint32_t>(::getpid()));
    EXPECT_TRUE(IsServiceInState(stSMTP, SERVICE_RUNNING));

    // The two processes talk over the service's pipe.
    std::string reply;
    EXPECT_TRUE(CallServicePipe(stSMTP, cmdControlCall, reply, {"SMSHTTP", "to=1"}, nullptr, 5000, nullptr, false));
    EXPECT_EQ(reply, "4112|SMSHTTP|to=1||||||");

    // Pause and continue.
    EXPECT_TRUE(Control(s, SERVICE_CONTROL_PAUSE));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_PAUSED, Patience));
    EXPECT_TRUE(Control(s, SERVICE_CONTROL_CONTINUE));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_RUNNING, Patience));

    // A stop that OnStop refuses leaves the service running.
    EXPECT_TRUE(Control(s, 201));
    ASSERT_TRUE(Logged("custom 201"));
    EXPECT_TRUE(Control(s, SERVICE_CONTROL_STOP));
    ASSERT_TRUE(Logged("stop refused"));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_RUNNING, Patience));
    EXPECT_TRUE(CallServicePipe(stSMTP, cmdInvalidate, reply, {"invalidate", "a.dat"}, nullptr, 5000, nullptr, false));
    EXPECT_EQ(reply, "1") << "still serving";

    // A pause that raises is logged with its action, and the status is restored.
    EXPECT_TRUE(Control(s, 203));
    ASSERT_TRUE(Logged("custom 203"));
    EXPECT_TRUE(Control(s, SERVICE_CONTROL_PAUSE));
    ASSERT_TRUE(Logged("CorvaneSMTP|1|0|0|Service failed on pause: the pause went wrong"));
    EXPECT_EQ(State(s), SERVICE_RUNNING);

    // A custom code whose handler raises.
    EXPECT_TRUE(Control(s, 200));
    ASSERT_TRUE(Logged("CorvaneSMTP|1|0|0|Service failed in custom message(200): custom code refused"));
    EXPECT_EQ(State(s), SERVICE_RUNNING);

    // Interrogate reports again; codes the manager does not know are refused.
    EXPECT_TRUE(Control(s, SERVICE_CONTROL_INTERROGATE));
    SetLastError(0);
    EXPECT_FALSE(Control(s, 77));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The real stop.
    EXPECT_TRUE(Control(s, 202));
    ASSERT_TRUE(Logged("custom 202"));
    EXPECT_TRUE(Control(s, SERVICE_CONTROL_STOP));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_STOPPED, Patience));
    ASSERT_TRUE(QueryServiceStatusEx(s, st));
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    EXPECT_FALSE(IsServiceInState(stSMTP, SERVICE_RUNNING));
    SetLastError(0);
    EXPECT_FALSE(Control(s, SERVICE_CONTROL_STOP));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // Stopped, the service no longer serves its pipe.
    EXPECT_FALSE(CallServicePipe(stSMTP, cmdControlCall, reply, {"x"}, nullptr, 100, nullptr, false));
    CloseServiceHandle(s);
}

TEST_F(ServiceHostTest, AKilledServiceReadsAsStoppedAndItsProcessAsEnded) {
    RunHost({"/INSTALL", "/SILENT"});
    const SC_HANDLE s = Open("CorvaneSMTP");
    ASSERT_TRUE(StartService(s, {}));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_RUNNING, Patience));
    const uint32_t pid = Services::GetServiceProcessId(s);
    ASSERT_NE(pid, 0u);
    EXPECT_FALSE(Services::ServiceReallyStopped(pid));
    SetLastError(0);
    EXPECT_FALSE(StartService(s, {}));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_TRUE(Services::KillProcess(pid));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_STOPPED, Patience));
    TServiceStatusProcess st;
    ASSERT_TRUE(QueryServiceStatusEx(s, st));
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(st.dwProcessId, 0u);
    EXPECT_TRUE(Services::ServiceReallyStopped(pid));
    // It starts again after its death.
    ASSERT_TRUE(StartService(s, {}));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_RUNNING, Patience));
    CloseServiceHandle(s);
}

TEST_F(ServiceHostTest, TheForegroundHostServesItsPipeUntilItsWindowIsClosed) {
    TChildProcess host;
    ASSERT_TRUE(host.Start(CORVANE_RUNTIME_PEER, {"-nodaemon"}));
    ASSERT_EQ(host.ReadLine(), "ready");
    // Not a service the manager knows: its window tells that it runs.
    EXPECT_FALSE(ServiceExists("CorvaneSMTP"));
    EXPECT_NE(FindServiceWindow(stSMTP), 0u);
    EXPECT_TRUE(IsServiceInState(stSMTP, SERVICE_RUNNING));
    EXPECT_EQ(SendServiceWindowMessage(stSMTP, WM_USER + 5, 40, 2), 42);
    EXPECT_TRUE(PostServiceMessage(stSMTP, WM_CLOSE, 0, 0));
    EXPECT_EQ(host.ReadLine(), "posted 16 0 0");
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_EQ(FindServiceWindow(stSMTP), 0u);
    EXPECT_FALSE(PostServiceMessage(stSMTP, WM_CLOSE, 0, 0));
    EXPECT_EQ(SendServiceWindowMessage(stSMTP, WM_USER, 1, 1), 0);
}

TEST_F(ServiceHostTest, AHostNotStartedByTheManagerSaysSoAndEnds) {
    int rc = -1;
    RunHost({}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Logged("|1|0|0|The service process could not connect to the service controller."));
}

TEST(ProcessRoutines, AProcessThatIsGoneIsStoppedAndNeedsNoKilling) {
    std::vector<std::string> errors;
    static std::vector<std::string>* sink;
    sink = &errors;
    SetErrorLogHook([](const char* t) {
        sink->push_back(t);
        return true;
    });
    TChildProcess gone;
    ASSERT_TRUE(gone.Start(CORVANE_RUNTIME_PEER, {"wait"}));
    ASSERT_EQ(gone.ReadLine(), "waiting");
    const uint32_t pid = static_cast<uint32_t>(gone.Pid());
    EXPECT_FALSE(Services::ServiceReallyStopped(pid));
    gone.CloseInput();
    gone.Wait();
    EXPECT_TRUE(Services::ServiceReallyStopped(pid));
    EXPECT_TRUE(Services::KillProcess(pid));
    SetErrorLogHook(nullptr);
    EXPECT_EQ(errors, std::vector<std::string>{}) << "a missing process is not an error";
}

TEST(ProcessRoutines, ARefusedKillIsTriedTwiceAndLoggedEachTime) {
    // The killer runs as an unprivileged user: as root the tests give it a
    // victim of root's, otherwise the first process of the system.
    TChildProcess victim;
    pid_t target = 1;
    if (::geteuid() == 0) {
        ASSERT_TRUE(victim.Start(CORVANE_RUNTIME_PEER, {"wait"}));
        ASSERT_EQ(victim.ReadLine(), "waiting");
        target = victim.Pid();
    }
    TChildProcess killer;
    ASSERT_TRUE(killer.Start(CORVANE_RUNTIME_PEER, {"kill", std::to_string(target)}));
    const std::string failed = "error: kill - TerminateProcess Failed " + std::to_string(target) + ", err=5";
    EXPECT_EQ(killer.ReadLine(), failed);
    EXPECT_EQ(killer.ReadLine(), failed);
    EXPECT_EQ(killer.ReadLine(), "refused");
    EXPECT_EQ(killer.Wait(), 0);
    EXPECT_FALSE(Services::ServiceReallyStopped(static_cast<uint32_t>(target))) << "it still runs";
}
