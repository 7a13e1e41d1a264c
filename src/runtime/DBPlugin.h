#pragma once
// The database provider plug-in: finding, loading, binding and unloading
// the outside library that keeps accounts, domains or log lines in a
// database (the C interface is in DBPluginABI.h).
//
// The library is looked for as <install>db.dll, <install>lib\db.dll, db.dll
// by the loader's search order (never the current folder) and
// <install>..\db\db.dll. Every one of the 70 exports is bound by name; one
// the library lacks stays null. A failed load is reported through the
// function-error log and tried again at the next call.
//
// Callers: InitDBPlugin(false), then an export only when it answered True
// and the export is bound, inside DBThreadSession (a TDBThreadSessionGuard).
// The loaded state and the entry points are atomics, so any thread may ask;
// loading itself is serialised by its own lock.
#include <cstdint>
#include <string_view>

#include "runtime/DBPluginABI.h"

namespace corvane {

// The bound entry points; null when not provided or not loaded.
struct TDBPluginEntries {
    corvane_DBSetConnection DBSetConnection = nullptr;
    corvane_DBLoadConfig DBLoadConfig = nullptr;
    corvane_DBDoLog DBDoLog = nullptr;
    corvane_DBDoneConnection DBDoneConnection = nullptr;
    corvane_DBTerminate DBTerminate = nullptr;
    corvane_DBTouchDomain DBTouchDomain = nullptr;
    corvane_DBGetDomain DBGetDomain = nullptr;
    corvane_DBGetLocalUser DBGetLocalUser = nullptr;
    corvane_DBGetLocalUserEx DBGetLocalUserEx = nullptr;
    corvane_DBProcessQuery DBProcessQuery = nullptr;
    corvane_DBEmailFile DBEmailFile = nullptr;
    corvane_DBRemoveEmailList DBRemoveEmailList = nullptr;
};

// The 70 export names, in the order of their families.
extern const char* const DBPluginExportNames[70];

// Makes sure the plug-in is loaded and has the settings: on the first call
// after a load (or with Force) DBSetConnection gets the settings'
// connection block and DBLoadConfig the install path, inside the database
// thread session. True when the plug-in is available.
bool InitDBPlugin(bool Force);
// Loads and binds the plug-in on first use; True when it is available.
bool EnsureDBPluginLoaded();
// When loaded: DBDoneConnection, DBTerminate (each when exported), then the
// library is released. Runs at the unit's shut-down.
void UnloadDBPlugin();
bool DBPluginLoaded();

// The typed entry points of the loaded plug-in (all null when not loaded).
const TDBPluginEntries& DBPlugin();
// The entry point of any export by name; null when not bound.
void* DBPluginExport(std::string_view Name);
// The named export of the plug-in made ready (InitDBPlugin), typed; null when
// it cannot be had.
template <class TFn>
TFn ReadyDBPluginExport(std::string_view Name) {
    if (!InitDBPlugin(false)) return nullptr;
    return reinterpret_cast<TFn>(DBPluginExport(Name));
}

void FiniDBPlugin();

// S as a short string of the plug-in interface: its first 255 bytes with
// their length.
corvane_shortstring MakeShortString(std::string_view S);

// Holds the calling thread's database session (DBThreadSession(true)) from
// construction and leaves it (DBThreadSession(false)) at destruction, also
// when an exception ends the scope. Entering waits without a time limit for
// a free slot; nesting on one thread never waits. Belongs to the thread that
// made it.
class TDBThreadSessionGuard {
public:
    TDBThreadSessionGuard();
    ~TDBThreadSessionGuard();
    TDBThreadSessionGuard(const TDBThreadSessionGuard&) = delete;
    TDBThreadSessionGuard& operator=(const TDBThreadSessionGuard&) = delete;
};

} // namespace corvane
