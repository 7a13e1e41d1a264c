/*
 * Checks the conversions between card or calendar values and the texts of EAS and SIF:
 * sensitivity, categories, contact and calendar dates, bodies and clean-up of finished XML. Tests
 * that read XML parse it with ParseText and pass the first child on. Date tests build a TTestZone
 * before converting, because local time enters the result. Compressed RTF comes from literal
 * bytes, from PackLZFu, or from CompressedRTFStream where a test needs to choose the raw size and
 * type itself.
 */
#include "versit/VersitConvertUnit.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/Base64.h"
#include "platform/DateTime.h"
#include "support/LZFuPacker.h"
#include "support/TestZone.h"

namespace corvane {
namespace {

using testing::CompressedRTFStream;
using testing::PackLZFu;
using testing::TTestZone;

// POSIX zone strings count hours west of UTC as positive: New York is UTC-5 with daylight time
// from the second Sunday of March to the first of November, Hawaii is UTC-10 all year.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kHawaii = "HST10";
// The type field is little-endian, so these values lie in the stream as the letters MELA (stored
// as is) and LZFu (packed).
constexpr uint32_t kMELA = 0x414C454D;
constexpr uint32_t kLZFu = 0x75465A4C;

// Takes ints so that values above 0x7F need no cast at the call, and appends byte by byte so that
// zeros are kept.
std::string ByteText(std::initializer_list<int> List) {
    std::string S;
    for (int B : List) S.push_back(static_cast<char>(B));
    return S;
}

// The returned object is a nameless holder; the document's own root element is Children[0]. The
// caller must keep the pointer while it uses any node below it.
std::unique_ptr<TXMLObject> ParseText(std::string_view Text) {
    auto Doc = std::make_unique<TXMLObject>();
    Doc->ParseXML(Text);
    return Doc;
}

// ---- Sensitivity ----

TEST(EASSensitivity, UpdateLowersRaisesOrKeepsTheClass) {
    struct Case {
        TVersitClass Before;
        const char* Text;
        TVersitClass After;
    };
    // The texts 0 and 1 lower any class to public. The texts 2 and 3 raise a public value, but
    // leave one that is already restricted as it was: private with "3" stays private.
    const Case Cases[] = {
        {vcPrivate, "1", vcPublic},
        {vcConfidential, "0", vcPublic},
        {vcPublic, "3", vcConfidential},
        {vcPublic, "2", vcPrivate},
        {vcPrivate, "3", vcPrivate},        // not raised to confidential
        {vcConfidential, "2", vcConfidential},
        {vcPublic, "", vcPublic},
        {vcPrivate, "x", vcPublic},         // unreadable is public
        {vcPublic, "7", vcPublic},          // a large number names no class
    };
    for (const auto& C : Cases) {
        // The update works in place, so each case starts from a fresh copy.
        TVersitClass Class_ = C.Before;
        UpdateEASSensitivity(C.Text, Class_);
        EXPECT_EQ(Class_, C.After) << C.Before << " + " << C.Text;
    }
}

// The flag selects the number scheme: confidential is 3 with false but 2 with true, while public
// is 0 in both.
TEST(EASSensitivity, TextInBothForms) {
    EXPECT_EQ(EASSensitivityText(vcPublic, false), "0");
    EXPECT_EQ(EASSensitivityText(vcPrivate, false), "2");
    EXPECT_EQ(EASSensitivityText(vcConfidential, false), "3");
    EXPECT_EQ(EASSensitivityText(vcPublic, true), "0");
    EXPECT_EQ(EASSensitivityText(vcConfidential, true), "2");
}

// ---- Categories ----

TEST(XMLCategories, ReadBothDialects) {
    // The elements carry a "Contacts:" prefix that the names asked for below lack, so the lookup
    // has to match without it.
    auto Doc = ParseText(
        "<c><Contacts:Categories><Contacts:Category>A</Contacts:Category><Contacts:Category>B</Contacts:Category>"
        "</Contacts:Categories><Empty></Empty><Sif>x, y,z</Sif></c>");
    const TXMLObject& Node = *Doc->Children[0];
    EXPECT_EQ(ReadXMLCategories(Node, "Categories", true), "A,B");
    EXPECT_EQ(ReadXMLCategories(Node, "Empty", true), "");
    EXPECT_EQ(ReadXMLCategories(Node, "Missing", true), "");
    // With false there are no item elements: the text comes back whole, its spaces included.
    EXPECT_EQ(ReadXMLCategories(Node, "Sif", false), "x, y,z");
}

TEST(XMLCategories, WriteSplitsTrimsAndDropsEmptyItems) {
    TXMLObject Root;
    Root.XMLTagName = "r";
    // The text splits into " A ", "", " B" with a tab, and "". Trimming leaves A and B, and the
    // two empty items write no element.
    WriteXMLCategories(Root, "Contacts:Categories", " A ,, B\t,", true);
    // An empty list still writes its element, without children.
    WriteXMLCategories(Root, "Contacts:Categories", "", true);
    WriteXMLCategories(Root, "Categories", "a, b", false);
    EXPECT_EQ(Root.XML(),
              "<r><Contacts:Categories><Category>A</Category><Category>B</Category></Contacts:Categories>"
              "<Contacts:Categories/><Categories>a, b</Categories></r>");
}

// ---- Contact dates ----

TEST(EASContactDates, MidnightOfTheSendersZoneKeepsItsDayEverywhere) {
    struct Sent {
        const char* Text;  // midnight of 11 May 1980 in the sender's zone
    };
    // These lie 2 hours before, 4 after, 10 before and exactly on midnight UTC of 11 May. For each
    // of them the nearest UTC midnight is the 11th, whatever zone the reader is in.
    const Sent Texts[] = {{"1980-05-10T22:00:00.000Z"},   // sender two hours east
                          {"1980-05-11T04:00:00.000Z"},   // New York in summer
                          {"1980-05-10T14:00:00.000Z"},   // Sydney
                          {"1980-05-11T00:00:00.000Z"}};
    for (const char* Zone : {testing::UTCZone, testing::CentralEurope, testing::Sydney, kNewYork, kHawaii}) {
        // Must stand before the conversions of this round, which depend on the local zone; a new
        // one is built for each zone.
        TTestZone Z(Zone);
        for (const auto& S : Texts)
            EXPECT_EQ(ReadEASContactDate(S.Text, true), EncodeDate(1980, 5, 11)) << Zone << " " << S.Text;
        // What this machine writes reads back as the same day.
        EXPECT_EQ(ReadEASContactDate(WriteEASContactDate(true, EncodeDate(1980, 5, 11)), true),
                  EncodeDate(1980, 5, 11))
            << Zone;
    }
}

TEST(EASContactDates, FormsOfBothDialects) {
    TTestZone Z(testing::CentralEurope);
    // Local midnight goes out as UTC. Summer time is two hours ahead, so the text shows 22:00 of
    // the day before.
    EXPECT_EQ(WriteEASContactDate(true, EncodeDate(1980, 5, 11)), "1980-05-10T22:00:00.000Z");
    // Zero stands for "no date" in both directions: it is written as empty text, and empty or
    // unreadable text reads as zero.
    EXPECT_EQ(WriteEASContactDate(true, 0), "");
    EXPECT_EQ(WriteEASContactDate(false, EncodeDate(1980, 5, 11)), "19800511");
    EXPECT_EQ(ReadEASContactDate("1980-05-11", false), EncodeDate(1980, 5, 11));
    EXPECT_EQ(ReadEASContactDate("19800511", false), EncodeDate(1980, 5, 11));
    EXPECT_EQ(ReadEASContactDate("", true), 0);
    EXPECT_EQ(ReadEASContactDate("not a date", true), 0);
}

// ---- Calendar dates ----

TEST(EASCalendarDates, MidnightUTCReadAsWallClockInEveryZone) {
    // The time must not be shifted to the local zone: in New York that would give 19:00 on 14
    // January, in Sydney 11:00 on the 15th, and neither equals the plain day.
    for (const char* Zone : {testing::UTCZone, testing::CentralEurope, testing::Sydney, kNewYork}) {
        TTestZone Z(Zone);
        EXPECT_EQ(ReadEASCalendarDate("2024-01-15T00:00:00.000Z", true, nullptr, false, true, nullptr),
                  EncodeDate(2024, 1, 15))
            << Zone;
    }
}

TEST(EASCalendarDates, WriterForms) {
    TTestZone Z(testing::CentralEurope);
    // A TDateTime counts days, so half a day added to the date is noon.
    const TDateTime Noon = EncodeDate(2024, 1, 15) + 0.5;
    // The fourth argument decides the shift. With true, noon in Central Europe becomes 11:00 UTC;
    // with false the wall clock is written unchanged, though still with a Z.
    EXPECT_EQ(WriteEASCalendarDate(true, tfUTC, nullptr, true, true, Noon), "2024-01-15T11:00:00.000Z");
    EXPECT_EQ(WriteEASCalendarDate(true, tfUTC, nullptr, false, true, Noon), "2024-01-15T12:00:00.000Z");
    // A negative value marks an all-day date, whose day is its absolute value.
    EXPECT_EQ(WriteEASCalendarDate(true, tfUTC, nullptr, false, true, -EncodeDate(2024, 1, 15)),
              "2024-01-15T00:00:00.000Z");  // an all-day value becomes its day
    EXPECT_EQ(WriteEASCalendarDate(true, tfUTC, nullptr, true, true, 0), "");
    // With the fifth argument false the compact form without dashes, colons and milliseconds is
    // written; an all-day value then shrinks to its eight digits.
    EXPECT_EQ(WriteEASCalendarDate(true, tfUTC, nullptr, true, false, Noon), "20240115T110000Z");
    EXPECT_EQ(WriteEASCalendarDate(false, tfUTC, nullptr, true, false, -EncodeDate(2024, 1, 15)), "20240115");
}

// ---- Bodies and compressed RTF ----

// Streams published with the compressed-RTF format.
const std::string kPublishedSimple =
    ByteText({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7,
           0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20,
           0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f,
           0xa0});
const std::string kPublishedOverlap =
    ByteText({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b, 0x51,
           0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0});

// The run of WXYZ comes out right only if a reference may read bytes it has itself just written,
// so the decoder has to copy one byte at a time.
TEST(CompressedRTF, PublishedStreamsDecode) {
    EXPECT_EQ(DecompressRTF(kPublishedSimple), "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
    // Its references copy from their own output.
    EXPECT_EQ(DecompressRTF(kPublishedOverlap), "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}");
}

TEST(CompressedRTF, ReferenceIntoTheDictionaryAndAcrossTheWindow) {
    // Control 0x01: one reference to "\par" at window position 0x0B6... found
    // by its place in the dictionary, length 4.
    const size_t Par = testing::LZFuDictionary.find("\\par");
    // Without this check a missing entry would be packed into a meaningless offset below.
    ASSERT_NE(Par, std::string::npos);
    // A reference is two bytes: twelve bits of window position, then four bits of length minus
    // two. Position 0x123 would give 0x12 and 0x32, and the final 2 means four characters.
    std::string Body = ByteText({0x01, static_cast<int>(Par >> 4), static_cast<int>(((Par & 0xF) << 4) | 2)});
    EXPECT_EQ(DecompressRTF(CompressedRTFStream(Body, 4, kLZFu)), "\\par");

    // Long, repetitive and random texts cross window blocks and survive.
    std::string Long = "{\\rtf1 ";
    // A fixed seed gives the same text on every run. The unsigned product wraps by definition, and
    // the higher bits are used because the low bits of such a generator repeat quickly.
    uint32_t Seed = 7;
    for (int I = 0; I < 9000; ++I) {
        Seed = Seed * 1103515245 + 12345;
        // The literal has eleven characters; its closing zero is left out.
        Long.push_back(static_cast<char>("ab\\par {}x "[(Seed >> 16) % 11]));
    }
    // The run is longer than the 4096 positions that twelve bits can address, so the window wraps
    // inside it.
    Long += std::string(5000, 'z') + "}";
    EXPECT_EQ(DecompressRTF(PackLZFu(Long)), Long);
}

TEST(CompressedRTF, HeadersThatLieGiveEmptyOrPartialResults) {
    const std::string Raw = "{\\rtf1 hello hello hello}";
    const std::string Good = PackLZFu(Raw);
    // Shows that the stream is sound before the cases below damage it.
    ASSERT_EQ(DecompressRTF(Good), Raw);

    EXPECT_EQ(DecompressRTF(Good.substr(0, Good.size() - 1)), "");  // size disagrees with the length
    EXPECT_EQ(DecompressRTF(Good + "x"), "");
    EXPECT_EQ(DecompressRTF(""), "");
    // Fifteen bytes are one short of the sixteen-byte header.
    EXPECT_EQ(DecompressRTF(Good.substr(0, 15)), "");
    EXPECT_EQ(DecompressRTF(CompressedRTFStream("data", 4, 0x12345678)), "");  // unknown type
    EXPECT_EQ(DecompressRTF(CompressedRTFStream("{\\rtf1 raw}", 11, kMELA)), "{\\rtf1 raw}");
    // The raw size promises far more than the three bytes present, and the result is limited to
    // those.
    EXPECT_EQ(DecompressRTF(CompressedRTFStream("abc", 0xFFFFFFFF, kMELA)), "abc");

    // A raw size of 4 GiB allocates nothing like it: the stream ends early
    // and what was decoded comes back.
    std::string Huge = Good;
    // Bytes 4 to 7 hold the raw size, lowest byte first.
    Huge[4] = Huge[5] = Huge[6] = Huge[7] = '\xFF';
    EXPECT_EQ(DecompressRTF(Huge).substr(0, Raw.size()), Raw);
    // A raw size shorter than the text cuts it.
    std::string Short = Good;
    Short[4] = 5;
    Short[5] = Short[6] = Short[7] = 0;
    EXPECT_EQ(DecompressRTF(Short), "{\\rtf");
    // A control byte with no tokens after it, and a reference cut in half.
    EXPECT_EQ(DecompressRTF(CompressedRTFStream(ByteText({0x00, 'a', 'b'}), 10, kLZFu)), "ab");
    // Control bits are taken from the lowest up: in 0x02 the first token is a literal, the second
    // a reference. That needs two bytes and finds one, so only the literal is returned.
    EXPECT_EQ(DecompressRTF(CompressedRTFStream(ByteText({0x02, 'a', 0x01}), 10, kLZFu)), "a");
    // A reference before the start of the output stops the decoder.
    EXPECT_EQ(DecompressRTF(CompressedRTFStream(ByteText({0x02, 'a', 0xFF, 0xF0}), 10, kLZFu)), "a");
}

TEST(EASBody, ReaderPicksTypeDataBodyOrCompressedRTF) {
    const std::string RTF = Base64Encode(PackLZFu("{\\rtf1 Hello\\par World}"));
    struct Case {
        std::string XML;
        std::string Expected;
    };
    // Type 3 means Base64 of compressed RTF, which is reduced to plain text with \par as a line
    // break; types 1 and 2 return Data as it stands, HTML tags included. Without Data, a Body that
    // holds text wins over CompressedRTF, and an empty one gives way to it.
    const Case Cases[] = {
        {"<b><Type>1</Type><Data>plain</Data></b>", "plain"},
        {"<b><Type>2</Type><Data>&lt;p&gt;</Data></b>", "<p>"},
        {"<b><Type>3</Type><Data>" + RTF + "</Data></b>", "Hello\r\nWorld"},
        {"<b><Body>text</Body><CompressedRTF>" + RTF + "</CompressedRTF></b>", "text"},
        {"<b><Body></Body><CompressedRTF>" + RTF + "</CompressedRTF></b>", "Hello\r\nWorld"},
        {"<b><CompressedRTF>!!not base64!!</CompressedRTF></b>", ""},
        {"<b/>", ""},
    };
    for (const auto& C : Cases) {
        auto Doc = ParseText(C.XML);
        EXPECT_EQ(ReadEASBody(*Doc->Children[0]), C.Expected) << C.XML;
    }
    // The escape \'e9 names one byte of the RTF's code page, which must come out as the two UTF-8
    // bytes of é.
    EXPECT_EQ(DecodeCompressedRTF(Base64Encode(CompressedRTFStream("{\\rtf1 A\\'e9}", 12, kMELA))), "A\xC3\xA9");
}

// ---- SIF clean-up ----

TEST(SIFCleanup, TextContentOnlyAndEscapesThatMatterStay) {
    TXMLObject Root;
    Root.XMLTagName = "contact";
    Root.AddChild("Note", "it's \"quoted\" & <b>\r\n");
    TXMLObject* Photo = Root.AddChild("Photo", "AAAA");
    // Both kinds of quote are in the value, so whichever one encloses the attribute, an unescaped
    // copy would end it early.
    Photo->AddAttribute("TYPE", "image/\"x'");
    const std::string Out = SIFCleanup(Root.XML());
    EXPECT_NE(Out.find("<Note>it's \"quoted\" &amp; &lt;b&gt;\r\n</Note>"), std::string::npos) << Out;
    // The attribute keeps its entities, so the text still parses to the value.
    TXMLObject Back;
    Back.ParseXML(Out);
    ASSERT_TRUE(Back.Complete()) << Out;
    ASSERT_FALSE(Back.Children.empty());
    EXPECT_EQ(Back.Children[0]->Child("Photo")->Attribute("TYPE"), "image/\"x'");
    // Inside CDATA the six characters of &quot; are literal text, so only the one outside may turn
    // into a quote.
    EXPECT_EQ(SIFCleanup("<a><![CDATA[&quot;]]>&quot;</a>"), "<a><![CDATA[&quot;]]>\"</a>");
}

}  // namespace
}  // namespace corvane
