/*
 * Hands one TUnitList the table of start and stop routines plus the platform layer's own pair;
 * both public calls only forward to that list. A nullptr marks a step the unit lacks.
 */
#include "lib/LibUnits.h"

#include "lib/ProcessUnit.h"
#include "lib/RegEx.h"
#include "lib/StringUnit.h"
#include "lib/Wildcards.h"
#include "platform/Units.h"

namespace corvane {

namespace {
// The base library's units, in dependency order.
const TUnitEntry LibUnitEntries[] = {
    {StringUnitInit, StringUnitFini},
    {InitWildcardsUnit, FiniWildcardsUnit},
    {InitProcessUnit, nullptr},
    {nullptr, FiniRegExUnit},
};
TUnitList LibUnits(LibUnitEntries, std::size(LibUnitEntries), InitPlatformUnits, FiniPlatformUnits);
} // namespace

void InitLibUnits() { LibUnits.Init(); }
void FiniLibUnits() { LibUnits.Fini(); }

} // namespace corvane
