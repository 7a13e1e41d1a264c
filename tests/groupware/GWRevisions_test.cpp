#include "groupware/GWRevisions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "GWAttachmentFixture.h"
#include "accounts/DirectoryCache.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWEvents.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "net/DigestUnit.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "runtime/ServerLocalization.h"
#include "support/ChildProcess.h"
#include "support/PicturePeer.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

// ---- The index format --------------------------------------------------------------

// Written byte for byte: fields URL-encoded, each followed by "&", lines
// ended by CR LF, the first row first; read back to the same rows.
TEST(RevisionIndex, IsWrittenByteForByte) {
    const TRevisionInfos Rows = {
        {"4f1c9a2b7d", "0123456789abcdef0123456789abcdef", 1700000000, "o1", "Automatic revision"},
        {"lock-7", "", -5, "", "a&b;c=d %e\xc3\xa9"},
    };
    const std::string Text = RevisionIndexText(Rows);
    EXPECT_EQ(Text,
              "4f1c9a2b7d&0123456789abcdef0123456789abcdef&1700000000&o1&Automatic%20revision&\r\n"
              "lock-7&&-5&&a%26b%3Bc%3Dd%20%25e%C3%A9&\r\n");
    TRevisionInfos Back;
    ParseRevisionIndex(Text, Back);
    ASSERT_EQ(Back.size(), 2u);
    EXPECT_EQ(RevisionIndexText(Back), Text);
    EXPECT_EQ(Back[1].Comment, Rows[1].Comment);
    EXPECT_EQ(Back[1].TimeStamp, -5);
}

// Reading is lenient: empty and blank lines dropped, LF-only ends, short
// lines, bad or out-of-range numbers read as 0, "+" as a blank, huge fields
// kept whole.
TEST(RevisionIndex, ReadsBrokenLinesLeniently) {
    const std::string Huge(1 << 20, 'h');
    const struct {
        std::string Text;
        std::vector<std::string> Expected;  // ID|Hash|TimeStamp|Owner|Comment
    } Cases[] = {
        {"a&b&3&o&c&\r\n", {"a|b|3|o|c"}},
        {"\r\n  \n a&b&3& \n\nx\n", {"a|b|3||", "x||0||"}},
        {"a&b&12x&o&c&more&\r\n", {"a|b|0|o|c"}},
        {"a&b&99999999999&o&c&\r\na&b&-2147483649&o&c&\r\n", {"a|b|0|o|c", "a|b|0|o|c"}},
        {"a+b&%u00e9&-1&o%&c+d&\r\n", {"a b|\xc3\xa9|-1|o%|c d"}},
        {Huge + "&&1&&&\r\n", {Huge + "||1||"}},
    };
    for (const auto& C : Cases) {
        TRevisionInfos Rows;
        ParseRevisionIndex(C.Text, Rows);
        std::vector<std::string> Got;
        for (const TRevisionInfo& R : Rows)
            Got.push_back(R.ID + "|" + R.Hash + "|" + std::to_string(R.TimeStamp) + "|" + R.Owner + "|" + R.Comment);
        EXPECT_EQ(Got, C.Expected) << C.Text.substr(0, 60);
    }
}

TEST(RevisionIndex, OnlyTheSystemsIdsNameRevisionFolders) {
    EXPECT_EQ(GetRevisionFolder("\\m\\i\\", ""), "\\m\\i\\~rev\\");
    EXPECT_EQ(GetRevisionFolder("\\m\\i\\", "r-1_A"), "\\m\\i\\~rev\\r-1_A\\");
    EXPECT_EQ(GetRevisionFolder("\\m\\i", "r1"), "\\m\\i\\~rev\\r1\\");
    for (const std::string& Bad : std::vector<std::string>{"..", "a/b", "a\\b", "a.b", "~index.dat", std::string(128, 'r')})
        EXPECT_EQ(GetRevisionFolder("\\m\\i\\", Bad), "") << Bad;
    EXPECT_EQ(GetRevisionFolder("", "r1"), "");
}

// Flushes of OS paths holding this fragment fail: the copies and safe writes
// then fail before their rename.
std::atomic<const char*> FailingFlush{nullptr};
int FailFlushOf(const char* OsPath, bool) {
    const char* Fragment = FailingFlush.load();
    return Fragment && std::strstr(OsPath, Fragment) ? EIO : 0;
}

// ---- Revisions of stored items, on SQLite and MariaDB ------------------------------------

const std::string RevisionPeer = std::string(CORVANE_TEST_DATA) + "/revision_peer.py";

// The attachment tests' session of jo (her own group is entry 0) with the
// real folder-size cache, plus a calendar and a files folder entry of it,
// the revisions' event hook and English server strings for the automatic
// comments.
class RevisionStore : public testing::TAttachmentFixture {
protected:
    void SetUp() override {
        TAttachmentFixture::SetUp();
        if (HasFatalFailure()) return;
        Calendar = OpenFolder("Calendar", "E");
        Files = OpenFolder("Files", "F");
        SavedInstall = GetInstallPath();
        SetInstallPath(FromOsPath(Dir.Path()) + "\\");
        std::filesystem::create_directories(Dir.Path() + "/xml/server/en");
        std::ofstream(Dir.Path() + "/xml/server/en/lang.xml")
            << "<?xml version=\"1.0\"?><STRINGS><revisions_normal_auto_revision>Automatic revision"
               "</revisions_normal_auto_revision><revisions_webdav_auto_revision>WebDAV revision"
               "</revisions_webdav_auto_revision></STRINGS>";
        InitServerLocalizationUnit();
        InitGWEventsUnit();
        SetEventHooks({});
        InitGWRevisionsUnit();
    }
    void TearDown() override {
        FiniGWRevisionsUnit();
        FiniGWEventsUnit();
        SetEventHooks({});
        FiniServerLocalizationUnit();
        SetInstallPath(SavedInstall);
        TAttachmentFixture::TearDown();
    }
    int32_t OpenFolder(const std::string& Folder, const std::string& Type) {
        TGroupRights Full;
        SetGroupRights(Full, 0x800001FFu, true);
        const int32_t I = AddGroupSession(*Session, Group, Session->OwnerID, Full);
        TGroupSession& G = Session->GroupSessions[static_cast<size_t>(I)];
        G.GroupType = gtFolder;
        G.GroupFolder = Folder;
        G.FolderType = Type;
        return I;
    }
    std::string GSID(int32_t Index) const { return Session->GroupSessions[static_cast<size_t>(Index)].GroupSessionID; }
    std::string NewEvent(int32_t Index) {
        // Items of a folder of its own name carry the folder's type.
        const std::string Type = Session->GroupSessions[static_cast<size_t>(Index)].FolderType;
        const std::string ID = AddEventInfo(GSID(Index), "EvnTitle=A&EvnClass=" + Type + "&", "", "", "");
        EXPECT_FALSE(ID.empty()) << GetLastDBError();
        return ID;
    }
    // A touch of the item, as a client sends after writing its attachments.
    void Touch(int32_t Index, const std::string& Item, const std::string& Params = "") {
        EXPECT_EQ(AddEventInfo(GSID(Index), Params, Item, "", ""), Item) << Session->LastError;
    }
    std::string Save(int32_t Index, const std::string& Item, const std::string& Data, const std::string& Name) {
        std::string P;
        AppendParam(P, "AttName", Name);
        AppendParam(P, "AttType", "F");
        AppendParam(P, "AttSize", std::to_string(Data.size()));
        return SaveItemAttachment(*Session, Index, Group, Item, Data, P);
    }
    std::string F(const std::string& Item) const { return ItemFolder(Item); }
    TRevisionInfos Revisions(const std::string& Item) const {
        TRevisionInfos Rows;
        ParseRevisionIndex(testing::ReadWholeFile(Os(F(Item) + "~rev\\~index.dat")), Rows);
        return Rows;
    }
    // The relative path and content of every file below the OS folder Root.
    static std::map<std::string, std::string> Tree(const std::string& Root) {
        std::map<std::string, std::string> Out;
        std::error_code Ec;
        for (const auto& E : std::filesystem::recursive_directory_iterator(Root, Ec))
            if (E.is_regular_file())
                Out[std::filesystem::relative(E.path(), Root).string()] = testing::ReadWholeFile(E.path().string());
        return Out;
    }
    // The item's own files (its attachments and index), as a revision keeps them.
    std::map<std::string, std::string> ItemFiles(const std::string& Item) const {
        std::map<std::string, std::string> Out;
        for (const auto& E : std::filesystem::directory_iterator(Os(F(Item))))
            if (E.is_regular_file()) Out[E.path().filename().string()] = testing::ReadWholeFile(E.path().string());
        return Out;
    }
    void LockItem(const std::string& Item, const std::string& Owner, int64_t Mask, const std::string& Hash) {
        Exec("UPDATE Event SET EvnLockOWN_ID = " + QuoteSQLString(Owner) + ", EvnLockAppMask = " +
             std::to_string(Mask) + ", EvnLockHash = " + QuoteSQLString(Hash) + " WHERE EVN_ID = " +
             QuoteSQLString(Item));
    }

    std::string SavedInstall;
    int32_t Calendar = -1, Files = -1;
};

// The first revision makes "~rev\", a copy of the item's files and an index
// of one row whose hash is hashlib's MD5 of the item's "~index.dat"; the
// second copies the item's files only, not the revision tree beside them,
// and comes first. The folder-size cache follows the disk throughout.
TEST_P(RevisionStore, RevisionsCopyTheItemsFilesButNotTheRevisionTree) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(0, Item, "first text", "a.txt"), "a.txt");
    ASSERT_EQ(Save(0, Item, "caf\xc3\xa9", "caf\xc3\xa9.txt"), "caf%C3%A9.txt");
    const int32_t Before = static_cast<int32_t>(DateTimeToUnixTime(Now()));
    const std::string First = AddRevision(F(Item), "o-jo", "before the edit");
    const int32_t After = static_cast<int32_t>(DateTimeToUnixTime(Now()));
    ASSERT_TRUE(IsAttachmentID(First)) << First;
    EXPECT_EQ(Tree(Os(F(Item) + "~rev\\" + First)), ItemFiles(Item));
    TRevisionInfos Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 1u);
    EXPECT_EQ(Rows[0].ID, First);
    EXPECT_GE(Rows[0].TimeStamp, Before);
    EXPECT_LE(Rows[0].TimeStamp, After);
    EXPECT_EQ(testing::ReadWholeFile(Os(F(Item) + "~rev\\~index.dat")),
              First + "&" + Rows[0].Hash + "&" + std::to_string(Rows[0].TimeStamp) + "&o-jo&before%20the%20edit&\r\n");
    EXPECT_EQ(testing::RunPicturePeer(RevisionPeer, {Os(F(Item))}), Rows[0].Hash + " " + First + " " + Rows[0].Hash);
    EXPECT_FALSE(RevisionNeeded(F(Item)));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());

    ASSERT_EQ(Save(0, Item, "second text, longer", "a.txt"), "a.txt");
    EXPECT_TRUE(RevisionNeeded(F(Item)));
    const std::string Second = AddRevision(F(Item), "o-jo", "");
    ASSERT_FALSE(Second.empty());
    EXPECT_NE(Second, First);
    // The second revision holds the item's files and nothing of the first.
    EXPECT_EQ(Tree(Os(F(Item) + "~rev\\" + Second)), ItemFiles(Item));
    EXPECT_FALSE(std::filesystem::exists(Os(F(Item) + "~rev\\" + Second + "\\~rev")));
    Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 2u);
    EXPECT_EQ(Rows[0].ID, Second);
    EXPECT_EQ(Rows[1].ID, First);
    EXPECT_EQ(testing::RunPicturePeer(RevisionPeer, {Os(F(Item))}),
              Rows[0].Hash + " " + Second + " " + Rows[0].Hash + " " + First + " " + Rows[1].Hash);
    // The first revision still shows the item as it was.
    EXPECT_EQ(testing::ReadWholeFile(Os(F(Item) + "~rev\\" + First + "\\a.txt")), "first text");
    std::string List;
    ASSERT_TRUE(GetAttachmentList(GSID(0), Item, "a.txt", List, First));
    EXPECT_EQ(List, "AttName&AttType&AttTime&AttSize&AttDesc&AttParams&\r\na.txt&F&0&10&&&\r\n");
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    // Every attachment deleted: the item's folder stays for its revisions.
    EXPECT_TRUE(DeleteItemAttachments(*Session, 0, Group, Item, "", ""));
    EXPECT_EQ(testing::ReadWholeFile(Os(F(Item) + "~index.dat")), "");
    EXPECT_EQ(Revisions(Item).size(), 2u);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// "~rev\" is a folder of the mailbox like any other: from the first
// revision on, it and every revision in it have the numbers of the disk,
// not only the mailbox's total.
TEST_P(RevisionStore, TheRevisionRootHasItsOwnNumbers) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(0, Item, "first text", "a.txt"), "a.txt");
    ASSERT_FALSE(AddRevision(F(Item), "o-jo", "").empty());
    ExpectCacheAgreesWithTheDisk(F(Item));
    ASSERT_EQ(Save(0, Item, "second text, longer", "a.txt"), "a.txt");
    ASSERT_FALSE(AddRevision(F(Item), "o-jo", "").empty());
    ExpectCacheAgreesWithTheDisk(F(Item));
    int64_t Size = -1, Count = -1;
    ASSERT_TRUE(DirectoryCache()->GetDirectoryStats(F(Item) + "~rev\\", Size, Count, true));
    EXPECT_GT(Size, 0);
    EXPECT_EQ(Count, 5);  // the index and two copies of the item's two files
}

// In a mailbox whose folder name goes beyond ASCII, a revision made again
// under its own id leaves no copy of its old content beside it, and the
// mailbox's size in the cache follows the disk.
TEST_P(RevisionStore, ARevisionMadeAgainInAMailboxNamedBeyondAsciiKeepsNoOldCopy) {
    // The account keeps its mailbox path in ANSI, as the mail code uses it.
    Session->User.MailBoxPath.Assign("example.com\\jos\xe9\\");
    Mailbox = MailSettings().MailRoot.Str() + "example.com\\jos\xc3\xa9\\";
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(0, Item, "first text", "a.txt"), "a.txt");
    const std::string First = AddRevision(F(Item), "o-jo", "");
    ASSERT_TRUE(IsAttachmentID(First)) << First;
    ASSERT_EQ(Save(0, Item, "second text, longer", "a.txt"), "a.txt");
    ASSERT_EQ(AddRevision(F(Item), "o-jo", "", First), First);
    const std::map<std::string, std::string> Expected = {
        {First + "/a.txt", "second text, longer"},
        {First + "/~index.dat", testing::ReadWholeFile(Os(F(Item) + "~index.dat"))},
        {"~index.dat", testing::ReadWholeFile(Os(F(Item) + "~rev\\~index.dat"))}};
    EXPECT_EQ(Tree(Os(F(Item) + "~rev\\")), Expected);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Automatic revisions after event writes: none while the owner has them
// off or for an item without attachments, one per change of the
// attachments with the localized comment; a forced touch always makes one
// with its own comment.
TEST_P(RevisionStore, AutoRevisionsOnlyWhenOnAndChanged) {
    const std::string Item = NewEvent(Calendar);
    ASSERT_EQ(Save(Calendar, Item, "v1", "a.txt"), "a.txt");
    Touch(Calendar, Item);
    EXPECT_FALSE(std::filesystem::exists(Os(F(Item) + "~rev")));
    Session->OwnerParams.AutoRevisionMode = 1;
    const std::string Bare = NewEvent(Calendar);
    Touch(Calendar, Bare);
    EXPECT_FALSE(std::filesystem::exists(Os(F(Bare))));
    Touch(Calendar, Item);
    Touch(Calendar, Item);
    TRevisionInfos Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 1u);
    EXPECT_EQ(Rows[0].Comment, "Automatic revision");
    EXPECT_EQ(Rows[0].Owner, Session->OwnerID);
    // A change the index shows: the size differs.
    ASSERT_EQ(Save(Calendar, Item, "v2, longer", "a.txt"), "a.txt");
    Touch(Calendar, Item);
    Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 2u);
    EXPECT_EQ(testing::ReadWholeFile(Os(F(Item) + "~rev\\" + Rows[0].ID + "\\a.txt")), "v2, longer");
    EXPECT_EQ(testing::ReadWholeFile(Os(F(Item) + "~rev\\" + Rows[1].ID + "\\a.txt")), "v1");
    Session->OwnerParams.AutoRevisionMode = 0;
    Touch(Calendar, Item, "forcerevision=1&revisioncomment=by%20hand&");
    Touch(Calendar, Item, "forcerevision=0&revisioncomment=ignored&");
    Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 3u);
    EXPECT_EQ(Rows[0].Comment, "by hand");
    EXPECT_EQ(Rows[0].Hash, Rows[1].Hash);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Saves under one WebDAV lock refresh one revision named by the lock: its
// hash, time and comment follow the last save and its folder holds the last
// state only. A lock that is no WebDAV lock makes ordinary revisions, and a
// lock hash that is no id names its revision by its digest.
TEST_P(RevisionStore, SavesUnderOneWebDAVLockRefreshOneRevision) {
    Session->OwnerParams.AutoRevisionMode = 1;
    const std::string Item = NewEvent(Files);
    LockItem(Item, Session->OwnerID, 2 | 1, "lock-4711");
    const std::vector<std::pair<std::string, std::string>> Saves = {
        {"a.txt", "one"}, {"b.txt", "two two"}, {"c.txt", "three three three"}};
    for (const auto& [Name, Data] : Saves) {
        ASSERT_EQ(Save(Files, Item, Data, Name), Name);
        if (Name == "c.txt") {
            // A file gone before the last save is gone from the revision.
            ASSERT_TRUE(DeleteItemAttachments(*Session, Files, Group, Item, "", "a.txt"));
        }
        Touch(Files, Item);
    }
    TRevisionInfos Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 1u);
    EXPECT_EQ(Rows[0].ID, "lock-4711");
    EXPECT_EQ(Rows[0].Hash, AttachmentIndexHash(F(Item)));
    EXPECT_EQ(Rows[0].Comment, "WebDAV revision");
    EXPECT_EQ(Tree(Os(F(Item) + "~rev\\lock-4711")), ItemFiles(Item));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());

    // Another lock's hash that is no id: its revision is named by its
    // digest, inside the revision root.
    const std::string Token = "opaquelocktoken:../../../x";
    LockItem(Item, Session->OwnerID, 2, Token);
    ASSERT_EQ(Save(Files, Item, "four", "c.txt"), "c.txt");
    Touch(Files, Item);
    Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 2u);
    EXPECT_EQ(Rows[0].ID, MD5String(Token, true));
    EXPECT_TRUE(std::filesystem::exists(Os(F(Item) + "~rev\\" + Rows[0].ID + "\\c.txt")));

    // A lock without the WebDAV bit: a new revision per change.
    LockItem(Item, Session->OwnerID, 1, "lock-4711");
    for (const char* Data : {"five 5", "six six"}) {
        ASSERT_EQ(Save(Files, Item, Data, "c.txt"), "c.txt");
        Touch(Files, Item);
    }
    Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 4u);
    EXPECT_EQ(Rows[0].Comment, "Automatic revision");
    EXPECT_NE(Rows[0].ID, "lock-4711");
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// The index operations: a row refreshed by mask, a missing id added first
// or refused, a row deleted; the listing with its header, the owners'
// addresses and the first row only.
TEST_P(RevisionStore, IndexRowsAreUpdatedDeletedAndListed) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(0, Item, "x", "a.txt"), "a.txt");
    const std::string R1 = AddRevision(F(Item), Session->OwnerID, "one");
    const std::string R2 = AddRevision(F(Item), "nobody", "two");
    ASSERT_FALSE(R1.empty());
    ASSERT_FALSE(R2.empty());
    TRevisionInfo Info{"ignored", "ffff", 42, "someone", "changed"};
    EXPECT_TRUE(UpdateRevisionIndex(F(Item), R1, Info, false, false, RevisionFieldTimeStamp | RevisionFieldComment));
    TRevisionInfos Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 2u);
    EXPECT_EQ(Rows[1].ID + "|" + std::to_string(Rows[1].TimeStamp) + "|" + Rows[1].Owner + "|" + Rows[1].Comment,
              R1 + "|42|" + Session->OwnerID + "|changed");
    EXPECT_FALSE(UpdateRevisionIndex(F(Item), "missing", Info, false, false, RevisionRefreshMask));
    Info.ID = "added";
    Info.Owner = Session->OwnerID;
    EXPECT_TRUE(UpdateRevisionIndex(F(Item), "added", Info, false, true, RevisionRefreshMask));
    Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 3u);
    EXPECT_EQ(Rows[0].ID, "added");

    const std::string Header = "RevID&RevHash&RevTimeStamp&RevOwner&RevComment&";
    const std::string Lines = testing::ReadWholeFile(Os(F(Item) + "~rev\\~index.dat"));
    EXPECT_EQ(ReadRevisionIndex(F(Item), false, true, Session.Get(), false), Header + "\r\n" + Lines);
    EXPECT_EQ(ReadRevisionIndex(F(Item), true, false, nullptr, false), RevisionIndexLine(Rows[0]) + "\r\n");
    EXPECT_EQ(ReadRevisionIndex(F(Item), false, true, Session.Get(), true),
              Header + "RevEmail&\r\n" + RevisionIndexLine(Rows[0]) + "jo%40example.com&\r\n" +
                  RevisionIndexLine(Rows[1]) + "&\r\n" + RevisionIndexLine(Rows[2]) + "jo%40example.com&\r\n");
    TRevisionInfo Latest;
    ASSERT_TRUE(GetLatestRevision(F(Item), Latest));
    EXPECT_EQ(Latest.ID, "added");

    EXPECT_TRUE(UpdateRevisionIndex(F(Item), "added", Info, true, false, 0));
    Rows = Revisions(Item);
    ASSERT_EQ(Rows.size(), 2u);
    EXPECT_EQ(Rows[0].ID, R2);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());

    const std::string Fresh = GenerateItemID();
    EXPECT_FALSE(GetLatestRevision(F(Fresh), Latest));
    EXPECT_TRUE(RevisionNeeded(F(Fresh)));
    EXPECT_EQ(ReadRevisionIndex(F(Fresh), false, true, nullptr, false), Header + "\r\n");
}

// A revision beyond the account's quota is refused with LastError 8 and
// makes nothing; ids that are no ids make nothing anywhere.
TEST_P(RevisionStore, QuotaAndBadIdsMakeNothing) {
    const std::string Item = NewEvent(Calendar);
    ASSERT_EQ(Save(Calendar, Item, std::string(6000, 'a'), "a.bin"), "a.bin");
    Session->User.Properties.MaxBox = 1;
    Session->User.Properties.MaxBoxSize = 4;  // kilobytes
    Session->LastError = 0;
    EXPECT_FALSE(RecordItemRevision(*Session, Calendar, Item, "c", true));
    EXPECT_EQ(Session->LastError, 8);
    EXPECT_FALSE(std::filesystem::exists(Os(F(Item) + "~rev")));
    Session->User.Properties.MaxBox = 0;
    Session->LastError = 17;
    EXPECT_TRUE(RecordItemRevision(*Session, Calendar, Item, "c", true));
    EXPECT_EQ(Session->LastError, 17);

    const std::string Root = Os(MailSettings().MailRoot.Str());
    const auto Before = Tree(Root);
    for (const std::string& Bad : std::vector<std::string>{"..", "..\\..\\x", "a/b", "~rev", std::string(200, 'r')})
        EXPECT_EQ(AddRevision(F(Item), "o", "c", Bad), "") << Bad;
    for (const char* Bad : {"..", "..\\..", "a/../../b"})
        EXPECT_FALSE(RecordItemRevision(*Session, Calendar, Bad, "c", true)) << Bad;
    EXPECT_EQ(Tree(Root), Before);
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// A revision whose copy or index row cannot be written leaves the item's
// revisions as they were: no new row or folder, and a lock's revision
// being rebuilt keeps its earlier content beside its unchanged row; nothing
// half-built stays in the revision root.
TEST_P(RevisionStore, FailedWritesLeaveTheRevisionsAsTheyWere) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(0, Item, "kept", "a.txt"), "a.txt");
    ASSERT_EQ(AddRevision(F(Item), "o", "c", "lock-1"), "lock-1");
    ASSERT_FALSE(AddRevision(F(Item), "o", "c").empty());
    ASSERT_EQ(Save(0, Item, "changed, longer", "a.txt"), "a.txt");
    const auto Entries = [&] {
        std::set<std::string> Names;
        for (const auto& E : std::filesystem::directory_iterator(Os(F(Item) + "~rev")))
            Names.insert(E.path().filename().string());
        return Names;
    };
    const auto Before = Tree(Os(F(Item) + "~rev"));
    const auto NamesBefore = Entries();
    // The copy fails on a link that leads nowhere; the index write on its
    // flush.
    const std::string Link = Os(F(Item) + "zz-link");
    SetFlushHookForTesting(FailFlushOf);
    for (const bool FailCopy : {true, false})
        for (const std::string Given : {"", "lock-1"}) {
            const std::string Case = std::string(FailCopy ? "copy" : "index") + " " + Given;
            if (FailCopy) std::filesystem::create_symlink("missing", Link);
            else FailingFlush = "/~rev/~index.dat";
            EXPECT_EQ(AddRevision(F(Item), "o", "c", Given), "") << Case;
            FailingFlush = nullptr;
            std::filesystem::remove(Link);
            EXPECT_EQ(Tree(Os(F(Item) + "~rev")), Before) << Case;
            EXPECT_EQ(Entries(), NamesBefore) << Case;
            EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk()) << Case;
        }
    SetFlushHookForTesting(nullptr);
    // Once writes succeed again the lock's revision takes the new content.
    ASSERT_EQ(AddRevision(F(Item), "o", "c", "lock-1"), "lock-1");
    EXPECT_EQ(testing::ReadWholeFile(Os(F(Item) + "~rev\\lock-1\\a.txt")), "changed, longer");
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// An anonymous (ticket) session keeps automatic revisions when the ticket's
// issuer has them on.
TEST_P(RevisionStore, TicketSessionsFollowTheIssuersSetting) {
    TGWSessionRef Guest = CreateGWSession();
    ASSERT_TRUE(Guest);
    Guest->Anonymous = true;
    Guest->GroupSessions.push_back(Session->GroupSessions[static_cast<size_t>(Calendar)]);
    EXPECT_FALSE(AutoRevisionEnabled(*Guest, 0));
    Guest->GroupSessions[0].TicketIssuer = Session->OwnerID;
    EXPECT_FALSE(AutoRevisionEnabled(*Guest, 0));
    Exec("UPDATE Owners SET OwnAutoRevisionMode = 1 WHERE OWN_ID = " + QuoteSQLString(Session->OwnerID));
    EXPECT_TRUE(AutoRevisionEnabled(*Guest, 0));
    Guest->GroupSessions[0].TicketIssuer = "jo@example.com";
    EXPECT_TRUE(AutoRevisionEnabled(*Guest, 0));
    Guest->GroupSessions[0].TicketIssuer = "unknown-owner";
    EXPECT_FALSE(AutoRevisionEnabled(*Guest, 0));
    EXPECT_TRUE(IsFilesFolderSession(*Session, Files));
    EXPECT_FALSE(IsFilesFolderSession(*Session, Calendar));
}

// Writers on several threads add revisions to one item at once: every row
// is kept and every revision folder is whole.
TEST_P(RevisionStore, ConcurrentRevisionsKeepEveryRow) {
    const std::string Item = GenerateItemID();
    ASSERT_EQ(Save(0, Item, "data", "a.txt"), "a.txt");
    constexpr int Threads = 4, PerThread = 6;
    std::vector<std::thread> Workers;
    std::vector<std::vector<std::string>> Made(Threads);
    for (int t = 0; t < Threads; ++t)
        Workers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i)
                Made[static_cast<size_t>(t)].push_back(AddRevision(F(Item), "o", "t" + std::to_string(t)));
        });
    for (auto& W : Workers) W.join();
    std::set<std::string> Ids;
    for (const auto& M : Made) Ids.insert(M.begin(), M.end());
    TRevisionInfos Rows = Revisions(Item);
    std::set<std::string> Listed;
    for (const TRevisionInfo& R : Rows) Listed.insert(R.ID);
    EXPECT_EQ(Rows.size(), static_cast<size_t>(Threads * PerThread));
    EXPECT_EQ(Listed, Ids);
    for (const std::string& ID : Ids) EXPECT_EQ(Tree(Os(F(Item) + "~rev\\" + ID)), ItemFiles(Item)) << ID;
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Two server processes add revisions to one item at once, new ones and
// rebuilds of one lock's revision: every row is kept, the lock has one row,
// every revision folder is whole and nothing half-built is left.
TEST(RevisionIndexLock, WritersInTwoProcessesKeepEveryRow) {
    testing::TTempFolder T;
    const std::string Item = FromOsPath(T.Path()) + "\\g1\\item1\\";
    std::filesystem::create_directories(T.Path() + "/g1/item1");
    std::ofstream(T.Path() + "/g1/item1/a.txt") << "data";
    std::ofstream(T.Path() + "/g1/item1/~index.dat") << "a.txt;F;0;4;;;\r\n";
    constexpr int PerProcess = 15;
    std::vector<std::unique_ptr<testing::TChildProcess>> Peers;
    for (const char* ID : {"-", "-", "lock-1", "lock-1"}) {
        Peers.push_back(std::make_unique<testing::TChildProcess>());
        ASSERT_TRUE(Peers.back()->Start(CORVANE_GROUPWARE_PEER, {}));
        ASSERT_TRUE(Peers.back()->WriteLine("revise " + std::to_string(PerProcess) + " " + ID + " " + Item));
    }
    for (auto& P : Peers) {
        EXPECT_EQ(P->ReadLine(), "done 0");
        ASSERT_TRUE(P->WriteLine("quit"));
        EXPECT_EQ(P->Wait(), 0);
    }
    TRevisionInfos Rows;
    ParseRevisionIndex(testing::ReadWholeFile(T.Path() + "/g1/item1/~rev/~index.dat"), Rows);
    std::set<std::string> IDs;
    for (const TRevisionInfo& R : Rows) IDs.insert(R.ID);
    EXPECT_EQ(Rows.size(), static_cast<size_t>(2 * PerProcess + 1));
    EXPECT_EQ(IDs.size(), Rows.size());
    EXPECT_EQ(IDs.count("lock-1"), 1u);
    std::set<std::string> Folders;
    for (const auto& E : std::filesystem::directory_iterator(T.Path() + "/g1/item1/~rev"))
        if (E.is_directory()) {
            Folders.insert(E.path().filename().string());
            EXPECT_EQ(testing::ReadWholeFile(E.path().string() + "/a.txt"), "data") << E.path();
            EXPECT_EQ(testing::ReadWholeFile(E.path().string() + "/~index.dat"), "a.txt;F;0;4;;;\r\n") << E.path();
        }
    EXPECT_EQ(Folders, IDs);
}

INSTANTIATE_TEST_SUITE_P(Backends, RevisionStore,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

}  // namespace
}  // namespace corvane
