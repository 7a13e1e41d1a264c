#include "groupware/GWEventDeletion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GWAttachmentFixture.h"
#include "accounts/AccountRecord.h"
#include "accounts/PatternUnit.h"
#include "groupware/GWAttributes.h"
#include "groupware/GWContacts.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWFolders.h"
#include "groupware/GWTransactions.h"
#include "platform/Ticks.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

// Jo (the attachment fixture's session, mailbox example.com\jo) and the
// account al@example.com (mailbox example.com\al), each an owner with the
// standard folders; Jo has Al's group open as "Al" with read, write and
// delete rights on Al's Calendar and Contacts and read rights on
// Al's folder "Readonly". Recovery is off unless a test turns it on.
class GWEventDeletionTest : public testing::TAttachmentFixture {
protected:
    void SetUp() override {
        TAttachmentFixture::SetUp();
        if (HasFatalFailure()) return;
        AddAccountAl();
        AlMailbox = MailSettings().MailRoot.Str() + "example.com\\al\\";
        AlOwner = MakeOwner("al@example.com");
        AlGroup = OwnGroup(AlOwner);
        AddFolderRow(AlGroup, "Readonly", "E");
        AddRight(AlGroup, "Calendar", "jo@example.com", 1);
        AddRight(AlGroup, "Contacts", "jo@example.com", 1);
        AddRight(AlGroup, "Readonly", "jo@example.com", 0);
        OpenShared(*Session, AlOwner, "Al", 1);
        InitGWEventsUnit();
        InitGWEventDeletionUnit();
        SharedSettings().GroupwareRecovery = 0;
        Deleted().clear();
    }
    void TearDown() override {
        FiniGWEventDeletionUnit();
        FiniGWEventsUnit();
        SetEventHooks({});
        ClearPatternCache();
        TAttachmentFixture::TearDown();
    }

    // Installs a hook that records every change notice as "account action
    // parameters"; the record starts empty.
    static std::vector<std::string>& RecordNotices() {
        static std::vector<std::string> seen;
        seen.clear();
        TGroupwareFollowUpHooks follow;
        follow.SendNotice = [](TServiceType, std::string_view Account, TNotificationAction NA, TNotificationType,
                               std::string_view Params) {
            seen.push_back(std::string(Account) + " " + (NA == naAdd ? "add " : NA == naDelete ? "delete " : "? ") +
                           std::string(Params));
        };
        SetGroupwareFollowUpHooks(follow);
        return seen;
    }

    std::string Open(const std::string& Path) {
        std::string id;
        EXPECT_TRUE(OpenFolder(Session->GroupSessions[0].GroupSessionID, Path, false, id)) << Path;
        return id;
    }
    int32_t IndexOf(const std::string& GroupSessionID) {
        int32_t i = -1;
        EXPECT_TRUE(Session->FindGroup(GroupSessionID, i));
        return i;
    }
    static std::string AddEvent(const std::string& Folder, const std::string& Params) {
        const std::string id = AddEventInfo(Folder, Params, "", "", "");
        EXPECT_FALSE(id.empty()) << Params << " " << GetLastDBError();
        return id;
    }
    // Group, folder and original folder of the event; empty when gone.
    static std::string Place(const std::string& ID, const char* Table = "Event", const char* Prefix = "EVN",
                             const char* Mixed = "Evn") {
        const std::vector<std::string> rows =
            Rows(std::string("SELECT ") + Prefix + "GRP_ID, " + Mixed + "Folder, " + Mixed + "OriginalFolder FROM " +
                 Table + " WHERE " + Prefix + "_ID = " + QuoteSQLString(ID));
        return rows.empty() ? std::string() : rows.front();
    }
    static int Count(const std::string& Table, const std::string& Where) {
        return static_cast<int>(Rows("SELECT 1 FROM " + Table + " WHERE " + Where).size());
    }
    // Reminder, attendee, rule with one exception, attribute and tag link of
    // the event.
    void AddSubRecords(const std::string& Folder, const std::string& ID) {
        EXPECT_FALSE(AddEventReminder(Folder, ID, "RmnType=1&", "").empty());
        EXPECT_FALSE(AddEventAttendee(Folder, ID, "CntEmail=x%40example.com&", "").empty());
        const std::string rule = SetEventRecurrence(Folder, ID, "RcrInterval=1&", "");
        EXPECT_FALSE(rule.empty());
        EXPECT_FALSE(AddRecurrenceException(Folder, rule, "ExpDate=5&", "").empty());
        std::string attribute;
        WriteItemAttribute(*Session, ID, "x", attribute, "", "p", "v");
        EXPECT_FALSE(attribute.empty());
        Exec("INSERT INTO TagLinks (TGL_ID, TGLTAG_ID, TGLITM_ID) VALUES (" + QuoteSQLString(GenerateItemID()) +
             ", 't1', " + QuoteSQLString(ID) + ")");
    }
    // The sub-records of the event still stored, one count per table.
    static std::vector<int> SubRecords(const std::string& ID) {
        const std::string q = QuoteSQLString(ID);
        return {Count("EventReminder", "RMNEVN_ID = " + q), Count("EventContact", "CNTEVN_ID = " + q),
                Count("ItemAttribute", "ATRITM_ID = " + q), Count("TagLinks", "TGLITM_ID = " + q)};
    }
    int64_t CachedSize(const std::string& Folder) {
        DirectoryCache()->FlushQueues();
        int64_t Size = -1, Files = -1;
        EXPECT_TRUE(DirectoryCache()->GetDirectoryStats(Folder, Size, Files, true));
        return Size;
    }
    int64_t SizeOnDisk(const std::string& Folder) const {
        int64_t Size = 0;
        std::error_code Ec;
        for (const auto& E : std::filesystem::recursive_directory_iterator(ToOsPath(Folder), Ec))
            if (E.is_regular_file()) Size += static_cast<int64_t>(E.file_size());
        return Size;
    }
    std::string AlItemFolder(const std::string& Item) const {
        return AlMailbox + "~gw\\attachments\\" + AlGroup + "\\" + Item + "\\";
    }

    // The meeting store's deletions.
    static std::vector<std::string>& Deleted() {
        static std::vector<std::string> ids;
        return ids;
    }
    static void InstallMeetingStore() {
        TEventHooks hooks = GetEventHooks();
        hooks.DeleteMeeting = [](TGWSessionObject&, std::string_view MeetingID, int32_t& Error) {
            Deleted().emplace_back(MeetingID);
            Error = 0;
            return true;
        };
        SetEventHooks(hooks);
    }

    std::string AlMailbox, AlOwner, AlGroup;
};

// ---- Attachments of many items ----------------------------------------------------------

TEST_P(GWEventDeletionTest, ItemsWithAttachmentsAreFoundAndDeletedWithTheCacheKeptExact) {
    const std::string a = GenerateItemID(), b = GenerateItemID(), none = GenerateItemID();
    ASSERT_EQ(Save(a, "alpha", "a.txt"), "a.txt");
    // Asked once before b has any, so a tree read then cannot hide b later.
    EXPECT_EQ(GetItemsWithAttachments(*Session, 0, Group, {a, b, none}), std::vector<std::string>{a});
    ASSERT_EQ(Save(b, "beta", "b.txt"), "b.txt");
    EXPECT_EQ(GetItemsWithAttachments(*Session, 0, Group, {none, b, a}), (std::vector<std::string>{b, a}));
    EXPECT_TRUE(GetItemsWithAttachments(*Session, 0, Group, {}).empty());

    DeleteAttachmentsOfItems(*Session, 0, Group, {a, none});
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(a))));
    EXPECT_TRUE(std::filesystem::exists(Os(ItemFolder(b) + "b.txt")));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    EXPECT_EQ(GetItemsWithAttachments(*Session, 0, Group, {a, b}), std::vector<std::string>{b});
}

TEST_P(GWEventDeletionTest, AttachmentFoldersAreSharedWithinAGroupOnly) {
    const int32_t cal = IndexOf(Open("Calendar"));
    const int32_t contacts = IndexOf(Open("Contacts"));
    const int32_t alCal = IndexOf(Open("Al\\Calendar"));
    EXPECT_TRUE(SameAttachmentFolder(*Session, cal, contacts, Group, Group));
    EXPECT_TRUE(SameAttachmentFolder(*Session, cal, 0, Group, Group));
    EXPECT_FALSE(SameAttachmentFolder(*Session, cal, alCal, AlGroup, Group));
    EXPECT_FALSE(SameAttachmentFolder(*Session, alCal, cal, Group, AlGroup));
    EXPECT_EQ(GetAbsoluteAttachmentFolder(*Session, alCal, "i1"), AlItemFolder("i1"));
}

TEST_P(GWEventDeletionTest, AnItemsAttachmentsMoveToAnotherOwnersMailbox) {
    const int32_t alCal = IndexOf(Open("Al\\Calendar"));
    const std::string item = GenerateItemID();
    ASSERT_EQ(Save(item, "first file", "one.txt"), "one.txt");
    ASSERT_EQ(Save(item, "second", "two.txt"), "two.txt");
    const std::string index = testing::ReadWholeFile(Os(ItemFolder(item) + "~index.dat"));
    TAttachments none;
    LoadAttachmentsForMove(*Session, 0, alCal, none, item, Group);
    EXPECT_TRUE(none.empty()) << "whole folders move between mailboxes";

    ASSERT_TRUE(MoveItemAttachments(*Session, 0, alCal, none, item, item, AlGroup, Group));
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(item))));
    EXPECT_EQ(testing::ReadWholeFile(Os(AlItemFolder(item) + "one.txt")), "first file");
    EXPECT_EQ(testing::ReadWholeFile(Os(AlItemFolder(item) + "~index.dat")), index);
    EXPECT_EQ(CachedSize(Mailbox), SizeOnDisk(Mailbox));
    EXPECT_EQ(CachedSize(AlMailbox), SizeOnDisk(AlMailbox));
    EXPECT_GT(SizeOnDisk(AlMailbox), 0);
    // A folder that is already where it goes counts as moved.
    EXPECT_TRUE(MoveItemAttachments(*Session, alCal, alCal, none, item, item, AlGroup, AlGroup));
}

// An item of a file-system folder is its file: moved into an ordinary
// folder, the file becomes the item's one attachment, with its index line.
TEST_P(GWEventDeletionTest, AFileSystemFoldersItemBringsItsFileAsItsAttachment) {
    const std::string disk = FromOsPath(Dir.Path()) + "\\disk\\";
    std::filesystem::create_directories(Os(disk));
    std::ofstream(Os(disk + "report.txt")) << "report";
    const int32_t files = OpenFilesFolder("Disk", disk);
    const std::string item = GenerateItemID();
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EvnFolder, EvnClass, EvnTitle) VALUES (" + QuoteSQLString(item) +
         ", " + QuoteSQLString(Group) + ", 'Disk', 'F', 'report.txt')");
    EXPECT_FALSE(SameAttachmentFolder(*Session, files, 0, Group, Group));
    EXPECT_EQ(GetItemsWithAttachments(*Session, files, Group, {item}), std::vector<std::string>{item});

    TAttachments moved;
    LoadAttachmentsForMove(*Session, files, 0, moved, item, Group);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].Name, "report.txt");
    EXPECT_EQ(moved[0].Desc, "report.txt");
    EXPECT_EQ(moved[0].Type_, "F");
    EXPECT_EQ(moved[0].Size, 6u);
    EXPECT_GT(moved[0].Time, 0u);
    ASSERT_TRUE(MoveItemAttachments(*Session, files, 0, moved, item, item, Group, Group));
    EXPECT_FALSE(std::filesystem::exists(Os(disk + "report.txt")));
    EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(item) + "report.txt")), "report");
    EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(item) + "~index.dat")),
              "report.txt;F;" + std::to_string(moved[0].Time) + ";6;report.txt;;\r\n");
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// ---- Deleting ---------------------------------------------------------------------------

// Every mode of deleting all events of a folder: the plain event is kept in
// the trash only with recovery on, outside the trash and without
// ";NORECOVERY"; an "O" item never goes there. Kept items keep their
// sub-records and attachments; removed ones lose them.
TEST_P(GWEventDeletionTest, DeletingAFolderKeepsItsEventsInTheTrashOrRemovesThemWhole) {
    const struct {
        const char* Name;
        bool Recovery;
        bool FromTrash;  // moved to the trash first, then the trash emptied
        const char* Options;
        bool PlainInTrash;
    } cases[] = {
        {"recovery off", false, false, "", false},
        {"recovery on", true, false, "", true},
        {"recovery on, no recovery asked", true, false, ";NORECOVERY", false},
        {"emptying the trash", true, true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SharedSettings().GroupwareRecovery = c.Recovery ? 1 : 0;
        const std::string cal = Open("Calendar");
        const std::string plain = AddEvent(cal, "EvnTitle=Plain&");
        const std::string other = AddEvent(cal, "EvnTitle=Other&");
        for (const std::string& id : {plain, other}) {
            AddSubRecords(cal, id);
            ASSERT_EQ(Save(id, "data of " + id, "f.txt"), "f.txt");
        }
        // Made an "O" item once its records are written through the folder.
        Exec("UPDATE Event SET EvnClass = 'O' WHERE EVN_ID = " + QuoteSQLString(other));
        // A row without a class is no "O" item and goes where the plain one goes.
        const std::string bare = AddEvent(cal, "EvnTitle=Bare&");
        Exec("UPDATE Event SET EvnClass = NULL WHERE EVN_ID = " + QuoteSQLString(bare));
        std::string folder = cal;
        if (c.FromTrash) {
            ASSERT_TRUE(DeleteEvent(cal, "", false, ""));
            folder = Open("@@TRASH@@");
        }
        Session->LastError = 0;
        EXPECT_TRUE(DeleteEvent(folder, "", false, c.Options)) << Session->LastError << GetLastError(Session->SessionID);
        EXPECT_EQ(Count("Event", "EVN_ID = " + QuoteSQLString(other)), 0);
        EXPECT_EQ(SubRecords(other), (std::vector<int>{0, 0, 0, 0}));
        EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(other))));
        EXPECT_EQ(Place(bare), c.PlainInTrash ? Group + "|@@trash@@|Calendar" : "");
        if (c.PlainInTrash) {
            EXPECT_EQ(Place(plain), Group + "|@@trash@@|Calendar");
            EXPECT_EQ(Rows("SELECT Evn_Deleted FROM Event WHERE EVN_ID = " + QuoteSQLString(plain) +
                           " AND Evn_Deleted > 0")
                          .size(),
                      1u);
            EXPECT_EQ(SubRecords(plain), (std::vector<int>{1, 1, 1, 1}));
            EXPECT_EQ(Count("EventRecurrence", "RCR_ID IN (SELECT EVNRCR_ID FROM Event WHERE EVN_ID = " +
                                                   QuoteSQLString(plain) + ")"),
                      1);
            EXPECT_TRUE(std::filesystem::exists(Os(ItemFolder(plain) + "f.txt")));
        } else {
            EXPECT_EQ(Place(plain), "");
            EXPECT_EQ(SubRecords(plain), (std::vector<int>{0, 0, 0, 0}));
            EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(plain))));
        }
        EXPECT_EQ(Count("EventRecurrence", "1=1"), c.PlainInTrash ? 1 : 0);
        EXPECT_EQ(Count("EventException", "1=1"), c.PlainInTrash ? 1 : 0);
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
        ExecDBSQL("DELETE FROM Event");
        ExecDBSQL("DELETE FROM EventRecurrence");
        ExecDBSQL("DELETE FROM EventException");
        ExecDBSQL("DELETE FROM EventReminder");
        ExecDBSQL("DELETE FROM EventContact");
        ExecDBSQL("DELETE FROM TagLinks");
        DeleteAttachmentsOfItems(*Session, 0, Group, {plain, other});
    }
}

// One event at a time: into the trash with recovery on, for good from the
// trash; the bad ids and rights stop with their LastError and change nothing.
TEST_P(GWEventDeletionTest, DeletingOneEventMovesItToTheTrashThenRemovesIt) {
    SharedSettings().GroupwareRecovery = 1;
    const std::string cal = Open("Calendar");
    const std::string id = AddEvent(cal, "EvnTitle=One&");
    AddSubRecords(cal, id);
    ASSERT_EQ(Save(id, "kept", "k.txt"), "k.txt");
    const std::string reader = Open("Al\\Readonly");
    const std::string alCal = Open("Al\\Calendar");
    const std::string alsEvent = AddEvent(alCal, "EvnTitle=Als&");
    const struct {
        const char* Name;
        std::string Folder, Item;
        int32_t LastError;
        bool Recovery;
    } refused[] = {
        {"no id", cal, "", 5, true},
        {"stale id", cal, "no-such-item", 4, true},
        {"an event of another folder", cal, alsEvent, 4, true},
        // Removed for good, the event would go by its id alone.
        {"an event of another folder, recovery off", cal, alsEvent, 4, false},
        {"no delete right", reader, id, 3, true},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Name);
        SharedSettings().GroupwareRecovery = c.Recovery ? 1 : 0;
        Session->LastError = 0;
        EXPECT_FALSE(DeleteEventItem(c.Folder, c.Item, false, ""));
        EXPECT_EQ(Session->LastError, c.LastError);
    }
    SharedSettings().GroupwareRecovery = 1;
    EXPECT_EQ(Place(alsEvent), AlGroup + "|Calendar|");

    ASSERT_TRUE(DeleteEvent(cal, id, false, ""));
    EXPECT_EQ(Place(id), Group + "|@@trash@@|Calendar");
    EXPECT_EQ(SubRecords(id), (std::vector<int>{1, 1, 1, 1}));
    const std::string trash = Open("@@TRASH@@");
    ASSERT_TRUE(DeleteEvent(trash, id, false, ""));
    EXPECT_EQ(Place(id), "");
    EXPECT_EQ(SubRecords(id), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(Count("EventRecurrence", "1=1"), 0);
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(id))));
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// The online meeting of an event goes only with the event itself: an event
// moved to the trash and restored from there still has its meeting.
TEST_P(GWEventDeletionTest, AnEventKeepsItsMeetingInTheTrashAndLosesItWhenRemoved) {
    InstallMeetingStore();
    SharedSettings().GroupwareRecovery = 1;
    const std::string cal = Open("Calendar");
    const std::string id = AddEvent(cal, "EvnTitle=Call&EvnMeetingId=m-1&");
    ASSERT_TRUE(DeleteEventItem(cal, id, false, ""));
    EXPECT_TRUE(Deleted().empty());
    const std::string trash = Open("@@TRASH@@");
    ASSERT_TRUE(MoveFolderItems(trash, id, "Calendar", "", {}, false));
    EXPECT_EQ(Place(id), Group + "|Calendar|@@trash@@");
    EXPECT_EQ(Rows("SELECT EvnMeetingId FROM Event WHERE EVN_ID = " + QuoteSQLString(id)),
              std::vector<std::string>{"m-1"});

    ASSERT_TRUE(DeleteEventItem(cal, id, false, ";NORECOVERY"));
    EXPECT_EQ(Deleted(), std::vector<std::string>{"m-1"});
    // A whole folder removed for good takes the meetings of its events.
    Deleted().clear();
    AddEvent(cal, "EvnTitle=A&EvnMeetingId=m-2&");
    AddEvent(cal, "EvnTitle=B&");
    ASSERT_TRUE(DeleteEvent(cal, "", false, ";NORECOVERY"));
    EXPECT_EQ(Deleted(), std::vector<std::string>{"m-2"});
    EXPECT_EQ(Count("Event", "1=1"), 0);
}

// In a files folder, deleting everything leaves the items another owner
// has locked; such an item alone is refused with LastError 12.
TEST_P(GWEventDeletionTest, ItemsLockedByAnotherOwnerStay) {
    AddFolderRow(Group, "Locked", "F");
    const std::string files = Open("Locked");
    const std::string theirs = AddEvent(files, "EvnTitle=theirs.txt&EvnClass=F&");
    const std::string mine = AddEvent(files, "EvnTitle=mine.txt&EvnClass=F&");
    const std::string open = AddEvent(files, "EvnTitle=open.txt&EvnClass=F&");
    Exec("UPDATE Event SET EvnLockOWN_ID = 'someone-else' WHERE EVN_ID = " + QuoteSQLString(theirs));
    Exec("UPDATE Event SET EvnLockOWN_ID = " + QuoteSQLString(Session->OwnerID) +
         " WHERE EVN_ID = " + QuoteSQLString(mine));
    Exec("UPDATE Event SET EvnLockOWN_ID = NULL WHERE EVN_ID = " + QuoteSQLString(open));
    Session->LastError = 0;
    EXPECT_FALSE(DeleteEventItem(files, theirs, false, ""));
    EXPECT_EQ(Session->LastError, 12);
    EXPECT_TRUE(DeleteEvent(files, "", false, ""));
    EXPECT_EQ(Rows("SELECT EVN_ID FROM Event"), std::vector<std::string>{theirs});
}

// A deletion whose statements are rolled back keeps the event whole: its
// rows, its sub-records, its attachments and its meeting.
TEST_P(GWEventDeletionTest, ADeletionThatDoesNotCommitKeepsTheEventWhole) {
    InstallMeetingStore();
    const std::string cal = Open("Calendar");
    const std::string id = AddEvent(cal, "EvnTitle=Kept&EvnMeetingId=m-9&");
    AddSubRecords(cal, id);
    ASSERT_EQ(Save(id, "precious", "p.txt"), "p.txt");
    if (GetParam() == testing::TGWBackend::SQLite)
        Exec("CREATE TRIGGER NoEventDelete BEFORE DELETE ON Event BEGIN SELECT RAISE(ABORT, 'refused'); END");
    else
        Exec("CREATE TRIGGER NoEventDelete BEFORE DELETE ON Event FOR EACH ROW SIGNAL SQLSTATE '45000'");
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "the folder" : "the event");
        Session->LastError = 0;
        EXPECT_FALSE(DeleteEvent(cal, whole ? "" : id, false, ""));
        EXPECT_EQ(Session->LastError, 4);
        EXPECT_EQ(Place(id), Group + "|Calendar|");
        EXPECT_EQ(SubRecords(id), (std::vector<int>{1, 1, 1, 1}));
        EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(id) + "p.txt")), "precious");
        EXPECT_TRUE(Deleted().empty());
    }
    Exec("DROP TRIGGER NoEventDelete");
}

// Inside a caller's transaction the files of items removed or moved, and
// the meetings of removed events, follow the rows only when the caller's
// commit succeeds: a rollback keeps every item with its files.
TEST_P(GWEventDeletionTest, FilesFollowTheRowsOfACallersTransactionOnlyWhenItCommits) {
    InstallMeetingStore();
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        Deleted().clear();
        const std::string cal = Open("Calendar"), contacts = Open("Contacts");
        const std::string gone = AddEvent(cal, "EvnTitle=Gone&EvnMeetingId=m-5&");
        const std::string moved = AddEvent(cal, "EvnTitle=Moved&");
        const std::string card = AddContactInfo(contacts, "ItmSurname=Smith&", "", "");
        ASSERT_FALSE(card.empty());
        for (const std::string& id : {gone, moved, card}) ASSERT_EQ(Save(id, "data " + id, "f.txt"), "f.txt");

        BeginSessionTransaction(*Session);
        EXPECT_TRUE(DeleteEventItem(cal, gone, false, ""));
        EXPECT_TRUE(MoveFolderItems(cal, moved, "Al\\Calendar", "", {}, false));
        EXPECT_TRUE(DeleteContact(contacts, card, false, ""));
        if (!commit) ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
        EXPECT_EQ(EndSessionTransaction(*Session, false), commit);

        EXPECT_EQ(Place(gone), commit ? "" : Group + "|Calendar|");
        EXPECT_EQ(Place(moved), commit ? AlGroup + "|Calendar|Calendar" : Group + "|Calendar|");
        EXPECT_EQ(Place(card, "ContactItem", "ITM", "Itm"), commit ? "" : Group + "|Contacts|");
        for (const std::string& id : {gone, card})
            EXPECT_EQ(std::filesystem::exists(Os(ItemFolder(id) + "f.txt")), !commit) << id;
        EXPECT_EQ(std::filesystem::exists(Os(ItemFolder(moved) + "f.txt")), !commit);
        EXPECT_EQ(std::filesystem::exists(Os(AlItemFolder(moved) + "f.txt")), commit);
        EXPECT_EQ(Deleted(), commit ? std::vector<std::string>{"m-5"} : std::vector<std::string>{});
        EXPECT_EQ(CachedSize(Mailbox), SizeOnDisk(Mailbox));
        EXPECT_EQ(CachedSize(AlMailbox), SizeOnDisk(AlMailbox));
        if (!commit)
            for (const std::string& id : {gone, moved, card}) DeleteAllItemAttachments(*Session, 0, Group, id);
    }
}

// Deletions tell the folder's owner; a move tells the source's owner of the
// item gone and the target's owner of the item added.
TEST_P(GWEventDeletionTest, DeletionsAndMovesAreAnnounced) {
    std::vector<std::string>& seen = RecordNotices();
    MailSettings().GroupwareNotifications = 1;
    const std::string cal = Open("Calendar");
    const std::string a = AddEvent(cal, "EvnTitle=A&"), b = AddEvent(cal, "EvnTitle=B&");
    ASSERT_TRUE(MoveFolderItems(cal, a, "Al\\Calendar", "", {}, false));
    ASSERT_TRUE(DeleteEventItem(cal, b, false, ";NOTIF=n1"));
    EXPECT_EQ(seen, (std::vector<std::string>{"jo@example.com delete " + a + ";E;Calendar",
                                              "al@example.com add " + a + ";E;Al\\Calendar",
                                              "jo@example.com delete " + b + ";E;Calendar;n1"}));
}

// ---- Moving -----------------------------------------------------------------------------

TEST_P(GWEventDeletionTest, AMoveToAnotherGroupTakesTheItemsAttachmentsAlong) {
    const std::string cal = Open("Calendar");
    const std::string id = AddEvent(cal, "EvnTitle=Trip&");
    ASSERT_EQ(Save(id, "ticket", "ticket.pdf"), "ticket.pdf");
    ASSERT_TRUE(MoveFolderItems(cal, id, "Al\\Calendar", "", {}, false)) << Session->LastError;
    EXPECT_EQ(Place(id), AlGroup + "|Calendar|Calendar");
    EXPECT_FALSE(std::filesystem::exists(Os(ItemFolder(id))));
    EXPECT_EQ(testing::ReadWholeFile(Os(AlItemFolder(id) + "ticket.pdf")), "ticket");
    std::string list;
    ASSERT_TRUE(GetAttachmentList(Open("Al\\Calendar"), id, "", list, ""));
    EXPECT_NE(list.find("ticket.pdf&"), std::string::npos) << list;
    EXPECT_EQ(CachedSize(Mailbox), SizeOnDisk(Mailbox));
    EXPECT_EQ(CachedSize(AlMailbox), SizeOnDisk(AlMailbox));

    // Within one group the attachments stay where they are and still belong
    // to the item in its new folder.
    const std::string other = AddEvent(cal, "EvnTitle=Stay&");
    ASSERT_EQ(Save(other, "x", "x.txt"), "x.txt");
    AddFolderRow(Group, "Projects", "E");
    ASSERT_TRUE(MoveFolderItems(cal, other, "Projects", "", {}, false));
    EXPECT_EQ(Place(other), Group + "|Projects|Calendar");
    ASSERT_TRUE(GetAttachmentList(Open("Projects"), other, "", list, ""));
    EXPECT_NE(list.find("x.txt&"), std::string::npos) << list;
    EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
}

// Two writers move one item at once: the one whose statement finds the
// row already gone (it listed the item's files before the other moved it)
// leaves the files with the row, wherever the other writer took it.
TEST_P(GWEventDeletionTest, OnlyTheWriterThatMovedTheRowMovesItsFiles) {
    AddFolderRow(Group, "Projects", "E");
    TGWSessionRef other = Login("jo@example.com");
    ASSERT_TRUE(other);
    other->User.MailBoxPath.Assign("example.com\\jo\\");
    std::string otherCal;
    ASSERT_TRUE(OpenFolder(other->GroupSessions[0].GroupSessionID, "Calendar", false, otherCal));
    const std::string cal = Open("Calendar");
    const std::string id = AddEvent(cal, "EvnTitle=Trip&"), kept = AddEvent(cal, "EvnTitle=Kept&");
    ASSERT_EQ(Save(id, "ticket", "ticket.pdf"), "ticket.pdf");
    ASSERT_EQ(Save(kept, "map", "map.pdf"), "map.pdf");

    // Jo's move waits for its caller's commit; the other writer's does not.
    BeginSessionTransaction(*Session);
    EXPECT_TRUE(MoveFolderItems(cal, "", "Al\\Calendar", "", {id, kept}, false));
    ASSERT_TRUE(MoveFolderItems(otherCal, id, "Projects", "", {}, false));
    EXPECT_TRUE(EndSessionTransaction(*Session, false));

    EXPECT_EQ(Place(id), Group + "|Projects|Calendar");
    EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(id) + "ticket.pdf")), "ticket");
    EXPECT_FALSE(std::filesystem::exists(Os(AlItemFolder(id))));
    // The item this call did move took its files along.
    EXPECT_EQ(Place(kept), AlGroup + "|Calendar|Calendar");
    EXPECT_EQ(testing::ReadWholeFile(Os(AlItemFolder(kept) + "map.pdf")), "map");
    EXPECT_EQ(CachedSize(Mailbox), SizeOnDisk(Mailbox));
    EXPECT_EQ(CachedSize(AlMailbox), SizeOnDisk(AlMailbox));
    CloseFolder(otherCal);
}

// An item made in an open transaction has no committed row that the
// deletion of its folder's items could list, yet its statement deletes the
// row: its attachment folder goes with it once the transaction commits,
// and stays when it is rolled back, as does that of an item made meanwhile
// in another folder, which the deletion leaves. Events and contacts alike.
TEST_P(GWEventDeletionTest, AnItemMadeInTheOpenTransactionTakesItsFilesAlongWithItsFolder) {
    const std::string cal = Open("Calendar");
    const struct {
        const char* Name;
        std::function<bool(const std::string& EntryID)> Delete;
    } roads[] = {
        {"the folder's items", [](const std::string& EntryID) { return DeleteEvent(EntryID, "", false, ""); }},
        {"the folder's deletion",
         [this](const std::string& EntryID) { return GetFolderItemHooks().DeleteItems(*Session, IndexOf(EntryID)); }},
    };
    int n = 0;
    for (const auto& road : roads)
        for (const bool contacts : {false, true})
            for (const bool commit : {false, true}) {
                SCOPED_TRACE(std::string(road.Name) + (contacts ? ", contacts" : ", events") +
                             (commit ? ", committed" : ", rolled back"));
                const std::string folder = "Made" + std::to_string(n++);
                AddFolderRow(Group, folder, contacts ? "C" : "E");
                const std::string entry = Open(folder);
                BeginSessionTransaction(*Session);
                const std::string made = contacts ? AddContactInfo(entry, "ItmSurname=Made&", "", "")
                                                  : AddEvent(entry, "EvnTitle=Made&");
                ASSERT_FALSE(made.empty());
                const std::string other = AddEvent(cal, "EvnTitle=Other&");
                ASSERT_EQ(Save(made, "made", "f.txt"), "f.txt");
                ASSERT_EQ(Save(other, "other", "f.txt"), "f.txt");
                EXPECT_TRUE(road.Delete(entry));
                if (!commit) ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
                EXPECT_EQ(EndSessionTransaction(*Session, false), commit);

                if (contacts)
                    EXPECT_EQ(Place(made, "ContactItem", "ITM", "Itm"), "");
                else
                    EXPECT_EQ(Place(made), "");
                EXPECT_EQ(Place(other), commit ? Group + "|Calendar|" : "");
                EXPECT_EQ(std::filesystem::exists(Os(ItemFolder(made))), !commit);
                EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(other) + "f.txt")), "other");
                EXPECT_EQ(CachedSize(Mailbox), SizeOnDisk(Mailbox));
                for (const std::string& id : {made, other}) DeleteAllItemAttachments(*Session, 0, Group, id);
                CloseFolder(entry);
            }
}

// An item the deletion of its folder's items lists, but which the open
// transaction moved to another folder before the deletion's statement ran,
// survives the commit and keeps its attachments. Events and contacts alike.
TEST_P(GWEventDeletionTest, AnItemMovedOutInTheOpenTransactionKeepsItsFiles) {
    int n = 0;
    for (const bool contacts : {false, true}) {
        SCOPED_TRACE(contacts ? "contacts" : "events");
        const std::string folder = "Out" + std::to_string(n++);
        AddFolderRow(Group, folder, contacts ? "C" : "E");
        const std::string entry = Open(folder);
        const std::string moved = contacts ? AddContactInfo(entry, "ItmSurname=Moved&", "", "")
                                           : AddEvent(entry, "EvnTitle=Moved&");
        ASSERT_FALSE(moved.empty());
        ASSERT_EQ(Save(moved, "moved", "f.txt"), "f.txt");
        BeginSessionTransaction(*Session);
        EXPECT_TRUE(MoveFolderItems(entry, moved, contacts ? "Contacts" : "Calendar", {}, {}, false));
        EXPECT_TRUE(DeleteEvent(entry, "", false, ""));
        EXPECT_TRUE(EndSessionTransaction(*Session, false));

        if (contacts)
            EXPECT_EQ(Place(moved, "ContactItem", "ITM", "Itm"), Group + "|Contacts|" + folder);
        else
            EXPECT_EQ(Place(moved), Group + "|Calendar|" + folder);
        EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(moved) + "f.txt")), "moved");
        DeleteAllItemAttachments(*Session, 0, Group, moved);
        CloseFolder(entry);
    }
}

// Two writers move one item at once: the one whose statement finds the row
// gone announces only the items it moved, so the listeners of the folder
// it was to move the item into see no item that never came there; the
// other writer announces its own move. Whether the item's files follow it
// or stay in the group makes no difference.
TEST_P(GWEventDeletionTest, OnlyTheWriterThatMovedTheRowAnnouncesIt) {
    std::vector<std::string>& seen = RecordNotices();
    MailSettings().GroupwareNotifications = 1;
    AddFolderRow(Group, "Projects", "E");
    TGWSessionRef other = Login("jo@example.com");
    ASSERT_TRUE(other);
    other->User.MailBoxPath.Assign("example.com\\jo\\");
    std::string otherCal;
    ASSERT_TRUE(OpenFolder(other->GroupSessions[0].GroupSessionID, "Calendar", false, otherCal));
    const std::string cal = Open("Calendar");
    const struct {
        const char* Name;
        bool WithFiles;
    } cases[] = {{"an item without files", false}, {"an item whose files follow it", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        seen.clear();
        const std::string id = AddEvent(cal, "EvnTitle=Trip&"), kept = AddEvent(cal, "EvnTitle=Kept&");
        if (c.WithFiles) {
            ASSERT_EQ(Save(id, "ticket", "ticket.pdf"), "ticket.pdf");
        }
        // Jo's move waits for its caller's commit; the other writer's does not.
        BeginSessionTransaction(*Session);
        EXPECT_TRUE(MoveFolderItems(cal, "", "Al\\Calendar", "", {id, kept}, false));
        ASSERT_TRUE(MoveFolderItems(otherCal, id, "Projects", "", {}, false));
        EXPECT_TRUE(EndSessionTransaction(*Session, false));
        EXPECT_EQ(Place(id), Group + "|Projects|Calendar");
        EXPECT_EQ(Place(kept), AlGroup + "|Calendar|Calendar");
        EXPECT_EQ(seen, (std::vector<std::string>{"jo@example.com delete " + id + ";E;Calendar",
                                                  "jo@example.com add " + id + ";E;Projects",
                                                  "jo@example.com delete " + kept + ";E;Calendar",
                                                  "al@example.com add " + kept + ";E;Al\\Calendar"}));
    }
    CloseFolder(otherCal);
}

// A move into the folder the items are in changes no folder: it is not
// announced, the first time (the original-folder column changes) nor again
// (no column changes), on every database alike.
TEST_P(GWEventDeletionTest, AMoveIntoTheFolderTheItemsAreInIsNotAnnounced) {
    std::vector<std::string>& seen = RecordNotices();
    MailSettings().GroupwareNotifications = 1;
    const std::string cal = Open("Calendar");
    const std::string a = AddEvent(cal, "EvnTitle=A&"), b = AddEvent(cal, "EvnTitle=B&");
    const struct {
        const char* Name;
        std::string Item;
        std::vector<std::string> List;
    } cases[] = {{"one item", a, {}}, {"a list", "", {a, b}}, {"one item again", a, {}}, {"a list again", "", {a, b}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_TRUE(MoveFolderItems(cal, c.Item, "Calendar", "", c.List, false));
        EXPECT_EQ(seen, std::vector<std::string>{});
        EXPECT_EQ(Place(a), Group + "|Calendar|Calendar");
    }
}

// A move one of whose rows the database refuses moves none of the listed
// items, neither their rows nor their files, and announces none: its
// statements stand or fall together, whether the items move by one
// statement or each by its own.
TEST_P(GWEventDeletionTest, AMoveWithARefusedRowMovesNoItem) {
    std::vector<std::string>& seen = RecordNotices();
    const std::string cal = Open("Calendar");
    if (GetParam() == testing::TGWBackend::MariaDB)
        Exec("CREATE TRIGGER RefuseB BEFORE UPDATE ON Event FOR EACH ROW BEGIN IF OLD.EvnTitle = 'B' THEN "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
    else
        Exec("CREATE TRIGGER RefuseB BEFORE UPDATE ON Event WHEN OLD.EvnTitle = 'B' BEGIN "
             "SELECT RAISE(ABORT, 'refused'); END");
    const struct {
        const char* Name;
        bool Notices, WithFiles;
    } cases[] = {{"announced items", true, false}, {"items whose files follow them", false, true},
                 {"announced items whose files follow them", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        seen.clear();
        MailSettings().GroupwareNotifications = c.Notices ? 1 : 0;
        std::vector<std::string> ids;
        for (const char* title : {"A", "B", "C"}) ids.push_back(AddEvent(cal, std::string("EvnTitle=") + title + "&"));
        if (c.WithFiles) {
            for (const std::string& id : ids) ASSERT_EQ(Save(id, "of " + id, "f.txt"), "f.txt");
        }
        EXPECT_FALSE(MoveFolderItems(cal, "", "Al\\Calendar", "", ids, false));
        for (const std::string& id : ids) {
            EXPECT_EQ(Place(id), Group + "|Calendar|") << id;
            if (c.WithFiles) {
                EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(id) + "f.txt")), "of " + id);
            }
            EXPECT_FALSE(std::filesystem::exists(Os(AlItemFolder(id)))) << id;
        }
        EXPECT_EQ(seen, std::vector<std::string>{});
    }
    Exec("DROP TRIGGER RefuseB");
}

// The same race outside a caller's transaction: the other writer's move
// holds the row while this one lists the item's files and then waits for
// the row; once the other commits, this statement moves nothing, and the
// files stay with the row (the one item gone: false, LastError 4). Only
// MariaDB lets the first statement wait for a row another connection holds.
TEST_P(GWEventDeletionTest, AMoveThatWaitedForTheRowLeavesTheFilesOfAnItemMovedMeanwhile) {
    if (GetParam() != testing::TGWBackend::MariaDB) GTEST_SKIP() << "row locks of another connection";
    AddFolderRow(Group, "Projects", "E");
    const std::string cal = Open("Calendar");
    const std::string id = AddEvent(cal, "EvnTitle=Trip&");
    ASSERT_EQ(Save(id, "ticket", "ticket.pdf"), "ticket.pdf");
    TDBQuery* other = GetDBQuery(/*Dedicated=*/true, "");
    ASSERT_NE(other, nullptr);
    ASSERT_NE(OpenDBQuery("SELECT CONNECTION_ID()", other), nullptr);
    const std::string otherConnection = other->FieldUTF8ByIndex(0);
    other->Close();
    ASSERT_FALSE(otherConnection.empty());
    ASSERT_TRUE(other->BeginTransaction());
    ASSERT_TRUE(ExecDBSQL("UPDATE Event SET EvnFolder = 'Projects', EvnOriginalFolder = 'Calendar' WHERE EVN_ID = " +
                              QuoteSQLString(id),
                          other));
    std::atomic<bool> done{false};
    bool moved = true;
    std::thread mover([&] {
        moved = MoveFolderItems(cal, id, "Al\\Calendar", "", {}, false);
        done = true;
    });
    // The server refreshes its lock tables only when they were not read for
    // 100 ms, so the polls are spaced wider than that. Only a wait for the
    // other connection's row counts: the server may serve other tests too.
    const std::string waitForOther =
        "SELECT w.requesting_trx_id FROM information_schema.innodb_lock_waits w JOIN information_schema.innodb_trx t "
        "ON t.trx_id = w.blocking_trx_id WHERE t.trx_mysql_thread_id = " +
        otherConnection;
    bool waiting = false;
    while (!waiting && !done) {
        Sleep(150);
        waiting = !Rows(waitForOther).empty();
    }
    EXPECT_TRUE(waiting) << "the move ended without waiting: " << GetLastDBError();
    EXPECT_TRUE(other->Commit());
    ReleaseDBQuery(other);
    mover.join();
    EXPECT_FALSE(moved);
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_EQ(Place(id), Group + "|Projects|Calendar");
    EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(id) + "ticket.pdf")), "ticket");
    EXPECT_FALSE(std::filesystem::exists(Os(AlItemFolder(id))));
    EXPECT_EQ(CachedSize(Mailbox), SizeOnDisk(Mailbox));
}

// Files that cannot follow their item make the move fail with LastError 4
// (its rows have moved) and stay where they were rather than get lost.
TEST_P(GWEventDeletionTest, AMoveWhoseFilesCannotFollowFails) {
    const std::string cal = Open("Calendar");
    const std::string id = AddEvent(cal, "EvnTitle=Trip&");
    ASSERT_EQ(Save(id, "ticket", "ticket.pdf"), "ticket.pdf");
    // A file where Al's group attachment folder would be made.
    std::filesystem::create_directories(Os(AlMailbox + "~gw\\attachments\\"));
    std::ofstream(Os(AlMailbox + "~gw\\attachments\\" + AlGroup)) << "in the way";
    Session->LastError = 0;
    EXPECT_FALSE(MoveFolderItems(cal, id, "Al\\Calendar", "", {}, false));
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(id) + "ticket.pdf")), "ticket");
}

TEST_P(GWEventDeletionTest, RefusedMovesChangeNothing) {
    const std::string cal = Open("Calendar");
    const std::string id = AddEvent(cal, "EvnTitle=Stay&");
    const struct {
        const char* Name;
        std::string Item, Target, Filter;
        int32_t LastError;
    } cases[] = {
        {"missing folder", id, "Nowhere", "", 7},
        {"missing folder of another group", id, "Al\\Nowhere", "", 7},
        {"no write right on the target", id, "Al\\Readonly", "", 3},
        {"no target", id, "", "", 5},
        {"stale id", "no-such-item", "Contacts", "", 4},
        {"a filter reaching other tables", "", "Projects", "EVN_ID IN (SELECT ITM_ID FROM ContactItem)", 5},
    };
    AddFolderRow(Group, "Projects", "E");
    const size_t entries = Session->GroupSessions.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Session->LastError = 0;
        EXPECT_FALSE(MoveFolderItems(cal, c.Item, c.Target, c.Filter, {}, false));
        EXPECT_EQ(Session->LastError, c.LastError);
        EXPECT_EQ(Place(id), Group + "|Calendar|");
        EXPECT_EQ(Session->GroupSessions.size(), entries) << "the target entry is closed again";
    }
    // A filter with "Or" moves nothing outside the source folder.
    const std::string alsEvent = AddEvent(Open("Al\\Calendar"), "EvnTitle=Als&");
    ASSERT_TRUE(MoveFolderItems(cal, "", "Projects", "EvnTitle = 'Stay' Or 1=1", {}, false));
    EXPECT_EQ(Place(id), Group + "|Projects|Calendar");
    EXPECT_EQ(Place(alsEvent), AlGroup + "|Calendar|");
    // A list moves the listed items only.
    const std::string a = AddEvent(cal, "EvnTitle=A&"), b = AddEvent(cal, "EvnTitle=B&");
    ASSERT_TRUE(MoveFolderItems(cal, "", "Projects", "", {a}, false));
    EXPECT_EQ(Place(a), Group + "|Projects|Calendar");
    EXPECT_EQ(Place(b), Group + "|Calendar|");
    // Nor do the files of an item whose row stays: one of another folder of
    // the group (listed), or one the filter leaves out.
    ASSERT_EQ(Save(a, "of a", "a.txt"), "a.txt");
    ASSERT_EQ(Save(b, "of b", "b.txt"), "b.txt");
    Session->LastError = 0;
    EXPECT_FALSE(MoveFolderItems(cal, b, "Al\\Calendar", "EvnTitle = 'Other'", {}, false));
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_EQ(Place(b), Group + "|Calendar|");
    EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(b) + "b.txt")), "of b");
    EXPECT_TRUE(MoveFolderItems(cal, "", "Al\\Calendar", "", {a, b}, false));
    EXPECT_EQ(Place(a), Group + "|Projects|Calendar");
    EXPECT_EQ(Place(b), AlGroup + "|Calendar|Calendar");
    EXPECT_EQ(testing::ReadWholeFile(Os(ItemFolder(a) + "a.txt")), "of a");
    EXPECT_EQ(testing::ReadWholeFile(Os(AlItemFolder(b) + "b.txt")), "of b");
}

// Contacts and folders reach the trash through the same move.
TEST_P(GWEventDeletionTest, ContactsAndFoldersGoToTheTrash) {
    SharedSettings().GroupwareRecovery = 1;
    const std::string contacts = Open("Contacts");
    const std::string card = AddContactInfo(contacts, "ItmSurname=Smith&", "", "");
    ASSERT_FALSE(card.empty());
    EXPECT_TRUE(DeleteContact(contacts, card, false, ""));
    EXPECT_EQ(Place(card, "ContactItem", "ITM", "Itm"), Group + "|@@trash@@|Contacts");
    EXPECT_EQ(Rows("SELECT 1 FROM ContactItem WHERE Itm_Deleted > 0").size(), 1u);
    // And back: a contact of the trash is told apart from its events.
    ASSERT_TRUE(MoveFolderItems(Open("@@TRASH@@"), card, "Contacts", "", {}, false));
    EXPECT_EQ(Place(card, "ContactItem", "ITM", "Itm"), Group + "|Contacts|@@trash@@");

    AddFolderRow(Group, "Projects", "E");
    const std::string id = AddEvent(Open("Projects"), "EvnTitle=Plan&");
    ASSERT_TRUE(DeleteGroupFolder(Session->GroupSessions[0].GroupSessionID, "Projects", 0));
    EXPECT_EQ(Place(id), Group + "|@@trash@@|Projects");
    EXPECT_TRUE(Rows("SELECT FDR_ID FROM Folders WHERE FDR_ID = 'Projects'").empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, GWEventDeletionTest,
                         ::testing::Values(testing::TGWBackend::SQLite, testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
