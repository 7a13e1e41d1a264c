// The one-pass message scan: the entries conditions become, the answers of
// body and attachment conditions over small messages (decoding, charsets,
// the line window, the list options), what the pass counts and feeds to the
// word list, how the entries are collected, strip conditions acting after
// the read, the decoded text beside GMime's, and hostile messages.
#include "mail/FilterScan.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/Base64.h"
#include "lib/CharsetUnit.h"
#include "mail/BayesianUnit.h"
#include "mail/ContentFilterUnit.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {
namespace filterscan {

using testing::TTempFolder;

// Puts a CR before each LF without looking at what precedes it, so the text passed in must have
// bare LF line ends: "a\r\n" would come out as "a\r\r\n". The messages below are written with LF
// and converted once, when the file is made.
std::string Crlf(const std::string& Text) {
    std::string r;
    for (const char c : Text) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// Fills only the four fields the scan tests need and leaves the others at their defaults. Options
// is a bit set, so values can be combined, as 0x18 is for 0x10 and 0x08 in the entry test.
TContentFilterCondition Cond(uint8_t Kind, uint8_t Contain, const std::string& Operand, uint8_t Options = 0) {
    TContentFilterCondition c;
    c.HeaderType = Kind;
    c.ContainType = Contain;
    c.Contain = Operand;
    c.StringAttrib = Options;
    return c;
}

// One condition's answer over a message, as a filter list asks it.
bool Answer(const std::string& File, const TContentFilterCondition& C) {
    TSMTPConnection conn;
    conn.FileName = File;
    // The record keeps a pointer to this list, so the list must live as long as the record is
    // used. The same condition goes in twice, through the list the scan collects from and through
    // the arguments that ask for its answer. If the two differed, the call would ask for an entry
    // that was not collected.
    const TContentFilterConditions list{C};
    TContentFilterRecord record;
    record.Conditions = &list;
    return EvaluateBodyCondition(conn, C.HeaderType, C.ContainType, record, C.Contain, C.StringAttrib);
}

// A literal's bytes, NULs included.
template <size_t N>
std::string Bytes(const char (&Literal)[N]) {
    // The length is passed because a scan entry may begin with a NUL byte, where construction from
    // a plain pointer would stop. N counts the literal's closing NUL as well, hence N - 1.
    return std::string(Literal, N - 1);
}

std::string B64(const std::string& Data) { return Base64Encode(Data); }

TEST(ScanEntries, EachBodyOrAttachmentConditionGetsAnEntryWithItsStartingTruth) {
    // An entry is the truth byte, two bytes for the kind and the comparison, and the options byte,
    // each followed by a semicolon, then the operand and a closing 0xFF. The truth byte comes
    // first, which is why tests below read an answer straight from Filters[0].
    EXPECT_EQ(BuildScanEntry(htBody, ctContain, "x y", 0x04), Bytes("\0;\x06;\x04;\x04;x y\xFF"));
    struct TCase {
        uint8_t Kind, Contain, Options;
        int Expected;  // -1: no entry
    };
    // A positive comparison starts false and waits for a line that satisfies it; a negative one
    // starts true and waits for a line that breaks it. Option 0x10 makes a negative start false,
    // 0x08 makes a positive start true, and with both set (0x18) the start is false, so 0x10
    // decides. Subject, From and htAll conditions get no entry.
    const std::vector<TCase> cases = {
        {htBody, ctContain, 0, 0},           {htBody, ctNoContain, 0, 1},
        {htBodyA, ctNoContainFile, 0, 1},    {htAttachment, ctIsNot, 0, 1},
        {htHasAttachment, ctIs, 0, 0},       {htStripAttachment, ctNoRegEx, 0, 1},
        {htRenameAttachment, ctEnd, 0, 0},   {htSpamProcess, ctContain, 0, 0},
        {htBody, ctNoContain, 0x10, 0},      {htBody, ctContain, 0x08, 1},
        {htBody, ctContain, 0x18, 0},        {htSubject, ctContain, 0, -1},
        {htFrom, ctNoContain, 0, -1},        {htAll, ctIs, 0, -1},
    };
    for (const TCase& c : cases) {
        const std::string e = BuildScanEntry(c.Kind, c.Contain, "op", c.Options);
        if (c.Expected < 0) {
            EXPECT_TRUE(e.empty()) << int(c.Kind);
        } else {
            // Four single bytes, four semicolons, the two bytes of "op" and the closing 0xFF make
            // 11. This is an ASSERT because the next check indexes the string.
            ASSERT_EQ(e.size(), 11u) << int(c.Kind);
            EXPECT_EQ(e[0], char(c.Expected)) << int(c.Kind) << "/" << int(c.Contain) << "/" << int(c.Options);
        }
    }
}

struct TBodyCase {
    const char* Name;
    std::string Message;  // LF line ends
    TContentFilterCondition Condition;
    bool Expected;
};

// Header has to end with its own line end, so that the "\n" added here becomes the blank line that
// closes the header. Without it the first body line would be taken for a header field.
std::string Single(const std::string& Header, const std::string& Body) {
    return "From: a@example.org\nSubject: s\nMIME-Version: 1.0\n" + Header + "\n" + Body;
}

// Each part brings its own header, blank line and body, and must end with "\n" so that the next
// "--XB" starts a line. The boundary is fixed, so a result of this function can't be nested as a
// part of another one. The preamble and epilogue lie outside every part.
std::string Mixed(const std::vector<std::string>& Parts) {
    std::string m = "From: a@example.org\nSubject: s\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"XB\"\n\npreamble\n";
    for (const std::string& p : Parts) m += "--XB\n" + p;
    return m + "--XB--\nepilogue\n";
}

TEST(ScanAnswers, BodyConditionsSeeTheDecodedConvertedText) {
    // This message has no text part, so no line ever reaches a body condition, and the first three
    // cases get back the starting truth of their entries.
    const std::string onlyAttachment =
        Single("Content-Type: application/pdf; name=\"a.pdf\"\nContent-Transfer-Encoding: base64\n", "JVBERi0=\n");
    // The break after 36 characters falls after 27 bytes, just behind the "o" of "over". The
    // phrase "over the lazy" is thus split between the two encoded lines and is found only if
    // decoded text is carried from one line to the next.
    const std::string b64Split = B64("the quick brown fox jumps over the lazy dog and then some more words");
    // Many cases are pairs that differ in one detail. For 0x10, the entry starts false, "spam
    // here" leaves it so and "clean" turns it true; for 0x08 it starts true, "abc" keeps it and
    // "xyz" clears it. Note the last has-attachment case: the negative comparison is true although
    // the message has an attachment, so it can't be used to test for the absence of one.
    const std::vector<TBodyCase> cases = {
        {"no-contain holds without any text part", onlyAttachment, Cond(htBody, ctNoContain, "x"), true},
        {"no-contain-file starts true as well", onlyAttachment, Cond(htBody, ctNoContainFile, "list.txt"), true},
        {"contain is false without text", onlyAttachment, Cond(htBody, ctContain, "pdf"), false},
        {"phrase over a soft line break",
         Single("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n", "hello wo=\nrld\n"),
         Cond(htBody, ctContain, "hello world"), true},
        {"phrase over two 7bit lines is not seen", Single("Content-Type: text/plain\n", "hello\nworld\n"),
         Cond(htBody, ctContain, "hello world"), false},
        {"phrase over two base64 lines",
         Single("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n",
                b64Split.substr(0, 36) + "\n" + b64Split.substr(36) + "\n"),
         Cond(htBody, ctContain, "over the lazy"), true},
        {"Latin-1 text compared as UTF-8",
         Single("Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n",
                "un caf=E9 noir\n"),
         Cond(htBody, ctContain, "CAF\xC3\x89"), true},
        {"8bit Shift_JIS line", Single("Content-Type: text/plain; charset=shift_jis\n", "\x92\x86\x95\xB6\n"),
         Cond(htBodyA, ctIs, "中文"), true},
        {"unknown charset keeps its bytes", Single("Content-Type: text/plain; charset=x-no-such\n", "plain words\n"),
         Cond(htBody, ctContain, "plain"), true},
        {"any line may satisfy a negative comparison (0x10)",
         Single("Content-Type: text/plain\n", "spam here\nclean\n"), Cond(htBody, ctNoContain, "spam", 0x10), true},
        {"0x10 negative stays false when every line fails", Single("Content-Type: text/plain\n", "spam\nspam too\n"),
         Cond(htBody, ctNoContain, "spam", 0x10), false},
        {"every line must satisfy (0x08)", Single("Content-Type: text/plain\n", "abc\nxyz\n"),
         Cond(htBody, ctContain, "a", 0x08), false},
        {"0x08 holds when every line does", Single("Content-Type: text/plain\n", "abc\nbad\n"),
         Cond(htBody, ctContain, "a", 0x08), true},
        {"tags stripped in HTML parts", Single("Content-Type: text/html\n", "<p><b>bo</b>ld</p>\n"),
         Cond(htBody, ctContain, "bold", 0x02), true},
        {"tags kept in plain parts", Single("Content-Type: text/plain\n", "<b>bo</b>ld\n"),
         Cond(htBody, ctContain, "bold", 0x02), false},
        {"text of an enclosed message",
         Mixed({"Content-Type: message/rfc822\n\nSubject: inner\nContent-Type: text/plain\n"
                "Content-Transfer-Encoding: base64\n\n" + B64("inner secret text") + "\n"}),
         Cond(htBody, ctContain, "secret"), true},
        {"an attachment's lines are no body text",
         Mixed({"Content-Type: text/plain; name=\"n.txt\"\n\nsecret\n"}), Cond(htBody, ctContain, "secret"), false},
        {"attachment name decoded, any case",
         Mixed({"Content-Type: application/octet-stream; name=\"=?utf-8?q?Setup=2EEXE?=\"\n\nx\n"}),
         Cond(htAttachment, ctEnd, ".exe"), true},
        {"file name of the disposition",
         Mixed({"Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"r.zip\"\n\nx\n"}),
         Cond(htAttachment, ctIs, "r.zip"), true},
        {"has-attachment with an attachment", Mixed({"Content-Type: image/png; name=\"p.png\"\n\nx\n"}),
         Cond(htHasAttachment, ctContain, ""), true},
        {"has-attachment without one", Single("Content-Type: text/plain\n", "text\n"),
         Cond(htHasAttachment, ctContain, ""), false},
        {"negative has-attachment stays true", Mixed({"Content-Type: image/png; name=\"p.png\"\n\nx\n"}),
         Cond(htHasAttachment, ctNoContain, ""), true},
        {"uuencoded file in the body", Single("Content-Type: text/plain\n", "see\nbegin 644 tool.exe\nM86)C\n`\nend\n"),
         Cond(htAttachment, ctEnd, ".exe"), true},
    };
    TTempFolder dir;
    int n = 0;
    for (const TBodyCase& c : cases) {
        // Each case gets a file of its own, numbered by n, so no case can read the message of the
        // one before.
        const std::string file = dir.AddFile("m" + std::to_string(++n) + ".eml", Crlf(c.Message));
        EXPECT_EQ(Answer(file, c.Condition), c.Expected) << c.Name;
    }
}

TEST(ScanAnswers, AMissingFileLeavesTheStartingAnswers) {
    // With no line read, the answers are the starting truth bytes: 1 for the negative comparison,
    // 0 for the positive one, and 0 for the negative one with 0x10. A plain negative condition
    // therefore holds for a message that can't be opened.
    EXPECT_TRUE(Answer("/nonexistent/dir/m.eml", Cond(htBody, ctNoContain, "x")));
    EXPECT_FALSE(Answer("/nonexistent/dir/m.eml", Cond(htBody, ctContain, "x")));
    EXPECT_FALSE(Answer("/nonexistent/dir/m.eml", Cond(htBody, ctNoContain, "x", 0x10)));
}

TEST(ScanRecord, ThePassCountsPartsAndFeedsTheWordList) {
    TTempFolder dir;
    const std::string file = dir.AddFile(
        "m.eml",
        Crlf(Mixed({"Content-Type: text/plain\n\nplain body words\n",
                    "Content-Type: text/html\nContent-Transfer-Encoding: base64\n\n" + B64("<i>html</i> body") + "\n",
                    "Content-Type: text/calendar\n\nBEGIN:VCALENDAR\n",
                    "Content-Type: application/ics\nContent-Transfer-Encoding: base64\n\n" + B64("BEGIN:VCAL") + "\n",
                    "Content-Type: image/gif; name=\"Logo.GIF\"\nContent-Transfer-Encoding: base64\n\n"
                    "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7R0lGODlhAQABAIAAAA\n",
                    "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"Doc.PDF\"\n\nx\n"})));
    TSMTPConnection conn;
    conn.FileName = file;
    const TContentFilterConditions list{Cond(htSpamProcess, ctContain, "")};
    TContentFilterRecord record;
    record.Conditions = &list;
    // The call is made for its side effect: it runs the scan that fills the record examined below.
    // The answer itself is just the starting truth of a positive comparison.
    EXPECT_FALSE(EvaluateBodyCondition(conn, htSpamProcess, ctContain, record, "", 0));
    EXPECT_EQ(record.HasTextPart, 1);
    EXPECT_EQ(record.HasHTMLPart, 1);
    // Three of the six parts declare base64, yet the count is 2, so the number is not simply that
    // of the encoded parts in the message.
    EXPECT_EQ(record.Base64PartsCount, 2);
    // Lines of attachments are not read: the HTML part's line is the longest.
    EXPECT_EQ(record.Base64MaxLen, static_cast<int32_t>(B64("<i>html</i> body").size()));
    EXPECT_TRUE(record.HasImage);
    // Names are in file order, in lower case, each closed by CRLF, the last one included. The
    // application/ics part has no name and is not listed.
    EXPECT_EQ(record.Attachments, "logo.gif\r\ndoc.pdf\r\n");
    EXPECT_TRUE(record.AnyBody);
    ASSERT_TRUE(record.WordList);
    std::string tokens;
    // Joining the tokens lets one comparison check their order and their repetitions. "body"
    // appears twice, once from the plain part and once from the HTML part, so the list keeps
    // duplicates. The tags of the HTML part leave no tokens, and the encoded ics part adds none
    // either.
    for (int32_t i = 0; i < record.WordList->List->GetCount(); ++i)
        tokens += (i ? "|" : "") + record.WordList->List->Get(i);
    // The header list first (the subject is too short), the calendar's
    // words too: every text part feeds the list.
    EXPECT_EQ(tokens, "a@example.org|plain|body|words|html|body|BEGIN|VCALENDAR");
}

TEST(ScanRecord, TheWordLimitStopsTheBodyWords) {
    // The settings are shared by the whole process, so a copy is kept and put back right after the
    // scan. That happens before the first ASSERT, which could leave the test early and hand the
    // small limit to later tests.
    TSharedSettings saved = SharedSettings();
    // With a limit of 3, the sender's address makes the count 1, so the first body line is still
    // read. Its three words bring the count to 4, and the lines "four five" and "six" are skipped.
    SharedSettings().BayesWordLimit = 3;
    TTempFolder dir;
    const std::string file =
        dir.AddFile("m.eml", Crlf(Single("Content-Type: text/plain\n", "one two three\nfour five\nsix\n")));
    TSMTPConnection conn;
    conn.FileName = file;
    TContentFilterRecord record;
    record.Filters = BuildScanEntry(htSpamProcess, ctContain, "", 0);
    // With Bypass the scan works on the entries the caller put into Filters instead of collecting
    // them from conditions. The flags that collecting would set, here SpamProcess, must then be
    // set by hand to match the entries.
    record.Bypass = true;
    record.SpamProcess = true;
    RunFilterScan(conn, record);
    SharedSettings() = saved;
    ASSERT_TRUE(record.WordList);
    // From the header, then one line (the count reached the limit).
    EXPECT_EQ(record.WordList->List->GetCount(), 4);
}

// The scan checks the word limit between lines: a 1 MB line of words
// (plain, or in a base64 part with no line end) still stops near it.
TEST(ScanRecord, AHugeLineStopsNearTheWordLimit) {
    std::string words;
    for (int i = 0; i < 200000; ++i) words += "word ";
    std::string b64Lines;
    // The 60000 bytes are 12,000 words of five bytes, space included. BayesWordLimit has to stay
    // below about that number, or the lower bound checked for the base64 message can't be reached.
    const std::string encoded = B64(words.substr(0, 60000));
    // A line of 76 characters carries 57 bytes, which is no multiple of five, so the line breaks
    // also cut through words. The decoded text contains no line end at all.
    for (size_t at = 0; at < encoded.size(); at += 76) b64Lines += encoded.substr(at, 76) + "\n";
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"7bit line", Single("Content-Type: text/plain\n", words + "\n")},
        {"base64 without line ends", Single("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n", b64Lines)},
    };
    TTempFolder dir;
    int n = 0;
    for (const auto& [name, message] : bodies) {
        TSMTPConnection conn;
        conn.FileName = dir.AddFile("m" + std::to_string(++n) + ".eml", Crlf(message));
        TContentFilterRecord record;
        record.Filters = BuildScanEntry(htSpamProcess, ctContain, "", 0);
        record.Bypass = true;
        record.SpamProcess = true;
        RunFilterScan(conn, record);
        ASSERT_TRUE(record.WordList) << name;
        // The limit is read from the settings in force, so the test follows a changed default. The
        // upper bound of twice the limit leaves room for the words of the piece being read when
        // the limit is passed.
        const int32_t limit = SharedSettings().BayesWordLimit;
        EXPECT_GE(record.WordList->List->GetCount(), limit) << name;
        EXPECT_LE(record.WordList->List->GetCount(), 2 * limit) << name;
    }
}

TEST(ScanCollection, GlobalPerListAndCallerEntries) {
    TTempFolder dir;
    const std::string file = dir.AddFile("m.eml", Crlf(Single("Content-Type: text/plain\n", "alpha beta\n")));
    TSMTPConnection conn;
    conn.FileName = file;

    // This refers to the process-wide filter list. It is copied, replaced for one scan and
    // restored before the checks, which therefore rest only on what the record has kept.
    TContentFilters& system = SystemContentFilters();
    const TContentFilters saved = system;
    system.clear();
    TContentFilterItem active, inactive;
    active.Active = true;
    // Of these conditions only the body one can give an entry, since a subject condition has none.
    // The second filter never has Active set and is expected to add nothing, so "beta" must be
    // missing from the collected entries.
    active.Conditions = {Cond(htSubject, ctContain, "s"), Cond(htBody, ctContain, "alpha")};
    inactive.Conditions = {Cond(htBody, ctContain, "beta")};
    system = {active, inactive};
    TContentFilterRecord global;
    global.Global = true;
    RunFilterScan(conn, global);
    system = saved;
    // The entry began with a 0 byte, and the line "alpha beta" turned it to 1 in place; the other
    // bytes are as they were built. Read is set after a global scan, and the answers below come
    // from these stored entries.
    EXPECT_EQ(global.Filters, Bytes("\1;\x06;\x04;\0;alpha\xFF"));
    EXPECT_TRUE(global.Read);
    EXPECT_TRUE(global.IsBody);
    EXPECT_FALSE(global.IsAttachment);
    EXPECT_TRUE(EvaluateBodyCondition(conn, htBody, ctContain, global, "alpha", 0));
    // Not collected: the default answer.
    EXPECT_FALSE(EvaluateBodyCondition(conn, htBody, ctContain, global, "beta", 0));

    // A list's entries are collected and scanned again for each condition.
    const TContentFilterConditions list{Cond(htBody, ctContain, "beta")};
    TContentFilterRecord perList;
    perList.Conditions = &list;
    RunFilterScan(conn, perList);
    EXPECT_FALSE(perList.Read);
    EXPECT_EQ(perList.Filters[0], '\1');

    TContentFilterRecord own;
    own.Bypass = true;
    // Entries are simply strung together, each ended by its 0xFF. Neither line of thought depends
    // on the other: no line contains "gamma", so the first keeps its starting 1, while "beta"
    // turns the second from 0 to 1.
    own.Filters = BuildScanEntry(htBody, ctNoContain, "gamma", 0) + BuildScanEntry(htBody, ctContain, "beta", 0);
    own.IsBody = true;
    RunFilterScan(conn, own);
    EXPECT_TRUE(EvaluateBodyCondition(conn, htBody, ctNoContain, own, "gamma", 0));
    EXPECT_TRUE(EvaluateBodyCondition(conn, htBody, ctContain, own, "beta", 0));
    // The spam-process kind only feeds the word list.
    EXPECT_TRUE(EvaluateBodyCondition(conn, htSpamProcess, ctNoContain, own, "", 0));
}

TEST(ScanStrip, AMatchingStripConditionActsAfterTheRead) {
    TTempFolder dir;
    const std::string file = dir.AddFile(
        "m.eml", Crlf(Mixed({"Content-Type: text/plain\n\nkeep me\n",
                             "Content-Type: application/octet-stream; name=\"bad.exe\"\n\nEVILBYTES\n",
                             "Content-Type: application/octet-stream; name=\"good.txt\"\n\nGOODBYTES\n"})));
    // Asking for the answer also rewrites the message file on disk, so the file must be read only
    // after this call. The condition names ".exe", and the second attachment, good.txt, has to
    // survive the rewrite.
    EXPECT_TRUE(Answer(file, Cond(htStripAttachment, ctEnd, ".exe")));
    std::string after;
    {
        std::ifstream in(file, std::ios::binary);
        after.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(after.find("EVILBYTES"), std::string::npos);
    EXPECT_NE(after.find("GOODBYTES"), std::string::npos);
    EXPECT_NE(after.find("keep me"), std::string::npos);
}

// Reads the file in binary mode, so the bytes come back unchanged. A file that can't be opened
// gives an empty string, in which removed bytes would also seem to be gone; the callers therefore
// check for text that must remain as well.
std::string FileText(const std::string& File) {
    std::ifstream in(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A strip or rename condition tests the name the part is then found by:
// Content-Disposition's filename before Content-Type's name, decoded and
// cleaned, so a name the condition matched is never left in place.
TEST(ScanStrip, TheConditionAndTheRemovalNameThePartAlike) {
    const struct {
        const char* Name;
        std::string Header;        // the attachment part's fields
        TContentFilterCondition C;
        bool Holds;                // the condition's answer
        bool Kept;                 // the part's bytes still in the file
        // The empty default lets the strip cases leave this out; only the rename cases have a new
        // name to look for. A rename operand holds the pattern of the new name, a semicolon and
        // the text to match: with "*.txt;.exe", the name "evil:.exe" loses its colon, matches
        // ".exe" and becomes "evil.exe.txt".
        std::string After = {};    // text the rewritten file holds
    } cases[] = {
        {"a colon in the name", "Content-Type: application/octet-stream; name=\"evil:.exe\"\n",
         Cond(htStripAttachment, ctEnd, ".exe"), true, false},
        {"an apostrophe in the name", "Content-Type: application/octet-stream; name=\"it's.exe\"\n",
         Cond(htStripAttachment, ctEnd, ".exe"), true, false},
        {"an encoded name", "Content-Type: application/octet-stream; name=\"=?utf-8?q?b=3Aad.exe?=\"\n",
         Cond(htStripAttachment, ctIs, "bad.exe"), true, false},
        {"the file name is the part's name",
         "Content-Type: application/octet-stream; name=\"notes.txt\"\n"
         "Content-Disposition: attachment; filename=\"evil.exe\"\n",
         Cond(htStripAttachment, ctEnd, ".exe"), true, false},
        {"a type name alone does not name the part",
         "Content-Type: application/octet-stream; name=\"evil.exe\"\n"
         "Content-Disposition: attachment; filename=\"notes.txt\"\n",
         Cond(htStripAttachment, ctEnd, ".exe"), false, true},
        {"a rename of a name with a colon", "Content-Type: application/octet-stream; name=\"evil:.exe\"\n",
         Cond(htRenameAttachment, ctEnd, "*.txt;.exe"), true, true, "evil.exe.txt"},
        {"a rename by the file name",
         "Content-Type: application/octet-stream; name=\"notes.txt\"\n"
         "Content-Disposition: attachment; filename=\"evil.exe\"\n",
         Cond(htRenameAttachment, ctEnd, "*.txt;.exe"), true, true, "evil.exe.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh folder for each case, because the scan may change the message it reads.
        TTempFolder dir;
        const std::string file = dir.AddFile(
            "m.eml", Crlf(Mixed({"Content-Type: text/plain\n\nkeep me\n", c.Header + "\nEVILBYTES\n",
                                 "Content-Type: application/octet-stream; name=\"good.txt\"\n\nGOODBYTES\n"})));
        EXPECT_EQ(Answer(file, c.C), c.Holds);
        const std::string after = FileText(file);
        // A renamed part keeps its content and a stripped one loses it, so the presence of these
        // bytes is compared with Kept instead of being expected either way.
        EXPECT_EQ(after.find("EVILBYTES") != std::string::npos, c.Kept);
        EXPECT_NE(after.find("GOODBYTES"), std::string::npos);
        EXPECT_NE(after.find("keep me"), std::string::npos);
        if (!c.After.empty()) EXPECT_NE(after.find(c.After), std::string::npos) << after;
    }
}

// A backtracking expression costs up to the match limit on each line: the
// message's body expressions stop at the budget and are then false, while
// the other conditions are still answered to the end of the body.
TEST(ScanBudget, BodyExpressionsStopAtTheMessageBudget) {
    SetBodyExpressionBudgetForTesting(50);
    std::string body;
    // The 25 letters can be divided among the groups of "^(a+)+$" in 2^24 ways, and the "!"
    // prevents a match at the end of the line. A hundred such lines are meant to use up the budget
    // before the last line is reached.
    for (int i = 0; i < 100; ++i) body += std::string(25, 'a') + "!\n";
    body += "last line\n";
    TTempFolder dir;
    const std::string file = dir.AddFile("m.eml", Crlf("Subject: s\n\n" + body));
    // All four entries are answered by one scan and share its budget. The first would be true if
    // the body were tested in full, as no line matches, but an expression that was stopped gives
    // false even when it is negative. "^last" fails because its line comes after the stop, while
    // the plain comparison still finds it.
    const TContentFilterConditions list{Cond(htBody, ctNoRegEx, "^(a+)+$"), Cond(htBody, ctRegEx, "^(a+)+$"),
                                        Cond(htBody, ctRegEx, "^last"), Cond(htBody, ctContain, "last line")};
    TSMTPConnection conn;
    conn.FileName = file;
    TContentFilterRecord record;
    record.Conditions = &list;
    const struct {
        TContentFilterCondition C;
        bool Expected;
    } cases[] = {{list[0], false}, {list[1], false}, {list[2], false}, {list[3], true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.C.Contain + " " + std::to_string(c.C.ContainType));
        EXPECT_EQ(EvaluateBodyCondition(conn, c.C.HeaderType, c.C.ContainType, record, c.C.Contain, c.C.StringAttrib),
                  c.Expected);
    }
    // The budget set for testing is shared state, so it is reset here before the small message is
    // scanned, and no later test inherits it.
    SetBodyExpressionBudgetForTesting(0);
    // Within the budget the same expressions are answered as they match.
    const std::string small = dir.AddFile("s.eml", Crlf("Subject: s\n\naaaa!\nlast line\n"));
    EXPECT_TRUE(Answer(small, Cond(htBody, ctNoRegEx, "^(a+)+$")));
    EXPECT_TRUE(Answer(small, Cond(htBody, ctRegEx, "^last")));
}

// A part header longer than the caps hides the fields behind them: the part
// is an attachment of unknown type, never a text part whose body would be
// the rest of its header and what follows.
TEST(ScanAnswers, APartHeaderPastTheCapsIsAnAttachment) {
    std::string pad;
    // These fields push the real Content-Type, and with it the name evil.exe, behind the point
    // where the header is cut. The part is then known as "unnamed-part.dat", and none of its lines
    // count as body text, while the part before it is still read.
    for (int i = 0; i < 2100; ++i) pad += "X-Pad: " + std::to_string(i) + "\n";
    const std::string message =
        Mixed({"Content-Type: text/plain\n\nhello\n",
               pad + "Content-Type: application/octet-stream; name=\"evil.exe\"\n"
                     "Content-Transfer-Encoding: base64\n\nTVqQAAMAAAAEAAAA\n"});
    const struct {
        TContentFilterCondition C;
        bool Expected;
    } cases[] = {
        {Cond(htHasAttachment, ctContain, ""), true},
        {Cond(htAttachment, ctIs, "unnamed-part.dat"), true},
        {Cond(htBody, ctContain, "TVqQ"), false},
        {Cond(htBody, ctContain, "X-Pad"), false},
        {Cond(htBody, ctContain, "hello"), true},
    };
    TTempFolder dir;
    const std::string file = dir.AddFile("m.eml", Crlf(message));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.C.Contain + " " + std::to_string(c.C.HeaderType));
        EXPECT_EQ(Answer(file, c.C), c.Expected);
    }
}

// ---- Beside GMime ----

// The text of each text part without a file name, in file order, as GMime
// decodes it (charset converted to UTF-8).
void GMimeTexts(GMimeObject* Object, std::vector<std::string>& Out) {
    // Walks the tree depth first, which gives file order. The objects reached here are borrowed
    // from the parsed message and must not be released. A null Object fails each type check and
    // adds nothing.
    if (GMIME_IS_MESSAGE_PART(Object)) {
        GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(Object));
        if (m) GMimeTexts(g_mime_message_get_mime_part(m), Out);
    } else if (GMIME_IS_MULTIPART(Object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(Object);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) GMimeTexts(g_mime_multipart_get_part(mp, i), Out);
    } else if (GMIME_IS_TEXT_PART(Object) && !g_mime_part_get_filename(GMIME_PART(Object))) {
        // The returned text belongs to the caller, hence the g_free once it has been copied. A
        // null result is stored as an empty string, so the part still takes its place in the list.
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(Object));
        Out.push_back(text ? text : "");
        g_free(text);
    }
}

// Line ends are dropped from both sides before comparing, so the test checks the characters of the
// text and says nothing about how its lines are broken.
std::string NoLineEnds(std::string S) {
    std::erase_if(S, [](char c) { return c == '\r' || c == '\n'; });
    return S;
}

TEST(ScanPeers, DecodedTextEqualsGMimesPartByPart) {
    // Charsets whose characters base64 line breaks cut apart: 57 bytes of
    // Shift_JIS or UTF-8 text end inside a character more often than not.
    std::string japanese;
    for (int i = 0; i < 12; ++i) japanese += "日本語のテキストです。漢字とかなが混じる文章。\n";
    const std::string sjis = IconvConvert("utf-8", "shift_jis", japanese);
    const std::string jis = IconvConvert("utf-8", "iso-2022-jp", japanese);
    const std::string koi8 = IconvConvert("utf-8", "koi8-r", "Привет, мир! Вложенное сообщение.\n");
    // Had the conversion left the text unchanged, the part would carry UTF-8 under a Shift_JIS
    // label and the comparison would no longer test the charset.
    ASSERT_NE(sjis, japanese);
    auto wrap = [](const std::string& Encoded) {
        std::string r;
        for (size_t at = 0; at < Encoded.size(); at += 76) r += Encoded.substr(at, 76) + "\n";
        return r;
    };
    const std::string message = Mixed({
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
        "Gr=C3=BC=C3=9Fe aus K=C3=B6ln, eine lange Zeile die weich umbrochen wir=\nd und weiter geht.\n",
        "Content-Type: text/plain; charset=shift_jis\nContent-Transfer-Encoding: base64\n\n" + wrap(B64(sjis)),
        "Content-Type: text/plain; charset=iso-2022-jp\nContent-Transfer-Encoding: base64\n\n" + wrap(B64(jis)),
        "Content-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
        "<p>Caf=E9 cr=E8me</p>\n",
        "Content-Type: message/rfc822\n\nSubject: inner\nMIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: base64\n\n" + wrap(B64(koi8)),
        "Content-Type: text/plain\n\nplain seven bit\nsecond line\n",
    });
    TTempFolder dir;
    const std::string file = dir.AddFile("peer.eml", Crlf(message));

    // The observer may be called many times for one part, so pieces are appended under the part's
    // number. The ordered map then yields the parts in rising number, whatever gaps lie between.
    // An empty type counts as text, as for a part that declares none.
    std::map<int32_t, std::string> ours;
    SetScanTextObserver([&](int32_t Part, const std::string& Type, const std::string& Text) {
        if (Type.empty() || Type.compare(0, 5, "text/") == 0) ours[Part] += Text;
    });
    // The answer is ignored; the body condition is there to make the scan read and decode the
    // text.
    Answer(file, Cond(htBody, ctContain, "never"));
    // The observer holds a reference to the local map, so it must be removed before this test
    // returns, or a later scan would write to a map that is gone.
    SetScanTextObserver(nullptr);

    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    GMimeStream* stream = g_mime_stream_fs_open(file.c_str(), O_RDONLY, 0644, nullptr);
    ASSERT_NE(stream, nullptr);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::string> theirs;
    GMimeTexts(g_mime_message_get_mime_part(parsed), theirs);
    // The tree may be released now because GMimeTexts copied every text into theirs.
    g_object_unref(parsed);
    g_object_unref(parser);
    g_object_unref(stream);

    // The counts must agree before the loop, which uses theirs[i] without a check of its own and
    // pairs the parts by position.
    ASSERT_EQ(ours.size(), theirs.size());
    size_t i = 0;
    for (const auto& [part, text] : ours) {
        EXPECT_EQ(NoLineEnds(text), NoLineEnds(theirs[i])) << "part " << part;
        ++i;
    }
    // Two equal but wrongly decoded texts would pass the loop. This checks that the Shift_JIS
    // part, the second one, really came out as Japanese.
    EXPECT_NE(NoLineEnds(theirs[1]).find("漢字とかなが"), std::string::npos);
}

// ---- Hostile messages ----

TEST(ScanBadInput, DeepNestingLongLinesAndUnknownCharsetsEnd) {
    TTempFolder dir;
    // Messages enclosed 200 deep, multiparts nested 150 deep.
    std::string enclosed = "Subject: s\n";
    // Each round ends the header of the current level and opens the next message with its Subject,
    // so the next Content-Type belongs to that inner message.
    for (int i = 0; i < 200; ++i) enclosed += "Content-Type: message/rfc822\n\nSubject: level\n";
    enclosed += "Content-Type: text/plain\n\ndeep text\n";
    EXPECT_TRUE(Answer(dir.AddFile("enclosed.eml", Crlf(enclosed)), Cond(htBody, ctContain, "deep text")));

    std::string nested = "Subject: s\n";
    for (int i = 0; i < 150; ++i) {
        // Each level needs a boundary of its own, or an inner delimiter would also end the outer
        // levels. The Content-Type of the next round becomes the header of this level's first
        // part, and the closing lines below run from the innermost level outwards.
        const std::string b = "b" + std::to_string(i);
        nested += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b + "\n";
    }
    nested += "Content-Type: text/plain\n\ninnermost\n";
    for (int i = 149; i >= 0; --i) nested += "--b" + std::to_string(i) + "--\n";
    // Deeper than the walk goes, the rest is one opaque part read as text.
    EXPECT_TRUE(Answer(dir.AddFile("nested.eml", Crlf(nested)), Cond(htBody, ctContain, "innermost")));

    // The word stands behind 1,048,576 letters, so it is found only if an unencoded line is tested
    // to its end.
    const std::string megaLine = std::string(1 << 20, 'a') + " needle\n";
    EXPECT_TRUE(Answer(dir.AddFile("long.eml", Crlf(Single("Content-Type: text/plain\n", megaLine))),
                       Cond(htBody, ctContain, "needle")));

    // A 100 KB base64 line: only its first 255 characters are decoded.
    const std::string b64Line = B64("needle " + std::string(75000, 'x'));
    const std::string longB64 = dir.AddFile(
        "b64.eml", Crlf(Single("Content-Type: text/plain; charset=x-unknown\nContent-Transfer-Encoding: base64\n",
                               b64Line + "\n")));
    TSMTPConnection conn;
    conn.FileName = longB64;
    TContentFilterRecord record;
    record.Bypass = true;
    record.Filters = BuildScanEntry(htBody, ctContain, "needle", 0);
    record.IsBody = true;
    RunFilterScan(conn, record);
    EXPECT_EQ(record.Filters[0], '\1');
    EXPECT_EQ(record.Base64MaxLen, static_cast<int32_t>(b64Line.size()));
}

// Encoded lines cut short, at the 255-character cut or by the file's end:
// the decoders must stop at the line's end (the sanitizer build shows a
// read past it) and the text before the cut is still tested.
TEST(ScanBadInput, TruncatedEncodedLinesDecodeWithinTheLine) {
    const std::string pad(247, 'a');
    // Each text begins with the value of the Content-Transfer-Encoding field, completed below.
    // With "needle " taking 7 characters, 247 letters put "=" at position 255, and 246 put "=4" at
    // 254 and 255. For base64, 255 characters are 63 full groups of four and three left over. In
    // uuencoding a leading "M" announces 45 bytes, far more than these lines hold.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"qp escape cut to '=' at 255", "quoted-printable\n\nneedle " + pad.substr(0, 247) + "=41\n"},
        {"qp escape cut to '=4' at 255", "quoted-printable\n\nneedle " + pad.substr(0, 246) + "=41\n"},
        {"qp soft break on the last line", "quoted-printable\n\nneedle=\n=\n=4"},
        {"qp bad escape", "quoted-printable\n\nneedle =ZZ =\x80\n"},
        {"base64 of one to three characters", "base64\n\n" + B64("needle ") + "\nQ\nQU\nQUI\n"},
        {"base64 padding only", "base64\n\n" + B64("needle ") + "\n====\nQ===\n=\n"},
        {"base64 cut mid-quad at 255", "base64\n\n" + B64("needle " + std::string(300, 'x')) + "\n"},
        {"uuencode lengths beyond the line", "7bit\n\nneedle\nbegin 644 t.bin\nM\nMTU\n~\n`\nend\n"},
        {"uuencode to the end of the file", "7bit\n\nneedle\nbegin 644 t.bin\nM86)C"},
    };
    TTempFolder dir;
    int n = 0;
    for (const auto& [name, rest] : cases) {
        const std::string file =
            dir.AddFile("t" + std::to_string(++n) + ".eml",
                        "Subject: s\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: " + Crlf(rest));
        TSMTPConnection conn;
        conn.FileName = file;
        TContentFilterRecord record;
        record.Bypass = true;
        // Three entries make the same lines pass through the body comparison, the attachment names
        // and the word list. Only the first entry's truth byte is checked, so the body entry has
        // to stay in front.
        record.Filters = BuildScanEntry(htBody, ctContain, "needle", 0) +
                         BuildScanEntry(htAttachment, ctContain, "t.bin", 0) +
                         BuildScanEntry(htSpamProcess, ctContain, "", 0);
        record.IsBody = record.IsAttachment = record.SpamProcess = true;
        RunFilterScan(conn, record);
        EXPECT_EQ(record.Filters[0], '\1') << name;
    }
}

} // namespace filterscan
} // namespace
} // namespace corvane
