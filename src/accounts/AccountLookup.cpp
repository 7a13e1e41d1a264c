#include "accounts/AccountLookup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "accounts/AccountListCache.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/SimpleAccountCache.h"
#include "lib/MailAddresses.h"
#include "lib/StringUnit.h"
#include "platform/Collation.h"
#include "runtime/AccountHooks.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr size_t ShortStringMax = 255;

std::string_view Cut(std::string_view Text) { return Text.substr(0, ShortStringMax); }

// The first record of Domain whose alias list holds LocalPart (groups
// matched by their patterns), from users.cfg.
bool ScanRecordFile(std::string_view Domain, std::string_view LocalPart, TUserSetting& Setting) {
    return FindAccountRecord(Domain, LocalPart, Setting) >= 0;
}

bool ReadFromProvider(std::string_view Domain, std::string_view LocalPart, TUserSetting& Setting) {
    try {
        if (!InitDBPlugin(false)) return false;
        const corvane_DBGetLocalUser get = DBPlugin().DBGetLocalUser;
        if (!get) return false;
        const corvane_shortstring address = MakeShortString(std::string(LocalPart) + "@" + std::string(Domain));
        TDBThreadSessionGuard session;
        return get(&address, &Setting) != 0;
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return false;
    }
}

class TLookup {
public:
    bool Run(std::string_view Address, TUserSetting& Setting, bool Follow, std::string* DomainOut,
             bool ForwardUnknown);

private:
    bool FollowDomain(const std::string& Domain, const std::string& LocalPart, TUserSetting& Setting, bool Follow,
                      std::string* DomainOut, bool ForwardUnknown);

    // Lower-cased domains whose alias target this lookup followed, and the
    // domain it started in.
    std::vector<std::string> FFollowed;
};

bool TLookup::Run(std::string_view Address, TUserSetting& Setting, bool Follow, std::string* DomainOut,
                  bool ForwardUnknown) {
    std::string local, domain;
    SplitEmailAddress(Cut(Address), local, domain, false);
    NormalizeDomainName(domain);
    if (local.empty()) return false;
    // The table's own entry answers the local test; only a name the table
    // lacks (an IP literal, a subdomain, another address inside the domain
    // part) goes the long way.
    const bool listed = domain.find('@') == std::string::npos && GetDomainIndex(domain, /*NoFallback=*/true) >= 0;
    if (!listed && !IsLocalDomain(domain, false)) return false;
    // A cut that leaves nothing ("+news@...") goes on: only the unknown-user
    // forward can answer it.
    SplitSubAddress(local, nullptr, false);

    const TmailStructure& settings = MailSettings();
    // An empty local part names no account: the list cache would match it to
    // an empty alias entry or a bare wildcard.
    const bool named = !local.empty();
    const bool useCache = named && !settings.DisableAccountCache;
    bool found = false, held = false, fromSimple = false;
    TSimpleAccountCache* simple = useCache ? SimpleAccountCache() : nullptr;
    if (useCache) {
        // The list cache lowers the local part itself (lowering a lowered
        // text keeps it): only the simple cache is handed the key.
        if (TAccountListCache* list = AccountListCache())
            found = LookupCachedAccount(list, local, domain, held, Setting);
        if (!found && !held && simple)
            fromSimple = found = SimpleCacheGetByAlias(simple, AnsiLowerCase(local), domain, Setting);
    }
    int32_t readStamp = -1;
    if (!found && !held && named) {
        // The stamp before the read: a change during it keeps the record out
        // of the simple cache.
        if (simple && AccountNotification()) readStamp = AccountNotification()->GetDomainLastModified(domain);
        found = settings.AccountStorageMode == 2 ? ReadFromProvider(domain, local, Setting)
                                                 : ScanRecordFile(domain, local, Setting);
    }
    if (found) {
        // Asked again once the record is found: a table published during
        // the read has moved the domain, and the index must name it there.
        Setting.TrueDomainIndex = GetDomainIndex(domain, false) + 1;
        if (DomainOut) *DomainOut = domain;
        if (simple && !held && !fromSimple) SimpleCacheAddAccount(simple, domain, Setting, readStamp);
        return true;
    }

    // The first domain of an alias chain, noted only where the chain is
    // followed: a found account never needs the list.
    if (FFollowed.empty()) FFollowed.push_back(domain);
    try {
        auto config = std::make_unique<TDomainConfig>();
        if (settings.AccountStorageMode != 2 && settings.LookupInAllDomains &&
            LoadDomainConfig(domain, *config, nullptr, true) && config->DomainType == dtStandard) {
            const int32_t count = GetDomainTableCount();
            for (int32_t i = 0; i < count; ++i) {
                const std::string name = GetDomainName(i);
                if (!ScanRecordFile(name, local, Setting)) continue;
                Setting.TrueDomainIndex = i + 1;
                if (DomainOut) *DomainOut = name;
                return true;
            }
        }
        if (!Follow && !ForwardUnknown) return false;
        return FollowDomain(domain, local, Setting, Follow, DomainOut, ForwardUnknown);
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return false;
    }
}

bool TLookup::FollowDomain(const std::string& Domain, const std::string& LocalPart, TUserSetting& Setting,
                           bool Follow, std::string* DomainOut, bool ForwardUnknown) {
    auto config = std::make_unique<TDomainConfig>();
    if (!LoadDomainConfig(Domain, *config, nullptr, true)) return false;
    const std::string local = Trim(LocalPart);
    const std::string admin = config->Administrator.AdminEmail.Str();
    const bool postmaster = MatchDomainAliasList(*config, LocalPart, false) && !admin.empty() &&
                            admin.find(';') == std::string::npos;
    bool found = false;
    switch (config->DomainType) {
    case dtStandard: {
        if (postmaster) found = TLookup().Run(admin, Setting, false, DomainOut, false);
        std::vector<int32_t> members;
        if (!found && Follow && GetAliasGroupMembers(Domain, members))
            for (int32_t member : members) {
                found = TLookup().Run(local + "@" + GetDomainName(member), Setting, false, DomainOut, ForwardUnknown);
                if (found) break;
            }
        if (!found && ForwardUnknown && config->Administrator.UnknownUsersForward == uutForward) {
            const std::string to = config->Administrator.UnknownUsersForwardTo.Str();
            found = TLookup().Run(to.substr(0, to.find(';')), Setting, false, DomainOut, false);
        }
        break;
    }
    case dtAlias: {
        if (postmaster) found = TLookup().Run(admin, Setting, false, DomainOut, false);
        const std::string target = GetDomainTo(*config);
        if (!found && Follow && Domain != target) {
            const std::string trimmed = Trim(target);
            const std::string key = AnsiLowerCase(trimmed);
            if (std::find(FFollowed.begin(), FFollowed.end(), key) != FFollowed.end()) {
                LogMaintenanceLine(SystemLogSource, "Alias domain " + Domain + " leads back to " + trimmed +
                                                  ": the chain of alias domains is not followed further");
                break;
            }
            FFollowed.push_back(key);
            found = Run(local + "@" + trimmed, Setting, true, DomainOut, ForwardUnknown);
        }
        break;
    }
    default:
        break;
    }
    return found;
}

} // namespace

bool MatchDomainAliasList(const TDomainConfig& Config, std::string_view LocalPart, bool Check) {
    const std::string admin = Trim(Config.Administrator.AdminEmail.View());
    // An empty local part (all of it a sub-address) is no postmaster alias,
    // even when the list holds an empty entry.
    if (admin.empty() || Trim(LocalPart).empty()) return false;
    const std::string local = AnsiLowerCase(LocalPart);
    const std::string_view list = Config.Administrator.PostMaster.View();
    bool match = false;
    size_t start = 0;
    while (!match && start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string_view::npos) end = list.size();
        match = AnsiLowerCase(Trim(list.substr(start, end - start))) == local;
        start = end + 1;
    }
    if (!match || !Check) return match;
    // The check: the postmaster mail must reach somebody.
    const std::string first = Trim(std::string_view(admin).substr(0, admin.find(';')));
    if (first.empty()) return false;
    const size_t at = first.find('@');
    if (at == std::string::npos || !IsLocalDomain(first.substr(at + 1), false)) return true;
    return AccountExists(first);
}

void SplitEmailAddress(std::string_view Address, std::string& Mailbox, std::string& Domain, bool NoDefaultDomain) {
    // The bare address is only read by the split: the thread's buffer holds
    // it, not a string made and thrown away for every look-up.
    thread_local std::string bare;
    SplitEmailAddress(Address, Mailbox, Domain, NoDefaultDomain, bare);
}

void SplitEmailAddress(std::string_view Address, std::string& Mailbox, std::string& Domain, bool NoDefaultDomain,
                       std::string& Bare) {
    ExtractEmailAddress(Address, true, false, false, {}, Bare);
    const std::string& bare = Bare;
    const size_t at = bare.find('@');
    if (at == std::string::npos) {
        Mailbox = std::string(Cut(bare));
        Domain = NoDefaultDomain ? std::string() : std::string(Cut(GetDomainName(0)));
        return;
    }
    Mailbox.assign(Cut(std::string_view(bare).substr(0, at)));
    // Cut, then lower-cased (ASCII letters only, byte for byte, so the
    // order of the two does not matter).
    AssignLowerCaseA(Domain, Cut(std::string_view(bare).substr(at + 1)));
}

bool LookupAccount(std::string_view Address, TUserSetting& Setting, bool Follow, std::string* DomainOut,
                   bool ForwardUnknown) {
    return TLookup().Run(Address, Setting, Follow, DomainOut, ForwardUnknown);
}

bool AccountExists(std::string_view Address) {
    auto scratch = std::make_unique<TUserSetting>();
    return LookupAccount(Address, *scratch, true, nullptr, false);
}

bool IsAccountOfType(std::string_view Address, TUserSetting& Setting, uint8_t Kind) {
    return LookupAccount(Cut(Address), Setting, true, nullptr, false) && Setting.Attribute == Kind;
}

} // namespace corvane
