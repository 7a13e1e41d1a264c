// A list distribution killed at any moment and the host started again:
// every member has the message, and a second copy goes only to members of
// the copy that was being handed over when the process died.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/AccountRecord.h"
#include "host/HostServer.h"
#include "mail/RemoteForwarding.h"
#include "runtime/StructureUnit.h"
#include "support/ChildProcess.h"
#include "support/FileTestSupport.h"

namespace corvane {
namespace {

constexpr int MemberCount = 600, Domains = 6;

std::string Member(int I) {
    char name[32];
    std::snprintf(name, sizeof name, "m%04d@d%d.net", I, I % Domains);
    return name;
}

class HostMailingListsTest : public testing::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        Config = I("config");
        THostServerWriter server(Config, "gwadmin", "pw");
        server.Settings().TempPath = Config + "\\temp\\";
        server.Save();
        server.AddDomain("example.com");
        auto list = std::make_unique<TUserSetting>();
        std::memset(list.get(), 0, sizeof(TUserSetting));
        list->Attribute = aaMailingList;
        list->Alias = "list";
        list->MailingListFile = Config + "\\members.txt";
        list->SendToSender = 1;
        ASSERT_TRUE(server.AddAccountRecord("example.com", *list));
        std::string members;
        for (int i = 0; i < MemberCount; ++i) members += Member(i) + "\r\n";
        Put("config/members.txt", members);
        Put("config/post.eml", "Subject: kill test\r\nFrom: s@far.net\r\n\r\nbody\r\n");
    }

    // Runs the peer in Mode to its end.
    void RunPeer(const std::string& Round, const std::string& Mode) {
        testing::TChildProcess peer;
        ASSERT_TRUE(peer.Start(CORVANE_LIST_HOST_PEER, Args(Round, Mode)));
        ASSERT_EQ(peer.ReadLine(), "ready");
        ASSERT_EQ(peer.ReadLine(), "done");
        EXPECT_EQ(peer.Wait(), 0);
    }
    std::vector<std::string> Args(const std::string& Round, const std::string& Mode) {
        return {Config, I("q" + Round) + "\\", I("out" + Round) + "\\", Mode};
    }

    // The recipients of every queue file of the round, with their counts.
    std::map<std::string, int> Queued(const std::string& Round) {
        std::map<std::string, int> seen;
        const std::filesystem::path dir = P("out" + Round);
        if (!std::filesystem::exists(dir)) return seen;
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(f.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            EXPECT_NE(text.find("\r\n\r\nbody\r\n"), std::string::npos) << "a whole message: " << f.path();
            size_t at = 0;
            // The queue block's lines come before the message's own header.
            while (at < text.size() && text.compare(at, 9, "Subject: ") != 0) {
                const size_t end = text.find("\r\n", at);
                if (end == std::string::npos) break;
                if (text.compare(at, 5, "To: <") == 0) ++seen[text.substr(at + 5, end - at - 6)];
                at = end + 2;
            }
        }
        return seen;
    }

    std::string Config;
};

TEST_F(HostMailingListsTest, KilledWhileDistributingEveryMemberHasTheMessageAfterTheRestart) {
    constexpr int Rounds = 6;
    std::mt19937 random(std::random_device{}());
    int interrupted = 0;
    for (int round = 0; round < Rounds; ++round) {
        const std::string r = std::to_string(round);
        // Every other round stops the process inside one of its file
        // flushes (journal, queue files) before the kill, so some kills
        // surely land in the middle of a hand-over.
        const bool stall = round % 2 == 1;
        std::vector<std::string> args = Args(r, "send");
        if (stall) args.push_back(std::to_string(std::uniform_int_distribution<int>(1, 40)(random)));
        {
            testing::TChildProcess peer;
            ASSERT_TRUE(peer.Start(CORVANE_LIST_HOST_PEER, args));
            ASSERT_EQ(peer.ReadLine(), "ready");
            if (stall) {
                const std::string line = peer.ReadLine();
                ASSERT_TRUE(line == "stalled" || line == "done") << line;
                if (line == "stalled") ++interrupted;
            } else {
                for (int spin = std::uniform_int_distribution<int>(0, 200000)(random); spin > 0; --spin)
                    ::sched_yield();
            }
            peer.Kill();
        }
        // What the services do at their start: the outgoing queue drops its
        // unfinished files, the host resumes the journals.
        RemoveUnfinishedQueueFiles(I("out" + r));
        RunPeer(r, "resume");
        // Killed before the distribution began: the sender sends again.
        if (Queued(r).empty()) RunPeer(r, "send");

        const std::map<std::string, int> queued = Queued(r);
        std::set<int> doubledCopies;
        for (int i = 0; i < MemberCount; ++i) {
            const auto it = queued.find(Member(i));
            ASSERT_NE(it, queued.end()) << "round " << r << ": " << Member(i) << " has no copy";
            EXPECT_LE(it->second, 2) << Member(i);
            if (it->second == 2) doubledCopies.insert(i / 100);
        }
        EXPECT_EQ(queued.size(), static_cast<size_t>(MemberCount)) << "nobody else";
        EXPECT_LE(doubledCopies.size(), 1u) << "round " << r << ": second copies beyond the copy in flight";
        const std::filesystem::path journals = P("q" + r + "/_mailinglists");
        EXPECT_TRUE(!std::filesystem::exists(journals) || std::filesystem::is_empty(journals)) << "round " << r;
    }
    EXPECT_GE(interrupted, 1);
}

} // namespace
} // namespace corvane
