#include "mail/EmailCopies.h"

namespace corvane {

void EmailCopy(TSMTPConnection& /*Conn*/, std::string_view /*FileName*/, std::string_view /*Targets*/, uint8_t /*AccountType*/,
               bool /*UseFilters*/, std::string_view /*SenderText*/, bool /*ExpandGroups*/) {
}

} // namespace corvane
