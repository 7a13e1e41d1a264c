#pragma once
// The server side of the API library's object-call interface: object handles,
// the API object's settings and domain list and the account object's walk
// and lookup, answered by the server's own stores (settings.cfg, the domain
// table, the account records through their caches), and the groupware
// functions of the contacts road (log in, substitute, open the own group,
// list, open and add folders, add ActiveSync contacts, log out), answered
// from the hosting store's SQLite database.
//
// Texts: account addresses, domain names and aliases cross the interface in
// the ANSI code page (Windows-1252), as the stores keep them; the groupware
// database keeps owner addresses in UTF-8, so they are converted there.
// Credentials, handles, folder identifiers and the contact item (UTF-8 XML)
// pass unchanged.
//
// Every answer is a text; an empty text is a failure. Call never raises: an
// exception is written to the error log (LogHooks.h) with the call's method
// and name, never its parameters, and the answer is empty. Thread-safety:
// Call serialises itself with an internal lock, so several threads may call it.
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

struct TContactRows;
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
    struct TSession {
        std::string OwnerID;      // empty until a user is substituted
        std::string OwnerEmail;
    };
    struct TGroupHandle {
        std::string SessionID;
        std::string GroupID;
    };
    struct TFolderHandle {
        std::string SessionID;
        std::string GroupID;
        std::string Folder;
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

    std::string LoginUser(const std::string& user, const std::string& password);
    std::string SubstituteUser(const std::string& session, const std::string& address);
    std::string OpenGroup(const std::string& session);
    std::string GetFolderList(const std::string& group);
    std::string OpenFolder(const std::string& group, const std::string& folder);
    std::string AddFolder(const std::string& group, const std::string& folder, const std::string& type);
    std::string AddVCard(const std::string& folder, const std::string& text, const std::string& itemId,
                         const std::string& format);
    std::string LogoutUser(const std::string& session);

    std::string FindOwner(const std::string& email);
    std::string FindOwnGroup(const std::string& ownerId);
    // The owner row of email, its own group and the group's default folders:
    // whatever is missing is made in one write transaction, so that processes
    // that ask at once never make any of them twice.
    void EnsureOwner(const std::string& email, std::string& ownerId, std::string& groupId);
    bool FolderExists(const std::string& groupId, const std::string& path);
    bool HasFolders(const std::string& groupId);
    // Inserts the folder row unless the group has one of that path; true when made.
    bool WriteFolder(const std::string& groupId, const std::string& path, const std::string& type,
                     bool makeDefault);
    void WriteDefaultFolders(const std::string& groupId);
    std::string FindSameContact(const TFolderHandle& folder, const TContactRows& rows);
    THostStore& Store();

    std::recursive_mutex FLock;
    std::string FConfigFolder;
    std::unique_ptr<THostStore> FStore;
    int32_t FNextObject = 0;
    std::map<int32_t, TObjectKind> FObjects;
    std::map<int32_t, TAccountState> FAccounts;
    bool FHostStarted = false;
    std::map<std::string, TSession> FSessions;
    std::map<std::string, TGroupHandle> FGroups;
    std::map<std::string, TFolderHandle> FFolders;
    // Prepared statements of the contacts road, made on first use; declared
    // after FStore so that they are finalised before its connection closes.
    THostStatement& Prepared(std::unique_ptr<THostStatement>& slot, const std::string& sql);
    std::unique_ptr<THostStatement> FFindContacts, FFindLocations, FInsertItem, FInsertLocation;
};

// A fresh identifier of 32 lower-case hexadecimal digits: 128 bits from the
// system's random source, so that session and handle tokens cannot be
// guessed and identifiers of processes that write at once do not meet.
// Raises Exception when the system gives no random bytes.
std::string NewUniqueHex();

} // namespace corvane
