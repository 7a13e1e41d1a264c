#include "mail/StaticRoutes.h"

#include <memory>

#include "accounts/AccountLookup.h"
#include "accounts/AccountRecord.h"
#include "accounts/LocalAddresses.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "mail/ContentFilterUnit.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryHandlers.h"
#include "mail/DeliveryPipeline.h"
#include "mail/EmailCopies.h"
#include "mail/FilterConditions.h"
#include "mail/LocalDispatch.h"
#include "mail/MailToIM.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

// The mailbox of the message's first "To" address. A mailbox that would
// not stay one address in a recipient list (a ";", a "," or a line break in
// it) counts as none.
std::string ToHeaderMailbox(const TSMTPConnection& Conn) {
    const std::string to = DecodeHeaderText(GetFileHeaderValue(Conn.FileName.View(), "To: "));
    std::string mailbox, domain;
    SplitEmailAddress(ExtractEmailAddress(to), mailbox, domain, /*NoDefaultDomain=*/true);
    for (const char c : mailbox)
        if (c == ';' || c == ',' || c == '<' || c == '>' || c == ' ' || static_cast<unsigned char>(c) < 0x20)
            return {};
    return mailbox;
}

// Whether Target stays one plain mail recipient of the routed copy: a valid
// SMTP path, as the recipient list takes it, and no instant-message or SMS
// item, which the list would serve in another way.
bool IsPlainRecipient(const std::string& Target) {
    if (IsXMPPAddress(Target) || IsSMSAddress(Target)) return false;
    const std::string address = ExtractEmailAddress(Target, /*Bare=*/false);
    std::string path = address, reply;
    return ParseSMTPPath(path, reply, /*RequireDomain=*/false) && path == address;
}

// The copy of Conn that carries the routed message to Target.
std::unique_ptr<TSMTPConnection> RoutedCopy(TSMTPConnection& Conn, std::string_view Target) {
    auto copy = std::make_unique<TSMTPConnection>();
    TSMTPPublicBlock& p = copy->Public;
    p.RecurseCount = Conn.Public.RecurseCount;
    copy->FileName = Conn.FileName;
    p.From = Conn.Public.From;
    p.MsgID = Conn.Public.MsgID;
    p.FileChangesDone = Conn.Public.FileChangesDone;
    p.Size = Conn.Public.Size;
    p.SkipBypassLocalUntrusted = Conn.Public.SkipBypassLocalUntrusted;
    p.IsSpam = IsMessageSpam(Conn) ? 1 : 0;
    p.WhiteListed = IsMessageWhitelisted(Conn) ? 1 : 0;
    p.SpamAction = GetMessageSpamAction(Conn) & 0x7F;
    p.SpamBypass = GetMessageSpamBypass(Conn);
    SetConnectionRecipients(*copy, Target, /*HandleSpecial=*/true, {}, /*SkipArchiveSent=*/false);
    return copy;
}

// The route's own record, found again for the recipient it serves.
bool IsSameRoute(const TUserSetting& Found, const TUserSetting& Route) {
    return Found.Attribute == aaStaticRoute && Found.TrueDomainIndex == Route.TrueDomainIndex &&
           SameText(Found.Alias.View(), Route.Alias.View());
}

// Delivers the copy to the recipient's account in its own domain, else as
// a recipient without one; with Item, also queues it for Item.
bool DeliverToThisDomain(TSMTPConnection& Copy, const TUserSetting& Route, std::string_view Address,
                         const std::string& Item) {
    std::string mailbox, domain;
    SplitEmailAddress(Address, mailbox, domain, /*NoDefaultDomain=*/false);
    bool result;
    TUserSetting account{};
    // The route itself is no account of the domain: delivering to it again
    // would route the message once more at every level up to the nesting
    // limit (copies saved each time) and then drop it.
    if (LookupAccount(Address, account, /*Follow=*/true, nullptr, /*ForwardUnknown=*/false) &&
        !(account.Attribute == aaUser && account.AccountDisabled == usDisabledReceive) &&
        !IsSameRoute(account, Route))
        result = HandleLocalMail(Copy, account, Address, -1);
    else
        result = DeliveryHandlers().HandleLocalUnknown(Copy, mailbox, domain, nullptr);
    if (!Item.empty())
        result = DeliveryHandlers().HandleForwards(Copy, Item, {}, /*LogForwarding=*/true, /*NoStatistics=*/false,
                                                   /*NoSRS=*/false) &&
                 result;
    return result;
}

} // namespace

bool StaticRouteConditionHolds(TSMTPConnection& Conn, const TUserSetting& Route) {
    switch (Route.ExternalFilter) {
    case rfExternal: return ExecuteExternalFilter(Conn, Route.ExternalFilterType, Route.ExternalFilterFile.View());
    case rfFilter: {
        std::string file;
        if (!Route.FilterFile.Empty())
            ExpandConfigPath(Route.FilterFile.View(), {}, /*Flag=*/false, /*KeepEmpty=*/false, file);
        TContentFilters filters;
        bool result = false;
        if (!file.empty() && LoadContentFilters(file, filters, /*IncludeSystem=*/false) && !filters.empty()) {
            TContentFilterRecord record;
            result = EvaluateFilterConditions(Conn, filters[0].Conditions, record);
            ClearContentFilterRecord(record);
        }
        return result || file.empty() || !FileExistsByName(file, false) || FileSizeByName(file, false) == 0;
    }
    default: return true;
    }
}

bool HandleStaticRoute(TSMTPConnection& Conn, const TUserSetting& Route, std::string_view Address) {
    TAttributeValue edits;
    if (GetRecipientAttribute(Conn, Conn.CurrentRecipient, akHeader, edits) && !edits.Text.empty())
        ApplyHeaderEdits(Conn, edits.Text, /*InPlace=*/true);
    if (!StaticRouteConditionHolds(Conn, Route)) return false;

    if (!Route.SaveTo.Empty()) {
        std::string targets;
        ExpandMailboxVariables(Conn, Route, Route.SaveTo.View(), targets);
        // A route has no mailbox layout of its own: folder copies are
        // written as ".tmp" files.
        EmailCopy(Conn, Conn.FileName.View(), targets, atPOP3, /*UseFilters=*/false, {}, /*ExpandGroups=*/false, /*Expanded=*/true);
    }

    const std::string address = ExtractEmailAddress(Address, /*Bare=*/false);
    std::string target;
    switch (Route.Activity) {
    case sraForwardAddress: target = Route.ActivityValue.Str(); break;
    case sraForwardDomain: {
        // A message without a usable "To" address goes to the recipient's
        // mailbox at the new domain rather than to nobody. Usable is what
        // the recipient list takes as a plain address: one it refused would
        // leave the copy without recipients and the message deleted as
        // delivered, and an "sms:" or "xmpp:" mailbox would let the message
        // pick a phone number or chat target.
        const std::string newDomain = Trim(Route.ActivityValue.View());
        std::string mailbox = ToHeaderMailbox(Conn), domain;
        if (mailbox.empty() || !IsPlainRecipient(mailbox + "@" + newDomain))
            SplitEmailAddress(Address, mailbox, domain, /*NoDefaultDomain=*/true);
        target = mailbox + "@" + newDomain;
        break;
    }
    case sraForwardHost:
    case sraDeliverToThisDomain: target = address; break;
    case sraDelete: return true;
    default: return true;
    }
    std::unique_ptr<TSMTPConnection> copy = RoutedCopy(Conn, target);
    // A target the recipient list refuses (empty, or broken by a line
    // break) would route the message to nobody and report it delivered:
    // the message stays with the caller instead.
    if (Trim(copy->Recipient).empty() && Route.Activity != sraForwardHost && Route.Activity != sraDeliverToThisDomain) {
        LogLine(ltSMTP, Conn.RemoteAddress.View(),
                "Static route of " + ExtractEmailAddress(Address) + " has no usable target", 4);
        ResetSMTPConnection(*copy, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
        return false;
    }

    std::string item;
    if (Route.ExternalDomain || Route.Activity == sraForwardHost) {
        // The connection's current recipient is another one when a forward
        // led here: the route then sends on for the address it serves.
        item = GetRecipientItem(Conn.Recipient, Conn.CurrentRecipient);
        if (!SameText(ExtractEmailAddress(item), ExtractEmailAddress(Address))) item = address;
    }
    bool result;
    switch (Route.Activity) {
    case sraForwardHost:
        copy->Public.ForwardToHost = 1;
        copy->DynamicHost = HeaderSafe(Trim(Route.ActivityValue.View()));
        result = DeliveryHandlers().HandleForwards(*copy, item, {}, /*LogForwarding=*/true, /*NoStatistics=*/false,
                                                   /*NoSRS=*/false);
        break;
    case sraDeliverToThisDomain: result = DeliverToThisDomain(*copy, Route, Address, item); break;
    default:
        // The tags and the spam subject were the business of the run that
        // brought the message here.
        result = FinishAll(*copy, /*DeleteAfter=*/false, /*ResetAfter=*/false, {}, /*SkipDeliveryAgent=*/false,
                           /*ApplyFileChanges=*/false, /*LogDelivery=*/true);
        break;
    }
    Conn.FileName = copy->FileName;
    // A failed run leaves its dedupe record with the copy; the copy ends here.
    if (copy->DedupeObject) TDedupeObject::Release(copy->DedupeObject);
    ResetSMTPConnection(*copy, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
    // The copy's delivery decides: a routed message that was neither
    // delivered nor queued must stay with the caller, not be deleted as
    // done.
    return result;
}

} // namespace corvane
