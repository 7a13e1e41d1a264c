#include "mail/DeliveryReports.h"

namespace corvane {

void SendDeliveryStatusNotification(TSMTPConnection& /*Conn*/, int32_t /*Kind*/, std::string_view /*Recipients*/,
                                    std::string_view /*RemoteHost*/) {
}

} // namespace corvane
