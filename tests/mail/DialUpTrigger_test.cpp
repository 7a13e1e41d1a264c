// Dialling on demand: the count of waiting queue files against the
// threshold, the listed header lines, and the command to the control
// service.
#include "mail/DialUpTrigger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "QueueFilesSupport.h"
#include "mail/MailQueueUnit.h"
#include "runtime/SharedSettings.h"
#include "support/RecordingService.h"
#include "support/Waiting.h"

namespace corvane {
namespace {

class DialUpTest : public testing::QueueFilesTest {
protected:
    // Sends a marker after whatever the code under test posted and waits
    // for it: the messages before it are all there are.
    std::vector<std::string> Settled(testing::TRecordingService& Service, TServiceType Kind) {
        const auto markers = [&] {
            const auto m = Service.Messages();
            return std::count(m.begin(), m.end(), "4242 0 0");
        };
        const auto before = markers();
        PostServiceMessage(Kind, 4242, 0, 0);
        testing::WaitUntil([&] { return markers() == before + 1; });
        auto m = Service.Messages();
        m.erase(std::remove(m.begin(), m.end(), "4242 0 0"), m.end());
        return m;
    }
};

TEST_F(DialUpTest, WaitingFilesOfTheTimeSlotAndTheOutgoingQueueReachTheThreshold) {
    testing::TRecordingService control(stControl);
    ASSERT_TRUE(control.Started());
    SharedSettings().DialUpQueueThreshold = 5;
    for (const char* f : {"o1.tmp", "o2.tmp", "o3.dat"}) Put(std::string("out/") + f, "x");
    // A minute that turns between the files and the count is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string slot, slotAfter;
        QueueTimeSlotFolder(true, slot, Now());
        std::filesystem::remove_all(P("sched"));
        const std::string folder = "sched/" + slot.substr(0, slot.size() - 1) + "/";
        for (const char* f : {"s1.tmp", "s2.tmp", "s3.tmp"}) Put(folder + f, "x");
        SharedSettings().DialUpQueueThreshold = 5;
        const bool five = TriggerDialUp({}, false);
        SharedSettings().DialUpQueueThreshold = 6;
        const bool six = TriggerDialUp({}, false);
        QueueTimeSlotFolder(true, slotAfter, Now());
        if (slot != slotAfter) continue;
        EXPECT_TRUE(five);
        EXPECT_FALSE(six);
        EXPECT_EQ(Settled(control, stControl), std::vector<std::string>{"1290 0 0"});
        return;
    }
    FAIL() << "the minute kept turning";
}

TEST_F(DialUpTest, ListedHeaderLinesDialAndTheBodyIsNotRead) {
    testing::TRecordingService control(stControl);
    ASSERT_TRUE(control.Started());
    Put("dialheader.dat", "# lines that bring the line up\r\nX-Dial: Now  // urgent mail\r\n\r\nPriority: urgent\r\n");
    SharedSettings().DialUpHeaderCheck = 1;
    struct {
        const char* Name;
        const char* Message;
        bool Dial;
    } cases[] = {
        {"listed line", "Subject: a\r\nX-Dial: Now\r\n\r\nbody\r\n", true},
        {"other letter case and blanks", "Subject: a\r\n  priority: URGENT  \r\n\r\nbody\r\n", true},
        {"only in the body", "Subject: a\r\n\r\nX-Dial: Now\r\n", false},
        {"a longer value", "X-Dial: Now please\r\n\r\n", false},
        {"the comment is no part of the line", "X-Dial: Now  // urgent mail\r\n\r\n", false},
        {"no header end, listed", "Subject: a\r\nX-Dial: Now", true},
        {"no header end, not listed", "Subject: a\r\nX-Other: 1", false},
    };
    int dialled = 0;
    for (const auto& k : cases) {
        Put("m.eml", k.Message);
        EXPECT_EQ(HasDialHeader(I("m.eml")), k.Dial) << k.Name;
        EXPECT_EQ(TriggerDialUp(I("m.eml"), false), k.Dial) << k.Name;
        dialled += k.Dial;
    }
    SharedSettings().DialUpHeaderCheck = 0;
    Put("m.eml", cases[0].Message);
    EXPECT_FALSE(TriggerDialUp(I("m.eml"), false)) << "header check off";
    EXPECT_TRUE(TriggerDialUp({}, /*Force=*/true));
    EXPECT_EQ(Settled(control, stControl).size(), static_cast<size_t>(dialled + 1));
    std::filesystem::remove(P("dialheader.dat"));
    EXPECT_FALSE(HasDialHeader(I("m.eml"))) << "no list";
}

} // namespace
} // namespace corvane
