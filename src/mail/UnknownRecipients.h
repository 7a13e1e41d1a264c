#pragma once
// Local recipients without a (receiving) account: postmaster aliases,
// forward domains, ETRN-queue domains, backup and distributed domains,
// the catch-all account.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// False when a delivery or relay it started failed; Forwards, when given,
// receives the recipient list relayed for a backup or distributed domain.
bool HandleLocalUnknown(TSMTPConnection& Conn, std::string_view Mailbox, std::string_view Domain, std::string* Forwards);

} // namespace corvane
