/*
 * Runs calendar, task, journal, note and file texts through the import and checks the result two
 * ways: by exporting it again and by reading the database rows the import left. The tests share
 * one pattern: open a folder as Jo, import a text into it, then compare rows, counts, the mailbox
 * on disk or a second export with literal values. Folder ids come from Open and item ids from
 * Import, where an empty id stands for a refused import. Rows gives a record as one string with
 * its columns joined by "|", so expected values are written in that form. Tests that store
 * attachments or file bodies call UseMailbox before they import.
 */
#include "groupware/GWEventImport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../versit/CalendarXMLFixtures.h"
#include "GWCalendarFixture.h"
#include "groupware/GWEventRecords.h"
#include "groupware/GWTags.h"
#include "groupware/GWTransactions.h"

namespace corvane {
namespace {

using testing::Open;
using testing::TGWBackend;

// A weekly Tuesday series from 2 January 2024 in which the three following weeks each differ: the
// 9th is excluded, the 16th moves from 09:00 to 14:00, and the 23rd keeps its start but lasts
// three hours instead of one. RECURRENCE-ID carries the start the rule would have given, which
// ties an override to its week even after a move. Tests find the events by the titles Weekly,
// Moved and Longer and cut or patch this text by position, so a change here reaches into them.
const char* const Master =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nSUMMARY:Weekly\r\nDTSTART:20240102T090000Z\r\nDTEND:20240102T100000Z\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=TU\r\nEXDATE:20240109T090000Z\r\n"
    "ATTENDEE;CN=Al;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:al@example.com\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:soon\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nRECURRENCE-ID:20240116T090000Z\r\nSUMMARY:Moved\r\n"
    "DTSTART:20240116T140000Z\r\nDTEND:20240116T150000Z\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nRECURRENCE-ID:20240123T090000Z\r\nSUMMARY:Longer\r\n"
    "DTSTART:20240123T090000Z\r\nDTEND:20240123T120000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Adds nothing to the shared fixture; the type of its own gives these tests their suite name and
// lets them be instantiated per database at the end.
class GWEventImportTest : public testing::TGWCalendarFixture {};

// Body must be whole lines ending in "\r\n", since END:VCALENDAR is appended directly and would
// otherwise run into the last property.
std::string Calendar(const std::string& Body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + Body + "END:VCALENDAR\r\n";
}

// The export without the stamps of the moment it was stored, and with the
// item ids of Ids (which differ between the two folders) as "<id>".
std::string Normalized(std::string Text, const std::vector<std::string>& Ids) {
    // Works in three passes: drop stamp lines, blank the stamps in XML elements, then replace ids.
    // What is left can be compared byte by byte between two folders.
    std::string out;
    size_t from = 0;
    while (from < Text.size()) {
        size_t end = Text.find("\r\n", from);
        // The line break stays part of the line, so kept lines are joined again unchanged; a last
        // line without a break runs to the end of the text.
        end = end == std::string::npos ? Text.size() : end + 2;
        const std::string line = Text.substr(from, end - from);
        from = end;
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test. A summary that merely contains the word CREATED is kept.
        if (line.rfind("CREATED", 0) == 0 || line.rfind("LAST-MODIFIED", 0) == 0 || line.rfind("DTSTAMP", 0) == 0)
            continue;
        out += line;
    }
    // The same stamps in an XML export: the text of every element whose name
    // speaks of a creation or change, which depends on the second of the import.
    for (size_t open = 0; (open = out.find('<', open)) != std::string::npos; ++open) {
        const size_t close = out.find('>', open);
        if (close == std::string::npos) break;
        std::string name = out.substr(open + 1, close - open - 1);
        // Closing tags are passed over, as their element was handled at its opening tag.
        if (name.empty() || name[0] == '/') continue;
        // Cuts attributes off: for <body enc="base64"> the name is "body", which is also what the
        // closing tag is built from below.
        name = name.substr(0, name.find(' '));
        std::string lower = name;
        // std::tolower is undefined for negative values other than EOF, and a byte above 127 is
        // negative where char is signed, hence the cast. The lowered copy serves the comparison;
        // the search for the closing tag needs the name as written.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("created") == std::string::npos && lower.find("modified") == std::string::npos) continue;
        const size_t end = out.find("</" + name + ">", close);
        // The tags stay and the text between them goes, so an export that lacks the element
        // altogether still differs from one that has it. The erased part lies behind open, so the
        // scan goes on from a valid position.
        if (end != std::string::npos) out.erase(close + 1, end - close - 1);
    }
    // Each id is searched from the start until no copy is left. This ends because the replacement
    // holds no id; an id must therefore be neither empty nor a part of "<id>".
    for (size_t i = 0; i < Ids.size(); ++i)
        for (size_t at; (at = out.find(Ids[i])) != std::string::npos;)
            out.replace(at, Ids[i].size(), "<id>");
    return out;
}

const struct TFixture {
    const char* Name;
    const char* FolderType;
    std::string Text;
    std::vector<const char*> Lines;  // what the first export must carry
    const char* ImportOptions = "";
    const char* ExportOptions = "";
} Fixtures[] = {
    {"timed event", "E",
     Calendar("BEGIN:VEVENT\r\nUID:e1\r\nSUMMARY:Review\r\nLOCATION:Room 4\r\nDESCRIPTION:two\\nlines\r\n"
              "CATEGORIES:Work,Blue\r\nCLASS:PRIVATE\r\nPRIORITY:3\r\nSTATUS:CONFIRMED\r\nURL:http://a.test/x\r\n"
              "ORGANIZER;CN=Jo:mailto:jo@example.com\r\nDTSTART:20240305T083000Z\r\nDTEND:20240305T093000Z\r\n"
              "TRANSP:TRANSPARENT\r\nX-CUSTOM-ONE:kept\r\n"
              "ATTENDEE;CN=Al;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:AL@example.com\r\n"
              "BEGIN:VALARM\r\nACTION:EMAIL\r\nDESCRIPTION:mail me\r\nATTENDEE:mailto:jo@example.com\r\n"
              "TRIGGER:-PT1H\r\nEND:VALARM\r\n"
              "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240305T070000Z\r\nEND:VALARM\r\n"
              "END:VEVENT\r\n"),
     {"SUMMARY:Review", "LOCATION:Room 4", "CATEGORIES:Work,Blue", "CLASS:PRIVATE", "X-CUSTOM-ONE:kept",
      "DTSTART:20240305T083000Z", "TRANSP:TRANSPARENT", "mailto:al@example.com", "TRIGGER"}},
    {"all-day event", "E",
     Calendar("BEGIN:VEVENT\r\nSUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20240601\r\nDTEND;VALUE=DATE:20240603\r\n"
              "END:VEVENT\r\n"),
     {"DTSTART;VALUE=DATE:20240601", "DTEND;VALUE=DATE:20240603"}},
    {"task", "T",
     Calendar("BEGIN:VTODO\r\nSUMMARY:Report\r\nDTSTART:20240401T080000Z\r\nDUE:20240410T170000Z\r\n"
              "STATUS:IN-PROCESS\r\nPERCENT-COMPLETE:40\r\nPRIORITY:1\r\nEND:VTODO\r\n"),
     {"BEGIN:VTODO", "DUE:20240410T170000Z", "DTSTART:20240401T080000Z", "PERCENT-COMPLETE:40"}},
    {"journal", "J",
     Calendar("BEGIN:VJOURNAL\r\nSUMMARY:Call\r\nDTSTART:20240402T100000Z\r\nX-OUTLOOK-TYPE:Phone call\r\n"
              "X-OUTLOOK-COMPANIES:Acme\r\nDESCRIPTION:notes\r\nEND:VJOURNAL\r\n"),
     {"BEGIN:VJOURNAL", "X-OUTLOOK-TYPE:Phone call", "X-OUTLOOK-COMPANIES:Acme"}},
    {"note", "N",
     "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:Shopping\r\nBODY:milk\\nbread\r\nCATEGORIES:Home\r\nEND:VNOTE\r\n",
     {"BEGIN:VNOTE", "SUMMARY:Shopping", "CATEGORIES:Home"}},
    {"master with two overrides", "E", Master,
     {"RRULE:FREQ=WEEKLY", "EXDATE:20240109T090000Z", "RECURRENCE-ID:20240116T090000Z",
      "RECURRENCE-ID:20240123T090000Z", "SUMMARY:Moved", "SUMMARY:Longer", "TRIGGER"}},
    {"event with an inline attachment", "E",
     Calendar("BEGIN:VEVENT\r\nUID:a1\r\nSUMMARY:Agenda\r\nDTSTART:20240305T083000Z\r\n"
              "ATTACH;ENCODING=BASE64;VALUE=BINARY;FMTTYPE=text/plain;X-ORACLE-FILENAME=agenda.txt:aGVsbG8gdGhlcmU=\r\n"
              "END:VEVENT\r\n"),
     {"SUMMARY:Agenda", "agenda.txt", "aGVsbG8gdGhlcmU="}, "", ";EMBEDATT"},
    {"file", "F", "<File><name>report.txt</name><body enc=\"base64\">aGVsbG8gZmlsZQ==</body></File>",
     {"<name>report.txt</name>", "<size>10</size>", ">aGVsbG8gZmlsZQ==</body>"}, "sif", "sif"},
};

// Attachments and file bodies lie in Jo's mailbox, counted by the
// folder-size cache.
TEST_P(GWEventImportTest, ExportImportExportIsAFixedPoint) {
    UseMailbox();
    for (const TFixture& f : Fixtures) {
        SCOPED_TRACE(f.Name);
        // Two folders are used so that the second import makes a new item from the exported text
        // instead of meeting the first one.
        const std::string first = Open(*Jo, "g1", std::string("First ") + f.Name, 2, f.FolderType);
        const std::string second = Open(*Jo, "g1", std::string("Second ") + f.Name, 2, f.FolderType);
        const std::string id = Import(first, f.Text, f.ImportOptions);
        ASSERT_FALSE(id.empty()) << Jo->LastError;
        const std::string once = Export(first, id, f.ExportOptions);
        // Comparing the two exports alone would miss a property lost by the first import, as it
        // would be absent from both. These lines tie the first export to the source text.
        for (const char* line : f.Lines) EXPECT_NE(once.find(line), std::string::npos) << line << "\n" << once;
        const std::string again = Export(second, Import(second, once, f.ImportOptions), f.ExportOptions);
        // Read after both imports and without a folder condition, so the list holds the ids of
        // both copies, overrides included.
        const std::vector<std::string> ids = Rows("SELECT EVN_ID FROM Event");
        EXPECT_EQ(Normalized(again, ids), Normalized(once, ids)) << once << "\n" << again;
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
        // Empties the table for the next fixture, so that its id list holds no older items. The
        // statement leaves the stored files alone, and the count after the loop relies on that.
        Exec("DELETE FROM Event");
    }
    // The attachment and the file were stored in both folders.
    std::map<std::string, int> stored;
    // Counts by bare file name, because the two copies lie under different paths. Asking the map
    // for a name that was never stored gives 0, which fails the check without throwing.
    for (const std::string& f : MailboxFiles()) ++stored[f.substr(f.find_last_of('/') + 1)];
    EXPECT_EQ(stored["agenda.txt"], 2);
    EXPECT_EQ(stored["report.txt"], 2);
}

// Dates are stored as Julian day numbers: 9 January 2024 is 2460319, and the overrides one and two
// weeks later are 2460326 and 2460333. Sorting by ExpDate therefore puts the exclusion first and
// the overrides in the order of their weeks.
TEST_P(GWEventImportTest, AMasterWithTwoOverridesStoresThreeEventsOneRuleAndTwoExceptions) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string id = Import(cal, Master);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Count("Event"), 3);
    EXPECT_EQ(Count("EventRecurrence"), 1);
    const std::vector<std::string> exceptions = Rows("SELECT ExpDate, ExpEvnID FROM EventException ORDER BY ExpDate");
    // An ASSERT here and below, as the checks after it index into these vectors and must not run
    // when a row is missing.
    ASSERT_EQ(exceptions.size(), 3u);
    // The EXDATE, then the two overrides, each naming its own event.
    const std::vector<std::string> moved = Rows("SELECT EVN_ID, EvnClass, EVNRCR_ID FROM Event WHERE EvnTitle = 'Moved'");
    const std::vector<std::string> longer =
        Rows("SELECT EVN_ID, EvnClass, EVNRCR_ID FROM Event WHERE EvnTitle = 'Longer'");
    const std::vector<std::string> rule = Rows("SELECT RCR_ID FROM EventRecurrence");
    ASSERT_EQ(moved.size(), 1u);
    ASSERT_EQ(longer.size(), 1u);
    // Nothing follows the bar: an excluded date has no event to name, and this is what tells it
    // from an override.
    EXPECT_EQ(exceptions[0], "2460319|");
    EXPECT_EQ(exceptions[1], "2460326|" + moved[0].substr(0, moved[0].find('|')));
    EXPECT_EQ(exceptions[2], "2460333|" + longer[0].substr(0, longer[0].find('|')));
    // An override is an event of class O that points at the master's rule, the same rule id the
    // master row carries.
    EXPECT_EQ(moved[0].substr(moved[0].find('|')), "|O|" + rule[0]);
    EXPECT_EQ(Rows("SELECT EVN_ID, EVNRCR_ID FROM Event WHERE EvnTitle = 'Weekly'"),
              std::vector<std::string>{id + "|" + rule[0]});
}

// An occurrence event is linked to its master's rule: an override carrying
// a rule of its own used to delete the master's rule with all its
// exceptions. An update sent for the occurrence's id leaves them too (the
// folder does not answer for the occurrence: the update is refused).
TEST_P(GWEventImportTest, AnOccurrenceLeavesItsMastersRuleAlone) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string master = Import(cal, Master);
    ASSERT_FALSE(master.empty());
    const std::vector<std::string> moved = Rows("SELECT EVN_ID FROM Event WHERE EvnTitle = 'Moved'");
    ASSERT_EQ(moved.size(), 1u);
    // Takes the rule, its exceptions and the number of events linked to it in one query, so a
    // single comparison notices a deleted rule, a lost exception or an event that was unlinked.
    const auto series = [&] {
        return Rows("SELECT RCR_ID, ExpDate, ExpEvnID, (SELECT COUNT(*) FROM Event WHERE EVNRCR_ID = RCR_ID) FROM "
                    "EventRecurrence, EventException WHERE EXPRCR_ID = RCR_ID ORDER BY ExpDate");
    };
    const std::vector<std::string> before = series();
    ASSERT_EQ(before.size(), 3u);
    const struct {
        const char* Name;
        std::string Body;
    } cases[] = {
        {"without a rule", "BEGIN:VEVENT\r\nSUMMARY:Moved again\r\nDTSTART:20240116T150000Z\r\nEND:VEVENT\r\n"},
        {"with a rule", "BEGIN:VEVENT\r\nSUMMARY:Moved again\r\nDTSTART:20240116T150000Z\r\n"
                        "RRULE:FREQ=DAILY;COUNT=2\r\nEXDATE:20240117T150000Z\r\nEND:VEVENT\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The fourth argument names the stored event to update, here the occurrence of the 16th.
        // The returned id is not checked; what counts is that the series stays as it was.
        Import(cal, Calendar(c.Body), "", moved[0]);
        EXPECT_EQ(series(), before);
    }
    // An override that brings a rule of its own.
    Exec("DELETE FROM Event");
    Exec("DELETE FROM EventRecurrence");
    Exec("DELETE FROM EventException");
    // 13 is the length of "SUMMARY:Moved". The text is put back with an RRULE line behind it,
    // which lands in the first override and leaves the master as it was.
    const std::string text = std::string(Master).replace(std::string(Master).find("SUMMARY:Moved"), 13,
                                                         "SUMMARY:Moved\r\nRRULE:FREQ=DAILY;COUNT=2");
    ASSERT_FALSE(Import(cal, text).empty());
    // Still one rule, the master's: the one the override brought is not stored, and the three
    // events stay linked to that single row.
    EXPECT_EQ(Count("EventRecurrence"), 1);
    EXPECT_EQ(Count("EventException"), 3);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Event WHERE EVNRCR_ID IN (SELECT RCR_ID FROM EventRecurrence)"),
              std::vector<std::string>{"3"});
}

TEST_P(GWEventImportTest, ObjectsGiveTheirRowColumns) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string tasks = Open(*Jo, "g1", "Tasks", 2, "T");
    const std::string notes = Open(*Jo, "g1", "Notes", 2, "N");
    // The 64th byte falls inside the "\xC3\xA9".
    const std::string longLine = "Gr" + std::string(61, 'x') + "\xC3\xA9tail";
    // Entry points at one of the folder ids above, which must outlive the table. Times are minutes
    // of the day, so 17:00 is 1020 and 08:00 is 480, and -1 marks an all-day date. Flags given by
    // the caller replace the computed ones: the result is 16 alone, not 16 combined with others. A
    // relative reminder fills RmnMinutesBefore, an absolute one RmnTime in Unix seconds, each
    // leaving the other at 0. Role names are matched with their case: CHAIR gives G, while chair
    // gives an empty role.
    const struct {
        const char* Name;
        const std::string* Entry;
        std::string Text;
        std::string Options;
        const char* Query;
        std::vector<std::string> Rows;
    } cases[] = {
        {"an all-day event of one day ends the next day", &cal,
         Calendar("BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240601\r\nDTEND;VALUE=DATE:20240601\r\nEND:VEVENT\r\n"), "",
         "SELECT EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime FROM Event", {"2460463|-1|2460464|-1"}},
        {"a task stores its due time as start and its start as end", &tasks,
         Calendar("BEGIN:VTODO\r\nDTSTART:20240401T080000Z\r\nDUE:20240410T170000Z\r\nSTATUS:COMPLETED\r\n"
                  "END:VTODO\r\n"),
         "", "SELECT EvnClass, EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime, EvnComplete FROM Event",
         {"T|2460411|1020|2460402|480|100"}},
        {"organised by the user", &cal,
         Calendar("BEGIN:VEVENT\r\nORGANIZER:mailto:Jo@Example.com\r\nEND:VEVENT\r\n"), "",
         "SELECT EvnFlags FROM Event", {"1"}},
        {"organised by another, free", &cal,
         Calendar("BEGIN:VEVENT\r\nORGANIZER:mailto:al@example.com\r\n"
                  "X-MICROSOFT-CDO-BUSYSTATUS:FREE\r\nEND:VEVENT\r\n"),
         "", "SELECT EvnFlags FROM Event", {"6"}},
        {"flags of the caller win", &cal,
         Calendar("BEGIN:VEVENT\r\nORGANIZER:mailto:al@example.com\r\nEND:VEVENT\r\n"), ";PARAMS=EvnFlags=16&",
         "SELECT EvnFlags FROM Event", {"16"}},
        {"reminders relative and absolute", &cal,
         Calendar("BEGIN:VEVENT\r\nDTSTART:20240305T083000Z\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT15M\r\n"
                  "END:VALARM\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240305T070000Z\r\n"
                  "END:VALARM\r\nEND:VEVENT\r\n"),
         "", "SELECT RmnActionType, RmnMinutesBefore, RmnTime FROM EventReminder ORDER BY RmnTime",
         {"A|15|0", "P|0|1709622000"}},
        {"attendee roles by letter", &cal,
         Calendar("BEGIN:VEVENT\r\nATTENDEE;ROLE=CHAIR;PARTSTAT=DECLINED:mailto:A@x.test\r\n"
                  "ATTENDEE;ROLE=chair;RSVP=TRUE:mailto:b@x.test\r\nEND:VEVENT\r\n"),
         "", "SELECT CntEmail, CntRole, CntStatus, CntRSVP FROM EventContact ORDER BY CntEmail",
         {"a@x.test|G|D|0", "b@x.test||N|1"}},
        {"without tag edits neither the categories nor tags", &cal,
         Calendar("BEGIN:VEVENT\r\nCATEGORIES:Blue\r\nEND:VEVENT\r\n"), ";NOEDITTAGS",
         "SELECT EvnType, (SELECT COUNT(*) FROM TagLinks) FROM Event", {"|0"}},
        {"tags are linked", &cal, Calendar("BEGIN:VEVENT\r\nCATEGORIES:Blue\r\nEND:VEVENT\r\n"), "",
         "SELECT EvnType, (SELECT COUNT(*) FROM TagLinks) FROM Event", {"Blue|1"}},
        {"a note without summary takes its first line, cut whole", &notes,
         "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:" + longLine + "\\nsecond\r\nEND:VNOTE\r\n", "",
         "SELECT EvnClass, EvnTitle FROM Event", {"N|Gr" + std::string(61, 'x')}},
        {"plain text is a note", &notes, "just text", "text/plain", "SELECT EvnClass, EvnTitle FROM Event",
         {"N|just text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_FALSE(Import(*c.Entry, c.Text, c.Options).empty());
        EXPECT_EQ(Rows(c.Query), c.Rows);
        // The queries have no condition on an item, so rows left by one case would show up in the
        // next one's result.
        for (const char* t : {"Event", "EventReminder", "EventContact", "TagLinks", "Tags"}) Exec(std::string("DELETE FROM ") + t);
    }
}

// With ";VERIFY" an import that matches a stored event answers with that event's id. The first
// half repeats the same text; the second keeps the title and moves the event by a day, which is
// enough to make it a new event.
TEST_P(GWEventImportTest, ADuplicateUnderVerifyIsAnsweredNotWritten) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string text =
        Calendar("BEGIN:VEVENT\r\nSUMMARY:Same\r\nDTSTART:20240305T083000Z\r\nDTEND:20240305T093000Z\r\nEND:VEVENT\r\n");
    const std::string id = Import(cal, text);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Import(cal, text, ";VERIFY"), id);
    EXPECT_EQ(Count("Event"), 1);
    // Another time is no duplicate; with ";EXRESULT" the id comes in a table.
    const std::string other = Import(cal, Calendar("BEGIN:VEVENT\r\nSUMMARY:Same\r\nDTSTART:20240306T083000Z\r\n"
                                                   "DTEND:20240306T093000Z\r\nEND:VEVENT\r\n"),
                                     ";VERIFY;EXRESULT");
    EXPECT_EQ(Count("Event"), 2);
    // The table is a header row followed by the item's row, with "&" after every value. The last
    // five characters "&0&\r\n" are the end of the id column and an ItemModified of 0.
    EXPECT_EQ(other.rfind("EVN_ID&ItemModified&\r\n", 0), 0u) << other;
    EXPECT_EQ(other.substr(other.size() - 5), "&0&\r\n");
}

TEST_P(GWEventImportTest, TheEventsCalendarImportEntryRunsTheImport) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string id = AddEventCalendar(cal, Calendar("BEGIN:VEVENT\r\nSUMMARY:Via\r\nEND:VEVENT\r\n"), "", "");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Rows("SELECT EVN_ID, EvnTitle FROM Event"), std::vector<std::string>{id + "|Via"});
    // A reader may not import.
    const std::string reader = Open(*Al, "g1", "Calendar", 0, "E", false);
    EXPECT_EQ(AddEventCalendar(reader, Calendar("BEGIN:VEVENT\r\nSUMMARY:No\r\nEND:VEVENT\r\n"), "", ""), "");
    EXPECT_EQ(Count("Event"), 1);
}

// Compares two kinds of update on one event. Calendar text stands for the whole item, so the rule,
// the attendee and the reminder it no longer mentions disappear. ActiveSync text changes what it
// names: the title and the start (3 January is 2460313, 09:00 is minute 540), while Hall and the
// attendee from the step before remain.
TEST_P(GWEventImportTest, AnUpdateReplacesTheItemsSubRecords) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string id = Import(cal, Master);
    ASSERT_FALSE(id.empty());
    // Calendar text onto the stored event: no rule any more, other attendees.
    EXPECT_EQ(Import(cal,
                     Calendar("BEGIN:VEVENT\r\nSUMMARY:Once\r\nLOCATION:Hall\r\nDTSTART:20240102T090000Z\r\n"
                              "ATTENDEE:mailto:cy@example.com\r\nORGANIZER:mailto:al@example.com\r\nEND:VEVENT\r\n"),
                     "", id),
              id);
    EXPECT_EQ(Rows("SELECT EvnTitle, EVNRCR_ID, EvnFlags FROM Event WHERE EVN_ID = '" + id + "'"),
              std::vector<std::string>{"Once||0"});
    EXPECT_EQ(Rows("SELECT CntEmail FROM EventContact WHERE CNTEVN_ID = '" + id + "'"),
              std::vector<std::string>{"cy@example.com"});
    EXPECT_EQ(Rows("SELECT RMN_ID FROM EventReminder WHERE RMNEVN_ID = '" + id + "'"), std::vector<std::string>{});
    // ActiveSync XML is merged into the stored event: what it leaves out stays.
    EXPECT_EQ(Import(cal,
                     testing::EAS("<Cal:Subject>Renamed</Cal:Subject><Cal:Start>20240103T090000Z</Cal:Start>"
                                  "<Cal:End>20240103T100000Z</Cal:End>"),
                     "EAS", id),
              id);
    EXPECT_EQ(Rows("SELECT EvnTitle, EvnLocation, EvnStartDate, EvnStartTime FROM Event WHERE EVN_ID = '" + id + "'"),
              std::vector<std::string>{"Renamed|Hall|2460313|540"});
    EXPECT_EQ(Rows("SELECT CntEmail FROM EventContact WHERE CNTEVN_ID = '" + id + "'"),
              std::vector<std::string>{"cy@example.com"});
}

// An exception in the middle of an import used to leave the rows queued
// before it (an event without its attendees or overrides) to be committed
// as a success; the attachment files written for its new items stayed on
// the disk.
TEST_P(GWEventImportTest, AFailureInMidImportStoresNothingOfTheCall) {
    UseMailbox();
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string before = Import(cal, Calendar("BEGIN:VEVENT\r\nSUMMARY:Kept\r\nEND:VEVENT\r\n"));
    ASSERT_FALSE(before.empty());
    // A good object in front of the bad one: its event, attendee and attachment are handled before
    // the import fails, so there is something to take back.
    const std::string first =
        "BEGIN:VEVENT\r\nSUMMARY:First\r\nATTENDEE:mailto:a@x.test\r\n"
        "ATTACH;ENCODING=BASE64;VALUE=BINARY;X-ORACLE-FILENAME=kept.txt:aGVsbG8=\r\nEND:VEVENT\r\n";
    const struct {
        const char* Name;
        const char* Second;  // the object after the one with a good attachment; none: a file
    } cases[] = {
        {"an attachment name the store refuses",
         "BEGIN:VEVENT\r\nSUMMARY:Second\r\nATTACH;ENCODING=BASE64;VALUE=BINARY;X-ORACLE-FILENAME=..:eA==\r\n"
         "END:VEVENT\r\n"},
        {"a file body the store refuses", nullptr},
    };
    // Taken after the event Kept was stored, so equality later also shows that a failing import
    // does not harm earlier items.
    const std::vector<std::string> snapshot = Snapshot();
    const std::string files = Open(*Jo, "g1", "Files", 2, "F");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Reset for each case, otherwise the 4 of the first failure would satisfy the check of the
        // second.
        Jo->LastError = 0;
        if (c.Second) {
            EXPECT_EQ(Import(cal, Calendar(first + c.Second)), "");
        } else {
            EXPECT_EQ(Import(files, "<File><name>../up.txt</name><body>aGVsbG8=</body></File>", "sif"), "");
        }
        EXPECT_EQ(Jo->LastError, 4);
        EXPECT_EQ(Snapshot(), snapshot);
        // No file of the refused call's items is left.
        for (const std::string& f : MailboxFiles())
            EXPECT_EQ(f.find("kept.txt") == std::string::npos && f.find("up.txt") == std::string::npos, true) << f;
        // Removing the files has to be matched in the cached size too; a cache that still counted
        // kept.txt would differ from the disk.
        EXPECT_EQ(CachedMailboxSize(), MailboxSizeOnDisk());
    }
    // Relies on the refused attachment being the first entry of the table; the other entry has a
    // null Second.
    const std::string withAttachment = Calendar(first + cases[0].Second);
    // Nor does a failure in the caller's own open transaction take back
    // what the caller queued before the import.
    ASSERT_TRUE(BeginSessionTransaction(*Jo));
    // Queued ahead of the failing import in the same transaction. Ending the transaction must
    // still store it, which is why Own appears beside Kept below.
    const std::string own = AddEventInfo(cal, "EvnTitle=Own&", "", "", "");
    EXPECT_EQ(Import(cal, withAttachment), "");
    ASSERT_TRUE(EndSessionTransaction(*Jo, false));
    EXPECT_EQ(Rows("SELECT EvnTitle FROM Event ORDER BY EvnTitle"), (std::vector<std::string>{"Kept", "Own"}));
}

// A tag made by an import whose rows do not stand (its caller rolls back,
// its caller takes its part back, or a later object of the call fails)
// goes with them: no row is left, and the session does not keep it either,
// else a later import would link its event to a tag no row holds.
TEST_P(GWEventImportTest, ATagAnImportMadeGoesWithRowsThatDoNotStand) {
    enum TEnd { RollBack, TakeBack, ObjectFails };
    // Every case has a tag name of its own, because a case ends by storing its tag for good and
    // the next one must start with a name that does not exist yet.
    const struct {
        const char* Name;
        TEnd End;
        const char* Tag;
    } cases[] = {{"the caller rolls back", RollBack, "Fresh1"},
                 {"the caller takes its part back", TakeBack, "Fresh2"},
                 {"a later object fails", ObjectFails, "Fresh3"}};
    // A rolled-back session forgets its tags through the tags unit, as once started.
    InitGWTagsUnit();
    UseMailbox();
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    // A tag that exists before any import. Used next to the new one, it shows that undoing an
    // import drops what the import made and keeps older tags under their old id.
    Exec("INSERT INTO Tags (TAG_ID, TagName, TAGGRP_ID) VALUES ('t-old', 'Old', 'g1')");
    const auto event = [](const std::string& Categories) {
        return "BEGIN:VEVENT\r\nSUMMARY:Tagged\r\nCATEGORIES:" + Categories + "\r\nEND:VEVENT\r\n";
    };
    const std::string refused =
        "BEGIN:VEVENT\r\nSUMMARY:Refused\r\nATTACH;ENCODING=BASE64;VALUE=BINARY;X-ORACLE-FILENAME=..:eA==\r\n"
        "END:VEVENT\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string tag = c.Tag;
        ASSERT_TRUE(BeginSessionTransaction(*Jo));
        // Marks the place in the queue before the import, so that TakeBack can drop what was
        // queued from there on and nothing earlier.
        const size_t before = QueuedEntryCount(*Jo);
        if (c.End == ObjectFails)
            EXPECT_EQ(Import(cal, Calendar(event("Old," + tag) + refused)), "");
        else
            EXPECT_FALSE(Import(cal, Calendar(event("Old," + tag))).empty());
        // The table does not exist, so the statement fails and the whole transaction with it. This
        // is the one case in which ending the transaction reports false; in the other two it
        // succeeds although the import left nothing.
        if (c.End == RollBack) ExecSessionSQL(*Jo, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
        if (c.End == TakeBack) TakeBackQueued(*Jo, before);
        EXPECT_EQ(EndSessionTransaction(*Jo, false), c.End != RollBack);
        EXPECT_EQ(Rows("SELECT TagName FROM Tags WHERE TagName = " + QuoteSQLString(tag)),
                  std::vector<std::string>{});
        EXPECT_EQ(Rows("SELECT TAG_ID FROM Tags WHERE TagName = 'Old'"), std::vector<std::string>{"t-old"});
        // The next import of the same name makes the tag and links to it.
        const std::string id = Import(cal, Calendar(event(tag + ",Old")));
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(Rows("SELECT TagName FROM TagLinks, Tags WHERE TGLTAG_ID = TAG_ID AND TGLITM_ID = " +
                       QuoteSQLString(id) + " ORDER BY TagName"),
                  (std::vector<std::string>{tag, "Old"}));
        // Looks for links whose tag has no row, which is what a tag id remembered from the undone
        // import would produce.
        EXPECT_EQ(Rows("SELECT TGL_ID FROM TagLinks WHERE TGLTAG_ID NOT IN (SELECT TAG_ID FROM Tags)"),
                  std::vector<std::string>{});
    }
}

// Feeds cut, oversized and contradictory texts and asks for consistency, not for a given reading
// of them. An import may store something or refuse, but an empty id must mean that no event was
// added, and no exception may point at an event that is not there.
TEST_P(GWEventImportTest, BadInputStoresWholeObjectsOrNothing) {
    // A file's body is written into the test's own folder.
    UseMailbox();
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string notes = Open(*Jo, "g1", "Notes", 2, "N");
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20240116T090000Z\r\nSUMMARY:o" + std::to_string(i) +
                "\r\nEND:VEVENT\r\n";
    std::string masters;
    for (int i = 0; i < 3; ++i)
        masters += "BEGIN:VEVENT\r\nUID:u\r\nRRULE:FREQ=DAILY\r\nDTSTART:20240101T090000Z\r\nEND:VEVENT\r\n";
    const std::string huge(1 << 20, 'h');
    // Three masters and two overrides give 5 events because an override is stored once; attaching
    // both to every master would give 9. The 10000 overrides without a master give none. The
    // calendar cut at 400 bytes holds the complete first event and breaks off in the UID line of
    // the next.
    const struct {
        const char* Name;
        const std::string* Entry;
        std::string Text;
        std::string Options;
        int Events;  // stored by the call, -1: any number of whole ones
    } cases[] = {
        {"truncated calendar", &cal, std::string(Master).substr(0, 400), "", -1},
        {"overrides without a master", &cal, Calendar(many), "", 0},
        {"three masters of one UID share two overrides", &cal,
         Calendar(masters +
                  "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20240102T090000Z\r\nEND:VEVENT\r\n"
                  "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20240103T090000Z\r\nEND:VEVENT\r\n"),
         "", 5},
        {"an override nested in its master", &cal,
         Calendar("BEGIN:VEVENT\r\nUID:n\r\nRRULE:FREQ=DAILY\r\nBEGIN:VEVENT\r\nUID:n\r\n"
                  "RECURRENCE-ID:20240102T090000Z\r\nEND:VEVENT\r\nEND:VEVENT\r\n"),
         "", -1},
        {"huge counts", &cal,
         Calendar("BEGIN:VEVENT\r\nRRULE:FREQ=DAILY;COUNT=2147483647;INTERVAL=99999999999\r\n"
                  "PRIORITY:99999999999\r\nSEQUENCE:-99999999999\r\nEND:VEVENT\r\n"),
         "", -1},
        {"a megabyte summary", &cal, Calendar("BEGIN:VEVENT\r\nSUMMARY:" + huge + "\r\nEND:VEVENT\r\n"), "", -1},
        {"truncated ActiveSync XML", &cal,
         "<ApplicationData><Subject>x</Subject><StartTime>20240101T000000Z</Start", "EAS", -1},
        {"truncated SIF XML", &cal, "<appointment><Subject>x</Sub", "sif", -1},
        {"truncated note XML", &notes, "<note><Subject>x</Subject><Body>y", "sif", -1},
        {"truncated ActiveSync note", &notes, "<ApplicationData><Notes:Subject>x</Notes:Sub", "EAS", -1},
        {"truncated vNote", &notes, "BEGIN:VNOTE\r\nBODY:abc", "", -1},
        {"truncated file XML", &notes, "<File><name>a.txt</name><body>aGVsbG8=</bo", "sif", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Events of earlier cases are kept, so the number stored by a call is the difference
        // between two counts.
        const int before = Count("Event");
        const std::vector<std::string> rules = Rows("SELECT RCR_ID FROM EventRecurrence");
        const std::string id = Import(*c.Entry, c.Text, c.Options);
        const int stored = Count("Event") - before;
        if (c.Events >= 0) {
            EXPECT_EQ(stored, c.Events);
        }
        if (id.empty()) {
            EXPECT_EQ(stored, 0);
        }
        // Whatever was stored is whole: every exception names a stored
        // event of its rule.
        EXPECT_EQ(Rows("SELECT EXP_ID FROM EventException WHERE ExpEvnID <> '' AND ExpEvnID NOT IN "
                       "(SELECT EVN_ID FROM Event)"),
                  std::vector<std::string>{});
    }
}

// Each test runs once per database, so the SQL written in the tests has to be understood by both
// SQLite and MariaDB and give the same text from both.
INSTANTIATE_TEST_SUITE_P(Databases, GWEventImportTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
