/*
 * Feeds notes and attachments through SetVersit and GetVersit(true) and checks both ends: the
 * fields and X list after reading, and the exact lines after writing. Several tests read the
 * written text back in, so that a line lost, doubled or altered by one direction shows up after
 * the other. Exact comparisons also fix the order in which properties and parameters are written.
 * Times are held as local time, so the test that compares them sets the machine's zone first.
 */
#include "versit/VersitUnit.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestZone.h"

namespace corvane {
namespace {

using namespace std::string_literals;

// The search resumes one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
int CountOf(const std::string& Text, const std::string& Part) {
    int N = 0;
    for (size_t P = Text.find(Part); P != std::string::npos; P = Text.find(Part, P + 1)) ++N;
    return N;
}

// Body has to end each of its lines with CRLF itself; without the last one, END:VNOTE would run
// into the final property.
std::string Note(const std::string& Body, const std::string& Version = "1.1") {
    return "BEGIN:VNOTE\r\nVERSION:" + Version + "\r\n" + Body + "END:VNOTE\r\n";
}

// ---- Extension properties ----

TEST(VersitExtensions, PropertiesAndTheirParametersSurviveAWrite) {
    TvNote N;
    // Each line meets a different fate: X-FOO goes to the X list, X-MARK stays tied to SUMMARY,
    // and X-CORVANE-MEETING is neither listed nor written again.
    N.SetVersit(Note("X-FOO;X-BAR=1:v\r\nSUMMARY;X-MARK=a:s\r\nX-CORVANE-MEETING:m1\r\n"));
    ASSERT_EQ(N.X.size(), 1u);
    EXPECT_EQ(N.X[0].Name, "X-FOO");
    EXPECT_EQ(N.FindX("X-FOO"), 0);
    // Names are compared with their case, and -1 means not found.
    EXPECT_EQ(N.FindX("x-foo"), -1);
    EXPECT_EQ(N.FindX("X-CORVANE-MEETING"), -1);
    const std::string Out = N.GetVersit(true);
    EXPECT_NE(Out.find("X-FOO;X-BAR=1:v\r\n"), std::string::npos) << Out;
    EXPECT_NE(Out.find("SUMMARY;X-MARK=a:s\r\n"), std::string::npos) << Out;
    EXPECT_EQ(Out.find("X-CORVANE-MEETING"), std::string::npos) << Out;

    // A parameter returns only to a line whose value is unchanged.
    N.Summary = "changed";
    const std::string Changed = N.GetVersit(true);
    EXPECT_NE(Changed.find("SUMMARY:changed\r\n"), std::string::npos) << Changed;
    EXPECT_EQ(Changed.find("X-MARK"), std::string::npos) << Changed;

    EXPECT_TRUE(N.DeleteX("X-FOO"));
    // The result tells whether an entry was there to delete, so the second call returns false.
    EXPECT_FALSE(N.DeleteX("X-FOO"));
    EXPECT_EQ(N.GetVersit(true).find("X-FOO"), std::string::npos);
}

TEST(VersitExtensions, ModelledNamesAreNotCopiedAndEachReadReplacesTheLists) {
    TvNote N;
    std::string Text = Note("X-ALT-DESC;FMTTYPE=text/html:<b>x</b>\r\nX-ONE:1\r\n");
    // Every output is the next input of the same note. If X-ALT-DESC were also kept as an
    // extension, or the lists were added to instead of replaced, the counts below would exceed 1.
    for (int Cycle = 0; Cycle < 3; ++Cycle) {
        N.SetVersit(Text);
        Text = N.GetVersit(true);
    }
    EXPECT_EQ(CountOf(Text, "X-ALT-DESC"), 1) << Text;
    EXPECT_EQ(CountOf(Text, "X-ONE"), 1) << Text;
    EXPECT_EQ(N.AltDesc, "<b>x</b>");

    N.SetVersit(Note("X-TWO:2\r\n"));
    EXPECT_EQ(N.FindX("X-ONE"), -1);
    // Index 0 shows that the list was emptied first; had X-ONE stayed, X-TWO would stand at 1.
    EXPECT_EQ(N.FindX("X-TWO"), 0);
}

TEST(VersitExtensions, ValuesKeepTheirKind) {
    TvNote N;
    N.SetVersit(Note(
        "X-BLOB;ENCODING=b:AAEC/w==\r\n"
        "X-LINK;VALUE=URI:http://h/a,b;c\r\n"
        "X-TEXT;VALUE=URI:one\\ntwo\r\n"
        "X-LATIN;CHARSET=ISO-8859-1:caf\xE9\r\n"));
    const std::string Out = N.GetVersit(true);
    // Binary stays binary, not text with its control bytes blanked.
    EXPECT_NE(Out.find("X-BLOB;ENCODING=B;VALUE=BINARY:AAEC/w==\r\n"), std::string::npos) << Out;
    // The comma and semicolon of a URI are left bare, where a text value gets a backslash before
    // its comma.
    EXPECT_NE(Out.find("X-LINK;VALUE=URI:http://h/a,b;c\r\n"), std::string::npos) << Out;
    // A line break cannot be written raw.
    EXPECT_NE(Out.find("X-TEXT;VALUE=URI:one\\ntwo\r\n"), std::string::npos) << Out;
    // The value is UTF-8 now and says nothing else.
    EXPECT_NE(Out.find("X-LATIN:caf\xC3\xA9\r\n"), std::string::npos) << Out;

    TvNote Again;
    Again.SetVersit(Out);
    // FindX may return -1, which must not be used as an index into X.
    ASSERT_GE(Again.FindX("X-BLOB"), 0);
    // The s suffix keeps all four bytes; as a plain C string the expected value would end at its
    // leading NUL and be empty.
    EXPECT_EQ(Again.X[Again.FindX("X-BLOB")].Value, "\x00\x01\x02\xFF"s);
    // An escaped \n is held as CRLF in memory and becomes \n again when written.
    EXPECT_EQ(Again.X[Again.FindX("X-TEXT")].Value, "one\r\ntwo");
    EXPECT_EQ(Again.X[Again.FindX("X-LATIN")].Value, "caf\xC3\xA9");
}

TEST(VersitExtensions, EachLineKeepsItsOwnParameters) {
    TvNote N;
    // The two X-A lines share name and value, and only the first has a parameter. Matching on name
    // and value alone could give X-ONE to both or to the wrong one.
    std::string Text = Note(
        "X-A;X-ONE=1:same\r\n"
        "X-A:same\r\n"
        "ITEM1.X-LABEL;X-P=2:grouped\r\n"
        "X-G.SUMMARY:not an extension\r\n");
    for (int Cycle = 0; Cycle < 2; ++Cycle) {
        N.SetVersit(Text);
        Text = N.GetVersit(true);
        EXPECT_NE(Text.find("X-A;X-ONE=1:same\r\nX-A:same\r\n"), std::string::npos) << Text;
        EXPECT_EQ(CountOf(Text, "ITEM1.X-LABEL;X-P=2:grouped\r\n"), 1) << Text;
        // A property of a group named X-G is the summary, not a kept line.
        EXPECT_EQ(N.Summary, "not an extension");
        // The group prefix of a modelled property is dropped on writing, while ITEM1 stays on its
        // kept line.
        EXPECT_EQ(Text.find("X-G."), std::string::npos) << Text;
    }
}

// Many lines of one name and value, each with a parameter of its own (the
// same attachment added again and again): each keeps its own, in order, and
// telling them apart stays linear in their number.
TEST(VersitExtensions, ThousandsOfEqualLinesKeepTheirOwnParameters) {
    constexpr int Count = 20000;
    std::string Body;
    for (int i = 0; i < Count; ++i) Body += "ATTACH;X-N=" + std::to_string(i) + ":same\r\n";
    TvNote N;
    N.SetVersit(Note(Body));
    const std::string Out = N.GetVersit(true);
    size_t At = 0;
    for (int i = 0; i < Count; ++i) {
        At = Out.find("ATTACH;X-N=" + std::to_string(i) + ":same\r\n", At);
        ASSERT_NE(At, std::string::npos) << "line " << i;
    }
}

// ---- vNote ----

TEST(VersitNote, ReadsAndWritesItsFields) {
    // Central European time is one hour ahead of UTC in January, so 09:30Z is held as 10:30. The
    // zone must outlive GetVersit, which converts back.
    testing::TTestZone Zone(testing::CentralEurope);
    TvNote N;
    EXPECT_TRUE(N.SetVersit(Note(
        "SUMMARY:Shopping\r\n"
        "DESCRIPTION:milk\\, bread\\nbutter\r\n"
        "X-ALT-DESC;FMTTYPE=TEXT/HTML:<p>milk</p>\r\n"
        "BODY:body\r\n"
        "CATEGORIES:a,b\r\n"
        "UID:u1\r\n"
        "CLASS:private\r\n"
        "CREATED:20240115T093000Z\r\n"
        "LAST-MODIFIED:20240116T093000Z\r\n"
        "ATTACH;FMTTYPE=text/plain;X-ORACLE-FILENAME=a.txt;ENCODING=B;VALUE=BINARY:aGk=\r\n")));
    EXPECT_EQ(N.Summary, "Shopping");
    EXPECT_EQ(N.Description, "milk, bread\r\nbutter");
    EXPECT_EQ(N.AltDesc, "<p>milk</p>");
    EXPECT_EQ(N.Body, "body");
    EXPECT_EQ(N.Categories, "a,b");
    EXPECT_EQ(N.UID, "u1");
    EXPECT_EQ(N.Class_, vcPrivate);
    EXPECT_EQ(N.Created, EncodeDate(2024, 1, 15) + EncodeTime(10, 30, 0, 0));
    EXPECT_EQ(N.DTStamp, 0);
    ASSERT_EQ(N.Attachments.size(), 1u);
    EXPECT_EQ(N.Attachments[0].ValueType, vtBinary);
    // aGk= is the Base64 form of the two bytes "hi".
    EXPECT_EQ(N.Attachments[0].Value, "hi");
    EXPECT_EQ(N.Attachments[0].Name, "a.txt");
    EXPECT_EQ(N.Attachments[0].Type_, "text/plain");

    const std::string Out = N.GetVersit(true);
    // The output is normalised, not copied: private becomes PRIVATE, TEXT/HTML becomes text/html,
    // and the attachment's parameters change order. DTSTAMP was missing from the input and is held
    // as 0, yet it is written with the value of CREATED.
    EXPECT_EQ(Out,
              "BEGIN:VNOTE\r\nVERSION:1.1\r\n"
              "SUMMARY:Shopping\r\n"
              "DESCRIPTION:milk\\, bread\\nbutter\r\n"
              "X-ALT-DESC;FMTTYPE=text/html:<p>milk</p>\r\n"
              "BODY:body\r\n"
              "CATEGORIES:a,b\r\n"
              "UID:u1\r\n"
              "CLASS:PRIVATE\r\n"
              "CREATED:20240115T093000Z\r\n"
              "LAST-MODIFIED:20240116T093000Z\r\n"
              "DTSTAMP:20240115T093000Z\r\n"
              "ATTACH;X-ORACLE-FILENAME=a.txt;FMTTYPE=text/plain;ENCODING=B;VALUE=BINARY:aGk=\r\n"
              "END:VNOTE\r\n");

    // A second text replaces every field; only an HTML X-ALT-DESC counts.
    N.SetVersit(Note("X-ALT-DESC;FMTTYPE=text/plain:plain\r\n"));
    EXPECT_EQ(N.AltDesc, "");
    EXPECT_EQ(N.Summary, "");
    // A text without CLASS resets the field to public and does not keep the earlier private.
    EXPECT_EQ(N.Class_, vcPublic);
    EXPECT_TRUE(N.Attachments.empty());
}

TEST(VersitNote, NewNoteInEachFormat) {
    TvNote N;
    N.Summary = "s";
    // Empty texts and unset dates give no line, but CLASS is written even when nobody set it.
    EXPECT_EQ(N.GetVersit(true), "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:s\r\nCLASS:PUBLIC\r\nEND:VNOTE\r\n");
    TvNote Old;
    Old.Data.Format = vf7bit;
    Old.Summary = "caf\xC3\xA9";
    // The 7-bit format selects VERSION:1.0 and quoted-printable: the two UTF-8 bytes of the
    // accented letter become =C3=A9, with the charset named beside them.
    EXPECT_EQ(Old.GetVersit(true),
              "BEGIN:VNOTE\r\nVERSION:1.0\r\nSUMMARY;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:caf=C3=A9\r\n"
              "CLASS:PUBLIC\r\nEND:VNOTE\r\n");
    TvNote Back;
    Back.SetVersit(Old.GetVersit(true));
    EXPECT_EQ(Back.Data.Format, vf7bit);
    EXPECT_EQ(Back.Summary, "caf\xC3\xA9");

    // A text that named an old version before the current one was read in
    // the 7-bit rules; written, it says 1.1 and uses the 8-bit rules.
    TvNote Mixed;
    Mixed.SetVersit("BEGIN:VNOTE\r\nVERSION:1.0\r\nVERSION:1.1\r\nSUMMARY:a,b\r\nEND:VNOTE\r\n");
    EXPECT_EQ(Mixed.Data.Format, vf7bit);
    const std::string Out = Mixed.GetVersit(true);
    EXPECT_NE(Out.find("VERSION:1.1\r\nSUMMARY:a\\,b\r\n"), std::string::npos) << Out;
}

// ---- Attachments ----

TEST(VersitAttachments, BothKindsReadBack) {
    // The binary value holds CR, LF, NUL and 0xFF, which any handling as text would damage. The
    // first URL holds a comma and a semicolon, which must neither be escaped nor split the value.
    const TvAttachment Cases[] = {
        {vtBinary, "pic.png", "\x89PNG\r\n\x1A\n\x00\xFF"s, "image/png"},
        {vtURL, "", "http://h/a,b;c", ""},
        {vtURL, "doc.pdf", "cid:part1", "application/pdf"},
    };
    for (const auto& A : Cases) {
        TVersitParser P;
        P.Data.ObjectType = "VEVENT";
        AddVersitAttachment(P, A);
        const std::string Text = P.GetVersit(true);
        TVersitParser Q;
        Q.SetVersit(Text);
        // Exactly one item must come back before Items[0] may be read.
        ASSERT_EQ(Q.Data.Items.size(), 1u) << Text;
        TvAttachment B;
        ParseVersitAttachment(Q.Data.Items[0], B);
        EXPECT_EQ(B.ValueType, A.ValueType) << Text;
        EXPECT_EQ(B.Name, A.Name) << Text;
        EXPECT_EQ(B.Value, A.Value) << Text;
        EXPECT_EQ(B.Type_, A.Type_) << Text;
        if (A.ValueType == vtBinary) {
            EXPECT_NE(Text.find("ENCODING=B;VALUE=BINARY:"), std::string::npos) << Text;
        }
    }
    TVersitParser P;
    AddVersitAttachment(P, TvAttachment{vtURL, "x", "", "y"});
    // An attachment with an empty value adds no item, even though it has a name and a type.
    EXPECT_TRUE(P.Data.Items.empty());
}

}  // namespace
}  // namespace corvane
