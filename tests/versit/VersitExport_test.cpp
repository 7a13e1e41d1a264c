#include "versit/VersitExport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/Base64.h"
#include "lib/XMLUnit.h"
#include "platform/CodePage.h"
#include "support/TestZone.h"

namespace corvane {
namespace {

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

std::unique_ptr<TXMLObject> ParseExported(const std::string& XML) {
    auto Root = std::make_unique<TXMLObject>();
    Root->ParseXML(XML);
    EXPECT_TRUE(Root->Complete()) << XML;
    return Root;
}

TEST(ExportVersitAs, XMLFormOfACalendar) {
    testing::TTestZone Zone("CET-1CEST,M3.5.0,M10.5.0/3");
    std::string XML;
    ExportVersitAs(ExportEvent, "XML", XML);
    auto Root = ParseExported(XML);
    EXPECT_EQ(Root->XPath("VCALENDAR/VERSION"), "2.0");
    EXPECT_EQ(Root->XPath("VCALENDAR/METHOD"), "REQUEST");
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/SUMMARY"), "Talk");
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/DTSTART@X-UNIXTIME"), "1704164645");
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/DTEND@X-UNIXTIME"), "1704168245");
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/ATTENDEE@CN"), "A & B");
    EXPECT_EQ(Root->XPath("VCALENDAR/VEVENT/ATTENDEE@ROLE"), "REQ-PARTICIPANT");
    EXPECT_NE(XML.find("\r\n  <VEVENT>"), std::string::npos) << XML;
}

TEST(ExportVersitAs, FilterLeavesOutWholeNamesInAnyCase) {
    struct Case {
        const char* Format;
        bool Attach, XAttach, Summary;
    };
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
        EXPECT_FALSE(Root->XPath("VCALENDAR/VEVENT/DTSTART").empty()) << C.Start;
    }
}

TEST(ExportVersitAs, XMLFormReadsBackAsTheCalendar) {
    testing::TTestZone Zone("UTC0");
    std::string XML, Back;
    ExportVersitAs(ExportEvent, "xml", XML);
    ExportVersitAs(XML, "", Back);
    EXPECT_EQ(Back.substr(0, 17), "BEGIN:VCALENDAR\r\n") << Back;
    for (const char* Line : {"VERSION:2.0\r\n", "PRODID:-//Test//EN\r\n", "METHOD:REQUEST\r\n", "BEGIN:VEVENT\r\n",
                             "SUMMARY:Talk\r\n", "DTSTART;X-UNIXTIME=1704164645:20240102T030405Z\r\n",
                             "X-ATTACH:keep\r\n", "END:VEVENT\r\n", "END:VCALENDAR\r\n"})
        EXPECT_NE(Back.find(Line), std::string::npos) << Line << "\n" << Back;
    EXPECT_NE(Back.find("ATTENDEE;ROLE=REQ-PARTICIPANT;CN=A & B:mailto:a@x.test\r\n"), std::string::npos) << Back;
}

TEST(ExportVersitAs, Base64ValuesAreWrittenInLinesOf72) {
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

TEST(ExportVersitAs, FormatNames) {
    const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nNOTE:hello\r\nEND:VCARD\r\n";
    std::string Out;
    ExportVersitAs(Card, "EAS=8", Out);
    EXPECT_NE(Out.find("AirSyncBase:Body"), std::string::npos) << Out;
    EXPECT_NE(Out.find("Lee"), std::string::npos) << Out;
    ExportVersitAs(Card, "sif", Out);
    EXPECT_NE(Out.find("<FileAs>"), std::string::npos) << Out;
    for (const char* Other : {"ical", "xmlx", "x", "=8"}) {
        ExportVersitAs(Card, Other, Out);
        EXPECT_EQ(Out, "") << Other;
    }
    ExportVersitAs(ExportEvent, "eas", Out);
    EXPECT_NE(Out.find("<Cal:Subject>Talk</Cal:Subject>"), std::string::npos) << Out;
}

TEST(ExportVersitAs, XMLIsUTF8WhateverBytesTheTextHolds) {
    const struct {
        const char* Format;
        std::string Text;
        const char* Kept;  // a path that must be present, or empty
    } Cases[] = {
        {"xml", "BEGIN:VCA\xd8" "D\r\nFN:A\r\nEND:VCA\xd8" "D\r\n", ""},
        {"xml", "BEGIN:VCARD\r\nF\xe9N:x\r\nFN;X-\xe9=1;X-A=\xe9:b\xe9\r\nEND:VCARD\r\n", "VCARD/FN@X-A"},
        {"eas", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:b\xe9\r\nN:b\xe9;\xe9\r\nEND:VCARD\r\n", ""},
        {"sif", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:b\xe9\r\nN:b\xe9;\xe9\r\nEND:VCARD\r\n", ""},
    };
    for (const auto& C : Cases) {
        std::string XML;
        ExportVersitAs(C.Text, C.Format, XML);
        EXPECT_TRUE(IsValidUtf8(XML)) << C.Format << "\n" << XML;
        auto Root = ParseExported(XML);
        if (*C.Kept) {
            EXPECT_FALSE(Root->XPath(C.Kept).empty()) << XML;
        }
    }
}

TEST(ExportVersitAs, DeepNestingIsCutInBothDirections) {
    std::string Deep, Tail;
    for (int i = 0; i < 3000; ++i) {
        Deep += "BEGIN:X" + std::to_string(i) + "\r\nA:" + std::to_string(i) + "\r\n";
        Tail = "END:X" + std::to_string(i) + "\r\n" + Tail;
    }
    std::string XML;
    ExportVersitAs(Deep + Tail, "xml", XML);
    auto Root = ParseExported(XML);
    EXPECT_NE(XML.find("<X1>"), std::string::npos);
    EXPECT_NE(XML.find("<X" + std::to_string(MaxVersitXMLDepth - 1) + ">"), std::string::npos);
    EXPECT_EQ(XML.find("<X" + std::to_string(MaxVersitXMLDepth) + ">"), std::string::npos);

    std::string DeepXML;
    for (int i = 0; i < 20000; ++i) DeepXML += "<E><V>1</V>";
    std::string Back;
    ExportVersitAs(DeepXML, "", Back);
    EXPECT_EQ(Back.substr(0, 9), "BEGIN:E\r\n");
    size_t Begins = 0;
    for (size_t P = Back.find("BEGIN:"); P != std::string::npos; P = Back.find("BEGIN:", P + 1)) ++Begins;
    EXPECT_LE(Begins, static_cast<size_t>(MaxVersitXMLDepth));
    for (const char* Bad : {"", "not xml", "<", "<A></B>", "<A><B x='1'>"}) {
        // A broken document gives what can be read of it, always as whole
        // objects, or nothing.
        ExportVersitAs(Bad, "", Back);
        if (!Back.empty()) {
            ASSERT_EQ(Back.substr(0, 6), "BEGIN:") << Bad;
            const std::string Type = Back.substr(6, Back.find("\r\n") - 6);
            EXPECT_TRUE(Back.ends_with("\r\nEND:" + Type + "\r\n")) << Bad << "\n" << Back;
        }
        ExportVersitAs(Bad, "xml", Back);
        EXPECT_EQ(Back, "") << Bad;
    }
}

}  // namespace
}  // namespace corvane
