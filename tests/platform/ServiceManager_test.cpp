/*
 * Drives a service manager through creating, configuring, starting, controlling and deleting
 * services. Services are made through the fixture's Manager handle and then reached through
 * handles of their own. Those that really run are processes of a peer program which report their
 * state back, so a test waits for a state before it relies on it. Failures show in the return
 * value and in GetLastError, which is set to 0 beforehand so that an old error cannot pass for the
 * expected one.
 */
#include "platform/ServiceManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/ProcessIds.h"
#include "support/RunFolderTest.h"
#include "support/TempFolder.h"

using namespace corvane;
using corvane::testing::TRunFolderTest;
using corvane::testing::TTempFolder;

namespace {

// Gives each test an open manager and a registry in a temporary folder of its own. gtest builds a
// new fixture object for every test, so services made in one are not there in the next. TearDown
// undoes the steps of SetUp in reverse order.
class ServiceManagerTest : public TRunFolderTest {
protected:
    void SetUp() override {
        TRunFolderTest::SetUp();
        ::setenv(ServiceRegistryVariable, (FData.Path() + "/registry").c_str(), 1);
        Manager = OpenSCManager(SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(Manager, 0u);
    }
    void TearDown() override {
        CloseServiceHandle(Manager);
        ::unsetenv(ServiceRegistryVariable);
        TRunFolderTest::TearDown();
    }
    // Leaves all but the name and the command at the defaults of TServiceConfig. Returns 0 on
    // failure with the reason in GetLastError; otherwise the caller holds the handle.
    SC_HANDLE Create(const std::string& Name, const std::string& Command = "/bin/true") {
        TServiceConfig c;
        c.ServiceName = Name;
        c.BinaryPathName = Command;
        return CreateService(Manager, c);
    }
    TTempFolder FData;
    SC_HANDLE Manager = 0;
};

} // namespace

TEST_F(ServiceManagerTest, AServiceIsKeptWithItsWholeConfiguration) {
    TServiceConfig c;
    c.ServiceName = "CorvaneSMTP";
    c.DisplayName = "Corvane SMTP";
    c.ServiceType = SERVICE_WIN32_SHARE_PROCESS | SERVICE_INTERACTIVE_PROCESS;
    c.StartType = SERVICE_AUTO_START;
    c.ErrorControl = SERVICE_ERROR_SEVERE;
    c.BinaryPathName = "\"/opt/corvane/my smtp\" -x";
    c.LoadOrderGroup = "Mail";
    c.Dependencies = {"CorvaneControl", "+Network"};
    c.ServiceStartName = "corvane";
    // The password and the description hold percent signs, an equals sign and line breaks:
    // characters that a line-based store of keys and values would garble if it kept them
    // unescaped.
    c.Password = "p%w=\nd";
    c.Description = "Mail transfer\r\n100% local";
    const SC_HANDLE s = CreateService(Manager, c);
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(ChangeServiceDescription(s, c.Description));
    // The configuration in c does not touch RestartOnFailure, so the true given here is what the
    // query below must show.
    ASSERT_TRUE(ChangeServiceFailureActions(s, true, 0));
    const SC_HANDLE again = OpenService(Manager, "corvanesmtp", SERVICE_ALL_ACCESS);
    ASSERT_NE(again, 0u) << "names ignore case";
    TServiceConfig r;
    ASSERT_TRUE(QueryServiceConfig(again, r));
    EXPECT_EQ(r.ServiceName, c.ServiceName);
    EXPECT_EQ(r.DisplayName, c.DisplayName);
    EXPECT_EQ(r.ServiceType, c.ServiceType);
    EXPECT_EQ(r.StartType, c.StartType);
    EXPECT_EQ(r.ErrorControl, c.ErrorControl);
    EXPECT_EQ(r.BinaryPathName, c.BinaryPathName);
    EXPECT_EQ(r.LoadOrderGroup, c.LoadOrderGroup);
    EXPECT_EQ(r.Dependencies, c.Dependencies);
    EXPECT_EQ(r.ServiceStartName, c.ServiceStartName);
    EXPECT_EQ(r.Password, c.Password);
    EXPECT_EQ(r.Description, c.Description);
    EXPECT_TRUE(r.RestartOnFailure);
    // The change goes in through one handle and is read back through the other, so both must reach
    // the same kept service. SERVICE_NO_CHANGE leaves the type and the error control as they were.
    ASSERT_TRUE(ChangeServiceConfig(again, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE));
    ASSERT_TRUE(QueryServiceConfig(s, r));
    EXPECT_EQ(r.StartType, SERVICE_DISABLED);
    EXPECT_EQ(r.ErrorControl, SERVICE_ERROR_SEVERE);
    SetLastError(0);
    // Start types run from 0 to 4, so 9 is refused.
    EXPECT_FALSE(ChangeServiceConfig(s, SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    TServiceStatusProcess st;
    ASSERT_TRUE(QueryServiceStatusEx(s, st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwProcessId, 0u);
    EXPECT_TRUE(DeleteService(s));
    SetLastError(0);
    EXPECT_EQ(OpenService(Manager, "CorvaneSMTP", SERVICE_ALL_ACCESS), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(QueryServiceConfig(again, r)) << "a handle of a deleted service";
    CloseServiceHandle(s);
    CloseServiceHandle(again);
}

TEST_F(ServiceManagerTest, NamesAreCheckedAndHeldUnique) {
    ASSERT_NE(Create("Corvane IM"), 0u);
    struct {
        std::string Name;
        uint32_t Error;
    } cases[] = {{"CORVANE IM", ERROR_SERVICE_EXISTS},
                 {"", ERROR_INVALID_NAME},
                 {"a/b", ERROR_INVALID_NAME},
                 {"a\\b", ERROR_INVALID_NAME},
                 {std::string(257, 'n'), ERROR_INVALID_NAME}};
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(Create(c.Name), 0u) << c.Name;
        EXPECT_EQ(GetLastError(), c.Error) << c.Name;
    }
    // One byte less than the length refused above: 256 is the longest name accepted.
    EXPECT_NE(Create(std::string(256, 'n')), 0u);
}

TEST_F(ServiceManagerTest, TagsCountUpWithinTheirLoadOrderGroup) {
    struct {
        const char* Name;
        const char* Group;
        uint32_t Tag;
    } cases[] = {{"a", "G1", 1}, {"b", "G1", 2}, {"c", "G2", 1}, {"d", "G1", 3}};
    // Service c is the first of G2 and gets 1, while d goes on at 3 in G1, so a service of another
    // group in between does not disturb the count.
    for (const auto& c : cases) {
        TServiceConfig cfg;
        cfg.ServiceName = c.Name;
        cfg.LoadOrderGroup = c.Group;
        cfg.BinaryPathName = "/bin/true";
        uint32_t tag = 0;
        const SC_HANDLE s = CreateService(Manager, cfg, /*WantTag=*/true, &tag);
        ASSERT_NE(s, 0u);
        EXPECT_EQ(tag, c.Tag) << c.Name;
        CloseServiceHandle(s);
    }
}

TEST_F(ServiceManagerTest, AStoppedOrUnstartableServiceRefusesControlsAndStarts) {
    // Creating a service does not look for its program; the missing file shows only at the start.
    const SC_HANDLE missing = Create("Missing", FData.Path() + "/no-such-program");
    SetLastError(0);
    EXPECT_FALSE(StartService(missing, {}));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    TServiceStatus st;
    SetLastError(0);
    EXPECT_FALSE(ControlService(missing, SERVICE_CONTROL_STOP, st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    const SC_HANDLE disabled = Create("Disabled");
    ChangeServiceConfig(disabled, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE);
    SetLastError(0);
    EXPECT_FALSE(StartService(disabled, {}));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
    // A wait for a state that is not reached gives up after its 20 ms, while one for the present
    // state succeeds.
    EXPECT_FALSE(WaitForServiceState(disabled, SERVICE_RUNNING, 20));
    EXPECT_TRUE(WaitForServiceState(disabled, SERVICE_STOPPED, 20));
    CloseServiceHandle(missing);
    CloseServiceHandle(disabled);
    EXPECT_FALSE(CloseServiceHandle(missing));
}

TEST_F(ServiceManagerTest, OnlyAProcessTheManagerStartedIsAService) {
    SetLastError(0);
    // The test program was not started by the manager, so the dispatcher has nothing to connect to
    // and returns at once instead of serving. Without it, no control handler can be registered and
    // no status reported.
    EXPECT_FALSE(StartServiceCtrlDispatcher({{"CorvaneSMTP", [](const std::vector<std::string>&) {}}}));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    SetLastError(0);
    EXPECT_EQ(RegisterServiceCtrlHandler("CorvaneSMTP", [](uint32_t) {}), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
    EXPECT_FALSE(SetServiceStatus(1, TServiceStatus()));
}

TEST_F(ServiceManagerTest, AStartedServiceRunsInItsOwnProcessAndStopsOnRequest) {
    const SC_HANDLE s = Create("PeerService", std::string(CORVANE_PLATFORM_PEER) + " service");
    ASSERT_TRUE(StartService(s, {"one", "two words"}));
    // A successful StartService does not yet mean that the service runs, so its own report is
    // awaited. The minute is an upper limit, not a delay.
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_RUNNING, 60000));
    TServiceStatusProcess st;
    ASSERT_TRUE(QueryServiceStatusEx(s, st));
    EXPECT_EQ(st.dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_NE(st.dwProcessId, 0u);
    SetLastError(0);
    EXPECT_FALSE(StartService(s, {}));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    TServiceStatus ctl;
    SetLastError(0);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, ctl)) << "pausing is not accepted";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    // A running service is only marked for deletion; it goes when it stops.
    ASSERT_TRUE(DeleteService(s));
    SetLastError(0);
    EXPECT_EQ(OpenService(Manager, "PeerService", SERVICE_ALL_ACCESS), 0u);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // The mark for deletion blocks opening by name, but a handle opened earlier keeps working, so
    // the service can still be stopped.
    EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, ctl));
    SetLastError(0);
    EXPECT_FALSE(WaitForServiceState(s, SERVICE_STOPPED, 60000)) << "its stop report removed it";
    // The error tells the expected removal from a mere timeout, which would make the wait return
    // false as well.
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(s);
}

TEST_F(ServiceManagerTest, StartArgumentsReachTheServicesEntry) {
    const SC_HANDLE s = Create("PeerService", std::string(CORVANE_PLATFORM_PEER) + " service");
    ASSERT_TRUE(StartService(s, {"one", "two words", "", "100%"}));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_RUNNING, 60000));
    TServiceStatus ctl;
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, ctl));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_STOPPED, 60000));
    TServiceStatusProcess st;
    ASSERT_TRUE(QueryServiceStatusEx(s, st));
    // The peer's exit code: its arguments' total length (name included).
    EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
    // The lengths are 11 + 3 + 9 + 0 + 4 = 27, which makes 2705. The Win32 code only says that the
    // service has a code of its own, and this field holds it.
    EXPECT_EQ(st.dwServiceSpecificExitCode, std::string("PeerService" "one" "two words" "" "100%").size() * 100 + 5);
    CloseServiceHandle(s);
}

// The stop report can reach the manager before the service's entry has
// returned; its process must end even when the run folder, and with it the
// path of its control pipe, is gone by then.
TEST_F(ServiceManagerTest, AServiceEndsWhenItsControlPipePathWentBeforeItsEntryReturned) {
    // The peer gets the path of this file as an argument. The test removes the file only after it
    // has emptied the run folder, which fixes the order of the two events.
    const std::string gate = FData.Path() + "/gate";
    std::ofstream(gate) << "x";
    const SC_HANDLE s = Create("PeerService", std::string(CORVANE_PLATFORM_PEER) + " service");
    ASSERT_TRUE(StartService(s, {"outlive", gate}));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_RUNNING, 60000));
    TServiceStatusProcess st;
    ASSERT_TRUE(QueryServiceStatusEx(s, st));
    // Opened while the service runs, because the id of a process that has ended and been reaped
    // opens nothing.
    const uint32_t process = OpenProcessById(st.dwProcessId);
    ASSERT_NE(process, 0u);
    TServiceStatus ctl;
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, ctl));
    ASSERT_TRUE(WaitForServiceState(s, SERVICE_STOPPED, 60000));
    for (const auto& e : std::filesystem::directory_iterator(RunDir())) std::filesystem::remove_all(e.path());
    std::filesystem::remove(gate);
    uint32_t code = STILL_ACTIVE;
    // Looks every 10 ms, at most 3000 times, so a process that hangs fails the test after about 30
    // seconds.
    for (int i = 0; i < 3000 && GetProcessIdExitCode(process, code) && code == STILL_ACTIVE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(code, STILL_ACTIVE) << "the service's process still runs";
    // A process that failed to end is killed here, so that it does not outlive the test.
    if (code == STILL_ACTIVE) TerminateProcessById(process);
    CloseProcessById(process);
    CloseServiceHandle(s);
}
