/*
 * Checks what SaveConfig puts on disk, what it returns and what it logs, using a temporary
 * configuration folder. The fixture fills the global settings record and installs a two-entry
 * domain table, so a test starts with settings that count as loaded. A test then changes that
 * global state or the switches, saves, and compares settings.cfg and domains.cfg with memory as
 * raw bytes. Since settings.cfg is stored scrambled, it is unscrambled before a comparison with
 * the record. The last tests follow the same save through a database plug-in, a folder still to be
 * made and an update message.
 */
#include "runtime/ConfigSave.h"
#include "runtime/ServerHelpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "ConfigFolderTest.h"
#include "dbplugin/DBTestPlugin.h"
#include "runtime/DBPlugin.h"
#include "lib/FileUnit.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"

using namespace corvane;
using corvane::testing::TConfigFolderTest;

namespace {

// The global domain table points into this object's Table, so the base TearDown has to reset that
// pointer before the fixture is destroyed.
class ConfigSaveTest : public TConfigFolderTest {
protected:
    void SetUp() override {
        // The base goes first because it copies the live record for the later restore; a change
        // made before this call would be restored as if it were the original.
        TConfigFolderTest::SetUp();
        // The base class restores the record, the paths and the table pointer, but not this flag,
        // so it is kept here.
        WasLoaded = SettingsLoaded();
        SetSettingsLoaded(true);
        TmailStructure& s = MailSettings();
        s.ServerName = "mail.example.com";
        // Differs from SettingsVersionStamp on purpose: a test can then tell the stamp written to
        // the file from the one left in the live record.
        s.VersionStamp = "old stamp";
        // Every byte of the record is saved, reserved ones too.
        uint8_t* raw = reinterpret_cast<uint8_t*>(&s);
        // The pattern changes from byte to byte, so a lost or shifted byte shows up. For example
        // offset 30000 gives 210000 mod 256 = 80, and the next offset gives 87.
        for (size_t i = 30000; i < 30100; ++i) raw[i] = uint8_t(i * 7);
        // The table is compared as raw bytes, so the bytes that the assignments below don't reach
        // need a fixed value as well.
        std::memset(Table, 0, sizeof(Table));
        Table[0].Name = "example.com";
        Table[1].Name = "other.org";
        Table[1].Bind = 1;
        SetDomainTable(Table);
        // Must match the entries in Table, as the count decides how much of the table is saved:
        // with 0 the file comes out empty.
        s.DomainCount = 2;
    }
    void TearDown() override {
        SetSettingsLoaded(WasLoaded);
        TConfigFolderTest::TearDown();
    }
    // The result of the load is not checked, so tests that must tell a missing file from an empty
    // one also ask FileExistsByName.
    std::string ReadDisk(const std::string& Name) {
        std::string data;
        LoadFileToString(Config() + Name, false, false, false, nullptr, data);
        return data;
    }
    // settings.cfg as the loader reads it back.
    std::string SavedSettings() {
        std::string data = ReadDisk("settings.cfg");
        // Works in place on the bytes just read; after it they can be compared with the record in
        // memory.
        ScrambleConfigRecord(data.data(), int32_t(data.size()), 0);
        return data;
    }
    // The length is passed explicitly because the records contain zero bytes, at which a plain C
    // string would stop.
    static std::string Bytes(const void* P, size_t N) { return std::string(static_cast<const char*>(P), N); }
    TDomainTableEntry Table[2];
    bool WasLoaded = false;
};

} // namespace

TEST_F(ConfigSaveTest, TheLiveRecordAndTheDomainTableAreSavedByteForByte) {
    TmailStructure before;
    std::memcpy(&before, &MailSettings(), sizeof(before));
    EXPECT_TRUE(SaveConfig(false, false, "admin"));
    EXPECT_EQ(std::memcmp(&before, &MailSettings(), sizeof(before)), 0);  // the live record is not touched

    TmailStructure expected;
    std::memcpy(&expected, &before, sizeof(expected));
    // The stamp is the one field in which the file may differ from the live record.
    expected.VersionStamp = SettingsVersionStamp;
    const std::string saved = SavedSettings();
    ASSERT_EQ(saved.size(), 55251u);
    EXPECT_EQ(saved, Bytes(&expected, sizeof(expected)));
    // Hex 15 is 21, the length byte in front of the 21 characters of the stamp, which makes 22
    // bytes. The literal is split because the hex escape would otherwise swallow the digits that
    // follow it.
    EXPECT_EQ(saved.substr(54994, 22), "\x15" "11.0.0.0 (2013-11-21)");
    EXPECT_NE(ReadDisk("settings.cfg").substr(0, 17), saved.substr(0, 17));  // stored scrambled
    EXPECT_EQ(ReadDisk("domains.cfg"), Bytes(Table, sizeof(Table)));
}

// Covers a size above the record (60000), a negative one and the exact one; all three write the
// full 55251 bytes.
TEST_F(ConfigSaveTest, AGivenRecordIsWrittenWithItsSizeClampedAndKeepsTheStamp) {
    struct {
        int32_t Size;
        size_t Written;
    } cases[] = {{60000, 55251}, {-1, 55251}, {55251, 55251}};
    for (const auto& c : cases) {
        TmailStructure record;
        std::memcpy(&record, &MailSettings(), sizeof(record));
        record.ServerName = "given.example.com";
        record.DomainCount = 9;
        TmailStructure expected;
        std::memcpy(&expected, &record, sizeof(expected));
        expected.VersionStamp = SettingsVersionStamp;
        expected.DomainCount = 2;  // the live count
        EXPECT_TRUE(SaveConfig(false, false, "", &record, c.Size)) << c.Size;
        EXPECT_EQ(SavedSettings(), Bytes(&expected, c.Written)) << c.Size;
        // The caller's own record is changed along with the file: it gets the new stamp, and its
        // count goes from 9 to the live 2. That is why the record is built anew for each case.
        EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0) << c.Size;
    }
    EXPECT_FALSE(FileExistsByName(Config() + "domains.cfg", false));  // a given record leaves the table alone
}

// A save that cannot complete says so and leaves the previous files whole:
// a record cut short is refused, and a write that fails (here the new file
// cannot be made) keeps the old content instead of an empty file.
TEST_F(ConfigSaveTest, AFailedSaveIsReportedAndKeepsThePreviousFiles) {
    ASSERT_TRUE(SaveConfig(false, false, "admin"));
    const std::string settings = ReadDisk("settings.cfg"), domains = ReadDisk("domains.cfg");
    ASSERT_EQ(settings.size(), 55251u);

    TmailStructure record;
    std::memcpy(&record, &MailSettings(), sizeof(record));
    record.ServerName = "cut.example.com";
    // 100 bytes is less than the full record, so unlike an oversized length it is refused, not
    // clamped.
    EXPECT_FALSE(SaveConfig(false, false, "", &record, 100));
    EXPECT_EQ(ReadDisk("settings.cfg"), settings);
    EXPECT_NE(ReadLogs("e").find("Attempt to save a cut settings record (100 bytes)"), std::string::npos);

    // Both sources are changed, so a file that does get written must differ from the copies taken
    // above.
    MailSettings().ServerName = "changed.example.com";
    Table[0].Name = "changed.com";
    for (const char* name : {"settings.cfg", "domains.cfg"}) {
        SCOPED_TRACE(name);
        // Taken again in each round: by the second one domains.cfg already holds the changed
        // table, which the first round wrote while settings.cfg failed.
        const std::string before = ReadDisk(name);
        // The new file's flush fails, as on a full disk.
        static const char* failing;
        // The hook is a lambda without captures, which can still read a static local. The path is
        // matched by substring, so a new file whose name merely contains this one is hit too;
        // folder flushes pass.
        failing = name;
        SetFlushHookForTesting(
            [](const char* OsPath, bool Folder) { return !Folder && std::strstr(OsPath, failing) ? EIO : 0; });
        EXPECT_FALSE(SaveConfig(false, false, "admin"));
        // Cleared before the next round, or the other file's turn and the final save would run
        // with the hook still active.
        SetFlushHookForTesting(nullptr);
        EXPECT_TRUE(ReadDisk(name) == before);  // the old file, whole
    }
    // Each file that could be written was: the new domain table while
    // settings.cfg failed, and the other way round.
    EXPECT_TRUE(ReadDisk("domains.cfg") != domains);
    EXPECT_TRUE(ReadDisk("settings.cfg") != settings);
    EXPECT_TRUE(SaveConfig(false, false, "admin"));
}

TEST_F(ConfigSaveTest, WhatIsSavedFollowsTheSwitches) {
    Folder().AddFile("settings.cfg", "previous");
    // An empty server name makes the settings invalid, so settings.cfg keeps its old content,
    // while the domain table is still saved and the result is true.
    MailSettings().ServerName = "";
    EXPECT_TRUE(SaveConfig(false, false, "admin"));  // domains.cfg was opened
    EXPECT_EQ(ReadDisk("settings.cfg"), "previous");
    EXPECT_EQ(ReadDisk("domains.cfg"), Bytes(Table, sizeof(Table)));
    EXPECT_TRUE(DeleteFileByName(Config() + "domains.cfg", false));
    // The first switch leaves out the domain table and the empty name rules out the settings, so
    // there is nothing left to write and the result is false.
    EXPECT_FALSE(SaveConfig(true, false, "admin"));  // nothing opened at all
    EXPECT_FALSE(FileExistsByName(Config() + "domains.cfg", false));

    MailSettings().ServerName = "mail.example.com";
    MailSettings().DomainCount = 0;
    EXPECT_TRUE(SaveConfig(false, false, "admin"));
    EXPECT_TRUE(FileExistsByName(Config() + "domains.cfg", false));
    EXPECT_EQ(ReadDisk("domains.cfg"), "");
    // No table differs from an empty table: a count of 0 still creates an empty domains.cfg, a
    // null table creates none. The true result here comes from settings.cfg.
    SetDomainTable(nullptr);
    EXPECT_TRUE(DeleteFileByName(Config() + "domains.cfg", false));
    EXPECT_TRUE(SaveConfig(false, false, "admin"));
    EXPECT_FALSE(FileExistsByName(Config() + "domains.cfg", false));
}

TEST_F(ConfigSaveTest, ATouchMovesTheDateOnly) {
    Folder().AddFile("settings.cfg", "content");
    // A date years in the past makes the later "greater than" hold however coarse the file dates
    // are.
    const int32_t old = DateTimeToFileDate(EncodeDate(2020, 1, 1));
    ASSERT_TRUE(SetFileDateByName(Config() + "settings.cfg", old, false));
    EXPECT_FALSE(SaveConfig(true, true, "admin"));  // no file was opened for writing
    EXPECT_EQ(ReadDisk("settings.cfg"), "content");
    EXPECT_GT(FileAgeByName(Config() + "settings.cfg", false), old);
}

TEST_F(ConfigSaveTest, NothingIsSavedBeforeTheSettingsWereLoaded) {
    // SetUp marked the settings as loaded, so the flag has to be cleared here; with it clear,
    // neither file is created.
    SetSettingsLoaded(false);
    EXPECT_FALSE(SaveConfig(false, false, "admin"));
    EXPECT_FALSE(FileExistsByName(Config() + "settings.cfg", false));
    EXPECT_FALSE(FileExistsByName(Config() + "domains.cfg", false));
    EXPECT_NE(ReadLogs("e").find(": Attempt to save not loaded Config"), std::string::npos);
}

TEST_F(ConfigSaveTest, EachSaveIsLoggedAsAConfigurationChange) {
    MailSettings().MaintenanceLogMode = 1;
    EXPECT_TRUE(SaveConfig(false, false, "admin"));
    EXPECT_TRUE(SaveConfig(false, true, ""));
    // Even a save whose settings are refused is logged as a change, next to the error line about
    // invalid settings.
    MailSettings().ServerName = "";
    EXPECT_TRUE(SaveConfig(false, false, "web"));
    const std::string changes = ReadLogs("maintenance");
    const size_t updated = changes.find(" admin updated System\r\n");
    // The first "System" stands in for the empty user name, and "Touched" replaces "updated" when
    // the second switch is set.
    const size_t touched = changes.find(" System Touched System\r\n");
    const size_t invalid = changes.find(" web updated System\r\n");
    EXPECT_NE(updated, std::string::npos) << changes;
    EXPECT_NE(touched, std::string::npos) << changes;
    EXPECT_NE(invalid, std::string::npos) << changes;
    EXPECT_NE(ReadLogs("e").find("  Attempt to save invalid settings into file"), std::string::npos);
}

TEST_F(ConfigSaveTest, ALoadedDatabasePluginReadsTheConfigurationAgain) {
    EXPECT_TRUE(SaveConfig(false, false, "admin"));  // no plug-in: nothing to tell
    std::filesystem::copy_file(CORVANE_TEST_DBPLUGIN, Folder().Path() + "/db.so");
    ASSERT_TRUE(InitDBPlugin(false));
    const std::string loadLine = "DBLoadConfig " + ToOsPath(Config());
    auto loads = [&] {
        const std::string journal = ReadDisk(corvane::testing::DBTestJournalName);
        size_t n = 0;
        // Searching on from at + 1 counts each occurrence of the line in the journal, which keeps
        // growing, so the expected numbers below are running totals.
        for (size_t at = journal.find(loadLine); at != std::string::npos; at = journal.find(loadLine, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(loads(), 1u);  // at the load
    EXPECT_TRUE(SaveConfig(false, false, "admin"));
    EXPECT_EQ(loads(), 2u);
    // The result is false because no file was opened for writing, yet the plug-in is still told to
    // load again.
    EXPECT_FALSE(SaveConfig(true, true, "admin"));  // a touch tells it too
    EXPECT_EQ(loads(), 3u);
    UnloadDBPlugin();
}

TEST_F(ConfigSaveTest, AMissingConfigurationFolderIsCreated) {
    // Two levels are missing, "new" and "config", so both must be made. Config() is built from the
    // temporary folder and not from this setting, so the check below still finds the file.
    SetConfigPath(Config() + "new\\config\\");
    EXPECT_TRUE(SaveConfig(true, false, "admin"));
    EXPECT_EQ(FileSizeByName(Config() + "new\\config\\settings.cfg", false), 55251);
}

TEST_F(ConfigSaveTest, AnActiveUpdateMessageIsCountedAndSavedOnce) {
    Folder().AddFile("other.eml", "From: a@b.c\r\nSubject: Hello\r\n\r\nbody");
    Folder().AddFile("update.eml", "From: a@b.c\r\nSubject: ANTIVIRUS ACTIVE UPDATE 42\r\n\r\nbody");
    // A copy: the packed field cannot be bound to a reference.
    auto count = [] { return int32_t(MailSettings().AVUpdatesReceived); };
    const int32_t before = count();
    EXPECT_FALSE(ProcessAntivirusActiveUpdate(Config() + "other.eml"));
    EXPECT_EQ(count(), before);
    EXPECT_FALSE(FileExistsByName(Config() + "settings.cfg", false));
    // No control service runs here, so the update cannot be started.
    EXPECT_FALSE(ProcessAntivirusActiveUpdate(Config() + "update.eml"));
    // The result is false for an ordinary message, a new update and a repeated one alike, so only
    // the counter and the saved file tell them apart.
    EXPECT_EQ(count(), before + 1);
    int32_t saved = 0;
    // Offset 34103 is where the counter sits in the packed record. The bytes are copied because
    // that offset is odd, and the temporary string lives until the end of this statement.
    std::memcpy(&saved, SavedSettings().data() + 34103, 4);
    EXPECT_EQ(saved, before + 1);
    EXPECT_FALSE(FileExistsByName(Config() + "domains.cfg", false));
    EXPECT_FALSE(ProcessAntivirusActiveUpdate(Config() + "update.eml"));  // the same file again
    EXPECT_EQ(count(), before + 1);
}
