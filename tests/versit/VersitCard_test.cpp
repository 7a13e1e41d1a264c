#include "versit/VersitCard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestZone.h"

namespace corvane {
namespace {

using namespace std::string_literals;

std::string Card(const std::string& Version, const std::string& Body) {
    return "BEGIN:VCARD\r\nVERSION:" + Version + "\r\n" + Body + "END:VCARD\r\n";
}

bool Has(const std::string& Text, const std::string& Line) { return Text.find(Line + "\r\n") != std::string::npos; }

int CountOf(const std::string& Text, const std::string& Part) {
    int N = 0;
    for (size_t P = Text.find(Part); P != std::string::npos; P = Text.find(Part, P + 1)) ++N;
    return N;
}

// ---- Types ----

TEST(VersitCardTypes, SevenBitCardReadsBareTypesAndWritesThemInEitherFormat) {
    TvCard C;
    EXPECT_TRUE(C.SetVersit(Card("2.1", "TEL;WORK;VOICE:123\r\nEMAIL:X@Example.COM\r\nEMAIL;TYPE=foo:y@x\r\n")));
    EXPECT_EQ(C.Data.Format, vf7bit);
    ASSERT_EQ(C.Phone.size(), 1u);
    EXPECT_TRUE(C.Phone[0].Types[2]);  // WORK
    EXPECT_TRUE(C.Phone[0].Types[4]);  // VOICE
    EXPECT_FALSE(C.Phone[0].Types[3]);
    ASSERT_EQ(C.Email.size(), 2u);
    EXPECT_EQ(C.Email[0].Email, "x@example.com");
    EXPECT_TRUE(C.Email[0].Types[0]);  // INTERNET
    EXPECT_FALSE(C.Email[1].Types[0]);

    const std::string Old = C.GetVersit(true);
    EXPECT_TRUE(Has(Old, "VERSION:2.1")) << Old;
    EXPECT_TRUE(Has(Old, "TEL;WORK;VOICE:123")) << Old;
    EXPECT_TRUE(Has(Old, "EMAIL;INTERNET:x@example.com")) << Old;
    // An untyped address says INTERNET, which is how it reads back.
    EXPECT_TRUE(Has(Old, "EMAIL;INTERNET:y@x")) << Old;

    C.Data.Format = vf8bit;
    C.Data.Version = "3.0";
    const std::string New = C.GetVersit(true);
    EXPECT_TRUE(Has(New, "TEL;TYPE=WORK,VOICE:123")) << New;
    EXPECT_TRUE(Has(New, "EMAIL;TYPE=INTERNET:x@example.com")) << New;
}

TEST(VersitCardTypes, TypeWordsInEveryForm) {
    const char* Lines[] = {"TEL;TYPE=WORK,VOICE:1", "TEL;TYPE=work;TYPE=voice:1", "TEL;TYPE=\"work, voice\":1",
                           "TEL;WORK;VOICE;CHARSET=UTF-8:1"};
    for (const char* Line : Lines) {
        TvCard C;
        C.SetVersit(Card("3.0", std::string(Line) + "\r\n"));
        ASSERT_EQ(C.Phone.size(), 1u) << Line;
        std::array<bool, 20> Expected{};
        Expected[2] = Expected[4] = true;
        EXPECT_EQ(C.Phone[0].Types, Expected) << Line;
    }
}

TEST(VersitCardTypes, UrlsKeepTheirTypesInEveryVersion) {
    TvCard C;
    C.SetVersit(Card("3.0", "URL:http://home/\r\nURL:http://work/\r\nURL:http://third/\r\nURL;TYPE=WORK:http://w2/\r\n"));
    ASSERT_EQ(C.URL.size(), 4u);
    EXPECT_TRUE(C.URL[0].Types[1]);  // HOME by position
    EXPECT_TRUE(C.URL[1].Types[2]);  // WORK by position
    EXPECT_EQ(C.URL[2].Types, (std::array<bool, 3>{}));
    EXPECT_TRUE(C.URL[3].Types[2]);
    EXPECT_FALSE(C.URL[3].Types[1]);

    const std::string Out = C.GetVersit(true);
    EXPECT_TRUE(Has(Out, "URL;TYPE=HOME:http://home/")) << Out;
    EXPECT_TRUE(Has(Out, "URL;TYPE=WORK:http://work/")) << Out;
    EXPECT_TRUE(Has(Out, "URL;VALUE=uri:http://third/")) << Out;

    // A work page alone is still a work page after a write and a read.
    TvCard W;
    W.SetVersit(Card("3.0", "URL;TYPE=WORK:http://w/\r\n"));
    TvCard Back;
    Back.SetVersit(W.GetVersit(true));
    ASSERT_EQ(Back.URL.size(), 1u);
    EXPECT_TRUE(Back.URL[0].Types[2]);
    EXPECT_FALSE(Back.URL[0].Types[1]);

    TvCard V4;
    V4.SetVersit(Card("4.0", "URL:http://a/\r\nURL;TYPE=home:http://b/\r\n"));
    EXPECT_EQ(V4.URL[0].Types, (std::array<bool, 3>{}));
    EXPECT_TRUE(V4.URL[1].Types[1]);
    EXPECT_TRUE(Has(V4.GetVersit(true), "URL:http://a/"));
}

// ---- Structured values ----

TEST(VersitCardName, ComponentsByVersion) {
    struct Case {
        const char* Version;
        const char* Line;
        TvCardName Expected;
    };
    const Case Cases[] = {
        {"3.0", "N:Doe;John;Paul;Dr.;Jr.", {"Doe", "John", "Paul", "Dr.", "Jr."}},
        {"4.0", "N:Doe;John;Paul;Dr.;Jr.", {"Doe", "John", "Paul", "Dr.", "Jr."}},
        // The four-part form of earlier writers.
        {"4.0", "N:Doe;John,Paul;Dr.;Jr.", {"Doe", "John", "Paul", "Dr.", "Jr."}},
        {"4.0", "N:Doe;John\\,Jack;Dr.;", {"Doe", "John,Jack", "", "Dr.", ""}},
        {"3.0", "N:Smith\\;Jones;Ann", {"Smith;Jones", "Ann", "", "", ""}},
        {"3.0", "N:a\\\\;b", {"a\\", "b", "", "", ""}},
        {"2.1", "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=F6rg", {"M\xC3\xBCller", "J\xC3\xB6rg", "", "", ""}},
        // 8-bit bytes without a charset in the 7-bit format are Windows-1252.
        {"2.1", "N:M\xFCller;\x80", {"M\xC3\xBCller", "\xE2\x82\xAC", "", "", ""}},
    };
    for (const auto& C : Cases) {
        TvCard Card1;
        Card1.SetVersit(Card(C.Version, std::string(C.Line) + "\r\n"));
        EXPECT_EQ(Card1.Name.FamilyName, C.Expected.FamilyName) << C.Line;
        EXPECT_EQ(Card1.Name.GivenName, C.Expected.GivenName) << C.Line;
        EXPECT_EQ(Card1.Name.AddName, C.Expected.AddName) << C.Line;
        EXPECT_EQ(Card1.Name.PrefixName, C.Expected.PrefixName) << C.Line;
        EXPECT_EQ(Card1.Name.SuffixName, C.Expected.SuffixName) << C.Line;
        // Written and read again: the same five parts.
        TvCard Card2;
        Card2.SetVersit(Card1.GetVersit(true));
        EXPECT_EQ(Card2.Name.FamilyName, C.Expected.FamilyName) << C.Line;
        EXPECT_EQ(Card2.Name.GivenName, C.Expected.GivenName) << C.Line;
        EXPECT_EQ(Card2.Name.AddName, C.Expected.AddName) << C.Line;
        EXPECT_EQ(Card2.Name.SuffixName, C.Expected.SuffixName) << C.Line;
    }
    TvCard V4;
    V4.SetVersit(Card("4.0", "N:Doe;John,Paul;Dr.;Jr.\r\n"));
    EXPECT_TRUE(Has(V4.GetVersit(true), "N:Doe;John;Paul;Dr.;Jr."));
}

TEST(VersitCardAddress, AddressesLabelsAndOrganisation) {
    TvCard C;
    C.SetVersit(Card("3.0",
                     "ADR;TYPE=WORK,PREF:;Suite 5;1 Main St\\, Rear;Town;;12345;Land\r\n"
                     "LABEL;TYPE=WORK:1 Main St\\nTown\r\n"
                     "ADR;TYPE=home:PO 7;;;;;;\r\n"
                     "ORG:Acme\\; Sons;Sales;East\r\n"));
    ASSERT_EQ(C.Address.size(), 2u);
    const TvCardAddress& A = C.Address[0];
    EXPECT_TRUE(A.Types[6] && A.Types[7] && !A.Types[5]);
    EXPECT_EQ(A.Extended, "Suite 5");
    EXPECT_EQ(A.Street, "1 Main St, Rear");
    EXPECT_EQ(A.Locality, "Town");
    EXPECT_EQ(A.PostalCode, "12345");
    EXPECT_EQ(A.Country, "Land");
    EXPECT_EQ(A.Label_, "1 Main St\r\nTown");
    EXPECT_EQ(C.Address[1].PostOffice, "PO 7");
    EXPECT_EQ(C.Org.OrgName, "Acme; Sons");
    EXPECT_EQ(C.Org.OrgUnit, "Sales");
    EXPECT_EQ(C.Org.OrgOtherUnit, "East");

    C.Address[1].Label_ = "only a label";
    const std::string Out = C.GetVersit(true);
    EXPECT_TRUE(Has(Out, "ADR;TYPE=WORK,PREF:;Suite 5;1 Main St\\, Rear;Town;;12345;Land")) << Out;
    EXPECT_TRUE(Has(Out, "LABEL;TYPE=WORK,PREF:1 Main St\\nTown")) << Out;
    EXPECT_TRUE(Has(Out, "ORG:Acme\\; Sons;Sales;East")) << Out;
    // A post-office box and a label alone make no address.
    EXPECT_EQ(CountOf(Out, "ADR"), 1) << Out;
    EXPECT_EQ(Out.find("only a label"), std::string::npos) << Out;
}

TEST(VersitCardAddress, SevenBitPartsAreEncodedAlike) {
    TvCard C;
    C.Data.Format = vf7bit;
    C.Address.resize(1);
    C.Address[0].Street = "Stra\xC3\x9F" "e 1";
    C.Address[0].Locality = "A=B";
    C.Address[0].Country = "\r";
    C.Categories = "caf\xC3\xA9,x=y";
    const std::string Out = C.GetVersit(true);
    // One ENCODING covers the line, so "=" is encoded in every part.
    EXPECT_TRUE(Has(Out, "ADR;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:;;Stra=C3=9Fe 1;A=3DB;;;=0D")) << Out;
    EXPECT_TRUE(Has(Out, "CATEGORIES;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:caf=C3=A9,x=3Dy")) << Out;
    TvCard Back;
    Back.SetVersit(Out);
    ASSERT_EQ(Back.Address.size(), 1u);
    EXPECT_EQ(Back.Address[0].Street, "Stra\xC3\x9F" "e 1");
    EXPECT_EQ(Back.Address[0].Locality, "A=B");
    EXPECT_EQ(Back.Address[0].Country, "\r");
    EXPECT_EQ(Back.Categories, "caf\xC3\xA9,x=y");

    // In the 8-bit format a lone carriage return escapes to nothing: neither
    // the address nor a line of such a value is written.
    TvCard New;
    New.Address.resize(1);
    New.Address[0].PostOffice = "PO";
    New.Address[0].Country = "\r";
    New.Note = "\r";
    const std::string NewText = New.GetVersit(true);
    EXPECT_EQ(NewText.find("ADR"), std::string::npos) << NewText;
    EXPECT_EQ(NewText.find("NOTE"), std::string::npos) << NewText;
}

// ---- Single values ----

// Fill lines ahead of a card's own, so that it is read both as a short card
// and as a long one, whose lines are found through an index.
std::string FillLines(int Count) {
    std::string Body;
    for (int i = 0; i < Count; ++i) Body += "X-FILL:" + std::to_string(i) + "\r\n";
    return Body;
}

// A single-valued field comes from the last line of its name in any case,
// a group before the name dropped; a longer or shorter name is another one.
// With many lines the lookup takes another road, so both sizes are read.
TEST(VersitCardFields, LastLineOfANameInAnyCaseGivesTheField) {
    struct Case {
        const char* Lines;
        const char* Title;
        const char* Family;
        const char* Org;
    };
    const Case Cases[] = {
        {"TITLE:a\r\ntitle:b\r\n", "b", "", ""},
        {"title:b\r\nTITLE:a\r\n", "a", "", ""},
        {"G1.TITLE:a\r\n", "a", "", ""},
        {"TITLE:a\r\nG1.Title:b\r\nTITLES:c\r\nXTITLE:d\r\nTITL:e\r\n", "b", "", ""},
        {"N:Fam;Giv;;;\r\nn:Fam2;Giv2;;;\r\n", "", "Fam2", ""},
        {"G2.N:Fam;Giv;;;\r\nNICKNAME:x\r\n", "", "Fam", ""},
        {"ORG:Co;Unit\r\nG3.org:Other;U2\r\nORGS:No\r\n", "", "", "Other"},
        // The name is the part after the first "." up to a second one,
        // blanks around it dropped.
        {"TITLE:a\r\nG1.G2.TITLE:b\r\nTITLE.G1:c\r\n", "a", "", ""},
        {"TITLE:a\r\nG1. title :b\r\n", "b", "", ""},
        {"N:Fam;;;;\r\nG1.N.X:Other;;;;\r\n", "", "Other", ""},
    };
    for (const Case& C : Cases)
        for (int Fill : {0, 60}) {
            TvCard Read;
            Read.SetVersit(Card("3.0", FillLines(Fill) + C.Lines));
            EXPECT_EQ(Read.Org.Title, C.Title) << C.Lines << Fill;
            EXPECT_EQ(Read.Name.FamilyName, C.Family) << C.Lines << Fill;
            EXPECT_EQ(Read.Org.OrgName, C.Org) << C.Lines << Fill;
        }
}

TEST(VersitCardFields, EveryLineOfARepeatedNameInCardOrderWhateverItsGroup) {
    struct Case {
        const char* Lines;
        const char* Phones;
        const char* Emails;
    };
    const Case Cases[] = {
        {"TEL:1\r\nG1.TEL:2\r\nTEL:3\r\n", "1,2,3", ""},
        {"G1.tel:1\r\nNOTE:n\r\nTEL:2\r\n", "1,2", ""},
        {"TELS:1\r\nTEL:2\r\nXTEL:3\r\nG1.G2.TEL:4\r\nTEL.G1:5\r\nG1. tel :6\r\n", "2,6", ""},
        {"EMAIL:a@x\r\nTEL:1\r\nG2.EMAIL:b@x\r\nemail:c@x\r\n", "1", "a@x,b@x,c@x"},
    };
    const auto Join = [](const auto& List, auto Field) {
        std::string Out;
        for (const auto& E : List) Out += (Out.empty() ? "" : ",") + Field(E);
        return Out;
    };
    for (const Case& C : Cases)
        for (int Fill : {0, 60}) {
            TvCard Read;
            Read.SetVersit(Card("3.0", FillLines(Fill) + C.Lines));
            EXPECT_EQ(Join(Read.Phone, [](const TvCardPhone& P) { return P.Phone; }), C.Phones) << C.Lines << Fill;
            EXPECT_EQ(Join(Read.Email, [](const TvCardEmail& E) { return E.Email; }), C.Emails) << C.Lines << Fill;
        }
}

TEST(VersitCardFields, ClassSexAndKind) {
    struct Case {
        const char* Version;
        const char* Body;
        TVersitClass Class_;
        uint32_t Sex;
        TVersitKind Kind;
    };
    const Case Cases[] = {
        {"3.0", "", vcPublic, 0, vkIndividual},
        {"3.0", "CLASS:PRIVATE\r\n", vcPrivate, 0, vkIndividual},
        {"3.0", "CLASS:whatever\r\n", vcPublic, 0, vkIndividual},
        {"3.0", "X-WAB-GENDER:2\r\n", vcPublic, 1, vkIndividual},
        {"3.0", "X-WAB-GENDER:1\r\n", vcPublic, 2, vkIndividual},
        {"3.0", "X-WAB-GENDER:0\r\n", vcPublic, 0, vkIndividual},
        {"4.0", "SEX:1\r\nX-WAB-GENDER:1\r\n", vcPublic, 1, vkIndividual},
        {"3.0", "X-KIND:org\r\n", vcPublic, 0, vkOrg},
        {"3.0", "KIND:org\r\n", vcPublic, 0, vkIndividual},
        {"4.0", "KIND:Group\r\n", vcPublic, 0, vkGroup},
    };
    for (const auto& C : Cases) {
        TvCard V;
        V.SetVersit(Card(C.Version, C.Body));
        EXPECT_EQ(V.Class_, C.Class_) << C.Body;
        EXPECT_EQ(V.Sex, C.Sex) << C.Body;
        EXPECT_EQ(V.Kind, C.Kind) << C.Body;
    }
    TvCard V;
    V.Sex = 1;
    V.Class_ = vcPublic;
    const std::string Fresh = V.GetVersit(true);
    EXPECT_TRUE(Has(Fresh, "VERSION:4.0")) << Fresh;
    EXPECT_TRUE(Has(Fresh, "N:;;;;")) << Fresh;
    EXPECT_TRUE(Has(Fresh, "SEX:1")) << Fresh;
    EXPECT_TRUE(Has(Fresh, "X-WAB-GENDER:2")) << Fresh;
    EXPECT_EQ(Fresh.find("CLASS"), std::string::npos) << Fresh;
    TvCard Old;
    Old.Data.Format = vf7bit;
    Old.Sex = 2;
    const std::string OldText = Old.GetVersit(true);
    EXPECT_TRUE(Has(OldText, "VERSION:2.1")) << OldText;
    EXPECT_TRUE(Has(OldText, "X-WAB-GENDER:1")) << OldText;
    EXPECT_EQ(OldText.find("SEX:"), std::string::npos) << OldText;
}

TEST(VersitCardFields, DatesUnderZones) {
    for (const char* Rule : {testing::CentralEurope, testing::Sydney, "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30"}) {
        testing::TTestZone Zone(Rule);
        TvCard C;
        C.SetVersit(Card("4.0", "BDAY:--0412\r\nANNIVERSARY:2001-06-30\r\nREV:20240115T093000Z\r\n"
                                "CREATED:20230701T000000Z\r\n"));
        EXPECT_EQ(C.BDay, EncodeDate(1904, 4, 12)) << Rule;
        EXPECT_EQ(C.Anniversary, EncodeDate(2001, 6, 30)) << Rule;
        const std::string Out = C.GetVersit(true);
        EXPECT_TRUE(Has(Out, "BDAY:19040412")) << Out;
        EXPECT_TRUE(Has(Out, "ANNIVERSARY:20010630")) << Out;
        EXPECT_TRUE(Has(Out, "REV:20240115T093000Z")) << Out;
        EXPECT_TRUE(Has(Out, "CREATED:20230701T000000Z")) << Out;
        EXPECT_TRUE(Has(Out, "DTSTAMP:20230701T000000Z")) << Out;
    }
    TvCard C;
    C.SetVersit(Card("3.0", "LAST-MODIFIED:20240115T093000\r\n"));
    EXPECT_EQ(C.Modified, EncodeDate(2024, 1, 15) + EncodeTime(9, 30, 0, 0));
}

TEST(VersitCardFields, Pictures) {
    struct Case {
        const char* Line;
        std::string Data;
        const char* Type;
    };
    const Case Cases[] = {
        {"PHOTO;ENCODING=b;TYPE=image/png:AAEC", "\x00\x01\x02"s, "image/png"},
        {"PHOTO;ENCODING=BASE64;JPEG:AAEC", "\x00\x01\x02"s, "image/jpeg"},
        // Older cards: Base64 without ENCODING.
        {"PHOTO:AAEC", "\x00\x01\x02"s, "image/jpeg"},
        {"PHOTO:data:image/gif;base64,R0lG", "GIF", "image/gif"},
        {"PHOTO:data:,a%20b", "a b", "image/jpeg"},
        // A parameter value holds no quote: a media type of quotes alone is none.
        {"PHOTO:data:\"\",a", "a", "image/jpeg"},
        {"PHOTO:data:image/\"png\",a", "a", "image/png"},
    };
    for (const auto& C : Cases) {
        TvCard V;
        V.SetVersit(Card("3.0", std::string(C.Line) + "\r\n"));
        EXPECT_EQ(V.Photo.Data, C.Data) << C.Line;
        EXPECT_EQ(V.Photo.Type_, C.Type) << C.Line;
        TvCard Back;
        Back.SetVersit(V.GetVersit(true));
        EXPECT_EQ(Back.Photo.Data, C.Data) << C.Line;
        EXPECT_EQ(Back.Photo.Type_, C.Type) << C.Line;
    }
    // A reference keeps its line.
    for (const char* Line : {"PHOTO;VALUE=uri:http://h/p.jpg?a=1,2", "LOGO;VALUE=URL;TYPE=GIF:http://h/l.gif"}) {
        TvCard V;
        V.SetVersit(Card("3.0", std::string(Line) + "\r\n"));
        EXPECT_EQ(V.Photo.Data, "") << Line;
        EXPECT_EQ(V.Org.Logo.Data, "") << Line;
        std::string Out = V.GetVersit(true);
        for (int Cycle = 0; Cycle < 2; ++Cycle) {
            EXPECT_TRUE(Has(Out, Line)) << Out;
            EXPECT_EQ(CountOf(Out, Line), 1) << Out;
            TvCard Again;
            Again.SetVersit(Out);
            Out = Again.GetVersit(true);
        }
    }
}

// ---- Group cards ----

TEST(VersitCardGroups, MembersInBothVersions) {
    struct Case {
        const char* Version;
        const char* Kind;
        const char* Member;
    };
    const Case Cases[] = {{"3.0", "X-KIND", "X-MEMBER"}, {"4.0", "KIND", "MEMBER"}};
    for (const auto& C : Cases) {
        const std::string K = C.Kind, M = C.Member;
        TvCard V;
        V.SetVersit(Card(C.Version, K + ":group\r\n" + M + ";CN=Ann:mailto:Ann@X.org\r\n" + M + ":mailto:b@x\r\n"
                                        "EMAIL:own@x\r\n"));
        EXPECT_EQ(V.Kind, vkGroup) << C.Version;
        ASSERT_EQ(V.Email.size(), 2u) << C.Version;
        EXPECT_EQ(V.Email[0].Email, "ann@x.org");
        EXPECT_EQ(V.Email[0].Name, "Ann");
        EXPECT_EQ(V.Email[1].Email, "b@x");
        std::string Out = V.GetVersit(true);
        for (int Cycle = 0; Cycle < 2; ++Cycle) {
            EXPECT_EQ(CountOf(Out, K + ":group\r\n"), 1) << Out;
            EXPECT_EQ(CountOf(Out, M + ";CN=Ann:mailto:ann@x.org\r\n"), 1) << Out;
            EXPECT_EQ(CountOf(Out, M + ":mailto:b@x\r\n"), 1) << Out;
            TvCard Again;
            Again.SetVersit(Out);
            Out = Again.GetVersit(true);
        }
    }
}

// ---- Kept properties ----

TEST(VersitCardExtensions, ModelledExtensionsAreWrittenOnceAndOthersKept) {
    TvCard V;
    std::string Text = Card("3.0",
                            "X-ALT-NOTE;FMTTYPE=text/html:<b>n</b>\r\n"
                            "X-MS-ASSISTANT:Al\r\nX-MS-MANAGER:Bo\r\nX-MS-SPOUSE:Cy\r\n"
                            "X-MS-OL-DESIGN:keep\r\nX-WAB-GENDER:2\r\nX-KIND:org\r\n"
                            "TZ:-05:00\r\nRELATED;TYPE=friend:urn:x\r\nX-FOO;X-BAR=1:v\r\n"
                            "TEL;X-SERVICE=skype:555\r\n");
    for (int Cycle = 0; Cycle < 3; ++Cycle) {
        V.SetVersit(Text);
        Text = V.GetVersit(true);
    }
    for (const char* Line : {"X-ALT-NOTE;FMTTYPE=text/html:<b>n</b>", "X-MS-ASSISTANT:Al", "X-MS-MANAGER:Bo",
                             "X-MS-SPOUSE:Cy", "X-MS-OL-DESIGN:keep", "X-WAB-GENDER:2", "X-KIND:org", "TZ:-05:00",
                             "RELATED;TYPE=friend:urn:x", "X-FOO;X-BAR=1:v", "TEL;X-SERVICE=skype:555"})
        EXPECT_EQ(CountOf(Text, std::string(Line) + "\r\n"), 1) << Line << "\n" << Text;
    EXPECT_EQ(V.AssistantName, "Al");
    EXPECT_EQ(V.AltNote, "<b>n</b>");
    // A changed phone loses the parameter of the old one.
    V.Phone[0].Phone = "556";
    EXPECT_TRUE(Has(V.GetVersit(true), "TEL:556"));
}

TEST(VersitCardExtensions, WritingIsStableAfterOneRead) {
    const std::string Cards[] = {
        Card("2.1",
             "N;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:M=C3=BCller;Hans\r\nFN:Hans\r\nTEL;HOME:1\r\n"
             "NOTE;ENCODING=QUOTED-PRINTABLE:line1=0D=0Aline2\r\nADR;WORK:;;Weg 1;Ort;;1;DE\r\n"
             "URL:http://a/\r\nEMAIL;PREF:a@b\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:AAEC\r\n"),
        Card("3.0",
             "N:Doe;John;;;\r\nFN:John Doe\r\nORG:Acme;;\r\nTITLE:Boss\r\nCATEGORIES:a\\,b,c\r\n"
             "BDAY:1980-02-29\r\nURL;TYPE=foo:http://x/\r\nEMAIL;TYPE=foo:c@d\r\nIMPP;TYPE=WORK:xmpp:j@x\r\n"
             "item1.TEL;TYPE=CELL:5\r\nNOTE:a\\;b\\\\c\r\nKEY;ENCODING=b:AAEC\r\nSEX:-3\r\n"),
        Card("4.0", "N:A;B;C;D;E\r\nKIND:org\r\nURL:http://x/\r\nSEX:1\r\nPHOTO:data:image/png;base64,AAEC\r\n"),
        // A lone CR is dropped when written; "d<CR>ata:" must not turn into
        // a data URI only on the second read.
        Card("4.0", "N:A;B;;;\r\nPHOTO:d\rata:ima',e2/gif;bs\r\n"),
        // Nor must "<CR>mailto:" or a second "mailto:" before an address be
        // stripped only then.
        Card("3.0", "N:A;B;;;\r\nEMAIL;X-BAR=1:\rmailto:a@b\r\nEMAIL:mailto:MAILTO:c@d\r\n"
                    "EMAIL:\rmailto:\rmailto:e@f\r\n"),
        // The 7-bit writer keeps a lone CR: a member's address keeps it.
        Card("2.1", "X-KIND:group\r\nN:g;;;;\r\nX-MEMBER:a\rb@c\r\nEMAIL:\rmailto:d@e\r\n"),
        // An old version named before a current one: read in the 7-bit
        // rules, written in the 8-bit ones, which drop the encoded lone CR.
        Card("2.1\r\nVERSION:4.0", "N:A;B;;;\r\nEMAIL;ENCODING=QUOTED-PRINTABLE:=0Dmailto:a@b\r\n"),
        // A label of lone CRs is written as none; the next one must not move
        // up to the first address.
        Card("4.0", "N:A;B;;;\r\nADR:;;1 St;;;;\r\nADR:;;2 St;;;;\r\nLABEL:\r\r\nLABEL:Two\r\n"),
        // Of two VALUE parameters on a kept line the last one holds.
        Card("4.0", "N:A;B;;;\r\nX-M;VALUE=uri;VALUE:a,b;c\r\n"),
        // A kept line written as it came (its VALUE is not text) whose named
        // charset is not its bytes' loses the charset when written; it must
        // not read back converted only then.
        Card("2.1", "N:A;B;;;\r\nX-M;VALUE=W;CHARSET=UTF-8:M\x86\xd4\r\n"),
    };
    for (const auto& Text : Cards) {
        TvCard First;
        First.SetVersit(Text);
        const std::string Once = First.GetVersit(true);
        TvCard Second;
        Second.SetVersit(Once);
        EXPECT_EQ(Second.GetVersit(true), Once) << Text;
    }
}

// ---- Extension parameters ----

// Of several lines with equal values, a kept parameter goes back to the one
// it was read from; the types it carries stay with that line too.
TEST(VersitCardExtensions, ParametersStayOnTheirOwnOfLinesWithEqualValues) {
    struct Case {
        const char* Lines;
        std::vector<std::string> Written;  // the TEL lines, in order
    };
    const Case Cases[] = {
        {"TEL;TYPE=WORK;X-MARK=a:0\r\nTEL;TYPE=HOME:0\r\n", {"TEL;TYPE=WORK;X-MARK=a:0", "TEL;TYPE=HOME:0"}},
        {"TEL;TYPE=WORK:0\r\nTEL;TYPE=HOME;X-MARK=VOICE:0\r\n",
         {"TEL;TYPE=WORK:0", "TEL;TYPE=HOME,VOICE;X-MARK=VOICE:0"}},
        {"TEL;X-MARK=1:0\r\nTEL;X-MARK=1:0\r\n", {"TEL;X-MARK=1:0", "TEL;X-MARK=1:0"}},
    };
    for (const auto& C : Cases) {
        TvCard Card1;
        ASSERT_TRUE(Card1.SetVersit(Card("3.0", std::string("N:Doe;John;;;\r\nFN:John\r\n") + C.Lines)));
        const std::string First = Card1.GetVersit(true);
        std::vector<std::string> Tel;
        for (size_t P = First.find("\r\nTEL"); P != std::string::npos; P = First.find("\r\nTEL", P + 1))
            Tel.push_back(First.substr(P + 2, First.find("\r\n", P + 2) - P - 2));
        EXPECT_EQ(Tel, C.Written) << C.Lines;
        TvCard Again;
        ASSERT_TRUE(Again.SetVersit(First));
        EXPECT_EQ(Again.GetVersit(true), First) << C.Lines;
    }
}

TEST(VersitCardAddress, ALabelStaysWithItsAddressWhenAnEarlierOneHasNone) {
    for (const char* Version : {"2.1", "3.0"}) {
        TvCard C;
        ASSERT_TRUE(C.SetVersit(Card(Version, "N:Doe;John;;;\r\n")));
        C.Address.resize(2);
        C.Address[0].Street = "1 First St";
        C.Address[1].Street = "2 Second St";
        C.Address[1].Label_ = "Second";
        const std::string Out = C.GetVersit(true);
        TvCard Back;
        ASSERT_TRUE(Back.SetVersit(Out));
        ASSERT_EQ(Back.Address.size(), 2u) << Out;
        EXPECT_EQ(Back.Address[0].Label_, "") << Out;
        EXPECT_EQ(Back.Address[1].Label_, "Second") << Out;
        EXPECT_EQ(Back.GetVersit(true), Out);
    }
}

TEST(VersitCardCharset, EightBitLinesBeforeAnOldVersionLineReadAsWindows1252) {
    TvCard C;
    ASSERT_TRUE(C.SetVersit("BEGIN:VCARD\r\nX-FOO:caf\xE9\r\nVERSION:2.1\r\nN:Doe;John;;;\r\nEND:VCARD\r\n"));
    ASSERT_EQ(C.X.size(), 1u);
    EXPECT_EQ(C.X[0].Value, "caf\xC3\xA9");
    const std::string Out = C.GetVersit(true);
    TvCard Back;
    ASSERT_TRUE(Back.SetVersit(Out));
    EXPECT_EQ(Back.GetVersit(true), Out);
}

// A value that is not UTF-8 and names no charset, or one nothing knows,
// reads as Windows-1252 in every version, in whole and structured fields
// and kept lines alike; UTF-8 text, known charsets and Base64 values read
// as before.
TEST(VersitCardCharset, ValuesNotInUTF8ReadAsWindows1252InEveryVersion) {
    const std::string Body =
        "FN:Andr\xE9 \x80\r\nN:M\xFCller;J\xF6rg;;;\r\nORG;CHARSET=X-UNKNOWN:Caf\xE9;R\xE9seau\r\n"
        "ROLE;CHARSET=X-UNKNOWN:Chef d'\xE9quipe\r\nNOTE:d\xC3\xA9j\xC3\xA0 UTF-8\r\n"
        "TITLE;CHARSET=ISO-8859-1:Ing\xE9nieur\r\nX-FOO:\xE9t\xE9\r\n"
        "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQ\r\nEMAIL;ENCODING=b:6UB4Lm9yZw==\r\n";
    for (const char* Version : {"2.1", "3.0", "4.0"}) {
        TvCard C;
        ASSERT_TRUE(C.SetVersit(Card(Version, Body))) << Version;
        EXPECT_EQ(C.FN, "Andr\xC3\xA9 \xE2\x82\xAC") << Version;
        EXPECT_EQ(C.Name.FamilyName, "M\xC3\xBCller") << Version;
        EXPECT_EQ(C.Name.GivenName, "J\xC3\xB6rg") << Version;
        EXPECT_EQ(C.Org.OrgName, "Caf\xC3\xA9") << Version;
        EXPECT_EQ(C.Org.OrgUnit, "R\xC3\xA9seau") << Version;
        EXPECT_EQ(C.Note, "d\xC3\xA9j\xC3\xA0 UTF-8") << Version;
        EXPECT_EQ(C.Org.Title, "Ing\xC3\xA9nieur") << Version;
        EXPECT_EQ(C.Org.Role, "Chef d'\xC3\xA9quipe") << Version;
        ASSERT_EQ(C.X.size(), 1u) << Version;
        EXPECT_EQ(C.X[0].Value, "\xC3\xA9t\xC3\xA9") << Version;
        EXPECT_EQ(C.Photo.Data, std::string("\xFF\xD8\xFF\xE0\x00\x10", 6)) << Version;
        // A text line in Base64 is text all the same.
        ASSERT_EQ(C.Email.size(), 1u) << Version;
        EXPECT_EQ(C.Email[0].Email, "\xC3\xA9@x.org") << Version;
    }
}

// Pictures and keys are bytes, not text, however they are carried: bytes
// that are not UTF-8 stay as they came in every version, in a group too. A
// picture given by reference is text.
TEST(VersitCardCharset, PicturesAndKeysKeepTheirBytesInEveryVersion) {
    const std::string Body =
        "FN:A\r\nPHOTO;ENCODING=QUOTED-PRINTABLE;TYPE=PNG:data:image/png,=89PNG=FF=E9\r\n"
        "g1.LOGO;ENCODING=QUOTED-PRINTABLE:data:image/gif,GIF=80=81\r\n"
        "KEY;ENCODING=QUOTED-PRINTABLE:=30=82=E9=FF\r\n";
    for (const char* Version : {"2.1", "3.0", "4.0"}) {
        TvCard C;
        ASSERT_TRUE(C.SetVersit(Card(Version, Body))) << Version;
        EXPECT_EQ(C.Photo.Data, "\x89PNG\xFF\xE9") << Version;
        EXPECT_EQ(C.Org.Logo.Data, "GIF\x80\x81") << Version;
        EXPECT_EQ(C.Key, "\x30\x82\xE9\xFF") << Version;
        // Written as Base64, they read back the same.
        TvCard Back;
        ASSERT_TRUE(Back.SetVersit(C.GetVersit(true))) << Version;
        EXPECT_EQ(Back.Photo.Data, C.Photo.Data) << Version;
        EXPECT_EQ(Back.Org.Logo.Data, C.Org.Logo.Data) << Version;
        EXPECT_EQ(Back.Key, C.Key) << Version;
    }
    for (const char* Version : {"2.1", "3.0"}) {
        TvCard C;
        ASSERT_TRUE(C.SetVersit(Card(Version, "FN:A\r\nPHOTO;VALUE=URL:http://x.org/caf\xE9.jpg\r\n"))) << Version;
        const std::string Out = C.GetVersit(true);
        EXPECT_NE(Out.find("http://x.org/caf\xC3\xA9.jpg"), std::string::npos) << Version << "\n" << Out;
    }
}

}  // namespace
}  // namespace corvane
