#include "runtime/StructureUnit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/HexDump.h"

using namespace corvane;

namespace {

// Restores the live record after a test changed it.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { std::memcpy(&Saved, &MailSettings(), sizeof(Saved)); }
    void TearDown() override {
        std::memcpy(&MailSettings(), &Saved, sizeof(Saved));
        SetDomainTable(nullptr);
    }
    TmailStructure Saved;
};

const uint8_t* Bytes(const TmailStructure& S) { return reinterpret_cast<const uint8_t*>(&S); }

std::string ShortAt(const TmailStructure& S, size_t Offset) {
    return std::string(reinterpret_cast<const char*>(Bytes(S)) + Offset + 1, Bytes(S)[Offset]);
}

uint32_t LittleEndianAt(const TmailStructure& S, size_t Offset, int Width) {
    uint32_t v = 0;
    for (int i = Width - 1; i >= 0; --i) v = (v << 8) | Bytes(S)[Offset + i];
    return v;
}

// The scramble of Length zero bytes with Start: the table entries it uses.
std::vector<uint8_t> ScrambledZeros(int32_t Length, int32_t Start) {
    std::vector<uint8_t> b(Length > 0 ? Length : 1, 0);
    ScrambleConfigRecord(b.data(), Length, Start);
    return b;
}

} // namespace

TEST(TmailStructure, DefaultsSitAtTheirFileOffsets) {
    TmailStructure S;
    std::memset(&S, 0xEE, sizeof(S));
    SetDefaultSettings(S);
    struct {
        size_t Offset;
        const char* Text;
    } texts[] = {{0, "localhost"},
                 {256, "temp\\"},
                 {512, "mail\\"},
                 {768, "logs\\"},
                 {1477, "MAILER-DAEMON"},
                 {1509, "Mail Delivery Subsystem"},
                 {1176, ""},
                 {25813, ""},
                 {54994, ""}};
    for (const auto& t : texts) EXPECT_EQ(ShortAt(S, t.Offset), t.Text) << t.Offset;
    struct {
        size_t Offset;
        int Width;
        uint32_t Value;
    } numbers[] = {{2869, 1, 3},  {3126, 1, 2},    {3635, 1, 2},       {7010, 2, 45}, {22121, 1, '\\'},
                   {22205, 1, 1}, {28067, 1, 2},   {54990, 4, 512000}, {7020, 4, 0},  {45604, 4, 0},
                   {36268, 4, 0}, {22122, 1, 0},   {153, 1, 0},        {55250, 1, 0}, {45880, 1, 0}};
    for (const auto& n : numbers) EXPECT_EQ(LittleEndianAt(S, n.Offset, n.Width), n.Value) << n.Offset;
    // Nothing of the 0xEE fill survives.
    for (size_t i = 0; i < sizeof(S); ++i)
        if (Bytes(S)[i] == 0xEE) FAIL() << "byte " << i << " was left unset";
}

TEST(TmailStructure, TheLiveRecordStartsWithTheDefaults) {
    TmailStructure d;
    SetDefaultSettings(d);
    EXPECT_EQ(std::memcmp(&d, &MailSettings(), sizeof(d)), 0);
}

TEST(ScrambleConfigRecord, ScramblingTwiceRestoresTheRecord) {
    std::vector<uint8_t> orig(20);
    for (size_t i = 0; i < orig.size(); ++i) orig[i] = static_cast<uint8_t>(i * 37 + 5);
    for (int32_t start : {3, 0, -1, -40, 1000, INT32_MAX, INT32_MIN}) {
        std::vector<uint8_t> b = orig;
        ScrambleConfigRecord(b.data(), 20, start);
        EXPECT_NE(b, orig) << start;
        ScrambleConfigRecord(b.data(), 20, start);
        EXPECT_EQ(b, orig) << start;
    }
}

TEST(ScrambleConfigRecord, ByteIUsesEntryIPlusStartModulo16) {
    const std::vector<uint8_t> table = ScrambledZeros(16, 0);
    // The 16 entries repeat every 16 bytes.
    EXPECT_EQ(ScrambledZeros(48, 0), [&] {
        std::vector<uint8_t> t;
        for (int i = 0; i < 3; ++i) t.insert(t.end(), table.begin(), table.end());
        return t;
    }());
    for (int32_t start : {-1, -16, -17, 3, 15, 16, 31, INT32_MAX, INT32_MIN}) {
        const std::vector<uint8_t> b = ScrambledZeros(20, start);
        for (int64_t i = 0; i < 20; ++i) {
            int64_t k = (i + start) % 16;
            if (k < 0) k += 16;
            EXPECT_EQ(b[i], table[k]) << "start " << start << " byte " << i;
        }
    }
    EXPECT_EQ(ScrambledZeros(1, -1)[0], table[15]);
}

// Any length and any alignment of the record in memory: each byte as the
// table says, and not one byte either side of the record touched.
TEST(ScrambleConfigRecord, EveryLengthAndAlignmentMatchesTheTable) {
    const std::vector<uint8_t> table = ScrambledZeros(16, 0);
    uint32_t seed = 12345;
    std::vector<uint8_t> random(640 + 32);
    for (uint8_t& b : random) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    for (int32_t start : {0, 5, -3, 16, INT32_MAX, INT32_MIN})
        for (int32_t offset = 0; offset < 16; ++offset)
            for (int32_t length = 0; length <= 600; ++length) {
                std::vector<uint8_t> want = random;
                for (int64_t i = 0; i < length; ++i) {
                    int64_t k = (i + start) % 16;
                    if (k < 0) k += 16;
                    want[static_cast<size_t>(offset + i)] ^= table[static_cast<size_t>(k)];
                }
                std::vector<uint8_t> got = random;
                ScrambleConfigRecord(got.data() + offset, length, start);
                ASSERT_EQ(got, want) << "start " << start << " offset " << offset << " length " << length;
            }
}

// The stored settings.cfg of a known record, scrambled: the fixture pins the
// table's bytes, so that files written by earlier builds still read.
TEST(ScrambleConfigRecord, SettingsFileMatchesTheGoldenFixture) {
    auto record = std::make_unique<TmailStructure>();
    SetDefaultSettings(*record);
    record->ServerName = "mail.example.com";
    record->MeetingURL = "https://meet.example.com:8443/room/1";
    std::string bytes(reinterpret_cast<const char*>(record.get()), sizeof(TmailStructure));
    ScrambleConfigRecord(bytes.data(), int32_t(bytes.size()), 0);
    std::ifstream in(std::string(CORVANE_TEST_DATA) + "/settings.cfg.hex", std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    ASSERT_FALSE(golden.str().empty());
    EXPECT_EQ(corvane::testing::MakeHexDump(bytes), golden.str());
    std::string stored = corvane::testing::ParseHexDump(golden.str());
    ASSERT_EQ(stored.size(), sizeof(TmailStructure));
    ScrambleConfigRecord(stored.data(), int32_t(stored.size()), 0);
    EXPECT_EQ(std::memcmp(stored.data(), record.get(), sizeof(TmailStructure)), 0);
}

TEST_F(SettingsTest, MeetingURLHostIsTheHostAndPortOfTheURL) {
    struct {
        const char* URL;
        const char* Host;
    } cases[] = {
        {"https://meet.example.com:8443/room/1", "meet.example.com:8443"},
        {"http://meet.example.com", "meet.example.com"},
        {"meet.example.com/x", "meet.example.com"},
        {"", ""},
    };
    for (const auto& c : cases) {
        MailSettings().MeetingURL = c.URL;
        EXPECT_EQ(GetMeetingURLHost(), c.Host) << c.URL;
    }
}

TEST(ScrambleConfigRecord, ANonPositiveLengthTouchesNothing) {
    for (int32_t len : {0, -1, INT32_MIN}) EXPECT_EQ(ScrambledZeros(len, 0), std::vector<uint8_t>{0}) << len;
}

TEST_F(SettingsTest, PrimaryHostNameIsTheFirstTrimmedEntry) {
    struct {
        const char* List;
        const char* Suffix;
        const char* Setting;
        const char* Primary;
    } cases[] = {
        {"mail.example.com;mx.example.com", "", "mail.example.com;mx.example.com", "mail.example.com"},
        {"", "", "", "localhost"},
        {"  a.example.org  ;b", "", "  a.example.org  ;b", "a.example.org"},
        {";b.example.org", "", ";b.example.org", "localhost"},
        {"   ", "", "   ", "localhost"},
        {"mail", ".example.net", "mail.example.net", "mail.example.net"},
        {"", "suffix.only", "suffix.only", "suffix.only"},
    };
    for (const auto& c : cases) {
        MailSettings().HostName = c.List;
        std::memset(MailSettings().HostNameSuffix, 0, sizeof(MailSettings().HostNameSuffix));
        std::strcpy(MailSettings().HostNameSuffix, c.Suffix);
        EXPECT_EQ(GetHostNameSetting(), c.Setting);
        std::string name = "stale";
        GetPrimaryHostName(name);
        EXPECT_EQ(name, c.Primary) << c.List << "|" << c.Suffix;
    }
}

TEST_F(SettingsTest, HostNameSuffixFillingItsWholeFieldIsReadWithoutRunningOn) {
    MailSettings().HostName = "h";
    std::memset(MailSettings().HostNameSuffix, 'x', sizeof(MailSettings().HostNameSuffix));
    EXPECT_EQ(GetHostNameSetting(), "h" + std::string(sizeof(MailSettings().HostNameSuffix), 'x'));
}

TEST_F(SettingsTest, DomainNamesComeFromTheTableWithinTheDomainCount) {
    TDomainTableEntry table[2] = {};
    table[0].Name = "primary.example";
    table[1].Name = "second.example";
    std::string name = "stale";
    MailSettings().DomainCount = 2;
    GetDomainName(0, name);
    EXPECT_EQ(name, "") << "no table set";
    SetDomainTable(table);
    struct {
        int32_t Index;
        const char* Name;
    } cases[] = {{0, "primary.example"}, {1, "second.example"}, {2, ""}, {-1, ""}, {INT32_MIN, ""}};
    for (const auto& c : cases) {
        name = "stale";
        GetDomainName(c.Index, name);
        EXPECT_EQ(name, c.Name) << c.Index;
    }
    MailSettings().DomainCount = 1;
    GetDomainName(1, name);
    EXPECT_EQ(name, "");
}

TEST(GetUserID, BuildsTheNumberHighByteFirst) {
    struct {
        uint8_t U_ID_1, U_ID_2, U_ID_3, U_ID_4;
    } account{0x12, 0x34, 0x56, 0xF8};
    EXPECT_EQ(GetUserID(account), 0x123456F8u);
}

TEST(ConfigFolders, KeepWhatTheHostSet) {
    const std::string oldConfig = GetConfigPath(), oldInstall = GetInstallPath();
    SetConfigPath("C:\\Corvane\\config\\");
    SetInstallPath("C:\\Corvane\\");
    EXPECT_EQ(GetConfigPath(), "C:\\Corvane\\config\\");
    EXPECT_EQ(GetInstallPath(), "C:\\Corvane\\");
    SetConfigPath(oldConfig);
    SetInstallPath(oldInstall);
}
