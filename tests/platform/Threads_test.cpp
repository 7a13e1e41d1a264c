/*
 * Runs real threads through the platform's thread calls and checks the Windows-style results they
 * give: suspend counts, wait results, exit codes and last-error codes. A thread body gets a
 * pointer to data on the test's stack and records there what it saw, so each test waits for its
 * thread before that data goes out of scope. Later tests hand calls from a worker to the main
 * thread and compare thread ids with the system's, also across a fork.
 */
#include "platform/Threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/LastError.h"

namespace corvane {
namespace {

struct TProbe {
    std::atomic<int> Runs{0};
    std::atomic<uint32_t> RunnerId{0};
    // Not atomic: it is stored while the thread is still held at its start, so the body reads it
    // only after the resume.
    TThreadHandle Self = 0;
    std::promise<void> AboutToSuspend;
};

uint32_t CountRun(void* P) {
    auto* probe = static_cast<TProbe*>(P);
    probe->RunnerId = GetCurrentThreadId();
    ++probe->Runs;
    return 42;
}

TEST(Threads, SuspendedThreadStartsWhenItsCountReachesZero) {
    TProbe probe;
    uint32_t id = 0;
    const TThreadHandle h = CreateThread(CountRun, &probe, true, id);
    ASSERT_NE(h, 0u);
    EXPECT_NE(id, 0u);
    // The result is the count before the call, so the count now goes from 1 to 2. The resumes
    // below return 2 and then 1, and only the second lets the body run.
    EXPECT_EQ(SuspendThread(h), 1u);  // not started yet: may be suspended further
    EXPECT_EQ(WaitForThread(h, 0), WAIT_TIMEOUT);
    uint32_t code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(ResumeThread(h), 2u);
    EXPECT_EQ(probe.Runs.load(), 0);
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForThread(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(probe.Runs.load(), 1);
    EXPECT_EQ(probe.RunnerId.load(), id);
    EXPECT_TRUE(GetExitCodeThread(h, code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(ResumeThread(h), 0u);  // ended: nothing to resume
    EXPECT_EQ(SuspendThread(h), 0xFFFFFFFFu);
    EXPECT_TRUE(CloseThreadHandle(h));
}

uint32_t SuspendSelf(void* P) {
    auto* probe = static_cast<TProbe*>(P);
    probe->AboutToSuspend.set_value();
    // Returns only after another thread resumes this one, so the increment below comes after the
    // resume.
    SuspendThread(probe->Self);
    ++probe->Runs;
    return 0;
}

TEST(Threads, RunningThreadCannotBeSuspendedFromOutsideButMaySuspendItself) {
    TProbe probe;
    std::future<void> ready = probe.AboutToSuspend.get_future();
    uint32_t id = 0;
    probe.Self = CreateThread(SuspendSelf, &probe, true, id);
    ASSERT_NE(probe.Self, 0u);
    ResumeThread(probe.Self);
    ready.wait();
    // Resume once it has suspended itself (until then there is nothing to
    // resume and the count stays 0).
    while (ResumeThread(probe.Self) == 0) std::this_thread::yield();
    EXPECT_EQ(WaitForThread(probe.Self, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(probe.Runs.load(), 1);
    CloseThreadHandle(probe.Self);

    // The second thread blocks on a future, which keeps it alive and running while a suspend from
    // outside is tried.
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::promise<void> running;
    struct TArgs {
        std::promise<void>* Running;
        std::shared_future<void> Go;
    } args{&running, go};
    const TThreadHandle h = CreateThread(
        [](void* P) -> uint32_t {
            auto* a = static_cast<TArgs*>(P);
            a->Running->set_value();
            a->Go.wait();
            return 0;
        },
        &args, false, id);
    running.get_future().wait();
    // Cleared first, so that the code read below can only come from the refused suspend.
    SetLastError(0);
    EXPECT_EQ(SuspendThread(h), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    release.set_value();
    EXPECT_EQ(WaitForThread(h, INFINITE), WAIT_OBJECT_0);
    CloseThreadHandle(h);
}

TEST(Threads, PrioritiesAndBadHandles) {
    TProbe probe;
    uint32_t id = 0;
    const TThreadHandle h = CreateThread(CountRun, &probe, true, id);
    // These are the seven Windows priority levels; 7 lies between two of them and is refused
    // below.
    for (int32_t p : {-15, -2, -1, 0, 1, 2, 15}) {
        EXPECT_TRUE(SetThreadPriority(h, p)) << p;
        EXPECT_EQ(GetThreadPriority(h), p);
    }
    EXPECT_FALSE(SetThreadPriority(h, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ResumeThread(h);
    WaitForThread(h, INFINITE);
    CloseThreadHandle(h);

    EXPECT_EQ(ResumeThread(0), 0xFFFFFFFFu);
    EXPECT_EQ(GetThreadPriority(0), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_EQ(WaitForThread(0, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseThreadHandle(0));
}

TEST(Threads, SynchronizedCallsRunOnTheMainThread) {
    ASSERT_EQ(MainThreadID(), GetCurrentThreadId());  // the test runner started the units
    std::atomic<uint32_t> ranOn{0};
    std::atomic<bool> done{false};
    std::string error;
    std::thread worker([&] {
        // The worker waits here until the main thread has run the call, and an exception thrown
        // there comes out here in the worker.
        Synchronize([&] { ranOn = GetCurrentThreadId(); });
        try {
            Synchronize([] { throw std::runtime_error("from main"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        done = true;
        // Signalled after done is set; the other way round, the main loop could wake, find done
        // still false and wait once more.
        SignalSyncEvent();
    });
    // The calls must be run before the join: joining first would hang, with each thread waiting
    // for the other.
    while (!done) {
        WaitForSyncEvent(1000);
        CheckSynchronize();
    }
    worker.join();
    EXPECT_EQ(ranOn.load(), GetCurrentThreadId());
    EXPECT_EQ(error, "from main");
    bool ranHere = false;
    Synchronize([&] { ranHere = true; });  // on the main thread: at once
    EXPECT_TRUE(ranHere);
    std::thread([] { EXPECT_FALSE(CheckSynchronize()); }).join();
}

TEST(Threads, ThreadIdsAreTheSystemsAlsoAfterAFork) {
    const uint32_t mine = GetCurrentThreadId();
    EXPECT_EQ(mine, static_cast<uint32_t>(::gettid()));
    uint32_t other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, mine);
    // The child's only thread has the child's id, not the parent's kept one.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and buffered output the child has inherited from the test
    // runner.
    if (child == 0) _exit(GetCurrentThreadId() == static_cast<uint32_t>(::getpid()) ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(GetCurrentThreadId(), mine);
}

} // namespace
} // namespace corvane
