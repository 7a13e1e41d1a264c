#pragma once
// The DNS answers the rest of the server uses day to day: TDNSQueryCache
// answers A questions from the hosts file first, then from a shared answer
// cache, and only then asks the network, with a short back-off while the
// name servers keep failing; the lookup routines (any record as text lines,
// DNS block lists, reverse lookup, host to address, local-address test) and
// the machine's DNS servers and IPv4 addresses.
//
// Ownership: a TDNSQueryCacheObject owns its hosts items and its answer
// cache; the cache owns its items and hands out copies, so no caller holds
// a shared item. Thread-safety: the answer cache is locked per operation;
// the hosts items are loaded once under a lock and then only read; the
// back-off state is process-wide and unlocked, as a hint. Nothing raises.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ObjectCollection.h"
#include "net/DNSQueryUnit.h"
#include "platform/DateTime.h"
#include "platform/SyncObjs.h"

namespace corvane {

// At most this many keys stay in the answer cache.
constexpr int32_t MaxCacheItems = 128;

class TDNSQueryCacheItem : public TObject {
public:
    std::string Query;
    int32_t QueryType = 0;
    TDateTime TTL = 0;        // days
    TDateTime TimeStamp = 0;
    std::string Response;     // the raw reply

    bool IsValid() const { return !Query.empty(); }
    void Invalidate() {
        Query.clear();
        Response.clear();
    }
    TDateTime GetExpiration() const { return TimeStamp + TTL; }
    // FNow 0 means now.
    bool IsExpired(TDateTime FNow) const;
    void Assign(const TDNSQueryCacheItem& Source);
    TDNSQueryCacheItem* Duplicate() const;
};

class TDNSCleverCache : public TObject {
public:
    TDNSCleverCache() = default;
    ~TDNSCleverCache() override;
    TDNSCleverCache(const TDNSCleverCache&) = delete;
    TDNSCleverCache& operator=(const TDNSCleverCache&) = delete;

    void Clear();
    // A new copy of the item for the key, or nil when missing or expired.
    TDNSQueryCacheItem* GetItem(int32_t QueryType, std::string_view Query);
    TDNSQueryCacheItem* GetItemAt(int32_t QueryType, std::string_view Query, TDateTime Now);
    // Takes ownership of NewItem; replaces an item of the same key and
    // evicts the oldest valid item beyond MaxCacheItems keys.
    void SetItem(TDNSQueryCacheItem* NewItem);
    // Decimal type, ";", the query in lower case.
    static std::string GetKey(int32_t QueryType, std::string_view Query);
    int32_t Count();
    int32_t StoredCount();

private:
    TCriticalSection CS;
    THashObjectCollection ResponseHash;  // does not own
    TObjectCollection AllList;           // owns, insertion order
};

class TDNSQueryCacheObject : public TObject {
public:
    TDNSQueryCacheObject();
    ~TDNSQueryCacheObject() override;
    TDNSQueryCacheObject(const TDNSQueryCacheObject&) = delete;
    TDNSQueryCacheObject& operator=(const TDNSQueryCacheObject&) = delete;

    // Empties the answer cache and marks the hosts file for reloading.
    void Clear();
    // Loads the hosts file on first use; True when Name (exact case) is a
    // host name of it, DNSQuery then holding its answer. A line's address
    // is a dotted quad of four decimal numbers ("127.1" is skipped).
    bool GetHostsItem(std::string_view Name, TDnsQuery& DNSQuery);
    TDNSCleverCache& Cache() { return *FCache; }

private:
    using THostsList = std::vector<std::unique_ptr<TDNSQueryCacheItem>>;
    static void LoadHosts(THostsList& Hosts);
    // Published whole under the unit's hosts lock and never changed after;
    // a reader keeps its own reference, so Clear cannot empty it underfoot.
    std::shared_ptr<const THostsList> FHosts;
    std::unique_ptr<TDNSCleverCache> FCache;
};

class TDNSQueryCache : public TDnsQuery {
public:
    TDNSQueryCache(TDNSQueryCacheObject* CacheObj, bool UseCache);
    bool DNSLookup(std::string_view Value, int32_t QType, bool SkipPerfLog = false) override;
    bool LookupCacheItem(std::string_view Item, int32_t QType);
    // Loads Item's reply; the TTLs lose the whole seconds since it was
    // stored (0 when expired). Now 0 keeps them.
    bool LoadFromCacheItem(const TDNSQueryCacheItem& Item, TDateTime Now);

    TDNSQueryCacheObject* CacheObject() const { return FCacheObject; }
    void SetCacheObject(TDNSQueryCacheObject* Value) { FCacheObject = Value; }

private:
    TDNSQueryCacheObject* FCacheObject;
};

// ---- Back-off ----
extern std::atomic<TDateTime> DNSFirstFailure;
extern std::atomic<bool> DNSServersDown;
bool DNSAvailable();
void RecordDNSSuccess();
// A failure at time T: between 15 and 25 seconds after the first failure
// the servers count as down; the first failure later than that lifts it.
void RecordDNSFailure(TDateTime T);

// ---- Lookups ----
// One line per answer, each ending in CR LF.
void DNSQueryToText(std::string_view Name, int32_t QType, std::string& Text);
// True when IP is not listed (see the zone-list rules in the .cpp).
bool CheckDNSBlackLists(std::string_view IP, std::string& Reason, int32_t MaxLen, std::string_view ZoneList,
                        std::string_view Zone, std::string_view AnswerPattern);
bool ReverseLookupIP(std::string_view IP, std::string& Host, int32_t MaxLen);
// The dotted first A address of Host; empty when none.
void ResolveHostToIP(std::string_view Host, std::string& IP);
bool IsLocalHostAddress(std::string_view Host);
// The machine's DNS servers, ";"-separated IPv4 texts.
void GetDNSServers(std::string& Servers);
// The machine's IPv4 addresses, each followed by ";".
void GetLocalIPAddresses(std::string& Addresses);

} // namespace corvane
