#include "platform/Units.h"

#include "platform/Files.h"
#include "platform/Threads.h"

namespace corvane {

void TUnitList::Init() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FStarted > 0) {
        ++FStarted;
        return;
    }
    if (FBelow) FBelow();
    size_t started = 0;
    try {
        for (; started < FCount; ++started)
            if (FEntries[started].Init) FEntries[started].Init();
    } catch (...) {
        // Undo what started, so that the list stays stopped and a later Init starts afresh.
        while (started-- > 0)
            if (FEntries[started].Fini) FEntries[started].Fini();
        if (FBelowFini) FBelowFini();
        throw;
    }
    FStarted = 1;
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
    {InitThreadsUnit, nullptr},
};
TUnitList PlatformUnits(PlatformUnitEntries, std::size(PlatformUnitEntries));
} // namespace

void InitPlatformUnits() { PlatformUnits.Init(); }
void FiniPlatformUnits() { PlatformUnits.Fini(); }

} // namespace corvane
