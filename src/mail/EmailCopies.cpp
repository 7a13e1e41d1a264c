#include "mail/EmailCopies.h"

#include <memory>

#include "accounts/AccountLimits.h"
#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/PatternUnit.h"
#include "lib/MailAddresses.h"
#include "mail/AccountForward.h"
#include "mail/ContentFilterApply.h"
#include "mail/DedupeObject.h"
#include "mail/MailboxFiles.h"
#include "mail/MessageIDs.h"
#include "mail/MessageRules.h"
#include "mail/SMTPConnection.h"
#include "mail/SMTPTrace.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

void CopyToFolder(TSMTPConnection& Conn, std::string_view FileName, std::string_view Item, uint8_t AccountType) {
    std::string folder;
    // Only folders below the mail root: an absolute item or one with ".."
    // would place files wherever the server may write.
    if (IsSafeMailboxFolder(Item)) GetMailboxFolderPath(Item, /*Inbox=*/false, {}, folder);
    if (folder.empty()) {
        LogLine(ltSMTP, Conn.RemoteAddress.View(), "Email Copy to " + HeaderSafe(Item) + " skipped (no mailbox folder)",
                4);
        return;
    }
    if (AccountType == atIMAPPOP3 || AccountType == atIMAP) {
        // The message file keeps the transfer's stuffing dots; an IMAP
        // folder holds the message as the reader gets it.
        std::string target;
        GetUniqueFileName(folder, ".imap", /*SkipFolderCheck=*/false, {}, target);
        if (!ConvertPOPToIMAP(target, FileName, /*KeepDate=*/false, 0))
            LogLine(ltError, "smtp.exe", "Email Copy: Could not copy " + std::string(FileName) + " to " + target);
        return;
    }
    CopyToMailbox(FileName, folder, {}, ".tmp", /*QueueIMAPUpdate=*/false, 0);
}

// The copy on a record of its own through the system content filters.
void FilteredCopy(TSMTPConnection& Conn, std::string_view FileName, const std::string& Addresses) {
    auto copy = std::make_unique<TSMTPConnection>();
    std::string temp;
    GetUniqueTempFileName(".tmp", false, temp);
    if (!CopyFile(FileName, temp, /*FailIfExists=*/false, false)) {
        LogLine(ltError, "smtp.exe", "Email Copy: Could not copy " + std::string(FileName) + " to " + temp);
        return;
    }
    copy->FileName = temp;
    copy->Recipient = Addresses;
    copy->OriginalRecipient = Conn.Recipient;
    TSMTPPublicBlock& p = copy->Public;
    p.OriginalRecipients = Conn.Public.Recipients;
    p.RecurseCount = Conn.Public.RecurseCount;
    p.From = Conn.Public.From;
    p.MsgID = Conn.Public.MsgID;
    p.Size = Conn.Public.Size;
    p.IsSpam = IsMessageSpam(Conn);
    p.WhiteListed = IsMessageWhitelisted(Conn);
    p.SpamAction = GetMessageSpamAction(Conn) & ~0x80;
    p.SpamBypass = GetMessageSpamBypass(Conn);
    copy->DedupeObject = Conn.DedupeObject;
    if (copy->DedupeObject) copy->DedupeObject->Retain();
    // The copy's forwards share the forwarding guard of the message they
    // copy: on a guard of its own, copies between accounts that name each
    // other would go round until the nesting limit, each round multiplying.
    const TForwardTreeAlias guard(*copy, Conn);
    DeliveryTraceLine("Content filters begin");
    std::string reply;
    const int32_t verdict = ApplySystemContentFilters(*copy, reply);
    DeliveryTraceLine("Content filters end (" + std::to_string(verdict) + ")");
    if (verdict == 0 &&
        !AccountForward(*copy, Addresses, {}, /*SkipDeliveryAgent=*/true, /*AgentFlag=*/false,
                        /*ExpandGroups=*/false, nullptr, /*LogLine=*/false, /*Expanded=*/true))
        LogLine(ltSMTP, Conn.RemoteAddress.View(), "Email Copy (" + HeaderSafe(Addresses) + ") failed", 4);
    if (copy->DedupeObject) TDedupeObject::Release(copy->DedupeObject);
    DeleteFile(copy->FileName.View(), false);
    ResetSMTPConnection(*copy, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
}

} // namespace

void EmailCopy(TSMTPConnection& Conn, std::string_view FileName, std::string_view Targets, uint8_t AccountType,
               bool UseFilters, std::string_view SenderText, bool ExpandGroups, bool Expanded) {
    if (Trim(Targets).empty()) return;
    std::string list(Targets);
    // A second pass over an expanded list would run the variables a message
    // value brought in (a subject holding "%%exec ...%%").
    // An item is an address or a folder: a message value stays one address
    // and names no folder; the list runs no program and reads no file.
    if (!Expanded && list.find("%%") != std::string::npos)
        list = ExpandSystemVariablesEncoded(Conn, list, AddressSafeValue, /*EncodeServerValues=*/false,
                                            /*Restricted=*/true);
    if (ExpandGroups) list = ExpandListGroups(list, ';');
    LogLine(ltSMTP, Conn.RemoteAddress.View(), "Email Copy (" + Conn.Public.From.Str() + " -> " + HeaderSafe(list) + ")",
            4);
    std::string addresses;
    std::string_view rest = list;
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        const std::string item = Trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (item.empty()) continue;
        if (item.find('\\') != std::string::npos) CopyToFolder(Conn, FileName, item, AccountType);
        else addresses += item + ";";
    }
    if (addresses.empty()) return;
    if (UseFilters && SharedSettings().CopyContentFilters) {
        FilteredCopy(Conn, FileName, addresses);
        return;
    }
    // The copy's deliveries leave the recipients' attributes as they were.
    const TSMTPAttributes saved = Conn.Attributes;
    if (!AccountForward(Conn, addresses, SenderText, /*SkipDeliveryAgent=*/true, /*AgentFlag=*/false,
                        /*ExpandGroups=*/false, nullptr, /*LogLine=*/false, /*Expanded=*/true))
        LogLine(ltSMTP, Conn.RemoteAddress.View(), "Email Copy (" + HeaderSafe(addresses) + ") failed", 4);
    Conn.Attributes = saved;
}

bool ProcessRecipientRules(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address) {
    bool quotaRefused = false;
    return ProcessRecipientRules(Conn, Account, Address, quotaRefused);
}

bool ProcessRecipientRules(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address,
                           bool& QuotaRefused) {
    const std::string domain = GetAddressDomain(Address);
    bool result = true;
    if (Account.Attribute == aaUser)
        result = CheckAccountQuota(Account, Address, domain, Conn.Public.Size) && CheckInboxCountLimit(Account);
    QuotaRefused = !result;
    if (!result) return false;
    const int32_t index = Conn.CurrentRecipient;
    ClearRecipientAttribute(Conn, index, akFolder);
    ClearRecipientAttribute(Conn, index, akHeader);
    ClearRecipientAttribute(Conn, index, akFlags);
    return ProcessRecipientRuleFile(Conn, Account, domain, {}, /*DataAvailable=*/true, index, /*Flag=*/false, {}) != 2;
}

} // namespace corvane
