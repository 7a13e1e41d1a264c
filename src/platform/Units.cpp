#include "platform/Units.h"

#include "platform/Files.h"

namespace corvane {

void TUnitList::Init() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FStarted++ > 0) return;
    if (FBelow) FBelow();
    for (size_t i = 0; i < FCount; ++i)
        if (FEntries[i].Init) FEntries[i].Init();
}

void TUnitList::Fini() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FStarted == 0 || --FStarted > 0) return;
    for (size_t i = FCount; i-- > 0;)
        if (FEntries[i].Fini) FEntries[i].Fini();
    if (FBelowFini) FBelowFini();
}

namespace {
// The platform layer's units, in dependency order.
const TUnitEntry PlatformUnitEntries[] = {
    {InitFilesUnit, nullptr},
};
TUnitList PlatformUnits(PlatformUnitEntries, std::size(PlatformUnitEntries));
} // namespace

void InitPlatformUnits() { PlatformUnits.Init(); }
void FiniPlatformUnits() { PlatformUnits.Fini(); }

} // namespace corvane
