#pragma once
// The time a message asks to be delivered at, from its "Deferred-Delivery:"
// header, so that its queue file can be scheduled for then. (Source routes,
// the other parser of queueing, are ParseSourceRoute in
// accounts/RecipientRules.h, where the account rules use them too.)
#include <string_view>

#include "platform/DateTime.h"

namespace corvane {

// The local date-time of the first "Deferred-Delivery: " header of the
// message file: "[weekday,] day month year hour:minute:second [zone]", the
// month an English abbreviation (another text reads as January), a year
// below 1000 taken as 2000 + year, the zone ignored. 0 when the header is
// missing or empty, the file cannot be read or a field is not a number or
// out of range.
TDateTime GetDeferredDeliveryTime(std::string_view FileName);

} // namespace corvane
