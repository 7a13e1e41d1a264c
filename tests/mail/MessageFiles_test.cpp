// Generated messages and the operations on stored message files and
// recipient lists: the header block, header edits on real files, the
// recipients of a connection, accounts taken out of a list, no-reply
// addresses.
#include "mail/MessageFiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "lib/StringUnit.h"
#include "mail/SMTPConnection.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

// Runs the header builder, the header editors and the recipient functions on small literal inputs
// and compares what they leave, by line or as whole text. The fixture prepares a server name and
// two accounts, and later tests lean on both: the name appears in trace lines and message ids, and
// an account's second name decides who is taken out of a list. Built header blocks go through
// SplitLines, which marks a tail without CR LF so that an exact comparison with it fails. Several
// tests walk a table of cases through one loop, with fresh input for each round.
std::vector<std::string> SplitLines(const std::string& Block) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < Block.size()) {
        const size_t end = Block.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(Block.substr(start) + "<no CR LF>");
            break;
        }
        lines.push_back(Block.substr(start, end - start));
        // Stepping over both characters means a final CR LF adds no empty line: "A\r\nB\r\n" has 6
        // characters, start goes 0, 3, 6 and the loop ends with two lines.
        start = end + 2;
    }
    return lines;
}

// With position 0 as its limit, rfind can match only at the very start and does not search the
// rest of the string.
bool StartsWith(const std::string& S, const std::string& Prefix) { return S.rfind(Prefix, 0) == 0; }

class MailMessageFilesTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        MailSettings().ServerName = "mx.example.com";
        // One account with two names. The account exclusion test needs this: there a connection
        // addressed to Anna must take ann out of the list.
        TUserSetting ann = testing::MakeUser("ann;anna");
        Put("example.com/users.cfg", testing::StoredRecords({ann, testing::MakeUser("bob")}));
    }
};

TEST_F(MailMessageFilesTest, HeaderBlockWithoutSubjectAndMessageId) {
    // Six lines are the folded Received field (three), Date, From and To; the content type fields
    // add two. The subject passed in must not show up, because NoSubject is set.
    for (const bool contentType : {false, true}) {
        std::string block;
        BuildMessageHeaders("<s@example.com>", "<r@far.net>", "ignored", nullptr, /*NoSubject=*/true,
                            /*NoMessageId=*/true, contentType, {}, block);
        const std::vector<std::string> lines = SplitLines(block);
        // Fatal on a wrong count, since the checks below index the lines directly.
        ASSERT_EQ(lines.size(), contentType ? 8u : 6u) << block;
        EXPECT_TRUE(StartsWith(lines[0], "Received: from ")) << lines[0];
        EXPECT_TRUE(StartsWith(lines[1], "        by mx.example.com")) << lines[1];
        EXPECT_TRUE(StartsWith(lines[2], "        for <r@far.net>; ")) << lines[2];
        EXPECT_TRUE(StartsWith(lines[3], "Date: ")) << lines[3];
        // An address that already comes in angle brackets gets no second pair.
        EXPECT_EQ(lines[4], "From: <s@example.com>");
        EXPECT_EQ(lines[5], "To: <r@far.net>");
        if (contentType) {
            EXPECT_EQ(lines[6], "Content-Type: text/plain; charset=\"utf-8\"");
            EXPECT_EQ(lines[7], "Content-Transfer-Encoding: 8bit");
        }
    }
}

TEST_F(MailMessageFilesTest, HeaderBlockEncodesNamesAndSubject) {
    std::string block;
    // The literal is split before the last "e" because a hex escape takes every hex digit that
    // follows: joined, "\x9Fe" would be read as one escape.
    BuildMessageHeaders("s@example.com", "r@far.net", "Gr\xC3\xBC\xC3\x9F" "e", nullptr, false, false, false,
                        "Doe, John", block);
    const std::vector<std::string> lines = SplitLines(block);
    ASSERT_EQ(lines.size(), 8u) << block;
    // A comma in the name stays inside quotes: one address, not two.
    EXPECT_EQ(lines[4], "From: \"Doe, John\" <s@example.com>");
    // The subject is 7 bytes in UTF-8, so Base64 makes two full groups and a third with one byte,
    // which ends in "==".
    EXPECT_EQ(lines[6], "Subject: =?utf-8?B?R3LDvMOfZQ==?=");
    EXPECT_TRUE(StartsWith(lines[7], "Message-Id: <")) << lines[7];
    EXPECT_NE(lines[7].find("@mx.example.com>"), std::string::npos) << lines[7];
}

TEST_F(MailMessageFilesTest, HeaderValuesCannotAddLines) {
    using namespace std::string_literals;
    std::string block;
    // The s suffix keeps the zero byte and the "z" after it in the subject; a plain literal would
    // end at the zero byte.
    BuildMessageHeaders("s@example.com\r\nBcc: x@evil.com", "r@far.net\nX-Injected: 1", "Hi\r\nX-Evil: 1\0z"s,
                        nullptr, false, true, false, "Name\r\nX-Name: 1", block);
    // Each line must be a field the builder writes itself or a folded part of Received, which
    // begins with eight blanks. Message-Id is not in the list because this call leaves it out.
    for (const std::string& line : SplitLines(block)) {
        const bool known = StartsWith(line, "Received: ") || StartsWith(line, "        ") ||
                           StartsWith(line, "Date: ") || StartsWith(line, "From: ") || StartsWith(line, "To: ") ||
                           StartsWith(line, "Subject: ");
        EXPECT_TRUE(known) << "a value added the line: " << line;
    }
    EXPECT_EQ(block.find('\0'), std::string::npos);
    // Only the CR, LF and zero byte are dropped. The text around them stays and runs together on
    // one line.
    EXPECT_NE(block.find("Subject: HiX-Evil: 1z\r\n"), std::string::npos) << block;
}

TEST_F(MailMessageFilesTest, HeaderEditsWriteCopiesInTheTemporaryFolder) {
    // The body repeats a "Subject: " line on purpose: an edit that went on past the blank line
    // would change it, and the comparison at the end would fail.
    const std::string message =
        "Received: from a\r\n        by b\r\nSubject: old\r\n  folded\r\nX-Tag: 1\r\n\r\nSubject: body\r\n";
    const struct {
        const char* Name;
        int Edit;  // 0 replace, 1 replace missing, 2 remove, 3 add
        // Found without regard to case but written as given, so "subject: " replaces "Subject:
        // old" with "subject: new".
        const char* Header;
        const char* Value;
        // Passed on by edit 1 only.
        bool AddIfMissing;
        // Ends with the blank line; the unchanged body is appended when the copy is compared.
        const char* Expected;  // header block of the copy
    } cases[] = {
        {"replace with continuation", 0, "Subject: ", "new", false,
         "Received: from a\r\n        by b\r\nSubject: new\r\nX-Tag: 1\r\n\r\n"},
        {"replace any case", 0, "subject: ", "new", false,
         "Received: from a\r\n        by b\r\nsubject: new\r\nX-Tag: 1\r\n\r\n"},
        {"line break in the value", 0, "Subject: ", "a\r\nBcc: x@evil.com", false,
         "Received: from a\r\n        by b\r\nSubject: aBcc: x@evil.com\r\nX-Tag: 1\r\n\r\n"},
        {"missing, added", 1, "X-New: ", "v", true,
         "Received: from a\r\n        by b\r\nSubject: old\r\n  folded\r\nX-Tag: 1\r\nX-New: v\r\n\r\n"},
        {"missing, not added", 1, "X-New: ", "v", false,
         "Received: from a\r\n        by b\r\nSubject: old\r\n  folded\r\nX-Tag: 1\r\n\r\n"},
        {"remove", 2, "Subject: ", "", false, "Received: from a\r\n        by b\r\nX-Tag: 1\r\n\r\n"},
        {"add at the top", 3, "X-Envelope-To: ", "<r@x>\r\nX-Evil: 1", false,
         "X-Envelope-To: <r@x>X-Evil: 1\r\nReceived: from a\r\n        by b\r\nSubject: old\r\n  folded\r\nX-Tag: "
         "1\r\n\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        for (const bool deleteOld : {false, true}) {
            // Written anew for each round, since the round with deleteOld removes the file.
            Put("msg.tmp", message);
            TShortString<255> name{};
            // The name goes in as the source and comes back as the path of the edited copy, so it
            // too has to be set again each round.
            name = I("msg.tmp");
            bool ok = false;
            switch (t.Edit) {
            case 0: ok = SetMessageHeader(name, t.Header, t.Value, deleteOld, false); break;
            case 1: ok = ReplaceMessageHeader(name, t.Header, t.Value, deleteOld, t.AddIfMissing); break;
            case 2: ok = RemoveMessageHeader(name, t.Header, deleteOld, false); break;
            default: ok = AddMessageHeader(name, t.Header, t.Value, deleteOld); break;
            }
            ASSERT_TRUE(ok);
            ASSERT_NE(name.Str(), I("msg.tmp"));
            EXPECT_EQ(name.Str().rfind(I("temp\\"), 0), 0u) << name.Str();
            EXPECT_EQ(Has("msg.tmp"), !deleteOld);
            std::string copy;
            {
                std::string os = name.Str();
                // The returned path uses backslashes, while the stream below opens it with forward
                // slashes.
                for (char& c : os)
                    if (c == '\\') c = '/';
                // Binary mode keeps the CR LF pairs as they are on disk for the exact comparison.
                std::ifstream in(os, std::ios::binary);
                std::stringstream ss;
                ss << in.rdbuf();
                copy = ss.str();
            }
            EXPECT_EQ(copy, std::string(t.Expected) + "Subject: body\r\n");
        }
    }
}

TEST_F(MailMessageFilesTest, HeaderEditOfAMissingFileLeavesTheName) {
    TShortString<255> name{};
    name = I("missing.tmp");
    // Adding a missing field is allowed here, so the failure comes from the missing file and not
    // from the missing field.
    EXPECT_FALSE(ReplaceMessageHeader(name, "Subject: ", "x", true, true));
    EXPECT_FALSE(RemoveMessageHeader(name, "Subject: ", true, false));
    EXPECT_FALSE(AddMessageHeader(name, "X-A: ", "x", true));
    EXPECT_EQ(name.Str(), I("missing.tmp"));
    // A failed edit must not leave a started copy behind.
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MailMessageFilesTest, ConnectionRecipientsFromAList) {
    using namespace std::string_literals;
    const struct {
        const char* Name;
        std::string List;
        // Kept recipients are written in angle brackets, each followed by ";", in the order of the
        // list.
        const char* Recipient;
        int Count;
        size_t Dropped;  // log lines of dropped recipients
    } cases[] = {
        {"empty item and null path", "a@example.com;;<>;<b@far.net>", "<a@example.com>;<b@far.net>;", 2, 0},
        {"final separator adds none", "Ann <ann@example.com>;", "<ann@example.com>;", 1, 0},
        {"IM and SMS are not mail", "xmpp:ann@example.com;sms:+123@example.com;c@far.net", "<c@far.net>;", 1, 0},
        {"no-reply", "no-reply=15=joe@example.com;d@far.net", "<d@far.net>;", 1, 0},
        {"line breaks", "a@example.com\r\nRCPT TO:<x@evil.com>;e@far.net;f\0g@far.net"s, "<e@far.net>;", 1, 2},
        {"invalid paths", "<y@[10.0.0.1>;<x@>;h@far.net", "<h@far.net>;", 1, 2},
        {"empty list", "", "", 0, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        // The log may already hold such lines from earlier rows, so only the difference counts.
        const size_t before = SMTPLogCount("Recipient dropped");
        auto c = std::make_unique<TSMTPConnection>();
        // Leftovers of an earlier message. Setting new recipients must clear these values and the
        // attributes, which would otherwise belong to the wrong recipients.
        c->RET = "FULL";
        c->ENVID = "e";
        c->TRANSID = "t";
        c->Recipient = "<old@x>;";
        c->Attributes.resize(3);
        const std::string& list = t.List;
        SetConnectionRecipients(*c, list, /*HandleSpecial=*/true, {}, /*SkipArchiveSent=*/true);
        EXPECT_EQ(c->Recipient, t.Recipient);
        EXPECT_EQ(int(c->Public.Recipients), t.Count);
        EXPECT_TRUE(c->Attributes.empty());
        EXPECT_TRUE(c->RET.Empty() && c->ENVID.Empty() && c->TRANSID.Empty());
        EXPECT_EQ(c->Public.SkipArchiveSent, 1);
        // Depends on the list passed in, and stays 0 when that list is empty.
        EXPECT_EQ(c->Public.Forwarded, list.empty() ? 0 : 1);
        EXPECT_EQ(c->State, stDataDone);
        EXPECT_EQ(SMTPLogCount("Recipient dropped") - before, t.Dropped);
    }
}

// A single recipient outside the served domains is enough to put the replacement sender in place;
// with served recipients only, the original sender stays.
TEST_F(MailMessageFilesTest, SenderForRemoteRecipients) {
    const struct {
        const char* List;
        const char* From;
    } cases[] = {
        {"a@example.com;b@other.org", "<orig@example.com>"},
        {"a@example.com;b@far.net", "<bounce@example.com>"},
        {"nodomain", "<orig@example.com>"},  // the primary domain is served here
    };
    for (const auto& t : cases) {
        auto c = std::make_unique<TSMTPConnection>();
        c->Public.From = "<orig@example.com>";
        SetConnectionRecipients(*c, t.List, false, "<bounce@example.com>", false);
        EXPECT_EQ(c->Public.From.Str(), t.From) << t.List;
    }
}

TEST_F(MailMessageFilesTest, ManyRecipients) {
    std::string list;
    for (int i = 0; i < 10000; ++i) list += "user" + IntToStrA(i) + "@far.net;";
    // No separator follows the last address, so the list must also be read to its end without one.
    list += std::string(245, 'a') + "@far.net";  // 254 characters
    auto c = std::make_unique<TSMTPConnection>();
    SetConnectionRecipients(*c, list, true, {}, false);
    EXPECT_EQ(int(c->Public.Recipients), 10001);
    // Items count from 0, so 9999 is the last numbered user and 10000 the long address. Both must
    // come back whole and in place.
    EXPECT_EQ(GetRecipientItem(c->Recipient, 9999), "<user9999@far.net>");
    // 245 letters and the 8 characters of "@far.net" make 255 with the angle brackets.
    EXPECT_EQ(GetRecipientItem(c->Recipient, 10000), "<" + std::string(245, 'a') + "@far.net>");
}

TEST_F(MailMessageFilesTest, NoReplyAddresses) {
    InstallDomains({"primary13.com", "second.org"});
    EXPECT_EQ(MakeNoReplyAddress("abcd@far.net", 1), "no-reply=18=abcd@primary13.com");
    EXPECT_EQ(MakeNoReplyAddress("<abcd@far.net>", 2), "no-reply=15=abcd@second.org");
    EXPECT_EQ(MakeNoReplyAddress("abcd@far.net", 0), "no-reply=18=abcd@primary13.com");
    EXPECT_EQ(MakeNoReplyAddress("abcd@Second.org", 1), "no-reply=15=abcd@second.org");  // served: kept
    // An address counts as no-reply only if the number is there and equals the length of the rest,
    // so 17 in place of 18 fails. The 20-digit number exceeds 64 bits and must be refused as well.
    const struct {
        const char* Address;
        bool NoReply;
    } cases[] = {
        {"no-reply=18=abcd@primary13.com", true},
        {"<no-reply=18=abcd@primary13.com>", true},
        {"no-reply=17=abcd@primary13.com", false},
        {"no-reply=x=abcd@primary13.com", false},
        {"no-reply==abcd@primary13.com", false},
        {"no-reply=18abcd@primary13.com", false},
        {"noreply=18=abcd@primary13.com", false},
        {"abcd@primary13.com", false},
        {"", false},
        {"no-reply=99999999999999999999=a@b", false},
    };
    for (const auto& t : cases) EXPECT_EQ(IsNoReplyAddress(t.Address), t.NoReply) << t.Address;
    // A local part holding "=" (an SRS address) still reads as no-reply.
    const std::string srs = MakeNoReplyAddress("SRS0=h=tt=far.net=joe@second.org", 1);
    EXPECT_EQ(srs, "no-reply=32=SRS0=h=tt=far.net=joe@second.org");
    EXPECT_TRUE(IsNoReplyAddress(srs));
    EXPECT_TRUE(IsSMSAddress("<sms:+123@x>"));
    EXPECT_FALSE(IsSMSAddress("<sms@x>"));
}

TEST_F(MailMessageFilesTest, ExcludeRecipientAccounts) {
    auto c = std::make_unique<TSMTPConnection>();
    // Mixed case and the account's second name: the match has to go through the account, not
    // through the text of the address.
    SetConnectionRecipients(*c, "<Anna@example.com>;<x@far.net>", false, {}, false);
    std::string list = "ann@example.com;y@far.net;bob@example.com;ghost@example.com";
    ExcludeRecipientAccounts(*c, list);
    EXPECT_EQ(list, "ann@example.com;y@far.net;bob@example.com;ghost@example.com");  // off: unchanged
    SharedSettings().UseDeliveryAgent = 1;
    ExcludeRecipientAccounts(*c, list);
    // Only ann goes. The remote address, the account that is not on the connection and the name
    // without an account stay, and the rewritten list now ends with ";".
    EXPECT_EQ(list, "y@far.net;bob@example.com;ghost@example.com;");
}

} // namespace
} // namespace corvane
