/*
 * Checks how a TvCard is written as vcard-temp XML for XMPP. The first tests compare pieces of the
 * text or parse it again. The last one fills a card, sends its XML to a Python child that reads it
 * with slixmpp, and compares the fields printed by the child with those of the card. The converter
 * replaces the content of the output string, so one string can serve several calls.
 */
#include "versit/VersitConvertXMPP.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lib/Base64.h"
#include "lib/XMLUnit.h"
#include "platform/DateTime.h"
#include "support/PeerText.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

// Positions in the Types arrays of phones and addresses. They have to follow the order of the
// types in the card classes, and the two arrays are numbered separately.
constexpr size_t TelWork = 2, TelVoice = 4, AddressWork = 6;

std::unique_ptr<TXMLObject> ParseXMPP(const std::string& Text) {
    auto Doc = std::make_unique<TXMLObject>();
    Doc->ParseXML(Text);
    return Doc;
}

TEST(VCardToXMPPVCard, EmptyCardWrapsTheAlwaysElements) {
    // Nothing is set, so what appears is exactly the set of elements written even when empty;
    // phones, addresses and the birthday are not among them.
    TvCard Card;
    std::string XML;
    VCardToXMPPVCard(Card, true, XML);
    EXPECT_EQ(XML,
              "<vCard xmlns=\"vcard-temp\">\r\n  <FN/>\r\n  <N>\r\n    <FAMILY/>\r\n    <GIVEN/>\r\n"
              "    <MIDDLE/>\r\n    <PREFIX/>\r\n    <SUFFIX/>\r\n  </N>\r\n  <NICKNAME/>\r\n"
              "  <ORG>\r\n    <ORGNAME/>\r\n    <ORGUNIT/>\r\n  </ORG>\r\n  <TITLE/>\r\n  <ROLE/>\r\n"
              "  <DESC/>\r\n  <MAILER/>\r\n  <CLASS>PUBLIC</CLASS>\r\n</vCard>\r\n");
    // Without the wrapper the elements stand side by side.
    VCardToXMPPVCard(Card, false, XML);
    // Also shows that the second call replaced the first result instead of adding to it.
    EXPECT_EQ(XML.substr(0, 9), "<FN/>\r\n<N");
    EXPECT_GT(ParseXMPP(XML)->Children.size(), 1u);
}

TEST(VCardToXMPPVCard, TypedEntriesDatesCategoriesAndGeo) {
    TvCard Card;
    TvCardPhone Tel;
    Tel.Types[TelWork] = Tel.Types[TelVoice] = true;
    Tel.Phone = "+1 2";
    Card.Phone.push_back(Tel);
    Card.BDay = EncodeDate(1980, 5, 11);
    // The empty middle item is kept as an empty KEYWORD, so three items give three elements.
    Card.Categories = "a,,b";
    // Without a semicolon the whole value is the latitude, and the longitude element is written
    // empty.
    Card.Geo = "48.1";
    std::string XML;
    VCardToXMPPVCard(Card, true, XML);
    EXPECT_NE(XML.find("<TEL>\r\n    <WORK/>\r\n    <VOICE/>\r\n    <NUMBER>+1 2</NUMBER>\r\n  </TEL>"),
              std::string::npos)
        << XML;
    EXPECT_NE(XML.find("<BDAY>1980-05-11</BDAY>"), std::string::npos);
    EXPECT_NE(XML.find("<CATEGORIES>\r\n    <KEYWORD>a</KEYWORD>\r\n    <KEYWORD/>\r\n    <KEYWORD>b</KEYWORD>"),
              std::string::npos);
    EXPECT_NE(XML.find("<GEO>\r\n    <LAT>48.1</LAT>\r\n    <LNG/>\r\n  </GEO>"), std::string::npos);
    // Zero means no date, so the element must vanish and not show the day that zero would encode.
    Card.BDay = 0;
    VCardToXMPPVCard(Card, true, XML);
    EXPECT_EQ(XML.find("BDAY"), std::string::npos);
}

TEST(VCardToXMPPVCard, KeysAreTextOrBase64) {
    struct Case {
        std::string Key, Cred;
    };
    // The length is given because the bytes contain zeros, at which a plain literal would end.
    const std::string Binary("\x30\x82\x01\x00\x00\xFF", 6);
    // Readable text goes out as it is, with markup escaped. The second key has zeros and the third
    // a byte that is not UTF-8; neither can stand in XML, so both are written as Base64.
    for (const Case& C : {Case{"-----BEGIN PGP-----\r\nabc & <d>", "-----BEGIN PGP-----\r\nabc & <d>"},
                          Case{Binary, Base64Encode(Binary)}, Case{"caf\xE9", Base64Encode("caf\xE9")}}) {
        TvCard Card;
        Card.Key = C.Key;
        std::string XML;
        VCardToXMPPVCard(Card, true, XML);
        auto Doc = ParseXMPP(XML);
        ASSERT_TRUE(Doc->Complete()) << XML;
        EXPECT_EQ(Doc->Children[0]->XPath("KEY/CRED"), C.Cred);
    }
}

std::string UnescapeXMPP(const std::string& S) { return testing::UnescapePeerText(S); }

TEST(VCardToXMPPVCard, SlixmppReadsTheSameFields) {
    TvCard Card;
    Card.FN = "Jürgen <Müller> & Co";
    Card.Name.FamilyName = "Müller";
    Card.Name.GivenName = "Jürgen";
    Card.Name.PrefixName = "Dr.";
    TvCardPhone Tel;
    Tel.Types[TelWork] = Tel.Types[TelVoice] = true;
    Tel.Phone = "+49 30 1";
    Card.Phone.push_back(Tel);
    TvCardEmail Mail;
    // Position 0 of the mail types is INTERNET, as the expected EMAIL field below shows.
    Mail.Types[0] = true;
    Mail.Email = "j@example.org";
    Card.Email.push_back(Mail);
    TvCardAddress Adr;
    Adr.Types[AddressWork] = true;
    Adr.Street = "Hauptstraße 1";
    Adr.Locality = "Berlin";
    Adr.Country = "DE";
    Card.Address.push_back(Adr);
    Card.Org.OrgName = "Acme";
    Card.Org.OrgUnit = "R&D";
    Card.BDay = EncodeDate(1980, 5, 11);
    Card.Categories = "x,y";
    Card.Note = "line 1\nline 2";
    Card.Geo = "52.5;13.4";
    Card.Class_ = vcConfidential;
    std::string XML;
    VCardToXMPPVCard(Card, true, XML);

    testing::TChildProcess Python;
    ASSERT_TRUE(Python.Start("/usr/bin/python3", {CORVANE_TEST_DATA "/vcardtemp_peer.py"}));
    ASSERT_TRUE(Python.WriteLine(XML));
    // The XML spans many lines, so the end of input is what tells the child that it has
    // everything.
    Python.CloseInput();
    std::map<std::string, std::string> Fields;
    // A lone dot ends the child's answer. An empty line is taken as a child that stopped early,
    // which keeps the loop from waiting forever.
    for (std::string Line = Python.ReadLine(); Line != "."; Line = Python.ReadLine()) {
        ASSERT_FALSE(Line.empty()) << "slixmpp ended early";
        if (Line.find('=') == std::string::npos) continue;  // a library notice
        // Splits at the first equals sign only, so a value may contain more of them. Values arrive
        // escaped because each has to fit on one line.
        Fields[Line.substr(0, Line.find('='))] = UnescapeXMPP(Line.substr(Line.find('=') + 1));
    }
    EXPECT_EQ(Fields["FN"], Card.FN);
    // The parts are family, given, middle, prefix and suffix; the empty middle name leaves two
    // bars side by side.
    EXPECT_EQ(Fields["N"], "Müller|Jürgen||Dr.|");
    EXPECT_EQ(Fields["TEL"], "+49 30 1|VOICE,WORK");
    EXPECT_EQ(Fields["EMAIL"], "j@example.org|INTERNET");
    EXPECT_EQ(Fields["ADR"], "||Hauptstraße 1|Berlin|||DE|WORK");
    EXPECT_EQ(Fields["ORG"], "Acme|R&D");
    EXPECT_EQ(Fields["BDAY"], "1980-05-11");
    EXPECT_EQ(Fields["CATEGORIES"], "x,y");
    EXPECT_EQ(Fields["DESC"], "line 1\nline 2");
    EXPECT_EQ(Fields["LAT"], "52.5");
    EXPECT_EQ(Fields["CLASS"], "CONFIDENTIAL");
    // A child that fails after printing its dot is still caught by the exit code.
    EXPECT_EQ(Python.Wait(), 0);
}

}  // namespace
}  // namespace corvane
