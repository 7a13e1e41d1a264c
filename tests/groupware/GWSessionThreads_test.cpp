// Calls on one session from several threads: one call at a time, notices
// from other sessions weighed by the session's own thread, and a log-out
// while another thread's call runs. Built also under ThreadSanitizer
// (scripts/tsan.sh), where any race between the calls fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "GWSessionFixture.h"
#include "groupware/GWGroups.h"
#include "groupware/GWLookups.h"
#include "platform/SyncObjs.h"

namespace corvane {
namespace {

class GWSessionThreadsTest : public ::testing::Test, protected testing::TGWSessionFixture {
protected:
    void SetUp() override {
        SetUpDatabase(testing::TGWBackend::SQLite);
        InitGWGroups();
        ASSERT_TRUE(CreateOwner("jo@example.com", nullptr, JoID, 0));
        Jo = LogIn();
        Jo2 = LogIn();
    }
    void TearDown() override {
        Jo.Reset();
        Jo2.Reset();
        TearDownDatabase();
    }
    TGWSessionRef LogIn() {
        TGWSessionRef s = CreateGWSession();
        EXPECT_TRUE(s);
        s->OwnerID = JoID;
        s->Email = "jo@example.com";
        s->Sharing = true;
        return s;
    }

    std::string JoID;
    TGWSessionRef Jo, Jo2;
};

TEST_F(GWSessionThreadsTest, ACallWaitsForTheCallRunningOnItsSession) {
    const std::string id = Jo->SessionID;
    TGWSessionRef held = FindGWSession(id, false);
    ASSERT_TRUE(held);
    held->LastError = 1;
    TSimpleEvent answered;
    std::string seen;
    std::thread other([&] {
        seen = GetLastError(id);
        answered.SetEvent();
    });
    // The other call cannot read the session while this one holds it...
    EXPECT_EQ(answered.WaitFor(200), TWaitResult::wrTimeout);
    held->LastError = 7;
    // ...and a nested lookup on this thread goes on.
    EXPECT_EQ(GetLastError(id), "7");
    held.Reset();
    EXPECT_EQ(answered.WaitFor(0xFFFFFFFFu), TWaitResult::wrSignaled);
    other.join();
    EXPECT_EQ(seen, "7");
}

TEST_F(GWSessionThreadsTest, TwoThreadsOnOneSessionAndNoticesFromAnother) {
    const std::string id = Jo->SessionID;
    std::string primary2;
    ASSERT_TRUE(OpenGroup(Jo2->SessionID, "*", "", primary2, 0));
    const std::string group = GetOwnGroupID(JoID, {});
    ASSERT_FALSE(group.empty());
    constexpr int Rounds = 40;
    std::atomic<int> failed{0};
    auto caller = [&](int Which) {
        for (int i = 0; i < Rounds; ++i) {
            std::string opened;
            if (!OpenGroup(id, "*", "", opened, 0) || opened.empty()) ++failed;
            if (Which == 0) {
                std::string list;
                if (!GetGroupList(id, "", list)) ++failed;
            } else {
                // The other thread may have reopened the groups since.
                CloseGroupSession(opened);
            }
        }
    };
    // Another session of the owner tells the others of its changes.
    auto notifier = [&] {
        const int32_t kinds[] = {GroupNoticeRefresh, GroupNoticeSubscribe, GroupNoticeTags};
        for (int i = 0; i < Rounds; ++i) {
            TGWSessionRef s = FindGWSession(Jo2->SessionID, false);
            if (!s) {
                ++failed;
                continue;
            }
            NotifyGroupSessions(*s, group, kinds[i % 3], false, {}, {});
        }
    };
    std::thread a(caller, 0), b(caller, 1), c(notifier);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failed.load(), 0);
    // Every notice left for the session was taken by its own thread.
    TGWSessionRef s = FindGWSession(id, false);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->DeferredActions.empty());
}

TEST_F(GWSessionThreadsTest, ALogoutWaitsForTheCallRunningOnTheSession) {
    const std::string id = Jo->SessionID;
    std::string primary;
    ASSERT_TRUE(OpenGroup(id, "*", "", primary, 0));
    TSimpleEvent started;
    std::atomic<int> afterLogout{0};
    std::atomic<bool> loggedOut{false};
    std::thread caller([&] {
        for (int i = 0; i < 1000; ++i) {
            TGWSessionRef s = FindGWSession(id, false);
            if (!s) break;
            started.SetEvent();
            // Within one call the session and its entries stay.
            if (loggedOut.load()) ++afterLogout;
            std::string opened;
            OpenGroup(id, "*", "", opened, 0);
            if (s->GroupSessions.empty() || s->GroupSessions[0].GroupSessionID != opened) ++afterLogout;
        }
    });
    ASSERT_EQ(started.WaitFor(0xFFFFFFFFu), TWaitResult::wrSignaled);
    EXPECT_TRUE(LogoutUser(id));
    loggedOut.store(true);
    caller.join();
    EXPECT_EQ(afterLogout.load(), 0);
    EXPECT_FALSE(FindGWSession(id, false));
    EXPECT_FALSE(LogoutUser(id));
}

// A session ends while other threads keep calling on it or wait for it: by
// a log-out notice from another session (the session's own next lookup
// logs it out), by a log-out from another thread, and by a log-out from the
// thread that holds it. Nothing is reached after it ended, and no object is
// used after it was freed (AddressSanitizer in the main build).
TEST_F(GWSessionThreadsTest, ASessionEndingWhileOthersCallOrWaitOnItIsReachedByNone) {
    std::string primary2;
    ASSERT_TRUE(OpenGroup(Jo2->SessionID, "*", "", primary2, 0));
    const std::string group = GetOwnGroupID(JoID, {});
    ASSERT_FALSE(group.empty());
    enum TEnd { ByNotice, ByOtherThread, ByHolder };
    for (const TEnd end : {ByNotice, ByOtherThread, ByHolder}) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(::testing::Message() << "end " << end << " round " << round);
            std::string id;
            {
                TGWSessionRef s = LogIn();
                ASSERT_TRUE(s);
                id = s->SessionID;
            }
            std::string primary;
            ASSERT_TRUE(OpenGroup(id, "*", "", primary, 0));
            TSimpleEvent running;
            std::atomic<bool> ended{false};
            std::atomic<int> reachedAfterEnd{0};
            auto caller = [&](int Which) {
                for (int i = 0; i < 100000; ++i) {
                    TGWSessionRef s = FindGWSession(id, false);
                    if (!s) break;
                    running.SetEvent();
                    if (ended.load()) ++reachedAfterEnd;
                    std::string opened;
                    if (Which == 0) {
                        OpenGroup(id, "*", "", opened, 0);
                    } else {
                        std::string list;
                        GetGroupList(id, "", list);
                    }
                    for (const TGroupSession& g : s->GroupSessions) opened += g.GroupSessionID;
                }
            };
            std::thread a(caller, 0), b(caller, 1);
            ASSERT_EQ(running.WaitFor(0xFFFFFFFFu), TWaitResult::wrSignaled);
            switch (end) {
            case ByNotice: {
                TGWSessionRef sender = FindGWSession(Jo2->SessionID, false);
                ASSERT_TRUE(sender);
                NotifyGroupSessions(*sender, group, GroupNoticeLogout, true, "anyone", {});
                break;
            }
            case ByOtherThread:
                EXPECT_TRUE(LogoutUser(id));
                ended.store(true);
                break;
            case ByHolder: {
                TGWSessionRef held = FindGWSession(id, false);
                ASSERT_TRUE(held);
                EXPECT_TRUE(LogoutUser(id));
                ended.store(true);
                // The holder's call goes on with its session intact.
                EXPECT_FALSE(held->GroupSessions.empty());
                EXPECT_FALSE(LogoutUser(id));
                break;
            }
            }
            a.join();
            b.join();
            EXPECT_EQ(reachedAfterEnd.load(), 0);
            EXPECT_FALSE(FindGWSession(id, false));
            EXPECT_FALSE(LogoutUser(id));
        }
    }
    // The sender's own session is only counted, never ended by its notice.
    EXPECT_TRUE(FindGWSession(Jo2->SessionID, false));
}

// An idle session is left one notice per group change by every other
// session; a change repeated while it idles is kept once (at its latest
// place), so its queue stays as small as the distinct changes, and its next
// call still sees every change.
TEST_F(GWSessionThreadsTest, AnIdleSessionKeepsARepeatedNoticeOnce) {
    std::string primary, primary2;
    ASSERT_TRUE(OpenGroup(Jo->SessionID, "*", "", primary, 0));
    ASSERT_TRUE(OpenGroup(Jo2->SessionID, "*", "", primary2, 0));
    const std::string group = GetOwnGroupID(JoID, {});
    ASSERT_FALSE(group.empty());
    uint32_t refresh = 0;
    {
        TGWSessionRef s = FindGWSession(Jo->SessionID, false);
        ASSERT_TRUE(s);
        refresh = s->FolderRefresh;
    }
    {
        TGWSessionRef sender = FindGWSession(Jo2->SessionID, false);
        ASSERT_TRUE(sender);
        for (int i = 0; i < 200; ++i) {
            NotifyGroupSessions(*sender, group, GroupNoticeRefresh, false, {}, {});
            NotifyGroupSessions(*sender, group, GroupNoticeTags, false, {}, {});
        }
        NotifyGroupSessions(*sender, group, GroupNoticeRefresh, false, {}, {});
    }
    // Nothing runs on the idle session meanwhile, so its queue is read here.
    ASSERT_EQ(Jo->DeferredActions.size(), 2u);
    EXPECT_EQ(Jo->DeferredActions[0].NoticeKind, GroupNoticeTags);
    EXPECT_EQ(Jo->DeferredActions[1].NoticeKind, GroupNoticeRefresh);
    TGWSessionRef s = FindGWSession(Jo->SessionID, false);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->DeferredActions.empty());
    EXPECT_NE(s->FolderRefresh, refresh);
}

// Actions other sessions leave run at the outermost lookup only: a nested
// lookup made by the call that holds the session never ends it or changes
// its entries under that call.
TEST_F(GWSessionThreadsTest, ANestedLookupLeavesTheWaitingActionsToTheNextCall) {
    std::string primary, primary2;
    ASSERT_TRUE(OpenGroup(Jo->SessionID, "*", "", primary, 0));
    ASSERT_TRUE(OpenGroup(Jo2->SessionID, "*", "", primary2, 0));
    const std::string group = GetOwnGroupID(JoID, {});
    const std::string id = Jo->SessionID;
    {
        TGWSessionRef held = FindGWSession(id, false);
        ASSERT_TRUE(held);
        {
            TGWSessionRef sender = FindGWSession(Jo2->SessionID, false);
            ASSERT_TRUE(sender);
            NotifyGroupSessions(*sender, group, GroupNoticeLogout, true, "anyone", {});
        }
        const size_t entries = held->GroupSessions.size();
        held->LastError = 9;
        EXPECT_EQ(GetLastError(id), "9");
        EXPECT_TRUE(FindGWSession(primary, false));
        EXPECT_EQ(held->GroupSessions.size(), entries);
    }
    // The next call takes the notice and the session ends.
    EXPECT_EQ(GetLastError(id), "");
    EXPECT_FALSE(FindGWSession(id, false));
}

} // namespace
} // namespace corvane
