// Delivering processes killed at random moments lose no message: each one
// is afterwards whole in its mailbox or still whole at its source, and no
// half-written file stands under a message's name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "MailboxTestSupport.h"
#include "accounts/AccountLookup.h"
#include "lib/FileUnit.h"
#include "mail/SMTPConnection.h"
#include "mail/UserDelivery.h"
#include "support/ChildProcess.h"

namespace corvane {
namespace {

using testing::Stuffed;

constexpr int MessageCount = 24;

class MailboxDurabilityTest : public testing::MailboxTest {
protected:
    // Message I as received (stuffed); large enough that a kill often lands
    // inside its write. Every fourth goes to the POP3 user.
    static std::string Received(int I) {
        std::string plain = "Message-Id: <" + std::to_string(I) + "@far.net>\r\nSubject: m" + std::to_string(I) +
                            "\r\n\r\n";
        for (int line = 0; line < 6000; ++line) plain += (line % 7 == 0 ? "." : "x") + std::to_string(I) + "\r\n";
        return Stuffed(plain);
    }
    static std::string Recipient(int I) { return I % 4 == 0 ? "pat" : "ivy"; }
    std::string Source(int I) const { return "src/" + std::to_string(I) + ".tmp"; }

    // Delivers every message still at its source, as the delivery run
    // does: the source goes once the store reported the message written.
    // Prints "done" after each.
    void DeliverAll() {
        std::map<std::string, TUserSetting> accounts;
        for (const char* name : {"pat", "ivy"})
            ASSERT_TRUE(LookupAccount(std::string(name) + "@example.com", accounts[name], true, nullptr, false));
        for (int i = 0; i < MessageCount; ++i) {
            if (!Has(Source(i))) continue;
            TSMTPConnection conn;
            conn.FileName = I("src\\" + std::to_string(i) + ".tmp");
            conn.Public.From = "<s@far.net>";
            SetConnectionRecipients(conn, "<" + Recipient(i) + "@example.com>", false, {}, false);
            if (DeliverToUser(conn, accounts.at(Recipient(i)), Recipient(i) + "@example.com", 0))
                DeleteFileByName(conn.FileName.View(), false);
            std::printf("done %d\n", i);
            std::fflush(stdout);
        }
    }
};

// The delivering process of the test below: this test program run again
// with the folder of that test in CORVANE_DELIVERY_FOLDER (a fresh process,
// so no lock of the test's threads is inherited). Skipped otherwise.
class MailboxDeliveringProcess : public MailboxDurabilityTest {
protected:
    void SetUp() override {
        MailboxDurabilityTest::SetUp();
        const char* folder = std::getenv("CORVANE_DELIVERY_FOLDER");
        if (!folder) return;
        OwnDir = Dir;
        OwnInsideDir = InsideDir;
        Dir = folder;
        InsideDir = Dir;
        for (char& c : InsideDir)
            if (c == '/') c = '\\';
        SetConfigPath(InsideDir + "\\");
        MailSettings().MailRoot = InsideDir + "\\mail\\";
        MailSettings().TempPath = InsideDir + "\\temp\\";
        MailSettings().LogPath = InsideDir + "\\logs\\";
        FiniAccountCaches();
    }
    // The folder removed is this process's own, never the test's.
    void TearDown() override {
        if (!OwnDir.empty()) {
            Dir = OwnDir;
            InsideDir = OwnInsideDir;
        }
        MailboxDurabilityTest::TearDown();
    }
    std::string OwnDir, OwnInsideDir;
};

TEST_F(MailboxDeliveringProcess, Deliver) {
    if (!std::getenv("CORVANE_DELIVERY_FOLDER")) GTEST_SKIP() << "run by KilledDeliveriesLoseNoMessage";
    DeliverAll();
}

TEST_F(MailboxDurabilityTest, KilledDeliveriesLoseNoMessage) {
    for (int i = 0; i < MessageCount; ++i) Put(Source(i), Received(i));

    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 10; ++round) {
        testing::TChildProcess child;
        ASSERT_TRUE(child.Start("/proc/self/exe", {"--gtest_filter=MailboxDeliveringProcess.Deliver"},
                                {"CORVANE_DELIVERY_FOLDER=" + Dir}));
        // A random number of messages done, then a random moment inside
        // the next ones.
        const int wait = std::uniform_int_distribution<int>(0, 2)(random);
        for (int n = 0; n < wait;) {
            const std::string line = child.ReadLine();
            if (line.empty()) break;
            n += line.rfind("done ", 0) == 0;
        }
        ::usleep(std::uniform_int_distribution<int>(0, 3000)(random));
        child.Kill();
    }

    // What each mailbox holds, by message bytes as stored.
    std::multiset<std::string> stored;
    for (const char* box : {"pat", "ivy"}) {
        const std::filesystem::path root = P(std::string("mail/example.com/") + box);
        if (!std::filesystem::exists(root)) continue;
        for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
            const std::string ext = f.path().extension().string();
            if (!f.is_regular_file() || (ext != ".imap" && ext != ".tmp")) continue;
            stored.insert(Get(f.path().lexically_relative(Dir).string()));
        }
    }
    std::set<std::string> expected;
    int atSource = 0, delivered = 0;
    for (int i = 0; i < MessageCount; ++i) {
        const std::string received = Received(i);
        std::string plain;
        for (size_t k = 0; k < received.size(); ++k)
            if (!(received[k] == '.' && k > 0 && received[k - 1] == '\n')) plain += received[k];
        const std::string asStored = Recipient(i) == "pat" ? received : plain;
        expected.insert(asStored);
        const bool inMailbox = stored.count(asStored) > 0;
        const bool inSource = Has(Source(i));
        if (inSource) {
            EXPECT_EQ(Get(Source(i)), received) << "source of message " << i;
            ++atSource;
        }
        delivered += inMailbox;
        EXPECT_TRUE(inMailbox || inSource) << "message " << i << " is lost";
    }
    for (const std::string& s : stored) EXPECT_EQ(expected.count(s), 1u) << "a partial file: " << s.size() << " bytes";
    RecordProperty("delivered", delivered);
    RecordProperty("left at source", atSource);
}

} // namespace
} // namespace corvane
