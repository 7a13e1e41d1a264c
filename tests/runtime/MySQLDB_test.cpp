#include "runtime/MySQLDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <future>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes allocated now.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "DBLogCapture.h"
#include "DBTestServers.h"
#include "lib/StringUnit.h"
#include "platform/Modules.h"
#include "runtime/DBInterface.h"
#include "runtime/DBTypes.h"
#include "runtime/SQLiteDB.h"

namespace corvane {
namespace {

using testing::TDBLogCapture;
using testing::TMariaDBDatabase;

TEST(MySQLDB, HostNamesGiveHostPortOrSocket) {
    struct {
        const char* HostName;
        const char* Host;
        uint32_t Port;
        const char* Socket;
    } cases[] = {
        {"db.example", "db.example", 0, ""},
        {"db.example:3307", "db.example", 3307, ""},
        {"127.0.0.1:", "127.0.0.1", 0, ""},
        {"\\\\.\\pipe\\mysql", "", 0, "//./pipe/mysql"},
        {"/run/mysqld/mysqld.sock", "", 0, "/run/mysqld/mysqld.sock"},
        {"", "", 0, ""},
    };
    for (const auto& c : cases) {
        const auto t = TMySQLDatabase::ConnectTarget(c.HostName);
        EXPECT_EQ(t.Host, c.Host) << c.HostName;
        EXPECT_EQ(t.Port, c.Port) << c.HostName;
        EXPECT_EQ(t.Socket, c.Socket) << c.HostName;
    }
}

TEST(MySQLDB, AMissingClientLibraryFailsEveryConnect) {
    TDBLogCapture log(0);
    UnloadMySQLLibrary();
    SetLibraryAlias("libmysql.dll", "libcorvane-missing.so.3");
    TMySQLDatabase db;
    db.DatabaseName = "x";
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            db.SetConnected(true);
            FAIL();
        } catch (const EDatabaseError& e) {
            EXPECT_STREQ(e.what(), "MySQL client library not found");
        }
        EXPECT_FALSE(db.Connected());
    }
    EXPECT_EQ(TDBLogCapture::ErrorLines().size(), 2u);
    EXPECT_TRUE(TDBLogCapture::ErrorHas("Cannot load one of libraries: libmysql.dll/libmysql.dll/libmysql.dll"));
    ResetLibraryAliases();
    EXPECT_TRUE(LoadMySQLLibrary());
}

// Read the MySQL way, a literal's value is what the server makes of it.
TEST(MySQLDB, LiteralsBecomeParametersAsTheServerReadsThem) {
    struct {
        const char* SQL;
        bool Done;
        const char* Key;
        std::vector<std::string> Literals;
    } cases[] = {
        {"INSERT INTO t VALUES ('a\\'b', 'c''d', 'x\\ny\\tz', 'p\\%q\\_', '\\\\', '\\q', '')", true,
         "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)",
         {"a'b", "c'd", "x\ny\tz", "p\\%q\\_", "\\", "q", ""}},
        {"UPDATE t SET s = 'v\\Z' WHERE k = 'a\\0b'", true, "UPDATE t SET s = ? WHERE k = ?",
         {"v\x1a", std::string("a\0b", 3)}},
        // Introduced literals and double-quoted texts stay as written.
        {"INSERT INTO t VALUES (X'00ff', _binary'ab', N'n', \"a\\\"b'\", 'z')", true,
         "INSERT INTO t VALUES (X'00ff', _binary'ab', N'n', \"a\\\"b'\", ?)", {"z"}},
        {"SELECT 'x' AS a FROM t WHERE b = 'y'", true, "SELECT 'x' AS a FROM t WHERE b = ?", {"y"}},
        // Brackets are no quotes here.
        {"INSERT INTO t VALUES ('[', ']')", true, "INSERT INTO t VALUES (?, ?)", {"[", "]"}},
        {"INSERT INTO t VALUES ('a') -- 'b'", false, "", {}},
        {"INSERT INTO t VALUES ('a') # 'b'", false, "", {}},
        {"INSERT /*! IGNORE */ INTO t VALUES ('a')", false, "", {}},
        {"INSERT INTO t VALUES ('a\\')", false, "", {}},
        {"INSERT INTO t VALUES (1, 2)", false, "", {}},
        // A row count is no value: it stays, as does everything after it.
        {"DELETE FROM t WHERE s = 'x' LIMIT '1'", true, "DELETE FROM t WHERE s = ? LIMIT '1'", {"x"}},
        {"UPDATE t SET s = 'x' LIMIT 1 OFFSET '2'", true, "UPDATE t SET s = ? LIMIT 1 OFFSET '2'", {"x"}},
    };
    for (const auto& c : cases) {
        std::string key;
        std::vector<std::string> literals;
        ASSERT_EQ(ParameteriseSQL(c.SQL, key, literals, /*MySQLQuoting=*/true), c.Done) << c.SQL;
        if (!c.Done) continue;
        EXPECT_EQ(key, c.Key) << c.SQL;
        EXPECT_EQ(literals, c.Literals) << c.SQL;
    }
}

class MySQLServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Db.Name().empty());
        Conn.SetConnectionString(Db.ConnectionString());
        Conn.Open(true);
        Query.Connection = &Conn;
    }
    void Run(TDBQuery& q, const std::string& sql) {
        q.SQL().SetText(sql);
        q.ExecSQL(false);
    }
    void Run(const std::string& sql) { Run(Query, sql); }
    void Select(const std::string& sql) {
        Query.SQL().SetText(sql);
        Query.Open();
    }

    TMariaDBDatabase Db;
    TDBConnection Conn{"", dbtDefault};
    TDBQuery Query;
};

TEST_F(MySQLServer, ColumnTypesBecomeTypedFields) {
    Run("CREATE TABLE t (i INT, u INT UNSIGNED, b BIGINT, d DOUBLE, dt DATETIME, da DATE, tm TIME, "
        "s VARCHAR(20), y YEAR, bits BIT(8), nd DECIMAL(10,2))");
    Run("INSERT INTO t VALUES (-5, 4294967295, 9000000000, 2.5, '2013-11-21 10:20:30', '2013-11-21', "
        "'10:20:30', 'text', 2020, b'101', 12.50)");
    Run("INSERT INTO t VALUES (NULL, NULL, NULL, NULL, '0000-00-00 10:00:00', NULL, NULL, '', NULL, NULL, NULL)");
    Select("SELECT * FROM t");
    // YEAR and BIT get no field; the others keep their order.
    ASSERT_EQ(Query.Fields().Count(), 9);
    EXPECT_EQ(Query.FieldByIndex(7).FieldName(), "s");
    EXPECT_EQ(Query.FieldByIndex(8).FieldName(), "nd");
    EXPECT_THROW(Query.FieldByName("y"), EDatabaseError);
    EXPECT_EQ(Query.FieldByName("i").AsInteger(), -5);
    EXPECT_EQ(Query.FieldByName("u").AsLargeInt(), 4294967295LL);
    EXPECT_EQ(Query.FieldByName("b").AsLargeInt(), 9000000000LL);
    EXPECT_DOUBLE_EQ(Query.FieldByName("d").AsFloat(), 2.5);
    EXPECT_DOUBLE_EQ(Query.FieldDateTimeByName("dt"), EncodeDate(2013, 11, 21) + EncodeTime(10, 20, 30, 0));
    EXPECT_DOUBLE_EQ(Query.FieldByName("da").AsDateTime(), EncodeDate(2013, 11, 21));
    EXPECT_DOUBLE_EQ(Query.FieldByName("tm").AsDateTime(), EncodeTime(10, 20, 30, 0));
    EXPECT_EQ(Query.FieldUTF8ByName("s"), "text");
    EXPECT_EQ(Query.FieldUTF8ByName("dt"), "2013-11-21 10:20:30");
    EXPECT_EQ(Query.FieldByName("nd").AsLargeInt(), 12);
    Query.Next();
    ASSERT_FALSE(Query.Eof());
    // A zero date keeps the time of day alone; an empty text reads as null.
    EXPECT_DOUBLE_EQ(Query.FieldByName("dt").AsDateTime(), EncodeTime(10, 0, 0, 0));
    EXPECT_TRUE(Query.FieldByName("s").IsNull());
    EXPECT_EQ(Query.FieldByName("i").AsInteger(), 0);
    EXPECT_TRUE(Query.FieldByName("i").IsNull());
    Query.Next();
    EXPECT_TRUE(Query.Eof());
}

// An unsigned 64-bit column reads whole at both ends of the signed range and
// above it: its text and float are the value's, its 64-bit integer the
// value's bits.
TEST_F(MySQLServer, UnsignedBigIntegersReadWhole) {
    const struct {
        const char* Text;
        uint64_t Value;
    } cases[] = {
        {"0", 0},
        {"9223372036854775807", 9223372036854775807ULL},
        {"9223372036854775808", 9223372036854775808ULL},
        {"18446744073709551615", 18446744073709551615ULL},
    };
    Run("CREATE TABLE ub (k INT, u BIGINT UNSIGNED)");
    int k = 0;
    for (const auto& c : cases)
        Run("INSERT INTO ub VALUES (" + std::to_string(k++) + ", " + c.Text + ")");
    Select("SELECT u FROM ub ORDER BY k");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        ASSERT_FALSE(Query.Eof());
        const TField& u = Query.FieldByName("u");
        EXPECT_EQ(u.AsString(), c.Text);
        EXPECT_EQ(static_cast<uint64_t>(u.AsLargeInt()), c.Value);
        EXPECT_EQ(u.AsFloat(), static_cast<double>(c.Value));
        Query.Next();
    }
    EXPECT_TRUE(Query.Eof());
}

// An unsigned 64-bit value above the signed range lands whole through every
// way a change reaches the server: its text as written, a quoted literal
// made a parameter, and a value bound as text. (A bound integer is signed
// 64-bit by its type, so none of them can carry it as signed bits.)
TEST_F(MySQLServer, UnsignedBigIntegersWriteWhole) {
    Run("CREATE TABLE uw (k INT PRIMARY KEY, u BIGINT UNSIGNED)");
    const std::string top = "18446744073709551615", above = "9223372036854775808";
    const auto bound = [&](int K, const std::string& V) {
        const std::string key = std::to_string(K);
        const TDBBoundValue values[] = {{true, 0, key}, {true, 0, V}};
        const TDBStatementText text = [](const void*) { return std::string("bound"); };
        ASSERT_TRUE(Query.ExecBound("INSERT INTO uw (k, u) VALUES (?, ?)", values, 2, text, nullptr));
    };
    // The server counts the prepared statements it runs: each write is seen
    // to take the way it stands for.
    TDBQuery status;
    status.Connection = &Conn;
    const auto executed = [&] {
        status.SQL().SetText("SHOW SESSION STATUS LIKE 'Com_stmt_execute'");
        status.Open();
        const int64_t n = status.Eof() ? -1 : status.FieldByName("Value").AsLargeInt();
        status.Close();
        return n;
    };
    const struct {
        int K;
        std::string Value;
        bool Prepared;
        std::function<void()> Write;
    } cases[] = {
        {1, top, false, [&] { Run("INSERT INTO uw (k, u) VALUES (1, " + top + ") /* as written */"); }},
        {2, above, false, [&] { Run("INSERT INTO uw (k, u) VALUES (2, " + above + ") /* as written */"); }},
        {3, top, true, [&] { Run("INSERT INTO uw (k, u) VALUES ('3', '" + top + "')"); }},
        {4, above, true, [&] { Run("INSERT INTO uw (k, u) VALUES ('4', '" + above + "')"); }},
        {5, top, true, [&] { bound(5, top); }},
        {6, above, true, [&] { bound(6, above); }},
        {7, top, true, [&] { Run("UPDATE uw SET u = '" + top + "' WHERE k = '7'"); }},
    };
    Run("INSERT INTO uw (k, u) VALUES (7, 0)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.K);
        const int64_t before = executed();
        ASSERT_GE(before, 0);
        c.Write();
        EXPECT_EQ(executed() - before, c.Prepared ? 1 : 0);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.K);
        Select("SELECT CAST(u AS CHAR) AS t FROM uw WHERE k = " + std::to_string(c.K));
        ASSERT_FALSE(Query.Eof());
        EXPECT_EQ(Query.FieldUTF8ByName("t"), c.Value);
        Query.Close();
    }
}

// Every kind of value a change writes lands as the same bytes whether the
// statement runs prepared or as written (a comment keeps it as written).
TEST_F(MySQLServer, PreparedChangesStoreWhatTheTextWould) {
    Run("CREATE TABLE p (n INT PRIMARY KEY, s VARCHAR(40), t TEXT, i INT, b BIGINT, d DOUBLE, m DECIMAL(10,2), "
        "dt DATETIME, da DATE, bl BLOB) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    std::string bytes;
    // Line breaks aside: the statement's text list makes each one CR LF.
    for (int c = 1; c < 256; ++c)
        if (c != '\n' && c != '\r') bytes += static_cast<char>(c);
    const TDBDetails mysql = GetDBDetails(dbtMySQL);
    const auto text = [&](const std::string& v) { return "'" + EscapeDBString(v, mysql, false) + "'"; };
    struct {
        const char* Column;
        std::string Literal;
    } cases[] = {
        {"s", "''"},
        {"s", "NULL"},
        {"s", text("plain")},
        {"s", text("Zo\xC3\xAB \xF0\x9F\x98\x80 \xE2\x82\xAC")},
        {"s", text("it's a \\ back\nslash")},
        {"s", "'50\\% a\\_b \\q \\t \\0 \\Z'"},
        {"t", text("line one\r\nline two")},
        {"i", "'42'"},
        {"i", "'-7'"},
        {"b", "'9000000000'"},
        {"d", "'2.5'"},
        {"m", "'12.50'"},
        {"dt", "'2013-11-21 10:20:30'"},
        {"da", "'2013-11-21'"},
        {"bl", text(bytes)},
        {"bl", "X'00FF10'"},
        {"bl", "''"},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const bool prepared : {true, false}) {
            ++n;
            const size_t kept = Conn.MySQL()->StatementCount();
            Run("INSERT INTO p (n, " + std::string(c.Column) + ") VALUES ('" + std::to_string(n) + "', " + c.Literal +
                ")" + (prepared ? "" : " /* as written */"));
            EXPECT_EQ(Query.AffectedRows(), 1);
            if (!prepared) {
                EXPECT_EQ(Conn.MySQL()->StatementCount(), kept) << c.Literal;
            }
        }
        const std::string col = c.Column;
        Select("SELECT " + col + " IS NULL AS z, CAST(HEX(" + col + ") AS CHAR(1024)) AS h FROM p WHERE n >= " +
               std::to_string(n - 1) + " ORDER BY n");
        ASSERT_FALSE(Query.Eof());
        const int64_t z = Query.FieldByName("z").AsLargeInt();
        const std::string h = Query.FieldUTF8ByName("h");
        Query.Next();
        ASSERT_FALSE(Query.Eof());
        EXPECT_EQ(Query.FieldByName("z").AsLargeInt(), z) << c.Column << " " << c.Literal;
        EXPECT_EQ(Query.FieldUTF8ByName("h"), h) << c.Column << " " << c.Literal;
        Query.Close();
    }
    // One kept statement per form: a text per column, and the NULL and
    // X'..' rows, whose literals stay in the statement.
    EXPECT_EQ(Conn.MySQL()->StatementCount(), 11u);
    Select("SELECT s = '' AS e, s IS NULL AS z FROM p WHERE n = 1");
    EXPECT_EQ(Query.FieldByName("e").AsInteger(), 1);
    EXPECT_EQ(Query.FieldByName("z").AsInteger(), 0);
    Query.Close();
    Select("SELECT CAST(HEX(bl) AS CHAR(1024)) AS h FROM p WHERE n = 29");
    std::string hex;
    for (unsigned char ch : bytes) {
        static const char* digits = "0123456789ABCDEF";
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
    }
    EXPECT_EQ(Query.FieldUTF8ByName("h"), hex);
}

// Statement forms the server reads in its own way leave the same rows and
// the same errors whether run prepared or as written, in either quoting mode.
TEST_F(MySQLServer, StatementFormsLeaveWhatTheTextWould) {
    TDBLogCapture log(0);
    struct {
        std::vector<std::string> Statements;   // {T} is the table
    } cases[] = {
        {{"INSERT INTO {T} (n, s) VALUES (1, 'it''s \\'q\\' \"d\" C:\\dir\\new')"}},
        {{"INSERT INTO {T} (n, s) VALUES (1, 'a' 'b')"}},
        {{"INSERT INTO {T} (n, s, bl) VALUES (1, _utf8mb4'x\\'y', 'z'), (2, N'n', x'41'), (3, 'w', X'4243')"}},
        {{"INSERT INTO {T} (n, s, bl) VALUES (1, 'v', b'01000001'), (2, 'AbC' COLLATE utf8mb4_bin, 'x')"}},
        {{"INSERT INTO {T} (n, s, bl) VALUES (1, '? :name', ';'), (2, 'a;b', '$1 @v')"}},
        {{"INSERT INTO {T} (n, s) VALUES (1, 'a')", "INSERT INTO {T} (n, s) VALUES (1, 'b') "
                                                   "ON DUPLICATE KEY UPDATE s = CONCAT(s, 'c', VALUES(s))"}},
        {{"INSERT INTO {T} (n, s) SELECT 5, 'x' FROM DUAL WHERE 'a' = 'A'"}},
        {{std::string("INSERT INTO {T} (n, s) VALUES (1, 'a\0b')", sizeof "INSERT INTO {T} (n, s) VALUES (1, 'a\0b')" - 1)}},
        {{"INSERT INTO {T} (n, s) VALUES (1, '\xFF\xFE')"}},
        {{"INSERT INTO {T} (n, bl) VALUES (1, '\x80\xFF\\0\\\\')"}},
        {{"INSERT INTO {T} (n, i, b) VALUES (1, 1, 9007199254740993)", "UPDATE {T} SET s = 'hit' WHERE i = '1e0'",
          "UPDATE {T} SET bl = 'big' WHERE b = '9007199254740992'"}},
        {{"INSERT INTO {T} (n, i) VALUES (1, 1)", "UPDATE {T} SET s = 'x' WHERE i = '1abc'"}},
        {{"INSERT INTO {T} (n, i) VALUES (1, 'abc')"}},
        {{"INSERT INTO {T} (n, i) VALUES (1, '')"}},
        {{"INSERT INTO {T} (n, s) VALUES (1, '0123456789012345678901234567890123456789x')"}},
        {{"INSERT INTO {T} (n, s) VALUES (1, 'a%b'), (2, 'a\\\\b')", "UPDATE {T} SET bl = 'hit' WHERE s LIKE 'a\\%b'",
          "UPDATE {T} SET i = 7 WHERE s LIKE 'a\\\\\\\\b'"}},
        {{"INSERT INTO {T} (n, s) VALUES (1, 'x'), (2, 'x')", "DELETE FROM {T} WHERE s = 'x' LIMIT '1'"}},
        {{"INSERT INTO {T} (n, dt) VALUES (1, '2013-11-21' + INTERVAL '1' DAY)"}},
    };
    // The connection is the suite's: its mode goes back for the tests after.
    Run("SET @kept_sql_mode = @@SESSION.sql_mode");
    struct TModeBack {
        std::function<void()> Back;
        ~TModeBack() { Back(); }
    } modeBack{[&] { Run("SET SESSION sql_mode = @kept_sql_mode"); }};
    for (const bool noEscapes : {false, true}) {
        if (noEscapes) Run("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
        for (const auto& c : cases) {
            std::string rows[2], errors[2];
            for (int asWritten = 0; asWritten < 2; ++asWritten) {
                const std::string table = asWritten ? "fw" : "fp";
                Run("DROP TABLE IF EXISTS " + table);
                Run("CREATE TABLE " + table + " (n INT PRIMARY KEY, s VARCHAR(40), i INT, b BIGINT, dt DATETIME, "
                    "bl BLOB) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
                for (const std::string& s : c.Statements) {
                    try {
                        Run(ReplaceString(s, "{T}", table, ReplaceAllFlag) + (asWritten ? " /* as written */" : ""));
                    } catch (const EDatabaseError& e) {
                        // A syntax error quotes the text, the marking comment too.
                        const std::string m = ReplaceString(e.what(), " /* as written */", "", ReplaceAllFlag);
                        errors[asWritten] += ReplaceString(m, table, "{T}", ReplaceAllFlag) + ";";
                    }
                }
                Select("SELECT CAST(GROUP_CONCAT(CONCAT_WS(',', n, IFNULL(HEX(s), 'N'), IFNULL(i, 'N'), "
                       "IFNULL(b, 'N'), IFNULL(dt, 'N'), IFNULL(HEX(bl), 'N')) ORDER BY n SEPARATOR '|') "
                       "AS CHAR(4000)) AS r FROM " + table);
                rows[asWritten] = Query.FieldUTF8ByName("r");
                Query.Close();
            }
            EXPECT_EQ(rows[0], rows[1]) << noEscapes << " " << c.Statements.back();
            EXPECT_EQ(errors[0], errors[1]) << noEscapes << " " << c.Statements.back();
        }
    }
}

// A query's fields are named as its text names them, also where a literal
// stands in a column's expression after another clause's WHERE, and a query
// run again after its table changed reads the table as it now is.
TEST_F(MySQLServer, AQueryReadsItsColumnsAsWrittenAndAsTheTableNowIs) {
    Run("CREATE TABLE a (n INT, s VARCHAR(20))");
    Run("INSERT INTO a VALUES (1, '2013-01-02 03:04:05'), (2, 'two')");
    // Each field's name and text, row after row.
    const auto rows = [&](const std::string& sql) {
        Select(sql);
        std::string all;
        for (; !Query.Eof(); Query.Next())
            for (int32_t f = 0; f < Query.Fields().Count(); ++f)
                all += Query.Fields()[f].FieldName() + "=" + Query.Fields()[f].AsString() + ";";
        Query.Close();
        return all;
    };
    struct {
        const char* SQL;
        const char* Rows;
    } named[] = {
        {"SELECT (SELECT COUNT(*) FROM a WHERE s = 'two') FROM a WHERE n = '1'",
         "(SELECT COUNT(*) FROM a WHERE s = 'two')=1;"},
        {"SELECT n, (SELECT MAX(n) FROM a WHERE s <> 'x') AS m, CONCAT(s, '!') FROM a WHERE n = '2'",
         "n=2;m=2;CONCAT(s, '!')=two!;"},
    };
    for (const auto& c : named)
        for (int run = 0; run < 2; ++run) EXPECT_EQ(rows(c.SQL), c.Rows) << c.SQL << " run " << run;

    const std::string all = "SELECT * FROM a WHERE s <> 'x' ORDER BY n";
    EXPECT_EQ(rows(all), "n=1;s=2013-01-02 03:04:05;n=2;s=two;");
    Run("ALTER TABLE a ADD COLUMN t VARCHAR(5) DEFAULT 'new'");
    EXPECT_EQ(rows(all), "n=1;s=2013-01-02 03:04:05;t=new;n=2;s=two;t=new;");
    Run("DELETE FROM a WHERE n = 2");
    Run("ALTER TABLE a DROP COLUMN t, MODIFY s DATETIME");
    Select(all);
    ASSERT_EQ(Query.Fields().Count(), 2);
    EXPECT_EQ(Query.FieldByName("s").AsVariant().Kind, TDBVariant::vtDateTime);
    Query.Close();
}

// A data set run again keeps its fields for the next result: each result
// still shows its own columns, by name and place, and an empty one no value
// of the result before it.
TEST_F(MySQLServer, EachResultShowsItsOwnFieldsAfterTheOneBefore) {
    Run("CREATE TABLE r (n INT, s VARCHAR(20), t VARCHAR(5))");
    Run("INSERT INTO r VALUES (1, 'one', 'a'), (2, 'two', NULL)");
    TMySQLDataset ds;
    ds.Database = Conn.MySQL();
    // Each field of the current row (or of none) as name=text, "null" for a
    // null; "|" after the last field when there is no row.
    const auto fields = [&ds](const std::string& sql) {
        ds.SQL().SetText(sql);
        ds.Open();
        std::string all;
        for (int32_t f = 0; f < ds.Fields().Count(); ++f) {
            const TField& field = ds.Fields()[f];
            all += field.FieldName() + "=" + (field.IsNull() ? std::string("null") : field.AsString()) + ";";
        }
        if (ds.Eof()) all += "|";
        ds.Close();
        return all;
    };
    const struct {
        const char* SQL;
        const char* Fields;
    } steps[] = {
        {"SELECT n, s, t FROM r WHERE n = 1", "n=1;s=one;t=a;"},
        {"SELECT n, s, t FROM r WHERE n = 9", "n=null;s=null;t=null;|"},
        {"SELECT n, s, t FROM r WHERE n = 2", "n=2;s=two;t=null;"},
        {"SELECT s, n FROM r WHERE n = 1", "s=one;n=1;"},
        {"SELECT n FROM r WHERE n = 9", "n=null;|"},
        {"SELECT n, s AS t, t AS s FROM r WHERE n = 1", "n=1;t=one;s=a;"},
        {"SELECT n, t, s FROM r WHERE n = 9", "n=null;t=null;s=null;|"},
        {"SELECT n, s, t, n AS m FROM r WHERE n = 2", "n=2;s=two;t=null;m=2;"},
    };
    for (const auto& step : steps) EXPECT_EQ(fields(step.SQL), step.Fields) << step.SQL;
}

// Close keeps a result's fields for the next one, but not what they held:
// a pooled query lies idle after Close, and a text value of megabytes would
// stay with it (an empty value moved into a text keeps its old room).
TEST_F(MySQLServer, AClosedResultGivesBackTheRoomOfItsValues) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t valueSize = 8 << 20;
    Run("CREATE TABLE big (v MEDIUMTEXT)");
    Run("INSERT INTO big SELECT REPEAT('x', " + std::to_string(valueSize) + ")");
    TMySQLDataset ds;
    ds.Database = Conn.MySQL();
    // The same column each time, so that its field is kept and taken again.
    ds.SQL().SetText("SELECT v FROM big");
    for (int run = 0; run < 2; ++run) {
        ds.Open();
        ASSERT_EQ(ds.Fields().Count(), 1);
        ASSERT_EQ(ds.Fields()[0].AsString().size(), valueSize);
        const size_t open = __sanitizer_get_current_allocated_bytes();
        ds.Close();
        const size_t closed = __sanitizer_get_current_allocated_bytes();
        // The client's copy of the result and the field's value both go.
        EXPECT_GT(open - std::min(open, closed), valueSize + valueSize / 2) << "run " << run;
    }
#else
    GTEST_SKIP() << "needs the address sanitizer's count of allocated bytes";
#endif
}

// A prepared change reports the server's error number and text as the
// text would, and a failed one is prepared afresh.
TEST_F(MySQLServer, PreparedChangesFailWithTheServersNumbersAndTexts) {
    TDBLogCapture log(0);
    Run("CREATE TABLE k (id VARCHAR(10) PRIMARY KEY, v VARCHAR(10)) ENGINE=InnoDB");
    Run("INSERT INTO k VALUES ('a', 'x')");
    ASSERT_EQ(Conn.MySQL()->StatementCount(), 1u);
    std::string messages[2];
    int32_t numbers[2] = {0, 0};
    for (int prepared = 0; prepared < 2; ++prepared) {
        try {
            Run("INSERT INTO k VALUES ('a', 'y')" + std::string(prepared ? "" : " /* as written */"));
            ADD_FAILURE();
        } catch (const EDatabaseError& e) {
            messages[prepared] = e.what();
            numbers[prepared] = Conn.MySQL()->ErrNo();
        }
    }
    EXPECT_EQ(messages[1], messages[0]);
    EXPECT_EQ(messages[1].rfind("Error executing query: Duplicate entry 'a'", 0), 0u) << messages[1];
    EXPECT_EQ(numbers[0], 1062);
    EXPECT_EQ(numbers[1], 1062);
    Run("INSERT INTO k VALUES ('b', 'y')");
    EXPECT_EQ(Query.AffectedRows(), 1);
    EXPECT_EQ(Conn.MySQL()->ErrNo(), 0);

    // A lock held elsewhere: the wait's end reads 1205, and the connection
    // is not taken for lost.
    TDBConnection other("", dbtDefault);
    other.SetConnectionString(Db.ConnectionString());
    other.Open(true);
    TDBQuery holder;
    holder.Connection = &other;
    ASSERT_TRUE(holder.BeginTransaction());
    Run(holder, "UPDATE k SET v = 'held' WHERE id = 'a'");
    Run("SET SESSION innodb_lock_wait_timeout = 1");
    const uint64_t id = Conn.MySQL()->ThreadId();
    try {
        Run("UPDATE k SET v = 'mine' WHERE id = 'a'");
        ADD_FAILURE();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("Lock wait timeout exceeded"), std::string::npos) << e.what();
        EXPECT_EQ(Conn.MySQL()->ErrNo(), 1205);
    }
    EXPECT_EQ(Conn.MySQL()->ThreadId(), id);
    ASSERT_TRUE(holder.Commit());
    Run("UPDATE k SET v = 'mine' WHERE id = 'a'");
    Select("SELECT v FROM k WHERE id = 'a'");
    EXPECT_EQ(Query.FieldUTF8ByName("v"), "mine");
}

// A deadlock met by prepared changes reads as one (ErrNo 1), so the
// transaction is retried as with texts.
TEST_F(MySQLServer, APreparedChangeReportsADeadlock) {
    TDBLogCapture log(0);
    Run("CREATE TABLE acc (id VARCHAR(4) PRIMARY KEY, v VARCHAR(8)) ENGINE=InnoDB");
    Run("INSERT INTO acc VALUES ('a', ''), ('b', '')");
    TDBConnection other("", dbtDefault);
    other.SetConnectionString(Db.ConnectionString());
    other.Open(true);
    TDBQuery second;
    second.Connection = &other;
    // Each side keeps a prepared statement of another form: the victim's
    // failed UPDATE drops its own, and either side may be the victim.
    Run(second, "DELETE FROM acc WHERE id = 'zz'");
    ASSERT_TRUE(Query.BeginTransaction());
    Run("UPDATE acc SET v = 'one' WHERE id = 'a'");
    ASSERT_TRUE(second.BeginTransaction());
    Run(second, "UPDATE acc SET v = 'two' WHERE id = 'b'");
    auto firstSide = std::async(std::launch::async, [&] {
        try {
            Run("UPDATE acc SET v = 'one' WHERE id = 'b'");
            return std::string();
        } catch (const EDatabaseError& e) {
            return std::string(e.what());
        }
    });
    std::string secondError;
    try {
        Run(second, "UPDATE acc SET v = 'two' WHERE id = 'a'");
    } catch (const EDatabaseError& e) {
        secondError = e.what();
    }
    if (secondError.empty()) {
        ASSERT_TRUE(second.Commit());
    }
    const std::string firstError = firstSide.get();
    ASSERT_NE(firstError.empty(), secondError.empty()) << firstError << " / " << secondError;
    TDBQuery& victim = firstError.empty() ? second : Query;
    EXPECT_NE((firstError + secondError).find("Deadlock"), std::string::npos);
    EXPECT_EQ(victim.Connection->ErrNo(), 1);
    EXPECT_GT(victim.Connection->MySQL()->StatementCount(), 0u);
    if (!firstError.empty()) {
        Query.Rollback();
    } else {
        ASSERT_TRUE(Query.Commit());
        second.Rollback();
    }
}

// A connection the server killed takes its prepared statements with it: the
// reopened one prepares its own.
TEST_F(MySQLServer, APreparedStatementIsNotReusedAfterTheServerKilledItsConnection) {
    TDBLogCapture log(0);
    Run("CREATE TABLE t (v VARCHAR(10))");
    Run("INSERT INTO t VALUES ('one')");
    ASSERT_EQ(Conn.MySQL()->StatementCount(), 1u);
    uint64_t before = Conn.MySQL()->ThreadId();
    Db.Admin("KILL CONNECTION " + std::to_string(before));
    // The change may have reached the server: it is reported, not repeated.
    EXPECT_THROW(Run("INSERT INTO t VALUES ('two')"), EDatabaseError);
    EXPECT_NE(Conn.MySQL()->ThreadId(), before);
    Run("INSERT INTO t VALUES ('three')");
    EXPECT_EQ(Query.AffectedRows(), 1);

    // Killed and reopened by hand before the statement's next run.
    before = Conn.MySQL()->ThreadId();
    Db.Admin("KILL CONNECTION " + std::to_string(before));
    Conn.Close();
    Conn.Open(true);
    Run("INSERT INTO t VALUES ('four')");
    EXPECT_EQ(Query.AffectedRows(), 1);
    Select("SELECT GROUP_CONCAT(v ORDER BY v) AS s FROM t");
    EXPECT_EQ(Query.FieldUTF8ByName("s"), "four,one,three");
}

TEST_F(MySQLServer, FourByteCharactersRoundTripWhole) {
    Run("CREATE TABLE u (s VARCHAR(20)) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    const std::string text = "Zo\xC3\xAB \xF0\x9F\x98\x80 \xE2\x82\xAC";  // 2-, 4- and 3-byte forms
    Run("INSERT INTO u VALUES ('" + text + "')");
    Select("SELECT s, CHAR_LENGTH(s) AS n FROM u");
    ASSERT_FALSE(Query.Eof());
    EXPECT_EQ(Query.FieldUTF8ByName("s"), text);
    EXPECT_EQ(Query.FieldByName("n").AsInteger(), 7);
}

TEST_F(MySQLServer, WalkingForwardNeedsNoSeek) {
    Run("CREATE TABLE n (v INT)");
    Run("INSERT INTO n VALUES (1), (2), (3), (4)");
    TMySQLDataset ds;
    ds.Database = Conn.MySQL();
    ds.SQL().SetText("SELECT v FROM n ORDER BY v");
    ds.Open();
    EXPECT_EQ(ds.RecordCount(), 4);
    int64_t sum = 0;
    for (; !ds.Eof(); ds.Next()) sum += ds.Fields()[0].AsLargeInt();
    EXPECT_EQ(sum, 10);
    EXPECT_EQ(ds.SeekCount(), 0);
    ds.Prior();
    EXPECT_EQ(ds.RecNo(), 3);
    EXPECT_EQ(ds.SeekCount(), 1);
    ds.SetRecNo(1);
    EXPECT_EQ(ds.Fields()[0].AsLargeInt(), 1);
    ds.SetRecNo(9);
    EXPECT_EQ(ds.RecNo(), 1);
    ds.MoveBy(2);
    EXPECT_EQ(ds.Fields()[0].AsLargeInt(), 3);
}

TEST_F(MySQLServer, ServerErrorsCarryTheClientMessage) {
    try {
        Run("SELEC 1");
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error executing query: You have an error in your SQL syntax", 0), 0u)
            << e.what();
    }
    const testing::TDBServers& s = testing::DBServers();
    struct {
        std::string Text;
        const char* Start;
    } cases[] = {
        {Db.Name() + ";" + s.User + ";wrong;" + s.MariaDBSocket + ";3;2", "Server connect failed: Access denied"},
        {"nosuchdb;" + s.User + ";" + s.Password + ";" + s.MariaDBSocket + ";3;2", "failed to select database: "},
        {Db.Name() + ";" + s.User + ";" + s.Password + ";/nonexistent/m.sock;3;2", "Server connect failed: "},
    };
    for (const auto& c : cases) {
        TDBConnection conn("", dbtDefault);
        conn.SetConnectionString(c.Text);
        try {
            conn.Open(true);
            FAIL() << c.Text;
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.Start, 0), 0u) << e.what();
        }
        EXPECT_FALSE(conn.GetConnected());
    }
}

TEST_F(MySQLServer, StoredPasswordsConnectAndNoLogShowsThem) {
    const testing::TDBServers& s = testing::DBServers();
    TDBLogCapture log(3);
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString(Db.Name() + ";" + s.User + ";" + CryptDBPassword(s.Password, true) + ";" +
                             s.MariaDBSocket + ";0;2");
    conn.Open(true);
    EXPECT_TRUE(conn.GetConnected());
    EXPECT_EQ(conn.DBType, dbtMySQL);
    conn.Close();
    EXPECT_TRUE(TDBLogCapture::DatabaseHas("Mysql Internal Connect ("));
    EXPECT_TRUE(TDBLogCapture::DatabaseHas("Mysql Internal Disconnect ("));
    EXPECT_EQ(TDBLogCapture::All().find(s.Password), std::string::npos) << TDBLogCapture::All();
}

// A lost connection is reopened; a statement that changes nothing runs
// again, a change reaches the caller as an error (the server may have
// applied it) and is not repeated.
TEST_F(MySQLServer, ALostConnectionIsReopenedAndOnlyAReadRunAgain) {
    TDBLogCapture log(0);
    Run("CREATE TABLE t (v INT)");
    uint64_t before = Conn.MySQL()->ThreadId();
    ASSERT_NE(before, 0u);
    Db.Admin("KILL CONNECTION " + std::to_string(before));
    EXPECT_THROW(Run("INSERT INTO t VALUES (1)"), EDatabaseError);
    EXPECT_NE(Conn.MySQL()->ThreadId(), before);
    before = Conn.MySQL()->ThreadId();
    Db.Admin("KILL CONNECTION " + std::to_string(before));
    Select("SELECT count(*) AS n FROM t");
    EXPECT_NE(Conn.MySQL()->ThreadId(), before);
    EXPECT_EQ(Query.FieldByName("n").AsInteger(), 0);
    Query.Close();
    Run("INSERT INTO t VALUES (1)");
    EXPECT_EQ(Query.AffectedRows(), 1);

    // A syntax error is not a lost connection: no second run.
    const uint64_t id = Conn.MySQL()->ThreadId();
    EXPECT_THROW(Run("INSERT INTO t VALUE (2"), EDatabaseError);
    EXPECT_EQ(Conn.MySQL()->ThreadId(), id);
}

// Inside a transaction the server has rolled back what the lost connection
// held: running on over a new one would commit half a transaction.
TEST_F(MySQLServer, ALostConnectionInsideATransactionFailsItAndCommitReportsIt) {
    TDBLogCapture log(0);
    Run("CREATE TABLE t (v INT) ENGINE=InnoDB");
    for (bool LoseBeforeCommit : {false, true}) {
        Run("DELETE FROM t");
        ASSERT_TRUE(Query.BeginTransaction());
        Run("INSERT INTO t VALUES (1)");
        Db.Admin("KILL CONNECTION " + std::to_string(Conn.MySQL()->ThreadId()));
        if (!LoseBeforeCommit) {
            EXPECT_THROW(Run("INSERT INTO t VALUES (2)"), EDatabaseError);
        }
        EXPECT_FALSE(Query.Commit()) << LoseBeforeCommit;
        Query.Rollback();
        // The query works again outside the transaction.
        Select("SELECT count(*) AS n FROM t");
        EXPECT_EQ(Query.FieldByName("n").AsInteger(), 0) << LoseBeforeCommit;
        Query.Close();
    }
}

TEST_F(MySQLServer, FailoverReachesTheBackupServer) {
    TDBLogCapture log(0);
    const testing::TDBServers& s = testing::DBServers();
    TDBConnection conn("", dbtDefault);
    conn.SetConnectionString(Db.Name() + ";" + s.User + ";" + s.Password + ";/nonexistent/m.sock;3;2|" + Db.Name() +
                             "|" + s.User + "|" + s.Password + "|" + s.MariaDBSocket + "|3|2");
    conn.Open(true);
    EXPECT_TRUE(conn.UsingBackup());
    EXPECT_TRUE(TDBLogCapture::ErrorHas("Primary DB connection failed, trying the backup connection."));
    TDBQuery q;
    q.Connection = &conn;
    q.SQL().SetText("SELECT DATABASE() AS d");
    q.Open();
    EXPECT_EQ(q.FieldUTF8ByName("d"), Db.Name());
}

TEST_F(MySQLServer, TransactionsRunAsStatements) {
    Run("CREATE TABLE t (v INT) ENGINE=InnoDB");
    EXPECT_TRUE(Query.BeginTransaction());
    EXPECT_EQ(Query.SQL().Text(), "START TRANSACTION\r\n");
    Run("INSERT INTO t VALUES (1)");
    Query.Rollback();
    EXPECT_TRUE(Query.BeginTransaction());
    Run("INSERT INTO t VALUES (2)");
    EXPECT_TRUE(Query.Commit());
    Select("SELECT GROUP_CONCAT(v) AS s FROM t");
    EXPECT_EQ(Query.FieldUTF8ByName("s"), "2");
}

// Two transactions lock two rows in opposite orders; the server picks one as
// the deadlock's victim, whose connection then answers ErrNo 1 and whose
// whole transaction is run again.
TEST_F(MySQLServer, ADeadlockIsReportedAndTheTransactionRetried) {
    TDBLogCapture log(0);
    Run("CREATE TABLE acc (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
    Run("INSERT INTO acc VALUES (1, 0), (2, 0)");
    TDBConnection other("", dbtDefault);
    other.SetConnectionString(Db.ConnectionString());
    other.Open(true);
    TDBQuery second;
    second.Connection = &other;

    ASSERT_TRUE(Query.BeginTransaction());
    Run("UPDATE acc SET v = v + 1 WHERE id = 1");
    ASSERT_TRUE(second.BeginTransaction());
    Run(second, "UPDATE acc SET v = v + 10 WHERE id = 2");

    // Each side's second update: the first one waits for the other's lock.
    auto firstSide = std::async(std::launch::async, [&] {
        try {
            Run("UPDATE acc SET v = v + 1 WHERE id = 2");
            return std::string();
        } catch (const EDatabaseError& e) {
            return std::string(e.what());
        }
    });
    std::string secondError;
    try {
        Run(second, "UPDATE acc SET v = v + 10 WHERE id = 1");
    } catch (const EDatabaseError& e) {
        secondError = e.what();
    }
    // The server rolls the victim's transaction back, which lets the other
    // side's waiting update through.
    if (secondError.empty()) {
        ASSERT_TRUE(second.Commit());
    }
    const std::string firstError = firstSide.get();
    ASSERT_NE(firstError.empty(), secondError.empty()) << firstError << " / " << secondError;
    const bool victimIsFirst = !firstError.empty();
    TDBQuery& victim = victimIsFirst ? Query : second;
    TDBQuery& winner = victimIsFirst ? second : Query;
    EXPECT_NE((firstError + secondError).find("Deadlock"), std::string::npos);
    EXPECT_EQ(victim.Connection->ErrNo(), 1);
    EXPECT_EQ(winner.Connection->ErrNo(), -1);
    if (!victimIsFirst) {
        ASSERT_TRUE(Query.Commit());
    }
    victim.Rollback();

    // The retry of the victim's whole transaction succeeds now.
    ASSERT_TRUE(victim.BeginTransaction());
    Run(victim, victimIsFirst ? "UPDATE acc SET v = v + 1 WHERE id = 1" : "UPDATE acc SET v = v + 10 WHERE id = 2");
    Run(victim, victimIsFirst ? "UPDATE acc SET v = v + 1 WHERE id = 2" : "UPDATE acc SET v = v + 10 WHERE id = 1");
    ASSERT_TRUE(victim.Commit());
    Select("SELECT v FROM acc ORDER BY id");
    EXPECT_EQ(Query.FieldByName("v").AsInteger(), 11);
    Query.Next();
    EXPECT_EQ(Query.FieldByName("v").AsInteger(), 11);
}

} // namespace
} // namespace corvane
