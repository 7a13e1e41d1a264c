#pragma once
// Local recipients without a (receiving) account, by the domain's type and
// unknown-user policy: postmaster aliases and "forward" domains send to a
// forward list, an ETRN-queue domain collects everything in its first
// account, backup and distributed domains relay the message to their next
// host, and a rejecting domain's mail may go to the server's catch-all
// account. Mail no rule takes is accepted and dropped; for a list copy the
// address is recorded in the list's removal file.
//
// Runs on the delivering thread, which owns the connection record. Nested
// handling (forward lists naming unknown addresses of other domains) shares
// the nesting count of local delivery.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Handles Mailbox@Domain. False when a delivery or relay it started failed;
// Forwards, when given, receives the recipient list relayed for a backup or
// distributed domain. At MaxRecurseCount nested deliveries (or more) the
// recipient is dropped with an SMTP log line and the answer is true.
bool HandleLocalUnknown(TSMTPConnection& Conn, std::string_view Mailbox, std::string_view Domain, std::string* Forwards);

// Serves each address of the ";"-list List in order, as an unknown
// recipient's forward list: remote addresses are queued, local accounts
// delivered to (dedupe and rules applied), unknown addresses of another
// local domain handled by that domain's policy, and of Domain itself by the
// catch-all account. Items without a domain are skipped (logged). False when
// one delivery or queue write failed; the others are still served.
bool ProcessForwardList(TSMTPConnection& Conn, std::string_view List, std::string_view Domain);

} // namespace corvane
