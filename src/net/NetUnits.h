#pragma once
// Start-up and shut-down of the networking units (and, first, of the base
// library below them). Counted like InitLibUnits: only the first Init and
// the matching last Fini do any work.

namespace corvane {

void InitNetUnits();
void FiniNetUnits();

} // namespace corvane
