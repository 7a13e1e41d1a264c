#pragma once
// The test database plug-in (SQLite) installed in a test's own folder, for
// lists whose members come from a database query: the plug-in is copied to
// "<folder>/inst/db.so", the install path points there while the object
// lives, and Sql runs statements on the database file "<folder>/l.db".
// The plug-in notes every call in "<folder>/inst/dbjournal.txt".
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Paths.h"
#include "runtime/DBPlugin.h"
#include "runtime/StructureUnit.h"

namespace corvane::testing {

class TDatabaseListPlugin {
public:
    explicit TDatabaseListPlugin(const std::string& OsFolder)
        : Folder(OsFolder), DatabaseFile(OsFolder + "/l.db"), SavedInstall(GetInstallPath()) {
        std::filesystem::create_directories(Folder + "/inst");
        std::filesystem::copy_file(CORVANE_TEST_DBPLUGIN, Folder + "/inst/db.so",
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(DatabaseFile, std::ios::binary | std::ios::app).flush();
        SetInstallPath(FromOsPath(Folder + "/inst/"));
    }
    ~TDatabaseListPlugin() {
        UnloadDBPlugin();
        SetInstallPath(SavedInstall);
    }
    TDatabaseListPlugin(const TDatabaseListPlugin&) = delete;
    TDatabaseListPlugin& operator=(const TDatabaseListPlugin&) = delete;

    bool Sql(const std::string& Statement) const {
        const auto query = ReadyDBPluginExport<corvane_DBProcessQuery>("DBProcessQuery");
        if (!query) return false;
        const corvane_shortstring c = MakeShortString(DatabaseFile);
        TDBThreadSessionGuard session;
        return query(&c, Statement.c_str(), 0) != 0;
    }
    std::string Journal() const {
        std::ifstream in(Folder + "/inst/dbjournal.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    const std::string Folder;
    const std::string DatabaseFile;  // OS path

private:
    const std::string SavedInstall;
};

} // namespace corvane::testing
