// Attachments of stored message files: what is listed and under which
// name, what is extracted byte for byte (beside GMime and Python's email
// package on the same files), where files may be written, the limit on the
// list, and the rewriting of messages without marked attachments.
#include "mail/MessageAttachments.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "MimePartsPeers.h"
#include "lib/Base64.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "net/DigestUnit.h"
#include "support/ChildProcess.h"
#include "support/FileTestSupport.h"
#include "support/PeerText.h"

namespace corvane {
namespace {
// Apart from the other tests' helpers, which share one unit in the build.
namespace attachments {

// LF line ends as written in the tests become CR LF, as in stored mail.
std::string Crlf(const std::string& Text) {
    // A CR goes in before each LF whatever stands in front of it, so the input must have bare LF
    // ends; text that holds CR LF already would come out with CR CR LF.
    std::string r;
    for (const char c : Text) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// A multipart/mixed message with a text body and the given parts (each a
// header block, an empty line and a body, LF line ends).
std::string Mixed(const std::vector<std::string>& Parts, const std::string& Boundary = "XB") {
    // The leading text part has no name, so it stays out of the lists in mode 0 and survives a
    // removal of all attachments. Many expected results rest on that: Mixed({}) is what is left
    // when every named part is gone.
    std::string m = "From: a@example.org\nSubject: t\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" +
                    Boundary + "\"\n\npreamble\n--" + Boundary + "\nContent-Type: text/plain\n\nHello.\n";
    // The boundary follows the part's last byte directly, so each part has to end with its own LF.
    // That line end belongs to the boundary line, not to the body: a body written as "one\n" is
    // extracted as "one".
    for (const std::string& p : Parts) m += "--" + Boundary + "\n" + p;
    m += "--" + Boundary + "--\n";
    return Crlf(m);
}

std::string Named(const std::string& Name, const std::string& Body = "x\n") {
    return "Content-Type: application/octet-stream; name=\"" + Name + "\"\n\n" + Body;
}

// Joined into one string, the names, their number and their order are checked by a single
// comparison, and an empty list gives "". A separator is left out while the result is still empty,
// so an empty first name would not show.
std::string Names(const TAttachmentObjects& List) {
    std::string r;
    for (const TAttachmentObject& a : List) r += (r.empty() ? "" : "|") + a.AttachmentName;
    return r;
}

std::string Hex(const std::string& Bytes) {
    static const char* digits = "0123456789abcdef";
    std::string r;
    for (const char c : Bytes) {
        // The cast keeps bytes from 0x80 up from being shifted as negative numbers where char is
        // signed: 0xFE gives 15 and then 14, written "fe".
        r += digits[(static_cast<unsigned char>(c) >> 4) & 15];
        r += digits[static_cast<unsigned char>(c) & 15];
    }
    return r;
}

// Init, Update and Final have to run in this order on one context. The digest is compared as text
// with the one the Python peer prints, so its form, lower-case hex, matters as well as its value.
std::string Sha256Hex(const std::string& Bytes) {
    TSHA256Context ctx;
    SHA256Init(ctx);
    SHA256Update(ctx, Bytes.data(), Bytes.size());
    return Hex(SHA256Final(ctx));
}

// Takes its own copy and turns the backslashes of the program's inside paths into slashes, since
// std::filesystem would otherwise treat them on this platform as plain characters of a name.
std::string OsPath(std::string Inside) {
    for (char& c : Inside)
        if (c == '\\') c = '/';
    return Inside;
}

// Every regular file below Root, relative to it.
std::vector<std::string> FilesBelow(const std::string& Root) {
    // Folders are not reported, so an empty folder left behind goes unnoticed here. Root has to
    // exist: this form of the iterator throws for a missing folder.
    std::vector<std::string> r;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Root))
        if (e.is_regular_file()) r.push_back(std::filesystem::relative(e.path(), Root).string());
    // Directory iteration has no defined order; sorted, the result can be compared with a fixed
    // list.
    std::sort(r.begin(), r.end());
    return r;
}

// Shared by the listing, extraction and removal tests. I() gives a path in the program's backslash
// form, P() one for the operating system, while Put, Get and Has take names relative to the test's
// folder. Parse leaves its files in "out", and a test that parses more than once clears that
// folder itself where leftovers would matter.
class MessageAttachmentsTest : public testing::TempFolderTest {
protected:
    // Writes Message as msg.eml and parses it into the folder "out".
    TAttachmentObjects Parse(const std::string& Message, bool ListOnly = false, int32_t Mode = 0,
                             bool NoHtmlNames = false, bool KeepColliding = false, bool* Incomplete = nullptr) {
        // Each call replaces msg.eml, so records from an earlier call then point at the new
        // content.
        Put("msg.eml", Message);
        TAttachmentObjects list;
        // The two neighbouring flags change places here: Parse takes NoHtmlNames before
        // KeepColliding, ParseMessageAttachments the other way round. Both are bool, so the
        // compiler would not notice a mix-up.
        ParseMessageAttachments(I("msg.eml"), I("out") + "\\", list, /*UTF8Names=*/true, ListOnly, KeepColliding,
                                NoHtmlNames, Mode, Incomplete);
        return list;
    }
    // Works after a parse that wrote files, not after a listing. It follows the record's own
    // AttachmentFile instead of building the path from the name, so it also finds a file that was
    // given a unique name.
    std::string Extracted(const TAttachmentObject& A) const { return Get(OsPathBelow(A.AttachmentFile)); }
    std::string OsPathBelow(const std::string& Inside) const {
        // Get wants a name below the test's folder, so the full path is cut down: the file of
        // "same.txt" becomes "out/same.txt".
        return std::filesystem::relative(OsPath(Inside), Dir).string();
    }
};

// ---- Listing ----

TEST_F(MessageAttachmentsTest, ListsNamesAsDecodedAndCleaned) {
    // Names holds the expected list in the form of Names(). In the cleaning case "c:\x/y", the
    // byte 0x01 and "z?.txt" lose the colon, both slashes, the control byte and the question mark,
    // which leaves "cxyz.txt". A name that is nothing but dots drops its part from the list, while
    // the part after it is still listed.
    struct Case {
        const char* What;
        std::string Message;
        std::string Names;
    } cases[] = {
        {"two named parts after a text body, in part order", Mixed({Named("a.pdf"), Named("b.doc")}), "a.pdf|b.doc"},
        {"no attachments", Mixed({}), ""},
        {"RFC 2047 name", Mixed({Named("=?utf-8?B?w6l0w6kucGRm?=")}), "\xC3\xA9t\xC3\xA9.pdf"},
        {"RFC 2231 name",
         Mixed({"Content-Type: application/pdf\nContent-Disposition: attachment; filename*=utf-8''%C3%A9t%C3%A9.pdf\n"
                "\nx\n"}),
         "\xC3\xA9t\xC3\xA9.pdf"},
        {"Content-Disposition's name before Content-Type's",
         Mixed({"Content-Type: text/plain; name=\"ct.txt\"\n"
                "Content-Disposition: attachment; filename=\"cd.txt\"\n\nx\n"}),
         "cd.txt"},
        {"colon, control character and path characters removed", Mixed({Named("c:\\x/y\x01z?.txt")}), "cxyz.txt"},
        {"a name of dots alone names nothing", Mixed({Named(".."), Named("."), Named("ok")}), "ok"},
        {"a nested message's parts",
         Mixed({"Content-Type: message/rfc822\n\nFrom: b@example.org\nContent-Type: multipart/mixed; boundary=IN\n\n"
                "--IN\nContent-Type: text/plain\n\ninner\n--IN\n" +
                Named("inner.bin") + "--IN--\n"}),
         "inner.bin"},
        {"a part that is a header block alone ends at the next boundary line",
         Mixed({"Content-Type: text/plain; name=\"a.txt\"\n", Named("evil.exe")}), "a.txt|evil.exe"},
        {"a single-part message that is an attachment",
         Crlf("From: a@example.org\nContent-Type: application/zip; name=\"z.zip\"\n"
              "Content-Transfer-Encoding: base64\n\nUEsDBA==\n"),
         "z.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(Names(Parse(c.Message, /*ListOnly=*/true)), c.Names);
    }
}

// The header values arrive as written: the capitals of "Image/PNG" and the angle brackets of the
// Content-ID are kept, so a caller that compares them has to allow for both.
TEST_F(MessageAttachmentsTest, RecordCarriesTypeIdAndLink) {
    const TAttachmentObjects list = Parse(
        Mixed({"Content-Type: Image/PNG; name=\"p.png\"\nContent-ID: <c1@x>\nX-Corvane-Parcelink: yes\n\nx\n"}),
        /*ListOnly=*/true);
    // An ASSERT, because the lines below index the first record and would read past an empty list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ContentType, "Image/PNG");
    EXPECT_EQ(list[0].ContentID, "<c1@x>");
    EXPECT_EQ(list[0].Parcelink, "yes");
    EXPECT_EQ(list[0].MailFile, I("msg.eml"));
    // Nothing was written, so there is no extracted file to delete; after an extraction the same
    // field is true.
    EXPECT_FALSE(list[0].Delete);
    // A named MIME part leaves this false. Uuencoded blocks, parts with made-up names and the
    // entry for the whole file set it.
    EXPECT_FALSE(list[0].NonBoundary);
    EXPECT_FALSE(Has("out"));  // listing writes nothing
}

TEST_F(MessageAttachmentsTest, GeneratedNamesAndWholeFileByMode) {
    // Neither part has a name, so whatever is listed for them got its name from the parser. Mode 0
    // does this for HTML alone and NoHtml turns it off; mode 1 names the text body and the unnamed
    // part too and then adds the message file; mode 2 lists the message file and skips even a part
    // that has a name.
    const std::string html = "Content-Type: text/html\n\n<p>x</p>\n";
    const std::string unnamed = "Content-Type: application/octet-stream\n\nx\n";
    struct Case {
        const char* What;
        std::string Message;
        int32_t Mode;
        bool NoHtml;
        std::vector<std::string> Endings;  // of the names, in order
    } cases[] = {
        {"unnamed HTML gets a name", Mixed({html}), 0, false, {".html"}},
        {"unless told not to", Mixed({html}), 0, true, {}},
        {"mode 0 lists no other unnamed part", Mixed({unnamed}), 0, false, {}},
        {"mode 1: text body, unnamed part, then the file",
         Mixed({unnamed}), 1, true, {".tmp", ".tmp", "msg.eml"}},
        {"mode 1: not the body of a message without Content-Type", Crlf("Subject: s\n\nbody\n"), 1, false,
         {"msg.eml"}},
        {"mode 2: the file alone", Mixed({Named("a.pdf")}), 2, false, {"msg.eml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const TAttachmentObjects list = Parse(c.Message, /*ListOnly=*/true, c.Mode, c.NoHtml);
        // Guards the loop, which indexes the list and the expected endings with the same counter.
        ASSERT_EQ(list.size(), c.Endings.size()) << Names(list);
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string& n = list[i].AttachmentName;
            // The front of a generated name is not fixed, so the ending is compared. The min keeps
            // the start from wrapping round: a 1-character name against ".html" would give 1 - 5
            // and make substr throw, whereas now the start is 0 and the comparison simply fails.
            EXPECT_EQ(n.substr(n.size() - std::min(n.size(), c.Endings[i].size())), c.Endings[i]);
            EXPECT_TRUE(list[i].NonBoundary);
        }
        // In modes 1 and 2 the last record stands for the message itself: its file is the source,
        // not a copy in "out", and its size is that of the whole message with CR LF ends. back()
        // is valid because each of these cases expects at least that record.
        if (c.Mode != 0) {
            EXPECT_EQ(list.back().AttachmentFile, I("msg.eml"));
            EXPECT_EQ(list.back().Size, static_cast<int64_t>(c.Message.size()));
        }
    }
}

// Here names are joined with a comma and a blank, and a message without attachments gives an empty
// string. FileName is the one field of the connection that is filled in, so the names have to come
// from the file.
TEST_F(MessageAttachmentsTest, GetAttachmentNamesJoinsWithComma) {
    for (const auto& [message, names] : std::vector<std::pair<std::string, std::string>>{
             {Mixed({Named("a.pdf"), Named("b.doc")}), "a.pdf, b.doc"}, {Mixed({}), ""}}) {
        Put("m.eml", message);
        TSMTPConnection conn;
        conn.FileName = I("m.eml");
        EXPECT_EQ(GetAttachmentNames(conn), names);
    }
}

TEST_F(MessageAttachmentsTest, LimitStopsListingAndSaysSo) {
    // The expectations follow MaxListedAttachments but the counts are literals: if the limit
    // moves, they have to move with it, or the test no longer has one count at the limit and
    // others just past it.
    for (const size_t parts : {size_t(200), size_t(201), size_t(205)}) {
        SCOPED_TRACE(parts);
        std::vector<std::string> p;
        for (size_t i = 0; i < parts; ++i) p.push_back(Named("f" + std::to_string(i)));
        // Starts as true so that a complete list has to clear it; starting from false, a parser
        // that forgot to write the flag would pass the first count.
        bool incomplete = true;
        const TAttachmentObjects list = Parse(Mixed(p), /*ListOnly=*/true, 0, false, false, &incomplete);
        EXPECT_EQ(list.size(), std::min(parts, MaxListedAttachments));
        EXPECT_EQ(incomplete, parts > MaxListedAttachments);
        // Names count from 0, so a list of n records has to end with "f" and n - 1. This shows
        // that the first parts are the ones kept and that none was skipped on the way.
        EXPECT_EQ(list.back().AttachmentName, "f" + std::to_string(list.size() - 1));
    }
}

// ---- Extraction ----

TEST_F(MessageAttachmentsTest, ExtractsEachTransferEncoding) {
    // The length is given because the first byte is zero and would otherwise end the string at
    // once: 3 bytes, "hello", CR LF and "world" make 15.
    const std::string bytes("\x00\x01\xFEhello\r\nworld", 15);
    // Base64 of the bytes cut into lines of 6 characters: groups of four
    // cross the line ends.
    std::string b64 = Base64Encode(bytes), cut;
    // 15 bytes give 20 base64 characters without padding, cut here into lines of 6, 6, 6 and 2. A
    // decoder that handled each line by itself would lose or garble the groups split between two
    // lines.
    for (size_t i = 0; i < b64.size(); i += 6) cut += b64.substr(i, 6) + "\n";
    // The padded pieces are decoded one after the other: "QQ==" is "A" and "QkM=" is "BC". In
    // quoted-printable "=3D" is an equals sign, a lone "=" at the line's end joins two lines, and
    // a real line end comes out as CR LF. In uuencode a character stands for its code minus 32:
    // "#" is 35 - 32 = 3 bytes, "86)C" is 24, 22, 9, 35 or "abc", and four blanks are three zero
    // bytes.
    struct Case {
        const char* What;
        std::string Part;
        std::string Content;
    } cases[] = {
        {"base64", "Content-Transfer-Encoding: base64\n\n" + b64 + "\n", bytes},
        {"base64 in lines not a multiple of four", "Content-Transfer-Encoding: base64\n\n" + cut, bytes},
        {"base64 padded pieces", "Content-Transfer-Encoding: base64\n\nQQ==\nQkM=\n", "ABC"},
        {"quoted-printable, soft and hard breaks",
         "Content-Transfer-Encoding: quoted-printable\n\nline=3D1=\n cont\nline2\n", "line=1 cont\r\nline2"},
        {"7bit lines", "Content-Transfer-Encoding: 7bit\n\none\ntwo\n", "one\r\ntwo"},
        {"x-uuencode with blanks for zero",
         "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 f\n#86)C\n#    \n`\nend\n",
         std::string("abc\0\0\0", 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case writes f.bin, so the file of the case before has to go first.
        std::filesystem::remove_all(P("out"));
        const TAttachmentObjects list =
            Parse(Mixed({"Content-Type: application/octet-stream; name=\"f.bin\"\n" + c.Part}));
        ASSERT_EQ(list.size(), 1u);
        // After an extraction the record is marked for deletion, as its file is a working copy in
        // the target folder.
        EXPECT_TRUE(list[0].Delete);
        // Compared as hex so that a failure prints zero and control bytes legibly.
        EXPECT_EQ(Hex(Extracted(list[0])), Hex(c.Content));
        // Size counts the decoded bytes: 15 for the first base64 case, not the 20 characters in
        // the message.
        EXPECT_EQ(list[0].Size, static_cast<int64_t>(c.Content.size()));
    }
}

// No MIME structure at all here: the blocks are found in the plain text. The second one decodes
// from "9&4 with a count of 34 - 32 = 2, which gives "de" although the last group has three
// characters instead of four. It closes with "END" in capitals, so the end line is matched without
// regard to case, and the text after it stays out of the file.
TEST_F(MessageAttachmentsTest, ExtractsUuencodedBlocksOfText) {
    const std::string message = Crlf(
        "From: a@example.org\nSubject: uu\n\nSee the files.\nbegin 644 one.txt\n#86)C\n`\nend\n\n"
        "begin 600 two.txt\n\"9&4\n`\nEND\ntrailing text\n");
    const TAttachmentObjects list = Parse(message);
    ASSERT_EQ(Names(list), "one.txt|two.txt");
    EXPECT_EQ(Extracted(list[0]), "abc");
    EXPECT_EQ(Extracted(list[1]), "de");
    EXPECT_TRUE(list[0].NonBoundary && list[0].Delete);
    EXPECT_EQ(list[1].Size, 2);
}

// The flag decides between two outcomes for equal names: separate files, or one path that the
// later part overwrites.
TEST_F(MessageAttachmentsTest, CollidingNamesAreMadeUniqueUnlessKept) {
    const std::string message = Mixed({Named("same.txt", "one\n"), Named("same.txt", "two\n")});
    const TAttachmentObjects unique = Parse(message);
    ASSERT_EQ(unique.size(), 2u);
    EXPECT_EQ(unique[0].AttachmentFile, I("out\\same.txt"));
    EXPECT_NE(unique[1].AttachmentFile, unique[0].AttachmentFile);
    // The unique piece goes in front, so the extension survives: the last 9 characters are
    // ".same.txt" with the dot that joins them to it.
    EXPECT_EQ(unique[1].AttachmentFile.substr(unique[1].AttachmentFile.size() - 9), ".same.txt");
    EXPECT_EQ(Extracted(unique[0]), "one");
    EXPECT_EQ(Extracted(unique[1]), "two");

    std::filesystem::remove_all(P("out"));
    const TAttachmentObjects kept = Parse(message, false, 0, false, /*KeepColliding=*/true);
    ASSERT_EQ(kept.size(), 2u);
    // Both records name one file, and it holds the content of the second part; the "one" of the
    // first is gone, so a caller who passes this flag cannot read each part back.
    EXPECT_EQ(kept[0].AttachmentFile, kept[1].AttachmentFile);
    EXPECT_EQ(Extracted(kept[1]), "two");
}

// Names from the message never lead out of the target folder.
TEST_F(MessageAttachmentsTest, NothingIsWrittenOutsideTheTargetFolder) {
    // The target lies three levels deep on purpose: from a/b/out the name "../../x" would land at
    // a/x, still below "a", where the scan sees it. The folder without a trailing separator tests
    // the joining: glued together, "out" and "w" would make a/b/outw, which does not begin with
    // "b/out/".
    struct Case {
        const char* What;
        std::string Message;
        std::string Folder;  // as passed, below the test folder
    } cases[] = {
        {"uuencoded block with a relative path",
         Crlf("Subject: uu\n\nbegin 644 ../../x\n#86)C\n`\nend\n"), "a\\b\\out\\"},
        {"uuencoded block with an absolute path", Crlf("Subject: uu\n\nbegin 644 /tmp/evil\n#86)C\n`\nend\n"),
         "a\\b\\out\\"},
        {"part name with a relative path", Mixed({Named("..\\..\\y"), Named("../../z")}), "a\\b\\out\\"},
        {"folder given without its separator", Mixed({Named("w")}), "a\\b\\out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::filesystem::remove_all(P("a"));
        Put("msg.eml", c.Message);
        TAttachmentObjects list;
        // Called directly rather than through Parse, which has a fixed target folder and adds the
        // separator itself.
        ParseMessageAttachments(I("msg.eml"), I(c.Folder), list, true, false, false, false, 0);
        // The names are cleaned, not refused. Without this check a parser that found nothing would
        // pass the loop below with no file to look at.
        EXPECT_FALSE(list.empty());
        // rfind with position 0 can match nowhere but at the start, so this asks whether the path
        // begins with the target folder.
        for (const std::string& f : FilesBelow(P("a"))) EXPECT_EQ(f.rfind("b/out/", 0), 0u) << f;
        // An absolute name would lead outside the test's own folder, where the scan cannot see it,
        // so the path is checked by itself.
        EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
    }
}

TEST_F(MessageAttachmentsTest, BadInputGivesBoundedResults) {
    // 100,000 parts: the list stops at the limit.
    std::string many = "Content-Type: multipart/mixed; boundary=B\r\n\r\n";
    // The multipart has no closing boundary either, so reaching the limit, not an end line, has to
    // stop the list.
    for (int i = 0; i < 100000; ++i) many += "--B\r\nContent-Type: a/b; name=n" + std::to_string(i) + "\r\n\r\nx\r\n";
    bool incomplete = false;
    TAttachmentObjects list = Parse(many, false, 0, false, false, &incomplete);
    EXPECT_EQ(list.size(), MaxListedAttachments);
    EXPECT_TRUE(incomplete);
    // The limit holds for the files as well as for the records: nothing is written for parts that
    // are not listed.
    EXPECT_EQ(FilesBelow(P("out")).size(), MaxListedAttachments);

    // A 4,000-byte name is listed, but no file can carry it.
    std::filesystem::remove_all(P("out"));
    // Common file systems take at most 255 bytes in a name. Listing does not touch the disk and so
    // shows the part, while extraction drops the record whose file could not be made; the two
    // calls can therefore give lists of different length for one message.
    const std::string longName(4000, 'n');
    EXPECT_EQ(Names(Parse(Mixed({Named(longName)}), /*ListOnly=*/true)), longName);
    EXPECT_TRUE(Parse(Mixed({Named(longName)})).empty());

    // Broken base64 and uuencode decode what they can.
    std::filesystem::remove_all(P("out"));
    // Characters outside the alphabet are skipped: "!!QU*J%D=" reads as QUJD, which is "ABC", and
    // the lone "Q" after it carries 6 bits, too few for a byte. In the uuencoded part "M" is 77 -
    // 32 = 45 bytes; 0x7F gives 127 - 32 = 95, of which the low six bits, 31, are the count.
    list = Parse(Mixed({"Content-Type: a/b; name=b64\nContent-Transfer-Encoding: base64\n\n!!QU*J%D=\n=\nQ\n",
                        "Content-Type: a/b; name=uu\nContent-Transfer-Encoding: x-uuencode\n\nbegin 644 x\n"
                        "M\n\x7F\x7F\n",
                        "Content-Type: text/plain\n\nbegin 644 open\nM86)C\nbegin 644 next\n#86)C\nend\n"}));
    // The second look for uuencoded blocks reads the whole file, so the
    // block of the uuencoded part is found there once more.
    ASSERT_EQ(Names(list), "b64|uu|x|open|next");
    EXPECT_EQ(Extracted(list[0]), "ABC");
    EXPECT_EQ(list[1].Size, 76);  // "M" counts 45 bytes, the next line 31
    // The line announces 45 bytes but carries four characters, which are 3; the other 42 are
    // filled with zeros.
    EXPECT_EQ(Extracted(list[3]), "abc" + std::string(42, '\0'));  // a start line ends a block without "end"
    EXPECT_EQ(Extracted(list[4]), "abc");

    // Deep nesting is walked without growing the stack per level.
    std::string deep;
    // 20,000 nested messages are followed down to the innermost part, whereas nested multiparts
    // are cut off at a depth limit, as the second half shows with 5,000 levels.
    for (int i = 0; i < 20000; ++i) deep += "Content-Type: message/rfc822\r\n\r\n";
    deep += "Content-Type: a/b; name=deep\r\n\r\nx\r\n";
    EXPECT_EQ(Names(Parse(deep, true)), "deep");
    std::string nested;
    for (int i = 0; i < 5000; ++i)
        nested += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                  std::to_string(i) + "\r\n";
    // The variable is still true from the 100,000 parts above, so it has to be cleared for the
    // check below to mean anything.
    incomplete = false;
    EXPECT_TRUE(Parse(nested, true, 0, false, false, &incomplete).empty());
    EXPECT_TRUE(incomplete);  // the parts below the deepest walked level went unread
}

TEST_F(MessageAttachmentsTest, MissingFileLeavesTheListAlone) {
    // One record is in the list beforehand, and mode 1 would add the message file to it. The size
    // of 1 afterwards shows that a file that cannot be read neither clears the list nor adds to
    // it.
    TAttachmentObjects list(1);
    ParseMessageAttachments(I("none.eml"), I("out"), list, true, false, false, false, 1);
    EXPECT_EQ(list.size(), 1u);
}

// ---- Peers ----

struct TPeerFile {
    // What a peer reports for one named part: the decoded name and the SHA-256 of the decoded
    // content as lower-case hex.
    std::string Name, Sha;
};

// Walks the tree depth first and in part order, going into nested messages as well, so that its
// result can be compared with our list index by index. The parts and the inner message are
// borrowed from their parents and are not released here.
void CollectGMime(GMimeObject* Object, std::vector<TPeerFile>& Files) {
    if (GMIME_IS_MULTIPART(Object)) {
        GMimeMultipart* m = GMIME_MULTIPART(Object);
        for (int i = 0; i < g_mime_multipart_get_count(m); ++i) CollectGMime(g_mime_multipart_get_part(m, i), Files);
    } else if (GMIME_IS_MESSAGE_PART(Object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(Object));
        if (inner) CollectGMime(g_mime_message_get_mime_part(inner), Files);
    } else if (GMIME_IS_PART(Object)) {
        const char* name = g_mime_part_get_filename(GMIME_PART(Object));
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(Object));
        // Parts without a file name are left out, as are the unnamed bodies in our list in mode 0.
        if (!name || !content) return;
        GMimeStream* mem = g_mime_stream_mem_new();
        // Writing the content wrapper undoes the transfer encoding, so the hash is taken over
        // decoded bytes.
        g_mime_data_wrapper_write_to_stream(content, mem);
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
        // The byte array belongs to the memory stream, so its content has to be copied and hashed
        // before the stream is released.
        Files.push_back({name, Sha256Hex(std::string(reinterpret_cast<const char*>(bytes->data), bytes->len))});
        g_object_unref(mem);
    }
}

// A file that cannot be opened or parsed gives an empty list; the caller sees it because it
// compares the count with its own, which it has checked not to be empty.
std::vector<TPeerFile> ReadWithGMime(const std::string& OsPath) {
    // GMime has to be initialised before its first use; the static variable does it once per
    // process, however often this function runs.
    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    std::vector<TPeerFile> files;
    GMimeStream* stream = g_mime_stream_fs_open(OsPath.c_str(), O_RDONLY, 0644, nullptr);
    if (!stream) return files;
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message) {
        // The walk has to come before the release of the message, which owns the parts it visits.
        CollectGMime(g_mime_message_get_mime_part(message), files);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return files;
}

// Reads the peer's lines: NAME= opens a record, SHA= fills the last one opened, END= says that the
// output is complete. Error is written on failure and not cleared on success, so the caller has to
// pass an empty string.
std::vector<TPeerFile> ReadWithPython(const std::string& OsPath, std::string& Error) {
    std::vector<TPeerFile> files;
    testing::TChildProcess py;
    if (!py.Start("/usr/bin/python3", {std::string(CORVANE_TEST_DATA) + "/attachment_peer.py", OsPath})) {
        Error = "python3 did not start";
        return files;
    }
    std::string output;
    bool ended = false;
    for (std::string line = py.ReadLine(); !line.empty(); line = py.ReadLine()) {
        output += line + "\n";
        // The value is what follows the first "="; for a line without one, npos + 1 wraps to 0 and
        // the whole line is taken, which does no harm as none of the three prefixes matches it.
        const std::string value = testing::UnescapePeerText(line.substr(line.find('=') + 1));
        if (line.rfind("NAME=", 0) == 0) files.push_back({value, ""});
        // Without the check for an empty list, a SHA line before the first name would call back()
        // on an empty vector.
        if (line.rfind("SHA=", 0) == 0 && !files.empty()) files.back().Sha = value;
        if (line.rfind("END=", 0) == 0) ended = true;
    }
    // Wait stands first so that it runs in either case. The missing END= catches output that
    // breaks off although the exit code is 0; the text read so far then serves as the error
    // message.
    if (py.Wait() != 0 || !ended) Error = output;
    return files;
}

TEST_F(MessageAttachmentsTest, ExtractedFilesEqualWhatGMimeAndPythonDecode) {
    // The Python half depends on this module; the GMime half runs without it.
    const std::string missing = testing::PythonModuleMissing("email.policy");
    std::string binary;
    // A fixed formula, so each run tests the same 3,000 bytes, with values from the whole byte
    // range, zeros and line-end characters included.
    for (int i = 0; i < 3000; ++i) binary += static_cast<char>((i * 131 + i / 7) & 0xFF);
    std::string b64 = Base64Encode(binary), b64Lines, b64Odd;
    // 3,000 bytes make 4,000 characters: 52 lines of 76 and one of 48. 76 is a multiple of four,
    // so no group is split.
    for (size_t i = 0; i < b64.size(); i += 76) b64Lines += b64.substr(i, 76) + "\n";
    // 74 leaves 2 over when divided by four, so groups of four run across the line ends, as in the
    // "odd" case of the plain extraction test, but here with two other decoders to agree with.
    for (size_t i = 0; i < b64.size(); i += 74) b64Odd += b64.substr(i, 74) + "\n";
    // Python hands out quoted-printable text with LF line ends; its case
    // is compared with ours with CR LF made LF.
    struct Case {
        // Each message has at least one named part. The two PDF names use both ways of writing
        // non-ASCII names: the encoded word gives "résumé.pdf", and the split parameter joins
        // "%C3%BC" and "ber.pdf" to "über.pdf". In the case with blanks "&" is 38 - 32 = 6 bytes
        // per line: three zeros and "abc", then "abc" and three zeros.
        std::string Message;
        bool PythonLf = false;
    } cases[] = {
        {Mixed({"Content-Type: application/octet-stream; name=\"data.bin\"\nContent-Transfer-Encoding: base64\n\n" +
               b64Lines})},
        {Mixed({"Content-Type: application/octet-stream; name=\"odd.bin\"\nContent-Transfer-Encoding: base64\n\n" +
               b64Odd})},
        {Mixed({"Content-Type: text/plain; name=\"q.txt\"\nContent-Transfer-Encoding: quoted-printable\n\n"
                "caf=C3=A9 =3D long line=\n continued\nsecond line\n"}),
         true},
        {Mixed({"Content-Type: application/octet-stream; name=\"u.bin\"\nContent-Transfer-Encoding: x-uuencode\n\n"
               "begin 644 u.bin\nM:&5L;&\\@=V]R;&0@=&AI<R!I<R!A(&QO;F<@;&EN92!O9B!U=65N8V]D960@\n"
               "&=&5X=\"X*\n`\nend\n"})},
        // A classic encoder's blanks for zero bits.
        {Mixed({"Content-Type: application/octet-stream; name=\"z.bin\"\nContent-Transfer-Encoding: x-uuencode\n\n"
               "begin 644 z.bin\n&    86)C\n&86)C    \n \nend\n"})},
        {Mixed({"Content-Type: application/pdf; name=\"=?utf-8?Q?r=C3=A9sum=C3=A9.pdf?=\"\n"
               "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n",
               "Content-Type: application/pdf\nContent-Disposition: attachment;\n filename*0*=utf-8''%C3%BC;"
               "\n filename*1=ber.pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n"})},
        {Mixed({"Content-Type: message/rfc822\n\nFrom: b@example.org\nSubject: inner\nMIME-Version: 1.0\n"
               "Content-Type: multipart/mixed; boundary=\"IN\"\n\n--IN\nContent-Type: text/plain\n\ninner\n--IN\n"
               "Content-Type: image/gif; name=\"dot.gif\"\nContent-Transfer-Encoding: base64\n\n"
               "R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=\n--IN--\n"})},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string& message = c.Message;
        // Counted up after the trace has taken its value, so the number in a failure message is
        // that of the file: case 2 is p2.eml.
        const std::string file = "p" + std::to_string(n++) + ".eml";
        Put(file, message);
        TAttachmentObjects ours;
        std::filesystem::remove_all(P("out"));
        // Names for unnamed HTML parts are switched off, since neither peer makes names up and the
        // counts would differ.
        ParseMessageAttachments(I(file), I("out\\"), ours, true, false, false, true, 0);
        std::vector<TPeerFile> mine, mineLf;
        for (const TAttachmentObject& a : ours) {
            mine.push_back({a.AttachmentName, Sha256Hex(Extracted(a))});
            std::string lf = Extracted(a);
            // Erasing the CR leaves the LF at the same position, so the search goes on from there
            // without skipping anything.
            for (size_t at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at)) lf.erase(at, 1);
            mineLf.push_back({a.AttachmentName, Sha256Hex(lf)});
        }
        // Guards against agreement on nothing: with our list empty, a peer that failed to read the
        // file would match it.
        ASSERT_FALSE(mine.empty());
        const std::vector<TPeerFile> gm = ReadWithGMime(P(file));
        ASSERT_EQ(gm.size(), mine.size());
        for (size_t i = 0; i < gm.size(); ++i) {
            EXPECT_EQ(gm[i].Name, mine[i].Name);
            EXPECT_EQ(gm[i].Sha, mine[i].Sha) << mine[i].Name;
        }
        // Moves on to the next file rather than leaving the test, so that GMime still checks every
        // message.
        if (!missing.empty()) continue;
        std::string error;
        const std::vector<TPeerFile> py = ReadWithPython(P(file), error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(py.size(), mine.size());
        for (size_t i = 0; i < py.size(); ++i) {
            EXPECT_EQ(py[i].Name, mine[i].Name);
            EXPECT_EQ(py[i].Sha, (c.PythonLf ? mineLf : mine)[i].Sha) << mine[i].Name;
        }
    }
    // Stands after the loop, so the GMime comparisons have run by now; the skip makes it visible
    // that the Python ones have not.
    if (!missing.empty()) GTEST_SKIP() << missing;
}

// ---- Removal ----

class MessageAttachmentRemovalTest : public MessageAttachmentsTest {
protected:
    // Builds a record as a caller would hand it over after a scan. The name chooses the parts,
    // MailFile the message that is rewritten, and the action decides whether anything happens at
    // all.
    TAttachmentObject Mark(const std::string& Name, TAttachmentActionType Action = vtRemove) {
        TAttachmentObject a;
        a.AttachmentName = Name;
        a.MailFile = I("msg.eml");
        a.ActionType = Action;
        return a;
    }
};

TEST_F(MessageAttachmentRemovalTest, MarkedPartsAreLeftOutRenamedOrReplaced) {
    Put("clean.txt", "CLEAN");
    const std::string keep = Named("keep.txt", "k\n");
    // The folded Content-Type is deliberate: the renaming cases expect the field back on one line,
    // so a rewritten field is composed anew and not patched in place.
    const std::string evil =
        "Content-Type: application/x-msdownload;\n name=\"x.exe\"\nContent-Disposition: attachment; "
        "filename=\"x.exe\"\nContent-Transfer-Encoding: base64\n\nTVo=\n";
    const std::string message = Mixed({keep, evil});
    // Strip with an empty Pattern leaves the part out, with a Pattern it renames it. Without Strip
    // the part gives way to the contents of a file if Replace is set, otherwise to a text notice,
    // which names the finding if Data has one.
    struct Case {
        const char* What;
        bool Strip;
        std::string Pattern;
        bool Replace;
        std::string Data;
        std::string Result;  // the rewritten message
    } cases[] = {
        {"strip", true, "", false, "", Mixed({keep})},
        {"rename", true, "*.removed", false, "",
         Mixed({keep, "Content-Type: application/x-msdownload; name=\"x.exe.removed\"\nContent-Disposition: "
                      "attachment; filename=\"x.exe.removed\"\nContent-Transfer-Encoding: base64\n\nTVo=\n"})},
        {"rename without a star", true, "new.bin", false, "",
         Mixed({keep, "Content-Type: application/x-msdownload; name=\"new.bin\"\nContent-Disposition: attachment; "
                      "filename=\"new.bin\"\nContent-Transfer-Encoding: base64\n\nTVo=\n"})},
        // The pattern may come from expanded message text: it adds no
        // header line and no path.
        {"rename with a line break and a path in the pattern", true, "../*\r\nX-Injected: 1", false, "",
         Mixed({keep, "Content-Type: application/x-msdownload; name=\"..x.exeX-Injected 1\"\nContent-Disposition: "
                      "attachment; filename=\"..x.exeX-Injected 1\"\nContent-Transfer-Encoding: base64\n\nTVo=\n"})},
        {"notice with the finding", false, "", false, "Eicar",
         Mixed({keep, "Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: 8bit\n\n"
                      "Warning: antivirus system report\nThere was a file infected with a virus in this message.\n"
                      "The file x.exe was removed by the antivirus system.\n\nThe virus found was: Eicar\n\n"})},
        {"notice without a finding", false, "", false, "",
         Mixed({keep, "Content-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: 8bit\n\n"
                      "Warning: antivirus system report\nThere was a file infected with a virus in this message.\n"
                      "The file x.exe was removed by the antivirus system.\n\n\n"})},
        {"replacement file", false, "", true, "",
         Mixed({keep, "Content-Type: application/octet-stream; name=\"x.exe\"\nContent-Transfer-Encoding: base64\n\n"
                      "Q0xFQU4=\n"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Put("msg.eml", message);
        // Marked in capitals while the message has "x.exe": names are matched without regard to
        // case.
        TAttachmentObjects list = {Mark("X.EXE")};
        list[0].Replace = c.Replace;
        // Set in every case, although one alone expects it to be used: it is Replace that decides,
        // not the presence of a file name.
        list[0].ReplaceFile = I("clean.txt");
        list[0].Data = c.Data;
        EXPECT_TRUE(RemoveMarkedAttachments(list, c.Strip, false, false, nullptr, c.Pattern));
        // Comparing the whole file also proves that the part beside the marked one and the
        // boundaries come through byte for byte.
        EXPECT_EQ(Get("msg.eml"), c.Result);
    }
    EXPECT_EQ(FilesBelow(Dir), (std::vector<std::string>{"clean.txt", "msg.eml"}));  // no temporary file left
}

TEST_F(MessageAttachmentRemovalTest, WhatIsMarked) {
    const std::string a = Named("a.pdf", "A\n");
    // Two parts share one name and differ in their Content-ID, so that matching by name takes both
    // and matching by name and ID takes one.
    const std::string b1 = "Content-Type: a/b; name=\"b.doc\"\nContent-ID: <1@x>\n\nB1\n";
    const std::string b2 = "Content-Type: a/b; name=\"b.doc\"\nContent-ID: <2@x>\n\nB2\n";
    const std::string message = Mixed({a, b1, b2});
    struct Case {
        const char* What;
        std::vector<TAttachmentObject> List;
        bool RemoveAll, MatchCID, Result;
        std::string After;
    };
    TAttachmentObject byCid = Mark("b.doc");
    byCid.ContentID = "<2@x>";
    // Names a part that does exist in msg.eml, but for a different message. The part has to stay,
    // which shows that MailFile is compared for each record.
    TAttachmentObject otherFile = Mark("a.pdf");
    otherFile.MailFile = I("other.eml");
    // A single rejected record cancels the whole call, even the valid removal beside it, and
    // vtDelete does not count as a removal; both return false. The last case returns true although
    // no part matched, so true does not mean that something was taken out.
    const Case cases[] = {
        {"by name, every part of that name", {Mark("b.doc")}, false, false, true, Mixed({a})},
        {"by name and Content-ID", {byCid}, false, true, true, Mixed({a, b1})},
        {"remove-all keeps the unnamed body", {Mark("")}, true, false, true, Mixed({})},
        {"a rejected record changes nothing", {Mark("a.pdf"), Mark("b.doc", vtReject)}, false, false, false, message},
        {"no removal changes nothing", {Mark("a.pdf", vtDelete)}, false, false, false, message},
        {"a record of another file marks nothing here", {Mark("x"), otherFile}, false, false, true, message},
    };
    // A part of header fields alone: the boundary line after it is not one
    // of its fields, so removing it leaves the next part alone.
    const std::string bare = "Content-Type: text/plain; name=\"bare.txt\"\n";
    Put("msg.eml", Mixed({bare, a}));
    TAttachmentObjects bareList = {Mark("bare.txt")};
    EXPECT_TRUE(RemoveMarkedAttachments(bareList, true, false, false, nullptr, ""));
    EXPECT_EQ(Get("msg.eml"), Mixed({a}));
    // Works on a copy of each case, so a call that changes its records leaves the table as it is.
    for (Case c : cases) {
        SCOPED_TRACE(c.What);
        Put("msg.eml", message);
        EXPECT_EQ(RemoveMarkedAttachments(c.List, true, c.RemoveAll, c.MatchCID, nullptr, ""), c.Result);
        EXPECT_EQ(Get("msg.eml"), c.After);
    }
}

// The result has to be false here, because a caller takes true to mean that the message no longer
// carries the marked part.
TEST_F(MessageAttachmentRemovalTest, MissingMessageIsNotReportedAsCleaned) {
    TAttachmentObjects list = {Mark("a.pdf")};
    list[0].MailFile = I("gone.eml");
    EXPECT_FALSE(RemoveMarkedAttachments(list, true, false, false, nullptr, ""));
}

TEST_F(MessageAttachmentRemovalTest, BackupKeepsTheOldMessage) {
    const std::string message = Mixed({Named("a.pdf")});
    Put("msg.eml", message);
    TAttachmentObjects list = {Mark("a.pdf")};
    // Passing a string asks for the backup and receives its path, the message's name with ".tmp"
    // added. Afterwards that file has the old bytes and msg.eml the rewritten ones.
    std::string backup;
    ASSERT_TRUE(RemoveMarkedAttachments(list, true, false, false, &backup, ""));
    EXPECT_EQ(backup, I("msg.eml.tmp"));
    EXPECT_EQ(Get("msg.eml.tmp"), message);
    EXPECT_EQ(Get("msg.eml"), Mixed({}));
}

// A caller that asks for the old message keeps it or nothing changes: the
// backup's place taken by a folder leaves the message as it was.
TEST_F(MessageAttachmentRemovalTest, NoRewriteWithoutTheBackupAskedFor) {
    const std::string message = Mixed({Named("a.pdf")});
    Put("msg.eml", message);
    // The file inside makes msg.eml.tmp a folder that is not empty, so no file can be put in its
    // place.
    Put("msg.eml.tmp/inside", "x");
    TAttachmentObjects list = {Mark("a.pdf")};
    std::string backup;
    EXPECT_FALSE(RemoveMarkedAttachments(list, true, false, false, &backup, ""));
    EXPECT_EQ(Get("msg.eml"), message);
    // The list also shows that the abandoned attempt left no file of its own behind.
    EXPECT_EQ(FilesBelow(Dir), (std::vector<std::string>{"msg.eml", "msg.eml.tmp/inside"}));
}

TEST_F(MessageAttachmentRemovalTest, UuencodedBlocksAndSinglePartMessages) {
    // For a block, Strip takes everything from the "begin" line through "end", and renaming
    // touches the "begin" line alone while the data lines stay. If the message itself is the
    // attachment, its body goes together with the two fields that describe it, Content-Type and
    // Content-Transfer-Encoding, and From, Subject and the empty line remain.
    struct Case {
        const char* What;
        std::string Message;
        bool Strip;
        std::string Pattern;
        std::string After;
    } cases[] = {
        {"a block is left out; the text after its end stays",
         Mixed({"Content-Type: text/plain\n\nsee\nbegin 644 x.exe\n#86)C\n`\nend\nmore\n", Named("b.txt")}), true,
         "", Mixed({"Content-Type: text/plain\n\nsee\nmore\n", Named("b.txt")})},
        {"a block is renamed", Crlf("Subject: s\n\nbegin 644 x.exe\n#86)C\n`\nend\n"), true, "*.removed",
         Crlf("Subject: s\n\nbegin 644 x.exe.removed\n#86)C\n`\nend\n")},
        {"a block becomes the notice", Crlf("Subject: s\n\ntext\nbegin 644 x.exe\n#86)C\n`\nend\nafter\n"), false, "",
         Crlf("Subject: s\n\ntext\nWarning: antivirus system report\nThere was a file infected with a virus in this "
              "message.\nThe file x.exe was removed by the antivirus system.\n\n\nafter\n")},
        {"a message that is one attachment keeps its other fields",
         Crlf("From: a@example.org\nContent-Type: application/x-msdownload; name=x.exe\n"
              "Content-Transfer-Encoding: base64\nSubject: s\n\nTVo=\n"),
         true, "", Crlf("From: a@example.org\nSubject: s\n\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Put("msg.eml", c.Message);
        TAttachmentObjects list = {Mark("x.exe")};
        EXPECT_TRUE(RemoveMarkedAttachments(list, c.Strip, false, false, nullptr, c.Pattern));
        EXPECT_EQ(Get("msg.eml"), c.After);
    }
}

TEST_F(MessageAttachmentRemovalTest, ReplacedUuencodedBlockDecodesToTheReplacement) {
    // A uuencoded line holds at most 45 bytes, so 50 bytes need a full line and one of 5.
    std::string clean(50, '\0');  // two lines, zero bytes among them
    // Every third byte gets a value from 0xA0 up to 0xA0 + 48 = 0xD0, and the two after it stay
    // zero. This mixes high bytes with the zeros that the encoding may write in more than one way.
    for (size_t i = 0; i < clean.size(); i += 3) clean[i] = static_cast<char>(0xA0 + i);
    Put("clean.bin", clean);
    Put("msg.eml", Crlf("Subject: s\n\ntext\nbegin 644 x.exe\n#86)C\n`\nend\nafter\n"));
    TAttachmentObjects list = {Mark("x.exe")};
    list[0].Replace = true;
    list[0].ReplaceFile = I("clean.bin");
    ASSERT_TRUE(RemoveMarkedAttachments(list, false, false, false, nullptr, ""));
    const std::string after = Get("msg.eml");
    EXPECT_EQ(after.substr(0, 20), "Subject: s\r\n\r\ntext\r\n");
    EXPECT_EQ(after.substr(after.size() - 7), "after\r\n");
    // The check goes through the parser rather than through a fixed encoded text, so it holds for
    // either way of writing zeros. The block keeps its old name even though its content is that of
    // clean.bin.
    const TAttachmentObjects parsed = Parse(after);
    ASSERT_EQ(Names(parsed), "x.exe");
    EXPECT_EQ(Hex(Extracted(parsed[0])), Hex(clean));
}

TEST_F(MessageAttachmentRemovalTest, StripAttachmentsByNameRenameAndAll) {
    const std::string a = Named("a.pdf"), b = Named("b.doc");
    // An empty Name means every attachment, and the unnamed text body still stays. Extra is the
    // pattern for a new name; empty, it means removal.
    struct Case {
        const char* What;
        std::string Name, Extra;
        std::string After;
    } cases[] = {
        {"one name", "a.pdf", "", Mixed({b})},
        {"renamed", "b.doc", "*.old", Mixed({a, Named("b.doc.old")})},
        {"all", "", "", Mixed({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Put("msg.eml", Mixed({a, b}));
        EXPECT_TRUE(StripAttachments(I("msg.eml"), nullptr, c.Name, c.Extra, nullptr, false));
        EXPECT_EQ(Get("msg.eml"), c.After);
    }
}

// A multipart whose every part is left out keeps a text part saying so:
// without one it would be no valid MIME. Python's email package reads each
// result without a defect.
TEST_F(MessageAttachmentRemovalTest, AMultipartThatLosesEveryPartKeepsATextPart) {
    const std::string missing = testing::PythonModuleMissing("email.policy");
    // Skips the test at the start, unlike the comparison of extracted files, because here the
    // structure is judged by Python alone.
    if (!missing.empty()) GTEST_SKIP() << missing;
    // The messages are put together by hand since Mixed would add its own text part, and a
    // multipart could then not lose all its parts.
    const std::string head = "From: a@example.org\nSubject: t\nMIME-Version: 1.0\n";
    const std::string a = Named("a.pdf", "AAAA\n"), b = Named("b.doc", "BBBB\n");
    const struct {
        const char* What;
        // In the last case the inner boundary has no closing line and the outer one ends both
        // levels, so the replacement text has to be put in before the outer boundary.
        std::string Message;
        std::string Name;  // stripped; empty: every attachment
        std::vector<std::string> Types;  // the leaf parts Python reads after
    } cases[] = {
        {"every part of the message", head + "Content-Type: multipart/mixed; boundary=\"XB\"\n\n--XB\n" + a +
                                          "--XB\n" + b + "--XB--\n",
         "", {"text/plain"}},
        {"the one part by name", head + "Content-Type: multipart/mixed; boundary=\"XB\"\n\n--XB\n" + a + "--XB--\n",
         "a.pdf", {"text/plain"}},
        {"every part of a nested multipart",
         head + "Content-Type: multipart/mixed; boundary=\"XB\"\n\n--XB\nContent-Type: text/plain\n\nHello.\n"
                "--XB\nContent-Type: multipart/mixed; boundary=\"IN\"\n\n--IN\n" + a + "--IN\n" + b +
             "--IN--\n--XB--\n",
         "", {"text/plain", "text/plain"}},
        {"a nested multipart the file never closes",
         head + "Content-Type: multipart/mixed; boundary=\"XB\"\n\n--XB\nContent-Type: text/plain\n\nHello.\n"
                "--XB\nContent-Type: multipart/mixed; boundary=\"IN\"\n\n--IN\n" + a + "--XB--\n",
         "", {"text/plain", "text/plain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Put("msg.eml", Crlf(c.Message));
        EXPECT_TRUE(StripAttachments(I("msg.eml"), nullptr, c.Name, "", nullptr, false));
        const std::string after = Get("msg.eml");
        EXPECT_EQ(after.find("AAAA"), std::string::npos);
        EXPECT_EQ(after.find("BBBB"), std::string::npos);
        const auto py = testing::PartsWithPython(P("msg.eml"));
        // Tells a key that is absent from one with an empty value: ERROR has to be absent, whereas
        // DEFECTS has to be there and be empty.
        const auto value = [&py](const std::string& Name) {
            const auto it = py.find(Name);
            return it == py.end() ? std::string("<none>") : it->second;
        };
        ASSERT_EQ(value("ERROR"), "<none>") << after;
        EXPECT_EQ(value("DEFECTS"), "") << after;
        EXPECT_EQ(value("TOP"), "multipart/mixed");
        ASSERT_EQ(value("COUNT"), std::to_string(c.Types.size())) << after;
        for (size_t i = 0; i < c.Types.size(); ++i)
            EXPECT_EQ(testing::PythonPart(py, static_cast<int>(i), "TYPE"), c.Types[i]) << i;
        // The inserted text is the last leaf in every case: it is the sole part of the first two
        // messages, and in the nested ones it comes after the "Hello." part. Each case lists at
        // least one type, so the index cannot go below 0.
        const std::string last = testing::PythonPart(py, static_cast<int>(c.Types.size() - 1), "TEXT");
        EXPECT_NE(last.find("attachments of this message were removed"), std::string::npos) << last;
    }
}

// A part header longer than the caps: the part is listed as an attachment
// and removed with the others, so no check misses what lies behind it.
TEST_F(MessageAttachmentRemovalTest, APartHeaderPastTheCapsIsAnAttachment) {
    std::string pad;
    // 2,100 filler fields, about 26 KB once the line ends are CR LF, stand before the
    // Content-Type, so the real name lies beyond what is read of the header.
    for (int i = 0; i < 2100; ++i) pad += "X-Pad: " + std::to_string(i) + "\n";
    Put("msg.eml", Mixed({pad + "Content-Type: application/octet-stream; name=\"evil.exe\"\n"
                                "Content-Transfer-Encoding: base64\n\nTVqQAAMAAAAEAAAA\n"}));
    TAttachmentObjects list;
    ParseMessageAttachments(I("msg.eml"), I("out"), list, true, /*ListOnly=*/true, false, false, 0);
    // The name from the header is not known, so the part is listed under a fixed one instead of
    // being passed over as an unnamed part.
    EXPECT_EQ(Names(list), "unnamed-part.dat");
    EXPECT_TRUE(StripAttachments(I("msg.eml"), nullptr, "", "", nullptr, false));
    const std::string after = Get("msg.eml");
    EXPECT_EQ(after.find("TVqQ"), std::string::npos);
    // The padded header has to go with the body; left in place, its fields would remain as a part
    // without content.
    EXPECT_EQ(after.find("X-Pad"), std::string::npos);
    EXPECT_NE(after.find("Hello."), std::string::npos);
}

} // namespace attachments
} // namespace
} // namespace corvane
