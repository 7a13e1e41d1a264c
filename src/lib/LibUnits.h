#pragma once
// Start-up and shut-down of the base library's units (and, first, of the
// platform layer below it). Counted like InitPlatformUnits.

namespace corvane {

void InitLibUnits();
void FiniLibUnits();

} // namespace corvane
