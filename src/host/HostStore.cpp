#include "host/HostStore.h"

#include <cstdlib>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWTimeZones.h"
#include "groupware/GroupwareSchema.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/DBInterface.h"
#include "runtime/DBTypes.h"
#include "runtime/StructureUnit.h"
#include "runtime/SystemSyncObjects.h"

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
    // Only what is missing is written, so an up-to-date read-only or busy
    // database stays usable; an older one that cannot be upgraded is used
    // as it is while it has the tables of the contacts road.
    try {
        UpdateGroupwareSchema(c.Connection());
    } catch (const EDatabaseError& e) {
        const bool usable =
            c.QueryValue("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                         "('Owners','EventGroup','Folders','FolderRights','ContactItem',"
                         "'ContactLocation','Tags','TagLinks')") == "8";
        if (!usable) throw;
        WriteErrorLog("Groupware database " + db + " keeps its old schema: " + e.Message());
    }
}

THostStore::~THostStore() = default;

std::unique_ptr<THostStore> PrepareGroupwareStore(const std::string& ConfigFolder) {
    // Tool processes started together would otherwise create one table twice.
    TSystemProcessMutex mutex("CorvaneGroupwareSchema");
    mutex.Lock();
    struct TUnlock {
        TSystemProcessMutex& M;
        ~TUnlock() { M.Unlock(); }
    } unlock{mutex};
    // tz.ics lies in the calendar data folder, beside a SQLite database.
    std::string calendar = ConfigFolder;
    if (!calendar.empty() && calendar.back() != '\\' && calendar.back() != '/') calendar += '\\';
    SetCalendarDataFolder(calendar + "calendar\\");
    const std::string connection = MailSettings().GroupwareConnectionString.Str();
    const std::string file = GetToken(connection, 0, ';');
    if (connection.empty() || (GroupwareDBType() == dbtSQLite && SameText(file, GroupwareDatabaseFile)))
        return std::make_unique<THostStore>(ConfigFolder);
    TDBQuery* query = GetDefaultDBQuery();
    if (!query) throw EDatabaseError("Groupware database not reached: " + GetLastDBError());
    try {
        UpdateGroupwareSchema(*query->Connection);
    } catch (...) {
        ReleaseDBQuery(query);
        throw;
    }
    ReleaseDBQuery(query);
    return nullptr;
}

} // namespace corvane
