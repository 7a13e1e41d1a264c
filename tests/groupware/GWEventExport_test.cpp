/*
 * Stores events, tasks and notes through open folder sessions, exports them by id and searches the
 * resulting text for what must and must not be in it. A test first opens a session with Open, then
 * passes it to the calls that add the item, and an item must exist before attendees, reminders or
 * a recurrence can be hung on its id. Exception rows in turn need the id of the recurrence. Export
 * takes the session, the item and a format, so the same item can be read with different rights or
 * in different forms. An empty result means that nothing was given out.
 */
#include "groupware/GWEventExport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GWCalendarFixture.h"
#include "groupware/GWEventRecords.h"
#include "versit/VersitUnit.h"

namespace corvane {
namespace {

using testing::Open;
using testing::TGWBackend;

// Helpers for searching exported text. Has matches anywhere, not whole lines, so a prefix such as
// "DTSTART:" is enough when the value does not matter.
class GWEventExportTest : public testing::TGWCalendarFixture {
protected:
    static bool Has(const std::string& Text, const std::string& Line) { return Text.find(Line) != std::string::npos; }
    static int CountOf(const std::string& Text, const std::string& Word) {
        int n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa". The words counted here cannot overlap themselves.
        for (size_t at = Text.find(Word); at != std::string::npos; at = Text.find(Word, at + 1)) ++n;
        return n;
    }
};

TEST_P(GWEventExportTest, PrivateEventsOfOthersShowTheirTimesOnlyAndConfidentialOnesNothing) {
    const std::string al = Open(*Al, "g2", "Calendar", 2);
    // Jo opens Al's folder twice, with level 1 and with level 2, so one user is tested both as
    // reader and as administrator.
    const std::string joReader = Open(*Jo, "g2", "Calendar", 1, "E", false);
    const std::string joAdmin = Open(*Jo, "g2", "Calendar", 2, "E", false);
    // The string ends in an open EvnShareType=, which each AddEventInfo call completes with P or
    // C. The two events therefore differ in nothing but their privacy. The times are minutes of
    // the day: 600 is 10:00 and 660 is 11:00.
    const std::string details = "EvnTitle=Secret&EvnLocation=Hideout&EvnStartDate=2460400&EvnStartTime=600&"
                                "EvnEndDate=2460400&EvnEndTime=660&EvnShareType=";
    const std::string priv = AddEventInfo(al, details + "P&", "", "", "");
    const std::string conf = AddEventInfo(al, details + "C&", "", "", "");
    ASSERT_FALSE(priv.empty() || conf.empty());
    for (const std::string& id : {priv, conf}) {
        // Both events get an attendee and a reminder, since the later check that ATTENDEE and
        // VALARM are absent would prove nothing for an event that has neither.
        ASSERT_FALSE(AddEventAttendee(al, id, "CntEmail=x%40y.test&", "").empty());
        ASSERT_FALSE(AddEventReminder(al, id, "RmnMinutesBefore=5&", "").empty());
    }
    const std::string hidden = Export(joReader, priv);
    EXPECT_TRUE(Has(hidden, "UID:" + priv)) << hidden;
    EXPECT_TRUE(Has(hidden, "DTSTART:")) << hidden;
    for (const char* word : {"Secret", "Hideout", "ATTENDEE", "VALARM"}) EXPECT_FALSE(Has(hidden, word)) << hidden;
    // A confidential event gives an empty export, not a reduced one, so the reader does not even
    // get its times.
    EXPECT_EQ(Export(joReader, conf), "");
    // In full: to an administrator of the folder, to its owner, and with a
    // ticket for that very item.
    for (const std::string* entry : {&joAdmin, &al}) {
        const std::string full = Export(*entry, conf);
        EXPECT_TRUE(Has(full, "SUMMARY:Secret") && Has(full, "ATTENDEE") && Has(full, "VALARM")) << full;
    }
    int32_t index = -1;
    // FindGroup turns the session string into an index of GroupSessions. The ticket is then
    // written straight into that session, as the item's id followed by a path.
    ASSERT_TRUE(Jo->FindGroup(joReader, index));
    Jo->GroupSessions[static_cast<size_t>(index)].TicketID = conf + "/file.txt";
    EXPECT_TRUE(Has(Export(joReader, conf), "SUMMARY:Secret"));
    // The ticket stays set on the session here, which shows that it opens the one item it names
    // and leaves the other private event reduced.
    EXPECT_FALSE(Has(Export(joReader, priv), "SUMMARY:Secret"));
}

// Notes and files of another owner follow the same privacy as events: a
// private one used to export its title, text and body whole.
TEST_P(GWEventExportTest, PrivateNotesOfOthersShowNoText) {
    const std::string al = Open(*Al, "g2", "Notes", 2, "N");
    const std::string joReader = Open(*Jo, "g2", "Notes", 1, "N", false);
    const std::string note = Import(al, "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:Secret\r\nBODY:hidden body\r\n"
                                        "CLASS:PRIVATE\r\nEND:VNOTE\r\n");
    ASSERT_FALSE(note.empty());
    // Pins down that the import stored CLASS:PRIVATE as P, so that a failure below points to the
    // export and not to a note that was never private.
    ASSERT_EQ(Rows("SELECT EvnShareType FROM Event"), std::vector<std::string>{"P"});
    for (const char* format : {"", "sif", "text/plain", "xml"}) {
        SCOPED_TRACE(format);
        const std::string text = Export(joReader, note, format);
        EXPECT_FALSE(Has(text, "Secret") || Has(text, "hidden")) << text;
        // The owner's export in the same format must contain the body. Otherwise a format that
        // drops the body for everybody would pass the check above.
        EXPECT_TRUE(Has(Export(al, note, format), "hidden"));
    }
}

TEST_P(GWEventExportTest, RowsGiveTheirObjectFields) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string tasks = Open(*Jo, "g1", "Tasks", 2, "T");
    // Each case stores Row, a URL-encoded list of columns, through the session Entry points to.
    // Lines must then appear in the export and Absent must not. Days are Julian day numbers and
    // times are minutes: 2460411 with 1020 is 10 April 2024, 17:00, hence DUE:20240410T170000Z.
    const struct {
        const char* Name;
        const std::string* Entry;
        std::string Row;
        std::vector<std::string> Lines;
        std::vector<std::string> Absent;
    } cases[] = {
        {"an event without flags is busy", &cal, "EvnTitle=A&EvnFlags=0&", {"X-MICROSOFT-CDO-BUSYSTATUS:busy"}, {}},
        {"free is transparent", &cal, "EvnFlags=4&", {"X-MICROSOFT-CDO-BUSYSTATUS:free", "TRANSP:TRANSPARENT"}, {}},
        {"out of office", &cal, "EvnFlags=16&", {"X-MICROSOFT-CDO-BUSYSTATUS:oof"}, {}},
        {"a task without flags has no busy status", &tasks, "EvnClass=T&EvnFlags=0&", {"BEGIN:VTODO"},
         {"BUSYSTATUS"}},
        {"a task's due time is its start columns", &tasks,
         "EvnClass=T&EvnStartDate=2460411&EvnStartTime=1020&EvnEndDate=2460402&EvnEndTime=480&",
         {"DUE:20240410T170000Z", "DTSTART:20240401T080000Z"}, {}},
        {"a completed task without a completion time takes its modification", &tasks,
         "EvnClass=T&EvnStatus=M&", {"STATUS:COMPLETED", "COMPLETED:"}, {}},
        {"negative minutes are a whole day", &cal, "EvnStartDate=2460463&EvnStartTime=-1&EvnEndDate=2460464&EvnEndTime=-1&",
         {"DTSTART;VALUE=DATE:20240601", "DTEND;VALUE=DATE:20240602"}, {}},
        {"an HTML note gives its text and its HTML", &cal, "EvnNote=%3Cb%3Ebold%3C%2Fb%3E&EvnDescFormat=TEXT%2FHTML&",
         {"DESCRIPTION:bold", "X-ALT-DESC"}, {}},
        {"a stored UID is the UID, the item id kept beside it", &cal, "EvnUID=client-uid&",
         {"UID:client-uid", "X-SERVER-UID:"}, {}},
        {"blanks part the URLs", &cal, "EvnURL=http%3A%2F%2Fa.test+http%3A%2F%2Fb.test&",
         {"URL:http://a.test", "URL:http://b.test"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string id = AddEventInfo(*c.Entry, c.Row, "", "", "");
        ASSERT_FALSE(id.empty());
        // Only the item just added is exported, so rows left by earlier cases cannot supply a line
        // that this one expects.
        const std::string text = Export(*c.Entry, id);
        // A case may give just the start of a line. "COMPLETED:" with its colon matches the
        // completion property whatever its time, but not the value in STATUS:COMPLETED.
        for (const std::string& line : c.Lines) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
        for (const std::string& word : c.Absent) EXPECT_FALSE(Has(text, word)) << word << "\n" << text;
    }
}

TEST_P(GWEventExportTest, RecurrenceAlarmsAndExceptionsFollowTheirRows) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    // 2460311 is 1 January 2024, a Monday, and 540 minutes is 09:00.
    const std::string id = AddEventInfo(cal, "EvnTitle=R&EvnStartDate=2460311&EvnStartTime=540&", "", "", "");
    ASSERT_FALSE(id.empty());
    // Weekly whatever the other columns hold.
    const std::string rule = SetEventRecurrence(
        cal, id, "RcrWeekRepetition=1&RcrDayOfWeekNumber=4&RcrYearRepetition=1&RcrMonthRepetition=2&RcrCount=3&", "");
    ASSERT_FALSE(rule.empty());
    ASSERT_FALSE(AddEventReminder(cal, id, "RmnMinutesBefore=15&", "").empty());
    // An exception whose event is gone is a plain date.
    ASSERT_FALSE(AddRecurrenceException(cal, rule, "ExpDate=2460318&ExpEvnID=gone&", "").empty());
    const std::string text = Export(cal, id);
    EXPECT_TRUE(Has(text, "RRULE:FREQ=WEEKLY")) << text;
    EXPECT_TRUE(Has(text, "TRIGGER;VALUE=DURATION:-PT15M")) << text;
    // 2460318 is 8 January 2024, one week after the start. The exception row gives only the day,
    // so the 09:00 in the EXDATE comes from the event's own start time.
    EXPECT_TRUE(Has(text, "EXDATE:20240108T090000Z")) << text;
    std::unique_ptr<TXVersitParser> object;
    std::string again;
    // The last argument also hands out the object behind the text, so typed values can be checked
    // as well. The unique_ptr owns it, and calendar below merely points into it.
    EventToVersit(cal, id, {}, again, {}, &object);
    auto* calendar = dynamic_cast<TvCalendar*>(object.get());
    ASSERT_NE(calendar, nullptr);
    ASSERT_EQ(calendar->Objects.size(), 1u);
    EXPECT_EQ(calendar->Objects[0]->Recurrence.Type_, rtWeekly);
    ASSERT_EQ(calendar->Objects[0]->Alarms.size(), 1u);
    // Trigger is in days and negative before the start: 15 minutes of a day's 1440 give -15/1440.
    EXPECT_DOUBLE_EQ(calendar->Objects[0]->Alarms[0].Trigger, -15.0 / 1440);
}

// An exception row naming its own master, or another recurring event whose
// exception names the first, used to recurse until the stack ran out.
TEST_P(GWEventExportTest, ExceptionRowsNamingRecurringEventsEndAndExportEachEventOnce) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string a = AddEventInfo(cal, "EvnTitle=A&EvnStartDate=2460311&", "", "", "");
    const std::string b = AddEventInfo(cal, "EvnTitle=B&EvnStartDate=2460312&", "", "", "");
    ASSERT_FALSE(a.empty() || b.empty());
    const std::string ruleA = SetEventRecurrence(cal, a, "RcrDayRepetition=1&", "");
    const std::string ruleB = SetEventRecurrence(cal, b, "RcrDayRepetition=1&", "");
    ASSERT_FALSE(ruleA.empty() || ruleB.empty());
    // Both events linked to both rules' rows, as a damaged store may hold.
    Exec("INSERT INTO EventException (EXP_ID, EXPRCR_ID, ExpEvnID, ExpDate) VALUES ('x1', '" + ruleA + "', '" + a +
         "', 2460313)");
    Exec("INSERT INTO EventException (EXP_ID, EXPRCR_ID, ExpEvnID, ExpDate) VALUES ('x2', '" + ruleA + "', '" + b +
         "', 2460314)");
    // This closes the circle: A's rule names B, and B's rule names A. The rows are written by SQL,
    // which sets their columns directly.
    Exec("INSERT INTO EventException (EXP_ID, EXPRCR_ID, ExpEvnID, ExpDate) VALUES ('x3', '" + ruleB + "', '" + a +
         "', 2460315)");
    Exec("UPDATE Event SET EVNRCR_ID = '" + ruleA + "' WHERE EVN_ID = '" + b + "'");
    const std::string text = Export(cal, a);
    ASSERT_FALSE(text.empty());
    // A once as the master, B once as the replacement of its date; A's own
    // row is a plain date.
    EXPECT_EQ(CountOf(text, "BEGIN:VEVENT"), 2) << text;
    EXPECT_EQ(CountOf(text, "SUMMARY:A"), 1) << text;
    EXPECT_EQ(CountOf(text, "SUMMARY:B"), 1) << text;
    // The row that names A itself is dated 2460313, which is 3 January 2024. A recurring event
    // cannot replace its own occurrence, so just the date is left out.
    EXPECT_TRUE(Has(text, "EXDATE:20240103")) << text;
    // Starting from B enters the same circle at its other end. Here it is enough that the export
    // returns with some text.
    EXPECT_FALSE(Export(cal, b).empty());
}

TEST_P(GWEventExportTest, NotesAndFormatsOfTheSameItem) {
    const std::string notes = Open(*Jo, "g1", "Notes", 2, "N");
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string note = Import(notes, "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:N\r\nBODY:the body\r\nEND:VNOTE\r\n");
    ASSERT_FALSE(note.empty());
    // Plain text is the body alone, so this compares the whole result instead of searching in it.
    EXPECT_EQ(Export(notes, note, "text/plain"), "the body");
    EXPECT_TRUE(Has(Export(notes, note), "BODY:the body"));
    EXPECT_TRUE(Has(Export(notes, note, "sif"), "<note>"));
    EXPECT_TRUE(Has(Export(notes, note, "xml"), "<VNOTE>"));
    const std::string event = AddEventInfo(cal, "EvnTitle=E&EvnUID=ext-1&", "", "", "");
    EXPECT_TRUE(Has(Export(cal, event, "EAS"), "ApplicationData"));
    EXPECT_TRUE(Has(Export(cal, event, "sif"), "<appointment>"));
    EXPECT_TRUE(Has(Export(cal, event, "xml"), "<VCALENDAR>"));
    EXPECT_TRUE(Has(Export(cal, event, ";VERSION=1.0"), "VERSION:1.0"));
    // By UID, and nothing for a UID no event holds.
    EXPECT_TRUE(Has(Export(cal, "ext-1", ";MATCHUID"), "SUMMARY:E"));
    // With MATCHUID the argument is compared with the stored UID, which is ext-1 here, so the
    // event's own item id finds nothing.
    EXPECT_EQ(Export(cal, event, ";MATCHUID"), "");
    EXPECT_EQ(Export(cal, "no-such-item"), "");
    // An unknown session gives an empty string, just as an unknown item does, so a caller cannot
    // tell the two apart by the result.
    EXPECT_EQ(Export("no-such-session", event), "");
}

// Every test above runs once for each backend, so the SQL written out in a test has to be valid
// for both.
INSTANTIATE_TEST_SUITE_P(Databases, GWEventExportTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
