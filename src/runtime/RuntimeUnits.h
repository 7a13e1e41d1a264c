#pragma once
// Start-up and shut-down of the server runtime's units (and, first, of the
// layers below). Counted like InitLibUnits: only the first Init and the
// matching last Fini do any work.

namespace corvane {

void InitRuntimeUnits();
void FiniRuntimeUnits();

} // namespace corvane
