/*
 * Tests the folder listing in two layers. Hand-made result texts, a header line with URL-encoded
 * rows, go through the filter and the row helpers without a database; then GetFolderList and
 * CreateDefaultFolders run on a database, once for each backend. Row and Rows build the filter's
 * input and Listed reads its output back, so a case is a list of rows and a list of expected
 * lines. In the database tests Login opens a session's own group as entry 0, and OpenShared puts
 * the groups of others behind it.
 */
#include "groupware/GWFolderList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GWFolderFixture.h"
#include "groupware/GWFolderStorage.h"
#include "lib/ApiResultTable.h"
#include "lib/URLCoding.h"

namespace corvane {
namespace {

// ---- Rows of another group filtered by their access entries ------------------------------

// The columns of a group's folder query: the folder columns, the added
// columns, then the access entry of the row.
const char* const RightsHeader = "FDR_ID&FDRGRP_ID&FdrType&Fdr_Default&FdrParam&GrpLinkFolder&GrpShareType&FrtEmail&FrtRight&";

// One row of a folder and access entry; Right is the stored FrtRight text.
std::string Row(const std::string& Path, const std::string& Type, const std::string& Email, const std::string& Right) {
    // The path and the address are URL-encoded because GetResultField decodes them again, so A\B
    // is written as A%5CB. The nine fields match RightsHeader: FdrParam and GrpLinkFolder stay
    // empty, and an empty Email with an empty Right stands for a folder without any access entry.
    return URLEncode(Path) + "&g1&" + Type + "&0&&&S&" + URLEncode(Email) + "&" + Right + "&";
}

std::string Rows(const std::vector<std::string>& Lines) {
    std::string text = std::string(RightsHeader) + "\r\n";
    for (const std::string& l : Lines) text += l + "\r\n";
    return text;
}

// Each listed row as "path type share".
std::vector<std::string> Listed(std::string Result) {
    // Result is a copy because ParseResultHeader takes the header line off it, which is why the
    // loop can start at 0. The caller keeps its own text and can still check the header.
    THeaderIndexList header;
    std::vector<std::string> out;
    if (!ParseResultHeader(Result, header)) return out;
    size_t pos = 0;
    while (pos < Result.size()) {
        size_t end = Result.find('\n', pos);
        if (end == std::string::npos) end = Result.size();
        std::string line = Result.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        out.push_back(GetResultField(line, "fdr_id", header) + " " + GetResultField(line, "fdrtype", header) + " " +
                      GetResultField(line, "grpsharetype", header));
    }
    return out;
}

bool TeamMember(std::string_view Email, std::string_view Group) { return Email == "jo@example.com" && Group == "[team]"; }

const std::string Level0 = "0";       // read: FolderLookup and FolderRead
// Only the top bit is set, which marks the value as a mask. Without it this would be the plain 0
// above, a level that grants reading.
const std::string NoRights = "-2147483648";  // a mask without any right
// 0x80000060 read as a signed 32-bit number is -2147483552.
const std::string Level0Mask = std::to_string(static_cast<int32_t>(0x80000060u));  // stored negative

struct TFilterCase {
    const char* Name;
    uint32_t GroupRights;
    bool Global;
    bool Subscribed;
    const char* LinkFolder;
    const char* TypeFilter;
    std::vector<std::string> Rows;
    std::vector<std::string> Expected;
};

// An entry for the session's own address or for a group it is in decides before one for anyone,
// and the losing entry can neither add nor take away rights. A folder without entries takes its
// parent's value, or the group's rights at the top level. A folder whose entries name only other
// people gets nothing and does not fall back to its parent.
TEST(FolderListFilter, VisibilityFollowsTheBestEntryWithInheritanceFromTheParent) {
    const uint32_t none = 0x80000000u;
    const uint32_t read = 0x80000060u;
    // In the case of the subscription to A\B, A\B and A\B\C are listed, but A\BB is not: it shares
    // the letters, and a sub-folder begins only after a backslash. A itself comes back as a
    // placeholder whose type C has become X, as it is there just to hold the tree together, and
    // the group's root is added with S in both columns. A global group's root has P there instead.
    const std::vector<TFilterCase> cases = {
        {"a sub-folder without entries inherits its parent's anyone entry", none, false, false, "", "",
         {Row("A", "C", "anyone", Level0), Row("A\\B", "C", "", "")},
         {"Ann\\A C S", "Ann\\A\\B C S"}},
        {"a sub-folder's own entries replace the inherited value", none, false, false, "", "",
         {Row("A", "C", "anyone", Level0), Row("A\\B", "C", "other@example.com", Level0)},
         {"Ann\\A C S"}},
        {"top-level folders without entries take the group's rights", read, false, false, "", "",
         {Row("A", "E", "", ""), Row("A\\B", "E", "", ""), Row("C", "C", "", "")},
         {"Ann\\A E S", "Ann\\A\\B E S", "Ann\\C C S"}},
        {"without group rights a folder without entries is hidden", none, false, false, "", "",
         {Row("A", "E", "", "")},
         {}},
        {"the session's own address outranks anyone, whatever either grants", none, false, false, "", "",
         {Row("A", "C", "anyone", Level0), Row("A", "C", "jo@example.com", NoRights)},
         {}},
        {"a group the session is in outranks anyone", none, false, false, "", "",
         {Row("A", "C", "[team]", Level0), Row("A", "C", "anyone", NoRights), Row("B", "C", "[others]", Level0)},
         {"Ann\\A C S"}},
        {"an entry in a display-name form counts by its bare address", none, false, false, "", "",
         {Row("A", "C", "Jo <jo@example.com>", Level0)},
         {"Ann\\A C S"}},
        {"a mask stored as a negative number keeps its rights", none, false, false, "", "",
         {Row("A", "C", "anyone", Level0Mask)},
         {"Ann\\A C S"}},
        {"a global group gets its root row", none, true, false, "", "",
         {Row("A", "C", "anyone", Level0)},
         {"Ann P P", "Ann\\A C S"}},
        {"a type filter keeps rows of that type and adds no synthetic row", read, true, false, "", "E",
         {Row("A", "C", "", ""), Row("B", "E", "", "")},
         {"Ann\\B E S"}},
        {"a folder subscription lists the folder, its sub-folders and its ancestors", read, false, true, "A\\B", "",
         {Row("A", "C", "", ""), Row("A\\B", "C", "", ""), Row("A\\B\\C", "C", "", ""), Row("A\\BB", "C", "", ""),
          Row("X", "C", "", "")},
         {"Ann S S", "Ann\\A X X", "Ann\\A\\B C S", "Ann\\A\\B\\C C S"}},
        {"a hidden parent hides nothing it does not pass on", none, false, false, "", "",
         {Row("A", "C", "other@example.com", Level0), Row("A\\B", "C", "jo@example.com", Level0)},
         {"Ann\\A\\B C S"}},
    };
    for (const TFilterCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFolderRightsContext context;
        context.GroupID = "g1";
        context.Title = "Ann";
        context.GroupRights = c.GroupRights;
        context.Global = c.Global;
        context.Subscribed = c.Subscribed;
        context.LinkFolder = c.LinkFolder;
        context.TypeFilter = c.TypeFilter;
        context.Email = "jo@example.com";
        context.IsMember = TeamMember;
        std::string result = Rows(c.Rows);
        FilterFoldersByRights(result, context);
        EXPECT_EQ(Listed(result), c.Expected);
        // FrtEmail and FrtRight were needed only to decide what is visible, so they have to be
        // gone from the header as well as from the rows.
        EXPECT_EQ(result.substr(0, result.find('\r')), "FDR_ID&FDRGRP_ID&FdrType&Fdr_Default&FdrParam&GrpLinkFolder&GrpShareType&")
            << "the access columns are not listed";
    }
}

// Each subscription is filtered in a pass of its own, and only the shared cache tells the second
// pass what the first has added. The pass for A\B gives the root, the placeholder for A and A\B;
// the pass for A\C needs the same two ancestors, finds them in the cache and adds just A\C.
TEST(FolderListFilter, AncestorsSharedByTwoSubscriptionsAreAddedOnce) {
    TFolderAncestorCache cache;
    std::vector<std::string> all;
    for (const char* link : {"A\\B", "A\\C"}) {
        TFolderRightsContext context;
        context.GroupID = "g1";
        context.Title = "Ann";
        context.GroupRights = 0x80000060u;
        context.Subscribed = true;
        context.LinkFolder = link;
        context.Email = "jo@example.com";
        context.AncestorCache = &cache;
        std::string result = Rows({Row("A", "C", "", ""), Row("A\\B", "C", "", ""), Row("A\\C", "C", "", "")});
        FilterFoldersByRights(result, context);
        for (const std::string& r : Listed(result)) all.push_back(r);
    }
    EXPECT_EQ(all, (std::vector<std::string>{"Ann S S", "Ann\\A X X", "Ann\\A\\B C S", "Ann\\A\\C C S"}));
}

// An empty text has no header to read and must stay empty. A header without rows is still an
// answer, so the header line remains and no row is made up for it.
TEST(FolderListFilter, AnEmptyOrHeaderlessTextGivesNothing) {
    TFolderRightsContext context;
    context.Title = "Ann";
    std::string empty;
    FilterFoldersByRights(empty, context);
    EXPECT_EQ(empty, "");
    std::string headerOnly = std::string(RightsHeader) + "\r\n";
    FilterFoldersByRights(headerOnly, context);
    EXPECT_TRUE(Listed(headerOnly).empty());
    EXPECT_FALSE(headerOnly.empty());
}

// ---- Synthetic rows ---------------------------------------------------------------------------

TEST(FolderListRows, ResourceRowAndPlaceholdersFollowTheHeader) {
    // The new row is laid out by the column names of the text's own header. Fdr_Default gets no
    // value for the resource folder, hence the empty field between the type C and the share C. An
    // empty text has no header to go by and stays empty.
    std::string result = "FDR_ID&FDRGRP_ID&FdrType&Fdr_Default&GrpShareType&\r\nCalendar&g0&E&1&U&\r\n";
    AddResourceFolderRow("g0", result);
    EXPECT_EQ(result, "FDR_ID&FDRGRP_ID&FdrType&Fdr_Default&GrpShareType&\r\nCalendar&g0&E&1&U&\r\n"
                      "Resources&g0&C&&C&\r\n");
    std::string none;
    AddResourceFolderRow("g0", none);
    EXPECT_EQ(none, "");

    // The one letter X fills both the type and the share column, and Extra, for which there is no
    // value, stays an empty field. The values are encoded on the way in, so the blank in g 1
    // becomes %20.
    EXPECT_EQ(MakeFolderPlaceholderRow("FDR_ID&Extra&FDRGRP_ID&FdrType&GrpShareType&", "Ann\\A b", "g 1", "X"),
              "Ann%5CA%20b&&g%201&X&X&");
}

TEST(FolderListRows, SynchronisedFilesFolders) {
    const std::string header = "FDR_ID&FdrType&FdrParam&";
    // FdrParam is itself a parameter list, encoded once more to fit into a field:
    // path%3Dc%3A%5Cx%26sync%3D2 decodes to path=c:\x&sync=2. Only a value of sync other than zero
    // counts, which rules out 00 and a blank; async is a different name, and a notes folder does
    // not count even with sync=1.
    struct TCase {
        const char* Row;
        bool Expected;
    } cases[] = {
        {"Files&F&path%3Dc%3A%5Cx%26sync%3D2&", true},
        {"Files&F&sync%3D1&", true},
        {"Files&F&path%3Dc%3A%5Cx%26sync%3D0&", false},
        {"Files&F&sync%3D00&", false},
        {"Files&F&sync%3D%20&", false},
        {"Files&F&path%3Dc%3A%5Cx&", false},
        {"Files&F&async%3D1&", false},
        {"Notes&N&sync%3D1&", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Row);
        EXPECT_EQ(HasSyncedFilesFolder(header, std::string(c.Row) + "\r\n"), c.Expected);
    }
}

// ---- Listings on the database ----------------------------------------------------------------

class GWFolderListTest : public testing::GWFolderFixture {};

// Each entry is path, type and default flag, sorted by path. The queries and the listing are
// compared with it as they come, so their order is tested too.
const std::vector<std::string> StandardSet = {"Calendar|E|1", "Contacts|C|1", "Files|F|1",
                                              "Journal|J|1", "Notes|N|1",    "Tasks|T|1"};

TEST_P(GWFolderListTest, ANewOwnerHasTheStandardFoldersFromItsCreation) {
    const std::string owner = MakeOwner("ann@example.com");
    // Rows is here the query helper that the fixture inherits; it hides the row builder of the
    // same name above.
    EXPECT_EQ(Rows("SELECT FDR_ID, FdrType, Fdr_Default FROM Folders WHERE FDRGRP_ID = '" + OwnGroup(owner) +
                   "' ORDER BY FDR_ID"),
              StandardSet);
    // Made without them (flags bit 0): the first listing makes them.
    TGWSessionRef s = Login("bob@example.com", /*OwnerFlags=*/1);
    ASSERT_TRUE(s);
    EXPECT_TRUE(Rows("SELECT FDR_ID FROM Folders WHERE FDRGRP_ID = '" + s->GroupSessions[0].GroupID + "'").empty());
    const std::string list = GetFolderList(s->GroupSessions[0].GroupSessionID, {});
    EXPECT_EQ(Fields(list, {"FDR_ID", "FdrType", "Fdr_Default"}), StandardSet);
    EXPECT_EQ(Fields(list, {"GrpShareType", "GrpLinkFolder", "FDRGRP_ID"})[0], "U||" + s->GroupSessions[0].GroupID);
    // An id of no open session gives an empty text, without even a header line.
    EXPECT_EQ(GetFolderList("no-such-session-abc", {}), "");
}

TEST_P(GWFolderListTest, AnOwnerWhoseFoldersCannotBeWrittenIsNotMade) {
    Exec("DROP TABLE Folders");
    std::string owner = "unset";
    EXPECT_FALSE(CreateOwner("ann@example.com", nullptr, owner, 0));
    EXPECT_EQ(owner, "");
    // The owner, its group and its folders stand or fall together: when the folders cannot be
    // written, neither of the other two rows may stay behind.
    EXPECT_TRUE(Rows("SELECT OWN_ID FROM Owners").empty());
    EXPECT_TRUE(Rows("SELECT GRP_ID FROM EventGroup").empty());
}

// Logs each start of the files synchronisation: the group, the owner, queued or scheduled, and
// whether the list came along. The log is static and outlives a test, so a test has to clear it
// first.
struct TSyncCalls {
    static inline std::vector<std::string> Calls;
    static void Start(TGWSessionObject&, std::string_view GroupID, std::string_view Owner, std::string_view List,
                      bool Queue) {
        // The queued synchronisation gets the list the listing answers.
        Calls.push_back(std::string(GroupID) + " " + std::string(Owner) + (Queue ? " queue" : " schedule") +
                        (List.find("Calendar") != std::string_view::npos ? " list" : ""));
    }
};

TEST_P(GWFolderListTest, TheFirstPrimaryListingOfASessionStartsTheFilesSynchronisation) {
    TSyncCalls::Calls.clear();
    TFolderListHooks hooks;
    hooks.StartFilesSync = TSyncCalls::Start;
    SetFolderListHooks(hooks);
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    const std::string id = s->GroupSessions[0].GroupSessionID;
    EXPECT_FALSE(GetFolderList(id, {}).empty());
    // The first listing has set LastSyncFolders, so this one must not start a second run; the log
    // below still holds one call.
    EXPECT_FALSE(GetFolderList(id, {}).empty());
    EXPECT_NE(s->LastSyncFolders, 0);
    EXPECT_EQ(TSyncCalls::Calls, std::vector<std::string>{s->GroupSessions[0].GroupID + " jo@example.com queue list"});

    TGWSessionRef quiet = Login("jo@example.com");
    ASSERT_TRUE(quiet);
    // The flag holds the start back and LastSyncFolders stays 0, while the listing is answered as
    // usual. This is a new session, so the earlier run cannot be the reason.
    quiet->Flags = SessionFlagNoFilesSync;
    EXPECT_FALSE(GetFolderList(quiet->GroupSessions[0].GroupSessionID, {}).empty());
    EXPECT_EQ(quiet->LastSyncFolders, 0);
    EXPECT_EQ(TSyncCalls::Calls.size(), 1u);
    SetFolderListHooks({});
}

TEST_P(GWFolderListTest, CreateDefaultFoldersByItsFlags) {
    TGWSessionRef s = Login("jo@example.com", /*OwnerFlags=*/1);
    ASSERT_TRUE(s);
    // Flags 1 makes nothing, 3 only the calendar and the contacts, 0 and 2 the full set. A
    // Calendar that stands already is not doubled but becomes the default: it goes in with flag 0
    // and comes out as Calendar|E|1.
    struct TCase {
        int32_t Flags;
        bool Existing;  // a Calendar that is not flagged stands already
        std::vector<std::string> Expected;
    } cases[] = {
        {0, false, StandardSet},
        {0, true, StandardSet},
        {1, false, {}},
        {2, false, StandardSet},
        {3, false, {"Calendar|E|1", "Contacts|C|1"}},
        {3, true, {"Calendar|E|1", "Contacts|C|1"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Flags) + (c.Existing ? " existing" : ""));
        const std::string group = GenerateItemID();
        if (c.Existing) AddFolderRow(group, "Calendar", "E");
        EXPECT_TRUE(CreateDefaultFolders(*s, group, c.Flags));
        EXPECT_EQ(Rows("SELECT FDR_ID, FdrType, Fdr_Default FROM Folders WHERE FDRGRP_ID = '" + group +
                       "' ORDER BY FDR_ID"),
                  c.Expected);
        // Again: the set stands once.
        EXPECT_TRUE(CreateDefaultFolders(*s, group, c.Flags));
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM Folders WHERE FDRGRP_ID = '" + group + "'"),
                  std::vector<std::string>{std::to_string(c.Expected.size())});
    }
}

TEST_P(GWFolderListTest, OneDefaultPerTypeIsFlaggedOnTheFirstListing) {
    TGWSessionRef s = Login("ann@example.com", /*OwnerFlags=*/1);
    ASSERT_TRUE(s);
    const std::string group = s->GroupSessions[0].GroupID;
    AddFolderRow(group, "Work", "E");
    AddFolderRow(group, "Home", "E");
    AddFolderRow(group, "People", "C", true);
    AddFolderRow(group, "Old", "C", true);
    // First means first by path, not by insertion: Old wins over People although People was added
    // before it, and Home wins over Work.
    const std::string list = GetFolderList(s->GroupSessions[0].GroupSessionID, {});
    // Neither calendar was flagged, and two contact folders were: in each
    // type the first top-level folder becomes the one default.
    EXPECT_EQ(Fields(list, {"FDR_ID", "Fdr_Default"}),
              (std::vector<std::string>{"Home|1", "Old|1", "People|0", "Work|0"}));
    EXPECT_TRUE(s->DefaultsChecked);
    // Once per session: a flag cleared later stays cleared in this session.
    Exec("UPDATE Folders SET Fdr_Default = 0 WHERE FDR_ID = 'Home'");
    EXPECT_EQ(Fields(GetFolderList(s->GroupSessions[0].GroupSessionID, {}), {"FDR_ID", "Fdr_Default"})[0], "Home|0");
}

TEST_P(GWFolderListTest, OtherGroupsAreListedUnderTheirTitlesByTheirAccessEntries) {
    const std::string ann = MakeOwner("ann@example.com", 1);
    const std::string annGroup = OwnGroup(ann);
    AddFolderRow(annGroup, "A", "C");
    AddFolderRow(annGroup, "A\\B", "C");
    AddFolderRow(annGroup, "A\\C", "C");
    AddFolderRow(annGroup, "Secret", "E");
    // The level 0 for anyone on A also reaches A\B, which has no entry. A\C has an entry for
    // somebody else, which cuts it off from A, and Secret is left with the group's rights, which
    // are none.
    AddRight(annGroup, "A", "anyone", 0);
    AddRight(annGroup, "A\\C", "other@example.com", 0);

    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    OpenShared(*s, ann, "Ann", 0x80000000u);
    s->Resources = true;
    const std::string list = GetFolderList(s->GroupSessions[0].GroupSessionID, "FdrDesc");
    std::vector<std::string> rows = Fields(list, {"FDR_ID", "GrpShareType"});
    std::vector<std::string> expected;
    for (const char* f : {"Calendar", "Contacts", "Files", "Journal", "Notes", "Tasks"})
        expected.push_back(std::string(f) + "|U");
    for (const char* f : {"Ann\\A|S", "Ann\\A\\B|S", "Resources|C"}) expected.push_back(f);
    EXPECT_EQ(rows, expected);
    EXPECT_NE(list.find("FdrDesc&"), std::string::npos) << "the extra column is selected";
    EXPECT_EQ(list.find("FrtEmail"), std::string::npos);

    // A global group gets its root; a violating column list is dropped.
    s->GroupSessions[1].GroupGlobal = true;
    rows = Fields(GetFolderList(s->GroupSessions[0].GroupSessionID, "FdrDesc; DELETE FROM Folders"),
                  {"FDR_ID", "FdrType", "GrpShareType"});
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Ann|P|P"), rows.end());
    // The four folders of Ann's group and the six standard ones of the session's owner still
    // stand, so the DELETE in the column list was not run.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Folders"), std::vector<std::string>{"10"});
}

TEST_P(GWFolderListTest, AFolderSubscriptionListsItsTreeWithAncestorsOnce) {
    const std::string ann = MakeOwner("ann@example.com", 1);
    const std::string annGroup = OwnGroup(ann);
    for (const char* f : {"Clubs", "Clubs\\Chess", "Clubs\\Chess\\Juniors", "Clubs\\Go", "Family"})
        AddFolderRow(annGroup, f, "C");
    // This right reaches everything below Clubs, but a subscription shows only the tree of its
    // link folder. Family is readable as well and still missing from the list, since neither
    // subscription leads there.
    AddRight(annGroup, "Clubs", "jo@example.com", 0);
    AddRight(annGroup, "Family", "jo@example.com", 0);

    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    OpenShared(*s, ann, "Ann", 0x80000000u, false, "Clubs\\Chess");
    OpenShared(*s, ann, "Ann", 0x80000000u, false, "Clubs\\Go");
    std::vector<std::string> rows = Fields(GetFolderList(s->GroupSessions[0].GroupSessionID, {}),
                                           {"FDR_ID", "GrpShareType", "GrpLinkFolder"});
    rows.erase(rows.begin(), rows.begin() + 6);  // the own folders
    // GrpLinkFolder carries the display path of the subscribed folder on each row of its tree,
    // sub-folders included, and is empty on the added ancestors. The second subscription brings
    // only Clubs\Go, as the first has already added the root and Clubs.
    EXPECT_EQ(rows, (std::vector<std::string>{"Ann|S|", "Ann\\Clubs|X|", "Ann\\Clubs\\Chess|S|Ann\\Clubs\\Chess",
                                              "Ann\\Clubs\\Chess\\Juniors|S|Ann\\Clubs\\Chess",
                                              "Ann\\Clubs\\Go|S|Ann\\Clubs\\Go"}));
}

TEST_P(GWFolderListTest, AListingOfASharedGroupEntryShowsOnlyWhatItsEntriesAllowAndWritesNothing) {
    const std::string ann = MakeOwner("ann@example.com", 1);
    TGWSessionRef s = Login("jo@example.com");
    ASSERT_TRUE(s);
    // The listing is asked for with this entry's own id, not the primary one's, so the paths come
    // back without the title Ann in front.
    const int32_t i = OpenShared(*s, ann, "Ann", 0x80000000u);
    const std::string id = s->GroupSessions[static_cast<size_t>(i)].GroupSessionID;
    EXPECT_TRUE(Fields(GetFolderList(id, {}), {"FDR_ID"}).empty());
    EXPECT_TRUE(Rows("SELECT FDR_ID FROM Folders WHERE FDRGRP_ID = '" + OwnGroup(ann) + "'").empty())
        << "no folders are made in another owner's group";
    EXPECT_FALSE(s->DefaultsChecked) << "the session's own defaults are still to be checked";

    AddFolderRow(OwnGroup(ann), "Open", "C");
    AddFolderRow(OwnGroup(ann), "Open\\Sub", "C");
    // It is flagged as default but has no entry for the session, so it stays hidden, and the
    // listing must not move its flag to a contacts folder that is visible.
    AddFolderRow(OwnGroup(ann), "Private", "C", true);
    AddRight(OwnGroup(ann), "Open", "anyone", 0);
    EXPECT_EQ(Fields(GetFolderList(id, {}), {"FDR_ID", "GrpShareType"}),
              (std::vector<std::string>{"Open|S", "Open\\Sub|S"}));
    EXPECT_EQ(Rows("SELECT FDR_ID FROM Folders WHERE FDRGRP_ID = '" + OwnGroup(ann) + "' AND Fdr_Default = 1"),
              std::vector<std::string>{"Private"});
}

// The filter and row tests above are plain tests and run once; those of this suite run on SQLite
// and again on MariaDB.
INSTANTIATE_TEST_SUITE_P(Databases, GWFolderListTest, ::testing::Values(testing::TGWBackend::SQLite,
                                                                         testing::TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
