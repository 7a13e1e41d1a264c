#include "mail/AntiSpamOutcome.h"

namespace corvane {

void TagSpamSubject(TSMTPConnection& /*Conn*/, TShortString<255>& NewFile, bool /*DeleteOld*/) {
    NewFile = "";
}

} // namespace corvane
