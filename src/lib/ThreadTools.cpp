#include "lib/ThreadTools.h"

#include <string>

#include "platform/LastError.h"

namespace corvane {

namespace {

// The operating-system priority of each level.
constexpr int32_t PriorityOfLevel[] = {-15, -2, -1, 0, 1, 2, 15};
constexpr uint32_t ResumeFailed = 0xFFFFFFFFu;

} // namespace

void TSafeThread::RaiseThreadError() {
    const uint32_t code = GetLastError();
    throw EThread("Thread Error: " + SysErrorMessage(code) + " (" + std::to_string(code) + ")");
}

TSafeThread::TSafeThread(bool CreateSuspended)
    : FFreeLock(new TCriticalSection()), FCreateSuspended(CreateSuspended), FSuspended(CreateSuspended) {
    // Always made suspended: it starts at the Resume of AfterConstruction (or
    // the owner's first Resume), and then still waits for the start gate.
    FHandle = CreateThread(ThreadProc, this, /*CreateSuspended=*/true, FThreadID);
    if (!FHandle) {
        const uint32_t code = GetLastError();
        delete FFreeLock;
        throw EThread("Thread creation error: " + SysErrorMessage(code));
    }
}

void TSafeThread::AfterConstruction() {
    if (FGateOpened) return;
    if (!FCreateSuspended) Resume();
    FGateOpened = true;
    FConstructorWaitSem.release();
}

uint32_t TSafeThread::ThreadProc(void* Self) {
    auto* thread = static_cast<TSafeThread*>(Self);
    thread->FConstructorWaitSem.acquire();
    if (!thread->FTerminated) {
        try {
            thread->Execute();
        } catch (...) {
            thread->FFatalException = std::current_exception();
        }
    }
    const bool freeIt = thread->FFreeOnTerminate;
    const uint32_t code = static_cast<uint32_t>(thread->FReturnValue);
    try {
        thread->NotifyTerminate();
    } catch (...) {
        // Nothing may leave the thread; keep it like an error of Execute.
        if (!thread->FFatalException) thread->FFatalException = std::current_exception();
    }
    thread->FFinished = true;
    SignalSyncEvent();
    if (freeIt) {
        TCriticalSection* lock = thread->FFreeLock;
        lock->Enter();
        delete thread;
        lock->Leave();
        delete lock;
    }
    return code;
}

void TSafeThread::StopAndWait() {
    if (FThreadID == 0 || FFinished) return;
    Terminate();
    if (!FGateOpened) {
        // Construction never completed: let the thread see the flag and end.
        FGateOpened = true;
        FConstructorWaitSem.release();
    }
    // Resume until the thread runs (it skips Execute once terminated).
    uint32_t previous;
    do {
        TSectionGuard guard(*FFreeLock);
        previous = ResumeThread(FHandle);
    } while (previous != ResumeFailed && previous > 1);
    FSuspended = false;
    WaitFor();
}

TSafeThread::~TSafeThread() {
    try {
        StopAndWait();
    } catch (...) {
        // A destructor cannot raise; the thread's end was awaited or cannot be.
    }
    if (FHandle) CloseThreadHandle(FHandle);
    if (!FFreeOnTerminate) delete FFreeLock;
}

void TSafeThread::Destroy() {
    StopAndWait();
    delete this;
}

void TSafeThread::NotifyTerminate() {
    if (OnTerminate) OnTerminate(this);
}

void TSafeThread::Resume() {
    TSectionGuard guard(*FFreeLock);
    const uint32_t previous = ResumeThread(FHandle);
    if (previous == ResumeFailed) RaiseThreadError();
    if (previous == 1) FSuspended = false;
}

void TSafeThread::Suspend() {
    const bool old = FSuspended;
    FSuspended = true;
    if (SuspendThread(FHandle) == ResumeFailed) {
        FSuspended = old;
        RaiseThreadError();
    }
}

void TSafeThread::SetSuspended(bool Value) {
    if (Value == FSuspended) return;
    if (Value)
        Suspend();
    else
        Resume();
}

TThreadPriority TSafeThread::Priority() const {
    const int32_t p = GetThreadPriority(FHandle);
    if (p == THREAD_PRIORITY_ERROR_RETURN) RaiseThreadError();
    for (uint8_t level = tpIdle; level <= tpTimeCritical; ++level)
        if (PriorityOfLevel[level] == p) return static_cast<TThreadPriority>(level);
    return tpNormal;
}

void TSafeThread::SetPriority(TThreadPriority Value) {
    if (!SetThreadPriority(FHandle, PriorityOfLevel[Value])) RaiseThreadError();
}

uint32_t TSafeThread::WaitFor() {
    if (GetCurrentThreadId() == MainThreadID()) {
        // Keep serving the worker's synchronised calls, which it may be
        // waiting on before it can end.
        for (;;) {
            const uint32_t r = WaitForThread(FHandle, 0);
            if (r == WAIT_OBJECT_0) break;
            if (r != WAIT_TIMEOUT) RaiseThreadError();
            WaitForSyncEvent(1000);
            CheckSynchronize();
        }
    } else if (WaitForThread(FHandle, INFINITE) != WAIT_OBJECT_0) {
        RaiseThreadError();
    }
    uint32_t code = 0;
    if (!GetExitCodeThread(FHandle, code)) RaiseThreadError();
    return code;
}

} // namespace corvane
