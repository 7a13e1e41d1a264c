/*
 * Exercises command line splitting, program lookup, process handles and anonymous pipes with real
 * programs. A successful start fills a TProcessInformation with a process and a thread handle,
 * which are closed separately; waits and exit codes go through the process handle. Where a program
 * must stay alive for a while, it reads from a fifo until the test writes to it, so the order of
 * events does not rest on sleeps.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TempFolder.h"
#include "support/Waiting.h"

using namespace corvane;

namespace {

// 'Z' for a zombie, 0 when the process is gone, else its state letter.
char ProcessState(uint32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    // The program name in parentheses may itself hold a ')', so the last one counts. In "7 (a) b)
    // S 1" it stands at offset 7, and the state letter S at 9.
    size_t p = line.rfind(')');
    return p != std::string::npos && p + 2 < line.size() ? line[p + 2] : '?';
}

// Runs each of its tests with process descriptors enabled (false) and disabled (true). The switch
// belongs to no handle, so TearDown sets it back for the tests that follow.
struct DescriptorMode : ::testing::TestWithParam<bool> {
    void SetUp() override { SetProcessDescriptorsDisabled(GetParam()); }
    void TearDown() override { SetProcessDescriptorsDisabled(false); }
};

} // namespace

TEST(SplitCommandLine, SplitsLikeTheWindowsRuntime) {
    struct Case {
        const char* Line;
        std::vector<std::string> Args;
    };
    // Quotes group text and vanish, even inside a word: a"b c"d is the one argument ab cd. An
    // empty pair yields no argument, an open quote runs to the end of the line, and backslashes
    // and bytes above 127 pass unchanged.
    const Case cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"  prog\t a\r\n b  ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" -p", {"C:\\Program Files\\x.exe", "-p"}},
        {"prog \"\" a", {"prog", "a"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"open to the end", {"prog", "open to the end"}},
        {"prog \"\"\"\" x", {"prog", "x"}},
        {"", {}},
        {"   ", {}},
        {"prog \xE9t\xE9", {"prog", "\xE9t\xE9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.Line), c.Args) << c.Line;
}

TEST(ProcessArguments, StartsWithTheProgram) {
    auto args = ProcessArguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("test_platform"), std::string::npos);
}

TEST_P(DescriptorMode, WaitTimesOutThenSeesTheEndAndTheExitCode) {
    // The program runs until the test writes to its pipe.
    corvane::testing::TTempFolder dir;
    const std::string fifo = dir.Path() + "/go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TProcessInformation pi;
    // Opening the fifo for reading blocks the shell until a writer comes, so the process is still
    // running during the checks before the write. The quotes keep the whole script one argument
    // for -c.
    ASSERT_TRUE(CreateProcessFromCommandLine("/bin/sh -c \"read x < " + fifo + "; exit 5\"", {}, pi));
    EXPECT_NE(pi.hProcess, pi.hThread);
    EXPECT_GT(pi.dwProcessId, 0u);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForProcess(pi.hProcess, 20), WAIT_TIMEOUT);
    // Opening for writing blocks in turn until the shell has its end open, so the line cannot come
    // too early. It completes the read, and the shell goes on to exit 5.
    std::ofstream(fifo) << "go\n";
    EXPECT_EQ(WaitForProcess(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, code));
    EXPECT_EQ(code, 5u);
    // A zombie would still have its entry in /proc and give 'Z'; 0 means that the child has been
    // collected.
    EXPECT_EQ(ProcessState(pi.dwProcessId), 0) << "reaped after the wait";
    EXPECT_TRUE(CloseProcessHandle(pi.hThread));
    EXPECT_TRUE(CloseProcessHandle(pi.hProcess));
    EXPECT_FALSE(CloseProcessHandle(pi.hProcess));
}

TEST_P(DescriptorMode, TerminateEndsTheProcessWithTheGivenCode) {
    TProcessInformation pi;
    ASSERT_TRUE(CreateProcessFromCommandLine("sleep 30", {}, pi));
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 9));
    uint32_t code = 0;
    // No wait stands in between: the code must be readable as soon as TerminateProcess returns. It
    // is the 9 asked for, not the 128 plus signal form of other signal deaths.
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, code));
    EXPECT_EQ(code, 9u);
    // Ended already: the code stays.
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 1));
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, code));
    EXPECT_EQ(code, 9u);
    CloseProcessHandle(pi.hProcess);
    CloseProcessHandle(pi.hThread);
}

INSTANTIATE_TEST_SUITE_P(Process, DescriptorMode, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polling" : "Pidfd"; });

TEST(Process, ASignalDeathReports128PlusTheSignal) {
    TProcessInformation pi;
    // $$ is the shell's own id, so it kills itself with SIGTERM (15) and the code is 143.
    ASSERT_TRUE(CreateProcessFromCommandLine("/bin/sh -c \"kill -TERM $$\"", {}, pi));
    ASSERT_EQ(WaitForProcess(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, code));
    EXPECT_EQ(code, 128u + SIGTERM);
    CloseProcessHandle(pi.hProcess);
    CloseProcessHandle(pi.hThread);
}

TEST(Process, ClosedRunningProcessIsReapedWhenItEnds) {
    corvane::testing::TTempFolder dir;
    const std::string fifo = dir.Path() + "/go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TProcessInformation pi;
    ASSERT_TRUE(CreateProcessFromCommandLine("/bin/sh -c \"read x < " + fifo + "\"", {}, pi));
    uint32_t pid = pi.dwProcessId;
    CloseProcessHandle(pi.hThread);
    CloseProcessHandle(pi.hProcess);
    // Must be checked before the write below, while the shell is still held at the fifo: closing
    // both handles must not end the process.
    EXPECT_NE(ProcessState(pid), 0) << "still running when its handles went";
    std::ofstream(fifo) << "go\n";
    // Nothing announces the reaping: a zombie left behind ends the test at its time limit.
    corvane::testing::WaitUntil([&] { return ProcessState(pid) == 0; });
}

TEST(Process, ProgramLookup) {
    struct Case {
        const char* Line;
        bool Starts;
    };
    const Case cases[] = {
        {"true", true},                      // searched in PATH
        {"true.exe", true},                  // ".exe" dropped when absent
        {"/Bin/True", true},                 // letter case resolved like Windows
        {"\\bin\\true", true},               // inside path separators
        {"no-such-program-here", false},
        {"/no/such/folder/prog", false},
        {"/etc/passwd", false},              // not executable
        {"/tmp", false},                     // a folder
        {"", false},
    };
    for (const auto& c : cases) {
        TProcessInformation pi;
        int32_t err = 0;
        bool ok = CreateProcessFromCommandLine(c.Line, {}, pi, &err);
        EXPECT_EQ(ok, c.Starts) << c.Line;
        if (ok) {
            EXPECT_EQ(WaitForProcess(pi.hProcess, INFINITE), WAIT_OBJECT_0);
            CloseProcessHandle(pi.hProcess);
            CloseProcessHandle(pi.hThread);
        } else {
            EXPECT_NE(err, 0) << c.Line;
            // A failed start leaves the handle at 0, so there is nothing to wait for or close.
            EXPECT_EQ(pi.hProcess, 0u);
        }
    }
}

TEST(Process, AnEmptyPathEntryIsTheCurrentFolder) {
    char tmpl[] = "/tmp/cvpath.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        std::ofstream(dir + "/cvprog") << "#!/bin/sh\nexit 0\n";
    }
    chmod((dir + "/cvprog").c_str(), 0755);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    char oldCwd[4096];
    ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // A colon at the end, at the start or doubled makes an empty entry, which stands for the
    // current folder. The last path has none, so cvprog is not found there although it lies in the
    // current folder.
    for (const char* path : {"/no/such/dir:", ":/no/such/dir", "/no/such/dir::/no/such/dir2", "/no/such/dir"}) {
        setenv("PATH", path, 1);
        TProcessInformation pi;
        const bool ok = CreateProcessFromCommandLine("cvprog", {}, pi);
        EXPECT_EQ(ok, std::string(path) != "/no/such/dir") << path;
        if (ok) {
            WaitForProcess(pi.hProcess, INFINITE);
            CloseProcessHandle(pi.hProcess);
            CloseProcessHandle(pi.hThread);
        }
    }
    // The search path and the current folder belong to the whole test program, so both are put
    // back for later tests.
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(chdir(oldCwd), 0);
    unlink((dir + "/cvprog").c_str());
    rmdir(dir.c_str());
}

TEST(Process, StartFolderMustBeUsable) {
    TProcessStart start;
    // The program itself can be found, so only the folder can make the start fail.
    start.WorkFolder = "/no/such/folder";
    TProcessInformation pi;
    EXPECT_FALSE(CreateProcessFromCommandLine("true", start, pi));
}

TEST(Process, UnknownHandles) {
    uint32_t code = 0;
    EXPECT_EQ(WaitForProcess(0, 10), WAIT_FAILED);
    EXPECT_FALSE(GetExitCodeProcess(12345, code));
    EXPECT_FALSE(TerminateProcess(12345, 0));
    EXPECT_FALSE(CloseProcessHandle(0));
}

TEST(Pipe, ReportsWaitingBytesAndTheWritersEnd) {
    int32_t r = -1, w = -1;
    ASSERT_TRUE(CreateAnonymousPipe(r, w));
    EXPECT_EQ(PipeBytesAvailable(r), 0);
    // The write end is open and the pipe empty, so the wait runs out its 10 ms.
    EXPECT_FALSE(PipeWaitReadable(r, 10));
    ASSERT_EQ(write(w, "abc", 3), 3);
    EXPECT_EQ(PipeBytesAvailable(r), 3);
    EXPECT_TRUE(PipeWaitReadable(r, 0));
    char buf[8];
    EXPECT_EQ(PipeRead(r, buf, sizeof buf), 3);
    PipeClose(w);
    // With the writer gone, an empty pipe counts as readable: the reader is woken and gets 0 from
    // PipeRead, which marks the end of the stream.
    EXPECT_TRUE(PipeWaitReadable(r, 1000));
    EXPECT_EQ(PipeRead(r, buf, sizeof buf), 0);
    PipeClose(r);
    // -1 tells a closed pipe from an open one with nothing in it, which gives 0.
    EXPECT_EQ(PipeBytesAvailable(r), -1);
}
