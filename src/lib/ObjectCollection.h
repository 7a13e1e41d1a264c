#pragma once
// Everyday containers of objects: TObjectCollection, a list of objects;
// THashObjectCollection, objects by 8-bit text key without regard to ASCII
// letter case; TIntHashObjectCollection, objects by integer key; and
// TExpireHashObjectCollection with its item base TExpireObject, a keyed cache
// that drops items older than ExpiresIn seconds and holds at most MaxItems.
//
// The keyed collections sit on the hash tables of HashTable.h and keep one
// built-in walk each (FindFirst/FindNext/FindKey/FindValue/FindDelete), in the
// table's walk order. FindFirst and FindNext answer the object, so a caller
// that stores null objects cannot tell one from the end of the walk; such a
// caller walks with GetHashIterator. GetAsList and the expiry visit every
// entry.
//
// Ownership: a collection owns its table and its iterator, never the objects
// stored in it, except through ClearAndFree, Add with FreeIfAlready, and the
// expiry of TExpireHashObjectCollection, which frees the items it drops.
// Keys are copied into the collection.
// Thread-safety: none; every user guards a shared collection with its own
// lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/HashTable.h"

namespace corvane {

class TAnsiStringList;

// ---- Lists ----

// The plain list of object references. Index errors raise EListError
// "List index out of bounds (<index>)".
class TList : public TObject {
public:
    TList() = default;
    TList(const TList&) = delete;
    TList& operator=(const TList&) = delete;

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    // Appends; returns the new item's index.
    int32_t Add(TObject* Item);
    void Insert(int32_t Index, TObject* Item);
    // The index of the first occurrence; -1 when absent.
    int32_t IndexOf(const TObject* Item) const;
    TObject* Items(int32_t Index) const;
    // Empties the list (the objects stay alive).
    virtual void Clear() { FItems.clear(); }

protected:
    void CheckIndex(int32_t Index) const;
    std::vector<TObject*> FItems;
};

class TObjectCollection : public TList {
public:
    virtual TObject* GetObject(int32_t Index) const { return Items(Index); }
    virtual void PutObject(int32_t Index, TObject* AObject);
    // Frees every item from index 0 upwards, then empties the list.
    virtual void ClearAndFree();
    // The index of the first occurrence of AObject; -1 when absent.
    virtual int32_t Get(const TObject* AObject) const { return IndexOf(AObject); }
    // Removes the item at Index without freeing it.
    virtual void DeleteIndex(int32_t Index);
    // Removes the first occurrence of AObject without freeing it; nothing
    // when absent.
    virtual void Delete(const TObject* AObject);
};

// ---- Text keys ----

class THashObjectCollection : public TObject {
public:
    // Case-insensitive keys, 10 buckets to start with.
    THashObjectCollection();
    ~THashObjectCollection() override;
    THashObjectCollection(const THashObjectCollection&) = delete;
    THashObjectCollection& operator=(const THashObjectCollection&) = delete;

    virtual int32_t GetCount() const { return FHash->getCount(); }
    // Removes every entry; the objects stay alive / are freed.
    virtual void Clear();
    virtual void ClearAndFree();
    // Stores AObject under Key. A key present in any letter case keeps its
    // first spelling and gets the new object; the replaced object is freed
    // only with FreeIfAlready.
    virtual void Add(std::string_view Key, TObject* AObject, bool FreeIfAlready = false);
    // The object stored under Key; null when absent.
    virtual TObject* Get(std::string_view Key);
    // Removes the entry without freeing its object.
    virtual void Delete(std::string_view Key);
    // Starts the built-in walk; the first object, null when empty.
    virtual TObject* FindFirst();
    // The next object; null at the end or when no walk was started. Raises
    // "Iterator no longer valid" after a change that was not made through
    // the walk (a new key, Delete, Clear); FindFirst starts again.
    virtual TObject* FindNext();
    // Removes the walk's current entry (its object is not freed); the next
    // FindNext answers the entry after it. Nothing without a walk.
    virtual void FindDelete();
    // The key and object of the walk's current entry.
    virtual std::string FindKey();
    virtual TObject* FindValue();

    // A new, independent iterator over the entries; the caller owns it.
    std::unique_ptr<tStrHashIterator> GetHashIterator();
    // A new list (the caller owns it) with one line per entry in walk order:
    // the key as first spelt, and the entry's object, null objects included.
    // Restarts the built-in walk.
    std::unique_ptr<TAnsiStringList> GetAsList();

protected:
    std::unique_ptr<tStringHash> FHash;
    std::unique_ptr<tStrHashIterator> FIterator;
};

// ---- Integer keys ----

class TIntHashObjectCollection : public TObject {
public:
    TIntHashObjectCollection();
    ~TIntHashObjectCollection() override;
    TIntHashObjectCollection(const TIntHashObjectCollection&) = delete;
    TIntHashObjectCollection& operator=(const TIntHashObjectCollection&) = delete;

    virtual int32_t GetCount() const { return FHash->getCount(); }
    virtual void Clear();
    virtual void ClearAndFree();
    // A replaced object is never freed.
    virtual void Add(int32_t Key, TObject* AObject);
    virtual TObject* Get(int32_t Key);
    virtual void Delete(int32_t Key);
    virtual TObject* FindFirst();
    virtual TObject* FindNext();
    virtual void FindDelete();
    virtual int32_t FindKey();
    virtual TObject* FindValue();

    std::unique_ptr<tNativeIntHashIterator> GetHashIterator();

protected:
    std::unique_ptr<tNativeIntHash> FHash;
    std::unique_ptr<tNativeIntHashIterator> FIterator;
};

// ---- Expiring collection ----

// The base of the items of an expiring collection: a DOS date-time (local).
class TExpireObject : public TObject {
public:
    TExpireObject() = default;
    static TExpireObject* CreateCustom(int32_t ATimeStamp) {
        auto* o = new TExpireObject();
        o->TimeStamp = ATimeStamp;
        return o;
    }
    int32_t TimeStamp = 0;
};

// Each Add first drops (and frees) every item whose stamp lies more than
// ExpiresIn seconds before now, then, while the collection still holds
// MaxItems or more, frees and drops the oldest item (of equally old items the
// first in walk order). Both run only when ExpiresIn > 0 or MaxItems > 0.
// The collection keeps its items in an index ordered by age and walk order,
// so an Add costs a few index steps (logarithmic in the size) instead of a
// walk over every item. Stamps are read when an item is added; an owner
// that moves a stored item's stamp forward (a refresh on use) is seen at the
// next compaction; an owner that moves it back re-adds the item. Objects that
// are not TExpireObject items are stored but never expire.
class TExpireHashObjectCollection : public THashObjectCollection {
public:
    TExpireHashObjectCollection() = default;

    void Add(std::string_view Key, TObject* AObject, bool FreeIfAlready = false) override;
    void Clear() override;
    void ClearAndFree() override;
    void Delete(std::string_view Key) override;
    void FindDelete() override;
    virtual void CompactItems();

    int32_t MaxItems = 0;   // 0: no cap
    int32_t ExpiresIn = 0;  // seconds; 0: no expiry

private:
    // Position of an item: its age, then its place in the walk (bucket, and
    // inside a bucket the newer entry first).
    struct TAgeKey {
        int64_t Unix;
        int32_t Bucket;
        int64_t Order;
        bool operator<(const TAgeKey& o) const {
            if (Unix != o.Unix) return Unix < o.Unix;
            if (Bucket != o.Bucket) return Bucket < o.Bucket;
            return Order < o.Order;
        }
    };
    struct TAgeItem {
        tHashEntry* Entry;
        TExpireObject* Item;
    };
    using TAgeMap = std::map<TAgeKey, TAgeItem>;

    void IndexEntry(tHashEntry* Entry, int32_t Bucket, int64_t Order);
    void Unindex(tHashEntry* Entry);
    void Reindex();
    // The oldest live item, with index records that no longer match their
    // entry dropped or moved; end() when none.
    TAgeMap::iterator Oldest();
    void DropEntry(TAgeMap::iterator It);

    TAgeMap FAges;
    std::unordered_map<const tHashEntry*, TAgeMap::iterator> FByEntry;
    int32_t FIndexedCapacity = 0;
    int32_t FIndexedModCount = 0;
    int64_t FNextOrder = -1;
};

} // namespace corvane
