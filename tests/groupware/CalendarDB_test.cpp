/*
 * Checks pooled database queries, SQL builders and the text form of results by running real
 * statements on SQLite and, for the second fixture, on MariaDB too. Values enter through
 * AppendParam or row text, become SQL in the builders, run through ExecDBSQL or ExecDBInsert, and
 * come back through QueryToResult, where Records splits and decodes them. The settings, the pool,
 * the last error, the open hook and the reported database kind are shared by the whole process, so
 * the fixtures close the pool before they switch or restore settings. Temporary tables serve as
 * marks that show whether a pooled connection survived.
 */
#include "groupware/CalendarDB.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "groupware/CalendarCore.h"
#include "lib/AnsiStrings.h"
#include "lib/URLCoding.h"
#include "platform/Paths.h"
#include "runtime/DBInterface.h"
#include "runtime/DBLogCapture.h"
#include "runtime/SQLiteDB.h"
#include "runtime/DBTestServers.h"
#include "runtime/StructureUnit.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

// Each test owns a configuration folder (the default SQLite file lies below
// it, the logs root too) and an empty pool; the settings, folders and the
// reported database kind are put back afterwards.
class CalendarDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Dir.Path().empty());
        std::memcpy(&FSaved, &MailSettings(), sizeof FSaved);
        FSavedConfig = GetConfigPath();
        // The pool is emptied before the paths change, so no connection opened under the previous
        // folder can serve this test.
        CloseDBQueryPool();
        ResetGroupwareDBType();
        SetConfigPath(FromOsPath(Dir.Path()) + "\\");
        MailSettings().LogPath = FromOsPath(Dir.Path()) + "\\logs\\";
        // The relative file name resolves below the configuration folder. The last field picks the
        // driver: 3 is SQLite here, and a test below uses 9 as a driver that does not exist.
        MailSettings().GroupwareConnectionString = "calendar\\groupware.db;;;;7;3";
        // Large enough that ordinary tests do not run out of slots; tests about the pool itself
        // set 1 or 2.
        MailSettings().GroupwareQueryPoolSize = 64;
    }
    void TearDown() override {
        // Connections close first, while their database files and settings are still in place. Dir
        // is a member, so its folder outlives this method.
        CloseDBQueryPool();
        ResetGroupwareDBType();
        std::memcpy(&MailSettings(), &FSaved, sizeof FSaved);
        SetConfigPath(FSavedConfig);
    }
    // Every line of the error log so far.
    std::string ErrorLog() const {
        std::string all;
        std::error_code ec;
        // With the error code argument a logs folder that does not exist yet gives an empty range
        // instead of an exception, and the result is then empty text.
        for (const auto& e : std::filesystem::recursive_directory_iterator(Dir.Path() + "/logs", ec)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }
    // Whether the temporary table Name exists on the query's connection, so
    // whether the connection lived on since it was made there (SQLite).
    static bool HasTempTable(TDBQuery* Query, const std::string& Name) {
        // SQLite lists temporary tables per connection, so only the connection that made Name
        // finds it. A query passed in comes back even without rows, which is why Eof must be
        // checked as well. Name goes into the literal as it is and must not hold a quote.
        return OpenDBQuery("SELECT name FROM sqlite_temp_master WHERE name = '" + Name + "'", Query) &&
               !Query->Eof();
    }

    testing::TTempFolder Dir;

private:
    TmailStructure FSaved;
    std::string FSavedConfig;
};

// ---- The pool (SQLite) --------------------------------------------------------------

TEST_F(CalendarDBTest, AFullPoolHandsOutADedicatedQueryThatIsClosedOnRelease) {
    // Two slots, so the third request below overflows the pool.
    MailSettings().GroupwareQueryPoolSize = 2;
    TDBQuery* q1 = GetDefaultDBQuery();
    TDBQuery* q2 = GetDefaultDBQuery();
    TDBQuery* q3 = GetDefaultDBQuery();
    ASSERT_NE(q1, nullptr);
    ASSERT_NE(q2, nullptr);
    ASSERT_NE(q3, nullptr);
    EXPECT_NE(q1, q2);
    EXPECT_NE(q3, q1);
    EXPECT_NE(q3, q2);
    for (TDBQuery* q : {q1, q2, q3}) EXPECT_TRUE(q->Connection->Connected());
    // Marks q1's connection; the mark is gone once that connection closes.
    ASSERT_TRUE(ExecDBSQL("CREATE TEMP TABLE mark1 (x integer)", q1));
    ASSERT_TRUE(ExecDBSQL("CREATE TABLE t (x integer)", q1));

    // The dedicated query holds a write transaction; released, its
    // connection closes and the lock goes with it.
    ASSERT_TRUE(q3->BeginTransaction());
    // This insert takes SQLite's write lock. Were q3's connection still open after its release,
    // the insert through q2 further down would find the database locked.
    ASSERT_TRUE(ExecDBSQL("INSERT INTO t VALUES (3)", q3));
    ReleaseDBQuery(q3);
    // Release takes the pointer by reference and sets it to null, so a stale pointer cannot be
    // used by accident.
    EXPECT_EQ(q3, nullptr);
    EXPECT_TRUE(ExecDBSQL("INSERT INTO t VALUES (1)", q2));

    // A fourth request after one release gets the freed slot, whose
    // connection stayed open.
    TDBQuery* const first = q1;
    // Releasing clears q1, hence the copy in first for the comparison. The equal pointer shows
    // that the slot is reused, and the temporary table that its connection was not reopened.
    ReleaseDBQuery(q1);
    TDBQuery* q4 = GetDefaultDBQuery();
    EXPECT_EQ(q4, first);
    EXPECT_TRUE(HasTempTable(q4, "mark1"));
    ReleaseDBQuery(q4);
    ReleaseDBQuery(q2);
}

TEST_F(CalendarDBTest, ADedicatedRequestNeverTakesASlot) {
    MailSettings().GroupwareQueryPoolSize = 2;
    // Requested before the others: had it taken one of the two slots, q1 or q2 would have been an
    // overflow query, whose connection closes on release and loses its temporary table.
    TDBQuery* d = GetDBQuery(/*Dedicated=*/true, "");
    ASSERT_NE(d, nullptr);
    TDBQuery* q1 = GetDefaultDBQuery();
    TDBQuery* q2 = GetDefaultDBQuery();
    ASSERT_NE(q1, nullptr);
    ASSERT_NE(q2, nullptr);
    ASSERT_TRUE(ExecDBSQL("CREATE TEMP TABLE m1 (x integer)", q1));
    ASSERT_TRUE(ExecDBSQL("CREATE TEMP TABLE m2 (x integer)", q2));
    ReleaseDBQuery(q1);
    ReleaseDBQuery(q2);
    ReleaseDBQuery(d);
    // Both slot connections come back with their temporary tables.
    TDBQuery* a = GetDefaultDBQuery();
    TDBQuery* b = GetDefaultDBQuery();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The tables also fix the order: free slots are handed out again in the order of the first
    // round, so a finds m1 and b finds m2.
    EXPECT_TRUE(HasTempTable(a, "m1"));
    EXPECT_TRUE(HasTempTable(b, "m2"));
    ReleaseDBQuery(a);
    ReleaseDBQuery(b);
}

TEST_F(CalendarDBTest, AConnectionThatFailsFreesItsSlot) {
    MailSettings().GroupwareQueryPoolSize = 2;
    // A plain file under this name keeps the folder for the database from being made, so opening
    // must fail.
    Dir.AddFile("blocked", "a file where the database folder should be");
    const char* const broken[] = {
        "blocked\\groupware.db;;;;7;3",  // cannot be opened
        "calendar\\groupware.db;;;;7;9",  // cannot even be made: no such driver
    };
    for (const char* conn : broken) {
        SCOPED_TRACE(conn);
        MailSettings().GroupwareConnectionString = conn;
        // Three failures against two slots: if a failed open kept its slot, the pool would be used
        // up here, and q1 and q2 below would be dedicated queries whose temporary tables vanish on
        // release.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(GetDefaultDBQuery(), nullptr);
        // A search from the end limited to position 0 matches only at the start, so this tests the
        // prefix.
        EXPECT_EQ(GetLastDBError().rfind("DB groupware ", 0), 0u) << GetLastDBError();
    }
    MailSettings().GroupwareConnectionString = "calendar\\groupware.db;;;;7;3";
    TDBQuery* q1 = GetDefaultDBQuery();
    TDBQuery* q2 = GetDefaultDBQuery();
    ASSERT_NE(q1, nullptr);
    ASSERT_NE(q2, nullptr);
    ASSERT_TRUE(ExecDBSQL("CREATE TEMP TABLE m1 (x integer)", q1));
    ASSERT_TRUE(ExecDBSQL("CREATE TEMP TABLE m2 (x integer)", q2));
    ReleaseDBQuery(q1);
    ReleaseDBQuery(q2);
    TDBQuery* a = GetDefaultDBQuery();
    TDBQuery* b = GetDefaultDBQuery();
    EXPECT_TRUE(HasTempTable(a, "m1"));
    EXPECT_TRUE(HasTempTable(b, "m2"));
    ReleaseDBQuery(a);
    ReleaseDBQuery(b);
}

TEST_F(CalendarDBTest, AnotherConnectionStringRebuildsTheSlot) {
    // With a single slot the second request has to meet the slot that already holds a connection
    // for the first string.
    MailSettings().GroupwareQueryPoolSize = 1;
    TDBQuery* q = GetDefaultDBQuery();
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(ExecDBSQL("CREATE TEMP TABLE m (x integer)", q));
    ReleaseDBQuery(q);
    q = GetDBQuery(false, "other.db;;;;7;3");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Connection->PrimaryConnectionString(), "other.db;;;;7;3");
    // The missing mark shows that the old connection was replaced and not just relabelled with the
    // new string.
    EXPECT_FALSE(HasTempTable(q, "m"));
    ReleaseDBQuery(q);
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() + "/other.db"));
}

// ---- The host's connection hook ----------------------------------------------------

int32_t HookRuns = 0;
void SetFullSync(TDBConnection& Connection) {
    ++HookRuns;
    Connection.SQLite()->ExecSQL("PRAGMA synchronous=FULL");
}
// Changes the connection, then fails: the changed connection must not serve.
void FailAfterSetting(TDBConnection& Connection) {
    // The change comes before the throw on purpose: a connection that wrongly stayed in the slot
    // would later answer 2 instead of 0.
    SetFullSync(Connection);
    throw EDatabaseError("refused by the host");
}
// Installs a hook for one block and removes it on any way out, including the early return of a
// failed ASSERT. It puts back null, not an earlier hook, so scopes must not be nested.
struct THookScope {
    explicit THookScope(TGroupwareConnectionOpenHook Hook) { SetGroupwareConnectionOpenHook(Hook); }
    ~THookScope() { SetGroupwareConnectionOpenHook(nullptr); }
};

TEST_F(CalendarDBTest, TheOpenHookRunsOnceForEachNewConnectionAndAFailingOneFailsTheOpen) {
    MailSettings().GroupwareQueryPoolSize = 1;
    HookRuns = 0;
    std::string result;
    {
        THookScope scope(SetFullSync);
        ASSERT_TRUE(QueryToResult("PRAGMA synchronous", nullptr, false, result)) << GetLastDBError();
        // The result text is a header line and then one line per row; a cell ends with & and a
        // line with CR LF.
        EXPECT_EQ(result, "synchronous&\r\n2&\r\n");
        // The slot keeps its open connection; a dedicated query opens its own.
        ASSERT_TRUE(QueryToResult("PRAGMA synchronous", nullptr, false, result));
        EXPECT_EQ(HookRuns, 1);
        TDBQuery* d = GetDBQuery(/*Dedicated=*/true, "");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(HookRuns, 2);
        ReleaseDBQuery(d);
    }
    // An open slot would be reused without calling a hook, so the pool must be emptied for the
    // failing hook to be reached.
    CloseDBQueryPool();
    {
        THookScope scope(FailAfterSetting);
        // Both ways to a connection are tried, through the slot and dedicated, since either must
        // refuse when the hook throws.
        EXPECT_EQ(GetDefaultDBQuery(), nullptr);
        EXPECT_EQ(GetDBQuery(/*Dedicated=*/true, ""), nullptr);
        EXPECT_NE(GetLastDBError().find("refused by the host"), std::string::npos) << GetLastDBError();
    }
    // The slot's connection was closed, so it opens again without the hook.
    ASSERT_TRUE(QueryToResult("PRAGMA synchronous", nullptr, false, result)) << GetLastDBError();
    // 0 is the value a connection has when no hook changed it, so the one set to 2 by the failing
    // hook is not in use.
    EXPECT_EQ(result, "synchronous&\r\n0&\r\n");
}

TEST_F(CalendarDBTest, WithoutAConnectionStringThereIsNoQuery) {
    MailSettings().GroupwareConnectionString = "";
    EXPECT_EQ(GetDefaultDBQuery(), nullptr);
    EXPECT_FALSE(ExecDBSQL("SELECT 1"));
    // Starts with text in it, so the empty string afterwards proves that a failed query clears the
    // result.
    std::string result = "stale";
    EXPECT_FALSE(QueryToResult("SELECT 1", nullptr, false, result));
    EXPECT_EQ(result, "");
}

TEST_F(CalendarDBTest, ExecDBSQLOnAConnectionStringUsesADedicatedQuery) {
    MailSettings().GroupwareQueryPoolSize = 1;
    EXPECT_TRUE(ExecDBSQL("CREATE TABLE t (x integer)", nullptr, "side.db;;;;7;3"));
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() + "/side.db"));
    // The pool's one slot was not taken, nor rebuilt for the other string.
    TDBQuery* q = GetDefaultDBQuery();
    ASSERT_NE(q, nullptr);
    // If the side database had gone through the slot, the string would now be side.db or the slot
    // would have been rebuilt.
    EXPECT_EQ(q->Connection->PrimaryConnectionString(), "calendar\\groupware.db;;;;7;3");
    ReleaseDBQuery(q);
}

TEST_F(CalendarDBTest, DatabaseErrorsAreLoggedWithTheirSQL) {
    const std::string bad = "SELECT x FROM no_such_table";
    std::string result = "stale";
    EXPECT_FALSE(QueryToResult(bad, nullptr, false, result));
    EXPECT_EQ(result, "");
    const std::string last = GetLastDBError();
    EXPECT_EQ(last.rfind("DB groupware ", 0), 0u) << last;
    const std::string tail = ", SQL: " + bad;
    // Without this check a shorter message would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(last.size(), tail.size());
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail);
    const std::string log = ErrorLog();
    EXPECT_NE(log.find("DB groupware "), std::string::npos) << log;
    EXPECT_NE(log.find(tail), std::string::npos) << log;

    EXPECT_FALSE(ExecDBSQL("INSERT INTO no_such_table VALUES (1)"));
    EXPECT_NE(GetLastDBError().find(", SQL: INSERT INTO no_such_table VALUES (1)"), std::string::npos);
    EXPECT_EQ(OpenDBQuery("SELECT x FROM no_such_table"), nullptr);

    // Without SQL the message gets no ", SQL: " part.
    LogDBError("lost", "");
    EXPECT_EQ(GetLastDBError(), "DB groupware lost");
    // An empty message is ignored, and the previous error stays.
    LogDBError("", "ignored");
    EXPECT_EQ(GetLastDBError(), "DB groupware lost");
    // Closing the pool also forgets the last error, so a test does not inherit one from the test
    // before.
    CloseDBQueryPool();
    EXPECT_EQ(GetLastDBError(), "");
}

TEST_F(CalendarDBTest, OpenDBQueryHandsBackOnlyAQueryWithRows) {
    ASSERT_TRUE(ExecDBSQL("CREATE TABLE t (x integer)"));
    // No rows and a failed statement look the same to a caller without its own query: null, with
    // nothing to release.
    EXPECT_EQ(OpenDBQuery("SELECT x FROM t"), nullptr);
    ASSERT_TRUE(ExecDBSQL("INSERT INTO t VALUES (7)"));
    TDBQuery* q = OpenDBQuery("SELECT x FROM t");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->FieldUTF8ByIndex(0), "7");
    // A given query comes back with rows or without.
    EXPECT_EQ(OpenDBQuery("SELECT x FROM t WHERE x = 0", q), q);
    EXPECT_TRUE(q->Eof());
    ReleaseDBQuery(q);
}

TEST_F(CalendarDBTest, ConnectionsReportTheirKindWhenTheyOpen) {
    // As if the host had set nothing usable.
    SetGroupwareDBType(dbtDefault, TDBDetails{true, false});
    // MagicQuotes starts as true, the wrong value for SQLite, so the false below can only come
    // from opening the connection.
    TDBQuery* q = GetDefaultDBQuery();
    ASSERT_NE(q, nullptr);
    ReleaseDBQuery(q);
    EXPECT_EQ(GroupwareDBType(), dbtSQLite);
    EXPECT_FALSE(GroupwareDBDetails().MagicQuotes);
}

// ---- Statements and results on SQLite and MariaDB ----------------------------------

enum class TBackend { SQLite, MariaDB };

// Runs the tests below once per database. Everything after SetUp goes through the same calls, and
// where the servers must differ a test asks GetParam. Builders escape according to the reported
// database kind, so a connection must have opened before SQL is built.
class CalendarDBBackendTest : public CalendarDBTest, public ::testing::WithParamInterface<TBackend> {
protected:
    void SetUp() override {
        CalendarDBTest::SetUp();
        if (GetParam() == TBackend::MariaDB) {
            // An unavailable server fails the test with the reason instead of skipping it.
            ASSERT_TRUE(testing::DBServers().Error.empty()) << testing::DBServers().Error;
            Maria = std::make_unique<testing::TMariaDBDatabase>();
            MailSettings().GroupwareConnectionString = Maria->ConnectionString();
            // Reading the setting back shows that it holds the whole connection string.
            ASSERT_EQ(MailSettings().GroupwareConnectionString.Str(), Maria->ConnectionString());
        }
        // Zeroed, as before any host set it: the first connection corrects it.
        SetGroupwareDBType(dbtDefault, TDBDetails{false, false});
        // Besides making the table, this opens the first connection, which sets the real kind and
        // MagicQuotes. Without it AddContact would build its first statement with the zeroed
        // details, and backslashes would be escaped wrongly for MariaDB.
        ASSERT_TRUE(ExecDBSQL("CREATE TABLE ContactItem (ITM_ID varchar(64) NOT NULL PRIMARY KEY, "
                              "ItmTitle text, ItmCompany text, ItmFolder text, Itm_Created bigint)"));
    }
    void TearDown() override {
        // Pooled connections must be gone before their MariaDB database is dropped; the second
        // close in the base class then finds an empty pool.
        CloseDBQueryPool();
        Maria.reset();
        CalendarDBTest::TearDown();
    }
    // Inserts one contact through the row-text builder.
    void AddContact(const std::string& Id, const std::string& Title, const std::string& Company) {
        // The builder takes the id by a changeable reference, so it gets a copy.
        std::string row, id = Id;
        AppendParam(row, "ItmTitle", Title);
        AppendParam(row, "ItmCompany", Company);
        const std::string sql = BuildInsertOrUpdateSQL(row, id, "ContactItem", "ITM_ID", "", /*ForceInsert=*/true, "");
        ASSERT_TRUE(ExecDBSQL(sql)) << sql << "\n" << GetLastDBError();
    }
    // The column values of each record of a result text, decoded.
    static std::vector<std::vector<std::string>> Records(const std::string& Result) {
        TAnsiStringList lines;
        lines.SetText(Result);
        std::vector<std::vector<std::string>> rows;
        for (int32_t i = 1; i < lines.Count(); ++i) {
            std::vector<std::string> row;
            const std::string& line = lines[i];
            size_t start = 0, amp;
            while ((amp = line.find('&', start)) != std::string::npos) {
                // Splitting comes before decoding because an & inside a value is stored as %26.
                // For example "a&b%20c&" gives "a" and "b c", and "&" alone gives one empty value.
                row.push_back(URLDecode(line.substr(start, amp - start)));
                start = amp + 1;
            }
            rows.push_back(row);
        }
        return rows;
    }

    std::unique_ptr<testing::TMariaDBDatabase> Maria;
};

TEST_P(CalendarDBBackendTest, ValuesRoundTripThroughTheBuildersAndResultText) {
    const std::string values[] = {
        "\\'",                           // on MariaDB a lone "\'" would end the literal
        "O'Brien\\\\ \\n \\%_%s%d",
        "tab\there, line\r\nbreak, bare\rCR and\nLF",
        std::string("ctl\x01\x1F mid"),
        "\xC3\xA9t\xC3\xA9 & = + %u00e9",
        "' OR '1'='1",
    };
    int n = 0;
    for (const std::string& v : values) AddContact("c" + std::to_string(n++), v, "x");
    std::string result;
    // No order is asked for. The ids c0 to c5 sort the same by key as by insertion, so either
    // order matches values; an eleventh entry, c10, would sort before c2 and break the comparison
    // by index.
    ASSERT_TRUE(QueryToResult("SELECT ITM_ID, ItmTitle FROM ContactItem", nullptr, false, result)) << GetLastDBError();
    const auto rows = Records(result);
    ASSERT_EQ(rows.size(), std::size(values));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rows[i].size(), 2u);
        EXPECT_EQ(rows[i][1], values[i]);
    }
    // The reported details escape for the server in use.
    EXPECT_EQ(GroupwareDBDetails().MagicQuotes, GetParam() == TBackend::MariaDB);
}

TEST_P(CalendarDBBackendTest, UpdatesFindRowsByEscapedIdsAndKeep64BitNumbers) {
    // The quote and the backslash in the id must be escaped alike in the insert, the update and
    // the WHERE clause, or the row is not found and its title stays "old".
    AddContact("it'\\d", "old", "x");
    std::string id = "it'\\d";
    // ItmFolder in the row text is not taken over, as the empty column below shows, while
    // Itm_Created arrives through the separate extra text. 4102444800 does not fit a signed 32-bit
    // number, where it would turn into -192522496.
    const std::string sql = BuildInsertOrUpdateSQL("ItmTitle=new&ItmFolder=hijack&", id, "ContactItem", "ITM_ID",
                                                   "Itm_Created=4102444800&", false, "");
    ASSERT_TRUE(ExecDBSQL(sql)) << sql;
    std::string result;
    ASSERT_TRUE(QueryToResult("SELECT ItmTitle, ItmFolder, Itm_Created FROM ContactItem WHERE ITM_ID = " +
                                  QuoteSQLString(id),
                              nullptr, false, result));
    const auto rows = Records(result);
    ASSERT_EQ(rows.size(), 1u) << result;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"new", "", "4102444800"}));
}

TEST_P(CalendarDBBackendTest, ResultTextHasAHeaderAndOneLinePerRow) {
    std::string result;
    ASSERT_TRUE(QueryToResult("SELECT ITM_ID, ItmTitle FROM ContactItem", nullptr, false, result));
    // The header is written even without rows, and ResultIsEmpty counts such a text as empty.
    EXPECT_EQ(result, "ITM_ID&ItmTitle&\r\n");
    EXPECT_TRUE(ResultIsEmpty(result));

    AddContact("a", "two words & more\r\nlines", "x");
    ASSERT_TRUE(QueryToResult("SELECT ITM_ID, ItmTitle FROM ContactItem", nullptr, false, result));
    EXPECT_EQ(result, "ITM_ID&ItmTitle&\r\na&two%20words%20%26%20more%0D%0Alines&\r\n");
    // Column names become lower case and are paired with the values of the row, which stay
    // encoded.
    EXPECT_EQ(ResultToParamText(result), "itm_id=a&itmtitle=two%20words%20%26%20more%0D%0Alines&");
}

TEST_P(CalendarDBBackendTest, OrderAndPaging) {
    // Titles run from t00 to t29; two digits make text order equal number order.
    for (int i = 0; i < 30; ++i) {
        char title[16];
        std::snprintf(title, sizeof title, "t%02d", i);
        AddContact(std::string("id") + title, title, "x");
    }
    // A limit of 0 means no limit. In the first case descending order starts at t29, skipping 20
    // rows leads to t09, and ten rows end at t00. In the third only t25 to t29 remain, five of the
    // ten asked for.
    struct {
        const char* Name;
        uint32_t Index, Limit;
        const char* Order;
        int First, Count, Step;  // expected titles: First, First+Step, ... Count of them
    } cases[] = {
        {"index 20, limit 10, descending", 20, 10, "ItmTitle DESC", 9, 10, -1},
        {"index 5 without a limit skips five", 5, 0, "ItmTitle", 5, 25, 1},
        {"a limit past the end", 25, 10, "ItmTitle", 25, 5, 1},
        {"index past the end", 40, 0, "ItmTitle", 0, 0, 1},
        {"no paging", 0, 0, "ItmTitle DESC", 29, 30, -1},
    };
    testing::TDBLogCapture trace(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TResultAttributes attributes;
        attributes.Index = c.Index;
        attributes.Limit = c.Limit;
        attributes.Order = c.Order;
        std::string result;
        // Cleared per case, so SQL traced for an earlier case cannot satisfy the check at the end
        // of this one.
        testing::TDBLogCapture::Reset();
        ASSERT_TRUE(QueryToResult("SELECT ItmTitle FROM ContactItem", &attributes, false, result));
        const auto rows = Records(result);
        ASSERT_EQ(rows.size(), size_t(c.Count));
        for (int i = 0; i < c.Count; ++i) {
            char title[16];
            std::snprintf(title, sizeof title, "t%02d", c.First + i * c.Step);
            EXPECT_EQ(rows[size_t(i)][0], title);
        }
        // A limit goes into the SQL, where the database pages.
        const std::string limit = " LIMIT " + std::to_string(c.Index) + "," + std::to_string(c.Limit);
        // With limit 10 and index 20 the trace must hold "ORDER BY ItmTitle DESC LIMIT 20,10".
        // With limit 0 no such clause may appear, though index 5 still skips five rows.
        EXPECT_EQ(testing::TDBLogCapture::DatabaseHas("ORDER BY " + std::string(c.Order) + limit), c.Limit != 0)
            << testing::TDBLogCapture::All();
    }
}

TEST_P(CalendarDBBackendTest, RepeatedRowsAreDroppedOnRequest) {
    AddContact("1", "a", "same");
    AddContact("2", "b", "same");
    AddContact("3", "c", "other");
    TResultAttributes order;
    // Descending order puts "same" before "other", so the two equal rows stand next to each other.
    order.Order = "ItmCompany DESC";
    std::string result;
    ASSERT_TRUE(QueryToResult("SELECT ItmCompany FROM ContactItem", &order, true, result));
    EXPECT_EQ(result, "ItmCompany&\r\nsame&\r\nother&\r\n");
    ASSERT_TRUE(QueryToResult("SELECT ItmCompany FROM ContactItem", &order, false, result));
    EXPECT_EQ(result, "ItmCompany&\r\nsame&\r\nsame&\r\nother&\r\n");
}

// Replaces the prepared row text with the first field and "!&", so "a" becomes "a!&", and counts
// the calls in Value1. The hook has to write the closing & itself.
void UpperCaseRow(TResultRowContext& Context, TDBQuery& Query, std::string& Row) {
    ++Context.Value1;
    Row = Query.FieldUTF8ByIndex(0) + "!&";
}

TEST_P(CalendarDBBackendTest, TheRowHookRewritesRowsIntoTheCallersList) {
    AddContact("1", "a", "x");
    AddContact("2", "b", "x");
    TAnsiStringList list;
    // Text already in the list stays in front of the header in the result.
    list.Add("kept&");
    TResultRowContext context;
    // The context only points to the list, which must live until the query is done.
    context.List = &list;
    context.Callback = UpperCaseRow;
    std::string result;
    ASSERT_TRUE(QueryToResult("SELECT ItmTitle FROM ContactItem ORDER BY ItmTitle", nullptr, false, result, &context));
    EXPECT_EQ(result, "kept&\r\nItmTitle&\r\na!&\r\nb!&\r\n");
    EXPECT_EQ(context.Value1, 2);
}

TEST_P(CalendarDBBackendTest, StatementsRunInOneTransactionOnAHeldQuery) {
    TDBQuery* q = GetDefaultDBQuery();
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(q->BeginTransaction());
    // The held query must be passed along; without it the statement would run on another query,
    // outside this transaction.
    EXPECT_TRUE(ExecDBSQL("INSERT INTO ContactItem (ITM_ID) VALUES ('t1')", q));
    EXPECT_FALSE(ExecDBSQL("INSERT INTO ContactItem (ITM_ID) VALUES ('t1')", q));  // duplicate key
    // The rollback has to undo the first insert too, although that one succeeded before the
    // duplicate failed.
    q->Rollback();
    ReleaseDBQuery(q);
    std::string result;
    ASSERT_TRUE(QueryToResult("SELECT ITM_ID FROM ContactItem", nullptr, false, result));
    EXPECT_TRUE(ResultIsEmpty(result)) << result;
}

// A row insert with its values bound stores what its text stores, and its
// text is the builder's; values that cannot go bound run as that text.
TEST_P(CalendarDBBackendTest, ARowInsertStoresWhatItsTextStores) {
    const struct {
        std::string Title, Company, Created;
    } cases[] = {
        {"plain", "x", "1797104971"},
        {"  kept leading blanks", "trailing blanks go  \t", "-5"},
        {"O'Brien \\ \\n \\% _", "", "+0042"},                // quotes, backslashes, an empty text
        {"line\r\nbreak and bare\nLF", "\xC3\xA9t\xC3\xA9", "abc"},  // a line break runs as text; no number
        {"big", "y", "99999999999999999999"},                      // beyond 64 bits: as the text has it
        {"max", "z", "9223372036854775807"},
        {"min", "\x01" "control\tbytes", "-9223372036854775808"},
        {"not UTF-8 \xFF\xFE\x80", "\xC3", "-0"},  // bytes no charset reads
        {" ", std::string(300, 'x'), "007"},        // blanks alone; longer than its column
    };
    std::string select = "SELECT ITM_ID, ItmTitle, ItmCompany, ItmFolder, Itm_Created";
    // SQLite types each stored value by itself, so a number stored as text could look the same in
    // the result; typeof shows the difference.
    if (GetParam() == TBackend::SQLite) select += ", typeof(Itm_Created), typeof(ItmCompany)";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        std::string row, extra;
        AppendParam(row, "ItmTitle", c.Title);
        AppendParam(row, "ItmCompany", c.Company);
        AppendParam(row, "ItmFolder", "not from the row");
        // ItmFolder is given in both the row and the extra text, so both ways must settle the
        // clash alike.
        AppendParam(extra, "ItmFolder", "Contacts");
        AppendParam(extra, "Itm_Created", c.Created);
        // Two ids, since both rows go into one table under its primary key.
        std::string boundID = "b" + std::to_string(i), textID = "t" + std::to_string(i);
        const std::unique_ptr<TRowInsert> insert = BuildRowInsert(row, boundID, "ContactItem", "ITM_ID", extra);
        ASSERT_NE(insert, nullptr);
        std::string sameID = boundID;
        EXPECT_EQ(insert->Text(), BuildInsertOrUpdateSQL(row, sameID, "ContactItem", "ITM_ID", extra, true, ""));
        const bool boundOK = ExecDBInsert(*insert);
        const bool textOK =
            ExecDBSQL(BuildInsertOrUpdateSQL(row, textID, "ContactItem", "ITM_ID", extra, true, ""));
        // A refused value is fine as long as both ways refuse it.
        EXPECT_EQ(boundOK, textOK) << GetLastDBError();
        std::string bound, text;
        const std::string where = " FROM ContactItem WHERE ITM_ID = ";
        ASSERT_TRUE(QueryToResult(select + where + QuoteSQLString(boundID), nullptr, false, bound));
        ASSERT_TRUE(QueryToResult(select + where + QuoteSQLString(textID), nullptr, false, text));
        auto boundRows = Records(bound), textRows = Records(text);
        ASSERT_EQ(boundRows.size(), textRows.size());
        // Both ways refused the values, so there is nothing to compare.
        if (boundRows.empty()) continue;
        // The ids differ by design, as b0 and t0 do, and are blanked so that only the other
        // columns count.
        boundRows[0][0] = textRows[0][0] = "";
        EXPECT_EQ(boundRows, textRows);
    }
    // A new id each time none is given.
    std::string first, second;
    ASSERT_NE(BuildRowInsert("ItmTitle=a&", first, "ContactItem", "ITM_ID", ""), nullptr);
    ASSERT_NE(BuildRowInsert("ItmTitle=a&", second, "ContactItem", "ITM_ID", ""), nullptr);
    // The builder hands the new id back through the reference.
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second);
    // Nothing declared is left: no insert.
    std::string none;
    EXPECT_EQ(BuildRowInsert("NoSuchColumn=1&", none, "ContactItem", "", ""), nullptr);
}

// Runs each value once with a placeholder and once as plain SQL text, and counts how often the
// text had to be made to tell which way was taken.
TEST_P(CalendarDBBackendTest, ABoundSelectReadsWhatItsTextReads) {
    const std::string values[] = {
        "plain",
        "O'Brien \\' \\\\ %s %d ?",
        "line\r\nbreak",  // not bound: the text runs
        "",
        "  leading blanks",
        "\xC3\xA9t\xC3\xA9 & = +",
    };
    int n = 0;
    for (const std::string& v : values) AddContact("c" + std::to_string(n++), v, "x");
    // A near match of the second value that must not turn up in its result.
    AddContact("other", "O'Brien", "x");
    const std::string select = "SELECT ITM_ID, ItmTitle, ItmCompany FROM ContactItem WHERE ItmTitle = ";
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        int made = 0;
        // The text is passed as a function so that it need only be built when it is wanted; made
        // counts the calls.
        const std::function<std::string()> text = [&] {
            ++made;
            return select + QuoteSQLString(v) + " And ItmCompany = 'x'";
        };
        const TDBBoundValue bound[] = {{true, 0, v}};
        std::string fromBound = "stale", fromText;
        ASSERT_TRUE(QueryBoundToResult(select + "? And ItmCompany = 'x'", bound, 1, text, fromBound))
            << GetLastDBError();
        ASSERT_TRUE(QueryToResult(text(), nullptr, false, fromText));
        EXPECT_EQ(fromBound, fromText);
        // Exactly one row, so two empty results cannot pass as equal.
        EXPECT_EQ(Records(fromBound).size(), 1u) << fromBound;
        // SQLite reads a plain value bound, without its text.
        const bool bindable = GetParam() == TBackend::SQLite && v.find('\n') == std::string::npos;
        // The direct call to text() above accounts for 1. A count of 2 means QueryBoundToResult
        // built the text as well, which is expected on MariaDB and for the value with a line
        // break.
        EXPECT_EQ(made, bindable ? 1 : 2);
    }
    // A failure logs the text the statement stands for.
    const std::function<std::string()> text = [] { return std::string("SELECT x FROM no_such_table WHERE y = 'it''s'"); };
    const std::string it = "it's";
    const TDBBoundValue bound[] = {{true, 0, it}};
    std::string result = "stale";
    EXPECT_FALSE(QueryBoundToResult("SELECT x FROM no_such_table WHERE y = ?", bound, 1, text, result));
    EXPECT_EQ(result, "");
    const std::string last = GetLastDBError();
    const std::string tail = ", SQL: " + text();
    ASSERT_GE(last.size(), tail.size()) << last;
    // The logged SQL holds the literal 'it''s' and not the placeholder, so it can be read without
    // the bound values.
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail);
}

// The name function makes the runs end in /SQLite or /MariaDB instead of an index, so one database
// can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Databases, CalendarDBBackendTest, ::testing::Values(TBackend::SQLite, TBackend::MariaDB),
                         [](const auto& Info) { return Info.param == TBackend::SQLite ? "SQLite" : "MariaDB"; });

} // namespace
} // namespace corvane
