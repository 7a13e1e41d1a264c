/*
 * Checks how groups are opened, closed, listed, saved, subscribed to and announced to other
 * sessions, with every test run on both database backends. SetUp makes two owners and a session
 * for the first; further rows go in by plain SQL, which skips the rules of the functions under
 * test. Results are read from the session's GroupSessions vector, changed in place by the calls,
 * and from the EventGroup table. After "*" is opened for an owner, entry 0 is that owner's primary
 * group, and many tests index on it. A change meant for another session is queued there and shows
 * once FindGWSession has looked that session up, so tests make that lookup before inspecting it.
 */
#include "groupware/GWGroups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWHelperReminders.h"
#include "groupware/GWLookups.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// The backend is the test parameter. TEST_P derives each test from this class, so the protected
// helpers and the protected base stay reachable from the test bodies.
class GWGroupsTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    // The database comes first because the owners are rows in it, and Jo's session comes last
    // because it needs JoID. Both owners get an own group from CreateOwner: tests read it through
    // GetOwnGroupID without making one, and those that need an owner without a group delete the
    // row first.
    void SetUp() override {
        SetUpDatabase(GetParam());
        InitGWGroups();
        JoID = MakeOwner("jo@example.com");
        AnnID = MakeOwner("ann@example.com");
        Jo = LogIn("jo@example.com", JoID);
    }
    void TearDown() override {
        // The fixture lets go of its session before the database is taken down, so it holds none
        // when the backend is gone.
        Jo.Reset();
        TearDownDatabase();
    }

    static std::string MakeOwner(const std::string& Email) {
        std::string id;
        // The ASSERT macros return without a value and do not compile in a function that returns
        // one. A failure here is recorded and the test runs on with whatever id holds.
        EXPECT_TRUE(CreateOwner(Email, nullptr, id, 0));
        return id;
    }
    // A session acting for the owner, with sharing on.
    static TGWSessionRef LogIn(const std::string& Email, const std::string& OwnerID) {
        // The fields are set directly, without a password check, and no group is opened. Tests
        // that need Super or Sharing changed do so on the returned session before they open
        // anything.
        TGWSessionRef s = CreateGWSession();
        EXPECT_TRUE(s);
        s->OwnerID = OwnerID;
        s->Email = Email;
        s->Sharing = true;
        return s;
    }
    // A further group row of an owner; its id.
    std::string AddGroup(const std::string& OwnerID, const std::string& Title, bool Global,
                         const std::string& Link = "", const std::string& LinkFolder = "") {
        // A row with an empty Link is a plain group. With Link set to another group's id it is a
        // subscription to that group, narrowed to one folder when LinkFolder is set. No access
        // entry is written, so a global group of another owner also needs Share before Jo can open
        // it.
        const std::string id = GenerateItemID();
        Exec("INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle, GrpGlobal, GrpLink, GrpLinkFolder) VALUES (" +
             QuoteSQLString(id) + ", " + QuoteSQLString(OwnerID) + ", " + QuoteSQLString(Title) + ", " +
             (Global ? "1" : "0") + ", " + QuoteSQLString(Link) + ", " + QuoteSQLString(LinkFolder) + ")");
        return id;
    }
    // An empty Folder puts the access entry at group level, and the address "anyone" admits any
    // user. The mask is written as a signed 32-bit number: 0x80000060 does not fit the positive
    // range and goes in as -2147483552.
    void Share(const std::string& GroupID, const std::string& Folder, const std::string& Email, uint32_t Mask) {
        Exec("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES (" +
             QuoteSQLString(GenerateItemID()) + ", " + QuoteSQLString(GroupID) + ", " + QuoteSQLString(Folder) +
             ", " + QuoteSQLString(Email) + ", " + std::to_string(static_cast<int32_t>(Mask)) + ")");
    }
    // The result of OpenGroup is dropped on purpose: a refused open leaves the id empty, and that
    // is what the tests look at.
    std::string Open(TGWSessionRef& S, const std::string& GroupID, int32_t Flags = 0, const std::string& Title = "") {
        std::string id;
        OpenGroup(S->SessionID, GroupID, Title, id, Flags);
        return id;
    }
    std::vector<std::string> Titles(const TGWSessionRef& S) const {
        std::vector<std::string> t;
        for (const TGroupSession& g : S->GroupSessions) t.push_back(g.GroupTitle);
        return t;
    }

    std::string JoID, AnnID;
    TGWSessionRef Jo;
};

TEST_P(GWGroupsTest, OpenAllOpensTheOwnGroupAsPrimaryWithFullRights) {
    const std::string id = Open(Jo, "*");
    ASSERT_EQ(Jo->GroupSessions.size(), 1u);
    const TGroupSession& g = Jo->GroupSessions[0];
    EXPECT_EQ(id, g.GroupSessionID);
    // rfind with start position 0 can match at the very beginning only, so a result of 0 means the
    // id starts with the session id and a dash. The next check adds 32 further characters for the
    // generated part.
    EXPECT_EQ(id.rfind(Jo->SessionID + "-", 0), 0u);
    EXPECT_EQ(id.size(), Jo->SessionID.size() + 1 + 32);
    EXPECT_EQ(g.GroupID, GetOwnGroupID(JoID, {}));
    // The two ids are equal because the group was opened by its own row. For a subscription
    // GroupOriginalID is the id of the subscribing row and GroupID that of the linked group.
    EXPECT_EQ(g.GroupOriginalID, g.GroupID);
    EXPECT_EQ(g.GroupType, gtPrimary);
    EXPECT_EQ(g.GroupOwner, JoID);
    EXPECT_TRUE(g.Rights.Owner);
    EXPECT_TRUE(g.Rights.Admin);
    EXPECT_EQ(g.Rights.Value, 0x800001FFu);
    EXPECT_EQ(Jo->LastError, 4);  // the last step reached
}

TEST_P(GWGroupsTest, OpenAllMakesTheOwnGroupOfAnOwnerWithoutOne) {
    // Takes away the own group that came with the owner, so opening "*" has to make a new one.
    Exec("DELETE FROM EventGroup WHERE GRPOWN_ID = " + QuoteSQLString(JoID));
    // Global groups of others do not stand in for the owner's own.
    Share(AddGroup(AnnID, "Company", /*Global=*/true), "", "anyone", 0x80000060);
    ASSERT_FALSE(Open(Jo, "*").empty());
    // The new own group and Ann's shared "Company" both open, with the new one in front.
    ASSERT_EQ(Jo->GroupSessions.size(), 2u);
    EXPECT_EQ(Jo->GroupSessions[0].GroupType, gtPrimary);
    EXPECT_EQ(Jo->GroupSessions[0].GroupOwner, JoID);
    // Rows joins the columns of a row with "|". The expected text is the owner id followed by an
    // empty title and an empty link, the form of an own group.
    EXPECT_EQ(Rows("SELECT GRPOWN_ID, GrpTitle, GrpLink FROM EventGroup WHERE GRPOWN_ID = " + QuoteSQLString(JoID)),
              std::vector<std::string>{JoID + "||"});
    EXPECT_EQ(Jo->GroupSessions.at(0).GroupID, GetOwnGroupID(JoID, {}));
    // A second making (another process at the same moment) is refused by the
    // unique key and answers the group that stands.
    std::string again;
    EXPECT_TRUE(CreateOwnerGroup(JoID, "jo@example.com", 0, again));
    EXPECT_EQ(again, Jo->GroupSessions.at(0).GroupID);
    // One row after two makings shows that the second one added nothing.
    EXPECT_EQ(Rows("SELECT GRP_ID FROM EventGroup WHERE GRPOWN_ID = " + QuoteSQLString(JoID)).size(), 1u);
}

// The import road: the super user logs in, acts for the owner and opens
// "*" (or the own group by an empty id).
TEST_P(GWGroupsTest, TheSuperUserActingForAnOwnerOpensThatOwnersGroup) {
    struct TCase {
        const char* Name;
        const char* GroupID;
        bool DropGroup;
    } cases[] = {
        {"all groups", "*", false},
        {"own group", "", false},
        {"all groups of an owner whose group was lost", "*", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // With the row gone, opening "*" has to make Ann's group again. The expected id is
        // therefore read after the open, further down, and not kept from before.
        if (c.DropGroup) Exec("DELETE FROM EventGroup WHERE GRPOWN_ID = " + QuoteSQLString(AnnID));
        std::string session;
        ASSERT_FALSE(LoginUser("gwadmin", "Gw-S3cret", "192.0.2.7", session, false, "").empty());
        // From here the session acts for Ann, so the entry opened must be her group and not one of
        // the user who logged in.
        ASSERT_TRUE(SubstituteUser(session, "ann@example.com"));
        std::string group;
        ASSERT_TRUE(OpenGroup(session, c.GroupID, "", group, 0));
        TGWSessionRef s = FindGWSession(session, false);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->GroupSessions.size(), 1u);
        EXPECT_EQ(s->GroupSessions[0].GroupSessionID, group);
        EXPECT_EQ(s->GroupSessions[0].GroupID, GetOwnGroupID(AnnID, {}));
        EXPECT_EQ(s->GroupSessions[0].GroupType, gtPrimary);
        EXPECT_TRUE(s->GroupSessions[0].Rights.Owner);
        // Starts at -1 so that the expected 0 must have been written by GetGroupSession, which
        // resolves a group-session id to its session and to the entry's place in GroupSessions.
        int32_t index = -1;
        TGWSessionRef found;
        EXPECT_TRUE(GetGroupSession(group, found, index));
        EXPECT_EQ(index, 0);
        // Ends the case's session; the next case logs in anew and starts without open entries.
        EXPECT_TRUE(LogoutUser(session));
    }
}

TEST_P(GWGroupsTest, OpenAllTwiceRebuildsUnlessEntriesAreKept) {
    const std::string first = Open(Jo, "*");
    const std::string second = Open(Jo, "*");
    // A plain second "*" drops the entries and gives new ids, so ids taken from the first opening
    // are stale afterwards.
    EXPECT_NE(first, second);
    EXPECT_EQ(Jo->GroupSessions.size(), 1u);
    // With the keep flag the entry stands, and the answer is its present id instead of a new one.
    const std::string kept = Open(Jo, "*", OpenGroupKeepEntries);
    EXPECT_EQ(kept, second);
    EXPECT_EQ(Jo->GroupSessions.size(), 1u);
    // A single group already open is answered, not opened again.
    EXPECT_EQ(Open(Jo, Jo->GroupSessions[0].GroupID), second);
    // An empty group id means the owner's own group, which is open already.
    EXPECT_EQ(Open(Jo, ""), second);
}

TEST_P(GWGroupsTest, OpenFromAGroupSessionIdPutsThatIdInFront) {
    const std::string primary = Open(Jo, "*");
    const std::string other = AddGroup(AnnID, "Team", /*Global=*/true);
    Share(other, "", "anyone", 0x80000060);
    std::string id;
    // The first argument may be a plain session id or the id of an open entry. In the second case
    // the new id is built on the one given.
    ASSERT_TRUE(OpenGroup(primary, other, "", id, 0));
    EXPECT_EQ(id.rfind(primary + "-", 0), 0u);
    // The primary id is the session id, a dash and a hash; the new id adds another dash and hash.
    // This makes two dashes, provided the session id itself has none.
    EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 2);
}

TEST_P(GWGroupsTest, AnOwnerPathOpensThatOwnersOwnGroup) {
    Open(Jo, "*");
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    // The part up to the backslash names the owner and so picks the group. The title handed in
    // becomes the title of the entry.
    const std::string id = Open(Jo, "~ann@example.com\\Calendar", 0, "~ann@example.com");
    ASSERT_FALSE(id.empty());
    // The new entry is the last one because opening appends. The reference holds only while
    // nothing is added to the vector or removed from it.
    const TGroupSession& g = Jo->GroupSessions.back();
    EXPECT_EQ(g.GroupID, annGroup);
    EXPECT_EQ(g.GroupOwner, AnnID);
    EXPECT_EQ(g.GroupType, gtGroup);
    EXPECT_EQ(g.GroupTitle, "~ann@example.com");
    // Ann has shared nothing, yet her group opens. Being admitted to a group and being allowed to
    // read its folders are separate, so callers must check the rights of an entry and not merely
    // that it exists.
    EXPECT_FALSE(g.Rights.FolderRead);
}

// Rights and admission of another owner's group opened by id.
struct TAdmissionCase {
    const char* Name;
    bool Global;
    const char* Entry;  // access entry at group level; empty: none
    // Sharing and Super are set on the session before it opens anything.
    bool Sharing;
    bool Super;
    // The expected outcome. The two fields that follow are compared only when the group did open.
    bool Opened;
    bool FolderRead;
    bool Owner;
};

TEST_P(GWGroupsTest, RightsOnOpenOfAnotherOwnersGroup) {
    // Another owner's non-global group opens without an access entry, but then gives no read
    // right; a global one needs an entry for the user or for "anyone". With Sharing off both kinds
    // are refused, whatever the entries say. Super passes all of this and counts as owner of the
    // group.
    const TAdmissionCase cases[] = {
        {"non-global without entry", false, "", true, false, true, false, false},
        {"non-global shared to me", false, "jo@example.com", true, false, true, true, false},
        {"non-global, sharing off", false, "jo@example.com", false, false, false, false, false},
        {"global without entry", true, "", true, false, false, false, false},
        {"global shared to someone else", true, "max@example.com", true, false, false, false, false},
        {"global shared to anyone", true, "anyone", true, false, true, true, false},
        {"global, sharing off", true, "anyone", false, false, false, false, false},
        {"super user, sharing off", true, "", false, true, true, true, true},
    };
    for (const TAdmissionCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Rows from earlier cases stay in the table, so each case makes a group of its own with
        // its own title.
        const std::string group = AddGroup(AnnID, std::string("G ") + c.Name, c.Global);
        if (*c.Entry) Share(group, "", c.Entry, 0x80000060);
        // A new session for each case keeps open entries and the two switches from carrying over.
        TGWSessionRef s = LogIn("jo@example.com", JoID);
        s->Sharing = c.Sharing;
        s->Super = c.Super;
        Open(s, "*");
        // Counted after "*" and not written as a fixed number, since groups left by earlier cases
        // may be open too.
        const size_t before = s->GroupSessions.size();
        const std::string id = Open(s, group);
        EXPECT_EQ(!id.empty(), c.Opened);
        if (!c.Opened) {
            // A refused open must not leave a half-made entry behind.
            EXPECT_EQ(s->GroupSessions.size(), before);
            continue;
        }
        const TGroupSession& g = s->GroupSessions.back();
        EXPECT_EQ(g.GroupID, group);
        EXPECT_EQ(g.GroupOwner, AnnID);
        EXPECT_EQ(g.GroupGlobal, c.Global);
        EXPECT_EQ(g.GroupRealGlobal, c.Global);
        EXPECT_EQ(g.Rights.FolderRead, c.FolderRead);
        EXPECT_EQ(g.Rights.Owner, c.Owner);
    }
}

TEST_P(GWGroupsTest, OpenAllListsGlobalGroupsAndKeepsTheOwnGroupFirst) {
    const std::string global = AddGroup(AnnID, "Company", /*Global=*/true);
    Share(global, "", "anyone", 0x80000060);
    Open(Jo, "*");
    ASSERT_EQ(Jo->GroupSessions.size(), 2u);
    EXPECT_EQ(Jo->GroupSessions[0].GroupOwner, JoID);
    EXPECT_EQ(Jo->GroupSessions[0].GroupType, gtPrimary);
    EXPECT_EQ(Jo->GroupSessions[1].GroupID, global);
    EXPECT_EQ(Jo->GroupSessions[1].GroupTitle, "Company");
    EXPECT_TRUE(Jo->GroupSessions[1].GroupGlobal);
}

TEST_P(GWGroupsTest, OnlyTheFirstOwnGroupOpensUnlessSuperUser) {
    // A second row owned by Jo and without a link: a further own group, not a subscription.
    AddGroup(JoID, "Second", /*Global=*/false);
    Open(Jo, "*");
    ASSERT_EQ(Jo->GroupSessions.size(), 1u);
    // Of several own groups the one that opens is the one GetOwnGroupID names, so both must choose
    // by the same rule.
    EXPECT_EQ(Jo->GroupSessions[0].GroupID, GetOwnGroupID(JoID, {}));
    TGWSessionRef super = LogIn("jo@example.com", JoID);
    super->Super = true;
    Open(super, "*");
    EXPECT_EQ(super->GroupSessions.size(), 2u);
    // Flags bit 1 keeps the owner's own groups closed.
    TGWSessionRef other = LogIn("jo@example.com", JoID);
    // Nothing is shared with Jo here, so with the own groups left out there is nothing to open and
    // the id stays empty.
    EXPECT_TRUE(Open(other, "*", OpenGroupNoOwnGroups).empty());
    EXPECT_TRUE(other->GroupSessions.empty());
}

TEST_P(GWGroupsTest, ResourceGroupsOfOthersOpenAsResources) {
    // The title prefix "@@resources@@\" is what makes the group a resource; the rest is the
    // resource's name.
    const std::string room = AddGroup(AnnID, "@@resources@@\\Room 1", /*Global=*/true);
    Share(room, "", "anyone", 0x80000060);
    Open(Jo, "*");
    ASSERT_EQ(Jo->GroupSessions.size(), 2u);
    EXPECT_EQ(Jo->GroupSessions[1].GroupType, gtResource);
    // The row is stored as global, but a resource entry does not report itself as a global group.
    EXPECT_FALSE(Jo->GroupSessions[1].GroupGlobal);
    // The session flag is raised by opening a resource. Ann's session below shows it stays down
    // when none is opened as such.
    EXPECT_TRUE(Jo->Resources);

    TGWSessionRef ann = LogIn("ann@example.com", AnnID);
    // The room is Ann's second own group. Without Super it would stay closed and the loop below
    // would pass without having looked at it.
    ann->Super = true;  // opens every own group
    Open(ann, "*");
    for (const TGroupSession& g : ann->GroupSessions) EXPECT_NE(g.GroupType, gtResource) << g.GroupTitle;
    EXPECT_FALSE(ann->Resources);
}

TEST_P(GWGroupsTest, SubscriptionRowsOpenTheLinkedGroupAndVanishWithIt) {
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    // Two subscription rows link to the same group and differ only in the title, so the title
    // alone decides which one is kept.
    const std::string untitled = AddGroup(JoID, "", false, annGroup);
    const std::string sub = AddGroup(JoID, "Ann", false, annGroup);
    Open(Jo, "*");
    // A subscription without any title to take is dropped.
    EXPECT_TRUE(Rows("SELECT GRP_ID FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(untitled)).empty());
    ASSERT_EQ(Jo->GroupSessions.size(), 2u);
    // This reference is used up before the next "*", which rebuilds the vector and would leave it
    // dangling.
    const TGroupSession& g = Jo->GroupSessions[1];
    EXPECT_EQ(g.GroupID, annGroup);
    EXPECT_EQ(g.GroupOriginalID, sub);
    EXPECT_TRUE(g.GroupSubscribed);
    EXPECT_EQ(g.GroupOwner, AnnID);
    // A subscription's title becomes the owner's address, stored.
    EXPECT_EQ(g.GroupTitle, "~ann@example.com");
    EXPECT_EQ(Rows("SELECT GrpTitle FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(sub)),
              std::vector<std::string>{"~ann@example.com"});

    // The linked group disappears while the subscription row still names it. The next "*" finds
    // the dead link, opens no entry for it and deletes the row.
    Exec("DELETE FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(annGroup));
    Open(Jo, "*");
    EXPECT_EQ(Jo->GroupSessions.size(), 1u);
    EXPECT_TRUE(Rows("SELECT GRP_ID FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(sub)).empty());
}

TEST_P(GWGroupsTest, AFolderSubscriptionNeedsReadRightsOnThatFolder) {
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    AddGroup(JoID, "~ann@example.com", false, annGroup, "Calendar");
    Open(Jo, "*");
    // Only the primary entry opens, because Jo has no read right on Ann's Calendar yet.
    EXPECT_EQ(Jo->GroupSessions.size(), 1u);
    Share(annGroup, "Calendar", "jo@example.com", 0x80000060);
    // The subscription opens now that the right exists. Its row therefore outlived the first
    // opening: a missing right skips the row, unlike a missing group, which removes it.
    Open(Jo, "*");
    ASSERT_EQ(Jo->GroupSessions.size(), 2u);
    EXPECT_EQ(Jo->GroupSessions[1].GroupLinkFolder, "Calendar");
    EXPECT_TRUE(Jo->GroupSessions[1].Rights.FolderRead);
}

TEST_P(GWGroupsTest, AnAnonymousSessionGetsOneEntryWithoutRights) {
    TGWSessionRef anyone = CreateGWSession();
    anyone->Anonymous = true;
    const std::string id = Open(anyone, "*");
    ASSERT_EQ(anyone->GroupSessions.size(), 1u);
    EXPECT_EQ(id, anyone->GroupSessions[0].GroupSessionID);
    // The entry carries the literal "*" and not the id of a row, so it cannot be used to look up a
    // group.
    EXPECT_EQ(anyone->GroupSessions[0].GroupID, "*");
    EXPECT_FALSE(anyone->GroupSessions[0].Rights.FolderRead);
}

TEST_P(GWGroupsTest, OpenOfUnknownThingsAnswersEmpty) {
    // Starts non-empty to show that a failed open clears the id instead of leaving the old text in
    // it.
    std::string id = "x";
    EXPECT_FALSE(OpenGroup("nosuchsession", "*", "", id, 0));
    EXPECT_TRUE(id.empty());
    EXPECT_TRUE(Open(Jo, "nosuchgroup").empty());
    EXPECT_TRUE(Open(Jo, "~nobody@example.com").empty());
    TGWSessionRef noOwner = CreateGWSession();
    // An empty group id asks for the owner's own group, and this session has no owner.
    EXPECT_TRUE(Open(noOwner, "").empty());
    EXPECT_EQ(noOwner->LastError, 5);
}

TEST_P(GWGroupsTest, ClosingAnEntryKeepsTheOrderAndEveryFolderWithItsOwnGroup) {
    const std::string team = AddGroup(AnnID, "Team", true);
    const std::string board = AddGroup(AnnID, "Board", true);
    Share(team, "", "anyone", 0x80000060);
    Share(board, "", "anyone", 0x80000060);
    Open(Jo, "*");
    ASSERT_EQ(Jo->GroupSessions.size(), 3u);
    // A folder entry of each shared group, as folder opening appends them.
    auto addFolder = [&](int32_t Master, const std::string& Folder) {
        // Copied by value, because push_back may move the vector's storage. GroupID stays that of
        // the master, which the check after closing relies on. GroupFolderMaster is a position in
        // GroupSessions and not an id.
        TGroupSession f = Jo->GroupSessions[static_cast<size_t>(Master)];
        f.GroupType = gtFolder;
        f.GroupFolder = Folder;
        f.GroupFolderMaster = Master;
        f.GroupSessionID = Jo->SessionID + "-" + GenerateUniqueHash();
        Jo->GroupSessions.push_back(f);
        return f.GroupSessionID;
    };
    // The ids are noted before closing because the positions shift. The test does not assume which
    // of the two shared groups stands at 1.
    const std::string second = Jo->GroupSessions[1].GroupSessionID;
    const std::string third = Jo->GroupSessions[2].GroupSessionID;
    const std::string secondsFolder = addFolder(1, "Notes");
    const std::string thirdsFolder = addFolder(2, "Contacts");
    EXPECT_TRUE(CloseGroupSession(second));
    // The closed group's folder went with it; the other still names its group.
    ASSERT_EQ(Jo->GroupSessions.size(), 3u);
    EXPECT_EQ(Jo->GroupSessions[1].GroupSessionID, third);
    EXPECT_EQ(Jo->GroupSessions[2].GroupSessionID, thirdsFolder);
    const TGroupSession& folder = Jo->GroupSessions[2];
    // Before the close the entries are primary 0, second 1, third 2, second's folder 3 and third's
    // folder 4. Closing the second takes 1 and 3, so the third moves to 1 and its folder to 2. The
    // folder's master must drop from 2 to 1 as well, or it would point at the folder itself.
    EXPECT_EQ(Jo->GroupSessions[static_cast<size_t>(folder.GroupFolderMaster)].GroupID, folder.GroupID);
    EXPECT_FALSE(CloseGroupSession(second));
    EXPECT_EQ(Jo->LastError, 6);
    // This folder's id went away together with its master, so there is nothing left to close.
    EXPECT_FALSE(CloseGroupSession(secondsFolder));
    // The primary entry takes every entry with it.
    EXPECT_TRUE(CloseGroupSession(Jo->GroupSessions[0].GroupSessionID));
    EXPECT_TRUE(Jo->GroupSessions.empty());
}

TEST_P(GWGroupsTest, ClosingAVirtualFolderClosesItsMembers) {
    Open(Jo, "*");
    auto addFolder = [&](const std::string& Folder) {
        TGroupSession f = Jo->GroupSessions[0];
        f.GroupType = gtFolder;
        f.GroupFolder = Folder;
        f.GroupSessionID = Jo->SessionID + "-" + GenerateUniqueHash();
        Jo->GroupSessions.push_back(f);
        return f;
    };
    const TGroupSession a = addFolder("A");
    const TGroupSession b = addFolder("B");
    TGroupSession v = a;
    v.GroupSessionID = Jo->SessionID + "-" + GenerateUniqueHash();
    v.VirtualFolder = true;
    // A virtual folder names its members by folder, group id and group-session id. The last of
    // these has to match the open entries for them to be closed along with it.
    v.Folders = {{"A", a.GroupID, a.GroupSessionID}, {"B", b.GroupID, b.GroupSessionID}};
    Jo->GroupSessions.push_back(v);
    // Added behind the virtual folder and not a member of it. The order is primary, A, B, virtual,
    // C; closing removes positions 1 to 3, and C moves from 4 to 1.
    const TGroupSession other = addFolder("C");
    EXPECT_TRUE(CloseGroupSession(v.GroupSessionID));
    ASSERT_EQ(Jo->GroupSessions.size(), 2u);
    EXPECT_EQ(Jo->GroupSessions[1].GroupSessionID, other.GroupSessionID);
}

TEST_P(GWGroupsTest, ADeferredUnsubscribeSurvivesAVirtualFolderClosingItsMembers) {
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    Open(Jo, "*");
    TGroupSession sub = Jo->GroupSessions[0];
    sub.GroupID = annGroup;
    sub.GroupSubscribed = true;
    sub.GroupSessionID = Jo->SessionID + "-" + GenerateUniqueHash();
    Jo->GroupSessions.push_back(sub);
    auto addFolder = [&](const std::string& Folder) {
        TGroupSession f = sub;
        f.GroupType = gtFolder;
        f.GroupFolder = Folder;
        // Position 1 is the subscribed entry pushed just above, with the primary at 0.
        f.GroupFolderMaster = 1;
        f.GroupSessionID = Jo->SessionID + "-" + GenerateUniqueHash();
        Jo->GroupSessions.push_back(f);
        return f;
    };
    const TGroupSession a = addFolder("A");
    const TGroupSession b = addFolder("B");
    TGroupSession v = a;
    v.GroupSessionID = Jo->SessionID + "-" + GenerateUniqueHash();
    v.VirtualFolder = true;
    v.Folders = {{"A", a.GroupID, a.GroupSessionID}, {"B", b.GroupID, b.GroupSessionID}};
    // The order is now primary 0, subscription 1, A 2, B 3, virtual 4, and the last four all carry
    // annGroup. Closing 4 also removes 2 and 3 and leaves two entries, so code walking down by
    // position must not go on to 3, which is past the end by then.
    Jo->GroupSessions.push_back(v);
    // The last entry's close takes two lower entries with it.
    AddDeferredAction(*Jo, datUnsubscribe, annGroup);
    // Looking the session up carries out its queued actions, so the entries are counted after this
    // call.
    ASSERT_TRUE(FindGWSession(Jo->SessionID, false));
    ASSERT_EQ(Jo->GroupSessions.size(), 1u);
    EXPECT_EQ(Jo->GroupSessions[0].GroupID, GetOwnGroupID(JoID, {}));
}

TEST_P(GWGroupsTest, SubscribeAndUnsubscribeAnotherOwnersGroup) {
    Open(Jo, "*");
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    std::string sub;
    // An empty title makes SubscribeGroup use "~" and the owner's address, as the row read back
    // shows. The row belongs to Jo and links to Ann's group.
    ASSERT_TRUE(SubscribeGroup(Jo->SessionID, "ann@example.com", "", sub)) << GetLastDBError();
    EXPECT_EQ(Rows("SELECT GRPOWN_ID, GrpLink, GrpLinkFolder, GrpTitle FROM EventGroup WHERE GRP_ID = " +
                   QuoteSQLString(sub)),
              std::vector<std::string>{JoID + "|" + annGroup + "||~ann@example.com"});
    ASSERT_EQ(Jo->GroupSessions.size(), 2u);
    EXPECT_EQ(Jo->GroupSessions[1].GroupOriginalID, sub);
    EXPECT_TRUE(Jo->GroupSessions[1].GroupSubscribed);
    // Subscribing again answers the open subscription.
    std::string again;
    EXPECT_TRUE(SubscribeGroup(Jo->SessionID, "ann@example.com", "", again));
    EXPECT_EQ(again, sub);
    // The repeated call must not add a second row for the same link.
    EXPECT_EQ(Rows("SELECT GRP_ID FROM EventGroup WHERE GrpLink = " + QuoteSQLString(annGroup)).size(), 1u);

    // The subscription is named by its title, and any open entry of the session will do as the
    // first argument. Both the row and the open entry are gone afterwards.
    EXPECT_TRUE(UnsubscribeGroup(Jo->GroupSessions[0].GroupSessionID, "~ann@example.com"));
    EXPECT_TRUE(Rows("SELECT GRP_ID FROM EventGroup WHERE GrpLink = " + QuoteSQLString(annGroup)).empty());
    EXPECT_EQ(Jo->GroupSessions.size(), 1u);
}

TEST_P(GWGroupsTest, TheOwnGroupRowStaysTheOwnGroup) {
    const std::string own = GetOwnGroupID(JoID, {});
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    ASSERT_FALSE(own.empty());
    const std::string primary = Open(Jo, "*");
    const std::string ownRow = "SELECT GRPOWN_ID, GrpLink, GrpLinkFolder, GrpTitle FROM EventGroup WHERE GRP_ID = " +
                               QuoteSQLString(own);
    // Link, folder and title as they were before the calls below, for comparison at the end.
    const std::vector<std::string> before = Rows(ownRow);
    // A subscription made through a group-session id is a row of its own.
    std::string sub;
    // The id passed in belongs to the entry of the own group. The subscription must not be written
    // into that group's row, hence the check that the two ids differ.
    ASSERT_TRUE(SubscribeGroup(primary, "ann@example.com", "", sub)) << GetLastDBError();
    EXPECT_NE(sub, own);
    EXPECT_EQ(Rows("SELECT GRPOWN_ID, GrpLink FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(sub)),
              std::vector<std::string>{JoID + "|" + annGroup});
    // Row text cannot make a link, and a title does not hide the own group.
    std::string id;
    // The text holds name=value pairs, each ended by "&", with special characters encoded, so %40
    // is "@". With the primary entry and an empty group id the save goes to the own group. The
    // reminder address is stored, which proves the save took place, while link, folder and title
    // are left alone.
    ASSERT_TRUE(SaveGroup(primary,
                          "GrpLink=" + annGroup + "&GrpLinkFolder=Contacts&GrpTitle=Mine&GrpReminderEmail=r%40x.test&",
                          "", id));
    EXPECT_EQ(id, own);
    EXPECT_EQ(Rows("SELECT GrpReminderEmail FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(own)),
              std::vector<std::string>{"r@x.test"});
    Exec("UPDATE EventGroup SET GrpReminderEmail = '' WHERE GRP_ID = " + QuoteSQLString(own));
    // With a plain session id and an empty group id a new row is made. It keeps its title, but the
    // link in the text is ignored here as well, hence the empty first column in "|Other".
    ASSERT_TRUE(SaveGroup(Jo->SessionID, "GrpLink=" + annGroup + "&GrpTitle=Other&", "", id));
    EXPECT_EQ(Rows("SELECT GrpLink, GrpTitle FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(id)),
              std::vector<std::string>{"|Other"});
    EXPECT_EQ(Rows(ownRow), before);
    EXPECT_EQ(GetOwnGroupID(JoID, {}), own);
    TGWSessionRef again = LogIn("jo@example.com", JoID);
    // A fresh login reads the rows again. Had the own row gained a link, it would count as a
    // subscription and no longer come first as the own group.
    Open(again, "*");
    ASSERT_FALSE(again->GroupSessions.empty());
    EXPECT_EQ(again->GroupSessions[0].GroupID, own);
}

TEST_P(GWGroupsTest, FolderSubscriptionsAreRemovedOneByOne) {
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    // One entry at group level gives the read right for both folders subscribed to below.
    Share(annGroup, "", "jo@example.com", 0x80000060);
    Open(Jo, "*");
    std::string cal, con;
    ASSERT_TRUE(SubscribeGroup(Jo->SessionID, "ann@example.com\\Calendar", "~ann@example.com", cal));
    ASSERT_TRUE(SubscribeGroup(Jo->SessionID, "ann@example.com\\Contacts", "~ann@example.com\\Contacts", con));
    EXPECT_NE(cal, con);
    // The order is fixed in the query because the comparison goes by position.
    EXPECT_EQ(Rows("SELECT GrpLinkFolder FROM EventGroup WHERE GrpLink = " + QuoteSQLString(annGroup) +
                   " ORDER BY GrpLinkFolder"),
              (std::vector<std::string>{"Calendar", "Contacts"}));
    // Both rows link to the same group, so the title has to tell them apart. "Calendar" was stored
    // under the bare owner title and must stay.
    EXPECT_TRUE(UnsubscribeGroup(Jo->GroupSessions[0].GroupSessionID, "~ann@example.com\\Contacts"));
    EXPECT_EQ(Rows("SELECT GrpLinkFolder FROM EventGroup WHERE GrpLink = " + QuoteSQLString(annGroup)),
              std::vector<std::string>{"Calendar"});
}

TEST_P(GWGroupsTest, SubscribingNeedsSharingAndAnOwner) {
    Open(Jo, "*");
    std::string id;
    // Switched off on the live session after its groups were opened; the next subscribe already
    // has to respect it.
    Jo->Sharing = false;
    EXPECT_FALSE(SubscribeGroup(Jo->SessionID, "ann@example.com", "", id));
    EXPECT_EQ(Jo->LastError, 1);
    Jo->Sharing = true;
    EXPECT_FALSE(SubscribeGroup(Jo->SessionID, "nobody@example.com", "", id));
    // Neither refused attempt may leave a linked row behind.
    EXPECT_EQ(Rows("SELECT GRP_ID FROM EventGroup WHERE GrpLink <> ''").size(), 0u);
}

TEST_P(GWGroupsTest, SaveGroupInsertsUpdatesAndGuardsGlobalTitles) {
    Open(Jo, "*");
    std::string id;
    // An empty group id together with a plain session id inserts a new row owned by the session's
    // owner.
    ASSERT_TRUE(SaveGroup(Jo->SessionID, "GrpTitle=Projects&GrpGlobal=1&", "", id)) << GetLastDBError();
    EXPECT_EQ(Rows("SELECT GRPOWN_ID, GrpTitle, GrpGlobal FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(id)),
              std::vector<std::string>{JoID + "|Projects|1"});
    // Another owner's global group may not take the title; nothing is written.
    TGWSessionRef ann = LogIn("ann@example.com", AnnID);
    std::string other;
    // A title may stand for one global group only, whoever owns it. Ann's save is refused before
    // anything is inserted, so the count below stays at one.
    EXPECT_FALSE(SaveGroup(ann->SessionID, "GrpTitle=Projects&GrpGlobal=1&", "", other));
    EXPECT_EQ(Rows("SELECT GRP_ID FROM EventGroup WHERE GrpTitle = 'Projects'").size(), 1u);
    // The same group keeps its own title.
    std::string same;
    // Giving the id turns the save into an update. The title check has to leave out the row being
    // saved, or no global group could be saved twice.
    EXPECT_TRUE(SaveGroup(Jo->SessionID, "GrpTitle=Projects&GrpGlobal=1&GrpReminderEmail=x%40example.com&", id, same));
    EXPECT_EQ(same, id);
    // Another owner may not change it.
    EXPECT_FALSE(SaveGroup(ann->SessionID, "GrpTitle=Mine&", id, other));
    EXPECT_EQ(ann->LastError, 2);
    EXPECT_EQ(Rows("SELECT GrpTitle, GrpReminderEmail FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(id)),
              std::vector<std::string>{"Projects|x@example.com"});
}

TEST_P(GWGroupsTest, SaveGroupOfTheOpenGroupUpdatesTheEntry) {
    const std::string primary = Open(Jo, "*");
    std::string id;
    // The save goes through the open entry, so besides the row the entry in memory must change
    // too; otherwise the session would work with old settings until the next "*".
    ASSERT_TRUE(SaveGroup(primary, "GrpRemindersDisabled=1&GrpGlobal=1&", "", id));
    EXPECT_EQ(id, Jo->GroupSessions[0].GroupID);
    EXPECT_TRUE(Jo->GroupSessions[0].GroupRemindersDisabled);
    EXPECT_TRUE(Jo->GroupSessions[0].GroupRealGlobal);
    EXPECT_EQ(Rows("SELECT GRPOWN_ID, GrpRemindersDisabled FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(id)),
              std::vector<std::string>{JoID + "|1"});
}

TEST_P(GWGroupsTest, ReminderSettingsOfAGroupReachItsPendingReminders) {
    const std::string primary = Open(Jo, "*");
    const std::string group = Jo->GroupSessions[0].GroupID;
    InitReminderList();
    auto add = [](const std::string& Group) {
        // Ownership passes to the list with Add; the test frees what remains through ClearAndFree.
        auto* r = new TReminderObject;
        r->GRP_ID = Group;
        r->Email = "old@example.com";
        TNamedLockGuard lock(0, "GWGroups_test_1");
        ReminderList()->Add(r);
    };
    auto left = [] {
        std::string s;
        TNamedLockGuard lock(0, "GWGroups_test_2");
        for (int32_t i = 0; i < ReminderList()->Count(); ++i) {
            const auto* r = static_cast<const TReminderObject*>(ReminderList()->GetObject(i));
            s += (r->GRP_ID.empty() ? std::string("?") : std::string(1, r->GRP_ID == "other" ? 'o' : 'g')) + ":" +
                 r->Email + " ";
        }
        return s;
    };
    {
        // The list may hold reminders from elsewhere, so it is emptied before the test adds its
        // own two. The braces end the lock before add takes it again.
        TNamedLockGuard lock(0, "GWGroups_test_3");
        ReminderList()->ClearAndFree();
    }
    add(group);
    add("other");
    std::string id;
    // The new address is written into the waiting reminders of this group as well as the row. The
    // one of "other" keeps its address.
    ASSERT_TRUE(SaveGroup(primary, "GrpReminderEmail=new%40example.com&", "", id));
    EXPECT_EQ(left(), "g:new@example.com o:old@example.com ");
    // Saving the value 0 must not remove any reminders; only 1 does, in the next save.
    ASSERT_TRUE(SaveGroup(primary, "GrpRemindersDisabled=0&", "", id));
    EXPECT_EQ(left(), "g:new@example.com o:old@example.com ");
    ASSERT_TRUE(SaveGroup(primary, "GrpRemindersDisabled=1&", "", id));
    EXPECT_EQ(left(), "o:old@example.com ");
    TNamedLockGuard lock(0, "GWGroups_test_4");
    ReminderList()->ClearAndFree();
}

TEST_P(GWGroupsTest, AnUnsubscribeClosesTheSubscriptionInTheOwnersOtherSessions) {
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    Share(annGroup, "", "jo@example.com", 0x80000060);
    Open(Jo, "*");
    std::string folder;
    ASSERT_TRUE(SubscribeGroup(Jo->SessionID, "ann@example.com\\Calendar", "~ann@example.com", folder));
    TGWSessionRef jo2 = LogIn("jo@example.com", JoID);
    Open(jo2, "*");
    // This session was opened after the subscription was made, so it read it from the table and
    // needed no notice.
    ASSERT_EQ(jo2->GroupSessions.size(), 2u);
    EXPECT_EQ(jo2->GroupSessions[1].GroupLinkFolder, "Calendar");
    // Another session of the owner sees a second folder subscription added...
    TGWSessionRef jo3 = LogIn("jo@example.com", JoID);
    std::string contacts;
    ASSERT_TRUE(SubscribeGroup(Jo->SessionID, "ann@example.com\\Contacts", "~ann@example.com\\Contacts", contacts));
    // Jo's change was left with jo2 as a notice; this lookup carries it out and adds the entry.
    ASSERT_TRUE(FindGWSession(jo2->SessionID, false));
    ASSERT_EQ(jo2->GroupSessions.size(), 3u);
    // ...and only the removed folder's entry closed.
    ASSERT_TRUE(UnsubscribeGroup(Jo->GroupSessions[0].GroupSessionID, "~ann@example.com\\Contacts"));
    ASSERT_TRUE(FindGWSession(jo2->SessionID, false));
    ASSERT_EQ(jo2->GroupSessions.size(), 2u);
    // Both folder entries have the same GroupID, so closing by group alone would have taken
    // Calendar too. The linked folder has to be compared.
    EXPECT_EQ(jo2->GroupSessions[1].GroupLinkFolder, "Calendar");
    EXPECT_TRUE(jo3->GroupSessions.empty());  // nothing open, nothing reached
}

TEST_P(GWGroupsTest, TheSuperUserChangesAGroupWithoutTakingIt) {
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    TGWSessionRef super = LogIn("jo@example.com", JoID);
    super->Super = true;
    std::string id;
    // The session acts for Jo but saves Ann's group by its id. Super passes the ownership check,
    // and GRPOWN_ID must still name Ann afterwards, or the save would move the group to Jo.
    ASSERT_TRUE(SaveGroup(super->SessionID, "GrpReminderEmail=r%40example.com&", annGroup, id));
    EXPECT_EQ(Rows("SELECT GRPOWN_ID, GrpReminderEmail FROM EventGroup WHERE GRP_ID = " + QuoteSQLString(annGroup)),
              std::vector<std::string>{AnnID + "|r@example.com"});
}

TEST_P(GWGroupsTest, GroupListsOfTheOwnerAndSharesNamingTheSession) {
    std::string list;
    ASSERT_TRUE(GetGroupList(Jo->SessionID, "", list));
    EXPECT_NE(list.find(GetOwnGroupID(JoID, {})), std::string::npos);
    EXPECT_EQ(list.find(GetOwnGroupID(AnnID, {})), std::string::npos);

    const std::string annGroup = GetOwnGroupID(AnnID, {});
    const std::string team = AddGroup(AnnID, "Team", false);
    Share(annGroup, "", "jo@example.com", 0x80000060);
    // An entry for someone else, which must not show up in Jo's list.
    Share(annGroup, "Calendar", "max@example.com", 0x80000060);
    Share(team, "", "anyone", 0x80000060);
    ASSERT_TRUE(GetGroupList(Jo->SessionID, "ann@example.com", list));
    TAnsiStringList lines;
    lines.SetText(list);
    // The heading line and two shares: Ann's own group shared to Jo and "Team" shared to anyone.
    // The entry for the other address is left out.
    ASSERT_EQ(lines.Count(), 3);
    EXPECT_NE(lines[0].find("UsrEmail&"), std::string::npos);
    // Values in the list are encoded, so the address is searched for with %40 in place of "@".
    EXPECT_EQ(list.find("max%40example.com"), std::string::npos);
    Jo->Sharing = false;
    EXPECT_FALSE(GetGroupList(Jo->SessionID, "ann@example.com", list));
    EXPECT_EQ(Jo->LastError, 1);
}

TEST_P(GWGroupsTest, TheSuperUserListsForAnotherOwnerOrTakesAnIdentity) {
    const std::string annGroup = GetOwnGroupID(AnnID, {});
    Share(annGroup, "", "jo@example.com", 0x80000060);
    TGWSessionRef super = CreateGWSession();
    super->Super = true;
    super->Sharing = true;
    std::string list;
    // With a plain address the session takes over that owner's id but stays super, so it can go on
    // to another owner.
    ASSERT_TRUE(GetGroupList(super->SessionID, "ann@example.com", list));
    EXPECT_EQ(super->OwnerID, AnnID);
    EXPECT_TRUE(super->Super);
    EXPECT_NE(list.find(annGroup), std::string::npos);
    EXPECT_EQ(list.find("UsrEmail"), std::string::npos);  // the owner's groups, not shares

    // The form "owner:user" lists what the first address shares with the second and gives the
    // session the second one's identity. Super is lost by this, so the call has to come after the
    // plain one.
    ASSERT_TRUE(GetGroupList(super->SessionID, "ann@example.com:jo@example.com", list));
    EXPECT_EQ(super->OwnerID, JoID);
    EXPECT_EQ(super->Email, "jo@example.com");
    EXPECT_FALSE(super->Super);
    TAnsiStringList lines;
    lines.SetText(list);
    // The heading line and the one share to Jo.
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_NE(lines[1].find("jo%40example.com"), std::string::npos);
}

TEST_P(GWGroupsTest, TheSuperUsersListMakesTheOwnGroupOfAnOwnerWithoutOne) {
    Exec("DELETE FROM EventGroup WHERE GRPOWN_ID = " + QuoteSQLString(AnnID));
    // Another owner's global group must not be taken for Ann's own, which has to be made.
    AddGroup(JoID, "Company", /*Global=*/true);
    TGWSessionRef super = CreateGWSession();
    super->Super = true;
    std::string list;
    ASSERT_TRUE(GetGroupList(super->SessionID, "ann@example.com", list));
    // Read after the listing, because the group is made during that call.
    const std::string made = GetOwnGroupID(AnnID, {});
    ASSERT_FALSE(made.empty());
    EXPECT_NE(list.find(made), std::string::npos);
}

// FindGroupByTitle over open entries.
TEST_P(GWGroupsTest, FindGroupByTitleTakesTheLongestTitleAtAFolderBoundary) {
    // The entries are built by hand in memory, so the positions 0 to 5 used in the table below
    // follow the order of the add calls.
    TGWSessionRef s = LogIn("jo@example.com", JoID);
    auto add = [&](const char* Title, const char* LinkFolder, TGroupType Type) {
        TGroupSession& g = s->GroupSessions.emplace_back();
        g.GroupTitle = Title;
        g.GroupLinkFolder = LinkFolder;
        g.GroupType = Type;
    };
    add("", "", gtPrimary);
    add("~ann@example.com", "", gtGroup);
    add("~ann@example.com\\Sub", "", gtGroup);
    add("~ann@example.com", "Calendar", gtGroup);
    add("Rooms", "", gtResource);
    add("Folder", "", gtFolder);
    struct TCase {
        const char* Path;
        bool Exact;
        bool ByLink;
        const char* Link;
        int32_t Index;
        const char* Rest;
    } cases[] = {
        {"~ann@example.com\\Calendar", false, false, "", 1, "Calendar"},
        {"~ann@example.com\\Sub\\X", false, false, "", 2, "X"},
        {"~ann@example.com", true, false, "", 1, ""},
        {"~ann@example.com\\Calendar", true, false, "", -1, ""},
        {"~ann@example.com", true, true, "Calendar", 3, ""},
        {"~ann@example.com", true, true, "", 1, ""},
        {"~ann@example.com.au\\Calendar", false, false, "", -1, ""},
        {"Rooms\\Room 1", false, false, "", 4, "Room 1"},
        {"Folder\\x", false, false, "", -1, ""},
        {"", false, false, "", -1, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        // The path is passed in and out: on a match it is cut down to the part behind the title.
        // After a miss its content is not checked.
        std::string path = c.Path;
        EXPECT_EQ(FindGroupByTitle(*s, path, c.Exact, c.ByLink, c.Link), c.Index);
        if (c.Index >= 0) {
            EXPECT_EQ(path, c.Rest);
        }
    }
    const std::vector<TGroupPathMatch> m = ListGroupsForPath(*s, "~ann@example.com\\Calendar");
    ASSERT_EQ(m.size(), 1u);
    // Here the folder in the path is matched with the linked folder and gives entry 3, while
    // FindGroupByTitle gave entry 1 for the same path.
    EXPECT_EQ(m[0].Index, 3);
    std::string rest;
    EXPECT_TRUE(SplitOwnerPath("~a@b", rest));
    EXPECT_EQ(rest, "a@b");
    EXPECT_FALSE(SplitOwnerPath("a@b", rest));
}

// Which other sessions a group change reaches and what they are left.
TEST_P(GWGroupsTest, NotifyGroupSessionsQueuesTheKindsAction) {
    const std::string primary = Open(Jo, "*");
    const std::string group = Jo->GroupSessions[0].GroupID;
    TGWSessionRef jo2 = LogIn("jo@example.com", JoID);
    Open(jo2, "*");
    TGWSessionRef ann = LogIn("ann@example.com", AnnID);
    Open(ann, "*");
    TGWSessionRef viewer = LogIn("max@example.com", "");
    // The viewer has no owner id but holds the group as an entry. This separates sessions reached
    // through an open entry from those reached as the owner's, like jo2.
    viewer->GroupSessions.push_back(Jo->GroupSessions[0]);
    viewer->GroupSessions[0].GroupType = gtGroup;
    struct TCase {
        int32_t Kind;
        bool Flag;
        const char* Address;
        // Actions and counter steps of jo2, ann and viewer.
        int32_t Jo2Actions, AnnActions, ViewerActions;
        // Expected value of FolderRefresh, which is set to 0 before each notice.
        uint32_t Jo2Refresh, AnnRefresh, ViewerRefresh;
    } cases[] = {
        {GroupNoticeRefresh, false, "", 0, 0, 0, 1, 0, 1},
        {GroupNoticeSubscribe, false, "", 1, 0, 0, 1, 0, 1},
        {GroupNoticeUnsubscribe, false, "", 1, 0, 0, 1, 0, 1},
        {GroupNoticeLogout, false, "max@example.com", 0, 0, 1, 0, 0, 1},
        {GroupNoticeLogout, true, "anyone", 1, 1, 1, 1, 1, 1},
        {GroupNoticeTags, false, "", 1, 0, 1, 1, 0, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Kind);
        // The same four sessions serve all cases, so queued notices and counters of the case
        // before must be cleared.
        for (TGWSessionObject* t : {Jo.Get(), jo2.Get(), ann.Get(), viewer.Get()}) {
            t->DeferredActions.clear();
            t->FolderRefresh = 0;
        }
        NotifyGroupSessions(*Jo, group, c.Kind, c.Flag, c.Address, "");
        EXPECT_TRUE(Jo->DeferredActions.empty());
        // Each other session holds one notice, weighed by its own thread.
        auto actionsLeft = [&](TGWSessionObject& t) {
            // Ann holds no entry of the group and still has a notice queued; whether it concerns a
            // session is decided only when it is taken. The -1 marks a wrong queue and equals no
            // expected value.
            if (t.DeferredActions.size() != 1u || t.DeferredActions[0].Type_ != datGroupNotice) return -1;
            TDeferredAction action;
            return TakeGroupNotice(t, t.DeferredActions[0], action) ? 1 : 0;
        };
        EXPECT_EQ(actionsLeft(*jo2), c.Jo2Actions);
        EXPECT_EQ(actionsLeft(*ann), c.AnnActions);
        EXPECT_EQ(actionsLeft(*viewer), c.ViewerActions);
        // Compared after the notices were taken, so a step made while queuing or while taking
        // counts alike.
        EXPECT_EQ(jo2->FolderRefresh, c.Jo2Refresh);
        EXPECT_EQ(ann->FolderRefresh, c.AnnRefresh);
        EXPECT_EQ(viewer->FolderRefresh, c.ViewerRefresh);
    }
    (void)primary;
}

TEST_P(GWGroupsTest, ADeferredSubscribeOpensTheNewSubscriptionInTheOwnersOtherSessions) {
    Open(Jo, "*");
    TGWSessionRef jo2 = LogIn("jo@example.com", JoID);
    Open(jo2, "*");
    const std::string keptID = jo2->GroupSessions[0].GroupSessionID;
    std::string sub;
    ASSERT_TRUE(SubscribeGroup(Jo->SessionID, "ann@example.com", "", sub));
    // Carries out the notice queued by the subscribe; the entries are then read through jo2, which
    // is the same session.
    TGWSessionRef again = FindGWSession(jo2->SessionID, false);
    ASSERT_TRUE(again);
    ASSERT_EQ(jo2->GroupSessions.size(), 2u);
    // The new subscription is added to the open entries without a rebuild, so ids a client already
    // holds remain valid.
    EXPECT_EQ(jo2->GroupSessions[0].GroupSessionID, keptID);
    EXPECT_EQ(jo2->GroupSessions[1].GroupOriginalID, sub);
}

// SQL written out in the tests has to be accepted by both databases.
INSTANTIATE_TEST_SUITE_P(Databases, GWGroupsTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
