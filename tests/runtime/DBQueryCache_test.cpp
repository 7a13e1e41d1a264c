/*
 * Exercises the query pool, the one-call helpers and the query builder, first on SQLite files in a
 * temporary folder and then, for bound statements, on both SQLite and MariaDB. Pool tests take
 * queries, give them back and check the counts, the reuse and what state survives. The bound tests
 * run the same builder on two connections, one free to bind its arguments and one forced to send
 * text, and require the same rows, errors and affected data from both. Several of them put a
 * marker in the query's SQL list beforehand, since only a text run overwrites it.
 */
#include "runtime/DBQueryCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "DBLogCapture.h"
#include "DBTestServers.h"
#include "platform/Paths.h"
#include "runtime/MySQLDB.h"
#include "runtime/SQLiteDB.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::TDBLogCapture;

class DBQueryCacheTest : public ::testing::Test {
protected:
    // Each file name stands for a database of its own, and the same name gives the same string
    // every time. The pool tests depend on that, because a query is reused as it is only for an
    // equal connection string.
    std::string Conn(const std::string& file = "pool.db") const {
        return FromOsPath(Dir.Path() + "/" + file) + ";;;;0;3";
    }
    testing::TTempFolder Dir;
    // Initialised from Dir, so it has to stay declared after it: members are built in the order of
    // their declaration.
    std::string Base = FromOsPath(Dir.Path() + "/");
};

TEST_F(DBQueryCacheTest, CapacityBoundsWhatReturnsToThePool) {
    // A capacity of zero or less is replaced by the default of 30 instead of making a pool that
    // keeps nothing.
    EXPECT_EQ(TDBQueryCache(0, Base).Capacity(), 30);
    EXPECT_EQ(TDBQueryCache(-3, Base).Capacity(), 30);

    TDBQueryCache pool(2, Base);
    TDBQuery* q[3];
    for (auto& one : q) {
        one = pool.GetQuery(Conn());
        ASSERT_NE(one, nullptr);
        EXPECT_TRUE(one->Connection->GetConnected());
    }
    EXPECT_NE(q[0], q[1]);
    // Three queries are out, yet only the two that have a place in the pool are counted. The third
    // was handed out all the same: capacity limits what is kept, not what can be taken.
    EXPECT_EQ(pool.UsedCount(), 2);
    TDBQuery* first = q[0];
    // The loop goes by reference because CloseQuery may change the caller's variable: it becomes
    // null for the query that was freed and keeps its address for the two that went back.
    for (auto& one : q) pool.CloseQuery(one);
    EXPECT_EQ(pool.AvailableCount(), 2);
    EXPECT_EQ(pool.UsedCount(), 0);
    EXPECT_EQ(q[0], first);       // given back, the variable keeps its value
    EXPECT_EQ(q[2], nullptr);     // beyond capacity: freed

    // The query given back first is handed out first, reused as it is.
    TDBQuery* again = pool.GetQuery(Conn());
    EXPECT_EQ(again, first);
    pool.CloseQuery(again);
    // Another connection string rebuilds it.
    TDBQuery* other = pool.GetQuery(Conn("other.db"));
    ASSERT_NE(other, nullptr);
    // The pooled object had a connection to pool.db. Asked for another database, the pool must not
    // hand that connection out, so the string of the new one is compared.
    EXPECT_EQ(other->Connection->PrimaryConnectionString(), Conn("other.db"));
    pool.CloseQuery(other);
    pool.CloseConnections();
    EXPECT_EQ(pool.AvailableCount(), 0);
}

// A query given back inside a transaction does not hand it on: the next
// taker starts outside it, and the rows of the first holder are gone.
TEST_F(DBQueryCacheTest, AQueryGivenBackInATransactionComesBackWithoutIt) {
    TDBQueryCache pool(2, Base);
    TDBQuery* q = pool.GetQuery(Conn());
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE t (v INTEGER)", *q, true));
    ASSERT_TRUE(q->BeginTransaction());
    // Left uncommitted on purpose: giving the query back must undo this row, not store it.
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("INSERT INTO t VALUES (1)", *q, true));
    TDBQuery* first = q;
    pool.CloseQuery(q);
    TDBQuery* next = pool.GetQuery(Conn());
    ASSERT_EQ(next, first);
    EXPECT_FALSE(next->InTransaction);
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("INSERT INTO t VALUES (2)", *next, true));
    // A separate connection sees only committed rows, so it also shows that the second insert was
    // not left in an open transaction.
    TDBQuery* reader = TDBQueryCache::GetQueryWithoutCache(Base, Conn());
    ASSERT_NE(reader, nullptr);
    // The sum tells the outcomes apart: 2 means that the first row was undone and the second
    // stored, 3 would mean that the first had been committed, and 0 that neither was visible.
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT SUM(v) AS s FROM t", *reader, "s", true, false), 2);
    TDBQueryCache::CloseQueryWithoutCache(reader);
    pool.CloseQuery(next);
    pool.CloseConnections();
}

TEST_F(DBQueryCacheTest, UnreachableDatabasesGiveNoQuery) {
    // Level 0 is enough here, since the error lines are captured at that level as well.
    TDBLogCapture log(0);
    TDBQueryCache pool(2, Base);
    // An empty connection string gives null without an error line, unlike the unreachable file
    // below, which is logged.
    EXPECT_EQ(pool.GetQuery(""), nullptr);
    EXPECT_TRUE(TDBLogCapture::ErrorLines().empty());
    EXPECT_EQ(pool.GetQuery("/proc/none/x.db;;;;0;3"), nullptr);
    EXPECT_FALSE(TDBLogCapture::ErrorLines().empty());
    EXPECT_EQ(pool.GetQuery("x;;;;0;9"), nullptr);
    // The failed attempts must not keep places in the pool, or a database that stays away would
    // use them all up.
    EXPECT_EQ(pool.UsedCount(), 0);
    EXPECT_EQ(TDBQueryCache::GetQueryWithoutCache(Base, "/proc/none/x.db;;;;0;3"), nullptr);
    // For the string ending in 9 the uncached call throws where the pool returned null above, so
    // callers of the two must handle that failure differently.
    EXPECT_THROW(TDBQueryCache::GetQueryWithoutCache(Base, "x;;;;0;9"), EDatabaseError);
}

TEST_F(DBQueryCacheTest, ABackupInUseForFiveMinutesIsRebuiltOnThePrimary) {
    TDBLogCapture log(0);
    TDBQueryCache pool(2, Base);
    // Make the primary unusable for the first open: its folder is a file.
    testing::TTempFolder block;
    // A regular file stands where the folder should be, so opening the primary fails each time.
    // The bar separates it from the backup that is tried next.
    const std::string blocked = FromOsPath(block.AddFile("file") + "/primary.db") + ";;;;0;3";
    const std::string failing = blocked + "|" + Conn("backup.db");
    TDBQuery* q = pool.GetQuery(failing);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->Connection->UsingBackup());
    // Times are counted in days of 86400 seconds, so this sets the opening 301 seconds back, one
    // second past the five-minute limit, without making the test wait.
    q->Connection->OpenTime = Now() - 301.0 / 86400;
    pool.CloseQuery(q);
    TDBQuery* again = pool.GetQuery(failing);
    ASSERT_NE(again, nullptr);
    // Rebuilt: the new connection tried the primary first (and failed over again).
    EXPECT_GT(again->Connection->OpenTime, Now() - 60.0 / 86400);
    // One line for each opening in which the primary failed: the first, and the rebuild. A reused
    // connection would have left a single line.
    EXPECT_EQ(TDBLogCapture::ErrorLines().size(), 2u);
    pool.CloseQuery(again);
}

TEST_F(DBQueryCacheTest, OneCallOperations) {
    TDBLogCapture log(0);
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(Base, Conn());
    ASSERT_NE(q, nullptr);
    std::string err;
    EXPECT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE t (id INTEGER, name VARCHAR(9))", *q, err));
    EXPECT_EQ(err, "");
    // This overload hands the database's message back in err. The one with a flag, used two lines
    // below, sends it to the error log together with the statement.
    EXPECT_FALSE(TDBQueryCache::GeneralProcessQuery("INSERT INTO nowhere VALUES (1)", *q, err));
    EXPECT_NE(err.find("no such table"), std::string::npos);
    EXPECT_FALSE(TDBQueryCache::GeneralProcessQuery("INSERT INTO nowhere VALUES (1)", *q, true));
    EXPECT_TRUE(TDBLogCapture::ErrorHas("no such table: nowhere INSERT INTO nowhere VALUES (1)"));

    EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQuery("SELECT * FROM t", *q, true));
    // The template carries no quotes of its own: the builder adds them and doubles the one inside
    // the value, so "it's" is stored and found again as it was given.
    EXPECT_TRUE(TDBQueryCache::GeneralProcessQueryWithTemplate("INSERT INTO t VALUES (%s, %s)",
                                                               {int32_t(7), "it's"}, *q, true));
    EXPECT_TRUE(TDBQueryCache::GeneralProcessExistsQuery("SELECT * FROM t", *q, true));
    EXPECT_TRUE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT * FROM t WHERE name = %s", {"it's"},
                                                                     *q, true));
    EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT * FROM t WHERE name = %s", {"its"},
                                                                      *q, true));
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT id FROM t", *q, "id", true, false), 7);
    // No row gives 0, the same as a stored 0. A failing statement gives 0 as well unless the last
    // argument is true, in which case it throws.
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT id FROM t WHERE id = 0", *q, "id", true, false), 0);
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT nope FROM t", *q, "id", false, false), 0);
    EXPECT_THROW(TDBQueryCache::GeneralProcessIntegerQuery("SELECT nope FROM t", *q, "id", false, true),
                 EDatabaseError);
    TDBQueryCache::CloseQueryWithoutCache(q);
}

TEST_F(DBQueryCacheTest, MetaDataKeepsOneRowPerKey) {
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(Base, Conn());
    ASSERT_NE(q, nullptr);
    // A value left over from before must not survive a miss, so the lookup has to empty it. This
    // first lookup also runs on a database in which nothing has been stored yet.
    std::string value = "stale";
    EXPECT_FALSE(TDBQueryCache::GeneralDBGetMetaValue("version", value, *q));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("version", "1", *q));
    // Setting the same key again replaces its value. The count below would be 2 if it had added a
    // row.
    EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("version", "2", *q));
    EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue("version", value, *q));
    EXPECT_EQ(value, "2");
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT count(*) AS n FROM MetaData", *q, "n", true, false),
              1);
    EXPECT_FALSE(TDBQueryCache::GeneralDBGetMetaValue("other", value, *q));
    TDBQueryCache::CloseQueryWithoutCache(q);

    EXPECT_TRUE(TDBQueryCache::GeneralDBCloneMetaValue("version", Base, Conn(), Conn("copy.db")));
    // False both for a key the source does not have and, in the next call, for a source that
    // cannot be opened.
    EXPECT_FALSE(TDBQueryCache::GeneralDBCloneMetaValue("other", Base, Conn(), Conn("copy.db")));
    EXPECT_FALSE(TDBQueryCache::GeneralDBCloneMetaValue("version", Base, "/proc/none/x.db;;;;0;3", Conn("copy.db")));
    q = TDBQueryCache::GetQueryWithoutCache(Base, Conn("copy.db"));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue("version", value, *q));
    EXPECT_EQ(value, "2");
    TDBQueryCache::CloseQueryWithoutCache(q);
}

TEST_F(DBQueryCacheTest, BuilderFormatsEveryArgumentAsALiteral) {
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(Base, Conn());
    ASSERT_NE(q, nullptr);
    TDBQueryBuilder b;
    // Integers go into the text bare, and a string is quoted with its inner quote doubled. The
    // 64-bit argument, 1 shifted by 40, comes out in full as 1099511627776.
    b.Append("SELECT %s, %s, %s", {int32_t(5), "it's", int64_t(1) << 40});
    EXPECT_EQ(b.FormatSQL(*q), "SELECT 5, 'it''s', 1099511627776");
    EXPECT_EQ(TDBQueryBuilder::ParamName(3), "myvariable_3");

    TDBQueryBuilder cond;
    // An empty value is written straight into the template as two quotes and needs no argument. A
    // non-empty one becomes an argument and is quoted only by FormatSQL, and the spacing around
    // the equals sign differs between the two forms.
    cond.AppendStringCondition("AND", "Name", "");
    EXPECT_EQ(cond.Template(), "AND (Name = '') ");
    cond.AppendStringCondition("AND", "Name", "a'b");
    EXPECT_EQ(cond.FormatSQL(*q), "AND (Name = '') AND (Name='a''b') ");

    TDBQueryBuilder bad;
    bad.Append("x %s", {int32_t(1)});
    // A floating-point argument is refused. The arguments before it have been taken by then: one
    // from the first call and "ok" from this one make the count of 2, so a builder that threw is
    // no longer what it was before the call.
    EXPECT_THROW(bad.Append(" %s %s", {"ok", 2.5}), EDatabaseError);
    EXPECT_EQ(bad.ArgCount(), 2);
    EXPECT_THROW(bad.AppendVariantArray("y", {TDBVariantArg::Of(TDBVariantArg::vaOleStr)}), EDatabaseError);
    TDBQueryBuilder variants;
    // Each kind reads its own field: the byte gives 200, the unsigned 64-bit value gives 1 shifted
    // by 41, which is 2199023255552, and the string is quoted like any other text.
    variants.AppendVariantArray("SELECT %s, %s, %s", {TDBVariantArg::Of(TDBVariantArg::vaByte, 200),
                                                      TDBVariantArg::Of(TDBVariantArg::vaUInt64, 0, 1ULL << 41),
                                                      TDBVariantArg::Of(TDBVariantArg::vaString, 0, 0, "q'")});
    EXPECT_EQ(variants.FormatSQL(*q), "SELECT 200, 2199023255552, 'q'''");

    std::string err, echo;
    TDBQueryBuilder run;
    run.Append("SELECT %s AS v", {"x"});
    // With true the result stays open, so the field can be read afterwards and the query has to be
    // closed by the caller. The echo receives the final text with CR LF at its end.
    EXPECT_TRUE(run.ProcessQuery(*q, err, true, &echo, false));
    EXPECT_EQ(echo, "SELECT 'x' AS v\r\n");
    EXPECT_EQ(q->FieldUTF8ByName("v"), "x");
    q->Close();
    TDBQueryBuilder broken;
    broken.Append("SELEC %s", {"x"});
    EXPECT_FALSE(broken.ProcessQuery(*q, err, false, nullptr, false));
    EXPECT_NE(err.find("syntax error"), std::string::npos);
    // The last argument chooses how a failure is reported: false returns it with the message in
    // err, as above, and true throws.
    EXPECT_THROW(broken.ProcessQuery(*q, err, false, nullptr, true), EDatabaseError);
    TDBQueryCache::CloseQueryWithoutCache(q);
}

TEST_F(DBQueryCacheTest, ThreadsShareOnePool) {
    TDBQueryCache pool(3, Base);
    // The table is made and the query given back before the threads start, so the file already
    // exists when they open it.
    TDBQuery* setup = pool.GetQuery(Conn());
    ASSERT_NE(setup, nullptr);
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE t (v INTEGER)", *setup, true));
    pool.CloseQuery(setup);
    // Counted across threads, hence atomic; the total is compared once, after all of them have
    // been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            // Six threads take and return a query 20 times each, 120 times in all, from a pool
            // that keeps three. A moment with more than three takers must yield extra queries, not
            // null.
            for (int i = 0; i < 20; ++i) {
                TDBQuery* q = pool.GetQuery(Conn());
                if (!q) {
                    ++failures;
                    continue;
                }
                if (!TDBQueryCache::GeneralProcessExistsQuery("SELECT 1", *q, true)) ++failures;
                pool.CloseQuery(q);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(pool.AvailableCount(), 3);
    EXPECT_EQ(pool.UsedCount(), 0);
}


// A change run with its arguments bound must store and report exactly what
// its text would: each statement runs on one query as text (type
// placeholders on, which sends it the text way) and on another bound.
class BoundChangeTest : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the engine: true makes a MariaDB database for the test, false uses an
    // SQLite file. Bound and Text are two connections to the same database, so each sees what the
    // other has stored.
    void SetUp() override {
        if (GetParam()) {
            Maria = std::make_unique<testing::TMariaDBDatabase>();
            Conn = Maria->ConnectionString();
        } else {
            Conn = FromOsPath(Dir.Path() + "/bound.db") + ";;;;7;3";
        }
        Bound = TDBQueryCache::GetQueryWithoutCache(Base, Conn);
        Text = TDBQueryCache::GetQueryWithoutCache(Base, Conn);
        ASSERT_NE(Bound, nullptr);
        ASSERT_NE(Text, nullptr);
        // This setting is what separates the two queries: with type placeholders on, ExecBound and
        // OpenBound decline, so everything run on Text goes out as text.
        Text->SQLTypesProcessing = true;
        ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(
            "CREATE TABLE b (k VARCHAR(40) NOT NULL, n BIGINT, t VARCHAR(200), UNIQUE (k))", *Bound, true));
    }
    // The queries are closed here because the members are destroyed only after TearDown. Their
    // connections must be gone before the MariaDB database and the temporary folder are removed.
    void TearDown() override {
        TDBQueryCache::CloseQueryWithoutCache(Bound);
        TDBQueryCache::CloseQueryWithoutCache(Text);
    }
    // Runs the builder as a change: no result is opened, nothing is echoed, and a failure comes
    // back as false with its message in Err instead of an exception.
    bool Run(TDBQuery& Query, TDBQueryBuilder& Builder, std::string& Err) {
        return Builder.ProcessQuery(Query, Err, false, nullptr, false);
    }
    // "n|t" of row K, or "none".
    std::string Row(const std::string& K) {
        // Read through Text whichever query made the change, so the check does not depend on the
        // bound path it is checking.
        TDBQueryBuilder b;
        b.Append("SELECT n, t FROM b WHERE k=%s", {K});
        std::string err;
        if (!b.ProcessQuery(*Text, err, true, nullptr, false)) return "error " + err;
        const std::string out =
            Text->Eof() ? "none" : Text->FieldUTF8ByName("n") + "|" + Text->FieldUTF8ByName("t");
        Text->Close();
        return out;
    }

    testing::TTempFolder Dir;
    std::string Base = FromOsPath(Dir.Path() + "/");
    std::unique_ptr<testing::TMariaDBDatabase> Maria;
    std::string Conn;
    TDBQuery* Bound = nullptr;
    TDBQuery* Text = nullptr;
};

TEST_P(BoundChangeTest, StoresWhatItsTextStores) {
    const struct {
        int64_t N;
        int64_t Add;
        std::string T;
    } cases[] = {
        {1, 2, "plain"},
        // Summed as integers: a value beyond a double's 53 bits stays exact.
        {(int64_t(1) << 62) + 1, 2, "it's"},
        {-7, -(int64_t(1) << 40), "back\\slash\\"},
        {0, 0, ""},
        {5, 1, "50% ? :x @y $z #c -- /* \"dq\" `bt` [b]"},
        {6, 1, "line\r\nbreak\ttab"},
        {7, 1, "\xc3\xa9t\xc3\xa9"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.T);
        const std::string kb = "bound" + std::to_string(i), kt = "text" + std::to_string(i);
        ++i;
        // The two runs use different keys because k is unique and both rows must be there at the
        // end to be compared.
        for (auto [query, key] : {std::pair{Bound, kb}, std::pair{Text, kt}}) {
            TDBQueryBuilder insert;
            insert.Append("INSERT INTO b (k,n,t) VALUES (%s,%s,%s)", {key, c.N, "x"});
            TDBQueryBuilder update;
            update.Append("UPDATE b SET n=n+(%s), t=%s WHERE k=%s", {c.Add, c.T, key});
            std::string err;
            query->SQL().SetText("-- none");
            // Read back instead of compared with the literal, because the list returns its text
            // with a line end added.
            const std::string before = query->SQL().Text();
            EXPECT_TRUE(Run(*query, insert, err)) << err;
            EXPECT_TRUE(Run(*query, update, err)) << err;
            // A bound run must fill in the affected row count just as a text run does.
            EXPECT_EQ(query->AffectedRows(), 1);
            // Only a text run fills the SQL list, so the bound query's shows
            // that it went bound; a line break in a value sends it as text.
            EXPECT_EQ(query->SQL().Text() == before, query == Bound && c.T.find_first_of("\r\n") == std::string::npos)
                << query->SQL().Text();
        }
        // The first check compares with the value worked out here, the second with the row the
        // text run stored, so a mistake common to both paths would still show.
        EXPECT_EQ(Row(kb), std::to_string(c.N + c.Add) + "|" + c.T);
        EXPECT_EQ(Row(kb), Row(kt));
    }
}

TEST_P(BoundChangeTest, FailuresReadAsTheTextsDo) {
    std::string errBound, errText;
    for (auto [query, err] : {std::pair{Bound, &errBound}, std::pair{Text, &errText}}) {
        TDBQueryBuilder insert;
        insert.Append("INSERT INTO b (k,n,t) VALUES (%s,%s,%s)", {"same", int32_t(1), "x"});
        std::string first;
        EXPECT_TRUE(Run(*query, insert, first)) << first;
        TDBQueryBuilder again;
        again.Append("INSERT INTO b (k,n,t) VALUES (%s,%s,%s)", {"same", int32_t(2), "y"});
        EXPECT_FALSE(Run(*query, again, *err));
        TDBQueryBuilder gone;
        // Removes the row again so that the second query can insert the same key. Both error
        // messages then speak of the same value and can be compared as they are.
        gone.Append("DELETE FROM b WHERE k=%s", {"same"});
        EXPECT_TRUE(Run(*query, gone, first)) << first;
    }
    EXPECT_FALSE(errBound.empty());
    EXPECT_EQ(errBound, errText);
    // A table that is not there: the text runs and reports it.
    for (auto [query, err] : {std::pair{Bound, &errBound}, std::pair{Text, &errText}}) {
        TDBQueryBuilder missing;
        missing.Append("UPDATE nosuch SET n=%s WHERE k=%s", {int32_t(1), "a"});
        EXPECT_FALSE(Run(*query, missing, *err));
    }
    EXPECT_NE(errBound.find("nosuch"), std::string::npos) << errBound;
    EXPECT_EQ(errBound, errText);
}

TEST_P(BoundChangeTest, TakenOnlyWhereItAnswersAsTheText) {
    const std::string key = "k";
    const std::string nul("a\0b", 3);
    // Calls ExecBound directly, without the builder's choice between binding and text. In each
    // value the first member says whether it is a text; the second holds the integer and the third
    // the text.
    const auto run = [&](TDBQuery& Query, const std::string& SQL, std::vector<TDBBoundValue> Values) {
        // ExecBound gets the statement's text through this function and not as a string. The
        // pointer passed with it is null because the function ignores its argument.
        const TDBStatementText text = [](const void*) { return std::string("the text"); };
        // False means that the call declined and changed nothing, which leaves the statement to be
        // run as text.
        return Query.ExecBound(SQL, Values.data(), Values.size(), text, nullptr);
    };
    const std::string insert = "INSERT INTO b (k,n,t) VALUES (?,?,?)";
    EXPECT_TRUE(run(*Bound, insert, {{true, 0, key}, {false, 3, {}}, {true, 0, "t"}}));
    EXPECT_EQ(Row(key), "3|t");
    const std::string update = "UPDATE b SET n=? WHERE k=?";
    // Each entry is a reason to decline: a value that would not behave as its text does, a wrong
    // number of values, a table that is missing, or a statement that is no change.
    const struct {
        const char* What;
        std::string SQL;
        std::vector<TDBBoundValue> Values;
    } refused[] = {
        {"a text holding NUL", update, {{false, 4, {}}, {true, 0, nul}}},
        {"a text holding a line feed", update, {{false, 4, {}}, {true, 0, "a\nb"}}},
        {"more values than places", update, {{false, 4, {}}, {true, 0, key}, {false, 1, {}}}},
        {"no such table", "UPDATE nosuch SET n=? WHERE k=?", {{false, 4, {}}, {true, 0, key}}},
        {"not a change", "SELECT n FROM b WHERE k=? AND n<>?", {{true, 0, key}, {false, 4, {}}}},
    };
    for (const auto& c : refused) EXPECT_FALSE(run(*Bound, c.SQL, c.Values)) << c.What;
    EXPECT_FALSE(run(*Text, update, {{false, 4, {}}, {true, 0, key}})) << "type placeholders";
    {
        // While database tracing is on, statements have to be logged as text, so binding is
        // declined until this capture ends and the level returns to 0.
        TDBLogCapture trace(1);
        EXPECT_FALSE(run(*Bound, update, {{false, 4, {}}, {true, 0, key}})) << "database trace";
    }
    // The refused updates would all have set n to 4. The old value shows that declining left the
    // row alone, and the run after it that Bound still works.
    EXPECT_EQ(Row(key), "3|t");
    EXPECT_TRUE(run(*Bound, update, {{false, 4, {}}, {true, 0, key}}));
    EXPECT_EQ(Row(key), "4|t");
}

// A kept statement outlives the table it was made for: the table made
// again with its columns in another order takes each value by name, and a
// column gone fails the bound run as it fails the text.
TEST_P(BoundChangeTest, TheSchemaMayChangeUnderAKeptStatement) {
    // Returns "ok" or the error text, so that success and failure can be compared through one
    // string. The template is the same each time, which lets the statement kept from the first run
    // be used again.
    const auto run = [&](TDBQuery& Query, const std::string& K, const std::string& T) {
        TDBQueryBuilder insert;
        insert.Append("INSERT INTO b (k,n,t) VALUES (%s,%s,%s)", {K, int64_t(-9), T});
        std::string err;
        const bool ok = Run(Query, insert, err);
        return ok ? std::string("ok") : err;
    };
    EXPECT_EQ(run(*Bound, "before", "x"), "ok");
    // Works through Text, so the connection that holds the kept statement learns nothing of the
    // change before its next run.
    const auto remake = [&](const char* Create) {
        std::string err;
        TDBQueryBuilder drop;
        drop.Append("DROP TABLE b", {});
        ASSERT_TRUE(drop.ProcessQuery(*Text, err, false, nullptr, false)) << err;
        TDBQueryBuilder create;
        create.Append(Create, {});
        ASSERT_TRUE(create.ProcessQuery(*Text, err, false, nullptr, false)) << err;
    };
    // The order of the columns is turned round and x is added. A value placed by its old position
    // would land in the wrong column: -9 must still be read from n and "y" from t.
    remake("CREATE TABLE b (t VARCHAR(200), x VARCHAR(10) DEFAULT 'd', n BIGINT, k VARCHAR(40) NOT NULL)");
    EXPECT_EQ(run(*Bound, "after", "y"), "ok");
    EXPECT_EQ(Row("after"), "-9|y");
    EXPECT_EQ(Row("before"), "none");
    // Now n is missing, so the insert has to fail, and with the same message on both paths.
    remake("CREATE TABLE b (k VARCHAR(40) NOT NULL, t VARCHAR(200))");
    const std::string bound = run(*Bound, "gone", "z"), text = run(*Text, "gone", "z");
    EXPECT_NE(bound, "ok");
    EXPECT_EQ(bound, text);
}

// Values a server may refuse or change: each statement runs bound and as
// text on the same starting row; success, error text and stored bytes agree.
TEST_P(BoundChangeTest, HostileValuesEndAsTheTextsDo) {
    const int64_t max = INT64_MAX, min = INT64_MIN;
    using TBuild = std::function<void(TDBQueryBuilder&)>;
    // Builds the update for one column. The returned function captures by value because it runs
    // later, when the arguments of this call no longer exist.
    const auto set = [](const char* Column, TDBArg Value) -> TBuild {
        return [=](TDBQueryBuilder& B) {
            B.Append(std::string("UPDATE b SET ") + Column + "=%s WHERE k=%s", {Value, "h"});
        };
    };
    const struct {
        const char* What;
        int64_t Start;
        TBuild Build;
    } cases[] = {
        {"sum past the top", 1, [=](TDBQueryBuilder& B) { B.Append("UPDATE b SET n=n+(%s) WHERE k=%s", {max, "h"}); }},
        {"sum past the bottom", -1,
         [=](TDBQueryBuilder& B) { B.Append("UPDATE b SET n=n+(%s) WHERE k=%s", {min, "h"}); }},
        {"smallest integer stored", 0, set("n", min)},
        {"largest integer stored", 0, set("n", max)},
        {"integers only", 3,
         [](TDBQueryBuilder& B) { B.Append("UPDATE b SET n=%s WHERE n=%s", {int64_t(-3), int64_t(3)}); }},
        {"bytes that are not UTF-8", 0, set("t", std::string("\xff\xfe"))},
        {"a cut UTF-8 sequence", 0, set("t", std::string("a\xc3"))},
        {"an overlong NUL", 0, set("t", std::string("a\xc0\x80z"))},
        {"longer than the column", 0, set("t", std::string(300, 'x'))},
        {"a text for an integer column", 0, set("n", std::string("12abc"))},
        {"an empty text for an integer column", 0, set("n", std::string())},
        {"an empty key", 0, set("k", std::string())},
    };
    // Puts the table into the same starting state, runs one case on the given query and describes
    // the end as a string. Preparing and reading go through Text for both queries, so only the
    // case itself differs. Storing the largest integer, for example, gives "ran ->
    // h|9223372036854775807|73".
    const auto outcome = [&](TDBQuery& Query, const auto& C) {
        std::string err;
        TDBQueryBuilder reset;
        // The empty key is removed too, because one case changes "h" to an empty text and its row
        // would otherwise get in the way of the next.
        reset.Append("DELETE FROM b WHERE k=%s OR k=%s", {"h", ""});
        EXPECT_TRUE(Run(*Text, reset, err)) << err;
        TDBQueryBuilder insert;
        insert.Append("INSERT INTO b (k,n,t) VALUES (%s,%s,%s)", {"h", C.Start, "s"});
        EXPECT_TRUE(Run(*Text, insert, err)) << err;
        TDBQueryBuilder b;
        C.Build(b);
        const bool ok = Run(Query, b, err);
        TDBQueryBuilder read;
        // HEX keeps invalid UTF-8 and embedded zero bytes comparable: the starting text "s" reads
        // as 73. Both keys are asked for so that the row is found after its key was emptied.
        read.Append("SELECT k, n, HEX(t) AS h FROM b WHERE k=%s OR k=%s", {"h", ""});
        std::string row = "none";
        if (read.ProcessQuery(*Text, err, true, nullptr, false) && !Text->Eof())
            row = Text->FieldUTF8ByName("k") + "|" + Text->FieldUTF8ByName("n") + "|" + Text->FieldUTF8ByName("h");
        Text->Close();
        return std::string(ok ? "ran" : "failed: " + err) + " -> " + row;
    };
    // No fixed outcome is demanded, since the engines differ in what they refuse. What counts is
    // that both paths end alike on the same engine.
    for (const auto& c : cases) EXPECT_EQ(outcome(*Bound, c), outcome(*Text, c)) << c.What;
}

// A kept statement meets a table that changed or went away: the bound run
// fails as the text does, and runs again once the table is back.
TEST_P(BoundChangeTest, TableChangedBetweenRunsFailsAsTheTextDoes) {
    // A third connection changes the schema, so neither of the compared queries issues the change
    // itself.
    TDBQuery* admin = TDBQueryCache::GetQueryWithoutCache(Base, Conn);
    ASSERT_NE(admin, nullptr);
    const auto update = [&](TDBQuery& Query, std::string& Err) {
        TDBQueryBuilder b;
        b.Append("UPDATE b SET n=n+(%s), t=%s WHERE k=%s", {int64_t(1), "u", "a"});
        return Run(Query, b, Err);
    };
    std::string err;
    TDBQueryBuilder insert;
    insert.Append("INSERT INTO b (k,n,t) VALUES (%s,%s,%s)", {"a", int64_t(0), "x"});
    ASSERT_TRUE(Run(*Text, insert, err)) << err;
    // These runs on the whole table come first, so that a statement prepared for it exists when
    // the table is dropped.
    EXPECT_TRUE(update(*Bound, err)) << err;
    EXPECT_TRUE(update(*Text, err)) << err;
    const struct {
        const char* What;
        std::string Change;
        bool Fails;
    } steps[] = {
        {"table gone", "DROP TABLE b", true},
        {"table back without t", "CREATE TABLE b (k VARCHAR(40) NOT NULL, n BIGINT, UNIQUE (k))", true},
        {"table back whole", "DROP TABLE b", false},
    };
    // The steps build on each other: the table is dropped, comes back without t, and is dropped
    // once more to be made whole below. Their order cannot be changed.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.What);
        ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(s.Change, *admin, true));
        if (!s.Fails) {
            ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(
                "CREATE TABLE b (k VARCHAR(40) NOT NULL, n BIGINT, t VARCHAR(200), UNIQUE (k))", *admin, true));
            ASSERT_TRUE(Run(*Text, insert, err)) << err;
        }
        std::string errBound, errText;
        EXPECT_EQ(update(*Bound, errBound), !s.Fails) << errBound;
        EXPECT_EQ(update(*Text, errText), !s.Fails) << errText;
        EXPECT_EQ(errBound, errText);
    }
    // The last step inserted the row with n at 0, and each query then added 1 once. A failed
    // update that had been run again later would show as a higher number.
    EXPECT_EQ(Row("a"), "2|u");
    TDBQueryCache::CloseQueryWithoutCache(admin);
}

// The server drops the connection between two changes: the bound change
// fails as the text does, is not run again, and the next one runs on a new
// connection.
TEST_P(BoundChangeTest, DroppedConnectionFailsAsTheTextDoesAndComesBack) {
    if (!Maria) GTEST_SKIP() << "SQLite has no connection to lose";
    std::string err;
    TDBQueryBuilder insert;
    insert.Append("INSERT INTO b (k,n,t) VALUES (%s,%s,%s)", {"a", int64_t(0), "x"});
    ASSERT_TRUE(Run(*Text, insert, err)) << err;
    // KeptTemplate chooses the template used in the run just before the connection is cut, so a
    // statement for it exists already. The other one has its columns swapped, which makes it a
    // different statement that must be prepared anew.
    const auto add = [&](TDBQuery& Query, bool KeptTemplate, std::string& Err) {
        TDBQueryBuilder b;
        if (KeptTemplate) b.Append("UPDATE b SET n=n+(%s), t=%s WHERE k=%s", {int64_t(1), "u", "a"});
        else b.Append("UPDATE b SET t=%s, n=n+(%s) WHERE k=%s", {"v", int64_t(1), "a"});
        return Run(Query, b, Err);
    };
    int64_t ran = 0;
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "statement kept" : "statement new");
        std::string errs[2];
        int i = 0;
        for (TDBQuery* query : {Bound, Text}) {
            ASSERT_TRUE(add(*query, true, err)) << err;
            ++ran;
            // Another connection ends the session by its server thread number, so the client
            // notices only when it sends its next statement.
            Maria->Admin("KILL " + std::to_string(query->Connection->MySQL()->ThreadId()));
            EXPECT_FALSE(add(*query, kept, errs[i]));
            // The same change succeeds at once: the failure before it was enough to make the query
            // connect again.
            EXPECT_TRUE(add(*query, kept, err)) << err;
            ++ran;
            ++i;
        }
        EXPECT_FALSE(errs[0].empty());
        EXPECT_EQ(errs[0], errs[1]);
    }
    TDBQueryBuilder read;
    read.Append("SELECT n FROM b WHERE k=%s", {"a"});
    ASSERT_TRUE(read.ProcessQuery(*Text, err, true, nullptr, false)) << err;
    // Each pass adds 1 twice for each of two queries, so the two passes end at 8. If a change that
    // was reported as failed had been repeated quietly, n would be above the count.
    EXPECT_EQ(Text->FieldUTF8ByName("n"), std::to_string(ran));
    Text->Close();
}

// Every row left on Query, each field as its name, kind and text.
std::string RowsOf(TDBQuery& Query) {
    std::string out;
    for (; !Query.Eof(); Query.Next()) {
        TFields& fields = Query.Fields();
        for (int32_t i = 0; i < fields.Count(); ++i) {
            const TDBVariant v = fields[i].AsVariant();
            // The kind keeps values apart that print alike, and "e" marks an empty text that could
            // otherwise pass for NULL. The integer 3 in column n reads "n=3:3;", with the kind
            // before the colon and the value after it.
            out += fields[i].FieldName() + "=" + std::to_string(static_cast<int>(v.Kind)) + (v.EmptyText ? "e" : "") +
                   ":" + v.AsString() + ";";
        }
        out += "\n";
    }
    return out;
}

TEST_P(BoundChangeTest, SelectsReadWhatTheirTextsRead) {
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(
        "CREATE TABLE s (k VARCHAR(40) NOT NULL, i INTEGER, n BIGINT, r DOUBLE, t VARCHAR(200))", *Bound, true));
    // The rows hold both ends of the 64-bit range, NULLs, a negative fraction and an empty text,
    // the values in which two ways of reading are most likely to differ.
    for (const char* row : {"('a', 1, 9223372036854775807, 1.5, 'plain')", "('b', NULL, -9223372036854775808, NULL, NULL)",
                            "('c', -3, 0, -0.25, 'it''s 50%')", "('d', 0, 12345678901234, 2, '')"})
        ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery(std::string("INSERT INTO s VALUES ") + row, *Bound, true));
    // The last member tells whether SQLite is expected to bind the select. A value among the
    // result columns, a line feed in a value or a quote in the template sends it as text, and the
    // rows must be the same either way.
    const struct {
        const char* What;
        std::function<void(TDBQueryBuilder&)> Build;
        bool Bound;  // on SQLite
    } cases[] = {
        {"one row, all columns", [](TDBQueryBuilder& b) { b.Append("SELECT * FROM s WHERE k=%s", {"a"}); }, true},
        {"nulls, by a 64-bit integer",
         [](TDBQueryBuilder& b) { b.Append("SELECT k,i,n,r,t FROM s WHERE n=%s", {INT64_MIN}); }, true},
        {"several rows",
         [](TDBQueryBuilder& b) { b.Append("SELECT * FROM s WHERE i>%s OR i IS NULL ORDER BY k", {int32_t(-5)}); },
         true},
        {"a text with a quote and a percent",
         [](TDBQueryBuilder& b) { b.Append("SELECT * FROM s WHERE t=%s", {"it's 50%"}); }, true},
        {"no row", [](TDBQueryBuilder& b) { b.Append("SELECT * FROM s WHERE k=%s", {"none"}); }, true},
        {"a backslash",
         [](TDBQueryBuilder& b) { b.Append("SELECT k FROM s WHERE t=%s OR k=%s", {"x\\y", "b"}); }, true},
        {"sums",
         [](TDBQueryBuilder& b) {
             b.Append("SELECT COUNT(*) AS c, SUM(i) AS si, MAX(r) AS mr FROM s WHERE k<>%s", {"zz"});
         },
         true},
        // A result column's name is its expression's text.
        {"a value among the result columns",
         [](TDBQueryBuilder& b) { b.Append("SELECT k, %s, i+%s FROM s WHERE k=%s", {"lit", int32_t(2), "a"}); },
         false},
        {"a value in a subquery among the result columns",
         [](TDBQueryBuilder& b) {
             b.Append("SELECT k, (SELECT MAX(n) FROM s WHERE i>%s) FROM s WHERE k=%s", {int32_t(0), "a"});
         },
         false},
        {"a line feed in a value",
         [](TDBQueryBuilder& b) { b.Append("SELECT * FROM s WHERE k=%s OR k=%s", {"a\nb", "a"}); }, false},
        {"a quote in the template",
         [](TDBQueryBuilder& b) { b.Append("SELECT * FROM s WHERE k=%s OR t=''", {"c"}); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TDBQueryBuilder bound, text;
        c.Build(bound);
        c.Build(text);
        Bound->SQL().SetText("-- none");
        const std::string before = Bound->SQL().Text();
        std::string err;
        ASSERT_TRUE(bound.ProcessSelect(*Bound, err, false)) << err;
        // Only a text run fills the SQL list; MariaDB reads every select so.
        EXPECT_EQ(Bound->SQL().Text() == before, c.Bound && !Maria) << Bound->SQL().Text();
        // The reference run: the same case, built separately, is opened as text on the other
        // connection.
        ASSERT_TRUE(text.ProcessQuery(*Text, err, true, nullptr, false)) << err;
        const std::string rows = RowsOf(*Text);
        EXPECT_EQ(RowsOf(*Bound), rows);
        // Guards against two results that agree only because both are empty: apart from the case
        // named "no row", each one must return something.
        EXPECT_NE(rows.empty(), std::string(c.What) != "no row") << rows;
        Bound->Close();
        Text->Close();
    }
}

TEST_P(BoundChangeTest, SelectFailuresReadAsTheTextsDo) {
    if (Maria) GTEST_SKIP() << "MariaDB reads every select as its text";
    // Row "a" has a harmless 1 and row "b" the smallest 64-bit integer, whose absolute value does
    // not fit. SQLite's abs raises an error for it while the row is being read, not when the
    // statement is prepared.
    for (auto [key, n] : {std::pair{"a", int64_t(1)}, std::pair{"b", INT64_MIN}}) {
        TDBQueryBuilder insert;
        insert.Append("INSERT INTO b (k,n,t) VALUES (%s,%s,%s)", {key, n, "x"});
        std::string err;
        ASSERT_TRUE(Run(*Bound, insert, err)) << err;
    }
    // The first row fails: the run reports it, as the text's run does.
    std::string errBound, errText;
    TDBQueryBuilder first;
    first.Append("SELECT abs(n) AS v FROM b WHERE k=%s", {"b"});
    EXPECT_FALSE(first.ProcessSelect(*Bound, errBound, false));
    EXPECT_FALSE(first.ProcessQuery(*Text, errText, true, nullptr, false));
    EXPECT_NE(errBound.find("abs(n)"), std::string::npos) << errBound;
    EXPECT_EQ(errBound, errText);
    // After the failure the bound query's SQL list holds the statement as text, just as the other
    // one does, so a caller that looks there finds the same thing.
    EXPECT_EQ(Bound->SQL().Text(), Text->SQL().Text());
    // A later row fails: its message quotes the statement as well, also after
    // a run of another text on the same query.
    const auto laterRow = [](TDBQuery& Query, const char* From, bool Bound) {
        TDBQueryBuilder b;
        b.Append("SELECT k, abs(n) AS v FROM b WHERE k>=%s ORDER BY k", {From});
        std::string err;
        if (!(Bound ? b.ProcessSelect(Query, err, false) : b.ProcessQuery(Query, err, true, nullptr, false)))
            return "open: " + err;
        // Row "a" comes first and reads as 1, so the opening succeeds and the error can only come
        // from moving on to "b".
        if (Query.Eof() || Query.FieldUTF8ByName("v") != "1") return std::string("no first row");
        try {
            Query.Next();
        } catch (const Exception& e) {
            // Closed before returning, because the same query is used again for another statement.
            Query.Close();
            return std::string(e.what());
        }
        Query.Close();
        return std::string("no failure");
    };
    const std::string bound = laterRow(*Bound, "a", true);
    // The value was bound, yet the message must show it as the literal 'a', the way the full text
    // has it.
    EXPECT_NE(bound.find("'a'"), std::string::npos) << bound;
    EXPECT_EQ(bound, laterRow(*Text, "a", false));
    // Both queries run as text here, with another value. On Bound the message has to quote this
    // statement and not the one left from the bound run before it.
    EXPECT_EQ(laterRow(*Bound, "", false), laterRow(*Text, "", false));
}

TEST_P(BoundChangeTest, BoundSelectTakenOnlyWhereItReadsAsTheText) {
    TDBQueryBuilder insert;
    insert.Append("INSERT INTO b (k,n,t) VALUES (%s,%s,%s)", {"k", int32_t(3), "t"});
    std::string err;
    ASSERT_TRUE(Run(*Bound, insert, err)) << err;
    const std::string nul("a\0b", 3);
    const std::string select = "SELECT n FROM b WHERE k=? AND n<>?";
    // Sets the marker, tries OpenBound and passes on whether it took the select. An accepted one
    // leaves its result open on the query.
    const auto open = [](TDBQuery& Query, const std::string& SQL, std::vector<TDBBoundValue> Values) {
        Query.SQL().SetText("-- none");
        const bool ran = Query.OpenBound(SQL, Values.data(), Values.size());
        // Refused, it leaves the SQL list as it was.
        EXPECT_TRUE(ran || Query.SQL().Text() == "-- none\r\n") << Query.SQL().Text();
        return ran;
    };
    // The same grounds as for changes, with the last one turned round: here a statement that
    // changes data is refused, and the row read back below shows that n was not set to 9.
    const struct {
        const char* What;
        std::string SQL;
        std::vector<TDBBoundValue> Values;
    } refused[] = {
        {"a text holding NUL", select, {{true, 0, nul}, {false, 4, {}}}},
        {"a text holding a line feed", select, {{true, 0, "a\nb"}, {false, 4, {}}}},
        {"more values than places", select, {{true, 0, "k"}, {false, 4, {}}, {false, 1, {}}}},
        {"no such table", "SELECT n FROM nosuch WHERE k=? AND n<>?", {{true, 0, "k"}, {false, 4, {}}}},
        {"a change", "UPDATE b SET n=? WHERE k=?", {{false, 9, {}}, {true, 0, "k"}}},
    };
    for (const auto& c : refused) EXPECT_FALSE(open(*Bound, c.SQL, c.Values)) << c.What;
    EXPECT_FALSE(open(*Text, select, {{true, 0, "k"}, {false, 4, {}}})) << "type placeholders";
    {
        TDBLogCapture trace(1);
        EXPECT_FALSE(open(*Bound, select, {{true, 0, "k"}, {false, 4, {}}})) << "database trace";
    }
    EXPECT_EQ(Row("k"), "3|t");
    // MariaDB declines even the plain case, because its selects are read as text. Only SQLite has
    // an open result to look at afterwards.
    EXPECT_EQ(open(*Bound, select, {{true, 0, "k"}, {false, 4, {}}}), !Maria);
    if (!Maria) {
        EXPECT_EQ(RowsOf(*Bound), "n=3:3;\n");
    }
    Bound->Close();
}

// Runs each BoundChangeTest once with false and once with true. The function turns the flag into
// the engine's name, which becomes the end of the test's name.
INSTANTIATE_TEST_SUITE_P(Drivers, BoundChangeTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "MariaDB" : "SQLite"; });

TEST_F(DBQueryCacheTest, SetArgKeepsTheTemplateAndTheArgumentsKind) {
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(Base, Conn());
    ASSERT_NE(q, nullptr);
    TDBQueryBuilder b;
    b.Append("UPDATE t SET a=%s, b=%s WHERE c=%s", {int32_t(1), int64_t(2), "x"});
    // The new value takes over the kind given in Append: the argument stays 32-bit, 64-bit or
    // text, and only its content changes. That lets one builder be used again with the same
    // template.
    b.SetArg(0, -5);
    b.SetArg(1, int64_t(1) << 40);
    b.SetArg(2, "it's");
    EXPECT_EQ(b.FormatSQL(*q), "UPDATE t SET a=-5, b=1099511627776 WHERE c='it''s'");
    // The index must be 0 to 2 here, and the value must be of the argument's kind. The last entry
    // is 2147483648, one more than a signed 32-bit integer can hold, so it is refused and not cut
    // down.
    const struct {
        const char* What;
        std::function<void()> Call;
    } refused[] = {
        {"index past the end", [&] { b.SetArg(3, 1); }},
        {"negative index", [&] { b.SetArg(-1, 1); }},
        {"text for an integer", [&] { b.SetArg(0, "1"); }},
        {"integer for a text", [&] { b.SetArg(2, 1); }},
        {"beyond a 32-bit argument", [&] { b.SetArg(0, int64_t(1) << 31); }},
    };
    for (const auto& c : refused) EXPECT_THROW(c.Call(), EDatabaseError) << c.What;
    // The same text as before the refused calls: a SetArg that throws leaves the arguments as they
    // were.
    EXPECT_EQ(b.FormatSQL(*q), "UPDATE t SET a=-5, b=1099511627776 WHERE c='it''s'");
    TDBQueryCache::CloseQueryWithoutCache(q);
}

} // namespace
} // namespace corvane

