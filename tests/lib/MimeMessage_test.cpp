/*
 * Follows a message through its life: raw bytes go into a file, LoadEmail parses them into a tree
 * of blocks, the tree is inspected or changed, and SaveEmail writes it out. Loaded bodies are
 * ranges of the source file rather than copies, so a save reads the source once more; several
 * tests therefore overwrite or shorten that file while a message is open. An untouched message has
 * to come back byte for byte, while a changed header is rebuilt from its fields. Changed trees are
 * saved, loaded again and compared by shape.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/FileObj.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeMessage.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "support/FileTestSupport.h"

using namespace corvane;

namespace {

class MimeMessageTest : public corvane::testing::TempFolderTest {
protected:
    // Parses Text from a file and saves it again; the saved bytes.
    std::string RoundTrip(const std::string& text) {
        Put("in.eml", text);
        TMail m;
        m.LoadEmail(P("in.eml"));
        m.SaveEmail(P("out.eml"));
        return Get("out.eml");
    }
    // The names of temporary save files left in the folder.
    std::string TempFilesLeft() const {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(Dir))
            if (entry.path().extension() == ".cpy") names += entry.path().filename().string() + " ";
        return names;
    }
    std::string Saved(TMail& m) {
        m.SaveEmail(P("out.eml"));
        return Get("out.eml");
    }
};

// Puts a CR before each LF, so texts are written with bare LF; one that already had CR LF would
// end up with two CRs.
std::string WithCrlf(std::string s) {
    std::string r;
    for (char c : s) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// The tree as "type(children)" with preamble/epilogue marks, for shape checks.
std::string Shape(const TMimeBlock& b) {
    // A block without a Content-Type shows as a dash. The marks stand where the text stands, +pre
    // before the parts and +epi after them, as in
    // multipart/alternative+pre(text/plain,text/html)+epi.
    std::string s = b.ContentType().empty() ? "-" : b.ContentType();
    const auto parts = b.Parts();
    if (b.Preamble()) s += "+pre";
    if (parts.empty() && !b.Epilogue()) return s;
    s += "(";
    for (size_t i = 0; i < parts.size(); ++i) s += (i ? "," : "") + Shape(*parts[i]);
    s += ")";
    if (b.Epilogue()) s += "+epi";
    return s;
}

const std::string AlternativeMail = WithCrlf(
    "Subject: x\n"
    "Content-Type: multipart/alternative; boundary=\"b\"\n"
    "\n"
    "preamble text\n"
    "--b\n"
    "Content-Type: text/plain\n"
    "\n"
    "plain\n"
    "--b\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>html</p>\n"
    "--b--\n"
    "epilogue text\n");

} // namespace

TEST_F(MimeMessageTest, UnchangedMessagesSaveToTheSameBytes) {
    // Makes 100 multiparts, b0 to b99, each inside the one before and none with a closing
    // boundary, around a single leaf.
    const std::string deep = [] {
        std::string s = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
        for (int k = 1; k < 100; ++k)
            s += "--b" + std::to_string(k - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(k) +
                 "\r\n\r\n";
        return s + "--b99\r\n\r\nleaf\r\n";
    }();
    // An unchanged message is not normalised on saving: bare LF or CR line ends, a missing closing
    // boundary and a field without a value all stay, though a changed header would lose that empty
    // field.
    const std::string cases[] = {
        AlternativeMail,
        // Bare LF line ends, and a CR alone.
        "Subject: lf\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n--b--\n",
        "Subject: cr\rContent-Type: multipart/mixed; boundary=b\r\r--b\r\rbody\r--b--",
        // No closing boundary, no final line break, no body, no header.
        WithCrlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nopen"),
        WithCrlf("Subject: only a header\n"),
        WithCrlf("\nbody without header\n"),
        "",
        // Part headers that end at the next boundary; an empty part.
        WithCrlf("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n--b\n--b\n\n--b--\n"),
        // Fields a save would otherwise change: no blank after the colon,
        // empty values, folded lines, a continuation first.
        WithCrlf(" lead\nSubject:tight\nX-Empty: \nX-Fold: a\n\tb\n  c\n\nbody\n"),
        // A boundary that never comes, and one with a near miss.
        WithCrlf("Content-Type: multipart/mixed; boundary=b\n\nall of this is preamble\n--bb\n--b \n"),
        // Binary bytes and an unterminated inner multipart.
        WithCrlf("Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/mixed; boundary=i\n\n--i\n\n"
             "\x01\xff\x00x\n--o\n\nafter\n--o--\n"),
        deep,
    };
    // Compared whole: a diff of long texts would take long to print.
    for (const std::string& text : cases) EXPECT_TRUE(RoundTrip(text) == text) << text.substr(0, 300);
}

TEST_F(MimeMessageTest, PreambleAndEpilogueStayWhereTheyWere) {
    Put("m.eml", AlternativeMail);
    TMail m;
    m.LoadEmail(P("m.eml"));
    EXPECT_EQ(Shape(m), "multipart/alternative+pre(text/plain,text/html)+epi");
    ASSERT_NE(m.Preamble(), nullptr);
    // The line break before a boundary line belongs to the boundary, so the preamble ends without
    // one, while the epilogue, with no boundary after it, keeps its CR LF.
    EXPECT_EQ(m.Preamble()->Value(), "preamble text");
    ASSERT_NE(m.Epilogue(), nullptr);
    EXPECT_EQ(m.Epilogue()->Value(), "epilogue text\r\n");
    const auto parts = m.Parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1]->Items()[1]->Key(), "");
    EXPECT_EQ(static_cast<TMimeData*>(parts[1]->Items()[1].get())->Value(), "<p>html</p>");

    // A new part goes after the parts and before the epilogue; the
    // preamble stays first.
    Put("footer.txt", "Footer text");
    // An empty second path leaves out the HTML version, yet the text is still wrapped in a
    // multipart/alternative of its own.
    m.InsertFooter(P("footer.txt"), "");
    Put("header.txt", "Header text");
    m.InsertHeader(P("header.txt"), "");
    EXPECT_EQ(Shape(m), "multipart/alternative+pre(multipart/alternative(text/plain),text/plain,text/html,"
                        "multipart/alternative(text/plain))+epi");
    Put("saved.eml", Saved(m));
    TMail again;
    again.LoadEmail(P("saved.eml"));
    EXPECT_EQ(Shape(again), Shape(m));
    EXPECT_EQ(again.Preamble()->Value(), "preamble text");
    EXPECT_EQ(again.Epilogue()->Value(), "epilogue text\r\n");
}

TEST_F(MimeMessageTest, HeadersKeepTheirFieldsAsWritten) {
    Put("m.eml", WithCrlf("Subject: first\n second line\nTo: a@b\nSubject:tight\nX-Empty: \nTo: c@d\n\nbody\n"));
    TMail m;
    m.LoadEmail(P("m.eml"));
    const TMailHeader& h = m.Header();
    ASSERT_EQ(h.Count(), 5);
    EXPECT_EQ(h.GetS("Subject: "), "first\r\n second line");
    EXPECT_EQ(h.MailTo(), "a@b");
    // Without a blank after the colon the line is not split: it gets an empty key and the whole
    // line as its value, so a lookup of "Subject: " passes over it.
    EXPECT_EQ(h.Items()[2]->Key(), "");
    EXPECT_EQ(static_cast<TAssocAnsiStringItem&>(*h.Items()[2]).Value(), "Subject:tight");
    EXPECT_EQ(h.Items()[3]->Key(), "X-Empty: ");
    // One body item: a range of the file, not a copy in memory.
    ASSERT_EQ(m.Count(), 2);
    auto* body = dynamic_cast<TMimeFileData*>(m.Items()[1].get());
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->DataSize(), 6);
    EXPECT_EQ(body->Value(), "body\r\n");

    // A changed header is written field by field: the tight field kept, the
    // empty one left out.
    m.Header().SetS("Subject: ", "changed");
    EXPECT_EQ(Saved(m), WithCrlf("Subject: changed\nTo: a@b\nSubject:tight\nTo: c@d\n\nbody\n"));
    EXPECT_EQ(TMail::GetFileHeaderParameter(P("m.eml"), "Subject: "), "first\r\n second line");
}

TEST_F(MimeMessageTest, BoundaryLinesAreExact) {
    TMail m;
    // IsBoundaryLine also sets the state that BoundaryEnd reports, so each BoundaryEnd check must
    // directly follow the call it is about.
    EXPECT_TRUE(m.IsBoundaryLine("--abc", "abc"));
    EXPECT_FALSE(m.BoundaryEnd());
    EXPECT_TRUE(m.IsBoundaryLine("--abc--", "abc"));
    EXPECT_TRUE(m.BoundaryEnd());
    for (const char* line : {"--abc ", "--abcXY", "--ab", "-abc", "--ABC", "abc", "--abc--x", ""})
        EXPECT_FALSE(m.IsBoundaryLine(line, "abc")) << line;
    // An empty boundary must not match, or a plain "--" line would end a part that has no boundary
    // at all.
    EXPECT_FALSE(m.IsBoundaryLine("--", ""));
}

// The inner multipart has no closing line of its own. The line --outer ends two blocks at once,
// the text part and the multipart around it, so text/html becomes a sibling of the inner multipart
// and not its child.
TEST_F(MimeMessageTest, ABoundaryOfAnEnclosingPartEndsTheInnerParts) {
    Put("m.eml", WithCrlf("Content-Type: multipart/mixed; boundary=outer\n\n"
                      "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
                      "--inner\nContent-Type: text/plain\n\ninner text\n"
                      "--outer\nContent-Type: text/html\n\n<b>x</b>\n--outer--\n"));
    TMail m;
    m.LoadEmail(P("m.eml"));
    EXPECT_EQ(Shape(m), "multipart/mixed(multipart/alternative(text/plain),text/html)");
    const auto inner = m.Parts()[0]->Parts();
    EXPECT_EQ(static_cast<TMimeData*>(inner[0]->Items()[1].get())->Value(), "inner text");
}

// Builds 10001 multiparts inside one another, past MaxMimeDepth. Splitting stops at that depth,
// but the bytes beyond it stay in the last block, which is why the save still gives back the whole
// text.
TEST_F(MimeMessageTest, DeepNestingIsReadWithoutRecursionAndKeptWhole) {
    std::string text = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    for (int k = 1; k <= 10000; ++k)
        text += "--b" + std::to_string(k - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(k) +
                "\r\n\r\n";
    text += "--b10000\r\n\r\nleaf\r\n";
    Put("deep.eml", text);
    TMail m;
    m.LoadEmail(P("deep.eml"));
    int32_t depth = 0;
    const TMimeBlock* b = &m;
    while (!b->Parts().empty()) {
        b = b->Parts()[0];
        ++depth;
    }
    EXPECT_EQ(depth, MaxMimeDepth);
    // The part beyond the limit holds the rest of the message as one range.
    ASSERT_EQ(b->Count(), 2);
    EXPECT_NE(static_cast<TMimeData*>(b->Items()[1].get())->Value().find("--b10000\r\n\r\nleaf"), std::string::npos);
    EXPECT_TRUE(Saved(m) == text);
}

// The line of three million characters is not stored, and the field after it is not either:
// Subject is there, To is not. The save still matches because an unchanged header is written with
// its original bytes and not from its fields.
TEST_F(MimeMessageTest, GiganticHeaderLinesAreDroppedButSavedUnchanged) {
    const std::string text = "Subject: s\r\nX-Huge: " + std::string(3000000, 'x') + "\r\nTo: a@b\r\n\r\nbody";
    Put("big.eml", text);
    TMail m;
    m.LoadEmail(P("big.eml"));
    EXPECT_EQ(m.Header().GetS("Subject: "), "s");
    EXPECT_FALSE(m.Header().IsMember("X-Huge: "));
    EXPECT_FALSE(m.Header().IsMember("To: "));
    EXPECT_TRUE(Saved(m) == text);
}

// The old body moves into a child that takes over the Content-Type, transfer encoding and
// disposition, while the top gets a new type. Without the move those labels would describe the
// multipart instead of the data.
TEST_F(MimeMessageTest, SwitchToMultipartMixedWrapsTheOldBody) {
    Put("m.eml", WithCrlf("Subject: s\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n"
                      "Content-Disposition: inline\n\nold body\n"));
    TMail m;
    m.LoadEmail(P("m.eml"));
    m.SwitchToMultipartMixed();
    const std::string type = m.ContentTypeFull();
    ASSERT_EQ(type.substr(0, 26), "multipart/mixed; boundary=");
    // The prefix "multipart/mixed; boundary=" is 26 characters long, so the rest is the generated
    // boundary. It holds only digits and small letters and so needs no quotes.
    const std::string boundary = type.substr(26);
    ASSERT_EQ(boundary.size(), 12u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_EQ(m.Header().GetS("Content-Transfer-Encoding: "), "8bit");  // a label a multipart may carry
    EXPECT_FALSE(m.Header().IsMember("Content-Disposition: "));
    ASSERT_EQ(m.Parts().size(), 1u);
    const TMimeBlock& child = *m.Parts()[0];
    EXPECT_EQ(child.ContentTypeFull(), "text/plain; charset=utf-8");
    EXPECT_EQ(child.ContentTransferEncoding(), "8bit");
    EXPECT_EQ(child.Header().GetS("Content-Disposition: "), "inline");
    // A second call must change nothing: a new boundary would show here, a second wrapping in the
    // shape below.
    m.SwitchToMultipartMixed();
    EXPECT_EQ(m.ContentTypeFull(), type);

    Put("saved.eml", Saved(m));
    TMail again;
    again.LoadEmail(P("saved.eml"));
    EXPECT_EQ(Shape(again), "multipart/mixed(text/plain)");
    EXPECT_EQ(static_cast<TMimeData*>(again.Parts()[0]->Items()[1].get())->Value(), "old body\r\n");
}

// The new multipart top keeps only an identity encoding; the old body part
// keeps whatever it had, and the saved message still decodes to the same body.
TEST_F(MimeMessageTest, SwitchToMultipartMixedLeavesNoBodyEncodingOnTheTop) {
    // MIME lets a multipart carry only 7bit, 8bit or binary, so other encodings may stay only on
    // the child. Case does not matter, as BINARY is kept, and the child's label keeps its
    // spelling. With an empty Encoding no field is written, and none may appear on the top.
    const struct {
        const char* Encoding;
        bool KeptOnTop;
    } cases[] = {{"base64", false}, {"Quoted-Printable", false}, {"x-uuencode", false},
                 {"7bit", true},     {"BINARY", true},            {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Encoding);
        std::string text = "Subject: s\nContent-Disposition: attachment; filename=\"a.bin\"\n"
                           "Content-Type: application/octet-stream\n";
        if (*c.Encoding) text += std::string("Content-Transfer-Encoding: ") + c.Encoding + "\n";
        Put("m.eml", WithCrlf(text + "\nQUJD\n"));
        TMail m;
        m.LoadEmail(P("m.eml"));
        m.SwitchToMultipartMixed();
        EXPECT_EQ(m.Header().IsMember("Content-Transfer-Encoding: "), c.KeptOnTop);
        EXPECT_FALSE(m.Header().IsMember("Content-Disposition: "));
        EXPECT_EQ(m.Header().GetS("Subject: "), "s");
        ASSERT_EQ(m.Parts().size(), 1u);
        const TMimeBlock& child = *m.Parts()[0];
        EXPECT_EQ(child.ContentTransferEncoding(), c.Encoding);
        EXPECT_EQ(child.Header().GetS("Content-Disposition: "), "attachment; filename=\"a.bin\"");

        Put("saved.eml", Saved(m));
        TMail again;
        again.LoadEmail(P("saved.eml"));
        EXPECT_EQ(Shape(again), "multipart/mixed(application/octet-stream)");
        EXPECT_EQ(again.ContentTransferEncoding(), c.KeptOnTop ? c.Encoding : "");
        EXPECT_EQ(again.Parts()[0]->ContentTransferEncoding(), c.Encoding);
    }
}

// A range's size is 64-bit: one past 2 GiB or 4 GiB never wraps to a
// negative or a small count; what the file holds is read.
TEST_F(MimeMessageTest, FileRangesReadTheirBytesWhateverTheirSize) {
    Put("r.bin", "0123456789");
    auto f = TFileObj::CreateReset(P("r.bin"));
    // The file has ten bytes, so a range from 4 can give at most six. Cut to 32 bits, 4 GiB + 3
    // would shrink to 3 and give 456, and 2 GiB + 5 would turn negative. A start of 12 lies past
    // the end and gives nothing.
    const struct {
        int64_t Start, Size;
        const char* Value;
    } cases[] = {{4, 3, "456"},
                 {4, 6, "456789"},
                 {4, 100, "456789"},
                 {4, (int64_t(1) << 31) + 5, "456789"},
                 {4, (int64_t(1) << 32) + 3, "456789"},
                 {0, (int64_t(1) << 32) + 3, "0123456789"},
                 {12, 5, ""},
                 {4, 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        // The constructor takes the size before the start, the other way round from the table. The
        // range only borrows the file, which f keeps open for all the cases.
        EXPECT_EQ(TMimeFileData(f.get(), c.Size, c.Start).Value(), c.Value);
    }
}

// A message saved over its own source keeps its body whatever the length of
// its new header.
TEST_F(MimeMessageTest, SavingOverTheSourceKeepsTheBody) {
    std::string body;
    while (body.size() < 300000) body += "a line of the body that goes on " + std::to_string(body.size()) + "\r\n";
    // An empty Subject is left out on saving, "s" keeps the header's length and the third makes it
    // longer. Written straight into the source, a longer header would overwrite body bytes that
    // had not been read yet.
    for (const char* subject : {"", "s", "a much longer subject than before"}) {
        SCOPED_TRACE(subject);
        Put("m.eml", "Subject: s\r\nContent-Type: text/plain\r\n\r\n" + body);
        {
            TMail m;
            m.LoadEmail(P("m.eml"));
            m.Header().SetS("Subject: ", subject);
            m.SaveEmail(P("m.eml"));
        }
        const std::string header = *subject ? std::string("Subject: ") + subject + "\r\n" : std::string();
        EXPECT_TRUE(Get("m.eml") == header + "Content-Type: text/plain\r\n\r\n" + body);
        EXPECT_EQ(TempFilesLeft(), "");
    }
}

// The saved message is on the disk before the save returns: once renamed
// over the old file it may be the message's only copy.
std::vector<std::string> FlushedFiles;
// Folder flushes are not recorded, so the count checked below is about files alone.
int RecordFlush(const char* OsPath, bool Folder) {
    if (!Folder) FlushedFiles.emplace_back(OsPath);
    return 0;
}

TEST_F(MimeMessageTest, ASavedMessageIsFlushedToTheDisk) {
    Put("m.eml", "Subject: s\r\nContent-Type: text/plain\r\n\r\nbody\r\n");
    TMail m;
    m.LoadEmail(P("m.eml"));
    m.Header().SetS("Subject: ", "changed");
    FlushedFiles.clear();
    SetFlushHookForTesting(&RecordFlush);
    m.SaveEmail(P("m.eml"));
    // Taken out before the checks, because a failing ASSERT leaves the test at once and would keep
    // the hook in place for later tests.
    SetFlushHookForTesting(nullptr);
    EXPECT_EQ(Get("m.eml"), "Subject: changed\r\nContent-Type: text/plain\r\n\r\nbody\r\n");
    ASSERT_EQ(FlushedFiles.size(), 1u);
    // The new file itself, flushed under its temporary name before it takes
    // the message's name.
    EXPECT_EQ(FlushedFiles[0].rfind(std::string(P("m.eml")), 0), 0u) << FlushedFiles[0];
}

// Two saves of one target at once each write a whole file of their own:
// the target ends as one of the two messages, and neither save fails.
TEST_F(MimeMessageTest, ConcurrentSavesOfOneTargetLeaveOneWholeMessage) {
    std::string body;
    while (body.size() < 600000) body += "a line of the body that goes on " + std::to_string(body.size()) + "\r\n";
    Put("m.eml", "Subject: s\r\nContent-Type: text/plain\r\n\r\n" + body);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // ready is a starting gate: each thread loads, counts itself in and waits for the other,
        // so the two saves start at about the same time.
        std::atomic<int> ready{0}, failures{0};
        auto save = [&](const char* subject) {
            try {
                TMail m;
                m.LoadEmail(P("m.eml"));
                m.Header().SetS("Subject: ", subject);
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                m.SaveEmail(P("out.eml"));
            } catch (const std::exception&) {
                // An exception that left the thread function would end the whole program, so it is
                // counted here and checked after the joins.
                ++failures;
            }
        };
        std::thread a(save, "a"), b(save, "b");
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);
        const std::string out = Get("out.eml");
        const std::string tail = "Content-Type: text/plain\r\n\r\n" + body;
        // Either save may come last, so both results are accepted. A file cut short matches
        // neither.
        EXPECT_TRUE(out == "Subject: a\r\n" + tail || out == "Subject: b\r\n" + tail) << out.size();
    }
    EXPECT_EQ(TempFilesLeft(), "");
}

// A source cut while the message is open fails the save instead of leaving
// a short copy, and the target keeps what it held.
TEST_F(MimeMessageTest, ASourceThatEndsEarlyFailsTheSave) {
    std::string body;
    while (body.size() < 300000) body += "a line of the body that goes on " + std::to_string(body.size()) + "\r\n";
    // The header takes 12 + 26 + 2 = 40 bytes. A cut at 10 therefore falls inside it, 40 leaves
    // the header but no body, and 200000 ends in the middle of the body.
    for (const int64_t cut : {10, 40, 200000}) {
        SCOPED_TRACE(cut);
        Put("m.eml", "Subject: s\r\nContent-Type: text/plain\r\n\r\n" + body);
        Put("out.eml", "old");
        TMail m;
        m.LoadEmail(P("m.eml"));
        // The changed header is written from memory, so it is the copying of the body that meets
        // the early end, even when the cut goes through the old header.
        m.Header().SetS("Subject: ", "changed");
        std::filesystem::resize_file(P("m.eml"), cut);
        try {
            m.SaveEmail(P("out.eml"));
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "TFileObj.CopyFrom: Error loading data!");
        }
        EXPECT_EQ(Get("out.eml"), "old");
        EXPECT_EQ(TempFilesLeft(), "");
    }
}

TEST_F(MimeMessageTest, InsertedTextIsLabelledAndEncodedAlike) {
    Put("m.eml", AlternativeMail);
    TMail m;
    m.LoadEmail(P("m.eml"));
    Put("one.txt", "x");
    // A path that is given but leads to no file cancels the whole insertion, although one.txt
    // exists. An empty path, as in the earlier test, only leaves that version out.
    m.InsertFooter(P("one.txt"), P("missing.html"));
    EXPECT_EQ(m.Parts().size(), 2u);

    // The literal is split after \x9F because a hex escape takes in all hex digits that follow,
    // and "e" is one. The text has bytes above 127, a blank before a line end and 100 letters in a
    // row that need a soft break.
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e = 100%\r\ntrailing blank \r\n" + std::string(100, 'a');
    Put("footer.txt", text);
    Put("footer.html", "<p>Gr\xC3\xBC\xC3\x9F" "e</p>");
    m.InsertFooter(P("footer.txt"), P("footer.html"));
    ASSERT_EQ(m.Parts().size(), 3u);
    const TMimeBlock& alt = *m.Parts()[2];
    EXPECT_EQ(alt.ContentType(), "multipart/alternative");
    EXPECT_FALSE(alt.Header().IsMember("Content-Transfer-Encoding: "));
    const auto children = alt.Parts();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->ContentType(), "text/plain");
    EXPECT_EQ(children[1]->ContentType(), "text/html");

    Put("saved.eml", Saved(m));
    TMail again;
    again.LoadEmail(P("saved.eml"));
    const auto saved = again.Parts()[2]->Parts();
    ASSERT_EQ(saved.size(), 2u);
    for (const TMimeBlock* part : saved) {
        EXPECT_EQ(part->ContentTransferEncoding(), "quoted-printable");
        const std::string body = static_cast<TMimeData*>(part->Items()[1].get())->Value();
        size_t start = 0;
        // The last line may have no CR LF; lf is then set to the end, and start moves past the
        // size, which ends the loop.
        for (size_t lf = body.find("\r\n"); start < body.size(); lf = body.find("\r\n", start)) {
            if (lf == std::string::npos) lf = body.size();
            const std::string line = body.substr(start, lf - start);
            EXPECT_LE(line.size(), 76u) << line;
            for (unsigned char c : line) EXPECT_TRUE(c >= 32 && c < 127) << line;
            start = lf + 2;
        }
    }
    // The decoder adds CR LF after a last line without a soft break, so "abc" gives "abc\r\n".
    // That pair is cut off before comparing with the text.
    std::string decoded = DecodeQuotedPrintable(static_cast<TMimeData*>(saved[0]->Items()[1].get())->Value());
    if (decoded.size() >= 2 && decoded.compare(decoded.size() - 2, 2, "\r\n") == 0) decoded.resize(decoded.size() - 2);
    EXPECT_EQ(decoded, text);
}

TEST_F(MimeMessageTest, MessagesBuiltInMemoryAreWellFormed) {
    Put("t.txt", "some text");
    auto part = TMimeBlock::CreateSimpleFile("application/octet-stream", P("t.txt"), "binary");
    EXPECT_EQ(part->ContentTypeFull(), "application/octet-stream");
    EXPECT_EQ(part->ContentTransferEncoding(), "binary");
    // A body taken from a separate file has that file's path as its key, while a range of a loaded
    // message has an empty one.
    EXPECT_EQ(part->Items()[1]->Key(), P("t.txt"));
    EXPECT_EQ(static_cast<TMimeData*>(part->Items()[1].get())->Value(), "some text");

    TMail m;
    m.Header().Add("Subject: ", "new");
    m.SetContentTypeFull("text/plain");
    m.AddItem(std::make_unique<TMimeData>("", "hello\r\n"));
    m.SwitchToMultipartMixed();
    m.AddItem(std::move(part));
    const std::string boundary = m.ContentTypeFull().substr(26);
    // After a part's body, the boundary line is written with a CR LF in front that belongs to it.
    // So "hello", which ends in CR LF itself, is followed by an empty line, and "some text" by a
    // single line break.
    EXPECT_EQ(Saved(m), "Subject: new\r\nContent-Type: multipart/mixed; boundary=" + boundary +
                            "\r\n\r\n--" + boundary + "\r\nContent-Type: text/plain\r\n\r\nhello\r\n\r\n--" +
                            boundary + "\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Transfer-Encoding: binary\r\n\r\nsome text\r\n--" + boundary + "--\r\n");
}

TEST_F(MimeMessageTest, APartParsedOnItsOwnEndsAtTheEnclosingBoundary) {
    Put("m.eml", WithCrlf("--b\nContent-Type: text/plain\n\nx\n--b--\nafter\n"));
    auto file = TFileObj::CreateReset(P("m.eml"));
    // The line --b and its CR LF take 5 bytes, so parsing starts at the part's own header.
    file->Seek(5);
    TMimeBlock part;
    part.Parse(*file, "b");
    EXPECT_EQ(part.ContentType(), "text/plain");
    // The boundary is reported without its dashes; BoundaryEnd tells that the line had the closing
    // form --b--.
    EXPECT_EQ(part.EndBoundary(), "b");
    EXPECT_TRUE(part.BoundaryEnd());
    // The file is left after the boundary line that ended the part.
    EXPECT_EQ(file->Position(), 43);
    ASSERT_EQ(part.Count(), 2);
    EXPECT_EQ(static_cast<TMimeData*>(part.Items()[1].get())->Value(), "x");
}
