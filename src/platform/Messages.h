#pragma once
// Message queues of threads and the windows that receive their messages,
// the way the Windows message loop offers them. A thread gets its queue at
// its first PeekMessage or GetMessage (or when it makes a window); a window
// is a procedure bound to the thread that made it, and its messages arrive
// in that thread's queue and reach the procedure through DispatchMessage.
// Queues are unbounded and keep their order. All routines are thread-safe
// and never throw (a window procedure must not throw either).
#include <cstdint>
#include <functional>

namespace corvane {

using THWnd = uint32_t;
using TWParam = intptr_t;
using TLParam = intptr_t;

struct TMsg {
    THWnd hwnd = 0;  // 0: a thread message
    uint32_t message = 0;
    TWParam wParam = 0;
    TLParam lParam = 0;
};

constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;
constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;

using TWndProc = std::function<intptr_t(uint32_t Msg, TWParam W, TLParam L)>;

// Queues a thread message; False (ERROR_INVALID_THREAD_ID) when the thread
// has no queue.
bool PostThreadMessage(uint32_t ThreadId, uint32_t Msg, TWParam W, TLParam L);
// Queues a message for a window; False for an unknown window.
bool PostMessage(THWnd Wnd, uint32_t Msg, TWParam W, TLParam L);
// Queues WM_QUIT with ExitCode for the calling thread.
void PostQuitMessage(int32_t ExitCode);
// Takes (Remove) or looks at the oldest message of the calling thread's
// queue; False when there is none.
bool PeekMessage(TMsg& Msg, bool Remove);
// Waits up to TimeoutMs (INFINITE: no limit) for a message and takes it.
// 1 for a message, 0 for WM_QUIT (taken as well), -1 on time-out.
int32_t GetMessageTimeout(TMsg& Msg, uint32_t TimeoutMs);
// Waits without limit: False for WM_QUIT, True for any other message.
bool GetMessage(TMsg& Msg);
// Calls the procedure of Msg's window; 0 for a thread message or a window
// that is gone.
intptr_t DispatchMessage(const TMsg& Msg);

// Makes a window of the calling thread; DeallocateHWnd removes it (its
// queued messages are dropped by DispatchMessage).
THWnd AllocateHWnd(TWndProc Proc);
void DeallocateHWnd(THWnd Wnd);
// True while the window exists.
bool IsWindow(THWnd Wnd);

// Drops the calling thread's queue (a thread ending); later posts to it fail.
void DestroyThreadQueue();

} // namespace corvane
