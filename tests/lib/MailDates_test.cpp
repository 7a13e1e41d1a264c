/*
 * Tests the conversions between TDateTime values, RFC 822 date texts, UTC and packed file dates. A
 * TTestZone object sets the local zone from a rule, so the results do not depend on the machine.
 * The ZoneDates tests run once for each zone in the table, the others choose their own zone. A
 * TDateTime counts days, which is why minutes are divided by 1440 and a tolerance of 1e-9 stands
 * for less than a tenth of a millisecond.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/MailDates.h"
#include "support/TestZone.h"

using namespace corvane;
using corvane::testing::TTestZone;

namespace {

// Adding the time to the date is right only from day 0 on. Earlier dates have negative day
// numbers, so the 1800 cases below are compared as text instead.
TDateTime At(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0) {
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, 0);
}

// In this format "mm" is the month and "nn" the minute.
std::string Show(TDateTime d) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", d);
}

// One zone north and one south of the equator: their summers are opposite.
struct TZoneCase {
    const char* Name;
    const char* Rule;
    // Minutes to add to local time to get UTC, so zones east of Greenwich are negative: "+0100" is
    // -60.
    int32_t JanuaryBias, JulyBias;
    const char *JanuaryText, *JulyText;
};

class ZoneDates : public ::testing::TestWithParam<TZoneCase> {
protected:
    void SetUp() override { Zone = std::make_unique<TTestZone>(GetParam().Rule); }
    void TearDown() override { Zone.reset(); }
    std::unique_ptr<TTestZone> Zone;
};

// The last argument names the tests after their zone. GoogleTest accepts only letters, digits and
// underscores in such names.
INSTANTIATE_TEST_SUITE_P(NorthAndSouth, ZoneDates,
                         ::testing::Values(TZoneCase{"CentralEurope", corvane::testing::CentralEurope, -60, -120,
                                                     "+0100", "+0200"},
                                           TZoneCase{"Sydney", corvane::testing::Sydney, -660, -600, "+1100",
                                                     "+1000"}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace

TEST_P(ZoneDates, BiasIsTheOneValidAtTheDate) {
    const TZoneCase& z = GetParam();
    EXPECT_EQ(GetTimeZoneBiasMinutes(At(2024, 1, 15, 12)), z.JanuaryBias);
    EXPECT_EQ(GetTimeZoneBiasMinutes(At(2024, 7, 15, 12)), z.JulyBias);
    EXPECT_DOUBLE_EQ(GetTimeZoneBiasDays(At(2024, 7, 15, 12)), z.JulyBias / 1440.0);
    // State 2 means daylight saving is in force and 1 that it is not. The summer bias is the lower
    // one: Sydney has -660 in January against -600 in July, so January gives 2 there and 1 in
    // Central Europe.
    EXPECT_EQ(GetZoneStateAtDate(At(2024, 1, 15)), z.JanuaryBias < z.JulyBias ? 2 : 1);
    EXPECT_EQ(GetZoneStateAtDate(At(2024, 7, 15)), z.JanuaryBias < z.JulyBias ? 1 : 2);
}

TEST_P(ZoneDates, LocalAndUTCConvertByTheOffsetOfThatDateAndRoundTrip) {
    const TZoneCase& z = GetParam();
    // The dates lie far from any clock change. In the hour that is repeated in autumn a local time
    // names two instants, and the way back could not be exact.
    for (const TDateTime local : {At(2024, 1, 15, 12), At(2024, 7, 15, 12), At(2023, 12, 31, 23, 30)}) {
        TDateTime d = local;
        LocalToUTCTime(d);
        EXPECT_NEAR(d, local + GetTimeZoneBiasMinutes(local) / 1440.0, 1e-9) << Show(local);
        UTCToLocalTime(d);
        EXPECT_NEAR(d, local, 1e-9) << Show(local);
    }
    // Checked against the table's bias, because the loop above takes its expected value from the
    // library and would miss an error shared by both functions.
    TDateTime july = At(2024, 7, 15, 12);
    LocalToUTCTime(july);
    EXPECT_NEAR(july, At(2024, 7, 15, 12) + z.JulyBias / 1440.0, 1e-9);
    // Zero stands for "no date" and must not be shifted, or it would turn into a real time near
    // day 0.
    TDateTime zero = 0;
    LocalToUTCTime(zero);
    EXPECT_EQ(zero, 0);
    UTCToLocalTime(zero);
    EXPECT_EQ(zero, 0);
}

TEST_P(ZoneDates, ParsedDatesTurnLocalByTheOffsetOfTheParsedDate) {
    const TZoneCase& z = GetParam();
    // The text is in UTC and the last flag asks for local time, so the bias is subtracted: 10:00
    // becomes 11:00 in Central Europe in January and 12:00 in July.
    EXPECT_NEAR(ParseRFC822Date("Mon, 15 Jan 2024 10:00:00 +0000", true, true), At(2024, 1, 15, 10) - z.JanuaryBias / 1440.0,
                1e-9);
    EXPECT_NEAR(ParseRFC822Date("Mon, 15 Jul 2024 10:00:00 +0000", true, true), At(2024, 7, 15, 10) - z.JulyBias / 1440.0,
                1e-9);
}

TEST_P(ZoneDates, DatesPrintWithTheZoneOfTheirOwnDate) {
    const TZoneCase& z = GetParam();
    std::string s;
    DateTimeToRFC822(At(2024, 1, 15, 9, 7, 3), false, s);
    EXPECT_EQ(s, std::string("Mon, 15 Jan 2024 09:07:03 ") + z.JanuaryText);
    DateTimeToRFC822(At(2024, 7, 15, 9, 7, 3), false, s);
    EXPECT_EQ(s, std::string("Mon, 15 Jul 2024 09:07:03 ") + z.JulyText);
    // The flag leaves out the offset but does not convert the time.
    DateTimeToRFC822(At(2024, 7, 15, 9, 7, 3), true, s);
    EXPECT_EQ(s, "Mon, 15 Jul 2024 09:07:03");
    // Printed and read back, a date is the same instant.
    DateTimeToRFC822(At(2024, 7, 15, 9, 7, 3), false, s);
    EXPECT_NEAR(ParseRFC822Date(s, true, true), At(2024, 7, 15, 9, 7, 3), 1e-9);
}

TEST_P(ZoneDates, NowPrintsTheCurrentInstantWithItsZone) {
    std::string local, utc;
    NowRFC822Date(false, false, local);
    NowRFC822Date(false, true, utc);
    EXPECT_EQ(utc.substr(utc.size() - 4), " GMT");
    // Both name the same instant; the clock may move a little between the calls.
    EXPECT_NEAR(ParseRFC822Date(local, true, false), ParseRFC822Date(utc, true, false), 5.0 / 1440);
    EXPECT_NEAR(ParseRFC822Date(utc, true, false), NowUTC(), 5.0 / 1440);
    const std::string zone = local.substr(local.rfind(' ') + 1);
    EXPECT_EQ(zone, LocalZoneOffsetText());
    NowRFC822Date(true, true, utc);
    EXPECT_EQ(utc.find("GMT"), std::string::npos);
    // Day name, day, month, year and time are parted by four blanks; a zone would bring a fifth.
    EXPECT_EQ(std::count(utc.begin(), utc.end(), ' '), 4);
}

TEST(MailDates, ZoneTextsOfZonesWithoutDaylightSaving) {
    const struct {
        // POSIX zone rules count hours west of Greenwich as positive, the reverse of the mail
        // offset: "PST8" is "-0800" and "-5:30" is "+0530".
        const char* Rule;
        const char* Text;
    } cases[] = {{"UTC0", "-0000"}, {"<+0530>-5:30", "+0530"}, {"PST8", "-0800"}, {"<-0930>9:30", "-0930"},
                 {"<+1245>-12:45", "+1245"}};
    for (const auto& c : cases) {
        TTestZone zone(c.Rule);
        EXPECT_EQ(LocalZoneOffsetText(), c.Text) << c.Rule;
        EXPECT_EQ(GetZoneStateAtDate(At(2024, 7, 1)), 1) << c.Rule;
    }
    // The text follows the zone rather than keeping the first one seen.
    TTestZone first("<+0530>-5:30");
    EXPECT_EQ(LocalZoneOffsetText(), "+0530");
    // The first zone object still exists here; the one made last decides.
    TTestZone second("PST8");
    EXPECT_EQ(LocalZoneOffsetText(), "-0800");
}

TEST(MailDates, FormatRFC822Date) {
    TTestZone zone("UTC0");
    TSystemTime st;
    st.wYear = 2024;
    st.wMonth = 3;
    st.wDay = 5;
    // Days of the week count from Sunday as 0, so 2 is Tuesday.
    st.wDayOfWeek = 2;
    st.wHour = 9;
    st.wMinute = 7;
    st.wSecond = 3;
    std::string s;
    FormatRFC822Date(st, false, "+0100", s);
    EXPECT_EQ(s, "Tue, 05 Mar 2024 09:07:03 +0100");
    FormatRFC822Date(st, true, "+0100", s);
    EXPECT_EQ(s, "Tue, 05 Mar 2024 09:07:03");
    FormatRFC822Date(st, true, "", s);
    EXPECT_EQ(s, "Tue, 05 Mar 2024 09:07:03");
    // An empty zone text is replaced by the offset of the local zone, which is "-0000" for the
    // UTC0 set above.
    FormatRFC822Date(st, false, "", s);
    EXPECT_EQ(s, "Tue, 05 Mar 2024 09:07:03 -0000");
    // A weekday or month out of range gives an empty name while the blanks around it stay, hence
    // the two blanks before the year.
    st.wDayOfWeek = 9;
    st.wMonth = 0;
    FormatRFC822Date(st, false, "GMT", s);
    EXPECT_EQ(s, ", 05  2024 09:07:03 GMT");
}

TEST(MailDates, ParseRFC822Date) {
    TTestZone zone("UTC0");
    const struct {
        const char* Text;
        // Subtracts the offset in the text, so 09:07 -0530 becomes 14:37; without it the time
        // stays as written. Names such as EST and pdt count in either case, while CEST is not
        // known and is taken as offset zero.
        bool ToUTC;
        // Zero marks text that is refused. Some faults are tolerated instead: an unknown month
        // counts as January, second 60 becomes 59 and a missing time is midnight. Short years are
        // completed, 24 and 124 to 2024 and 99 to 1999.
        TDateTime Expected;
    } cases[] = {
        {"Tue, 05 Mar 2024 09:07:03 +0100", true, At(2024, 3, 5, 8, 7, 3)},
        {"Tue, 05 Mar 2024 09:07:03 +0100", false, At(2024, 3, 5, 9, 7, 3)},
        {"Tue, 05 Mar 2024 09:07:03 GMT", true, At(2024, 3, 5, 9, 7, 3)},
        {"05 Mar 2024 09:07:03 +0100", true, At(2024, 3, 5, 8, 7, 3)},
        {"Tue,  5 Mar 2024 09:07:03 +0100", true, At(2024, 3, 5, 8, 7, 3)},
        {"Tue,5 Mar 2024 09:07:03 +0100", true, At(2024, 3, 5, 8, 7, 3)},
        {"Tue, 05 Mar 2024\r\n\t09:07:03   +0100 (CET)", true, At(2024, 3, 5, 8, 7, 3)},
        {"Tue, 5 Mar 2024 09:07:03 -0530", true, At(2024, 3, 5, 14, 37, 3)},
        {"Tue, 5 Mar 2024 09:07:03 EST", true, At(2024, 3, 5, 14, 7, 3)},
        {"Tue, 5 Mar 2024 09:07:03 pdt", true, At(2024, 3, 5, 16, 7, 3)},
        {"Tue, 5 Mar 2024 09:07:03 CEST", true, At(2024, 3, 5, 9, 7, 3)},
        {"5 mar 2024 09:07", true, At(2024, 3, 5, 9, 7, 0)},
        {"5 Mar 2024", true, At(2024, 3, 5)},
        {"5 Xyz 2024 10:00:00", true, At(2024, 1, 5, 10)},
        {"5 Mar 24 10:00:00 +0000", true, At(2024, 3, 5, 10)},
        {"5 Mar 99 10:00:00 +0000", true, At(1999, 3, 5, 10)},
        {"5 Mar 124 10:00:00 +0000", true, At(2024, 3, 5, 10)},
        {"Sat, 31 Dec 2016 23:59:60 +0000", true, At(2016, 12, 31, 23, 59, 59)},
        {"1 Jan 2024 00:30:00 +0100", true, At(2023, 12, 31, 23, 30)},
        // No date.
        {"", true, 0},
        {"Tue, 00 Mar 2024 09:07:03 +0100", true, 0},
        {"Tue, 33 Mar 2024 09:07:03 +0100", true, 0},
        {"Fri, 30 Feb 2024 09:07:03 +0100", true, 0},
        {"Tue, 05 Mar 2024 25:00:00 +0100", true, 0},
        {"Tue, 05 Mar 2024 09:60:00 +0100", true, 0},
        {"Tue, 05 Mar 2024 09:07:61 +0100", true, 0},
        {"Tue, 05 Mar 2024 -1:07:03 +0100", true, 0},
        {"5 Mar 0 10:00:00", true, 0},
        {"5 Mar 10000 10:00:00", true, 0},
        {"Tue 05 Mar 2024 09:07:03", true, 0},
        {"garbage", true, 0},
        {",", true, 0},
    };
    for (const auto& c : cases) {
        const TDateTime d = ParseRFC822Date(c.Text, c.ToUTC, false);
        if (c.Expected == 0) EXPECT_EQ(d, 0) << c.Text;
        else EXPECT_NEAR(d, c.Expected, 1e-9) << c.Text << " gave " << Show(d);
    }
    // Before day 0 the time of day counts away from the day's start.
    EXPECT_EQ(Show(ParseRFC822Date("Wed, 01 Jan 1800 00:30:00 +0100", true, false)), "1799-12-31 23:30:00");
    EXPECT_EQ(Show(ParseRFC822Date("Wed, 01 Jan 1800 06:00:00 +0000", true, false)), "1800-01-01 06:00:00");
}

TEST(MailDates, RFC822DatesAsFileDates) {
    TTestZone zone("UTC0");
    // The packed form holds the year since 1980, month, day, hour, minute and half the seconds, so
    // 2024 is 44 and 3 seconds become 1.
    const int32_t expected = static_cast<int32_t>((44u << 25) | (3u << 21) | (5u << 16) | (9u << 11) | (7u << 5) | 1u);
    EXPECT_EQ(RFC822DateToFileDate("Tue, 05 Mar 2024 09:07:03 +0000", true, true), expected);
    // Seven bits for the year reach from 1980 to 2107; the years on either side give 0.
    EXPECT_EQ(RFC822DateToFileDate("Tue, 05 Mar 1979 09:07:03 +0000", true, true), 0);
    EXPECT_EQ(RFC822DateToFileDate("Tue, 05 Mar 2108 09:07:03 +0000", true, true), 0);
    EXPECT_EQ(RFC822DateToFileDate("nothing", true, true), 0);
    // The first date line counts, its name in any case and its value continued on the next line.
    // 10:07:03 +0100 is the same instant as the expected 09:07:03.
    EXPECT_EQ(GetHeaderDate("Received: x\r\ndate: Tue, 05 Mar 2024\r\n 10:07:03 +0100\r\nDate: Wed, 06 Mar 2024 "
                            "00:00:00 +0000\r\n\r\n"),
              expected);
    // The blank line ends the header, so a date line in the body is not found.
    EXPECT_EQ(GetHeaderDate("Subject: no date\r\n\r\nDate: Tue, 05 Mar 2024 09:07:03 +0000\r\n"), 0);
}

TEST(MailDates, MonthNames) {
    const struct {
        const char* Name;
        int32_t Month;
    } cases[] = {{"Jan", 1}, {"mar", 3}, {"DEC", 12}, {"March", -1}, {"", -1}, {"Ja", -1}};
    // The name must be exactly the three-letter form, in any case; anything else returns the
    // second argument.
    for (const auto& c : cases) EXPECT_EQ(MonthNameToNumber(c.Name, -1), c.Month) << c.Name;
}
