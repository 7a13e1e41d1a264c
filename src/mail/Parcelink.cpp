#include "mail/Parcelink.h"

#include "mail/SMTPTrace.h"

namespace corvane {

bool RunParcelinkAction(TSMTPConnection&, const TContentFilterParcelink&, int32_t& Code) {
    LogSMTPTrace("Parcelink is not available; the message is left as it is");
    Code = 2;
    return false;
}

} // namespace corvane
