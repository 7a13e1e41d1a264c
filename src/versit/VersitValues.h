#pragma once
// The values of versit text: dates, date-times, durations and UTC offsets
// read into the platform's day counts and written back, and the calendar
// time zone (VTIMEZONE) as a record asked for its offset at a moment.
//
// Date values are local day counts with three conventions: 0 is "not set"
// and is never written; an all-day date (VALUE=DATE) is held negated; a
// magnitude of at most 3650 days is a duration or relative offset, a larger
// one a date. Zones are the machine's (platform TimeZone, injectable in
// tests). Readers never fail: undecodable text reads as 0.
//
// Thread-safety: every routine may run on any thread; records are plain
// values owned by their holder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "versit/VersitTypes.h"

namespace corvane {

// How the date-times of a calendar component are written.
enum TvTimeFormat : uint8_t { tfUTC, tfFloating, tfTZ };

enum TRecurrenceType : uint8_t {
    rtNone,
    rtDaily,
    rtWeekly,
    rtMonthPosition,
    rtMonthDaily,
    rtYearMonthly,
    rtYearDaily
};

// A recurrence rule; a zeroed record (rtNone) means none. Day holds weekday
// bits (Sunday 1, Monday 2 ... Saturday 64); Week is 1..4, 5 for the last.
struct TvRecurrence {
    TRecurrenceType Type_ = rtNone;
    int32_t DayRepeat = 0;
    int32_t Day = 0;
    int32_t WeekRepeat = 0;
    int32_t Week = 0;
    int32_t MonthRepeat = 0;
    int32_t Month = 0;
    int32_t YearRepeat = 0;
    TDateTime Until_ = 0;
    int32_t Occurences = 0;
    // BYSETPOS over several weekdays: the n-th of the month's days that are
    // one of Day (negative from the month's end), one day a month; Week is
    // then 0. 0 when the rule has none.
    int32_t SetPos = 0;
    // The first day of a week (WKST), 0 Sunday ... 6 Saturday. The iCalendar
    // reader gives a text without one Monday, its default there.
    int32_t WeekStart = 0;
    // What the iCalendar text says that these fields cannot keep, "; "
    // between the parts; empty when they keep the whole rule. A calendar
    // component adds its RDATE and EXRULE lines here.
    std::string Unkept;
    // The text the rule was read from, for a reader's messages.
    std::string Source;
};

// One observance of a zone. Offsets are fractions of a day, east positive.
struct TvTimeZoneData {
    bool Active = false;
    double TZOffsetFrom = 0;
    double TZOffsetTo = 0;
    std::string TZName;
    TDateTime DTStart = 0;  // its time of day is the transition time
    TvRecurrence Recurrence;
};

struct TvTimeZone {
    std::string TZID;
    std::string TZURL;
    TvTimeZoneData Standard;
    TvTimeZoneData Daylight;
};
using TvTimeZones = std::vector<TvTimeZone>;

// An attendee of a calendar component (ATTENDEE).
struct TvAttendee {
    std::string Value;  // the address, lower case, without "mailto:"
    std::string Name;   // CN
    TVersitStatus Status = vsNone;  // PARTSTAT
    std::string Role;   // ROLE, as written
    bool RSVP = false;
    std::string ID;     // for callers; not part of the text
};
using TvAttendees = std::vector<TvAttendee>;

// An alarm. Trigger is an offset from the component's reference time (its
// start, a to-do's due time) when within ten years, else a moment.
struct TvAlarm {
    TAlarmAction Action = aaAudio;
    TDateTime Trigger = 0;
    TDateTime LastAck = 0;  // X-MOZ-LASTACK
    std::string Title;      // DESCRIPTION
    std::string Value;      // sound or procedure (ATTACH), or e-mail address
};
using TvAlarms = std::vector<TvAlarm>;

// One busy or free period (FREEBUSY).
struct TvFreeBusy {
    TDateTime Start_ = 0;
    TDateTime End_ = 0;
    std::string SLabel;  // X-SUMMARY
    TVersitFBType Type_ = vfbBUSY;
    std::string UID;     // X-SERVER-UID, written only
};
using TvFreeBusyList = std::vector<TvFreeBusy>;

bool IsDateSet(TDateTime Value);
// The whole part is below 0: a date without time.
bool IsAllDayNumber(TDateTime Value);
bool IsTimedDayNumber(int32_t WholeDays);
// A magnitude of at most 3650 days: a duration, not a date.
bool IsWithinTenYears(TDateTime Value);

// Mode 0 reads a date (dashes ignored, yyyymmdd, "--mmdd" in 1904; years
// below 1900 mapped into the 1900s), always positive. Mode 1 reads a
// date-time: a date alone comes back negated; "Z" moves UTC to local time,
// otherwise Zone (when given) is the zone the time is local to. Mode 2 reads
// a duration starting with "+", "-" or "P" (W, D, H, M, S; 16-bit fields)
// and anything else as a mode 1 date-time. TimeFormat receives the form
// found in mode 1. 0 for an empty or undecodable text.
TDateTime ParseVersitDateTime(std::string_view Text, int32_t Mode, TvTimeFormat* TimeFormat = nullptr,
                              const TvTimeZone* Zone = nullptr);
// The text of Value in Mode (0 date, 1 date-time, 2 duration or trigger);
// empty for 0 outside mode 2. With Name and Parser the item is also added
// (with VALUE=DATE, DURATION or DATE-TIME where the form needs it) and
// stored in pItem. FormatStr replaces the UTC pattern of mode 1. Mode 2
// writes a value beyond ten years as a UTC date-time, an all-day one as its
// day's local midnight, since a trigger has no date form.
std::string FormatVersitDateTime(int32_t Mode, TvTimeFormat TimeFormat, const TvTimeZone* Zone, TDateTime Value,
                                 const std::string& Name = {}, TVersitParser* Parser = nullptr,
                                 PVersitItem* pItem = nullptr, const std::string& FormatStr = {});

// "+hhmm" / "-hhmm" to the nearest minute.
std::string FormatUTCOffset(double Offset);
// "+hh", "+hhmm", "+hhmmss" (or "-", or with colons), read by position
// after trimming; no sign is east. 0 for a text that is no offset: another
// number of digits, anything after them, or minutes or seconds of 60 or more.
double ParseUTCOffset(std::string_view Text);

// ---- Recurrence rules ----
// The iCalendar grammar (FREQ=...;INTERVAL=...) in the 8-bit format, the
// vCalendar 1.0 one (D1, W2 MO TU, MD1 15, MP1 2+ MO, YM1 6 #10) in the
// 7-bit format.

// Rule is zeroed first; an empty or unrecognised text leaves rtNone.
void ParseRecurrenceRule(std::string_view Text, TVersitFormat Format, TvRecurrence& Rule);
// Empty for rtNone, and in the 8-bit format for an interval of 0. Until_
// is written as its own instant when it has a time of day (a positive
// value) and as the last second of its day when it is a date (negative);
// AllDay (the component's start is a date) writes it as a date.
std::string FormatRecurrenceRule(const TvRecurrence& Rule, TVersitFormat Format, bool AllDay = false);
// "SU" 1, "MO" 2 ... "SA" 64, upper case only; unless NoNumbers a decimal
// 0..6 stands for Sunday..Saturday. 0 for anything else.
int32_t ParseWeekdayCode(std::string_view Code, bool NoNumbers);
// A comma list such as "MO,WE" or "-1SU": the joined weekday bits; an
// entry longer than two characters sets Week from its prefix (-1 becomes 5).
int32_t ParseWeekdayList(std::string_view List, int32_t& Week, bool NoNumbers);
// Each set weekday, Sunday first, with Week in front when not 0 (5 as -1).
std::string FormatWeekdayList(int32_t Day, int32_t Week);
// ";Name=N", empty for 0.
std::string FormatRuleParam(std::string_view Name, int32_t N);

// 0..6 (Sunday 0) of the lowest weekday bit; 0 when none is set.
int32_t WeekdayMaskToIndex(int32_t Day);
// The zone's offset at a local DateTime by its yearly rules (month, week
// and lowest weekday bit of each observance); unless ZoneOnly, less the
// machine's own offset, so the result is the zone's local time minus the
// machine's.
double GetVersitTimeZoneBias(const TvTimeZone& Zone, bool ZoneOnly, TDateTime DateTime);
// The zone as a VTIMEZONE component, from its BEGIN line to the line end
// after its END line; only the observances that are Active.
std::string TimeZoneToVersit(const TvTimeZone& Zone, TVersitFormat Format);
// Zone from a VTIMEZONE text: the last STANDARD and the last DAYLIGHT
// sub-component (zones that list history end with the rules in force); a
// missing one stays zeroed and inactive. Always true.
bool VersitToTimeZone(std::string_view Text, TvTimeZone& Zone, TVersitFormat Format);

// ---- Attendees, alarms and free/busy periods ----

// Adds ATTENDEE:mailto:<Value> with CN, ROLE, RSVP=TRUE and PARTSTAT, each
// only when set.
void AddVersitAttendee(TVersitParser& Parser, const TvAttendee& Attendee);
// RSVP only for exactly "TRUE"; an unknown PARTSTAT reads vsNone.
void ParseVersitAttendee(const TVersitItem& Item, TvAttendee& Attendee);

// 8-bit format: the VALARM component without its leading "BEGIN:", to be
// added as a vePlain item named BEGIN; a to-do's relative trigger carries
// RELATED=END. 7-bit format: the alarm's moment (Reference's magnitude
// plus a relative Trigger) as a UTC date-time for an AALARM or DALARM line.
std::string FormatVersitAlarm(const TvAlarm& Alarm, TVersitFormat Format, const std::string& Name, bool IsToDo,
                              TDateTime Reference);
// The inverse. Reference is the time the alarm is held relative to (the
// start, a to-do's due time), Other the component's other end (the end, a
// to-do's start); a trigger related to that other end is moved onto
// Reference. In the 7-bit format Name ("AALARM", "DALARM") gives the action.
void ParseVersitAlarm(std::string_view Text, TVersitFormat Format, const std::string& Name, TvAlarm& Alarm,
                      bool IsToDo, TDateTime Other, TDateTime Reference);

// "start/end", both UTC date-times.
std::string FormatFreeBusyPeriod(const TvFreeBusy& Period);
// One period, "start/end" or "start/duration"; Type_, SLabel and UID stay.
void ParseFreeBusyPeriod(std::string_view Text, TvFreeBusy& Period);

}  // namespace corvane
