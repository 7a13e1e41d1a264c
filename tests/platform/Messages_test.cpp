/*
 * Tests per-thread message queues, the window procedures fed from them and the application loop on
 * top. Messages may be posted from any thread, but a procedure runs only when the owning thread
 * dispatches, so the state it records needs no lock. Tests that would leave a queue behind run on
 * a thread of their own.
 */
#include "platform/Messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Application.h"
#include "platform/LastError.h"
#include "platform/Threads.h"

using namespace corvane;

TEST(Messages, AThreadQueueKeepsOrderAndExistsOnceTheThreadAsksForIt) {
    std::atomic<uint32_t> id{0};
    std::atomic<bool> ready{false};
    std::vector<uint32_t> seen;
    std::thread t([&] {
        TMsg m;
        PeekMessage(m, false);  // makes the queue
        // The id is stored before ready is set, so the posting thread can't read it as 0 once its
        // wait ends.
        id = GetCurrentThreadId();
        ready = true;
        while (GetMessage(m)) seen.push_back(m.message);
        // GetMessage returns false for the quit message but still fills m, which is how the exit
        // value 3 arrives.
        EXPECT_EQ(m.message, WM_QUIT);
        EXPECT_EQ(m.wParam, 3);
        DestroyThreadQueue();
    });
    while (!ready) std::this_thread::yield();
    for (uint32_t i = 1; i <= 5; ++i) EXPECT_TRUE(PostThreadMessage(id, WM_USER + i, 0, 0));
    EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 3, 0));
    // Must come before seen is read, as the vector itself is not synchronized.
    t.join();
    EXPECT_EQ(seen, (std::vector<uint32_t>{WM_USER + 1, WM_USER + 2, WM_USER + 3, WM_USER + 4, WM_USER + 5}));
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0)) << "its queue went with it";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(Messages, PeekAndTimedWaitsDoNotBlock) {
    TMsg m;
    while (PeekMessage(m, true)) {  // what earlier tests of this thread left
    }
    EXPECT_FALSE(PeekMessage(m, true));
    // A wait that runs out gives -1, distinct from the 1 returned for a message.
    EXPECT_EQ(GetMessageTimeout(m, 10), -1);
    PostQuitMessage(7);
    EXPECT_TRUE(PeekMessage(m, false));
    EXPECT_TRUE(PeekMessage(m, true)) << "looking did not take it";
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_FALSE(PeekMessage(m, true));
}

// Runs Body on a thread of its own, whose queue starts empty and goes with it.
template <class F>
void OnFreshThread(F Body) {
    std::thread t([&] {
        // A failed ASSERT inside Body returns from Body alone, so the queue is still destroyed. An
        // exception leaving Body would end the whole test program.
        Body();
        DestroyThreadQueue();
    });
    t.join();
}

TEST(Messages, AWindowsMessagesReachItsProcedureOnItsThread) {
    OnFreshThread([] {
        std::vector<std::pair<uint32_t, intptr_t>> got;
        // Records the sum and returns the product, so for 2 and 3 the recorded 5 can't be confused
        // with the 6 that DispatchMessage hands back.
        const THWnd w = AllocateHWnd([&](uint32_t msg, TWParam wp, TLParam lp) -> intptr_t {
            got.push_back({msg, wp + lp});
            return wp * lp;
        });
        ASSERT_TRUE(IsWindow(w));
        std::thread other([&] { EXPECT_TRUE(PostMessage(w, WM_USER + 1, 2, 3)); });
        other.join();
        TMsg m;
        // The bounded wait makes a lost message fail the test instead of hanging it.
        ASSERT_EQ(GetMessageTimeout(m, 60000), 1);
        EXPECT_EQ(m.hwnd, w);
        EXPECT_EQ(DispatchMessage(m), 6);
        EXPECT_EQ(got, (std::vector<std::pair<uint32_t, intptr_t>>{{WM_USER + 1, 5}}));
        DeallocateHWnd(w);
        EXPECT_FALSE(IsWindow(w));
        EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
        // m still carries the old handle; dispatching it must do nothing, which the unchanged
        // return of 0 shows.
        EXPECT_EQ(DispatchMessage(m), 0) << "a window that is gone";
    });
}

TEST(TApplication, RunsItsLoopUntilTerminatedAndHandsExceptionsToItsHandler) {
    OnFreshThread([] {
        TApplication app;
        app.Title = "test";
        std::vector<std::string> errors;
        app.OnException = [&](const std::exception& e) { errors.push_back(e.what()); };
        int calls = 0;
        const THWnd w = AllocateHWnd([&](uint32_t msg, TWParam, TLParam) -> intptr_t {
            ++calls;
            // Thrown after the count is raised, so this message is one of the three calls
            // expected. The loop must pass the exception to OnException and go on to the next
            // message.
            if (msg == WM_USER) throw std::runtime_error("window procedure failed");
            if (msg == WM_CLOSE) app.Terminate();
            return 0;
        });
        PostMessage(w, WM_USER, 0, 0);
        PostMessage(w, WM_USER + 1, 0, 0);
        // Posted from another thread, possibly before Run starts waiting; the queue keeps it
        // either way. It follows the two earlier posts, so Terminate comes last.
        std::thread closer([&] { PostMessage(w, WM_CLOSE, 0, 0); });
        app.Run();
        closer.join();
        EXPECT_TRUE(app.Terminated());
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(errors, std::vector<std::string>{"window procedure failed"});
        DeallocateHWnd(w);
    });
}

TEST(TApplication, OwnsWhatItCreatesAndFreesItNewestFirst) {
    // Static because a local class such as TForm can't use an automatic variable of the enclosing
    // function.
    static std::vector<int> freed;
    struct TForm : TObject {
        int N = 0;
        ~TForm() override { freed.push_back(N); }
    };
    // The static list outlives the test, so a repeated run in the same process would otherwise
    // start with old entries.
    freed.clear();
    {
        TApplication app;
        TForm* a = nullptr;
        TForm* b = nullptr;
        // CreateForm sets the pointer but the application keeps ownership, so the test must not
        // delete the form.
        app.CreateForm(a);
        app.CreateForm(b);
        a->N = 1;
        b->N = 2;
    }
    EXPECT_EQ(freed, (std::vector<int>{2, 1}));
}
