#pragma once
// Dialling on demand: after mail was queued, the control service is asked
// to bring the connection up (command 1290) when enough queue files wait
// or the message carries a header line listed in dialheader.dat (one
// whole header line per line, comments allowed, letter case ignored). Any
// thread.
#include <string_view>

namespace corvane {

// True when the dial command was sent: with Force, or when the ".tmp"
// files of the current time-slot folder and of the outgoing queue reach
// DialUpQueueThreshold (0: no count), or, with DialUpHeaderCheck, when
// HasDialHeader(FileName).
bool TriggerDialUp(std::string_view FileName, bool Force);

// A header line of the message (trimmed; the header ends at the first
// empty line) equals a line of dialheader.dat, case ignored. False without
// the list.
bool HasDialHeader(std::string_view FileName);

} // namespace corvane
