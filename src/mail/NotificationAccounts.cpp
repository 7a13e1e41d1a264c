#include "mail/NotificationAccounts.h"

namespace corvane {

bool DeliverToNotification(TSMTPConnection& /*Conn*/, const TUserSetting& /*Account*/, std::string_view /*Address*/) {
    return false;
}

} // namespace corvane
