#pragma once
// The library's hash map: a chained hash table of comparable keys
// (tHashTable), its typed front ends keyed by 8-bit text (tStringHash) and by
// native integers (tNativeIntHash), the key classes, the chain entries and the
// iterators.
//
// The walk order is part of the contract: buckets in ascending order, each
// chain from its head; a new entry goes to the head of its chain; a table
// grows to 2 x capacity + 1 buckets when a new key arrives while it holds
// more entries than Round(capacity x load factor), and the rehash reverses
// the chains it moves. Callers that print or evict "the first" entry rely on
// this order, so the hash functions and growth steps must not change.
//
// Ownership: a table that owns its keys (every table the library makes does)
// owns every key object handed to setValue or remove: it is stored or freed
// before the call returns. Values are never owned, except where FreeIfAlready,
// deleteValue or deleteAll(True) say so. Iterators borrow their table and
// must not outlive it; getIterator hands ownership of a new iterator to the
// caller.
// Thread-safety: none. Owners of a shared table guard it with their own lock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace corvane {

CORVANE_DECLARE_EXCEPTION(ECompareException, Exception);

// The class name of an object as the system's messages print it ("tString").
std::string ObjectClassName(const TObject* AObject);

// ---- Keys ----

template <typename K>
class tKeyInsideEntry;

class tComparable : public TObject {
public:
    // Negative, 0 or positive; -1 when object2 is null. Raises
    // ECompareException "<expected class> cannot be compared with <class>"
    // when object2 is of a class this key cannot compare with.
    int32_t compareTo(const TObject* object2) const { return object2 ? compareWith(*object2) : -1; }
    virtual int32_t hashCode() const = 0;

protected:
    virtual int32_t compareWith(const TObject& object2) const = 0;
};

class tNumeric : public tComparable {
public:
    virtual double asDouble() const = 0;

protected:
    // 1, -1 or 0 by asDouble; the other object must be a tNumeric.
    int32_t compareWith(const TObject& object2) const override;
};

class tNativeInt : public tNumeric {
public:
    explicit tNativeInt(int32_t val) : fValue(val) {}
    // The value when negative, else the value + 1 (0 hashes to 1).
    int32_t hashCode() const override;
    double asDouble() const override { return fValue; }
    int32_t fValue;
};

// A boxed 8-bit text; compares byte-wise. Its hash code is computed once:
// h = h x 31 + byte over the unsigned bytes, 32-bit signed arithmetic that
// wraps; the empty text hashes to 0.
class tString : public tComparable {
public:
    explicit tString(std::string val);
    int32_t hashCode() const override { return fHashCode; }
    static int32_t HashOf(std::string_view Text);
    // The same over the text with "a".."z" taken as "A".."Z".
    static int32_t HashOfNoCase(std::string_view Text);

    std::string fValue;
    int32_t fHashCode;

protected:
    template <typename K>
    friend class tKeyInsideEntry;
    struct NoCaseTag {};
    tString(std::string val, NoCaseTag);
    // For a hash code the caller already computed with the class's formula.
    tString(std::string val, int32_t knownHash) : fValue(std::move(val)), fHashCode(knownHash) {}
    int32_t compareWith(const TObject& object2) const override;
};

// A text key that compares with only the ASCII letters folded to upper case
// (no locale rules); equal texts hash alike.
class tStringNoCase : public tString {
public:
    explicit tStringNoCase(std::string val) : tString(std::move(val), NoCaseTag{}) {}

protected:
    template <typename K>
    friend class tKeyInsideEntry;
    tStringNoCase(std::string val, int32_t knownHash) : tString(std::move(val), knownHash) {}

protected:
    int32_t compareWith(const TObject& object2) const override;
};

// Key equality of every lookup: a non-null object that is not a tComparable
// equals nothing, not even itself; otherwise both null or the same object;
// otherwise both of exactly the same class and compareTo 0.
bool KeysEqual(const TObject* a, const TObject* b);

// ---- Chain entries ----

class tHashEntry : public tComparable {
public:
    tHashEntry(tComparable* akey, TObject* avalue) : fkey(akey), fvalue(avalue) {}
    tComparable* getKey() const { return fkey; }
    TObject* getValue() const { return fvalue; }
    void setValue(TObject* avalue) { fvalue = avalue; }
    // The key's hash code (0 for a null key).
    int32_t hashCode() const override { return fkey ? fkey->hashCode() : 0; }

    tComparable* fkey;
    TObject* fvalue;
    tHashEntry* next = nullptr;
    // The key's hash code, noted when the table links the entry, so that
    // chain walks and rehashes need not visit the key.
    int32_t fKeyHash = 0;
    // The key lives inside the entry and goes with it (the typed front
    // ends make such entries, one allocation instead of two).
    bool fKeyInside = false;

protected:
    // The other object must be an entry of this entry's own class; 0 when
    // both keys are null or the same object, -1 when this key is null, else
    // the keys' compareTo.
    int32_t compareWith(const TObject& object2) const override;
};

// The class reference of an entry class: makes a new entry with that key and
// value and no successor.
using tHashEntryClass = tHashEntry* (*)(tComparable* akey, TObject* avalue);
tHashEntry* NewHashEntry(tComparable* akey, TObject* avalue);

class tHashEntryFactory : public TObject {
public:
    explicit tHashEntryFactory(tHashEntryClass hashEntryClass = NewHashEntry) : fHashClass(hashEntryClass) {}
    virtual tHashEntry* getEntry(tComparable* key, TObject* value) { return fHashClass(key, value); }
    tHashEntryClass fHashClass;
};

class tMapIterator;

// ---- The table ----

class tHashTable : public TObject {
public:
    // An empty table of initialcapacity buckets (at least 1). A null factory
    // gives one that makes plain tHashEntry objects; the table owns it.
    tHashTable(int32_t initialcapacity, double loadfactor, tHashEntryFactory* entryfactory, bool ownKeys);
    ~tHashTable() override;
    tHashTable(const tHashTable&) = delete;
    tHashTable& operator=(const tHashTable&) = delete;

    // Grows to 2 x capacity + 1 buckets, moving every entry (buckets from 0
    // upwards, chains from their heads) to the front of its new chain.
    virtual void rehash();
    // setValue with FreeIfAlready False.
    virtual void fSetValue(tComparable* key, TObject* value);
    // A new iterator at the first entry; the caller owns it.
    virtual std::unique_ptr<tMapIterator> getIterator();
    virtual bool containsKey(tComparable* key);
    // Scans every bucket with the key-equality rule, so it finds only values
    // that are tComparable objects, or null.
    virtual bool containsValue(TObject* value);
    // The stored value; null when the key is absent.
    virtual TObject* getValue(tComparable* key);
    // True when a new entry was added; False when the key was present and
    // only its value was replaced (the old value freed when FreeIfAlready).
    virtual bool setValue(tComparable* key, TObject* value, bool FreeIfAlready);
    // Removes the entry and returns its value (null when absent); with
    // deleteValue the value is freed and the result only tells that
    // something was removed.
    virtual TObject* remove(tComparable* key, bool deleteValue);
    virtual int32_t getCount() const { return fCount; }
    // Removes every entry without freeing values.
    virtual void clear();
    virtual void deleteAll(bool deleteValues);

    int32_t capacity() const { return fCapacity; }
    int32_t threshold() const { return fThreshHold; }
    int32_t modCount() const { return fModCount; }
    double loadFactor() const { return fLoadFactor; }
    bool ownsKeys() const { return fOwnKeys; }
    // The head of bucket Index's chain (null when empty); 0 <= Index < capacity.
    tHashEntry* bucketHead(int32_t Index) const { return fTable[Index]; }
    // The bucket of a hash code: |hash| mod capacity.
    int32_t bucketOf(int32_t hash) const {
        const uint32_t a = hash < 0 ? 0u - static_cast<uint32_t>(hash) : static_cast<uint32_t>(hash);
        return static_cast<int32_t>(a % static_cast<uint32_t>(fCapacity));
    }

    // The typed front ends probe with their own equality, without making a
    // key object: the first entry of hash's bucket for which Match holds.
    template <typename F>
    tHashEntry* findEntry(int32_t hash, F&& Match) const {
        for (tHashEntry* e = fTable[bucketOf(hash)]; e; e = e->next)
            if (e->fKeyHash == hash && Match(e)) return e;
        return nullptr;
    }
    // Adds a key known to be absent (the second half of setValue); takes
    // ownership of key as setValue does.
    void addNewEntry(tComparable* key, TObject* value);
    // The same with an entry already made (its key inside it).
    void addNewEntry(tHashEntry* entry);
    // Unlinks and frees an entry found by findEntry (the first half of
    // remove's work); returns its value, freed when deleteValue.
    TObject* removeEntry(tHashEntry* entry, bool deleteValue);

private:
    friend class tHashTableIterator;
    void freeChains(bool deleteValues);
    tHashEntry** findLink(tComparable* key) const;

    std::unique_ptr<tHashEntry*[]> fTable;
    std::unique_ptr<tHashEntryFactory> fEntryFactory;
    int32_t fModCount = 0;
    int32_t fCapacity;
    int32_t fThreshHold;
    double fLoadFactor;
    int32_t fCount = 0;
    bool fOwnKeys;
};

// ---- Iterators ----
// Every operation but isValid and first raises Exception "Iterator no longer
// valid" when the table changed behind the iterator's back (a new key, a
// removal by key, a rehash, clear, deleteAll); removing through the iterator
// keeps it valid.

class tMapIterator : public TObject {
public:
    virtual void first() = 0;
    virtual void next() = 0;
    virtual void remove() = 0;
    virtual bool hasNext() = 0;
    virtual tComparable* getKey() = 0;
    virtual TObject* getValue() = 0;
    virtual bool validEntry() = 0;
    virtual void setValue(TObject* avalue) = 0;
    virtual bool isValid() = 0;
};

class tHashTableIterator : public tMapIterator {
public:
    // Stores the table (not owned) and calls first.
    explicit tHashTableIterator(tHashTable* table);
    // To the lowest non-empty bucket's head; the change counter is taken over.
    void first() override;
    // To the following entry; right after a removal it only clears the mark,
    // since the removal already moved on; at the last entry it does nothing.
    void next() override;
    // Removes the current entry from the table (its value is not freed) and
    // moves on to the entry after it, which the next call of next makes
    // current. Nothing when there is no current entry or it was removed.
    void remove() override;
    // True while an entry follows the current one (right after a removal:
    // while the entry that followed the removed one exists).
    bool hasNext() override;
    // The current entry's key / value; null when there is none or it was
    // just removed.
    tComparable* getKey() override;
    TObject* getValue() override;
    bool validEntry() override;
    // Replaces the current entry's value; Exception "The entry is not valid"
    // without a valid current entry.
    void setValue(TObject* avalue) override;
    bool isValid() override;
    // The current entry itself; null when there is none or it was removed.
    tHashEntry* currentEntry() const { return fIsRemoved ? nullptr : fEntry; }

protected:
    void checkValid() const {
        if (fModCount != fHashTable->fModCount) raiseInvalid();
    }
    [[noreturn]] static void raiseInvalid();
    // The entry after E in the walk, setting fIndex; null at the end.
    tHashEntry* stepFrom(tHashEntry* E) {
        if (E && E->next) return E->next;
        for (int32_t i = fIndex + 1; i < fHashTable->fCapacity; ++i)
            if (fHashTable->fTable[i]) {
                fIndex = i;
                return fHashTable->fTable[i];
            }
        return nullptr;
    }

    int32_t fIndex = 0;
    tHashEntry* fEntry = nullptr;
    int32_t fModCount = 0;
    bool fIsRemoved = false;
    int32_t fCurrent = 0;
    tHashTable* fHashTable;
};

inline void tHashTableIterator::next() {
    checkValid();
    if (fIsRemoved) {
        fIsRemoved = false;
        return;
    }
    if (!fEntry) return;
    const int32_t savedIndex = fIndex;
    if (tHashEntry* following = stepFrom(fEntry)) {
        fEntry = following;
        ++fCurrent;
    } else {
        fIndex = savedIndex;
    }
}

inline bool tHashTableIterator::hasNext() {
    checkValid();
    if (fIsRemoved) return fCurrent < fHashTable->fCount;
    return fCurrent < fHashTable->fCount - 1;
}

inline tComparable* tHashTableIterator::getKey() {
    checkValid();
    return fEntry && !fIsRemoved ? fEntry->fkey : nullptr;
}

inline TObject* tHashTableIterator::getValue() {
    checkValid();
    return fEntry && !fIsRemoved ? fEntry->fvalue : nullptr;
}

inline bool tHashTableIterator::validEntry() {
    checkValid();
    return fEntry && fCurrent < fHashTable->fCount && !fIsRemoved;
}

class tStrHashIterator final : public tHashTableIterator {
public:
    using tHashTableIterator::tHashTableIterator;
    // The current key's text. Raises Exception "Wrong hash type. Got <class>"
    // when the key is not a tString; an empty text without a current entry.
    std::string getKeyString();
};

class tNativeIntHashIterator final : public tHashTableIterator {
public:
    using tHashTableIterator::tHashTableIterator;
    // The current key's integer; "Wrong hash type. Got <class>" when the key
    // is not a tNativeInt; 0 without a current entry.
    int32_t getKeyInt();
};

// ---- Typed front ends ----
// Lookups and removals probe with the text or integer itself, as a
// temporary key would compare, and never allocate.

class _StringObjectFactory : public TObject {
public:
    explicit _StringObjectFactory(bool isCaseSensitive) : fCaseSensitive(isCaseSensitive) {}
    // A tString when case-sensitive, else a tStringNoCase; the caller owns it.
    tString* createObject(std::string value) const;
    bool fCaseSensitive;
};

class tStringHash : public TObject {
public:
    // A table of initialcapacity buckets, load factor 0.75, owned keys.
    tStringHash(bool caseSensitive, int32_t initialcapacity);
    ~tStringHash() override;
    tStringHash(const tStringHash&) = delete;
    tStringHash& operator=(const tStringHash&) = delete;

    virtual void fSetValue(std::string_view key, TObject* value) { setValue(key, value, false); }
    virtual std::unique_ptr<tStrHashIterator> getIterator();
    virtual bool containsKey(std::string_view key);
    virtual bool containsValue(TObject* value) { return fHashTable->containsValue(value); }
    virtual TObject* getValue(std::string_view key);
    // True for a new key (stored in the spelling given); False when the key
    // was present: its value is replaced (the old one freed when
    // FreeIfAlready) and the stored spelling kept.
    virtual bool setValue(std::string_view key, TObject* value, bool FreeIfAlready);
    // Removes the key's entry and returns its value (freed when deleteValue);
    // null when absent.
    virtual TObject* remove(std::string_view key, bool deleteValue);
    virtual int32_t getCount() const { return fHashTable->getCount(); }
    virtual void clear() { fHashTable->clear(); }
    virtual void deleteAll(bool deleteValues) { fHashTable->deleteAll(deleteValues); }

    bool caseSensitive() const { return fObjectFactory->fCaseSensitive; }
    // The hash code a key of this table gets for Text.
    int32_t hashOf(std::string_view Text) const {
        return caseSensitive() ? tString::HashOf(Text) : tString::HashOfNoCase(Text);
    }
    tHashTable& table() const { return *fHashTable; }
    // The entry stored under key, null when absent.
    tHashEntry* findEntry(std::string_view key) const;

private:
    std::unique_ptr<tHashTable> fHashTable;
    std::unique_ptr<_StringObjectFactory> fObjectFactory;
};

class tNativeIntHash : public TObject {
public:
    // Always 10 buckets, whatever initialcapacity says; load factor 0.75,
    // owned keys.
    explicit tNativeIntHash(int32_t initialcapacity = 10);
    ~tNativeIntHash() override;
    tNativeIntHash(const tNativeIntHash&) = delete;
    tNativeIntHash& operator=(const tNativeIntHash&) = delete;

    virtual void fSetValue(int32_t key, TObject* value) { setValue(key, value); }
    virtual std::unique_ptr<tNativeIntHashIterator> getIterator();
    virtual bool containsKey(int32_t key) { return findEntry(key) != nullptr; }
    virtual bool containsValue(TObject* value) { return fHashTable->containsValue(value); }
    virtual TObject* getValue(int32_t key);
    // True for a new key; a replaced value is never freed.
    virtual bool setValue(int32_t key, TObject* value);
    virtual TObject* remove(int32_t key, bool deleteValue);
    virtual int32_t getCount() const { return fHashTable->getCount(); }
    virtual void clear() { fHashTable->clear(); }
    virtual void deleteAll(bool deleteValues) { fHashTable->deleteAll(deleteValues); }

    tHashTable& table() const { return *fHashTable; }
    tHashEntry* findEntry(int32_t key) const;

private:
    std::unique_ptr<tHashTable> fHashTable;
};

} // namespace corvane
