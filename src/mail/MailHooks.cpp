#include "mail/MailHooks.h"

#include <atomic>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountLimits.h"
#include "accounts/LDAPSyncUnit.h"
#include "groupware/GWAttachmentLinks.h"
#include "groupware/GWMailHooks.h"
#include "mail/FileVirusCheck.h"
#include "mail/ListFiles.h"
#include "mail/MailboxFiles.h"
#include "mail/MessageArchive.h"
#include "mail/MessageAttachments.h"
#include "mail/MessageIDs.h"
#include "mail/NotificationMessages.h"
#include "mail/WelcomeMessage.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "mail/ZaroviUnit.h"

namespace corvane {

namespace {
std::atomic<TSendIMMessageHook> IMHook{nullptr};
std::atomic<TEmailServiceAliasHook> AliasHook{nullptr};

// A message made from a feed item has no client and no session.
void FeedReceivedHeader(std::string_view Recipient, std::string& Header) {
    BuildReceivedHeader(nullptr, {}, Recipient, nullptr, Header);
}

// A feed item's message in a subscriber's folder is mail the subscriber
// received: archived when received mail is.
bool ArchiveFeedCopy(std::string_view MessageFile, std::string_view Address) {
    if (!MailSettings().ArchiveEnabled || SharedSettings().ArchiveMode >= 4) return false;
    return ArchiveMessage(nullptr, MessageFile, /*Direction=*/0, /*Date=*/0, Address, nullptr);
}

// The account store's close-to-quota warning of the mailbox Address.
void SendMailboxQuotaWarning(std::string_view Recipients, std::string_view Address) {
    SendQuotaWarning(nullptr, Recipients, Address);
}

// The parts of a message file that an imported card or calendar names by
// "cid:", extracted by the mail parser (UTF-8 names, MIME parts only).
void ReadMessageParts(const std::string& MessageFile, const std::string& Folder, std::vector<TMessagePart>& Parts) {
    TAttachmentObjects list;
    ParseMessageAttachments(MessageFile, Folder, list, /*UTF8Names=*/true, /*ListOnly=*/false,
                            /*KeepCollidingNames=*/false, /*NoHtmlNames=*/false, /*Mode=*/0);
    for (const TAttachmentObject& a : list)
        Parts.push_back({a.AttachmentName, a.AttachmentFile, a.ContentType, a.ContentID});
}

// The directory sync's test of ldapbypass.dat: true when Address is listed.
bool AddressListedInFile(const std::string& FileName, const std::string& Address) {
    return !IsAddressInListFile(Address, FileName);
}
} // namespace

void SetSendIMMessageHook(TSendIMMessageHook Hook) { IMHook.store(Hook); }
void SetEmailServiceAliasHook(TEmailServiceAliasHook Hook) { AliasHook.store(Hook); }
TSendIMMessageHook SendIMMessageHook() { return IMHook.load(); }
TEmailServiceAliasHook EmailServiceAliasHook() { return AliasHook.load(); }

void InstallMailHooks() {
    SetReceivedHeaderHook(FeedReceivedHeader);
    SetQuotaWarningSender(SendMailboxQuotaWarning);
    SetMessagePartsHook(ReadMessageParts);
    SetListFileMatchHook(AddressListedInFile);
    SetWelcomeMessageHook(DeliverWelcomeMessage);
    SetArchiveMessageHook(ArchiveFeedCopy);
    SetRemoteGroupMembersHook(ExpandRemoteGroupMembers);
    SetMailboxConversionHook(ConvertMailboxType);
    SetAttachmentVirusCheckHook(CheckGroupwareAttachment);
}
void RemoveMailHooks() {
    SetAttachmentVirusCheckHook(nullptr);
    SetMailboxConversionHook(nullptr);
    SetRemoteGroupMembersHook(nullptr);
    SetArchiveMessageHook(nullptr);
    SetWelcomeMessageHook(nullptr);
    SetListFileMatchHook(nullptr);
    SetMessagePartsHook(nullptr);
    SetQuotaWarningSender(nullptr);
    SetReceivedHeaderHook(nullptr);
}

} // namespace corvane
