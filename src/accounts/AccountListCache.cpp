/*
 * Answers account and domain-record lookups from memory, with one object per domain kept in a
 * process-wide container. A lookup goes through GetAccountListDomain, which finds or builds the
 * domain object and has Refresh compare its stamp with the current one. A moved stamp leads to
 * ApplyJournal, which edits the current handle in place, or, when that refuses, to ReloadData and
 * Rebuild, which swap in a fresh record and handle. Named lock 12 covers the shared maps, handles
 * and records, while slow reads run outside it behind the Caching flag. Enumerations pair Acquire
 * with Release so that a replaced handle outlives them.
 */
#include "accounts/AccountListCache.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "accounts/SimpleAccountCache.h"
#include "lib/Wildcards.h"
#include "platform/Collation.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// One named lock serves all domains, so nothing slow, such as reading records or calling the
// provider, should run while it is held.
constexpr uint8_t ListLock = 12;
// The stamp of a domain object that was never built.
constexpr int32_t NeverBuilt = -2;

// Null until CreateAccountListCache runs. GetAccountListDomain accepts that null and answers
// nullptr, which its callers pass on as "not cached".
std::atomic<TAccountListCache*> Container{nullptr};

// Gives -1 when there is no notification object. HeldLocked treats -1 as not held, since without a
// stamp no later change could be noticed.
int32_t DomainStamp(std::string_view Domain) {
    TAccountNotification* notices = AccountNotification();
    return notices ? notices->GetDomainLastModified(Domain) : -1;
}

// The ";"-entries of a list: not trimmed, empty entries kept.
std::vector<std::string_view> RawEntries(std::string_view List) {
    // The entries are views into List, so its text must outlive them. "a;;b" gives "a", "" and
    // "b", and an empty list still gives one empty entry, because the last piece is pushed before
    // the loop ends.
    std::vector<std::string_view> entries;
    size_t start = 0;
    while (true) {
        const size_t end = List.find(';', start);
        entries.push_back(List.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return entries;
}

bool IsWildcard(std::string_view Alias) { return Alias.find_first_of("*?") != std::string_view::npos; }

// The address starts out empty and the call's result is not looked at, so a record for which no
// address is filled in shows as empty text in the reports.
std::string PrimaryAddress(const TUserSetting& Setting) {
    std::string address;
    GetAccountPrimaryAddress(Setting, {}, address);
    return address;
}

using TDBGetUsersIndex = int32_t (*)(const corvane_shortstring* Domain, const corvane_shortstring* Aliases);

// The provider's current record of Alias@Domain with its index; false when
// it cannot be had.
bool FetchFromProvider(std::string_view Domain, std::string_view Alias, bool NeedIndex, TUserSetting& Record,
                       int32_t& Index) {
    // Without a provider the answer is false, which makes ApplyJournal give up and leaves the work
    // to a full rebuild.
    if (!InitDBPlugin(false)) return false;
    const corvane_shortstring address = MakeShortString(std::string(Alias) + "@" + std::string(Domain));
    TDBThreadSessionGuard session;
    bool ok = false;
    // The extended call delivers record and index together. The plain one delivers the record
    // only, so the index takes a second call, made just when the caller needs it (a newly added
    // account).
    if (const corvane_DBGetLocalUserEx getEx = DBPlugin().DBGetLocalUserEx) {
        ok = getEx(&address, &Record, &Index) != 0;
    } else if (const corvane_DBGetLocalUser get = DBPlugin().DBGetLocalUser) {
        ok = get(&address, &Record) != 0;
        if (ok && NeedIndex) {
            const auto find = reinterpret_cast<TDBGetUsersIndex>(DBPluginExport("DBGetUsersIndex"));
            const corvane_shortstring domain = MakeShortString(Domain), alias = MakeShortString(Alias);
            // A provider that does not export the index function leaves -1, which fails the fetch:
            // an account must not enter the list without its position in the store.
            Index = find ? find(&domain, &alias) : -1;
            ok = Index >= 0;
        }
    }
    return ok;
}

} // namespace

void DiffAliasLists(std::string_view OldList, std::string_view NewList, std::vector<std::string>& Removed,
                    std::vector<std::string>& Added) {
    Removed.clear();
    Added.clear();
    // From "sales;info" to "info;help", Removed receives "sales" and Added receives "help". A mere
    // change of order yields nothing, since each entry is searched for in the whole other list.
    const std::vector<std::string_view> before = RawEntries(OldList), after = RawEntries(NewList);
    for (std::string_view e : before)
        if (std::find(after.begin(), after.end(), e) == after.end()) Removed.emplace_back(e);
    for (std::string_view e : after)
        if (std::find(before.begin(), before.end(), e) == before.end()) Added.emplace_back(e);
}

// ---- TUserNameHash ----

void TUserNameHash::Add(std::string_view UserName, TAccountListAccount* Account) {
    // The duplicate check lets the same account be added again without effect, so a journal entry
    // applied a second time does not list it twice.
    auto& list = Hash[AnsiLowerCase(UserName)];
    if (std::find(list.begin(), list.end(), Account) == list.end()) list.push_back(Account);
}

// Compares pointers, not records, so it must run before the account is freed. Other accounts
// sharing the name stay listed.
void TUserNameHash::Delete(std::string_view UserName, TAccountListAccount* Account) {
    const auto it = Hash.find(AnsiLowerCase(UserName));
    if (it == Hash.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), Account), list.end());
    if (list.empty()) Hash.erase(it);
}

// Hands out copies, so the result stays valid after the list changes. No lock is taken here: a
// caller working on a shared handle has to hold lock 12 during the call.
void TUserNameHash::GetList(std::string_view UserName, std::vector<TUserSetting>& Arr) const {
    Arr.clear();
    const auto it = Hash.find(AnsiLowerCase(UserName));
    if (it == Hash.end()) return;
    for (const TAccountListAccount* account : it->second) Arr.push_back(account->Data);
}

std::string TUserNameHash::ReportStatus() const {
    // The hash has no fixed order, so the names pass through a sorted map. It holds pointers to
    // the lists, which must not change until the report is done.
    std::map<std::string, const std::vector<TAccountListAccount*>*> sorted;
    for (const auto& [name, list] : Hash) sorted.emplace(name, &list);
    std::string report;
    for (const auto& [name, list] : sorted) {
        report += name + "->";
        for (const TAccountListAccount* account : *list) report += PrimaryAddress(account->Data);
        report += "\r\n";
    }
    return report;
}

// ---- TAccountListHandle ----

std::string TAccountListHandle::GetTextReport() const {
    // Reads the list and both indexes without locking, so lock 12 is the caller's duty for a
    // handle others can reach.
    std::string report = "Account List:\r\n";
    for (const auto& account : List) report += PrimaryAddress(account->Data) + "\r\n";
    report += "\r\nAlias Hash:\r\n";
    std::map<std::string, const TAccountListAccount*> sorted(Hash.begin(), Hash.end());
    for (const auto& [key, account] : sorted) report += key + "->" + PrimaryAddress(account->Data) + "\r\n";
    report += "\r\nUsername Hash:\r\n";
    return report + UserNameHash.ReportStatus();
}

void TAccountListHandle::IndexAlias(std::string_view Alias, TAccountListAccount* Account) {
    auto index = [&](std::string_view Member) {
        std::string key = AnsiLowerCase(Member);
        if (IsWildcard(key)) WildList.emplace_back(std::move(key), Account);
        else Hash.emplace(std::move(key), Account);
    };
    if (!IsGroupReference(Alias)) return index(Alias);
    // Kept in a named string because RawEntries returns views into it.
    const std::string members = ExpandPatternGroup(Alias, ';');
    for (std::string_view member : RawEntries(members))
        if (!member.empty()) index(member);
}

// Removes an entry only where it belongs to Account. If "info" is indexed for A, unindexing it for
// B changes nothing. In WildList both pattern and account must match, so the same pattern of
// another account stays.
void TAccountListHandle::UnindexAlias(std::string_view Alias, TAccountListAccount* Account) {
    auto unindex = [&](std::string_view Member) {
        const std::string key = AnsiLowerCase(Member);
        if (IsWildcard(key)) {
            const auto it = std::find(WildList.begin(), WildList.end(), std::make_pair(key, Account));
            if (it != WildList.end()) WildList.erase(it);
            return;
        }
        const auto it = Hash.find(key);
        if (it != Hash.end() && it->second == Account) Hash.erase(it);
    };
    if (!IsGroupReference(Alias)) return unindex(Alias);
    const std::string members = ExpandPatternGroup(Alias, ';');
    for (std::string_view member : RawEntries(members))
        if (!member.empty()) unindex(member);
}

// ---- TAccountListDomain ----

TAccountListDomain::TAccountListDomain(std::string_view FDomain)
    : Domain(FDomain), Handle(new TAccountListHandle()) {
    // Data gets a zeroed record before the first Refresh, so CopyData and SharedData have
    // something to hand out even when that load fails.
    auto empty = std::make_shared<TDomainConfig>();
    std::memset(empty.get(), 0, sizeof(TDomainConfig));
    Data = std::move(empty);
    // TimeStamp still holds NeverBuilt (-2), which differs from the -1 of a domain without a
    // stamp, so that domain gets its first load too. ApplyJournal refuses NeverBuilt, which makes
    // this a full build.
    Refresh();
}

TAccountListDomain::~TAccountListDomain() {
    // Enumerations end before the container goes; a handle still held then
    // is freed here all the same.
    delete Handle;
}

// The count is raised under the same lock under which Rebuild swaps handles, so the handle cannot
// be freed between reading the pointer and counting the holder. Each call needs one Release.
TAccountListHandle* TAccountListDomain::Acquire() {
    TNamedLockGuard lock(ListLock, "AccountUnit_5161");
    ++Handle->Instances;
    return Handle;
}

void TAccountListDomain::Release(TAccountListHandle*& H) {
    if (!H) return;
    TNamedLockGuard lock(ListLock, "AccountUnit_5143");
    // Both conditions matter: a current handle with no holders still belongs to the domain, and a
    // replaced one may still have other enumerations on it. H need not be the current handle,
    // because the count lives in the handle itself.
    if (--H->Instances <= 0 && H->FreeObject) delete H;
    H = nullptr;
}

bool TAccountListDomain::Held() {
    TNamedLockGuard lock(ListLock, "AccountUnit_5180");
    return HeldLocked();
}

// During a first build TimeStamp already carries the new stamp. The object is not in the
// container's map at that point, so look-ups by name cannot reach its empty list.
bool TAccountListDomain::HeldLocked() const {
    return IsCache.load() && TimeStamp != -1 && TimeStamp != NeverBuilt;
}

void TAccountListDomain::CopyData(TDomainConfig& Config) {
    TNamedLockGuard lock(ListLock, "AccountUnit_5180");
    Config = *Data;
}

// Only the pointer is copied under the lock. The reader's share keeps the old record alive after
// ReloadData has put another in its place.
std::shared_ptr<const TDomainConfig> TAccountListDomain::SharedData() {
    TNamedLockGuard lock(ListLock, "AccountUnit_5180");
    return Data;
}

// The stamp is fetched before the lock is taken, as it may need a file access. While an update
// runs the answer is false even if the stamps agree, because Refresh sets TimeStamp before the
// work is done.
bool TAccountListDomain::CacheIsActual() {
    const int32_t stamp = DomainStamp(Domain);
    TNamedLockGuard lock(ListLock, "AccountUnit_5029");
    return !Caching && stamp == TimeStamp;
}

// Tests IsCache but not the stamp, so unlike FindHeldAccount it also searches the handle of a
// domain without a usable stamp.
bool TAccountListDomain::FindAccount(std::string_view Alias, TUserSetting& User) {
    TNamedLockGuard lock(ListLock, "AccountUnit_5180");
    return IsCache.load() && FindInHandleLocked(Alias, User);
}

bool TAccountListDomain::FindHeldAccount(std::string_view Alias, TUserSetting& User, bool& IsHeld) {
    TNamedLockGuard lock(ListLock, "AccountUnit_5180");
    // IsCache is cleared outside the lock (a rebuild that finds the domain
    // too large) and is read once here: a domain reported held is searched,
    // so its miss, which the caller takes as final, is a real one.
    IsHeld = HeldLocked();
    return IsHeld && FindInHandleLocked(Alias, User);
}

// An exact alias wins over any pattern. With "info" and "in*" indexed, "info" finds the first and
// "inbox" the second; where several patterns match, the earliest in WildList is taken. Both sides
// are lower-cased already, so the case-sensitive match is in effect case-blind.
bool TAccountListDomain::FindInHandleLocked(std::string_view Alias, TUserSetting& User) const {
    const std::string key = AnsiLowerCase(Alias);
    const auto it = Handle->Hash.find(key);
    if (it != Handle->Hash.end()) {
        User = it->second->Data;
        return true;
    }
    for (const auto& [pattern, account] : Handle->WildList)
        if (MatchWildcard(key, pattern, /*CaseSensitive=*/true)) {
            User = account->Data;
            return true;
        }
    return false;
}

bool TAccountListDomain::GetAccount(std::string_view Alias, TUserSetting& User) {
    // FindAccount tests IsCache again, since the Refresh in between may find the domain over
    // capacity and clear it.
    if (!IsCache.load()) return false;
    Refresh();
    return FindAccount(Alias, User);
}

// The record is filled in a private object outside the lock and then swapped in by pointer, so
// readers see the old record or the new one, never a half-loaded mix. The cache is bypassed
// because its own copy is the one being replaced.
void TAccountListDomain::ReloadData() {
    auto config = std::make_shared<TDomainConfig>();
    LoadDomainConfig(Domain, *config, nullptr, /*UseCache=*/false);
    TNamedLockGuard lock(ListLock, "AccountUnit_5090");
    Data = std::move(config);
}

// Builds a complete new handle that no other thread can see, then swaps it in under the lock;
// until then lookups go on with the old one. False means the walk could not start, and the current
// handle stays.
bool TAccountListDomain::Rebuild() {
    auto handle = std::make_unique<TAccountListHandle>();
    TAccountListHandle* h = handle.get();
    // The domain's own walk, past the cache: the one reader of users.cfg
    // and of the provider's list.
    auto search = std::make_unique<TAccountSearch>();
    if (!AccountFindInit(Domain, *search, {}, 0, /*ProviderOption=*/false, 0, /*UseCache=*/false)) return false;
    // A count equal to the capacity is still held: with a capacity of 1000, 1000 accounts are
    // cached and 1001 are not. Clearing IsCache is enough to stop lookups, and the result is true
    // because this is a settled outcome that needs no retry.
    if (search->RecordCount > GetAccountCacheCapacity()) {
        AccountFindDone(*search);
        IsCache.store(false);
        return true;
    }
    while (!AccountFindNext(*search)) {
        auto account = std::make_unique<TAccountListAccount>();
        account->Data = search->Setting;
        account->Index = search->Index;
        // The raw pointer stays good after the move and while List grows, since the vector moves
        // the owning pointers and not the accounts. The indexes depend on this.
        TAccountListAccount* a = account.get();
        h->List.push_back(std::move(account));
        for (std::string_view alias : RawEntries(a->Data.Alias.View())) h->IndexAlias(alias, a);
        if (a->Data.MailBox.Length() > 0) h->UserNameHash.Add(a->Data.MailBox.View(), a);
    }
    AccountFindDone(*search);
    TNamedLockGuard lock(ListLock, "AccountUnit_5090");
    // With no holders the old handle goes at once. Otherwise it is only marked: with two
    // enumerations on it, the second Release takes Instances from 1 to 0 and frees it.
    if (Handle->Instances <= 0) delete Handle;
    else Handle->FreeObject = true;
    Handle = handle.release();
    return true;
}

// One thread at a time does the update. Others find Caching set, get false at once and go on with
// the current handle instead of waiting.
bool TAccountListDomain::Refresh() {
    // Read outside the lock: a stamp that moves on meanwhile only makes the
    // next access refresh again.
    const int32_t newStamp = DomainStamp(Domain);
    // The usual answer, an unchanged stamp, without the lock; the check is
    // made again under it before anything changes.
    if (Caching.load() || newStamp == TimeStamp.load()) return false;
    int32_t oldStamp = 0, oldCount = 0;
    {
        TNamedLockGuard lock(ListLock, "AccountUnit_5029");
        if (Caching || newStamp == TimeStamp) return false;
        oldStamp = TimeStamp;
        oldCount = static_cast<int32_t>(Handle->List.size());
        // Stamp and flag change in one hold of the lock, so just one thread can claim this update.
        // The old stamp is kept aside as the start of the journal range and for restoring after a
        // failure.
        TimeStamp = newStamp;
        Caching = true;
    }
    try {
        // A journal update refused halfway may have changed some accounts already. That does no
        // harm when the rebuild succeeds, because it replaces the whole handle.
        if (!ApplyJournal(oldStamp, oldCount, newStamp)) {
            ReloadData();
            // After a failed first build the stamp goes back to NeverBuilt, so the domain counts
            // as not held and its empty list is not taken as proof that an account does not exist.
            if (IsCache.load() && !Rebuild()) {
                TNamedLockGuard lock(ListLock, "AccountUnit_5090");
                TimeStamp = oldStamp;  // the next access tries again
            }
        }
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        TNamedLockGuard lock(ListLock, "AccountUnit_5090");
        TimeStamp = oldStamp;
    }
    // Cleared last, once the stamp is final, and reached after a caught exception as well. A flag
    // left set would block every later refresh of this domain.
    TNamedLockGuard lock(ListLock, "AccountUnit_5110");
    Caching = false;
    return true;
}

// Replays the changes between the two stamps on the current handle. It must run with Caching set,
// since it releases the lock between changes and relies on no second update starting. False asks
// the caller for a full rebuild and may come after part of the changes were applied.
bool TAccountListDomain::ApplyJournal(int32_t OldTimeStamp, int32_t OldCount, int32_t NewTimeStamp) {
    if (OldTimeStamp == NeverBuilt || OldTimeStamp == -1 || GetDisableAccountJournal() ||
        MailSettings().AccountStorageMode != 2)
        return false;
    TAccountNotification* notices = AccountNotification();
    if (!notices) return false;
    std::vector<TAccountChangeInfo> changes;
    bool configChanged = false, dangerous = false;
    if (!notices->GetDomainChanges(Domain, OldTimeStamp, NewTimeStamp, changes, configChanged, dangerous))
        return false;
    // A moved stamp for which the journal names no change at all cannot be explained by it, so the
    // list is rebuilt.
    if (dangerous || (!configChanged && changes.empty())) return false;
    // Whole-number division: with 10 accounts up to 3 changes are replayed and 4 cause a rebuild.
    // With fewer than 3 accounts the limit is 0, so only a change of the domain record alone
    // passes.
    if (static_cast<int32_t>(changes.size()) > OldCount / 3) return false;
    ReloadData();
    // A domain over capacity keeps no list: its record is all there is to
    // bring up to date, whatever else the journal names.
    if (!IsCache.load()) return true;
    // The record stores the index one higher than GetDomainIndex gives it, so 4 becomes 5. It is
    // set on each fetched record below, replacing whatever the provider left there.
    const int32_t domainIndex = GetDomainIndex(Domain, false) + 1;
    for (const TAccountChangeInfo& change : changes) {
        const uint8_t type = change.ChangeType;
        if (type != accPropertyChanged && type != accAliasChanged && type != accAdded && type != AccDeleted)
            return false;
        auto fetched = std::make_unique<TUserSetting>();
        std::memset(fetched.get(), 0, sizeof(TUserSetting));
        int32_t index = -1;
        if (type != AccDeleted) {
            // The provider is asked before the lock is taken, so lookups are not held up by it. A
            // deleted account is not fetched, and its record stays all zero.
            if (!FetchFromProvider(Domain, change.Alias, type == accAdded, *fetched, index)) return false;
            fetched->TrueDomainIndex = domainIndex;
        }
        TNamedLockGuard lock(ListLock, "AccountUnit_5174");
        TAccountListHandle& h = *Handle;
        const std::string key = AnsiLowerCase(change.Alias);
        const auto found = h.Hash.find(key);
        TAccountListAccount* account = found == h.Hash.end() ? nullptr : found->second;
        // An account named by a pattern is indexed in the wildcard list only.
        if (!account && IsWildcard(key))
            for (const auto& [pattern, candidate] : h.WildList)
                if (pattern == key) {
                    account = candidate;
                    break;
                }
        // The old record is copied because the next step overwrites it in place, and the user name
        // and aliases to take out of the indexes are known only from it.
        auto before = std::make_unique<TUserSetting>();
        std::memset(before.get(), 0, sizeof(TUserSetting));
        if (account) {
            *before = account->Data;
            // Overwriting the data inside the existing object keeps the pointers in Hash, WildList
            // and the user-name hash valid.
            if (type != AccDeleted) account->Data = *fetched;
        } else if (type == accAdded) {
            auto created = std::make_unique<TAccountListAccount>();
            created->Data = *fetched;
            created->Index = index;
            account = created.get();
            h.List.push_back(std::move(created));
            h.Hash.emplace(AnsiLowerCase(change.Alias), account);
        }
        // A change or deletion of an account the list does not have leaves nothing to update.
        if (!account) continue;
        const TUserSetting& after = *fetched;
        if (type == accAdded || type == AccDeleted || before->MailBox.View() != after.MailBox.View()) {
            // The old name must go under the old MailBox and the new one under the new, as each is
            // the key it is filed under. A deletion only takes out, an addition only puts in.
            if (type != accAdded && before->MailBox.Length() > 0) h.UserNameHash.Delete(before->MailBox.View(), account);
            if (type != AccDeleted && after.MailBox.Length() > 0) h.UserNameHash.Add(after.MailBox.View(), account);
        }
        if (type == accAliasChanged || type == accAdded || type == AccDeleted) {
            std::vector<std::string> removed, added;
            DiffAliasLists(type == accAdded ? std::string_view() : before->Alias.View(),
                           type == AccDeleted ? std::string_view() : after.Alias.View(), removed, added);
            // The same thread already holds this lock from the start of the change, so the named
            // lock has to be re-entrant for its owner.
            TNamedLockGuard aliasLock(ListLock, "AccountUnit_5220");
            for (const std::string& alias : added) h.IndexAlias(alias, account);
            for (const std::string& alias : removed) h.UnindexAlias(alias, account);
            if (type == AccDeleted) {
                // The account's own alias key may have come from the journal
                // alone; nothing may point at it once it is gone.
                for (auto it = h.Hash.begin(); it != h.Hash.end();)
                    it = it->second == account ? h.Hash.erase(it) : std::next(it);
                std::erase_if(h.WildList, [account](const auto& entry) { return entry.second == account; });
                // Erasing the list entry frees the account, so it comes after every index has let
                // go of the pointer.
                h.List.erase(std::find_if(h.List.begin(), h.List.end(),
                                          [account](const auto& a) { return a.get() == account; }));
            }
        }
    }
    return true;
}

// ---- The container ----

TAccountListDomain* GetAccountListDomain(TAccountListCache* Cache, std::string_view DomainStr, bool NoCreate) {
    if (!Cache) return nullptr;
    // Domain names are case-blind: one entry however a caller spells the
    // name, never two that go stale apart. The thread's buffer serves every
    // look-up; a refresh below may come back here, so nothing reads it after.
    thread_local std::string lowered;
    // The domain objects are keyed by this lower-cased form, and the pointer found stays usable
    // after the lock is released because entries are not removed while the container lives.
    AssignAnsiLowerCase(lowered, DomainStr);
    TAccountListDomain* found = nullptr;
    try {
        TNamedLockGuard lock(ListLock, "AccountUnit_4970");
        const auto it = Cache->Domains.find(lowered);
        if (it != Cache->Domains.end()) found = it->second.get();
    } catch (const std::exception&) {
        found = nullptr;
    }
    if (NoCreate) return found;
    if (found) {
        // A domain over capacity keeps no accounts, but its domain record is
        // still served from here (GetCachedDomainConfig): without a refresh
        // it would never see another process's change of domain.cfg. Refresh
        // rebuilds no list once IsCache is false, so this costs one stat.
        found->Refresh();
        return found;
    }
    // The key needs its own copy: building the domain runs a refresh that may use the thread's
    // buffer again.
    const std::string key = lowered;
    try {
        // Building takes long and so runs under the creation lock only, leaving lock 12 free for
        // lookups in other domains. The map is searched again because another thread may have
        // built this domain while this one waited. Where both locks are needed, the creation lock
        // comes first.
        TSectionGuard creation(Cache->CreationLock);
        {
            TNamedLockGuard lock(ListLock, "AccountUnit_4970");
            const auto it = Cache->Domains.find(key);
            if (it != Cache->Domains.end()) return it->second.get();
        }
        auto domain = std::make_unique<TAccountListDomain>(key);
        TAccountListDomain* raw = domain.get();
        TNamedLockGuard lock(ListLock, "AccountUnit_4990");
        Cache->Domains.emplace(key, std::move(domain));
        return raw;
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        // A failed build leaves no entry in the map, so the next request tries again.
        return nullptr;
    }
}

// The caller has three outcomes to tell apart: Held false means the records must be read, Held
// true with false means there is no such account, and true means User is filled.
bool LookupCachedAccount(TAccountListCache* Cache, std::string_view Alias, std::string_view DomainStr, bool& Held,
                         TUserSetting& User) {
    Held = false;
    TAccountListDomain* domain = GetAccountListDomain(Cache, DomainStr, false);
    if (!domain) return false;
    // One hold of the lock for both answers, which so come from one state
    // of the list.
    return domain->FindHeldAccount(Alias, User, Held);
}

// Does not ask whether the domain is held, so a domain over capacity still gets its record from
// here.
bool GetCachedDomainConfig(TAccountListCache* Cache, std::string_view DomainStr, TDomainConfig& Config) {
    TAccountListDomain* domain = GetAccountListDomain(Cache, DomainStr, false);
    if (!domain) return false;
    domain->CopyData(Config);
    return true;
}

std::shared_ptr<const TDomainConfig> GetCachedDomainConfigShared(TAccountListCache* Cache, std::string_view DomainStr) {
    TAccountListDomain* domain = GetAccountListDomain(Cache, DomainStr, false);
    return domain ? domain->SharedData() : nullptr;
}

TAccountListCache* AccountListCache() { return Container.load(); }

// A repeated call keeps the container that exists, along with the domains already built.
void CreateAccountListCache() {
    if (!Container.load()) Container.store(new TAccountListCache());
}

// The pointer is taken out before the delete, so a second call deletes nullptr, which does
// nothing. Domain objects and handles go with the container, so no lookup or enumeration may still
// be using them.
void FreeAccountListCache() { delete Container.exchange(nullptr); }

void FiniAccountCaches() {
    FreeAccountListCache();
    FreeSimpleAccountCache();
}

} // namespace corvane
