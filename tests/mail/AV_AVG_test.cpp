// The AVG daemon client: the reply reader and greeting parser on their own,
// and the client against a stand-in daemon on 127.0.0.1.
#include <cstring>

#include "AVTestSupport.h"
#include "mail/AV_AVG.h"
#include "support/ChildProcess.h"

namespace corvane::testing {
namespace {

// Tests the AVG daemon client at two levels. The reply reader, virus name and greeting functions
// are fed text directly, while the scan and database calls talk over loopback to a Python script
// run as a child process. AVGDaemon starts that script and points the shared host and port at it,
// so a test starts it before the scans it is to answer. The text of the scanned file chooses the
// daemon's scan reply, and the lines the script prints, read back in order, show which requests
// reached it.
TEST(AVGReplyReaderTest, CodesOfReplies) {
    struct Case {
        const char* Label;
        std::vector<std::string> Chunks;
        bool Complete;
        int32_t Code;
    } cases[] = {
        {"continuation then last line", {"220-AVG\r\n220 ready\r\n"}, true, 220},
        {"split across reads", {"22", "0-AVG\r\n2", "20 ready\r", "\n"}, true, 220},
        {"bare code", {"403\r\n"}, true, 403},
        {"line cut off", {"220 gre"}, false, 0},
        {"no number", {"ok. fine\r\n"}, true, 0},
        {"a sign is no digit", {"-12 x\r\n"}, true, 0},
        // What follows the last line is no part of the reply.
        {"more after the last line", {"200 a\r\nxyz"}, true, 200},
        {"a verdict and one more line end", {"403 File infected: Worm\r\n\r\n"}, true, 403},
        {"a verdict and a line after it", {"403 File infected: Worm\r\n", "200 later\r\n"}, true, 403},
        {"a short line is no continuation", {"2\r\n-x\r\n"}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        TAVGReplyReader reader(false);
        // Chunks go on being added after the reply is complete, so "200 later" arriving after a
        // 403 line must leave the code at 403.
        for (const std::string& chunk : c.Chunks) reader.Add(chunk);
        EXPECT_EQ(reader.Complete(), c.Complete);
        // Code 0 stands both for an unfinished reply and for a finished line that does not begin
        // with a number, so only Complete tells the two apart.
        EXPECT_EQ(reader.Code(), c.Code);
    }
    // The verdict's name comes from its own line only.
    TAVGReplyReader verdict(false);
    // The line after the verdict has a colon too, so if it counted as part of the reply, "thing"
    // could be taken for the name.
    verdict.Add("403-scanning\r\n403 File infected: Worm\r\nnext: thing\r\n");
    EXPECT_EQ(verdict.Reply(), "403 File infected: Worm\r\n");
    EXPECT_EQ(AVGVirusName(verdict.Reply()), "Worm");
}

TEST(AVGReplyReaderTest, EndlessContinuationLinesAreGivenUp) {
    TAVGReplyReader reader(false);
    const std::string lines = std::string("220-more\r\n");
    bool done = false;
    size_t sent = 0;
    // The second bound ends the loop even if the reader never gives up.
    while (!done && sent < 4 * MaxAVGReplyBytes) {
        // Add also returns true once the reader has given up, so a true result alone does not mean
        // there is a reply to use.
        done = reader.Add(lines);
        sent += lines.size();
    }
    EXPECT_TRUE(reader.Failed());
    EXPECT_EQ(reader.Code(), 0);
    // The chunk that makes the reader give up is counted in sent, hence the allowance of one
    // 10-byte line over the limit.
    EXPECT_LE(sent, MaxAVGReplyBytes + lines.size());
}

TEST(AVGReplyReaderTest, VirusNames) {
    EXPECT_EQ(AVGVirusName("403 File infected: EICAR_Test\r\n"), "EICAR_Test");
    // Without a colon, or with nothing but blanks after it, the finding still needs a name, so a
    // fixed one is given.
    EXPECT_EQ(AVGVirusName("403\r\n"), "Unknown Virus");
    EXPECT_EQ(AVGVirusName("403 found: \r\n"), "Unknown Virus");
    // The name must come back whole, not cut to the size of some buffer.
    const std::string longName(10000, 'n');
    EXPECT_EQ(AVGVirusName("403 x: " + longName + "\r\n"), longName);
}

TEST(AVGReplyReaderTest, VersionAndDateFromTheGreeting) {
    struct Case {
        const char* Label;
        std::string ThirdLine;
        const char* Version;
        const char* Date;
    } cases[] = {
        {"version as fourth word", "220-AVG7 daemon version 7.5.519/269.17.13 2025-12-24", "7.5.519/269.17.13",
         "12/24/2025"},
        {"version further on", "220-AVG daemon running with virus base 269.17/1200\t2025-01-05", "269.17/1200",
         "1/5/2025"},
        {"date that is none", "220-AVG7 daemon version 7.5/1 2025-02-30", "7.5/1", "2025-02-30"},
        {"no version at all", "220-AVG7 daemon version", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        TAVDBInfo info{};
        // The version and date stand in the greeting's third line, so two lines are put in front
        // of the one under test. The version may be its fourth word or, as in "running with virus
        // base 269.17/1200", its seventh.
        ParseAVGGreeting("220-AVG daemon\r\n220-(c)\r\n" + c.ThirdLine + "\r\n220 ready\r\n", info);
        EXPECT_EQ(info.Version.Str(), c.Version);
        // A real date is rewritten as month/day/year without leading zeros, so 2025-01-05 becomes
        // 1/5/2025. 2025-02-30 is no day of the calendar and stays as the daemon wrote it.
        EXPECT_EQ(info.Date.Str(), c.Date);
    }
}

// The stand-in daemon, listening on a port of its own.
class AVGDaemon {
public:
    // Returns true only after the script has announced its port, so the settings never point at a
    // daemon whose port is still unknown. A test asserts the result before it scans.
    bool Start(const std::string& Mode, const std::string& VersionLine = std::string()) {
        std::vector<std::string> args = {std::string(CORVANE_TEST_DATA) + "/avg_daemon.py", Mode};
        if (!VersionLine.empty()) args.push_back(VersionLine);
        // The signature goes to the script through its environment, so both sides work from the
        // text EicarText gives.
        if (!FProcess.Start("/usr/bin/python3", args, {"AVTEST_SIGNATURE=" + EicarText()})) return false;
        const std::string line = FProcess.ReadLine();
        if (line.compare(0, 5, "PORT=") != 0) return false;
        // The port is what follows the five characters of "PORT=", and stoi throws if that is not
        // a number.
        SharedSettings().AVGPort = std::stoi(line.substr(5));
        SharedSettings().AVGHost = "127.0.0.1";
        return true;
    }
    std::string ReadLine() { return FProcess.ReadLine(); }

private:
    // Held by value, so each AVGDaemon has its own child process, and a loop that declares one per
    // case starts a new script each time.
    TChildProcess FProcess;
};

class AVGClientTest : public AVTest {
protected:
    void SetUp() override {
        AVTest::SetUp();
        // Scans and database queries need this first: after AVGUninit both return false.
        AVGInit();
    }
    void TearDown() override {
        // One test shortens the timeout, and without this the tests run after it in the same
        // process would keep the short value.
        SetAVGReplyTimeoutMs(DefaultAVGReplyTimeoutMs);
        AVTest::TearDown();
    }
    // Writes the content to f.bin, the same name each time, and scans it. It also checks what
    // holds for every scan: flags are 1 with a finding and 0 without, and a finding comes with an
    // empty reason.
    bool Scan(const std::string& Content, std::string& Name, std::string* NotScanned = nullptr) {
        uint32_t flags = 0;
        // Preset so that a client that never writes the reason fails the checks for an empty one.
        std::string reason = "unset";
        const bool found = AVGScanFile(WriteFile("f.bin", Content), Name, flags, &reason);
        EXPECT_EQ(flags, found ? 1u : 0u);
        if (found) {
            EXPECT_EQ(reason, "");
        }
        if (NotScanned) *NotScanned = reason;
        return found;
    }
};

TEST_F(AVGClientTest, ScansCleanAndInfectedFiles) {
    AVGDaemon daemon;
    ASSERT_TRUE(daemon.Start("normal"));
    std::string name;
    EXPECT_FALSE(Scan("plain", name));
    EXPECT_EQ(daemon.ReadLine(), "GOT SCAN \"" + OsPath("f.bin") + "\"");
    EXPECT_TRUE(Scan(EicarText(), name));
    EXPECT_EQ(name, "EICAR_Test");
    EXPECT_EQ(daemon.ReadLine(), "GOT SCAN \"" + OsPath("f.bin") + "\"");
    EXPECT_TRUE(Scan("AVGREPLY=403\n", name));
    EXPECT_EQ(name, "Unknown Virus");
    // With parameters, PARM goes first.
    SharedSettings().AVGParameters = "-priority low";
    // The doubled backslashes put the characters \r\n into the file as text, not as a line break.
    EXPECT_FALSE(Scan("AVGREPLY=200-part\\r\\n200 fine\n", name));
    // Takes the line left by the scan before, whose request was not read, so that the next line is
    // the first one of this scan.
    daemon.ReadLine();
    EXPECT_EQ(daemon.ReadLine(), "GOT PARM -priority low");
    EXPECT_EQ(daemon.ReadLine(), "GOT SCAN \"" + OsPath("f.bin") + "\"");
}

TEST_F(AVGClientTest, VerdictsSplitOrFollowedByMoreAreRead) {
    AVGDaemon daemon;
    ASSERT_TRUE(daemon.Start("normal"));
    const struct {
        const char* Label;
        std::string Content;
        bool Infected;
        const char* Name;
    } cases[] = {
        {"infected, a few bytes a packet", "AVGSPLIT=403-scanning\\r\\n403 File infected: Worm\n", true, "Worm"},
        {"clean, a few bytes a packet", "AVGSPLIT=200 ok\n", false, ""},
        {"infected, one more line end", "AVGREPLY=403 File infected: Worm\\r\\n\n", true, "Worm"},
        {"infected, a line after it", "AVGREPLY=403 File infected: Worm\\r\\n200 fine\n", true, "Worm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        std::string name, reason;
        EXPECT_EQ(Scan(c.Content, name, &reason), c.Infected);
        EXPECT_EQ(name, c.Name);
        // Scan returns false both for a clean file and for one not scanned. Only the empty reason
        // shows that "200 ok" was taken as a verdict.
        EXPECT_EQ(reason, "");
        EXPECT_EQ(daemon.ReadLine(), "GOT SCAN \"" + OsPath("f.bin") + "\"");
    }
}

TEST_F(AVGClientTest, DaemonsThatGiveNoVerdictLeaveTheFileNotScanned) {
    // The daemons that never finish a reply are waited for until the timeout, so a short one keeps
    // the test quick.
    SetAVGReplyTimeoutMs(300);
    const struct {
        const char* Mode;
        std::string Content;  // what the file asks of the daemon's scan reply
        const char* Reason;   // the start of the reason given
    } cases[] = {
        {"refuse", EicarText(), "greeting 421"},
        {"silent", EicarText(), "no whole greeting"},
        {"endless", EicarText(), "no whole greeting"},
        {"midline", EicarText(), "no whole greeting"},
        {"drip", EicarText(), "no whole greeting"},
        {"normal", "AVGREPLY=501 scan error: cannot open file", "scan reply 501"},
        {"normal", "AVGREPLY=ok, I guess", "scan reply 0"},
        {"normal", "AVGCLOSE", "no whole scan reply"},
        {"normal", "AVGENDLESS", "no whole scan reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Mode) + " " + c.Content);
        AVGDaemon daemon;
        ASSERT_TRUE(daemon.Start(c.Mode));
        std::string name, reason;
        EXPECT_FALSE(Scan(c.Content, name, &reason));
        EXPECT_EQ(name, "");
        EXPECT_EQ(reason.substr(0, std::strlen(c.Reason)), c.Reason) << reason;
    }
    // Nobody listening.
    SharedSettings().AVGPort = 1;
    std::string name, reason;
    EXPECT_FALSE(Scan(EicarText(), name, &reason));
    EXPECT_EQ(reason, "no connection to 127.0.0.1:1");
    // Switched off.
    AVGUninit();
    EXPECT_FALSE(Scan(EicarText(), name, &reason));
    EXPECT_NE(reason, "");
}

TEST_F(AVGClientTest, LineBreakInThePathIsNotSent) {
    AVGDaemon daemon;
    ASSERT_TRUE(daemon.Start("normal"));
    std::string name;
    uint32_t flags = 0;
    // The request holds the path in quotes on a single line, so a quote and a line break inside
    // the path would end it early and begin another.
    EXPECT_FALSE(AVGScanFile(WriteFile("f.bin", "x") + "\"\r\nSCAN \"/etc/passwd", name, flags));
    // The next request the daemon sees is the next scan's.
    EXPECT_FALSE(Scan("plain", name));
    EXPECT_EQ(daemon.ReadLine(), "GOT SCAN \"" + OsPath("f.bin") + "\"");
}

TEST_F(AVGClientTest, DatabaseInformationFromTheGreeting) {
    AVGDaemon daemon;
    ASSERT_TRUE(daemon.Start("normal", "220-AVG7 daemon version 7.5.519/269.17.13 2025-12-24"));
    TAVDBInfo info;
    ASSERT_TRUE(AVGGetDBInfo(info));
    EXPECT_EQ(info.Version.Str(), "7.5.519/269.17.13");
    EXPECT_EQ(info.Date.Str(), "12/24/2025");
    // The greeting gives a version and a date but no number of signatures, so the count stays 0.
    EXPECT_EQ(info.Count, 0u);
    AVGUninit();
    EXPECT_FALSE(AVGGetDBInfo(info));
}

} // namespace
} // namespace corvane::testing
