#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "lib/ProcessUnit.h"
#include "platform/Logon.h"
#include "platform/Privileges.h"
#include "platform/Ticks.h"

using namespace corvane;

namespace {

// 0 when the process is gone, 'Z' for a zombie, else its state letter.
char ProcessState(uint32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return 0;
    size_t p = line.rfind(')');
    return p != std::string::npos && p + 2 < line.size() ? line[p + 2] : '?';
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

struct TempDir {
    std::string Path;
    TempDir() {
        char tmpl[] = "/tmp/cvproc.XXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + Path).c_str()); }
};

struct CountingObserver : TProcessLaunchObserver {
    int Calls = 0;
    TProcessInformation Last;
    void ProcessLaunched(const TProcessInformation& Info) override {
        ++Calls;
        Last = Info;
    }
};

} // namespace

TEST(RunProcess, WaitsAndReadsTheExitCode) {
    int32_t code = 99;
    EXPECT_TRUE(RunProcess("/bin/sh -c \"exit 7\"", code));
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(RunProcess("true", code, 0, INFINITE));
    EXPECT_EQ(code, 0);
}

TEST(RunProcess, TimeOutEndsTheProcessAndLeavesMinusOne) {
    int32_t code = 0;
    TProcessInformation pi;
    EXPECT_TRUE(RunProcess("sleep 30", code, 0, 10, false, false, &pi));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(ProcessState(pi.dwProcessId), 0) << "ended and reaped";
}

TEST(RunProcess, NoWaitReturnsFalseAtOnceAndHandsOverTheHandles) {
    // The program runs until the test writes to its pipe, so a call that
    // waited for it would never return.
    TempDir dir;
    const std::string fifo = dir.Path + "/go";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int32_t code = 0;
    TProcessInformation pi;
    EXPECT_FALSE(RunProcess("/bin/sh -c \"read x < " + fifo + "; exit 4\"", code, 0, INFINITE, true, false, &pi));
    EXPECT_EQ(code, -1);
    ASSERT_NE(pi.hProcess, 0u);
    uint32_t exit = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, exit));
    EXPECT_EQ(exit, STILL_ACTIVE);
    std::ofstream(fifo) << "go\n";
    EXPECT_EQ(WaitForProcess(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, exit));
    EXPECT_EQ(exit, 4u);
    EXPECT_TRUE(CloseProcessHandle(pi.hProcess));
    EXPECT_TRUE(CloseProcessHandle(pi.hThread));
}

TEST(RunProcess, FailuresGiveFalseAndMinusOne) {
    TempDir dir;
    struct Case {
        std::string Line;
        std::string Folder;
    };
    const Case cases[] = {
        {"no-such-program-anywhere", ""},
        {"true", dir.Path + "/missing"},
        {"", ""},
    };
    for (const auto& c : cases) {
        int32_t code = 5;
        TProcessInformation pi;
        EXPECT_FALSE(RunProcess(c.Line, code, 0, INFINITE, false, false, &pi, c.Folder, true)) << c.Line;
        EXPECT_EQ(code, -1);
        EXPECT_EQ(pi.hProcess, 0u);
    }
}

TEST(RunProcess, LaunchHookOnlyWhenAsked) {
    CountingObserver obs;
    ProcessLaunchHook = &obs;
    int32_t code;
    TProcessInformation pi;
    RunProcess("true", code, 0, INFINITE, false, false, &pi);
    EXPECT_EQ(obs.Calls, 0);
    RunProcess("true", code, 0, INFINITE, false, true, &pi);
    EXPECT_EQ(obs.Calls, 1);
    EXPECT_EQ(obs.Last.dwProcessId, pi.dwProcessId);
    RunProcess("no-such-program-anywhere", code, 0, INFINITE, false, true);
    EXPECT_EQ(obs.Calls, 1) << "no hook for a failed start";
    ProcessLaunchHook = nullptr;
}

TEST(RunProcessCaptureOutput, ReturnsEverythingWrittenAndTheExitCode) {
    struct Case {
        const char* Line;
        size_t Size;
        int32_t Code;
    };
    const Case cases[] = {
        {"/bin/sh -c \"head -c 5000 /dev/zero; exit 3\"", 5000, 3},
        // far beyond a pipe's buffer: must not stall
        {"/bin/sh -c \"head -c 3000000 /dev/zero\"", 3000000, 0},
        {"true", 0, 0},
    };
    for (bool poll : {false, true}) {
        for (const auto& c : cases) {
            int32_t code = -5;
            std::string out = "stale";
            EXPECT_TRUE(RunProcessCaptureOutput(c.Line, code, 0, out, 20000, false, "", true, poll)) << c.Line;
            EXPECT_EQ(out.size(), c.Size) << c.Line;
            EXPECT_EQ(code, c.Code) << c.Line;
        }
    }
}

TEST(RunProcessCaptureOutput, JoinsStandardErrorAndHasNoInput) {
    int32_t code;
    std::string out;
    ASSERT_TRUE(RunProcessCaptureOutput("/bin/sh -c \"echo out; echo err >&2; cat; echo end\"", code, 0, out));
    EXPECT_EQ(out, "out\nerr\nend\n");
}

TEST(RunProcessCaptureOutput, RunsInTheStartFolderAndConvertsAnsiNames) {
    TempDir dir;
    const std::string sub = dir.Path + "/caf\xC3\xA9";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    int32_t code;
    std::string out;
    // UTF-8 names as given.
    ASSERT_TRUE(RunProcessCaptureOutput("pwd", code, 0, out, INFINITE, false, sub, true));
    EXPECT_EQ(out, sub + "\n");
    // The system code page: 0xE9 is "é" and reaches the system as UTF-8.
    const std::string ansi = dir.Path + "/caf\xE9";
    ASSERT_TRUE(RunProcessCaptureOutput("/bin/sh -c \"pwd; printf %s \xE9\"", code, 0, out, INFINITE, false,
                                        ansi, false));
    EXPECT_EQ(out, sub + "\n\xC3\xA9");
}

TEST(RunProcessCaptureOutput, TimeOutIsAFailureWithMinusOne) {
    int32_t code = 0;
    std::string out;
    EXPECT_FALSE(RunProcessCaptureOutput("sleep 60", code, 0, out, 500, false, "", true, true));
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(out.empty());
}

TEST(RunProcessCaptureOutput, TimeOutKeepsOutputAndEndsTheWholeGroup) {
    int32_t code = 0;
    std::string out;
    EXPECT_FALSE(RunProcessCaptureOutput("/bin/sh -c \"sleep 600 & echo $!; wait\"", code, 0, out, 500, false, "",
                                         true, true));
    EXPECT_EQ(code, -1);
    ASSERT_FALSE(out.empty());
    const pid_t child = static_cast<pid_t>(std::stoul(out));
    // The grandchild's end is an event: its process descriptor turns readable
    // (one that is gone already has none). The limit only guards against a
    // grandchild that lives on; nothing is timed.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (fd >= 0) {
        pollfd p = {fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 120000), 1) << "grandchild still running";
        close(fd);
    } else {
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(RunProcessCaptureOutput, EndlessWriterIsEndedAndOutputIsCapped) {
    // A program that never stops writing is ended at the limit with no
    // more than the cap kept (without it, gigabytes within the budget);
    // one that ends by itself keeps the cap too.
    const struct {
        const char* Line;
        uint32_t Timeout;
        bool Ok;
        int32_t Code;
    } cases[] = {
        {"cat /dev/zero", 3000, false, -1},
        {"/bin/sh -c \"head -c 3000000 /dev/zero\"", 20000, true, 0},
    };
    for (const auto& c : cases) {
        int32_t code = 5;
        std::string out;
        EXPECT_EQ(RunProcessCaptureOutput(c.Line, code, 0, out, c.Timeout, false, "", true, true, 4096), c.Ok)
            << c.Line;
        EXPECT_EQ(code, c.Code) << c.Line;
        EXPECT_EQ(out.size(), 4096u) << c.Line;
    }
}

TEST(RunProcessCaptureOutput, BudgetCountsOnlyWhileNoOutputWaits) {
    // Output keeps coming in time: the program is not cut short.
    int32_t code = 0;
    std::string out;
    EXPECT_TRUE(RunProcessCaptureOutput("/bin/sh -c \"echo a; sleep 0.1; echo b\"", code, 0, out, 2000, false, "",
                                        true, true));
    EXPECT_EQ(out, "a\nb\n");
    EXPECT_EQ(code, 0);
}

TEST(RunProcessCaptureOutput, ProgramThatClosesItsOutputAndStaysIsEnded) {
    int32_t code = 0;
    std::string out;
    EXPECT_FALSE(RunProcessCaptureOutput("/bin/sh -c \"echo bye; exec >&- 2>&-; sleep 60\"", code, 0, out));
    EXPECT_EQ(code, -1);
    EXPECT_EQ(out, "bye\n");
}

TEST(RunProcessCaptureOutput, MissingProgramOrFolderIsFalseWithZero) {
    int32_t code = 7;
    std::string out = "x";
    EXPECT_FALSE(RunProcessCaptureOutput("no-such-program-anywhere", code, 0, out));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(RunProcessCaptureOutput("true", code, 0, out, INFINITE, false, "/no/such/folder", true));
}

TEST(Logon, RefusedAccountNeverRunsTheCommand) {
    TempDir dir;
    const std::string marker = dir.Path + "/ran";
    int32_t code = 0;
    std::string out;
    const std::string cmd = "/bin/sh -c \"touch " + marker + "\"|no-such-user-cv;;secret";
    EXPECT_FALSE(RunProcess(cmd, code, 0, INFINITE, false, false, nullptr, "", true));
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(RunProcessCaptureOutput(cmd, code, 0, out, INFINITE, false, "", true));
    EXPECT_FALSE(Exists(marker));
    EXPECT_FALSE(CheckWindowsLogon("no-such-user-cv", "", "secret"));
    EXPECT_FALSE(CheckWindowsLogon("", "", ""));
}

namespace {
std::atomic<int> FailDelayCalls{0};
std::atomic<uint32_t> FirstFailDelayUs{0};

// The first refusal's delay starts a second logon on another thread and
// waits for it: were the delay taken under the logon lock, it would hang.
void LogonDuringTheDelay(uint32_t DelayUs) {
    if (FailDelayCalls++ > 0) return;
    FirstFailDelayUs = DelayUs;
    std::thread other([] {
        TLogonToken token;
        EXPECT_FALSE(LogonUser("no-such-user-cv2", "", "secret", token));
    });
    other.join();
}
} // namespace

TEST(Logon, ARefusalKeepsTheStacksFailureDelayButHoldsNoOtherLogonBack) {
    if (!LogonServiceConfigured()) GTEST_SKIP() << "no PAM configuration for the logon service";
    FailDelayCalls = 0;
    SetFailDelayHookForTesting(&LogonDuringTheDelay);
    TLogonToken token;
    EXPECT_FALSE(LogonUser("no-such-user-cv", "", "secret", token));
    SetFailDelayHookForTesting(nullptr);
    // Both refusals carried the stack's delay (pam_unix asks for one).
    EXPECT_EQ(FailDelayCalls, 2);
    EXPECT_GT(FirstFailDelayUs, 0u);
}

namespace {
void CountFailDelay(uint32_t) { ++FailDelayCalls; }
} // namespace

TEST(Logon, AMissingPamLibraryRefusesWithoutTheStackAndIsBoundAgainOnceBack) {
    if (!LogonServiceConfigured()) GTEST_SKIP() << "no PAM configuration for the logon service";
    struct TRestore {
        ~TRestore() {
            SetPamLibraryForTesting("");
            SetFailDelayHookForTesting(nullptr);
        }
    } restore;
    FailDelayCalls = 0;
    SetFailDelayHookForTesting(&CountFailDelay);
    SetPamLibraryForTesting("libcorvane-no-such-pam.so.0");
    TLogonToken token;
    EXPECT_FALSE(LogonUser("no-such-user-cv", "", "secret", token));
    EXPECT_FALSE(LogonUser("root", "", "", token));
    // No stack ran, so none asked for its failure delay.
    EXPECT_EQ(FailDelayCalls, 0);
    SetPamLibraryForTesting("");
    EXPECT_FALSE(LogonUser("no-such-user-cv", "", "secret", token));
    EXPECT_EQ(FailDelayCalls, 1);
}

// Logons that start together while libpam is not bound yet all bind it and
// each runs the stack.
TEST(Logon, FirstLogonsOnSeveralThreadsAtOnceEachRunTheStack) {
    if (!LogonServiceConfigured()) GTEST_SKIP() << "no PAM configuration for the logon service";
    struct TRestore {
        ~TRestore() { SetFailDelayHookForTesting(nullptr); }
    } restore;
    FailDelayCalls = 0;
    SetFailDelayHookForTesting(&CountFailDelay);
    SetPamLibraryForTesting("");
    constexpr int Threads = 6;
    std::latch start(Threads);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            TLogonToken token;
            if (!LogonUser("no-such-user-cv" + std::to_string(i), "", "secret", token)) ++refused;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused, Threads);
    EXPECT_EQ(FailDelayCalls, Threads);
}

// A throw-away system account with a password. It changes the machine's
// account files, so it runs only when asked for (CORVANE_TEST_SYSTEM_ACCOUNTS=1,
// as CI sets it) and as root. Test processes that run at the same time take
// turns on the account files through a lock file; an account that a test
// process left behind when it died is removed by the next one.
class LogonAccount : public ::testing::Test {
protected:
    static constexpr const char* Marker = "corvane-test-account";

    // Holds the lock file while it lives.
    struct TAccountFilesLock {
        int Fd = ::open("/tmp/corvane-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        TAccountFilesLock() {
            if (Fd >= 0) ::flock(Fd, LOCK_EX);
        }
        ~TAccountFilesLock() {
            if (Fd >= 0) ::close(Fd);
        }
    };

    static bool AccountExists(const std::string& name) { return getpwnam(name.c_str()) != nullptr; }

    // Accounts of this test whose process ("cvt<pid>") is gone.
    static void RemoveLeftovers() {
        std::vector<std::string> stale;
        setpwent();
        while (const passwd* pw = getpwent()) {
            const std::string name = pw->pw_name;
            if (std::string(pw->pw_gecos) != Marker || name.rfind("cvt", 0) != 0) continue;
            const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + 3));
            if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
        endpwent();
        for (const auto& name : stale) std::system(("userdel " + name + " 2>/dev/null").c_str());
    }

    void SetUp() override {
        const char* asked = std::getenv("CORVANE_TEST_SYSTEM_ACCOUNTS");
        if (!asked || std::string(asked) != "1")
            GTEST_SKIP() << "creates a system account; set CORVANE_TEST_SYSTEM_ACCOUNTS=1 to run it";
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create an account";
        if (!LogonServiceConfigured()) GTEST_SKIP() << "no PAM configuration for the logon service";
        User = "cvt" + std::to_string(getpid());
        Password = "Pw" + std::to_string(getpid() * 7) + "ok";
        TAccountFilesLock lock;
        RemoveLeftovers();
        Created = std::system(("useradd -M -c " + std::string(Marker) + " -s /bin/sh " + User).c_str()) == 0;
        ASSERT_TRUE(Created) << "useradd " << User;
        FILE* p = popen("chpasswd", "w");
        ASSERT_NE(p, nullptr);
        fprintf(p, "%s:%s\n", User.c_str(), Password.c_str());
        ASSERT_EQ(pclose(p), 0) << "chpasswd";
    }
    // Runs after a failed SetUp or test body too.
    void TearDown() override {
        if (!Created) return;
        TAccountFilesLock lock;
        std::system(("userdel " + User).c_str());
        EXPECT_FALSE(AccountExists(User)) << "account " << User << " left behind";
    }
    std::string User, Password;
    bool Created = false;
};

TEST_F(LogonAccount, ChecksThePassword) {
    EXPECT_TRUE(CheckWindowsLogon(User, "", Password));
    EXPECT_TRUE(CheckWindowsLogon(User, "WORKGROUP", Password));
    EXPECT_FALSE(CheckWindowsLogon(User, "", Password + "x"));
    EXPECT_FALSE(CheckWindowsLogon(User, "", ""));
}

TEST_F(LogonAccount, RunsTheCommandAsThatUser) {
    int32_t code = -5;
    std::string out;
    ASSERT_TRUE(RunProcessCaptureOutput("/bin/sh -c \"id -un; id -u\"|" + User + ";;" + Password, code, 0, out,
                                        INFINITE, false, "/", true));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), User);
    EXPECT_NE(out.find('\n'), std::string::npos);
    EXPECT_NE(out.substr(out.find('\n') + 1), "0\n");

    code = -5;
    EXPECT_TRUE(RunProcess("/bin/sh -c \"test $(id -u) -ne 0\"|" + User + ";;" + Password, code, 0, INFINITE,
                           false, false, nullptr, "/", true));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(RunProcess("true|" + User + ";;wrong", code, 0, INFINITE, false, false, nullptr, "", true));
}

TEST(FindCmdLineSwitchValue, FindsSwitchesAfterTheProgramName) {
    struct Case {
        const char* Line;
        bool Found;
        const char* Value;
    };
    const Case cases[] = {
        {"prog -port=25", true, "25"},
        {"prog /port=25", true, "25"},
        {"prog --Port=25", true, "25"},
        {"prog //port=25", true, "25"},
        {"prog -port 25", true, "25"},
        {"prog -port", true, ""},
        {"prog -port=", true, ""},
        {"prog -port=a=b", true, "a=b"},
        {"prog -port=\"2 5\"", true, "2 5"},
        {"prog - port=25", false, ""},
        {"prog port=25", false, ""},
        {"-port=25", false, ""},               // the program name is never examined
        {"prog ---port=25", false, ""},        // only two leading characters are dropped
        {"prog -portx=25 -port=26", true, "26"},
        {"prog -host=a -port=25 -port=26", true, "25"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string value = "stale";
        EXPECT_EQ(FindCmdLineSwitchValue("port", value, false, std::string_view(c.Line)), c.Found) << c.Line;
        EXPECT_EQ(value, c.Value) << c.Line;
    }
    std::string value;
    EXPECT_FALSE(FindCmdLineSwitchValue("port", value, true, std::string_view("prog -Port=25")));
    EXPECT_TRUE(FindCmdLineSwitchValue("Port", value, true, std::string_view("prog -Port=25")));
    EXPECT_TRUE(FindCmdLineSwitchValue("PORT", value, false, std::string_view("prog -port=25")));
    EXPECT_EQ(value, "25");
}

TEST(FindCmdLineSwitchValue, SearchesTheOwnArgumentsWithoutACommandLine) {
    std::string value = "stale";
    EXPECT_FALSE(FindCmdLineSwitchValue("no-such-switch-cv", value));
    EXPECT_EQ(value, "");
}

TEST(Versions, ReleaseCandidates) {
    EXPECT_TRUE(IsReleaseCandidate("10.4.5-2.1 rc2"));
    EXPECT_TRUE(IsReleaseCandidate("10.4.5-2.1 RC"));
    EXPECT_FALSE(IsReleaseCandidate("10.4.5-2.1"));
    EXPECT_FALSE(IsReleaseCandidate("10.4.5-2.1 (rc2)"));
    EXPECT_FALSE(IsReleaseCandidate("10.4.5-2.1  rc2"));  // the second word is empty
}

TEST(Versions, NewerOrEqual) {
    struct Case {
        const char* A;
        const char* B;
        bool Suffix;
        bool Result;
    };
    const Case cases[] = {
        {"10.4.5-2.1", "10.4.5-2.0", false, true},
        {"10.4.5-2.0", "10.4.5-2.1", false, false},
        {"10.4.5-2.1", "10.4.5-2.1", false, true},
        {"10.4", "10.4.0-0.0", false, true},
        {"10.4", "10.4.0-0.1", false, false},
        {"11.0.0-0.0", "10.99.99-99.99", false, true},
        // parts of 100 or more never spill into the next part
        {"1.100.0-0.0", "2.0.0-0.0", false, false},
        {"10.4.5-100.0", "10.4.6-0.0", false, false},
        {"10.4.5-2.1000000", "10.4.5-3.0", false, false},
        {"10.4.6-0.0", "10.4.5-100.0", false, true},
        // suffixes count only when asked for
        {"10.4.5-2.1 rc3", "10.4.5-2.1", false, true},
        {"10.4.5-2.1 rc3", "10.4.5-2.1 rc12", true, false},
        {"10.4.5-2.1 rc12", "10.4.5-2.1 rc3", true, true},
        {"10.4.5-2.1", "10.4.5-2.1 rc12", true, true},
        {"10.4.5-2.1 rc12", "10.4.5-2.1", true, false},
        {"10.4.5-2.1 (beta)", "10.4.5-2.1 rc1", true, false},
        {"10.4.5-2.1 RC1", "10.4.5-2.1 (beta)", true, true},
        {"10.4.5-2.1 (b)", "10.4.5-2.1 (a)", true, true},
        {"10.4.5-2.1 (a)", "10.4.5-2.1 (b)", true, false},
        {"10.4.5-2.1 beta", "10.4.5-2.1 rc1", true, true},  // an unknown suffix counts as none
        {"10.4.5-2.1 rc1", "10.4.5-2.1 beta", true, false},
        {"10.4.5-2.2 rc1", "10.4.5-2.1", true, true},        // numbers first
        // the short form of cards' versions, alone and beside longer ones
        {"3.0", "4.0", false, false},
        {"4.0", "3.0", false, true},
        {"4.0", "4.0", true, true},
        {"2.1", "3.0", false, false},
        {"4.1", "4.0", false, true},
        {"4.0", "4.0.1", false, false},
        {"9.9", "10.0", false, false},
        {"4.0 rc1", "4.0", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsVersionNewerOrEqual(c.A, c.B, c.Suffix), c.Result) << c.A << " vs " << c.B;
}

// The tick count stands still here, so every booking is exact; a call that
// waited where it must not would sleep for days and end the test at its time
// limit.
TEST(ThrottleBandwidth, BooksTheTimeOfEachTransfer) {
    struct TResetTicks {
        ~TResetTicks() { ResetTickCountForTesting(); }
    } resetTicks;
    FreezeTickCountForTesting(5000);
    TBandwidthLimit none{0, 0};
    ThrottleBandwidth(1000000, none);
    EXPECT_EQ(none.NextTick, 0u) << "no limit, nothing booked";
    TBandwidthLimit limit{1000, 0};
    ThrottleBandwidth(500, limit);
    EXPECT_EQ(limit.NextTick, 5500u);
    FreezeTickCountForTesting(5600);  // past the booking: no wait, booked from now
    ThrottleBandwidth(100, limit);
    EXPECT_EQ(limit.NextTick, 5700u);
    ThrottleBandwidth(-7, limit);
    EXPECT_EQ(limit.NextTick, 5600u) << "a negative size books nothing";
    TBandwidthLimit slow{1, 0};
    ThrottleBandwidth(INT32_MAX, slow);
    EXPECT_EQ(slow.NextTick, 5600u + uint32_t(INT32_MAX)) << "a booking is capped at 2^31 - 1 ms";

    // The first call never waits, whatever the tick count, also past 2^31
    // where the distance to an unused record's 0 reads as a wait of weeks.
    for (uint32_t now : {0x10u, 0x7FFFFFFFu, 0x80000001u, 0xFFFFFFF0u}) {
        FreezeTickCountForTesting(now);
        TBandwidthLimit fresh{1000, 0};
        ThrottleBandwidth(10, fresh);
        EXPECT_EQ(fresh.NextTick, now + 10) << now;
    }
    // A booking from before the wrap that has passed does not wait.
    FreezeTickCountForTesting(0x10u);
    TBandwidthLimit stale{1000, 0xFFFFFFF0u};
    ThrottleBandwidth(10, stale);
    EXPECT_EQ(stale.NextTick, 0x1Au);
}

TEST(ThrottleBandwidth, WaitsUntilTheBookedTickAcrossTheWrap) {
    struct TResetTicks {
        ~TResetTicks() { ResetTickCountForTesting(); }
    } resetTicks;
    // Booked just before the wrap, due after it.
    FreezeTickCountForTesting(0xFFFFFFF0u);
    TBandwidthLimit limit{10000, 0};
    ThrottleBandwidth(500, limit);
    const uint32_t booked = limit.NextTick;
    EXPECT_EQ(booked, 0xFFFFFFF0u + 50u);
    // The clock runs from just before the wrap: the next transfer starts no
    // earlier than the booked tick.
    SetTickCountForTesting(0xFFFFFFF0u);
    ThrottleBandwidth(10, limit);
    EXPECT_GE(int32_t(GetTickCount() - booked), 0) << "returned before the booked tick";
    EXPECT_GE(int32_t(limit.NextTick - booked), 1);
}

TEST(EnablePrivilege, MapsPrivilegesToCapabilities) {
    EXPECT_FALSE(EnablePrivilege("SeNoSuchPrivilege", true));
    EXPECT_TRUE(EnablePrivilege("SeChangeNotifyPrivilege", true));
    // Capabilities belong to a thread: change them on a thread of our own.
    std::thread([] {
        if (!PrivilegeEnabled("SeDebugPrivilege")) return;  // not held here
        EXPECT_TRUE(EnablePrivilege("sedebugprivilege", false));
        EXPECT_FALSE(PrivilegeEnabled("SeDebugPrivilege"));
        EXPECT_TRUE(EnablePrivilege("SeDebugPrivilege", true));
        EXPECT_TRUE(PrivilegeEnabled("SeDebugPrivilege"));
    }).join();
}

TEST(ProcessUnit, StartUpSetsTheFlags) {
    EXPECT_TRUE(IsWinNT);
    EXPECT_TRUE(IsMultiThreaded());
}
