// Catalog accounts: the CATALOG elements of a catalog file, the request
// lines (GET, DIR, SENDTO with passwords, rights and packages) and the
// answer message as Python's email package, its zipfile and GMime read it.
#include "mail/CatalogRequests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "MimePartsPeers.h"
#include "PythonMessagePeer.h"
#include "SentMessagesSupport.h"
#include "accounts/AccountRecord.h"
#include "mail/CatalogItems.h"
#include "mail/SMTPConnection.h"

namespace corvane::catalog_tests {
namespace {

using testing::SentMessages;

TEST(CatalogItemsTest, ElementsReadIntoItems) {
    // Longer than the 255 bytes a path may have, and used for PATH and ITEMS alike to show that
    // only the path is cut.
    const std::string longPath(300, 'p');
    // The expected values follow the order Name, Pass, PathEnabled, Recursive, Package, Path,
    // PackageName, Items. A flag is on for "yes", "TRUE" in capitals or a number such as 2, and
    // off for "no", "0", "x" or a missing child.
    const struct {
        const char* Name;
        std::string Element;
        TCatalogItem Expected;
    } cases[] = {
        {"every child",
         "<NAME>Docs</NAME><PASS>pw</PASS><PATHENABLED>yes</PATHENABLED><RECURSIVE>TRUE</RECURSIVE>"
         "<PACKAGE>2</PACKAGE><PATH>c:\\pub</PATH><PACKAGENAME>all</PACKAGENAME><ITEMS>a|x\nb|y</ITEMS>",
         {"Docs", "pw", true, true, true, "c:\\pub", "all", "a|x\nb|y"}},
        {"missing children", "<NAME>n</NAME>", {"n", "", false, false, false, "", "", ""}},
        {"flags that say no, entities decoded",
         "<NAME>a&amp;b</NAME><PATHENABLED>no</PATHENABLED><RECURSIVE>0</RECURSIVE><PACKAGE>x</PACKAGE>",
         {"a&b", "", false, false, false, "", "", ""}},
        {"long texts cut to 255", "<PATH>" + longPath + "</PATH><ITEMS>" + longPath + "</ITEMS>",
         {"", "", false, false, false, longPath.substr(0, 255), "", longPath}},
    };
    for (const auto& c : cases) {
        TCatalogItem item;
        // Old values go in first, since a child missing from the element has to reset its field.
        // Without that, an item reused for several elements would keep the name or flags of the
        // one before.
        item.Name = "stale";
        item.Package = true;
        ReadCatalogItem(c.Element, item);
        EXPECT_EQ(item.Name, c.Expected.Name) << c.Name;
        EXPECT_EQ(item.Pass, c.Expected.Pass) << c.Name;
        EXPECT_EQ(item.PathEnabled, c.Expected.PathEnabled) << c.Name;
        EXPECT_EQ(item.Recursive, c.Expected.Recursive) << c.Name;
        EXPECT_EQ(item.Package, c.Expected.Package) << c.Name;
        EXPECT_EQ(item.Path, c.Expected.Path) << c.Name;
        EXPECT_EQ(item.PackageName, c.Expected.PackageName) << c.Name;
        EXPECT_EQ(item.Items, c.Expected.Items) << c.Name;
    }
}

// Builds a small file tree and a catalog file over it for each test. Tests then either parse
// single lines on a request record, which shows the answer and attachments directly, or send a
// whole message through the handler and look at what was sent.
class CatalogRequestsTest : public testing::SentMessagesTest {
protected:
    void SetUp() override {
        // The base class is set up first, before any file is put in place.
        SentMessagesTest::SetUp();
        // Lies beside "pub", not in it, so a name that climbs out of the catalog's folder would
        // find a real file here. A refusal in the tests therefore comes from the path check and
        // not from a missing file.
        Put("files/readme.txt", "read me");
        Put("pub/a.txt", "alpha");
        Put("pub/my file.txt", "mine");
        // Exists on disk and is listed by DIR, yet GET refuses it for its name.
        Put("pub/aux.txt", "a device name on the system's own platform");
        // Its absence from the expected listings shows that names starting with a dot are left
        // out.
        Put("pub/.hidden", "h");
        Put("pub/sub/b.txt", "beta");
        // Each catalog covers one situation: Docs has named items and a folder without subfolders,
        // deep goes into subfolders, secret has a password and items but no folder, pack sends
        // folders as archives, and nopath allows a folder without naming one. ITEMS holds one
        // "name|path" pair per line. The path of deep ends in a backslash to show that the
        // separator is not doubled when a name is added.
        Put("catalog.xml",
            "<CATALOGS><CATALOG><NAME>Docs</NAME><ITEMS>readme|" + I("files/readme.txt") + "\ngone|" +
                I("files/gone.txt") + "</ITEMS><PATHENABLED>1</PATHENABLED><PATH>" + I("pub") +
                "</PATH></CATALOG>\n"
                "<CATALOG><NAME>deep</NAME><PATHENABLED>yes</PATHENABLED><RECURSIVE>true</RECURSIVE><PATH>" +
                I("pub") + "\\</PATH></CATALOG>\n<CATALOG><NAME>secret</NAME><PASS>pw</PASS><ITEMS>s|" +
                I("files/readme.txt") + "</ITEMS></CATALOG>\n"
                "<CATALOG><NAME>pack</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE><PACKAGE>1</PACKAGE>"
                "<PACKAGENAME>bundle</PACKAGENAME><PATH>" +
                I("pub") +
                "</PATH></CATALOG>\n<CATALOG><NAME>nopath</NAME><PATHENABLED>1</PATHENABLED></CATALOG></CATALOGS>\n");
        Catalog = testing::MakeRecord(aaCatalog, "cat");
        Catalog.CatalogFile = "catalog.xml";
        // All three rights are on by default; a test that needs a refusal turns one off.
        Catalog.CatalogGet = Catalog.CatalogDir = Catalog.CatalogSendTo = 1;
        Catalog.CatalogSender = lsOwner;
    }

    // The request record of Catalog with its catalog file.
    TCatalogRequest Request() const {
        // Built from the current state of Catalog at each call, so a test has to change the
        // password or rights before it asks for a request. The record collects answer text,
        // attachments and a command count over all lines parsed into it, which is why most cases
        // take a new one.
        TCatalogRequest r;
        LoadCatalogFile(I("catalog.xml"), r.Catalogs);
        r.Password = Catalog.CatalogPassword.Str();
        r.MayGet = Catalog.CatalogGet;
        r.MayDir = Catalog.CatalogDir;
        r.MaySendTo = Catalog.CatalogSendTo;
        return r;
    }

    // Runs a request message through the handler; the answers sent.
    void Send(const std::string& Message, const std::string& EnvelopeFrom = "<req@far.net>") {
        Put("req.tmp", Message);
        TSMTPConnection conn;
        conn.FileName = I("req.tmp");
        // The envelope sender is the last choice for the answer's address, and with lsSender it is
        // also the answer's sender.
        conn.Public.From = EnvelopeFrom;
        // A recognisable count, which the answer is expected to carry on.
        conn.Public.RecurseCount = 3;
        // The last argument is the catalog's own address, the answer's sender under lsOwner. The
        // handler has to report success even where no answer goes out, since tests without an
        // answer pass through here too.
        EXPECT_TRUE(HandleCatalogRequest(conn, Catalog, "<cat@example.com>"));
    }
    // The answer's OS path, written for the readers.
    std::string SaveAnswer(const std::string& Text) {
        Put("answer.eml", Text);
        return P("answer.eml");
    }

    // Read when Request or Send is called, so changes made by a test between two calls take effect
    // with the next one.
    TUserSetting Catalog{};
};

// Listing times vary: "hh:nn m/d/yyyy" becomes "T".
std::string WithoutTimes(const std::string& Text) {
    // Static, so the expression is compiled once and not for each case. The hour and minute have
    // two digits, while month and day may have one.
    static const std::regex time("[0-9]{2}:[0-9]{2} [0-9]{1,2}/[0-9]{1,2}/[0-9]{4}");
    return std::regex_replace(Text, time, "T");
}

TEST_F(CatalogRequestsTest, RequestLinesAndTheirResults) {
    // The named items come first, then the folder's files in name order, then the subfolder with a
    // backslash after it. The item "gone" is left out because its file does not exist.
    const std::string listing = "readme, 7 bytes, T\r\na.txt, 5 bytes, T\r\naux.txt, 42 bytes, T\r\n"
                                "my file.txt, 4 bytes, T\r\nsub\\\r\n";
    // Commands and catalog names ignore case, runs of spaces count as one even inside quotes, and
    // a quote left open runs to the end of the line. A catalog's password follows the item name,
    // while the account's password comes right after the command. Docs refuses "sub/b.txt" that
    // deep serves, because Docs does not go into subfolders. A folder that DIR may not enter gives
    // the listing of the catalog's top folder instead.
    const struct {
        const char* Line;
        std::string Expected;
        std::vector<std::string> Attachments;  // name "=" path, "+" for a package
        // The defaults let the rows without an account password or a missing right stop after the
        // attachments.
        const char* Password = "";
        bool MayGet = true;
    } cases[] = {
        {"GET Docs readme", "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n",
         {"readme.txt=" + I("files/readme.txt")}},
        {"get  docs  \"my  file.txt\"", "Enclosed item my file.txt [my file.txt] from the catalog Docs\r\n\r\n",
         {"my file.txt=" + I("pub") + "\\my file.txt"}},
        {"GET Docs gone", "File " + I("files/gone.txt") + " not found\r\n\r\n", {}},
        {"GET Docs missing", "File missing not found\r\n\r\n", {}},
        {"GET Docs ../files/readme.txt", "File ../files/readme.txt not found\r\n\r\n", {}},
        {"GET Docs sub/b.txt", "File sub/b.txt not found\r\n\r\n", {}},
        {"GET deep sub/b.txt", "Enclosed item sub/b.txt [b.txt] from the catalog deep\r\n\r\n",
         {"b.txt=" + I("pub") + "\\sub\\b.txt"}},
        {"GET deep \"sub/b.txt", "Enclosed item sub/b.txt [b.txt] from the catalog deep\r\n\r\n",
         {"b.txt=" + I("pub") + "\\sub\\b.txt"}},
        {"GET deep /etc/passwd", "File /etc/passwd not found\r\n\r\n", {}},
        {"GET deep sub\\..\\..\\files\\readme.txt", "File sub\\..\\..\\files\\readme.txt not found\r\n\r\n", {}},
        {"GET deep aux.txt", "File aux.txt not found\r\n\r\n", {}},
        {"GET secret s", "Incorrect password\r\n\r\n", {}},
        {"GET secret s pw", "Enclosed item s [readme.txt] from the catalog secret\r\n\r\n",
         {"readme.txt=" + I("files/readme.txt")}},
        {"GET secret other pw", "Catalog or item other not found\r\n\r\n", {}},
        {"GET nope x", "Catalog or item  not found\r\n\r\n", {}},
        // No folder to take names from: not the process's current one.
        {"GET nopath a.txt", "Catalog or item a.txt not found\r\n\r\n", {}},
        {"GET pack sub", "Enclosed item bundle.zip [sub] from the catalog pack\r\n\r\n",
         {"bundle.zip+" + I("pub") + "\\sub"}},
        {"DIR Docs", "The Docs catalog contains the following files:\r\n\r\n" + listing + "\r\n", {}},
        {"DIR Docs sub", "The Docs catalog contains the following files:\r\n\r\n" + listing + "\r\n", {}},
        {"DIR deep sub", "The deep catalog contains the following files:\r\n\r\nb.txt, 4 bytes, T\r\n\r\n", {}},
        {"DIR deep ../..",
         "The deep catalog contains the following files:\r\n\r\n" + listing.substr(listing.find("a.txt")) + "\r\n",
         {}},
        {"GET acct Docs readme", "Enclosed item readme [readme.txt] from the catalog Docs\r\n\r\n",
         {"readme.txt=" + I("files/readme.txt")}, "acct"},
        {"GET wrong Docs readme", "Incorrect password\r\n\r\n", {}, "acct"},
        {"SENDTO acct x@y.org", "", {}, "acct"},
        {"GET Docs readme", "Insufficient rights\r\n\r\n", {}, "", false},
    };
    for (const auto& c : cases) {
        // Set in every round, or the password "acct" of one row would still be asked for in the
        // next.
        Catalog.CatalogPassword = c.Password;
        Catalog.CatalogGet = c.MayGet;
        TCatalogRequest r = Request();
        ParseCatalogCommand(r, c.Line);
        // A refused or failed command counts as well: the sender gets an answer that says why.
        EXPECT_EQ(r.Commands, 1) << c.Line;
        EXPECT_EQ(WithoutTimes(r.Answer), c.Expected) << c.Line;
        std::vector<std::string> attachments;
        // The same notation as in the table, with "+" in place of "=" for a folder that is to be
        // packed.
        for (const TCatalogAttachment& a : r.Attachments) attachments.push_back(a.Name + (a.Pack ? "+" : "=") + a.Path);
        EXPECT_EQ(attachments, c.Attachments) << c.Line;
    }
    // Catalog still has the last row's values here: no password, but also no right to GET. SENDTO
    // has a right of its own and is not touched by that.
    TCatalogRequest r = Request();
    ParseCatalogCommand(r, "SENDTO \"Ann <x@y.org>\"");
    // The display name is dropped and only the part in angle brackets is kept.
    EXPECT_EQ(r.SendTo, "<x@y.org>");
    ParseCatalogCommand(r, "HELLO there");
    EXPECT_EQ(r.Commands, 1) << "other lines are no commands";
    EXPECT_EQ(r.Answer, "");
}

// Two GET lines, then an empty line: one answer with two result lines and
// two attachments, from the catalog's address to the From of the request.
TEST_F(CatalogRequestsTest, OneAnswerForTheWholeRequest) {
    // The third GET stands after the empty line that ends the request, so a.txt must not be
    // enclosed. The part count of three below, one text and two files, would be four if it were.
    Send("From: Req <req@far.net>\r\nSubject: files\r\n\r\nGET Docs readme\r\nGET deep sub/b.txt\r\n\r\n"
         "GET deep a.txt\r\n");
    ASSERT_EQ(SentMessages().size(), 1u);
    const testing::TSentMessage& m = SentMessages()[0];
    EXPECT_EQ(m.From, "<cat@example.com>");
    // A recipient is stored with a semicolon after it, even when there is just one.
    EXPECT_EQ(m.To, "<req@far.net>;");
    EXPECT_EQ(m.RecurseCount, 3);
    EXPECT_EQ(FieldOf(HeaderOf(m.Text), "Subject"), "Catalog server response");
    const std::string path = SaveAnswer(m.Text);
    // Two independent readers parse the same saved answer, so an error in the MIME structure that
    // one of them tolerates can still be noticed by the other.
    const auto py = testing::PartsWithPython(path);
    // Checked with ASSERT because the remaining fields mean nothing once the reader has failed.
    ASSERT_EQ(testing::Field(py, "ERROR"), "<none>");
    EXPECT_EQ(testing::Field(py, "TOP"), "multipart/mixed");
    EXPECT_EQ(testing::Field(py, "DEFECTS"), "");
    ASSERT_EQ(testing::Field(py, "COUNT"), "3");
    // The answer's result lines end in CRLF, but the text is compared with plain LF, as the Python
    // side gives it.
    EXPECT_EQ(testing::PythonPart(py, 0, "TEXT"),
              "Enclosed item readme [readme.txt] from the catalog Docs\n\n"
              "Enclosed item sub/b.txt [b.txt] from the catalog deep\n\n");
    EXPECT_EQ(testing::PythonPart(py, 1, "NAME"), "readme.txt");
    // The file contents are compared as hex digits, so each byte counts.
    EXPECT_EQ(testing::PythonPart(py, 1, "TEXT"), testing::HexOf("read me"));
    EXPECT_EQ(testing::PythonPart(py, 2, "NAME"), "b.txt");
    EXPECT_EQ(testing::PythonPart(py, 2, "TEXT"), testing::HexOf("beta"));
    const auto gm = testing::PartsWithGMime(path);
    ASSERT_EQ(gm.Parts.size(), 3u);
    EXPECT_EQ(gm.Warnings, 0);
    EXPECT_EQ(gm.Parts[1].Name, "readme.txt");
    EXPECT_EQ(gm.Parts[2].Content, "beta");
}

// A package catalog sends a fetched folder as one ZIP archive named by the
// catalog, which zipfile opens.
TEST_F(CatalogRequestsTest, PackagesAreZipArchives) {
    // A file one level further down shows that packing takes the whole tree under the folder. The
    // archive's listing is then searched for each name with its size: "beta" has four bytes and
    // "gamma" five.
    Put("pub/sub/deeper/c.txt", "gamma");
    Send("From: req@far.net\r\n\r\nGET pack sub\r\n");
    ASSERT_EQ(SentMessages().size(), 1u);
    const auto py = testing::PartsWithPython(SaveAnswer(SentMessages()[0].Text));
    ASSERT_EQ(testing::Field(py, "ERROR"), "<none>");
    ASSERT_EQ(testing::Field(py, "COUNT"), "2");
    EXPECT_EQ(testing::PythonPart(py, 1, "NAME"), "bundle.zip");
    const std::string zip = testing::PythonPart(py, 1, "ZIP");
    EXPECT_NE(zip.find("b.txt:4"), std::string::npos) << zip;
    EXPECT_NE(zip.find("c.txt:5"), std::string::npos) << zip;
    EXPECT_EQ(zip.find("bad="), std::string::npos) << zip;
    EXPECT_TRUE(TempFiles().empty()) << "the archive goes once it is sent";
}

TEST_F(CatalogRequestsTest, WhoGetsTheAnswer) {
    // The answer's address is looked for in a fixed order: SENDTO in the request, then Reply-To,
    // then From, then the envelope sender. The first one present decides, and one that is refused
    // is not replaced by the next: the row with a list of addresses has a usable From and still
    // gets no answer.
    const struct {
        const char* Name;
        std::string Message;
        std::string EnvelopeFrom;
        // Chooses the answer's envelope sender: lsSender takes that of the request, lsEmpty gives
        // "<>", and lsOwner gives the catalog's own address.
        uint8_t Sender;
        // When true, the request is read from the Subject line.
        bool Subject;
        std::string To, AnswerFrom;  // To empty: no answer
    } cases[] = {
        {"Reply-To before From", "From: a@far.net\r\nReply-To: =?utf-8?Q?R?= <r@far.net>\r\n\r\nGET Docs readme\r\n",
         "<e@far.net>", lsSender, false, "<r@far.net>;", "<e@far.net>"},
        {"SENDTO before both", "From: a@far.net\r\nReply-To: r@far.net\r\n\r\nSENDTO s@far.net\r\nDIR Docs\r\n",
         "<e@far.net>", lsEmpty, false, "<s@far.net>;", "<>"},
        {"the envelope sender last", "Subject: x\r\n\r\nGET Docs readme\r\n", "<e@far.net>", lsOwner, false,
         "<e@far.net>;", "<cat@example.com>"},
        {"the subject as the request", "From: a@far.net\r\nSubject: GET Docs readme\r\n\r\nGET nothing\r\n", "<>",
         lsOwner, true, "<a@far.net>;", "<cat@example.com>"},
        // The answer goes to one address: a list would send the files to
        // every address in it.
        {"SENDTO a list", "From: a@far.net\r\n\r\nSENDTO s@far.net;t@far.net\r\nGET Docs readme\r\n", "<>", lsOwner,
         false, "", ""},
        {"an empty line ends the request", "From: a@far.net\r\n\r\nhello\r\n\r\nGET Docs readme\r\n", "<>", lsOwner, false, "",
         ""},
    };
    for (const auto& c : cases) {
        // The store of sent messages is shared by all rounds, so it is emptied first; otherwise
        // the size check would count earlier answers.
        SentMessages().clear();
        Catalog.CatalogSender = c.Sender;
        Catalog.CatalogSubject = c.Subject;
        Send(c.Message, c.EnvelopeFrom);
        if (c.To.empty()) {
            EXPECT_TRUE(SentMessages().empty()) << c.Name;
            // Without an answer there is no first message, and the checks below would index an
            // empty list.
            continue;
        }
        ASSERT_EQ(SentMessages().size(), 1u) << c.Name;
        EXPECT_EQ(SentMessages()[0].To, c.To) << c.Name;
        EXPECT_EQ(SentMessages()[0].From, c.AnswerFrom) << c.Name;
    }
}

TEST_F(CatalogRequestsTest, AnUnreadableCatalogFileHasNoCatalogs) {
    // Replaces the name given in SetUp. The failed load is not an error for the handler: the
    // request is answered as if the account had no catalogs.
    Catalog.CatalogFile = "missing.xml";
    Send("From: a@far.net\r\n\r\nGET Docs readme\r\n");
    ASSERT_EQ(SentMessages().size(), 1u);
    // The two spaces before "not found" are where the item name would stand; it is left empty when
    // the catalog itself is unknown.
    EXPECT_NE(SentMessages()[0].Text.find("\r\n\r\nCatalog or item  not found\r\n"), std::string::npos);
}

// A link inside a catalog's folder may lead anywhere: it is neither fetched,
// packed, listed nor listed into.
TEST_F(CatalogRequestsTest, LinksLeadNowhere) {
    // Outside "pub", and reached only through the two links made below, one to the file and one to
    // its folder.
    Put("outside/secret.txt", "secret");
    std::filesystem::create_symlink(P("outside/secret.txt"), P("pub/link.txt"));
    std::filesystem::create_directory_symlink(P("outside"), P("pub/ldir"));
    // The catalogs deep and pack both go into subfolders, so the refusals come from the links and
    // not from the depth. DIR on the linked folder falls back to the top listing, in which neither
    // link is named.
    const struct {
        const char* Line;
        std::string Expected;
    } cases[] = {
        {"GET deep link.txt", "File link.txt not found\r\n\r\n"},
        {"GET deep ldir/secret.txt", "File ldir/secret.txt not found\r\n\r\n"},
        {"GET pack ldir", "File ldir not found\r\n\r\n"},
        {"DIR deep ldir", "The deep catalog contains the following files:\r\n\r\na.txt, 5 bytes, T\r\n"
                          "aux.txt, 42 bytes, T\r\nmy file.txt, 4 bytes, T\r\nsub\\\r\n\r\n"},
    };
    for (const auto& c : cases) {
        TCatalogRequest r = Request();
        ParseCatalogCommand(r, c.Line);
        EXPECT_EQ(WithoutTimes(r.Answer), c.Expected) << c.Line;
        // Checked besides the text, since a file could be attached even though the answer line
        // says it was not found.
        EXPECT_TRUE(r.Attachments.empty()) << c.Line;
    }
}

// An answer address decoded from a header that holds line breaks is no
// address: the files go nowhere, and no header line comes of it.
TEST_F(CatalogRequestsTest, NoAnswerToAnAddressWithLineBreaks) {
    // The line break exists only after the encoded word is decoded, so checking the raw header
    // line would not find it. The first value holds CRLF inside an address in angle brackets, the
    // second a lone LF in an address without them.
    for (const char* replyTo : {"=?utf-8?Q?=3C=22a=0D=0ABcc=3Ae=40x.org=22=40far.net=3E?=",
                                "=?utf-8?Q?=22a=0ABcc=3Ae=40x.org=22=40far.net?="}) {
        SentMessages().clear();
        // The usable From is no substitute here: once Reply-To is refused, nothing is sent.
        Send("From: a@far.net\r\nReply-To: " + std::string(replyTo) + "\r\n\r\nGET Docs readme\r\n");
        EXPECT_TRUE(SentMessages().empty()) << replyTo;
    }
}

// A request that names one file many times (in any spelling) gets a result
// line each time and the file once: the answer does not grow by the file
// per line.
TEST_F(CatalogRequestsTest, AFileIsEnclosedOnce) {
    // One request takes all eight lines, since repeated files can be recognised only among the
    // attachments already collected in it.
    TCatalogRequest r = Request();
    // Three files or folders in several spellings: a.txt four times, readme.txt through two
    // different catalogs, and the folder "sub" twice. The readme case shows that the path decides,
    // not the catalog or the item name.
    for (const char* line : {"GET deep a.txt", "GET deep a.txt", "GET deep ./a.txt", "GET deep .//a.txt",
                             "GET Docs readme", "GET secret s pw", "GET pack sub", "GET pack ./sub/"})
        ParseCatalogCommand(r, line);
    EXPECT_EQ(r.Commands, 8);
    size_t lines = 0;
    // Counts the result lines by searching on from one character past the last match; the loop
    // ends when nothing more is found.
    for (size_t at = r.Answer.find("Enclosed item "); at != std::string::npos;
         at = r.Answer.find("Enclosed item ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 8u);
    std::vector<std::string> attachments;
    for (const TCatalogAttachment& a : r.Attachments) attachments.push_back(a.Name + (a.Pack ? "+" : "=") + a.Path);
    // The attachments stand in the order in which they were first asked for, and later repeats do
    // not move them.
    const std::vector<std::string> expected = {"a.txt=" + I("pub") + "\\a.txt", "readme.txt=" + I("files/readme.txt"),
                                               "bundle.zip+" + I("pub") + "\\sub"};
    EXPECT_EQ(attachments, expected);
}

} // namespace
} // namespace corvane::catalog_tests
