// Header and footer texts put into message files: which body parts take
// them and how they are coded again, the message model's new parts when no
// body part can, the files the caller gets, and the readings of Python's
// email package and GMime of the result.
#include "mail/HeaderFooter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "MimePartsPeers.h"
#include "PythonMessagePeer.h"
#include "lib/Base64.h"
#include "lib/MimeEncodings.h"
#include "lib/SystemFiles.h"
#include "lib/URLCoding.h"
#include "mail/SMTPConnection.h"
#include "runtime/ServerLog.h"
#include "runtime/StructureUnit.h"
#include "support/FileTestSupport.h"
#include "support/TestChild.h"

namespace corvane::header_footer_tests {
namespace {

using testing::HexOf;
using testing::PartsWithGMime;
using testing::PartsWithPython;
using testing::PythonPart;

// "HEAD" / "<b>HEAD</b>" and "FOOT" / "<i>FOOT</i>" as inline pairs.
const std::string Head = "data:HEAD;data:%3Cb%3EHEAD%3C%2Fb%3E";
const std::string Foot = "data:FOOT;data:%3Ci%3EFOOT%3C%2Fi%3E";

std::string Crlf(std::string Text) {
    std::string r;
    for (const char c : Text) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

class HeaderFooterTest : public testing::MailDeliveryTest {
protected:
    // Writes Message as msg.eml and runs AddHeaderFooter on it into a new
    // temporary file; the copy's text ("<failed>" when none was written).
    std::string Tag(const std::string& Message, const std::string& Header = Head, const std::string& Footer = Foot,
                    TSMTPConnection* Conn = nullptr, bool TextOnly = false) {
        Put("msg.eml", Message);
        std::string out;
        if (!AddHeaderFooter(I("msg.eml"), Header, Footer, Conn, /*DeleteSource=*/false, {}, TextOnly, out))
            return "<failed>";
        EXPECT_NE(out, I("msg.eml"));
        EXPECT_EQ(Get("msg.eml"), Message) << "the source is never changed";
        std::string text;
        LoadFileToString(out, false, false, false, nullptr, text);
        OutFile = out;
        return text;
    }
    // The OS path of the last copy.
    std::string OutOsPath() const { return OutOsPathOf(OutFile); }
    // Every file under the test's folder.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& f : std::filesystem::recursive_directory_iterator(Dir))
            if (f.is_regular_file() && f.path().parent_path().filename() != "logs") names.insert(f.path().string());
        return names;
    }
    static std::string OutOsPathOf(std::string p) {
        for (char& c : p)
            if (c == '\\') c = '/';
        return p;
    }
    std::string OutFile;
};

TEST_F(HeaderFooterTest, BodyPartsTakeTheTemplatesInTheirOwnCoding) {
    const struct {
        const char* Name;
        std::string In, Expected;
        std::string Header = Head, Footer = Foot;
    } cases[] = {
        {"plain single part, header block unchanged",
         Crlf("From: a@example.com\nSubject: s\n\nHello\nWorld\n"),
         Crlf("From: a@example.com\nSubject: s\n\nHEAD\nHello\nWorld\nFOOT\n")},
        {"text and HTML alternatives",
         Crlf("Content-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n\nHi\n"
              "--b1\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n<p>Hi=3D</p>\n"
              "--b1--\n"),
         Crlf("Content-Type: multipart/alternative; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n\n"
              "HEAD\nHi\nFOOT\n"
              "--b1\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n"
              "<b>HEAD</b>\n<br/>\n<p>Hi=3D</p>\n\n<br/>\n<i>FOOT</i>\n"
              "--b1--\n")},
        {"mixed: the body, not the text attachment",
         Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nBody\n"
              "--b\nContent-Type: text/plain; name=\"a.txt\"\n\nAttached\n--b--\n"),
         Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nHEAD\nBody\nFOOT\n"
              "--b\nContent-Type: text/plain; name=\"a.txt\"\n\nAttached\n--b--\n")},
        {"mixed: a second text body stays as it is",
         Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nOne\n--b\nContent-Type: text/plain\n\nTwo\n"
              "--b--\n"),
         Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nHEAD\nOne\nFOOT\n"
              "--b\nContent-Type: text/plain\n\nTwo\n--b--\n")},
        {"base64 body coded again",
         Crlf("Content-Transfer-Encoding: base64\n\nSGVsb\nG8=\n"),
         Crlf("Content-Transfer-Encoding: base64\n\nSEVBRA0KSGVsbG8NCkZPT1Q=\n")},
        {"stuffing dots: one per line, kept and added",
         Crlf("Subject: s\n\n..dot\nx\n"), Crlf("Subject: s\n\nHEAD\n..dot\nx\n..sig\n"), Head, "data:.sig"},
        {"quoted-printable stuffing dots",
         Crlf("Content-Transfer-Encoding: quoted-printable\n\n..a=3D\n"),
         Crlf("Content-Transfer-Encoding: quoted-printable\n\nHEAD\n..a=3D\nFOOT\n")},
        {"template converted to the part's charset",
         "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nx\r\n",
         "Content-Type: text/plain; charset=iso-8859-1\r\n\r\n\xE9\r\nx\r\n", "data:%C3%A9", ""},
        {"unknown charset: the template stays UTF-8",
         "Content-Type: text/plain; charset=x-unknown-set\r\n\r\nx\r\n",
         "Content-Type: text/plain; charset=x-unknown-set\r\n\r\n\xC3\xA9\r\nx\r\n", "data:%C3%A9", ""},
        {"header only: no footer line", Crlf("\nbody\n"), Crlf("\nHEAD\nbody\n"), "data:HEAD", ""},
        {"template with its own line end", Crlf("\nbody\n"), Crlf("\ntop\nbody\nend\n"), "data:top%0D%0A",
         "data:end%0D%0A"},
        // A boundary of the enclosing multipart ends the alternative that
        // never closed: the attachment after it keeps its bytes.
        {"unclosed inner multipart",
         Crlf("Content-Type: multipart/mixed; boundary=out\n\n--out\n"
              "Content-Type: multipart/alternative; boundary=in\n\n--in\nContent-Type: text/plain\n\nHi\n"
              "--out\nContent-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64\n\n"
              "AAEC\n--out--\n"),
         Crlf("Content-Type: multipart/mixed; boundary=out\n\n--out\n"
              "Content-Type: multipart/alternative; boundary=in\n\n--in\nContent-Type: text/plain\n\n"
              "HEAD\nHi\nFOOT\n"
              "--out\nContent-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64\n\n"
              "AAEC\n--out--\n")},
    };
    for (const auto& c : cases) EXPECT_EQ(Tag(c.In, c.Header, c.Footer), c.Expected) << c.Name;
}

TEST_F(HeaderFooterTest, TemplatesFromFilesAndVariables) {
    Put("head.txt", "File head\r\n");
    Put("secret.txt", "SECRET");
    TSMTPConnection conn;
    conn.Public.From = "<ann@example.com>";
    const std::string include = "data:%25%25include%20" + URLEncode(I("secret.txt")) + "%25%25";
    const struct {
        const char* Name;
        std::string Header;
        bool TextOnly;
        std::string ExpectedBody;
    } cases[] = {
        {"relative name from the configuration folder", "head.txt", false, "File head\r\nbody\r\n"},
        {"unreadable file adds nothing", "missing.txt", false, "body\r\n"},
        {"variables of the connection", "data:from%20%25%25sender%25%25", false, "from <ann@example.com>\r\nbody\r\n"},
        {"a file may be included by the administrator's text", include, false, "SECRET\r\nbody\r\n"},
        {"text only: no file names", "head.txt", true, "body\r\n"},
        {"text only: inline text", "data:inline", true, "inline\r\nbody\r\n"},
        // Inline text of text-only callers reads no file.
        {"text only: no includes", include, true,
         "%%include " + I("secret.txt") + "%%\r\nbody\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Tag("Subject: s\r\n\r\nbody\r\n", c.Header, "", &conn, c.TextOnly), "Subject: s\r\n\r\n" + c.ExpectedBody)
            << c.Name;
}

TEST_F(HeaderFooterTest, FilesTheCallerGets) {
    const std::string message = "Subject: s\r\n\r\nbody\r\n";
    // Pairs of at most one character: an unchanged copy under a new name,
    // or nothing at all when the source may go.
    for (const char* pair : {"", ";"}) {
        Put("msg.eml", message);
        std::string out;
        ASSERT_TRUE(AddHeaderFooter(I("msg.eml"), pair, pair, nullptr, false, I("unused.tmp"), false, out));
        EXPECT_NE(out, I("msg.eml"));
        EXPECT_FALSE(Has("unused.tmp"));
        std::string copy;
        LoadFileToString(out, false, false, false, nullptr, copy);
        EXPECT_EQ(copy, message);
        ASSERT_TRUE(AddHeaderFooter(I("msg.eml"), pair, pair, nullptr, true, {}, false, out));
        EXPECT_EQ(out, I("msg.eml"));
        EXPECT_EQ(Get("msg.eml"), message);
    }
    // A target name is taken; the source goes once the copy stands.
    std::string out;
    ASSERT_TRUE(AddHeaderFooter(I("msg.eml"), "data:H", "", nullptr, true, I("sub/target.tmp"), false, out));
    EXPECT_EQ(out, I("sub/target.tmp"));
    EXPECT_EQ(Get("sub/target.tmp"), "Subject: s\r\n\r\nH\r\nbody\r\n");
    EXPECT_FALSE(Has("msg.eml"));
    // A message that cannot be opened: nothing written, the name kept.
    EXPECT_FALSE(AddHeaderFooter(I("none.eml"), "data:H", "", nullptr, true, I("t2.tmp"), false, out));
    EXPECT_EQ(out, I("none.eml"));
    EXPECT_FALSE(Has("t2.tmp"));
}

// No copy could be written: the failure is reported, the caller keeps
// the source (even when it asked for it to go) and no partial copy stays.
TEST_F(HeaderFooterTest, ACopyThatCannotBeWrittenLeavesTheSource) {
    if (testing::IsTestChild()) {
        testing::TestChildReady();
        testing::LimitFileSizeOfThisProcess(4096);
        std::string o;
        const bool ok = AddHeaderFooter(I("msg.eml"), "data:H", "data:F", nullptr, true, I("full.tmp"), false, o);
        testing::EndTestChild(ok ? 1 : o == I("msg.eml") ? 0 : 2);
    }
    const std::string message = "Subject: s\r\n\r\n" + std::string(20000, 'x') + "\r\n";
    Put("msg.eml", message);
    Put("file", "a file where a folder should be");
    std::string out;
    EXPECT_FALSE(AddHeaderFooter(I("msg.eml"), "data:H", "data:F", nullptr, true, I("file\\t.tmp"), false, out));
    EXPECT_EQ(out, I("msg.eml"));
    EXPECT_EQ(Get("msg.eml"), message);

    // The disk fills up while the copy is written.
    testing::TTestChild child;
    ASSERT_TRUE(child.Start(Dir, {}));
    const int code = child.Finish();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Get("msg.eml"), message);
    EXPECT_FALSE(Has("full.tmp"));
    for (const auto& e : std::filesystem::directory_iterator(Dir))
        EXPECT_EQ(e.path().filename().string().find(".cpy"), std::string::npos) << e.path();
}

// Input the walk must survive: deep nesting, boundaries that never close,
// a header without body, nothing at all.
TEST_F(HeaderFooterTest, BadMimeEndsAndKeepsEveryByte) {
    std::string deep = "Content-Type: multipart/mixed; boundary=d0\r\n\r\n";
    for (int i = 1; i < 100; ++i)
        deep += "--d" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=d" + std::to_string(i) +
                "\r\n\r\n";
    deep += "--d99\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n";
    const struct {
        const char* Name;
        std::string In;
    } cases[] = {
        {"100 levels deep", deep},
        {"boundary never closes", Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n")},
        {"header alone", Crlf("Subject: s\n")},
        {"empty file", ""},
        {"boundary line inside the part header",
         Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n--b--\n")},
    };
    for (const auto& c : cases) {
        const std::string out = Tag(c.In);
        ASSERT_NE(out, "<failed>") << c.Name;
        // Every line of the message is still there, in order.
        size_t at = 0;
        for (size_t start = 0; start < c.In.size();) {
            const size_t end = c.In.find("\r\n", start);
            const std::string line = c.In.substr(start, end - start);
            at = out.find(line, at);
            ASSERT_NE(at, std::string::npos) << c.Name << ": lost " << line;
            start = end == std::string::npos ? c.In.size() : end + 2;
        }
    }
}

// A multipart/alternative with a quoted-printable text of long lines and a
// base64 HTML part, inside a multipart/mixed with a binary attachment and
// an attached message: both readers find the templates in each alternative
// and every other part as it was.
TEST_F(HeaderFooterTest, ReadersFindTheTemplatesInEachAlternative) {
    const std::string longLine(300, 'q');
    const std::string html = "<html><body>" + std::string(200, 'h') + "</body></html>";
    std::string htmlB64;
    Base64EncodeLines(html, htmlB64);
    const std::string message =
        Crlf("From: a@example.com\nTo: b@example.com\nSubject: s\nMIME-Version: 1.0\n"
             "Content-Type: multipart/mixed; boundary=\"mix\"\n\n--mix\n"
             "Content-Type: multipart/alternative; boundary=\"alt\"\n\n--alt\n"
             "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n") +
        WrapQuotedPrintable(longLine) + "\r\nsecond=20\r\n" +
        Crlf("--alt\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: base64\n\n") + htmlB64 +
        Crlf("--alt--\n--mix\nContent-Type: application/octet-stream; name=\"a.bin\"\n"
             "Content-Transfer-Encoding: base64\n\nAAECA/8=\n--mix\nContent-Type: message/rfc822\n\n"
             "Subject: inner\nContent-Type: text/plain\n\ninner body\n--mix--\n");
    const std::string head = "data:%C3%A9t%C3%A9%20" + std::string(100, 'w') + ";data:%3Cp%3EHEAD%3C%2Fp%3E";
    const std::string out = Tag(message, head, Foot);
    ASSERT_NE(out, "<failed>");
    const std::string textHead = "\xC3\xA9t\xC3\xA9 " + std::string(100, 'w');
    // Readers give the line end before a boundary to the boundary.
    const std::string expectedText = textHead + "\r\n" + longLine + "\r\nsecond \r\nFOOT";
    const std::string expectedHtml = "<p>HEAD</p>\r\n<br/>\r\n" + html + "\r\n<br/>\r\n<i>FOOT</i>";

    const auto py = PartsWithPython(OutOsPath());
    ASSERT_EQ(testing::Field(py, "ERROR"), "<none>");
    EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
    ASSERT_EQ(testing::Field(py, "COUNT"), "4");
    // Python's quoted-printable decoder ends lines with LF alone.
    EXPECT_EQ(PythonPart(py, 0, "TEXT"), testing::LfLines(expectedText));
    EXPECT_EQ(PythonPart(py, 0, "CTE"), "quoted-printable");
    EXPECT_LE(std::stoi(PythonPart(py, 0, "LONGEST")), 76);
    EXPECT_EQ(PythonPart(py, 1, "TEXT"), expectedHtml);
    EXPECT_EQ(PythonPart(py, 1, "CTE"), "base64");
    EXPECT_EQ(PythonPart(py, 2, "TEXT"), "00010203ff");
    EXPECT_EQ(PythonPart(py, 3, "TEXT"), "inner body");

    const auto gm = PartsWithGMime(OutOsPath());
    ASSERT_TRUE(gm.Parsed);
    EXPECT_EQ(gm.Warnings, 0);
    ASSERT_EQ(gm.Parts.size(), 4u);
    EXPECT_EQ(gm.Parts[0].Content, expectedText);
    EXPECT_EQ(gm.Parts[1].Content, expectedHtml);
    EXPECT_EQ(HexOf(gm.Parts[2].Content), "00010203ff");
    EXPECT_EQ(gm.Parts[2].Name, "a.bin");
    EXPECT_EQ(gm.Parts[3].Content, "inner body");
    // The attached message is copied byte for byte.
    EXPECT_NE(out.find(Crlf("Subject: inner\nContent-Type: text/plain\n\ninner body\n--mix--\n")), std::string::npos);
}

// No body part can take the templates (the only text is inside an attached
// message, or there is no text at all): they come as new alternatives,
// first and last, labelled UTF-8.
TEST_F(HeaderFooterTest, NewPartsWhenNoBodyCanTakeThem) {
    const struct {
        const char* Name;
        std::string In;
        std::vector<std::string> Kept;  // contents of the original parts, in order
    } cases[] = {
        {"attached message only",
         Crlf("Subject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
              "Content-Type: message/rfc822\n\nSubject: inner\n\ninner body\n--b--\n"),
         {"inner body"}},
        {"a picture alone",
         Crlf("Subject: s\nMIME-Version: 1.0\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n"
              "iVBORw==\n"),
         {"89504e47"}},
    };
    const std::string head = "data:t%C3%AAte;data:%3Cp%3Et%C3%AAte%3C%2Fp%3E";
    for (const auto& c : cases) {
        ASSERT_NE(Tag(c.In, head, Foot), "<failed>") << c.Name;
        const auto py = PartsWithPython(OutOsPath());
        ASSERT_EQ(testing::Field(py, "ERROR"), "<none>") << c.Name;
        EXPECT_EQ(testing::Field(py, "TOP"), "multipart/mixed") << c.Name;
        const int n = std::stoi(testing::Field(py, "COUNT"));
        ASSERT_EQ(n, static_cast<int>(c.Kept.size()) + 4) << c.Name;
        EXPECT_EQ(PythonPart(py, 0, "TEXT"), "t\xC3\xAAte") << c.Name;
        EXPECT_EQ(PythonPart(py, 1, "TEXT"), "<p>t\xC3\xAAte</p>") << c.Name;
        for (size_t i = 0; i < c.Kept.size(); ++i) EXPECT_EQ(PythonPart(py, 2 + i, "TEXT"), c.Kept[i]) << c.Name;
        EXPECT_EQ(PythonPart(py, n - 2, "TEXT"), "FOOT") << c.Name;
        EXPECT_EQ(PythonPart(py, n - 1, "TEXT"), "<i>FOOT</i>") << c.Name;
        const auto gm = PartsWithGMime(OutOsPath());
        ASSERT_EQ(gm.Parts.size(), static_cast<size_t>(n)) << c.Name;
        EXPECT_EQ(gm.Parts[0].Content, "t\xC3\xAAte") << c.Name;
    }
}

// A header block the walk cannot see to its end (it runs to the end of the
// file, or past the size the part reader takes) has no body to take the
// templates: they never land among the header's fields.
TEST_F(HeaderFooterTest, TemplatesNeverJoinTheHeader) {
    std::string big = "Subject: s\r\n";
    for (int i = 0; i < 2100; ++i) big += "X-Pad-" + std::to_string(i) + ": p\r\n";
    const struct {
        const char* Name;
        std::string In;
        std::string HeaderBlock;  // fields of the message's header, each kept
    } cases[] = {
        {"header alone", "Subject: s\r\nTo: b@example.com\r\n", "Subject: s\r\nTo: b@example.com\r\n"},
        {"header longer than the part reader reads", big + "\r\nbody\r\n", big},
        {"part header alone at the end",
         Crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"), ""},
    };
    for (const auto& c : cases) {
        const std::string out = Tag(c.In);
        ASSERT_NE(out, "<failed>") << c.Name;
        const size_t end = out.find("\r\n\r\n");
        const std::string header = "\r\n" + (end == std::string::npos ? out : out.substr(0, end + 2));
        EXPECT_EQ(header.find("\r\nHEAD\r\n"), std::string::npos) << c.Name;
        EXPECT_EQ(header.find("\r\nFOOT\r\n"), std::string::npos) << c.Name;
        for (size_t at = 0; at < c.HeaderBlock.size();) {
            const size_t lf = c.HeaderBlock.find("\r\n", at);
            EXPECT_NE(header.find("\r\n" + c.HeaderBlock.substr(at, lf + 2 - at)), std::string::npos) << c.Name;
            at = lf + 2;
        }
        // No part header takes a template line either.
        EXPECT_EQ(out.find("Content-Type: text/plain\r\nHEAD"), std::string::npos) << c.Name;
    }
}

// A read error ends the copy as a failure, not as the end of the message:
// the caller keeps the source instead of a cut copy.
TEST_F(HeaderFooterTest, AReadErrorIsNoEndOfMessage) {
    // Reading this file's first bytes fails with an in/out error.
    std::string out;
    EXPECT_FALSE(AddHeaderFooter("/proc/self/mem", "data:H", "data:F", nullptr, false, I("t.tmp"), false, out));
    EXPECT_EQ(out, "/proc/self/mem");
    EXPECT_FALSE(Has("t.tmp"));
}

// Names near the file system's limit: the copy's working names (longer
// than the target's) cannot be made. Whether the call fails or finds
// another way, the source stays unless the copy replaced it, and no file is
// left behind but the copy it answers.
TEST_F(HeaderFooterTest, LongNamesLeaveNoFileBehind) {
    const std::string plain = "Subject: s\r\n\r\nbody\r\n";
    const std::string picture = Crlf("Subject: s\nMIME-Version: 1.0\nContent-Type: image/png\n"
                                     "Content-Transfer-Encoding: base64\n\niVBORw==\n");
    const std::string savedSuffix = GetNodeSuffix();
    for (const size_t length : {200, 240, 246, 250, 255}) {
        for (const std::string* message : {&plain, &picture}) {
            for (const bool deleteSource : {false, true}) {
                for (const bool named : {true, false}) {
                    SCOPED_TRACE(std::to_string(length) + (message == &plain ? " plain" : " picture") +
                                 (deleteSource ? " delete" : " keep") + (named ? " named" : " temp"));
                    // Unnamed, the target is a temporary name about as long,
                    // through the node suffix.
                    SetNodeSuffix(named ? savedSuffix : std::string(length - 30, 'n'));
                    const std::string target = named ? I(std::string(length - 4, 't') + ".tmp") : std::string();
                    Put("msg.eml", *message);
                    const std::set<std::string> before = Files();
                    std::string out;
                    const bool ok =
                        AddHeaderFooter(I("msg.eml"), "data:H", "data:F", nullptr, deleteSource, target, false, out);
                    SetNodeSuffix(savedSuffix);
                    std::vector<std::string> left;
                    for (const std::string& f : Files())
                        if (!before.count(f) && (!ok || f != OutOsPathOf(out))) left.push_back(f);
                    EXPECT_TRUE(left.empty()) << left.front();
                    if (!ok || !deleteSource) {
                        EXPECT_EQ(Get("msg.eml"), *message);
                    }
                    if (ok) {
                        std::string text;
                        LoadFileToString(out, false, false, false, nullptr, text);
                        EXPECT_GT(text.size(), message->size());
                        std::filesystem::remove(OutOsPathOf(out));
                    }
                    std::filesystem::remove(P("msg.eml"));
                }
            }
        }
    }
}

// A variable's value comes from the message: a subject that decodes to line
// breaks (CR LF, or a bare CR, which readers take as a line end too) and a
// boundary line must not end the multipart inside the text, nor start a
// part whose header lines the subject wrote.
TEST_F(HeaderFooterTest, AVariableCannotCloseTheMultipart) {
    const std::string body = "--b\r\nContent-Type: text/plain\r\n\r\nBody\r\n--b\r\nContent-Type: application/pdf; "
                             "name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBE\r\n--b--\r\n";
    for (const char* subject : {"=?utf-8?Q?x=0D=0A--b--=0D=0A--b=0D=0Ay?=",
                                "=?utf-8?Q?x=0D--b=0DContent-Type:_text/html=0D=0D<p>y?="}) {
        for (const char* coding : {"", "Content-Transfer-Encoding: quoted-printable\r\n"}) {
            SCOPED_TRACE(std::string(subject) + " " + coding);
            std::string message = std::string("Subject: ") + subject + "\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + body;
            message.insert(message.find("\r\n\r\nBody") + 2, coding);
            Put("msg.eml", message);
            TSMTPConnection conn;
            conn.FileName = I("msg.eml");
            ASSERT_NE(Tag(message, "data:%25%25subject%25%25", "", &conn), "<failed>");
            const auto py = PartsWithPython(OutOsPath());
            ASSERT_EQ(testing::Field(py, "ERROR"), "<none>");
            ASSERT_EQ(testing::Field(py, "COUNT"), "2");
            EXPECT_EQ(PythonPart(py, 0, "TYPE"), "text/plain");
            EXPECT_EQ(PythonPart(py, 1, "TEXT"), "255044");
        }
    }
}

} // namespace
} // namespace corvane::header_footer_tests
