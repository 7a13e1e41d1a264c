#pragma once
// Address tests of the mail services: is an address (or a list of them)
// served here, and is the address of an SMTP MAIL or RCPT command well
// formed. No state but the forward switch; any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Whether a rejected SMTP path is replaced by the primary domain's
// unknown-user forward address. Off by default; set by the host and tests.
void SetForwardInvalidPaths(bool On);

// The domain after "@", or the primary domain's name for an address without
// "@", is served here. "a@" (an empty domain) is not.
bool IsLocalAddress(std::string_view Address);
// List holds Count addresses separated by ";" (Count 0: 1 when List is not
// empty). Any false: true when all Count are local (stops at the first that
// is not); Any true: true at the first local one. Count below 0, or 0 with
// an empty List: false.
bool AreLocalAddresses(std::string_view List, int32_t Count, bool Any);
// Checks the address of a MAIL or RCPT command: unbalanced "<" ">" or
// "[" "]", a missing domain (RequireDomain), a trailing "@" or an invalid
// domain give false with the SMTP reply in Reply. With the forward switch
// on, a rejected Path becomes the unknown-user forward address in angle
// brackets (Reply emptied, true). "<>" passes. Never throws.
bool ParseSMTPPath(std::string& Path, std::string& Reply, bool RequireDomain);

} // namespace corvane
