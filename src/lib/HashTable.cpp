/*
 * A chained hash table maps key objects to value objects, and two thin tables on top of it take
 * plain text or integers as keys. A key's hash picks a bucket, the chain is searched by stored
 * hash and then by key, and a new entry goes to the head of its chain after any growth of the
 * bucket array. Adding, removing, clearing and growing raise a modification count, which iterators
 * compare with their own copy to notice that they are out of date. Keys are freed by the table
 * when it owns them; values are freed only on request.
 */
#include "lib/HashTable.h"

#include <cxxabi.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace corvane {

// Yields the bare class name for messages: "corvane::tString" becomes "tString". If demangling
// fails, the mangled name is used instead. The buffer from __cxa_demangle is malloc memory, hence
// the free, which also accepts null.
std::string ObjectClassName(const TObject* AObject) {
    if (!AObject) return "nil";
    const char* mangled = typeid(*AObject).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    const size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

namespace {

[[noreturn]] void CannotCompare(const char* Expected, const TObject& Other) {
    throw ECompareException(std::string(Expected) + " cannot be compared with " + ObjectClassName(&Other));
}

// Only a to z change, so the result does not depend on the locale and bytes of 0x80 and above stay
// as they are.
uint8_t FoldAscii(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// Letters are compared as capitals, which decides where the signs between "Z" and "a" sort: "_"
// (95) comes after "B" (66), so "a_" is greater than "AB". When one text is a prefix of the other,
// the shorter one is smaller.
int32_t CompareNoCase(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t ca = FoldAscii(static_cast<uint8_t>(a[i])), cb = FoldAscii(static_cast<uint8_t>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Differing lengths settle the matter at once, since folding never changes the length. Must fold
// the same letters as HashOfNoCase, or equal texts could land in different buckets.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a == b) return true;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && FoldAscii(static_cast<uint8_t>(a[i])) != FoldAscii(static_cast<uint8_t>(b[i])))
            return false;
    return true;
}

// Round half to even, as the threshold is specified.
int32_t RoundThreshold(int32_t Capacity, double LoadFactor) {
    const double v = static_cast<double>(Capacity) * LoadFactor;
    // Written as a negated test so that a NaN is caught too; both cases give the largest count,
    // because converting such a value to int32_t would be undefined.
    if (!(v < 2147483647.0)) return INT32_MAX;
    // nearbyint follows the thread's current rounding mode, so the mode is set for this one call
    // and then put back. Capacity 10 with load factor 0.75 gives 7.5, which rounds to 8.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(v);
    std::fesetround(saved);
    return static_cast<int32_t>(r);
}

} // namespace

// ---- Keys ----

int32_t tNumeric::compareWith(const TObject& object2) const {
    const auto* other = dynamic_cast<const tNumeric*>(&object2);
    if (!other) CannotCompare("tNumeric", object2);
    const double a = asDouble(), b = other->asDouble();
    return a > b ? 1 : (a < b ? -1 : 0);
}

// Zero and positive values move up by one and negative ones stay: 5 gives 6, -5 gives -5. A 32-bit
// key therefore never hashes to 0, the hash used for a null key. The addition is unsigned, so the
// largest value wraps without undefined behaviour.
int32_t tNativeInt::hashCode() const {
    return fValue < 0 ? fValue : static_cast<int32_t>(static_cast<uint32_t>(fValue) + 1u);
}

namespace {

// Unsigned arithmetic wraps modulo 2^32, exactly as the byte-by-byte hash does, so large powers
// remain usable.
constexpr uint32_t Pow31(int k) {
    uint32_t r = 1;
    while (k-- > 0) r *= 31u;
    return r;
}

template <bool Fold>
inline uint32_t HashByte(unsigned char c) {
    // Folds without a branch: for "c" (99) the difference 2 is below 26, and 1 shifted left by 5
    // subtracts 32, giving 67. For "[" (91) the difference wraps to 250 and nothing is subtracted.
    if constexpr (Fold) return c - (static_cast<uint32_t>(static_cast<unsigned char>(c - 'a') < 26u) << 5);
    return c;
}

#if defined(__SSE2__)
// The hash of 16 bytes on their own: h = h x 31 + byte regrouped by powers
// of 31. Each group of four bytes is weighted by 31^3, 31^2, 31, 1 (all fit
// 16-bit lanes), the groups are then combined with 31^12, 31^8, 31^4, 1.
template <bool Fold>
inline uint32_t HashBlock(__m128i x) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights = _mm_setr_epi16(29791, 961, 31, 1, 29791, 961, 31, 1);
    if constexpr (Fold) {
        // Bytes of 0x80 and above are negative here, so never lower case.
        const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('a' - 1)),
                                            _mm_cmpgt_epi8(_mm_set1_epi8('z' + 1), x));
        // The mask is all ones in lower-case lanes and zero elsewhere, so 0x20 is taken off the
        // letters alone.
        x = _mm_sub_epi8(x, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
    }
    // Interleaving with zero widens the bytes as unsigned values, matching the scalar loop. The
    // multiply-add then sums neighbouring pairs, so part[0] holds byte 0 x 29791 + byte 1 x 961
    // and part[1] holds byte 2 x 31 + byte 3.
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weights);
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weights);
    alignas(16) uint32_t part[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(part), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(part + 4), hi);
    return (part[0] + part[1]) * Pow31(12) + (part[2] + part[3]) * Pow31(8) + (part[4] + part[5]) * Pow31(4) +
           (part[6] + part[7]);
}

// Indexed by the length of the last piece, to shift the hash so far past that many bytes.
constexpr uint32_t Pow31Table[17] = {Pow31(0),  Pow31(1),  Pow31(2),  Pow31(3),  Pow31(4),  Pow31(5),
                                     Pow31(6),  Pow31(7),  Pow31(8),  Pow31(9),  Pow31(10), Pow31(11),
                                     Pow31(12), Pow31(13), Pow31(14), Pow31(15), Pow31(16)};

// From offset n: 16 - n zero bytes, then n bytes kept.
alignas(16) constexpr unsigned char TailMask[32] = {0,    0,    0,    0,    0,    0,    0,    0,
                                                    0,    0,    0,    0,    0,    0,    0,    0,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
#endif

// h = h x 31 + byte over the text, 16 bytes at a time. A short last piece is
// hashed right-aligned behind zeros, which add nothing to the sum.
template <bool Fold>
int32_t HashBytes(std::string_view Text) {
    const auto* p = reinterpret_cast<const unsigned char*>(Text.data());
    size_t n = Text.size();
    uint32_t h = 0;
#if defined(__SSE2__)
    // Multiplying by 31^16 moves the earlier text sixteen places up, as sixteen single-byte steps
    // would.
    for (; n >= 16; p += 16, n -= 16)
        h = h * Pow31(16) + HashBlock<Fold>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (n > 0) {
        __m128i x;
        // A text of 20 bytes leaves n = 4 after one block. The load starts 12 bytes before p,
        // still within the text, and the mask read from offset 4 has 12 zero bytes and then 4 kept
        // ones.
        if (Text.size() >= 16) {
            // The last 16 bytes of the text, with those already hashed zeroed.
            x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(TailMask + n)));
        } else {
            // Here a load reaching back would start before the text, so the bytes go through a
            // zeroed buffer. "ab" lands in its last two places and hashes to 97 x 31 + 98 = 3105.
            alignas(16) unsigned char last[16] = {};
            std::memcpy(last + 16 - n, p, n);
            x = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
        }
        h = h * Pow31Table[n] + HashBlock<Fold>(x);
    }
#else
    // Has to give the same hash as the block version for every text; both compute the same sum
    // modulo 2^32.
    for (; n > 0; ++p, --n) h = h * 31u + HashByte<Fold>(*p);
#endif
    return static_cast<int32_t>(h);
}

} // namespace

int32_t tString::HashOf(std::string_view Text) { return HashBytes<false>(Text); }

// Texts that differ only in the case of ASCII letters get the same hash: "ab" and "AB" both give
// 65 x 31 + 66 = 2081.
int32_t tString::HashOfNoCase(std::string_view Text) { return HashBytes<true>(Text); }

// The hash is taken from fValue because val has already been moved from. This relies on fValue
// being declared before fHashCode, as members are initialised in order of declaration.
tString::tString(std::string val) : fValue(std::move(val)), fHashCode(HashOf(fValue)) {}

tString::tString(std::string val, NoCaseTag) : fValue(std::move(val)), fHashCode(HashOfNoCase(fValue)) {}

// Bytes compare as unsigned values, and the result is reduced to -1, 0 or 1.
int32_t tString::compareWith(const TObject& object2) const {
    const auto* other = dynamic_cast<const tString*>(&object2);
    if (!other) CannotCompare("tString", object2);
    const int c = fValue.compare(other->fValue);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Accepts any tString as the other side, whatever its own case rule; KeysEqual is stricter and
// wants the same class on both sides.
int32_t tStringNoCase::compareWith(const TObject& object2) const {
    const auto* other = dynamic_cast<const tString*>(&object2);
    if (!other) CannotCompare("tStringNoCase", object2);
    return CompareNoCase(fValue, other->fValue);
}

// Two nulls are equal, and objects of different classes are unequal. The class test comes before
// compareTo because the comparisons of this file throw for a foreign class. An object that is not
// a tComparable is never equal, not even to itself, since that test precedes the pointer
// comparison.
bool KeysEqual(const TObject* a, const TObject* b) {
    const auto* ca = dynamic_cast<const tComparable*>(a);
    if (a && !ca) return false;
    if (b && !dynamic_cast<const tComparable*>(b)) return false;
    if (a == b) return true;
    if (!a || !b) return false;
    if (typeid(*a) != typeid(*b)) return false;
    return ca->compareTo(b) == 0;
}

// ---- Entries ----

int32_t tHashEntry::compareWith(const TObject& object2) const {
    if (typeid(object2) != typeid(*this)) CannotCompare(ObjectClassName(this).c_str(), object2);
    const auto& other = static_cast<const tHashEntry&>(object2);
    // Covers a shared key object as well as two null keys; after that, a null key sorts before any
    // other.
    if (fkey == other.fkey) return 0;
    if (!fkey) return -1;
    return fkey->compareTo(other.fkey);
}

tHashEntry* NewHashEntry(tComparable* akey, TObject* avalue) { return new tHashEntry(akey, avalue); }

// ---- Table ----

tHashTable::tHashTable(int32_t initialcapacity, double loadfactor, tHashEntryFactory* entryfactory, bool ownKeys)
    : fTable(new tHashEntry*[initialcapacity > 0 ? initialcapacity : 1]()),
      fEntryFactory(entryfactory ? entryfactory : new tHashEntryFactory()),
      fCapacity(initialcapacity > 0 ? initialcapacity : 1),
      fThreshHold(RoundThreshold(fCapacity, loadfactor)),
      fLoadFactor(loadfactor),
      fOwnKeys(ownKeys) {}

// Frees the entries and the owned keys. The values are left to whoever owns them.
tHashTable::~tHashTable() { clear(); }

// Grows from n to 2n + 1 buckets (10, 21, 43) and relinks the existing entries instead of
// allocating new ones. The stored fKeyHash is used, so no key is hashed again. The order within a
// chain may change, which is one reason running iterators become invalid.
void tHashTable::rehash() {
    // The limit is 1073741823; doubling that plus one gives exactly INT32_MAX, the last capacity
    // that fits.
    if (fCapacity > (INT32_MAX - 1) / 2) {
        // No larger bucket array can be indexed; stop growing.
        fThreshHold = INT32_MAX;
        return;
    }
    const int32_t oldCapacity = fCapacity;
    std::unique_ptr<tHashEntry*[]> old = std::move(fTable);
    fCapacity = 2 * oldCapacity + 1;
    fTable.reset(new tHashEntry*[fCapacity]());
    ++fModCount;
    fThreshHold = RoundThreshold(fCapacity, fLoadFactor);
    for (int32_t i = 0; i < oldCapacity; ++i) {
        tHashEntry* e = old[i];
        while (e) {
            // Read before e->next is overwritten, or the rest of the old chain would be lost.
            tHashEntry* following = e->next;
            tHashEntry*& head = fTable[bucketOf(e->fKeyHash)];
            e->next = head;
            head = e;
            e = following;
        }
    }
}

void tHashTable::fSetValue(tComparable* key, TObject* value) { setValue(key, value, false); }

// Returns the pointer that leads to the matching entry, or the null pointer ending the chain, so
// the result itself is never null. Comparing hashes first spares most key comparisons. Growth or
// removal can make the returned link stale.
tHashEntry** tHashTable::findLink(tComparable* key) const {
    const int32_t hash = key ? key->hashCode() : 0;
    tHashEntry** link = &fTable[bucketOf(hash)];
    while (*link && ((*link)->fKeyHash != hash || !KeysEqual((*link)->fkey, key))) link = &(*link)->next;
    return link;
}

bool tHashTable::containsKey(tComparable* key) {
    return *findLink(key) != nullptr;
}

// Visits every entry, as values are not indexed. Because KeysEqual decides, only values that are
// tComparable objects, or null, can be found.
bool tHashTable::containsValue(TObject* value) {
    for (int32_t i = 0; i < fCapacity; ++i)
        for (tHashEntry* e = fTable[i]; e; e = e->next)
            if (KeysEqual(e->fvalue, value)) return true;
    return false;
}

// Null means either no such key or a stored null; containsKey tells the two apart.
TObject* tHashTable::getValue(tComparable* key) {
    tHashEntry* e = *findLink(key);
    return e ? e->fvalue : nullptr;
}

// An existing entry keeps its stored key and changes only its value. When the table owns its keys,
// the key passed in is then deleted, unless it is the stored object itself, so the caller must not
// use it afterwards. The old value is freed only on request and never when it is the new value
// too.
bool tHashTable::setValue(tComparable* key, TObject* value, bool FreeIfAlready) {
    if (tHashEntry* e = *findLink(key)) {
        if (FreeIfAlready && e->fvalue && e->fvalue != value) delete e->fvalue;
        e->fvalue = value;
        if (fOwnKeys && key != e->fkey) delete key;
        return false;
    }
    addNewEntry(key, value);
    return true;
}

void tHashTable::addNewEntry(tComparable* key, TObject* value) {
    tHashEntry* e;
    try {
        e = fEntryFactory->getEntry(key, value);
    } catch (...) {
        // The key already belongs to the table at this point, so it must not leak when no entry
        // can be made.
        if (fOwnKeys) delete key;
        throw;
    }
    addNewEntry(e);
}

// Does not look for an equal key; callers search first, or the table would hold duplicates.
void tHashTable::addNewEntry(tHashEntry* entry) {
    ++fModCount;
    // Tested before the new entry is counted: with capacity 10 and threshold 8, the tenth
    // insertion finds a count of 9 and grows the table. Growth has to precede the choice of
    // bucket, which depends on the capacity.
    if (fCount > fThreshHold) rehash();
    entry->fKeyHash = entry->fkey ? entry->fkey->hashCode() : 0;
    tHashEntry*& head = fTable[bucketOf(entry->fKeyHash)];
    entry->next = head;
    head = entry;
    ++fCount;
}

TObject* tHashTable::remove(tComparable* key, bool deleteValue) {
    tHashEntry* e = *findLink(key);
    // The probe is owned as well, unless it is the stored key that goes with
    // its entry.
    const bool probeIsStored = e && e->fkey == key;
    // removeEntry frees e, so the comparison with the stored key had to be made before this call.
    // The probe is deleted last because the search needed it.
    TObject* value = e ? removeEntry(e, deleteValue) : nullptr;
    if (fOwnKeys && !probeIsStored) delete key;
    return value;
}

// Finds the entry by identity within the bucket of its stored hash, without comparing keys. An
// entry that is not in that chain gives null and leaves the table unchanged.
TObject* tHashTable::removeEntry(tHashEntry* entry, bool deleteValue) {
    tHashEntry** link = &fTable[bucketOf(entry->fKeyHash)];
    while (*link && *link != entry) link = &(*link)->next;
    if (!*link) return nullptr;
    ++fModCount;
    TObject* value = entry->fvalue;
    *link = entry->next;
    // A key that lives inside its entry is destroyed with the entry; deleting it separately would
    // free it twice.
    if (fOwnKeys && !entry->fKeyInside) delete entry->fkey;
    delete entry;
    --fCount;
    if (deleteValue && value) delete value;
    return value;
}

// Empties every bucket but keeps the capacity and the threshold, so a table that is refilled need
// not grow again to its earlier size.
void tHashTable::freeChains(bool deleteValues) {
    for (int32_t i = 0; i < fCapacity; ++i) {
        tHashEntry* e = fTable[i];
        fTable[i] = nullptr;
        while (e) {
            // Saved first, as e is gone by the time the loop moves on.
            tHashEntry* following = e->next;
            if (fOwnKeys && !e->fKeyInside) delete e->fkey;
            if (deleteValues) delete e->fvalue;
            delete e;
            e = following;
        }
    }
    fCount = 0;
    ++fModCount;
}

void tHashTable::clear() { freeChains(false); }

void tHashTable::deleteAll(bool deleteValues) { freeChains(deleteValues); }

std::unique_ptr<tMapIterator> tHashTable::getIterator() { return std::make_unique<tHashTableIterator>(this); }

// ---- Iterators ----

tHashTableIterator::tHashTableIterator(tHashTable* table) : fHashTable(table) { first(); }

// Moves to the head of the first occupied bucket, or to no entry when the table is empty. It also
// takes over the current modification count, so an iterator that had become invalid can be used
// again after this call.
void tHashTableIterator::first() {
    fModCount = fHashTable->fModCount;
    fIsRemoved = false;
    fCurrent = 0;
    fEntry = nullptr;
    fIndex = 0;
    if (fHashTable->fCount == 0) return;
    for (int32_t i = 0; i < fHashTable->fCapacity; ++i)
        if (fHashTable->fTable[i]) {
            fIndex = i;
            fEntry = fHashTable->fTable[i];
            return;
        }
}

void tHashTableIterator::raiseInvalid() { throw Exception("Iterator no longer valid"); }

void tHashTableIterator::remove() {
    checkValid();
    // A second call without moving on in between does nothing.
    if (fIsRemoved || !fEntry) return;
    tHashEntry* removed = fEntry;
    // The step is taken while the removed entry still exists, since its link to the next one goes
    // with it.
    if (fCurrent < fHashTable->fCount) fEntry = stepFrom(fEntry);
    fHashTable->removeEntry(removed, false);
    fIsRemoved = true;
    // The removal raised the table's count; adopting it keeps this iterator valid while others on
    // the same table become invalid.
    fModCount = fHashTable->fModCount;
}

// Writes straight into the entry. The old value is not freed, and the modification count stays, so
// other iterators remain valid.
void tHashTableIterator::setValue(TObject* avalue) {
    if (!validEntry()) throw Exception("The entry is not valid");
    fEntry->fvalue = avalue;
}

bool tHashTableIterator::isValid() { return fModCount == fHashTable->fModCount; }

// A null key reads as an empty text. Both string key classes pass the cast; any other key raises
// an exception naming its class.
std::string tStrHashIterator::getKeyString() {
    tComparable* key = getKey();
    if (!key) return std::string();
    const auto* s = dynamic_cast<const tString*>(key);
    if (!s) throw Exception("Wrong hash type. Got " + ObjectClassName(key));
    return s->fValue;
}

// A null key reads as 0 and so looks the same as a real key 0.
int32_t tNativeIntHashIterator::getKeyInt() {
    tComparable* key = getKey();
    if (!key) return 0;
    const auto* n = dynamic_cast<const tNativeInt*>(key);
    if (!n) throw Exception("Wrong hash type. Got " + ObjectClassName(key));
    return n->fValue;
}

// ---- tStringHash ----

// An entry that carries its text key (of exactly the key class): one
// allocation for both.
template <typename K>
class tKeyInsideEntry final : public tHashEntry {
public:
    // The base gets a null key because fKey is not constructed yet when the base constructor runs;
    // fkey is pointed at it in the body. fKeyInside stops the table from deleting the key on its
    // own.
    tKeyInsideEntry(std::string text, int32_t hash, TObject* value)
        : tHashEntry(nullptr, value), fKey(std::move(text), hash) {
        fkey = &fKey;
        fKeyInside = true;
    }

private:
    K fKey;
};

tString* _StringObjectFactory::createObject(std::string value) const {
    if (fCaseSensitive) return new tString(std::move(value));
    return new tStringNoCase(std::move(value));
}

// The table is created as owner of its keys. The case rule is fixed here for good, because it
// decides both the hash and the comparison of every stored key.
tStringHash::tStringHash(bool caseSensitive, int32_t initialcapacity)
    : fHashTable(std::make_unique<tHashTable>(initialcapacity, 0.75, nullptr, true)),
      fObjectFactory(std::make_unique<_StringObjectFactory>(caseSensitive)) {}

tStringHash::~tStringHash() = default;

// Searches with the bare text, so no key object has to be built for a lookup.
tHashEntry* tStringHash::findEntry(std::string_view key) const {
    const int32_t h = hashOf(key);
    // Every key of this table came from its own factory, so all are of the
    // factory's class and only the texts need comparing.
    if (caseSensitive())
        return fHashTable->findEntry(h, [&](const tHashEntry* e) {
            return static_cast<const tString*>(e->fkey)->fValue == key;
        });
    return fHashTable->findEntry(h, [&](const tHashEntry* e) {
        return EqualNoCase(static_cast<const tString*>(e->fkey)->fValue, key);
    });
}

std::unique_ptr<tStrHashIterator> tStringHash::getIterator() {
    return std::make_unique<tStrHashIterator>(fHashTable.get());
}

bool tStringHash::containsKey(std::string_view key) { return findEntry(key) != nullptr; }

TObject* tStringHash::getValue(std::string_view key) {
    const tHashEntry* e = findEntry(key);
    return e ? e->fvalue : nullptr;
}

// The hash is computed once and serves both the search and the new entry. As in the general table,
// replacing a value keeps the stored key, so the spelling first used for a name remains.
bool tStringHash::setValue(std::string_view key, TObject* value, bool FreeIfAlready) {
    const int32_t h = hashOf(key);
    tHashEntry* e = caseSensitive() ? fHashTable->findEntry(h, [&](const tHashEntry* c) {
        return static_cast<const tString*>(c->fkey)->fValue == key;
    })
                                    : fHashTable->findEntry(h, [&](const tHashEntry* c) {
                                          return EqualNoCase(static_cast<const tString*>(c->fkey)->fValue, key);
                                      });
    if (e) {
        if (FreeIfAlready && e->fvalue && e->fvalue != value) delete e->fvalue;
        e->fvalue = value;
        return false;
    }
    // The entry class must match the case rule, since findEntry relies on all keys being of one
    // kind.
    if (caseSensitive())
        fHashTable->addNewEntry(new tKeyInsideEntry<tString>(std::string(key), h, value));
    else
        fHashTable->addNewEntry(new tKeyInsideEntry<tStringNoCase>(std::string(key), h, value));
    return true;
}

// An absent key gives null; otherwise the key text goes together with its entry.
TObject* tStringHash::remove(std::string_view key, bool deleteValue) {
    tHashEntry* e = findEntry(key);
    return e ? fHashTable->removeEntry(e, deleteValue) : nullptr;
}

// ---- tNativeIntHash ----

tNativeIntHash::tNativeIntHash(int32_t /*initialcapacity*/)
    : fHashTable(std::make_unique<tHashTable>(10, 0.75, nullptr, true)) {}

tNativeIntHash::~tNativeIntHash() = default;

tHashEntry* tNativeIntHash::findEntry(int32_t key) const {
    // A temporary key supplies the hash, so searches and stored keys cannot follow different
    // formulas.
    const int32_t h = tNativeInt(key).hashCode();
    return fHashTable->findEntry(h, [&](const tHashEntry* e) {
        const auto* k = dynamic_cast<const tNativeInt*>(e->fkey);
        // Requires exactly tNativeInt, the same strictness as KeysEqual, so a key of a derived
        // class does not match.
        return k && typeid(*k) == typeid(tNativeInt) && k->fValue == key;
    });
}

std::unique_ptr<tNativeIntHashIterator> tNativeIntHash::getIterator() {
    return std::make_unique<tNativeIntHashIterator>(fHashTable.get());
}

TObject* tNativeIntHash::getValue(int32_t key) {
    const tHashEntry* e = findEntry(key);
    return e ? e->fvalue : nullptr;
}

// A replaced value is not freed; the caller has to deal with it beforehand.
bool tNativeIntHash::setValue(int32_t key, TObject* value) {
    if (tHashEntry* e = findEntry(key)) {
        e->fvalue = value;
        return false;
    }
    // The new key passes to the table, which also deletes it if making the entry fails.
    fHashTable->addNewEntry(new tNativeInt(key), value);
    return true;
}

TObject* tNativeIntHash::remove(int32_t key, bool deleteValue) {
    tHashEntry* e = findEntry(key);
    return e ? fHashTable->removeEntry(e, deleteValue) : nullptr;
}

} // namespace corvane
