// Reading calendars and cards beside libical and libvformat on the same
// bytes: a generated calendar of 10,000 zoned events (a quarter recurring)
// read with Embedded and each component in turn, against
// icalparser_parse_string; 20,000 generated 3.0 cards read into TvCard,
// against libvformat's parser. The same calendar read into TvCalendar and
// written back, against libical's parser and writer (each side parses the
// same bytes, writes the whole text and frees what it built); 100,000
// recurrence rules read and written, against libical's rule reader and
// writer. The scale runs take 1x to 50x inputs (more components, longer
// values, more rules), libical beside the calendar's, and should cost the
// same per byte or per rule.
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <vf_iface.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "versit/VersitCard.h"
#include "versit/VersitUnit.h"

using namespace corvane;

namespace {

// The TZID here must stay the same as the one in the DTSTART and DTEND lines of MakeCalendar, or
// the events would name a zone the calendar does not define. BYDAY=-1SU is the last Sunday of the
// month.
const char* const kZone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// A text value folded at 75 bytes, as calendar writers do.
std::string Folded(const std::string& Line) {
    std::string R;
    // Pieces of 74 bytes leave room for the space that starts a continuation line, so no line
    // exceeds 75 bytes before its CRLF. A line of 150 bytes becomes pieces of 74, 74 and 2.
    for (size_t P = 0; P < Line.size(); P += 74) {
        if (P) R += "\r\n ";
        R.append(Line, P, 74);
    }
    return R + "\r\n";
}

// The text depends only on the two arguments, so benchmarks that pass the same values, ours and
// libical's, parse identical bytes.
std::string MakeCalendar(int Events, size_t DescriptionLength) {
    std::string Text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Bench//EN\r\n";
    Text += kZone;
    std::string Description;
    while (Description.size() < DescriptionLength)
        Description += "Agenda item\\, notes for the team\\; see the minutes\\nNext line of text. ";
    // Cuts the repeated sentence to the exact length asked for. For 80, the 71-byte sentence is
    // added twice, giving 142 bytes, and then cut.
    Description.resize(DescriptionLength);
    char Buf[512];
    for (int i = 0; i < Events; ++i) {
        // Days stop at 28 so that the date exists in whatever month it meets. Event 40 gets month
        // 40 % 12 + 1 = 5 and day 40 % 28 + 1 = 13.
        const int Month = i % 12 + 1, Day = i % 28 + 1;
        std::snprintf(Buf, sizeof Buf,
                      "BEGIN:VEVENT\r\nUID:event-%d@example.org\r\nDTSTAMP:20240110T120000Z\r\n"
                      "DTSTART;TZID=Europe/Berlin:2024%02d%02dT093000\r\n"
                      "DTEND;TZID=Europe/Berlin:2024%02d%02dT103000\r\n"
                      "SUMMARY:Meeting number %d about the quarterly plan\r\n",
                      i, Month, Day, Month, Day, i);
        Text += Buf;
        // Folded after the property name is added, since the name counts toward the line length:
        // 12 + 80 bytes give lines of 74 and 18.
        Text += Folded("DESCRIPTION:" + Description);
        std::snprintf(Buf, sizeof Buf,
                      "LOCATION:Room %d\\, Building B\r\n"
                      "ATTENDEE;CN=\"Person %d\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:"
                      "mailto:p%d@example.org\r\n",
                      i % 100, i, i);
        Text += Buf;
        // One event in four recurs, so 10000 events hold 2500 rules.
        if (i % 4 == 0) Text += "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE;COUNT=10\r\n";
        // Every second event holds an alarm, a component nested inside a component, which the
        // parser must not mistake for the end of the event.
        if (i % 2 == 0) Text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
        Text += "END:VEVENT\r\n";
    }
    return Text + "END:VCALENDAR\r\n";
}

// Cards are kept as separate strings, since both card benchmarks parse them one at a time.
std::vector<std::string> MakeCards(int Count) {
    std::vector<std::string> Cards;
    char Buf[1024];
    for (int i = 0; i < Count; ++i) {
        // The numbers are bounded by remainders so that the widths and dates hold: the phone
        // number stays within four digits, and the birthday within months 1 to 12 and days 1 to
        // 28.
        std::snprintf(Buf, sizeof Buf,
                      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Surname%d;Given%d;Middle;Dr.;\r\nFN:Given%d Surname%d\r\n"
                      "ORG:Example Corp\\, Ltd.;Department %d\r\nTITLE:Engineer\r\n"
                      "TEL;TYPE=WORK,VOICE:+1 555 %04d\r\nTEL;TYPE=CELL:+1 555 9%03d\r\n"
                      "EMAIL;TYPE=INTERNET:person%d@example.org\r\n"
                      "ADR;TYPE=WORK:;;%d Main Street;Springfield;IL;62701;USA\r\n"
                      "URL;TYPE=WORK:http://example.org/~person%d\r\nBDAY:1980-%02d-%02d\r\n"
                      "NOTE:Met at the conference\\, talked about versit parsers.\r\n"
                      "REV:20240115T093000Z\r\nUID:card-%d@example.org\r\nEND:VCARD\r\n",
                      i, i, i, i, i % 50, i % 10000, i % 1000, i, i, i, i % 12 + 1, i % 28 + 1, i);
        Cards.emplace_back(Buf);
    }
    return Cards;
}

// Works in two levels: the first parse yields the calendar's items, and the value of each item is
// then parsed on its own. The text of the components is therefore gone through twice, and both
// passes are in the measured time.
void ReadCalendar(const std::string& Text, benchmark::State& State) {
    TVersitParser Calendar;
    Calendar.SetVersit(Text, /*Embedded=*/true);
    size_t Lines = 0;
    // One parser is reused for the components, so storage it keeps between calls can serve the
    // next one.
    TVersitParser Component;
    for (const auto& Item : Calendar.Data.Items) {
        Component.SetVersit(Item.Value, /*Embedded=*/true);
        // The sum gives the inner parses a result that is used, so the compiler cannot drop them
        // as dead work.
        Lines += Component.Data.Items.size();
    }
    benchmark::DoNotOptimize(Lines);
    // An empty result marks the run as failed, so a parser that rejects the text cannot pass for a
    // fast one.
    if (Calendar.Data.Items.empty()) State.SkipWithError("no components");
}

void BM_VersitCalendar(benchmark::State& State) {
    // Generated before the loop, so building the text is not measured.
    const std::string Text = MakeCalendar(10000, 80);
    for (auto _ : State) ReadCalendar(Text, State);
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
    // Shows the input size in millions of bytes beside the timing.
    State.counters["MB"] = static_cast<double>(Text.size()) / 1e6;
}
BENCHMARK(BM_VersitCalendar)->Unit(benchmark::kMillisecond);

void BM_LibicalCalendar(benchmark::State& State) {
    const std::string Text = MakeCalendar(10000, 80);
    for (auto _ : State) {
        icalcomponent* Root = icalparser_parse_string(Text.c_str());
        if (!Root) State.SkipWithError("libical failed");
        benchmark::DoNotOptimize(Root);
        // Freed inside the loop, so releasing the tree is measured, as it is on the other side,
        // where the parsers are destroyed when ReadCalendar returns.
        icalcomponent_free(Root);
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_LibicalCalendar)->Unit(benchmark::kMillisecond);

void BM_VersitCards(benchmark::State& State) {
    const std::vector<std::string> Cards = MakeCards(20000);
    size_t Bytes = 0;
    for (const auto& C : Cards) Bytes += C.size();
    // One card object takes all the texts in turn, so SetVersit has to replace what the previous
    // card left.
    TvCard Card;
    for (auto _ : State) {
        for (const auto& C : Cards) {
            Card.SetVersit(C);
            // Reading a field after the parse keeps the result in use.
            benchmark::DoNotOptimize(Card.Phone.size());
        }
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Bytes));
}
BENCHMARK(BM_VersitCards)->Unit(benchmark::kMillisecond);

void BM_LibvformatCards(benchmark::State& State) {
    std::vector<std::string> Cards = MakeCards(20000);
    size_t Bytes = 0;
    for (const auto& C : Cards) Bytes += C.size();
    for (auto _ : State) {
        for (auto& C : Cards) {
            // Both pointers start as null for each card, and a new parser is made each time, so
            // its setup is part of the cost per card.
            VF_PARSER_T* Parser = nullptr;
            VF_OBJECT_T* Object = nullptr;
            if (!vf_parse_init(&Parser, &Object)) State.SkipWithError("libvformat failed");
            vf_parse_text(Parser, C.data(), static_cast<int>(C.size()));
            // The parse is ended before the object is looked at; the object outlives the parser
            // and is freed separately below.
            vf_parse_end(Parser);
            benchmark::DoNotOptimize(Object);
            if (Object) vf_delete_object(Object, true);
        }
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Bytes));
}
BENCHMARK(BM_LibvformatCards)->Unit(benchmark::kMillisecond);

// Many components: 200 events per step of the argument.
void BM_VersitScaleComponents(benchmark::State& State) {
    // Arguments 1, 10 and 50 give 200, 2000 and 10000 events. Only the count changes, so a rate
    // that falls with the argument points to work that grows faster than the input.
    const std::string Text = MakeCalendar(static_cast<int>(State.range(0)) * 200, 250);
    for (auto _ : State) ReadCalendar(Text, State);
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_VersitScaleComponents)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// Long values: one event whose description grows by 20 KB per step.
void BM_VersitScaleValue(benchmark::State& State) {
    // Steps 1, 10 and 50 give descriptions of 20000, 200000 and 1000000 bytes. The single event is
    // number 0, so it also has a recurrence rule and an alarm.
    const std::string Text = MakeCalendar(1, static_cast<size_t>(State.range(0)) * 20000);
    for (auto _ : State) ReadCalendar(Text, State);
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_VersitScaleValue)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// ---- The calendar model ----

// The calendar read into TvCalendar and written back with re-creation,
// beside libical parsing it and writing its own text.
void TvCalendarRoundTrip(const std::string& Text, benchmark::State& State) {
    // Calendar and Out are local, so freeing the model and the written text falls within the
    // measured time, matching the frees on libical's side.
    TvCalendar Calendar;
    Calendar.SetVersit(Text);
    const std::string Out = Calendar.GetVersit(true);
    benchmark::DoNotOptimize(Out.data());
    // Checked after writing; a calendar read without components would make the round trip look
    // cheap.
    if (Calendar.Objects.empty()) State.SkipWithError("no components");
}

void BM_TvCalendarRoundTrip(benchmark::State& State) {
    // The same arguments as in BM_LibicalRoundTrip, so the two rates are for the same text; change
    // them together.
    const std::string Text = MakeCalendar(10000, 80);
    for (auto _ : State) TvCalendarRoundTrip(Text, State);
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_TvCalendarRoundTrip)->Unit(benchmark::kMillisecond);

void LibicalRoundTrip(const std::string& Text, benchmark::State& State) {
    icalcomponent* Root = icalparser_parse_string(Text.c_str());
    if (!Root) State.SkipWithError("libical failed");
    // The caller's copy, freed here: the plain form parks the text in
    // libical's ring of buffers, which frees it thousands of calls later.
    char* Out = icalcomponent_as_ical_string_r(Root);
    benchmark::DoNotOptimize(Out);
    icalmemory_free_buffer(Out);
    icalcomponent_free(Root);
}

void BM_LibicalRoundTrip(benchmark::State& State) {
    const std::string Text = MakeCalendar(10000, 80);
    for (auto _ : State) LibicalRoundTrip(Text, State);
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_LibicalRoundTrip)->Unit(benchmark::kMillisecond);

// 1x to 50x the events (200 a step), each side on the same texts.
void BM_TvCalendarScale(benchmark::State& State) {
    // With argument 50 this is 10000 events with 80-byte descriptions, the same text as in
    // BM_TvCalendarRoundTrip, so the two results should agree.
    const std::string Text = MakeCalendar(static_cast<int>(State.range(0)) * 200, 80);
    for (auto _ : State) TvCalendarRoundTrip(Text, State);
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_TvCalendarScale)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_LibicalScale(benchmark::State& State) {
    // Must keep the same event count and description length as BM_TvCalendarScale for the rows to
    // be comparable.
    const std::string Text = MakeCalendar(static_cast<int>(State.range(0)) * 200, 80);
    for (auto _ : State) LibicalRoundTrip(Text, State);
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}
BENCHMARK(BM_LibicalScale)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// The two numbers are used by each form in the same order: an interval from 1 to 4, then a value
// from 1 to 12 that is valid as a count, a day of the month or a month. Rule 5 becomes
// FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;UNTIL=20250615T120000Z. The rules repeat after 12, so a
// longer list adds volume and not variety.
std::vector<std::string> MakeRules(int Count) {
    const char* const Forms[] = {
        "FREQ=DAILY;INTERVAL=%d;COUNT=%d",
        "FREQ=WEEKLY;INTERVAL=%d;BYDAY=MO,WE,FR;COUNT=%d",
        "FREQ=MONTHLY;INTERVAL=%d;BYMONTHDAY=%d",
        "FREQ=MONTHLY;INTERVAL=%d;BYDAY=-1FR;COUNT=%d",
        "FREQ=YEARLY;INTERVAL=%d;BYMONTH=3;BYDAY=-1SU;COUNT=%d",
        "FREQ=WEEKLY;INTERVAL=%d;BYDAY=TU,TH;UNTIL=2025%02d15T120000Z",
    };
    std::vector<std::string> Rules;
    char Buf[160];
    for (int i = 0; i < Count; ++i) {
        // The format comes from the table, so the compiler may not check it; a new form must take
        // exactly two int arguments, and the 6 must follow the size of the table.
        std::snprintf(Buf, sizeof Buf, Forms[i % 6], i % 4 + 1, i % 12 + 1);
        Rules.emplace_back(Buf);
    }
    return Rules;
}

// Rules parsed and written, beside libical's reader and writer.
void BM_RecurrenceRules(benchmark::State& State) {
    // Arguments 1, 10 and 50 give 2000, 20000 and 100000 rules.
    const auto Rules = MakeRules(static_cast<int>(State.range(0)) * 2000);
    for (auto _ : State) {
        size_t Bytes = 0;
        for (const auto& R : Rules) {
            // A fresh rule each time, so parts set by the previous rule, such as BYDAY, cannot
            // show up in the next one.
            TvRecurrence Rule;
            ParseRecurrenceRule(R, vf8bit, Rule);
            // Summing the lengths uses the written text, so neither the parse nor the writing can
            // be dropped.
            Bytes += FormatRecurrenceRule(Rule, vf8bit).size();
        }
        benchmark::DoNotOptimize(Bytes);
    }
    // Counted in rules rather than bytes, so the rate should stay level as the list grows.
    State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Rules.size()));
}
BENCHMARK(BM_RecurrenceRules)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_LibicalRules(benchmark::State& State) {
    const auto Rules = MakeRules(static_cast<int>(State.range(0)) * 2000);
    for (auto _ : State) {
        size_t Bytes = 0;
        for (const auto& R : Rules) {
            icalrecurrencetype Rule = icalrecurrencetype_from_string(R.c_str());
            // The returned text belongs to libical's own buffers, so it is measured at once and
            // not freed here.
            Bytes += std::strlen(icalrecurrencetype_as_string(&Rule));
        }
        benchmark::DoNotOptimize(Bytes);
    }
    State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Rules.size()));
}
BENCHMARK(BM_LibicalRules)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
