#include "platform/Messages.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Threads.h"

namespace corvane {

namespace {

struct TQueue {
    std::mutex Lock;
    std::condition_variable Arrived;
    std::deque<TMsg> Messages;
};

struct TWindow {
    uint32_t ThreadId = 0;
    std::shared_ptr<TWndProc> Proc;
};

std::mutex& MessageTableLock() {
    static std::mutex m;
    return m;
}
// The tables are never destroyed: a service's threads may still post and
// read messages while the process exits.
std::map<uint32_t, std::shared_ptr<TQueue>>& Queues() {
    static auto& m = *new std::map<uint32_t, std::shared_ptr<TQueue>>;
    return m;
}
std::map<THWnd, TWindow>& Windows() {
    static auto& m = *new std::map<THWnd, TWindow>;
    return m;
}
THWnd NextWindow = 0x10000;

std::shared_ptr<TQueue> QueueOf(uint32_t threadId, bool create) {
    std::lock_guard<std::mutex> g(MessageTableLock());
    auto it = Queues().find(threadId);
    if (it != Queues().end()) return it->second;
    if (!create) return nullptr;
    auto q = std::make_shared<TQueue>();
    Queues()[threadId] = q;
    return q;
}

std::shared_ptr<TQueue> OwnQueue() { return QueueOf(GetCurrentThreadId(), true); }

void Push(TQueue& q, const TMsg& m) {
    {
        std::lock_guard<std::mutex> g(q.Lock);
        q.Messages.push_back(m);
    }
    q.Arrived.notify_all();
}

} // namespace

bool PostThreadMessage(uint32_t ThreadId, uint32_t Msg, TWParam W, TLParam L) {
    std::shared_ptr<TQueue> q = QueueOf(ThreadId, false);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    Push(*q, TMsg{0, Msg, W, L});
    return true;
}

bool PostMessage(THWnd Wnd, uint32_t Msg, TWParam W, TLParam L) {
    uint32_t thread = 0;
    {
        std::lock_guard<std::mutex> g(MessageTableLock());
        auto it = Windows().find(Wnd);
        if (it == Windows().end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        thread = it->second.ThreadId;
    }
    std::shared_ptr<TQueue> q = QueueOf(thread, false);
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    Push(*q, TMsg{Wnd, Msg, W, L});
    return true;
}

void PostQuitMessage(int32_t ExitCode) { Push(*OwnQueue(), TMsg{0, WM_QUIT, ExitCode, 0}); }

bool PeekMessage(TMsg& Msg, bool Remove) {
    std::shared_ptr<TQueue> q = OwnQueue();
    std::lock_guard<std::mutex> g(q->Lock);
    if (q->Messages.empty()) return false;
    Msg = q->Messages.front();
    if (Remove) q->Messages.pop_front();
    return true;
}

int32_t GetMessageTimeout(TMsg& Msg, uint32_t TimeoutMs) {
    std::shared_ptr<TQueue> q = OwnQueue();
    std::unique_lock<std::mutex> g(q->Lock);
    const auto any = [&] { return !q->Messages.empty(); };
    if (TimeoutMs == INFINITE)
        q->Arrived.wait(g, any);
    else if (!q->Arrived.wait_for(g, std::chrono::milliseconds(TimeoutMs), any))
        return -1;
    Msg = q->Messages.front();
    q->Messages.pop_front();
    return Msg.message == WM_QUIT ? 0 : 1;
}

bool GetMessage(TMsg& Msg) { return GetMessageTimeout(Msg, INFINITE) == 1; }

intptr_t DispatchMessage(const TMsg& Msg) {
    if (Msg.hwnd == 0) return 0;
    std::shared_ptr<TWndProc> proc;
    {
        std::lock_guard<std::mutex> g(MessageTableLock());
        auto it = Windows().find(Msg.hwnd);
        if (it == Windows().end()) return 0;
        proc = it->second.Proc;
    }
    return (*proc)(Msg.message, Msg.wParam, Msg.lParam);
}

THWnd AllocateHWnd(TWndProc Proc) {
    const uint32_t thread = GetCurrentThreadId();
    OwnQueue();
    std::lock_guard<std::mutex> g(MessageTableLock());
    while (NextWindow == 0 || Windows().count(NextWindow)) ++NextWindow;
    const THWnd w = NextWindow++;
    Windows()[w] = TWindow{thread, std::make_shared<TWndProc>(std::move(Proc))};
    return w;
}

void DeallocateHWnd(THWnd Wnd) {
    std::lock_guard<std::mutex> g(MessageTableLock());
    Windows().erase(Wnd);
}

bool IsWindow(THWnd Wnd) {
    std::lock_guard<std::mutex> g(MessageTableLock());
    return Windows().count(Wnd) != 0;
}

void DestroyThreadQueue() {
    std::lock_guard<std::mutex> g(MessageTableLock());
    Queues().erase(GetCurrentThreadId());
}

} // namespace corvane
