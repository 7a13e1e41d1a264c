#pragma once
// The groupware's time zones: one process-wide calendar read once from
// "tz.ics" in the calendar data folder, the tables derived from it (by place
// name, by rule key, by TZID) and the zone list text offered to users.
//
// TZIDs read as region "/" place. Zones of one region with equal rules form
// one group, listed once as "(GMT+hh:mm) Place, Place;TZID" (the first
// zone's TZID, nothing after "GMT" for offset 0), groups ordered by their
// standard offset; groups beyond +-13 hours are left out. A missing, empty or
// unreadable file gives an empty calendar: every name then falls back to the
// server's own zone.
//
// The calendar is loaded once under named lock 3 and only read afterwards;
// the routines may run on any thread. The folder and the alias texts are set
// by the host before the first load.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TvCalendar;
struct TvTimeZone;

// The folder that holds "tz.ics" (with or without a trailing separator).
void SetCalendarDataFolder(std::string_view Folder);
// The folder as set; empty until set.
std::string GetCalendarDataFolder();
// Display names of zones: each "name;TZID;TZID...". An entry applies to a
// TZID when it contains ";" followed by that TZID.
void SetZoneAliasTexts(const std::vector<std::string>& Texts);

// The time-zone calendar, read on the first call; never reloaded until
// FreeTimeZoneCalendar.
const TvCalendar& GetTimeZoneCalendar();
// Drops the calendar and its tables; the next call reads the file again.
void FreeTimeZoneCalendar();

// The zone list text, one CR LF line per group.
std::string GetTimeZoneListText();

// A place name (or alias display name) found copies that zone into Zone and
// gives true; otherwise Zone is the server's zone and the result is true only
// for an empty name.
bool FindTimeZone(std::string_view Name, TvTimeZone& Zone);
// VTIMEZONE text of the named zone, of the server's zone when unknown.
std::string GetTimeZoneText(std::string_view Name);
// A key equal for zones of equal yearly rules (names, start dates and the
// offsets before a change aside). Only comparable inside this process.
std::string TimeZoneRuleKey(const TvTimeZone& Zone);
// The listed zone with that rule key, or that TZID (a group's first).
bool FindTimeZoneByRuleKey(std::string_view Key, TvTimeZone& Zone);
bool FindTimeZoneByTZID(std::string_view TZID, TvTimeZone& Zone);

// The zone of an owner's setting: a place name, else a listed TZID, else the
// server's zone; always true, since a set name always gives the session a
// zone.
bool LoadSessionTimeZone(std::string_view Name, TvTimeZone& Zone);

// Installs LoadSessionTimeZone as the session zone loader.
void InitGWTimeZones();
void FiniGWTimeZones();

}  // namespace corvane
