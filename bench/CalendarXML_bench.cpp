// ActiveSync calendar items turned into calendar text and written back as
// items (CalendarXMLToVCalendar, then VCalendarToCalendarXML on the
// calendar read from that text), over 10,000 generated items: zoned, with
// attendees and a reminder; a quarter recurring with a deleted and a
// changed occurrence. Beside it the same reading done by peers: libxml2's
// tree parse of each item plus libical's parse of each calendar written.
// The runs take 1x to 50x items and should cost the same per item.
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "versit/VersitConvertCalendar.h"

using namespace corvane;

namespace {

// The Pacific zone of the published calendar examples.
constexpr const char* PacificBlob =
    "4AEAAFAAYQBjAGkAZgBpAGMAIABTAHQAYQBuAGQAYQByAGQAIABUAGkAbQBlAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAsAAAABAAIAAAAAAAAA"
    "AAAAAFAAYQBjAGkAZgBpAGMAIABEAGEAeQBsAGkAZwBoAHQAIABUAGkAbQBlAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAMAAAACAAIAAAAAAAAA"
    "xP///w==";

// Pads months and days to the two digits that the compact date form needs: 3 gives 03, 12 stays
// 12.
std::string Two(int N) { return (N < 10 ? "0" : "") + std::to_string(N); }

std::string Item(int I) {
    const std::string N = std::to_string(I);
    // The month runs from 1 to 12 and the day from 1 to 28, so the date exists in whichever month
    // comes up. Item 5 falls on 20240606.
    const std::string Day = "2024" + Two(I % 12 + 1) + Two(I % 28 + 1);
    std::string X = "<ApplicationData xmlns:Cal=\"urn:Cal\" xmlns:AirSyncBase=\"urn:AirSyncBase\">";
    X += std::string("<Cal:TimeZone>") + PacificBlob + "</Cal:TimeZone>";
    X += "<Cal:DTStamp>20240102T120000Z</Cal:DTStamp><Cal:Start>" + Day + "T170000Z</Cal:Start><Cal:End>" + Day +
         "T180000Z</Cal:End><Cal:Subject>Meeting " + N + " about the quarterly plan</Cal:Subject><Cal:UID>item-" + N +
         "@bench.example</Cal:UID><Cal:OrganizerEmail>boss@bench.example</Cal:OrganizerEmail><Cal:Location>Room " +
         N + "</Cal:Location><Cal:Sensitivity>0</Cal:Sensitivity><Cal:BusyStatus>2</Cal:BusyStatus>"
         "<Cal:AllDayEvent>0</Cal:AllDayEvent><Cal:Reminder>15</Cal:Reminder><Cal:MeetingStatus>1</Cal:MeetingStatus>"
         "<AirSyncBase:Body><AirSyncBase:Type>1</AirSyncBase:Type><AirSyncBase:Data>Agenda for meeting " + N +
         ": figures, plans and questions.</AirSyncBase:Data></AirSyncBase:Body><Cal:Attendees>";
    // The item number is part of each address and name, so attendees differ from item to item.
    for (const char* Who : {"ann", "bob", "cid"})
        X += std::string("<Cal:Attendee><Cal:Email>") + Who + N + "@bench.example</Cal:Email><Cal:Name>" + Who +
             " " + N + "</Cal:Name><Cal:AttendeeType>1</Cal:AttendeeType><Cal:Status>3</Cal:Status></Cal:Attendee>";
    X += "</Cal:Attendees>";
    // Every fourth item recurs, and carries one deleted and one changed occurrence.
    if (I % 4 == 0) {
        // Next lies 7 days after the start and After 14 days, unless that would pass day 28; then
        // the start day itself is used. Item 4 starts on 20240505 and gets 20240512 and 20240519;
        // item 16 starts on 20240517 and gets 20240524 and 20240517.
        const std::string Next = "2024" + Two(I % 12 + 1) + Two(I % 28 + 1 > 21 ? I % 28 + 1 : I % 28 + 8);
        const std::string After = "2024" + Two(I % 12 + 1) + Two(I % 28 + 1 > 14 ? I % 28 + 1 : I % 28 + 15);
        X += "<Cal:Recurrence><Cal:RecurrenceType>1</Cal:RecurrenceType><Cal:Interval>1</Cal:Interval>"
             "<Cal:DayOfWeekMask>62</Cal:DayOfWeekMask><Cal:Occurrences>20</Cal:Occurrences></Cal:Recurrence>"
             "<Cal:Exceptions><Cal:Exception><Cal:IsDeleted>1</Cal:IsDeleted><Cal:ExceptionStartTime>" +
             Next + "T170000Z</Cal:ExceptionStartTime></Cal:Exception><Cal:Exception><Cal:IsDeleted>0</Cal:IsDeleted>"
             "<Cal:ExceptionStartTime>" + After + "T170000Z</Cal:ExceptionStartTime><Cal:Subject>Moved meeting " + N +
             "</Cal:Subject><Cal:Start>" + After + "T190000Z</Cal:Start><Cal:End>" + After +
             "T200000Z</Cal:End></Cal:Exception></Cal:Exceptions>";
    }
    return X + "</ApplicationData>";
}

const std::vector<std::string>& Items() {
    // Built once, on the first call, which the benchmarks make before their timed loops. The count
    // must not be below the largest Arg, because the loops index the list without a check.
    static const std::vector<std::string> Items = [] {
        std::vector<std::string> Out;
        for (int I = 0; I < 10000; ++I) Out.push_back(Item(I));
        return Out;
    }();
    return Items;
}

const std::vector<std::string>& Calendars() {
    static const std::vector<std::string> Calendars = [] {
        std::vector<std::string> Out;
        for (const auto& X : Items()) {
            std::string Text;
            CalendarXMLToVCalendar(X, true, 0, Text);
            Out.push_back(std::move(Text));
        }
        return Out;
    }();
    return Calendars;
}

void Rate(benchmark::State& State, size_t Count) {
    // The total is passes times items, and the library divides it by the elapsed time: 3 passes
    // over 200 items count as 600. A steady figure across the Args means cost grows linearly with
    // the number of items.
    State.counters["items/s"] =
        benchmark::Counter(static_cast<double>(State.iterations() * Count), benchmark::Counter::kIsRate);
}

void BM_CalendarXMLBothWays(benchmark::State& State) {
    const auto& All = Items();
    const size_t Count = static_cast<size_t>(State.range(0));
    for (auto _ : State) {
        for (size_t I = 0; I < Count; ++I) {
            // Fresh strings and a fresh calendar for each item keep one conversion from leaning on
            // the buffers or contents of the last.
            std::string Text, XML;
            CalendarXMLToVCalendar(All[I], true, 0, Text);
            TvCalendar Cal;
            // The way back starts from the text just written, so the parsing of that text is part
            // of the measured time.
            Cal.SetVersit(Text);
            VCalendarToCalendarXML(Cal, true, 0, XML);
            benchmark::DoNotOptimize(XML.data());
        }
    }
    Rate(State, Count);
}
BENCHMARK(BM_CalendarXMLBothWays)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PeersLibxml2AndLibical(benchmark::State& State) {
    const auto& All = Items();
    // Fetched before the loop, so the conversion that produces these texts is not charged to the
    // peers.
    const auto& Texts = Calendars();
    const size_t Count = static_cast<size_t>(State.range(0));
    for (auto _ : State) {
        for (size_t I = 0; I < Count; ++I) {
            // The size is passed explicitly, and XML_PARSE_NONET keeps the parser from fetching
            // anything over the network.
            xmlDocPtr Doc = xmlReadMemory(All[I].data(), static_cast<int>(All[I].size()), nullptr, nullptr,
                                          XML_PARSE_NONET);
            if (!Doc) State.SkipWithError("libxml2 failed");
            xmlFreeDoc(Doc);
            // libical takes no length and relies on the terminating null. Freeing the trees counts
            // towards the time, as destroying the calendar does in the other benchmark.
            icalcomponent* Cal = icalparser_parse_string(Texts[I].c_str());
            if (!Cal) State.SkipWithError("libical failed");
            icalcomponent_free(Cal);
        }
    }
    Rate(State, Count);
}
BENCHMARK(BM_PeersLibxml2AndLibical)->Arg(200)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
