#include "mail/CatalogRequests.h"

namespace corvane {

bool HandleCatalogRequest(TSMTPConnection& /*Conn*/, const TUserSetting& /*Catalog*/, std::string_view /*Address*/) {
    return false;
}

} // namespace corvane
