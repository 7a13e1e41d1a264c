/*
 * Runs the ODBC layer against live data sources: an SQLite file reached through its ODBC driver,
 * and a MariaDB server for sessions, character sets and transactions. A connection string is set
 * and opened on a TDBConnection, a TDBQuery is pointed at it, and ExecText or Select puts a text
 * into the query and runs it. The SQLite tests vary the type field to get different rules from the
 * same driver, while the MariaDB tests share a fixture whose SetUp opens the connection.
 */
#include "runtime/ODBCDB.h"

#include <gtest/gtest.h>

#include "DBLogCapture.h"
#include "DBTestServers.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "runtime/DBQueryCache.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::TDBLogCapture;

// An SQLite file through the SQLite ODBC driver; the data source's
// attribute names the file.
std::string SQLiteODBC(const testing::TTempFolder& dir, int type, int driver) {
    (void)testing::DBServers();  // writes the odbc.ini
    // Semicolons part the fields: the source with its attribute, three empty fields, the type and
    // the driver. Type 7 with driver 1 therefore ends the text in "odbc.db;;;;7;1".
    return "corvane_sqlite?Database=" + dir.Path() + "/odbc.db;;;;" + std::to_string(type) + ";" +
           std::to_string(driver);
}

void ExecText(TDBQuery& q, const std::string& sql) {
    q.SQL().SetText(sql);
    q.ExecSQL(false);
}

// Leaves the query open on its first row, so a caller can read fields at once and closes the query
// when done.
void Select(TDBQuery& q, const std::string& sql) {
    q.SQL().SetText(sql);
    q.Open();
}

TEST(ODBC, ConnectionTextBracesWhatCouldBeReadAsMore) {
    THdbc h;
    h.DataSource = "dsn";
    h.UserName = "u;x";
    h.Password = "p}w";
    // Each line of the attributes becomes one part of the connection text. A semicolon or a
    // leading space puts braces around a value, and a closing brace inside is doubled, so p}w
    // becomes {p}}w}, while the plain path stays bare.
    h.Attributes.SetText("Database=/tmp/a.db\r\nOption= y");
    EXPECT_EQ(h.ConnectionText(), "DSN=dsn;UID={u;x};PWD={p}}w};Database=/tmp/a.db;Option={ y};");
}

TEST(ODBC, SQLiteThroughTheDriverManager) {
    testing::TTempFolder dir;
    {
        TDBConnection conn("", dbtDefault);
        conn.SetConnectionString(SQLiteODBC(dir, 7, 1));
        conn.Open(true);
        ASSERT_TRUE(conn.GetConnected());
        TDBQuery q;
        q.Connection = &conn;
        ExecText(q, "DROP TABLE IF EXISTS t");
        ExecText(q, "CREATE TABLE t (id INTEGER, name VARCHAR(30), at TIMESTAMP, r REAL)");
        ExecText(q, "INSERT INTO t VALUES (1, 'Zoë ünïcode', '2013-11-21 10:20:30', 2.5), (2, NULL, NULL, NULL)");
        EXPECT_EQ(q.AffectedRows(), 2);
        Select(q, "SELECT * FROM t ORDER BY id");
        ASSERT_FALSE(q.Eof());
        EXPECT_EQ(q.FieldByName("id").AsLargeInt(), 1);
        EXPECT_EQ(q.FieldUTF8ByName("name"), "Zoë ünïcode");
        // A date-time is a day number plus a fraction of a day, so the encoded date and time
        // simply add up.
        EXPECT_DOUBLE_EQ(q.FieldDateTimeByIndex(2), EncodeDate(2013, 11, 21) + EncodeTime(10, 20, 30, 0));
        EXPECT_DOUBLE_EQ(q.FieldByName("r").AsFloat(), 2.5);
        q.Next();
        EXPECT_TRUE(q.FieldByName("name").IsNull());
        EXPECT_TRUE(q.FieldByName("at").IsNull());
        q.Next();
        EXPECT_TRUE(q.Eof());
        q.Close();
        conn.Close();
        EXPECT_FALSE(conn.GetConnected());
    }
}

TEST(ODBC, UnknownDataSourcesFailWithTheirState) {
    (void)testing::DBServers();
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString("corvane_nowhere;;;;0;1");
    try {
        conn.Open(true);
        FAIL();
    } catch (const EODBC& e) {
        // IM002 is the driver manager's own state for a data source name it cannot find, so no
        // driver was reached.
        EXPECT_EQ(e.State, "IM002");
    }
}

// Oracle over ODBC prepares statements with named parameters; here the
// SQLite driver stands in for the server, which accepts Oracle's type names.
TEST(ODBC, PreparedStatementsBindNamedParameters) {
    testing::TTempFolder dir;
    TDBLogCapture log(3);
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString(SQLiteODBC(dir, 5, 1));
    conn.Open(true);
    ASSERT_TRUE(conn.IsPrepareSupported());
    TDBQuery q;
    q.Connection = &conn;
    // With this set, type names between percent signs are replaced by those of the connection's
    // type, and SQL() afterwards holds the replaced text.
    q.SQLTypesProcessing = true;
    ExecText(q, "CREATE TABLE t (id %BIGINT%, name %VARCHAR%(20), note %VARCHAR%(20))");
    EXPECT_EQ(q.SQL().Text(), "CREATE TABLE t (id NUMBER(19), name VARCHAR2(20), note VARCHAR2(20))\r\n");

    TDBQueryBuilder b;
    // 1 << 40 is 1099511627776, beyond 32 bits. The echo puts a comma after each value, so the
    // empty third one shows as the second of two commas at the end.
    b.Append("INSERT INTO t VALUES (%s, %s, %s)", {int64_t(1) << 40, "it's", ""});
    std::string err, echo;
    ASSERT_TRUE(b.ProcessQuery(q, err, false, &echo, false)) << err;
    EXPECT_EQ(echo, "INSERT INTO t VALUES (:myvariable_1, :myvariable_2, :myvariable_3)\r\n1099511627776,it's,,");
    EXPECT_TRUE(TDBLogCapture::DatabaseHas("Bind(myvariable_2)->it's"));

    // The empty-string rule turns "= ''" into IS NULL (SQLite stored '' though).
    Select(q, "SELECT COUNT(*) AS n FROM t WHERE note = ''");
    EXPECT_EQ(q.SQL().Text(), "SELECT COUNT(*) AS n FROM t WHERE note IS NULL\r\n");
    q.Close();
    TDBQueryBuilder find;
    find.Append("SELECT id FROM t WHERE name = %s", {"it's"});
    EXPECT_TRUE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate(find, q, true));

    TDBConnection plain("", dbtDefault);
    // The same file and driver as above; type 7 in place of 5 is what makes Prepare throw.
    plain.SetConnectionString(SQLiteODBC(dir, 7, 1));
    plain.Open(true);
    TDBQuery p;
    p.Connection = &plain;
    p.SQL().SetText("SELECT 1");
    try {
        p.Prepare();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Prepare is not supported");
    }
}

class ODBCMariaDB : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Db.Name().empty());
        Conn.SetConnectionString(Db.ODBCConnectionString());
        Conn.Open(true);
        Query.Connection = &Conn;
    }
    // Replaces the text of the shared Query and closes it again. The server gives each session its
    // own id, which serves both to kill the session and to recognise a new one.
    int64_t ConnectionId() {
        Select(Query, "SELECT CONNECTION_ID() AS id");
        const int64_t id = Query.FieldByName("id").AsLargeInt();
        Query.Close();
        return id;
    }
    // Members are destroyed in reverse order: the query before its connection, and the connection
    // before the database it uses.
    testing::TMariaDBDatabase Db;
    TDBConnection Conn{"", dbtDefault};
    TDBQuery Query;
};

TEST_F(ODBCMariaDB, ALostConnectionIsReopenedAndOnlyAReadRunAgain) {
    TDBLogCapture log(0);
    EXPECT_EQ(Conn.DBType, dbtMySQL);
    ExecText(Query, "CREATE TABLE t (v INT)");
    int64_t before = ConnectionId();
    Db.Admin("KILL CONNECTION " + std::to_string(before));
    Query.SQL().SetText("INSERT INTO t VALUES (1)");
    // The insert is not repeated on a new connection, since a repeat could store the row twice;
    // the count of 0 below confirms it.
    EXPECT_THROW(Query.ExecSQL(false), EDatabaseError);
    Query.Close();
    before = ConnectionId();
    Db.Admin("KILL CONNECTION " + std::to_string(before));
    Select(Query, "SELECT COUNT(*) AS n FROM t");
    EXPECT_EQ(Query.FieldByName("n").AsInteger(), 0);
    Query.Close();
    EXPECT_NE(ConnectionId(), before);
}

// A MariaDB data source opened with the default type is known by the name
// the server gives: MySQL rules apply, so a backslash in a value stays
// inside its literal.
TEST_F(ODBCMariaDB, TheDefaultTypeOnAMariaDBServerTakesTheMySQLRules) {
    std::string text = Db.ODBCConnectionString(1);
    // Searching from the end finds the type field near the end of the text and turns type 3 into
    // 0, the default.
    text.replace(text.rfind(";3;"), 3, ";0;");
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString(text);
    EXPECT_EQ(conn.DBType, dbtDefault);
    conn.Open(true);
    EXPECT_EQ(conn.DBType, dbtMySQL);
    EXPECT_TRUE(conn.DBDetails.MagicQuotes);
    TDBQuery q;
    q.Connection = &conn;
    ExecText(q, "CREATE TABLE b (s VARCHAR(40))");
    const std::string value = "C:\\dir\\";
    ExecText(q, "INSERT INTO b VALUES (" + FormatDBValue(value, ftString, conn.DBDetails) + ")");
    Select(q, "SELECT s FROM b");
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldUTF8ByName("s"), value);
    q.Close();
}

// The Unicode driver speaks UTF-16 to the driver; the layer's texts stay UTF-8.
TEST_F(ODBCMariaDB, TheUnicodeDriverCarriesUTF8Texts) {
    TDBConnection wide("", dbtDefault);
    wide.SetConnectionString(Db.ODBCConnectionString(5));
    wide.Open(true);
    TDBQuery q;
    q.Connection = &wide;
    ExecText(q, "CREATE TABLE u (s VARCHAR(40)) CHARACTER SET utf8mb4");
    ExecText(q, "INSERT INTO u VALUES ('Zoë ünïcode €')");
    Select(q, "SELECT s, CHAR_LENGTH(s) AS n FROM u");
    EXPECT_EQ(q.FieldUTF8ByName("s"), "Zoë ünïcode €");
    // The text has 13 characters but 18 bytes in UTF-8. Text encoded twice could still read back
    // intact, yet the server would count more characters.
    EXPECT_EQ(q.FieldByName("n").AsInteger(), 13);
}

TEST_F(ODBCMariaDB, TransactionsRunOnTheConnection) {
    // InnoDB is named because an engine without transactions would keep the row that is rolled
    // back below.
    ExecText(Query, "CREATE TABLE t (v INT) ENGINE=InnoDB");
    EXPECT_TRUE(Query.BeginTransaction());
    EXPECT_EQ(Query.SQL().Count(), 0);
    ExecText(Query, "INSERT INTO t VALUES (1)");
    Query.Rollback();
    EXPECT_TRUE(Query.BeginTransaction());
    ExecText(Query, "INSERT INTO t VALUES (2)");
    EXPECT_TRUE(Query.Commit());
    Select(Query, "SELECT GROUP_CONCAT(v) AS s FROM t");
    EXPECT_EQ(Query.FieldUTF8ByName("s"), "2");
}

} // namespace
} // namespace corvane
