/*
 * Checks the parsing and editing of tag name lists as plain text, then the linking of tags to
 * contacts and events in a real database, once on SQLite and once on MariaDB. The database tests
 * call SetItemTags through folder entries opened on a hand-built session, then read the tag rows,
 * the link rows and the tag text in the item's own row, because the three have to agree. Later
 * tests turn to the tag cache a session holds, which must match the rows after a commit, a
 * rollback, a part taken back or a tag made by another session.
 */
#include "groupware/GWTags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWTransactions.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// ---- Name lists --------------------------------------------------------------------------

struct TNameListCase {
    const char* Name;
    const char* Text;
    const char* Op;  // "", "add", "delete", "rename"
    // The name to add, delete or rename; not read when Op is empty.
    const char* A;
    // The new name, read by "rename" only.
    const char* B;
    const char* Expected;
};

// Each case applies at most one edit, so an empty Op tests splitting and joining alone. Renaming
// onto a name already present merges the two and keeps the present spelling: "a, b" with a renamed
// to B gives "b". A rename that changes only the case finds no other entry to merge with, so
// "work" does become "Work".
TEST(TTagNameListTest, NamesAreSplitJoinedAndEditedWithoutRegardToCase) {
    const TNameListCase cases[] = {
        {"empty names dropped", "a,,b", "", "", "", "a, b"},
        {"trimmed, duplicates dropped", " a , b ,A", "", "", "", "a, b"},
        {"empty", "", "", "", "", ""},
        {"blanks only", " , ,", "", "", "", ""},
        {"add new", "a", "add", "b", "", "a, b"},
        {"add present in other case", "a, b", "add", "B", "", "a, b"},
        {"delete in other case", "a, b, c", "delete", "B", "", "a, c"},
        {"delete missing", "a", "delete", "x", "", "a"},
        {"rename keeps the place", "b, a, d", "rename", "A", "c", "b, c, d"},
        {"rename onto a present name", "a, b", "rename", "a", "B", "b"},
        {"rename missing", "a", "rename", "x", "y", "a"},
        {"rename case only", "work", "rename", "work", "Work", "Work"},
    };
    for (const TNameListCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTagNameList list(c.Text);
        const std::string op = c.Op;
        if (op == "add") list.Add(c.A);
        if (op == "delete") list.Delete(c.A);
        if (op == "rename") list.Rename(c.A, c.B);
        EXPECT_EQ(list.GetText(), c.Expected);
    }
}

// ---- Tags in the database ----------------------------------------------------------------

std::vector<std::string> Written;
// Keeps its four arguments in Written, joined by "|", and writes nothing to the database, so a
// test can tell a write handed to the hook from one made in the table.
std::string RecordContactInfo(std::string_view GroupSessionID, std::string_view RowText, std::string_view ItemID,
                              std::string_view Options) {
    Written.push_back(std::string(GroupSessionID) + "|" + std::string(RowText) + "|" + std::string(ItemID) + "|" +
                      std::string(Options));
    return std::string(ItemID);
}

class GWTagsTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    // The schema has to exist before the item rows go in, and the session before Open adds entries
    // to it.
    void SetUp() override {
        SetUpDatabase(GetParam());
        FSavedHooks = GetTagItemHooks();
        // With no hooks installed SetItemTags writes the tag text to the item tables itself, which
        // is where most tests read it.
        SetTagItemHooks({});
        // Written is a global and would otherwise carry lines over from an earlier test.
        Written.clear();
        Session = CreateGWSession();
        ASSERT_TRUE(Session);
        Session->OwnerID = "o1";
        Contacts = Open("g1", "Contacts", "C");
        Events = Open("g1", "Calendar", "E");
        Trash = Open("g1", "@@trash@@", "U");
        Other = Open("g2", "Contacts", "C");
        // Contact c3 lies in g2, under the same folder name as c1 and c2, so tests can show that
        // group g1's tags and rights do not reach it.
        Exec("Insert Into ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClass) Values ('c1', 'g1', 'Contacts', "
             "'C'), ('c2', 'g1', 'Contacts', 'C'), ('c3', 'g2', 'Contacts', 'C')");
        Exec("Insert Into Event (EVN_ID, EVNGRP_ID, EvnFolder, EvnClass) Values ('e1', 'g1', 'Calendar', 'E')");
    }
    void TearDown() override {
        SetTagItemHooks(FSavedHooks);
        // The reference is dropped before the fixture logs out the sessions left in the table and
        // closes the database pool.
        Session.Reset();
        TearDownDatabase();
    }
    // A second session of another owner on g1's contacts, which caches the
    // group's tags apart from Session; Entry receives its group session id.
    TGWSessionRef OtherSessionOnContacts(std::string& Entry) {
        TGWSessionRef other = CreateGWSession();
        // On failure the null reference is returned and Entry stays untouched; callers assert on
        // the result before using Entry.
        if (!other) return other;
        other->OwnerID = "o2";
        const int32_t i = AddGroupSession(*other, "g1", "al@example.com", TGroupRights{});
        other->GroupSessions[i].GroupFolder = "Contacts";
        other->GroupSessions[i].FolderType = "C";
        Entry = other->GroupSessions[i].GroupSessionID;
        return other;
    }
    // Returns the entry's index, which the TTags methods take; GSID turns it into the id that
    // SetItemTags takes. Owner is false, so what the entry may change depends on Level: the
    // default 2 lets the tests change items, 0 does not.
    int32_t Open(const std::string& Group, const std::string& Folder, const std::string& Type,
                 uint32_t Level = 2) {
        TGroupRights rights;
        SetGroupRights(rights, Level, /*Owner=*/false);
        const int32_t i = AddGroupSession(*Session, Group, "jo@example.com", rights);
        Session->GroupSessions[i].GroupFolder = Folder;
        Session->GroupSessions[i].FolderType = Type;
        Session->GroupSessions[i].GroupType = gtFolder;
        return i;
    }
    std::string GSID(int32_t Index) { return Session->GroupSessions[Index].GroupSessionID; }
    // "item:tag name" of every link, sorted.
    std::vector<std::string> Links() {
        // The join leaves out a link whose tag row is gone, so tests that must see the bare links
        // query TagLinks directly.
        return Rows("Select TGLITM_ID, TagName From TagLinks, Tags Where TGLTAG_ID = TAG_ID Order By TGLITM_ID, "
                    "TagName");
    }
    // A name made twice in one group shows up as two equal lines, which is how the tests notice a
    // doubled tag.
    std::vector<std::string> TagRows() { return Rows("Select TAGGRP_ID, TagName From Tags Order By TAGGRP_ID, TagName"); }
    std::string Text(const std::string& SQL) {
        const std::vector<std::string> r = Rows(SQL);
        return r.empty() ? "<none>" : r[0];
    }

    TGWSessionRef Session;
    // Indexes into Session->GroupSessions, -1 until SetUp has opened the entries.
    int32_t Contacts = -1, Events = -1, Trash = -1, Other = -1;

private:
    // The fixture's ResetHooks does not cover the tag item hooks, so this class saves them and
    // puts them back itself.
    TTagItemHooks FSavedHooks;
};

TEST_P(GWTagsTest, ItemsAreLinkedToTheirTagsAndUnknownTagsAreMade) {
    // Tag b exists only in g2, so tagging c1 in g1 must make a separate b there, while the a of g1
    // is reused with its id ta.
    Exec("Insert Into Tags (TAG_ID, TagName, TAGGRP_ID) Values ('ta', 'a', 'g1'), ('tx', 'b', 'g2')");
    EXPECT_TRUE(SetItemTags(GSID(Contacts), "c1", "a,,b", ""));
    EXPECT_EQ(Links(), (std::vector<std::string>{"c1|a", "c1|b"}));
    EXPECT_EQ(Rows("Select TGLTAG_ID From TagLinks Where TGLTAG_ID = 'ta'"), std::vector<std::string>{"ta"});
    EXPECT_EQ(TagRows(), (std::vector<std::string>{"g1|a", "g1|b", "g2|b"}));

    // A name in other letters finds the tag already made.
    EXPECT_TRUE(SetItemTags(GSID(Contacts), "c2", "B", ""));
    EXPECT_EQ(TagRows().size(), 3u);
    EXPECT_EQ(Links(), (std::vector<std::string>{"c1|a", "c1|b", "c2|b"}));
    // The item's text keeps the letters the caller gave, although the link goes to the tag named
    // "b".
    EXPECT_EQ(Text("Select ItmCategory From ContactItem Where ITM_ID = 'c2'"), "B");

    EXPECT_TRUE(SetItemTags(GSID(Events), "e1", "b, a", ""));
    EXPECT_EQ(Text("Select EvnType From Event Where EVN_ID = 'e1'"), "b, a");
}

TEST_P(GWTagsTest, LinksChangeOnlyForAnItemOfTheEntryWithTheRightToChangeIt) {
    Exec("Insert Into Tags (TAG_ID, TagName, TAGGRP_ID) Values ('ta', 'a', 'g1'), ('tb', 'b', 'g2')");
    // The links are planted by SQL so that every refused call has one it could have removed.
    Exec("Insert Into TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) Values ('l1', 'c1', 'ta'), ('l3', 'c3', 'tb')");
    Exec("Insert Into ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClass) Values ('c4', 'g1', 'Other', 'C')");
    Exec("Insert Into TagLinks (TGL_ID, TGLITM_ID, TGLTAG_ID) Values ('l4', 'c4', 'ta')");
    // Item c3 does lie in this entry's group and folder, so the missing right is the only ground
    // for refusal.
    const int32_t readOnly = Open("g2", "Contacts", "C", 0);
    struct TCase {
        const char* Name;
        int32_t Entry;
        const char* Item;
        int32_t Error;
    } cases[] = {
        {"an item of another group", Contacts, "c3", 4},
        {"an item of another folder of the group", Contacts, "c4", 4},
        {"no right to change another owner's item", readOnly, "c3", 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // An empty text asks for the removal of all links, so a call that got past the check would
        // show in the link rows below.
        EXPECT_FALSE(SetItemTags(GSID(c.Entry), c.Item, "", ""));
        EXPECT_EQ(Session->LastError, c.Error);
        EXPECT_EQ(Rows("Select TGL_ID From TagLinks Order By TGL_ID"), (std::vector<std::string>{"l1", "l3", "l4"}));
    }
}

TEST_P(GWTagsTest, AnEmptyTagsTextRemovesEveryLinkAndTheText) {
    ASSERT_TRUE(SetItemTags(GSID(Contacts), "c1", "a, b", ""));
    EXPECT_EQ(Text("Select ItmCategory From ContactItem Where ITM_ID = 'c1'"), "a, b");
    EXPECT_TRUE(SetItemTags(GSID(Contacts), "c1", "", ""));
    EXPECT_TRUE(Links().empty());
    EXPECT_EQ(Text("Select ItmCategory From ContactItem Where ITM_ID = 'c1'"), "");
}

// The trash entry has folder type "U", neither the "C" of contacts nor the "E" of events, so the
// table has to be found from the item's id: c1 gets its text in ItmCategory, e1 in EvnType.
TEST_P(GWTagsTest, TheTrashTellsContactsFromEventsByTheirRow) {
    // Items are reached through the entry of the folder that holds them.
    Exec("Update ContactItem Set ItmFolder = '@@trash@@' Where ITM_ID = 'c1'");
    Exec("Update Event Set EvnFolder = '@@trash@@' Where EVN_ID = 'e1'");
    ASSERT_TRUE(SetItemTags(GSID(Trash), "c1", "x", ""));
    ASSERT_TRUE(SetItemTags(GSID(Trash), "e1", "y", ""));
    EXPECT_EQ(Text("Select ItmCategory From ContactItem Where ITM_ID = 'c1'"), "x");
    EXPECT_EQ(Text("Select EvnType From Event Where EVN_ID = 'e1'"), "y");
}

TEST_P(GWTagsTest, OneTransactionMakesANewTagOnceForManyItems) {
    ASSERT_TRUE(BeginSessionTransaction(*Session));
    EXPECT_TRUE(SetItemTags(GSID(Contacts), "c1", "new", ";NOEDITCOUNTER"));
    // The row of "new" is still queued and cannot be read from the table, so this call has to find
    // the tag in the session's cache, again without regard to case.
    EXPECT_TRUE(SetItemTags(GSID(Contacts), "c2", "New", ";NOEDITCOUNTER"));
    EXPECT_TRUE(TagRows().empty());
    ASSERT_TRUE(EndSessionTransaction(*Session, false));
    EXPECT_EQ(TagRows(), std::vector<std::string>{"g1|new"});
    EXPECT_EQ(Links(), (std::vector<std::string>{"c1|new", "c2|new"}));
}

// Tag rows written inside a transaction whose part is then taken back
// leave the session's cached tags as the rows stand: a new tag is gone and
// a renamed one has its old name again, so later links reach the rows that
// stand, and no name is made a second time.
TEST_P(GWTagsTest, CachedTagsFollowTheirRowsWhenTheirWritesAreTakenBack) {
    Exec("Insert Into Tags (TAG_ID, TagName, TAGGRP_ID) Values ('ta', 'a', 'g1')");
    TTags::Init(*Session);
    TTags& tags = *Session->Tags;
    ASSERT_TRUE(BeginSessionTransaction(*Session));
    // Marks the end of the queue; TakeBackQueued later drops what was queued after this point.
    const size_t before = QueuedEntryCount(*Session);
    // Copied, because GetTag points into the cache and UpdateTag below changes what is there,
    // while Save needs the old name.
    const TTag old = *tags.GetTag(*Session, Contacts, "a");
    // Given an old tag, Save renames its row and returns the same id; given nullptr it makes a row
    // and returns the new id.
    ASSERT_EQ(TTag::Save(*Session, Contacts, &old, "c", ""), "ta");
    // Save leaves the cache alone, so it is told here: new name, id, then the name it replaces. An
    // empty old name, as below, adds an entry.
    tags.UpdateTag(*Session, Contacts, "c", "ta", "a");
    const std::string made = TTag::Save(*Session, Contacts, nullptr, "new", "");
    ASSERT_FALSE(made.empty());
    tags.UpdateTag(*Session, Contacts, "new", made, "");
    TakeBackQueued(*Session, before);
    ASSERT_TRUE(EndSessionTransaction(*Session, false));
    // Only "a" has a row at this point. A stale cache would link "c" to ta and "new" to an id
    // without a row; instead both names get rows of their own.
    EXPECT_TRUE(SetItemTags(GSID(Contacts), "c1", "a, c, new", ""));
    EXPECT_EQ(TagRows(), (std::vector<std::string>{"g1|a", "g1|c", "g1|new"}));
    EXPECT_EQ(Links(), (std::vector<std::string>{"c1|a", "c1|c", "c1|new"}));
    EXPECT_EQ(Rows("Select TGLTAG_ID From TagLinks, Tags Where TGLTAG_ID = TAG_ID And TagName = 'a'"),
              std::vector<std::string>{"ta"});
}

// A tag deleted inside a transaction that then does not stand (its part
// taken back, or the whole rolled back) is found in the session's cache
// again, so a later import links the name to the row that stands instead
// of making it a second time; a deletion that commits stays out of it.
TEST_P(GWTagsTest, ACachedTagComesBackWhenItsDeletionDoesNotStand) {
    // With both flags false the deletion commits.
    const struct {
        const char* Name;
        bool TakeBack, RollBack;
    } cases[] = {{"taken back", true, false}, {"rolled back", false, true}, {"committed", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("Delete From TagLinks");
        Exec("Delete From Tags");
        Exec("Insert Into Tags (TAG_ID, TagName, TAGGRP_ID) Values ('ta', 'a', 'g1')");
        // The rows were just replaced by direct SQL, which the cache does not notice, so it is
        // dropped and loaded afresh.
        Session->Tags.reset();
        TTags::Init(*Session);
        TTags& tags = *Session->Tags;
        ASSERT_TRUE(BeginSessionTransaction(*Session));
        const size_t before = QueuedEntryCount(*Session);
        const TTag* cached = tags.GetTag(*Session, Contacts, "a");
        ASSERT_NE(cached, nullptr);
        // Copied, since removing the name from the cache below ends the entry that cached points
        // to.
        const TTag a = *cached;
        // This queues the deletion of the row and its links; the call after it removes the name
        // from the cache. Both are needed, as neither does the other's part.
        ASSERT_TRUE(a.DeleteTag(*Session, Contacts));
        ASSERT_TRUE(tags.DeleteTag(*Session, Contacts, "A"));
        if (c.TakeBack) TakeBackQueued(*Session, before);
        // A statement on a table that does not exist makes the whole transaction fail, so ending
        // it returns false.
        if (c.RollBack) ExecSessionSQL(*Session, "Insert Into NoSuchTable (X) Values (1)", false);
        EXPECT_EQ(EndSessionTransaction(*Session, false), !c.RollBack);
        EXPECT_TRUE(SetItemTags(GSID(Contacts), "c1", "a", ""));
        EXPECT_EQ(TagRows(), std::vector<std::string>{"g1|a"});
        const std::vector<std::string> linked = Rows("Select TGLTAG_ID From TagLinks");
        ASSERT_EQ(linked.size(), 1u);
        // After a committed deletion the import makes a new row, whose id is not ta; in the other
        // two cases the link must lead to ta.
        EXPECT_EQ(linked[0] == "ta", c.TakeBack || c.RollBack) << linked[0];
    }
}

TEST_P(GWTagsTest, ATagMadeByOneSessionIsFoundByAnotherThatCachedTheGroup) {
    // SetUp leaves the forget-tags hook empty, so a test that needs cached tags dropped on notice
    // sets up the tag unit first.
    InitGWTagsUnit();
    std::string otherEntry;
    const TGWSessionRef other = OtherSessionOnContacts(otherEntry);
    ASSERT_TRUE(other);
    // Makes the other session cache the tags of g1 before "new" exists; otherwise its later call
    // would simply load the finished list.
    ASSERT_TRUE(SetItemTags(otherEntry, "c2", "old", ""));
    ASSERT_TRUE(SetItemTags(GSID(Contacts), "c1", "new", ""));
    EXPECT_TRUE(SetItemTags(otherEntry, "c2", "old, new", ""));
    EXPECT_EQ(TagRows(), (std::vector<std::string>{"g1|new", "g1|old"}));
    EXPECT_EQ(Links(), (std::vector<std::string>{"c1|new", "c2|new", "c2|old"}));
}

// Another session that reads the group's tags while a new tag of this
// session waits for its commit is told of the tag once it is committed,
// and links the same name to it instead of making it a second time.
TEST_P(GWTagsTest, ATagMadeInATransactionIsFoundByAnotherSessionOnceCommitted) {
    InitGWTagsUnit();
    std::string otherEntry;
    const TGWSessionRef other = OtherSessionOnContacts(otherEntry);
    ASSERT_TRUE(other);
    ASSERT_TRUE(SetItemTags(otherEntry, "c2", "old", ""));
    ASSERT_TRUE(BeginSessionTransaction(*Session));
    EXPECT_TRUE(SetItemTags(GSID(Contacts), "c1", "new", ""));
    // Reads the group's tags again while "new" is uncommitted, so being told at the time of the
    // write is not enough: the commit has to tell this session once more.
    EXPECT_TRUE(SetItemTags(otherEntry, "c2", "old", ""));
    ASSERT_TRUE(EndSessionTransaction(*Session, false));
    EXPECT_TRUE(SetItemTags(otherEntry, "c2", "old, new", ""));
    EXPECT_EQ(TagRows(), (std::vector<std::string>{"g1|new", "g1|old"}));
    EXPECT_EQ(Links(), (std::vector<std::string>{"c1|new", "c2|new", "c2|old"}));
}

TEST_P(GWTagsTest, ItemWritesGoThroughTheItemUnitWhenInstalled) {
    TTagItemHooks hooks;
    hooks.AddContactInfo = RecordContactInfo;
    SetTagItemHooks(hooks);
    EXPECT_TRUE(SetItemTags(GSID(Contacts), "c1", "a b", ";NOEDITCOUNTER"));
    // The hook gets the text as a URL-encoded field, so the blank in "a b" arrives as %20, and the
    // options arrive unchanged. The blank does not split the name; only commas do.
    EXPECT_EQ(Written, std::vector<std::string>{GSID(Contacts) + "|ItmCategory=a%20b&|c1|;NOEDITCOUNTER"});
    EXPECT_EQ(Text("Select ItmCategory From ContactItem Where ITM_ID = 'c1'"), "");
}

TEST_P(GWTagsTest, UnreadableTagsChangeNothing) {
    ASSERT_TRUE(SetItemTags(GSID(Contacts), "c1", "a", ""));
    // Without this the tags would come from the cache and the dropped table would go unnoticed.
    Session->Tags.reset();
    Exec("Drop Table Tags");
    EXPECT_FALSE(SetItemTags(GSID(Contacts), "c1", "b", ""));
    EXPECT_EQ(Session->LastError, 4);
    // Read from TagLinks alone, since Links() joins the Tags table that was just dropped.
    EXPECT_EQ(Rows("Select TGLITM_ID From TagLinks"), std::vector<std::string>{"c1"});
    EXPECT_EQ(Text("Select ItmCategory From ContactItem Where ITM_ID = 'c1'"), "a");
}

TEST_P(GWTagsTest, AClosedGroupSessionIsRefused) {
    // The id matches no entry of the session, so the call is refused before any tag or item is
    // written.
    EXPECT_FALSE(SetItemTags(Session->SessionID + "-closed", "c1", "a", ""));
    EXPECT_EQ(Session->LastError, 6);
    EXPECT_TRUE(Links().empty());
}

TEST_P(GWTagsTest, RenamingATagRenamesItInTheItemsOfItsGroup) {
    ASSERT_TRUE(SetItemTags(GSID(Events), "e1", "b, a", ""));
    ASSERT_TRUE(SetItemTags(GSID(Contacts), "c1", "a", ""));
    ASSERT_TRUE(SetItemTags(GSID(Other), "c3", "a", ""));
    TTags::Init(*Session);
    TTag* a = Session->Tags->GetTag(*Session, Contacts, "a");
    ASSERT_NE(a, nullptr);
    const TTag old = *a;
    // Tags belong to the group, not the folder: a rename through the contacts entry also turns the
    // event's "b, a" into "b, c", in place. Contact c3 keeps its "a" because that is a tag of g2.
    EXPECT_EQ(TTag::Save(*Session, Contacts, &old, "c", ""), old.TagID);
    EXPECT_EQ(Text("Select EvnType From Event Where EVN_ID = 'e1'"), "b, c");
    EXPECT_EQ(Text("Select ItmCategory From ContactItem Where ITM_ID = 'c1'"), "c");
    EXPECT_EQ(Text("Select ItmCategory From ContactItem Where ITM_ID = 'c3'"), "a");
    EXPECT_EQ(TagRows(), (std::vector<std::string>{"g1|b", "g1|c", "g2|a"}));
    // The cache follows only when told.
    EXPECT_NE(Session->Tags->UpdateTag(*Session, Contacts, "c", old.TagID, "a"), nullptr);
    EXPECT_EQ(Session->Tags->GetTagID(*Session, Contacts, "c"), old.TagID);
    EXPECT_EQ(Session->Tags->GetTagID(*Session, Contacts, "a"), "");
}

TEST_P(GWTagsTest, DeletingATagRemovesItsLinksRowAndName) {
    ASSERT_TRUE(SetItemTags(GSID(Events), "e1", "b, a", ""));
    ASSERT_TRUE(SetItemTags(GSID(Contacts), "c1", "a", ""));
    TTags::Init(*Session);
    const TTag a = *Session->Tags->GetTag(*Session, Contacts, "a");
    // The name is also cut out of the items' own text: "b, a" becomes "b", and a text of "a" alone
    // becomes empty.
    EXPECT_TRUE(a.DeleteTag(*Session, Contacts));
    EXPECT_EQ(Links(), std::vector<std::string>{"e1|b"});
    EXPECT_EQ(TagRows(), std::vector<std::string>{"g1|b"});
    EXPECT_EQ(Text("Select EvnType From Event Where EVN_ID = 'e1'"), "b");
    EXPECT_EQ(Text("Select ItmCategory From ContactItem Where ITM_ID = 'c1'"), "");
}

TEST_P(GWTagsTest, TouchingATagStampsOnlyItsItems) {
    // The value 5 is a mark: a row that still holds it has not been stamped. Contact c2 gets no
    // tag and must keep it.
    Exec("Update ContactItem Set Itm_Modified = 5");
    Exec("Update Event Set Evn_Modified = 5");
    ASSERT_TRUE(SetItemTags(GSID(Contacts), "c1", "a", ""));
    ASSERT_TRUE(SetItemTags(GSID(Events), "e1", "a", ""));
    TTags::Init(*Session);
    EXPECT_TRUE(Session->Tags->GetTag(*Session, Contacts, "a")->TouchItems(*Session));
    EXPECT_NE(Text("Select Itm_Modified From ContactItem Where ITM_ID = 'c1'"), "5");
    EXPECT_EQ(Text("Select Itm_Modified From ContactItem Where ITM_ID = 'c2'"), "5");
    EXPECT_NE(Text("Select Evn_Modified From Event Where EVN_ID = 'e1'"), "5");
}

TEST_P(GWTagsTest, TheCacheLoadsPerGroupAndIsForgottenThroughTheSessionHook) {
    InitGWTagsUnit();
    Exec("Insert Into Tags (TAG_ID, TagName, TAGGRP_ID) Values ('t1', 'a', 'g1'), ('t2', 'a', 'g2')");
    TTags::Init(*Session);
    TTags& tags = *Session->Tags;
    EXPECT_EQ(tags.GetTagID(*Session, Contacts, "A"), "t1");
    EXPECT_EQ(tags.GetTagID(*Session, Other, "a"), "t2");
    // An index beyond the session's entries gives an empty id, not a failure.
    EXPECT_EQ(tags.GetTagID(*Session, 99, "a"), "");
    // Changes the id behind the cache's back, so the lookups show their source: t1 comes from
    // memory, t3 from a fresh load.
    Exec("Update Tags Set TAG_ID = 't3' Where TAG_ID = 't1'");
    EXPECT_EQ(tags.GetTagID(*Session, Contacts, "a"), "t1");
    EXPECT_TRUE(tags.DeleteTag(*Session, Contacts, "a"));
    EXPECT_FALSE(tags.DeleteTag(*Session, Contacts, "a"));
    // A name removed from the cache is not looked up in the table again while the group stays
    // loaded, although its row still stands.
    EXPECT_EQ(tags.GetTagID(*Session, Contacts, "a"), "");
    ForgetSessionTags(*Session, "g1");
    EXPECT_EQ(tags.GetTagID(*Session, Contacts, "a"), "t3");
    // Forgetting g1 left g2 loaded, and the lookup above loaded g1 again.
    EXPECT_EQ(tags.Groups.size(), 2u);
    // An empty group id forgets every group.
    ForgetSessionTags(*Session, "");
    EXPECT_TRUE(tags.Groups.empty());
    // UpdateTag does not load a group by itself; with nothing cached it returns null.
    EXPECT_EQ(tags.UpdateTag(*Session, Contacts, "b", "t9", ""), nullptr);
}

// Runs each TEST_P above once per database. Without a usable MariaDB server those runs fail in
// SetUpDatabase; they are not skipped.
INSTANTIATE_TEST_SUITE_P(Databases, GWTagsTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
