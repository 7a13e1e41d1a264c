#pragma once
// The millisecond tick count and sleeping.
// The tick count is the monotonic clock in milliseconds, truncated to 32 bits,
// so it wraps after about 49.7 days; code that compares ticks must subtract
// unsigned values rather than compare them. Thread-safe.
#include <cstdint>

namespace corvane {

// Milliseconds of the monotonic clock (plus the test shift), low 32 bits.
uint32_t GetTickCount();
// The same clock without truncation.
uint64_t GetTickCount64();

// Test hook: from now on GetTickCount() reads Value (and runs on from there),
// so a test can place the count just before the 32-bit wrap.
void SetTickCountForTesting(uint32_t Value);
// Removes the shift set by SetTickCountForTesting.
void ResetTickCountForTesting();

// Suspends the calling thread for at least Milliseconds ms (0 yields).
void Sleep(uint32_t Milliseconds);

} // namespace corvane
