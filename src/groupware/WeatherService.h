#pragma once
// The weather service client: fetches a multi-day forecast of one place
// from the outside weather XML web service ("wunderground") and reads it
// into a forecast record, which the weather calendars turn into all-day
// events.
//
// The service's host and key are configuration, set by the hosting service
// (no key: no request is made). Every request is bounded in time and in the
// bytes it may bring; a slow or oversized answer fails like an empty one and
// leaves the target file as it was.
//
// Thread-safety: the configuration sits behind its own lock; the other
// routines work on their arguments only.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

namespace corvane {

class TXMLObject;

// One forecast day.
struct TWeather_Forecast_Item {
    TDateTime Day = 0;  // local time of the service's epoch value; 0 when absent or unreadable
    std::string C_Hi;
    std::string C_Low;
    std::string F_Hi;
    std::string F_Low;
    std::string Icon;  // MapWeatherIcon of the service's icon
    std::string Cond;
};

struct TWeather_Forecast_Result {
    std::string Location;  // the place's display name
    std::string Engine;    // always "wunderground" once read
    std::vector<TWeather_Forecast_Item> List;  // in document order
};

// Where and how the client asks.
struct TWeatherServiceConfig {
    std::string Host = "api.wunderground.com";  // host, optionally ":" port
    std::string Key;                            // the service key; empty: no requests
    int64_t MaxAnswerBytes = int64_t(1) << 20;  // a longer answer fails the request
    uint32_t MaxCallMs = 30000;                 // the whole request, however slowly the answer comes
};
void SetWeatherServiceConfig(const TWeatherServiceConfig& Config);
TWeatherServiceConfig GetWeatherServiceConfig();

// Fetches the forecast of Location ("language.code", the code a "zmw" one)
// into TargetFile. False without a key (no request), on a network error, a
// non-2xx status, a slow or oversized answer, an empty answer or a failed
// save; TargetFile is then left as it was.
bool DownloadForecast(std::string_view Location, std::string_view TargetFile);

// Reads the forecast file FileName into Result (reset first, Engine
// "wunderground"). False when the file holds no root element or lacks
// "forecast/simpleforecast/forecastdays"; a missing element of a day gives
// an empty field.
bool ReadForecast(std::string_view FileName, TWeather_Forecast_Result& Result, std::string_view Location);
// The same on the text of an answer.
bool ReadForecastText(std::string_view Text, TWeather_Forecast_Result& Result, std::string_view Location);

// The display name ("city[, state], country (language)") and the location
// code of a response's "location" element; true when "l" held a "/q/zmw:"
// code and the display name is not empty.
bool ReadForecastLocation(TXMLObject* XML, std::string_view Language, std::string& DisplayName,
                          std::string& LocationCode);

// The condition name of a service icon (exact match), empty when unknown.
std::string MapWeatherIcon(std::string_view ServiceIcon);

}  // namespace corvane
