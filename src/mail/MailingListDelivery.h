#pragma once
// Delivery to mailing lists and groups: size and members-only checks,
// moderation, and the hand-off to the list sender.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the message was taken for the list.
bool DeliverToMailingList(TSMTPConnection& Conn, const TUserSetting& List, std::string_view Address);

} // namespace corvane
