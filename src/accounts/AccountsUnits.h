#pragma once
// Start-up and shut-down of the account and domain units (and, first, of the
// layers below). Counted like InitRuntimeUnits: only the first Init and the
// matching last Fini do any work.

namespace corvane {

void InitAccountsUnits();
void FiniAccountsUnits();

} // namespace corvane
