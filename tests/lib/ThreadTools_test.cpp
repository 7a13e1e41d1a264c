/*
 * Checks the life of a TSafeThread: start, suspension, synchronised calls, failure, termination
 * and freeing. Small descendants leave traces in atomics, promises or a log, and the tests read
 * the results once WaitFor, Destroy or a wait on the log has put the worker's writes behind them.
 * Threads from MakeSafeThread are not destroyed by hand, while a raw pointer from NewSafeThread is
 * ended with Destroy or belongs to a thread that frees itself. Flags and logs are handed over as
 * borrowed pointers, so they are declared before the thread and must outlive it.
 */
#include "lib/ThreadTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/LastError.h"

namespace corvane {
namespace {

// A descendant that resumes itself inside its constructor and only then sets
// the field its Execute reads: without the start gate Execute could run first.
class TLateFieldThread : public TSafeThread {
public:
    // With the start gate holding, the future below times out, so a passing run spends the full 50
    // ms in this constructor.
    TLateFieldThread() : TSafeThread(false) {
        Resume();
        // Give an ungated thread every chance to start early.
        StartedEarly = Started.get_future().wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
        // Set after the wait, so a thread that had started early would have read 0.
        Field = 42;
    }
    bool StartedEarly = false;
    int Field = 0;
    // -1 means Execute never stored a value, 0 that it read Field too early, 42 that it saw the
    // finished object.
    std::atomic<int> SeenField{-1};

protected:
    void Execute() override {
        Started.set_value();
        SeenField = Field;
    }

private:
    std::promise<void> Started;
};

TEST(SafeThread, ExecuteSeesTheFieldsOfTheWholeConstructorChain) {
    auto t = MakeSafeThread<TLateFieldThread>();
    t->WaitFor();
    EXPECT_FALSE(t->StartedEarly);
    EXPECT_EQ(t->SeenField.load(), 42);
    EXPECT_TRUE(t->Finished());
}

class TFlagThread : public TSafeThread {
public:
    TFlagThread(bool CreateSuspended, std::atomic<bool>* Ran) : TSafeThread(CreateSuspended), FRan(Ran) {}

protected:
    void Execute() override { *FRan = true; }

private:
    std::atomic<bool>* FRan;
};

TEST(SafeThread, DestroyOfANeverResumedThreadSkipsExecute) {
    std::atomic<bool> ran{false};
    std::atomic<bool> notified{false};
    auto* t = NewSafeThread<TFlagThread>(true, &ran);
    EXPECT_TRUE(t->Suspended());
    // The callback writes to a local of this test, and the flag is read right after Destroy, so
    // Destroy must not return before the notice has run.
    t->OnTerminate = [&](TObject*) { notified = true; };
    t->Destroy();
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(notified.load());  // the notice runs in every case
}

TEST(SafeThread, CreatedSuspendedRunsAtTheFirstResume) {
    std::atomic<bool> ran{false};
    auto t = MakeSafeThread<TFlagThread>(true, &ran);
    t->Suspend();  // not started yet: may be suspended further
    // Suspensions are counted: creation makes 1 and Suspend makes 2, so this Resume leaves 1 and
    // SetSuspended(false) takes the last one away.
    t->Resume();
    EXPECT_TRUE(t->Suspended());
    t->SetSuspended(false);
    EXPECT_FALSE(t->Suspended());
    t->WaitFor();
    EXPECT_TRUE(ran.load());
}

// A thread whose constructor fails after the base is built must not hang.
class TFailingConstructor : public TSafeThread {
public:
    explicit TFailingConstructor(std::atomic<bool>* Ran) : TSafeThread(false), FRan(Ran) {
        throw std::runtime_error("no resources");
    }

protected:
    void Execute() override { *FRan = true; }

private:
    std::atomic<bool>* FRan;
};

// When a constructor throws, the descendant's own destructor is skipped and only its members and
// base are unwound. The base alone must therefore end the thread, without calling Execute on the
// half-built object.
TEST(SafeThread, AConstructorThatRaisesLeavesNoThreadBehind) {
    std::atomic<bool> ran{false};
    EXPECT_THROW(NewSafeThread<TFailingConstructor>(&ran), std::runtime_error);
    EXPECT_FALSE(ran.load());
}

class TRaisingThread : public TSafeThread {
public:
    TRaisingThread() : TSafeThread(false) {}

protected:
    void Execute() override {
        // Set before the throw, so that a 7 from WaitFor shows the exception did not replace the
        // exit code.
        SetReturnValue(7);
        throw Exception("worker failed");
    }
};

TEST(SafeThread, AnExceptionOfExecuteIsKeptAndTheExitCodeStays) {
    auto t = MakeSafeThread<TRaisingThread>();
    EXPECT_EQ(t->WaitFor(), 7u);
    // Rethrowing a null exception_ptr is undefined behaviour, so the test stops here if no
    // exception was kept.
    ASSERT_TRUE(t->FatalException());
    try {
        std::rethrow_exception(t->FatalException());
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "worker failed");
    }
}

// Records its own end in a shared log.
struct TEndLog {
    std::mutex M;
    std::condition_variable CV;
    std::vector<std::string> Events;
    uint32_t NoticeThread = 0;
    // Notifies while the lock is held: the waiter cannot see the last event and let the log go out
    // of scope while CV is still in use. A Thread of 0 leaves NoticeThread alone, so the freed
    // event keeps the id stored by the notice.
    void Add(const std::string& e, uint32_t Thread = 0) {
        std::lock_guard<std::mutex> g(M);
        Events.push_back(e);
        if (Thread) NoticeThread = Thread;
        CV.notify_all();
    }
    // The condition is tested before blocking, so events added before the call count too.
    void WaitFor(size_t n) {
        std::unique_lock<std::mutex> g(M);
        CV.wait(g, [&] { return Events.size() >= n; });
    }
};

class TSelfFreeingThread : public TSafeThread {
public:
    explicit TSelfFreeingThread(TEndLog* Log) : TSafeThread(true), FLog(Log) {
        SetFreeOnTerminate(true);
        OnTerminate = [this](TObject* Sender) {
            FLog->Add(Sender == this ? "notice" : "notice from another sender", GetCurrentThreadId());
        };
    }
    // Runs before the base is destroyed, so Finished can still be asked. This is the thread's last
    // entry, and the log must live until it is written.
    ~TSelfFreeingThread() override { FLog->Add(Finished() ? "freed" : "freed before finishing"); }

protected:
    void Execute() override { FLog->Add("execute"); }

private:
    TEndLog* FLog;
};

TEST(SafeThread, AFreeOnTerminateThreadFreesItselfAfterItsNotice) {
    TEndLog log;
    auto* t = NewSafeThread<TSelfFreeingThread>(&log);
    // Read while the thread is still suspended, since after Resume t may already point to a freed
    // object.
    const uint32_t workerId = t->ThreadID();
    t->Resume();  // the last touch: from here on the thread owns itself
    log.WaitFor(3);
    // The lock is not needed here, because the third event is the last one the worker writes.
    EXPECT_EQ(log.Events, (std::vector<std::string>{"execute", "notice", "freed"}));
    EXPECT_EQ(log.NoticeThread, workerId);
    EXPECT_NE(log.NoticeThread, GetCurrentThreadId());
}

// Three events from each of 24 threads make 72. Events of different threads may interleave, so
// only the freed entries are counted, not their order.
TEST(SafeThread, ManySelfFreeingThreadsResumedWhileOthersEnd) {
    TEndLog log;
    constexpr int N = 24;
    for (int i = 0; i < N; ++i) NewSafeThread<TSelfFreeingThread>(&log)->Resume();
    log.WaitFor(3 * N);
    std::lock_guard<std::mutex> g(log.M);
    EXPECT_EQ(std::count(log.Events.begin(), log.Events.end(), "freed"), N);
}

class TSyncThread : public TSafeThread {
public:
    explicit TSyncThread(std::vector<uint32_t>* Ran) : TSafeThread(false), FRan(Ran) {}
    std::string SyncError;

protected:
    // Synchronize has each call run on the main thread and returns when it is done, so FRan is
    // touched by one thread only. An exception raised by the call comes back to the worker, where
    // it can be caught.
    void Execute() override {
        for (int i = 0; i < 3; ++i) Synchronize([this] { FRan->push_back(GetCurrentThreadId()); });
        try {
            Synchronize([] { throw Exception("refused"); });
        } catch (const Exception& e) {
            SyncError = e.what();
        }
    }

private:
    std::vector<uint32_t>* FRan;
};

TEST(SafeThread, WaitForOnTheMainThreadRunsTheWorkersSynchronisedCalls) {
    // The calls can only run here if WaitFor itself carries them out. If it merely blocked, worker
    // and main thread would wait for each other.
    ASSERT_EQ(GetCurrentThreadId(), MainThreadID());
    std::vector<uint32_t> ran;
    auto t = MakeSafeThread<TSyncThread>(&ran);
    t->WaitFor();
    EXPECT_EQ(ran, std::vector<uint32_t>(3, GetCurrentThreadId()));
    EXPECT_EQ(t->SyncError, "refused");
}

class TLoopThread : public TSafeThread {
public:
    TLoopThread() : TSafeThread(false) {}
    std::promise<void> Running;

protected:
    void Execute() override {
        Running.set_value();
        while (!IsTerminated()) std::this_thread::yield();
        SetReturnValue(3);
    }
};

TEST(SafeThread, SuspendingARunningThreadRaisesAndDestroyStopsIt) {
    auto t = MakeSafeThread<TLoopThread>();
    // Without this wait Suspend could arrive before the start, where it is allowed and raises
    // nothing.
    t->Running.get_future().wait();
    try {
        t->Suspend();
        FAIL() << "no exception";
    } catch (const EThread& e) {
        EXPECT_EQ(std::string(e.what()), "Thread Error: The request is not supported. (50)");
    }
    // The refused Suspend must not leave a count behind.
    EXPECT_FALSE(t->Suspended());
    t->SetPriority(tpLower);
    EXPECT_EQ(t->Priority(), tpLower);
    t->Terminate();
    EXPECT_TRUE(t->IsTerminated());
    // Terminate only raises the flag that the loop polls; the 3 shows that Execute left the loop
    // and ran to its end.
    EXPECT_EQ(t->WaitFor(), 3u);
}

// The thread stays suspended while the levels change, so each must be kept and reported without
// Execute running.
TEST(SafeThread, PriorityLevelsRoundTrip) {
    std::atomic<bool> ran{false};
    auto t = MakeSafeThread<TFlagThread>(true, &ran);
    EXPECT_EQ(t->Priority(), tpNormal);
    for (TThreadPriority p : {tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical}) {
        t->SetPriority(p);
        EXPECT_EQ(t->Priority(), p);
    }
}

class TSelfSuspendingThread : public TSafeThread {
public:
    TSelfSuspendingThread() : TSafeThread(false) {}
    std::promise<void> Suspending;
    std::atomic<bool> Resumed{false};

protected:
    void Execute() override {
        Suspending.set_value();
        // A thread may suspend itself, unlike the call from outside on a running thread, which
        // raises. The next line is reached only after a Resume has released it.
        Suspend();
        Resumed = true;
    }
};

TEST(SafeThread, AThreadMaySuspendItselfUntilResumed) {
    auto t = MakeSafeThread<TSelfSuspendingThread>();
    t->Suspending.get_future().wait();
    // Suspended is set just before the thread blocks; resume only a blocked
    // thread (a resume before that would find nothing to resume).
    while (!t->Suspended()) std::this_thread::yield();
    // Repeated because a single Resume could fall between the setting of the flag and the block.
    // If it were lost, WaitFor would never return.
    while (t->Suspended()) {
        t->Resume();
        std::this_thread::yield();
    }
    t->WaitFor();
    EXPECT_TRUE(t->Resumed.load());
}

} // namespace
} // namespace corvane
