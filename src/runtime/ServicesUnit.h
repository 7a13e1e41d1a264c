#pragma once
// The switch that lets one executable run either as a service (through the
// service application of Services.h) or as an ordinary program in the
// foreground (through the platform application), by RunAsServiceRequested:
// set at start-up unless the command line holds "systray" or "nodaemon".
// Its TServiceApplication lives in the namespace ServicesUnit, apart from the
// Services one. One instance (Application()), made by the unit's start-up;
// used by the main thread.
#include <string>
#include <string_view>

#include "platform/Application.h"
#include "runtime/Services.h"

namespace corvane::ServicesUnit {

// The host runs its services unless told to stay in the foreground.
bool RunAsServiceRequested();

class TServiceApplication : public TObject {
public:
    // Stores RunAsService and initialises the service application when it is
    // set, else the platform application. The other arguments have no use
    // here (as on Windows).
    void Initialize(std::string_view PIDFile, std::string_view STARTFile, bool ProcessLogStdEO,
                    std::string_view ProcessUser, std::string_view ProcessDir, bool RunAsService);
    template <class T>
    void CreateForm(T*& Reference) {
        if (FRunAsService)
            Services::Application().CreateForm(Reference);
        else
            corvane::Application().CreateForm(Reference);
    }
    void Run();
    bool RunAsService() const { return FRunAsService; }

private:
    bool FRunAsService = true;
};

TServiceApplication& Application();

void InitServicesUnitSwitch();
void FiniServicesUnitSwitch();

} // namespace corvane::ServicesUnit
