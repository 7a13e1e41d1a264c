/*
 * Exercises an indexed object list, hash collections with text and integer keys, and a hash
 * collection that drops old items when something is added. Destruction is observed through test
 * objects that write their id to a log, which shows when a collection frees an object and when it
 * merely forgets it. Walk order is compared between collections or walks, never with a fixed
 * sequence. The last test feeds random operations to the expiring collection and to a simple
 * model, and compares freed ids and counts after each addition.
 */
#include "lib/ObjectCollection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/AnsiStrings.h"
#include "lib/SystemDates.h"
#include "platform/Files.h"

namespace corvane {
namespace {

// Records its own destruction in a shared log.
struct TLogged : TExpireObject {
    // TimeStamp is a member of the base class, so it has to be assigned in the body and not in the
    // initializer list.
    TLogged(std::vector<int>* log, int id, int32_t stamp = 0) : Log(log), Id(id) { TimeStamp = stamp; }
    ~TLogged() override { Log->push_back(Id); }
    // Borrowed pointer: the log must outlive the object, because the destructor writes to it.
    std::vector<int>* Log;
    int Id;
};

// Collects the keys in walk order through a separate iterator. validEntry covers the empty
// collection, and hasNext is asked before each next so that the iterator is not moved past the
// last entry.
std::vector<std::string> WalkKeys(THashObjectCollection& c) {
    std::vector<std::string> keys;
    auto it = c.GetHashIterator();
    while (it->validEntry()) {
        keys.push_back(it->getKeyString());
        if (!it->hasNext()) break;
        it->next();
    }
    return keys;
}

// DOS date-time of now + Seconds.
int32_t StampIn(int64_t Seconds) {
    // File times count 100-nanosecond units, hence 10000000 per second. DOS times have a
    // resolution of two seconds, so the tests keep their stamps well apart.
    return FileTimeToDosDateTime(GetSystemTimeAsFileTime() + static_cast<TFileTime>(Seconds * 10000000));
}

TEST(ObjectCollection, ListOperationsAndClearAndFreeInIndexOrder) {
    std::vector<int> log;
    TObjectCollection c;
    auto* a = new TLogged(&log, 0);
    auto* b = new TLogged(&log, 1);
    auto* d = new TLogged(&log, 2);
    c.Add(a);
    c.Add(b);
    c.Add(d);
    EXPECT_EQ(c.Get(b), 1);
    EXPECT_EQ(c.Get(nullptr), -1);
    c.Delete(b);
    EXPECT_EQ(c.Count(), 2);
    EXPECT_EQ(c.GetObject(1), d);
    // Deleting by object looks the pointer up first, so a missing one leaves the list as it was.
    c.Delete(b);  // absent: nothing
    EXPECT_EQ(c.Count(), 2);
    // The list goes from a, d to b, a, d; writing d to index 2 changes nothing, and deleting index
    // 1 leaves b, d.
    c.Insert(0, b);
    c.PutObject(2, d);
    c.DeleteIndex(1);
    EXPECT_EQ(c.GetObject(0), b);
    EXPECT_EQ(c.GetObject(1), d);
    // Removal from the list does not destroy the objects, which is why b could be inserted again.
    EXPECT_TRUE(log.empty());
    c.Add(a);
    c.ClearAndFree();
    // After a is appended the list is b, d, a, so the ids are logged as 1, 2, 0.
    EXPECT_EQ(log, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(c.Count(), 0);
    try {
        c.GetObject(0);
        FAIL() << "no exception";
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "List index out of bounds (0)");
    }
    EXPECT_THROW(c.DeleteIndex(-1), EListError);
    EXPECT_THROW(c.PutObject(3, nullptr), EListError);
}

TEST(ObjectCollection, KeysIgnoreCaseAndKeepTheirFirstSpelling) {
    std::vector<int> log;
    THashObjectCollection c;
    auto* a = new TLogged(&log, 1);
    auto* b = new TLogged(&log, 2);
    auto* d = new TLogged(&log, 3);
    c.Add("Alpha", a);
    EXPECT_EQ(c.Get("ALPHA"), a);
    // With false the replaced object stays alive and belongs to the caller again; a is put back
    // under another key further down.
    c.Add("alpha", b, false);
    EXPECT_EQ(c.GetCount(), 1);
    EXPECT_EQ(c.Get("Alpha"), b);
    EXPECT_TRUE(log.empty());
    c.Add("ALPHA", d, true);  // frees b
    EXPECT_EQ(log, std::vector<int>{2});
    EXPECT_EQ(WalkKeys(c), std::vector<std::string>{"Alpha"});
    // Delete removes the entry but does not free d, which is added again as "y".
    c.Delete("aLPHA");
    EXPECT_EQ(c.GetCount(), 0);
    EXPECT_EQ(c.Get("alpha"), nullptr);
    c.Delete("alpha");  // absent: nothing
    c.Add("x", a);
    c.Add("y", d);
    c.ClearAndFree();
    EXPECT_EQ(c.GetCount(), 0);
    // Three destructions in total: b on its replacement, then a and d in ClearAndFree.
    EXPECT_EQ(log.size(), 3u);
    // A null object is accepted as a value, and Clear removes its entry.
    c.Add("z", nullptr);
    c.Clear();
    EXPECT_EQ(c.GetCount(), 0);
}

TEST(ObjectCollection, WalkWithFindDeleteOfEverySecondEntry) {
    THashObjectCollection c;
    // The objects live in the vector, so this collection must not free them.
    std::vector<TObject> objs(50);
    for (int i = 0; i < 50; ++i) c.Add("key" + std::to_string(i), &objs[i]);
    EXPECT_EQ(c.FindNext(), nullptr);  // no walk started yet
    const std::vector<std::string> order = WalkKeys(c);
    std::vector<std::string> visited, kept;
    int n = 0;
    // FindNext returns null at the end, so this loop form works only while no stored object is
    // null.
    for (TObject* o = c.FindFirst(); o; o = c.FindNext(), ++n) {
        visited.push_back(c.FindKey());
        EXPECT_EQ(c.FindValue(), o);
        EXPECT_EQ(c.Get(c.FindKey()), o);
        // Deleting the current entry must not make the walk skip or repeat one. Positions 1, 3, 5
        // and so on are removed, which leaves 25 of the 50, in their former order.
        if (n % 2 == 1)
            c.FindDelete();
        else
            kept.push_back(c.FindKey());
    }
    EXPECT_EQ(visited, order);
    EXPECT_EQ(c.GetCount(), 25);
    EXPECT_EQ(WalkKeys(c), kept);
}

TEST(ObjectCollection, ChangesOutsideTheWalkInvalidateIt) {
    THashObjectCollection c;
    TObject a, b;
    c.Add("a", &a);
    c.Add("b", &b);
    ASSERT_NE(c.FindFirst(), nullptr);
    c.Add("a", &b);  // replacement keeps the walk
    EXPECT_NO_THROW(c.FindNext());
    c.FindFirst();
    // A new key changes the set of entries, so continuing the old walk has to throw; the same goes
    // for Delete below. Only FindFirst makes the walk usable again.
    c.Add("c", &a);
    EXPECT_THROW(c.FindNext(), Exception);
    c.FindFirst();
    c.Delete("c");
    EXPECT_THROW(c.FindNext(), Exception);
    EXPECT_NE(c.FindFirst(), nullptr);  // restarts
    // Deletion through the walk itself is the exception: it keeps the walk valid.
    c.FindDelete();
    EXPECT_NO_THROW(c.FindNext());
}

TEST(ObjectCollection, GetAsListHoldsEveryEntryInWalkOrderNullObjectsIncluded) {
    THashObjectCollection c;
    EXPECT_EQ(c.GetAsList()->Count(), 0);
    std::vector<TObject> objs(20);
    // Every third object, starting with the first, is null. A loop that stops at a null object
    // would end early here, so the list has to be built by entries.
    for (int i = 0; i < 20; ++i) c.Add("Key" + std::to_string(i), i % 3 == 0 ? nullptr : &objs[i]);
    const auto list = c.GetAsList();
    const std::vector<std::string> order = WalkKeys(c);
    ASSERT_EQ(list->Count(), 20);
    for (int i = 0; i < list->Count(); ++i) {
        // Key and object must sit at the same index, in the order of a separate walk.
        EXPECT_EQ(list->Strings(i), order[i]);
        EXPECT_EQ(list->Objects(i), c.Get(order[i]));
    }
    // The built-in walk was restarted and runs to the last entry.
    EXPECT_EQ(c.FindKey(), order.back());
}

TEST(ObjectCollection, IntegerKeys) {
    TIntHashObjectCollection c;
    TObject a, b;
    // 0 and -1 must work as ordinary keys and not be mistaken for markers of an empty place.
    c.Add(0, &a);
    c.Add(-1, &b);
    c.Add(0, &b);  // replaced, never freed
    EXPECT_EQ(c.GetCount(), 2);
    EXPECT_EQ(c.Get(0), &b);
    std::set<int32_t> keys;
    for (TObject* o = c.FindFirst(); o; o = c.FindNext()) keys.insert(c.FindKey());
    EXPECT_EQ(keys, (std::set<int32_t>{0, -1}));
    c.FindFirst();
    c.FindDelete();
    EXPECT_EQ(c.GetCount(), 1);
    // The walk may have deleted either key, so both are deleted here; one of them is absent, as is
    // 5, and that must do no harm.
    c.Delete(5);
    c.Delete(-1);
    c.Delete(0);
    EXPECT_EQ(c.GetCount(), 0);
    EXPECT_EQ(c.FindFirst(), nullptr);
    // Allocated on the heap because ClearAndFree will destroy it. The local objects a and b must
    // be out of the collection by then.
    auto* owned = new TObject;
    c.Add(9, owned);
    c.ClearAndFree();
    EXPECT_EQ(c.GetCount(), 0);
}

TEST(ExpireCollection, DropsItemsOlderThanExpiresInOnTheNextAdd) {
    std::vector<int> log;
    TExpireHashObjectCollection c;
    c.ExpiresIn = 60;
    // Already expired when added, yet it stays: items are dropped before the new one goes in, so
    // an addition never removes its own item.
    c.Add("old1", new TLogged(&log, 1, StampIn(-600)));
    c.Add("fresh", new TLogged(&log, 2, StampIn(0)));
    c.Add("old2", new TLogged(&log, 3, StampIn(-120)));  // drops old1
    EXPECT_EQ(log, std::vector<int>{1});
    c.Add("new", new TLogged(&log, 4, StampIn(0)));  // drops old2
    EXPECT_EQ(log, (std::vector<int>{1, 3}));
    EXPECT_EQ(c.GetCount(), 2);
    EXPECT_NE(c.Get("fresh"), nullptr);
    c.ClearAndFree();
    EXPECT_EQ(log.size(), 4u);
}

TEST(ExpireCollection, CapDropsTheOldestBeforeAdding) {
    std::vector<int> log;
    TExpireHashObjectCollection c;
    c.MaxItems = 3;
    c.Add("a", new TLogged(&log, 1, StampIn(-30)));
    c.Add("b", new TLogged(&log, 2, StampIn(-90)));
    c.Add("c", new TLogged(&log, 3, StampIn(-60)));
    EXPECT_TRUE(log.empty());
    // Three items meet the cap of 3, so one has to go first. The oldest is b, at 90 seconds, not
    // the first one added.
    c.Add("d", new TLogged(&log, 4, StampIn(0)));
    EXPECT_EQ(log, std::vector<int>{2});
    EXPECT_EQ(c.GetCount(), 3);
    EXPECT_EQ(c.Get("b"), nullptr);
    // A replacement still compacts first.
    c.Add("a", new TLogged(&log, 5, StampIn(0)), true);
    // Before the replacement, c is the oldest at 60 seconds and is dropped, logging 3. Then the
    // old a is freed, logging 1, and two entries remain although the key was already present.
    EXPECT_EQ(log, (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(c.GetCount(), 2);
    c.ClearAndFree();
}

TEST(ExpireCollection, RefreshedStampsAndForeignObjectsAreHonoured) {
    std::vector<int> log;
    TExpireHashObjectCollection c;
    c.MaxItems = 2;
    auto* a = new TLogged(&log, 1, StampIn(-100));
    c.Add("a", a);
    c.Add("b", new TLogged(&log, 2, StampIn(-50)));
    // The stamp is written directly to the object, without a call to the collection, so the next
    // Add must go by the value found there. That makes b the oldest.
    a->TimeStamp = StampIn(0);  // refreshed on use
    c.Add("c", new TLogged(&log, 3, StampIn(0)));
    EXPECT_EQ(log, std::vector<int>{2});
    // An object that is no item is kept and neither expires nor counts as
    // the oldest.
    TObject foreign;
    c.Add("foreign", &foreign);
    EXPECT_EQ(c.Get("foreign"), &foreign);
    c.Add("d", new TLogged(&log, 4, StampIn(0)));
    EXPECT_EQ(c.Get("foreign"), &foreign);
    // This object is a local variable, so it must leave the collection before ClearAndFree
    // destroys what is left.
    c.Delete("foreign");
    c.ClearAndFree();
}

// The compaction as first specified, over a plain collection that receives
// the same operations, so that its walk order is the same: every expired item
// dropped during one walk, then the first-walked of the oldest dropped when
// the cap is reached.
struct TModel {
    THashObjectCollection Hash;
    void Compact(int32_t maxItems, int32_t expiresIn, int64_t nowUnix, std::vector<int>& freed) {
        // With expiresIn 300, a stamp 700 seconds back lies below the limit and is dropped, while
        // one 100 seconds back stays.
        const int64_t limit = nowUnix - expiresIn;
        int64_t candStamp = 0;
        std::string candKey;
        bool haveCand = false;
        for (TObject* o = Hash.FindFirst(); o; o = Hash.FindNext()) {
            // The cast requires that only TLogged objects are put into this collection.
            auto* item = static_cast<TLogged*>(o);
            const int64_t unix = FileDateToUnixTimeSafe(item->TimeStamp);
            if (expiresIn > 0 && unix < limit) {
                freed.push_back(item->Id);
                // Only the entry is removed. The id goes into freed, and the caller destroys the
                // object.
                Hash.FindDelete();
            } else if (maxItems > 0 && (!haveCand || unix < candStamp)) {
                haveCand = true;
                candStamp = unix;
                candKey = Hash.FindKey();
            }
        }
        // The count is taken after the expired items have gone, so expiry alone may make enough
        // room. The strict comparison above lets the first-walked item win among equal stamps.
        if (maxItems > 0 && Hash.GetCount() >= maxItems && haveCand) {
            freed.push_back(static_cast<TLogged*>(Hash.Get(candKey))->Id);
            Hash.Delete(candKey);
        }
    }
};

TEST(ExpireCollection, MatchesTheWalkingCompactionOnRandomStreams) {
    // The rows cover a cap alone, expiry alone, both together, and a small cap that is reached
    // quickly.
    const struct {
        int32_t maxItems, expiresIn;
    } configs[] = {{50, 0}, {0, 300}, {40, 300}, {7, 0}};
    for (const auto& cfg : configs) {
        // The seed follows from the configuration, for example 40 * 1000 + 300 = 40300, so a
        // failing step can be repeated.
        std::mt19937 rng(static_cast<uint32_t>(cfg.maxItems * 1000 + cfg.expiresIn));
        std::vector<int> log, sink;
        TExpireHashObjectCollection c;
        c.MaxItems = cfg.maxItems;
        c.ExpiresIn = cfg.expiresIn;
        TModel model;
        // Finds the model's objects by id, since Compact reports only ids. The entries do not own
        // the objects and must be erased whenever one is destroyed.
        std::map<int, TLogged*> modelItems;
        // Few distinct stamps, far from the expiry limit, so that ties in age
        // are common and the second in which a test runs does not matter.
        const int32_t stamps[] = {StampIn(-900), StampIn(-700), StampIn(-100), StampIn(-60), StampIn(-20)};
        int nextId = 0;
        for (int step = 0; step < 2000; ++step) {
            const std::string key = "k" + std::to_string(rng() % 150);
            if (rng() % 10 == 0) {
                // Delete outside the compaction.
                TObject* o = c.Get(key);
                ASSERT_EQ(o != nullptr, model.Hash.Get(key) != nullptr);
                if (o) {
                    // Delete leaves the object alive, so it is destroyed by hand, and the model's
                    // twin is treated the same way.
                    c.Delete(key);
                    delete o;
                    auto* m = static_cast<TLogged*>(model.Hash.Get(key));
                    modelItems.erase(m->Id);
                    model.Hash.Delete(key);
                    delete m;
                }
                continue;
            }
            const int32_t stamp = stamps[rng() % 5];
            const int id = nextId++;
            const int64_t now = FileTimeToUnixNs(GetSystemTimeAsFileTime()) / 1000000000;
            std::vector<int> expectFreed;
            // The model compacts before its own insertion, as the tested Add does, so both decide
            // on the same set of entries.
            model.Compact(cfg.maxItems, cfg.expiresIn, now, expectFreed);
            for (int f : expectFreed) {
                delete modelItems[f];
                modelItems.erase(f);
            }
            // A replaced item is freed by both (FreeIfAlready).
            if (auto* old = static_cast<TLogged*>(model.Hash.Get(key))) {
                // The model's Add below destroys this object, so its id is noted and its pointer
                // dropped from the map beforehand.
                expectFreed.push_back(old->Id);
                modelItems.erase(old->Id);
            }
            // The twin carries the same id and stamp but logs to sink, which keeps the model's
            // destructions out of the compared log.
            auto* m = new TLogged(&sink, id, stamp);
            modelItems[id] = m;
            model.Hash.Add(key, m, true);

            // Manual deletions in earlier steps wrote to this log too, so it is emptied to hold
            // only what the next Add frees.
            log.clear();
            c.Add(key, new TLogged(&log, id, stamp), true);
            // Both sides are sorted because the order of destruction within one Add is not part of
            // the comparison.
            std::sort(expectFreed.begin(), expectFreed.end());
            std::sort(log.begin(), log.end());
            ASSERT_EQ(log, expectFreed) << "config " << cfg.maxItems << "/" << cfg.expiresIn << " step " << step;
            ASSERT_EQ(c.GetCount(), model.Hash.GetCount());
        }
        // The same operations must also leave the same walk order, on which the choice among
        // equally old items depends.
        EXPECT_EQ(WalkKeys(c), WalkKeys(model.Hash));
        c.ClearAndFree();
        model.Hash.ClearAndFree();
    }
}

} // namespace
} // namespace corvane
