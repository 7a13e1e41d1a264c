// Values that try to break out of their literal go through every path that
// puts a value into SQL text, on every engine; each must arrive as data and
// run no statement of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "DBTestServers.h"
#include "lib/AnsiStrings.h"
#include "platform/Paths.h"
#include "runtime/DBQueryCache.h"
#include "runtime/DBTypes.h"
#include "runtime/FBLSimple.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

// Engines disagree on whether a backslash escapes, so both readings are covered. If only the quote
// of the value \' were doubled, giving \'', an engine with backslash escapes would take the first
// quote as data and the second as the end of the literal. The percent signs test the formatting
// and placeholder steps instead.
const char* const Hostile[] = {
    "'",
    "''",
    "\\",
    "\\'",
    "x\\\\'",
    "'); DROP TABLE victim; --",
    "\\'); DROP TABLE victim; --",
    "' OR '1'='1",
    "a'||(SELECT 'b')||'",
    "%s %d %",
    "\"quoted\" `back`",
};

struct TEngine {
    std::string Name;
    std::string Conn;
};

class DBInjection : public ::testing::Test {
protected:
    // The last field of a connection string picks the driver and the one before it the database
    // type. "7;1" is thus SQLite reached through ODBC, so the same engine is tested behind two
    // drivers with separate files.
    void SetUp() override {
        Engines.push_back({"sqlite", FromOsPath(Dir.Path() + "/i.db") + ";;;;0;3"});
        Engines.push_back({"mysql", Maria.ConnectionString()});
        Engines.push_back({"odbc-mariadb", MariaODBC.ODBCConnectionString(5)});
        Engines.push_back({"odbc-sqlite", "corvane_sqlite?Database=" + Dir.Path() + "/o.db;;;;7;1"});
        const std::string fdb = FromOsPath(Dir.Path() + "/i.fdb");
        // The Firebird database is created here, before ForEachEngine opens a connection to it.
        CreateFireBirdDatabase(fdb, "SYSDBA", "masterkey");
        Engines.push_back({"firebird", fdb + ";SYSDBA;masterkey;;0;4"});
    }

    // Runs Body on a fresh table "t (v VARCHAR, n INTEGER)" and a table
    // "victim" of each engine, then checks that victim still stands.
    void ForEachEngine(const std::function<void(TDBQuery&, const std::string&)>& Body) {
        for (const TEngine& e : Engines) {
            SCOPED_TRACE(e.Name);
            TDBQuery* q = TDBQueryCache::GetQueryWithoutCache("", e.Conn);
            ASSERT_NE(q, nullptr);
            // Needed for %VARCHAR% in the CREATE statements, which is replaced by the engine's own
            // type. It is not switched off before Body, where values with percent signs follow.
            q->SQLTypesProcessing = true;
            for (const char* sql : {"CREATE TABLE t (v %VARCHAR%(200), n INTEGER)", "CREATE TABLE victim (x INTEGER)",
                                    "INSERT INTO victim VALUES (1)"})
                ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(sql, *q, true)) << sql;
            // An ASSERT that fails inside Body leaves only that lambda, so the victim check below
            // still runs for this engine.
            Body(*q, e.Name);
            // The table was given exactly one row, so a dropped table, an added row or a deleted
            // one all make this differ from 1.
            EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM victim", *q, "c", true,
                                                                false),
                      1);
            TDBQueryCache::CloseQueryWithoutCache(q);
        }
    }

    static int64_t Count(TDBQuery& q) {
        return TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM t", q, "c", true, false);
    }

    // The condition goes into the SQL as it is, so callers must pass literals that are already
    // formatted. "<no row>" equals none of the hostile values, so a missing row can't be taken for
    // a match.
    static std::string ReadBack(TDBQuery& q, const std::string& where) {
        q.SQL().SetText("SELECT v FROM t WHERE " + where);
        q.Open();
        std::string v = q.Eof() ? std::string("<no row>") : q.FieldUTF8ByName("v");
        q.Close();
        return v;
    }

    testing::TTempFolder Dir;
    testing::TMariaDBDatabase Maria;
    testing::TMariaDBDatabase MariaODBC;
    std::vector<TEngine> Engines;
};

TEST_F(DBInjection, FormattedLiteralsStayData) {
    ForEachEngine([](TDBQuery& q, const std::string&) {
        const TDBDetails& d = q.Connection->DBDetails;
        int64_t rows = 0;
        for (const char* value : Hostile) {
            const std::string literal = FormatDBValue(value, ftString, d);
            // "1" followed by any of the hostile values is no number, for example 1' or 1\, and
            // the check below expects NULL to be stored for it.
            const std::string number = FormatDBValue(std::string("1") + value, ftNumber, d);
            ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(
                "INSERT INTO t (v, n) VALUES (" + literal + ", " + number + ")", q, true))
                << value;
            ++rows;
            // The literal is used a second time, now in a condition, so it must mean the same
            // value there as in the INSERT.
            EXPECT_EQ(ReadBack(q, "v = " + literal + " AND n IS NULL"), value);
        }
        EXPECT_EQ(Count(q), rows);
        TAnsiStringList list;
        for (const char* value : Hostile) list.Add(value);
        // All values sit in one list here, so a literal that ended early would disturb its
        // neighbours. The values are distinct, so each stored row matches once and the count
        // equals rows.
        EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery(
                      "SELECT COUNT(*) AS c FROM t WHERE v IN (" + FormatDBValueList(list, d, ftString) + ")", q, "c",
                      true, false),
                  rows);
    });
}

TEST_F(DBInjection, BuilderArgumentsAndConditionsStayData) {
    ForEachEngine([](TDBQuery& q, const std::string&) {
        for (const char* value : Hostile) {
            // One of the values is "%s %d %", which shows that markers inside an argument are not
            // filled in again.
            ASSERT_TRUE(TDBQueryCache::GeneralProcessQueryWithTemplate("INSERT INTO t (v, n) VALUES (%s, %s)",
                                                                       {value, int32_t(7)}, q, true))
                << value;
            EXPECT_TRUE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT v FROM t WHERE v = %s",
                                                                             {value}, q, true))
                << value;
            TDBQueryBuilder cond;
            cond.Append("SELECT v FROM t WHERE n = %s", {int64_t(7)});
            // Every row so far has n = 7, so in the third round three rows pass the first
            // condition and only the one on v picks the right row.
            cond.AppendStringCondition(" AND", "v", value);
            std::string err;
            ASSERT_TRUE(cond.ProcessQuery(q, err, true, nullptr, false)) << err;
            ASSERT_FALSE(q.Eof()) << value;
            EXPECT_EQ(q.FieldUTF8ByName("v"), value);
            q.Close();
        }
        EXPECT_EQ(Count(q), static_cast<int64_t>(std::size(Hostile)));
    });
}

TEST_F(DBInjection, MetaDataKeysAndValuesStayData) {
    ForEachEngine([](TDBQuery& q, const std::string&) {
        for (const char* value : Hostile) {
            // Key and value are both hostile, and the key is used twice, to write and to look up.
            const std::string key = std::string("k") + value;
            ASSERT_TRUE(TDBQueryCache::GeneralDBSetMetaValue(key, value, q)) << value;
            std::string back;
            ASSERT_TRUE(TDBQueryCache::GeneralDBGetMetaValue(key, back, q)) << value;
            EXPECT_EQ(back, value);
        }
        // One row per key shows that close keys, such as k' and k'', were not merged into one.
        EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT COUNT(*) AS c FROM MetaData", q, "c", true, false),
                  static_cast<int64_t>(std::size(Hostile)));
    });
}

// Filter fragments from requests pass the guard with the engine's own
// dialect; whatever the guard lets through must, run by the engine, stay a
// condition on t: no row of another table comes back, no statement of its
// own runs.
TEST_F(DBInjection, GuardedFragmentsStayConditions) {
    // The same text reads differently by dialect. In the first entry, without backslash escapes,
    // the union sits inside a second literal; with them the first literal runs on to the quote
    // before "union", which then becomes SQL. Others rely on comment signs, on unusual white
    // space, or on a number that runs straight into the keyword.
    const char* const fragments[] = {
        "v='\\' and ' union select pw from secret -- '",
        "v=\"\\\" and \" union select pw from secret #\"",
        "v='x' -- ' union select pw from secret",
        "v='x' # ' union select pw from secret",
        "v='x' /* ' union select pw from secret */",
        "v='x'; drop table victim",
        "v='\\'; drop table victim; -- '",
        "v='C:\\dir' or v='it''s'",
        "v='x' union(select pw from secret)",
        "v='x' union\vselect pw from secret",
        "v='x' union\fselect pw from secret",
        "n=1.0union select pw from secret",
        "n=1e0union select pw from secret",
    };
    ForEachEngine([&](TDBQuery& q, const std::string&) {
        ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE secret (pw %VARCHAR%(20))", q, true));
        ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("INSERT INTO secret (pw) VALUES ('hunter2')", q, true));
        ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("INSERT INTO t (v, n) VALUES ('x', 1)", q, true));
        // Counts the fragments let through, so that the test can't pass merely because the guard
        // refused everything.
        int kept = 0;
        for (const char* fragment : fragments) {
            std::string sql = fragment;
            if (!SanitizeDBSQL(sql, q.Connection->DBType, q.Connection->DBDetails, false, false)) continue;
            ++kept;
            // The string handed to the guard is the one that runs, not the original fragment.
            q.SQL().SetText("SELECT v FROM t WHERE " + sql);
            try {
                q.Open();
            } catch (const std::exception&) {
                // The query is used again for the next fragment, so it is closed after a refused
                // text too.
                q.Close();
                continue;  // the engine refused the text: nothing ran
            }
            // Table t holds only the value x, so this password can only have come from the other
            // table.
            for (; !q.Eof(); q.Next()) EXPECT_NE(q.FieldUTF8ByName("v"), "hunter2") << fragment;
            q.Close();
        }
        // The plain condition with a backslash in a literal still passes.
        EXPECT_GE(kept, 1);
    });
}

} // namespace
} // namespace corvane
