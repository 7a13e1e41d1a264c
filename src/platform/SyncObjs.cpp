/*
 * Timed waits on a lock and on events, where an event is one flag under a mutex that setters write
 * and waiters test.
 */
#include "platform/SyncObjs.h"

#include <chrono>

namespace corvane {

TWaitResult TCriticalSection::WaitFor(uint32_t Timeout) {
    // The no-limit value must not reach try_lock_for, which would take it as about 49.7 days.
    if (Timeout == 0xFFFFFFFFu) {
        FSection.lock();
        return TWaitResult::wrSignaled;
    }
    return FSection.try_lock_for(std::chrono::milliseconds(Timeout)) ? TWaitResult::wrSignaled
                                                                      : TWaitResult::wrTimeout;
}

void TEvent::SetEvent() {
    {
        std::lock_guard<std::mutex> g(FLock);
        FSignaled = true;
    }
    // An auto-reset signal admits one waiter, so waking more would be useless.
    if (FManualReset)
        FChanged.notify_all();
    else
        FChanged.notify_one();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> g(FLock);
    FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
    std::unique_lock<std::mutex> g(FLock);
    const auto signaled = [this] { return FSignaled; };
    if (Timeout == 0xFFFFFFFFu)
        FChanged.wait(g, signaled);
    else if (!FChanged.wait_for(g, std::chrono::milliseconds(Timeout), signaled))
        return TWaitResult::wrTimeout;
    // Cleared while still locked, so two waiters cannot take one signal.
    if (!FManualReset) FSignaled = false;
    return TWaitResult::wrSignaled;
}

} // namespace corvane
