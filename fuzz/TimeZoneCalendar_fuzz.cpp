// Any text as tz.ics: the zone list and the tables are built without harm,
// every listed line has its form, and every listed TZID is found again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "groupware/GWTimeZones.h"
#include "versit/VersitValues.h"

using namespace corvane;

namespace {

void CheckLine(bool Ok, const char* What, const std::string& Line) {
    if (Ok) return;
    std::fprintf(stderr, "%s\nline: %s\n", What, Line.c_str());
    std::abort();
}

const std::string& ZoneFolder() {
    static const std::string folder = [] {
        char templ[] = "/tmp/corvane-tzfuzz-XXXXXX";
        const char* made = mkdtemp(templ);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::ofstream(ZoneFolder() + "/tz.ics", std::ios::binary).write(reinterpret_cast<const char*>(Data), Size);
    SetCalendarDataFolder(ZoneFolder());
    FreeTimeZoneCalendar();
    const std::string list = GetTimeZoneListText();
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find("\r\n", at);
        CheckLine(end != std::string::npos, "a line without CR LF", list.substr(at));
        const std::string line = list.substr(at, end - at);
        at = end + 2;
        CheckLine(line.rfind("(GMT", 0) == 0 && line.find(") ") != std::string::npos, "a line of another form", line);
        // A name or TZID may itself hold ";": one of the tails must be found.
        TvTimeZone zone;
        bool found = false;
        for (size_t semi = line.find(';'); semi != std::string::npos && !found; semi = line.find(';', semi + 1))
            found = FindTimeZoneByTZID(line.substr(semi + 1), zone);
        CheckLine(found, "a listed TZID is not found", line);
        TimeZoneRuleKey(zone);
    }
    TvTimeZone zone;
    FindTimeZone("Berlin", zone);
    GetTimeZoneText("Berlin");
    return 0;
}
