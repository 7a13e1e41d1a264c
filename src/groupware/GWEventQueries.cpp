/*
 * Answers "which events fall in this span of days" for a group, as text with a header line and one
 * "&"-separated line per row. ExpandEventInterval first queries the plain rows, whose header fixes
 * the column layout, then adds the occurrences of recurring events, then holidays, and last runs
 * the time, privacy and time zone steps over all of them. That order matters: each later step
 * reads the header in the first line, and the filter shifts times only after it has tested them.
 * The listing entry points go through ListInterval, which resolves the session, guards the
 * caller's filter and turns exceptions into an empty answer. The holiday hook and the two ceilings
 * are process-wide atomics, read once per call.
 */
#include "groupware/GWEventQueries.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "groupware/CalendarCore.h"
#include "groupware/CalendarDB.h"
#include "groupware/GWEventTimeZones.h"
#include "groupware/GWEvents.h"
#include "groupware/GWFolderStorage.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWIntervals.h"
#include "groupware/GWItemOwnership.h"
#include "groupware/GWQueryOptions.h"
#include "groupware/GWRecurrence.h"
#include "lib/ApiResultTable.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/URLCoding.h"
#include "platform/SysUtils.h"
#include "versit/VersitValues.h"

namespace corvane {

namespace {

// Null means no holiday source, and listings then simply carry no holiday rows.
std::atomic<TIntervalHolidaysHook> GHolidaysHook{nullptr};
std::atomic<int32_t> GRowCeiling{IntervalRowCeiling};
std::atomic<int64_t> GTextCeiling{IntervalTextCeiling};

// Day number (Julian) of 4400-01-01: a later end date is read as none.
constexpr int32_t QueryLastEndDay = 3328127;
// Day numbers of 0001-01-01 and 9999-12-31, the dates a series can start on.
constexpr int64_t IntervalFirstDayNumber = 1721426;
constexpr int64_t IntervalLastDayNumber = 5373484;

// The columns the expansion reads from every row, whatever the caller asks.
const char* const QueryPlainColumns =
    "EVN_ID, EVNRCR_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnShareType, EvnFlags, EvnTimeFormat, "
    "EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EvnTitle";
// Starts with a comma because it is appended directly to the plain column list. These columns are
// read only to drive the expansion and never reach the answer, which follows the plain rows'
// header.
const char* const QueryRuleColumns =
    ", RcrEndDate, RcrCount, RcrDayRepetition, RcrDayOfWeekNumber, RcrWeekRepetition, RcrWeekOfMonthNumber, "
    "RcrMonthRepetition, RcrMonthOfYearNumber, RcrYearRepetition";

// An event is a series when it links to a stored rule and no exception of
// that rule names it as the replacement of an occurrence; replacements carry
// their series' link too, yet are listed as the single events they are.
const char* const QueryIsReplacement =
    "EXISTS (SELECT 1 FROM EventException WHERE EventException.EXPRCR_ID = Event.EVNRCR_ID AND "
    "EventException.ExpEvnID = Event.EVN_ID)";

// With IntervalReminderRows every event row is joined to each of its
// reminders; events without one are not listed.
const char* const QueryReminderJoin = " INNER JOIN EventReminder ON EventReminder.RMNEVN_ID = Event.EVN_ID";

std::string QueryDay(int64_t Day) { return std::to_string(Day); }

int64_t QueryInt(const std::string& Text) { return StrToInt64Num(Trim(Text)); }

// Result text split into lines without their line ends; empty lines dropped.
std::vector<std::string> QueryLines(const std::string& Text) {
    // The first line kept is the header, so callers treat a size below 2 as "no rows". A last line
    // without a line end is still taken: end becomes the text size and the loop stops after it.
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < Text.size()) {
        size_t end = Text.find('\n', pos);
        if (end == std::string::npos) end = Text.size();
        std::string line = Text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        pos = end + 1;
    }
    return lines;
}

// Every line gets a CR LF, the last one too; the expansion counts the same two bytes per line when
// it measures text against its ceiling.
std::string QueryText(const std::vector<std::string>& Lines) {
    std::string out;
    for (const std::string& l : Lines) out += l + "\r\n";
    return out;
}

// The lookups in this file compare against lower-case names such as "evnstartdate", so they depend
// on the index list holding the names in lower case.
THeaderIndexList QueryHeader(const std::string& HeaderLine) {
    THeaderIndexList header;
    BuildHeaderIndexList(HeaderLine, header);
    return header;
}

// The recurring events' rows by column name, values decoded.
using TQueryRow = std::unordered_map<std::string, std::string>;

// Every "(rule, day)" an exception removes.
struct TExceptionDays {
    // One flat string per exception: rule "R1" on day 2460010 is held as "R1;2460010". Days are
    // those the rule itself yields, before any time zone shift.
    std::unordered_set<std::string> Keys;
    static std::string Key(const std::string& Rule, int64_t Day) { return Rule + ";" + std::to_string(Day); }
    bool Has(const std::string& Rule, int64_t Day) const { return Keys.count(Key(Rule, Day)) != 0; }
};

void AddHolidayRows(TGWSessionObject& Session, const TInterval& Window, std::vector<std::string>& Lines) {
    // Loaded once into a local, so a hook taken back by another thread between the test and the
    // call cannot turn the call into one through a null pointer.
    const TIntervalHolidaysHook hook = GHolidaysHook.load();
    if (!hook || Lines.empty() || SameText(Session.Email, "calendarservices")) return;
    std::vector<TIntervalHoliday> holidays;
    hook(Session, Window.StartDay, Window.EndDay, holidays);
    // Rows are laid out by the listing's own header, so an empty Lines has nothing to follow and
    // returns above. A column with no holiday value still gets its "&", which keeps the later
    // columns in place.
    const THeaderIndexList header = QueryHeader(Lines.front());
    for (const TIntervalHoliday& h : holidays) {
        std::string line;
        for (const THeaderIndex& c : header) {
            const std::string& n = c.FieldName;
            std::string v;
            // The two numbers are joined as text, not added: set position 3 on day 2460010 gives
            // "32460010". Different days of one set thus get different ids.
            if (n == "evn_id") v = std::to_string(h.SetPosition) + std::to_string(h.Day);
            else if (n == "evnclass") v = "H";
            else if (n == "evntitle") v = h.Title;
            else if (n == "evntype") v = h.Category;
            else if (n == "evnlocation") v = h.Location;
            else if (n == "evnstarttime" || n == "evnendtime") v = "-1";
            else if (n == "evnstartdate") v = std::to_string(h.Day);
            else if (n == "evnenddate") v = std::to_string(h.Day + 1);
            else if (n == "evnfolder") v = h.SetID;
            // Encoding keeps an "&" inside a title or location from being read as the end of a
            // column.
            line += URLEncode(v) + "&";
        }
        Lines.push_back(std::move(line));
    }
}

// Whole-day rows are dates on the caller's calendar, not instants: with the
// window moved into the server's time they are tested against the caller's
// own days of the window, so a whole day neither drops out of its own day's
// listing nor leaks into the day before or after it.
bool RowInWindow(const TInterval& Window, const TInterval& Dates, int32_t StartDay, int32_t EndDay,
                 int32_t StartMinutes, int32_t EndMinutes, std::string_view Format, const TvTimeZone& Zone) {
    // A negative start time marks a whole day. For a caller whose midnight is 22:00 the evening
    // before in server time, Window begins one day earlier than Dates, and a whole day on that
    // earlier date must not match.
    return EventInInterval(StartMinutes < 0 ? Dates : Window, StartDay, EndDay, StartMinutes, EndMinutes, Format,
                           &Zone);
}

// The window's time test, the caller's zone and the privacy rules, on every
// data row.
void FilterIntervalRows(TGWSessionObject& Session, int32_t Index, const TInterval& Window, const TInterval& Dates,
                        const TIntervalOptions& Options, const TvTimeZone& Zone, std::vector<std::string>& Lines) {
    if (Lines.size() < 2) return;
    const THeaderIndexList header = QueryHeader(Lines.front());
    // Admin rights on the entry switch the privacy rules off for the whole listing; otherwise they
    // are decided row by row, and the owner's own rows are exempt.
    const bool privacy = Index >= 0 && static_cast<size_t>(Index) < Session.GroupSessions.size() &&
                         !Session.GroupSessions[static_cast<size_t>(Index)].Rights.Admin;
    // Times are moved for output only when the caller asked for it in the options and the session
    // has a time zone.
    const bool shift = Options.UseTZID != 0 && Session.IsTZ;
    TItemZoneCache zones;
    TEventResultRow row;
    for (const THeaderIndex& c : header) row.Header.push_back(c.FieldName);
    // Runs from the last row up to row 1, so erasing a row moves only rows already handled. Row 0
    // is the header and must stay; the size test above keeps the unsigned index from starting
    // below 1.
    for (size_t i = Lines.size() - 1; i >= 1; --i) {
        std::string& line = Lines[i];
        const std::string format = GetResultField(line, "evntimeformat", header);
        const int32_t startMinutes = static_cast<int32_t>(QueryInt(GetResultField(line, "evnstarttime", header)));
        // A window without times (negative start minutes) keeps every row here, since the queries
        // have already limited the days.
        bool keep = Window.StartMinutes < 0 ||
                    RowInWindow(Window, Dates, static_cast<int32_t>(QueryInt(GetResultField(line, "evnstartdate", header))),
                                static_cast<int32_t>(QueryInt(GetResultField(line, "evnenddate", header))),
                                startMinutes,
                                static_cast<int32_t>(QueryInt(GetResultField(line, "evnendtime", header))), format,
                                Zone);
        if (keep && privacy && !IsSessionOwnerItem(Session, Index, line, header)) {
            const std::string share = GetResultField(line, "evnsharetype", header);
            // "C" hides the row completely from others. "P" keeps it but blanks it through
            // MaskPrivateRow, so the time still shows as taken.
            if (share == "C") keep = false;
            else if (share == "P") {
                // In a free/busy listing a private row with flag bit 4 is dropped instead of
                // masked: flags 5 (4 + 1) drop it, flags 3 do not.
                if (Options.FreeBusy != 0 && (QueryInt(GetResultField(line, "evnflags", header)) & 4) != 0)
                    keep = false;
                else MaskPrivateRow(line, header);
            }
        }
        if (!keep) {
            Lines.erase(Lines.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // Comes after the window test, which needs the unshifted times. Whole days have no instant
        // to move, and rows in another time format are passed on as stored.
        if (shift && startMinutes >= 0 && (format.empty() || format == "Z" || format == "L")) {
            row.Fields = SplitResultLine(line);
            // Brings the field count in line with the header, padding a short row and cutting a
            // long one, so that positions in Fields and Header match for the shift.
            row.Fields.resize(row.Header.size());
            ShiftOutgoingEventTimes(row, format, 0, false, Session.TZ, zones);
            line = JoinResultLine(row.Fields);
        }
    }
}

// Turns each recurring event of the group into its occurrences within the
// window; false when a query failed.
bool ExpandRecurringEvents(TGWSessionObject& Session, int32_t Index, std::string_view GroupID,
                           const TInterval& Window, const TInterval& Dates, const TIntervalOptions& Options,
                           const TvTimeZone& Zone, std::string_view Filter, int32_t Flags, const std::string& Columns,
                           std::vector<std::string>& Lines) {
    // The caller's days and the moved window can differ at either edge, so the expansion covers
    // both and leaves the exact test to RowInWindow. Windows of 2460009 to 2460015 and 2460010 to
    // 2460016 give 2460009 to 2460016.
    const int64_t a = std::min(Window.StartDay, Dates.StartDay), b = std::max(Window.EndDay, Dates.EndDay);
    if (b < a) return true;
    const std::string group = QuoteSQLString(GroupID);
    // Selects series that start by the last day and have not ended before the first; an end date
    // of 0 means open-ended. Filter is appended as it stands here and in the exception query, so a
    // non-empty one must bring its own connecting word.
    std::string sql = "SELECT " + Columns + QueryRuleColumns +
                      " FROM Event INNER JOIN EventRecurrence ON EventRecurrence.RCR_ID = Event.EVNRCR_ID" +
                      std::string((Flags & IntervalReminderRows) ? QueryReminderJoin : "") +
                      " WHERE EVNGRP_ID = " + group + " AND EVNRCR_ID <> '' AND EvnStartDate <= " + QueryDay(b) +
                      " AND (RcrEndDate = 0 OR RcrEndDate >= " + QueryDay(a) + ") AND NOT " + QueryIsReplacement +
                      " " + std::string(Filter);
    TResultRowContext context;
    context.Session = &Session;
    context.GroupIndex = Index;
    if (Flags & IntervalFolderColumn) context.Callback = RewriteFolderColumn;
    std::string text;
    if (!QueryToResult(sql, nullptr, false, text, &context)) return false;
    std::vector<std::string> rows = QueryLines(text);
    if (rows.size() < 2) return true;
    const THeaderIndexList ruleHeader = QueryHeader(rows.front());
    // Two layouts are in play: ruleHeader reads the rows just queried, with their rule columns,
    // while header is that of the plain rows, which every occurrence line must follow.
    const THeaderIndexList header = QueryHeader(Lines.front());

    // The exceptions of these series from the first day any occurrence
    // could begin: a long event's occurrence that began days before the
    // window is removed by its exception as well.
    struct TSeries {
        TQueryRow Row;
        std::string Line;
    };
    std::vector<TSeries> series;
    // Moves back by the longest span among the series. With a window from 2460010 and one event
    // from 2460000 to 2460003, exceptions are read from 2460007.
    int64_t firstDay = a;
    for (size_t i = 1; i < rows.size(); ++i) {
        TSeries s;
        for (const THeaderIndex& c : ruleHeader) s.Row[c.FieldName] = GetResultField(rows[i], c.FieldName, ruleHeader);
        const int64_t start = QueryInt(s.Row["evnstartdate"]), end = QueryInt(s.Row["evnenddate"]);
        // End dates of 0 or beyond the limit do not count as a span, matching how the expansion
        // below treats them; otherwise one open end would pull the exception query back by
        // centuries.
        if (end != 0 && end <= QueryLastEndDay) firstDay = std::min<int64_t>(firstDay, a - std::llabs(end - start));
        s.Line = std::move(rows[i]);
        series.push_back(std::move(s));
    }
    TExceptionDays exceptions;
    text.clear();
    // The inner select repeats the group and filter, so only exceptions of rules used by these
    // events are loaded, in one query instead of one per series.
    if (!QueryToResult("SELECT EXPRCR_ID, ExpDate FROM EventException WHERE ExpDate >= " + QueryDay(firstDay) +
                           " AND ExpDate <= " + QueryDay(b) +
                           " AND EXPRCR_ID IN (SELECT EVNRCR_ID FROM Event WHERE EVNGRP_ID = " + group +
                           " AND EVNRCR_ID <> '' " + std::string(Filter) + ")",
                       nullptr, false, text))
        return false;
    {
        const std::vector<std::string> x = QueryLines(text);
        if (!x.empty()) {
            const THeaderIndexList xh = QueryHeader(x.front());
            for (size_t i = 1; i < x.size(); ++i)
                exceptions.Keys.insert(TExceptionDays::Key(GetResultField(x[i], "exprcr_id", xh),
                                                           QueryInt(GetResultField(x[i], "expdate", xh))));
        }
    }

    // Day number of date-time 0 (which the conversion keeps for "no date").
    const int64_t dateOffset = DateToJulianDay(1.0) - 1;
    const bool once = (Flags & IntervalDropRepeated) != 0;
    std::unordered_set<std::string> emitted;
    TItemZoneCache zones;
    // Beside "max", a fixed ceiling on the rows and the text this expansion
    // adds: a window over thousands of years of a daily series would
    // otherwise build its whole answer in memory.
    const size_t firstLine = Lines.size();
    // Both ceilings are taken once, so a change made meanwhile does not affect an expansion
    // already running.
    const size_t rowCeiling = static_cast<size_t>(GRowCeiling.load());
    const int64_t textCeiling = GTextCeiling.load();
    // Starts with the plain rows already in Lines, so the text ceiling bounds the whole answer so
    // far, while the row ceiling counts only the occurrences added here.
    int64_t built = 0;
    for (const std::string& l : Lines) built += static_cast<int64_t>(l.size()) + 2;
    auto full = [&] {
        // Lines includes the header, hence the "greater than": with max=1 the header alone (size
        // 1) is not full, and header plus one row (size 2) is.
        return (Options.Max > 0 && Lines.size() > static_cast<size_t>(Options.Max)) ||
               Lines.size() - firstLine >= rowCeiling || built >= textCeiling;
    };
    for (TSeries& s : series) {
        if (full()) break;
        TQueryRow& r = s.Row;
        // The try block sits inside the loop, so a bad series costs only its own remaining
        // occurrences.
        try {
            int64_t endDate = QueryInt(r["rcrenddate"]);
            if (endDate != 0 && endDate < a) continue;
            int64_t start = QueryInt(r["evnstartdate"]), end = QueryInt(r["evnenddate"]);
            if (end > QueryLastEndDay) end = 0;
            // An event with only an end date is anchored on that date. With neither date, start
            // stays 0 and the range test below skips the series.
            if (start == 0) start = end;
            if (start < IntervalFirstDayNumber || start > IntervalLastDayNumber) continue;
            const TDateTime seriesStart = static_cast<TDateTime>(start - dateOffset);
            TRecurrenceRule rule;
            rule.RcrDayRepetition = static_cast<int32_t>(QueryInt(r["rcrdayrepetition"]));
            rule.RcrDayOfWeekNumber = static_cast<int32_t>(QueryInt(r["rcrdayofweeknumber"]));
            rule.RcrWeekRepetition = static_cast<int32_t>(QueryInt(r["rcrweekrepetition"]));
            rule.RcrWeekOfMonthNumber = static_cast<int32_t>(QueryInt(r["rcrweekofmonthnumber"]));
            rule.RcrMonthRepetition = static_cast<int32_t>(QueryInt(r["rcrmonthrepetition"]));
            rule.RcrMonthOfYearNumber = static_cast<int32_t>(QueryInt(r["rcrmonthofyearnumber"]));
            rule.RcrYearRepetition = static_cast<int32_t>(QueryInt(r["rcryearrepetition"]));
            const int64_t count = QueryInt(r["rcrcount"]);
            // A count beyond 2^31-1 (a database can hold one) ends no sooner
            // than 2^31-1 would within the dates a series can reach.
            if (count > 0 && endDate == 0) {
                // Turns a count into an end date so that one limit serves the loop below. This is
                // done only without a stored end date, which therefore takes precedence over the
                // count.
                endDate = RecurrenceCountEndDate(static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)), rule,
                                                 static_cast<TDateTime>(b - dateOffset), seriesStart);
                if (endDate < a) continue;
            }
            const int64_t span = end != 0 ? static_cast<int64_t>(std::llabs(end - start)) : 0;
            // No occurrence is wanted after the window or after the series' end, whichever comes
            // first.
            const int64_t last = endDate != 0 ? std::min(b, endDate) : b;
            const TRecurrenceMatcher matcher(rule, seriesStart);
            const std::string& ruleID = r["evnrcr_id"];
            const std::string& eventID = r["evn_id"];
            const std::string format = r["evntimeformat"];
            const int32_t startMinutes = static_cast<int32_t>(QueryInt(r["evnstarttime"]));
            const int32_t endMinutes = static_cast<int32_t>(QueryInt(r["evnendtime"]));
            // The same condition as in FilterIntervalRows: timed events in format empty, "Z" or
            // "L". The two should be changed together.
            const bool shifts = startMinutes >= 0 && (format.empty() || format == "Z" || format == "L");
            // Values of the other columns, trimmed as the listing gives them.
            std::vector<std::string> values;
            // Computed once per series, because only the dates and times differ between its
            // occurrences. Positions match header, so the line builder below can use one index for
            // both.
            for (const THeaderIndex& c : header) {
                const auto it = r.find(c.FieldName);
                values.push_back(URLEncode(it == r.end() ? std::string() : Trim(it->second)));
            }
            const int64_t lastT = last - dateOffset;
            // The search begins span days before the window, since an occurrence that started then
            // can still reach into it, but never before the series' start. With a = 2460010, span
            // 2 and start 2460000 it begins at 2460008. Stepping by t + 1 gives at most one
            // occurrence per day, and a result beyond lastT ends the loop.
            for (int64_t t = matcher.NextOccurrence(std::max(a - span, start) - dateOffset, lastT); t <= lastT;
                 t = matcher.NextOccurrence(t + 1, lastT)) {
                const int64_t d = t + dateOffset;
                // Tested on the day the rule yields, before the shift below can move the start to
                // a neighbouring day; exception keys hold that unshifted day.
                if (exceptions.Has(ruleID, d)) continue;
                int32_t sd = static_cast<int32_t>(d), ed = static_cast<int32_t>(d);
                // Carries the stored distance between the dates over to this occurrence: an event
                // from 2460000 to 2460002 recurring on 2460010 runs from 2460010 to 2460012.
                if (end != 0) {
                    if (start > end) sd = static_cast<int32_t>(d + (start - end));
                    else ed = static_cast<int32_t>(d + (end - start));
                }
                int32_t sm = startMinutes, em = endMinutes;
                if (shifts)
                    ShiftOccurrenceTimes(eventID, static_cast<int32_t>(start), startMinutes,
                                         static_cast<int32_t>(end), endMinutes, zones, sd, sm, ed, em);
                // Drops a second row of the same rule on the same start day, as when several
                // events share one rule; the first one met is kept.
                if (once && !emitted.insert(ruleID + ";" + std::to_string(sd)).second) continue;
                // FilterIntervalRows tests again later, but rows outside the window must be
                // rejected here already, or they would use up "max" and the ceilings in place of
                // rows that belong in the answer.
                if (!RowInWindow(Window, Dates, sd, ed, sm, em, format, Zone)) continue;
                std::string line;
                for (size_t i = 0; i < header.size(); ++i) {
                    const std::string& n = header[i].FieldName;
                    if (n == "evnstartdate") line += std::to_string(sd);
                    else if (n == "evnstarttime") line += std::to_string(sm);
                    else if (n == "evnenddate") line += std::to_string(ed);
                    else if (n == "evnendtime") line += std::to_string(em);
                    else line += values[i];
                    line += '&';
                }
                built += static_cast<int64_t>(line.size()) + 2;
                Lines.push_back(std::move(line));
                // Leaves only this series; the same test at the top of the outer loop then ends
                // the expansion.
                if (full()) break;
            }
        } catch (const std::exception&) {
            // A row that cannot be read is left out; the others still come.
        }
    }
    return true;
}

// The filter of an interval listing of the entry at Index: the guarded
// caller's filter after the folder's condition (any owner: the privacy rules
// run on the rows), with the default query conditions.
bool IntervalFilter(TGWSessionObject& Session, int32_t Index, std::string_view Filter, std::string_view Fields,
                    std::string& OutFilter, std::string& OutFields) {
    // The guards run on the caller's text alone, before the folder condition and default options
    // are added to it. The field list is guarded too, because it goes into the SELECT. False stops
    // the listing before any query is run.
    OutFilter = std::string(Filter);
    OutFields = std::string(Fields);
    if (!GuardItemFilter(Session, Index, QueryPrefixEvents, OutFilter, {"Event"}) ||
        !GuardItemFilter(Session, -1, QueryPrefixEvents, OutFields, {"Event"}))
        return false;
    BuildFolderFilter(Session, Index, ItemKindEvents, FolderFilterAnyOwner, OutFilter);
    TResultAttributes attributes;
    ApplyQueryOptions(Session, Index, QueryPrefixEvents, true, attributes, {}, OutFilter);
    return true;
}

std::string ListInterval(std::string_view GroupSessionID, std::string_view Spec, std::string_view Filter,
                         std::string_view Fields, int32_t Flags) {
    std::string result;
    TGWSessionRef session;
    int32_t index = 0;
    if (!GetGroupSession(GroupSessionID, session, index)) return result;
    try {
        TGWSessionObject& s = *session;
        // The refresh precedes the queries so that the listing reads the rows it brought up to
        // date.
        if (const auto refresh = GetEventHooks().RefreshFilesFolder;
            refresh && NeedsRefresh(s.GroupSessions[static_cast<size_t>(index)]))
            refresh(s, index);
        s.LastError = 4;
        std::string filter, fields;
        if (!IntervalFilter(s, index, Filter, Fields, filter, fields)) return result;
        // The folder column is always selected, but its values are rewritten only when the
        // caller's field list names it, in any letter case.
        if (LowerCase(fields).find("evnfolder") != std::string::npos) Flags |= IntervalFolderColumn;
        const std::string group = s.GroupSessions[static_cast<size_t>(index)].GroupID;
        // A failure part-way must not hand out a partial listing, so the result is cleared here
        // and in the handler.
        if (!ExpandEventInterval(s, index, group, Spec, filter, Flags, fields, result)) result.clear();
    } catch (const std::exception&) {
        result.clear();
    }
    return result;
}

}  // namespace

// Returns false when the specification cannot be parsed or a query fails; an empty group is a
// valid request with an empty answer. The filter and fields go into the SQL as given, so callers
// must have guarded them, as IntervalFilter does.
bool ExpandEventInterval(TGWSessionObject& Session, int32_t Index, std::string_view GroupID, std::string_view Spec,
                         std::string_view Filter, int32_t Flags, std::string_view Fields, std::string& Result) {
    Result.clear();
    if (GroupID.empty()) return true;
    TInterval window;
    TIntervalOptions options;
    TvTimeZone zone;
    if (!ParseIntervalSpec(Spec, Session.IsTZ ? &Session.TZ : nullptr, &options, &zone, window)) return false;
    // The window as the caller's own days and times, before any move into
    // the caller's zone: whole days are tested against it, and the days
    // read cover both.
    TInterval dates;
    if (!ParseIntervalSpec(Spec, nullptr, nullptr, nullptr, dates)) dates = window;
    const int32_t firstDay = std::min(window.StartDay, dates.StartDay);
    const int32_t lastDay = std::max(window.EndDay, dates.EndDay);

    // Plain rows: events without a series, replacements of occurrences and
    // events whose rule is gone, touching the window's days.
    std::string columns = QueryPlainColumns;
    // Adds only those requested columns the plain list lacks, so none appears twice. The extended
    // list is reused for the recurring events, which is what lets their values be matched to this
    // header.
    if (!Fields.empty()) columns += GetMissingSelectColumns(Fields, "SELECT " + columns + " FROM Event");
    // The second date test catches events without a usable end date: for a window from 2460010 to
    // 2460016, a start of 2460012 with end 0 fails the end test but passes on its start. The rule
    // conditions are the counterpart of those in ExpandRecurringEvents, so a replacement is listed
    // here and not expanded there.
    const std::string sql =
        "SELECT " + columns + " FROM Event" + ((Flags & IntervalReminderRows) ? QueryReminderJoin : "") +
        " WHERE EVNGRP_ID = " + QuoteSQLString(GroupID) +
        " AND EvnStartDate <= " + QueryDay(lastDay) + " AND (EvnEndDate >= " + QueryDay(firstDay) +
        " OR EvnStartDate >= " + QueryDay(firstDay) +
        ") AND (EVNRCR_ID = '' OR NOT EXISTS (SELECT 1 FROM EventRecurrence WHERE EventRecurrence.RCR_ID = "
        "Event.EVNRCR_ID) OR " + QueryIsReplacement + ") " + std::string(Filter);
    TResultRowContext context;
    context.Session = &Session;
    context.GroupIndex = Index;
    if (Flags & IntervalFolderColumn) context.Callback = RewriteFolderColumn;
    std::string text;
    if (!QueryToResult(sql, nullptr, (Flags & IntervalDropRepeated) != 0, text, &context)) return false;
    std::vector<std::string> lines = QueryLines(text);
    // Without even a header line there is no layout for occurrences or holidays to follow, so the
    // answer stays empty.
    if (lines.empty()) return true;

    // When the plain rows alone reach "max" the expansion is skipped: max=10 with a header and ten
    // rows makes 11 lines. The limit only stops adding occurrences; plain rows beyond it are not
    // cut, and holidays do not count.
    if (!(options.Max > 0 && lines.size() > static_cast<size_t>(options.Max)) &&
        !ExpandRecurringEvents(Session, Index, GroupID, window, dates, options, zone, Filter, Flags, columns, lines))
        return false;
    // Uses the caller's own days, as holidays are whole days. They are added before the filter, so
    // they pass the same window test as other rows.
    if (!(Flags & IntervalNoHolidays)) AddHolidayRows(Session, dates, lines);
    FilterIntervalRows(Session, Index, window, dates, options, zone, lines);
    Result = QueryText(lines);
    return true;
}

std::string GetEventListInterval(std::string_view GroupSessionID, std::string_view Spec, std::string_view Filter,
                                 std::string_view Fields) {
    return ListInterval(GroupSessionID, Spec, Filter, Fields, IntervalDropRepeated);
}

std::string GetEventListIntervalNoHolidays(std::string_view GroupSessionID, std::string_view Spec,
                                           std::string_view Filter, std::string_view Fields) {
    return ListInterval(GroupSessionID, Spec, Filter, Fields, IntervalDropRepeated | IntervalNoHolidays);
}

// Runs an ordinary listing narrowed to one event, so recurrence, exceptions and privacy apply as
// they do there. Returns 0 for an empty id or when no row is found.
TDateTime NextEventStart(std::string_view EventID, std::string_view GroupSessionID) {
    if (EventID.empty()) return 0;
    const int32_t tomorrow = DateToJulianDay(Date()) + 1;
    // If today is day 2460000 this gives "2460001-2460367;;;;max=1", a little over a year from
    // tomorrow. One occurrence is enough, as the expansion walks the days in ascending order.
    const std::string spec = std::to_string(tomorrow) + "-" + std::to_string(tomorrow + 366) + ";;;;max=1";
    const std::vector<std::string> lines = QueryLines(
        GetEventListIntervalNoHolidays(GroupSessionID, spec, "EVN_ID = " + QuoteSQLString(EventID), {}));
    if (lines.size() < 2) return 0;
    const THeaderIndexList header = QueryHeader(lines.front());
    const int64_t day = QueryInt(GetResultField(lines[1], "evnstartdate", header));
    const int64_t minutes = QueryInt(GetResultField(lines[1], "evnstarttime", header));
    if (day < IntervalFirstDayNumber || day > IntervalLastDayNumber) return 0;
    // The clamp keeps -1, the mark of a whole day, and bounds a damaged value before the narrowing
    // cast: 5000 becomes 1440.
    return DayMinutesToDateTime(static_cast<int32_t>(day), static_cast<int32_t>(std::clamp<int64_t>(minutes, -1, 1440)));
}

// Passing null switches holiday rows off again for later listings.
void SetIntervalHolidaysHook(TIntervalHolidaysHook Hook) { GHolidaysHook.store(Hook); }

// Zero or a negative value restores the built-in ceiling, so SetIntervalCeilingsForTesting(0, 0)
// undoes an earlier change.
void SetIntervalCeilingsForTesting(int32_t Rows, int64_t TextBytes) {
    GRowCeiling.store(Rows > 0 ? Rows : IntervalRowCeiling);
    GTextCeiling.store(TextBytes > 0 ? TextBytes : IntervalTextCeiling);
}

}  // namespace corvane
