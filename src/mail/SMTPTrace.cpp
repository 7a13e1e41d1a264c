/*
 * Sends trace text to the server log, either unconditionally or behind a setting.
 */
#include "mail/SMTPTrace.h"

#include "runtime/ServerLog.h"
#include "runtime/SharedSettings.h"

namespace corvane {

void LogSMTPTrace(std::string_view Text) { LogLine(ltMailQueue, "SYSTEM", Text); }

void DeliveryTraceLine(std::string_view Text) {
    // Tested per call; the caller has built Text even when tracing is off.
    if (SharedSettings().DeliveryTrace) LogSMTPTrace(Text);
}

} // namespace corvane
