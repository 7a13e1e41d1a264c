/*
 * Checks the routines that read a message file's raw header, write copies with header fields
 * added, changed or removed, and extract body text. Each test writes small messages into a
 * temporary folder, calls a routine and compares exact bytes, so line ends count. Logged errors go
 * through a hook into one shared list, emptied before each test. Header edits are tested as file
 * routines that each write a copy, and as edits gathered in one editor whose result must equal
 * that chain of copies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/LogHooks.h"
#include "lib/MessageFiles.h"
#include "lib/MimeHeaders.h"
#include "lib/SystemFiles.h"
#include "platform/Paths.h"
#include "support/FileTestSupport.h"

using namespace corvane;

namespace {

// Adds a CR before every LF without looking at what precedes it, so text that already has CR LF
// would come out as CR CR LF; such literals are used without this call.
std::string Crlf(std::string s) {
    std::string r;
    for (char c : s) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// The hook is a lambda without captures and can only reach static data. The list outlasts a single
// test, so SetUp has to empty it.
std::vector<std::string>& LoggedErrors() {
    static std::vector<std::string> lines;
    return lines;
}

class MessageFilesTest : public corvane::testing::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        LoggedErrors().clear();
        SetErrorLogHook([](const char* t) {
            LoggedErrors().push_back(t);
            return true;
        });
    }
    void TearDown() override {
        SetErrorLogHook(nullptr);
        TempFolderTest::TearDown();
    }

    // The body text of the message with the given options.
    struct TWalk {
        std::string Filter;
        bool Invert = false, SkipNamed = false, WithParts = false, ConvertWithoutCharset = false;
        int32_t MaxSize = 0, MaxLines = 0, LineCursor = 0;
        TWalk& F(std::string v) { Filter = std::move(v); return *this; }
        TWalk& Inv() { Invert = true; return *this; }
        TWalk& Skip() { SkipNamed = true; return *this; }
        TWalk& List() { WithParts = true; return *this; }
        TWalk& Ansi() { ConvertWithoutCharset = true; return *this; }
        TWalk& Size(int32_t v) { MaxSize = v; return *this; }
        TWalk& Lines(int32_t v) { MaxLines = v; return *this; }
        TWalk& From(int32_t v) { LineCursor = v; return *this; }
    };
    struct TResult {
        // Holds the routine's return value: true when reading stopped at a limit or a "." line,
        // false when the message was read to its end.
        bool Early = false;
        std::string Text;
        std::vector<std::string> Parts;
        TMIMEPartInfo Info;
        std::string Name;
        bool Truncated = false;
        int32_t LineCursor = 0;
    };
    // Runs one extraction on m.eml and gathers all its outputs. The text in before is already in
    // the result string at the call, which lets a test see that the routine appends and keeps the
    // caller's text.
    TResult Walk(const std::string& message, const TWalk& w, const std::string& before = {}) {
        Put("m.eml", message);
        TResult r;
        r.Text = before;
        TAnsiStringList parts;
        r.LineCursor = w.LineCursor;
        r.Early = GetMessageBodyText(I("m.eml"), r.Text, w.MaxSize, r.LineCursor, w.Filter, &r.Info, w.MaxLines,
                                     w.SkipNamed, w.Invert, &r.Name, false, w.ConvertWithoutCharset,
                                     w.WithParts ? &parts : nullptr, &r.Truncated);
        for (int32_t i = 0; i < parts.Count(); ++i) r.Parts.push_back(parts[i]);
        return r;
    }
};

// Part 1 holds a Latin-1 text (1.1) and an HTML text (1.2); part 2 is a named attachment. The
// doubled dot of ..dot must come out single, and the HTML decodes to text holding &amp;lt;, which
// shows whether entities are converted once or twice.
const std::string Alternative = Crlf(
    "Subject: s\n"
    "Content-Type: multipart/mixed; boundary=\"mix\"\n"
    "\n"
    "--mix\n"
    "Content-Type: multipart/alternative; boundary=alt\n"
    "\n"
    "--alt\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Gr=FC=DFe\n"
    "..dot\n"
    "--alt\n"
    "Content-Type: text/html; charset=utf-8\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "PHA+SGVsbG8gJmFtcDtsdDsgd29ybGQ8L3A+\n"
    "--alt--\n"
    "\n"
    "--mix\n"
    "Content-Type: application/pdf; name=\"a.pdf\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "JVBERi0=\n"
    "--mix--\n");

} // namespace

TEST_F(MessageFilesTest, ReadRawHeaderStopsAtTheFirstEmptyLine) {
    std::string h;
    // The header comes back with the line that ends it, either empty or a single dot. An empty
    // first line does not end it, and a file without an end line is returned whole.
    const struct {
        std::string File, Header;
    } cases[] = {
        {Crlf("A: 1\nB: 2\n\nbody\n"), Crlf("A: 1\nB: 2\n\n")},
        {"A: 1\nB: 2\n.\nbody\n", "A: 1\nB: 2\n.\n"},
        {"A: 1\r\n.\r\nbody\r\n", "A: 1\r\n.\r\n"},
        {Crlf("\nA: 1\n\nbody"), Crlf("\nA: 1\n\n")},
        {"A: 1\r\nno end", "A: 1\r\nno end"},
        {"", ""},
    };
    for (const auto& c : cases) {
        Put("m.eml", c.File);
        ASSERT_TRUE(ReadRawHeader(I("m.eml"), h));
        EXPECT_EQ(h, c.Header) << c.File;
    }
    // Two limits hold: 2048 lines, so X-0 to X-2047 are returned and X-2048 is not, and 65535
    // bytes, which cuts the 70003-character field short. Both still count as success.
    std::string many;
    for (int k = 0; k < 3000; ++k) many += "X-" + std::to_string(k) + ": v\r\n";
    Put("many.eml", many + "\r\nbody");
    ASSERT_TRUE(ReadRawHeader(I("many.eml"), h));
    EXPECT_EQ(h, many.substr(0, many.find("X-2048:")));
    Put("wide.eml", "X: " + std::string(70000, 'w') + "\r\n\r\n");
    ASSERT_TRUE(ReadRawHeader(I("wide.eml"), h));
    EXPECT_EQ(h.size(), 65535u);
    EXPECT_FALSE(ReadRawHeader(I("missing.eml"), h));
}

TEST_F(MessageFilesTest, AddFileHeaderWritesACopy) {
    const std::string message = Crlf("From: a@b\nSubject: s\n\nbody\n");
    Put("msg.eml", message);
    std::string name;
    // An empty target lets the routine pick the name by repeating the source's extension, and the
    // choice comes back in the last argument. The value is trimmed, and true puts the field above
    // the others.
    AddFileHeader(I("msg.eml"), "X-Top: ", " first \r\n", "", true, name);
    EXPECT_EQ(name, I("msg.eml.eml"));
    EXPECT_EQ(Get("msg.eml.eml"), "X-Top: first\r\n" + message);
    AddFileHeader(I("msg.eml"), "X-Last: ", "v", I("out.eml"), false, name);
    EXPECT_EQ(name, I("out.eml"));
    EXPECT_EQ(Get("out.eml"), Crlf("From: a@b\nSubject: s\nX-Last: v\n\nbody\n"));
    EXPECT_EQ(Get("msg.eml"), message);
    // A name without an extension never gets itself as the copy.
    Put("noext", message);
    AddFileHeader(I("noext"), "X: ", "1", "", true, name);
    EXPECT_EQ(name, I("noext.tmp"));
    EXPECT_EQ(Get("noext"), message);
    EXPECT_TRUE(LoggedErrors().empty());

    AddFileHeader(I("missing.eml"), "X: ", "1", I("t.eml"), true, name);
    // On failure the name comes back empty, and one line naming source and target is logged.
    EXPECT_EQ(name, "");
    ASSERT_EQ(LoggedErrors().size(), 1u);
    EXPECT_EQ(LoggedErrors()[0], "Mime Class: Could not add file header (" + I("missing.eml") + "->" + I("t.eml") + ")");
}

TEST_F(MessageFilesTest, ChangeFileHeaderReplacesRemovesAndAdds) {
    const std::string message = Crlf("From: a@b\nSubject: old\n part two\nTo: c@d\n\nbody\n");
    Put("m.eml", message);
    // Names match without regard to case, but the new line takes the spelling passed in, and
    // folded lines go with their field. In the last case nothing matches and nothing may be added,
    // yet a full copy is still written.
    const struct {
        const char *Name, *Value;
        bool AddIfMissing, Remove;
        std::string Expected;
    } cases[] = {
        {"Subject: ", "new", false, false, Crlf("From: a@b\nSubject: new\nTo: c@d\n\nbody\n")},
        {"subject: ", "new", false, false, Crlf("From: a@b\nsubject: new\nTo: c@d\n\nbody\n")},
        {"Subject: ", "", false, true, Crlf("From: a@b\nTo: c@d\n\nbody\n")},
        {"From: ", "x@y", false, false, Crlf("From: x@y\nSubject: old\n part two\nTo: c@d\n\nbody\n")},
        {"X-New: ", "1", true, false, Crlf("From: a@b\nSubject: old\n part two\nTo: c@d\nX-New: 1\n\nbody\n")},
        {"X-New: ", "1", false, false, message},
    };
    std::string name;
    for (const auto& c : cases) {
        ChangeFileHeader(I("m.eml"), c.Name, c.Value, c.AddIfMissing, I("out.eml"), c.Remove, false, name);
        EXPECT_EQ(name, I("out.eml"));
        EXPECT_EQ(Get("out.eml"), c.Expected) << c.Name << c.Value;
    }
    // A pattern, unlike a plain name, is matched with case: X-* removes both X-Spam fields and
    // X-Flag with its folded line, while x-spam stays.
    Put("p.eml", Crlf("X-Spam: yes\nFrom: a@b\nX-Flag: 1\n  more\nx-spam: low\nX-Spam: again\n\nbody\n"));
    RemoveFileHeader(I("p.eml"), "X-*", I("out.eml"), true, name);
    EXPECT_EQ(Get("out.eml"), Crlf("From: a@b\nx-spam: low\n\nbody\n"));
    RemoveFileHeader(I("missing.eml"), "X-*", I("out.eml"), true, name);
    EXPECT_EQ(name, "");
    ASSERT_EQ(LoggedErrors().size(), 1u);
    EXPECT_NE(LoggedErrors()[0].find("Mime Class: Could not change file header ("), std::string::npos);
}

namespace {
// Exit 0 when adding a field with the source itself (in another letter
// case) as the target is refused and leaves the source as it was; the file
// size limit stops a copy that reads back its own output.
int AddHeaderOntoItself(const std::string& Dir) {
    const std::string source = Dir + "\\msg.eml";
    // The name starts non-empty, so an empty one afterwards proves that the routine cleared it.
    std::string before, after, name = "x";
    LoadFileToString(source, false, false, false, nullptr, before);
    AddFileHeader(source, "X-New: ", "1", Dir + "\\MSG.EML", true, name);
    LoadFileToString(source, false, false, false, nullptr, after);
    return name.empty() && after == before ? 0 : 1;
}
} // namespace

TEST_F(MessageFilesTest, AHeaderEditNeverChangesItsSource) {
    const std::string message = Crlf("From: a@b\nSubject: s\n\n") + std::string(1000, 'b');
    Put("msg.eml", message);
    EXPECT_EQ(corvane::testing::InChildWithFileSizeLimit(1 << 20, AddHeaderOntoItself, InsideDir), 0);
    EXPECT_EQ(Get("msg.eml"), message);
    std::string name = "x";
    RemoveFileHeader(I("msg.eml"), "Subject: ", I("Msg.Eml"), false, name);
    EXPECT_EQ(name, "");
    EXPECT_EQ(Get("msg.eml"), message);
    EXPECT_FALSE(LoggedErrors().empty());
}

TEST_F(MessageFilesTest, ACopyThatFailsLeavesNoTarget) {
    Put("msg.eml", Crlf("From: a@b\n\nbody\n"));
    struct {
        const char* Case;
        std::string Source;
        int64_t OldLength;
    } cases[] = {
        // Reading a process's memory at offset 0 fails (EIO) after a good open.
        {"read error", corvane::FromOsPath("/proc/self/mem"), 0},
        {"negative old length", I("msg.eml"), -1},
        {"missing source", I("none.eml"), 0},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(WriteFileWithNewHeader(c.Source, I("out.eml"), c.OldLength, "X-New: 1\r\n")) << c.Case;
        EXPECT_FALSE(Has("out.eml")) << c.Case;
    }
    // The old length is the number of bytes dropped from the start of the source: 11 is "From:
    // a@b" (9) plus CR LF, so the new field replaces that line and the rest is copied from the
    // empty line on.
    EXPECT_TRUE(WriteFileWithNewHeader(I("msg.eml"), I("out.eml"), 11, "X-New: 1\r\n"));
    EXPECT_EQ(Get("out.eml"), Crlf("X-New: 1\n\nbody\n"));
}

// Header edits made in memory give what the file routines give when each
// edit writes its copy and the next reads it: every read between the edits
// and the written copy, byte for byte. The messages go where the raw header
// and the header reader part ways (no empty line, a "." line, a bare CR,
// the line and byte limits, a first field removed) and the edits past the
// limits.
TEST_F(MessageFilesTest, EditsInMemoryReadAndWriteAsEditsOfFiles) {
    std::string many;
    for (int k = 0; k < 2100; ++k) many += "X-" + std::to_string(k) + ": v\r\n";
    // A header whose empty line ends at byte End (0-based) of the file.
    auto endingAt = [](size_t End) { return "X-Pad: " + std::string(End + 1 - 11, 'p') + "\r\n\r\nbody\r\n"; };
    const std::string body = "\r\nbody line\r\n" + std::string(70000, 'b') + "\r\n";
    // endingAt subtracts 11 for the field name with its space (7) and two line ends (4), so 65534
    // gives a header of exactly 65535 bytes and the next two go over the limit. The literal with
    // NULs passes its length, 42, because construction from a pointer alone would stop at the
    // first NUL.
    const std::vector<std::string> messages = {
        Crlf("Subject: s\nX-Old: 1\n  folded\nTo: t@x\n") + body,
        "Subject: s\nX-Old: 1\n\nbody\n",
        "Subject: s\r\nX-Old: 1\r\n.\r\nX-Body: b\r\n\r\nrest\r\n",
        "Subject: s\rX-Old: 1\r\nX-Cr: a\rb\r\n\r\nbody\r\n",
        "Subject: only\r\n\r\nX-Old: in body\r\n\r\nend\r\n",
        "Subject: s\r\nno end",
        "",
        many + "\r\nbody\r\n",
        "X: " + std::string(70000, 'w') + "\r\n" + body,
        endingAt(65534),
        endingAt(65535),
        endingAt(65536),
        // NULs, and LF, CR LF and bare CR mixed around the header's end.
        std::string("Subject: s\0t\nX-Old: 1\r\nX-Nul: \0\r\n\r\n\0body\r\n", 42),
        "X-Old: 1\n\r\nSubject: s\r\n\rX-Late: l\n\nbody\n",
    };
    struct TEdit {
        char Kind;  // 'c' change, 'r' remove, 'p' remove by pattern, 't' add at top, 'l' add last
        const char *Name, *Value;
    };
    const std::vector<std::vector<TEdit>> runs = {
        {{'c', "Subject: ", "new"}, {'t', "X-New: ", " v "}, {'r', "X-Old: ", ""}, {'l', "X-Last: ", "z"}},
        {{'r', "Subject: ", ""}, {'c', "X-Old: ", "2"}, {'t', "X-A: ", "a"}},
        {{'p', "X-*", ""}, {'c', "X-Body: ", "b2"}, {'l', "X-End: ", "e"}},
        {{'c', "X-Missing: ", "m"}, {'r', "X-Missing: ", ""}, {'c', "subject: ", "lower"}},
    };
    std::vector<TEdit> flood;
    // Every third field goes last and the others on top, 2060 in all, which takes the header past
    // 2048 lines before the final change and pattern removal.
    for (int k = 0; k < 2060; ++k) flood.push_back({k % 3 ? 't' : 'l', "X-Flood: ", "f"});
    flood.push_back({'c', "Subject: ", "after"});
    flood.push_back({'p', "X-Flood*", ""});
    const char* reads[] = {"Subject:", "X-Old:", "X-Body:", "X-Flood:", "X-1999:", "X:"};

    for (size_t m = 0; m < messages.size(); ++m) {
        const std::string& message = messages[m];
        // Edits past the line limit (each of them writes a file here).
        std::vector<std::vector<TEdit>> all = runs;
        if (m == 2) all.push_back(flood);
        for (const auto& edits : all) {
            SCOPED_TRACE("message " + std::to_string(m) + ", " + std::to_string(edits.size()) + " edits");
            Put("src.eml", message);
            THeaderEditor editor(I("src.eml"));
            std::string file = I("src.eml");
            for (size_t i = 0; i < edits.size(); ++i) {
                const TEdit& e = edits[i];
                // Two step files alternate, so an edit never writes the file it reads, which the
                // routines would refuse.
                const std::string next = I("step" + std::to_string(i % 2) + ".eml");
                std::string made;
                if (e.Kind == 't' || e.Kind == 'l') {
                    AddFileHeader(file, e.Name, e.Value, next, e.Kind == 't', made);
                    ASSERT_TRUE(editor.Add(e.Name, e.Value, e.Kind == 't'));
                } else {
                    ChangeFileHeader(file, e.Name, e.Value, false, next, e.Kind != 'c', e.Kind == 'p', made);
                    ASSERT_TRUE(editor.Change(e.Name, e.Value, false, e.Kind != 'c', e.Kind == 'p'));
                }
                ASSERT_EQ(made, next) << i;
                file = next;
                // Reads are compared after the first edit, after each index divisible by 97 and
                // after the last. For the flood of 2062 edits that is 23 rounds of 18 reads, six
                // fields in three modes.
                if (i % 97 != 0 && i + 1 != edits.size()) continue;
                for (const char* field : reads) {
                    for (int32_t mode : {hvFirst, hvCount, hvRaw}) {
                        EXPECT_EQ(editor.Scan(field, mode), GetHeaderValueEx({}, field, mode, {}, file))
                            << i << " " << field << " " << mode;
                    }
                }
            }
            // This is expected even where no edit matched, as with the fourth run on the empty
            // message, so Changed does not promise that the bytes differ.
            EXPECT_TRUE(editor.Changed());
            ASSERT_TRUE(editor.Write(I("one.eml")));
            EXPECT_TRUE(Get("one.eml") == Get(file.substr(file.rfind('\\') + 1))) << "the one copy differs";
            EXPECT_EQ(Get("src.eml"), message);
        }
    }
    EXPECT_TRUE(LoggedErrors().empty());
    // An editor on a missing file can be built; the failure shows in the calls. Even a count comes
    // back as an empty string and not as 0.
    THeaderEditor missing(I("missing.eml"));
    EXPECT_FALSE(missing.Add("X: ", "1", true));
    EXPECT_FALSE(missing.Changed());
    EXPECT_EQ(missing.Scan("X:", hvCount), "");
    EXPECT_FALSE(missing.Write(I("none.eml")));
    EXPECT_FALSE(Has("none.eml"));
}

TEST_F(MessageFilesTest, BodyTextOfTheFirstTextPart) {
    const TResult r = Walk(Alternative, TWalk());
    // 0xFC and 0xDF become two-byte UTF-8 sequences. The literal is split before e, a hex digit
    // that would otherwise belong to the \x9F escape.
    EXPECT_EQ(r.Text, "Gr\xC3\xBC\xC3\x9F" "e\r\n.dot\r\n");
    EXPECT_FALSE(r.Early);
    EXPECT_FALSE(r.Truncated);
    EXPECT_EQ(r.Info.Part, "1.1");
    EXPECT_EQ(r.Info.Charset, "iso-8859-1");
    EXPECT_TRUE(r.Info.Multipart);
    EXPECT_EQ(r.LineCursor, 2);
    // Every selected part into the list, HTML as text, each converted once.
    const TResult all = Walk(Alternative, TWalk().List(), "caller &amp; text ");
    // One pass turns &amp;lt; into &lt; and a second would leave a bare <. The text output still
    // gets just the first part, after the caller's words, whose &amp; is untouched.
    ASSERT_EQ(all.Parts.size(), 2u);
    EXPECT_EQ(all.Parts[1], "Hello &lt; world");
    EXPECT_EQ(all.Text, "caller &amp; text Gr\xC3\xBC\xC3\x9F" "e\r\n.dot\r\n");
    // Inverted: the parts that are not text.
    const TResult inv = Walk(Alternative, TWalk().Inv().List());
    ASSERT_EQ(inv.Parts.size(), 1u);
    EXPECT_EQ(inv.Parts[0], "%PDF-");
    EXPECT_EQ(inv.Name, "a.pdf");
    EXPECT_EQ(inv.Info.Part, "2");
    EXPECT_TRUE(Walk(Alternative, TWalk().Skip().Inv()).Text.empty());
    // From a line on; a filter of its own.
    EXPECT_EQ(Walk(Alternative, TWalk().From(1)).Text, ".dot\r\n");
    // With its own filter the HTML comes back with tags and entities in place, unlike in the part
    // list above.
    EXPECT_EQ(Walk(Alternative, TWalk().F("text/html")).Text, "<p>Hello &amp;lt; world</p>");
}

TEST_F(MessageFilesTest, BodyTextLimitsAndEnds) {
    const std::string single = Crlf("Content-Type: text/plain\n\n" + std::string(60, 'a') + "\n" +
                                    std::string(60, 'b') + "\n" + std::string(60, 'c') + "\n");
    // Each line takes 62 bytes with its CR LF. The first stays under 100, the second brings the
    // text to 124, and the line that crosses the limit is kept whole.
    TResult r = Walk(single, TWalk().Size(100));
    EXPECT_TRUE(r.Early);
    EXPECT_TRUE(r.Truncated);
    EXPECT_EQ(r.Text.size(), 124u);
    EXPECT_EQ(r.Info.Part, "1");
    EXPECT_FALSE(r.Info.Multipart);
    r = Walk(single, TWalk().Lines(3));
    EXPECT_TRUE(r.Early);
    EXPECT_FALSE(r.Truncated);
    // The header's first line counts; the lines the header reader takes do not.
    EXPECT_EQ(r.Text, std::string(60, 'a') + "\r\n" + std::string(60, 'b') + "\r\n");
    r = Walk(Crlf("Subject: s\n\nline\n.\nafter\n"), TWalk());
    EXPECT_TRUE(r.Early);
    EXPECT_EQ(r.Text, "line\r\n");
    EXPECT_FALSE(Walk(single, TWalk()).Early);
    // An outer boundary ends an inner part that has none of its own.
    r = Walk(Crlf("Content-Type: multipart/mixed; boundary=o\n\n--o\n"
                  "Content-Type: multipart/alternative; boundary=i\n\n--i\nContent-Type: text/plain\n\ninner\n"
                  "--o\nContent-Type: text/plain\n\nouter\n--o--\n"),
             TWalk().List());
    ASSERT_EQ(r.Parts.size(), 2u);
    EXPECT_EQ(r.Parts[0], "inner\r\n");
    EXPECT_EQ(r.Parts[1], "outer\r\n");
    // 8-bit text without a charset is read as Windows-1252 only when asked.
    const std::string latin = Crlf("Content-Type: text/plain\n\ncaf\xE9\n");
    // Without the option the byte 0xE9 passes through unchanged, so the result need not be valid
    // UTF-8.
    EXPECT_EQ(Walk(latin, TWalk()).Text, "caf\xE9\r\n");
    EXPECT_EQ(Walk(latin, TWalk().Ansi()).Text, "caf\xC3\xA9\r\n");
    std::string text;
    int32_t cursor = 0;
    // A missing file gives the same false as a message read to its end, so the return value alone
    // does not tell them apart.
    EXPECT_FALSE(GetMessageBodyText(I("missing.eml"), text, 0, cursor, "", nullptr, 0, false, false, nullptr, false,
                                    false, nullptr, nullptr));
}
