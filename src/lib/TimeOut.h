#pragma once
// Deadlines as local date-times. Thread-safe.
#include <cstdint>

#include "platform/DateTime.h"

namespace corvane {

// Deadline := now (local date-time) + Milliseconds.
void StartTimeOut(uint32_t Milliseconds, TDateTime& Deadline);
// True when the current local date-time is at or after Deadline.
bool IsTimedOut(TDateTime Deadline);

} // namespace corvane
