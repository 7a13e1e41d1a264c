/*
 * Exercises the groupware folder calls (opening, describing, adding, deleting, virtual folders and
 * item routing) against a database, once per backend. A test seeds owners, folders and rights,
 * logs in to get a session, and then passes the id of one of its group sessions to the call under
 * test. The outcome is read from the entry the call adds to GroupSessions, from LastError, or
 * straight from the tables. Entry 0 is the logged-in user's own group, and groups shared by others
 * must first be opened as further entries before their title can lead a path. Seeding goes around
 * the session, so a test can also change a row after login and check who notices.
 */
#include "groupware/GWFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GWFolderFixture.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTransactions.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

class GWFoldersTest : public testing::GWFolderFixture {
protected:
    // OpenFolder from the entry at Index of S; the answer.
    static std::string Open(TGWSessionObject& S, const std::string& Path, int32_t Index = 0, bool Owner = false) {
        // Starts with a value that no call hands back, so a test expecting "" also proves that a
        // failed OpenFolder clears the id instead of leaving it alone.
        std::string id = "unset";
        OpenFolder(S.GroupSessions[static_cast<size_t>(Index)].GroupSessionID, Path, Owner, id);
        return id;
    }
    // The pointer leads into GroupSessions itself, so the tests look an entry up again after
    // opening anything more. An unknown id gives nullptr, which the ASSERT_NE checks turn into a
    // clean stop.
    static const TGroupSession* Entry(TGWSessionObject& S, const std::string& Id) {
        int32_t i = -1;
        return S.FindGroup(Id, i) ? &S.GroupSessions[static_cast<size_t>(i)] : nullptr;
    }
    // Gives one "name|type" string per folder, such as "Work|C", sorted by name so that whole
    // lists can be compared. GroupID goes into the SQL unescaped, so pass only ids taken from the
    // session or the fixture.
    static std::vector<std::string> Folders(const std::string& GroupID) {
        return Rows("SELECT FDR_ID, FdrType FROM Folders WHERE FDRGRP_ID = '" + GroupID + "' ORDER BY FDR_ID");
    }
};

// ---- Opening ----------------------------------------------------------------------------------

TEST_P(GWFoldersTest, AFolderOfThePrimaryGroupOpensAsANewEntryEachTime) {
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    const std::string a = Open(*s, "Calendar");
    const std::string b = Open(*s, "Calendar");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    const TGroupSession* e = Entry(*s, a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GroupType, gtFolder);
    EXPECT_EQ(e->GroupFolder, "Calendar");
    // GroupFolderMaster is the index in GroupSessions of the group entry the folder was reached
    // through: 0 for the own group here, 1 for a shared group opened after it.
    EXPECT_EQ(e->GroupFolderMaster, 0);
    EXPECT_EQ(e->GroupID, s->GroupSessions[0].GroupID);
    EXPECT_EQ(e->FolderType, "E");
    EXPECT_TRUE(e->FolderDefault);
    EXPECT_TRUE(e->Rights.Owner);
    // An entry id is the session id, a dash and a further part, which is how calls given only a
    // group session id can find the session. The check cuts at the first dash, so it also needs a
    // session id without one.
    EXPECT_EQ(a.substr(0, a.find('-')), s->SessionID);

    // Nothing opens: a missing folder, an empty path, a typed name without its
    // type, and an unknown group session (whose id is not handed back).
    const size_t count = s->GroupSessions.size();
    // "calendar" differs from an existing folder only in case, so it pins an exact-case match on
    // both backends. "@@ALL@@#" has the separator but no type letter after it.
    for (const char* path : {"No Such Folder", "", "@@DEFAULT@@", "@@ALL@@#", "calendar"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Open(*s, path), "");
    }
    // A refused open must leave no entry behind in the session.
    EXPECT_EQ(s->GroupSessions.size(), count);
    std::string id = "unset";
    EXPECT_FALSE(OpenFolder(s->SessionID + "-0000", "Calendar", false, id));
    EXPECT_EQ(id, "");
}

TEST_P(GWFoldersTest, SpecialNamesAndSetsOpenVirtualFolders) {
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    const std::string group = s->GroupSessions[0].GroupID;

    // Folder names in a set are separated by line ends, and both "\n" and "\r\n" count. The
    // closing line end adds no empty third member.
    const std::string set = Open(*s, "Contacts\nCalendar\r\n");
    const TGroupSession* v = Entry(*s, set);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->VirtualFolder);
    EXPECT_FALSE(v->VirtualGALFolder);
    ASSERT_EQ(v->Folders.size(), 2u);
    // Members keep the order of the request, not the alphabetical one, which would put Calendar
    // first.
    EXPECT_EQ(v->Folders[0].GroupFolder, "Contacts");
    EXPECT_EQ(v->Folders[1].GroupFolder, "Calendar");
    EXPECT_EQ(v->Folders[0].GroupID, group);
    // Members are opened as entries of their own in the same session, and the virtual entry refers
    // to them by GroupSessionID.
    EXPECT_NE(Entry(*s, v->Folders[1].GroupSessionID), nullptr);
    // The virtual entry drops Admin and Owner even though its members all belong to the user's own
    // group, where a plain folder does carry Owner. Write stays.
    EXPECT_FALSE(v->Rights.Admin);
    EXPECT_FALSE(v->Rights.Owner);
    EXPECT_TRUE(v->Rights.Write);

    const std::string def = Open(*s, "@@DEFAULT@@#C");
    v = Entry(*s, def);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->Folders.size(), 1u);
    EXPECT_EQ(v->Folders[0].GroupFolder, "Contacts");
    EXPECT_EQ(v->GroupInitFolder, "@@DEFAULT@@#C");

    // The row is written after login and still turns up in the next open, so the members are not
    // fixed when the session starts.
    AddFolderRow(group, "Work", "C");
    v = Entry(*s, Open(*s, "@@PERSONAL@@#C"));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->Folders.size(), 2u);
    EXPECT_EQ(v->Folders[0].GroupFolder, "Contacts");
    EXPECT_EQ(v->Folders[1].GroupFolder, "Work");

    // The trash is asked for by a special name, yet the result is an ordinary entry: its
    // GroupFolder is the lower-case name under which deleted items are stored, and VirtualFolder
    // stays false.
    const TGroupSession* trash = Entry(*s, Open(*s, "@@TRASH@@"));
    ASSERT_NE(trash, nullptr);
    EXPECT_EQ(trash->GroupFolder, "@@trash@@");
    EXPECT_EQ(trash->FolderType, "U");
    EXPECT_FALSE(trash->VirtualFolder);
}

// "@@ALL@@" takes every folder of the type in the folder list, the shared
// ones too; "@@PERSONAL@@" only the primary group's.
TEST_P(GWFoldersTest, AllFoldersOfATypeOpenAsOneVirtualFolder) {
    const std::string ann = MakeOwner("ann@example.com");
    // Only Contacts is granted. Ann has a Journal too, but without a right it must not show up in
    // the "@@ALL@@#J" case below, which expects Jo's alone.
    AddRight(OwnGroup(ann), "Contacts", "jo@example.com", 0);
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    const std::string group = s->GroupSessions[0].GroupID;
    AddFolderRow(group, "Work", "C");
    OpenShared(*s, ann, "Ann Smith", 0);
    struct TCase {
        const char* Path;
        std::vector<std::string> Members;  // folder "|" owner's group ("jo" or "ann")
    } cases[] = {
        {"@@ALL@@#C", {"Contacts|jo", "Work|jo", "Contacts|ann"}},
        {"@@PERSONAL@@#C", {"Contacts|jo", "Work|jo"}},
        {"@@ALL@@#J", {"Journal|jo"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        const std::string id = Open(*s, c.Path);
        const TGroupSession* v = Entry(*s, id);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->VirtualFolder);
        EXPECT_EQ(v->GroupInitFolder, c.Path);
        std::vector<std::string> members;
        // Turns a member into text like "Work|jo". A folder from any unexpected group becomes "?"
        // and so fails the comparison.
        for (const TVirtualFolder& f : v->Folders)
            members.push_back(f.GroupFolder + "|" + (f.GroupID == group ? "jo" : f.GroupID == OwnGroup(ann) ? "ann" : "?"));
        // Both sides are sorted because the order of members is not part of what this test checks.
        std::sort(members.begin(), members.end());
        std::vector<std::string> expected = c.Members;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(members, expected);
    }
    EXPECT_EQ(Open(*s, "@@ALL@@"), "") << "no type letter";
    EXPECT_EQ(Open(*s, "@@ALL@@#X"), "") << "no folder of the type";
}

TEST_P(GWFoldersTest, SpecialNamesAreToldFromPlainPaths) {
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    // Plain is the expected answer with the Resources flag off, the last field with it on.
    // "Resources" changes sides with the flag, while "ResourcesX" does not, so the whole first
    // path part has to match. Case matters as well: "@@TRASH@@" is special, but "@@trash@@", the
    // stored folder name, is a plain path.
    struct TCase {
        const char* Path;
        bool Plain;
        bool Resources;  // with the session's Resources flag
    } cases[] = {
        {"@@GAL@@", false, false},         {"@@DEFAULT@@#C", false, false},   {"@@TRASH@@", false, false},
        {"@@trash@@", true, true},         {"@@mycard@@", true, true},        {"@@resources@@Room\\Calendar", true, true},
        {"Resources", true, false},        {"Resources\\Calendar", true, false}, {"ResourcesX", true, true},
        {"Calendar", true, true},          {"@", true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        s->Resources = false;
        // The table says "plain" and the function says "virtual", hence the negation. For
        // "Resources\\Calendar" this expects false here and true once the flag is set.
        EXPECT_EQ(IsVirtualFolderPath(*s, c.Path), !c.Plain);
        s->Resources = true;
        EXPECT_EQ(IsVirtualFolderPath(*s, c.Path), !c.Resources);
    }
}

TEST_P(GWFoldersTest, GlobalGroupsAddressListsAndResourcesOpenAsVirtualFolders) {
    // The 1 creates the owner without the default folders, so Club is Ann's only contacts folder
    // and "@@PUBLIC@@#C" must give exactly one member.
    const std::string ann = MakeOwner("ann@example.com", 1);
    const std::string annGroup = OwnGroup(ann);
    AddFolderRow(annGroup, "Club", "C");
    // A right with an empty folder name covers the whole group, and "anyone" stands for all users.
    AddRight(annGroup, "", "anyone", 0);
    const std::string room = MakeOwner("room@example.com");
    AddRight(OwnGroup(room), "", "anyone", 0);

    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    OpenShared(*s, ann, "Ann", 0, /*Global=*/true);
    // Folder names repeat from group to group, and the room's group has a Contacts too, so the
    // update must name the group as well as the folder.
    Exec("UPDATE Folders SET FdrGAL = 1 WHERE FDR_ID = 'Contacts' AND FDRGRP_ID = '" + s->GroupSessions[0].GroupID + "'");

    const TGroupSession* v = Entry(*s, Open(*s, "@@PUBLIC@@#C"));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->Folders.size(), 1u);
    EXPECT_EQ(v->Folders[0].GroupID, annGroup);
    EXPECT_EQ(v->Folders[0].GroupFolder, "Club");
    EXPECT_FALSE(v->Rights.Write);

    const std::string gal = Open(*s, "@@GAL@@");
    v = Entry(*s, gal);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->VirtualGALFolder);
    ASSERT_EQ(v->Folders.size(), 1u);
    EXPECT_EQ(v->Folders[0].GroupFolder, "Contacts");
    EXPECT_FALSE(v->Rights.Write) << "the address list is read-only, even of the own group";
    EXPECT_TRUE(v->Rights.FolderRead);
    // This differs from a plain folder, where a second open gives a new id.
    EXPECT_EQ(Open(*s, "@@GAL@@"), gal) << "an open address list is reused";

    // Resource groups: none open, then one.
    s->Resources = true;
    // With the flag on, "Resources" is a special name, but with no resource group among the
    // entries it has no members, and a virtual folder without members does not open.
    EXPECT_EQ(Open(*s, "Resources"), "");
    TGroupRights read;
    SetGroupRights(read, 0, false);
    // The resource entry is built by hand: a group session with read rights, then the type and the
    // "@@resources@@" title that mark it as a resource. The title has to be in place before the
    // "Resources" paths below are opened.
    const int32_t r = AddGroupSession(*s, OwnGroup(room), room, read);
    s->GroupSessions[static_cast<size_t>(r)].GroupType = gtResource;
    s->GroupSessions[static_cast<size_t>(r)].GroupTitle = "@@resources@@Room";
    // "Resources" alone gathers the Contacts folder of the resource group, whereas
    // "Resources\\Calendar" below opens the room's Calendar as a normal entry.
    v = Entry(*s, Open(*s, "Resources"));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->Folders.size(), 1u);
    EXPECT_EQ(v->Folders[0].GroupID, OwnGroup(room));
    EXPECT_EQ(v->Folders[0].GroupFolder, "Contacts");
    EXPECT_FALSE(v->Rights.Write);
    const TGroupSession* cal = Entry(*s, Open(*s, "Resources\\Calendar"));
    ASSERT_NE(cal, nullptr);
    EXPECT_FALSE(cal->VirtualFolder);
    EXPECT_EQ(cal->GroupID, OwnGroup(room));
    EXPECT_EQ(cal->GroupFolder, "Calendar");
    EXPECT_EQ(Open(*s, "Resources\\Nothing"), "");
}

TEST_P(GWFoldersTest, FoldersOfSharedGroupsNeedAnAccessEntryGivingRead) {
    const std::string ann = MakeOwner("ann@example.com");
    const std::string annGroup = OwnGroup(ann);
    AddFolderRow(annGroup, "Shared", "C");
    // No right is added for this subfolder. It opens below only because the right on its parent
    // "Shared" carries down to it.
    AddFolderRow(annGroup, "Shared\\Sub", "C");
    AddFolderRow(annGroup, "Lookup", "C");
    AddRight(annGroup, "Shared", "jo@example.com", 0);
    AddRight(annGroup, "Lookup", "anyone", 0x80000020);  // FolderLookup only

    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    OpenShared(*s, ann, "Ann", 0);
    const std::string sub = Open(*s, "Ann\\Shared\\Sub");
    const TGroupSession* e = Entry(*s, sub);
    ASSERT_NE(e, nullptr);
    // The leading "Ann" is the title of the shared group's entry. It selects the group and is then
    // stripped, leaving the path as stored in that group.
    EXPECT_EQ(e->GroupFolder, "Shared\\Sub");
    EXPECT_EQ(e->GroupFolderMaster, 1);
    EXPECT_TRUE(e->Rights.FolderRead);
    EXPECT_FALSE(e->Rights.Owner);
    EXPECT_FALSE(e->FolderDefault);

    const size_t count = s->GroupSessions.size();
    // LastError tells the refusals apart: 2 where no right covers the folder, 3 where a right
    // exists but does not give read, and 4 where the path names the shared group without a folder.
    struct TCase {
        const char* Path;
        int32_t LastError;
    } cases[] = {{"Ann\\Calendar", 2}, {"Ann\\Lookup", 3}, {"Ann", 4}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(Open(*s, c.Path), "");
        EXPECT_EQ(s->LastError, c.LastError);
        EXPECT_EQ(s->GroupSessions.size(), count) << "a refused entry is closed again";
    }
}

TEST_P(GWFoldersTest, AnOwnerPathOpensTheOwnersGroupOnlyWhenAsked) {
    const std::string ann = MakeOwner("ann@example.com");
    AddRight(OwnGroup(ann), "Calendar", "jo@example.com", 0);
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    EXPECT_EQ(Open(*s, "~ann@example.com\\Calendar"), "") << "the group is not open";
    // Owner=true makes the call open Ann's group on the way. That adds a second entry titled with
    // the "~" name, to which the folder's GroupFolderMaster points.
    const std::string cal = Open(*s, "~ann@example.com\\Calendar", 0, /*Owner=*/true);
    const TGroupSession* e = Entry(*s, cal);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GroupFolder, "Calendar");
    EXPECT_EQ(e->GroupID, OwnGroup(ann));
    EXPECT_EQ(s->GroupSessions[static_cast<size_t>(e->GroupFolderMaster)].GroupTitle, "~ann@example.com");
    // Open now: found without being asked; the owner's group alone answers "1".
    EXPECT_FALSE(Open(*s, "~ann@example.com\\Calendar").empty());
    EXPECT_EQ(Open(*s, "~ann@example.com", 0, true), "1");
    EXPECT_EQ(Open(*s, "~ann@example.com"), "");
    // An owner who does not exist gives the empty answer even when opening is asked for.
    EXPECT_EQ(Open(*s, "~nobody@example.com\\Calendar", 0, true), "");
}

TEST_P(GWFoldersTest, GetGroupFolderInfoDescribesTheEntry) {
    const std::string ann = MakeOwner("ann@example.com");
    AddRight(OwnGroup(ann), "Contacts", "jo@example.com", 0);
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    OpenShared(*s, ann, "Ann Smith", 0);

    const std::string own = Open(*s, "Calendar");
    // The creation time differs from run to run, so it is read back from the table and put into
    // the expected text.
    const std::string created = Rows("SELECT Fdr_Created FROM Folders WHERE FDRGRP_ID = '" +
                                     s->GroupSessions[0].GroupID + "' AND FDR_ID = 'Calendar'")[0];
    // The answer is a header line of field names and one row, with "&" after each field and CRLF
    // after each line. Values are URL-encoded, so the "@" of the address comes out as "%40".
    EXPECT_EQ(GetGroupFolderInfo(own, false),
              "FDR_ID&FDR_PARENT&Fdr_Created&Fdr_Default&FdrType&FdrParam&FdrShared&FdrOwner&\r\n"
              "Calendar&&" + created + "&1&E&&0&jo%40example.com&\r\n");

    const std::string shared = Open(*s, "Ann Smith\\Contacts");
    ASSERT_FALSE(shared.empty());
    // For a shared folder both names are given as the user sees them, prefixed with the group's
    // title: "Contacts" becomes "Ann Smith\\Contacts" with the parent "Ann Smith". Contacts is a
    // default folder for its owner, but here Fdr_Default is 0.
    EXPECT_EQ(Fields(GetGroupFolderInfo(shared, false), {"FDR_ID", "FDR_PARENT", "Fdr_Default", "FdrShared", "FdrOwner"}),
              std::vector<std::string>{"Ann Smith\\Contacts|Ann Smith|0|2|ann@example.com"});
    // A changed row is seen only when asked to reread.
    Exec("UPDATE Folders SET FdrParam = 'a=1' WHERE FDR_ID = 'Calendar'");
    EXPECT_EQ(Fields(GetGroupFolderInfo(own, false), {"FdrParam"})[0], "");
    EXPECT_EQ(Fields(GetGroupFolderInfo(own, true), {"FdrParam"})[0], "a=1");
    EXPECT_EQ(GetGroupFolderInfo(s->SessionID + "-nothing", false), "");
}

// A folder of another owner's group is shared: 1 through a global group, 2
// otherwise.
TEST_P(GWFoldersTest, FdrSharedTellsAGlobalGroupsFolderFromAnotherOwnersOne) {
    const std::string ann = MakeOwner("ann@example.com");
    AddRight(OwnGroup(ann), "Contacts", "jo@example.com", 0);
    struct TCase {
        bool Global;
        const char* Shared;
    } cases[] = {{false, "2"}, {true, "1"}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Global);
        // A global group is shared with everyone.
        if (c.Global) AddRight(OwnGroup(ann), "", "anyone", 0);
        // A new login per case gives a session without the group entry of the case before.
        TGWSessionRef s = Login("jo@example.com");
        ASSERT_TRUE(s);
        OpenShared(*s, ann, "Ann Smith", 0, c.Global);
        const std::string id = Open(*s, "Ann Smith\\Contacts");
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(Fields(GetGroupFolderInfo(id, false), {"FDR_ID", "FdrShared", "FdrOwner"}),
                  std::vector<std::string>{std::string("Ann Smith\\Contacts|") + c.Shared + "|ann@example.com"});
        EXPECT_EQ(Fields(GetGroupFolderInfo(Open(*s, "Contacts"), false), {"FdrShared"}),
                  std::vector<std::string>{"0"});
    }
}

// Folder changes are announced to the listeners under the folder owner's
// address and reach the other sessions that have the group open.
struct TFolderNotices {
    // Static because Send has no object to store into. The list therefore outlives a test and has
    // to be cleared before each use.
    static inline std::vector<std::string> Sent;
    static void Send(TServiceType ST, std::string_view Account, TNotificationAction NA, TNotificationType NT,
                     std::string_view Params) {
        // Flattens a notice to service, account, action, type and parameters, so a single string
        // comparison covers all of them.
        Sent.push_back(std::to_string(static_cast<int32_t>(ST)) + "|" + std::string(Account) + "|" +
                       std::to_string(static_cast<int32_t>(NA)) + "|" + std::to_string(static_cast<int32_t>(NT)) +
                       "|" + std::string(Params));
    }
};

TEST_P(GWFoldersTest, AddingAndDeletingAFolderSendTheFolderNotices) {
    MailSettings().GroupwareNotifications = 1;
    TFolderNotices::Sent.clear();
    TGroupwareFollowUpHooks hooks;
    hooks.SendNotice = TFolderNotices::Send;
    SetGroupwareFollowUpHooks(hooks);
    const std::string ann = MakeOwner("ann@example.com");
    // Right 2 on "Team" is what later lets Jo add and delete "Team\\Sub" in Ann's group.
    AddRight(OwnGroup(ann), "Team", "jo@example.com", 2);
    AddFolderRow(OwnGroup(ann), "Team", "C");
    TGWSessionRef s = Login("jo@example.com");
    TGWSessionRef other = Login("jo@example.com");   // the same group open elsewhere
    TGWSessionRef stranger = Login("max@example.com");
    TGWSessionRef annSession = Login("ann@example.com");
    ASSERT_TRUE(s && other && stranger && annSession);
    OpenShared(*s, ann, "Ann", 0);
    const std::string id = s->GroupSessions[0].GroupSessionID;
    // Notices are recorded with the numeric enum values. The table below writes ADD and DEL
    // instead, and the loop swaps in these texts.
    const std::string add = std::to_string(static_cast<int32_t>(naAdd)) + "|" + std::to_string(static_cast<int32_t>(ntFolder));
    const std::string del = std::to_string(static_cast<int32_t>(naDelete)) + "|" + std::to_string(static_cast<int32_t>(ntFolder));
    // The cases run in order and build on each other: the second "Work" is refused because the
    // first one made it, and each delete removes what an earlier add created. Reached is the one
    // other session that must count the change. For Ann's folders that is her own session, not
    // Jo's second one, which does not have her group open.
    struct TCase {
        const char* Name;
        bool Add;
        const char* Path;
        bool Result;
        const char* Notice;  // empty: none
        TGWSessionObject* Reached;
    } cases[] = {
        {"own folder added", true, "Work", true, "4|jo@example.com|ADD|Work;C", other.Get()},
        {"existing folder", true, "Work", false, "", nullptr},
        {"own folder deleted", false, "Work", true, "4|jo@example.com|DEL|Work", other.Get()},
        {"folder of a shared group added", true, "Ann\\Team\\Sub", true, "4|ann@example.com|ADD|Team\\Sub;C",
         annSession.Get()},
        {"folder of a shared group deleted", false, "Ann\\Team\\Sub", true, "4|ann@example.com|DEL|Team\\Sub",
         annSession.Get()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFolderNotices::Sent.clear();
        for (TGWSessionObject* t : {s.Get(), other.Get(), stranger.Get(), annSession.Get()}) t->FolderRefresh = 0;
        // The call gets the id of Jo's own group in all cases. A path starting with "Ann" is what
        // redirects it to the shared group.
        EXPECT_EQ(c.Add ? AddFolder(id, c.Path, "C", "") : DeleteGroupFolder(id, c.Path, FolderDeleteNoTrash),
                  c.Result);
        std::string notice = c.Notice;
        if (!notice.empty()) {
            const size_t at = notice.find(c.Add ? "ADD" : "DEL");
            notice.replace(at, 3, c.Add ? add : del);
        }
        EXPECT_EQ(TFolderNotices::Sent, notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{notice});
        // The other sessions count the change at their next call.
        for (TGWSessionObject* t : {other.Get(), stranger.Get(), annSession.Get()})
            ASSERT_TRUE(FindGWSession(t->SessionID, false));
        // The acting session counts its own change during the call itself, without the lookup the
        // others need, and a refused call counts nothing.
        EXPECT_EQ(s->FolderRefresh, c.Result ? 1u : 0u);
        for (TGWSessionObject* t : {other.Get(), stranger.Get(), annSession.Get()})
            EXPECT_EQ(t->FolderRefresh, t == c.Reached ? 1u : 0u) << t->Email;
    }
}

// ---- Adding and deleting ----------------------------------------------------------------------

TEST_P(GWFoldersTest, AddFolderWritesOneNewFolderUnderAnExistingParent) {
    // The flag leaves out the default folders, so the folder list at the end holds only what the
    // cases wrote.
    TGWSessionRef s = Login("jo@example.com", /*OwnerFlags=*/1);
    ASSERT_TRUE(s);
    const std::string id = s->GroupSessions[0].GroupSessionID;
    const std::string group = s->GroupSessions[0].GroupID;
    // Order matters: "Old Friends" must exist before the repeat and before its children are tried.
    struct TCase {
        const char* Path;
        const char* Type;
        bool Expected;
    } cases[] = {
        {"Old Friends", "C", true},
        {"Old Friends", "C", false},          // exists, nothing new to write
        {"Missing\\Child", "C", false},       // no parent
        {"Old Friends\\School", "C", true},
        {"Untyped", "", false},               // a new folder needs a type
        {"Resources", "C", false},            // the resource groups' name
        {"Old Friends\\COM1", "C", false},    // a reserved device name
        {"", "C", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(AddFolder(id, c.Path, c.Type, ""), c.Expected);
    }
    EXPECT_EQ(Folders(group), (std::vector<std::string>{"Old Friends|C", "Old Friends\\School|C"}));
    // The name contains a backslash, which MariaDB reads as an escape in a string literal and
    // SQLite does not, so it must go through QuoteSQLString. FDR_PARENT holds the path of the
    // parent.
    EXPECT_EQ(Rows("SELECT FDR_PARENT FROM Folders WHERE FDR_ID = " + QuoteSQLString("Old Friends\\School")),
              std::vector<std::string>{"Old Friends"});
    EXPECT_FALSE(Open(*s, "Old Friends\\School").empty());
    EXPECT_FALSE(AddFolder(s->SessionID + "-none", "Other", "C", ""));
}

TEST_P(GWFoldersTest, FoldersOfSharedGroupsAreAddedAndDeletedOnlyWithFolderRights) {
    const std::string ann = MakeOwner("ann@example.com", 1);
    const std::string annGroup = OwnGroup(ann);
    AddFolderRow(annGroup, "Team", "C");
    AddFolderRow(annGroup, "Read", "C");
    AddRight(annGroup, "Team", "jo@example.com", 2);  // full but owner
    AddRight(annGroup, "Read", "jo@example.com", 0);

    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    OpenShared(*s, ann, "Ann", 0);
    const std::string id = s->GroupSessions[0].GroupSessionID;
    // A new folder has no right of its own yet, so the right on its parent decides: 2 on "Team"
    // allows the add, 0 on "Read" refuses it with LastError 3.
    EXPECT_TRUE(AddFolder(id, "Ann\\Team\\Sub", "C", ""));
    EXPECT_FALSE(AddFolder(id, "Ann\\Read\\Sub", "C", ""));
    EXPECT_EQ(s->LastError, 3);
    EXPECT_EQ(Folders(annGroup), (std::vector<std::string>{"Read|C", "Team|C", "Team\\Sub|C"}));

    EXPECT_FALSE(DeleteGroupFolder(id, "Ann\\Read", FolderDeleteNoTrash));
    EXPECT_EQ(s->LastError, 3);
    // Deleting "Team" also takes "Team\\Sub" and the access rights stored for the folder. Only the
    // rows of "Read" are left.
    EXPECT_TRUE(DeleteGroupFolder(id, "Ann\\Team", FolderDeleteNoTrash));
    EXPECT_EQ(Folders(annGroup), std::vector<std::string>{"Read|C"});
    EXPECT_EQ(Rows("SELECT FRTFDR_ID FROM FolderRights WHERE FRTGRP_ID = '" + annGroup + "'"),
              std::vector<std::string>{"Read"});
}

TEST_P(GWFoldersTest, AnOwnerPathToAnExistingFolderSubscribesAndItsDeleteUnsubscribes) {
    const std::string ann = MakeOwner("ann@example.com");
    AddRight(OwnGroup(ann), "Calendar", "jo@example.com", 0);
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    const std::string id = s->GroupSessions[0].GroupSessionID;
    // A subscription is a row in EventGroup that belongs to the subscriber, with the other group's
    // id in GrpLink and the folder in GrpLinkFolder. The user's ordinary groups have an empty
    // GrpLink and are filtered out.
    const std::string links = "SELECT GrpLink, GrpLinkFolder FROM EventGroup WHERE GRPOWN_ID = '" + s->OwnerID +
                              "' AND GrpLink <> ''";
    EXPECT_FALSE(AddFolder(id, "~ann@example.com\\Missing\\Child", "E", "")) << "no such folder, no parent";
    EXPECT_TRUE(Rows(links).empty());
    // Adding an existing folder succeeds here, unlike in the own group, because the call writes a
    // link and no folder. Read access is enough for it.
    EXPECT_TRUE(AddFolder(id, "~ann@example.com\\Calendar", "E", ""));
    EXPECT_EQ(Rows(links), std::vector<std::string>{OwnGroup(ann) + "|Calendar"});
    EXPECT_EQ(Folders(OwnGroup(ann)).size(), 6u) << "nothing written in the other owner's group";

    // Jo has only read access, so a real delete would be refused. The call succeeds because it
    // removes just Jo's link.
    EXPECT_TRUE(DeleteGroupFolder(id, "~ann@example.com\\Calendar", 0));
    EXPECT_TRUE(Rows(links).empty());
    EXPECT_EQ(Folders(OwnGroup(ann)).size(), 6u) << "the folder itself stays";
}

TEST_P(GWFoldersTest, DeleteGroupFolderRemovesTheTreeButNotTheMappedRootOfAFilesFolder) {
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    const std::string id = s->GroupSessions[0].GroupSessionID;
    const std::string group = s->GroupSessions[0].GroupID;
    ASSERT_TRUE(AddFolder(id, "Work", "C", ""));
    ASSERT_TRUE(AddFolder(id, "Work\\A", "C", ""));
    ASSERT_TRUE(AddFolder(id, "Work\\A\\B", "C", ""));
    AddFolderRow(group, "Disk", "F");
    // A files folder whose parameters carry a path is mapped to a directory, and that is what
    // makes the delete below fail.
    Exec("UPDATE Folders SET FdrParam = 'path=%2Fsrv%2Fdisk&sync=1' WHERE FDR_ID = 'Disk'");

    EXPECT_TRUE(DeleteGroupFolder(id, "Work", FolderDeleteNoTrash));
    EXPECT_FALSE(DeleteGroupFolder(id, "Disk", FolderDeleteNoTrash));
    // An empty path must be refused rather than taken as the root of the whole group.
    EXPECT_FALSE(DeleteGroupFolder(id, "", FolderDeleteNoTrash));
    std::vector<std::string> names;
    for (const std::string& r : Folders(group)) names.push_back(r.substr(0, r.find('|')));
    // The six default folders and Disk remain, while Work and both levels below it are gone.
    EXPECT_EQ(names, (std::vector<std::string>{"Calendar", "Contacts", "Disk", "Files", "Journal", "Notes", "Tasks"}));
}

// ---- Items of virtual folders -----------------------------------------------------------------

TEST_P(GWFoldersTest, AnItemOfAVirtualFolderIsRoutedToTheMemberThatHoldsIt) {
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    const std::string group = s->GroupSessions[0].GroupID;
    AddFolderRow(group, "Work", "C");
    // The three items share one group and differ in folder: i1 is in a member of the set opened
    // below, i2 in a folder outside it, and t1 in the trash.
    Exec("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClass) VALUES ('i1', '" + group +
         "', 'Work', 'C')");
    Exec("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClass) VALUES ('i2', '" + group +
         "', 'Elsewhere', 'C')");
    Exec("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClass) VALUES ('t1', '" + group +
         "', '@@trash@@', 'C')");
    const std::string set = Open(*s, "Contacts\nWork");
    int32_t index = -1;
    ASSERT_TRUE(s->FindGroup(set, index));
    // A successful resolve overwrites index with the member's position, so the position of the
    // virtual entry is kept for the checks and retries that follow.
    const int32_t virtualIndex = index;
    EXPECT_TRUE(ResolveVirtualItemGroup(*s, index, "i1"));
    EXPECT_EQ(s->GroupSessions[static_cast<size_t>(index)].GroupFolder, "Work");
    // The virtual entry remembers the item it resolved last. ClearItemCache below goes by item id
    // and empties this field again.
    EXPECT_EQ(s->GroupSessions[static_cast<size_t>(virtualIndex)].ItemCacheID, "i1");

    for (const char* item : {"i2", "missing", ""}) {
        SCOPED_TRACE(item);
        index = virtualIndex;
        EXPECT_FALSE(ResolveVirtualItemGroup(*s, index, item));
    }
    index = 0;
    EXPECT_FALSE(ResolveVirtualItemGroup(*s, index, "i1")) << "not a virtual entry";
    ClearItemCache(*s, "i1");
    EXPECT_EQ(s->GroupSessions[static_cast<size_t>(virtualIndex)].ItemCacheID, "");

    // For most types the letter alone decides: "E" is an event even with the id of a contact, and
    // "x" need not exist. For the trash type "U" the item itself decides: t1 is found among the
    // contacts and is no event, while "gone" is not found and counts as one.
    struct TCase {
        const char* Type;
        const char* Item;
        bool Event;
    } cases[] = {{"C", "i1", false}, {"L", "x", false}, {"E", "i1", true}, {"T", "x", true},
                 {"U", "t1", false}, {"U", "gone", true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Type) + " " + c.Item);
        EXPECT_EQ(IsEventItem(c.Type, group, c.Item), c.Event);
    }
}

// ---- The road of an import: log in, act for a user, find or add a folder ----------------------

TEST_P(GWFoldersTest, AnImportFindsTheDefaultContactsFolderOrAddsItsOwn) {
    std::string super;
    ASSERT_FALSE(LoginUser("gwadmin", "Gw-S3cret", "192.0.2.7", super, false, "PLAIN|").empty());
    std::string owner;
    ASSERT_FALSE(CreateUser(super, "ann@example.com", 0, owner).empty());
    // From here on the administrator's session acts for Ann, so the OpenGroup call below, given
    // the administrator's session id, opens her group.
    ASSERT_TRUE(SubstituteUser(super, "ann@example.com"));
    std::string group;
    ASSERT_TRUE(OpenGroup(super, "*", "", group, 0));
    ASSERT_FALSE(group.empty());

    std::string list = GetFolderList(group, {});
    THeaderIndexList header;
    ASSERT_TRUE(ParseResultHeader(list, header));
    std::string contacts;
    // The fields come back in the order asked for, as in "C|1|Contacts", so cutting the four
    // characters of "C|1|" leaves the name. "Fdr_id" is spelled differently from the header's
    // "FDR_ID", so the match ignores case.
    for (const std::string& line : Fields(GetFolderList(group, {}), {"FdrType", "Fdr_Default", "Fdr_id"}))
        if (line.rfind("C|1|", 0) == 0) contacts = line.substr(4);
    EXPECT_EQ(contacts, "Contacts");
    std::string folder;
    ASSERT_TRUE(OpenFolder(group, contacts, false, folder));
    EXPECT_FALSE(folder.empty());

    // A book of its own: added once, then opened; a second add is refused.
    EXPECT_TRUE(AddFolder(group, "Imported", "C", ""));
    EXPECT_FALSE(AddFolder(group, "Imported", "C", ""));
    ASSERT_TRUE(OpenFolder(group, "Imported", false, folder));
    // The folder was opened while acting for Ann, but its entry lives in the administrator's
    // session, so that is where it is looked up before and after closing.
    TGWSessionRef s = FindGWSession(super, false);
    ASSERT_TRUE(s);
    int32_t index = -1;
    ASSERT_TRUE(s->FindGroup(folder, index));
    EXPECT_EQ(s->GroupSessions[static_cast<size_t>(index)].FolderType, "C");
    EXPECT_TRUE(CloseFolder(folder));
    EXPECT_FALSE(s->FindGroup(folder, index));
}

// Since the tests run on both backends, any SQL written in them must be valid in both dialects.
INSTANTIATE_TEST_SUITE_P(Databases, GWFoldersTest, ::testing::Values(testing::TGWBackend::SQLite,
                                                                      testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
