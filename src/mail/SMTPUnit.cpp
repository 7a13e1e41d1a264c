#include "mail/SMTPUnit.h"

#include "runtime/SharedSettings.h"

namespace corvane {

void FiniSMTPUnit() { SetSourceRouteHosts({}); }

} // namespace corvane
