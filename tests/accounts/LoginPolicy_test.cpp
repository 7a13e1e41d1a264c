// The failed-login policy: login.dat counts, blocks, expiry by the clock,
// clearing, the delay form, damaged files, and two processes counting the
// same account at once.
#include "accounts/LoginPolicy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "AccountsTestSupport.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::MakeUser;

TDateTime& FakeNow() {
    static TDateTime t = 46000.5;
    return t;
}
TDateTime ReadFakeNow() { return FakeNow(); }

std::vector<std::string>& AuthLines() {
    static std::vector<std::string> l;
    return l;
}
std::mutex& AuthLinesMutex() {
    static std::mutex m;
    return m;
}
void CaptureAuthLine(std::string_view Source, std::string_view Text) {
    std::lock_guard<std::mutex> lock(AuthLinesMutex());
    AuthLines().push_back(std::string(Source) + ": " + std::string(Text));
}

std::vector<uint32_t>& Waits() {
    static std::vector<uint32_t> w;
    return w;
}
void RecordWait(uint32_t Ms) { Waits().push_back(Ms); }

class LoginPolicyTest : public testing::AccountsTest {
protected:
    void SetUp() override {
        AccountsTest::SetUp();
        InstallDomains({"example.com"});
        Account = MakeUser("john", "pw");
        Account.MailBoxPath = "example.com\\john";
        Account.TrueDomainIndex = 1;
        TmailStructure& s = MailSettings();
        s.LoginPolicyAttempts = 5;
        s.LoginPolicyBlockMinutes = 30;
        s.LoginPolicyRefuse = 0;
        FakeNow() = 46000.5;
        AuthLines().clear();
        Waits().clear();
        SetLoginPolicyClockForTesting(ReadFakeNow);
        SetLoginDelayHookForTesting(RecordWait);
        SetAuthLogHook(CaptureAuthLine);
    }
    void TearDown() override {
        SetAuthLogHook(nullptr);
        SetLoginDelayHookForTesting(nullptr);
        SetLoginPolicyClockForTesting(nullptr);
        AccountsTest::TearDown();
    }
    // One wrong password: whether the account is blocked after it.
    bool Fail() {
        bool failed = true;
        return LoginPolicy(Account, false, failed, "src", -1, false);
    }
    TLoginPolicyRecord File() const {
        TLoginPolicyRecord r;
        std::memset(&r, 0, sizeof r);
        const std::string data = Get("mail/example.com/john/login.dat");
        EXPECT_EQ(data.size(), sizeof r);
        std::memcpy(&r, data.data(), std::min(data.size(), sizeof r));
        return r;
    }
    bool FileExists() const { return Has("mail/example.com/john/login.dat"); }
    TUserSetting Account;
};

TEST_F(LoginPolicyTest, FailuresCountUpToTheLimitWhichBlocksUntilTheBlockEnds) {
    const bool expected[] = {false, false, false, false, true, true};
    for (bool blocked : expected) {
        EXPECT_EQ(Fail(), blocked);
        FakeNow() += 1.0 / 1440;  // a minute between attempts
    }
    // The sixth failure kept the count and the time of the fifth.
    EXPECT_EQ(File().Count, 5u);
    EXPECT_DOUBLE_EQ(File().Time, 46000.5 + 4.0 / 1440);
    // Two failures go unlogged, then each counted one is.
    ASSERT_EQ(AuthLines().size(), 4u);
    EXPECT_NE(AuthLines()[0].find("src: Login policy ["), std::string::npos);
    EXPECT_NE(AuthLines()[0].find("] - increased failed login count to 3, user=john@example.com"), std::string::npos)
        << AuthLines()[0];
    // Still blocked just before the block's end, a success changes nothing.
    FakeNow() = 46000.5 + 4.0 / 1440 + 29.9 / 1440;
    bool failed = false;
    EXPECT_TRUE(LoginPolicy(Account, false, failed, "src", -1, false));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(FileExists());
    // After it the file reads as empty, and a success clears it.
    FakeNow() = 46000.5 + 4.0 / 1440 + 30.1 / 1440;
    EXPECT_FALSE(LoginPolicy(Account, false, failed, "src", -1, false));
    EXPECT_FALSE(FileExists());
    EXPECT_NE(AuthLines().back().find("cleared failed login count, user=john@example.com"), std::string::npos);
}

TEST_F(LoginPolicyTest, RefuseSettingForcedClearDelayFormAndSmallLimits) {
    MailSettings().LoginPolicyAttempts = 2;
    EXPECT_FALSE(Fail());
    EXPECT_EQ(AuthLines().size(), 1u);  // with 3 attempts or fewer every count is logged
    EXPECT_TRUE(Fail());
    MailSettings().LoginPolicyRefuse = 1;
    bool failed = false;
    EXPECT_TRUE(LoginPolicy(Account, false, failed, "", -1, false));
    EXPECT_TRUE(failed);  // the right password is refused
    EXPECT_TRUE(FileExists());
    failed = false;
    EXPECT_TRUE(LoginPolicy(Account, false, failed, "", -1, /*ForceClear=*/true));
    EXPECT_FALSE(FileExists());
    // The delay form waits only while blocked logins are let through.
    EXPECT_FALSE(LoginPolicy(Account, true, failed, "", -1, false));
    EXPECT_TRUE(Waits().empty());
    MailSettings().LoginPolicyRefuse = 0;
    EXPECT_FALSE(LoginPolicy(Account, true, failed, "", -1, false));
    EXPECT_EQ(Waits(), std::vector<uint32_t>{20000});
    // No attempts setting, or no mailbox path: nothing counted.
    MailSettings().LoginPolicyAttempts = 0;
    EXPECT_FALSE(Fail());
    EXPECT_FALSE(FileExists());
    MailSettings().LoginPolicyAttempts = 2;
    Account.MailBoxPath = std::string();
    EXPECT_FALSE(Fail());
}

TEST_F(LoginPolicyTest, DamagedFilesReadAsWhatTheyHoldOrAsNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto image = [](uint32_t Count, double Time) {
        TLoginPolicyRecord r;
        std::memset(&r, 0, sizeof r);
        r.Count = Count;
        r.Time = Time;
        return std::string(reinterpret_cast<const char*>(&r), sizeof r);
    };
    const struct {
        std::string Content;
        uint32_t CountAfterOneFailure;
    } cases[] = {
        {"", 1},
        {std::string("\x03\x00", 2), 1},                    // short: the time reads 0, long past
        {image(3, 46000.5) + "trailing bytes", 4},          // long: the first 24 bytes
        {image(3, nan), 1},                                 // a time that compares false
        {image(3, std::numeric_limits<double>::infinity()), 1},
        {image(0xFFFFFFFFu, 46000.5), 0xFFFFFFFFu},         // far past the limit: kept, not saved
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.CountAfterOneFailure);
        Put("mail/example.com/john/login.dat", c.Content);
        Fail();
        const std::string data = Get("mail/example.com/john/login.dat");
        if (c.CountAfterOneFailure == 0xFFFFFFFFu) {
            EXPECT_EQ(data, c.Content);
            EXPECT_TRUE(Fail());
        } else {
            EXPECT_EQ(File().Count, c.CountAfterOneFailure);
        }
    }
}

// Wrong passwords for one account from two processes at once: the count
// reaches the limit after exactly that many, none lost between them.
TEST_F(LoginPolicyTest, TwoProcessesCountingOneAccountBlockAfterExactlyTheLimit) {
    SetLoginPolicyClockForTesting(nullptr);
    constexpr int PerProcess = 40;
    MailSettings().LoginPolicyAttempts = PerProcess;
    MailSettings().LoginPolicyBlockMinutes = 60;
    MailSettings().LoginPolicyRefuse = 1;
    SetAuthLogHook(nullptr);
    testing::TChildProcess peer;
    ASSERT_TRUE(peer.Start(CORVANE_ACCOUNTS_PEER, {}));
    ASSERT_TRUE(peer.WriteLine("policy " + MailSettings().MailRoot.Str() + " " + std::to_string(PerProcess)));
    ASSERT_EQ(peer.ReadLine(), "ok");
    ASSERT_TRUE(peer.WriteLine("loginfail example.com\\john " + std::to_string(PerProcess)));
    int blocked = 0;
    for (int i = 0; i < PerProcess; ++i)
        if (Fail()) ++blocked;
    const std::string answer = peer.ReadLine();
    ASSERT_EQ(answer.rfind("blocked ", 0), 0u) << answer;
    blocked += std::stoi(answer.substr(8));
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    // Failures number 40 to 80 in the order the lock gave them found the
    // account blocked; the count stopped at the limit.
    EXPECT_EQ(blocked, PerProcess + 1);
    EXPECT_EQ(File().Count, static_cast<uint32_t>(PerProcess));
}

} // namespace
} // namespace corvane
