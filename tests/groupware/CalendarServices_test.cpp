// Holiday and weather calendars: holiday lists and info.dat read into
// events, weather events of a recorded forecast, and the refresh of the
// service folders from a calendar data folder the tests make, with the
// holiday store, the users' selections and the listings' holiday rows.
#include "groupware/CalendarServices.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "GWFolderFixture.h"
#include "HttpTestServer.h"
#include "TestCertificates.h"
#include "groupware/GWEventQueries.h"
#include "groupware/GWEvents.h"
#include "groupware/GWGroups.h"
#include "groupware/GWQueue.h"
#include "groupware/GWTimeZones.h"
#include "groupware/WeatherService.h"
#include "lib/SystemDates.h"
#include "lib/FileUnit.h"
#include "lib/SystemFiles.h"
#include "net/HTTPUnit.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "support/TestZone.h"
#include "versit/VersitUnit.h"

namespace corvane {
namespace {

using testing::TGWBackend;

// DTStart and DTEnd of a whole day are held as negated dates, so the minus sign turns them back
// before formatting. An event with a time of day would come out as a nonsense date here, which
// would fail the comparison.
std::string Summary(const TvCalendarObject& O) {
    return FormatDateTime("yyyy-mm-dd", -O.DTStart) + "/" + FormatDateTime("yyyy-mm-dd", -O.DTEnd) + " " +
           O.Summary + " [" + O.Location + "] {" + O.Categories + "} " + O.UID;
}
std::vector<std::string> Summaries(const TvCalendar& C) {
    std::vector<std::string> out;
    for (const auto& o : C.Objects) out.push_back(Summary(*o));
    return out;
}

TEST(HolidayList, EachValidLineIsAWholeDayOfItsMonth) {
    // One mebibyte of title makes the "3." line below too long to accept. It must vanish from the
    // result without disturbing the [dec] section after it.
    const std::string megabyte(1 << 20, 'x');
    const std::string text = "1.New Year|H\r\n"
                             "\n"
                             "[Mar]\n"
                             "17.St. Patrick's Day|h\n"
                             "[Holidays]\n"  // no month's abbreviation: the month stays
                             "18.Day after\n"
                             "[FEB]\n"
                             "30.No such day|H\n"
                             "x.Bad day|H\n"
                             "no dot at all\n"
                             "2.|\n"
                             "3." + megabyte + "|H\n"
                             "[dec]\n"
                             "31.Eve|B|H\n";
    TvCalendar c;
    // The five are 1 January, 17 and 18 March, 2 February and 31 December. January applies until a
    // month heading appears, and an empty title is still a holiday. "31.Eve|B|H" stays an ordinary
    // holiday, as a later H does not make it public. DTEnd is exclusive, so Eve ends on
    // 2026-01-01.
    EXPECT_EQ(ReadHolidayList(text, 2025, "Ireland", c), 5);
    EXPECT_EQ(Summaries(c), (std::vector<std::string>{
                                "2025-01-01/2025-01-02 New Year [type=public] {Public Holiday} H_Ireland_20250101",
                                "2025-03-17/2025-03-18 St. Patrick's Day [type=public] {Public Holiday} "
                                "H_Ireland_20250317",
                                "2025-03-18/2025-03-19 Day after [type=holiday] {} H_Ireland_20250318",
                                "2025-02-02/2025-02-03  [type=holiday] {} H_Ireland_20250202",
                                "2025-12-31/2026-01-01 Eve [type=holiday] {} H_Ireland_20251231",
                            }));
    // A year that is no year gives no date at all.
    TvCalendar none;
    EXPECT_EQ(ReadHolidayList("[Jan]\n1.New Year|H\n", 0, "X", none), 0);
    EXPECT_EQ(ReadHolidayList("1.New Year|H\n", 10000, "X", none), 0);
    // Whole days before 1900 cannot be held as such.
    EXPECT_EQ(ReadHolidayList("2.Candlemas|H\n", 489, "X", none), 0);
    // 30 December 1899 is day zero of the date type. Zero has no negative, so such a day could not
    // carry the whole-day mark.
    EXPECT_EQ(ReadHolidayList("[Dec]\n30.Day zero|H\n", 1899, "X", none), 0);
    // The four calls share one calendar, so this single check also shows that none of them added
    // an event while returning 0.
    EXPECT_TRUE(none.Objects.empty());
}

TEST(HolidayList, InfoNeedsTheFolderAndDisplayNames) {
    // The lines of the text are, in order, the folder's name, its description and its display
    // name. Either line ending is accepted, and only the description may be empty.
    const struct {
        const char* Text;
        bool Result;
        const char* Name;
        const char* Desc;
        const char* Display;
    } cases[] = {
        {"Ireland\nIrish holidays\nIreland\n", true, "Ireland", "Irish holidays", "Ireland"},
        {"Ireland\r\n\r\nIreland (all)\r\n", true, "Ireland", "", "Ireland (all)"},
        {"", false, "", "", ""},
        {"Ireland\nIrish holidays\n", false, "Ireland", "Irish holidays", ""},
        {"\nIrish holidays\nIreland", false, "", "Irish holidays", "Ireland"},
    };
    for (const auto& c : cases) {
        TServiceFolderInfo info;
        EXPECT_EQ(ParseServiceFolderInfo(c.Text, info), c.Result) << c.Text;
        // The fields are compared for failing texts too: a false result still leaves whatever
        // lines were read in info, so a caller has to look at the result and not at the fields.
        EXPECT_EQ(info.Name + "|" + info.Desc + "|" + info.Display,
                  std::string(c.Name) + "|" + c.Desc + "|" + c.Display);
    }
    // Letters are lowered and the characters * : / ? are dropped, while the dot inside the name
    // stays.
    EXPECT_EQ(ServiceCalendarFileName("EN.Ir*el:and/?"), "en.ireland.ics");
}

TEST(WeatherEvents, OneWholeDayPerForecastDayWithALowValue) {
    // The dates expected below are written for UTC, so the zone is fixed here and not taken from
    // the machine running the test.
    testing::TLocalZone zone(testing::UTCZone);
    TWeather_Forecast_Result f;
    TWeather_Forecast_Item day;
    // The added 0.75 makes this 18:00. The event must still start on 2026-03-10 and last the whole
    // day, so the time part has to be cut off.
    day.Day = EncodeDate(2026, 3, 10) + 0.75;
    day.C_Hi = "9";
    day.C_Low = "2";
    day.F_Hi = "48";
    day.F_Low = "36";
    day.Icon = "thunderstorm";
    day.Cond = "Thunderstorm";
    f.List.push_back(day);
    day.Day += 1;
    // Without high values the title falls back to the low ones, giving "1 °C / 34 °F", while c_hi
    // and f_hi stay in the location as empty parameters.
    day.C_Hi = day.F_Hi = "";
    day.C_Low = "1";
    day.F_Low = "34";
    day.Icon = "";
    // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the
    // "e" of "en" would become part of \xB6. The degree signs before "C" and "F" below are split
    // for the same reason.
    day.Cond = "B\xC3\xB6" "en";
    f.List.push_back(day);
    day.Day += 1;
    day.C_Low = "";  // no low value: no event
    f.List.push_back(day);
    day.Day = 0;  // no day: no event
    day.C_Low = "5";
    f.List.push_back(day);
    TvCalendar c;
    // Four items go in and two events come out. In the title the place and condition stay UTF-8,
    // but in the location the same letters are escaped, ü as %u00FC and ö as %u00F6.
    EXPECT_EQ(AddWeatherEvents(f, "M\xC3\xBCnchen", "DE.1", c), 2);
    EXPECT_EQ(Summaries(c),
              (std::vector<std::string>{
                  "2026-03-10/2026-03-11 (M\xC3\xBCnchen) 9 \xC2\xB0" "C / 48 \xC2\xB0" "F, Thunderstorm "
                  "[type=weather&c_hi=9&c_lo=2&f_hi=48&f_lo=36&cond=Thunderstorm&icon=thunderstorm&loc=M%u00FCnchen] "
                  "{Weather} H_DE.1_20260310",
                  "2026-03-11/2026-03-12 (M\xC3\xBCnchen) 1 \xC2\xB0" "C / 34 \xC2\xB0" "F, B\xC3\xB6" "en "
                  "[type=weather&c_hi=&c_lo=1&f_hi=&f_lo=34&cond=B%u00F6en&icon=&loc=M%u00FCnchen] "
                  "{Weather} H_DE.1_20260311",
              }));
}

// ---- The refresh over a calendar data folder --------------------------------------------

class CalendarServicesTest : public testing::GWFolderFixture {
protected:
    // The data folder and weather settings outlive a single test, so their old values are kept
    // before they are changed. The store is created last, once the folder it belongs to has been
    // set.
    void SetUp() override {
        GWFolderFixture::SetUp();
        InitGWGroups();
        InitGWEventsUnit();
        FSavedFolder = GetCalendarDataFolder();
        FSavedWeather = GetWeatherServiceConfig();
        Data = FromOsPath(Dir.Path()) + "\\calendar\\";
        SetCalendarDataFolder(Data);
        CreateHolidayStore();
    }
    // Undoes SetUp in reverse: the store goes first, while the test's settings are still in force,
    // and the base fixture goes last.
    void TearDown() override {
        FreeHolidayStore();
        SetWeatherServiceConfig(FSavedWeather);
        SetCalendarDataFolder(FSavedFolder);
        FiniGWEventsUnit();
        FiniGWGroups();
        GWFolderFixture::TearDown();
    }
    // A failed ASSERT in a helper leaves only the helper. The test itself runs on, so the path is
    // printed to show which file was not written.
    void Write(const std::string& Rel, const std::string& Text) {
        ASSERT_TRUE(SaveStringToFile(Text, Data + Rel, false, false, false, false)) << Rel;
    }
    bool Exists(const std::string& Rel) { return FileExistsByName(Data + Rel, false); }
    std::string Read(const std::string& Rel) {
        std::string text;
        LoadFileToString(Data + Rel, false, false, false, nullptr, text);
        return text;
    }
    // The sets of the store's current generation: "ID:ShortDesc:type".
    std::vector<std::string> Sets() {
        // The store's lock is held for the whole walk because Current can be replaced by a
        // refresh. A store with no generation gives the same empty list as a generation without
        // sets.
        std::vector<std::string> out;
        THolidayStore* s = HolidayStore();
        TSectionGuard lock(s->Lock);
        if (!s->Current) return out;
        for (const auto& h : s->Current->List)
            out.push_back(h->ID + ":" + h->ShortDesc + ":" + std::to_string(static_cast<int>(h->Type_)));
        return out;
    }
    // "title [location] {category}" of the set's holidays on one day.
    std::vector<std::string> HolidaysOn(const std::string& Set, int Year, int Month, int Day) {
        std::vector<std::string> out;
        THolidayStore* s = HolidayStore();
        // The acquired generation is held until ReleaseHolidays below, so the sets being walked
        // belong to one generation even if another becomes current meanwhile. With no generation
        // there is nothing to release, hence the early return.
        std::shared_ptr<THolidays> g = AcquireHolidays(*s);
        if (!g) return out;
        for (const auto& h : g->List)
            if (h->ID == Set) {
                // The year is fetched before the lock is taken; the lock then covers copying the
                // day's entries as strings and ends with this block, ahead of ReleaseHolidays.
                // Month and Day index directly from 1, so 17 March is Month[3].Day[17].
                PHolidayYear y = GetHolidayYear(*s, Year, *h);
                TSectionGuard lock(s->Lock);
                for (const THolidayDay& d : y->Month[Month].Day[Day])
                    out.push_back(d.Value + " [" + d.Location + "] {" + d.Category + "}");
            }
        ReleaseHolidays(*s, g);
        return out;
    }
    // Gives two usable days: 17 March is public through its H, 18 March is an ordinary holiday
    // because x is not H, and 30 February is dropped. The set's ID is the "Ireland" of info.dat,
    // not the lower-case folder name.
    void Ireland() {
        Write("holidays\\ireland\\info.dat", "Ireland\nIrish holidays\nIreland\n");
        Write("holidays\\ireland\\2025.dat", "[Mar]\n17.St. Patrick's Day|H\n18.Bad|x\n[Feb]\n30.Never|H\n");
    }

    // Ends in a backslash, as the helpers append relative paths to it directly.
    std::string Data;
    std::string FSavedFolder;
    TWeatherServiceConfig FSavedWeather;
};

TEST_P(CalendarServicesTest, AHolidayListBecomesTheSetsCalendarAndFolder) {
    Ireland();
    // A set whose calendar holds a holiday of three days.
    Write("holidays\\span\\info.dat", "Span\n\nLong weekend\n");
    // DTEND is exclusive, so the event covers 2, 3 and 4 May but not 5 May. It has no location or
    // category, which is why the expected text has empty brackets.
    Write("holidays\\span\\span.ics",
          "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:s1\r\nSUMMARY:Long\r\nDTSTART;VALUE=DATE:20250502\r\n"
          "DTEND;VALUE=DATE:20250505\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    // Skipped: no display name; a hidden folder.
    Write("holidays\\nameless\\info.dat", "Nameless\nx\n");
    Write("holidays\\nameless\\2025.dat", "[Jan]\n1.X|H\n");
    Write("holidays\\.hidden\\info.dat", "Hidden\nx\nHidden\n");

    // These tests pass 0 for the holiday folders and 1 for the weather folders. The same number is
    // the last part of the entries returned by Sets().
    ASSERT_TRUE(RefreshCalendarServices(0));
    // A list is removed once its days are in the set's calendar file. The list of the skipped
    // folder has not been taken over, so it has to remain.
    EXPECT_FALSE(Exists("holidays\\ireland\\2025.dat"));
    EXPECT_TRUE(Exists("holidays\\nameless\\2025.dat"));
    EXPECT_NE(Read("holidays\\ireland\\ireland.ics").find("UID:H_Ireland_20250317"), std::string::npos);

    EXPECT_EQ(Sets(), (std::vector<std::string>{"Ireland:Ireland:0", "Span:Long weekend:0"}));
    EXPECT_EQ(HolidaysOn("Ireland", 2025, 3, 17),
              (std::vector<std::string>{"St. Patrick's Day [type=public] {Public Holiday}"}));
    EXPECT_EQ(HolidaysOn("Ireland", 2025, 3, 18), (std::vector<std::string>{"Bad [type=holiday] {}"}));
    // The neighbouring year is asked for on the same day and month, to show that an event is tied
    // to its own year and does not recur.
    EXPECT_TRUE(HolidaysOn("Ireland", 2024, 3, 17).empty());
    for (int d : {2, 3, 4}) EXPECT_EQ(HolidaysOn("Span", 2025, 5, d), (std::vector<std::string>{"Long [] {}"})) << d;
    EXPECT_TRUE(HolidaysOn("Span", 2025, 5, 5).empty());

    // The owner's group is global (its own group keeps no title, or it
    // would be its own group no longer).
    const std::vector<std::string> group =
        Rows("SELECT GrpTitle, GrpGlobal FROM EventGroup WHERE GRPOWN_ID = '" +
             GetOwnerIDByEmail("calendarservices", false) + "'");
    EXPECT_EQ(group, (std::vector<std::string>{"|1"}));
}

TEST_P(CalendarServicesTest, ANewYearsListKeepsTheYearsBefore) {
    Ireland();
    ASSERT_TRUE(RefreshCalendarServices(0));
    Write("holidays\\ireland\\2026.dat", "[Mar]\n17.St. Patrick's Day|H\n18.Bad again|x\n");
    // The first refresh has removed the old 2025 list, so 17 March can now come only from what was
    // stored before. The new 18 March has the same UID, H_Ireland_20250318, and therefore replaces
    // "Bad" where it might have appeared beside it.
    Write("holidays\\ireland\\2025.dat", "[Mar]\n18.Better|x\n");
    ASSERT_TRUE(RefreshCalendarServices(0));
    EXPECT_EQ(HolidaysOn("Ireland", 2025, 3, 17),
              (std::vector<std::string>{"St. Patrick's Day [type=public] {Public Holiday}"}));
    EXPECT_EQ(HolidaysOn("Ireland", 2025, 3, 18), (std::vector<std::string>{"Better [type=holiday] {}"}));
    EXPECT_EQ(HolidaysOn("Ireland", 2026, 3, 18), (std::vector<std::string>{"Bad again [type=holiday] {}"}));
}

// Listings in two sessions ask for a year of a fresh generation at once:
// both see its holidays, not the empty entry while the other fills it.
TEST_P(CalendarServicesTest, AYearAskedForTwiceAtOnceHoldsItsHolidaysForBoth) {
    Ireland();
    ASSERT_TRUE(RefreshCalendarServices(0));
    const std::vector<std::string> expected{"St. Patrick's Day [type=public] {Public Holiday}"};
    for (int round = 0; round < 3; ++round) {
        // Passing true loads a new generation in each round, so the year has not been filled yet
        // and the three readers meet at its first use.
        ASSERT_TRUE(LoadHolidaySets(*HolidayStore(), true));
        std::vector<std::string> seen[3];
        std::vector<std::thread> readers;
        // Each thread writes to its own element of seen, so the results need no lock. They are
        // compared after the joins, when no reader is still writing.
        for (auto& s : seen) readers.emplace_back([&s, this] { s = HolidaysOn("Ireland", 2025, 3, 17); });
        for (std::thread& r : readers) r.join();
        for (const auto& s : seen) EXPECT_EQ(s, expected) << round;
    }
}

TEST_P(CalendarServicesTest, ASetNamedKoreaSurvivesTheRefresh) {
    Write("holidays\\korea\\info.dat", "Korea\nKorean holidays\nKorea\n");
    Write("holidays\\korea\\2025.dat", "[Jan]\n1.New Year|H\n");
    ASSERT_TRUE(RefreshCalendarServices(0));
    EXPECT_EQ(Sets(), (std::vector<std::string>{"Korea:Korea:0"}));
    EXPECT_EQ(HolidaysOn("Korea", 2025, 1, 1), (std::vector<std::string>{"New Year [type=public] {Public Holiday}"}));
}

TEST_P(CalendarServicesTest, BadCalendarsAndFailedSavesLoseNothing) {
    Ireland();
    ASSERT_TRUE(RefreshCalendarServices(0));
    // Not a calendar: the folder keeps what it holds.
    Write("holidays\\ireland\\junk.ics", "this is no calendar\n");
    // The set's calendar cannot be written (a folder has its name): the
    // list stays for the next refresh.
    Write("holidays\\ireland\\2026.dat", "[Mar]\n17.St. Patrick's Day|H\n");
    // The file has to go before a folder can take its name. With the 2025 list already used up, 17
    // March 2025 is then on disk nowhere in this folder and can only come from what the first
    // refresh stored.
    ASSERT_TRUE(DeleteFile(Data + "holidays\\ireland\\ireland.ics", false));
    ASSERT_TRUE(CreateDirectory(Data + "holidays\\ireland\\ireland.ics", false));
    // The refresh still reports success though one calendar is unreadable and another cannot be
    // saved: trouble in a single set does not fail the run.
    ASSERT_TRUE(RefreshCalendarServices(0));
    EXPECT_TRUE(Exists("holidays\\ireland\\2026.dat"));
    EXPECT_EQ(HolidaysOn("Ireland", 2025, 3, 17),
              (std::vector<std::string>{"St. Patrick's Day [type=public] {Public Holiday}"}));
}

TEST_P(CalendarServicesTest, SelectedSetsAddHolidayRowsToListings) {
    Ireland();
    Write("holidays\\other\\info.dat", "Other\n\nOther\n");
    Write("holidays\\other\\2025.dat", "[Mar]\n17.Other day|H\n");
    ASSERT_TRUE(RefreshCalendarServices(0));
    TGWSessionRef jo = Login("jo@example.com");
    ASSERT_TRUE(jo);
    Exec("INSERT INTO HolidaySelection (HOL_ID, HOLOWN_ID, HolHolidayID, HolSelected) VALUES ('h1', '" + jo->OwnerID +
         "', 'Ireland', 1)");
    // A row with HolSelected 0 is not a selection. "Other day" falls on the same 17 March, so it
    // would show up in the listing if the mere presence of a row counted.
    Exec("INSERT INTO HolidaySelection (HOL_ID, HOLOWN_ID, HolHolidayID, HolSelected) VALUES ('h2', '" + jo->OwnerID +
         "', 'Other', 0)");
    std::string cal;
    ASSERT_TRUE(OpenFolder(jo->GroupSessions[0].GroupSessionID, "Calendar", false, cal));
    const int32_t d = DateToJulianDay(EncodeDate(2025, 3, 17));
    // The range runs one day to either side of 17 March and its last day counts: "Bad" starts on d
    // + 1 and is still listed.
    const std::string rows = GetEventListInterval(cal, std::to_string(d - 1) + "-" + std::to_string(d + 1), "",
                                                  "evntitle,evnclass,evnlocation");
    // A holiday row's ID is "1" followed by its day number, its end is the day after, and its
    // folder is the set's ID. Class H is given to "Bad" too, so it marks any holiday here and not
    // just public ones.
    EXPECT_EQ(Fields(rows, {"evn_id", "evnclass", "evntitle", "evnstartdate", "evnenddate", "evnfolder"}),
              (std::vector<std::string>{"1" + std::to_string(d) + "|H|St. Patrick's Day|" + std::to_string(d) + "|" +
                                            std::to_string(d + 1) + "|Ireland",
                                        "1" + std::to_string(d + 1) + "|H|Bad|" + std::to_string(d + 1) + "|" +
                                            std::to_string(d + 2) + "|Ireland"}));
}

// ---- Weather --------------------------------------------------------------------------------

class WeatherCalendarTest : public CalendarServicesTest {
protected:
    // Runs once for the suite, so both databases share one certificate. HTTPSCAFile is a global
    // setting, which is why TearDownTestSuite clears it before the folder holding the file is
    // deleted.
    static void SetUpTestSuite() {
        Certs = new testing::TTempFolder;
        Pem = testing::WriteLoopbackServerPem(*Certs);
        HTTPSCAFile = FromOsPath(Pem);  // the test server's certificate is trusted
    }
    static void TearDownTestSuite() {
        HTTPSCAFile.clear();
        delete Certs;
        Certs = nullptr;
    }
    static testing::TTempFolder* Certs;
    static std::string Pem;
};
testing::TTempFolder* WeatherCalendarTest::Certs = nullptr;
std::string WeatherCalendarTest::Pem;

TEST_P(WeatherCalendarTest, TheWeatherFolderIsFilledFromTheForecastOncePerHour) {
    testing::TLocalZone zone(testing::UTCZone);
    std::string recorded;
    LoadFileToString(FromOsPath(std::string(CORVANE_TEST_DATA) + "/weather/forecast.xml"), false, false, false,
                     nullptr, recorded);
    // The handler refers to recorded, which is declared earlier and so is destroyed after the
    // server. Keep that order, or a late request could read a dead string.
    testing::THttpTestServer server([&](const testing::THttpRequest&) { return testing::HttpOk(recorded); }, Pem);
    TWeatherServiceConfig c;
    c.Host = "127.0.0.1:" + std::to_string(server.Port());
    c.Key = "k";
    SetWeatherServiceConfig(c);
    // The first line becomes the set's ID and, in lower case, the name of its calendar file. The
    // third line is the place shown in titles and in the loc parameter.
    Write("weather\\berlin\\info.dat", "DE.00000.1.10381\nForecast\nBerlin\n");

    ASSERT_TRUE(RefreshCalendarServices(1));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(Sets(), (std::vector<std::string>{"DE.00000.1.10381:Berlin:1"}));
    EXPECT_EQ(HolidaysOn("DE.00000.1.10381", 2026, 3, 10),
              (std::vector<std::string>{"(Berlin) 9 \xC2\xB0" "C / 48 \xC2\xB0" "F, Thunderstorm "
                                        "[type=weather&c_hi=9&c_lo=2&f_hi=48&f_lo=36&cond=Thunderstorm&"
                                        "icon=thunderstorm&loc=Berlin] {Weather}"}));
    EXPECT_EQ(HolidaysOn("DE.00000.1.10381", 2026, 3, 11).size(), 1u);
    EXPECT_TRUE(Exists("weather\\berlin\\de.00000.1.10381.ics"));

    // Within the hour the folder is left alone.
    ASSERT_TRUE(RefreshCalendarServices(1));
    EXPECT_EQ(server.Requests().size(), 1u);
    // The queue's weather job refreshes once the forecast is old.
    ASSERT_TRUE(DeleteFile(Data + "weather\\berlin\\weather.dat", false));
    // The job is run directly in this thread, so the second request can be checked right after it.
    RunGroupwareJob({gjtRefreshWeather, "", ""});
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_P(WeatherCalendarTest, AFailedForecastLeavesTheFolderAlone) {
    testing::TLocalZone zone(testing::UTCZone);
    // The page is sent with an HTTP success status, so the failure can be noticed only from its
    // content. As in the test above, the string must be declared before the server that refers to
    // it.
    std::string answer = "<html>Service unavailable</html>";
    testing::THttpTestServer server([&](const testing::THttpRequest&) { return testing::HttpOk(answer); }, Pem);
    TWeatherServiceConfig c;
    c.Host = "127.0.0.1:" + std::to_string(server.Port());
    c.Key = "k";
    SetWeatherServiceConfig(c);
    Write("weather\\berlin\\info.dat", "DE.00000.1.10381\nForecast\nBerlin\n");
    // The refresh succeeds as a whole even though the forecast was unusable. One request proves it
    // was tried; info.dat alone then yields neither a set nor a calendar file.
    ASSERT_TRUE(RefreshCalendarServices(1));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(Sets().empty());
    EXPECT_FALSE(Exists("weather\\berlin\\de.00000.1.10381.ics"));
}

INSTANTIATE_TEST_SUITE_P(Databases, CalendarServicesTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);
// The derived fixture needs its own instantiation, and this runs just the tests written for it:
// those of CalendarServicesTest are not repeated.
INSTANTIATE_TEST_SUITE_P(Databases, WeatherCalendarTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

}  // namespace
}  // namespace corvane
