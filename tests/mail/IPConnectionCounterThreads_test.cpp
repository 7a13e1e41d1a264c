// The connection counter while listener threads count and a service
// reloads its exceptions; also built alone under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mail/IPConnectionCounterUnit.h"
#include "support/TempFolder.h"

namespace corvane {
namespace {

// One loader thread reads exception files into a counter while several listener threads open and
// release connections on it. Once all threads have ended, the test checks that no exception was
// lost and no listener address stayed behind.
TEST(IPConnectionCounterThreadsTest, ReloadingWhileListenersCountKeepsTheTablesWhole) {
    constexpr int Files = 20, LinesPerFile = 40, Listeners = 4, Rounds = 300;
    testing::TTempFolder folder;
    std::vector<std::string> files;
    for (int f = 0; f < Files; ++f) {
        std::string text;
        for (int i = 0; i < LinesPerFile; ++i) {
            // Each pass adds one exact address with limit 3 and one range with limit 2, so the
            // files hold 800 different ranges.
            text += "172." + std::to_string(f) + "." + std::to_string(i) + ".1;3\n";
            text += "10." + std::to_string(f) + "." + std::to_string(i) + ".*;2\n";
        }
        files.push_back(folder.AddFile("limits" + std::to_string(f) + ".dat", text));
    }

    TIPConnectionCounter counter;
    std::atomic<int> started{0};
    std::atomic<bool> loaded{false};
    // Waiting for all listeners makes the loads overlap with counting.
    std::thread loader([&] {
        while (started.load() < Listeners) std::this_thread::yield();
        for (const std::string& f : files) counter.LoadBypassFile(f);
        loaded = true;
    });
    std::vector<std::thread> listeners;
    for (int t = 0; t < Listeners; ++t) {
        listeners.emplace_back([&, t] {
            ++started;
            // A listener runs at least 300 rounds and goes on until the last file is loaded,
            // whichever ends later.
            for (int r = 0; !loaded.load() || r < Rounds; ++r) {
                // New addresses grow the table while the loader adds to it.
                const std::string ip = "192.0." + std::to_string(t) + "." + std::to_string(r % 250);
                counter.RequireConnection(ip, 0);
                counter.ReleaseConnection(ip);
                const std::string inRange = "10." + std::to_string(r % Files) + "." + std::to_string(t) + ".9";
                // The third number is the listener's own, so an address has one connection open at
                // a time, below the range's limit of 2.
                counter.RequireConnection(inRange, 0);
                counter.ReleaseConnection(inRange);
            }
        });
    }
    loader.join();
    for (std::thread& t : listeners) t.join();

    // Read directly only after both joins, when no thread changes the table.
    EXPECT_EQ(counter.IPRanges.GetCount(), Files * LinesPerFile);
    int32_t limit = 0, count = -1;
    for (int f = 0; f < Files; ++f) {
        ASSERT_NE(counter.GetCountInfo("172." + std::to_string(f) + ".7.1", limit, count), nullptr);
        EXPECT_EQ(limit, 3);
        EXPECT_EQ(count, 0);
    }
    // The listeners' own addresses went with their last connection.
    for (int t = 0; t < Listeners; ++t)
        EXPECT_EQ(counter.GetCountInfo("192.0." + std::to_string(t) + ".17", limit, count), nullptr);
}

} // namespace
} // namespace corvane
