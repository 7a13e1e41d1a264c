// Calendar item XML from arbitrary bytes: the first byte chooses the dialect
// and the folder kind, the next two the option mask, an optional existing
// calendar precedes a NUL byte, the rest is the XML. The calendar written
// reads back, and the XML written from it and from the merged calendar, in
// both dialects, is UTF-8 that parses whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzXMLCheck.h"
#include "versit/VersitConvertCalendar.h"

using namespace corvane;
using fuzzing::CheckWellFormed;

namespace {

TDateTime NextOccurrence(const TReminderCallbackData&) { return 46000.5; }

void WriteBoth(TvCalendar& Calendar, int32_t Options) {
    const TReminderCallbackData Data{"item", "sess", true};
    for (bool Dialect : {true, false}) {
        std::string Out;
        VCalendarToCalendarXML(Calendar, Dialect, Options, Out, &Data, &NextOccurrence);
        CheckWellFormed(Out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool IsEAS = (data[0] & 1) != 0;
    const bool IsPrivate = (data[0] & 2) != 0;
    const int32_t Options = static_cast<int32_t>(data[1]) | (static_cast<int32_t>(data[2]) << 8);
    std::string_view Rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::string_view CalendarText, XML = Rest;
    const size_t Nul = Rest.find('\0');
    if (Nul != std::string_view::npos) {
        CalendarText = Rest.substr(0, Nul);
        XML = Rest.substr(Nul + 1);
    }
    TvCalendar Calendar;
    if (!CalendarText.empty()) Calendar.SetVersit(std::string(CalendarText));
    std::string Text;
    CalendarXMLToVCalendar(XML, IsEAS, Options, Text, nullptr, IsPrivate,
                           CalendarText.empty() ? nullptr : &Calendar);
    TvCalendar Back;
    if (!Text.empty() && (!Back.SetVersit(Text) || Back.Objects.empty())) abort();
    WriteBoth(Back, Options);
    WriteBoth(Calendar, Options);
    return 0;
}
