/*
 * Checks how a parsed card becomes stored rows: which letter a phone's types give, which location
 * rows a card yields, and how its names and other fields land in the item row. The item row tests
 * run NormalizeContactNames on the card before they build the row, and read the row text back as
 * decoded columns. The last test takes the longer road: contacts XML to vCard, card to rows, and
 * the card rebuilt from those rows to XML again. No database takes part; cards and rows live in
 * memory.
 */
#include "groupware/GWContactImport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GWContactTestCards.h"
#include "groupware/GWContactExport.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvertContacts.h"

namespace corvane {
namespace {

using namespace corvane::testing;

TEST(GWContactImportTest, PhoneTypesChooseTheirLetter) {
    const struct {
        const char* Types;
        char Letter;
    } cases[] = {
        {"FAX,HOME", 'F'},   {"FAX,WORK", 'G'},   {"FAX", 'N'},           {"FAX,PREF", 'N'},
        {"HOME,PREF", 'A'},  {"HOME", 'B'},       {"HOME,VOICE", 'B'},    {"WORK,PREF", 'D'},
        {"WORK,VOICE", 'E'}, {"WORK", 'I'},       {"CAR", 'J'},           {"ISDN", 'K'},
        {"PAGER", 'O'},      {"CELL", 'L'},       {"CELL,PREF", 'L'},     {"PREF", 'P'},
        {"X-RADIO", 'Q'},    {"X-TELEX", 'R'},    {"X-HEARING", 'S'},     {"X-CALLBACK", 'H'},
        {"X-ASSISTANT", 'C'}, {"VOICE", 'M'},     {"VIDEO", 'M'},
    };
    for (const auto& c : cases) {
        const auto card = Card(std::string("FN:A\r\nTEL;TYPE=") + c.Types + ":1\r\n");
        // Stops the test when the line gave no phone, since the letter is asked for index 0.
        ASSERT_EQ(card->Phone.size(), 1u) << c.Types;
        EXPECT_EQ(ContactPhoneLetter(*card, 0), c.Letter) << c.Types;
    }
}

// A card that is not a group gets a home row even when it names no address, because mail, phones
// and IM need a row to sit in. A group instead opens with an O row holding its first member, and
// further members follow as L rows. Phones follow the letter split tested above: WORK,PREF lands
// in LctPhnWork1 and plain WORK in LctPhnCompany.
TEST(GWContactImportTest, CardsGiveTheirLocationRows) {
    const struct {
        const char* Name;
        const char* Lines;
        std::vector<std::string> Rows;
    } cases[] = {
        {"no address still gets a home row carrying mail and phones",
         "FN:A\r\nEMAIL:a@x.test\r\nTEL;TYPE=CELL:5\r\n",
         {"LctType=H LctEmail1=a@x.test LctPhnMobile=5"}},
        {"work phone PREF and another work phone",
         "FN:A\r\nTEL;TYPE=WORK,PREF:1\r\nTEL;TYPE=WORK:2\r\n",
         {"LctType=H LctPhnWork1=1 LctPhnCompany=2"}},
        {"two cells keep the first, an empty number gives way",
         "FN:A\r\nTEL;TYPE=CELL:\r\nTEL;TYPE=CELL:7\r\nTEL;TYPE=CELL:8\r\n",
         {"LctType=H LctPhnMobile=7"}},
        {"mail PREF first, at most three",
         "FN:A\r\nEMAIL:1@x.test\r\nEMAIL:2@x.test\r\nEMAIL;TYPE=PREF:3@x.test\r\nEMAIL:4@x.test\r\n",
         {"LctType=H LctEmail1=3@x.test LctEmail2=1@x.test LctEmail3=2@x.test"}},
        {"IM PREF first",
         "FN:A\r\nIMPP:xmpp:a@x.test\r\nIMPP;TYPE=PREF:xmpp:b@x.test\r\n",
         {"LctType=H LctIM=xmpp:b@x.test LctIM2=xmpp:a@x.test"}},
        {"addresses by type, in order, with their pages",
         "FN:A\r\nADR;TYPE=WORK:;;Work St;Lyon;;69001;FR\r\nADR;TYPE=HOME:;;Home St;Paris;IdF;75001;FR\r\n"
         "ADR;TYPE=POSTAL:;;Box 1;Nice;;;\r\n"
         "URL;TYPE=HOME:http://h.test\r\nURL;TYPE=WORK:http://w1.test\r\nURL;TYPE=WORK:http://w2.test\r\n",
         {"LctType=B LctWebPage=http://w2.test LctStreet=Work St LctCity=Lyon LctCountry=FR LctZIP=69001",
          "LctType=H LctWebPage=http://h.test LctStreet=Home St LctCity=Paris LctCountry=FR LctState=IdF "
          "LctZIP=75001",
          "LctType=M LctStreet=Box 1 LctCity=Nice"}},
        {"a page without its address gets an empty one",
         "FN:A\r\nURL;TYPE=WORK:http://w.test\r\nURL;VALUE=uri:http://o.test\r\n",
         {"LctType=H", "LctType=B LctWebPage=http://w.test", "LctType=O LctWebPage=http://o.test"}},
        {"the last home address takes the page, the first carries the phones",
         "FN:A\r\nADR;TYPE=HOME:;;One;;;;\r\nADR;TYPE=HOME:;;Two;;;;\r\nTEL;TYPE=HOME:9\r\n"
         "URL;TYPE=HOME:http://h.test\r\n",
         {"LctType=H LctStreet=One LctPhnHome2=9", "LctType=H LctWebPage=http://h.test LctStreet=Two"}},
        {"a group gives one row per member",
         "FN:L\r\nX-KIND:group\r\nX-MEMBER:mailto:a@x.test\r\nX-MEMBER:mailto:b@x.test\r\nX-MEMBER:mailto:c@x.test\r\n",
         {"LctType=O LctEmail1=a@x.test", "LctType=L LctEmail1=b@x.test", "LctType=L LctEmail1=c@x.test"}},
        {"a group without members", "FN:L\r\nX-KIND:group\r\n", {"LctType=O"}},
    };
    // Whole lists are compared, so an extra row, another row order or an unexpected filled column
    // fails the case too. Empty columns were dropped by Filled and do not show.
    for (const auto& c : cases) EXPECT_EQ(FilledLocations(*Card(c.Lines)), c.Rows) << c.Name;
}

// Completion works both ways: N:Doe;John without FN gives "Doe John", surname first, and FN:John
// Doe without N is split into surname and first name. Where both are given, as with "Shown" and
// Doe;Jane, neither is replaced. An N of empty parts yields no name at all.
TEST(GWContactImportTest, NamesAreCompletedBeforeTheRowIsBuilt) {
    const struct {
        const char* Lines;
        const char* Expected;  // ItmClassifyAs|ItmTitle|ItmSurname|ItmFirstName|ItmMiddleName
    } cases[] = {
        {"N:Doe;John;;;\r\n", "Doe John||Doe|John|"},
        {"FN:John Doe\r\n", "John Doe||Doe|John|"},
        {"FN:Doe, Dr. John Paul\r\n", "Doe, Dr. John Paul|Dr.|Doe|John|Paul"},
        {"FN:Shown\r\nN:Doe;Jane;;;\r\n", "Shown||Doe|Jane|"},
        {"N:;;;;\r\n", "||||"},
    };
    for (const auto& c : cases) {
        auto owned = Card(c.Lines);
        TvCard& card = *owned;
        // Changes the card in place, so it has to run before the row is built from that card.
        NormalizeContactNames(card);
        TContactColumns row = RowColumns(BuildContactItemRow(card, {}));
        // Indexing a column the row lacks gives an empty text, so a missing column and an empty
        // one count the same here.
        EXPECT_EQ(row["itmclassifyas"] + "|" + row["itmtitle"] + "|" + row["itmsurname"] + "|" +
                      row["itmfirstname"] + "|" + row["itmmiddlename"],
                  c.Expected)
            << c.Lines;
    }
}

TEST(GWContactImportTest, ItemRowCarriesTheCardFields) {
    auto owned = Card(
        "FN:Ann Lee\r\nN:Lee;Ann;Q;Ms.;Jr.\r\nCLASS:CONFIDENTIAL\r\nCATEGORIES:a,b\r\nNOTE:plain\r\n"
        "X-ALT-NOTE;FMTTYPE=text/html:<b>x</b>\r\nBDAY:1970-01-01\r\nORG:Acme;Sales\r\nTITLE:Boss\r\nROLE:Eng\r\n"
        "NICKNAME:Annie\r\nX-SERVER-UID:1\r\nX-CUSTOM:keep\r\n");
    TvCard& card = *owned;
    NormalizeContactNames(card);
    TContactColumns row = RowColumns(BuildContactItemRow(card, "ItmUID=u1&"));
    // The two equal letters have different sources: itmclass is C for contacts sent without a
    // CLASS as well, while itmsharetype carries this card's CONFIDENTIAL.
    EXPECT_EQ(row["itmclass"], "C");
    EXPECT_EQ(row["itmsharetype"], "C");
    EXPECT_EQ(row["itmcategory"], "a,b");
    // Dates are stored as Julian day numbers, and 1970-01-01 is day 2440588. The missing
    // anniversary below is stored as 0, not as an empty text.
    EXPECT_EQ(row["itmbdate"], "2440588");
    EXPECT_EQ(row["itmanniversary"], "0");
    EXPECT_EQ(row["itmcompany"], "Acme");
    EXPECT_EQ(row["itmdepartment"], "Sales");
    EXPECT_EQ(row["itmjobtitle"], "Boss");
    EXPECT_EQ(row["itmprofession"], "Eng");
    EXPECT_EQ(row["itmnickname"], "Annie");
    EXPECT_EQ(row["itmsuffix"], "Jr.");
    // Comes from the column text passed as second argument; the card itself has no UID property.
    EXPECT_EQ(row["itmuid"], "u1");
    // The card has both a plain NOTE and an HTML alternative, and the HTML one is stored together
    // with its format.
    EXPECT_EQ(row["itmdescription"], "<b>x</b>");
    EXPECT_EQ(row["itmdescformat"], "text/html");
    // Mapped X properties are not attributes; others are.
    const std::vector<TContactAttributeRow> attrs = BuildContactAttributeRows(card);
    // X-ALT-NOTE and X-SERVER-UID give no attribute, which leaves X-CUSTOM alone.
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0], (TContactAttributeRow{"x", "X-CUSTOM", "keep"}));
    // The value is not part of this text; SetItemAttribute likewise takes the value and such a
    // parameter text as separate arguments.
    EXPECT_EQ(attrs[0].ParamText(), "AtrType=x&AtrParam=X-CUSTOM");
}


// What the migration tool sends for each property of a book contact, the
// ContactItem or ContactLocation column it lands in, and that the contact
// XML written back from the stored rows carries it again.
TEST(GWContactImportTest, EveryBookPropertyOfTheMigrationToolIsStoredAndExportedAgain) {
    const struct {
        const char* Element;
        const char* Value;
        const char* Column;  // "item." or "location." column holding it
    } cases[] = {
        {"FileAs", "Ann Lee", "item.ItmClassifyAs"},
        {"HomeAddressStreet", "1 Main St", "location.LctStreet"},
        {"HomeAddressCity", "Austin", "location.LctCity"},
        {"HomeAddressState", "TX", "location.LctState"},
        {"HomeAddressPostalCode", "73301", "location.LctZIP"},
        {"BusinessAddressStreet", "2 Work Rd", "location.LctStreet"},
        {"MobileTelephoneNumber", "+1 555 0101", "location.LctPhnMobile"},
        {"Email1Address", "ann@x.test", "location.LctEmail1"},
        {"HomeFaxNumber", "+1 555 0102", "location.LctPhnFaxHome"},
        {"Body", "Met at the fair", "item.ItmDescription"},
        {"PagerNumber", "+1 555 0103", "location.LctPhnPager"},
        {"HomeTelephoneNumber", "+1 555 0104", "location.LctPhnHome1"},
        {"WebPage", "http://ann.test/", "location.LctWebPage"},
        {"BusinessTelephoneNumber", "+1 555 0105", "location.LctPhnWork1"},
    };
    for (const auto& c : cases) {
        // Each case adds one element to a contact that already has a FileAs, so there is a name to
        // complete. In the FileAs case the element simply appears twice with the same value.
        const std::string xml =
            std::string("<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
                        "xmlns:AirSyncBase=\"urn:AirSyncBase\"><Contacts:FileAs>Ann Lee</Contacts:FileAs>"
                        "<Contacts:") +
            c.Element + ">" + c.Value + "</Contacts:" + c.Element + "></ApplicationData>";
        std::string vcard;
        ContactsXMLToVCard(xml, true, 0, vcard);
        TvCard card;
        ASSERT_TRUE(card.SetVersit(vcard)) << c.Element;
        NormalizeContactNames(card);
        std::string found;
        // Tokens count from 0: "item.ItmStreet" would give "ItmStreet" as token 1, and the part
        // before the dot picks the table.
        const std::string column = GetToken(c.Column, 1, '.');
        if (std::string(c.Column).rfind("item.", 0) == 0) {
            found = RowColumns(BuildContactItemRow(card, {}))[LowerCase(column)];
        } else {
            // A card can give several location rows, for instance the home row beside a work
            // address. The search accepts the value from whichever row holds it and does not check
            // the row's type.
            for (const std::string& r : BuildContactLocationRows(card)) {
                const std::string v = RowColumns(r)[LowerCase(column)];
                if (!v.empty()) found = v;
            }
        }
        EXPECT_EQ(found, c.Value) << c.Element << "\n" << vcard;
        // The XML is written from the card rebuilt out of the rows, so a value the rows lost
        // cannot slip through from the original card.
        const auto back = RoundTrip(card);
        std::string out;
        VCardToContactsXML(*back, true, 0, out);
        // The search text leaves out the namespace prefix and ends in "<", so a longer value does
        // not match.
        EXPECT_NE(out.find(std::string(c.Element) + ">" + c.Value + "<"), std::string::npos)
            << c.Element << "\n" << out;
    }
}

} // namespace
} // namespace corvane
