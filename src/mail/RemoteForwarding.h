#pragma once
// Remote recipients into the outgoing queue.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Queues the message for the ";"-separated Recipients (each item an
// address, optionally with " NOTIFY=" and its value); false when a queue
// file could not be written.
bool HandleForwards(TSMTPConnection& Conn, std::string_view Recipients, std::string_view StatSender, bool LogForwarding,
                    bool NoStatistics, bool NoSRS);

// Sends FileName to Addresses as a message of its own with the null sender:
// queued for remote delivery when Remote, else delivered here without being
// archived again. The forwarding result when Remote; false otherwise.
bool SendArchiveCopy(std::string_view FileName, std::string_view Addresses, bool Remote);

} // namespace corvane
