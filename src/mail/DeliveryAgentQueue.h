#pragma once
// The delivery-agent queue: messages handed over for delivery by the
// delivery agent instead of here (files and their layout: MailQueueUnit.h).
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;

// Moves (DeleteAfter) or copies the message into the queue with its
// companion file, for Recipients on a copy of Conn or, when empty, for
// Conn's own recipients; true when both were written. Refused at 32 nested
// deliveries (the file is deleted with DeleteAfter).
bool QueueForDeliveryAgent(TSMTPConnection& Conn, bool ResetAfter, std::string_view Recipients, bool DeleteAfter);

} // namespace corvane
