#pragma once
// Resource accounts: invitations to a room, a car or equipment answered
// by the booking rules.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the message was handled.
bool HandleResourceMail(TSMTPConnection& Conn, const TUserSetting& Resource, std::string_view Address);

} // namespace corvane
