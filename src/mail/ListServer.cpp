#include "mail/ListServer.h"

namespace corvane {

bool ProcessListServerMessage(TSMTPConnection& /*Conn*/, const TUserSetting& /*Server*/, std::string_view /*Address*/) {
    return false;
}

} // namespace corvane
