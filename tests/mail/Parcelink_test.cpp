// The Parcelink action: attachments stored through the groupware service's
// pipe (served by the real groupware on the test's own SQLite database) and
// read back through the groupware; the result codes; the template markup
// and the link header; the server files a part may stand for; and the
// changed messages as Python's email package and GMime read them.
#include "mail/Parcelink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GWSessionFixture.h"
#include "MimePartsPeers.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWFolderList.h"
#include "groupware/GWFolders.h"
#include "lib/ApiResultTable.h"
#include "lib/URLCoding.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/ContentFilterApply.h"
#include "mail/ContentFilterUnit.h"
#include "mail/SMTPConnection.h"
#include "net/DigestUnit.h"
#include "platform/Paths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/SharedSettings.h"
#include "support/GroupwareAPIService.h"
#include "support/PeerScript.h"

namespace corvane::parcelink_tests {
namespace {

using testing::TGroupwareAPIService;
using TOverrides = std::map<std::string, std::string>;

// Python script run over a changed message. The tests look its answers up by key: ERROR, DEFECTS,
// NAMES, LINKS, PLAIN and HTML for the whole message, and L0_NAME, L0_SIZE, L0_URL, L0_ALL and so
// on for each link field in turn.
const std::string LinkPeer = std::string(CORVANE_TEST_DATA) + "/parcelink_peer.py";

// Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The input has to use bare LF: text that
// already holds CRLF would come out as CR CR LF.
std::string Crlf(const std::string& Text) {
    std::string r;
    for (const char c : Text) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// A message with a text and an HTML body and the parts given as name (none:
// no file name), content type, content and extra header lines.
struct TPart {
    // Content goes into the message as it stands, so a part that declares base64 must bring
    // encoded text. Extra is either empty or whole header lines, each ending in "\n"; without that
    // last "\n" the blank line that ends the part's headers would be missing.
    std::string Name, Type, Content, Extra;
};

// Builds a multipart with boundary b1 whose first part is a multipart/alternative, boundary b2,
// holding the text and HTML bodies; the given parts follow. An empty list therefore still gives a
// well-formed message, one without attachments. TopType changes the outer type alone, which is how
// a test gets a message that says it is signed.
std::string Message(const std::vector<TPart>& Parts, const std::string& TopType = "multipart/mixed") {
    std::string m = "From: a@example.com\nTo: jo@example.com\nSubject: files\nMIME-Version: 1.0\n"
                    "Content-Type: " + TopType + "; boundary=\"b1\"\n\n"
                    "--b1\nContent-Type: multipart/alternative; boundary=\"b2\"\n\n"
                    "--b2\nContent-Type: text/plain; charset=utf-8\n\nHello there\n"
                    "--b2\nContent-Type: text/html; charset=utf-8\n\n<p>Hello there</p>\n--b2--\n";
    for (const TPart& p : Parts) {
        m += "--b1\nContent-Type: " + p.Type;
        if (!p.Name.empty())
            m += "; name=\"" + p.Name + "\"\nContent-Disposition: attachment; filename=\"" + p.Name + "\"";
        // The first "\n" ends the last header line written above, and the one after Extra is the
        // blank line before the content. With an empty Extra the two stand together and still form
        // that blank line.
        m += "\n" + p.Extra + "\n" + p.Content + "\n";
    }
    // The text is put together with bare LF and converted here in one go, part contents included,
    // so a test that compares bytes must compare with this result and not with its own strings.
    return Crlf(m + "--b1--\n");
}

// The link fields as GMime reads them: "size|name|url|all" each.
std::vector<std::string> GMimeLinkHeaders(const std::string& OsPath) {
    // The call is made for its side effect; the parts it returns are dropped.
    testing::PartsWithGMime(OsPath);  // initialises GMime
    std::vector<std::string> fields;
    GMimeStream* stream = g_mime_stream_fs_open(OsPath.c_str(), O_RDONLY, 0644, nullptr);
    if (!stream) return fields;
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // A message GMime can't build leaves the list empty, so a comparison with the expected fields
    // fails instead of crashing.
    if (message) {
        GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
        for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
            // Header names compare without regard to case, and matches are added in header order,
            // so the caller can expect the files first and the link to all of them last.
            if (g_ascii_strcasecmp(g_mime_header_get_name(h), "X-Corvane-Parcelink") != 0) continue;
            GMimeParamList* params = g_mime_param_list_parse(nullptr, g_mime_header_get_value(h));
            std::string field;
            for (const char* key : {"size", "name", "url", "all"}) {
                // An absent parameter gives an empty string, and "all" gets no bar after it. A
                // file's field thus ends in a bar, as in "15|report.bin|<url>|", while the ZIP's
                // ends in "|true".
                GMimeParam* p = params ? g_mime_param_list_get_parameter(params, key) : nullptr;
                field += std::string(p ? g_mime_param_get_value(p) : "") + (std::string(key) == "all" ? "" : "|");
            }
            if (params) g_object_unref(params);
            fields.push_back(field);
        }
        // The header list and its headers belong to the message, so it is released after the loop
        // has finished with them. The parsed parameter list is an object of its own and is
        // released once per field.
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return fields;
}

// Gives each test its own database, attachment store and message file below one test folder. A
// test writes msg.eml with Put, creates a TGroupwareAPIService that must live while the action
// talks to it, calls Run, and then reads the message from disk and the stored files through the
// groupware.
class ParcelinkTest : public ::testing::Test, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(testing::TGWBackend::SQLite);
        // A fatal assertion inside SetUpDatabase returns from that function alone; this check ends
        // SetUp as well, so nothing below runs on a database that was not set up.
        ASSERT_FALSE(HasFatalFailure());
        InitGWFolderListUnit();
        InitGWFoldersUnit();
        // The service kind and the attachment root are shared by the whole test program, so the
        // old values are kept for TearDown to put back.
        OldKind = RunningServiceKind();
        SetRunningServiceKind(stSMTP);
        // Inside is the test folder as the server spells paths, to be continued with backslashes;
        // Dir.Path() and Os() name the same folder for the operating system. Server settings and
        // pipe answers take the first form, std::filesystem calls the second.
        Inside = FromOsPath(Dir.Path());
        TmailStructure& s = MailSettings();
        s.TempPath = Inside + "\\temp\\";
        // The links the action makes begin with this address, which is what the LinkStart values
        // of the first test rely on.
        s.WebServerURL = "https://mail.example.com/";
        OldRoot = GWAttachmentRoot();
        SetGWAttachmentRoot(Inside + "\\gwroot\\");
        Settings.Account = "jo@example.com";
        Settings.GWParams = "EvnNote=Parcelink";
        // The action changes this file in place, so a test that runs several cases has to write
        // msg.eml again before each one.
        Conn.FileName = Inside + "\\msg.eml";
    }
    // Undoes SetUp: the shared values go back first, then the two groupware units are closed in
    // the reverse of their opening order, and the database they work on goes last.
    void TearDown() override {
        SetGWAttachmentRoot(OldRoot);
        SetRunningServiceKind(OldKind);
        FiniGWFoldersUnit();
        FiniGWFolderListUnit();
        TearDownDatabase();
    }

    std::string Os(const std::string& Name) const { return Dir.Path() + "/" + Name; }
    // Creates missing folders and replaces an existing file. Binary mode keeps the CRLF line ends
    // and NUL bytes as given, and the unnamed stream closes at the end of its statement, so the
    // content is on disk before the next call reads it.
    void Put(const std::string& Name, const std::string& Text) const {
        std::filesystem::create_directories(std::filesystem::path(Os(Name)).parent_path());
        std::ofstream(Os(Name), std::ios::binary) << Text;
    }
    std::string Get(const std::string& Name) const { return ReadOs(Os(Name)); }
    // A file that can't be opened reads as an empty string. Where it matters whether a file is
    // there, the tests ask std::filesystem::exists instead.
    static std::string ReadOs(const std::string& OsPath) {
        std::ifstream in(OsPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    int32_t Run() {
        // The code starts at -1, so an action that forgets to set it matches none of the expected
        // results. The check below ties the two answers together for each run: true goes with code
        // 0 and false with any other.
        int32_t code = -1;
        const bool done = RunParcelinkAction(Conn, Settings, code);
        EXPECT_EQ(done, code == 0) << "code " << code;
        return code;
    }

    // The folder Path of jo@example.com opened through the service's own
    // road, as the super user acting for jo.
    static std::string OpenFolderAsJo(const std::string& Path) {
        // The array has eight fields and a call names just those it needs; the rest are empty
        // strings. Each step needs the answer of an earlier one: the session opens the group, and
        // the group opens the folder.
        auto call = [](std::array<std::string, 8> f) { return TGroupwareAPIService::Run(f); };
        const std::string session = call({"LoginUser", "gwadmin", "Gw-S3cret"});
        call({"SubstituteUser", session, "jo@example.com"});
        const std::string group = call({"OpenGroup", session, "*"});
        return call({"OpenFolder", group, Path});
    }
    // Each attachment of the items the service made, as its description
    // and the stored file's content, read back through the groupware.
    static std::map<std::string, std::string> StoredFiles(const TGroupwareAPIService& Service,
                                                          const std::string& Folder = "Files") {
        // Starts from the item ids this service object answered to AddEventInfo, so items made
        // through an earlier service object are left out. The result is keyed by description,
        // which means two attachments with the same description would show up as one entry.
        std::map<std::string, std::string> files;
        const std::string folder = OpenFolderAsJo(Folder);
        for (const std::string& item : Service.Answers("AddEventInfo")) {
            std::string list = TGroupwareAPIService::Run({"GetAttachmentList", folder, item, "", ""});
            THeaderIndexList header;
            // An item whose answer has no readable result header adds nothing to the map. A test
            // that expects a file then fails on the comparison, and one that expects the item to
            // be gone passes.
            if (!ParseResultHeader(list, header)) continue;
            // Walks the rows by line feed. The last row may lack one, in which case end is set to
            // the length of the text and the loop stops after that row.
            for (size_t start = 0, end; start < list.size(); start = end + 1) {
                end = list.find('\n', start);
                if (end == std::string::npos) end = list.size();
                std::string row = list.substr(start, end - start);
                // Rows may end in CRLF; a CR left in place would become part of the row's last
                // field.
                if (!row.empty() && row.back() == '\r') row.pop_back();
                if (row.empty()) continue;
                const std::string name = GetResultField(row, "attname", header);
                // The path is asked for by the name the groupware gave the attachment, while the
                // map is keyed by its description, which holds the file name from the message. The
                // answer is a server path and needs ToOsPath before it can be read.
                const std::string path = TGroupwareAPIService::Run({"GetAttachmentPath", folder, item, name, ""});
                files[GetResultField(row, "attdesc", header)] = ReadOs(ToOsPath(path));
            }
        }
        return files;
    }

    std::string Inside;
    TSMTPConnection Conn;
    TContentFilterParcelink Settings;

private:
    TServiceType OldKind = stNone;
    std::string OldRoot;
};

// The first part travels as base64 and must be stored decoded: 15 bytes, with a NUL among them.
// The second is 10 bytes of plain text. The sizes 15, 10 and their sum 25 come back in the tests'
// expectations.
const std::vector<TPart> TwoFiles = {
    {"report.bin", "application/octet-stream", "UmVwb3J0IGJ5dGVzAAEC", "Content-Transfer-Encoding: base64\n"},
    {"notes.txt", "text/plain", "some notes", ""},
};

// Runs the action on the same message with plain links and with expiring ticket links, and checks
// the outcome from four sides: the files in the groupware, the link fields, the text and HTML
// bodies, and GMime's reading of the same file.
TEST_F(ParcelinkTest, AttachmentsBecomeStoredFilesAndLinks) {
    const struct {
        const char* Name;
        bool Anonymous;
        int32_t Expiration;
        std::string Folder;
        std::string LinkStart;
    } cases[] = {
        {"server URLs, files folder made", false, 0, "", "https://mail.example.com/webdav/"},
        {"ticket links expiring in 3 days, folder of its own", true, 3, "Parcels",
         "https://mail.example.com/webdav/ticket/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Put("msg.eml", Message(TwoFiles));
        Settings.Anonymous = c.Anonymous;
        Settings.Expiration = c.Expiration;
        Settings.Folder = c.Folder;
        // Made anew for each case, so the answers StoredFiles goes through belong to this run
        // alone.
        TGroupwareAPIService service;
        ASSERT_EQ(Run(), 0);

        // An empty folder setting makes the action use "Files", so that is where the first case
        // has to look.
        const auto stored = StoredFiles(service, c.Folder.empty() ? "Files" : c.Folder);
        // The length is given because the content holds a NUL, at which a plain C string would end
        // after "Report bytes".
        EXPECT_EQ(stored, (std::map<std::string, std::string>{{"report.bin", std::string("Report bytes\0\1\2", 15)},
                                                               {"notes.txt", "some notes"}}));

        const auto peer = testing::RunPeerScript(LinkPeer, {Os("msg.eml")});
        // The message after the assertion is evaluated when it fails, so at("ERROR") is not
        // called, and can't throw, while the key is absent.
        ASSERT_EQ(peer.count("ERROR"), 0u) << peer.at("ERROR");
        EXPECT_EQ(peer.at("DEFECTS"), "");
        EXPECT_EQ(peer.at("NAMES"), "") << "no attachment is left in the message";
        // Two files and one link to all of them.
        ASSERT_EQ(peer.at("LINKS"), "3");
        EXPECT_EQ(peer.at("L0_NAME"), "report.bin");
        EXPECT_EQ(peer.at("L0_SIZE"), "15");
        EXPECT_EQ(peer.at("L1_NAME"), "notes.txt");
        EXPECT_EQ(peer.at("L1_SIZE"), "10");
        // The size given for the ZIP is the sum of the files, 15 + 10, not the size of an archive.
        EXPECT_EQ(peer.at("L2_SIZE"), "25");
        EXPECT_EQ(peer.at("L2_ALL"), "true");
        EXPECT_EQ(peer.at("L0_ALL"), "<none>");
        EXPECT_NE(peer.at("L2_NAME").find(".zip"), std::string::npos);
        for (const char* l : {"L0_URL", "L1_URL", "L2_URL"}) {
            // rfind with position 0 tests whether the URL starts with the expected text. The same
            // URL must then stand in the text body and, as a link target, in the HTML body, so the
            // three places can't drift apart.
            EXPECT_EQ(peer.at(l).rfind(c.LinkStart, 0), 0u) << l << " " << peer.at(l);
            EXPECT_NE(peer.at("PLAIN").find(peer.at(l)), std::string::npos) << l;
            EXPECT_NE(peer.at("HTML").find("<a href=\"" + peer.at(l) + "\">"), std::string::npos) << l;
        }
        const std::string& plain = peer.at("PLAIN");
        EXPECT_NE(plain.find("Download Link 1/2: report.bin (15 B): " + peer.at("L0_URL")), std::string::npos)
            << plain;
        EXPECT_NE(plain.find("Download Link 2/2: notes.txt (10 B): " + peer.at("L1_URL")), std::string::npos);
        EXPECT_NE(plain.find("Download All (ZIP): "), std::string::npos);
        EXPECT_NE(plain.find("Hello there"), std::string::npos);
        // Compares two truths, so it checks both ways: the expiry sentence must be there for 3
        // days and must be missing for 0.
        EXPECT_EQ(plain.find("will expire on") != std::string::npos, c.Expiration > 0) << plain;
        EXPECT_EQ(peer.at("HTML").find("class=\"corvane_parcelink\"") != std::string::npos, true);

        const testing::TGMimeParts gmime = testing::PartsWithGMime(Os("msg.eml"));
        ASSERT_TRUE(gmime.Parsed);
        EXPECT_EQ(gmime.Warnings, 0);
        // The two parts left are the text and the HTML body; both attachments are gone from the
        // structure, not just from the list of names.
        ASSERT_EQ(gmime.Parts.size(), 2u);
        EXPECT_NE(gmime.Parts[0].Content.find(peer.at("L1_URL")), std::string::npos);
        EXPECT_NE(gmime.Parts[1].Content.find(peer.at("L1_URL")), std::string::npos);
        EXPECT_EQ(GMimeLinkHeaders(Os("msg.eml")),
                  (std::vector<std::string>{"15|report.bin|" + peer.at("L0_URL") + "|",
                                            "10|notes.txt|" + peer.at("L1_URL") + "|",
                                            "25|" + peer.at("L2_NAME") + "|" + peer.at("L2_URL") + "|true"}));
    }
}

// The built-in header asks for a ZIP link from two attachments on, so a single file gets one link
// field and no mention of a ZIP in the text.
TEST_F(ParcelinkTest, OneAttachmentHasNoZipLink) {
    Put("msg.eml", Message({TwoFiles[1]}));
    TGroupwareAPIService service;
    ASSERT_EQ(Run(), 0);
    const auto peer = testing::RunPeerScript(LinkPeer, {Os("msg.eml")});
    ASSERT_EQ(peer.count("ERROR"), 0u) << peer.at("ERROR");
    EXPECT_EQ(peer.at("LINKS"), "1");
    EXPECT_EQ(peer.at("PLAIN").find("ZIP"), std::string::npos);
    EXPECT_NE(peer.at("PLAIN").find("Download Link 1/1: notes.txt"), std::string::npos);
}

TEST_F(ParcelinkTest, TemplatesFromFilesOrBuiltIn) {
    // The marked block is repeated per link with its values filled in, so one attachment turns
    // this into "HEAD [notes.txt]".
    Put("head.txt", "HEAD<parcelink:template> [%file%]</parcelink:template>\r\n");
    Put("head.html", "<b>HEAD</b><parcelink:template> [%file%]</parcelink:template>");
    Put("foot.txt", "FOOT %count%\r\n");
    Put("foot.html", "<i>FOOT</i>");
    // The first line that is neither blank nor a comment names the header, the next one the
    // footer, each as text file, semicolon, HTML file. The comment behind the footer's names must
    // not become part of a file name.
    Put("parcelink.dat", "# header, then footer\r\n\r\nhead.txt;head.html\r\nfoot.txt;foot.html # ours\r\n");
    const struct {
        const char* Name;
        std::string HeaderFile, FooterFile;
        // In the second case the filter's own names win over parcelink.dat, and the text header is
        // foot.txt. Its %count% stands outside a block, so it is expected back as written. In the
        // last case neither file exists, and the built-in text and HTML show through.
        std::string Plain, HTML;  // expected in the text and the HTML part
    } cases[] = {
        {"parcelink.dat", "", "", "HEAD [notes.txt]", "<b>HEAD</b> [notes.txt]"},
        {"the filter's own files", "foot.txt;head.html", "head.txt", "FOOT %count%", "<b>HEAD</b> [notes.txt]"},
        {"missing files: built-in", "none.txt;none.html", "", "Download Link 1/1: notes.txt", "corvane_parcelink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Put("msg.eml", Message({TwoFiles[1]}));
        Settings.HeaderFile = c.HeaderFile;
        Settings.FooterFile = c.FooterFile;
        TGroupwareAPIService service;
        ASSERT_EQ(Run(), 0);
        const auto peer = testing::RunPeerScript(LinkPeer, {Os("msg.eml")});
        ASSERT_EQ(peer.count("ERROR"), 0u) << peer.at("ERROR");
        EXPECT_NE(peer.at("PLAIN").find(c.Plain), std::string::npos) << peer.at("PLAIN");
        EXPECT_NE(peer.at("HTML").find(c.HTML), std::string::npos) << peer.at("HTML");
    }
}

// Each case makes the action give up at a different point and expects the message file back byte
// for byte, with no backup beside it.
TEST_F(ParcelinkTest, ResultCodesLeaveTheMessageAsItWas) {
    const std::string calendar = "BEGIN:VCALENDAR\nEND:VCALENDAR";
    // One part more than are listed, all of one name.
    const std::vector<TPart> tooMany(202, TPart{"a.txt", "text/plain", "a", ""});
    const struct {
        const char* Name;
        std::string Message;
        bool Serve;  // the groupware service is on the pipe
        // Keyed by the name of a pipe call, which then gets the given answer instead of the
        // groupware's. A name ending in "#3" replaces the third call of that name and no other, so
        // the steps before it go through as usual.
        std::map<std::string, std::string> Overrides;
        // As the cases show, 1 is a refusal by the anti-virus check, 2 a groupware that is absent,
        // fails or gives an answer the action won't use, 4 a signed message, 5 a message without
        // attachments, and 6 one whose attachments are all left out.
        int32_t Code;
    } cases[] = {
        {"S/MIME signed", Message(TwoFiles, "multipart/signed"), true, {}, 4},
        {"no attachment", Message({}), true, {}, 5},
        {"only a calendar", Message({{"invite.ics", "text/calendar", calendar, ""}}), true, {}, 6},
        {"only a signature", Message({{"smime.p7s", "application/pkcs7-signature", "AAAA", ""}}), true, {}, 6},
        {"only an inline picture", Message({{"logo.png", "image/png", "AAAA", "Content-ID: <logo@x>\n"}}), true,
         {}, 6},
        {"only a calendar and a file of its name",
         Message({{"invite.ics", "text/calendar", calendar, ""}, {"invite.ics", "text/plain", "x", ""}}), true, {}, 6},
        {"more parts than are listed", Message(tooMany), true, {}, 6},
        {"no groupware service", Message(TwoFiles), false, {}, 2},
        {"service closes without a reply", Message(TwoFiles), true, {{"LoginUser", "<close>"}}, 2},
        {"no session", Message(TwoFiles), true, {{"LoginUser", ""}}, 2},
        {"session id of two lines", Message(TwoFiles), true, {{"LoginUser", "s1\r\nX-Bad: 1"}}, 2},
        {"item id with a path", Message(TwoFiles), true, {{"AddEventInfo", "..\\..\\x"}}, 2},
        {"attachment id with a path", Message(TwoFiles), true, {{"AddAttachment", "../settings.cfg"}}, 2},
        {"storage path elsewhere", Message(TwoFiles), true, {{"GetAttachmentPath", Inside + "\\victim.txt"}}, 2},
        {"link with a quote", Message(TwoFiles), true, {{"GetAttachmentPath#3", "http://x/\"><script>"}}, 2},
        {"virus found", Message(TwoFiles), true, {{"GetAttachmentPath", "0"}, {"GetLastError", "9"}}, 1},
    };
    // The case "storage path elsewhere" points the action at this file. It is read after the loop,
    // so a write by any of the cases would show.
    Put("victim.txt", "victim");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Put("msg.eml", c.Message);
        // Held by pointer so that a case can run with no service on the pipe. It goes out of scope
        // at the end of each case, before the next one makes its own.
        std::unique_ptr<TGroupwareAPIService> service;
        if (c.Serve) service = std::make_unique<TGroupwareAPIService>(c.Overrides);
        EXPECT_EQ(Run(), c.Code);
        EXPECT_EQ(Get("msg.eml"), c.Message);
        EXPECT_FALSE(std::filesystem::exists(Os("msg.eml.tmp"))) << "no backup is left";
    }
    EXPECT_EQ(Get("victim.txt"), "victim");
}

// The path the groupware gives for a new attachment's file is written to
// only when it lies in the store the groupware keeps attachments in, read
// with "..", "." and either separator resolved, and names the new, empty
// file: a service answering anything else stores nothing there.
TEST_F(ParcelinkTest, StoragePathsOutsideTheStoreOrNotNewAreRefused) {
    // A first message stored as usual shows where the store keeps files.
    Put("msg.eml", Message({{"a.txt", "text/plain", "first", ""}}));
    std::string stored;
    {
        TGroupwareAPIService service;
        ASSERT_EQ(Run(), 0);
        ASSERT_FALSE(service.Answers("GetAttachmentPath").empty());
        // The first GetAttachmentPath answer is the path the first attachment was written to; the
        // later ones are the unlock result and the URL.
        stored = service.Answers("GetAttachmentPath")[0];
    }
    ASSERT_EQ(ReadOs(ToOsPath(stored)), "first");
    // The arithmetic below cuts Inside off the front of this path and counts the separators after
    // it, so the path has to begin with it.
    ASSERT_EQ(stored.compare(0, Inside.size(), Inside), 0) << stored;
    // The item folder's parent, and how many steps lead up to the test folder.
    std::string group = stored.substr(0, stored.rfind('\\'));
    group = group.substr(0, group.rfind('\\') + 1);
    // Were the parent folder Inside\gwroot\g1\, the count would be 3. The path Inside\gwroot\g1\x
    // followed by three steps up leaves x, g1 and gwroot and ends at Inside, from where
    // "\elsewhere\item1\a.txt" reaches the victim file.
    const size_t steps = std::count(group.begin() + static_cast<std::ptrdiff_t>(Inside.size()), group.end(), '\\');
    std::string climb = group + "x";
    // The steps alternate between "/.." and "\..", so a check that resolves one kind of separator
    // alone would take the path as lying inside the store.
    for (size_t i = 0; i < steps; ++i) climb += i % 2 ? "\\.." : "/..";
    Put("elsewhere/item1/a.txt", "victim");
    // This file lies inside the store but already has content, so a refusal of its path can't come
    // from the location; it has to come from the file not being new and empty.
    Put(ToOsPath(group).substr(Dir.Path().size() + 1) + "item1/a.txt", "kept");
    const struct {
        const char* Name;
        std::string Path;
    } cases[] = {
        {"outside the store", Inside + "\\elsewhere\\item1\\a.txt"},
        {"climbing out of the store", climb + "\\elsewhere\\item1\\a.txt"},
        {"a file of the store that is not new", group + "item1\\a.txt"},
        {"the store's own folder", group + "item1\\a.txt\\."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name + std::string(": ") + c.Path);
        const std::string message = Message({{"a.txt", "text/plain", "second", ""}});
        Put("msg.eml", message);
        // The item id and attachment name match the planted files, and unlock and URL get answers
        // the action accepts. The path from the first call is thus the one thing left that can
        // lead to code 2.
        TGroupwareAPIService service(TOverrides{{"AddEventInfo", "item1"},
                                                {"AddAttachment", "a.txt"},
                                                {"GetAttachmentPath#1", c.Path},
                                                {"GetAttachmentPath#2", "1"},
                                                {"GetAttachmentPath#3", "https://mail.example.com/x"}});
        EXPECT_EQ(Run(), 2);
        EXPECT_EQ(Get("msg.eml"), message);
        EXPECT_EQ(Get("elsewhere/item1/a.txt"), "victim");
    }
}

// A store as real layouts name it: reached through a link, written in
// another letter case than the disk's, or with doubled and trailing
// separators and "." steps. The groupware's own answer must still be
// taken, and the file stored.
TEST_F(ParcelinkTest, StorePathsOfRealLayoutsAreTaken) {
    // The store is made once on disk, and each case then names this same folder in another way.
    // The link stands for a store reached through a different folder.
    std::filesystem::create_directories(Os("disk/gwroot"));
    std::filesystem::create_directory_symlink(Os("disk"), Os("linked"));
    const struct {
        const char* Name;
        std::string Root;
    } cases[] = {
        {"through a link", Inside + "\\linked\\gwroot\\"},
        {"another letter case", Inside + "\\DISK\\GwRoot\\"},
        {"doubled separators and a dot", Inside + "\\disk\\\\.\\gwroot\\\\"},
        {"forward separators", Inside + "/disk/gwroot/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name + std::string(": ") + c.Root);
        SetGWAttachmentRoot(c.Root);
        // Each case stores its own text, so a file left by an earlier case can't be counted for
        // this one.
        const std::string content = std::string("stored ") + c.Name;
        Put("msg.eml", Message({{"a.txt", "text/plain", content, ""}}));
        TGroupwareAPIService service;
        EXPECT_EQ(Run(), 0);
        // Read from the disk as it spells the store.
        size_t found = 0;
        // Looks below disk/gwroot as the disk spells it. A file put into a newly made DISK/GwRoot
        // beside it, on a disk that tells letter case apart, would not be found here and the count
        // would be 0.
        for (const auto& f : std::filesystem::recursive_directory_iterator(Os("disk/gwroot")))
            if (f.is_regular_file() && ReadOs(f.path().string()) == content) ++found;
        EXPECT_EQ(found, 1u);
    }
    // The service spells the store as the disk does while this server
    // reaches it through the link: the same file, so it is taken.
    SetGWAttachmentRoot(Inside + "\\linked\\gwroot\\");
    Put("msg.eml", Message({{"a.txt", "text/plain", "first", ""}}));
    std::string stored;
    {
        TGroupwareAPIService service;
        ASSERT_EQ(Run(), 0);
        ASSERT_FALSE(service.Answers("GetAttachmentPath").empty());
        stored = service.Answers("GetAttachmentPath")[0];
    }
    const std::string linked = Inside + "\\linked\\";
    ASSERT_EQ(stored.compare(0, linked.size(), linked), 0) << stored;
    std::string group = stored.substr(0, stored.rfind('\\'));
    // Keeps the part between the linked folder and the item folder. With
    // Inside\linked\gwroot\g1\i1\a.txt as the stored path, group becomes "gwroot\g1\", which can
    // then be put behind either spelling of the store.
    group = group.substr(linked.size(), group.rfind('\\') + 1 - linked.size());
    // The file is made empty beforehand, as the groupware does for a new attachment; the action
    // refuses a path whose file already has content.
    Put("disk/" + ToOsPath(group) + "item9/a.txt", "");
    // The path leads through disk while the attachment root set above leads through linked. The
    // two agree once the link is resolved, not when compared as text.
    TGroupwareAPIService service(TOverrides{{"AddEventInfo", "item9"},
                                            {"AddAttachment", "a.txt"},
                                            {"GetAttachmentPath#1", Inside + "\\disk\\" + group + "item9\\a.txt"},
                                            {"GetAttachmentPath#2", "1"},
                                            {"GetAttachmentPath#3", "https://mail.example.com/x"}});
    Put("msg.eml", Message({{"a.txt", "text/plain", "resolved", ""}}));
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Get("disk/" + ToOsPath(group) + "item9/a.txt"), "resolved");
}

// The filter that runs the action: a message whose attachment the
// groupware's anti-virus check refused is back as it was, and is refused
// rather than delivered with that attachment; other failures deliver the
// message unchanged, as before.
TEST_F(ParcelinkTest, FilterRefusesAMessageWhoseAttachmentTheCheckRefused) {
    const struct {
        const char* Name;
        TOverrides Overrides;
        // The answer expected from ApplyContentFilters. A GetLastError of 9 turns the refused
        // attachment into a rejected message, while 4 counts as an ordinary failure that still
        // lets the message pass unchanged.
        int32_t Result;
        bool Stored;
    } cases[] = {
        {"refused by the anti-virus check", {{"GetAttachmentPath", "0"}, {"GetLastError", "9"}}, cfrReject, false},
        {"storing failed otherwise", {{"GetAttachmentPath", "0"}, {"GetLastError", "4"}}, cfrAccept, false},
        {"stored", {}, cfrAccept, true},
    };
    TContentFilterItem filter;
    filter.Active = true;
    filter.Title = "files as links";
    TContentFilterCondition always;
    // A condition that matches any message, so the result depends on the action alone.
    always.Expression = sreAll;
    filter.Conditions.push_back(always);
    // The filter gets its own copy of the fixture's settings and is switched on there; the
    // fixture's Settings stay as they were.
    filter.Action.Parcelink = Settings;
    filter.Action.Parcelink.Active = true;
    const std::string message = Message(TwoFiles);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Put("msg.eml", message);
        TGroupwareAPIService service(c.Overrides);
        // The spam action is kept with the connection, so each case gets a new one; otherwise the
        // rejection of the first case could still be seen in the next.
        TSMTPConnection conn;
        conn.FileName = Inside + "\\msg.eml";
        std::string reply;
        bool replyIsSMTP = false;
        EXPECT_EQ(ApplyContentFilters(conn, reply, replyIsSMTP, {filter}, nullptr, nullptr, nullptr), c.Result);
        // The result and the action recorded on the connection have to agree: both reject or
        // neither does.
        EXPECT_EQ(GetMessageSpamAction(conn) == saReject, c.Result == cfrReject);
        if (c.Stored) {
            EXPECT_NE(Get("msg.eml"), message);
        } else {
            EXPECT_EQ(Get("msg.eml"), message);
        }
    }
}

TEST_F(ParcelinkTest, FailedAttachmentIsRemovedFromTheGroupware) {
    const std::string message = Message(TwoFiles);
    Put("msg.eml", message);
    // Calls of GetAttachmentPath: LOCK, UNLOCK, URL of the first attachment,
    // then LOCK and UNLOCK of the second, whose UNLOCK refuses.
    TGroupwareAPIService service(TOverrides{{"GetAttachmentPath#5", "0"}});
    EXPECT_EQ(Run(), 2);
    EXPECT_EQ(Get("msg.eml"), message);
    // The first attachment was complete before the second failed, so it stays in the groupware
    // even though the message returns to its old form with both attachments in it.
    EXPECT_EQ(StoredFiles(service),
              (std::map<std::string, std::string>{{"report.bin", std::string("Report bytes\0\1\2", 15)}}))
        << "the attachment stored before the failure stays";
    const std::vector<std::string> items = service.Answers("AddEventInfo");
    // Two ids prove that the second item was really made, so its missing row further down means it
    // was removed, not that it never existed.
    ASSERT_EQ(items.size(), 2u);
    const std::string folder = OpenFolderAsJo("Files");
    EXPECT_EQ(ResultRows(TGroupwareAPIService::Run({"GetEventInfo", folder, items[0], ""})).size(), 1u);
    EXPECT_EQ(ResultRows(TGroupwareAPIService::Run({"GetEventInfo", folder, items[1], ""})).size(), 0u)
        << "the failed item is gone";
}

// ---- Templates ----

TEST(ParcelinkTemplate, MarkupAndValues) {
    // Four sets of values that differ in one respect each, so that a case shows what that one
    // respect does: two links, one link, an expiry, and no ZIP link.
    TParcelinkTemplateValues two;
    two.Links = {{"a.txt", 10, "http://x/a"}, {"b <&>.txt", 2048, "http://x/b?c=1&d=2"}};
    two.HasZip = true;
    // The size is the sum 10 + 2048 = 2058, which is shown as "2 kB", the same as the 2048 of the
    // second file.
    two.Zip = {"2026-01-02_03-04.zip", 2058, "http://x/z"};
    TParcelinkTemplateValues one = two;
    // HasZip stays true here. A ZIP block with count="2" is therefore dropped because one link is
    // fewer than two, and a block without a count is kept.
    one.Links.resize(1);
    TParcelinkTemplateValues expiring = two;
    expiring.Expiration = 3;
    expiring.ExpireDate = "1/5/2026";
    TParcelinkTemplateValues noZip = two;
    noZip.HasZip = false;
    const struct {
        const char* Name;
        std::string Template;
        const TParcelinkTemplateValues* Values;
        bool HTML;
        std::string Expected;
    } cases[] = {
        {"repeated block", "[<parcelink:template>%index%/%count% %file% %size% %url%;</parcelink:template>]", &two,
         false, "[1/2 a.txt 10 B http://x/a;2/2 b <&>.txt 2 kB http://x/b?c=1&d=2;]"},
        {"HTML escapes all but the link", "<parcelink:template>%file%=%url% </parcelink:template>", &two, true,
         "a.txt=http://x/a b &lt;&amp;&gt;.txt=http://x/b?c=1&d=2 "},
        {"expire block kept without markers", "a<parcelink:expire>E %expire% %expiredate%</parcelink:expire>"
         "<parcelink:noexpire>N</parcelink:noexpire>b", &expiring, false, "aE 3 1/5/2026b"},
        {"no expiry: expire block gone, date empty", "a<parcelink:expire>E</parcelink:expire>"
         "<parcelink:noexpire>N %expiredate%.</parcelink:noexpire>b", &two, false, "aN .b"},
        {"zip block with its count reached", "<parcelink:zip count=\"2\">%file% %size% %url% %count%</parcelink:zip>",
         &two, false, "2026-01-02_03-04.zip 2 kB http://x/z 2"},
        {"zip block under its count", "x<parcelink:zip count=\"2\">Z</parcelink:zip>y", &one, false, "xy"},
        {"zip block without count", "x<parcelink:zip>Z</parcelink:zip>y", &one, false, "xZy"},
        {"zip block without a zip link", "x<parcelink:zip>Z</parcelink:zip>y", &noZip, false, "xy"},
        {"markers in any case", "<PARCELINK:Template>%FILE%,</Parcelink:template>", &two, false,
         "a.txt,b <&>.txt,"},
        {"unclosed blocks stay as written", "<parcelink:template>%file%<parcelink:expire>x", &two, false,
         "<parcelink:template>%file%<parcelink:expire>x"},
        {"unknown and lone percent signs", "100% %nope% %url%", &two, false, "100% %nope% %url%"},
    };
    // Blocks whose condition holds lose their markers and keep their text; the others disappear
    // whole. A name between percent signs that has no value where it stands is left as written, as
    // with %url% outside a block.
    for (const auto& c : cases)
        EXPECT_EQ(ExpandParcelinkTemplate(c.Template, *c.Values, c.HTML), c.Expected) << c.Name;
}

// The name holds a variable, a closing marker and an opening one, and the URL holds a variable
// too. They come out unchanged, which would fail if the filled-in text were searched for markup a
// second time.
TEST(ParcelinkTemplate, ValuesAreNeverReadAsMarkup) {
    TParcelinkTemplateValues v;
    v.Links = {{"%url%</parcelink:template><parcelink:expire>%expire%", 1, "http://x/%file%"}};
    EXPECT_EQ(ExpandParcelinkTemplate("<parcelink:template>%file%|%url%</parcelink:template>", v, false),
              "%url%</parcelink:template><parcelink:expire>%expire%|http://x/%file%");
}

TEST(ParcelinkTemplate, BuiltInTemplatesShowZipFromTwoAttachments) {
    for (const bool html : {false, true}) {
        // The limit sits in the template's own ZIP block, and the question is asked with the
        // number of attachments: 1 stays below it and 2 reaches it, in the text and the HTML
        // version alike.
        EXPECT_FALSE(ParcelinkTemplateWantsZip(ParcelinkBuiltInHeader(html), 1));
        EXPECT_TRUE(ParcelinkTemplateWantsZip(ParcelinkBuiltInHeader(html), 2));
    }
    const std::string text(ParcelinkBuiltInHeader(false));
    // The text header ends in a rule of 40 underscores and a CRLF, 42 characters in all, which
    // sets the links apart from the body that follows.
    EXPECT_EQ(text.substr(text.size() - 42), std::string(40, '_') + "\r\n");
}

// Quotes and backslashes in a name get a backslash in front so they can't end the quoted value. CR
// and LF are dropped, so a name with a line break stays within its field instead of starting a new
// header line.
TEST(ParcelinkHeader, FieldValue) {
    const struct {
        TParcelinkLink Link;
        bool All;
        std::string Expected;
    } cases[] = {
        {{"a.txt", 5, "http://x/a"}, false, "size=\"5\"; name=\"a.txt\"; url=\"http://x/a\""},
        {{"z.zip", 7, "http://x/z"}, true, "size=\"7\"; name=\"z.zip\"; url=\"http://x/z\"; all=\"true\""},
        {{"say \"hi\"\\.txt", 1, "http://x/q"}, false,
         "size=\"1\"; name=\"say \\\"hi\\\"\\\\.txt\"; url=\"http://x/q\""},
        {{"two\r\nX-Bad: 1", 1, "http://x/c"}, false, "size=\"1\"; name=\"twoX-Bad: 1\"; url=\"http://x/c\""},
    };
    for (const auto& c : cases) EXPECT_EQ(ParcelinkLinkHeader(c.Link, c.All), c.Expected);
}

// ---- Server files ----

TEST_F(ParcelinkTest, ServerFilesOnlyFromTheStoreUnderTheServersKey) {
    // The cases that point outside the store carry a correct hash for their path. They are refused
    // for where the path leads, which shows that a valid hash alone is not enough.
    const std::string store = ParcelinkStoreFolder();
    ASSERT_EQ(store, Inside + "\\mail\\~parcelink\\");
    Put("mail/~parcelink/big.iso", "ISO");
    Put("outside.cfg", "secret");
    // A link that lies in the store by name but leads to a file outside it, so a check of the
    // path's text alone would take it.
    std::filesystem::create_symlink(Os("outside.cfg"), Os("mail/~parcelink/link.cfg"));
    const std::string inStore = store + "big.iso";
    const std::string outside = Inside + "\\outside.cfg";
    auto header = [](const std::string& Path, const std::string& Hash, const std::string& Copy) {
        return "path=\"" + Path + "\"; hash=\"" + Hash + "\"; copy=\"" + Copy + "\"; cid=\"c1\"";
    };
    // The same hash in capitals has to be accepted. The cast to unsigned char is needed because
    // toupper is undefined for negative char values.
    std::string upper = ParcelinkFileHash(inStore, false);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The hash covers the path and the copy flag together, so a field whose flag differs from the
    // hashed one is refused. A field without the flag is refused as well; nothing is assumed for
    // it.
    const struct {
        const char* Name;
        std::string Params;
        bool Taken;
    } cases[] = {
        {"store file under the key", header(inStore, ParcelinkFileHash(inStore, false), "0"), true},
        {"upper-case hash", header(inStore, upper, "0"), true},
        {"copy flag changed after signing", header(inStore, ParcelinkFileHash(inStore, true), "0"), false},
        {"MD5 of a folder and the path", header(inStore, MD5String(store + inStore, true), "0"), false},
        {"signed file outside the store", header(outside, ParcelinkFileHash(outside, false), "0"), false},
        {"dot-dot out of the store",
         header(store + "..\\..\\outside.cfg", ParcelinkFileHash(store + "..\\..\\outside.cfg", false), "0"), false},
        {"link out of the store", header(store + "link.cfg", ParcelinkFileHash(store + "link.cfg", false), "0"),
         false},
        {"the store folder itself", header(store, ParcelinkFileHash(store, false), "0"), false},
        {"missing copy", "path=\"" + inStore + "\"; hash=\"" + ParcelinkFileHash(inStore, false) + "\"", false},
        {"no parameters", "", false},
    };
    for (const auto& c : cases) {
        // A new object per case, so the values checked below were filled in by this call and are
        // not left from the case before.
        TParcelinkServerFile file;
        EXPECT_EQ(ResolveParcelinkServerFile(c.Params, file), c.Taken) << c.Name;
        if (c.Taken) {
            EXPECT_EQ(file.Path, inStore);
            EXPECT_EQ(file.ContentID, "c1");
            EXPECT_FALSE(file.Copy);
        }
    }
}

TEST_F(ParcelinkTest, KeyIsMadeOnceAndPrivate) {
    // This first use creates the key file, whose presence and permissions are checked next. The
    // later call with the same arguments must give the same hash, which shows the key is used
    // again and not made anew.
    const std::string first = ParcelinkFileHash("x", false);
    ASSERT_EQ(first.size(), 64u);
    const std::filesystem::path key = Os("parcelink.key");
    ASSERT_TRUE(std::filesystem::exists(key));
    // Exactly read and write for the owner: whoever can read the key can make hashes the server
    // accepts.
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(ParcelinkFileHash("x", false), first);
    EXPECT_NE(ParcelinkFileHash("y", false), first);
    EXPECT_NE(ParcelinkFileHash("x", true), first);
    // Another server's key gives other hashes.
    Put("parcelink.key", std::string(64, 'a'));
    // The hash changes as soon as the file does, so the key is read again on use and not kept from
    // the first call.
    EXPECT_NE(ParcelinkFileHash("x", false), first);
    // A damaged key verifies nothing and is not replaced.
    Put("parcelink.key", "short");
    // An empty hash means there is no usable key. The damaged file stays as it is, since a fresh
    // key would silently change the hash of each path already handed out.
    EXPECT_EQ(ParcelinkFileHash("x", false), "");
    EXPECT_EQ(Get("parcelink.key"), "short");
}

TEST_F(ParcelinkTest, StoreFilesAreMovedOrCopiedOnlyWhenSigned) {
    const std::string store = ParcelinkStoreFolder();
    const struct {
        const char* Name;
        std::string File;
        bool Signed;
        bool Copy;
        bool StaysInStore;
        std::string StoredContent;
    } cases[] = {
        {"signed, moved", "move.iso", true, false, false, "ISO image"},
        {"signed, copied", "copy.iso", true, true, true, "ISO image"},
        {"forged: an ordinary attachment", "forged.iso", false, false, true, "stub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Put("mail/~parcelink/" + c.File, "ISO image");
        const std::string path = store + c.File;
        // The forged case uses an MD5 of the folder and path in place of the keyed hash. The field
        // is then ignored and the part is stored with its own content, "stub", while the file in
        // the store is left alone.
        const std::string hash = c.Signed ? ParcelinkFileHash(path, c.Copy) : MD5String(store + path, true);
        Put("msg.eml", Message({{c.File, "application/octet-stream", "stub",
                                 "X-Corvane-Parcelink: path=\"" + path + "\"; hash=\"" + hash + "\"; copy=\"" +
                                     (c.Copy ? "1" : "0") + "\"\n"}}));
        TGroupwareAPIService service;
        ASSERT_EQ(Run(), 0);
        // A signed file with copy "0" is gone from the store after a successful run, and with copy
        // "1" it remains. In both cases the groupware holds the store file's content instead of
        // the part's "stub".
        EXPECT_EQ(std::filesystem::exists(Os("mail/~parcelink/" + c.File)), c.StaysInStore);
        EXPECT_EQ(StoredFiles(service), (std::map<std::string, std::string>{{c.File, c.StoredContent}}));
    }
}

// The field is signed and asks for a move, yet the first GetAttachmentPath call is refused. The
// file must survive, because the message comes back still naming it.
TEST_F(ParcelinkTest, StoreFileStaysWhenStoringFails) {
    const std::string path = ParcelinkStoreFolder() + "keep.iso";
    Put("mail/~parcelink/keep.iso", "ISO image");
    const std::string message =
        Message({{"keep.iso", "application/octet-stream", "stub",
                  "X-Corvane-Parcelink: path=\"" + path + "\"; hash=\"" + ParcelinkFileHash(path, false) +
                      "\"; copy=\"0\"\n"}});
    Put("msg.eml", message);
    TGroupwareAPIService service(TOverrides{{"GetLastError", "0"}, {"GetAttachmentPath", "0"}});
    EXPECT_EQ(Run(), 2);
    EXPECT_EQ(Get("mail/~parcelink/keep.iso"), "ISO image");
    EXPECT_EQ(Get("msg.eml"), message);
}

// A name is the sender's text: shown as written, never read as a
// variable of the server's templates.
TEST_F(ParcelinkTest, AttachmentNamesAreShownAsWritten) {
    // The file exists in the test folder, so if the include in the second name were carried out,
    // its text would turn up in the message and the last check of the loop would find it.
    Put("secret.txt", "server secret");
    for (const std::string name : {"%%subject%%.txt", "%%include secret.txt%%", "r\xc3\xa9sum\xc3\xa9.txt"}) {
        SCOPED_TRACE(name);
        Put("msg.eml", Message({{name, "text/plain", "some notes", ""}}));
        TGroupwareAPIService service;
        ASSERT_EQ(Run(), 0);
        const auto peer = testing::RunPeerScript(LinkPeer, {Os("msg.eml")});
        ASSERT_EQ(peer.count("ERROR"), 0u) << peer.at("ERROR");
        EXPECT_EQ(peer.at("DEFECTS"), "");
        // The name has to come back unchanged through three roads, the link field, the text body
        // and the HTML body, including the one with letters outside ASCII.
        EXPECT_EQ(peer.at("L0_NAME"), name);
        EXPECT_NE(peer.at("PLAIN").find("Download Link 1/1: " + name + " (10 B)"), std::string::npos)
            << peer.at("PLAIN");
        EXPECT_NE(peer.at("HTML").find(">" + name + "</a>"), std::string::npos) << peer.at("HTML");
        EXPECT_EQ(Get("msg.eml").find("server secret"), std::string::npos);
    }
}

// Parts are stripped by name: a part the exclusions keep stays, and so does
// a part of the same name beside it, rather than both being lost.
TEST_F(ParcelinkTest, KeptPartStaysBesideAPartOfTheSameName) {
    // The calendar part is kept by the exclusions. The second part has the same name but for
    // letter case, and removing it by name would take the calendar too, so it stays as well and
    // gets no link. Only notes.txt is stored.
    Put("msg.eml", Message({{"invite.ics", "text/calendar", "BEGIN:VCALENDAR\nEND:VCALENDAR", ""},
                            {"INVITE.ics", "application/octet-stream", "the same name", ""},
                            TwoFiles[1]}));
    TGroupwareAPIService service;
    ASSERT_EQ(Run(), 0);
    const auto peer = testing::RunPeerScript(LinkPeer, {Os("msg.eml")});
    ASSERT_EQ(peer.count("ERROR"), 0u) << peer.at("ERROR");
    EXPECT_EQ(peer.at("NAMES"), "invite.ics,INVITE.ics");
    EXPECT_NE(Get("msg.eml").find("BEGIN:VCALENDAR"), std::string::npos);
    EXPECT_NE(Get("msg.eml").find("the same name"), std::string::npos);
    EXPECT_EQ(peer.at("LINKS"), "1");
    EXPECT_EQ(StoredFiles(service), (std::map<std::string, std::string>{{"notes.txt", "some notes"}}));
}

// A file moved out of the store leaves it only with a message that holds
// its link: when a later step fails, the message comes back with the part
// that names the file, so the file must still be there.
TEST_F(ParcelinkTest, MovedStoreFileStaysUntilTheMessageHoldsItsLink) {
    const std::string path = ParcelinkStoreFolder() + "keep.iso";
    // The hash depends on path and flag alone, so one signed field can serve in several parts and
    // in each case of the loop.
    const std::string field =
        "X-Corvane-Parcelink: path=\"" + path + "\"; hash=\"" + ParcelinkFileHash(path, false) + "\"; copy=\"0\"\n";
    const TPart moved = {"keep.iso", "application/octet-stream", "stub", field};
    const struct {
        const char* Name;
        std::vector<TPart> Parts;
        TOverrides Overrides;
        int32_t Code;
    } cases[] = {
        // LOCK, UNLOCK, URL of the first, then LOCK and UNLOCK of the second.
        {"a later attachment fails", {moved, TwoFiles[1]}, {{"GetAttachmentPath#5", "0"}}, 2},
        {"two parts name the same file", {moved, {"again.iso", "application/octet-stream", "stub", field}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Written anew for each case, because a run that succeeds removes it.
        Put("mail/~parcelink/keep.iso", "ISO image");
        const std::string message = Message(c.Parts);
        Put("msg.eml", message);
        TGroupwareAPIService service(c.Overrides);
        EXPECT_EQ(Run(), c.Code);
        if (c.Code == 0) {
            EXPECT_FALSE(std::filesystem::exists(Os("mail/~parcelink/keep.iso")));
            // Both entries hold the file's content. Had the move been done with the first part,
            // the second would have found no file to read.
            EXPECT_EQ(StoredFiles(service), (std::map<std::string, std::string>{{"keep.iso", "ISO image"},
                                                                                 {"again.iso", "ISO image"}}));
        } else {
            EXPECT_EQ(Get("msg.eml"), message);
            EXPECT_EQ(Get("mail/~parcelink/keep.iso"), "ISO image");
        }
    }
}

} // namespace
} // namespace corvane::parcelink_tests
