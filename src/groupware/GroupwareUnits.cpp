#include "groupware/GroupwareUnits.h"

#include <iterator>

#include "accounts/AccountsUnits.h"
#include "groupware/NotificationMessagesUnit.h"
#include "platform/Units.h"

namespace corvane {

namespace {
// The groupware units, in dependency order.
const TUnitEntry GroupwareUnitEntries[] = {
    {nullptr, FiniNotificationMessagesUnit},
};
TUnitList GroupwareUnits(GroupwareUnitEntries, std::size(GroupwareUnitEntries), InitAccountsUnits,
                         FiniAccountsUnits);
} // namespace

void InitGroupwareUnits() { GroupwareUnits.Init(); }
void FiniGroupwareUnits() { GroupwareUnits.Fini(); }

} // namespace corvane
