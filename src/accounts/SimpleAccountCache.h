#pragma once
// The simple account cache: per domain, a bounded set of single account
// records that lookups put in after reading them from the records or the
// provider, found again by alias or by user name. A domain's content is
// dropped whenever its stamp (the date of domain.cfg, which every account
// change moves) differs from the one it was filled under; the check runs on
// every access through the container.
//
// A domain holds at most Capacity records (AccountCacheCapacity when it was
// made). When full, an add first evicts, at most once a minute, up to a
// tenth of the capacity plus one records idle for over a minute; a cache
// whose records are all in use takes no new one.
//
// The process-wide container exists only when the host creates it
// (CreateSimpleAccountCache); callers skip it while it is absent. The
// container owns its domains and a domain its elements. Thread-safety: the
// container's lock guards the domain map, each domain's lock its maps; every
// operation may run on any thread, records are copied in and out under the
// lock, and nothing raises.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "accounts/AccountRecord.h"
#include "platform/DateTime.h"
#include "platform/SyncObjs.h"

namespace corvane {

// Records per domain of both account caches. 10000 unless set.
void SetAccountCacheCapacity(int32_t Capacity);
int32_t GetAccountCacheCapacity();

// The clock of the caches' idle times (Now unless a test sets one; nullptr
// restores Now).
using TAccountCacheClock = TDateTime (*)();
void SetAccountCacheClockForTesting(TAccountCacheClock Clock);

struct TSimpleAccountCacheElement {
    TDateTime TimeStamp = 0;  // creation or last hit
    TUserSetting Data;
};

class TSimpleAccountCacheDomain {
public:
    TSimpleAccountCacheDomain(int32_t ModSeq, int32_t Capacity_);
    TSimpleAccountCacheDomain(const TSimpleAccountCacheDomain&) = delete;
    TSimpleAccountCacheDomain& operator=(const TSimpleAccountCacheDomain&) = delete;

    // Caches a copy of User under its user-name key (the lower-cased MailBox,
    // or ";" and the lower-cased Alias list when MailBox is empty), replacing
    // an element of the same key, and under each of its aliases (groups
    // expanded, trimmed, lower-cased).
    void AddAccount(const TUserSetting& User);
    // A copy of the record on a hit, whose element then counts as used now.
    bool GetAccountByAlias(std::string_view Alias, TUserSetting& User);
    bool GetAccountByUserName(std::string_view UserName, TUserSetting& User);
    // AddAccount only while the content is valid for ModSeq.
    void AddAccountIfCurrent(const TUserSetting& User, int32_t ModSeq);
    // Drops every element; the content is valid for ModSeq from now on.
    void Invalidate(int32_t ModSeq);
    // Drops the element of Key (Element when the caller has it) and every
    // alias key of its record.
    void RemoveAccount(const std::string& Key, TSimpleAccountCacheElement* Element);
    // The eviction pass described above.
    void Cleanup();

    int32_t ModificationSequence();
    int32_t Count();

    const int32_t Capacity;

private:
    // Under CS.
    void RemoveLocked(const std::string& Key, TSimpleAccountCacheElement* Element);

    TCriticalSection CS;
    std::unordered_map<std::string, TSimpleAccountCacheElement*> HashByAlias;
    std::unordered_map<std::string, std::unique_ptr<TSimpleAccountCacheElement>> HashByUserName;
    int32_t ModificationSequenceNumber;
    TDateTime LastCleanupTime;
};

class TSimpleAccountCache {
public:
    TSimpleAccountCache() = default;
    TSimpleAccountCache(const TSimpleAccountCache&) = delete;
    TSimpleAccountCache& operator=(const TSimpleAccountCache&) = delete;

    TCriticalSection CS;
    // Lower-cased domain name to its object.
    std::unordered_map<std::string, std::unique_ptr<TSimpleAccountCacheDomain>> Domains;
};

// The domain's object, emptied when the domain's stamp moved; made when
// missing and Create is set, else nullptr. The object lives as long as the
// container.
TSimpleAccountCacheDomain* SimpleCacheGetDomain(TSimpleAccountCache* Cache, std::string_view DomainStr, bool Create);
void SimpleCacheAddAccount(TSimpleAccountCache* Cache, std::string_view DomainStr, const TUserSetting& User);
// The same for a record read while the domain's stamp was ReadStamp: it is
// not cached when the stamp moved since (the record may already be out of
// date), nor when the domain has no domain.cfg (-1: no change would ever
// reach the cache).
void SimpleCacheAddAccount(TSimpleAccountCache* Cache, std::string_view DomainStr, const TUserSetting& User,
                           int32_t ReadStamp);
// False when the domain has no object (never made here) or no such entry.
bool SimpleCacheGetByAlias(TSimpleAccountCache* Cache, std::string_view Alias, std::string_view DomainStr,
                           TUserSetting& User);
bool SimpleCacheGetByUserName(TSimpleAccountCache* Cache, std::string_view UserName, std::string_view DomainStr,
                              TUserSetting& User);

// The process-wide container: made by the host, freed by it or at the
// unit's shut-down; nullptr while absent.
TSimpleAccountCache* SimpleAccountCache();
void CreateSimpleAccountCache();
void FreeSimpleAccountCache();

} // namespace corvane
