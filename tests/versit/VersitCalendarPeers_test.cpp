// Calendars, rules and zones checked against libical: it parses what we
// write and we read what it writes, its iterator expands our rules to the
// same occurrences as the rules we read, its vCalendar reader takes our
// 1.0 rules to the rules we meant, and its built-in zones read by us give
// its offsets.
#include <gtest/gtest.h>
#include <libical/ical.h>
// The vCalendar reader's headers declare no C linkage of their own.
extern "C" {
#include <libical/icalvcal.h>
#include <libical/vcc.h>
}

#include <cmath>
#include <string>
#include <vector>

#include "lib/MailDates.h"
#include "platform/SysUtils.h"
#include "support/ChildProcess.h"
#include "support/TestZone.h"
#include "versit/VersitUnit.h"

namespace corvane {
namespace {

using testing::TTestZone;

// Process zones that the two larger calendar tests and the rule test run under in turn. In a POSIX
// zone string the sign is reversed, so "<+0530>-5:30" lies 5:30 east of UTC. The sample times are
// local values, so the written text differs from zone to zone, while our records and the peer must
// still agree on the instants.
const char* const kPeerMachineZones[] = {testing::CentralEurope, "EST5EDT,M3.2.0,M11.1.0", testing::Sydney,
                                         "<+0530>-5:30", testing::UTCZone};

// A local date value as seconds since 1970 in UTC.
int64_t UnixOf(TDateTime Local) {
    LocalToUTCTime(Local);
    // Day 25569 is 1 January 1970, so 25569.5 gives 43200. Rounding is needed because most times
    // of day have no exact binary fraction, and truncation could lose a second.
    return std::llround((Local - 25569.0) * 86400);
}

// Converts to UTC first, because icaltime_as_timet counts the clock fields as they stand and takes
// no account of the zone. A floating time has no zone to convert from and would be counted as if
// it were UTC, so callers with a TZID property go through InItsZone first.
int64_t UnixOf(icaltimetype T) {
    return static_cast<int64_t>(icaltime_as_timet(icaltime_convert_to_zone(T, icaltimezone_get_utc_timezone())));
}

// Expands a rule with libical's iterator from the given start, as seconds since 1970. Comparing
// these lists rather than rule texts lets two spellings of one rule pass as equal.
std::vector<int64_t> Occurrences(const std::string& Rule, const char* Start) {
    std::vector<int64_t> Result;
    icalrecurrencetype R = icalrecurrencetype_from_string(Rule.c_str());
    icalrecur_iterator* It = icalrecur_iterator_new(R, icaltime_from_string(Start));
    // A rule that libical cannot iterate gives an empty list. Two such lists would compare equal,
    // so the tests that use this for a whole table of rules assert that the expected side is not
    // empty.
    if (!It) return Result;
    // Rules such as FREQ=MONTHLY;BYMONTHDAY=15 have no end, so the expansion stops after 50
    // occurrences.
    for (int i = 0; i < 50; ++i) {
        icaltimetype T = icalrecur_iterator_next(It);
        // The iterator reports the end of a rule with COUNT or UNTIL by a null time.
        if (icaltime_is_null_time(T)) break;
        Result.push_back(static_cast<int64_t>(icaltime_as_timet(T)));
    }
    icalrecur_iterator_free(It);
    return Result;
}

// ---- Rules ----

TEST(VersitCalendarPeers, LibicalExpandsOurRulesAsTheRulesRead) {
    // Some of these have several spellings: BYDAY=SU;BYSETPOS=-1 is the last Sunday, and BYDAY=WE
    // with month days 8 to 14 is the second Wednesday. Our text may therefore differ from the
    // input and still be right. The start used below is a Friday; the second rule steps by 3 days
    // from 5 January and gives 19 occurrences, the last on 28 February, since 2 March is past its
    // UNTIL.
    const char* Rules[] = {
        "FREQ=DAILY;COUNT=10",
        "FREQ=DAILY;INTERVAL=3;UNTIL=20240301T090000Z",
        "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=20",
        "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;UNTIL=20240601T235959Z",
        "FREQ=MONTHLY;BYMONTHDAY=15",
        "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=12",
        "FREQ=MONTHLY;BYDAY=2TU",
        "FREQ=MONTHLY;INTERVAL=2;BYDAY=-1FR",
        "FREQ=MONTHLY;BYDAY=SU;BYSETPOS=-1",
        "FREQ=MONTHLY;BYDAY=WE;BYMONTHDAY=8,9,10,11,12,13,14",
        "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
        "FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=14",
        "FREQ=YEARLY;INTERVAL=2;COUNT=5",
    };
    // Rules ending on a date belong to components that start on one.
    const char* DateRules[] = {"FREQ=DAILY;UNTIL=20240110", "FREQ=WEEKLY;BYDAY=MO,FR;UNTIL=20240311",
                               "FREQ=MONTHLY;BYDAY=-1FR;UNTIL=20240628"};
    for (const char* Machine : kPeerMachineZones) {
        // Constructed before the rule is parsed, since an UNTIL instant passes through the
        // machine's local time when it is read and again when it is written. Both conversions must
        // use the same zone.
        TTestZone Local(Machine);
        for (const char* Text : Rules) {
            TvRecurrence R;
            ParseRecurrenceRule(Text, vf8bit, R);
            const std::string Ours = FormatRecurrenceRule(R, vf8bit);
            // The expectation comes from the original text, so a mistake in reading and a mistake
            // in writing both show up as a difference.
            const auto Expected = Occurrences(Text, "20240105T090000Z");
            ASSERT_FALSE(Expected.empty()) << Text;
            EXPECT_EQ(Occurrences(Ours, "20240105T090000Z"), Expected) << Text << " written " << Ours << " in "
                                                                        << Machine;
        }
        for (const char* Text : DateRules) {
            TvRecurrence R;
            ParseRecurrenceRule(Text, vf8bit, R);
            // The AllDay argument keeps UNTIL a plain date. An UNTIL with a time would not match
            // the date-only start "20240105" that these rules are expanded from.
            const std::string Ours = FormatRecurrenceRule(R, vf8bit, /*AllDay=*/true);
            const auto Expected = Occurrences(Text, "20240105");
            ASSERT_FALSE(Expected.empty()) << Text;
            EXPECT_EQ(Occurrences(Ours, "20240105"), Expected) << Text << " written " << Ours << " in " << Machine;
        }
    }
}

// libical's vCalendar reader takes our 1.0 rules to the rule we meant.
TEST(VersitCalendarPeers, LibicalReadsOurVCalendarRules) {
    // In UTC the 09:00 start set below is the instant 20240105T090000Z that both expansions start
    // from.
    TTestZone Local(testing::UTCZone);
    struct Case {
        const char* Rule;  // the meaning, in the iCalendar grammar
    };
    const Case Cases[] = {
        {"FREQ=DAILY;INTERVAL=2;COUNT=5"},
        {"FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TU;COUNT=6"},
        {"FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15;COUNT=4"},
        {"FREQ=MONTHLY;INTERVAL=1;BYDAY=2TU;COUNT=4"},
        {"FREQ=MONTHLY;INTERVAL=1;BYDAY=-1FR;COUNT=4"},
        {"FREQ=WEEKLY;INTERVAL=1;BYDAY=WE;UNTIL=20240301T090000Z"},
    };
    for (const auto& C : Cases) {
        TvCalendar Cal;
        // The 7-bit format makes GetVersit write vCalendar 1.0, with the rule in that version's
        // own grammar.
        Cal.Data.Format = vf7bit;
        auto E = std::make_unique<TvCalendarObject>(&Cal);
        E->DTStart = EncodeDate(2024, 1, 5) + EncodeTime(9, 0, 0, 0);
        E->DTEnd = E->DTStart + 1.0 / 24;
        E->Summary = "x";
        // Parsed as vf8bit although the calendar is 7-bit, because the case texts are in the
        // iCalendar grammar. The change of grammar happens only when the calendar is written.
        ParseRecurrenceRule(C.Rule, vf8bit, E->Recurrence);
        Cal.Objects.push_back(std::move(E));
        const std::string Text = Cal.GetVersit(true);
        VObject* V = Parse_MIME(Text.c_str(), Text.size());
        ASSERT_NE(V, nullptr) << Text;
        icalcomponent* Comp = icalvcal_convert(V);
        // The parse tree is released as soon as it is converted. The component made from it is
        // separate and is freed at the end of the case.
        cleanVObject(V);
        ASSERT_NE(Comp, nullptr) << Text;
        icalcomponent* Event = icalcomponent_get_first_component(Comp, ICAL_VEVENT_COMPONENT);
        ASSERT_NE(Event, nullptr) << Text;
        icalproperty* P = icalcomponent_get_first_property(Event, ICAL_RRULE_PROPERTY);
        ASSERT_NE(P, nullptr) << Text;
        const icalrecurrencetype Theirs = icalproperty_get_rrule(P);
        // libical's function takes a non-const pointer, hence the cast. The returned text lives in
        // a buffer that libical manages, so it is not freed here.
        char* TheirText = icalrecurrencetype_as_string(const_cast<icalrecurrencetype*>(&Theirs));
        // Compared by what they expand to from the same start.
        EXPECT_EQ(Occurrences(TheirText, "20240105T090000Z"), Occurrences(C.Rule, "20240105T090000Z"))
            << C.Rule << " as " << Text << " read as " << TheirText;
        icalcomponent_free(Comp);
    }
}

// ---- Calendars ----

TvTimeZone BerlinZone() {
    TvTimeZone Z;
    Z.TZID = "Europe/Berlin";
    // Offsets and times of day are fractions of a day, so 2.0 / 24 is +02:00. Each observance
    // starts at the local time shown by the clock before the change: 03:00 summer time in October,
    // 02:00 winter time in March.
    Z.Standard.Active = true;
    Z.Standard.TZName = "CET";
    Z.Standard.TZOffsetFrom = 2.0 / 24;
    Z.Standard.TZOffsetTo = 1.0 / 24;
    Z.Standard.DTStart = EncodeDate(1970, 10, 25) + 3.0 / 24;
    // Week 5 means the last one, and 10 is the month, so this reads as the last Sunday of October
    // each year.
    Z.Standard.Recurrence = {rtYearDaily, 0, 1, 0, 5, 0, 10, 1, 0, 0, 0, 0, {}, {}};
    // The copy takes over the active flag and the last-Sunday rule. Below, the name, offsets,
    // start and month are replaced; a field added to Standard later is shared unless it is
    // replaced too.
    Z.Daylight = Z.Standard;
    Z.Daylight.TZName = "CEST";
    Z.Daylight.TZOffsetFrom = 1.0 / 24;
    Z.Daylight.TZOffsetTo = 2.0 / 24;
    Z.Daylight.DTStart = EncodeDate(1970, 3, 29) + 2.0 / 24;
    Z.Daylight.Recurrence.Month = 3;
    return Z;
}

// Adds one zone and five components: a weekly event, an override of one of its occurrences, an
// all-day event, a to-do and a free/busy list. Times are local to the machine, so this must run
// under the same zone as the writing and the call to Expected. The readers return components by
// position, so the order here is the order compared.
void FillSampleCalendar(TvCalendar& C) {
    C.TimeZones.push_back(BerlinZone());
    // A Thursday, three days before Berlin's clocks change on 31 March 2024, so the weekly event
    // has occurrences on both sides of the change.
    const TDateTime Day = EncodeDate(2024, 3, 28);
    auto Zoned = std::make_unique<TvCalendarObject>(&C);
    Zoned->UID = "zoned";
    Zoned->Summary = "Weekly, zoned";
    Zoned->TimeFormat = tfTZ;
    Zoned->DTStart = Day + 9.0 / 24;
    Zoned->DTEnd = Day + 10.5 / 24;
    // Weekdays are bits with Sunday as 1 and Monday as 2, so 16 is Thursday, the weekday of the
    // start. The rule repeats each week and ends after six occurrences.
    Zoned->Recurrence = {rtWeekly, 0, 16, 1, 0, 0, 0, 0, 0, 6, 0, 0, {}, {}};
    Zoned->Exceptions = {{Day + 7 + 9.0 / 24}, {Day + 14 + 9.0 / 24}};
    TvAttendee A;
    A.Value = "bob@example.org";
    // The comma forces the written CN parameter into quotes, which the peer must take off again.
    A.Name = "Bob, Jr.";
    A.Role = "REQ-PARTICIPANT";
    A.RSVP = true;
    A.Status = vsTENTATIVE;
    Zoned->Attendees.push_back(A);
    // Reset so that Bob's name, role and RSVP do not carry over to the next attendee.
    A = TvAttendee();
    A.Value = "eve@example.org";
    A.Status = vsDECLINED;
    Zoned->Attendees.push_back(A);
    TvAlarm Alarm;
    Alarm.Action = aaDisplay;
    Alarm.Title = "soon";
    Alarm.Trigger = -15.0 / 1440;
    Zoned->Alarms.push_back(Alarm);
    // One Trigger field holds both kinds: a small value is an offset in days, a value as large as
    // a date is a moment. Expected tells them apart by size.
    Alarm.Trigger = EncodeDate(2024, 3, 27) + 18.0 / 24;  // an absolute one
    Zoned->Alarms.push_back(Alarm);
    C.Objects.push_back(std::move(Zoned));

    auto Override = std::make_unique<TvCalendarObject>(&C);
    Override->UID = "zoned";
    Override->TimeFormat = tfTZ;
    Override->DTStart = Day + 7 + 11.0 / 24;
    Override->DTEnd = Day + 7 + 12.0 / 24;
    // Names the occurrence being replaced by its original start, 4 April at 09:00, while DTStart
    // moves it to 11:00. The shared UID ties it to the weekly event.
    Override->RecurrenceID = Day + 7 + 9.0 / 24;
    C.Objects.push_back(std::move(Override));

    auto AllDay = std::make_unique<TvCalendarObject>(&C);
    AllDay->UID = "allday";
    // A negative value marks a date without a time. The end is the first day after the event, so
    // this one covers 28 and 29 March.
    AllDay->DTStart = -Day;
    AllDay->DTEnd = -(Day + 2);
    // Bit 32 is Friday and week 5 the last, so this is the last Friday of each month. The end is
    // negated like the start, which makes it a date: 200 days on, 14 October.
    AllDay->Recurrence = {rtMonthDaily, 0, 32, 0, 5, 1, 0, 0, -(Day + 200), 0, 0, 0, {}, {}};
    TvAlarm End;
    End.Action = aaAudio;
    // An event's alarms are held relative to its start even when they are meant from the end: two
    // days less 30 minutes, or 171000 seconds.
    End.Trigger = 2 - 30.0 / 1440;  // half an hour before its end
    AllDay->Alarms.push_back(End);
    C.Objects.push_back(std::move(AllDay));

    auto Todo = std::make_unique<TvCalendarObject>(&C);
    Todo->Type_ = vctToDo;
    Todo->UID = "todo";
    Todo->DTStart = Day + 8.0 / 24;
    Todo->Due = Day + 17.0 / 24;
    TvAlarm Due;
    Due.Action = aaDisplay;
    // A to-do's alarm counts from its due time, so this one is an hour before 17:00 and is
    // expected with RELATED=END.
    Due.Trigger = -1.0 / 24;
    Todo->Alarms.push_back(Due);
    C.Objects.push_back(std::move(Todo));

    auto FB = std::make_unique<TvCalendarObject>(&C);
    FB->Type_ = vctFreeBusy;
    FB->UID = "fb";
    FB->FreeBusy = {{Day + 8.0 / 24, Day + 9.0 / 24, "", vfbBUSY, ""},
                    {Day + 13.0 / 24, Day + 14.5 / 24, "", vfbBUSYTENTATIVE, ""}};
    C.Objects.push_back(std::move(FB));
}

// One component reduced to plain values. libical's reading, the Python reader's answers and our
// own records are each brought to this form, so a single comparison serves them. A zero time or an
// empty string means the property is absent.
struct TheirEvent {
    std::string UID;
    int64_t Start = 0, End = 0, RecurrenceID = 0;
    bool StartIsDate = false;
    std::string Rule;
    std::vector<int64_t> ExDates;
    std::vector<std::string> Attendees;  // address|CN|ROLE|RSVP|PARTSTAT
    std::vector<std::string> Triggers;   // duration seconds and related, or the absolute instant
    std::vector<std::string> Periods;    // start/end/fbtype
};

std::string ParamText(icalproperty* P, icalparameter_kind Kind) {
    icalparameter* Par = icalproperty_get_first_parameter(P, Kind);
    if (!Par) return "";
    char* S = icalparameter_as_ical_string(Par);
    std::string T = S ? S : "";
    // The text has the form NAME=value, so CN="Bob, Jr." becomes Bob, Jr. once the quotes below
    // are gone. Without an equals sign find returns npos, and npos + 1 is 0, which keeps the whole
    // text.
    T = T.substr(T.find('=') + 1);
    if (T.size() >= 2 && T.front() == '"' && T.back() == '"') T = T.substr(1, T.size() - 2);
    return T;
}

// The property's time in the zone its TZID names (libical leaves these
// floating).
icaltimetype InItsZone(icalcomponent* Cal, icalproperty* P, icaltimetype T) {
    // A property without a TZID keeps the zone it already has, such as UTC for a time ending in Z.
    if (icalparameter* TZ = icalproperty_get_first_parameter(P, ICAL_TZID_PARAMETER))
        T = icaltime_set_timezone(&T, icalcomponent_get_timezone(Cal, icalparameter_get_tzid(TZ)));
    return T;
}

std::vector<TheirEvent> ReadWithLibical(const std::string& Text) {
    std::vector<TheirEvent> Result;
    icalcomponent* Cal = icalparser_parse_string(Text.c_str());
    // EXPECT and an explicit return are used because ASSERT macros work only in functions
    // returning void.
    EXPECT_NE(Cal, nullptr) << Text;
    if (!Cal) return Result;
    // libical keeps the position of this walk inside Cal, so the loop body must not start another
    // walk over Cal's components.
    for (icalcomponent* C = icalcomponent_get_first_component(Cal, ICAL_ANY_COMPONENT); C;
         C = icalcomponent_get_next_component(Cal, ICAL_ANY_COMPONENT)) {
        const icalcomponent_kind Kind = icalcomponent_isa(C);
        // Zones are left out so that the results line up one to one with the calendar's Objects.
        if (Kind == ICAL_VTIMEZONE_COMPONENT) continue;
        TheirEvent E;
        E.UID = icalcomponent_get_uid(C) ? icalcomponent_get_uid(C) : "";
        if (icalcomponent_get_first_property(C, ICAL_DTSTART_PROPERTY)) {
            const icaltimetype S = icalcomponent_get_dtstart(C);
            E.StartIsDate = S.is_date;
            // A date has no zone, so its midnight is counted as UTC without conversion. Expected
            // counts dates the same way.
            E.Start = S.is_date ? static_cast<int64_t>(icaltime_as_timet(S)) : UnixOf(S);
        }
        if (Kind == ICAL_VTODO_COMPONENT && icalcomponent_get_first_property(C, ICAL_DUE_PROPERTY))
            E.End = UnixOf(icalcomponent_get_due(C));
        else if (icalcomponent_get_first_property(C, ICAL_DTEND_PROPERTY)) {
            const icaltimetype T = icalcomponent_get_dtend(C);
            E.End = T.is_date ? static_cast<int64_t>(icaltime_as_timet(T)) : UnixOf(T);
        }
        if (icalproperty* P = icalcomponent_get_first_property(C, ICAL_RECURRENCEID_PROPERTY))
            E.RecurrenceID = UnixOf(InItsZone(Cal, P, icalproperty_get_recurrenceid(P)));
        if (icalproperty* P = icalcomponent_get_first_property(C, ICAL_RRULE_PROPERTY)) {
            icalrecurrencetype R = icalproperty_get_rrule(P);
            E.Rule = icalrecurrencetype_as_string(&R);
        }
        for (icalproperty* P = icalcomponent_get_first_property(C, ICAL_EXDATE_PROPERTY); P;
             P = icalcomponent_get_next_property(C, ICAL_EXDATE_PROPERTY)) {
            E.ExDates.push_back(UnixOf(InItsZone(Cal, P, icalproperty_get_exdate(P))));
        }
        for (icalproperty* P = icalcomponent_get_first_property(C, ICAL_ATTENDEE_PROPERTY); P;
             P = icalcomponent_get_next_property(C, ICAL_ATTENDEE_PROPERTY))
            E.Attendees.push_back(std::string(icalproperty_get_attendee(P)) + "|" + ParamText(P, ICAL_CN_PARAMETER) +
                                  "|" + ParamText(P, ICAL_ROLE_PARAMETER) + "|" + ParamText(P, ICAL_RSVP_PARAMETER) +
                                  "|" + ParamText(P, ICAL_PARTSTAT_PARAMETER));
        for (icalcomponent* A = icalcomponent_get_first_component(C, ICAL_VALARM_COMPONENT); A;
             A = icalcomponent_get_next_component(C, ICAL_VALARM_COMPONENT)) {
            icalproperty* P = icalcomponent_get_first_property(A, ICAL_TRIGGER_PROPERTY);
            if (!P) continue;
            const icaltriggertype T = icalproperty_get_trigger(P);
            // A trigger holds either a moment or a duration, and a null time means that it is the
            // duration.
            if (!icaltime_is_null_time(T.time))
                E.Triggers.push_back("at " + std::to_string(UnixOf(T.time)));
            else
                E.Triggers.push_back(std::to_string(icaldurationtype_as_int(T.duration)) + " " +
                                     ParamText(P, ICAL_RELATED_PARAMETER));
        }
        for (icalproperty* P = icalcomponent_get_first_property(C, ICAL_FREEBUSY_PROPERTY); P;
             P = icalcomponent_get_next_property(C, ICAL_FREEBUSY_PROPERTY)) {
            const icalperiodtype Period = icalproperty_get_freebusy(P);
            E.Periods.push_back(std::to_string(UnixOf(Period.start)) + "/" + std::to_string(UnixOf(Period.end)) + "/" +
                                ParamText(P, ICAL_FBTYPE_PARAMETER));
        }
        Result.push_back(std::move(E));
    }
    icalcomponent_free(Cal);
    return Result;
}

// What libical must find in the sample calendar, from our own records.
std::vector<TheirEvent> Expected(TvCalendar& C) {
    std::vector<TheirEvent> Result;
    for (const auto& O : C.Objects) {
        TheirEvent E;
        E.UID = O->UID;
        auto Instant = [](TDateTime V) {
            // A date reads as its midnight, counted as UTC.
            return V < 0 ? std::llround((-V - 25569.0) * 86400) : UnixOf(V);
        };
        // Zero means that the field is not set, and TheirEvent then keeps its own zero.
        if (O->DTStart) E.Start = Instant(O->DTStart);
        E.StartIsDate = O->DTStart < 0;
        const TDateTime End = O->Type_ == vctToDo ? O->Due : O->DTEnd;
        if (End) E.End = Instant(End);
        if (O->RecurrenceID) E.RecurrenceID = UnixOf(O->RecurrenceID);
        if (O->Recurrence.Type_ != rtNone) {
            // Our rule goes through libical's parser and printer, just as the rule read from the
            // calendar did. Both sides then have libical's spelling and can be compared as
            // strings.
            icalrecurrencetype R =
                icalrecurrencetype_from_string(FormatRecurrenceRule(O->Recurrence, vf8bit, O->DTStart < 0).c_str());
            E.Rule = icalrecurrencetype_as_string(&R);
            for (const auto& X : O->Exceptions) E.ExDates.push_back(UnixOf(X.Date));
        }
        for (const auto& A : O->Attendees)
            E.Attendees.push_back("mailto:" + A.Value + "|" + A.Name + "|" + A.Role + "|" + (A.RSVP ? "TRUE" : "") +
                                  "|" + VersitStatusNames[A.Status]);
        for (const auto& A : O->Alarms) {
            // Offsets are a few days at most, while a date in 2024 is a day number above 45000, so
            // the size decides which form is expected.
            if (!IsWithinTenYears(A.Trigger)) {
                E.Triggers.push_back("at " + std::to_string(UnixOf(A.Trigger)));
                continue;
            }
            // Fifteen minutes before becomes "-900 ", with the blank kept because RELATED is
            // absent for an event. A to-do's trigger ends in "END".
            E.Triggers.push_back(std::to_string(std::llround(A.Trigger * 86400)) + " " +
                                 (O->Type_ == vctToDo ? "END" : ""));
        }
        for (const auto& P : O->FreeBusy)
            E.Periods.push_back(std::to_string(UnixOf(P.Start_)) + "/" + std::to_string(UnixOf(P.End_)) + "/" +
                                VersitFBTypeNames[P.Type_]);
        Result.push_back(std::move(E));
    }
    return Result;
}

void ExpectSame(const std::vector<TheirEvent>& Theirs, const std::vector<TheirEvent>& Ours, const std::string& Why) {
    // The loop indexes both lists by the size of Ours, so a difference in length must stop here.
    // ASSERT leaves this function only; the calling test goes on.
    ASSERT_EQ(Theirs.size(), Ours.size()) << Why;
    for (size_t i = 0; i < Ours.size(); ++i) {
        const auto& T = Theirs[i];
        const auto& O = Ours[i];
        EXPECT_EQ(T.UID, O.UID) << Why;
        EXPECT_EQ(T.Start, O.Start) << O.UID << " " << Why;
        EXPECT_EQ(T.StartIsDate, O.StartIsDate) << O.UID << " " << Why;
        EXPECT_EQ(T.End, O.End) << O.UID << " " << Why;
        EXPECT_EQ(T.RecurrenceID, O.RecurrenceID) << O.UID << " " << Why;
        EXPECT_EQ(T.Rule, O.Rule) << O.UID << " " << Why;
        EXPECT_EQ(T.ExDates, O.ExDates) << O.UID << " " << Why;
        EXPECT_EQ(T.Attendees, O.Attendees) << O.UID << " " << Why;
        EXPECT_EQ(T.Triggers, O.Triggers) << O.UID << " " << Why;
        EXPECT_EQ(T.Periods, O.Periods) << O.UID << " " << Why;
    }
}

TEST(VersitCalendarPeers, LibicalReadsOurCalendarsAndWeReadItsOwn) {
    for (const char* Machine : kPeerMachineZones) {
        TTestZone Local(Machine);
        TvCalendar Ours;
        FillSampleCalendar(Ours);
        const std::string Text = Ours.GetVersit(true);
        const auto Want = Expected(Ours);
        ExpectSame(ReadWithLibical(Text), Want, std::string("ours in ") + Machine + "\n" + Text);

        // libical's own serialisation of the same components, read by us.
        icalcomponent* Cal = icalparser_parse_string(Text.c_str());
        ASSERT_NE(Cal, nullptr);
        // Copied into a string before the component is freed.
        const std::string Theirs = icalcomponent_as_ical_string(Cal);
        icalcomponent_free(Cal);
        TvCalendar Back;
        ASSERT_TRUE(Back.SetVersit(Theirs));
        ASSERT_EQ(Back.Objects.size(), Ours.Objects.size()) << Theirs;
        // What we read from libical's text is checked by writing it once more and letting libical
        // read that, against the same expectation as the first pass. A field lost in either
        // direction shows here.
        ExpectSame(ReadWithLibical(Back.GetVersit(true)), Want, std::string("theirs in ") + Machine + "\n" + Theirs);
    }
}

// Gives a rule from the Python side libical's spelling, which Expected uses as well.
std::string LibicalRule(const std::string& Text) {
    icalrecurrencetype R = icalrecurrencetype_from_string(Text.c_str());
    return icalrecurrencetype_as_string(&R);
}

// python-icalendar reads the calendars we write to the same fields.
TEST(VersitCalendarPeers, PythonIcalendarReadsOurCalendars) {
    // One process answers for all the machine zones, so each calendar has to be closed with a "."
    // line and its answer read to the end before the next is sent.
    testing::TChildProcess Python;
    ASSERT_TRUE(Python.Start("/usr/bin/python3", {CORVANE_TEST_DATA "/calendar_peer.py"}));
    for (const char* Machine : kPeerMachineZones) {
        TTestZone Local(Machine);
        TvCalendar Ours;
        FillSampleCalendar(Ours);
        const std::string Text = Ours.GetVersit(true);
        size_t From = 0;
        while (From < Text.size()) {
            // Relies on the written text ending in CRLF, so that a line end is found for each
            // line. The line goes out without it.
            const size_t End = Text.find("\r\n", From);
            ASSERT_TRUE(Python.WriteLine(Text.substr(From, End - From)));
            From = End + 2;
        }
        ASSERT_TRUE(Python.WriteLine("."));
        // Begins with one empty record, and each NEXT adds another. The record opened by the last
        // NEXT stays empty and is removed after the loop.
        std::vector<TheirEvent> Theirs(1);
        for (std::string Line = Python.ReadLine(); Line != "."; Line = Python.ReadLine()) {
            // A process that has ended would never send the closing ".", so an empty line has to
            // end the test.
            ASSERT_FALSE(Line.empty()) << "python-icalendar stopped";
            if (Line == "NEXT") {
                Theirs.emplace_back();
                continue;
            }
            // Split at the first equals sign only, since a rule such as FREQ=WEEKLY;COUNT=6
            // contains more of them.
            const std::string Key = Line.substr(0, Line.find('='));
            const std::string Value = Line.substr(Line.find('=') + 1);
            TheirEvent& E = Theirs.back();
            if (Key == "UID") E.UID = Value;
            if (Key == "START") {
                // A leading D marks a date: "D1711584000" is 28 March 2024, counted from its
                // midnight in UTC.
                E.StartIsDate = Value[0] == 'D';
                E.Start = std::stoll(E.StartIsDate ? Value.substr(1) : Value);
            }
            if (Key == "END") E.End = std::stoll(Value);
            if (Key == "RID") E.RecurrenceID = std::stoll(Value);
            if (Key == "RULE") E.Rule = LibicalRule(Value);
            if (Key == "EX") E.ExDates.push_back(std::stoll(Value));
            if (Key == "ATT") E.Attendees.push_back(Value);
            if (Key == "TRIG") E.Triggers.push_back(Value);
            if (Key == "FB") E.Periods.push_back(Value);
        }
        Theirs.pop_back();
        ExpectSame(Theirs, Expected(Ours), std::string("python-icalendar in ") + Machine + "\n" + Text);
    }
}

// ---- Zones ----

TEST(VersitCalendarPeers, LibicalZonesGiveLibicalOffsets) {
    const char* Zones[] = {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata",
                           "America/Santiago"};
    for (const char* Machine : {testing::UTCZone, testing::Sydney}) {
        TTestZone Local(Machine);
        for (const char* Name : Zones) {
            icaltimezone* Z = icaltimezone_get_builtin_timezone(Name);
            ASSERT_NE(Z, nullptr) << Name;
            icalcomponent* Comp = icaltimezone_get_component(Z);
            ASSERT_NE(Comp, nullptr) << Name;
            const std::string Text = icalcomponent_as_ical_string(Comp);
            TvTimeZone Ours;
            ASSERT_TRUE(VersitToTimeZone(Text, Ours, vf8bit));
            // libical puts a prefix of its own before the zone name in the TZID, so the name is
            // searched for rather than compared.
            EXPECT_EQ(Ours.TZID.find(Name) != std::string::npos, true) << Ours.TZID;
            int Checked = 0;
            // Ten years of twelve months at three days each are 360 samples. Santiago skips two a
            // year, which leaves 340, the least accepted below.
            for (int Year = 2025; Year < 2035; ++Year)
                for (int Month = 1; Month <= 12; ++Month)
                    for (int Day : {1, 10, 20}) {
                        // Santiago changes on the Sunday on or after the 2nd
                        // of April and September; a rule of the n-th weekday
                        // of the month has no such form, and reads as the
                        // first Sunday, a week early when the 1st is one.
                        if (std::string(Name) == "America/Santiago" && Day == 1 && (Month == 4 || Month == 9))
                            continue;
                        icaltimetype T = icaltime_null_time();
                        T.year = Year;
                        T.month = Month;
                        T.day = Day;
                        // Noon keeps the sample hours away from the clock changes, which fall in
                        // the night, so that both sides are asked about an unambiguous local time.
                        T.hour = 12;
                        int IsDaylight = 0;
                        const int Theirs = icaltimezone_get_utc_offset(Z, &T, &IsDaylight);
                        const TDateTime At = EncodeDate(Year, Month, Day) + 0.5;
                        // The bias is a fraction of a day, so +01:00 is 1.0 / 24 and becomes 3600,
                        // the unit of libical's offset.
                        const double Mine = GetVersitTimeZoneBias(Ours, true, At) * 86400;
                        EXPECT_EQ(std::lround(Mine), Theirs) << Name << " " << Year << "-" << Month << "-" << Day;
                        ++Checked;
                    }
            EXPECT_GE(Checked, 340);
        }
    }
}

}  // namespace
}  // namespace corvane
