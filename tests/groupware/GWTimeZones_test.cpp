// The time-zone calendar read from tz.ics: the zone list, the tables and
// the session's zone.
#include "groupware/GWTimeZones.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IcalZones.h"
#include "groupware/GWHelperUnit.h"
#include "support/TempFolder.h"
#include "support/TestZone.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitUnit.h"
#include "versit/VersitValues.h"

namespace corvane {
namespace {

// Each test writes its own tz.ics and reads it afresh.
class GWTimeZonesTest : public ::testing::Test {
protected:
    // The calendar, the alias texts and the data folder are set through free functions and outlive
    // a test, so each test clears them or the next one would read its zones.
    void TearDown() override {
        FreeTimeZoneCalendar();
        SetZoneAliasTexts({});
        SetCalendarDataFolder({});
    }
    // May be called repeatedly in one test, as the case tables below do. The loaded calendar is
    // freed last, so that the next lookup reads the new tz.ics instead of the zones of the case
    // before.
    void UseCalendar(const std::string& Text) {
        Folder.AddFile("tz.ics", Text);
        SetCalendarDataFolder(Folder.Path());
        FreeTimeZoneCalendar();
    }
    testing::TTempFolder Folder;
    // Pins the server's zone for the test, so that lookups falling back to it give the same result
    // on every machine.
    testing::TTestZone Server{"UTC0"};
};

// The order matters. Berlin stands before Rome, so their common group carries Europe/Berlin, and
// the rule-key test picks Berlin, Rome and London by the indexes 0, 2 and 3.
const std::vector<std::string> Places = {"Europe/Berlin",       "America/New_York", "Europe/Rome",
                                         "Europe/London",       "Asia/Kolkata",     "Pacific/Kiritimati",
                                         "America/Los_Angeles", "Australia/Sydney", "America/Sao_Paulo"};

TEST_F(GWTimeZonesTest, TheZoneListGroupsPlacesOfEqualRulesByOffset) {
    UseCalendar(testing::IcalZoneCalendar(Places));
    // Nine zones give seven lines, from west to east. Berlin and Rome have equal rules and share a
    // line under the first one's TZID, Kiritimati is left out for its offset, and a zero offset is
    // written as a bare GMT.
    EXPECT_EQ(GetTimeZoneListText(),
              "(GMT-08:00) Los Angeles;America/Los_Angeles\r\n"
              "(GMT-05:00) New York;America/New_York\r\n"
              "(GMT-03:00) Sao Paulo;America/Sao_Paulo\r\n"
              "(GMT) London;Europe/London\r\n"
              "(GMT+01:00) Berlin, Rome;Europe/Berlin\r\n"
              "(GMT+05:30) Kolkata;Asia/Kolkata\r\n"
              "(GMT+10:00) Sydney;Australia/Sydney\r\n");
    // Grouping and leaving out affect the list alone: the calendar still holds each zone it read.
    EXPECT_EQ(GetTimeZoneCalendar().TimeZones.size(), Places.size());
}

TEST_F(GWTimeZonesTest, ZonesAreFoundByPlaceRuleKeyAndTZID) {
    UseCalendar(testing::IcalZoneCalendar(Places));
    TvTimeZone local;
    GetLocalVersitTimeZone(local);
    // Names are matched by place, not by TZID: "Rome" is found and gives its group's zone
    // Europe/Berlin, while "Europe/Rome" is not. Case is ignored and an underscore may stand for
    // the space. An empty name counts as found and gives the server's zone.
    const struct {
        const char* Name;
        bool Found;
        const char* TZID;  // null: the server's zone
    } byName[] = {
        {"Rome", true, "Europe/Berlin"},        {"Berlin", true, "Europe/Berlin"},
        {"new_york", true, "America/New_York"}, {"Kolkata", true, "Asia/Kolkata"},
        {"Kiritimati", false, nullptr},          {"Nowhere", false, nullptr},
        {"Europe/Rome", false, nullptr},         {"", true, nullptr},
    };
    for (const auto& c : byName) {
        // A fresh zone for each case shows that a failed lookup fills its result too, with the
        // server's zone, rather than leaving it untouched.
        TvTimeZone zone;
        EXPECT_EQ(FindTimeZone(c.Name, zone), c.Found) << c.Name;
        EXPECT_EQ(zone.TZID, c.TZID ? std::string(c.TZID) : local.TZID) << c.Name;
        // For a named zone the expected offset is the zone's own, so this compares something only
        // where the server's zone is expected.
        EXPECT_EQ(zone.Standard.TZOffsetTo, c.TZID ? zone.Standard.TZOffsetTo : local.Standard.TZOffsetTo);
    }
    const std::string romeText = GetTimeZoneText("Rome");
    EXPECT_NE(romeText.find("TZID:Europe/Berlin"), std::string::npos) << romeText;
    EXPECT_NE(romeText.find("RRULE:FREQ=YEARLY"), std::string::npos) << romeText;

    TvTimeZone zone;
    EXPECT_TRUE(FindTimeZoneByTZID("Europe/Berlin", zone));
    EXPECT_FALSE(FindTimeZoneByTZID("Europe/Rome", zone));  // not a group's first zone
    EXPECT_FALSE(FindTimeZoneByTZID("Pacific/Kiritimati", zone));  // beyond 13 hours
    // A zone given only by its rules (an imported calendar's) is matched.
    const TvCalendar& calendar = GetTimeZoneCalendar();
    // A copy is changed here, so the loaded calendar keeps its own Rome for the lookups that
    // follow.
    TvTimeZone rome = calendar.TimeZones[2];
    ASSERT_EQ(rome.TZID, "Europe/Rome");
    // The key has to depend on the rules alone: with a foreign TZID and another zone name, Rome's
    // rules still lead to Europe/Berlin, the first zone of that group.
    rome.TZID = "W. Europe Standard Time";
    rome.Standard.TZName = "anything";
    ASSERT_TRUE(FindTimeZoneByRuleKey(TimeZoneRuleKey(rome), zone));
    EXPECT_EQ(zone.TZID, "Europe/Berlin");
    EXPECT_NE(TimeZoneRuleKey(calendar.TimeZones[0]), TimeZoneRuleKey(calendar.TimeZones[3]));  // Berlin, London
    EXPECT_FALSE(FindTimeZoneByRuleKey("no key", zone));
}

TEST_F(GWTimeZonesTest, AliasTextsNameAGroup) {
    // An alias text is a name followed by the TZIDs it stands for, split by semicolons. The name
    // replaces the places in the list line, so Berlin and Rome show as "Central Europe".
    SetZoneAliasTexts({"Pacific Time;America/Los_Angeles", "Central Europe;Europe/Berlin;Europe/Rome"});
    UseCalendar(testing::IcalZoneCalendar({"Europe/Berlin", "Europe/Rome", "America/Los_Angeles"}));
    EXPECT_EQ(GetTimeZoneListText(),
              "(GMT-08:00) Pacific Time;America/Los_Angeles\r\n"
              "(GMT+01:00) Central Europe;Europe/Berlin\r\n");
    TvTimeZone zone;
    EXPECT_TRUE(FindTimeZone("Central Europe", zone));
    EXPECT_EQ(zone.TZID, "Europe/Berlin");
    // The alias changes what is listed, not what can be found: a place hidden behind it still
    // leads to its group.
    EXPECT_TRUE(FindTimeZone("Rome", zone));
}

TEST_F(GWTimeZonesTest, AZoneWithoutAPlaceIsKeptOutOfTheList) {
    UseCalendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
                "BEGIN:VTIMEZONE\r\nTZID:UTC\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\n"
                "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                "BEGIN:VTIMEZONE\r\nTZID:Etc/GMT-3\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
                "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n");
    // The place is the part of the TZID after the slash, so UTC has none. The listed offset comes
    // from TZOFFSETTO: Etc/GMT-3 shows as GMT+03:00, since Etc names carry the opposite sign.
    EXPECT_EQ(GetTimeZoneListText(), "(GMT+03:00) GMT-3;Etc/GMT-3\r\n");
    // The zone kept out of the list has its Standard part inactive, but it stays in the calendar
    // and its TZID still finds it.
    EXPECT_FALSE(GetTimeZoneCalendar().TimeZones[0].Standard.Active);
    TvTimeZone zone;
    EXPECT_TRUE(FindTimeZoneByTZID("UTC", zone));
}

TEST_F(GWTimeZonesTest, ATZIDHoldingALineBreakIsNotListed) {
    // A line break inside a TZID would split its line of the zone list and
    // offer users a line of another form.
    const struct {
        const char* What;
        // The raw line of the file. The reader decodes the escape or the quoted-printable byte, so
        // the break appears only in the parsed TZID.
        const char* TZIDLine;
    } cases[] = {
        {"escaped line break", "TZID:Europe/B\\nX"},
        {"quoted-printable CR", "TZID;ENCODING=QUOTED-PRINTABLE:Europe/B=0DX"},
        {"quoted-printable LF", "TZID;ENCODING=QUOTED-PRINTABLE:Europe/B=0AX"},
    };
    // A well-formed Paris zone follows the odd one in each case, to show that only the odd zone is
    // left out and not the rest of the list.
    for (const auto& c : cases) {
        UseCalendar(std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\n") + c.TZIDLine +
                    "\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"
                    "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                    "BEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\n"
                    "TZOFFSETTO:+0200\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
                    "END:VCALENDAR\r\n");
        ASSERT_EQ(GetTimeZoneCalendar().TimeZones.size(), 2u) << c.What;
        // Proves that the break survived parsing. Without this, the list check would also pass if
        // the reader had simply removed it.
        EXPECT_NE(GetTimeZoneCalendar().TimeZones[0].TZID.find_first_of("\r\n"), std::string::npos) << c.What;
        EXPECT_EQ(GetTimeZoneListText(), "(GMT+02:00) Paris;Europe/Paris\r\n") << c.What;
    }
}

TEST_F(GWTimeZonesTest, EachListLineKeepsItsNamesAndTZIDApart) {
    // Each line of the zone list is "(GMT...) names;TZID": neither a TZID
    // nor an alias name may bring a line break or a second ";" into it, and
    // an alias names a TZID only as a whole.
    const auto zone = [](const std::string& TZIDLine, const char* Offset) {
        // Equal offsets before and after and no daylight part make a zone of one fixed offset, so
        // each list line follows from the Offset given.
        return "BEGIN:VTIMEZONE\r\n" + TZIDLine + "\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:" + Offset +
               "\r\nTZOFFSETTO:" + Offset + "\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    };
    // Quoted-printable =3B is a semicolon, so the first TZID reads Europe/A;B. An alias with a
    // line break is passed over and the next alias of that TZID serves. Etc/GMT+1 is the start of
    // Etc/GMT+10, so a match on part of the text would give "Ten West" to both zones, or stop at
    // the longer one and miss "One West".
    const struct {
        const char* What;
        std::vector<std::string> Aliases;
        std::string Zones;
        const char* List;
    } cases[] = {
        {"a \";\" in a TZID",
         {},
         zone("TZID;ENCODING=QUOTED-PRINTABLE:Europe/A=3BB", "+0100") + zone("TZID:Europe/Paris", "+0200"),
         "(GMT+02:00) Paris;Europe/Paris\r\n"},
        {"a line break in an alias name",
         {"Evil\r\n(GMT) X;Europe/Paris", "Central Europe;Europe/Paris"},
         zone("TZID:Europe/Paris", "+0200"),
         "(GMT+02:00) Central Europe;Europe/Paris\r\n"},
        {"an alias of a longer TZID",
         {"Ten West;Etc/GMT+10"},
         zone("TZID:Etc/GMT+1", "-0100") + zone("TZID:Etc/GMT+10", "-1000"),
         "(GMT-10:00) Ten West;Etc/GMT+10\r\n(GMT-01:00) GMT+1;Etc/GMT+1\r\n"},
        {"an alias naming the TZID after a longer one",
         {"One West;Etc/GMT+10;Etc/GMT+1"},
         zone("TZID:Etc/GMT+1", "-0100"),
         "(GMT-01:00) One West;Etc/GMT+1\r\n"},
    };
    for (const auto& c : cases) {
        // Replaces the aliases of the case before, and comes before the calendar is freed so that
        // the new calendar is read with them.
        SetZoneAliasTexts(c.Aliases);
        UseCalendar("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + c.Zones + "END:VCALENDAR\r\n");
        EXPECT_EQ(GetTimeZoneListText(), c.List) << c.What;
    }
    TvTimeZone found;
    EXPECT_FALSE(FindTimeZone("Ten West", found));  // the last case's calendar has no Etc/GMT+10
    EXPECT_TRUE(FindTimeZone("One West", found));
    EXPECT_EQ(found.TZID, "Etc/GMT+1");
}

TEST_F(GWTimeZonesTest, AMissingEmptyOrHostileCalendarFallsBackToTheServersZone) {
    const struct {
        const char* What;
        const char* Text;  // null: no file
    } cases[] = {
        {"no file", nullptr},
        {"empty", ""},
        {"not a calendar", "\x01\x02garbage\r\n\xff"},
        {"unterminated", "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/X\r\nBEGIN:STANDARD\r\n"},
        {"absurd offsets", "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/X\r\nBEGIN:STANDARD\r\n"
                           "TZOFFSETTO:+999999\r\nTZOFFSETFROM:-99\r\nRRULE:FREQ=YEARLY;BYDAY=99SU;BYMONTH=77\r\n"
                           "END:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n"},
    };
    TvTimeZone local;
    GetLocalVersitTimeZone(local);
    for (const auto& c : cases) {
        // A folder of its own for each case, as "no file" needs one in which no earlier case has
        // left a tz.ics.
        testing::TTempFolder folder;
        if (c.Text) folder.AddFile("tz.ics", c.Text);
        SetCalendarDataFolder(folder.Path());
        FreeTimeZoneCalendar();
        TvTimeZone zone;
        EXPECT_FALSE(FindTimeZone("Nowhere", zone)) << c.What;
        EXPECT_EQ(zone.TZID, local.TZID) << c.What;
        EXPECT_FALSE(GetTimeZoneText("Nowhere").empty()) << c.What;
        // The result is not compared; the call only has to return for each of these inputs.
        GetTimeZoneListText();
    }
    SetCalendarDataFolder({});
    FreeTimeZoneCalendar();
    EXPECT_EQ(GetTimeZoneListText(), "");
}

TEST_F(GWTimeZonesTest, ASessionGetsTheZoneItsOwnerNamed) {
    UseCalendar(testing::IcalZoneCalendar(Places));
    TvTimeZone local;
    GetLocalVersitTimeZone(local);
    // A setting may be a place or a TZID. An unknown one still gives the session a zone, the
    // server's, with IsTZ set, while an empty one leaves IsTZ false and the zone blank.
    const struct {
        const char* Setting;
        bool IsTZ;
        std::string TZID;
    } cases[] = {
        {"Rome", true, "Europe/Berlin"},
        {"America/New_York", true, "America/New_York"},
        {"Mars/Olympus", true, local.TZID},  // an unknown name gives the server's zone
        {"", false, ""},
    };
    // SetSessionOwner reaches the zone loader through this hook, so it has to be set before the
    // first session gets its owner.
    SetLoadTimeZoneHook(LoadSessionTimeZone);
    for (const auto& c : cases) {
        TGWSessionObject session;
        TOwnerParams params;
        params.TZID = c.Setting;
        SetSessionOwner(session, "o1", "jo@example.com", TUserSetting{}, params);
        EXPECT_EQ(session.IsTZ, c.IsTZ) << c.Setting;
        EXPECT_EQ(session.TZ.TZID, c.TZID) << c.Setting;
    }
}

}  // namespace
}  // namespace corvane
