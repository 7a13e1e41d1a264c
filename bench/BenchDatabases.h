#pragma once
// What the database benchmarks share: the private MariaDB server of
// scripts/db-servers.sh, started and stopped by the benchmark itself, and
// raw SQLite and MariaDB connections set up as the layer sets up its own, so
// that both sides of a comparison do the same work. Needs
// CORVANE_SOURCE_DIR and links against sqlite3 and mariadb.
#include <mariadb/mysql.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace corvane::bench {

inline const char* const MariaDBUser = "corvane";
inline const char* const MariaDBPassword = "Cv-pass.1";

// A private MariaDB server whose state lives in Folder (an OS path).
class TBenchMariaDB {
public:
    // False when the server did not start; Socket() is then empty.
    bool Start(const std::string& Folder, bool Quiet) {
        FStateFile = Folder + "/servers.state";
        const std::string cmd = std::string("'") + CORVANE_SOURCE_DIR + "/scripts/db-servers.sh' start '" +
                                FStateFile + "'" + (Quiet ? " >/dev/null 2>&1" : "");
        if (std::system(cmd.c_str()) != 0) return false;
        std::ifstream in(FStateFile);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("DB_MARIADB_SOCKET=", 0) == 0) FSocket = line.substr(18);
        return !FSocket.empty();
    }
    void Stop() {
        if (FStateFile.empty()) return;
        const std::string cmd = std::string("'") + CORVANE_SOURCE_DIR + "/scripts/db-servers.sh' stop '" +
                                FStateFile + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "db-servers: stop failed\n");
        FStateFile.clear();
    }
    const std::string& Socket() const { return FSocket; }
    void Forget() { FSocket.clear(); }
    // The layer's connection string of Schema on this server (MySQL driver).
    std::string ConnectionString(const std::string& Schema) const {
        return Schema + ";" + MariaDBUser + ";" + MariaDBPassword + ";" + FSocket + ";3;2";
    }

private:
    std::string FStateFile;
    std::string FSocket;
};

// The layer's SQLite connections use these settings; the raw side does the same.
inline sqlite3* OpenRawSQLite(const std::string& File) {
    sqlite3* db = nullptr;
    sqlite3_open(File.c_str(), &db);
    sqlite3_busy_timeout(db, 2000);
    sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA read_uncommitted = 1;"
                     "PRAGMA foreign_keys = ON;",
                 nullptr, nullptr, nullptr);
    return db;
}

// A raw client connection to Schema, in the character set the layer uses;
// the process ends when it cannot connect.
inline MYSQL* OpenRawMariaDB(const TBenchMariaDB& Server, const char* Schema) {
    MYSQL* m = mysql_init(nullptr);
    if (!mysql_real_connect(m, nullptr, MariaDBUser, MariaDBPassword, Schema, 0, Server.Socket().c_str(), 0)) {
        std::fprintf(stderr, "%s\n", mysql_error(m));
        std::exit(1);
    }
    mysql_set_character_set(m, "utf8mb4");
    return m;
}

} // namespace corvane::bench
