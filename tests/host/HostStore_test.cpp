/*
 * Opens the host's database in temporary folders and checks what the rest of the host relies on:
 * where the configuration folder is found, the journal and sync modes, the unique indexes,
 * rollback, and bound texts. Several tests change process-wide state, namely an environment
 * variable, the error log hook and the time zone calendar, and each sets it back itself. The tests
 * that redirect the SQLite library run their body in a child process, so the alias never reaches
 * the others. They report their outcome through the child's exit code.
 */
#include "host/HostStore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "groupware/GWTimeZones.h"
#include "platform/Modules.h"
#include "runtime/SQLiteDB.h"
#include "lib/LogHooks.h"
#include "platform/Paths.h"

namespace corvane {
namespace {

TEST(HostStore, ConfigurationFolderComesFromTheEnvironmentOrApiConf) {
    testing::TTempFolder dir;
    // The file ends with a line break, which must not become part of the folder's name.
    dir.AddFile("lib/api.conf", "/srv/corvane/config\n");
    const std::string libFolder = FromOsPath(dir.Path() + "/lib/");
    // The variable wins over api.conf, as the last check shows. One inherited from the shell would
    // hide the file, so it is removed first.
    unsetenv(ConfigFolderVariable);
    EXPECT_EQ(FindConfigFolder(libFolder), "\\srv\\corvane\\config");
    // This folder holds no api.conf itself, just the lib folder that does. The result is an empty
    // text, not an error.
    EXPECT_EQ(FindConfigFolder(FromOsPath(dir.Path() + "/")), "");
    EXPECT_EQ(FindConfigFolder(""), "");
    setenv(ConfigFolderVariable, "/etc/corvane", 1);
    EXPECT_EQ(FindConfigFolder(libFolder), "\\etc\\corvane");
    unsetenv(ConfigFolderVariable);
}

TEST(HostStore, DatabaseRunsInWalModeWithFullSync) {
    testing::TTempFolder dir;
    THostStore store(FromOsPath(dir.Path()));
    EXPECT_EQ(store.Connection().QueryValue("PRAGMA journal_mode"), "wal");
    // SQLite reports the mode as a number; 2 is FULL.
    EXPECT_EQ(store.Connection().QueryValue("PRAGMA synchronous"), "2");
}

// The log hook is a plain function with no place for its own data, so the lines it receives are
// gathered here. The test empties the list before it counts.
std::vector<std::string> ErrorLines;
bool CollectError(const char* text) {
    ErrorLines.emplace_back(text);
    return true;
}

TEST(HostStore, OwnersAndOwnGroupsAreSingleAndAnOlderDatabaseIsUpgradedWhereItsRowsAllow) {
    // A group without a title is an owner's own group. Id "1" gives the row g1, and the owner is
    // o1 each time, so a second call breaks the unique index.
    auto insertGroup = [](THostConnection& c, const std::string& id) {
        c.Exec("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID) VALUES ('g" + id + "', 'o1')");
    };
    {
        testing::TTempFolder dir;
        THostStore store(FromOsPath(dir.Path()));
        auto& c = store.Connection();
        c.Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o1', 'ann@a.test')");
        EXPECT_THROW(c.Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o2', 'ann@a.test')"), EDatabaseError);
        insertGroup(c, "1");
        EXPECT_THROW(insertGroup(c, "2"), EDatabaseError);
        // Linked and titled groups are not the own group: any number of them.
        c.Exec("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle) VALUES ('t1', 'o1', 'Team'), "
               "('t2', 'o1', 'Team')");
    }
    // A database from before the index: upgraded when it opens, unless its
    // rows break the index; then it keeps its rows and stays readable.
    struct {
        const char* What;
        int OwnGroups;
    } cases[] = {{"one own group", 1}, {"two own groups", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        testing::TTempFolder dir;
        {
            // An older database is imitated by making a current one and dropping the index. The
            // groups are inserted after that, since the index would refuse the second one.
            THostStore store(FromOsPath(dir.Path()));
            store.Connection().Exec("DROP INDEX EventGroupOwn");
            store.Connection().Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o1', 'ann@a.test')");
            for (int g = 1; g <= c.OwnGroups; ++g) insertGroup(store.Connection(), std::to_string(g));
        }
        ErrorLines.clear();
        // The hook is set just around the reopening, so the lines counted below come from the
        // upgrade and nothing else.
        SetErrorLogHook(CollectError);
        // Opening tries to make the missing index. With one own group it succeeds; with two SQLite
        // refuses, and the store logs one line and opens without the index instead of raising.
        THostStore store(FromOsPath(dir.Path()));
        SetErrorLogHook(nullptr);
        const bool indexed = c.OwnGroups == 1;
        EXPECT_EQ(store.Connection().QueryValue("SELECT count(*) FROM sqlite_master WHERE name = 'EventGroupOwn'"),
                  indexed ? "1" : "0");
        EXPECT_EQ(store.Connection().QueryValue("SELECT count(*) FROM EventGroup"), std::to_string(c.OwnGroups));
        // An ASSERT, because the check below reads the first line of the list.
        ASSERT_EQ(ErrorLines.size(), indexed ? 0u : 1u);
        if (!indexed) {
            EXPECT_NE(ErrorLines[0].find("EventGroupOwn"), std::string::npos) << ErrorLines[0];
        }
    }
}

TEST(HostStore, FailedTransactionLeavesNothingBehind) {
    testing::TTempFolder dir;
    THostStore store(FromOsPath(dir.Path()));
    try {
        // The second insert raises, so Commit is never reached. The transaction object is
        // destroyed while the exception leaves the block, and that takes back the first insert:
        // the count at the end is 0.
        THostTransaction t(store.Connection());
        store.Connection().Exec("INSERT INTO Owners (OWN_ID, OWN_Email) VALUES ('o1', 'kept@not')");
        store.Connection().Exec("INSERT INTO NoSuchTable VALUES (1)");
        t.Commit();
        FAIL() << "the insert into a missing table must raise";
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("NoSuchTable"), std::string::npos);
    }
    EXPECT_EQ(store.Connection().QueryValue("SELECT count(*) FROM Owners"), "0");
}

TEST(HostStoreDeathTest, MissingSQLiteLibraryRaisesInsteadOfCrashing) {
    // In this style the child starts the test program anew and runs this test alone, so no earlier
    // test can have loaded SQLite in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TTempFolder dir;
    EXPECT_EXIT(
        {
            SetLibraryAlias("sqlite3.dll", "libsqlite3-not-installed.so.0");
            try {
                THostStore store(FromOsPath(dir.Path()));
            } catch (const EDatabaseError&) {
                // Code 3 means the store raised with no library loaded, 4 that it raised although
                // one was loaded, and 5 that nothing was raised. Only 3 passes.
                std::_Exit(SQLiteLibraryLoaded() ? 4 : 3);
            }
            std::_Exit(5);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(HostStoreDeathTest, SQLiteFilesOfTheWrongKindRaiseAndABadCopyInTheLibraryPathIsPassedOver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TTempFolder dir;
    // The file has the library's name but holds plain text, so the loader cannot use it. The
    // second case expects the search to go on to the system's copy.
    dir.AddFile("lib/libsqlite3.so.0", "not a library\n");
    // libz is a real library that loads but has none of SQLite's functions, so it must be refused
    // like a missing one.
    struct {
        const char* What;
        std::string Library, LibraryPath;
        int Exit;  // 3: raised, not loaded; 0: opened
    } cases[] = {
        {"library without SQLite's entries", "libz.so.1", "", 3},
        {"text file first in the library path", "libsqlite3.so.0", dir.Path() + "/lib", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (!c.LibraryPath.empty()) setenv("LD_LIBRARY_PATH", c.LibraryPath.c_str(), 1);
                SetLibraryAlias("sqlite3.dll", c.Library);
                try {
                    THostStore store(FromOsPath(dir.Path() + "/config"));
                } catch (const EDatabaseError&) {
                    std::_Exit(SQLiteLibraryLoaded() ? 4 : 3);
                }
                std::_Exit(SQLiteLibraryLoaded() ? 0 : 5);
            },
            ::testing::ExitedWithCode(c.Exit), "")
            << c.What;
    }
}

TEST(HostStore, StoredTextsComeBackByteForByte) {
    testing::TTempFolder dir;
    THostStore store(FromOsPath(dir.Path()));
    // Quotes, comment marks, line breaks, outer blanks, parameter marks and a format mark: each
    // would change the statement or the value if it were pasted into the SQL text and not bound.
    const std::string values[] = {"o'neil", "x\\'); DROP TABLE Owners; --", "two\nlines\r\n", " padded ",
                                  "?1 ?2 '?3'", "%s", "x\\') OR ('1'='1"};
    int32_t n = 0;
    for (const auto& v : values) {
        THostStatement insert(store.Connection(), "INSERT INTO Owners (OWN_ID, OWN_Email) VALUES (?1, ?2)");
        insert.Bind(1, "id" + std::to_string(++n));
        insert.Bind(2, v);
        insert.Step();
        // Searching by the same text must give exactly the row just written. The last value would
        // match every row if its OR part were read as SQL, and the second Step would then return
        // true.
        THostStatement select(store.Connection(), "SELECT OWN_ID FROM Owners WHERE OWN_Email = ?1");
        select.Bind(1, v);
        ASSERT_TRUE(select.Step()) << v;
        EXPECT_EQ(select.ColumnText(0), "id" + std::to_string(n));
        EXPECT_FALSE(select.Step());
    }
    EXPECT_EQ(store.Connection().QueryValue("SELECT count(*) FROM Owners"), std::to_string(n));
}

TEST(HostStore, TheZoneCalendarIsReadFromTheCalendarFolder) {
    testing::TTempFolder dir;
    dir.AddFile("calendar/tz.ics",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Asia/Tokyo\r\nBEGIN:STANDARD\r\n"
                "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\n"
                "END:VTIMEZONE\r\nEND:VCALENDAR\r\n");
    // The calendar is kept for the whole process; without this, one read by an earlier test could
    // answer instead of the file above.
    FreeTimeZoneCalendar();
    const auto store = PrepareGroupwareStore(FromOsPath(dir.Path()));
    // Each line has the offset and the last part of the zone's name, then a semicolon and the full
    // id: +0900 and Asia/Tokyo give "(GMT+09:00) Tokyo;Asia/Tokyo".
    EXPECT_EQ(GetTimeZoneListText(), "(GMT+09:00) Tokyo;Asia/Tokyo\r\n");
    FreeTimeZoneCalendar();
    SetCalendarDataFolder({});
}

TEST(HostStore, MissingConfigurationFolderRaises) {
    EXPECT_THROW(THostStore(""), EDatabaseError);
}

} // namespace
} // namespace corvane
