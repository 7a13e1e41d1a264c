/*
 * Loads the database plug-in once for the process, looks up its exports by name and hands them out
 * as typed entries or raw pointers. EnsureDBPluginLoaded only loads the library; InitDBPlugin also
 * passes it the connection string and the configuration path. Loading, set-up and unloading take
 * turns on LoadLock, while the lookups read only the Loaded flag, which is set after the tables
 * are filled. UnloadDBPlugin empties the tables and frees the library, so no entry may be called
 * after it.
 */
#include "runtime/DBPlugin.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/LastError.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"

namespace corvane {

// The bound must equal the number of names. A larger one would leave null pointers at the end,
// which the loops below would compare and look up as names. Exports runs parallel to this list.
const char* const DBPluginExportNames[70] = {
    // connection and configuration
    "DBSetConnection", "DBGetConnection", "DBCheckConnection", "DBDoneConnection", "DBTerminate", "DBLoadConfig",
    "DBGetErrorString", "DBProcessQuery", "DBUpdateDB", "DBUpdateDBVersion", "DBConvertStorage",
    "DBMigrateDatabase", "DBFreeList",
    // schema
    "DBCreateTables", "DBDropTables", "DBCreateLogTables", "DBDropLogTables", "DBChallengeCreateTables",
    "DBChallengeDropTables",
    // accounts
    "DBSaveUsers", "DBDeleteUsers", "DBGetLocalUser", "DBGetLocalUserEx", "DBFindUserString", "DBGetTotalUsers",
    "DBGetUsers", "DBGetUsersReal", "DBGetUsersIndex", "DBInitUsers", "DBNextUser", "DBDoneUsers",
    "DBCheckNewAlias", "DBCheckForMailbox",
    // authentication
    "DBAuthenticateUser", "DBAuthenticateNext", "DBAuthenticateDone",
    // domains
    "DBGetDomain", "DBSetDomain", "DBGetDomains", "DBGetDomainList", "DBReleaseDomainList", "DBGetDomainCount",
    "DBAddDomain", "DBRenameDomain", "DBDeleteDomain", "DBTouchDomain", "DBSetDomainIP", "DBMakeDomainPrimary",
    // user-access cache
    "DBUserAccessGetUserInfo", "DBUserAccessGetIMAPPOPLogin", "DBUserAccessStoreCache", "DBUserAccessGetAllData",
    // mailing lists
    "DBEmailFile", "DBRemoveEmailList",
    // database log
    "DBDoLog",
    // greylisting
    "DBGLDeleteOld", "DBGLGet", "DBGLSet", "DBGLGetList",
    // sender challenge
    "DBSenderChallenge", "DBAddSenderChallenge", "DBSetSenderChallenge", "DBGetChallengeOlderFolders",
    "DBDeleteChallengeFolder", "DBChallengeGetList", "DBChallengeDeleteEmail", "DBGetChallengeFolder",
    "DBChallengeUpdateUser", "DBChallengeDeleteDomain", "DBChallengeRenameDomain"};

namespace {

constexpr size_t ExportCount = std::size(DBPluginExportNames);

// Never destroyed: the unit's shut-down may run late.
std::recursive_mutex& LoadLock = *new std::recursive_mutex;
std::atomic<bool> Loaded{false};
HMODULE Library = 0;
void* Exports[ExportCount] = {};
TDBPluginEntries Entries;
// Given out while no plug-in is loaded, so callers can test an entry for null without asking first
// whether the library is there.
const TDBPluginEntries NoEntries;
// Set while this thread loads the plug-in: the failure report it writes
// must not try the plug-in again.
thread_local bool LoadingHere = false;

// Null means either a name outside the list or one the loaded library does not export. The
// comparison is case-sensitive.
void* ExportByName(std::string_view Name) {
    for (size_t i = 0; i < ExportCount; ++i)
        if (Name == DBPluginExportNames[i]) return Exports[i];
    return nullptr;
}

template <class T>
void Bind(T& Entry, std::string_view Name) {
    // The cast checks nothing: the type declared in TDBPluginEntries must match the library's
    // function. A missing export stays null.
    Entry = reinterpret_cast<T>(ExportByName(Name));
}

bool LoadDBPlugin() {
    // The caller holds LoadLock. This second look at the flag serves a thread that waited for the
    // lock while another one did the loading.
    if (Loaded.load(std::memory_order_acquire)) return true;
    const std::string install = GetInstallPath();
    // Tried in this order, and the first library with one of our exports wins. The names are
    // joined without a separator, so the install path has to end in one.
    const std::string tries[] = {install + "db.dll", install + "lib\\db.dll", "db.dll", install + "..\\db\\db.dll"};
    HMODULE h = 0;
    for (const std::string& name : tries) {
        h = LoadLibrary(name);
        if (!h) continue;
        // "db.dll" by name may reach another library called libdb.so (the
        // Berkeley DB one): without a single export of ours it is not the
        // plug-in, and the search goes on.
        bool ours = false;
        for (const char* e : DBPluginExportNames) ours = ours || GetProcAddress(h, e) != nullptr;
        if (ours) break;
        FreeLibrary(h);
        h = 0;
        // LoadLibrary had succeeded here, so without this the report below could carry a stale or
        // zero error code.
        SetLastError(ERROR_MOD_NOT_FOUND);
    }
    if (!h) {
        // Read before anything else can overwrite it. Zero is reported as ERROR_MOD_NOT_FOUND, and
        // the report names only the first path tried.
        const uint32_t error = GetLastError();
        LoadingHere = true;
        LogFunctionError("LoadLibrary", install + "db.dll", false, static_cast<int32_t>(error ? error : ERROR_MOD_NOT_FOUND));
        LoadingHere = false;
        return false;
    }
    Library = h;
    for (size_t i = 0; i < ExportCount; ++i) Exports[i] = GetProcAddress(h, DBPluginExportNames[i]);
    Bind(Entries.DBSetConnection, "DBSetConnection");
    Bind(Entries.DBLoadConfig, "DBLoadConfig");
    Bind(Entries.DBDoLog, "DBDoLog");
    Bind(Entries.DBDoneConnection, "DBDoneConnection");
    Bind(Entries.DBTerminate, "DBTerminate");
    Bind(Entries.DBTouchDomain, "DBTouchDomain");
    Bind(Entries.DBGetDomain, "DBGetDomain");
    Bind(Entries.DBGetLocalUser, "DBGetLocalUser");
    Bind(Entries.DBGetLocalUserEx, "DBGetLocalUserEx");
    Bind(Entries.DBProcessQuery, "DBProcessQuery");
    Bind(Entries.DBEmailFile, "DBEmailFile");
    Bind(Entries.DBRemoveEmailList, "DBRemoveEmailList");
    // Comes last: a thread that sees true through an acquire load also sees the filled Exports and
    // Entries.
    Loaded.store(true, std::memory_order_release);
    return true;
}

} // namespace

corvane_shortstring MakeShortString(std::string_view S) {
    corvane_shortstring r{};
    // The length is a single byte, so a text of 300 bytes is cut to 255. The rest of chars stays
    // zero from the initialiser.
    r.len = static_cast<unsigned char>(S.size() < 255 ? S.size() : 255);
    std::memcpy(r.chars, S.data(), r.len);
    return r;
}

TDBThreadSessionGuard::TDBThreadSessionGuard() { DBThreadSession(true); }

// The destructor gives the session back on every way out of the scope, an exception included.
TDBThreadSessionGuard::~TDBThreadSessionGuard() { DBThreadSession(false); }

bool EnsureDBPluginLoaded() {
    if (Loaded.load(std::memory_order_acquire)) return true;
    // LoadLock is recursive and would let the loading thread in again, so this test is what stops
    // the failure report from starting another load.
    if (LoadingHere) return false;
    std::lock_guard<std::recursive_mutex> g(LoadLock);
    return LoadDBPlugin();
}

// Without Force, a plug-in that is already loaded, also by EnsureDBPluginLoaded, is left as it is.
// Force sends the settings again without reloading the library.
bool InitDBPlugin(bool Force) {
    if (Loaded.load(std::memory_order_acquire) && !Force) return true;
    if (LoadingHere) return false;
    // The slot first, then the load lock: a caller that already holds a
    // database slot never waits for one while holding the lock.
    const TDBThreadSessionGuard session;
    std::lock_guard<std::recursive_mutex> g(LoadLock);
    // Read again under the lock: of two threads that both found the plug-in missing, only the one
    // that loads it sends the settings, unless Force is set.
    const bool wasLoaded = Loaded.load(std::memory_order_acquire);
    const bool ok = LoadDBPlugin();
    if (ok && (Force || !wasLoaded)) {
        if (Entries.DBSetConnection) Entries.DBSetConnection(MailSettings().DBConnection);
        if (Entries.DBLoadConfig) {
            // The plug-in receives the address of a local, valid only during the call.
            const corvane_shortstring path = MakeShortString(ToOsPath(GetInstallPath()));
            Entries.DBLoadConfig(&path);
        }
    }
    return ok;
}

void UnloadDBPlugin() {
    std::lock_guard<std::recursive_mutex> g(LoadLock);
    // The exchange makes a second call do nothing, and lookups already answer "not loaded" while
    // the shut-down calls run.
    if (!Loaded.exchange(false, std::memory_order_acq_rel)) return;
    // Both calls run code inside the library, so they must come before FreeLibrary.
    if (Entries.DBDoneConnection) Entries.DBDoneConnection();
    if (Entries.DBTerminate) Entries.DBTerminate();
    Entries = TDBPluginEntries{};
    for (void*& e : Exports) e = nullptr;
    FreeLibrary(Library);
    Library = 0;
}

bool DBPluginLoaded() { return Loaded.load(std::memory_order_acquire); }

const TDBPluginEntries& DBPlugin() { return Loaded.load(std::memory_order_acquire) ? Entries : NoEntries; }

void* DBPluginExport(std::string_view Name) {
    return Loaded.load(std::memory_order_acquire) ? ExportByName(Name) : nullptr;
}

void FiniDBPlugin() { UnloadDBPlugin(); }

} // namespace corvane
