#pragma once
// The delivery-agent queue: messages handed over for delivery by the
// delivery agent instead of here.
//
// A stand-in: until it is built it answers failure, so the caller keeps the message.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Moves (DeleteAfter) or copies the message into the queue with its
// companion file; true when both were written.
bool QueueForDeliveryAgent(TSMTPConnection& Conn, bool ResetAfter, std::string_view Recipients, bool DeleteAfter);

} // namespace corvane
