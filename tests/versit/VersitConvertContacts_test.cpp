/*
 * Exercises the conversion of contacts between XML, in the ActiveSync and SIF dialects, and vCard,
 * in both directions. Reading tests feed XML to ContactsXMLToVCard and look at the text it
 * returns, at the card merged in place, or at a fresh card read back from that text, so one
 * expectation often covers converter, vCard writer and vCard reader together. Writing tests
 * compare the XML from VCardToContactsXML literally or parse it again. The last tests take items
 * built by the migration code from a sample address book, and hand the results to vobject and
 * xmllint as outside judges.
 */
#include "versit/VersitConvertContacts.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/Base64.h"
#include "lib/StringUnit.h"
#include "lib/XMLUnit.h"
#include "migration/AddressBook.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "support/PeerText.h"
#include "support/ChildProcess.h"
#include "support/LZFuPacker.h"
#include "support/TempFolder.h"
#include "support/TestZone.h"
#include "versit/VersitConvertNotes.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitConvertXMPP.h"

namespace corvane {
namespace {

// Positions in the Types flags of an address. They must follow the order the card classes use, as
// the tests index Types with them directly.
constexpr size_t AdrUntyped = 0, AdrHome = 5, AdrWork = 6;
// Positions in the Types flags of a phone. One phone sets several at once: a preferred work voice
// number has flags 1, 2 and 4. Position 6 has no name here because no test needs it.
constexpr size_t PhPref = 1, PhWork = 2, PhHome = 3, PhVoice = 4, PhFax = 5, PhCell = 7, PhPager = 8;

// Sets just the flags listed and leaves the others at their defaults. The positions are not
// checked here, so they must lie within Types.
TvCardPhone Phone(std::string Number, std::initializer_list<size_t> Types) {
    TvCardPhone P;
    P.Phone = std::move(Number);
    for (size_t T : Types) P.Types[T] = true;
    return P;
}

// Sets flag 0 and leaves the display name and the primary mark at their defaults, so tests that
// compare e-mails depend on the address alone.
TvCardEmail Mail(std::string Address) {
    TvCardEmail M;
    M.Email = std::move(Address);
    M.Types[0] = true;
    return M;
}

// Matches on a subset: a phone qualifies when it has all the flags asked for, whatever else is
// set, and the first one in card order wins. Asking for PhHome alone could therefore return a home
// fax, which is why callers name the full set. An empty list matches the first phone. The pointer
// leads into Card.Phone and dies with the card or with a change to that list.
const TvCardPhone* FindPhone(const TvCard& Card, std::initializer_list<size_t> Types) {
    for (const auto& P : Card.Phone) {
        bool All = true;
        for (size_t T : Types) All = All && P.Types[T];
        if (All) return &P;
    }
    return nullptr;
}

// Returns the first address with the flag set, even if it carries other flags too, or null when
// there is none. The pointer is into the card, as with FindPhone.
const TvCardAddress* FindAddress(const TvCard& Card, size_t Type) {
    for (const auto& A : Card.Address)
        if (A.Types[Type]) return &A;
    return nullptr;
}

// Inner goes in as it is, so callers must write XML with its special characters already escaped.
// Just the Contacts prefix is declared; tests also pass elements with other prefixes, and the
// expectations count on those being read all the same.
std::string Item(const std::string& Inner) {
    return "<ApplicationData xmlns:Contacts=\"urn:Contacts\">" + Inner + "</ApplicationData>";
}

// The card the XML becomes, read back by the vCard reader.
std::unique_ptr<TvCard> Convert(const std::string& XML, bool IsEAS = true, int32_t Options = 0) {
    // With no card passed, the conversion starts from nothing. The result whether the XML was read
    // whole is dropped here, so a test that cares about broken input must call the converter
    // itself.
    std::string Text;
    ContactsXMLToVCard(XML, IsEAS, Options, Text);
    auto Back = std::make_unique<TvCard>();
    Back->SetVersit(Text);
    return Back;
}

// The returned object is the document, not the root element: callers reach the root as
// Children[0]. The result of the parse is not looked at.
std::unique_ptr<TXMLObject> ParseXML(const std::string& Text) {
    auto Doc = std::make_unique<TXMLObject>();
    Doc->ParseXML(Text);
    return Doc;
}

// ---- Reading ----

// The untyped address of a card read from text is the "Other" address: each
// merge replaces it instead of adding one more.
TEST(ContactsXMLToVCard, OtherAddressOfACardReadFromTextIsReplaced) {
    std::string Text = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nADR:;;Old Street;Old City;;;\r\nEND:VCARD\r\n";
    // Text is both input and output, so the second round starts from what the first one wrote: Old
    // Street becomes New Street, and that card, read from text again, becomes Newer Street. A
    // merge that failed to recognise the untyped address would leave two addresses after the first
    // round.
    for (const char* Street : {"New Street", "Newer Street"}) {
        TvCard Card;
        Card.SetVersit(Text);
        ContactsXMLToVCard(Item(std::string("<Contacts:OtherAddressStreet>") + Street + "</Contacts:OtherAddressStreet>"),
                           true, 0, Text, &Card);
        TvCard Back;
        Back.SetVersit(Text);
        // Asserted rather than expected, because the next lines index the first address.
        ASSERT_EQ(Back.Address.size(), 1u) << Text;
        EXPECT_EQ(Back.Address[0].Street, Street);
        EXPECT_TRUE(Back.Address[0].Types[AdrUntyped]);
    }
}

// Input without any element must empty the result text yet leave the passed card alone. Both
// halves matter: a caller merging into a stored card must not lose its data over an empty item.
TEST(ContactsXMLToVCard, NoElementGivesNothingAndLeavesTheCard) {
    TvCard Card;
    Card.FN = "Kept";
    Card.Email.push_back(Mail("kept@example.org"));
    for (const char* Text : {"", "just text", "<?xml version=\"1.0\"?>", "<!-- only a comment -->"}) {
        // Seeded with a value so that the empty result has to come from the converter clearing it.
        // The string is made anew in each round for the same reason.
        std::string Result = "old";
        ContactsXMLToVCard(Text, true, 0, Result, &Card);
        EXPECT_EQ(Result, "") << Text;
        EXPECT_EQ(Card.FN, "Kept");
        EXPECT_EQ(Card.Email.size(), 1u);
    }
}

// No card is given, so the version is the converter's own choice. Tests below that fill a card
// through ReadContactsXML set 3.0 by hand to match it.
TEST(ContactsXMLToVCard, NewCardIsVersionThree) {
    std::string Text;
    ContactsXMLToVCard(Item("<Contacts:FileAs>A</Contacts:FileAs>"), true, 0, Text);
    EXPECT_NE(Text.find("VERSION:3.0\r\n"), std::string::npos) << Text;
}

// The return value and the converted text are separate answers: a document cut short or with a
// stray end tag returns false, and what was read before the break is still converted. Empty input
// counts as read whole, since nothing in it was broken.
TEST(ContactsXMLToVCard, TellsWhetherTheTextWasReadWhole) {
    const struct {
        std::string Text;
        bool Whole;
        const char* FN;  // converted either way
    } cases[] = {
        {Item("<Contacts:FileAs>A</Contacts:FileAs>"), true, "FN:A\r\n"},
        {"<ApplicationData><Contacts:FileAs>A</Contacts:FileAs>", false, "FN:A\r\n"},
        {"<ApplicationData><Contacts:FileAs>A</Contacts:FileAs><Contacts:Title>Dr", false, "FN:A\r\n"},
        {"<ApplicationData><Contacts:FileAs>A</Contacts:Title></ApplicationData>", false, ""},
        {"<ApplicationData><Contacts:FileAs>A</Contacts:FileAs></x></ApplicationData>", false, "FN:A\r\n"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        std::string Text;
        EXPECT_EQ(ContactsXMLToVCard(c.Text, true, 0, Text), c.Whole) << c.Text;
        // An empty FN in the table means the text is not checked. It is used for empty input and
        // for the FileAs closed by a Title end tag, where just the return value is pinned down.
        if (*c.FN) {
            EXPECT_NE(Text.find(c.FN), std::string::npos) << c.Text << "\n" << Text;
        }
    }
}

// Three merge rules differ and are shown on one card. Phones are matched by type, so a number the
// XML does not mention stays. An address is replaced as a group, so one element of it clears the
// parts not sent. The e-mails are replaced as a list, so a single Email1Address takes the place of
// all three old ones.
TEST(ContactsXMLToVCard, MergeKeepsMissingPhonesReplacesAddressGroupsAndEmails) {
    TvCard Card;
    Card.Data.Version = "3.0";
    Card.Email = {Mail("a@x.test"), Mail("b@x.test"), Mail("c@x.test")};
    Card.Phone.push_back(Phone("+1 mobile", {PhCell}));
    Card.Phone.push_back(Phone("+1 home", {PhHome, PhVoice, PhPref}));
    TvCardAddress Home;
    Home.Types[AdrHome] = true;
    Home.Locality = "Old City";
    Home.Street = "Old Street";
    Card.Address.push_back(Home);
    std::string Text;
    ContactsXMLToVCard(Item("<Contacts:Email1Address>new@x.test</Contacts:Email1Address>"
                            "<Contacts:HomeAddressStreet>New Street</Contacts:HomeAddressStreet>"
                            "<Contacts:HomeTelephoneNumber>+1 new home</Contacts:HomeTelephoneNumber>"
                            "<Contacts:BusinessTelephoneNumber>+1 work</Contacts:BusinessTelephoneNumber>"),
                       true, 0, Text, &Card);
    ASSERT_EQ(Card.Email.size(), 1u);
    EXPECT_EQ(Card.Email[0].Email, "new@x.test");
    ASSERT_NE(FindPhone(Card, {PhCell}), nullptr);
    EXPECT_EQ(FindPhone(Card, {PhCell})->Phone, "+1 mobile");
    EXPECT_EQ(FindPhone(Card, {PhHome, PhVoice, PhPref})->Phone, "+1 new home");
    // A number with no matching phone is added with the slot's own types.
    const TvCardPhone* Work = FindPhone(Card, {PhWork, PhVoice, PhPref});
    ASSERT_NE(Work, nullptr);
    EXPECT_EQ(Work->Phone, "+1 work");
    // Two phones before the merge: home is overwritten in its place, mobile is kept and work is
    // added, which makes three. Four would mean that the home number was added beside the old one.
    EXPECT_EQ(Card.Phone.size(), 3u);
    const TvCardAddress* A = FindAddress(Card, AdrHome);
    ASSERT_NE(A, nullptr);
    EXPECT_EQ(A->Street, "New Street");
    // The XML sent the home street but no city, so Old City must go: keeping it would pair the new
    // street with the wrong town.
    EXPECT_EQ(A->Locality, "");
    // The text is the merged card.
    TvCard Back;
    Back.SetVersit(Text);
    EXPECT_EQ(FindPhone(Back, {PhCell})->Phone, "+1 mobile");
}

TEST(ContactsXMLToVCard, FirstAddressOfAListWithItsName) {
    const auto CP = Convert(Item(
        "<Contacts:Email1Address>\"Doe, Jane\" &lt;Jane@Example.org&gt;, other@example.org</Contacts:Email1Address>"
        "<Contacts:Email2Address>   </Contacts:Email2Address>"));
    const TvCard& C = *CP;
    // The second element holds blanks alone and must not add an entry.
    ASSERT_EQ(C.Email.size(), 1u);
    // The comma in the quoted name does not split the list, so the first address is Jane's and not
    // a piece of her name. The rest of the list is dropped, and the address comes back in lower
    // case.
    EXPECT_EQ(C.Email[0].Email, "jane@example.org");
}

TEST(ContactsXMLToVCard, SensitivityOnAConfidentialCard) {
    struct Case {
        const char* Text;
        TVersitClass Expected;
    };
    for (const Case& K : {Case{"2", vcConfidential}, Case{"3", vcConfidential}, Case{"0", vcPublic},
                          Case{"1", vcPublic}}) {
        TvCard Card;
        // Starting from confidential makes the table a test of the merge: 0 and 1 must bring the
        // class down to public, while for 2 and 3 it must be the same before and after.
        Card.Class_ = vcConfidential;
        std::string Text;
        ContactsXMLToVCard("<contact><Sensitivity>" + std::string(K.Text) + "</Sensitivity></contact>", false, 0,
                           Text, &Card);
        EXPECT_EQ(Card.Class_, K.Expected) << K.Text;
    }
}

// Of several elements that name one field, with or without a prefix, the
// first in document order is read; a prefix alone names nothing, and a
// name is matched whole.
TEST(ContactsXMLToVCard, FirstOfSeveralElementsOfOneNameIsRead) {
    struct Case {
        const char* Inner;
        const char* Given;
        const char* Street;
    };
    // Being first counts even when the element is empty: an empty FirstName ahead of one holding A
    // gives an empty name, not A. FirstNames and FirstNam are one letter too long and too short,
    // so they are passed over and A is read. In a:b:FirstName the name left after the prefix is
    // b:FirstName, which matches nothing.
    const Case Cases[] = {
        {"<Contacts:FirstName>A</Contacts:FirstName><FirstName>B</FirstName>", "A", ""},
        {"<FirstName>B</FirstName><Contacts:FirstName>A</Contacts:FirstName>", "B", ""},
        {"<Contacts:FirstName>A</Contacts:FirstName><Contacts2:FirstName>C</Contacts2:FirstName>", "A", ""},
        {"<Contacts2:FirstName>C</Contacts2:FirstName><Contacts:FirstName>A</Contacts:FirstName>", "C", ""},
        {"<Contacts:FirstName/><Contacts:FirstName>A</Contacts:FirstName>", "", ""},
        {"<FirstNames>X</FirstNames><FirstNam>Y</FirstNam><Contacts:FirstName>A</Contacts:FirstName>", "A", ""},
        {"<Contacts:HomeAddressStreet>S1</Contacts:HomeAddressStreet>"
         "<HomeAddressStreet>S2</HomeAddressStreet><Contacts:FirstName>A</Contacts:FirstName>",
         "A", "S1"},
        {"<HomeAddressStree>S0</HomeAddressStree><HomeAddressStreet>S2</HomeAddressStreet>", "", "S2"},
        // Only the first ":" ends the prefix.
        {"<a:b:FirstName>Z</a:b:FirstName><Contacts:FirstName>A</Contacts:FirstName>", "A", ""},
    };
    for (const Case& C : Cases) {
        const auto Read = Convert(Item(C.Inner));
        EXPECT_EQ(Read->Name.GivenName, C.Given) << C.Inner;
        const TvCardAddress* Home = FindAddress(*Read, AdrHome);
        // A card with no home address counts as an empty street, so rows without an address
        // element need no special case.
        EXPECT_EQ(Home ? Home->Street : std::string(), C.Street) << C.Inner;
    }
}

// The second and third messaging addresses have two spellings, with the digit at the end or in the
// middle. IMAddress2 is read in the first half and IM2Address in the second, and both must reach
// the second entry.
TEST(ContactsXMLToVCard, MessagingElementsUnderBothNames) {
    const std::string XML = Item(
        "<Contacts2:IMAddress>one</Contacts2:IMAddress><Contacts2:IMAddress2>two</Contacts2:IMAddress2>"
        "<Contacts2:IM3Address>three</Contacts2:IM3Address>");
    std::vector<std::string> Plain, Extended;
    const auto Read = Convert(XML);
    for (const auto& IM : Read->IM) Plain.push_back(IM.IM);
    EXPECT_EQ(Plain, (std::vector<std::string>{"one", "two", "three"}));

    // Merged with the extended option, each element keeps its own entry.
    TvCard Card;
    TvCardIM Old;
    Old.IM = "old-first";
    // Three copies are put in first and two are renamed afterwards, so the list has the order
    // first, second, third that the expectation relies on.
    Card.IM = {Old, Old, Old};
    Card.IM[1].IM = "old-second";
    Card.IM[2].IM = "old-third";
    std::string Text;
    // Just the second address is sent. Under the extended option the entry is replaced by
    // position, so its neighbours must stay both in value and in place.
    ContactsXMLToVCard(Item("<Contacts2:IM2Address>new-second</Contacts2:IM2Address>"), true, EASOptionExtended,
                       Text, &Card);
    for (const auto& IM : Card.IM) Extended.push_back(IM.IM);
    EXPECT_EQ(Extended, (std::vector<std::string>{"old-first", "new-second", "old-third"}));
}

// Covers the values that are decoded on the way in: a note from compressed RTF, a note from a
// typed body, which is asked for with the AirSync body option, a base64 picture and attachments.
TEST(ContactsXMLToVCard, BodiesPicturesAndAttachments) {
    const std::string RTF = Base64Encode(testing::CompressedRTFStream("{\\rtf1 Hi}", 10, 0x414C454D));
    EXPECT_EQ(Convert(Item("<Contacts:CompressedRTF>" + RTF + "</Contacts:CompressedRTF>"))->Note, "Hi");
    EXPECT_EQ(Convert(Item("<AirSyncBase:Body><Type>1</Type><Data>typed</Data></AirSyncBase:Body>"), true,
                      EASOptionAirSyncBody)
                  ->Note,
              "typed");

    // The picture starts with a byte above 127, so it shows that the data passes through the XML
    // and the vCard text as bytes and is not treated as characters.
    const auto Pic = Convert(Item("<Contacts:Picture TYPE=\"image/png\">" + Base64Encode("\x89PNG") +
                                    "</Contacts:Picture>"));
    EXPECT_EQ(Pic->Photo.Data, "\x89PNG");
    // The bad value has 14 characters, so a size below 12 shows that the raw text was not stored
    // in place of a picture. What a failed decoding does leave is kept open.
    EXPECT_EQ(Convert(Item("<Contacts:Picture>@@not base64@@</Contacts:Picture>"))->Photo.Data.size() < 12, true);

    // Attachments written with the extended option read back as they were.
    TvCard Card;
    Card.FN = "With files";
    TvAttachment Bin, Ref;
    Bin.ValueType = vtBinary;
    Bin.Name = "a.bin";
    // The length is given because the first byte is zero: built from the literal alone, the string
    // would end there and be empty.
    Bin.Value = std::string("\x00\x01\xFF", 3);
    Ref.ValueType = vtURL;
    Ref.Name = "link";
    // The ampersand has to be escaped in the XML and restored on reading, which the comparison of
    // the values at the end checks.
    Ref.Value = "http://files.example/x?a=1&b=2";
    Card.Attachments = {Bin, Ref};
    std::string XML;
    VCardToContactsXML(Card, true, EASOptionExtended, XML);
    TvCard Into;
    std::string Text;
    // Into is filled by the converter directly and is examined itself, not a card read from Text,
    // so this half does not depend on how vCard text carries attachments.
    ContactsXMLToVCard(XML, true, EASOptionExtended, Text, &Into);
    ASSERT_EQ(Into.Attachments.size(), 2u);
    EXPECT_EQ(Into.Attachments[0].ValueType, vtBinary);
    EXPECT_EQ(Into.Attachments[0].Value, Bin.Value);
    EXPECT_EQ(Into.Attachments[1].ValueType, vtURL);
    EXPECT_EQ(Into.Attachments[1].Value, Ref.Value);
    EXPECT_EQ(Into.Attachments[1].Name, "link");
}

TEST(ContactsXMLToVCard, DistributionList) {
    const auto CP = Convert(Item("<Contacts:DLName>Team</Contacts:DLName><Contacts:FileAs>ignored</Contacts:FileAs>"
                                  "<Members><Member><Address>a@x.test</Address><Name>A</Name></Member>"
                                  "<Contacts:Member><Address>b@x.test</Address></Contacts:Member>"
                                  "<Member><Address>c@x.test</Address></Member></Members>"));
    const TvCard& C = *CP;
    EXPECT_EQ(C.Kind, vkGroup);
    EXPECT_EQ(C.FN, "Team");
    std::vector<std::string> Members;
    for (const auto& M : C.Email) Members.push_back(M.Email);
    EXPECT_EQ(Members, (std::vector<std::string>{"a@x.test", "c@x.test"}));
}

// ---- Writing ----

// Every field of a card the import stores, one line each.
std::string StoredFields(const TvCard& C) {
    // Two cards count as equal when these texts are equal, so a field that is missing here can
    // differ without any test noticing. When the import stores a new field, add it here as well.
    std::string Out;
    // The brackets make blanks at either end of a value visible in a failure message.
    auto Line = [&Out](std::string_view Name, std::string_view Value) {
        Out.append(Name).append("=[").append(Value).append("]\n");
    };
    // Writes one digit for each flag in index order, so a phone with flags 1 and 2 set starts 011.
    // Two entries with the same value but different types thus give different lines.
    auto Flags = [](const auto& Types) {
        std::string F;
        for (bool T : Types) F += T ? '1' : '0';
        return F;
    };
    Line("object", C.Data.ObjectType);
    Line("kind/class/sex", std::to_string(C.Kind) + "/" + std::to_string(C.Class_) + "/" + std::to_string(C.Sex));
    // The pairs hold pointers to the card's own strings, so nothing is copied. They are valid
    // because C outlives the loop.
    for (auto [Name, Value] : std::initializer_list<std::pair<const char*, const std::string*>>{
             {"uid", &C.UID}, {"categories", &C.Categories}, {"fn", &C.FN}, {"mailer", &C.Mailer}, {"geo", &C.Geo},
             {"note", &C.Note}, {"altnote", &C.AltNote}, {"fburl", &C.FBURL}, {"key", &C.Key},
             {"assistant", &C.AssistantName}, {"manager", &C.ManagerName}, {"spouse", &C.SpouseName},
             {"nick", &C.NickName}, {"office", &C.OfficeLocation}, {"sort", &C.SortString},
             {"family", &C.Name.FamilyName}, {"given", &C.Name.GivenName}, {"middle", &C.Name.AddName},
             {"prefix", &C.Name.PrefixName}, {"suffix", &C.Name.SuffixName}, {"title", &C.Org.Title},
             {"role", &C.Org.Role}, {"org", &C.Org.OrgName}, {"unit", &C.Org.OrgUnit},
             {"otherunit", &C.Org.OrgOtherUnit}, {"logo", &C.Org.Logo.Data}, {"logotype", &C.Org.Logo.Type_},
             {"photo", &C.Photo.Data}, {"phototype", &C.Photo.Type_}})
        Line(Name, *Value);
    Line("dates", std::to_string(C.Created) + " " + std::to_string(C.Modified) + " " + std::to_string(C.DTStamp) +
                      " " + std::to_string(C.BDay) + " " + std::to_string(C.Anniversary));
    for (const auto& U : C.URL) Line("url " + Flags(U.Types), U.URL);
    for (const auto& A : C.Address)
        Line("adr " + Flags(A.Types), A.PostOffice + "|" + A.Extended + "|" + A.Street + "|" + A.Locality + "|" +
                                          A.Region + "|" + A.PostalCode + "|" + A.Country + "|" + A.Label_);
    for (const auto& P : C.Phone) Line("tel " + Flags(P.Types), P.Phone);
    for (const auto& E : C.Email) Line("email " + Flags(E.Types) + (E.Primary ? " primary" : ""), E.Email + "|" + E.Name);
    for (const auto& I : C.IM) Line("im " + Flags(I.Types), I.IM);
    // Attachments are compared by number alone, not by content.
    Line("attachments", std::to_string(C.Attachments.size()));
    for (const auto& X : C.X) Line("x", X.Name + "|" + X.Value);
    for (const auto& X : C.X_Attributes) Line("xattr", X.PropName + "|" + X.Name + "|" + X.Value);
    return Out;
}

// A converted card made what its text reads back as, in place: only when it
// can be, and then field for field what reading the text gives.
TEST(ContactsXMLToVCard, ConvertedCardTakesWhatItsTextReadsBackAs) {
    // The values are picked to differ from what reading the text gives unless the card is
    // adjusted: mixed-case addresses, a display name before an address, a web page with a query,
    // and an address with nothing but a post office box.
    const std::string Plain =
        "<FileAs>Jane Doe</FileAs><FirstName>Jane</FirstName><LastName>Doe</LastName>"
        "<CompanyName>Acme Inc.</CompanyName><JobTitle>Head</JobTitle><NickName>JD</NickName>"
        "<Email1Address>\"Jane Doe\" &lt;Jane.Doe@Example.COM&gt;</Email1Address>"
        "<Email2Address>jd@example.org</Email2Address><WebPage>http//example.com/?a=1&amp;b=2</WebPage>"
        "<BusinessTelephoneNumber>+1 555 010</BusinessTelephoneNumber>"
        "<MobileTelephoneNumber>+1 555 770</MobileTelephoneNumber><IMAddress>jane@im.example</IMAddress>"
        "<HomeAddressStreet>1 Main Street</HomeAddressStreet><HomeAddressCity>Springfield</HomeAddressCity>"
        "<OtherAddressPostOfficeBox>PO 7</OtherAddressPostOfficeBox>";
    // Far longer than a vCard line before it is folded, so the text holds the value in pieces and
    // the reader has to join them.
    const std::string Long(200, 'x');
    struct Case {
        const char* Name;
        std::string XML;
        bool IsEAS;
        // Whether ReadBackInPlace must accept the card. The refused rows hold values such as
        // padding, separators, line breaks and non-ASCII letters, dates, pictures and groups; for
        // those the vCard text remains the authority.
        bool Taken;
    };
    const Case Cases[] = {
        // Empty address groups and web page, upper-case addresses, names of
        // addresses, an address of only a post office box.
        {"plain contact", "<contact>" + Plain + "</contact>", false, true},
        {"nothing but a name", "<contact><FileAs>Jane</FileAs></contact>", false, true},
        {"ActiveSync contact", "<ApplicationData><Contacts:FileAs>Jane</Contacts:FileAs>"
                               "<Contacts:BusinessAddressCountry>US</Contacts:BusinessAddressCountry>"
                               "</ApplicationData>", true, true},
        {"long value that folds", "<contact><Title>" + Long + "</Title></contact>", false, true},
        {"padded value", "<contact><FileAs> Jane </FileAs></contact>", false, false},
        {"value to escape", "<contact><FileAs>Doe; Jane</FileAs></contact>", false, false},
        {"backslash", "<contact><Department>a\\b</Department></contact>", false, false},
        {"colon in an address", "<contact><Email1Address>mailto:a@b.c</Email1Address></contact>", false, false},
        {"line break", "<contact><Body>a&#13;&#10;b</Body></contact>", false, false},
        {"non-ASCII", "<contact><FileAs>J\xC3\xA9r\xC3\xB4me</FileAs></contact>", false, false},
        {"birthday", "<contact><FileAs>Jane</FileAs><Birthday>2001-02-03</Birthday></contact>", false, false},
        {"categories", "<contact><Categories>A</Categories></contact>", false, false},
        {"picture", "<contact><Photo>QUJD</Photo></contact>", false, false},
        {"distribution list", "<contact><DLName>L</DLName><Members><Member><Address>a@b.c</Address></Member>"
                              "</Members></contact>", false, false},
    };
    // Each row is converted twice from the same XML: once to text by the converter, once into a
    // card by ReadContactsXML. The two must then agree by whichever road ReadBackInPlace chooses,
    // either in the stored fields or in the text the card writes.
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        std::string Text;
        ASSERT_TRUE(ContactsXMLToVCard(c.XML, c.IsEAS, 0, Text));
        TvCard Card;
        // A new card from the converter is version 3.0, and the text written from this card is
        // compared with the converter's, so both must start from the same version.
        Card.Data.Version = "3.0";
        // Starts false so that true has to come from the call. The check after the loop starts
        // from true for the opposite reason.
        bool Found = false;
        ASSERT_TRUE(ReadContactsXML(c.XML, c.IsEAS, 0, Card, Found));
        ASSERT_TRUE(Found);
        // The call does more than answer: when it returns true, the card has been changed to what
        // its text reads back as. It must therefore run once, and before the fields are compared.
        ASSERT_EQ(Card.ReadBackInPlace(), c.Taken);
        if (c.Taken) {
            TvCard Read;
            Read.SetVersit(Text);
            EXPECT_EQ(StoredFields(Card), StoredFields(Read)) << Text;
        } else {
            // Left for the text, which is the converter's.
            EXPECT_EQ(Card.GetVersit(), Text);
        }
    }
    TvCard Card;
    bool Found = true;
    // The two results say different things: a lone XML declaration is read whole, so the call
    // returns true, but there is no element in it, so Found becomes false.
    EXPECT_TRUE(ReadContactsXML("<?xml version=\"1.0\"?>", false, 0, Card, Found));
    EXPECT_FALSE(Found);
}

// The same contract over cards made of hostile pieces: a card made what its
// text reads back as must equal the read-back field for field, and one left
// for the text must write the converter's text. It guards the in-place
// read-back against the writer or the reader changing without it.
TEST(ContactsXMLToVCard, RandomCardsTakeWhatTheirTextReadsBackAs) {
    // Birthday and Categories are among the kinds that the table above leaves for the text, while
    // the plain names are mostly taken in place, so the mix feeds both roads.
    static const char* const Names[] = {
        "FileAs", "FirstName", "LastName", "MiddleName", "Suffix", "Title", "CompanyName", "Department", "JobTitle",
        "NickName", "OfficeLocation", "Spouse", "AssistantName", "ManagerName", "WebPage", "Email1Address",
        "Email2Address", "Email3Address", "IMAddress", "IM2Address", "IM3Address", "HomeAddressStreet",
        "HomeAddressCity", "HomeAddressPostalCode", "BusinessAddressCountry", "OtherAddressPostOfficeBox",
        "BusinessTelephoneNumber", "HomeFaxNumber", "MobileTelephoneNumber", "PagerNumber", "Body", "Sensitivity",
        "FreeBusyURL", "Unknown", "fileas", "Categories", "Birthday", "Picture"};
    // The pieces are already escaped, so any run of them is well-formed content. A new piece must
    // be escaped too: a raw less-than sign would make the converter report a broken document and
    // fail the assertion below, which says nothing about the read-back.
    static const char* const Pieces[] = {
        "", " ", "&#9;", "&#127;", "&#13;&#10;", "&#160;", "&amp;", "&lt;", "&quot;", "=", "=41", "a=", "BEGIN:VCARD",
        "END", "MAILTO:", "mailto:", "Ann", "LEE", "x@Y.Test", "Ann@X.Test", "a b", "\\", ";", ",", ":", "'", "~", "%41",
        "+1 555", "Ann Lee &lt;Ann@X.Test&gt;", "&quot;Ann&quot; &lt;a@b.c&gt;", "http//x.y/?a", "TYPE=HOME", "\xC3\xA9", "0", "1999-01-01", "(x)", "|", "#"};
    // The seed is fixed, so a build walks the same cards in each run and a failure can be
    // repeated.
    std::mt19937 R(2026);
    // Counted so that the test cannot pass emptily. If a change made ReadBackInPlace refuse nearly
    // everything, the loop would still succeed, but fewer than 301 of the 3000 cards would be
    // taken and the check at the end would fail.
    int Taken = 0, Left = 0;
    for (int i = 0; i < 3000; ++i) {
        const bool IsEAS = R() % 2;
        std::string XML = IsEAS ? "<ApplicationData>" : "<contact>";
        // Draws 0 to 9 elements, with repeats allowed, so a card may name one field several times
        // or none at all. With no elements the root is still there, which is why Found is asserted
        // for each card.
        for (int n = R() % 10; n > 0; --n) {
            // The Contacts prefix is put before all names, also those the writer places under
            // Contacts2. That works because the reader goes by the name after the prefix.
            const std::string Tag = std::string(IsEAS ? "Contacts:" : "") + Names[R() % std::size(Names)];
            std::string Value;
            // Joins 0 to 3 pieces, so an element may be empty, and harmless pieces can combine
            // into something that looks like a property, a parameter or an address.
            for (int p = R() % 4; p > 0; --p) Value += Pieces[R() % std::size(Pieces)];
            // Now and then a value near the length where lines fold.
            if (R() % 10 == 0) Value += std::string(150 + R() % 30, 'k') + (R() % 2 ? " " : "") + "z";
            XML += "<" + Tag + ">" + Value + "</" + Tag + ">";
        }
        XML += IsEAS ? "</ApplicationData>" : "</contact>";
        // The input is random, so the XML is attached to failures; without it there would be no
        // telling which card broke.
        SCOPED_TRACE(XML);
        std::string Text;
        ASSERT_TRUE(ContactsXMLToVCard(XML, IsEAS, 0, Text));
        TvCard Card;
        Card.Data.Version = "3.0";
        bool Found = false;
        ASSERT_TRUE(ReadContactsXML(XML, IsEAS, 0, Card, Found));
        ASSERT_TRUE(Found);
        // A card that is refused must still be usable: the other branch writes it out and expects
        // exactly the converter's text.
        if (Card.ReadBackInPlace()) {
            ++Taken;
            TvCard Read;
            Read.SetVersit(Text);
            ASSERT_EQ(StoredFields(Card), StoredFields(Read)) << Text;
        } else {
            ++Left;
            ASSERT_EQ(Card.GetVersit(), Text);
        }
    }
    // Both roads are walked.
    EXPECT_GT(Taken, 300);
    EXPECT_GT(Left, 300);
}

// Pins the exact layout, with element order, indentation, prefixes and CR LF line ends. Scalar
// fields and phone slots appear even when empty, as self-closing elements, whereas the card's
// missing e-mails, addresses and web page leave no element.
TEST(VCardToContactsXML, LayoutOfAnActiveSyncContact) {
    TvCard Card;
    Card.FN = "Ann";
    // Work and voice without the preferred flag belongs in the second business slot, so
    // Business2TelephoneNumber holds the number and BusinessTelephoneNumber stays empty.
    Card.Phone.push_back(Phone("+1 2", {PhWork, PhVoice}));
    std::string XML;
    VCardToContactsXML(Card, true, 0, XML);
    const std::string Expected =
        "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
        "xmlns:AirSyncBase=\"urn:AirSyncBase\">\r\n"
        "  <Contacts:Body/>\r\n  <Contacts:Anniversary/>\r\n  <Contacts:AssistantName/>\r\n"
        "  <Contacts:Birthday/>\r\n  <Contacts:Categories/>\r\n  <Contacts:CompanyName/>\r\n"
        "  <Contacts:Department/>\r\n  <Contacts:FileAs>Ann</Contacts:FileAs>\r\n  <Contacts:FirstName/>\r\n"
        "  <Contacts:JobTitle/>\r\n  <Contacts:LastName/>\r\n  <Contacts2:ManagerName/>\r\n"
        "  <Contacts:MiddleName/>\r\n  <Contacts2:NickName/>\r\n  <Contacts:OfficeLocation/>\r\n"
        "  <Contacts:Spouse/>\r\n  <Contacts:Suffix/>\r\n  <Contacts:Title/>\r\n"
        "  <Contacts:AssistnameTelephoneNumber/>\r\n  <Contacts:BusinessFaxNumber/>\r\n"
        "  <Contacts:BusinessTelephoneNumber/>\r\n"
        "  <Contacts:Business2TelephoneNumber>+1 2</Contacts:Business2TelephoneNumber>\r\n"
        "  <Contacts:CarTelephoneNumber/>\r\n  <Contacts2:CompanyMainTelephoneNumber/>\r\n"
        "  <Contacts:HomeFaxNumber/>\r\n  <Contacts:HomeTelephoneNumber/>\r\n"
        "  <Contacts:Home2TelephoneNumber/>\r\n  <Contacts:MobileTelephoneNumber/>\r\n"
        "  <Contacts:PagerNumber/>\r\n  <Contacts:RadioTelephoneNumber/>\r\n</ApplicationData>\r\n";
    EXPECT_EQ(XML, Expected);
}

TEST(VCardToContactsXML, EmailsQuotedOnceAndAtMostThree) {
    TvCard Card;
    Card.Email = {Mail("a,b@x.test"), Mail("a,b@x.test"), Mail("c@x.test"), Mail("d@x.test"), Mail("e@x.test")};
    std::string XML;
    VCardToContactsXML(Card, true, 0, XML);
    auto Doc = ParseXML(XML);
    const TXMLObject& Root = *Doc->Children[0];
    EXPECT_EQ(Root.ChildValue("Email1Address"), "\"a,b@x.test\"");
    EXPECT_EQ(Root.ChildValue("Email2Address"), "c@x.test");
    EXPECT_EQ(Root.ChildValue("Email3Address"), "d@x.test");
    EXPECT_EQ(XML.find("e@x.test"), std::string::npos);
}

// The options select the form. A group is written just for ActiveSync with the extended option,
// and the other two combinations tried give an empty text. A person becomes an address-list entry
// or a recipient.
TEST(VCardToContactsXML, FormsAndGroups) {
    TvCard Group;
    Group.Kind = vkGroup;
    Group.FN = "Team";
    Group.Email = {Mail("a@x.test")};
    std::string XML;
    VCardToContactsXML(Group, true, 0, XML);
    EXPECT_EQ(XML, "");
    VCardToContactsXML(Group, false, EASOptionExtended, XML);
    EXPECT_EQ(XML, "");
    VCardToContactsXML(Group, true, EASOptionExtended, XML);
    auto Doc = ParseXML(XML);
    EXPECT_EQ(Doc->Children[0]->ChildValue("DLName"), "Team");
    EXPECT_EQ(Doc->Children[0]->XPath("Members/Member/Address"), "a@x.test");

    TvCard Card;
    Card.FN = "Ann";
    Card.Name.GivenName = "Ann";
    Card.Email = {Mail("ann@x.test"), Mail("other@x.test")};
    Card.Phone.push_back(Phone("+1 cell", {PhCell}));
    VCardToContactsXML(Card, true, EASOptionGAL, XML);
    EXPECT_EQ(XML,
              "<Properties>\r\n  <Gal:FirstName>Ann</Gal:FirstName>\r\n  <Gal:LastName/>\r\n"
              "  <Gal:FileAs>Ann</Gal:FileAs>\r\n  <Gal:NickName/>\r\n  <Gal:Title/>\r\n  <Gal:CompanyName/>\r\n"
              "  <Gal:OfficeLocation/>\r\n  <Gal:BusinessTelephoneNumber/>\r\n  <Gal:HomeTelephoneNumber/>\r\n"
              "  <Gal:MobileTelephoneNumber>+1 cell</Gal:MobileTelephoneNumber>\r\n"
              "  <Gal:Email1Address>ann@x.test</Gal:Email1Address>\r\n</Properties>\r\n");
    // Just the base64 between the BEGIN and END markers belongs in the Certificate element, so the
    // text around the markers and the line breaks must disappear and MIIB remain.
    Card.Key = "junk -----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE----- junk";
    // With both options set the recipient form wins over the address list.
    VCardToContactsXML(Card, true, EASOptionRecipient | EASOptionGAL, XML);
    EXPECT_EQ(XML,
              "<Recipient>\r\n  <Name>Ann</Name>\r\n  <Email1Address>ann@x.test</Email1Address>\r\n"
              "  <Email2Address>other@x.test</Email2Address>\r\n  <Certificate>MIIB</Certificate>\r\n"
              "</Recipient>\r\n");
}

// Markup characters are escaped in element text while both kinds of quote stay as they are there.
// The picture type also carries both kinds, and must come back unchanged.
TEST(VCardToContactsXML, SIFContactStaysWellFormed) {
    TvCard Card;
    Card.FN = "O'Brien \"Bob\" & <Co>";
    Card.Photo.Data = "GIF89a";
    Card.Photo.Type_ = "image/\"gif'";
    TvCardAddress Home;
    Home.Types[AdrHome] = true;
    // The post office box is the one part filled, and that alone must be enough for the home
    // address to be written.
    Home.PostOffice = "PO 7";
    Card.Address.push_back(Home);
    std::string XML;
    VCardToContactsXML(Card, false, 0, XML);
    EXPECT_NE(XML.find("<FileAs>O'Brien \"Bob\" &amp; &lt;Co&gt;</FileAs>"), std::string::npos) << XML;
    EXPECT_NE(XML.find("<HomeAddressPostOfficeBox>PO 7</HomeAddressPostOfficeBox>"), std::string::npos);
    // Groups the card does not have, the business address and the web page, must leave no elements
    // behind.
    EXPECT_EQ(XML.find("BusinessAddressCity"), std::string::npos);
    EXPECT_EQ(XML.find("WebPage"), std::string::npos);
    TvCard Back;
    std::string Text;
    // Back is filled directly by the converter, so picture data and type are compared as read from
    // the XML, without a pass through vCard text.
    ContactsXMLToVCard(XML, false, 0, Text, &Back);
    EXPECT_EQ(Back.FN, Card.FN);
    EXPECT_EQ(Back.Photo.Type_, Card.Photo.Type_);
    EXPECT_EQ(Back.Photo.Data, Card.Photo.Data);
}

// A 3.0 card or a note written in a code page: every XML form is UTF-8 and
// keeps the characters, read as Windows-1252.
TEST(VCardToContactsXML, CodePageBytesBecomeUTF8InEveryForm) {
    // The byte E9 is é in Windows-1252 but not valid UTF-8 by itself; as UTF-8 the letter is the
    // two bytes C3 A9. Validity alone would not do, as dropping the letter would pass it, so the
    // loop at the end also looks for the converted name.
    TvCard Card;
    ASSERT_TRUE(Card.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ren\xE9\r\nN:Ren\xE9;Zo\xEB;;;\r\n"
                               "NOTE:caf\xE9\r\nEND:VCARD\r\n"));
    // The note's bytes are set by hand and no reader has seen them, so the conversion has to
    // happen when the XML is written.
    TvNote Note;
    Note.Summary = "Ren\xE9";
    Note.Body = "caf\xE9";
    // One entry for each call below. An entry left unfilled would fail the search for the name, so
    // the size must follow the number of calls.
    std::string Forms[7];
    VCardToContactsXML(Card, true, 0, Forms[0]);
    VCardToContactsXML(Card, false, 0, Forms[1]);
    VCardToContactsXML(Card, true, EASOptionGAL, Forms[2]);
    VCardToXMPPVCard(Card, true, Forms[3]);
    VNoteToNotesXML(Note, true, 0, Forms[4]);
    VNoteToNotesXML(Note, false, 0, Forms[5]);
    VersitToFileNoteXML(Note, 0, Forms[6]);
    for (const auto& XML : Forms) {
        EXPECT_TRUE(IsValidUtf8(XML)) << XML;
        EXPECT_NE(XML.find("Ren\xC3\xA9"), std::string::npos) << XML;
    }
}

TEST(VCardToContactsXML, FieldsSurviveTheRoundTripInBothDialects) {
    // Sydney is ahead of UTC, so midnight on 11 May there is still 10 May in UTC. A birthday
    // converted between local time and UTC in one direction only would come back a day off.
    testing::TTestZone Zone(testing::Sydney);
    TvCard Card;
    Card.FN = "Jürgen Müller";
    Card.Name.GivenName = "Jürgen";
    Card.Name.FamilyName = "Müller";
    Card.Org.OrgName = "Acme";
    Card.Org.Title = "Boss";
    Card.Org.Role = "Engineer";
    Card.SpouseName = "Kim";
    Card.NickName = "Jü";
    Card.BDay = EncodeDate(1980, 5, 11);
    Card.Note = "line 1\r\nline 2";
    Card.Categories = "A,B";
    Card.Class_ = vcPrivate;
    // Four phones for four different slots, the last with nothing but the preferred flag. The
    // count of four after the trip shows that none of them was merged with another or lost.
    Card.Phone = {Phone("1", {PhWork, PhVoice, PhPref}), Phone("2", {PhHome, PhFax}), Phone("3", {PhPager}),
                  Phone("4", {PhPref})};
    TvCardAddress Work;
    Work.Types[AdrWork] = true;
    Work.Street = "Hauptstraße 1";
    Work.Locality = "Berlin";
    Work.Country = "DE";
    Card.Address.push_back(Work);
    TvCardURL Url;
    Url.Types[2] = true;
    Url.URL = "https://acme.example/?a=1&b=2";
    Card.URL.push_back(Url);
    Card.Email = {Mail("j@acme.example")};
    for (bool IsEAS : {true, false}) {
        std::string XML, Text;
        VCardToContactsXML(Card, IsEAS, EASOptionExtended, XML);
        TvCard Back;
        // No card is passed, so nothing can survive by having been there before: each value has
        // crossed the XML and then the vCard text that Back reads.
        ContactsXMLToVCard(XML, IsEAS, EASOptionExtended, Text, nullptr);
        Back.SetVersit(Text);
        SCOPED_TRACE(IsEAS ? "ActiveSync" : "SIF");
        EXPECT_EQ(Back.FN, Card.FN);
        EXPECT_EQ(Back.Name.FamilyName, "Müller");
        EXPECT_EQ(Back.Org.Role, "Engineer");
        EXPECT_EQ(Back.SpouseName, "Kim");
        EXPECT_EQ(Back.NickName, "Jü");
        EXPECT_EQ(Back.BDay, Card.BDay);
        EXPECT_EQ(Back.Note, Card.Note);
        EXPECT_EQ(Back.Categories, "A,B");
        EXPECT_EQ(Back.Class_, vcPrivate);
        ASSERT_EQ(Back.Phone.size(), 4u);
        EXPECT_EQ(FindPhone(Back, {PhHome, PhFax})->Phone, "2");
        EXPECT_EQ(FindPhone(Back, {PhPager})->Phone, "3");
        ASSERT_NE(FindAddress(Back, AdrWork), nullptr);
        EXPECT_EQ(FindAddress(Back, AdrWork)->Street, "Hauptstraße 1");
        ASSERT_EQ(Back.URL.size(), 1u);
        EXPECT_EQ(Back.URL[0].URL, Url.URL);
        ASSERT_EQ(Back.Email.size(), 1u);
        EXPECT_EQ(Back.Email[0].Email, "j@acme.example");
    }
}

// ---- The migration tool's items ----

struct TBookContact {
    std::map<std::string, std::string> Nodes;  // name -> value of the book
    std::string Address;
    std::string Item;  // the XML the tool sends
};

// Runs the migration tool's own functions on the sample book, so the items are what the tool would
// send. The checks are EXPECT because the ASSERT macros of GoogleTest return without a value and
// cannot be used in a function that returns one.
std::vector<TBookContact> BookContacts() {
    TXMLObject Doc;
    EXPECT_TRUE(Doc.ParseXMLFile(CORVANE_TEST_DATA "/contacts/book.vab", true, true));
    std::vector<TBookContact> Out;
    for (const auto& Book : Doc.Children) {
        if (Book->XMLTagName != "addressbook") continue;
        for (const auto& C : Book->Children) {
            TBookContact B;
            // Nodes with no value attribute are left out, so the map tells a missing field from an
            // empty one. Of two nodes with the same name the later one stays.
            for (const auto& N : C->Children)
                if (N->GetAttribute("value")) B.Nodes[N->Attribute("name")] = N->Attribute("value");
            B.Address = GetContactAddress(*C);
            B.Item = BuildContactItem(*C);
            Out.push_back(std::move(B));
        }
    }
    // Keeps the tests over these contacts from passing on an empty or partly read book. It must be
    // changed together with the sample file.
    EXPECT_EQ(Out.size(), 11u);
    return Out;
}

TEST(ContactsXMLToVCard, TheToolsItemsGiveEveryFieldOfTheContact) {
    for (const auto& B : BookContacts()) {
        SCOPED_TRACE(B.Item);
        const auto CP = Convert(B.Item, true, 0);
        const TvCard& C = *CP;
        auto Node = [&](const char* Name) {
            auto It = B.Nodes.find(Name);
            return It == B.Nodes.end() ? std::string() : It->second;
        };
        // A NAME node decides even when its value is empty; only without one does the contact's
        // address serve as the name.
        EXPECT_EQ(C.FN, B.Nodes.count("NAME") ? Node("NAME") : B.Address);
        if (!Node("EMAILADDRESS").empty()) {
            ASSERT_EQ(C.Email.size(), 1u);
            // Compared as written in the book, while reading puts addresses in lower case, so the
            // sample addresses must be in lower case already.
            EXPECT_EQ(C.Email[0].Email, Node("EMAILADDRESS"));
        } else {
            EXPECT_TRUE(C.Email.empty());
        }
        struct Slot {
            const char* Node;
            std::initializer_list<size_t> Types;
        };
        // Pairs each field of the book with the type flags its number must end up with: the plain
        // phone becomes the preferred home voice number, and the fax a home fax. A missing phone
        // is compared as an empty string, so a contact without the field passes only if no such
        // phone was made up.
        for (const Slot& S : {Slot{"PHONENUMBER", {PhHome, PhVoice, PhPref}}, Slot{"CELLPHONENUMBER", {PhCell}},
                              Slot{"WORKPHONENUMBER", {PhWork, PhVoice, PhPref}}, Slot{"FAXNUMBER", {PhHome, PhFax}},
                              Slot{"PAGERNUMBER", {PhPager}}}) {
            const TvCardPhone* P = FindPhone(C, S.Types);
            EXPECT_EQ(P ? P->Phone : std::string(), Node(S.Node)) << S.Node;
        }
        const TvCardAddress* Home = FindAddress(C, AdrHome);
        const TvCardAddress* Work = FindAddress(C, AdrWork);
        // The book's two address lines are not two lines of one address: the first is the home
        // street, the second the work street.
        EXPECT_EQ(Home ? Home->Street : std::string(), Node("ADDRESS1"));
        EXPECT_EQ(Work ? Work->Street : std::string(), Node("ADDRESS2"));
        // One field holds city, region and postal code separated by commas, and all of it goes to
        // the home address. A value of Springfield, IL, 62701 is compared as Springfield,IL,62701,
        // with the blanks trimmed.
        const std::string CSZ = Node("CITYSTATEZIP");
        if (!CSZ.empty()) {
            ASSERT_NE(Home, nullptr);
            EXPECT_EQ(Home->Locality + "," + Home->Region + "," + Home->PostalCode,
                      Trim(GetToken(CSZ, 0, ',')) + "," + Trim(GetToken(CSZ, 1, ',')) + "," +
                          Trim(GetToken(CSZ, 2, ',')));
        }
        // The book breaks lines with LF, the card with CR LF.
        EXPECT_EQ(C.Note, ReplaceString(Node("NOTES"), "\n", "\r\n", ReplaceAllFlag));
        const std::string Web = Node("WEBADDRESS");
        EXPECT_EQ(C.URL.empty() ? std::string() : C.URL[0].URL, Web);
    }
}

// Needs python3 and xmllint at the fixed paths used below. The script gets a card line by line
// with a lone dot as its end, answers with one name=value line per field and again a lone dot, and
// stops on two dots. The XML is gathered in files and checked in a single xmllint run at the end.
TEST(ContactsPeers, VobjectReadsEveryCardAndXmllintEveryItem) {
    testing::TChildProcess Python;
    ASSERT_TRUE(Python.Start("/usr/bin/python3", {CORVANE_TEST_DATA "/contacts_peer.py"}));
    testing::TTempFolder Folder;
    std::vector<std::string> Files;
    int32_t N = 0;
    // The tool's items, and one that fills the name, organisation and list
    // fields its sample books leave empty.
    std::vector<std::string> Items;
    for (const auto& B : BookContacts()) Items.push_back(B.Item);
    Items.push_back(Item(
        "<Contacts:FirstName>Ann</Contacts:FirstName><Contacts:LastName>O'Neil, Jr</Contacts:LastName>"
        "<Contacts:MiddleName>B</Contacts:MiddleName><Contacts:Title>Dr.</Contacts:Title>"
        "<Contacts:Suffix>III</Contacts:Suffix><Contacts:CompanyName>Acme; Sons</Contacts:CompanyName>"
        "<Contacts:Department>Sales</Contacts:Department><Contacts:JobTitle>Head</Contacts:JobTitle>"
        "<Contacts2:NickName>Annie</Contacts2:NickName><Contacts:Birthday>1980-02-29T00:00:00.000Z</Contacts:Birthday>"
        "<Contacts:Categories><Contacts:Category>Work</Contacts:Category>"
        "<Contacts:Category>VIP</Contacts:Category></Contacts:Categories>"));
    for (const auto& ItemXML : Items) {
        std::string Text;
        ContactsXMLToVCard(ItemXML, true, 0, Text);
        TvCard Card;
        Card.SetVersit(Text);
        // Sends the text one line at a time without the line ends. It relies on the last line
        // ending in CR LF too, as From is moved past the pair just found.
        size_t From = 0;
        while (From < Text.size()) {
            const size_t End = Text.find("\r\n", From);
            ASSERT_TRUE(Python.WriteLine(Text.substr(From, End - From)));
            From = End + 2;
        }
        ASSERT_TRUE(Python.WriteLine("."));
        // A multimap, because TEL, EMAIL, URL and ADR may occur several times in a card.
        std::multimap<std::string, std::string> Fields;
        for (std::string Line = Python.ReadLine(); Line != "."; Line = Python.ReadLine()) {
            // A line without an equals sign is an error report from the script. It runs on until
            // an empty line, and is collected whole so that the failure shows the full message
            // along with the card.
            if (Line.find('=') == std::string::npos) {
                for (std::string More = Python.ReadLine(); !More.empty(); More = Python.ReadLine()) Line += "\n" + More;
                FAIL() << "vobject: " << Line << "\n" << Text;
            }
            // Split at the first equals sign, so the value may contain more of them. The value is
            // unescaped because one with line breaks has to travel on a single line.
            Fields.emplace(Line.substr(0, Line.find('=')), testing::UnescapePeerText(Line.substr(Line.find('=') + 1)));
        }
        SCOPED_TRACE(Text);
        EXPECT_EQ(Fields.find("VERSION")->second, "3.0");
        EXPECT_EQ(Fields.find("FN")->second, Card.FN);
        EXPECT_EQ(Fields.count("TEL"), Card.Phone.size());
        EXPECT_EQ(Fields.count("EMAIL"), Card.Email.size());
        if (!Card.Note.empty()) {
            EXPECT_EQ(Fields.find("NOTE")->second, ReplaceString(Card.Note, "\r\n", "\n", ReplaceAllFlag));
        }
        // A field the card holds is read by the peer with the same value;
        // one it does not hold is absent or empty.
        auto Single = [&](const char* Key, const std::string& Ours) {
            const auto It = Fields.find(Key);
            EXPECT_EQ(It == Fields.end() ? std::string() : It->second, Ours) << Key;
        };
        const TvCardName& Nm = Card.Name;
        // The script joins the parts with a bar in the same order: family, given, additional,
        // prefix, suffix.
        Single("N", Nm.FamilyName + "|" + Nm.GivenName + "|" + Nm.AddName + "|" + Nm.PrefixName + "|" + Nm.SuffixName);
        const TvCardOrg& Org = Card.Org;
        // vobject drops an empty last unit.
        std::string OrgParts = Org.OrgName + "|" + Org.OrgUnit + "|" + Org.OrgOtherUnit;
        while (!OrgParts.empty() && OrgParts.back() == '|') OrgParts.pop_back();
        // Both sides lose their trailing bars before they are compared, so Acme|Sales| and
        // Acme|Sales count as the same. Without an ORG line the card itself must hold no
        // organisation.
        if (Fields.count("ORG")) {
            std::string Peer = Fields.find("ORG")->second;
            while (!Peer.empty() && Peer.back() == '|') Peer.pop_back();
            EXPECT_EQ(Peer, OrgParts);
        } else {
            EXPECT_EQ(OrgParts, "");
        }
        Single("TITLE", Org.Title);
        Single("NICKNAME", Card.NickName);
        Single("CATEGORIES", Card.Categories);
        // A BDay of 0 means no birthday and is compared as empty; 29 February 1980 is compared as
        // 19800229.
        Single("BDAY", Card.BDay == 0 ? std::string() : FormatDateTime("yyyymmdd", Card.BDay));
        // Every phone, e-mail, address and web page, by value.
        auto Has = [&](const char* Key, const std::string& Value) {
            // The peer's value must equal ours or go on with a bar, after which more parts may
            // follow. So +1 2 is found in +1 2|CELL but not in +1 23.
            for (auto [It, End] = Fields.equal_range(Key); It != End; ++It)
                if (It->second.substr(0, Value.size()) == Value &&
                    (It->second.size() == Value.size() || It->second[Value.size()] == '|'))
                    return true;
            return false;
        };
        for (const auto& P : Card.Phone) EXPECT_TRUE(Has("TEL", P.Phone)) << P.Phone;
        for (const auto& M : Card.Email) EXPECT_TRUE(Has("EMAIL", M.Email)) << M.Email;
        for (const auto& U : Card.URL) EXPECT_TRUE(Has("URL", U.URL)) << U.URL;
        for (const auto& A : Card.Address) {
            const std::string Parts = A.PostOffice + "|" + A.Extended + "|" + A.Street + "|" + A.Locality + "|" +
                                      A.Region + "|" + A.PostalCode + "|" + A.Country;
            EXPECT_TRUE(Has("ADR", Parts)) << Parts;
        }
        // Every XML text the card gives is well-formed.
        for (bool IsEAS : {true, false})
            for (int32_t Options : {0, EASOptionGAL, EASOptionRecipient, EASOptionExtended | EASOptionAirSyncBody}) {
                // Two dialects times four option sets make eight files per item, so the 11
                // contacts of the book and the item added by hand give 96.
                std::string XML;
                VCardToContactsXML(Card, IsEAS, Options, XML);
                // An address-list entry travels inside a response that
                // declares its prefix.
                if (Options == EASOptionGAL) XML = "<Response xmlns:Gal=\"urn:Gal\">" + XML + "</Response>";
                // The running number keeps the names apart across items, dialects and options; a
                // repeated name would let one text hide another from the check.
                Files.push_back(Folder.AddFile("item" + std::to_string(++N) + ".xml", XML));
            }
    }
    Python.WriteLine("..");
    EXPECT_EQ(Python.Wait(), 0);
    testing::TChildProcess Lint;
    // With noout xmllint prints no document, just its complaints, so any output at all is a
    // failure.
    std::vector<std::string> Args = {"--noout"};
    Args.insert(Args.end(), Files.begin(), Files.end());
    ASSERT_TRUE(Lint.Start("/usr/bin/xmllint", Args));
    std::string Output;
    // Read before waiting for the exit code, so the complaints are at hand for the message when
    // the code is not 0.
    for (std::string Line = Lint.ReadLine(); !Line.empty(); Line = Lint.ReadLine()) Output += Line + "\n";
    EXPECT_EQ(Lint.Wait(), 0) << Output;
    EXPECT_EQ(Output, "");
}

}  // namespace
}  // namespace corvane
