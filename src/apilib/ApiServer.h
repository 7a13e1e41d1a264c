#pragma once
// The server side of the API library's object-call interface: object handles,
// the API object's settings and domain list and the account object's walk
// and lookup, answered by the server's own stores (settings.cfg, the domain
// table, the account records through their caches), and the groupware
// functions of the contacts road (log in, substitute, open the own group,
// list, open and add folders, add contacts, log out) and the event calls
// (events and their reminders, attendees, rules and exceptions), each
// answered by the groupware operation of that name. A Boolean answers "1"
// or "0", a list of ids its lines each ended by CR LF.
//
// Texts pass unchanged: account addresses and domain names in the ANSI code
// page as the stores keep them, credentials, session and folder ids, and the
// contact data as the groupware reads it.
//
// Every answer is a text; an empty text is a failure. Call never raises: an
// exception, and a groupware call that fails on a database error, is written
// to the error log (LogHooks.h) with the call's method and name, never its
// parameters, and the answer is empty. Thread-safety: Call serialises itself
// with an internal lock, so several threads may call it.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostStore.h"

namespace corvane {

// Class names of the three API objects.
inline constexpr const char* ApiObjectClass = "CorvaneServer.APIObject";
inline constexpr const char* GroupwareClass = "CorvaneServer.Groupware";
inline constexpr const char* AccountObjectClass = "CorvaneServer.AccountObject";

struct TAccountSearch;
struct TUserSetting;

class TApiServer {
public:
    // configFolder: the server's configuration folder (inside form); its
    // settings, domain table and account caches are loaded here, the
    // groupware database on the first object creation.
    explicit TApiServer(std::string configFolder);
    ~TApiServer();

    std::string Call(const std::string& handle, const std::string& method, const std::string& name,
                     const std::string& p1, const std::string& p2, const std::string& p3,
                     const std::string& p4) noexcept;

private:
    enum class TObjectKind { Api, Groupware, Account };
    struct TAccountState {
        TAccountState();
        ~TAccountState();
        TAccountState(TAccountState&&) noexcept;
        std::unique_ptr<TAccountSearch> Search;  // the walk of FindInit
        bool Current = false;                    // Search->Setting holds a record of the walk
        std::unique_ptr<TUserSetting> Opened;    // the account of "Open"
        bool Open = false;
    };

    std::string Dispatch(const std::string& handle, const std::string& method, const std::string& name,
                         const std::string& p1, const std::string& p2, const std::string& p3,
                         const std::string& p4);
    void LogCallFailure(const std::string& method, const std::string& name, const std::exception& e) noexcept;
    std::string CreateObject(const std::string& className);
    std::string ApiCall(const std::string& method, const std::string& name);
    std::string AccountCall(TAccountState& account, const std::string& method, const std::string& name);
    std::string GroupwareFunction(const std::string& name, const std::string& p1, const std::string& p2,
                                  const std::string& p3, const std::string& p4);

    // Logs a groupware call that failed on a database error or a failed
    // commit (the session's last error 4 or 10), by its name only.
    void LogGroupwareFailure(const std::string& name, const std::string& session);
    // Brings the groupware database the settings name up to the schema once
    // (PrepareGroupwareStore); raises while that fails, so a later call tries again.
    void PrepareStore();

    std::recursive_mutex FLock;
    std::string FConfigFolder;
    std::unique_ptr<THostStore> FStore;  // the default SQLite file, kept open
    bool FStorePrepared = false;
    int32_t FNextObject = 0;
    std::map<int32_t, TObjectKind> FObjects;
    std::map<int32_t, TAccountState> FAccounts;
    bool FHostStarted = false;
};

} // namespace corvane
