/*
 * Checks how stored contacts become cards again, first in the conversion steps alone and then
 * through the database. The plain tests hand text or column maps straight to the converting
 * functions, or send a parsed card through RoundTrip and look at what returns. The fixture tests
 * store contacts under a folder entry with AddContactInfo, AddVCard or direct SQL, and read them
 * back with GetContactVCard or a query. The option string given to those calls picks the form, and
 * for ActiveSync its number picks the parts.
 */
#include "groupware/GWContactExport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GWContactTestCards.h"
#include "GWSessionFixture.h"
#include "groupware/GWContacts.h"
#include "groupware/GWHelperRights.h"
#include "versit/VersitCard.h"

namespace corvane {
namespace {

using namespace corvane::testing;

// Each column of a result line reads as GetResultField reads it: decoded,
// trimmed, by the first header entry of its name, empty where the line
// stops short.
TEST(GWContactExportTest, ResultRowsReadEachColumnByItsFirstHeaderEntry) {
    using TRows = std::vector<TContactColumns>;
    // Values are trimmed before they are decoded: "  y%20 " is first cut to "y%20" and then
    // becomes "y " with its blank kept. Splitting also comes before decoding, so the %26 in
    // "Ann+Lee%26Co" ends up as a plain "&" inside one value. Names come out in lower case and
    // repeat regardless of case, so in "a&B&A&" the third column, 3, is dropped. A line of blanks
    // still makes a row, while an empty line makes none.
    const struct {
        const char* Name;
        const char* Text;
        TRows Rows;
    } cases[] = {
        {"decoded values, an empty one", "ITM_ID&ItmName&\r\nid1&Ann+Lee%26Co&\r\nid2&&\r\n",
         TRows{{{"itm_id", "id1"}, {"itmname", "Ann Lee&Co"}}, {{"itm_id", "id2"}, {"itmname", ""}}}},
        {"a repeated name keeps its first column", "a&B&A&\r\n1&2&3&\r\n", TRows{{{"a", "1"}, {"b", "2"}}}},
        {"a short line", "a&b&c&\r\nonly&\r\n", TRows{{{"a", "only"}, {"b", ""}, {"c", ""}}}},
        {"blanks around the line and its values", "a&b&\r\n  x &  y%20 &\r\n", TRows{{{"a", "x"}, {"b", "y "}}}},
        {"line feeds alone, blank lines skipped", "a&b&\n\n1&2&\n", TRows{{{"a", "1"}, {"b", "2"}}}},
        {"no final separator", "a&b&\r\n1&2", TRows{{{"a", "1"}, {"b", "2"}}}},
        {"a line of blanks", "a&\r\n   \r\n", TRows{{{"a", ""}}}},
        {"an empty name ends the header", "a&&b&\r\n1&2&3&\r\n", TRows{{{"a", "1"}}}},
        {"no text", "", TRows{}},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadContactRows(c.Text), c.Rows) << c.Name;
}

// Some types come back with more than was stored: HOME alone gains VOICE, while WORK alone and
// HOME,FAX stay as they are. VIDEO returns with no named type, yet the phone itself and its number
// must survive.
TEST(GWContactExportTest, StoredPhonesReadBackWithTheirTypes) {
    const struct {
        const char* Types;
        const char* Back;  // the phone's types read back
    } cases[] = {
        {"HOME,PREF", "PREF,HOME,VOICE"}, {"HOME", "HOME,VOICE"},     {"WORK,PREF", "PREF,WORK,VOICE"},
        {"WORK,VOICE", "WORK,VOICE"},     {"HOME,FAX", "HOME,FAX"},   {"WORK,FAX", "WORK,FAX"},
        {"WORK", "WORK"},                 {"CAR", "CAR"},             {"ISDN", "ISDN"},
        {"CELL", "CELL"},                 {"FAX", "FAX"},             {"PAGER", "PAGER"},
        {"PREF", "PREF"},                 {"X-RADIO", "X-RADIO"},     {"X-TELEX", "X-TELEX"},
        {"X-HEARING", "X-HEARING"},       {"X-ASSISTANT", "X-ASSISTANT"}, {"X-CALLBACK", "X-CALLBACK"},
        {"VIDEO", ""},
    };
    for (const auto& c : cases) {
        const auto in = Card(std::string("FN:A\r\nTEL;TYPE=") + c.Types + ":+1 555\r\n");
        const auto owned = RoundTrip(*in);
        // back only refers to the card that owned holds, so owned has to stay in scope as long as
        // back is used.
        const TvCard& back = *owned;
        ASSERT_EQ(back.Phone.size(), 1u) << c.Types;
        std::string types;
        // Builds the list in the order of VersitPhoneTypes, not in the order of the input, so
        // "HOME,PREF" is expected as "PREF,HOME,VOICE". Slot 0 is passed over, so an expected
        // empty string says nothing about that slot.
        for (size_t i = 1; i < back.Phone[0].Types.size(); ++i)
            if (back.Phone[0].Types[i]) types += std::string(types.empty() ? "" : ",") + VersitPhoneTypes[i];
        EXPECT_EQ(types, c.Back) << c.Types;
        EXPECT_EQ(back.Phone[0].Phone, "+1 555");
    }
}

TEST(GWContactExportTest, StoredLocationsReadBackAsAddressesMailsAndPages) {
    const auto in = Card("FN:A\r\nADR;TYPE=WORK:;;W;Lyon;;1;FR\r\nADR;TYPE=HOME:;;H;Paris;;2;FR\r\nEMAIL:a@x.test\r\n"
             "EMAIL;TYPE=PREF:b@x.test\r\nIMPP:xmpp:i@x.test\r\nURL;TYPE=HOME:http://h.test\r\n"
             "URL;TYPE=WORK:http://w.test\r\nURL;VALUE=uri:http://o.test\r\nX-CUSTOM;X-P=1:v\r\n");
    const auto owned = RoundTrip(*in);
    const TvCard& back = *owned;
    // Two ADR lines go in but three addresses come out: the WORK one, the HOME one, and a third of
    // which only slot 0 is checked.
    ASSERT_EQ(back.Address.size(), 3u);
    // The slot numbers belong to the property: for an address 6 is WORK and 5 is HOME, while for a
    // page below 1 is HOME and 2 is WORK. An index cannot be carried over from one list to
    // another.
    EXPECT_TRUE(back.Address[0].Types[6]);
    EXPECT_EQ(back.Address[0].Street, "W");
    EXPECT_TRUE(back.Address[1].Types[5]);
    EXPECT_EQ(back.Address[1].Locality, "Paris");
    EXPECT_TRUE(back.Address[2].Types[0]);
    ASSERT_EQ(back.Email.size(), 2u);
    // The preferred mail comes first although it was second in the input, so the order of the
    // mails is not simply kept.
    EXPECT_EQ(back.Email[0].Email, "b@x.test");
    EXPECT_TRUE(back.Email[0].Types[12]);
    EXPECT_EQ(back.Email[1].Email, "a@x.test");
    ASSERT_EQ(back.IM.size(), 1u);
    EXPECT_EQ(back.IM[0].IM, "xmpp:i@x.test");
    ASSERT_EQ(back.URL.size(), 3u);
    EXPECT_EQ(back.URL[0].URL, "http://h.test");
    EXPECT_TRUE(back.URL[0].Types[1]);
    EXPECT_EQ(back.URL[1].URL, "http://w.test");
    EXPECT_TRUE(back.URL[1].Types[2]);
    EXPECT_EQ(back.URL[2].URL, "http://o.test");
    ASSERT_EQ(back.X.size(), 1u);
    EXPECT_EQ(back.X[0].Name, "X-CUSTOM");
    EXPECT_EQ(back.X[0].Value, "v");
}

TEST(GWContactExportTest, RepeatedStoredPhonesAreDroppedAndGroupsKeepMemberNames) {
    TvCard card;
    // Three stored numbers that differ only in blanks give two phones, one with slot 7 set and one
    // with slot 2. Equal digits alone therefore do not make a repeat.
    AddContactLocationsToVCard({{{"lcttype", "H"}, {"lctphnmobile", "+1 555"}},
                                {{"lcttype", "B"}, {"lctphnmobile", "+1555 "}, {"lctphnwork1", "+1 555"}}},
                               card);
    ASSERT_EQ(card.Phone.size(), 2u);
    EXPECT_TRUE(card.Phone[0].Types[7]);
    EXPECT_TRUE(card.Phone[1].Types[2]);
    TvCard group;
    // Kind is set before the locations are added, so the conversion already sees a group when it
    // reads the rows.
    group.Kind = vkGroup;
    AddContactLocationsToVCard({{{"lcttype", "O"}, {"lctemail1", "a@x.test"}, {"lctdescription", "Ann"}},
                                {{"lcttype", "L"}, {"lctemail1", "a@x.test"}, {"lctdescription", "Dup"}},
                                {{"lcttype", "L"}, {"lctemail1", "b@x.test"}, {"lctdescription", "Bob"}}},
                               group);
    ASSERT_EQ(group.Email.size(), 2u);
    EXPECT_EQ(group.Email[0].Name, "Ann");
    EXPECT_EQ(group.Email[1].Name, "Bob");
}

TEST(GWContactExportTest, HtmlDescriptionInAnyCaseExportsBothNotes) {
    TvCard card;
    // The format is given in capitals to show that the comparison ignores case. The markup must
    // then arrive unchanged in AltNote, and Note must hold a text without the tags.
    ContactRowToVCard({{"itmdescription", "<p>Hi <b>there</b></p>"}, {"itmdescformat", "TEXT/HTML"},
                       {"itmclass", "L"}, {"itmsharetype", "P"}, {"itmbdate", "2440588"}, {"itm_created", "0"}},
                      "+FN", card);
    EXPECT_EQ(card.AltNote, "<p>Hi <b>there</b></p>");
    EXPECT_NE(card.Note.find("Hi there"), std::string::npos) << card.Note;
    EXPECT_EQ(card.Kind, vkGroup);
    EXPECT_EQ(card.Class_, vcPrivate);
    EXPECT_EQ(card.Filter, "+FN");
    EXPECT_EQ(card.Created, 0);
    // A stored birthday must give a value other than 0, whereas the anniversary, which has no
    // column in this row, stays at 0.
    EXPECT_NE(card.BDay, 0);
    EXPECT_EQ(card.Anniversary, 0);
}

// ---- Stored contacts -----------------------------------------------------------------------

class GWStoredContactExportTest : public ::testing::TestWithParam<TGWBackend>, protected TGWSessionFixture {
protected:
    // The database has to be up before the session is made, and the session is checked before
    // OpenEntry dereferences it.
    void SetUp() override {
        SetUpDatabase(GetParam());
        Session = OwnerSession();
        ASSERT_TRUE(Session);
        Folder = OpenEntry(/*Admin=*/true);
    }
    // Lets go of the session while its database is still there, the reverse of the order in SetUp.
    void TearDown() override {
        Session.Reset();
        TearDownDatabase();
    }
    // Each call adds one more entry for the same group and folder to the one session, so a test
    // can hold an administrator's entry and a plain one side by side. AddGroupSession gives the
    // index of the new entry, and the folder fields are filled in afterwards. The returned string
    // is a copy, so it does not depend on the entry staying where it is in memory.
    std::string OpenEntry(bool Admin) {
        TGroupRights rights;
        SetGroupRights(rights, 2, /*Owner=*/true);
        rights.Admin = Admin;
        const int32_t i = AddGroupSession(*Session, "g1", "jo@example.com", rights);
        TGroupSession& g = Session->GroupSessions[static_cast<size_t>(i)];
        g.GroupType = gtFolder;
        g.GroupFolder = "Contacts";
        g.FolderType = "C";
        return g.GroupSessionID;
    }

    TGWSessionRef Session;
    // The entry opened with administrator rights in SetUp, through which the tests store their
    // contacts.
    std::string Folder;
};

TEST_P(GWStoredContactExportTest, TheNumberAfterTheFormatWordIsTheOptionMask) {
    // The fields are URL-encoded, each closed by "&". The description is there so that the body
    // has something to carry.
    const std::string id = AddContactInfo(
        Folder, "ItmClassifyAs=Ann%20Lee&ItmSurname=Lee&ItmFirstName=Ann&ItmDescription=Met%20at%20the%20fair&", "",
        "");
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(AddContactLocation(Folder, id, "LctType=H&LctEmail1=ann@else.test&", "").empty());
    const struct {
        const char* Options;
        const char* Present;  // only with the bit
    } cases[] = {
        {"EAS=2", "Gal:FileAs"},         {"EAS=8", "AirSyncBase:Body"}, {"EAS=32", "<Recipient>"},
        {"EAS=64", "Gender"},            {"EAS=74", "Gal:FileAs"},
    };
    // Without a number no bit is set, and the description still has to be in the text. This export
    // is the base that must lack each of the parts looked for below.
    const std::string plain = GetContactVCard(Folder, id, "EAS");
    ASSERT_NE(plain.find("Met at the fair"), std::string::npos) << plain;
    // The number is read as a sum of bits: 74 is 64 + 8 + 2, so it must give the Gal:FileAs that 2
    // alone gives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Options);
        const std::string with = GetContactVCard(Folder, id, c.Options);
        EXPECT_NE(with.find(c.Present), std::string::npos) << with;
        EXPECT_EQ(plain.find(c.Present), std::string::npos) << plain;
    }
    // Version-like numbers without the bits keep the plain form.
    const struct {
        const char* Options;
        bool Body, GAL;
    } numbers[] = {{"EAS=12", true, false}, {"EAS=14", false, true}, {"eas=16;VERIFY", false, false}};
    // 12 is 8 + 4 and so has the body. 14 is 8 + 4 + 2: bit 2 brings Gal:FileAs, and the body is
    // then absent although bit 8 is set. 16 has neither bit, and its row also shows that the word
    // may be in lower case and be followed by another option.
    for (const auto& c : numbers) {
        SCOPED_TRACE(c.Options);
        const std::string text = GetContactVCard(Folder, id, c.Options);
        EXPECT_EQ(text.find("AirSyncBase:Body") != std::string::npos, c.Body) << text;
        EXPECT_EQ(text.find("Gal:FileAs") != std::string::npos, c.GAL) << text;
    }
}

TEST_P(GWStoredContactExportTest, TheImportReadsTheBodyByTheMask) {
    const std::string xml =
        "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:AirSyncBase=\"urn:AirSyncBase\">"
        "<Contacts:FileAs>Bo</Contacts:FileAs><AirSyncBase:Body><AirSyncBase:Type>1</AirSyncBase:Type>"
        "<AirSyncBase:Data>Body text</AirSyncBase:Data></AirSyncBase:Body></ApplicationData>";
    // Bit 8 decides whether the body is read: 72 is 64 + 8 and 12 is 8 + 4, so both give the note.
    // With 64 alone the contact must still be stored, only with an empty description.
    for (const auto& [options, note] : {std::pair<const char*, const char*>{"EAS=8", "Body text"},
                                        std::pair<const char*, const char*>{"EAS=72", "Body text"},
                                        std::pair<const char*, const char*>{"EAS=12", "Body text"},
                                        std::pair<const char*, const char*>{"EAS=64", ""}}) {
        SCOPED_TRACE(options);
        // The query below has no condition and expects exactly one row, so the contact of the
        // previous round has to go first.
        Exec("Delete From ContactItem");
        const std::string id = AddVCard(Folder, xml, "", options);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(Rows("Select ItmDescription From ContactItem"), std::vector<std::string>{note});
    }
}

TEST_P(GWStoredContactExportTest, LDIFAndXMLFormsAnswerWithTheCard) {
    const std::string id = AddContactInfo(Folder, "ItmClassifyAs=Ann&", "", "");
    ASSERT_FALSE(id.empty());
    // A second entry on the same session, without administrator rights, reads what was stored
    // through Folder.
    const std::string reader = OpenEntry(/*Admin=*/false);
    const std::string card = GetContactVCard(reader, id, "");
    ASSERT_FALSE(card.empty());
    for (const auto& [options, line] : {std::pair<const char*, const char*>{"ldif", "cn: Ann\r\n"},
                                        std::pair<const char*, const char*>{"xml", "<FN>Ann</FN>"}}) {
        SCOPED_TRACE(options);
        const std::string text = GetContactVCard(reader, id, options);
        EXPECT_NE(text.find(line), std::string::npos) << text << "\n" << card;
        // The other form replaces the card, so no vCard text may be left in the answer.
        EXPECT_EQ(text.find("BEGIN:VCARD"), std::string::npos) << text;
    }
}

TEST_P(GWStoredContactExportTest, LocationsAreExportedInTypeOrder) {
    const std::string id = AddContactInfo(Folder, "ItmClassifyAs=Ann&", "", "");
    ASSERT_FALSE(id.empty());
    // Stored so that neither the insertion nor the id order is the type order.
    Exec("Insert Into ContactLocation (LCT_ID, LCTITM_ID, LctType, LctCity, LctWebPage) Values ('a1', '" + id +
         "', 'M', 'Postal', 'http://m.test/')");
    // In order of insertion the cities would be Postal, Work, Other, Later; in order of id (a1,
    // b1, y1, z1) Postal, Other, Later, Work. Only sorting by type puts Work first and Postal
    // second.
    Exec("Insert Into ContactLocation (LCT_ID, LCTITM_ID, LctType, LctCity, LctWebPage) Values ('z1', '" + id +
         "', 'B', 'Work', 'http://b.test/')");
    Exec("Insert Into ContactLocation (LCT_ID, LCTITM_ID, LctType, LctCity, LctWebPage) Values ('b1', '" + id +
         "', 'X', 'Other', 'http://x.test/')");
    // A second row of type X. Both addresses must be exported, with this one after "Other", whose
    // insertion and id are both earlier.
    Exec("Insert Into ContactLocation (LCT_ID, LCTITM_ID, LctType, LctCity, LctWebPage) Values ('y1', '" + id +
         "', 'X', 'Later', 'http://y.test/')");
    TvCard card;
    card.SetVersit(GetContactVCard(Folder, id, ""));
    std::vector<std::string> cities;
    for (const auto& a : card.Address) cities.push_back(a.Locality);
    EXPECT_EQ(cities, (std::vector<std::string>{"Work", "Postal", "Other", "Later"}));
    // Four rows hold a page but two are expected: x.test gives way to y.test, and the page of the
    // M row is not exported at all, though its address is.
    std::vector<std::string> pages;
    for (const auto& u : card.URL) pages.push_back(u.URL);
    // The later row of a type gives the page.
    EXPECT_EQ(pages, (std::vector<std::string>{"http://b.test/", "http://y.test/"}));
}

INSTANTIATE_TEST_SUITE_P(Databases, GWStoredContactExportTest,
                         ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB), GWBackendName);

} // namespace
} // namespace corvane
