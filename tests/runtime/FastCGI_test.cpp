/*
 * Checks the FastCGI worker pool with real child processes: the environment block handed to them,
 * the release of idle and busy workers, the shutdown of the whole pool, and the keep-alive
 * register. Tests build table entries by hand with AddWorker and, for shutdown, put them into the
 * process-wide lists under FastCGILock. StopAllFastCGIProcesses then works on those lists and is
 * called with the lock released. Since the lists outlive a test, TearDown empties them.
 */
#include "runtime/FastCGI.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "net/SocketsUnit.h"
#include "platform/SysUtils.h"
#include "support/FileTestSupport.h"

namespace corvane {
namespace {

// Starts a stand-in worker process; with files, it ends by itself once
// Trigger exists, after writing Marker.
TProcessInformation StartWorker(const std::string& Trigger = std::string(), const std::string& Marker = std::string()) {
    TProcessInformation pi;
    // The paths are quoted so that blanks in them do not split an argument. Trigger and Marker
    // belong together: Marker is passed on only when Trigger is given.
    std::string cmd = std::string("\"") + CORVANE_FASTCGI_WORKER + "\"";
    if (!Trigger.empty()) cmd += " \"" + Trigger + "\" \"" + Marker + "\"";
    TProcessStart start;
    start.NoInput = true;
    EXPECT_TRUE(CreateProcessFromCommandLine(cmd, start, pi));
    return pi;
}

class FastCGIPoolTest : public testing::TempFolderTest {
protected:
    void TearDown() override {
        // Nothing of a test may stay in the pool for the next one.
        FastCGIKillOnShutdown = false;
        {
            // Clearing Used keeps the shutdown below from waiting for a worker that a failed test
            // left busy. The inner block frees the lock before StopAllFastCGIProcesses runs.
            TSectionGuard g(FastCGILock());
            for (auto& p : FastCGIProcesses())
                for (auto& e : p->Table) e->Used = false;
        }
        StopAllFastCGIProcesses();
        TSectionGuard g(FastCGILock());
        // Without the kill flag the shutdown keeps this list, so it is cleared by hand.
        FastCGIStartedProcesses().clear();
        TempFolderTest::TearDown();
    }
    // The table holds entries by unique_ptr, so the returned reference survives later additions to
    // the vector, but not the removal of its own entry. Hold FastCGILock if Owner is already in
    // the shared list.
    TFCGI_TableProcess& AddWorker(TFCGI_Process& Owner, const TProcessInformation& PI, bool Used) {
        auto e = std::make_unique<TFCGI_TableProcess>();
        e->Process = &Owner;
        e->PI = PI;
        e->Used = Used;
        e->Port = 9000;
        e->Addr = "127.0.0.1";
        Owner.Table.push_back(std::move(e));
        return *Owner.Table.back();
    }
};

TEST(FastCGIEnvironmentTest, ExtraVariablesFollowTheInheritedOnes) {
    const std::string saved = FastCGIEnvironmentExtra();
    setenv("CORVANE_FCGI_TEST", "inherited", 1);
    // The stray blanks and the CRLF line ends must be trimmed away, leaving exactly two variables.
    FastCGIEnvironmentExtra() = "  PHP_FCGI_MAX_REQUESTS=500\r\nPHP_FCGI_CHILDREN=4 \r\n";
    BuildFastCGIEnvironment();
    const std::string& block = FastCGIEnvironmentBlock();
    std::vector<std::string> entries;
    size_t at = 0;
    // Cuts the block at its zero bytes. For example "A=1", zero, "B=2", zero, zero gives "A=1",
    // "B=2" and an empty string, and at ends at 9, the size of the block.
    for (size_t z; (z = block.find('\0', at)) != std::string::npos; at = z + 1) entries.push_back(block.substr(at, z - at));
    EXPECT_EQ(at, block.size()) << "the block ends with a zero byte";
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries.back(), "") << "closed by an empty string";
    EXPECT_EQ(entries[entries.size() - 3], "PHP_FCGI_MAX_REQUESTS=500");
    EXPECT_EQ(entries[entries.size() - 2], "PHP_FCGI_CHILDREN=4");
    const auto inherited = std::find(entries.begin(), entries.end(), "CORVANE_FCGI_TEST=inherited");
    // The last three entries are the two extras and the closing empty string, so an inherited
    // variable must have an index below size - 3.
    EXPECT_LT(inherited - entries.begin(), static_cast<ptrdiff_t>(entries.size()) - 3);
    // The 3 stands for the two extras and the closing empty string; nothing inherited was dropped
    // or doubled.
    EXPECT_EQ(entries.size(), GetEnvironmentStrings().size() + 3);

    FastCGIEnvironmentExtra().clear();
    BuildFastCGIEnvironment();
    EXPECT_TRUE(FastCGIEnvironmentBlock().empty()) << "children inherit the environment unchanged";
    // The block is process-wide, so it is rebuilt from the saved text for the tests that follow.
    unsetenv("CORVANE_FCGI_TEST");
    FastCGIEnvironmentExtra() = saved;
    BuildFastCGIEnvironment();
}

TEST_F(FastCGIPoolTest, IdleWorkerIsReleasedAtOnce) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TFCGI_Process owner;
    TFCGI_TableProcess& e = AddWorker(owner, StartWorker(), false);
    // Copied now because the release sets the entry's handle to 0, and the check below needs the
    // old value.
    const uint32_t process = e.PI.hProcess;
    e.Socket = std::make_unique<TCustomWinSocket>(pair[0]);
    ASSERT_TRUE(IsWorkerRunning(e));
    ASSERT_TRUE(ReleaseWorkerEntry(e));
    // The peer sees the socket closed; the process ended and its handle is gone.
    char c;
    // read returns 0 at the end of the stream, which shows that the entry's end of the pair was
    // closed.
    EXPECT_EQ(::read(pair[1], &c, 1), 0);
    ::close(pair[1]);
    uint32_t code = 0;
    // The call fails because the handle is no longer known, not because the worker still runs.
    EXPECT_FALSE(GetExitCodeProcess(process, code));
    EXPECT_EQ(e.Socket, nullptr);
    EXPECT_EQ(e.PI.hProcess, 0u);
    EXPECT_EQ(e.Process, nullptr);
    EXPECT_EQ(e.Addr, "");
    EXPECT_FALSE(IsWorkerRunning(e));
}

TEST_F(FastCGIPoolTest, BusyWorkerStaysUnlessItsProcessEnded) {
    TFCGI_Process owner;
    AddWorker(owner, StartWorker(), false);
    TFCGI_TableProcess& busy = AddWorker(owner, StartWorker(), true);
    AddWorker(owner, StartWorker(), false);
    // The walk starts at the end: the third entry goes, the busy second one stops it, and the idle
    // first one is never reached. Three entries become two.
    EXPECT_FALSE(ReleaseWorkerTable(owner));
    // Released from the last: the busy one stops the walk.
    ASSERT_EQ(owner.Table.size(), 2u);
    EXPECT_TRUE(IsWorkerRunning(busy));
    EXPECT_TRUE(IsWorkerRunning(*owner.Table[0]));
    // Its process gone, a busy entry can go too.
    TerminateProcess(busy.PI.hProcess, 9);
    // The busy reference dangles from here on, since its entry is removed.
    EXPECT_TRUE(ReleaseWorkerTable(owner));
    EXPECT_TRUE(owner.Table.empty());
}

TEST_F(FastCGIPoolTest, ShutDownWaitsForABusyWorker) {
    const std::string trigger = P("trigger"), marker = P("marker");
    {
        TSectionGuard g(FastCGILock());
        auto p = std::make_unique<TFCGI_Process>();
        p->Path = "php-cgi";
        AddWorker(*p, StartWorker(), false);
        AddWorker(*p, StartWorker(trigger, marker), true);
        FastCGIProcesses().push_back(std::move(p));
    }
    std::atomic<bool> done{false};
    // The shutdown blocks until the busy worker ends, so it needs its own thread; this one must
    // stay free to write the trigger file.
    std::thread stopper([&] {
        StopAllFastCGIProcesses();
        done = true;
    });
    // The busy worker is not killed: it finishes by itself once told to.
    Put("trigger", "go");
    stopper.join();
    EXPECT_TRUE(done);
    // The worker writes the marker just before it ends by itself, so a killed worker would leave
    // none.
    EXPECT_TRUE(Has("marker"));
    TSectionGuard g(FastCGILock());
    EXPECT_TRUE(FastCGIProcesses().empty());
}

TEST_F(FastCGIPoolTest, ShutDownKillsStartedProcessesOnlyWhenAsked) {
    const TProcessInformation kept = StartWorker(), killed = StartWorker();
    {
        TSectionGuard g(FastCGILock());
        FastCGIStartedProcesses().push_back(kept);
    }
    StopAllFastCGIProcesses();
    // A wait of 0 ms only asks for the state: the timeout means that the process still runs.
    EXPECT_EQ(WaitForProcess(kept.hProcess, 0), WAIT_TIMEOUT);
    {
        TSectionGuard g(FastCGILock());
        EXPECT_EQ(FastCGIStartedProcesses().size(), 1u);
        FastCGIStartedProcesses().push_back(killed);
    }
    // The second pass must end both processes, including the one that the first pass left in the
    // list.
    FastCGIKillOnShutdown = true;
    StopAllFastCGIProcesses();
    EXPECT_EQ(WaitForProcess(kept.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForProcess(killed.hProcess, INFINITE), WAIT_OBJECT_0);
    TSectionGuard g(FastCGILock());
    EXPECT_TRUE(FastCGIStartedProcesses().empty());
    // The shutdown left these handles open, as the waits above rely on them, so the test closes
    // them.
    for (const TProcessInformation& pi : {kept, killed}) {
        CloseProcessHandle(pi.hThread);
        CloseProcessHandle(pi.hProcess);
    }
}

// A worker released in the first step is reaped: its process id is free and
// may have gone to an unrelated process, which the kill must spare. The
// list entry below stands for that moment: the handles are released, the id
// now belongs to a process the pool never started.
TEST_F(FastCGIPoolTest, ShutDownKillSparesTheIdOfAReleasedWorker) {
    // Given a trigger and a marker, so that it can end by itself and prove that it did.
    const TProcessInformation unrelated = StartWorker(P("trigger"), P("marker"));
    TProcessInformation released = StartWorker();
    {
        TSectionGuard g(FastCGILock());
        auto p = std::make_unique<TFCGI_Process>();
        p->Path = "php-cgi";
        AddWorker(*p, released, false);
        FastCGIProcesses().push_back(std::move(p));
        // The table entry already holds a copy with the true id. Changing the id only now gives
        // the started list a record whose handles belong to one process and whose id belongs to
        // another.
        released.dwProcessId = unrelated.dwProcessId;
        FastCGIStartedProcesses().push_back(released);
    }
    FastCGIKillOnShutdown = true;
    EXPECT_TRUE(StopAllFastCGIProcesses());
    {
        TSectionGuard g(FastCGILock());
        EXPECT_TRUE(FastCGIStartedProcesses().empty());
    }
    // Told to finish now, it leaves its marker only when it was not killed.
    Put("trigger", "go");
    // The wait succeeds whether the process was killed or finished normally; the marker check
    // after it tells the two apart.
    EXPECT_EQ(WaitForProcess(unrelated.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(Has("marker")) << "a process the pool does not hold was killed";
    CloseProcessHandle(unrelated.hThread);
    CloseProcessHandle(unrelated.hProcess);
}

TEST(KeepAliveServiceTest, ThreadsAreAliveAfterTheirLastSignOnly) {
    TKeepAliveService s;
    EXPECT_FALSE(s.AmIAlive(77, 0));
    // One second in days, so that the sign given next is surely later than this time.
    const TDateTime before = Now() - 1.0 / 86400;
    s.KeepMeAlive(77);
    EXPECT_TRUE(s.AmIAlive(77, before));
    // The time asked about lies a day ahead, so the sign just given is too old to count.
    EXPECT_FALSE(s.AmIAlive(77, Now() + 1));
    EXPECT_FALSE(s.AmIAlive(78, before));
    s.Remove(77);
    EXPECT_FALSE(s.AmIAlive(77, before));
    // Any thread may report at once.
    std::vector<std::thread> threads;
    // Eight threads write to the same service at once, each under its own id; the ids are checked
    // after the join, when no writer is left.
    for (uint32_t id = 1; id <= 8; ++id)
        threads.emplace_back([&s, id] {
            for (int i = 0; i < 100; ++i) s.KeepMeAlive(id);
        });
    for (std::thread& t : threads) t.join();
    for (uint32_t id = 1; id <= 8; ++id) EXPECT_TRUE(s.AmIAlive(id, before));
    EXPECT_NE(KeepAliveService(), nullptr);
}

} // namespace
} // namespace corvane
