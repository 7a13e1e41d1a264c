/*
 * Fetches a place's forecast as XML into a file and, as a separate step, reads such a file into
 * one record per day. The download works on a copy of the shared configuration, splits header from
 * body itself, converts the body to UTF-8 when the header names a charset, and saves only a
 * non-empty one. The reader needs neither network nor configuration: it walks from the root
 * element to the list of days and translates their icons through a fixed table. Both halves take
 * the same "language.code" text for the place.
 */
#include "groupware/WeatherService.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "lib/CharsetUnit.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/XMLUnit.h"
#include "net/HTTPUnit.h"

namespace corvane {

namespace {

// Guards GConfig, which is copied whole in and out, so no caller keeps a reference into it.
std::mutex GConfigLock;
TWeatherServiceConfig GConfig;

struct TIconRow {
    const char* Service;
    const char* Icon;
};
const TIconRow IconTable[] = {
    {"chancerain", "chance_of_rain"},
    {"sunny", "sunny"},
    {"partlycloudy", "partly_cloudy"},
    {"mostlycloudy", "mostly_cloudy"},
    {"cloudy", "cloudy"},
    {"rain", "rain"},
    {"tstorms", "thunderstorm"},
    {"chancetstorms", "chance_of_tstorm"},
    {"weather_rain-40", "chance_of_rain"},
    {"mostlysunny", "mostly_sunny"},
    {"chancesnow", "chance_of_snow"},
    {"sleet", "sleet"},
    {"weather_drizzle-40", "mist"},
    {"weather_heavysnow-40", "storm"},
    {"snow", "snow"},
    {"weather_icy-40", "icy"},
    {"weather_dust-40", "dust"},
    {"fog", "fog"},
    {"weather_smoke-40", "smoke"},
    {"weather_windy-40", "chance_of_storm"},
    {"hazy", "haze"},
    {"flurries", "flurries"},
    {"chanceflurries", "chanceflurries"},
    {"chancesleet", "chancesleet"},
    {"clear", "clear"},
    {"partlysunny", "partlysunny"},
};

// Cuts at the first dot, so "EN.00000.1.10001" gives "EN"; a text without a dot is returned whole.
std::string Language(std::string_view Location) {
    const size_t dot = Location.find('.');
    return std::string(dot == std::string_view::npos ? Location : Location.substr(0, dot));
}

// Unix seconds of the text as a local date-time; 0 for 0 and for anything
// that is no number of the unsigned 32-bit range.
TDateTime EpochDay(const std::string& Text) {
    const std::string t = Trim(Text);
    int64_t v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The value is read as 64 bits so that 4294967296 arrives intact and is refused here; the cast
    // below would wrap it to 0. The check of r.ptr refuses a number with a tail, such as "12x".
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || v <= 0 || v > UINT32_MAX) return 0;
    return UnixTimeToDateTime(static_cast<uint32_t>(v));
}

}  // namespace

void SetWeatherServiceConfig(const TWeatherServiceConfig& Config) {
    std::lock_guard<std::mutex> lock(GConfigLock);
    GConfig = Config;
}

TWeatherServiceConfig GetWeatherServiceConfig() {
    std::lock_guard<std::mutex> lock(GConfigLock);
    return GConfig;
}

std::string MapWeatherIcon(std::string_view ServiceIcon) {
    for (const TIconRow& row : IconTable)
        if (ServiceIcon == row.Service) return row.Icon;
    return {};
}

bool DownloadForecast(std::string_view Location, std::string_view TargetFile) {
    // A copy, so the lock is free during the network call and a change made meanwhile affects only
    // later requests.
    const TWeatherServiceConfig config = GetWeatherServiceConfig();
    if (config.Key.empty() || config.Host.empty()) return false;
    const size_t dot = Location.find('.');
    const std::string language = Language(Location);
    // Everything after the first dot, further dots included: "EN.00000.1.10001" asks for
    // "zmw:00000.1.10001.xml".
    const std::string code(dot == std::string_view::npos ? std::string_view() : Location.substr(dot + 1));
    const std::string url = "https://" + config.Host + "/api/" + config.Key + "/forecast/geolookup/lang:" +
                            language + "/q/zmw:" + code + ".xml";
    TDownloadURLInfo info;
    info.MaxBodySize = config.MaxAnswerBytes;
    info.MaxCallTime = config.MaxCallMs;
    // The text download of the HTTP client, with each read bounded too: a
    // server that sends nothing would otherwise hold the call for a minute
    // per attempt.
    const int32_t timeout = static_cast<int32_t>(std::min<uint32_t>(config.MaxCallMs, INT32_MAX));
    std::string output;
    DownloadURLToString(url, /*IncludeHeader=*/true, {}, {}, 0, {}, &info, /*ToString=*/true, nullptr,
                        /*NoRetry=*/true, timeout > 0 ? timeout : 1, output);
    CloseDownloadConnection(info);
    // The output carries the header, so the body starts after the first blank line. Without one
    // the answer stays empty and the call fails before the target file is touched.
    const size_t end = output.find("\r\n\r\n");
    std::string answer = end == std::string::npos ? std::string() : output.substr(end + 4);
    const std::string charset =
        GetHeaderParam("charset", GetHeaderValue(output.substr(0, end == std::string::npos ? 0 : end + 4),
                                                 "Content-Type:"));
    // Without a charset in the header the bytes are kept as they came.
    if (!charset.empty()) answer = IconvConvert(charset, "utf-8//ignore", answer);
    answer = Trim(answer);
    if (answer.empty()) return false;
    return SaveStringToFile(answer, TargetFile, /*DeleteIfEmpty=*/false, /*Append=*/false, /*UTF8Name=*/false,
                            /*SafeReplace=*/true);
}

bool ReadForecastLocation(TXMLObject* XML, std::string_view Language, std::string& DisplayName,
                          std::string& LocationCode) {
    DisplayName.clear();
    LocationCode.clear();
    if (!XML) return false;
    const std::string l = XML->ChildValue("l");
    // Only the part after the 7-character prefix is kept: "/q/zmw:00000.1.10001" gives
    // "00000.1.10001". A shorter or empty text simply fails to match.
    if (l.compare(0, 7, "/q/zmw:") == 0) LocationCode = l.substr(7);
    DisplayName = XML->ChildValue("city");
    const std::string state = XML->ChildValue("state");
    if (!state.empty()) DisplayName += ", " + state;
    // With a state the name reads "Boston, MA, USA (EN)", without one "Boston, USA (EN)".
    DisplayName += ", " + XML->ChildValue("country_name") + " (" + std::string(Language) + ")";
    return !LocationCode.empty() && !Trim(DisplayName).empty();
}

bool ReadForecastText(std::string_view Text, TWeather_Forecast_Result& Result, std::string_view Location) {
    Result = TWeather_Forecast_Result();
    Result.Engine = "wunderground";
    TXMLObject doc;
    doc.ParseXML(Text);
    TXMLObject* root = nullptr;
    // Children without a tag name are passed over; the first named one is the root.
    for (const auto& c : doc.Children)
        if (c && !c->XMLTagName.empty()) {
            root = c.get();
            break;
        }
    if (!root) return false;
    if (TXMLObject* location = root->Child("location")) {
        std::string name, code;
        // The place is optional: if it cannot be read, Result.Location stays empty and the days
        // are still read.
        if (ReadForecastLocation(location, Language(Location), name, code)) Result.Location = name;
    }
    TXMLObject* days = nullptr;
    root->XPath("/forecast/simpleforecast/forecastdays", xetXML, &days);
    // Result keeps its Engine, and a Location already found, when this fails.
    if (!days) return false;
    for (const auto& c : days->Children) {
        if (!c || c->XMLTagName != "forecastday") continue;
        TXMLObject& d = *c;
        TWeather_Forecast_Item item;
        // A day whose epoch is missing or malformed still gets its entry, with Day 0.
        item.Day = EpochDay(d.XPath("/date/epoch"));
        item.F_Hi = d.XPath("/high/fahrenheit");
        item.C_Hi = d.XPath("/high/celsius");
        item.F_Low = d.XPath("/low/fahrenheit");
        item.C_Low = d.XPath("/low/celsius");
        item.Icon = MapWeatherIcon(d.XPath("/icon"));
        item.Cond = d.XPath("/conditions");
        Result.List.push_back(std::move(item));
    }
    // A list without days is a success too, with an empty List.
    return true;
}

bool ReadForecast(std::string_view FileName, TWeather_Forecast_Result& Result, std::string_view Location) {
    std::string text;
    LoadFileToString(FileName, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/true, nullptr, text);
    return ReadForecastText(text, Result, Location);
}

}  // namespace corvane
