// System variables over one small message file: the plain and function-like
// variables as a table, names in any case, URL encoding, restricted texts,
// dates from an injected clock, included files, programs, file expansion
// line by line and the account variables; and the rule that a value once
// inserted is never expanded again.
#include "mail/SystemVariables.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "lib/Base64.h"
#include "mail/SMTPConnection.h"
#include "platform/DateTime.h"
#include "platform/FileOpenHook.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "support/TestZone.h"

namespace corvane {
namespace {

// The %%header%% case expects this header block back byte for byte, including the line end after
// X-Tag but not the empty line, so editing a header here means editing that row too. X-Tag carries
// an encoded word, which %%header X-Tag%% must give decoded as UTF-8.
const char* const Message =
    "From: \"Ann Smith\" <ann@example.com>\r\n"
    "To: Bob <bob@other.org>\r\n"
    "Cc: carol@far.net\r\n"
    "Subject: Re: hello\r\n"
    "Message-Id: <id1@example.com>\r\n"
    "X-Tag: =?utf-8?Q?caf=C3=A9?=\r\n"
    "\r\n"
    "Body line\r\n";

// Month, day and hour have one digit each, so the cases show which formats pad: %%date%% gives
// 3/5/2024 while %%time%% gives 09:07:03.
TDateTime FixedClock() { return EncodeDate(2024, 3, 5) + EncodeTime(9, 7, 3, 0); }
// A negative date, with day 0 at 30 December 1899. The fraction of such a value counts forward
// from its day, so -1000.25 is still day -1000, 4 April 1897; rounding down would give 3 April.
TDateTime Clock1897() { return -1000.25; }

class MailSystemVariablesTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        MailSettings().SubAddressSeparator = '+';
        Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("dave")}));
        TDomainConfig forward;
        // The file is the raw image of the record, so every byte of it, padding included, must
        // have a value before it is scrambled and written.
        std::memset(&forward, 0, sizeof forward);
        forward.DomainType = dtStandard;
        forward.Administrator.UnknownUsersForward = uutForward;
        ScrambleConfigRecord(&forward, sizeof forward, 0);
        Put("other.org/domain.cfg", std::string(reinterpret_cast<const char*>(&forward), sizeof forward));
        Conn = UseMessage(Message);
        SetSystemVariablesClock(FixedClock);
    }
    void TearDown() override {
        // The clock and the time limit are set through free functions and not held in the fixture,
        // so they would carry over into the next test, for instance the 1897 clock or the short
        // limit for programs.
        SetSystemVariablesClock(nullptr);
        SetCommandTimeLimitForTesting(0);
        MailDeliveryTest::TearDown();
    }

    // Writes msg.eml and builds a new connection for it. Nothing is stored in the fixture: the
    // caller has to assign the result to Conn, which also undoes any field a test has changed
    // before. Every call overwrites the same file.
    TSMTPConnection UseMessage(const std::string& Text) {
        Put("msg.eml", Text);
        TSMTPConnection c;
        c.FileName = I("msg.eml");
        c.Public.From = "<bounce@sender.net>";
        // Only bob stands in the To header of Message, so the other two are what %%bcc_recipient%%
        // must list. Recipients has to match the number of entries here, and CurrentRecipient
        // counts from 0, so 1 is the dave+news address that also feeds %%extension%%.
        c.Recipient = "<bob@other.org>;<dave+news@example.com>;<hidden@far.net>";
        c.Public.Recipients = 3;
        c.CurrentRecipient = 1;
        c.Temp = "tmp";
        c.VirusName = "EICAR";
        c.Public.Size = 2048;
        // The probability is in ten-thousandths and the hits are in hundredths: 5000 is expected
        // as 0.50 and as 50.00 percent, 250 as 2.50.
        c.Public.BayesianProb = 5000;
        c.Public.SpamHits = 250;
        c.Public.SSL = 1;
        c.Public.Auth = 1;
        c.Public.LocalUserEmail = "Ann <ann@example.com>";
        c.Public.LocalUser.MailBox = "ann";
        c.RemoteAddress = "192.0.2.7";
        return c;
    }

    // A program (run directly, not through a shell) from a script text.
    std::string Script(const std::string& Name, const std::string& Body) {
        // The first line lets the system start the file as a program by itself, and the
        // permissions set below add the execute bit, without which it could not be started.
        Put(Name, "#!/bin/sh\n" + Body + "\n");
        std::filesystem::permissions(P(Name), std::filesystem::perms::owner_all);
        return P(Name);
    }

    TSMTPConnection Conn;
};

TEST_F(MailSystemVariablesTest, VariablesOfTheMessageAndTheConnection) {
    // The table keeps only a pointer into this string, so it has to be a named variable that
    // outlives the loop.
    const std::string blanks = "[%%copy" + std::string(10000, ' ') + "%%]";
    // Positions in delete and copy count from 0: deleting 4 characters at 0 from "Re: hello"
    // leaves "hello", and so does copying 5 from 4, while a start of -1 gives the whole text.
    // Without the trailing 1, strreplace finds E in lower-case e as well. A source that names no
    // variable, such as hello, is used as the text itself.
    const struct {
        const char* Text;
        const char* Expected;
    } cases[] = {
        {"no variables here", "no variables here"},
        {"%%from%%", "\"Ann Smith\" <ann@example.com>"},
        {"%%FROM%%|%%From%%", "\"Ann Smith\" <ann@example.com>|\"Ann Smith\" <ann@example.com>"},
        {"%%to%%", "Bob <bob@other.org>"},
        {"%%sender%%", "<bounce@sender.net>"},
        {"%%auth_email%% %%auth_username%%", "ann@example.com ann"},
        {"%%secure_connection%%", "1"},
        {"%%recipient%%", "<bob@other.org>;<dave+news@example.com>;<hidden@far.net>"},
        {"%%bcc_recipient%%", "<dave+news@example.com>;<hidden@far.net>;"},
        {"%%current_recipient%%", "dave+news@example.com"},
        {"%%from_email%% %%sender_email%% %%recipient_email%%", "ann@example.com bounce@sender.net bob@other.org"},
        {"%%to_email%%", "<bob@other.org>"},
        {"%%message-id%%", "<id1@example.com>"},
        {"%%virusname%% %%temp%%", "EICAR tmp"},
        {"%%subject%%", "Re: hello"},
        {"%%virusdbdate%%", "%%virusdbdate%%"},
        {"%%spamprobability%% %%spampercentage%% %%spamhits%% %%spamscore%%", "0.50 50.00 2.50 2.50"},
        {"%%from_alias%%@%%from_domain%%", "ann@example.com"},
        {"%%sender_alias%%@%%sender_domain%%", "bounce@sender.net"},
        {"%%to_alias%%@%%to_domain%% %%recipient_alias%%@%%recipient_domain%%", "bob@other.org bob@other.org"},
        {"%%extension%%|%%extensionnosep%%", "+news|news"},
        {"[%%from_name%%] [%%to_name%%]", "[Ann Smith] [Bob]"},
        {"%%size%%", "2.00"},
        {"%%ip%%", "192.0.2.7"},
        {"%%header%%",
         "From: \"Ann Smith\" <ann@example.com>\r\nTo: Bob <bob@other.org>\r\nCc: carol@far.net\r\n"
         "Subject: Re: hello\r\nMessage-Id: <id1@example.com>\r\nX-Tag: =?utf-8?Q?caf=C3=A9?=\r\n"},
        {"%%header X-Tag%%|%%header x-tag:%%", "caf\xC3\xA9|caf\xC3\xA9"},
        {"%%header Subject%% = %%header Subject:%%", "Re: hello = Re: hello"},
        {"%%delete subject 0 4%%", "hello"},
        {"%%copy subject 4 5%%", "hello"},
        {"%%copy subject -1 2%%", "Re: hello"},
        {"%%strreplace subject e E 1%%", "RE: hEllo"},
        {"%%strreplace subject E x%%", "Rx: hxllo"},
        {"%%strreplace hello l L 1%%", "heLLo"},
        {"%%charescape to_email \\ @.%%", "<bob\\@other\\.org>"},
        {"100%%\\ sure", "100%% sure"},
        {"%%forward_recipients relay.net%%",
         "@relay.net:bob@other.org;@relay.net:dave+news@example.com;@relay.net:hidden@far.net"},
        {"%%forward_local_recipients relay.net%%", "@relay.net:bob@other.org;@relay.net:dave+news@example.com"},
        {"%%forward_domain_recipients relay.net example.com;far.net%%",
         "@relay.net:dave+news@example.com;@relay.net:hidden@far.net"},
        {"%%date%% %%time%%", "3/5/2024 09:07:03"},
        {"%%formatdatetime yyyy-mm-dd \"at\" hh:nn%%", "2024-03-05 at 09:07"},
        // Unterminated and unknown variables stay as written.
        {"%%header Subject", "%%header Subject"},
        {"%%from", "%%from"},
        {"%%nosuchvariable%%", "%%nosuchvariable%%"},
        // Arguments of nothing but blanks give empty values.
        {blanks.c_str(), "[]"},
    };
    // The two flags are, in order, the restricted mode and URL encoding; both stay off here and
    // have tests of their own below.
    for (const auto& c : cases) EXPECT_EQ(ExpandSystemVariables(Conn, c.Text, false, false), c.Expected) << c.Text;
}

// 5000 hits would be 50.00 but stop at 10.00, and -40 would be -0.40 but stops at 0.00. The size
// is divided by 1024, so 1536 bytes give 1.50.
TEST_F(MailSystemVariablesTest, ScoreIsClampedAndSizeInKilobytes) {
    Conn.Public.SpamHits = 5000;
    Conn.Public.Size = 1536;
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%spamhits%% %%size%%", false, false), "10.00 1.50");
    Conn.Public.SpamHits = -40;
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%spamscore%%", false, false), "0.00");
}

TEST_F(MailSystemVariablesTest, BodiesAndUniqueId) {
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%body%%", false, false), "Body line\r\n");
    // Only the first four characters are compared, so this does not settle what may follow them.
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%body 4%%", false, false).substr(0, 4), "Body");
    const std::string id = ExpandSystemVariables(Conn, "%%uniqueid%%", false, false);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The clock stands still between the two calls, so an id made from the time alone would repeat
    // and fail here.
    EXPECT_NE(id, ExpandSystemVariables(Conn, "%%uniqueid%%", false, false));
}

// The list and its count are emptied together to keep them in step. The domain then comes from
// example.com, but the extension has nothing to fall back on and is empty.
TEST_F(MailSystemVariablesTest, RecipientDomainFallsBackToTheFirstDomain) {
    Conn.Recipient = "";
    Conn.Public.Recipients = 0;
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%recipient_domain%%|%%extension%%", false, false), "example.com|");
}

// The variables are known, so they must vanish from the text and not stay as written, which is
// what happens to an unknown name.
TEST_F(MailSystemVariablesTest, MissingMessageFileGivesEmptyValues) {
    Conn.FileName = I("missing.eml");
    EXPECT_EQ(ExpandSystemVariables(Conn, "[%%from%%][%%header%%][%%body%%][%%subject%%]", false, false),
              "[][][][]");
}

TEST_F(MailSystemVariablesTest, AttachmentNamesOfTheMessage) {
    // Names decoded and joined in the order of the parts; the text body is
    // no attachment.
    Conn = UseMessage(
        "Subject: files\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nHello\r\n"
        "--b1\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\nx\r\n"
        "--b1\r\nContent-Disposition: attachment; filename=\"=?utf-8?Q?b=C3=A4r.txt?=\"\r\n\r\ny\r\n--b1--\r\n");
    // The first name comes from the name parameter of Content-Type and the second from the
    // filename of Content-Disposition, so both sources are covered.
    EXPECT_EQ(ExpandSystemVariables(Conn, "[%%attachmentnames%%]", false, false), "[a.pdf, b\xC3\xA4r.txt]");
    Conn = UseMessage("Subject: none\r\n\r\nplain\r\n");
    EXPECT_EQ(ExpandSystemVariables(Conn, "[%%AttachmentNames%%]", false, false), "[]");
}

TEST_F(MailSystemVariablesTest, URLEncodingOfEveryValue) {
    Conn = UseMessage("Subject: a b&c\r\n\r\n");
    // Only inserted values are encoded: the & between the two parameters belongs to the template
    // and stays, while the one in the subject becomes %26. A space becomes %20, not a plus sign.
    EXPECT_EQ(ExpandSystemVariables(Conn, "q=%%subject%%&t=%%temp%%", false, true), "q=a%20b%26c&t=tmp");
    // A replacement is encoded once, not its source again.
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%strreplace subject & +%%", false, true), "a%20b%2Bc");
}

TEST_F(MailSystemVariablesTest, RestrictedTextsKeepFilesAndProgramsAsWritten) {
    Put("secret.txt", "secret\r\n");
    // The script creates this file when it runs. The returned text alone could not show that a
    // program was started and its output thrown away, so its absence is checked as well.
    const std::string marker = P("ran");
    const std::string program = Script("touch.sh", "touch " + marker);
    const std::string text = "%%installpath%%|%%include " + P("secret.txt") + "%%|%%exec " + program + "%%";
    EXPECT_EQ(ExpandSystemVariables(Conn, text, /*Restricted=*/true, false), text);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(MailSystemVariablesTest, DatesFromTheClock) {
    // The expected dates equal the clock's own time only in UTC; without a fixed zone the result
    // would depend on the machine.
    testing::TTestZone zone(testing::UTCZone);
    // The argument is an offset in seconds: 3600 turns 09:07:03 into 10:07:03. One that is no
    // number counts as no offset.
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%rfc822_date 3600%%|%%rfc822_date%%|%%rfc822_date x%%", false, false),
              "Tue, 05 Mar 2024 10:07:03 -0000|Tue, 05 Mar 2024 09:07:03 -0000|Tue, 05 Mar 2024 09:07:03 -0000");
    SetSystemVariablesClock(Clock1897);
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%date%% %%formatdatetime yyyy%%", false, false), "4/4/1897 1897");
    // A time before day 0 must not change the length of the id, for instance through a minus sign.
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%uniqueid%%", false, false).size(), 32u);
    // The lowest 32-bit value has no positive counterpart, so negating it would overflow. Only a
    // non-empty result is asked for, not a certain date.
    EXPECT_FALSE(ExpandSystemVariables(Conn, "%%rfc822_date -2147483648%%", false, false).empty());
}

TEST_F(MailSystemVariablesTest, IncludedFilesAreExpandedLineByLine) {
    // The file has bare line feeds and a line that begins with a dot. The expected text has CRLF
    // ends and the dot doubled, as SMTP needs it so that a line is not taken for the end of the
    // message.
    Put("inc.txt", "Hello %%subject%%\n.dot\n");
    EXPECT_EQ(ExpandSystemVariables(Conn, "[%%include " + I("inc.txt") + "%%]", false, false),
              "[Hello Re: hello\r\n..dot\r\n]");
    // A file that cannot be found leaves its path in the text, not an empty value.
    EXPECT_EQ(ExpandSystemVariables(Conn, "[%%include " + I("none.txt") + "%%]", false, false),
              "[" + I("none.txt") + "]");
    // A file that includes itself ends instead of exhausting the stack.
    Put("self.txt", "x%%include " + I("self.txt") + "%%\n");
    // Three levels of x show that nesting works. The depth at which it ends is left open, so that
    // limit can change without touching this test.
    const std::string nested = ExpandSystemVariables(Conn, "%%include " + I("self.txt") + "%%", false, false);
    EXPECT_EQ(nested.substr(0, 3), "xxx");
}

TEST_F(MailSystemVariablesTest, InsertedValuesAreNeverExpandedAgain) {
    Put("secret.txt", "secret data\r\n");
    const std::string marker = P("ran");
    const std::string program = Script("touch.sh", "touch " + marker);
    const std::string from = "%%include " + I("secret.txt") + "%%";
    // Each piece would act if it stood in a template: a program, a variable, a directive that
    // drops the line, and an escape. As part of a value, all of them have to come out unchanged.
    const std::string subject = "%%exec " + program + "%% %%header%% $$setsubject x$$ %%\\";
    Conn = UseMessage("From: " + from + "\r\nSubject: " + subject + "\r\n\r\n");
    // Starts as false so that the check below proves the call set it; a directive taken from the
    // subject would have left it false.
    bool keep = false;
    std::string result;
    ProcessSystemVariables(Conn, "%%from%%|%%subject%%", false, false, nullptr, result, keep);
    EXPECT_EQ(result, from + "|" + subject);
    EXPECT_TRUE(keep);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A source of a replacement is a variable's name, never a program. The
    // searched text holds characters a temporary folder's name never has, so
    // the expected text does not hang on the folder's name.
    const std::string search = "#=#";
    ASSERT_EQ(program.find(search), std::string::npos);
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%strreplace exec" + program + " " + search + " zz%%", false, false),
              "exec" + program);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(MailSystemVariablesTest, ProgramsGetEachArgumentWhole) {
    // Prints every argument in brackets on a line of its own, so the output shows where one
    // argument ends and the next begins.
    const std::string program = Script("args.sh", "for a in \"$@\"; do echo \"[$a]\"; done");
    // The blanks, quotes, bar and semicolons would split the value or start another command if it
    // were parsed as part of a command line. The result is a single argument, without the quotes
    // and the bar.
    Conn = UseMessage("Subject: a \"b c\" |root;;pw\r\n\r\n");
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%exec " + program + " one \"two three\" %%subject%%%%", false, false),
              "[one]\n[two three]\n[a b c root;;pw]\n");
    // The program itself is never named by the message.
    Conn = UseMessage("Subject: " + program + "\r\n\r\n");
    // The command's first word comes from the message here, so nothing is run, although the
    // subject holds the path of a script that exists and would print [x].
    EXPECT_EQ(ExpandSystemVariables(Conn, "[%%exec %%subject%% x%%]", false, false), "[]");
    std::string output;
    EXPECT_FALSE(RunTemplateCommand(Conn, "%%subject%% x", true, &output));
    // The same subject is accepted as an argument once the template itself names the program.
    EXPECT_TRUE(RunTemplateCommand(Conn, program + " %%subject%%", true, &output));
    EXPECT_EQ(output, "[" + program + "]\n");
}

TEST_F(MailSystemVariablesTest, ProgramsAreEndedAtTheTimeLimit) {
    SetCommandTimeLimitForTesting(200);
    // With exec the shell is replaced by the command, so the process that was started is the one
    // that must be ended and no child of it stays behind.
    const std::string chatty = Script("chatty.sh", "exec yes");
    const std::string sleepy = Script("sleepy.sh", "exec sleep 60");
    // A program that floods its output is ended all the same.
    const std::string flood = Script("flood.sh", "exec cat /dev/zero");
    // Two of the programs never stop writing and the third never writes, so the limit has to hold
    // both while output keeps arriving and while none does. What was read before the end is
    // dropped: the value is empty, not cut short.
    EXPECT_EQ(ExpandSystemVariables(Conn, "[%%exec " + chatty + "%%]", false, false), "[]");
    EXPECT_EQ(ExpandSystemVariables(Conn, "[%%exec " + flood + "%%]", false, false), "[]");
    EXPECT_EQ(ExpandSystemVariables(Conn, "[%%exec " + sleepy + "%%]", false, false), "[]");
    EXPECT_FALSE(RunTemplateCommand(Conn, sleepy, false, nullptr));
}

TEST_F(MailSystemVariablesTest, ProgramOutputIsCapped) {
    // Writes 5000 bytes more than the limit. The result must have exactly the limit's length, so
    // output that is too long is cut and not thrown away, and zero bytes count like any others.
    const std::string big = Script("big.sh", "head -c " + std::to_string(CommandOutputLimit + 5000) + " /dev/zero");
    EXPECT_EQ(ExpandSystemVariables(Conn, "%%exec " + big + "%%", false, false).size(), CommandOutputLimit);
}

TEST_F(MailSystemVariablesTest, SetDirectivesAreRemovedAndDropTheLine) {
    const struct {
        const char* Text;
        const char* Expected;
        bool Keep;
    } cases[] = {
        {"a $$setsubject %%subject%%$$ b", "a  b", false},
        {"$$SetHeader X-A: 1$$", "", false},
        {"$$setsubject unterminated", "$$setsubject unterminated", true},
        {"$$other x$$", "$$other x$$", true},
    };
    for (const auto& c : cases) {
        std::string result;
        // Starts as the opposite of the expected value, so a call that leaves it alone fails in
        // either direction.
        bool keep = !c.Keep;
        // A complete directive disappears and clears keep, while the blanks on both sides of it
        // remain, hence the two in "a  b". One without its closing $$, or with an unknown name,
        // stays in the text and the line is kept.
        ProcessSystemVariables(Conn, c.Text, false, false, nullptr, result, keep);
        EXPECT_EQ(result, c.Expected) << c.Text;
        EXPECT_EQ(keep, c.Keep) << c.Text;
    }
}

TEST_F(MailSystemVariablesTest, FileExpansionLineByLine) {
    Put("att.bin", "abc");
    // The line with the directive disappears together with its line end, and the Subject header is
    // not changed by it.
    Put("msg.eml", std::string("Subject: Re: hello\r\n\r\n$$setsubject new$$\r\nAbout %%subject%%\r\n") +
                       "Data: %%include_base64 " + I("att.bin") + "%%\r\nEnd\r\n");
    ASSERT_TRUE(ExpandSystemVariablesInFile(Conn, I("backup.eml")));
    // YWJj is the Base64 form of "abc". The text after the inserted value continues on the same
    // line, so no line break may be added behind it.
    EXPECT_EQ(Get("msg.eml"), "Subject: Re: hello\r\n\r\nAbout Re: hello\r\nData: YWJj\r\nEnd\r\n");
    EXPECT_EQ(Get("backup.eml").substr(0, 20), "Subject: Re: hello\r\n");
    Conn.FileName = I("missing.eml");
    // With an empty backup name no copy is asked for. The failed call must not leave a new file
    // under the missing name either.
    EXPECT_FALSE(ExpandSystemVariablesInFile(Conn, {}));
    EXPECT_FALSE(Has("missing.eml"));
}

// Fails every read of msg.eml after its first block.
int FailLaterReadsOfTheMessage(const char* OsPath, int64_t Offset, size_t&) {
    const std::string path = OsPath;
    // The length is tested first because size() - 8 would wrap around for a shorter path and make
    // compare throw.
    const bool message = path.size() >= 8 && path.compare(path.size() - 8, 8, "/msg.eml") == 0;
    // The result is an error number for the read, with 0 letting it go ahead. The read at offset 0
    // succeeds, so the failure comes when part of the message has already been copied.
    return message && Offset > 0 ? EIO : 0;
}

// A read error part way through the message is no end of it: the cut copy
// never replaces the message, and nothing is moved aside.
TEST_F(MailSystemVariablesTest, FileExpansionStopsAtAReadError) {
    std::string text = "Subject: Re: hello\r\n\r\n";
    // Makes a message of about 12,000 bytes, so that it takes more than one read and the hook gets
    // an offset above 0.
    for (int i = 0; i < 500; ++i) text += "Line " + std::to_string(i) + " of %%subject%%\r\n";
    Put("msg.eml", text);
    SetReadHookForTesting(FailLaterReadsOfTheMessage);
    const bool expanded = ExpandSystemVariablesInFile(Conn, I("backup.eml"));
    // Taken out before anything is checked, because the lines below read msg.eml again and the
    // last expansion needs the whole of it.
    SetReadHookForTesting(nullptr);
    EXPECT_FALSE(expanded);
    EXPECT_EQ(Get("msg.eml"), text);
    EXPECT_FALSE(Has("backup.eml"));
    EXPECT_TRUE(TempFiles().empty());
    // Read whole, the same file expands.
    EXPECT_TRUE(ExpandSystemVariablesInFile(Conn, I("backup.eml")));
    EXPECT_NE(Get("msg.eml").find("Line 499 of Re: hello\r\n"), std::string::npos);
}

TEST_F(MailSystemVariablesTest, MailboxVariablesOfTheAccount) {
    // The user is made from one list of four names: %%alias%% gives the first, and %%phonealias%%
    // gives those that look like phone numbers, +4912 and 4-5, leaving out x.
    TUserSetting account = testing::MakeUser("ann;+4912;x;4-5");
    account.MailBox = "ann";
    account.MailBoxPath = "c:\\mail\\ann\\";
    // The subject is itself the text of a mailbox variable. It must come out as written, though
    // the same text in the template is replaced by ann.
    Conn = UseMessage("Subject: %%mailbox%%\r\n\r\n");
    std::string result;
    ExpandMailboxVariables(Conn, account,
                           "%%MailBoxPath%%|%%mailbox%%|%%alias%%|%%phonealias%%|%%subject%%|%%\\mailbox%%", result);
    EXPECT_EQ(result, "c:\\mail\\ann\\|ann|ann|+4912;4-5|%%mailbox%%|%%mailbox%%");
}

// An account's copy list takes a value of the message as one item at most:
// no second address, no address picked out of brackets, no group, no
// mailbox folder; the account's own values stay whole.
TEST_F(MailSystemVariablesTest, MailboxVariablesKeepMessageValuesOneItem) {
    TUserSetting account = testing::MakeUser("ann;+4912;4-5");
    account.MailBox = "ann";
    account.MailBoxPath = "c:\\mail\\ann\\";
    const struct {
        const char* Subject;
        const char* List;
        const char* Expanded;
    } cases[] = {
        {"evil@bad.net;more@bad.net", "keep@away.net;%%subject%%", "keep@away.net;evil@bad.netmore@bad.net"},
        {"evil@bad.net, more@bad.net", "keep@away.net;%%subject%%", "keep@away.net;evil@bad.net more@bad.net"},
        // A named address goes in as its address, still one item.
        {"x<evil@bad.net>", "copy-%%subject%%@away.net", "copy-evil@bad.net@away.net"},
        {"x <evil@bad.net>;more@bad.net", "%%subject%%", "x evil@bad.netmore@bad.net"},
        {"evil@bad.net(", "copy-%%subject%%@away.net", "copy-evil@bad.net@away.net"},
        {"[staff]", "%%subject%%", "staff"},
        {"example.com\\pat\\", "%%subject%%", "example.compat"},
        {"\"a;b\"@bad.net", "%%subject%%", "ab@bad.net"},
        {"plain", "%%mailboxpath%%Copies\\;%%phonealias%%;%%subject%%@away.net",
         "c:\\mail\\ann\\Copies\\;+4912;4-5;plain@away.net"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Subject);
        // Every case needs its own message, since the value under test is read from the Subject
        // header of the file.
        Conn = UseMessage(std::string("Subject: ") + c.Subject + "\r\n\r\nbody\r\n");
        std::string result;
        ExpandMailboxVariables(Conn, account, c.List, result);
        EXPECT_EQ(result, c.Expanded);
    }
}

} // namespace
} // namespace corvane
