#include "mail/MailToIM.h"

namespace corvane {

bool IsXMPPAddress(std::string_view Address) { return Address.find("xmpp:") != std::string_view::npos; }

bool SendMessageAsIM(std::string_view /*FileName*/, std::string_view /*Address*/, std::string_view /*Sender*/,
                     bool /*DeleteAfter*/) {
    return false;
}

void SendMessageAsSMS(TSMTPConnection& /*Conn*/, std::string_view /*Address*/) {}

} // namespace corvane
