/*
 * Checks the groupware schema sets for SQLite, MariaDB and Firebird, first against each other in
 * memory, then by running UpdateGroupwareSchema on real databases. Connect opens a database, Exec
 * changes it and Rows reads it back; DatabaseColumns and SetColumns bring the database's own
 * catalogue and the declared set into the same lower-cased, sorted form for comparison. The
 * upgrade tests start from MakeOldDatabase, which runs the old table scripts, then the old index
 * scripts, then adds rows, all before the first update. Errors logged during an update reach the
 * shared list ErrorLines, which is filled only while a TErrorCapture is alive.
 */
#include "groupware/GroupwareSchema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "DBTestServers.h"
#include "lib/LogHooks.h"
#include "platform/Paths.h"
#include "platform/SysUtils.h"
#include "runtime/DBInterface.h"
#include "runtime/FBLSimple.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

// The scripts of the first schema, exactly as databases in use were made by
// them: a database of theirs must open and upgrade with its rows.
const char* const OldTableScripts[] = {
    "CREATE TABLE IF NOT EXISTS Owners ("
    "OWN_ID varchar(64) NOT NULL PRIMARY KEY, "
    "OWN_Email varchar(255) NOT NULL, "
    "OwnTZID varchar(255) DEFAULT '', "
    "OwnDateFormat varchar(64) DEFAULT '', "
    "OwnWeekStart integer DEFAULT 0, "
    "OwnDayStart integer DEFAULT 0, "
    "OwnDayEnd integer DEFAULT 0, "
    "OwnAutoRevisionMode integer DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS EventGroup ("
    "GRP_ID varchar(127) NOT NULL PRIMARY KEY, "
    "GRPOWN_ID varchar(64) NOT NULL, "
    "GrpTitle varchar(255) DEFAULT '', "
    "GrpGlobal integer DEFAULT 0, "
    "GrpLink varchar(127) DEFAULT '', "
    "GrpLinkFolder text DEFAULT '', "
    "GrpReminderEmail varchar(255) DEFAULT '', "
    "GrpRemindersDisabled integer DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS Folders ("
    "FDR_ID text NOT NULL, "
    "FDRGRP_ID varchar(127) NOT NULL, "
    "FDR_PARENT text DEFAULT '', "
    "Fdr_Created integer DEFAULT 0, "
    "FdrType varchar(31) DEFAULT '', "
    "Fdr_Default integer DEFAULT 0, "
    "FdrParam text DEFAULT '', "
    "FdrGAL integer DEFAULT 0, "
    "FdrHAB integer DEFAULT 0, "
    "PRIMARY KEY (FDRGRP_ID, FDR_ID))",

    "CREATE TABLE IF NOT EXISTS FolderRights ("
    "FRT_ID varchar(64) NOT NULL PRIMARY KEY, "
    "FRTGRP_ID varchar(127) NOT NULL, "
    "FRTFDR_ID text DEFAULT '', "
    "FrtEmail varchar(255) DEFAULT '', "
    "FrtRight integer DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS ContactItem ("
    "ITM_ID varchar(64) NOT NULL PRIMARY KEY, "
    "ITMGRP_ID varchar(127) NOT NULL, "
    "ITMOWN_ID varchar(64) DEFAULT '', "
    "ItmFolder text DEFAULT '', "
    "ItmClass varchar(1) DEFAULT 'C', "
    "ItmShareType varchar(1) DEFAULT 'U', "
    "ItmCategory text DEFAULT '', "
    "ItmDescription text DEFAULT '', "
    "ItmDescFormat varchar(31) DEFAULT 'text/plain', "
    "ItmClassifyAs text DEFAULT '', "
    "ItmSortString text DEFAULT '', "
    "ItmInternetFreeBusy text DEFAULT '', "
    "ItmGender integer DEFAULT 0, "
    "ItmNickName text DEFAULT '', "
    "ItmAssistantName text DEFAULT '', "
    "ItmManagerName text DEFAULT '', "
    "ItmSpouse text DEFAULT '', "
    "ItmOfficeLocation text DEFAULT '', "
    "ItmTitle text DEFAULT '', "
    "ItmSuffix text DEFAULT '', "
    "ItmSurname text DEFAULT '', "
    "ItmFirstName text DEFAULT '', "
    "ItmMiddleName text DEFAULT '', "
    "ItmBDate integer DEFAULT 0, "
    "ItmAnniversary integer DEFAULT 0, "
    "ItmJobTitle text DEFAULT '', "
    "ItmProfession text DEFAULT '', "
    "ItmCompany text DEFAULT '', "
    "ItmDepartment text DEFAULT '', "
    "ItmUID text DEFAULT '', "
    "ItmModifiedOWN_ID varchar(64) DEFAULT '', "
    "Itm_EditCounter integer DEFAULT 0, "
    "Itm_Created integer DEFAULT 0, "
    "Itm_Modified integer DEFAULT 0, "
    "ITMLOCKOWN_ID varchar(64) DEFAULT '')",

    "CREATE TABLE IF NOT EXISTS ContactLocation ("
    "LCT_ID varchar(64) NOT NULL PRIMARY KEY, "
    "LCTITM_ID varchar(64) NOT NULL, "
    "LctType varchar(1) DEFAULT 'H', "
    "LctDescription text DEFAULT '', "
    "LctStreet text DEFAULT '', "
    "LctCity text DEFAULT '', "
    "LctState text DEFAULT '', "
    "LctZIP text DEFAULT '', "
    "LctCountry text DEFAULT '', "
    "LctWebPage text DEFAULT '', "
    "LctEmail1 text DEFAULT '', "
    "LctEmail2 text DEFAULT '', "
    "LctEmail3 text DEFAULT '', "
    "LctIM text DEFAULT '', "
    "LctIM2 text DEFAULT '', "
    "LctIM3 text DEFAULT '', "
    "LctPhnHome1 text DEFAULT '', "
    "LctPhnHome2 text DEFAULT '', "
    "LctPhnAssistant text DEFAULT '', "
    "LctPhnWork1 text DEFAULT '', "
    "LctPhnWork2 text DEFAULT '', "
    "LctPhnFaxHome text DEFAULT '', "
    "LctPhnFaxWork text DEFAULT '', "
    "LctPhnCallback text DEFAULT '', "
    "LctPhnCompany text DEFAULT '', "
    "LctPhnCar text DEFAULT '', "
    "LctPhnISDN text DEFAULT '', "
    "LctPhnMobile text DEFAULT '', "
    "LctPhnOtherFax text DEFAULT '', "
    "LctPhnPager text DEFAULT '', "
    "LctPhnPrimary text DEFAULT '', "
    "LctPhnRadio text DEFAULT '', "
    "LctPhnTelex text DEFAULT '', "
    "LctPhnHearing text DEFAULT '', "
    "LctPhnOther text DEFAULT '')",

    "CREATE TABLE IF NOT EXISTS Tags ("
    "TAG_ID varchar(64) NOT NULL PRIMARY KEY, "
    "TagName text NOT NULL, "
    "TAGGRP_ID varchar(127) NOT NULL)",

    "CREATE TABLE IF NOT EXISTS TagLinks ("
    "TGL_ID varchar(64) NOT NULL PRIMARY KEY, "
    "TGLITM_ID varchar(64) NOT NULL, "
    "TGLTAG_ID varchar(64) NOT NULL)",
};

// OwnersEmail compares addresses as they are spelt, so it lets in two that differ in case only.
// EventGroupOwn covers only groups with neither link nor title, so an owner can have one such
// group and as many others as wanted.
const char* const OldIndexScripts[] = {
    "CREATE INDEX IF NOT EXISTS EventGroupOwner ON EventGroup (GRPOWN_ID)",
    "CREATE INDEX IF NOT EXISTS FolderRightsGroup ON FolderRights (FRTGRP_ID, FRTFDR_ID)",
    "CREATE INDEX IF NOT EXISTS ContactItemFolder ON ContactItem (ITMGRP_ID, ItmFolder, ItmClassifyAs)",
    "CREATE INDEX IF NOT EXISTS ContactLocationItem ON ContactLocation (LCTITM_ID)",
    "CREATE INDEX IF NOT EXISTS TagsGroup ON Tags (TAGGRP_ID, TagName)",
    "CREATE INDEX IF NOT EXISTS TagLinksItem ON TagLinks (TGLITM_ID)",
    "CREATE UNIQUE INDEX IF NOT EXISTS OwnersEmail ON Owners (OWN_Email)",
    "CREATE UNIQUE INDEX IF NOT EXISTS EventGroupOwn ON EventGroup (GRPOWN_ID) "
    "WHERE GrpLink = '' AND GrpTitle = ''",
};

// Changes A to Z only and leaves the bytes of other letters alone, so the result does not depend
// on the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Reduces a column definition to its bare type: "varchar(64) NOT NULL" is cut at the blank to
// "varchar(64)" and at the bracket to "varchar". "integer DEFAULT 0" gives "integer".
std::string FirstWord(const std::string& Definition) {
    std::string w = Lower(Definition.substr(0, Definition.find(' ')));
    return w.substr(0, w.find('('));
}

// Expects the lower-cased word that FirstWord returns; "INTEGER" would not match.
bool IsIntegerType(const std::string& Word) {
    return Word == "int" || Word == "integer" || Word == "bigint" || Word == "smallint";
}

// Turns a null set into an exception, so a test fails with a message instead of following a null
// pointer, and callers can work with a reference.
const TGroupwareSchema& Set(TDBType Type) {
    const TGroupwareSchema* s = GroupwareSchemaFor(Type);
    if (!s) throw std::runtime_error("no set");
    return *s;
}

// The visible columns of a table, lower-cased, in declaration order.
std::vector<std::string> VisibleColumns(const TGroupwareTable& Table) {
    std::vector<std::string> names;
    // Generated columns exist in the MySQL set alone and would make equal tables look different.
    // The declared order is kept, unlike in SetColumns, because the order is part of what is
    // compared.
    for (const auto& c : Table.Columns)
        if (!c.Generated) names.push_back(Lower(c.Name));
    return names;
}

// Returns the first field of each row only, trimmed. A test that needs several values of a row
// joins them in the SQL with "||", and blanks at either end of a value can't be checked this way.
std::vector<std::string> Rows(TDBConnection& Connection, const std::string& SQL) {
    TDBQuery q;
    q.Connection = &Connection;
    q.SQL().SetText(SQL);
    q.Open();
    std::vector<std::string> rows;
    while (!q.Eof()) {
        rows.push_back(Trim(q.FieldUTF8ByIndex(0)));
        q.Next();
    }
    q.Close();
    return rows;
}

// Lets the database's exception through, which the EXPECT_THROW checks on refused rows rely on.
void Exec(TDBConnection& Connection, const std::string& SQL) {
    TDBQuery q;
    q.Connection = &Connection;
    q.SQL().SetText(SQL);
    q.ExecSQL(false);
    q.Close();
}

// The columns the database reports for a table, lower-cased and sorted.
std::vector<std::string> DatabaseColumns(TDBConnection& Connection, const std::string& Table) {
    std::vector<std::string> cols;
    // Each database is asked through its own catalogue, so the result shows what was really
    // created and not what the scripts say.
    switch (Connection.DBType) {
    case dbtSQLite:
        cols = Rows(Connection, "SELECT name FROM pragma_table_info('" + Table + "')");
        break;
    case dbtMySQL:
        // information_schema covers all databases of the server, so the query is limited to the
        // current one; tables of the same name elsewhere would otherwise add their columns.
        cols = Rows(Connection, "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                                "AND TABLE_NAME = '" + Table + "'");
        break;
    default:
        // Firebird stores unquoted names in upper case, so the caller must pass Table in upper
        // case or no rows come back. The catalogue pads its names with blanks, hence the TRIM.
        cols = Rows(Connection, "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = '" +
                                    Table + "'");
        break;
    }
    // The catalogues differ in case and the queries ask for no order, so both are evened out here
    // to match SetColumns.
    for (auto& c : cols) c = Lower(c);
    std::sort(cols.begin(), cols.end());
    return cols;
}

// The counterpart of DatabaseColumns. Generated columns are included, since the catalogue lists
// them too, even where SELECT * leaves them out.
std::vector<std::string> SetColumns(const TGroupwareTable& Table) {
    std::vector<std::string> cols;
    for (const auto& c : Table.Columns) cols.push_back(Lower(c.Name));
    std::sort(cols.begin(), cols.end());
    return cols;
}

// The hook is a plain function without a context argument, so its lines have to be kept outside
// the capture object. Two captures at once would therefore share and clear the same list.
std::vector<std::string> ErrorLines;
bool CollectError(const char* Text) {
    ErrorLines.push_back(Text);
    return true;
}

// Holds the error hook for the length of a scope, so it is released even when an ASSERT leaves the
// test early. The destructor sets no hook at all instead of restoring an earlier one; the lines
// stay readable until the next capture clears them.
class TErrorCapture {
public:
    TErrorCapture() {
        ErrorLines.clear();
        SetErrorLogHook(CollectError);
    }
    ~TErrorCapture() { SetErrorLogHook(nullptr); }
};

// The connection starts as dbtDefault and is opened by its string. Helpers such as DatabaseColumns
// choose their query by DBType, so they need a connection that has been through here.
std::unique_ptr<TDBConnection> Connect(const std::string& ConnectionString) {
    auto c = std::make_unique<TDBConnection>("", dbtDefault);
    c->SetConnectionString(ConnectionString);
    c->Open(true);
    return c;
}

// The database file lies in Dir, so the folder has to outlive the connection. The tests declare
// the folder first, which makes it the last of the two to be destroyed.
std::string SQLiteConnectionString(const testing::TTempFolder& Dir) {
    return FromOsPath(Dir.Path() + "/groupware.db") + ";;;;0;3";
}

// ---- The sets ------------------------------------------------------------------

TEST(GroupwareSchema, TheThreeSetsDeclareTheSameTablesColumnsAndIndexes) {
    // SQLite serves as the reference for the other two. Tables and indexes are compared by
    // position, so a table added to the sets must stand at the same place in all three.
    const TGroupwareSchema& sqlite = Set(dbtSQLite);
    ASSERT_GE(sqlite.Tables.size(), 17u);
    for (TDBType type : {dbtMySQL, dbtFireBird}) {
        const TGroupwareSchema& other = Set(type);
        SCOPED_TRACE(other.SetName);
        // Equal sizes must be certain before the loop, which uses the index of one list in the
        // other.
        ASSERT_EQ(other.Tables.size(), sqlite.Tables.size());
        for (size_t i = 0; i < sqlite.Tables.size(); ++i) {
            EXPECT_EQ(other.Tables[i].Name, sqlite.Tables[i].Name);
            // Column names may differ in case but not in order. Types are left to the next test.
            EXPECT_EQ(VisibleColumns(other.Tables[i]), VisibleColumns(sqlite.Tables[i])) << sqlite.Tables[i].Name;
        }
        // The version table is held apart from Tables, so it needs a comparison of its own.
        EXPECT_EQ(VisibleColumns(other.VersionTable), VisibleColumns(sqlite.VersionTable));
        ASSERT_EQ(other.Indexes.size(), sqlite.Indexes.size());
        for (size_t i = 0; i < sqlite.Indexes.size(); ++i) {
            EXPECT_EQ(other.Indexes[i].Name, sqlite.Indexes[i].Name);
            EXPECT_EQ(other.Indexes[i].Table, sqlite.Indexes[i].Table);
            EXPECT_EQ(other.Indexes[i].Unique, sqlite.Indexes[i].Unique);
        }
    }
    // Derived key columns exist on MariaDB only, where SELECT * must not see them.
    for (const TGroupwareSchema* s : {&sqlite, &Set(dbtFireBird), &Set(dbtMySQL)})
        for (const auto& t : s->Tables)
            for (const auto& c : t.Columns)
                if (c.Generated) {
                    EXPECT_EQ(s->SetName, "mysql") << t.Name << "." << c.Name;
                    EXPECT_NE(Lower(c.Definition).find(" invisible"), std::string::npos) << c.Name;
                }
    EXPECT_EQ(GroupwareSchemaFor(dbtOracle), nullptr);
    // Both types must return the very same object, since the pointers are compared and not the
    // contents.
    EXPECT_EQ(GroupwareSchemaFor(dbtInterBase), GroupwareSchemaFor(dbtFireBird));
}

// Pairs the columns of each server with those of SQLite and compares their types by the first word
// of the definition. "integer DEFAULT 0" on SQLite may be "bigint DEFAULT 0" elsewhere, but not a
// varchar.
TEST(GroupwareSchema, NumberColumnsOnSQLiteAreIntegersOnEveryServerAndTimesAre64Bit) {
    const TGroupwareSchema& sqlite = Set(dbtSQLite);
    for (TDBType type : {dbtMySQL, dbtFireBird}) {
        const TGroupwareSchema& other = Set(type);
        for (size_t t = 0; t < sqlite.Tables.size(); ++t) {
            const auto& a = sqlite.Tables[t];
            const auto& b = other.Tables[t];
            for (const auto& col : a.Columns) {
                // Columns are matched by name, because generated ones in the MySQL set can shift
                // the positions. Tables are still matched by position, as their order is the same
                // in all sets.
                const auto match = std::find_if(b.Columns.begin(), b.Columns.end(),
                                                [&](const TGroupwareColumn& c) { return Lower(c.Name) == Lower(col.Name); });
                ASSERT_NE(match, b.Columns.end()) << a.Name << "." << col.Name;
                const std::string mine = FirstWord(col.Definition), theirs = FirstWord(match->Definition);
                const bool number = mine == "int" || mine == "integer";
                // The comparison works both ways: a number must stay an integer type, and a text
                // column must not become one.
                EXPECT_EQ(IsIntegerType(theirs), number) << other.SetName << " " << a.Name << "." << col.Name;
                // Unix times and sizes outgrow 32 bits.
                static const char* const Wide[] = {"_created", "_modified", "_deleted", "_accessed", "rmntime",
                                                   "rmnlastack", "evncompleted", "evnexpire", "evncomplete"};
                const std::string name = Lower(col.Name);
                for (const char* w : Wide) {
                    // Tests whether the name ends in w. "itm_created" has 11 characters and
                    // "_created" 8, so the comparison starts at 3. The length check must come
                    // first, or the subtraction would wrap round for a shorter name and compare
                    // would throw.
                    if (name.size() >= strlen(w) && name.compare(name.size() - strlen(w), std::string::npos, w) == 0) {
                        EXPECT_EQ(theirs, "bigint") << other.SetName << " " << a.Name << "." << col.Name;
                    }
                }
            }
        }
    }
}

// Typed row parsing looks a column up in the SQLite scripts, in order, and
// takes the first declaration it finds.
TEST(GroupwareSchema, TheTypingRuleFindsEveryColumnAsDeclared) {
    const auto& scripts = GroupwareSchemaScripts();
    const TGroupwareSchema& sqlite = Set(dbtSQLite);
    // There must be one script for each table, or the lookup below could miss a table altogether.
    ASSERT_EQ(scripts.size(), sqlite.Tables.size());
    for (const auto& table : sqlite.Tables)
        for (const auto& col : table.Columns) {
            const std::string word = FirstWord(col.Definition);
            // Only these three type words may appear in the SQLite set, which leaves the choice of
            // expected kind below with two cases, number or string.
            EXPECT_TRUE(word == "integer" || word == "varchar" || word == "text")
                << table.Name << "." << col.Name << ": " << word;
            const TDBFieldType expected = word == "integer" ? ftNumber : ftString;
            bool found = false;
            TDBFieldType kind = ftUnknown;
            // Stops at the first script that knows the name. If two tables declared the same
            // column name with different types, the later one would get the kind of the earlier
            // and fail here.
            for (const auto& s : scripts) {
                kind = GetColumnFieldType(col.Name, s, found);
                if (found) break;
            }
            EXPECT_TRUE(found) << table.Name << "." << col.Name;
            EXPECT_EQ(kind, expected) << table.Name << "." << col.Name;
            // The table's own script must give the same answer as the search through all of them.
            EXPECT_EQ(GetColumnFieldType(col.Name, table.Script, found), expected) << table.Name << "." << col.Name;
        }
    // Every column the Parts name for the storage, spot-checked across tables.
    for (const char* c : {"ITMLOCKOWN_ID", "ItmLockAppMask", "EvnLockHash", "EVNRCR_ID", "RmnLastAck", "CntRSVP",
                          "RcrYearRepetition", "ExpEvnID", "DataValue", "Tck_Accessed", "HolSelected", "FdrDisplay",
                          "GrpDailyEventsEmail", "OwnAutoRevisionMode", "TGLTAG_ID"}) {
        bool found = false;
        // Only found matters here, so the returned type is dropped; the loop ends as soon as one
        // script declares the column.
        for (size_t i = 0; i < scripts.size() && !found; ++i) GetColumnFieldType(c, scripts[i], found);
        EXPECT_TRUE(found) << c;
    }
}

// Feeds the parser a small table with a plain column, a computed one and a key clause. The clause
// is not a column, so three columns are due from four lines.
TEST(GroupwareSchema, TableScriptsAreReadOneColumnPerLine) {
    const TGroupwareTable t = ParseGroupwareTable("CREATE TABLE IF NOT EXISTS Pairs (\n"
                                                  "    PAR_ID varchar(64) NOT NULL,\n"
                                                  "    ParKey varchar(16) AS (lower(PAR_ID)) VIRTUAL INVISIBLE,\n"
                                                  "    ParValue integer DEFAULT 0,\n"
                                                  "    PRIMARY KEY (PAR_ID, ParValue)\n"
                                                  ") ENGINE=InnoDB\n");
    EXPECT_EQ(t.Name, "Pairs");
    ASSERT_EQ(t.Columns.size(), 3u);
    EXPECT_EQ(t.Columns[0].Definition, "varchar(64) NOT NULL");
    // The column is computed from PAR_ID with AS (...), which is what marks it as generated.
    EXPECT_TRUE(t.Columns[1].Generated);
    EXPECT_EQ(t.Columns[2].Name, "ParValue");
    EXPECT_FALSE(t.Columns[2].Generated);
    // The refused texts are a table written on one line, a statement that makes no table, a table
    // without columns and one that never closes its bracket.
    for (const char* bad : {"CREATE TABLE T (a integer, b text)", "CREATE INDEX I ON T (a)", "CREATE TABLE T (\n)",
                            "CREATE TABLE T (\n  a integer,\n"})
        EXPECT_THROW(ParseGroupwareTable(bad), EDatabaseError) << bad;
    // The lookup ignores case. The version table is not part of Tables, so it is not found by this
    // way.
    EXPECT_NE(FindGroupwareTable(Set(dbtSQLite), "contactitem"), nullptr);
    EXPECT_EQ(FindGroupwareTable(Set(dbtSQLite), "GroupwareSchemaVersion"), nullptr);
}

// ---- Creating and upgrading ------------------------------------------------------

// The whole set on a fresh database, then again: the second run finds
// everything and writes nothing. The schema holds owners and own groups single.
void CreateTwiceAndCheck(TDBConnection& c) {
    // Needs an empty database and leaves its rows behind, so it can run only once on each. DBType
    // picks the set, which lets SQLite and MariaDB share the same checks.
    const TGroupwareSchema& set = Set(c.DBType);
    const TGroupwareSchemaUpdate first = UpdateGroupwareSchema(c);
    // A database without a recorded version reports 0.
    EXPECT_EQ(first.FoundVersion, 0);
    // One more than the set's tables, for the version table.
    EXPECT_EQ(first.TablesCreated.size(), set.Tables.size() + 1);
    EXPECT_TRUE(first.ColumnsAdded.empty());
    EXPECT_EQ(first.IndexesCreated.size(), set.Indexes.size());
    EXPECT_TRUE(first.IndexesRefused.empty());
    for (const auto& t : set.Tables) EXPECT_EQ(DatabaseColumns(c, t.Name), SetColumns(t)) << t.Name;

    // Run at once on the same connection. Changed() must be false, and the version table must
    // still hold a single row with the current number.
    const TGroupwareSchemaUpdate second = UpdateGroupwareSchema(c);
    EXPECT_EQ(second.FoundVersion, GroupwareSchemaVersionNumber);
    EXPECT_FALSE(second.Changed());
    EXPECT_TRUE(second.IndexesRefused.empty());
    EXPECT_EQ(Rows(c, "SELECT GsvVersion FROM GroupwareSchemaVersion"),
              std::vector<std::string>{std::to_string(GroupwareSchemaVersionNumber)});

    Exec(c, "INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o1', 'ann@a.test')");
    // The address differs from the first in case only, so the unique rule must ignore case.
    EXPECT_THROW(Exec(c, "INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o2', 'Ann@A.test')"), EDatabaseError);
    Exec(c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID) VALUES ('g1', 'o1')");
    // g1 has neither title nor link and so is the own group of o1. A second one for the same owner
    // must be refused, whatever its id.
    EXPECT_THROW(Exec(c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID) VALUES ('g2', 'o1')"), EDatabaseError);
    // Linked and titled groups are not the own group: any number of them.
    Exec(c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle) VALUES ('t1', 'o1', 'Team')");
    // Even the same title may be used twice by one owner, since titled groups fall outside the
    // unique rule.
    Exec(c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle) VALUES ('t2', 'o1', 'Team')");
    Exec(c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpLink) VALUES ('l1', 'o1', 'gx')");
    // g1, t1, t2 and l1 make four; the refused g2 must have left no row.
    EXPECT_EQ(Rows(c, "SELECT COUNT(*) FROM EventGroup"), std::vector<std::string>{"4"});
    // "=" is exact: an address differing in case finds nothing.
    EXPECT_TRUE(Rows(c, "SELECT OWN_ID FROM Owners WHERE OWN_Email = 'ANN@a.test'").empty());
}

TEST(GroupwareSchema, TheSQLiteSetIsCreatedOnceAndASecondRunChangesNothing) {
    testing::TTempFolder dir;
    auto c = Connect(SQLiteConnectionString(dir));
    CreateTwiceAndCheck(*c);
}

TEST(GroupwareSchema, TheMariaDBSetIsCreatedOnceAndASecondRunChangesNothing) {
    testing::TMariaDBDatabase maria;
    auto c = Connect(maria.ConnectionString());
    CreateTwiceAndCheck(*c);
    // Every table compares text exactly, accented letters included.
    EXPECT_EQ(Rows(*c, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                       "AND TABLE_COLLATION <> 'utf8mb4_bin'"),
              std::vector<std::string>{"0"});
    // The bytes C3 A9 are a small e with acute accent in UTF-8, and C3 89 is its capital. A binary
    // collation compares the bytes, so the upper-case spelling finds nothing and only the exact
    // one finds t1.
    Exec(*c, "INSERT INTO Tags (TAG_ID, TagName, TAGGRP_ID) VALUES ('t1', 'Caf\xC3\xA9', 'g1')");
    EXPECT_TRUE(Rows(*c, "SELECT TAG_ID FROM Tags WHERE TagName = 'CAF\xC3\x89'").empty());
    EXPECT_EQ(Rows(*c, "SELECT TAG_ID FROM Tags WHERE TagName = 'Caf\xC3\xA9'"), std::vector<std::string>{"t1"});
    // SELECT * does not see the derived key columns.
    TDBQuery q;
    q.Connection = c.get();
    q.SQL().SetText("SELECT * FROM Owners");
    q.Open();
    // Counts the fields of an empty result: the derived columns must be absent from it, although
    // DatabaseColumns does list them.
    EXPECT_EQ(q.Fields().Count(), static_cast<int32_t>(VisibleColumns(*FindGroupwareTable(Set(dbtMySQL), "Owners")).size()));
    q.Close();
}

TEST(GroupwareSchema, TheFirebirdSetIsCreatedOnARealFirebird) {
    testing::TTempFolder dir;
    const std::string file = FromOsPath(dir.Path() + "/groupware.fdb");
    // The file must be created before it can be connected to; Connect only opens it.
    CreateFireBirdDatabase(file, "SYSDBA", "masterkey");
    auto c = Connect(file + ";SYSDBA;masterkey;;0;4");
    const TGroupwareSchema& set = Set(dbtFireBird);
    const TGroupwareSchemaUpdate first = UpdateGroupwareSchema(*c);
    EXPECT_EQ(first.TablesCreated.size(), set.Tables.size() + 1);
    EXPECT_EQ(first.IndexesCreated.size(), set.Indexes.size());
    for (const auto& t : set.Tables) {
        // The catalogue keeps the names in upper case, while the set spells them in mixed case.
        // The cast to unsigned char is needed because toupper is undefined for negative values.
        std::string upper = t.Name;
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(DatabaseColumns(*c, upper), SetColumns(t)) << t.Name;
    }
    // A second run must find all it made under the upper-cased names and change nothing.
    EXPECT_FALSE(UpdateGroupwareSchema(*c).Changed());
    Exec(*c, "INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o1', 'ann@a.test')");
    EXPECT_THROW(Exec(*c, "INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o2', 'Ann@a.test')"), EDatabaseError);
    Exec(*c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID) VALUES ('g1', 'o1')");
    EXPECT_THROW(Exec(*c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID) VALUES ('g2', 'o1')"), EDatabaseError);
    Exec(*c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle) VALUES ('t1', 'o1', 'Team')");
    Exec(*c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle) VALUES ('t2', 'o1', 'Team')");
}

// A database made by the first scripts, with rows in every table it has.
void MakeOldDatabase(TDBConnection& c, bool MixedCaseOwners) {
    // Tables first, since an index needs its table. The rows hang together: o1 owns g1, g1 holds
    // the folder and i1, and both the location l1 and the tag link k1 point to i1.
    for (const char* s : OldTableScripts) Exec(c, s);
    for (const char* s : OldIndexScripts) Exec(c, s);
    Exec(c, "INSERT INTO Owners (OWN_ID, OWN_Email, OwnDayStart) VALUES ('o1', 'ann@a.test', 8)");
    // Possible only because the old unique index compares addresses exactly. This pair is what
    // later keeps the case-blind index from being built.
    if (MixedCaseOwners) Exec(c, "INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o2', 'Ann@a.test')");
    Exec(c, "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpReminderEmail) VALUES ('g1', 'o1', 'ann@a.test')");
    Exec(c, "INSERT INTO Folders (FDR_ID, FDRGRP_ID, FdrType, Fdr_Default) VALUES ('Contacts', 'g1', 'C', 1)");
    Exec(c, "INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FrtEmail, FrtRight) VALUES ('r1', 'g1', 'anyone', 1)");
    Exec(c, "INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClassifyAs, ItmBDate) "
            "VALUES ('i1', 'g1', 'o1', 'Contacts', 'Bob Brown', 2456618)");
    Exec(c, "INSERT INTO ContactLocation (LCT_ID, LCTITM_ID, LctEmail1) VALUES ('l1', 'i1', 'bob@b.test')");
    Exec(c, "INSERT INTO Tags (TAG_ID, TagName, TAGGRP_ID) VALUES ('t1', 'Friends', 'g1')");
    Exec(c, "INSERT INTO TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) VALUES ('k1', 'i1', 't1')");
}

TEST(GroupwareSchema, ADatabaseOfTheFirstScriptsUpgradesWithItsRows) {
    testing::TTempFolder dir;
    auto c = Connect(SQLiteConnectionString(dir));
    MakeOldDatabase(*c, false);
    // The old scripts made no version table, so the version found is 0, just as on an empty
    // database. What tells the two apart is which tables are reported as created.
    const TGroupwareSchemaUpdate up = UpdateGroupwareSchema(*c);
    EXPECT_EQ(up.FoundVersion, 0);
    // Copied into a set so that the checks do not depend on the order in which the update reports
    // its work.
    const std::set<std::string> created(up.TablesCreated.begin(), up.TablesCreated.end());
    for (const char* t : {"Event", "EventReminder", "EventContact", "EventRecurrence", "EventException",
                          "ItemAttribute", "ItemAttributeValue", "Tickets", "HolidaySelection", "GroupwareSchemaVersion"})
        EXPECT_TRUE(created.count(t)) << t;
    // A table that was already there is extended, not made anew, and must not be reported as
    // created.
    EXPECT_FALSE(created.count("ContactItem"));
    const std::set<std::string> added(up.ColumnsAdded.begin(), up.ColumnsAdded.end());
    for (const char* col : {"ContactItem.ItmLockAppMask", "ContactItem.ItmLockHash", "ContactItem.Itm_Deleted",
                            "ContactItem.ItmOriginalFolder", "Folders.FdrDisplay", "Folders.FdrDesc",
                            "EventGroup.GrpDailyEventsEmail"})
        EXPECT_TRUE(added.count(col)) << col;
    EXPECT_TRUE(up.IndexesRefused.empty());
    // Every column is declared as on a fresh database: the old columns kept
    // their types and the set declares them the same.
    testing::TTempFolder freshDir;
    // A second database made straight from the set serves as the measure for the upgraded one.
    auto fresh = Connect(SQLiteConnectionString(freshDir));
    UpdateGroupwareSchema(*fresh);
    for (const auto& t : Set(dbtSQLite).Tables) {
        // Name and type are joined because Rows reads one field only. Sorting by name is needed,
        // since a column added to an existing table need not stand where a fresh table has it.
        const std::string sql = "SELECT name || ' ' || type FROM pragma_table_info('" + t.Name + "') ORDER BY name";
        EXPECT_EQ(Rows(*c, sql), Rows(*fresh, sql)) << t.Name;
        EXPECT_EQ(DatabaseColumns(*c, t.Name), SetColumns(t)) << t.Name;
    }

    // The rows are all there, the new columns read their defaults.
    EXPECT_EQ(Rows(*c, "SELECT OwnDayStart FROM Owners WHERE OWN_ID = 'o1'"), std::vector<std::string>{"8"});
    // Old and new columns are read in one go: the name and the date as stored, 0 for the new
    // ItmLockAppMask, nothing for the new ItmLockHash, and C for the class. In SQL a NULL joined
    // with "||" makes the whole text NULL, so the match also proves that the new columns are not
    // NULL.
    EXPECT_EQ(Rows(*c, "SELECT ItmClassifyAs || '|' || ItmBDate || '|' || ItmLockAppMask || '|' || ItmLockHash || "
                       "'|' || ItmClass FROM ContactItem"),
              std::vector<std::string>{"Bob Brown|2456618|0||C"});
    EXPECT_EQ(Rows(*c, "SELECT FDR_ID || '|' || FdrDisplay FROM Folders"), std::vector<std::string>{"Contacts|"});
    for (const char* t : {"EventGroup", "FolderRights", "ContactLocation", "Tags", "TagLinks"})
        EXPECT_EQ(Rows(*c, std::string("SELECT COUNT(*) FROM ") + t), std::vector<std::string>{"1"}) << t;
    // The old exact index would let this spelling in; it is refused only because the upgrade added
    // the rule that ignores case.
    EXPECT_THROW(Exec(*c, "INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o3', 'ANN@a.test')"), EDatabaseError);

    const TGroupwareSchemaUpdate again = UpdateGroupwareSchema(*c);
    EXPECT_FALSE(again.Changed());
    EXPECT_EQ(again.FoundVersion, GroupwareSchemaVersionNumber);
}

// Two owners whose addresses differ in case only, as the first scripts
// allowed: the database upgrades all but the index that they break, keeps
// both rows and says why.
TEST(GroupwareSchema, RowsThatBreakAUniqueIndexKeepItOutAndTheRestUpgrades) {
    testing::TTempFolder dir;
    auto c = Connect(SQLiteConnectionString(dir));
    MakeOldDatabase(*c, true);
    // Set only after the old database is made, so that the lines counted below come from the
    // update alone.
    TErrorCapture errors;
    const TGroupwareSchemaUpdate up = UpdateGroupwareSchema(*c);
    EXPECT_EQ(up.IndexesRefused, std::vector<std::string>{"OwnersEmailLower"});
    // Must stop the test when it fails, because the next line reads the first entry.
    ASSERT_EQ(ErrorLines.size(), 1u);
    EXPECT_NE(ErrorLines[0].find("OwnersEmailLower"), std::string::npos) << ErrorLines[0];
    EXPECT_EQ(Rows(*c, "SELECT COUNT(*) FROM Owners"), std::vector<std::string>{"2"});
    EXPECT_FALSE(up.TablesCreated.empty());
    // sqlite_master lists tables and indexes alike; an entry of this name shows that work other
    // than the refused index was kept.
    EXPECT_EQ(Rows(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'EventFolder'"), std::vector<std::string>{"1"});
    // The next run tries the index again and changes nothing else.
    const TGroupwareSchemaUpdate again = UpdateGroupwareSchema(*c);
    // A refused index does not count as a change, so a database in this state still settles: each
    // further run reports the refusal and leaves the rest alone.
    EXPECT_FALSE(again.Changed());
    EXPECT_EQ(again.IndexesRefused, std::vector<std::string>{"OwnersEmailLower"});
}

TEST(GroupwareSchema, AFailedUpgradeOnSQLiteLeavesTheDatabaseAsItWas) {
    testing::TTempFolder dir;
    auto c = Connect(SQLiteConnectionString(dir));
    // A table of the name that lacks the key column cannot be upgraded.
    Exec(*c, "CREATE TABLE Event (EvnTitle text)");
    EXPECT_THROW(UpdateGroupwareSchema(*c), EDatabaseError);
    // Event must be the only entry left. Tables that the update made before it failed have to be
    // gone again, the version table included.
    EXPECT_EQ(Rows(*c, "SELECT name FROM sqlite_master"), std::vector<std::string>{"Event"});
    EXPECT_EQ(DatabaseColumns(*c, "Event"), std::vector<std::string>{"evntitle"});
}

TEST(GroupwareSchema, ANewerRecordedVersionIsKept) {
    testing::TTempFolder dir;
    auto c = Connect(SQLiteConnectionString(dir));
    UpdateGroupwareSchema(*c);
    // Plays a database that a later program has already upgraded. The number has to stay above
    // GroupwareSchemaVersionNumber for the test to mean anything.
    Exec(*c, "UPDATE GroupwareSchemaVersion SET GsvVersion = 99");
    Exec(*c, "DROP TABLE Tickets");
    const TGroupwareSchemaUpdate up = UpdateGroupwareSchema(*c);
    EXPECT_EQ(up.FoundVersion, 99);
    // The dropped table is made again even though the recorded version is higher, so the update
    // looks at what exists and not only at the number. The recorded 99 must not be lowered by it.
    EXPECT_EQ(up.TablesCreated, std::vector<std::string>{"Tickets"});
    EXPECT_EQ(Rows(*c, "SELECT GsvVersion FROM GroupwareSchemaVersion"), std::vector<std::string>{"99"});
}

TEST(GroupwareSchema, ADatabaseTypeWithoutASetIsRefused) {
    // The connection is never opened, so the refusal has to come from the type alone.
    TDBConnection c("", dbtOracle);
    EXPECT_THROW(UpdateGroupwareSchema(c), EDatabaseError);
}

} // namespace
} // namespace corvane
