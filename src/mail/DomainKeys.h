#pragma once
// DKIM signing of messages that leave for remote hosts.
//
// A stand-in: until it is built nothing is signed.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Signs the queued message file FileName with its sender domain's key when
// this server may sign for Conn's message; true when FileName was replaced
// by the signed copy (FileName then names it).
bool SignQueuedMessage(const TSMTPConnection& Conn, std::string& FileName);

// SignQueuedMessage over Conn.FileName; true when Conn.FileName now names
// the signed copy.
bool DKIMSignMessage(TSMTPConnection& Conn);

} // namespace corvane
