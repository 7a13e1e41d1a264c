#pragma once
// Maintenance-log lines of the account and domain stores. Operations of this
// subsystem report failures by their results and write the reason here; a
// password never reaches a line. Lines go to the server log as ltMaintenance
// lines, and to one process-wide hook when one is installed (a host or test
// that watches them). The hook cell is atomic and the hook must allow
// concurrent calls.
#include <cstdint>
#include <exception>
#include <string_view>

namespace corvane {

// Receives the source name ("SYSTEM" for the stores' own lines) and the text.
using TMaintenanceLogHook = void (*)(std::string_view Source, std::string_view Text);

// nullptr empties the hook.
void SetMaintenanceLogHook(TMaintenanceLogHook Hook);

// The source name of the stores' own lines.
inline constexpr std::string_view SystemLogSource = "SYSTEM";

// One line of the maintenance log.
void LogMaintenanceLine(std::string_view Source, std::string_view Text);
// "Exception: " and the exception's message.
void LogMaintenanceException(std::string_view Source, const std::exception& E);

// The authentication log (ltAuth, level 2): attempts and the login policy's
// counts. Its own hook, installed like the maintenance one; no password, nor
// a digest of one, ever reaches it.
void SetAuthLogHook(TMaintenanceLogHook Hook);
void LogAuthLine(std::string_view Source, std::string_view Text);
// The directory synchronisation log (ltADsync), with its own hook.
void SetDirectoryLogHook(TMaintenanceLogHook Hook);
void LogDirectoryLine(std::string_view Source, std::string_view Text, uint8_t Level = 1);

// The error log (ltError, level 1): failures the administrator must see,
// such as a state file that cannot be written. Its own hook, likewise.
void SetAccountsErrorLogHook(TMaintenanceLogHook Hook);
void LogAccountsErrorLine(std::string_view Source, std::string_view Text);

} // namespace corvane
