#pragma once
// Start-up and shut-down of the platform layer's units. Each layer has one
// explicit, ordered list; the layer above calls the one below first.
// Calls are counted: only the first Init and the matching last Fini work.

namespace corvane {

void InitPlatformUnits();
void FiniPlatformUnits();

} // namespace corvane
