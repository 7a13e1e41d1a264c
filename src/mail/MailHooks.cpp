#include "mail/MailHooks.h"

#include <atomic>

#include "groupware/GWMailHooks.h"
#include "mail/MessageIDs.h"

namespace corvane {

namespace {
std::atomic<TSendIMMessageHook> IMHook{nullptr};
std::atomic<TEmailServiceAliasHook> AliasHook{nullptr};

// A message made from a feed item has no client and no session.
void FeedReceivedHeader(std::string_view Recipient, std::string& Header) {
    BuildReceivedHeader(nullptr, {}, Recipient, nullptr, Header);
}
} // namespace

void SetSendIMMessageHook(TSendIMMessageHook Hook) { IMHook.store(Hook); }
void SetEmailServiceAliasHook(TEmailServiceAliasHook Hook) { AliasHook.store(Hook); }
TSendIMMessageHook SendIMMessageHook() { return IMHook.load(); }
TEmailServiceAliasHook EmailServiceAliasHook() { return AliasHook.load(); }

void InstallMailHooks() { SetReceivedHeaderHook(FeedReceivedHeader); }
void RemoveMailHooks() { SetReceivedHeaderHook(nullptr); }

} // namespace corvane
