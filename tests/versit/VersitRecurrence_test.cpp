/*
 * Checks how recurrence rules pass between text and the TvRecurrence record, in the iCalendar
 * grammar (vf8bit) and the vCalendar 1.0 grammar (vf7bit). The read-and-write tables parse a text,
 * compare the fields through SameRule, then format the record and compare that with the expected
 * written form, which may differ from the text read. Later tests carry a record from one grammar
 * through the other. Tests of end dates set a TTestZone before they parse, because an end given in
 * UTC is held in the record as local time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/MailDates.h"
#include "platform/SysUtils.h"
#include "support/TestZone.h"
#include "versit/VersitValues.h"

namespace corvane {
namespace {

using testing::TTestZone;

// TDateTime counts days, so the time of day is added as a fraction. The time defaults to zero,
// which makes RuleAt(2024, 3, 1) midnight.
TDateTime RuleAt(uint16_t Y, uint16_t M, uint16_t D, uint16_t H = 0, uint16_t N = 0, uint16_t S = 0) {
    return EncodeDate(Y, M, D) + EncodeTime(H, N, S, 0);
}

// The tables fill this by position, so the members cannot be reordered without the rows.
// {rtWeekly, 0, 10, 2, 0, 0, 0, 0, 10} means Day 10 (MO 2 plus WE 8), WeekRepeat 2 and Occurences
// 10. Until_, WeekStart, SetPos and Unkept are not compared here and need checks of their own.
struct RuleFields {
    TRecurrenceType Type_;
    int32_t DayRepeat, Day, WeekRepeat, Week, MonthRepeat, Month, YearRepeat, Occurences;
};

::testing::AssertionResult SameRule(const TvRecurrence& R, const RuleFields& F) {
    if (R.Type_ == F.Type_ && R.DayRepeat == F.DayRepeat && R.Day == F.Day && R.WeekRepeat == F.WeekRepeat &&
        R.Week == F.Week && R.MonthRepeat == F.MonthRepeat && R.Month == F.Month && R.YearRepeat == F.YearRepeat &&
        R.Occurences == F.Occurences)
        return ::testing::AssertionSuccess();
    // The message shows the record as it was read; the callers append the rule text that
    // identifies the row.
    return ::testing::AssertionFailure() << "type " << int(R.Type_) << " dayrepeat " << R.DayRepeat << " day " << R.Day
                                         << " weekrepeat " << R.WeekRepeat << " week " << R.Week << " monthrepeat "
                                         << R.MonthRepeat << " month " << R.Month << " yearrepeat " << R.YearRepeat
                                         << " count " << R.Occurences;
}

// ---- Weekday codes and lists ----

TEST(VersitRecurrence, WeekdayCodesAndLists) {
    // Weekdays are bits counted from Sunday: SU 1, MO 2, TU 4, WE 8, TH 16, FR 32, SA 64. A digit
    // is the position of the bit, so "3" gives 1 << 3 = 8, but it is accepted only when the second
    // argument is false. A result of 0 means no weekday was recognised.
    EXPECT_EQ(ParseWeekdayCode("SU", true), 1);
    EXPECT_EQ(ParseWeekdayCode("SA", false), 64);
    EXPECT_EQ(ParseWeekdayCode("mo", false), 0);  // upper case only
    EXPECT_EQ(ParseWeekdayCode("3", false), 8);
    EXPECT_EQ(ParseWeekdayCode("3", true), 0);
    EXPECT_EQ(ParseWeekdayCode("7", false), 0);
    int32_t Week = 0;
    // Spaces are trimmed and the blank entry is skipped. Neither weekday has a number in front, so
    // Week stays 0.
    EXPECT_EQ(ParseWeekdayList(" MO, ,WE ", Week, false), 2 | 8);
    EXPECT_EQ(Week, 0);
    // The last weekday of a month, -1, is held as Week 5, and FormatWeekdayList turns 5 back into
    // -1.
    EXPECT_EQ(ParseWeekdayList("-1SU", Week, false), 1);
    EXPECT_EQ(Week, 5);
    EXPECT_EQ(ParseWeekdayList("2MO,3TU", Week, false), 2 | 4);
    EXPECT_EQ(Week, 3);  // the later entry wins
    // A mask keeps no order of its own, so the list is written from Sunday upwards.
    EXPECT_EQ(FormatWeekdayList(2 | 8 | 1, 0), "SU,MO,WE");
    EXPECT_EQ(FormatWeekdayList(32, 5), "-1FR");
    EXPECT_EQ(FormatWeekdayList(2, 2), "2MO");
    // Zero stands for an absent part, so not even the semicolon is written.
    EXPECT_EQ(FormatRuleParam("COUNT", 0), "");
    EXPECT_EQ(FormatRuleParam("COUNT", 7), ";COUNT=7");
    // With two bits set, the lower one decides: 32 is bit 5.
    EXPECT_EQ(WeekdayMaskToIndex(64 | 32), 5);
}

// ---- iCalendar grammar ----

// What the fields cannot keep is named; what they keep is not.
TEST(VersitRecurrence, ICalendarPartsTheFieldsCannotKeepAreNamed) {
    // Week 5 already means the last weekday of the month, so a true fifth one has no value left
    // and is reported. This holds whether the place comes from BYDAY=5WE or from BYSETPOS=5 with a
    // single weekday.
    const struct {
        const char* Text;
        const char* Unkept;  // a part of the text naming what is lost; empty for none
    } Cases[] = {
        {"FREQ=MONTHLY;BYDAY=-1FR", ""},
        {"FREQ=MONTHLY;BYDAY=-2MO", ""},
        {"FREQ=MONTHLY;BYDAY=1MO,1FR", ""},
        {"FREQ=MONTHLY;BYDAY=1MO,3WE", "different places"},
        {"FREQ=MONTHLY;BYDAY=5WE", "fifth"},
        {"FREQ=MONTHLY;BYDAY=FR;BYSETPOS=5", "fifth"},
        {"FREQ=MONTHLY;BYMONTHDAY=-1", ""},
        {"FREQ=MONTHLY;BYMONTHDAY=-2", "end"},
        {"FREQ=MONTHLY;BYMONTHDAY=31", "only in the months"},
        {"FREQ=MONTHLY;BYMONTHDAY=1,15", "days of the month"},
        {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13", "days of the month"},
        {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", ""},
        {"FREQ=MONTHLY;BYDAY=MO,TU;BYSETPOS=1,-1", "set positions"},
        {"FREQ=YEARLY;BYMONTH=7;BYMONTHDAY=4", ""},
        {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "only in the months"},
        {"FREQ=YEARLY;BYMONTH=1,7", "months"},
        {"FREQ=YEARLY;BYDAY=20MO", "year"},
        {"FREQ=YEARLY;BYYEARDAY=100", "BYYEARDAY"},
        {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "BYWEEKNO"},
        {"FREQ=DAILY;BYHOUR=9,17", "BYHOUR"},
        {"FREQ=DAILY;BYMONTHDAY=1", "BYMONTHDAY"},
        {"FREQ=WEEKLY;BYDAY=1MO", "places"},
        {"FREQ=HOURLY;INTERVAL=12", "FREQ=HOURLY"},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO", ""},
    };
    for (const auto& C : Cases) {
        TvRecurrence R;
        ParseRecurrenceRule(C.Text, vf8bit, R);
        // The lookup is for a substring, so the rest of the wording is free to change, while a
        // rule that is kept whole must leave Unkept exactly empty.
        if (*C.Unkept)
            EXPECT_NE(R.Unkept.find(C.Unkept), std::string::npos) << C.Text << ": " << R.Unkept;
        else
            EXPECT_EQ(R.Unkept, "") << C.Text;
    }
    TvRecurrence R;
    ParseRecurrenceRule("FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO", vf8bit, R);
    // Monday is the default week start. WeekStart is the position of the weekday's bit, not its
    // mask, so Monday is 1 and Saturday below is 6.
    EXPECT_EQ(R.WeekStart, 1);
    ParseRecurrenceRule("FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=SA", vf8bit, R);
    EXPECT_EQ(R.WeekStart, 6);
    ParseRecurrenceRule("FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", vf8bit, R);
    // With several weekdays the position must stay in SetPos. Week 5 would select the last Monday,
    // the last Tuesday and so on, not the one last working day. With a single weekday both mean
    // the same, and the table below expects BYDAY=FR;BYSETPOS=-1 as Week 5.
    EXPECT_EQ(R.SetPos, -1);
    EXPECT_EQ(R.Week, 0);
}

TEST(VersitRecurrence, ICalendarRulesReadAndWrite) {
    // Written differs from Text where the writer adds INTERVAL=1, leaves out a default week start
    // or picks a shorter form for the same days. It is empty where the record has no type to
    // write.
    struct Case {
        const char* Text;
        RuleFields Expected;
        const char* Written;
    };
    // Seven days in a row hold each weekday once, so TU within days 15 to 21 is the third Tuesday
    // and becomes Week 3. WKST matters when it changes the grouping: from Monday, TU comes before
    // SA in one week, but from Wednesday SA comes first, so WKST=WE is kept. In the overflow row,
    // 214748364 * 10 + 8 would pass 2147483647, so the last digit is not taken.
    const Case Cases[] = {
        // Weeks of a rule every few weeks start on Monday unless it says
        // otherwise; the write says so where the weekdays group otherwise.
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10", {rtWeekly, 0, 10, 2, 0, 0, 0, 0, 10},
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10"},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=MO", {rtWeekly, 0, 3, 2, 0, 0, 0, 0, 0},
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO"},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SA;WKST=WE", {rtWeekly, 0, 68, 2, 0, 0, 0, 0, 0},
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,SA;WKST=WE"},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=SU", {rtWeekly, 0, 3, 2, 0, 0, 0, 0, 0},
         "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=SU"},
        // The month's last day, and the last of a run of days.
        {"FREQ=MONTHLY;BYMONTHDAY=-1", {rtMonthPosition, 31, 0, 0, 0, 1, 0, 0, 0},
         "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1"},
        {"FREQ=MONTHLY;BYMONTHDAY=28,29,30;BYSETPOS=-1", {rtMonthPosition, 30, 0, 0, 0, 1, 0, 0, 0},
         "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=28,29,30;BYSETPOS=-1"},
        // One day a month among several weekdays.
        {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", {rtMonthDaily, 0, 62, 0, 0, 1, 0, 0, 0},
         "FREQ=MONTHLY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"},
        {"FREQ=MONTHLY;BYDAY=MO;BYMONTHDAY=-7,-6,-5,-4,-3,-2,-1", {rtMonthDaily, 0, 2, 0, 5, 1, 0, 0, 0},
         "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1MO"},
        {"FREQ=MONTHLY;BYDAY=-1FR", {rtMonthDaily, 0, 32, 0, 5, 1, 0, 0, 0}, "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1FR"},
        {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=2", {rtMonthDaily, 0, 2, 0, 2, 1, 0, 0, 0},
         "FREQ=MONTHLY;INTERVAL=1;BYDAY=2MO"},
        {"FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1", {rtMonthDaily, 0, 32, 0, 5, 1, 0, 0, 0},
         "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1FR"},
        {"FREQ=MONTHLY;BYDAY=TU;BYMONTHDAY=15,16,17,18,19,20,21", {rtMonthDaily, 0, 4, 0, 3, 1, 0, 0, 0},
         "FREQ=MONTHLY;INTERVAL=1;BYDAY=3TU"},
        {"FREQ=MONTHLY;BYMONTHDAY=15", {rtMonthPosition, 15, 0, 0, 0, 1, 0, 0, 0},
         "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15"},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", {rtYearDaily, 0, 1, 0, 5, 0, 3, 1, 0},
         "FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYDAY=-1SU"},
        // A yearly rule keeps its day of the month through a write.
        {"FREQ=YEARLY;INTERVAL=2;BYMONTH=6;BYMONTHDAY=14", {rtYearMonthly, 14, 0, 0, 0, 0, 6, 2, 0},
         "FREQ=YEARLY;INTERVAL=2;BYMONTH=6;BYMONTHDAY=14"},
        {"FREQ=DAILY;INTERVAL=0", {rtDaily, 1, 0, 0, 0, 0, 0, 0, 0}, "FREQ=DAILY;INTERVAL=1"},
        {"freq=daily ; interval=3 ;count=4", {rtDaily, 3, 0, 0, 0, 0, 0, 0, 4}, "FREQ=DAILY;INTERVAL=3;COUNT=4"},
        {"FREQ=WEEKLY;BYDAY=mo", {rtWeekly, 0, 0, 1, 0, 0, 0, 0, 0}, "FREQ=WEEKLY;INTERVAL=1"},
        {"FREQ=HOURLY;BYDAY=MO;COUNT=3", {rtNone, 0, 2, 0, 0, 0, 0, 0, 3}, ""},
        {"", {rtNone, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        // Numbers beyond the 32-bit range stop where they would overflow.
        {"FREQ=DAILY;INTERVAL=2147483648;COUNT=2147483648", {rtDaily, 214748364, 0, 0, 0, 0, 0, 0, 214748364},
         "FREQ=DAILY;INTERVAL=214748364;COUNT=214748364"},
    };
    for (const auto& C : Cases) {
        TvRecurrence R;
        R.Until_ = 5;  // zeroed by the reader
        ParseRecurrenceRule(C.Text, vf8bit, R);
        EXPECT_TRUE(SameRule(R, C.Expected)) << C.Text;
        EXPECT_EQ(R.Until_, 0) << C.Text;
        EXPECT_EQ(FormatRecurrenceRule(R, vf8bit), C.Written) << C.Text;
    }
    TvRecurrence Zero;
    // A type with no repeat count writes nothing. The reader does not leave a daily rule in this
    // state, since it raises an INTERVAL of 0 to 1.
    Zero.Type_ = rtDaily;
    EXPECT_EQ(FormatRecurrenceRule(Zero, vf8bit), "");
}

// An end with a time of its own keeps its instant; a date keeps its whole
// day; an all-day component writes a date, as its start is one.
TEST(VersitRecurrence, UntilKeepsWhatItEnds) {
    // The zones lie on both sides of UTC, some with daylight time. POSIX offsets count westwards,
    // so <+0530>-5:30 is five and a half hours ahead of UTC.
    for (const char* Zone : {testing::CentralEurope, "EST5EDT,M3.2.0,M11.1.0", testing::Sydney, "<+0530>-5:30",
                             testing::UTCZone}) {
        // The zone has to be set before the parse, which already converts the UTC end to local
        // time.
        TTestZone Local(Zone);
        TvRecurrence R;
        ParseRecurrenceRule("FREQ=DAILY;UNTIL=20240115T093000Z", vf8bit, R);
        TDateTime Expected = RuleAt(2024, 1, 15, 9, 30);
        // Converts in place. In the +0530 zone 09:30 UTC becomes 15:00, and that local value is
        // what Until_ holds. The tolerance of 1e-6 days is less than a tenth of a second.
        UTCToLocalTime(Expected);
        EXPECT_NEAR(R.Until_, Expected, 1e-6) << Zone;
        EXPECT_EQ(FormatRecurrenceRule(R, vf8bit), "FREQ=DAILY;INTERVAL=1;UNTIL=20240115T093000Z") << Zone;
        EXPECT_EQ(FormatRecurrenceRule(R, vf7bit), "D1 20240115T093000Z") << Zone;
        // The 35 characters compared end at the tens digit of the day; the last digit and what
        // follows it are not checked here.
        EXPECT_EQ(FormatRecurrenceRule(R, vf8bit, /*AllDay=*/true).substr(0, 35),
                  "FREQ=DAILY;INTERVAL=1;UNTIL=2024011") << Zone;

        ParseRecurrenceRule("FREQ=DAILY;UNTIL=20240115", vf8bit, R);
        // An end that is a bare date is stored negated. The sign sets it apart from an instant at
        // midnight of the same day.
        EXPECT_EQ(R.Until_, -RuleAt(2024, 1, 15)) << Zone;
        // Written without AllDay, a bare date becomes the last second of that local day, given in
        // UTC. For +0530 that is 18:29:59 on the 15th, for EST5EDT 04:59:59 on the 16th. Both
        // sides are compared in UTC.
        TDateTime EndOfDay = RuleAt(2024, 1, 15, 23, 59, 59);
        LocalToUTCTime(EndOfDay);
        TvRecurrence Back;
        ParseRecurrenceRule(FormatRecurrenceRule(R, vf8bit), vf8bit, Back);
        TDateTime BackUTC = Back.Until_;
        LocalToUTCTime(BackUTC);
        EXPECT_NEAR(BackUTC, EndOfDay, 1e-6) << Zone << " " << FormatRecurrenceRule(R, vf8bit);
        EXPECT_EQ(FormatRecurrenceRule(R, vf8bit, true), "FREQ=DAILY;INTERVAL=1;UNTIL=20240115") << Zone;
        EXPECT_EQ(FormatRecurrenceRule(R, vf7bit, true), "D1 20240115") << Zone;
    }
}

// ---- vCalendar 1.0 grammar ----

TEST(VersitRecurrence, VCalendarRulesReadAndWrite) {
    struct Case {
        const char* Text;
        RuleFields Expected;
        const char* Written;
    };
    // A rule without an end is written with #0. MD keeps one day, so "MD1 1 15" comes back as "MD1
    // 1". The position 1- is stored differently by kind: as DayRepeat -1 under MD, but as Week 5
    // under MP.
    const Case Cases[] = {
        {"W1 MO TU #5", {rtWeekly, 0, 6, 1, 0, 0, 0, 0, 5}, "W1 MO TU #5"},
        {"D2", {rtDaily, 2, 0, 0, 0, 0, 0, 0, 0}, "D2 #0"},
        {"D0 #3", {rtDaily, 1, 0, 0, 0, 0, 0, 0, 3}, "D1 #3"},
        // MD is by day of the month, MP by position.
        {"MD1 15", {rtMonthPosition, 15, 0, 0, 0, 1, 0, 0, 0}, "MD1 15 #0"},
        {"MD1 1 15 #10", {rtMonthPosition, 1, 0, 0, 0, 1, 0, 0, 10}, "MD1 1 #10"},
        {"MD2 1-", {rtMonthPosition, -1, 0, 0, 0, 2, 0, 0, 0}, "MD2 1- #0"},
        // By day or by month no weekday follows; one there is not read.
        {"MD1 15 TU", {rtMonthPosition, 15, 0, 0, 0, 1, 0, 0, 0}, "MD1 15 #0"},
        {"MP1 1+ MO", {rtMonthDaily, 0, 2, 0, 1, 1, 0, 0, 0}, "MP1 1+ MO #0"},
        {"MP1 1- FR #4", {rtMonthDaily, 0, 32, 0, 5, 1, 0, 0, 4}, "MP1 1- FR #4"},
        {"MP2 3+ TU TH", {rtMonthDaily, 0, 4 | 16, 0, 3, 2, 0, 0, 0}, "MP2 3+ TU TH #0"},
        {"YM1 6", {rtYearMonthly, 0, 0, 0, 0, 0, 6, 1, 0}, "YM1 6 #0"},
        {"YM1 6 7", {rtYearMonthly, 0, 0, 0, 0, 0, 6, 1, 0}, "YM1 6 #0"},
        {"YM1 6 2MO", {rtYearMonthly, 0, 0, 0, 0, 0, 6, 1, 0}, "YM1 6 #0"},
        {"YD1 100", {rtYearDaily, 100, 0, 0, 0, 0, 0, 1, 0}, "YD1 100 #0"},
        // After a count a long last word is a number, not an end date.
        {"YM1 231000000 #0", {rtYearMonthly, 0, 0, 0, 0, 0, 231000000, 1, 0}, "YM1 231000000 #0"},
        {"w1 MO", {rtNone, 0, 2, 0, 0, 0, 0, 0, 0}, ""},  // lower case matches no frequency
        {"", {rtNone, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
    };
    for (const auto& C : Cases) {
        TvRecurrence R;
        ParseRecurrenceRule(C.Text, vf7bit, R);
        EXPECT_TRUE(SameRule(R, C.Expected)) << C.Text;
        EXPECT_EQ(FormatRecurrenceRule(R, vf7bit), C.Written) << C.Text;
        // The written form reads back to the same record.
        TvRecurrence Back;
        ParseRecurrenceRule(C.Written, vf7bit, Back);
        // Rows that write nothing are left out, because an empty text cannot restore fields: "w1
        // MO" has Day 2, while "" reads as Day 0.
        if (*C.Written) {
            EXPECT_TRUE(SameRule(Back, C.Expected)) << C.Written;
        }
    }
}

TEST(VersitRecurrence, VCalendarEndDateIsTheLastLongWord) {
    // In UTC the local end equals the written one, so the expected value needs no conversion.
    TTestZone Local(testing::UTCZone);
    TvRecurrence R;
    ParseRecurrenceRule("D1 20240301T000000Z", vf7bit, R);
    EXPECT_EQ(R.Type_, rtDaily);
    EXPECT_NEAR(R.Until_, RuleAt(2024, 3, 1), 1e-9);
    // R still holds the end of the first rule, so the zero expected next also shows that a parse
    // clears Until_.
    ParseRecurrenceRule("W1 MO 2024", vf7bit, R);  // too short to be a date
    EXPECT_EQ(R.Until_, 0);
    EXPECT_EQ(R.Day, 2);
}

// Both grammars carry the same rules: what the 8-bit format writes, the
// 7-bit one writes to the same record.
TEST(VersitRecurrence, BothGrammarsHoldTheSameRecord) {
    // These texts are already in the form the writer produces, with INTERVAL spelled out, so the
    // result of the whole trip can be compared with the text itself.
    const char* Rules[] = {
        "FREQ=DAILY;INTERVAL=3;COUNT=7",       "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR",
        "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15", "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1",
        "FREQ=MONTHLY;INTERVAL=2;BYDAY=2TU",     "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1SU;COUNT=4",
    };
    for (const char* Text : Rules) {
        TvRecurrence R8, R7;
        ParseRecurrenceRule(Text, vf8bit, R8);
        ParseRecurrenceRule(FormatRecurrenceRule(R8, vf7bit), vf7bit, R7);
        EXPECT_EQ(FormatRecurrenceRule(R7, vf8bit), Text) << FormatRecurrenceRule(R8, vf7bit);
    }
}

// A vCalendar rule written in the iCalendar grammar reads back to the same
// record, so a calendar read in one format keeps its rules in the other.
TEST(VersitRecurrence, VCalendarRulesKeepTheirKindInTheOtherGrammar) {
    // Some of these hold words the record does not keep, such as the TU after "MD1 15". The checks
    // therefore compare the type and the rewritten text, not the original text.
    const char* Rules[] = {"MD1 15MP1 2+ TU #4", "MD1 15 TU", "YM1 6 MO", "MP1 2+ TU", "W2 MO FR"};
    for (const char* Text : Rules) {
        TvRecurrence R7, R8;
        ParseRecurrenceRule(Text, vf7bit, R7);
        const std::string Written = FormatRecurrenceRule(R7, vf8bit);
        ParseRecurrenceRule(Written, vf8bit, R8);
        EXPECT_EQ(R8.Type_, R7.Type_) << Text << " as " << Written;
        // Writing the reread record must give the same text again, so a second trip loses nothing
        // more.
        EXPECT_EQ(FormatRecurrenceRule(R8, vf8bit), Written) << Text;
    }
}

}  // namespace
}  // namespace corvane
