/*
 * Keeps the table of mail domains in memory and turns names, bracketed IP addresses and mapped
 * subdomains into table indexes. A new table is built and checked in full, then published as an
 * immutable snapshot; look-ups copy the shared pointer under the lock and search without it. Names
 * missing from the table can still resolve through bind lists or subdomains.dat, both read from
 * disk. Alias groups are index lists whose first member is the primary domain. InitDomainUnit
 * hooks the look-ups into the runtime, and FiniDomainUnit must come last because it frees the
 * retired tables too.
 */
#include "accounts/DomainUnit.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "accounts/AccountLookup.h"
#include "runtime/HostLists.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/Wildcards.h"
#include "net/DNSUnit.h"
#include "platform/Collation.h"
#include "platform/SysUtils.h"
#include "runtime/CommandUnit.h"

namespace corvane {

namespace {

constexpr uint8_t DomainIndexLock = 7;

struct TDomainTableState {
    TDomainTableSource Source;
    // GetDomainIndex takes the 1 off again, so entry 0 is stored as 1.
    std::unordered_map<std::string, int32_t> NameIndex;  // lower-cased name to index + 1
};

// Unit state outlives the process's static destructors: a library's
// shut-down may run after them.
std::mutex& StateLock = *new std::mutex;  // guards the two members below, never held across a lookup
std::shared_ptr<const TDomainTableState>& Current = *new std::shared_ptr<const TDomainTableState>;
// SetDomainTable receives a raw pointer into a table's Entries, which no shared pointer protects.
// Replaced tables therefore stay here until FiniDomainUnit instead of being freed on replacement.
std::vector<std::shared_ptr<const TDomainTableState>>& Retired =
    *new std::vector<std::shared_ptr<const TDomainTableState>>;

// Current's SubdomainsActive (false without a table), kept beside it under
// StateLock: the usual normalisation asks this alone, not for a snapshot.
std::atomic<bool> CurrentSubdomainsActive{false};

std::atomic<bool> IPLiteralDomains{false};
// Bind flag of entry 0 as first read: -1 not yet read.
std::atomic<int8_t> PrimaryHasBindList{-1};

// The returned pointer keeps its table alive even if another thread publishes a new one meanwhile.
// Two calls may see different tables, so an index from one can be out of range in the next.
std::shared_ptr<const TDomainTableState> Snapshot() {
    std::lock_guard<std::mutex> lock(StateLock);
    return Current;
}

// The table and the settings' domain count change in one step, so a
// reader of both never pairs one table with another's count.
void Publish(std::shared_ptr<const TDomainTableState> State) {
    std::lock_guard<std::mutex> lock(StateLock);
    if (Current) Retired.push_back(Current);
    Current = std::move(State);
    CurrentSubdomainsActive.store(Current && Current->Source.SubdomainsActive);
    // A cleared table and one without entries both reach the settings as a null pointer with count
    // 0.
    const int32_t count = Current ? static_cast<int32_t>(Current->Source.Entries.size()) : 0;
    SetDomainTable(count > 0 ? Current->Source.Entries.data() : nullptr, count);
}

void RuntimeDomainName(int32_t Index, std::string& Name) { Name = GetDomainName(Index); }

// Asks the table once and remembers the answer until InstallDomainTable or FiniDomainUnit resets
// it. Threads racing on the first call merely repeat the look-up.
bool PrimaryBindList() {
    int8_t known = PrimaryHasBindList.load();
    if (known < 0) {
        known = DomainHasBindList(0) ? 1 : 0;
        PrimaryHasBindList.store(known);
    }
    return known == 1;
}


} // namespace

void InstallDomainTable(TDomainTableSource Source) {
    auto state = std::make_shared<TDomainTableState>();
    // Must be read before the move below empties Source.
    const int32_t count = static_cast<int32_t>(Source.Entries.size());
    state->Source = std::move(Source);
    TDomainTableSource& s = state->Source;
    // emplace keeps the first of two entries whose names differ only in case, so the lower index
    // wins.
    for (int32_t i = 0; i < count; ++i) state->NameIndex.emplace(AnsiLowerCase(s.Entries[i].Name.View()), i + 1);
    // Gives each entry exactly one slot: with 3 entries, {0} becomes {0, -1, -1}, and surplus
    // slots are cut. Later code can then index this list by domain.
    s.AliasGroupOfDomain.resize(count, -1);
    for (int32_t& group : s.AliasGroupOfDomain)
        if (group < 0 || group >= static_cast<int32_t>(s.AliasGroups.size())) group = -1;
    // Dropping a bad index can promote the next member: with 5 entries, {9, 2, 4} becomes {2, 4}
    // and domain 2 is the primary.
    for (auto& members : s.AliasGroups)
        std::erase_if(members, [count](int32_t m) { return m < 0 || m >= count; });
    // The table must be complete here, since readers use it without a lock from now on.
    Publish(std::move(state));
    // A new table may have a new primary domain.
    PrimaryHasBindList.store(-1);
}

void ClearDomainTable() {
    Publish(nullptr);
}

void SetIPLiteralDomains(bool On) { IPLiteralDomains.store(On); }
bool GetIPLiteralDomains() { return IPLiteralDomains.load(); }

int32_t GetDomainTableCount() {
    const auto state = Snapshot();
    return state ? static_cast<int32_t>(state->Source.Entries.size()) : 0;
}

std::string GetDomainName(int32_t Index) {
    const auto state = Snapshot();
    if (!state || Index < 0 || Index >= static_cast<int32_t>(state->Source.Entries.size())) return std::string();
    return state->Source.Entries[Index].Name.Str();
}

bool DomainHasBindList(int32_t Index) {
    const auto state = Snapshot();
    // The unsigned cast lets one comparison reject negative indexes too: -1 becomes 4294967295.
    if (!state || static_cast<uint32_t>(Index) >= state->Source.Entries.size()) return false;
    return state->Source.Entries[Index].Bind != 0;
}

int32_t GetDomainCount() { return MailSettings().DomainCount; }

// Returns -1 for an empty name, an unknown one or a missing table. The fallbacks work on a copy,
// so the caller's name stays as it was; NormalizeDomainName is the variant that rewrites it.
int32_t GetDomainIndex(std::string_view Name, bool NoFallback) {
    const auto state = Snapshot();
    if (Name.empty() || !state) return -1;
    int32_t result = -1;
    {
        // The thread's buffer: no allocation per look-up.
        thread_local std::string key;
        AssignAnsiLowerCase(key, Name);
        ThreadLock(DomainIndexLock, "");
        const auto it = state->NameIndex.find(key);
        if (it != state->NameIndex.end()) result = it->second - 1;
        ThreadUnlock(DomainIndexLock);
    }
    // A listed name, the usual one, needs no working copy for the fallbacks.
    if (NoFallback || result >= 0) return result;
    std::string copy(Name);
    if (GetIPLiteralDomains() && copy.find('[') != std::string::npos) result = ResolveIPLiteralDomain(copy);
    // copy has already lost its brackets if the literal matched no domain, so the subdomain
    // patterns are tried against the bare address.
    if (result < 0 && state->Source.SubdomainsActive) result = MapSubdomain(copy);
    return result;
}

// An unknown name yields 0, the first domain, unless MinusOneWhenUnknown is set; a caller that
// must tell the two apart has to set it.
int32_t GetDomainIndexOrDefault(std::string_view Name, bool MinusOneWhenUnknown, bool NoFallback) {
    const int32_t index = GetDomainIndex(LowerCaseA(Name), NoFallback);
    if (index >= 0) return index;
    return MinusOneWhenUnknown ? -1 : 0;
}

// True only when a subdomain rule led to a listed domain. Name can change with a false result as
// well: after a resolved IP literal, or when the rule's target is not in the table.
bool NormalizeDomainName(std::string& Name) {
    if (GetIPLiteralDomains() && !Name.empty() && Name[0] == '[') ResolveIPLiteralDomain(Name);
    if (!CurrentSubdomainsActive.load()) return false;
    if (IsLocalDomain(Name, true)) return false;
    return MapSubdomain(Name) != -1;
}

// Brackets are stripped only if the first "]" ends the name, and they stay stripped on failure.
// Without a bind list on domain 0, any address of this machine means domain 0; otherwise the bind
// lists decide.
int32_t ResolveIPLiteralDomain(std::string& Name) {
    if (!Name.empty() && Name[0] == '[' && Name.find(']') == Name.size() - 1) Name = Name.substr(1, Name.size() - 2);
    if (Name.empty()) return -1;
    if (!PrimaryBindList()) {
        std::string local;
        GetLocalIPAddresses(local);
        if ((";" + local + ";").find(";" + Name + ";") == std::string::npos) return -1;
        Name = GetDomainName(0);
        return 0;
    }
    int32_t index = -1;
    if (!FindDomainByBindAddress(Name, index)) return -1;
    Name = GetDomainName(index);
    return index;
}

// The first line of subdomains.dat whose pattern matches decides, so specific rules must precede
// wider ones. With "*.example.com=example.com", mail.example.com becomes example.com and the
// result is that domain's index, or -1 if it is not listed.
int32_t MapSubdomain(std::string& Name) {
    std::string content;
    bool incomplete = true;
    // Read from disk: the unit keeps no small-files cache reference (the
    // host never sets one), the reading the system makes when it is unset.
    LoadFileToString(GetConfigPath() + "subdomains.dat", /*DeleteAfter=*/false, /*UTF8Name=*/false,
                     /*StripBOM=*/false, &incomplete, content);
    if (incomplete) return -1;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string line = LowerCaseA(StripComments(Trim(std::string_view(content).substr(start, end - start)), 0));
        start = end + 1;
        const size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos) continue;
        const std::string pattern = Trim(std::string_view(line).substr(0, eq));
        // Text after a second "=" is not part of the target: "a=b=c" maps a to b.
        const size_t eq2 = line.find('=', eq + 1);
        const std::string target =
            Trim(std::string_view(line).substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1));
        if (!MatchWildcard(Name, pattern, true)) continue;
        // A rule that maps a name to itself ends the search, which exempts that name from wildcard
        // lines further down.
        if (target == Name) return -1;
        Name = target;
        // NoFallback keeps this from re-entering MapSubdomain through GetDomainIndex; a target is
        // never mapped a second time.
        return GetDomainIndexOrDefault(target, true, true);
    }
    return -1;
}

// Only the first line of bind.dat counts, and the file is not opened unless the entry's Bind flag
// is set.
std::string GetDomainBindList(int32_t Index) {
    if (!DomainHasBindList(Index)) return std::string();
    std::string content;
    LoadFileToString(GetConfigPath() + GetDomainName(Index) + "\\bind.dat", /*DeleteAfter=*/false,
                     /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, content);
    return FirstLineTrimmed(content);
}

// The lowest matching index wins when several domains list the address. Index is left untouched on
// false.
bool FindDomainByBindAddress(std::string_view Address, int32_t& Index) {
    const int32_t count = GetDomainCount();
    for (int32_t i = 0; i < count; ++i) {
        const std::string list = GetDomainBindList(i);
        if (!list.empty() && AddressListsIntersect(Address, list, false, false)) {
            Index = i;
            return true;
        }
    }
    return false;
}

bool IsValidDomainName(std::string_view Name) {
    for (char ch : Name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Bytes from 127 up pass unchecked, which admits names in UTF-8 or a national code page.
        if (c >= 127) continue;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '[' || c == ']';
        if (!ok) return false;
    }
    // GetDomainBindList uses the name as a folder, where ".." or "." would point to another
    // directory.
    return Name.find("..") == std::string_view::npos && Name != ".";
}

// Group and IsPrimary are written only on success, so callers initialise them first.
bool FindAliasGroupByIndex(int32_t Index, int32_t& Group, bool* IsPrimary) {
    const auto state = Snapshot();
    if (!state || Index < 0 || Index >= static_cast<int32_t>(state->Source.AliasGroupOfDomain.size())) return false;
    const int32_t group = state->Source.AliasGroupOfDomain[Index];
    if (group < 0) return false;
    Group = group;
    if (IsPrimary) {
        const auto& members = state->Source.AliasGroups[group];
        *IsPrimary = !members.empty() && members.front() == Index;
    }
    return true;
}

bool GetAliasGroupPrimary(int32_t Group, int32_t& PrimaryIndex) {
    PrimaryIndex = -1;
    const auto state = Snapshot();
    if (!state || Group < 0 || Group >= static_cast<int32_t>(state->Source.AliasGroups.size())) return false;
    const auto& members = state->Source.AliasGroups[Group];
    // A group with a single member has no aliases and counts as having no primary.
    if (members.size() < 2) return false;
    PrimaryIndex = members.front();
    return true;
}

// Answers only for the primary domain and leaves it out of the list: for the group {2, 4, 5},
// index 2 gives 4 and 5, while index 4 gives false.
bool GetAliasGroupMembersByIndex(int32_t Index, std::vector<int32_t>& Members) {
    Members.clear();
    const auto state = Snapshot();
    if (!state || Index < 0 || Index >= static_cast<int32_t>(state->Source.AliasGroupOfDomain.size())) return false;
    const int32_t group = state->Source.AliasGroupOfDomain[Index];
    if (group < 0) return false;
    const auto& members = state->Source.AliasGroups[group];
    if (members.size() < 2 || members.front() != Index) return false;
    Members.assign(members.begin() + 1, members.end());
    return true;
}

// The name may go through the IP literal and subdomain fallbacks, so a mapped subdomain finds its
// target's group.
bool FindDomainAliasGroup(std::string_view Name, int32_t& Group, bool& IsPrimary) {
    return FindAliasGroupByIndex(GetDomainIndex(Name, false), Group, &IsPrimary);
}

bool GetAliasGroupMembers(std::string_view Name, std::vector<int32_t>& Members) {
    return GetAliasGroupMembersByIndex(GetDomainIndex(Name, false), Members);
}

std::string GetPrimaryDomainName(std::string_view Name) {
    int32_t group = -1;
    bool isPrimary = false;
    int32_t primary = -1;
    if (FindDomainAliasGroup(Name, group, isPrimary) && !isPrimary && GetAliasGroupPrimary(group, primary)) {
        std::string name = GetDomainName(primary);
        // The name can be empty if the table was replaced since the group look-up, as each call
        // takes its own snapshot; the given name is then returned.
        if (!name.empty()) return name;
    }
    return std::string(Name);
}

// Looks up the account only when Domain is the primary of its group. Any other domain, or a failed
// look-up, returns Domain unchanged.
std::string FindAccountDomainInAliasGroup(std::string_view Domain, std::string_view Address) {
    int32_t group = -1;
    bool primary = false;
    if (!FindDomainAliasGroup(Domain, group, primary) || !primary) return std::string(Domain);
    auto scratch = std::make_unique<TUserSetting>();
    std::string found;
    if (!LookupAccount(Address, *scratch, /*Follow=*/true, &found, /*ForwardUnknown=*/true)) return std::string(Domain);
    return found;
}

void InitDomainUnit() {
    SetDomainNameHook(RuntimeDomainName);
    SetDomainIndexHook(GetDomainIndex);
}

void FiniDomainUnit() {
    // The hooks go first, so the runtime stops calling in before the table is dropped.
    SetDomainIndexHook(nullptr);
    SetDomainNameHook(nullptr);
    {
        std::lock_guard<std::mutex> lock(StateLock);
        // The settings must let go of their raw pointer before the tables behind it are freed
        // below.
        SetDomainTable(nullptr);
        Current.reset();
        CurrentSubdomainsActive.store(false);
        Retired.clear();
    }
    PrimaryHasBindList.store(-1);
}

} // namespace corvane
