/*
 * Passes its arguments unchanged to QueueMessage and returns that answer, under the handler
 * table's name.
 */
#include "mail/DeliveryAgentQueue.h"

#include "mail/MailQueueUnit.h"

namespace corvane {

bool QueueForDeliveryAgent(TSMTPConnection& Conn, bool ResetAfter, std::string_view Recipients, bool DeleteAfter) {
    return QueueMessage(Conn, ResetAfter, Recipients, DeleteAfter);
}

} // namespace corvane
