/*
 * Ties the accounts units to the runtime layer below them: one table pairs a start with an end
 * routine per unit, and a single TUnitList runs it between the runtime's own Init and Fini. A
 * nullptr start marks a unit that has only something to release at shut-down. The order of the
 * rows matters, because ending runs from the last row back to the first.
 */
#include "accounts/AccountsUnits.h"

#include <iterator>

#include "accounts/AccountEnumeration.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountNotificationUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DirectoryCache.h"
#include "accounts/DomainConfig.h"
#include "accounts/DomainUnit.h"
#include "accounts/LDAPSyncUnit.h"
#include "accounts/MemberFiles.h"
#include "accounts/PatternUnit.h"
#include "accounts/UserAccess.h"
#include "platform/Units.h"
#include "runtime/RuntimeUnits.h"

namespace corvane {

namespace {
// The accounts units, in dependency order.
const TUnitEntry AccountsUnitEntries[] = {
    {InitPatternUnit, FiniPatternUnit},
    {nullptr, FiniAccountUnit},
    {nullptr, CloseMemberFileLocks},
    {InitDomainUnit, FiniDomainUnit},
    {InitDomainConfigUnit, FiniDomainConfigUnit},
    {InitLDAPSyncUnit, FiniLDAPSyncUnit},
    {InitAccountNotificationUnit, FiniAccountNotificationUnit},
    {InitDirectoryCacheUnit, FiniDirectoryCacheUnit},
    {nullptr, FiniAccountEnumeration},
    {nullptr, FiniAccountCaches},
    // Ends first: its last store still looks accounts up and reports to
    // the folder-size cache.
    {nullptr, FiniUserAccessUnit},
};
TUnitList AccountsUnits(AccountsUnitEntries, std::size(AccountsUnitEntries), InitRuntimeUnits, FiniRuntimeUnits);
} // namespace

// Callers pair this with FiniAccountsUnits; an Init left without its Fini keeps the units up.
void InitAccountsUnits() { AccountsUnits.Init(); }
void FiniAccountsUnits() { AccountsUnits.Fini(); }

} // namespace corvane
