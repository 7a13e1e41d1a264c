#include "mail/RemoteForwarding.h"

namespace corvane {

bool HandleForwards(TSMTPConnection& /*Conn*/, std::string_view /*Recipients*/, std::string_view /*StatSender*/, bool /*LogForwarding*/,
                    bool /*NoStatistics*/, bool /*NoSRS*/) {
    return false;
}

} // namespace corvane
