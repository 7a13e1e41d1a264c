#include "runtime/SQLiteDB.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "DBLogCapture.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

class SQLiteDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSQLiteBasePath(FromOsPath(Dir.Path() + "/"));
        Db.Database = "db\\test.db";
        Db.Connect();
        Query.Connection = &Db;
    }
    void Run(const std::string& sql) {
        Query.SQL().SetText(sql);
        Query.ExecSQL();
    }
    void Select(const std::string& sql) {
        Query.SQL().SetText(sql);
        Query.Open();
    }

    testing::TTempFolder Dir;
    TSQLiteDatabase Db;
    TSQLiteQuery Query;
};

TEST_F(SQLiteDBTest, RelativeFilesAreCompletedWithTheBasePathAndTheirFolderMade) {
    EXPECT_EQ(Db.Database, FromOsPath(Dir.Path() + "/db/test.db"));
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() + "/db/test.db"));
    EXPECT_TRUE(Db.Connected);

    // An absolute path is used as it is.
    TSQLiteDatabase other;
    other.Database = FromOsPath(Dir.Path() + "/abs/x.db");
    other.Connect();
    EXPECT_EQ(other.Database, FromOsPath(Dir.Path() + "/abs/x.db"));
    other.Disconnect();
    EXPECT_FALSE(other.Connected);
    EXPECT_FALSE(Db.Version().empty());
}

TEST_F(SQLiteDBTest, ColumnsReadByTheirDeclaredType) {
    Run("CREATE TABLE t (a INTEGER, b integer, c BIGINT, d REAL, e BLOB, f VARCHAR(9), g BOOLEAN);"
        "INSERT INTO t VALUES (42, 7, 9000000000, 2.5, x'', 'text', 1);"
        "INSERT INTO t VALUES (NULL, NULL, NULL, NULL, x'00ff', NULL, 0)");
    EXPECT_EQ(Db.AffectedRows(), 1);
    Select("SELECT * FROM t");
    ASSERT_FALSE(Query.Eof());
    ASSERT_EQ(Query.Fields().Count(), 7);
    EXPECT_EQ(Query.FieldByName("a").AsVariant().Kind, TDBVariant::vtInt64);
    EXPECT_EQ(Query.FieldByName("a").AsLargeInt(), 42);
    EXPECT_EQ(Query.FieldByName("b").AsInteger(), 7);
    // BIGINT reads as text, yet as a number when asked.
    EXPECT_EQ(Query.FieldByName("c").AsVariant().Kind, TDBVariant::vtString);
    EXPECT_EQ(Query.FieldByName("c").AsString(), "9000000000");
    EXPECT_EQ(Query.FieldByName("C").AsLargeInt(), 9000000000LL);
    EXPECT_DOUBLE_EQ(Query.FieldByName("d").AsFloat(), 2.5);
    EXPECT_EQ(Query.FieldByName("e").AsString(), "");
    EXPECT_EQ(Query.FieldByName("f").AsString(), "text");
    EXPECT_EQ(Query.FieldByName("g").AsInteger(), 1);
    EXPECT_THROW(Query.FieldByName("missing"), EDatabaseError);

    ASSERT_TRUE(Query.NextRow());
    for (const char* name : {"a", "b", "c", "d", "f"}) EXPECT_TRUE(Query.FieldByName(name).IsNull()) << name;
    EXPECT_EQ(Query.FieldByName("e").AsString(), std::string("\0\xff", 2));
    EXPECT_FALSE(Query.NextRow());
    EXPECT_TRUE(Query.Eof());
    // Past the end the statement is not stepped again (SQLite would start
    // it over and a walk would never end).
    Query.Next();
    EXPECT_TRUE(Query.Eof());
}

TEST_F(SQLiteDBTest, EmptyResultsAndMoveBy) {
    Run("CREATE TABLE n (v INTEGER)");
    Select("SELECT v FROM n");
    EXPECT_TRUE(Query.Eof());
    EXPECT_EQ(Query.Fields().Count(), 1);
    EXPECT_TRUE(Query.FieldByName("v").IsNull());

    Run("INSERT INTO n VALUES (1); INSERT INTO n VALUES (2); INSERT INTO n VALUES (3); INSERT INTO n VALUES (4)");
    Select("SELECT v FROM n ORDER BY v");
    struct {
        int32_t By;
        int64_t Row;
    } moves[] = {{2, 3}, {-5, 1}, {1, 2}, {0, 2}, {2, 4}};
    for (const auto& m : moves) {
        EXPECT_EQ(Query.MoveBy(m.By), m.By);
        EXPECT_EQ(Query.FieldByName("v").AsLargeInt(), m.Row) << m.By;
    }
    Query.MoveBy(1);
    EXPECT_TRUE(Query.Eof());
}

TEST_F(SQLiteDBTest, ConnectionTransactions) {
    Run("CREATE TABLE t (v INTEGER)");
    Db.BeginTransaction();
    EXPECT_TRUE(Db.IsTransactionOpen());
    try {
        Db.BeginTransaction();
        FAIL() << "a second transaction opened";
    } catch (const ESQLiteException& e) {
        EXPECT_STREQ(e.what(), "Transaction already open");
    }
    Db.ExecSQL("INSERT INTO t VALUES (1)");
    Db.Rollback();
    Db.BeginTransaction();
    Db.ExecSQL("INSERT INTO t VALUES (2)");
    // Disconnecting rolls an open transaction back; a new one opens afterwards.
    Db.Disconnect();
    EXPECT_FALSE(Db.IsTransactionOpen());
    Db.Connect();
    Db.BeginTransaction();
    Db.ExecSQL("INSERT INTO t VALUES (3)");
    Db.Commit();
    Select("SELECT group_concat(v) AS s FROM t");
    EXPECT_EQ(Query.FieldByName("s").AsString(), "3");
}

TEST_F(SQLiteDBTest, ErrorsNameTheStatement) {
    struct {
        const char* SQL;
        bool Open;
        const char* Start;
    } cases[] = {
        {"SELEC 1", false, "Error 'near \"SELEC\": syntax error' occured while executing SQL statement \"SELEC 1"},
        {"SELECT * FROM nowhere", true, "Error executing SQL \"SELECT * FROM nowhere"},
        {"SELECT 100%", true, "Error executing SQL \"SELECT 100%"},
    };
    for (const auto& c : cases) {
        try {
            if (c.Open) Select(c.SQL);
            else Run(c.SQL);
            FAIL() << c.SQL;
        } catch (const ESQLiteException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.Start, 0), 0u) << e.what();
        }
    }
}

TEST_F(SQLiteDBTest, UpdateBlobBindsTheStream) {
    Run("CREATE TABLE b (id INTEGER, data BLOB); INSERT INTO b VALUES (1, NULL)");
    const std::string bytes("\0\x01\x02'\xff", 5);
    TMemoryStream stream;
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    Db.UpdateBlob("UPDATE b SET data = ? WHERE id = 1", stream);
    EXPECT_EQ(Db.AffectedRows(), 1);
    Select("SELECT data FROM b");
    EXPECT_EQ(Query.FieldByName("data").AsString(), bytes);
    try {
        Db.UpdateBlob("UPDATE b SET data = NULL", stream);
        FAIL();
    } catch (const ESQLiteException& e) {
        EXPECT_NE(std::string(e.what()).find("SQL must include a ? parameter"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("UPDATE b SET data = NULL"), std::string::npos);
    }
}

TEST_F(SQLiteDBTest, ALockedTableIsReportedAsBusy) {
    Run("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
    TSQLiteDatabase other;
    other.Database = Db.Database;
    other.Connect();
    other.SetTimeout(0);
    Db.BeginTransaction();
    Db.ExecSQL("UPDATE t SET v = 2");
    TSQLiteQuery q;
    q.Connection = &other;
    q.SQL().SetText("UPDATE t SET v = 3 RETURNING v");
    try {
        q.Open();
        FAIL() << "the write went through a held lock";
    } catch (const ESQLiteException& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("Database is busy", 0), 0u) << m;
        EXPECT_EQ(m.find("Could not prepare"), std::string::npos) << m;
    }
    q.Close();
    Db.Commit();
    q.Open();
    EXPECT_EQ(q.Fields()[0].AsLargeInt(), 3);
}

TEST(SQLiteLibrary, AMissingLibraryFailsTheConnect) {
    testing::TTempFolder dir;
    testing::TDBLogCapture log(0);
    UnloadSQLiteLibrary();
    SetLibraryAlias("sqlite3.dll", "libcorvane-missing.so.0");
    {
        TSQLiteDatabase db;
        db.Database = FromOsPath(dir.Path() + "/x.db");
        try {
            db.Connect();
            FAIL();
        } catch (const ESQLiteException& e) {
            EXPECT_STREQ(e.what(), "Failed to load SQLite3 library");
        }
    }
    EXPECT_TRUE(testing::TDBLogCapture::ErrorHas("Cannot load library: sqlite3.dll"));
    ResetLibraryAliases();
    EXPECT_TRUE(LoadSQLiteLibrary());
}

} // namespace
} // namespace corvane
