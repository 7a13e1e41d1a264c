#pragma once
// Calendar services: read-only calendars of public holidays and weather
// forecasts that every user may select. They live in the groupware itself:
// the owner "calendarservices", whose own group is the global group
// "Calendar Services", holds one event folder per holiday set or weather
// place. The folders are filled from the calendar data folder:
//   holidays\<set>\info.dat, <year>.dat holiday lists, *.ics calendars
//   weather\<place>\info.dat, weather.dat (the last forecast), *.ics
// "info.dat" lines: the folder name (for weather also the place, see
// WeatherService.h), its description, its display name.
//
// The holiday store keeps the sets with their holidays by year, month and
// day for the interval listings, which add the selected sets' holidays as
// rows of class "H". A refresh makes a new generation of sets; sessions
// hold the generation they loaded (a counted reference, HolidaysP) and move
// to the current one on their next listing, so a generation lives until
// the last session lets it go.
//
// Threads: refreshes run on the groupware queue's worker, listings on the
// sessions' threads. The store's lock (re-entrant) guards the current
// generation, the counts and every year list; LoadHolidaySets holds it for
// its whole run, GetHolidayYear fills a new year with the lock released.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/SyncObjs.h"

namespace corvane {

class TGWSessionObject;
class TvCalendar;
struct TWeather_Forecast_Result;

enum THolidayType : uint8_t { thtHoliday, thtWeather, thtAll };

struct THolidayDay {
    std::string Value;  // the holiday's title
    std::string Category;
    std::string Location;
};
using THolidayDayList = std::vector<THolidayDay>;

struct THolidayDays {
    std::array<THolidayDayList, 32> Day;  // 1..31
};

struct THolidayYear {
    int32_t Year = 0;
    std::array<THolidayDays, 13> Month;  // 1..12
};
using PHolidayYear = THolidayYear*;

// One set: a service folder.
struct THoliday {
    std::string ID;         // the folder's name, at most 127 characters
    std::string Desc;       // at most 255
    std::string ShortDesc;  // the display name, at most 127
    THolidayType Type_ = thtHoliday;
    // Filled on demand; entries stay where they are while the set lives.
    std::vector<std::unique_ptr<THolidayYear>> Year;
};
using PHoliday = THoliday*;

// One generation of all sets.
struct THolidays {
    uint32_t ID = 0;
    THolidays* Self = nullptr;
    int32_t RefCount = 0;  // sessions holding it
    std::vector<std::unique_ptr<THoliday>> List;
};
using PHolidays = THolidays*;

// The process's holiday store, made by the hosting service.
struct THolidayStore {
    TCriticalSection Lock;
    bool Loaded = false;
    std::shared_ptr<THolidays> Current;
};
// The store; null until CreateHolidayStore.
THolidayStore* HolidayStore();
// Makes the store when there is none; installs the listing's holiday rows,
// the sessions' release and the weather job of the groupware queue.
void CreateHolidayStore();
// Takes those back and frees the store (sessions keep the generations they
// hold until they let them go).
void FreeHolidayStore();

// Kind 0 holidays, 1 weather, 2 both (the AND of the two). False when the
// calendar services' owner and group could not be opened.
bool RefreshCalendarServices(int32_t Kind);
// Reads the sets from the service folders into a new generation (nothing
// when loaded and not Force). False when the folders could not be listed.
bool LoadHolidaySets(THolidayStore& Store, bool Force);
// The set's year, made and filled from its folder when missing; hold no
// lock of the store when calling. Read the lists under the store's lock.
PHolidayYear GetHolidayYear(THolidayStore& Store, int32_t Year, THoliday& Set);
// The current generation, counted for the caller; ReleaseHolidays gives it
// back (and empties Generation).
std::shared_ptr<THolidays> AcquireHolidays(THolidayStore& Store);
void ReleaseHolidays(THolidayStore& Store, std::shared_ptr<THolidays>& Generation);
// Moves the session to the current generation with the sets its owner
// selected, unless it holds the current one already (or belongs to the
// calendar services themselves).
void LoadSessionHolidays(TGWSessionObject& Session);

// ---- Files of the calendar data folder --------------------------------------------------

// The lines of an "info.dat": folder name, description, display name.
struct TServiceFolderInfo {
    std::string Name;
    std::string Desc;
    std::string Display;
};
// False when the text is empty or its first or third line is.
bool ParseServiceFolderInfo(std::string_view Text, TServiceFolderInfo& Info);

// Adds to Calendar an all-day event per valid line of a holiday list of
// Year for the folder FolderName; the number added.
int32_t ReadHolidayList(std::string_view Text, int32_t Year, std::string_view FolderName, TvCalendar& Calendar);
// Adds to Calendar an all-day event per forecast day that has a low Celsius
// value; the number added.
int32_t AddWeatherEvents(const TWeather_Forecast_Result& Forecast, std::string_view DisplayName,
                         std::string_view FolderName, TvCalendar& Calendar);
// The file name a service folder's own calendar is saved under: the folder
// name lower-cased, characters invalid in paths removed, ".ics".
std::string ServiceCalendarFileName(std::string_view FolderName);

}  // namespace corvane
