/*
 * Checks how dates, durations, UTC offsets, time zones and enumeration names turn into text and
 * back. Dates are day numbers with the time as a fraction: 0 means no date, and a negative number
 * marks an all-day date. The mode argument selects a plain date (0), a date with time (1), or a
 * duration or moment (2). Since UTC times are held as local time, tests whose results depend on
 * the machine's zone put a TTestZone in place before they convert anything.
 */
#include "versit/VersitValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/TestZone.h"

namespace corvane {
namespace {

using testing::TTestZone;

constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
// The sign in such a rule counts westward, the reverse of an ISO offset: EST5 is five hours behind
// UTC, and -5:30 here is five and a half hours ahead.
constexpr const char* kIndia = "<+0530>-5:30";
constexpr double kMinute = 1.0 / 1440;

TDateTime At(uint16_t Y, uint16_t M, uint16_t D, uint16_t H = 0, uint16_t N = 0, uint16_t S = 0) {
    return EncodeDate(Y, M, D) + EncodeTime(H, N, S, 0);
}

::testing::AssertionResult Near(TDateTime A, TDateTime B) {
    // The tolerance is a tenth of a second, expressed in days. It absorbs the rounding of
    // fractions such as 1/1440, while an error of one whole second still fails.
    if (std::fabs(A - B) < 1.0 / 86400 / 10) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << A << " vs " << B << " (" << (A - B) * 1440 << " minutes apart)";
}

// ---- Dates ----

TEST(VersitDates, DateModeReadsThePlainDate) {
    struct Case {
        const char* Text;
        TDateTime Expected;
    };
    // A missing year becomes 1904, a leap year, so --0229 keeps its day. The year 1604 also lands
    // on 1904, and 1850 on 1950. Text without a complete, valid date gives 0.
    const Case Cases[] = {
        {"20240115", At(2024, 1, 15)},
        {"2024-01-15", At(2024, 1, 15)},
        {"20240115T093000Z", At(2024, 1, 15)},  // time ignored
        {"16040412", At(1904, 4, 12)},          // placeholder years
        {"18500101", At(1950, 1, 1)},
        {"19000229", At(1900, 3, 1)},           // no 29 February in 1900
        {"--0412", At(1904, 4, 12)},            // no year
        {"--04-12", At(1904, 4, 12)},
        {"--0229", At(1904, 2, 29)},
        {"", 0},
        {"2024", 0},
        {"20241301", 0},
        {"garbage!", 0},
    };
    // Whole day numbers are exact, so no tolerance is needed. Mode 0 returns them positive, unlike
    // mode 1 for a date without a time.
    for (const auto& C : Cases) EXPECT_EQ(ParseVersitDateTime(C.Text, 0), C.Expected) << C.Text;
}

TEST(VersitDates, DateTimeModeUnderZones) {
    struct Zone {
        const char* Rule;
        // Winter means January and summer July, whatever the hemisphere; that is why Sydney's
        // first number is the larger one.
        int32_t WinterMinutes, SummerMinutes;  // local minus UTC
    };
    const Zone Zones[] = {
        {testing::CentralEurope, 60, 120},
        {kNewYork, -300, -240},
        {testing::Sydney, 660, 600},
        {kIndia, 330, 330},
    };
    for (const auto& Z : Zones) {
        TTestZone Local(Z.Rule);
        // The format starts as something other than the expected answer, so the check below proves
        // that the call set it.
        TvTimeFormat TF = tfTZ;
        // For 09:30Z in January this expects 10:30 under the first rule, 04:30 in New York, 20:30
        // in Sydney and 15:00 in India.
        EXPECT_TRUE(Near(ParseVersitDateTime("20240115T093000Z", 1, &TF),
                         At(2024, 1, 15, 9, 30) + Z.WinterMinutes * kMinute))
            << Z.Rule;
        EXPECT_EQ(TF, tfUTC);
        EXPECT_TRUE(Near(ParseVersitDateTime("2024-07-15T09:30:00Z", 1), At(2024, 7, 15, 9, 30) + Z.SummerMinutes * kMinute))
            << Z.Rule;
        // Floating and all-day values do not move with the zone.
        EXPECT_TRUE(Near(ParseVersitDateTime("20240115T093000", 1, &TF), At(2024, 1, 15, 9, 30)));
        EXPECT_EQ(TF, tfFloating);
        TF = tfUTC;
        // A date without a time comes back negated, which tells an all-day value from midnight of
        // the same day.
        EXPECT_EQ(ParseVersitDateTime("20240115", 1, &TF), -At(2024, 1, 15));
        EXPECT_EQ(TF, tfFloating);
        // A UTC time written back is the text it came from.
        for (const char* Text : {"20240115T093000Z", "20240715T000000Z", "20241231T235959Z", "19700101T000000Z"})
            EXPECT_EQ(FormatVersitDateTime(1, tfUTC, nullptr, ParseVersitDateTime(Text, 1)), Text) << Z.Rule;
    }
}

TEST(VersitDates, BrokenTimeKeepsTheDateAndBrokenDateIsZero) {
    // Hour 25 and minute 61 make the time unusable. The result is the positive day number, a timed
    // value at midnight and not an all-day one.
    EXPECT_EQ(ParseVersitDateTime("20240115T256100", 1), At(2024, 1, 15));
    EXPECT_EQ(ParseVersitDateTime("20240115Tx", 1), At(2024, 1, 15));
    // Day 45 spoils the whole value, although the time after it is valid.
    EXPECT_EQ(ParseVersitDateTime("20240145T093000", 1), 0);
    EXPECT_EQ(ParseVersitDateTime("xyz", 1), 0);
    EXPECT_EQ(ParseVersitDateTime("", 1), 0);
    EXPECT_EQ(ParseVersitDateTime("--0412", 1), -At(1904, 4, 12));
}

TEST(VersitDates, WritingAddsTheItemWithItsValueType) {
    TTestZone Local(testing::CentralEurope);
    struct Case {
        int32_t Mode;
        TDateTime Value;
        const char* Text;
        // The expected VALUE parameter, empty for the plain date of mode 0 and for UTC times in
        // mode 1.
        const char* ValueType;
    };
    // Mode 2 chooses its form by size. Up to about ten years of days it writes a duration, so
    // -3650.5 is still -P3650DT12H; beyond that it writes a moment. The number -3651 is 29
    // December 1909, whose local midnight is 23:00Z on the 28th. Remainders that round to zero
    // seconds lose their sign and give PT0M.
    const Case Cases[] = {
        {0, At(2024, 1, 15, 9, 30), "20240115", ""},
        {1, -At(2024, 1, 15), "20240115", "DATE"},
        {1, At(2024, 1, 15, 10, 30), "20240115T093000Z", ""},
        {2, -15 * kMinute, "-PT15M", "DURATION"},
        {2, 1.5, "P1DT12H", "DURATION"},
        {2, 0, "PT0M", "DURATION"},
        {2, -1e-12, "PT0M", "DURATION"},  // what remains of a difference of times
        {2, -0.4 / 86400, "PT0M", "DURATION"},
        {2, 2 + 1.0 / 24 + 2 * kMinute + 3.0 / 86400, "P2DT1H2M3S", "DURATION"},
        {2, At(2024, 1, 15, 10, 30), "20240115T093000Z", "DATE-TIME"},
        {2, -3650.5, "-P3650DT12H", "DURATION"},
        {2, -3651, "19091228T230000Z", "DATE-TIME"},  // an all-day trigger: its local midnight
        {2, -At(2024, 7, 15), "20240714T220000Z", "DATE-TIME"},
    };
    for (const auto& C : Cases) {
        // A new parser and a null Item for each case make sure that the item checked was added by
        // this very call.
        TVersitParser P;
        PVersitItem Item = nullptr;
        EXPECT_EQ(FormatVersitDateTime(C.Mode, tfUTC, nullptr, C.Value, "X", &P, &Item), C.Text);
        ASSERT_NE(Item, nullptr) << C.Text;
        EXPECT_EQ(Item->Value, C.Text);
        EXPECT_EQ(GetAttributeValue(*Item, "VALUE"), C.ValueType) << C.Text;
    }
    // A zero date writes nothing and adds nothing.
    TVersitParser P;
    PVersitItem Item = nullptr;
    // In mode 1 zero means that no date is set, whereas in mode 2 it is a real duration and gives
    // PT0M.
    EXPECT_EQ(FormatVersitDateTime(1, tfUTC, nullptr, 0, "DTSTART", &P, &Item), "");
    EXPECT_EQ(Item, nullptr);
    EXPECT_TRUE(P.Data.Items.empty());
    // The pattern replaces the UTC form.
    EXPECT_EQ(FormatVersitDateTime(1, tfUTC, nullptr, At(2024, 1, 15, 10, 30), {}, nullptr, nullptr, "yyyy-mm-dd"),
              "2024-01-15");
}

TEST(VersitDates, Durations) {
    struct Case {
        const char* Text;
        TDateTime Value;
    };
    // The sign covers the whole duration, and weeks and days add up: P1W2D is 7 + 2 = 9. A seconds
    // field of 65537 wraps at 65536 and leaves 1. A bare P or minus sign counts as zero.
    const Case Cases[] = {
        {"-PT15M", -15 * kMinute},
        {"+PT15M", 15 * kMinute},
        {"P1W", 7},
        {"P1W2D", 9},
        {"P1DT12H", 1.5},
        {"PT90S", 1.5 * kMinute},
        {"-P1DT2H3M4S", -(1 + 2.0 / 24 + 3 * kMinute + 4.0 / 86400)},
        {"PT65537S", 1.0 / 86400},  // 16-bit fields wrap
        {"P", 0},
        {"-", 0},
    };
    for (const auto& C : Cases) EXPECT_TRUE(Near(ParseVersitDateTime(C.Text, 2), C.Value)) << C.Text;
    // Anything else is an absolute moment.
    TTestZone Local(testing::UTCZone);
    // With the machine on UTC, the moment keeps the digits of its text.
    EXPECT_TRUE(Near(ParseVersitDateTime("20240115T093000Z", 2), At(2024, 1, 15, 9, 30)));
}

TEST(VersitDates, DayNumberConventions) {
    EXPECT_FALSE(IsDateSet(0));
    // Only zero means unset; a negative number is an all-day date and so counts as set.
    EXPECT_TRUE(IsDateSet(-1));
    EXPECT_TRUE(IsAllDayNumber(-45000));
    EXPECT_FALSE(IsAllDayNumber(-0.5));  // whole part 0
    EXPECT_FALSE(IsAllDayNumber(45000.5));
    EXPECT_TRUE(IsTimedDayNumber(0));
    EXPECT_FALSE(IsTimedDayNumber(-1));
    // The limit applies to both signs and includes 3650 itself.
    EXPECT_TRUE(IsWithinTenYears(-3650));
    EXPECT_FALSE(IsWithinTenYears(3650.01));
}

// ---- UTC offsets ----

TEST(VersitOffsets, ReadByPositionAndWrittenToTheMinute) {
    struct Case {
        const char* Text;
        // A fraction of a day, positive east of UTC.
        double Offset;
    };
    // Digits are taken in pairs as hours, minutes and seconds: +013015 is 90 minutes and 15
    // seconds, or 90.25 minutes. A missing sign means east, and two digits give hours alone.
    // Minute 60 or second 99 is out of range and makes the whole offset 0.
    const Case Reads[] = {
        {"-0530", -5.5 / 24}, {"+0100", 1.0 / 24},  {"+053000", 5.5 / 24}, {" -0500 ", -5.0 / 24},
        {"+05:30", 5.5 / 24}, {"0200", 2.0 / 24},   {"+0000", 0},          {"+013015", (90 + 0.25) * kMinute},
        {"", 0},              {"abc", 0},           {"+5", 0},             {"+0560", 0},
        {"+053099", 0},
        // Seconds count also when the minutes are zero; trailing text or an
        // odd number of digits makes no offset.
        {"+010030", (60 + 0.5) * kMinute}, {"-000045", -45.0 / 86400}, {"+01:00:30", (60 + 0.5) * kMinute},
        {"+01", 1.0 / 24}, {"+0100xyz", 0}, {"+0100 1", 0}, {"+01003", 0}, {"+0100300", 0},
        {"+-0100", 0}, {"+", 0},
    };
    for (const auto& C : Reads) EXPECT_TRUE(Near(ParseUTCOffset(C.Text), C.Offset)) << C.Text;
    // Offsets round to the nearest minute, so 40 seconds west gives -0001 and 19 seconds gives
    // none. Hours have two digits, so larger values stop at 9959: 99:59:59 does not round up to
    // 100 hours, and -200 hours is cut to -9959.
    const Case Writes[] = {
        {"-0530", -5.5 / 24}, {"+0000", 0}, {"+1400", 14.0 / 24}, {"+0545", 5.75 / 24}, {"-0001", -40.0 / 86400},
        {"+9959", (99 * 60 + 59) * kMinute + 59.0 / 86400}, {"-9959", -200.0 / 24},
        // Under half a minute west rounds to no offset, which is never "-0000".
        {"+0000", -19.0 / 86400},
    };
    for (const auto& C : Writes) EXPECT_EQ(FormatUTCOffset(C.Offset), C.Text);
}

// ---- Time zones ----

TvTimeZone YearlyZone(int32_t DaylightMonth, int32_t StandardMonth, int32_t Week, double StandardOffset,
                      double DaylightOffset) {
    TvTimeZone Z;
    Z.TZID = "Test";
    Z.Standard.Active = true;
    Z.Standard.TZOffsetTo = StandardOffset;
    // The start supplies the clock time of the change, here 03:00, while the recurrence below
    // names the day in each later year.
    Z.Standard.DTStart = At(1970, StandardMonth, 1, 3);
    Z.Standard.Recurrence.Type_ = rtYearDaily;
    Z.Standard.Recurrence.Month = StandardMonth;
    // Week 5 selects the last such weekday of the month, even if there are only four: in October
    // 2024 that is the fourth Sunday, the 27th.
    Z.Standard.Recurrence.Week = Week;
    Z.Standard.Recurrence.Day = 1;  // Sunday
    // The copy must follow the complete setup of Standard, because only the offset, start and
    // month are replaced afterwards; week, weekday and recurrence type are shared.
    Z.Daylight = Z.Standard;
    Z.Daylight.TZOffsetTo = DaylightOffset;
    Z.Daylight.DTStart = At(1970, DaylightMonth, 1, 2);
    Z.Daylight.Recurrence.Month = DaylightMonth;
    return Z;
}

TEST(VersitTimeZones, OffsetFollowsTheYearlyRules) {
    const TvTimeZone North = YearlyZone(3, 10, 5, 1.0 / 24, 2.0 / 24);
    // With true the result is the zone's own offset from UTC; with false, used in the next test,
    // it is the zone's lead over the machine's zone.
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(North, true, At(2024, 7, 1, 12)), 2.0 / 24));
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(North, true, At(2024, 12, 1, 12)), 1.0 / 24));
    // 2024: daylight from 31 March 02:00, standard from 27 October 03:00.
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(North, true, At(2024, 3, 31, 1, 59)), 1.0 / 24));
    // The onset minute already belongs to the new period: 01:59 is standard time and 02:00 is
    // daylight time. The change in October works the same way at 03:00.
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(North, true, At(2024, 3, 31, 2)), 2.0 / 24));
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(North, true, At(2024, 10, 27, 2, 59)), 2.0 / 24));
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(North, true, At(2024, 10, 27, 3)), 1.0 / 24));

    // Here daylight time runs across the turn of the year, from October to April. A January date
    // lies before both onsets of its own year and must still get the daylight offset.
    const TvTimeZone South = YearlyZone(10, 4, 1, 10.0 / 24, 11.0 / 24);
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(South, true, At(2024, 1, 15, 12)), 11.0 / 24));
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(South, true, At(2024, 7, 15, 12)), 10.0 / 24));
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(South, true, At(2024, 12, 15, 12)), 11.0 / 24));

    // Without a daylight observance or a rule: the standard offset.
    TvTimeZone Fixed = North;
    Fixed.Daylight.Active = false;
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(Fixed, true, At(2024, 7, 1)), 1.0 / 24));
    Fixed = North;
    // Month 0 means that there is no yearly rule, so July gets the standard offset although the
    // daylight part is still active.
    Fixed.Standard.Recurrence.Month = 0;
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(Fixed, true, At(2024, 7, 1)), 1.0 / 24));
    // Onsets that name no day: daylight.
    Fixed = North;
    // One impossible month is enough: even 1 January then gets the daylight offset.
    Fixed.Standard.Recurrence.Month = 13;
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(Fixed, true, At(2024, 1, 1)), 2.0 / 24));
}

TEST(VersitTimeZones, ZoneTimesMoveToTheMachineZone) {
    const TvTimeZone Berlin = YearlyZone(3, 10, 5, 1.0 / 24, 2.0 / 24);
    {
        TTestZone Local(testing::CentralEurope);
        // The same zone as the machine's: no difference.
        EXPECT_TRUE(Near(GetVersitTimeZoneBias(Berlin, false, At(2024, 1, 15, 12)), 0));
        EXPECT_TRUE(Near(GetVersitTimeZoneBias(Berlin, false, At(2024, 7, 15, 12)), 0));
    }
    // The block above has ended its zone by now, so the two settings never overlap.
    TTestZone Local(kNewYork);
    // Berlin is six hours ahead of New York in January.
    EXPECT_TRUE(Near(GetVersitTimeZoneBias(Berlin, false, At(2024, 1, 15, 12)), 6.0 / 24));
    TvTimeFormat TF = tfUTC;
    // The text carries no Z, so it is read as Berlin time: 15:30 less six hours is 09:30 in New
    // York. The format becomes tfTZ, and writing with the same zone adds the six hours back.
    const TDateTime V = ParseVersitDateTime("20240115T153000", 1, &TF, &Berlin);
    EXPECT_TRUE(Near(V, At(2024, 1, 15, 9, 30)));
    EXPECT_EQ(TF, tfTZ);
    EXPECT_EQ(FormatVersitDateTime(1, tfTZ, &Berlin, V), "20240115T153000");
    // Without a zone tfTZ writes the value as held.
    EXPECT_EQ(FormatVersitDateTime(1, tfTZ, nullptr, V), "20240115T093000");
    // A floating time is written as held, even when a zone is passed.
    EXPECT_EQ(FormatVersitDateTime(1, tfFloating, &Berlin, V), "20240115T093000");
}

TEST(VersitTimeZones, WeekdayMask) {
    EXPECT_EQ(WeekdayMaskToIndex(0), 0);
    EXPECT_EQ(WeekdayMaskToIndex(1), 0);
    // The lowest set bit decides: 2|8 has bits 1 and 3 and gives 1. An empty mask also gives 0,
    // the same as bit 0 alone.
    EXPECT_EQ(WeekdayMaskToIndex(2 | 8), 1);
    EXPECT_EQ(WeekdayMaskToIndex(64), 6);
}

// ---- Name tables ----

TEST(VersitNames, TablesFollowTheirEnumerations) {
    bool Found = false;
    // The second argument is the last valid index, not the number of entries, so the last
    // enumerator can be passed directly.
    EXPECT_EQ(LookupVersitName(VersitStatusNames, vsDELEGATED, "needs-action", Found), vsNEEDSACTION);
    EXPECT_TRUE(Found);
    EXPECT_EQ(LookupVersitName(VersitStatusNames, vsDELEGATED, "DELEGATED", Found), vsDELEGATED);
    EXPECT_EQ(LookupVersitName(VersitFBTypeNames, vfbBUSYTENTATIVE, "Busy-Tentative", Found), vfbBUSYTENTATIVE);
    EXPECT_EQ(LookupVersitName(VersitTranspNames, vtTransparent, "transparent", Found), vtTransparent);
    EXPECT_EQ(LookupVersitName(VersitCalendarTypeNames, vctFreeBusy, "VTODO", Found), vctToDo);
    EXPECT_EQ(LookupVersitName(VersitKindNames, vkOrg, "GROUP", Found), vkGroup);
    EXPECT_EQ(LookupVersitName(VersitAlarmActionNames, aaNone, "", Found), aaNone);
    // An unknown name returns index 0, which is a real entry here. Only Found tells this apart
    // from a true match.
    EXPECT_EQ(LookupVersitName(VersitAlarmActionNames, aaNone, "BEEP", Found), aaAudio);
    EXPECT_FALSE(Found);
    // The bare numbers tie each entry to its position, so reordering one of these tables would
    // fail here.
    EXPECT_EQ(LookupVersitName(VersitPhoneTypes, 19, "x-assistant", Found), 19);
    EXPECT_EQ(LookupVersitName(VersitEmailTypes, 12, "pref", Found), 12);
    EXPECT_EQ(LookupVersitName(VersitAddressTypes, 7, "work", Found), 6);
    EXPECT_EQ(LookupVersitName(VersitIMTypes, 5, "mobile", Found), 4);
    EXPECT_EQ(LookupVersitName(VersitURLTypes, 2, "WORK", Found), 2);
}

// Case is ignored in ASCII letters only; an empty text meets only an empty
// entry, and a text of one NUL none.
TEST(VersitNames, LookupMatchesWholeNamesOnly) {
    const struct {
        const char* const* Table;
        // The last index searched, itself included: "pref" sits at 5 in the IM table, so it is
        // found with 5 and missed with 4.
        int32_t High;
        // Held as std::string so that a case can contain a NUL; compared as a C string, that text
        // would look empty and match the empty address entry.
        std::string Text;
        int32_t Index;
        bool Found;
    } cases[] = {
        {VersitAddressTypes, 7, "", 0, true},
        {VersitEmailTypes, 12, "", 0, false},
        {VersitAddressTypes, 7, std::string(1, '\0'), 0, false},
        {VersitEmailTypes, 12, "Internet", 0, true},
        {VersitEmailTypes, 12, "applelink", 2, true},
        {VersitPhoneTypes, 19, "X-Radio", 15, true},
        {VersitPhoneTypes, 19, "radio", 0, false},
        {VersitPhoneTypes, 19, "HOMES", 0, false},
        {VersitPhoneTypes, 19, "\xc3\x89", 0, false},
        {VersitIMTypes, 5, "pREF", 5, true},
        // High ends the search.
        {VersitIMTypes, 4, "PREF", 0, false},
    };
    for (const auto& c : cases) {
        // Found starts as the opposite of the expected answer, so a lookup that left it untouched
        // would fail.
        bool Found = !c.Found;
        EXPECT_EQ(LookupVersitName(c.Table, c.High, c.Text, Found), c.Index) << c.Text;
        EXPECT_EQ(Found, c.Found) << c.Text;
    }
}

}  // namespace
}  // namespace corvane
