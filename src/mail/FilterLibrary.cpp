#include "mail/FilterLibrary.h"

namespace corvane {

bool CallFilterDLL(TSMTPConnection& /*Conn*/, std::string_view /*Path*/, bool /*Cdecl*/, bool& Accepted) {
    Accepted = false;
    return false;
}

bool CallFilterURL(TSMTPConnection& /*Conn*/, std::string_view /*Template*/, int32_t /*LogKind*/,
                   int32_t /*VariableMode*/) {
    return false;
}

} // namespace corvane
