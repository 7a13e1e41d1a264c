#pragma once
// The two groupware databases an import is checked on: the embedded SQLite
// file of the configuration folder (the default connection string) and a
// MariaDB database of the test's own, which settings.cfg names. A test
// reads either back through the database layer on a connection of its own,
// so its SQL must run on both (no SQLite-only operators).
//
// Ownership and threads: a store owns its MariaDB database (dropped when
// the store goes); one thread at a time.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace corvane::testing {

class TMariaDBDatabase;

enum class TStoreBackend { SQLite, MariaDB };

inline std::string StoreBackendName(const ::testing::TestParamInfo<TStoreBackend>& Info) {
    return Info.param == TStoreBackend::SQLite ? "SQLite" : "MariaDB";
}
inline void PrintTo(TStoreBackend Backend, std::ostream* Out) {
    *Out << (Backend == TStoreBackend::SQLite ? "SQLite" : "MariaDB");
}

class TGroupwareStore {
public:
    // ConfigFolder: the server's configuration folder, inside form. For
    // MariaDB a fresh database is made; the caller names it in settings.cfg
    // (Connection) before the groupware opens it. Raises when the MariaDB
    // server cannot be reached.
    TGroupwareStore(TStoreBackend Backend, const std::string& ConfigFolder);
    ~TGroupwareStore();
    TGroupwareStore(const TGroupwareStore&) = delete;
    TGroupwareStore& operator=(const TGroupwareStore&) = delete;

    TStoreBackend Backend() const { return FBackend; }
    // The groupware connection string of the back-end.
    const std::string& Connection() const { return FConnection; }
    // The first column of the first row of SQL, empty without a row. Each
    // call opens a connection of its own, so it sees every commit before
    // it. A database error fails the test (statement and error shown) and
    // reads as "<error>".
    std::string Value(const std::string& SQL) const;
    // Brings the database up to the groupware schema, as a host does
    // before its groupware runs.
    void UpdateSchema() const;

private:
    TStoreBackend FBackend;
    std::string FConfigFolder;  // inside form, ending in "\"
    std::string FConnection;
    std::unique_ptr<TMariaDBDatabase> FMaria;
};

} // namespace corvane::testing
