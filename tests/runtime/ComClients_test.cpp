#include "runtime/ComClients.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Threads.h"
#include "support/ChildProcess.h"
#include "support/RunFolderTest.h"

using namespace corvane;
using corvane::testing::TChildProcess;
using corvane::testing::TRunFolderTest;

namespace {

// Spins until Cond holds; used to see a thread reach its wait.
template <class F>
void Await(F Cond) {
    while (!Cond()) std::this_thread::yield();
}

class ComClientsTest : public TRunFolderTest {
protected:
    // The mail transfer service's pipe, served by a peer process.
    void ServeMailService(bool RefuseStreams = false) {
        std::vector<std::string> args = {"serve", "CorvaneSMTP"};
        if (RefuseStreams) args.push_back("nostreams");
        ASSERT_TRUE(FPeer.Start(CORVANE_RUNTIME_PEER, args));
        ASSERT_EQ(FPeer.ReadLine(), "ready");
    }
    TChildProcess FPeer;
};

} // namespace

TEST(TRequestQueue, HandsOutRequestsOldestFirstAndSignalsWhileItHoldsAny) {
    TRequestQueue q;
    EXPECT_EQ(q.Event.WaitFor(0), TWaitResult::wrTimeout);
    EXPECT_EQ(q.Pop(), nullptr);
    q.InitWork("1", "first");
    q.InitWork("2", "second");
    EXPECT_EQ(q.Event.WaitFor(0), TWaitResult::wrSignaled);
    for (const char* want : {"first", "second"}) {
        std::unique_ptr<TRequestQueuElement> e(q.Pop());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->RequestData, want);
    }
    EXPECT_EQ(q.Event.WaitFor(0), TWaitResult::wrSignaled) << "reset only by a pop that finds nothing";
    EXPECT_EQ(q.Pop(), nullptr);
    EXPECT_EQ(q.Event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(TResponseQueue, AResponseThatCameFirstIsHandedOverAtOnce) {
    TResponseQueue q;
    EXPECT_EQ(q.SpareCount(), TResponseQueue::InitialSpareItems);
    ASSERT_TRUE(q.InitWork("7"));
    EXPECT_FALSE(q.InitWork("7")) << "already pending";
    EXPECT_TRUE(q.FinishWork("7", "the answer"));
    std::string r;
    EXPECT_TRUE(q.WaitForResponse("7", r));
    EXPECT_EQ(r, "the answer");
    EXPECT_EQ(q.PendingCount(), 0);
    EXPECT_EQ(q.SpareCount(), TResponseQueue::InitialSpareItems) << "the element went back to the spares";
    EXPECT_FALSE(q.WaitForResponse("7", r)) << "done: no longer pending";
    EXPECT_FALSE(q.FinishWork("7", "late")) << "a response for nobody is dropped";
}

TEST(TResponseQueue, WaitingForAnIdNeverSentReturnsAtOnce) {
    TResponseQueue q;
    std::string r = "stale";
    EXPECT_FALSE(q.WaitForResponse("never", r));
    EXPECT_EQ(r, "stale");
}

TEST(TResponseQueue, OneWaiterPerIdAndTheResponseWakesIt) {
    TResponseQueue q;
    ASSERT_TRUE(q.InitWork("9"));
    std::string first;
    bool ok = false;
    std::thread waiter([&] { ok = q.WaitForResponse("9", first); });
    Await([&] { return q.HasWaiter("9"); });
    std::string second;
    EXPECT_FALSE(q.WaitForResponse("9", second)) << "a second waiter is turned away";
    EXPECT_TRUE(q.FinishWork("9", "x_y with blanks "));
    waiter.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(first, "x_y with blanks ");
}

TEST(TResponseQueue, FailedAndTimedOutWaitsEndAndForgetTheId) {
    TResponseQueue q;
    ASSERT_TRUE(q.InitWork("a"));
    ASSERT_TRUE(q.InitWork("b"));
    ASSERT_TRUE(q.InitWork("c"));
    std::string r;
    EXPECT_FALSE(q.WaitForResponse("a", r, /*TimeOut=*/20));
    EXPECT_FALSE(q.FinishWork("a", "too late"));
    bool ok = true;
    std::thread waiter([&] { ok = q.WaitForResponse("b", r); });
    EXPECT_TRUE(q.FailWork("b"));
    waiter.join();
    EXPECT_FALSE(ok);
    q.FailAll();
    EXPECT_FALSE(q.WaitForResponse("c", r));
    EXPECT_EQ(q.PendingCount(), 0);
}

TEST(TResponseQueue, OnlyPendingRequestsGoOutAndABreakFailsOnlyWhatWentOut) {
    TResponseQueue q;
    ASSERT_TRUE(q.InitWork("gave-up"));
    std::string r;
    EXPECT_FALSE(q.WaitForResponse("gave-up", r, /*TimeOut=*/1));
    EXPECT_FALSE(q.MarkSent("gave-up")) << "its caller was told it failed";
    ASSERT_TRUE(q.InitWork("failed"));
    ASSERT_TRUE(q.FailWork("failed"));
    EXPECT_FALSE(q.MarkSent("failed"));
    ASSERT_TRUE(q.InitWork("sent"));
    ASSERT_TRUE(q.InitWork("queued"));
    EXPECT_TRUE(q.MarkSent("sent"));
    q.FailSent();
    EXPECT_FALSE(q.WaitForResponse("sent", r));
    EXPECT_TRUE(q.FinishWork("queued", "answer")) << "carried by no stream: still pending";
    EXPECT_TRUE(q.WaitForResponse("queued", r));
    EXPECT_EQ(r, "answer");
}

TEST_F(ComClientsTest, RequestIdsAreUniqueAndSeparateTheirParts) {
    TSingleComClient client(stSMTP, "", "client", /*WorkerCount=*/0);
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    TCriticalSection lock;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const std::string id = client.SendRequest("r");
                TSectionGuard g(lock);
                ids.insert(id);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ids.size(), 200u);
    for (const std::string& id : ids) {
        EXPECT_EQ(id.find('_'), std::string::npos) << id;
        const size_t a = id.find('-'), b = id.rfind('-');
        ASSERT_NE(a, b) << id;
        EXPECT_EQ(id.substr(0, a), std::to_string(reinterpret_cast<uintptr_t>(&client)));
    }
    const std::string mine = client.SendRequest("r");
    EXPECT_EQ(mine.substr(mine.rfind('-') + 1), std::to_string(GetCurrentThreadId()));
    EXPECT_EQ(mine.substr(mine.find('-') + 1, mine.rfind('-') - mine.find('-') - 1), "201");
}

TEST_F(ComClientsTest, ClientsAreMadeOncePerKindAndHost) {
    TMultiComClient multi;
    EXPECT_EQ(multi.ClientId.size(), 32u);
    EXPECT_EQ(multi.Client(stSMTP, "", false), nullptr);
    std::string r;
    EXPECT_FALSE(multi.WaitForResponse("x", stSMTP, "", r)) << "no client yet";
    TSingleComClient* local = multi.Client(stSMTP, "", true);
    EXPECT_EQ(multi.Client(stSMTP, "", true), local);
    TSingleComClient* a = multi.Client(stSMTP, "a.example", true);
    TSingleComClient* b = multi.Client(stSMTP, "b.example", true);
    EXPECT_NE(a, b);
    EXPECT_NE(a, local);
    EXPECT_EQ(multi.Client(stSMTP, "A.EXAMPLE", false), a) << "host names ignore case";
    EXPECT_NE(multi.Client(stIM, "", true), local);
    EXPECT_EQ(local->ClientId, multi.ClientId);
    EXPECT_EQ(multi.SendRequest("x", static_cast<TServiceType>(40), ""), "") << "no such kind";
}

TEST_F(ComClientsTest, RequestsAndResponsesCrossToTheMailServiceAndBack) {
    ServeMailService();
    TMultiComClient multi;
    std::vector<std::thread> callers;
    std::vector<std::string> answers(6);
    for (int t = 0; t < 6; ++t)
        callers.emplace_back([&, t] {
            const std::string data = "request " + std::to_string(t) + " _with_ blanks ";
            const std::string id = multi.SendRequest(data, t % 2 ? stIM : stSMTP, t < 4 ? "" : "remote.example");
            std::string r;
            if (multi.WaitForResponse(id, t % 2 ? stIM : stSMTP, t < 4 ? "" : "remote.example", r)) answers[t] = r;
        });
    for (auto& c : callers) c.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(answers[t], "echo:request " + std::to_string(t) + " _with_ blanks ");
}

TEST_F(ComClientsTest, ABrokenResponseStreamFailsItsWaitersInsteadOfLeavingThemWaiting) {
    ServeMailService();
    TMultiComClient multi;
    std::string r;
    const std::string ok = multi.SendRequest("before", stSMTP, "");
    ASSERT_TRUE(multi.WaitForResponse(ok, stSMTP, "", r));
    const std::string broken = multi.SendRequest("break", stSMTP, "");
    EXPECT_FALSE(multi.WaitForResponse(broken, stSMTP, "", r));
    // The streams are opened again for what follows.
    const std::string after = multi.SendRequest("after", stSMTP, "");
    EXPECT_TRUE(multi.WaitForResponse(after, stSMTP, "", r));
    EXPECT_EQ(r, "echo:after");
}

TEST_F(ComClientsTest, ARequestWhoseWaiterGaveUpIsNeverSent) {
    ServeMailService();
    // No workers yet: both requests wait in the queue.
    TSingleComClient client(stSMTP, "", "given-up-client", /*WorkerCount=*/0);
    std::string r;
    // Were it sent, "break" would hang up the response stream and fail the
    // waiter of "after".
    const std::string broken = client.SendRequest("break");
    EXPECT_FALSE(client.WaitForResponse(broken, r, /*TimeOut=*/1));
    const std::string after = client.SendRequest("after");
    client.AddWorkers(1);
    EXPECT_TRUE(client.WaitForResponse(after, r));
    EXPECT_EQ(r, "echo:after");
}

TEST_F(ComClientsTest, AServiceThatRefusesTheStreamsFailsTheWaiter) {
    ServeMailService(/*RefuseStreams=*/true);
    TMultiComClient multi;
    const std::string id = multi.SendRequest("refused", stSMTP, "");
    ASSERT_FALSE(id.empty());
    std::string r;
    EXPECT_FALSE(multi.WaitForResponse(id, stSMTP, "", r));
}

TEST_F(ComClientsTest, WithoutTheMailServiceARequestFailsItsWaiter) {
    TMultiComClient multi;
    const std::string id = multi.SendRequest("nobody hears", stSMTP, "");
    ASSERT_FALSE(id.empty());
    std::string r;
    EXPECT_FALSE(multi.WaitForResponse(id, stSMTP, "", r));
}
