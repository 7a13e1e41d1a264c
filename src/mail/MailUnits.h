#pragma once
// Start-up and shut-down of the mail units (and, first, of the layers
// below). Counted like InitGroupwareUnits: only the first Init and the
// matching last Fini do any work. Nothing here starts a thread, reads
// configuration or opens a file.

namespace corvane {

void InitMailUnits();
void FiniMailUnits();

} // namespace corvane
