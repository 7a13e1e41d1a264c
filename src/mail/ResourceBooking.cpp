#include "mail/ResourceBooking.h"

namespace corvane {

bool HandleResourceMail(TSMTPConnection& /*Conn*/, const TUserSetting& /*Resource*/, std::string_view /*Address*/) {
    return false;
}

} // namespace corvane
