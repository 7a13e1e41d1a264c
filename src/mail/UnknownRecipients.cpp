#include "mail/UnknownRecipients.h"

namespace corvane {

bool HandleLocalUnknown(TSMTPConnection& /*Conn*/, std::string_view /*Mailbox*/, std::string_view /*Domain*/, std::string* /*Forwards*/) {
    return false;
}

} // namespace corvane
