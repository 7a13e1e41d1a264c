#pragma once
// Operating-system threads the Windows way, and the main thread's queue of
// synchronised calls.
//
// A thread is made suspended or running; a suspended thread has not started
// its procedure yet and starts at the ResumeThread that brings its suspend
// count to 0. Linux cannot stop a running thread from outside: SuspendThread
// on a running thread fails with ERROR_NOT_SUPPORTED, except that a thread
// may suspend itself (it then blocks until another thread resumes it).
// Priorities are the Windows values (-15, -2..2, 15) mapped to nice values of
// the thread; a raise the process has no right to is remembered but not
// applied.
//
// Handles are owned by the caller and closed with CloseThreadHandle; the
// thread keeps its own reference while it runs, so a handle may be closed
// before the thread ends. Threads are detached: waiting is done on the handle.
// All routines are thread-safe and never throw; failures answer 0, False or
// an error value and set the last error (LastError.h).
//
// Synchronised calls: the thread that started the units is the main thread.
// Synchronize runs a call on it and blocks until it has run; the main thread
// runs waiting calls in CheckSynchronize, typically while it waits on the
// synchronisation event, which queued calls and ending threads signal.
#include <cstdint>
#include <functional>

#include "platform/Exceptions.h"
#include "platform/Process.h"

namespace corvane {

// The platform's thread exception ("Thread Error: ...").
CORVANE_DECLARE_EXCEPTION(EThread, Exception);

using TThreadHandle = uintptr_t;
using TThreadProc = uint32_t (*)(void* Arg);

constexpr int32_t THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Starts a thread on Proc(Arg), suspended (suspend count 1) when asked;
// ThreadId receives its system id. 0 on failure.
TThreadHandle CreateThread(TThreadProc Proc, void* Arg, bool CreateSuspended, uint32_t& ThreadId);
// Lowers the suspend count by one (not below 0); the thread starts or goes
// on when it reaches 0. The previous count, or 0xFFFFFFFF on error.
uint32_t ResumeThread(TThreadHandle H);
// Raises the suspend count of a thread that has not started or is suspended;
// a thread suspending itself blocks until resumed. The previous count, or
// 0xFFFFFFFF with ERROR_NOT_SUPPORTED for a running (or ended) thread.
uint32_t SuspendThread(TThreadHandle H);
bool SetThreadPriority(TThreadHandle H, int32_t Priority);
// THREAD_PRIORITY_ERROR_RETURN on error.
int32_t GetThreadPriority(TThreadHandle H);
// WAIT_OBJECT_0 once the thread has ended, WAIT_TIMEOUT after Timeout ms
// (INFINITE: no limit), WAIT_FAILED for handle 0.
uint32_t WaitForThread(TThreadHandle H, uint32_t Timeout);
// The procedure's result once ended, STILL_ACTIVE (259) before.
bool GetExitCodeThread(TThreadHandle H, uint32_t& ExitCode);
bool CloseThreadHandle(TThreadHandle H);
// The calling thread's system id.
uint32_t GetCurrentThreadId();
uint32_t MainThreadID();

// Runs Method on the main thread and returns when it has run; on the main
// thread itself it runs at once. An exception of Method passes on to the
// caller.
void Synchronize(const std::function<void()>& Method);
// On the main thread: runs every waiting synchronised call; True when one
// ran. Elsewhere it does nothing.
bool CheckSynchronize();
// Sets the synchronisation event (auto-reset).
void SignalSyncEvent();
// Waits up to Timeout ms for the event and resets it; True when it was set.
bool WaitForSyncEvent(uint32_t Timeout);

// Start-up: the calling thread becomes the main thread.
void InitThreadsUnit();

} // namespace corvane
