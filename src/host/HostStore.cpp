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
                     "'ContactLocation','Tags','TagLinks')") != "8";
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

} // namespace corvane
