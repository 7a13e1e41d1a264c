/*
 * Checks the server log from the decision whether a line is wanted, through its folder and layout,
 * to the bytes that reach files, standard error or a syslog socket. The tests steer it through the
 * live settings record, which is shared by the whole process and put back by the fixtures. One
 * fixture serves the tests that only ask for folders and switches; the other adds a temporary logs
 * root and a fixed clock, so that files can be compared with exact text. Buffered kinds need an
 * overflow, a line of thread 0, a new day or a flush request before their file can be read.
 */
#include "runtime/ServerLog.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/LogHooks.h"
#include "net/SocketsUnit.h"
#include "platform/LastError.h"
#include "platform/Threads.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"
#include "ServerLogFixture.h"
#include "support/TestZone.h"

namespace corvane {
namespace {

// Restores the live settings, the folders and the node suffix after a test.
class ServerLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is saved as raw bytes, so a test may change or clear any field without
        // listing what to restore. This holds only while the record has no member that owns
        // memory.
        std::memcpy(&Saved, &MailSettings(), sizeof(Saved));
        SavedConfig = GetConfigPath();
        SavedSuffix = GetNodeSuffix();
    }
    void TearDown() override {
        std::memcpy(&MailSettings(), &Saved, sizeof(Saved));
        // The configuration folder and the node suffix are kept outside the settings record, so
        // copying the record back does not restore them.
        SetConfigPath(SavedConfig);
        SetNodeSuffix(SavedSuffix);
    }
    TmailStructure Saved;
    std::string SavedConfig, SavedSuffix;
};

// The position in the string is the level: "011100" admits levels 1 to 3, and "001000" level 2
// alone. No mode admits level 0, and modes above 4 admit nothing.
TEST(IsLogLevelAccepted, FollowsTheModeTable) {
    // Levels 0 to 5 accepted (1) or not (0) per mode.
    const struct {
        uint8_t Mode;
        const char* Accepted;
    } cases[] = {{0, "000000"}, {1, "011100"}, {2, "001000"}, {3, "011100"},
                 {4, "011111"}, {5, "000000"}, {255, "000000"}};
    for (const auto& c : cases)
        for (uint8_t level = 0; level <= 5; ++level)
            EXPECT_EQ(IsLogLevelAccepted(c.Mode, level), c.Accepted[level] == '1')
                << "mode " << int(c.Mode) << " level " << int(level);
}

// Each kind is tried twice: with the whole record cleared it must be off, and with only its own
// byte set it must be on. A table entry that pointed to a neighbouring field would fail the second
// try. Some kinds share a field, such as ltPurple with ltIM, and ltVoipConf and ltVoipServices
// with ltSIP.
TEST_F(ServerLogTest, EachKindIsSwitchedByItsOwnSettingsField) {
    // The table's offsets must name the record's fields.
    const struct {
        TLogType Kind;
        size_t Field;
    } fields[] = {{ltSMTP, offsetof(TmailStructure, SMTPLogMode)},
                  {ltPOP3, offsetof(TmailStructure, POP3LogMode)},
                  {ltIMAP, offsetof(TmailStructure, IMAPLogMode)},
                  {ltControl, offsetof(TmailStructure, ControlLogMode)},
                  {ltAV, offsetof(TmailStructure, AVLogMode)},
                  {ltIM, offsetof(TmailStructure, IMLogMode)},
                  {ltCalendar, offsetof(TmailStructure, CalendarLogMode)},
                  {ltFTP, offsetof(TmailStructure, FTPLogMode)},
                  {ltAS, offsetof(TmailStructure, ASLogMode)},
                  {ltSIP, offsetof(TmailStructure, SIPLogMode)},
                  {ltMaintenance, offsetof(TmailStructure, MaintenanceLogMode)},
                  {ltMailQueue, offsetof(TmailStructure, MailQueueLog)},
                  {ltSMS, offsetof(TmailStructure, SMSLogMode)},
                  {ltSyncPush, offsetof(TmailStructure, SyncPushLogMode)},
                  {ltAPI, offsetof(TmailStructure, APILog)},
                  {ltDNS, offsetof(TmailStructure, DNSLog)},
                  {ltPurple, offsetof(TmailStructure, IMLogMode)},
                  {ltZarovi, offsetof(TmailStructure, ZaroviLogMode)},
                  {ltPerformance, offsetof(TmailStructure, PerformanceLogLevel)},
                  {ltSQL, offsetof(TmailStructure, SQLLogLevel)},
                  {ltADsync, offsetof(TmailStructure, ADsyncLogMode)},
                  {ltKerberos, offsetof(TmailStructure, KerberosLogMode)},
                  {ltMeeting, offsetof(TmailStructure, MeetingLogMode)},
                  {ltDirectoryCache, offsetof(TmailStructure, DirectoryCacheLogMode)},
                  {ltVoipConf, offsetof(TmailStructure, SIPLogMode)},
                  {ltVoipServices, offsetof(TmailStructure, SIPLogMode)},
                  {ltISAPI, offsetof(TmailStructure, ISAPILogMode)},
                  {ltAuth, offsetof(TmailStructure, AuthLogMode)},
                  {ltSOCKS, offsetof(TmailStructure, SOCKSLogMode)}};
    std::string folder;
    for (const auto& f : fields) {
        std::memset(&MailSettings(), 0, sizeof(TmailStructure));
        EXPECT_FALSE(GetLogFolder(f.Kind, folder, 2, true, false)) << LogTypeInfo(f.Kind).Name;
        // Mode 2 admits level 2 only, which is why both calls ask for level 2. The byte is reached
        // by its offset because the member differs from row to row.
        reinterpret_cast<uint8_t*>(&MailSettings())[f.Field] = 2;
        EXPECT_TRUE(GetLogFolder(f.Kind, folder, 2, true, false)) << LogTypeInfo(f.Kind).Name;
        EXPECT_EQ(LogTypeInfo(f.Kind).Offset, f.Field) << LogTypeInfo(f.Kind).Name;
    }
}

TEST_F(ServerLogTest, AlwaysAndNeverKindsIgnoreTheSettings) {
    std::string folder;
    // Filling with 0 turns every mode off, and filling with 4 sets the mode that admits levels 1
    // to 5. A kind that answers the same both times does not depend on its setting. The other
    // fields hold meaningless bytes meanwhile, so the folder text is not compared.
    for (uint8_t fill : {uint8_t(0), uint8_t(4)}) {
        std::memset(&MailSettings(), fill, sizeof(TmailStructure));
        for (TLogType kind : {ltError, ltSpamReport, ltCalDAV, ltNone, ltLDAP, ltActiveSync, ltTunnel, ltPHPFPM})
            EXPECT_TRUE(GetLogFolder(kind, folder, 1, true, false)) << LogTypeInfo(kind).Name;
        for (TLogType kind : {ltIMArchive, ltIMPresence})
            EXPECT_FALSE(GetLogFolder(kind, folder, 1, true, false)) << LogTypeInfo(kind).Name;
    }
}

// The result and the folder are separate answers. Without the enabled check a kind that is off
// still gets its full folder, as ltVoipIvr does, while the call returns false. With the check, a
// kind that is off gets its bare prefix, and PrefixOnly gives the bare prefix even for a kind that
// is on.
TEST_F(ServerLogTest, FolderIsRootPrefixAndNodeSuffixWhereTheKindAllowsIt) {
    MailSettings().LogPath = "\\srv\\logs\\";
    MailSettings().SMTPLogMode = 0;
    // The suffix is appended as it stands, so its own "\" decides whether it forms a folder:
    // prefix "e" and this suffix give "enode2\".
    SetNodeSuffix("node2\\");
    const struct {
        TLogType Kind;
        bool CheckEnabled, PrefixOnly;
        const char* Folder;
        bool On;
    } cases[] = {
        {ltError, true, false, "\\srv\\logs\\enode2\\", true},
        {ltVoipIvr, false, false, "\\srv\\logs\\voip\\ivr\\node2\\", false},
        {ltPHPFPM, true, false, "\\srv\\logs\\php-fpm\\", true},          // no suffix for this kind
        {ltIMArchive, false, false, "\\srv\\logs\\im\\", false},
        {ltSMTP, true, false, "s", false},                                 // off: the prefix alone
        {ltLogAnalyzer, true, true, "loganalyzer\\la", true},
    };
    for (const auto& c : cases) {
        // The leftover text shows that the call replaces the string instead of adding to it.
        std::string folder = "junk";
        EXPECT_EQ(GetLogFolder(c.Kind, folder, 1, c.CheckEnabled, c.PrefixOnly), c.On) << LogTypeInfo(c.Kind).Name;
        EXPECT_EQ(folder, c.Folder) << LogTypeInfo(c.Kind).Name;
    }
    SetNodeSuffix("");
    std::string folder;
    GetLogFolder(ltError, folder, 1, true, false);
    EXPECT_EQ(folder, "\\srv\\logs\\e");
}

// A logs root without a leading "\" or a drive counts as relative and is put behind the
// configuration folder.
TEST_F(ServerLogTest, RelativeLogsRootLiesBelowTheConfigurationFolder) {
    SetConfigPath("\\etc\\corvane\\");
    MailSettings().LogPath = "logs\\";
    std::string folder;
    GetLogFolder(ltError, folder, 1, true, false);
    EXPECT_EQ(folder, "\\etc\\corvane\\logs\\e");
}

TEST_F(ServerLogTest, ModeFourAsksForTheWholeText) {
    // Starting from true proves that the call itself clears the flag under mode 1.
    bool whole = true;
    std::string folder;
    MailSettings().SMTPLogMode = 1;
    EXPECT_TRUE(GetLogFolder(ltSMTP, folder, 1, true, false, &whole));
    EXPECT_FALSE(whole);
    MailSettings().SMTPLogMode = 4;
    EXPECT_TRUE(GetLogFolder(ltSMTP, folder, 4, true, false, &whole));
    EXPECT_TRUE(whole);
    // The flag is still true from the call before, so this shows that a kind without a mode
    // setting resets it as well.
    EXPECT_TRUE(GetLogFolder(ltError, folder, 1, true, false, &whole));
    EXPECT_FALSE(whole);
}

TEST(LogTypeInfo, NamesFollowTheKindOrder) {
    EXPECT_STREQ(LogTypeInfo(ltSMTP).Name, "ltSMTP");
    EXPECT_STREQ(LogTypeInfo(ltError).Name, "ltError");
    EXPECT_STREQ(LogTypeInfo(ltSOCKS).Name, "ltSOCKS");
    // Ties the size of the table to the enumeration: a kind added after ltSOCKS has to be followed
    // here.
    EXPECT_EQ(int(ltSOCKS), LogTypeCount - 1);
}

using testing::TServerLogTest;

// 2013-11-21 09:08:07.654, the fixture's clock.
constexpr const char* Day = "20131121";

// The source is padded to 15 characters and followed by a blank, which puts the bracket at index
// 16. A longer source is not cut and still gets its blank, so its line shifts to the right. Thread
// ids up to 0xFFFF take four digits; 0x12345 is above that and is written as 00012345.
TEST_F(TServerLogTest, LineLayoutPadsTheSourceAndWritesTheThreadIdInFourOrEightDigits) {
    const struct {
        uint32_t Thread;
        const char* Source;
        const char* Line;
    } cases[] = {
        {0x1A2B, "SMTP", "SMTP            [1A2B] 09:08:07 text"},
        {0x12345, "SMTP", "SMTP            [00012345] 09:08:07 text"},
        {0, "", "                [0000] 09:08:07 text"},
        {0xFFFF, "ALONGSOURCENAME16", "ALONGSOURCENAME16 [FFFF] 09:08:07 text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatLogLine(c.Thread, c.Source, "text", LogNow(), 0, false), c.Line) << c.Line;
}

TEST_F(TServerLogTest, TimeStylesGiveTheirTimeFields) {
    // Style 2 prints the offset from UTC, so the zone has to be fixed; in November Central Europe
    // is at +0100.
    testing::TTestZone zone(testing::CentralEurope);
    const struct {
        uint8_t Style;
        const char* Time;
    } cases[] = {{0, "09:08:07"},
                 {1, "2013-11-21 09:08:07"},
                 {3, "09:08:07:654"},
                 {2, "Thu, 21 Nov 2013 09:08:07 +0100"}};
    for (const auto& c : cases) {
        MailSettings().LogTimeStyle = c.Style;
        EXPECT_EQ(FormatLogLine(1, "S", "x", LogNow(), 0, false), std::string("S               [0001] ") + c.Time + " x")
            << int(c.Style);
    }
}

// By default the text ends at the first CR LF or bare LF. When the whole text is wanted, by flag
// or by mode, each further line is indented by one blank, so a continuation cannot be taken for a
// new entry. A maximum of 0 sets no limit. With a maximum of 5, "abc\r\ndef" is first cut to
// "abc\r\n" and then loses its line end, leaving "abc".
TEST_F(TServerLogTest, TextIsCutAtTheFirstLineUnlessTheWholeTextIsAsked) {
    const std::string thirty(30, 'z');
    const struct {
        const char* Case;
        std::string Text;
        uint8_t Flags;
        bool Whole;
        int32_t MaxLength;
        std::string Out;
    } cases[] = {
        {"first line", "a\r\nb", 0, false, 0, "a"},
        {"whole text by flag", "a\r\nb", lfWholeText, false, 0, "a\r\n b"},
        {"whole text by mode 4", "a\nb\nc", 0, true, 0, "a\n b\n c"},
        {"trailing line end dropped", "a\r\nb\r\n", lfWholeText, false, 0, "a\r\n b"},
        {"maximum length", thirty, 0, false, 10, std::string(10, 'z')},
        {"maximum length ending on a line end", "abc\r\ndef", lfWholeText, false, 5, "abc"},
        {"bare LF line end", "one\ntwo", 0, false, 0, "one"},
        {"empty", "", 0, false, 0, ""},
    };
    for (const auto& c : cases) {
        MailSettings().MaxLogTextLength = c.MaxLength;
        const std::string line = FormatLogLine(1, "S", c.Text, LogNow(), c.Flags, c.Whole);
        // The text starts at index 32: 16 for the source, 6 for "[0001]", a blank, 8 for the time
        // and another blank.
        EXPECT_EQ(line.substr(32), c.Out) << c.Case;
    }
}

// Only the last dot counts, so the one in the folder name "a.b" is passed over. The number has at
// least two digits but is not limited to two, as 100 shows, and a name without a dot gets it at
// the end.
TEST(InsertLogPartNumber, PutsTheZeroPaddedNumberBeforeTheLastDot) {
    EXPECT_EQ(InsertLogPartNumber("x\\20131121.log", 0), "x\\20131121-00.log");
    EXPECT_EQ(InsertLogPartNumber("a.b\\s20131121.log", 7), "a.b\\s20131121-07.log");
    EXPECT_EQ(InsertLogPartNumber("20131121.log", 100), "20131121-100.log");
    EXPECT_EQ(InsertLogPartNumber("nodot", 1), "nodot-01");
}

TEST_F(TServerLogTest, UnbufferedKindsAppendEachLineToTheDailyFile) {
    // The empty source is written as SYSTEM. No flush is needed before reading, since this kind
    // goes to its file line by line.
    FileLog(0x10, ltError, "", "first", 1, 0);
    FileLog(0x10, ltError, "SRC", "second\nhidden", 1, 0);
    EXPECT_EQ(Read(std::string("logs/e") + Day + ".log"),
              "SYSTEM          [0010] 09:08:07 first\r\nSRC             [0010] 09:08:07 second\r\n");
}

TEST_F(TServerLogTest, KindsThatAreOffWriteNothing) {
    // Mode 2 admits level 2 alone, so of the two SMTP lines here only the second is written.
    MailSettings().SMTPLogMode = 2;
    FileLog(1, ltSMTP, "S", "level 1", 1, 0);
    FileLog(1, ltIMArchive, "S", "archive", 1, 0);
    FileLog(1, ltIMPresence, "S", "presence", 1, 0);
    FileLog(1, ltSMTP, "S", "level 2", 2, 0);
    EXPECT_EQ(Read(std::string("logs/s") + Day + ".log"), "S               [0001] 09:08:07 level 2\r\n");
    // A kind that is off must not leave an empty folder behind either.
    EXPECT_FALSE(Exists("logs/im"));
    EXPECT_FALSE(Exists("logs/im-presence"));
    // Mode 1 stops at level 3 and drops this line. Mode 4 then admits level 4 and also keeps the
    // whole text, hence the indented second line in the file.
    MailSettings().SMTPLogMode = 1;
    FileLog(1, ltSMTP, "S", "level 4", 4, 0);
    MailSettings().SMTPLogMode = 4;
    FileLog(1, ltSMTP, "S", "level 4 kept\nwhole", 4, 0);
    EXPECT_EQ(Read(std::string("logs/s") + Day + ".log"),
              "S               [0001] 09:08:07 level 2\r\nS               [0001] 09:08:07 level 4 kept\n whole\r\n");
}

TEST_F(TServerLogTest, BufferedKindsWriteWhenTheBufferOverflowsOnThreadZeroOrOnAFlush) {
    const std::string file = std::string("logs/s") + Day + ".log";
    const std::string line = "S               [0001] 09:08:07 0123456789\r\n";  // 44 bytes
    MailSettings().SMTPLogMode = 1;
    MailSettings().LogBufferSize = 100;
    FileLog(1, ltSMTP, "S", "0123456789", 1, 0);
    FileLog(1, ltSMTP, "S", "0123456789", 1, 0);
    EXPECT_FALSE(Exists(file)) << "88 bytes wait";
    FileLog(1, ltSMTP, "S", "0123456789", 1, 0);
    EXPECT_EQ(Read(file), line + line + line) << "132 bytes are more than the buffer";
    // The buffer is empty again after the overflow, so this line waits until the line of thread 0
    // takes it along. Both have the same length, as "[0000]" is as wide as "[0001]", which lets
    // the test count lines by file size.
    FileLog(1, ltSMTP, "S", "0123456789", 1, 0);
    FileLog(0, ltSMTP, "S", "0123456789", 1, 0);
    EXPECT_EQ(Read(file).size(), 5 * line.size()) << "a line of thread 0 writes the buffer";
    FileLog(1, ltSMTP, "S", "0123456789", 1, 0);
    FileLog(1, ltSMTP, "", "", 1, lfFlush);
    EXPECT_EQ(Read(file).size(), 6 * line.size()) << "a flush request writes the buffer and no line";
    // A second flush finds an empty buffer and must leave the file as it is.
    FileLog(1, ltSMTP, "", "", 1, lfFlush);
    EXPECT_EQ(Read(file).size(), 6 * line.size());
}

// A buffer belongs to the file of one day. When the clock passes midnight, the waiting "late" must
// go to the old file before "early" may enter the buffer; otherwise both would end up under one
// date.
TEST_F(TServerLogTest, ABufferedLineOfANewDayFirstWritesTheOldDaysBuffer) {
    MailSettings().SMTPLogMode = 1;
    MailSettings().LogBufferSize = 1000;
    SetClock(EncodeDate(2013, 11, 21) + EncodeTime(23, 59, 59, 0));
    FileLog(1, ltSMTP, "S", "late", 1, 0);
    SetClock(EncodeDate(2013, 11, 22) + EncodeTime(0, 0, 1, 0));
    FileLog(1, ltSMTP, "S", "early", 1, 0);
    EXPECT_EQ(Read("logs/s20131121.log"), "S               [0001] 23:59:59 late\r\n");
    EXPECT_FALSE(Exists("logs/s20131122.log"));
    // Thread 0 forces the new day's buffer out, which brings "early" to disk ahead of this line.
    FileLog(0, ltSMTP, "S", "now", 1, 0);
    EXPECT_EQ(Read("logs/s20131122.log"),
              "S               [0001] 00:00:01 early\r\nS               [0000] 00:00:01 now\r\n");
}

// The part that exists is already over the limit, so the next line opens part 01 and leaves part
// 00 untouched. With a limit of 0 the file name carries no part number at all.
TEST_F(TServerLogTest, ASizeLimitNumbersTheDaysFiles) {
    MailSettings().LogFileSizeLimit = 1;
    FDir.AddFile(std::string("logs/e") + Day + "-00.log", std::string(2048, 'x'));
    FileLog(1, ltError, "S", "next", 1, 0);
    EXPECT_EQ(Read(std::string("logs/e") + Day + "-01.log"), "S               [0001] 09:08:07 next\r\n");
    EXPECT_EQ(Read(std::string("logs/e") + Day + "-00.log").size(), 2048u);

    // The day's files removed: numbering starts again at 00.
    std::filesystem::remove_all(Os("logs"));
    FileLog(1, ltError, "S", "again", 1, 0);
    EXPECT_EQ(Read(std::string("logs/e") + Day + "-00.log"), "S               [0001] 09:08:07 again\r\n");

    MailSettings().LogFileSizeLimit = 0;
    FileLog(1, ltError, "S", "plain", 1, 0);
    EXPECT_TRUE(Exists(std::string("logs/e") + Day + ".log"));
}

TEST_F(TServerLogTest, NodeSuffixAndSubFoldersNameTheFile) {
    SetNodeSuffix("n1-");
    FileLog(1, ltActiveSync, "S", "x", 1, 0);
    FileLog(1, ltPHPFPM, "S", "y", 1, 0);
    // A line of thread 0 writes out whatever is still waiting, so the file must exist at the check
    // below. The node suffix set above is missing from its name because this kind takes none.
    FileLog(0, ltPHPFPM, "S", "z", 1, 0);
    EXPECT_TRUE(Exists(std::string("logs/activesync/n1-") + Day + ".log"));
    EXPECT_TRUE(Exists(std::string("logs/php-fpm/") + Day + ".log"));
}

// The file name is worked out anew when the root or suffix changes. Each of the three lines lands
// in a file of its own, and what was written earlier stays where it is.
TEST_F(TServerLogTest, ANewLogsRootOrNodeSuffixTakesEffectOnTheNextLine) {
    FileLog(1, ltActiveSync, "S", "a", 1, 0);
    SetNodeSuffix("n2-");
    FileLog(1, ltActiveSync, "S", "b", 1, 0);
    MailSettings().LogPath = FromOsPath(Os("other")) + "\\";
    FileLog(1, ltActiveSync, "S", "c", 1, 0);
    EXPECT_EQ(Read(std::string("logs/activesync/") + Day + ".log"), "S               [0001] 09:08:07 a\r\n");
    EXPECT_EQ(Read(std::string("logs/activesync/n2-") + Day + ".log"), "S               [0001] 09:08:07 b\r\n");
    EXPECT_EQ(Read(std::string("other/activesync/n2-") + Day + ".log"), "S               [0001] 09:08:07 c\r\n");
}

TEST_F(TServerLogTest, FileLoggingOffWritesNoFile) {
    MailSettings().FileLoggingOff = 1;
    FileLog(1, ltError, "S", "x", 1, 0);
    // Not even the logs folder is made.
    EXPECT_FALSE(Exists("logs"));
}

TEST_F(TServerLogTest, DebuggerOutputGetsTheLine) {
    MailSettings().DebuggerOutput = 1;
    ::testing::internal::CaptureStderr();
    FileLog(1, ltError, "S", "to the debugger", 1, 0);
    // The flush request must print nothing, so the captured text holds a single line. That line
    // ends in a bare LF, unlike the CR LF used in the files.
    FileLog(1, ltError, "S", "", 1, lfFlush);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "S               [0001] 09:08:07 to the debugger\n");
}

TEST_F(TServerLogTest, WrappersBuildTheirTexts) {
    MailSettings().MaintenanceLogMode = 1;
    LogFormat(ltError, "F", "%s=%d", {"n", int32_t(5)});
    LogExceptionMessage(ltError, "F", std::runtime_error("boom"));
    // This wrapper keeps the whole text, so the line break inside the message survives as an
    // indented second line. Its empty source becomes SYSTEM.
    LogException("While saving", std::runtime_error("disk\nfull"), "");
    LogMaintenance("maintenance text");
    // An empty user is written as "System". Without an action text, the flag chooses between
    // "created" and "updated"; a given action, as in the third call, stands directly after the
    // user.
    LogConfigChange("", "", "settings.cfg", true, 1);
    LogConfigChange("admin", "", "domains.cfg", false, 1);
    LogConfigChange("admin", "removed", "", false, 1);
    // The wrappers log under the calling thread's id, which differs from run to run, so the
    // expected prefix is built with the same rule of four or eight digits.
    const std::string tid = [] {
        char b[12];
        const uint32_t t = GetCurrentThreadId();
        std::snprintf(b, sizeof b, t <= 0xFFFF ? "%04X" : "%08X", t);
        return std::string(b);
    }();
    const std::string pre = "[" + tid + "] 09:08:07 ";
    EXPECT_EQ(Read(std::string("logs/e") + Day + ".log"),
              "F               " + pre + "n=5\r\n" + "F               " + pre + "Exception: boom\r\n" +
                  "SYSTEM          " + pre + "While saving disk\n full\r\n");
    EXPECT_EQ(Read(std::string("logs/maintenance/") + Day + ".log"),
              "SYSTEM          " + pre + "maintenance text\r\n" + "SYSTEM          " + pre +
                  "System created settings.cfg\r\n" + "SYSTEM          " + pre + "admin updated domains.cfg\r\n" +
                  "SYSTEM          " + pre + "admin removed\r\n");
    std::filesystem::remove_all(Os("logs"));
    // With the mode at 0 both maintenance wrappers are dropped before a folder is made, which is
    // why the logs folder was removed first.
    MailSettings().MaintenanceLogMode = 0;
    LogMaintenance("dropped");
    LogConfigChange("a", "b", "c", true, 1);
    EXPECT_FALSE(Exists("logs"));
}

// The flag says whether the argument is written raw; without it the argument is put in quotes. The
// code -5 has no system text, so its line ends after the colon. The call made while function error
// logging is off must leave no trace, which the comparison of the whole file proves.
TEST_F(TServerLogTest, FunctionErrorsNameTheServiceTheCallAndTheSystemText) {
    LogFunctionError("CreateFile", "c:\\x", false, 2);
    LogFunctionError("Open", "raw arg", true, -5);
    SetFunctionErrorLogging(false);
    LogFunctionError("Hidden", "", false, 2);
    SetFunctionErrorLogging(true);
    const std::string log = Read(std::string("logs/e") + Day + ".log");
    const std::string pre = "SYSTEM          [0000] 09:08:07 " + GetServiceName(RunningServiceKind(), true);
    EXPECT_EQ(log, pre + " function CreateFile('c:\\x') error 2 : " + SysErrorMessage(2) + "\r\n" + pre +
                       " function Open(raw arg) error -5 : \r\n");
}

TEST_F(TServerLogTest, TheHostsErrorHookWritesErrorReportsAsWholeErrorLines) {
    InstallErrorLogHook(true);
    EXPECT_TRUE(WriteErrorLog("two\nlines"));
    // With the hook taken out, the report is refused and the caller learns so from the result.
    InstallErrorLogHook(false);
    EXPECT_FALSE(WriteErrorLog("dropped"));
    const std::string log = Read(std::string("logs/e") + Day + ".log");
    // The thread id varies, so the line is compared in two pieces, up to the bracket and after it.
    EXPECT_EQ(log.substr(0, 17), "SYSTEM          [");
    EXPECT_EQ(log.substr(log.find("] ") + 2), "09:08:07 two\n lines\r\n");
}

TEST_F(TServerLogTest, SyslogGetsOneDatagramPerServerWithTheKindsTag) {
    TCustomWinSocket listener(INVALID_SOCKET);
    listener.SetSocketType(stUDP);
    // Port 0 lets the system pick a free port, which is read back for the server list below.
    ASSERT_EQ(listener.WinsockListen("", "127.0.0.1", 0, -1), 0);
    const std::string port = std::to_string(listener.GetLocalPort());
    MailSettings().SyslogOn = 1;
    // The blank entries must be skipped, while the server named twice gets the datagram twice.
    // This is why the loop below receives two.
    MailSettings().SyslogServers = " ;127.0.0.1:" + port + "; ;127.0.0.1:" + port;
    MailSettings().AVLogMode = 1;
    FileLog(0x2AB, ltAV, "AV", " first line \r\nsecond", 1, 0);
    FileLog(0x2AB, ltAV, "", "", 1, lfFlush);
    const std::string exe = ExecutablePath();
    // The text is trimmed and ends at its first line. The thread id is in lower case here and
    // padded to four digits, so 0x2AB becomes 02ab.
    const std::string expected =
        "<190>Nov 21 09:08:07 " + exe.substr(exe.rfind('\\') + 1) + ".antivirus.[02ab]: AV first line";
    for (int i = 0; i < 2; ++i) {
        std::string datagram;
        ASSERT_TRUE(listener.AcceptData(datagram, -1));
        EXPECT_EQ(datagram, expected);
    }
    EXPECT_FALSE(listener.WaitForData(0)) << "the flush request sends nothing";
}

// Processes with several threads each log into the same day's files, a
// buffered kind and an unbuffered one, with parts numbered by size: every
// line arrives once and whole, none cut into another.
TEST_F(TServerLogTest, LinesOfManyThreadsInSeveralProcessesArriveWholeAndOnce) {
    // The small buffer and size limit make the processes write out and change to new parts many
    // times during the run.
    MailSettings().SMTPLogMode = 1;
    MailSettings().LogBufferSize = 300;
    MailSettings().LogFileSizeLimit = 4;
    constexpr int Processes = 3, Threads = 4, Lines = 150;
    // Process, thread and number make each text unique. The filler varies in length from 0 to 36
    // characters so that buffers fill up at different places: N = 40 gives three times "o", while
    // N = 37 gives none and leaves a blank at the end.
    const auto text = [](int P, int T, int N) {
        return "p" + std::to_string(P) + " t" + std::to_string(T) + " n" + std::to_string(N) + " " +
               std::string(static_cast<size_t>(N % 37), static_cast<char>('a' + N % 26));
    };
    std::vector<pid_t> children;
    for (int p = 0; p < Processes; ++p) {
        // The children inherit the settings, the fixed clock and the temporary folder. They are
        // forked before this test starts any thread, since only the calling thread lives on in a
        // child.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<std::thread> threads;
            for (int t = 0; t < Threads; ++t)
                threads.emplace_back([&, t] {
                    // Gives 0x0101 for the first thread of the first process and 0x0304 for the
                    // last of the third. The ids fit four digits and are never 0, which would
                    // write the buffer at each line and so bypass what is tested.
                    const uint32_t id = static_cast<uint32_t>(0x100 * (p + 1) + t + 1);
                    for (int n = 0; n < Lines; ++n) {
                        FileLog(id, ltSMTP, "S", text(p, t, n), 1, 0);
                        FileLog(id, ltError, "E", text(p, t, n), 1, 0);
                    }
                });
            for (std::thread& t : threads) t.join();
            // Each process has its own buffer, so the rest must be written before it ends. The
            // exit below runs no destructors; a child that simply returned would go on into the
            // fixture's clean-up and the remaining tests.
            FileLog(1, ltSMTP, "", "", 1, lfFlush);
            ::_exit(0);
        }
        children.push_back(child);
    }
    // All children must have ended before the files are read, or lines still on their way would
    // count as lost.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const char* kind : {"s", "e"}) {
        SCOPED_TRACE(kind);
        std::map<std::string, int> seen;
        int parts = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Os("logs"))) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(std::string(kind) + Day + "-", 0) != 0) continue;
            ++parts;
            const std::string body = Read("logs/" + name);
            // A part must end on a line end, so a line may not be split between two parts. This
            // also guarantees that the search for a line end in the loop below succeeds.
            ASSERT_TRUE(body.empty() || (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)) << name;
            for (size_t at = 0; at < body.size();) {
                const size_t end = body.find("\r\n", at);
                const std::string line = body.substr(at, end - at);
                at = end + 2;
                // "S               [0101] 09:08:07 text"
                ASSERT_GT(line.size(), 32u) << line;
                // The pieces follow the fixed layout: 16 characters of source and the bracket, the
                // id at 17 to 20, the time from 21, and the text from 32. A line cut into another
                // breaks one of them.
                EXPECT_EQ(line.substr(0, 17), std::string(kind[0] == 's' ? "S" : "E") + std::string(14, ' ') + " [")
                    << line;
                EXPECT_EQ(line.substr(21, 11), "] 09:08:07 ") << line;
                ++seen[line.substr(17, 4) + " " + line.substr(32)];
            }
        }
        EXPECT_GT(parts, 1) << "the size limit starts new parts";
        // Looks for 3 * 4 * 150 = 1800 lines of this kind. A lost line counts 0 here and a
        // repeated one 2.
        for (int p = 0; p < Processes; ++p)
            for (int t = 0; t < Threads; ++t)
                for (int n = 0; n < Lines; ++n) {
                    char id[8];
                    std::snprintf(id, sizeof id, "%04X", 0x100 * (p + 1) + t + 1);
                    const std::string key = std::string(id) + " " + text(p, t, n);
                    EXPECT_EQ(seen[key], 1) << key;
                    // Taking out each expected line leaves only those that nobody logged, such as
                    // damaged ones.
                    seen.erase(key);
                }
        // The message is built only when the check fails, so begin() is not dereferenced on an
        // empty map.
        EXPECT_TRUE(seen.empty()) << seen.size() << " lines that were not logged, first " << seen.begin()->first;
    }
}

} // namespace
} // namespace corvane
