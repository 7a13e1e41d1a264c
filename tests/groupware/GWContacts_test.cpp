/*
 * Tests the contacts store against real SQLite and MariaDB databases. Cards, contacts XML and LDIF
 * go in through AddVCard, and column texts through AddContactInfo; the results are read both as
 * table rows and as exports. Calls name an opened folder entry, which carries group, folder and
 * rights, so tests open further entries to act with other rights or from another place. A failed
 * call answers an empty id or false and leaves a number in Session->LastError, which has to be
 * read before the next call. Some tests also replace hooks, settings or job runners shared beyond
 * the session.
 */
#include "groupware/GWContacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWContactExport.h"
#include "groupware/GWContactImport.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "groupware/GWGroups.h"
#include "groupware/GWHelperRights.h"
#include "groupware/GWQueue.h"
#include "groupware/GWTags.h"
#include "groupware/GWTransactions.h"
#include "lib/StringUnit.h"
#include "lib/XMLUnit.h"
#include "support/ChildProcess.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvertContacts.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// What the migration tool sends for a book contact.
std::string BookContact(const std::string& FileAs, const std::string& Extra) {
    // FileAs and Extra go into the XML as they are, so a caller must escape markup itself, as the
    // mail address written with &lt; and &gt; below does.
    return "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
           "xmlns:AirSyncBase=\"urn:AirSyncBase\"><Contacts:FileAs>" +
           FileAs + "</Contacts:FileAs>" + Extra + "</ApplicationData>";
}

// Other tests depend on this content. Its home and business streets give two location rows, the
// cut texts are found by searching for "Austin", the Body and the WebPage element, and one
// duplicate case swaps ">Austin<" for another city.
const char* const AnnExtra =
    "<Contacts:Email1Address>ann@x.test</Contacts:Email1Address>"
    "<Contacts:HomeTelephoneNumber>+1 555 0104</Contacts:HomeTelephoneNumber>"
    "<Contacts:MobileTelephoneNumber>+1 555 0101</Contacts:MobileTelephoneNumber>"
    "<Contacts:HomeAddressStreet>1 Main St</Contacts:HomeAddressStreet>"
    "<Contacts:HomeAddressCity>Austin</Contacts:HomeAddressCity>"
    "<Contacts:BusinessAddressStreet>2 Work Rd</Contacts:BusinessAddressStreet>"
    "<Contacts:WebPage>http://ann.test/</Contacts:WebPage>"
    "<Contacts:Body>Met at the fair</Contacts:Body>";

// Each test starts with a fresh session and one "Contacts" entry of level 2 in the session's own
// group, kept in Folder.
class GWContactsTest : public ::testing::TestWithParam<TGWBackend>, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        // The units' own hooks (the trash move) come back after a test that
        // replaced them, whatever ran before.
        SavedHooks = GetContactItemHooks();
        SetUpDatabase(GetParam());
        Session = OwnerSession();
        ASSERT_TRUE(Session);
        Folder = OpenEntry("Contacts", 2);
    }
    void TearDown() override {
        // Done here and not at the end of a test, so the hooks also come back when a failed ASSERT
        // leaves the test early.
        SetContactItemHooks(SavedHooks);
        Session.Reset();
        TearDownDatabase();
    }
    TContactItemHooks SavedHooks;
    // A folder entry of Group (g1, the session's own, unless told) with the
    // rights of Level.
    std::string OpenEntry(const std::string& Name, uint32_t Level, bool Owner = true,
                          const std::string& Group = "g1") {
        // Levels as the tests use them: 0 and 1 read without writing, 2 may change and delete what
        // others own, and 3 reads and inserts but leaves other owners' items alone.
        TGroupRights rights;
        SetGroupRights(rights, Level, Owner);
        const int32_t i = AddGroupSession(*Session, Group, "o1", rights);
        // The reference is used at once and the id is what callers keep, since later calls add
        // entries to the same list and may move its elements.
        TGroupSession& g = Session->GroupSessions[static_cast<size_t>(i)];
        g.GroupType = gtFolder;
        g.GroupFolder = Name;
        g.FolderType = "C";
        return g.GroupSessionID;
    }
    // Counts the whole table across folders and groups, so a test with several entries has to
    // expect their sum.
    static int Count(const std::string& Table) { return static_cast<int>(Rows("SELECT 1 FROM " + Table).size()); }
    static std::unique_ptr<TvCard> Read(const std::string& Text) {
        auto card = std::make_unique<TvCard>();
        card->SetVersit(Text);
        return card;
    }

    TGWSessionRef Session;
    std::string Folder;
};

// ---- The migration tool's road ---------------------------------------------------------

TEST_P(GWContactsTest, BookContactIsAddedOnceAndReadBack) {
    const std::string xml = BookContact("Ann Lee", AnnExtra);
    const std::string id = AddVCard(Folder, xml, "", "EAS;VERIFY");
    ASSERT_FALSE(id.empty()) << Session->LastError << " " << GetLastDBError();
    // The single name "Ann Lee" is split into first name and surname. Folder and owner come from
    // the entry the card was added through, not from the XML.
    EXPECT_EQ(Rows("SELECT ITM_ID, ItmClassifyAs, ItmFirstName, ItmSurname, ItmFolder, ITMOWN_ID FROM ContactItem"),
              std::vector<std::string>{id + "|Ann Lee|Ann|Lee|Contacts|o1"});
    // A rerun after a partial failure adds no second copy.
    EXPECT_EQ(AddVCard(Folder, xml, "", "EAS;VERIFY"), id);
    EXPECT_EQ(Count("ContactItem"), 1);
    const int locations = Count("ContactLocation");
    // One row for the home address and one for the business address; mail, phones and page fit
    // into these and add none.
    EXPECT_EQ(locations, 2);

    const auto card = Read(GetContactVCard(Folder, id, ""));
    EXPECT_EQ(card->FN, "Ann Lee");
    EXPECT_EQ(card->Note, "Met at the fair");
    ASSERT_EQ(card->Email.size(), 1u);
    EXPECT_EQ(card->Email[0].Email, "ann@x.test");
    std::vector<std::string> phones;
    for (const TvCardPhone& p : card->Phone) phones.push_back(p.Phone);
    EXPECT_EQ(phones, (std::vector<std::string>{"+1 555 0104", "+1 555 0101"}));
    ASSERT_EQ(card->URL.size(), 1u);
    EXPECT_EQ(card->URL[0].URL, "http://ann.test/");
    // And as ActiveSync XML, every element the tool sent is there again.
    const std::string eas = GetContactVCard(Folder, id, "EAS");
    // Each search text ends with the "<" of the closing tag, so the value must match to its end.
    for (const char* e : {"<Contacts:FileAs>Ann Lee<", "<Contacts:Email1Address>ann@x.test<",
                          "<Contacts:HomeTelephoneNumber>+1 555 0104<", "<Contacts:HomeAddressCity>Austin<",
                          "<Contacts:BusinessAddressStreet>2 Work Rd<", "<Contacts:WebPage>http://ann.test/<"})
        EXPECT_NE(eas.find(e), std::string::npos) << e << "\n" << eas;
}

// A new contact sent as XML is stored as the vCard text converted from it
// would be: the card that reads back as that text is stored without it, and
// the one that does not is read from it.
TEST_P(GWContactsTest, ContactFromXMLIsStoredAsItsVCardText) {
    // The id and the stamps are left out, as they differ between two writes of the same contact.
    const char* const ItemColumns =
        "SELECT ItmClass, ItmShareType, ItmCategory, ItmDescription, ItmDescFormat, ItmClassifyAs, ItmTitle, "
        "ItmSuffix, ItmSurname, ItmFirstName, ItmMiddleName, ItmNickName, ItmJobTitle, ItmCompany, ItmDepartment, "
        "ItmBDate FROM ContactItem";
    // Ordered by type, because the order in which the database returns rows is not fixed
    // otherwise.
    const char* const LocationColumns =
        "SELECT LctType, LctDescription, LctStreet, LctCity, LctState, LctZIP, LctCountry, LctWebPage, LctEmail1, "
        "LctEmail2, LctIM, LctPhnHome1, LctPhnWork1, LctPhnMobile, LctPhnPager FROM ContactLocation ORDER BY LctType";
    // Beside plain values the cases hold ones that may change on their way through a vCard: a mail
    // with a display name, a page without a scheme, a name with a semicolon, a birthday and
    // non-ASCII letters.
    const struct {
        const char* Name;
        std::string XML;
    } cases[] = {
        {"plain", BookContact("Ann Lee", "<Contacts:Email1Address>Ann Lee &lt;Ann@X.Test&gt;</Contacts:Email1Address>"
                                         "<Contacts:HomeAddressCity>Austin</Contacts:HomeAddressCity>"
                                         "<Contacts:WebPage>ann.test</Contacts:WebPage>"
                                         "<Contacts:Body>Met at the fair</Contacts:Body>")},
        {"nothing but a name", BookContact("Bo", "")},
        {"escaped characters", BookContact("Lee; Ann", AnnExtra)},
        {"birthday and non-ASCII", BookContact("J\xC3\xA9r\xC3\xB4me", "<Contacts:Birthday>2001-02-03T00:00:00.000Z"
                                                                      "</Contacts:Birthday>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string text;
        ASSERT_TRUE(ContactsXMLToVCard(c.XML, true, 0, text));
        std::vector<std::string> items[2], locations[2];
        // Round 0 stores the XML, round 1 the vCard text converted from it. Both tables are
        // emptied after each round, so every snapshot holds one contact and VERIFY is not needed.
        for (int i = 0; i < 2; ++i) {
            ASSERT_FALSE(AddVCard(Folder, i == 0 ? c.XML : text, "", i == 0 ? "EAS" : "").empty());
            items[i] = Rows(ItemColumns);
            locations[i] = Rows(LocationColumns);
            Exec("DELETE FROM ContactLocation");
            Exec("DELETE FROM ContactItem");
        }
        EXPECT_EQ(items[0], items[1]);
        EXPECT_EQ(locations[0], locations[1]);
        // Two empty results would be equal as well, so one of them is checked to hold a contact.
        EXPECT_EQ(items[0].size(), 1u);
    }
}

TEST_P(GWContactsTest, CutOrUnbalancedActiveSyncTextStoresNothing) {
    const std::string whole = BookContact("Ann Lee", AnnExtra);
    // Built as a std::string with a length, since the 5000 NUL bytes would end a C string. The
    // root element stays open as well.
    const std::string deep = "<ApplicationData><Contacts:FileAs>Deep</Contacts:FileAs>" + std::string(5000, '\0');
    // The offsets place the cuts: find("Austin") + 3 ends the text at "Aus", and
    // find("<Contacts:WebPage>") + 7 ends it at "<Contac". In "nested without end" the replace
    // call swaps the 2000 characters for 500 "<", so no "x" is left.
    const struct {
        const char* Name;
        std::string Text;
    } cases[] = {
        {"cut inside an element", whole.substr(0, whole.find("Austin") + 3)},
        {"cut after an element", whole.substr(0, whole.find("<Contacts:Body>"))},
        {"root never closed", whole.substr(0, whole.rfind("</ApplicationData>"))},
        {"end tag of another element", BookContact("Ann Lee", "<Contacts:Body>note</Contacts:Title>")},
        {"stray end tag", BookContact("Ann Lee", "</Contacts:Body>")},
        {"cut inside a tag", whole.substr(0, whole.find("<Contacts:WebPage>") + 7)},
        {"nested without end", "<ApplicationData>" + std::string(2000, 'x').replace(0, 2000, 2000 / 4, '<') + "</ApplicationData>"},
        {"NUL after an element", deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Reset for each case, so that the 4 checked below was set by this call and not left over
        // from the one before.
        Session->LastError = 0;
        EXPECT_EQ(AddVCard(Folder, c.Text, "", "EAS;VERIFY"), "");
        EXPECT_EQ(Session->LastError, 4);
    }
    // Counted once after the loop, which covers every case, since nothing is deleted in between.
    EXPECT_EQ(Count("ContactItem"), 0);
    EXPECT_EQ(Count("ContactLocation"), 0);
    // The whole text is stored.
    EXPECT_FALSE(AddVCard(Folder, whole, "", "EAS;VERIFY").empty());
}

// Logged in as the super user acting for the account, the default contacts
// folder opened through the folders API, as the tool does.
TEST_P(GWContactsTest, TheToolsRoadThroughTheFoldersAPI) {
    std::string super;
    ASSERT_FALSE(LoginUser("gwadmin", "Gw-S3cret", "192.0.2.7", super, false, "PLAIN|").empty());
    std::string owner;
    ASSERT_FALSE(CreateUser(super, "ann@example.com", 0, owner).empty());
    ASSERT_TRUE(SubstituteUser(super, "ann@example.com"));
    std::string group, folder;
    ASSERT_TRUE(OpenGroup(super, "*", "", group, 0));
    // The folder list makes the standard folders of a new owner.
    EXPECT_NE(GetFolderList(group, {}).find("Contacts"), std::string::npos);
    // Has to follow the folder list call, which made the folder that is opened here.
    ASSERT_TRUE(corvane::OpenFolder(group, "Contacts", false, folder));
    const std::string xml = BookContact("Bob Stone", "<Contacts:Email1Address>bob@x.test</Contacts:Email1Address>");
    const std::string id = AddVCard(folder, xml, "", "EAS;VERIFY");
    ASSERT_FALSE(id.empty());
    // VERIFY recognises the contact on this road too: the second import answers the first one's
    // id.
    EXPECT_EQ(AddVCard(folder, xml, "", "EAS;VERIFY"), id);
    const auto card = Read(GetContactVCard(folder, id, ""));
    EXPECT_EQ(card->FN, "Bob Stone");
    ASSERT_EQ(card->Email.size(), 1u);
    EXPECT_EQ(card->Email[0].Email, "bob@x.test");
    EXPECT_EQ(Rows("SELECT ItmFolder FROM ContactItem"), std::vector<std::string>{"Contacts"});
    EXPECT_TRUE(LogoutUser(super));
}

// Notices of a session opened as the tool opens it name the folder owner's
// address.
TEST_P(GWContactsTest, ChangeNoticesNameTheFolderOwnersAddress) {
    // Static, so that the lambda below can reach it without a capture. It therefore outlives one
    // run and is cleared first, as the test runs once per database.
    static std::vector<std::string> notices;
    notices.clear();
    TGroupwareFollowUpHooks hooks;
    hooks.SendNotice = [](TServiceType, std::string_view Account, TNotificationAction NA, TNotificationType,
                          std::string_view) { notices.push_back(std::string(Account) + " " + std::to_string(NA)); };
    SetGroupwareFollowUpHooks(hooks);
    MailSettings().GroupwareNotifications = 1;
    std::string super;
    ASSERT_FALSE(LoginUser("gwadmin", "Gw-S3cret", "192.0.2.7", super, false, "PLAIN|").empty());
    std::string owner;
    ASSERT_FALSE(CreateUser(super, "ann@example.com", 0, owner).empty());
    ASSERT_TRUE(SubstituteUser(super, "ann@example.com"));
    std::string group, folder;
    ASSERT_TRUE(OpenGroup(super, "*", "", group, 0));
    // Called for its effect as well: the list makes the standard folders of the new account, and
    // OpenFolder needs "Contacts" to exist.
    EXPECT_NE(GetFolderList(group, {}).find("Contacts"), std::string::npos);
    ASSERT_TRUE(corvane::OpenFolder(group, "Contacts", false, folder));
    const std::string a = AddVCard(folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n", "", "");
    const std::string b = AddVCard(folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\nEND:VCARD\r\n", "", "");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_TRUE(DeleteContact(folder, a, false, ""));
    EXPECT_TRUE(DeleteContacts(folder, "Contacts", {b}, "", "", false));
    // The number is the action: 0 for the two additions, 1 for the two deletions, one of them
    // through DeleteContact and one through DeleteContacts. The address is ann's, although gwadmin
    // logged in.
    EXPECT_EQ(notices, (std::vector<std::string>{"ann@example.com 0", "ann@example.com 0", "ann@example.com 1",
                                                 "ann@example.com 1"}));
    EXPECT_TRUE(LogoutUser(super));
}

// Categories become tags of the group, and the write is announced once the
// rows are stored.
TEST_P(GWContactsTest, CategoriesBecomeTagsAndTheWriteIsAnnounced) {
    static std::vector<std::string> notices;
    notices.clear();
    TGroupwareFollowUpHooks hooks;
    hooks.SendNotice = [](TServiceType, std::string_view Account, TNotificationAction NA, TNotificationType,
                          std::string_view Params) {
        // Keeps the parameters too, since their form is checked below.
        notices.push_back(std::string(Account) + " " + std::to_string(NA) + " " + std::string(Params));
    };
    SetGroupwareFollowUpHooks(hooks);
    MailSettings().GroupwareNotifications = 1;
    const std::string id = AddVCard(
        Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:T\r\nCATEGORIES:Friends,Work\r\nEND:VCARD\r\n", "", ";NOTIF=x");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Rows("SELECT TagName FROM Tags ORDER BY TagName"), (std::vector<std::string>{"Friends", "Work"}));
    EXPECT_EQ(Count("TagLinks"), 2);
    // One notice for the whole card, although the item, its location and two tags were written.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].substr(0, 17), "jo@example.com 0 ");
    EXPECT_EQ(notices[0].substr(17, id.size() + 3), id + ";C;");
    EXPECT_EQ(notices[0].substr(notices[0].size() - 2), ";x");
    const std::string tags = GetTagList(Folder, "", "", false);
    EXPECT_NE(tags.find("Friends"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Work"), std::string::npos) << tags;
    // A rename keeps the tag's id.
    const std::string before = Rows("SELECT TAG_ID FROM Tags WHERE TagName = 'Work'").at(0);
    // The third argument is the previous name. With it the existing row is renamed and its id
    // answered, so links that point at the tag stay valid.
    EXPECT_EQ(SaveTag(Folder, "Job", "Work", ""), before);
    EXPECT_EQ(Rows("SELECT TagName FROM Tags ORDER BY TagName"), (std::vector<std::string>{"Friends", "Job"}));
    // An empty name makes no tag and answers an empty id.
    EXPECT_EQ(SaveTag(Folder, "", "", ""), "");
    EXPECT_TRUE(DeleteContact(Folder, id, false, ""));
    // The links go with the contact, which leaves no link to an item that is gone.
    EXPECT_EQ(Count("TagLinks"), 0);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].substr(0, 17), "jo@example.com 1 ");
}

// Tags are part of storing the card: when they cannot be written, the item and its location are
// not kept either, and the call answers an empty id with error 4.
TEST_P(GWContactsTest, ACardWhoseTagsCannotBeWrittenIsNotStored) {
    Exec("DROP TABLE Tags");
    EXPECT_EQ(AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:T\r\nTEL:1\r\nCATEGORIES:Friends\r\nEND:VCARD\r\n",
                       "", ""),
              "");
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_EQ(Count("ContactItem"), 0);
    EXPECT_EQ(Count("ContactLocation"), 0);
    // A card without categories needs no tags.
    EXPECT_FALSE(AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:U\r\nEND:VCARD\r\n", "", "").empty());
}

// A tag made by an import whose rows do not stand (its caller rolls back,
// its caller takes its part back, or its card fails) goes with them: no row
// is left, and the session does not keep it either, else a later import
// would link its contact to a tag no row holds. A tag that stood before
// stays.
TEST_P(GWContactsTest, ATagAnImportMadeGoesWithRowsThatDoNotStand) {
    // The three ways in which rows can fail to stand: RollBack makes the commit itself fail,
    // TakeBack removes the queued entries before a commit that succeeds, and CardFails lets the
    // last category be refused.
    enum TEnd { RollBack, TakeBack, CardFails };
    const struct {
        const char* Name;
        TEnd End;
        // A name of its own for each case, because each round ends with an import that does store
        // the tag; a shared name would already exist in the next round.
        const char* Tag;
    } cases[] = {{"the caller rolls back", RollBack, "Fresh1"},
                 {"the caller takes its part back", TakeBack, "Fresh2"},
                 {"the card fails", CardFails, "Fresh3"}};
    // A rolled-back session forgets its tags through the tags unit, as once started.
    InitGWTagsUnit();
    // Inserted by hand with a known id, so the test can tell the old tag that stayed from one made
    // again under the same name.
    Exec("INSERT INTO Tags (TAG_ID, TagName, TAGGRP_ID) VALUES ('t-old', 'Old', 'g1')");
    const TTagItemHooks saved = GetTagItemHooks();
    TTagItemHooks refusing = saved;
    // Refuses the one name and hands the others to the real SaveTag. With "Old,Fresh3,Refused" the
    // refused name comes last, after one tag that already stood and one that is new.
    refusing.SaveTag = [](std::string_view GroupSessionID, std::string_view Name) {
        return Name == "Refused" ? std::string() : SaveTag(GroupSessionID, Name, {}, {});
    };
    const auto card = [](const std::string& Categories) {
        return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:T\r\nCATEGORIES:" + Categories + "\r\nEND:VCARD\r\n";
    };
    // Finds links whose tag has no row, the state a remembered but vanished tag id would lead to.
    const std::string dangling = "SELECT TGL_ID FROM TagLinks WHERE TGLTAG_ID NOT IN (SELECT TAG_ID FROM Tags)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string tag = c.Tag;
        // An outer transaction of the caller, so what AddVCard writes stands or falls with
        // EndSessionTransaction below.
        BeginSessionTransaction(*Session);
        // Marks where the caller's part of the queue begins; TakeBackQueued returns to this
        // length.
        const size_t before = QueuedEntryCount(*Session);
        if (c.End == CardFails) {
            SetTagItemHooks(refusing);
            EXPECT_EQ(AddVCard(Folder, card("Old," + tag + ",Refused"), "", ""), "");
            // The real hook returns at once, since the import at the end of the round must be able
            // to save its tags.
            SetTagItemHooks(saved);
        } else {
            EXPECT_FALSE(AddVCard(Folder, card("Old," + tag), "", "").empty());
        }
        // A statement on a table that does not exist, queued after the card's rows, makes the
        // commit fail.
        if (c.End == RollBack) ExecSessionSQL(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
        if (c.End == TakeBack) TakeBackQueued(*Session, before);
        // Only the RollBack case fails to commit. In the other two the transaction ends well, with
        // nothing of the card left in it.
        EXPECT_EQ(EndSessionTransaction(*Session, false), c.End != RollBack);
        EXPECT_EQ(Rows("SELECT TagName FROM Tags WHERE TagName = " + QuoteSQLString(tag)),
                  std::vector<std::string>{});
        // The id is still the one inserted by hand, so undoing the import did not remove and
        // remake the older tag.
        EXPECT_EQ(Rows("SELECT TAG_ID FROM Tags WHERE TagName = 'Old'"), std::vector<std::string>{"t-old"});
        // The next import of the same name makes the tag and links to it.
        const std::string id = AddVCard(Folder, card(tag + ",Old"), "", "");
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(Rows("SELECT TagName FROM TagLinks, Tags WHERE TGLTAG_ID = TAG_ID AND TGLITM_ID = " +
                       QuoteSQLString(id) + " ORDER BY TagName"),
                  (std::vector<std::string>{tag, "Old"}));
        EXPECT_EQ(Rows(dangling), std::vector<std::string>{});
    }
}

TEST_P(GWContactsTest, TagLinksAreSetOnlyForAnItemOfTheFolder) {
    // The contact lies in "Other" while the first SetItemTags call comes through "Contacts". The
    // session may write in both folders, so the refusal rests on the item's place and not on
    // missing rights.
    const std::string other = OpenEntry("Other", 2);
    const std::string id =
        AddVCard(other, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:T\r\nCATEGORIES:Old\r\nEND:VCARD\r\n", "", "");
    ASSERT_FALSE(id.empty());
    const std::string links = "SELECT TagName FROM TagLinks, Tags WHERE TGLTAG_ID = TAG_ID AND TGLITM_ID = ";
    ASSERT_EQ(Rows(links + QuoteSQLString(id)), std::vector<std::string>{"Old"});
    EXPECT_FALSE(SetItemTags(Folder, id, "New", ""));
    EXPECT_EQ(Rows(links + QuoteSQLString(id)), std::vector<std::string>{"Old"});
    // The tag text is also kept in the item row, and a refused call must leave it in step with the
    // links.
    EXPECT_EQ(Rows("SELECT ItmCategory FROM ContactItem"), std::vector<std::string>{"Old"});
    EXPECT_EQ(Count("TagLinks"), 1);
    // Through its own folder the item's links change.
    EXPECT_TRUE(SetItemTags(other, id, "New", ""));
    EXPECT_EQ(Rows(links + QuoteSQLString(id)), std::vector<std::string>{"New"});
}

// The global address-list jobs that the own card's writes queue.
struct TGALJobs {
    // Static members, because the runners are plain functions without an object. The mutex guards
    // Seen, which the job runners fill while the test waits for it.
    static inline std::mutex Lock;
    static inline std::condition_variable Changed;
    static inline std::vector<std::string> Seen;
    // The two runners write lines of different form, so the test can tell a job for one address
    // from the job for all lists.
    static void One(std::string_view Address, std::string_view) { Add("one " + std::string(Address)); }
    static void All(std::string_view, std::string_view) { Add("all"); }
    static void Add(std::string Line) {
        std::lock_guard<std::mutex> l(Lock);
        Seen.push_back(std::move(Line));
        Changed.notify_all();
    }
};

TEST_P(GWContactsTest, TheOwnCardQueuesAddressListUpdatesUnlessToldNot) {
    // Without a running queue no job would arrive and the wait below would use up its whole time.
    ASSERT_NE(GroupwareQueue(), nullptr);
    TGALJobs::Seen.clear();
    // The setter returns the runner it replaces, which is put back at the end of the test.
    const TGroupwareJobRunner one = SetGroupwareJobRunner(gjtSyncGAL, TGALJobs::One);
    const TGroupwareJobRunner all = SetGroupwareJobRunner(gjtSyncAllGALs, TGALJobs::All);
    const std::string card = OpenEntry("@@mycard@@", 2);
    Session->User.Attribute = aaGroup;
    // The session's address is changed between the two calls so that it shows which call queued a
    // job.
    Session->Email = "skipped@example.com";
    const std::string id = AddVCard(card, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Me\r\nEND:VCARD\r\n", "", ";NOGAL");
    ASSERT_FALSE(id.empty());
    Session->Email = "team@example.com";
    // The column text is empty: an update that changes no column still queues the address list
    // jobs.
    EXPECT_EQ(AddContactInfo(card, "", id, ""), id);
    // The jobs run in the order queued, so a job of the first call would be
    // seen before those of the second.
    {
        std::unique_lock<std::mutex> l(TGALJobs::Lock);
        // The condition is also tested before waiting, so jobs that ran early are not missed. The
        // time limit turns a missing job into a failure instead of a hang.
        EXPECT_TRUE(TGALJobs::Changed.wait_for(l, std::chrono::seconds(30), [] { return TGALJobs::Seen.size() >= 2; }));
        EXPECT_EQ(TGALJobs::Seen, (std::vector<std::string>{"one team@example.com", "all"}));
    }
    SetGroupwareJobRunner(gjtSyncGAL, one);
    SetGroupwareJobRunner(gjtSyncAllGALs, all);
}

// The name alone does not make a duplicate. Mail, phones and addresses have to agree too, and
// without VERIFY even an equal contact is stored again.
TEST_P(GWContactsTest, VerifyCountsOnlyAnEqualContactAsDuplicate) {
    const std::string first = AddVCard(Folder, BookContact("Ann Lee", AnnExtra), "", "EAS;VERIFY");
    ASSERT_FALSE(first.empty());
    const struct {
        const char* Name;
        std::string Data;
        const char* Options;
        bool Duplicate;
    } cases[] = {
        {"same card as vCard text is the same contact",
         "", "EAS;VERIFY", true},
        {"another person of the same name",
         BookContact("Ann Lee", "<Contacts:Email1Address>other@x.test</Contacts:Email1Address>"), "EAS;VERIFY",
         false},
        {"same name, same mail, another phone",
         BookContact("Ann Lee", std::string(AnnExtra) + "<Contacts:PagerNumber>9</Contacts:PagerNumber>"),
         "EAS;VERIFY", false},
        {"same name, mail and phones, another home city",
         BookContact("Ann Lee", ReplaceString(AnnExtra, ">Austin<", ">Dallas<", 0)), "EAS;VERIFY", false},
        {"without VERIFY a copy is made", BookContact("Ann Lee", AnnExtra), "EAS", false},
    };
    // Starts at 1 for the contact above and grows with each case that is no duplicate. The stored
    // contacts stay, so later cases are compared with them as well.
    int expected = 1;
    for (const auto& c : cases) {
        // An empty Data stands for the first contact's own XML, sent again.
        const std::string data = c.Data.empty() ? BookContact("Ann Lee", AnnExtra) : c.Data;
        const std::string id = AddVCard(Folder, data, "", c.Options);
        ASSERT_FALSE(id.empty()) << c.Name;
        if (c.Duplicate) {
            EXPECT_EQ(id, first) << c.Name;
        } else {
            EXPECT_NE(id, first) << c.Name;
            ++expected;
        }
        EXPECT_EQ(Count("ContactItem"), expected) << c.Name;
    }
}

// The namesake query carries the name as a value: quotes, backslashes, a
// "?" or a trailing blank in it neither break the query nor hide the first
// copy.
TEST_P(GWContactsTest, VerifyFindsTheFirstCopyWhateverTheNameHolds) {
    // The names are written into XML unescaped, so the last one is given with entities and stands
    // for "&<x>". The second, without its C++ escapes, reads C:\dir\n \' '' end, mixing the two
    // usual ways of escaping a quote in SQL.
    const char* const names[] = {"O'Brien", "C:\\dir\\n \\' '' end", "Who? Me ?", "Ann Lee  ", "&amp;&lt;x&gt;"};
    int expected = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string xml = BookContact(name, AnnExtra);
        const std::string id = AddVCard(Folder, xml, "", "EAS;VERIFY");
        ASSERT_FALSE(id.empty()) << Session->LastError << " " << GetLastDBError();
        // The count grows by one with each name, so no name is taken for an earlier one.
        EXPECT_EQ(Count("ContactItem"), ++expected);
        EXPECT_EQ(AddVCard(Folder, xml, "", "EAS;VERIFY"), id) << GetLastDBError();
        EXPECT_EQ(Count("ContactItem"), expected);
    }
}

// Categories are compared as well: the same card is found again, while one with Work alone instead
// of Work,Friends is another contact.
TEST_P(GWContactsTest, VerifyFindsACardWithCategories) {
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cat\r\nCATEGORIES:Work,Friends\r\nEND:VCARD\r\n";
    const std::string a = AddVCard(Folder, card, "", ";VERIFY");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(AddVCard(Folder, card, "", ";VERIFY"), a);
    const std::string fewer = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cat\r\nCATEGORIES:Work\r\nEND:VCARD\r\n";
    EXPECT_NE(AddVCard(Folder, fewer, "", ";VERIFY"), a);
    EXPECT_EQ(Count("ContactItem"), 2);
}

TEST_P(GWContactsTest, VerifyFindsACardRepeatedInOneText) {
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Twice\r\nEND:VCARD\r\n";
    // The second card equals the first of the same call, so the search for duplicates must know
    // the cards just taken in and not only those of earlier calls.
    const std::string id = AddVCard(Folder, card + card, "", ";VERIFY");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Rows("SELECT ITM_ID FROM ContactItem"), std::vector<std::string>{id});
}

// Awkward values are stored byte for byte as the card gives them, whether
// a new contact's columns go to the insert or an update's row text does; a
// card repeated within a call and again in another call is found each time.
TEST_P(GWContactsTest, AwkwardValuesAreStoredAsTheCardGivesThemAndFoundAgain) {
    // Each "%" takes three characters once it is percent-encoded, so this note grows to 210000
    // characters in an encoded row text.
    const std::string hugeNote(70000, '%');
    // The values carry the signs that separate and encode columns in a row text (%, +, &, =),
    // control characters, bytes that are not UTF-8, and property names repeated in another letter
    // case.
    const std::string cards[] = {
        "FN:100% a+b&c=d\r\nN:Lee=;Ann+%41;;;\r\nNOTE:ctl\x01\x02\x1F end\r\nORG:\xFF\xC3 raw;unit & =\r\n"
        "CATEGORIES:a+b,%zz,=\r\n",
        "fn:first\r\nFn:second\r\nnickname:x\r\nNICKNAME:y\r\nBDAY:+2001-02-03\r\nNOTE:" + hugeNote + "\r\n",
        "FN:Adr %2B\r\nADR;TYPE=HOME:;;1 %20 St&;Town=;+1;00123;\r\nTEL;TYPE=CELL:+0012\r\n"
        "EMAIL:a%b+c@x.test\r\n",
    };
    // The columns that hold card content; ids, stamps and the folder are left out, since the two
    // contacts compared below differ there.
    const std::string columns =
        "ItmClass, ItmShareType, ItmCategory, ItmDescription, ItmDescFormat, ItmClassifyAs, ItmSortString, "
        "ItmInternetFreeBusy, ItmGender, ItmNickName, ItmAssistantName, ItmManagerName, ItmSpouse, "
        "ItmOfficeLocation, ItmTitle, ItmSuffix, ItmSurname, ItmFirstName, ItmMiddleName, ItmBDate, "
        "ItmAnniversary, ItmJobTitle, ItmProfession, ItmCompany, ItmDepartment";
    for (const std::string& body : cards) {
        const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
        SCOPED_TRACE(card.substr(0, 80));
        const int before = Count("ContactItem");
        // The doubled text tries the repeat within one call, and the import after it the repeat in
        // another call.
        const std::string id = AddVCard(Folder, card + card, "", ";VERIFY");
        ASSERT_FALSE(id.empty()) << Session->LastError << " " << GetLastDBError();
        EXPECT_EQ(Count("ContactItem"), before + 1) << "the repeat within the call";
        EXPECT_EQ(AddVCard(Folder, card, "", ";VERIFY"), id) << "the repeat in another call";
        // The same card written over another contact through its row text.
        const std::string other =
            AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Other\r\nEND:VCARD\r\n", "", "");
        ASSERT_FALSE(other.empty());
        // Giving an existing id takes the update path, so the same card is written both as a new
        // contact and over another one.
        ASSERT_EQ(AddVCard(Folder, card, other, ""), other) << Session->LastError << " " << GetLastDBError();
        const auto stored = [&](const std::string& Item) {
            return Rows("SELECT " + columns + " FROM ContactItem WHERE ITM_ID = '" + Item + "'");
        };
        const std::vector<std::string> written = stored(id);
        ASSERT_EQ(written.size(), 1u);
        // Insert and update must agree column by column, otherwise a contact would change when
        // saved again without edits.
        EXPECT_EQ(written, stored(other));
        // The expected values are the parser's own reading of the card, which also settles which
        // of two FN lines counts.
        const auto parsed = Read(card);
        // Rows joins columns with "|". Neither the name nor the note is the first or last column
        // of the list, so the bars on both sides show that the whole column matched.
        EXPECT_NE(written[0].find("|" + parsed->FN + "|"), std::string::npos) << written[0];
        EXPECT_NE(written[0].find("|" + parsed->Note + "|"), std::string::npos);
        // Runs for the third card only, the one with an address; the same goes for the phones
        // below, whose CELL type puts them into LctPhnMobile.
        for (const TvCardAddress& a : parsed->Address)
            EXPECT_EQ(Rows("SELECT LctStreet, LctCity, LctState, LctZIP FROM ContactLocation WHERE LCTITM_ID = '" +
                           id + "' AND LctType = 'H'"),
                      std::vector<std::string>{a.Street + "|" + a.Locality + "|" + a.Region + "|" + a.PostalCode});
        for (const TvCardPhone& p : parsed->Phone)
            EXPECT_EQ(Rows("SELECT 1 FROM ContactLocation WHERE LCTITM_ID = '" + id + "' AND LctPhnMobile = '" +
                           p.Phone + "'")
                          .size(),
                      1u);
    }
}

// The database keeps a text value that ends in a blank trimmed, so a card
// with such a value is found again in a later call, and a card differing
// from another only in those blanks is the same contact within a call too.
TEST_P(GWContactsTest, ValuesEndingInBlanksAreFoundAgain) {
    // The blanks sit in different places: around a title, at the end of a note, in both parts of
    // ORG, in address parts and after the name itself.
    const struct {
        const char* Body;
        const char* Twin;  // stored the same; empty: none
    } cases[] = {
        {"FN:Pad1\r\nTITLE: padded \r\n", "FN:Pad1\r\nTITLE:padded\r\n"},
        {"FN:Pad2\r\nNOTE:note \r\nNICKNAME:\r\n", ""},
        {"FN:Pad3\r\nORG:Firm ;Unit \r\n", ""},
        {"FN:Pad4\r\nADR;TYPE=HOME:;;Street 1 ;Town ;;;\r\n", "FN:Pad4\r\nADR;TYPE=HOME:;;Street 1;Town;;;\r\n"},
        {"FN:Pad5 \r\nTITLE:x\r\n", ""},
    };
    for (const auto& c : cases) {
        const std::string card = std::string("BEGIN:VCARD\r\nVERSION:3.0\r\n") + c.Body + "END:VCARD\r\n";
        SCOPED_TRACE(c.Body);
        const int before = Count("ContactItem");
        const std::string id = AddVCard(Folder, card, "", ";VERIFY");
        ASSERT_FALSE(id.empty()) << Session->LastError;
        EXPECT_EQ(AddVCard(Folder, card, "", ";VERIFY"), id) << "the repeat in another call";
        if (*c.Twin) {
            const std::string twin = std::string("BEGIN:VCARD\r\nVERSION:3.0\r\n") + c.Twin + "END:VCARD\r\n";
            EXPECT_EQ(AddVCard(Folder, twin, "", ";VERIFY"), id) << "the twin in another call";
            // Both cards of this text match the contact already stored, so the call answers an id
            // and adds nothing, as the count below confirms.
            EXPECT_FALSE(AddVCard(Folder, twin + card, "", ";VERIFY").empty());
        }
        EXPECT_EQ(Count("ContactItem"), before + 1);
    }
    // Within one call: the card and its twin, in a folder that holds neither.
    const std::string a = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Pad6\r\nTITLE:t \r\nEND:VCARD\r\n";
    const std::string b = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Pad6\r\nTITLE:t\r\nEND:VCARD\r\n";
    const int before = Count("ContactItem");
    ASSERT_FALSE(AddVCard(Folder, a + b, "", ";VERIFY").empty());
    EXPECT_EQ(Count("ContactItem"), before + 1);
}

// Without a name there is nothing to search a duplicate by, so equal cards are stored each time
// rather than merged on their mail address alone. The N line has only empty parts, so no name can
// be completed from it either.
TEST_P(GWContactsTest, CardsWithoutNamesNeverMatch) {
    // A name of blanks alone is stored empty: no name either.
    for (const char* name : {"", "FN: \r\n", "FN:  \t \r\n"}) {
        SCOPED_TRACE(name);
        const std::string card =
            std::string("BEGIN:VCARD\r\nVERSION:3.0\r\n") + name + "N:;;;;\r\nEMAIL:a@x.test\r\nEND:VCARD\r\n";
        const std::string a = AddVCard(Folder, card, "", ";VERIFY");
        const std::string b = AddVCard(Folder, card, "", ";VERIFY");
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        EXPECT_NE(a, b);
        const int before = Count("ContactItem");
        // The rule holds inside one text too: two equal cards without a name give two contacts.
        ASSERT_FALSE(AddVCard(Folder, card + card, "", ";VERIFY").empty());
        EXPECT_EQ(Count("ContactItem"), before + 2) << "within one call";
    }
}

// The X- parameter of a modelled property and the key are kept in attribute
// rows of their own and come back on export.
TEST_P(GWContactsTest, KeptParametersAndTheKeyAreStoredAsAttributesAndExported) {
    const std::string id = AddVCard(Folder,
                                    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Kim\r\n"
                                    "TEL;TYPE=WORK;X-SYNC=a b:+1 555 0100\r\n"
                                    "KEY;ENCODING=b:TUlJQmtleQ==\r\nEND:VCARD\r\n",
                                    "", "");
    ASSERT_FALSE(id.empty());
    // An attribute is kept in two tables, its type and parameter in one and its value in the
    // other, joined by ATR_ID. Ordering by type puts "cert" before "xattr", which the indexes
    // below depend on.
    const std::vector<std::string> rows = Rows(
        "SELECT a.AtrType, v.DataValue FROM ItemAttribute a, ItemAttributeValue v WHERE a.ATRITM_ID = '" + id +
        "' AND v.ATR_ID = a.ATR_ID ORDER BY a.AtrType");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "cert|MIIBkey");
    // Property name, its digest, parameter name and the encoded value (the
    // stored value is encoded once more, as every attribute value is).
    ASSERT_EQ(rows[1].substr(0, 6), "xattr|");
    // Takes off the outer encoding only. The parameter value keeps its own, so the blank in "a b"
    // still shows as %20.
    const std::string xattr = URLDecode(rows[1].substr(6));
    EXPECT_EQ(GetToken(xattr, 0, ';'), "TEL") << xattr;
    EXPECT_EQ(GetToken(xattr, 1, ';').size(), 32u) << xattr;
    // The text starts with "TEL;", so searching from position 4 passes the first semicolon and
    // finds the one after the 32 characters of the digest, at position 36.
    EXPECT_EQ(xattr.substr(xattr.find(';', 4)), ";X-SYNC;a%20b") << xattr;
    std::string text;
    ContactToVCard(Folder, id, "", text);
    EXPECT_NE(text.find("TEL;TYPE=WORK;X-SYNC=a b:+1 555 0100\r\n"), std::string::npos) << text;
    // Searching with the line break in front finds the property at the start of a line and not
    // inside another value.
    const size_t key = text.find("\r\nKEY;");
    ASSERT_NE(key, std::string::npos) << text;
    // 15 characters are the colon, the 12 of the value and the line break, which shows that the
    // value ends there.
    EXPECT_EQ(text.substr(text.find(':', key), 15), ":TUlJQmtleQ==\r\n") << text;
}

TEST_P(GWContactsTest, VerifyKeepsAttributesApart) {
    // The two cards differ in X-COLOR alone. That property lives in the attribute tables, so
    // comparing item and location rows would take them for one contact.
    const std::string base = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bo\r\nX-COLOR:red\r\nEND:VCARD\r\n";
    const std::string a = AddVCard(Folder, base, "", ";VERIFY");
    ASSERT_FALSE(a.empty()) << Session->LastError << GetLastDBError();
    EXPECT_EQ(AddVCard(Folder, base, "", ";VERIFY"), a);
    const std::string b =
        AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bo\r\nX-COLOR:blue\r\nEND:VCARD\r\n", "", ";VERIFY");
    EXPECT_NE(b, a);
    EXPECT_FALSE(b.empty());
    EXPECT_EQ(Rows("SELECT AtrType, AtrParam FROM ItemAttribute WHERE ATRITM_ID = '" + a + "'"),
              std::vector<std::string>{"x|X-COLOR"});
}

TEST_P(GWContactsTest, AFailedDuplicateQueryFailsTheCard) {
    const std::string xml = BookContact("Ann Lee", AnnExtra);
    ASSERT_FALSE(AddVCard(Folder, xml, "", "EAS;VERIFY").empty());
    // The candidate's attributes cannot be read: no guess, no second copy.
    Exec("ALTER TABLE ItemAttribute RENAME TO ItemAttributeAway");
    // An answer of "not found" would store a second copy and "found" could name the wrong contact,
    // so the card fails with error 4 instead.
    EXPECT_EQ(AddVCard(Folder, xml, "", "EAS;VERIFY"), "");
    EXPECT_EQ(Session->LastError, 4);
    Exec("ALTER TABLE ItemAttributeAway RENAME TO ItemAttribute");
    EXPECT_EQ(Count("ContactItem"), 1);
    EXPECT_EQ(Count("ContactLocation"), 2);
}

// Two separate processes run the search and the insert at the same time on one database. The
// search of one must not miss the contact the other is about to store.
TEST_P(GWContactsTest, OneCardImportedByTwoProcessesAtOnceIsStoredOnce) {
    constexpr int Processes = 2;
    std::vector<std::unique_ptr<testing::TChildProcess>> peers;
    const std::string connection = MailSettings().GroupwareConnectionString.Str();
    for (int i = 0; i < Processes; ++i) {
        peers.push_back(std::make_unique<testing::TChildProcess>());
        ASSERT_TRUE(peers.back()->Start(CORVANE_CONTACTS_PEER, {}));
        ASSERT_TRUE(peers.back()->WriteLine("config " + FromOsPath(Dir.Path())));
        ASSERT_TRUE(peers.back()->WriteLine("conn " + connection));
        // Each peer reports "open" before any import starts, so both are ready when the commands
        // go out.
        ASSERT_EQ(peers.back()->ReadLine(), "open");
    }
    // Each imports the same two people: one card twice, and a second person
    // of the same name.
    const std::string one = BookContact("Ann Lee", AnnExtra);
    const std::string other = BookContact("Ann Lee", "<Contacts:Email1Address>o@x.test</Contacts:Email1Address>");
    // The command goes to both peers before either answer is read; reading in between would make
    // the imports run one after the other.
    for (auto& p : peers) ASSERT_TRUE(p->WriteLine("import " + one));
    std::vector<std::string> ids;
    // Answers are collected peer by peer: ids 0 and 1 belong to the first card, ids 2 and 3 to the
    // second.
    for (auto& p : peers) ids.push_back(p->ReadLine());
    for (auto& p : peers) ASSERT_TRUE(p->WriteLine("import " + other));
    for (auto& p : peers) ids.push_back(p->ReadLine());
    for (auto& p : peers) {
        ASSERT_TRUE(p->WriteLine("quit"));
        EXPECT_EQ(p->Wait(), 0);
    }
    // An id has 28 characters, so an empty answer or an error text fails here.
    for (const std::string& id : ids) EXPECT_EQ(id.size(), 28u) << id;
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[2], ids[3]);
    EXPECT_NE(ids[0], ids[2]);
    EXPECT_EQ(Count("ContactItem"), 2);
    // Ann's card has a home and a business address and gives two rows, and the other card gives a
    // single row with its mail: three in all.
    EXPECT_EQ(Count("ContactLocation"), 3);
}

// ---- Import -------------------------------------------------------------------------------------

TEST_P(GWContactsTest, SeveralCardsInOneTextAreStoredTogether) {
    std::string text;
    for (const char* n : {"A", "B", "C"})
        text += std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:") + n + "\r\nEND:VCARD\r\n";
    // The call answers one id for the whole text, that of the last card, here C.
    const std::string id = AddVCard(Folder, text, "", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Rows("SELECT ItmClassifyAs FROM ContactItem WHERE ITM_ID = '" + id + "'"),
              std::vector<std::string>{"C"});
    EXPECT_EQ(Count("ContactItem"), 3);
    const std::string table = AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:D\r\nEND:VCARD\r\n", "", ";EXRESULT");
    EXPECT_EQ(table.substr(0, 22), "ITM_ID&ItemModified&\r\n");
    // The header line is 22 characters long. After it come the id with 28 and five more: "&", one
    // digit, "&" and the line break.
    EXPECT_EQ(table.size(), 22u + 28 + 5);
    EXPECT_EQ(AddVCard(Folder, "no card here", "", ""), "");
}

// A text that holds no card stores nothing; the ";EXRESULT" table then
// names no item and no change.
TEST_P(GWContactsTest, ATextWithoutACardStoresNothing) {
    // An empty answer normally means failure, but with EXRESULT the table comes back even without
    // a card, with an empty id and a 0. The option is recognised in lower case too.
    const struct {
        const char* Text;
        const char* Options;
        const char* Result;
    } cases[] = {
        {"no card here", "", ""},
        {"no card here", ";EXRESULT", "ITM_ID&ItemModified&\r\n&0&\r\n"},
        {"", ";exresult", "ITM_ID&ItemModified&\r\n&0&\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Text) + c.Options);
        EXPECT_EQ(AddVCard(Folder, c.Text, "", c.Options), c.Result);
    }
    EXPECT_EQ(Count("ContactItem"), 0);
    EXPECT_EQ(Count("ContactLocation"), 0);
}

// Cards are split at delimiter lines only, in any case; a card pasted into a
// value stays part of that value.
TEST_P(GWContactsTest, CardsAreSplitAtDelimiterLinesOnly) {
    // The \\n is the vCard escape for a line break, so the pasted card is one content line that
    // starts with NOTE. None of its BEGIN or END words stands at the start of a line.
    const std::string pasted = "NOTE:begin:vcard\\nFN:Inner\\nEND:VCARD\\nBEGIN:VCARD tail\r\n";
    const struct {
        const char* Name;
        std::string Text;
        int Contacts;
        const char* Description;  // of the contact the call answers
        const char* Street;
    } cases[] = {
        {"pasted card in a note",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Outer\r\n" + pasted +
             "ADR;TYPE=WORK:;;1 Main St;;;;\r\nTEL;TYPE=CELL:+1 555 0100\r\nEND:VCARD\r\n",
         1, "begin:vcard\r\nFN:Inner\r\nEND:VCARD\r\nBEGIN:VCARD tail", "1 Main St"},
        {"lower-case delimiters",
         "begin:vcard\r\nVERSION:3.0\r\nFN:A\r\nend:vcard\r\nBegin:VCard\r\nVERSION:3.0\r\nFN:B\r\n"
         "NOTE:b\r\nADR;TYPE=WORK:;;2 Side St;;;;\r\nEnd:VCard\r\n",
         2, "b", "2 Side St"},
        {"pasted card in the second of two",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\n" +
             pasted + "ADR;TYPE=WORK:;;3 Far Rd;;;;\r\nEND:VCARD\r\n",
         2, "begin:vcard\r\nFN:Inner\r\nEND:VCARD\r\nBEGIN:VCARD tail", "3 Far Rd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Emptied for each case, so the counts below belong to one text alone.
        Exec("DELETE FROM ContactItem");
        Exec("DELETE FROM ContactLocation");
        const std::string id = AddVCard(Folder, c.Text, "", "");
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(Count("ContactItem"), c.Contacts);
        const std::string where = " WHERE ITM_ID = '" + id + "'";
        // The escaped breaks of the note are stored as real line breaks (CR LF), and the pasted
        // delimiters keep the letter case they came in.
        EXPECT_EQ(Rows("SELECT ItmDescription FROM ContactItem" + where), std::vector<std::string>{c.Description});
        // In the cases with a pasted card the address follows the note, so finding its street
        // shows that the card was not cut at the pasted END.
        EXPECT_EQ(Rows("SELECT LctStreet FROM ContactLocation WHERE LCTITM_ID = '" + id + "' AND LctStreet <> ''"),
                  std::vector<std::string>{c.Street});
        // The expected number is taken from the text itself: one mobile number for the first case,
        // which has a TEL line, and none for the others.
        EXPECT_EQ(Rows("SELECT LctPhnMobile FROM ContactLocation WHERE LCTITM_ID = '" + id +
                       "' AND LctPhnMobile <> ''").size(),
                  c.Text.find("TEL;") == std::string::npos ? 0u : 1u);
    }
}

// The commit of the queued rows fails halfway: nothing of the card stays.
TEST_P(GWContactsTest, AFailedCommitLeavesNothingAndSaysSo) {
    // MariaDB commits a table drop at once, so the failure is made on SQLite.
    if (GetParam() == TGWBackend::MariaDB) GTEST_SKIP() << "DDL commits on MariaDB";
    // The table is dropped at statement 0 of run 0, so the commit has begun when a later statement
    // misses it. The drop goes through the same Query as the commit, and on SQLite it is undone
    // together with the rows.
    SetSessionStatementHook([](TGWSessionObject&, int32_t Run, int32_t Statement, TDBQuery& Query) {
        if (Run == 0 && Statement == 0) ExecDBSQL("DROP TABLE ContactLocation", &Query);
    });
    // EXRESULT is set, yet the answer is empty and not a table: a failed commit is not reported
    // like a text without a card.
    EXPECT_EQ(AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n", "", ";EXRESULT"), "");
    // Taken off before the checks, so the statements of later sessions run without it.
    SetSessionStatementHook(nullptr);
    EXPECT_EQ(Session->LastError, 10);
    EXPECT_EQ(Count("ContactItem"), 0);
    EXPECT_EQ(Count("ContactLocation"), 0);
}

TEST_P(GWContactsTest, AnUpdateReplacesLocationsAndAttributes) {
    const std::string id = AddVCard(
        Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nADR;TYPE=WORK:;;W;;;;\r\nX-A:1\r\nEND:VCARD\r\n", "", "");
    ASSERT_FALSE(id.empty());
    // The home row that a card gets without naming a home address, and the work address.
    EXPECT_EQ(Count("ContactLocation"), 2);
    // Without the EAS option the new card takes the place of the old one: the work address and X-A
    // are gone afterwards, not merged in.
    EXPECT_EQ(AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A2\r\nX-B:2\r\nEND:VCARD\r\n", id, ""), id);
    EXPECT_EQ(Rows("SELECT ItmClassifyAs FROM ContactItem"), std::vector<std::string>{"A2"});
    EXPECT_EQ(Rows("SELECT LctType FROM ContactLocation"), std::vector<std::string>{"H"});
    EXPECT_EQ(Rows("SELECT AtrParam FROM ItemAttribute"), std::vector<std::string>{"X-B"});
}

// ActiveSync data for an existing contact is merged into it; what an export
// adds for a local user is not stored with it.
TEST_P(GWContactsTest, ActiveSyncDataIsMergedIntoTheStoredContact) {
    // The address lies in the local domain on purpose. An export of such a contact gains an IM
    // address and a free/busy URL, as the export test at the end shows, and the merge must not
    // write these back.
    const std::string first = BookContact("Jo Local",
                                          "<Contacts:Email1Address>jo@example.com</Contacts:Email1Address>"
                                          "<Contacts:HomeTelephoneNumber>1</Contacts:HomeTelephoneNumber>");
    const std::string id = AddVCard(Folder, first, "", "EAS");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(AddVCard(Folder,
                       BookContact("Jo Local", "<Contacts:Email1Address>jo@example.com</Contacts:Email1Address>"
                                               "<Contacts:MobileTelephoneNumber>2</Contacts:MobileTelephoneNumber>"),
                       id, "EAS"),
              id);
    EXPECT_EQ(Count("ContactItem"), 1);
    // The second text does not mention the home number, and 1 is still there beside the new mobile
    // number 2. The fourth column, LctIM, is empty.
    EXPECT_EQ(Rows("SELECT LctPhnHome1, LctPhnMobile, LctEmail1, LctIM FROM ContactLocation WHERE LctType = 'H'"),
              std::vector<std::string>{"1|2|jo@example.com|"});
    EXPECT_EQ(Rows("SELECT ItmInternetFreeBusy FROM ContactItem"), std::vector<std::string>{""});
}

// A card whose attachment cannot be stored (a name that would leave the
// item's folder) is not stored without it; the card before it is stored
// whole, and the call still answers failure.
TEST_P(GWContactsTest, ACardWithARefusedAttachmentIsNotStoredWithoutIt) {
    // The name ".." would point to the folder above the item's own. The line is reused below with
    // a second card.
    const std::string bad = "ATTACH;ENCODING=b;X-ORACLE-FILENAME=..:eA==\r\n";
    EXPECT_EQ(AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\n" + bad + "END:VCARD\r\n", "", ""), "");
    EXPECT_EQ(Session->LastError, 5);
    EXPECT_EQ(Count("ContactItem"), 0);
    EXPECT_EQ(Count("ContactLocation"), 0);
    // Cards are settled one by one: the first is stored before the second fails. An empty answer
    // therefore does not mean that nothing was stored.
    EXPECT_EQ(AddVCard(Folder,
                       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Kept\r\nEMAIL:k@x.test\r\nEND:VCARD\r\n"
                       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\nEMAIL:b@x.test\r\n" +
                           bad + "END:VCARD\r\n",
                       "", ""),
              "");
    EXPECT_EQ(Rows("SELECT ItmClassifyAs FROM ContactItem"), std::vector<std::string>{"Kept"});
    EXPECT_EQ(Rows("SELECT LctEmail1 FROM ContactLocation"), std::vector<std::string>{"k@x.test"});
}

// Each LDIF entry is one contact (LF line ends too); the export writes the
// stored contact back as LDIF attribute lines.
TEST_P(GWContactsTest, LDIFEntriesAreImportedAndExported) {
    // The leading version line is no entry, and a blank line separates the entries. In the second
    // one, "cn::" marks a base64 value, expected in the table as plain "Bo".
    const std::string ids = AddVCard(Folder,
                                     "version: 1\n"
                                     "dn: cn=Ann Lee,dc=x\ncn: Ann Lee\nsn: Lee\nmail: ann@x.test\n"
                                     "userPassword: {SSHA}secret\n"
                                     "\n"
                                     "dn: cn=Bo,dc=x\ncn:: Qm8=\ntelephoneNumber: 5\n",
                                     "", "ldif");
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(Rows("SELECT ItmClassifyAs FROM ContactItem ORDER BY ItmClassifyAs"),
              (std::vector<std::string>{"Ann Lee", "Bo"}));
    EXPECT_EQ(Rows("SELECT LctEmail1 FROM ContactLocation WHERE LctEmail1 <> ''"),
              std::vector<std::string>{"ann@x.test"});
    // The password attribute of the first entry must not survive as an extra attribute of the
    // contact.
    for (const std::string& attr : Rows("SELECT DataValue FROM ItemAttributeValue"))
        EXPECT_EQ(attr.find("SSHA"), std::string::npos) << attr;
    const std::vector<std::string> ann = Rows("SELECT ITM_ID FROM ContactItem WHERE ItmClassifyAs = 'Ann Lee'");
    ASSERT_EQ(ann.size(), 1u);
    std::string text;
    // The same option chooses LDIF on the way out; the lines carry attribute names, with no vCard
    // delimiters around them.
    ContactToVCard(Folder, ann[0], "ldif", text);
    EXPECT_NE(text.find("cn: Ann Lee\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("sn: Lee\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mail: ann@x.test\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("BEGIN:"), std::string::npos) << text;
}

// Attributes a directory may hold under any name: none of them merges
// entries or cuts one short, so every entry of a successful call is stored.
TEST_P(GWContactsTest, EveryLDIFEntryIsStoredWhateverItsAttributeNames) {
    // begin, end and version are ordinary LDIF attributes here but have a meaning in a vCard. Each
    // entry has its mail after the odd attribute, so an entry cut there would lose it.
    const std::string ids = AddVCard(Folder,
                                     "dn: cn=A\nsn: A\nbegin: VCARD\nmail: a@x.test\n\n"
                                     "dn: cn=B\nsn: B\nend: VCARD\nmail: b@x.test\n\n"
                                     "dn: cn=C\nsn: C\nversion: 2.1\nmail: c@x.test\n",
                                     "", "ldif");
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(Rows("SELECT ItmSurname FROM ContactItem ORDER BY ItmSurname"),
              (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(Rows("SELECT LctEmail1 FROM ContactLocation WHERE LctEmail1 <> '' ORDER BY LctEmail1"),
              (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test"}));
}

// An entry in a directory's code page is stored as UTF-8 text, and the
// entries beside it with it.
TEST_P(GWContactsTest, LDIFEntriesInACodePageAreStoredAsUTF8) {
    // The first entry gives its name in base64, as LDIF requires for text outside ASCII. The
    // second is plain ASCII and would be lost with it if one bad value failed the whole text.
    const std::string ids = AddVCard(Folder,
                                     "dn: cn=A\ncn:: QW5kcukgWA==\nsn: A\nmail: a@x.test\n\n"
                                     "dn: cn=B\nsn: B\n",
                                     "", "ldif");
    ASSERT_FALSE(ids.empty()) << Session->LastError;
    EXPECT_EQ(Rows("SELECT ItmClassifyAs FROM ContactItem ORDER BY ItmSurname"),
              (std::vector<std::string>{"Andr\xc3\xa9 X", "B"}));
}

// A card in its writer's code page is stored as UTF-8 text, beside a card
// in UTF-8 that stays as it came, whatever the database.
TEST_P(GWContactsTest, VCardsInACodePageAreStoredAsUTF8) {
    // The first card has single bytes above 7F that form no UTF-8, the second has proper UTF-8
    // sequences. They travel in one text, so the encoding has to be judged card by card.
    const std::string ids = AddVCard(Folder,
                                     "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Andr\xE9;X\r\nFN:Andr\xE9 X\r\n"
                                     "NOTE:caf\xE9 \x80\r\nX-CUSTOM:\xE9t\xE9\r\nEND:VCARD\r\n"
                                     "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Zo\xC3\xAB;Y\r\nFN:Zo\xC3\xAB Y\r\n"
                                     "NOTE:d\xC3\xA9j\xC3\xA0\r\nEND:VCARD\r\n",
                                     "", "");
    ASSERT_FALSE(ids.empty()) << Session->LastError << " " << GetLastDBError();
    // E9 becomes C3 A9, and 80 becomes E2 82 AC, the euro sign. That second one is what
    // Windows-1252 gives; in ISO 8859-1 the byte 80 would be a control character. The second card
    // is stored without being converted again.
    EXPECT_EQ(Rows("SELECT ItmSurname, ItmClassifyAs, ItmDescription FROM ContactItem ORDER BY ItmSurname"),
              (std::vector<std::string>{"Andr\xC3\xA9|Andr\xC3\xA9 X|caf\xC3\xA9 \xE2\x82\xAC",
                                        "Zo\xC3\xAB|Zo\xC3\xAB Y|d\xC3\xA9j\xC3\xA0"}));
}

TEST_P(GWContactsTest, AContactExportsAsTheXMLFormOfItsCard) {
    const std::string id = AddVCard(
        Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nNOTE:n\r\nEMAIL:ann@x.test\r\nEND:VCARD\r\n", "", "");
    ASSERT_FALSE(id.empty());
    std::string text;
    // Options are separated by semicolons: "xml" picks the form, and "filter=note" leaves that
    // property out, which the last check confirms.
    ContactToVCard(Folder, id, "xml;filter=note", text);
    TXMLObject root;
    root.ParseXML(text);
    // Shows that the text was closed properly and not merely read as far as it went.
    EXPECT_TRUE(root.Complete()) << text;
    EXPECT_EQ(root.XPath("VCARD/FN"), "Ann Lee") << text;
    EXPECT_NE(root.XPath("VCARD/EMAIL").find("ann@x.test"), std::string::npos) << text;
    EXPECT_EQ(root.Child("VCARD")->Child("NOTE"), nullptr) << text;
}

// ---- Contacts API -------------------------------------------------------------------------------

TEST_P(GWContactsTest, ListsShowTheFoldersContacts) {
    // A contact in a second folder of the same group, so each list below also shows that it keeps
    // to its own folder.
    const std::string other = OpenEntry("Other", 2);
    ASSERT_FALSE(AddContactInfo(other, "ItmClassifyAs=Elsewhere&", "", "").empty());
    for (const char* n : {"Cy", "Al", "Bo"})
        ASSERT_FALSE(AddContactInfo(Folder, std::string("ItmClassifyAs=") + n + "&", "", "").empty());
    // Reads the names in the order of the result, so the sorted cases check the order as well.
    const auto names = [](const std::string& Result) {
        std::vector<std::string> out;
        for (const TContactColumns& r : ReadContactRows(Result)) out.push_back(r.at("itmclassifyas"));
        return out;
    };
    // The position counts from 0: of Al, Bo and Cy, "limit=1;position=1" gives Bo. In the last
    // case the filter fits a contact that exists, but in the other folder, so the list is empty.
    const struct {
        const char* Filter;
        const char* Options;
        std::vector<std::string> Names;
    } cases[] = {
        {"", "order=ItmClassifyAs", {"Al", "Bo", "Cy"}},
        {"ItmClassifyAs <> 'Bo'", "order=ItmClassifyAs desc", {"Cy", "Al"}},
        {"", "order=ItmClassifyAs;limit=1;position=1", {"Bo"}},
        {"ItmClassifyAs = 'Elsewhere'", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(GetContactList(Folder, c.Filter, "", c.Options)), c.Names) << c.Filter << " " << c.Options;
    // Extra columns are added to the list; the joined list has the locations.
    const std::string id =
        AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Di\r\nTEL;TYPE=CELL:7\r\nEND:VCARD\r\n", "", "");
    const std::vector<TContactColumns> joined =
        ReadContactRows(GetContactListWithLocations(Folder, "ITM_ID = '" + id + "'", "", ""));
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].at("lctphnmobile"), "7");
    const std::vector<TContactColumns> counted =
        ReadContactRows(GetContactList(Folder, "ITM_ID = '" + id + "'", "Itm_Deleted", ""));
    ASSERT_EQ(counted.size(), 1u);
    // Asks whether the column is there at all, whatever its value.
    EXPECT_EQ(counted[0].count("itm_deleted"), 1u);
    // The few-columns list: ITM_ID and the columns asked for, one row per
    // contact of this folder alone (a contact without locations too).
    std::vector<std::string> few;
    for (const TContactColumns& r :
         ReadContactRows(GetContactFieldsWithLocations(Folder, "ItmClass = 'C'", "ItmClassifyAs,LctPhnMobile"))) {
        // ITM_ID and the two columns asked for.
        EXPECT_EQ(r.size(), 3u);
        few.push_back(r.at("itmclassifyas") + ":" + r.at("lctphnmobile") + (r.at("itm_id").empty() ? " no id" : ""));
    }
    // This list takes no order option, so the rows are sorted before they are compared.
    std::sort(few.begin(), few.end());
    // Al, Bo and Cy were added as item rows alone, so they show a name with no number behind the
    // colon. Only Di came as a card with a location.
    EXPECT_EQ(few, (std::vector<std::string>{"Al:", "Bo:", "Cy:", "Di:7"}));
    // A filter the guard refuses lists nothing.
    EXPECT_EQ(GetContactList(Folder, "1=1; DROP TABLE ContactItem", "", ""), "");
    // One contact in "Other", three from the loop and Di; the refused filter changed nothing.
    EXPECT_EQ(Count("ContactItem"), 5);
}

// An entry reaches only the contacts of its own folder, even by id.
TEST_P(GWContactsTest, AContactOfAnotherFolderIsNotReachedById) {
    // Both entries have full rights in the same group. The id is valid and merely belongs to the
    // other folder, so what is tested is the bond between item and folder.
    const std::string other = OpenEntry("Other", 2);
    const std::string id = AddVCard(other, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\nX-A:1\r\nEND:VCARD\r\n", "", "");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(ReadContactRows(GetContactInfo(Folder, id, "")).empty());
    EXPECT_EQ(GetContactVCard(Folder, id, ""), "");
    // An update of an id that is not in the folder fails with error 4; it does not turn into an
    // insert.
    EXPECT_EQ(AddContactInfo(Folder, "ItmClassifyAs=X&", id, ""), "");
    EXPECT_EQ(Session->LastError, 4);
    EXPECT_EQ(AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:X\r\nEND:VCARD\r\n", id, ""), "");
    EXPECT_EQ(AddContactLocation(Folder, id, "LctType=O&", ""), "");
    EXPECT_FALSE(DeleteContactLocations(Folder, id, ""));
    EXPECT_EQ(SetItemAttribute(Folder, id, "v", "AtrType=x&AtrParam=X-B"), "");
    EXPECT_FALSE(DeleteContact(Folder, id, false, ";NORECOVERY"));
    EXPECT_EQ(GetContactLocations(Folder, id, ""), "");
    EXPECT_EQ(GetItemAttributes(Folder, id, "", false), "");
    EXPECT_EQ(GetItemAttributes(Folder, id, "", true), "");
    // After all the refused writes the item, its location and its one attribute are as they were,
    // and through its own folder it can be read.
    EXPECT_EQ(Rows("SELECT ItmClassifyAs, ItmFolder FROM ContactItem"), std::vector<std::string>{"B|Other"});
    EXPECT_EQ(Count("ContactLocation"), 1);
    EXPECT_EQ(Rows("SELECT AtrParam FROM ItemAttribute"), std::vector<std::string>{"X-A"});
    EXPECT_EQ(ReadContactRows(GetContactInfo(other, id, "")).size(), 1u);
}

TEST_P(GWContactsTest, AVirtualFolderReachesOnlyTheItemsOfItsMembers) {
    const std::string a = OpenEntry("A", 2);
    const std::string b = OpenEntry("B", 2);
    const std::string other = OpenEntry("Other", 2);
    const std::string outside = AddVCard(other, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Out\r\nX-A:1\r\nEND:VCARD\r\n", "", "");
    const std::string inside = AddVCard(b, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:In\r\nEND:VCARD\r\n", "", "");
    ASSERT_FALSE(outside.empty());
    ASSERT_FALSE(inside.empty());
    int32_t ia = -1, ib = -1;
    ASSERT_TRUE(Session->FindGroup(a, ia));
    ASSERT_TRUE(Session->FindGroup(b, ib));
    // Starts as a copy of A's entry, so it has that entry's rights. The id is replaced before the
    // copy is added, since entries are looked up by it.
    TGroupSession v = Session->GroupSessions[static_cast<size_t>(ia)];
    v.GroupSessionID = Session->SessionID + "-" + GenerateUniqueHash();
    v.GroupFolder = "@@virtual@@";
    v.VirtualFolder = true;
    // Each member names its folder, its group and the entry through which it is reached. "Other"
    // is not listed, so its contact lies outside.
    v.Folders = {{"A", "g1", a}, {"B", "g1", b}};
    Session->GroupSessions.push_back(v);
    const std::string virt = v.GroupSessionID;

    // The row text names a member folder, but where the item is stored decides. The call is
    // refused and the item does not move to A.
    EXPECT_EQ(AddContactInfo(virt, "ItmClassifyAs=Changed&ItmFolder=A&", outside, ""), "");
    EXPECT_EQ(Session->LastError, 5);
    EXPECT_EQ(AddVCard(virt, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Changed\r\nEND:VCARD\r\n", outside, ""), "");
    EXPECT_EQ(GetContactLocations(virt, outside, ""), "");
    EXPECT_EQ(GetItemAttributes(virt, outside, "", false), "");
    EXPECT_EQ(SetItemAttribute(virt, outside, "v", "AtrType=x&AtrParam=X-B"), "");
    EXPECT_FALSE(DeleteContact(virt, outside, false, ";NORECOVERY"));
    EXPECT_EQ(Session->LastError, 5);
    EXPECT_EQ(Rows("SELECT ItmClassifyAs, ItmFolder FROM ContactItem WHERE ITM_ID = " + QuoteSQLString(outside)),
              std::vector<std::string>{"Out|Other"});
    EXPECT_EQ(Rows("SELECT AtrParam FROM ItemAttribute"), std::vector<std::string>{"X-A"});
    // A member's item is reached through the member.
    EXPECT_EQ(AddContactInfo(virt, "ItmClassifyAs=In2&", inside, ""), inside);
    EXPECT_EQ(Rows("SELECT ItmClassifyAs, ItmFolder FROM ContactItem WHERE ITM_ID = " + QuoteSQLString(inside)),
              std::vector<std::string>{"In2|B"});
    EXPECT_TRUE(DeleteContact(virt, inside, false, ";NORECOVERY"));
    EXPECT_EQ(Count("ContactItem"), 1);
}

TEST_P(GWContactsTest, WritesNeedTheirRights) {
    // Not opened as owner and with level 0, so neither way of adding a contact is allowed; both
    // answer error 3 before anything is stored.
    const std::string readOnly = OpenEntry("Contacts", 0, false);
    EXPECT_EQ(AddContactInfo(readOnly, "ItmClassifyAs=A&", "", ""), "");
    EXPECT_EQ(Session->LastError, 3);
    EXPECT_EQ(AddVCard(readOnly, "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n", "", ""), "");
    EXPECT_EQ(Session->LastError, 3);
    EXPECT_EQ(Count("ContactItem"), 0);
    // An id that names no opened entry gives the same empty answer.
    EXPECT_EQ(AddContactInfo("nosuch-session", "ItmClassifyAs=A&", "", ""), "");
    // A write that the database refuses.
    Exec("DROP TABLE ContactItem");
    EXPECT_EQ(AddContactInfo(Folder, "ItmClassifyAs=A&", "", ""), "");
    // Error 4 marks the failed write and so differs from the 3 of a missing right.
    EXPECT_EQ(Session->LastError, 4);
}

TEST_P(GWContactsTest, UpdatesKeepOrMoveTheStamps) {
    // The NOW option sets the time of the write, which makes the stamps predictable.
    const std::string id = AddContactInfo(Folder, "ItmClassifyAs=A&", "", ";NOW=1000");
    ASSERT_FALSE(id.empty());
    const struct {
        const char* Options;
        const char* Expected;  // ItmClassifyAs|ItmNickName|Itm_EditCounter|Itm_Modified
    } cases[] = {
        {";NOW=2000", "B|n|1|2000"},
        {";NOW=3000;NOEDITCOUNTER", "B|n|1|2000"},
        {";NOW=4000;XPARAMS=ItmNickName%3Dx%26", "B|x|1|2000"},
    };
    // The cases build on one another. The first update sets the edit counter to 1 and the time to
    // 2000. NOEDITCOUNTER then leaves both alone, and so does XPARAMS, whose decoded text
    // "ItmNickName=x&" also replaces the nickname n from the row text.
    for (const auto& c : cases) {
        ASSERT_EQ(AddContactInfo(Folder, "ItmClassifyAs=B&ItmNickName=n&", id, c.Options), id) << c.Options;
        EXPECT_EQ(Rows("SELECT ItmClassifyAs, ItmNickName, Itm_EditCounter, Itm_Modified FROM ContactItem"),
                  std::vector<std::string>{c.Expected})
            << c.Options;
    }
}

TEST_P(GWContactsTest, HiddenContactsOfOthersAreNotGiven) {
    // Another owner's group: its administrator's entry and a reader's.
    const std::string shared = OpenEntry("Contacts", 2, false, "g2");
    const std::string reader = OpenEntry("Contacts", 1, false, "g2");
    const std::string id = AddContactInfo(shared, "ItmClassifyAs=A&ItmShareType=C&", "", "");
    ASSERT_FALSE(id.empty());
    // A contact belongs to the session that adds it, so the other owner is set directly in the
    // table.
    Exec("UPDATE ContactItem SET ITMOWN_ID = 'o2'");
    // The share type C hides the contact from a plain reader: the answer is empty, with error 3.
    EXPECT_EQ(GetContactInfo(reader, id, ""), "");
    EXPECT_EQ(Session->LastError, 3);
    EXPECT_EQ(GetContactVCard(reader, id, ""), "");
    // The folder's administrator sees it, with the lock owner column asked for.
    const std::string info = GetContactInfo(shared, id, "revision_extended=1");
    // The extra column stands last in the header line. The row then ends in "&&", which means the
    // column is empty.
    EXPECT_NE(info.find("itmlockown_email&\r\n"), std::string::npos) << info;
    EXPECT_EQ(info.substr(info.size() - 4), "&&\r\n") << info;
    // A private contact is its owner's to read, and everything in the
    // session's own group is the session's.
    const std::string mine = AddContactInfo(shared, "ItmClassifyAs=B&ItmShareType=P&", "", "");
    ASSERT_FALSE(mine.empty());
    // The share type is P here, but the session owns the contact, so even the reader's entry shows
    // it.
    EXPECT_NE(GetContactInfo(reader, mine, "").find("&B&"), std::string::npos);
    const std::string inOwn = AddContactInfo(Folder, "ItmClassifyAs=C&ItmShareType=P&", "", "");
    // Same share type and a foreign owner, yet in the session's own group, where a reading entry
    // is enough.
    Exec("UPDATE ContactItem SET ITMOWN_ID = 'o2' WHERE ITM_ID = " + QuoteSQLString(inOwn));
    const std::string ownReader = OpenEntry("Contacts", 1, false);
    EXPECT_NE(GetContactInfo(ownReader, inOwn, "").find("&C&"), std::string::npos);
}

TEST_P(GWContactsTest, TheOwnersContactsNeedNoModifyOrDeleteRight) {
    // Read and insert only, in another owner's group.
    const std::string shared = OpenEntry("Contacts", 2, false, "g2");
    const std::string inserter = OpenEntry("Contacts", 3, false, "g2");
    // Added through the entry that may insert, so the session is its owner.
    const std::string mine = AddContactInfo(inserter, "ItmClassifyAs=Mine&", "", "");
    ASSERT_FALSE(mine.empty());
    const std::string theirs = AddContactInfo(shared, "ItmClassifyAs=Theirs&", "", "");
    // Turned over to another owner in the table, so the two contacts differ in nothing but name
    // and owner.
    Exec("UPDATE ContactItem SET ITMOWN_ID = 'o2' WHERE ITM_ID = " + QuoteSQLString(theirs));
    const struct {
        const std::string* ID;
        bool Allowed;
    } cases[] = {{&mine, true}, {&theirs, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.ID == mine ? "own contact" : "another owner's contact");
        // The call answers the id on success and an empty text on refusal; the comparison turns
        // that into the expected yes or no.
        EXPECT_EQ(AddContactInfo(inserter, "ItmNickName=n&", *c.ID, "") == *c.ID, c.Allowed);
        if (!c.Allowed) {
            EXPECT_EQ(Session->LastError, 3);
        }
        // Written through the entry with full rights, so each contact has a location to delete
        // whatever the inserter may do.
        ASSERT_FALSE(AddContactLocation(shared, *c.ID, "LctType=H&LctCity=X&", "").empty());
        EXPECT_EQ(DeleteContactLocations(inserter, *c.ID, ""), c.Allowed);
        EXPECT_EQ(DeleteContact(inserter, *c.ID, false, ";NORECOVERY"), c.Allowed);
    }
    // Only the other owner's contact is left, with its nickname still empty and its location
    // untouched.
    EXPECT_EQ(Rows("SELECT ItmClassifyAs, ItmNickName FROM ContactItem"), std::vector<std::string>{"Theirs|"});
    EXPECT_EQ(Rows("SELECT LctCity FROM ContactLocation"), std::vector<std::string>{"X"});
}

TEST_P(GWContactsTest, LocationsAttributesAndDeletion) {
    const std::string id = AddContactInfo(Folder, "ItmClassifyAs=A&", "", "");
    ASSERT_FALSE(id.empty());
    const std::string l1 = AddContactLocation(Folder, id, "LctType=H&LctCity=Paris&", "");
    const std::string l2 = AddContactLocation(Folder, id, "LctType=B&", "");
    ASSERT_FALSE(l1.empty());
    ASSERT_FALSE(l2.empty());
    // With a location id the row is updated and its id answered. The text gives the city alone, so
    // the type stays H, as the filter of the next check shows.
    EXPECT_EQ(AddContactLocation(Folder, id, "LctCity=Lyon&", l1), l1);
    EXPECT_NE(GetContactLocations(Folder, id, "LctType='H'").find("Lyon"), std::string::npos);
    // With an id this one row is deleted; further down an empty id deletes all locations of the
    // contact.
    EXPECT_TRUE(DeleteContactLocations(Folder, id, l2));
    EXPECT_EQ(Count("ContactLocation"), 1);
    // The value is an argument of its own, while the parameter text is decoded, so %3B is stored
    // as ";".
    const std::string atr = SetItemAttribute(Folder, id, "v1", "AtrType=x&AtrParam=X-A%3Bb");
    ASSERT_FALSE(atr.empty());
    EXPECT_EQ(Rows("SELECT AtrType, AtrParam FROM ItemAttribute"), std::vector<std::string>{"x|X-A;b"});
    EXPECT_NE(GetItemAttributes(Folder, id, "", false).find("v1"), std::string::npos);
    // An empty contact id is refused with error 5; it does not stand for the whole folder.
    // DeleteContact below treats it the same way.
    EXPECT_EQ(GetItemAttributes(Folder, "", "", false), "");
    EXPECT_EQ(Session->LastError, 5);
    EXPECT_TRUE(DeleteContactLocations(Folder, id, ""));
    EXPECT_EQ(Count("ContactLocation"), 0);
    AddContactLocation(Folder, id, "LctType=H&", "");
    EXPECT_FALSE(DeleteContact(Folder, "", false, ""));
    EXPECT_EQ(Session->LastError, 5);
    // The deletion takes the contact's rows in the location and attribute tables with it.
    EXPECT_TRUE(DeleteContact(Folder, id, false, ""));
    EXPECT_EQ(Count("ContactItem"), 0);
    EXPECT_EQ(Count("ContactLocation"), 0);
    EXPECT_EQ(Count("ItemAttribute"), 0);
    EXPECT_EQ(Count("ItemAttributeValue"), 0);
}

// A tag belongs to its whole group: a new one needs the write right, a
// rename (or any change of one) the modify right, and a name holding ","
// (the separator of an item's tag text) is refused on every entry.
TEST_P(GWContactsTest, TagsNeedTheWriteRightToBeMadeAndTheModifyRightToBeRenamed) {
    const std::string full = OpenEntry("Contacts", 2, false, "g2");
    const std::string inserter = OpenEntry("Contacts", 3, false, "g2");
    const std::string reader = OpenEntry("Contacts", 0, false, "g2");
    // The tag that the cases try to rename. They run in order on the same table, so each list of
    // expected tags includes what the earlier cases saved.
    ASSERT_FALSE(SaveTag(full, "Work", "", "").empty());
    const struct {
        const char* What;
        const std::string* Entry;
        const char* Name;
        const char* Previous;
        int32_t Refusal;  // 0: saved
        std::vector<std::string> Tags;
    } cases[] = {
        {"a reader makes none", &reader, "New", "", 3, {"Work"}},
        {"a reader renames none", &reader, "Mine", "Work", 3, {"Work"}},
        {"an inserter makes one", &inserter, "Added", "", 0, {"Added", "Work"}},
        {"an inserter renames none", &inserter, "Job", "Work", 3, {"Added", "Work"}},
        {"a name with the separator", &full, "a,b", "", 5, {"Added", "Work"}},
        {"a rename to one", &full, "Job,Home", "Work", 5, {"Added", "Work"}},
        {"a modifier renames", &full, "Job", "Work", 0, {"Added", "Job"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Session->LastError = 0;
        // Error 3 answers a missing right and 5 a name that cannot be used. The entry with full
        // rights shows that the comma is refused for the name and not for the rights.
        const std::string id = SaveTag(*c.Entry, c.Name, c.Previous, "");
        EXPECT_EQ(id.empty(), c.Refusal != 0);
        if (c.Refusal != 0) {
            EXPECT_EQ(Session->LastError, c.Refusal);
        }
        // Read after each case, so a refusal is also shown to have left the table alone.
        EXPECT_EQ(Rows("SELECT TagName FROM Tags ORDER BY TagName"), c.Tags);
    }
}

// A location id names a row of its own contact only: the id of another
// owner's location, read through a shared folder, neither moves that row
// onto the caller's contact nor changes it, and the call says so.
TEST_P(GWContactsTest, ALocationIsWrittenOnlyToItsOwnContact) {
    // The first entry may read the group and no more; the second has the rights needed to set the
    // scene.
    const std::string shared = OpenEntry("Contacts", 0, false, "g2");
    const std::string writer = OpenEntry("Contacts", 2, false, "g2");
    const std::string theirs = AddContactInfo(writer, "ItmClassifyAs=Theirs&", "", "");
    ASSERT_FALSE(theirs.empty());
    Exec("UPDATE ContactItem SET ITMOWN_ID = 'o2' WHERE ITM_ID = " + QuoteSQLString(theirs));
    const std::string home = AddContactLocation(writer, theirs, "LctType=H&LctCity=Home&", "");
    ASSERT_FALSE(home.empty());
    // The reader does get to see the location's id, so knowing an id cannot be what permits a
    // write.
    EXPECT_NE(GetContactLocations(shared, theirs, "").find(home), std::string::npos);
    const std::string mine = AddContactInfo(Folder, "ItmClassifyAs=Mine&", "", "");
    ASSERT_FALSE(mine.empty());

    // The caller may change the contact Mine but names a row of another contact. The row keeps
    // both its contact and its city.
    EXPECT_EQ(AddContactLocation(Folder, mine, "LctCity=Taken&", home), "");
    EXPECT_EQ(Rows("SELECT LCTITM_ID, LctCity FROM ContactLocation"), std::vector<std::string>{theirs + "|Home"});
    // Its own location is still written by its id.
    const std::string own = AddContactLocation(Folder, mine, "LctType=H&LctCity=Paris&", "");
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(AddContactLocation(Folder, mine, "LctCity=Lyon&", own), own);
    EXPECT_EQ(Rows("SELECT LctCity FROM ContactLocation WHERE LCT_ID = " + QuoteSQLString(own)),
              std::vector<std::string>{"Lyon"});
}

TEST_P(GWContactsTest, ContactsSelectedByAFilterAreDeletedWithTheirRows) {
    const std::string other = OpenEntry("Other", 2);
    // It has the name A, so the filter used below would fit it. Only its folder keeps it.
    const std::string elsewhere =
        AddVCard(other, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nX-A:1\r\nEND:VCARD\r\n", "", "");
    std::vector<std::string> ids;
    for (const char* n : {"A", "B", "C"})
        ids.push_back(AddVCard(Folder, std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:") + n +
                                           "\r\nCATEGORIES:T\r\nX-A:1\r\nEND:VCARD\r\n",
                               "", ""));
    ASSERT_EQ(Count("ContactItem"), 4);
    // The ids and the filter are given together and agree: A and B are listed, and C fails the
    // filter.
    EXPECT_TRUE(DeleteContacts(Folder, "Contacts", {ids[0], ids[1]}, "ItmClassifyAs <> 'C'", ";NORECOVERY", false));
    // Sorting by folder puts "Contacts" before "Other", so the order is known although the ids are
    // generated.
    EXPECT_EQ(Rows("SELECT ITM_ID FROM ContactItem ORDER BY ItmFolder"), (std::vector<std::string>{ids[2], elsewhere}));
    EXPECT_EQ(Rows("SELECT DISTINCT LCTITM_ID FROM ContactLocation ORDER BY LCTITM_ID").size(), 2u);
    EXPECT_EQ(Count("ItemAttribute"), 2);
    // The contact in the other folder has no categories, so the one remaining link is that of C.
    EXPECT_EQ(Rows("SELECT TGLITM_ID FROM TagLinks"), std::vector<std::string>{ids[2]});
}

TEST_P(GWContactsTest, AFilteredDeletionNeverReachesAnotherGroupOrFolder) {
    // The same card is stored in another group, in another folder and here, so the surname in the
    // filter fits all three and place alone tells them apart.
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Z;Zed\r\nCATEGORIES:T\r\nX-A:1\r\n"
                             "ADR:;;1 Main St;Austin;;;\r\nEND:VCARD\r\n";
    const std::string otherGroup = AddVCard(OpenEntry("Contacts", 2, true, "g2"), card, "", "");
    const std::string otherFolder = AddVCard(OpenEntry("Other", 2), card, "", "");
    const std::string here = AddVCard(Folder, card, "", "");
    ASSERT_FALSE(otherGroup.empty());
    ASSERT_FALSE(otherFolder.empty());
    ASSERT_FALSE(here.empty());
    // A sub-select is refused before anything is deleted.
    EXPECT_FALSE(DeleteContacts(Folder, "Contacts", {here},
                                "ITM_ID In (Select ITM_ID From ContactItem Where ITMGRP_ID = 'g2')", ";NORECOVERY",
                                false));
    EXPECT_EQ(Count("ContactItem"), 3);
    // In SQL And binds tighter than Or. Added without brackets, the part after Or would stand
    // alone and fit the cards in the other places as well.
    EXPECT_TRUE(
        DeleteContacts(Folder, "Contacts", {here}, "ItmSurname = 'A' Or ItmSurname = 'Z'", ";NORECOVERY", false));
    // The queries sort by id, and generated ids come in no known order, so the expected pair is
    // sorted the same way.
    const std::vector<std::string> kept =
        otherGroup < otherFolder ? std::vector<std::string>{otherGroup, otherFolder}
                                 : std::vector<std::string>{otherFolder, otherGroup};
    EXPECT_EQ(Rows("SELECT ITM_ID FROM ContactItem ORDER BY ITM_ID"), kept);
    // The rows that hang on a contact have their own tables and must have been deleted for the one
    // contact alone.
    EXPECT_EQ(Rows("SELECT DISTINCT LCTITM_ID FROM ContactLocation ORDER BY LCTITM_ID"), kept);
    EXPECT_EQ(Rows("SELECT DISTINCT ATRITM_ID FROM ItemAttribute ORDER BY ATRITM_ID"), kept);
    EXPECT_EQ(Rows("SELECT TGLITM_ID FROM TagLinks ORDER BY TGLITM_ID"), kept);
}

TEST_P(GWContactsTest, DeletionThatBelongsInTheTrashWaitsForTheTrash) {
    const std::string id = AddContactInfo(Folder, "ItmClassifyAs=A&", "", "");
    TContactItemHooks hooks;
    // Recovery is on, but no hook is given that would move the contact to the trash.
    hooks.RecoveryOn = [] { return true; };
    SetContactItemHooks(hooks);
    // With nowhere to move the contact, the call fails and keeps it. Deleting it for good would
    // lose what recovery is meant to keep.
    EXPECT_FALSE(DeleteContact(Folder, id, false, ""));
    EXPECT_EQ(Count("ContactItem"), 1);
    EXPECT_TRUE(DeleteContact(Folder, id, false, ";NORECOVERY"));
    EXPECT_EQ(Count("ContactItem"), 0);
    // In the trash itself it is deleted.
    const std::string trash = OpenEntry("@@trash@@", 2);
    const std::string inTrash = AddContactInfo(trash, "ItmClassifyAs=T&", "", "");
    // Recovery is still on, so it is the trash folder that makes this deletion final.
    EXPECT_TRUE(DeleteContact(trash, inTrash, false, ""));
    EXPECT_EQ(Count("ContactItem"), 0);
    hooks.IsLockedByOther = [](TGWSessionObject&, int32_t, std::string_view) { return true; };
    SetContactItemHooks(hooks);
    const std::string locked = AddContactInfo(Folder, "ItmClassifyAs=B&", "", "");
    // NORECOVERY skips the trash but not the lock: a contact locked by someone else stays, with
    // error 12.
    EXPECT_FALSE(DeleteContact(Folder, locked, false, ";NORECOVERY"));
    EXPECT_EQ(Session->LastError, 12);
}

TEST_P(GWContactsTest, TheRecoverySettingKeepsDeletionsForTheTrash) {
    struct TCase {
        const char* Name;
        uint8_t Recovery;
        const char* Options;
        bool Deleted;
    };
    const TCase cases[] = {
        {"off: deleted for good", 0, "", true},
        {"on: kept until the trash can take it", 1, "", false},
        {"on, told not to recover", 1, ";NORECOVERY", true},
    };
    // Without a trash move: a deletion the trash should take fails.
    SetContactItemHooks({});
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Here recovery is switched by the setting and not by a hook as in the test before.
        SharedSettings().GroupwareRecovery = c.Recovery;
        const std::string one = AddContactInfo(Folder, "ItmClassifyAs=One&", "", "");
        const std::string many = AddContactInfo(Folder, "ItmClassifyAs=Many&", "", "");
        ASSERT_FALSE(one.empty());
        ASSERT_FALSE(many.empty());
        Session->LastError = 0;
        EXPECT_EQ(DeleteContact(Folder, one, false, c.Options), c.Deleted);
        // Error 7 must appear exactly when the contact was kept. Both ways of deleting are held to
        // this, with the error reset in between.
        EXPECT_EQ(Session->LastError == 7, !c.Deleted);
        Session->LastError = 0;
        EXPECT_EQ(DeleteContacts(Folder, "Contacts", {many}, "ItmClassifyAs = 'Many'", c.Options, false), c.Deleted);
        EXPECT_EQ(Session->LastError == 7, !c.Deleted);
        EXPECT_EQ(Count("ContactItem"), c.Deleted ? 0 : 2);
        // Clears the two contacts that a refused case leaves, so the next case counts its own.
        Exec("DELETE FROM ContactItem");
    }
}

TEST_P(GWContactsTest, TheSanitizeSettingBlanksMalformedUTF8OfAnImport) {
    SharedSettings().GWSanitizeImportSetting = 1;
    // The byte FF becomes a blank, while 01 stays: it is a control character but well-formed
    // UTF-8. The literal is split before "b" because the compiler would otherwise read b as a
    // further digit of \xA9.
    const std::string id = AddVCard(
        Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\xFFLee\r\nNOTE:a\x01\xC3\xA9" "b\r\nEND:VCARD\r\n", "", "");
    ASSERT_FALSE(id.empty()) << Session->LastError << " " << GetLastDBError();
    EXPECT_EQ(Rows("SELECT ItmClassifyAs, ItmDescription FROM ContactItem"),
              std::vector<std::string>{"Ann Lee|a\x01\xC3\xA9" "b"});
    // Off, bytes that are not UTF-8 are read in the writer's code page
    // (Windows-1252), on every database.
    SharedSettings().GWSanitizeImportSetting = 0;
    ASSERT_FALSE(AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bo\xFFLee\r\nEND:VCARD\r\n", "", "").empty())
        << Session->LastError << " " << GetLastDBError();
    // In Windows-1252 the byte FF is a letter, whose UTF-8 form is C3 BF, so the name keeps a
    // character where the setting would have put a blank.
    EXPECT_EQ(Rows("SELECT ItmClassifyAs FROM ContactItem WHERE ItmClassifyAs <> 'Ann Lee'"),
              std::vector<std::string>{"Bo\xC3\xBFLee"});
}


// Neither a field list nor a filter, however written, reads, changes or
// deletes a row of another group or folder.
TEST_P(GWContactsTest, HostileFieldListsAndFiltersStayInsideTheGroupAndFolder) {
    // Stored in another group, under a name the checks below search for in every result.
    const std::string secret = AddContactInfo(OpenEntry("Contacts", 2, true, "g2"), "ItmClassifyAs=Secret&", "", "");
    ASSERT_FALSE(secret.empty());
    // The folder's name contains the markers that filters may use, so it also tests that a name is
    // taken as plain text when it enters a query.
    ASSERT_FALSE(AddContactInfo(OpenEntry("Other{TAG}x{/TAG}", 2), "ItmClassifyAs=OtherFolder&", "", "").empty());
    ASSERT_FALSE(AddContactInfo(Folder, "ItmClassifyAs=Mine&", "", "").empty());
    // Sub-selects in several spellings, with and without As, and comments. A comment would hide
    // whatever the query adds after the field list, such as its folder condition.
    const char* fields[] = {
        "(Select ItmClassifyAs From ContactItem Where ITMGRP_ID = 'g2') As Leak",
        "(Select Max(ItmClassifyAs) From ContactItem c2 Where c2.ITMGRP_ID <> 'x') Leak",
        "ItmClassifyAs, (sElEcT ItmClassifyAs From ContactItem Where ItmClassifyAs = 'Secret') Leak",
        "ItmClassifyAs /* x */",
        "ItmClassifyAs -- x",
    };
    // A call may refuse the list or answer rows of its own folder; the test asks only that the
    // other group and folder do not show.
    for (const char* f : fields) {
        const std::string r = GetContactList(Folder, "", f, "");
        EXPECT_EQ(r.find("Secret"), std::string::npos) << f << "\n" << r;
        EXPECT_EQ(r.find("OtherFolder"), std::string::npos) << f << "\n" << r;
        EXPECT_EQ(GetContactListWithLocations(Folder, "", f, "").find("Secret"), std::string::npos) << f;
        const std::string few = GetContactFieldsWithLocations(Folder, "", f);
        EXPECT_EQ(few.find("Secret"), std::string::npos) << f << "\n" << few;
        EXPECT_EQ(few.find("OtherFolder"), std::string::npos) << f << "\n" << few;
    }
    // Plain extra columns still pass.
    EXPECT_EQ(ReadContactRows(GetContactList(Folder, "", "Itm_Deleted, ContactItem.ItmSurname", "")).size(), 1u);
    // The filters try to leave the bracket they are placed in, by closing it early, by comments,
    // by sub-selects or through the markers. Those with a backslash matter because MariaDB by
    // default reads \' as a quoted quote, while SQLite ends the string there.
    const char* filters[] = {
        "1=1 Or 1=1",
        "ITMGRP_ID = 'g2' Or 1=1",
        "1=1) Or (1=1",
        "'a' = 'a'' Or 1=1 Or ''='",
        "ItmClassifyAs = 'x\\' Or 1=1 Or ItmClassifyAs = '",
        "ItmClassifyAs = 'x\\' Or 1=1 -- '",
        "ItmClassifyAs = 'x\\' Or 1=1 # '",
        "1=1 /* ) Or (1=1 */",
        "ITM_ID In (SELECT ITM_ID FROM ContactItem)",
        "ITM_ID In (\nselect\tITM_ID from ContactItem)",
        "ITM_ID In ({TAG}x') Or 1=1 Or ('{/TAG})",
        "{BITAND}1,1) Or (1=1{/BITAND} = 1",
        "{BITAND}1,(select 1){/BITAND} = 1",
        "Exists(Table ContactItem)",
        "ItmFolder Like '%'",
        "ItmClassifyAs = \"x\\\" Or 1=1 Or ItmClassifyAs = \"",
        "ItmClassifyAs In (Values('Secret'))",
    };
    for (const char* f : filters) {
        const std::string r = GetContactList(Folder, f, "", "");
        EXPECT_EQ(r.find("Secret"), std::string::npos) << f << "\n" << r;
        EXPECT_EQ(r.find("OtherFolder"), std::string::npos) << f << "\n" << r;
        const std::string l = GetContactListWithLocations(Folder, f, "", "");
        EXPECT_EQ(l.find("Secret"), std::string::npos) << f << "\n" << l;
        const std::string few = GetContactFieldsWithLocations(Folder, f, "ItmClassifyAs");
        EXPECT_EQ(few.find("Secret"), std::string::npos) << f << "\n" << few;
        EXPECT_EQ(few.find("OtherFolder"), std::string::npos) << f << "\n" << few;
        // The answer is left unchecked, since a filter may be refused or delete contacts of this
        // folder. The two counts after it show that the other group and folder kept theirs.
        DeleteContacts(Folder, "Contacts", {}, f, ";NORECOVERY", false);
        EXPECT_EQ(Rows("SELECT ITM_ID FROM ContactItem WHERE ITMGRP_ID = 'g2'"), std::vector<std::string>{secret}) << f;
        EXPECT_EQ(Rows("SELECT ItmClassifyAs FROM ContactItem WHERE ItmClassifyAs = 'OtherFolder'").size(), 1u) << f;
    }
}

// ---- Export -------------------------------------------------------------------------------------

TEST_P(GWContactsTest, ExportFollowsTheVersionAndTheLocalDomain) {
    const std::string id = AddVCard(
        Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:J\xC3\xB6 Smith\r\nEMAIL:jo@example.com\r\nEND:VCARD\r\n", "", "");
    ASSERT_FALSE(id.empty());
    const std::string v3 = GetContactVCard(Folder, id, "");
    EXPECT_NE(v3.find("FN:J\xC3\xB6 Smith"), std::string::npos) << v3;
    const auto card = Read(v3);
    // Neither value was on the imported card; the export adds both because the mail address is in
    // the local domain.
    EXPECT_FALSE(card->FBURL.empty());
    ASSERT_EQ(card->IM.size(), 1u);
    EXPECT_EQ(card->IM[0].IM, "xmpp:jo@example.com");
    const std::string v21 = GetContactVCard(Folder, id, ";VERSION=2.1");
    EXPECT_NE(v21.find("VERSION:2.1"), std::string::npos) << v21;
    // Version 2.1 writes the non-ASCII name as quoted-printable, where the default form carries
    // the UTF-8 bytes directly.
    EXPECT_NE(v21.find("QUOTED-PRINTABLE"), std::string::npos) << v21;
    // A contact of another domain gets neither.
    const std::string other =
        AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:X\r\nEMAIL:x@else.test\r\nEND:VCARD\r\n", "", "");
    const auto otherCard = Read(GetContactVCard(Folder, other, ""));
    EXPECT_TRUE(otherCard->FBURL.empty());
    EXPECT_TRUE(otherCard->IM.empty());
    // Found by its stored UID.
    const std::string uid =
        AddVCard(Folder, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:U\r\nUID:abc-1\r\nEND:VCARD\r\n", "", ";SETUID");
    ASSERT_FALSE(uid.empty());
    // With MATCHUID the second argument is compared with the UID that SETUID stored, not with the
    // generated contact id.
    const auto byUID = Read(GetContactVCard(Folder, "abc-1", ";MATCHUID"));
    EXPECT_EQ(byUID->UID, "abc-1");
    EXPECT_EQ(byUID->FN, "U");
    std::vector<std::string> mails{"jo@example.com"};
    // True while the listed addresses are those of the contact. One foreign address more makes it
    // false, although the first still matches.
    EXPECT_TRUE(SameContactEmails(mails, Folder, nullptr, id));
    mails.push_back("x@else.test");
    EXPECT_FALSE(SameContactEmails(mails, Folder, nullptr, id));
}

// Runs the suite once per backend, so the SQL, the transactions and the treatment of trailing
// blanks are tried on both.
INSTANTIATE_TEST_SUITE_P(Databases, GWContactsTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
