#pragma once
// The local time now for callers that ask many times a second.
#include "platform/DateTime.h"

namespace corvane {

// Now's value, with the conversion to local time done once per second on
// each thread (a log line asks for the time; the zone rules need not be
// consulted for each), so a change of the zone shows from that thread's next
// second on. Any thread may call it.
TDateTime NowOncePerSecond();

} // namespace corvane
