#pragma once
// Static-route accounts: mail for an address or a domain forwarded to
// another address, domain or host, deleted, or delivered to this domain.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the route took the message.
bool HandleStaticRoute(TSMTPConnection& Conn, const TUserSetting& Route, std::string_view Address);

} // namespace corvane
