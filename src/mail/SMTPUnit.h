#pragma once
// Start-up and shut-down of the SMTP unit's process-wide state. Start-up
// does nothing; shut-down empties the process-wide source-route host list
// (and will free the callout cache table once the callout brings one).
namespace corvane {

void FiniSMTPUnit();

} // namespace corvane
