/*
 * Sends a log line to two places in a fixed order: LogLine or LogExceptionMessage writes it to the
 * server log first, then the hook of that log, if one is set, gets the source and text on the
 * caller's own thread. The four logs keep separate hook cells, so replacing one leaves the others
 * as they were.
 */
#include "accounts/AccountsLog.h"

#include <atomic>
#include <string>

#include "runtime/ServerLog.h"

namespace corvane {

namespace {
std::atomic<TMaintenanceLogHook> MaintenanceHook{nullptr};
std::atomic<TMaintenanceLogHook> AuthHook{nullptr};
std::atomic<TMaintenanceLogHook> DirectoryHook{nullptr};
std::atomic<TMaintenanceLogHook> AccountsErrorHook{nullptr};
} // namespace

void SetMaintenanceLogHook(TMaintenanceLogHook Hook) { MaintenanceHook.store(Hook); }

void LogMaintenanceLine(std::string_view Source, std::string_view Text) {
    LogLine(ltMaintenance, Source, Text);
    // The cell is read once into a local: testing it and then reading it again could call nullptr
    // when another thread empties the hook in between.
    if (TMaintenanceLogHook hook = MaintenanceHook.load()) hook(Source, Text);
}

void LogMaintenanceException(std::string_view Source, const std::exception& E) {
    LogExceptionMessage(ltMaintenance, Source, E);
    if (TMaintenanceLogHook hook = MaintenanceHook.load()) hook(Source, std::string("Exception: ") + E.what());
}

void SetAuthLogHook(TMaintenanceLogHook Hook) { AuthHook.store(Hook); }

void LogAuthLine(std::string_view Source, std::string_view Text) {
    LogLine(ltAuth, Source, Text, 2);
    if (TMaintenanceLogHook hook = AuthHook.load()) hook(Source, Text);
}

void SetDirectoryLogHook(TMaintenanceLogHook Hook) { DirectoryHook.store(Hook); }

// Level goes to LogLine alone; the hook gets the line whatever its level.
void LogDirectoryLine(std::string_view Source, std::string_view Text, uint8_t Level) {
    LogLine(ltADsync, Source, Text, Level);
    if (TMaintenanceLogHook hook = DirectoryHook.load()) hook(Source, Text);
}

void SetAccountsErrorLogHook(TMaintenanceLogHook Hook) { AccountsErrorHook.store(Hook); }

void LogAccountsErrorLine(std::string_view Source, std::string_view Text) {
    LogLine(ltError, Source, Text);
    if (TMaintenanceLogHook hook = AccountsErrorHook.load()) hook(Source, Text);
}

} // namespace corvane
