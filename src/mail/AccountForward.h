#pragma once
// Account forwards: a message sent on to a ";" list of addresses on behalf
// of an account (its forward-to address, forward copies, address copies),
// each address served as the delivery run would serve it: "xmpp:" and
// "sms:" targets as instant messages and SMS, local accounts through their
// rules and local delivery, unknown local addresses through their domain's
// policy, the others through the outgoing queue.
//
// Runs on the delivering thread, which owns the connection record. Nested
// forwards (accounts forwarding to each other) share the nesting count of
// local delivery, which ends them at MaxRecurseCount; within one
// forwarding each account and each unknown local address is reached once
// (TForwardTree).
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// Sends Conn's message to the ";"-separated Targets. Sender, when not
// empty, replaces the envelope sender of remote forwards; AgentFlag goes to
// the delivery-agent hand-off; Account (may be null) is the forwarding
// account; LogLine logs the forward. An address that cannot receive mail is
// served only as the last item and when no earlier one could. False when a
// local delivery or a queue write failed (instant messages and SMS are best
// effort); the other targets are still served, and a call that fails records
// the targets it served in Conn's dedupe record, which its retry skips.
// Conn's sender-mailbox fields
// are as at entry on return. With Expanded the caller has expanded Targets
// already and no value it inserted is expanded again.
bool AccountForward(TSMTPConnection& Conn, std::string_view Targets, std::string_view Sender, bool SkipDeliveryAgent,
                    bool AgentFlag, bool ExpandGroups, const TUserSetting* Account, bool LogLine,
                    bool Expanded = false);

// LookupAccount (aliases and domains followed) of an account that takes
// mail: not a user disabled for receiving.
bool FindReceivingAccount(std::string_view Address, TUserSetting& Account);

// Delivers Conn's message to Account, found for Address, as a forward does:
// with DedupeEnabled an account whose primary address the message's dedupe
// record holds is skipped; the account's quota and rules may refuse it
// (ProcessRecipientRules); else HandleLocalMail. The primary address is
// recorded once the delivery succeeded. False when the delivery failed.
// A message the quota or inbox limit refuses is logged and bounced to its
// sender (the refusal is final), and the answer is true.
bool ForwardToLocalAccount(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address);

// One forwarding of Conn's message: the outermost forward, forward list or
// unknown-recipient handling on the record and all it starts, on this
// thread. The nesting limit alone bounds a loop's depth, not its breadth:
// lists that name each other twice double the deliveries at every level.
// A target reached a second time within one forwarding is a loop (or a
// repeat) and is left out.
class TForwardTree {
public:
    explicit TForwardTree(const TSMTPConnection& Conn);
    ~TForwardTree();
    TForwardTree(const TForwardTree&) = delete;
    TForwardTree& operator=(const TForwardTree&) = delete;
    // False when Key (compared in lower case) was reached before; Kind
    // keeps accounts and unknown addresses apart.
    bool Reach(char Kind, std::string_view Key);

private:
    const TSMTPConnection* FConn;
};

// While one lives, forwards on the record Copy (a copy of a message on a
// record of its own) use the forwarding of Original: one guard per message,
// whatever record a copy runs under. Same thread only.
class TForwardTreeAlias {
public:
    TForwardTreeAlias(const TSMTPConnection& Copy, const TSMTPConnection& Original);
    ~TForwardTreeAlias();
    TForwardTreeAlias(const TForwardTreeAlias&) = delete;
    TForwardTreeAlias& operator=(const TForwardTreeAlias&) = delete;

private:
    const TSMTPConnection* FCopy;
};

} // namespace corvane
