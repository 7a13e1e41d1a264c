#pragma once
// Delivery to user accounts: the per-recipient changes the filters left
// (priority, S/MIME encryption, stored IMAP flags, header edits), the
// account's spam-folder policy, the mailbox store, then the account's
// forward, incoming copies and auto-responder; and the ETRN queue of an
// account that collects its mail for pickup (after its forwards and copies).
//
// Every rewrite works on a copy in the temporary folder; the message file
// the delivery started with is Conn.FileName again when a routine returns.
// An account that only forwards (Properties.RemoteAddress) delivers by its
// forward: a forward that failed fails the delivery, so the message is
// kept.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/ShortString.h"

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the message was stored (or, for a NULL account, nothing was to
// be stored; for a forward-only account, when its forward succeeded).
bool DeliverToUser(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address, uint16_t SpamAction);

// Stores the message as a queue file in the account's folder for later
// pickup, behind "From: " and "To: " envelope lines; true when it was
// written.
bool DeliverToETRNAccount(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address);

// Sets "X-Priority: " Priority in a copy of FileName (see SetMessageHeader).
bool SetPriorityHeader(TShortString<255>& FileName, int32_t Priority, bool DeleteOld);

// The stored IMAP flags of the filter flag bits Bits (ten bits).
int32_t FilterFlagsToIMAPFlags(int32_t Bits);

} // namespace corvane
