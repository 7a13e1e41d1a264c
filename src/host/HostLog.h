#pragma once
// The server's error log as the hosting side keeps it until the server's own
// log writer takes over: while started, every report of the library's error
// hook (LogHooks.h) is appended to "e<yyyymmdd>.log" (the day of the line,
// local time) in the folder "logs\" of the configuration folder, the
// settings' default logs root taken from the folder that holds the server's
// data here. One line per report, in the server log's layout: the source
// "SYSTEM" padded to 15 characters, the thread id in brackets (4 or 8
// upper-case hexadecimal digits), the time hh:nn:ss and the text, whose line
// breaks are followed by a blank; CR LF ends it. A line that cannot be
// written is dropped.
//
// Thread-safe: lines are appended under one lock, whole and in order.
#include <string>

namespace corvane {

// Installs the error hook, writing below ConfigFolder (inside form); an
// empty folder writes nothing.
void StartHostErrorLog(const std::string& ConfigFolder);
// Removes the hook; later reports are dropped.
void StopHostErrorLog();

// The file a line written at Now goes to (inside form).
std::string HostErrorLogFile(const std::string& ConfigFolder);

} // namespace corvane
