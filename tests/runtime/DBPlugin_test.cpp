/*
 * Loads real plug-in libraries into the process and checks where they are searched for, what they
 * are told on loading and unloading, and how log lines reach them. The plug-in writes each call it
 * receives to a journal in the install folder, and the tests compare that journal with the
 * expected calls in order. Failures are read from the error log instead. The fixture sets the
 * folder and connection block first, since InitDBPlugin hands both over when it loads the library.
 */
#include "runtime/DBPlugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbplugin/DBTestPlugin.h"
#include "platform/Modules.h"
#include "runtime/CommandUnit.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SystemSyncObjects.h"
#include "ServerLogFixture.h"

namespace corvane {
namespace {

using testing::TServerLogTest;

// Gives each test an install folder without a plug-in, so a test that calls Place decides where
// the library is found and one that does not sees a failed load.
class DBPluginTest : public TServerLogTest {
protected:
    // Copies a built plug-in to Rel (below the test's folder).
    void Place(const std::string& Rel, const char* Built = CORVANE_TEST_DBPLUGIN) {
        std::filesystem::create_directories(std::filesystem::path(Os(Rel)).parent_path());
        std::filesystem::copy_file(Built, Os(Rel));
    }
    std::string Install() const { return Os("inst/"); }
    std::string Journal() const { return Read(std::string("inst/") + testing::DBTestJournalName); }
    std::string ErrorLog() const { return Read("logs/e20131121.log"); }
    void SetUp() override {
        TServerLogTest::SetUp();
        std::filesystem::create_directories(Install());
        SetInstallPath(FromOsPath(Install()));
        // Eleven bytes are the ten characters of "conn-block" and the closing NUL, so the block
        // reads as a complete C string when the plug-in journals it.
        std::memcpy(MailSettings().DBConnection, "conn-block", 11);
    }
};

TEST_F(DBPluginTest, IsFoundInTheInstallFolderItsLibFolderTheDllFolderOrTheSiblingDbFolder) {
    const struct {
        const char* Case;
        const char* Rel;
        bool DllFolder;
    } cases[] = {{"install folder", "inst/db.so", false},
                 {"lib folder", "inst/lib/db.so", false},
                 {"loader's search order", "dlls/db.so", true},
                 {"sibling db folder", "db/db.so", false}};
    for (const auto& c : cases) {
        // All three folders are cleared so that only the place under test can supply the library.
        // The journal lives in the install folder and goes as well, so every case starts with an
        // empty one.
        std::filesystem::remove_all(Os("inst"));
        std::filesystem::remove_all(Os("dlls"));
        std::filesystem::remove_all(Os("db"));
        std::filesystem::create_directories(Install());
        Place(c.Rel);
        if (c.DllFolder) SetDllDirectory(FromOsPath(Os("dlls")));
        EXPECT_TRUE(InitDBPlugin(false)) << c.Case;
        EXPECT_TRUE(DBPluginLoaded()) << c.Case;
        // A second call without forcing succeeds but adds nothing to the journal, because the
        // plug-in is already loaded.
        EXPECT_TRUE(InitDBPlugin(false)) << c.Case;
        UnloadDBPlugin();
        // Cleared so that the extra search folder does not stay in force for the cases that
        // follow.
        SetDllDirectory("");
        EXPECT_FALSE(DBPluginLoaded()) << c.Case;
        EXPECT_EQ(Journal(), "DBSetConnection conn-block\nDBLoadConfig " + Install() +
                                 "\nDBDoneConnection\nDBTerminate\n")
            << c.Case << ": the settings reach the plug-in once";
    }
    EXPECT_EQ(ErrorLog(), "") << "no failure was reported";
}

TEST_F(DBPluginTest, ForcingHandsTheSettingsOverAgainAndBindsEveryExportThePluginHas) {
    Place("inst/db.so");
    ASSERT_TRUE(InitDBPlugin(false));
    // Forcing repeats DBSetConnection and DBLoadConfig on the loaded plug-in. No DBDoneConnection
    // or DBTerminate appears between the two pairs, so it is not unloaded in between.
    ASSERT_TRUE(InitDBPlugin(true));
    EXPECT_EQ(Journal(), "DBSetConnection conn-block\nDBLoadConfig " + Install() + "\nDBSetConnection conn-block\n" +
                             "DBLoadConfig " + Install() + "\n");
    // Walks the whole table of known names: the eight listed here must resolve, and any other must
    // give null instead of making the load fail.
    for (const char* name : DBPluginExportNames) {
        const std::string n = name;
        const bool provided = n == "DBSetConnection" || n == "DBLoadConfig" || n == "DBDoLog" ||
                              n == "DBDoneConnection" || n == "DBTerminate" || n == "DBProcessQuery" ||
                              n == "DBEmailFile" || n == "DBRemoveEmailList";
        EXPECT_EQ(DBPluginExport(n) != nullptr, provided) << n;
    }
    EXPECT_NE(DBPlugin().DBDoLog, nullptr);
    EXPECT_NE(DBPlugin().DBProcessQuery, nullptr);
    EXPECT_NE(DBPlugin().DBEmailFile, nullptr);
    EXPECT_NE(DBPlugin().DBRemoveEmailList, nullptr);
    EXPECT_EQ(DBPlugin().DBGetDomain, nullptr);
    UnloadDBPlugin();
    // Unloading has to clear the pointers, since an address kept from the library would lead into
    // code that is no longer mapped.
    EXPECT_EQ(DBPlugin().DBDoLog, nullptr);
    EXPECT_EQ(DBPluginExport("DBDoLog"), nullptr);
}

TEST_F(DBPluginTest, APluginWithoutDBTerminateIsUnloadedWithDBDoneConnectionAlone) {
    Place("inst/db.so", CORVANE_TEST_DBPLUGIN_NOTERMINATE);
    ASSERT_TRUE(InitDBPlugin(false));
    UnloadDBPlugin();
    EXPECT_EQ(Journal(), "DBSetConnection conn-block\nDBLoadConfig " + Install() + "\nDBDoneConnection\n");
}

TEST_F(DBPluginTest, AMissingPluginIsReportedAtEveryAttempt) {
    EXPECT_FALSE(EnsureDBPluginLoaded());
    EXPECT_FALSE(InitDBPlugin(false));
    const std::string line = "SYSTEM          [0000] 09:08:07 " + GetServiceName(RunningServiceKind(), true) +
                             " function LoadLibrary('" + FromOsPath(Install()) + "db.dll') error 126 : ";
    const std::string log = ErrorLog();
    // Two attempts were made above, so the line must be found at the very start, a second time
    // after that, and not a third time.
    ASSERT_EQ(log.find(line), 0u) << log;
    EXPECT_NE(log.find(line, 1), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line, 1) + 1), std::string::npos) << log;
    EXPECT_FALSE(DBPluginLoaded()) << "a library named libdb.so of another kind is no plug-in";
    // A plug-in put in place later is found by the next attempt.
    Place("inst/db.so");
    EXPECT_TRUE(InitDBPlugin(false));
}

TEST_F(DBPluginTest, DatabaseLogGetsTheTargetKindLevelNodeSourceThreadTimeAndFirstLine) {
    Place("inst/db.so");
    MailSettings().DBLogging = 1;
    MailSettings().DBLogTarget = "logdb";
    SetNodeSuffix("node7");
    // Nothing has loaded the plug-in yet: this first line does so, which is why the journal begins
    // with the two settings calls. The number 0xABC is written as "0abc", and the text is cut at
    // the line break and trimmed to "first line".
    FileLog(0xABC, ltError, "SRC", "  first line \r\nsecond", 1, 0);
    FileLog(0x12345, ltError, "", "", 1, lfFlush);  // a flush request reaches no database
    MailSettings().DBLogTarget = "";
    // With no target the line is not handed to the database, even though DBLogging is still on.
    FileLog(1, ltError, "SRC", "no target", 1, 0);
    EXPECT_EQ(Journal(), "DBSetConnection conn-block\nDBLoadConfig " + Install() +
                             "\nDBDoLog logdb|12|1|node7|SRC|0abc|2013-11-21 09:08:07|first line\n");
}

TEST_F(DBPluginTest, AMissingPluginWithDatabaseLoggingOnIsReportedOnceForALineAndNeverLoops) {
    MailSettings().DBLogging = 1;
    MailSettings().DBLogTarget = "logdb";
    // Reporting the failed load writes a log line too, and with database logging on that line
    // could ask for the plug-in again. One failure line, placed after the original text, shows
    // that the chain stops there.
    FileLog(1, ltError, "SRC", "the line", 1, 0);
    const std::string log = ErrorLog();
    const std::string failure = "function LoadLibrary(";
    EXPECT_EQ(log.find("SRC             [0001] 09:08:07 the line\r\n"), 0u) << log;
    const size_t first = log.find(failure);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(failure, first + 1), std::string::npos) << log;
}

TEST_F(DBPluginTest, AThreadHoldingTheLastDatabaseSlotCanLogWhileAnotherLoggerWaitsForIt) {
    Place("inst/db.so");
    ASSERT_TRUE(InitDBPlugin(false));
    MailSettings().DBLogging = 1;
    MailSettings().DBLogTarget = "logdb";
    // One slot only, for this test.
    auto single = std::make_unique<TPoolSemaphore>();
    single->SetLimit(1);
    // Taken before the swap, so it goes on naming the one-slot semaphore after the pointer
    // "single" has come to hold the original one.
    TPoolSemaphore& slots = *single;
    std::swap(DBThreadSessions.Semaphore, single);

    ASSERT_TRUE(DBThreadSession(true));  // the last slot
    std::thread other([] { FileLog(2, ltError, "OTHER", "waits for the slot", 1, 0); });
    while (slots.GetWaitingCount() == 0) std::this_thread::yield();
    // The holder logs: it must not wait for the other logger.
    FileLog(1, ltError, "HOLDER", "holds the slot", 1, 0);
    // The slot must be given back before the join: the other thread is waiting for it and could
    // not end otherwise.
    DBThreadSession(false);
    other.join();
    // Puts the original semaphore back for later tests, after the thread that waited on the
    // replacement has ended.
    std::swap(DBThreadSessions.Semaphore, single);
    const std::string journal = Journal();
    EXPECT_NE(journal.find("DBDoLog logdb|12|1||HOLDER|01|2013-11-21 09:08:07|holds the slot\n"), std::string::npos)
        << journal;
    EXPECT_NE(journal.find("DBDoLog logdb|12|1||OTHER|02|2013-11-21 09:08:07|waits for the slot\n"),
              std::string::npos)
        << journal;
}

} // namespace
} // namespace corvane
