#pragma once
// The account list cache: per domain, the whole account list with an alias
// index, a list of wildcard aliases and a user-name index, plus the domain
// record. Every access compares the domain's stamp (domain.cfg's date,
// which every account change moves) with the one the list reflects; when it
// moved, the list is brought up to date from the account-change journal
// where that can be trusted (provider storage only, few changes, no primary
// alias changed, no alias both added and deleted), else rebuilt from the
// records. A domain with more accounts than AccountCacheCapacity is never
// held (lookups then read the records), nor is a domain without domain.cfg,
// whose changes could never reach the cache.
//
// The process-wide container exists only when the host creates it
// (CreateAccountListCache); callers skip it while it is absent. The
// container owns its domains, a domain its current handle, a handle its
// accounts; a replaced handle lives on until the last enumeration holding
// it releases it.
//
// Thread-safety: named lock 12 guards the domain map, every handle's maps,
// lists and holders, and each domain's update state and record; the
// container's creation lock keeps two threads from building one domain.
// Reading the journal, the provider and the records runs outside lock 12
// while the domain's Caching flag keeps others from starting a second
// update; they go on with the current handle. Records are copied out under
// the lock; nothing raises.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accounts/AccountRecord.h"
#include "accounts/DomainConfig.h"
#include "platform/SyncObjs.h"

namespace corvane {

struct TAccountListAccount {
    TUserSetting Data;
    int32_t Index = -1;  // position in the domain's account store
};

// User names (lower-cased MailBox) to the accounts that share them; holds
// references, not the accounts.
class TUserNameHash {
public:
    // Appends Account to the name's list unless it is there already.
    void Add(std::string_view UserName, TAccountListAccount* Account);
    // Takes Account off the name's list; an emptied list goes.
    void Delete(std::string_view UserName, TAccountListAccount* Account);
    // Copies of the name's records in list order; empty for an unknown name.
    void GetList(std::string_view UserName, std::vector<TUserSetting>& Arr) const;
    // One line per name in sorted order: the name, "->" and the primary
    // addresses of its accounts one after the other.
    std::string ReportStatus() const;

    std::unordered_map<std::string, std::vector<TAccountListAccount*>> Hash;
};

class TAccountListHandle {
public:
    TAccountListHandle() = default;
    TAccountListHandle(const TAccountListHandle&) = delete;
    TAccountListHandle& operator=(const TAccountListHandle&) = delete;

    // "Account List:", each account's primary address, "Alias Hash:" with
    // key->address in key order, then "Username Hash:" and ReportStatus;
    // lines end in CR LF.
    std::string GetTextReport() const;
    // Indexes one entry of an Alias list: a group reference by its members,
    // wildcard members in WildList, the others in Hash (the first account
    // keeps a shared alias). Unindex undoes it for this account only.
    void IndexAlias(std::string_view Alias, TAccountListAccount* Account);
    void UnindexAlias(std::string_view Alias, TAccountListAccount* Account);

    bool FreeObject = false;
    int32_t Instances = 0;
    std::unordered_map<std::string, TAccountListAccount*> Hash;
    TUserNameHash UserNameHash;
    std::vector<std::unique_ptr<TAccountListAccount>> List;  // store order
    std::vector<std::pair<std::string, TAccountListAccount*>> WildList;  // insertion order
};

class TAccountListDomain {
public:
    // Builds the domain at once.
    explicit TAccountListDomain(std::string_view FDomain);
    ~TAccountListDomain();
    TAccountListDomain(const TAccountListDomain&) = delete;
    TAccountListDomain& operator=(const TAccountListDomain&) = delete;

    // The current handle, held by one more enumeration.
    TAccountListHandle* Acquire();
    // Lets go of a handle from Acquire; the last holder of a replaced handle
    // frees it. Handle becomes nullptr.
    void Release(TAccountListHandle*& Handle);
    // A copy of the account of Alias (lower-cased): from the alias index,
    // else the first wildcard alias that matches (case-sensitive). Refreshes
    // first; False when the domain is not held or nothing matches.
    bool GetAccount(std::string_view Alias, TUserSetting& User);
    // No update is running and the list reflects the current stamp.
    bool CacheIsActual();
    // Brings the domain up to date when its stamp moved; True when it
    // reloaded the record and updated or tried to rebuild the list.
    bool Refresh();
    // The incremental update from the journal; False when only a rebuild
    // can be trusted.
    bool ApplyJournal(int32_t OldTimeStamp, int32_t OldCount, int32_t NewTimeStamp);

    // Held by the cache: not over capacity and with a stamp to follow.
    bool Held();
    // A copy of the domain record (under lock 12).
    void CopyData(TDomainConfig& Config);
    // The domain record as now kept: a reload replaces the record whole, so
    // the one handed out never changes under its reader.
    std::shared_ptr<const TDomainConfig> SharedData();
    // Under lock 12 for the caller's read of the current handle.
    TAccountListHandle* CurrentHandle() { return Handle; }

    const std::string Domain;
    std::atomic<bool> IsCache{true};

    // GetAccount without the refresh, for a caller that just refreshed.
    bool FindAccount(std::string_view Alias, TUserSetting& User);
    // Held and FindAccount under one hold of lock 12: IsHeld receives Held,
    // the result is FindAccount's (false when not held).
    bool FindHeldAccount(std::string_view Alias, TUserSetting& User, bool& IsHeld);

private:
    // For a caller holding lock 12: Held, and Alias looked up in Handle
    // whether or not the domain is still held.
    bool HeldLocked() const;
    bool FindInHandleLocked(std::string_view Alias, TUserSetting& User) const;
    void ReloadData();
    bool Rebuild();

    std::shared_ptr<const TDomainConfig> Data;
    // Written under lock 12; atomic so that Refresh can see an unchanged
    // stamp without the lock.
    std::atomic<bool> Caching{false};
    TAccountListHandle* Handle;
    std::atomic<int32_t> TimeStamp{-2};
};

class TAccountListCache {
public:
    TAccountListCache() = default;
    TAccountListCache(const TAccountListCache&) = delete;
    TAccountListCache& operator=(const TAccountListCache&) = delete;

    TCriticalSection CreationLock;
    // Lower-cased domain name to its object; under named lock 12.
    std::unordered_map<std::string, std::unique_ptr<TAccountListDomain>> Domains;
};

// The domain's object, refreshed; made and built when missing unless
// NoCreate, which only looks it up. Objects live as long as the container.
TAccountListDomain* GetAccountListDomain(TAccountListCache* Cache, std::string_view DomainStr, bool NoCreate);
// Held: whether the cache holds the domain at all; the result: whether
// Alias (lower-cased) was found, User then receiving a copy of its record.
bool LookupCachedAccount(TAccountListCache* Cache, std::string_view Alias, std::string_view DomainStr, bool& Held,
                         TUserSetting& User);
// A copy of the domain's record; True (the object is made when missing).
bool GetCachedDomainConfig(TAccountListCache* Cache, std::string_view DomainStr, TDomainConfig& Config);
// GetCachedDomainConfig without the copy; nullptr where that gives false.
std::shared_ptr<const TDomainConfig> GetCachedDomainConfigShared(TAccountListCache* Cache, std::string_view DomainStr);

// The entries of Old missing from New and of New missing from Old, each in
// its list's order (";"-lists, exact comparison, no trimming, empty entries
// kept).
void DiffAliasLists(std::string_view OldList, std::string_view NewList, std::vector<std::string>& Removed,
                    std::vector<std::string>& Added);

// The process-wide container: made by the host, freed by it or at the
// unit's shut-down; nullptr while absent.
TAccountListCache* AccountListCache();
void CreateAccountListCache();
void FreeAccountListCache();

// Unit shut-down: frees both account caches.
void FiniAccountCaches();

} // namespace corvane
