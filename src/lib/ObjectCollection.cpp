/*
 * Implements a plain pointer list, two hash-backed collections that wrap a table plus one reusable
 * iterator, and a cache that also expires its items. The cache keeps two structures beside the
 * table: FAges sorts items by age and walk place, and FByEntry finds an entry's record in FAges.
 * Its changing methods first compare the table's modification count with the one last recorded, in
 * some cases the capacity too, and rebuild both structures when the table was changed behind their
 * back. They then make their own change and record the new count.
 */
#include "lib/ObjectCollection.h"

#include "lib/AnsiStrings.h"
#include "lib/SystemDates.h"
#include "platform/DateTime.h"

namespace corvane {

// ---- TList ----

void TList::CheckIndex(int32_t Index) const {
    // Index Count() is refused here, though Insert accepts it.
    if (Index < 0 || Index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

int32_t TList::Add(TObject* Item) {
    FItems.push_back(Item);
    return Count() - 1;
}

void TList::Insert(int32_t Index, TObject* Item) {
    // Index == Count() is allowed and appends, so CheckIndex cannot be used here.
    if (Index < 0 || Index > Count()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
    FItems.insert(FItems.begin() + Index, Item);
}

int32_t TList::IndexOf(const TObject* Item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i] == Item) return static_cast<int32_t>(i);
    return -1;
}

TObject* TList::Items(int32_t Index) const {
    CheckIndex(Index);
    return FItems[Index];
}

// ---- TObjectCollection ----

void TObjectCollection::PutObject(int32_t Index, TObject* AObject) {
    CheckIndex(Index);
    FItems[Index] = AObject;
}

// An object may be in the list only once when this runs, since each stored pointer is deleted.
// Null items do no harm.
void TObjectCollection::ClearAndFree() {
    for (TObject* o : FItems) delete o;
    Clear();
}

void TObjectCollection::DeleteIndex(int32_t Index) {
    CheckIndex(Index);
    FItems.erase(FItems.begin() + Index);
}

void TObjectCollection::Delete(const TObject* AObject) {
    const int32_t i = IndexOf(AObject);
    // An absent object gives -1, which must not reach the erase.
    if (i >= 0) FItems.erase(FItems.begin() + i);
}

// ---- THashObjectCollection ----

THashObjectCollection::THashObjectCollection() : FHash(std::make_unique<tStringHash>(false, 10)) {}

// FIterator is declared after FHash, so it is destroyed first, while the table it walks still
// exists.
THashObjectCollection::~THashObjectCollection() = default;

void THashObjectCollection::Clear() { FHash->clear(); }

void THashObjectCollection::ClearAndFree() { FHash->deleteAll(true); }

void THashObjectCollection::Add(std::string_view Key, TObject* AObject, bool FreeIfAlready) {
    FHash->setValue(Key, AObject, FreeIfAlready);
}

TObject* THashObjectCollection::Get(std::string_view Key) { return FHash->getValue(Key); }

void THashObjectCollection::Delete(std::string_view Key) { FHash->remove(Key, false); }

TObject* THashObjectCollection::FindFirst() {
    // The iterator is made on the first walk and then kept; later walks only rewind it.
    if (!FIterator)
        FIterator = FHash->getIterator();
    else
        FIterator->first();
    return FIterator->getValue();
}

TObject* THashObjectCollection::FindNext() {
    if (!FIterator || !FIterator->hasNext()) return nullptr;
    FIterator->next();
    return FIterator->getValue();
}

void THashObjectCollection::FindDelete() {
    if (FIterator) FIterator->remove();
}

std::string THashObjectCollection::FindKey() { return FIterator ? FIterator->getKeyString() : std::string(); }

TObject* THashObjectCollection::FindValue() { return FIterator ? FIterator->getValue() : nullptr; }

std::unique_ptr<tStrHashIterator> THashObjectCollection::GetHashIterator() { return FHash->getIterator(); }

// FindFirst is called for its side effect: it creates or rewinds FIterator, which the loop then
// uses directly. Its result is ignored because null may mean either an empty table or a stored
// null.
std::unique_ptr<TAnsiStringList> THashObjectCollection::GetAsList() {
    auto list = std::make_unique<TAnsiStringList>();
    FindFirst();
    // Walked by entry, not by object, so that an entry holding a null object
    // does not end the list early.
    while (FIterator->validEntry()) {
        list->AddObject(FIterator->getKeyString(), FIterator->getValue());
        if (!FIterator->hasNext()) break;
        FIterator->next();
    }
    return list;
}

// ---- TIntHashObjectCollection ----

TIntHashObjectCollection::TIntHashObjectCollection() : FHash(std::make_unique<tNativeIntHash>(10)) {}

TIntHashObjectCollection::~TIntHashObjectCollection() = default;

void TIntHashObjectCollection::Clear() { FHash->clear(); }

void TIntHashObjectCollection::ClearAndFree() { FHash->deleteAll(true); }

void TIntHashObjectCollection::Add(int32_t Key, TObject* AObject) { FHash->setValue(Key, AObject); }

TObject* TIntHashObjectCollection::Get(int32_t Key) { return FHash->getValue(Key); }

void TIntHashObjectCollection::Delete(int32_t Key) { FHash->remove(Key, false); }

// Creates the iterator once and rewinds it afterwards, as the text-keyed collection does.
TObject* TIntHashObjectCollection::FindFirst() {
    if (!FIterator)
        FIterator = FHash->getIterator();
    else
        FIterator->first();
    return FIterator->getValue();
}

TObject* TIntHashObjectCollection::FindNext() {
    if (!FIterator || !FIterator->hasNext()) return nullptr;
    FIterator->next();
    return FIterator->getValue();
}

void TIntHashObjectCollection::FindDelete() {
    if (FIterator) FIterator->remove();
}

// Without a walk the answer is 0, which may also be a real key, so the result means something only
// after FindFirst.
int32_t TIntHashObjectCollection::FindKey() { return FIterator ? FIterator->getKeyInt() : 0; }

TObject* TIntHashObjectCollection::FindValue() { return FIterator ? FIterator->getValue() : nullptr; }

std::unique_ptr<tNativeIntHashIterator> TIntHashObjectCollection::GetHashIterator() { return FHash->getIterator(); }

// ---- TExpireHashObjectCollection ----

namespace {

// Unix seconds of a DOS date-time (local); 0 for 0 and for an invalid stamp.
int64_t UnixOfStamp(int32_t Stamp) { return FileDateToUnixTimeSafe(Stamp); }

int64_t UnixNow() { return DateTimeToUnixTime(Now()); }

} // namespace

// Bucket and Order must be unique to the entry, because emplace keeps an existing record when the
// whole key is equal. FByEntry can store the map iterator, since std::map iterators survive
// changes to other elements.
void TExpireHashObjectCollection::IndexEntry(tHashEntry* Entry, int32_t Bucket, int64_t Order) {
    auto* item = dynamic_cast<TExpireObject*>(Entry->fvalue);
    // Null objects and objects of other classes stay in the table but get no record, so expiry
    // never sees them.
    if (!item) return;
    const auto it = FAges.emplace(TAgeKey{UnixOfStamp(item->TimeStamp), Bucket, Order}, TAgeItem{Entry, item}).first;
    FByEntry[Entry] = it;
}

// Must run before the table frees the entry: both maps refer to it by address, and a later entry
// could get the same one. Does nothing for an entry that was not indexed.
void TExpireHashObjectCollection::Unindex(tHashEntry* Entry) {
    const auto found = FByEntry.find(Entry);
    if (found == FByEntry.end()) return;
    FAges.erase(found->second);
    FByEntry.erase(found);
}

void TExpireHashObjectCollection::Reindex() {
    FAges.clear();
    FByEntry.clear();
    const tHashTable& table = FHash->table();
    // Ranks count up from 0 in walk order, while entries added later get -1, -2 and so on. A
    // bucket holding ranks 4 and 5 that gains two entries thus sorts as -2, -1, 4, 5, newest
    // first.
    int64_t rank = 0;
    for (int32_t b = 0; b < table.capacity(); ++b)
        for (tHashEntry* e = table.bucketHead(b); e; e = e->next) IndexEntry(e, b, rank++);
    FNextOrder = -1;
    FIndexedCapacity = table.capacity();
    FIndexedModCount = table.modCount();
}

// Checks only the front record and repairs it if it is out of date, then looks again. An item
// refreshed from 100 to 500 moves back in the map, and the next front is examined. A stamp moved
// to an earlier time is not noticed until its old record reaches the front.
TExpireHashObjectCollection::TAgeMap::iterator TExpireHashObjectCollection::Oldest() {
    for (;;) {
        const auto it = FAges.begin();
        if (it == FAges.end()) return it;
        tHashEntry* entry = it->second.Entry;
        // A copy, because Unindex erases the map node that holds the key.
        const TAgeKey key = it->first;
        // Compared before Item is read, as an object that was swapped out may already have been
        // freed.
        if (entry->fvalue != it->second.Item) {
            // The object was swapped through an iterator: index what is there now.
            Unindex(entry);
            IndexEntry(entry, key.Bucket, key.Order);
            continue;
        }
        const int64_t unix = UnixOfStamp(it->second.Item->TimeStamp);
        if (unix == key.Unix) return it;
        // The owner moved the stamp since it was indexed.
        Unindex(entry);
        IndexEntry(entry, key.Bucket, key.Order);
    }
}

void TExpireHashObjectCollection::DropEntry(TAgeMap::iterator It) {
    // Unindex invalidates It, so both pointers are taken out of it first.
    tHashEntry* entry = It->second.Entry;
    TExpireObject* item = It->second.Item;
    Unindex(entry);
    FHash->table().removeEntry(entry, false);
    delete item;
}

void TExpireHashObjectCollection::CompactItems() {
    const tHashTable& table = FHash->table();
    if (table.modCount() != FIndexedModCount || table.capacity() != FIndexedCapacity) Reindex();
    if (ExpiresIn > 0) {
        // With ExpiresIn 60 and the time at 1000 the limit is 940: an item stamped 939 goes, one
        // stamped 940 stays. A zero or invalid stamp counts as 0 and so sorts ahead of later ones.
        const int64_t limit = UnixNow() - ExpiresIn;
        for (auto it = Oldest(); it != FAges.end() && it->first.Unix < limit; it = Oldest()) DropEntry(it);
    }
    // With MaxItems 3 and three entries stored, the oldest goes to make room for the one about to
    // be added. GetCount includes objects that never expire; if nothing is indexed, nothing is
    // dropped.
    if (MaxItems > 0 && GetCount() >= MaxItems) {
        const auto it = Oldest();
        if (it != FAges.end()) DropEntry(it);
    }
    FIndexedModCount = table.modCount();
}

void TExpireHashObjectCollection::Add(std::string_view Key, TObject* AObject, bool FreeIfAlready) {
    const tHashTable& table = FHash->table();
    // Compaction comes before the key lookup, because it may remove the very entry the lookup
    // would return.
    if (ExpiresIn > 0 || MaxItems > 0) CompactItems();
    if (table.modCount() != FIndexedModCount || table.capacity() != FIndexedCapacity) Reindex();
    if (tHashEntry* e = FHash->findEntry(Key)) {
        // Replacing keeps the entry where it is in the walk.
        const auto found = FByEntry.find(e);
        if (found == FByEntry.end()) {
            // Its place in the walk was not recorded (it held no item).
            THashObjectCollection::Add(Key, AObject, FreeIfAlready);
            Reindex();
            return;
        }
        // Copied before Unindex destroys the record, so that the new object takes over the same
        // place with its own stamp.
        const TAgeKey place = found->second->first;
        Unindex(e);
        THashObjectCollection::Add(Key, AObject, FreeIfAlready);
        IndexEntry(e, place.Bucket, place.Order);
    } else {
        THashObjectCollection::Add(Key, AObject, FreeIfAlready);
        // A grown table has spread its entries over other buckets, so every recorded place is out
        // of date and all are rebuilt.
        if (table.capacity() != FIndexedCapacity) {
            Reindex();
        } else if ((e = FHash->findEntry(Key))) {
            IndexEntry(e, table.bucketOf(e->hashCode()), FNextOrder--);
        }
    }
    FIndexedModCount = table.modCount();
}

void TExpireHashObjectCollection::Clear() {
    THashObjectCollection::Clear();
    // Walking the emptied table leaves both maps empty and records the new modification count.
    Reindex();
}

void TExpireHashObjectCollection::ClearAndFree() {
    THashObjectCollection::ClearAndFree();
    Reindex();
}

void TExpireHashObjectCollection::Delete(std::string_view Key) {
    const tHashTable& table = FHash->table();
    if (table.modCount() != FIndexedModCount) Reindex();
    // Done first, while the entry still exists to be looked up.
    if (tHashEntry* e = FHash->findEntry(Key)) Unindex(e);
    THashObjectCollection::Delete(Key);
    FIndexedModCount = table.modCount();
}

void TExpireHashObjectCollection::FindDelete() {
    const tHashTable& table = FHash->table();
    if (table.modCount() != FIndexedModCount) Reindex();
    // The current entry is touched only while the iterator is still valid; otherwise it might
    // point at an entry that is gone.
    if (FIterator && FIterator->isValid())
        if (tHashEntry* e = FIterator->currentEntry()) Unindex(e);
    THashObjectCollection::FindDelete();
    FIndexedModCount = table.modCount();
}

} // namespace corvane
