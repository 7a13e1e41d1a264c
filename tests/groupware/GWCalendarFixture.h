#pragma once
// The fixture of the calendar import and export tests: Jo (o1, own group
// g1) with folder entries of every calendar kind opened as their owner, and
// Al (o2, own group g2); the events unit and the calendar import installed.
// UseMailbox gives Jo a mailbox in the test's folder, for attachments, and
// the real folder-size cache on the test's own database.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "GWSessionHelpers.h"
#include "accounts/DirectoryCache.h"
#include "groupware/GWEventExport.h"
#include "groupware/GWEventImport.h"
#include "groupware/GWEvents.h"
#include "groupware/GWHelperRights.h"

namespace corvane::testing {

class TGWCalendarFixture : public ::testing::TestWithParam<TGWBackend>, protected TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        InitGWEventsUnit();
        InitGWEventImportUnit();
        Jo = MakeSession("o1", "jo@example.com", "g1");
        Al = MakeSession("o2", "al@example.com", "g2");
        ASSERT_TRUE(Jo && Al);
    }
    void TearDown() override {
        if (!Mailbox.empty()) {
            FiniDirectoryCacheUnit();
            SetDirectoryCacheConnection("");
        }
        FiniGWEventImportUnit();
        FiniGWEventsUnit();
        SetEventHooks({});
        Jo.Reset();
        Al.Reset();
        TearDownDatabase();
    }
    void UseMailbox() {
        Jo->User.MailBoxPath.Assign("example.com\\jo\\");
        Mailbox = MailSettings().MailRoot.Str() + "example.com\\jo\\";
        SetDirectoryCacheConnection(GetParam() == TGWBackend::MariaDB ? Maria->ConnectionString()
                                                                      : FromOsPath(Dir.Path()) + "\\dircache.db;;;;7;3");
        InitDirectoryCacheUnit();
        ASSERT_TRUE(DirectoryCache()->EnsureDatabase());
        ASSERT_TRUE(DirectoryCache()->AddDirectory(MailSettings().MailRoot.Str(), 0));
    }
    // Jo's mailbox size as the folder-size cache has it, and as the disk has it.
    int64_t CachedMailboxSize() {
        DirectoryCache()->FlushQueues();
        int64_t size = -1, count = -1;
        EXPECT_TRUE(DirectoryCache()->GetDirectoryStats(Mailbox, size, count, true));
        return size;
    }
    int64_t MailboxSizeOnDisk() const {
        int64_t size = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(ToOsPath(Mailbox), ec))
            if (e.is_regular_file()) size += static_cast<int64_t>(e.file_size());
        return size;
    }
    // The files below Jo's mailbox.
    std::vector<std::string> MailboxFiles() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(ToOsPath(Mailbox), ec))
            if (e.is_regular_file()) out.push_back(e.path().string());
        return out;
    }
    static int Count(const std::string& Table) { return static_cast<int>(Rows("SELECT 1 FROM " + Table).size()); }
    static std::string Import(const std::string& Entry, const std::string& Text, const std::string& Options = {},
                              const std::string& ItemID = {}) {
        std::string result;
        ImportVCalendarData(Entry, ItemID, Text, result, Options);
        return result;
    }
    static std::string Export(const std::string& Entry, const std::string& ID, const std::string& Options = {},
                              const std::string& FolderType = {}) {
        std::string text;
        EventToVersit(Entry, ID, Options, text, FolderType);
        return text;
    }
    // Every row of the event tables, for "nothing changed" checks.
    static std::vector<std::string> Snapshot() {
        std::vector<std::string> all;
        for (const char* t : {"Event", "EventReminder", "EventContact", "EventRecurrence", "EventException",
                              "ItemAttribute", "TagLinks"})
            for (const std::string& r : Rows(std::string("SELECT * FROM ") + t)) all.push_back(t + ("|" + r));
        return all;
    }

    TGWSessionRef Jo, Al;
    std::string Mailbox;  // Jo's, once UseMailbox made it
};

} // namespace corvane::testing
