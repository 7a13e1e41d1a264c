#pragma once
// TSafeThread, the base class of the library's worker threads. A descendant
// overrides Execute (and, when it needs to, NotifyTerminate) and polls
// IsTerminated.
//
// Three promises set it apart from a plain thread:
// - Execute never starts before the whole object is built. C++ has no hook
//   that runs after the outermost constructor, so a thread is made through
//   NewSafeThread or MakeSafeThread, which call AfterConstruction once the
//   object is complete; until then the new thread waits at a start gate,
//   even when a constructor calls Resume. A thread built some other way runs
//   nothing until its maker calls AfterConstruction.
// - The terminate notice (NotifyTerminate, OnTerminate) runs in the ending
//   thread itself.
// - A FreeOnTerminate thread frees itself under its own lock, the one Resume
//   holds, so a Resume in progress never meets a half-freed object. Nothing
//   may touch such a thread once it has been started.
//
// Ownership: an owner frees a thread that does not free itself with Destroy
// (or through TSafeThreadPtr), which terminates it, lets a suspended thread
// run out and waits for it while the descendant is still whole; the
// destructor alone cannot do that for a descendant whose Execute uses its own
// fields.
// Linux cannot stop a running thread from outside: Suspend of a running
// thread raises EThread; a thread may suspend itself, and a thread that has
// not started yet may be suspended further.
// Thread-safety: Terminate, IsTerminated, Suspended and FreeOnTerminate may be
// used from any thread; the rest belongs to the owner.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <semaphore>
#include <utility>

#include "platform/SyncObjs.h"
#include "platform/Threads.h"

namespace corvane {

using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TSafeThread : public TObject {
public:
    // Starts the operating-system thread, held at the start gate. Raises
    // EThread "Thread creation error: <system text>" when it cannot be made.
    explicit TSafeThread(bool CreateSuspended);
    // Stops and waits for a thread that has not finished (see Destroy); a
    // thread that frees itself has finished by then.
    ~TSafeThread() override;
    TSafeThread(const TSafeThread&) = delete;
    TSafeThread& operator=(const TSafeThread&) = delete;

    // Resumes the thread unless it was created suspended, then opens the
    // start gate. Runs once; later calls do nothing.
    void AfterConstruction();
    // Terminate; open the gate when construction never completed; let a
    // suspended thread run out; WaitFor; then free the object.
    void Destroy();

    // Sets the terminated flag only; Execute must poll IsTerminated.
    void Terminate() { FTerminated = true; }
    bool IsTerminated() const { return FTerminated; }
    // Under the object's lock: one resume of the OS thread; clears Suspended
    // when the thread now runs. Raises EThread "Thread Error: <text> (<code>)".
    void Resume();
    // Raises EThread for a running thread other than the caller; a thread
    // that suspends itself blocks until resumed.
    void Suspend();
    bool Suspended() const { return FSuspended; }
    void SetSuspended(bool Value);
    // tpNormal when the thread's priority is none of the levels.
    TThreadPriority Priority() const;
    void SetPriority(TThreadPriority Value);
    // Waits until the thread has ended and returns its exit code. On the
    // main thread it runs waiting synchronised calls meanwhile.
    uint32_t WaitFor();
    // Runs Method on the main thread (not tied to any thread object).
    static void Synchronize(const std::function<void()>& Method) { corvane::Synchronize(Method); }

    // The exception that escaped Execute (or the terminate notice); null
    // when none. Kept with the object.
    std::exception_ptr FatalException() const { return FFatalException; }
    bool FreeOnTerminate() const { return FFreeOnTerminate; }
    void SetFreeOnTerminate(bool Value) { FFreeOnTerminate = Value; }
    TThreadHandle Handle() const { return FHandle; }
    uint32_t ThreadID() const { return FThreadID; }
    bool Finished() const { return FFinished; }
    // Set before the thread starts; called in the ending thread.
    TNotifyEvent OnTerminate;

protected:
    // Calls OnTerminate with this thread as sender when it is assigned.
    virtual void NotifyTerminate();
    virtual void Execute() = 0;
    // The thread's exit code; Execute may set it.
    int32_t ReturnValue() const { return FReturnValue; }
    void SetReturnValue(int32_t Value) { FReturnValue = Value; }

private:
    static uint32_t ThreadProc(void* Self);
    void StopAndWait();
    [[noreturn]] static void RaiseThreadError();

    TThreadHandle FHandle = 0;
    uint32_t FThreadID = 0;
    std::binary_semaphore FConstructorWaitSem{0};
    bool FGateOpened = false;
    TCriticalSection* FFreeLock;
    bool FCreateSuspended;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FSuspended;
    std::atomic<bool> FFreeOnTerminate{false};
    std::atomic<bool> FFinished{false};
    int32_t FReturnValue = 0;
    std::exception_ptr FFatalException;
};

struct TSafeThreadDeleter {
    void operator()(TSafeThread* Thread) const { Thread->Destroy(); }
};
// The owner of a thread that does not free itself.
template <typename T>
using TSafeThreadPtr = std::unique_ptr<T, TSafeThreadDeleter>;

// Builds a T and calls AfterConstruction once it is complete. For a
// FreeOnTerminate thread the pointer is only good until the thread may have
// ended.
template <typename T, typename... Args>
T* NewSafeThread(Args&&... args) {
    T* thread = new T(std::forward<Args>(args)...);
    try {
        thread->AfterConstruction();
    } catch (...) {
        thread->Destroy();
        throw;
    }
    return thread;
}

template <typename T, typename... Args>
TSafeThreadPtr<T> MakeSafeThread(Args&&... args) {
    return TSafeThreadPtr<T>(NewSafeThread<T>(std::forward<Args>(args)...));
}

} // namespace corvane
