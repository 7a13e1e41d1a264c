#include "mail/MailUnits.h"

#include <iterator>

#include "groupware/GroupwareUnits.h"
#include "mail/AntiVirusUnit.h"
#include "mail/MailHooks.h"
#include "mail/SMTPUnit.h"
#include "mail/SessionUnit.h"
#include "platform/Units.h"

namespace corvane {

namespace {
// The mail units, in dependency order.
const TUnitEntry MailUnitEntries[] = {
    {InstallMailHooks, RemoveMailHooks},
    {nullptr, AVUninit},
    {InitSessionUnit, FiniSessionUnit},
    {nullptr, FiniSMTPUnit},
};
TUnitList MailUnits(MailUnitEntries, std::size(MailUnitEntries), InitGroupwareUnits, FiniGroupwareUnits);
} // namespace

void InitMailUnits() { MailUnits.Init(); }
void FiniMailUnits() { MailUnits.Fini(); }

} // namespace corvane
