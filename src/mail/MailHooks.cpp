#include "mail/MailHooks.h"

#include <atomic>

#include "accounts/AccountLimits.h"
#include "groupware/GWMailHooks.h"
#include "mail/MessageIDs.h"
#include "mail/NotificationMessages.h"

namespace corvane {

namespace {
std::atomic<TSendIMMessageHook> IMHook{nullptr};
std::atomic<TEmailServiceAliasHook> AliasHook{nullptr};

// A message made from a feed item has no client and no session.
void FeedReceivedHeader(std::string_view Recipient, std::string& Header) {
    BuildReceivedHeader(nullptr, {}, Recipient, nullptr, Header);
}

// The account store's close-to-quota warning of the mailbox Address.
void SendMailboxQuotaWarning(std::string_view Recipients, std::string_view Address) {
    SendQuotaWarning(nullptr, Recipients, Address);
}
} // namespace

void SetSendIMMessageHook(TSendIMMessageHook Hook) { IMHook.store(Hook); }
void SetEmailServiceAliasHook(TEmailServiceAliasHook Hook) { AliasHook.store(Hook); }
TSendIMMessageHook SendIMMessageHook() { return IMHook.load(); }
TEmailServiceAliasHook EmailServiceAliasHook() { return AliasHook.load(); }

void InstallMailHooks() {
    SetReceivedHeaderHook(FeedReceivedHeader);
    SetQuotaWarningSender(SendMailboxQuotaWarning);
}
void RemoveMailHooks() {
    SetQuotaWarningSender(nullptr);
    SetReceivedHeaderHook(nullptr);
}

} // namespace corvane
