#pragma once
// Account forwards: a message sent on to a ";" list of addresses on behalf
// of an account (its forward-to address, forward copies, address copies),
// each address served as the delivery run would serve it.
//
// A stand-in: until it is built it does nothing.
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Sends Conn's message to the ";"-separated Targets. Sender, when not
// empty, replaces the envelope sender of remote forwards; AgentFlag goes to
// the delivery-agent hand-off; Account (may be null) is the forwarding
// account; LogLine logs the forward. False when a local delivery or a
// queue write failed (instant messages and SMS are best effort).
bool AccountForward(TSMTPConnection& Conn, std::string_view Targets, std::string_view Sender, bool SkipDeliveryAgent,
                    bool AgentFlag, bool ExpandGroups, const TUserSetting* Account, bool LogLine);

} // namespace corvane
