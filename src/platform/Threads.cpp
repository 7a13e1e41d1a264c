#include "platform/Threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/LastError.h"

namespace corvane {

namespace {

struct TThreadRec {
    std::mutex M;
    std::condition_variable CV;
    uint32_t SuspendCount = 0;
    bool TidKnown = false;
    bool Started = false;
    bool Finished = false;
    uint32_t ExitCode = STILL_ACTIVE;
    pid_t Tid = 0;
    int32_t Priority = 0;
    TThreadProc Proc = nullptr;
    void* Arg = nullptr;
};

using TRecRef = std::shared_ptr<TThreadRec>;

TThreadRec* RecOf(TThreadHandle H) {
    if (!H) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<TRecRef*>(H)->get();
}

std::atomic<uint32_t> gMainThreadID{0};

void* ThreadMain(void* P) {
    TRecRef rec = std::move(*static_cast<TRecRef*>(P));
    delete static_cast<TRecRef*>(P);
    {
        std::unique_lock<std::mutex> lock(rec->M);
        rec->Tid = ::gettid();
        rec->TidKnown = true;
        rec->CV.notify_all();
        rec->CV.wait(lock, [&] { return rec->SuspendCount == 0; });
        rec->Started = true;
    }
    const uint32_t code = rec->Proc(rec->Arg);
    {
        std::lock_guard<std::mutex> lock(rec->M);
        rec->ExitCode = code;
        rec->Finished = true;
        rec->CV.notify_all();
    }
    // Wakes a main thread that waits for this thread and runs synchronised
    // calls meanwhile.
    SignalSyncEvent();
    return nullptr;
}

// Nice values for the Windows priorities.
bool NiceOf(int32_t Priority, int& Nice) {
    switch (Priority) {
    case -15: Nice = 19; return true;
    case -2: Nice = 10; return true;
    case -1: Nice = 5; return true;
    case 0: Nice = 0; return true;
    case 1: Nice = -5; return true;
    case 2: Nice = -10; return true;
    case 15: Nice = -20; return true;
    default: return false;
    }
}

struct TSyncCall {
    const std::function<void()>* Method;
    bool Done = false;
    std::exception_ptr Error;
};

struct TSyncState {
    std::mutex QueueLock;
    std::condition_variable CallDone;
    std::deque<TSyncCall*> Queue;
    std::mutex EventLock;
    std::condition_variable EventCV;
    bool EventSet = false;
};

// Never destroyed: detached threads signal it until their very end, which
// may come after the process has begun to exit.
TSyncState& Sync() {
    static TSyncState* state = new TSyncState();
    return *state;
}

} // namespace

TThreadHandle CreateThread(TThreadProc Proc, void* Arg, bool CreateSuspended, uint32_t& ThreadId) {
    ThreadId = 0;
    auto rec = std::make_shared<TThreadRec>();
    rec->Proc = Proc;
    rec->Arg = Arg;
    rec->SuspendCount = CreateSuspended ? 1 : 0;
    auto* threadRef = new TRecRef(rec);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    const int rc = pthread_create(&th, &attr, ThreadMain, threadRef);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete threadRef;
        SetLastError(ErrnoToWinError(rc));
        return 0;
    }
    {
        std::unique_lock<std::mutex> lock(rec->M);
        rec->CV.wait(lock, [&] { return rec->TidKnown; });
        ThreadId = static_cast<uint32_t>(rec->Tid);
    }
    return reinterpret_cast<TThreadHandle>(new TRecRef(std::move(rec)));
}

uint32_t ResumeThread(TThreadHandle H) {
    TThreadRec* rec = RecOf(H);
    if (!rec) return 0xFFFFFFFFu;
    std::lock_guard<std::mutex> lock(rec->M);
    const uint32_t previous = rec->SuspendCount;
    if (rec->SuspendCount > 0 && --rec->SuspendCount == 0) rec->CV.notify_all();
    return previous;
}

uint32_t SuspendThread(TThreadHandle H) {
    TThreadRec* rec = RecOf(H);
    if (!rec) return 0xFFFFFFFFu;
    std::unique_lock<std::mutex> lock(rec->M);
    const uint32_t previous = rec->SuspendCount;
    if (rec->Started && !rec->Finished && rec->Tid == ::gettid()) {
        ++rec->SuspendCount;
        rec->CV.wait(lock, [&] { return rec->SuspendCount == 0; });
        return previous;
    }
    // A running thread cannot be stopped from outside on this system.
    if (rec->Finished || (rec->Started && rec->SuspendCount == 0)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0xFFFFFFFFu;
    }
    ++rec->SuspendCount;
    return previous;
}

bool SetThreadPriority(TThreadHandle H, int32_t Priority) {
    TThreadRec* rec = RecOf(H);
    if (!rec) return false;
    int nice = 0;
    if (!NiceOf(Priority, nice)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> lock(rec->M);
    if (!rec->Finished && ::setpriority(PRIO_PROCESS, static_cast<id_t>(rec->Tid), nice) != 0 && errno != EPERM &&
        errno != EACCES && errno != ESRCH) {
        SetLastErrorFromErrno();
        return false;
    }
    rec->Priority = Priority;
    return true;
}

int32_t GetThreadPriority(TThreadHandle H) {
    TThreadRec* rec = RecOf(H);
    if (!rec) return THREAD_PRIORITY_ERROR_RETURN;
    std::lock_guard<std::mutex> lock(rec->M);
    return rec->Priority;
}

uint32_t WaitForThread(TThreadHandle H, uint32_t Timeout) {
    TThreadRec* rec = RecOf(H);
    if (!rec) return WAIT_FAILED;
    std::unique_lock<std::mutex> lock(rec->M);
    if (Timeout == INFINITE) {
        rec->CV.wait(lock, [&] { return rec->Finished; });
        return WAIT_OBJECT_0;
    }
    return rec->CV.wait_for(lock, std::chrono::milliseconds(Timeout), [&] { return rec->Finished; }) ? WAIT_OBJECT_0
                                                                                                    : WAIT_TIMEOUT;
}

bool GetExitCodeThread(TThreadHandle H, uint32_t& ExitCode) {
    TThreadRec* rec = RecOf(H);
    if (!rec) return false;
    std::lock_guard<std::mutex> lock(rec->M);
    ExitCode = rec->ExitCode;
    return true;
}

bool CloseThreadHandle(TThreadHandle H) {
    if (!H) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    delete reinterpret_cast<TRecRef*>(H);
    return true;
}

namespace {
// A thread's id is kept after the first ask (callers ask once per log line).
// A forked child's thread has another id: fork raises the generation, so
// the kept id is asked again. Without the fork hook nothing is kept.
std::atomic<bool> ForkHookInstalled{false};
std::atomic<uint32_t> ForkGeneration{0};
struct TKeptThreadId {
    uint32_t Id = 0;
    uint32_t Generation = 0;
};
thread_local TKeptThreadId KeptThreadId;
} // namespace

uint32_t GetCurrentThreadId() {
    if (!ForkHookInstalled.load(std::memory_order_acquire)) return static_cast<uint32_t>(::gettid());
    const uint32_t generation = ForkGeneration.load(std::memory_order_relaxed);
    if (KeptThreadId.Id == 0 || KeptThreadId.Generation != generation)
        KeptThreadId = {static_cast<uint32_t>(::gettid()), generation};
    return KeptThreadId.Id;
}

uint32_t MainThreadID() { return gMainThreadID.load(); }

void InitThreadsUnit() {
    static std::once_flag hook;
    std::call_once(hook, [] {
        if (::pthread_atfork(nullptr, nullptr, [] { ForkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0)
            ForkHookInstalled.store(true, std::memory_order_release);
    });
    gMainThreadID.store(GetCurrentThreadId());
}

void SignalSyncEvent() {
    TSyncState& s = Sync();
    std::lock_guard<std::mutex> lock(s.EventLock);
    s.EventSet = true;
    s.EventCV.notify_all();
}

bool WaitForSyncEvent(uint32_t Timeout) {
    TSyncState& s = Sync();
    std::unique_lock<std::mutex> lock(s.EventLock);
    const auto isSet = [&] { return s.EventSet; };
    const bool set = Timeout == INFINITE ? (s.EventCV.wait(lock, isSet), true)
                                         : s.EventCV.wait_for(lock, std::chrono::milliseconds(Timeout), isSet);
    s.EventSet = false;
    return set;
}

void Synchronize(const std::function<void()>& Method) {
    const uint32_t main = MainThreadID();
    if (main == 0 || main == GetCurrentThreadId()) {
        Method();
        return;
    }
    TSyncState& s = Sync();
    TSyncCall call{&Method, false, nullptr};
    {
        std::lock_guard<std::mutex> lock(s.QueueLock);
        s.Queue.push_back(&call);
    }
    SignalSyncEvent();
    std::unique_lock<std::mutex> lock(s.QueueLock);
    s.CallDone.wait(lock, [&] { return call.Done; });
    if (call.Error) std::rethrow_exception(call.Error);
}

bool CheckSynchronize() {
    if (MainThreadID() != GetCurrentThreadId()) return false;
    TSyncState& s = Sync();
    bool ran = false;
    for (;;) {
        TSyncCall* call;
        {
            std::lock_guard<std::mutex> lock(s.QueueLock);
            if (s.Queue.empty()) return ran;
            call = s.Queue.front();
            s.Queue.pop_front();
        }
        try {
            (*call->Method)();
        } catch (...) {
            call->Error = std::current_exception();
        }
        ran = true;
        std::lock_guard<std::mutex> lock(s.QueueLock);
        call->Done = true;
        s.CallDone.notify_all();
    }
}

} // namespace corvane
