#include "mail/DeliveryAgentQueue.h"

namespace corvane {

bool QueueForDeliveryAgent(TSMTPConnection& /*Conn*/, bool /*ResetAfter*/, std::string_view /*Recipients*/, bool /*DeleteAfter*/) {
    return false;
}

} // namespace corvane
