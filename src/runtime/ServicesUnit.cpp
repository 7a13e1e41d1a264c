/*
 * Routes one start, form creation and run sequence to either the service application or the
 * platform application. The choice is passed to Initialize and kept for the later calls.
 */
#include "runtime/ServicesUnit.h"

#include "lib/ProcessUnit.h"

namespace corvane::ServicesUnit {

namespace {
TServiceApplication* TheApplication = nullptr;
bool RunAsServiceFlag = false;
} // namespace

bool RunAsServiceRequested() { return RunAsServiceFlag; }

void TServiceApplication::Initialize(std::string_view, std::string_view, bool, std::string_view, std::string_view,
                                     bool RunAsService) {
    // Stored first because CreateForm and Run branch on it too; call Initialize before either, or
    // they follow the default, true.
    FRunAsService = RunAsService;
    if (FRunAsService)
        Services::Application().Initialize();
    else
        corvane::Application().Initialize();
}

void TServiceApplication::Run() {
    if (FRunAsService)
        Services::Application().Run();
    else
        corvane::Application().Run();
}

TServiceApplication& Application() { return *TheApplication; }

void InitServicesUnitSwitch() {
    std::string unused;
    // Only a switch's presence counts, its value is discarded: "nodaemon" alone makes this false.
    RunAsServiceFlag =
        IsWinNT && !FindCmdLineSwitchValue("systray", unused) && !FindCmdLineSwitchValue("nodaemon", unused);
    if (!TheApplication) TheApplication = new TServiceApplication;
}

void FiniServicesUnitSwitch() {
    delete TheApplication;
    TheApplication = nullptr;
}

} // namespace corvane::ServicesUnit
