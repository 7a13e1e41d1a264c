#include "host/HostStore.h"

#include <cstdlib>

#include "groupware/GroupwareSchema.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

// Provisional tables of the hosting side; the account and domain stores and
// the settings record replace them.
const char* const ProvisionalScripts[] = {
    "CREATE TABLE IF NOT EXISTS HostDomains ("
    "DOM_ID integer PRIMARY KEY AUTOINCREMENT, "
    "DomName varchar(255) NOT NULL UNIQUE COLLATE NOCASE)",
    "CREATE TABLE IF NOT EXISTS HostAccounts ("
    "ACC_ID integer PRIMARY KEY AUTOINCREMENT, "
    "AccDomain varchar(255) NOT NULL COLLATE NOCASE, "
    "AccAliases text NOT NULL, "
    "AccType integer DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS HostAccountsDomain ON HostAccounts (AccDomain)",
    "CREATE TABLE IF NOT EXISTS HostSettings ("
    "SetName varchar(255) NOT NULL PRIMARY KEY, "
    "SetValue text DEFAULT '')",
};

} // namespace

std::string FindConfigFolder(const std::string& libraryFolder) {
    if (const std::string env = GetEnvironmentVariable(ConfigFolderVariable); !env.empty())
        return FromOsPath(env);
    if (libraryFolder.empty()) return std::string();
    std::string content;
    LoadFileToString(libraryFolder + "api.conf", false, true, true, nullptr, content);
    return FromOsPath(GetToken(content, 0, '\n'));
}

THostStore::THostStore(const std::string& configFolder) : FConfigFolder(configFolder) {
    if (configFolder.empty()) throw EDatabaseError("No configuration folder");
    std::string folder = configFolder;
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    const std::string db = folder + GroupwareDatabaseFile;
    CreateDirectoryTree(db.substr(0, db.rfind('\\')), true);
    FConnection = std::make_unique<THostConnection>(db, HostBusyTimeoutMs);
    auto& c = *FConnection;
    // WAL mode is stored in the file; a read-only file keeps whatever it has.
    try {
        c.QueryValue("PRAGMA journal_mode=WAL");
    } catch (const EDatabaseError&) {
    }
    c.Exec("PRAGMA synchronous=FULL");
    c.Exec("PRAGMA foreign_keys=ON");
    // The schema is written only when a table or a unique index is missing,
    // which keeps a read-only or busy database usable for reading.
    const std::string indexNames = [] {
        std::string names;
        for (const auto& u : GroupwareUniqueIndexes()) names += std::string(names.empty() ? "'" : ",'") + u.Name + "'";
        return names;
    }();
    const bool tablesMissing =
        c.QueryValue("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                     "('Owners','EventGroup','Folders','FolderRights','ContactItem',"
                     "'ContactLocation','Tags','TagLinks','HostDomains','HostAccounts',"
                     "'HostSettings')") != "11";
    const bool indexesMissing =
        c.QueryValue("SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN (" + indexNames + ")") !=
        std::to_string(GroupwareUniqueIndexes().size());
    if (tablesMissing) {
        WriteSchema();
    } else if (indexesMissing) {
        // An older database: it stays readable even when it cannot be upgraded.
        try {
            WriteSchema();
        } catch (const Exception& e) {
            WriteErrorLog("Groupware database " + db + " keeps its old schema: " + e.Message());
        }
    }
}

void THostStore::WriteSchema() {
    auto& c = *FConnection;
    THostTransaction t(c);
    for (const auto& s : GroupwareSchemaScripts()) c.Exec(s);
    for (const auto& s : GroupwareIndexScripts()) c.Exec(s);
    for (const char* s : ProvisionalScripts) c.Exec(s);
    // Rows written before an index existed may break it: that index is left
    // out, the rows stay as they are, and the write transactions alone keep
    // further rows single.
    for (const auto& u : GroupwareUniqueIndexes()) {
        c.Exec("SAVEPOINT UniqueIndex");
        try {
            c.Exec(u.Script);
            c.Exec("RELEASE UniqueIndex");
        } catch (const EDatabaseError& e) {
            c.Exec("ROLLBACK TO UniqueIndex");
            c.Exec("RELEASE UniqueIndex");
            WriteErrorLog(std::string("Groupware database: unique index ") + u.Name + " not made: " + e.Message());
        }
    }
    t.Commit();
}

THostStore::~THostStore() = default;

std::string THostStore::GetDomainList() {
    THostStatement q(*FConnection, "SELECT DomName FROM HostDomains ORDER BY DOM_ID");
    std::string out;
    while (q.Step()) {
        if (!out.empty()) out += ';';
        out += q.ColumnText(0);
    }
    return out;
}

bool THostStore::ListAccounts(const std::string& domain, std::vector<THostAccount>& accounts) {
    accounts.clear();
    {
        THostStatement d(*FConnection, "SELECT 1 FROM HostDomains WHERE DomName = ?1");
        d.Bind(1, domain);
        if (!d.Step()) return false;
    }
    THostStatement q(*FConnection,
                       "SELECT AccDomain, AccAliases, AccType FROM HostAccounts WHERE AccDomain = ?1 "
                       "ORDER BY ACC_ID");
    q.Bind(1, domain);
    while (q.Step())
        accounts.push_back({q.ColumnText(0), q.ColumnText(1), static_cast<int32_t>(q.ColumnInt(2))});
    return true;
}

bool THostStore::FindAccount(const std::string& address, THostAccount& account) {
    auto at = address.find('@');
    if (at == std::string::npos) return false;
    std::string local = Trim(address.substr(0, at));
    std::string domain = Trim(address.substr(at + 1));
    if (local.empty() || domain.empty()) return false;
    std::vector<THostAccount> list;
    if (!ListAccounts(domain, list)) return false;
    for (const auto& a : list) {
        size_t start = 0;
        while (start <= a.Aliases.size()) {
            size_t end = a.Aliases.find(';', start);
            if (end == std::string::npos) end = a.Aliases.size();
            if (SameText(Trim(a.Aliases.substr(start, end - start)), local)) {
                account = a;
                return true;
            }
            start = end + 1;
        }
    }
    return false;
}

std::string THostStore::GetSetting(const std::string& name) {
    THostStatement q(*FConnection, "SELECT SetValue FROM HostSettings WHERE SetName = ?1");
    q.Bind(1, name);
    return q.Step() ? q.ColumnText(0) : std::string();
}

void THostStore::SetSetting(const std::string& name, const std::string& value) {
    THostStatement q(*FConnection,
                       "INSERT INTO HostSettings (SetName, SetValue) VALUES (?1, ?2) "
                       "ON CONFLICT(SetName) DO UPDATE SET SetValue = excluded.SetValue");
    q.Bind(1, name);
    q.Bind(2, value);
    q.Step();
}

void THostStore::AddDomain(const std::string& domain) {
    THostStatement q(*FConnection, "INSERT OR IGNORE INTO HostDomains (DomName) VALUES (?1)");
    q.Bind(1, domain);
    q.Step();
}

void THostStore::AddAccount(const std::string& domain, const std::string& aliases, int32_t type) {
    AddDomain(domain);
    THostStatement q(*FConnection,
                       "INSERT INTO HostAccounts (AccDomain, AccAliases, AccType) VALUES (?1, ?2, ?3)");
    q.Bind(1, domain);
    q.Bind(2, aliases);
    q.Bind(3, static_cast<int64_t>(type));
    q.Step();
}

} // namespace corvane
