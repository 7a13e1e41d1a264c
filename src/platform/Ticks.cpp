#include "platform/Ticks.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace corvane {

namespace {
// Added to the monotonic clock; only tests change it.
std::atomic<int64_t> TickShift{0};

int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

uint64_t GetTickCount64() {
    return static_cast<uint64_t>(MonotonicMs() + TickShift.load(std::memory_order_relaxed));
}

uint32_t GetTickCount() {
    return static_cast<uint32_t>(GetTickCount64());
}

void SetTickCountForTesting(uint32_t Value) {
    // Keep the 64-bit count positive: move forward to the next point whose
    // low 32 bits equal Value.
    const int64_t now = MonotonicMs();
    const int64_t high = now & ~int64_t{0xFFFFFFFF};
    int64_t target = high + static_cast<int64_t>(Value);
    if (target < now) target += int64_t{1} << 32;
    TickShift.store(target - now, std::memory_order_relaxed);
}

void ResetTickCountForTesting() {
    TickShift.store(0, std::memory_order_relaxed);
}

void Sleep(uint32_t Milliseconds) {
    if (Milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

} // namespace corvane
