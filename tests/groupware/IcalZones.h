#pragma once
// Time-zone calendars and offsets from libical's built-in zones, as the
// oracle of the zone tests. TZIDs are written as region/place.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cstdint>
#include <string>
#include <vector>

#include "groupware/GWTimeZones.h"
#include "lib/SystemDates.h"
#include "platform/DateTime.h"
#include "support/TempFolder.h"
#include "versit/VersitValues.h"

namespace corvane::testing {

// One VTIMEZONE per location (unknown ones are left out) in a VCALENDAR.
inline std::string IcalZoneCalendar(const std::vector<std::string>& Locations) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Zones//EN\r\n";
    for (const std::string& location : Locations) {
        icaltimezone* zone = icaltimezone_get_builtin_timezone(location.c_str());
        if (!zone) continue;
        std::string component = icalcomponent_as_ical_string(icaltimezone_get_component(zone));
        const size_t at = component.find("TZID:");
        if (at != std::string::npos) component.replace(at, component.find("\r\n", at) - at, "TZID:" + location);
        text += component;
    }
    return text + "END:VCALENDAR\r\n";
}

// The wall-clock time Y-M-D H:Mi, of no zone.
inline icaltimetype IcalWallTime(int Y, int M, int D, int H, int Mi) {
    icaltimetype t = icaltime_null_time();
    t.year = Y;
    t.month = M;
    t.day = D;
    t.hour = H;
    t.minute = Mi;
    return t;
}

// libical's answer: the wall-clock time Y-M-D H:Mi of From seen in To, as
// day number and minutes.
inline void IcalConvert(const char* From, const char* To, int Y, int M, int D, int H, int Mi, int32_t& Day,
                        int32_t& Minutes) {
    icaltimetype t = IcalWallTime(Y, M, D, H, Mi);
    icaltimezone_convert_time(&t, icaltimezone_get_builtin_timezone(From), icaltimezone_get_builtin_timezone(To));
    Day = DateToJulianDay(EncodeDate(static_cast<uint16_t>(t.year), static_cast<uint16_t>(t.month),
                                     static_cast<uint16_t>(t.day)));
    Minutes = t.hour * 60 + t.minute;
}

// The zone table read from a tz.ics of libical's zones of Places, for the
// life of the object.
class TIcalZoneTable {
public:
    explicit TIcalZoneTable(const std::vector<std::string>& Places) {
        FFolder.AddFile("tz.ics", IcalZoneCalendar(Places));
        SetCalendarDataFolder(FFolder.Path());
        FreeTimeZoneCalendar();
    }
    ~TIcalZoneTable() {
        FreeTimeZoneCalendar();
        SetCalendarDataFolder({});
    }
    TIcalZoneTable(const TIcalZoneTable&) = delete;
    TIcalZoneTable& operator=(const TIcalZoneTable&) = delete;
    // The listed zone of TZID; a failed expectation when it is not listed.
    static TvTimeZone Zone(const char* TZID) {
        TvTimeZone zone;
        EXPECT_TRUE(FindTimeZoneByTZID(TZID, zone)) << TZID;
        return zone;
    }

private:
    TTempFolder FFolder;
};

// The UTC offset in seconds of Location at a wall-clock time of that zone.
inline int IcalOffsetAtLocal(const std::string& Location, int Y, int M, int D, int H, int Mi) {
    icaltimezone* zone = icaltimezone_get_builtin_timezone(Location.c_str());
    icaltimetype t = IcalWallTime(Y, M, D, H, Mi);
    int daylight = 0;
    return icaltimezone_get_utc_offset(zone, &t, &daylight);
}

}  // namespace corvane::testing
