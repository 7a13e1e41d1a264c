// Any text read as a weather service answer: the result names its engine,
// icons are names of the table only, and the days read make whole-day weather
// events of their own dates.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "groupware/CalendarServices.h"
#include "groupware/WeatherService.h"
#include "versit/VersitUnit.h"

#include "FuzzFiles.h"

using namespace corvane;
using fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const std::string text(reinterpret_cast<const char*>(Data), Size);
    TWeather_Forecast_Result r;
    const bool ok = ReadForecastText(text, r, "EN.00000.1.10381");
    Check(r.Engine == "wunderground", "no engine", text);
    if (!ok) return 0;
    for (const TWeather_Forecast_Item& item : r.List) {
        Check(item.Day >= 0, "a day before the epoch", text);
        // Every name of the icon table is lower-case letters and "_".
        Check(item.Icon.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos,
              "an icon from outside the table", text);
    }
    TvCalendar calendar;
    const int32_t added = AddWeatherEvents(r, "Place", "EN.1", calendar);
    Check(added == static_cast<int32_t>(calendar.Objects.size()), "count differs from the events", text);
    for (const auto& o : calendar.Objects) Check(o->DTStart < 0 && o->DTEnd == o->DTStart - 1, "not one day", text);
    calendar.GetVersit();
    return 0;
}
