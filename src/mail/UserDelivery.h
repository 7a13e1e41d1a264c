#pragma once
// Delivery to user accounts: the mailbox store with the account's rules,
// spam folder, copies and auto-responder, and the ETRN queue of an account
// that collects its mail for pickup.
//
// A stand-in: each routine answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the message was stored (or the account only forwards).
bool DeliverToUser(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address, uint16_t SpamAction);

// Stores the message as a queue file in the account's folder for later
// pickup; true when it was written.
bool DeliverToETRNAccount(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address);

} // namespace corvane
