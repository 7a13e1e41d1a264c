#pragma once
// How the base library, the networking layer and the database layer report
// errors, database traces and slow operations without depending on a log
// writer: each report goes to a process-wide hook and is dropped when the
// hook is empty. A host installs the hooks and sets the levels, threshold and
// prefix once at start-up, before worker threads run; nothing in this system
// installs them, so every report call returns False there. The cells are
// atomics (the prefix sits behind a lock), so late changes are safe too; each
// hook must itself allow concurrent calls.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace corvane {

// A hook receives one zero-terminated line; its result is the report's.
using TLogHook = bool (*)(const char* Text);

// ---- Host side ----
// nullptr empties a hook.
void SetErrorLogHook(TLogHook Hook);
void SetDatabaseLogHook(TLogHook Hook);
void SetPerformanceLogHook(TLogHook Hook);
// The database layer writes guard violations at level 2, connection and
// query traces at level 3. Initially 0.
void SetDatabaseLogLevel(int32_t Level);
// Operations slower than this many whole seconds are reported. Initially 0.
void SetPerformanceThreshold(int32_t Seconds);
// Detail level of timings; callers ask for a minimum. Initially 0.
void SetPerformanceLogLevel(uint8_t Level);
uint8_t GetPerformanceLogLevel();
int32_t GetPerformanceThreshold();
// Put in front of database and performance lines. Initially "--".
void SetLogPrefix(std::string_view Prefix);
std::string GetLogPrefix();

// ---- Reporting side ----
// The error hook's result for Text; False without a hook. A Text with an
// embedded NUL reaches the hook only up to that byte.
bool WriteErrorLog(std::string_view Text);
// Text + " " + the exception's message to WriteErrorLog (no stack trace is
// available here, so nothing follows). The third text has no effect.
bool WriteExceptionLog(std::string_view Text, const std::exception& E, std::string_view Unused = {});
// Prefix + " " + Text to the database hook; False without a hook.
bool WriteDatabaseLog(std::string_view Text);
int32_t GetDatabaseLogLevel();
// Text to the performance hook; False without a hook.
bool WritePerformanceLog(std::string_view Text);
// True when the performance hook is installed and the performance log level
// is at least Level.
bool PerformanceLogEnabled(uint8_t Level);
// True when ElapsedMs / 1000 (as a fraction) is above the threshold.
bool PerformanceThresholdExceeded(uint32_t ElapsedMs);
// With a performance hook and either Force or the threshold exceeded, writes
// prefix + ": :" + ElapsedMs + " ms.  " + Text (Force) or prefix + ": :" +
// the whole seconds (halves to even) + " s.  " + Text.
void LogPerformance(uint32_t ElapsedMs, std::string_view Text, bool Force);

} // namespace corvane
