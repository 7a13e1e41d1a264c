// Per-account traffic statistics: records per day across day and year
// boundaries under an injected clock, read back by Python's struct module;
// damaged files and a clock that went back; which accounts are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "mail/DeliveryPipeline.h"
#include "mail/SMTPConnection.h"
#include "mail/UserStatistics.h"
#include "platform/DateTime.h"
#include "platform/FileOpenHook.h"
#include "platform/Files.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::atomic<double> Today{0};
TDateTime StatisticsTestClock() { return Today.load(); }

// The records of a statistics file as the Python peer reads them.
std::vector<std::string> PythonRecords(const std::string& OsPath) {
    testing::TChildProcess py;
    if (!py.Start("/usr/bin/python3", {std::string(CORVANE_TEST_DATA) + "/userstat_peer.py", OsPath}))
        return {"python3 did not start"};
    std::vector<std::string> lines;
    for (std::string line = py.ReadLine(); !line.empty(); line = py.ReadLine()) lines.push_back(line);
    if (py.Wait() != 0) lines.push_back("python3 failed");
    return lines;
}

TUserStatisticsDelta Delta(int32_t Received, int32_t Sent, int32_t Forwarded, int32_t BytesIn, int32_t BytesOut,
                           int32_t BytesForwarded) {
    TUserStatisticsDelta d;
    d.Date = 12345;  // ignored
    const int32_t v[6] = {Received, Sent, Forwarded, BytesIn, BytesOut, BytesForwarded};
    for (int i = 0; i < 6; ++i) d.Counters[i] = v[i];
    return d;
}

class UserStatisticsTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        Ann = testing::MakeUser("ann");
        Ann.TrueDomainIndex = 1;
        Ann.MailBoxPath = "example.com\\ann\\";
        SetUserStatisticsClockForTesting(StatisticsTestClock);
    }
    void TearDown() override {
        SetUserStatisticsClockForTesting(nullptr);
        SetFlushHookForTesting(nullptr);
        SetOpenHookForTesting(nullptr);
        SetOutgoingQueuePath("");
        MailDeliveryTest::TearDown();
    }
    void At(uint16_t Y, uint16_t M, uint16_t D, double Hour = 12) { Today = EncodeDate(Y, M, D) + Hour / 24; }
    void Add(const TUserStatisticsDelta& D) { AddUserStatistics("ann@example.com", Ann, D); }
    std::vector<std::string> Records(const std::string& Name = "userstat.dat") {
        return PythonRecords(P("mail/example.com/ann/" + Name));
    }
    TUserSetting Ann;
};

TEST_F(UserStatisticsTest, OneRecordPerDayWithTrafficAndANewFilePerYear) {
    At(2024, 12, 30, 0.01);
    Add(Delta(1, 0, 0, 100, 0, 0));
    At(2024, 12, 30, 23.99);
    Add(Delta(1, 2, 0, 50, 400, 0));  // same day: summed
    At(2024, 12, 31);
    Add(Delta(0, 0, 3, 0, 0, 900));  // next day: appended
    EXPECT_EQ(Records(), (std::vector<std::string>{"2024-12-30 2 2 0 150 400 0", "2024-12-31 0 0 3 0 0 900"}));
    EXPECT_EQ(fs::file_size(P("mail/example.com/ann/userstat.dat")), 64u);

    // The first record of a new year: last year's file moves to ~stat.
    At(2025, 1, 2);
    Add(Delta(1, 0, 0, 7, 0, 0));
    EXPECT_EQ(Records("~stat/2024.dat"),
              (std::vector<std::string>{"2024-12-30 2 2 0 150 400 0", "2024-12-31 0 0 3 0 0 900"}));
    EXPECT_EQ(Records(), (std::vector<std::string>{"2025-01-02 1 0 0 7 0 0"}));
    // Days without traffic have no record.
    At(2025, 1, 9);
    Add(Delta(0, 1, 0, 0, 10, 0));
    EXPECT_EQ(Records(), (std::vector<std::string>{"2025-01-02 1 0 0 7 0 0", "2025-01-09 0 1 0 0 10 0"}));
}

TEST_F(UserStatisticsTest, ALastRecordInTheFutureCountsAsAnotherDay) {
    At(2024, 6, 20);
    Add(Delta(1, 0, 0, 1, 0, 0));
    At(2024, 6, 10);  // the clock went back
    Add(Delta(1, 0, 0, 2, 0, 0));
    Add(Delta(1, 0, 0, 3, 0, 0));
    EXPECT_EQ(Records(), (std::vector<std::string>{"2024-06-20 1 0 0 1 0 0", "2024-06-10 2 0 0 5 0 0"}));
}

TEST_F(UserStatisticsTest, AClockGoingBackAndForthAcrossANewYearLosesNoYearFile) {
    At(2024, 12, 31);
    Add(Delta(1, 0, 0, 1, 0, 0));
    At(2025, 1, 1);
    Add(Delta(1, 0, 0, 2, 0, 0));
    At(2024, 12, 31);  // back: the 2025 record goes to ~stat/2025.dat
    Add(Delta(1, 0, 0, 4, 0, 0));
    At(2025, 1, 1);  // forth: the second 2024 file meets the first
    Add(Delta(1, 0, 0, 8, 0, 0));
    EXPECT_EQ(Records("~stat/2024.dat"),
              (std::vector<std::string>{"2024-12-31 1 0 0 1 0 0", "2024-12-31 1 0 0 4 0 0"}));
    EXPECT_EQ(Records("~stat/2025.dat"), (std::vector<std::string>{"2025-01-01 1 0 0 2 0 0"}));
    EXPECT_EQ(Records(), (std::vector<std::string>{"2025-01-01 1 0 0 8 0 0"}));
}

TEST_F(UserStatisticsTest, ACutOffRecordIsDroppedBeforeTheUpdate) {
    At(2024, 3, 1);
    Add(Delta(1, 0, 0, 10, 0, 0));
    {
        std::ofstream(P("mail/example.com/ann/userstat.dat"), std::ios::binary | std::ios::app) << "torn!";
    }
    // Same day: the whole record is updated in place.
    Add(Delta(1, 0, 0, 10, 0, 0));
    EXPECT_EQ(Records(), (std::vector<std::string>{"2024-03-01 2 0 0 20 0 0"}));
    std::ofstream(P("mail/example.com/ann/userstat.dat"), std::ios::binary | std::ios::app) << "torn again";
    At(2024, 3, 2);
    Add(Delta(1, 0, 0, 1, 0, 0));
    EXPECT_EQ(Records(), (std::vector<std::string>{"2024-03-01 2 0 0 20 0 0", "2024-03-02 1 0 0 1 0 0"}));
    // A file with no whole record starts over.
    Put("mail/example.com/ann/userstat.dat", "short");
    Add(Delta(0, 1, 0, 0, 1, 0));
    EXPECT_EQ(Records(), (std::vector<std::string>{"2024-03-02 0 1 0 0 1 0"}));
}

TEST_F(UserStatisticsTest, CountersWrapAroundAt32Bits) {
    At(2024, 3, 1);
    Add(Delta(0, 0, 0, INT32_MAX, 0, 0));
    Add(Delta(0, 0, 0, 2, -1, 0));
    EXPECT_EQ(Records(), (std::vector<std::string>{"2024-03-01 0 0 0 -2147483647 -1 0"}));
}

TEST_F(UserStatisticsTest, OnlyUsersOrAddressedAccountsAreCounted) {
    At(2024, 3, 1);
    TUserSetting list = testing::MakeRecord(aaMailingList, "list");
    list.TrueDomainIndex = 1;
    AddUserStatistics("", list, Delta(1, 0, 0, 1, 0, 0));
    EXPECT_FALSE(Has("mail/example.com/list/userstat.dat"));
    AddUserStatistics("list@example.com", list, Delta(1, 0, 0, 1, 0, 0));
    EXPECT_EQ(PythonRecords(P("mail/example.com/list/userstat.dat")),
              (std::vector<std::string>{"2024-03-01 1 0 0 1 0 0"}));
    // A user's own mailbox path decides, whatever the address.
    AddUserStatistics("", Ann, Delta(0, 1, 0, 0, 1, 0));
    EXPECT_EQ(Records(), (std::vector<std::string>{"2024-03-01 0 1 0 0 1 0"}));
    // An account that names no safe folder writes nothing anywhere.
    TUserSetting bad = testing::MakeRecord(aaMailingList, "..");
    AddUserStatistics("..@example.com", bad, Delta(1, 0, 0, 1, 0, 0));
    EXPECT_FALSE(Has("mail/userstat.dat"));
    EXPECT_FALSE(Has("mail/example.com/userstat.dat"));
}

TEST_F(UserStatisticsTest, ProcessesCountingIntoOneFileLoseNoUpdate) {
    // Every process on the system clock; a day (or year) that turns during
    // the run splits the counts over records and files, so all are summed.
    SetUserStatisticsClockForTesting(nullptr);
    constexpr int PerProcess = 150;
    const std::string folder = I("mail/example.com/ann") + "\\";
    // Single updates, then batches of two updates each (the delivery run's
    // way): a batch's write must hold the file's lock as a single one does.
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batches" : "single updates");
        fs::remove_all(P("mail/example.com/ann"));
        const int perUpdate = batched ? 2 : 1;
        testing::TChildProcess peers[2];
        std::vector<std::string> args{folder, std::to_string(PerProcess)};
        if (batched) args.push_back("batch");
        for (auto& peer : peers) ASSERT_TRUE(peer.Start(CORVANE_STATISTICS_PEER, args));
        TUserStatisticsDelta one;
        one.Counters[0] = 1;
        one.Counters[3] = 10;
        for (int n = 0; n < PerProcess; ++n) {
            if (!batched) {
                Add(one);
                continue;
            }
            TUserStatisticsBatch batch;
            Add(one);
            Add(one);
        }
        for (auto& peer : peers) {
            EXPECT_EQ(peer.ReadLine(), "done");
            EXPECT_EQ(peer.Wait(), 0);
        }
        int64_t received = 0, bytes = 0;
        std::vector<std::string> files{P("mail/example.com/ann/userstat.dat")};
        if (fs::is_directory(P("mail/example.com/ann/~stat")))
            for (const auto& f : fs::directory_iterator(P("mail/example.com/ann/~stat"))) files.push_back(f.path());
        for (const std::string& f : files)
            for (const std::string& record : PythonRecords(f)) {
                std::istringstream fields(record);
                std::string day;
                int64_t counts[6] = {};
                fields >> day;
                for (int64_t& c : counts) fields >> c;
                ASSERT_FALSE(fields.fail()) << record;
                received += counts[0];
                bytes += counts[3];
            }
        EXPECT_EQ(received, 3 * PerProcess * perUpdate);
        EXPECT_EQ(bytes, 30 * PerProcess * perUpdate);
    }
}

namespace {
std::vector<std::string> FolderFlushes;
int RecordFolderFlush(const char* Path, bool Folder) {
    if (Folder) FolderFlushes.push_back(Path);
    return 0;
}
} // namespace

TEST_F(UserStatisticsTest, ANewFileIsFlushedWithItsFolder) {
    FolderFlushes.clear();
    SetFlushHookForTesting(RecordFolderFlush);
    At(2024, 3, 1);
    Add(Delta(1, 0, 0, 1, 0, 0));
    EXPECT_EQ(FolderFlushes, std::vector<std::string>{P("mail/example.com/ann")});
    // An update in place changes no name.
    FolderFlushes.clear();
    Add(Delta(1, 0, 0, 1, 0, 0));
    EXPECT_TRUE(FolderFlushes.empty());
    // A year's move: both folders hold a new name.
    At(2025, 1, 1);
    Add(Delta(1, 0, 0, 1, 0, 0));
    EXPECT_TRUE(std::find(FolderFlushes.begin(), FolderFlushes.end(), P("mail/example.com/ann/~stat")) !=
                FolderFlushes.end());
    ASSERT_FALSE(FolderFlushes.empty());
    EXPECT_EQ(FolderFlushes.back(), P("mail/example.com/ann"));
}


namespace {
// The opens of statistics files (each update opens its file once), by path.
std::mutex OpensLock;
std::vector<std::string> StatisticsOpens;
int RecordStatisticsOpen(const char* Path, bool) {
    const std::string path(Path);
    if (path.size() >= 12 && path.compare(path.size() - 12, 12, "userstat.dat") == 0) {
        std::lock_guard<std::mutex> g(OpensLock);
        StatisticsOpens.push_back(path);
    }
    return 0;
}
size_t OpensOf(const std::string& Path) {
    std::lock_guard<std::mutex> g(OpensLock);
    return static_cast<size_t>(std::count(StatisticsOpens.begin(), StatisticsOpens.end(), Path));
}
} // namespace

TEST_F(UserStatisticsTest, ABatchWritesEachFileOnceWithTheSums) {
    // Folders that exist: each update then opens its file once.
    fs::create_directories(P("mail/example.com/ann"));
    fs::create_directories(P("mail/example.com/list"));
    StatisticsOpens.clear();
    SetOpenHookForTesting(RecordStatisticsOpen);
    At(2024, 3, 1);
    TUserSetting list = testing::MakeRecord(aaMailingList, "list");
    list.TrueDomainIndex = 1;
    {
        TUserStatisticsBatch outer;
        Add(Delta(1, 0, 0, 10, 0, 0));
        Add(Delta(0, 2, 0, 0, 20, 0));
        AddUserStatistics("list@example.com", list, Delta(0, 5, 0, 0, 50, 0));
        {
            TUserStatisticsBatch inner;
            Add(Delta(0, 0, 1, 0, 0, INT32_MAX));
        }
        EXPECT_FALSE(Has("mail/example.com/ann/userstat.dat")) << "a batch opened inside another joins it";
        // Another thread's update is its own: written at once.
        std::thread([this] { Add(Delta(1, 0, 0, 1, 0, 0)); }).join();
        EXPECT_EQ(Records(), (std::vector<std::string>{"2024-03-01 1 0 0 1 0 0"}));
        Add(Delta(0, 0, 0, 0, 0, 2));  // the batch's sum wraps as the stored counter does
    }
    EXPECT_EQ(Records(), (std::vector<std::string>{"2024-03-01 2 2 1 11 20 -2147483647"}));
    EXPECT_EQ(PythonRecords(P("mail/example.com/list/userstat.dat")),
              (std::vector<std::string>{"2024-03-01 0 5 0 0 50 0"}));
    EXPECT_EQ(OpensOf(P("mail/example.com/ann/userstat.dat")), 2u) << "the other thread's update and the batch's";
    EXPECT_EQ(OpensOf(P("mail/example.com/list/userstat.dat")), 1u);
}

namespace {
int RaiseOnAnnsStatistics(const char* Path, bool) {
    if (std::string_view(Path).ends_with("/ann/userstat.dat")) throw std::runtime_error("disk gone");
    return 0;
}
} // namespace

TEST_F(UserStatisticsTest, AnUpdateThatRaisesIsCaughtAndCostsNoOtherFile) {
    fs::create_directories(P("mail/example.com/ann"));
    At(2024, 3, 1);
    TUserSetting list = testing::MakeRecord(aaMailingList, "list");
    list.TrueDomainIndex = 1;
    // A single update: the caller (a delivery) does not see the exception.
    SetOpenHookForTesting(RaiseOnAnnsStatistics);
    EXPECT_NO_THROW(Add(Delta(1, 0, 0, 10, 0, 0)));
    SetOpenHookForTesting(nullptr);
    EXPECT_FALSE(Has("mail/example.com/ann/userstat.dat"));
    // In a batch, the files after the one that raised are still written.
    {
        TUserStatisticsBatch batch;
        Add(Delta(1, 0, 0, 10, 0, 0));  // first in the batch
        AddUserStatistics("list@example.com", list, Delta(0, 5, 0, 0, 50, 0));
        SetOpenHookForTesting(RaiseOnAnnsStatistics);
        EXPECT_NO_THROW(batch.Commit());
        SetOpenHookForTesting(nullptr);
    }
    EXPECT_FALSE(Has("mail/example.com/ann/userstat.dat"));
    EXPECT_EQ(PythonRecords(P("mail/example.com/list/userstat.dat")),
              (std::vector<std::string>{"2024-03-01 0 5 0 0 50 0"}));
}

TEST_F(UserStatisticsTest, AMessageSentAndForwardedByALocalUserIsOneUpdate) {
    SharedSettings().AccountStatistics = 1;
    SharedSettings().GroupRecipientsByDomain = 1;
    SharedSettings().MaxRecipientsPerMessage = 100;
    SetOutgoingQueuePath(I("out") + "\\");
    fs::create_directories(P("mail/example.com/ann"));
    StatisticsOpens.clear();
    SetOpenHookForTesting(RecordStatisticsOpen);
    At(2024, 3, 1);
    Put("m.eml", "Subject: x\r\n\r\nbody\r\n");
    TSMTPConnection c;
    c.FileName = I("m.eml");
    c.State = stDataDone;
    c.Public.From = "<ann@example.com>";
    c.Public.IsLocalUser = 1;
    c.Public.LocalUser = Ann;
    c.Public.LocalUserEmail = "ann@example.com";
    c.Public.Size = 100;
    c.Recipient = "<x@far.net>;<y@far.net>;<z@other.net>;";
    c.Public.Recipients = 3;
    ASSERT_TRUE(FinishAll(c, /*DeleteAfter=*/false, /*ResetAfter=*/false, {}, /*SkipDeliveryAgent=*/true,
                          /*ApplyFileChanges=*/false, /*LogDelivery=*/false));
    // Three recipients sent, two queue files (one per domain) forwarded.
    EXPECT_EQ(Records(), (std::vector<std::string>{"2024-03-01 0 3 2 0 300 200"}));
    EXPECT_EQ(OpensOf(P("mail/example.com/ann/userstat.dat")), 1u);
}

} // namespace
} // namespace corvane
