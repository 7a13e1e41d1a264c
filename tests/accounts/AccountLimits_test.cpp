// Limits, quotas and counters: the daily send counters of limits.dat (a day
// change, 64-bit sums, damaged files, two processes at once), quotas at the
// limit with sizes from the folder-size cache, the close-to-quota warning and
// its stamp, the inbox count limit, the access recorder, file ages and the
// password age.
#include "accounts/AccountLimits.h"
#include "accounts/UserAccess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "AccountsTestSupport.h"
#include "accounts/DirectoryCache.h"
#include "accounts/DomainConfig.h"
#include "lib/FileUnit.h"
#include "lib/LogHooks.h"
#include "lib/SystemDates.h"
#include "runtime/HostLists.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::MakeUser;

// A TDateTime counts days, with the time of day as the fraction, so TestDay + 0.5 is noon and
// TestDay + 1.01 falls on the next day.
constexpr TDateTime TestDay = 46000;  // 2025-12-09

// Hands out a reference, so a test moves the clock by plain assignment. SetUp puts it back to
// noon, because the static outlives a single test.
TDateTime& LimitsFakeNow() {
    static TDateTime t = TestDay + 0.5;
    return t;
}
// The plain function installed as the clock. It reads the value at each call, so a later change of
// LimitsFakeNow takes effect without installing it again.
TDateTime ReadLimitsFakeNow() { return LimitsFakeNow(); }

struct TSentWarning {
    std::string Recipients, Address;
};
std::vector<TSentWarning>& SentWarnings() {
    static std::vector<TSentWarning> w;
    return w;
}
// Needed because DeliveriesAtOnceSendOneWarning can reach the sender from several threads. The
// tests read the list without the lock, which holds only because those threads are joined first.
std::mutex SentWarningsMutex;
void RecordSentWarning(std::string_view Recipients, std::string_view Address) {
    std::lock_guard<std::mutex> lock(SentWarningsMutex);
    SentWarnings().push_back({std::string(Recipients), std::string(Address)});
}

// Builds the raw bytes of a counter file: 8 for the day, then 4 each for messages and kilobytes,
// 16 in all. The damaged-file cases cut and extend this image, so they depend on that field order.
std::string LimitsImage(double Day, uint32_t Messages, uint32_t Kilobytes) {
    TSendLimitsRecord r{Day, Messages, Kilobytes};
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Common ground for the tests here: one account, john, below example.com, a clock that stands
// still, and the limit settings switched off so that each test turns on just what it examines.
class LimitsTest : public testing::AccountsTest {
protected:
    // The base SetUp has to run first, since the domain, the account and the settings changed here
    // build on it. The settings are shared by the whole process, so a value left by an earlier
    // test would otherwise leak in.
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com"});
        Account = MakeUser("john", "pw");
        Account.MailBoxPath = "example.com\\john";
        Account.MailBox = "john";
        Account.TrueDomainIndex = 1;
        TmailStructure& s = MailSettings();
        s.ApplyDomainLimits = 0;
        s.QuotaWarningPercent = 0;
        s.QuotaWarningInterval = 0;
        s.DomainDiskQuota = 0;
        s.UseDomainMailboxLimit = 0;
        s.PasswordExpiry = 0;
        s.PasswordExpiryDays = 0;
        s.POPBeforeSMTP = 0;
        s.POPBeforeSMTPRegister = 0;
        s.PerformanceLogLevel = 0;
        LimitsFakeNow() = TestDay + 0.5;
        SentWarnings().clear();
        SetAccountLimitsClockForTesting(ReadLimitsFakeNow);
    }
    // The sender and the clock are process-wide hooks into functions of this test, so they are
    // taken out before the base tears down its part.
    void TearDown() override {
        SetQuotaWarningSender(nullptr);
        SetAccountLimitsClockForTesting(nullptr);
        AccountsTest::TearDown();
    }
    // Reads the stored bytes directly, without the day check that ReadSendLimits applies. The size
    // expectation also proves that an update leaves exactly one record behind. It does not stop
    // the helper, so the copy is bounded by the shorter length and fields that are not in the file
    // stay 0.
    TSendLimitsRecord File(const std::string& Name) const {
        TSendLimitsRecord r;
        std::memset(&r, 0, sizeof r);
        const std::string data = Get(Name);
        EXPECT_EQ(data.size(), sizeof r) << Name;
        std::memcpy(&r, data.data(), std::min(data.size(), sizeof r));
        return r;
    }
    // Ends in a backslash, so callers append a file name directly.
    std::string Mailbox() const { return InsideDir + "\\mail\\example.com\\john\\"; }
    TUserSetting Account;
};

// ---- Send counters ----

TEST_F(LimitsTest, SendCountersAddUpForTheDayAndStartAgainOnTheNext) {
    // The steps build on each other and must stay in this order. The first adds 3 × 2048 = 6144
    // bytes, which is 6 KB. In the last, 2 × 4294967295 bytes divided by 1024 gives 8388607 whole
    // kilobytes on top of the 1 already there; rounding each message down first would give
    // 8388606.
    const struct {
        TDateTime Now;
        int32_t Count;
        uint32_t Size;
        uint32_t Messages, Kilobytes;
    } steps[] = {
        {TestDay + 0.5, 3, 2048, 3, 6},
        {TestDay + 0.99, 1, 1023, 4, 6},    // under a kilobyte adds none
        {TestDay + 1.01, 1, 1024, 1, 1},    // a new day: the old counters go first
        {TestDay + 1.2, 0, 5000, 1, 1},     // no messages, nothing added
        {TestDay + 1.3, -2, 4096, 1, 1},    // nor for a negative count
        // 2 × 4 GB: summed in 64 bits, not cut to the low 32 bits
        {TestDay + 1.4, 2, 0xFFFFFFFFu, 3, 1 + 8388607},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Now);
        LimitsFakeNow() = s.Now;
        UpdateSendLimits(Account, "example.com", s.Count, s.Size);
        const TSendLimitsRecord r = File("mail/example.com/john/limits.dat");
        // The stored day is the whole day number without the time, which is what lets two updates
        // at different hours of one day add up.
        EXPECT_EQ(r.Day, std::floor(s.Now));
        EXPECT_EQ(r.Messages, s.Messages);
        EXPECT_EQ(r.Kilobytes, s.Kilobytes);
        EXPECT_EQ(ReadSendLimits(Mailbox() + "limits.dat").Messages, s.Messages);
    }
    EXPECT_FALSE(Has("mail/example.com/limits.dat"));  // ApplyDomainLimits is off
    // Read on another day, the counters are zero.
    LimitsFakeNow() = TestDay + 2.1;
    // Nothing was written since the last step, so the file still carries the day before. The
    // reader itself has to discard counters of another day.
    EXPECT_EQ(ReadSendLimits(Mailbox() + "limits.dat").Messages, 0u);
}

TEST_F(LimitsTest, DomainCountersOnlyWithApplyDomainLimitsAndOnlyBelowTheMailRoot) {
    MailSettings().ApplyDomainLimits = 1;
    UpdateSendLimits(Account, "example.com", 2, 1024);
    UpdateSendLimits(Account, "example.com", 1, 1024);
    EXPECT_EQ(File("mail/example.com/limits.dat").Messages, 3u);
    // Two messages of 1 KB and then one more make 3 KB: the size passed is that of a single
    // message and is multiplied by the count.
    EXPECT_EQ(File("mail/example.com/john/limits.dat").Kilobytes, 3u);
    // None of these names may lead to a domain counter: empty, the parent folder, separators of
    // both kinds and a drive. The account is still counted in each round, which takes it from 3
    // messages to 3 + 6 = 9 below.
    for (const char* folder : {"", "..", "..\\elsewhere", "a/b", "c:", "x\\y"}) {
        SCOPED_TRACE(folder);
        UpdateSendLimits(Account, folder, 1, 1024);
    }
    EXPECT_EQ(File("mail/example.com/limits.dat").Messages, 3u);
    EXPECT_EQ(File("mail/example.com/john/limits.dat").Messages, 9u);
    EXPECT_FALSE(Has("limits.dat"));
    EXPECT_FALSE(Has("elsewhere/limits.dat"));
    EXPECT_FALSE(Has("mail/x/y/limits.dat"));
    // Without a mailbox path only the domain counts.
    Account.MailBoxPath = std::string();
    // A message of size 0 still counts as a message, so the domain goes from 3 to 4.
    UpdateSendLimits(Account, "example.com", 1, 0);
    EXPECT_EQ(File("mail/example.com/limits.dat").Messages, 4u);
}

TEST_F(LimitsTest, DamagedCounterFilesReadAsWhatTheyHoldOrAsNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case adds one message of 2048 bytes to the given content. The 12 bytes of the short
    // file hold the day and the 5 messages, giving 6 messages and 0 + 2 KB. In the last case
    // 0xFFFFFFFE + 2 would wrap to 0 in 32 bits and has to stop at the maximum instead.
    const struct {
        std::string Content;
        uint32_t Messages, Kilobytes;  // after one message of 2 KB
    } cases[] = {
        {"", 1, 2},
        {LimitsImage(TestDay, 5, 7).substr(0, 12), 6, 2},  // short: the kilobytes read 0
        {LimitsImage(TestDay, 5, 7) + "tail", 6, 9},         // long: the first 16 bytes
        {LimitsImage(TestDay - 1, 5, 7), 1, 2},              // yesterday's
        {LimitsImage(TestDay + 0.5, 5, 7), 1, 2},            // a day with a time is no day
        {LimitsImage(nan, 5, 7), 1, 2},
        {LimitsImage(TestDay, 0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu, 0xFFFFFFFFu},  // at the top: kept there
        {LimitsImage(TestDay, 1, 0xFFFFFFFEu), 2, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Content));
        // Rewrites the file for each case, so the result of one never feeds the next.
        Put("mail/example.com/john/limits.dat", c.Content);
        UpdateSendLimits(Account, "", 1, 2048);
        const TSendLimitsRecord r = File("mail/example.com/john/limits.dat");
        EXPECT_EQ(r.Day, TestDay);
        EXPECT_EQ(r.Messages, c.Messages);
        EXPECT_EQ(r.Kilobytes, c.Kilobytes);
    }
    // A folder in the file's place: nothing read, nothing written, no raise.
    std::filesystem::remove(P("mail/example.com/john/limits.dat"));
    // A folder of that name makes opening the file fail, whatever rights the test runs with.
    std::filesystem::create_directories(P("mail/example.com/john/limits.dat"));
    UpdateSendLimits(Account, "", 1, 2048);
    EXPECT_EQ(ReadSendLimits(Mailbox() + "limits.dat").Messages, 0u);
}

// Messages counted for one account and its domain from two processes at
// once: none lost between them.
TEST_F(LimitsTest, TwoProcessesCountingOneAccountLoseNoMessage) {
    // The fake clock lives in this process only. The peer counts by real time, and two different
    // days would make each side throw away the other's counters.
    SetAccountLimitsClockForTesting(nullptr);
    // A run that crosses midnight would start the counters again.
    if (Now() - std::floor(Now()) > 0.999) GTEST_SKIP() << "too close to midnight";
    // With one kilobyte per message, both counters must end at 2 × 100 = 200 in each file. A lost
    // update by either process would show as a smaller number.
    constexpr int PerProcess = 100;
    MailSettings().ApplyDomainLimits = 1;
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("policy " + MailSettings().MailRoot.Str() + " 0"));
    ASSERT_EQ(peer.ReadLine(), "ok");
    // The peer's answer is read only after the loop below, so both processes count at the same
    // time. Waiting for "done" first would leave nothing to compete with.
    ASSERT_TRUE(peer.WriteLine("sendlimits example.com\\john " + std::to_string(PerProcess)));
    for (int i = 0; i < PerProcess; ++i) UpdateSendLimits(Account, "example.com", 1, 1024);
    EXPECT_EQ(peer.ReadLine(), "done");
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    for (const char* file : {"mail/example.com/john/limits.dat", "mail/example.com/limits.dat"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(File(file).Messages, 2u * PerProcess);
        EXPECT_EQ(File(file).Kilobytes, 2u * PerProcess);
    }
}

// ---- Quotas, with sizes from the folder-size cache ----

class QuotaTest : public LimitsTest {
protected:
    // Registers the folders from the mail root down to the inbox, so files added later have known
    // parents whose totals they count in. It starts with a domain record without limits and with
    // the recording sender.
    void SetUp() override {
        LimitsTest::SetUp();
        ASSERT_NE(DirectoryCache(), nullptr);
        SetDirectoryCacheConnection(InsideDir + "\\dircache.db;;;;7;3");
        const std::string root = MailSettings().MailRoot.Str();
        for (const std::string& folder : {root, root + "example.com\\", Mailbox(), Mailbox() + "inbox\\"}) {
            CreateDirectoryTree(folder, false);
            ASSERT_TRUE(DirectoryCache()->AddDirectory(folder, 0)) << folder;
        }
        PutDomain(0, 0);
        SetQuotaWarningSender(RecordSentWarning);
    }
    void TearDown() override {
        SetDirectoryCacheConnection("");
        LimitsTest::TearDown();
    }
    // Files of the mailbox's inbox as the cache learns of them.
    void AddMail(int64_t Size, int Count = 1) {
        // The running number in Files keeps names unique across calls, so a second AddMail adds to
        // the mailbox instead of replacing entries. Only the cache is told of these files; no mail
        // is written to disk.
        for (int i = 0; i < Count; ++i)
            ASSERT_TRUE(DirectoryCache()->AddFile(Mailbox() + "inbox\\m" + std::to_string(Files++), Size, false));
        // Added files wait in a queue, and the sizes are settled only once it is empty. The bound
        // of 1000 passes turns a queue that never drains into a failed assertion instead of a
        // hang.
        for (int i = 0; i < 1000 && !DirectoryCache()->WriteCacheEmpty(); ++i) DirectoryCache()->FlushQueues();
        ASSERT_TRUE(DirectoryCache()->WriteCacheEmpty());
    }
    // Writes a domain record with both limits in kilobytes, 0 meaning none. The fields must be set
    // before the scrambling, which works in place on the whole record, and the result is what goes
    // to disk.
    void PutDomain(uint32_t UserMailbox, uint32_t DiskQuota) {
        TDomainConfig c;
        std::memset(&c, 0, sizeof c);
        c.Administrator.UserMailbox = UserMailbox;
        c.DiskQuota = DiskQuota;
        ScrambleConfigRecord(&c, sizeof c, 0);
        Put("example.com/domain.cfg", std::string(reinterpret_cast<const char*>(&c), sizeof c));
    }
    bool Check(int64_t MessageSize) { return CheckAccountQuota(Account, "john@example.com", "", MessageSize); }
    int Files = 0;
};

TEST_F(QuotaTest, ADeliveryIsRefusedOnlyAboveTheLimitInWholeKilobytes) {
    AddMail(8192);  // 8 KB in the mailbox
    // The mailbox holds 8192 bytes. A message of 3071 makes 11263, still 10 whole kilobytes and
    // within the limit of 10; 3072 makes 11 and is refused. In the last case the 5 GB would wrap
    // to 1 GB in 32 bits and pass.
    const struct {
        const char* Name;
        bool MaxBox, DomainLimit;
        int32_t MaxBoxSize;
        uint32_t DomainUserMailbox;
        int64_t MessageSize;
        bool Expected;
    } cases[] = {
        {"exactly the limit", true, false, 10, 0, 2048, true},
        {"a byte short of the next kilobyte", true, false, 10, 0, 3071, true},
        {"a kilobyte over", true, false, 10, 0, 3072, false},
        {"no limit switch", false, false, 10, 0, 1 << 30, true},
        {"the account's limit before the domain's", true, true, 10, 100, 3072, false},
        {"the domain's limit", false, true, 0, 10, 2048, true},
        {"over the domain's limit", false, true, 0, 10, 3072, false},
        {"a domain without a limit", false, true, 0, 0, int64_t(1) << 40, true},
        {"a limit of 0 is none", true, false, 0, 0, int64_t(1) << 40, true},
        // 5 GB over a limit of 5 GB less a kilobyte: no 32-bit wrap.
        {"large sizes", true, false, 5 * 1024 * 1024 - 1, 0, int64_t(5) << 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Account.Properties.MaxBox = c.MaxBox;
        Account.Properties.MaxBoxSize = c.MaxBoxSize;
        MailSettings().UseDomainMailboxLimit = c.DomainLimit;
        // The record is replaced for each case, so the quota check has to notice a changed
        // domain.cfg from one call to the next.
        PutDomain(c.DomainUserMailbox, 0);
        EXPECT_EQ(Check(c.MessageSize), c.Expected);
    }
    // The domain's limit with no domain record to be had: no limit.
    std::filesystem::remove(P("example.com/domain.cfg"));
    // With the account's own limit off, only the domain could refuse the terabyte asked for here.
    Account.Properties.MaxBox = 0;
    MailSettings().UseDomainMailboxLimit = 1;
    EXPECT_TRUE(Check(int64_t(1) << 40));
}

TEST_F(QuotaTest, TheDomainDiskQuotaCountsTheDomainsMail) {
    AddMail(8192);
    MailSettings().DomainDiskQuota = 1;
    // With 8 KB stored and a message of size 0, a quota of 8 already refuses. The domain quota is
    // thus full when reached, unlike the mailbox limit, which accepts a delivery that lands
    // exactly on it.
    const struct {
        uint32_t Quota;  // kilobytes
        bool Expected;
    } cases[] = {{9, true}, {8, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Quota);
        PutDomain(0, c.Quota);
        EXPECT_EQ(Check(0), c.Expected);
    }
    // A mailbox refusal stands before the domain is asked.
    PutDomain(0, 100);
    // 8 KB stored plus 1 KB exceeds the mailbox limit of 8, although the domain would have room
    // for 100.
    Account.Properties.MaxBox = 1;
    Account.Properties.MaxBoxSize = 8;
    EXPECT_FALSE(Check(1024));
    // With the account's own limit the domain's record is still read for
    // its disk quota.
    MailSettings().UseDomainMailboxLimit = 1;
    // The mailbox limit of 100 is far off now, so the two results below can only come from the
    // disk quota of 8 and then 9.
    Account.Properties.MaxBoxSize = 100;
    PutDomain(100, 8);
    EXPECT_FALSE(Check(0));
    PutDomain(100, 9);
    EXPECT_TRUE(Check(0));
}

// Follows the stamp file through its states: missing or "0" lets a warning go out, another value
// holds it back while no interval is set. The steps share that file, so their order matters.
TEST_F(QuotaTest, TheWarningGoesOutOnceUntilTheUsageDropsAndRisesAgain) {
    MailSettings().QuotaWarningPercent = 80;
    Account.Properties.MaxBox = 1;
    Account.Properties.MaxBoxSize = 10;
    Account.AlternateEmail = "john@elsewhere.example";
    AddMail(8192);
    const std::string stamp = "mail/example.com/john/ts_flags.dat";
    // The message counts towards the usage: 8192 + 512 = 8704 bytes of 10240 is 85 percent.
    EXPECT_TRUE(Check(512));  // 85 percent
    ASSERT_EQ(SentWarnings().size(), 1u);
    EXPECT_EQ(SentWarnings()[0].Recipients, "john@example.com;john@elsewhere.example");
    EXPECT_EQ(SentWarnings()[0].Address, "john@example.com");
    EXPECT_NE(Get(stamp), "0");
    EXPECT_TRUE(Check(1024));  // 90 percent: warned already
    EXPECT_EQ(SentWarnings().size(), 1u);
    // 8 KB plus 4 KB is 12 KB, over the limit of 10.
    EXPECT_FALSE(Check(4096));  // refused deliveries warn nobody
    EXPECT_EQ(SentWarnings().size(), 1u);
    Account.Properties.MaxBoxSize = 20;  // 40 percent: the stamp is reset
    EXPECT_TRUE(Check(0));
    EXPECT_EQ(Get(stamp), "0");
    Account.Properties.MaxBoxSize = 10;
    EXPECT_TRUE(Check(0));  // exactly 80 percent warns again
    EXPECT_EQ(SentWarnings().size(), 2u);
    // Without QuotaWarningPercent nothing is warned or reset.
    MailSettings().QuotaWarningPercent = 0;
    // 8 of 20 KB is 40 percent, which reset the stamp earlier. With the warning switched off the
    // same drop must leave it alone.
    Account.Properties.MaxBoxSize = 20;
    EXPECT_TRUE(Check(0));
    EXPECT_NE(Get(stamp), "0");
}

TEST_F(QuotaTest, WithAnIntervalTheWarningRepeatsAfterItsHours) {
    MailSettings().QuotaWarningPercent = 80;
    MailSettings().QuotaWarningInterval = 24;
    Account.Properties.MaxBox = 1;
    Account.Properties.MaxBoxSize = 10;
    AddMail(9216);  // 90 percent
    const std::string stamp = "mail/example.com/john/ts_flags.dat";
    // The stamp holds the Unix time of the last warning as text. With 24 hours set, 23.9 hours
    // later is too early and 24.1 is late enough, even though the usage never dropped.
    const struct {
        double HoursLater;
        bool Sent;
    } cases[] = {{0, false}, {23.9, false}, {24.1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.HoursLater);
        SentWarnings().clear();
        // The last warning went out at noon.
        Put(stamp, std::to_string(DateTimeToUnixTime(TestDay + 0.5)));
        // Hours become a fraction of a day, so 24.1 hours move the clock by a little more than 1.
        LimitsFakeNow() = TestDay + 0.5 + c.HoursLater / 24;
        EXPECT_TRUE(Check(0));
        EXPECT_EQ(SentWarnings().size(), c.Sent ? 1u : 0u);
    }
}

TEST_F(QuotaTest, WithoutASenderNothingIsStampedSoTheWarningWaitsForOne) {
    SetQuotaWarningSender(nullptr);
    MailSettings().QuotaWarningPercent = 80;
    Account.Properties.MaxBox = 1;
    Account.Properties.MaxBoxSize = 10;
    AddMail(9216);
    EXPECT_TRUE(Check(0));
    // A stamp written here would suppress the warning that the next check is to send once a sender
    // exists.
    EXPECT_FALSE(Has("mail/example.com/john/ts_flags.dat"));
    SetQuotaWarningSender(RecordSentWarning);
    EXPECT_TRUE(Check(0));
    EXPECT_EQ(SentWarnings().size(), 1u);
    // A threshold above 100 counts as 100; a record without a mailbox path
    // is never warned.
    std::filesystem::remove(P("mail/example.com/john/ts_flags.dat"));
    // Called directly with the threshold and the percentage in use. The stamp was removed just
    // before, so 99 stays silent only because 150 is taken as 100, and the 100 below reaches it.
    QuotaWarning(Account, 150, 99, "john@example.com");
    EXPECT_EQ(SentWarnings().size(), 1u);
    QuotaWarning(Account, 150, 100, "john@example.com");
    EXPECT_EQ(SentWarnings().size(), 2u);
    Account.MailBoxPath = std::string();
    QuotaWarning(Account, 50, 100, "john@example.com");
    EXPECT_EQ(SentWarnings().size(), 2u);
}

// Deliveries at the same moment all find the mailbox near its quota; one
// of them sends the warning.
TEST_F(QuotaTest, DeliveriesAtOnceSendOneWarning) {
    // A race may not show in a single try, so it is repeated. Each round starts with an empty list
    // and no stamp, as the stamp of the round before would silence all the threads.
    constexpr int Rounds = 40;
    constexpr int Threads = 6;
    for (int round = 0; round < Rounds; ++round) {
        SentWarnings().clear();
        std::filesystem::remove(P("mail/example.com/john/ts_flags.dat"));
        std::latch start(Threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&] {
                // Holds each thread until all six have arrived, so that they look for the stamp at
                // nearly the same moment.
                start.arrive_and_wait();
                QuotaWarning(Account, 80, 90, "john@example.com");
            });
        // The latch and the list are used by the threads, so all are joined before the count is
        // read and the round ends.
        for (std::thread& t : threads) t.join();
        ASSERT_EQ(SentWarnings().size(), 1u) << "round " << round;
    }
}

TEST_F(QuotaTest, TheInboxCountLimitAcceptsExactlyItsNumber) {
    Account.InboxCountLimit = 100;
    AddMail(10, 100);
    // The check looks at what the inbox holds now: 100 messages at a limit of 100 still pass, and
    // the 101st makes it fail. A limit of 0 switches it off.
    EXPECT_TRUE(CheckInboxCountLimit(Account));
    AddMail(10);
    EXPECT_FALSE(CheckInboxCountLimit(Account));
    Account.InboxCountLimit = 0;
    EXPECT_TRUE(CheckInboxCountLimit(Account));
}

// ---- Access, file ages, password age ----

std::vector<std::string>& CapturedTimingLines() {
    static std::vector<std::string> l;
    return l;
}
bool CaptureTimingLine(const char* Text) {
    CapturedTimingLines().push_back(Text);
    return true;
}

TEST_F(LimitsTest, POP3AndIMAPLoginsRegisterForPOPBeforeSMTPWhenBothSwitchesAreOn) {
    MailSettings().POPBeforeSMTPMinutes = 30;
    // The first case meets all conditions, and each other one changes just one of them. Every case
    // has its own address, so a registration made earlier cannot be mistaken for its own.
    const struct {
        int32_t Kind;
        bool POPBeforeSMTP, Register, WithPath;
        const char* IP;
        bool Registered;
    } cases[] = {
        {uakPOPIMAPLogin, true, true, true, "192.0.2.1", true},
        {uakLogin, true, true, true, "192.0.2.2", false},
        {uakSent, true, true, true, "192.0.2.3", false},
        {uakPOPIMAPLogin, false, true, true, "192.0.2.4", false},
        {uakPOPIMAPLogin, true, false, true, "192.0.2.5", false},
        {uakPOPIMAPLogin, true, true, false, "192.0.2.6", false},
        {7, true, true, true, "192.0.2.7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.IP);
        MailSettings().POPBeforeSMTP = c.POPBeforeSMTP;
        MailSettings().POPBeforeSMTPRegister = c.Register;
        // A copy, so that emptying the path in one case leaves the fixture's account intact for
        // the others.
        TUserSetting account = Account;
        if (!c.WithPath) account.MailBoxPath = std::string();
        SetUserAccess(account, c.Kind, c.IP);
        EXPECT_EQ(CheckPOPBeforeSMTP(c.IP, false), c.Registered);
    }
}

TEST_F(LimitsTest, TheTimingLineNamesTheMailboxCutAndTheKind) {
    CapturedTimingLines().clear();
    SetPerformanceLogHook(CaptureTimingLine);
    // The threshold and the hook are process-wide. Both are put back before the first ASSERT,
    // which could leave the test early and skip the restoring.
    const int32_t threshold = GetPerformanceThreshold();
    SetPerformanceThreshold(-1);  // every line passes
    SetUserAccess(Account, uakLogin, "192.0.2.1");
    EXPECT_TRUE(CapturedTimingLines().empty());  // AccountTimingLog off
    MailSettings().PerformanceLogLevel = 1;
    SetUserAccess(Account, uakLogin, "192.0.2.1");
    Account.MailBox = std::string(127, 'm');
    SetUserAccess(Account, uakSent, "192.0.2.1");
    SetPerformanceThreshold(threshold);
    SetPerformanceLogHook(nullptr);
    ASSERT_EQ(CapturedTimingLines().size(), 2u);
    EXPECT_NE(CapturedTimingLines()[0].find("SetUserAccess john 2"), std::string::npos) << CapturedTimingLines()[0];
    // The prefix with its space takes 14 characters, and 141 - 14 = 127 is the length of the name
    // set above. The kind has to follow directly after it.
    const std::string cut = "SetUserAccess " + std::string(141 - 14, 'm') + " 0";
    EXPECT_NE(CapturedTimingLines()[1].find(cut), std::string::npos) << CapturedTimingLines()[1];
    EXPECT_EQ(CapturedTimingLines()[1].find(cut + "m"), std::string::npos);
}

TEST_F(LimitsTest, FileAgesInDaysAndTouchedFiles) {
    const std::string content = "text";
    // With the second argument true the file is written, along with the folders missing on its
    // path, and its age is 0. The call with a null content leaves it empty.
    EXPECT_EQ(FileAgeDays(I("deep/new/active.dat"), true, &content), 0);
    EXPECT_EQ(Get("deep/new/active.dat"), "text");
    EXPECT_EQ(FileAgeDays(I("deep/new/active.dat"), true, nullptr), 0);
    EXPECT_EQ(Get("deep/new/active.dat"), "");
    ASSERT_TRUE(SetFileDateByName(I("deep/new/active.dat"), DateTimeToFileDate(TestDay - 3), false));
    // Dated midnight three days back and read at noon, the file is 3.5 days old: the age keeps its
    // fraction. The tolerance of a millionth of a day is under a tenth of a second.
    EXPECT_NEAR(FileAgeDays(I("deep/new/active.dat"), false, nullptr), 3.5, 1e-6);
    EXPECT_EQ(FileAgeDays(I("deep/missing.dat"), false, nullptr), 0);
    EXPECT_EQ(FileAgeDays(I("deep"), false, nullptr), 0);  // a folder
}

TEST_F(LimitsTest, PasswordAgeByPassChgDat) {
    const std::string file = Mailbox() + "passchg.dat";
    // Dates the file at 06:00 of the day wanted. As the clock stands at noon, the age is DaysAgo
    // plus a quarter, which keeps it clear of a whole-day boundary.
    auto dated = [&](double DaysAgo) {
        Put("mail/example.com/john/passchg.dat", "");
        ASSERT_TRUE(SetFileDateByName(file, DateTimeToFileDate(TestDay - DaysAgo + 0.25), false));
    };
    MailSettings().PasswordExpiry = 1;
    MailSettings().PasswordExpiryDays = 30;
    const struct {
        double DaysAgo;
        bool Expired;
        int32_t DaysLeft;
    } cases[] = {{0, false, 30}, {29, false, 1}, {30, false, 0}, {31, true, -1}, {400, true, -370}};
    // Only whole days count: at 30.25 days nothing is left but the password still holds, and at
    // 31.25 it has expired with -1. The odd start value of left shows that it is really set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.DaysAgo);
        dated(c.DaysAgo);
        int32_t left = 12345;
        EXPECT_EQ(TouchPasswordChange(Account, true, &left, false), c.Expired);
        EXPECT_EQ(left, c.DaysLeft);
    }
    // Only for amStandard accounts while passwords expire.
    Account.AuthMode = amNT;
    EXPECT_FALSE(TouchPasswordChange(Account, true, nullptr, false));
    EXPECT_FALSE(TouchPasswordChange(Account, false, nullptr, false));
    Account.AuthMode = amStandard;
    MailSettings().PasswordExpiry = 0;
    EXPECT_FALSE(TouchPasswordChange(Account, true, nullptr, false));
    MailSettings().PasswordExpiry = 1;
    // Without a lifetime only a forced change counts.
    MailSettings().PasswordExpiryDays = 0;
    EXPECT_FALSE(TouchPasswordChange(Account, true, nullptr, false));
    // A forced change marks the file with a special date. The checks after it report an expired
    // password with no lifetime set as well as with 30 days.
    EXPECT_TRUE(TouchPasswordChange(Account, false, nullptr, /*ForceChange=*/true));
    EXPECT_EQ(FileAgeByName(file, false), ForcedPasswordChangeFileDate);
    EXPECT_TRUE(TouchPasswordChange(Account, true, nullptr, false));
    MailSettings().PasswordExpiryDays = 30;
    EXPECT_TRUE(TouchPasswordChange(Account, true, nullptr, false));
    // A new password: the file is written now.
    EXPECT_TRUE(TouchPasswordChange(Account, false, nullptr, false));
    TDateTime written = 0;
    ASSERT_TRUE(TryFileDateToDateTime(FileAgeByName(file, false), written));
    // Compared with the real time, not the fake clock, because the new file is dated by the
    // system. An hour's margin allows for coarse file dates.
    EXPECT_LT(std::fabs(written - Now()), 1.0 / 24);
}

// A mailbox without passchg.dat takes the date of its first other file, so a
// long-used mailbox may be expired at once.
TEST_F(LimitsTest, AMissingPasswordFileIsDatedLikeTheMailbox) {
    MailSettings().PasswordExpiry = 1;
    MailSettings().PasswordExpiryDays = 30;
    const std::string file = Mailbox() + "passchg.dat";
    Put("mail/example.com/john/1.imap", "message");
    ASSERT_TRUE(SetFileDateByName(Mailbox() + "1.imap", DateTimeToFileDate(TestDay - 40), false));
    int32_t left = 0;
    // The message is dated midnight 40 days back, so at noon the age is 40.5 days and 30 - 40 =
    // -10 days remain. The check also creates passchg.dat with that same date.
    EXPECT_TRUE(TouchPasswordChange(Account, true, &left, false));
    EXPECT_EQ(left, -10);
    EXPECT_EQ(FileAgeByName(file, false), DateTimeToFileDate(TestDay - 40));
    // An empty mailbox: the new file's own time, today.
    std::filesystem::remove_all(P("mail/example.com/john"));
    // The folder is gone too and has to be created again. The new file gets the system's current
    // time, so its age comes out as 0 and 30 days remain only when measured by the real clock.
    SetAccountLimitsClockForTesting(nullptr);
    EXPECT_FALSE(TouchPasswordChange(Account, true, &left, false));
    EXPECT_EQ(left, 30);
    EXPECT_TRUE(Has("mail/example.com/john/passchg.dat"));
}

} // namespace
} // namespace corvane
