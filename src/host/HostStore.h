#pragma once
// The hosting-service duties that the API library and the tests share: find
// the server's configuration folder, open its groupware database (SQLite,
// "calendar/groupware.db" under that folder), create the groupware schema and
// the provisional domain and account tables, and answer the domain and
// account lookups from them until the account and domain stores take over.
//
// The database runs in WAL mode with synchronous=FULL: every committed
// transaction is on disk before the call that made it returns, so a caller
// that acts on an answer (renames a finished book) can never get ahead of the
// data, even across a power cut; WAL keeps readers from blocking the writer.
//
// Ownership and threads: THostStore owns its connection; one thread at a time
// (the API library serialises its calls).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/HostDatabase.h"

namespace corvane {

// Environment variable naming the configuration folder.
inline constexpr const char* ConfigFolderVariable = "CORVANE_CONFIG";
// Database file below the configuration folder (the default connection's file).
inline constexpr const char* GroupwareDatabaseFile = "calendar\\groupware.db";
// Milliseconds a statement waits for a lock held by another connection.
inline constexpr int32_t HostBusyTimeoutMs = 5000;

// Account types as "U_Type" reports them.
inline constexpr int32_t AccountTypeUser = 0;

// Domain names and aliases are stored and answered in UTF-8.
struct THostAccount {
    std::string Domain;
    std::string Aliases;   // ";"-separated, first alias is the primary one
    int32_t Type = AccountTypeUser;
};

class THostStore {
public:
    // Opens (and creates when missing) the database of the configuration folder
    // (inside form) through the database layer. Raises EDatabaseError when
    // SQLite is missing or the database cannot be opened or set up.
    explicit THostStore(const std::string& configFolder);
    ~THostStore();

    const std::string& ConfigFolder() const { return FConfigFolder; }
    THostConnection& Connection() { return *FConnection; }

    // Domains in table order, separated by ";"; empty when there are none.
    std::string GetDomainList();
    // The accounts of one domain in table order; false when the domain is unknown.
    bool ListAccounts(const std::string& domain, std::vector<THostAccount>& accounts);
    // The account whose domain and one of whose aliases match the address,
    // without regard to ASCII case.
    bool FindAccount(const std::string& address, THostAccount& account);
    // A provisional server setting ("C_GW_SuperUser", "C_GW_SuperPass"); empty when unset.
    std::string GetSetting(const std::string& name);

    // Seeding and administration.
    void SetSetting(const std::string& name, const std::string& value);
    void AddDomain(const std::string& domain);
    void AddAccount(const std::string& domain, const std::string& aliases, int32_t type);

private:
    // Creates what is missing of the schema in one write transaction.
    void WriteSchema();

    std::string FConfigFolder;
    std::unique_ptr<THostConnection> FConnection;
};

// The configuration folder (inside form): the variable CORVANE_CONFIG, else
// the first line of "api.conf" in libraryFolder (inside form, ending in a
// backslash; skipped when empty); empty when neither is set.
std::string FindConfigFolder(const std::string& libraryFolder);

} // namespace corvane
