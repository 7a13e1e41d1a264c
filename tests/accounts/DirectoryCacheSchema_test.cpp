// The cache's tables: made new, upgraded from every older version (schemas
// made by hand from the old CREATE texts), and one round of changes on a
// real Firebird.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "AccountsJournal.h"
#include "DirectoryCacheTestSupport.h"
#include "accounts/AccountNotificationUnit.h"
#include "platform/Paths.h"
#include "runtime/DBMigration.h"
#include "runtime/FBLSimple.h"
#include "support/TempFolder.h"

namespace corvane::testing {
namespace {

// An enum of its own, because the fixture's TCacheBackend has no Firebird. SetUp and Fresh bridge
// the two.
enum class TSchemaBackend { SQLite, MariaDB, Firebird };

// The returned text becomes the last part of each test's name, as in OneRoundOfChanges/Firebird.
// gtest accepts only letters, digits and underscores there, and the names must differ from each
// other.
std::string SchemaBackendName(const ::testing::TestParamInfo<TSchemaBackend>& Info) {
    switch (Info.param) {
    case TSchemaBackend::SQLite: return "SQLite";
    case TSchemaBackend::MariaDB: return "MariaDB";
    default: return "Firebird";
    }
}

// Runs each schema test on three database kinds. The base fixture supplies the folders, the Cache
// object and the final clean-up; this class then points Conn at an empty database of the kind
// under test. Tests read and write through Conn, so a test that needs another empty database calls
// Fresh again with a number not yet used.
class DirectoryCacheSchemaTest : public DirectoryCacheFixture, public ::testing::WithParamInterface<TSchemaBackend> {
protected:
    // The base fixture can only prepare SQLite or MariaDB, so Firebird passes as SQLite here and
    // gets its real connection from Fresh. Fresh has to come last, since SetUpCache sets Conn too
    // and would overwrite the choice.
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(GetParam() == TSchemaBackend::MariaDB ? TCacheBackend::MariaDB : TCacheBackend::SQLite);
        Fresh(0);
    }
    // A new, empty database for the connection (the old one is left behind).
    void Fresh(int N) {
        // N keeps the file names apart within one test: SetUp takes 0, so further calls start at
        // 1. MariaDB needs no number, as each TMariaDBDatabase brings its own connection string.
        if (GetParam() == TSchemaBackend::SQLite) {
            Conn = InsideDir + "\\schema" + std::to_string(N) + ".db;;;;7;3";
        } else if (GetParam() == TSchemaBackend::MariaDB) {
            Dbs.push_back(std::make_unique<TMariaDBDatabase>());
            Conn = Dbs.back()->ConnectionString();
        } else {
            const std::string file = Dir + "/schema" + std::to_string(N) + ".fdb";
            // copy_file fails when the target exists, so using the same N twice in one test throws
            // here instead of silently reusing a filled database.
            std::filesystem::copy_file(EmptyFirebirdDatabase(), file);
            Conn = FromOsPath(file) + ";SYSDBA;masterkey;;6;4";
            // An idle attachment kept for the test holds the database open in
            // the engine: else each statement's own connection opens it and
            // its end closes it again, unmapping the engine's cache each time.
            Holder = std::make_unique<TFireBirdDatabase>();
            Holder->DBFile = FromOsPath(file);
            Holder->User = "SYSDBA";
            Holder->Password = "masterkey";
            Holder->Connect();
        }
        // Conn and the cache's connection must name the same database: Cache writes through the
        // one set here, while Rows, Works and Version look at the result through Conn.
        SetDirectoryCacheConnection(Conn);
    }
    // True when the statement ran. Tests also use it the other way round, to show that the
    // database refuses a statement.
    bool Works(const std::string& SQL) { return RunOn(Conn, SQL); }
    // Gives "(none)" when the key is missing or stored more than once. If the SELECT itself fails,
    // SelectOn returns one row without item_value, and the result is an empty text, so a missing
    // table and a missing key look different in the failure message.
    std::string Version() {
        auto rows = SelectOn(Conn, "SELECT item_value FROM MetaData WHERE item_key='directorycache_version'",
                             {"item_value"});
        return rows.size() == 1 ? rows[0]["item_value"] : std::string("(none)");
    }
    bool IsFirebird() const { return GetParam() == TSchemaBackend::Firebird; }

    // An empty Firebird database made once per process; each test copies
    // it, since the engine's making of one costs far more than the copy.
    static const std::string& EmptyFirebirdDatabase() {
        // Declared before the file name, whose initializer needs the folder's path. Both are
        // function statics, so the first Firebird test pays for the creation and the later ones
        // get the same path.
        static const TTempFolder folder;
        static const std::string file = [] {
            const std::string path = folder.Path() + "/empty.fdb";
            CreateFireBirdDatabase(FromOsPath(path), "SYSDBA", "masterkey");
            return path;
        }();
        return file;
    }

    // Earlier databases stay in the list when Fresh is called again, so they live as long as the
    // test object and not just until the next one is made.
    std::vector<std::unique_ptr<TMariaDBDatabase>> Dbs;
    // Holds only the latest database: the assignment in Fresh destroys the attachment to the one
    // before.
    std::unique_ptr<TFireBirdDatabase> Holder;
};

TEST_P(DirectoryCacheSchemaTest, NewDatabaseGetsTablesRootsAndVersion) {
    // The second value is the root id, with 0 for none given yet. The given 15 is kept, and the
    // two zeros get the numbers after it in list order: External 16, ext3 17.
    SetExternalDirs({{External, 0}, {InsideDir + "\\ext2\\", 15}, {InsideDir + "\\ext3\\", 0}});
    ASSERT_TRUE(TDirectoryCache::UpdateDB(Conn));
    EXPECT_EQ(Version(), "11.0.0.0 (2013-11-21)");
    std::map<std::string, std::string> roots;
    // The first two roots are stored under fixed names instead of their real paths; external roots
    // are stored as paths, encoded, and so are decoded before the comparison.
    for (auto& r : SelectOn(Conn, "SELECT * FROM DirectoryCacheRoots", {"root_id", "root_path"}))
        roots[r["root_id"]] = DecodeStoredPath(r["root_path"]);
    EXPECT_EQ(roots, (std::map<std::string, std::string>{{"1", "Mail Dir"},
                                                          {"2", "Archive Dir"},
                                                          {"15", InsideDir + "\\ext2\\"},
                                                          {"16", External},
                                                          {"17", InsideDir + "\\ext3\\"}}));
    // A DELETE on an empty table succeeds, so a failure here means that the table is not there.
    for (const char* t : {"DirectoryCacheSchedule", "DirectoryCacheJournal", "AccountCacheJournals"})
        EXPECT_TRUE(Works(std::string("DELETE FROM ") + t)) << t;
    // The unique constraint holds on (root_id, search_path).
    EXPECT_TRUE(Works("INSERT INTO DirectoryCache (root_id,search_path,depth) VALUES (1,'a',1)"));
    // The same root and path as the row just stored, so the constraint has to refuse it.
    EXPECT_FALSE(Works("INSERT INTO DirectoryCache (root_id,search_path,depth) VALUES (1,'a',1)"));
}

// Follows the numbers through add, move, copy and delete. File f (100) ends in External, g (7)
// stays in a=b\x, and the copy of a=b to c doubles g, so the mail root ends with 7 + 7 = 14 bytes
// in 2 files until dom.com is deleted.
TEST_P(DirectoryCacheSchemaTest, OneRoundOfChanges) {
    PrepareRoots();
    AddFolders(Mail, "dom.com\\a=b\\x\\");
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a=b\\x\\f", 100, false));
    ASSERT_TRUE(Cache->MoveFile(Mail + "dom.com\\a=b\\x\\f", External + "f", 100, false, 0));
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a=b\\x\\g", 7, false));
    ASSERT_TRUE(Cache->CopyDirectory(Mail + "dom.com\\a=b\\", Mail + "dom.com\\c\\", true, false));
    // Set only on the copy: with both switches true its flags read 3 below, while the folder it
    // was copied from keeps 0.
    ASSERT_TRUE(Cache->SetDirectoryWrapper(Mail + "dom.com\\c\\x\\", true, true));
    // Rows flushes the cache's queues first; without that, changes still waiting in memory would
    // be missing from the table read here.
    const TCacheRows rows = Rows();
    // The fields are own size, own count, children's size, children's count and flags. Children
    // means the whole subtree: both x folders lie three levels below the root, yet their sums are
    // counted in its row.
    EXPECT_EQ(rows.at({1, ""}), (TCacheRow{0, 0, 14, 2, 0}));
    EXPECT_EQ(rows.at({1, "dom.com\\a=b\\x\\"}), (TCacheRow{7, 1, 0, 0, 0}));
    EXPECT_EQ(rows.at({1, "dom.com\\c\\x\\"}), (TCacheRow{7, 1, 0, 0, 3}));
    EXPECT_EQ(rows.at({11, ""}), (TCacheRow{100, 1, 0, 0, 0}));
    // A folder's totals read back from its row: its own, and its own with
    // its subfolders'.
    for (const auto& [folder, size, count] : {std::tuple{Mail + "dom.com\\c\\x\\", 7, 1}, std::tuple{Mail, 14, 2},
                                              std::tuple{External, 100, 1}}) {
        // Starting at -1 shows up a call that returns True without filling in its results.
        int64_t gotSize = -1, gotCount = -1;
        EXPECT_TRUE(Cache->GetDirectoryStats(folder, gotSize, gotCount, /*NoSchedule=*/true));
        EXPECT_EQ(gotSize, size) << folder;
        EXPECT_EQ(gotCount, count) << folder;
    }
    // "=" is stored quoted-printable.
    EXPECT_EQ(SelectOn(Conn, "SELECT search_path FROM DirectoryCache WHERE search_path LIKE 'dom.com%a=3db%'",
                       {"search_path"})
                  .size(),
              2u);
    // The tree belongs to the caller until ReleaseDirectoryTree. Its node names are decoded: the
    // child is found as "a=b", although the table holds "a=3db", and the two rows matched above
    // are that folder and its x.
    TDirectoryTree* t = Cache->GetDirectoryTree(Mail + "dom.com\\");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->BaseNode->FindChild("a=b"), nullptr);
    EXPECT_EQ(t->BaseNode->FindChild("a=b")->Name, "a=b");
    TDirectoryCache::ReleaseDirectoryTree(t);
    // Written and read back by time: a change at 10:00 has to be found in a window from 09:00 that
    // day to the next midnight.
    TAccountChangeInfo i;
    i.ChangeType = accAliasChanged;
    i.Alias = "john";
    i.TimeStamp = DosStamp(2026, 3, 1, 10, 0, 0);
    ASSERT_TRUE(Cache->InsertIntoAccountCacheJournal("dom.com", {i}));
    std::vector<TAccountChangeInfo> list;
    ASSERT_TRUE(Cache->GetAccountCacheJournal("dom.com", DosStamp(2026, 3, 1, 9, 0, 0), DosStamp(2026, 3, 2, 0, 0, 0),
                                              list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Alias, "john");
    EXPECT_EQ(list[0].ChangeType, accAliasChanged);
    // Deleting the domain folder has to take its whole subtree, 14 bytes and 2 files, out of the
    // root's row, which itself stays.
    EXPECT_TRUE(Cache->DeleteDirectory(Mail + "dom.com\\"));
    EXPECT_EQ(Rows().at({1, ""}), (TCacheRow{0, 0, 0, 0, 0}));
}

// The tables of an older version, as that version made them.
struct TOldSchema {
    // The cases below fill this struct by position, so a field added or moved here shifts the
    // meaning of each row there. The text is stored as the version key exactly as written.
    const char* Version;
    // What the old tables already had. MakeOldSchema adds the flags column, the
    // AccountCacheJournals table and the last_path column only where these are set.
    bool Flags, AccountJournal, LastPath;
    // What the upgrade must bring.
    bool AddsFlags, AddsJournal, AddsLastPath, Widens, RewritesKey, Recreates;
};

// The %...% marks stand for column types that differ between databases: RunOn replaces %ASCII%
// itself for Firebird and switches on the type processing for the query. The ASSERT inside leaves
// only this function, so the caller has to check for a fatal failure itself.
void MakeOldSchema(const std::string& Conn, const TOldSchema& S) {
    // The order matters: DirectoryCache refers to DirectoryCacheRoots, so the roots table and root
    // 1 must exist before the row 'old' goes in. That row is the one whose survival the upgrade
    // test checks.
    std::vector<std::string> sql = {
        "CREATE TABLE DirectoryCacheRoots (root_id INTEGER PRIMARY KEY, root_path %VARCHAR%(255))",
        std::string("CREATE TABLE DirectoryCache (root_id INTEGER NOT NULL REFERENCES DirectoryCacheRoots(root_id),"
                    "search_path %VARCHAR%(255) %ASCII%, dirname %VARCHAR%(255),depth INTEGER, ownsize %BIGINT%, "
                    "owncount %BIGINT%, childrensize %BIGINT%, childrencount %BIGINT%") +
            (S.Flags ? ", flags INTEGER" : "") + ", CONSTRAINT root_uniq UNIQUE(root_id,search_path) )",
        "CREATE TABLE DirectoryCacheSchedule (full_path %VARCHAR%(255) %ASCII%, CONSTRAINT full_path_uniq "
        "UNIQUE(full_path))",
        std::string("CREATE TABLE DirectoryCacheJournal (start_timestamp INTEGER PRIMARY KEY, full_path "
                    "%VARCHAR%(255), end_timestamp INTEGER, sleeptime INTEGER, safetime INTEGER, totalcount "
                    "%BIGINT%,totaldirs %BIGINT%,permiles INTEGER") +
            (S.LastPath ? ", last_path %VARCHAR%(255))" : ")"),
        "INSERT INTO DirectoryCacheRoots (root_id, root_path) VALUES (1, 'Mail Dir')",
        "INSERT INTO DirectoryCache (root_id, search_path, depth, ownsize, owncount, childrensize, childrencount) "
        "VALUES (1, 'old', 1, 5, 1, 0, 0)",
        "CREATE TABLE MetaData (item_key VARCHAR(128), item_value VARCHAR(128))",
        std::string("INSERT INTO MetaData (item_key, item_value) VALUES ('directorycache_version', '") + S.Version +
            "')",
    };
    if (S.AccountJournal)
        sql.push_back("CREATE TABLE AccountCacheJournals (change_timestamp INTEGER , domain %VARCHAR%(255),alias "
                      "%VARCHAR%(255), operation INTEGER)");
    for (const std::string& s : sql) ASSERT_TRUE(RunOn(Conn, s)) << s;
}

TEST_P(DirectoryCacheSchemaTest, UpgradeFromEveryOlderVersion) {
    // From the oldest on, less is left to do. 10.3.0 has its tables made anew and loses the row
    // 'old'; 10.4.4 has all the columns but still gets wider ones; 11.0.0 is left as it is, so
    // even its version key keeps the old text.
    const std::vector<TOldSchema> cases = {
        {"10.3.0 (2011-10-01)", false, false, false, true, true, true, true, true, true},
        {"10.4.0 (2012-02-01)", false, false, false, true, true, true, true, true, false},
        {"10.4.0 RC7", true, true, false, false, false, true, true, true, false},
        {"10.4.0 (2012-03-10)", true, false, false, false, true, true, true, true, false},
        {"10.5.0 (2012-03-01)", true, true, false, false, false, true, true, true, false},
        {"10.4.4 (2012-08-15)", true, true, true, false, false, false, true, true, false},
        {"11.0.0 (2013-08-01)", true, true, true, false, false, false, false, false, false},
    };
    int n = 1;
    for (const TOldSchema& c : cases) {
        SCOPED_TRACE(c.Version);
        // Each case needs an empty database, as MakeOldSchema creates its tables without looking
        // for existing ones.
        Fresh(n++);
        ASSERT_NO_FATAL_FAILURE(MakeOldSchema(Conn, c));
        TDirectoryCache::UpdateDB(Conn);
        EXPECT_EQ(Version(), c.RewritesKey ? "11.0.0.0 (2013-11-21)" : c.Version);
        // This and the next two statements can run only if the flags column, the last_path column
        // and the AccountCacheJournals table exist, whether the old version had them or the
        // upgrade brought them.
        EXPECT_TRUE(Works("UPDATE DirectoryCache SET flags=1"));
        EXPECT_TRUE(Works("INSERT INTO DirectoryCacheJournal (start_timestamp, last_path) VALUES (1, 'x')"));
        EXPECT_TRUE(Works("DELETE FROM AccountCacheJournals"));
        // The old rows go only with tables that are made anew.
        EXPECT_EQ(SelectOn(Conn, "SELECT search_path FROM DirectoryCache", {"search_path"}).size(),
                  c.Recreates ? 0u : 1u);
        // SQLite does not enforce the length of a VARCHAR, so there the long path would fit before
        // the upgrade as well as after it.
        if (GetParam() != TSchemaBackend::SQLite) {
            // A path of 400 characters fits only a widened column.
            const std::string longPath(400, 'p');
            EXPECT_EQ(Works("INSERT INTO DirectoryCacheSchedule (full_path) VALUES ('" + longPath + "')"), c.Widens);
            // Root id 77 is not in use, so only the length of the path can make this insert fail.
            EXPECT_EQ(Works("INSERT INTO DirectoryCacheRoots (root_id, root_path) VALUES (77, '" + longPath + "')"),
                      c.Widens);
        }
        // A second run changes nothing more.
        EXPECT_TRUE(TDirectoryCache::UpdateDB(Conn));
    }
}

// A copy of the cache's database to another one, SQLite to a second SQLite
// file and to MariaDB: every row of the five tables, both indexes and the
// version key arrive, and a cache on the copy reads the same numbers.
class DirectoryCacheMigrationTest : public DirectoryCacheFixture {
protected:
    void SetUp() override {
        DirectoryCacheFixture::SetUp();
        SetUpCache(TCacheBackend::SQLite);
    }
    // Every row of every table of the cache, as one text per table.
    static std::vector<std::string> Tables(const std::string& C) {
        // The ORDER BY clauses make the texts of two databases comparable, since without them the
        // row order is up to the server. The order of the entries counts too: the test takes
        // DirectoryCache as element 1.
        const struct {
            const char* SQL;
            std::vector<std::string> Columns;
        } tables[] = {
            {"SELECT * FROM DirectoryCacheRoots ORDER BY root_id", {"root_id", "root_path"}},
            {"SELECT * FROM DirectoryCache ORDER BY root_id, search_path",
             {"root_id", "search_path", "dirname", "depth", "ownsize", "owncount", "childrensize", "childrencount",
              "flags"}},
            {"SELECT * FROM DirectoryCacheSchedule ORDER BY full_path", {"full_path"}},
            {"SELECT * FROM DirectoryCacheJournal ORDER BY start_timestamp", {"start_timestamp", "full_path"}},
            {"SELECT * FROM AccountCacheJournals ORDER BY alias", {"change_timestamp", "domain", "alias", "operation"}},
        };
        std::vector<std::string> out;
        for (const auto& t : tables) {
            std::string text;
            for (auto& row : SelectOn(C, t.SQL, t.Columns)) {
                // Paths stay as stored, not decoded, so a copy that changed the encoding would be
                // noticed. Each row ends in one line break, which the test uses to count rows.
                for (const std::string& c : t.Columns) text += row[c] + "|";
                text += "\n";
            }
            out.push_back(text);
        }
        return out;
    }
};

TEST_F(DirectoryCacheMigrationTest, CopyHoldsEveryRowBothIndexesAndTheVersion) {
    PrepareRoots();
    AddFolders(Mail, "dom.com\\a=b\\x\\");
    ASSERT_TRUE(Cache->AddFile(Mail + "dom.com\\a=b\\x\\f", 100, false));
    ASSERT_TRUE(Cache->AddFile(External + "g", 7, false));
    std::filesystem::create_directories(P("mail/dom.com"));
    // This row and the journal entry below give their tables something to copy; otherwise the
    // comparison would only set empty texts against each other.
    ASSERT_TRUE(Cache->AddScheduleRow(Mail + "dom.com\\"));
    TAccountChangeInfo i;
    i.ChangeType = accAliasChanged;
    i.Alias = "u";
    i.TimeStamp = DosStamp(2026, 1, 5, 12, 0, 0);
    ASSERT_TRUE(Cache->InsertIntoAccountCacheJournal("dom.com", {i}));
    // The snapshot and the migration read the database, not the cache's memory, so queued changes
    // must be written first.
    Cache->FlushQueues();
    const std::vector<std::string> source = Tables(Conn);
    // Makes sure the source really holds the data before it serves as the yardstick: dirname x,
    // depth 3 (dom.com, a=b, x), then 100 bytes in 1 file.
    ASSERT_NE(source[1].find("dom.com\\a=3db\\x\\|x|3|100|1|"), std::string::npos) << source[1];
    TMariaDBDatabase maria;
    const std::string sqliteCopy = InsideDir + "\\copy.db;;;;7;3";
    for (const std::string& dest : {sqliteCopy, maria.ConnectionString()}) {
        SCOPED_TRACE(dest);
        const std::string log = InsideDir + "\\migration.log";
        TDBMigrationStatus status;
        EXPECT_TRUE(TDirectoryCache::MigrateDatabase(Conn, dest, log, &status));
        EXPECT_EQ(Tables(dest), source);
        EXPECT_EQ(SelectOn(dest, "SELECT item_value FROM MetaData WHERE item_key='directorycache_version'",
                           {"item_value"})
                      .at(0)
                      .at("item_value"),
                  "11.0.0.0 (2013-11-21)");
        // Both indexes are there: a second one of the name is refused.
        EXPECT_FALSE(RunOn(dest, "CREATE INDEX iroot_id ON DirectoryCache (root_id)"));
        EXPECT_FALSE(RunOn(dest, "CREATE INDEX iichange_timestamp ON AccountCacheJournals (change_timestamp)"));
        // After the run the status still names the table that was copied last.
        EXPECT_EQ(status.Table(), "AccountCacheJournals");
        const std::string text = Get("migration.log");
        // One line break per row: the three root rows plus dom.com, a=b and x make 6.
        const auto rows = std::count(source[1].begin(), source[1].end(), '\n');
        EXPECT_NE(text.find("Table DirectoryCache migrated (" + std::to_string(rows) + " rows)"), std::string::npos)
            << text;
        // A cache on the copy reads the numbers the source holds.
        SetDirectoryCacheConnection(dest);
        // Made after the connection was switched, so its numbers come from the copy. The 100 bytes
        // are f alone, as g lies in the external root.
        TDirectoryCache copy;
        int64_t size = 0, count = 0;
        ASSERT_TRUE(copy.GetDirectoryStats(Mail + "dom.com\\", size, count, /*NoSchedule=*/true));
        EXPECT_EQ(size, 100);
        EXPECT_EQ(count, 1);
        // The source has to be the cache's database again before the next round, and at TearDown,
        // which flushes the process's own cache into whichever connection is set.
        SetDirectoryCacheConnection(Conn);
    }
    // A copy onto itself, however its connection is written, is refused and
    // leaves the tables alone.
    for (const std::string& self : {Conn, InsideDir + "\\.\\dircache.db;;;;7;3", InsideDir + "\\dircache.db;;;;0;3",
                                    InsideDir + "/dircache.db;;;;7;3"}) {
        SCOPED_TRACE(self);
        // The four spellings are the same text, a path through ".", another number in the fifth
        // field, and a forward slash. Comparing the connection texts would catch only the first;
        // the file they lead to has to be compared.
        EXPECT_FALSE(TDirectoryCache::MigrateDatabase(Conn, self, InsideDir + "\\self.log", nullptr));
        EXPECT_EQ(Tables(Conn), source);
    }
}

// Each TEST_P above runs once per value, so a test added to the suite must hold on all three
// databases or branch on GetParam, as the length check does.
INSTANTIATE_TEST_SUITE_P(Backends, DirectoryCacheSchemaTest,
                         ::testing::Values(TSchemaBackend::SQLite, TSchemaBackend::MariaDB, TSchemaBackend::Firebird),
                         SchemaBackendName);

} // namespace
} // namespace corvane::testing
