#pragma once
// The hosting-service duties that the API library and the tests share: find
// the server's configuration folder, open its groupware database (SQLite,
// "calendar/groupware.db" under that folder) and create the groupware schema.
// Accounts, domains and settings live in the configuration folder's own
// files (HostServer.h). Tables that earlier versions kept here for them
// (HostDomains, HostAccounts, HostSettings) are left as they are.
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

class THostStore {
public:
    // Opens (and creates when missing) the database of the configuration folder
    // (inside form) through the database layer. Raises EDatabaseError when
    // SQLite is missing or the database cannot be opened or set up.
    explicit THostStore(const std::string& configFolder);
    ~THostStore();

    const std::string& ConfigFolder() const { return FConfigFolder; }
    THostConnection& Connection() { return *FConnection; }

private:
    std::string FConfigFolder;
    std::unique_ptr<THostConnection> FConnection;
};

// Brings the groupware database that the live settings name
// (GroupwareConnectionString) up to the schema, one process at a time across
// processes. The default SQLite file below ConfigFolder is opened as a
// THostStore (WAL, schema), which is returned; any other database is set up
// through the groupware's own connection, and the answer is nullptr. Raises
// EDatabaseError when the database cannot be reached or set up.
std::unique_ptr<THostStore> PrepareGroupwareStore(const std::string& ConfigFolder);

// The configuration folder (inside form): the variable CORVANE_CONFIG, else
// the first line of "api.conf" in libraryFolder (inside form, ending in a
// backslash; skipped when empty); empty when neither is set.
std::string FindConfigFolder(const std::string& libraryFolder);

} // namespace corvane
