#include "runtime/RuntimeUnits.h"

#include <iterator>

#include "lib/LibUnits.h"
#include "platform/Units.h"
#include "runtime/CommandUnit.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {
// The runtime's units, in dependency order.
const TUnitEntry RuntimeUnitEntries[] = {
    {InitStructureUnit, nullptr},
    {InitCommandUnit, FiniCommandUnit},
};
TUnitList RuntimeUnits(RuntimeUnitEntries, std::size(RuntimeUnitEntries), InitLibUnits, FiniLibUnits);
} // namespace

void InitRuntimeUnits() { RuntimeUnits.Init(); }
void FiniRuntimeUnits() { RuntimeUnits.Fini(); }

} // namespace corvane
