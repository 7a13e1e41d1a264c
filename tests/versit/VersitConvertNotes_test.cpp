/*
 * Runs notes through the converters between XML and vNote text, in both directions, and compares
 * fields or exact output. Most cases build a TvNote, write it as XML, then read that XML back, so
 * a mismatch can come from either side. The option bits and the boolean argument choose which XML
 * form is written or expected. Passing an existing note to the reader changes the result: some
 * rules treat it as an update and not as a new note. The last tests cover root format detection
 * and plain text input.
 */
#include "versit/VersitConvertNotes.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/Base64.h"
#include "lib/XMLUnit.h"
#include "platform/DateTime.h"
#include "support/TestZone.h"
#include "versit/VersitConvertUnit.h"

namespace corvane {
namespace {

// The returned document is a holder whose Children[0] is the root element. References into the
// tree die with it, so a test that keeps a Root reference must also keep the document in a local.
std::unique_ptr<TXMLObject> Parse(const std::string& Text) {
    auto Doc = std::make_unique<TXMLObject>();
    Doc->ParseXML(Text);
    return Doc;
}

std::unique_ptr<TvNote> ReadNote(const std::string& Text) {
    auto Note = std::make_unique<TvNote>();
    Note->SetVersit(Text);
    return Note;
}

// The clock of the event form, put back after each test.
class NotesXML : public ::testing::Test {
protected:
    // Static, so that its address can be passed as a plain function pointer.
    static TDateTime FixedToday() { return EncodeDate(2024, 3, 10); }
    void SetUp() override { SetVersitTodayForTesting(&FixedToday); }
    void TearDown() override { SetVersitTodayForTesting(nullptr); }
    // As a member it is in place before SetUp and outlasts TearDown. With UTC, midnight of the
    // fixed day prints as T000000Z.
    testing::TTestZone Zone{testing::UTCZone};
};

TEST_F(NotesXML, EventFormKeepsTheLocationBothWaysAndTakesTodayFromTheClock) {
    TvNote Note;
    std::string Ignored;
    // The location goes straight into Note, the held note; the text result is not needed here.
    NotesXMLToVNote("<ApplicationData><Location>~Kitchen</Location></ApplicationData>", true, EASOptionNoteAsEvent,
                    Ignored, &Note);
    Note.Summary = "Shopping";
    Note.Body = "milk";
    // Longer than the event form allows: 70 characters go in and 64 come out.
    Note.UID = std::string(70, 'u');
    std::string XML;
    VNoteToNotesXML(Note, true, EASOptionNoteAsEvent, XML);
    auto Doc = Parse(XML);
    const TXMLObject& Root = *Doc->Children[0];
    EXPECT_EQ(Root.ChildValue("Location"), "~Kitchen");
    EXPECT_EQ(Root.ChildValue("Start"), "20240310T000000Z");
    // The event lasts one day, from 10 March to 11 March.
    EXPECT_EQ(Root.ChildValue("End"), "20240311T000000Z");
    EXPECT_EQ(Root.ChildValue("UID").size(), 64u);
    EXPECT_NE(Root.Child("Cal:Subject"), nullptr);
    std::string Text;
    // No held note is passed this time, so the note counts as new and "~Kitchen" loses its tilde.
    NotesXMLToVNote(XML, true, EASOptionNoteAsEvent, Text);
    auto Back = ReadNote(Text);
    // Must be an ASSERT, because the next line uses the result as an index and a negative one
    // means not found.
    ASSERT_GE(Back->FindX("X-EVENT-LOCATION"), 0) << Text;
    EXPECT_EQ(Back->X[Back->FindX("X-EVENT-LOCATION")].Value, "Kitchen");
    EXPECT_EQ(Back->Summary, "Shopping");
    EXPECT_EQ(Back->Body, "milk");

    // The option moves the start by one year, from 2024 to 2025, with day and month unchanged.
    VNoteToNotesXML(Note, true, EASOptionNoteAsEvent | EASOptionNoteYearAhead, XML);
    EXPECT_EQ(Parse(XML)->Children[0]->ChildValue("Start"), "20250310T000000Z");
}

TEST_F(NotesXML, TaskFormDropsTheTildeOfANewNoteOnly) {
    const std::string XML = "<ApplicationData><Tasks:Subject>~Todo</Tasks:Subject></ApplicationData>";
    std::string Text;
    NotesXMLToVNote(XML, true, EASOptionNoteAsTask, Text);
    EXPECT_EQ(ReadNote(Text)->Summary, "Todo");
    TvNote Held;
    // The same XML with a held note is an update, so the tilde stays in the summary.
    NotesXMLToVNote(XML, true, EASOptionNoteAsTask, Text, &Held);
    EXPECT_EQ(Held.Summary, "~Todo");
    VNoteToNotesXML(Held, true, EASOptionNoteAsTask, Text);
    EXPECT_NE(Text.find("<Tasks:Importance>1</Tasks:Importance>"), std::string::npos) << Text;
}

TEST_F(NotesXML, NotesSIFAndExtendedForms) {
    TvNote Note;
    Note.Summary = "S";
    Note.Body = "B";
    Note.Categories = "x, y";
    Note.Class_ = vcConfidential;
    std::string XML;
    VNoteToNotesXML(Note, true, 0, XML);
    auto Doc = Parse(XML);
    const TXMLObject& Root = *Doc->Children[0];
    EXPECT_EQ(Root.ChildValue("Notes:MessageClass"), "IPM.StickyNote");
    // The class is confidential, yet this form leaves it out; the extended and the
    // non-ApplicationData forms below carry it.
    EXPECT_EQ(Root.Child("Notes:Sensitivity"), nullptr);
    EXPECT_EQ(Root.ChildValue("Notes:Subject"), "S");

    VNoteToNotesXML(Note, true, EASOptionExtended, XML);
    // Comparing the whole string pins element order, indentation and CRLF line ends. "x, y" is
    // split into two trimmed categories, and confidential is written as 3.
    EXPECT_EQ(XML,
              "<ApplicationData>\r\n  <Body>B</Body>\r\n  <Categories>\r\n    <Category>x</Category>\r\n"
              "    <Category>y</Category>\r\n  </Categories>\r\n  <Sensitivity>3</Sensitivity>\r\n"
              "  <Subject>S</Subject>\r\n</ApplicationData>\r\n");

    VNoteToNotesXML(Note, false, 0, XML);
    std::string Text;
    NotesXMLToVNote(XML, false, 0, Text);
    auto Back = ReadNote(Text);
    EXPECT_EQ(Back->Summary, "S");
    EXPECT_EQ(Back->Body, "B");
    EXPECT_EQ(Back->Categories, "x,y");  // as the vNote writer lists them
    EXPECT_EQ(Back->Class_, vcConfidential);

    // The class is read as given, not by the update rule; with the extended
    // option a held note keeps its subject.
    TvNote Held;
    Held.Summary = "Kept";
    Held.Class_ = vcConfidential;
    // Sensitivity 2 replaces the held confidential class with private, while the subject "New" is
    // ignored.
    NotesXMLToVNote("<note><Subject>New</Subject><Sensitivity>2</Sensitivity></note>", false, EASOptionExtended,
                    Text, &Held);
    EXPECT_EQ(Held.Class_, vcPrivate);
    EXPECT_EQ(Held.Summary, "Kept");
    // Input that does not parse yields empty text, even with a held note supplied.
    NotesXMLToVNote("no xml", false, 0, Text, &Held);
    EXPECT_EQ(Text, "");
}

TEST_F(NotesXML, FileItemsBothWays) {
    TvNote Note;
    Note.Summary = "report.pdf";
    // The explicit length is needed because the data holds a zero byte: without it the string
    // would end after the 4 characters of "%PDF".
    Note.Body = std::string("%PDF\x00\xFF", 6);
    Note.Temp = "application/pdf";
    Note.URL = "http://dav.example/report.pdf";
    // The half day adds noon, so the time part must survive the round trip too.
    Note.Modified = EncodeDate(2024, 1, 2) + 0.5;
    std::string XML;
    VersitToFileNoteXML(Note, 0, XML);
    auto Back = FileNoteXMLToVersit(XML);
    EXPECT_EQ(Back->Body, Note.Body);
    EXPECT_EQ(Back->Summary, "report.pdf");
    EXPECT_EQ(Back->Temp, "application/pdf");
    EXPECT_DOUBLE_EQ(Back->Modified, Note.Modified);
    EXPECT_NE(XML.find("<size>6</size>"), std::string::npos);
    // Created was never set, and the element is written empty instead of being omitted.
    EXPECT_NE(XML.find("<created/>"), std::string::npos);

    // With this option the body carries the note's URL, marked by enc, in place of the content.
    VersitToFileNoteXML(Note, EASOptionWebFolderFile, XML);
    EXPECT_NE(XML.find("<body enc=\"webdav\">http://dav.example/report.pdf</body>"), std::string::npos) << XML;
    EXPECT_EQ(FileNoteXMLToVersit("<File><body>plain text</body></File>")->Body, "plain text");
    EXPECT_EQ(FileNoteXMLToVersit("")->Body, "");
}

TEST(DetectXMLRootFormat, TagsPrefixesAndCDATA) {
    struct Case {
        std::string Text;
        // False asks for the name of the root tag, true for the namespace prefix used by its
        // children. AirSyncBase: is reported only when no other prefix turns up, and an xmlns
        // attribute on a child counts as its prefix.
        bool NamespaceMode;
        std::string Expected;
    };
    const Case Cases[] = {
        {"<ApplicationData><Contacts:FileAs/></ApplicationData>", false, "ApplicationData"},
        {"<?xml version=\"1.0\"?><contact/>", false, "contact"},
        {"<![CDATA[<note><Subject/></note>]]>", false, "note"},
        {"<ApplicationData><AirSyncBase:Body/><Notes:Subject/></ApplicationData>", true, "Notes:"},
        {"<ApplicationData><AirSyncBase:Body/></ApplicationData>", true, "AirSyncBase:"},
        {"<ApplicationData><Subject xmlns=\"Cal:\"/></ApplicationData>", true, "Cal:"},
        {"<ApplicationData/>", true, ""},
        // A CDATA section inside a note's body is content, written before
        // the subject as our own notes are.
        {"<ApplicationData><AirSyncBase:Body><AirSyncBase:Data><![CDATA[1 < 2 & <b>]]></AirSyncBase:Data>"
         "</AirSyncBase:Body><Notes:Subject>s</Notes:Subject></ApplicationData>",
         true, "Notes:"},
        {"<note><Body><![CDATA[<x><y>]]></Body><Subject>s</Subject></note>", false, "note"},
        {" <a/>", false, ""},
        {"", false, ""},
        {"<", false, ""},
    };
    for (const auto& C : Cases) {
        // The text is passed by reference and may be rewritten, hence the copy. Starting from
        // "old" proves that a failed detection clears the result.
        std::string Text = C.Text, Result = "old";
        DetectXMLRootFormat(Text, Result, C.NamespaceMode);
        EXPECT_EQ(Result, C.Expected) << C.Text;
    }
    std::string Wrapped = "<![CDATA[<note/>]]>";
    std::string Result;
    DetectXMLRootFormat(Wrapped, Result, false);
    // Only the opening marker is removed; the closing "]]>" stays at the end.
    EXPECT_EQ(Wrapped, "<note/>]]>");
    // Only the section around the whole text is unwrapped.
    std::string Inner = "<note><Body><![CDATA[a]]></Body></note>";
    DetectXMLRootFormat(Inner, Result, false);
    EXPECT_EQ(Inner, "<note><Body><![CDATA[a]]></Body></note>");
}

TEST(NoteText, PlainTextBecomesTheBody) {
    std::string Text;
    // The line break and the semicolon are the characters at risk in vNote text, so both must come
    // back unchanged.
    NoteTextToVNote("line 1\r\nline; 2", Text);
    EXPECT_EQ(ReadNote(Text)->Body, "line 1\r\nline; 2");
    EXPECT_NE(Text.find("BEGIN:VNOTE"), std::string::npos);
}

}  // namespace
}  // namespace corvane
