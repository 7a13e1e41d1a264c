#include "mail/AccountForward.h"

#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/PatternUnit.h"
#include "accounts/RecipientRules.h"
#include "lib/MailAddresses.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryHandlers.h"
#include "mail/DeliveryReports.h"
#include "mail/EmailCopies.h"
#include "mail/LocalDispatch.h"
#include "mail/MailToIM.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "mail/UnknownRecipients.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

// Puts the envelope sender (and the sender-mailbox fields) back however
// the forward ends.
class TSenderScope {
public:
    explicit TSenderScope(TSMTPConnection& Conn)
        : FConn(Conn), FFrom(Conn.Public.From), FMailbox(Conn.Public.SenderMailbox),
          FForwardTo(Conn.Public.SenderMailboxForwardTo) {}
    ~TSenderScope() {
        FConn.Public.From = FFrom;
        // The forward's own queue files carry them; the queue files the
        // delivery run writes afterwards for its other recipients must not.
        FConn.Public.SenderMailbox = FMailbox;
        FConn.Public.SenderMailboxForwardTo = FForwardTo;
    }
    TSenderScope(const TSenderScope&) = delete;
    TSenderScope& operator=(const TSenderScope&) = delete;
    // Sender, when not empty, as the envelope sender until Restore.
    void Replace(std::string_view Sender) {
        if (!Sender.empty()) FConn.Public.From = Sender;
    }
    void Restore() { FConn.Public.From = FFrom; }

private:
    TSMTPConnection& FConn;
    const TShortString<255> FFrom, FMailbox, FForwardTo;
};

std::vector<std::string> SplitTargets(std::string_view List) {
    std::vector<std::string> items;
    while (!List.empty()) {
        const size_t end = List.find(';');
        std::string item = Trim(List.substr(0, end));
        List = end == std::string_view::npos ? std::string_view() : List.substr(end + 1);
        if (!item.empty()) items.push_back(std::move(item));
    }
    return items;
}

// One target; false when its delivery or queueing failed.
bool ServeTarget(TSMTPConnection& Conn, TSenderScope& Scope, const std::string& Bare, bool DeliverLocally,
                 std::string_view Sender) {
    const std::string address = "<" + Bare + ">";
    if (IsXMPPAddress(Bare)) {
        SendMessageAsIM(Conn.FileName.View(), Bare, {}, /*DeleteAfter=*/false);
        return true;
    }
    if (IsSMSAddress(Bare)) {
        SendMessageAsSMS(Conn, Bare);
        return true;
    }
    const size_t at = Bare.rfind('@');
    if (at == std::string::npos || at + 1 == Bare.size()) {
        LogLine(ltSMTP, Conn.RemoteAddress.View(), "Account Forward to " + HeaderSafe(Bare) + " skipped (no domain)", 4);
        return true;
    }
    if (DeliverLocally && IsLocalDomain(Bare, false)) {
        auto account = std::make_unique<TUserSetting>();
        if (FindReceivingAccount(Bare, *account)) return ForwardToLocalAccount(Conn, *account, address);
        return HandleLocalUnknown(Conn, Bare.substr(0, at), Bare.substr(at + 1), nullptr);
    }
    Scope.Replace(Sender);
    const bool queued = DeliveryHandlers().HandleForwards(Conn, address, {}, /*LogForwarding=*/false,
                                                          /*NoStatistics=*/true, /*NoSRS=*/false);
    Scope.Restore();
    return queued;
}

struct TTreeState {
    int32_t Owners = 0;
    std::unordered_set<std::string> Reached;
};

// The forwardings running on this thread, by record.
thread_local std::unordered_map<const TSMTPConnection*, TTreeState> Trees;
// Copies' records and the record whose forwarding they share.
thread_local std::unordered_map<const TSMTPConnection*, const TSMTPConnection*> Aliases;

const TSMTPConnection* TreeOwner(const TSMTPConnection* Conn) {
    for (auto it = Aliases.find(Conn); it != Aliases.end(); it = Aliases.find(Conn)) Conn = it->second;
    return Conn;
}

// The dedupe key of a forward target served for the forwarding of Context
// (the address being delivered or forwarded when the forward began); no
// address starts with it.
std::string ServedTargetKey(std::string_view Context, std::string_view Target) {
    return "|forward|" + std::string(Context) + "|" + std::string(Target);
}

} // namespace

TForwardTreeAlias::TForwardTreeAlias(const TSMTPConnection& Copy, const TSMTPConnection& Original) : FCopy(&Copy) {
    if (&Copy != TreeOwner(&Original)) Aliases[FCopy] = &Original;
}

TForwardTreeAlias::~TForwardTreeAlias() { Aliases.erase(FCopy); }

TForwardTree::TForwardTree(const TSMTPConnection& Conn) : FConn(TreeOwner(&Conn)) { ++Trees[FConn].Owners; }

TForwardTree::~TForwardTree() {
    const auto it = Trees.find(FConn);
    if (it != Trees.end() && --it->second.Owners <= 0) Trees.erase(it);
}

bool TForwardTree::Reach(char Kind, std::string_view Key) {
    return Trees[FConn].Reached.insert(Kind + LowerCase(Key)).second;
}

bool FindReceivingAccount(std::string_view Address, TUserSetting& Account) {
    return LookupAccount(Address, Account, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false) &&
           !(Account.Attribute == aaUser && Account.AccountDisabled == usDisabledReceive);
}

bool ForwardToLocalAccount(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address) {
    std::string primary;
    GetAccountPrimaryAddress(Account, {}, primary);
    TForwardTree tree(Conn);
    if (!tree.Reach('=', primary)) {
        LogLine(ltSMTP, Conn.RemoteAddress.View(),
                "Delivery loop: message not delivered to " + HeaderSafe(primary) + " (forwarded before)", 4);
        return true;
    }
    // Asked first and recorded after: a failed delivery is kept for a retry
    // that must still serve the account.
    TDedupeObject* dedupe = SharedSettings().DedupeEnabled ? Conn.DedupeObject : nullptr;
    if (dedupe && dedupe->IsSent(primary)) return true;
    bool quotaRefused = false;
    if (!ProcessRecipientRules(Conn, Account, Address, quotaRefused)) {
        // Departure: a forward the account's quota refuses is logged and
        // bounced to the sender instead of vanishing with a true answer.
        // The refusal is final, so the answer stays true: a retry would be
        // refused again.
        if (quotaRefused) {
            LogLine(ltSMTP, Conn.RemoteAddress.View(),
                    "Account Forward to " + HeaderSafe(primary) + " refused (mailbox over its quota)", 4);
            DeliveryHandlers().SendDeliveryStatusNotification(Conn, dsnFailed, "<" + primary + ">", {});
        }
        return true;
    }
    const bool delivered = HandleLocalMail(Conn, Account, Address, -1);
    if (delivered && dedupe) dedupe->MarkSent(primary);
    return delivered;
}

bool AccountForward(TSMTPConnection& Conn, std::string_view Targets, std::string_view Sender, bool SkipDeliveryAgent,
                    bool /*AgentFlag*/, bool ExpandGroups, const TUserSetting* Account, bool LogLine,
                    bool Expanded) {
    if (Trim(Targets).empty()) return true;
    TForwardTree tree(Conn);
    TSenderScope scope(Conn);
    const bool forAccount = Account && !Account->NULL_;
    if (forAccount) {
        std::string primary;
        GetAccountPrimaryAddress(*Account, {}, primary);
        Conn.Public.SenderMailbox = primary;
    }
    std::string list(Targets);
    // The list is an account's: whoever set it, a message value put into
    // it stays one address (a From of "a@x;b@y" would add a target), and
    // the list runs no program and reads no file.
    if (!Expanded && list.find("%%") != std::string::npos)
        list = ExpandSystemVariablesEncoded(Conn, list, AddressSafeValue, /*EncodeServerValues=*/false,
                                            /*Restricted=*/true);
    if (ExpandGroups) list = ExpandListGroups(list, ';');
    if (LogLine)
        corvane::LogLine(ltSMTP, Conn.RemoteAddress.View(),
                         "Account Forward (" + Conn.Public.From.Str() + " -> " + HeaderSafe(list) + ")", 4);
    const TSharedSettings& s = SharedSettings();
    if (s.UseDeliveryAgent && !SkipDeliveryAgent) {
        // The hand-off here takes no agent flag: the queue's companion file
        // has no place for it.
        scope.Replace(Sender);
        return DeliveryHandlers().QueueForDeliveryAgent(Conn, /*ResetAfter=*/false, list, /*DeleteAfter=*/false);
    }
    const std::vector<std::string> items = SplitTargets(list);
    // Departure: a forward that fails for some targets records the ones it
    // served, so that the retry of the delivery (a forward-only account's
    // is its forward) does not send them a second copy.
    const std::string context = Conn.Public.SenderMailboxForwardTo.Str();
    std::vector<std::string> served;
    bool someCanReceive = false;
    bool result = true;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string bare = ExtractEmailAddress(items[i]);
        if (bare.empty()) continue;
        const bool more = i + 1 < items.size();
        if (CanAddressReceive(bare)) someCanReceive = true;
        else if (someCanReceive || more) continue;  // only ever the last resort
        const std::string key = ServedTargetKey(context, bare);
        if (Conn.DedupeObject && Conn.DedupeObject->IsSent(key)) continue;
        if (forAccount) Conn.Public.SenderMailboxForwardTo = "<" + bare + ">";
        try {
            // A failed target is reported once all of them were tried.
            if (ServeTarget(Conn, scope, bare, someCanReceive || more, Sender)) served.push_back(key);
            else result = false;
        } catch (const std::exception& e) {
            LogException("AccountForward", e, Conn.RemoteAddress.View());
            scope.Restore();
            result = false;
        }
    }
    if (!result && Conn.DedupeObject)
        for (const std::string& key : served) Conn.DedupeObject->MarkSent(key);
    return result;
}

} // namespace corvane
