#pragma once
// Event listings over a window of days: the folder's plain events that touch
// the window, every recurring event turned into its occurrences there, the
// user's holidays, then the window's time test, the caller's zone and the
// privacy rules on every row (others' confidential events hidden, private
// ones masked to their busy time).
//
// A recurring event is an event linked to a stored rule that no exception
// of that rule names as its replacement; a replacement (an event an
// exception points to) and an event whose rule is gone are listed as plain
// events. Occurrences are found by jumping between the rule's candidate
// days, so the cost follows the occurrences, not the window's length.
//
// Thread-safety: the operations belong to the thread serving the session.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

namespace corvane {

class TGWSessionObject;

// Bits of the interval listing's flags.
constexpr int32_t IntervalDropRepeated = 1;     // equal consecutive plain rows once; each occurrence once
constexpr int32_t IntervalNoHolidays = 2;       // no holiday rows
constexpr int32_t IntervalReminderRows = 8;     // one row per event (occurrence) and reminder: the
                                                // EventReminder columns may be asked for
constexpr int32_t IntervalFolderColumn = 4096;  // others' folders shown as display paths

// The most occurrence rows, and bytes of row text, one listing builds, with
// or without "max": the window and the stored rules come from outside. A
// listing that reaches either stops there as one cut by "max" does.
constexpr int32_t IntervalRowCeiling = 100000;
constexpr int64_t IntervalTextCeiling = 32 * 1024 * 1024;
// Lowers the ceilings for a test (0 puts a default back).
void SetIntervalCeilingsForTesting(int32_t Rows, int64_t TextBytes);

// The events of the open folder GroupSessionID within the window Spec (an
// interval spec, GWIntervals.h) narrowed by Filter (SQL on Event columns),
// with the extra columns Fields; recurring events as one row per occurrence
// (its start and end days and times), holidays added. Empty on failure.
std::string GetEventListInterval(std::string_view GroupSessionID, std::string_view Spec, std::string_view Filter,
                                 std::string_view Fields);
// The same without holiday rows.
std::string GetEventListIntervalNoHolidays(std::string_view GroupSessionID, std::string_view Spec,
                                           std::string_view Filter, std::string_view Fields);
// The listing behind both, for the entry at Index of a session held (a
// negative Index: no privacy rules, as background work asks) and the group
// GroupID; Filter is taken as it stands (already guarded, with its leading
// " And "). False when the window could not be read (a day outside the
// years 1..9999: nothing is listed rather than an unbounded walk) or a query
// failed.
bool ExpandEventInterval(TGWSessionObject& Session, int32_t Index, std::string_view GroupID, std::string_view Spec,
                         std::string_view Filter, int32_t Flags, std::string_view Fields, std::string& Result);

// When the event EventID of the open folder GroupSessionID starts next
// (the folder's group session rather than the bare session: the listing
// needs a folder to read),
// from tomorrow on for a year (its first occurrence there, or itself); 0
// when it does not within that year or cannot be read.
TDateTime NextEventStart(std::string_view EventID, std::string_view GroupSessionID);

// One holiday of a selected set on one day.
struct TIntervalHoliday {
    int32_t Day = 0;          // day number
    int32_t SetPosition = 0;  // the set's place in the user's selection
    std::string SetID;
    std::string Title;  // already formatted for display
    std::string Category;
    std::string Location;
};
// The holidays of the session's selected sets on the days First..Last, day
// by day and set by set in the order of the selection. Until installed the
// user has no sets selected: no holiday rows.
using TIntervalHolidaysHook = void (*)(TGWSessionObject& Session, int32_t First, int32_t Last,
                                       std::vector<TIntervalHoliday>& Holidays);
void SetIntervalHolidaysHook(TIntervalHolidaysHook Hook);

}  // namespace corvane
