/*
 * Loads external synchronisation plug-ins on demand and passes authentication, account-list and
 * configuration calls to them. AuthenticateByExternalSync splits its string into plug-in name and
 * value, gets the library from InitLibrary and asks it. InitLibrary returns the object kept in
 * Hash or makes one, which enters Hash only after its own Initialize has succeeded, so other
 * threads do not meet a half-loaded plug-in. Until InitGeneralSyncUnit has run there is no
 * Libraries object, and authentication is refused.
 */
#include "runtime/GeneralSyncUnit.h"

#include <exception>
#include <memory>

#include "lib/StringUnit.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Never destroyed at exit: a library's shut-down may run after the
// process's static destructors.
TSynchronizationLibraries* Libraries = nullptr;

void SyncLog(std::string_view Text, uint8_t Level) { LogLine(ltADsync, "SYSTEM", Text, Level, lfWholeText); }

// Handed to the plug-ins: nothing may leave it across the C boundary.
extern "C" void SyncLogProc(const char* Text, uint8_t Level) noexcept {
    try {
        // A null Text is logged as an empty one.
        SyncLog(Text ? Text : "", Level);
    } catch (const std::exception&) {
        // A log line that cannot be written is dropped.
    }
}

} // namespace

TSynchronizationLibrary::~TSynchronizationLibrary() {
    // A failed Initialize has already unloaded the library itself.
    if (Initialized && LB) FreeLibrary(LB);
}

bool TSynchronizationLibrary::Initialize(std::string_view DllPath) {
    if (Initialized) return true;
    LB = LoadLibrary(DllPath);
    if (!LB) return false;
    DestroyStringProcedure = reinterpret_cast<TDestroyStringProcedure>(GetProcAddress(LB, "DestroyString"));
    AuthenticateFunction = reinterpret_cast<TAuthenticateFunction>(GetProcAddress(LB, "Authenticate"));
    EditConfigurationFunction =
        reinterpret_cast<TEditConfigurationFunction>(GetProcAddress(LB, "EditConfiguration"));
    GetAccountListFunction = reinterpret_cast<TGetAccountListFunction>(GetProcAddress(LB, "GetAccountList"));
    InitFunction = reinterpret_cast<TInitFunction>(GetProcAddress(LB, "Initialize"));
    if (!DestroyStringProcedure || !AuthenticateFunction || !EditConfigurationFunction || !GetAccountListFunction ||
        !InitFunction) {
        FreeLibrary(LB);
        LB = 0;
        return false;
    }
    // Runs only once all five exports are found. The path pointer is good for this call alone, so
    // a plug-in that needs the path later must copy it.
    InitFunction(&SyncLogProc, ToOsPath(GetInstallPath()).c_str());
    Initialized = true;
    return true;
}

bool TSynchronizationLibrary::Authenticate(std::string_view AuthModeValue, std::string_view Password) {
    if (!Initialized) return false;
    // A string_view need not end in a zero byte, which the C interface expects, hence the copies.
    return AuthenticateFunction(std::string(AuthModeValue).c_str(), std::string(Password).c_str()) != 0;
}

bool TSynchronizationLibrary::EditConfiguration(std::string_view ConfFile) {
    if (!Initialized) return false;
    return EditConfigurationFunction(ToOsPath(ConfFile).c_str()) != 0;
}

bool TSynchronizationLibrary::GetAccountList(std::string_view ConfFile, int32_t StartIndex, int32_t PageSize,
                                             void* Full, std::string& ResultData) {
    ResultData.clear();
    if (!Initialized) {
        SyncLog("Could not get accounts list - dll not initialized", 2);
        return false;
    }
    const char* list = GetAccountListFunction(ToOsPath(ConfFile).c_str(), StartIndex, PageSize, Full);
    if (!list) {
        SyncLog("Could not get accounts list from external synchronization library", 2);
        return false;
    }
    // The text is copied first, because the plug-in's own routine then frees the list.
    ResultData = list;
    DestroyStringProcedure(list);
    return true;
}

TSynchronizationLibraries::~TSynchronizationLibraries() { Hash.ClearAndFree(); }

TSynchronizationLibrary* TSynchronizationLibraries::InitLibrary(std::string_view LibName) {
    try {
        TSectionGuard guard(CS);
        // Only the key is lower-cased; the file name keeps the caller's spelling. "Demo" loads
        // Demo32.dll and is kept as "demo".
        const std::string key = LowerCase(LibName);
        if (auto* kept = static_cast<TSynchronizationLibrary*>(Hash.Get(key))) return kept;
        auto lib = std::make_unique<TSynchronizationLibrary>();
        if (!lib->Initialize(GetInstallPath() + "externalsync\\" + std::string(LibName) + "32.dll")) return nullptr;
        // lib lets go only after Add has returned, so if Add throws the object is still freed.
        Hash.Add(key, lib.get());
        return lib.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

TSynchronizationLibraries* SynchronizationLibraries() { return Libraries; }

bool AuthenticateByExternalSync(std::string_view AuthString, std::string_view Password) {
    const std::string name = GetToken(AuthString, 0, ';');
    const std::string value = GetToken(AuthString, 1, ';', /*Rest=*/true);
    const std::string whole(AuthString);
    SyncLog("Authenticating " + whole, 1);
    TSynchronizationLibrary* lib = Libraries ? Libraries->InitLibrary(name) : nullptr;
    // For "demo;sales" the plug-in "demo" is asked about "sales"; one that could not be loaded
    // counts as a refusal.
    const bool ok = lib && lib->Authenticate(value, Password);
    if (ok)
        SyncLog("Authenticated " + whole, 1);
    else
        SyncLog("Could not authenticate " + whole, 2);
    return ok;
}

void InitGeneralSyncUnit() {
    if (!Libraries) Libraries = new TSynchronizationLibraries();
}

void FiniGeneralSyncUnit() {
    // This unloads the plug-ins. Calls into them hold no lock, so none may still be running.
    delete Libraries;
    Libraries = nullptr;
}

} // namespace corvane
