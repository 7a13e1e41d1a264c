/*
 * Drives ExportVersitAs, which turns calendar or card text into the form its format argument
 * names: "xml", "eas" or "sif", with an optional filter of properties to leave out. An empty
 * format goes the other way and turns the XML form back into Versit text. Many tests therefore
 * make the round trip: text to XML, XML to text, and then TvCard or TvCalendar reads the result,
 * so that a loss in either direction shows. ParseExported stands between, and fails a test whose
 * XML is not complete.
 */
#include "versit/VersitExport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/Base64.h"
#include "lib/XMLUnit.h"
#include "platform/CodePage.h"
#include "support/TestZone.h"
#include "versit/VersitCard.h"
#include "versit/VersitUnit.h"

namespace corvane {
namespace {

// Shared by several tests: the two attachment names differ only by a prefix, for the filter, and
// the attendee's name holds an ampersand that XML must escape.
const char* const ExportEvent =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Test//EN\r\n"
    "METHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:u1\r\n"
    "SUMMARY:Talk\r\n"
    "DTSTART:20240102T030405Z\r\n"
    "DTEND:20240102T040405Z\r\n"
    "ATTACH:http://x/a\r\n"
    "X-ATTACH:keep\r\n"
    "ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"A & B\":mailto:a@x.test\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Uses EXPECT because ASSERT needs a function that returns nothing; a test goes on with whatever
// could be parsed.
std::unique_ptr<TXMLObject> ParseExported(const std::string& XML) {
    auto Root = std::make_unique<TXMLObject>();
    Root->ParseXML(XML);
    EXPECT_TRUE(Root->Complete()) << XML;
    return Root;
}

TEST(ExportVersitAs, XMLFormOfACalendar) {
    // A zone other than UTC, so that a time wrongly taken as local would show in the stamps below.
    testing::TTestZone Zone("CET-1CEST,M3.5.0,M10.5.0/3");
    std::string XML;
    ExportVersitAs(ExportEvent, "XML", XML);
    auto Root = ParseExported(XML);
    EXPECT_EQ(Root->XPath("VCALENDAR/VERSION"), "2.0");
    EXPECT_EQ(Root->XPath("VCALENDAR/METHOD"), "REQUEST");
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/SUMMARY"), "Talk");
    // Seconds since 1970 of 03:04:05 UTC on 2 January 2024. Read as Central European time it would
    // be 3600 less.
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/DTSTART@X-UNIXTIME"), "1704164645");
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/DTEND@X-UNIXTIME"), "1704168245");
    // The quotes around the parameter belong to the Versit syntax and are not part of the value.
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/ATTENDEE@CN"), "A & B");
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/ATTENDEE@ROLE"), "REQ-PARTICIPANT");
    // Each level is indented by two spaces on a line of its own.
    EXPECT_NE(XML.find("\r\n  <VEVENT>"), std::string::npos) << XML;
}

TEST(ExportVersitAs, FilterLeavesOutWholeNamesInAnyCase) {
    struct Case {
        const char* Format;
        bool Attach, XAttach, Summary;
    };
    // A filter name matches a whole property name in any case: ATTACH spares X-ATTACH, and TACH
    // removes nothing. In the third case %2C has to be decoded to a comma first, which makes two
    // names of it.
    const Case Cases[] = {
        {"xml;filter=ATTACH", false, true, true},
        {"xml;filter=x-attach", true, false, true},
        {"xml;filter=attach%2Csummary", false, true, false},
        {"xml;filter=TACH", true, true, true},
        {"xml", true, true, true},
    };
    for (const auto& C : Cases) {
        std::string XML;
        ExportVersitAs(ExportEvent, C.Format, XML);
        auto Root = ParseExported(XML);
        TXMLObject* Event = nullptr;
        // The third argument receives the node itself, and stays null if the path is not found.
        Root->XPath("VCALENDAR/VEVENT", xetXML, &Event);
        ASSERT_TRUE(Event) << C.Format;
        EXPECT_EQ(Event->Child("ATTACH") != nullptr, C.Attach) << C.Format;
        EXPECT_EQ(Event->Child("X-ATTACH") != nullptr, C.XAttach) << C.Format;
        EXPECT_EQ(Event->Child("SUMMARY") != nullptr, C.Summary) << C.Format;
    }
}

TEST(ExportVersitAs, UnixTimeOnlyForTimedNonFloatingDates) {
    testing::TTestZone Zone("UTC0");
    struct Case {
        const char* Start;
        bool Stamped;
    };
    // Only the first form fixes a moment in time. A bare date has no hour, and a time without Z
    // means a different moment in each zone, so neither can carry a stamp.
    const Case Cases[] = {
        {"DTSTART:20240102T030405Z", true},
        {"DTSTART;VALUE=DATE:20240102", false},
        {"DTSTART:20240102T030405", false},
    };
    for (const auto& C : Cases) {
        const std::string Text = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\n") + C.Start +
                                 "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        std::string XML;
        ExportVersitAs(Text, "xml", XML);
        auto Root = ParseExported(XML);
        EXPECT_EQ(!Root->XPath("VCALENDAR/VEVENT/DTSTART@X-UNIXTIME").empty(), C.Stamped) << C.Start << "\n" << XML;
        // The value itself must be there in all three cases, stamped or not.
        EXPECT_FALSE(Root->XPath("VCALENDAR/VEVENT/DTSTART").empty()) << C.Start;
    }
}

TEST(ExportVersitAs, XMLFormReadsBackAsTheCalendar) {
    testing::TTestZone Zone("UTC0");
    std::string XML, Back;
    ExportVersitAs(ExportEvent, "xml", XML);
    // The empty format selects the way back from XML to text.
    ExportVersitAs(XML, "", Back);
    EXPECT_EQ(Back.substr(0, 17), "BEGIN:VCALENDAR\r\n") << Back;
    // The lines are looked up one by one, so their order is not fixed here. DTSTART returns with
    // the added X-UNIXTIME, since attributes become parameters.
    for (const char* Line : {"VERSION:2.0\r\n", "PRODID:-//Test//EN\r\n", "METHOD:REQUEST\r\n", "BEGIN:VEVENT\r\n",
                             "SUMMARY:Talk\r\n", "DTSTART;X-UNIXTIME=1704164645:20240102T030405Z\r\n",
                             "X-ATTACH:keep\r\n", "END:VEVENT\r\n", "END:VCALENDAR\r\n"})
        EXPECT_NE(Back.find(Line), std::string::npos) << Line << "\n" << Back;
    // The name comes back without its quotes: it holds no comma, semicolon or colon, the
    // characters that would need them.
    EXPECT_NE(Back.find("ATTENDEE;ROLE=REQ-PARTICIPANT;CN=A & B:mailto:a@x.test\r\n"), std::string::npos) << Back;
}

TEST(ExportVersitAs, Base64ValuesAreWrittenInLinesOf72) {
    // 100 bytes make 34 groups of three or less, so 136 Base64 characters: one line of 72 and one
    // of 64.
    const std::string Key(100, '\x01');
    const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nKEY;ENCODING=b:" + Base64Encode(Key) +
                             "\r\nEND:VCARD\r\n";
    std::string XML;
    ExportVersitAs(Card, "xml", XML);
    auto Root = ParseExported(XML);
    const std::string B = Base64Encode(Key);
    EXPECT_EQ(Root->XPath("VCARD/KEY"), B.substr(0, 72) + "\r\n" + B.substr(72)) << XML;
    EXPECT_EQ(Root->XPath("VCARD/FN"), "A");
}

// The XML form says which texts are Base64, so they read back as the
// bytes they stand for.
TEST(ExportVersitAs, Base64ValuesReadBackAsTheirBytes) {
    // The length is stated because zeros inside the literal would otherwise cut it short.
    const std::string Photo("\xff\xd8\xff\xe0\0\x10JFIF\0\x01 binary\r\n", 20);
    // The key begins with the zero byte at position 4 of the picture, so it too is lost if handled
    // as a C string.
    const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nPHOTO;ENCODING=b;TYPE=JPEG:" + Base64Encode(Photo) +
                             "\r\nKEY;ENCODING=b:" + Base64Encode(Photo.substr(4)) + "\r\nNOTE;X-ENC=b:plain\r\nEND:VCARD\r\n";
    std::string XML, Back;
    ExportVersitAs(Card, "xml", XML);
    ExportVersitAs(XML, "", Back);
    TvCard Read;
    Read.SetVersit(Back);
    EXPECT_EQ(Read.Photo.Data, Photo) << XML << "\n" << Back;
    EXPECT_EQ(Read.Photo.Type_, "JPEG") << Back;
    EXPECT_EQ(Read.Key, Photo.substr(4)) << Back;
    // X-ENC=b resembles the Base64 mark but is another parameter, so the note must not be decoded.
    EXPECT_EQ(Read.Note, "plain") << Back;
    // Written again, the picture's text is the same.
    std::string Again;
    ExportVersitAs(Back, "xml", Again);
    EXPECT_EQ(ParseExported(Again)->XPath("VCARD/PHOTO"), ParseExported(XML)->XPath("VCARD/PHOTO")) << Again;
}

TEST(ExportVersitAs, FormatNames) {
    const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nNOTE:hello\r\nEND:VCARD\r\n";
    std::string Out;
    // The name is accepted in capitals and with a value after an equals sign.
    ExportVersitAs(Card, "EAS=8", Out);
    EXPECT_NE(Out.find("AirSyncBase:Body"), std::string::npos) << Out;
    EXPECT_NE(Out.find("Lee"), std::string::npos) << Out;
    ExportVersitAs(Card, "sif", Out);
    EXPECT_NE(Out.find("<FileAs>"), std::string::npos) << Out;
    // Out still holds the SIF text at the first of these, so an empty result shows that an unknown
    // format clears it. The last one has a value but no name before it.
    for (const char* Other : {"ical", "xmlx", "x", "=8"}) {
        ExportVersitAs(Card, Other, Out);
        EXPECT_EQ(Out, "") << Other;
    }
    ExportVersitAs(ExportEvent, "eas", Out);
    EXPECT_NE(Out.find("<Cal:Subject>Talk</Cal:Subject>"), std::string::npos) << Out;
}

TEST(ExportVersitAs, XMLIsUTF8WhateverBytesTheTextHolds) {
    // Some literals are split after a hex escape, because a following D would be read as another
    // hex digit.
    const struct {
        const char* Format;
        std::string Text;
        const char* Kept;  // a path that must be present, or empty
    } Cases[] = {
        {"xml", "BEGIN:VCA\xd8" "D\r\nFN:A\r\nEND:VCA\xd8" "D\r\n", ""},
        {"xml", "BEGIN:VCARD\r\nF\xe9N:x\r\nFN;X-\xe9=1;X-A=\xe9:b\xe9\r\nEND:VCARD\r\n", "VCARD/FN@X-A"},
        {"eas", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:b\xe9\r\nN:b\xe9;\xe9\r\nEND:VCARD\r\n", ""},
        {"sif", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:b\xe9\r\nN:b\xe9;\xe9\r\nEND:VCARD\r\n", ""},
        // U+FFFE and U+FFFF are UTF-8 but no XML character.
        {"xml", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN;X-A=\xef\xbf\xbf:a\xef\xbf\xbe\r\nEND:VCARD\r\n", "VCARD/FN@X-A"},
        {"eas", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:a\xef\xbf\xbe\r\nN:a\xef\xbf\xbf;b\r\nEND:VCARD\r\n", ""},
    };
    for (const auto& C : Cases) {
        std::string XML;
        ExportVersitAs(C.Text, C.Format, XML);
        // Valid UTF-8 alone is not enough: the two characters searched for next pass this check,
        // yet no XML document may contain them.
        EXPECT_TRUE(IsValidUtf8(XML)) << C.Format << "\n" << XML;
        EXPECT_EQ(XML.find("\xef\xbf\xbe"), std::string::npos) << C.Format << "\n" << XML;
        EXPECT_EQ(XML.find("\xef\xbf\xbf"), std::string::npos) << C.Format << "\n" << XML;
        // Parsing matters most for the names: a broken byte in an object, property or parameter
        // name would spoil the tag itself, not just a text.
        auto Root = ParseExported(XML);
        if (*C.Kept) {
            EXPECT_FALSE(Root->XPath(C.Kept).empty()) << XML;
        }
    }
}

// An element holds one attribute of a name: a repeated parameter joins the
// first one's value, and the pair reads back as one comma list.
TEST(ExportVersitAs, RepeatedParametersMakeOneAttribute) {
    std::string XML;
    ExportVersitAs("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nADR;TYPE=HOME;X-A=1;TYPE=PREF:;;Main 1;;;;\r\n"
                   "TEL;TYPE=CELL:1\r\nEND:VCARD\r\n",
                   "xml", XML);
    auto Root = ParseExported(XML);
    // The second TYPE joins the first although X-A stands between them.
    EXPECT_EQ(Root->XPath("VCARD/ADR@TYPE"), "HOME,PREF") << XML;
    EXPECT_EQ(Root->XPath("VCARD/ADR@X-A"), "1") << XML;
    EXPECT_EQ(Root->XPath("VCARD/TEL@TYPE"), "CELL") << XML;
    const size_t Adr = XML.find("<ADR");
    ASSERT_NE(Adr, std::string::npos);
    // The raw tag is examined as well, because the parsed tree might not reveal an attribute
    // written twice. First and last hit being the same means it occurs once.
    const std::string Tag = XML.substr(Adr, XML.find('>', Adr) - Adr);
    EXPECT_EQ(Tag.find("TYPE="), Tag.rfind("TYPE=")) << Tag;
    std::string Back;
    ExportVersitAs(XML, "", Back);
    TvCard Card;
    Card.SetVersit(Back);
    ASSERT_EQ(Card.Address.size(), 1u) << XML << Back;
    EXPECT_TRUE(Card.Address[0].Types[5] && Card.Address[0].Types[7]) << Back;  // HOME, PREF
}

// A parameter whose name is no XML name keeps its line and the line's other
// parameters, and reads back under its own name.
TEST(ExportVersitAs, ParametersThatAreNoXMLNamesAreKeptEscaped) {
    // Among these are markup characters, a leading digit or dash, and a byte that is not even
    // valid UTF-8. Each has to come back byte for byte.
    const std::string Names[] = {"X-<Q>", "1X", "X-\xc3\xa4Z", "X-\xe9", "X-A/B", "-A"};
    for (const std::string& Name : Names) {
        std::string XML, Back;
        ExportVersitAs("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nSUMMARY;LANGUAGE=en;" + Name +
                           "=v:Hi\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                       "xml", XML);
        auto Root = ParseExported(XML);
        EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/SUMMARY"), "Hi") << Name << "\n" << XML;
        EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/SUMMARY@LANGUAGE"), "en") << Name << "\n" << XML;
        ExportVersitAs(XML, "", Back);
        // The semicolon before and the equals sign after pin the whole name, so leftovers of the
        // escaping on either side would fail.
        EXPECT_NE(Back.find(";" + Name + "=v"), std::string::npos) << Name << "\n" << XML << "\n" << Back;
    }
    // A plain name is written as it is.
    std::string XML;
    // An underscore is allowed in XML names and must not be taken for part of an escape.
    ExportVersitAs("BEGIN:VCARD\r\nVERSION:3.0\r\nFN;X-A_B=1:A\r\nEND:VCARD\r\n", "xml", XML);
    EXPECT_EQ(ParseExported(XML)->XPath("VCARD/FN@X-A_B"), "1") << XML;
}

// vCard 2.1 writes types without "TYPE=": they are kept as TYPE and read
// back as the same types.
TEST(ExportVersitAs, ShortFormTypesJoinTheTypeAttribute) {
    std::string XML, Back;
    // The second phone mixes both spellings: the bare WORK and TYPE=FAX have to end up in one
    // list, in the order written.
    ExportVersitAs("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:A\r\nTEL;HOME;VOICE:1\r\nTEL;WORK;TYPE=FAX:2\r\nEND:VCARD\r\n", "xml",
                   XML);
    auto Root = ParseExported(XML);
    EXPECT_EQ(Root->XPath("VCARD/TEL@TYPE"), "HOME,VOICE") << XML;
    // XPath above returned the first TEL, so the second is looked for in the text.
    EXPECT_NE(XML.find("<TEL TYPE=\"WORK,FAX\">2</TEL>"), std::string::npos) << XML;
    ExportVersitAs(XML, "", Back);
    TvCard Card;
    Card.SetVersit(Back);
    // Has to hold before the entries are indexed below.
    ASSERT_EQ(Card.Phone.size(), 2u) << Back;
    EXPECT_TRUE(Card.Phone[0].Types[3] && Card.Phone[0].Types[4]) << Back;  // HOME, VOICE
    EXPECT_TRUE(Card.Phone[1].Types[2] && Card.Phone[1].Types[5]) << Back;  // WORK, FAX
}

// Structured and list values keep their parts on the way back; text keeps
// its commas, semicolons, backslashes and line breaks.
TEST(ExportVersitAs, XMLFormReadsBackWithValuesWhole) {
    std::string XML, Back;
    // The semicolons in N, ORG and ADR separate parts and must return bare, while those escaped in
    // NOTE are text and must return escaped. Mixing the two up would move parts or cut the note.
    ExportVersitAs("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;Dr.;\r\nORG:Acme;Sales\r\n"
                   "ADR;TYPE=WORK:;;Main 1;Town;;12345;Land\r\nNOTE:a\\,b\\;c\\nd\\\\e\r\nEND:VCARD\r\n",
                   "xml", XML);
    ExportVersitAs(XML, "", Back);
    TvCard Card;
    Card.SetVersit(Back);
    EXPECT_EQ(Card.Name.FamilyName, "Lee") << Back;
    EXPECT_EQ(Card.Name.GivenName, "Ann");
    EXPECT_EQ(Card.Name.PrefixName, "Dr.");
    EXPECT_EQ(Card.Org.OrgName, "Acme");
    EXPECT_EQ(Card.Org.OrgUnit, "Sales");
    ASSERT_EQ(Card.Address.size(), 1u) << Back;
    EXPECT_EQ(Card.Address[0].Street, "Main 1");
    EXPECT_EQ(Card.Address[0].PostalCode, "12345");
    // The line break written as \n is read as CR LF, and the doubled backslash as a single one.
    EXPECT_EQ(Card.Note, "a,b;c\r\nd\\e") << Back;

    ExportVersitAs("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nDTSTART:20240102T030405Z\r\n"
                   "RRULE:FREQ=WEEKLY;COUNT=3;BYDAY=MO,TU\r\nCATEGORIES:Work,Home\r\nSUMMARY:Tea\\, cake\r\n"
                   "END:VEVENT\r\nEND:VCALENDAR\r\n",
                   "xml", XML);
    ExportVersitAs(XML, "", Back);
    // A recurrence rule is built from semicolons and commas; if they were escaped like text, the
    // rule would no longer divide into its parts, and two categories would become one.
    for (const char* Line : {"RRULE:FREQ=WEEKLY;COUNT=3;BYDAY=MO,TU\r\n", "CATEGORIES:Work,Home\r\n"})
        EXPECT_NE(Back.find(Line), std::string::npos) << Line << "\n" << Back;
    TvCalendar Cal;
    Cal.SetVersit(Back);
    ASSERT_EQ(Cal.Objects.size(), 1u) << Back;
    // Here the comma is text: it has to be escaped again on the way back for the reader to return
    // it plain.
    EXPECT_EQ(Cal.Objects.front()->Summary, "Tea, cake");
}

// Only real nested objects become nested elements, and only nested
// elements become nested objects: text that looks like an object's frame
// neither loses a property nor cuts an object short.
TEST(ExportVersitAs, TextLikeAnObjectFrameStaysText) {
    std::string XML;
    ExportVersitAs("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nNOTE:BEGIN:VCARD\\nFN:Quoted\r\nX-A:BEGIN:something\r\n"
                   "END:VCARD\r\n",
                   "xml", XML);
    auto Root = ParseExported(XML);
    // The \n inside the note is a line break within its value, so the FN after it must not become
    // a property.
    EXPECT_EQ(Root->XPath("VCARD/NOTE"), "BEGIN:VCARD\r\nFN:Quoted") << XML;
    EXPECT_EQ(Root->XPath("VCARD/X-A"), "BEGIN:something") << XML;
    EXPECT_EQ(Root->Child("VCARD")->Child("VCARD"), nullptr) << XML;

    struct Case {
        const char* XML;
        const char* Ending;  // how the text must end
    };
    // Copied as ordinary properties, these elements would produce lines that close or open an
    // object. They are dropped in any case of letters, and the properties after them, NOTE and
    // UID, must still land inside the object.
    const Case Cases[] = {
        {"<VCARD><VERSION>3.0</VERSION><FN>A</FN><END>VCARD</END><NOTE>n</NOTE></VCARD>",
         "FN:A\r\nNOTE:n\r\nEND:VCARD\r\n"},
        {"<VCARD><VERSION>3.0</VERSION><begin>VCARD</begin><NOTE>n</NOTE></VCARD>", "VERSION:3.0\r\nNOTE:n\r\nEND:VCARD\r\n"},
        {"<VCALENDAR><VERSION>2.0</VERSION><VEVENT><SUMMARY>s</SUMMARY><END>VEVENT</END><UID>u</UID></VEVENT>"
         "</VCALENDAR>",
         "BEGIN:VEVENT\r\nSUMMARY:s\r\nUID:u\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
    };
    for (const auto& C : Cases) {
        std::string Back;
        ExportVersitAs(C.XML, "", Back);
        EXPECT_TRUE(Back.ends_with(C.Ending)) << C.XML << "\n" << Back;
        size_t Ends = 0;
        for (size_t P = Back.find("END:"); P != std::string::npos; P = Back.find("END:", P + 1)) ++Ends;
        // One END for the card, two for an event inside its calendar: a surplus frame would pass
        // the check of the ending but not this count.
        EXPECT_EQ(Ends, std::string(C.XML).find("VEVENT") == std::string::npos ? 1u : 2u) << Back;
    }
}

TEST(ExportVersitAs, DeepNestingIsCutInBothDirections) {
    // Every level has its own number, so the depth reached can be read from the names. Tail grows
    // at the front, because the innermost object has to close first.
    std::string Deep, Tail;
    for (int i = 0; i < 3000; ++i) {
        Deep += "BEGIN:X" + std::to_string(i) + "\r\nA:" + std::to_string(i) + "\r\n";
        Tail = "END:X" + std::to_string(i) + "\r\n" + Tail;
    }
    std::string XML;
    ExportVersitAs(Deep + Tail, "xml", XML);
    auto Root = ParseExported(XML);
    EXPECT_NE(XML.find("<X1>"), std::string::npos);
    // Counting from X0, the deepest level written is the limit minus one; the next one must be
    // missing. The document is still complete, so the cut closes what it opened.
    EXPECT_NE(XML.find("<X" + std::to_string(MaxVersitXMLDepth - 1) + ">"), std::string::npos);
    EXPECT_EQ(XML.find("<X" + std::to_string(MaxVersitXMLDepth) + ">"), std::string::npos);

    std::string DeepXML;
    // The elements are never closed, so this input is both far too deep and broken.
    for (int i = 0; i < 20000; ++i) DeepXML += "<E><V>1</V>";
    std::string Back;
    ExportVersitAs(DeepXML, "", Back);
    EXPECT_EQ(Back.substr(0, 9), "BEGIN:E\r\n");
    size_t Begins = 0;
    for (size_t P = Back.find("BEGIN:"); P != std::string::npos; P = Back.find("BEGIN:", P + 1)) ++Begins;
    // The start is kept and the rest is left out; only an upper bound is checked here, not the
    // exact depth.
    EXPECT_LE(Begins, static_cast<size_t>(MaxVersitXMLDepth));
    for (const char* Bad : {"", "not xml", "<", "<A></B>", "<A><B x='1'>"}) {
        // A broken document gives what can be read of it, always as whole
        // objects, or nothing.
        ExportVersitAs(Bad, "", Back);
        if (!Back.empty()) {
            ASSERT_EQ(Back.substr(0, 6), "BEGIN:") << Bad;
            // The type is what follows the six characters of "BEGIN:" up to the line end, and the
            // text has to finish with the END of that same type.
            const std::string Type = Back.substr(6, Back.find("\r\n") - 6);
            EXPECT_TRUE(Back.ends_with("\r\nEND:" + Type + "\r\n")) << Bad << "\n" << Back;
        }
        // None of these is Versit text, so the other direction has to give nothing. Back may hold
        // text from the call before, which must be cleared.
        ExportVersitAs(Bad, "xml", Back);
        EXPECT_EQ(Back, "") << Bad;
    }
}

}  // namespace
}  // namespace corvane
