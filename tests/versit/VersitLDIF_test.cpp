/*
 * Checks the conversion between LDIF and cards in both directions, each test with input of its
 * own. Single entries go through ConvertLDIFEntryToVCard, which fills a card object and its text,
 * and whole files through LDIFTextToVCard, which cuts them into entries and gives text only. The
 * reading tests look at the card's mapped fields and at its stored items, where attributes without
 * a field are kept. The writing tests compare the exact lines from VCardToLDIF or read them back
 * into a card.
 */
#include "versit/VersitLDIF.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/Base64.h"

namespace corvane {
namespace {

// Positions in the Types flags of an address. They are plain numbers here, so a change in the
// order of the address types has to be repeated in this line.
constexpr size_t LdifAdrHome = 5, LdifAdrWork = 6;
// The same for the Types flags of a phone, where several can be set at once, such as work and fax.
constexpr size_t LdifPhPref = 1, LdifPhWork = 2, LdifPhHome = 3, LdifPhVoice = 4, LdifPhFax = 5, LdifPhCell = 7;

// Reads one entry without a converter of the caller's and drops the card text. Callers check the
// pointer before they use it. With Remember set, attributes that have a field of their own are
// stored as items too.
std::unique_ptr<TvCard> ReadEntry(const std::string& Entry, bool Remember = false) {
    std::unique_ptr<TvCard> Card;
    std::string Text;
    ConvertLDIFEntryToVCard(Entry, nullptr, &Card, Text, Remember);
    return Card;
}

// Counts the text wherever it stands, also inside a value, so a stray frame line written from an
// attribute shows up as an extra card.
size_t CountCards(const std::string& Text) {
    size_t N = 0;
    for (size_t P = Text.find("BEGIN:VCARD"); P != std::string::npos; P = Text.find("BEGIN:VCARD", P + 1)) ++N;
    return N;
}

// Gives the values of all items with this name in their stored order, and an empty list when there
// is none.
std::vector<std::string> StoredLines(TvCard& Card, const std::string& Name) {
    std::vector<std::string> Values;
    for (const auto& Item : Card.Data.Items)
        if (SameText(Item.Name, Name)) Values.push_back(Item.Value);
    return Values;
}

TEST(LDIFToVCard, ProxyAddressesKeepOnlySmtpAddressesInAnyCase) {
    // The X400 address is dropped, and the alias ends at its second colon, so ":extra" is lost.
    // Only "mail" gives a primary address, even though it comes last; the order of the entry is
    // kept.
    auto Card = ReadEntry(
        "dn: cn=Ann,dc=x\r\n"
        "proxyaddresses: SMTP:ann@x.org\r\n"
        "proxyaddresses: X400:c=US;a= ;p=x\r\n"
        "proxyaddresses: smtp:ann.alias@x.org:extra\r\n"
        "othermailbox: plain@x.org\r\n"
        "mail: main@x.org\r\n");
    ASSERT_TRUE(Card);
    std::vector<std::pair<std::string, bool>> Got;
    for (const auto& E : Card->Email) Got.emplace_back(E.Email, E.Primary);
    const std::vector<std::pair<std::string, bool>> Want = {
        {"ann@x.org", false}, {"ann.alias@x.org", false}, {"plain@x.org", false}, {"main@x.org", true}};
    EXPECT_EQ(Got, Want);
}

TEST(LDIFToVCard, MapsNamesOrganisationAndDNs) {
    // The name comes from "cn", not from the DN. Blanks around the plain "sn" value are stripped.
    // For the assistant and the manager only the first part of the DN is used, with its escape
    // undone: "CN=Smith\, Bob,OU=Staff,DC=x" gives "Smith, Bob".
    auto Card = ReadEntry(
        "dn: CN=Ann Lee,OU=Staff,DC=x\r\n"
        "cn:: " + Base64Encode("Ann Lée") + "\r\n"
        "givenName: Ann\r\n"
        "sn:   Lee  \r\n"
        "personalTitle: Dr.\r\n"
        "o: Acme\r\n"
        "ou: Sales\r\n"
        "department: Marketing\r\n"
        "title: Lead\r\n"
        "assistant: CN=Smith\\, Bob,OU=Staff,DC=x\r\n"
        "manager: cn=Boss,dc=x\r\n"
        "physicalDeliveryOfficeName: B12\r\n"
        "info: a note\r\n");
    ASSERT_TRUE(Card);
    EXPECT_EQ(Card->FN, "Ann Lée");
    EXPECT_EQ(Card->Name.GivenName, "Ann");
    EXPECT_EQ(Card->Name.FamilyName, "Lee");
    EXPECT_EQ(Card->Name.PrefixName, "Dr.");
    EXPECT_EQ(Card->Org.OrgName, "Acme");
    EXPECT_EQ(Card->Org.OrgUnit, "Sales");
    EXPECT_EQ(Card->Org.Title, "Lead");
    EXPECT_EQ(Card->AssistantName, "Smith, Bob");
    EXPECT_EQ(Card->ManagerName, "Boss");
    EXPECT_EQ(Card->OfficeLocation, "B12");
    EXPECT_EQ(Card->Note, "a note");
    // The unit was set by "ou", so "department" is kept as a line; so is
    // the DN, for the caller to read.
    EXPECT_EQ(StoredLines(*Card, "department"), std::vector<std::string>{"Marketing"});
    EXPECT_EQ(StoredLines(*Card, "dn"), std::vector<std::string>{"CN=Ann Lee,OU=Staff,DC=x"});
    // A mapped attribute leaves no item behind unless Remember is set; the next test covers that
    // case.
    EXPECT_TRUE(StoredLines(*Card, "sn").empty());
}

TEST(LDIFToVCard, RememberKnownFieldsStoresMappedAttributesToo) {
    // An attribute with an empty value is not stored, even with Remember set.
    auto Card = ReadEntry("sn: Lee\r\nfoo: bar\r\nempty:\r\n", true);
    ASSERT_TRUE(Card);
    EXPECT_EQ(StoredLines(*Card, "sn"), std::vector<std::string>{"Lee"});
    EXPECT_EQ(StoredLines(*Card, "foo"), std::vector<std::string>{"bar"});
    EXPECT_TRUE(StoredLines(*Card, "empty").empty());
}

TEST(LDIFToVCard, PasswordAttributesAreNeverStored) {
    for (bool Remember : {false, true}) {
        // Takes a password as plain text, as Base64 and under a name with an option. Remember is
        // tried both ways, because it is the switch that would otherwise store everything.
        auto Card = ReadEntry(
            "sn: Lee\r\n"
            "userPassword: {SSHA}abcdef\r\n"
            "unicodePwd:: IgBzAGUAYwByAGUAdAAiAA==\r\n"
            "userpassword;binary:: c2VjcmV0\r\n",
            Remember);
        ASSERT_TRUE(Card);
        std::string Text = Card->GetVersit(false);
        EXPECT_EQ(Text.find("SSHA"), std::string::npos) << Text;
        EXPECT_TRUE(StoredLines(*Card, "userpassword").empty());
        EXPECT_TRUE(StoredLines(*Card, "unicodepwd").empty());
        // The name is looked up with its option as well, since an item stored under the full name
        // would not be found by the bare one.
        EXPECT_TRUE(StoredLines(*Card, "userpassword;binary").empty());
    }
}

// An attribute named like the card's own frame lines would end the card
// (or open an object inside it) when its text is read again.
TEST(LDIFToVCard, FrameNamedAttributesDoNotBreakTheCard) {
    // The names vary in case and one has an option, so a comparison with the exact text "END" or
    // "BEGIN" would not be enough.
    for (const char* Attribute :
         {"end: VCARD", "END;x-opt: VCARD", "begin: VCARD", "Begin: VEVENT", "version: 2.1", "prodid: x"}) {
        for (bool Remember : {false, true}) {
            // The tested attribute stands between "sn" and "mail". If it ended the card early, the
            // mail address and "foo" after it would be missing when the text is read back.
            const std::string Entry =
                std::string("dn: cn=A\r\nsn: Lee\r\n") + Attribute + "\r\nmail: a@x.test\r\nfoo: bar\r\n";
            std::string Text;
            LDIFTextToVCard(Entry, nullptr, Text);
            std::unique_ptr<TvCard> Card;
            std::string Single;
            ConvertLDIFEntryToVCard(Entry, nullptr, &Card, Single, Remember);
            // Both ways of reading have to give the same result: the text made from a whole file
            // and the text made from a single entry.
            for (const std::string& T : {Text, Single}) {
                EXPECT_EQ(CountCards(T), 1u) << Attribute << "\n" << T;
                TvCard Back;
                Back.SetVersit(T);
                EXPECT_EQ(Back.Name.FamilyName, "Lee") << Attribute << "\n" << T;
                ASSERT_EQ(Back.Email.size(), 1u) << Attribute << "\n" << T;
                EXPECT_EQ(Back.Email[0].Email, "a@x.test");
                // An LDIF "version: 2.1" must not replace the version of the card itself.
                EXPECT_EQ(Back.Data.Version, "3.0") << Attribute << "\n" << T;
                EXPECT_EQ(StoredLines(Back, "foo"), std::vector<std::string>{"bar"}) << Attribute << "\n" << T;
            }
        }
    }
}

TEST(LDIFToVCard, AddressesFromWholeAndSplitAttributes) {
    // The split attributes gather in one work address, where the first street wins over
    // "streetAddress". The whole ones are cut at "$" into street, locality, region, postal code
    // and country, and each gives an address of its own.
    auto Card = ReadEntry(
        "street: First St 1\r\n"
        "streetAddress: Second St 2\r\n"
        "l: Town\r\n"
        "st: ST\r\n"
        "postalCode: 12345\r\n"
        "co: Land\r\n"
        "postalAddress: Main 1$City\r\n"
        "homePostalAddress: Home 2$Village$R$999$Country$ignored\r\n");
    ASSERT_TRUE(Card);
    ASSERT_EQ(Card->Address.size(), 3u);
    const auto& Split = Card->Address[0];
    EXPECT_TRUE(Split.Types[LdifAdrWork]);
    EXPECT_EQ(Split.Street, "First St 1");
    EXPECT_EQ(Split.Locality, "Town");
    EXPECT_EQ(Split.Region, "ST");
    EXPECT_EQ(Split.PostalCode, "12345");
    EXPECT_EQ(Split.Country, "Land");
    const auto& Work = Card->Address[1];
    EXPECT_TRUE(Work.Types[LdifAdrWork]);
    EXPECT_EQ(Work.Street, "Main 1");
    EXPECT_EQ(Work.Locality, "City");
    // "Main 1$City" has two parts only, so the fields after the locality stay empty.
    EXPECT_EQ(Work.Region, "");
    EXPECT_EQ(Work.Country, "");
    const auto& Home = Card->Address[2];
    EXPECT_TRUE(Home.Types[LdifAdrHome]);
    // The country is the fifth part; the sixth, "ignored", is not joined to it.
    EXPECT_EQ(Home.Country, "Country");
}

TEST(LDIFToVCard, PhonesAndURLs) {
    // The empty "pager" gives no phone, so five phone attributes make four phones. The parts of
    // "labeledURI" get their type by position: home, work, other.
    auto Card = ReadEntry(
        "telephoneNumber: 1\r\n"
        "homePhone: 2\r\n"
        "mobile: 3\r\n"
        "facsimileTelephoneNumber: 4\r\n"
        "pager:\r\n"
        "labeledURI: http://h,http://w,http://o,\r\n"
        "wWWHomePage: http://www\r\n");
    ASSERT_TRUE(Card);
    ASSERT_EQ(Card->Phone.size(), 4u);
    // A plain "telephoneNumber" counts as the preferred work voice number.
    EXPECT_TRUE(Card->Phone[0].Types[LdifPhPref] && Card->Phone[0].Types[LdifPhWork] && Card->Phone[0].Types[LdifPhVoice]);
    EXPECT_TRUE(Card->Phone[1].Types[LdifPhHome] && Card->Phone[1].Types[LdifPhPref]);
    EXPECT_TRUE(Card->Phone[2].Types[LdifPhCell]);
    EXPECT_TRUE(Card->Phone[3].Types[LdifPhFax] && Card->Phone[3].Types[LdifPhWork]);
    EXPECT_FALSE(Card->Phone[2].Types[LdifPhWork]);
    // Split at every comma, the empty last part included; then the
    // untyped home page.
    ASSERT_EQ(Card->URL.size(), 5u);
    EXPECT_EQ(Card->URL[0].URL, "http://h");
    EXPECT_TRUE(Card->URL[0].Types[1]);
    EXPECT_TRUE(Card->URL[1].Types[2]);
    EXPECT_TRUE(Card->URL[2].Types[0]);
    EXPECT_EQ(Card->URL[3].URL, "");
    EXPECT_EQ(Card->URL[4].URL, "http://www");
}

TEST(LDIFToVCard, PictureIsDecodedOnce) {
    // The picture's bytes are themselves valid Base64: decoding twice
    // would give "ABC".
    auto Card = ReadEntry("thumbnailPhoto:: " + Base64Encode("QUJD") + "\r\n");
    ASSERT_TRUE(Card);
    EXPECT_EQ(Card->Photo.Data, "QUJD");
    // "QUJD" is no JPEG data, so the type does not come from the bytes of the picture.
    EXPECT_EQ(Card->Photo.Type_, "image/jpeg");
    // The length is given because the bytes contain NULs. The blank at the end must survive too,
    // since a picture is not trimmed like a plain text value.
    const std::string Jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0 ", 12);
    Card = ReadEntry("thumbnailphoto:: " + Base64Encode(Jpeg) + "\r\n");
    ASSERT_TRUE(Card);
    EXPECT_EQ(Card->Photo.Data, Jpeg);
}

// A directory writing its code page: the card's text fields are UTF-8 all
// the same; the picture and the lines kept for the caller keep their bytes.
TEST(LDIFToVCard, TextFieldsAreUTF8WhateverBytesCame) {
    // These bytes are not valid UTF-8 and hold a NUL, so a conversion to text or a cut at the NUL
    // would change them.
    const std::string Guid("\x01\xe9\x00\xff", 4);
    auto Card = ReadEntry("cn:: " + Base64Encode("Andr\xe9") + "\r\nsn: L\xe9" "e\r\n"
                          "mail:: " + Base64Encode("j\xf6@x.test") + "\r\nl: K\xf6ln\r\ngivenName: Zo\xc3\xab\r\n"
                          "objectGUID:: " + Base64Encode(Guid) + "\r\nthumbnailPhoto:: " + Base64Encode(Guid) + "\r\n");
    ASSERT_TRUE(Card);
    // The byte E9 is not valid UTF-8 here and is read as one character of the code page, which
    // becomes C3 A9.
    EXPECT_EQ(Card->FN, "Andr\xc3\xa9");
    EXPECT_EQ(Card->Name.FamilyName, "L\xc3\xa9" "e");
    // This value was UTF-8 already and must not be converted a second time.
    EXPECT_EQ(Card->Name.GivenName, "Zo\xc3\xab");
    ASSERT_EQ(Card->Email.size(), 1u);
    EXPECT_EQ(Card->Email[0].Email, "j\xc3\xb6@x.test");
    ASSERT_EQ(Card->Address.size(), 1u);
    EXPECT_EQ(Card->Address[0].Locality, "K\xc3\xb6ln");
    EXPECT_EQ(StoredLines(*Card, "objectguid"), std::vector<std::string>{Guid});
    EXPECT_EQ(Card->Photo.Data, Guid);
}

TEST(LDIFToVCard, FoldedLinesCommentsAndURLValues) {
    // A fold takes away the line break and one blank, so "Le" and " e" give "Lee". The Base64 of
    // "Ann", "QW5u", is cut into "QW" and "5u"; decoding has to wait until the lines are joined.
    auto Card = ReadEntry(
        "# a comment\r\n"
        "#  folded comment\r\n"
        "sn: Le\r\n"
        " e\r\n"
        "cn:: " + Base64Encode("Ann").substr(0, 2) + "\r\n " + Base64Encode("Ann").substr(2) + "\r\n"
        "jpegPhoto:< file:///etc/passwd\r\n");
    ASSERT_TRUE(Card);
    EXPECT_EQ(Card->Name.FamilyName, "Lee");
    EXPECT_EQ(Card->FN, "Ann");
    // The URL is kept as text; nothing is read from it.
    EXPECT_EQ(StoredLines(*Card, "jpegphoto"), std::vector<std::string>{"file:///etc/passwd"});
}

TEST(LDIFTextToVCard, EntriesEndAtAnyBlankLine) {
    struct Case {
        const char* Name;
        std::string Text;
        size_t Cards;
    };
    // A line of blanks alone ends an entry and is not taken as a continuation. An entry with
    // nothing but "version" or a comment gives no card, and several blank lines in a row give no
    // empty cards.
    const std::vector<Case> Cases = {
        {"CR LF", "sn: A\r\n\r\nsn: B\r\n", 2},
        {"LF", "sn: A\n\nsn: B\n", 2},
        {"several blank lines", "sn: A\n\n\r\n\nsn: B\n\n", 2},
        {"blank line with blanks", "sn: A\r\n  \r\nsn: B\r\n", 2},
        {"no blank line", "sn: A\r\nsn: B\r\n", 1},
        {"version line", "version: 1\ndn: cn=A\nsn: A\n\ndn: cn=B\nsn: B\n", 2},
        {"version entry alone", "version: 1\n\ndn: cn=A\n", 1},
        {"comment entry", "# nothing\n\nsn: A\n", 1},
        {"no last line end", "sn: A\n\nsn: B", 2},
        {"empty", "", 0},
        {"only blanks", "\r\n\n \n", 0},
    };
    for (const auto& C : Cases) {
        std::string Result;
        LDIFTextToVCard(C.Text, nullptr, Result);
        EXPECT_EQ(CountCards(Result), C.Cards) << C.Name << "\n" << Result;
    }
    std::string Result;
    LDIFTextToVCard("version: 1\ndn: cn=A\nsn: A\n", nullptr, Result);
    // The CR in the search text makes it match the value "1" alone. The version of the LDIF format
    // must not become a line of the card.
    EXPECT_EQ(Result.find("VERSION:1\r"), std::string::npos) << Result;
    EXPECT_NE(Result.find("N:A;"), std::string::npos) << Result;
}

TEST(LDIFTextToVCard, BadInputGivesWhatCanBeRead) {
    // None of these has a blank line, so each can give one card at most. The second string passes
    // its length of 16 to keep the NUL inside.
    const std::vector<std::string> Inputs = {
        "cn:: ###not base64###\r\n",
        std::string("cn: a\0b\r\nsn: c\r\n", 16),
        ":\r\n::\r\n:<\r\n",
        "no colon here\r\n",
        " leading continuation\r\nsn: x\r\n",
        std::string(1, '\0'),
    };
    for (const auto& In : Inputs) {
        std::string Result;
        LDIFTextToVCard(In, nullptr, Result);
        EXPECT_LE(CountCards(Result), 1u);
        if (!Result.empty()) {
            // "END:VCARD" and CR LF are 11 characters. A card that was begun must be closed,
            // however poor the input; no output at all is allowed as well.
            EXPECT_EQ(Result.substr(Result.size() - 11), "END:VCARD\r\n");
        }
    }
}

TEST(LDIFTextToVCard, ManyEntries) {
    std::string Text;
    constexpr size_t N = 20000;
    // Numbering starts at 0, so the last entry is S19999, and finding it below shows that the end
    // of the text was reached.
    for (size_t i = 0; i < N; ++i) Text += "dn: cn=" + std::to_string(i) + ",dc=x\nsn: S" + std::to_string(i) + "\n\n";
    std::string Result;
    LDIFTextToVCard(Text, nullptr, Result);
    EXPECT_EQ(CountCards(Result), N);
    EXPECT_NE(Result.find("N:S19999;"), std::string::npos);
}

TEST(LDIFConverter, GetvCardWithoutEntryIsEmptyAndConverterIsReused) {
    TLDIFTovCardDefault Converter(false);
    EXPECT_EQ(Converter.GetvCard(nullptr), "");
    std::string Result;
    // No card object is asked for here, only the text.
    ConvertLDIFEntryToVCard("sn: A\r\n", &Converter, nullptr, Result, false);
    EXPECT_NE(Result.find("N:A;"), std::string::npos);
    std::unique_ptr<TvCard> Card;
    // Result still holds the first card's text when it is passed in again, so the check for "N:A;"
    // below covers the output string as well as the converter.
    ConvertLDIFEntryToVCard("sn: B\r\n", &Converter, &Card, Result, false);
    ASSERT_TRUE(Card);
    EXPECT_EQ(Card->Name.FamilyName, "B");
    // Nothing of the first entry carried over.
    EXPECT_EQ(Result.find("N:A;"), std::string::npos);
    // The converter keeps no entry after a conversion, so it answers as it did before the first
    // one.
    EXPECT_EQ(Converter.GetvCard(nullptr), "");
}

TEST(VCardToLDIF, SafeStringsArePlainOthersBase64) {
    struct Case {
        std::string Value;
        bool Plain;
    };
    // A blank, ":" or "<" forces Base64 only at the start, and a blank or tab also at the end;
    // "mid: colon<" stays plain. CR, LF, NUL and bytes above 0x7F force it wherever they stand.
    const std::vector<Case> Cases = {
        {"plain text", true},      {"two\nlines", false}, {"cr\rin", false},     {std::string("nul\0x", 5), false},
        {" leading", false},       {":colon", false},     {"<angle", false},     {"trailing ", false},
        {"caf\xc3\xa9", false},    {"mid: colon<", true}, {"a", true},
        {"tab\t", false},         {"\x01lead", false},   {"in\tside", true},
    };
    for (const auto& C : Cases) {
        TvCard Card;
        // Only the title is set, so the output is this one line and can be compared as a whole.
        Card.Org.Title = C.Value;
        std::string Out;
        VCardToLDIF(Card, Out);
        const std::string Want =
            C.Plain ? "title: " + C.Value + "\r\n" : "title:: " + Base64Encode(C.Value) + "\r\n";
        EXPECT_EQ(Out, Want) << C.Value;
    }
}

TEST(VCardToLDIF, WritesAttributesInOrderWithoutRepeats) {
    TvCard Card;
    Card.Note = "n";
    Card.FN = "Ann Lee";
    Card.Name.GivenName = "Ann";
    Card.Name.FamilyName = "Lee";
    Card.Org.OrgName = "Acme";
    TvCardURL U;
    U.URL = "http://w";
    U.Types[2] = true;
    Card.URL.push_back(U);
    TvCardAddress Home;
    Home.Types[LdifAdrHome] = true;
    Home.Street = "S";
    Home.Country = "C";
    Card.Address.push_back(Home);
    TvCardAddress NoStreet;
    // An address without a street leaves no line in the expected output.
    NoStreet.Locality = "L";
    Card.Address.push_back(NoStreet);
    auto AddPhone = [&](const char* Number, std::initializer_list<size_t> Types) {
        TvCardPhone P;
        P.Phone = Number;
        for (size_t T : Types) P.Types[T] = true;
        Card.Phone.push_back(P);
    };
    AddPhone("1", {LdifPhHome, LdifPhVoice});
    AddPhone("2", {LdifPhCell});
    // The number "1" was already written as "homePhone", so it is not repeated as a work number.
    // Likewise the two equal mail addresses below give one line.
    AddPhone("1", {LdifPhWork});
    AddPhone("3", {LdifPhWork, LdifPhFax});
    AddPhone("4", {LdifPhHome});
    TvCardEmail E;
    E.Email = "a@x.org";
    Card.Email = {E, E};
    std::string Out;
    VCardToLDIF(Card, Out);
    EXPECT_EQ(Out,
              "info: n\r\n"
              "cn: Ann Lee\r\n"
              "displayName: Ann Lee\r\n"
              "givenName: Ann\r\n"
              "sn: Lee\r\n"
              "o: Acme\r\n"
              "labeledURI: ,http://w,,\r\n"
              "homePostalAddress: S$$$$C\r\n"
              "homePhone: 1\r\n"
              "mobile: 2\r\n"
              "facsimileTelephoneNumber: 3\r\n"
              "telephoneNumber: 4\r\n"
              "mail: a@x.org\r\n");
    TvCard Empty;
    // Out still holds the lines of the first card; the writer replaces them and does not append.
    VCardToLDIF(Empty, Out);
    EXPECT_EQ(Out, "");
}

// The value read back ends in an empty URL after the last comma; writing
// the card again gives the same three web pages.
TEST(VCardToLDIF, LabeledURIWrittenAgainIsTheSame) {
    // Covers all three places filled and gaps at the start, in the middle and at the end. An empty
    // place must keep its comma, or a work page would be read back as a home page.
    for (const char* Line : {"labeledURI: http://h,http://w,http://o,\r\n", "labeledURI: ,http://w,,\r\n",
                             "labeledURI: http://h,,http://o,\r\n", "labeledURI: ,,http://o,\r\n"}) {
        auto Card = ReadEntry(Line);
        ASSERT_TRUE(Card);
        std::string Out;
        VCardToLDIF(*Card, Out);
        EXPECT_EQ(Out, Line);
    }
}

TEST(VCardToLDIF, ReadsBackToTheSameFields) {
    TvCard Card;
    // The blanks at both ends survive only because the value is written in Base64; the reader
    // strips them from plain values.
    Card.FN = " Ann:<Lee ";
    Card.Note = "line one\r\nline two";
    Card.Name.FamilyName = "Lée";
    Card.Org.OrgUnit = "R&D";
    TvCardEmail E;
    E.Email = "ann@x.org";
    Card.Email.push_back(E);
    std::string Out;
    VCardToLDIF(Card, Out);
    // The writer gives no DN, so a line for it is put in front to make a full entry.
    auto Back = ReadEntry("dn: cn=x\r\n" + Out);
    ASSERT_TRUE(Back);
    EXPECT_EQ(Back->FN, Card.FN);
    EXPECT_EQ(Back->Note, Card.Note);
    EXPECT_EQ(Back->Name.FamilyName, Card.Name.FamilyName);
    EXPECT_EQ(Back->Org.OrgUnit, Card.Org.OrgUnit);
    ASSERT_EQ(Back->Email.size(), 1u);
    EXPECT_EQ(Back->Email[0].Email, "ann@x.org");
}

}  // namespace
}  // namespace corvane
