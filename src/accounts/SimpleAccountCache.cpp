/*
 * Keeps account records in memory per domain, to be found again by mailbox name or alias. In each
 * domain HashByUserName owns the records and HashByAlias points into them, so both must change
 * together under the domain's lock. The container functions reach a domain through
 * SimpleCacheGetDomain, which compares its stamp with the current one and empties it when they
 * differ. Locks are taken container first, then domain. A hit renews a record's time, and records
 * idle for over a minute may be dropped when room is needed.
 */
#include "accounts/SimpleAccountCache.h"

#include <atomic>
#include <vector>

#include "accounts/AccountNotificationUnit.h"
#include "accounts/PatternUnit.h"
#include "lib/StringUnit.h"
#include "platform/Collation.h"

namespace corvane {

namespace {

// TDateTime counts in days, and a day has 1440 minutes.
constexpr TDateTime OneMinute = 1.0 / 1440;

// A limit for each domain, not for the whole cache. A domain copies it when created, so a later
// change affects only domains made after it.
std::atomic<int32_t> CacheCapacity{10000};
std::atomic<TAccountCacheClock> Clock{nullptr};
std::atomic<TSimpleAccountCache*> Container{nullptr};

TDateTime CacheNow() {
    const TAccountCacheClock clock = Clock.load();
    return clock ? clock() : Now();
}

// A record without a mailbox is keyed by its whole alias list behind a ";", which sets it apart
// from plain mailbox names: "Info;Help" becomes ";info;help".
std::string UserNameKey(const TUserSetting& User) {
    if (User.MailBox.Length() > 0) return AnsiLowerCase(User.MailBox.View());
    return ";" + AnsiLowerCase(User.Alias.View());
}

// The lower-cased aliases of a record, groups expanded, trimmed, empty
// entries dropped.
std::vector<std::string> AliasKeys(const TUserSetting& User) {
    std::vector<std::string> keys;
    const std::string expanded = ExpandListGroups(User.Alias.View(), ';');
    size_t start = 0;
    // Using <= lets the last piece through, and start then moves past the end and stops the loop.
    // "Ann; ;Bob" yields ann and bob; an empty list yields nothing.
    while (start <= expanded.size()) {
        size_t end = expanded.find(';', start);
        if (end == std::string::npos) end = expanded.size();
        std::string alias = Trim(std::string_view(expanded).substr(start, end - start));
        if (!alias.empty()) keys.push_back(AnsiLowerCase(alias));
        start = end + 1;
    }
    return keys;
}

} // namespace

void SetAccountCacheCapacity(int32_t Capacity) { CacheCapacity.store(Capacity); }
int32_t GetAccountCacheCapacity() { return CacheCapacity.load(); }
void SetAccountCacheClockForTesting(TAccountCacheClock NewClock) { Clock.store(NewClock); }

// ---- TSimpleAccountCacheDomain ----

TSimpleAccountCacheDomain::TSimpleAccountCacheDomain(int32_t ModSeq, int32_t Capacity_)
    : Capacity(Capacity_), ModificationSequenceNumber(ModSeq), LastCleanupTime(CacheNow()) {}

// The caller must hold CS. With a null Element the record is found by Key; an unknown Key does
// nothing.
void TSimpleAccountCacheDomain::RemoveLocked(const std::string& Key, TSimpleAccountCacheElement* Element) {
    const auto it = HashByUserName.find(Key);
    if (it == HashByUserName.end()) return;
    if (!Element) Element = it->second.get();
    for (const std::string& alias : AliasKeys(Element->Data)) {
        const auto a = HashByAlias.find(alias);
        // An alias shared with another cached record stays with that one.
        if (a != HashByAlias.end() && a->second == Element) HashByAlias.erase(a);
    }
    // Comes last because it frees the element, whose aliases the loop above still reads.
    HashByUserName.erase(it);
}

void TSimpleAccountCacheDomain::RemoveAccount(const std::string& Key, TSimpleAccountCacheElement* Element) {
    TSectionGuard lock(CS);
    RemoveLocked(Key, Element);
}

// Runs at most once a minute and may therefore free nothing, so AddAccount checks the size again
// afterwards.
void TSimpleAccountCacheDomain::Cleanup() {
    TSectionGuard lock(CS);
    const TDateTime now = CacheNow();
    if (now - LastCleanupTime <= OneMinute) return;
    // About a tenth of the capacity per run: 10000 gives 1001. The loop takes the first idle
    // records it meets, not the oldest.
    const size_t wanted = static_cast<size_t>(Capacity > 0 ? Capacity / 10 + 1 : 1);
    std::vector<std::pair<std::string, TSimpleAccountCacheElement*>> idle;
    for (const auto& [key, element] : HashByUserName) {
        if (idle.size() >= wanted) break;
        if (now - element->TimeStamp > OneMinute) idle.emplace_back(key, element.get());
    }
    // Removal waits until the scan is over, since erasing inside the loop would invalidate its
    // iterator.
    for (const auto& [key, element] : idle) RemoveLocked(key, element);
    LastCleanupTime = now;
}

void TSimpleAccountCacheDomain::AddAccount(const TUserSetting& User) {
    try {
        TSectionGuard lock(CS);
        const std::string key = UserNameKey(User);
        // The old copy goes first, so a record that then finds no room does not leave an outdated
        // one behind.
        RemoveLocked(key, nullptr);
        // The signed cast makes a capacity of 0 or less mean that nothing is cached. Cleanup
        // enters CS again, so the lock must be re-entrant.
        if (static_cast<int64_t>(HashByUserName.size()) >= Capacity) Cleanup();
        if (static_cast<int64_t>(HashByUserName.size()) >= Capacity) return;
        auto element = std::make_unique<TSimpleAccountCacheElement>();
        element->TimeStamp = CacheNow();
        element->Data = User;
        TSimpleAccountCacheElement* raw = element.get();
        HashByUserName[key] = std::move(element);
        // When two records share an alias, the one added last takes it over.
        for (std::string& alias : AliasKeys(User)) HashByAlias[std::move(alias)] = raw;
    } catch (const std::exception&) {
        // The account stays uncached.
    }
}

// Compares and adds under one lock. A record read at stamp 7 is dropped if the domain has moved to
// 8 meanwhile; -1 stands for no known stamp and is never stored.
void TSimpleAccountCacheDomain::AddAccountIfCurrent(const TUserSetting& User, int32_t ModSeq) {
    TSectionGuard lock(CS);
    if (ModSeq == -1 || ModificationSequenceNumber != ModSeq) return;
    AddAccount(User);
}

bool TSimpleAccountCacheDomain::GetAccountByAlias(std::string_view Alias, TUserSetting& User) {
    TSectionGuard lock(CS);
    const auto it = HashByAlias.find(AnsiLowerCase(Alias));
    if (it == HashByAlias.end()) return false;
    // Renewing the time keeps Cleanup away from this record for another minute. The caller gets a
    // copy, not a pointer into the cache.
    it->second->TimeStamp = CacheNow();
    User = it->second->Data;
    return true;
}

bool TSimpleAccountCacheDomain::GetAccountByUserName(std::string_view UserName, TUserSetting& User) {
    TSectionGuard lock(CS);
    const auto it = HashByUserName.find(AnsiLowerCase(UserName));
    if (it == HashByUserName.end()) return false;
    it->second->TimeStamp = CacheNow();
    User = it->second->Data;
    return true;
}

// Aliases are cleared before the records they point to, and the new stamp is set under the same
// lock, so AddAccountIfCurrent cannot match the old stamp against the emptied maps.
void TSimpleAccountCacheDomain::Invalidate(int32_t ModSeq) {
    TSectionGuard lock(CS);
    HashByAlias.clear();
    HashByUserName.clear();
    ModificationSequenceNumber = ModSeq;
}

int32_t TSimpleAccountCacheDomain::ModificationSequence() {
    TSectionGuard lock(CS);
    return ModificationSequenceNumber;
}

int32_t TSimpleAccountCacheDomain::Count() {
    TSectionGuard lock(CS);
    return static_cast<int32_t>(HashByUserName.size());
}

// ---- The container ----

TSimpleAccountCacheDomain* SimpleCacheGetDomain(TSimpleAccountCache* Cache, std::string_view DomainStr, bool Create) {
    if (!Cache) return nullptr;
    try {
        // Domain names are case-blind: one entry however a caller spells the
        // name, never two that go stale apart.
        const std::string key = AnsiLowerCase(DomainStr);
        TAccountNotification* notices = AccountNotification();
        int32_t stamp = notices ? notices->GetDomainLastModified(key) : -1;
        TSectionGuard lock(Cache->CS);
        const auto it = Cache->Domains.find(key);
        if (it != Cache->Domains.end()) {
            // The reading a stamp scope keeps may be older than the stamp
            // another thread has set here since: going back to it would let
            // this thread put in a record read before a change that thread
            // has seen, between its check and its read. Such a mismatch asks
            // the file (under the lock, so no other check comes between).
            if (it->second->ModificationSequence() != stamp && notices && TDomainStampScope::Open())
                stamp = notices->ReadDomainLastModified(key);
            // Any difference empties the domain, not just a higher stamp.
            if (it->second->ModificationSequence() != stamp) it->second->Invalidate(stamp);
            // The container keeps ownership; the pointer holds until FreeSimpleAccountCache.
            return it->second.get();
        }
        if (!Create) return nullptr;
        auto domain = std::make_unique<TSimpleAccountCacheDomain>(stamp, GetAccountCacheCapacity());
        TSimpleAccountCacheDomain* raw = domain.get();
        Cache->Domains.emplace(key, std::move(domain));
        return raw;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void SimpleCacheAddAccount(TSimpleAccountCache* Cache, std::string_view DomainStr, const TUserSetting& User) {
    if (TSimpleAccountCacheDomain* domain = SimpleCacheGetDomain(Cache, DomainStr, true)) domain->AddAccount(User);
}

void SimpleCacheAddAccount(TSimpleAccountCache* Cache, std::string_view DomainStr, const TUserSetting& User,
                           int32_t ReadStamp) {
    if (TSimpleAccountCacheDomain* domain = SimpleCacheGetDomain(Cache, DomainStr, true))
        domain->AddAccountIfCurrent(User, ReadStamp);
}

bool SimpleCacheGetByAlias(TSimpleAccountCache* Cache, std::string_view Alias, std::string_view DomainStr,
                           TUserSetting& User) {
    // Create is false, so a lookup in an unknown domain misses without adding an empty entry.
    TSimpleAccountCacheDomain* domain = SimpleCacheGetDomain(Cache, DomainStr, false);
    return domain && domain->GetAccountByAlias(Alias, User);
}

bool SimpleCacheGetByUserName(TSimpleAccountCache* Cache, std::string_view UserName, std::string_view DomainStr,
                              TUserSetting& User) {
    TSimpleAccountCacheDomain* domain = SimpleCacheGetDomain(Cache, DomainStr, false);
    return domain && domain->GetAccountByUserName(UserName, User);
}

TSimpleAccountCache* SimpleAccountCache() { return Container.load(); }

// Until this has run, SimpleAccountCache returns null, and with a null cache lookups miss and
// additions do nothing.
void CreateSimpleAccountCache() {
    if (!Container.load()) Container.store(new TSimpleAccountCache());
}

// The pointer is cleared before the delete, so later callers get null; domain pointers obtained
// earlier become invalid.
void FreeSimpleAccountCache() { delete Container.exchange(nullptr); }

} // namespace corvane
