#include "platform/SyncObjs.h"

#include <chrono>

namespace corvane {

TWaitResult TCriticalSection::WaitFor(uint32_t Timeout) {
    if (Timeout == 0xFFFFFFFFu) {
        FSection.lock();
        return TWaitResult::wrSignaled;
    }
    return FSection.try_lock_for(std::chrono::milliseconds(Timeout)) ? TWaitResult::wrSignaled
                                                                      : TWaitResult::wrTimeout;
}

} // namespace corvane
