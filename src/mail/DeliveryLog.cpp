#include "mail/DeliveryLog.h"

namespace corvane {

void WriteDeliveryLog(TSMTPConnection& /*Conn*/, int32_t /*Status*/, std::string_view /*Recipients*/, std::string_view /*Extra*/) {
}

} // namespace corvane
