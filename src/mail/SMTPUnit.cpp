/*
 * Tears down process-wide SMTP state at shutdown through the functions that manage it.
 */
#include "mail/SMTPUnit.h"

#include "mail/SMTPCallout.h"
#include "runtime/SharedSettings.h"

namespace corvane {

void FiniSMTPUnit() {
    FreeCalloutCache();
    SetSourceRouteHosts({});
}

} // namespace corvane
