#pragma once
// Static-route accounts: mail for the route's address sent on to a fixed
// address, to the same mailbox at another domain, to a fixed host, to the
// local domain's own account of the recipient, or dropped, when the
// route's condition (a content-filter file, an external filter, or none)
// holds; every routed message may also be copied to SaveTo.
//
// The message goes on as a copy of the connection record (envelope, size
// and the message-wide spam values) with the target as its recipient, on
// the delivering thread, which owns both records; the copy lives for one
// call and shares the message file.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// The recipient's header edits are applied to the message file in place
// first. False when the route's condition does not hold (nothing is done)
// and when the routed copy was neither delivered nor queued, so that the
// message is kept; true when it was routed, or dropped by sraDelete. On
// return Conn.FileName names the message file as the routed copy left it.
bool HandleStaticRoute(TSMTPConnection& Conn, const TUserSetting& Route, std::string_view Address);

// Whether the route's condition holds for Conn's message: rfAll and
// unknown kinds always; rfExternal the external filter's answer; rfFilter
// the first filter of FilterFile, or true when that file is missing or
// empty.
bool StaticRouteConditionHolds(TSMTPConnection& Conn, const TUserSetting& Route);

} // namespace corvane
