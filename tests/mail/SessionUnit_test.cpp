// The session table: records added, changed and removed per service slot.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mail/SessionUnit.h"

namespace corvane {
namespace {

// Drives the session table through its add, find, update, remove and list functions. The table is
// shared by the whole process, so the fixture empties it before and after each test. Callers work
// on copies: a record is found by slot and ID, changed outside the table and written back with
// UpdateSession. Make leaves the ID alone, since AddSession hands it out.
class SessionUnitTest : public ::testing::Test {
protected:
    void SetUp() override { InitSessionUnit(); }
    void TearDown() override { InitSessionUnit(); }
    static TSession Make(uint8_t Protocol, const char* IP) {
        TSession s;
        s.Protocol = Protocol;
        s.Status = ssActive;
        s.IP = IP;
        return s;
    }
};

TEST_F(SessionUnitTest, RecordsLiveInTheSlotOfTheirService) {
    const uint32_t a = AddSession(Make(0, "10.0.0.1"));
    const uint32_t b = AddSession(Make(0, "10.0.0.2"));
    const uint32_t c = AddSession(Make(31, "10.0.0.3"));
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    ASSERT_EQ(GetSessions(0).size(), 2u);
    EXPECT_EQ(GetSessions(0)[0].IP.Str(), "10.0.0.1");
    // A slot lists its records in the order they were added.
    EXPECT_EQ(GetSessions(0)[1].ID, b);
    EXPECT_EQ(GetSessions(31).size(), 1u);
    EXPECT_TRUE(GetSessions(12).empty());

    TSession s;
    ASSERT_TRUE(FindSession(0, b, s));
    s.Status = ssSuccess;
    s.Amount = 4096;
    s.Value = "done";
    EXPECT_TRUE(UpdateSession(s));
    TSession back;
    ASSERT_TRUE(FindSession(0, b, back));
    EXPECT_EQ(back.Status, ssSuccess);
    EXPECT_EQ(back.Amount, 4096u);
    EXPECT_EQ(back.Value.Str(), "done");
    EXPECT_FALSE(FindSession(31, b, back));  // another slot

    EXPECT_TRUE(RemoveSession(0, a));
    EXPECT_FALSE(RemoveSession(0, a));
    EXPECT_FALSE(RemoveSession(31, b));
    ASSERT_EQ(GetSessions(0).size(), 1u);
    EXPECT_EQ(GetSessions(0)[0].ID, b);
    // The copy still names slot 0 but now carries the ID of the removed record. An update must not
    // bring that record back.
    s.ID = a;
    EXPECT_FALSE(UpdateSession(s));  // removed
}

TEST_F(SessionUnitTest, ServicesOutsideTheTableAreRefused) {
    // Slots run from 0 to 31, and 0 as an ID means refused, so no stored record may have it.
    EXPECT_EQ(AddSession(Make(32, "x")), 0u);
    EXPECT_EQ(AddSession(Make(255, "x")), 0u);
    TSession s = Make(32, "x");
    EXPECT_FALSE(UpdateSession(s));
    EXPECT_FALSE(RemoveSession(32, 1));
    EXPECT_FALSE(FindSession(32, 1, s));
    EXPECT_TRUE(GetSessions(40).empty());
}

TEST_F(SessionUnitTest, StartUpEmptiesEverySlot) {
    AddSession(Make(3, "a"));
    AddSession(Make(16, "b"));
    InitSessionUnit();
    for (uint8_t p = 0; p < SessionSlotCount; ++p) EXPECT_TRUE(GetSessions(p).empty()) << int(p);
}

TEST_F(SessionUnitTest, ConcurrentChangesKeepEveryRecord) {
    constexpr int Threads = 4, PerThread = 200;
    std::vector<std::thread> threads;
    // Each thread fills a slot of its own, 0 to 3, and removes every second record again, leaving
    // 200 of its 400.
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < PerThread; ++i) {
                const uint32_t keep = AddSession(Make(uint8_t(t), "keep"));
                const uint32_t drop = AddSession(Make(uint8_t(t), "drop"));
                TSession s;
                // Nothing is asserted inside the threads; a lost record or update shows in the
                // checks after the join.
                if (FindSession(uint8_t(t), keep, s)) {
                    s.Duration = uint32_t(i);
                    UpdateSession(s);
                }
                RemoveSession(uint8_t(t), drop);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < Threads; ++t) {
        const auto sessions = GetSessions(uint8_t(t));
        // Stops here on a wrong count, as the loop below indexes up to PerThread.
        ASSERT_EQ(sessions.size(), size_t(PerThread)) << t;
        for (int i = 0; i < PerThread; ++i) {
            EXPECT_EQ(sessions[i].IP.Str(), "keep");
            // One thread adds to the slot in order and removal keeps that order, so the record at
            // i was made in round i.
            EXPECT_EQ(sessions[i].Duration, uint32_t(i));
        }
    }
}

} // namespace
} // namespace corvane
