#include "groupware/GWContactImport.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "groupware/GWContactExport.h"
#include "lib/StringUnit.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvertContacts.h"

namespace corvane {
namespace {

// A row text as stored columns: names lower-cased, values decoded.
TContactColumns RowColumns(const std::string& Row) {
    TContactColumns c;
    size_t start = 0, amp;
    while ((amp = Row.find('&', start)) != std::string::npos) {
        const std::string pair = Row.substr(start, amp - start);
        const size_t eq = pair.find('=');
        c[LowerCase(pair.substr(0, eq))] = URLDecode(pair.substr(eq + 1));
        start = amp + 1;
    }
    return c;
}

// The non-empty columns of a row text as "Name=value" joined by " ".
std::string Filled(const std::string& Row) {
    std::string out;
    size_t start = 0, amp;
    while ((amp = Row.find('&', start)) != std::string::npos) {
        const std::string pair = Row.substr(start, amp - start);
        start = amp + 1;
        const size_t eq = pair.find('=');
        const std::string value = URLDecode(pair.substr(eq + 1));
        if (value.empty()) continue;
        if (!out.empty()) out += ' ';
        out += pair.substr(0, eq) + "=" + value;
    }
    return out;
}

std::unique_ptr<TvCard> Card(const std::string& Lines) {
    auto c = std::make_unique<TvCard>();
    c->SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\n" + Lines + "END:VCARD\r\n");
    return c;
}

std::vector<std::string> FilledLocations(const TvCard& C) {
    std::vector<std::string> out;
    for (const std::string& r : BuildContactLocationRows(C)) out.push_back(Filled(r));
    return out;
}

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
        ASSERT_EQ(card->Phone.size(), 1u) << c.Types;
        EXPECT_EQ(ContactPhoneLetter(*card, 0), c.Letter) << c.Types;
    }
}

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
    for (const auto& c : cases) EXPECT_EQ(FilledLocations(*Card(c.Lines)), c.Rows) << c.Name;
}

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
        NormalizeContactNames(card);
        TContactColumns row = RowColumns(BuildContactItemRow(card, {}));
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
    EXPECT_EQ(row["itmclass"], "C");
    EXPECT_EQ(row["itmsharetype"], "C");
    EXPECT_EQ(row["itmcategory"], "a,b");
    EXPECT_EQ(row["itmbdate"], "2440588");
    EXPECT_EQ(row["itmanniversary"], "0");
    EXPECT_EQ(row["itmcompany"], "Acme");
    EXPECT_EQ(row["itmdepartment"], "Sales");
    EXPECT_EQ(row["itmjobtitle"], "Boss");
    EXPECT_EQ(row["itmprofession"], "Eng");
    EXPECT_EQ(row["itmnickname"], "Annie");
    EXPECT_EQ(row["itmsuffix"], "Jr.");
    EXPECT_EQ(row["itmuid"], "u1");
    EXPECT_EQ(row["itmdescription"], "<b>x</b>");
    EXPECT_EQ(row["itmdescformat"], "text/html");
    // Mapped X properties are not attributes; others are.
    const std::vector<TContactAttributeRow> attrs = BuildContactAttributeRows(card);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0], (TContactAttributeRow{"x", "X-CUSTOM", "keep"}));
    EXPECT_EQ(attrs[0].ParamText(), "AtrType=x&AtrParam=X-CUSTOM");
}

// Stored rows of a card and the card read back from them.
std::unique_ptr<TvCard> RoundTrip(TvCard& In, std::vector<std::string>* LocationsOut = nullptr) {
    TvCard copy;
    copy.SetVersit(In.GetVersit());
    NormalizeContactNames(copy);
    auto owned = std::make_unique<TvCard>();
    TvCard& out = *owned;
    ContactRowToVCard(RowColumns(BuildContactItemRow(copy, {})), {}, out);
    std::vector<TContactColumns> locations;
    for (const std::string& r : BuildContactLocationRows(copy)) {
        locations.push_back(RowColumns(r));
        if (LocationsOut) LocationsOut->push_back(Filled(r));
    }
    AddContactLocationsToVCard(locations, out);
    std::vector<TContactColumns> attributes;
    for (const TContactAttributeRow& a : BuildContactAttributeRows(copy))
        attributes.push_back({{"atrtype", a.Type}, {"atrparam", a.Param}, {"datavalue", a.Value}});
    AddContactAttributesToVCard(attributes, out);
    return owned;
}

TEST(GWContactImportTest, StoredPhonesReadBackWithTheirTypes) {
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
        const TvCard& back = *owned;
        ASSERT_EQ(back.Phone.size(), 1u) << c.Types;
        std::string types;
        for (size_t i = 1; i < back.Phone[0].Types.size(); ++i)
            if (back.Phone[0].Types[i]) types += std::string(types.empty() ? "" : ",") + VersitPhoneTypes[i];
        EXPECT_EQ(types, c.Back) << c.Types;
        EXPECT_EQ(back.Phone[0].Phone, "+1 555");
    }
}

TEST(GWContactImportTest, StoredLocationsReadBackAsAddressesMailsAndPages) {
    const auto in = Card("FN:A\r\nADR;TYPE=WORK:;;W;Lyon;;1;FR\r\nADR;TYPE=HOME:;;H;Paris;;2;FR\r\nEMAIL:a@x.test\r\n"
             "EMAIL;TYPE=PREF:b@x.test\r\nIMPP:xmpp:i@x.test\r\nURL;TYPE=HOME:http://h.test\r\n"
             "URL;TYPE=WORK:http://w.test\r\nURL;VALUE=uri:http://o.test\r\nX-CUSTOM;X-P=1:v\r\n");
    const auto owned = RoundTrip(*in);
    const TvCard& back = *owned;
    ASSERT_EQ(back.Address.size(), 3u);
    EXPECT_TRUE(back.Address[0].Types[6]);
    EXPECT_EQ(back.Address[0].Street, "W");
    EXPECT_TRUE(back.Address[1].Types[5]);
    EXPECT_EQ(back.Address[1].Locality, "Paris");
    EXPECT_TRUE(back.Address[2].Types[0]);
    ASSERT_EQ(back.Email.size(), 2u);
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

TEST(GWContactImportTest, RepeatedStoredPhonesAreDroppedAndGroupsKeepMemberNames) {
    TvCard card;
    AddContactLocationsToVCard({{{"lcttype", "H"}, {"lctphnmobile", "+1 555"}},
                                {{"lcttype", "B"}, {"lctphnmobile", "+1555 "}, {"lctphnwork1", "+1 555"}}},
                               card);
    ASSERT_EQ(card.Phone.size(), 2u);
    EXPECT_TRUE(card.Phone[0].Types[7]);
    EXPECT_TRUE(card.Phone[1].Types[2]);
    TvCard group;
    group.Kind = vkGroup;
    AddContactLocationsToVCard({{{"lcttype", "O"}, {"lctemail1", "a@x.test"}, {"lctdescription", "Ann"}},
                                {{"lcttype", "L"}, {"lctemail1", "a@x.test"}, {"lctdescription", "Dup"}},
                                {{"lcttype", "L"}, {"lctemail1", "b@x.test"}, {"lctdescription", "Bob"}}},
                               group);
    ASSERT_EQ(group.Email.size(), 2u);
    EXPECT_EQ(group.Email[0].Name, "Ann");
    EXPECT_EQ(group.Email[1].Name, "Bob");
}

TEST(GWContactImportTest, HtmlDescriptionInAnyCaseExportsBothNotes) {
    TvCard card;
    ContactRowToVCard({{"itmdescription", "<p>Hi <b>there</b></p>"}, {"itmdescformat", "TEXT/HTML"},
                       {"itmclass", "L"}, {"itmsharetype", "P"}, {"itmbdate", "2440588"}, {"itm_created", "0"}},
                      "+FN", card);
    EXPECT_EQ(card.AltNote, "<p>Hi <b>there</b></p>");
    EXPECT_NE(card.Note.find("Hi there"), std::string::npos) << card.Note;
    EXPECT_EQ(card.Kind, vkGroup);
    EXPECT_EQ(card.Class_, vcPrivate);
    EXPECT_EQ(card.Filter, "+FN");
    EXPECT_EQ(card.Created, 0);
    EXPECT_NE(card.BDay, 0);
    EXPECT_EQ(card.Anniversary, 0);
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
        const std::string column = GetToken(c.Column, 1, '.');
        if (std::string(c.Column).rfind("item.", 0) == 0) {
            found = RowColumns(BuildContactItemRow(card, {}))[LowerCase(column)];
        } else {
            for (const std::string& r : BuildContactLocationRows(card)) {
                const std::string v = RowColumns(r)[LowerCase(column)];
                if (!v.empty()) found = v;
            }
        }
        EXPECT_EQ(found, c.Value) << c.Element << "\n" << vcard;
        const auto back = RoundTrip(card);
        std::string out;
        VCardToContactsXML(*back, true, 0, out);
        EXPECT_NE(out.find(std::string(c.Element) + ">" + c.Value + "<"), std::string::npos)
            << c.Element << "\n" << out;
    }
}

} // namespace
} // namespace corvane
