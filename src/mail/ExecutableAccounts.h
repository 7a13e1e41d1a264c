#pragma once
// Executable accounts: a program, a filter library or a URL run for each
// message.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the message was handed to the account's program.
bool DeliverToExecutable(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address);

} // namespace corvane
