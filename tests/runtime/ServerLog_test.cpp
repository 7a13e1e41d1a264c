#include "runtime/ServerLog.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

// Restores the live settings, the folders and the node suffix after a test.
class ServerLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memcpy(&Saved, &MailSettings(), sizeof(Saved));
        SavedConfig = GetConfigPath();
        SavedSuffix = GetNodeSuffix();
    }
    void TearDown() override {
        std::memcpy(&MailSettings(), &Saved, sizeof(Saved));
        SetConfigPath(SavedConfig);
        SetNodeSuffix(SavedSuffix);
    }
    TmailStructure Saved;
    std::string SavedConfig, SavedSuffix;
};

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
        reinterpret_cast<uint8_t*>(&MailSettings())[f.Field] = 2;
        EXPECT_TRUE(GetLogFolder(f.Kind, folder, 2, true, false)) << LogTypeInfo(f.Kind).Name;
        EXPECT_EQ(LogTypeInfo(f.Kind).Offset, f.Field) << LogTypeInfo(f.Kind).Name;
    }
}

TEST_F(ServerLogTest, AlwaysAndNeverKindsIgnoreTheSettings) {
    std::string folder;
    for (uint8_t fill : {uint8_t(0), uint8_t(4)}) {
        std::memset(&MailSettings(), fill, sizeof(TmailStructure));
        for (TLogType kind : {ltError, ltSpamReport, ltCalDAV, ltNone, ltLDAP, ltActiveSync, ltTunnel, ltPHPFPM})
            EXPECT_TRUE(GetLogFolder(kind, folder, 1, true, false)) << LogTypeInfo(kind).Name;
        for (TLogType kind : {ltIMArchive, ltIMPresence})
            EXPECT_FALSE(GetLogFolder(kind, folder, 1, true, false)) << LogTypeInfo(kind).Name;
    }
}

TEST_F(ServerLogTest, FolderIsRootPrefixAndNodeSuffixWhereTheKindAllowsIt) {
    MailSettings().LogPath = "\\srv\\logs\\";
    MailSettings().SMTPLogMode = 0;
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
        std::string folder = "junk";
        EXPECT_EQ(GetLogFolder(c.Kind, folder, 1, c.CheckEnabled, c.PrefixOnly), c.On) << LogTypeInfo(c.Kind).Name;
        EXPECT_EQ(folder, c.Folder) << LogTypeInfo(c.Kind).Name;
    }
    SetNodeSuffix("");
    std::string folder;
    GetLogFolder(ltError, folder, 1, true, false);
    EXPECT_EQ(folder, "\\srv\\logs\\e");
}

TEST_F(ServerLogTest, RelativeLogsRootLiesBelowTheConfigurationFolder) {
    SetConfigPath("\\etc\\corvane\\");
    MailSettings().LogPath = "logs\\";
    std::string folder;
    GetLogFolder(ltError, folder, 1, true, false);
    EXPECT_EQ(folder, "\\etc\\corvane\\logs\\e");
}

TEST_F(ServerLogTest, ModeFourAsksForTheWholeText) {
    bool whole = true;
    std::string folder;
    MailSettings().SMTPLogMode = 1;
    EXPECT_TRUE(GetLogFolder(ltSMTP, folder, 1, true, false, &whole));
    EXPECT_FALSE(whole);
    MailSettings().SMTPLogMode = 4;
    EXPECT_TRUE(GetLogFolder(ltSMTP, folder, 4, true, false, &whole));
    EXPECT_TRUE(whole);
    EXPECT_TRUE(GetLogFolder(ltError, folder, 1, true, false, &whole));
    EXPECT_FALSE(whole);
}

TEST(LogTypeInfo, NamesFollowTheKindOrder) {
    EXPECT_STREQ(LogTypeInfo(ltSMTP).Name, "ltSMTP");
    EXPECT_STREQ(LogTypeInfo(ltError).Name, "ltError");
    EXPECT_STREQ(LogTypeInfo(ltSOCKS).Name, "ltSOCKS");
    EXPECT_EQ(int(ltSOCKS), LogTypeCount - 1);
}

} // namespace
} // namespace corvane
