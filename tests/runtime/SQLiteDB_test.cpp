/*
 * Exercises the SQLite connection and query classes on files in a temporary folder, from column
 * types and blobs to locks, transactions and a library that cannot be loaded. Much of it concerns
 * statements the connection keeps compiled: ParameteriseSQL turns text literals into parameters,
 * so texts that differ in those values can share one statement. The tests therefore run the same
 * text several times, change the schema in between or open two queries at once, and check that
 * rows, column names and error texts are those of the SQL as written. Most go through one fixture,
 * whose Run and Select share a single query.
 */
#include "runtime/SQLiteDB.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DBLogCapture.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

class SQLiteDBTest : public ::testing::Test {
protected:
    // The base path has to be set before Connect, which completes the relative file name with it.
    // It is set through a free function and not on the connection, so each test sets it anew for
    // its own folder.
    void SetUp() override {
        SetSQLiteBasePath(FromOsPath(Dir.Path() + "/"));
        Db.Database = "db\\test.db";
        Db.Connect();
        Query.Connection = &Db;
    }
    // The text may hold several statements parted by semicolons. An earlier result need not be
    // closed first, as the tests go straight from Select to Run on the same query.
    void Run(const std::string& sql) {
        Query.SQL().SetText(sql);
        Query.ExecSQL();
    }
    // Leaves Query on the first row, or at Eof when there is none.
    void Select(const std::string& sql) {
        Query.SQL().SetText(sql);
        Query.Open();
    }
    // A failing statement reports the server's error and the text as written.
    void ExpectFailsAsWritten(const std::string& sql, const std::string& error) {
        try {
            Run(sql);
            ADD_FAILURE() << sql;
        } catch (const ESQLiteException& e) {
            // The library's error stands at both ends of the message. The line break after the SQL
            // comes from the query's text, which ends each line with one. A message showing ? in
            // place of a literal would fail here, which is how the tests notice a rewritten text
            // leaking out.
            EXPECT_EQ(std::string(e.what()),
                      "Error '" + error + "' occured while executing SQL statement \"" + sql + "\r\n\" : " + error);
        }
    }

    // The order matters at the end of a test: Query is destroyed first, then the connection, and
    // the folder last, when no file in it is in use.
    testing::TTempFolder Dir;
    TSQLiteDatabase Db;
    TSQLiteQuery Query;
};

TEST_F(SQLiteDBTest, RelativeFilesAreCompletedWithTheBasePathAndTheirFolderMade) {
    // Connect writes the completed path back into Database, with the backslash of "db\\test.db"
    // turned into the separator of the completed path.
    EXPECT_EQ(Db.Database, FromOsPath(Dir.Path() + "/db/test.db"));
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() + "/db/test.db"));
    EXPECT_TRUE(Db.Connected);

    // An absolute path is used as it is.
    TSQLiteDatabase other;
    // The folder abs does not exist yet in the fresh temporary folder, so Connect has to make it
    // for an absolute path too.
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
    // Two rows were inserted, but the count is that of the last statement run.
    EXPECT_EQ(Db.AffectedRows(), 1);
    Select("SELECT * FROM t");
    ASSERT_FALSE(Query.Eof());
    ASSERT_EQ(Query.Fields().Count(), 7);
    // The declared type picks the kind of the variant: INTEGER gives a 64-bit number, in either
    // case of the word, while BIGINT gives text.
    EXPECT_EQ(Query.FieldByName("a").AsVariant().Kind, TDBVariant::vtInt64);
    EXPECT_EQ(Query.FieldByName("a").AsLargeInt(), 42);
    EXPECT_EQ(Query.FieldByName("b").AsInteger(), 7);
    // BIGINT reads as text, yet as a number when asked.
    EXPECT_EQ(Query.FieldByName("c").AsVariant().Kind, TDBVariant::vtString);
    EXPECT_EQ(Query.FieldByName("c").AsString(), "9000000000");
    // Field names are found regardless of case, and 9000000000 does not fit 32 bits.
    EXPECT_EQ(Query.FieldByName("C").AsLargeInt(), 9000000000LL);
    EXPECT_DOUBLE_EQ(Query.FieldByName("d").AsFloat(), 2.5);
    EXPECT_EQ(Query.FieldByName("e").AsString(), "");
    EXPECT_EQ(Query.FieldByName("f").AsString(), "text");
    EXPECT_EQ(Query.FieldByName("g").AsInteger(), 1);
    EXPECT_THROW(Query.FieldByName("missing"), EDatabaseError);

    ASSERT_TRUE(Query.NextRow());
    for (const char* name : {"a", "b", "c", "d", "f"}) EXPECT_TRUE(Query.FieldByName(name).IsNull()) << name;
    // The length is given because the blob starts with a zero byte, which would end a plain C
    // string.
    EXPECT_EQ(Query.FieldByName("e").AsString(), std::string("\0\xff", 2));
    EXPECT_FALSE(Query.NextRow());
    EXPECT_TRUE(Query.Eof());
    // Past the end the statement is not stepped again (SQLite would start
    // it over and a walk would never end).
    Query.Next();
    EXPECT_TRUE(Query.Eof());
}

// A column read as text gives each stored value as the library writes it:
// integers at both ends of their range, a float, a text and an empty text.
TEST_F(SQLiteDBTest, TextColumnsGiveTheLibrarysTextOfEveryStoredValue) {
    // Row 3 holds 2^53 + 1, which a double cannot hold: a detour through floating point would give
    // 9007199254740992. SQLite keeps 1.5 and '12abc' as they are in a BIGINT column, since neither
    // converts to an integer, and stores the number -1 as text in the VARCHAR column.
    Run("CREATE TABLE v (k INTEGER, c BIGINT, f VARCHAR(20));"
        "INSERT INTO v VALUES (1, 0, -1);"
        "INSERT INTO v VALUES (2, -9223372036854775808, 9223372036854775807);"
        "INSERT INTO v VALUES (3, 9007199254740993, -42);"
        "INSERT INTO v VALUES (4, 1.5, 'x');"
        "INSERT INTO v VALUES (5, '12abc', '')");
    // The casts let the library itself write each value as text, which gives the loop a second
    // result to compare with besides the list below.
    Select("SELECT c, f, CAST(c AS TEXT) AS ct, CAST(f AS TEXT) AS ft, typeof(c) AS tc FROM v ORDER BY k");
    const char* const stored[] = {"0", "-9223372036854775808", "9007199254740993", "1.5", "12abc"};
    int row = 0;
    for (; !Query.Eof(); Query.Next(), ++row) {
        SCOPED_TRACE(row);
        // Guards the index into stored; should the walk not end, the test stops here.
        ASSERT_LT(row, 5);
        EXPECT_EQ(Query.FieldByName("c").AsVariant().Kind, TDBVariant::vtString);
        EXPECT_EQ(Query.FieldByName("c").AsString(), stored[row]);
        EXPECT_EQ(Query.FieldByName("c").AsString(), Query.FieldByName("ct").AsString());
        EXPECT_EQ(Query.FieldByName("f").AsVariant().Kind, TDBVariant::vtString);
        EXPECT_EQ(Query.FieldByName("f").AsString(), Query.FieldByName("ft").AsString());
    }
    EXPECT_EQ(row, 5);
}

TEST_F(SQLiteDBTest, EmptyResultsAndMoveBy) {
    Run("CREATE TABLE n (v INTEGER)");
    Select("SELECT v FROM n");
    EXPECT_TRUE(Query.Eof());
    // A result without rows still describes its columns, and their fields read as NULL.
    EXPECT_EQ(Query.Fields().Count(), 1);
    EXPECT_TRUE(Query.FieldByName("v").IsNull());

    Run("INSERT INTO n VALUES (1); INSERT INTO n VALUES (2); INSERT INTO n VALUES (3); INSERT INTO n VALUES (4)");
    Select("SELECT v FROM n ORDER BY v");
    struct {
        int32_t By;
        // Starting on row 1: 2 forward gives row 3, 5 back stops at row 1, then come rows 2, 2 and
        // 4. MoveBy returns the distance asked for, so the step of -5 returns -5 although it moved
        // by two rows.
        int64_t Row;
    } moves[] = {{2, 3}, {-5, 1}, {1, 2}, {0, 2}, {2, 4}};
    for (const auto& m : moves) {
        EXPECT_EQ(Query.MoveBy(m.By), m.By);
        EXPECT_EQ(Query.FieldByName("v").AsLargeInt(), m.Row) << m.By;
    }
    // One step past row 4 ends the result instead of stopping at the last row, unlike a move back
    // beyond the first.
    Query.MoveBy(1);
    EXPECT_TRUE(Query.Eof());
}

TEST_F(SQLiteDBTest, ConnectionTransactions) {
    Run("CREATE TABLE t (v INTEGER)");
    Db.BeginTransaction();
    EXPECT_TRUE(Db.IsTransactionOpen());
    // The refused second call leaves the first transaction open; the insert and the rollback below
    // belong to it.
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
    // Row 1 went with the rollback and row 2 with the disconnect, so the committed 3 is alone.
    EXPECT_EQ(Query.FieldByName("s").AsString(), "3");
}

TEST_F(SQLiteDBTest, ErrorsNameTheStatement) {
    // Open chooses between Select and Run, which word their errors differently. The percent sign
    // in the last text must come through the formatting of the message unchanged.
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
            // Searching backwards from position 0 can match at the start alone, so this compares
            // the beginning of the message.
            EXPECT_EQ(std::string(e.what()).rfind(c.Start, 0), 0u) << e.what();
        }
    }
}

TEST_F(SQLiteDBTest, UpdateBlobBindsTheStream) {
    Run("CREATE TABLE b (id INTEGER, data BLOB); INSERT INTO b VALUES (1, NULL)");
    // A zero byte, a quote and a byte that is not valid UTF-8 on its own: bytes that pass
    // unchanged when bound, but not when pasted into the SQL as text. The explicit length keeps
    // what follows the zero.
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

// A literal after RETURNING keeps its name as the result column's name.
TEST_F(SQLiteDBTest, ReturningKeepsItsColumnNames) {
    Run("CREATE TABLE t (a TEXT)");
    // The second value runs the same statement with another literal, so the names must also hold
    // when the statement is used again.
    for (const char* value : {"x", "y"}) {
        Select(std::string("INSERT INTO t (a) VALUES ('") + value + "') RETURNING 'tag', a");
        ASSERT_FALSE(Query.Eof());
        ASSERT_EQ(Query.Fields().Count(), 2);
        // SQLite names an unaliased column after its expression, quotes included. Had the literal
        // become a parameter, the name would be lost.
        EXPECT_EQ(Query.Fields()[0].FieldName(), "'tag'");
        EXPECT_EQ(Query.Fields()[0].AsString(), "tag");
        EXPECT_EQ(Query.FieldByName("a").AsString(), value);
        Query.Close();
    }
}

// The checks of UpdateBlob itself read the same on a fresh connection and
// after a failed statement; a stream that reads short stores nothing.
TEST_F(SQLiteDBTest, UpdateBlobFailuresNameTheStatementAndStoreNothing) {
    Run("CREATE TABLE b (id INTEGER, data BLOB); INSERT INTO b VALUES (1, x'01')");
    // Ten bytes by its size, three by its reads.
    struct TShortStream : TStream {
        int64_t Pos = 0;
        int64_t Read(void* Buffer, int64_t Count) override {
            // Asked for ten bytes, the first read gives min(10, 3 - 0) = 3 and the next gives 0.
            // The lower bound of 0 keeps the count from going negative once Pos is past 3.
            const int64_t n = std::max<int64_t>(0, std::min<int64_t>(Count, 3 - Pos));
            std::memset(Buffer, 'a', static_cast<size_t>(n));
            Pos += n;
            return n;
        }
        int64_t Write(const void*, int64_t) override { return 0; }
        int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
            return Pos = Origin == TSeekOrigin::soBeginning ? Offset : Pos + Offset;
        }
        int64_t Size() override { return 10; }
    } shortStream;
    TMemoryStream stream;
    stream.Write("abc", 3);
    const struct {
        const char* SQL;
        TStream* Data;
        const char* Message;
    } cases[] = {
        {"UPDATE b SET data = NULL", &stream, "SQL must include a ? parameter \"UPDATE b SET data = NULL\""},
        {"UPDATE b SET data = ? WHERE id = 1", &shortStream,
         "Error reading blob data from its stream \"UPDATE b SET data = ? WHERE id = 1\""},
    };
    // The second round leaves an error of the library on the connection first. The messages must
    // not pick it up, since these two failures come from UpdateBlob's own checks.
    for (const bool afterFailure : {false, true}) {
        TSQLiteDatabase fresh;
        fresh.Database = Db.Database;
        fresh.Connect();
        if (afterFailure) {
            EXPECT_THROW(fresh.ExecSQL("SELEC 1"), ESQLiteException);
        }
        for (const auto& c : cases) {
            try {
                fresh.UpdateBlob(c.SQL, *c.Data);
                ADD_FAILURE() << c.SQL;
            } catch (const ESQLiteException& e) {
                EXPECT_STREQ(e.what(), c.Message) << afterFailure;
            }
        }
    }
    Select("SELECT data FROM b");
    // Still the byte from the first insert: neither failing call changed the row.
    EXPECT_EQ(Query.FieldByName("data").AsString(), "\x01");
}

// The database file of a connection closed under an open query is closed
// with that query.
TEST_F(SQLiteDBTest, ClosingUnderAnOpenQueryLeavesNoFileOpen) {
    // Counts this process's descriptors that point at the file, using the links Linux keeps under
    // /proc/self/fd. The error code keeps a descriptor that vanishes during the walk from
    // throwing; its empty path then matches nothing.
    const auto openCount = [](const std::string& file) {
        int count = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == file) ++count;
        }
        return count;
    };
    // A statement of its own and one the connection's cache lent the query.
    const std::pair<const char*, const char*> cases[] = {{"own", "SELECT v FROM t"},
                                                         {"cached", "SELECT v FROM t WHERE v > 0"}};
    for (const auto& [name, sql] : cases) {
        SCOPED_TRACE(name);
        // Each case has a file of its own, so neither the other case nor the fixture's open
        // database adds to the count.
        const std::string file = Dir.Path() + "/db/" + name + ".db";
        {
            TSQLiteDatabase db;
            db.Database = FromOsPath(file);
            db.Connect();
            db.ExecSQL("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
            TSQLiteQuery q;
            q.Connection = &db;
            q.SQL().SetText(sql);
            q.Open();
            ASSERT_FALSE(q.Eof());
            EXPECT_GT(openCount(file), 0);
            // The query is still on its first row here. The connection reports itself closed, but
            // the file may stay open until q.Close() gives up the last statement, so the count is
            // taken after that.
            db.Disconnect();
            EXPECT_FALSE(db.Connected);
            q.Close();
            EXPECT_EQ(openCount(file), 0);
        }
        EXPECT_EQ(openCount(file), 0);
    }
}

TEST_F(SQLiteDBTest, ALockedTableIsReportedAsBusy) {
    Run("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)");
    TSQLiteDatabase other;
    other.Database = Db.Database;
    other.Connect();
    // Without a wait the lock is reported at once. Waiting could not help here, as the lock is
    // released further down in this same thread.
    other.SetTimeout(0);
    Db.BeginTransaction();
    Db.ExecSQL("UPDATE t SET v = 2");
    TSQLiteQuery q;
    q.Connection = &other;
    // RETURNING makes the update give rows, so the write runs through Open and not through
    // ExecSQL.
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
    // The same query opens again after its failure, once the lock is gone; the value 3 shows that
    // the update ran this time.
    q.Open();
    EXPECT_EQ(q.Fields()[0].AsLargeInt(), 3);
}

TEST(SQLiteParameterise, OnlyValueLiteralsOfOneStatementBecomeParameters) {
    // Key is the text with a ? for each replaced literal, and Literals holds the values in order
    // with doubled quotes undone, so 'it''s' gives it's. Done is false when the text is to run as
    // written.
    const struct {
        const char* SQL;
        bool Done;
        const char* Key;
        std::vector<std::string> Literals;
    } cases[] = {
        {"INSERT INTO t (a, b) VALUES ('x', 'it''s')", true, "INSERT INTO t (a, b) VALUES (?, ?)", {"x", "it's"}},
        {"Update t Set a = 'x' Where id = 'k';", true, "Update t Set a = ? Where id = ?", {"x", "k"}},
        {"DELETE FROM t WHERE a IN ('1','2')", true, "DELETE FROM t WHERE a IN (?,?)", {"1", "2"}},
        // The select list names columns: its literals stay.
        {"SELECT 'n', a AS 'b' FROM t WHERE c = 'v' ORDER BY 1", true,
         "SELECT 'n', a AS 'b' FROM t WHERE c = ? ORDER BY 1", {"v"}},
        {"SELECT * FROM t WHERE x IN (SELECT y AS 'n' FROM u WHERE z = 'q')", true,
         "SELECT * FROM t WHERE x IN (SELECT y AS 'n' FROM u WHERE z = ?)", {"q"}},
        {"SELECT * FROM t WHERE a LIKE 'x!%' ESCAPE '!' AND b = X'00ff'", true,
         "SELECT * FROM t WHERE a LIKE ? ESCAPE '!' AND b = X'00ff'", {"x!%"}},
        // A bracket between ends what the keyword named: the literal is a value.
        {"SELECT * FROM t WHERE a LIKE 'x' ESCAPE ('!')", true, "SELECT * FROM t WHERE a LIKE ? ESCAPE (?)",
         {"x", "!"}},
        {"SELECT * FROM \"we'ird\" WHERE [o'k] = 'v' -- it's a comment\n", true,
         "SELECT * FROM \"we'ird\" WHERE [o'k] = ? \n", {"v"}},
        {"SELECT * FROM t WHERE a = '' AND b = 'é'", true, "SELECT * FROM t WHERE a = ? AND b = ?", {"", "é"}},
        // What RETURNING names are result columns.
        {"INSERT INTO t (a) VALUES ('x') RETURNING 'tag', a", true, "INSERT INTO t (a) VALUES (?) RETURNING 'tag', a",
         {"x"}},
        {"UPDATE t SET a = 'x' WHERE b = 'y' RETURNING 'done'", true,
         "UPDATE t SET a = ? WHERE b = ? RETURNING 'done'", {"x", "y"}},
        // Nothing to gain, or not ours to rewrite.
        {"SELECT * FROM t WHERE a = 1", false, "", {}},
        {"INSERT INTO t VALUES ('a'); DELETE FROM t", false, "", {}},
        {"UPDATE t SET a = ? WHERE b = 'x'", false, "", {}},
        {"SELECT * FROM t WHERE a = :name AND b = 'x'", false, "", {}},
        {"CREATE TABLE t (a DEFAULT 'x')", false, "", {}},
        {"PRAGMA journal_mode = 'wal'", false, "", {}},
        {"SELECT * FROM t WHERE a = 'open", false, "", {}},
        {"SELECT * FROM t WHERE a = 'x' /* open", false, "", {}},
    };
    for (const auto& c : cases) {
        std::string key;
        std::vector<std::string> literals;
        EXPECT_EQ(ParameteriseSQL(c.SQL, key, literals), c.Done) << c.SQL;
        // For a text that is not rewritten, the contents of key and literals are not checked.
        if (!c.Done) continue;
        EXPECT_EQ(key, c.Key) << c.SQL;
        EXPECT_EQ(literals, c.Literals) << c.SQL;
    }
}

TEST_F(SQLiteDBTest, StatementsThatDifferInTheirValuesReadAndWriteTheirOwnValues) {
    Run("CREATE TABLE t (id TEXT, v TEXT, n INTEGER)");
    // Each text runs through one kept statement, its literals bound anew.
    for (int i = 0; i < 40; ++i) {
        // The quote in v is doubled in the SQL below but single in the value read back. Taking i %
        // 7 spreads the 40 rows over seven ids.
        const std::string id = "id" + std::to_string(i % 7), v = "v" + std::to_string(i) + "'q";
        Run("INSERT INTO t (id, v, n) VALUES ('" + id + "', 'v" + std::to_string(i) + "''q', " + std::to_string(i) +
            ")");
        EXPECT_EQ(Query.RowsAffected(), 1);
        Select("SELECT v, n FROM t WHERE id = '" + id + "' AND v = 'v" + std::to_string(i) + "''q'");
        ASSERT_FALSE(Query.Eof()) << i;
        EXPECT_EQ(Query.FieldByName("v").AsString(), v);
        EXPECT_EQ(Query.FieldByName("n").AsLargeInt(), i);
    }
    Run("UPDATE t SET v = 'new' WHERE id = 'id3'");
    // The id id3 belongs to i = 3, 10, 17, 24, 31 and 38, which makes six rows.
    EXPECT_EQ(Query.RowsAffected(), 6);
    // The same text in two queries open at once: each reads its own rows.
    TSQLiteQuery other;
    other.Connection = &Db;
    Select("SELECT n FROM t WHERE v = 'new' ORDER BY n");
    other.SQL().SetText("SELECT n FROM t WHERE v = 'new' ORDER BY n");
    // One statement has one position, so sharing it would let each query skip the rows the other
    // has read. Both lists must come out complete.
    other.Open();
    std::vector<int64_t> a, b;
    for (; !Query.Eof(); Query.Next()) a.push_back(Query.FieldByName("n").AsLargeInt());
    for (; !other.Eof(); other.Next()) b.push_back(other.FieldByName("n").AsLargeInt());
    EXPECT_EQ(a, (std::vector<int64_t>{3, 10, 17, 24, 31, 38}));
    EXPECT_EQ(a, b);
    other.Close();
    // A statement that fails, compiled or not, reports the text as written.
    Run("CREATE TABLE u (a TEXT UNIQUE); INSERT INTO u VALUES ('x')");
    // The first text compiles and fails when it runs; the second already fails to compile, as its
    // table does not exist.
    const struct {
        const char* SQL;
        const char* Error;
    } failures[] = {
        {"INSERT INTO u (a) VALUES ('x')", "UNIQUE constraint failed: u.a"},
        {"INSERT INTO nowhere (a) VALUES ('x')", "no such table: nowhere"},
    };
    for (const auto& f : failures) ExpectFailsAsWritten(f.SQL, f.Error);
    // The schema may change under kept statements; a query still open when
    // the connection ends keeps its statement until it closes.
    Run("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'd'");
    Select("SELECT w FROM t WHERE id = 'id1'");
    EXPECT_EQ(Query.FieldByName("w").AsString(), "d");
    Db.Disconnect();
    Query.Close();
}

// One query running kept statements over and over: each run's fields hold
// its own row, or nothing when it has none, and follow the statement's
// columns, also when the schema changes under a kept statement.
TEST_F(SQLiteDBTest, AQueryRunAgainHoldsEachRunsRowInTheStatementsColumns) {
    Run("CREATE TABLE k (a TEXT, b INTEGER); INSERT INTO k VALUES ('x', 1)");
    // The first round compiles the statements and the later ones find them kept, so both ways are
    // checked.
    for (int i = 0; i < 3; ++i) {
        Select("SELECT * FROM k WHERE a = 'x'");
        ASSERT_EQ(Query.Fields().Count(), 2) << i;
        EXPECT_EQ(Query.FieldByName("a").AsString(), "x");
        EXPECT_EQ(Query.FieldByName("b").AsLargeInt(), 1);
        // The same statement with another value finds nothing.
        Select("SELECT * FROM k WHERE a = 'y'");
        EXPECT_TRUE(Query.Eof());
        ASSERT_EQ(Query.Fields().Count(), 2) << i;
        // The row with x was read just before through a statement that differs in its value alone;
        // nothing of it may remain in the fields.
        EXPECT_TRUE(Query.FieldByName("a").IsNull()) << i;
        EXPECT_TRUE(Query.FieldByName("b").IsNull()) << i;
        // Another statement between gives its own columns.
        Select("SELECT b AS n FROM k WHERE a = 'x'");
        ASSERT_EQ(Query.Fields().Count(), 1) << i;
        EXPECT_EQ(Query.FieldByName("n").AsLargeInt(), 1);
    }
    // Leaves the kept statement open on a row while the next line changes the table through the
    // same query.
    Select("SELECT * FROM k WHERE a = 'x'");
    Run("ALTER TABLE k ADD COLUMN c TEXT DEFAULT 'd'");
    // The library compiles the kept statement again when it next runs it;
    // the runs after that read the new column.
    for (int i = 0; i < 3; ++i) Select("SELECT * FROM k WHERE a = 'x'");
    ASSERT_EQ(Query.Fields().Count(), 3);
    EXPECT_EQ(Query.FieldByName("c").AsString(), "d");
    EXPECT_EQ(Query.FieldByName("a").AsString(), "x");
}

// A kept query's first run after its table changed, through its own
// connection or another, reads the columns the table now has, each under
// its own name.
TEST_F(SQLiteDBTest, AKeptQueryReadsTheTableAsItNowIsFromItsFirstRunAfterAChange) {
    TSQLiteDatabase other;
    other.Database = Db.Database;
    other.Connect();
    // The quotes make the 1 a text literal, which can become a parameter, so the statement is one
    // that is kept. It still matches, because SQLite converts the text to a number when comparing
    // it with an INTEGER column.
    const std::string sql = "SELECT * FROM k WHERE b = '1'";
    // Writes the rows' fields as name=value pairs, such as "a=x;b=1;", so one comparison covers
    // the number, order, names and values of the columns. It reads the first row, and the table
    // holds one.
    const auto rows = [&] {
        Select(sql);
        std::string all;
        for (int32_t f = 0; f < Query.Fields().Count(); ++f)
            all += Query.Fields()[f].FieldName() + "=" + Query.Fields()[f].AsString() + ";";
        Query.Close();
        return all;
    };
    // The rename case moves the name a to a new third column. The last case keeps both the number
    // and the names of the columns and changes their order, so comparing counts or sets of names
    // would not notice it.
    struct {
        const char* Change;
        bool Other;
        const char* Rows;
    } cases[] = {
        {"ALTER TABLE k DROP COLUMN a", false, "b=1;"},
        {"ALTER TABLE k RENAME COLUMN a TO c; ALTER TABLE k ADD COLUMN a TEXT DEFAULT 'z'", false, "c=x;b=1;a=z;"},
        {"ALTER TABLE k ADD COLUMN d REAL DEFAULT 2.5", true, "a=x;b=1;d=2.5;"},
        {"DROP TABLE k; CREATE TABLE k (b INTEGER, a TEXT); INSERT INTO k VALUES (1, 'y')", true, "b=1;a=y;"},
    };
    for (const auto& c : cases) {
        Run("DROP TABLE IF EXISTS k; CREATE TABLE k (a TEXT, b INTEGER); INSERT INTO k VALUES ('x', 1)");
        // Run once to have the statement kept, and once more below so that the kept one is in use
        // before the change.
        rows();
        ASSERT_EQ(rows(), "a=x;b=1;") << c.Change;
        if (c.Other) other.ExecSQL(c.Change);
        else Run(c.Change);
        EXPECT_EQ(rows(), c.Rows) << c.Change;
        // The first run after the change may have renewed the statement; this one shows that the
        // renewed statement reads the same.
        EXPECT_EQ(rows(), c.Rows) << c.Change;
    }
}

// BEGIN, COMMIT and ROLLBACK alone, in any case and with line ends, run
// through one kept statement per word and fail as written; a text with more
// than the word runs as written.
TEST_F(SQLiteDBTest, TransactionWordsKeepOneStatementEachAndFailAsWritten) {
    Run("CREATE TABLE t (v INTEGER)");
    for (int i = 0; i < 3; ++i) {
        // The rounds vary case, spaces and line ends, and still have to end up with one statement
        // per word. Round 1 rolls back, so the values 0 and 2 remain.
        Run(i == 0 ? "begin" : " BEGIN ");
        Run("INSERT INTO t VALUES (" + std::to_string(i) + ")");
        Run(i == 1 ? "Rollback\r\n" : "COMMIT");
    }
    Select("SELECT group_concat(v) AS s FROM t");
    EXPECT_EQ(Query.FieldByName("s").AsString(), "0,2");
    // Closed before counting, so that the statement of this SELECT is not in the library's list.
    Query.Close();
    // The library's own list of the connection's compiled statements.
    using TNextStmt = void* (*)(void*, void*);
    // Fetched from the library by name. Plain pointers stand for its two handle types, which are
    // opaque to callers.
    const auto next = reinterpret_cast<TNextStmt>(GetProcAddress(LoadLibrary("sqlite3.dll"), "sqlite3_next_stmt"));
    ASSERT_NE(next, nullptr);
    int statements = 0;
    // Passing null asks for the first statement, and passing a statement asks for the one after
    // it; null ends the list.
    for (void* st = next(Db.Handle(), nullptr); st; st = next(Db.Handle(), st)) ++statements;
    // BEGIN, COMMIT and ROLLBACK (the rest had no text literal to bind).
    EXPECT_EQ(statements, 3);
    const struct {
        const char* SQL;
        const char* Error;
    } failures[] = {
        {"COMMIT", "cannot commit - no transaction is active"},
        {"rollback", "cannot rollback - no transaction is active"},
    };
    for (const auto& f : failures) ExpectFailsAsWritten(f.SQL, f.Error);
    // More than the word itself, so this runs as written, and it leaves a transaction open for the
    // next step.
    Run("BEGIN; INSERT INTO t VALUES (5)");
    try {
        Run("BEGIN");
        FAIL() << "a transaction began within one";
    } catch (const ESQLiteException& e) {
        EXPECT_NE(std::string(e.what()).find("cannot start a transaction within a transaction"), std::string::npos)
            << e.what();
    }
    // The refused BEGIN did not end the outer transaction, so its insert is saved and the count is
    // 3: the values 0, 2 and 5.
    Run("COMMIT");
    Select("SELECT count(*) AS n FROM t");
    EXPECT_EQ(Query.FieldByName("n").AsLargeInt(), 3);
    Query.Close();
}

// A COMMIT refused while another process reads the file leaves the
// transaction open, as the text run leaves it: it commits once the reader
// is gone, or rolls back whole.
TEST_F(SQLiteDBTest, ARefusedCommitLeavesTheTransactionToCommitLaterOrRollBack) {
    Run("CREATE TABLE t (v INTEGER)");
    // With no wait, a COMMIT that meets the reader is refused at once instead of after a delay.
    Db.SetTimeout(0);
    for (const char* end : {"COMMIT", "ROLLBACK"}) {
        SCOPED_TRACE(end);
        // Two pipes keep the processes in step: the child writes to ready once it holds its lock,
        // and the parent writes to go when the child may let go.
        int ready[2], go[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child opens a connection of its own, since SQLite forbids using one across a fork,
        // and takes just the file name from the parent's. It leaves through _exit, so the parent's
        // destructors and the rest of the test run are not repeated in it.
        if (child == 0) {
            // A reader in a process of its own holds the file's shared lock.
            int code = 1;
            try {
                TSQLiteDatabase reader;
                reader.Database = Db.Database;
                reader.Connect();
                TSQLiteQuery q;
                q.Connection = &reader;
                // Inside a transaction the shared lock lasts until COMMIT and not just until the
                // query has read its row.
                reader.ExecSQL("BEGIN");
                q.SQL().SetText("SELECT count(*) AS n FROM t");
                q.Open();
                char c = 'r';
                // The byte is sent after the open query has taken the lock, and the read then
                // holds the child here until the parent answers.
                if (::write(ready[1], &c, 1) == 1 && ::read(go[0], &c, 1) == 1) {
                    q.Close();
                    reader.ExecSQL("COMMIT");
                    code = 0;
                }
            } catch (...) {
            }
            ::_exit(code);
        }
        ::close(ready[1]);
        ::close(go[0]);
        char c = 0;
        // Waits until the lock is held. The parent has closed its own writing end, so if the child
        // ends early this read returns 0 and the test fails instead of hanging.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        Run("BEGIN");
        Run("INSERT INTO t VALUES (1)");
        Run("INSERT INTO t VALUES (2)");
        // The second attempt proves that the first left the transaction open: otherwise the error
        // would be that no transaction is active.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                Run("COMMIT");
                ADD_FAILURE() << "committed past a reader";
            } catch (const ESQLiteException& e) {
                EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
            }
        }
        ASSERT_EQ(::write(go[1], &c, 1), 1);
        int status = 0;
        // Waiting for the child to end makes sure its lock is gone before the final COMMIT or
        // ROLLBACK.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ::close(ready[0]);
        ::close(go[1]);
        Run(end);
        Select("SELECT count(*) AS n FROM t");
        // The first round commits two rows. The second inserts two more and rolls them back, so
        // the count is 2 both times.
        EXPECT_EQ(Query.FieldByName("n").AsLargeInt(), 2);
        Query.Close();
    }
}

// Does not use the fixture, whose SetUp would load the library and connect. The library and its
// alias belong to the whole process, so the test puts both back at the end for the tests after it.
TEST(SQLiteLibrary, AMissingLibraryFailsTheConnect) {
    testing::TTempFolder dir;
    testing::TDBLogCapture log(0);
    // Unloaded first, because a library that is already loaded would leave Connect nothing to look
    // up under the alias.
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
    // The alias has to go before the load, which would otherwise look for the missing file again.
    ResetLibraryAliases();
    EXPECT_TRUE(LoadSQLiteLibrary());
}

} // namespace
} // namespace corvane
