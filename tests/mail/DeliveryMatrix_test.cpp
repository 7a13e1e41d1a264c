// Delivery under failed file calls: for each scenario the file-system calls
// of a clean delivery are counted (N); then for every k from 1 to N the
// delivery runs with call k failing (EIO, ENOSPC, EACCES in turn), and is
// retried without failures until it succeeds. Afterwards every recipient's
// queue file holds exactly one copy, whole, no unfinished or temporary file
// is left, and every run that did not deliver everything reported failure
// and kept the message whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MailboxTestSupport.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryPipeline.h"
#include "mail/SMTPConnection.h"
#include "platform/FileFaults.h"
#include "runtime/SharedSettings.h"

namespace corvane {
namespace {

const std::string MatrixText = "From: <s@far.net>\r\nSubject: matrix\r\nMessage-Id: <m1@far.net>\r\n\r\nthe body\r\n";

class DeliveryMatrixTest : public testing::MailboxTest {
protected:
    void SetUp() override {
        MailboxTest::SetUp();
        SetOutgoingQueuePath(I("out") + "\\");
        SetScheduledDeliveryPath(I("sched") + "\\");
    }
    void TearDown() override {
        StopFileFaults();
        SetOutgoingQueuePath("");
        SetScheduledDeliveryPath("");
        MailboxTest::TearDown();
    }

    struct TScenario {
        const char* Name;
        std::string Recipients;
        std::vector<std::string> Mailboxes;  // local parts of example.com
        std::vector<std::string> Remote;     // addresses queued for remote delivery
    };

    // One delivery of a fresh message, retried without failures (at most
    // three times) when the first attempt, with call FailAt failing, did not
    // succeed. The number of calls of the first attempt.
    uint64_t Deliver(const TScenario& S, uint64_t FailAt, int Error, std::vector<std::string>* Paths = nullptr) {
        std::filesystem::remove_all(P("out"));
        std::filesystem::remove_all(P("mail"));
        std::filesystem::create_directories(P("mail/example.com/ivy/Projects"));
        auto c = Message(MatrixText, S.Recipients);
        c->State = stDataDone;
        c->Public.Size = static_cast<int32_t>(MatrixText.size());
        uint64_t calls = 0;
        bool done;
        {
            const TFileFaultScope faults;
            FailFileCallAt(FailAt, Error);
            done = FinishAll(*c, /*DeleteAfter=*/true, false, {}, /*SkipDeliveryAgent=*/true, false, false);
            calls = FileCallCount();
            if (Paths) *Paths = FileCallPaths();
        }
        for (int retry = 0; !done && retry < 3; ++retry) {
            EXPECT_EQ(Get("msg.tmp"), MatrixText) << "a failed run keeps the message whole";
            done = FinishAll(*c, /*DeleteAfter=*/true, false, {}, /*SkipDeliveryAgent=*/true, false, false);
        }
        EXPECT_TRUE(done) << "the retry delivers";
        EXPECT_FALSE(Has("msg.tmp")) << "a delivered message is deleted";
        if (c->DedupeObject) TDedupeObject::Release(c->DedupeObject);
        return calls;
    }

    // Every recipient holds one whole copy and nothing unfinished is left.
    void CheckOnce(const TScenario& S) {
        for (const std::string& box : S.Mailboxes) {
            int copies = 0;
            const std::filesystem::path dir = P("mail/example.com/" + box);
            if (std::filesystem::exists(dir))
                for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
                    const std::string ext = f.path().extension().string();
                    if (!f.is_regular_file() || (ext != ".imap" && ext != ".tmp")) continue;
                    ++copies;
                    const std::string stored = Get(f.path().lexically_relative(Dir).string());
                    EXPECT_NE(stored.find("Subject: matrix\r\n"), std::string::npos) << f.path();
                    EXPECT_NE(stored.find("the body\r\n"), std::string::npos) << f.path();
                }
            EXPECT_EQ(copies, 1) << box;
        }
        std::map<std::string, int> queued;
        if (std::filesystem::exists(P("out")))
            for (const auto& f : std::filesystem::recursive_directory_iterator(P("out"))) {
                if (!f.is_regular_file()) continue;
                EXPECT_EQ(f.path().extension().string(), ".tmp") << "an unfinished queue file: " << f.path();
                const std::string file = Get(f.path().lexically_relative(Dir).string());
                EXPECT_NE(file.find("\r\n\r\nthe body\r\n"), std::string::npos) << f.path();
                for (const std::string& r : S.Remote)
                    if (file.find("To: <" + r + ">\r\n") != std::string::npos) ++queued[r];
            }
        for (const std::string& r : S.Remote) EXPECT_EQ(queued[r], 1) << r;
        for (const auto& f : std::filesystem::recursive_directory_iterator(Dir)) {
            const std::string name = f.path().filename().string();
            for (const char* end : {".cpy", ".cp$", ".~mv", ".tm$"})
                EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, end) == 0)
                    << "a temporary file is left: " << f.path();
        }
    }
};

TEST_F(DeliveryMatrixTest, EveryRecipientHoldsOneCopyWhateverCallFails) {
    const TScenario scenarios[] = {
        {"two remote domains", "<a@one.net>;<b@two.net>;<c@two.net>", {}, {"a@one.net", "b@two.net", "c@two.net"}},
        {"remote domains and a source route", "<a@one.net>;<@relay.net:d@four.net>;<b@two.net>", {},
         {"a@one.net", "b@two.net"}},
    };
    const int errors[] = {EIO, ENOSPC, EACCES};
    for (const TScenario& s : scenarios) {
        SCOPED_TRACE(s.Name);
        std::vector<std::string> paths;
        const uint64_t n = Deliver(s, 0, 0, &paths);
        CheckOnce(s);
        ASSERT_GT(n, 0u);
        ASSERT_EQ(paths.size(), n);
        std::cout << "[ matrix   ] " << s.Name << ": N = " << n << std::endl;
        for (uint64_t k = 1; k <= n; ++k) {
            SCOPED_TRACE("call " + std::to_string(k) + " of " + std::to_string(n) + " fails (" + paths[k - 1] + ")");
            Deliver(s, k, errors[k % 3]);
            CheckOnce(s);
            if (HasFailure()) return;
        }
    }
}

} // namespace
} // namespace corvane
