#pragma once
// The domains served here: the in-memory domain table (96-byte entries in
// configuration order, index 0 the primary domain, the image of
// domains.cfg), its case-insensitive name index, the alias groups (sets of
// domains that share their accounts) and the subdomain switch, and the
// lookups over them: name to index and back, IP-literal domains ([192.0.2.1])
// and subdomains mapped by subdomains.dat, bind lists, alias groups.
//
// The host fills the table with InstallDomainTable; the lookups never change
// it. An install builds a new snapshot and swaps it in, so concurrent readers
// keep the one they started with; retired snapshots live until the unit's
// shut-down because the runtime's table reader may still point into them.
// The name lookup runs under named lock 7 as every service expects. Every
// failure reads as a domain that is not local (-1, false or an empty name);
// nothing here logs.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/AccountHooks.h"
#include "runtime/StructureUnit.h"

namespace corvane {

// What the host hands over. Alias groups list member indexes, the first
// being the group's primary domain; a group of fewer than two members is no
// group. AliasGroupOfDomain holds one group number (or -1) per entry; a
// number outside AliasGroups is read as -1.
struct TDomainTableSource {
    std::vector<TDomainTableEntry> Entries;
    std::vector<int32_t> AliasGroupOfDomain;
    std::vector<std::vector<int32_t>> AliasGroups;
    bool SubdomainsActive = false;  // false: subdomains.dat is never read
};

// Replaces the table, builds the name index, forgets the primary's bind flag, sets DomainCount of the settings
// to the entry count and points the runtime's table reader at the entries.
void InstallDomainTable(TDomainTableSource Source);
// No table: every domain reads as not local.
void ClearDomainTable();
// Whether bracketed IP literals are accepted as domain names.
void SetIPLiteralDomains(bool On);
bool GetIPLiteralDomains();

// Entries of the installed table (DomainTableCount).
int32_t GetDomainTableCount();
// Name of entry Index; empty when Index is outside the table.
std::string GetDomainName(int32_t Index);
// The entry's bind flag; false outside the table.
bool DomainHasBindList(int32_t Index);
// DomainCount of the settings.
int32_t GetDomainCount();

// Index of a local domain, or -1. Unless NoFallback, an unknown name is
// tried as an IP literal (when those are on and it holds "[") and then
// through subdomains.dat (when subdomains are active).
int32_t GetDomainIndex(std::string_view Name, bool NoFallback);
// GetDomainIndex of the lower-cased Name; an unknown domain gives -1 with
// MinusOneWhenUnknown, else 0 (the primary domain).
int32_t GetDomainIndexOrDefault(std::string_view Name, bool MinusOneWhenUnknown, bool NoFallback);
// Rewrites IP literals (when on) and mapped subdomains in place before a
// record is read; true only when a subdomains.dat rule was applied.
bool NormalizeDomainName(std::string& Name);
// Index of the domain an IP literal stands for (the machine's own addresses
// stand for the primary domain unless it has a bind list; otherwise the bind
// lists decide), or -1. Name loses its brackets and, on success, becomes the
// domain's name.
int32_t ResolveIPLiteralDomain(std::string& Name);
// Applies the first subdomains.dat rule whose pattern matches Name (rules
// lower-cased, wildcards case-sensitive); Name becomes its target even when
// that is not local. Index of the target, or -1 (also for a rule that maps
// a name to itself).
int32_t MapSubdomain(std::string& Name);
// The trimmed first line of the domain's bind.dat when its bind flag is set.
std::string GetDomainBindList(int32_t Index);
// The first domain whose bind list holds an entry of Address.
bool FindDomainByBindAddress(std::string_view Address, int32_t& Index);
// Letters, digits, "-", ".", "[" and "]" (bytes of 127 and above pass), no
// "..", not ".". The empty name is valid.
bool IsValidDomainName(std::string_view Name);

// Alias groups by domain index.
bool FindAliasGroupByIndex(int32_t Index, int32_t& Group, bool* IsPrimary = nullptr);
bool GetAliasGroupPrimary(int32_t Group, int32_t& PrimaryIndex);
// For the primary of a group only: every other member, in group order.
bool GetAliasGroupMembersByIndex(int32_t Index, std::vector<int32_t>& Members);
// The same by name (GetDomainIndex with fallbacks first).
bool FindDomainAliasGroup(std::string_view Name, int32_t& Group, bool& IsPrimary);
bool GetAliasGroupMembers(std::string_view Name, std::vector<int32_t>& Members);
// The group's primary domain for a secondary member; else Name itself.
std::string GetPrimaryDomainName(std::string_view Name);
// The domain of an alias group that holds the account of Address when
// Domain is the group's primary (LookupAccount with both follow options);
// else Domain.
std::string FindAccountDomainInAliasGroup(std::string_view Domain, std::string_view Address);

// Unit start-up (installs the runtime's name and domain lookups, so that
// IsLocalDomain of the runtime answers from this table) and shut-down.
void InitDomainUnit();
void FiniDomainUnit();

} // namespace corvane
