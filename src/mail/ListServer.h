#pragma once
// The list server: the commands of mail sent to a list-server account.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the commands were taken.
bool ProcessListServerMessage(TSMTPConnection& Conn, const TUserSetting& Server, std::string_view Address);

} // namespace corvane
