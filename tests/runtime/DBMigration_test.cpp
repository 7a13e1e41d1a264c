/*
 * Runs whole migrations and single-table copies between SQLite, MariaDB and Firebird databases
 * made for each test, then reads the destination back and compares rows, status figures and log
 * lines. Exec fills a database, MigrateDatabase or MigrateTable copies it, Rows turns a query's
 * result into plain strings, and LogLines does the same for the log file. These helpers open and
 * close their own uncached query on each call, so a check never reads through the connection that
 * did the copying. The cases cover refused self-copies, rejected rows, failed commits and the
 * difference between empty text and NULL.
 */
#include "runtime/DBMigration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "DBTestServers.h"
#include "platform/Paths.h"
#include "runtime/DBQueryCache.h"
#include "runtime/FBLSimple.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

// Splits the log at LF and returns the messages without their time stamps. A line with a missing
// CR or a malformed stamp fails the test but is still returned, so the caller's own comparisons
// run as well.
std::vector<std::string> LogLines(const std::string& osFile) {
    // Binary mode leaves CR LF untouched on platforms that would otherwise translate it, which the
    // CR check below depends on.
    std::ifstream in(osFile, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_FALSE(line.empty() || line.back() != '\r') << "line without CR LF: " << line;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "hh:nn:ss " in front of every message.
        const bool stamped = line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ' &&
                             std::isdigit(static_cast<unsigned char>(line[0])) &&
                             std::isdigit(static_cast<unsigned char>(line[7]));
        EXPECT_TRUE(stamped) << line;
        // The stamp takes nine characters: eight for the time and one space. "10:20:30 Table Items
        // will be dropped" becomes "Table Items will be dropped", while a line of nine characters
        // or fewer is returned whole.
        lines.push_back(line.size() > 9 ? line.substr(9) : line);
    }
    return lines;
}

// Opens a connection, runs the statements in order and closes it, so the work is finished before a
// migration opens the same database. A failing statement is reported and the next one still runs.
// The ASSERT leaves only this helper, not the calling test.
void Exec(const std::string& conn, const std::vector<std::string>& statements) {
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache("", conn);
    ASSERT_NE(q, nullptr);
    // Needed for statements taken from the scripts: it turns on the replacement of placeholders
    // such as %VARCHAR% by a type name of the connected engine.
    q->SQLTypesProcessing = true;
    for (const auto& s : statements) EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery(s, *q, true)) << s;
    TDBQueryCache::CloseQueryWithoutCache(q);
}

// Rows of a table as "a|b|c" lines in key order; NULL as "<null>".
std::vector<std::string> Rows(const std::string& conn, const std::string& sql) {
    std::vector<std::string> rows;
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache("", conn);
    EXPECT_NE(q, nullptr);
    // An ASSERT cannot be used in a function that returns a value, so a missing query is reported
    // above and ends here with no rows.
    if (!q) return rows;
    q->SQL().SetText(sql);
    q->Open();
    for (; !q->Eof(); q->Next()) {
        std::string row;
        for (int32_t i = 0; i < q->Fields().Count(); ++i) {
            TField& f = q->Fields()[i];
            // The bar goes in front of every field but the first. NULL gets its own word so that
            // it differs from empty text: the row (1, '', NULL) reads "1||<null>".
            row += (i ? "|" : "") + (f.IsNull() ? std::string("<null>") : f.AsString());
        }
        rows.push_back(row);
    }
    TDBQueryCache::CloseQueryWithoutCache(q);
    return rows;
}

// The tests pick scripts by position: 0 is Items, 1 is Empties, 2 is Dups. The log checks also
// rely on this order, so a new script would have to go with changes there.
const std::vector<std::string> Scripts = {
    "CREATE TABLE Items (ItmId INTEGER NOT NULL PRIMARY KEY, ItmName %VARCHAR%(40), ItmSize %BIGINT%, "
    "ItmWhen %DATETIME%, ItmNote %VARCHAR%(40))",
    "CREATE TABLE Empties (EmpId INTEGER)",
    "CREATE TABLE Dups (DupKey INTEGER NOT NULL PRIMARY KEY, DupText %VARCHAR%(10))",
};

// The name is the word after CREATE TABLE. Repeated blanks before it are skipped, a line feed ends
// it just as a blank does, and a script that stops before the name gives an empty string.
TEST(DBMigration, TableNamesFromScripts) {
    struct {
        const char* Script;
        const char* Name;
    } cases[] = {
        {"CREATE TABLE Items (a INTEGER)", "Items"},
        {"CREATE  TABLE   Wide (a INTEGER)", "Wide"},
        {"CREATE TABLE Lined\n(a INTEGER)", "Lined"},
        {"CREATE TABLE", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetScriptTableName(c.Script), c.Name) << c.Script;
}

TEST(DBMigration, TheSameDatabaseIsNotCopiedOntoItself) {
    testing::TTempFolder dir;
    TDBMigrationStatus status;
    const std::string log = FromOsPath(dir.Path() + "/copy.log");
    // The two strings differ only in letter case, which is enough to count as the same database.
    // The refusal comes so early that not even the log file is created.
    EXPECT_FALSE(MigrateDatabase("A.db;;;;0;3", "a.DB;;;;0;3", Scripts, status, false, "", log, {}));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/copy.log"));
}

// The destination's tables are dropped before the copy: a connection written
// another way that leads to the source itself must be refused too.
TEST(DBMigration, AnotherSpellingOfTheSourceIsNotCopiedOntoIt) {
    testing::TTempFolder dir;
    testing::TMariaDBDatabase maria;
    const std::string file = FromOsPath(dir.Path() + "/src.db");
    const std::string mariaConn = maria.ConnectionString();
    // The last slash of the connection string belongs to the socket path. Putting "/." in front of
    // it turns a path such as /run/my.sock into /run/./my.sock, which is different text for the
    // same socket.
    const size_t socket = mariaConn.rfind('/');
    ASSERT_NE(socket, std::string::npos) << mariaConn;
    // The first pair differs only in the fifth field of the connection string. The other pairs
    // reach the same file or socket through "." or through ".." and the folder's own name, so
    // comparing the strings alone would not catch them.
    const struct {
        std::string Source, Dest;
    } cases[] = {
        {file + ";;;;0;3", file + ";;;;7;3"},
        {file + ";;;;0;3", FromOsPath(dir.Path() + "/./src.db") + ";;;;0;3"},
        {file + ";;;;0;3", FromOsPath(dir.Path() + "/../" + std::filesystem::path(dir.Path()).filename().string() +
                                      "/src.db") + ";;;;0;3"},
        {mariaConn, mariaConn.substr(0, socket) + "/." + mariaConn.substr(socket)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Dest);
        Exec(c.Source, {"CREATE TABLE Empties (EmpId INTEGER)", "INSERT INTO Empties VALUES (7)"});
        TDBMigrationStatus status;
        EXPECT_FALSE(MigrateDatabase(c.Source, c.Dest, {Scripts[1]}, status, false, "",
                                     FromOsPath(dir.Path() + "/copy.log"), {}));
        // The false result alone would not prove enough: had the destination been dropped before
        // the refusal, the source row would be gone too. Finding 7 shows that nothing was touched.
        EXPECT_EQ(Rows(c.Source, "SELECT EmpId FROM Empties"), std::vector<std::string>{"7"});
        // The SQLite cases share one file, so the table has to go before the next case can create
        // it again.
        Exec(c.Source, {"DROP TABLE Empties"});
    }
    // Two databases of one server are two.
    testing::TMariaDBDatabase other;
    Exec(mariaConn, {"CREATE TABLE Empties (EmpId INTEGER)", "INSERT INTO Empties VALUES (7)"});
    TDBMigrationStatus status;
    EXPECT_TRUE(MigrateDatabase(mariaConn, other.ConnectionString(), {Scripts[1]}, status, false, "",
                                FromOsPath(dir.Path() + "/copy.log"), {}));
    EXPECT_EQ(Rows(other.ConnectionString(), "SELECT EmpId FROM Empties"), std::vector<std::string>{"7"});
}

// SQLite to MariaDB: two engines, one script for both.
TEST(DBMigration, CopiesEveryTableBetweenTwoEngines) {
    testing::TTempFolder dir;
    testing::TMariaDBDatabase maria;
    const std::string source = FromOsPath(dir.Path() + "/src.db") + ";;;;0;3";
    const std::string dest = maria.ConnectionString();
    // Dups is made here without its primary key, so the source can hold key 1 twice. The
    // destination is built from Scripts[2], which has the key, and refuses the second of those
    // rows.
    Exec(source, {Scripts[0], Scripts[1], "CREATE TABLE Dups (DupKey INTEGER, DupText VARCHAR(10))",
                  "INSERT INTO Items VALUES (1, 'O''Brien \\ x', '9000000000', '2013-11-21 10:20:30', NULL)",
                  "INSERT INTO Items VALUES (2, 'bad \xff\xfe utf', NULL, NULL, '  padded  ')",
                  "INSERT INTO Dups VALUES (1, 'one'), (1, 'again'), (2, 'two')"});
    // A table left at the destination from an earlier run is dropped first.
    Exec(dest, {"CREATE TABLE Items (Old INTEGER)"});

    TDBMigrationStatus status;
    const std::string log = FromOsPath(dir.Path() + "/copy.log");
    // The result is false although most of the work succeeds: Dups loses a row and the last extra
    // statement is no SQL. The checks below show that neither failure stops the other tables or
    // the valid index.
    EXPECT_FALSE(MigrateDatabase(source, dest, Scripts, status, true, "", log,
                                 {"CREATE INDEX ItmNameIdx ON Items (ItmName)", "NOT SQL AT ALL"}));

    // Quote and backslash must arrive as single characters, although MariaDB treats a backslash in
    // a literal as an escape. In row 2 the two bytes that are not UTF-8 each become a blank, which
    // with the blanks around them makes four, and the padding of the note is trimmed.
    EXPECT_EQ(Rows(dest, "SELECT ItmId, ItmName, ItmSize, ItmWhen, ItmNote FROM Items ORDER BY ItmId"),
              (std::vector<std::string>{"1|O'Brien \\ x|9000000000|2013-11-21 10:20:30|<null>",
                                        "2|bad    utf|<null>|<null>|padded"}));
    EXPECT_EQ(Rows(dest, "SELECT DupKey, DupText FROM Dups ORDER BY DupKey"),
              (std::vector<std::string>{"1|one", "2|two"}));
    EXPECT_EQ(Rows(dest, "SELECT COUNT(*) FROM Empties"), std::vector<std::string>{"0"});
    EXPECT_EQ(Rows(dest, "SHOW INDEX FROM Items WHERE Key_name = 'ItmNameIdx'").size(), 1u);
    // The status is left at the last table copied. Its figures agree with the rows of Dups: three
    // in the source, two of them stored.
    EXPECT_EQ(status.Table(), "Dups");
    EXPECT_EQ(status.Current, 2);
    EXPECT_EQ(status.Total, 3);

    const auto lines = LogLines(ToOsPath(log));
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "The database migration process has started");
    // The drops are logged before any copying and run against the order of Scripts: Dups at index
    // 1, Items at index 3.
    EXPECT_EQ(lines[1], "Table Dups will be dropped");
    EXPECT_EQ(lines[3], "Table Items will be dropped");
    EXPECT_EQ(lines.back(), "The database migration process has finished");
    auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("Table Items is being migrated"));
    EXPECT_TRUE(has("Table Items migrated (2 rows)"));
    EXPECT_TRUE(has("Table Empties migrated (0 rows)"));
    EXPECT_TRUE(has("Table Dups migrated with error (2 rows out of 3 migrated)"));
    int errors = 0;
    // Only lines that begin with the prefix count. The one refused row must give exactly one such
    // line, and the closing "migrated with error" line does not match.
    for (const auto& l : lines)
        if (l.rfind("Table Dups migration error: ", 0) == 0) ++errors;
    EXPECT_EQ(errors, 1);
}

// MariaDB back to Firebird, whose names come back in upper case; a
// destination table that already exists keeps its rows and gets the copy.
TEST(DBMigration, ATableThatCouldNotBeDroppedStillGetsTheRows) {
    testing::TTempFolder dir;
    testing::TMariaDBDatabase maria;
    const std::string fdb = FromOsPath(dir.Path() + "/dest.fdb");
    // The file must exist before anything connects to it, so the database is created first and
    // then addressed with the same user and password in the connection string.
    CreateFireBirdDatabase(fdb, "SYSDBA", "masterkey");
    const std::string source = maria.ConnectionString();
    const std::string dest = fdb + ";SYSDBA;masterkey;;0;4";
    const std::string script = "CREATE TABLE Notes (NteId INTEGER, NteText %VARCHAR%(20), NteAt %DATETIME%)";
    Exec(source, {script, "INSERT INTO Notes VALUES (7, 'seven', '2020-02-29 23:59:58'), (8, NULL, NULL)"});
    // This row marks the old table: if it is still there after the copy, the table was kept and
    // not replaced.
    Exec(dest, {script, "INSERT INTO Notes (NteId) VALUES (1)"});

    int32_t rows = -1;
    const std::string log = FromOsPath(dir.Path() + "/t.log");
    // With the last argument false nothing is dropped, so creating Notes fails because it exists.
    // That costs one log line, but the rows are still inserted and the result is true.
    EXPECT_TRUE(MigrateTable(source, dest, script, "Notes", rows, log, "", false, nullptr, false));
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(Rows(dest, "SELECT NteId, NteText, NteAt FROM Notes ORDER BY NteId"),
              (std::vector<std::string>{"1|<null>|<null>", "7|seven|2020-02-29 23:59:58", "8|<null>|<null>"}));
    const auto lines = LogLines(ToOsPath(log));
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the message is compared, because the rest is the database's own error
    // text.
    EXPECT_EQ(lines[0].rfind("Table Notes migration error: ", 0), 0u);

    // DropFirst replaces it; an unreachable source fails without a line.
    EXPECT_TRUE(MigrateTable(source, dest, script, "Notes", rows, log, "", false, nullptr, true));
    EXPECT_EQ(Rows(dest, "SELECT COUNT(*) FROM Notes"), std::vector<std::string>{"2"});
    EXPECT_FALSE(MigrateTable("/proc/none/x.db;;;;0;3", dest, script, "Notes", rows, log, "", false, nullptr, false));
    // Still the single line of the first call: neither the copy that dropped the table first nor
    // the failed connection to the source added one.
    EXPECT_EQ(LogLines(ToOsPath(log)).size(), 1u);
    EXPECT_TRUE(DropDBTable(dest, "Notes", "", false, log));
    // The table went with the call before, so dropping it again gives false. The next call differs
    // in two ways, a database file that does not exist and true for the flag, and ends in an
    // exception.
    EXPECT_FALSE(DropDBTable(dest, "Notes", "", false, log));
    EXPECT_THROW(DropDBTable(FromOsPath(dir.Path() + "/none.fdb") + ";SYSDBA;masterkey;;0;4", "Notes", "", true, log),
                 EDatabaseError);
}

// Rows that a failed commit took back are no copied rows: the destination's
// deferred key check fails at the commit, and the table fails with it.
TEST(DBMigration, AFailedCommitFailsTheTable) {
    testing::TTempFolder dir;
    const std::string source = FromOsPath(dir.Path() + "/src.db") + ";;;;0;3";
    const std::string dest = FromOsPath(dir.Path() + "/dest.db") + ";;;;0;3";
    // The deferred reference lets SQLite accept each insert and check the parents only at COMMIT.
    // That puts the failure after the last row has apparently been stored, which is the moment
    // under test.
    const std::string script = "CREATE TABLE Kids (KidId INTEGER, KidParent INTEGER REFERENCES Parents (PrnId) "
                               "DEFERRABLE INITIALLY DEFERRED)";
    // The source table has no reference, so it can hold rows whose parents 10 and 20 exist
    // nowhere.
    Exec(source, {"CREATE TABLE Kids (KidId INTEGER, KidParent INTEGER)", "INSERT INTO Kids VALUES (1, 10), (2, 20)"});
    Exec(dest, {"CREATE TABLE Parents (PrnId INTEGER PRIMARY KEY)"});

    // Starts at -1 so that the 0 expected below must have been written by the call.
    int32_t rows = -1;
    TDBMigrationStatus status;
    const std::string log = FromOsPath(dir.Path() + "/t.log");
    EXPECT_FALSE(MigrateTable(source, dest, script, "Kids", rows, log, "", false, &status, false));
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(status.Current, 0);
    EXPECT_EQ(Rows(dest, "SELECT COUNT(*) FROM Kids"), std::vector<std::string>{"0"});
    const auto lines = LogLines(ToOsPath(log));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Table Kids migration error: The rows could not be committed"),
              lines.end());

    // With the parents in place the same copy goes through.
    Exec(dest, {"INSERT INTO Parents VALUES (10), (20)"});
    EXPECT_TRUE(MigrateTable(source, dest, script, "Kids", rows, log, "", false, nullptr, false));
    // Kids already exists from the failed run and is not dropped, so the copy fills the empty
    // table that run left behind.
    EXPECT_EQ(rows, 2);
}

// A MySQL source's empty text is copied as empty text, not as NULL, so a
// NOT NULL column takes it; a real NULL stays NULL.
TEST(DBMigration, AnEmptyTextFromMySQLStaysEmpty) {
    testing::TTempFolder dir;
    testing::TMariaDBDatabase maria;
    const std::string source = maria.ConnectionString();
    const std::string dest = FromOsPath(dir.Path() + "/dest.db") + ";;;;0;3";
    // NOT NULL on TagName makes the difference visible: if the empty name of row 1 were passed on
    // as NULL, SQLite would refuse the row and only one would arrive.
    const std::string script =
        "CREATE TABLE Tags (TagId INTEGER, TagName %VARCHAR%(20) NOT NULL, TagNote %VARCHAR%(20), TagNum INTEGER)";
    Exec(source, {script, "INSERT INTO Tags VALUES (1, '', NULL, NULL), (2, 'two', '', 5)"});
    int32_t rows = -1;
    const std::string log = FromOsPath(dir.Path() + "/t.log");
    EXPECT_TRUE(MigrateTable(source, dest, script, "Tags", rows, log, "", false, nullptr, false));
    EXPECT_EQ(rows, 2);
    // Nothing between two bars is empty text. Row 1 has an empty name and two real NULLs, and row
    // 2 has an empty note, so both kinds are checked in the same text column.
    EXPECT_EQ(Rows(dest, "SELECT TagId, TagName, TagNote, TagNum FROM Tags ORDER BY TagId"),
              (std::vector<std::string>{"1||<null>|<null>", "2|two||5"}));
}

} // namespace
} // namespace corvane
