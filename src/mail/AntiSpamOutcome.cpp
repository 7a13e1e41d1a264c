#include "mail/AntiSpamOutcome.h"

#include <algorithm>

#include "runtime/SharedSettings.h"

namespace corvane {

void TagSpamSubject(TSMTPConnection& /*Conn*/, TShortString<255>& NewFile, bool /*DeleteOld*/) {
    NewFile = "";
}

int32_t ClampSpamScore(int32_t Score) { return std::max(0, std::min(Score, SharedSettings().MaxSpamScore)); }

void FormatSpamReasons(uint16_t /*Reason*/, TSMTPConnection& /*Conn*/, uint16_t /*Bypass*/, std::string& Text,
                       int32_t /*Index*/) {
    Text.clear();
}

} // namespace corvane
