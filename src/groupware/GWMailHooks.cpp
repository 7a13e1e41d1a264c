#include "groupware/GWMailHooks.h"

#include <atomic>

namespace corvane {

namespace {
std::atomic<TReceivedHeaderHook> ReceivedHeaderHook{nullptr};
}  // namespace

void SetReceivedHeaderHook(TReceivedHeaderHook Hook) { ReceivedHeaderHook.store(Hook); }

void BuildFeedReceivedHeader(std::string_view Recipient, std::string& Header) {
    Header.clear();
    if (const TReceivedHeaderHook hook = ReceivedHeaderHook.load()) hook(Recipient, Header);
}

}  // namespace corvane
