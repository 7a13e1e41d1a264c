/*
 * Checks the conversion between calendar XML, as ActiveSync and SIF items, and iCalendar text in
 * both directions. The small helpers build on each other: Read goes from XML through text to a
 * TvCalendar, Write goes from a TvCalendar to XML, Cycle joins the two, and FindIn picks one
 * element out of the result. Many expected values depend on the machine's zone and on today's
 * date, so the fixture class pins both before a test converts anything. The last part runs the
 * shared fixtures past outside readers: libical and python-icalendar read the calendars and
 * xmllint reads the XML. For the two calendar readers, both sides are reduced to TPeerItem
 * strings, one side straight from the XML without the converter, and then compared.
 */
#include "versit/VersitConvertCalendar.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/Base64.h"
#include "lib/MailDates.h"
#include "lib/XMLUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "CalendarXMLFixtures.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestZone.h"
#include "versit/VersitConvertNotes.h"
#include "versit/VersitConvertUnit.h"
#include "versit/VersitExport.h"

namespace corvane {
namespace calendar_xml_test {
namespace {

using testing::TTestZone;
using testing::EAS;
using testing::Fixtures;
using testing::PacificBlob;
using testing::TFixture;

// Noon on 10 June 2024, since a TDateTime counts days and 0.5 is half a day. Noon in Central
// Europe is 10:00 UTC, so the local and the UTC date agree and "today" does not depend on which of
// them is asked.
TDateTime FixedNow() { return EncodeDate(2024, 6, 10) + 0.5; }

// Every test runs in one machine zone and on one day.
class CalendarXML : public ::testing::Test {
protected:
    // The hook is state outside the fixture object. It has to be set before the first conversion,
    // because the dates of a task carried as an event are worked out from today.
    void SetUp() override { SetVersitTodayForTesting(&FixedNow); }
    // Taking the hook back keeps the fixed day from leaking into tests that do not use this
    // fixture, such as the one in CalendarXMLZones.
    void TearDown() override { SetVersitTodayForTesting(nullptr); }
    // As a member, the zone is in force before SetUp and until after TearDown. Expected times
    // below rest on it: one hour ahead of UTC in winter, two in summer, so 17:00 UTC in January is
    // 18:00 in a TvCalendarObject.
    TTestZone Zone{testing::CentralEurope};
};

// The calendar the XML becomes, read back from its text.
std::unique_ptr<TvCalendar> Read(const std::string& XML, bool IsEAS = true, int32_t Options = 0,
                                 bool Private = true) {
    // The object that is handed back is parsed anew from the text, so a test that uses it checks
    // what was really serialised and not what the converter held in memory.
    std::string Text;
    CalendarXMLToVCalendar(XML, IsEAS, Options, Text, nullptr, Private);
    auto Cal = std::make_unique<TvCalendar>();
    // The result of SetVersit is not looked at. Text that gives no item therefore shows up only in
    // what the caller checks, usually the number of Objects.
    Cal->SetVersit(Text);
    return Cal;
}

// Cal is not const because writing completes it: missing recurrence fields and a missing due date
// are filled in the object itself. The callback data is there only to carry Private, which decides
// whether reminders may be written.
std::string Write(TvCalendar& Cal, bool IsEAS = true, int32_t Options = 0, bool Private = true) {
    TReminderCallbackData Data;
    Data.IsPrivate = Private;
    std::string XML;
    VCalendarToCalendarXML(Cal, IsEAS, Options, XML, &Data);
    return XML;
}

// Both halves run with Private at its default of true, so reminders are not dropped on the way
// round for the sake of the folder.
std::string Cycle(const std::string& XML, bool IsEAS, int32_t Options) {
    auto Cal = Read(XML, IsEAS, Options);
    return Write(*Cal, IsEAS, Options);
}

// A task that travels as an event comes back from the client's task list
// marked by the sync layer; the item itself does not carry the mark.
std::string MarkTask(std::string XML) {
    // The mark goes in behind the first '>', which makes it the first child of the root:
    // "<ApplicationData>..." becomes "<ApplicationData><QZ-Task/>...". This relies on the root's
    // start tag being the first tag in the text. Text without a '>' comes back unchanged.
    const size_t End = XML.find('>');
    if (End != std::string::npos) XML.insert(End + 1, "<QZ-Task/>");
    return XML;
}

// Doubles as the well-formedness check: some tests call it only for the expectation inside. It is
// an EXPECT because ASSERT cannot be used in a function that returns a value, so the caller gets a
// document, never null, even when the text was incomplete.
std::unique_ptr<TXMLObject> Parse(const std::string& Text) {
    auto Doc = std::make_unique<TXMLObject>();
    Doc->ParseXML(Text);
    EXPECT_TRUE(Doc->Complete()) << Text;
    return Doc;
}

// ---- Both directions over the fixtures ----

std::string FindIn(const std::string& XML, std::string_view Name);

// Reading an item and writing it again gives XML that the next cycle gives
// back unchanged: nothing drifts, nothing is lost on the way round. The
// values the fixtures give come out as they went in.
TEST_F(CalendarXML, EveryFixtureIsAFixedPointAfterTheFirstCycle) {
    const char* const Kept[] = {
        "Cal:Subject", "Cal:Location", "Cal:Start", "Cal:End", "Cal:TimeZone", "Cal:UID", "Cal:OrganizerEmail",
        "Cal:BusyStatus", "Cal:Reminder", "RecurrenceType", "Interval", "DayOfWeekMask", "Instance",
        "MonthOfYear", "Occurrences", "Until", "ExceptionStartTime", "Tasks:UTCStartDate", "Tasks:UTCDueDate",
        "Tasks:ReminderTime", "Journal:Start", "Journal:End", "Journal:OutlookType", "Subject", "Start", "End",
        "ExcludeDate", "ReminderMinutesBeforeStart", "DueDate", "Categories", "Body", "PatternEndDate"};
    for (const auto& F : Fixtures()) {
        const std::string First = Cycle(F.XML, F.IsEAS, F.Options);
        ASSERT_FALSE(First.empty()) << F.Name;
        Parse(First);
        for (const char* Name : Kept) {
            // Find stops at the first match, so where a name occurs more than once, for instance
            // in the series and in its exceptions, the first occurrence of each side is compared.
            const std::string Given = FindIn(F.XML, Name);
            if (Given != "<none>") {
                EXPECT_EQ(FindIn(First, Name), Given) << F.Name << ": " << Name;
            }
        }
        const bool Marked = F.Options & EASOptionTaskAsEvent;
        // The writer does not emit the mark, so a task carried as an event has to be marked again
        // before the second read. First and Second are both compared without it.
        const std::string Second = Cycle(Marked ? MarkTask(First) : First, F.IsEAS, F.Options);
        EXPECT_EQ(First, Second) << F.Name;
    }
}


// ---- Writing ----

std::unique_ptr<TvCalendar> Calendar(const std::string& Components, const std::string& Zones = {}) {
    // The pieces are joined as they are, so Components and Zones must end in CRLF or be empty;
    // otherwise the closing line would run into the last property.
    auto Cal = std::make_unique<TvCalendar>();
    Cal->SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + Zones + Components + "END:VCALENDAR\r\n");
    return Cal;
}

std::string Event(const std::string& Lines) {
    // The base event lasts from 17:00 to 18:00 UTC on Friday, 5 January 2024, which is 18:00 to
    // 19:00 in the test zone and so the same day in both. Each entry in Lines needs its own CRLF.
    return "BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240105T170000Z\r\nDTEND:20240105T180000Z\r\n" + Lines +
           "END:VEVENT\r\n";
}

// Hands the lines to a throwaway calendar. Tests that also look at what writing did to the object
// build the calendar themselves and call Write.
std::string WriteEvent(const std::string& Lines, bool IsEAS = true, int32_t Options = 0) {
    auto Cal = Calendar(Event(Lines));
    return Write(*Cal, IsEAS, Options);
}

// The text of the first element named Name anywhere below Node; "<none>"
// when there is none.
std::string Find(const TXMLObject& Node, std::string_view Name) {
    // Searches depth first: a child is compared before its own descendants, and these before the
    // next sibling. Node itself is not compared. An element that is present but empty gives "",
    // which tells it apart from a missing one.
    for (const auto& C : Node.Children) {
        if (C->XMLTagName == Name) return C->Value();
        const std::string Below = Find(*C, Name);
        if (Below != "<none>") return Below;
    }
    return "<none>";
}

// The parsed document is a temporary that lives until the end of the full expression, and Find
// returns a copy of the text, so nothing refers to the tree after it is gone.
std::string FindIn(const std::string& XML, std::string_view Name) { return Find(*Parse(XML), Name); }

TEST_F(CalendarXML, GlobalObjIdHoldsTheUIDInItsPublishedLayout) {
    // The two lengths make the size field use one byte and then two: 10 + 13 is 23, and 300 + 13
    // is 313, stored as 0x39 0x01. Bytes in the wrong order would go unnoticed less easily with
    // the longer one.
    for (size_t Length : {size_t(10), size_t(300)}) {
        const std::string UID(Length, 'x');
        auto Cal = Calendar(Event(""));
        // The UID is set on the object and not through the text, so no line folding or parsing
        // stands between the 300 characters and the writer.
        Cal->Objects.front()->UID = UID;
        const std::string Bytes = Base64Decode(FindIn(Write(*Cal, true, EASOptionMeetingRequest), "Email:GlobalObjId"));
        // The parts add up as 16 fixed bytes, 20 zero bytes, 4 for the size and 12 for the tag,
        // which is 52, then the UID and one closing zero byte.
        ASSERT_EQ(Bytes.size(), 53 + Length);
        // The length is given explicitly because the literal holds zero bytes; built from the
        // pointer alone, the expected string would end at the first of them.
        EXPECT_EQ(Bytes.substr(0, 16), std::string("\x04\0\0\0\x82\0\xE0\0\x74\xC5\xB7\x10\x1A\x82\xE0\x08", 16));
        EXPECT_EQ(Bytes.substr(16, 20), std::string(20, '\0'));
        // Little endian. Each byte is cast to uint8_t first, since char may be signed and a byte
        // of 0x80 or more would otherwise widen to a negative number and set the upper bits.
        const uint32_t Size = static_cast<uint8_t>(Bytes[36]) | static_cast<uint8_t>(Bytes[37]) << 8 |
                              static_cast<uint8_t>(Bytes[38]) << 16 | static_cast<uint8_t>(Bytes[39]) << 24;
        // The size counts what follows it: the 12 bytes of the tag, the UID and the closing zero,
        // hence 13 more than the UID.
        EXPECT_EQ(Size, Length + 13);
        EXPECT_EQ(Bytes.substr(40, 12), std::string("vCal-Uid\x01\0\0\0", 12));
        EXPECT_EQ(Bytes.substr(52, Length), UID);
        EXPECT_EQ(Bytes.back(), '\0');
    }
}

TEST_F(CalendarXML, MeetingRequestForm) {
    const std::string XML =
        WriteEvent("SUMMARY:Plan\r\nRRULE:FREQ=DAILY;INTERVAL=1\r\nATTENDEE:mailto:a@example.com\r\n", true,
                   EASOptionMeetingRequest);
    auto Doc = Parse(XML);
    const TXMLObject* Root = FirstElement(*Doc);
    ASSERT_NE(Root, nullptr);
    EXPECT_EQ(Root->XMLTagName, "Email:MeetingRequest");
    // The event was given a summary, an attendee and a UID, so the absence of these elements comes
    // from the meeting request form and not from missing data.
    EXPECT_EQ(Find(*Root, "Email:Subject"), "<none>");
    EXPECT_EQ(Find(*Root, "Email:MeetingStatus"), "<none>");
    EXPECT_EQ(Find(*Root, "Email:Attendees"), "<none>");
    EXPECT_EQ(Find(*Root, "Email:UID"), "<none>");
    // Dates in this form have separators and milliseconds, unlike the compact 20240105T170000Z of
    // the Cal: elements.
    EXPECT_EQ(Find(*Root, "Email:Start"), "2024-01-05T17:00:00.000Z");
    EXPECT_EQ(Find(*Root, "RecurrenceType"), "0");
    // Find looks at any depth and would also be content with a rule in the wrong place. These two
    // checks therefore go through Child to pin the extra Recurrences level around Recurrence.
    ASSERT_NE(Root->Child("Email:Recurrences"), nullptr);
    EXPECT_NE(Root->Child("Email:Recurrences")->Child("Email:Recurrence"), nullptr);
    EXPECT_EQ(Find(*Root, "InstanceType"), "1");
    EXPECT_EQ(Find(*Root, "ResponseRequested"), "1");
}

TEST_F(CalendarXML, UIDIsCutTo64CharactersUnlessTheBodyOptionIsSet) {
    const std::string UID(70, 'u');
    // Options doubles as the condition for the expected value: 0 expects the first 64 of the 70
    // characters, the body option the whole UID.
    for (int32_t Options : {0, EASOptionAirSyncBody}) {
        auto Cal = Calendar(Event(""));
        Cal->Objects.front()->UID = UID;
        EXPECT_EQ(FindIn(Write(*Cal, true, Options), "Cal:UID"), Options ? UID : UID.substr(0, 64));
    }
}

TEST_F(CalendarXML, BusyStatusFromTheKeptWordOrTheTransparency) {
    // The kept word wins over TRANSP: "oof" together with TRANSPARENT gives 3, not 0. Only without
    // the word does the transparency decide, with 0 for transparent and 2 otherwise.
    const struct {
        const char* Lines;
        const char* Busy;
    } Cases[] = {
        // Opaque without a kept word: busy (1 is tentative).
        {"", "2"},
        {"TRANSP:OPAQUE\r\n", "2"},
        {"TRANSP:TRANSPARENT\r\n", "0"},
        {"X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n", "2"},
        {"X-MICROSOFT-CDO-BUSYSTATUS:tentative\r\n", "1"},
        {"X-MICROSOFT-CDO-BUSYSTATUS:busy\r\n", "2"},
        {"X-MICROSOFT-CDO-BUSYSTATUS:oof\r\nTRANSP:TRANSPARENT\r\n", "3"},
        {"X-MICROSOFT-CDO-BUSYSTATUS:free\r\n", "0"},
    };
    for (const auto& C : Cases) EXPECT_EQ(FindIn(WriteEvent(C.Lines), "Cal:BusyStatus"), C.Busy) << C.Lines;
}

TEST_F(CalendarXML, MissingRecurrenceFieldsComeFromTheStartAndStayInTheObject) {
    // 5 January 2024 is a Friday.
    const struct {
        // The day mask has one bit for each weekday from Sunday as 1, so Friday is 1 << 5, or 32.
        // The other two expected values are the day and the month of the start.
        const char* Rule;
        const char* Element;
        const char* Value;
    } Cases[] = {
        {"FREQ=WEEKLY;INTERVAL=1", "DayOfWeekMask", "32"},
        {"FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=5", "DayOfMonth", "5"},
        {"FREQ=YEARLY;INTERVAL=1", "MonthOfYear", "1"},
    };
    for (const auto& C : Cases) {
        auto Cal = Calendar(Event(std::string("RRULE:") + C.Rule + "\r\n"));
        EXPECT_EQ(FindIn(Write(*Cal), C.Element), C.Value) << C.Rule;
    }
    // The XML is thrown away here; what counts is that Write left the day it worked out in the
    // calendar's own object.
    auto Cal = Calendar(Event("RRULE:FREQ=WEEKLY;INTERVAL=1\r\n"));
    Write(*Cal);
    EXPECT_EQ(Cal->Objects.front()->Recurrence.Day, 32);
}

// The rule's end: a date-only end means its whole day; an end with a time
// of day is that moment and is not moved.
TEST_F(CalendarXML, UntilWidensOnlyADateOnlyEnd) {
    // The second rule ends with the whole of 1 March in the machine's zone. Its last second,
    // 23:59:59 in Central European winter time, is 22:59:59 UTC.
    const struct {
        const char* Event;
        const char* Until;
    } Cases[] = {
        {"BEGIN:VEVENT\r\nDTSTART:20240105T170000Z\r\nRRULE:FREQ=DAILY;UNTIL=20240301T080000Z\r\nEND:VEVENT\r\n",
         "20240301T080000Z"},
        {"BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240105\r\nRRULE:FREQ=DAILY;UNTIL=20240301\r\nEND:VEVENT\r\n",
         "20240301T225959Z"},
    };
    for (const auto& C : Cases) {
        auto Cal = Calendar(C.Event);
        EXPECT_EQ(FindIn(Write(*Cal), "Until"), C.Until) << C.Event;
    }
}

// A yearly rule on the n-th weekday of a month counts years: its interval
// and week travel both ways and the rule is not lost.
TEST_F(CalendarXML, YearlyNthWeekdayKeepsIntervalAndWeekBothWays) {
    // "2TU" is the second Tuesday. It splits into Instance 2 and mask 4, the bit 1 << 2 counted
    // from Sunday, while the interval of 2 stays a number of years.
    auto Cal = Calendar(Event("RRULE:FREQ=YEARLY;INTERVAL=2;BYMONTH=5;BYDAY=2TU\r\n"));
    const std::string XML = Write(*Cal);
    EXPECT_EQ(FindIn(XML, "RecurrenceType"), "6");
    EXPECT_EQ(FindIn(XML, "Interval"), "2");
    EXPECT_EQ(FindIn(XML, "Instance"), "2");
    EXPECT_EQ(FindIn(XML, "DayOfWeekMask"), "4");
    EXPECT_EQ(FindIn(XML, "MonthOfYear"), "5");

    // The way back starts from the XML just written, so both directions have to agree on the same
    // meaning of each number.
    auto Back = Read(XML);
    ASSERT_EQ(Back->Objects.size(), 1u);
    const TvRecurrence& R = Back->Objects.front()->Recurrence;
    EXPECT_EQ(R.Type_, rtYearDaily);
    EXPECT_EQ(R.YearRepeat, 2);
    EXPECT_EQ(R.Week, 2);
    EXPECT_EQ(R.Month, 5);
    EXPECT_EQ(R.Day, 4);
    // The text is checked as well as the fields, since the rule could be right in the object and
    // still be lost when it is written out.
    const std::string Text = Back->GetVersit();
    EXPECT_NE(Text.find("FREQ=YEARLY;INTERVAL=2"), std::string::npos) << Text;
}

TEST_F(CalendarXML, SIFAllDayEndsOnItsLastDayAndIsReadBackExclusive) {
    // Only an all-day item ends on its last day: an item with a time of day
    // and a date for its end keeps that end, however often it goes round.
    const struct {
        // DTEND is exclusive, so an event on 1 May alone ends on 20240502 in the calendar and on
        // 20240501 in SIF. In the last case 08:30 UTC is written as 10:30, because SIF shows local
        // time without a "Z".
        const char* Lines;
        int32_t Options;
        const char* Start;
        const char* End;
        const char* AllDay;
    } Cases[] = {
        {"DTSTART;VALUE=DATE:20240501\r\nDTEND;VALUE=DATE:20240502\r\n", 0, "20240501", "20240501", "1"},
        {"DTSTART;VALUE=DATE:20240501\r\nDTEND;VALUE=DATE:20240502\r\n", EASOptionExtended, "20240501", "20240501",
         "1"},
        {"DTSTART:20240501T083000Z\r\nDTEND;VALUE=DATE:20240502\r\n", 0, "20240501T103000", "20240502", "0"},
    };
    for (const auto& C : Cases) {
        auto Cal = Calendar(std::string("BEGIN:VEVENT\r\n") + C.Lines + "END:VEVENT\r\n");
        std::string XML = Write(*Cal, false, C.Options);
        // Round 0 looks at the first write, rounds 1 and 2 at what one and two further cycles made
        // of it. An end that moved by a day on each pass would show here.
        for (int Round = 0; Round < 3; ++Round) {
            EXPECT_EQ(FindIn(XML, "Start"), C.Start) << C.Lines << Round;
            EXPECT_EQ(FindIn(XML, "End"), C.End) << C.Lines << Round;
            EXPECT_EQ(FindIn(XML, "AllDayEvent"), C.AllDay) << C.Lines << Round;
            XML = Cycle(XML, false, C.Options);
        }
    }
    auto Back = Read(
        "<appointment><Start>20240501</Start><End>20240501</End><AllDayEvent>1</AllDayEvent></appointment>", false);
    ASSERT_EQ(Back->Objects.size(), 1u);
    // A date without a time of day is held as the negated day number. The sign is the only
    // difference from midnight of that day, so it has to be part of the comparison.
    EXPECT_EQ(Back->Objects.front()->DTStart, -EncodeDate(2024, 5, 1));
    // The last day, 1 May, has become the exclusive end, 2 May.
    EXPECT_EQ(Back->Objects.front()->DTEnd, -EncodeDate(2024, 5, 2));
}

TEST_F(CalendarXML, JournalCarriesNoEventOnlyElements) {
    // The journal is given a place, an attendee, a rule and an alarm, so that the writer has
    // something to leave out for each of them.
    auto Cal = Calendar(
        "BEGIN:VJOURNAL\r\nDTSTART:20240201T100000Z\r\nSUMMARY:Call\r\nLOCATION:Here\r\n"
        "ATTENDEE:mailto:a@example.com\r\nRRULE:FREQ=DAILY\r\nX-OUTLOOK-TYPE:Phone call\r\n"
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VJOURNAL\r\n");
    const std::string XML = Write(*Cal, true, EASOptionExtended);
    for (const char* Name : {"Journal:Location", "Journal:AllDayEvent", "Journal:Attendees", "Journal:Reminder",
                             "Journal:Recurrence"})
        EXPECT_EQ(FindIn(XML, Name), "<none>") << Name;
    EXPECT_EQ(FindIn(XML, "Journal:Subject"), "Call");
    EXPECT_EQ(FindIn(XML, "Journal:OutlookType"), "Phone call");
}

TEST_F(CalendarXML, DeletedOccurrencesComeBeforeChangedOnes) {
    // The deleted occurrence is on 7 January and the changed one on 6 January. Sorting by date
    // would put them the other way round, so the order checked below can only come from their
    // kind.
    auto Cal = Calendar(Event("RRULE:FREQ=DAILY\r\nEXDATE:20240107T170000Z\r\n") +
                        "BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20240106T170000Z\r\nDTSTART:20240106T190000Z\r\n"
                        "DTEND:20240106T200000Z\r\nSUMMARY:Later\r\nEND:VEVENT\r\n");
    auto Doc = Parse(Write(*Cal));
    const TXMLObject* List = FirstElement(*Doc)->Child("Cal:Exceptions");
    ASSERT_NE(List, nullptr);
    ASSERT_EQ(List->Children.size(), 2u);
    EXPECT_EQ(List->Children[0]->ChildValue("IsDeleted"), "1");
    EXPECT_EQ(List->Children[0]->ChildValue("ExceptionStartTime"), "20240107T170000Z");
    EXPECT_EQ(List->Children[1]->ChildValue("IsDeleted"), "0");
    EXPECT_EQ(List->Children[1]->ChildValue("ExceptionStartTime"), "20240106T170000Z");
    EXPECT_EQ(List->Children[1]->ChildValue("Cal:Subject"), "Later");
    // The zone is looked for directly under the exception: it belongs to the series and is not
    // repeated for an occurrence.
    EXPECT_EQ(List->Children[1]->Child("Cal:TimeZone"), nullptr);
    // The changed occurrence goes back to its calendar.
    ASSERT_EQ(Cal->Objects.size(), 2u);
    EXPECT_EQ(Cal->Objects[1]->ParentObject, Cal.get());
}

TEST_F(CalendarXML, TaskWithoutDueDateTakesItsStart) {
    auto Cal = Calendar("BEGIN:VTODO\r\nDTSTART:20240301T090000Z\r\nSUMMARY:T\r\nEND:VTODO\r\n");
    // Write has to come before the look at Due, because it is the writer that copies the start
    // into the object's empty due date.
    const std::string XML = Write(*Cal);
    EXPECT_EQ(Cal->Objects.front()->Due, Cal->Objects.front()->DTStart);
    EXPECT_EQ(FindIn(XML, "Tasks:UTCDueDate"), "2024-03-01T09:00:00.000Z");
}

// The progress of a task carried as an event travels in its location.
TEST_F(CalendarXML, TaskAsEventLocationWords) {
    // The location is made of the percentage with an optional letter, a word for the priority, and
    // the place. The letter is D for a cancelled task and W for one without a status. Priority 2
    // is written as High, 9 as Low, and 5 or none as Medium. The space behind the word stays even
    // when no place follows.
    const struct {
        const char* Lines;
        const char* Location;
    } Cases[] = {
        {"PERCENT-COMPLETE:40\r\nSTATUS:IN-PROCESS\r\nPRIORITY:2\r\nLOCATION:Desk\r\n", "40% High Desk"},
        {"STATUS:NEEDS-ACTION\r\nPRIORITY:9\r\n", "0% Low "},
        {"PERCENT-COMPLETE:100\r\nSTATUS:COMPLETED\r\nCOMPLETED:20240601T100000Z\r\n", "100% Medium "},
        {"PERCENT-COMPLETE:20\r\nSTATUS:CANCELLED\r\nPRIORITY:5\r\n", "20%D Medium "},
        {"PERCENT-COMPLETE:20\r\n", "20%W Medium "},
    };
    for (const auto& C : Cases) {
        auto Cal = Calendar(std::string("BEGIN:VTODO\r\nDTSTART;VALUE=DATE:20240601\r\n") + C.Lines + "END:VTODO\r\n");
        const std::string XML = Write(*Cal, true, EASOptionTaskAsEvent);
        EXPECT_EQ(FindIn(XML, "Cal:Location"), C.Location) << C.Lines;
        EXPECT_EQ(FindIn(XML, "Cal:AllDayEvent"), "1");

        // Read back as the task it was.
        const std::string Marked = MarkTask(XML);
        auto Back = Read(Marked, true, EASOptionTaskAsEvent);
        ASSERT_EQ(Back->Objects.size(), 1u);
        const TvCalendarObject& T = *Back->Objects.front();
        EXPECT_EQ(T.Type_, vctToDo);
        // The comparison is with the calendar that was written, so a task without a status must
        // come back without one, which is the job of the letter W.
        EXPECT_EQ(T.Status, Cal->Objects.front()->Status) << C.Lines;
        // The item is all day and its dates need no zone, so none may be left behind in the
        // calendar.
        EXPECT_TRUE(Back->TimeZones.empty());
    }
}

TEST_F(CalendarXML, NothingForAnEmptyCalendarOrASIFFreeBusyObject) {
    TvCalendar Empty;
    // Starting with "x" shows that the writer clears the result itself and does not merely leave
    // it alone.
    std::string XML = "x";
    VCalendarToCalendarXML(Empty, true, 0, XML);
    EXPECT_EQ(XML, "");
    auto FB = Calendar("BEGIN:VFREEBUSY\r\nDTSTART:20240105T170000Z\r\nEND:VFREEBUSY\r\n");
    VCalendarToCalendarXML(*FB, false, 0, XML);
    EXPECT_EQ(XML, "");
    // The same free-busy object is written in the ActiveSync form, which proves that the empty
    // result above is due to the dialect and not to the object.
    VCalendarToCalendarXML(*FB, true, 0, XML);
    EXPECT_NE(XML, "");
}

TEST_F(CalendarXML, SIFShowsQuotesAsCharacters) {
    const std::string XML = WriteEvent("SUMMARY:Bob's \"big\" <day> & more\r\n", false);
    // The raw text is searched because parsing would undo the escaping and hide the difference
    // between a quote and its entity. Only '<', '>' and '&' are escaped here.
    EXPECT_NE(XML.find("<Subject>Bob's \"big\" &lt;day&gt; &amp; more</Subject>"), std::string::npos) << XML;
}

// ---- Reading ----

TEST_F(CalendarXML, KindComesFromTheFirstPrefixThatIsNotTheBodys) {
    // In the first case the body comes first with a prefix of its own, which must not decide the
    // kind. In the third the element has no prefix and the kind comes from its xmlns attribute.
    const struct {
        const char* XML;
        TVersitCalendarType Kind;
    } Cases[] = {
        {"<ApplicationData><AirSyncBase:Body><Type>1</Type><Data>x</Data></AirSyncBase:Body>"
         "<Tasks:Subject>T</Tasks:Subject></ApplicationData>",
         vctToDo},
        {"<ApplicationData><Journal:Subject>J</Journal:Subject></ApplicationData>", vctJournal},
        {"<ApplicationData><Subject xmlns=\"Tasks:\">T</Subject></ApplicationData>", vctToDo},
        {"<ApplicationData><Cal:Subject>E</Cal:Subject></ApplicationData>", vctEvent},
    };
    for (const auto& C : Cases) {
        auto Cal = Read(C.XML);
        ASSERT_EQ(Cal->Objects.size(), 1u) << C.XML;
        EXPECT_EQ(Cal->Objects.front()->Type_, C.Kind) << C.XML;
    }
    // SIF elements carry no prefix, so the root's name alone decides. The expected kind is derived
    // from its first letter: 't', 'j' or neither.
    for (const char* Root : {"task", "journal", "appointment"}) {
        auto Cal = Read(std::string("<") + Root + "><Subject>S</Subject></" + Root + ">", false);
        ASSERT_EQ(Cal->Objects.size(), 1u);
        EXPECT_EQ(Cal->Objects.front()->Type_, Root[0] == 't' ? vctToDo : Root[0] == 'j' ? vctJournal : vctEvent);
    }
}

TEST(CalendarXMLZones, AllDayAtMidnightUTCIsOneDayEastOfUTC) {
    // This is a plain TEST because the fixture class would set Central Europe. In May, Sydney is
    // ten hours ahead, so midnight UTC is 10:00 on the same date. The item must still be the whole
    // of 10 May, with 11 May as its exclusive end.
    TTestZone Z(testing::Sydney);
    auto Cal = Read(EAS("<Cal:Start>20240510T000000Z</Cal:Start><Cal:End>20240511T000000Z</Cal:End>"
                        "<Cal:AllDayEvent>1</Cal:AllDayEvent>"));
    ASSERT_EQ(Cal->Objects.size(), 1u);
    const TvCalendarObject& O = *Cal->Objects.front();
    EXPECT_EQ(O.DTStart, -EncodeDate(2024, 5, 10));
    EXPECT_EQ(O.DTEnd, -EncodeDate(2024, 5, 11));
}

TEST_F(CalendarXML, BusyAndMeetingStatus) {
    const struct {
        // An unset busy status gives "free", and an unset meeting status clears the tentative one
        // the item had. An unknown number is treated differently from a missing element: status
        // and transparency stay, and the kept word becomes empty.
        const char* Inner;
        TVersitTransp Transp;
        const char* Busy;
        TVersitStatus Status;
    } Cases[] = {
        {"", vtTransparent, "free", vsNone},
        {"<Cal:BusyStatus>3</Cal:BusyStatus><Cal:MeetingStatus>3</Cal:MeetingStatus>", vtOpaque, "oof", vsCONFIRMED},
        {"<Cal:BusyStatus>1</Cal:BusyStatus><Cal:MeetingStatus>5</Cal:MeetingStatus>", vtOpaque, "tentative",
         vsCANCELLED},
        // Unknown numbers leave what the item had (transparent, tentative).
        {"<Cal:BusyStatus>7</Cal:BusyStatus><Cal:MeetingStatus>9</Cal:MeetingStatus>", vtTransparent, "",
         vsTENTATIVE},
    };
    for (const auto& C : Cases) {
        // The existing item is transparent and tentative, so each case shows what the XML replaced
        // and what it left alone.
        auto Cal = Calendar(Event("TRANSP:TRANSPARENT\r\nSTATUS:TENTATIVE\r\n"));
        std::string Text;
        // Passing Cal makes the converter update that calendar in place; the text it also produces
        // is not needed here.
        CalendarXMLToVCalendar(EAS(std::string("<Cal:Subject>S</Cal:Subject>") + C.Inner), true, 0, Text, nullptr,
                               false, Cal.get());
        const TvCalendarObject& O = *Cal->Objects.front();
        EXPECT_EQ(O.Transp, C.Transp) << C.Inner;
        const int32_t X = O.FindX("X-MICROSOFT-CDO-BUSYSTATUS");
        // FindX gives an index. It is asserted to be non-negative before it is used, as the cast
        // to size_t would turn a negative one into a huge index.
        ASSERT_GE(X, 0);
        EXPECT_EQ(O.X[static_cast<size_t>(X)].Value, C.Busy) << C.Inner;
        EXPECT_EQ(O.Status, C.Status) << C.Inner;
    }
}

// "Instance" with several days in the mask is the n-th of the month's days
// that are one of them: one day a month, as libical expands the rule it
// becomes, and the same pattern when written back.
TEST_F(CalendarXML, InstanceOfSeveralWeekdaysIsOneDayAMonth) {
    const struct {
        // Masks add up the weekday bits from Sunday as 1: 62 is 2 + 4 + 8 + 16 + 32, Monday to
        // Friday, and 65 is 1 + 64, Sunday and Saturday. Instance 5 stands for the last such day
        // and becomes BYSETPOS=-1.
        const char* Pattern;  // type, instance, mask
        const char* Rule;     // what the rule must hold
    } Cases[] = {
        {"<Cal:RecurrenceType>3</Cal:RecurrenceType><Cal:Instance>5</Cal:Instance><Cal:DayOfWeekMask>62"
         "</Cal:DayOfWeekMask>",
         "BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"},
        {"<Cal:RecurrenceType>3</Cal:RecurrenceType><Cal:Instance>1</Cal:Instance><Cal:DayOfWeekMask>65"
         "</Cal:DayOfWeekMask>",
         "BYDAY=SU,SA;BYSETPOS=1"},
        {"<Cal:RecurrenceType>6</Cal:RecurrenceType><Cal:Instance>2</Cal:Instance><Cal:MonthOfYear>3"
         "</Cal:MonthOfYear><Cal:DayOfWeekMask>62</Cal:DayOfWeekMask>",
         "BYMONTH=3;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=2"},
    };
    for (const auto& C : Cases) {
        std::string Text;
        CalendarXMLToVCalendar(EAS(std::string("<Cal:Subject>S</Cal:Subject><Cal:Start>20240131T090000Z</Cal:Start>"
                                               "<Cal:End>20240131T100000Z</Cal:End><Cal:Recurrence>") +
                                   C.Pattern + "<Cal:Interval>1</Cal:Interval></Cal:Recurrence>"),
                               true, 0, Text);
        auto Cal = std::make_unique<TvCalendar>();
        Cal->SetVersit(Text);
        ASSERT_EQ(Cal->Objects.size(), 1u) << Text;
        const size_t At = Text.find("RRULE:");
        ASSERT_NE(At, std::string::npos) << Text;
        // Takes what lies between "RRULE:", six characters long, and the end of its line. The
        // rules are short enough to fit on one line, so no folded continuation has to be joined.
        const std::string Rule = Text.substr(At + 6, Text.find("\r\n", At) - At - 6);
        EXPECT_NE(Rule.find(C.Rule), std::string::npos) << Rule;
        // At most one day in any month.
        icalrecur_iterator* It =
            icalrecur_iterator_new(icalrecurrencetype_from_string(Rule.c_str()), icaltime_from_string("20240131T090000"));
        ASSERT_NE(It, nullptr) << Rule;
        // One counter for each month of 2024 to 2028. March 2025, for example, is (2025 - 2024) *
        // 12 + 3 - 1, index 14.
        int Months[5 * 12] = {};
        int Count = 0;
        // The rule has no end of its own, so the year limit is what stops the loop. It also keeps
        // the index into Months below 60.
        for (icaltimetype T = icalrecur_iterator_next(It); !icaltime_is_null_time(T) && T.year <= 2028;
             T = icalrecur_iterator_next(It)) {
            ++Count;
            // The counter is raised inside the check, so a second occurrence in a month fails at
            // once and names that month.
            EXPECT_EQ(++Months[(T.year - 2024) * 12 + T.month - 1], 1) << Rule << " " << T.year << "-" << T.month;
        }
        // The iterator belongs to the caller in libical's C interface and has to be released by
        // hand.
        icalrecur_iterator_free(It);
        // The yearly rule has one March in each of the five years, which is just enough to pass.
        // Without this check a rule that expands to nothing would satisfy the limit for each
        // month.
        EXPECT_GT(Count, 4) << Rule;
        // Written back as the same pattern, element by element.
        const std::string XML = Write(*Cal);
        const std::string Pattern = C.Pattern;
        // Walks through the pattern one element at a time: At is the start tag, End the matching
        // end tag and Close the position behind it, where the next search begins. The loop ends
        // when no further "<Cal:" is found.
        for (size_t At = 0; (At = Pattern.find("<Cal:", At)) != std::string::npos;) {
            const size_t End = Pattern.find("</Cal:", At);
            const size_t Close = Pattern.find('>', End) + 1;
            std::string Element = Pattern.substr(At, Close - At);
            // The pattern's elements are written without the prefix.
            for (size_t P; (P = Element.find("Cal:")) != std::string::npos;) Element.erase(P, 4);
            EXPECT_NE(XML.find(Element), std::string::npos) << Element << "\n" << XML;
            At = Close;
        }
    }
}

TEST_F(CalendarXML, AttendeeWithoutTypeOrStatusKeepsWhatItHad) {
    // The item starts with an optional attendee who has accepted. The XML names the same address
    // with type 0 and no status, so only the name may change; the second address is new and takes
    // type and status from the XML.
    auto Cal = Calendar(Event("ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:a@example.com\r\n"));
    std::string Text;
    CalendarXMLToVCalendar(
        EAS("<Cal:Attendees><Cal:Attendee><Cal:Email>a@example.com</Cal:Email>"
            "<Cal:Name>A</Cal:Name><Cal:AttendeeType>0</Cal:AttendeeType></Cal:Attendee>"
            "<Cal:Attendee><Cal:Email>b@example.com</Cal:Email><Cal:AttendeeType>3</Cal:AttendeeType>"
            "<Cal:Status>4</Cal:Status></Cal:Attendee></Cal:Attendees>"),
        true, 0, Text, nullptr, false, Cal.get());
    const TvAttendees& A = Cal->Objects.front()->Attendees;
    ASSERT_EQ(A.size(), 2u);
    EXPECT_EQ(A[0].Role, "OPT-PARTICIPANT");
    EXPECT_EQ(A[0].Status, vsACCEPTED);
    EXPECT_EQ(A[0].Name, "A");
    EXPECT_EQ(A[1].Role, "NON-PARTICIPANT");
    EXPECT_EQ(A[1].Status, vsDECLINED);

    // Without an attendee list the item keeps its attendees, unless told not to.
    for (int32_t Options : {0, EASOptionNoParentAttendees}) {
        auto Again = Calendar(Event("ATTENDEE:mailto:a@example.com\r\n"));
        CalendarXMLToVCalendar(EAS("<Cal:Subject>S</Cal:Subject>"), true, Options, Text, nullptr, false, Again.get());
        EXPECT_EQ(Again->Objects.front()->Attendees.size(), Options ? 0u : 1u);
    }
}

TEST_F(CalendarXML, IntervalIsHeldBetweenOneAnd999) {
    const struct {
        // A missing interval and 0 both become 1, and 5000 is cut to 999, so a daily rule neither
        // stands still nor runs out of range.
        const char* Interval;
        int32_t Expected;
    } Cases[] = {
        {"", 1}, {"<Interval>0</Interval>", 1}, {"<Interval>7</Interval>", 7}, {"<Interval>5000</Interval>", 999}};
    for (const auto& C : Cases) {
        auto Cal = Read(EAS(std::string("<Cal:Start>20240105T170000Z</Cal:Start><Cal:Recurrence>"
                                        "<RecurrenceType>0</RecurrenceType>") +
                            C.Interval + "</Cal:Recurrence>"));
        ASSERT_EQ(Cal->Objects.size(), 1u);
        EXPECT_EQ(Cal->Objects.front()->Recurrence.Type_, rtDaily);
        EXPECT_EQ(Cal->Objects.front()->Recurrence.DayRepeat, C.Expected) << C.Interval;
    }
}

// A changed occurrence whose start matches an existing one updates it; a
// deleted one only adds an exception date.
TEST_F(CalendarXML, ChangedOccurrencesMergeIntoTheirObjects) {
    // The calendar starts with a series and changed occurrences for 6 and 8 January. The XML
    // deletes 7 January, changes 6 January again, adds 9 January and does not mention 8 January,
    // so each possible fate of an occurrence appears once.
    auto Cal = Calendar(Event("RRULE:FREQ=DAILY\r\nATTENDEE:mailto:m@example.com\r\n") +
                        "BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20240106T170000Z\r\nDTSTART:20240106T190000Z\r\n"
                        "SUMMARY:Old\r\nLOCATION:Kept\r\nATTENDEE:mailto:b@example.com\r\nEND:VEVENT\r\n"
                        "BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20240108T170000Z\r\nDTSTART:20240108T190000Z\r\n"
                        "SUMMARY:Gone\r\nEND:VEVENT\r\n");
    std::string Text;
    CalendarXMLToVCalendar(
        EAS("<Cal:Start>20240105T170000Z</Cal:Start><Cal:Recurrence><RecurrenceType>0</RecurrenceType></Cal:Recurrence>"
            "<Cal:Exceptions><Cal:Exception><Cal:IsDeleted>1</Cal:IsDeleted>"
            "<Cal:ExceptionStartTime>20240107T170000Z</Cal:ExceptionStartTime></Cal:Exception>"
            "<Cal:Exception><Cal:ExceptionStartTime>20240106T170000Z</Cal:ExceptionStartTime>"
            "<Cal:Subject>New</Cal:Subject><Cal:Start>20240106T200000Z</Cal:Start></Cal:Exception>"
            "<Cal:Exception><Cal:ExceptionStartTime>20240109T170000Z</Cal:ExceptionStartTime>"
            "<Cal:Subject>Added</Cal:Subject></Cal:Exception></Cal:Exceptions>"),
        true, 0, Text, nullptr, false, Cal.get());
    // The series, the updated occurrence of 6 January and the new one of 9 January. The one of 8
    // January is gone because the XML's list replaces the old set.
    ASSERT_EQ(Cal->Objects.size(), 3u);
    const TvCalendarObject& Main = *Cal->Objects[0];
    ASSERT_EQ(Main.Exceptions.size(), 1u);
    EXPECT_EQ(Main.Exceptions[0].Date, EncodeDate(2024, 1, 7) + 18.0 / 24);  // 17:00 UTC in Central Europe
    const TvCalendarObject& Changed = *Cal->Objects[1];
    EXPECT_EQ(Changed.Summary, "New");
    // The XML gave this occurrence a subject but no location, so the location it already had
    // survives the merge.
    EXPECT_EQ(Changed.Location, "Kept");
    EXPECT_EQ(Changed.UID, "u1");
    EXPECT_EQ(Changed.ParentObject, Cal.get());
    // Without attendee lists the changed occurrence keeps its own, the new
    // one takes the series'.
    ASSERT_EQ(Changed.Attendees.size(), 1u);
    EXPECT_EQ(Changed.Attendees[0].Value, "b@example.com");
    ASSERT_EQ(Cal->Objects[2]->Attendees.size(), 1u);
    EXPECT_EQ(Cal->Objects[2]->Attendees[0].Value, "m@example.com");
    EXPECT_EQ(Cal->Objects[2]->Summary, "Added");
    EXPECT_EQ(Cal->Objects[2]->RecurrenceID, EncodeDate(2024, 1, 9) + 18.0 / 24);
    EXPECT_NE(Text.find("SUMMARY:Added"), std::string::npos);
    // The text is checked too, so that the occurrence dropped from the objects is not still
    // written out.
    EXPECT_EQ(Text.find("SUMMARY:Gone"), std::string::npos);
}

TEST_F(CalendarXML, RemindersOnlyWhereTheFolderOrOptionsAllowThem) {
    // The reminder is given as minutes before the start; the alarm holds it as a fraction of a
    // day, negative for "before".
    const std::string XML = EAS("<Cal:Start>20240105T170000Z</Cal:Start><Cal:Reminder>15</Cal:Reminder>");
    const struct {
        // A private folder, EASOptionPrivateReminders and EASOptionExtended are each enough alone.
        // With none of them the same XML gives no alarm.
        bool Private;
        int32_t Options;
        size_t Alarms;
    } Cases[] = {{false, 0, 0}, {true, 0, 1}, {false, EASOptionPrivateReminders, 1}, {false, EASOptionExtended, 1}};
    for (const auto& C : Cases) {
        auto Cal = Read(XML, true, C.Options, C.Private);
        ASSERT_EQ(Cal->Objects.size(), 1u);
        const TvAlarms& A = Cal->Objects.front()->Alarms;
        ASSERT_EQ(A.size(), C.Alarms) << C.Private << " " << C.Options;
        if (A.empty()) continue;
        EXPECT_EQ(A[0].Action, aaDisplay);
        // Fifteen minutes are -15/1440 of a day. The tolerance is needed because the fraction is
        // not exact in binary and has been through text.
        EXPECT_NEAR(A[0].Trigger, -15.0 / 1440, 1e-9);
    }
}

// An exception is converted as one item: exceptions written inside it are
// not read, however deep the nesting.
TEST_F(CalendarXML, ExceptionsInsideAnExceptionAreNotRead) {
    std::string Nested;
    // Each level adds a deleted occurrence on 7 January and opens a changed one on 6 January,
    // which holds the next level. With 3000 levels the elements nest 6000 deep, so handling that
    // used the call stack for each exception would be put to the test as well.
    for (int i = 0; i < 3000; ++i)
        Nested += "<Cal:Exceptions><Cal:Exception><Cal:IsDeleted>1</Cal:IsDeleted>"
                  "<Cal:ExceptionStartTime>20240107T170000Z</Cal:ExceptionStartTime></Cal:Exception>"
                  "<Cal:Exception><Cal:ExceptionStartTime>20240106T170000Z</Cal:ExceptionStartTime>";
    Nested += "<Cal:Subject>deepest</Cal:Subject>";
    // Closes the exceptions that the first loop left open, so the whole text is well formed.
    for (int i = 0; i < 3000; ++i) Nested += "</Cal:Exception></Cal:Exceptions>";
    auto Cal = Read(EAS("<Cal:Start>20240105T170000Z</Cal:Start><Cal:Recurrence><RecurrenceType>0</RecurrenceType>"
                        "</Cal:Recurrence>" + Nested));
    // Only the outermost level counts: the series with one excluded date, and one changed
    // occurrence without exceptions of its own. The subject from the deepest level must not
    // surface in it.
    ASSERT_EQ(Cal->Objects.size(), 2u);
    EXPECT_EQ(Cal->Objects[0]->Exceptions.size(), 1u);
    EXPECT_EQ(Cal->Objects[1]->Summary, "");
    EXPECT_TRUE(Cal->Objects[1]->Exceptions.empty());
}

TEST_F(CalendarXML, TextThatIsNoItemGivesNothing) {
    // Empty text, text without tags, a lone '<' and a comment each lack an element that could be
    // an item. The result is cleared even so, which the initial "x" makes visible.
    for (const char* Text : {"", "plain words", "<", "<!-- only a comment -->"}) {
        std::string Result = "x";
        CalendarXMLToVCalendar(Text, true, 0, Result);
        EXPECT_EQ(Result, "") << Text;
    }
    // A truncated item is read as far as it goes.
    const std::string Whole = EAS("<Cal:Subject>Cut</Cal:Subject>");
    // Adding 4 to the position of "Cut<" keeps the '<' that would begin the end tag, so the text
    // stops in the middle of a tag.
    auto Cal = Read(Whole.substr(0, Whole.find("Cut<") + 4));
    ASSERT_EQ(Cal->Objects.size(), 1u);
    EXPECT_EQ(Cal->Objects.front()->Summary, "Cut");
    // A given calendar without objects gives nothing.
    TvCalendar Empty;
    std::string Result = "x";
    CalendarXMLToVCalendar(EAS("<Cal:Subject>S</Cal:Subject>"), true, 0, Result, nullptr, false, &Empty);
    EXPECT_EQ(Result, "");
}

TEST_F(CalendarXML, TaskAsEventReadsProgressFromTheLocation) {
    // Reading reverses the location words. D means cancelled and W no status; without a letter the
    // percentage decides, so 55 is in process, and 250 is held at 100 and completed. High, Medium
    // and Low come back as 1, 5 and 9, in any case of letters, so a task written with priority 2
    // returns with 1. The first two words are taken off even when they say nothing, which leaves
    // "here" in the last case.
    const struct {
        const char* Location;
        TVersitStatus Status;
        int32_t Percent, Priority;
        const char* Place;
    } Cases[] = {
        {"30%D Low Shed", vsCANCELLED, 30, 9, "Shed"},
        {"0%W", vsNone, 0, 0, ""},
        {"55% High", vsINPROCESS, 55, 1, ""},
        {"250% medium Hall", vsCOMPLETED, 100, 5, "Hall"},
        {"no progress here", vsNEEDSACTION, 0, 0, "here"},
    };
    for (const auto& C : Cases) {
        auto Cal = Read(EAS(std::string("<QZ-Task/><Cal:Start>20240601T000000Z</Cal:Start>"
                                        "<Cal:End>20240605T000000Z</Cal:End><Cal:AllDayEvent>1</Cal:AllDayEvent>"
                                        "<Cal:Location>") +
                            C.Location + "</Cal:Location>"),
                        true, EASOptionTaskAsEvent);
        ASSERT_EQ(Cal->Objects.size(), 1u);
        const TvCalendarObject& T = *Cal->Objects.front();
        EXPECT_EQ(T.Type_, vctToDo) << C.Location;
        EXPECT_EQ(T.Status, C.Status) << C.Location;
        EXPECT_EQ(T.PercentComplete, C.Percent) << C.Location;
        EXPECT_EQ(T.Priority, C.Priority) << C.Location;
        EXPECT_EQ(T.Location, C.Place) << C.Location;
        EXPECT_EQ(T.DTStart, -EncodeDate(2024, 6, 1)) << C.Location;
        // The event ends on 5 June, exclusive, so its last day and therefore the task's due day is
        // 4 June.
        EXPECT_EQ(T.Due, -EncodeDate(2024, 6, 4)) << C.Location;
    }
}

// ---- The export dispatcher ----

TEST_F(CalendarXML, ExportWritesACalendarAsItsItem) {
    // Event's base dates are kept, and the apostrophe in the summary shows that escaping is undone
    // when the item is parsed again.
    const std::string Text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" +
                             Event("SUMMARY:Bob's talk\r\nDESCRIPTION:Notes\r\nRRULE:FREQ=WEEKLY\r\n") +
                             "END:VCALENDAR\r\n";
    const struct {
        // The format is a dialect name, in any case of letters, with optional option bits behind
        // '='. In these cases 4 gives the meeting request form and 8 an item without Cal:Body.
        const char* Format;
        const char* Root;
        const char* Subject;
        const char* Body;  // "<none>" when the body travels elsewhere
    } Cases[] = {
        {"eas", "ApplicationData", "Cal:Subject", "Cal:Body"},
        {"EAS=8", "ApplicationData", "Cal:Subject", "<none>"},
        {"Sif", "appointment", "Subject", "Body"},
        {"eas=4", "Email:MeetingRequest", "<none>", "Email:Body"},
    };
    for (const auto& C : Cases) {
        std::string XML;
        ExportVersitAs(Text, C.Format, XML);
        auto Doc = Parse(XML);
        const TXMLObject* Root = FirstElement(*Doc);
        ASSERT_NE(Root, nullptr) << C.Format;
        EXPECT_EQ(Root->XMLTagName, C.Root) << C.Format;
        if (std::string_view(C.Subject) != "<none>") {
            EXPECT_EQ(Find(*Root, C.Subject), "Bob's talk") << C.Format;
        }
        if (std::string_view(C.Body) != "<none>") {
            EXPECT_EQ(Find(*Root, C.Body), "Notes") << C.Format;
        }
        // The rule is looked for at any depth because its place differs: inside a recurrence
        // element in the ActiveSync forms, in the item itself in SIF.
        EXPECT_NE(Find(*Root, "RecurrenceType"), "<none>") << C.Format;
    }
    // A card still goes to the contact writer.
    std::string XML;
    ExportVersitAs("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nN:Lee;Ann;;;\r\nEND:VCARD\r\n", "eas", XML);
    EXPECT_NE(XML.find("Contacts:FileAs"), std::string::npos) << XML;
}

// ---- Reminders, zones and dates in more detail ----

TEST_F(CalendarXML, ExtendedRemindersKeepTheirAcknowledgementAndDueTime) {
    // The reminder is due at 16:50 UTC, ten minutes before the start. Private is false in the read
    // below, so it is the extended option alone that lets the reminder through.
    const std::string XML = EAS("<Cal:Start>20240105T170000Z</Cal:Start><Cal:End>20240105T180000Z</Cal:End>"
                                "<Cal:Reminder>10</Cal:Reminder><ReminderDueBy>20240105T165000Z</ReminderDueBy>");
    auto Cal = Read(XML, true, EASOptionExtended, false);
    ASSERT_EQ(Cal->Objects.size(), 1u);
    const TvAlarms& A = Cal->Objects.front()->Alarms;
    // One reminder becomes two alarms: the first keeps the offset and is marked as acknowledged,
    // the second holds the moment it is next due.
    ASSERT_EQ(A.size(), 2u);
    EXPECT_NEAR(A[0].Trigger, -10.0 / 1440, 1e-9);
    // Acknowledged for ever, as far ahead as the calendar holds a time.
    EXPECT_GT(A[0].LastAck, EncodeDate(2037, 1, 1));
    // Trigger holds two kinds of value: a small negative fraction is an offset from the start, a
    // full date is a moment. This one is 17:50 in the test zone, or 16:50 UTC.
    EXPECT_NEAR(A[1].Trigger, EncodeDate(2024, 1, 5) + (17 + 50.0 / 60) / 24, 1e-6);
    EXPECT_EQ(A[1].Action, aaDisplay);

    // Writing has to join the two alarms into one reminder again, with the offset from the first
    // and the due time from the second.
    const std::string Back = Write(*Cal, true, EASOptionExtended, false);
    EXPECT_EQ(FindIn(Back, "Cal:Reminder"), "10");
    EXPECT_EQ(FindIn(Back, "ReminderDueBy"), "20240105T165000Z");

    // Acknowledged with nothing due: never again for an item that does not
    // recur; a recurring one asks for its next occurrence.
    Cal->Objects.front()->Alarms.resize(1);
    EXPECT_EQ(FindIn(Write(*Cal, true, EASOptionExtended), "ReminderDueBy"), "45010101T000000Z");
    Cal->Objects.front()->Recurrence.Type_ = rtDaily;
    Cal->Objects.front()->Recurrence.DayRepeat = 1;
    TReminderCallbackData Data;
    Data.ItemID = "item-7";
    std::string Out;
    // The callback names the next occurrence as 11 June, 09:00 local time. The writer takes the
    // reminder's ten minutes off that. The item ID is compared to show that the caller's data
    // reaches the callback; any other ID would give 0.
    VCalendarToCalendarXML(*Cal, true, EASOptionExtended, Out, &Data, [](const TReminderCallbackData& D) {
        return D.ItemID == "item-7" ? EncodeDate(2024, 6, 11) + 9.0 / 24 : 0.0;
    });
    // 08:50 local (Central European summer time) is 06:50 UTC.
    EXPECT_EQ(FindIn(Out, "ReminderDueBy"), "20240611T065000Z");
}

TEST_F(CalendarXML, SIFReminderSoundAndMinutes) {
    // Private is false and no option is set, yet the alarm is kept: the folder rule that holds
    // back an ActiveSync reminder does not apply to SIF. A ReminderOptions value of 8 makes it a
    // sound alarm.
    auto Cal = Read("<appointment><Start>20240105T170000Z</Start><ReminderSet>1</ReminderSet>"
                    "<ReminderOptions>8</ReminderOptions><ReminderMinutesBeforeStart>30</ReminderMinutesBeforeStart>"
                    "</appointment>",
                    false, 0, false);
    ASSERT_EQ(Cal->Objects.size(), 1u);
    ASSERT_EQ(Cal->Objects.front()->Alarms.size(), 1u);
    EXPECT_EQ(Cal->Objects.front()->Alarms[0].Action, aaAudio);
    EXPECT_NEAR(Cal->Objects.front()->Alarms[0].Trigger, -30.0 / 1440, 1e-9);
    // Read again into the same calendar: the reminder replaces the alarm.
    std::string Text;
    CalendarXMLToVCalendar("<appointment><ReminderSet>1</ReminderSet><ReminderMinutesBeforeStart>5"
                           "</ReminderMinutesBeforeStart></appointment>",
                           false, 0, Text, nullptr, false, Cal.get());
    // The count is the point: a second alarm here would mean that each sync adds a reminder to the
    // one before.
    ASSERT_EQ(Cal->Objects.front()->Alarms.size(), 1u);
    EXPECT_NEAR(Cal->Objects.front()->Alarms[0].Trigger, -5.0 / 1440, 1e-9);
    // Off when ReminderSet is not "1".
    auto Off = Read("<appointment><Start>20240105T170000Z</Start><ReminderSet>0</ReminderSet>"
                    "<ReminderMinutesBeforeStart>30</ReminderMinutesBeforeStart></appointment>",
                    false);
    EXPECT_TRUE(Off->Objects.front()->Alarms.empty());
}

TEST_F(CalendarXML, TimeZoneBlobBecomesTheItemsZone) {
    auto Cal = Read(EAS(std::string("<Cal:TimeZone>") + PacificBlob +
                        "</Cal:TimeZone><Cal:Start>20240105T170000Z</Cal:Start><Cal:End>20240105T180000Z</Cal:End>"));
    ASSERT_EQ(Cal->TimeZones.size(), 1u);
    EXPECT_EQ(Cal->TimeZones[0].Standard.TZName, "Pacific Standard Time");
    const TvCalendarObject& O = *Cal->Objects.front();
    // The object keeps its times in the machine's zone and the zone only as a format, so DTStart
    // is 18:00 while the text below shows 09:00, the same moment in Pacific time.
    EXPECT_EQ(O.TimeFormat, tfTZ);
    EXPECT_NEAR(O.DTStart, EncodeDate(2024, 1, 5) + 18.0 / 24, 1e-6);  // 17:00 UTC seen from Central Europe
    const std::string Text = Cal->GetVersit();
    // Checks that the writer converts to the item's own zone and names it with TZID: 17:00 UTC
    // less eight hours is 09:00.
    EXPECT_NE(Text.find("DTSTART;TZID=TZID:20240105T090000"), std::string::npos) << Text;
}

// Text that lies: a blob too short or not Base64, dates that name no day.
TEST_F(CalendarXML, LyingBlobsAndDatesGiveAnItemAndWellFormedXML) {
    for (const char* Blob : {"AAAA", "!!!not base64!!!", "4AEAAFAAYQ"}) {
        const std::string XML = EAS(std::string("<Cal:TimeZone>") + Blob +
                                    "</Cal:TimeZone><Cal:Start>99999999T999999Z</Cal:Start><Cal:End>2024</Cal:End>"
                                    "<Cal:Subject>S</Cal:Subject><Cal:Recurrence><RecurrenceType>6</RecurrenceType>"
                                    "<Until>00000000</Until></Cal:Recurrence>");
        // 0x7FFFFFFF sets each option bit except the sign, which sends the bad values through the
        // optional branches too.
        auto Cal = Read(XML, true, 0x7FFFFFFF);
        ASSERT_EQ(Cal->Objects.size(), 1u) << Blob;
        EXPECT_EQ(Cal->Objects.front()->Summary, "S");
        // The item is written with no option and with the whole set. Only the well-formedness is
        // checked, by Parse, since the dates name no real day to compare with.
        for (int32_t Options : {0, 0x7FFFFFFF}) Parse(Write(*Cal, true, Options));
    }
    // Bytes XML cannot hold, in both dialects.
    for (bool IsEAS : {true, false}) {
        // The event's text holds control characters and a byte that is not valid UTF-8, neither of
        // which may reach the XML.
        auto Cal = Calendar(Event("SUMMARY:a\x01b\xff\r\nLOCATION:\x1f\r\n"));
        const std::string XML = Write(*Cal, IsEAS);
        // Validity is checked on the raw output first, because a parser that is lenient about
        // bytes would not report them.
        EXPECT_TRUE(IsValidUtf8(XML)) << XML;
        EXPECT_EQ(XML.find('\x01'), std::string::npos) << XML;
        EXPECT_EQ(XML.find('\x1f'), std::string::npos) << XML;
        Parse(XML);
    }
}

// A task carried as an event gets dates a calendar can show: the start,
// the due day or today, whichever is later, as all-day dates.
TEST_F(CalendarXML, TaskAsEventDatesAroundToday) {
    // Today is 10 June, and local midnight is 22:00 UTC on the day before. Due on 20 June, the
    // event ends at the midnight after it, 20240620T220000Z. Due on 5 June, it is stretched to
    // today and ends with 20240610T220000Z. A missing start is taken from the due day or, failing
    // that, from today. A completed task ends on the day it was completed and is not stretched,
    // and a start after that day moves back to it.
    const struct {
        const char* Lines;
        const char* Start;
        const char* End;
    } Cases[] = {
        {"DTSTART;VALUE=DATE:20240601\r\nDUE;VALUE=DATE:20240620\r\n", "20240531T220000Z", "20240620T220000Z"},
        {"DTSTART;VALUE=DATE:20240601\r\nDUE;VALUE=DATE:20240605\r\n", "20240531T220000Z", "20240610T220000Z"},
        {"DUE;VALUE=DATE:20240605\r\n", "20240604T220000Z", "20240610T220000Z"},
        {"DTSTART;VALUE=DATE:20240605\r\nSTATUS:COMPLETED\r\nCOMPLETED:20240603T100000Z\r\n", "20240602T220000Z",
         "20240603T220000Z"},
        {"SUMMARY:No dates\r\n", "20240609T220000Z", "20240610T220000Z"},
    };
    for (const auto& C : Cases) {
        auto Cal = Calendar(std::string("BEGIN:VTODO\r\n") + C.Lines + "END:VTODO\r\n");
        const std::string XML = Write(*Cal, true, EASOptionTaskAsEvent);
        EXPECT_EQ(FindIn(XML, "Cal:Start"), C.Start) << C.Lines;
        EXPECT_EQ(FindIn(XML, "Cal:End"), C.End) << C.Lines;
    }
}

TEST_F(CalendarXML, SensitivityAndOrganizerForms) {
    // The same class is written as 3 in the plain form. The extended form below uses 2 in an
    // element without a prefix and adds Undisclosed beside it.
    const std::string XML = WriteEvent("CLASS:CONFIDENTIAL\r\nORGANIZER;CN=Boss:mailto:boss@example.com\r\n");
    EXPECT_EQ(FindIn(XML, "Cal:Sensitivity"), "3");
    EXPECT_EQ(FindIn(XML, "Cal:OrganizerEmail"), "boss@example.com");
    const std::string Ext = WriteEvent("CLASS:CONFIDENTIAL\r\n", true, EASOptionExtended);
    EXPECT_EQ(FindIn(Ext, "Sensitivity"), "2");
    EXPECT_EQ(FindIn(Ext, "Undisclosed"), "0");
    // An address without a local part is no organizer address.
    EXPECT_EQ(FindIn(WriteEvent("ORGANIZER:mailto:@example.com\r\n"), "Cal:OrganizerEmail"), "<none>");
}

// Many changed occurrences: a second read finds each by its start, keeps
// the ones it names and frees the others.
TEST_F(CalendarXML, ManyChangedOccurrencesMergeByTheirStart) {
    // Builds a daily series with one changed occurrence per day from 6 January on. The number in
    // each subject is its position, which the checks below use to tell the occurrences apart.
    auto Items = [](int32_t Count, const char* Subject) {
        std::string X = "<Cal:Start>20240105T170000Z</Cal:Start><Cal:Recurrence><RecurrenceType>0</RecurrenceType>"
                        "</Cal:Recurrence><Cal:Exceptions>";
        for (int32_t i = 0; i < Count; ++i) {
            const std::string At = FormatVersitDateTime(1, tfUTC, nullptr, EncodeDate(2024, 1, 6) + i);
            X += "<Exception><ExceptionStartTime>" + At + "</ExceptionStartTime><Cal:Subject>" + Subject +
                 std::to_string(i) + "</Cal:Subject></Exception>";
        }
        return EAS(X + "</Cal:Exceptions>");
    };
    TvCalendar Cal;
    // The converter needs an object to fill, as a calendar without any gives nothing. The object
    // is constructed with a pointer to Cal, the calendar that owns it.
    Cal.Objects.push_back(std::make_unique<TvCalendarObject>(&Cal));
    std::string Text;
    CalendarXMLToVCalendar(Items(2000, "a"), true, 0, Text, nullptr, false, &Cal);
    ASSERT_EQ(Cal.Objects.size(), 2001u);
    // A bare pointer for comparison only. Objects[0] is the series, so index 10 is the occurrence
    // numbered 9, one that the second read names again.
    const TvCalendarObject* Kept = Cal.Objects[10].get();
    CalendarXMLToVCalendar(Items(1000, "b"), true, 0, Text, nullptr, false, &Cal);
    ASSERT_EQ(Cal.Objects.size(), 1001u);
    // The same address shows that the occurrence was updated in place and not deleted and rebuilt.
    EXPECT_EQ(Cal.Objects[10].get(), Kept);
    EXPECT_EQ(Cal.Objects[10]->Summary, "b9");
    // 1000 occurrences and the series are left, so the last index is 1000 and the occurrences from
    // 1000 to 1999 were freed.
    EXPECT_EQ(Cal.Objects[1000]->Summary, "b999");
}

// A task carried as an event and sent back ending today keeps the due date
// it had: the calendar shows overdue tasks on today, the task is not due then.
TEST_F(CalendarXML, TaskAsEventEndingTodayKeepsItsDueDay) {
    auto Cal = Calendar("BEGIN:VTODO\r\nDTSTART;VALUE=DATE:20240601\r\nDUE;VALUE=DATE:20240605\r\nEND:VTODO\r\n");
    // The due day, 5 June, is past, so the event is stretched to today and its end no longer tells
    // when the task is due.
    const std::string XML = Write(*Cal, true, EASOptionTaskAsEvent);
    EXPECT_EQ(FindIn(XML, "Cal:End"), "20240610T220000Z");  // the day after today
    std::string Text;
    // The original calendar is passed back in, since the XML alone cannot give the due day. An end
    // on today leaves the object's own date standing.
    CalendarXMLToVCalendar(MarkTask(XML), true, EASOptionTaskAsEvent, Text, nullptr, false, Cal.get());
    const TvCalendarObject& T = *Cal->Objects.front();
    EXPECT_EQ(T.Type_, vctToDo);
    EXPECT_EQ(T.DTStart, -EncodeDate(2024, 6, 1));
    EXPECT_EQ(T.Due, -EncodeDate(2024, 6, 5));
    EXPECT_NE(Text.find("DUE;VALUE=DATE:20240605"), std::string::npos) << Text;
}

// New changed occurrences take the series' attendees until 100,000 copies
// are made, then none: a long list times many occurrences cannot grow the
// calendar as their product, and an ordinary item's occurrences all take
// them.
TEST_F(CalendarXML, SeriesAttendeeCopiesAreBounded) {
    // Builds a daily series with the given number of attendees, followed by one changed occurrence
    // for each day after the start. The occurrences have no attendee list, so what they end up
    // with is inherited.
    auto Item = [](int Attendees, int Occurrences) {
        std::string X = "<Cal:Start>20240105T170000Z</Cal:Start><Cal:End>20240105T180000Z</Cal:End><Cal:Attendees>";
        for (int i = 0; i < Attendees; ++i)
            X += "<Cal:Attendee><Cal:Email>a" + std::to_string(i) + "@x.org</Cal:Email></Cal:Attendee>";
        X += "</Cal:Attendees><Cal:Recurrence><Cal:RecurrenceType>0</Cal:RecurrenceType>"
             "<Cal:Interval>1</Cal:Interval></Cal:Recurrence><Cal:Exceptions>";
        for (int j = 1; j <= Occurrences; ++j) {
            uint16_t Y, M, D;
            // The date is decoded afresh for each step, because sixty days from 5 January run past
            // the ends of January and February.
            DecodeDate(EncodeDate(2024, 1, 5) + j, Y, M, D);
            char Day[16];
            snprintf(Day, sizeof Day, "%04u%02u%02u", Y, M, D);
            X += std::string("<Cal:Exception><Cal:ExceptionStartTime>") + Day +
                 "T170000Z</Cal:ExceptionStartTime><Cal:Subject>moved</Cal:Subject></Cal:Exception>";
        }
        return EAS(X + "</Cal:Exceptions>");
    };
    struct Case {
        // Inheriting is the number of occurrences expected to take the list. 20 times 50 is 1000
        // copies, far below the limit. 2000 times 60 would be 120,000, so 100,000 / 2000 = 50
        // occurrences are served and the last ten get none.
        int Attendees, Occurrences, Inheriting;
    };
    for (const Case C : {Case{20, 50, 50}, Case{2000, 60, 50}}) {
        std::string Text;
        CalendarXMLToVCalendar(Item(C.Attendees, C.Occurrences), true, 0, Text);
        TvCalendar Cal;
        Cal.SetVersit(Text);
        ASSERT_EQ(Cal.Objects.size(), static_cast<size_t>(C.Occurrences) + 1) << C.Attendees;
        EXPECT_EQ(Cal.Objects[0]->Attendees.size(), static_cast<size_t>(C.Attendees));
        int Inheriting = 0;
        for (size_t i = 1; i < Cal.Objects.size(); ++i) {
            const size_t N = Cal.Objects[i]->Attendees.size();
            // An occurrence takes the whole list or nothing; a list cut off in the middle would
            // misstate who is invited.
            EXPECT_TRUE(N == 0 || N == static_cast<size_t>(C.Attendees)) << N;
            Inheriting += N != 0;
        }
        EXPECT_EQ(Inheriting, C.Inheriting) << C.Attendees << " x " << C.Occurrences;
    }
}

// ---- Peers: libical reads the calendars, xmllint the XML ----

// One calendar component as a reader sees it: instants as seconds since
// 1970 in UTC, a date as "D" and the date; a rule in libical's grammar;
// attendees as address|CN|ROLE|PARTSTAT; alarms as their offset in seconds
// or "at " and the moment.
struct TPeerItem {
    // An empty string means that the component has no such value, so a property present on one
    // side alone fails the comparison. End holds the due date when the component is a task.
    std::string Start, End, RecurrenceID, Rule;
    // These are compared as sequences, so both sides must list them in document order.
    std::vector<std::string> ExDates, Attendees, Triggers;
};

// Removes the prefix, "Cal:Start" to "Start", so that the same code reads ActiveSync and SIF
// items. A tag without a colon is returned whole.
std::string LocalName(const std::string& Tag) {
    const size_t Colon = Tag.find(':');
    return Colon == std::string::npos ? Tag : Tag.substr(Colon + 1);
}

// Looks at direct children only, unlike Find. The start of an exception can therefore not be
// mistaken for the start of the series. The pointer belongs to the tree and is valid as long as
// the document lives.
const TXMLObject* ChildNamed(const TXMLObject& Node, std::string_view Name) {
    for (const auto& C : Node.Children)
        if (LocalName(C->XMLTagName) == Name) return C.get();
    return nullptr;
}

// Names are tried in the order given, and the first child that exists decides, even if it is
// empty. An element that is missing and one that is empty both come out as "".
std::string ValueOf(const TXMLObject& Node, std::initializer_list<std::string_view> Names) {
    for (auto Name : Names)
        if (const TXMLObject* C = ChildNamed(Node, Name)) return C->Value();
    return {};
}

// The leading "D" keeps a date apart from an instant, which is digits alone, so a whole day never
// equals a moment by accident.
std::string DayText(int Year, int Month, int Day) {
    char Buf[16];
    snprintf(Buf, sizeof Buf, "D%04d%02d%02d", Year, Month, Day);
    return Buf;
}

// 25569 is the day number of 1 January 1970 in TDateTime's count. 5 January 2024, 17:00 is 45296 +
// 17/24, which gives 1704474000. Rounding is needed because a day fraction is seldom exact in
// binary and truncation could lose a second.
std::string UnixText(TDateTime UTC) { return std::to_string(std::llround((UTC - 25569.0) * 86400)); }

// An item's date ("20240105T170000Z", "2024-04-01T07:00:00.000Z",
// "20240501", floating without "Z"): for an all-day item its local day
// moved by Days, else the instant.
std::string XMLInstant(const std::string& Text, bool AllDay, int Days = 0) {
    if (Text.empty()) return {};
    std::string Digits;
    for (char C : Text)
        if (C >= '0' && C <= '9') Digits += C;
    // Fourteen digits reach down to the seconds, so milliseconds are dropped. A date with eight
    // digits is padded with zeros to midnight, and the offsets used by N are then in range for
    // either form.
    Digits = Digits.substr(0, 14);
    Digits.resize(14, '0');
    auto N = [&](size_t At, size_t Len) { return static_cast<uint16_t>(std::stoi(Digits.substr(At, Len))); };
    TDateTime T = EncodeDate(N(0, 4), N(4, 2), N(6, 2)) + EncodeTime(N(8, 2), N(10, 2), N(12, 2), 0);
    const bool UTC = Text.back() == 'Z';
    if (AllDay) {
        // An all-day item may give its midnight in UTC. 20240531T220000Z has to become local time
        // first to yield 1 June; cut off in UTC it would name 31 May.
        if (UTC) UTCToLocalTime(T);
        uint16_t Y, M, D;
        // Midnight may come out a hair below the whole number after the zone shift, and floor
        // would then give the day before. The added 1e-9 of a day, under a tenth of a millisecond,
        // prevents that.
        DecodeDate(std::floor(T + 1e-9) + Days, Y, M, D);
        return DayText(Y, M, D);
    }
    // A time without "Z" is floating and is taken in the machine's zone, as PeerInstant does for
    // libical's side.
    if (!UTC) LocalToUTCTime(T);
    return UnixText(T);
}

// Sends the rule through libical and back, so that both sides have its order and spelling and can
// be compared as strings. The returned text lies in libical's own buffer, so it is copied and not
// freed. A rule that cannot be written becomes a marker that shows up in the failure.
std::string NormalRule(const std::string& Text) {
    icalrecurrencetype R = icalrecurrencetype_from_string(Text.c_str());
    char* Out = icalrecurrencetype_as_string(&R);
    return Out ? Out : "<unreadable " + Text + ">";
}

// The rule an item's recurrence fields mean (ActiveSync "Recurrence", or
// the SIF item's own fields).
std::string XMLRule(const TXMLObject& Item) {
    // Without a Recurrence element the fields are looked for in the item itself, as SIF has them,
    // but only if IsRecurring is "1". Otherwise the item does not recur and the empty string
    // matches a component without RRULE.
    const TXMLObject* Recurrence = ChildNamed(Item, "Recurrence");
    if (!Recurrence && ValueOf(Item, {"IsRecurring"}) != "1") return {};
    const TXMLObject& R = Recurrence ? *Recurrence : Item;
    // Indexed by RecurrenceType. Types 2 and 3 are both monthly and 5 and 6 both yearly; they
    // differ in naming a day of the month or a weekday, which the fields added below express.
    // Entry 4 is only a placeholder.
    static const char* const Freq[] = {"DAILY", "WEEKLY", "MONTHLY", "MONTHLY", "", "YEARLY", "YEARLY"};
    std::string Rule = std::string("FREQ=") + Freq[std::stoi(ValueOf(R, {"RecurrenceType"}))];
    const std::string Interval = ValueOf(R, {"Interval"});
    Rule += ";INTERVAL=" + (Interval.empty() ? std::string("1") : Interval);
    if (const std::string Month = ValueOf(R, {"MonthOfYear"}); !Month.empty()) Rule += ";BYMONTH=" + Month;
    if (const std::string Day = ValueOf(R, {"DayOfMonth"}); !Day.empty()) Rule += ";BYMONTHDAY=" + Day;
    if (const std::string Mask = ValueOf(R, {"DayOfWeekMask"}); !Mask.empty()) {
        std::string Instance = ValueOf(R, {"Instance"});
        // "The fifth" means the last one in the month, which a rule writes as -1, as in -1FR.
        if (Instance == "5") Instance = "-1";
        static const char* const Days[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
        std::string List;
        // Goes through the seven bits from Sunday. Mask 4 with Instance 2 gives "2TU"; a weekly
        // rule has no Instance, so mask 42 gives "MO,WE,FR". A number before each day only suits a
        // mask of one day, as the converter writes several days with BYSETPOS.
        for (int i = 0; i < 7; ++i)
            if (std::stoi(Mask) & (1 << i)) List += (List.empty() ? "" : ",") + Instance + Days[i];
        Rule += ";BYDAY=" + List;
    }
    if (const std::string Count = ValueOf(R, {"Occurrences"}); !Count.empty()) Rule += ";COUNT=" + Count;
    const std::string Until = ValueOf(R, {"Until", "PatternEndDate"});
    // SIF may give a PatternEndDate together with NoEndDate. When the latter is "1" the date does
    // not count.
    if (!Until.empty() && ValueOf(R, {"NoEndDate"}) != "1") Rule += ";UNTIL=" + Until;
    return NormalRule(Rule);
}

std::vector<std::string> XMLAttendees(const TXMLObject& Item) {
    std::vector<std::string> Result;
    if (const TXMLObject* List = ChildNamed(Item, "Attendees"))
        for (const auto& A : List->Children) {
            // Type 2 is optional, 3 is a non-participant and the rest is required; status 3 is
            // accepted, 4 declined and the rest still open. This mapping is kept separate from the
            // converter's on purpose of the comparison: an error there is not repeated here.
            const std::string Type = ValueOf(*A, {"AttendeeType"}), State = ValueOf(*A, {"Status"});
            Result.push_back("mailto:" + ValueOf(*A, {"Email"}) + "|" + ValueOf(*A, {"Name"}) + "|" +
                             (Type == "2"   ? "OPT-PARTICIPANT"
                              : Type == "3" ? "NON-PARTICIPANT"
                                            : "REQ-PARTICIPANT") +
                             "|" + (State == "3" ? "ACCEPTED" : State == "4" ? "DECLINED" : "NEEDS-ACTION"));
        }
    return Result;
}

std::vector<std::string> XMLTriggers(const TXMLObject& Item) {
    // Minutes before the start become seconds with a minus sign, 15 to "-900", the form in which
    // libical gives a relative trigger.
    if (const std::string Minutes = ValueOf(Item, {"Reminder"}); !Minutes.empty())
        return {std::to_string(-60 * std::stoll(Minutes))};
    if (ValueOf(Item, {"ReminderSet"}) != "1") return {};
    if (const std::string Before = ValueOf(Item, {"ReminderMinutesBeforeStart"}); !Before.empty())
        return {std::to_string(-60 * std::stoll(Before))};
    // A reminder that is set but has no minutes carries a moment of its own, marked with "at " so
    // that it cannot be confused with an offset.
    return {"at " + XMLInstant(ValueOf(Item, {"ReminderTime"}), false)};
}

// The components a fixture's XML describes: the item, then its changed
// occurrences.
std::vector<TPeerItem> XMLItems(const std::string& XML, bool IsEAS, int32_t Options) {
    const auto Doc = Parse(XML);
    // The first child of the document is taken as the item, so a fixture must begin with its root
    // element.
    const TXMLObject& Item = *Doc->Children.front();
    const bool AllDay = ValueOf(Item, {"AllDayEvent"}) == "1";
    // A SIF all-day item names its last day as its end; a task carried as
    // an all-day event is due on the event's last day.
    const int EndDays = !IsEAS && AllDay ? 1 : (Options & EASOptionTaskAsEvent) ? -1 : 0;
    std::vector<TPeerItem> Result(1);
    TPeerItem& Series = Result.front();
    // Events, ActiveSync tasks and SIF tasks name their dates differently; each item has only its
    // own name, so one list of candidates covers them.
    Series.Start = XMLInstant(ValueOf(Item, {"Start", "UTCStartDate", "StartDate"}), AllDay);
    Series.End = XMLInstant(ValueOf(Item, {"End", "UTCDueDate", "DueDate"}), AllDay, EndDays);
    Series.Rule = XMLRule(Item);
    Series.Attendees = XMLAttendees(Item);
    Series.Triggers = XMLTriggers(Item);
    // The occurrences are collected apart because Series refers to an element of Result. Adding to
    // Result inside the loop could move its storage and leave that reference dangling.
    std::vector<TPeerItem> Changed;
    if (const TXMLObject* List = ChildNamed(Item, "Exceptions"))
        for (const auto& E : List->Children) {
            if (LocalName(E->XMLTagName) == "ExcludeDate") {
                Series.ExDates.push_back(XMLInstant(E->Value(), AllDay));
                continue;
            }
            const std::string Original = XMLInstant(ValueOf(*E, {"ExceptionStartTime"}), AllDay);
            // A deleted occurrence is no component of its own; in the calendar it is an excluded
            // date of the series.
            if (ValueOf(*E, {"IsDeleted"}) == "1") {
                Series.ExDates.push_back(Original);
                continue;
            }
            TPeerItem C;
            C.RecurrenceID = Original;
            C.Start = XMLInstant(ValueOf(*E, {"Start"}), AllDay);
            C.End = XMLInstant(ValueOf(*E, {"End"}), AllDay, EndDays);
            // Without a list of its own an occurrence has the series' attendees.
            C.Attendees = ChildNamed(*E, "Attendees") ? XMLAttendees(*E) : Series.Attendees;
            C.Triggers = XMLTriggers(*E);
            Changed.push_back(C);
        }
    Result.insert(Result.end(), Changed.begin(), Changed.end());
    return Result;
}

std::string PeerInstant(icalproperty* P, icalcomponent* Comp) {
    if (!P) return {};
    // The component is passed along so that libical can look up a TZID among the zones of the
    // calendar that holds it.
    const icaltimetype T = icalproperty_get_datetime_with_component(P, Comp);
    if (icaltime_is_null_time(T)) return "<unreadable>";
    if (T.is_date) return DayText(T.year, T.month, T.day);
    // Neither a zone nor UTC means floating time. It is taken in the machine's zone, in step with
    // XMLInstant.
    if (!T.zone && !icaltime_is_utc(T)) {
        TDateTime L = EncodeDate(T.year, T.month, T.day) + EncodeTime(T.hour, T.minute, T.second, 0);
        LocalToUTCTime(L);
        return UnixText(L);
    }
    return std::to_string(
        static_cast<int64_t>(icaltime_as_timet(icaltime_convert_to_zone(T, icaltimezone_get_utc_timezone()))));
}

std::string ParameterOf(icalproperty* P, const char* Name) {
    // The result is null when the parameter is absent, and a std::string must not be built from
    // null.
    const char* V = icalproperty_get_parameter_as_string(P, Name);
    return V ? V : "";
}

// The components libical reads from Text; Errors counts what it could not
// read.
std::vector<TPeerItem> LibicalItems(const std::string& Text, int& Errors) {
    std::vector<TPeerItem> Result;
    icalcomponent* Cal = icalparser_parse_string(Text.c_str());
    // Text that cannot be parsed at all has no component to count errors in, so it counts as one
    // error and gives no items.
    Errors = Cal ? icalcomponent_count_errors(Cal) : 1;
    if (!Cal) return Result;
    for (icalcomponent* C = icalcomponent_get_first_component(Cal, ICAL_ANY_COMPONENT); C;
         C = icalcomponent_get_next_component(Cal, ICAL_ANY_COMPONENT)) {
        const icalcomponent_kind Kind = icalcomponent_isa(C);
        // Other components, above all VTIMEZONE, have no counterpart in the list made from the XML
        // and would upset the comparison by position.
        if (Kind != ICAL_VEVENT_COMPONENT && Kind != ICAL_VTODO_COMPONENT && Kind != ICAL_VJOURNAL_COMPONENT)
            continue;
        TPeerItem I;
        I.Start = PeerInstant(icalcomponent_get_first_property(C, ICAL_DTSTART_PROPERTY), C);
        icalproperty* End = icalcomponent_get_first_property(C, ICAL_DTEND_PROPERTY);
        // An event ends with DTEND and a task with DUE, and both go into the same field, as in
        // XMLItems.
        I.End = PeerInstant(End ? End : icalcomponent_get_first_property(C, ICAL_DUE_PROPERTY), C);
        I.RecurrenceID = PeerInstant(icalcomponent_get_first_property(C, ICAL_RECURRENCEID_PROPERTY), C);
        if (icalproperty* R = icalcomponent_get_first_property(C, ICAL_RRULE_PROPERTY)) {
            icalrecurrencetype Rule = icalproperty_get_rrule(R);
            I.Rule = icalrecurrencetype_as_string(&Rule);
        }
        for (icalproperty* P = icalcomponent_get_first_property(C, ICAL_EXDATE_PROPERTY); P;
             P = icalcomponent_get_next_property(C, ICAL_EXDATE_PROPERTY))
            I.ExDates.push_back(PeerInstant(P, C));
        for (icalproperty* P = icalcomponent_get_first_property(C, ICAL_ATTENDEE_PROPERTY); P;
             P = icalcomponent_get_next_property(C, ICAL_ATTENDEE_PROPERTY))
            I.Attendees.push_back(std::string(icalproperty_get_attendee(P)) + "|" + ParameterOf(P, "CN") + "|" +
                                  ParameterOf(P, "ROLE") + "|" + ParameterOf(P, "PARTSTAT"));
        // The alarm loop iterates over C, which has a position of its own in libical, so the outer
        // walk over Cal is not disturbed.
        for (icalcomponent* A = icalcomponent_get_first_component(C, ICAL_VALARM_COMPONENT); A;
             A = icalcomponent_get_next_component(C, ICAL_VALARM_COMPONENT)) {
            icalproperty* P = icalcomponent_get_first_property(A, ICAL_TRIGGER_PROPERTY);
            if (!P) continue;
            const icaltriggertype Trigger = icalproperty_get_trigger(P);
            // A null time in the trigger means that it is relative, and its duration is then given
            // in seconds, negative for before the start.
            I.Triggers.push_back(icaltime_is_null_time(Trigger.time)
                                     ? std::to_string(icaldurationtype_as_int(Trigger.duration))
                                     : "at " + std::to_string(static_cast<int64_t>(icaltime_as_timet(Trigger.time))));
        }
        Result.push_back(std::move(I));
    }
    // Freeing the calendar frees the components and properties below it. This comes last because
    // the items hold copies of their strings only.
    icalcomponent_free(Cal);
    return Result;
}

void ExpectSameItems(const std::vector<TPeerItem>& Theirs, const std::vector<TPeerItem>& Want,
                     const std::string& Context) {
    // Guards the indexing below. ASSERT leaves only this function, so the caller goes on with its
    // next fixture.
    ASSERT_EQ(Theirs.size(), Want.size()) << Context;
    for (size_t i = 0; i < Want.size(); ++i) {
        const std::string At = Context + "\ncomponent " + std::to_string(i);
        EXPECT_EQ(Theirs[i].Start, Want[i].Start) << At;
        EXPECT_EQ(Theirs[i].End, Want[i].End) << At;
        EXPECT_EQ(Theirs[i].RecurrenceID, Want[i].RecurrenceID) << At;
        EXPECT_EQ(Theirs[i].Rule, Want[i].Rule) << At;
        EXPECT_EQ(Theirs[i].ExDates, Want[i].ExDates) << At;
        EXPECT_EQ(Theirs[i].Attendees, Want[i].Attendees) << At;
        EXPECT_EQ(Theirs[i].Triggers, Want[i].Triggers) << At;
    }
}

// libical reads the calendar of every fixture, and of the XML written from
// it, with the instants, rule, excluded dates, changed occurrences,
// attendees and alarms the fixture's XML gives.
TEST_F(CalendarXML, LibicalReadsEveryFixtureWithTheXMLsValues) {
    for (const auto& F : Fixtures()) {
        // The expected values are taken from the fixture's own XML and used for both passes. The
        // written XML is thus held to the original values and not to its own.
        const auto Want = XMLItems(F.XML, F.IsEAS, F.Options);
        std::string Written = Cycle(F.XML, F.IsEAS, F.Options);
        if (F.Options & EASOptionTaskAsEvent) Written = MarkTask(Written);
        // Pointers avoid copying the XML. The cast gives both entries the same type, without which
        // the list's element type could not be deduced, and the address later tells which pass is
        // running.
        for (const std::string* XML : {&F.XML, static_cast<const std::string*>(&Written)}) {
            std::string Text;
            CalendarXMLToVCalendar(*XML, F.IsEAS, F.Options, Text, nullptr, true);
            int Errors = 0;
            const auto Theirs = LibicalItems(Text, Errors);
            const std::string Context = std::string(F.Name) + (XML == &Written ? " (written back)" : "") + "\n" + Text;
            EXPECT_EQ(Errors, 0) << Context;
            ExpectSameItems(Theirs, Want, Context);
        }
    }
}

std::string RunXmllint(const std::vector<std::string>& Files, int& Status) {
    testing::TChildProcess Lint;
    std::vector<std::string> Args = {"--noout"};
    Args.insert(Args.end(), Files.begin(), Files.end());
    // Stays at -1 if the program cannot be started, so the caller's check for 0 fails and shows
    // the returned message.
    Status = -1;
    if (!Lint.Start("/usr/bin/xmllint", Args)) return "xmllint did not start";
    std::string Output;
    // An empty line ends the reading. The output is taken before Wait, since a child whose output
    // nobody reads may block and not finish.
    for (std::string Line = Lint.ReadLine(); !Line.empty(); Line = Lint.ReadLine()) Output += Line + "\n";
    Status = Lint.Wait();
    return Output;
}

// Every item XML written from the fixtures, in each dialect's option
// forms, and the generic XML form of their calendars, is well-formed XML
// with its namespaces declared.
TEST_F(CalendarXML, XmllintAcceptsEveryXMLWritten) {
    if (!std::filesystem::exists("/usr/bin/xmllint")) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    // The folder object has to outlive the xmllint run, as the files listed in Files lie in it.
    testing::TTempFolder Folder;
    std::vector<std::string> Files;
    for (const auto& F : Fixtures()) {
        std::string Text;
        CalendarXMLToVCalendar(F.XML, F.IsEAS, F.Options, Text, nullptr, true);
        const int32_t Forms[] = {F.Options, F.Options | EASOptionExtended | EASOptionAirSyncBody,
                                 F.Options | EASOptionMeetingRequest, F.Options | EASOptionException};
        for (int32_t Options : Forms) {
            // Each form gets a calendar of its own. Writing fills missing fields into the object,
            // so a shared one would carry traces of one form into the next.
            auto Cal = std::make_unique<TvCalendar>();
            ASSERT_TRUE(Cal->SetVersit(Text)) << F.Name;
            std::string XML = Write(*Cal, F.IsEAS, Options);
            ASSERT_FALSE(XML.empty()) << F.Name << " " << Options;
            // A meeting request, a changed occurrence and a task carried as
            // an event declare no prefixes: they travel inside a message or
            // response that does.
            if (F.IsEAS &&
                (Options & (EASOptionMeetingRequest | EASOptionException | EASOptionTaskAsEvent)))
                XML = "<Response xmlns:Email=\"urn:Email\" xmlns:Cal=\"urn:Cal\" xmlns:Tasks=\"urn:Tasks\" "
                      "xmlns:Journal=\"urn:Journal\" xmlns:AirSyncBase=\"urn:AirSyncBase\">" +
                      XML + "</Response>";
            // The number of files so far makes the name unique across fixtures and forms.
            Files.push_back(Folder.AddFile("item" + std::to_string(Files.size()) + ".xml", XML));
        }
        std::string Form;
        ExportVersitAs(Text, "xml", Form);
        ASSERT_FALSE(Form.empty()) << F.Name;
        Files.push_back(Folder.AddFile("form" + std::to_string(Files.size()) + ".xml", Form));
    }
    int Status = 0;
    // One run covers the collected files; the name of a bad one is found in the output that the
    // failure prints.
    const std::string Output = RunXmllint(Files, Status);
    EXPECT_EQ(Status, 0) << Output;
    // Warnings need not change the exit status, so silence is demanded as well.
    EXPECT_EQ(Output, "");
}

// A date arrives as "D" and the seconds of its midnight, so "D1714521600" becomes "D20240501".
// Empty values and plain instants pass through unchanged.
std::string PythonInstant(const std::string& Value) {
    if (Value.empty() || Value[0] != 'D') return Value;
    uint16_t Y, M, D;
    DecodeDate(25569.0 + std::stoll(Value.substr(1)) / 86400.0, Y, M, D);
    return DayText(Y, M, D);
}

// python-icalendar reads the calendar that the XML form of each fixture's
// calendar gives back, with the values of the fixture's XML.
TEST_F(CalendarXML, PythonIcalendarReadsTheCalendarsTheXMLFormGivesBack) {
    if (const std::string Missing = testing::PythonModuleMissing("icalendar"); !Missing.empty())
        GTEST_SKIP() << Missing;
    testing::TChildProcess Python;
    // One process serves the whole loop: each calendar is sent line by line and closed with ".",
    // and the answer ends with "." too. Both sides must keep to these turns or they would wait for
    // each other.
    ASSERT_TRUE(Python.Start("/usr/bin/python3", {CORVANE_TEST_DATA "/calendar_peer.py"}));
    for (const auto& F : Fixtures()) {
        std::string Text, Form, Back;
        CalendarXMLToVCalendar(F.XML, F.IsEAS, F.Options, Text, nullptr, true);
        ExportVersitAs(Text, "xml", Form);
        // An empty format name turns the XML form back into calendar text, so what Python reads
        // has passed through both steps.
        ExportVersitAs(Form, "", Back);
        ASSERT_FALSE(Back.empty()) << F.Name << "\n" << Form;
        size_t From = 0;
        while (From < Back.size()) {
            // When no CRLF is left, End is npos: substr then takes the rest of the text and From
            // is set to its size, which ends the loop.
            const size_t End = Back.find("\r\n", From);
            ASSERT_TRUE(Python.WriteLine(Back.substr(From, End - From)));
            From = End == std::string::npos ? Back.size() : End + 2;
        }
        ASSERT_TRUE(Python.WriteLine("."));
        const auto Want = XMLItems(F.XML, F.IsEAS, F.Options);
        // Begins with one open item. "NEXT" closes the current item and opens another, so after
        // the last component one empty item remains.
        std::vector<TPeerItem> Theirs(1);
        for (std::string Line = Python.ReadLine(); Line != "."; Line = Python.ReadLine()) {
            // An empty line means that the script has stopped. The assertion is what ends the loop
            // then, as the closing "." would never come.
            ASSERT_FALSE(Line.empty()) << "python-icalendar stopped on " << F.Name << "\n" << Back;
            if (Line == "NEXT") {
                Theirs.emplace_back();
                continue;
            }
            // Only the first '=' separates key and value; a rule such as FREQ=DAILY contains
            // further ones that belong to the value.
            const std::string Key = Line.substr(0, Line.find('='));
            const std::string Value = Line.substr(Line.find('=') + 1);
            TPeerItem& I = Theirs.back();
            if (Key == "START") I.Start = PythonInstant(Value);
            // The end of a date comes without its "D".
            const size_t At = Theirs.size() - 1;
            // Whether the end is a date is taken from the expected item at the same position,
            // whose text begins with "D". The bounds check comes first, because the script may
            // report more components than expected.
            if (Key == "END")
                I.End = At < Want.size() && !Want[At].End.empty() && Want[At].End[0] == 'D' ? PythonInstant("D" + Value)
                                                                                           : Value;
            if (Key == "RID") I.RecurrenceID = PythonInstant(Value);
            // The rule is put into libical's spelling, as XMLRule does for the expected side, so a
            // different order of its parts is no difference.
            if (Key == "RULE") I.Rule = NormalRule(Value);
            if (Key == "EX") I.ExDates.push_back(PythonInstant(Value));
            // A relative trigger comes with its RELATED word.
            if (Key == "TRIG") I.Triggers.push_back(Value.rfind("at ", 0) == 0 ? Value : Value.substr(0, Value.find(' ')));
            if (Key == "ATT") {
                // address|CN|ROLE|RSVP|PARTSTAT, without RSVP.
                const size_t Third = Value.find('|', Value.find('|', Value.find('|') + 1) + 1);
                I.Attendees.push_back(Value.substr(0, Third) + Value.substr(Value.find('|', Third + 1)));
            }
        }
        // Removes the empty item opened by the last "NEXT"; otherwise the sizes would differ by
        // one.
        Theirs.pop_back();
        ExpectSameItems(Theirs, Want, std::string(F.Name) + " (python-icalendar)\n" + Back);
    }
}
}  // namespace
}  // namespace calendar_xml_test
}  // namespace corvane
