// Any text read as a holiday list (of a year taken from the input's first
// two bytes) and as an "info.dat": every holiday is one whole day of that
// year with its identifier, and an accepted info names a folder and a
// display name without line feeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "groupware/CalendarServices.h"
#include "lib/SystemDates.h"
#include "platform/DateTime.h"
#include "versit/VersitUnit.h"

#include "FuzzFiles.h"

using namespace corvane;
using fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 2) return 0;
    const int32_t year = static_cast<int32_t>(Data[0] | (Data[1] << 8)) % 10002;
    const std::string text(reinterpret_cast<const char*>(Data + 2), Size - 2);

    TvCalendar calendar;
    const int32_t added = ReadHolidayList(text, year, "Set", calendar);
    Check(added == static_cast<int32_t>(calendar.Objects.size()), "count differs from the events", text);
    for (const auto& o : calendar.Objects) {
        Check(o->DTStart < 0 && o->DTEnd == o->DTStart - 1, "not one whole day", text);
        uint16_t y = 0, m = 0, d = 0;
        DecodeDate(-o->DTStart, y, m, d);
        Check(y == year, "a day outside the list's year", text);
        Check(o->UID.size() == 14 && o->UID.compare(0, 6, "H_Set_") == 0, "a bad identifier", text);
        Check(o->Location == "type=public" || o->Location == "type=holiday", "a bad kind", text);
    }
    calendar.GetVersit();

    TServiceFolderInfo info;
    if (ParseServiceFolderInfo(text, info)) {
        Check(!info.Name.empty() && !info.Display.empty(), "an accepted info without names", text);
        for (const std::string* s : {&info.Name, &info.Desc, &info.Display})
            Check(s->find('\n') == std::string::npos, "a line end kept", text);
        const std::string file = ServiceCalendarFileName(info.Name);
        Check(file.find_first_of("\\/:*?\"<>|") == std::string::npos, "an invalid file name", text);
    }
    return 0;
}
