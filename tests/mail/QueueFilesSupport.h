#pragma once
// Ground of the queue tests: the mail-queue, outgoing and scheduled-delivery
// folders below the test's folder (put back empty afterwards), the files
// in a folder, and the queue peer (data/queue_peer.py, zlib, base64 and
// struct only) that reads and writes them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "support/PeerScript.h"

namespace corvane::testing {

class QueueFilesTest : public MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        SetMailQueuePath(I("queue") + "\\");
        SetOutgoingQueuePath(I("out") + "\\");
        SetScheduledDeliveryPath(I("sched") + "\\");
        SetRetryIntervals({});
    }
    void TearDown() override {
        SetMailQueuePath("");
        SetOutgoingQueuePath("");
        SetScheduledDeliveryPath("");
        SetRetryIntervals({});
        SetSourceRouteHosts("");
        SetTrafficDelayActive(false);
        MailDeliveryTest::TearDown();
    }
    // Names of the files of Folder (relative to the test's folder), sorted.
    std::vector<std::string> Files(const std::string& Folder) const {
        std::vector<std::string> names;
        if (!std::filesystem::is_directory(P(Folder))) return names;
        for (const auto& f : std::filesystem::directory_iterator(P(Folder)))
            if (f.is_regular_file()) names.push_back(f.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The queue peer's NAME=value lines; "ERROR" holds the reason when it failed.
inline std::map<std::string, std::string> RunQueuePeer(const std::vector<std::string>& Args) {
    return RunPeerScript(std::string(CORVANE_TEST_DATA) + "/queue_peer.py", Args);
}

} // namespace corvane::testing
