/*
 * Checks process ids and the handles opened from them against real children: a forked copy of the
 * test, cat, a shell and true. A handle can be asked for an exit code, can end its process and is
 * closed once. TChildProcess starts the child and its Wait reaps it, so queries about an ended
 * child must come before Wait.
 */
#include "platform/ProcessIds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/LastError.h"
#include "platform/Process.h"
#include "support/ChildProcess.h"

using namespace corvane;
using corvane::testing::TChildProcess;

TEST(ProcessIds, TheProcessIdIsTheSystemsAlsoInAForkedChild) {
    EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(GetCurrentProcessId(), static_cast<uint32_t>(::getpid()));  // once kept
    const pid_t pid = ::fork();
    // The id was kept before the fork, so a stale copy would show here. The child leaves by _exit,
    // as returning would run the remaining tests a second time, and its answer travels back as
    // status 0 or 1.
    if (pid == 0) ::_exit(GetCurrentProcessId() == static_cast<uint32_t>(::getpid()) ? 0 : 1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessIds, AnOpenedProcessRunsUntilItIsEnded) {
    TChildProcess child;
    ASSERT_TRUE(child.Start("/bin/cat", {}));
    const uint32_t h = OpenProcessById(static_cast<uint32_t>(child.Pid()));
    ASSERT_NE(h, 0u);
    uint32_t code = 0;
    ASSERT_TRUE(GetProcessIdExitCode(h, code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_TRUE(TerminateProcessById(h));
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    ASSERT_TRUE(GetProcessIdExitCode(h, code));
    EXPECT_NE(code, STILL_ACTIVE);
    EXPECT_TRUE(TerminateProcessById(h)) << "ending an ended process succeeds";
    EXPECT_TRUE(CloseProcessById(h));
    EXPECT_FALSE(GetProcessIdExitCode(h, code));
    EXPECT_FALSE(CloseProcessById(h));
}

TEST(ProcessIds, AnEndedChildShowsItsExitCodeUntilReaped) {
    TChildProcess child;
    ASSERT_TRUE(child.Start("/bin/sh", {"-c", "read x; exit 3"}));
    const uint32_t h = OpenProcessById(static_cast<uint32_t>(child.Pid()));
    ASSERT_NE(h, 0u);
    // Ends the shell's read, so that it goes on to exit 3.
    child.CloseInput();
    // Waits for the end without reaping it.
    siginfo_t info;
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.Pid()), &info, WEXITED | WNOWAIT), 0);
    uint32_t code = 0;
    ASSERT_TRUE(GetProcessIdExitCode(h, code));
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(child.Wait(), 3);
    CloseProcessById(h);
}

TEST(ProcessIds, NoSuchProcessIsAnInvalidParameter) {
    TChildProcess child;
    ASSERT_TRUE(child.Start("/bin/true", {}));
    const pid_t pid = child.Pid();
    child.Wait();
    // A reaped id, zero, and a number above the highest id Linux gives out.
    for (uint32_t id : {static_cast<uint32_t>(pid), 0u, 0x7FFFFFF0u}) {
        SetLastError(0);
        EXPECT_EQ(OpenProcessById(id), 0u) << id;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << id;
    }
}
