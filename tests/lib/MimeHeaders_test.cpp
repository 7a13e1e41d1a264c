/*
 * Pins down how parameters, fields and whole part headers are taken out of MIME header text. The
 * string tests hand literals straight to the lookup functions; the file tests write a message,
 * open it as a TTextFile and let ReadPartHeader consume lines from the current position. That call
 * leaves the file just after the block it read, so the same open file can be read again for the
 * next block or the body. A TPartHeader is filled in place and may be reused, so earlier results
 * have to be replaced.
 */
#include "lib/MimeHeaders.h"

#include <gtest/gtest.h>

#include <string>

#include "support/FileTestSupport.h"

namespace corvane {
namespace {

// Names are compared without regard to case, and the value ends at the separator. Quotes inside a
// value are dropped, so a"b"c gives abc. A backslash in a quoted value is kept and then escaped
// along with the quote after it: a\"b becomes a\\\"b. A missing name, an empty value and an empty
// name all give an empty string.
TEST(HeaderParams, WholeNamesQuotedStringsAndValues) {
    struct Case {
        std::string name, text;
        bool tokenBoundary;
        std::string expected;
    };
    const Case cases[] = {
        {"boundary", "multipart/mixed; boundary=\"abc\"", true, "abc"},
        {"boundary", "xboundary=1; boundary=2", true, "2"},
        {"boundary", "xboundary=1; boundary=2", false, "2"},        // whole names without the option too
        {"name", "attachment; filename=\"a.txt\"", false, ""},      // not inside "filename"
        {"name", "text/plain; x=\"name=evil\"; name=good", false, "good"},  // nor inside a quoted value
        {"name", "text/plain; NAME=x", true, "x"},
        {"name", "text/plain; name =x", true, "x"},
        {"name", "name=\"a\\\"b\"", true, "a\\\\\\\"b"},              // escapes kept, then quoted
        {"name", "name=a\"b\"c ; x=1", true, "abc"},
        {"name", "name=\"abc", true, "abc"},                           // unclosed
        {"name", "name=; x=1", true, ""},
        {"name", "name=first; name=second", true, "first"},
        {"charset", "Content-Type: text/plain; charset=utf-8", true, "utf-8"},
        {"charset", "text/plain;charset=\"iso-8859-1\";format=flowed", true, "iso-8859-1"},
        {"charset", "text/plain", true, ""},
        {"", "=x", true, ""},
    };
    // The fifth argument is false here, so only the plain name=value form is asked for; the next
    // test passes true to bring in the starred and numbered forms.
    for (const auto& c : cases)
        EXPECT_EQ(GetHeaderParam(c.name, c.text, ';', c.tokenBoundary, false, '"'), c.expected) << c.text;
}

// Numbered pieces are joined by their number, not by their place in the text. In the fifth case
// piece 0 brings the charset and %C3, piece 1 brings %A9 and piece 2 .txt, which together make one
// encoded word. An empty piece 1 ends the value just as a missing one does.
TEST(HeaderParams, ExtendedAndContinuedValues) {
    struct Case {
        std::string name, text, expected;
    };
    const Case cases[] = {
        {"filename", "attachment; filename*=utf-8''%C3%A9.txt", "=?utf-8?Q?=C3=A9.txt?="},
        {"filename", "attachment; filename*=utf-8''a+b", "=?utf-8?Q?a+b?="},
        {"filename", "attachment; filename*=plain", "plain"},
        {"filename", "a; filename*0=abc; filename*1=\"def\"", "abcdef"},
        {"filename", "a; filename*1*=%A9; filename*0*=utf-8'en'%C3; filename*2=.txt", "=?utf-8?Q?=C3=A9.txt?="},
        {"name", "a; name*0=a; name*2=c", "a"},                       // stops at the first gap
        {"name", "a; name*0=a; name*1=; name*2=c", "a"},
        {"filename", "a; filename=plain; filename*=utf-8''x", "plain"},  // the plain form wins
        {"name", "a; filename*=utf-8''x", ""},
        {"name", "a; name*0=x name*1=y", "x name*1=y"},  // a piece inside another's value is not one
    };
    for (const auto& c : cases) EXPECT_EQ(GetHeaderParam(c.name, c.text, ';', true, true, '"'), c.expected) << c.text;
    EXPECT_EQ(GetHeaderParam("filename", "a; filename*=utf-8''x", ';', true, false, '"'), "");
}

// A value of the form charset'language'text becomes an encoded word: the language is dropped, %E9
// turns into =E9 and a blank into an underscore. An empty charset becomes utf-8. Text with fewer
// than two single quotes does not have that form and comes back as it was.
TEST(HeaderParams, QuotingAndRFC2231Words) {
    EXPECT_EQ(QuoteHeaderValue("a\\b\"c"), "a\\\\b\\\"c");
    EXPECT_EQ(QuoteHeaderValue("a\"", true), "\"a\\\"\"");
    EXPECT_EQ(RFC2231ValueToWord("abc"), "abc");
    EXPECT_EQ(RFC2231ValueToWord("iso-8859-1'en'%E9t%E9"), "=?iso-8859-1?Q?=E9t=E9?=");
    EXPECT_EQ(RFC2231ValueToWord("''x y"), "=?utf-8?Q?x_y?=");
    EXPECT_EQ(RFC2231ValueToWord("one'quote"), "one'quote");
}

// Folds by tab and by blank, a lower-case name, a bare LF and an empty value share one block. The
// lines after the empty line repeat field names: a lookup that read on into the body would count
// three Received fields instead of two.
const std::string Header =
    "Received: from a\r\n"
    "\tby b\r\n"
    "Subject: Hello  \r\n"
    " World\r\n"
    "received: from c\n"
    "X-Empty:\r\n"
    "\r\n"
    "Subject: body line\r\n"
    "Received: from body\r\n";

// In raw form each field keeps its name and folds, ends in CR LF even where the text had a bare
// LF, and is followed by the byte FF as a mark. The count comes back as text, and joined values
// have nothing between them.
TEST(HeaderFields, LookupModes) {
    struct Case {
        std::string field;
        int32_t mode;
        std::string startAfter, expected;
    };
    const Case cases[] = {
        {"Received: ", hvFirst, "", "from a by b"},
        {"Subject: ", hvFirst, "", "Hello World"},            // folded lines joined by one blank
        {"Received: ", hvLast, "", "from c"},
        {"Received: ", hvCount, "", "2"},
        {"Received: ", hvJoin, "", "from a by bfrom c"},
        {"Received: ", hvRaw, "", "Received: from a\r\n\tby b\r\n\xFFreceived: from c\r\n\xFF"},
        {"Received: ", hvFirst, "subject:", "from c"},         // only after the first Subject line
        {"X-Empty: ", hvCount, "", "1"},
        {"X-Empty: ", hvFirst, "", ""},
        {"Missing: ", hvCount, "", "0"},
        {"Missing: ", hvFirst, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetHeaderValueEx(Header, c.field, c.mode, c.startAfter), c.expected) << c.field << c.mode;
    // With no header text at all the count is an empty string; a block that merely lacks the field
    // gives 0.
    EXPECT_EQ(GetHeaderValueEx("", "Subject: ", hvCount), "");
}

TEST(HeaderFields, BlockLimits) {
    std::string many;
    for (int i = 0; i < 2047; ++i) many += "X: y\r\n";
    EXPECT_EQ(GetHeaderValue(many + "Subject: in\r\n", "Subject: "), "in");
    EXPECT_EQ(GetHeaderValue(many + "X: y\r\nX: y\r\nSubject: late\r\n", "Subject: "), "");
    const std::string longLine = "X: " + std::string(70000, 'a') + "\r\n";
    EXPECT_EQ(GetHeaderValue(longLine + "Subject: late\r\n", "Subject: "), "");
}

// The name must stand at the start of a line, so X-Subject does not match Subject. A missing field
// and an empty value both give an empty string, so a caller cannot tell them apart.
TEST(HeaderFields, HeaderLine) {
    struct Case {
        std::string text, name, expected;
    };
    const Case cases[] = {
        {"Subject: a\r\nTo: b", "To: ", "b"},      // the last line needs no line end
        {"subject: x \r\nTo: b\r\n", "Subject: ", "x"},
        {"X-Subject: no\r\nSubject: yes\r\n", "Subject: ", "yes"},
        {"Subject: a\r\n b\r\n", "Subject: ", "a"},  // no unfolding
        {"To: b\r\n", "Subject: ", ""},
        {"Subject: ", "Subject: ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GetHeaderLine(c.text, c.name), c.expected) << c.text;
}

TEST(HeaderFields, SmallTests) {
    std::string name = "old";
    struct UUCase {
        std::string line;
        bool ok;
        std::string name;
    };
    // The mode must be three octal digits: 648 fails on the 8 and 6440 on its length. Blanks
    // inside the name stay, those at its end are cut, and a line with no name left is refused.
    const UUCase uu[] = {
        {"begin 644 file.txt", true, "file.txt"},
        {"BEGIN 600 my file.txt ", true, "my file.txt"},
        {"begin 648 file.txt", false, ""},
        {"begin 6440 file", false, ""},
        {"begin 644  ", false, ""},
        {"begun 644 file.txt", false, ""},
    };
    for (const auto& c : uu) {
        // Cleared before each call, so a refused line is shown to put nothing into the caller's
        // name.
        name.clear();
        EXPECT_EQ(IsUUBeginLine(c.line, name), c.ok) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
    }

    EXPECT_TRUE(MatchContentType("text/plain", "text/*", false));
    EXPECT_FALSE(MatchContentType("text/plain", "TEXT/*", false));
    EXPECT_TRUE(MatchContentType("image/png", "text/*; image/*", true));
    EXPECT_FALSE(MatchContentType("image/png", "text/*;image/*", false));
    EXPECT_FALSE(MatchContentType("image/png", ";", true));

    // The media type decides: pkcs in a parameter of text/plain is not enough, and without a
    // Content-Type the answer is false.
    EXPECT_TRUE(IsSMIMEContent("Content-Type: multipart/signed; protocol=x\r\n"));
    EXPECT_TRUE(IsSMIMEContent("Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n"));
    EXPECT_TRUE(IsSMIMEContent("content-type: application/X-PKCS7-signature\r\n"));
    EXPECT_FALSE(IsSMIMEContent("Content-Type: text/plain; x=pkcs\r\n"));
    EXPECT_FALSE(IsSMIMEContent("Subject: x\r\n"));

    // The charset parameter of the Content-Type wins; without one, the charset of an encoded word
    // in the Subject is used. The question mark in "Why?" must not be taken for part of such a
    // word.
    EXPECT_EQ(GetMessageCharset("Content-Type: text/plain; charset=\"koi8-r\"\r\nSubject: =?utf-8?Q?a?=\r\n"),
              "koi8-r");
    EXPECT_EQ(GetMessageCharset("Content-Type: text/plain\r\nSubject: Why? =?iso-8859-2?Q?a?=\r\n"), "iso-8859-2");
    EXPECT_EQ(GetMessageCharset("Subject: plain\r\n"), "");
}

class MimeFileTest : public testing::TempFolderTest {};

TEST_F(MimeFileTest, PartHeaderFromATextFile) {
    Put("part.eml",
        "Content-Type: multipart/mixed;\r\n"
        "\tboundary=\"XYZ\"; charset=UTF-8\r\n"
        "Content-Transfer-Encoding: Base64 \r\n"
        "Content-Disposition: attachment;\r\n"
        " filename*=utf-8''%C3%A9.txt\r\n"
        "content-id: <id@x> \r\n"
        "\r\n"
        "body\r\n");
    TTextFile t;
    AssignFile(t, I("part.eml"), true);
    Reset(t);
    ASSERT_EQ(IOResult(), 0);
    TPartHeader h;
    // A name left from an earlier call must go, or it could pass for the first one found and win.
    h.Name = "stale";
    ReadPartHeader(t, "", false, h);
    EXPECT_EQ(h.ContentType, "multipart/mixed");
    EXPECT_EQ(h.Boundary, "XYZ");
    EXPECT_EQ(h.Charset, "UTF-8");
    EXPECT_EQ(h.TransferEncoding, "base64");
    EXPECT_EQ(h.Name, "=?utf-8?Q?=C3=A9.txt?=");
    // The unfolded Content-Type is stored with its field name, while the disposition and the ID
    // below hold the value alone.
    EXPECT_EQ(h.Params.ContentType, "Content-Type: multipart/mixed; boundary=\"XYZ\"; charset=UTF-8");
    EXPECT_EQ(h.Params.ContentDisposition, "attachment; filename*=utf-8''%C3%A9.txt");
    EXPECT_EQ(h.Params.ContentID, "<id@x>");
    EXPECT_EQ(h.RawHeader.substr(0, 31), "Content-Type: multipart/mixed;\r");
    // The 6 bytes left out are "body" and its CR LF, so the raw header includes the empty line
    // itself.
    EXPECT_EQ(h.RawHeader.size(), Get("part.eml").size() - 6);  // every line up to the empty one
    std::string next;
    Readln(t, next);
    EXPECT_EQ(next, "body");  // the body starts right after the block
    CloseFile(t);
}

TEST_F(MimeFileTest, FirstLineAndSkippedBlock) {
    Put("m.eml",
        "From: a\r\n"
        "\r\n"
        "Content-Type: text/plain; name=n.txt\r\n"
        "Content-Disposition: attachment; filename=f.txt\r\n"
        "\r\n");
    EXPECT_EQ(GetFileHeaderText(I("m.eml"), false), "From: a\r\n\r\n");
    EXPECT_EQ(GetFileHeaderText(I("m.eml"), true),
              "Content-Type: text/plain; name=n.txt\r\nContent-Disposition: attachment; filename=f.txt\r\n\r\n");
    EXPECT_EQ(GetFileHeaderText(I("missing.eml"), false), "");

    TTextFile t;
    AssignFile(t, I("m.eml"), true);
    Reset(t);
    TPartHeader h;
    // With true the type comes from the second block; the Text/HTML of the line handed in does not
    // show in the result.
    ReadPartHeader(t, "Content-Type: Text/HTML", true, h);
    EXPECT_EQ(h.ContentType, "text/plain");  // the block after the first empty line
    EXPECT_EQ(h.Name, "n.txt");              // "name" before "filename"
    CloseFile(t);

    // A boundary line of an enclosing multipart ends a block that has no
    // empty line after it, and is handed back.
    Put("b.eml", "Content-Type: text/plain; name=a.txt\r\n--in\r\nContent-Type: a/b; name=b.exe\r\n\r\n");
    AssignFile(t, I("b.eml"), true);
    Reset(t);
    const std::vector<std::string> ends = {"--out", "--in"};
    std::string end = "stale";
    ReadPartHeader(t, "", false, h, &ends, &end);
    EXPECT_EQ(h.ContentType, "text/plain");
    // The boundary line is consumed but not added to the raw header, unlike an empty line that
    // ends a block.
    EXPECT_EQ(h.RawHeader, "Content-Type: text/plain; name=a.txt\r\n");
    EXPECT_EQ(end, "--in");
    // Reading goes on after the consumed "--in" line, so this call gets the second block. It must
    // also clear the "--in" still held in end, since that text tells the caller how the block
    // ended.
    ReadPartHeader(t, "", false, h, &ends, &end);
    EXPECT_EQ(h.Name, "b.exe");
    EXPECT_EQ(end, "");  // ended by its empty line
    CloseFile(t);

    EXPECT_EQ(GetFileHeaderValue(I("m.eml"), "From: "), "a");
    EXPECT_EQ(GetHeaderValueEx("", "Content-Type: ", hvFirst, "", I("m.eml")), "");  // only the first block
    EXPECT_EQ(GetFileHeaderValue(I("missing.eml"), "From: "), "");
}

// The Content-Type's "name" wins over the Disposition's "filename", and the
// file name stands in when there is no name, whatever the order of the
// fields; duplicates keep the first value found.
TEST_F(MimeFileTest, PartNameDoesNotDependOnFieldOrder) {
    // In the last case filename=evil.exe comes first, and neither the later filename=a.txt nor the
    // second Content-Type changes it.
    const struct {
        const char* Header;
        const char* Name;
    } cases[] = {
        {"Content-Type: text/plain; name=n.txt\r\nContent-Disposition: attachment; filename=f.txt\r\n", "n.txt"},
        {"Content-Disposition: attachment; filename=f.txt\r\nContent-Type: text/plain; name=n.txt\r\n", "n.txt"},
        {"Content-Disposition: attachment; filename=\"f.exe\"\r\nContent-Type: application/x-msdownload\r\n",
         "f.exe"},
        {"Content-Type: application/x-msdownload\r\nContent-Disposition: attachment; filename=f.exe\r\n", "f.exe"},
        {"Content-Disposition: attachment; filename=a.exe\r\nContent-Disposition: inline\r\n"
         "Content-Type: text/plain\r\n",
         "a.exe"},
        {"Content-Disposition: attachment;\r\n filename*=utf-8''%C3%A9.exe\r\nContent-Type: text/plain\r\n",
         "=?utf-8?Q?=C3=A9.exe?="},
        {"Content-Type: text/plain\r\nContent-Disposition: inline\r\n", ""},
        {"Content-Disposition:attachment;filename=f.txt\r\nContent-Type:text/plain;name=n.txt\r\n", "n.txt"},
        {"Content-Type:text/plain\r\nContent-Disposition:attachment;filename=f.txt\r\n", "f.txt"},
        // A repeated Content-Type neither drops nor replaces a name.
        {"Content-Type: application/octet-stream; name=evil.exe\r\nContent-Type: text/plain\r\n", "evil.exe"},
        {"Content-Type: text/plain\r\nContent-Type: application/octet-stream; name=evil.exe\r\n", "evil.exe"},
        {"Content-Type: application/octet-stream; name=evil.exe\r\nContent-Type: text/plain; name=a.txt\r\n",
         "evil.exe"},
        {"Content-Type: application/octet-stream; name=evil.exe\r\nContent-Type: text/plain\r\n"
         "Content-Disposition: attachment; filename=a.txt\r\n",
         "evil.exe"},
        {"Content-Disposition: attachment; filename=evil.exe\r\nContent-Type: text/plain\r\n"
         "Content-Disposition: inline; filename=a.txt\r\nContent-Type: text/html\r\n",
         "evil.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Header);
        // The added CR LF is the empty line that ends the block and keeps the body out of it.
        Put("p.eml", std::string(c.Header) + "\r\nbody\r\n");
        TTextFile t;
        AssignFile(t, I("p.eml"), true);
        Reset(t);
        ASSERT_EQ(IOResult(), 0);
        TPartHeader h;
        ReadPartHeader(t, "", false, h);
        CloseFile(t);
        EXPECT_EQ(h.Name, c.Name);
    }
}

} // namespace
} // namespace corvane
