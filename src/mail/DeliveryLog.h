#pragma once
// The per-account monthly delivery log: the mailbox folder +
// "~delivery\" + yyyymm (local) + ".log", one line per delivery:
//   Unix time (UTC) ";" the Message-Id value ";" status ";" the note
//   percent-encoded ";" the delivered-to text percent-encoded ";"
// and, for status 0, the envelope sender and the recipient list, each
// percent-encoded and followed by ";"; the line ends with CR LF. Lines are
// appended under named lock 3, whole. Any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Appends one line for the local sender's account (Recipients is the
// delivered-to text, Extra the note) when delivery logging is on, the
// sender is a local user account (its record in Conn, else found by
// LocalUserEmail) and the message has a Message-Id. True when appended.
bool WriteDeliveryLog(TSMTPConnection& Conn, int32_t Status, std::string_view Recipients, std::string_view Extra);

} // namespace corvane
