#include "mail/MailingListDelivery.h"

namespace corvane {

bool DeliverToMailingList(TSMTPConnection& /*Conn*/, const TUserSetting& /*List*/, std::string_view /*Address*/) {
    return false;
}

} // namespace corvane
