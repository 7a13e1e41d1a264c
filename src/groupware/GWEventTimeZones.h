#pragma once
// Event times moved between zones. Stored times of the formats "Z", "L" and
// "" are wall-clock times of the server's zone; a caller with a zone of its
// own (use_tzid and a session zone) sends and reads them in that zone, and
// an item may carry its own zone (its "tz" attribute, a VTIMEZONE text),
// reported beside the converted values and used to keep the wall-clock time
// of a series' occurrences steady across daylight-saving changes.
//
// Converting a wall-clock t from zone A to zone B: u = t - offset(A, t),
// result u + B's offset in force at the instant u (daylight when both
// u + standard and u + daylight read as daylight time). Callers decide whether to shift at all (timed
// item, format "Z", "L" or empty, use_tzid, a session zone); these routines
// do not test it again.
//
// Thread-safety: a TItemZoneCache belongs to one listing; the rest are pure
// apart from the attribute read and the zone tables (GWTimeZones.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/DateTime.h"

namespace corvane {

struct TvTimeZone;

// Item id -> its zone text, for one listing. A miss reads the attribute and
// keeps what it read, also an empty text.
class TItemZoneCache {
public:
    // The reader of an item's zone text; the default reads the item's "tz"
    // attribute. Tests and callers holding the text already may set their
    // own.
    using TReader = std::string (*)(std::string_view ItemID);
    explicit TItemZoneCache(TReader Reader = nullptr) : FReader(Reader) {}
    const std::string& Get(std::string_view ItemID);
    void Put(std::string_view ItemID, std::string Text) { FTexts[std::string(ItemID)] = std::move(Text); }

private:
    TReader FReader;
    std::unordered_map<std::string, std::string> FTexts;
};

// The VTIMEZONE text of ItemID's "tz" attribute through Cache; empty when
// it has none or it could not be read.
std::string GetItemTimeZoneText(std::string_view ItemID, TItemZoneCache& Cache);

// Wall-clock t of From as a wall-clock time of To; unchanged between zones
// of the same rules (offsets, change days and times of day), also in an
// hour a change skips.
TDateTime ConvertZoneTime(TDateTime Time, const TvTimeZone& From, const TvTimeZone& To);
// Day and minutes the same way (whole-day values are not for this).
void ConvertZoneDayMinutes(int32_t& Day, int32_t& Minutes, const TvTimeZone& From, const TvTimeZone& To);

// Moves NewDay/NewMinutes (server time) so that, seen in ItemZone, its time
// of day equals that of the stored StoredDay/StoredMinutes; unchanged when
// they already agree.
void KeepWallClockTime(int32_t StoredDay, int32_t StoredMinutes, int32_t& NewDay, int32_t& NewMinutes,
                       const TvTimeZone& ServerZone, const TvTimeZone& ItemZone);

// An occurrence of a series on another day than its start: when the item
// has a zone whose rules differ from the server's, its start and end keep
// the series' wall-clock times in the item's zone.
void ShiftOccurrenceTimes(std::string_view ItemID, int32_t SeriesStartDay, int32_t SeriesStartMinutes,
                          int32_t SeriesEndDay, int32_t SeriesEndMinutes, TItemZoneCache& Cache,
                          int32_t& StartDay, int32_t& StartMinutes, int32_t& EndDay, int32_t& EndMinutes);

// Incoming parameter text ("name=value&..."): the start and end pairs, taken
// from "_TZEvnStartDate"/"_TZEvnStartTime" (and the end's) when present,
// else from the plain ones, are moved from the caller's zone (the zone
// "_TZID" names unless the format is "Z", else SessionZone) to the server's
// and written into the plain parameters.
void ShiftIncomingEventTimes(std::string& Params, std::string_view TimeFormat, const TvTimeZone& SessionZone);

// One result row, its header's names and its fields as they stand in the
// result text ("&"-separated, values URL-encoded).
struct TEventResultRow {
    std::vector<std::string> Header;
    std::vector<std::string> Fields;
};
// Splits "a&b&c&" (the last "&" optional) into its fields.
std::vector<std::string> SplitResultLine(std::string_view Line);
// The fields joined, each followed by "&".
std::string JoinResultLine(const std::vector<std::string>& Fields);

// Outgoing: the row's start and end (server time) for a caller in
// SessionZone. Without OccurrenceDay (0) the row's date and time columns are
// replaced by the session's values; with it the occurrence's pair (that day,
// the stored minutes, kept at the item zone's wall-clock time) is what the
// added columns report. With AddColumns and the format "Z" or "L", the pair
// in the item's zone (the session's for "Z" or an item without one) follows
// as "_TZ" (or "_TZExp") + column name, then, without an occurrence day,
// "_TZID" with the zone's name (a listed zone of the same rules lends its
// name to one not listed). The row needs EVN_ID for the item's zone. An
// occurrence whose end day (OccurrenceDay plus the stored length) no day
// number holds leaves the row as it is.
void ShiftOutgoingEventTimes(TEventResultRow& Row, std::string_view TimeFormat, int32_t OccurrenceDay,
                             bool AddColumns, const TvTimeZone& SessionZone, TItemZoneCache& Cache);

}  // namespace corvane
