#pragma once
// The database servers of the database-layer tests and what a test needs to
// reach them: a private MariaDB server (started by the ctest fixture, whose
// state file CORVANE_DB_SERVERS names, or else by the first test of this
// process, which stops it again at exit), an odbc.ini with the data sources
// "corvane_mariadb" and "corvane_sqlite" (ODBCINI points at it), and a
// database of its own for each test. A server that cannot start fails the
// test that needs it; nothing is skipped.
#include <string>

namespace corvane::testing {

struct TDBServers {
    std::string MariaDBSocket;  // OS path of the server's socket
    std::string User = "corvane";
    std::string Password = "Cv-pass.1";
    std::string Error;          // why the servers are not there
};

// Starts (once per process) or finds the servers.
const TDBServers& DBServers();

// A fresh MariaDB database for one test, dropped when the object goes.
class TMariaDBDatabase {
public:
    TMariaDBDatabase();
    ~TMariaDBDatabase();
    TMariaDBDatabase(const TMariaDBDatabase&) = delete;
    TMariaDBDatabase& operator=(const TMariaDBDatabase&) = delete;

    const std::string& Name() const { return FName; }
    // "<db>;corvane;<password>;<socket>;3;2" (the MySQL driver).
    std::string ConnectionString() const;
    // Through ODBC ("corvane_mariadb" with this database), type 3, driver Driver.
    std::string ODBCConnectionString(int Driver = 1) const;
    // Runs statements as the server's administrator (outside the layer).
    void Admin(const std::string& SQL) const;

private:
    std::string FName;
};

} // namespace corvane::testing
