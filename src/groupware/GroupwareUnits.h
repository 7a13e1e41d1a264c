#pragma once
// Start-up and shut-down of the groupware units (and, first, of the layers
// below). Counted like InitAccountsUnits: only the first Init and the
// matching last Fini do any work.

namespace corvane {

void InitGroupwareUnits();
void FiniGroupwareUnits();

} // namespace corvane
