/*
 * Lets the import tests treat both back-ends alike. The constructor settles on one connection
 * string, and Value and UpdateSchema each open a connection from it and the configuration folder.
 * Nothing stays open between calls; only the MariaDB database itself lives as long as the store.
 */
#include "GroupwareStores.h"

#include <stdexcept>

#include "groupware/GroupwareSchema.h"
#include "runtime/DBInterface.h"
#include "runtime/DBTestServers.h"

namespace corvane::testing {

namespace {

// The default connection string of the settings: the file below the
// configuration folder.
constexpr const char* SQLiteConnection = "calendar\\groupware.db;;;;7;3";

} // namespace

TGroupwareStore::TGroupwareStore(TStoreBackend Backend, const std::string& ConfigFolder)
    : FBackend(Backend), FConfigFolder(ConfigFolder) {
    // An empty folder becomes "\" too, and one already ending in "\" is left alone.
    if (FConfigFolder.empty() || FConfigFolder.back() != '\\') FConfigFolder += '\\';
    if (Backend == TStoreBackend::SQLite) {
        FConnection = SQLiteConnection;
        return;
    }
    if (!DBServers().Error.empty()) throw std::runtime_error("no MariaDB server: " + DBServers().Error);
    FMaria = std::make_unique<TMariaDBDatabase>();
    FConnection = FMaria->ConnectionString();
}

// Defined here because the header only declares TMariaDBDatabase, and unique_ptr needs the full
// type to delete it.
TGroupwareStore::~TGroupwareStore() = default;

std::string TGroupwareStore::Value(const std::string& SQL) const {
    try {
        TDBConnection connection(FConfigFolder, dbtDefault);
        connection.SetConnectionString(FConnection);
        connection.Open(true);
        TDBQuery query;
        query.Connection = &connection;
        query.SQL().Add(SQL);
        query.Open();
        std::string value =
            query.Eof() || query.Fields().Count() == 0 ? std::string() : query.FieldByIndex(0).AsString();
        query.Close();
        return value;
    } catch (const std::exception& e) {
        // Reported without throwing, so the test goes on; the text returned is no number, which
        // Quillbeck's Contacts turns into -1.
        ADD_FAILURE() << SQL << "\n" << e.what();
        return "<error>";
    }
}

void TGroupwareStore::UpdateSchema() const {
    TDBConnection connection(FConfigFolder, dbtDefault);
    connection.SetConnectionString(FConnection);
    connection.Open(true);
    UpdateGroupwareSchema(connection);
}

} // namespace corvane::testing
