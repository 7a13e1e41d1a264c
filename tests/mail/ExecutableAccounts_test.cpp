// Executable accounts: the program sees its arguments as configured, each
// message value inside one argument; subject passwords; programs that hang
// are ended; the library and URL kinds reach their targets.
#include "mail/ExecutableAccounts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ForwardTestSupport.h"
#include "MailDeliveryTestSupport.h"
#include "accounts/AccountRecord.h"
#include "mail/DeliveryHandlers.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

// Writes each argument on a line of args.txt and the subject line of the
// message file (the first argument, an inside path) to subject.txt, both
// beside the script, then exits with the code in exit.txt there.
constexpr const char* RecordingScript =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    ": > \"$here/args.txt\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$here/args.txt\"; done\n"
    "f=$(printf '%s' \"$1\" | tr '\\\\' '/')\n"
    "grep '^Subject:' \"$f\" > \"$here/subject.txt\"\n"
    "exit $(cat \"$here/exit.txt\" 2>/dev/null || echo 0)\n";

class ExecutableAccountsTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        Script("run.sh", RecordingScript);
        Account = testing::MakeRecord(aaExecutable, "run");
        Account.Application = I("run.sh");
        Account.Parameters = "\"%%messagefile%%\" \"%%subject%%\" fixed";
        Account.ExecType = etExecutable;
        Conn.Public.From = "<ann@far.net>";
        Conn.Recipient = "<run@example.com>;";
    }
    void TearDown() override {
        SetCommandTimeLimitForTesting(0);
        MailDeliveryTest::TearDown();
    }
    void Script(const std::string& Name, const std::string& Text) {
        Put(Name, Text);
        ::chmod(P(Name).c_str(), 0755);
    }
    void Message(const std::string& Subject) {
        Put("msg.tmp", "From: <ann@far.net>\r\nSubject: " + Subject + "\r\n\r\nbody\r\n");
        Conn.FileName = I("msg.tmp");
    }
    std::vector<std::string> Args() {
        std::vector<std::string> lines;
        std::ifstream in(P("args.txt"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TUserSetting Account;
    TSMTPConnection Conn;
};

TEST_F(ExecutableAccountsTest, SubjectPasswordsDecideWhetherTheProgramRuns) {
    const struct {
        const char* Name;
        const char* Password;
        const char* Subject;
        bool Runs;
        const char* SubjectArg;    // the subject the program sees (null: not checked)
        const char* SubjectLine;   // the message file's line it reads
    } cases[] = {
        {"no password", "", "pw1 Hello", true, "pw1 Hello", "Subject: pw1 Hello"},
        {"password at the start", " pw1 ", "pw1  Hello ", true, "Hello", "Subject: Hello"},
        {"password elsewhere", "pw1", "Hello pw1", false, "", ""},
        {"encoded subject", "pw1", "=?utf-8?B?cHcxIEdyw7zDnw==?=", true, nullptr,
         "Subject: =?utf-8?Q?Gr=C3=BC=C3=9F?="},
        // "pw1 Hi" CR LF "Bcc: x@y.z": the rest adds no header line.
        {"line break in the rest", "pw1", "=?utf-8?B?cHcxIEhpDQpCY2M6IHhAeS56?=", true, nullptr,
         "Subject: HiBcc: x@y.z"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        std::filesystem::remove(P("args.txt"));
        std::filesystem::remove(P("subject.txt"));
        Message(t.Subject);
        Account.ExecPass = t.Password;
        EXPECT_TRUE(DeliverToExecutable(Conn, Account, "<run@example.com>"));
        // The message's own file again, and no copy left behind.
        EXPECT_EQ(Conn.FileName.Str(), I("msg.tmp"));
        EXPECT_TRUE(TempFiles().empty());
        if (!t.Runs) {
            EXPECT_FALSE(Has("args.txt"));
            continue;
        }
        const std::vector<std::string> args = Args();
        ASSERT_EQ(args.size(), 3u);
        if (t.SubjectArg) {
            EXPECT_EQ(args[1], t.SubjectArg);
        }
        EXPECT_EQ(args[2], "fixed");
        EXPECT_EQ(Get("subject.txt"), std::string(t.SubjectLine) + "\r\n");
    }
}

// A value holding quotes and blanks stays one argument, and the program's
// outcome is logged with its exit code.
TEST_F(ExecutableAccountsTest, MessageValuesNeverAddArguments) {
    Message("x\" \"--evil 'q' $(id) | more");
    Put("exit.txt", "3");
    EXPECT_TRUE(DeliverToExecutable(Conn, Account, "<run@example.com>"));
    const std::vector<std::string> args = Args();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], "x --evil 'q' $(id)  more");
    EXPECT_EQ(SMTPLogCount("Executable \"" + I("run.sh") + "\" \"%%messagefile%%\" \"%%subject%%\" fixed Success [3]"),
              1u);
}

TEST_F(ExecutableAccountsTest, AProgramThatHangsIsEndedAndLoggedAsFailed) {
    Script("hang.sh", "#!/bin/sh\nexec sleep 30\n");
    Account.Application = I("hang.sh");
    Account.Parameters = "";
    SetCommandTimeLimitForTesting(300);
    Message("Hello");
    EXPECT_TRUE(DeliverToExecutable(Conn, Account, "<run@example.com>"));
    EXPECT_EQ(SMTPLogCount("Executable \"" + I("hang.sh") + "\" Failure"), 1u);
}

// A program that does its work in a child (a shell wrapper) is ended with
// that child: killing the program alone would leave the child running on,
// one more for every message.
TEST_F(ExecutableAccountsTest, AProgramEndedAtTheLimitTakesItsChildrenAlong) {
    Script("wrap.sh", "#!/bin/sh\nsleep 600 &\necho $! > \"$(dirname \"$0\")/child.txt\"\nwait\n");
    Account.Application = I("wrap.sh");
    Account.Parameters = "";
    Message("Hello");
    // On a loaded machine the wrapper may be ended before it has named its
    // child; such a round proves nothing, so it is run again with more time.
    size_t rounds = 0;
    for (uint32_t limit = 300; limit <= 19200 && !Has("child.txt"); limit *= 4) {
        SetCommandTimeLimitForTesting(limit);
        EXPECT_TRUE(DeliverToExecutable(Conn, Account, "<run@example.com>"));
        ++rounds;
    }
    EXPECT_EQ(SMTPLogCount("Executable \"" + I("wrap.sh") + "\" Failure"), rounds);
    ASSERT_TRUE(Has("child.txt"));
    const pid_t child = static_cast<pid_t>(std::stol(Get("child.txt")));
    // Gone, or ended and not yet reaped by whoever adopted it.
    const auto ended = [&] {
        std::ifstream f("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!std::getline(f, line)) return true;
        const size_t p = line.rfind(')');
        return p != std::string::npos && p + 2 < line.size() && line[p + 2] == 'Z';
    };
    // A killed process ends at once; the bound only keeps a fault from
    // stalling the run until the child's own end.
    for (int i = 0; i < 60000 && !ended(); ++i) ::usleep(1000);
    EXPECT_TRUE(ended());
    if (!ended()) ::kill(child, SIGKILL);
}

TEST_F(ExecutableAccountsTest, AMissingProgramIsLoggedAsFailed) {
    Account.Application = I("missing.sh");
    Message("Hello");
    EXPECT_TRUE(DeliverToExecutable(Conn, Account, "<run@example.com>"));
    EXPECT_EQ(SMTPLogCount("Failure"), 1u);
}

TEST_F(ExecutableAccountsTest, TheLibraryKindCallsTheFilterLibrary) {
    std::filesystem::create_directories(P("lib"));
    std::filesystem::copy_file(CORVANE_FILTERLIB_FIRST, P("lib/recordingfilter.so"));
    Account.Application = I("lib\\recordingfilter.so");
    Message("Hello");
    for (const uint8_t kind : {uint8_t(etStdCall), uint8_t(etCdecl)}) {
        Account.ExecType = kind;
        EXPECT_TRUE(DeliverToExecutable(Conn, Account, "<run@example.com>"));
    }
    EXPECT_EQ(Get("lib/calls.txt"), "TovelFilterProc\nTovelFilterProc\n");
    EXPECT_EQ(SMTPLogCount("Executable  Success [0]"), 2u);
}

TEST_F(ExecutableAccountsTest, TheURLKindRequestsItsURLWithEncodedValues) {
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start("/usr/bin/python3", {std::string(CORVANE_TEST_DATA) + "/filter_url_peer.py"}));
    const std::string port = peer.ReadLine();
    ASSERT_EQ(port.compare(0, 5, "PORT="), 0);
    Account.ExecType = etURL;
    Account.Application = "http://127.0.0.1:" + port.substr(5) + "/ok";
    Account.Parameters = "?s=%%subject%%";
    Message("a&b");
    EXPECT_TRUE(DeliverToExecutable(Conn, Account, "<run@example.com>"));
    EXPECT_EQ(peer.ReadLine(), "GOT /ok?s=a%26b");
    EXPECT_EQ(SMTPLogCount("Executable  Success [0]"), 1u);
    peer.CloseInput();
    peer.Wait();
}

// The forward copy goes out from the no-reply sender with the message the
// program saw; a copy that cannot be queued keeps the message, and the
// null sender gets none.
TEST_F(ExecutableAccountsTest, TheForwardCopyFollowsTheProgram) {
    SetDeliveryHandlersForTesting(&testing::RecordingForwardHandlers());
    Account.ExecForwardCopy = " copy@far.net ";
    Account.ExecPass = "pw1";
    const struct {
        const char* Name;
        const char* From;
        bool QueueFails;
        bool Result;
        bool Forwarded;
    } cases[] = {
        {"queued", "<ann@far.net>", false, true, true},
        {"queue write fails", "<ann@far.net>", true, false, true},
        {"null sender", "<>", false, true, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        testing::ForwardRecord() = {};
        if (t.QueueFails) testing::ForwardRecord().Failing.insert("<copy@far.net>");
        Conn.Public.From = t.From;
        Message("pw1 Hello");
        EXPECT_EQ(DeliverToExecutable(Conn, Account, "<run@example.com>"), t.Result);
        EXPECT_EQ(Conn.FileName.Str(), I("msg.tmp"));
        EXPECT_TRUE(TempFiles().empty());
        EXPECT_EQ(Get("subject.txt"), "Subject: Hello\r\n") << "the program ran";
        const auto& r = testing::ForwardRecord();
        if (!t.Forwarded) {
            EXPECT_TRUE(r.Lines.empty());
            continue;
        }
        ASSERT_EQ(r.Lines.size(), 1u);
        EXPECT_EQ(r.Lines[0], "queue <copy@far.net> from " + MakeNoReplyAddress("<ann@far.net>", 0));
        EXPECT_NE(r.Texts[0].find("Subject: Hello\r\n"), std::string::npos) << "the copy without the password";
    }
}

// The forward-copy list is expanded for the sender's values: a From that
// holds a list, or a marker that would run a program or read a file, makes
// no further copy and runs nothing.
TEST_F(ExecutableAccountsTest, MessageValuesInTheForwardCopyListStayOneAddress) {
    SetDeliveryHandlersForTesting(&testing::RecordingForwardHandlers());
    Put("secret.txt", "classified@far.net\r\n");
    const struct {
        const char* Name;
        std::string List;
        std::string From;  // the message's From field
        std::vector<std::string> Lines;
    } cases[] = {
        {"a From holding a list", "%%from%%", "ann@far.net;victim1@other.net, victim2@other.net",
         {"queue <ann@far.netvictim1@other.net victim2@other.net> from " + MakeNoReplyAddress("<ann@far.net>", 0)}},
        {"a From with its name", "%%from%%;copy@far.net", "\"Ann; Smith\" <ann@far.net>",
         {"queue <ann@far.net> from " + MakeNoReplyAddress("<ann@far.net>", 0),
          "queue <copy@far.net> from " + MakeNoReplyAddress("<ann@far.net>", 0)}},
        {"a program in the list", "%%exec /usr/bin/touch " + P("ran") + "%%;copy@far.net", "ann@far.net",
         {"queue <copy@far.net> from " + MakeNoReplyAddress("<ann@far.net>", 0)}},
        {"an included file", "%%include " + I("secret.txt") + "%%;copy@far.net", "ann@far.net",
         {"queue <copy@far.net> from " + MakeNoReplyAddress("<ann@far.net>", 0)}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.Name);
        testing::ForwardRecord() = {};
        Account.ExecForwardCopy = t.List;
        Put("msg.tmp", "From: " + t.From + "\r\nSubject: Hello\r\n\r\nbody\r\n");
        Conn.FileName = I("msg.tmp");
        DeliverToExecutable(Conn, Account, "<run@example.com>");
        EXPECT_EQ(testing::ForwardRecord().Lines, t.Lines);
        EXPECT_FALSE(Has("ran"));
    }
}

} // namespace
} // namespace corvane
