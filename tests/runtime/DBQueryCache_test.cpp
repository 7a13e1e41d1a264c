#include "runtime/DBQueryCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DBLogCapture.h"
#include "platform/Paths.h"
#include "runtime/SQLiteDB.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

using testing::TDBLogCapture;

class DBQueryCacheTest : public ::testing::Test {
protected:
    std::string Conn(const std::string& file = "pool.db") const {
        return FromOsPath(Dir.Path() + "/" + file) + ";;;;0;3";
    }
    testing::TTempFolder Dir;
    std::string Base = FromOsPath(Dir.Path() + "/");
};

TEST_F(DBQueryCacheTest, CapacityBoundsWhatReturnsToThePool) {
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
    EXPECT_EQ(pool.UsedCount(), 2);
    TDBQuery* first = q[0];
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
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("INSERT INTO t VALUES (1)", *q, true));
    TDBQuery* first = q;
    pool.CloseQuery(q);
    TDBQuery* next = pool.GetQuery(Conn());
    ASSERT_EQ(next, first);
    EXPECT_FALSE(next->InTransaction);
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("INSERT INTO t VALUES (2)", *next, true));
    TDBQuery* reader = TDBQueryCache::GetQueryWithoutCache(Base, Conn());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT SUM(v) AS s FROM t", *reader, "s", true, false), 2);
    TDBQueryCache::CloseQueryWithoutCache(reader);
    pool.CloseQuery(next);
    pool.CloseConnections();
}

TEST_F(DBQueryCacheTest, UnreachableDatabasesGiveNoQuery) {
    TDBLogCapture log(0);
    TDBQueryCache pool(2, Base);
    EXPECT_EQ(pool.GetQuery(""), nullptr);
    EXPECT_TRUE(TDBLogCapture::ErrorLines().empty());
    EXPECT_EQ(pool.GetQuery("/proc/none/x.db;;;;0;3"), nullptr);
    EXPECT_FALSE(TDBLogCapture::ErrorLines().empty());
    EXPECT_EQ(pool.GetQuery("x;;;;0;9"), nullptr);
    EXPECT_EQ(pool.UsedCount(), 0);
    EXPECT_EQ(TDBQueryCache::GetQueryWithoutCache(Base, "/proc/none/x.db;;;;0;3"), nullptr);
    EXPECT_THROW(TDBQueryCache::GetQueryWithoutCache(Base, "x;;;;0;9"), EDatabaseError);
}

TEST_F(DBQueryCacheTest, ABackupInUseForFiveMinutesIsRebuiltOnThePrimary) {
    TDBLogCapture log(0);
    TDBQueryCache pool(2, Base);
    // Make the primary unusable for the first open: its folder is a file.
    testing::TTempFolder block;
    const std::string blocked = FromOsPath(block.AddFile("file") + "/primary.db") + ";;;;0;3";
    const std::string failing = blocked + "|" + Conn("backup.db");
    TDBQuery* q = pool.GetQuery(failing);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->Connection->UsingBackup());
    q->Connection->OpenTime = Now() - 301.0 / 86400;
    pool.CloseQuery(q);
    TDBQuery* again = pool.GetQuery(failing);
    ASSERT_NE(again, nullptr);
    // Rebuilt: the new connection tried the primary first (and failed over again).
    EXPECT_GT(again->Connection->OpenTime, Now() - 60.0 / 86400);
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
    EXPECT_FALSE(TDBQueryCache::GeneralProcessQuery("INSERT INTO nowhere VALUES (1)", *q, err));
    EXPECT_NE(err.find("no such table"), std::string::npos);
    EXPECT_FALSE(TDBQueryCache::GeneralProcessQuery("INSERT INTO nowhere VALUES (1)", *q, true));
    EXPECT_TRUE(TDBLogCapture::ErrorHas("no such table: nowhere INSERT INTO nowhere VALUES (1)"));

    EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQuery("SELECT * FROM t", *q, true));
    EXPECT_TRUE(TDBQueryCache::GeneralProcessQueryWithTemplate("INSERT INTO t VALUES (%s, %s)",
                                                               {int32_t(7), "it's"}, *q, true));
    EXPECT_TRUE(TDBQueryCache::GeneralProcessExistsQuery("SELECT * FROM t", *q, true));
    EXPECT_TRUE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT * FROM t WHERE name = %s", {"it's"},
                                                                     *q, true));
    EXPECT_FALSE(TDBQueryCache::GeneralProcessExistsQueryWithTemplate("SELECT * FROM t WHERE name = %s", {"its"},
                                                                      *q, true));
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT id FROM t", *q, "id", true, false), 7);
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT id FROM t WHERE id = 0", *q, "id", true, false), 0);
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT nope FROM t", *q, "id", false, false), 0);
    EXPECT_THROW(TDBQueryCache::GeneralProcessIntegerQuery("SELECT nope FROM t", *q, "id", false, true),
                 EDatabaseError);
    TDBQueryCache::CloseQueryWithoutCache(q);
}

TEST_F(DBQueryCacheTest, MetaDataKeepsOneRowPerKey) {
    TDBQuery* q = TDBQueryCache::GetQueryWithoutCache(Base, Conn());
    ASSERT_NE(q, nullptr);
    std::string value = "stale";
    EXPECT_FALSE(TDBQueryCache::GeneralDBGetMetaValue("version", value, *q));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("version", "1", *q));
    EXPECT_TRUE(TDBQueryCache::GeneralDBSetMetaValue("version", "2", *q));
    EXPECT_TRUE(TDBQueryCache::GeneralDBGetMetaValue("version", value, *q));
    EXPECT_EQ(value, "2");
    EXPECT_EQ(TDBQueryCache::GeneralProcessIntegerQuery("SELECT count(*) AS n FROM MetaData", *q, "n", true, false),
              1);
    EXPECT_FALSE(TDBQueryCache::GeneralDBGetMetaValue("other", value, *q));
    TDBQueryCache::CloseQueryWithoutCache(q);

    EXPECT_TRUE(TDBQueryCache::GeneralDBCloneMetaValue("version", Base, Conn(), Conn("copy.db")));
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
    b.Append("SELECT %s, %s, %s", {int32_t(5), "it's", int64_t(1) << 40});
    EXPECT_EQ(b.FormatSQL(*q), "SELECT 5, 'it''s', 1099511627776");
    EXPECT_EQ(TDBQueryBuilder::ParamName(3), "myvariable_3");

    TDBQueryBuilder cond;
    cond.AppendStringCondition("AND", "Name", "");
    EXPECT_EQ(cond.Template(), "AND (Name = '') ");
    cond.AppendStringCondition("AND", "Name", "a'b");
    EXPECT_EQ(cond.FormatSQL(*q), "AND (Name = '') AND (Name='a''b') ");

    TDBQueryBuilder bad;
    bad.Append("x %s", {int32_t(1)});
    EXPECT_THROW(bad.Append(" %s %s", {"ok", 2.5}), EDatabaseError);
    EXPECT_EQ(bad.ArgCount(), 2);
    EXPECT_THROW(bad.AppendVariantArray("y", {TDBVariantArg::Of(TDBVariantArg::vaOleStr)}), EDatabaseError);
    TDBQueryBuilder variants;
    variants.AppendVariantArray("SELECT %s, %s, %s", {TDBVariantArg::Of(TDBVariantArg::vaByte, 200),
                                                      TDBVariantArg::Of(TDBVariantArg::vaUInt64, 0, 1ULL << 41),
                                                      TDBVariantArg::Of(TDBVariantArg::vaString, 0, 0, "q'")});
    EXPECT_EQ(variants.FormatSQL(*q), "SELECT 200, 2199023255552, 'q'''");

    std::string err, echo;
    TDBQueryBuilder run;
    run.Append("SELECT %s AS v", {"x"});
    EXPECT_TRUE(run.ProcessQuery(*q, err, true, &echo, false));
    EXPECT_EQ(echo, "SELECT 'x' AS v\r\n");
    EXPECT_EQ(q->FieldUTF8ByName("v"), "x");
    q->Close();
    TDBQueryBuilder broken;
    broken.Append("SELEC %s", {"x"});
    EXPECT_FALSE(broken.ProcessQuery(*q, err, false, nullptr, false));
    EXPECT_NE(err.find("syntax error"), std::string::npos);
    EXPECT_THROW(broken.ProcessQuery(*q, err, false, nullptr, true), EDatabaseError);
    TDBQueryCache::CloseQueryWithoutCache(q);
}

TEST_F(DBQueryCacheTest, ThreadsShareOnePool) {
    TDBQueryCache pool(3, Base);
    TDBQuery* setup = pool.GetQuery(Conn());
    ASSERT_NE(setup, nullptr);
    ASSERT_TRUE(TDBQueryCache::GeneralProcessQuery("CREATE TABLE t (v INTEGER)", *setup, true));
    pool.CloseQuery(setup);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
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

} // namespace
} // namespace corvane
