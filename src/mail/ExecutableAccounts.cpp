#include "mail/ExecutableAccounts.h"

namespace corvane {

bool DeliverToExecutable(TSMTPConnection& /*Conn*/, const TUserSetting& /*Account*/, std::string_view /*Address*/) {
    return false;
}

} // namespace corvane
