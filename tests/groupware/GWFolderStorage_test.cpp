/*
 * Tests the storage layer of folders: path helpers, reading and writing folder rows, the SQL
 * conditions that select a folder's items, and the deletion of folder trees. The fixture makes two
 * owners and a session for the first, Jo, whose own group is the target of the row helpers Folder,
 * Event and Contact. FolderEntry adds session entries with chosen rights, from which
 * BuildFolderFilter makes a condition that Count then runs on the database. Deletion is steered by
 * item hooks that log their calls in THookLog. Hooks and log outlive a test, so each test sets
 * what it relies on.
 */
#include "groupware/GWFolderStorage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWGroups.h"
#include "groupware/GWLookups.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// ---- Pure helpers --------------------------------------------------------------------

TEST(GWFolderStorageNames, PathsAndSpecialNames) {
    // Leaf is the text after the last backslash and Parent the text before it, so a path without a
    // backslash has no parent. The names that begin with @@ are not custom, but the same mark in a
    // sub-folder's leaf, as in Work\@@x, does not count, since the test looks at the start of the
    // whole path.
    struct TCase {
        const char* Path;
        const char* Leaf;
        const char* Parent;
        bool Custom;
    } cases[] = {
        {"Calendar", "Calendar", "", true},
        {"Work\\Projects\\2026", "2026", "Work\\Projects", true},
        {"", "", "", true},
        {"@@trash@@", "@@trash@@", "", false},
        {"@@mycard@@", "@@mycard@@", "", false},
        {"@@ALL@@#E", "@@ALL@@#E", "", false},
        {"Work\\@@x", "@@x", "Work", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(LeafName(c.Path), c.Leaf);
        EXPECT_EQ(ParentPath(c.Path), c.Parent);
        EXPECT_EQ(IsCustomFolderName(c.Path), c.Custom);
    }
    // A single dot becomes the empty name and the trash name is brought to lower case; other
    // names, .. and Trash among them, have to pass unchanged.
    struct TTrash {
        const char* In;
        const char* Out;
    } trash[] = {{".", ""}, {"@@TRASH@@", "@@trash@@"}, {"@@trash@@", "@@trash@@"}, {"Trash", "Trash"}, {"..", ".."}};
    for (const TTrash& t : trash) {
        std::string name = t.In;
        NormalizeTrashName(name);
        EXPECT_EQ(name, t.Out) << t.In;
    }
    // The second argument asks for the upper-case prefix used in key columns such as EVNGRP_ID;
    // the mixed form belongs to columns such as EvnFolder.
    EXPECT_EQ(ItemPrefix(ItemKindContacts, false), "Itm");
    EXPECT_EQ(ItemPrefix(ItemKindContacts, true), "ITM");
    EXPECT_EQ(ItemPrefix(ItemKindEvents, false), "Evn");
    EXPECT_EQ(ItemPrefix(ItemKindEvents, true), "EVN");
}

TEST(GWFolderStorageRows, ApplyFolderRowSetsTheEntrysFolderFields) {
    // The row has no header, so its fields count by position: creation time, default flag, type,
    // parameters, then the GAL and HAB marks. The trash row is shorter and has only its type
    // filled in; whatever is missing or empty must come out as zero, false or an empty text.
    struct TCase {
        const char* Name;
        const char* Row;
        TGroupType Type;
        int32_t Master;
        int32_t Created;
        bool Default;
        const char* FolderType;
        const char* Param;
        bool GAL, HAB;
        const char* FilesPath;
        int32_t Sync;
    } cases[] = {
        {"calendar", "1700000000&1&E&&0&0&\r\n", gtFolder, 0, 1700000000, true, "E", "", false, false, "", 0},
        {"not default", "5&0&C&&1&1&", gtFolder, 0, 5, false, "C", "", true, true, "", 0},
        {"default of a shared group", "5&1&E&&0&0&", gtFolder, 2, 5, false, "E", "", false, false, "", 0},
        {"primary entry keeps default", "5&1&E&&0&0&", gtPrimary, 2, 5, true, "E", "", false, false, "", 0},
        {"files folder", "7&0&F&path%3D%252Fsrv%252Fdocs%26sync%3D2&0&0&", gtFolder, 0, 7, false, "F",
         "path=%2Fsrv%2Fdocs&sync=2", false, false, "\\srv\\docs\\", 2},
        {"files folder ending in a backslash", "7&0&F&path%3Dd%255C&0&0&", gtFolder, 0, 7, false, "F",
         "path=d%5C", false, false, "d\\", 0},
        {"path parameter of another type", "7&0&E&path%3Dx&0&0&", gtFolder, 0, 7, false, "E", "path=x", false,
         false, "", 0},
        {"built-in trash", "&&U&&\r\n", gtFolder, 0, 0, false, "U", "", false, false, "", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TGroupSession e;
        e.GroupType = c.Type;
        e.GroupFolderMaster = c.Master;
        // A leftover value no case expects: it shows that the sync setting is reset even when the
        // row does not mention one.
        e.FolderFilesSync = 9;
        ApplyFolderRow(e, c.Row);
        EXPECT_EQ(e.FolderCreated, c.Created);
        // With GroupFolderMaster set to 2 the stored flag 1 is dropped for a folder entry, while a
        // primary entry with the same row keeps it.
        EXPECT_EQ(e.FolderDefault, c.Default);
        EXPECT_EQ(e.FolderType, c.FolderType);
        EXPECT_EQ(e.FolderParam, c.Param);
        EXPECT_EQ(e.IsGAL, c.GAL);
        EXPECT_EQ(e.IsHAB, c.HAB);
        EXPECT_EQ(e.FolderFilesFullPath, c.FilesPath);
        EXPECT_EQ(e.FolderFilesPath, *c.FilesPath != 0);
        EXPECT_EQ(e.FolderFilesSync, c.Sync);
    }
}

TEST(GWFolderStorageRows, DisplayPathsPutTheGroupInFront) {
    auto* session = new TGWSessionObject();
    TGWSessionObject& s = *session;
    // The entries get the indexes 0 to 3 in this order, all with the same title. So the cases show
    // that a primary entry puts nothing in front and a resource entry puts Resources there, title
    // or not. Index 7 is no entry and gives the path back as it is.
    for (TGroupType t : {gtPrimary, gtGroup, gtResource, gtFolder}) {
        TGroupSession& g = s.GroupSessions.emplace_back();
        g.GroupType = t;
        g.GroupTitle = "~ann@example.com";
    }
    struct TCase {
        int32_t Index;
        const char* Path;
        const char* Display;
    } cases[] = {
        {0, "Calendar", "Calendar"},     {0, "", ""},
        {1, "Calendar", "~ann@example.com\\Calendar"}, {1, "", "~ann@example.com"},
        {2, "Calendar", "Resources\\Calendar"},        {2, "", "Resources"},
        {3, "A\\B", "~ann@example.com\\A\\B"},         {7, "Calendar", "Calendar"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(GetGroupFolderPath(s, c.Index, c.Path), c.Display) << c.Index << " " << c.Path;
    session->Release();  // the creator's reference; the object goes with it
}

// ---- On the database -----------------------------------------------------------------

class GWFolderStorageTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(GetParam());
        InitGWGroups();
        SetFolderItemHooks({});
        // Unlike the folder fixture, this one does not install the hooks of the folder units. The
        // tests count on Group having no folder rows at the start, so a test writes each folder it
        // needs.
        ASSERT_TRUE(CreateOwner("jo@example.com", nullptr, JoID, 0));
        ASSERT_TRUE(CreateOwner("ann@example.com", nullptr, AnnID, 0));
        Group = GetOwnGroupID(JoID, {});
        Jo = CreateGWSession();
        Jo->OwnerID = JoID;
        Jo->Email = "jo@example.com";
        Jo->Sharing = true;
        std::string id;
        // Opens the session's own group, which becomes GroupSessions[0]; FolderEntry and the
        // deletion tests refer to it by that index.
        ASSERT_TRUE(OpenGroup(Jo->SessionID, "*", "", id, 0));
    }
    void TearDown() override {
        SetFolderItemHooks({});
        Jo.Reset();
        TearDownDatabase();
    }
    void Folder(const std::string& Path, const std::string& Type = "E") {
        // A sub-folder is refused while its parent is missing, so callers write the parent first.
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(WriteFolderRow(nullptr, Group, Path, false, "", Type)) << Path << " " << GetLastDBError();
    }
    void Event(const std::string& Folder, const std::string& Owner, const std::string& Class,
               const std::string& Share, int32_t Flags = 0) {
        Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnShareType, EvnFlags) VALUES (" +
             QuoteSQLString(GenerateItemID()) + ", " + QuoteSQLString(Group) + ", " + QuoteSQLString(Owner) + ", " +
             QuoteSQLString(Folder) + ", " + QuoteSQLString(Class) + ", " + QuoteSQLString(Share) + ", " +
             std::to_string(Flags) + ")");
    }
    void Contact(const std::string& Folder, const std::string& Owner, const std::string& Class,
                 const std::string& Share) {
        Exec("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClass, ItmShareType) VALUES (" +
             QuoteSQLString(GenerateItemID()) + ", " + QuoteSQLString(Group) + ", " + QuoteSQLString(Owner) + ", " +
             QuoteSQLString(Folder) + ", " + QuoteSQLString(Class) + ", " + QuoteSQLString(Share) + ")");
    }
    std::vector<std::string> FolderRows() {
        return Rows("SELECT FDR_ID, FDR_PARENT, FdrType, Fdr_Default, FdrParam FROM Folders WHERE FDRGRP_ID = " +
                    QuoteSQLString(Group) + " ORDER BY FDR_ID");
    }
    // A folder entry of the primary group.
    int32_t FolderEntry(const std::string& Path, const std::string& Type, uint32_t Rights) {
        // The copy keeps the group and owner of the primary entry, so the folder lies in the same
        // group. It needs a GroupSessionID of its own, because a virtual folder finds its members
        // again by that id. The rights are set without the owner flag, or the masks of the cases
        // would not be what is tested.
        TGroupSession e = Jo->GroupSessions[0];
        e.GroupType = gtFolder;
        e.GroupFolder = Path;
        e.FolderType = Type;
        e.GroupSessionID = Jo->SessionID + "-" + GenerateUniqueHash();
        SetGroupRights(e.Rights, Rights, false);
        Jo->GroupSessions.push_back(e);
        return static_cast<int32_t>(Jo->GroupSessions.size()) - 1;
    }
    size_t Count(const std::string& Table, const std::string& Condition) {
        return Rows("SELECT 1 FROM " + Table + " WHERE " + Condition).size();
    }

    std::string JoID, AnnID, Group;
    TGWSessionRef Jo;
};

TEST_P(GWFolderStorageTest, ReadFolderRowAnswersBuiltInsAndExactPathsOnly) {
    Folder("Calendar");
    // The two built-in names are answered without a row on the database and with a fixed text that
    // ignores the columns asked for. A stored folder gives the columns followed by its path, and
    // with no columns it is found but leaves the row empty. Case, a percent sign and a quote are
    // all part of the name, on both databases. The stale text below shows that a miss clears the
    // output.
    struct TCase {
        const char* Path;
        const char* Columns;
        bool Found;
        const char* Row;
    } cases[] = {
        {"@@trash@@", "FdrType", true, "&&U&&\r\n"},
        {"@@mycard@@", "", true, "&&C&&\r\n"},
        {"@@TRASH@@", "", false, ""},
        {"Calendar", "FdrType,Fdr_Default", true, "E&0&Calendar&\r\n"},
        {"Calendar", "", true, ""},
        {"calendar", "", false, ""},
        {"Calendar\\x", "", false, ""},
        {"Cal%", "", false, ""},
        {"Calendar' OR '1'='1", "", false, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        std::string row = "stale";
        EXPECT_EQ(ReadFolderRow(Group, c.Path, c.Columns, row), c.Found);
        EXPECT_EQ(row, c.Row);
    }
    std::string row;
    EXPECT_FALSE(ReadFolderRow(GetOwnGroupID(AnnID, {}), "Calendar", "", row));
}

TEST_P(GWFolderStorageTest, WriteFolderRowNeedsAParentAndATypeForANewFolder) {
    Folder("Calendar");
    // The cases build on each other: Work\Projects is refused first and accepted once Work has
    // been written in between. A type is needed only for a new folder, which is why Calendar can
    // be made default without one. FdrParam is stored for an administrator only, and its name is
    // found in lower case too: Files ends up without parameters, Shared with sync=1.
    struct TCase {
        const char* Name;
        const char* Path;
        bool Default;
        const char* RowText;
        const char* Type;
        bool Admin;
        bool Written;
    } cases[] = {
        {"sub-folder without parent", "Work\\Projects", false, "", "E", false, false},
        {"top-level without type", "Work", false, "", "", false, false},
        {"empty path", "", false, "", "E", false, false},
        {"top-level", "Work", false, "FdrDesc=Daily&", "T", false, true},
        {"sub-folder", "Work\\Projects", false, "", "T", false, true},
        {"parameters of a user dropped", "Files", false, "FdrParam=sync%3D2&", "F", false, true},
        {"parameters of an administrator kept", "Shared", false, "fdrparam=sync%3D1&", "F", true, true},
        {"existing folder made default", "Calendar", true, "", "", false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Jo->Admin = c.Admin;
        EXPECT_EQ(WriteFolderRow(Jo.Get(), Group, c.Path, c.Default, c.RowText, c.Type), c.Written);
    }
    Jo->Admin = false;
    EXPECT_EQ(FolderRows(), (std::vector<std::string>{"Calendar||E|1|", "Files||F|0|", "Shared||F|0|sync=1",
                                                      "Work||T|0|", "Work\\Projects|Work|T|0|"}));
    EXPECT_EQ(Rows("SELECT FdrDesc FROM Folders WHERE FDR_ID = 'Work'"), std::vector<std::string>{"Daily"});
    const std::vector<std::string> created = Rows("SELECT Fdr_Created FROM Folders WHERE FDR_ID = 'Work'");
    ASSERT_EQ(created.size(), 1u);
    // No case gives a creation time, so the write itself has to fill it in; a lower bound is
    // enough to tell a real time from zero.
    EXPECT_GT(std::stoll(created[0]), 1600000000LL);
    // A folder of the same path in another group is another row.
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    EXPECT_TRUE(WriteFolderRow(nullptr, annGroup, "Calendar", false, "", "E"));
    // The folder exists in this group now, so the empty type is accepted and the description
    // changes one row only. Jo's Calendar keeps its default flag and its empty description, which
    // sorts it first below.
    EXPECT_TRUE(WriteFolderRow(nullptr, annGroup, "Calendar", false, "FdrDesc=Ann&", ""));
    EXPECT_EQ(Rows("SELECT FDRGRP_ID, Fdr_Default, FdrDesc FROM Folders WHERE FDR_ID = 'Calendar' ORDER BY FdrDesc"),
              (std::vector<std::string>{Group + "|1|", annGroup + "|0|Ann"}));
}

TEST_P(GWFolderStorageTest, OwnerFolderExistsLooksInTheOwnersOwnGroup) {
    Folder("Calendar");
    // An address alone asks only whether the owner exists. With a path, the part after the address
    // is looked up in that owner's own group, so Jo's Calendar does not answer for Ann, and an
    // unknown owner has no folders at all.
    EXPECT_TRUE(OwnerFolderExists("jo@example.com"));
    EXPECT_TRUE(OwnerFolderExists("jo@example.com\\Calendar"));
    EXPECT_FALSE(OwnerFolderExists("jo@example.com\\Contacts"));
    EXPECT_FALSE(OwnerFolderExists("ann@example.com\\Calendar"));
    EXPECT_FALSE(OwnerFolderExists("nobody@example.com\\Calendar"));
}

// The condition of a folder entry, and what it selects on the database.
TEST_P(GWFolderStorageTest, FolderFiltersShowWhatTheRightsAllow) {
    // Calendar gets five events and one task. Of the events one is Jo's and public, and four are
    // Ann's: public, private, C, and private with flag 4. With read rights Jo sees the public two;
    // the private-events flag adds Ann's private one without flag 4, which makes three. The one C
    // event and the one with flag 4 stay hidden.
    Event("Calendar", JoID, "E", "U");
    Event("Calendar", AnnID, "E", "U");
    Event("Calendar", AnnID, "E", "P");
    Event("Calendar", AnnID, "E", "C");
    Event("Calendar", AnnID, "E", "P", 4);
    Event("Calendar", AnnID, "T", "U");  // a task in an events folder
    Event("Other", AnnID, "E", "U");
    Event("@@trash@@", AnnID, "T", "U");
    Event("@@trash@@", JoID, "E", "U");
    Contact("Contacts", JoID, "C", "P");
    Contact("Contacts", AnnID, "L", "U");
    Contact("Contacts", AnnID, "C", "C");
    // A class that is neither C nor L: even full rights must not select it, so the contacts count
    // is 3 and not 4.
    Contact("Contacts", AnnID, "X", "U");
    // The top bit marks each value as a mask; none has nothing else set, so it leaves the session
    // with its own items.
    const uint32_t full = 0x800001FE, read = 0x80000060, none = 0x80000000;
    struct TCase {
        const char* Name;
        const char* Folder;
        const char* Type;
        int32_t Kind;
        uint32_t Rights;
        int32_t Flags;
        size_t Count;
    } cases[] = {
        {"admin sees every event of the folder's type", "Calendar", "E", ItemKindEvents, full, 0, 5},
        {"read rights: public items and own", "Calendar", "E", ItemKindEvents, read, 0, 2},
        {"no read right: own items only", "Calendar", "E", ItemKindEvents, none, 0, 1},
        {"no owner restriction", "Calendar", "E", ItemKindEvents, none, FolderFilterAnyOwner, 5},
        {"others' private events without flag 4", "Calendar", "E", ItemKindEvents, read, FolderFilterPrivateEvents, 3},
        {"tasks folder", "Calendar", "T", ItemKindEvents, full, 0, 1},
        {"trash holds every kind", "@@trash@@", "U", ItemKindEvents, full, 0, 2},
        {"contacts and lists only", "Contacts", "C", ItemKindContacts, full, 0, 3},
        {"contacts with read rights", "Contacts", "C", ItemKindContacts, read, 0, 2},
        {"contacts without read right", "Contacts", "C", ItemKindContacts, none, 0, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const int32_t index = FolderEntry(c.Folder, c.Type, c.Rights);
        std::string condition;
        ASSERT_TRUE(BuildFolderFilter(*Jo, index, c.Kind, c.Flags, condition));
        const std::string table = c.Kind == ItemKindEvents ? "Event" : "ContactItem";
        EXPECT_EQ(Count(table, condition), c.Count) << condition;
        // The caller's condition is joined to it.
        std::string joined = std::string(ItemPrefix(c.Kind, false)) + "ShareType = 'U'";
        ASSERT_TRUE(BuildFolderFilter(*Jo, index, c.Kind, c.Flags, joined));
        // A search that may match only at position 0 tests for a prefix. The caller's condition
        // has to follow in brackets, or an Or inside it would get around the restriction to the
        // folder.
        EXPECT_EQ(joined.rfind(condition + " And (", 0), 0u) << joined;
    }
}

TEST_P(GWFolderStorageTest, FilterTextsOfFolderAndOtherEntries) {
    const int32_t index = FolderEntry("Calendar", "E", 0x80000060);
    std::string condition;
    ASSERT_TRUE(BuildFolderFilter(*Jo, index, ItemKindEvents, 0, condition));
    // The inner brackets keep the Or between the share types and the session's own items; without
    // them, And would bind first and own items of any folder would match.
    EXPECT_EQ(condition, "((EvnFolder='Calendar' And EvnClass = 'E') And ((EvnShareType <> 'P' And EvnShareType <> "
                         "'C') Or (EVNOWN_ID = '" + JoID + "')))");
    // A group entry is no folder: the condition is only bracketed.
    condition = "x = 1";
    // False says that the entry is no folder, yet a given condition is still put in brackets so
    // that it can be joined to others. An empty one stays empty, since () would be no valid SQL;
    // index 99 is treated the same way.
    EXPECT_FALSE(BuildFolderFilter(*Jo, 0, ItemKindEvents, 0, condition));
    EXPECT_EQ(condition, "(x = 1)");
    condition.clear();
    EXPECT_FALSE(BuildFolderFilter(*Jo, 99, ItemKindEvents, 0, condition));
    EXPECT_EQ(condition, "");
}

TEST_P(GWFolderStorageTest, VirtualFoldersJoinTheirMembersBoundToTheirGroups) {
    Event("A", JoID, "E", "U");
    Event("B", JoID, "E", "U");
    Event("B", AnnID, "E", "P");
    Event("C", JoID, "E", "U");
    const int32_t a = FolderEntry("A", "E", 0x800001FE);
    const int32_t b = FolderEntry("B", "E", 0x80000060);
    // The virtual folder starts as a copy of the entry for A and gets an id of its own. Its
    // members are kept as path, group and session entry id, and it is their entries, not its own
    // rights, that decide what is shown.
    TGroupSession v = Jo->GroupSessions[static_cast<size_t>(a)];
    v.VirtualFolder = true;
    v.GroupSessionID = Jo->SessionID + "-" + GenerateUniqueHash();
    for (int32_t m : {a, b}) {
        const TGroupSession& g = Jo->GroupSessions[static_cast<size_t>(m)];
        v.Folders.push_back({g.GroupFolder, g.GroupID, g.GroupSessionID});
    }
    Jo->GroupSessions.push_back(v);
    const int32_t vi = static_cast<int32_t>(Jo->GroupSessions.size()) - 1;
    std::string condition;
    ASSERT_TRUE(BuildFolderFilter(*Jo, vi, ItemKindEvents, 0, condition));
    // The condition begins with one that is never true and adds a bracketed part for each member
    // with Or. Each part is bound to its member's group, because the same path can exist in
    // several groups.
    EXPECT_EQ(condition.rfind("(1=0) Or (((EVNGRP_ID = '" + Group + "' And (", 0), 0u) << condition;
    // A gives one event under full rights. B was opened with read rights, so it gives Jo's event
    // but not Ann's private one, and C is no member.
    EXPECT_EQ(Count("Event", condition), 2u);
    std::string tagged;
    ASSERT_TRUE(BuildFolderFilter(*Jo, vi, ItemKindEvents, FolderFilterTagGroup, tagged));
    // With the tag flag each member's part also ties the tag links to the same group, so tags of
    // one group cannot match items of another.
    EXPECT_NE(tagged.find(" And TAGGRP_ID = '" + Group + "')"), std::string::npos);
    // Members no longer open leave nothing to show.
    Jo->GroupSessions[static_cast<size_t>(vi)].Folders[0].GroupSessionID = "gone";
    Jo->GroupSessions[static_cast<size_t>(vi)].Folders[1].GroupSessionID = "gone";
    condition.clear();
    // The answer is still true and the condition still not empty: (1=0) alone selects nothing,
    // while an empty text would put no limit on the caller's query. The string was cleared first
    // because its old content would be joined as the caller's condition.
    ASSERT_TRUE(BuildFolderFilter(*Jo, vi, ItemKindEvents, 0, condition));
    EXPECT_EQ(Count("Event", condition), 0u);
}

// Order in which the item hooks saw folders, and what they were asked.
struct THookLog {
    // These are static because the hooks are free functions without a test object to write to.
    // Values set by one test are still there in the next, so each test sets the answers it depends
    // on.
    static inline std::vector<std::string> Calls;
    static inline bool RecoveryAnswer = false;
    static inline bool MoveAnswer = true;
};
// Stands in for opening a folder: it logs the path and appends an entry, whose index it returns.
// The display path can serve as the folder path only because the tests delete through the primary
// entry, which puts no title in front.
int32_t OpenFolderHook(TGWSessionObject& Session, std::string_view DisplayPath) {
    THookLog::Calls.push_back("open " + std::string(DisplayPath));
    TGroupSession e = Session.GroupSessions[0];
    e.GroupType = gtFolder;
    e.GroupFolder = std::string(DisplayPath);
    e.GroupSessionID = Session.SessionID + "-" + GenerateUniqueHash();
    Session.GroupSessions.push_back(e);
    return static_cast<int32_t>(Session.GroupSessions.size()) - 1;
}
// Moves nothing; it reports only the answer the test has chosen, so items stay where they are even
// after a successful move.
bool MoveHook(TGWSessionObject& Session, int32_t Index) {
    THookLog::Calls.push_back("trash " + Session.GroupSessions[static_cast<size_t>(Index)].GroupFolder);
    return THookLog::MoveAnswer;
}
bool DeleteHook(TGWSessionObject& Session, int32_t Index) {
    THookLog::Calls.push_back("delete " + Session.GroupSessions[static_cast<size_t>(Index)].GroupFolder);
    return true;
}
// True means that deleted items belong in the trash, false that they are deleted for good.
bool RecoveryHook() { return THookLog::RecoveryAnswer; }

TEST_P(GWFolderStorageTest, DeletingATreeGoesDeepestFirstWithItsItems) {
    Folder("Work");
    Folder("Work\\A");
    Folder("Work\\A\\Deep");
    // Begins with the same letters as Work but is no sub-folder of it, so the folder and its event
    // must survive.
    Folder("Workshop");
    Event("Work\\A\\Deep", JoID, "E", "U");
    Contact("Work", JoID, "C", "U");
    Event("Workshop", JoID, "E", "U");
    Exec("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('r1', " +
         QuoteSQLString(Group) + ", " + QuoteSQLString("Work\\A") + ", 'ann@example.com', 96)");
    // A subscription of Ann's to the folder Work in Jo's group: it would lead nowhere once the
    // folder is gone, so the deletion has to remove this row too.
    Exec("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle, GrpLink, GrpLinkFolder) VALUES ('s1', " +
         QuoteSQLString(AnnID) + ", '~jo@example.com', " + QuoteSQLString(Group) + ", 'Work')");
    THookLog::Calls.clear();
    THookLog::RecoveryAnswer = true;
    THookLog::MoveAnswer = true;
    SetFolderItemHooks({OpenFolderHook, MoveHook, DeleteHook, RecoveryHook});
    const size_t entries = Jo->GroupSessions.size();
    EXPECT_TRUE(DeleteFolderTree(*Jo, 0, "Work", 0));
    // For each folder the items are moved before the next one is opened, and a parent comes only
    // after its sub-folders. So a failure on the way cannot leave sub-folders without their
    // parent.
    EXPECT_EQ(THookLog::Calls, (std::vector<std::string>{"open Work\\A\\Deep", "trash Work\\A\\Deep", "open Work\\A",
                                                         "trash Work\\A", "open Work", "trash Work"}));
    EXPECT_EQ(Jo->GroupSessions.size(), entries);  // every opened entry closed again
    EXPECT_EQ(FolderRows(), std::vector<std::string>{"Workshop||E|0|"});
    EXPECT_EQ(Count("FolderRights", "FRT_ID = 'r1'"), 0u);
    EXPECT_EQ(Count("EventGroup", "GRP_ID = 's1'"), 0u);
    // The hooks moved nothing here, so the items are where they were.
    EXPECT_EQ(Count("Event", "1=1"), 2u);
}

TEST_P(GWFolderStorageTest, DeletionFlagsKeepRightsRowsOrItems) {
    // Only RecoveryOn is set in these cases, so nothing can move items to the trash. With recovery
    // off, or with the no-trash flag, the event and the contact are deleted directly, and the keep
    // flags spare only the rights or only the folder row. In the last case the items should go to
    // the trash and cannot: the deletion fails and the folder, its right and both items all stay.
    struct TCase {
        const char* Name;
        int32_t Flags;
        bool Recovery;
        bool Result;
        size_t Folders, Rights, Items;
    } cases[] = {
        {"items deleted without recovery", 0, false, true, 0, 0, 0},
        {"no-trash flag deletes the items", FolderDeleteNoTrash, true, true, 0, 0, 0},
        {"rights kept", FolderDeleteKeepRights, false, true, 0, 1, 0},
        {"row kept", FolderDeleteKeepRow, false, true, 1, 0, 0},
        {"items that belong in the trash keep the folder whole", 0, true, false, 1, 1, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The tables are emptied for each case because the right has the fixed id r1 and the
        // counts look at whole tables.
        Exec("DELETE FROM Folders");
        Exec("DELETE FROM FolderRights");
        Exec("DELETE FROM Event");
        Exec("DELETE FROM ContactItem");
        Folder("Old");
        Event("Old", JoID, "E", "U");
        Contact("Old", JoID, "C", "U");
        Exec("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('r1', " +
             QuoteSQLString(Group) + ", 'Old', 'anyone', 96)");
        THookLog::RecoveryAnswer = c.Recovery;
        TFolderItemHooks hooks;
        hooks.RecoveryOn = RecoveryHook;
        SetFolderItemHooks(hooks);
        EXPECT_EQ(DeleteFolderTree(*Jo, 0, "Old", c.Flags), c.Result);
        EXPECT_EQ(FolderRows().size(), c.Folders);
        EXPECT_EQ(Count("FolderRights", "1=1"), c.Rights);
        EXPECT_EQ(Count("Event", "1=1") + Count("ContactItem", "1=1"), c.Items);
    }
}

TEST_P(GWFolderStorageTest, DeletedItemsTakeTheirChildRowsWithThem) {
    Folder("Old");
    Folder("Old\\Sub");
    Folder("Keep");
    // One event and one contact per folder, each with every kind of child row.
    for (const std::string folder : {"Old", "Old\\Sub", "Keep"}) {
        // The ids carry the folder's name, so what is left at the end shows which folder it came
        // from.
        const std::string e = "e-" + folder, c = "c-" + folder, r = "r-" + folder;
        // The event points to its recurrence, not the other way round, so the recurrence has to be
        // found through the event before that is gone.
        Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EVNRCR_ID) VALUES (" + QuoteSQLString(e) +
             ", " + QuoteSQLString(Group) + ", " + QuoteSQLString(JoID) + ", " + QuoteSQLString(folder) + ", " +
             QuoteSQLString(r) + ")");
        Exec("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder) VALUES (" + QuoteSQLString(c) + ", " +
             QuoteSQLString(Group) + ", " + QuoteSQLString(JoID) + ", " + QuoteSQLString(folder) + ")");
        Exec("INSERT INTO ContactLocation (LCT_ID, LCTITM_ID) VALUES (" + QuoteSQLString("l-" + folder) + ", " +
             QuoteSQLString(c) + ")");
        Exec("INSERT INTO EventContact (CNT_ID, CNTEVN_ID) VALUES (" + QuoteSQLString("a-" + folder) + ", " +
             QuoteSQLString(e) + ")");
        Exec("INSERT INTO EventReminder (RMN_ID, RMNEVN_ID) VALUES (" + QuoteSQLString("m-" + folder) + ", " +
             QuoteSQLString(e) + ")");
        Exec("INSERT INTO EventRecurrence (RCR_ID) VALUES (" + QuoteSQLString(r) + ")");
        // An exception knows only its recurrence, just as an attribute value below knows only its
        // attribute. Neither names the item, so both must go while the row between them and the
        // item can still be found.
        Exec("INSERT INTO EventException (EXP_ID, EXPRCR_ID) VALUES (" + QuoteSQLString("x-" + folder) + ", " +
             QuoteSQLString(r) + ")");
        for (const std::string& item : {e, c}) {
            const std::string atr = "t-" + item;
            Exec("INSERT INTO ItemAttribute (ATR_ID, ATRITM_ID, AtrType, AtrParam) VALUES (" + QuoteSQLString(atr) +
                 ", " + QuoteSQLString(item) + ", 'x', 'X-A')");
            Exec("INSERT INTO ItemAttributeValue (ATR_ID, AtvChunk, DataValue) VALUES (" + QuoteSQLString(atr) +
                 ", 1, 'v')");
            Exec("INSERT INTO TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) VALUES (" + QuoteSQLString("g-" + item) + ", " +
                 QuoteSQLString(item) + ", 'tag')");
        }
    }
    TFolderItemHooks hooks;
    hooks.RecoveryOn = RecoveryHook;
    THookLog::RecoveryAnswer = false;
    SetFolderItemHooks(hooks);
    ASSERT_TRUE(DeleteFolderTree(*Jo, 0, "Old", 0));
    // The rows of Old and of Old\Sub must be gone from each of these tables and those of Keep
    // untouched. Left is in the order of the id column, so t-c-Keep comes before t-e-Keep.
    const struct {
        const char* Table;
        const char* Column;
        std::vector<std::string> Left;
    } tables[] = {
        {"Event", "EVN_ID", {"e-Keep"}},
        {"ContactItem", "ITM_ID", {"c-Keep"}},
        {"ContactLocation", "LCT_ID", {"l-Keep"}},
        {"EventContact", "CNT_ID", {"a-Keep"}},
        {"EventReminder", "RMN_ID", {"m-Keep"}},
        {"EventRecurrence", "RCR_ID", {"r-Keep"}},
        {"EventException", "EXP_ID", {"x-Keep"}},
        {"ItemAttribute", "ATR_ID", {"t-c-Keep", "t-e-Keep"}},
        {"ItemAttributeValue", "ATR_ID", {"t-c-Keep", "t-e-Keep"}},
        {"TagLinks", "TGL_ID", {"g-c-Keep", "g-e-Keep"}},
    };
    for (const auto& t : tables)
        EXPECT_EQ(Rows(std::string("SELECT ") + t.Column + " FROM " + t.Table + " ORDER BY " + t.Column), t.Left)
            << t.Table;
}

TEST_P(GWFolderStorageTest, AFailedTrashMoveKeepsTheParentFolders) {
    Folder("Work");
    Folder("Work\\A");
    Folder("Empty");
    THookLog::Calls.clear();
    THookLog::RecoveryAnswer = true;
    // The move out of the deepest folder fails, and that ends the whole deletion: the log stops
    // after Work\A, Work is not even opened, and all three folder rows remain.
    THookLog::MoveAnswer = false;
    SetFolderItemHooks({OpenFolderHook, MoveHook, DeleteHook, RecoveryHook});
    EXPECT_FALSE(DeleteFolderTree(*Jo, 0, "Work", 0));
    EXPECT_EQ(THookLog::Calls, (std::vector<std::string>{"open Work\\A", "trash Work\\A"}));
    EXPECT_EQ(FolderRows().size(), 3u);
    // Without any item hook an empty folder goes even with the trash on.
    TFolderItemHooks recovery;
    recovery.RecoveryOn = RecoveryHook;
    SetFolderItemHooks(recovery);
    EXPECT_TRUE(DeleteFolderTree(*Jo, 0, "Empty", 0));
    EXPECT_EQ(FolderRows().size(), 2u);
    // An index without an entry names no group, so the deletion is refused.
    EXPECT_FALSE(DeleteFolderTree(*Jo, 42, "Work", 0));
}

TEST_P(GWFolderStorageTest, RowsWithAWrongParentDoNotLeadTheDeletionInACircle) {
    Folder("A");
    Folder("B");
    // Set directly on the table, because Folder derives the parent from the path and could not
    // write such rows. A and B now name each other as parent.
    Exec("UPDATE Folders SET FDR_PARENT = 'B' WHERE FDR_ID = 'A'");
    Exec("UPDATE Folders SET FDR_PARENT = 'A' WHERE FDR_ID = 'B'");
    TFolderItemHooks hooks;
    hooks.RecoveryOn = RecoveryHook;
    THookLog::RecoveryAnswer = false;
    SetFolderItemHooks(hooks);
    EXPECT_TRUE(DeleteFolderTree(*Jo, 0, "A", 0));
    // B survives although its parent column names A: its path does not lie below A, and that is
    // what decides. The deletion also has to come to an end in spite of the circle.
    EXPECT_EQ(FolderRows(), std::vector<std::string>{"B|A|E|0|"});
}

TEST_P(GWFolderStorageTest, DeletingInsideAnOpenTransactionCommitsWithIt) {
    Folder("Old");
    TFolderItemHooks hooks;
    hooks.RecoveryOn = RecoveryHook;
    THookLog::RecoveryAnswer = false;
    SetFolderItemHooks(hooks);
    // The deletion joins the transaction that is open already. It answers true when its statements
    // are accepted, so the folder row can still be read until the outer transaction is closed.
    BeginSessionTransaction(*Jo);
    EXPECT_TRUE(DeleteFolderTree(*Jo, 0, "Old", 0));
    EXPECT_EQ(FolderRows().size(), 1u);  // queued until the outer close
    EXPECT_TRUE(EndSessionTransaction(*Jo, false));
    EXPECT_TRUE(FolderRows().empty());
}

// Runs the database tests on both backends, as conditions, quoting and exact path matches have to
// give the same result on each.
INSTANTIATE_TEST_SUITE_P(Databases, GWFolderStorageTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
