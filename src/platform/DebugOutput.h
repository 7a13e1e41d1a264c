#pragma once
// The debugger output channel. Windows hands such text to an attached
// debugger; here it goes to standard error, one line per call, so a service
// run in the foreground shows it. Thread-safe: each call is one write.
#include <string_view>

namespace corvane {

// Writes Text and a line feed; failures are ignored.
void OutputDebugString(std::string_view Text);

} // namespace corvane
