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
// Test hook: GetTickCount() reads exactly Value, and the wide count stands
// still, until the next hook call; moving forward from one frozen value to
// the next takes the wide count across the 32-bit wrap where the values say so.
void FreezeTickCountForTesting(uint32_t Value);
// Removes the shift or freeze set by the hooks above.
void ResetTickCountForTesting();

// Suspends the calling thread for at least Milliseconds ms (0 yields).
void Sleep(uint32_t Milliseconds);

} // namespace corvane
