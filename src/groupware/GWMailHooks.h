#pragma once
// What the groupware asks of the mail code above it: the trace block
// ("Received:") that a message made from a feed item starts with. The mail
// units install the hook at start-up and remove it at shut-down; without
// it the block is empty.
#include <string>
#include <string_view>

namespace corvane {

// The trace block of a message the server makes itself, for Recipient
// (empty or a ";" list: no "for" clause), each line ended by CR LF.
using TReceivedHeaderHook = void (*)(std::string_view Recipient, std::string& Header);
void SetReceivedHeaderHook(TReceivedHeaderHook Hook);

// The hook's block; empty when none is installed.
void BuildFeedReceivedHeader(std::string_view Recipient, std::string& Header);

}  // namespace corvane
