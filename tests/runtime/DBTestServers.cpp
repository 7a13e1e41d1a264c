#include "DBTestServers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "platform/Modules.h"
#include "runtime/MySQLDB.h"
#include "runtime/DBTypes.h"

namespace corvane::testing {

namespace {

// The source tree's scripts folder, three levels above the data folder
// (which need not exist).
std::string ScriptPath() {
    std::string root = CORVANE_TEST_DATA;
    for (int i = 0; i < 3; ++i) root = root.substr(0, root.rfind('/'));
    return root + "/scripts/db-servers.sh";
}

std::string OwnStateFile;
std::string ODBCIniFolder;

void RemoveODBCIni() {
    if (ODBCIniFolder.empty()) return;
    std::remove((ODBCIniFolder + "/odbc.ini").c_str());
    std::remove((ODBCIniFolder + "/odbcinst.ini").c_str());
    rmdir(ODBCIniFolder.c_str());
}

void StopOwnServers() {
    if (OwnStateFile.empty()) return;
    const std::string cmd = "'" + ScriptPath() + "' stop '" + OwnStateFile + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "db-servers: stop failed\n");
    std::remove(OwnStateFile.c_str());
}

bool ReadState(const std::string& file, TDBServers& s) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (line.substr(0, eq) == "DB_MARIADB_SOCKET") s.MariaDBSocket = line.substr(eq + 1);
    }
    return !s.MariaDBSocket.empty();
}

void WriteODBCIni(const TDBServers& s) {
    char templ[] = "/tmp/cvodbc.XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) return;
    ODBCIniFolder = dir;
    std::atexit(RemoveODBCIni);
    const std::string ini = std::string(dir) + "/odbc.ini";
    std::ofstream(ini) << "[corvane_mariadb]\nDriver=MariaDB Unicode\nSOCKET=" << s.MariaDBSocket
                       << "\n\n[corvane_sqlite]\nDriver=SQLite3\n";
    // The drivers the packages install, kept loaded until the process ends:
    // what a driver leaves allocated when it is unloaded is no leak of ours.
    std::ofstream(std::string(dir) + "/odbcinst.ini")
        << "[MariaDB Unicode]\nDriver=libmaodbc.so\nDontDLClose=1\n\n"
        << "[SQLite3]\nDriver=libsqlite3odbc.so\nDontDLClose=1\n";
    setenv("ODBCINI", ini.c_str(), 1);
    setenv("ODBCSYSINI", dir, 1);
    // The SQLite driver loads and unloads the ODBC settings library around
    // each connect; held here, it stays mapped, so what the driver leaves
    // in it is told apart (and suppressed below).
    static const HMODULE settings = LoadLibrary("libodbcinst.so.2");
    (void)settings;
}

TDBServers Start() {
    TDBServers s;
    const char* given = std::getenv("CORVANE_DB_SERVERS");
    if (given && *given) {
        if (!ReadState(given, s)) s.Error = std::string("no database servers in ") + given;
    } else {
        char templ[] = "/tmp/cvstate.XXXXXX";
        const int fd = mkstemp(templ);
        if (fd >= 0) close(fd);
        OwnStateFile = templ;
        const std::string cmd = "'" + ScriptPath() + "' start '" + OwnStateFile + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0 || !ReadState(OwnStateFile, s))
            s.Error = "the database servers did not start (" + ScriptPath() + ")";
        std::atexit(StopOwnServers);
    }
    if (s.Error.empty()) WriteODBCIni(s);
    return s;
}

std::atomic<int> Counter{0};

} // namespace

const TDBServers& DBServers() {
    static const TDBServers servers = Start();
    return servers;
}

TMariaDBDatabase::TMariaDBDatabase() {
    const TDBServers& s = DBServers();
    if (!s.Error.empty()) {
        ADD_FAILURE() << s.Error;
        return;
    }
    FName = "t" + std::to_string(getpid()) + "_" + std::to_string(Counter++);
    Admin("CREATE DATABASE " + FName + " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
}

TMariaDBDatabase::~TMariaDBDatabase() {
    if (!FName.empty()) {
        try {
            Admin("DROP DATABASE IF EXISTS " + FName);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

std::string TMariaDBDatabase::ConnectionString() const {
    const TDBServers& s = DBServers();
    return FName + ";" + s.User + ";" + s.Password + ";" + s.MariaDBSocket + ";3;2";
}

std::string TMariaDBDatabase::ODBCConnectionString(int Driver) const {
    const TDBServers& s = DBServers();
    return "corvane_mariadb?DATABASE=" + FName + ";" + s.User + ";" + s.Password + ";;3;" + std::to_string(Driver);
}

void TMariaDBDatabase::Admin(const std::string& SQL) const {
    const TDBServers& s = DBServers();
    TMySQLDatabase db;
    db.DatabaseName = "mysql";
    db.SetUserName(s.User);
    db.SetPassword(s.Password);
    db.SetHostName(s.MariaDBSocket);
    db.SetConnected(true);
    TMySQLDataset q;
    q.Database = &db;
    q.SQL().SetText(SQL);
    q.ExecSQL();
}

} // namespace corvane::testing

// The Firebird engine keeps ICU's collation tables until the process ends,
// and the SQLite ODBC driver leaves what it read of the ODBC settings behind
// (in a helper library it unloads): the libraries' own, not leaks of the code
// under test.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libicuuc.so\nleak:libicui18n.so\nleak:libicudata.so\nleak:libsqlite3odbc.so\nleak:libodbcinst.so\n";
}
