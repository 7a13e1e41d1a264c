/*
 * Gathers the start and shutdown routines of the runtime's units into one table and offers them as
 * a single pair of calls. Both calls work on the same TUnitList, which is built from that table
 * and from the init and fini routines of the net units. A null in a row marks a step that the unit
 * does not have.
 */
#include "runtime/RuntimeUnits.h"

#include <iterator>

#include "net/NetUnits.h"
#include "platform/Units.h"
#include "runtime/ComClients.h"
#include "runtime/CommandUnit.h"
#include "runtime/DBPlugin.h"
#include "runtime/FastCGI.h"
#include "runtime/FastLoggingUnit.h"
#include "runtime/GeneralSyncUnit.h"
#include "runtime/ServerLog.h"
#include "runtime/Services.h"
#include "runtime/ServerLocalization.h"
#include "runtime/ServerPaths.h"
#include "runtime/ServicesUnit.h"
#include "runtime/SmallFilesCache.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {
// The runtime's units, in dependency order.
const TUnitEntry RuntimeUnitEntries[] = {
    {InitStructureUnit, nullptr},
    {InitCommandUnit, FiniCommandUnit},
    {InitServerLog, FiniServerLog},
    {InitFastLoggingUnit, FiniFastLoggingUnit},
    {nullptr, FiniDBPlugin},
    {Services::InitServicesUnit, Services::FiniServicesUnit},
    {ServicesUnit::InitServicesUnitSwitch, ServicesUnit::FiniServicesUnitSwitch},
    {InitComClientsUnit, FiniComClientsUnit},
    {InitServerLocalizationUnit, FiniServerLocalizationUnit},
    {InitSmallFilesCacheUnit, FiniSmallFilesCacheUnit},
    {InitServerPathsUnit, FiniServerPathsUnit},
    {InitGeneralSyncUnit, FiniGeneralSyncUnit},
    {InitFastCGIUnit, FiniFastCGIUnit},
};
// The count is taken from the table, so a new row needs no other edit here, but it must stand
// after the units it depends on.
TUnitList RuntimeUnits(RuntimeUnitEntries, std::size(RuntimeUnitEntries), InitNetUnits, FiniNetUnits);
} // namespace

void InitRuntimeUnits() { RuntimeUnits.Init(); }
void FiniRuntimeUnits() { RuntimeUnits.Fini(); }

} // namespace corvane
