/*
 * Checks the conversion between TvTimeZone and the Base64 text of a 172-byte time zone blob, in
 * both directions. MakeBlob builds input field by field, and BlobOf with Word takes output apart
 * by byte offset, so the layout is checked apart from the converters. Blob biases are minutes
 * added to local time to reach UTC, while TvTimeZone offsets are fractions of a day, positive to
 * the east, so the sign turns over between them. Tests that depend on the machine's zone set a
 * TTestZone first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "lib/Base64.h"
#include "platform/SysUtils.h"
#include "platform/TimeZone.h"
#include "support/ChildProcess.h"
#include "support/TestZone.h"
#include "versit/VersitConvertUnit.h"

namespace corvane {
namespace {

using testing::TTestZone;

std::string BlobOf(const TvTimeZone& Zone) {
    std::string Text;
    VersitTimeZoneToEAS(Zone, Text);
    return Base64Decode(Text);
}

// Reads a little-endian 16-bit field; At + 1 must lie inside the string. The casts to unsigned
// char stop bytes above 127 from being sign-extended: E8 07 gives 0x07E8, which is 2024.
uint16_t Word(const std::string& B, size_t At) {
    return static_cast<uint16_t>(static_cast<unsigned char>(B[At]) | static_cast<unsigned char>(B[At + 1]) << 8);
}

// A blob from its fields: Bias, the two names, dates and biases.
std::string MakeBlob(int32_t Bias, const std::u16string& StdName, const uint16_t (&StdDate)[8], int32_t StdBias,
                     const std::u16string& DlName, const uint16_t (&DlDate)[8], int32_t DlBias) {
    // The layout is Bias at 0, standard name at 4, date at 68 and bias at 84, then the daylight
    // name at 88, date at 152 and bias at 168. Names take 32 UTF-16 units padded with zeros, and a
    // date is eight words: year, month, weekday, day, hour, minute, second, millisecond.
    std::string B(172, '\0');
    auto Put16 = [&](size_t At, uint16_t V) {
        B[At] = static_cast<char>(V & 0xFF);
        B[At + 1] = static_cast<char>(V >> 8);
    };
    // Biases are often negative, so the value is made unsigned before it is split: -60 is stored
    // as C4 FF FF FF.
    auto Put32 = [&](size_t At, int32_t V) {
        Put16(At, static_cast<uint16_t>(static_cast<uint32_t>(V) & 0xFFFF));
        Put16(At + 2, static_cast<uint16_t>(static_cast<uint32_t>(V) >> 16));
    };
    Put32(0, Bias);
    for (size_t i = 0; i < StdName.size() && i < 32; ++i) Put16(4 + 2 * i, StdName[i]);
    for (size_t i = 0; i < 8; ++i) Put16(68 + 2 * i, StdDate[i]);
    Put32(84, StdBias);
    for (size_t i = 0; i < DlName.size() && i < 32; ++i) Put16(88 + 2 * i, DlName[i]);
    for (size_t i = 0; i < 8; ++i) Put16(152 + 2 * i, DlDate[i]);
    Put32(168, DlBias);
    return Base64Encode(B);
}

TEST(VersitTimeZoneBlob, EmptyTextIsTheMachineZone) {
    TTestZone Local(testing::CentralEurope);
    TvTimeZone Z;
    // The empty text carries no zone, so the values below come from the zone set above.
    EASTimeZoneToVersit("", Z);
    EXPECT_TRUE(Z.Daylight.Active);
    EXPECT_NEAR(Z.Standard.TZOffsetTo, 1.0 / 24, 1e-9);
    EXPECT_NEAR(Z.Daylight.TZOffsetTo, 2.0 / 24, 1e-9);
    EXPECT_EQ(Z.Standard.TZName, "CET");
    EXPECT_EQ(Z.Daylight.Recurrence.Month, 3);
    EXPECT_EQ(Z.Daylight.Recurrence.Week, 5);
    EXPECT_EQ(Z.Standard.Recurrence.Month, 10);
}

TEST(VersitTimeZoneBlob, ZoneWithoutDaylight) {
    // A date of zeros has month 0, which means that the zone has no change.
    const uint16_t None[8] = {};
    TvTimeZone Z;
    EASTimeZoneToVersit(MakeBlob(-330, u"India", None, 0, u"", None, 0), Z);
    EXPECT_EQ(Z.TZID, "TZID");
    EXPECT_FALSE(Z.Daylight.Active);
    EXPECT_EQ(Z.Standard.Recurrence.Type_, rtNone);
    // The bias of -330 minutes becomes +5.5 hours. With no change to make, the offsets before and
    // after are equal.
    EXPECT_NEAR(Z.Standard.TZOffsetTo, 5.5 / 24, 1e-9);
    EXPECT_NEAR(Z.Standard.TZOffsetFrom, 5.5 / 24, 1e-9);
    EXPECT_EQ(Z.Standard.TZName, "India");
    const std::string B = BlobOf(Z);
    EXPECT_EQ(Base64Encode(B), MakeBlob(-330, u"India", None, 0, u"", None, 0));
}

TEST(VersitTimeZoneBlob, YearlyRulesReadAndWrittenBack) {
    // Year 0 marks a yearly rule: month 10, weekday 0 for Sunday, day 5 for the last one, hour 3.
    const uint16_t Std[8] = {0, 10, 0, 5, 3, 0, 0, 0};
    const uint16_t Dl[8] = {0, 3, 0, 5, 2, 0, 0, 0};
    const std::string Text = MakeBlob(-60, u"W. Europe Standard Time", Std, 0, u"W. Europe Daylight Time", Dl, -60);
    TvTimeZone Z;
    EASTimeZoneToVersit(Text, Z);
    EXPECT_EQ(Z.Daylight.Recurrence.Type_, rtYearDaily);
    EXPECT_EQ(Z.Daylight.Recurrence.Month, 3);
    EXPECT_EQ(Z.Daylight.Recurrence.Week, 5);
    // The blob numbers Sunday 0, while Day is a mask, so Sunday becomes bit 0, value 1.
    EXPECT_EQ(Z.Daylight.Recurrence.Day, 1);
    EXPECT_EQ(Z.Daylight.Recurrence.YearRepeat, 1);
    // The rule has no year, so the start is placed in 1970, where the last Sunday of March is the
    // 29th.
    EXPECT_NEAR(Z.Daylight.DTStart, EncodeDate(1970, 3, 29) + 2.0 / 24, 1e-9);
    // Standard time begins from the daylight offset: -60 and the daylight bias of -60 make -120
    // minutes, or +2 hours.
    EXPECT_NEAR(Z.Standard.TZOffsetFrom, 2.0 / 24, 1e-9);
    EXPECT_NEAR(Z.Daylight.TZOffsetFrom, 1.0 / 24, 1e-9);
    EXPECT_NEAR(GetVersitTimeZoneBias(Z, true, EncodeDate(2024, 7, 1)), 2.0 / 24, 1e-9);
    std::string Back;
    VersitTimeZoneToEAS(Z, Back);
    EXPECT_EQ(Back, Text);

    // A daylight rule without a month of its own takes the month six
    // months after the standard one.
    Z.Daylight.Recurrence.Month = 0;
    Z.Daylight.Recurrence.Week = 0;
    Z.Standard.Recurrence.Month = 6;
    Z.Standard.Recurrence.Week = 2;
    const std::string B = BlobOf(Z);
    // Month 6 plus six gives 12. The missing week is taken from the standard rule as 2.
    EXPECT_EQ(Word(B, 152 + 2), 12);
    EXPECT_EQ(Word(B, 152 + 6), 2);
}

// A part without a rule is a date, and is written as one: with wYear 0 its
// month and day would read as the wDay-th weekday of the month.
TEST(VersitTimeZoneBlob, PartWithoutRuleKeepsItsDate) {
    TvTimeZone Z;
    Z.Standard.Active = Z.Daylight.Active = true;
    Z.Standard.TZOffsetTo = 1.0 / 24;
    Z.Daylight.TZOffsetTo = 2.0 / 24;
    Z.Standard.DTStart = EncodeDate(2024, 10, 27) + 3.0 / 24;
    Z.Daylight.DTStart = EncodeDate(2024, 3, 31) + 2.0 / 24;
    const std::string B = BlobOf(Z);
    // In the standard date at 68, the year is at 68, the month at 70, the day at 74 and the hour
    // at 76. The nonzero year is what makes the reader return a date without a rule.
    EXPECT_EQ(Word(B, 68), 2024);
    EXPECT_EQ(Word(B, 70), 10);
    EXPECT_EQ(Word(B, 74), 27);
    EXPECT_EQ(Word(B, 76), 3);
    EXPECT_EQ(Word(B, 152), 2024);
    TvTimeZone R;
    EASTimeZoneToVersit(Base64Encode(B), R);
    EXPECT_EQ(R.Standard.Recurrence.Type_, rtNone);
    EXPECT_NEAR(R.Standard.DTStart, Z.Standard.DTStart, 1e-9);
    EXPECT_NEAR(R.Daylight.DTStart, Z.Daylight.DTStart, 1e-9);
}

TEST(VersitTimeZoneBlob, NamesThroughUTF16) {
    TvTimeZone Z;
    Z.Standard.Active = true;
    // The last character takes four bytes in UTF-8 and a surrogate pair in UTF-16, and the whole
    // name still fits the 32 units.
    Z.Standard.TZName = "Mitteleurop\xC3\xA4ische Zeit \xF0\x9F\x95\x90";
    TvTimeZone R;
    std::string Text;
    VersitTimeZoneToEAS(Z, Text);
    EASTimeZoneToVersit(Text, R);
    EXPECT_EQ(R.Standard.TZName, Z.Standard.TZName);
    // Too long: cut to the field, never inside a surrogate pair.
    Z.Standard.TZName = std::string(31, 'x') + "\xF0\x9F\x95\x90";
    // 31 units plus a pair make 33. One unit is left for the pair, so the whole character is
    // dropped.
    VersitTimeZoneToEAS(Z, Text);
    EASTimeZoneToVersit(Text, R);
    EXPECT_EQ(R.Standard.TZName, std::string(31, 'x'));
    // A lone surrogate reads as a replacement character.
    const uint16_t None[8] = {};
    // The literal is split before the b, which would otherwise be read as another digit of the hex
    // escape.
    EASTimeZoneToVersit(MakeBlob(0, u"a\xD800" "b", None, 0, u"", None, 0), R);
    EXPECT_EQ(R.Standard.TZName, "a\xEF\xBF\xBD" "b");
}

// Any length of Base64, any bytes: read, written and read again, the blob
// is a fixed point.
TEST(VersitTimeZoneBlob, AnyBytesReachAFixedPoint) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    uint32_t Seed = 12345;
    for (size_t Len : {0u, 1u, 3u, 100u, 171u, 172u, 173u, 500u, 1000u}) {
        for (int Round = 0; Round < 20; ++Round) {
            std::string Bytes(Len, '\0');
            for (auto& c : Bytes) {
                Seed = Seed * 1103515245u + 12345u;
                // Takes higher bits of the generator, since its low bits repeat after short
                // periods.
                c = static_cast<char>(Seed >> 16);
            }
            TvTimeZone Z;
            // With no bytes the text would be empty and mean the machine's zone; the "=" keeps it
            // an unreadable blob instead.
            EASTimeZoneToVersit(Base64Encode(Bytes) + (Len ? "" : "="), Z);
            std::string First, Second;
            VersitTimeZoneToEAS(Z, First);
            EXPECT_EQ(Base64Decode(First).size(), 172u);
            TvTimeZone Again;
            EASTimeZoneToVersit(First, Again);
            VersitTimeZoneToEAS(Again, Second);
            TvTimeZone Third;
            std::string ThirdText;
            EASTimeZoneToVersit(Second, Third);
            VersitTimeZoneToEAS(Third, ThirdText);
            // The first write may still tidy arbitrary input, so the comparison is between the
            // second and third.
            EXPECT_EQ(ThirdText, Second) << Len;
        }
    }
}

// The blob a script builds from the zone data, field by field: our writer
// gives the same bytes for the machine's zone, our reader the same offsets.
TEST(VersitTimeZoneBlob, ScriptBuiltBlobsAgree) {
    // Santiago's changes fall at 24:00, which the blob has no hour for.
    const char* Zones[] = {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata"};
    testing::TChildProcess Python;
    std::vector<std::string> Args = {CORVANE_TEST_DATA "/tzblob_peer.py"};
    // The script must answer in the order of these arguments, because the loop below reads its
    // output in step with Zones.
    for (const char* Z : Zones) Args.emplace_back(Z);
    ASSERT_TRUE(Python.Start("/usr/bin/python3", Args));
    for (const char* Name : Zones) {
        std::string Line = Python.ReadLine();
        ASSERT_EQ(Line.rfind("BLOB=", 0), 0u) << Line;
        const std::string Blob = Line.substr(5);
        std::string Rule;
        ASSERT_TRUE(ReadTimeZoneFileRule(std::string("/usr/share/zoneinfo/") + Name, Rule)) << Name;
        {
            // The zone lasts for this block only; the reader below works from the blob after it
            // has ended.
            TTestZone Local(Rule);
            TvTimeZone Machine;
            GetLocalVersitTimeZone(Machine);
            std::string Ours;
            VersitTimeZoneToEAS(Machine, Ours);
            EXPECT_EQ(Ours, Blob) << Name << " " << Rule;
        }
        TvTimeZone Read;
        EASTimeZoneToVersit(Blob, Read);
        int Checked = 0;
        // A line with a single dot ends a zone's samples and leaves the stream at the next BLOB
        // line. An empty line also stops the loop.
        for (Line = Python.ReadLine(); Line != "." && !Line.empty(); Line = Python.ReadLine()) {
            int Y = 0, M = 0, D = 0, Offset = 0;
            ASSERT_EQ(std::sscanf(Line.c_str(), "AT=%d %d %d %d", &Y, &M, &D, &Offset), 4) << Line;
            // Noon keeps the sample away from changes in the early hours.
            const TDateTime At = EncodeDate(Y, M, D) + 0.5;
            // Days times 1440 gives minutes, and rounding removes the floating-point remainder:
            // 5.5 / 24 becomes 330.
            EXPECT_EQ(std::lround(GetVersitTimeZoneBias(Read, true, At) * 1440), Offset) << Name << " " << Line;
            ++Checked;
        }
        // Without this count, output that broke off early would pass unnoticed.
        EXPECT_EQ(Checked, 360) << Name;
    }
}

}  // namespace
}  // namespace corvane
