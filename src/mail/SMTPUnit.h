#pragma once
// Start-up and shut-down of the SMTP unit's process-wide state. Start-up
// does nothing; shut-down frees the callout cache (when the host made one)
// and empties the process-wide source-route host list.
namespace corvane {

void FiniSMTPUnit();

} // namespace corvane
