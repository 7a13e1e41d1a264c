// The duplicate-delivery record: its text form both ways, the address sets
// and the reference count under concurrent releases.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "mail/DedupeObject.h"

namespace corvane {
namespace {

// Frees the record whatever its count when a test ends early.
struct TDedupeHolder {
    TDedupeObject* D;
    explicit TDedupeHolder(std::string_view Data) : D(TDedupeObject::Create(Data)) {}
    ~TDedupeHolder() {
        while (D) TDedupeObject::Release(D);
    }
};

TEST(DedupeObject, TextFormsReadAndWritten) {
    const struct {
        const char* Data;
        std::vector<const char*> Sent, Archived;
        const char* Exported;  // with one address per set, the walk order is fixed
    } cases[] = {
        {"", {}, {}, "sent=&archived="},
        {"a@x.com", {"a@x.com"}, {}, "sent=a%40x.com&archived="},
        // The old form: a plain list of sent addresses; empty items skipped.
        {"a@x.com;;b@y.com;", {"a@x.com", "b@y.com"}, {}, nullptr},
        {"sent=a%40x.com&archived=c%2Bd%40y.com", {"a@x.com"}, {"c+d@y.com"}, "sent=a%40x.com&archived=c%2Bd%40y.com"},
        {"sent=a%40x.com%3Bb%40x.com&archived=", {"a@x.com", "b@x.com"}, {}, nullptr},
        // "archived=" must come later than the start: else the whole text is a list.
        {"sent=&archived=x", {}, {"x"}, "sent=&archived=x"},
        {"sent=a", {"sent=a"}, {}, nullptr},
        // A broken percent code stays as it is.
        {"sent=a%4x.com%&archived=%zz", {"a%4x.com%"}, {"%zz"}, "sent=a%254x.com%25&archived=%25zz"},
    };
    for (const auto& c : cases) {
        TDedupeHolder h(c.Data);
        for (const char* a : c.Sent) EXPECT_TRUE(h.D->IsSent(a)) << c.Data << " " << a;
        if (c.Exported) {
            EXPECT_EQ(h.D->_Export(), c.Exported) << c.Data;
        }
        // Read back from its own text form, it answers the same.
        TDedupeHolder back(h.D->_Export());
        for (const char* a : c.Sent) EXPECT_TRUE(back.D->IsSent(a)) << c.Data << " " << a;
        for (const char* a : c.Archived) {
            EXPECT_TRUE(h.D->AlreadyArchived(a)) << c.Data << " " << a;
            EXPECT_TRUE(back.D->AlreadyArchived(a)) << c.Data << " " << a;
        }
        EXPECT_EQ(back.D->_Export(), h.D->_Export()) << c.Data;
    }
}

TEST(DedupeObject, TestAndRecordIgnoresCase) {
    TDedupeHolder h("a@x.com;b@y.com");
    EXPECT_TRUE(h.D->AlreadySent("A@X.COM"));
    EXPECT_TRUE(h.D->AlreadySent("b@y.com"));
    // Archived is a set of its own: the first question records the address.
    EXPECT_FALSE(h.D->AlreadyArchived("a@x.com"));
    EXPECT_TRUE(h.D->AlreadyArchived("a@X.com"));
    EXPECT_FALSE(h.D->AlreadySent("c@z.com"));
    EXPECT_TRUE(h.D->AlreadySent("c@z.com"));
}

TEST(DedupeObject, AskingWithoutMarkingLeavesAFailedRecipientToBeServedAgain) {
    TDedupeHolder h("");
    // A delivery that fails asks, but never marks: the retry asks again and
    // serves the address; the text form that travels with it holds nothing.
    EXPECT_FALSE(h.D->IsSent("a@x.com"));
    EXPECT_FALSE(h.D->IsSent("a@x.com"));
    EXPECT_EQ(h.D->_Export(), "sent=&archived=");
    // Once served, it is skipped, and the text form carries it on.
    h.D->MarkSent("a@x.com");
    EXPECT_TRUE(h.D->IsSent("A@x.com"));
    TDedupeHolder next(h.D->_Export());
    EXPECT_TRUE(next.D->IsSent("a@x.com"));
    EXPECT_FALSE(next.D->IsSent("b@x.com"));
}

TEST(DedupeObject, EveryReferenceMustBeReleased) {
    TDedupeObject* d = TDedupeObject::Create("a@x.com");
    d->Retain();
    EXPECT_EQ(d->RefCount(), 2);
    EXPECT_FALSE(TDedupeObject::Release(d));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->RefCount(), 1);
    EXPECT_TRUE(TDedupeObject::Release(d));
    EXPECT_EQ(d, nullptr);
    EXPECT_FALSE(TDedupeObject::Release(d));  // a cleared reference is nothing to release
}

TEST(DedupeObject, ConcurrentReleasesFreeTheRecordExactlyOnce) {
    constexpr int Holders = 8;
    for (int round = 0; round < 200; ++round) {
        TDedupeObject* shared = TDedupeObject::Create("a@x.com");
        for (int i = 1; i < Holders; ++i) shared->Retain();
        std::atomic<int> freed{0};
        std::latch start(Holders);
        std::vector<std::thread> threads;
        for (int i = 0; i < Holders; ++i)
            threads.emplace_back([&] {
                TDedupeObject* mine = shared;  // each holder its own reference
                shared->IsSent("a@x.com");
                start.arrive_and_wait();
                if (TDedupeObject::Release(mine)) ++freed;
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(freed.load(), 1) << "round " << round;
    }
}

} // namespace
} // namespace corvane
