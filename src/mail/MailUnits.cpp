/*
 * Drives the start-up and shut-down of the mail layer from one table of function pairs, which a
 * single list object walks on behalf of the two public functions; rows with a null first entry
 * have a shut-down step only.
 */
#include "mail/MailUnits.h"

#include <iterator>

#include "groupware/GroupwareUnits.h"
#include "mail/AntiVirusUnit.h"
#include "mail/AsianTokenizer.h"
#include "mail/IPConnectionCounterUnit.h"
#include "mail/MailHooks.h"
#include "mail/MailQueueUnit.h"
#include "mail/SMTPUnit.h"
#include "mail/SessionUnit.h"
#include "mail/SpamAssassinUnit.h"
#include "mail/TarpitUnit.h"
#include "mail/ZaroviUnit.h"
#include "platform/Units.h"

namespace corvane {

namespace {
// The mail units, in dependency order.
const TUnitEntry MailUnitEntries[] = {
    {InstallMailHooks, RemoveMailHooks},
    {InitAsianTokenizer, FiniAsianTokenizer},
    {InitTarpitUnit, FiniTarpitUnit},
    {InitIPConnectionCounterUnit, FiniIPConnectionCounterUnit},
    {InitZaroviUnit, FiniZaroviUnit},
    {InitSpamAssassinUnit, FiniSpamAssassinUnit},
    {nullptr, AVUninit},
    {InitSessionUnit, FiniSessionUnit},
    {InitMailQueueUnit, FiniMailQueueUnit},
    {nullptr, FiniSMTPUnit},
};
// The groupware pair is the layer beneath, and std::size lets a new table row count by itself.
TUnitList MailUnits(MailUnitEntries, std::size(MailUnitEntries), InitGroupwareUnits, FiniGroupwareUnits);
} // namespace

// Pair each call with one FiniMailUnits: after two Inits, the first Fini leaves the units up.
void InitMailUnits() { MailUnits.Init(); }
void FiniMailUnits() { MailUnits.Fini(); }

} // namespace corvane
