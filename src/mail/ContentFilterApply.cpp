#include "mail/ContentFilterApply.h"

namespace corvane {

int32_t ApplySystemContentFilters(TSMTPConnection& /*Conn*/, std::string& Reply) {
    Reply.clear();
    return 0;
}

} // namespace corvane
