/*
 * Loads domain records and answers questions drawn from them: alias target, administrator address,
 * folder, enabled, expired or over quota. Lookups by name go through LoadDomainConfig, which takes
 * a record from the account list cache for local domains, and otherwise from the database provider
 * or else from domain.cfg in the domain's folder. The alias relation cache holds the reverse
 * direction, from a target to its sources; it is filled on first request under its own mutex and
 * kept until Invalidate. InitDomainConfigUnit has to run before DomainAliasRelationCache hands out
 * an object. RebaseAccountPaths stands apart: it rewrites an account's stored paths when its
 * domain changes name.
 */
#include "accounts/DomainConfig.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountUnit.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "lib/FileUnit.h"
#include "platform/DateTime.h"
#include "platform/Collation.h"
#include "platform/FileModes.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServiceCommands.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Atomic because it can be set while quota checks run. While it is null, CheckDomainDiskQuota
// counts the usage as zero.
std::atomic<TFolderSizeSource> FolderSizeSource{nullptr};
// Deleted by the unit's shut-down only: it may run after static destructors.
TDomainAliasRelationCache* RelationCache = nullptr;

constexpr uint32_t ControlServiceTimeOut = 30000;

// The record from the database provider (storage mode 2); false when the
// provider is not there, lacks the export or does not know the domain.
bool ReadDomainFromProvider(std::string_view Domain, TDomainConfig& Config) {
    if (MailSettings().AccountStorageMode != 2 || !InitDBPlugin(false)) return false;
    const corvane_DBGetDomain get = DBPlugin().DBGetDomain;
    if (!get) return false;
    corvane_shortstring domain{};
    // A length-prefixed string has a fixed size, so a longer name is cut here rather than written
    // past the buffer.
    domain.len = static_cast<unsigned char>(std::min<size_t>(Domain.size(), sizeof domain.chars));
    std::memcpy(domain.chars, Domain.data(), domain.len);
    // The two session calls enclose the provider call; a return placed between them would leave
    // the session open.
    DBThreadSession(true);
    const bool found = get(&domain, &Config) != 0;
    DBThreadSession(false);
    // A failed provider call may have written part of the record. ReadDomainFile runs next on the
    // same record and relies on it being zero where a short file brings no bytes.
    if (!found) std::memset(&Config, 0, sizeof Config);
    return found;
}

// Fills Config from the domain's file. Config must arrive zeroed: a file shorter than the record
// fills only its beginning and still counts as success, as does an empty one.
bool ReadDomainFile(std::string_view Domain, TDomainConfig& Config) {
    // The name becomes part of a path, so one that is no plain folder name is refused before any
    // file is opened.
    if (!IsSafeDomainFolder(Domain)) return false;
    TFile F;
    AssignFileUTF8(F, GetConfigPath() + std::string(Domain) + "\\domain.cfg", false);
    ResetFileUTF8(F, fmOpenRead, 1, false);
    if (IOResult() != 0) return false;
    int32_t done = 0;
    BlockRead(F, &Config, DomainConfigSize, &done);
    IOResult();  // a failed read keeps what arrived
    // Only the bytes that arrived are unscrambled; running over the whole record would turn the
    // zeroed rest into noise.
    if (done > 0) ScrambleConfigRecord(&Config, done, 0);
    CloseFile(F);
    IOResult();
    return true;
}

} // namespace

// Zeroes Config first, so nothing of an earlier domain survives in a reused record. AliasTarget is
// written only when the normalization reports true or the record is an alias; otherwise it keeps
// what the caller put there.
bool LoadDomainConfig(std::string_view Domain, TDomainConfig& Config, std::string* AliasTarget, bool UseCache) {
    std::memset(&Config, 0, sizeof Config);
    std::string domain = LowerCaseA(Domain);
    if (NormalizeDomainName(domain) && AliasTarget) *AliasTarget = domain;
    TAccountListCache* cache = AccountListCache();
    if (UseCache && cache && !MailSettings().DisableAccountCache && IsLocalDomain(domain, false)) {
        // For a local domain the cache has the last word: a miss fails the load and does not fall
        // back to the provider or the file.
        if (!GetCachedDomainConfig(cache, domain, Config)) return false;
    } else if (!ReadDomainFromProvider(domain, Config) && !ReadDomainFile(domain, Config)) {
        return false;
    }
    // The target in an alias record replaces the normalized name stored above.
    if (Config.DomainType == dtAlias && AliasTarget) *AliasTarget = GetDomainTo(Config);
    return true;
}

namespace {

// Whether Lowered is Text with A-Z lowered, both of one size: eight bytes
// a step, a last part word compared as the whole last word.
bool IsAsciiLoweredOf(std::string_view Lowered, std::string_view Text) {
    // The caller must have checked that both sizes are equal, as only the size of Text is looked
    // at and Lowered is read up to it.
    const size_t n = Text.size();
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) {
            char c = Text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
            if (c != Lowered[i]) return false;
        }
        return true;
    }
    const auto same = [&](size_t At) {
        uint64_t text = 0, lowered = 0;
        // Copied with memcpy because the offsets need not be aligned for a 64-bit read.
        std::memcpy(&text, Text.data() + At, 8);
        std::memcpy(&lowered, Lowered.data() + At, 8);
        return LowerAsciiWord(text) == lowered;
    };
    // The strict bound leaves the end to the last call, which may overlap bytes already compared.
    // With 11 characters the loop checks 0 to 7 and the last call 3 to 10; with 8 the loop does
    // nothing and the last call checks them all.
    for (size_t i = 0; i + 8 < n; i += 8)
        if (!same(i)) return false;
    return same(n - 8);
}

} // namespace

// Returns the cache's shared record where LoadDomainConfig would use the cache, which spares
// copying it, and a fresh record otherwise. Returns nullptr when the domain cannot be loaded.
std::shared_ptr<const TDomainConfig> LoadSharedDomainConfig(std::string_view Domain, bool TableName) {
    std::string domain = LowerCaseA(Domain);
    NormalizeDomainName(domain);
    // A table name the normalization left as it was finds its own entry in
    // the local test; one with "@" would be cut there first.
    const auto tableEntry = [&] {
        // The size comparison comes first because IsAsciiLoweredOf requires equal sizes.
        return TableName && domain.size() == Domain.size() && domain.find('@') == std::string::npos &&
               IsAsciiLoweredOf(domain, Domain);
    };
    TAccountListCache* cache = AccountListCache();
    // The table test stands before IsLocalDomain so that a name known to be in the table skips
    // that lookup.
    if (cache && !MailSettings().DisableAccountCache && (tableEntry() || IsLocalDomain(domain, false)))
        return GetCachedDomainConfigShared(cache, domain);
    auto config = std::make_shared<TDomainConfig>();
    std::memset(config.get(), 0, sizeof(TDomainConfig));
    if (!ReadDomainFromProvider(domain, *config) && !ReadDomainFile(domain, *config)) return nullptr;
    return config;
}

bool LoadDomainConfigByIndex(TDomainConfig& Config, int32_t Index) {
    return LoadDomainConfig(GetDomainName(Index), Config, nullptr, true);
}

std::string GetDomainTo(const TDomainConfig& Config) {
    // The long field wins whenever it is not empty; the old short one serves records without it.
    // strnlen keeps the read inside the field even if it is filled to the end with no terminator.
    if (Config.Domainto_Long[0] != 0)
        return std::string(Config.Domainto_Long, strnlen(Config.Domainto_Long, sizeof Config.Domainto_Long));
    return Config.DomainTo_old.Str();
}

std::string ResolveDomainAlias(std::string_view Domain) {
    auto config = std::make_unique<TDomainConfig>();
    std::string target;
    if (!LoadDomainConfig(Domain, *config, &target, true)) return std::string();
    return target;
}

bool LoadFinalDomainConfig(std::string_view Domain, TDomainConfig& Config) {
    if (!LoadDomainConfig(Domain, Config, nullptr, true)) return false;
    // Names are kept between bars so that only whole names match: "b.com" is not found inside
    // "|ab.com|". With a pointing to b and b back to a, the list grows from "|a|" to "|a|b|", then
    // a is found again and the load fails instead of looping forever.
    std::string visited = "|" + std::string(Domain) + "|";
    while (Config.DomainType == dtAlias) {
        const std::string target = GetDomainTo(Config);
        // An alias without a target ends the chain, and its own record is the result.
        if (target.empty()) break;
        if (visited.find("|" + target + "|") != std::string::npos) return false;
        visited += target + "|";
        if (!LoadDomainConfig(target, Config, nullptr, true)) break;
    }
    return true;
}

std::string GetDomainAdminEmail(std::string_view Domain) {
    auto config = std::make_unique<TDomainConfig>();
    if (!LoadDomainConfig(Domain, *config, nullptr, true)) return std::string();
    std::string email = config->Administrator.AdminEmail.Str();
    // Trim only tests for a blank address; the address itself is returned as stored.
    return Trim(email).empty() ? std::string() : email;
}

std::string GetDomainFolderPath(std::string_view Domain) {
    auto config = std::make_unique<TDomainConfig>();
    if (!LoadDomainConfig(Domain, *config, nullptr, true)) return std::string();
    return config->FolderPath.Str();
}

bool IsDomainEnabled(std::string_view Domain) {
    auto config = std::make_unique<TDomainConfig>();
    // A domain whose record cannot be loaded counts as enabled; IsDomainValid likewise treats one
    // as valid.
    if (!LoadDomainConfigByIndex(*config, GetDomainIndexOrDefault(Domain, false, false))) return true;
    return config->Administrator.DisableAllUsers == 0;
}

bool IsDomainValid(std::string_view Domain) {
    auto config = std::make_unique<TDomainConfig>();
    if (!LoadDomainConfig(Domain, *config, nullptr, true)) return true;
    if (!config->Expires || config->ExpiresOn == 0) return true;
    // The comparison is strict, so the domain is still valid on the day of expiry itself.
    return !(Date() > config->ExpiresOn);
}

void SetFolderSizeSource(TFolderSizeSource Source) { FolderSizeSource.store(Source); }
TFolderSizeSource GetFolderSizeSource() { return FolderSizeSource.load(); }

// True while there is room left. UsedBytes is written only when a quota applies; with an empty
// domain or no quota it stays untouched, so the caller should set it beforehand.
bool CheckDomainDiskQuota(std::string_view Domain, const TDomainConfig* Config, uint32_t* UsedBytes) {
    if (Domain.empty()) return true;
    uint32_t quota = 0;
    if (Config) {
        quota = Config->DiskQuota;
    } else {
        auto config = std::make_unique<TDomainConfig>();
        if (LoadDomainConfigByIndex(*config, GetDomainIndexOrDefault(Domain, false, false))) quota = config->DiskQuota;
    }
    // A record without a quota falls back to the keyed file; zero there too means no limit.
    if (quota == 0) quota = static_cast<uint32_t>(ReadKeyedNumber(GetConfigPath() + "diskquot.dat", Domain));
    if (quota == 0) return true;
    int64_t bytes = 0;
    if (TFolderSizeSource source = FolderSizeSource.load()) {
        std::string folder(MailSettings().MailRoot.View());
        folder.append(Domain);
        folder += '\\';
        // A failed or negative measurement counts as an empty folder, so it does not block the
        // domain.
        if (!source(folder, bytes) || bytes < 0) bytes = 0;
    }
    // The report is capped at the 32-bit maximum, while the check below uses the full 64-bit size.
    if (UsedBytes)
        *UsedBytes = bytes > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                   : static_cast<uint32_t>(bytes);
    // The quota counts units of 1024 bytes, and reaching it already fails. With a quota of 100,
    // 102399 bytes give 99 and pass, while 102400 give 100 and do not.
    return static_cast<uint64_t>(bytes) / 1024 < quota;
}

// Returns the text after the first "=" of the first matching line, or an empty string if none
// matches. The whole line is lowered, so the value comes back in lower case too.
std::string ReadKeyedValue(std::string_view FileName, std::string_view Key) {
    std::string content;
    LoadFileToString(FileName, /*DeleteAfter=*/false, /*UTF8Name=*/false, /*StripBOM=*/false, nullptr, content);
    const std::string key = LowerCaseA(Key) + "=";
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string line =
            LowerCaseA(Trim(StripComments(Trim(std::string_view(content).substr(start, end - start)), 0)));
        start = end + 1;
        // A "*=" line matches every key and the first match wins, so it has to stand after the
        // specific keys or it hides them.
        if (line.compare(0, key.size(), key) == 0 || line.compare(0, 2, "*=") == 0)
            return line.substr(line.find('=') + 1);
    }
    return std::string();
}

int32_t ReadKeyedNumber(std::string_view FileName, std::string_view Key) {
    return StrToNum(Trim(ReadKeyedValue(FileName, Key)));
}

// ---- TDomainAliasRelationCache ----

void TDomainAliasRelationCache::AddRelation(std::string_view Source, std::string_view Target) {
    // Keyed by the lowered target for lookups regardless of case; the source keeps its spelling
    // for the reply.
    Relations[AnsiLowerCase(Target)].emplace_back(Source);
}

// Runs with CS held by GetSourceDomains. The mutex is not recursive, so nothing called from here
// may come back to a method that locks it.
void TDomainAliasRelationCache::Load() {
    auto config = std::make_unique<TDomainConfig>();
    const int32_t count = GetDomainCount();
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = GetDomainName(i);
        // Bypasses the account list cache and reads each record from the provider or the file.
        if (LoadDomainConfig(name, *config, nullptr, false) && config->DomainType == dtAlias)
            AddRelation(name, GetDomainTo(*config));
    }
    std::string content;
    // From disk, as MapSubdomain reads it: no small-files cache is kept here.
    LoadFileToString(GetConfigPath() + "subdomains.dat", /*DeleteAfter=*/false, /*UTF8Name=*/false,
                     /*StripBOM=*/false, nullptr, content);
    for (const std::string& line : TrimmedLines(content)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string before = Trim(std::string_view(line).substr(0, eq));
        const std::string after = Trim(std::string_view(line).substr(eq + 1));
        // A line with a wildcard on either side names no single domain and cannot become a
        // relation.
        if (before.find('*') == std::string::npos && after.find('*') == std::string::npos)
            AddRelation(before, after);
    }
    // Set last, so that a load cut short by an exception is tried again at the next request.
    // Relations entered twice that way do no harm, as GetSourceDomains drops repeated sources.
    Initialized = true;
}

// Walks the relations backwards and gathers direct and indirect sources. If a is an alias of b and
// b of c, asking for c yields a and b, sorted and separated by CRLF.
std::string TDomainAliasRelationCache::GetSourceDomains(std::string_view Target) {
    std::lock_guard<std::mutex> lock(CS);
    std::set<std::string> collected;
    try {
        if (!Initialized) Load();
        std::vector<std::string> pending{AnsiLowerCase(Target)};
        // The starting domain counts as visited, so a ring of aliases neither lists it as its own
        // source nor keeps the walk going.
        std::set<std::string> visited{pending.front()};
        while (!pending.empty()) {
            const std::string target = std::move(pending.back());
            pending.pop_back();
            const auto it = Relations.find(target);
            if (it == Relations.end()) continue;
            for (const std::string& source : it->second) {
                const std::string key = AnsiLowerCase(source);
                if (!visited.insert(key).second) continue;
                collected.insert(source);
                pending.push_back(key);
            }
        }
    } catch (const std::exception&) {
        // What was gathered so far stands.
    }
    std::string result;
    for (const std::string& name : collected) result += "\r\n" + name;
    // Removes the line break that precedes the first name.
    return Trim(result);
}

// Drops the relations; the next GetSourceDomains call loads them anew.
void TDomainAliasRelationCache::Invalidate() {
    std::lock_guard<std::mutex> lock(CS);
    Initialized = false;
    Relations.clear();
}

// Pairs every alias with every domain, taking the domains from last to first. Aliases x and y with
// domains a and b give "x@b;y@b;x@a;y@a".
std::string JoinAccountAliases(const std::vector<std::string>& Aliases, const std::vector<std::string>& Domains) {
    std::string result;
    for (auto domain = Domains.rbegin(); domain != Domains.rend(); ++domain)
        for (const std::string& alias : Aliases) {
            if (!result.empty()) result += ';';
            result += alias + "@" + *domain;
        }
    return result;
}

std::string TDomainAliasRelationCache::GetAllAccountAliases(std::string_view Aliases, std::string_view DomainStr) {
    std::vector<std::string> domains;
    std::string reply;
    const TServiceFields fields{"domainaliasrelation", DomainStr, {}, {}, {}, {}, {}, {}};
    // The relations are asked of the control service, not of this object's own map, so no lock is
    // taken here. If the call fails, only the account's own domain is used.
    if (CallControlService(reply, fields, ControlServiceTimeOut)) domains = TrimmedLines(reply);
    // Appended last so that JoinAccountAliases, which goes backwards, puts the account's own
    // domain first.
    domains.emplace_back(DomainStr);
    std::vector<std::string> aliases;
    const std::string expanded = ExpandListGroups(Aliases, ';');
    size_t start = 0;
    // Empty pieces, as from ";;" or a trailing separator, are skipped below. The loop ends because
    // the last piece sets start one past the size.
    while (start <= expanded.size()) {
        size_t end = expanded.find(';', start);
        if (end == std::string::npos) end = expanded.size();
        std::string alias = Trim(std::string_view(expanded).substr(start, end - start));
        if (!alias.empty()) aliases.push_back(std::move(alias));
        start = end + 1;
    }
    return JoinAccountAliases(aliases, domains);
}

std::string TDomainAliasRelationCache::GetAllAccountAliases(const TUserSetting& User) {
    std::string address;
    GetAccountAddress(User, address);
    const size_t at = address.find('@');
    const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    return GetAllAccountAliases(User.Alias.View(), domain);
}

// Null before InitDomainConfigUnit and after FiniDomainConfigUnit, so callers must test it.
TDomainAliasRelationCache* DomainAliasRelationCache() { return RelationCache; }

void InitDomainConfigUnit() {
    if (!RelationCache) RelationCache = new TDomainAliasRelationCache();
}

// Nothing guards the pointer: no other thread may still be using the cache when this runs.
void FiniDomainConfigUnit() {
    delete RelationCache;
    RelationCache = nullptr;
}

namespace {

// One path of a moved account: the rebased text, or Path itself when it does
// not begin with the old domain's folder. Changed counts the rebased ones.
std::string RebasePath(const std::string& Path, std::string_view OldDomain, std::string_view NewDomain,
                       bool MoveFiles, bool& Changed) {
    // The backslash belongs to the prefix so that "old.com" does not match a path in "old.com2".
    // The comparison is case-sensitive.
    const std::string prefix = std::string(OldDomain) + "\\";
    if (Path.compare(0, prefix.size(), prefix) != 0) return Path;
    // Only the leading name is replaced: "old.com\bob\" becomes "new.com" plus "\bob\".
    std::string rebased = std::string(NewDomain) + Path.substr(OldDomain.size());
    Changed = true;
    if (MoveFiles) {
        std::string from, to;
        // A field can carry more text after a semicolon; only the part before it is a path to
        // move.
        ExpandConfigPath(GetToken(Path, 0, ';'), std::string_view(), false, false, from);
        ExpandConfigPath(GetToken(rebased, 0, ';'), std::string_view(), false, false, to);
        MoveFileReplace(from, to, /*UTF8=*/false);
    }
    return rebased;
}

template <size_t N>
void RebaseField(TShortString<N>& Field, std::string_view OldDomain, std::string_view NewDomain, bool MoveFiles,
                 bool& Changed) {
    Field = RebasePath(Field.Str(), OldDomain, NewDomain, MoveFiles, Changed);
}

} // namespace

// Rewrites in place the path fields that the account's type uses, moving the files if asked. True
// means that at least one path changed and the account was saved under the new domain.
bool RebaseAccountPaths(TUserSetting& Account, std::string_view OldDomain, std::string_view NewDomain,
                        bool MoveFiles) {
    if (OldDomain == NewDomain) return false;
    // The new paths are built from the domain's name: one that is no plain
    // folder name would move the files out of the configuration folder.
    if (!IsSafeDomainFolder(NewDomain)) return false;
    bool changed = false;
    auto rebase = [&](auto& Field) { RebaseField(Field, OldDomain, NewDomain, MoveFiles, changed); };
    switch (Account.Attribute) {
    case aaUser:
        rebase(Account.MailBoxPath);
        break;
    case aaMailingList:
    case aaListServer:
    case aaGroup: {
        rebase(Account.MailingListFile);
        // This field holds two paths split by a semicolon, and each may start with the old
        // domain's folder. RebasePath looks only at the beginning of its text, so they are
        // separated, rebased one by one and joined again.
        const std::string sub = Account.SubListFile.Str();
        const size_t semi = sub.find(';');
        const std::string first = sub.substr(0, semi);
        const std::string second = semi == std::string::npos ? std::string() : sub.substr(semi + 1);
        Account.SubListFile = RebasePath(first, OldDomain, NewDomain, MoveFiles, changed) + ";" +
                              RebasePath(second, OldDomain, NewDomain, MoveFiles, changed);
        rebase(Account.HeaderFile);
        rebase(Account.FooterFile);
        rebase(Account.HelpFile);
        break;
    }
    case aaNotification:
        rebase(Account.SMSFilterFile);
        rebase(Account.SMSFile);
        break;
    case aaStaticRoute:
        rebase(Account.ExternalFilterFile);
        rebase(Account.FilterFile);
        break;
    case aaCatalog:
        rebase(Account.CatalogFile);
        break;
    default:
        break;
    }
    // With no path under the old domain's folder there is nothing to store, and the account is not
    // saved.
    if (!changed) return false;
    const std::string address = GetPrimaryAlias(Account.Alias.View()) + "@" + std::string(NewDomain);
    SaveAccountByAddress(address, Account, "System/DomainChange");
    return true;
}

} // namespace corvane
