// The weather service client: the icon table, a recorded forecast read into
// its record, the location element, bad answers, and the request itself
// against an HTTPS server on loopback (no key; empty, refused, cut-off and
// oversized answers).
#include "groupware/WeatherService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "HttpTestServer.h"
#include "TestCertificates.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/XMLUnit.h"
#include "net/HTTPUnit.h"
#include "platform/Paths.h"
#include "support/TempFolder.h"
#include "support/TestZone.h"

namespace corvane {
namespace {

using testing::HttpOk;
using testing::THttpAnswer;
using testing::THttpRequest;
using testing::THttpTestServer;

// The outcome of the load is not checked here. A text left empty would fail the first ASSERT of
// the parsing test, since ReadForecastText refuses an empty answer.
std::string Recorded() {
    std::string text;
    LoadFileToString(FromOsPath(std::string(CORVANE_TEST_DATA) + "/weather/forecast.xml"), false, false, false,
                     nullptr, text);
    return text;
}

// The match is on the whole name, case and spaces included: "tstorms" maps, while "Tstorms" and
// "tstorms " give an empty icon, the same result as an unknown name. Several service names may
// share one icon.
TEST(WeatherService, ServiceIconsMapByExactName) {
    const struct {
        const char* Service;
        const char* Icon;
    } cases[] = {
        {"tstorms", "thunderstorm"},           {"chancerain", "chance_of_rain"},
        {"weather_rain-40", "chance_of_rain"}, {"hazy", "haze"},
        {"partlysunny", "partlysunny"},        {"weather_windy-40", "chance_of_storm"},
        {"Tstorms", ""},                       {"tstorms ", ""},
        {"", ""},                              {"nt_unknown", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MapWeatherIcon(c.Service), c.Icon) << c.Service;
}

TEST(WeatherService, ARecordedForecastFillsOneItemPerDayInOrder) {
    // Pins the local zone to UTC, so the expected time of day below does not depend on the machine
    // running the test.
    testing::TLocalZone zone(testing::UTCZone);
    TWeather_Forecast_Result r;
    ASSERT_TRUE(ReadForecastText(Recorded(), r, "DE.00000.1.10381"));
    EXPECT_EQ(r.Engine, "wunderground");
    EXPECT_EQ(r.Location, "Berlin, Germany (DE)");
    ASSERT_EQ(r.List.size(), 3u);
    // A TDateTime counts in days, so 18 / 24.0 adds 0.75 of a day: the item carries 18:00 and not
    // just the date.
    EXPECT_DOUBLE_EQ(r.List[0].Day, EncodeDate(2026, 3, 10) + 18 / 24.0);
    EXPECT_EQ(r.List[0].C_Hi, "9");
    EXPECT_EQ(r.List[0].F_Hi, "48");
    EXPECT_EQ(r.List[0].C_Low, "2");
    EXPECT_EQ(r.List[0].F_Low, "36");
    EXPECT_EQ(r.List[0].Icon, "thunderstorm");
    EXPECT_EQ(r.List[0].Cond, "Thunderstorm");
    EXPECT_EQ(r.List[1].C_Hi, "");
    EXPECT_EQ(r.List[1].C_Low, "1");
    EXPECT_EQ(r.List[1].Icon, "");
    // The literal is split after \xB6 because a hex escape takes in every hex digit that follows,
    // and the "e" of "en" would become part of it.
    EXPECT_EQ(r.List[1].Cond, "Schneeregen & B\xC3\xB6" "en");
    // An unreadable epoch gives no day; missing elements give empty fields.
    EXPECT_EQ(r.List[2].Day, 0);
    EXPECT_EQ(r.List[2].C_Low, "");
    EXPECT_EQ(r.List[2].Cond, "");
    EXPECT_EQ(r.List[2].Icon, "clear");
}

// What decides the result is whether the forecastdays element is there, not whether it holds days:
// an empty one succeeds with zero items, while a simpleforecast without it fails.
TEST(WeatherService, AnswersWithoutTheForecastDaysAreRefused) {
    const struct {
        const char* Text;
        bool Result;
        size_t Days;
    } cases[] = {
        {"", false, 0},
        {"Service unavailable", false, 0},
        {"<?xml version=\"1.0\"?>", false, 0},
        {"<response><location><l>/q/zmw:1</l><city>X</city></location></response>", false, 0},
        {"<response><forecast><simpleforecast/></forecast></response>", false, 0},
        {"<response><forecast><simpleforecast><forecastdays/></simpleforecast></forecast></response>", true, 0},
        // Other children of the list are no days; an unclosed document
        // still gives what it holds.
        {"<r><forecast><simpleforecast><forecastdays><txt/><forecastday><low><celsius>3", true, 1},
    };
    for (const auto& c : cases) {
        TWeather_Forecast_Result r;
        // Starts with five stale items, so the size check also proves that the reader empties the
        // list, even when it refuses the text.
        r.List.resize(5);
        EXPECT_EQ(ReadForecastText(c.Text, r, "EN.1"), c.Result) << c.Text;
        EXPECT_EQ(r.List.size(), c.Days) << c.Text;
        // The engine name is expected for refused answers too, so a set Engine says nothing about
        // success.
        EXPECT_EQ(r.Engine, "wunderground");
    }
}

// The result depends on the code alone, but the name is filled either way. Without a country the
// separators remain: "Berlin" + ", " + "" + " (DE)" gives two spaces in a row. A state, when
// present, goes between city and country.
TEST(WeatherService, TheLocationNeedsAZmwCode) {
    const struct {
        const char* XML;
        bool Result;
        const char* Name;
        const char* Code;
    } cases[] = {
        {"<location><city>Berlin</city><country_name>Germany</country_name><l>/q/zmw:00000.1.10381</l></location>",
         true, "Berlin, Germany (DE)", "00000.1.10381"},
        {"<location><city>Austin</city><state>TX</state><country_name>USA</country_name><l>/q/zmw:78701.1.99999</l>"
         "</location>",
         true, "Austin, TX, USA (DE)", "78701.1.99999"},
        {"<location><city>Berlin</city><l>/q/Germany/Berlin</l></location>", false, "Berlin,  (DE)", ""},
        {"<location><city>Berlin</city><l>/q/zmw:</l></location>", false, "Berlin,  (DE)", ""},
        {"<location><city>Berlin</city></location>", false, "Berlin,  (DE)", ""},
    };
    for (const auto& c : cases) {
        TXMLObject doc;
        doc.ParseXML(c.XML);
        std::string name, code;
        EXPECT_EQ(ReadForecastLocation(doc.Child("location"), "DE", name, code), c.Result) << c.XML;
        EXPECT_EQ(name, c.Name) << c.XML;
        EXPECT_EQ(code, c.Code) << c.XML;
    }
    // Both strings start non-empty, so a null element must clear them and not merely leave them
    // alone; joining them checks both at once.
    std::string name = "x", code = "y";
    EXPECT_FALSE(ReadForecastLocation(nullptr, "DE", name, code));
    EXPECT_EQ(name + code, "");
}

// Runs DownloadForecast against a local HTTPS server. The folder, the certificate and the CA
// setting are shared by the whole suite, while the service configuration is saved and restored
// around each test, so Use may replace it freely.
class WeatherDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Dir = new testing::TTempFolder;
        // The folder must exist before the certificate is written into it, and the CA setting
        // needs the resulting path.
        Pem = testing::WriteLoopbackServerPem(*Dir);
        HTTPSCAFile = FromOsPath(Pem);  // the test server's certificate is trusted
    }
    static void TearDownTestSuite() {
        HTTPSCAFile.clear();
        delete Dir;
        Dir = nullptr;
    }
    void SetUp() override { FSaved = GetWeatherServiceConfig(); }
    void TearDown() override { SetWeatherServiceConfig(FSaved); }
    // Needs a server that is already constructed, because its port goes into the host. The
    // defaults allow 1 << 20 = 1,048,576 bytes and 30 seconds; tests of the limits pass smaller
    // values.
    void Use(const THttpTestServer& Server, const std::string& Key, int64_t MaxBytes = 1 << 20,
             uint32_t MaxMs = 30000) {
        TWeatherServiceConfig c;
        c.Host = "127.0.0.1:" + std::to_string(Server.Port());
        c.Key = Key;
        c.MaxAnswerBytes = MaxBytes;
        c.MaxCallMs = MaxMs;
        SetWeatherServiceConfig(c);
    }
    // Every test of the suite gets the same file, so a test that relies on its content must write
    // it first.
    std::string Target() const { return FromOsPath(Dir->Path()) + "\\weather.dat"; }
    static std::string Read(const std::string& File) {
        std::string text;
        LoadFileToString(File, false, false, false, nullptr, text);
        return text;
    }

    static testing::TTempFolder* Dir;
    static std::string Pem;
    TWeatherServiceConfig FSaved;
};
testing::TTempFolder* WeatherDownloadTest::Dir = nullptr;
std::string WeatherDownloadTest::Pem;

TEST_F(WeatherDownloadTest, TheForecastIsFetchedByItsPathAndSaved) {
    THttpTestServer server([](const THttpRequest&) { return HttpOk(Recorded()); }, Pem);
    Use(server, "k3y");
    ASSERT_TRUE(DownloadForecast("DE.00000.1.10381", Target()));
    ASSERT_EQ(server.Requests().size(), 1u);
    // The id is split at its first dot: "DE" becomes the lang part and "00000.1.10381" the zmw
    // part, with the key between /api/ and /forecast.
    EXPECT_EQ(server.Requests()[0].Line, "GET /api/k3y/forecast/geolookup/lang:DE/q/zmw:00000.1.10381.xml HTTP/1.1");
    TWeather_Forecast_Result r;
    ASSERT_TRUE(ReadForecast(Target(), r, "DE.00000.1.10381"));
    EXPECT_EQ(r.List.size(), 3u);
}

TEST_F(WeatherDownloadTest, FailedRequestsLeaveTheFileAsItWas) {
    // 300 * 1024 = 307,200 characters exceed the 100 * 1024 = 102,400 bytes allowed below, yet
    // would fit the default limit of Use.
    const std::string big(300 * 1024, 'x');
    const struct {
        const char* Name;
        THttpAnswer Answer;
    } cases[] = {
        {"empty", HttpOk("")},
        {"blank", HttpOk(" \r\n ")},
        {"not found", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!"}}},
        {"oversized", HttpOk("<r>" + big + "</r>")},
        {"closed", {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<resp"}, true}},
        // The handshake completes and nothing follows.
        {"silent", {{}, false, true}},
    };
    for (const auto& c : cases) {
        // Rewritten for each case, so every check starts from known content whatever the case
        // before it did.
        ASSERT_TRUE(SaveStringToFile("old", Target(), false, false, false, false));
        // The handler refers to c, which outlives the server because both belong to the same pass
        // of the loop.
        THttpTestServer server([&](const THttpRequest&) { return c.Answer; }, Pem);
        Use(server, "k", 100 * 1024, 1500);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(DownloadForecast("EN.1", Target())) << c.Name;
        // The bound lies well above the 1.5 seconds configured but below the default of 30, so the
        // silent case passes only if the configured limit ends the call.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.Name;
        EXPECT_EQ(Read(Target()), "old") << c.Name;
    }
}

TEST_F(WeatherDownloadTest, WithoutAKeyNoRequestIsMade) {
    THttpTestServer server([](const THttpRequest&) { return HttpOk(Recorded()); }, Pem);
    Use(server, "");
    EXPECT_FALSE(DownloadForecast("DE.00000.1.10381", Target()));
    // Counts connections and not requests, so the missing key must stop the call before it reaches
    // the network.
    EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace corvane
