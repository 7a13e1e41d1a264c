/*
 * Checks a chained hash table, its string and integer wrappers and its iterators, down to the
 * order in which entries are walked. Hash codes and walk order are compared with simple models
 * written here, ReferenceHash and TReferenceTable, so a change to hashing, growth or chain order
 * shows up as a mismatch. Objects that count their destruction show who frees keys and values.
 * Iterators follow one rule throughout: adding or removing an entry from outside makes them stale,
 * and first() makes them usable again.
 */
#include "lib/HashTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

// A value that counts its own destruction.
struct TCounted : tComparable {
    // The counter belongs to the test and must outlive the object, because the destructor writes
    // to it.
    explicit TCounted(int* deaths) : Deaths(deaths) {}
    ~TCounted() override { ++*Deaths; }
    int32_t hashCode() const override { return 0; }
    int* Deaths;

protected:
    // Equal only to itself, so two counted values are not mistaken for each other.
    int32_t compareWith(const TObject& o) const override { return &o == this ? 0 : 1; }
};

// A key that counts its own destruction.
struct tCountedKey : tString {
    tCountedKey(std::string v, int* deaths) : tString(std::move(v)), Deaths(deaths) {}
    ~tCountedKey() override { ++*Deaths; }
    int* Deaths;
};

// The hash formula as stated, computed in 64 bits and reduced.
int32_t ReferenceHash(const std::string& s, bool fold) {
    // Masking to 32 bits after each step gives the same bits as wrapping 32-bit arithmetic,
    // without signed overflow. For "ab" the steps are 97, then 97 * 31 + 98 = 3105.
    int64_t h = 0;
    for (unsigned char c : s) {
        // Folding moves only a to z up by 32; bytes above 127 stay as they are, whatever letter
        // they stand for in a code page.
        if (fold && c >= 'a' && c <= 'z') c -= 32;
        h = (h * 31 + c) & 0xFFFFFFFFLL;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(h));
}

// Collects the keys in walk order. validEntry covers the empty table, and hasNext is asked before
// each step so that the loop stops on the last entry.
std::vector<std::string> WalkKeys(tStringHash& h) {
    std::vector<std::string> keys;
    auto it = h.getIterator();
    while (it->validEntry()) {
        keys.push_back(it->getKeyString());
        if (!it->hasNext()) break;
        it->next();
    }
    return keys;
}

TEST(HashTable, HashCodesFollowTheStatedFormulas) {
    const std::vector<std::string> texts = {"", "a", "ab", "Alpha", "\xff\xfe\x80", std::string(40, 'z'),
                                            "Mixed Case 123 \xe9"};
    for (const std::string& t : texts) {
        EXPECT_EQ(tString(t).hashCode(), ReferenceHash(t, false)) << t;
        EXPECT_EQ(tStringNoCase(t).hashCode(), ReferenceHash(t, true)) << t;
    }
    // Every length around the 16-byte steps, every byte value.
    std::mt19937 rng(3);
    for (size_t len = 0; len < 80; ++len) {
        std::string t(len, '\0');
        // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
        for (char& c : t) c = static_cast<char>(rng() % 256);
        EXPECT_EQ(tString(t).hashCode(), ReferenceHash(t, false)) << len;
        EXPECT_EQ(tStringNoCase(t).hashCode(), ReferenceHash(t, true)) << len;
    }
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(tStringNoCase(all).hashCode(), ReferenceHash(all, true));
    EXPECT_EQ(tString("").hashCode(), 0);
    EXPECT_EQ(tStringNoCase("alpha").hashCode(), tString("ALPHA").hashCode());
    // Only ASCII letters fold.
    EXPECT_NE(tStringNoCase("\xe9").hashCode(), tStringNoCase("\xc9").hashCode());

    // Values from zero upwards hash to value + 1 and negative ones to themselves, so 0 gives 1 and
    // -1 stays -1. At the top, INT32_MAX + 1 wraps to INT32_MIN.
    const struct {
        int32_t value, hash;
    } ints[] = {{0, 1}, {5, 6}, {-3, -3}, {-1, -1}, {INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MIN}};
    for (const auto& c : ints) EXPECT_EQ(tNativeInt(c.value).hashCode(), c.hash) << c.value;
}

// Comparing the two string classes gives a nonzero result without an error, but a string against
// an integer throws. KeysEqual is stricter than compareTo: both objects must be comparable and of
// the same class, though two null keys are equal.
TEST(HashTable, ComparisonsAndKeyEquality) {
    tString a("abc"), b("abd"), a2("abc");
    tStringNoCase n1("ABC"), n2("abc");
    tNativeInt i1(1), i2(2);
    EXPECT_LT(a.compareTo(&b), 0);
    EXPECT_EQ(a.compareTo(&a2), 0);
    EXPECT_EQ(a.compareTo(nullptr), -1);
    EXPECT_EQ(n1.compareTo(&n2), 0);
    EXPECT_NE(a.compareTo(&n1), 0);
    EXPECT_EQ(i1.compareTo(&i2), -1);
    EXPECT_EQ(i2.compareTo(&i1), 1);

    try {
        a.compareTo(&i1);
        FAIL() << "no exception";
    } catch (const ECompareException& e) {
        EXPECT_STREQ(e.what(), "tString cannot be compared with tNativeInt");
        EXPECT_STREQ(e.ClassName(), "ECompareException");
    }
    EXPECT_THROW(i1.compareTo(&a), ECompareException);

    TObject plain;
    EXPECT_TRUE(KeysEqual(nullptr, nullptr));
    EXPECT_TRUE(KeysEqual(&a, &a));
    EXPECT_TRUE(KeysEqual(&a, &a2));
    EXPECT_FALSE(KeysEqual(&plain, &plain));  // not comparable: equal to nothing
    EXPECT_FALSE(KeysEqual(&a, nullptr));
    tStringNoCase abc("abc");
    EXPECT_FALSE(KeysEqual(&a, &abc));  // same text, other class
    EXPECT_TRUE(KeysEqual(&n1, &n2));
}

TEST(HashTable, GrowsAtTheStatedThresholds) {
    tStringHash h(true, 10);
    EXPECT_EQ(h.table().capacity(), 10);
    EXPECT_EQ(h.table().threshold(), 8);
    // Capacity after each added key: the 10th gives 21, the 18th 43, the
    // 34th 87 (thresholds 16, 32, 65: rounding half to even).
    for (int i = 1; i <= 40; ++i) {
        h.setValue("k" + std::to_string(i), nullptr, false);
        // The count is tested before the new key goes in, so growth comes one key after the
        // threshold is passed. With capacity 10 the threshold is 8: the 9th key still finds 8
        // entries, the 10th finds 9 and triggers 2 * 10 + 1 = 21.
        const int32_t expected = i < 10 ? 10 : i < 18 ? 21 : i < 34 ? 43 : 87;
        ASSERT_EQ(h.table().capacity(), expected) << "after key " << i;
    }
    EXPECT_EQ(h.table().threshold(), 65);
    tStringHash h21(true, 21);
    EXPECT_EQ(h21.table().threshold(), 16);
    tStringHash h43(true, 43);
    EXPECT_EQ(h43.table().threshold(), 32);
    tStringHash zero(true, 0);  // no division by an empty table
    zero.setValue("x", nullptr, false);
    EXPECT_TRUE(zero.containsKey("x"));
}

// The walk order as the rules state it: head insertion, growth to 2n+1 when a
// new key meets more than the threshold, rehash moving buckets in order to
// the fronts of the new chains.
class TReferenceTable {
public:
    explicit TReferenceTable(int32_t cap) : Buckets(cap) { Thresh = Threshold(cap); }
    // The search for an existing key comes before the growth test, so setting a key again neither
    // grows the table nor changes the order.
    void Set(const std::string& k) {
        for (auto& b : Buckets) {
            for (auto& e : b)
                if (e == k) return;
        }
        if (Count > Thresh) {
            // Growth happens before the new key is placed. Each old chain is read front to back
            // and pushed to the front of its new chain, so neighbours that land together again
            // come out reversed. The walk order therefore depends on the table's growth history.
            std::vector<std::deque<std::string>> grown(2 * Buckets.size() + 1);
            for (auto& b : Buckets)
                for (auto& e : b) grown[Bucket(e, grown.size())].push_front(e);
            Buckets.swap(grown);
            Thresh = Threshold(static_cast<int32_t>(Buckets.size()));
        }
        Buckets[Bucket(k, Buckets.size())].push_front(k);
        ++Count;
    }
    // Removing shrinks nothing: capacity and threshold stay at the largest size reached.
    void Remove(const std::string& k) {
        auto& b = Buckets[Bucket(k, Buckets.size())];
        for (auto it = b.begin(); it != b.end(); ++it)
            if (*it == k) {
                b.erase(it);
                --Count;
                return;
            }
    }
    std::vector<std::string> Walk() const {
        std::vector<std::string> r;
        for (auto& b : Buckets)
            for (auto& e : b) r.push_back(e);
        return r;
    }
    size_t Capacity() const { return Buckets.size(); }

private:
    // Works in whole numbers to avoid floating-point doubt. Capacity 10 gives 30 quarters, so
    // whole is 7 and rest 2: an exact half, and odd 7 rises to even 8. Capacity 43 gives 129
    // quarters, 32 and rest 1, so 32.
    static int32_t Threshold(int32_t cap) {
        // Round half to even of cap * 0.75, in quarters.
        const int32_t q = cap * 3, whole = q / 4, rest = q % 4;
        return rest < 2 ? whole : rest > 2 ? whole + 1 : whole + (whole & 1);
    }
    static size_t Bucket(const std::string& k, size_t cap) {
        // Widened to 64 bits because the hash can be INT32_MIN, whose positive counterpart doesn't
        // fit in 32 bits.
        const int64_t h = ReferenceHash(k, false);
        return static_cast<size_t>((h < 0 ? -h : h) % static_cast<int64_t>(cap));
    }
    std::vector<std::deque<std::string>> Buckets;
    int32_t Thresh;
    int32_t Count = 0;
};

// Runs the same random adds and removes through the real table and the model. Starting at capacity
// 1 or 3 makes chains collide and the table grow early, while 10 and 17 start with more room.
// About one step in four removes, once there is something to remove.
TEST(HashTable, WalkOrderMatchesTheReferenceModel) {
    std::mt19937 rng(12345);
    for (int32_t cap : {1, 3, 10, 17}) {
        tStringHash h(true, cap);
        TReferenceTable ref(cap);
        std::vector<std::string> live;
        for (int step = 0; step < 1500; ++step) {
            if (!live.empty() && rng() % 4 == 0) {
                const size_t i = rng() % live.size();
                h.remove(live[i], false);
                ref.Remove(live[i]);
                live.erase(live.begin() + static_cast<long>(i));
            } else {
                std::string k = "key" + std::to_string(rng() % 3000);
                // setValue returns true only for a new key, so a repeated key is not listed twice
                // and the size of live can be compared with the table's count.
                if (h.setValue(k, nullptr, false)) live.push_back(k);
                ref.Set(k);
            }
            if (step % 97 == 0) {
                ASSERT_EQ(WalkKeys(h), ref.Walk()) << "capacity " << cap << " step " << step;
            }
        }
        EXPECT_EQ(WalkKeys(h), ref.Walk());
        EXPECT_EQ(static_cast<size_t>(h.table().capacity()), ref.Capacity());
        EXPECT_EQ(static_cast<size_t>(h.getCount()), live.size());
    }
}

TEST(HashTable, CaseInsensitiveTableFindsAndReplacesAnySpelling) {
    for (int32_t cap : {1, 10, 101}) {
        tStringHash h(false, cap);
        TObject a, b;
        EXPECT_TRUE(h.setValue("ALPHA", &a, false));
        EXPECT_EQ(h.getValue("Alpha"), &a);
        EXPECT_TRUE(h.containsKey("alpha"));
        EXPECT_FALSE(h.setValue("alpha", &b, false));
        EXPECT_EQ(h.getCount(), 1);
        EXPECT_EQ(h.getValue("ALPHA"), &b);
        // Replacing through another spelling swaps the value but leaves the stored key alone.
        EXPECT_EQ(WalkKeys(h), std::vector<std::string>{"ALPHA"});  // first spelling kept
        EXPECT_EQ(h.remove("aLpHa", false), &b);
        EXPECT_EQ(h.getCount(), 0);
    }
    {
        // The stored keys are of exactly the key class: the table's own
        // lookups with a key object find them.
        tStringHash h(false, 10);
        TObject v;
        h.setValue("Key", &v, false);
        tStringNoCase probe("KEY");
        EXPECT_EQ(h.table().getValue(&probe), &v);
        tString other("Key");
        // The text matches, but the key class is part of equality, so a case-sensitive key finds
        // nothing in this table.
        EXPECT_EQ(h.table().getValue(&other), nullptr);
        auto it = h.getIterator();
        EXPECT_EQ(ObjectClassName(it->getKey()), "tStringNoCase");
    }
    tStringHash cs(true, 10);
    TObject a, b;
    cs.setValue("ALPHA", &a, false);
    cs.setValue("Alpha", &b, false);
    EXPECT_EQ(cs.getCount(), 2);
    EXPECT_EQ(cs.getValue("Alpha"), &b);
    EXPECT_EQ(cs.getValue("alpha"), nullptr);
}

// The last argument decides who owns the old value. The first replacement leaves v1 to the test,
// which deletes it below; the second frees v2 at once.
TEST(HashTable, ReplacingFreesTheOldValueOnlyWhenAsked) {
    int deaths = 0;
    tStringHash h(true, 10);
    auto* v1 = new TCounted(&deaths);
    auto* v2 = new TCounted(&deaths);
    auto* v3 = new TCounted(&deaths);
    EXPECT_TRUE(h.setValue("k", v1, false));
    EXPECT_FALSE(h.setValue("k", v2, false));
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(h.getCount(), 1);
    EXPECT_FALSE(h.setValue("k", v3, true));  // frees v2
    EXPECT_EQ(deaths, 1);
    delete v1;
    EXPECT_EQ(h.remove("k", true), v3);  // freed; the pointer only tells it existed
    // One death each for v2, v1 and v3: freed by the replacement, by the test and by the removal.
    EXPECT_EQ(deaths, 3);
    EXPECT_EQ(h.remove("k", false), nullptr);
    EXPECT_EQ(h.getCount(), 0);
}

TEST(HashTable, ClearKeepsValuesAndDeleteAllFreesThem) {
    int deaths = 0;
    tStringHash h(false, 10);
    std::vector<TCounted*> kept;
    // Thirty keys take the table past two growth steps, at the 10th and 18th key, so clearing is
    // tried on a table that has been rehashed.
    for (int i = 0; i < 30; ++i) {
        kept.push_back(new TCounted(&deaths));
        h.setValue("k" + std::to_string(i), kept.back(), false);
    }
    h.clear();
    EXPECT_EQ(h.getCount(), 0);
    EXPECT_EQ(deaths, 0);
    // The same objects go in again, which works only because clear() left them alive.
    for (int i = 0; i < 30; ++i) h.setValue("k" + std::to_string(i), kept[i], false);
    // From here on the pointers in kept refer to freed objects and must not be used.
    h.deleteAll(true);
    EXPECT_EQ(deaths, 30);
    EXPECT_EQ(h.getCount(), 0);
    EXPECT_EQ(WalkKeys(h), std::vector<std::string>{});
}

TEST(HashTable, OwnedKeysAreStoredOrFreed) {
    int keyDeaths = 0;
    {
        // The final true makes the table owner of its keys. Each key passed to setValue or remove
        // must then come from new and not be used again by the caller, unless it became the stored
        // key.
        tHashTable t(10, 0.75, nullptr, true);
        TObject v1, v2;
        auto* stored = new tCountedKey("k", &keyDeaths);
        EXPECT_TRUE(t.setValue(stored, &v1, false));
        EXPECT_FALSE(t.setValue(new tCountedKey("k", &keyDeaths), &v2, false));  // probe freed
        EXPECT_EQ(keyDeaths, 1);
        // Looking up with the stored key itself shows that it survived the replacement, and that
        // getValue doesn't take over the key it is given.
        EXPECT_EQ(t.getValue(stored), &v2);
        EXPECT_EQ(t.remove(new tCountedKey("absent", &keyDeaths), false), nullptr);  // probe freed
        EXPECT_EQ(keyDeaths, 2);
        EXPECT_EQ(t.remove(new tCountedKey("k", &keyDeaths), false), &v2);  // probe and stored key
        EXPECT_EQ(keyDeaths, 4);
        t.setValue(new tCountedKey("a", &keyDeaths), nullptr, false);
        t.setValue(new tCountedKey("b", &keyDeaths), nullptr, false);
    }
    // Four deaths so far, and the keys "a" and "b" still in the table bring it to six when the
    // block ends.
    EXPECT_EQ(keyDeaths, 6);  // the table frees its keys with itself
    {
        tHashTable t(10, 0.75, nullptr, false);
        // Keys on the stack are possible only because this table doesn't own them; freeing one
        // would be an error.
        tCountedKey k("k", &keyDeaths), probe("k", &keyDeaths);
        t.setValue(&k, nullptr, false);
        t.setValue(&probe, nullptr, false);
        // Null here is the stored value, not a sign that the key was absent. The count of zero
        // below shows that the entry has gone.
        EXPECT_EQ(t.remove(&probe, false), nullptr);
        EXPECT_EQ(t.getCount(), 0);
    }
}

TEST(HashTable, ContainsValueFindsComparableValuesAndNull) {
    tStringHash h(true, 10);
    tString s("x");
    TObject plain;
    h.setValue("a", &s, false);
    h.setValue("b", &plain, false);
    EXPECT_TRUE(h.containsValue(&s));
    tString same("x");
    EXPECT_TRUE(h.containsValue(&same));  // another object, equal by class and compareTo
    // The very object is in the table, yet it isn't comparable, so a search by equality cannot
    // find it.
    EXPECT_FALSE(h.containsValue(&plain));
    // Looking for null succeeds only if some entry holds a null value, so the answer changes once
    // "c" is added.
    EXPECT_FALSE(h.containsValue(nullptr));
    h.setValue("c", nullptr, false);
    EXPECT_TRUE(h.containsValue(nullptr));
}

// Key 0 hashes to 1 and key -1 to -1, and the bucket ignores the sign, so both land in bucket 1 of
// 10. Only comparing the keys tells the entries apart.
TEST(HashTable, IntegerKeysZeroAndMinusOneShareABucket) {
    tNativeIntHash h(999);
    EXPECT_EQ(h.table().capacity(), 10);  // whatever was asked
    TObject a, b;
    EXPECT_TRUE(h.setValue(0, &a));
    EXPECT_TRUE(h.setValue(-1, &b));
    EXPECT_EQ(h.table().bucketOf(tNativeInt(0).hashCode()), h.table().bucketOf(tNativeInt(-1).hashCode()));
    EXPECT_EQ(h.getCount(), 2);
    EXPECT_EQ(h.getValue(0), &a);
    EXPECT_EQ(h.getValue(-1), &b);
    auto it = h.getIterator();
    EXPECT_EQ(it->getKeyInt(), -1);  // the newer entry heads the chain
    it->next();
    EXPECT_EQ(it->getKeyInt(), 0);
    EXPECT_FALSE(h.setValue(0, &b));
    EXPECT_EQ(h.getValue(0), &b);
    EXPECT_EQ(h.remove(7, false), nullptr);
    EXPECT_EQ(h.getCount(), 2);
}

// After a remove the iterator stands in the gap: there is no current entry, but it stays usable
// and next() goes to the entry that followed the removed one. A removal made through the iterator
// itself doesn't make it stale.
TEST(HashTable, IteratorRemoveMovesToTheFollowingEntry) {
    tStringHash h(true, 10);
    std::vector<TObject> objs(6);
    for (int i = 0; i < 6; ++i) h.setValue("k" + std::to_string(i), &objs[i], false);
    const std::vector<std::string> before = WalkKeys(h);
    auto it = h.getIterator();
    it->next();  // second entry
    ASSERT_EQ(it->getKeyString(), before[1]);
    it->remove();
    EXPECT_EQ(it->getValue(), nullptr);
    EXPECT_FALSE(it->validEntry());
    EXPECT_TRUE(it->isValid());
    it->remove();  // already removed: nothing
    EXPECT_EQ(h.getCount(), 5);
    it->next();
    EXPECT_EQ(it->getKeyString(), before[2]);
    // Remove every remaining entry through the iterator.
    it->first();
    int removed = 0;
    while (it->validEntry()) {
        it->remove();
        ++removed;
        // hasNext is asked after the removal and must still see the entries beyond the gap.
        if (!it->hasNext()) break;
        it->next();
    }
    EXPECT_EQ(removed, 5);
    EXPECT_EQ(h.getCount(), 0);
    EXPECT_THROW(it->setValue(nullptr), Exception);
}

// isValid tells whether the table has changed since the iterator was placed, validEntry whether it
// stands on an entry. On an empty table the first can be true and the second false.
TEST(HashTable, StructuralChangesInvalidateIteratorsButReplacementsDoNot) {
    const auto expectInvalid = [](tMapIterator& it) {
        EXPECT_FALSE(it.isValid());
        try {
            it.next();
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Iterator no longer valid");
        }
    };
    tStringHash h(true, 10);
    TObject a, b;
    h.setValue("a", &a, false);
    h.setValue("b", &b, false);
    auto it = h.getIterator();
    h.setValue("a", &b, false);  // replacement
    EXPECT_TRUE(it->isValid());
    EXPECT_NO_THROW(it->next());
    h.setValue("c", &a, false);
    expectInvalid(*it);
    it->first();
    EXPECT_TRUE(it->isValid());
    h.remove("c", false);
    expectInvalid(*it);
    it->first();
    // Validity follows real changes, not calls: removing a key that isn't there leaves the
    // iterator usable.
    h.remove("absent", false);  // nothing removed: still valid
    EXPECT_TRUE(it->isValid());
    h.clear();
    expectInvalid(*it);
    it->first();
    EXPECT_FALSE(it->validEntry());
    EXPECT_FALSE(it->hasNext());
    EXPECT_EQ(it->getValue(), nullptr);
    try {
        it->setValue(&a);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The entry is not valid");
    }
}

// The key class is checked when a key is read, not when the iterator is created, so building one
// on a table of the wrong kind raises nothing yet.
TEST(HashTable, TypedIteratorsRefuseKeysOfAnotherClass) {
    tHashTable t(10, 0.75, nullptr, true);
    t.setValue(new tNativeInt(4), nullptr, false);
    tStrHashIterator it(&t);
    try {
        it.getKeyString();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Wrong hash type. Got tNativeInt");
    }
    tHashTable s(10, 0.75, nullptr, true);
    s.setValue(new tString("x"), nullptr, false);
    tNativeIntHashIterator it2(&s);
    EXPECT_THROW(it2.getKeyInt(), Exception);
}

TEST(HashTable, EntryFactoryMakesEntriesOfItsClass) {
    struct tTaggedEntry : tHashEntry {
        using tHashEntry::tHashEntry;
    };
    // Static, so the lambda can count without capturing anything.
    static int made;
    made = 0;  // counted afresh on every run of the test
    tHashTable t(10, 0.75, new tHashEntryFactory([](tComparable* k, TObject* v) -> tHashEntry* {
                     ++made;
                     return new tTaggedEntry(k, v);
                 }),
                 true);
    t.setValue(new tString("a"), nullptr, false);
    t.setValue(new tString("a"), nullptr, false);
    // The second call finds the key and replaces its value in the existing entry, so the factory
    // isn't asked again.
    EXPECT_EQ(made, 1);
    EXPECT_NE(dynamic_cast<tTaggedEntry*>(t.bucketHead(t.bucketOf(tString("a").hashCode()))), nullptr);
    tHashEntry e1(nullptr, nullptr), e2(nullptr, nullptr);
    // Entries compare by key: two null keys are equal and a null key sorts before a real one. The
    // classes must match exactly, so even an entry of a derived class throws.
    EXPECT_EQ(e1.compareTo(&e2), 0);
    tString k("k");
    tHashEntry e3(&k, nullptr);
    EXPECT_EQ(e1.compareTo(&e3), -1);
    tTaggedEntry other(nullptr, nullptr);
    EXPECT_THROW(e1.compareTo(&other), ECompareException);
}

} // namespace
} // namespace corvane
