#include "platform/Units.h"

#include "platform/Files.h"

#include <iterator>
#include <mutex>

namespace corvane {

namespace {
std::mutex UnitsLock;
int UnitsCount = 0;

// Ordered list of the layer's units: init runs top to bottom, fini bottom to top.
struct TUnitEntry {
    void (*Init)();
    void (*Fini)();
};
const TUnitEntry PlatformUnits[] = {
    {nullptr, nullptr},
    {InitFilesUnit, nullptr},
};
} // namespace

void InitPlatformUnits() {
    std::lock_guard<std::mutex> guard(UnitsLock);
    if (UnitsCount++ > 0) return;
    for (const auto& u : PlatformUnits)
        if (u.Init) u.Init();
}

void FiniPlatformUnits() {
    std::lock_guard<std::mutex> guard(UnitsLock);
    if (UnitsCount == 0 || --UnitsCount > 0) return;
    for (auto it = std::rbegin(PlatformUnits); it != std::rend(PlatformUnits); ++it)
        if (it->Fini) it->Fini();
}

} // namespace corvane
