/*
 * Decides what becomes of mail for a local address that has no receiving account.
 * HandleLocalUnknown loads the domain's settings, resolves an alias domain and picks the route by
 * domain type; forward lists go through ProcessForwardList, which may call HandleLocalUnknown
 * again for another local domain. That mutual recursion is held in check by the nesting count in
 * the connection record and by TForwardTree. Throughout, true means nothing has to be retried,
 * even when the message was dropped, and false means a delivery or relay failed.
 */
#include "mail/UnknownRecipients.h"

#include <memory>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainConfig.h"
#include "accounts/PatternUnit.h"
#include "lib/MailAddresses.h"
#include "mail/AccountForward.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/DeliveryHandlers.h"
#include "mail/LocalDispatch.h"
#include "mail/MailingListUnit.h"
#include "mail/MessageArchive.h"
#include "mail/MessageIDs.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "mail/SMTPTrace.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

// Gives the nesting level back however the handling ends.
class TUnknownNesting {
public:
    explicit TUnknownNesting(TSMTPConnection& Conn) : FConn(Conn) { ++FConn.Public.RecurseCount; }
    ~TUnknownNesting() { --FConn.Public.RecurseCount; }
    // A copy would lower the count a second time when destroyed.
    TUnknownNesting(const TUnknownNesting&) = delete;
    TUnknownNesting& operator=(const TUnknownNesting&) = delete;

private:
    TSMTPConnection& FConn;
};

// Without a ";" the whole text is the item, as find's npos makes substr run to the end. "a@x; b@y"
// gives "a@x", and " ;b@y" gives the empty text.
std::string FirstListItem(std::string_view List) { return Trim(List.substr(0, List.find(';'))); }

// The catch-all account's delivery; true when there is none.
bool DeliverToCatchAll(TSMTPConnection& Conn) {
    const std::string address = FirstListItem(SharedSettings().CatchAllAccount.View());
    if (address.empty()) return true;
    auto account = std::make_unique<TUserSetting>();
    // A configured address that leads to no account is treated like no catch-all at all, so it
    // does not fail the delivery.
    if (!LookupAccount(address, *account, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false)) return true;
    return HandleLocalMail(Conn, *account, address, -1);
}

// The message relayed to the next host of a backup or distributed domain
// on a record of its own, so that Conn's recipients and attributes stay.
bool RelayToDomainHost(TSMTPConnection& Conn, const TDomainConfig& Config, const std::string& Address,
                       std::string* Forwards) {
    auto relay = std::make_unique<TSMTPConnection>();
    TSMTPPublicBlock& p = relay->Public;
    // The relay goes on from the current depth; starting at zero, it would escape the nesting
    // limit.
    p.RecurseCount = Conn.Public.RecurseCount;
    relay->FileName = Conn.FileName;
    p.From = Conn.Public.From;
    p.MsgID = Conn.Public.MsgID;
    p.RemoveAddressFile = Conn.Public.RemoveAddressFile;
    p.IsRemoveList = Conn.Public.IsRemoveList;
    p.Size = Conn.Public.Size;
    p.IsLocalUser = Conn.Public.IsLocalUser;
    p.LocalUserEmail = Conn.Public.LocalUserEmail;
    // IsLocalUser vouches for the sender's record too: the queue counts the
    // sender's statistics and limits from it.
    p.LocalUser = Conn.Public.LocalUser;
    SetConnectionRecipients(*relay, Address, /*HandleSpecial=*/false, {}, /*SkipArchiveSent=*/false);
    p.ForwardToHost = 1;
    relay->DynamicHost = Trim(ExpandListGroups(GetDomainTo(Config), ';'));
    // Copied before the call, which gets the record itself to work on; the same text is what
    // Forwards reports.
    const std::string recipients = relay->Recipient;
    const bool result = DeliveryHandlers().HandleForwards(*relay, recipients, {}, /*LogForwarding=*/true,
                                                          /*NoStatistics=*/false, /*NoSRS=*/true);
    // On failure the caller's string is left untouched.
    if (result && Forwards) *Forwards = recipients;
    // A signed copy the queue made is the message from now on.
    Conn.FileName = relay->FileName;
    // The message must be kept, because Conn now names the same file.
    ResetSMTPConnection(*relay, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
    return result;
}

// One failed condition is enough to skip the archive. It reads Conn.FileName after the relay, so a
// signed copy made by the queue is what gets archived.
void ArchiveRelayed(TSMTPConnection& Conn, const std::string& Address) {
    const TSharedSettings& s = SharedSettings();
    if (Conn.SkipArchive || !s.ArchiveDomainMail || !MailSettings().ArchiveEnabled ||
        (s.ArchiveMode != 0 && s.ArchiveMode != 2) || Conn.Public.SkipArchiveSent ||
        (IsMessageSpam(Conn) && s.ArchiveSkipSpam))
        return;
    ArchiveMessage(&Conn, Conn.FileName.View(), /*Direction=*/1, Now(), Address, nullptr);
}

} // namespace

bool ProcessForwardList(TSMTPConnection& Conn, std::string_view List, std::string_view Domain) {
    // Both sides of the later domain comparison are lowered, so letter case cannot make the own
    // domain look foreign.
    const std::string ownDomain = LowerCase(Domain);
    bool result = true;
    while (!List.empty()) {
        const size_t end = List.find(';');
        const std::string_view item = List.substr(0, end);
        // The rest is cut off before the item is examined, so each continue below still advances.
        // "a@x;;b@y" yields an empty middle item, which is skipped.
        List = end == std::string_view::npos ? std::string_view() : List.substr(end + 1);
        const std::string address = ExtractEmailAddress(Trim(item));
        if (address.empty()) continue;
        const size_t at = address.rfind('@');
        // Queued as it stands the address would name no host to send to.
        if (at == std::string::npos || at + 1 == address.size()) {
            LogLine(ltSMTP, Conn.RemoteAddress.View(), "Forward to " + address + " skipped (no domain)", 4);
            continue;
        }
        const std::string domain = LowerCase(address.substr(at + 1));
        if (!IsLocalDomain(domain, false)) {
            // "&=" always makes the call on its right. Written as "result && ...", the first
            // failure would keep the remaining addresses from being served.
            result &= DeliveryHandlers().HandleForwards(Conn, address, {}, /*LogForwarding=*/true,
                                                        /*NoStatistics=*/false, /*NoSRS=*/false);
            continue;
        }
        auto account = std::make_unique<TUserSetting>();
        // An existing account wins in the own domain as well; only addresses without one reach the
        // branches below.
        if (FindReceivingAccount(address, *account)) {
            result &= ForwardToLocalAccount(Conn, *account, address);
        } else if (domain != ownDomain) {
            // Another domain's own policy applies, and may lead to a further forward list.
            result &= HandleLocalUnknown(Conn, address.substr(0, at), domain, nullptr);
        } else {
            // Handing an unknown address of the own domain back to HandleLocalUnknown would apply
            // the same policy and reach this list again, so the catch-all account ends the chain.
            result &= DeliverToCatchAll(Conn);
        }
    }
    return result;
}

bool HandleLocalUnknown(TSMTPConnection& Conn, std::string_view Mailbox, std::string_view Domain,
                        std::string* Forwards) {
    // At or above the limit: a hand-off that raised the count past it must
    // not let the nesting go on.
    if (Conn.Public.RecurseCount >= MaxRecurseCount) {
        LogLine(ltSMTP, Conn.RemoteAddress.View(),
                "Delivery loop: message not delivered to " + std::string(Mailbox) + "@" + std::string(Domain) +
                    " (nesting limit reached)");
        return true;
    }
    const std::string given = std::string(Mailbox) + "@" + std::string(Domain);
    TForwardTree tree(Conn);
    // Tested under the address as given, before alias domains are resolved. It stops a circle,
    // such as two domains whose lists name unknown addresses of each other, well before the
    // nesting limit.
    if (!tree.Reach('?', given)) {
        LogLine(ltSMTP, Conn.RemoteAddress.View(),
                "Delivery loop: message not delivered to " + HeaderSafe(given) + " (forwarded before)", 4);
        return true;
    }
    bool result = true;
    {
        TUnknownNesting level(Conn);
        DeliveryTraceLine("HandleLocalUnknown  Begin");
        const TSharedSettings& s = SharedSettings();
        std::string domain(Domain);
        auto config = std::make_unique<TDomainConfig>();
        std::string reported;
        LoadDomainConfig(domain, *config, &reported);
        if (config->DomainType == dtAlias) {
            const std::string target = Trim(GetDomainTo(*config));
            LoadDomainConfig(target, *config);
            if (config->DomainType != dtBackup && config->DomainType != dtDistributed && !target.empty())
                domain = target;
        }
        const bool relayed = config->DomainType == dtBackup || config->DomainType == dtDistributed;
        // The name reported comes from the first load, as the second does not ask for it. This has
        // to precede the building of address, which both relay and archive use.
        if (relayed && !s.KeepBackupDomainName && !reported.empty()) domain = reported;
        const std::string address = std::string(Mailbox) + "@" + domain;
        const TDomainAdministrator& admin = config->Administrator;

        switch (config->DomainType) {
        case dtStandard:
        // Still an alias here means the target is itself an alias; it is not followed further and
        // is handled like a standard domain.
        case dtAlias:
            // The alias list is asked first and so takes precedence over the unknown-user policy.
            if (MatchDomainAliasList(*config, Mailbox, /*Check=*/false)) {
                result = ProcessForwardList(Conn, admin.AdminEmail.View(), domain);
            } else if (admin.UnknownUsersForward == uutForward) {
                result = ProcessForwardList(Conn, admin.UnknownUsersForwardTo.View(), domain);
            } else {
                // A catch-all account that could not store the message fails
                // the run like any delivery, so the message is kept.
                if (admin.UnknownUsersForward == uutReject) result = DeliverToCatchAll(Conn);
                // Reached under each policy but forwarding, whatever the catch-all delivery
                // answered.
                if (Conn.Public.IsRemoveList) AppendRemoveAddress(Conn, address);
            }
            break;
        case dtETRNQue: {
            auto account = std::make_unique<TUserSetting>();
            // A domain without a first account leaves result true, so the message is dropped.
            // Otherwise the first alias forms the address: "shop;info" gives shop@ and the domain.
            if (LoadAccountByIndex(domain, *account, 0) > 0)
                result = HandleLocalMail(Conn, *account, FirstListItem(account->Alias.View()) + "@" + domain, -1);
            break;
        }
        case dtBackup:
        case dtDistributed:
            result = RelayToDomainHost(Conn, *config, address, Forwards);
            // Archived once the relay stands; a failed relay is retried and
            // archived then.
            if (result) ArchiveRelayed(Conn, address);
            break;
        // Other domain types take no action and answer true.
        default:
            break;
        }
    }
    DeliveryTraceLine("HandleLocalUnknown  End");
    return result;
}

} // namespace corvane
