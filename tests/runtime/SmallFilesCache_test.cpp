#include "runtime/SmallFilesCache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "ConfigFolderTest.h"
#include "OneShotService.h"
#include "lib/Base64.h"
#include "lib/FileUnit.h"
#include "lib/SystemDates.h"
#include "lib/SystemFiles.h"
#include "lib/StringUnit.h"
#include "support/RunFolderTest.h"
#include "support/TestZone.h"

using namespace corvane;
using corvane::testing::TConfigFolderTest;
using corvane::testing::TLocalZone;
using corvane::testing::TOneShotService;

namespace {

class SmallFilesCacheTest : public TConfigFolderTest {
protected:
    // Written behind the cache's back.
    void WriteDisk(const std::string& Name, const std::string& Data) {
        ASSERT_TRUE(SaveStringToFile(Data, Name, false, false, false, false));
    }
    std::string ReadDisk(const std::string& Name) {
        std::string data;
        LoadFileToString(Name, false, false, false, nullptr, data);
        return data;
    }
    std::string Read(const std::string& Name, bool Believe = false, bool* Ok = nullptr) {
        std::string data;
        const bool ok = Cache.GetFile(Name, data, Believe, nullptr);
        if (Ok) *Ok = ok;
        return data;
    }
    TSmallFilesCache Cache{500000, 400, true};
};

} // namespace

TEST_F(SmallFilesCacheTest, ReadsAreServedFromMemoryOnceCached) {
    const std::string f = Config() + "Roster.DAT";
    WriteDisk(f, "first");
    EXPECT_EQ(Read(f), "first");
    WriteDisk(f, "second");
    EXPECT_EQ(Read(f), "first");
    EXPECT_EQ(Read(Config() + "roster.dat"), "first");  // keys ignore case
    EXPECT_EQ(Cache.GetSize(), 5);
    Cache.Invalidate(f);
    EXPECT_EQ(Read(f), "second");
}

TEST_F(SmallFilesCacheTest, AFileAboveTheLimitIsNeverCached) {
    const std::string f = Config() + "big.dat";
    const std::string big(401, 'b');
    EXPECT_TRUE(Cache.AddFile(f, big, false));
    EXPECT_EQ(ReadDisk(f), big);
    EXPECT_EQ(Cache.GetSize(), 0);
    WriteDisk(f, std::string(401, 'c'));
    EXPECT_EQ(Read(f), std::string(401, 'c'));
    WriteDisk(f, std::string(401, 'd'));
    EXPECT_EQ(Read(f), std::string(401, 'd'));
    // A cached file that grows beyond the limit leaves the cache.
    const std::string g = Config() + "g.dat";
    EXPECT_TRUE(Cache.AddFile(g, "small", false));
    EXPECT_TRUE(Cache.AddFile(g, big, false));
    EXPECT_EQ(Cache.GetSize(), 0);
    EXPECT_EQ(ReadDisk(g), big);
}

TEST_F(SmallFilesCacheTest, UnchangedContentIsNotWrittenAgain) {
    const std::string f = Config() + "list.dat";
    EXPECT_TRUE(Cache.AddFile(f, "abc", false));
    EXPECT_EQ(ReadDisk(f), "abc");
    WriteDisk(f, "changed elsewhere");
    EXPECT_TRUE(Cache.AddFile(f, "abc", false));
    EXPECT_EQ(ReadDisk(f), "changed elsewhere");
    EXPECT_TRUE(Cache.AddFile(f, "abd", false));
    EXPECT_EQ(ReadDisk(f), "abd");
    EXPECT_EQ(Cache.GetSize(), 3);
}

TEST_F(SmallFilesCacheTest, TheCapacityBoundsWhatIsCached) {
    TSmallFilesCache small(10, 400, true);
    const std::string a = Config() + "a.dat", b = Config() + "b.dat";
    EXPECT_TRUE(small.AddFile(a, "123456", false));
    EXPECT_TRUE(small.AddFile(b, "abcdef", false));  // does not fit: written, not cached
    EXPECT_EQ(small.GetSize(), 6);
    EXPECT_EQ(ReadDisk(b), "abcdef");
    EXPECT_TRUE(small.AddFile(a, "123", false));
    EXPECT_EQ(small.GetSize(), 3);
    EXPECT_TRUE(small.AddFile(a, "12345678901", false));  // grows beyond: dropped
    EXPECT_EQ(small.GetSize(), 0);
}

TEST_F(SmallFilesCacheTest, AMissingFileIsMarkedAndTheMarkTrustedOnlyWhenAsked) {
    const std::string f = Config() + "missing.dat";
    bool ok = true, err = false;
    std::string data = "stale";
    EXPECT_FALSE(Cache.GetFile(f, data, false, &err));
    EXPECT_TRUE(err);
    EXPECT_EQ(data, "");
    WriteDisk(f, "now here");
    EXPECT_EQ(Read(f, /*Believe=*/true, &ok), "");  // the mark answers
    EXPECT_FALSE(ok);
    EXPECT_EQ(Read(f, /*Believe=*/false, &ok), "now here");  // the disk answers
    EXPECT_TRUE(ok);
    EXPECT_EQ(Cache.GetFileTime(Config() + "never.dat"), -1);
}

TEST_F(SmallFilesCacheTest, WritingThroughTheCacheReplacesTheMissingMark) {
    const std::string f = Config() + "later.dat";
    EXPECT_EQ(Read(f), "");
    EXPECT_TRUE(Cache.AddFile(f, "made", false));
    bool ok = false;
    EXPECT_EQ(Read(f, /*Believe=*/true, &ok), "made");
    EXPECT_TRUE(ok);
}

TEST_F(SmallFilesCacheTest, SetFileTimeCreatesAMissingFileWithThatTime) {
    const std::string f = Config() + "marker.dat";
    const int32_t t = DateTimeToFileDate(EncodeDate(2024, 3, 5) + EncodeTime(6, 30, 0, 0));
    EXPECT_TRUE(Cache.SetFileTime(f, t));
    EXPECT_TRUE(FileExistsByName(f, false));
    EXPECT_EQ(FileSizeByName(f, false), 0);
    EXPECT_EQ(FileAgeByName(f, false), t);
    EXPECT_EQ(Cache.GetFileTime(f), t);
    const int32_t later = DateTimeToFileDate(EncodeDate(2024, 3, 6) + EncodeTime(6, 30, 0, 0));
    EXPECT_TRUE(Cache.SetFileTime(f, later));
    EXPECT_EQ(FileAgeByName(f, false), later);
}

TEST_F(SmallFilesCacheTest, InvalidateDirectoryIsAPlainPrefixTest) {
    const std::string x = Config() + "a\\x.dat", y = Config() + "ab\\y.dat", z = Config() + "b\\z.dat";
    for (const std::string& f : {x, y, z}) {
        WriteDisk(f, "old");
        EXPECT_EQ(Read(f), "old");
        WriteDisk(f, "new");
    }
    Cache.InvalidateDirectory(Config() + "A");
    EXPECT_EQ(Read(x), "new");
    EXPECT_EQ(Read(y), "new");  // a sibling folder whose name begins alike
    EXPECT_EQ(Read(z), "old");
}

TEST_F(SmallFilesCacheTest, AFailedWriteKeepsTheNewContentForThisProcess) {
    Folder().AddFile("blocker", "x");
    const std::string f = Config() + "blocker\\f.dat";
    EXPECT_FALSE(Cache.AddFile(f, "content", false));
    EXPECT_EQ(Read(f), "content");
    EXPECT_NE(ReadLogs("e").find("Can not save data to " + LowerCaseA(f)), std::string::npos) << ReadLogs("e");
    // Once the disk takes writes again, the same content is written, not
    // taken for what the disk already holds.
    EXPECT_TRUE(DeleteFileByName(Config() + "blocker", false));
    EXPECT_TRUE(Cache.AddFile(f, "content", false));
    EXPECT_EQ(ReadDisk(f), "content");
}

TEST_F(SmallFilesCacheTest, UsageIsReportedAtMostOnceAMinute) {
    MailSettings().MaintenanceLogMode = 1;
    // Local time moves on by twelve hours when the process's zone changes.
    TLocalZone zone("UTC0");
    TSmallFilesCache cache(500000, 400, true);
    const std::string f = Config() + "r.dat";
    EXPECT_TRUE(cache.AddFile(f, "12345", false));
    zone.Set("<+12>-12");
    std::string data;
    // The clock is looked at on every 101st access: the add was the first.
    for (int i = 0; i < 99; ++i) cache.GetFile(f, data, false, nullptr);
    EXPECT_EQ(ReadLogs("maintenance"), "");
    cache.GetFile(f, data, false, nullptr);
    const std::string report = "Small Files Cache Report: (Size=5, count=1) ";
    EXPECT_NE(ReadLogs("maintenance").find(report), std::string::npos) << ReadLogs("maintenance");
    for (int i = 0; i < 101; ++i) cache.GetFile(f, data, false, nullptr);  // no minute has passed since
    const std::string logs = ReadLogs("maintenance");
    EXPECT_EQ(logs.find(report), logs.rfind(report));
}

TEST_F(SmallFilesCacheTest, PipeProcDropsTheFileOnTheInvalidateCommand) {
    const std::string f = Config() + "p.dat";
    WriteDisk(f, "old");
    EXPECT_EQ(Read(f), "old");
    WriteDisk(f, "new");
    struct {
        std::string Command;
        const char* Result;
        const char* Content;
    } cases[] = {
        {"restart", "-1", "old"},
        {"", "", "old"},
        {"INVALIDATE", "1", "new"},
    };
    for (const auto& c : cases) {
        std::string result = "stale";
        Cache.PipeProc(Base64Encode(c.Command) + ";" + Base64Encode(f), result);
        EXPECT_EQ(result, c.Result) << c.Command;
        EXPECT_EQ(Read(f), c.Content) << c.Command;
    }
}

TEST_F(SmallFilesCacheTest, ImportantFoldersAreTheConfigurationInstallationAndMailFolders) {
    MailSettings().MailRoot = Config() + "mail\\";
    SetInstallPath(Config() + "install\\");
    SetConfigPath(Config() + "config\\");
    struct {
        std::string Name;
        bool Expected;
    } cases[] = {
        {Config() + "config\\relay.dat", true},
        {Config() + "install\\xml\\x.xml", true},
        {Config() + "MAIL\\a\\b.imap", true},
        {Config() + "configuration\\x", false},
        {Config() + "other\\x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Cache.IsInImportantFolder(c.Name), c.Expected) << c.Name;
    MailSettings().MailRoot = "";
    EXPECT_TRUE(Cache.IsInImportantFolder(Config() + "other\\x"));  // an empty folder holds every file
}

class RemoteInvalidateTest : public corvane::testing::TRunFolderTest {
protected:
    void SetUp() override {
        TRunFolderTest::SetUp();
        std::memcpy(Saved, MailSettings().RemoteChangeNotices, sizeof(Saved));
        OldKind = RunningServiceKind();
    }
    void TearDown() override {
        std::memcpy(MailSettings().RemoteChangeNotices, Saved, sizeof(Saved));
        SetRunningServiceKind(OldKind);
        TRunFolderTest::TearDown();
    }
    uint8_t Saved[8];
    TServiceType OldKind;
    TSmallFilesCache Cache{500000, 400, true};
};

TEST_F(RemoteInvalidateTest, WithRemoteInvalidationOffNobodyIsAsked) {
    std::memset(MailSettings().RemoteChangeNotices, 0, 8);
    EXPECT_TRUE(Cache.RemoteInvalidate(stSMTP, "c:\\x"));  // no service runs, yet True
    EXPECT_TRUE(Cache.RemoteInvalidate("c:\\x"));
}

TEST_F(RemoteInvalidateTest, EachServiceOfTheSetIsAskedEvenAfterAFailure) {
    MailSettings().RemoteChangeNotices[7] = 1;
    {
        TOneShotService smtp(stSMTP, "1");
        EXPECT_TRUE(Cache.RemoteInvalidate(stSMTP, "c:\\cfg\\x.dat"));
        smtp.Join();
        ASSERT_EQ(smtp.Frames.size(), 1u);
        EXPECT_EQ(smtp.Frames[0].Code, cmdInvalidate);
        EXPECT_EQ(smtp.Fields(0)[0], "invalidate");
        EXPECT_EQ(smtp.Fields(0)[1], "c:\\cfg\\x.dat");
    }
    {
        TOneShotService pop3(stPOP3, "1");
        TOneShotService im(stIM, "0");
        // SMTP does not run; POP3 and IM are still asked.
        EXPECT_FALSE(Cache.RemoteInvalidate((1u << stSMTP) | (1u << stPOP3) | (1u << stIM), "c:\\y"));
        pop3.Join();
        im.Join();
        EXPECT_EQ(pop3.Frames.size(), 1u);
        EXPECT_EQ(im.Frames.size(), 1u);
    }
    SetRunningServiceKind(stSMTP);
    EXPECT_TRUE(Cache.RemoteInvalidate(stSMTP, "c:\\y"));  // its own service is not asked
}
