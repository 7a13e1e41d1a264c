#pragma once
// The SMTP trace log: the step lines of the delivery run and the local
// dispatch (log kind 20, source "SYSTEM"). Any thread.
#include <string_view>

namespace corvane {

// One line in the SMTP trace log.
void LogSMTPTrace(std::string_view Text);
// LogSMTPTrace while the DeliveryTrace setting is on.
void DeliveryTraceLine(std::string_view Text);

} // namespace corvane
