#pragma once
// External synchronisation plug-ins: libraries named "<name>32.dll" in the
// "externalsync" folder of the install path (loaded as their ".so" twin) with the C interface of
// SyncPluginAbi.h, used to authenticate accounts whose authentication
// source names one, to fetch account lists and to edit a plug-in's own
// configuration. A plug-in is loaded on the first call that names it and
// stays loaded until the unit's shut-down; one that fails to load (missing
// file, missing export) is not kept, so the next call tries again.
//
// Log lines (the plug-in's own through LogProc, and the unit's) go to the
// server log as kind ltADsync, source "SYSTEM", with the whole text.
//
// Ownership: the global TSynchronizationLibraries owns every plug-in object.
// Thread-safety: loading and look-up are serialised under its CS; calls into
// a loaded plug-in are made without a lock from any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ObjectCollection.h"
#include "platform/Modules.h"
#include "platform/SyncObjs.h"
#include "runtime/SyncPluginAbi.h"

namespace corvane {

using TInitFunction = decltype(&Initialize);
using TAuthenticateFunction = decltype(&Authenticate);
using TEditConfigurationFunction = decltype(&EditConfiguration);
using TGetAccountListFunction = decltype(&GetAccountList);
using TDestroyStringProcedure = decltype(&DestroyString);

// One plug-in library.
class TSynchronizationLibrary : public TObject {
public:
    TSynchronizationLibrary() = default;
    // Unloads the library when it was initialised.
    ~TSynchronizationLibrary() override;
    TSynchronizationLibrary(const TSynchronizationLibrary&) = delete;
    TSynchronizationLibrary& operator=(const TSynchronizationLibrary&) = delete;

    // Loads DllPath, finds the five exports and calls "Initialize" with the
    // log routine and the install path; any export missing: unloaded, False.
    // True at once when already initialised.
    bool Initialize(std::string_view DllPath);
    // The plug-in's answers; False when not initialised.
    bool Authenticate(std::string_view AuthModeValue, std::string_view Password);
    bool EditConfiguration(std::string_view ConfFile);
    // ResultData := a copy of the plug-in's list (handed back through
    // "DestroyString"); False (logged) when the plug-in answers null or is
    // not initialised.
    bool GetAccountList(std::string_view ConfFile, int32_t StartIndex, int32_t PageSize, void* Full,
                        std::string& ResultData);

    HMODULE LB = 0;
    bool Initialized = false;
    TDestroyStringProcedure DestroyStringProcedure = nullptr;
    TAuthenticateFunction AuthenticateFunction = nullptr;
    TEditConfigurationFunction EditConfigurationFunction = nullptr;
    TGetAccountListFunction GetAccountListFunction = nullptr;
    TInitFunction InitFunction = nullptr;
    std::string LibraryFile;  // kept empty
};

// The loaded plug-ins by lower-cased name.
class TSynchronizationLibraries : public TObject {
public:
    TSynchronizationLibraries() = default;
    // Frees (and so unloads) every plug-in.
    ~TSynchronizationLibraries() override;
    TSynchronizationLibraries(const TSynchronizationLibraries&) = delete;
    TSynchronizationLibraries& operator=(const TSynchronizationLibraries&) = delete;

    // The plug-in kept under LibName (any letter case), loading it from the
    // install path first when needed; nullptr when it cannot be loaded.
    // Never raises.
    TSynchronizationLibrary* InitLibrary(std::string_view LibName);

    TCriticalSection CS;
    THashObjectCollection Hash;
};

// The unit's instance; nullptr outside start-up and shut-down.
TSynchronizationLibraries* SynchronizationLibraries();

// AuthString is "<plug-in>;<value>" (blanks around each trimmed; without a
// ";" the value is empty): True when that plug-in accepts the value with
// Password. Logged as "Authenticating", "Authenticated" or "Could not
// authenticate" with the whole AuthString.
bool AuthenticateByExternalSync(std::string_view AuthString, std::string_view Password);

// Unit start-up and shut-down, from the runtime's ordered unit list.
void InitGeneralSyncUnit();
void FiniGeneralSyncUnit();

} // namespace corvane
