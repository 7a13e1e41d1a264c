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
#include "support/ChildProcess.h"
#include "support/PeerText.h"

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
    std::map<std::string, std::string> fields;
    TChildProcess py;
    if (!py.Start("/usr/bin/python3", [&] {
            std::vector<std::string> a{std::string(CORVANE_TEST_DATA) + "/queue_peer.py"};
            a.insert(a.end(), Args.begin(), Args.end());
            return a;
        }()))
        return {{"ERROR", "python3 did not start"}};
    std::string output;
    for (std::string line = py.ReadLine(); !line.empty(); line = py.ReadLine()) {
        output += line + "\n";
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = UnescapePeerText(line.substr(eq + 1));
    }
    if (py.Wait() != 0 || !fields.count("END")) fields["ERROR"] = output;
    return fields;
}

} // namespace corvane::testing
