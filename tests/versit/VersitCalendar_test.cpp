/*
 * Checks calendar reading and writing by building records and comparing the exact text, by reading
 * text and comparing the fields, and by passing one through the other to see that nothing moves.
 * Times are day counts in the machine's local time and dates without a time are held negated, so a
 * test whose result depends on the zone sets up a TTestZone before it touches a calendar. Zoned
 * text goes through the calendar's own zones to those local values, and expected values take the
 * same route from UTC through FromUTC. Attendees, alarms and zones are also tested on their own,
 * apart from a calendar. The last test feeds in malformed text and requires that what is written
 * from it reads back to the same text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/MailDates.h"
#include "platform/SysUtils.h"
#include "support/TestZone.h"
#include "versit/VersitUnit.h"

namespace corvane {
namespace {

using testing::TTestZone;

// Triggers are fractions of a day, so -15 * kCalMinute is a quarter of an hour before the
// reference.
constexpr double kCalMinute = 1.0 / 1440;
// Daylight time runs from the second Sunday of March to the first Sunday of November. These dates
// differ from Berlin's, so for some weeks the distance between the two zones is not the usual one.
constexpr const char* kNewYorkRule = "EST5EDT,M3.2.0,M11.1.0";
// The sign in a POSIX zone string counts westward, so -5:30 is 5:30 ahead of UTC.
constexpr const char* kIndiaRule = "<+0530>-5:30";
// The machine zones every zoned test runs under: east, west, southern,
// a half hour and UTC.
const char* const kMachineZones[] = {testing::CentralEurope, kNewYorkRule, testing::Sydney, kIndiaRule,
                                     testing::UTCZone};

TDateTime CalAt(uint16_t Y, uint16_t M, uint16_t D, uint16_t H = 0, uint16_t N = 0, uint16_t S = 0) {
    return EncodeDate(Y, M, D) + EncodeTime(H, N, S, 0);
}

// Takes its argument by value because the conversion changes it in place. Expected instants are
// written in UTC and brought to the machine's local time here, so one expectation holds in each
// machine zone.
TDateTime FromUTC(TDateTime T) {
    UTCToLocalTime(T);
    return T;
}

::testing::AssertionResult CalNear(TDateTime A, TDateTime B) {
    // The tolerance is a tenth of a second. Day fractions such as 1.0 / 24 are not exact, so equal
    // times reached by different sums can differ in the last bits.
    if (std::fabs(A - B) < 1.0 / 86400 / 10) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << A << " vs " << B << " (" << (A - B) * 1440 << " minutes apart)";
}

// Central European time as a versit zone.
TvTimeZone Berlin() {
    TvTimeZone Z;
    Z.TZID = "Europe/Berlin";
    // The Daylight part is copied from this one below and keeps its Active flag and its
    // last-Sunday rule.
    Z.Standard.Active = true;
    Z.Standard.TZName = "CET";
    Z.Standard.TZOffsetFrom = 2.0 / 24;
    Z.Standard.TZOffsetTo = 1.0 / 24;
    Z.Standard.DTStart = CalAt(1970, 10, 25, 3);
    // Written as FREQ=YEARLY;INTERVAL=1;BYMONTH=10;BYDAY=-1SU: week 5 stands for the last one and
    // becomes -1.
    Z.Standard.Recurrence = {rtYearDaily, 0, 1, 0, 5, 0, 10, 1, 0, 0, 0, 0, {}, {}};
    Z.Daylight = Z.Standard;
    Z.Daylight.TZName = "CEST";
    Z.Daylight.TZOffsetFrom = 1.0 / 24;
    Z.Daylight.TZOffsetTo = 2.0 / 24;
    Z.Daylight.DTStart = CalAt(1970, 3, 29, 2);
    Z.Daylight.Recurrence.Month = 3;
    return Z;
}

// Body has to consist of whole lines, each with its CRLF, because END:VCALENDAR follows it
// directly.
std::string Cal(const std::string& Body, const char* Version = "2.0") {
    return std::string("BEGIN:VCALENDAR\r\nVERSION:") + Version + "\r\n" + Body + "END:VCALENDAR\r\n";
}

// ---- Writing ----

// The whole text of a written calendar, byte for byte.
TEST(VersitCalendar, WritesEveryFieldInItsPlace) {
    // With the machine in UTC the values below are UTC times, and the two hours to Berlin's summer
    // time are visible in the expected text.
    TTestZone Local(testing::UTCZone);
    TvCalendar C;
    C.TimeZones.push_back(Berlin());
    auto E = std::make_unique<TvCalendarObject>(&C);
    E->UID = "u1";
    E->Summary = "Plan; all";
    E->Location = "Room 1";
    E->Categories = "Work,Plans";
    E->Organizer = "\"Ann Lee\" <ann@example.org>";
    E->TimeFormat = tfTZ;
    E->DTStart = CalAt(2024, 7, 1, 9);      // 11:00 in Berlin
    E->DTEnd = CalAt(2024, 7, 1, 10);
    E->Created = CalAt(2024, 6, 1, 8);
    E->Sequence = 2;
    E->Status = vsCONFIRMED;
    // Weekday bit 2 is Monday, the weekday of 1 July 2024. The interval is one week and the count
    // 3.
    E->Recurrence = {rtWeekly, 0, 2, 1, 0, 0, 0, 0, 0, 3, 0, 0, {}, {}};
    // The second of the three occurrences, 8 July at 09:00 UTC, which is written as 11:00 in
    // Berlin like the start.
    E->Exceptions.push_back({CalAt(2024, 7, 8, 9)});
    TvAttendee A;
    A.Value = "bob@example.org";
    A.Name = "Bob";
    A.RSVP = true;
    A.Status = vsACCEPTED;
    E->Attendees.push_back(A);
    TvAlarm Alarm;
    Alarm.Action = aaDisplay;
    Alarm.Title = "Soon";
    Alarm.Trigger = -15 * kCalMinute;
    E->Alarms.push_back(Alarm);
    C.Objects.push_back(std::move(E));
    // The order of lines is part of what is tested. DTSTAMP repeats CREATED, so the text does not
    // depend on the clock. PRIORITY, CLASS and TRANSP appear with default values although they
    // were not set, and the semicolon in the summary is escaped.
    const std::string Expected =
        "BEGIN:VCALENDAR\r\n"
        "VERSION:2.0\r\n"
        "BEGIN:VTIMEZONE\r\n"
        "TZID:Europe/Berlin\r\n"
        "BEGIN:STANDARD\r\n"
        "TZOFFSETFROM:+0200\r\n"
        "TZOFFSETTO:+0100\r\n"
        "TZNAME:CET\r\n"
        "DTSTART:19701025T030000\r\n"
        "RRULE:FREQ=YEARLY;INTERVAL=1;BYMONTH=10;BYDAY=-1SU\r\n"
        "END:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\n"
        "TZOFFSETFROM:+0100\r\n"
        "TZOFFSETTO:+0200\r\n"
        "TZNAME:CEST\r\n"
        "DTSTART:19700329T020000\r\n"
        "RRULE:FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYDAY=-1SU\r\n"
        "END:DAYLIGHT\r\n"
        "END:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\n"
        "CATEGORIES:Work,Plans\r\n"
        "LOCATION:Room 1\r\n"
        "SUMMARY:Plan\\; all\r\n"
        "UID:u1\r\n"
        "ORGANIZER;CN=Ann Lee:mailto:ann@example.org\r\n"
        "DTSTART;TZID=Europe/Berlin:20240701T110000\r\n"
        "DTEND;TZID=Europe/Berlin:20240701T120000\r\n"
        "CREATED:20240601T080000Z\r\n"
        "DTSTAMP:20240601T080000Z\r\n"
        "PRIORITY:0\r\n"
        "SEQUENCE:2\r\n"
        "CLASS:PUBLIC\r\n"
        "STATUS:CONFIRMED\r\n"
        "TRANSP:OPAQUE\r\n"
        "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO;COUNT=3\r\n"
        "EXDATE;TZID=Europe/Berlin:20240708T110000\r\n"
        "ATTENDEE;CN=Bob;RSVP=TRUE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
        "BEGIN:VALARM\r\n"
        "DESCRIPTION:Soon\r\n"
        "ACTION:DISPLAY\r\n"
        "TRIGGER;VALUE=DURATION:-PT15M\r\n"
        "END:VALARM\r\n"
        "END:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    EXPECT_EQ(C.GetVersit(true), Expected);
    // Read and written again, the text stays.
    TvCalendar Again;
    // Reading must give back enough to write each line again, including the zone, the quoted
    // organizer name and the exception's TZID.
    ASSERT_TRUE(Again.SetVersit(Expected));
    EXPECT_EQ(Again.GetVersit(true), Expected);
}

TEST(VersitCalendar, SevenBitWritesUTCAndAlarmLines) {
    TTestZone Local(testing::CentralEurope);
    TvCalendar C;
    C.Data.Format = vf7bit;
    // The zone is there to show that version 1.0 leaves it out: a tfTZ event is written in UTC
    // instead.
    C.TimeZones.push_back(Berlin());
    auto E = std::make_unique<TvCalendarObject>(&C);
    E->TimeFormat = tfTZ;
    E->DTStart = CalAt(2024, 1, 10, 9);
    E->DTEnd = CalAt(2024, 1, 10, 10);
    // Week 2 and weekday bit 2 make the second Monday of each month, which the 1.0 grammar writes
    // as "MP1 2+ MO #0". The closing #0 means no limit.
    E->Recurrence = {rtMonthDaily, 0, 2, 0, 2, 1, 0, 0, 0, 0, 0, 0, {}, {}};
    TvAlarm Audio;
    Audio.Action = aaAudio;
    Audio.Trigger = -10 * kCalMinute;
    TvAlarm Mail;
    // Only the audio alarm is expected to be written, as an AALARM line. The mail alarm gives no
    // line, and one alarm is left after reading back.
    Mail.Action = aaEmail;
    E->Alarms = {Audio, Mail};
    C.Objects.push_back(std::move(E));
    const std::string Text = C.GetVersit(true);
    EXPECT_NE(Text.find("VERSION:1.0\r\n"), std::string::npos) << Text;
    EXPECT_EQ(Text.find("VTIMEZONE"), std::string::npos) << Text;
    EXPECT_NE(Text.find("DTSTART:20240110T080000Z\r\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("RRULE:MP1 2+ MO #0\r\n"), std::string::npos) << Text;
    // The moment itself is written, not the offset: 09:00 less ten minutes is 08:50 local, or
    // 07:50 in UTC.
    EXPECT_NE(Text.find("AALARM:20240110T075000Z\r\n"), std::string::npos) << Text;
    EXPECT_EQ(Text.find("DALARM"), std::string::npos) << Text;
    // Writing is not free of side effects: GetVersit changed the object's own time format to the
    // one it wrote.
    EXPECT_EQ(C.Objects[0]->TimeFormat, tfUTC);

    TvCalendar Back;
    ASSERT_TRUE(Back.SetVersit(Text));
    EXPECT_EQ(Back.Data.Format, vf7bit);
    ASSERT_EQ(Back.Objects.size(), 1u);
    const auto& O = *Back.Objects[0];
    EXPECT_TRUE(CalNear(O.DTStart, CalAt(2024, 1, 10, 9)));
    EXPECT_EQ(O.Recurrence.Type_, rtMonthDaily);
    EXPECT_EQ(O.Recurrence.Week, 2);
    ASSERT_EQ(O.Alarms.size(), 1u);
    EXPECT_EQ(O.Alarms[0].Action, aaAudio);
    // Reading turns the moment back into an offset from the start, so the alarm follows the event
    // if the event is moved later.
    EXPECT_TRUE(CalNear(O.Alarms[0].Trigger, -10 * kCalMinute));
    EXPECT_EQ(Back.GetVersit(true), Text);
}

// ---- Reading ----

TEST(VersitCalendar, ReadsComponentsAndKeepsExtensions) {
    TvCalendar C;
    // The unknown VSOMETHING component must not become an object. The X-TEXT value holds component
    // text with escaped line breaks, which must stay a value.
    ASSERT_TRUE(C.SetVersit(Cal("CALSCALE:GREGORIAN\r\nX-WR-CALNAME:Team\r\n"
                                "BEGIN:VEVENT\r\nSUMMARY:a\r\nSTATUS:needs-action\r\nEND:VEVENT\r\n"
                                "BEGIN:VTODO\r\nSUMMARY:b\r\nSTATUS:whatever\r\nEND:VTODO\r\n"
                                "BEGIN:VSOMETHING\r\nSUMMARY:c\r\nEND:VSOMETHING\r\n"
                                "X-TEXT:BEGIN:VEVENT\\nSUMMARY:d\\nEND:VEVENT\r\n")));
    ASSERT_EQ(C.Objects.size(), 2u);
    EXPECT_EQ(C.Objects[0]->Type_, vctEvent);
    // The status was given in lower case and is matched regardless of that; an unknown one, as in
    // the to-do, gives vsNone.
    EXPECT_EQ(C.Objects[0]->Status, vsNEEDSACTION);
    EXPECT_EQ(C.Objects[1]->Type_, vctToDo);
    EXPECT_EQ(C.Objects[1]->Status, vsNone);
    EXPECT_EQ(C.FindX("X-WR-CALNAME"), 0);
    const std::string Text = C.GetVersit(true);
    EXPECT_EQ(Text.find("CALSCALE"), std::string::npos) << Text;
    EXPECT_NE(Text.find("X-WR-CALNAME:Team\r\n"), std::string::npos) << Text;
    // The first STATUS line found has to be the event's. If the position differed, another STATUS
    // line would stand before it.
    EXPECT_EQ(Text.find("STATUS:"), Text.find("STATUS:NEEDS-ACTION")) << Text;
    // A property holding component text stays a property.
    TvCalendar Again;
    Again.SetVersit(Text);
    EXPECT_EQ(Again.Objects.size(), 2u);
    EXPECT_EQ(Again.GetVersit(true), Text);
}

// A calendar's components hold their fields, not the lines they were read
// from or written as: written again without re-creation, a component gives
// each line once, kept extensions and parameters included.
TEST(VersitCalendar, ComponentsHoldFieldsNotLines) {
    TvCalendar C;
    ASSERT_TRUE(C.SetVersit(Cal("BEGIN:VEVENT\r\nUID:u1\r\nSUMMARY;X-LANG=de:Treffen\r\nX-KEPT:k\r\n"
                                "DTSTART:20240105T090000Z\r\nEND:VEVENT\r\n")));
    ASSERT_EQ(C.Objects.size(), 1u);
    // The reference is used across the later GetVersit calls, so it relies on Objects keeping the
    // same element.
    TvCalendarObject& E = *C.Objects[0];
    EXPECT_TRUE(E.Data.Items.empty());
    EXPECT_TRUE(E.Data.Content.empty());
    EXPECT_EQ(E.Data.ObjectType, "VEVENT");
    EXPECT_EQ(E.Summary, "Treffen");
    EXPECT_EQ(E.FindX("X-KEPT"), 0);
    // Writing with and without re-creation must agree. If the lines that were read were still
    // held, writing without re-creation would give them a second time.
    const std::string Once = E.GetVersit(false);
    EXPECT_EQ(E.GetVersit(true), Once);
    EXPECT_NE(Once.find("SUMMARY;X-LANG=de:Treffen\r\n"), std::string::npos) << Once;
    EXPECT_NE(Once.find("X-KEPT:k\r\n"), std::string::npos) << Once;
    // Equal first and last positions mean that there is exactly one UID line.
    EXPECT_EQ(Once.find("UID:"), Once.rfind("UID:")) << Once;

    const std::string Text = C.GetVersit(true);
    EXPECT_TRUE(E.Data.Items.empty());
    EXPECT_EQ(E.Data.ObjectType, "VEVENT");
    EXPECT_EQ(C.GetVersit(true), Text);
    // The component's own text appears unchanged within the calendar's text.
    EXPECT_NE(Text.find(Once), std::string::npos) << Text;
}

TEST(VersitCalendar, EndsFromDurations) {
    TTestZone Local(testing::UTCZone);
    struct Case {
        const char* Body;
        bool ToDo;
        TDateTime Start, End;
    };
    const TDateTime Day = EncodeDate(2024, 3, 5);
    // Without an end or a duration, an all-day item lasts one day and a timed one has no length.
    // P2D on a date gives two days, with the sum negated as a whole. A lone DTEND also serves as
    // the start. For a to-do the result goes into Due rather than DTEnd.
    const Case Cases[] = {
        {"DTSTART;VALUE=DATE:20240305\r\n", false, -Day, -(Day + 1)},
        {"DTSTART;VALUE=DATE:20240305\r\nDURATION:P2D\r\n", false, -Day, -(Day + 2)},
        {"DTSTART:20240305T100000\r\nDURATION:PT1H30M\r\n", false, Day + 10.0 / 24, Day + 11.5 / 24},
        {"DTEND:20240305T100000\r\n", false, Day + 10.0 / 24, Day + 10.0 / 24},
        {"DTSTART:20240305T100000\r\n", true, Day + 10.0 / 24, Day + 10.0 / 24},
        {"DTSTART;VALUE=DATE:20240305\r\n", true, -Day, -(Day + 1)},
    };
    for (const auto& C : Cases) {
        const std::string Type = C.ToDo ? "VTODO" : "VEVENT";
        TvCalendar Cal0;
        Cal0.SetVersit(Cal("BEGIN:" + Type + "\r\n" + C.Body + "END:" + Type + "\r\n"));
        ASSERT_EQ(Cal0.Objects.size(), 1u) << C.Body;
        const auto& O = *Cal0.Objects[0];
        EXPECT_TRUE(CalNear(O.DTStart, C.Start)) << C.Body;
        EXPECT_TRUE(CalNear(C.ToDo ? O.Due : O.DTEnd, C.End)) << C.Body;
    }
}

TEST(VersitCalendar, ZonesOfDateLines) {
    for (const char* Machine : kMachineZones) {
        TTestZone Local(Machine);
        TvTimeZone A = Berlin();
        A.TZID = "A";
        TvTimeZone B = A;
        B.TZID = "B";
        // Both observances end at UTC-5 and Daylight is switched off, so B is at a fixed offset
        // whatever the date.
        B.Standard.TZOffsetTo = B.Daylight.TZOffsetTo = -5.0 / 24;  // no daylight rule that matters
        B.Daylight.Active = false;
        TvCalendar C;
        const std::string Zones = TimeZoneToVersit(A, vf8bit) + TimeZoneToVersit(B, vf8bit);
        // Only A and B are defined, so X in DTSTART is unknown. The first EXDATE line names no
        // zone and follows the start's, while the lines with TZID=A are read in Berlin time, one
        // hour ahead of UTC in January.
        ASSERT_TRUE(C.SetVersit(Cal(Zones +
                                    "BEGIN:VEVENT\r\nDTSTART;TZID=X:20240115T090000\r\n"
                                    "DTEND;TZID=A:20240115T160000\r\n"
                                    "RRULE:FREQ=DAILY\r\n"
                                    "EXDATE:20240116T090000,20240117T090000\r\n"
                                    "EXDATE;TZID=A:20240118T150000\r\n"
                                    "RECURRENCE-ID;TZID=A:20240119T150000\r\nEND:VEVENT\r\n")));
        ASSERT_EQ(C.TimeZones.size(), 2u);
        ASSERT_EQ(C.Objects.size(), 1u);
        const auto& O = *C.Objects[0];
        // An unknown TZID is the calendar's last zone: 09:00 at UTC-5.
        EXPECT_TRUE(CalNear(O.DTStart, FromUTC(CalAt(2024, 1, 15, 14)))) << Machine;
        EXPECT_EQ(O.TimeFormat, tfTZ);
        // The index is that of B, the second and last zone, and not a mark for an unknown one. The
        // object is therefore written in B's time.
        EXPECT_EQ(O.TimeZoneIndex, 1);
        EXPECT_TRUE(CalNear(O.DTEnd, FromUTC(CalAt(2024, 1, 15, 15)))) << Machine;
        // Every date of an EXDATE line; each line in its own zone.
        ASSERT_EQ(O.Exceptions.size(), 3u) << Machine;
        // 09:00 at UTC-5 is 14:00 UTC. The last exception reaches the same hour from 15:00 in
        // Berlin, so an EXDATE line read in the wrong zone would be hours off.
        EXPECT_TRUE(CalNear(O.Exceptions[0].Date, FromUTC(CalAt(2024, 1, 16, 14))));
        EXPECT_TRUE(CalNear(O.Exceptions[1].Date, FromUTC(CalAt(2024, 1, 17, 14))));
        EXPECT_TRUE(CalNear(O.Exceptions[2].Date, FromUTC(CalAt(2024, 1, 18, 14))));
        EXPECT_TRUE(CalNear(O.RecurrenceID, FromUTC(CalAt(2024, 1, 19, 14)))) << Machine;
    }
}

// An override written with its zone reads back on its occurrence: each
// read and write cycle keeps it where it was.
TEST(VersitCalendar, OverrideStaysOnItsOccurrence) {
    for (const char* Machine : kMachineZones) {
        TTestZone Local(Machine);
        TvCalendar C;
        C.TimeZones.push_back(Berlin());
        auto E = std::make_unique<TvCalendarObject>(&C);
        E->TimeFormat = tfTZ;
        E->DTStart = FromUTC(CalAt(2024, 7, 2, 7));
        E->RecurrenceID = FromUTC(CalAt(2024, 7, 2, 7));
        C.Objects.push_back(std::move(E));
        std::string Text = C.GetVersit(true);
        // In July Berlin is two hours ahead, so 07:00 UTC is written as 09:00.
        ASSERT_NE(Text.find("RECURRENCE-ID;TZID=Europe/Berlin:20240702T090000\r\n"), std::string::npos) << Text;
        // Several cycles are run because an error of one offset per cycle adds up, and each pass
        // starts from the text the last one wrote.
        for (int Cycle = 0; Cycle < 3; ++Cycle) {
            TvCalendar Back;
            Back.SetVersit(Text);
            ASSERT_EQ(Back.Objects.size(), 1u);
            EXPECT_TRUE(CalNear(Back.Objects[0]->RecurrenceID, FromUTC(CalAt(2024, 7, 2, 7)))) << Machine;
            Text = Back.GetVersit(true);
        }
    }
}

// vCalendar 1.0 lists the dates of one EXDATE line with ";".
TEST(VersitCalendar, VCalendarExceptionListsGiveEveryDate) {
    for (const char* Version : {"1.0", "2.0"}) {
        // The two versions need their own rule grammar. "D1 #0" is daily without an end, the same
        // as FREQ=DAILY.
        const std::string Rule = std::string(Version) == "1.0" ? "D1 #0" : "FREQ=DAILY";
        TvCalendar C;
        // The line mixes both separators on purpose, and each version has to accept both of them.
        ASSERT_TRUE(C.SetVersit(Cal("BEGIN:VEVENT\r\nDTSTART:20240101T100000Z\r\nRRULE:" + Rule + "\r\n"
                                    "EXDATE:20240102T100000Z;20240103T100000Z,20240104T100000Z\r\nEND:VEVENT\r\n",
                                    Version)));
        ASSERT_EQ(C.Objects.size(), 1u);
        const auto& E = C.Objects[0]->Exceptions;
        ASSERT_EQ(E.size(), 3u) << Version;
        for (int Day = 0; Day < 3; ++Day)
            EXPECT_TRUE(CalNear(E[Day].Date, FromUTC(CalAt(2024, 1, 2 + Day, 10)))) << Version << " " << Day;
    }
}

TEST(VersitCalendar, ExceptionsNeedARule) {
    TvCalendar C;
    // An exception has meaning only as a gap in a series, so without an RRULE the EXDATE line is
    // dropped on reading.
    C.SetVersit(Cal("BEGIN:VEVENT\r\nDTSTART:20240101T100000Z\r\nEXDATE:20240102T100000Z\r\nEND:VEVENT\r\n"));
    ASSERT_EQ(C.Objects.size(), 1u);
    EXPECT_TRUE(C.Objects[0]->Exceptions.empty());
}

TEST(VersitCalendar, AllDayRuleEndsOnADate) {
    // A zone behind UTC shows whether a date is wrongly treated as an instant: midnight of 10
    // January in UTC is still the evening of 9 January in New York.
    TTestZone Local(kNewYorkRule);
    TvCalendar C;
    C.SetVersit(Cal("BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240101\r\n"
                    "RRULE:FREQ=DAILY;UNTIL=20240110\r\nEND:VEVENT\r\n"));
    ASSERT_EQ(C.Objects.size(), 1u);
    const std::string Text = C.GetVersit(true);
    EXPECT_NE(Text.find("DTSTART;VALUE=DATE:20240101\r\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find("RRULE:FREQ=DAILY;INTERVAL=1;UNTIL=20240110\r\n"), std::string::npos) << Text;
}

TEST(VersitCalendar, FreeBusyReadsEveryPeriod) {
    TTestZone Local(testing::UTCZone);
    TvCalendar C;
    // The first line holds two periods, the second given by its length, and the type and label
    // apply to both. The second line names no type and reads as busy.
    C.SetVersit(Cal("BEGIN:VFREEBUSY\r\n"
                    "FREEBUSY;FBTYPE=BUSY-TENTATIVE;X-SUMMARY=x:20240101T100000Z/20240101T110000Z,"
                    "20240102T100000Z/PT30M\r\n"
                    "FREEBUSY:20240103T100000Z/20240103T120000Z\r\nEND:VFREEBUSY\r\n"));
    ASSERT_EQ(C.Objects.size(), 1u);
    const auto& O = *C.Objects[0];
    ASSERT_EQ(O.FreeBusy.size(), 3u);
    EXPECT_EQ(O.FreeBusy[0].Type_, vfbBUSYTENTATIVE);
    EXPECT_EQ(O.FreeBusy[1].Type_, vfbBUSYTENTATIVE);
    EXPECT_EQ(O.FreeBusy[1].SLabel, "x");
    EXPECT_TRUE(CalNear(O.FreeBusy[1].Start_, CalAt(2024, 1, 2, 10)));
    // 10:00 and PT30M give an end at 10:30. The duration is not kept as such, so the period is
    // written with its end below.
    EXPECT_TRUE(CalNear(O.FreeBusy[1].End_, CalAt(2024, 1, 2, 10, 30)));
    EXPECT_EQ(O.FreeBusy[2].Type_, vfbBUSY);
    const std::string Text = C.GetVersit(true);
    EXPECT_NE(Text.find("FREEBUSY;FBTYPE=BUSY-TENTATIVE;X-SUMMARY=x:20240102T100000Z/20240102T103000Z\r\n"),
              std::string::npos)
        << Text;
    EXPECT_EQ(Text.find("PRIORITY"), std::string::npos) << Text;
}

// ---- Attendees and alarms ----

TEST(VersitCalendar, AttendeesReadAndWrite) {
    TVersitParser P;
    TvAttendee A;
    A.Value = "ann";
    A.Name = "Ann";
    A.RSVP = true;
    A.Status = vsACCEPTED;
    AddVersitAttendee(P, A);
    // The mailto: prefix is added even to a value without an @.
    EXPECT_EQ(P.GetVersitItems(), "ATTENDEE;CN=Ann;RSVP=TRUE;PARTSTAT=ACCEPTED:mailto:ann\r\n");
    struct Case {
        const char* Line;
        const char* Value;
        const char* Name;
        TVersitStatus Status;
        bool RSVP;
        const char* Role;
    };
    // Addresses lose the prefix and become lower case, names keep their case and lose their
    // quotes. PARTSTAT is matched in either case, while RSVP counts only as upper-case TRUE, so
    // "true" gives false. An unknown PARTSTAT gives vsNone.
    const Case Cases[] = {
        {"ATTENDEE;CN=\"Ann, Lee\";RSVP=TRUE;PARTSTAT=ACCEPTED:MAILTO:Ann@X.org", "ann@x.org", "Ann, Lee", vsACCEPTED,
         true, ""},
        {"ATTENDEE;PARTSTAT=needs-action;RSVP=true;ROLE=CHAIR:bob@x.org", "bob@x.org", "", vsNEEDSACTION, false,
         "CHAIR"},
        {"ATTENDEE;PARTSTAT=MAYBE:c@x.org", "c@x.org", "", vsNone, false, ""},
    };
    for (const auto& C : Cases) {
        TVersitParser Q;
        Q.SetVersit(std::string("BEGIN:VEVENT\r\n") + C.Line + "\r\nEND:VEVENT\r\n");
        ASSERT_NE(Q.FindItem("ATTENDEE"), nullptr) << C.Line;
        TvAttendee R;
        ParseVersitAttendee(*Q.FindItem("ATTENDEE"), R);
        EXPECT_EQ(R.Value, C.Value) << C.Line;
        EXPECT_EQ(R.Name, C.Name) << C.Line;
        EXPECT_EQ(R.Status, C.Status) << C.Line;
        EXPECT_EQ(R.RSVP, C.RSVP) << C.Line;
        EXPECT_EQ(R.Role, C.Role) << C.Line;
    }
}

TEST(VersitCalendar, AlarmTriggersRelativeToTheReference) {
    TTestZone Local(testing::UTCZone);
    const TDateTime Start = CalAt(2024, 5, 1, 9), End = CalAt(2024, 5, 1, 10);
    // Negated dates run backwards: the later day has the smaller value. A plain end minus start
    // would give -2 instead of 2.
    const TDateTime DayStart = -EncodeDate(2024, 5, 1), DayEnd = -EncodeDate(2024, 5, 3);  // two days
    struct Case {
        const char* Trigger;
        bool ToDo;
        // Reference is what the trigger is held against, the start of an event or the due time of
        // a to-do. Other is the opposite end, needed only when the line relates to that one.
        TDateTime Other, Reference;
        TDateTime Expected;
    };
    // The event lasts an hour, so five minutes before its end is 55 minutes after its start. For
    // the to-do, 15 minutes before its start is 75 before it is due. A DATE-TIME trigger stays a
    // moment, here 08:30, and is not turned into an offset.
    const Case Cases[] = {
        {"TRIGGER:-PT15M", false, End, Start, -15 * kCalMinute},
        {"TRIGGER;RELATED=END:-PT5M", false, End, Start, 55 * kCalMinute},
        // All-day values are held negated: the alarm still moves by the
        // event's length, forward.
        {"TRIGGER;RELATED=END:-PT5M", false, DayEnd, DayStart, 2 - 5 * kCalMinute},
        // A to-do holds its alarms relative to its due time: one related
        // to its start moves back by the time between them.
        {"TRIGGER;RELATED=END:-PT5M", true, Start, End, -5 * kCalMinute},
        {"TRIGGER:-PT15M", true, Start, End, -75 * kCalMinute},
        {"TRIGGER:-PT15M", true, DayStart, DayEnd, -2 - 15 * kCalMinute},
        {"TRIGGER;VALUE=DATE-TIME:20240501T083000Z", false, End, Start, CalAt(2024, 5, 1, 8, 30)},
    };
    for (const auto& C : Cases) {
        TvAlarm A;
        ParseVersitAlarm(std::string("BEGIN:VALARM\r\nACTION:DISPLAY\r\n") + C.Trigger + "\r\nEND:VALARM\r\n", vf8bit,
                         "VALARM", A, C.ToDo, C.Other, C.Reference);
        EXPECT_TRUE(CalNear(A.Trigger, C.Expected)) << C.Trigger << " todo " << C.ToDo;
        // Written and read back relative to the same reference, it stays.
        TvAlarm B;
        // FormatVersitAlarm leaves out the leading "BEGIN:", so it is put back before the text is
        // read again.
        ParseVersitAlarm("BEGIN:" + FormatVersitAlarm(A, vf8bit, "VALARM", C.ToDo, C.Reference), vf8bit, "VALARM", B,
                         C.ToDo, C.Other, C.Reference);
        EXPECT_TRUE(CalNear(B.Trigger, A.Trigger)) << C.Trigger << " todo " << C.ToDo;
    }
}

TEST(VersitCalendar, AlarmFields) {
    TTestZone Local(testing::CentralEurope);
    TvAlarm A;
    A.Action = aaDisplay;
    A.Trigger = -15 * kCalMinute;
    EXPECT_EQ(FormatVersitAlarm(A, vf8bit, "VALARM", false, 1),
              "VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DURATION:-PT15M\r\nEND:VALARM");
    // A to-do's trigger is held from its due time, and RELATED=END has to say so. Without it a
    // reader would count from the start.
    EXPECT_EQ(FormatVersitAlarm(A, vf8bit, "VALARM", true, 1),
              "VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DURATION;RELATED=END:-PT15M\r\nEND:VALARM");
    A.Action = aaEmail;
    A.Value = "a@x.org";
    // Noon in Berlin's winter time, written as 11:00 in UTC.
    A.LastAck = CalAt(2024, 1, 1, 12);
    EXPECT_EQ(FormatVersitAlarm(A, vf8bit, "VALARM", false, 1),
              "VALARM\r\nACTION:EMAIL\r\nTRIGGER;VALUE=DURATION:-PT15M\r\nX-MOZ-LASTACK:20240101T110000Z\r\n"
              "ATTENDEE:mailto:a@x.org\r\nEND:VALARM");
    struct Case {
        const char* Lines;
        TAlarmAction Action;
        const char* Value;
    };
    // A missing ACTION leaves aaNone, but an unknown one such as BEEP becomes an audio alarm. The
    // action decides which property fills Value: ATTENDEE for mail, in lower case and without its
    // prefix, and ATTACH for the sound or the program.
    const Case Cases[] = {
        {"TRIGGER:-PT1M\r\n", aaNone, ""},
        {"ACTION:BEEP\r\nATTACH:ding.wav\r\n", aaAudio, "ding.wav"},
        {"ACTION:email\r\nATTENDEE:MAILTO:B@X.org\r\n", aaEmail, "b@x.org"},
        {"ACTION:PROCEDURE\r\nATTACH:run.sh\r\n", aaProcedure, "run.sh"},
    };
    for (const auto& C : Cases) {
        TvAlarm R;
        ParseVersitAlarm(std::string("BEGIN:VALARM\r\n") + C.Lines + "END:VALARM\r\n", vf8bit, "VALARM", R, false, 0, 0);
        EXPECT_EQ(R.Action, C.Action) << C.Lines;
        EXPECT_EQ(R.Value, C.Value) << C.Lines;
    }
    TvAlarm Late;
    ParseVersitAlarm("BEGIN:VALARM\r\nX-MOZ-LASTACK:20400101T000000Z\r\nEND:VALARM\r\n", vf8bit, "VALARM", Late, false,
                     0, 0);
    // Day 50424 is 19 January 2038, 24855 days after 1 January 1970. The acknowledgement read from
    // 2040 is cut back to that day.
    EXPECT_EQ(Late.LastAck, 50424);

    // vCalendar: the alarm's moment, and back.
    TvAlarm Audio;
    Audio.Action = aaAudio;
    Audio.Trigger = -10 * kCalMinute;
    const TDateTime Start = CalAt(2024, 1, 10, 9);
    EXPECT_EQ(FormatVersitAlarm(Audio, vf7bit, "AALARM", false, Start), "20240110T075000Z");
    TvAlarm Back;
    // Only the part before the first semicolon sets the trigger. The action comes from the
    // property name passed in, because the line itself has none.
    ParseVersitAlarm("20240110T075000Z;;1;", vf7bit, "AALARM", Back, false, 0, Start);
    EXPECT_EQ(Back.Action, aaAudio);
    EXPECT_TRUE(CalNear(Back.Trigger, -10 * kCalMinute));
    // A date alone is its midnight; a moment far from the start is held as
    // itself and written as itself.
    struct SevenBitCase {
        const char* Line;
        TDateTime Trigger;
    };
    // The bare date is midnight, nine hours before the start, so its trigger is -0.375. The moment
    // in 2040 is 16 years away and stays a moment: 08:00 UTC, held as 09:00 local.
    const SevenBitCase SevenBitCases[] = {
        {"20240110", EncodeDate(2024, 1, 10) - Start},
        {"20400110T080000Z", CalAt(2040, 1, 10, 9)},
    };
    for (const auto& C : SevenBitCases) {
        TvAlarm R;
        ParseVersitAlarm(C.Line, vf7bit, "DALARM", R, false, 0, Start);
        EXPECT_EQ(R.Action, aaDisplay);
        EXPECT_TRUE(CalNear(R.Trigger, C.Trigger)) << C.Line;
        TvAlarm Again;
        // The second reading must give the same kind of value as the first, whether that was an
        // offset or a moment.
        ParseVersitAlarm(FormatVersitAlarm(R, vf7bit, "DALARM", false, Start), vf7bit, "DALARM", Again, false, 0, Start);
        EXPECT_TRUE(CalNear(Again.Trigger, R.Trigger)) << C.Line;
    }
}

// ---- Zones ----

TEST(VersitCalendar, ZoneTextReadAndWritten) {
    const TvTimeZone Z = Berlin();
    const std::string Text = TimeZoneToVersit(Z, vf8bit);
    TvTimeZone R;
    EXPECT_TRUE(VersitToTimeZone(Text, R, vf8bit));
    EXPECT_EQ(TimeZoneToVersit(R, vf8bit), Text);
    EXPECT_EQ(R.Daylight.Recurrence.Month, 3);
    EXPECT_EQ(R.Daylight.Recurrence.Week, 5);
    EXPECT_EQ(R.Daylight.Recurrence.Day, 1);
    // The result is a fraction of a day. July falls between the March and October rules and gives
    // Daylight's offset, December gives Standard's.
    EXPECT_NEAR(GetVersitTimeZoneBias(R, true, CalAt(2024, 7, 1, 12)), 2.0 / 24, 1e-9);
    EXPECT_NEAR(GetVersitTimeZoneBias(R, true, CalAt(2024, 12, 1, 12)), 1.0 / 24, 1e-9);

    TvTimeZone Fixed;
    Fixed.TZID = "Asia/Kolkata";
    Fixed.Standard.Active = true;
    // With equal offsets, no rule and no name, the text has neither TZNAME nor RRULE, and an
    // inactive Daylight writes no block.
    Fixed.Standard.TZOffsetFrom = Fixed.Standard.TZOffsetTo = 5.5 / 24;
    Fixed.Standard.DTStart = CalAt(1970, 1, 1);
    EXPECT_EQ(TimeZoneToVersit(Fixed, vf8bit),
              "BEGIN:VTIMEZONE\r\nTZID:Asia/Kolkata\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\n"
              "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n");

    // The last of several observances holds.
    TvTimeZone Last;
    // Both STANDARD blocks fill the same record, and the later one replaces the name and the
    // offset of the first.
    VersitToTimeZone("BEGIN:VTIMEZONE\r\nTZID:T\r\n"
                     "BEGIN:STANDARD\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\n"
                     "BEGIN:STANDARD\r\nTZOFFSETTO:+0100\r\nTZNAME:Second\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                     Last, vf8bit);
    EXPECT_EQ(Last.Standard.TZName, "Second");
    EXPECT_NEAR(Last.Standard.TZOffsetTo, 1.0 / 24, 1e-9);
    EXPECT_FALSE(Last.Daylight.Active);
}

// ---- Bad input ----

TEST(VersitCalendar, AnyBytesReadWithoutHarm) {
    const std::string Deep = [] {
        std::string S;
        // 2000 alarms opened inside one another and never closed, to show that depth alone does
        // not break reading.
        for (int i = 0; i < 2000; ++i) S += "BEGIN:VALARM\r\n";
        return S;
    }();
    // Each text targets one weak spot of reading or writing: a missing end, numbers at or past the
    // 32-bit limit, months and weekdays out of range, zones that do not exist, odd names and
    // control bytes. The text starting with a zero byte needs its length of 9 given, since it
    // would otherwise end at that byte.
    const std::string Texts[] = {
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:no end\r\n",
        Cal("BEGIN:VEVENT\r\n" + Deep + "TRIGGER:-PT1M\r\nEND:VEVENT\r\n"),
        Cal("BEGIN:VEVENT\r\nDTSTART:99991231T235959Z\r\nRRULE:FREQ=DAILY;COUNT=2147483648;INTERVAL=2147483647;"
            "UNTIL=99991231T235959Z\r\nEND:VEVENT\r\n"),
        Cal("BEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\nTZOFFSETTO:+9999\r\nRRULE:FREQ=YEARLY;BYMONTH=13;BYDAY=9SU\r\n"
            "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nTZOFFSETTO:+2500\r\nRRULE:FREQ=YEARLY;BYMONTH=-3;BYDAY=-9SU\r\n"
            "END:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nDTSTART;TZID=nowhere:20240101T100000\r\nEND:VEVENT\r\n"),
        Cal("BEGIN:VEVENT\r\nRRULE:MP99999999999 99- MO\r\nEND:VEVENT\r\n", "1.0"),
        std::string("\0\r\n\xff:;;\r\n", 9),
        // A date line that gives no date does not decide how the others are
        // written.
        Cal("BEGIN:VEVENT\r\nDTSTART:garbage\r\nRECURRENCE-ID:20240418T090000\r\nEND:VEVENT\r\n", "1.0"),
        // A start that gives no date, in a zone it names by a TZID no zone
        // has, does not choose the zone the other lines are written in.
        Cal("BEGIN:VTIMEZONE\r\nTZID:A\r\nEND:VTIMEZONE\r\nBEGIN:VTIMEZONE\r\nTZID:B\r\nEND:VTIMEZONE\r\n"
            "BEGIN:VEVENT\r\nRECURRENCE-ID;TZID=C:20240418T090000\r\nDTSTART;TZID=C:20242418T110000\r\n"
            "END:VEVENT\r\n"),
        // A nested component whose BEGIN line holds a colon.
        Cal("BEGIN:VEVENT\r\nBEGIN:X-A\r:\r\nX:1\r\nEND:X-A\r\nEND:VEVENT\r\n", "1.0"),
        // ... or whose group does: "A:1.X-" is an X- line of group "A:1".
        Cal("BEGIN:A:1.X-\nBEGIN:VEVENT\r\nDTSTART:20240105T090000Z\r\n", "1.0"),
        // Nested components of lower-case names, kept as lines.
        Cal("BEGIN:X-lower\r\nA:1\r\nEND:X-lower\r\nBEGIN:VEVENT\r\nBEGIN:X-inner\r\nEND:X-inner\r\nEND:VEVENT\r\n"),
        Cal("BEGIN:X-TAB\x0b\r\nA:\xff\r\nEND:X-TAB\r\n", "1.0"),
        // A name of control bytes is written as blanks, which stay.
        Cal("BEGIN:VEVENT\r\nATTENDEE;CN=\"\x01\x02\t\":mailto:b@x.org\r\nEND:VEVENT\r\n"),
        // An alarm at the end, an hour before it: its trigger moves to the
        // start and stays there, whatever is left of the subtraction.
        Cal("BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20240328T090000\r\nDURATION:PT1H\r\nBEGIN:VALARM\r\n"
            "ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT60M\r\nEND:VALARM\r\nEND:VEVENT\r\n"),
    };
    for (const auto& T : Texts) {
        TvCalendar C;
        // The result is not checked, because some of these texts may be refused. What counts is
        // the state left behind and the text written from it.
        C.SetVersit(T);
        const std::string First = C.GetVersit(true);
        TvCalendar Again;
        Again.SetVersit(First);
        // The first output may differ from the input, but from then on reading and writing must
        // not change it. A field that was repaired only halfway would show up as a second change
        // here.
        EXPECT_EQ(Again.GetVersit(true), First);
    }
}

}  // namespace
}  // namespace corvane
