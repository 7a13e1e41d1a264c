/*
 * Runs the Firebird layer against a real database file that the fixture creates in a temporary
 * folder. SetUp opens one connection and binds Query to it, and the tests send SQL through the
 * generic TDBQuery or, for MoveBy, through TFireBirdQuery directly. Statements on Query gather in
 * its open transaction until Close or Commit, so Count opens a second connection to see what has
 * really been committed.
 */
#include "runtime/FBLSimple.h"

#include <gtest/gtest.h>

#include "DBLogCapture.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

class FireBirdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // CreateFireBirdDatabase throws when the file exists, so the path lies in a folder that
        // belongs to this one test.
        File = FromOsPath(Dir.Path() + "/test.fdb");
        CreateFireBirdDatabase(File, "SYSDBA", "masterkey");
        Conn.SetConnectionString(ConnectionString());
        Conn.Open(true);
        Query.Connection = &Conn;
    }
    std::string ConnectionString() const { return File + ";SYSDBA;masterkey;;0;4"; }
    // Leaves the transaction open; the caller decides when to close, commit or roll back.
    void Run(TDBQuery& q, const std::string& sql) {
        q.SQL().SetText(sql);
        q.ExecSQL(false);
    }
    // Close commits the statement here. When ExecSQL throws, Close is not reached and the caller
    // must close Query itself.
    void Run(const std::string& sql) {
        Run(Query, sql);
        Query.Close();
    }
    // The table name is pasted into the SQL text, so pass plain literal names.
    int64_t Count(const std::string& table) {
        TDBConnection c("", dbtDefault);
        c.SetConnectionString(ConnectionString());
        c.Open(true);
        TDBQuery q;
        q.Connection = &c;
        q.SQL().SetText("SELECT COUNT(*) AS n FROM " + table);
        q.Open();
        const int64_t n = q.FieldByName("n").AsLargeInt();
        q.Close();
        return n;
    }

    testing::TTempFolder Dir;
    std::string File;
    // Members are destroyed in reverse order: Query goes before the connection it points to, and
    // the folder with the database file goes last. Keep this order.
    TDBConnection Conn{"", dbtDefault};
    TDBQuery Query;
};

TEST_F(FireBirdTest, StatementsShareOneTransactionUntilTheQueryCloses) {
    EXPECT_EQ(Conn.DBType, dbtFireBird);
    // The %DATETIME% mark is not SQL; with this flag on, the query puts a column type in its place
    // before the server parses the text.
    Query.SQLTypesProcessing = true;
    Run("CREATE TABLE t (id INTEGER, stamp %DATETIME%)");
    Run(Query, "INSERT INTO t (id) VALUES (1)");
    EXPECT_EQ(Query.AffectedRows(), 1);
    Run(Query, "INSERT INTO t (id) VALUES (2)");
    // Both inserts are still uncommitted, so the second connection counts 0 rows; after Close it
    // counts 2.
    EXPECT_EQ(Count("t"), 0);
    Query.Close();
    EXPECT_EQ(Count("t"), 2);

    // The layer's transaction calls map to the query's own transaction.
    EXPECT_TRUE(Query.BeginTransaction());
    EXPECT_EQ(Query.SQL().Count(), 0);
    Run(Query, "INSERT INTO t (id) VALUES (3)");
    Query.Rollback();
    EXPECT_FALSE(Query.InTransaction);
    EXPECT_TRUE(Query.BeginTransaction());
    Run(Query, "INSERT INTO t (id) VALUES (4)");
    EXPECT_TRUE(Query.Commit());
    // Rows 1, 2 and 4 remain, as the insert of 3 was rolled back.
    EXPECT_EQ(Count("t"), 3);
}

TEST_F(FireBirdTest, ColumnsAndRows) {
    Run("CREATE TABLE v (i INTEGER, b BIGINT, s SMALLINT, txt VARCHAR(20), c CHAR(4), n NUMERIC(10,2), "
        "d DOUBLE PRECISION, ts TIMESTAMP, dt DATE, memo BLOB SUB_TYPE TEXT)");
    Run("INSERT INTO v VALUES (42, 9000000000, -3, '42', 'ab', 12.5, 2.25, '2013-11-21 10:20:30.250', "
        "'2013-11-21', 'long text')");
    Run("INSERT INTO v (i) VALUES (NULL)");
    // NULLS LAST fixes the order: the row with 42 comes first, the all-null row second.
    Query.SQL().SetText("SELECT * FROM v ORDER BY i NULLS LAST");
    Query.Open();
    ASSERT_FALSE(Query.Eof());
    EXPECT_EQ(Query.FieldByName("I").AsInteger(), 42);
    EXPECT_EQ(Query.FieldByName("txt").AsInteger(), 42);  // a text field reads as a number too
    EXPECT_EQ(Query.FieldByName("B").AsLargeInt(), 9000000000LL);
    EXPECT_EQ(Query.FieldByName("S").AsInteger(), -3);
    // The server pads CHAR(4) to four characters; the trailing blanks are gone from the result.
    EXPECT_EQ(Query.FieldUTF8ByName("C"), "ab");
    EXPECT_DOUBLE_EQ(Query.FieldByName("N").AsFloat(), 12.5);
    EXPECT_DOUBLE_EQ(Query.FieldByName("D").AsFloat(), 2.25);
    // Dates count in days, so 1e-9 is under a tenth of a millisecond and a lost 250 ms fraction
    // would show.
    EXPECT_NEAR(Query.FieldDateTimeByName("TS"), EncodeDate(2013, 11, 21) + EncodeTime(10, 20, 30, 250), 1e-9);
    EXPECT_DOUBLE_EQ(Query.FieldByName("DT").AsDateTime(), EncodeDate(2013, 11, 21));
    EXPECT_EQ(Query.FieldUTF8ByName("MEMO"), "long text");
    Query.Next();
    ASSERT_FALSE(Query.Eof());
    EXPECT_TRUE(Query.FieldByName("I").IsNull());
    EXPECT_TRUE(Query.FieldByName("TXT").IsNull());
    Query.Next();
    EXPECT_TRUE(Query.Eof());
    Query.Close();
}

TEST_F(FireBirdTest, MoveByRunsTheStatementAgainFromTheFirstRow) {
    Run("CREATE TABLE n (v INTEGER)");
    for (int i = 1; i <= 4; ++i) Run(Query, "INSERT INTO n VALUES (" + std::to_string(i) + ")");
    // Commits the four rows before the second query object reads them.
    Query.Close();
    TFireBirdQuery q;
    q.SetDatabase(Conn.FireBird());
    q.SQL().SetText("SELECT v FROM n ORDER BY v");
    q.ExecSQL();
    // Moves are relative to the current row, starting at row 1: +2 gives 3, 0 stays at 3, -1 gives
    // 2, +1 gives 3. The values equal the row numbers, so V shows that the right row was fetched.
    struct {
        int32_t By;
        int64_t Row;
    } moves[] = {{2, 3}, {0, 3}, {-1, 2}, {1, 3}};
    for (const auto& m : moves) {
        q.MoveBy(m.By);
        EXPECT_EQ(q.FieldByName("V").AsLargeInt(), m.Row) << m.By;
        EXPECT_EQ(q.RowNumber(), m.Row);
    }
    q.Close();
    // Commit and Rollback without an open transaction do nothing.
    EXPECT_FALSE(q.InTransaction());
    q.Commit();
    q.Rollback();
    EXPECT_FALSE(q.InTransaction());
}

TEST_F(FireBirdTest, ErrorsCarryTheServerText) {
    try {
        // The misspelt keyword is deliberate: the server's own parser message has to come through
        // in the exception.
        Run("SELEC 1 FROM RDB$DATABASE");
        FAIL();
    } catch (const EFireBirdError& e) {
        EXPECT_NE(std::string(e.what()).find("Token unknown"), std::string::npos) << e.what();
    }
    Query.Close();
    TDBConnection missing("", dbtDefault);
    // Opening a path without a database must throw rather than create one.
    missing.SetConnectionString(FromOsPath(Dir.Path() + "/none.fdb") + ";SYSDBA;masterkey;;0;4");
    EXPECT_THROW(missing.Open(true), EFireBirdError);
    EXPECT_THROW(CreateFireBirdDatabase(File, "SYSDBA", "masterkey"), EFireBirdError);
}

} // namespace
} // namespace corvane
