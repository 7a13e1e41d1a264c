#include "accounts/AccountsLog.h"

#include <atomic>
#include <string>

#include "runtime/ServerLog.h"

namespace corvane {

namespace {
std::atomic<TMaintenanceLogHook> MaintenanceHook{nullptr};
} // namespace

void SetMaintenanceLogHook(TMaintenanceLogHook Hook) { MaintenanceHook.store(Hook); }

void LogMaintenanceLine(std::string_view Source, std::string_view Text) {
    LogLine(ltMaintenance, Source, Text);
    if (TMaintenanceLogHook hook = MaintenanceHook.load()) hook(Source, Text);
}

void LogMaintenanceException(std::string_view Source, const std::exception& E) {
    LogExceptionMessage(ltMaintenance, Source, E);
    if (TMaintenanceLogHook hook = MaintenanceHook.load()) hook(Source, std::string("Exception: ") + E.what());
}

} // namespace corvane
