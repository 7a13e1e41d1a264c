/*
 * Tests the connection and query layer that sits above the database drivers. A connection first
 * takes its string, which fixes driver, type and backup, and then opens; a query works through the
 * connection assigned to it. The connection tests cover parsing, refusal, password masking,
 * failover and the recognition of lost connections. The query tests mostly run on a real SQLite
 * file and look at rows, transactions, log lines and CSV output. Nearly all of them need no
 * database server.
 */
#include "runtime/DBInterface.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DBLogCapture.h"
#include "lib/AnsiStrings.h"
#include "platform/Paths.h"
#include "runtime/ODBCDB.h"
#include "runtime/SQLiteDB.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::TDBLogCapture;

// A connection string of an SQLite file in Dir.
std::string SQLiteString(const testing::TTempFolder& Dir, const std::string& File, const std::string& Type = "0") {
    // The fields are database, user, password, host, type and driver. Driver 3 is SQLite, which
    // needs only the file name here.
    return FromOsPath(Dir.Path() + "/" + File) + ";;;;" + Type + ";3";
}

// Type and driver are separate numbers, so "5;1" is Oracle through ODBC. The first "|" divides
// primary from backup, with blanks trimmed around both; further "|" signs inside the backup count
// as ";", so "b|u|p|h|1|1" becomes "b;u;p;h;1;1".
TEST(DBConnection, ConnectionStringsChooseDriverTypeAndBackup) {
    struct {
        const char* Text;
        TDBDriver Driver;
        TDBType Type;
        const char* Primary;
        const char* Backup;
    } cases[] = {
        {"db;u;p;h;0;3", dbdSQLite, dbtSQLite, "db;u;p;h;0;3", ""},
        {"db;u;p;h;5;1", dbdODBC, dbtOracle, "db;u;p;h;5;1", ""},
        {"db;u;p;h;2;2", dbdMySQL, dbtMySQL, "db;u;p;h;2;2", ""},
        {"db;u;p;h;6;4", dbdFireBird, dbtFireBird, "db;u;p;h;6;4", ""},
        {"db;u;p;h;7;5", dbdUnicodeODBC, dbtSQLite, "db;u;p;h;7;5", ""},
        {" a;u;p;h;1;1 | b;u;p;h;1;1 ", dbdODBC, dbtMSAccess, "a;u;p;h;1;1", "b;u;p;h;1;1"},
        {"a;u;p;h;1;1|b|u|p|h|1|1", dbdODBC, dbtMSAccess, "a;u;p;h;1;1", "b;u;p;h;1;1"},
        {"a", dbdODBC, dbtDefault, "a", ""},
    };
    for (const auto& c : cases) {
        TDBConnection conn("", dbtDefault);
        conn.SetConnectionString(c.Text);
        EXPECT_EQ(conn.DBDriver, c.Driver) << c.Text;
        EXPECT_EQ(conn.DBType, c.Type) << c.Text;
        EXPECT_EQ(conn.PrimaryConnectionString(), c.Primary) << c.Text;
        EXPECT_EQ(conn.BackupConnectionString(), c.Backup) << c.Text;
        EXPECT_EQ(conn.GetConnectionString(), c.Primary) << c.Text;
        // Prepared statements need both the Oracle type and the plain ODBC driver.
        EXPECT_EQ(conn.IsPrepareSupported(), c.Type == dbtOracle && c.Driver == dbdODBC) << c.Text;
        EXPECT_EQ(conn.DBDetails.MagicQuotes, c.Type == dbtMySQL) << c.Text;
        // Nothing has been opened yet, and -1 is the answer in that state.
        EXPECT_EQ(conn.ErrNo(), -1);
    }
    // The default type of the creator stays when the string names none.
    TDBConnection conn("", dbtMSSQL);
    // Type 0 names no type, so the one given to the constructor is kept. With the SQLite driver in
    // the table above, the same 0 became dbtSQLite.
    conn.SetConnectionString("dsn;u;p;;0;1");
    EXPECT_EQ(conn.DBType, dbtMSSQL);
}

TEST(DBConnection, BadConnectionStringsAreRefused) {
    // In turn: driver 7, driver -1, type 8, and a good primary whose backup has type 9. The backup
    // is thus checked when the string is set, not when it is first needed.
    for (const char* bad : {"db;u;p;h;0;7", "db;u;p;h;0;-1", "db;u;p;h;8;3", "a;;;;0;3|b;;;;9;3"}) {
        TDBConnection conn("", dbtDefault);
        EXPECT_THROW(conn.SetConnectionString(bad), EDatabaseError) << bad;
    }
    // A connection object cannot change its driver.
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString("x.db;;;;0;3");
    EXPECT_THROW(conn.SetConnectionString("x;;;;0;2"), EDatabaseError);
    // Driver 0 names no driver, so unlike the 2 above it doesn't count as a change, and SQLite
    // stays.
    conn.SetConnectionString("y.db;;;;0;0");
    EXPECT_EQ(conn.DBDriver, dbdSQLite);
    // Oracle has no engine here: opening says so instead of doing nothing.
    TDBConnection oracle("", dbtDefault);
    // Setting the string is accepted for driver 6; the error comes only when the connection is
    // opened or a query asks for its SQL text.
    oracle.SetConnectionString("x;;;;5;6");
    EXPECT_THROW(oracle.Open(true), EDatabaseError);
    TDBQuery q;
    q.Connection = &oracle;
    EXPECT_THROW(q.SQL(), EDatabaseError);
}

TEST(DBConnection, ODBCAttributesAndStoredPasswordsReachTheDriver) {
    struct {
        const char* Source;
        const char* DataSource;
        const char* Attributes;
    } cases[] = {
        {"dsn?A=1&B=2", "dsn", "A=1\r\nB=2\r\n"},
        {"dsn?A=1&B=2x", "dsn", "A=1\r\nB=2x\r\n"},
        {"dsn?Database=/tmp/x.db", "dsn", "Database=/tmp/x.db\r\n"},
        {"dsn", "dsn", ""},
    };
    // The connection gets the encrypted form, and the driver must end up with the plain password,
    // including its quote.
    const std::string stored = CryptDBPassword("s3cret'", true);
    for (const auto& c : cases) {
        TDBConnection conn("", dbtDefault);
        conn.SetConnectionString(std::string(c.Source) + ";user;" + stored + ";;0;1");
        // An ASSERT, because the lines below use the pointer.
        ASSERT_NE(conn.ODBC(), nullptr);
        EXPECT_EQ(conn.ODBC()->DataSource, c.DataSource);
        EXPECT_EQ(conn.ODBC()->Attributes.Text(), c.Attributes) << c.Source;
        EXPECT_EQ(conn.ODBC()->Password, "s3cret'");
        EXPECT_EQ(conn.ODBC()->UserName, "user");
        EXPECT_EQ(conn.ODBC()->CursorLib, 1);
    }
    TDBConnection plain("", dbtDefault);
    // A password that is not in the stored form is passed on unchanged.
    plain.SetConnectionString("dsn;user;plain~#;;0;1");
    EXPECT_EQ(plain.ODBC()->Password, "plain~#");
}

// Masked are the third field of primary and backup, and password attributes behind the "?",
// whether written PWD or password. An empty password stays empty, and the separators are kept as
// they were.
TEST(DBConnection, LogsNeverShowThePassword) {
    struct {
        const char* Text;
        const char* Masked;
    } cases[] = {
        {"db;u;secret;h;0;3", "db;u;*****;h;0;3"},
        {"db;u;;h;0;3", "db;u;;h;0;3"},
        {"a;u;pw1;h;0;3|b|u|pw2|h|0|3", "a;u;*****;h;0;3|b|u|*****|h|0|3"},
        {"dsn?PWD=x&Db=y&password=z;u;p", "dsn?PWD=*****&Db=y&password=*****;u;*****"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskDBConnectionString(c.Text), c.Masked) << c.Text;

    testing::TTempFolder dir;
    TDBLogCapture log(3);
    TDBConnection conn(FromOsPath(dir.Path() + "/"), dbtDefault);
    // The primary can't be opened, so the log also covers the failover, where connection strings
    // are most likely to appear.
    conn.SetConnectionString("/proc/no/such/a.db;u;Top-Secret1;;0;3|" + SQLiteString(dir, "b.db") );
    conn.Open(true);
    conn.ReloadNeeded("x;u;Top-Secret1;;0;3");
    conn.Close();
    // Without this check an empty log would pass the next one and prove nothing.
    EXPECT_FALSE(TDBLogCapture::All().empty());
    EXPECT_EQ(TDBLogCapture::All().find("Top-Secret1"), std::string::npos) << TDBLogCapture::All();
}

TEST(DBConnection, FailoverToTheBackupAndBackAfterFiveMinutes) {
    testing::TTempFolder dir;
    TDBLogCapture log(0);
    // The primary's folder cannot be made; the backup works.
    const std::string primary = "/proc/no/such/a.db;;;;0;3";
    const std::string backup = SQLiteString(dir, "b.db");
    TDBConnection conn(FromOsPath(dir.Path() + "/"), dbtDefault);
    conn.SetConnectionString(primary + "|" + backup);
    // The argument allows the switch to the backup; with false, as further below, the primary's
    // error is raised even though a backup exists.
    conn.Open(true);
    EXPECT_TRUE(conn.GetConnected());
    EXPECT_TRUE(conn.UsingBackup());
    EXPECT_EQ(conn.GetConnectionString(), backup);
    EXPECT_TRUE(TDBLogCapture::ErrorHas("Primary DB connection failed, trying the backup connection."));
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/b.db"));

    const std::string text = primary + "|" + backup;
    EXPECT_FALSE(conn.ReloadNeeded(text));
    // OpenTime counts in days, so 301.0 / 86400 is 301 seconds, one more than the five minutes.
    // The same text that needed no reload a moment ago now does, which gives the primary another
    // chance.
    conn.OpenTime = Now() - 301.0 / 86400;
    EXPECT_TRUE(conn.ReloadNeeded(text));
    EXPECT_TRUE(conn.ReloadNeeded(primary + "|" + SQLiteString(dir, "c.db")));

    // On the primary, age does not matter.
    TDBConnection direct(FromOsPath(dir.Path() + "/"), dbtDefault);
    direct.SetConnectionString(backup + "|" + primary);
    direct.Open(true);
    EXPECT_FALSE(direct.UsingBackup());
    // About ten years old, and still no reload, because there is no better connection to go back
    // to.
    direct.OpenTime = Now() - 3650;
    EXPECT_FALSE(direct.ReloadNeeded(backup + "|" + primary));

    // Without First, or without a backup, the failure reaches the caller.
    TDBConnection single(FromOsPath(dir.Path() + "/"), dbtDefault);
    single.SetConnectionString(primary);
    EXPECT_THROW(single.Open(true), ESQLiteException);
    TDBConnection noSwitch(FromOsPath(dir.Path() + "/"), dbtDefault);
    noSwitch.SetConnectionString(primary + "|" + backup);
    EXPECT_THROW(noSwitch.Open(false), ESQLiteException);
    // Both sides failing raise the backup's error.
    TDBConnection both(FromOsPath(dir.Path() + "/"), dbtDefault);
    both.SetConnectionString(primary + "|/proc/no/other/b.db;;;;0;3");
    try {
        both.Open(true);
        FAIL();
    } catch (const ESQLiteException& e) {
        // "other" occurs only in the backup's path, so it shows which of the two errors was
        // raised.
        EXPECT_NE(std::string(e.what()).find("other"), std::string::npos) << e.what();
    }
}

// The ODBC states count for every type but must stand at the start of the text, so "state 08S01"
// is not a match. Messages of one engine count only for its own type: ORA-03114 is a lost
// connection for Oracle and not for MySQL.
TEST(DBConnection, LostConnectionTexts) {
    struct {
        const char* Text;
        TDBType Type;
        bool Lost;
    } cases[] = {
        {"08S01 [MariaDB] Lost connection", dbtDefault, true},
        {"08003 Connection not open", dbtSQLite, true},
        {"Error executing query: MySQL server has gone away", dbtMySQL, true},
        {"Error executing query: Lost connection to server during query", dbtMySQL, true},
        {"ORA-03114: not connected", dbtOracle, true},
        {"ORA-03114: not connected", dbtMySQL, false},
        {"Unable to read from file buffer", dbtMSSQL, true},
        {"Unable to read from file buffer", dbtDefault, false},
        {"state 08S01", dbtDefault, false},
        {"syntax error", dbtDefault, false},
        {"Invalid ODBC Handle", dbtFireBird, true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsConnectionLostError(c.Text, c.Type), c.Lost) << c.Text;
}

// Gives each test an open connection to its own SQLite file and one query on it. The query is
// reused, so a new statement replaces the text and the rows of the one before.
class DBQuerySQLite : public ::testing::Test {
protected:
    void SetUp() override {
        Conn.SetConnectionString(SQLiteString(Dir, "q.db"));
        Conn.Open(true);
        Query.Connection = &Conn;
    }
    void Run(const std::string& sql) {
        Query.SQL().SetText(sql);
        Query.ExecSQL(false);
    }
    // Leaves the query open on its first row, if there is one, unlike Run, which is for statements
    // without rows.
    void Select(const std::string& sql) {
        Query.SQL().SetText(sql);
        Query.Open();
    }

    testing::TTempFolder Dir;
    // Built from Dir, so Dir must be declared before it. Members are destroyed in reverse order:
    // first the query, then its connection, then the folder with the file.
    TDBConnection Conn{FromOsPath(Dir.Path() + "/"), dbtDefault};
    TDBQuery Query;
};

TEST_F(DBQuerySQLite, PlaceholdersAreReplacedOnlyWhenAsked) {
    Query.SQLTypesProcessing = true;
    Run("CREATE TABLE t (a %VARCHAR%(10), b %BIGINT%, c %DATETIME%)");
    // The query keeps the text as it was after the replacement, with the line end that the text
    // list adds.
    EXPECT_EQ(Query.SQL().Text(), "CREATE TABLE t (a VARCHAR(10), b BIGINT, c DATETIME)\r\n");
    Query.SQLTypesProcessing = false;
    // The placeholder stands inside a literal here; with processing on, the data itself would be
    // changed.
    Query.SQL().SetText("SELECT '%VARCHAR%' AS v");
    Query.Open();
    EXPECT_EQ(Query.FieldUTF8ByName("v"), "%VARCHAR%");
    EXPECT_EQ(Query.SQL().Text(), "SELECT '%VARCHAR%' AS v\r\n");
}

TEST_F(DBQuerySQLite, RowsFieldsAndTheNotEmptyFlag) {
    Run("CREATE TABLE t (id INTEGER, name VARCHAR(20), at DATETIME)");
    Run("INSERT INTO t VALUES (1, 'one', '2013-11-21 10:20:30.250'), (2, 'two', '2013-11-22')");
    EXPECT_EQ(Query.AffectedRows(), 2);
    Select("SELECT * FROM t WHERE id > 5");
    EXPECT_TRUE(Query.Eof());
    // The flag says whether the select found any row, while Eof tells where the reading stands.
    // After the last row Eof is true, although the select was not empty.
    EXPECT_FALSE(Query.NotEmpty);
    Select("SELECT * FROM t ORDER BY id");
    EXPECT_FALSE(Query.Eof());
    EXPECT_TRUE(Query.NotEmpty);
    EXPECT_EQ(Query.FieldByIndex(1).AsString(), "one");
    EXPECT_EQ(Query.FieldUTF8ByIndex(0), "1");
    EXPECT_EQ(Query.FieldDateTimeByName("at"), ParseDBDateTime("2013-11-21 10:20:30.250"));
    Query.Next();
    EXPECT_EQ(Query.FieldDateTimeByIndex(2), EncodeDate(2013, 11, 22));
    // Opening the query already gives the first row without a call of Next, so reading the second
    // row makes the count 1.
    EXPECT_EQ(Query.NextCallCount, 1);
    Query.Next();
    EXPECT_TRUE(Query.Eof());
    Query.Close();
    // Close resets the counter and the flag, so neither carries over to the next select.
    EXPECT_EQ(Query.NextCallCount, 0);
    EXPECT_FALSE(Query.NotEmpty);
}

TEST_F(DBQuerySQLite, TransactionsCommitAndRollBack) {
    Run("CREATE TABLE t (id INTEGER)");
    EXPECT_TRUE(Query.BeginTransaction());
    // The transaction calls use the query's own SQL text, so a statement set before
    // BeginTransaction is gone afterwards.
    EXPECT_EQ(Query.SQL().Text(), "BEGIN\r\n");
    EXPECT_TRUE(Query.InTransaction);
    Run("INSERT INTO t VALUES (1)");
    Query.Rollback();
    EXPECT_FALSE(Query.InTransaction);
    EXPECT_TRUE(Query.BeginTransaction());
    Run("INSERT INTO t VALUES (2)");
    EXPECT_TRUE(Query.Commit());
    EXPECT_FALSE(Query.InTransaction);
    // Had the rollback not worked, both rows would be there and the list would hold 1 as well as
    // 2.
    Select("SELECT group_concat(id) AS ids FROM t");
    EXPECT_EQ(Query.FieldUTF8ByName("ids"), "2");
    Query.Close();

    // A failing BEGIN (one is already open) is False and leaves the flag clear;
    // ROLLBACK without a transaction fails quietly and clears it.
    Run("BEGIN");
    EXPECT_FALSE(Query.BeginTransaction());
    EXPECT_FALSE(Query.InTransaction);
    Query.Rollback();
    // Set by hand, since no transaction is open any more; this leaves the flag as the only thing
    // for Rollback to clear.
    Query.InTransaction = true;
    Query.Rollback();
    EXPECT_FALSE(Query.InTransaction);
}

TEST_F(DBQuerySQLite, TracesTimingsAndErrors) {
    TDBLogCapture log(3);
    Run("CREATE TABLE t (id INTEGER)");
    const auto lines = TDBLogCapture::DatabaseLines();
    // An ASSERT, because the next check reads the line before the last, and the index would wrap
    // around with fewer than two lines.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find(")->CREATE TABLE t (id INTEGER)"), std::string::npos);
    // The timing line: one star per second (none here), then the milliseconds.
    EXPECT_EQ(lines.back().rfind(GetLogPrefix() + "  [", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(" ms]"), std::string::npos);
    try {
        Run("INSERT INTO nowhere VALUES (1)");
        FAIL();
    } catch (const ESQLiteException&) {
    }
    // The failed statement is logged behind the error text, so the log alone shows what was run.
    EXPECT_TRUE(TDBLogCapture::DatabaseHas("no such table: nowhere INSERT INTO nowhere VALUES (1)"));
    Select("SELECT 1 AS one");
    // The line with the number of NEXT calls is checked after Close; this select read its only row
    // without calling Next, hence 0.
    Query.Close();
    EXPECT_TRUE(TDBLogCapture::DatabaseHas("(NEXT called 0 times, SurelyNotEmpty=0 ),"));
}

TEST_F(DBQuerySQLite, ExportToCSVWritesRowsButAnswersFalse) {
    Run("CREATE TABLE t (a INTEGER, b VARCHAR(9), c VARCHAR(9))");
    const std::string file = FromOsPath(Dir.Path() + "/out.csv");
    Select("SELECT * FROM t");
    // The result is false with and without rows, so only the file tells the two cases apart: an
    // empty select creates none.
    EXPECT_FALSE(Query.ExportToCSV(file, ';'));
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() + "/out.csv"));
    Run("INSERT INTO t VALUES (1, 'x;y', 'q\"'), (2, '', 'z')");
    Select("SELECT * FROM t ORDER BY a");
    EXPECT_FALSE(Query.ExportToCSV(file, ';'));
    std::ifstream in(Dir.Path() + "/out.csv", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A header line comes first, and every line ends with a separator as well. Values with a
    // separator or a quote are put in quotes and inner quotes doubled, so q" becomes "q""", while
    // an empty value leaves nothing between its separators.
    EXPECT_EQ(content, "a;b;c;\r\n1;\"x;y\";\"q\"\"\";\r\n2;;z;\r\n");
}

// The fraction and the time may be missing, which leaves them at zero, and an empty text gives 0.
TEST(DBQuery, ParseDBDateTimeForms) {
    struct {
        const char* Text;
        TDateTime Expected;
    } cases[] = {
        {"2013-11-21 10:20:30.250", EncodeDate(2013, 11, 21) + EncodeTime(10, 20, 30, 250)},
        {"2013-11-21 10:20:30", EncodeDate(2013, 11, 21) + EncodeTime(10, 20, 30, 0)},
        {"2013-11-21", EncodeDate(2013, 11, 21)},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseDBDateTime(c.Text), c.Expected) << c.Text;
    EXPECT_THROW(ParseDBDateTime("2013-13-01"), EConvertError);
    // A date of all zeros is an error, unlike the empty text, which quietly gives 0.
    EXPECT_THROW(ParseDBDateTime("0000-00-00 10:00:00"), EConvertError);
}

TEST(DBQuery, QueriesOnAConnectionThatNeverOpenedReportTheFailure) {
    // ODBC reports a missing connection as state 08003, a lost-connection
    // text; with no open connection to come back to, the run must fail.
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString("nowhere;;;;0;1");
    TDBQuery q;
    q.Connection = &conn;
    // The text can be set although the connection was never opened, so the failure has to come
    // from Open below.
    q.SQL().SetText("SELECT 1");
    try {
        q.Open();
        FAIL() << "the run ended without an error";
    } catch (const EODBC& e) {
        EXPECT_EQ(e.State, "08003");
    }
}

} // namespace
} // namespace corvane
