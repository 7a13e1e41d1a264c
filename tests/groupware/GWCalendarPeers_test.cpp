// Stored events exported and read by other implementations: libical parses
// and writes our export again, and what it wrote is imported and exported
// once more; python-icalendar (run as a child) reads every export; the
// ActiveSync and SIF items of the calendar conversion tests are imported
// and exported in their own form.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <string>
#include <vector>

#include "../versit/CalendarXMLFixtures.h"
#include "GWCalendarFixture.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::Open;
using testing::TGWBackend;

// Sends calendar text through the fixture's Import and Export and checks what comes out, with a
// foreign reader placed between or after the two steps. Each test opens folder entries for Jo,
// imports through one of them and exports by the id that Import returned. Series is the richest
// input: a Tuesday series from 2 January 2024 with 9 January excluded, 16 January moved from 09:00
// to 14:00 and 23 January turned into a whole day. KeptLines cuts an export down to the properties
// that must agree.
const char* const Series =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:s1\r\nSUMMARY:Weekly\r\nDTSTART:20240102T090000Z\r\nDTEND:20240102T100000Z\r\n"
    "RRULE:FREQ=WEEKLY;UNTIL=20240331;BYDAY=TU\r\nEXDATE:20240109T090000Z\r\n"
    "ATTENDEE;CN=Al;ROLE=CHAIR;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:al@example.com\r\n"
    "ATTENDEE;ROLE=OPT-PARTICIPANT:mailto:bo@example.com\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:soon\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:s1\r\nRECURRENCE-ID:20240116T090000Z\r\nSUMMARY:Moved\r\n"
    "DTSTART:20240116T140000Z\r\nDTEND:20240116T150000Z\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:s1\r\nRECURRENCE-ID:20240123T090000Z\r\nSUMMARY:Longer\r\n"
    "DTSTART;VALUE=DATE:20240123\r\nDTEND;VALUE=DATE:20240124\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

class GWCalendarPeersTest : public testing::TGWCalendarFixture {
protected:
    // The lines of Text whose property is one of the kept ones, in order,
    // libical's folding undone.
    static std::vector<std::string> KeptLines(const std::string& Text) {
        // A line feed followed by a blank or tab is dropped together with that one character, so
        // "ATTENDEE;RO", line feed, blank, "LE=CHAIR" becomes "ATTENDEE;ROLE=CHAIR". Otherwise the
        // continuation would be lost below, as it starts with no kept name.
        std::string unfolded;
        for (size_t i = 0; i < Text.size(); ++i) {
            if (Text[i] == '\r') continue;
            if (Text[i] == '\n' && i + 1 < Text.size() && (Text[i + 1] == ' ' || Text[i + 1] == '\t')) {
                ++i;
                continue;
            }
            unfolded += Text[i];
        }
        std::vector<std::string> lines;
        size_t from = 0;
        while (from < unfolded.size()) {
            size_t end = unfolded.find('\n', from);
            // A last line without a line feed runs to the end of the text; from then becomes the
            // size plus one, which ends the loop.
            if (end == std::string::npos) end = unfolded.size();
            const std::string line = unfolded.substr(from, end - from);
            from = end + 1;
            // rfind from position 0 is a plain prefix test. No name here is the start of another,
            // so a line is added at most once. UID and SUMMARY are not kept, so differences in
            // them do not show.
            for (const char* name : {"DTSTART", "DTEND", "RRULE", "EXDATE", "RECURRENCE-ID", "BEGIN:VALARM",
                                     "TRIGGER", "ATTENDEE"})
                if (line.rfind(name, 0) == 0) lines.push_back(line);
        }
        return lines;
    }
};

// The equality is between our export before libical and our export after it, not with the text of
// Series. What the first import drops would be missing from both sides, which is why the kinds of
// line are also looked for by name.
TEST_P(GWCalendarPeersTest, LibicalsRewriteOfAnExportImportsAndExportsTheSame) {
    const std::string first = Open(*Jo, "g1", "First", 2);
    const std::string second = Open(*Jo, "g1", "Second", 2);
    const std::string ours = Export(first, Import(first, Series));
    ASSERT_FALSE(ours.empty());
    icalcomponent* parsed = icalparser_parse_string(ours.c_str());
    ASSERT_NE(parsed, nullptr) << ours;
    // The returned text belongs to libical, so it is copied here and not freed; the component
    // itself has to be freed by the caller.
    const std::string theirs = icalcomponent_as_ical_string(parsed);
    icalcomponent_free(parsed);
    const std::string again = Export(second, Import(second, theirs));
    ASSERT_FALSE(again.empty()) << theirs;
    const std::vector<std::string> kept = KeptLines(ours);
    EXPECT_EQ(KeptLines(again), kept) << theirs << "\n" << again;
    // Every kind of line is among them.
    for (const char* name : {"DTSTART", "DTEND", "RRULE", "EXDATE", "RECURRENCE-ID", "BEGIN:VALARM", "ATTENDEE"}) {
        bool found = false;
        for (const std::string& l : kept) found = found || l.rfind(name, 0) == 0;
        EXPECT_TRUE(found) << name << "\n" << ours;
    }
}

TEST_P(GWCalendarPeersTest, PythonIcalendarReadsEveryExport) {
    const std::string cal = Open(*Jo, "g1", "Calendar", 2);
    const std::string tasks = Open(*Jo, "g1", "Tasks", 2, "T");
    const std::string journal = Open(*Jo, "g1", "Journal", 2, "J");
    // Each item names the entry to import through. The pointers refer to the three strings above,
    // which must outlive the list.
    const std::vector<std::pair<const std::string*, std::string>> items = {
        {&cal, Series},
        {&cal, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:Day\r\nDTSTART;VALUE=DATE:20240601\r\n"
               "END:VEVENT\r\nEND:VCALENDAR\r\n"},
        {&tasks, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nSUMMARY:T\r\nDUE:20240410T170000Z\r\n"
                 "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240410T070000Z\r\nEND:VALARM\r\n"
                 "END:VTODO\r\nEND:VCALENDAR\r\n"},
        {&journal, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VJOURNAL\r\nSUMMARY:J\r\nDTSTART:20240402T100000Z\r\n"
                   "END:VJOURNAL\r\nEND:VCALENDAR\r\n"},
    };
    // One child serves all the items, so both sides keep to the same framing: lines, then a lone
    // dot. The answer has to be read up to its dot before the next item is sent, or its rest would
    // be taken for the next answer.
    testing::TChildProcess python;
    ASSERT_TRUE(python.Start("/usr/bin/python3", {CORVANE_VERSIT_TEST_DATA "/calendar_peer.py"}));
    for (const auto& [entry, text] : items) {
        const std::string id = Import(*entry, text);
        ASSERT_FALSE(id.empty()) << text;
        const std::string ours = Export(*entry, id);
        size_t from = 0;
        while (from < ours.size()) {
            size_t end = ours.find("\r\n", from);
            if (end == std::string::npos) end = ours.size();
            ASSERT_TRUE(python.WriteLine(ours.substr(from, end - from)));
            from = end + 2;
        }
        ASSERT_TRUE(python.WriteLine("."));
        std::vector<std::string> uids;
        for (std::string line = python.ReadLine(); line != "."; line = python.ReadLine()) {
            // An empty line is taken to mean that the child has ended. Without this check the loop
            // would go on waiting for a dot that never comes.
            ASSERT_FALSE(line.empty()) << "python-icalendar stopped on\n" << ours;
            if (line.rfind("UID=", 0) == 0) uids.push_back(line.substr(4));
        }
        EXPECT_FALSE(uids.empty()) << ours;
        // The exported UID must be the id Import returned. For Series this holds for the master
        // and its two overrides alike, since each UID reported is compared.
        for (const std::string& u : uids) EXPECT_EQ(u, id) << ours;
    }
}

TEST_P(GWCalendarPeersTest, ActiveSyncAndSIFItemsImportAndExportInTheirForm) {
    UseMailbox();
    for (const testing::TFixture& f : testing::Fixtures()) {
        SCOPED_TRACE(f.Name);
        const std::string format = std::string(f.IsEAS ? "EAS" : "sif") + "=" + std::to_string(f.Options);
        const std::string entry = Open(*Jo, "g1", f.Name, 2);
        const std::string id = Import(entry, f.XML, format);
        ASSERT_FALSE(id.empty());
        // Exported through an entry of the class the item was stored as.
        const std::vector<std::string> cls = Rows("SELECT EvnClass FROM Event WHERE EVN_ID = '" + id + "'");
        // cls[0] is read next, so anything but exactly one row has to end the test here.
        ASSERT_EQ(cls.size(), 1u);
        const std::string typed = Open(*Jo, "g1", f.Name, 2, cls[0]);
        const std::string xml = Export(typed, id, format);
        EXPECT_FALSE(xml.empty());
        // Takes the raw text between the first "Subject>" and the next "<", whatever prefix the
        // tag has. In "<Subject>Lunch</Subject>" the match is at 1 and the next "<" at 14, so 14 -
        // 1 - 8 = 5 characters are taken from position 9. Without a subject, or with an empty one,
        // the check below is skipped.
        const std::string subject = f.XML.find("Subject>") == std::string::npos
                                        ? std::string()
                                        : f.XML.substr(f.XML.find("Subject>") + 8,
                                                       f.XML.find('<', f.XML.find("Subject>")) - f.XML.find("Subject>") - 8);
        if (!subject.empty()) {
            EXPECT_NE(xml.find(subject), std::string::npos) << subject << "\n" << xml;
        }
        // An item's attachments come back with it.
        if (f.XML.find("<Attachments>") != std::string::npos) {
            EXPECT_NE(xml.find("a.bin"), std::string::npos) << xml;
        }
        // The export is imported again (a task carried as an event comes
        // back an event: the client's mark is not part of the item).
        const std::string again = Import(entry, xml, format);
        ASSERT_FALSE(again.empty()) << xml;
        const std::vector<std::string> againClass =
            Rows("SELECT EvnClass FROM Event WHERE EVN_ID = '" + again + "'");
        ASSERT_EQ(againClass.size(), 1u);
        // The class is looked up anew because it may differ from cls[0], and the entry for this
        // export has to fit the second item.
        EXPECT_FALSE(Export(Open(*Jo, "g1", f.Name, 2, againClass[0]), again, format).empty());
        // The first item must also export with no options, which gives the iCalendar form,
        // although it came in as XML.
        EXPECT_FALSE(Export(typed, id).empty());
    }
}

// Runs each test once per backend; SetUp gets the value through GetParam. The leading colons
// matter: inside corvane, plain testing means corvane::testing and not googletest.
INSTANTIATE_TEST_SUITE_P(Databases, GWCalendarPeersTest, ::testing::Values(TGWBackend::SQLite, TGWBackend::MariaDB),
                         testing::GWBackendName);

} // namespace
} // namespace corvane
