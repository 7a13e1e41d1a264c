// Creates a sample Corvane server for the migration tool, made of the files
// a server keeps (settings.cfg, domains.cfg, each domain's domain.cfg and
// users.cfg, the users' mailbox folders) and its groupware database:
//
//   corvane_seed sample <config folder> <books root> [<connection>]
//       two domains, a handful of accounts and address books of a few
//       hundred contacts, the awkward ones included;
//   corvane_seed bulk <config folder> <books root> <accounts> <contacts> [<connection>]
//       one domain of <accounts> accounts with <contacts> contacts each;
//   corvane_seed book <books root> <address> <contacts> <first>
//       (re)writes one account's book, its contacts numbered from <first>;
//   corvane_seed floor <config folder> <accounts> <contacts> [<connection>]
//       runs the statements the groupware runs for each contact of such a
//       server straight on a fresh database, prepared, one transaction per
//       contact, and prints contacts/s;
//   corvane_seed count <config folder> [<connection>]
//       prints the number of contacts of each owner.
//
// <connection> is the groupware connection string settings.cfg gets (a
// MariaDB one: "<db>;<user>;<password>;<socket>;3;2"); without it the server
// keeps the embedded SQLite database under the configuration folder, and
// count reads the string of settings.cfg.
#include <mariadb/mysql.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/AccountRecord.h"
#include "accounts/AccountsUnits.h"
#include "groupware/CalendarCore.h"
#include "groupware/GroupwareSchema.h"
#include "host/HostServer.h"
#include "host/HostStore.h"
#include "platform/FileStream.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Ticks.h"
#include "runtime/DBInterface.h"
#include "runtime/StructureUnit.h"

using namespace corvane;

namespace {

std::string Xml(const std::string& s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += ch;
        }
    }
    return out;
}

std::string Node(const std::string& name, const std::string& value) {
    return "    <node name=\"" + name + "\" value=\"" + Xml(value) + "\"/>\n";
}

// An ordinary contact number i of a book.
std::string PlainContact(int i, const std::string& tag) {
    std::string mail = "person" + std::to_string(i) + "@" + tag + ".example";
    std::string c = "  <contact value=\"" + mail + "\">\n";
    c += Node("NAME", "Person " + std::to_string(i) + " " + tag);
    c += Node("EMAILADDRESS", mail);
    c += Node("PHONENUMBER", "+1 555 01" + std::to_string(i % 100));
    c += Node("CELLPHONENUMBER", "+1 555 77" + std::to_string(i % 100));
    c += Node("ADDRESS1", std::to_string(i) + " Main Street");
    c += Node("CITYSTATEZIP", "Springfield, IL, 627" + std::to_string(i % 100));
    c += Node("NOTES", "Met at meeting " + std::to_string(i));
    c += Node("ITEMID", std::to_string(1000 + i));
    c += "  </contact>\n";
    return c;
}

// The awkward contacts: no address at all, no NAME, a city alone, four parts
// of CITYSTATEZIP, an escaped "&", a property without a value, a lower-case
// property name, text beyond ASCII, markup in a note.
std::string AwkwardContacts() {
    std::string c;
    c += "  <contact>\n" + Node("PHONENUMBER", "+44 20 7946 0000") + "  </contact>\n";
    c += "  <contact value=\"noname@awkward.example\">\n" + Node("EMAILADDRESS", "noname@awkward.example") +
         "  </contact>\n";
    c += "  <contact>\n" + Node("NAME", "Only Email Node") + Node("EMAILADDRESS", "node@awkward.example") +
         "  </contact>\n";
    c += "  <contact value=\"city@awkward.example\">\n" + Node("NAME", "City Alone") +
         Node("CITYSTATEZIP", "Lyon") + "  </contact>\n";
    c += "  <contact value=\"four@awkward.example\">\n" + Node("NAME", "Four Parts") +
         Node("CITYSTATEZIP", "Austin, TX, 73301, USA") + "  </contact>\n";
    c += "  <contact value=\"amp@awkward.example\">\n" + Node("NAME", "Smith & Sons") +
         Node("ADDRESS2", "1 Dock & Quay") + "  </contact>\n";
    c += "  <contact value=\"novalue@awkward.example\">\n" + Node("NAME", "No Value Property") +
         "    <node name=\"PHONENUMBER\"/>\n" + "  </contact>\n";
    c += "  <contact value=\"lower@awkward.example\">\n" + Node("NAME", "Lower Case") +
         Node("phonenumber", "12345") + Node("SPOUSE", "Kim") + "  </contact>\n";
    c += "  <contact value=\"utf8@awkward.example\">\n" + Node("NAME", "Zoë Ångström-Müller") +
         Node("CITYSTATEZIP", "Malmö, Skåne, 211 19") + "  </contact>\n";
    c += "  <contact value=\"web@awkward.example\">\n" + Node("NAME", "Web And Pager") +
         Node("WEBADDRESS", "https://awkward.example/?a=1&b=2") + Node("PAGERNUMBER", "555-PAGE") +
         Node("FAXNUMBER", "555-FAX") + Node("WORKPHONENUMBER", "555-WORK") +
         Node("NOTES", "Line one\nLine <two> \"quoted\"") + "  </contact>\n";
    return c;
}

void WriteBook(const std::string& root, const std::string& domain, const std::string& local, int contacts,
               bool awkward, int first = 0) {
    std::string dir = FromOsPath(root);
    if (!dir.empty() && dir.back() == '\\') dir.pop_back();
    for (const std::string& part : {std::string(), "\\" + domain, "\\" + local}) {
        dir += part;
        CreateDirectory(dir, true);  // fails harmlessly when it exists
    }
    std::string book = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<addressbook>\n";
    if (awkward) book += AwkwardContacts();
    for (int i = first; i < first + contacts; ++i) book += PlainContact(i, local);
    book += "</addressbook>\n";
    TFileStream f(dir + "\\" + local + ".vab", fmCreate, true);
    f.WriteBuffer(book.data(), static_cast<int64_t>(book.size()));
}

// A connection of the database layer on Connection, opened, typed as the
// groupware types its own; the configuration folder (base of a relative
// SQLite file) must be set.
std::unique_ptr<TDBConnection> OpenGroupwareConnection(const std::string& Connection) {
    auto c = std::make_unique<TDBConnection>(GetConfigPath(), GroupwareDBType());
    c->SetConnectionString(Connection);  // sets the type and details the string names
    c->Open(true);
    return c;
}

// The groupware database of the server being written, empty: the embedded
// SQLite one by default, else the database Connection names, whose string
// settings.cfg then carries.
void CreateGroupwareDatabase(THostServerWriter& Server, const std::string& Config, const std::string& Connection) {
    if (Connection.empty()) {
        THostStore groupware(FromOsPath(Config));
        return;
    }
    Server.Settings().GroupwareConnectionString = Connection;
    Server.Save();
    UpdateGroupwareSchema(*OpenGroupwareConnection(Connection));
}

int Sample(const std::string& config, const std::string& root, const std::string& connection) {
    THostServerWriter server(FromOsPath(config), "gwadmin", "sample-only-password");
    server.AddDomain("example.com");
    server.AddDomain("example.org");
    struct {
        const char* Domain;
        const char* Aliases;
        uint8_t Kind;
        int Contacts;  // -1: no book
        bool Awkward;
    } accounts[] = {
        {"example.com", "alice;a.smith", aaUser, 120, true},
        {"example.com", "bob", aaUser, 80, false},
        {"example.com", "sales", aaGroup, 0, false},  // a group: not migrated
        {"example.com", "carol", aaUser, -1, false},  // no book: a warning only
        {"example.org", "dave;d.jones", aaUser, 150, true},
        {"example.org", "erin", aaUser, 40, false},
    };
    for (const auto& a : accounts) {
        if (!server.AddAccount(a.Domain, a.Aliases, a.Kind)) {
            std::fprintf(stderr, "corvane_seed: account %s@%s not saved\n", a.Aliases, a.Domain);
            return 1;
        }
        std::string local = a.Aliases;
        local = local.substr(0, local.find(';'));
        if (a.Contacts >= 0) WriteBook(root, a.Domain, local, a.Contacts, a.Awkward);
    }
    CreateGroupwareDatabase(server, config, connection);
    return 0;
}

int Bulk(const std::string& config, const std::string& root, int accounts, int contacts,
         const std::string& connection) {
    THostServerWriter server(FromOsPath(config), "gwadmin", "bench");
    server.AddDomain("bench.example");
    for (int a = 0; a < accounts; ++a) {
        std::string local = "user" + std::to_string(a);
        if (!server.AddAccount("bench.example", local, aaUser)) {
            std::fprintf(stderr, "corvane_seed: account %s not saved\n", local.c_str());
            return 1;
        }
        WriteBook(root, "bench.example", local, contacts, /*awkward=*/false);
    }
    CreateGroupwareDatabase(server, config, connection);
    return 0;
}

int Book(const std::string& root, const std::string& address, int contacts, int first) {
    const size_t at = address.find('@');
    if (at == std::string::npos) return 1;
    WriteBook(root, address.substr(at + 1), address.substr(0, at), contacts, /*awkward=*/false, first);
    return 0;
}

// The floor: what the groupware's database work for one contact costs with
// nothing else around it. A plain contact imported with "EAS;VERIFY" runs
// these statements, read off the server's statement log of a real import
// (the same ones reach SQLite and MariaDB):
//   SELECT * FROM ContactItem WHERE ITMGRP_ID = ? And ((ItmFolder='Contacts'
//       And ItmClass IN ('C', 'L')) And (ItmClassifyAs = ?))
//                                  the duplicate query, before the transaction,
//                                  its whole result read by the client
//   BEGIN (SQLite) / START TRANSACTION (MariaDB)
//   INSERT INTO ContactItem (33 columns)
//   INSERT INTO ContactLocation (13 columns)   one home location
//   COMMIT
// No UPDATE and no attribute or tag row: a card without X properties or
// categories writes none. The values are those the import writes for the
// bulk books' contacts, ids made as the groupware makes them. Both floors
// run their client library's prepared statements, compiled once: SQLite's on
// the host's file with the host's settings, MariaDB's on its server.
const char* const FloorDuplicateSQL =
    "SELECT * FROM ContactItem WHERE ITMGRP_ID = ? And ((ItmFolder='Contacts' And ItmClass IN ('C', 'L')) "
    "And (ItmClassifyAs = ?))";
const char* const FloorItemSQL =
    "INSERT INTO ContactItem (ItmClass,ItmShareType,ItmCategory,ItmDescription,ItmDescFormat,ItmClassifyAs,"
    "ItmSortString,ItmInternetFreeBusy,ItmGender,ItmNickName,ItmAssistantName,ItmManagerName,ItmSpouse,"
    "ItmOfficeLocation,ItmTitle,ItmSuffix,ItmSurname,ItmFirstName,ItmMiddleName,ItmBDate,ItmAnniversary,"
    "ItmJobTitle,ItmProfession,ItmCompany,ItmDepartment,ITM_ID,ITMGRP_ID,ITMOWN_ID,ItmModifiedOWN_ID,"
    "Itm_EditCounter,Itm_Created,Itm_Modified,ItmFolder) VALUES ('C','U','',?,'text/plain',?,'','',0,'','','',"
    "'','','','',?,?,?,0,0,'','','','',?,?,?,?,0,?,?,'Contacts')";
const char* const FloorLocationSQL =
    "INSERT INTO ContactLocation (LctType,LctWebPage,LctStreet,LctCity,LctCountry,LctState,LctZIP,"
    "LctDescription,LctEmail1,LctPhnHome1,LctPhnMobile,LCT_ID,LCTITM_ID) VALUES ('H','',?,'Springfield','',"
    "'IL',?,'',?,?,?,?,?)";

// The values of one contact of the bulk books, in the order of the "?" of
// the statements above.
struct TFloorContact {
    std::vector<std::string> Duplicate;  // group, classify-as
    std::vector<std::string> Item;       // texts; Itm_Created, Itm_Modified last
    std::vector<std::string> Location;
};

TFloorContact FloorContact(int Account, int Number, const std::string& Group, const std::string& Owner) {
    const std::string n = std::to_string(Number), user = "user" + std::to_string(Account);
    const std::string name = "Person " + n + " " + user, id = GenerateItemID(), created = "1797104971";
    const std::string pair = std::to_string(Number % 100);
    TFloorContact c;
    c.Duplicate = {Group, name};
    c.Item = {"Met at meeting " + n, name, user, "Person", n, id, Group, Owner, Owner, created, created};
    c.Location = {n + " Main Street", "627" + pair, "person" + n + "@" + user + ".example", "+1 555 01" + pair,
                  "+1 555 77" + pair, GenerateItemID(), id};
    return c;
}

struct TFloorResult {
    int64_t Contacts = 0;
    double Seconds = 0;
    std::string Settings;  // the durability settings the run had
};

// Runs Contact for every contact of the floor's accounts, timed into R.
void TimeFloor(int Accounts, int Contacts, TFloorResult& R, const std::function<void(const TFloorContact&)>& Contact) {
    const uint64_t start = GetTickCount64();
    for (int a = 0; a < Accounts; ++a) {
        const std::string group = GenerateItemID(), owner = GenerateItemID();
        for (int i = 0; i < Contacts; ++i, ++R.Contacts) Contact(FloorContact(a, i, group, owner));
    }
    R.Seconds = static_cast<double>(GetTickCount64() - start) / 1000.0;
}

// A statement of the SQLite client library, compiled once.
class TSQLiteFloorStatement {
public:
    TSQLiteFloorStatement(sqlite3* DB, const char* SQL) {
        if (sqlite3_prepare_v2(DB, SQL, -1, &FStmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("floor statement: ") + sqlite3_errmsg(DB));
    }
    ~TSQLiteFloorStatement() { sqlite3_finalize(FStmt); }
    TSQLiteFloorStatement(const TSQLiteFloorStatement&) = delete;
    TSQLiteFloorStatement& operator=(const TSQLiteFloorStatement&) = delete;

    // Binds Values to the "?" in order and runs the statement to its end,
    // reading every row's columns as the client would.
    void Run(const std::vector<std::string>& Values = {}) {
        sqlite3_reset(FStmt);
        for (size_t k = 0; k < Values.size(); ++k)
            sqlite3_bind_text(FStmt, static_cast<int>(k + 1), Values[k].data(), static_cast<int>(Values[k].size()),
                              SQLITE_STATIC);
        int rc;
        while ((rc = sqlite3_step(FStmt)) == SQLITE_ROW)
            for (int col = 0; col < sqlite3_column_count(FStmt); ++col) sqlite3_column_text(FStmt, col);
        if (rc != SQLITE_DONE) throw std::runtime_error(std::string("floor: ") + sqlite3_errstr(rc));
    }

private:
    sqlite3_stmt* FStmt = nullptr;
};

TFloorResult SQLiteFloor(const std::string& config, int accounts, int contacts) {
    std::string file;
    {
        THostStore store(FromOsPath(config));  // the schema, and WAL stored in the file
        std::string folder = FromOsPath(config);
        if (folder.back() != '\\') folder += '\\';
        file = ToOsPath(folder + GroupwareDatabaseFile);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("floor database not opened: " + file);
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> hold(db, sqlite3_close);
    // The settings the host gives its connections.
    sqlite3_busy_timeout(db, HostBusyTimeoutMs);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", nullptr, nullptr,
                 nullptr);
    TFloorResult r;
    {
        sqlite3_stmt* q = nullptr;
        std::string mode, level;
        if (sqlite3_prepare_v2(db, "SELECT (SELECT journal_mode FROM pragma_journal_mode), "
                                   "(SELECT synchronous FROM pragma_synchronous)",
                               -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW) {
            mode = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
            level = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
        }
        sqlite3_finalize(q);
        r.Settings = "journal_mode=" + mode + ", synchronous=" + level + " (2 = FULL)";
    }
    TSQLiteFloorStatement duplicate(db, FloorDuplicateSQL), item(db, FloorItemSQL), loc(db, FloorLocationSQL);
    TSQLiteFloorStatement begin(db, "BEGIN"), commit(db, "COMMIT");
    TimeFloor(accounts, contacts, r, [&](const TFloorContact& v) {
        duplicate.Run(v.Duplicate);
        begin.Run();
        item.Run(v.Item);
        loc.Run(v.Location);
        commit.Run();
    });
    return r;
}

// The fields of a MariaDB connection string of the MySQL driver.
struct TMariaDBTarget {
    std::string Database, User, Password, Socket;
};

TMariaDBTarget ParseMariaDBConnection(const std::string& Connection) {
    std::vector<std::string> f;
    size_t from = 0;
    for (size_t at; (at = Connection.find(';', from)) != std::string::npos; from = at + 1)
        f.push_back(Connection.substr(from, at - from));
    f.push_back(Connection.substr(from));
    if (f.size() < 4) throw std::runtime_error("not a MariaDB connection string");
    return {f[0], f[1], f[2], f[3]};
}

class TFloorStatement {
public:
    TFloorStatement(MYSQL* m, const char* SQL) : FStmt(mysql_stmt_init(m)) {
        if (!FStmt || mysql_stmt_prepare(FStmt, SQL, std::strlen(SQL)) != 0) Fail();
    }
    ~TFloorStatement() { mysql_stmt_close(FStmt); }
    TFloorStatement(const TFloorStatement&) = delete;
    TFloorStatement& operator=(const TFloorStatement&) = delete;

    // Runs with Values as the texts of its parameters; a statement that
    // returns rows has its whole result read, as the layer reads it.
    void Run(const std::vector<std::string>& Values) {
        std::vector<MYSQL_BIND> b(Values.size());
        std::vector<unsigned long> lengths(Values.size());
        for (size_t k = 0; k < Values.size(); ++k) {
            std::memset(&b[k], 0, sizeof(MYSQL_BIND));
            lengths[k] = static_cast<unsigned long>(Values[k].size());
            b[k].buffer_type = MYSQL_TYPE_STRING;
            b[k].buffer = const_cast<char*>(Values[k].data());
            b[k].buffer_length = lengths[k];
            b[k].length = &lengths[k];
        }
        if (mysql_stmt_bind_param(FStmt, b.data()) != 0 || mysql_stmt_execute(FStmt) != 0) Fail();
        if (mysql_stmt_field_count(FStmt) > 0) {
            if (mysql_stmt_store_result(FStmt) != 0) Fail();
            mysql_stmt_free_result(FStmt);
        }
    }

private:
    [[noreturn]] void Fail() {
        throw std::runtime_error(std::string("MariaDB: ") + (FStmt ? mysql_stmt_error(FStmt) : "out of memory"));
    }
    MYSQL_STMT* FStmt;
};

TFloorResult MariaDBFloor(const std::string& connection, int accounts, int contacts) {
    // The schema through the layer, as the sample server gets it.
    UpdateGroupwareSchema(*OpenGroupwareConnection(connection));
    const TMariaDBTarget t = ParseMariaDBConnection(connection);
    std::unique_ptr<MYSQL, decltype(&mysql_close)> m(mysql_init(nullptr), &mysql_close);
    if (!m || !mysql_real_connect(m.get(), nullptr, t.User.c_str(), t.Password.c_str(), t.Database.c_str(), 0,
                                  ToOsPath(t.Socket).c_str(), 0))
        throw std::runtime_error(std::string("MariaDB: ") + (m ? mysql_error(m.get()) : "out of memory"));
    mysql_set_character_set(m.get(), "utf8mb4");  // as the layer's connections
    const auto query = [&](const char* SQL) {
        if (mysql_query(m.get(), SQL) != 0) throw std::runtime_error(std::string("MariaDB: ") + mysql_error(m.get()));
    };
    TFloorResult r;
    query("SELECT @@autocommit, @@innodb_flush_log_at_trx_commit, @@sync_binlog, @@log_bin, @@tx_isolation");
    if (MYSQL_RES* res = mysql_store_result(m.get())) {
        if (MYSQL_ROW row = mysql_fetch_row(res))
            r.Settings = std::string("autocommit=") + row[0] + ", innodb_flush_log_at_trx_commit=" + row[1] +
                         ", sync_binlog=" + row[2] + ", log_bin=" + row[3] + ", " + row[4];
        mysql_free_result(res);
    }
    TFloorStatement duplicate(m.get(), FloorDuplicateSQL);
    TFloorStatement item(m.get(), FloorItemSQL);
    TFloorStatement loc(m.get(), FloorLocationSQL);
    TimeFloor(accounts, contacts, r, [&](const TFloorContact& v) {
        duplicate.Run(v.Duplicate);
        query("START TRANSACTION");
        item.Run(v.Item);
        loc.Run(v.Location);
        query("COMMIT");
    });
    return r;
}

// Prints "<contacts> <seconds> <contacts/s>" on the first line, the
// durability settings on the second.
int Floor(const std::string& config, int accounts, int contacts, const std::string& connection) {
    const TFloorResult r =
        connection.empty() ? SQLiteFloor(config, accounts, contacts) : MariaDBFloor(connection, accounts, contacts);
    std::printf("%lld %.3f %.0f\n%s\n", static_cast<long long>(r.Contacts), r.Seconds,
                static_cast<double>(r.Contacts) / r.Seconds, r.Settings.c_str());
    return 0;
}

int Count(const std::string& config, std::string connection) {
    THostServerWriter server(FromOsPath(config));  // settings.cfg, for its connection string
    if (connection.empty()) connection = server.Settings().GroupwareConnectionString.Str();
    auto c = OpenGroupwareConnection(connection);
    TDBQuery q;
    q.Connection = c.get();
    q.SQL().Add("SELECT o.OWN_Email, (SELECT count(*) FROM ContactItem i WHERE i.ITMOWN_ID = o.OWN_ID) "
                "FROM Owners o ORDER BY o.OWN_Email");
    q.Open();
    for (; !q.Eof(); q.Next())
        std::printf("  %-28s %s contacts\n", q.FieldByIndex(0).AsString().c_str(), q.FieldByIndex(1).AsString().c_str());
    q.Close();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    InitAccountsUnits();
    std::vector<std::string> a(argv + 1, argv + argc);
    int rc = 1;
    try {
        // The optional last argument: the groupware connection string.
        const auto optional = [&](size_t at) { return a.size() > at ? a[at] : std::string(); };
        if ((a.size() == 3 || a.size() == 4) && a[0] == "sample")
            rc = Sample(a[1], a[2], optional(3));
        else if ((a.size() == 5 || a.size() == 6) && a[0] == "bulk")
            rc = Bulk(a[1], a[2], std::atoi(a[3].c_str()), std::atoi(a[4].c_str()), optional(5));
        else if (a.size() == 5 && a[0] == "book")
            rc = Book(a[1], a[2], std::atoi(a[3].c_str()), std::atoi(a[4].c_str()));
        else if ((a.size() == 4 || a.size() == 5) && a[0] == "floor")
            rc = Floor(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()), optional(4));
        else if ((a.size() == 2 || a.size() == 3) && a[0] == "count")
            rc = Count(a[1], optional(2));
        else
            std::fprintf(stderr, "usage: corvane_seed sample|bulk|floor|count ...\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane_seed: %s\n", e.what());
        rc = 1;
    }
    FiniAccountsUnits();
    return rc;
}
