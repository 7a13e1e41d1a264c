#include "platform/Ticks.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace corvane {

namespace {
// Added to the monotonic clock; only tests change it.
std::atomic<int64_t> TickShift{0};
// The wide count while a test holds it still, else -1.
std::atomic<int64_t> FrozenTicks{-1};

int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

uint64_t GetTickCount64() {
    const int64_t frozen = FrozenTicks.load(std::memory_order_relaxed);
    if (frozen >= 0) return static_cast<uint64_t>(frozen);
    return static_cast<uint64_t>(MonotonicMs() + TickShift.load(std::memory_order_relaxed));
}

uint32_t GetTickCount() {
    return static_cast<uint32_t>(GetTickCount64());
}

namespace {
// The next wide count from Now on whose low 32 bits equal Value, so that the
// wide count stays positive and never runs back.
int64_t NextWithLowBits(int64_t now, uint32_t value) {
    const int64_t high = now & ~int64_t{0xFFFFFFFF};
    int64_t target = high + static_cast<int64_t>(value);
    if (target < now) target += int64_t{1} << 32;
    return target;
}
} // namespace

void SetTickCountForTesting(uint32_t Value) {
    const int64_t now = MonotonicMs();
    FrozenTicks.store(-1, std::memory_order_relaxed);
    TickShift.store(NextWithLowBits(now, Value) - now, std::memory_order_relaxed);
}

void FreezeTickCountForTesting(uint32_t Value) {
    const int64_t now = static_cast<int64_t>(GetTickCount64());
    FrozenTicks.store(NextWithLowBits(now, Value), std::memory_order_relaxed);
}

void ResetTickCountForTesting() {
    FrozenTicks.store(-1, std::memory_order_relaxed);
    TickShift.store(0, std::memory_order_relaxed);
}

void Sleep(uint32_t Milliseconds) {
    if (Milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

} // namespace corvane
