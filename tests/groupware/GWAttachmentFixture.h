#pragma once
// The fixture of the attachment tests: a session for jo@example.com whose
// mailbox lies in the test's folder, the real folder-size cache on the
// test's own database (SQLite or MariaDB), and what the tests read of the
// disk: the mailbox's size as the cache and as the disk have it, and the
// files of an item's folder; and flushes that fail as on a full disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "GWFolderFixture.h"
#include "accounts/AccountRecord.h"
#include "accounts/DirectoryCache.h"
#include "accounts/PatternUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperRights.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"
#include "support/FolderWalk.h"
#include "support/PicturePeer.h"

namespace corvane::testing {

class TAttachmentFixture : public GWFolderFixture {
protected:
    void SetUp() override {
        GWFolderFixture::SetUp();
        OldKind = RunningServiceKind();
        Session = Login("jo@example.com");
        ASSERT_TRUE(Session);
        Session->User.MailBoxPath.Assign("example.com\\jo\\");
        Mailbox = MailSettings().MailRoot.Str() + "example.com\\jo\\";
        Group = Session->GroupSessions[0].GroupID;
        // The real folder-size cache, on the test's own database.
        SetDirectoryCacheConnection(GetParam() == TGWBackend::MariaDB
                                        ? Maria->ConnectionString()
                                        : FromOsPath(Dir.Path()) + "\\dircache.db;;;;7;3");
        InitDirectoryCacheUnit();
        ASSERT_TRUE(DirectoryCache()->EnsureDatabase());
        ASSERT_TRUE(DirectoryCache()->AddDirectory(MailSettings().MailRoot.Str(), 0));
    }
    void TearDown() override {
        SetRunningServiceKind(OldKind);
        Session.Reset();
        FiniDirectoryCacheUnit();
        SetDirectoryCacheConnection("");
        GWFolderFixture::TearDown();
    }
    // The account al@example.com (mailbox example.com\al), the one account of
    // the domain's users.cfg, beside the session's jo.
    void AddAccountAl() {
        TUserSetting al;
        std::memset(&al, 0, sizeof al);
        al.Attribute = aaUser;
        al.Alias = "al";
        al.MailBoxPath.Assign("example.com\\al\\");
        ScrambleConfigRecord(&al, UserSettingSize, 0);
        Dir.AddFile("example.com/users.cfg", std::string(reinterpret_cast<const char*>(&al), sizeof al));
        MailSettings().AccountStorageMode = 0;
        ClearPatternCache();
    }
    // Temporary files (lock copies, message parts, bundles) in the test's own
    // folder, and links to the web server's address, as the calendar service
    // has them; the service kind is put back by TearDown.
    void ServeAsCalendar() {
        SetRunningServiceKind(stCalendar);
        MailSettings().TempPath = FromOsPath(Dir.Path()) + "\\temp\\";
        MailSettings().WebServerURL = "https://mail.example.com/";
    }
    // A session of the group's files folder Name, kept in the disk folder
    // Disk (an inside path ending in "\"), with the rights of Level.
    int32_t OpenFilesFolder(const std::string& Name, const std::string& Disk, uint32_t Level = 2) {
        TGroupRights Rights;
        SetGroupRights(Rights, Level, true);
        const int32_t Files = AddGroupSession(*Session, Group, Session->OwnerID, Rights);
        TGroupSession& Entry = Session->GroupSessions[static_cast<size_t>(Files)];
        Entry.GroupType = gtFolder;
        Entry.GroupFolder = Name;
        Entry.FolderType = "F";
        Entry.FolderFilesPath = true;
        Entry.FolderFilesFullPath = Disk;
        return Files;
    }
    // The mailbox's size as the cache has it, and as the disk has it.
    int64_t CachedMailboxSize() {
        DirectoryCache()->FlushQueues();
        int64_t Size = -1, Count = -1;
        EXPECT_TRUE(DirectoryCache()->GetDirectoryStats(Mailbox, Size, Count, true));
        return Size;
    }
    int64_t MailboxSizeOnDisk() const {
        int64_t Size = 0;
        std::error_code Ec;
        for (const auto& E : std::filesystem::recursive_directory_iterator(ToOsPath(Mailbox), Ec))
            if (E.is_regular_file()) Size += static_cast<int64_t>(E.file_size());
        return Size;
    }
    // Every folder below Folder (an inside path) has in the cache the
    // numbers an independent walk of the disk finds.
    void ExpectCacheAgreesWithTheDisk(const std::string& Folder) {
        DirectoryCache()->FlushQueues();
        const auto Walk = ReferenceWalk(ToOsPath(Folder));
        ASSERT_FALSE(Walk.empty());
        for (const auto& [Rel, N] : Walk) {
            int64_t Size = -1, Count = -1;
            ASSERT_TRUE(DirectoryCache()->GetDirectoryStats(Folder + Rel, Size, Count, true)) << Rel;
            EXPECT_EQ(Size, N.Size) << Rel;
            EXPECT_EQ(Count, N.Count) << Rel;
        }
    }
    std::string Save(const std::string& Item, const std::string& Data, const std::string& Name,
                     const std::string& Extra = {}) {
        std::string P;
        AppendParam(P, "AttName", Name);
        AppendParam(P, "AttType", "F");
        AppendParam(P, "AttSize", std::to_string(Data.size()));
        return SaveItemAttachment(*Session, 0, Group, Item, Data, P + Extra);
    }
    std::string Os(const std::string& Inside) const { return ToOsPath(Inside); }
    std::string ItemFolder(const std::string& Item) const {
        return Mailbox + "~gw\\attachments\\" + Group + "\\" + Item + "\\";
    }
    // Every file below the OS folder Root (none when it is missing).
    static std::vector<std::string> FilesOnDisk(const std::string& Root) {
        std::vector<std::string> Out;
        std::error_code Ec;
        for (const auto& E : std::filesystem::recursive_directory_iterator(Root, Ec))
            if (E.is_regular_file()) Out.push_back(E.path().string());
        return Out;
    }

    // The item's folder as the disk has it: each file with its size and a
    // hash of its content (pictures would flood a failure's message).
    std::map<std::string, std::string> ItemOnDisk(const std::string& Item) const {
        std::map<std::string, std::string> Out;
        for (const std::string& F : FilesOnDisk(Os(ItemFolder(Item)))) {
            const std::string Content = ReadWholeFile(F);
            Out[F] = std::to_string(Content.size()) + " bytes, hash " +
                     std::to_string(std::hash<std::string>()(Content));
        }
        return Out;
    }

    TGWSessionRef Session;
    std::string Mailbox, Group;

private:
    TServiceType OldKind = stNone;
};

// While it lives, the flushes of files whose OS path begins with Prefix
// fail as on a full disk, once Pass of them have gone through.
class TFailingFlushes {
public:
    TFailingFlushes(const std::string& Prefix, int Pass) {
        FPrefix = Prefix;
        FPass = Pass;
        SetFlushHookForTesting(Hook);
    }
    ~TFailingFlushes() { SetFlushHookForTesting(nullptr); }

private:
    static int Hook(const char* OsPath, bool Folder) {
        if (Folder || std::string_view(OsPath).substr(0, FPrefix.size()) != FPrefix) return 0;
        return FPass-- > 0 ? 0 : ENOSPC;
    }
    static inline std::string FPrefix;
    static inline int FPass = 0;
};

}  // namespace corvane::testing
