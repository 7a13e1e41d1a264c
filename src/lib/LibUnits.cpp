#include "lib/LibUnits.h"

#include <iterator>
#include <mutex>

#include "lib/StringUnit.h"
#include "lib/Wildcards.h"
#include "lib/CharsetUnit.h"
#include "lib/ProcessUnit.h"
#include "platform/Units.h"

namespace corvane {

namespace {
std::mutex UnitsLock;
int UnitsCount = 0;

// Ordered list of the library's units: init runs top to bottom, fini bottom to top.
struct TUnitEntry {
    void (*Init)();
    void (*Fini)();
};
const TUnitEntry LibUnitList[] = {
    {StringUnitInit, StringUnitFini},
    {InitWildcardsUnit, FiniWildcardsUnit},
    {InitProcessUnit, nullptr},
    {InitCharsetUnit, FiniCharsetUnit},
};
} // namespace

void InitLibUnits() {
    std::lock_guard<std::mutex> guard(UnitsLock);
    if (UnitsCount++ > 0) return;
    InitPlatformUnits();
    for (const auto& u : LibUnitList)
        if (u.Init) u.Init();
}

void FiniLibUnits() {
    std::lock_guard<std::mutex> guard(UnitsLock);
    if (UnitsCount == 0 || --UnitsCount > 0) return;
    for (auto it = std::rbegin(LibUnitList); it != std::rend(LibUnitList); ++it)
        if (it->Fini) it->Fini();
    FiniPlatformUnits();
}

} // namespace corvane
