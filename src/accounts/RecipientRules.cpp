/*
 * Answers questions about a mail recipient: whether it can receive, whether CR applies to it, and
 * which account address stands for it. Each answer combines the account record, the domain's
 * configuration and a snapshot of the shared settings, copied under one lock. CanAddressReceive
 * and FollowForward call each other along a chain of forwards and share one collection of visited
 * addresses that ends loops. ParseSourceRoute strips routes before an address is resolved. The
 * lookups and the challenge update log a standard exception and answer false or an empty string.
 */
#include "accounts/RecipientRules.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "accounts/AccountLookup.h"
#include "accounts/AccountsLog.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/GroupMembership.h"
#include "lib/AnsiStrings.h"
#include "lib/MailAddresses.h"
#include "lib/ObjectCollection.h"
#include "lib/StringUnit.h"
#include "platform/Collation.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/DBPlugin.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

// A set bit switches CR off for the account: 0x85 & 0x80 is not zero, so it is off, while 0x05
// leaves it on.
constexpr uint32_t CROffBit = 0x80;

std::mutex& SettingsLock = *new std::mutex;  // outlives static destructors

// One shared object serves as the value for all visited addresses; Get only has to answer
// something other than null for them.
TObject& VisitedMarker() {
    static TAnsiStringObject& marker = *new TAnsiStringObject("1");
    return marker;
}

// On the heap, because CanAddressReceive keeps a record alive while it follows a forward into a
// further call of itself.
std::unique_ptr<TUserSetting> ZeroedRecord() {
    auto r = std::make_unique<TUserSetting>();
    std::memset(r.get(), 0, sizeof(TUserSetting));
    return r;
}

std::string FirstEntry(std::string_view List) { return Trim(List.substr(0, List.find(';'))); }

std::string FirstAlias(const TUserSetting& Setting) { return FirstEntry(Setting.Alias.View()); }

// The lower-cased domain of Address; the primary domain without "@".
std::string RecipientDomain(std::string_view Address) {
    const std::string bare = ExtractEmailAddress(Address);
    const size_t at = bare.find('@');
    if (at == std::string::npos) return AnsiLowerCase(GetDomainName(0));
    return AnsiLowerCase(bare.substr(at + 1));
}

// The record of the recipient: the given one, else a zeroed one filled by a
// lookup when DoLookup is set. Found tells whether it is an account.
std::unique_ptr<TUserSetting> RecipientRecord(std::string_view Address, const TUserSetting* Setting, bool DoLookup,
                                              bool& Found) {
    // A record passed in counts as an account without any lookup. With neither a record nor
    // DoLookup the recipient is treated as unknown, even if an account exists.
    auto r = ZeroedRecord();
    Found = false;
    if (Setting) {
        *r = *Setting;
        Found = true;
    } else if (DoLookup) {
        Found = LookupAccount(Address, *r, true, nullptr, false);
    }
    return r;
}

// The first call in a chain creates the collection in its caller's Owned and sets Visited, so
// deeper calls share it. When a forwards to b and b back to a, checking a marks b, then a, then
// meets b again and answers false: a loop delivers nowhere.
bool FollowForward(std::string_view Text, THashObjectCollection*& Visited,
                   std::unique_ptr<THashObjectCollection>& Owned) {
    const std::string text = Trim(Text);
    if (!Visited) {
        Owned = std::make_unique<THashObjectCollection>();
        Visited = Owned.get();
    }
    if (Visited->Get(text)) return false;
    Visited->Add(text, &VisitedMarker());
    return CanAddressReceive(text, Visited);
}

// The first alias of the account of Address "@" Domain (the domain the
// account was found in when Domain is empty); empty without an account.
std::string AccountAddressIn(std::string_view Address, std::string_view Domain) {
    auto r = ZeroedRecord();
    std::string found;
    if (Address.empty() || !LookupAccount(Address, *r, true, &found, false)) return {};
    return FirstAlias(*r) + "@" + (Domain.empty() ? found : std::string(Domain));
}

} // namespace

// The settings live in the shared settings block; these two copy them in
// and out together under one lock, so a reader never sees half a change
// made through them.
void SetRecipientRuleSettings(const TRecipientRuleSettings& S) {
    std::lock_guard<std::mutex> lock(SettingsLock);
    TSharedSettings& b = SharedSettings();
    b.AntiSpamMode = S.AntiSpamMode;
    b.CRNoUnknownRecipients = S.CRNoUnknownRecipients;
    b.CRNoNonUserAccounts = S.CRNoNonUserAccounts;
    b.CRAlwaysOnMembers = S.CRAlwaysOnMembers;
    b.AntiSpamEnabled = S.AntiSpamEnabled;
    b.AntiSpamConnection = S.AntiSpamConnection;
}

bool GetRecipientRuleAntiSpamEnabled() {
    std::lock_guard<std::mutex> lock(SettingsLock);
    return SharedSettings().AntiSpamEnabled != 0;
}

// Returns a copy, so callers work with one consistent set of values and hold no lock during their
// lookups.
TRecipientRuleSettings GetRecipientRuleSettings() {
    std::lock_guard<std::mutex> lock(SettingsLock);
    const TSharedSettings& b = SharedSettings();
    TRecipientRuleSettings s;
    s.AntiSpamMode = b.AntiSpamMode;
    s.CRNoUnknownRecipients = b.CRNoUnknownRecipients != 0;
    s.CRNoNonUserAccounts = b.CRNoNonUserAccounts != 0;
    s.CRAlwaysOnMembers = b.CRAlwaysOnMembers;
    s.AntiSpamEnabled = b.AntiSpamEnabled != 0;
    s.AntiSpamConnection = b.AntiSpamConnection;
    return s;
}

bool CanAddressReceive(std::string_view Address, THashObjectCollection* Visited) {
    // Has to live in this frame: when this is the outermost call, all deeper ones use the
    // collection through Visited.
    std::unique_ptr<THashObjectCollection> owned;
    try {
        std::string local, domain;
        SplitEmailAddress(Address, local, domain, false);
        // For a domain not hosted here there is nothing to check, so the address counts as able to
        // receive.
        if (!IsLocalDomain(domain, false)) return true;
        auto account = ZeroedRecord();
        if (LookupAccount(Address, *account, true, nullptr, false)) {
            // A forwarding account is judged by its target alone; its own AccountDisabled state is
            // looked at only when neither forward applies.
            if (account->Properties.RemoteAddress) return FollowForward(account->RemoteAddress.View(), Visited, owned);
            if (account->NULL_ && !Trim(account->ForwardTo.View()).empty())
                return FollowForward(account->ForwardTo.View(), Visited, owned);
            return account->AccountDisabled != usDisabledReceive && account->AccountDisabled != usTarpit;
        }
        auto config = std::make_unique<TDomainConfig>();
        if (!LoadFinalDomainConfig(domain, *config)) return false;
        // Reached only when no account was found. The domain's alias list is asked before its rule
        // for unknown users.
        if (MatchDomainAliasList(*config, local, true)) return true;
        switch (config->Administrator.UnknownUsersForward) {
        case uutForward:
            return FollowForward(config->Administrator.UnknownUsersForwardTo.View(), Visited, owned);
        // Mail that is taken in and then deleted is still accepted, so this answers true.
        case uutDelete:
            return true;
        default:
            return false;
        }
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return false;
    }
}

// AntiSpamEnabled is not consulted here; a caller that depends on it must check it separately.
bool IsRecipientCRActive(std::string_view Recipient, const TUserSetting* Setting, bool DoLookup) {
    try {
        const TRecipientRuleSettings s = GetRecipientRuleSettings();
        const std::string domain = RecipientDomain(Recipient);
        bool found = false;
        auto account = RecipientRecord(Recipient, Setting, DoLookup, found);
        auto config = std::make_unique<TDomainConfig>();
        // The domain's own setting decides when its configuration loads; AntiSpamMode is only the
        // fallback, where 0 means on.
        const bool domainOn =
            LoadDomainConfig(domain, *config, nullptr, true) ? config->Administrator.CR != 0 : s.AntiSpamMode == 0;
        // The bit sits in different fields: user accounts carry it in Properties.ServicesAccess,
        // other kinds in ServicesAccess.
        bool accountOn;
        if (!found)
            accountOn = !s.CRNoUnknownRecipients;
        else if (account->Attribute == aaUser)
            accountOn = (account->Properties.ServicesAccess & CROffBit) == 0;
        else
            accountOn = !s.CRNoNonUserAccounts && (static_cast<uint32_t>(account->ServicesAccess) & CROffBit) == 0;
        // Domain and account must both agree. A recipient on the always-on list is covered even if
        // one or both of them say no.
        if (domainOn && accountOn) return true;
        return !s.CRAlwaysOnMembers.empty() && IsAddressInMemberList(Recipient, s.CRAlwaysOnMembers);
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return false;
    }
}

std::string GetEffectiveRecipientAddress(std::string_view Recipient, const TUserSetting* Setting, bool DoLookup) {
    try {
        // The whole route goes, not only its first host: the challenge data
        // belongs to the mailbox at its end. Each pass shortens the bare
        // address, so the loop ends.
        std::string address(Recipient.substr(0, 255)), host;
        while (ParseSourceRoute(address, host)) {
        }
        // Taken from the address after the route is gone; before that, the domain could come from
        // a relay host instead of the mailbox.
        const std::string domain = RecipientDomain(address);
        bool found = false;
        auto account = RecipientRecord(address, Setting, DoLookup, found);
        auto config = std::make_unique<TDomainConfig>();
        if (found) {
            std::string result;
            GetAccountPrimaryAddress(*account, {}, result);
            // A user account closed for receiving is replaced by the account that the domain
            // forwards unknown users to. If that leads to no account, the user's own address
            // stays.
            if (account->Attribute == aaUser && account->AccountDisabled == usDisabledReceive &&
                LoadDomainConfig(domain, *config, nullptr, true) &&
                config->Administrator.UnknownUsersForward == uutForward) {
                const std::string to = AccountAddressIn(FirstEntry(config->Administrator.UnknownUsersForwardTo.View()), {});
                if (!to.empty()) result = to;
            }
            return result;
        }
        if (!LoadDomainConfig(domain, *config, nullptr, true)) return {};
        // For these domain types an address without an account is kept as it is, rather than
        // replaced by the forward or administrator account.
        if (config->DomainType == dtBackup || config->DomainType == dtDistributed) return ExtractEmailAddress(address);
        const std::string forward = Trim(config->Administrator.UnknownUsersForwardTo.View());
        // The account's alias is joined to the recipient's domain here, while the disabled-account
        // case above uses the domain the forward account was found in.
        if (config->Administrator.UnknownUsersForward == uutForward && !forward.empty())
            return AccountAddressIn(FirstEntry(forward), domain);
        return AccountAddressIn(FirstEntry(config->Administrator.AdminEmail.View()), domain);
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return {};
    }
}

bool UpdateChallengeUser(std::string_view OldAddress, std::string_view NewAddress, bool Flag) {
    try {
        const TRecipientRuleSettings s = GetRecipientRuleSettings();
        if (!s.AntiSpamEnabled || !InitDBPlugin(false)) return false;
        // The plugin may load and still lack this export, so the pointer is tested before use.
        const auto update = reinterpret_cast<corvane_DBChallengeUpdateUser>(DBPluginExport("DBChallengeUpdateUser"));
        if (!update) return false;
        // The plugin receives pointers, so the three strings are locals that live until the call
        // returns. The session guard spans the call as well.
        const corvane_shortstring connection = MakeShortString(s.AntiSpamConnection);
        const corvane_shortstring from = MakeShortString(OldAddress);
        const corvane_shortstring to = MakeShortString(NewAddress);
        TDBThreadSessionGuard session;
        return update(&connection, &from, &to, Flag ? 1 : 0) != 0;
    } catch (const std::exception& E) {
        LogMaintenanceException(SystemLogSource, E);
        return false;
    }
}

// Takes one host off the front per call: "@a,@b:joe@c" gives host "a" and leaves "@b:joe@c"; the
// next call gives "b" and "joe@c", and a third answers false. Address and Host are written only on
// success.
bool ParseSourceRoute(std::string& Address, std::string& Host) {
    if (Address.empty()) return false;
    const size_t at = Address.find('@');
    const size_t first = !Address.empty() && Address[0] == '<' ? 1 : 0;
    // A route starts with "@", directly or after "<". In "joe@c" the "@" is at 3, so it is no
    // route.
    if (at != first || Address.find(':') == std::string::npos) return false;
    const std::string bare = ExtractEmailAddress(Address);
    const size_t comma = bare.find(',');
    const size_t blank = bare.find(' ');
    // A comma counts as the host separator only if no blank comes before it; a later comma belongs
    // to other text, and the ":" ends the host.
    const bool colonFirst = comma == std::string::npos || (blank != std::string::npos && blank < comma);
    const size_t sep = colonFirst ? bare.find(':') : comma;
    // The bare form may have lost the ":" (a ">" before it); then there is
    // no mailbox after a route and the text is left as it is.
    if (sep == std::string::npos || bare.empty()) return false;
    // Skips the "@": in "@relay:joe@c" sep is 6, and the 5 characters from 1 on are "relay".
    std::string host = Trim(std::string_view(bare).substr(1, sep - 1));
    // A ":" would end the route, so a port is written with "#": "mail#25" becomes "mail:25".
    for (char& c : host)
        if (c == '#') c = ':';
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = Trim(host.substr(1, host.size() - 2));
    Host = host;
    Address = ExtractEmailAddress(std::string_view(bare).substr(sep + 1), false).substr(0, 255);
    return true;
}

} // namespace corvane
