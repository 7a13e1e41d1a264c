#include "mail/StaticRoutes.h"

namespace corvane {

bool HandleStaticRoute(TSMTPConnection& /*Conn*/, const TUserSetting& /*Route*/, std::string_view /*Address*/) {
    return false;
}

} // namespace corvane
