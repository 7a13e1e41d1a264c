#include "mail/UserDelivery.h"

namespace corvane {

bool DeliverToUser(TSMTPConnection& /*Conn*/, const TUserSetting& /*Account*/, std::string_view /*Address*/, uint16_t /*SpamAction*/) {
    return false;
}

bool DeliverToETRNAccount(TSMTPConnection& /*Conn*/, const TUserSetting& /*Account*/, std::string_view /*Address*/) {
    return false;
}

} // namespace corvane
