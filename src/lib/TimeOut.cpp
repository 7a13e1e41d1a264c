/*
 * Timeouts kept as an end time that callers poll.
 */
#include "lib/TimeOut.h"

namespace corvane {

void StartTimeOut(uint32_t Milliseconds, TDateTime& Deadline) {
    // A TDateTime counts days, so 43,200,000 ms adds 0.5.
    Deadline = Now() + static_cast<double>(Milliseconds) / MSecsPerDay;
}

bool IsTimedOut(TDateTime Deadline) { return Now() >= Deadline; }

} // namespace corvane
