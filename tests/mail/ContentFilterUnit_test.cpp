// Header edit lines on a message file: set, add, remove (also by pattern),
// rewrite by a regular expression, encoded values, lines that do nothing;
// the file the edits began with kept (or, in place, replaced) and no copy
// left behind. Filter files: each element and its default as a table of
// small files, the system file before a named one, files that hold no
// filters or no XML, and a file of 100,000 filters.
#include "mail/ContentFilterUnit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "MailboxTestSupport.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/XMLUnit.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"

namespace corvane {
namespace {

// Four fields, the blank line and a one-line body, used by several of the header edit tests. The
// two X- fields give the pattern removal more than one field to take, and the two words of the
// subject give a rewrite two groups to swap. The expected headers in the edit table spell out the
// whole block, so a field changed here must be changed in those rows too.
constexpr const char* Original =
    "Received: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n\r\nBody\r\n";

// Runs edit lines on a message file on the disk and then looks at two things: the file the message
// began in, and the file that conn->FileName names afterwards. Whether these are the same file
// depends on the last argument of ApplyHeaderEdits and on whether an edit changed anything.
class HeaderEditsTest : public testing::MailboxTest {
protected:
    // Returns all bytes of a file, or an empty string when it cannot be opened. The path is taken
    // by value because the loop rewrites it.
    static std::string ReadInside(std::string Path) {
        // A backslash is an ordinary file name character outside Windows, so a path written with
        // backslashes would not open there.
        for (char& ch : Path)
            if (ch == '\\') ch = '/';
        // Binary mode keeps each CRLF as it is. In text mode Windows would turn it into a bare LF,
        // and the searches for the blank line would find nothing.
        std::ifstream in(Path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(HeaderEditsTest, EditLinesChangeTheHeader) {
    // As the rows show, a leading 0 sets a field and a leading 1 removes it, while a line that
    // starts with 5 or has no colon changes nothing. A field that exists is replaced where it
    // stands; a new one goes on top. So setting X-A and then X-B leaves X-B first. A rewrite that
    // matches replaces the whole value: alpha matched in "alpha beta" gives "fixed", not "fixed
    // beta".
    const struct {
        const char* Edits;
        const char* Header;  // the header block afterwards
    } cases[] = {
        {"0X-New: v", "X-New: v\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0Subject:  changed  ", "Received: from far.net\r\nSubject: changed\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"1X-Old:", "Received: from far.net\r\nSubject: alpha beta\r\nX-Other: 2\r\n"},
        {"1X-*:", "Received: from far.net\r\nSubject: alpha beta\r\n"},
        {"0^Subject: (\\w+) (\\w+)||$2 $1", "Received: from far.net\r\nSubject: beta alpha\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0^Subject: alpha||fixed", "Received: from far.net\r\nSubject: fixed\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0^Subject: gamma||fixed", "Received: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0^X-Missing: .||fixed", "Received: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0X-Utf: Gr\xC3\xBC\xC3\x9F" "e",
         "X-Utf: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\n"
         "X-Other: 2\r\n"},
        {"0X-By: %%sender%%", "X-By: <s@far.net>\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0^Subject: alpha||by %%sender%%", "Received: from far.net\r\nSubject: by <s@far.net>\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"5X-Odd: v\nno colon\n\n\r\n", "Received: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
        {"0X-A: 1\r\n0X-B: 2\r\n1X-Other:",
         "X-B: 2\r\nX-A: 1\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\n"},
        {"0X-Line: a\r\nInjected: b", "X-Line: a\r\nReceived: from far.net\r\nSubject: alpha beta\r\nX-Old: 1\r\nX-Other: 2\r\n"},
    };
    // Each row gets a fresh message, so no row sees the edits of the one before.
    for (const auto& c : cases) {
        auto conn = Message(Original, "<ivy@example.com>");
        ApplyHeaderEdits(*conn, c.Edits, false);
        EXPECT_EQ(Get("msg.tmp"), Original) << c.Edits;  // the file the edits began with
        const std::string bytes = ReadInside(conn->FileName.Str());
        // The +2 keeps the CRLF that ends the last field, as the expected headers are written, and
        // leaves out the blank line.
        EXPECT_EQ(bytes.substr(0, bytes.find("\r\n\r\n") + 2), c.Header) << c.Edits;
        // The body and the blank line before it must come through each edit byte for byte.
        EXPECT_EQ(bytes.substr(bytes.find("\r\n\r\n")), "\r\n\r\nBody\r\n") << c.Edits;
        // Only the last copy is left.
        EXPECT_LE(TempFiles().size(), 1u) << c.Edits;
        // The count above is per row: files left here would add up, and the next row would fail
        // for copies it did not make. Rows that change nothing may leave none, hence at most one
        // above.
        for (const std::string& f : TempFiles()) std::filesystem::remove(f);
    }
}

// Variables are expanded in the edit lines, never in the text a rewrite
// takes from the message.
TEST_F(HeaderEditsTest, RewritesNeverExpandTheMessagesOwnText) {
    // The subject holds the variable's name as plain text. The group captures it, and it must come
    // out as it went in, while the same name in the edit line becomes the sender's address.
    // Expanding after the match had been filled in would change both.
    auto conn = Message("Subject: see %%sender%% now\r\n\r\nb\r\n", "<ivy@example.com>");
    ApplyHeaderEdits(*conn, "0^Subject: see (.*) now||[$1] %%sender%%", false);
    EXPECT_EQ(ReadInside(conn->FileName.Str()), "Subject: [%%sender%%] <s@far.net>\r\n\r\nb\r\n");
}

// A first line that changes nothing makes no copy, so the next change must
// still keep the file the edits began with.
TEST_F(HeaderEditsTest, TheFirstFileStaysWhenTheFirstLineChangesNothing) {
    // The first lines do nothing for three different reasons: the field is missing, the leading
    // digit is no known edit, or the field is there but its text does not match. The second line
    // then makes the first real change.
    for (const char* edits : {"0^X-Missing: .||z\n0X-New: v", "7X-Odd: v\n1X-Old:", "0^Subject: zzz||y\n0Subject: s"}) {
        auto conn = Message(Original, "<ivy@example.com>");
        ApplyHeaderEdits(*conn, edits, false);
        EXPECT_EQ(Get("msg.tmp"), Original) << edits;
        // The message must have moved to a new file, which shows that the second line did take
        // effect and that the file compared above was kept beside it.
        EXPECT_NE(conn->FileName.Str(), I("msg.tmp")) << edits;
        for (const std::string& f : TempFiles()) std::filesystem::remove(f);
    }
    // In place, the file the edits began with is replaced.
    auto conn = Message(Original, "<ivy@example.com>", "copy.tmp");
    // With true the edited copy takes the place of the first file, so exactly one temporary file
    // remains: the message itself.
    ApplyHeaderEdits(*conn, "0X-New: v", true);
    EXPECT_FALSE(Has("copy.tmp"));
    EXPECT_EQ(TempFiles().size(), 1u);
}

// The edits' copy replaces the message: when it cannot be put on the disk
// with its name, the message stays as it was and no copy is left.
TEST_F(HeaderEditsTest, ACopyThatCannotBeFlushedLeavesTheMessage) {
    // Clears the hook when the test ends, however it ends. Without this, later tests in the same
    // process would meet the failing flush too.
    struct TUnhook {
        ~TUnhook() { SetFlushHookForTesting(nullptr); }
    } unhook;
    // Flushing the file's contents succeeds and only flushing its folder fails with EIO, so the
    // failure comes late, when the copy has already been written in full.
    SetFlushHookForTesting([](const char*, bool Folder) { return Folder ? EIO : 0; });
    // One edit, and then a chain of three, since a failure must also leave nothing behind from the
    // steps between.
    for (const char* edits : {"0X-New: v", "0X-New: v\n1X-Old:\n0Subject: s"}) {
        SCOPED_TRACE(edits);
        auto conn = Message(Original, "<ivy@example.com>");
        // In place is the mode that gives up the first file, so this is where a failed copy could
        // cost the message.
        ApplyHeaderEdits(*conn, edits, true);
        // Name and contents are checked apart: the connection must still point at the first file,
        // and that file must be unchanged.
        EXPECT_EQ(conn->FileName.Str(), I("msg.tmp"));
        EXPECT_EQ(Get("msg.tmp"), Original);
        EXPECT_TRUE(TempFiles().empty());
    }
}

// An edit line's value comes from variables that may hold line breaks (a
// body, a decoded subject, a program's output): they are dropped, before
// any RFC 2047 coding too, so no reader finds a field the value wrote. A
// name holding a line break is no field name: its line is skipped.
TEST_F(HeaderEditsTest, LineBreaksNeverSplitAField) {
    // The second body line looks like a header field. With its line breaks dropped the body
    // expands to "oneX-Injected: 1", one harmless run of text inside a value.
    const std::string message = "Subject: alpha beta\r\n\r\none\r\nX-Injected: 1\r\n";
    // The rows take the body through a plain value, a value whose non-ASCII letter calls for
    // encoding, and a rewrite. The last row has a bare CR in the field name, so no field is
    // expected at all.
    const struct {
        const char* Edits;
        const char* Field;    // the field the edit wrote; null: none
        const char* Decoded;  // its value, decoded
    } cases[] = {
        {"0X-Note: %%body%%", "X-Note: ", "oneX-Injected: 1"},
        {"0X-Note: caf\xC3\xA9 %%body%%", "X-Note: ", "caf\xC3\xA9 oneX-Injected: 1"},
        {"0^Subject: alpha||caf\xC3\xA9 %%body%%", "Subject: ", "caf\xC3\xA9 oneX-Injected: 1"},
        {"0X-A\rX-Injected: v", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Edits);
        auto conn = Message(message, "<ivy@example.com>");
        ApplyHeaderEdits(*conn, c.Edits, false);
        const std::string file = conn->FileName.Str();
        const std::string bytes = ReadInside(file);
        const std::string header = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
        // Every message here has an X-Injected line in its body, so this relies on the lookup
        // reading the header block only. The header is passed along just as text for a failure.
        EXPECT_EQ(GetFileHeaderValue(file, "X-Injected: "), "") << header;
        if (c.Field) {
            // Compared after decoding, because the rows with a non-ASCII letter are stored as
            // encoded words. A line break hidden inside the encoding would show up here.
            EXPECT_EQ(DecodeHeaderText(GetFileHeaderValue(file, c.Field)), c.Decoded) << header;
        }
        for (const std::string& f : TempFiles()) std::filesystem::remove(f);
    }
}

// Writes small filter files and loads them back, so the checks cover the XML reading as well as
// the mapping from elements to fields.
class ContentFilterFilesTest : public testing::MailboxTest {
protected:
    // The filters of a file holding Body inside CONTENTFILTER.
    bool Load(const std::string& Body, TContentFilters& Filters, const std::string& Name = "f.xml") {
        // The file stays on the disk after the call. The test of the system file relies on this
        // when it loads f.xml a second time by name.
        Put(Name, "<?xml version=\"1.0\"?>\r\n<CONTENTFILTER>" + Body + "</CONTENTFILTER>");
        // The system file is left out, so the list holds only what Body describes.
        return LoadContentFilters(I(Name), Filters, /*IncludeSystem=*/false);
    }
};

TEST_F(ContentFilterFilesTest, EachElementSetsItsFieldAndMissingOnesTheirDefaults) {
    using TCheck = std::function<void(const TContentFilterItem&)>;
    // Each row is wrapped in one FILTER element and its Check gets the single filter that results.
    // To cover a new element, add a row with its text and the field it should set.
    const struct {
        const char* Name;
        const char* Filter;  // the children of one filter element
        TCheck Check;
    } cases[] = {
        {"defaults", "<TITLE>t</TITLE>",
         [](const TContentFilterItem& f) {
             EXPECT_FALSE(f.Active);
             EXPECT_EQ(f.Title, "t");
             EXPECT_TRUE(f.Conditions.empty());
             EXPECT_FALSE(f.Action.Accept);
             // STOP is stored inverted: a missing or false STOP gives NextFilter true, and STOP 1
             // gives false.
             EXPECT_TRUE(f.Action.NextFilter) << "no STOP goes on to the next filter";
             EXPECT_FALSE(f.Action.DB);
             EXPECT_FALSE(f.Action.RespondWith);
             EXPECT_FALSE(f.Action.EditHeader);
             EXPECT_FALSE(f.Action.Folder);
             EXPECT_FALSE(f.Action.Parcelink.Active);
             // This default is filled in even when the filter has no PARCELINK element and the
             // action is inactive.
             EXPECT_EQ(f.Action.Parcelink.GWParams, "EvnNote=Parcelink");
         }},
        {"header fields", "<ACTIVE>Yes</ACTIVE><TITLE>a &amp; b</TITLE><ID>77</ID><READONLY>true</READONLY>",
         [](const TContentFilterItem& f) {
             // Flags are read from several spellings: the rows use Yes, yes, true, TRUE and 1 for
             // true, and 0 and no for false.
             EXPECT_TRUE(f.Active);
             EXPECT_EQ(f.Title, "a & b");
             EXPECT_EQ(f.ContentID, 77u);
             EXPECT_TRUE(f.ReadOnly);
         }},
        {"MARKGENUINE stands in for a false ACCEPT", "<ACCEPT>0</ACCEPT><MARKGENUINE>yes</MARKGENUINE>",
         [](const TContentFilterItem& f) { EXPECT_TRUE(f.Action.Accept); }},
        {"STOP ends the list", "<STOP>1</STOP>", [](const TContentFilterItem& f) { EXPECT_FALSE(f.Action.NextFilter); }},
        {"numbers and flags",
         "<REJECT>1</REJECT><DELETE>TRUE</DELETE><ENCRYPT>2</ENCRYPT><PRIORITY>-3</PRIORITY><FLAGS>12</FLAGS>"
         "<SCORE>250</SCORE><MARKSPAM>2</MARKSPAM><EXECUTE>1</EXECUTE><EXECUTEFILTER>x.dll</EXECUTEFILTER>"
         "<EXTERNALFILTERTYPE>2</EXTERNALFILTERTYPE><FORWARD>a@b;c@d</FORWARD><TARPITSENDER>1</TARPITSENDER>"
         "<FIXRFC822>1</FIXRFC822><SMTPRESPONSE>1</SMTPRESPONSE><SMTPMESSAGE>550 no</SMTPMESSAGE>"
         "<STRIPALL>1</STRIPALL><SKIPARCHIVE>1</SKIPARCHIVE><MOVETOARCHIVE>1</MOVETOARCHIVE>"
         "<COPYTOARCHIVE>no</COPYTOARCHIVE>",
         [](const TContentFilterItem& f) {
             const TContentFilterActions& a = f.Action;
             // ENCRYPT holds 2 and still reads as true, so a flag need not be exactly 1.
             // TARPITSENDER is the element behind TarpitIP.
             EXPECT_TRUE(a.Reject && a.Delete && a.Encrypt && a.Execute && a.TarpitIP && a.FixRFC822);
             EXPECT_TRUE(a.SMTPResponse && a.StripAll && a.SkipArchive && a.MoveToArchive);
             EXPECT_FALSE(a.CopyToArchive);
             EXPECT_EQ(a.Priority, -3);
             EXPECT_EQ(a.MessageFlags, 12);
             EXPECT_EQ(a.Score, 250);
             // MARKSPAM keeps its number and is not reduced to a flag, unlike ENCRYPT with the
             // same text.
             EXPECT_EQ(a.Spam, 2);
             EXPECT_EQ(a.ExternalFilterFile, "x.dll");
             // The file stores the enumerator's ordinal, here 2. Reordering the enumeration would
             // change the meaning of filter files already saved.
             EXPECT_EQ(a.ExternalFilterType, eftExecutable);
             EXPECT_EQ(a.ForwardMessageTo, "a@b;c@d");
             EXPECT_EQ(a.SMTPMessage, "550 no");
         }},
        {"folder targets: empty text leaves the flag off",
         "<MOVETOFOLDER></MOVETOFOLDER><COPYTOFOLDER>ivy@example.com:Projects</COPYTOFOLDER>"
         "<MOVECOPYTOFOLDER>Inbox</MOVECOPYTOFOLDER>",
         [](const TContentFilterItem& f) {
             // MOVETOFOLDER sets Folder, while MoveToFolder below comes from MOVECOPYTOFOLDER. The
             // two are easily mixed up.
             EXPECT_FALSE(f.Action.Folder);
             EXPECT_TRUE(f.Action.CopyToFolder);
             EXPECT_EQ(f.Action.CopyToFolderText, "ivy@example.com:Projects");
             EXPECT_TRUE(f.Action.MoveToFolder);
             EXPECT_EQ(f.Action.MoveToFolderText, "Inbox");
         }},
        {"groups",
         "<DB><SQL>delete from t</SQL><CONN>c</CONN></DB>"
         "<RESPOND><FROM>f</FROM><SUBJECT>s</SUBJECT><TYPE>1</TYPE><MSG>m</MSG></RESPOND>"
         "<SENDMESSAGE><FROM>f2</FROM><TO>t2</TO><SUBJECT>s2</SUBJECT><MSG>m2</MSG><SENDTYPE>2</SENDTYPE></SENDMESSAGE>"
         "<HEADERFOOTER><HEADERFILE>h</HEADERFILE><FOOTERFILE>ft</FOOTERFILE></HEADERFOOTER>"
         "<COPYMESSAGE><COPYMESSAGETO>x@y</COPYMESSAGETO></COPYMESSAGE>"
         "<APPEND><APPENDTEXT>at</APPENDTEXT><APPENDFILE>af</APPENDFILE><APPENDREWRITE>1</APPENDREWRITE></APPEND>"
         "<EXTRACT><EXTRACTTO>dir</EXTRACTTO><EXTRACTPACKAGE>3</EXTRACTPACKAGE></EXTRACT>",
         [](const TContentFilterItem& f) {
             const TContentFilterActions& a = f.Action;
             EXPECT_TRUE(a.DB);
             EXPECT_EQ(a.DBSQL, "delete from t");
             EXPECT_EQ(a.DBConn, "c");
             EXPECT_TRUE(a.RespondWith && a.RespondType);
             // The children hold different texts, so joining the fields checks them all at once:
             // two swapped fields would give "sfm" or the like.
             EXPECT_EQ(a.RespondFrom + a.RespondSubject + a.RespondMsg, "fsm");
             EXPECT_TRUE(a.SendMessage);
             // RESPOND above has a TYPE and SENDMESSAGE has none, so this flag stays false.
             // SENDTYPE is a separate element with an ordinal of its own.
             EXPECT_FALSE(a.SendMessageType);
             EXPECT_EQ(a.SendMessageFrom + a.SendMessageTo + a.SendMessageSubject + a.SendMessageMsg, "f2t2s2m2");
             EXPECT_EQ(a.SendSendType, sstEmailIM);
             EXPECT_TRUE(a.HeaderFooter);
             EXPECT_EQ(a.HeaderFile + a.FooterFile, "hft");
             EXPECT_TRUE(a.CopyMessage);
             EXPECT_EQ(a.CopyMessageTo, "x@y");
             EXPECT_TRUE(a.Append && a.AppendRewrite);
             EXPECT_EQ(a.AppendText + a.AppendFile, "ataf");
             EXPECT_TRUE(a.ExtractAttachments);
             EXPECT_EQ(a.ExtractTo, "dir");
             EXPECT_EQ(a.ExtractFlags, 3);
         }},
        {"an empty group is present", "<DB/><HEADER></HEADER>",
         [](const TContentFilterItem& f) {
             // For a group the element's presence is enough, even self-closed. This differs from
             // the folder targets, where empty text leaves the flag off.
             EXPECT_TRUE(f.Action.DB);
             EXPECT_EQ(f.Action.DBSQL, "");
             EXPECT_TRUE(f.Action.EditHeader);
         }},
        {"HEADER takes VALUE when VAL is empty", "<HEADER><VAL></VAL><VALUE>0X-A: 1</VALUE></HEADER>",
         [](const TContentFilterItem& f) { EXPECT_EQ(f.Action.EditHeaders, "0X-A: 1"); }},
        {"HEADER prefers VAL", "<HEADER><VAL>0X-B: 2</VAL><VALUE>0X-A: 1</VALUE></HEADER>",
         [](const TContentFilterItem& f) { EXPECT_EQ(f.Action.EditHeaders, "0X-B: 2"); }},
        {"Parcelink without GWPARAMS",
         "<PARCELINK><ACCOUNT>a@example.com</ACCOUNT><FOLDER>Files</FOLDER><EXPIRATION>7</EXPIRATION>"
         "<ANONYMOUS>1</ANONYMOUS><HEADERFILE>h</HEADERFILE><FOOTERFILE>f</FOOTERFILE></PARCELINK>",
         [](const TContentFilterItem& f) {
             const TContentFilterParcelink& p = f.Action.Parcelink;
             EXPECT_TRUE(p.Active && p.Anonymous);
             EXPECT_EQ(p.Account, "a@example.com");
             EXPECT_EQ(p.Folder, "Files");
             EXPECT_EQ(p.Expiration, 7);
             EXPECT_EQ(p.HeaderFile + p.FooterFile, "hf");
             // The default also holds when PARCELINK is present but has no GWPARAMS child. The
             // next row shows that a given value replaces it whole.
             EXPECT_EQ(p.GWParams, "EvnNote=Parcelink");
         }},
        {"Parcelink with GWPARAMS", "<PARCELINK><GWPARAMS>EvnNote=x&amp;</GWPARAMS></PARCELINK>",
         [](const TContentFilterItem& f) { EXPECT_EQ(f.Action.Parcelink.GWParams, "EvnNote=x&"); }},
        {"conditions in order, other children no conditions",
         "<CONDITION><AND>1</AND><LOGICALNOT>yes</LOGICALNOT><BRACKETSLEFT>2</BRACKETSLEFT>"
         "<BRACKETSRIGHT>65535</BRACKETSRIGHT><EXPRESSION>14</EXPRESSION><HEADERTYPE>34</HEADERTYPE>"
         "<CONTAINTYPE>13</CONTAINTYPE><CONTAIN>&lt;a&gt;</CONTAIN><DUMMYSTRING>v</DUMMYSTRING><CASE>24</CASE>"
         "<MESSAGESIZESMALLER>1</MESSAGESIZESMALLER><MESSAGESIZE>-5</MESSAGESIZE></CONDITION>"
         "<NOTACONDITION><EXPRESSION>3</EXPRESSION></NOTACONDITION>"
         "<x:CONDITION xmlns:x=\"urn:x\"><EXPRESSION>200</EXPRESSION><HEADERTYPE>99</HEADERTYPE></x:CONDITION>",
         [](const TContentFilterItem& f) {
             // Three children look like conditions but only two count: NOTACONDITION is passed
             // over, and x:CONDITION is taken in spite of its prefix. The assertion leaves the
             // check before the indexing below could run past the end.
             ASSERT_EQ(f.Conditions.size(), 2u);
             const TContentFilterCondition& c = f.Conditions[0];
             EXPECT_TRUE(c.OperatorAnd && c.LogicalNot && c.MessageSizeSmaller);
             EXPECT_EQ(c.BracketsLeft, 2);
             EXPECT_EQ(c.BracketsRight, 65535);
             // This and the next two tie the ordinals 14, 34 and 13 to their enumerators, so a
             // value inserted in the middle of an enumeration fails here.
             EXPECT_EQ(c.Expression, sreFolder);
             EXPECT_EQ(c.HeaderType, htRBL);
             EXPECT_EQ(c.ContainType, ctNoContainFile);
             EXPECT_EQ(c.Contain, "<a>");
             // Value is filled from DUMMYSTRING and StringAttrib from CASE; the element names do
             // not match the fields.
             EXPECT_EQ(c.Value, "v");
             EXPECT_EQ(c.StringAttrib, 24);
             EXPECT_EQ(c.MessageSize, -5);
             // Ordinals out of range are kept as read.
             EXPECT_EQ(f.Conditions[1].Expression, 200);
             // A reader of these fields must expect numbers that match no enumerator, as loading
             // does not reject them.
             EXPECT_EQ(f.Conditions[1].HeaderType, 99);
             EXPECT_FALSE(f.Conditions[1].OperatorAnd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TContentFilters filters;
        // A row that fails to load ends the whole test, because filters[0] would not exist for its
        // check.
        ASSERT_TRUE(Load(std::string("<FILTER>") + c.Filter + "</FILTER>", filters));
        ASSERT_EQ(filters.size(), 1u);
        c.Check(filters[0]);
    }
}

TEST_F(ContentFilterFilesTest, EveryChildOfTheRootIsOneFilterInOrder) {
    TContentFilters filters;
    // The names of the children do not matter: A, B and FILTER each make a filter. The loose text
    // between them makes none.
    EXPECT_TRUE(Load("<A><TITLE>1</TITLE></A><B><TITLE>2</TITLE></B> text <FILTER><TITLE>3</TITLE></FILTER>", filters));
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0].Title + filters[1].Title + filters[2].Title, "123");
}

TEST_F(ContentFilterFilesTest, FilesWithoutFiltersLoadFalseAndEmpty) {
    // Some rows are well-formed XML without usable filters and others are no XML at all. The
    // caller gets the same answer for both.
    const struct {
        const char* Name;
        std::string Text;
    } cases[] = {
        {"empty root", "<CONTENTFILTER></CONTENTFILTER>"},
        {"other root", "<FILTERS><F><TITLE>x</TITLE></F></FILTERS>"},
        {"not XML", "ACTIVE=1\r\nTITLE=x\r\n"},
        {"binary", std::string("\0\xFF<\x01", 4)},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        // The list starts with two filters, so finding it empty afterwards proves that the load
        // cleared it and did not merely add nothing.
        TContentFilters filters(2);
        Put("bad.xml", c.Text);
        EXPECT_FALSE(LoadContentFilters(I("bad.xml"), filters, false)) << c.Name;
        EXPECT_TRUE(filters.empty()) << c.Name;
    }
    TContentFilters filters(1);
    EXPECT_FALSE(LoadContentFilters(I("missing.xml"), filters, false));
    EXPECT_TRUE(filters.empty());
    // A null tree is accepted and reported as false.
    EXPECT_FALSE(ReadContentFilters(nullptr, filters, false));
}

TEST_F(ContentFilterFilesTest, SystemFiltersComeFirstAndTheLastParsedFileDecides) {
    // No path to this file is passed to the loads below: the flag alone makes them read it.
    Put("content-system.xml", "<CONTENTFILTER><F><TITLE>sys</TITLE></F></CONTENTFILTER>");
    TContentFilters filters;
    ASSERT_TRUE(Load("<F><TITLE>own1</TITLE></F><F><TITLE>own2</TITLE></F>", filters));
    ASSERT_EQ(filters.size(), 2u) << "without the flag the system file is not read";

    // The list still holds the two filters from above. Loading replaces them, so the count is one
    // system filter plus two of its own, not five.
    EXPECT_TRUE(LoadContentFilters(I("f.xml"), filters, true));
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0].Title, "sys");
    EXPECT_EQ(filters[2].Title, "own2");

    // The named file is missing, so the result and the one filter both come from the system file.
    EXPECT_TRUE(LoadContentFilters(I("missing.xml"), filters, true)) << "the system file's result";
    ASSERT_EQ(filters.size(), 1u);

    Put("empty.xml", "<CONTENTFILTER/>");
    // False does not mean an empty list here: the system filter is still loaded, as the next line
    // checks.
    EXPECT_FALSE(LoadContentFilters(I("empty.xml"), filters, true)) << "the named file parsed last";
    EXPECT_EQ(filters.size(), 1u);

    Put("junk.xml", "not xml at all");
    // Text that does not parse leaves the system file's result standing, whereas the empty but
    // well-formed root above turned it to false.
    EXPECT_TRUE(LoadContentFilters(I("junk.xml"), filters, true)) << "a file that is no filter file is skipped";

    // Appending keeps what the list held.
    TXMLObject tree;
    tree.ParseXML("<CONTENTFILTER><F><TITLE>more</TITLE></F></CONTENTFILTER>");
    // The list holds the one system filter from the load before, so appending gives two, with the
    // new one at index 1.
    EXPECT_TRUE(ReadContentFilters(&tree, filters, /*Append=*/true));
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[1].Title, "more");
    ClearContentFilters(filters);
    EXPECT_TRUE(filters.empty());
}

TEST_F(ContentFilterFilesTest, AHundredThousandFiltersLoad) {
    std::string body;
    // The filters are siblings, each with its own ID and one condition, so the file is very wide
    // but not deep.
    for (int i = 0; i < 100000; ++i)
        body += "<F><ID>" + std::to_string(i) + "</ID><CONDITION><EXPRESSION>3</EXPRESSION></CONDITION></F>";
    TContentFilters filters;
    ASSERT_TRUE(Load(body, filters));
    ASSERT_EQ(filters.size(), 100000u);
    // IDs run from 0, so the last of 100,000 is 99999. Checking the last filter and its condition
    // shows that the list was read to its end and in order.
    EXPECT_EQ(filters.back().ContentID, 99999u);
    EXPECT_EQ(filters.back().Conditions.size(), 1u);
}

} // namespace
} // namespace corvane
