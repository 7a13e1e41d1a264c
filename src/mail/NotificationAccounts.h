#pragma once
// Notification accounts: short notices of incoming mail sent on by mail
// or instant message.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the notices were composed.
bool DeliverToNotification(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address);

} // namespace corvane
