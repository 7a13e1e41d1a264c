#include "mail/RemoteForwarding.h"

namespace corvane {

bool HandleForwards(TSMTPConnection& /*Conn*/, std::string_view /*Recipients*/, std::string_view /*StatSender*/, bool /*LogForwarding*/,
                    bool /*NoStatistics*/, bool /*NoSRS*/) {
    return false;
}

bool SendArchiveCopy(std::string_view /*FileName*/, std::string_view /*Addresses*/, bool /*Remote*/) { return false; }

} // namespace corvane
