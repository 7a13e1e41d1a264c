#include "groupware/GWEventTimeZones.h"

#include <cmath>
#include <cstdint>

#include "groupware/GWAttributes.h"
#include "groupware/GWIntervals.h"
#include "groupware/GWTimeZones.h"
#include "platform/SysUtils.h"
#include "lib/NumberUnit.h"
#include "lib/URLCoding.h"
#include "lib/URLParts.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitValues.h"

namespace corvane {

namespace {

std::string ReadItemZoneAttribute(std::string_view ItemID) {
    std::string text;
    if (!ReadItemAttributes(ItemID, "AtrType='tz'", /*WithValues=*/true, text, /*Decoded=*/true)) return {};
    return text;
}

int32_t ColumnIndex(const std::vector<std::string>& Header, std::string_view Name) {
    for (size_t i = 0; i < Header.size(); ++i)
        if (SameText(Header[i], Name)) return static_cast<int32_t>(i);
    return -1;
}

std::string FieldOf(const TEventResultRow& Row, std::string_view Name) {
    const int32_t i = ColumnIndex(Row.Header, Name);
    return i >= 0 && static_cast<size_t>(i) < Row.Fields.size() ? URLDecode(Row.Fields[i]) : std::string();
}

void SetField(TEventResultRow& Row, std::string_view Name, std::string_view Value) {
    const int32_t i = ColumnIndex(Row.Header, Name);
    if (i >= 0 && static_cast<size_t>(i) < Row.Fields.size()) Row.Fields[i] = URLEncodeStrict(Value);
}

// Appends a column: its name once to the header, its value to the row.
void AddColumn(TEventResultRow& Row, const std::string& Name, std::string_view Value) {
    if (ColumnIndex(Row.Header, Name) < 0) Row.Header.push_back(Name);
    Row.Fields.push_back(URLEncodeStrict(Value));
}

double Offset(const TvTimeZone& Zone, TDateTime Time) { return GetVersitTimeZoneBias(Zone, /*ZoneOnly=*/true, Time); }

// The same offsets, changed on the same days (the rule key) at the same
// times of day (which the key leaves out).
bool SameRules(const TvTimeZone& A, const TvTimeZone& B) {
    const auto timeOfDay = [](TDateTime T) { return std::fabs(T - std::trunc(T)); };
    const auto sameTime = [&](const TvTimeZoneData& X, const TvTimeZoneData& Y) {
        return std::fabs(timeOfDay(X.DTStart) - timeOfDay(Y.DTStart)) < 0.5 / 1440;
    };
    if (std::fabs(A.Standard.TZOffsetTo - B.Standard.TZOffsetTo) >= 1e-9) return false;
    if (TimeZoneRuleKey(A) != TimeZoneRuleKey(B)) return false;
    const bool daylight = A.Daylight.Active && A.Daylight.TZOffsetTo != A.Standard.TZOffsetTo;
    return !daylight || (sameTime(A.Standard, B.Standard) && sameTime(A.Daylight, B.Daylight));
}

}  // namespace

const std::string& TItemZoneCache::Get(std::string_view ItemID) {
    const auto it = FTexts.find(std::string(ItemID));
    if (it != FTexts.end()) return it->second;
    std::string text = FReader ? FReader(ItemID) : ReadItemZoneAttribute(ItemID);
    return FTexts.emplace(std::string(ItemID), std::move(text)).first->second;
}

std::string GetItemTimeZoneText(std::string_view ItemID, TItemZoneCache& Cache) { return Cache.Get(ItemID); }

TDateTime ConvertZoneTime(TDateTime Time, const TvTimeZone& From, const TvTimeZone& To) {
    // Between zones of the same rules a wall-clock time stays as it is, also
    // one that a change to daylight time skips: through UTC it would move an
    // hour, so a session in the server's own zone would store and read such
    // a time an hour early.
    if (SameRules(From, To)) return Time;
    const TDateTime utc = Time - Offset(From, Time);
    // The target's offset is a function of its wall-clock time, not of the
    // instant: read at the UTC instant taken as that zone's time it is an
    // hour off within hours of a change. The instant lies in daylight time
    // when its wall-clock times under both offsets are daylight time (the
    // skipped hour reads as daylight, the repeated one as standard time).
    const double standard = To.Standard.TZOffsetTo;
    const double daylight = To.Daylight.TZOffsetTo;
    const auto same = [](double A, double B) { return std::fabs(A - B) < 1e-9; };
    if (To.Daylight.Active && !same(standard, daylight)) {
        // Read half a second on, so that a time exactly at the change is
        // not taken for the one before it through rounding.
        const double nudge = 0.5 / 86400;
        const bool inDaylight = same(Offset(To, utc + standard + nudge), daylight) &&
                                same(Offset(To, utc + daylight + nudge), daylight);
        return utc + (inDaylight ? daylight : standard);
    }
    const TDateTime first = utc + Offset(To, utc);
    return utc + Offset(To, first);
}

void ConvertZoneDayMinutes(int32_t& Day, int32_t& Minutes, const TvTimeZone& From, const TvTimeZone& To) {
    DateTimeToDayMinutes(ConvertZoneTime(DayMinutesToDateTime(Day, Minutes), From, To), Day, Minutes);
}

void KeepWallClockTime(int32_t StoredDay, int32_t StoredMinutes, int32_t& NewDay, int32_t& NewMinutes,
                       const TvTimeZone& ServerZone, const TvTimeZone& ItemZone) {
    const TDateTime stored = ConvertZoneTime(DayMinutesToDateTime(StoredDay, StoredMinutes), ServerZone, ItemZone);
    const TDateTime moved = DayMinutesToDateTime(NewDay, NewMinutes);
    const TDateTime seen = ConvertZoneTime(moved, ServerZone, ItemZone);
    // Compared in whole minutes: the values are stored so.
    const long storedTime = std::lround(std::fabs(stored - std::trunc(stored)) * 1440);
    const long seenTime = std::lround(std::fabs(seen - std::trunc(seen)) * 1440);
    if (storedTime == seenTime) return;
    // The times of day may lie on either side of midnight (00:30 against
    // 23:30 seen): a daylight change moves a time by hours, so the shorter
    // way round is taken; the plain difference would move the occurrence
    // to the neighbouring day.
    long shift = seenTime - storedTime;
    if (shift > 720) shift -= 1440;
    if (shift <= -720) shift += 1440;
    DateTimeToDayMinutes(moved - shift / 1440.0, NewDay, NewMinutes);
}

void ShiftOccurrenceTimes(std::string_view ItemID, int32_t SeriesStartDay, int32_t SeriesStartMinutes,
                          int32_t SeriesEndDay, int32_t SeriesEndMinutes, TItemZoneCache& Cache,
                          int32_t& StartDay, int32_t& StartMinutes, int32_t& EndDay, int32_t& EndMinutes) {
    if (StartDay == SeriesStartDay) return;
    const std::string& text = Cache.Get(ItemID);
    if (text.empty()) return;
    TvTimeZone item, server;
    VersitToTimeZone(text, item, vf8bit);
    GetLocalVersitTimeZone(server);
    if (TimeZoneRuleKey(item) == TimeZoneRuleKey(server)) return;
    KeepWallClockTime(SeriesStartDay, SeriesStartMinutes, StartDay, StartMinutes, server, item);
    KeepWallClockTime(SeriesEndDay, SeriesEndMinutes, EndDay, EndMinutes, server, item);
}

void ShiftIncomingEventTimes(std::string& Params, std::string_view TimeFormat, const TvTimeZone& SessionZone) {
    TvTimeZone caller = SessionZone;
    if (TimeFormat != "Z") {
        const std::string tzid = QueryParameter("_TZID", Params);
        TvTimeZone named;
        // A name the zone table does not know leaves the session's zone.
        if (!tzid.empty() && (FindTimeZoneByTZID(tzid, named) || FindTimeZone(tzid, named))) caller = named;
    }
    TvTimeZone server;
    GetLocalVersitTimeZone(server);
    for (const auto& [dateName, timeName] : {std::pair<const char*, const char*>{"EvnStartDate", "EvnStartTime"},
                                             std::pair<const char*, const char*>{"EvnEndDate", "EvnEndTime"}}) {
        bool tzFound = false;
        std::string date;
        QueryParameter(std::string("_TZ") + dateName, Params, '&', false, {}, true, &tzFound, date);
        std::string time;
        if (tzFound) {
            time = QueryParameter(std::string("_TZ") + timeName, Params);
        } else {
            bool found = false;
            QueryParameter(dateName, Params, '&', false, {}, true, &found, date);
            if (!found) continue;
            QueryParameter(timeName, Params, '&', false, {}, true, nullptr, time);
        }
        int32_t day = StrToNum(date);
        int32_t minutes = StrToNum(time);
        ConvertZoneDayMinutes(day, minutes, caller, server);
        std::string out;
        QueryParameter(dateName, Params, '&', true, std::to_string(day), true, nullptr, out);
        Params = out;
        QueryParameter(timeName, Params, '&', true, std::to_string(minutes), true, nullptr, out);
        Params = out;
    }
}

std::vector<std::string> SplitResultLine(std::string_view Line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < Line.size()) {
        const size_t amp = Line.find('&', start);
        if (amp == std::string_view::npos) {
            fields.emplace_back(Line.substr(start));
            break;
        }
        fields.emplace_back(Line.substr(start, amp - start));
        start = amp + 1;
    }
    return fields;
}

std::string JoinResultLine(const std::vector<std::string>& Fields) {
    std::string line;
    for (const std::string& f : Fields) {
        line += f;
        line += '&';
    }
    return line;
}

void ShiftOutgoingEventTimes(TEventResultRow& Row, std::string_view TimeFormat, int32_t OccurrenceDay,
                             bool AddColumns, const TvTimeZone& SessionZone, TItemZoneCache& Cache) {
    TvTimeZone zone = SessionZone;
    if (TimeFormat != "Z") {
        const std::string& text = Cache.Get(FieldOf(Row, "EVN_ID"));
        if (!text.empty()) {
            VersitToTimeZone(text, zone, vf8bit);
        }
    }
    std::string tzid = zone.TZID;
    TvTimeZone listed;
    if (!FindTimeZoneByTZID(tzid, listed) && FindTimeZoneByRuleKey(TimeZoneRuleKey(zone), listed)) tzid = listed.TZID;

    TvTimeZone server;
    GetLocalVersitTimeZone(server);
    const int32_t storedStartDay = StrToNum(FieldOf(Row, "EvnStartDate"));
    const int32_t storedStartMinutes = StrToNum(FieldOf(Row, "EvnStartTime"));
    const int32_t storedEndDay = StrToNum(FieldOf(Row, "EvnEndDate"));
    const int32_t storedEndMinutes = StrToNum(FieldOf(Row, "EvnEndTime"));
    // Stored days are whatever the row holds: an occurrence whose end no day
    // number can hold moves nothing and adds nothing.
    const int64_t occurrenceEnd = static_cast<int64_t>(OccurrenceDay) + storedEndDay - storedStartDay;
    if (OccurrenceDay != 0 && (occurrenceEnd < INT32_MIN || occurrenceEnd > INT32_MAX)) return;
    const bool addColumns = AddColumns && (TimeFormat == "Z" || TimeFormat == "L");
    const std::string prefix = OccurrenceDay != 0 ? "_TZExp" : "_TZ";
    const struct {
        const char* DateName;
        const char* TimeName;
        int32_t Day, Minutes;
        int32_t OccurrenceDay;
    } pairs[] = {
        {"EvnStartDate", "EvnStartTime", storedStartDay, storedStartMinutes, OccurrenceDay},
        {"EvnEndDate", "EvnEndTime", storedEndDay, storedEndMinutes, static_cast<int32_t>(occurrenceEnd)},
    };
    for (const auto& p : pairs) {
        int32_t day = p.Day, minutes = p.Minutes;
        if (OccurrenceDay != 0) {
            day = p.OccurrenceDay;
            KeepWallClockTime(p.Day, p.Minutes, day, minutes, server, zone);
        } else {
            int32_t sessionDay = day, sessionMinutes = minutes;
            ConvertZoneDayMinutes(sessionDay, sessionMinutes, server, SessionZone);
            SetField(Row, p.DateName, std::to_string(sessionDay));
            SetField(Row, p.TimeName, std::to_string(sessionMinutes));
        }
        if (addColumns) {
            int32_t zoneDay = day, zoneMinutes = minutes;
            ConvertZoneDayMinutes(zoneDay, zoneMinutes, server, zone);
            AddColumn(Row, prefix + p.DateName, std::to_string(zoneDay));
            AddColumn(Row, prefix + p.TimeName, std::to_string(zoneMinutes));
        }
    }
    if (addColumns && OccurrenceDay == 0) AddColumn(Row, "_TZID", tzid);
}

}  // namespace corvane
